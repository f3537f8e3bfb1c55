// Arrays and dictionaries of CF objects.
#include <algorithm>

#include "Internal.h"

using namespace cf;
using namespace cf::detail;

// Implements ordered arrays and key-value dictionaries of reference-counted objects. Public calls
// check the reference first, through AsArray or AsDictionary for reading and MutableArray or
// MutableDictionary for changes, and a failed check gives a null, zero, not-found, empty or
// do-nothing result. A container owns one reference per stored key and value, and the getters pass
// these out without a retain for the caller. Dictionaries keep pairs in insertion order in entries
// and, past eight pairs, find keys through index, so code that shifts entries must rebuild index.
// Nothing here takes a lock, so callers must serialise changes.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0};
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0};
const CFArrayCallBacks kCFTypeArrayCallBacks = {0};

namespace {

// The first line of text gets no indent, because the caller has already written it. Nested
// containers indent again at each level, so a line two levels down ends up eight spaces in.
void AppendIndented(std::string& out, const std::string& text) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += "    ";
  }
}

// Keys that can change later (mutable strings) are stored as immutable
// copies so that the table never holds a key whose hash moved.
CFTypeRef RetainedKey(CFTypeRef key) {
  // Both branches give the caller one reference to own: a fresh string for a mutable key, an added
  // retain for the rest.
  const __CFString* s = AsString(key);
  if (s && s->isMutable) return NewString(s->utf8);
  return CFRetain(key);
}

// Null and objects of another type are turned away silently, and only an immutable array is
// reported. Callers treat a null result as an order to do nothing.
__CFArray* MutableArray(CFMutableArrayRef array) {
  if (!array || array->typeID() != kArrayTypeID) return nullptr;
  if (!array->isMutable) {
    ReportImmutable("array");
    return nullptr;
  }
  return array;
}

// Same contract as MutableArray. This is where immutability is enforced; the members set, removeAt
// and clear do not check it themselves.
__CFDictionary* MutableDictionary(CFMutableDictionaryRef dict) {
  if (!dict || dict->typeID() != kDictionaryTypeID) return nullptr;
  if (!dict->isMutable) {
    ReportImmutable("dictionary");
    return nullptr;
  }
  return dict;
}

// Rejects a bad range rather than trimming it. With 5 values, location 3 and length 2 give begin 3
// and end 5, while length 3 would end at 6 and fails. An empty range at location 5 is accepted. On
// failure begin and end stay unset, so callers must return at once.
bool ClampRange(const __CFArray* a, CFRange range, std::size_t* begin, std::size_t* end) {
  if (!a || range.location < 0 || range.length < 0) return false;
  std::size_t b = static_cast<std::size_t>(range.location);
  // Both operands were checked to be non-negative signed values, so their unsigned sum cannot wrap
  // around.
  std::size_t e = b + static_cast<std::size_t>(range.length);
  if (b > a->values.size() || e > a->values.size()) return false;
  *begin = b;
  *end = e;
  return true;
}

}  // namespace

// ---- arrays

__CFArray::~__CFArray() {
  for (CFTypeRef v : values) CFRelease(v);
}

bool __CFArray::equals(const cf::Object& other) const {
  // The cast is unchecked: other must already be known to be an array.
  const auto& o = static_cast<const __CFArray&>(other);
  if (values.size() != o.values.size()) return false;
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!CFEqual(values[i], o.values[i])) return false;
  return true;
}

// Equal arrays have equal counts, so equal arrays hash alike. Arrays of the same length collide
// and are told apart by equals.
CFHashCode __CFArray::hash() const { return values.size(); }

// Two values a and b print as an opening parenthesis, a and b on indented lines with a comma
// between them, and a closing parenthesis on its own line. An empty array prints as "()".
std::string __CFArray::describe() const {
  std::string out = "(";
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += i ? ",\n    " : "\n    ";
    AppendIndented(out, Describe(values[i]));
  }
  out += values.empty() ? ")" : "\n)";
  return out;
}

CFTypeID CFArrayGetTypeID() { return kArrayTypeID; }

// Retains the values but does not copy them, so the new array shares its elements with the source.
// Null values or a count of zero or less gives an empty array.
static __CFArray* NewArray(const void** values, CFIndex count, bool isMutable) {
  auto* a = new __CFArray(isMutable);
  if (values && count > 0) {
    a->values.reserve(static_cast<std::size_t>(count));
    for (CFIndex i = 0; i < count; ++i) a->values.push_back(CFRetain(values[i]));
  }
  return a;
}

// The callbacks are ignored: elements are retained, released and compared as CF objects whatever
// is passed.
CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count, const CFArrayCallBacks*) {
  return NewArray(values, count, false);
}

CFArrayRef CFArrayCreateCopy(CFAllocatorRef, CFArrayRef array) {
  const __CFArray* a = AsArray(array);
  if (!a) return nullptr;
  // An immutable array cannot change, so another reference to it serves as the copy. A mutable one
  // needs its own list, or later edits would show through.
  if (!a->isMutable) return static_cast<CFArrayRef>(CFRetain(a));
  return NewArray(const_cast<const void**>(a->values.data()), static_cast<CFIndex>(a->values.size()), false);
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks*) {
  return new __CFArray(true);
}

// The capacity is ignored. Unlike CFArrayCreateCopy, a null or wrong-typed source gives an empty
// array, not null.
CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef, CFIndex, CFArrayRef array) {
  const __CFArray* a = AsArray(array);
  if (!a) return new __CFArray(true);
  return NewArray(const_cast<const void**>(a->values.data()), static_cast<CFIndex>(a->values.size()), true);
}

CFIndex CFArrayGetCount(CFArrayRef array) {
  const __CFArray* a = AsArray(array);
  return a ? static_cast<CFIndex>(a->values.size()) : 0;
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  const __CFArray* a = AsArray(array);
  if (!a || index < 0 || static_cast<std::size_t>(index) >= a->values.size()) return nullptr;
  return a->values[static_cast<std::size_t>(index)];
}

// The caller's buffer needs room for range.length pointers. A rejected range leaves it untouched.
void CFArrayGetValues(CFArrayRef array, CFRange range, const void** values) {
  std::size_t b, e;
  if (!values || !ClampRange(AsArray(array), range, &b, &e)) return;
  for (std::size_t i = b; i < e; ++i) *values++ = array->values[i];
}

// The result counts from the start of the array, not of the range: a match at position 4 in a
// search from 2 returns 4.
CFIndex CFArrayGetFirstIndexOfValue(CFArrayRef array, CFRange range, const void* value) {
  std::size_t b, e;
  if (!ClampRange(AsArray(array), range, &b, &e)) return kCFNotFound;
  for (std::size_t i = b; i < e; ++i)
    if (CFEqual(array->values[i], value)) return static_cast<CFIndex>(i);
  return kCFNotFound;
}

Boolean CFArrayContainsValue(CFArrayRef array, CFRange range, const void* value) {
  return CFArrayGetFirstIndexOfValue(array, range, value) != kCFNotFound;
}

void CFArrayApplyFunction(CFArrayRef array, CFRange range, CFArrayApplierFunction applier, void* context) {
  std::size_t b, e;
  if (!applier || !ClampRange(AsArray(array), range, &b, &e)) return;
  // The size is read again on each pass because the applier may shrink the array. Values appended
  // meanwhile lie beyond e and are not visited.
  for (std::size_t i = b; i < e && i < array->values.size(); ++i) applier(array->values[i], context);
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value) {
  __CFArray* a = MutableArray(array);
  if (!a || !value) return;
  a->values.push_back(CFRetain(value));
}

void CFArrayAppendArray(CFMutableArrayRef array, CFArrayRef other, CFRange otherRange) {
  __CFArray* a = MutableArray(array);
  std::size_t b, e;
  if (!a || !ClampRange(AsArray(other), otherRange, &b, &e)) return;
  // The range is copied out first because other may be the same array, and push_back can move the
  // storage being read.
  std::vector<CFTypeRef> added(other->values.begin() + static_cast<long>(b), other->values.begin() + static_cast<long>(e));
  for (CFTypeRef v : added) a->values.push_back(CFRetain(v));
}

void CFArrayInsertValueAtIndex(CFMutableArrayRef array, CFIndex index, const void* value) {
  __CFArray* a = MutableArray(array);
  // An index equal to the count is allowed and inserts at the end.
  if (!a || !value || index < 0 || static_cast<std::size_t>(index) > a->values.size()) return;
  a->values.insert(a->values.begin() + index, CFRetain(value));
}

void CFArraySetValueAtIndex(CFMutableArrayRef array, CFIndex index, const void* value) {
  __CFArray* a = MutableArray(array);
  if (!a || !value || index < 0 || static_cast<std::size_t>(index) > a->values.size()) return;
  // Setting one past the last value appends; with 3 values, index 3 adds a fourth and index 4 is
  // ignored.
  if (static_cast<std::size_t>(index) == a->values.size()) {
    a->values.push_back(CFRetain(value));
    return;
  }
  CFTypeRef old = a->values[static_cast<std::size_t>(index)];
  // The new value is retained before the old one is released. If both are the same object and the
  // array holds its last reference, the reverse order would destroy it.
  a->values[static_cast<std::size_t>(index)] = CFRetain(value);
  CFRelease(old);
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef array, CFIndex index) {
  __CFArray* a = MutableArray(array);
  if (!a || index < 0 || static_cast<std::size_t>(index) >= a->values.size()) return;
  CFTypeRef old = a->values[static_cast<std::size_t>(index)];
  // The slot goes before the release, since a release can run a destructor and the array must not
  // still list the dying object.
  a->values.erase(a->values.begin() + index);
  CFRelease(old);
}

void CFArrayRemoveAllValues(CFMutableArrayRef array) {
  __CFArray* a = MutableArray(array);
  if (!a) return;
  std::vector<CFTypeRef> old;
  // After the swap the array is already empty, so code run by the releases cannot meet a
  // half-released list.
  old.swap(a->values);
  for (CFTypeRef v : old) CFRelease(v);
}

void CFArrayExchangeValuesAtIndices(CFMutableArrayRef array, CFIndex x, CFIndex y) {
  __CFArray* a = MutableArray(array);
  if (!a || x < 0 || y < 0 || static_cast<std::size_t>(x) >= a->values.size() ||
      static_cast<std::size_t>(y) >= a->values.size())
    return;
  // The two references only trade places, so no retain or release is needed. Equal indices change
  // nothing.
  std::swap(a->values[static_cast<std::size_t>(x)], a->values[static_cast<std::size_t>(y)]);
}

// ---- dictionaries

__CFDictionary::~__CFDictionary() {
  for (const Entry& e : entries) {
    CFRelease(e.key);
    CFRelease(e.value);
  }
}

// Up to eight entries are scanned in order, comparing stored hashes before the costlier CFEqual;
// larger tables go through index. A null key is reported as absent.
long __CFDictionary::find(CFTypeRef key) const {
  if (!key) return -1;
  const CFHashCode h = CFHash(key);
  if (entries.size() <= kListedEntries) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      if (e.key == key || (e.hash == h && CFEqual(e.key, key))) return static_cast<long>(i);
    }
    return -1;
  }
  // Different keys can share a hash, so index is a multimap and each candidate still has to pass
  // the identity or equality test.
  auto [first, last] = index.equal_range(h);
  for (auto it = first; it != last; ++it) {
    const Entry& e = entries[it->second];
    if (e.key == key || CFEqual(e.key, key)) return static_cast<long>(it->second);
  }
  return -1;
}

// Replacing a value keeps the existing key object and its position. A new key goes to the end.
// Callers must pass a non-null key, since find reports null as absent and the key would then be
// stored.
void __CFDictionary::set(CFTypeRef key, CFTypeRef value) {
  long at = find(key);
  if (at >= 0) {
    Entry& e = entries[static_cast<std::size_t>(at)];
    CFTypeRef old = e.value;
    // Retain before release, so that setting the same object again cannot free it.
    e.value = CFRetain(value);
    CFRelease(old);
    return;
  }
  CFTypeRef k = RetainedKey(key);
  // The hash is taken from the key as stored, which may be a copy, and is kept for later scans and
  // rebuilds.
  const CFHashCode h = CFHash(k);
  entries.push_back(Entry{k, CFRetain(value), h});
  // The ninth entry makes the table outgrow the scan, so all nine are indexed at once. From the
  // tenth on only the new position is added, here 9 for the tenth.
  if (entries.size() == kListedEntries + 1)
    reindex();
  else if (entries.size() > kListedEntries)
    index.emplace(h, entries.size() - 1);
}

// The position must be valid. Removal takes time in proportion to the table's size.
void __CFDictionary::removeAt(std::size_t at) {
  Entry e = entries[at];
  entries.erase(entries.begin() + static_cast<long>(at));
  // Erasing moves later entries down by one, which makes their indexed positions stale. Going from
  // nine entries to eight leaves index empty again.
  reindex();
  // Released last, when entries and index agree again, because a destructor may run here.
  CFRelease(e.key);
  CFRelease(e.value);
}

void __CFDictionary::clear() {
  std::vector<Entry> old;
  // Empties the table before releasing anything, for the same reason as in removeAt.
  old.swap(entries);
  index.clear();
  for (const Entry& e : old) {
    CFRelease(e.key);
    CFRelease(e.value);
  }
}

void __CFDictionary::reindex() {
  index.clear();
  if (entries.size() <= kListedEntries) return;
  index.reserve(entries.size());
  // Uses the stored hashes, so no key is hashed again.
  for (std::size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].hash, i);
}

// Order does not matter. Keys are unique within a table, so equal counts plus a match for each
// entry here prove that the other table has no extra keys.
bool __CFDictionary::equals(const cf::Object& other) const {
  const auto& o = static_cast<const __CFDictionary&>(other);
  if (entries.size() != o.entries.size()) return false;
  for (const Entry& e : entries) {
    long at = o.find(e.key);
    if (at < 0 || !CFEqual(e.value, o.entries[static_cast<std::size_t>(at)].value)) return false;
  }
  return true;
}

// The count does not depend on insertion order, so it suits equals, which ignores order too.
CFHashCode __CFDictionary::hash() const { return entries.size(); }

std::string __CFDictionary::describe() const {
  std::string out = "{";
  for (const Entry& e : entries) {
    out += "\n    ";
    AppendIndented(out, Describe(e.key) + " = " + Describe(e.value) + ";");
  }
  out += entries.empty() ? "}" : "\n}";
  return out;
}

CFTypeID CFDictionaryGetTypeID() { return kDictionaryTypeID; }

// The source's keys are already in stored form and unique, so entries are copied with their hashes
// instead of going through set. A null source gives an empty dictionary.
static __CFDictionary* NewDictionary(const __CFDictionary* from, bool isMutable) {
  auto* d = new __CFDictionary(isMutable);
  if (from) {
    d->entries.reserve(from->entries.size());
    for (const auto& e : from->entries)
      d->entries.push_back(__CFDictionary::Entry{CFRetain(e.key), CFRetain(e.value), e.hash});
    d->reindex();
  }
  return d;
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex count,
                                   const CFDictionaryKeyCallBacks*, const CFDictionaryValueCallBacks*) {
  auto* d = new __CFDictionary(false);
  if (keys && values)
    for (CFIndex i = 0; i < count; ++i)
      if (keys[i] && values[i]) d->set(keys[i], values[i]);
  return d;
}

CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef, CFDictionaryRef dict) {
  const __CFDictionary* d = AsDictionary(dict);
  if (!d) return nullptr;
  // As with arrays, an immutable source is shared by retaining it.
  if (!d->isMutable) return static_cast<CFDictionaryRef>(CFRetain(d));
  return NewDictionary(d, false);
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*) {
  return new __CFDictionary(true);
}

CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex, CFDictionaryRef dict) {
  return NewDictionary(AsDictionary(dict), true);
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) {
  const __CFDictionary* d = AsDictionary(dict);
  return d ? static_cast<CFIndex>(d->entries.size()) : 0;
}

const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key) {
  const __CFDictionary* d = AsDictionary(dict);
  if (!d) return nullptr;
  long at = d->find(key);
  return at < 0 ? nullptr : d->entries[static_cast<std::size_t>(at)].value;
}

// Tells a missing key from a found one by the return value. The value pointer may be null and is
// left unwritten when the key is absent.
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dict, const void* key, const void** value) {
  const __CFDictionary* d = AsDictionary(dict);
  if (!d) return false;
  long at = d->find(key);
  if (at < 0) return false;
  if (value) *value = d->entries[static_cast<std::size_t>(at)].value;
  return true;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef dict, const void* key) {
  const __CFDictionary* d = AsDictionary(dict);
  return d && d->find(key) >= 0;
}

// Compares values one by one, as only keys are indexed.
Boolean CFDictionaryContainsValue(CFDictionaryRef dict, const void* value) {
  const __CFDictionary* d = AsDictionary(dict);
  if (!d) return false;
  for (const auto& e : d->entries)
    if (CFEqual(e.value, value)) return true;
  return false;
}

// Both buffers are filled in the same order, so equal positions belong together. Either may be
// null; a given one needs a slot per entry.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void** keys, const void** values) {
  const __CFDictionary* d = AsDictionary(dict);
  if (!d) return;
  for (const auto& e : d->entries) {
    if (keys) *keys++ = e.key;
    if (values) *values++ = e.value;
  }
}

void CFDictionaryApplyFunction(CFDictionaryRef dict, CFDictionaryApplierFunction applier, void* context) {
  const __CFDictionary* d = AsDictionary(dict);
  if (!d || !applier) return;
  // A snapshot, so an applier that changes the dictionary cannot derail us.
  std::vector<std::pair<CFTypeRef, CFTypeRef>> snapshot;
  snapshot.reserve(d->entries.size());
  // The extra retains keep a pair alive even if the applier removes it from the dictionary. Pairs
  // added meanwhile are not visited.
  for (const auto& e : d->entries) snapshot.emplace_back(CFRetain(e.key), CFRetain(e.value));
  for (auto& [k, v] : snapshot) applier(k, v, context);
  for (auto& [k, v] : snapshot) {
    CFRelease(k);
    CFRelease(v);
  }
}

void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
  __CFDictionary* d = MutableDictionary(dict);
  if (!d || !key || !value) return;
  d->set(key, value);
}

// Leaves an existing key's value alone.
void CFDictionaryAddValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
  __CFDictionary* d = MutableDictionary(dict);
  if (!d || !key || !value || d->find(key) >= 0) return;
  d->set(key, value);
}

// Does nothing when the key is absent, the reverse of CFDictionaryAddValue.
void CFDictionaryReplaceValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
  __CFDictionary* d = MutableDictionary(dict);
  if (!d || !key || !value || d->find(key) < 0) return;
  d->set(key, value);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void* key) {
  __CFDictionary* d = MutableDictionary(dict);
  if (!d) return;
  long at = d->find(key);
  if (at >= 0) d->removeAt(static_cast<std::size_t>(at));
}

void CFDictionaryRemoveAllValues(CFMutableDictionaryRef dict) {
  __CFDictionary* d = MutableDictionary(dict);
  if (d) d->clear();
}
