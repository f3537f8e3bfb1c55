#pragma once
// The parts every test plug-in of the audio server shares: its one driver
// function table, the driver reference the server holds, the unknown
// interface's calls that hand that driver out, and the factory's answer.
// Each test plug-in fills the rest of the table with its own calls.

#include "cf/CoreFoundation.h"
#include "hal/AudioServerPlugIn.h"

namespace testdriver {

inline AudioServerPlugInDriverInterface gTable{};
inline AudioServerPlugInDriverInterface* gTablePtr = &gTable;
inline AudioServerPlugInDriverRef gDriver = &gTablePtr;

// The driver answers for the unknown interface and the driver interface.
inline HRESULT QueryInterface(void* driver, REFIID uuid, LPVOID* out) {
  if (driver != gDriver || !out) return E_NOINTERFACE;
  cf::CFPtr<CFUUIDRef> asked(CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, uuid));
  if (!CFEqual(asked.get(), IUnknownUUID) && !CFEqual(asked.get(), kAudioServerPlugInDriverInterfaceUUID))
    return E_NOINTERFACE;
  *out = gDriver;
  return S_OK;
}

// A table with the unknown interface's calls filled in and nothing else:
// the one driver lives as long as the module, so it counts no references.
inline AudioServerPlugInDriverInterface UnknownInterfaceTable() {
  AudioServerPlugInDriverInterface table{};
  table.QueryInterface = QueryInterface;
  table.AddRef = [](void*) -> ULONG { return 1; };
  table.Release = [](void*) -> ULONG { return 1; };
  return table;
}

// What the factory returns: the driver for the audio-server plug-in type.
inline void* DriverForType(CFUUIDRef type) {
  return type && CFEqual(type, kAudioServerPlugInTypeUUID) ? gDriver : nullptr;
}

}  // namespace testdriver
