// The unit's stored dictionary: everything the unit keeps, built for the
// audio system's storage and snapshots, and applied back when the unit
// arrives or a snapshot is recalled.

#include <syslog.h>

#include "Kesto2TAudioDevice.h"
#include "Quorinth2AudioSystem.h"
#include "ZelnarStore.h"
#include "dispatch/Clock.h"
#include "ZelnarPropertySelectors.h"

namespace {
using Ctx = _eChangeContext;

// How long the outputs stay muted before a snapshot's values are applied.
constexpr std::uint64_t kSnapshotMuteSettleNanos = 500'000'000ull;
constexpr CFIndex kInsertCount = 8;
// A unit's stored dictionary holds changes that never reached the unit.
constexpr const char* kUnsentChangesKey = "Unsent Changes";
constexpr CFIndex kRemoteButtons = 9;
// In the record of a unit that is away: a snapshot was recalled meanwhile,
// and the unit takes all of it when it is there again.
constexpr char kSnapshotOwedKey[] = "Snapshot Recalled While Away";

CFStringRef StoreKey(const char* text) { return __CFStringMakeConstantString(text); }

void LogMissingValue(const char* key) {
  syslog(LOG_ERR, "Zelnar: [ERROR] %s not found in save/recall data, not changing value\n", key);
}

void LogMissingValues(const char* key) {
  syslog(LOG_ERR, "Zelnar: [ERROR] %s not found in save/recall data, not changing values\n", key);
}

void SetNumber(CFMutableDictionaryRef dict, const char* key, SInt32 value) {
  CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value);
  CFDictionarySetValue(dict, StoreKey(key), number);
  CFRelease(number);
}

CFNumberRef NewNumber(SInt32 value) { return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value); }

void SetNumberArray(CFMutableDictionaryRef dict, const char* key, const SInt32* values, CFIndex count) {
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, count, &kCFTypeArrayCallBacks);
  for (CFIndex i = 0; i < count; ++i) {
    CFNumberRef number = NewNumber(values[i]);
    CFArrayAppendValue(array, number);
    CFRelease(number);
  }
  CFDictionarySetValue(dict, StoreKey(key), array);
  CFRelease(array);
}

// A string entry; the empty string stands for none.
void AppendString(CFMutableArrayRef array, CFStringRef text) {
  if (text != nullptr) {
    CFArrayAppendValue(array, text);
  } else {
    CFArrayAppendValue(array, CFSTR(""));
  }
}

bool ReadNumber(CFTypeRef value, SInt32* out) {
  if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID()) return false;
  return CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, out);
}

// A single number; a missing or unreadable one is logged.
bool GetNumber(CFDictionaryRef dict, const char* key, SInt32* out) {
  if (ReadNumber(CFDictionaryGetValue(dict, StoreKey(key)), out)) return true;
  LogMissingValue(key);
  return false;
}

// A number read without a log line; 0 when absent.
SInt32 GetNumberSilently(CFDictionaryRef dict, const char* key) {
  SInt32 value = 0;
  return ReadNumber(CFDictionaryGetValue(dict, StoreKey(key)), &value) ? value : 0;
}

// A flag: on when the value is the true object; a missing one is logged.
bool GetBool(CFDictionaryRef dict, const char* key, bool* out) {
  CFTypeRef value = CFDictionaryGetValue(dict, StoreKey(key));
  if (value == nullptr) {
    LogMissingValue(key);
    return false;
  }
  *out = value == kCFBooleanTrue;
  return true;
}

// An array of exactly `count` entries (any count when count < 0); a missing
// array or one of another length is logged.
CFArrayRef GetArray(CFDictionaryRef dict, const char* key, CFIndex count) {
  CFTypeRef value = CFDictionaryGetValue(dict, StoreKey(key));
  if (value == nullptr || CFGetTypeID(value) != CFArrayGetTypeID() ||
      (count >= 0 && CFArrayGetCount(static_cast<CFArrayRef>(value)) != count)) {
    LogMissingValues(key);
    return nullptr;
  }
  return static_cast<CFArrayRef>(value);
}

bool NumberAt(CFArrayRef array, CFIndex index, SInt32* out) {
  return ReadNumber(CFArrayGetValueAtIndex(array, index), out);
}

// A number the unit takes as one byte of its command (an S/PDIF choice, a
// meter hold mode, the main output mode, the speaker set, the volume-key
// output). A stored number beyond a byte is none the unit can
// hold: it would reach the unit cut to its low byte, another choice than
// the one kept here, so it is skipped.
bool IsByte(SInt32 value) { return value >= 0 && value <= 0xFF; }

CFStringRef StringAt(CFArrayRef array, CFIndex index) {
  CFTypeRef value = CFArrayGetValueAtIndex(array, index);
  return value != nullptr && CFGetTypeID(value) == CFStringGetTypeID() ? static_cast<CFStringRef>(value) : nullptr;
}

CFDictionaryRef DictionaryAt(CFArrayRef array, CFIndex index) {
  CFTypeRef value = CFArrayGetValueAtIndex(array, index);
  return value != nullptr && CFGetTypeID(value) == CFDictionaryGetTypeID() ? static_cast<CFDictionaryRef>(value)
                                                                           : nullptr;
}

// One dictionary per channel, in list order; a channel that keeps nothing
// gets an empty dictionary, so that the entries stay aligned with the list.
CFArrayRef CreateChannelArray(const std::vector<std::unique_ptr<Kesto2DeviceChannel>>& channels) {
  CFMutableArrayRef array =
      CFArrayCreateMutable(kCFAllocatorDefault, static_cast<CFIndex>(channels.size()), &kCFTypeArrayCallBacks);
  for (const auto& channel : channels) {
    CFDictionaryRef entry = channel != nullptr ? channel->storeCreate() : nullptr;
    if (entry == nullptr) {
      entry = CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                 &kCFTypeDictionaryValueCallBacks);
    }
    CFArrayAppendValue(array, entry);
    CFRelease(entry);
  }
  return array;
}

void RecallChannels(const std::vector<std::unique_ptr<Kesto2DeviceChannel>>& channels, CFArrayRef stored, _eChangeContext context) {
  const CFIndex count = CFArrayGetCount(stored);
  for (CFIndex i = 0; i < count && static_cast<size_t>(i) < channels.size(); ++i) {
    CFDictionaryRef entry = DictionaryAt(stored, i);
    if (entry != nullptr && channels[static_cast<size_t>(i)] != nullptr)
      channels[static_cast<size_t>(i)]->recall(entry, context);
  }
}

// The channel dictionaries stored under `key`. An array longer than the
// unit's list was stored for other modules and is left alone; it and a
// missing array are logged.
void RecallChannelList(CFDictionaryRef settings, const char* key, const std::vector<std::unique_ptr<Kesto2DeviceChannel>>& channels,
                       _eChangeContext context) {
  CFTypeRef stored = CFDictionaryGetValue(settings, StoreKey(key));
  if (stored == nullptr || CFGetTypeID(stored) != CFArrayGetTypeID() ||
      static_cast<size_t>(CFArrayGetCount(static_cast<CFArrayRef>(stored))) > channels.size()) {
    LogMissingValues(key);
    return;
  }
  RecallChannels(channels, static_cast<CFArrayRef>(stored), context);
}

// The chain's own settings as the system holds them now. Every unit's
// record carries them, also the record of a unit that is away: they belong
// to the chain, and the newest change of them is the one kept.
void SetChainSettings(CFMutableDictionaryRef dict, Quorinth2AudioSystem* system) {
  SetNumber(dict, "Talkback Destination", static_cast<SInt32>(system->talkbackDestinationID()));
  if (CFDictionaryRef device = system->copyTalkbackUserSelectedDevice()) {
    CFDictionarySetValue(dict, CFSTR("User Selected Talkback Device"), device);
    CFRelease(device);
  } else {
    CFDictionaryRemoveValue(dict, CFSTR("User Selected Talkback Device"));
  }
  SetNumber(dict, "Remote Reference Level", static_cast<SInt32>(system->remoteReferenceLevel()));
  SInt32 buttons[kRemoteButtons];
  for (CFIndex b = 0; b < kRemoteButtons; ++b)
    buttons[b] = static_cast<SInt32>(system->remoteButtonFunction(static_cast<UInt32>(b)));
  SetNumberArray(dict, "Remote Button Assignment", buttons, kRemoteButtons);
  CFArrayRef names = system->copyCustomPlaybackLabels();
  CFDictionarySetValue(dict, CFSTR("Playback Names"), names);
  CFRelease(names);
}
}  // namespace

// ---------------------------------------------------------------------------
// Store

CFDictionaryRef Kesto2TAudioDevice::storeCreate() {
  StateLock lock(this);
  // Away, or there in its bootloader: the dictionary it keeps.
  const bool away = keptSettings_ != nullptr && (isDisconnected() || arrivedInBootloader());
  if (!away && owedRecord_ == nullptr) return createSettingsDictionary();
  CFDictionaryRef own = away ? keptSettings_ : owedRecord_;
  // Its own settings as it keeps them; the chain's as they are now, once
  // the chain holds any (until then the record's own).
  CFMutableDictionaryRef dict = CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, own);
  Quorinth2AudioSystem* system = getSystem();
  if (system != nullptr && system->chainSettingsKnown()) SetChainSettings(dict, system);
  return dict;
}

CFDictionaryRef Kesto2TAudioDevice::createSettingsDictionary() {
  StateLock lock(this);
  CFDictionaryRef base = ZelnarTBTAudioDevice::storeCreate();
  CFMutableDictionaryRef dict = CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, base);
  CFRelease(base);
  if (CFStringRef name = moduleTypeName(moduleTypes_[0])) CFDictionarySetValue(dict, CFSTR("IOModule1 Type Name"), name);
  if (CFStringRef name = moduleTypeName(moduleTypes_[1])) CFDictionarySetValue(dict, CFSTR("IOModule2 Type Name"), name);
  const _ZelnarVersionInfo kext{static_cast<std::uint8_t>(kextVersion_ >> 16), static_cast<std::uint8_t>(kextVersion_ >> 8),
                                static_cast<std::uint8_t>(kextVersion_)};
  store_addVersionInfo(dict, "Kernel Driver Version Info", kext);

  if (Quorinth2AudioSystem* system = getSystem()) SetChainSettings(dict, system);

  if (deviceUID_ != nullptr) CFDictionarySetValue(dict, CFSTR("Device UID"), deviceUID_);
  const SInt32 types[2] = {static_cast<SInt32>(moduleTypes_[0]), static_cast<SInt32>(moduleTypes_[1])};
  SetNumberArray(dict, "IOModule Type", types, 2);

  if (mixers_ != nullptr) {
    CFDictionaryRef mixers = mixers_->storeCreate();
    if (mixers != nullptr) {
      CFTypeRef array = CFDictionaryGetValue(mixers, CFSTR("Mixers"));
      if (array != nullptr && CFGetTypeID(array) == CFArrayGetTypeID()) CFDictionarySetValue(dict, CFSTR("Mixer"), array);
      CFRelease(mixers);
    }
  }
  CFArrayRef inputs = CreateChannelArray(inputChannels_);
  CFDictionarySetValue(dict, CFSTR("Input Channels"), inputs);
  CFRelease(inputs);
  CFArrayRef outputs = CreateChannelArray(outputChannels_);
  CFDictionarySetValue(dict, CFSTR("Output Channels"), outputs);
  CFRelease(outputs);

  const SInt32 optical[2] = {static_cast<SInt32>(opticalFormat_[0]), static_cast<SInt32>(opticalFormat_[1])};
  SetNumberArray(dict, "IOModule Optical Format", optical, 2);
  const SInt32 mirrors[2] = {static_cast<SInt32>(spdifMirrors_[0]), static_cast<SInt32>(spdifMirrors_[1])};
  SetNumberArray(dict, "IOModule SPDIF Mirrors", mirrors, 2);
  const SInt32 replaces[2] = {static_cast<SInt32>(spdifReplaces_[0]), static_cast<SInt32>(spdifReplaces_[1])};
  SetNumberArray(dict, "IOModule SPDIF Replaces", replaces, 2);
  CFMutableArrayRef replaceLabels = CFArrayCreateMutable(kCFAllocatorDefault, 2, &kCFTypeArrayCallBacks);
  AppendString(replaceLabels, spdifReplaceLabels_[0]);
  AppendString(replaceLabels, spdifReplaceLabels_[1]);
  CFDictionarySetValue(dict, CFSTR("IOModule SPDIF Replaces Labels"), replaceLabels);
  CFRelease(replaceLabels);
  CFMutableArrayRef inserts = CFArrayCreateMutable(kCFAllocatorDefault, kInsertCount, &kCFTypeArrayCallBacks);
  for (CFIndex i = 0; i < kInsertCount; ++i) {
    CFStringRef label = createInsertLabel(static_cast<UInt32>(i));
    AppendString(inserts, label);
    if (label != nullptr) CFRelease(label);
  }
  CFDictionarySetValue(dict, CFSTR("Insert Labels"), inserts);
  CFRelease(inserts);

  SetNumber(dict, "Monitor OutputID", static_cast<SInt32>(keyboardVolumeOutput_));
  SetNumber(dict, "Main Out Mode", static_cast<SInt32>(mainOutMode_));
  SetNumber(dict, "Main Out Attenuation", static_cast<SInt32>(attenuation_[kMonitorMain]));
  store_addBool(dict, "Main Out Mute", mute_[kMonitorMain]);
  store_addBool(dict, "Main Out Dim", dim_[kMonitorMain]);
  store_addBool(dict, "Main Out Sum", sumToMono_[kMonitorMain]);
  store_addBool(dict, "Main Use Alt", mainUsesAlternate_);
  SetNumber(dict, "Main Source ID", static_cast<SInt32>(mainSource_));
  SetNumber(dict, "Main Alt Source ID", static_cast<SInt32>(alternateMainSource_));
  std::vector<SInt32> sources(outputSourceIDs_.begin(), outputSourceIDs_.end());
  SetNumberArray(dict, "Output Source ID", sources.data(), static_cast<CFIndex>(sources.size()));
  SetNumber(dict, "Active Speaker Set", static_cast<SInt32>(activeSpeakerSet_));
  SetNumber(dict, "Headphone Attenuation", static_cast<SInt32>(attenuation_[kMonitorHeadphone]));
  store_addBool(dict, "Headphone Mute", mute_[kMonitorHeadphone]);
  store_addBool(dict, "Headphone Dim", dim_[kMonitorHeadphone]);
  store_addBool(dict, "Headphone Sum", sumToMono_[kMonitorHeadphone]);
  SetNumber(dict, "Headphone Source ID",
            static_cast<SInt32>(headphoneFollowsMain_ ? kOutputSourceFollowMain : headphoneSource_.load()));
  SetNumber(dict, "Meter Over Hold", static_cast<SInt32>(overHold_));
  SetNumber(dict, "Meter Peak Hold", static_cast<SInt32>(peakHold_));
  SetNumber(dict, "Clock Source ID", static_cast<SInt32>(clockSources_.currentIndex()));
  // While talkback dims the main output the unit holds a dim its record
  // does not (the record keeps the user's): should the server end without
  // lifting it, the next start gives the unit its record, as it gives a
  // unit the changes it never received, instead of taking talkback's dim
  // from its report as the user's.
  if (changesNotSent_ || dimmedForTalkback_) store_addBool(dict, kUnsentChangesKey, true);
  return dict;
}

// ---------------------------------------------------------------------------
// A unit that is away

void Kesto2TAudioDevice::keepStoredSettings(CFDictionaryRef stored) {
  if (stored == nullptr || CFGetTypeID(stored) != CFDictionaryGetTypeID()) return;
  StateLock lock(this);
  // A copy of its own: the store's array goes when the caller lets go.
  CFDictionaryRef copy = static_cast<CFDictionaryRef>(
      CFPropertyListCreateDeepCopy(kCFAllocatorDefault, stored, kCFPropertyListImmutable));
  if (copy == nullptr) return;
  if (keptSettings_ != nullptr) CFRelease(keptSettings_);
  keptSettings_ = copy;
  // A unit there in its bootloader shows them once it is away.
  if (!arrivedInBootloader() || isDisconnected()) applySettings(keptSettings_, Ctx::NonVolatileRecall, true);
}

void Kesto2TAudioDevice::showKeptSettings() {
  StateLock lock(this);
  if (keptSettings_ != nullptr) applySettings(keptSettings_, Ctx::NonVolatileRecall, true);
}

void Kesto2TAudioDevice::storeChainSettings(CFMutableDictionaryRef record, Quorinth2AudioSystem* system) {
  if (record != nullptr && system != nullptr) SetChainSettings(record, system);
}

void Kesto2TAudioDevice::markKeptRecord(CFMutableDictionaryRef record) {
  StateLock lock(this);
  if (record != nullptr && (changesNotSent_ || dimmedForTalkback_)) store_addBool(record, kUnsentChangesKey, true);
}

CFDictionaryRef Kesto2TAudioDevice::createOwedSnapshotRecord(CFDictionaryRef entry, CFTypeRef deviceUID) {
  if (entry == nullptr || CFGetTypeID(entry) != CFDictionaryGetTypeID()) return nullptr;
  CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, entry);
  if (copy == nullptr) return nullptr;
  // The snapshot's entry with the unit's own Device UID: its record stays
  // the one its unit is matched with.
  if (deviceUID != nullptr) {
    CFDictionarySetValue(copy, CFSTR("Device UID"), deviceUID);
  } else {
    CFDictionaryRemoveValue(copy, CFSTR("Device UID"));
  }
  CFDictionarySetValue(copy, StoreKey(kSnapshotOwedKey), kCFBooleanTrue);
  return copy;
}

bool Kesto2TAudioDevice::holdsOwedSnapshot() const {
  StateLock lock(this);
  return owedRecord_ != nullptr && CFDictionaryGetValue(owedRecord_, StoreKey(kSnapshotOwedKey)) == kCFBooleanTrue;
}

void Kesto2TAudioDevice::keepSnapshot(CFDictionaryRef entry) {
  StateLock lock(this);
  CFTypeRef uid = deviceUID_ != nullptr ? deviceUID_
                  : keptSettings_ != nullptr ? CFDictionaryGetValue(keptSettings_, CFSTR("Device UID"))
                                             : nullptr;
  CFDictionaryRef copy = createOwedSnapshotRecord(entry, uid);
  if (copy == nullptr) return;
  keepStoredSettings(copy);
  CFRelease(copy);
  settingTaken();
}

void Kesto2TAudioDevice::keepCurrentSettings() {
  StateLock lock(this);
  // From here on its packets and the clients' sets change nothing: what it
  // is kept with is all it was told (see _deviceSetPropertyData).
  serviceEnded_ = true;
  // A recall holds the unit's outputs muted on the unit itself until its
  // last step; gone before that, the unit keeps a mute that no client set
  // and would report it as its own when back. What it holds is owed to it.
  if (outputsHeldMuted_) changesNotSent_ = true;
  // One that arrived in its bootloader holds none of its settings: it
  // leaves with the dictionary it kept.
  if (arrivedInBootloader() && keptSettings_ != nullptr) return;
  // One owed its record in full that leaves before it was given it keeps
  // that record, still owed to it (marked so): what it holds lacks it.
  if (owedRecord_ != nullptr) {
    CFDictionaryRef owed = CFDictionaryCreateCopy(kCFAllocatorDefault, owedRecord_);
    if (keptSettings_ != nullptr) CFRelease(keptSettings_);
    keptSettings_ = owed;
    // What it reported before it was given the record (a dim talkback left
    // on it, say) is not what it keeps: away, it shows the record.
    applySettings(keptSettings_, Ctx::NonVolatileRecall, true);
    return;
  }
  CFDictionaryRef current = createSettingsDictionary();
  if (keptSettings_ != nullptr) CFRelease(keptSettings_);
  keptSettings_ = current;
}

void Kesto2TAudioDevice::announceSettings() {
  StateLock lock(this);
  for (UInt32 output : {kMonitorMain, kMonitorHeadphone}) {
    for (FourCharCode selector : {kZelnarCustomProperty_OutputLevel, kZelnarCustomProperty_OutputMute,
                                  kZelnarCustomProperty_OutputDim, kZelnarCustomProperty_OutputSumToMono})
      notifyMonitor(selector, output, true);
  }
  _notifyCoreAudioMasterVolumeChange();
  _notifyCoreAudioMasterMuteChange();
  for (UInt32 element : {2u, 3u, 7u}) notifyGlobal(kZelnarCustomProperty_MiscDeviceSettings, element);
  for (FourCharCode selector :
       {kZelnarCustomProperty_MonitorOutputID, kZelnarCustomProperty_OverHoldMode, kZelnarCustomProperty_PeakHoldMode,
        kZelnarCustomProperty_SPDIFReplaceID, kZelnarCustomProperty_SPDIFReplace2ID,
        kZelnarCustomProperty_SPDIFMirrorID, kZelnarCustomProperty_SPDIFMirror2ID, kAudioDevicePropertyClockSource})
    notifyGlobal(selector, 0);
  notifyGlobal(kZelnarCustomProperty_OutputSettingID, 1);
  notifyScoped(kZelnarCustomProperty_InsertNameForID, kAudioObjectPropertyScopeInput, 1);
  for (const auto& channel : inputChannels_) {
    if (isFirstOpticalInputOfSlot(channel.get()))
      notifyScoped(kZelnarCustomProperty_OpticalFormat, kAudioObjectPropertyScopeInput,
                   static_cast<UInt32>(channel->deviceChannelIndex() + 1));
  }
}

// ---------------------------------------------------------------------------
// Recall

void Kesto2TAudioDevice::recall(CFDictionaryRef settings, _eChangeContext context) {
  if (settings == nullptr || CFGetTypeID(settings) != CFDictionaryGetTypeID()) return;
  bool chainFromBootloader = false;
  {
    StateLock lock(this);
    if (isDisconnected() || arrivedInBootloader()) {
      // The chain's settings are the system's, not the unit's: a master
      // (or lone unit) there in its bootloader gives the system its
      // stored ones until it holds any, as a master away does.
      Quorinth2AudioSystem* system = getSystem();
      chainFromBootloader = !isDisconnected() && context != Ctx::SnapshotFileRecall && system != nullptr &&
                            !system->chainSettingsKnown() &&
                            (!isMultiUnit() || unitIsMaster() || system->keepsChainSettings(this));
      // A unit that is away keeps what it was stored with; the first stored
      // dictionary a placeholder gets without one is what it keeps. A
      // snapshot recalled meanwhile is what it keeps from then on, until
      // it is there to take it. So does a unit there in its bootloader,
      // which has no configuration to take any of it: back with its
      // firmware running, it is given what it kept.
      if (context == Ctx::SnapshotFileRecall) {
        keepSnapshot(settings);
      } else if (keptSettings_ == nullptr) {
        keepStoredSettings(settings);
      }
      if (!chainFromBootloader) return;
    }
  }
  if (chainFromBootloader) {
    recallChainSettings(getSystem(), settings, false);
    return;
  }
  // The unit is there again after a snapshot was recalled while it was
  // away: it takes all of it, once, after it reported its own state, which
  // lacks it (the record holds the mark until the next store after that).
  // A snapshot recalled while the unit was still reporting (see
  // applySettings) is owed to it alike, also before its record holds it.
  CFDictionaryRef owed = nullptr;
  if (context == Ctx::NonVolatileRecall && settingsReported_ && !reportOwed_) {
    StateLock lock(this);
    if (CFDictionaryGetValue(settings, StoreKey(kSnapshotOwedKey)) == kCFBooleanTrue) {
      owed = static_cast<CFDictionaryRef>(CFRetain(settings));
    } else if (owedRecord_ != nullptr &&
               CFDictionaryGetValue(owedRecord_, StoreKey(kSnapshotOwedKey)) == kCFBooleanTrue) {
      owed = static_cast<CFDictionaryRef>(CFRetain(owedRecord_));
    }
  }
  if (owed != nullptr && !owedSnapshotTaken_.exchange(true)) {
    applySettings(owed, context, false, true);
    CFRelease(owed);
    if (Quorinth2AudioSystem* system = getSystem()) system->ResetPersistentStorageTimer();
    return;
  }
  if (owed != nullptr) CFRelease(owed);
  applySettings(settings, context, false);
}

void Kesto2TAudioDevice::showRecordUntilReported(CFDictionaryRef settings) {
  const Ctx reported = Ctx::Hardware;
  CFTypeRef mixers = CFDictionaryGetValue(settings, CFSTR("Mixer"));
  if (mixers_ != nullptr && mixers != nullptr && CFGetTypeID(mixers) == CFArrayGetTypeID())
    mixers_->recall(static_cast<CFArrayRef>(mixers), reported);
  if (CFArrayRef inserts = GetArray(settings, "Insert Labels", kInsertCount)) {
    for (CFIndex i = 0; i < kInsertCount; ++i) {
      if (CFStringRef label = StringAt(inserts, i)) _setInsertLabel(label, static_cast<UInt32>(i + 1), reported);
    }
  }
  SInt32 value = 0;
  bool flag = false;
  // The main output mode is the state's too. Only shown: the routing the
  // record lays out next is the one the unit holds for it, and the mode the
  // unit reports then changes nothing.
  if (GetNumber(settings, "Main Out Mode", &value) && IsByte(value) && static_cast<UInt32>(value) != mainOutMode_) {
    mainOutMode_ = static_cast<UInt32>(value);
    for (UInt32 element : {2u, 3u, 7u}) notifyGlobal(kZelnarCustomProperty_MiscDeviceSettings, element);
    for (FourCharCode selector : {kZelnarCustomProperty_OutputLevel, kZelnarCustomProperty_OutputDim,
                                  kZelnarCustomProperty_OutputSumToMono, kZelnarCustomProperty_OutputMute})
      notifyGlobal(selector, 1);
    notifyGlobal(kZelnarCustomProperty_GUIComponentDisable, 0);
    notifyGlobal(kZelnarCustomProperty_OutputSettingID, 1);
  }
  if (GetNumber(settings, "Main Out Attenuation", &value) && value >= 0)
    _setOutputAttenuation(kMonitorMain, static_cast<UInt32>(value), 0, reported);
  if (GetNumber(settings, "Headphone Attenuation", &value) && value >= 0)
    _setOutputAttenuation(kMonitorHeadphone, static_cast<UInt32>(value), 0, reported);
  if (GetBool(settings, "Main Out Dim", &flag)) _setOutputDim(kMonitorMain, flag, 0, reported);
  if (GetBool(settings, "Headphone Dim", &flag)) _setOutputDim(kMonitorHeadphone, flag, 0, reported);
  if (GetBool(settings, "Main Out Sum", &flag)) _setOutputSumToMono(kMonitorMain, flag, 0, reported);
  if (GetBool(settings, "Headphone Sum", &flag)) _setOutputSumToMono(kMonitorHeadphone, flag, 0, reported);
  if (GetBool(settings, "Main Out Mute", &flag)) _setOutputMute(kMonitorMain, flag, 0, reported);
  if (GetBool(settings, "Headphone Mute", &flag)) _setOutputMute(kMonitorHeadphone, flag, 0, reported);
}

void Kesto2TAudioDevice::recallChainSettings(Quorinth2AudioSystem* system, CFDictionaryRef settings, bool inForce) {
  if (inForce) {
    system->setChainSettingsInForce();
  } else {
    system->setChainSettingsFromAway();
  }
  SInt32 value = 0;
  if (GetNumber(settings, "Talkback Destination", &value)) system->setTalkbackDestination(static_cast<UInt32>(value));
  CFTypeRef device = CFDictionaryGetValue(settings, CFSTR("User Selected Talkback Device"));
  if (device != nullptr && CFGetTypeID(device) == CFDictionaryGetTypeID()) {
    system->setTalkbackUserSelectedDevice(static_cast<CFDictionaryRef>(device));
    system->selectTalkbackSourceDevice();
  } else {
    LogMissingValue("User Selected Talkback Device");
  }
  if (GetNumber(settings, "Remote Reference Level", &value))
    system->setRemoteReferenceLevel(static_cast<UInt32>(value));
  if (CFArrayRef buttons = GetArray(settings, "Remote Button Assignment", kRemoteButtons)) {
    for (CFIndex b = 0; b < kRemoteButtons; ++b) {
      if (NumberAt(buttons, b, &value))
        system->setRemoteRemoteButtonAssignment(static_cast<UInt32>(b), static_cast<UInt32>(value));
    }
  }
  const CFIndex labels = static_cast<CFIndex>(system->playbackLabelCount());
  if (CFArrayRef names = GetArray(settings, "Playback Names", labels)) {
    for (CFIndex i = 0; i < labels; ++i) {
      if (CFStringRef name = StringAt(names, i))
        system->setCustomPlaybackLabel(static_cast<UInt32>(i + 1), name, Ctx::SnapshotFileRecall);
    }
  }
}

void Kesto2TAudioDevice::applySettings(CFDictionaryRef settings, _eChangeContext context, bool away,
                                       bool owedSnapshot) {
  const bool snapshot = context == Ctx::SnapshotFileRecall;
  // Packets of the recall that never reach the unit (gone, its end not
  // heard yet) are owed to it as a client's undelivered sets are.
  const std::uint32_t undelivered = command_.undeliveredPackets();
  // 0. A unit there that has not answered in full the read of all its
  // settings (as it arrives): its answers, made before the snapshot
  // reached it, would take the snapshot back on this side while the unit
  // holds it. It shows the snapshot, is stored with it, and is given all
  // of it once it has reported, as a unit away is; sets are refused
  // meanwhile. What its answers do not bring (the routing, the channels'
  // names) takes the snapshot now, as it does on any unit there.
  bool heldForReport = false;
  if (snapshot && !away) {
    StateLock lock(this);
    if (!isDisconnected() && !serviceEnded_ && configurationBuilt_ && reportOwed_) {
      if (CFDictionaryRef copy = createOwedSnapshotRecord(settings, deviceUID_)) {
        if (owedRecord_ != nullptr) CFRelease(owedRecord_);
        owedRecord_ = copy;
        owedSnapshotTaken_ = false;
        if (!reportBegun_) showRecordUntilReported(copy);
        heldForReport = true;
      }
    }
  }
  // 1. A snapshot is applied with both monitor outputs muted. The wait for
  // them to settle holds no lock: the clients' calls go on meanwhile (the
  // audio system lets one recall run at a time). A client's mute meanwhile
  // is kept and reaches the unit with the recall's last step, so that the
  // outputs stay muted until the snapshot is applied. Whatever changed
  // during the wait (a module, the unit's role) is read afresh below, under
  // the lock; a unit pulled out meanwhile is away and keeps what it held as
  // it left, as any unit that is away does.
  if (snapshot && !away && !heldForReport) {
    {
      StateLock lock(this);
      outputsHeldMuted_ = true;
      command_.setOutputMute(kMonitorHeadphone, true);
      command_.setOutputMute(kMonitorMain, true);
    }
    dispatch::SleepFor(kSnapshotMuteSettleNanos);
  }
  StateLock lock(this);
  // Kept as it left (serviceEnded_) or away: what it keeps is the snapshot.
  if (snapshot && !away && !heldForReport && (isDisconnected() || serviceEnded_)) {
    outputsHeldMuted_ = false;
    keepSnapshot(settings);
    return;
  }
  // A unit that is away shows everything it was stored with, as a snapshot
  // would set it, but nothing of it reaches a unit or the chain. A unit back
  // whose dictionary holds changes it never received is given everything,
  // as by a snapshot, once it reported its own state, which lacks them.
  // The mark a unit object made itself (it could not send them) is no debt
  // of its own: it holds those changes and any taken after the record was
  // stored, which the record recalled to it while it is there (as the chain
  // is configured afresh for a unit arriving) would undo. A record already
  // owed stays owed: talkback dims a master put back after its record was
  // recalled, and that dim is no change the record lacks.
  const bool unsentMarked = CFDictionaryGetValue(settings, StoreKey(kUnsentChangesKey)) == kCFBooleanTrue &&
                            (owedRecord_ != nullptr || (!changesNotSent_ && !dimmedForTalkback_));
  const bool snapshotMarked = CFDictionaryGetValue(settings, StoreKey(kSnapshotOwedKey)) == kCFBooleanTrue;
  if (!snapshot && !away && !settingsReported_ && owedRecord_ == nullptr &&
      ((unsentMarked && !unsentChangesTaken_) || (snapshotMarked && !owedSnapshotTaken_)))
    owedRecord_ = CFDictionaryCreateCopy(kCFAllocatorDefault, settings);
  const bool unsent = !snapshot && !away && settingsReported_ && unsentMarked && !unsentChangesTaken_.exchange(true);
  if ((unsent || owedSnapshot) && owedRecord_ != nullptr) {
    CFRelease(owedRecord_);
    owedRecord_ = nullptr;
  }
  const bool everything = (snapshot && !heldForReport) || away || unsent || owedSnapshot;
  // A record owed to the unit was shown before the unit reported: what it
  // gives is sent whether or not it looks changed.
  struct SendUnchanged {
    Kesto2TAudioDevice* unit;
    bool on;
    SendUnchanged(Kesto2TAudioDevice* u, bool give) : unit(u), on(give) {
      unit->sendUnchanged_ = on;
      if (on && unit->mixers_ != nullptr) unit->mixers_->setSendUnchanged(true);
    }
    ~SendUnchanged() {
      if (!on) return;
      unit->sendUnchanged_ = false;
      if (unit->mixers_ != nullptr) unit->mixers_->setSendUnchanged(false);
    }
  } sendingUnchanged(this, unsent || owedSnapshot);
  const bool recallsRouting = everything || heldForReport || context == Ctx::NonVolatileRecall;
  Quorinth2AudioSystem* system = getSystem();
  // The chain's own settings come from its master; while the master is
  // away, from the first unit that is there. Never from a unit that is away.
  const bool systemKeys =
      !away && (!isMultiUnit() || unitIsMaster() || (system != nullptr && system->keepsChainSettings(this)));
  // Once the chain's settings are in force, a record recalled as its unit
  // arrives does not bring them back: it may have been stored before their
  // newest change. A snapshot, or a record stored just now with the
  // chain's current values, does.
  const bool chainKeys = systemKeys && system != nullptr &&
                         (context != Ctx::NonVolatileRecall || !system->chainSettingsInForce());
  // Until the system holds any, a master that is away gives them from its
  // record: the chain holds them while none of its units is there, and
  // stores them so.
  const bool chainKeysFromAway = away && unitIsMaster() && system != nullptr && !system->chainSettingsKnown();

  // 2. Mixers.
  CFTypeRef mixers = CFDictionaryGetValue(settings, CFSTR("Mixer"));
  if (heldForReport) {
    // Shown from the owed snapshot above.
  } else if (mixers != nullptr && CFGetTypeID(mixers) == CFArrayGetTypeID() &&
      CFArrayGetCount(static_cast<CFArrayRef>(mixers)) > 0) {
    // A snapshot owed to a unit back gives it the snapshot's mixers, as
    // the recall it missed would have, and a record of changes it never
    // received gives it the record's (a record alone brings their labels:
    // the unit holds the rest).
    if (mixers_ != nullptr)
      mixers_->recall(static_cast<CFArrayRef>(mixers), owedSnapshot || unsent ? Ctx::SnapshotFileRecall : context);
  } else {
    LogMissingValues("Mixer");
  }

  // 3. The system's settings, kept by the master (or the only unit).
  if ((chainKeys || chainKeysFromAway) && !heldForReport) recallChainSettings(system, settings, chainKeys);

  // 4. The labels of the S/PDIF replace choices.
  if (CFArrayRef labels = GetArray(settings, "IOModule SPDIF Replaces Labels", 2)) {
    for (UInt32 slot = 0; slot < 2; ++slot) setIOBoardSPDIFReplacesLabel(slot, StringAt(labels, slot), context);
  }

  // 5. What only a snapshot brings back; at start-up the unit's own state
  // holds for these.
  if (everything) {
    SInt32 value = 0;
    bool flag = false;
    if (CFArrayRef formats = GetArray(settings, "IOModule Optical Format", 2)) {
      for (UInt32 slot = 0; slot < 2; ++slot) {
        if (NumberAt(formats, slot, &value)) _setOpticalFormat(slot, static_cast<UInt32>(value), 0, context);
      }
    }
    if (CFArrayRef mirrors = GetArray(settings, "IOModule SPDIF Mirrors", 2)) {
      for (UInt32 slot = 0; slot < 2; ++slot) {
        if (NumberAt(mirrors, slot, &value) && IsByte(value))
          _setSPDIFMirrors(slot, static_cast<UInt32>(value), context);
      }
    }
    if (CFArrayRef replaces = GetArray(settings, "IOModule SPDIF Replaces", 2)) {
      for (UInt32 slot = 0; slot < 2; ++slot) {
        if (NumberAt(replaces, slot, &value) && IsByte(value))
          _setSPDIFReplaces(slot, static_cast<UInt32>(value), context);
      }
    }
    if (CFArrayRef inserts = GetArray(settings, "Insert Labels", kInsertCount)) {
      for (CFIndex i = 0; i < kInsertCount; ++i) {
        if (CFStringRef label = StringAt(inserts, i)) _setInsertLabel(label, static_cast<UInt32>(i + 1), context);
      }
    }
    if (GetNumber(settings, "Monitor OutputID", &value) && IsByte(value))
      _setKeyboardVolumeControl(static_cast<UInt32>(value), context);
    // The main output keeps no level of its own in Line mode: a unit that is
    // away takes its stored level before its mode.
    if (away && GetNumber(settings, "Main Out Attenuation", &value))
      _setOutputAttenuation(kMonitorMain, static_cast<UInt32>(value), 0, context);
    if (GetNumber(settings, "Main Out Mode", &value) && IsByte(value))
      _setMainOutputMode(static_cast<UInt32>(value), context);
    if (!away && GetNumber(settings, "Main Out Attenuation", &value))
      _setOutputAttenuation(kMonitorMain, static_cast<UInt32>(value), 0, context);
    if (GetBool(settings, "Main Out Dim", &flag)) _setOutputDim(kMonitorMain, flag, 0, context);
    // Talkback dims the main output still: the unit keeps that dim.
    if (!away && dimmedForTalkback_ && !dim_[kMonitorMain]) command_.setOutputDim(kMonitorMain, true);
    if (GetBool(settings, "Main Out Sum", &flag)) _setOutputSumToMono(kMonitorMain, flag, 0, context);
    if (GetNumber(settings, "Headphone Attenuation", &value))
      _setOutputAttenuation(kMonitorHeadphone, static_cast<UInt32>(value), 0, context);
    if (GetBool(settings, "Headphone Dim", &flag)) _setOutputDim(kMonitorHeadphone, flag, 0, context);
    if (GetBool(settings, "Headphone Sum", &flag)) _setOutputSumToMono(kMonitorHeadphone, flag, 0, context);
    // The holds are sent only for a client's set or a snapshot: a record
    // owed to the unit back is given to it as a snapshot is.
    const _eChangeContext holds = unsent || owedSnapshot ? Ctx::SnapshotFileRecall : context;
    if (GetNumber(settings, "Meter Over Hold", &value) && IsByte(value))
      _setMeterOverHold(static_cast<_CommonMeterHold>(value), holds);
    if (GetNumber(settings, "Meter Peak Hold", &value) && IsByte(value))
      _setMeterPeakHold(static_cast<_CommonMeterHold>(value), holds);
    if (GetNumber(settings, "Active Speaker Set", &value) && IsByte(value))
      _setActiveSpeakerSet(static_cast<UInt32>(value), 0, context);
    if ((away || unitIsMaster()) && GetNumber(settings, "Clock Source ID", &value) && value >= 0 &&
        static_cast<UInt32>(value) < clockSources_.count()) {
      _setClockSource(clockSources_.clockSourceForID(static_cast<UInt32>(value)), 0, context);
    }
    CFTypeRef outputs = CFDictionaryGetValue(settings, CFSTR("Output Channels"));
    if (outputs != nullptr && CFGetTypeID(outputs) == CFArrayGetTypeID() &&
        static_cast<size_t>(CFArrayGetCount(static_cast<CFArrayRef>(outputs))) < outputChannels_.size()) {
      RecallChannels(outputChannels_, static_cast<CFArrayRef>(outputs), context);
    }
  }

  // 5b. A unit there that was asked for all its settings (as it arrived)
  // and has not reported its own state yet holds, for
  // what that state brings (its monitor outputs' levels and flags, its
  // insert labels, its mixers' values), only the defaults it was built
  // with, which it never had: until the first of its answers arrives it
  // shows what its record holds of them, what it held when it was stored.
  // None of it is sent: the unit's answers then hold, as a record
  // recalled as the unit arrives leaves these settings to the unit. A
  // record owed to the unit in full is shown alike: it is given to the unit
  // once it reported, every value of it sent, also one that looks
  // unchanged because it was shown.
  if (context == Ctx::NonVolatileRecall && !everything && configurationBuilt_ && !settingsReported_ && !reportBegun_)
    showRecordUntilReported(settings);

  // 6. Output routing.
  if (recallsRouting) {
    mainUsesAlternate_ = false;
    // On the master in a speaker-set mode the first pair (and the main
    // source below) routes the further pairs of the set with it: those
    // take their own stored sources after it, or each would come back as
    // the first pair's source.
    CFArrayRef sources = GetArray(settings, "Output Source ID", static_cast<CFIndex>(outputPairCount()));
    SInt32 value = 0;
    if (sources != nullptr && NumberAt(sources, 0, &value))
      _setOutputSourceID(kRouteFirstPair, static_cast<UInt32>(value), 0, context, false);
    CFTypeRef useAlt = CFDictionaryGetValue(settings, CFSTR("Main Use Alt"));
    if (useAlt != nullptr) setMainUsesAlternateRouteSource(kMonitorMain, useAlt == kCFBooleanTrue, 0, context);
    if (systemKeys || away) {
      mainSource_ = static_cast<UInt32>(GetNumberSilently(settings, "Main Source ID"));
      alternateMainSource_ = static_cast<UInt32>(GetNumberSilently(settings, "Main Alt Source ID"));
    }
    if (mainUsesAlternate_) {
      _setOutputSourceID(kRouteMainAlt, alternateMainSource_, 0, context, false);
    } else {
      _setOutputSourceID(kRouteMain, mainSource_, 0, context, false);
    }
    if (sources != nullptr) {
      if (!away) routingRecalled_ = true;
      for (UInt32 k = 1; k < outputPairCount(); ++k) {
        if (NumberAt(sources, k, &value)) _setOutputSourceID(kRouteFirstPair + k, static_cast<UInt32>(value), 0, context, false);
      }
    }
    notifyScoped(kZelnarCustomProperty_OutputSourceID, kAudioObjectPropertyScopeOutput, kRouteMain);
    notifyScoped(kZelnarCustomProperty_OutputSourceID, kAudioObjectPropertyScopeOutput, kRouteMainAlt);
    _setOutputSourceID(kRouteHP1, static_cast<UInt32>(GetNumberSilently(settings, "Headphone Source ID")), 0, context,
                       true);
  }

  // 7. Channels.
  RecallChannelList(settings, "Input Channels", inputChannels_, context);
  RecallChannelList(settings, "Output Channels", outputChannels_, context);

  // 8. The snapshot's mutes come last (the setter sends them even when
  // unchanged).
  if (everything) {
    outputsHeldMuted_ = false;
    for (UInt32 output : {kMonitorHeadphone, kMonitorMain}) {
      bool flag = false;
      if (GetBool(settings, output == kMonitorMain ? "Main Out Mute" : "Headphone Mute", &flag)) {
        _setOutputMute(output, flag, 0, context);
      } else if (snapshot) {
        // Muted at step 1, an output the snapshot holds no mute for would
        // stay muted behind the kept state's back: the kept state is sent.
        command_.setOutputMute(output, getOutputMute(output));
      }
    }
  }
  // A recall is a change like a client's set: the state is newer than the
  // stored record, which is stored before any record is recalled again,
  // and what did not reach the unit is owed to it.
  if (snapshot && !away) settingTaken(undelivered);
  // The record owed to a unit given as the unit went (its end not heard
  // yet) never reached it: it is owed to it still.
  if ((unsent || owedSnapshot) && command_.undeliveredPackets() != undelivered) changesNotSent_ = true;
}
