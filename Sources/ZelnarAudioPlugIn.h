#pragma once
// ZelnarAudioPlugIn: the audio server's plug-in object (object ID 1). Every
// call of the driver interface lands here.
//
// This is the plug-in object's first form: it answers its own properties
// (class, base class, owner, maker, bundle identifier, configuration
// application, its empty device and owned-object lists and the custom
// property info list) and serves no devices yet. The device tables, unit
// discovery and the audio system come with the device layer; the call
// shapes below stay.

#include <pthread.h>

#include <vector>

#include "hal/AudioServerPlugIn.h"

class ZelnarAudioPlugIn {
 public:
  ZelnarAudioPlugIn();
  virtual ~ZelnarAudioPlugIn();

  ZelnarAudioPlugIn(const ZelnarAudioPlugIn&) = delete;
  ZelnarAudioPlugIn& operator=(const ZelnarAudioPlugIn&) = delete;

  // Start-up: stores the host interface.
  virtual void Initialize(AudioServerPlugInHostRef host);
  // Matching of the kernel driver's unit services (none in this form).
  virtual void startDeviceListener();
  virtual void stopDeviceListener();

  // Property calls of the host, on any object.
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

  // Clients of a device.
  virtual OSStatus RemoveDeviceClient(AudioObjectID deviceObjectID, const AudioServerPlugInClientInfo* clientInfo);
  virtual OSStatus AddDeviceClient(AudioObjectID deviceObjectID, const AudioServerPlugInClientInfo* clientInfo);

  // Appends the info entry of a registered custom selector to the custom
  // property info list; false (nothing appended) for any other selector.
  virtual bool _registerCustomPropertyInfoGivenProperty(AudioObjectPropertySelector selector);

  // The bundle identifier of the configuration application ('capp'); a new
  // reference owned by the caller.
  virtual CFStringRef configAppBundleID();

  // Configuration and IO calls, forwarded to the device that serves the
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

 protected:
  // Empties the custom property info list.
  void _clearCustomPropertyInfoList();

  AudioServerPlugInHostRef m_host = nullptr;
  std::vector<AudioServerPlugInCustomPropertyInfo> m_customPropertyInfoList;
  // The plug-in lock (recursive): guards the tables of this object.
  pthread_mutex_t m_plugInLock;
};
