#pragma once
// The wizard's pages. Each controller names its interface file; its view
// is built in code by that name's builder (UpdaterPages.cpp), which also
// connects the outlets. OK and Back go to the application's delegate when
// it is the updater's AppDelegate.

#include <map>
#include <memory>
#include <string>

#include "ui/NSBox.h"
#include "ui/NSButton.h"
#include "ui/NSMatrix.h"
#include "ui/NSMenu.h"
#include "ui/NSPopUpButton.h"
#include "ui/NSProgressIndicator.h"
#include "ui/NSTextField.h"
#include "ui/NSView.h"
#include "ui/NSViewController.h"

namespace fwupdater {

class AppDelegate;

// The size of every page.
inline constexpr CGFloat kPageWidth = 900;
inline constexpr CGFloat kPageHeight = 480;

// A controller made from an interface file name: loadView runs that
// name's builder; an unknown name gives a plain page.
class UpdaterViewController : public NSViewController {
 public:
  explicit UpdaterViewController(std::string nibName) : nibName_(std::move(nibName)) {}
  const std::string& nibName() const { return nibName_; }
  void loadView() override;

 private:
  std::string nibName_;
};

class ViewControllerWithOKAndBackButtom : public UpdaterViewController {
 public:
  explicit ViewControllerWithOKAndBackButtom(std::string nibName);
  // Outlets (held weakly: the page's view owns its buttons).
  ws::WeakRef<NSButton> okButton;
  ws::WeakRef<NSButton> quitButton;
  ws::WeakRef<NSButton> backButton;
  virtual void okPressed(NSObject* sender);
  virtual void backPressed(NSObject* sender);
};

class ConnectThunderboltViewController : public ViewControllerWithOKAndBackButtom {
 public:
  ConnectThunderboltViewController() : ViewControllerWithOKAndBackButtom("ConnectThunderboltView") {}
};
class ConnectHDViewController : public ViewControllerWithOKAndBackButtom {
 public:
  ConnectHDViewController() : ViewControllerWithOKAndBackButtom("ConnectHDView") {}
};
class ScanningForUnitViewController : public ViewControllerWithOKAndBackButtom {
 public:
  ScanningForUnitViewController() : ViewControllerWithOKAndBackButtom("ScanningForUnitView") {}
  std::shared_ptr<NSProgressIndicator> progress;
};
class DisconnectThunderboltViewController : public ViewControllerWithOKAndBackButtom {
 public:
  DisconnectThunderboltViewController() : ViewControllerWithOKAndBackButtom("DisconnectThunderboltView") {}
};
class AskToPowerUpViewController : public ViewControllerWithOKAndBackButtom {
 public:
  AskToPowerUpViewController() : ViewControllerWithOKAndBackButtom("AskToPowerUpView") {}
};
class NoThunderboltDriverViewController : public ViewControllerWithOKAndBackButtom {
 public:
  NoThunderboltDriverViewController() : ViewControllerWithOKAndBackButtom("NoThunderboltDriverView") {}
};
class BadThunderboltDriverViewController : public ViewControllerWithOKAndBackButtom {
 public:
  BadThunderboltDriverViewController() : ViewControllerWithOKAndBackButtom("BadThunderboltDriverView") {}
};
class ReconnectThunderboltViewController : public ViewControllerWithOKAndBackButtom {
 public:
  ReconnectThunderboltViewController() : ViewControllerWithOKAndBackButtom("EndUpdateReConnectThunderboltView") {}
};
class ConfirmDeleteOfflineUnitViewController : public ViewControllerWithOKAndBackButtom {
 public:
  ConfirmDeleteOfflineUnitViewController() : ViewControllerWithOKAndBackButtom("ConfirmDeleteOfflineUnitView") {}
};
class UpdateStoppedViewController : public ViewControllerWithOKAndBackButtom {
 public:
  UpdateStoppedViewController() : ViewControllerWithOKAndBackButtom("UpdateStoppedView") {}
};
class InitialOptionSelectViewController : public ViewControllerWithOKAndBackButtom {
 public:
  InitialOptionSelectViewController() : ViewControllerWithOKAndBackButtom("InitialOptionSelectView") {}
  ws::WeakRef<NSMatrix> optionsMatrix;
};
class DisconnectHDViewController : public ViewControllerWithOKAndBackButtom {
 public:
  DisconnectHDViewController() : ViewControllerWithOKAndBackButtom("") {}
};
class Disconnect2ndUnitViewController : public UpdaterViewController {
 public:
  Disconnect2ndUnitViewController() : UpdaterViewController("Disconnect2ndUnitView") {}
  ws::WeakRef<NSButton> quitButton;
};

// The column of a version box and the part it describes.
enum class VersionKind { inHardware = 0, inFiles = 1 };
enum class VersionTypes { Main = 0, Option = 1, Primary = 2, Secondary = 3 };

class VersionsView : public NSView {
 public:
  using NSView::NSView;
};

// One version box: its outlets are always connected by its builder.
class VersionsViewController : public UpdaterViewController {
 public:
  VersionsViewController() : UpdaterViewController("VersionsView") {}
  std::shared_ptr<NSBox> box;
  std::shared_ptr<NSTextField> topTitle;
  std::shared_ptr<NSTextField> midTitle;
  std::shared_ptr<NSTextField> topVersionText;
  std::shared_ptr<NSTextField> midVersionText;
};

// The status line of the main page when no update is needed, and when
// none can be offered because the updater's catalogue of firmware versions
// cannot be read (missing, damaged, or without a version of the unit's
// main firmware).
inline constexpr char kNoUpdateRequiredText[] = "No update is required: the unit's firmware is current.";
inline constexpr char kRestartFailedText[] =
    "The computer could not be restarted from here. Restart it yourself to complete the update.";
inline constexpr char kCatalogueUnreadableText[] =
    "This updater's firmware catalogue cannot be read, so no update can be offered. Install the updater again.";

class MainUpdaterViewController : public UpdaterViewController {
 public:
  MainUpdaterViewController();
  std::shared_ptr<NSBox> inUnitBox;
  std::shared_ptr<NSBox> inFilesBox;
  std::shared_ptr<NSProgressIndicator> progressBar;
  std::shared_ptr<NSTextField> progressLabel;
  std::shared_ptr<NSButton> updateButton;
  std::shared_ptr<NSTextField> noUpdateRequiredLabel;
  std::shared_ptr<NSButton> quitButton;
  std::shared_ptr<NSMenu> forceUpdateMenu;
  // The pop-up button showing forceUpdateMenu.
  std::shared_ptr<NSPopUpButton> forceUpdatePopUp;
  // Set while the catalogue cannot be read: no update, forced or not.
  bool catalogueUnreadable = false;
  std::map<VersionKind, std::map<VersionTypes, std::shared_ptr<VersionsViewController>>> versionsViewControllers;

  // Builds the page, then its eight version boxes.
  void loadView() override;
  void updateButtonPressed(NSObject* sender);
  void forceUpdateSelectionChanged(NSObject* sender);
  void quitOrRestartPressed(NSObject* sender);

 private:
  void buildVersionBoxes();
};

// The titles of the option page's cells, in their order.
inline constexpr const char* kOptionThunderboltOnly = "Thunderbolt only";
inline constexpr const char* kOptionHDOnly = "Pro Tools HD only";
inline constexpr const char* kOptionThunderboltAndHD = "Thunderbolt + Pro Tools HD option card";

// Builds the view of a controller for its interface file name; false for
// a name that has no builder.
bool BuildPage(const std::string& nibName, UpdaterViewController* owner);

// The updater's picture of that name (its bundle's resources), or null.
std::shared_ptr<NSImage> UpdaterPicture(const std::string& name);

}  // namespace fwupdater
