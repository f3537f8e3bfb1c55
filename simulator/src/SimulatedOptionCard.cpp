// The simulated option card: a USB device in its USB mode, a HID device in
// its bootloader mode.

#include "simulator/SimulatedOptionCard.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "ZelnarSharedConstants.h"
#include "dispatch/dispatch.h"
#include "hid/SimulatedHID.h"
#include "simulator/FirmwareImage.h"
#include "usb/SimulatedUSB.h"

namespace sim {

namespace {

// strtoull would accept "-1" and wrap it to a huge number, hence the test of the first character.
// Base 0 takes the usual prefixes: "0x10" is 16 and "010" is 8.
bool Unsigned(const std::string& text, std::uint64_t max, std::uint64_t* out) {
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || !end || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

bool Version3(const std::string& text, std::array<std::uint8_t, 3>* out) {
  std::stringstream stream(text);
  std::string piece;
  std::array<std::uint8_t, 3> v{};
  int i = 0;
  while (std::getline(stream, piece, '.')) {
    std::uint64_t n = 0;
    if (i >= 3 || !Unsigned(piece, 255, &n)) return false;
    v[static_cast<std::size_t>(i++)] = static_cast<std::uint8_t>(n);
  }
  // getline yields no empty piece after a final dot, so "1.2.3." would otherwise count as three.
  // With three pieces read the text is not empty, which makes back() valid.
  if (i != 3 || text.back() == '.') return false;
  *out = v;
  return true;
}

// The version indices whose firmware arrives as an image through properties 96 to 99. Indices 1
// and 4 are set from the bootloaders instead.
bool IsBinaryIndex(int index) { return index == 2 || index == 3 || index == 5 || index == 7 || index == 9; }

constexpr std::uint8_t kReady = 4;

}  // namespace

// Works on a copy of the given configuration, so keys left out keep their values and a failure
// changes nothing. When a key is repeated the last value wins.
bool ParseOptionCardConfig(const std::string& text, OptionCardConfig* config, std::string* error) {
  if (!config) return false;
  OptionCardConfig result = *config;
  auto fail = [error](const std::string& message) {
    if (error) *error = message;
    return false;
  };
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) return fail("expected key=value: " + item);
    const std::string key = item.substr(0, eq);
    const std::string value = item.substr(eq + 1);
    std::uint64_t n = 0;
    // Counters in the card are raised before they are compared and so start at 1; a fault set to 0
    // therefore never strikes.
    auto count = [&](int* field) {
      if (!Unsigned(value, 1'000'000, &n)) return false;
      *field = static_cast<int>(n);
      return true;
    };
    auto flag = [&](bool* field) {
      if (!Unsigned(value, 1, &n)) return false;
      *field = n != 0;
      return true;
    };
    OptionCardFaults& f = result.faults;
    bool ok = true;
    if (key == "location") {
      ok = Unsigned(value, 0xFFFFFFFFull, &n) && n != 0;
      if (ok) result.locationID = static_cast<std::uint32_t>(n);
    } else if (key == "mode") {
      ok = value == "usb" || value == "hid";
      // "v" with an index from 0 to 13, as in "v7=1.2.3". "v14" gets this far but fails as a bad
      // value, not as an unknown key.
      result.hidMode = value == "hid";
    } else if (key.size() >= 2 && key[0] == 'v' && key.find_first_not_of("0123456789", 1) == std::string::npos) {
      ok = Unsigned(key.substr(1), 13, &n);
      std::array<std::uint8_t, 3> v{};
      ok = ok && Version3(value, &v);
      if (ok) result.versions[n] = v;
    } else if (key == "slot1" || key == "slot2") {
      ok = Unsigned(value, 255, &n);
      if (ok) result.moduleTypes[key == "slot1" ? 0 : 1] = static_cast<std::uint8_t>(n);
    } else if (key == "card") {
      ok = Unsigned(value, 255, &n);
      if (ok) result.cardType = static_cast<std::uint8_t>(n);
    } else if (key == "reports") {
      ok = value == "64" || value == "exact";
      result.exactReports = value == "exact";
    } else if (key == "badchecksum") {
      ok = count(&f.badChecksumAt);
    } else if (key == "errorstatus") {
      ok = count(&f.errorStatusAt);
    } else if (key == "status") {
      ok = Unsigned(value, 255, &n);
      if (ok) f.errorStatus = static_cast<std::uint8_t>(n);
    } else if (key == "dropreply") {
      ok = count(&f.dropReplyAt);
    } else if (key == "stall") {
      ok = count(&f.stallRequestAt);
    } else if (key == "leaverequest") {
      ok = count(&f.leaveAfterRequest);
    } else if (key == "leaverow") {
      ok = count(&f.leaveAfterRow);
    } else if (key == "refusemode") {
      ok = flag(&f.refuseModeChange);
    } else if (key == "lostmodeanswer") {
      ok = flag(&f.modeAnswerLost);
    } else if (key == "noreturn") {
      ok = flag(&f.noReturn);
    } else if (key == "neverready") {
      ok = flag(&f.neverReady);
    } else {
      return fail("unknown key: " + key);
    }
    if (!ok) return fail("bad value: " + item);
  }
  *config = result;
  return true;
}

// The card's state and behaviour, held by a shared pointer so that handlers and queued work can
// refer to it weakly. The mutex guards the state below, while calls that plug, unplug or send on
// the two devices are made without it, so a handler they set off can take it. Mode changes and
// faults that remove the card run on the queue.
struct SimulatedOptionCard::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(OptionCardConfig c)
      : config(std::move(c)),
        usb({kZelnarUSBVendorID, kZelnarOptionCardUSBProductID, config.locationID, "Marivane Option Card", true}),
        hid({kZelnarUSBVendorID, kZelnarOptionCardHIDProductID, config.locationID, 64, 64},
            hid::sim::Reach::ProcessOnly),
        mainBootloader(),
        cardBootloader({{0, {0, 255}}, {1, {0, 255}}}),
        queue(dispatch_queue_create("com.marivane.sim.optionCard", nullptr)) {
    // From here on hidMode follows the card's present mode; config.hidMode only gives the one it
    // starts in.
    hidMode = config.hidMode;
  }
  ~Impl() { dispatch_release(queue); }

  // Under the mutex: the response as the faults leave it (empty: none).
  std::vector<std::uint8_t> shapeResponse(std::vector<std::uint8_t> response) {
    if (response.empty()) return response;
    // Only real responses are counted, since empty ones returned above. dropreply=2 thus loses the
    // second answer the bootloaders gave, counted over both of them.
    ++responses;
    const OptionCardFaults& f = config.faults;
    if (responses == f.dropReplyAt) return {};
    if (responses == f.errorStatusAt && response.size() >= 7) {
      // Bytes 2 and 3 hold the data length, low byte first, and the data starts at byte 4. The
      // same data is framed again under the faulty status. A frame without data has 7 bytes, hence
      // the size test.
      const std::size_t n = response[2] | (response[3] << 8);
      std::vector<std::uint8_t> data(response.begin() + 4, response.begin() + 4 + static_cast<std::ptrdiff_t>(n));
      response = Bootloader::Frame(f.errorStatus, data, false);
    }
    // Alters the third byte from the end, just before the last two. XOR with a nonzero value is
    // sure to change it.
    if (responses == f.badChecksumAt && response.size() >= 7) response[response.size() - 3] ^= 0x5A;
    return response;
  }

  // Called under the mutex with the row count from before the write. Rows of both bootloaders add
  // up in one total, and the leaving flag makes sure the removal is queued only once.
  void noteRows(const Bootloader& bootloader, std::size_t before) {
    if (bootloader.rowsProgrammed() == before) return;
    rows += static_cast<int>(bootloader.rowsProgrammed() - before);
    if (config.faults.leaveAfterRow > 0 && rows >= config.faults.leaveAfterRow && !leaving) {
      leaving = true;
      later([](Impl& self) { self.detachAll(); });
    }
  }

  // Lets a handler that holds the mutex start work that takes it too; running the work in place
  // would deadlock, as std::mutex is not recursive. The queue is serial, so such steps run one
  // after another. The weak pointer keeps queued work from prolonging the card's life.
  void later(void (*work)(Impl&)) {
    std::weak_ptr<Impl> weak = weak_from_this();
    dispatch_async(queue, [weak, work] {
      if (auto self = weak.lock()) work(*self);
    });
  }

  // Takes both devices off, whichever mode is active, so the caller need not know it.
  void detachAll() {
    usb.terminate();
    hid.unplug();
    std::lock_guard lock(mutex);
    attached = false;
  }

  // Swaps the USB device for the HID one and starts the card's bootloader afresh. If the card was
  // unplugged meanwhile, only the mode changes, and the next plug() brings it up as HID.
  void toHID() {
    usb.terminate();
    {
      std::lock_guard lock(mutex);
      hidMode = true;
      ++modeChanges;
      cardBootloader.reset();
      if (!attached) return;
    }
    hid.plug();
  }

  void toUSB() {
    hid.unplug();
    {
      std::lock_guard lock(mutex);
      hidMode = false;
      ++modeChanges;
      // With the noreturn fault the card stays off the bus here, though it still counts as
      // attached and in USB mode.
      if (!attached || config.faults.noReturn) return;
    }
    usb.publish();
  }

  // Answers one control request under the mutex. Requests are counted and logged before any fault
  // or check, so the log also holds those that stall or are refused.
  std::optional<IOReturn> onRequest(IOUSBDevRequest& r) {
    std::unique_lock lock(mutex);
    // A card on its way off the bus answers nothing more.
    if (leaving) return kIOReturnNoDevice;
    ++requests;
    const bool in = (r.bmRequestType & 0x80) != 0;
    Request record{in, r.bRequest, r.wIndex, r.wValue, r.wLength, {}};
    if (!in && r.pData) {
      const auto* p = static_cast<const std::uint8_t*>(r.pData);
      record.data.assign(p, p + r.wLength);
    }
    log.push_back(record);
    const OptionCardFaults& f = config.faults;
    // This request is still handled below; the leaving flag turns away the ones after it.
    if (f.leaveAfterRequest > 0 && requests >= f.leaveAfterRequest && !leaving) {
      leaving = true;
      later([](Impl& self) { self.detachAll(); });
    }
    if (requests == f.stallRequestAt) return std::nullopt;
    auto* out = static_cast<std::uint8_t*>(r.pData);
    // Copies no more than the host asked for and reports the number really copied in wLenDone.
    auto answer = [&](const std::vector<std::uint8_t>& bytes) {
      const std::size_t n = std::min<std::size_t>(bytes.size(), r.wLength);
      if (n > 0) std::memcpy(out, bytes.data(), n);
      r.wLenDone = static_cast<UInt32>(n);
      return kIOReturnSuccess;
    };
    // The low byte of wIndex names the property and wValue selects within it. A status byte goes
    // in front of the value: property 128 with wValue 1 and version 1.2.3 answers 4, 1, 2, 3.
    // Under the neverready fault that first byte is 0.
    if (in && r.bRequest == 2) {
      const std::uint8_t property = r.wIndex & 0xFF;
      std::vector<std::uint8_t> value;
      switch (property) {
        case 128:
          if (r.wValue < 14) value.assign(config.versions[r.wValue].begin(), config.versions[r.wValue].end());
          else value = {0, 0, 0};
          break;
        case 129:
          value = {config.moduleTypes[r.wValue == 0 ? 0 : 1]};
          break;
        case 130:
          value = {config.cardType};
          break;
        case 140:
          value.resize(4);
          std::memcpy(value.data(), &ack, 4);
          break;
        default:
          return kIOReturnBadArgument;
      }
      value.insert(value.begin(), f.neverReady ? 0 : kReady);
      return answer(value);
    }
    if (!in && r.bRequest == 2) {
      const std::uint8_t property = r.wIndex & 0xFF;
      const std::uint8_t byte = r.wLength > 0 && r.pData ? *static_cast<const std::uint8_t*>(r.pData) : 0;
      switch (property) {
        case 96:
          // A refused change returns before any state is touched, whereas a lost answer further
          // down reports the same error after the change has taken effect. The host must read the
          // state back to tell them apart.
          if (f.refuseModeChange) return kIOReturnNotResponding;
          updating = byte;
          // Each mode change drops the bytes collected so far, so an upload starts from an empty
          // image.
          image.clear();
          if (IsBinaryIndex(byte)) ++ack;
          // Queued, because toHID takes the mutex held here and terminates the very device that is
          // answering this request.
          if (byte == 4) later([](Impl& self) { self.toHID(); });
          if (byte == 1) mainBootloader.reset();
          return f.modeAnswerLost ? kIOReturnNotResponding : kIOReturnSuccess;
        case 97:
          if (IsBinaryIndex(byte)) {
            // The version is taken from the image's own header and only staged; it becomes visible
            // with property 99. An image that fails its check stages nothing.
            if (auto info = CheckFirmwareImage(image)) staged[byte] = {info->major, info->minor, info->build};
            ++ack;
          }
          image.clear();
          return kIOReturnSuccess;
        case 98:
          // Each chunk carries its length twice, in wValue and wLength, and holds 1 to 64 bytes. A
          // chunk that breaks this leaves both image and counter unchanged.
          if (r.wValue != r.wLength || r.wLength == 0 || r.wLength > 64) return kIOReturnBadArgument;
          image.insert(image.end(), record.data.begin(), record.data.end());
          ++ack;
          return kIOReturnSuccess;
        case 99:
          // Puts all staged versions in force together and empties the list, so a repeated request
          // changes nothing.
          for (const auto& [index, version] : staged) config.versions[index] = version;
          staged.clear();
          return kIOReturnSuccess;
        default:
          return kIOReturnBadArgument;
      }
    }
    if (!in && r.bRequest == 3) {
      const std::size_t before = mainBootloader.rowsProgrammed();
      mainBootloader.write(static_cast<const std::uint8_t*>(r.pData), r.wLength);
      noteRows(mainBootloader, before);
      // The main firmware's version changes only when the bootloader is told to exit, not while
      // rows are being written.
      if (mainBootloader.exitRequested()) {
        if (auto v = mainBootloader.programmedVersion()) config.versions[1] = {v->major, v->minor, v->build};
      }
      // Kept for the next inbound request 3. A further write replaces an answer that was not
      // fetched.
      mainPending = shapeResponse(mainBootloader.takeResponse());
      return kIOReturnSuccess;
    }
    if (in && r.bRequest == 3) {
      std::vector<std::uint8_t> reply{kReady};
      reply.insert(reply.end(), mainPending.begin(), mainPending.end());
      // The host sees 0 as the first byte until an answer is waiting, then kReady followed by the
      // frame. The answer is handed out once and then cleared.
      if (mainPending.empty()) reply[0] = 0;  // nothing ready
      mainPending.clear();
      // The reply is one status byte plus wIndex bytes, padded with zeros or cut: wIndex 7 gives 8
      // bytes.
      reply.resize(static_cast<std::size_t>(r.wIndex) + 1, 0);
      return answer(reply);
    }
    if (in && r.bRequest == 4) return answer({0x37});
    return kIOReturnBadArgument;
  }

  // The HID counterpart of request 3: the report goes to the card's bootloader and the answer
  // returns as an input report. It is sent after the lock is released.
  void onOutputReport(const std::uint8_t* bytes, std::size_t length) {
    std::vector<std::uint8_t> response;
    bool exit = false;
    {
      std::lock_guard lock(mutex);
      if (leaving) return;
      hidReports.emplace_back(bytes, bytes + length);
      const std::size_t before = cardBootloader.rowsProgrammed();
      cardBootloader.write(bytes, length);
      noteRows(cardBootloader, before);
      response = shapeResponse(cardBootloader.takeResponse());
      if (cardBootloader.exitRequested()) {
        exit = true;
        if (auto v = cardBootloader.programmedVersion()) config.versions[4] = {v->major, v->minor, v->build};
      }
      // A short answer is padded to the full 64-byte report unless exact reports were asked for.
      if (!response.empty() && !config.exactReports && response.size() < 64) response.resize(64, 0);
    }
    if (!response.empty()) hid.sendInputReport(response.data(), response.size());
    // Queued after the answer has been sent, so the reply to the exit command, if any, goes out
    // before the HID device is unplugged.
    if (exit) later([](Impl& self) { self.toUSB(); });
  }

  mutable std::mutex mutex;
  // More than the starting values: its versions are updated as firmware is programmed, and
  // version() reads them from here.
  OptionCardConfig config;
  usb::sim::Device usb;
  hid::sim::Device hid;
  Bootloader mainBootloader;
  Bootloader cardBootloader;
  dispatch_queue_t queue;
  bool hidMode = false;
  bool attached = false;
  // Set once a fault has decided to remove the card. Requests and reports are turned away from
  // then on, until plug() clears it.
  bool leaving = false;
  int requests = 0;
  int responses = 0;
  int rows = 0;
  int modeChanges = 0;
  // Raised by each step of an image upload and read by the host through property 140.
  std::uint32_t ack = 0;
  int updating = -1;
  std::vector<std::uint8_t> image;
  std::map<int, std::array<std::uint8_t, 3>> staged;
  std::vector<std::uint8_t> mainPending;
  std::vector<Request> log;
  std::vector<std::vector<std::uint8_t>> hidReports;
};

SimulatedOptionCard::SimulatedOptionCard(OptionCardConfig config) : impl_(std::make_shared<Impl>(std::move(config))) {
  // Impl owns the devices and they hold these handlers, so a shared pointer here would form a
  // cycle and the card would never be freed.
  std::weak_ptr<Impl> weak = impl_;
  impl_->usb.setRequestHandler([weak](IOUSBDevRequest& r) -> std::optional<IOReturn> {
    auto self = weak.lock();
    return self ? self->onRequest(r) : std::optional<IOReturn>(kIOReturnNoDevice);
  });
  impl_->hid.setOutputHandler([weak](IOHIDReportType type, std::uint32_t, const std::uint8_t* bytes,
                                     std::size_t length) {
    if (type != kIOHIDReportTypeOutput) return;
    if (auto self = weak.lock()) self->onOutputReport(bytes, length);
  });
}

SimulatedOptionCard::~SimulatedOptionCard() {
  unplug();
  // Waits for work already queued. A mode change that runs after the unplug finds the card
  // detached and puts nothing back on the bus.
  dispatch_sync(impl_->queue, [] {});
}

// Does nothing if the card is already attached. It comes back in the mode it was last in, and the
// request, response and row counts carry on, so fault positions count from the card's creation.
void SimulatedOptionCard::plug() {
  bool hidMode = false;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->attached) return;
    impl_->attached = true;
    impl_->leaving = false;
    hidMode = impl_->hidMode;
  }
  if (hidMode)
    impl_->hid.plug();
  else
    impl_->usb.publish();
}

void SimulatedOptionCard::unplug() { impl_->detachAll(); }

bool SimulatedOptionCard::plugged() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->attached;
}

bool SimulatedOptionCard::inHIDMode() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->hidMode;
}

// An index outside 0 to 13 gives 0.0.0.
std::array<std::uint8_t, 3> SimulatedOptionCard::version(int index) const {
  std::lock_guard lock(impl_->mutex);
  return index >= 0 && index < 14 ? impl_->config.versions[static_cast<std::size_t>(index)]
                                  : std::array<std::uint8_t, 3>{};
}

std::uint32_t SimulatedOptionCard::ackCounter() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ack;
}

std::vector<std::uint8_t> SimulatedOptionCard::cardRow(std::uint8_t array, std::uint16_t row) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->cardBootloader.row(array, row);
}

std::vector<std::uint8_t> SimulatedOptionCard::mainRow(std::uint8_t array, std::uint16_t row) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->mainBootloader.row(array, row);
}

std::vector<SimulatedOptionCard::Request> SimulatedOptionCard::usbRequests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<std::vector<std::uint8_t>> SimulatedOptionCard::hidOutputReports() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->hidReports;
}

int SimulatedOptionCard::modeChanges() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->modeChanges;
}

}  // namespace sim
