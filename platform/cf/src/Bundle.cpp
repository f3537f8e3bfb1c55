// Bundles: a directory with Contents/Info.plist, Contents/Resources/ and an
// executable in Contents/Linux/ or Contents/.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "Internal.h"

using namespace cf;
using namespace cf::detail;

struct __CFBundle : cf::Object {
  __CFBundle(std::string path, CFDictionaryRef info)
      : cf::Object(kBundleTypeID), path(std::move(path)), info(info) {}
  ~__CFBundle() override;
  std::string describe() const override { return "CFBundle <" + path + ">"; }

  std::string path;      // absolute, without trailing slash
  CFDictionaryRef info;  // owned
};

namespace {

// Open bundles by path. The table does not own them: a bundle leaves it
// when its last reference goes. A bundle that CFBundleGetBundleWithIdentifier
// handed out is the exception: that get gives the caller no reference, and
// the platform's rule is that such a bundle stays loaded while the process
// runs, so the table keeps one reference to it from then on.
struct BundleTable {
  std::mutex mutex;
  std::unordered_map<std::string, __CFBundle*> byPath;
  std::unordered_set<const __CFBundle*> kept;
};

BundleTable& Bundles() {
  static BundleTable* table = new BundleTable();  // used until exit
  return *table;
}

bool Exists(const std::string& path, bool* isDirectory = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
  return true;
}

CFURLRef FileURL(const std::string& path, bool isDirectory) {
  return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.data()),
                                                 static_cast<CFIndex>(path.size()), isDirectory);
}

const __CFBundle* AsBundle(CFTypeRef r) { return Cast<__CFBundle>(r, kBundleTypeID); }

}  // namespace

__CFBundle::~__CFBundle() {
  {
    BundleTable& table = Bundles();
    std::lock_guard lock(table.mutex);
    auto it = table.byPath.find(path);
    if (it != table.byPath.end() && it->second == this) table.byPath.erase(it);
  }
  CFRelease(info);
}

const CFStringRef kCFBundleIdentifierKey = CFSTR("CFBundleIdentifier");
const CFStringRef kCFBundleExecutableKey = CFSTR("CFBundleExecutable");
const CFStringRef kCFBundleVersionKey = CFSTR("CFBundleVersion");
const CFStringRef kCFBundleNameKey = CFSTR("CFBundleName");

CFTypeID CFBundleGetTypeID() { return kBundleTypeID; }

CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL) {
  const __CFURL* url = AsURL(bundleURL);
  if (!url) return nullptr;
  // One bundle per directory, however the path was spelled.
  char resolved[PATH_MAX];
  if (!::realpath(url->path.c_str(), resolved)) return nullptr;
  const std::string path = resolved;
  BundleTable& table = Bundles();
  std::lock_guard lock(table.mutex);
  auto it = table.byPath.find(path);
  if (it != table.byPath.end() && it->second->tryRetain()) return it->second;
  CFDictionaryRef info = nullptr;
  {
    CFPropertyListRef plist = CreatePropertyListFromFile(path + "/Contents/Info.plist");
    if (!plist) return nullptr;
    if (CFGetTypeID(plist) != kDictionaryTypeID) {
      CFRelease(plist);
      return nullptr;
    }
    info = static_cast<CFDictionaryRef>(plist);
  }
  auto* bundle = new __CFBundle(path, info);
  table.byPath[path] = bundle;
  return bundle;
}

CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef identifier) {
  if (!AsString(identifier)) return nullptr;
  BundleTable& table = Bundles();
  std::lock_guard lock(table.mutex);
  for (auto& [path, bundle] : table.byPath) {
    if (!CFEqual(CFDictionaryGetValue(bundle->info, kCFBundleIdentifierKey), identifier)) continue;
    if (table.kept.count(bundle) != 0) return bundle;
    // A bundle whose last reference is going leaves the table as soon as
    // it can take the lock: it is not handed out.
    if (!bundle->tryRetain()) continue;
    table.kept.insert(bundle);
    return bundle;
  }
  return nullptr;
}

CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle) {
  const __CFBundle* b = AsBundle(bundle);
  return b ? b->info : nullptr;
}

CFStringRef CFBundleGetIdentifier(CFBundleRef bundle) {
  const __CFBundle* b = AsBundle(bundle);
  if (!b) return nullptr;
  CFTypeRef value = CFDictionaryGetValue(b->info, kCFBundleIdentifierKey);
  return AsString(value) ? static_cast<CFStringRef>(value) : nullptr;
}

CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key) {
  const __CFBundle* b = AsBundle(bundle);
  return b ? CFDictionaryGetValue(b->info, key) : nullptr;
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle) {
  const __CFBundle* b = AsBundle(bundle);
  return b ? FileURL(b->path, true) : nullptr;
}

CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle) {
  const __CFBundle* b = AsBundle(bundle);
  if (!b) return nullptr;
  const __CFString* name = AsString(CFDictionaryGetValue(b->info, kCFBundleExecutableKey));
  if (!name || name->utf8.empty() || name->utf8.find('/') != std::string::npos) return nullptr;
  for (const char* dir : {"/Contents/Linux/", "/Contents/"}) {
    const std::string candidate = b->path + dir + name->utf8;
    bool isDirectory = false;
    if (Exists(candidate, &isDirectory) && !isDirectory) return FileURL(candidate, false);
  }
  return nullptr;
}

CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle) {
  const __CFBundle* b = AsBundle(bundle);
  return b ? FileURL(b->path + "/Contents/Resources", true) : nullptr;
}

CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef name, CFStringRef type, CFStringRef subDir) {
  const __CFBundle* b = AsBundle(bundle);
  const __CFString* n = AsString(name);
  if (!b || !n || n->utf8.empty()) return nullptr;
  std::string file = n->utf8;
  if (const __CFString* t = AsString(type); t && !t->utf8.empty()) {
    file += t->utf8.front() == '.' ? t->utf8 : "." + t->utf8;
  }
  std::string base = b->path + "/Contents/Resources";
  if (const __CFString* s = AsString(subDir); s && !s->utf8.empty()) base += "/" + s->utf8;
  // The resources directory first, then its language-neutral folders.
  for (const char* folder : {"", "/Base.lproj", "/en.lproj"}) {
    const std::string candidate = base + folder + "/" + file;
    bool isDirectory = false;
    if (Exists(candidate, &isDirectory)) return FileURL(candidate, isDirectory);
  }
  return nullptr;
}
