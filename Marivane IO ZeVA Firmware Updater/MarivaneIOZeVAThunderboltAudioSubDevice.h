#pragma once
// One interface unit on Thunderbolt: every operation is one custom-property
// call to the plug-in through the unit's owning system device.

#include "CoreAudioUpdateDevicesManager.h"
#include "UpdateDeviceProtocol.h"
#include "cf/FourCharCode.h"
#include "ZelnarPropertySelectors.h"

namespace fwupdater {

class MarivaneIOZeVAThunderboltAudioSubDevice : public CoreAudioSubDevice, public UpdateDeviceProtocol {
 public:
  using CoreAudioSubDevice::CoreAudioSubDevice;

  updateTransportType transportType() override { return updateTransportType::Thunderbolt; }
  bool setUpdatesBegin() override;
  bool setUpdatesEnd() override;
  bool sendUpdateStart(MarivaneIO2FirmwareIndex index) override;
  bool sendUpdateStop(MarivaneIO2FirmwareIndex index) override;
  bool sendUpdatePacket(MarivaneIO2FirmwareType type, MarivaneIO2FirmwareSubType subType,
                        const Bytes& data) override;
  ZelnarProgressStatus getFirmwareStatus(MarivaneIO2FirmwareIndex index) override;
  std::optional<_ZelnarVersionInfo> getVersionInfoFromHardware(MarivaneIO2FirmwareIndex index) override;
  bool automaticPowerDownIfCapable() override { return false; }
  bool isOnline() override;
  // The unit still answers its offline flag, whatever its value.
  bool isPresent() override;
  bool deleteDevice() override;
  bool setEnablePopup(bool enable) override;
  // The Device UID read when the object was made.
  std::optional<std::string> unitIdentity() override;

 private:
  // Reads at most `size` payload bytes over the preset in `buffer`; false
  // when the call or the reply failed.
  bool read(AudioObjectPropertySelector selector, UInt32 element, std::uint8_t* buffer, std::size_t size) const;
  bool write(AudioObjectPropertySelector selector, UInt32 element, const Bytes& payload, bool unitAddressed) const;
};

}  // namespace fwupdater
