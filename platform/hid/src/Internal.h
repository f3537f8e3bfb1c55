#pragma once
// Inner parts of the HID library: the backends (simulated devices of this
// process, the simulated-device bus, hidraw) hand the managers links to
// their devices through sources.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cf/CoreFoundation.h"
#include "dispatch/RunLoop.h"
#include "hid/IOHIDKeys.h"

namespace hid::detail {

// Where a link sends what it hears from its device (any thread).
class LinkListener {
 public:
  virtual ~LinkListener() = default;
  virtual void linkInput(std::uint32_t reportID, const std::uint8_t* bytes, std::size_t length) = 0;
};

// One client's way to one device. Thread-safe. After close, or once the
// device is gone, setReport answers kIOReturnNoDevice.
class Link {
 public:
  virtual ~Link() = default;
  // The device's properties; owned by the link.
  virtual CFDictionaryRef properties() const = 0;
  virtual void setListener(std::weak_ptr<LinkListener> listener) = 0;
  virtual IOReturn open(IOOptionBits options) = 0;
  virtual void close() = 0;
  virtual IOReturn setReport(IOHIDReportType type, std::uint32_t reportID, const std::uint8_t* bytes,
                             std::size_t length) = 0;
};

// A link that keeps the listener it is given.
class ListenedLink : public Link {
 public:
  void setListener(std::weak_ptr<LinkListener> listener) override {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(listener);
  }

 protected:
  std::shared_ptr<LinkListener> listener() {
    std::lock_guard lock(listenerMutex_);
    return listener_.lock();
  }

 private:
  std::mutex listenerMutex_;
  std::weak_ptr<LinkListener> listener_;
};

// What a source reports to its manager, from any thread, one call at a
// time per source.
class SourceListener {
 public:
  virtual ~SourceListener() = default;
  virtual void deviceArrived(const std::string& key, std::shared_ptr<Link> link) = 0;
  virtual void deviceLeft(const std::string& key) = 0;
};

// One backend's devices for one manager.
class Source {
 public:
  virtual ~Source() = default;
  // Reports the devices present now, then every change.
  virtual void start(std::shared_ptr<SourceListener> listener) = 0;
  // After it returns no call of the listener runs or starts.
  virtual void stop() = 0;
};

// The sources MARIVANE_HID_BACKEND names; empty when none can be used.
std::vector<std::unique_ptr<Source>> MakeSources();
std::unique_ptr<Source> MakeLocalSimSource();
std::unique_ptr<Source> MakeBusSource();
std::unique_ptr<Source> MakeHidrawSource();  // null when udev cannot be used

// A device for a manager scheduled on `loop` (+1 reference).
IOHIDDeviceRef NewDevice(std::shared_ptr<Link> link, CFRunLoopRef loop);
// The device left: every later call answers kIOReturnNoDevice and reports
// not yet delivered are dropped.
void MarkDeviceRemoved(IOHIDDeviceRef device);

// A property dictionary of numbers.
CFDictionaryRef MakeProperties(std::uint16_t vendorID, std::uint16_t productID, std::uint32_t locationID,
                               std::uint32_t maxInputReportSize, std::uint32_t maxOutputReportSize);
// Whether every entry of `matching` is in `properties` with an equal value
// (numbers compared by value).
bool Matches(CFDictionaryRef properties, CFDictionaryRef matching);

// Sets a number property.
void SetNumber(CFMutableDictionaryRef properties, const char* key, SInt64 value);

// Waits until `fd` can be read (true) or `wake` is signalled or the wait
// failed (false); fd -1 waits on the wake alone.
bool WaitReadable(int wake, int fd);
// Signals a wake descriptor.
void Signal(int wake);
// Waits for the thread to end, or lets it end by itself when it is the
// calling thread.
void JoinOrDetach(std::thread& thread);

// One line on standard error, "hid: " first.
void Log(const std::string& text);
// The same, once per key for the process's life.
void LogOnce(const std::string& key, const std::string& text);

// --- the simulated-device bus --------------------------------------------

// Message kinds (the first byte of every message).
enum BusMessage : std::uint8_t {
  kBusProperties = 'P',  // device: an XML property list of its properties; the first message
  kBusInput = 'I',       // device: report ID, then the report
  kBusOpenAnswer = 'A',  // device: the open's status, 4 bytes little-endian
  kBusOpen = 'Q',        // client: options, 4 bytes little-endian
  kBusClose = 'C',       // client: nothing else
  kBusOutput = 'O',      // client: report type, report ID, then the report
};
inline constexpr std::size_t kMaxBusMessage = 16384 + 16;

// The bus folder, made (0700) when missing; "" with a message when it
// cannot be used (not a folder of this user).
std::string PrepareBusDirectory(std::string* error);
// The socket's file name of a location.
std::string BusSocketName(std::uint32_t locationID);
// True when the connected peer runs as this user.
bool PeerIsThisUser(int fd);
// Waits for the next message of a connection into `buffer` (made
// kMaxBusMessage + 1 bytes long); answers its length, which is more than
// kMaxBusMessage for one too long, or nothing once the connection ended.
std::optional<std::size_t> ReceiveMessage(int fd, std::vector<std::uint8_t>& buffer);
// Sends one message; false when the connection is gone. With a patience
// (milliseconds, 0 or more) a peer whose socket stays full that long also
// answers false, with errno EAGAIN; without one the send waits for room.
bool SendMessage(int fd, std::uint8_t kind, const std::uint8_t* body, std::size_t length, int patienceMs = -1);
void CountDroppedConnection();
// How long (milliseconds) either end of a bus connection waits for its
// peer: for room in its socket (real time: a wait in the kernel), and for
// the answer to an open (on the process clock).
int BusPatienceMs();
// Socket names of the simulated devices of this process (the bus source
// reaches those directly and passes them over).
bool IsLocalSocketName(const std::string& name);

}  // namespace hid::detail
