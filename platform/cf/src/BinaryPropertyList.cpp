// Binary property lists ("bplist00"): objects, an offset table and a
// 32-byte trailer. Every offset, count, reference and size read from the
// file is checked before use; cycles and over-deep nesting are errors.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>
#include <unordered_map>

#include "PropertyListInternal.h"

namespace cf::detail {

namespace {

// Nothing before this offset can hold an object, so it is the lowest value objectOffset and read
// accept for an object or for the offset table.
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTrailerSize = 32;
// A file may reuse one object many times; expanding such sharing into
// separate mutable objects is capped so a small file cannot blow up.
constexpr std::size_t kExpansionAllowance = 1u << 18;

// Folds size bytes into one value, most significant first, so 0x01 0x2C gives 300. Shorter fields
// are zero-extended, never sign-extended. The caller must have checked that the bytes exist, and
// size must not exceed 8, or the top bytes would be shifted out.
std::uint64_t ReadBigEndian(const UInt8* p, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < size; ++i) v = v << 8 | p[i];
  return v;
}

// Reads depth first from the top object. read checks the trailer and sizes the tables, then
// readObject turns an index into an offset, decodes the marker there and calls itself through
// readRef for children. A null result means failure all the way up, with the reason in error. The
// input bytes are borrowed and must outlive the reader.
struct BinaryReader {
  const UInt8* data;
  std::size_t size;
  CFOptionFlags options;
  std::size_t offsetSize = 0;
  std::size_t refSize = 0;
  std::uint64_t objectCount = 0;
  std::uint64_t offsetTable = 0;
  // Holds one reference of its own per filled slot, apart from those handed to callers. Slots of
  // objects not yet parsed, or not shareable, stay null.
  std::vector<CFTypeRef> cache;      // parsed shareable objects, by index (owned)
  // Set while a container's children are being read and cleared on every way out, so that using
  // one array twice side by side is not mistaken for a cycle.
  std::vector<bool> inProgress;      // containers on the current path
  // Counts objects built, not cache hits, and is measured against the expansion limit.
  std::size_t created = 0;
  std::string error;

  ~BinaryReader() {
    for (CFTypeRef o : cache) CFRelease(o);
  }

  bool mutableContainers() const {
    return options == kCFPropertyListMutableContainers || options == kCFPropertyListMutableContainersAndLeaves;
  }
  bool mutableLeaves() const { return options == kCFPropertyListMutableContainersAndLeaves; }

  // Keeps the first message only, so the innermost cause survives while callers unwind. Returning
  // null lets a caller report and return in one statement.
  CFTypeRef fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return nullptr;
  }

  // Needs index below objectCount: read has checked that a table of that many entries fits before
  // the trailer, so this entry can be read without another check.
  bool objectOffset(std::uint64_t index, std::size_t* offset) {
    const std::size_t at = static_cast<std::size_t>(offsetTable + index * offsetSize);
    const std::uint64_t value = ReadBigEndian(data + at, offsetSize);
    // Objects live between the header and the offset table. An accepted offset therefore has at
    // least its marker byte in range, and after that byte is consumed pos is at most offsetTable,
    // which the subtractions in readLength and fits rely on.
    if (value < kHeaderSize || value >= offsetTable) {
      fail("object offset out of range");
      return false;
    }
    *offset = static_cast<std::size_t>(value);
    return true;
  }

  // Reads the length that follows a marker whose low nibble is 0xF.
  bool readLength(std::size_t* pos, unsigned nibble, std::uint64_t* length) {
    // Lengths 0 to 14 sit in the marker itself. 0xF means that an integer object follows with the
    // real length: for 0x5F 0x10 0x14, the nibble is 0xF, 0x10 announces one byte, and the length
    // is 20.
    if (nibble != 0xF) {
      *length = nibble;
      return true;
    }
    if (*pos >= offsetTable) {
      fail("truncated object length");
      return false;
    }
    const UInt8 marker = data[(*pos)++];
    // The length must be an integer marker of 1, 2, 4 or 8 bytes. A 16-byte one is refused because
    // it would not fit the 64-bit result.
    if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) {
      fail("malformed object length");
      return false;
    }
    const std::size_t bytes = std::size_t{1} << (marker & 0x0F);
    if (offsetTable - *pos < bytes) {
      fail("truncated object length");
      return false;
    }
    *length = ReadBigEndian(data + *pos, bytes);
    *pos += bytes;
    return true;
  }

  // True when `count` items of `itemSize` bytes fit between pos and the
  // offset table.
  bool fits(std::size_t pos, std::uint64_t count, std::size_t itemSize) {
    // Does not underflow because callers keep pos at or below offsetTable.
    const std::uint64_t room = offsetTable - pos;
    // Dividing the room avoids the overflow that count * itemSize could have with a huge count.
    // With 100 bytes left and 4-byte items, 25 pass and 26 fail.
    if (itemSize && count > room / itemSize) {
      fail("object runs past the end of the data");
      return false;
    }
    return true;
  }

  // Callers check with fits that the whole run of references is present before reading one. The
  // index itself is checked in readObject.
  CFTypeRef readRef(std::size_t at, int depth) {
    const std::uint64_t index = ReadBigEndian(data + at, refSize);
    return readObject(index, depth);
  }

  // Returns a reference the caller must release, or null with error set. The checks come in a
  // fixed order: the index must be in range before it is used on cache and inProgress, and a
  // finished object is served from the cache before the cycle test.
  CFTypeRef readObject(std::uint64_t index, int depth) {
    if (index >= objectCount) return fail("object reference out of range");
    if (depth > kMaxPlistDepth) return fail("property list nested too deeply");
    if (CFTypeRef cached = cache[index]) return CFRetain(cached);
    // A container enters the cache only when complete, so meeting it again while its children are
    // being read means that it contains itself.
    if (inProgress[index]) return fail("object refers to itself (cycle)");
    // Matters when mutable objects are not cached and each reference builds a new copy. A file of
    // 100 objects may build 262144 + 400 = 262544 before it is refused.
    if (++created > kExpansionAllowance + 4 * objectCount) return fail("property list expands to too many objects");
    std::size_t pos;
    if (!objectOffset(index, &pos)) return nullptr;
    const UInt8 marker = data[pos++];
    const unsigned type = marker >> 4;
    const unsigned nibble = marker & 0x0F;
    CFTypeRef value = nullptr;
    // Cleared for objects the caller may change: two places sharing one of those would see each
    // other's edits.
    bool shareable = true;
    switch (type) {
      case 0x0:
        if (marker == 0x08) value = kCFBooleanFalse;
        else if (marker == 0x09) value = kCFBooleanTrue;
        else return fail("unsupported object marker");
        break;
      case 0x1: {
        if (nibble > 4) return fail("malformed integer size");
        // The nibble is a power of two: 0 to 4 stand for 1, 2, 4, 8 and 16 bytes.
        const std::size_t bytes = std::size_t{1} << nibble;
        if (!fits(pos, bytes, 1)) return nullptr;
        if (bytes == 16) {
          // 128-bit integers: accepted while the value fits 64 bits signed.
          const std::uint64_t high = ReadBigEndian(data + pos, 8);
          const std::uint64_t low = ReadBigEndian(data + pos + 8, 8);
          // The high half must be pure sign extension of the low half: all ones when the low
          // half's top bit is set, otherwise zero. A value of 2^63 has that bit set with a zero
          // high half, so it is refused.
          const bool negative = static_cast<std::int64_t>(low) < 0;
          if (high != (negative ? ~std::uint64_t{0} : 0)) return fail("integer out of range");
          value = NewInteger(static_cast<std::int64_t>(low));
        } else {
          // Integers of 1, 2 and 4 bytes are unsigned because they are zero-extended, so 0x10 0xFF
          // is 255. Only the 8-byte form can come out negative here.
          value = NewInteger(static_cast<std::int64_t>(ReadBigEndian(data + pos, bytes)));
        }
        break;
      }
      case 0x2: {
        if (nibble != 2 && nibble != 3) return fail("malformed real size");
        const std::size_t bytes = std::size_t{1} << nibble;
        if (!fits(pos, bytes, 1)) return nullptr;
        const std::uint64_t bits = ReadBigEndian(data + pos, bytes);
        auto* n = new __CFNumber();
        if (bytes == 4) {
          const auto b32 = static_cast<std::uint32_t>(bits);
          float f;
          std::memcpy(&f, &b32, 4);
          n->kind = kCFNumberFloat32Type;
          // The value is widened to double, but kind still records 32 bits, so the writer can put
          // it back in the short form.
          n->d = f;
        } else {
          double d;
          std::memcpy(&d, &bits, 8);
          n->kind = kCFNumberFloat64Type;
          n->d = d;
        }
        value = n;
        break;
      }
      case 0x3: {
        if (nibble != 3) return fail("malformed date");
        if (!fits(pos, 8, 1)) return nullptr;
        // A date is a big-endian 64-bit double, passed on unchanged as an absolute time.
        const std::uint64_t bits = ReadBigEndian(data + pos, 8);
        double d;
        std::memcpy(&d, &bits, 8);
        value = CFDateCreate(nullptr, d);
        break;
      }
      case 0x4: {
        std::uint64_t length;
        if (!readLength(&pos, nibble, &length) || !fits(pos, length, 1)) return nullptr;
        value = new __CFData(std::vector<UInt8>(data + pos, data + pos + length), mutableLeaves());
        shareable = !mutableLeaves();
        break;
      }
      case 0x5: {
        std::uint64_t length;
        if (!readLength(&pos, nibble, &length) || !fits(pos, length, 1)) return nullptr;
        const auto* first = reinterpret_cast<const char*>(data + pos);
        const auto* last = first + length;
        // The plain ASCII prefix is copied in one step; the slower byte-by-byte conversion starts
        // at the first high byte.
        const auto* nonASCII = std::find_if(first, last, [](char c) { return static_cast<UInt8>(c) >= 0x80; });
        std::string text(first, nonASCII);
        if (nonASCII != last) {
          text.reserve(static_cast<std::size_t>(length) * 2);
          for (const char* p = nonASCII; p != last; ++p) {
            const auto c = static_cast<UInt8>(*p);
            if (c < 0x80) {
              text.push_back(static_cast<char>(c));
            } else {  // not ASCII after all: read as Latin-1
              // Each high byte becomes two UTF-8 bytes: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 |
              // 0x29 = 0xA9. That is why twice the length was reserved.
              text.push_back(static_cast<char>(0xC0 | (c >> 6)));
              text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
          }
        }
        value = new __CFString(std::move(text), mutableLeaves());
        shareable = !mutableLeaves();
        break;
      }
      case 0x6: {
        std::uint64_t length;
        // The length counts UTF-16 code units, not bytes, hence the item size of 2.
        if (!readLength(&pos, nibble, &length) || !fits(pos, length, 2)) return nullptr;
        std::u16string units(static_cast<std::size_t>(length), u'\0');
        for (std::uint64_t i = 0; i < length; ++i)
          units[static_cast<std::size_t>(i)] = static_cast<char16_t>(data[pos + 2 * i] << 8 | data[pos + 2 * i + 1]);
        value = new __CFString(EncodeUTF8(units), mutableLeaves());
        shareable = !mutableLeaves();
        break;
      }
      case 0xA: {
        std::uint64_t count;
        if (!readLength(&pos, nibble, &count) || !fits(pos, count, refSize)) return nullptr;
        inProgress[index] = true;
        auto* array = new __CFArray(true);
        // count has passed fits, so the reservation is bounded by the size of the file and not by
        // a number the file merely claims.
        array->values.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i) {
          CFTypeRef item = readRef(pos + static_cast<std::size_t>(i) * refSize, depth + 1);
          if (!item) {
            inProgress[index] = false;
            CFRelease(array);
            return nullptr;
          }
          // The array takes over the reference that readRef returned, so there is no release here,
          // unlike in the dictionary case.
          array->values.push_back(item);
        }
        inProgress[index] = false;
        // Set only after filling, since the array is built as a mutable one whatever the options
        // ask for.
        array->isMutable = mutableContainers();
        value = array;
        shareable = !mutableContainers();
        break;
      }
      case 0xD: {
        std::uint64_t count;
        if (!readLength(&pos, nibble, &count) || !fits(pos, count, 2 * refSize)) return nullptr;
        inProgress[index] = true;
        auto* dict = new __CFDictionary(true);
        // All key references come first, then all value references in the same order. With 3 pairs
        // and 2-byte references, the values start 6 bytes after the keys.
        const std::size_t valuesAt = pos + static_cast<std::size_t>(count) * refSize;
        for (std::uint64_t i = 0; i < count; ++i) {
          CFTypeRef key = readRef(pos + static_cast<std::size_t>(i) * refSize, depth + 1);
          // The key is released before fail turns it into null, so the shared error exit below
          // does not release it again.
          if (key && !AsString(key)) {
            CFRelease(key);
            key = fail("dictionary key is not a string");
          }
          CFTypeRef item = key ? readRef(valuesAt + static_cast<std::size_t>(i) * refSize, depth + 1) : nullptr;
          if (!key || !item) {
            CFRelease(key);
            inProgress[index] = false;
            CFRelease(dict);
            return nullptr;
          }
          dict->set(key, item);
          // The references from readRef are dropped here because the dictionary keeps its own, in
          // contrast to the array's direct push_back.
          CFRelease(key);
          CFRelease(item);
        }
        inProgress[index] = false;
        dict->isMutable = mutableContainers();
        value = dict;
        shareable = !mutableContainers();
        break;
      }
      default:
        return fail("unsupported object type");
    }
    // The extra retain belongs to the cache and is given back in the destructor; the original
    // reference goes to the caller.
    if (shareable) cache[index] = CFRetain(value);
    return value;
  }

  CFTypeRef read() {
    // With both fixed parts present, the trailer reads below and the subtraction for tableEnd stay
    // within the data.
    if (size < kHeaderSize + kTrailerSize) return fail("binary property list truncated");
    if (std::memcmp(data, "bplist00", 8) != 0) return fail("not a binary property list (version)");
    // The trailer is found from the end of the data: byte 6 is the offset size, byte 7 the
    // reference size, then come the object count, the top index and the table offset, 8 bytes
    // each. Bytes 0 to 5 are not looked at.
    const UInt8* trailer = data + size - kTrailerSize;
    offsetSize = trailer[6];
    refSize = trailer[7];
    objectCount = ReadBigEndian(trailer + 8, 8);
    const std::uint64_t top = ReadBigEndian(trailer + 16, 8);
    offsetTable = ReadBigEndian(trailer + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) return fail("malformed trailer (sizes)");
    const std::uint64_t tableEnd = size - kTrailerSize;
    // The short-circuit order matters: offsetTable is known to be at most tableEnd before it is
    // subtracted. The division avoids overflow and also caps objectCount by the file size, which
    // bounds the two allocations below.
    if (objectCount < 1 || offsetTable < kHeaderSize || offsetTable > tableEnd ||
        objectCount > (tableEnd - offsetTable) / offsetSize)
      return fail("malformed trailer (offset table)");
    if (top >= objectCount) return fail("top object reference out of range");
    cache.assign(static_cast<std::size_t>(objectCount), nullptr);
    inProgress.assign(static_cast<std::size_t>(objectCount), false);
    return readObject(top, 0);
  }
};

// ---- writer

struct Node {
  // Borrowed, not retained: the caller's list must stay alive and unchanged until write has
  // finished.
  CFTypeRef value;
  // Arrays: items; dictionaries: keys then values. A range of the
  // writer's one list of references.
  std::size_t firstRef = 0, refCount = 0;
};

// What makes two leaves one object in the written list: the kind ('s'
// string, 'i' integer, 'f' and 'r' 32- and 64-bit reals, 'T' and 'F') and
// the text or the bits. The text stays owned by the string being written.
struct LeafKey {
  // Part of the comparison because bits alone are ambiguous: an integer and a real can have the
  // same 64 bits, and true and false both leave bits at zero.
  char tag = 0;
  std::string_view text;
  std::uint64_t bits = 0;
  bool operator==(const LeafKey& o) const { return tag == o.tag && bits == o.bits && text == o.text; }
};
struct LeafKeyHash {
  std::size_t operator()(const LeafKey& k) const {
    return std::hash<std::string_view>()(k.text) ^ (std::hash<std::uint64_t>()(k.bits) * 31 + k.tag);
  }
};

// Works in two passes. flatten walks the tree, giving each node an index and recording references
// by index; write then emits the nodes in that order, followed by the offset table and trailer.
// The node count must be final before the first byte is written, since it decides the width of
// every reference. An instance serves one list, as nothing is reset between runs.
struct BinaryWriter {
  // Leaves written once: looked up in a short list while there are few,
  // in a hash table once there are many.
  static constexpr std::size_t kListedLeaves = 32;
  std::vector<Node> nodes;
  std::vector<std::size_t> refs;  // every container's references, in ranges
  std::vector<std::pair<LeafKey, std::size_t>> listed;
  std::unordered_map<LeafKey, std::size_t, LeafKeyHash> unique;
  // Compared by address to find cycles. It holds only the ancestors of the current value, so a
  // container used in two places is allowed and is written out twice.
  std::vector<const void*> path;  // containers being flattened
  std::size_t payload = 0;        // bytes of strings and data, to size the output once
  std::string error;

  // Returns false for containers, dates and data, which are therefore written once per use instead
  // of being merged.
  static bool MakeLeafKey(CFTypeRef value, LeafKey* key) {
    if (const __CFString* s = AsString(value)) {
      key->tag = 's';
      key->text = s->utf8;
    } else if (const __CFNumber* n = AsNumber(value)) {
      if (n->isFloat()) {
        key->tag = n->kind == kCFNumberFloat32Type ? 'f' : 'r';
        // Compares reals by bit pattern, not by value: 0.0 and -0.0 stay separate, and a NaN
        // matches an identical NaN.
        std::memcpy(&key->bits, &n->d, 8);
      } else {
        key->tag = 'i';
        key->bits = static_cast<std::uint64_t>(n->i);
      }
    } else if (const __CFBoolean* b = AsBoolean(value)) {
      key->tag = b->value ? 'T' : 'F';
    } else {
      return false;
    }
    return true;
  }

  // The index of a leaf written before, or else remembers this one as
  // the next node.
  bool findLeaf(const LeafKey& key, std::size_t* index) {
    // The table stays empty until the list is full. The 33rd distinct leaf moves the 32 listed
    // ones over, and from then on only the table is searched.
    if (unique.empty()) {
      for (const auto& [k, i] : listed) {
        if (k == key) {
          *index = i;
          return true;
        }
      }
      if (listed.size() < kListedLeaves) {
        // Records the index the leaf is about to get. flatten must push that leaf as the very next
        // node, or the remembered index would point at something else.
        listed.emplace_back(key, nodes.size());
        return false;
      }
      unique.insert(listed.begin(), listed.end());
    }
    auto [it, added] = unique.emplace(key, nodes.size());
    if (!added) *index = it->second;
    return !added;
  }

  // Sets *index to the value's node, new or reused. On failure error is set and path is left as it
  // was, so the writer must not be used further.
  bool flatten(CFTypeRef value, int depth, std::size_t* index) {
    // The same limit as in readObject, so a list accepted here is not too deep to be read back.
    if (depth > kMaxPlistDepth) {
      error = "property list nested too deeply";
      return false;
    }
    LeafKey key;
    if (MakeLeafKey(value, &key)) {
      if (findLeaf(key, index)) return true;
      // Counted only for a string's first appearance, since repeats add no bytes beyond a
      // reference.
      payload += key.text.size();
    } else if (const __CFData* data = AsData(value)) {
      payload += data->bytes.size();
    }
    const __CFArray* array = AsArray(value);
    const __CFDictionary* dict = AsDictionary(value);
    if (!array && !dict && !AsString(value) && !AsNumber(value) && !AsBoolean(value) && !AsDate(value) &&
        !AsData(value)) {
      error = value ? "a " + TypeName(CFGetTypeID(value)) + " is not a property-list value"
                    : "null is not a property-list value";
      return false;
    }
    *index = nodes.size();
    // A container is pushed before its children, which makes the outermost value node 0, as the
    // trailer written at the end assumes.
    nodes.push_back(Node{value});
    if (!array && !dict) return true;
    for (const void* p : path) {
      if (p == value) {
        error = "property list holds itself (cycle)";
        return false;
      }
    }
    path.push_back(value);
    // The range is taken before the children add their own ranges; it is
    // filled by position, since the list may move as it grows.
    const std::size_t count = array ? array->values.size() : 2 * dict->entries.size();
    // For a dictionary with 2 entries and an empty refs, first is 0 and count is 4: keys go to
    // positions 0 and 1, values to 2 and 3. Nested containers then take their ranges from 4
    // onwards.
    const std::size_t first = refs.size();
    refs.resize(first + count);
    nodes[*index].firstRef = first;
    nodes[*index].refCount = count;
    if (array) {
      std::size_t i = 0;
      for (CFTypeRef item : array->values) {
        std::size_t child;
        if (!flatten(item, depth + 1, &child)) return false;
        refs[first + i++] = child;
      }
    } else {
      const std::size_t pairs = dict->entries.size();
      std::size_t i = 0;
      for (const auto& e : dict->entries) {
        if (!AsString(e.key)) {
          error = "dictionary key is not a string";
          return false;
        }
        std::size_t k, v;
        if (!flatten(e.key, depth + 1, &k) || !flatten(e.value, depth + 1, &v)) return false;
        refs[first + i] = k;
        // Values sit one full run of keys further on, matching the layout that readObject expects.
        refs[first + pairs + i] = v;
        ++i;
      }
    }
    path.pop_back();
    return true;
  }

  static void PutBigEndian(std::string& out, std::uint64_t value, std::size_t size) {
    for (std::size_t i = size; i-- > 0;) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
  }

  // The smallest of the widths 1, 2, 4 and 8 that holds the value: 255 takes 1 byte, 256 takes 2.
  static std::size_t BytesFor(std::uint64_t value) {
    if (value <= 0xFF) return 1;
    if (value <= 0xFFFF) return 2;
    if (value <= 0xFFFFFFFFu) return 4;
    return 8;
  }

  static void PutInteger(std::string& out, std::int64_t value) {
    // Negative values need all 8 bytes because shorter integers are read back as unsigned: -1 in
    // one byte would return as 255. A positive 200 is written as 0x10 0xC8.
    const std::size_t bytes = value < 0 ? 8 : BytesFor(static_cast<std::uint64_t>(value));
    const unsigned nibble = bytes == 1 ? 0 : bytes == 2 ? 1 : bytes == 4 ? 2 : 3;
    out.push_back(static_cast<char>(0x10 | nibble));
    PutBigEndian(out, static_cast<std::uint64_t>(value), bytes);
  }

  static void PutMarker(std::string& out, unsigned type, std::uint64_t length) {
    // 15 cannot be stored inline because that nibble announces a separate length. A string of 14
    // bytes starts with 0x5E, one of 15 with 0x5F 0x10 0x0F.
    if (length < 15) {
      out.push_back(static_cast<char>(type << 4 | length));
    } else {
      out.push_back(static_cast<char>(type << 4 | 0xF));
      PutInteger(out, static_cast<std::int64_t>(length));
    }
  }

  void write(std::string* out) {
    // Based on the count, one more than the largest index, so every reference fits. At 256 nodes
    // references are already two bytes wide.
    const std::size_t refSize = BytesFor(nodes.size());
    std::string& o = *out;
    // Markers, lengths, references and offsets take a few bytes a node;
    // a non-ASCII string may take more and grows the buffer then.
    o.reserve(8 + payload + 24 * nodes.size() + 32);
    o = "bplist00";
    std::vector<std::uint64_t> offsets;
    offsets.reserve(nodes.size());
    for (const Node& node : nodes) {
      // Taken before the node's marker is added, so offsets follow node order and entry i of the
      // table locates object i.
      offsets.push_back(o.size());
      CFTypeRef v = node.value;
      if (const __CFString* s = AsString(v)) {
        bool ascii = true;
        for (unsigned char c : s->utf8) ascii = ascii && c < 0x80;
        if (ascii) {
          PutMarker(o, 0x5, s->utf8.size());
          o += s->utf8;
        } else {
          // The length is in code units while the payload is two bytes for each, as the reader's
          // 0x6 case expects.
          PutMarker(o, 0x6, s->utf16.size());
          for (char16_t u : s->utf16) PutBigEndian(o, u, 2);
        }
      } else if (const __CFNumber* n = AsNumber(v)) {
        if (!n->isFloat()) {
          PutInteger(o, n->i);
        } else if (n->kind == kCFNumberFloat32Type) {
          // The stored double is narrowed back to the 32 bits that its kind promises.
          const float f = static_cast<float>(n->d);
          std::uint32_t bits;
          std::memcpy(&bits, &f, 4);
          o.push_back(0x22);
          PutBigEndian(o, bits, 4);
        } else {
          std::uint64_t bits;
          std::memcpy(&bits, &n->d, 8);
          o.push_back(0x23);
          PutBigEndian(o, bits, 8);
        }
      } else if (const __CFBoolean* b = AsBoolean(v)) {
        o.push_back(b->value ? 0x09 : 0x08);
      } else if (const __CFDate* d = AsDate(v)) {
        std::uint64_t bits;
        std::memcpy(&bits, &d->at, 8);
        o.push_back(0x33);
        PutBigEndian(o, bits, 8);
      } else if (const __CFData* data = AsData(v)) {
        PutMarker(o, 0x4, data->bytes.size());
        o.append(reinterpret_cast<const char*>(data->bytes.data()), data->bytes.size());
      } else {
        const bool isArray = AsArray(v) != nullptr;
        // A dictionary's length is its number of pairs, half of its references.
        PutMarker(o, isArray ? 0xA : 0xD, isArray ? node.refCount : node.refCount / 2);
        for (std::size_t r = node.firstRef; r < node.firstRef + node.refCount; ++r) PutBigEndian(o, refs[r], refSize);
      }
    }
    const std::uint64_t tableOffset = o.size();
    // Every object starts before the table, so a width that holds the table's own offset holds all
    // of theirs.
    const std::size_t offsetSize = BytesFor(tableOffset);
    for (std::uint64_t offset : offsets) PutBigEndian(o, offset, offsetSize);
    // Fills the first six trailer bytes, which the reader skips. With the two sizes and three
    // 8-byte fields the trailer comes to 6 + 2 + 24 = 32 bytes.
    o.append(6, '\0');
    o.push_back(static_cast<char>(offsetSize));
    o.push_back(static_cast<char>(refSize));
    PutBigEndian(o, nodes.size(), 8);
    PutBigEndian(o, 0, 8);  // the top object is always the first
    PutBigEndian(o, tableOffset, 8);
  }
};

}  // namespace

// The caller owns the result. It outlives the reader, whose destructor gives up only the
// references held by the cache. *error is written only on failure.
CFPropertyListRef ReadBinaryPropertyList(const UInt8* bytes, std::size_t length, CFOptionFlags options,
                                         std::string* error) {
  BinaryReader reader{bytes, length, options};
  CFTypeRef result = reader.read();
  if (!result) *error = reader.error.empty() ? "malformed binary property list" : reader.error;
  return result;
}

bool WriteBinaryPropertyList(CFPropertyListRef plist, std::string* out, std::string* error) {
  BinaryWriter writer;
  writer.nodes.reserve(16);
  writer.refs.reserve(16);
  std::size_t top;
  // Everything that can be refused is found before output starts, so on failure *out is untouched.
  // On success its earlier contents are replaced.
  if (!writer.flatten(plist, 0, &top)) {
    *error = writer.error;
    return false;
  }
  writer.write(out);
  return true;
}

}  // namespace cf::detail
