// File URLs, the file manager, the user's folders and tilde expansion.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ServicesInternal.h"
#include "cf/CoreFoundation.h"
#include "cf/RegularFile.h"
#include "ui/NSFileManager.h"
#include "ui/NSURL.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// URLs

const std::string NSURL::empty_;

namespace {

// Absolute, with "." and ".." resolved, repeated and trailing slashes
// removed (the root stays "/").
std::string NormalizeFilePath(const std::string& path) {
  fs::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    p = fs::current_path(ec) / p;
  }
  // The work is on the text alone and follows no symbolic links: "/a/./b/../c/" becomes "/a/c/",
  // and the loop below then drops the last slash.
  std::string text = p.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The characters '%', '?' and '#' are missing from the set on purpose: absoluteString must escape
// them, or URLWithString would take them for an escape, a query or a fragment when it reads the
// text back.
bool KeptInURL(unsigned char c) {
  return std::isalnum(c) || std::strchr("-._~/!$&'()*+,;=:@", c) != nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns each %XX into one byte, so "%2F" gives 2 * 16 + 15 = 47, a slash. A cut-off or non-hex
// escape fails, and so does a decoded zero byte, which would end the path early in C calls. After
// a failure, out may hold part of the text.
bool PercentDecode(const std::string& text, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: in "a%4" the sign is at 1 and the size is 3, so 3 >= 3
    // fails.
    if (i + 2 >= text.size()) return false;
    int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out->find('\0') == std::string::npos;
}

}  // namespace

// An empty path stays empty instead of becoming the current folder, which is what
// NormalizeFilePath would make of it.
NSURL NSURL::fileURLWithPath(const std::string& path, bool isDirectory) {
  NSURL url;
  if (path.empty()) {
    url.isDirectory_ = isDirectory;
    return url;
  }
  // The trailing slash has to be looked for in the path as given, since NormalizeFilePath removes
  // it.
  url.isDirectory_ = isDirectory || path.back() == '/';
  url.path_ = NormalizeFilePath(path);
  return url;
}

// Accepts a scheme that starts with a letter, followed by a colon, and refuses blanks and control
// characters anywhere in the text. File URLs are decoded into a normalized path; other schemes
// keep their whole text.
std::optional<NSURL> NSURL::URLWithString(const std::string& text) {
  std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
    return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string scheme = text.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "file") {
    std::string rest = text.substr(colon + 1);
    if (rest.rfind("//", 0) != 0) return std::nullopt;
    std::size_t slash = rest.find('/', 2);
    std::string host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    if (slash == std::string::npos || (!host.empty() && host != "localhost")) return std::nullopt;
    std::string encoded = rest.substr(slash);
    // The query and fragment are cut off before decoding, so that an escaped "%3F" or "%23" stays
    // part of the file name.
    encoded = encoded.substr(0, encoded.find_first_of("?#"));
    std::string path;
    if (!PercentDecode(encoded, &path)) return std::nullopt;
    return fileURLWithPath(path, path.back() == '/');
  }
  NSURL url;
  url.scheme_ = scheme;
  // For a URL that is not a file URL, path_ holds the full text, which absoluteString returns
  // unchanged.
  url.path_ = text;
  return url;
}

NSURL NSURL::fromCFURL(CFURLRef url) {
  if (!url) return NSURL();
  cf::CFPtr<CFStringRef> path(CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle));
  return fileURLWithPath(cf::ToStdString(path.get()), CFURLHasDirectoryPath(url));
}

std::string NSURL::absoluteString() const {
  if (!isFileURL()) return path_;
  if (path_.empty()) return "";
  std::string text = "file://";
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : path_) {
    if (KeptInURL(c)) {
      text.push_back(static_cast<char>(c));
    } else {
      text.push_back('%');
      text.push_back(hex[c >> 4]);
      text.push_back(hex[c & 15]);
    }
  }
  // path_ is stored without its trailing slash, so a folder gets it back here; the root already
  // ends in one.
  if (isDirectory_ && path_ != "/") text.push_back('/');
  return text;
}

std::string NSURL::lastPathComponent() const {
  if (path_ == "/") return "/";
  std::size_t slash = path_.find_last_of('/');
  return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

// A dot at the start marks a hidden file, not an extension: ".profile" has none, while "a.tar.gz"
// gives "gz".
std::string NSURL::pathExtension() const {
  std::string last = lastPathComponent();
  std::size_t dot = last.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return "";
  return last.substr(dot + 1);
}

NSURL NSURL::URLByDeletingLastPathComponent() const {
  if (!isFileURL() || path_.empty()) return *this;
  std::size_t slash = path_.find_last_of('/');
  // A slash at 0 means the parent is the root, where the substring would be empty. The root is
  // therefore its own parent.
  return fileURLWithPath(slash == 0 ? std::string("/") : path_.substr(0, slash), true);
}

// The joined path is normalized again, so ".." in the component climbs: "/a/b" with "../c" gives
// "/a/c". A trailing slash on the component marks a folder even if isDirectory is false.
NSURL NSURL::URLByAppendingPathComponent(const std::string& component, bool isDirectory) const {
  if (!isFileURL()) return *this;
  if (path_.empty()) return fileURLWithPath(component, isDirectory);
  return fileURLWithPath(path_ + "/" + component, isDirectory);
}

// The caller owns the returned reference and must release it. The result is null for an empty path
// or a URL that is not a file URL.
CFURLRef NSURL::copyCFURL() const {
  if (!isFileURL() || path_.empty()) return nullptr;
  return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path_.data()),
                                                 static_cast<CFIndex>(path_.size()), isDirectory_);
}

// ---------------------------------------------------------------------------
// Folders of the user

namespace ws {

// Takes HOME if it is an absolute path, then the password database, then the root, so the result
// is not empty when HOME is unset.
std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  struct passwd entry{};
  struct passwd* found = nullptr;
  char buffer[4096];
  // The call returns 0 with found null when the user has no entry, so both are checked. The
  // strings of entry lie in buffer and must be copied out before it goes.
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "/";
}

std::string UserConfigDirectory() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') return config;
  return HomeDirectory() + "/.config";
}

// Only a tilde at the very start counts. "~" and "~/x" use HomeDirectory, "~name/x" the named
// user's entry, and an unknown user leaves the path as it was.
std::string StringByExpandingTildeInPath(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  std::size_t slash = path.find('/');
  // In "~bob/docs" the slash is at 4, so user is the 3 characters "bob" and rest is "/docs", with
  // its slash.
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
  std::string home;
  if (user.empty()) {
    home = HomeDirectory();
  } else {
    struct passwd entry{};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwnam_r(user.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || !found || !found->pw_dir)
      return path;
    home = found->pw_dir;
  }
  // rest brings its own slash, so one at the end of home would be doubled. A home of "/" is left
  // out altogether when something follows it.
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home == "/" && !rest.empty()) return rest;
  return home + rest;
}

namespace {

// The file is a few lines; a larger one is not read.
constexpr std::size_t kMaxUserDirsBytes = std::size_t{1} << 20;

// XDG_DOCUMENTS_DIR from user-dirs.dirs: "$HOME/..." or an absolute path
// in double quotes; the last assignment counts, as when the shell reads
// the file.
std::string DocumentsDirectory() {
  std::string home = HomeDirectory();
  cf::FileRead file = cf::ReadRegularFile(UserConfigDirectory() + "/user-dirs.dirs", kMaxUserDirsBytes);
  // A read that did not succeed counts as empty text, which leads to the default folder.
  return ws::services::DocumentsDirectoryFrom(file.ok() ? file.bytes : std::string(), home);
}

}  // namespace

std::string ws::services::DocumentsDirectoryFrom(const std::string& text, const std::string& home) {
  std::string chosen;
  std::istringstream file(text);
  std::string line;
  const std::string key = "XDG_DOCUMENTS_DIR=\"";
  while (std::getline(file, line)) {
    std::size_t start = line.find_first_not_of(" \t");
    // The key includes the opening quote, so comment lines and unquoted values do not match.
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string value;
    bool closed = false;
    for (std::size_t i = start + key.size(); i < line.size(); ++i) {
      // A backslash makes the next character literal, so an escaped quote does not close the
      // value.
      if (line[i] == '\\' && i + 1 < line.size()) {
        value.push_back(line[++i]);
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        value.push_back(line[i]);
      }
    }
    // A line without a closing quote is skipped and an earlier choice stays in force.
    if (!closed) continue;
    // The character after "$HOME" must be a slash or the end, so that "$HOMEWORK/x" is not taken
    // for the home folder. A value that is neither this nor absolute is ignored.
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
      chosen = home + value.substr(5);
    } else if (!value.empty() && value[0] == '/') {
      chosen = value;
    }
  }
  if (chosen.empty()) chosen = (home == "/" ? std::string() : home) + "/Documents";
  while (chosen.size() > 1 && chosen.back() == '/') chosen.pop_back();
  return chosen;
}

}  // namespace ws

std::vector<std::string> NSSearchPathForDirectoriesInDomains(NSSearchPathDirectory directory,
                                                             NSSearchPathDomainMask domains, bool expandTilde) {
  if (directory != NSDocumentDirectory || (domains & NSUserDomainMask) == 0) return {};
  std::string path = ws::DocumentsDirectory();
  if (!expandTilde) {
    std::string home = ws::HomeDirectory();
    // The prefix must end at a path boundary: with the home "/home/al", the path "/home/alice"
    // must not become "~ice".
    if (home != "/" && path.rfind(home, 0) == 0 && (path.size() == home.size() || path[home.size()] == '/'))
      path = "~" + path.substr(home.size());
  }
  return {path};
}

// ---------------------------------------------------------------------------
// The file manager

std::shared_ptr<NSFileManager> NSFileManager::defaultManager() {
  static const auto manager = std::make_shared<NSFileManager>();
  return manager;
}

// stat follows symbolic links, so a dangling link counts as missing. isDirectory is written only
// when the result is true.
bool NSFileManager::fileExistsAtPath(const std::string& path, bool* isDirectory) const {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
  return true;
}

bool NSFileManager::createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories,
                                          std::string* error) const {
  auto fail = [&](const std::string& why) {
    if (error) *error = "cannot create the folder " + path + ": " + why;
    return false;
  };
  if (path.empty()) return fail("no path");
  std::error_code ec;
  if (withIntermediateDirectories) {
    fs::create_directories(path, ec);
    if (ec) return fail(ec.message());
    // Folders that exist already are no error here, so success rests on path being a directory in
    // the end.
    if (!fs::is_directory(path, ec)) return fail("a file is in the way");
    return true;
  }
  // An existing folder gives false without an error code, hence the separate message. Unlike the
  // branch above, this one treats it as a failure.
  if (!fs::create_directory(path, ec)) return fail(ec ? ec.message() : std::string("it exists already"));
  return true;
}
