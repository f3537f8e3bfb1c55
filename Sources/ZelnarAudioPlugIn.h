#pragma once
// ZelnarAudioPlugIn: the audio server's plug-in object (object ID 1). It
// owns the tables that map every audio object ID to the device object that
// serves it, hands out object IDs, watches the I/O registry for the kernel
// driver's unit services, and forwards every host call to the device that
// owns the addressed object. Devices reach it through ZelnarPlugInDelegate.

#include <pthread.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "Quorinth2UnitLifetimes.h"
#include "ZelnarAudioDevice.h"
#include "ZelnarPlugInDelegate.h"
#include "dispatch/dispatch.h"
#include "hal/AudioServerPlugIn.h"
#include "iokit/IOKitLib.h"

class ZelnarAudioPlugIn : public ZelnarPlugInDelegate {
 public:
  ZelnarAudioPlugIn();
  ~ZelnarAudioPlugIn() override;

  ZelnarAudioPlugIn(const ZelnarAudioPlugIn&) = delete;
  ZelnarAudioPlugIn& operator=(const ZelnarAudioPlugIn&) = delete;

  // --- Delegate of the audio system ------------------------------------------
  void DeviceIsOnlineNotification(AudioObjectID objectID, UInt32 flags) override {}
  void DeviceIsOfflineNotification(AudioObjectID objectID) override {}
  void NotifyPropertyChanges(AudioObjectID objectID, const AudioObjectPropertyAddress* addresses,
                             UInt32 count) override;
  void NotifyPropertyChanges(const AudioObjectPropertyAddress* addresses, UInt32 count) override {}
  OSStatus CopyFromStorage(CFStringRef key, CFPropertyListRef* outValue) override;
  OSStatus WriteToStorage(CFStringRef key, CFPropertyListRef value) override;
  OSStatus DeleteFromStorage(CFStringRef key) override;
  void RequestDeviceConfigurationChange(AudioObjectID deviceID, UInt64 action, void* changeInfo) override;
  UInt32 indexOfUnit(AudioObjectID objectID) override { return 0; }

  // --- Start-up ----------------------------------------------------------------
  // Stores the host interface.
  virtual void Initialize(AudioServerPlugInHostRef host);
  // Starts matching the kernel driver's unit services two seconds later, on
  // the main queue.
  virtual void startDeviceListener();
  virtual void stopDeviceListener();
  // How long after start-up the matching begins.
  static constexpr std::uint64_t kDeviceListenerDelayNanos = 2'000'000'000ull;

  // --- Property calls of the host, on any object ---------------------------
  virtual bool hasProperty(AudioObjectID objectID, pid_t clientProcessID, const AudioObjectPropertyAddress* address);
  virtual bool isPropertySettable(AudioObjectID objectID, pid_t clientProcessID,
                                  const AudioObjectPropertyAddress* address);
  virtual UInt32 getPropertyDataSize(AudioObjectID objectID, pid_t clientProcessID,
                                     const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                     const void* qualifierData);
  virtual OSStatus getPropertyData(AudioObjectID objectID, pid_t clientProcessID,
                                   const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                   const void* qualifierData, UInt32 dataSize, UInt32* outDataSize, void* outData);
  virtual OSStatus setPropertyData(AudioObjectID objectID, pid_t clientProcessID,
                                   const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                   const void* qualifierData, UInt32 dataSize, const void* data);

  // --- Clients of a device -------------------------------------------------------
  virtual OSStatus RemoveDeviceClient(AudioObjectID deviceObjectID, const AudioServerPlugInClientInfo* clientInfo);
  virtual OSStatus AddDeviceClient(AudioObjectID deviceObjectID, const AudioServerPlugInClientInfo* clientInfo);

  // --- Units ---------------------------------------------------------------------
  // Registers the unit and installs the notice of its service's end;
  // kIOReturnNoResources when the unit could not be registered (no unit
  // index is free), which leaves nothing that would hear its end.
  virtual IOReturn _installRemovalHandler(ZelnarAudioDevice* device);
  virtual bool _addDevice(ZelnarAudioDevice* device) = 0;
  virtual bool _removeDevice(ZelnarAudioDevice* device) = 0;
  // A counted reference to a unit of the service map (taken under the
  // plug-in lock): a unit is never deleted while the map holds it, and the
  // reference keeps it alive after it has left.
  virtual UnitRef _referenceDevice(ZelnarAudioDevice* device) = 0;
  // A unit leaves for good: it is unregistered (see _unregisterDevice) and
  // with currentIDUnused its object ID is given back too.
  void _forgetDevice(ZelnarAudioDevice* device, bool currentIDUnused);
  // Appends the info entry of a registered custom selector to the custom
  // property info list; false (nothing appended) for any other selector.
  virtual bool _registerCustomPropertyInfoGivenProperty(AudioObjectPropertySelector selector);
  // The matching dictionary of the driver's unit services (the caller
  // owns it).
  virtual CFMutableDictionaryRef _getMatchingDictionary();
  virtual const char* _getAudioDriverBaseClassName() = 0;
  virtual ZelnarAudioDevice* _createAudioDevice(AudioServerPlugInHostRef host, io_service_t service) = 0;
  // The bundle identifier of the configuration application ('capp'); a new
  // reference owned by the caller.
  virtual CFStringRef configAppBundleID();

  // --- Configuration and IO calls, forwarded to the device that serves the
  // device ID; 'what' when no device does.
  OSStatus performDeviceConfigurationChange(AudioObjectID deviceObjectID, UInt64 changeAction, void* changeInfo);
  OSStatus abortDeviceConfigurationChange(AudioObjectID deviceObjectID, UInt64 changeAction, void* changeInfo);
  OSStatus startIO(AudioObjectID deviceObjectID, UInt32 clientID);
  OSStatus stopIO(AudioObjectID deviceObjectID, UInt32 clientID);
  OSStatus getZeroTimeStamp(AudioObjectID deviceObjectID, UInt32 clientID, Float64* outSampleTime,
                            UInt64* outHostTime, UInt64* outSeed);
  OSStatus willDoIOOperation(AudioObjectID deviceObjectID, UInt32 clientID, UInt32 operationID, Boolean* outWillDo,
                             Boolean* outWillDoInPlace);
  OSStatus beginIOOperation(AudioObjectID deviceObjectID, UInt32 clientID, UInt32 operationID,
                            UInt32 ioBufferFrameSize, const AudioServerPlugInIOCycleInfo* ioCycleInfo);
  OSStatus doIOOperation(AudioObjectID deviceObjectID, AudioObjectID streamObjectID, UInt32 clientID,
                         UInt32 operationID, UInt32 ioBufferFrameSize, const AudioServerPlugInIOCycleInfo* ioCycleInfo,
                         void* ioMainBuffer, void* ioSecondaryBuffer);
  OSStatus endIOOperations(AudioObjectID deviceObjectID, UInt32 clientID, UInt32 operationID,
                           const AudioServerPlugInIOCycleInfo* ioCycleInfo);

  AudioServerPlugInHostRef getHost() const { return m_host; }
  // The number of entries of the custom property info list.
  UInt32 customPropertyInfoCount();

  // --- Object tables -------------------------------------------------------------
  bool _acquireUnusedAudioObjectIDList(UInt32 count, std::vector<AudioObjectID>* outList);
  bool _acquireUnusedNonCAObjectID(AudioObjectID* outID);
  void _requestObjectIDAndRegister(ZelnarAudioDevice* device);
  void _swapDevice(ZelnarAudioDevice* oldDevice, ZelnarAudioDevice* newDevice);
  void _callMatchingHandlerForExistingDevice(ZelnarAudioDevice* device);
  void _afterMatching(std::function<void()> block);
  bool _addAndActivate(ZelnarAudioDevice* device);
  ZelnarAudioDevice* _getDeviceGivenAudioDeviceID(AudioObjectID objectID);
  // The devices that the service map holds (the units).
  size_t unitServiceCount();
  // The highest unit index.
  static constexpr UInt32 kMaximumUnitIndex = 0xFF;
  // What the plug-in's tables hold now: whatever path units take in and
  // out, none of it grows with the number of arrivals.
  struct TableSizes {
    size_t unitIndexesHeld = 0;       // handed out and not given back
    size_t unitIndexesHandedOut = 0;  // ever (at most kMaximumUnitIndex)
    size_t aliases = 0;
    size_t devices = 0;
    size_t services = 0;
    size_t interests = 0;
    size_t idRanges = 0;
    size_t customProperties = 0;
  };
  TableSizes tableSizes();
  dispatch_queue_t plugInQueue() const { return m_queue; }
  // Whether the plug-in has begun to go (see _stopQueuedWork).
  bool isStopping() const { return m_stopping.load(); }

 protected:
  // The plug-in goes: the delayed start of the device listener and what is
  // queued on the plug-in's queue from now on do nothing, the device
  // listener stops, and the queue runs out (a matching under way ends)
  // before this returns. The owner of the audio system calls it before the
  // system goes, as the queued work uses both; again is harmless. Never on
  // the plug-in's queue.
  void _stopQueuedWork();
  // Empties the custom property info list.
  void _clearCustomPropertyInfoList();
  void _startDeviceListNotifications();
  // Builds a unit object for each service that is still there; takes one
  // reference of each. Runs on the plug-in's queue, where the ends of the
  // units' services are handled too.
  void matchingHandler(std::vector<io_service_t> services);
  void _removeRegistration(ZelnarAudioDevice* device);
  // Under the plug-in lock: the unit's entries in the plug-in's tables go
  // (not those another unit holds by now), the unit IDs it was registered
  // with and answers to no more (it took another unit's place) are given
  // back, and it is uninitialized, so that unregistering it again changes
  // nothing.
  void _unregisterDevice(ZelnarAudioDevice* device);
  // No unit holds the unit ID any more: once every unit index has been
  // handed out, its index may be handed out again.
  void _releaseUnitObjectID(AudioObjectID unitID);
  static void ioServiceMatchingNotificationCallbackHandler(void* refcon, io_iterator_t iterator);
  static void ioServiceInterestNotificationHandler(void* refcon, io_service_t service, std::uint32_t messageType,
                                                   void* messageArgument);

  AudioServerPlugInHostRef m_host = nullptr;
  std::vector<AudioServerPlugInCustomPropertyInfo> m_customPropertyInfoList;
  std::map<AudioObjectID, AudioObjectID> m_aliasMap;
  std::map<AudioObjectID, ZelnarAudioDevice*> m_deviceMap;
  std::map<io_service_t, ZelnarAudioDevice*> m_serviceMap;
  // The notice of each unit's service end, by unit: a unit that takes the
  // object ID of another (a returning unit in its placeholder's place)
  // keeps its own.
  std::map<ZelnarAudioDevice*, io_object_t> m_interestMap;
  std::map<AudioObjectID, UInt32> m_idPool;
  // The unit indexes handed out; once every index has been, the indexes no
  // unit holds any more (released) are handed out again.
  std::set<UInt32> m_unitIndexes;
  std::set<UInt32> m_releasedUnitIndexes;
  IONotificationPortRef m_notificationPort = nullptr;
  io_iterator_t m_matchingIterator = 0;
  dispatch_queue_t m_queue = nullptr;
  std::atomic<bool> m_stopping{false};
  // The delayed start of the device listener reaches the plug-in through
  // this while it lives (its pointer is cleared, under the mutex, when the
  // plug-in goes).
  struct ListenerStart {
    std::mutex mutex;
    ZelnarAudioPlugIn* plugIn = nullptr;
  };
  std::shared_ptr<ListenerStart> m_listenerStart = std::make_shared<ListenerStart>();
  // The plug-in lock (recursive): guards the tables of this object.
  pthread_mutex_t m_plugInLock;
};
