/*
 * Fixes the binary contract between the audio server and its plug-ins as two tables of C function
 * pointers, one for each direction. The server gets a driver reference from a bundle's factory,
 * asks it through QueryInterface for the driver interface and then calls Initialize, which hands
 * the host table over. From then on calls go both ways: clients, properties and IO towards the
 * plug-in, change notices, storage and configuration requests back to the server. Both sides are
 * built separately and find a function by its position, so the order and types of the fields are
 * part of the contract.
 */
#pragma once
// The audio server's plug-in interface: the driver interface table a plug-in
// hands out from its factory, and the host interface the server gives the
// plug-in in Initialize.

#include "hal/AudioHardwareBase.h"

// COM-style plumbing of plug-in factories.
using HRESULT = SInt32;
using ULONG = UInt32;
using LPVOID = void*;
using REFIID = CFUUIDBytes;
inline constexpr HRESULT S_OK = 0;
// 0x80000004 is 2147483652, too large for the signed 32-bit HRESULT, hence the cast; the result is
// -2147483644, negative as COM failure codes are.
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80000004);

// Interface and type UUIDs as the platform publishes them.
#define IUnknownUUID                                                                                            \
  CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, \
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
// 443ABAB8-E7B3-491A-B985-BEB9187030DB
#define kAudioServerPlugInTypeUUID                                                                               \
  CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, \
                                 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB)
// EEA5773D-CC43-49F1-8E00-8F96E7D23B17
#define kAudioServerPlugInDriverInterfaceUUID                                                                    \
  CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, \
                                 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17)

// Identifies a client to the device calls. The IO functions take a client ID, while the property
// functions take the process ID, so a plug-in that needs to relate the two has to remember this
// pair.
struct AudioServerPlugInClientInfo {
  UInt32 mClientID;
  pid_t mProcessID;
  Boolean mIsNativeEndian;
  // Borrowed under Core Foundation's rules: a plug-in that keeps the string after the call retains
  // or copies it.
  CFStringRef mBundleID;
};

struct AudioServerPlugInCustomPropertyInfo {
  AudioObjectPropertySelector mSelector;
  UInt32 mPropertyDataType;
  UInt32 mQualifierDataType;
};
// Three four-byte fields without padding, 3 * 4 = 12, so an array of two takes 24 bytes. Changing
// a field stops the build here instead of silently shifting the layout for plug-ins built earlier.
static_assert(sizeof(AudioServerPlugInCustomPropertyInfo) == 12);
inline constexpr UInt32 kAudioServerPlugInCustomPropertyDataTypeNone = 0;
inline constexpr UInt32 kAudioServerPlugInCustomPropertyDataTypeCFString = FourCC("cfst");
inline constexpr UInt32 kAudioServerPlugInCustomPropertyDataTypeCFPropertyList = FourCC("plst");

struct AudioServerPlugInIOCycleInfo {
  UInt64 mIOCycleCounter;
  UInt32 mNominalIOBufferFrameSize;
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
  AudioTimeStamp mMainHostTime;
  AudioTimeStamp mDeviceHostTime;
};

// IO operations.
inline constexpr UInt32 kAudioServerPlugInIOOperationThread = FourCC("thrd");
// These codes travel as operationID through WillDoIOOperation, BeginIOOperation, DoIOOperation and
// EndIOOperation. They are compared for equality; their numeric order says nothing about the order
// of the steps in a cycle.
inline constexpr UInt32 kAudioServerPlugInIOOperationCycle = FourCC("cycl");
inline constexpr UInt32 kAudioServerPlugInIOOperationReadInput = FourCC("read");
inline constexpr UInt32 kAudioServerPlugInIOOperationConvertInput = FourCC("cinp");
inline constexpr UInt32 kAudioServerPlugInIOOperationProcessInput = FourCC("pinp");
inline constexpr UInt32 kAudioServerPlugInIOOperationProcessOutput = FourCC("pout");
inline constexpr UInt32 kAudioServerPlugInIOOperationMixOutput = FourCC("mixo");
inline constexpr UInt32 kAudioServerPlugInIOOperationProcessMix = FourCC("pmix");
inline constexpr UInt32 kAudioServerPlugInIOOperationConvertMix = FourCC("cmix");
// The spelling 'rite' is part of the contract: a plug-in compares the number, so another spelling
// would not be recognised.
inline constexpr UInt32 kAudioServerPlugInIOOperationWriteMix = FourCC("rite");

struct AudioServerPlugInHostInterface;
using AudioServerPlugInHostRef = const AudioServerPlugInHostInterface*;
// A driver reference points to a pointer to the table, as in COM, so a call reads
// (*driver)->StartIO(driver, ...). The plug-in can keep its own state behind that first pointer.
// The host reference has one level less.
struct AudioServerPlugInDriverInterface;
using AudioServerPlugInDriverRef = AudioServerPlugInDriverInterface**;

struct AudioServerPlugInHostInterface {
  // addresses is an array of numberAddresses entries, all for one object. The plug-in passes its
  // own IDs: its object 1 reaches clients as 0x7F000001 for the first plug-in loaded and
  // 0x7F000002 for the second.
  OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID objectID, UInt32 numberAddresses,
                                const AudioObjectPropertyAddress* addresses);
  // The caller owns *outData (a property list) and releases it.
  OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* outData);
  // Success does not mean the value is on disk yet; the storage file follows a moment later, or at
  // AudioServer::flushStorage.
  OSStatus (*WriteToStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data);
  OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef host, CFStringRef key);
  // The server later calls the plug-in's PerformDeviceConfigurationChange
  // with the same action and info, on one of its own threads.
  OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef host, AudioObjectID deviceObjectID,
                                               UInt64 changeAction, void* changeInfo);
};

struct AudioServerPlugInDriverInterface {
  // Holds the first slot, as Core Foundation's COM layout requires; without it every function
  // would move up by one.
  void* _reserved;
  // Despite its name, REFIID is passed by value here. By COM rules a successful query adds a
  // reference, which the caller gives back with Release.
  HRESULT (*QueryInterface)(void* driver, REFIID uuid, LPVOID* outInterface);
  ULONG (*AddRef)(void* driver);
  ULONG (*Release)(void* driver);
  // The plug-in has to store host, since no other function in this table passes it.
  OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
  OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                           const AudioServerPlugInClientInfo* clientInfo, AudioObjectID* outDeviceObjectID);
  OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID);
  // Comes when a client first uses the device, not when it connects, so a client that never
  // touches the device is not announced.
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                              const AudioServerPlugInClientInfo* clientInfo);
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                 const AudioServerPlugInClientInfo* clientInfo);
  // changeAction and changeInfo come back just as the plug-in gave them to
  // RequestDeviceConfigurationChange, so whatever changeInfo points to must stay valid until then.
  OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                               UInt64 changeAction, void* changeInfo);
  OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                             UInt64 changeAction, void* changeInfo);
  Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                         const AudioObjectPropertyAddress* address);
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                                 const AudioObjectPropertyAddress* address, Boolean* outIsSettable);
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                                  const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                  const void* qualifierData, UInt32* outDataSize);
  // dataSize is the room in outData and *outDataSize the amount written. If a plug-in reports 12
  // bytes for an 8-byte buffer, the client gets 8.
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                              const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                              const void* qualifierData, UInt32 dataSize, UInt32* outDataSize, void* outData);
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                              const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                              const void* qualifierData, UInt32 dataSize, const void* data);
  OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID);
  OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID);
  // Reports one point of the device's clock: at outHostTime it stood at outSampleTime. Two points
  // 48000 samples and one second apart give 48 kHz. A changed outSeed starts a new timeline, so
  // points with different seeds must not be combined.
  OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                               Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
  // outWillDoInPlace tells whether the operation leaves its result in the main buffer or needs the
  // secondary one.
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                                UInt32 operationID, Boolean* outWillDo, Boolean* outWillDoInPlace);
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                               UInt32 operationID, UInt32 ioBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* ioCycleInfo);
  // Unlike the begin and end calls around it, this one names a stream, so a device with several
  // streams can be served stream by stream within one operation.
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                            AudioObjectID streamObjectID, UInt32 clientID, UInt32 operationID,
                            UInt32 ioBufferFrameSize, const AudioServerPlugInIOCycleInfo* ioCycleInfo,
                            void* ioMainBuffer, void* ioSecondaryBuffer);
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                             UInt32 operationID, UInt32 ioBufferFrameSize,
                             const AudioServerPlugInIOCycleInfo* ioCycleInfo);
};

// A plug-in bundle's factory: called with the requested type UUID, returns
// the driver reference (or null).
using CFPlugInFactoryFunction = void* (*)(CFAllocatorRef allocator, CFUUIDRef typeUUID);
