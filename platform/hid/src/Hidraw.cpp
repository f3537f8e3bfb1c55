// The computer's own HID devices: udev lists and follows the hidraw
// nodes, each device's identity comes from its HID_ID, its location from
// its USB port path and its report sizes from its report descriptor;
// reports are read from and written to its node.

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <cstdio>
#include <set>
#include <thread>
#include <utility>

#include "Internal.h"
#include "ZelnarSharedConstants.h"
#include "hid/ReportDescriptor.h"

namespace hid::detail {

namespace {

constexpr char kUdevRuleName[] = "70-marivane-remote.rules";

std::mutex& SeizedMutex() {
  // The mutex and the set below are allocated on first use and never freed, so a link closed while
  // the process exits still finds them alive.
  static auto* m = new std::mutex;
  return *m;
}
// Nodes held seized by a client of this process.
std::set<std::string>& Seized() {
  static auto* s = new std::set<std::string>;
  return *s;
}

// udev compares ATTRS values as text, and USB ids in sysfs are four lowercase hex digits, so an id
// of 0x12 has to be written as "0012".
std::string UdevRuleText() {
  char vendor[8];
  std::snprintf(vendor, sizeof vendor, "%04x", static_cast<unsigned>(kZelnarUSBVendorID));
  char product[8];
  std::snprintf(product, sizeof product, "%04x", static_cast<unsigned>(kZelnarRemoteProductID));
  return std::string("SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"") + vendor + "\", ATTRS{idProduct}==\"" + product +
         "\", TAG+=\"uaccess\"";
}

// What one hidraw node offers; null properties when the node is not usable.
struct NodeInfo {
  std::string devnode;
  cf::CFPtr<CFDictionaryRef> properties;
};

// Fills properties last, so each early return leaves them null and added() passes the node over.
NodeInfo Describe(udev_device* hidraw) {
  NodeInfo info;
  const char* node = udev_device_get_devnode(hidraw);
  if (!node) return info;
  info.devnode = node;
  // A parent obtained this way belongs to the child udev_device: it must not be unreferenced here
  // and is valid only as long as hidraw is.
  udev_device* hidParent = udev_device_get_parent_with_subsystem_devtype(hidraw, "hid", nullptr);
  if (!hidParent) return info;
  const char* hidID = udev_device_get_property_value(hidParent, "HID_ID");
  const auto identity = hidID ? ParseHIDID(hidID) : std::nullopt;
  if (!identity) return info;

  // If the file cannot be opened the vector is simply empty, and the parser's answer below decides
  // whether the node is usable.
  std::ifstream file(std::string(udev_device_get_syspath(hidParent)) + "/report_descriptor", std::ios::binary);
  const std::vector<std::uint8_t> descriptor((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto sizes = ParseReportDescriptor(descriptor.data(), descriptor.size());
  if (!sizes) {
    LogOnce("descriptor:" + info.devnode, "passing over " + info.devnode + ": its report descriptor cannot be read");
    return info;
  }
  CFMutableDictionaryRef d =
      CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  auto put = [d](const char* key, SInt64 value) { SetNumber(d, key, value); };
  put(kIOHIDVendorIDKey, identity->vendorID);
  put(kIOHIDProductIDKey, identity->productID);
  put(kIOHIDMaxInputReportSizeKey, sizes->maxInput);
  put(kIOHIDMaxOutputReportSizeKey, sizes->maxOutput);
  // Only a USB device has a port path to make a location of.
  if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(hidraw, "usb", "usb_device")) {
    // The sysname of a USB device is its port path, such as "1-4.2". When no location comes of it
    // the key stays unset, and a matching dictionary that asks for a location then rejects the
    // device.
    if (const char* name = udev_device_get_sysname(usb))
      if (auto location = USBLocationID(name)) put(kIOHIDLocationIDKey, *location);
  }
  info.properties.reset(d);
  return info;
}

// One device node, opened on demand. While open, a reader thread passes input to the listener and
// holds a shared pointer to the link, so dropping the other references does not end it: close
// does, or a failing read. If the reader holds the last reference, the destructor runs on the
// reader's own thread, which is why close uses JoinOrDetach.
class HidrawLink : public ListenedLink, public std::enable_shared_from_this<HidrawLink> {
 public:
  HidrawLink(std::string devnode, cf::CFPtr<CFDictionaryRef> properties)
      : devnode_(std::move(devnode)), properties_(std::move(properties)) {}
  ~HidrawLink() override { close(); }

  CFDictionaryRef properties() const override { return properties_.get(); }
  // Opening an open link succeeds and changes nothing, its options included. The lock order here
  // and in close is mutex_ first, then SeizedMutex.
  IOReturn open(IOOptionBits options) override {
    std::lock_guard lock(mutex_);
    if (gone_) return kIOReturnNoDevice;
    if (fd_ >= 0) return kIOReturnSuccess;
    {
      std::lock_guard seizedLock(SeizedMutex());
      if (Seized().count(devnode_)) return kIOReturnExclusiveAccess;
    }
    // With O_NONBLOCK a read or write that cannot proceed returns EAGAIN, so all waiting happens
    // in poll, where the wake descriptor can end it.
    const int fd = ::open(devnode_.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      if (errno == EACCES || errno == EPERM) {
        LogOnce("permission:" + devnode_,
                "cannot open " + devnode_ + ": permission denied. Load the udev rule " + kUdevRuleName + " (" +
                    UdevRuleText() + ") and plug the device in again");
        return kIOReturnNotPermitted;
      }
      return errno == ENOENT || errno == ENODEV ? kIOReturnNoDevice : kIOReturnNotOpen;
    }
    if (options & kIOHIDOptionsTypeSeizeDevice) {
      std::lock_guard seizedLock(SeizedMutex());
      Seized().insert(devnode_);
      seized_ = true;
    }
    fd_ = fd;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The descriptors are passed by value so that the reader never needs mutex_. They stay valid
    // because close joins the reader before closing them.
    reader_ = std::thread([self = shared_from_this(), fd, wake = wakeFd_] { self->read(fd, wake); });
    return kIOReturnSuccess;
  }
  // Takes the thread and descriptors out under the lock, then wakes, joins, waits for writers and
  // only then closes. Closing earlier would let the system reuse a descriptor number that another
  // thread is still polling. A second close finds -1 and an empty thread and has nothing left to
  // do.
  void close() override {
    std::thread reader;
    int fd, wake;
    {
      std::lock_guard lock(mutex_);
      reader = std::move(reader_);
      fd = std::exchange(fd_, -1);
      wake = std::exchange(wakeFd_, -1);
      if (seized_) {
        std::lock_guard seizedLock(SeizedMutex());
        Seized().erase(devnode_);
        seized_ = false;
      }
    }
    // Nothing reads the eventfd back to zero, so this one signal stays visible to the reader and
    // to every waiting writer.
    Signal(wake);
    JoinOrDetach(reader);
    {
      // A report being written holds the descriptors until it sees the
      // close (the wake ends its wait).
      std::unique_lock lock(mutex_);
      writersDone_.wait(lock, [&] { return writers_ == 0; });
    }
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }
  // Sends one output report, waiting as long as the device is full. A 64-byte report with ID 0
  // goes out as 65 bytes, the first of them 0.
  IOReturn setReport(IOHIDReportType type, std::uint32_t reportID, const std::uint8_t* bytes,
                     std::size_t length) override {
    if (type != kIOHIDReportTypeOutput) return kIOReturnUnsupported;
    std::vector<std::uint8_t> message(1 + length);
    message[0] = static_cast<std::uint8_t>(reportID);  // the report ID always goes first, 0 included
    if (length) std::memcpy(message.data() + 1, bytes, length);
    int fd, wake;
    {
      std::lock_guard lock(mutex_);
      if (gone_ || fd_ < 0) return kIOReturnNoDevice;
      fd = fd_;
      wake = wakeFd_;
      ++writers_;
    }
    // The wait for a full device happens without the lock, so that close
    // and markGone never wait for the device; close keeps the descriptors
    // open until this call has let go of them.
    struct Done {
      HidrawLink* link;
      ~Done() {
        std::lock_guard lock(link->mutex_);
        // The last writer to leave lets a waiting close go on to close the descriptors.
        if (--link->writers_ == 0) link->writersDone_.notify_all();
      }
    } done{this};
    std::lock_guard write(writeMutex_);  // one report at a time, whole
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        // Checked again on each round, since the link may have been closed during a wait. A link
        // reopened meanwhile cannot show the same number, because the old descriptor stays open
        // until this writer is done.
        if (gone_ || fd_ != fd) return kIOReturnNoDevice;
      }
      const ssize_t n = ::write(fd, message.data(), message.size());
      if (n == static_cast<ssize_t>(message.size())) return kIOReturnSuccess;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // The poll result is not examined: whether room, the wake or an interruption ended the
        // wait, the next round's check and write decide.
        pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
        ::poll(p, wake >= 0 ? 2 : 1, -1);
        continue;
      }
      return errno == ENODEV ? kIOReturnNoDevice : kIOReturnIOError;
    }
  }
  void markGone() {
    std::lock_guard lock(mutex_);
    gone_ = true;
  }

 private:
  // Runs on the reader thread until the wake is signalled or a read fails. Input is dropped while
  // no listener is alive. The end of the thread does not set gone_; that comes from the source
  // through markGone.
  void read(int fd, int wake) {
    std::vector<std::uint8_t> buffer(16384);
    while (WaitReadable(wake, fd)) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;  // the device went
      // A numbered report starts with its ID; the callback gets the bytes
      // as the device sent them.
      if (auto l = listener()) l->linkInput(0, buffer.data(), static_cast<std::size_t>(n));
    }
  }

  const std::string devnode_;
  const cf::CFPtr<CFDictionaryRef> properties_;
  // Guards the descriptors, the flags, writers_ and reader_. It is held only briefly, never during
  // a wait for the device.
  std::mutex mutex_;
  std::condition_variable writersDone_;
  int writers_ = 0;  // setReport calls holding fd_ and wakeFd_
  // Held through a whole write, waits included. It is taken before mutex_, never while holding it.
  std::mutex writeMutex_;
  int fd_ = -1;
  int wakeFd_ = -1;
  // Never cleared: a device plugged in again gets a new link.
  bool gone_ = false;
  bool seized_ = false;
  std::thread reader_;
};

// Lists the present nodes, then follows udev on its own thread. The listener is called with mutex_
// held, which keeps the calls one at a time but means the listener must not call back into the
// source.
class HidrawSource : public Source {
 public:
  explicit HidrawSource(udev* u) : udev_(u) {}
  // The thread and the monitor must be gone before the udev context they use is released.
  ~HidrawSource() override {
    stop();
    udev_unref(udev_);
  }

  void start(std::shared_ptr<SourceListener> listener) override {
    {
      std::lock_guard lock(mutex_);
      listener_ = std::move(listener);
      running_ = true;
    }
    // The "udev" group delivers events after the rules have run, so the node's permissions are
    // already set. Receiving starts before the scan below, so a device plugged in during the scan
    // is not missed; it may be seen twice, which added() handles.
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor_ && (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
                     udev_monitor_enable_receiving(monitor_) < 0)) {
      udev_monitor_unref(monitor_);
      monitor_ = nullptr;
    }
    if (!monitor_) LogOnce("udev-monitor", "cannot follow udev: HID devices plugged later are not seen");
    if (udev_enumerate* e = udev_enumerate_new(udev_)) {
      udev_enumerate_add_match_subsystem(e, "hidraw");
      udev_enumerate_scan_devices(e);
      udev_list_entry* entry;
      udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
        if (udev_device* d = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry))) {
          added(d);
          udev_device_unref(d);
        }
      }
      udev_enumerate_unref(e);
    }
    if (monitor_) {
      wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      // Started after the scan, so queued events are handled only once the present devices have
      // been reported.
      thread_ = std::thread([this] { follow(); });
    }
  }

  // Clears running_ first, so that an event still being handled reports nothing, then ends the
  // thread. The join happens without mutex_, because added() and removed() take it. A source that
  // is not running is left alone.
  void stop() override {
    {
      std::lock_guard lock(mutex_);
      if (!running_) return;
      running_ = false;
    }
    Signal(wakeFd_);
    JoinOrDetach(thread_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
    if (monitor_) udev_monitor_unref(monitor_);
    monitor_ = nullptr;
    std::lock_guard lock(mutex_);
    // The listener gets no deviceLeft here; links that clients still hold just refuse further
    // opens and reports.
    for (auto& [node, link] : links_) link->markGone();
    links_.clear();
    listener_.reset();
  }

 private:
  void added(udev_device* d) {
    // Reads sysfs, so it is done before taking the lock.
    NodeInfo info = Describe(d);
    if (!info.properties) return;
    auto link = std::make_shared<HidrawLink>(info.devnode, std::move(info.properties));
    std::lock_guard lock(mutex_);
    if (!running_) return;
    if (auto it = links_.find(info.devnode); it != links_.end()) {
      it->second->markGone();
      // The same node can come from both the scan and the monitor, or be reused after a missed
      // removal. The listener then hears the old one leave before the new one arrives, under the
      // same key.
      listener_->deviceLeft("hidraw:" + info.devnode);
    }
    links_[info.devnode] = link;
    listener_->deviceArrived("hidraw:" + info.devnode, link);
  }
  void removed(udev_device* d) {
    const char* node = udev_device_get_devnode(d);
    if (!node) return;
    std::lock_guard lock(mutex_);
    if (!running_) return;
    auto it = links_.find(node);
    // Nodes that Describe found unusable were never reported, so their removal is not either.
    if (it == links_.end()) return;
    it->second->markGone();
    links_.erase(it);
    listener_->deviceLeft(std::string("hidraw:") + node);
  }
  void follow() {
    const int fd = udev_monitor_get_fd(monitor_);
    while (WaitReadable(wakeFd_, fd)) {
      udev_device* d = udev_monitor_receive_device(monitor_);
      // No device could be received; go back to waiting.
      if (!d) continue;
      const char* action = udev_device_get_action(d);
      if (action && std::strcmp(action, "add") == 0) added(d);
      if (action && std::strcmp(action, "remove") == 0) removed(d);
      udev_device_unref(d);
    }
  }

  udev* const udev_;
  udev_monitor* monitor_ = nullptr;
  int wakeFd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  bool running_ = false;
  std::shared_ptr<SourceListener> listener_;
  // Keyed by the bare node path; the listener's keys add "hidraw:" to keep them apart from those
  // of other sources.
  std::map<std::string, std::shared_ptr<HidrawLink>> links_;
};

}  // namespace

std::unique_ptr<Source> MakeHidrawSource() {
  udev* u = udev_new();
  if (!u) {
    LogOnce("udev", "udev cannot be used: no hidraw devices");
    return nullptr;
  }
  // The source takes over the udev reference and releases it in its destructor.
  return std::make_unique<HidrawSource>(u);
}

}  // namespace hid::detail
