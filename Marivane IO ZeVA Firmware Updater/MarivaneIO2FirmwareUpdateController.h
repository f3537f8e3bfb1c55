#pragma once
// The update engine: compares every part of one unit with the version
// catalogue the updater ships, plans update phases, sends the images through
// the unit's device object on its own serial queue, has the application
// carry out the user action the new firmware needs between phases, reads the
// versions back and ends once the unit matches the catalogue, or when it
// cannot get there (phase budget used, device gone).
//
// No window system: the application hands in its delegate; without one the
// delegate's calls do nothing.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "UpdateDeviceProtocol.h"
#include "cf/CoreFoundation.h"
#include "dispatch/dispatch.h"

namespace fwupdater {

// What the user (or the device, where it can) has to do after a phase.
enum class requiredUserAction { replugThunderbolt, powerCycleUnit };

// The application's side of an update. Calls come on the thread named.
class UpdaterAppDelegate {
 public:
  virtual ~UpdaterAppDelegate() = default;
  // false at the start of an update (main thread).
  virtual void permitAppNappOrSleep(bool permit) = 0;
  // The progress of the whole phase, 0 to 95 (main queue).
  virtual void setUpdatePercentage(float percent) = 0;
  // The update is over (main queue).
  virtual void endFirmwareUpdate() = 0;
  // Blocks until the user carried out the action and the unit was found
  // again (update queue).
  virtual void performUserAction(requiredUserAction action) = 0;
  // `unit` left in the middle of a phase: blocks until that unit, and no
  // other, is back and answers it, or answers null when the delegate does
  // not wait for it (the phase then runs on as before) (update queue).
  virtual UpdateDevicePtr waitForUnitBack(const UpdateDevicePtr&) { return nullptr; }
};

using FirmwarePart = std::pair<MarivaneIO2FirmwareType, MarivaneIO2FirmwareSubType>;

// How the last update ended.
enum class UpdateOutcome {
  none,           // none ended yet (or one is running)
  upToDate,       // the unit matches the catalogue
  nothingToSend,  // not up to date, yet no part could be planned
  phaseBudgetUsed,
  noDevice,
};
const char* UpdateOutcomeName(UpdateOutcome outcome);

// Module-level switches: false; tests flip them.
bool SIMULATE_UPDATE();
bool IGNORE_OPTION_INSTALLED();
void SetUpdateSwitchesForTesting(bool simulateUpdate, bool ignoreOptionInstalled);

// A version field of the catalogue: hexadecimal digits with an optional
// leading "+", 0 to FF; nothing for anything else.
std::optional<std::uint8_t> ParseCatalogueVersionField(const std::string& text);

// Names of parts for log lines ("Secondary FPGA").
std::string descriptionForFirmware(MarivaneIO2FirmwareType type, MarivaneIO2FirmwareSubType subType);
// An elapsed time (non-negative seconds) as hours, minutes, seconds.
std::array<long long, 3> secondsToHMS(double seconds);
// The display name of an I/O module kind (1 to 11).
std::string ModuleTitle(MarivaneIO2IOModuleType type);

class MarivaneIO2FirmwareUpdateController : public std::enable_shared_from_this<MarivaneIO2FirmwareUpdateController> {
 public:
  static constexpr int kMaximumUpdatePhases = 10;
  static constexpr int kStatusPolls = 30;
  static constexpr std::size_t kPacketSize = 256;
  static constexpr std::size_t kLongLine = 768;

  // The process's engine, on the application's main bundle.
  static std::shared_ptr<MarivaneIO2FirmwareUpdateController> sharedController();
  // An engine of its own (tests): resources from `bundle` (retained), the
  // main bundle when null.
  static std::shared_ptr<MarivaneIO2FirmwareUpdateController> create(CFBundleRef bundle = nullptr);
  ~MarivaneIO2FirmwareUpdateController();
  MarivaneIO2FirmwareUpdateController(const MarivaneIO2FirmwareUpdateController&) = delete;
  MarivaneIO2FirmwareUpdateController& operator=(const MarivaneIO2FirmwareUpdateController&) = delete;

  // The unit being updated; read anew at every use.
  UpdateDevicePtr device() const;
  void setDevice(UpdateDevicePtr device);
  // Held weakly.
  void setAppDelegate(const std::shared_ptr<UpdaterAppDelegate>& delegate);

  std::vector<FirmwarePart> versionsToUpdate() const;
  std::vector<FirmwarePart> versionsUpdated() const;
  // A new plan: `versionsUpdated` starts empty.
  void setVersionsToUpdate(std::vector<FirmwarePart> parts);
  void setVersionsUpdated(std::vector<FirmwarePart> parts);
  std::size_t versionsToUpdateCount() const { return toUpdateCount_.load(); }
  std::size_t versionsUpdatedCount() const { return updatedCount_.load(); }
  bool updateIsInProgress() const { return updateIsInProgress_.load(); }
  int maximumPermittedNumberOfUpdatePhases() const { return phasesLeft_.load(); }
  int updatePhaseCount() const { return phaseCount_.load(); }
  std::vector<requiredUserAction> requiredUserActions() const;
  UpdateOutcome lastOutcome() const { return outcome_.load(); }
  // Status polls of the waits that found no answer and paused a second.
  int unsuccessfulStatusPolls() const { return unsuccessfulPolls_.load(); }

  // Catalogue lookups: each reads and parses the file as it is now.
  std::optional<_ZelnarVersionInfo> versionInFile(MarivaneIO2FirmwareType type, MarivaneIO2FirmwareSubType subType) const;
  bool versionInFileIsForced(MarivaneIO2FirmwareType type, MarivaneIO2FirmwareSubType subType) const;
  std::optional<std::string> updateFileName(MarivaneIO2FirmwareType type, MarivaneIO2FirmwareSubType subType) const;
  static std::optional<_ZelnarVersionInfo> versionFromFileVersionDict(CFDictionaryRef entry);
  static bool isForcedFromFile(CFDictionaryRef entry);
  std::optional<_ZelnarVersionInfo> versionInHardware(MarivaneIO2FirmwareType type,
                                                      MarivaneIO2FirmwareSubType subType) const;
  std::optional<std::string> titleFor(MarivaneIO2FirmwareType type, MarivaneIO2FirmwareSubType subType) const;

  // The update: started on the main thread once `device` is set.
  void startFirmwareUpdate();
  void doNextUpdatePhase();
  void setupUpdatePhase();
  void setupUpdatePhaseThunderbolt();
  void setupUpdatePhaseUSB();
  void performUpdatePhase();
  void completedUpdatePhase();
  // When the unit is no longer there and the delegate waits for it: waits,
  // then plans and runs the next phase on the unit that came back, and
  // answers true (the running phase ends there). False otherwise.
  bool resumedAfterTheUnitLeft();
  // Whether a phase sends its parts to the unit now (or waits for the unit
  // that left during it): the unit must stay there. Between phases it may
  // leave on purpose (its restart, a replug). Any thread.
  bool workingOnTheUnit() const { return workingOnTheUnit_.load(); }
  void setWorkingOnTheUnit(bool working) { workingOnTheUnit_ = working; }
  void endFirmwareUpdate();
  bool isUpToDate() const;
  bool hasOptionCard() const;
  bool usesOptionCard() const;
  void setUserAction(requiredUserAction action);
  void performRequiredTasksPriorToUpdateHardwareVersionsAndTypes();
  std::function<void()> updateBlockFor(MarivaneIO2FirmwareType type, MarivaneIO2FirmwareSubType subType);
  void updatePercentage(MarivaneIO2FirmwareType type, MarivaneIO2FirmwareSubType subType, float percent);

  // Transfers: each blocks its thread until its image and waits are over.
  void updateMainPSoCFirmware();
  void updateOptionPSoCFirmware();
  void updatePSoCFirmware(MarivaneIO2FirmwareType type);
  void updateResourceFirmware();
  void updateMainFPGAFirmware();
  void updatePrimaryFPGA();
  void updateSecondaryFPGA();
  void updateOptionFPGA();
  void updateFPGAImage(MarivaneIO2FirmwareType type, MarivaneIO2FirmwareSubType subType);
  bool waitUntillInProgress(MarivaneIO2FirmwareIndex index, int polls = kStatusPolls);
  bool waitUntilDone(MarivaneIO2FirmwareIndex index, int polls = kStatusPolls);

  // The path of a catalogue file name among the bundle's resources: split
  // at "." (a name without one, or holding "/", is not found).
  std::optional<std::string> resourcePath(const std::string& fileName) const;

 private:
  explicit MarivaneIO2FirmwareUpdateController(CFBundleRef bundle);
  CFBundleRef bundle() const;
  void appendUpdated(const FirmwarePart& part);
  void selectIfNeeded(MarivaneIO2FirmwareType type, MarivaneIO2FirmwareSubType subType);
  // Ends the update once: records the outcome, calls endFirmwareUpdate.
  void finish(UpdateOutcome outcome);
  std::shared_ptr<UpdaterAppDelegate> delegate() const;
  // Posts the image's progress to the main queue; the post reads the cell
  // when it runs and counts the parts as they stood when it was made.
  void postProgress(MarivaneIO2FirmwareType type, MarivaneIO2FirmwareSubType subType,
                    const std::shared_ptr<std::atomic<float>>& cell);
  void updatePercentage(MarivaneIO2FirmwareType type, MarivaneIO2FirmwareSubType subType, float percent,
                        std::size_t done, std::size_t total);
  bool waitForStatus(MarivaneIO2FirmwareIndex index, int polls, bool untilDone);

  // The catalogue as a dictionary (retained for the caller), read from the
  // file now; null when it cannot be read.
  CFDictionaryRef copyCatalogue() const;

  CFBundleRef bundle_ = nullptr;
  mutable std::mutex deviceMutex_;
  UpdateDevicePtr device_;
  std::weak_ptr<UpdaterAppDelegate> delegate_;
  mutable std::mutex listsMutex_;
  std::vector<FirmwarePart> versionsToUpdate_;
  std::vector<FirmwarePart> versionsUpdated_;
  std::atomic<std::size_t> toUpdateCount_{0};
  std::atomic<std::size_t> updatedCount_{0};
  std::vector<requiredUserAction> requiredUserActions_;  // under listsMutex_
  std::atomic<bool> updateIsInProgress_{false};
  std::atomic<bool> workingOnTheUnit_{false};
  std::atomic<int> phasesLeft_{kMaximumUpdatePhases};
  std::atomic<int> phaseCount_{0};
  std::atomic<UpdateOutcome> outcome_{UpdateOutcome::none};
  std::atomic<int> unsuccessfulPolls_{0};
  std::once_flag queueOnce_;
  dispatch_queue_t updateDispatchQueue_ = nullptr;
};

}  // namespace fwupdater
