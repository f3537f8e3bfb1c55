// A unit on Thunderbolt, reached through the plug-in's custom properties.

#include "MarivaneIOZeVAThunderboltAudioSubDevice.h"

#include <algorithm>
#include <cstring>

#include "ZelnarSharedConstants.h"
#include "cf/CoreFoundation.h"

namespace fwupdater {

namespace {

// Copies the value in host byte order, so the payload has the same layout that getFirmwareStatus
// and isOnline copy back out of a reply. U32(1) is always four bytes long, whatever the value.
Bytes U32(std::uint32_t value) {
  Bytes bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

}  // namespace

// The reply is a dictionary that holds the payload as CFData under "PropertyData". A payload
// shorter than `size` still returns true and leaves the rest of `buffer` as the caller preset it,
// so each caller's preset decides what a short reply means.
bool MarivaneIOZeVAThunderboltAudioSubDevice::read(AudioObjectPropertySelector selector, UInt32 element,
                                                   std::uint8_t* buffer, std::size_t size) const {
  const AudioObjectPropertyAddress address =
      localAddress({selector, kAudioObjectPropertyScopeGlobal, element});
  CFTypeRef reply = nullptr;
  UInt32 dataSize = sizeof reply;
  const OSStatus status = AudioObjectGetPropertyData(localAudioObjectID(), &address, 0, nullptr, &dataSize, &reply);
  // Holds the reply for the rest of the method, so the early returns below need no release of
  // their own. It is filled only when the call succeeded with a full-sized pointer, as `reply`
  // means nothing otherwise.
  cf::CFPtr<CFTypeRef> owned(status == 0 && dataSize == sizeof reply ? reply : nullptr);
  if (status != 0 || reply == nullptr || dataSize != sizeof reply) return false;
  // Both casts below are unchecked, so the type IDs of the dictionary and then of its value are
  // compared first.
  if (CFGetTypeID(reply) != CFDictionaryGetTypeID()) return false;
  // The value is borrowed from the dictionary, not retained; `owned` has to outlive the copy out
  // of it.
  CFTypeRef data = CFDictionaryGetValue(static_cast<CFDictionaryRef>(reply), CFSTR("PropertyData"));
  if (data == nullptr || CFGetTypeID(data) != CFDataGetTypeID()) return false;
  auto bytes = static_cast<CFDataRef>(data);
  // The copy is bounded by both sides: with `size` 4 and a 2-byte payload, n is 2 and the last two
  // bytes keep their preset.
  const std::size_t n = std::min<std::size_t>(size, static_cast<std::size_t>(CFDataGetLength(bytes)));
  if (n > 0) std::memcpy(buffer, CFDataGetBytePtr(bytes), n);
  return true;
}

// Packs the payload into the same one-key dictionary that read() unpacks. An empty payload still
// travels, as CFData of length zero. The result is only the status of the property call.
bool MarivaneIOZeVAThunderboltAudioSubDevice::write(AudioObjectPropertySelector selector, UInt32 element,
                                                    const Bytes& payload, bool unitAddressed) const {
  AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, element};
  // setEnablePopup alone passes false, so its address goes out as built, without localAddress.
  if (unitAddressed) address = localAddress(address);
  CFDataRef data = CFDataCreate(kCFAllocatorDefault, payload.data(), static_cast<CFIndex>(payload.size()));
  const void* keys[] = {CFSTR("PropertyData")};
  const void* values[] = {data};
  CFDictionaryRef dictionary = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                                  &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  // The type callbacks made the dictionary retain the data, so the local reference can go before
  // the call; releasing the dictionary later frees both.
  CFRelease(data);
  // The property's value is the dictionary reference itself, hence the size of a pointer and the
  // address of the variable.
  const OSStatus status =
      AudioObjectSetPropertyData(localAudioObjectID(), &address, 0, nullptr, sizeof dictionary, &dictionary);
  CFRelease(dictionary);
  return status == 0;
}

// Element 0 carries the switch for the whole session: 1 here, 0 in setUpdatesEnd. Single images
// use the elements above it.
bool MarivaneIOZeVAThunderboltAudioSubDevice::setUpdatesBegin() {
  myprint("TBT setUpdatesBegin");
  return write(kZelnarCustomProperty_FirmwareUpdate, 0, U32(1), true);
}

bool MarivaneIOZeVAThunderboltAudioSubDevice::setUpdatesEnd() {
  myprint("TBT setUpdatesEnd ");
  return write(kZelnarCustomProperty_FirmwareUpdate, 0, U32(0), true);
}

bool MarivaneIOZeVAThunderboltAudioSubDevice::sendUpdateStart(MarivaneIO2FirmwareIndex index) {
  myprint(std::string("TBT sendUpdateStart ") + FirmwareIndexName(index) + "," + std::to_string(rawValue(index)));
  // An image's element is its raw index plus one. Raw index 0 therefore uses element 1 and does
  // not collide with the session switch on element 0.
  return write(kZelnarCustomProperty_FirmwareUpdate, static_cast<UInt32>(rawValue(index) + 1), {}, true);
}

bool MarivaneIOZeVAThunderboltAudioSubDevice::sendUpdateStop(MarivaneIO2FirmwareIndex index) {
  myprint(std::string("TBT sendUpdateStop ") + FirmwareIndexName(index) + "," + std::to_string(rawValue(index)));
  return write(kZelnarCustomProperty_FirmwareUpdate, static_cast<UInt32>(rawValue(index) + 1), {}, true);
}

bool MarivaneIOZeVAThunderboltAudioSubDevice::sendUpdatePacket(MarivaneIO2FirmwareType type,
                                                               MarivaneIO2FirmwareSubType subType,
                                                               const Bytes& data) {
  // A type and subtype pair without an index is refused before anything is sent. Otherwise the
  // data goes out whole in one property write, with no slicing here.
  const std::optional<MarivaneIO2FirmwareIndex> index = FirmwareIndexFor(type, subType);
  if (!index) return false;
  return write(kZelnarCustomProperty_FirmwareUpdate, static_cast<UInt32>(rawValue(*index) + 1), data, true);
}

ZelnarProgressStatus MarivaneIOZeVAThunderboltAudioSubDevice::getFirmwareStatus(MarivaneIO2FirmwareIndex index) {
  std::uint32_t status = eZelnarProgressStatus_Failed;
  std::uint8_t buffer[4];
  // Failed is the preset, so a successful reply with an empty payload reads as Failed, just like a
  // failed call.
  std::memcpy(buffer, &status, 4);
  if (!read(kZelnarCustomProperty_FirmwareUpdate, static_cast<UInt32>(rawValue(index) + 1), buffer, 4))
    return eZelnarProgressStatus_Failed;
  std::memcpy(&status, buffer, 4);
  return static_cast<ZelnarProgressStatus>(status);
}

std::optional<_ZelnarVersionInfo> MarivaneIOZeVAThunderboltAudioSubDevice::getVersionInfoFromHardware(
    MarivaneIO2FirmwareIndex index) {
  // Parts that a short reply leaves out stay 0; only a failed read gives no version.
  std::uint8_t buffer[3] = {0, 0, 0};
  if (!read(kZelnarCustomProperty_VersionInfo, static_cast<UInt32>(rawValue(index) + 1), buffer, 3))
    return std::nullopt;
  return _ZelnarVersionInfo{buffer[0], buffer[1], buffer[2]};
}

bool MarivaneIOZeVAThunderboltAudioSubDevice::isOnline() {
  std::uint8_t buffer[4] = {0, 0, 0, 0};
  // A unit that cannot be asked counts as offline. The zero preset means that a reply with an
  // empty payload counts as online.
  if (!read(kZelnarCustomProperty_UnitOffline, 0, buffer, 4)) return false;
  std::uint32_t offline = 0;
  std::memcpy(&offline, buffer, 4);
  return offline == 0;
}

bool MarivaneIOZeVAThunderboltAudioSubDevice::isPresent() {
  std::uint8_t buffer[4] = {0, 0, 0, 0};
  return read(kZelnarCustomProperty_UnitOffline, 0, buffer, 4);
}

bool MarivaneIOZeVAThunderboltAudioSubDevice::deleteDevice() {
  // Uses the selector that isOnline reads, but writes the removal guard value instead of a flag.
  return write(kZelnarCustomProperty_UnitOffline, 0, U32(kZelnarUnitRemovalGuardValue), true);
}

bool MarivaneIOZeVAThunderboltAudioSubDevice::setEnablePopup(bool enable) {
  return write(kZelnarCustomProperty_PopupEnabled, 0, U32(enable ? 1 : 0), false);
}

std::optional<std::string> MarivaneIOZeVAThunderboltAudioSubDevice::unitIdentity() {
  const std::optional<std::string>& uid = deviceUID();
  // An empty UID is treated like a missing one, so a caller that gets a value can rely on it being
  // non-empty.
  if (!uid || uid->empty()) return std::nullopt;
  return uid;
}

}  // namespace fwupdater
