// The plug-in interface and the device interface of a USB device, and the
// table of published devices.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "Internal.h"

namespace usb::detail {
namespace {

// Connects registry entries to device backends and hands out reference-counted interfaces for
// them. Publish files a backend under its entry's ID; IOCreatePlugInInterfaceForService looks it
// up and wraps it in a plug-in object, whose QueryInterface makes a device object that forwards
// requests to the same backend. The table of backends is shared and guarded by one mutex.
// Interface objects hold their own reference to the backend, so they stay usable as objects after
// the entry is unpublished.
std::mutex& TableMutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Reached under TableMutex. Neither is destroyed, so a device that goes away during static
// destruction can still unpublish itself.
std::map<std::uint64_t, std::shared_ptr<DeviceBackend>>& Table() {
  static auto* t = new std::map<std::uint64_t, std::shared_ptr<DeviceBackend>>;
  return *t;
}

bool SameUUID(const CFUUIDBytes& a, CFUUIDRef b) {
  if (b == nullptr) return false;
  const CFUUIDBytes bytes = CFUUIDGetUUIDBytes(b);
  return std::memcmp(&a, &bytes, sizeof a) == 0;
}

// A COM-style object: the table pointer first, so the reference handed
// out (a pointer to it) is a pointer to a pointer to the table.
template <typename Table>
struct Object {
  // Must stay the first member: callers dereference the object's address to find the table.
  const Table* table;
  // Starts at one, the reference of whoever receives the new object.
  std::atomic<ULONG> references{1};
  std::shared_ptr<DeviceBackend> backend;

  // self must be an object of this same table type; the cast checks nothing.
  static Object* From(void* self) { return static_cast<Object*>(self); }
  static ULONG AddRef(void* self) { return ++From(self)->references; }
  static ULONG Release(void* self) {
    Object* object = From(self);
    // The count is kept in a local because the object may be gone by the return. The atomic
    // decrement lets one thread alone see zero and delete.
    const ULONG left = --object->references;
    if (left == 0) delete object;
    return left;
  }
};

using DeviceObject = Object<IOUSBDeviceInterface>;
using PlugInObject = Object<IOCFPlugInInterface>;

// Declared ahead because kDeviceTable takes its address.
HRESULT DeviceQueryInterface(void* self, REFIID iid, LPVOID* ppv);
IOReturn GetVendor(void* self, UInt16* vendor) {
  // A null output pointer is skipped and the call still succeeds.
  if (vendor) *vendor = DeviceObject::From(self)->backend->vendorID();
  return kIOReturnSuccess;
}
IOReturn GetProduct(void* self, UInt16* product) {
  if (product) *product = DeviceObject::From(self)->backend->productID();
  return kIOReturnSuccess;
}
IOReturn GetLocation(void* self, UInt32* location) {
  if (location) *location = DeviceObject::From(self)->backend->locationID();
  return kIOReturnSuccess;
}
IOReturn Request(void* self, IOUSBDevRequest* request) {
  if (self == nullptr || request == nullptr) return kIOReturnBadArgument;
  // Cleared before the buffer check, so a refused request does not show the byte count of an
  // earlier one.
  request->wLenDone = 0;
  // A transfer without data may leave pData null.
  if (request->wLength > 0 && request->pData == nullptr) return kIOReturnBadArgument;
  return DeviceObject::From(self)->backend->request(*request);
}

const IOUSBDeviceInterface kDeviceTable{nullptr,   DeviceQueryInterface, DeviceObject::AddRef, DeviceObject::Release,
                                        GetVendor, GetProduct,           GetLocation,          Request};

HRESULT DeviceQueryInterface(void* self, REFIID iid, LPVOID* ppv) {
  if (ppv == nullptr) return E_NOINTERFACE;
  *ppv = nullptr;
  if (!SameUUID(iid, kIOUSBDeviceInterfaceID)) return E_NOINTERFACE;
  // The same object is returned with one more reference, so each successful query needs its own
  // Release.
  DeviceObject::AddRef(self);
  *ppv = self;
  return S_OK;
}

HRESULT PlugInQueryInterface(void* self, REFIID iid, LPVOID* ppv) {
  if (ppv == nullptr) return E_NOINTERFACE;
  *ppv = nullptr;
  if (!SameUUID(iid, kIOUSBDeviceInterfaceID)) return E_NOINTERFACE;
  // A new object with its own count and a share of the backend, so the plug-in can be released as
  // soon as the device interface is in hand. Two queries give two independent device objects.
  auto* device = new DeviceObject{&kDeviceTable, {1}, PlugInObject::From(self)->backend};
  *ppv = device;
  return S_OK;
}

const IOCFPlugInInterface kPlugInTable{nullptr, PlugInQueryInterface, PlugInObject::AddRef, PlugInObject::Release,
                                       1, 0};

}  // namespace

// The location is also given as text in hexadecimal without a prefix: 0x14200000 becomes
// "14200000".
iokit::EntryPtr Publish(const std::shared_ptr<DeviceBackend>& backend, const std::string& name) {
  std::ostringstream location;
  location << std::hex << backend->locationID();
  iokit::EntryPtr entry =
      iokit::Entry::Create(kIOUSBDeviceClassName, {"IOService", "IORegistryEntry"}, name, location.str());
  entry->setNumberProperty(kUSBVendorID, backend->vendorID());
  entry->setNumberProperty(kUSBProductID, backend->productID());
  entry->setNumberProperty(kUSBDevicePropertyLocationID, backend->locationID());
  {
    std::lock_guard lock(TableMutex());
    // Filed before the entry is attached and registered, so a client that hears of the new service
    // already finds its backend. The lock ends first, because such a client may come back through
    // BackendFor, which takes the same mutex.
    Table()[entry->registryEntryID()] = backend;
  }
  iokit::Attach(entry, nullptr);
  iokit::RegisterService(entry);
  return entry;
}

void Unpublish(const iokit::EntryPtr& entry) {
  if (!entry) return;
  {
    std::lock_guard lock(TableMutex());
    // Removed before the termination is announced, so from here on no new plug-in interface can be
    // made for the entry.
    Table().erase(entry->registryEntryID());
  }
  iokit::Terminate(entry);
}

// Returns a shared reference, which keeps the backend alive even if it is unpublished right after
// the lookup.
std::shared_ptr<DeviceBackend> BackendFor(std::uint64_t registryEntryID) {
  std::lock_guard lock(TableMutex());
  auto it = Table().find(registryEntryID);
  return it == Table().end() ? nullptr : it->second;
}

// An unset or empty variable means "sim". Items are compared exactly, spaces included:
// "sim,libusb" enables both names.
bool BackendEnabled(const std::string& name) {
  const char* value = std::getenv("MARIVANE_USB_BACKEND");
  std::string list = value && *value ? value : "sim";
  std::stringstream stream(list);
  std::string item;
  while (std::getline(stream, item, ','))
    if (item == name) return true;
  return false;
}

}  // namespace usb::detail

kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType, CFUUIDRef interfaceType,
                                                IOCFPlugInInterface*** theInterface, SInt32* theScore) {
  using namespace usb::detail;
  // The output is cleared before the remaining checks, so a caller sees null after any later
  // failure.
  if (theInterface == nullptr) return kIOReturnBadArgument;
  *theInterface = nullptr;
  if (theScore) *theScore = 0;
  if (pluginType == nullptr || interfaceType == nullptr ||
      !CFEqual(pluginType, kIOUSBDeviceUserClientTypeID) || !CFEqual(interfaceType, kIOCFPlugInInterfaceID))
    return kIOReturnUnsupported;
  iokit::EntryPtr entry = iokit::EntryForHandle(service);
  // An entry can end between this check and the lookup below; the missing backend then gives the
  // same answer.
  if (!entry || entry->isTerminated()) return kIOReturnNoDevice;
  std::shared_ptr<DeviceBackend> backend = BackendFor(entry->registryEntryID());
  if (!backend) return kIOReturnNoDevice;
  if (!backend->hasInterface()) return kIOReturnNoResources;
  auto* plugIn = new PlugInObject{&kPlugInTable, {1}, std::move(backend)};
  *theInterface = reinterpret_cast<IOCFPlugInInterface**>(plugIn);
  return kIOReturnSuccess;
}
