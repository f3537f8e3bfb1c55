// The update engine: catalogue lookups, phase planning and the phase run,
// the image transfers and their status waits.

#include "MarivaneIO2FirmwareUpdateController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "ZelnarModuleCatalogueKeys.h"
#include "cf/RegularFile.h"
#include "dispatch/Clock.h"

namespace fwupdater {

namespace {

using T = MarivaneIO2FirmwareType;
using S = MarivaneIO2FirmwareSubType;
using I = MarivaneIO2FirmwareIndex;

// Nanoseconds in a second, the unit the clock calls in this file take and return.
constexpr std::uint64_t kSecond = 1'000'000'000ull;
// Pause after each part's routine, the last one of a phase included, before the engine checks that
// the unit is still there. It falls inside the duration that is logged for the part.
constexpr std::uint64_t kPhasePartPauseNanos = 2 * kSecond;

// Both switches are atomic because the update queue reads them while a phase runs, and another
// thread may set them meanwhile.
std::atomic<bool> gSimulateUpdate{false};
std::atomic<bool> gIgnoreOptionInstalled{false};

const char* TypeName(T type) {
  switch (type) {
    case T::Main: return "Main";
    case T::Option: return "Option";
    case T::Primary: return "Primary";
    case T::Secondary: return "Secondary";
  }
  return "";
}

const char* SubTypeName(S subType) {
  switch (subType) {
    case S::PSoC: return "PSoC";
    case S::FPGA: return "FPGA";
    case S::Resource: return "Resource";
    case S::Model: return "Model";
  }
  return "";
}

// An empty optional stands for "nobody was asked", which happens when the device was gone at the
// moment of the query, so the log can tell it apart from each status a device reports.
const char* StatusName(std::optional<ZelnarProgressStatus> status) {
  if (!status) return "none";
  switch (*status) {
    case eZelnarProgressStatus_Idle: return "eZelnarProgressStatus_Idle";
    case eZelnarProgressStatus_InProgress: return "eZelnarProgressStatus_InProgress";
    case eZelnarProgressStatus_Done: return "eZelnarProgressStatus_Done";
    case eZelnarProgressStatus_Failed: return "eZelnarProgressStatus_Failed";
    case eZelnarProgressStatus_Invalid: return "eZelnarProgressStatus_Invalid";
  }
  // Reached when a device hands back a number outside the enumeration. The switch has no default,
  // so a compiler can still warn when a new status is added.
  return "unknown status";
}

// Local wall-clock time for the log lines only; durations are taken from the host clock instead,
// which a change of the wall clock does not disturb. localtime_r fills a local struct, so calls
// from several threads do not share a buffer.
std::string TimeOfDay() {
  const std::time_t now = static_cast<std::time_t>(dispatch::WallTimeSeconds());
  std::tm parts{};
  localtime_r(&now, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &parts);
  return text;
}

// A CF object released when the holder goes.
struct CFHold {
  CFTypeRef ref = nullptr;
  explicit CFHold(CFTypeRef r = nullptr) : ref(r) {}
  ~CFHold() {
    if (ref) CFRelease(ref);
  }
  // Moving empties the source, so exactly one holder releases the object. Copying is deleted for
  // the same reason: two holders of one reference would release it twice.
  CFHold(CFHold&& other) noexcept : ref(other.ref) { other.ref = nullptr; }
  CFHold(const CFHold&) = delete;
  CFHold& operator=(const CFHold&) = delete;
};

// Copies the text out, so the result stays valid after the CF object is released. Null and values
// of another type give nothing, which lets callers pass a lookup result straight in.
std::optional<std::string> Text(CFTypeRef value) {
  if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return std::nullopt;
  auto string = static_cast<CFStringRef>(value);
  // The direct pointer is only a shortcut. CF returns null whenever the string is not stored in a
  // suitable form, and the copy below then does the work.
  if (const char* direct = CFStringGetCStringPtr(string, kCFStringEncodingUTF8)) return std::string(direct);
  // The maximum size is an upper bound without the terminator, hence the extra byte. The buffer
  // usually comes out too long and is cut back to the first NUL after the copy.
  const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
  std::string out(static_cast<std::size_t>(size), '\0');
  if (!CFStringGetCString(string, out.data(), size, kCFStringEncodingUTF8)) return std::nullopt;
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// The value is borrowed from the dictionary and must not be released or used after the dictionary
// goes. A null dictionary gives null, so lookups can be nested without a check at each level.
CFTypeRef ValueFor(CFDictionaryRef dict, const char* key) {
  if (!dict) return nullptr;
  CFStringRef cfKey = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
  if (!cfKey) return nullptr;
  CFTypeRef value = CFDictionaryGetValue(dict, cfKey);
  CFRelease(cfKey);
  return value;
}

// Gives null when the key is missing or holds something other than a dictionary. With the null
// check in ValueFor, a chain such as DictFor(DictFor(root, a), b) simply ends in null at the first
// level that does not fit.
CFDictionaryRef DictFor(CFDictionaryRef dict, const char* key) {
  CFTypeRef value = ValueFor(dict, key);
  return value && CFGetTypeID(value) == CFDictionaryGetTypeID() ? static_cast<CFDictionaryRef>(value) : nullptr;
}

// Whether every key (and, when asked, every value) of the dictionary is text.
bool AllText(CFDictionaryRef dict, bool values) {
  const CFIndex count = CFDictionaryGetCount(dict);
  // An empty dictionary passes, since it holds nothing that is not text. The return also keeps a
  // zero count away from the array calls below.
  if (count <= 0) return true;
  std::vector<const void*> keys(static_cast<std::size_t>(count));
  std::vector<const void*> vals(static_cast<std::size_t>(count));
  CFDictionaryGetKeysAndValues(dict, keys.data(), vals.data());
  for (CFIndex i = 0; i < count; ++i) {
    if (!keys[i] || CFGetTypeID(keys[i]) != CFStringGetTypeID()) return false;
    if (values && (!vals[i] || CFGetTypeID(vals[i]) != CFStringGetTypeID())) return false;
  }
  return true;
}

// Takes over the URL and releases it on success and on failure alike, so the caller must not touch
// it afterwards. Null passes through as nothing, which is how a resource that was not found
// arrives here.
std::optional<std::string> PathOf(CFURLRef url) {
  if (!url) return std::nullopt;
  UInt8 buffer[PATH_MAX];
  const bool ok = CFURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer);
  CFRelease(url);
  if (!ok) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(buffer));
}

// Firmware images and the catalogue are read with the bounded reader: a
// FIFO or device in their place cannot hang the update, a huge file is
// refused before it is read. The largest image is a few megabytes.
constexpr std::size_t kMaxImageBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxCatalogueBytes = std::size_t{16} << 20;

// A file's bytes, or nothing with what went wrong in *why.
std::optional<std::vector<std::uint8_t>> ReadFile(const std::string& path, std::size_t maxBytes, std::string* why) {
  cf::FileRead file = cf::ReadRegularFile(path, maxBytes);
  if (!file.ok()) {
    if (why) *why = file.message;
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(file.bytes.begin(), file.bytes.end());
}

// Well-formed UTF-8 (the PSoC images are read as text).
bool IsUTF8(const std::vector<std::uint8_t>& bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1;
      code = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2;
      code = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3;
      code = b & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra and must lie inside the buffer. With 3 bytes, i
    // = 1 and a three-byte lead, 1 + 2 = 3 is already past the end, so a sequence cut off by the
    // end of the file is refused before it is read.
    if (i + extra >= bytes.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds its low six bits. For E2 82 AC the lead leaves 0x02, then 0x82
      // makes it 0x82 and 0xAC makes it 0x20AC.
      code = code << 6 | (bytes[i + k] & 0x3F);
    }
    // The smallest code point that needs the given number of continuation bytes, indexed by
    // `extra`. Anything lower was written longer than necessary: C0 AF decodes to 0x2F, below
    // 0x80, and is refused. Index 0 is not used, as single bytes are handled at the top of the
    // loop.
    static constexpr std::uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    // Besides overlong forms this refuses values above the Unicode range and the UTF-16
    // surrogates, for example ED A0 80, which decodes to 0xD800.
    if (code < kMin[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// One entry of the catalogue, with the catalogue that holds it.
struct CatalogueEntry {
  // Keeps the whole parsed catalogue alive, because `entry` points into it and holds no reference
  // of its own. Moving the struct is fine: the reference travels along and the dictionary stays
  // where it is.
  CFHold catalogue;
  // Null means that the catalogue offers nothing for the part, or that the unit's reports rule the
  // part out.
  CFDictionaryRef entry = nullptr;
};

}  // namespace

const char* UpdateOutcomeName(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::none: return "none";
    case UpdateOutcome::upToDate: return "up to date";
    case UpdateOutcome::nothingToSend: return "nothing left to send while not up to date";
    case UpdateOutcome::phaseBudgetUsed: return "phase budget used";
    case UpdateOutcome::noDevice: return "no device";
  }
  return "";
}

bool SIMULATE_UPDATE() { return gSimulateUpdate.load(); }
bool IGNORE_OPTION_INSTALLED() { return gIgnoreOptionInstalled.load(); }
void SetUpdateSwitchesForTesting(bool simulateUpdate, bool ignoreOptionInstalled) {
  gSimulateUpdate = simulateUpdate;
  gIgnoreOptionInstalled = ignoreOptionInstalled;
}

// Reads the field as hexadecimal with an optional leading plus: "10" gives 16, "+1F" gives 31.
// Nothing comes back for empty text, a lone "+", a minus sign, an "0x" prefix, a blank or a value
// above 0xFF such as "100".
std::optional<std::uint8_t> ParseCatalogueVersionField(const std::string& text) {
  std::size_t i = text.empty() || text[0] != '+' ? 0 : 1;
  if (i >= text.size()) return std::nullopt;
  unsigned value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    value = value * 16 + digit;
    // Tested after each digit, so the value going into the next step is at most 0xFF and the
    // result at most 4095. However long the text is, the arithmetic cannot overflow, and leading
    // zeros do no harm.
    if (value > 0xFF) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

std::string descriptionForFirmware(T type, S subType) {
  return std::string(TypeName(type)) + " " + SubTypeName(subType);
}

// Works down from whole minutes. For 3725.4 seconds, t is 62 minutes, h is 1, m is 62 - 60 = 2 and
// s is floor(3725.4 - 3720) = 5. Fractions of a second are dropped, not rounded.
std::array<long long, 3> secondsToHMS(double seconds) {
  const double t = std::floor(seconds / 60.0);
  const double h = std::floor(t / 60.0);
  const double m = std::floor(t - 60.0 * h);
  const double s = std::floor(seconds - 60.0 * t);
  return {static_cast<long long>(h), static_cast<long long>(m), static_cast<long long>(s)};
}

// The lookup may give null for a type without a name, and building a std::string from null is
// undefined, hence the empty string instead.
std::string ModuleTitle(MarivaneIO2IOModuleType type) {
  const char* name = ZelnarModuleTypeName(static_cast<std::uint32_t>(type));
  return name ? name : "";
}

// ---------------------------------------------------------------------------
// The engine

std::shared_ptr<MarivaneIO2FirmwareUpdateController> MarivaneIO2FirmwareUpdateController::sharedController() {
  // Built on first use, which C++ makes thread-safe for a local static. The static keeps a
  // reference of its own, so this instance lives until the program exits.
  static const std::shared_ptr<MarivaneIO2FirmwareUpdateController> shared = create(nullptr);
  return shared;
}

// Construction goes through here because the phase code calls shared_from_this, which needs a
// shared_ptr to own the object already. A null bundle stands for the main bundle, resolved at each
// lookup.
std::shared_ptr<MarivaneIO2FirmwareUpdateController> MarivaneIO2FirmwareUpdateController::create(CFBundleRef bundle) {
  return std::shared_ptr<MarivaneIO2FirmwareUpdateController>(new MarivaneIO2FirmwareUpdateController(bundle));
}

MarivaneIO2FirmwareUpdateController::MarivaneIO2FirmwareUpdateController(CFBundleRef bundle) : bundle_(bundle) {
  if (bundle_) CFRetain(bundle_);
}

// Blocks put on the update queue hold a shared_ptr to the controller, so none can still be waiting
// to run when this is reached. The queue exists only if a phase was ever performed, hence the
// check.
MarivaneIO2FirmwareUpdateController::~MarivaneIO2FirmwareUpdateController() {
  if (bundle_) CFRelease(bundle_);
  if (updateDispatchQueue_) dispatch_release(updateDispatchQueue_);
}

// Borrowed, not retained: the caller must not release it.
CFBundleRef MarivaneIO2FirmwareUpdateController::bundle() const {
  return bundle_ ? bundle_ : CFBundleGetMainBundle();
}

// Hands out a shared_ptr copy, so a caller can go on using the device after another thread has
// replaced it through setDevice. Long-running code asks again for each step rather than keeping
// one copy, and so picks up a replacement.
UpdateDevicePtr MarivaneIO2FirmwareUpdateController::device() const {
  std::lock_guard lock(deviceMutex_);
  return device_;
}

void MarivaneIO2FirmwareUpdateController::setDevice(UpdateDevicePtr device) {
  std::lock_guard lock(deviceMutex_);
  device_ = std::move(device);
}

void MarivaneIO2FirmwareUpdateController::setAppDelegate(const std::shared_ptr<UpdaterAppDelegate>& delegate) {
  std::lock_guard lock(deviceMutex_);
  delegate_ = delegate;
}

// The controller does not keep the delegate alive. Each caller has to test the result, which is
// null once the delegate is gone, and holds it alive only for as long as it keeps the returned
// pointer.
std::shared_ptr<UpdaterAppDelegate> MarivaneIO2FirmwareUpdateController::delegate() const {
  std::lock_guard lock(deviceMutex_);
  return delegate_.lock();
}

std::vector<FirmwarePart> MarivaneIO2FirmwareUpdateController::versionsToUpdate() const {
  std::lock_guard lock(listsMutex_);
  return versionsToUpdate_;
}

std::vector<FirmwarePart> MarivaneIO2FirmwareUpdateController::versionsUpdated() const {
  std::lock_guard lock(listsMutex_);
  return versionsUpdated_;
}

std::vector<requiredUserAction> MarivaneIO2FirmwareUpdateController::requiredUserActions() const {
  std::lock_guard lock(listsMutex_);
  return requiredUserActions_;
}

// Installs a new plan and forgets what the previous one had finished, so progress counts from zero
// in every phase. Lists and counts change under one lock; a new place that alters a list has to
// update its count as well.
void MarivaneIO2FirmwareUpdateController::setVersionsToUpdate(std::vector<FirmwarePart> parts) {
  std::lock_guard lock(listsMutex_);
  versionsToUpdate_ = std::move(parts);
  versionsUpdated_.clear();
  toUpdateCount_ = versionsToUpdate_.size();
  updatedCount_ = 0;
}

void MarivaneIO2FirmwareUpdateController::setVersionsUpdated(std::vector<FirmwarePart> parts) {
  std::lock_guard lock(listsMutex_);
  versionsUpdated_ = std::move(parts);
  updatedCount_ = versionsUpdated_.size();
}

void MarivaneIO2FirmwareUpdateController::appendUpdated(const FirmwarePart& part) {
  std::lock_guard lock(listsMutex_);
  versionsUpdated_.push_back(part);
  updatedCount_ = versionsUpdated_.size();
}

// ---------------------------------------------------------------------------
// The catalogue

std::optional<std::string> MarivaneIO2FirmwareUpdateController::resourcePath(const std::string& fileName) const {
  // The name has to hold a dot and no slash, so a name read from the catalogue cannot lead into
  // another directory. It is split at the first dot, and whatever follows a second dot is left out
  // of the lookup: "a.b.c" asks for resource "a" of type "b".
  const std::size_t dot = fileName.find('.');
  if (dot == std::string::npos || fileName.find('/') != std::string::npos) return std::nullopt;
  const std::size_t second = fileName.find('.', dot + 1);
  const std::string name = fileName.substr(0, dot);
  const std::string type = fileName.substr(dot + 1, second == std::string::npos ? std::string::npos : second - dot - 1);
  CFBundleRef b = bundle();
  if (!b) return std::nullopt;
  CFStringRef cfName = CFStringCreateWithCString(kCFAllocatorDefault, name.c_str(), kCFStringEncodingUTF8);
  CFStringRef cfType = CFStringCreateWithCString(kCFAllocatorDefault, type.c_str(), kCFStringEncodingUTF8);
  CFURLRef url = cfName && cfType ? CFBundleCopyResourceURL(b, cfName, cfType, nullptr) : nullptr;
  if (cfName) CFRelease(cfName);
  if (cfType) CFRelease(cfType);
  return PathOf(url);
}

namespace {

// The catalogue as a dictionary with text keys; null for anything else.
CFDictionaryRef ParseCatalogue(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return nullptr;
  CFDataRef data = CFDataCreate(kCFAllocatorDefault, bytes.data(), static_cast<CFIndex>(bytes.size()));
  if (!data) return nullptr;
  CFPropertyListRef plist = CFPropertyListCreateWithData(kCFAllocatorDefault, data, kCFPropertyListImmutable, nullptr,
                                                         nullptr);
  CFRelease(data);
  if (!plist) return nullptr;
  // Checking the root and its keys once here lets the lookups treat the catalogue as a text-keyed
  // dictionary. Values are not checked, because they are nested dictionaries that DictFor examines
  // on the way down.
  if (CFGetTypeID(plist) != CFDictionaryGetTypeID() || !AllText(static_cast<CFDictionaryRef>(plist), false)) {
    CFRelease(plist);
    return nullptr;
  }
  return static_cast<CFDictionaryRef>(plist);
}

// The build field of a type slot of the device's table; nothing when the
// slot is missing or empty.
std::optional<std::uint8_t> TypeSlot(const UpdateDevicePtr& device, I index) {
  if (!device) return std::nullopt;
  const VersionTable& table = device->vers();
  auto it = table.find(index);
  if (it == table.end() || !it->second) return std::nullopt;
  return it->second->build;
}

// `catalogue` is a retained reference the entry takes over (or null).
CatalogueEntry FindEntry(CFDictionaryRef catalogue, const UpdateDevicePtr& device, T type, S subType) {
  CatalogueEntry found;
  // The reference is taken over before anything can return, so each early exit below releases the
  // catalogue through the holder.
  found.catalogue.ref = catalogue;
  // Parts that need the unit's reports are settled before the file is read.
  std::optional<std::uint8_t> slot;
  if (type == T::Option || type == T::Primary || type == T::Secondary) {
    const I index = type == T::Option    ? I::OptionCardType
                    : type == T::Primary ? I::PrimaryModuleType
                                         : I::SecondaryModuleType;
    // For these parts the answer depends on what the unit says is fitted. Without a reported type
    // there is no entry to choose, and the part counts as absent from the catalogue.
    slot = TypeSlot(device, index);
    if (!slot) return found;
    // Only option card type 1 has a branch in the catalogue lookup, and only its PSoC and FPGA
    // parts are looked up there.
    if (type == T::Option && (*slot != 1 || (subType != S::PSoC && subType != S::FPGA))) return found;
    if (type != T::Option && !ModuleTypeFromRaw(*slot)) return found;
  }
  if (type == T::Main && subType == S::Model) return found;
  if (!catalogue) return found;
  const char* partKey = subType == S::PSoC ? kZelnarCatalogueKeyPSoC
                        : subType == S::FPGA ? kZelnarCatalogueKeyFPGA
                                             : kZelnarCatalogueKeyResource;
  switch (type) {
    case T::Main:
      found.entry = DictFor(DictFor(catalogue, kZelnarCatalogueKeyMain), partKey);
      break;
    case T::Option:
      found.entry =
          DictFor(DictFor(DictFor(catalogue, kZelnarCatalogueKeyOption), kZelnarCatalogueKeyOptionCardType1), partKey);
      break;
    case T::Primary:
    case T::Secondary: {
      // The module type selects the entry directly, with no level for the part below it, so
      // subType plays no role for the two module slots. An empty key means that the type has no
      // entry, and the result stays null.
      const std::string key = versionsFileKey(*ModuleTypeFromRaw(*slot));
      if (!key.empty()) found.entry = DictFor(DictFor(catalogue, kZelnarCatalogueKeyIOModules), key.c_str());
      break;
    }
  }
  return found;
}

}  // namespace

CFDictionaryRef MarivaneIO2FirmwareUpdateController::copyCatalogue() const {
  // Opened and parsed anew at every lookup, so each answer is the file's
  // content as it stands when asked.
  const auto path = resourcePath(kZelnarCatalogueFileName);
  if (!path) return nullptr;
  const auto bytes = ReadFile(*path, kMaxCatalogueBytes, nullptr);
  return bytes ? ParseCatalogue(*bytes) : nullptr;
}

// A field that is missing counts as zero, while one that is present but unreadable voids the whole
// version. Major "1" and build "A" without a minor give 1.0.10; a minor of "x" gives nothing.
std::optional<_ZelnarVersionInfo> MarivaneIO2FirmwareUpdateController::versionFromFileVersionDict(CFDictionaryRef entry) {
  CFDictionaryRef version = DictFor(entry, kZelnarCatalogueKeyVersion);
  if (!version || !AllText(version, true)) return std::nullopt;
  std::uint8_t fields[3] = {0, 0, 0};
  const char* keys[3] = {kZelnarCatalogueKeyMajor, kZelnarCatalogueKeyMinor, kZelnarCatalogueKeyBuild};
  for (int i = 0; i < 3; ++i) {
    CFTypeRef value = ValueFor(version, keys[i]);
    if (!value) continue;
    const auto text = Text(value);
    const auto field = text ? ParseCatalogueVersionField(*text) : std::nullopt;
    if (!field) return std::nullopt;
    fields[i] = *field;
  }
  return _ZelnarVersionInfo{fields[0], fields[1], fields[2]};
}

// Only a real property list boolean set to true counts. A string "true" or a number 1 has another
// CF type and reads as not forced.
bool MarivaneIO2FirmwareUpdateController::isForcedFromFile(CFDictionaryRef entry) {
  CFTypeRef value = ValueFor(entry, kZelnarCatalogueKeyForce);
  return value && CFGetTypeID(value) == CFBooleanGetTypeID() && CFBooleanGetValue(static_cast<CFBooleanRef>(value));
}

// The result is a plain copy, made while `found` still holds the catalogue. The entry itself must
// not outlive this function.
std::optional<_ZelnarVersionInfo> MarivaneIO2FirmwareUpdateController::versionInFile(T type, S subType) const {
  const CatalogueEntry found = FindEntry(copyCatalogue(), device(), type, subType);
  return found.entry ? versionFromFileVersionDict(found.entry) : std::nullopt;
}

bool MarivaneIO2FirmwareUpdateController::versionInFileIsForced(T type, S subType) const {
  const CatalogueEntry found = FindEntry(copyCatalogue(), device(), type, subType);
  return found.entry && isForcedFromFile(found.entry);
}

std::optional<std::string> MarivaneIO2FirmwareUpdateController::updateFileName(T type, S subType) const {
  const CatalogueEntry found = FindEntry(copyCatalogue(), device(), type, subType);
  return found.entry ? Text(ValueFor(found.entry, kZelnarCatalogueKeyFileName)) : std::nullopt;
}

// Answers from the table the device object already holds; it does not query the unit. After a
// transfer the table is refreshed through updateHardwareVersionsAndTypes, and until then this
// gives the former values. A missing slot and an empty one both read as nothing.
std::optional<_ZelnarVersionInfo> MarivaneIO2FirmwareUpdateController::versionInHardware(T type, S subType) const {
  const auto index = FirmwareIndexFor(type, subType);
  const UpdateDevicePtr dev = device();
  if (!index || !dev) return std::nullopt;
  const VersionTable& table = dev->vers();
  auto it = table.find(*index);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> MarivaneIO2FirmwareUpdateController::titleFor(T type, S) const {
  const UpdateDevicePtr dev = device();
  switch (type) {
    case T::Main:
      return std::nullopt;
    case T::Option: {
      const auto card = TypeSlot(dev, I::OptionCardType);
      if (card && *card == 1) return std::string("Pro Tools HD");
      return std::nullopt;
    }
    case T::Primary:
    case T::Secondary: {
      const auto raw = TypeSlot(dev, type == T::Primary ? I::PrimaryModuleType : I::SecondaryModuleType);
      const auto module = raw ? ModuleTypeFromRaw(*raw) : std::nullopt;
      if (!module) return std::nullopt;
      // A module reported as none is shown with its raw number, so a raw value of 7 that maps
      // there would read "unknown (7)".
      if (*module == MarivaneIO2IOModuleType::IOModuleNone) return "unknown (" + std::to_string(*raw) + ")";
      return ModuleTitle(*module);
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Planning

bool MarivaneIO2FirmwareUpdateController::hasOptionCard() const {
  const auto card = versionInHardware(T::Option, S::Model);
  return card && card->build == 1;
}

// Tests whether the unit reports an option FPGA version at all, whereas hasOptionCard tests the
// type the card reports.
bool MarivaneIO2FirmwareUpdateController::usesOptionCard() const {
  return versionInHardware(T::Option, S::FPGA).has_value();
}

bool MarivaneIO2FirmwareUpdateController::isUpToDate() const {
  // The first part the unit does not report ends the walk as up to date;
  // a part the catalogue has no version for is passed over; the first
  // differing part decides alone (a forced one counts as up to date).
  std::vector<FirmwarePart> candidates{{T::Main, S::PSoC}, {T::Main, S::FPGA}, {T::Main, S::Resource}};
  // Module parts join the list only when the unit reports them. An unreported candidate would end
  // the walk below as up to date, and the parts after it would not be compared.
  if (versionInHardware(T::Primary, S::FPGA)) candidates.emplace_back(T::Primary, S::FPGA);
  if (versionInHardware(T::Secondary, S::FPGA)) candidates.emplace_back(T::Secondary, S::FPGA);
  if (hasOptionCard() && !IGNORE_OPTION_INSTALLED()) {
    candidates.emplace_back(T::Option, S::FPGA);
    candidates.emplace_back(T::Option, S::PSoC);
  }
  for (const auto& [type, subType] : candidates) {
    const auto inUnit = versionInHardware(type, subType);
    const auto inFile = versionInFile(type, subType);
    if (!inUnit) return true;
    if (!inFile || *inUnit == *inFile) continue;
    return versionInFileIsForced(type, subType);
  }
  return true;
}

// A power cycle replaces whatever else was asked for. Other actions are added once each, so
// several parts that need the same replug in one phase lead to a single request.
void MarivaneIO2FirmwareUpdateController::setUserAction(requiredUserAction action) {
  std::lock_guard lock(listsMutex_);
  if (action == requiredUserAction::powerCycleUnit) {
    requiredUserActions_ = {requiredUserAction::powerCycleUnit};
    return;
  }
  for (auto a : requiredUserActions_)
    if (a == action) return;
  requiredUserActions_.push_back(action);
}

// Adds the part to the plan when both versions are known and they differ, or when the catalogue
// forces it. The test is for difference, not for newer, so a unit with a higher version than the
// catalogue is also rewritten.
void MarivaneIO2FirmwareUpdateController::selectIfNeeded(T type, S subType) {
  const auto inUnit = versionInHardware(type, subType);
  if (!inUnit) return;
  const auto inFile = versionInFile(type, subType);
  if (!inFile) return;
  if (*inUnit == *inFile && !versionInFileIsForced(type, subType)) return;
  myprint(std::string("To be updated Type: ") + TypeName(type) + " subtype:" + SubTypeName(subType));
  std::lock_guard lock(listsMutex_);
  versionsToUpdate_.emplace_back(type, subType);
  toUpdateCount_ = versionsToUpdate_.size();
}

// Resets the outcome and the phase budget, then plans the first phase on the calling thread.
// Transfers run on the update queue, so this returns while they are under way; the end is
// announced through the delegate.
void MarivaneIO2FirmwareUpdateController::startFirmwareUpdate() {
  myprint("Starting update procedure for unit");
  updateIsInProgress_ = true;
  outcome_ = UpdateOutcome::none;
  if (auto d = delegate()) d->permitAppNappOrSleep(false);
  phasesLeft_ = kMaximumUpdatePhases;
  phaseCount_ = 0;
  doNextUpdatePhase();
}

void MarivaneIO2FirmwareUpdateController::doNextUpdatePhase() {
  // The budget is reduced before the test, so a budget of 2 gives 1, then 0, then -1: two phases
  // run and the third call ends the update. A phase planned anew after the unit left uses up
  // budget too, which bounds that loop as well.
  const int left = --phasesLeft_;
  const int count = ++phaseCount_;
  if (left < 0) {
    myprint("Exceeded maximum number of update phases (10)");
    finish(UpdateOutcome::phaseBudgetUsed);
    return;
  }
  myprint("setupUpdatePhase " + std::to_string(count));
  if (!device()) {
    // Nothing to plan against: the last plan is not sent again.
    finish(UpdateOutcome::noDevice);
    return;
  }
  setupUpdatePhase();
  const std::vector<FirmwarePart> parts = versionsToUpdate();
  if (parts.empty()) {
    // An empty plan is not yet proof of success. The comparison looks at parts that planning may
    // leave out, such as the option card over Thunderbolt, and then the outcome says that nothing
    // is left to send.
    finish(isUpToDate() ? UpdateOutcome::upToDate : UpdateOutcome::nothingToSend);
    return;
  }
  myprint("Phase will update " + std::to_string(parts.size()) + " items");
  for (std::size_t i = 0; i < parts.size(); ++i)
    myprint("[" + std::to_string(i) + "] type:" + TypeName(parts[i].first) + " subtype:" + SubTypeName(parts[i].second));
  myprint("performUpdatePhase " + std::to_string(count));
  performUpdatePhase();
}

void MarivaneIO2FirmwareUpdateController::setupUpdatePhase() {
  const UpdateDevicePtr dev = device();
  if (!dev) return;
  if (dev->transportType() == updateTransportType::USB)
    setupUpdatePhaseUSB();
  else
    setupUpdatePhaseThunderbolt();
}

// The order of selection is the order of sending, with the main FPGA last. A main PSoC that
// reports 0.0.0 is sent alone, without comparing it with the catalogue, and the other parts wait
// for a later phase. Option card parts are not planned on this transport.
void MarivaneIO2FirmwareUpdateController::setupUpdatePhaseThunderbolt() {
  setVersionsToUpdate({});
  const auto psoc = versionInHardware(T::Main, S::PSoC);
  if (psoc && *psoc == _ZelnarVersionInfo{0, 0, 0}) {
    setVersionsToUpdate({{T::Main, S::PSoC}});
    return;
  }
  selectIfNeeded(T::Main, S::PSoC);
  selectIfNeeded(T::Main, S::Resource);
  selectIfNeeded(T::Primary, S::FPGA);
  selectIfNeeded(T::Secondary, S::FPGA);
  selectIfNeeded(T::Main, S::FPGA);
}

// A PSoC at 0.0.0 gets a phase of its own, the option card's before the main one. Otherwise the
// main and module parts go first, and the option card is considered only when none of them needs
// anything, so its parts land in a later phase.
void MarivaneIO2FirmwareUpdateController::setupUpdatePhaseUSB() {
  setVersionsToUpdate({});
  const _ZelnarVersionInfo zero{0, 0, 0};
  const auto optionPSoC = versionInHardware(T::Option, S::PSoC);
  if (optionPSoC && *optionPSoC == zero) {
    setUserAction(requiredUserAction::powerCycleUnit);
    setVersionsToUpdate({{T::Option, S::PSoC}});
    return;
  }
  const auto mainPSoC = versionInHardware(T::Main, S::PSoC);
  if (mainPSoC && *mainPSoC == zero) {
    setUserAction(requiredUserAction::powerCycleUnit);
    setVersionsToUpdate({{T::Main, S::PSoC}});
    return;
  }
  selectIfNeeded(T::Main, S::Resource);
  selectIfNeeded(T::Primary, S::FPGA);
  selectIfNeeded(T::Secondary, S::FPGA);
  selectIfNeeded(T::Main, S::FPGA);
  selectIfNeeded(T::Main, S::PSoC);
  if (versionsToUpdateCount() == 0) {
    selectIfNeeded(T::Option, S::FPGA);
    selectIfNeeded(T::Option, S::PSoC);
  }
  // Over USB every phase that sends something ends with a power cycle. The request is only queued
  // here; completedUpdatePhase has it carried out after the transfers.
  if (versionsToUpdateCount() != 0) setUserAction(requiredUserAction::powerCycleUnit);
}

// ---------------------------------------------------------------------------
// The phase

std::function<void()> MarivaneIO2FirmwareUpdateController::updateBlockFor(T type, S subType) {
  // The returned function owns a reference to the controller, so it stays callable for as long as
  // it is kept. Combinations without a routine, such as Option with Resource, give an empty
  // function that the caller has to test for.
  auto self = shared_from_this();
  using Method = void (MarivaneIO2FirmwareUpdateController::*)();
  Method method = nullptr;
  if (type == T::Main && subType == S::PSoC) method = &MarivaneIO2FirmwareUpdateController::updateMainPSoCFirmware;
  else if (type == T::Main && subType == S::FPGA) method = &MarivaneIO2FirmwareUpdateController::updateMainFPGAFirmware;
  else if (type == T::Main && subType == S::Resource) method = &MarivaneIO2FirmwareUpdateController::updateResourceFirmware;
  else if (type == T::Option && subType == S::PSoC) method = &MarivaneIO2FirmwareUpdateController::updateOptionPSoCFirmware;
  else if (type == T::Option && subType == S::FPGA) method = &MarivaneIO2FirmwareUpdateController::updateOptionFPGA;
  else if (type == T::Primary && subType == S::FPGA) method = &MarivaneIO2FirmwareUpdateController::updatePrimaryFPGA;
  else if (type == T::Secondary && subType == S::FPGA) method = &MarivaneIO2FirmwareUpdateController::updateSecondaryFPGA;
  if (!method) return nullptr;
  return [self, method] { ((*self).*method)(); };
}

void MarivaneIO2FirmwareUpdateController::performUpdatePhase() {
  if (versionsToUpdateCount() == 0) return;
  // Created once, on first use. The queue is serial, which the engine relies on: a phase block
  // that plans the next phase queues it behind itself, so two phases cannot talk to the unit at
  // the same time.
  std::call_once(queueOnce_, [this] {
    updateDispatchQueue_ = dispatch_queue_create("com.marivane.firmwareUpdate", DISPATCH_QUEUE_SERIAL);
  });
  auto self = shared_from_this();
  dispatch_async(updateDispatchQueue_, [self] {
    // The plan as it stands when the phase begins.
    const std::vector<FirmwarePart> parts = self->versionsToUpdate();
    self->workingOnTheUnit_ = true;
    if (auto dev = self->device()) dev->setUpdatesBegin();
    for (const FirmwarePart& part : parts) {
      if (self->resumedAfterTheUnitLeft()) return;
      auto routine = self->updateBlockFor(part.first, part.second);
      if (!routine) {
        myprint(std::string("not implemented yet: updateBlockFor: ") + TypeName(part.first) + "," +
                SubTypeName(part.second));
      } else {
        const std::uint64_t start = dispatch::HostTimeNanos();
        const std::string description = descriptionForFirmware(part.first, part.second);
        myprint("Start update for " + description + " at : " + TimeOfDay());
        routine();
        dispatch::SleepFor(kPhasePartPauseNanos);
        const auto hms = secondsToHMS(static_cast<double>(dispatch::HostTimeNanos() - start) / 1e9);
        myprint("End update for " + description + " at : " + TimeOfDay() + " duration: " + std::to_string(hms[0]) +
                "h" + std::to_string(hms[1]) + "m" + std::to_string(hms[2]) + "s");
      }
      // A part the unit left during is not done: the phase is planned
      // anew once the unit is back.
      if (self->resumedAfterTheUnitLeft()) return;
      self->appendUpdated(part);
    }
    // Its end restarts the unit, which may then leave and come back.
    self->workingOnTheUnit_ = false;
    if (auto dev = self->device()) dev->setUpdatesEnd();
    self->completedUpdatePhase();
  });
}

// Returns true when the rest of the phase must be dropped, because planning has already started
// over; the caller then has to return at once. False means carry on: the unit is present, there is
// no device or delegate, or the wait brought no unit back.
bool MarivaneIO2FirmwareUpdateController::resumedAfterTheUnitLeft() {
  const UpdateDevicePtr dev = device();
  if (!dev || dev->isPresent()) return false;
  auto d = delegate();
  if (!d) return false;
  myprint("the unit left during the phase; waiting for it");
  UpdateDevicePtr back = d->waitForUnitBack(dev);
  if (!back) return false;
  // Out and in again: that was the replug the phase would have asked for.
  {
    std::lock_guard lock(listsMutex_);
    requiredUserActions_.clear();
  }
  // The returned device has to be in place, with its versions read, before planning starts, as the
  // planner works from device() and the table it holds. The flag is cleared here because the
  // abandoned phase block returns without reaching its own reset.
  setDevice(back);
  workingOnTheUnit_ = false;
  back->updateHardwareVersionsAndTypes();
  myprint("the unit is back; the update goes on");
  doNextUpdatePhase();
  return true;
}

// Runs on the update queue at the end of a phase. Success is judged by the versions read back, not
// by what the transfer routines saw: they return nothing, and a part whose transfer failed is
// still listed as updated. If it still differs, the next phase plans it again.
void MarivaneIO2FirmwareUpdateController::completedUpdatePhase() {
  myprint("completedUpdatePhase " + std::to_string(phaseCount_.load()));
  myprint("Refreshing version/type info from hardware");
  // Comes before the refresh because the unit may have to be replugged or power cycled first;
  // versions read earlier would describe the state before the restart.
  performRequiredTasksPriorToUpdateHardwareVersionsAndTypes();
  if (auto dev = device()) dev->updateHardwareVersionsAndTypes();
  if (isUpToDate()) {
    myprint("Now the device is up to date!");
    finish(UpdateOutcome::upToDate);
  } else {
    myprint("The device is still not up to date!");
    doNextUpdatePhase();
  }
}

// Takes the most recently added action first and removes each before it is carried out. The lock
// is released before the delegate is called, so an action that takes long does not block readers
// of the lists, and the delegate may call back into the controller.
void MarivaneIO2FirmwareUpdateController::performRequiredTasksPriorToUpdateHardwareVersionsAndTypes() {
  for (;;) {
    requiredUserAction action;
    {
      std::lock_guard lock(listsMutex_);
      if (requiredUserActions_.empty()) return;
      action = requiredUserActions_.back();
      requiredUserActions_.pop_back();
    }
    if (auto d = delegate()) d->performUserAction(action);
  }
}

// The outcome is stored before endFirmwareUpdate clears the in-progress flag, so code that waits
// for the flag finds the final outcome already set.
void MarivaneIO2FirmwareUpdateController::finish(UpdateOutcome outcome) {
  outcome_ = outcome;
  myprint(std::string("update ended: ") + UpdateOutcomeName(outcome));
  endFirmwareUpdate();
}

void MarivaneIO2FirmwareUpdateController::endFirmwareUpdate() {
  myprint("endFirmwareUpdate");
  updateIsInProgress_ = false;
  auto self = shared_from_this();
  // The delegate is told on the main queue, after this function may have returned. It is looked up
  // when the block runs, so one that has gone in the meantime is simply skipped.
  dispatch_async(dispatch_get_main_queue(), [self] {
    if (auto d = self->delegate()) d->endFirmwareUpdate();
  });
}

// Uses the counts as they stand at the call. Posts that run later on the main queue go through the
// other overload, with the counts taken when they were posted.
void MarivaneIO2FirmwareUpdateController::updatePercentage(T type, S subType, float percent) {
  updatePercentage(type, subType, percent, versionsUpdatedCount(), versionsToUpdateCount());
}

void MarivaneIO2FirmwareUpdateController::updatePercentage(T, S, float percent, std::size_t done,
                                                           std::size_t total) {
  // A progress post that runs after a new planning emptied the list would divide by zero.
  if (total == 0) return;
  // Each finished part counts as 1 and the current one as its fraction. With one of four parts
  // done and the second at 50 percent, (0.5 + 1) / 4 * 95 gives 35.625.
  float progress = (percent / 100.0f + static_cast<float>(done)) / static_cast<float>(total) * 95.0f;
  // The bar runs from 0 to 95 within each phase.
  if (!(progress > 0.0f)) progress = 0.0f;
  if (progress > 95.0f) progress = 95.0f;
  if (auto d = delegate()) d->setUpdatePercentage(progress);
}

void MarivaneIO2FirmwareUpdateController::postProgress(T type, S subType,
                                                       const std::shared_ptr<std::atomic<float>>& cell) {
  auto self = shared_from_this();
  // The parts counted now, while the image is still on its way: a main queue
  // held up past the end of the part would otherwise count it done on top of
  // its own percent.
  const std::size_t done = versionsUpdatedCount();
  const std::size_t total = versionsToUpdateCount();
  // The block shares the cell and reads it when it runs. If the main queue falls behind, the
  // waiting posts show the latest percentage rather than replaying old ones.
  dispatch_async(dispatch_get_main_queue(), [self, cell, type, subType, done, total] {
    self->updatePercentage(type, subType, cell->load(), done, total);
  });
}

// ---------------------------------------------------------------------------
// Transfers

void MarivaneIO2FirmwareUpdateController::updateMainPSoCFirmware() { updatePSoCFirmware(T::Main); }
void MarivaneIO2FirmwareUpdateController::updateOptionPSoCFirmware() { updatePSoCFirmware(T::Option); }

void MarivaneIO2FirmwareUpdateController::updatePSoCFirmware(T type) {
  myprint("start updatePSoCFirmware");
  const auto index = FirmwareIndexFor(type, S::PSoC);
  if (!index) {
    myprint(std::string("No PSoC on ") + TypeName(type));
    return;
  }
  // Asked for before the file is looked up. setUserAction drops repeats, so the main PSoC,
  // resource and main FPGA routines together lead to one replug at the end of the phase.
  if (auto dev = device(); dev && dev->transportType() == updateTransportType::Thunderbolt)
    setUserAction(requiredUserAction::replugThunderbolt);
  const auto fileName = updateFileName(type, S::PSoC);
  if (!fileName) {
    myprint("Could not determine PSoC update filename");
    return;
  }
  const auto path = resourcePath(*fileName);
  if (!path) {
    myprint("Could not open " + *fileName);
    return;
  }
  std::string why;
  const auto bytes = ReadFile(*path, kMaxImageBytes, &why);
  if (!bytes) {
    myprint("Could not read " + *fileName + ": " + why);
    return;
  }
  // Every line is sent as its raw bytes, so this check only refuses a file that is not text; it
  // does not examine the records. Nothing has been sent to the unit at this point.
  if (!IsUTF8(*bytes)) return;

  std::vector<std::string> lines;
  {
    std::string text(bytes->begin(), bytes->end());
    std::size_t from = 0;
    for (;;) {
      // Splits at each newline and keeps what follows the last one. "ab\r\ncd\n" becomes "ab\r",
      // "cd" and an empty line; the loop below strips the carriage return and skips the empty
      // line, which still counts in the total for the percentage.
      const std::size_t nl = text.find('\n', from);
      lines.push_back(text.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
      if (nl == std::string::npos) break;
      from = nl + 1;
    }
  }
  const std::size_t count = lines.size();
  bool sending = true;
  bool firstPacket = true;
  auto cell = std::make_shared<std::atomic<float>>(0.0f);
  for (std::size_t i = 0; i < count; ++i) {
    std::string& line = lines[i];
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.size() > kLongLine) myprint("Leng:" + std::to_string(line.size()) + "\n");
    if (line.empty()) continue;
    if (sending) {
      const Bytes data(line.begin(), line.end());
      // The interval is in microseconds, hence the factor of 1000. It spaces the packets out, as
      // nothing in this loop waits for each line to be acknowledged.
      dispatch::SleepFor(std::uint64_t{CORE_AUDIO_WRITE_DATA_SLEEP_INTERVAL_IN_US} * 1000);
      if (auto dev = device()) dev->sendUpdatePacket(type, S::PSoC, data);
      // No start command is sent for a PSoC image; the first line goes out straight away. For the
      // main PSoC the loop then waits until the unit reports progress, because the status check
      // that follows would otherwise see it still idle and stop the sending.
      if (firstPacket && type == T::Main) {
        waitUntillInProgress(*index, kStatusPolls);
        firstPacket = false;
      }
      // Once the status is anything but in progress, no further line is sent, and the loop goes
      // through the rest only to move the progress on. With no device to ask, the previous answer
      // stands.
      if (auto dev = device()) sending = dev->getFirmwareStatus(*index) == eZelnarProgressStatus_InProgress;
    }
    // Based on the index of the line, so it stays below 100: four lines give 0, 25, 50 and 75. The
    // part counts as complete only when the phase block adds it to the updated list.
    cell->store(static_cast<float>(i) * 100.0f / static_cast<float>(count));
    postProgress(type, S::PSoC, cell);
  }
  // Sent even when the loop stopped sending early. The result of the wait is not used, since the
  // versions read back after the phase decide what happens next.
  if (auto dev = device()) dev->sendUpdateStop(*index);
  waitUntilDone(*index, kStatusPolls);
  myprint("end updatePSoCFirmware");
}

void MarivaneIO2FirmwareUpdateController::updateResourceFirmware() {
  myprint("start updateResourceFirmware");
  if (auto dev = device(); dev && dev->transportType() == updateTransportType::Thunderbolt)
    setUserAction(requiredUserAction::replugThunderbolt);
  updateFPGAImage(T::Main, S::Resource);
  myprint("end updateResourceFirmware");
}

void MarivaneIO2FirmwareUpdateController::updateMainFPGAFirmware() {
  myprint("start updateMainFPGA");
  if (auto dev = device(); dev && dev->transportType() == updateTransportType::Thunderbolt)
    setUserAction(requiredUserAction::replugThunderbolt);
  updateFPGAImage(T::Main, S::FPGA);
  myprint("end updateMainFPGA");
}

void MarivaneIO2FirmwareUpdateController::updatePrimaryFPGA() {
  myprint("start updatePrimaryFPGA");
  updateFPGAImage(T::Primary, S::FPGA);
  myprint("end updatePrimaryFPGA");
}

void MarivaneIO2FirmwareUpdateController::updateSecondaryFPGA() {
  myprint("start updateSecondaryFPGA");
  updateFPGAImage(T::Secondary, S::FPGA);
  myprint("end updateSecondaryFPGA");
}

void MarivaneIO2FirmwareUpdateController::updateOptionFPGA() {
  myprint("start updateOptionFPGA");
  updateFPGAImage(T::Option, S::FPGA);
  myprint("end updateOptionFPGA");
}

// Shared by the main, module and option FPGAs and by the main resource image. The checks up to the
// file read come before any command to the unit, so a missing name or file leaves it untouched.
void MarivaneIO2FirmwareUpdateController::updateFPGAImage(T type, S subType) {
  const std::string names = std::string("type:") + TypeName(type) + " subType:" + SubTypeName(subType);
  myprint("start updateFPGAImage " + names);
  const auto index = FirmwareIndexFor(type, subType);
  if (!index) {
    myprint("Can't update FPGA Image " + names);
    return;
  }
  const auto fileName = updateFileName(type, subType);
  if (!fileName) {
    myprint("Could not determine Main FPGA update filename");
    return;
  }
  const auto path = resourcePath(*fileName);
  if (!path) {
    myprint("Could not open " + *fileName);
    return;
  }
  std::string why;
  const auto image = ReadFile(*path, kMaxImageBytes, &why);
  if (!image) {
    myprint("Could not read " + *fileName + ": " + why);
    return;
  }
  auto cell = std::make_shared<std::atomic<float>>(0.0f);
  if (SIMULATE_UPDATE()) {
    // Six steps from 0 to 100, one second apart, without sending image data. Each step has a cell
    // of its own, so a post that runs late still shows its own value, unlike the shared cell of a
    // real transfer.
    for (int step = 0; step <= 100; step += 20) {
      auto fixed = std::make_shared<std::atomic<float>>(static_cast<float>(step));
      postProgress(type, subType, fixed);
      dispatch::SleepFor(kSecond);
    }
  } else {
    if (auto dev = device()) dev->sendUpdateStart(*index);
    // The send loop runs only while the unit reports progress, so it must have left idle before
    // the status is read. The result is not needed here, because the status read below decides
    // whether anything is sent.
    waitUntillInProgress(*index, kStatusPolls);
    std::uint8_t buffer[kPacketSize] = {};
    const std::int64_t length = static_cast<std::int64_t>(image->size());
    std::int64_t offset = 0;
    std::optional<ZelnarProgressStatus> status;
    if (auto dev = device()) status = dev->getFirmwareStatus(*index);
    // An empty status does not compare equal to a value, so the loop also ends when the device has
    // gone. An empty image sends no packet, which also keeps the division by length below from
    // being reached with zero.
    while (status == eZelnarProgressStatus_InProgress && offset < length) {
      // The last packet may be shorter: an image of two and a half packets goes out as full, full
      // and half. Only the first n bytes of the buffer are sent, so what the previous packet left
      // behind them does not matter.
      const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(kPacketSize, length - offset));
      std::copy_n(image->begin() + offset, n, buffer);
      myprint("send packet size: " + std::to_string(n));
      if (auto dev = device()) dev->sendUpdatePacket(type, subType, Bytes(buffer, buffer + n));
      offset += static_cast<std::int64_t>(n);
      dispatch::SleepFor(std::uint64_t{CORE_AUDIO_WRITE_DATA_SLEEP_INTERVAL_IN_US} * 1000);
      // Cleared first, so that a device that has just gone ends the loop instead of leaving the
      // former status in force.
      status.reset();
      if (auto dev = device()) status = dev->getFirmwareStatus(*index);
      cell->store(static_cast<float>(offset) / static_cast<float>(length) * 100.0f);
      postProgress(type, subType, cell);
    }
    // In progress is the expected state here, as the unit has not been told to stop yet. Any other
    // status is logged with the byte count reached, even when the last packet had already gone
    // out.
    if (status == eZelnarProgressStatus_InProgress) {
      myprint("FPGA update end ok, eZelnarProgressStatus_InProgress");
    } else {
      myprint(std::string("ERROR FPGA update end before stopping status: ") + StatusName(status));
      myprint("ERROR FPGA offset : " + std::to_string(offset) + " with total length : " + std::to_string(length) +
              " ....bytes not written: " + std::to_string(length - offset));
    }
  }
  if (auto dev = device()) dev->sendUpdateStop(*index);
  waitUntilDone(*index, kStatusPolls);
  myprint("end updateMainFPGAFirmware");
}

bool MarivaneIO2FirmwareUpdateController::waitUntillInProgress(I index, int polls) {
  return waitForStatus(index, polls, false);
}

bool MarivaneIO2FirmwareUpdateController::waitUntilDone(I index, int polls) {
  return waitForStatus(index, polls, true);
}

// Asks the unit about once a second, at most `polls` times, and returns early on success, on a
// failed or invalid status, or without a device. It sleeps after each unsuccessful query, the last
// included, so three polls take about three seconds plus the queries. It blocks the calling
// thread.
bool MarivaneIO2FirmwareUpdateController::waitForStatus(I index, int polls, bool untilDone) {
  const char* name = untilDone ? "waitUntilDone" : "waitUntillInProgress";
  const char* timedOut = untilDone ? "waituntillDone timed out" : "waitUntillInProgress timed out";
  while (polls > 0) {
    // Fetched again for each poll, so a device replaced during the wait is the one that gets
    // asked.
    const UpdateDevicePtr dev = device();
    if (!dev) {
      // Nobody to ask: no answer will come.
      myprint(std::string(name) + " without a device");
      return false;
    }
    const ZelnarProgressStatus status = dev->getFirmwareStatus(index);
    if (status == eZelnarProgressStatus_Failed || status == eZelnarProgressStatus_Invalid) {
      myprint(std::string(name) + " Error state " + StatusName(status) +
              (status == eZelnarProgressStatus_Invalid ? ")" : ""));
      return false;
    }
    // Waiting for the end accepts only done. Waiting for the start accepts whatever is neither
    // idle nor done, and as failures were handled above, that leaves in progress. A done status is
    // treated as not started yet, since it may still be there from the transfer before.
    const bool success = untilDone ? status == eZelnarProgressStatus_Done
                                   : status != eZelnarProgressStatus_Idle && status != eZelnarProgressStatus_Done;
    if (success) {
      myprint(untilDone ? "eZelnarProgressStatus_Done Success waiting for Done"
                        : "eZelnarProgressStatus_InProgress Success waiting for waitUntillInProgress");
      return true;
    }
    --polls;
    // Added up over all waits and not reset here, unlike `polls`, which belongs to this call
    // alone.
    ++unsuccessfulPolls_;
    myprint(std::string(name) + " status " + StatusName(status) + " polls left " + std::to_string(polls));
    dispatch::SleepFor(kSecond);
  }
  myprint(timedOut);
  return false;
}

}  // namespace fwupdater
