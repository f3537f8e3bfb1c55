// printf-style formatting with %@ for CF objects. Every conversion other
// than %@, %C and %S is handed to snprintf one at a time.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

#include "Internal.h"

using namespace cf;
using namespace cf::detail;

namespace {

// Expands a format string and its argument list into UTF-8 text. Format copies literal runs,
// parses one conversion at a time, and either builds the text itself and pads it with AppendPadded
// or rebuilds a small specification for Printf. Arguments can only be read forwards, so each
// conversion must take exactly the type and number its letters call for, or the later ones go out
// of step. The public functions run Format on a copy of the caller's list and make a new string or
// extend a mutable one.
template <typename T>
void Printf(std::string& out, const std::string& spec, T value) {
  char small[128];
  int n = std::snprintf(small, sizeof small, spec.c_str(), value);
  if (n < 0) return;
  // snprintf returns the length without the terminator, so 127 characters still fit in small and
  // 128 need the second pass.
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), spec.c_str(), value);
  out.append(big.data(), static_cast<std::size_t>(n));
}

// Pads text (UTF-8) to width characters, left or right aligned.
void AppendPadded(std::string& out, const std::string& text, int width, bool left) {
  std::u16string units;
  // Width counts UTF-16 units, not bytes: an accented letter of two bytes padded to 3 gets two
  // spaces. Malformed UTF-8 falls back to its byte count.
  std::size_t length = DecodeUTF8(text, &units) ? units.size() : text.size();
  std::string pad = width > 0 && static_cast<std::size_t>(width) > length
                        ? std::string(static_cast<std::size_t>(width) - length, ' ')
                        : std::string();
  if (left) {
    out += text;
    out += pad;
  } else {
    out += pad;
    out += text;
  }
}

std::string Format(const std::string& format, va_list args) {
  std::string out;
  const char* p = format.c_str();
  while (*p) {
    if (*p != '%') {
      const char* q = std::strchr(p, '%');
      std::size_t n = q ? static_cast<std::size_t>(q - p) : std::strlen(p);
      out.append(p, n);
      p += n;
      continue;
    }
    // Remembers the percent sign so that an unfinished or unknown conversion can be copied out as
    // written.
    const char* start = p++;
    if (*p == '%') {
      out.push_back('%');
      ++p;
      continue;
    }
    // A leading zero is taken as a flag, so in "%05d" the width read below is 5.
    std::string flags;
    while (*p && std::strchr("-+ #0'", *p)) flags.push_back(*p++);
    int width = -1;
    if (*p == '*') {
      width = va_arg(args, int);
      // A negative width argument means left alignment: -5 becomes the flag '-' and width 5.
      if (width < 0) {
        flags.push_back('-');
        width = -width;
      }
      ++p;
    } else if (*p >= '0' && *p <= '9') {
      width = 0;
      while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    }
    int precision = -1;
    if (*p == '.') {
      ++p;
      // A dot without digits means precision 0. A negative precision argument stays negative and
      // counts as none given.
      precision = 0;
      if (*p == '*') {
        precision = va_arg(args, int);
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
      }
    }
    std::string length;
    while (*p && std::strchr("hlqLzjt", *p)) length.push_back(*p++);
    const char conversion = *p;
    // The format ended inside a conversion, so its text is kept and the loop stops before p could
    // step past the terminator.
    if (!conversion) {
      out.append(start);
      break;
    }
    ++p;
    // Width and precision go in as numbers, so no '*' reaches snprintf and Printf needs just one
    // value: "%*d" with width 6 becomes "%6d".
    std::string spec = "%" + flags;
    if (width >= 0) spec += std::to_string(width);
    if (precision >= 0) spec += "." + std::to_string(precision);
    const bool left = flags.find('-') != std::string::npos;
    switch (conversion) {
      case '@': {
        std::string text = Describe(va_arg(args, CFTypeRef));
        // Precision cuts the description to that many UTF-16 units, so "%.3@" turns "hello" into
        // "hel". Text that does not decode is left whole.
        if (precision >= 0) {
          std::u16string units;
          if (DecodeUTF8(text, &units) && units.size() > static_cast<std::size_t>(precision))
            text = EncodeUTF8(std::u16string_view(units).substr(0, static_cast<std::size_t>(precision)));
        }
        AppendPadded(out, text, width, left);
        break;
      }
      case 'C': {
        // A UTF-16 unit is promoted to int when passed as a variable argument, so it has to be
        // read as int and narrowed.
        char16_t c = static_cast<char16_t>(va_arg(args, int));
        AppendPadded(out, EncodeUTF8(std::u16string_view(&c, 1)), width, left);
        break;
      }
      case 'S': {
        const auto* chars = va_arg(args, const UniChar*);
        std::u16string units;
        if (chars)
          for (std::size_t k = 0; chars[k] && (precision < 0 || k < static_cast<std::size_t>(precision)); ++k)
            units.push_back(chars[k]);
        AppendPadded(out, chars ? EncodeUTF8(units) : std::string("(null)"), width, left);
        break;
      }
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        // Chooses between the signed and unsigned argument type; the length letters choose its
        // size.
        const bool isSigned = conversion == 'd' || conversion == 'i';
        std::string s = spec;
        if (length == "l") {
          s += "l";
          s.push_back(conversion);
          if (isSigned) Printf(out, s, va_arg(args, long));
          else Printf(out, s, va_arg(args, unsigned long));
        } else if (length == "ll" || length == "q" || length == "j") {
          s += "ll";
          s.push_back(conversion);
          if (isSigned) Printf(out, s, static_cast<long long>(va_arg(args, long long)));
          else Printf(out, s, static_cast<unsigned long long>(va_arg(args, unsigned long long)));
        } else if (length == "z" || length == "t") {
          s += "z";
          s.push_back(conversion);
          if (isSigned) Printf(out, s, va_arg(args, ssize_t));
          else Printf(out, s, va_arg(args, size_t));
        } else {
          // Short types arrive as int, but the h letters stay in the specification so that
          // snprintf narrows the value: 300 with "%hhd" prints 44.
          s += length == "hh" ? "hh" : (length == "h" ? "h" : "");
          s.push_back(conversion);
          if (isSigned) Printf(out, s, va_arg(args, int));
          else Printf(out, s, va_arg(args, unsigned int));
        }
        break;
      }
      case 'c':
        Printf(out, spec + "c", va_arg(args, int));
        break;
      case 's': {
        const char* text = va_arg(args, const char*);
        // A null pointer is replaced because passing it to snprintf's %s is undefined.
        Printf(out, spec + "s", text ? text : "(null)");
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        // A float arrives as double, so only the L length needs a different type.
        if (length == "L") Printf(out, spec + "L" + conversion, va_arg(args, long double));
        else Printf(out, spec + conversion, va_arg(args, double));
        break;
      case 'p':
        Printf(out, spec + "p", va_arg(args, void*));
        break;
      // Prints nothing, but the argument is still consumed so that the next conversion reads its
      // own.
      case 'n':
        (void)va_arg(args, void*);  // never written through
        break;
      // No argument is read, as its type is unknown.
      default:
        // Unknown conversion: keep the text as written.
        out.append(start, static_cast<std::size_t>(p - start));
        break;
    }
  }
  return out;
}

}  // namespace

CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef, CFDictionaryRef, CFStringRef format,
                                                 va_list arguments) {
  const __CFString* f = AsString(format);
  if (!f) return nullptr;
  va_list copy;
  // Format advances the list it reads; the copy leaves the caller's list where it was.
  va_copy(copy, arguments);
  std::string text = Format(f->utf8, copy);
  va_end(copy);
  return NewString(std::move(text));
}

CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef formatOptions, CFStringRef format, ...) {
  va_list args;
  va_start(args, format);
  CFStringRef result = CFStringCreateWithFormatAndArguments(alloc, formatOptions, format, args);
  va_end(args);
  return result;
}

void CFStringAppendFormatAndArguments(CFMutableStringRef string, CFDictionaryRef, CFStringRef format,
                                      va_list arguments) {
  const __CFString* f = AsString(format);
  if (!string || !f) return;
  // Strings that report immortal() are refused even if flagged mutable.
  if (!string->isMutable || string->immortal()) {
    ReportImmutable("string");
    return;
  }
  va_list copy;
  va_copy(copy, arguments);
  std::string text = Format(f->utf8, copy);
  va_end(copy);
  // The text is complete before the string changes, so the string may itself be an argument. Going
  // through set keeps the UTF-16 form and hash in step.
  string->set(string->utf8 + text);
}

void CFStringAppendFormat(CFMutableStringRef string, CFDictionaryRef formatOptions, CFStringRef format, ...) {
  va_list args;
  va_start(args, format);
  CFStringAppendFormatAndArguments(string, formatOptions, format, args);
  va_end(args);
}
