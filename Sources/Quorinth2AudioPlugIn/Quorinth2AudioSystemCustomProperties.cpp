// The system device's own custom properties: the remote-control unit's
// settings, talkback, snapshots, version information, the unit list,
// routing records, meter holds, the debug dictionary and a few flags.
// Every value travels in the property value envelope with data size 8.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Kesto2TAudioDevice.h"
#include "Quorinth2AudioSystem.h"
#include "Quorinth2AudioSystemEnvelope.h"
#include "ZelnarCustomPropertyTable.h"
#include "ZelnarSharedConstants.h"
#include "ZelnarTBTAudioDevice.h"
#include "cf/FourCharCode.h"
#include "tolvierSharedUtilities.h"
#include "ZelnarPropertySelectors.h"

namespace {

using namespace q2envelope;

// A function's number is its position in the name table below, so this count bounds both the name
// lookup and the assignments a client may set: 0 to 38 pass, 39 is refused. Raise it together with
// the table. With a count too large, the last entries would be null pointers, and the name lookup
// would hand one to CFStringCreateWithCString.
constexpr UInt32 kRemoteFunctionCount = 39;
// The snapshot's element where a client offers a snapshot to be tested
// against the units (a write there recalls nothing).
constexpr UInt32 kSnapshotTestElement = 1;
// The order is part of the stored data, because an assignment is kept as the index alone: 0 is
// "None", 16 "Toggle Talkback", 38 "Select Speaker Set 3". A name inserted in the middle would
// shift the meaning of the assignments already in records and snapshots, so new names belong at
// the end.
constexpr const char* kRemoteFunctionNames[kRemoteFunctionCount] = {
    "None",
    "Toggle Device",
    "Mute Panic",
    "Mute Speakers",
    "Mute Headphones",
    "Mute All Outputs",
    "Mute Toggle Headphone/Speaker",
    "Dim Speakers",
    "Dim Headphones",
    "Dim All Outputs",
    "Mono Speakers",
    "Mono Headphones",
    "Mono All Outputs",
    "Toggle Speaker Sets",
    "Set Main Out to Reference Level",
    "Clear Meters",
    "Toggle Talkback",
    "Momentary Talkback",
    "Analog Input Level",
    "48V Phantom Power",
    "Polarity",
    "Group",
    "Soft Limit",
    "Select Input 1",
    "Select Input 2",
    "Select Input 3",
    "Select Input 4",
    "Select Input 5",
    "Select Input 6",
    "Select Input 7",
    "Select Input 8",
    "Launch Marivane I/O Control",
    "Digital Reference Level",
    "High Pass Filter",
    "Insert",
    "Toggle Main Source",
    "Select Speaker Set 1",
    "Select Speaker Set 2",
    "Select Speaker Set 3",
};

// Serves twice: as the key of the unit array inside a snapshot, and as the storage key that the
// debug command deletes. A different text would make existing snapshots fail the compatibility
// test and recall nothing.
constexpr const char* kCustomKeyDevices = "Devices Persistent Properties";
// An element can name a unit in its top byte and a channel with flag bits in the lower 24.
// 0x02000005, for instance, splits into unit 0x02000000 and low part 5; a top byte of 0 names no
// unit.
constexpr UInt32 kElementUnitMask = 0xFF000000u;
// Meter hold modes a client may choose: off, two seconds, infinite. The
// unit takes the mode as one byte, so a larger value would be kept here
// as one mode and reach the unit as another.
constexpr UInt32 kMeterHoldLast = 2;
constexpr UInt32 kElementLowMask = 0x00FFFFFFu;
// Marks an element as asking for a routed channel's name. The getter refuses elements without it
// and clears the bit before the lookup, so 0x100003 asks for channel 3.
constexpr UInt32 kElementNameBit = 0x100000u;

// The result is a constant string that lives as long as the process. Callers use it in place and
// must not balance it with a CFRelease.
CFStringRef CustomKey(const char* text) { return __CFStringMakeConstantString(text); }

// Takes the property list; it goes out as XML data.
OSStatus PutXML(CFPropertyListRef plist, UInt32* outSize, void* outData) {
  // The list is consumed on every path: a null one needs no release, and one that exists is
  // released as soon as its XML is made. Callers can therefore pass a freshly created object
  // straight in, but must not use it afterwards.
  if (plist == nullptr) return Nothing(outSize);
  CFDataRef xml = CFPropertyListCreateData(kCFAllocatorDefault, plist, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
  CFRelease(plist);
  return PutData(xml, outSize, outData);
}

// A dictionary sent as XML data in the envelope; created for the caller.
CFDictionaryRef ReadDictionary(const void* data) {
  // The data pointer is the address of a property list reference, not the list itself, hence the
  // cast to a pointer to CFPropertyListRef.
  CFPropertyListRef plist = createDictionaryFromCFPropertyList(static_cast<const CFPropertyListRef*>(data));
  if (plist == nullptr) return nullptr;
  // XML can just as well hold an array or a string at its root. The callers go straight on to
  // dictionary calls, so another type is released here and reported as null, the same as
  // unreadable data.
  if (CFGetTypeID(plist) != CFDictionaryGetTypeID()) {
    CFRelease(plist);
    return nullptr;
  }
  return static_cast<CFDictionaryRef>(plist);
}

CFNumberRef NumberU32(UInt32 value) {
  // CFNumber has no unsigned 32-bit type. Widening first keeps large values positive: 0xFFFFFFFF
  // becomes 4294967295, where a signed 32-bit number would show -1.
  const SInt64 wide = value;
  return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &wide);
}

bool IsControlApplication(const AudioServerPlugInClientInfo* info) {
  // A client without a bundle ID, such as a plain command line process, counts as an ordinary
  // client. The comparison below uses no options, so it is exact, including upper and lower case.
  if (info == nullptr || info->mBundleID == nullptr) return false;
  return CFStringCompare(info->mBundleID, CustomKey(kZelnarControlAppBundleID), 0) == kCFCompareEqualTo;
}

// The chain's own settings, which its units' records carry: the reference
// level, the remote buttons, the talkback destination and the playback
// names.
bool ShowsChainSetting(const AudioObjectPropertyAddress& address) {
  // Decides whether a read must first bring in the stored settings. Elements 6 (talkback on) and 9
  // (control focus) of the misc settings are left out because they are running state, and their
  // setters do not touch the stored chain settings either.
  switch (address.mSelector) {
    case kZelnarCustomProperty_MiscDeviceSettings:
      return address.mElement == 13;
    case kZelnarCustomProperty_RemoteButtonAssignment:
    case kZelnarCustomProperty_TalkbackDestinationID:
      return true;
    case kZelnarCustomProperty_ElementName:
      return address.mScope == kAudioObjectPropertyScopeOutput;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Has

Boolean Quorinth2AudioSystem::_customPropertyHasProperty(AudioObjectID objectID, pid_t clientPID,
                                                         const AudioObjectPropertyAddress* address) {
  if (address == nullptr) return false;
  const AudioObjectPropertySelector s = address->mSelector;
  const ZelnarCustomPropertyTableEntry* entry = ZelnarFindCustomProperty(s);
  if (entry == nullptr || !entry->registered) return false;
  // Selectors that the shared table registers but that the system device does not offer itself.
  // Without this list the table lookup above would make them appear here too.
  static const FourCharCode kNotHere[] = {kZelnarCustomProperty_MiscChannelProperty2, kZelnarCustomProperty_OpticalFormatID, kZelnarCustomProperty_OpticalFormatIDs,
                                          kZelnarCustomProperty_OpticalFormatNameForID, kZelnarCustomProperty_SoftLimitLevel, kZelnarCustomProperty_SoftLimitLevelRange};
  if (std::find(std::begin(kNotHere), std::end(kNotHere), s) != std::end(kNotHere)) return false;
  // The clock status is answered by the first unit, so it exists here only when that unit has it.
  // With an empty list, or a first unit of another class, the property is absent. The question
  // goes out under the unit's own object ID.
  if (s == kZelnarCustomProperty_ClockStatus) {
    const UnitList list = units();
    auto* first = list.empty() ? nullptr : dynamic_cast<ZelnarTBTAudioDevice*>(list[0]);
    return first != nullptr && first->_customPropertyHasProperty(first->getAudioObjectID(), clientPID, address);
  }
  (void)objectID;
  return true;
}

// ---------------------------------------------------------------------------
// Snapshots

CFDictionaryRef Quorinth2AudioSystem::_createSnapShotDictionary() {
  CFArrayRef array = createAllDevicesSettingsArray();
  CFMutableDictionaryRef snapshot = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                              &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(snapshot, CustomKey(kCustomKeyDevices), array);
  // The dictionary retained the array when it was set, so this gives up the creating reference
  // alone. The snapshot then goes to the caller, who has to release it.
  CFRelease(array);
  return snapshot;
}

// Compares the snapshot with the listed units position by position and changes nothing. Both the
// order and the models must agree: for units of models A and B, a snapshot holding B then A
// already fails at index 0. Each value's type is checked before use, because the dictionary comes
// from a client.
bool Quorinth2AudioSystem::snapShotDictionaryIsCompatible(CFDictionaryRef snapshot, _eChangeContext) {
  if (snapshot == nullptr || CFGetTypeID(snapshot) != CFDictionaryGetTypeID()) return false;
  auto entries = static_cast<CFArrayRef>(CFDictionaryGetValue(snapshot, CustomKey(kCustomKeyDevices)));
  if (entries == nullptr || CFGetTypeID(entries) != CFArrayGetTypeID()) return false;
  const UnitList list = units();
  // Stricter than the recall, which takes as many entries as there are units to match them. Here a
  // snapshot with two entries fails against three units, and one with three fails against two.
  if (static_cast<size_t>(CFArrayGetCount(entries)) != list.size()) return false;
  for (size_t i = 0; i < list.size(); ++i) {
    auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(entries, static_cast<CFIndex>(i)));
    if (entry == nullptr || CFGetTypeID(entry) != CFDictionaryGetTypeID() || list[i] == nullptr) return false;
    auto model = static_cast<CFStringRef>(CFDictionaryGetValue(entry, CFSTR("Model Name")));
    if (model == nullptr || CFGetTypeID(model) != CFStringGetTypeID()) return false;
    // The name is created for this call, so it is released before the result is looked at;
    // returning early on a mismatch first would leak it.
    CFStringRef own = list[i]->createModelName();
    const bool same = own != nullptr && CFStringCompare(model, own, 0) == kCFCompareEqualTo;
    if (own != nullptr) CFRelease(own);
    if (!same) return false;
  }
  return true;
}

// Hands entry i of the snapshot to unit i, then makes sure the chain's own settings were taken by
// someone, and stores the records if a unit away had to keep its part. It makes no compatibility
// test; a client that wants one writes to the test element first.
void Quorinth2AudioSystem::_recallSnapShotDictionary(CFDictionaryRef snapshot) {
  if (snapshot == nullptr || CFGetTypeID(snapshot) != CFDictionaryGetTypeID()) return;
  // Called without the HAL lock: each unit takes it for its part and lets
  // go of it while its outputs settle, so the other clients' calls go on.
  // A second recall waits for this one, and so does a snapshot taken.
  std::lock_guard<std::mutex> one(snapshotLock_);
  // Remembered so that the end of the recall can tell whether a unit's part brought the chain's
  // settings in. If the count is still the same then, no unit did, and the master's entry is
  // applied directly.
  const std::uint64_t chainTakenBefore = chainSettingsTaken();
  bool keptByUnitAway = false;
  auto entries = static_cast<CFArrayRef>(CFDictionaryGetValue(snapshot, CustomKey(kCustomKeyDevices)));
  if (entries != nullptr && CFGetTypeID(entries) == CFArrayGetTypeID()) {
    // Every unit of the chain away and let go of: their stored records
    // take the entries, and the units take them when they are back.
    if (keepSnapshotInAwayRecords(entries)) keptByUnitAway = true;
    // The units live while the lists do, also one pulled out meanwhile.
    const UnitList first = units();
    // Entries and units are paired up to the shorter of the two. Three entries against two units
    // recall the first two, and a surplus unit keeps what it has.
    const CFIndex count = std::min<CFIndex>(CFArrayGetCount(entries), static_cast<CFIndex>(first.size()));
    for (CFIndex i = 0; i < count; ++i) {
      // The list as it is now: a unit's wait lets the others come and go,
      // and a unit away may have a new placeholder meanwhile; once every
      // unit left and the list let go of them, the ones it held.
      const UnitList now = units();
      ZelnarAudioDevice* unit = static_cast<size_t>(i) < now.size() ? now[i] : first[i];
      auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(entries, i));
      if (unit != nullptr && entry != nullptr && CFGetTypeID(entry) == CFDictionaryGetTypeID()) {
        // What this unit took (and the chain's settings with the master's
        // part) is a change like a client's set, and starts the countdown
        // as one does: a stop before the last unit's part stores it, in
        // every record, not only in the records of the units away stored
        // below.
        unit->recall(entry, _eChangeContext::SnapshotFileRecall);
        if (unit->isDisconnected()) {
          // A unit that is away keeps its entry for when it is there again:
          // its record is stored at once, also while no unit is listed.
          storeUnitRecord(unit);
          keptByUnitAway = true;
        }
      }
    }
    // No unit was there to take the chain's settings: the chain takes its
    // master's entry's all the same, so that they are the ones recalled
    // when its units come back and in every record stored meanwhile.
    auto master = CFArrayGetCount(entries) > 0 ? static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(entries, 0))
                                               : nullptr;
    if (chainSettingsTaken() == chainTakenBefore && master != nullptr &&
        CFGetTypeID(master) == CFDictionaryGetTypeID()) {
      // Held for this step alone. The unit recalls above take the lock themselves and release it
      // while outputs settle, so holding it across the loop would stall the other clients for that
      // whole time.
      std::lock_guard<std::recursive_mutex> lock(halLock_);
      Kesto2TAudioDevice::recallChainSettings(this, master);
      chainSettingTaken();
    }
  }
  // The units away find their entries in the stored records however soon
  // they come; the others' records are stored with them. Everything else
  // the recall changed is stored after the write-behind's wait, or at a
  // stop before then.
  if (keptByUnitAway) storeAllSettings();
  // Comes last, so that a mark made while the recall was changing settings does not outlive it:
  // the state now matches a snapshot the client already has.
  setSnapshotDirty(false);
}

// ---------------------------------------------------------------------------
// Version and registration information

// Where the kernel driver's bundle is installed: MARIVANE_EXTENSIONS_DIR,
// else the user's data directory.
static std::string DriverExtensionsDirectory() {
  // The first variable that is set and not empty decides. With HOME=/home/user and the others
  // unset, the result is /home/user/.local/share/marivane/Extensions; without HOME the path
  // becomes relative to the working directory. An empty variable counts as unset, since it would
  // otherwise yield a path from the root.
  if (const char* dir = std::getenv("MARIVANE_EXTENSIONS_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data != '\0')
    return std::string(data) + "/marivane/Extensions";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr && *home != '\0' ? home : ".") + "/.local/share/marivane/Extensions";
}

// The installed kernel driver's "CFBundleShortVersionString"; "Not
// Installed" when its bundle is there but unreadable or without a version;
// none when no bundle is installed.
CFStringRef Quorinth2AudioSystem::_getDriverVersion() {
  const std::string path = DriverExtensionsDirectory() + "/ZelnarMarivaneIO2T.kext";
  struct stat st;
  // Null and "Not Installed" mean different things to the caller: null leaves the version key out
  // of the driver's entry, while the text is shown as its value.
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  CFStringRef version = nullptr;
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault,
                                                         reinterpret_cast<const UInt8*>(path.c_str()),
                                                         static_cast<CFIndex>(path.size()), true);
  if (url != nullptr) {
    if (CFBundleRef bundle = CFBundleCreate(kCFAllocatorDefault, url)) {
      CFTypeRef value = CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFBundleShortVersionString"));
      // The value belongs to the bundle, so it has to be copied before the bundle is released. The
      // type test is needed because an Info.plist can hold a number or another type under this
      // key.
      if (value != nullptr && CFGetTypeID(value) == CFStringGetTypeID())
        version = CFStringCreateCopy(kCFAllocatorDefault, static_cast<CFStringRef>(value));
      CFRelease(bundle);
    }
    CFRelease(url);
  }
  return version != nullptr ? version : CFStringCreateCopy(kCFAllocatorDefault, CFSTR("Not Installed"));
}

// Builds one array with a single root dictionary, whose "Children" are the driver, the plug-in and
// the units, and returns it as XML the caller must release. Containers are filled from the inside
// out, and each local reference is dropped once its parent has retained the object.
CFDataRef Quorinth2AudioSystem::copyVersionInfoXML() {
  auto dict = [] {
    return CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks);
  };
  CFMutableDictionaryRef driverInfo = dict();
  // Without an installed driver, the "info" dictionary stays in place but empty, so a reader finds
  // the same structure and just no "version" key.
  if (CFStringRef version = _getDriverVersion()) {
    CFDictionarySetValue(driverInfo, CFSTR("version"), version);
    CFRelease(version);
  }
  CFMutableDictionaryRef driver = dict();
  CFDictionarySetValue(driver, CFSTR("name"), CFSTR("Driver"));
  CFDictionarySetValue(driver, CFSTR("info"), driverInfo);
  CFRelease(driverInfo);

  CFMutableDictionaryRef plugInInfo = dict();
  CFDictionarySetValue(plugInInfo, CFSTR("version"), CFSTR("0.10.61"));
  CFMutableDictionaryRef plugIn = dict();
  CFDictionarySetValue(plugIn, CFSTR("name"), CFSTR("Audio Server Plug-In"));
  CFDictionarySetValue(plugIn, CFSTR("info"), plugInInfo);
  CFRelease(plugInInfo);

  CFMutableArrayRef unitEntries = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  bool matches = true;
  CFStringRef updater = nullptr;
  for (ZelnarAudioDevice* u : units()) {
    // A hidden unit is skipped altogether: it is not listed and its firmware cannot turn the match
    // flag to 0.
    if (u == nullptr || u->isHidden(false)) continue;
    auto* tbt = dynamic_cast<Kesto2TAudioDevice*>(u);
    if (CFDictionaryRef info = tbt != nullptr ? tbt->unitSpecificVersionInfo() : u->_versionInfo()) {
      CFArrayAppendValue(unitEntries, info);
      CFRelease(info);
    }
    // The first mismatch settles both answers: the flag drops and that unit's updater is the one
    // reported, with later units no longer asked. A disconnected unit still appears in the list
    // above but has no say here.
    if (matches && tbt != nullptr && !u->isDisconnected() && !tbt->firmwareMatchesInstalledSoftware()) {
      matches = false;
      updater = tbt->firmwareUpdaterBundleID();
    }
  }
  CFMutableDictionaryRef unitsEntry = dict();
  CFDictionarySetValue(unitsEntry, CFSTR("name"), CFSTR("Units"));
  CFDictionarySetValue(unitsEntry, CFSTR("Children"), unitEntries);
  CFRelease(unitEntries);
  CFNumberRef match = NumberU32(matches ? 1 : 0);
  CFDictionarySetValue(unitsEntry, CFSTR("firmwareMatchesInstalledSoftwareKesto2T"), match);
  CFRelease(match);
  if (!matches && updater != nullptr) CFDictionarySetValue(unitsEntry, CFSTR("firmwareUpdaterBundleID"), updater);

  CFMutableArrayRef children = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  CFArrayAppendValue(children, driver);
  CFArrayAppendValue(children, plugIn);
  CFArrayAppendValue(children, unitsEntry);
  CFRelease(driver);
  CFRelease(plugIn);
  CFRelease(unitsEntry);
  CFMutableDictionaryRef root = dict();
  CFDictionarySetValue(root, CFSTR("name"), CFSTR("Zelnar Thunderbolt"));
  CFDictionarySetValue(root, CFSTR("Children"), children);
  CFRelease(children);
  CFMutableArrayRef top = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  CFArrayAppendValue(top, root);
  CFRelease(root);
  CFDataRef xml = CFPropertyListCreateData(kCFAllocatorDefault, top, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
  CFRelease(top);
  return xml;
}

CFDataRef Quorinth2AudioSystem::_createRegistrationInfo() {
  // Each visible unit's own record, then its modules' records.
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  for (ZelnarAudioDevice* u : units()) {
    auto* unit = dynamic_cast<Kesto2TAudioDevice*>(u);
    if (unit == nullptr || unit->isHidden(false)) continue;
    if (CFDictionaryRef record = unit->createRegistrationInfo()) {
      CFArrayAppendValue(array, record);
      CFRelease(record);
    }
    if (CFArrayRef boards = unit->createSubBoardRegistrationArray()) {
      // The modules' records are appended one by one, not as a nested array, so a unit with two
      // modules adds three entries in a row. Readers get one flat list in unit order.
      CFArrayAppendArray(array, boards, CFRangeMake(0, CFArrayGetCount(boards)));
      CFRelease(boards);
    }
  }
  CFDataRef xml = CFPropertyListCreateData(kCFAllocatorDefault, array, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
  CFRelease(array);
  return xml;
}

// ---------------------------------------------------------------------------
// Remote settings and clients

void Quorinth2AudioSystem::setRemoteRemoteButtonAssignment(UInt32 button, UInt32 function) {
  // Stores and announces the assignment, and nothing more: a button out of range is ignored, but
  // the function number is taken as given. The client's setter does its own range check, stores
  // the change and marks the snapshot dirty; callers of this method get none of that.
  if (button >= Quorinth2SystemCustomState::kButtons) return;
  customState_.buttonFunctions[button] = function;
  relay(audioObjectID_, {kZelnarCustomProperty_RemoteButtonAssignment, kAudioObjectPropertyScopeGlobal, button});
}

void Quorinth2AudioSystem::setRemoteReferenceLevel(UInt32 level) {
  customState_.referenceLevel = level;
  // Element 13 of the misc settings is where a client reads this level, so the notice sends it
  // back to the right value.
  relay(audioObjectID_, {kZelnarCustomProperty_MiscDeviceSettings, kAudioObjectPropertyScopeGlobal, 13});
}

void Quorinth2AudioSystem::setRemoteDefaults(bool notify) {
  customState_.referenceLevel = Quorinth2SystemCustomState::kDefaultReferenceLevel;
  customState_.controlFocus = Quorinth2SystemCustomState::kNoControlFocus;
  for (UInt32 i = 0; i < Quorinth2SystemCustomState::kButtons; ++i)
    customState_.buttonFunctions[i] = Quorinth2SystemCustomState::kDefaultButtonFunctions[i];
  // The values are in place before the first notice goes out, so a client that reads back on the
  // first one already finds the complete defaults. Without notify they change silently.
  if (!notify) return;
  relay(audioObjectID_, {kZelnarCustomProperty_MiscDeviceSettings, kAudioObjectPropertyScopeGlobal, 9});
  for (UInt32 i = 0; i < Quorinth2SystemCustomState::kButtons; ++i)
    relay(audioObjectID_, {kZelnarCustomProperty_RemoteButtonAssignment, kAudioObjectPropertyScopeGlobal, i});
}

UInt32 Quorinth2AudioSystem::remoteButtonFunction(UInt32 button) const {
  // A button that does not exist reads as 0, the number of "None", so the caller needs no error
  // path.
  return button < Quorinth2SystemCustomState::kButtons ? customState_.buttonFunctions[button].load() : 0;
}

OSStatus Quorinth2AudioSystem::addDeviceClient(const AudioServerPlugInClientInfo* clientInfo) {
  // Clients other than the control application succeed without being recorded, and the units are
  // not told of them.
  if (!IsControlApplication(clientInfo)) return 0;
  {
    std::lock_guard<std::recursive_mutex> lock(halLock_);
    // A process is kept once, however often it is added, so a single removal drops it. The lock
    // covers just this list and is released before the units are called.
    if (std::find(controlClients_.begin(), controlClients_.end(), clientInfo->mProcessID) == controlClients_.end())
      controlClients_.push_back(clientInfo->mProcessID);
  }
  for (ZelnarAudioDevice* u : units()) {
    if (u != nullptr) u->addDeviceClient(clientInfo);
  }
  return 0;
}

OSStatus Quorinth2AudioSystem::removeDeviceClient(const AudioServerPlugInClientInfo* clientInfo) {
  if (IsControlApplication(clientInfo)) {
    {
      std::lock_guard<std::recursive_mutex> lock(halLock_);
      std::erase(controlClients_, clientInfo->mProcessID);
    }
    for (ZelnarAudioDevice* u : units()) {
      if (u != nullptr) u->removeDeviceClient(clientInfo);
    }
  }
  // Every departing client frees its DAW mixer slot.
  if (clientInfo != nullptr) dawMixers_.removeClient(clientInfo->mProcessID);
  return 0;
}

// ---------------------------------------------------------------------------
// Get

OSStatus Quorinth2AudioSystem::_customPropertyGetPropertyData(AudioObjectID, pid_t clientPID,
                                                              const AudioObjectPropertyAddress* address,
                                                              UInt32 qualifierSize, const void* qualifier,
                                                              UInt32 dataSize, UInt32* outSize, void* outData) {
  // Checked before anything is written, because the Put helpers below fill outData as an envelope
  // of exactly this size.
  if (address == nullptr || dataSize != kEnvelopeSize || outData == nullptr)
    return Nothing(outSize, kAudioHardwareIllegalOperationError);
  const UInt32 element = address->mElement;
  // With no unit of the chain listed (every one away, or a start with none
  // there yet), the chain's settings a client reads are its stored ones,
  // as a set there would take them, not the defaults.
  if (!chainSettingsKnown() && ShowsChainSetting(*address))
    takeStoredChainSettingsBeforeAChange();
  // Fetched after the stored settings were brought in. This list stays the basis for the whole
  // call: its references keep the units alive, and its order gives the indexes that the master
  // device properties use.
  const UnitList list = units();
  ZelnarAudioDevice* first = list.empty() ? nullptr : list[0];

  switch (address->mSelector) {
    case kZelnarCustomProperty_Debug: {
      // The dictionary is copied under the lock because a set can release and replace it at that
      // moment. PutXML then consumes the copy; when nothing was set, an empty dictionary goes out
      // in its place.
      std::lock_guard<std::mutex> lock(customState_.debugLock);
      CFDictionaryRef copy = customState_.debug != nullptr
                                 ? CFDictionaryCreateCopy(kCFAllocatorDefault, customState_.debug)
                                 : CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0,
                                                      &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
      return PutXML(copy, outSize, outData);
    }
    case kZelnarCustomProperty_MiscDeviceSettings:
      switch (element) {
        case 1:
          if (first == nullptr) return Nothing(outSize, kAudioHardwareBadObjectError);
          // Element 1 belongs to the first unit. The address passes through unchanged, but the
          // object ID is replaced by the unit's own.
          return first->getPropertyData(first->getAudioObjectID(), clientPID, address, qualifierSize, qualifier,
                                        dataSize, outSize, outData);
        case 6:
          return PutU32(customState_.talkbackOn ? 1 : 0, outSize, outData);
        case 9:
          return PutU32(customState_.controlFocus, outSize, outData);
        case 13:
          return PutU32(customState_.referenceLevel, outSize, outData);
        default:
          return Nothing(outSize, kAudioHardwareBadObjectError);
      }
    case kZelnarCustomProperty_SnapshotDirty:
      return PutU32(isSnapshotDirty() ? 1 : 0, outSize, outData);
    case kZelnarCustomProperty_Snapshot: {
      const OSStatus status = PutXML(_createSnapShotDictionary(), outSize, outData);
      // A read on the test element is no save (the audio server reads back
      // what the test's write left): the units' changes stay unsaved.
      if (status == 0 && element != kSnapshotTestElement) setSnapshotDirty(false);
      return status;
    }
    case kZelnarCustomProperty_AutoLaunchPravenaControl:
      return PutU32(autoLaunch_ ? 1 : 0, outSize, outData);
    case kZelnarCustomProperty_RemoteButtonFunctionID:
      if (element != 0) return Nothing(outSize, kAudioHardwareBadObjectError);
      return PutU32(customState_.talkbackOn ? 1 : 0, outSize, outData);
    case kZelnarCustomProperty_RemoteButtonFunctionIDList: {
      return PutIndexList(kRemoteFunctionCount, outSize, outData);
    }
    case kZelnarCustomProperty_RemoteButtonFunctionNameForID: {
      UInt32 id = 0;
      if (!ReadQualifierU32(qualifierSize, qualifier, &id)) return Nothing(outSize, kAudioHardwareIllegalOperationError);
      // Two failures are told apart: a qualifier that cannot be read is an illegal operation,
      // while a readable number outside the table, such as 39, gives the unspecified error. The
      // test also protects the table access below.
      if (id >= kRemoteFunctionCount) return Nothing(outSize, kAudioHardwareUnspecifiedError);
      return PutText(CFStringCreateWithCString(kCFAllocatorDefault, kRemoteFunctionNames[id], kCFStringEncodingUTF8),
                     outSize, outData);
    }
    case kZelnarCustomProperty_MonitorOutputID:
    case kZelnarCustomProperty_MonitorOutputNameForID:
    case kZelnarCustomProperty_MonitorOutputIDList: {
      UnitRef master = getMasterDevice();
      if (master == nullptr) return Nothing(outSize, kAudioHardwareBadObjectError);
      const OSStatus status = master->getPropertyData(master->getAudioObjectID(), clientPID, address, qualifierSize,
                                                      qualifier, dataSize, outSize, outData);
      return status != 0 ? Nothing(outSize, status) : 0;
    }
    case kZelnarCustomProperty_OverMeterClear:
    case kZelnarCustomProperty_PeakMeterClear:
    case kZelnarCustomProperty_ResetRouting:
    case kZelnarCustomProperty_MasterDeviceID:
      // These are commands or, for the master, a position that is 0 by definition: the current
      // master is the first of the list, and choosing another one is done by writing its index.
      return PutU32(0, outSize, outData);
    case kZelnarCustomProperty_RemoteButtonAssignment:
      if (element >= Quorinth2SystemCustomState::kButtons) return Nothing(outSize, kAudioHardwareBadObjectError);
      return PutU32(customState_.buttonFunctions[element], outSize, outData);
    case kZelnarCustomProperty_ClockStatus:
      if (first == nullptr) return Nothing(outSize);
      return first->getPropertyData(first->getAudioObjectID(), clientPID, address, qualifierSize, qualifier, dataSize,
                                    outSize, outData);
    case kZelnarCustomProperty_OverHoldMode:
    case kZelnarCustomProperty_PeakHoldMode: {
      UInt32 mode = 0;
      const OSStatus status =
          address->mSelector == kZelnarCustomProperty_OverHoldMode ? getMeterOverHold(&mode) : getMeterPeakHold(&mode);
      if (status != 0) return Nothing(outSize);
      return PutU32(mode, outSize, outData);
    }
    case kZelnarCustomProperty_Routing: {
      const UInt32 low = element & kElementLowMask;
      if (element == 0 || element == 0x400000) return Nothing(outSize, kAudioHardwareUnsupportedOperationError);
      const bool input = address->mScope == kAudioObjectPropertyScopeInput;
      AudioObjectID destination = audioObjectID_;
      // A unit in the top byte makes that unit the destination; without one it is the system
      // device itself. The channel is the low 16 bits, which strips flags such as 0x400000:
      // element 0x400003 asks for channel 3 of the system device, 0x02000005 for channel 5 of unit
      // 0x02000000.
      if ((element & kElementUnitMask) != 0) {
        UnitRef unit = unitForObjectID(element & kElementUnitMask);
        if (unit == nullptr) return Nothing(outSize);
        destination = unit->getAudioObjectID();
      }
      _ZelnarRoutingInfo source{};
      if (!_findRoutingSourceGivenDestination(input, destination, low & 0xFFFF, &source)) return Nothing(outSize);
      return PutBytes(&source, sizeof source, outSize, outData);
    }
    case kZelnarCustomProperty_VersionInfo:
      if (element != 0 && element != 0x400000) return Nothing(outSize);
      return PutData(copyVersionInfoXML(), outSize, outData);
    case kZelnarCustomProperty_RegistrationXML:
      return PutData(_createRegistrationInfo(), outSize, outData);
    case kZelnarCustomProperty_AutoLaunchTolvier:
      return PutU32(customState_.autoLaunchOtherControl ? 1 : 0, outSize, outData);
    case kZelnarCustomProperty_PopupEnabled:
      return PutU32(customState_.popupEnabled ? 1 : 0, outSize, outData);
    case kZelnarCustomProperty_OwnedObjects:
    case kZelnarCustomProperty_DeviceList: {
      const bool ignoreExposure = address->mSelector == kZelnarCustomProperty_OwnedObjects;
      std::vector<UInt32> ids;
      for (ZelnarAudioDevice* u : list) {
        if (u == nullptr) continue;
        // A multi-unit system lists its units without asking whether they are hidden. In other
        // systems the two selectors differ only in the argument they give isHidden.
        if (!isMultiUnitSystem() && u->isHidden(ignoreExposure)) continue;
        ids.push_back(u->getAudioObjectID());
      }
      return PutU32List(ids, outSize, outData);
    }
    case kZelnarCustomProperty_ElementName: {
      if (element == 0) return Nothing(outSize);
      if ((element & kElementNameBit) == 0) return Nothing(outSize, kAudioHardwareUnsupportedOperationError);
      // Only the name bit is cleared, so a unit byte reaches the lookup: 0x02100003 becomes
      // 0x02000003.
      CFStringRef name = _getRoutedChannelName(element & ~kElementNameBit, address->mScope == kAudioObjectPropertyScopeInput);
      return PutText(name, outSize, outData);
    }
    case kZelnarCustomProperty_MasterDeviceIDList: {
      return PutIndexList(static_cast<UInt32>(list.size()), outSize, outData);
    }
    case kZelnarCustomProperty_MasterDeviceNameForID: {
      UInt32 index = 0;
      if (!ReadQualifierU32(qualifierSize, qualifier, &index) || index >= list.size() || list[index] == nullptr)
        return Nothing(outSize, kAudioHardwareIllegalOperationError);
      return PutText(list[index]->createModelName(), outSize, outData);
    }
    case kZelnarCustomProperty_TalkbackConfiguration: {
      CFMutableDictionaryRef config = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                &kCFTypeDictionaryValueCallBacks);
      // Both keys are optional and left out when there is nothing to report, since a null value
      // must not be put into a CF dictionary. A write of this property takes the "devices" alone;
      // the selection is made through the source ID.
      if (CFArrayRef devices = copyTalkbackDevices()) {
        CFDictionarySetValue(config, CFSTR("devices"), devices);
        CFRelease(devices);
      }
      if (CFDictionaryRef selected = copyTalkbackUserSelectedDevice()) {
        CFDictionarySetValue(config, CFSTR("userselected"), selected);
        CFRelease(selected);
      }
      return PutXML(config, outSize, outData);
    }
    case kZelnarCustomProperty_TalkbackDestinationID:
      return PutU32(talkbackDestinationID(), outSize, outData);
    case kZelnarCustomProperty_TalkbackDestinationIDList: {
      return PutIndexList(talkbackDestinationCount(), outSize, outData);
    }
    case kZelnarCustomProperty_TalkbackDestinationNameForID: {
      UInt32 id = 0;
      if (!ReadQualifierU32(qualifierSize, qualifier, &id) || id >= talkbackDestinationCount())
        return Nothing(outSize, kAudioHardwareIllegalOperationError);
      // Destination IDs count stereo pairs from 0 and channels count from 1: ID 0 is channels 1
      // and 2, ID 3 is channels 7 and 8.
      CFStringRef left = _getRoutedChannelName(2 * id + 1, false);
      CFStringRef right = _getRoutedChannelName(2 * id + 2, false);
      return PutText(createStereoPlaybackString(left, right), outSize, outData);
    }
    case kZelnarCustomProperty_TalkbackSourceID:
      return PutU32(talkbackSourceIndex(), outSize, outData);
    case kZelnarCustomProperty_TalkbackSourceIDList: {
      CFArrayRef devices = copyTalkbackDevices();
      // Without devices the list still has one entry, to which the name lookup answers "none". A
      // menu built from the two properties thus has something to show.
      const UInt32 count = devices != nullptr ? static_cast<UInt32>(CFArrayGetCount(devices)) : 1;
      if (devices != nullptr) CFRelease(devices);
      return PutIndexList(count, outSize, outData);
    }
    case kZelnarCustomProperty_TalkbackSourceNameForID: {
      UInt32 index = 0;
      if (!ReadQualifierU32(qualifierSize, qualifier, &index)) return Nothing(outSize, kAudioHardwareIllegalOperationError);
      CFStringRef name = nullptr;
      if (CFArrayRef devices = copyTalkbackDevices()) {
        if (index < static_cast<UInt32>(CFArrayGetCount(devices))) {
          auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(devices, index));
          if (entry != nullptr && CFGetTypeID(entry) == CFDictionaryGetTypeID()) {
            auto n = static_cast<CFStringRef>(CFDictionaryGetValue(entry, CFSTR("name")));
            // The name belongs to an entry of the device array, which is released just below, so a
            // copy is needed. An index past the end or a malformed entry leaves the name null and
            // ends in "none", not in an error.
            if (n != nullptr && CFGetTypeID(n) == CFStringGetTypeID()) name = CFStringCreateCopy(kCFAllocatorDefault, n);
          }
        }
        CFRelease(devices);
      }
      if (name == nullptr) name = CFStringCreateWithCString(kCFAllocatorDefault, "none", kCFStringEncodingUTF8);
      return PutText(name, outSize, outData);
    }
    default:
      return Nothing(outSize, kAudioHardwareUnknownPropertyError);
  }
}

UInt32 Quorinth2AudioSystem::talkbackDestinationCount() {
  UInt32 k = getNumberOfOutputChannels(1);
  const UnitRef masterRef = getMasterDevice();
  // The pairs offered are limited by the chain's outputs and, where the master is of this class,
  // by its own limit: 32 outputs and a limit of 24 give 12 pairs, IDs 0 to 11. The division drops
  // an odd last channel, so 7 channels give 3 pairs.
  if (auto* master = masterRef.as<ZelnarTBTAudioDevice>())
    k = std::min(k, master->MaximumSoftwareOutputChannelForTalkback());
  return k / 2;
}

// ---------------------------------------------------------------------------
// Set

OSStatus Quorinth2AudioSystem::_customPropertySetPropertyData(AudioObjectID, pid_t clientPID,
                                                              const AudioObjectPropertyAddress* address,
                                                              UInt32 qualifierSize, const void* qualifier,
                                                              UInt32 dataSize, const void* data) {
  if (address == nullptr || dataSize != kEnvelopeSize || data == nullptr) return kAudioHardwareIllegalOperationError;
  // Only the registered custom selectors carry an envelope: the value of any
  // other selector is plain bytes, never read as one, and changes nothing.
  AudioServerPlugInCustomPropertyInfo info{};
  if (!ZelnarCustomPropertyInfoForSelector(address->mSelector, &info)) return 0;
  const UInt32 element = address->mElement;
  UInt32 value = 0;
  // Value stays 0 when the envelope holds no number, so a case must look at this flag before using
  // it; otherwise unreadable data would act as a set to 0. Some cases then ignore the write and
  // return 0, others refuse it.
  const bool readable = ReadU32(data, &value);
  const UnitList list = units();
  ZelnarAudioDevice* first = list.empty() ? nullptr : list[0];
  auto notify = [&](FourCharCode selector, UInt32 e) {
    relay(audioObjectID_, {selector, kAudioObjectPropertyScopeGlobal, e});
  };

  switch (address->mSelector) {
    case kZelnarCustomProperty_Debug: {
      CFDictionaryRef dictionary = ReadDictionary(data);
      if (dictionary == nullptr) return 0;
      {
        std::lock_guard<std::mutex> lock(customState_.debugLock);
        if (customState_.debug != nullptr) CFRelease(customState_.debug);
        // A mutable copy, because the storage command below removes its own key from it.
        customState_.debug = CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, dictionary);
      }
      CFRelease(dictionary);
      // Called after the block has released debugLock. The method takes the same lock, and a
      // std::mutex locked twice by one thread would deadlock.
      doDebugDeleteStorage();
      return 0;
    }
    case kZelnarCustomProperty_MiscDeviceSettings:
      switch (element) {
        case 1:
          if (first == nullptr) return kAudioHardwareUnsupportedOperationError;
          return first->setPropertyData(first->getAudioObjectID(), clientPID, address, qualifierSize, qualifier,
                                        dataSize, data);
        case 6: {
          if (!readable) return 0;
          const bool on = value != 0;
          // The exchange makes only a real change act. A second "on" while talkback is on neither
          // dims the master again nor sends a notice, and of two clients switching it on together
          // just one gets through.
          if (customState_.talkbackOn.exchange(on) != on) {
            // A master that is away is dimmed as it comes back, while
            // talkback is still on.
            const UnitRef masterRef = getMasterDevice();
            auto* master = masterRef.as<ZelnarTBTAudioDevice>();
            if (master != nullptr && !master->isDisconnected()) {
              master->dimForTalkback(on);
            } else if (auto* away = masterRef.as<Kesto2TAudioDevice>();
                       away != nullptr && !on && away->endTalkbackDimWhileAway()) {
              // Its end lifts talkback's dim from what the master away shows.
              relay(audioObjectID_, {kZelnarCustomProperty_OutputDim, kAudioObjectPropertyScopeGlobal,
                                     away->getAudioObjectID() | 1u});
            }
            notify(kZelnarCustomProperty_MiscDeviceSettings, 6);
          }
          return 0;
        }
        case 9:
          if (!readable) return 0;
          // Running state, not a chain setting: no stored settings are brought in before it, and
          // nothing is stored after it.
          customState_.controlFocus = value;
          notify(kZelnarCustomProperty_MiscDeviceSettings, 9);
          return 0;
        case 13:
          if (!readable) return 0;
          // The order matters. The stored settings come in first, so they cannot replace the new
          // level afterwards, and the chain's other settings are not left at their defaults when
          // the records are next written. The button and talkback setters follow the same
          // sequence.
          takeStoredChainSettingsBeforeAChange();
          customState_.referenceLevel = value;
          // Kept in the units' records: stored as any change is.
          chainSettingTaken();
          notify(kZelnarCustomProperty_MiscDeviceSettings, 13);
          return 0;
        default:
          return kAudioHardwareUnsupportedOperationError;
      }
    case kZelnarCustomProperty_SnapshotDirty:
      if (!readable) return kAudioHardwareIllegalOperationError;
      setSnapshotDirty(value != 0);
      return 0;
    case kZelnarCustomProperty_Snapshot: {
      CFDictionaryRef snapshot = ReadDictionary(data);
      if (element == kSnapshotTestElement) {
        // The compatibility test: nothing is recalled.
        const bool compatible =
            snapshot != nullptr && snapShotDictionaryIsCompatible(snapshot, _eChangeContext::SnapshotFileRecall);
        if (snapshot != nullptr) CFRelease(snapshot);
        return compatible ? 0 : kAudioHardwareIllegalOperationError;
      }
      if (snapshot == nullptr) return 0;
      // A snapshot that the settings file could not hold (a label with a
      // control character, say) is refused: recalled, it would make every
      // later save of the settings fail.
      CFDataRef storable = CFPropertyListCreateData(kCFAllocatorDefault, snapshot, kCFPropertyListXMLFormat_v1_0, 0,
                                                    nullptr);
      if (storable == nullptr) {
        CFRelease(snapshot);
        return kAudioHardwareIllegalOperationError;
      }
      CFRelease(storable);
      // No HAL lock is held here, as the recall requires. The snapshot is borrowed for the call
      // and released right after it.
      _recallSnapShotDictionary(snapshot);
      CFRelease(snapshot);
      return 0;
    }
    case kZelnarCustomProperty_AutoLaunchPravenaControl:
      if (!readable) return 0;
      // The value and the mark that it was set are both in place before the timer and the store
      // are started, so a save triggered by either finds them.
      autoLaunch_ = value != 0;
      storageControls_.autoLaunchSet = true;
      ResetPersistentStorageTimer();
      storeWhileEveryUnitIsAway();
      return 0;
    case kZelnarCustomProperty_MonitorOutputID: {
      UnitRef master = getMasterDevice();
      if (master == nullptr) return kAudioHardwareBadObjectError;
      return master->setPropertyData(master->getAudioObjectID(), clientPID, address, qualifierSize, qualifier, dataSize,
                                     data);
    }
    case kZelnarCustomProperty_OverMeterClear:
    case kZelnarCustomProperty_PeakMeterClear:
      for (ZelnarAudioDevice* u : list) {
        // Both clear selectors do the same work on the units, and the notice goes out under the
        // peak selector in either case.
        if (auto* unit = dynamic_cast<Kesto2TAudioDevice*>(u)) unit->_setClearMeters(clientPID, false);
      }
      notify(kZelnarCustomProperty_PeakMeterClear, 0);
      return 0;
    case kZelnarCustomProperty_OutputSettingID: {
      // This setting belongs to a single unit, so an element without a unit byte is refused, as is
      // one whose unit is not found.
      const UnitRef unit = (element & kElementUnitMask) != 0 ? unitForObjectID(element & kElementUnitMask) : UnitRef();
      if (unit == nullptr) return kAudioHardwareBadObjectError;
      AudioObjectPropertyAddress inner = *address;
      // The unit expects its own numbering without the unit byte: 0x02000001 is passed on as 1.
      inner.mElement &= kElementLowMask;
      // The unit takes the mode, then waits for its outputs to switch
      // over with no lock held; the chain stays listed meanwhile, so a
      // unit that left during the wait is still read, away, with the mode
      // it took, and keeps it in its record.
      {
        std::lock_guard<std::recursive_mutex> lock(halLock_);
        // A counter and not a flag, since sets on two units can overlap and the first to finish
        // must not end the wait of the other. An early return added between here and the decrement
        // would leave it raised for good.
        ++modeSetsWaiting_;
      }
      const OSStatus status =
          unit->setPropertyData(unit->getAudioObjectID(), clientPID, &inner, qualifierSize, qualifier, dataSize, data);
      {
        std::lock_guard<std::recursive_mutex> lock(halLock_);
        --modeSetsWaiting_;
      }
      auto* tbt = unit.as<ZelnarTBTAudioDevice>();
      // Runs after the unit has switched, and whatever status it returned. Units with fixed
      // playback routing are left out; a unit of another class is treated as one whose routing can
      // change.
      if (tbt == nullptr || !tbt->hasFixedPlaybackRouting())
        updateRoutingForSpeakerModeChange();
      return status;
    }
    case kZelnarCustomProperty_RemoteButtonAssignment: {
      if (element >= Quorinth2SystemCustomState::kButtons) return kAudioHardwareIllegalOperationError;
      if (!readable) return 0;
      // Only a function of the list 'AEgl' offers: another would be
      // stored and handed to the remote as a function it does not have.
      if (value >= kRemoteFunctionCount) return kAudioHardwareIllegalOperationError;
      takeStoredChainSettingsBeforeAChange();
      // The exchange yields the old function in the same step. Writing the value already there is
      // still stored and announced, but does not mark the snapshot dirty.
      const UInt32 previous = customState_.buttonFunctions[element].exchange(value);
      chainSettingTaken();
      notify(kZelnarCustomProperty_RemoteButtonAssignment, element);
      // A real change of an assignment is a change of the snapshot.
      if (previous != value) setSnapshotDirty(true);
      return 0;
    }
    case kZelnarCustomProperty_OverHoldMode:
      if (!readable || value > kMeterHoldLast) return kAudioHardwareIllegalOperationError;
      return setMeterOverHold(value, true);
    case kZelnarCustomProperty_PeakHoldMode:
      if (!readable || value > kMeterHoldLast) return kAudioHardwareIllegalOperationError;
      return setMeterPeakHold(value, true);
    case kZelnarCustomProperty_Routing: {
      _ZelnarRoutingInfo source{};
      UInt32 length = 0;
      // The length must match the structure exactly. A shorter value would leave the remaining
      // fields at zero and could pass for a real source.
      if (!readDataFromCFPropertyList(static_cast<const CFPropertyListRef*>(data), &source, sizeof source, &length) ||
          length != sizeof source)
        return kAudioHardwareIllegalOperationError;
      // A destination channel of 0 (also beside a unit byte) names no channel: never routed.
      if ((element & kElementLowMask) == 0 || source.channel == 0) return kAudioHardwareIllegalOperationError;
      // An output destination has to name its unit. An input destination may leave the unit byte
      // at 0, which stands for the system device.
      if (address->mScope == kAudioObjectPropertyScopeOutput && (element & kElementUnitMask) == 0)
        return kAudioHardwareUnsupportedOperationError;
      return setStereoRouting(address->mScope, element, source);
    }
    case kZelnarCustomProperty_ResetRouting:
      // The scope picks which side is reset. A global address names neither and is refused, so a
      // client cannot reset both with one write.
      if (address->mScope == kAudioObjectPropertyScopeOutput) {
        _resetRouting(false, 0, true);
      } else if (address->mScope == kAudioObjectPropertyScopeInput) {
        _resetRouting(true, 0, true);
      } else {
        return kAudioHardwareUnsupportedOperationError;
      }
      return 0;
    case kZelnarCustomProperty_AutoLaunchTolvier:
      if (readable) customState_.autoLaunchOtherControl = value != 0;
      return 0;
    case kZelnarCustomProperty_PopupEnabled:
      if (readable && customState_.popupEnabled.exchange(value != 0) != (value != 0)) notify(kZelnarCustomProperty_PopupEnabled, 0);
      return 0;
    case kZelnarCustomProperty_MasterDeviceID:
      if (!readable) return kAudioHardwareIllegalOperationError;
      // Index 0 is the master already, so this succeeds without doing anything. In a chain of
      // three, 1 and 2 select a new master, and 3 or more is refused below.
      if (value == 0) return 0;
      if (value < list.size()) return selectNewMasterDevice(value) ? 0 : kAudioHardwareIllegalOperationError;
      return kAudioHardwareIllegalOperationError;
    case kZelnarCustomProperty_TalkbackConfiguration: {
      CFDictionaryRef config = ReadDictionary(data);
      if (config == nullptr) return 0;
      auto devices = static_cast<CFArrayRef>(CFDictionaryGetValue(config, CFSTR("devices")));
      if (devices != nullptr && CFGetTypeID(devices) == CFArrayGetTypeID()) setTalkbackDevices(devices);
      // The device array belongs to the configuration, so this release has to follow its use. The
      // source is chosen again afterwards, because the previous one may not be in the new list.
      CFRelease(config);
      selectTalkbackSourceDevice();
      const AudioObjectPropertyAddress addresses[3] = {{kZelnarCustomProperty_TalkbackSourceNameForID, kAudioObjectPropertyScopeGlobal, 0},
                                                       {kZelnarCustomProperty_TalkbackSourceIDList, kAudioObjectPropertyScopeGlobal, 0},
                                                       {kZelnarCustomProperty_TalkbackSourceID, kAudioObjectPropertyScopeGlobal, 0}};
      // A new device list can change the names, the number of sources and the selected index, so
      // the three go out together in one notice.
      if (delegate_ != nullptr) delegate_->NotifyPropertyChanges(audioObjectID_, addresses, 3);
      return 0;
    }
    case kZelnarCustomProperty_TalkbackDestinationID:
      if (!readable) return 0;
      // A pair of the list 'Atdl' offers, or nothing.
      if (value >= talkbackDestinationCount()) return kAudioHardwareIllegalOperationError;
      takeStoredChainSettingsBeforeAChange();
      // Compared before the new destination is set; afterwards the two would be equal and the
      // snapshot would not be marked dirty.
      if (value != talkbackDestinationID()) setSnapshotDirty(true);
      setTalkbackDestination(value);
      chainSettingTaken();
      notify(kZelnarCustomProperty_TalkbackDestinationID, 0);
      return 0;
    case kZelnarCustomProperty_TalkbackSourceID: {
      if (!readable) return 0;
      CFArrayRef devices = copyTalkbackDevices();
      // With no devices, a write of 0 is refused too, although the ID list shows one entry then:
      // "none" is a label, not a source that can be selected.
      if (devices == nullptr) return kAudioHardwareIllegalOperationError;
      if (value >= static_cast<UInt32>(CFArrayGetCount(devices))) {
        CFRelease(devices);
        return kAudioHardwareIllegalOperationError;
      }
      auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(devices, value));
      takeStoredChainSettingsBeforeAChange();
      if (entry != nullptr && CFGetTypeID(entry) == CFDictionaryGetTypeID()) setTalkbackUserSelectedDevice(entry);
      // The chosen entry is borrowed from this array, so the array is released only after the
      // entry has been handed over.
      CFRelease(devices);
      selectTalkbackSourceDevice();
      chainSettingTaken();
      return 0;
    }
    default:
      // Registered selectors without a case above, such as the version information, accept a write
      // and change nothing.
      return 0;
  }
}

void Quorinth2AudioSystem::doDebugDeleteStorage() {
  bool remove = false;
  {
    std::lock_guard<std::mutex> lock(customState_.debugLock);
    if (customState_.debug != nullptr && CFDictionaryContainsKey(customState_.debug, CFSTR("delete storage"))) {
      // The key is removed as it is found, so one write deletes the storage once, and a later read
      // of the debug dictionary no longer shows the command.
      CFDictionaryRemoveValue(customState_.debug, CFSTR("delete storage"));
      remove = true;
    }
  }
  // Done outside the lock, so that a client reading the debug dictionary does not wait for the
  // storage.
  if (remove) DeleteFromStorage(CustomKey(kCustomKeyDevices));
}
