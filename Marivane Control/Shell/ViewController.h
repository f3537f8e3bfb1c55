#pragma once
// The main window controller: the main window with its toolbar (logo,
// session title, ten image buttons), the working surface, the no-device
// view and the secondary windows. It fills the views when units arrive,
// switches windows, sidebars and pages keeping buttons and menu items in
// step, and answers the control library's questions (ShellServices).
// One instance, in the global viewController; main thread only.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AboutWindow.h"
#include "CustomButton.h"
#include "CustomImageButton.h"
#include "EssentialsWindow.h"
#include "HoverHelpWindow.h"
#include "ImageViews.h"
#include "MainWindowView.h"
#include "NoHardwareView.h"
#include "RemoteWindow.h"
#include "ShellServices.h"
#include "SnapshotsWindow.h"
#include "TooltipWindow.h"
#include "cf/CoreFoundation.h"
#include "ui/WindowSystem.h"

class AudioDevice;
class CustomMenuWindow;

// The main window's frame autosave name in the user defaults.
inline constexpr const char* kPrimaryFrameAutosaveName = "primary";

class ViewController : public NSViewController,
                       public CustomButtonListener,
                       public NSWindowDelegate {
 public:
  ViewController();
  ~ViewController() override;

  // --- Fields -------------------------------------------------------------
  std::shared_ptr<NSText> mainWindowTitle;
  std::vector<HoverHelpRegion> helpRegions;
  std::shared_ptr<CustomMenuWindow> currentPopupWindow;
  std::shared_ptr<CustomImageView> zelnarLogoImage;
  std::shared_ptr<CustomImageButton> systemSidebarButton;
  std::shared_ptr<CustomImageButton> deviceSettingsButton;
  std::shared_ptr<CustomImageButton> essentialsButton;
  std::shared_ptr<CustomImageButton> remoteButton;
  std::shared_ptr<CustomImageButton> ioViewButton;
  std::shared_ptr<CustomImageButton> mixerViewButton;
  std::shared_ptr<CustomImageButton> clearMetersButton;
  std::shared_ptr<CustomImageButton> muteOuputButton;
  std::shared_ptr<CustomImageMouseDownButton> talkbackButton;
  std::shared_ptr<CustomImageButton> helpWindowButton;
  std::shared_ptr<AboutWindow> aboutWindow;
  std::shared_ptr<EssentialsWindow> essentialsWindow;
  std::shared_ptr<RemoteWindow> remoteWindow;
  std::shared_ptr<SnapshotsWindow> snapshotsWindow;
  std::shared_ptr<HoverHelpWindow> hoverHelpWindow;
  std::shared_ptr<TooltipWindow> tooltipWindow;
  std::shared_ptr<MainWindowView> mainWindowView;
  std::shared_ptr<NoHardwareView> noHardwareView;
  NSOperatingSystemVersion osInfo{};
  std::shared_ptr<NSWindow> primaryWindow;
  double keypressedTime = 0;
  int increment = 1;

  // The content view of the working surface.
  MainWindowContentView* cV() const { return mainWindowView->cV.get(); }

  // --- View controller and window delegate --------------------------------
  void loadView() override;
  void viewDidLoad() override;
  void viewDidAppear() override;
  void windowDidResize(NSWindow* window) override;
  void windowWillClose(NSWindow* window) override;

  // --- Device views ----------------------------------------------------------
  void populate();
  void depopulate(const std::vector<std::shared_ptr<AudioDevice>>& devices);
  void hardwareSync();
  void showDeviceView();
  // Set when the units' arrival opened the file the application was started
  // with: the next showDeviceView does not offer to reload the snapshot that
  // was open last time (the user asked for this one).
  bool openedLaunchSnapshot = false;
  void showNoDeviceView();
  void updateMuteAllButton();

  // --- Windows, sidebars and pages ---------------------------------------
  void displayPrimaryWindow(bool show);
  void displayAboutWindow(bool show);
  void displayEssentialsWindow(bool show);
  void displayRemoteWindow(bool show);
  void displayHoverHelpWindow(bool show);
  void resizeSystemSidebarView();
  void displaySystemSidebarView(bool show);
  void openDeviceSettingsView();
  void displayDeviceSettingsView(bool show);
  void primarySelectMixerView();
  void primarySelectIOView();
  bool primaryIsShowingMixer() const;
  void closeOpenPopup();
  // Closes what shows a unit's controls outside the main window's pages:
  // every open menu and sub-menu and the Channel View window.
  void closeUnitPopUps();

  // --- Toolbar -----------------------------------------------------------
  // Places the content under the band and the band's items, and rebuilds
  // the band's hover-help regions.
  void layout();
  void buttonClicked(CustomButton* sender) override;
  void mouseUp(NSEvent* event) override;
  void showTooltip(double value, NSView* view, int decimals);
  void setEssentialsOnTop(bool onTop);

  // --- Keys --------------------------------------------------------------
  void keyDown(NSEvent* event) override;
  void keyUp(NSEvent* event) override;

  // --- Window state recall -----------------------------------------------
  void recallWindowPositions(CFDictionaryRef guiState);
  void recallWindowsOnScreen(CFDictionaryRef guiState);
  void recallWindowPositionsFromPersistentStorage();
  void recallWindowsOnScreenFromPersistentStorage();
  // Every mixer view on or off by the list (none: four off); a list of
  // another length than the buttons switches every view on.
  void setInitialMixerVisibility(const std::optional<std::vector<bool>>& mixersVisible);
  void snapshotWasOpenDialog();

  // --- The main window's frame -------------------------------------------
  // The frame the user gave the main window (by hand, or recalled from the
  // stored layout or a snapshot): its frame, or, while the device views'
  // minimum size holds it grown, the frame it had before. The stored layout
  // and snapshots keep this frame; the no-device view, which has room for
  // it, gives it back.
  NSRect userPrimaryFrame() const;
  // That frame as the window's saved frame string.
  std::string userPrimaryFrameString() const;
  // The main window takes a saved frame string (within its size limits) as
  // the frame the user gave; false when the text does not parse.
  bool setPrimaryFrameFromString(const std::string& saved);

  // --- What the control library asks (ShellServices) -----------------------
  // The services object, installed for the control library at start-up.
  ShellServices* shellServices() const { return services_.get(); }
  // The views the hover help walks, as they are now.
  HoverHelpScene hoverHelpScene() const;
  int visibleAuxBlockCount() const;

  // Screenshots of the main window after every change of face (the
  // --screenshot-dir option): DIR/NN-no-device.png or DIR/NN-devices.png.
  static void setScreenshotDirectory(const std::string& directory);

 private:
  std::shared_ptr<ShellServices> services_;
  // Set while the main window holds a frame that its minimum size grew:
  // the frame the user gave it, and the frame it grew to.
  std::optional<std::pair<NSRect, NSRect>> primaryFrameGrown_;
  // Set while the reload question waits for its answer: units that come
  // and go meanwhile ask no second one.
  bool reloadQuestionUp_ = false;
  // After the main window took `given` within its size limits.
  void notePrimaryFrameGiven(const NSRect& given);
  // The talkback button's press or release.
  void talkbackClicked();
  std::vector<CustomImageButton*> toolbarButtons() const;
  void scheduleScreenshot(const char* face);
};

// Sets a button's state with no listener called, and redraws it.
void SetSilently(CustomButton* button, bool on);
