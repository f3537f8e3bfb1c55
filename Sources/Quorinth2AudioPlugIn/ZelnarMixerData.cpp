/*
 * Holds the settings of one mixer in memory and converts them to and from a property-list
 * dictionary. storeCreate writes the state under the mixer keys, and recall reads it back through
 * the ZelnarMixerRead functions, which check type and length before anything reaches the state.
 * What is missing or does not fit leaves the current value in place, so a partial dictionary
 * changes only what it holds. Nothing here takes a lock; callers must keep a change and a read on
 * different threads apart.
 */
#include "ZelnarMixerData.h"

#include <cmath>

#include "ZelnarStore.h"

namespace {

// The value under `key`, not retained; null when missing.
CFTypeRef ValueForKey(CFDictionaryRef settings, const char* key) {
  if (settings == nullptr || key == nullptr) return nullptr;
  return static_cast<CFTypeRef>(CFDictionaryGetValue(settings, ZelnarStoreKey(key)));
}

// Borrowed from `settings`, like the value itself. The length must match exactly: an array stored
// with 8 channels is refused by a mixer of 16, rather than loaded into its first half.
CFArrayRef ArrayForKey(CFDictionaryRef settings, const char* key, UInt32 count) {
  CFTypeRef value = ValueForKey(settings, key);
  if (value == nullptr || CFGetTypeID(value) != CFArrayGetTypeID()) return nullptr;
  CFArrayRef array = static_cast<CFArrayRef>(value);
  return CFArrayGetCount(array) == static_cast<CFIndex>(count) ? array : nullptr;
}

void SetValue(CFMutableDictionaryRef dictionary, const char* key, CFTypeRef value) {
  CFDictionarySetValue(dictionary, ZelnarStoreKey(key), value);
}

void AddBoolArray(CFMutableDictionaryRef dictionary, const char* key, const std::vector<bool>& flags) {
  CFMutableArrayRef array =
      CFArrayCreateMutable(kCFAllocatorDefault, static_cast<CFIndex>(flags.size()), &kCFTypeArrayCallBacks);
  for (bool flag : flags) CFArrayAppendValue(array, flag ? kCFBooleanTrue : kCFBooleanFalse);
  SetValue(dictionary, key, array);
  // The dictionary made by storeCreate retains its values, so the creating reference is given up
  // here and the array lives on with the dictionary.
  CFRelease(array);
}

void AddFloatArray(CFMutableDictionaryRef dictionary, const char* key, const Float64* values, size_t count) {
  CFMutableArrayRef array =
      CFArrayCreateMutable(kCFAllocatorDefault, static_cast<CFIndex>(count), &kCFTypeArrayCallBacks);
  for (size_t i = 0; i < count; ++i) {
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &values[i]);
    CFArrayAppendValue(array, number);
    CFRelease(number);
  }
  SetValue(dictionary, key, array);
  CFRelease(array);
}

}  // namespace

bool ZelnarMixerReadBoolArray(CFDictionaryRef settings, const char* key, UInt32 count, std::vector<bool>* out) {
  CFArrayRef array = ArrayForKey(settings, key, count);
  if (array == nullptr || out == nullptr) return false;
  out->assign(count, false);
  // Comparing pointers is enough because Core Foundation has a single true object. A number 1 in
  // the array therefore reads as false.
  for (UInt32 i = 0; i < count; ++i) (*out)[i] = CFArrayGetValueAtIndex(array, i) == kCFBooleanTrue;
  return true;
}

bool ZelnarMixerReadFloatArray(CFDictionaryRef settings, const char* key, UInt32 count, std::vector<Float64>* out) {
  CFArrayRef array = ArrayForKey(settings, key, count);
  if (array == nullptr || out == nullptr) return false;
  // NaN marks the entries that could not be read. With stored [-6, "x"] the result is [-6, NaN],
  // and the caller can tell the second from a real 0 dB.
  out->assign(count, std::nan(""));
  for (UInt32 i = 0; i < count; ++i) {
    CFTypeRef entry = CFArrayGetValueAtIndex(array, i);
    Float64 value = 0.0;
    if (entry != nullptr && CFGetTypeID(entry) == CFNumberGetTypeID() &&
        CFNumberGetValue(static_cast<CFNumberRef>(entry), kCFNumberFloat64Type, &value)) {
      (*out)[i] = value;
    }
  }
  return true;
}

// The strings put in `out` are not retained: they are valid only as long as `settings` is, and a
// caller that keeps one must copy it, as setLabel does.
bool ZelnarMixerReadStringArray(CFDictionaryRef settings, const char* key, UInt32 count,
                                std::vector<CFStringRef>* out) {
  CFArrayRef array = ArrayForKey(settings, key, count);
  if (array == nullptr || out == nullptr) return false;
  out->assign(count, nullptr);
  for (UInt32 i = 0; i < count; ++i) {
    CFTypeRef entry = CFArrayGetValueAtIndex(array, i);
    if (entry != nullptr && CFGetTypeID(entry) == CFStringGetTypeID()) (*out)[i] = static_cast<CFStringRef>(entry);
  }
  return true;
}

// A value of another type still counts as found and gives false; only a missing key leaves *out as
// it was.
bool ZelnarMixerReadBool(CFDictionaryRef settings, const char* key, bool* out) {
  CFTypeRef value = ValueForKey(settings, key);
  if (value == nullptr || out == nullptr) return false;
  *out = value == kCFBooleanTrue;
  return true;
}

bool ZelnarMixerReadUInt32(CFDictionaryRef settings, const char* key, UInt32* out) {
  CFTypeRef value = ValueForKey(settings, key);
  if (value == nullptr || out == nullptr || CFGetTypeID(value) != CFNumberGetTypeID()) return false;
  // Read as 64 bits with sign, then cut to 32 bits, so an ID with its top bit set survives both
  // ways: 0xFFFFFFFF is stored as -1 and comes back from -1 as 0xFFFFFFFF.
  SInt64 number = 0;
  if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &number)) return false;
  *out = static_cast<UInt32>(number);
  return true;
}

ZelnarMixerData::ZelnarMixerData(UInt32 channelCount)
    : channelCount_(channelCount),
      labels_(channelCount, nullptr),
      mute_(channelCount),
      solo_(channelCount),
      soloSafe_(channelCount),
      level_(channelCount),
      pan_(channelCount),
      stereo_(channelCount),
      visible_(channelCount) {
  // setLabel releases the label it replaces, and CFRelease must not get null, so every slot needs
  // a string before setDefaults runs. Releasing a constant string is harmless.
  for (CFStringRef& label : labels_) label = CFSTR("");
  setDefaults();
}

ZelnarMixerData::~ZelnarMixerData() {
  for (CFStringRef label : labels_) CFRelease(label);
}

void ZelnarMixerData::setDefaults() {
  for (UInt32 c = 0; c < channelCount_; ++c) {
    setLabel(c, CFSTR(""));
    mute_[c] = false;
    solo_[c] = false;
    soloSafe_[c] = false;
    level_[c] = 0.0;
    pan_[c] = 0.0;
    stereo_[c] = false;
    visible_[c] = true;
  }
  preFader_ = true;
  softwareReturnID_ = 0;
  softwareReturnMute_ = false;
  softwareReturnSolo_ = false;
  softwareReturnLevel_[0] = softwareReturnLevel_[1] = 0.0;
  masterLevel_[0] = masterLevel_[1] = 0.0;
  masterMute_ = false;
  masterMixer_ = false;
}

CFStringRef ZelnarMixerData::label(UInt32 channel) const {
  // The pointer stays good only until the label is replaced by setLabel, setDefaults or recall; a
  // caller that needs it longer must retain it.
  return channel < channelCount_ ? labels_[channel] : nullptr;
}

void ZelnarMixerData::setLabel(UInt32 channel, CFStringRef label) {
  if (channel >= channelCount_ || label == nullptr) return;
  // The copy is made before the old label is released, so passing a channel its own label works,
  // and a failed copy leaves the old label in place.
  CFStringRef copy = CFStringCreateCopy(kCFAllocatorDefault, label);
  if (copy == nullptr) return;
  CFRelease(labels_[channel]);
  labels_[channel] = copy;
}

// {"Channel Labels": [n strings], "Mute Channels", "Solo Channels",
//  "SoloSafe Channels": [n booleans], "Channel Levels", "Channel Pans":
//  [n floats], "Stereo Channels", "Visible Channels": [n booleans],
//  "Mixer Is Pre Fader": boolean, "Software Return ID": 32-bit number,
//  "Software Return Mute", "Master Mute", "Software Return Solo": booleans,
//  "Software Return Levels", "Master Levels": [2 floats]}
CFDictionaryRef ZelnarMixerData::storeCreate() {
  CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                &kCFTypeDictionaryValueCallBacks);
  CFMutableArrayRef labels = CFArrayCreateMutable(kCFAllocatorDefault, channelCount_, &kCFTypeArrayCallBacks);
  // The array retains each label as it is added, which relies on labels_ never holding null.
  for (CFStringRef label : labels_) CFArrayAppendValue(labels, label);
  SetValue(dictionary, kMixerKeyChannelLabels, labels);
  CFRelease(labels);
  AddBoolArray(dictionary, kMixerKeyMuteChannels, mute_);
  AddBoolArray(dictionary, kMixerKeySoloChannels, solo_);
  AddBoolArray(dictionary, kMixerKeySoloSafeChannels, soloSafe_);
  AddFloatArray(dictionary, kMixerKeyChannelLevels, level_.data(), level_.size());
  AddFloatArray(dictionary, kMixerKeyChannelPans, pan_.data(), pan_.size());
  AddBoolArray(dictionary, kMixerKeyStereoChannels, stereo_);
  AddBoolArray(dictionary, kMixerKeyVisibleChannels, visible_);
  store_addBool(dictionary, kMixerKeyIsPreFader, preFader_);
  // Core Foundation's public number types have no unsigned 32-bit form, so the same bits are
  // stored as signed; ZelnarMixerReadUInt32 turns them back.
  const SInt32 id = static_cast<SInt32>(softwareReturnID_);
  CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &id);
  SetValue(dictionary, kMixerKeySoftwareReturnID, number);
  CFRelease(number);
  store_addBool(dictionary, kMixerKeySoftwareReturnMute, softwareReturnMute_);
  store_addBool(dictionary, kMixerKeyMasterMute, masterMute_);
  store_addBool(dictionary, kMixerKeySoftwareReturnSolo, softwareReturnSolo_);
  AddFloatArray(dictionary, kMixerKeySoftwareReturnLevels, softwareReturnLevel_, 2);
  AddFloatArray(dictionary, kMixerKeyMasterLevels, masterLevel_, 2);
  return dictionary;
}

// Each key is taken on its own, so a bad array does not stop the ones after it. The master-mixer
// flag is not among the stored keys and keeps its present value. The context is not used.
void ZelnarMixerData::recall(CFDictionaryRef settings, _eChangeContext) {
  if (settings == nullptr || CFGetTypeID(settings) != CFDictionaryGetTypeID()) return;
  const UInt32 n = channelCount_;
  std::vector<CFStringRef> labels;
  if (ZelnarMixerReadStringArray(settings, kMixerKeyChannelLabels, n, &labels)) {
    // An entry that was not a string is null here, and setLabel ignores null, so that channel
    // keeps its label.
    for (UInt32 c = 0; c < n; ++c) setLabel(c, labels[c]);
  }
  std::vector<bool> flags;
  const struct {
    const char* key;
    std::vector<bool>* target;
  } boolArrays[] = {{kMixerKeyMuteChannels, &mute_},
                    {kMixerKeySoloChannels, &solo_},
                    {kMixerKeySoloSafeChannels, &soloSafe_},
                    {kMixerKeyStereoChannels, &stereo_},
                    {kMixerKeyVisibleChannels, &visible_}};
  for (const auto& entry : boolArrays) {
    // The whole vector is replaced, which is sound only because the reader has made `flags`
    // exactly n long: the accessors check a channel against channelCount_, not against the size of
    // the vector.
    if (ZelnarMixerReadBoolArray(settings, entry.key, n, &flags)) *entry.target = flags;
  }
  std::vector<Float64> values;
  // Channel arrays have n entries and the level pairs 2, so each row carries its own count. The
  // raw pointers stay valid because nothing resizes level_ or pan_ during the loop.
  const struct {
    const char* key;
    Float64* target;
    UInt32 count;
  } floatArrays[] = {{kMixerKeyChannelLevels, level_.data(), n},
                     {kMixerKeyChannelPans, pan_.data(), n},
                     {kMixerKeySoftwareReturnLevels, softwareReturnLevel_, 2},
                     {kMixerKeyMasterLevels, masterLevel_, 2}};
  for (const auto& entry : floatArrays) {
    if (!ZelnarMixerReadFloatArray(settings, entry.key, entry.count, &values)) continue;
    for (UInt32 i = 0; i < entry.count; ++i) {
      // Unreadable entries are passed over one by one: levels [0, -3] with stored [-6, "x"] become
      // [-6, -3].
      if (!std::isnan(values[i])) entry.target[i] = values[i];
    }
  }
  // The single values need no test of the result, as a reader that answers false has not touched
  // its target.
  ZelnarMixerReadBool(settings, kMixerKeyIsPreFader, &preFader_);
  ZelnarMixerReadUInt32(settings, kMixerKeySoftwareReturnID, &softwareReturnID_);
  ZelnarMixerReadBool(settings, kMixerKeySoftwareReturnMute, &softwareReturnMute_);
  ZelnarMixerReadBool(settings, kMixerKeyMasterMute, &masterMute_);
  ZelnarMixerReadBool(settings, kMixerKeySoftwareReturnSolo, &softwareReturnSolo_);
}
