#pragma once
// The one audio device the plug-in presents: every attached unit is a
// sub-device of it. The system keeps the ordered unit list (position 0 is
// the master), creates placeholders for stored units that are absent,
// keeps the list consistent as units come, go, hide and move on the
// Thunderbolt chain, shows and hides itself, and re-issues the units'
// change notices where the clients listen.

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "ZelnarAudioDevice.h"
#include "ZelnarPlugInDelegate.h"
#include "dispatch/RunLoop.h"
#include "dispatch/dispatch.h"
#include "iokit/IOKitLib.h"

class Kesto2TAudioDevice;
class ZelnarDeviceOwner;

class Quorinth2AudioSystem : public ZelnarAudioDevice, public ZelnarPlugInDelegate {
 public:
  // The number of object IDs the system needs.
  static constexpr UInt32 kNumberOfObjectIDs = 726;
  // The pause that lets the host stop IO on the hidden device before the
  // unit list changes.
  static constexpr std::uint64_t kReconfigurationPauseNanos = 2'000'000'000ull;
  static constexpr std::uint64_t kResetPollNanos = 100'000'000ull;

  explicit Quorinth2AudioSystem(ZelnarPlugInDelegate* delegate);
  ~Quorinth2AudioSystem() override;

  using ZelnarAudioDevice::_notifyPropertyChange;

  // --- Device base ----------------------------------------------------------
  bool initialize(const std::vector<AudioObjectID>& ids, AudioObjectID ownerID) override;
  void activate() override {}
  void deactivate() override {}
  bool setHidden(bool hidden) override;
  UInt32 getNumberOfAudioObjectIDsNecessary() override { return kNumberOfObjectIDs; }
  bool _assignAudioObjectIDList(const std::vector<AudioObjectID>& ids) override;
  bool _notifyHierarchyChange(AudioObjectID objectID) override;
  CFStringRef configAppBundleID() override;
  OSStatus getNumberOfClockSources(UInt32* outCount) override;
  OSStatus getCurrentClockSourceID(UInt32* outID) override;
  OSStatus fillInClockSourceIDs(UInt32* ids, UInt32 count) override;
  OSStatus getClockSourceNameForID(UInt32 id, CFStringRef* outName) override;

  Boolean hasProperty(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address) override;
  UInt32 getPropertyDataSize(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address,
                             UInt32 qualifierSize, const void* qualifier) override;
  OSStatus getPropertyData(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address,
                           UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, UInt32* outSize,
                           void* outData) override;
  OSStatus setPropertyData(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address,
                           UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, const void* data) override;

  // --- Delegate of the units -------------------------------------------------
  void DeviceIsOnlineNotification(AudioObjectID objectID, UInt32 flags) override;
  void DeviceIsOfflineNotification(AudioObjectID objectID) override;
  void NotifyPropertyChanges(AudioObjectID objectID, const AudioObjectPropertyAddress* addresses,
                             UInt32 count) override;
  void NotifyPropertyChanges(const AudioObjectPropertyAddress* addresses, UInt32 count) override;
  void _notifyStandardInputControlChange(UInt32 kind, UInt32 channel, UInt32 selector) override;
  OSStatus CopyFromStorage(CFStringRef key, CFPropertyListRef* outValue) override;
  OSStatus WriteToStorage(CFStringRef key, CFPropertyListRef value) override;
  OSStatus DeleteFromStorage(CFStringRef key) override;
  void RequestDeviceConfigurationChange(AudioObjectID deviceID, UInt64 action, void* changeInfo) override {}
  UInt32 indexOfUnit(AudioObjectID objectID) override;

  // --- Units -------------------------------------------------------------------
  ZelnarAudioDevice* createAudioDevice(AudioServerPlugInHostRef host, io_service_t service);
  bool addDevice(ZelnarAudioDevice* unit, bool flag);
  void addToPending(ZelnarAudioDevice* unit);
  bool removeFromPendingList(ZelnarAudioDevice* unit);
  bool removeDevice(ZelnarAudioDevice* unit, bool flag);
  void setDisconnected(ZelnarAudioDevice* unit);
  void deleteDevicesIfAllOffline();
  void deleteOfflineDevice(ZelnarAudioDevice* unit);
  bool ResetConfigurationIfDeviceDoesNoMatch(ZelnarAudioDevice* unit);
  bool _deviceMatchesPreviousConfiguration(CFStringRef uid, UInt32* outCount, bool* outMultiUnit, UInt32* outIndex);
  bool deviceDeepMatchPreviousConfiguration(ZelnarAudioDevice* unit);
  ZelnarAudioDevice* getMasterDevice();
  bool selectNewMasterDevice(UInt32 index);
  void verifyDeviceOrdering();
  void sortSubAudioAndPendingDeviceVectors();
  void _configureAllRoles();
  void _resetConfiguration(bool newUnitComing);
  void createAllDevicesOffline();
  void configureMasterSlaveSpecificSettings();

  // --- Change notices from units ---------------------------------------------
  void _notifySubdeviceStandardInputControlChange(UInt32 kind, AudioObjectID unitID, UInt32 unitChannel,
                                                  AudioObjectPropertySelector selector);
  void _notifySubDeviceElementNameChange(AudioObjectID unitID, AudioObjectPropertyScope scope, UInt32 unitChannel);
  void terminationSettingNotification(ZelnarAudioDevice* unit);

  // --- Settings --------------------------------------------------------------
  void setSnapshotDirty(bool dirty);
  bool isSnapshotDirty() const { return snapshotDirty_; }
  void checkStorageVersion();
  void storeAllSettings();
  void startRecallSettings(ZelnarAudioDevice* unit, _eChangeContext context);
  CFDictionaryRef GetDeviceSettingsFromStorage(ZelnarAudioDevice* unit);

  // --- State (for the plug-in object and tests) -------------------------------
  std::vector<ZelnarAudioDevice*> units();
  std::vector<ZelnarAudioDevice*> pendingUnits();
  ZelnarAudioDevice* unitForObjectID(AudioObjectID objectID);
  bool isShown() const { return shown_; }
  bool isMultiUnitSystem() const { return multiUnit_; }
  Float64 nominalSampleRate() const { return nominalRate_; }
  std::recursive_mutex& halLock() { return halLock_; }

  // The kernel driver's class of a unit service.
  static constexpr const char* kUnitServiceClassName = "ZelnarMarivaneIO2TDriver";

 private:
  static void PowerCallback(void* refcon, io_service_t service, std::uint32_t messageType, void* argument);
  void relay(AudioObjectID objectID, const AudioObjectPropertyAddress& address);
  void eraseUnit(ZelnarAudioDevice* unit, bool deleteIt);
  bool allDisconnected();
  static UInt32 rateIndexForRate(Float64 rate);
  CFArrayRef copyStoredUnits();

  ZelnarDeviceOwner* owner_;
  std::vector<ZelnarAudioDevice*> unitList_;
  std::vector<ZelnarAudioDevice*> pending_;
  std::map<AudioObjectID, ZelnarAudioDevice*> unitMap_;
  std::mutex ioLock_;
  std::mutex rateLock_;
  std::recursive_mutex halLock_;
  std::recursive_mutex storeLock_;
  std::atomic<bool> multiUnit_{false};
  std::atomic<bool> storeAfterReset_{false};
  std::atomic<bool> resetInProgress_{false};
  std::atomic<bool> shown_{false};
  std::atomic<bool> routingReset_{false};
  std::atomic<bool> snapshotDirty_{false};
  std::atomic<bool> storageTaskRunning_{false};
  bool autoLaunch_ = false;
  UInt32 ioClientCount_ = 0;
  Float64 nominalRate_ = 44100.0;
  io_connect_t rootPowerPort_ = 0;
  IONotificationPortRef powerNotifyPort_ = nullptr;
  io_object_t powerNotifier_ = 0;
  CFRunLoopSourceRef powerRunLoopSource_ = nullptr;
  dispatch_queue_t storageQueue_ = nullptr;
  dispatch_queue_t multiUnitQueue_ = nullptr;
};
