// The option card in its HID bootloader mode: the updater's queue of input
// reports and its reads from it (reports of any length and number, read
// whole or as bootloader responses of any length), and the image
// operations over it (enter, sync, rows programmed and verified, exit),
// each output report answered by an input report of any content. Nothing
// may crash, read past a report, or wait without end.
//
// Input, one step after the other:
//   op % 4 == 0  a report arrives: a length byte and its bytes
//   op % 4 == 1  a read of the oldest report (only when one is queued)
//   op % 4 == 2  a bootloader read of n bytes (n from the input; only when
//                a report is queued)
//   op % 4 == 3  an image operation: start, a line (header or row record,
//                from the input) or stop
// Whenever the updater sends a report, the card answers with the next
// piece of the input (a length byte and its bytes; an empty report once
// the input is used up). The clock is the manual one; a card runs on the
// main loop's thread as in the updater.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FuzzFlags.h"
#include "FuzzReader.h"
#include "HIDDevicesManager.h"
#include "PSoc/PSoCBootloaderCommunication.h"
#include "ZelnarSharedConstants.h"
#include "dispatch/Clock.h"
#include "dispatch/dispatch.h"
#include "hid/SimulatedHID.h"
#include "support/MainLoopStart.h"

using namespace fwupdater;

namespace {

struct HidRig {
  std::unique_ptr<HIDDevicesManager> manager;
  std::unique_ptr<hid::sim::Device> card;
  std::shared_ptr<HIDDevice> device;
  fuzz::Reader* input = nullptr;  // the current input, for the card's answers
  std::size_t queued = 0;         // reports in the updater's queue
};

HidRig* gHid = nullptr;

void QueueReport(HidRig& rig, const std::vector<std::uint8_t>& report) {
  rig.device->dataReceived(report.empty() ? nullptr : report.data(), static_cast<long>(report.size()));
  ++rig.queued;
}

HidRig* StartHidRig() {
  auto* rig = new HidRig;
  const auto dir = std::filesystem::temp_directory_path() / ("fuzz-option-card-hid-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("MARIVANE_HID_BUS_DIR", dir.c_str(), 1);
  ::setenv("MARIVANE_HID_BACKEND", "sim", 1);
  dispatch::UseManualClock();
  // The host's pauses (a retry's, the bootloader's start) move the clock
  // themselves: nobody else moves it for this thread.
  dispatch::SetSleepsMoveTheClock(true);
  mainloop::Start().detach();
  dispatch_sync(dispatch_get_main_queue(), [rig] {
    rig->manager = std::make_unique<HIDDevicesManager>(kZelnarUSBVendorID, kZelnarOptionCardHIDProductID);
  });
  rig->card = std::make_unique<hid::sim::Device>(
      hid::sim::DeviceProperties{kZelnarUSBVendorID, kZelnarOptionCardHIDProductID, 0x14200000, 64, 64},
      hid::sim::Reach::ProcessOnly);
  // Every report the updater sends gets an answer from the input, on the
  // sending thread.
  rig->card->setOutputHandler([rig](IOHIDReportType, std::uint32_t, const std::uint8_t*, std::size_t) {
    if (!rig->input) return;
    QueueReport(*rig, rig->input->bytes(rig->input->u8()));
  });
  if (!rig->card->plug()) std::abort();
  dispatch::WaitUntilQuiet();
  const auto devices = rig->manager->hidDevices();
  if (devices.size() != 1) std::abort();
  rig->device = devices.front();
  PSoCBootloaderCommunication::setLogSink(nullptr);
  return rig;
}

// Empties the queue without waiting.
void DrainReports(HidRig& rig) {
  while (rig.device->readData(0)) {
  }
  rig.queued = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The card, the manager and the main loop live across inputs: leaks are
  // checked once, at exit.
  fuzz::DefaultFlags(argc, argv, {"-detect_leaks=0"});
  gHid = StartHidRig();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  HidRig& rig = *gHid;
  fuzz::Reader in(data, size);
  rig.input = &in;
  rig.device->setStatus(eZelnarProgressStatus_Idle);
  for (int step = 0; step < 32 && in.more(); ++step) {
    const std::uint8_t op = in.u8();
    switch (op % 4) {
      case 0:
        QueueReport(rig, in.bytes(in.u8()));
        break;
      case 1:
        if (rig.queued == 0) break;
        if (!rig.device->readData(0)) std::abort();  // a queued report must come out
        --rig.queued;
        break;
      case 2: {
        if (rig.queued == 0) break;
        const std::size_t n = op & 0x80 ? in.u8() : (std::size_t{in.u8()} << 8 | in.u8());
        const auto reply = rig.device->PSoCBootloaderComm_ReadPacketWithLength(n);
        --rig.queued;
        if (reply && reply->size() != n) std::abort();
        break;
      }
      default: {
        // Every read of the host follows a report it sent, which the card
        // answered: the queue never runs dry under it.
        const auto line = in.bytes(in.u8() % 160);
        switch ((op >> 2) % 3) {
          case 0:
            rig.device->sendUpdateStart(MarivaneIO2FirmwareIndex::OptionPSoC);
            break;
          case 1:
            rig.device->sendUpdatePacket(MarivaneIO2FirmwareType::Option, MarivaneIO2FirmwareSubType::PSoC,
                                         Bytes(line.begin(), line.end()));
            break;
          default:
            rig.device->sendUpdateStop(MarivaneIO2FirmwareIndex::OptionPSoC);
            break;
        }
        // What the host left unread goes, so that counting stays exact.
        DrainReports(rig);
        break;
      }
    }
  }
  DrainReports(rig);
  rig.input = nullptr;
  return 0;
}
