#pragma once
// The control application's process-wide state, touched on the main thread
// only: the main window controller, the current device list (empty: no
// device present), the snapshot manager, the devices manager and the
// snapshot file the application was started with.

#include <memory>
#include <string>
#include <vector>

#include "ui/NSURL.h"

class AppDelegate;
class AudioDevice;
class CoreAudioDevicesManager;
class SnapshotManager;
class ViewController;

extern std::shared_ptr<AppDelegate> delegate;
extern std::shared_ptr<ViewController> viewController;
extern std::vector<std::shared_ptr<AudioDevice>> audioDevices;
extern std::shared_ptr<SnapshotManager> snapshotManager;
extern std::shared_ptr<CoreAudioDevicesManager> devicesManager;
extern bool GLOBALlaunchedFromSnapshotFile;
extern NSURL GLOBALlaunchSnapshotURL;

inline constexpr char saveFileExtension[] = "kesto";
inline constexpr char savePathKey[] = "savePathKey";
inline constexpr char openPathKey[] = "openPathKey";
// Posted with the path of a snapshot file the desktop hands over.
inline constexpr char kOpenSnapshotFileNotification[] = "com.marivane.MarivaneControl.openSnapshotFile";
// The maker's support page for this interface ("Marivane Support Online").
inline constexpr char kMarivaneSupportURL[] = "https://support.marivane.example/io-mk2";
// The listener key of every change closure of the user interface.
inline constexpr char kUIListenerKey[] = "PravenaControl";
