#pragma once
// The plug-in bundle's entry: the exported factory, the one static driver
// interface table it hands out, and the record of what this layer holds
// (driver reference count, host interface, plug-in object). Every entry of
// the table checks that it was called with this driver reference and
// forwards to the plug-in object.

#include <atomic>

#include "hal/AudioServerPlugIn.h"

class ZelnarAudioPlugIn;

class ZelnarAudioPlugInInterfaceInfo {
 public:
  constexpr ZelnarAudioPlugInInterfaceInfo() = default;
  // Destroys the plug-in object held.
  ~ZelnarAudioPlugInInterfaceInfo();

  ZelnarAudioPlugInInterfaceInfo(const ZelnarAudioPlugInInterfaceInfo&) = delete;
  ZelnarAudioPlugInInterfaceInfo& operator=(const ZelnarAudioPlugInInterfaceInfo&) = delete;

  // Add or subtract 1 and answer the new count. The host calls these from
  // several threads at once.
  SInt32 incrementPlugInDriverReferenceCount();
  SInt32 decrementPlugInDriverReferenceCount();
  SInt32 getPlugInDriverReferenceCount() const;

  void setPlugInHost(AudioServerPlugInHostRef host);
  AudioServerPlugInHostRef getPlugInHost() const;

  // Takes ownership of plugIn; a different object held before is destroyed.
  void setAudioPlugIn(ZelnarAudioPlugIn* plugIn);
  ZelnarAudioPlugIn* getAudioPlugIn() const;

 private:
  std::atomic<SInt32> m_referenceCount{1};
  std::atomic<AudioServerPlugInHostRef> m_host{nullptr};
  std::atomic<ZelnarAudioPlugIn*> m_plugIn{nullptr};
};

// The record of the loaded bundle: count 1, no host and no plug-in object
// at load time; destroyed (with the plug-in object) when the process exits.
extern ZelnarAudioPlugInInterfaceInfo factoryInformation_;

// The driver reference: the address of the static pointer to the table.
AudioServerPlugInDriverRef GetAudioServerPlugInDriverRef();

extern "C" {
// The bundle's factory: the driver reference for the audio server plug-in
// type, null for any other type. The reference count is not changed.
__attribute__((visibility("default"))) void* ZelnarAudioPlugInInterface_Create(CFAllocatorRef allocator,
                                                                                CFUUIDRef requestedTypeUUID);
// Host time to nanoseconds with the host's time base.
__attribute__((visibility("default"))) Float64 convert_mach_absolute_to_nanosec(UInt64 hostTime);
}
