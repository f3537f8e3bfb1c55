// The wizard's pages, built in code: a heading, a sentence or two, a
// picture and the buttons each page acts on, every outlet connected.
#include <cstdio>
#include <functional>
#include <map>

#include "FirmwareUpdaterAppDelegate.h"
#include "ui/NSApplication.h"
#include "ui/NSBundle.h"
#include "ui/NSFont.h"
#include "ui/NSImage.h"
#include "ui/NSImageView.h"

namespace fwupdater {
namespace {

// kEdge is both the right-hand and the bottom margin of the button row that Button lays out.
constexpr CGFloat kButtonWidth = 100, kButtonHeight = 32, kEdge = 20;

// An empty view of the page size. It is the ground StandardPage and the main page build on, and
// the fallback loadView uses for a name without a builder.
std::shared_ptr<NSView> Page() {
  auto view = std::make_shared<NSView>(NSRect(0, 0, kPageWidth, kPageHeight));
  return view;
}

// Makes a wrapping text and adds it to the parent. The page texts run to several sentences, so
// single-line mode is switched off and the cell wraps; without both a long text would not break
// into lines inside its frame. The label is returned for callers that connect it to an outlet.
std::shared_ptr<NSTextField> Label(NSView* parent, const std::string& text, const NSRect& frame, CGFloat size,
                                   bool bold = false) {
  auto label = NSTextField::labelWithString(text);
  label->setFrame(frame);
  label->setFont(bold ? NSFont::boldSystemFontOfSize(size) : NSFont::systemFontOfSize(size));
  label->setLineBreakMode(NSLineBreakByWordWrapping);
  label->setUsesSingleLineMode(false);
  label->textFieldCell()->setWraps(true);
  parent->addSubview(label);
  return label;
}

// The buttons along the bottom edge, rightmost first.
std::shared_ptr<NSButton> Button(NSView* parent, const std::string& title, int fromRight, NSObject* target,
                                 const SEL& action) {
  auto button = NSButton::buttonWithTitle(title, target, action);
  // Slots count from the right edge, 112 points apart. On a page 900 wide slot 0 starts at 900 -
  // 20 - 100 = 780 and slot 1 at 668, which leaves a gap of 12 between the buttons.
  const CGFloat x = kPageWidth - kEdge - kButtonWidth - fromRight * (kButtonWidth + 12);
  button->setFrame(NSRect(x, kEdge, kButtonWidth, kButtonHeight));
  parent->addSubview(button);
  return button;
}

// The builders fill this by position, so the order of the fields matters: a text ending in "true,
// false" has OK but no Back. A text that names neither gets both buttons.
struct PageText {
  std::string heading;
  std::string text;
  std::string picture;
  bool ok = true;
  bool back = true;
};

// The page's common parts: picture on the left, heading and text beside
// it, OK and Back as the page has them.
std::shared_ptr<NSView> StandardPage(UpdaterViewController* owner, const PageText& page) {
  auto view = Page();
  // A picture that cannot be found is left out and the rest of the page is still built; the texts
  // keep their place because their frames don't depend on it.
  if (auto picture = UpdaterPicture(page.picture)) {
    auto image = NSImageView::imageViewWithImage(picture);
    image->setFrame(NSRect(48, kPageHeight - 72 - 128, 128, 128));
    view->addSubview(image);
  }
  Label(view.get(), page.heading, NSRect(210, kPageHeight - 100, kPageWidth - 250, 30), 20, true);
  Label(view.get(), page.text, NSRect(210, kPageHeight - 230, kPageWidth - 250, 120), 14);
  // Null for an owner that is not an OK-and-Back page, such as Disconnect2ndUnitViewController.
  // The outlets are then left alone.
  auto* buttons = dynamic_cast<ViewControllerWithOKAndBackButtom*>(owner);
  // Each button takes the next free slot, so OK stands rightmost with Back to its left, and Back
  // moves into the corner on a page without OK.
  int slot = 0;
  if (page.ok) {
    auto ok = Button(view.get(), "OK", slot++, owner, "okPressed:");
    // The Return key presses OK.
    ok->setKeyEquivalent("\r");
    // The outlet is weak. The button lives on because Button has already added it to the view.
    if (buttons) buttons->okButton = ok;
  }
  if (page.back) {
    auto back = Button(view.get(), "Back", slot++, owner, "backPressed:");
    if (buttons) buttons->backButton = back;
  }
  return view;
}

using Builder = std::function<std::shared_ptr<NSView>(UpdaterViewController*)>;

// Turns a fixed text into a builder. The text is captured by value because the builder stays in
// the static map long after the argument is gone.
Builder Standard(PageText text) {
  return [text](UpdaterViewController* owner) { return StandardPage(owner, text); };
}

// Maps an interface file name to the function that builds its view. The map is made once, at the
// first call, while its functions make a new view at every call. The keys must match the names the
// controllers pass to their constructors; a misspelt one gives a blank page, not an error.
// Builders find their outlets by casting the owner, so the same function also works, without
// outlets, for an owner of another class.
const std::map<std::string, Builder>& Builders() {
  static const std::map<std::string, Builder> builders = {
      {"ConnectThunderboltView",
       Standard({"Connect your Marivane I/O ZeVA",
                 "Connect the unit to this computer with its Thunderbolt cable and switch it on. Click OK when it "
                 "is ready: the updater then looks for it and compares its firmware with the firmware this updater "
                 "carries.",
                 "updater-connect"})},
      {"ConnectHDView",
       Standard({"Connect the option card",
                 "Connect the unit's Pro Tools HD option card to this computer with a USB cable, then connect the "
                 "unit with its Thunderbolt cable and switch it on. Click OK to look for it.",
                 "updater-connect"})},
      {"ScanningForUnitView",
       [](UpdaterViewController* owner) {
         auto view = StandardPage(owner, {"Looking for the unit",
                                          "The updater is looking for a connected unit. This takes a few seconds.",
                                          "updater-icon"});
         // Sits just under the text: the text's frame ends at y = 480 - 230 = 250, and the bar
         // covers 200 to 216.
         auto bar = std::make_shared<NSProgressIndicator>(NSRect(210, kPageHeight - 280, kPageWidth - 250, 16));
         // The length of the search is not known, so the bar shows activity and no amount.
         bar->setIndeterminate(true);
         view->addSubview(bar);
         if (auto* scanning = dynamic_cast<ScanningForUnitViewController*>(owner)) scanning->progress = bar;
         return view;
       }},
      {"DisconnectThunderboltView",
       Standard({"Unplug the Thunderbolt cable",
                 "The new firmware is in place. Unplug the unit's Thunderbolt cable now; the update goes on once it "
                 "is plugged in again.",
                 "updater-disconnect", true, false})},
      {"AskToPowerUpView",
       Standard({"Switch the unit on again",
                 "Switch the unit off if it is still on, then switch it on again. The update goes on once the "
                 "computer finds the unit.",
                 "updater-power"})},
      {"NoThunderboltDriverView",
       Standard({"The unit's driver is not installed",
                 "The Marivane I/O ZeVA driver is needed to update the unit over Thunderbolt. Install the Marivane "
                 "software, then start the updater again.",
                 "updater-warning"})},
      {"BadThunderboltDriverView",
       Standard({"The unit's driver is out of date",
                 "This updater needs version 0.7 of the Marivane I/O ZeVA driver. Install the current Marivane "
                 "software, then start the updater again.",
                 "updater-warning"})},
      {"EndUpdateReConnectThunderboltView",
       Standard({"Plug the Thunderbolt cable in again",
                 "Plug the unit's Thunderbolt cable back in. The update goes on once the computer finds the unit.",
                 "updater-connect"})},
      {"UpdateStoppedView",
       Standard({"The update stopped",
                 "The unit was disconnected before its update finished. Plug the unit's Thunderbolt cable back in "
                 "and switch the unit on; the update goes on once the computer finds the unit. Keep the updater "
                 "open until then.",
                 "updater-warning", false, false})},
      {"ConfirmDeleteOfflineUnitView",
       Standard({"Forget the unit that is not connected?",
                 "Two units are listed and one of them is not connected. Click OK to forget that one and look for "
                 "the connected unit again.",
                 "updater-two-units", true, false})},
      {"Disconnect2ndUnitView",
       [](UpdaterViewController* owner) {
         // Neither OK nor Back is made here, which leaves slot 0 free for the Quit button below.
         auto view = StandardPage(owner, {"More than one unit is connected",
                                          "The updater works on one unit at a time. Disconnect or switch off every "
                                          "unit but the one to update; the updater goes on by itself.",
                                          "updater-two-units", false, false});
         auto quit = Button(view.get(), "Quit", 0, nullptr, "terminate:");
         // The press goes straight to the application's terminate:, not through the page's
         // controller, which registers no action for it.
         quit->setTarget(NSApp);
         // This controller is not an OK-and-Back page, so StandardPage could not connect anything
         // and its own Quit outlet is set here.
         if (auto* page = dynamic_cast<Disconnect2ndUnitViewController*>(owner)) page->quitButton = quit;
         return view;
       }},
      {"InitialOptionSelectView",
       [](UpdaterViewController* owner) {
         auto view = StandardPage(owner, {"Choose the unit's configuration",
                                          "How is the unit connected to this computer? Choose its configuration and "
                                          "click OK.",
                                          "updater-icon", true, false});
         // Three rows in one column. The titles fill the cells in the order given, so the order
         // here decides which row stands for which configuration.
         auto matrix = std::make_shared<NSMatrix>(
             NSRect(210, kPageHeight - 330, 420, 3 * NSMatrix::kCellHeight), 3, 1,
             std::vector<std::string>{kOptionThunderboltOnly, kOptionHDOnly, kOptionThunderboltAndHD});
         view->addSubview(matrix);
         if (auto* page = dynamic_cast<InitialOptionSelectViewController*>(owner)) page->optionsMatrix = matrix;
         return view;
       }},
      {"VersionsView",
       [](UpdaterViewController* owner) {
         // A small view for one version box, not a whole page. buildVersionBoxes reads its frame
         // of 180 by 80 to work out the grid, so a new size here moves all the boxes on the main
         // page.
         auto view = std::make_shared<VersionsView>(NSRect(0, 0, 180, 80));
         auto box = std::make_shared<NSBox>(NSRect(0, 0, 180, 80));
         view->addSubview(box);
         // The labels go into the box's content view, so their frames count from inside the box's
         // border and title.
         NSView* content = box->contentView();
         auto* page = dynamic_cast<VersionsViewController*>(owner);
         auto top = Label(content, "Firmware:", NSRect(4, 26, 70, 20), 12);
         auto mid = Label(content, "FPGA:", NSRect(4, 4, 70, 20), 12);
         // A placeholder until a version is written into the outlet.
         auto topValue = Label(content, "TBD", NSRect(76, 26, 90, 20), 12, true);
         auto midValue = Label(content, "TBD", NSRect(76, 4, 90, 20), 12, true);
         if (page) {
           page->box = box;
           page->topTitle = top;
           page->midTitle = mid;
           page->topVersionText = topValue;
           page->midVersionText = midValue;
         }
         return view;
       }},
      {"MainUpdaterView",
       [](UpdaterViewController* owner) {
         // The main page has its own layout and starts from an empty page; the OK and Back of
         // StandardPage have no place here.
         auto view = Page();
         auto* page = dynamic_cast<MainUpdaterViewController*>(owner);
         if (auto icon = UpdaterPicture("updater-icon")) {
           auto image = NSImageView::imageViewWithImage(icon);
           image->setFrame(NSRect(kEdge, kPageHeight - 68, 48, 48));
           image->setImageScaling(NSImageScaleProportionallyUpOrDown);
           view->addSubview(image);
         }
         Label(view.get(), "Firmware versions", NSRect(80, kPageHeight - 56, 500, 30), 20, true);
         Label(view.get(), "The unit's firmware beside the firmware this updater carries.",
               NSRect(80, kPageHeight - 78, 700, 22), 13);
         // The numbers give the place and size of the content, and frameForContentSize works out
         // the outer frame around it. Both boxes ask for the same content size, which
         // buildVersionBoxes relies on when it measures one of them for both.
         auto unitBox = std::make_shared<NSBox>(NSBox::frameForContentSize(NSPoint(30, 126), NSSize(400, 200)));
         unitBox->setTitle("In the unit");
         auto filesBox = std::make_shared<NSBox>(NSBox::frameForContentSize(NSPoint(458, 126), NSSize(400, 200)));
         filesBox->setTitle("In this updater");
         view->addSubview(unitBox);
         view->addSubview(filesBox);
         auto bar = std::make_shared<NSProgressIndicator>(NSRect(30, 90, 720, 16));
         view->addSubview(bar);
         auto percent = Label(view.get(), "0.0%", NSRect(760, 86, 100, 22), 13, true);
         // Covers the same strip as the progress bar, y 86 to 108 against 90 to 106, so the two
         // would overlap if both were shown.
         auto noUpdate = Label(view.get(), kNoUpdateRequiredText,
                               NSRect(30, 86, 700, 22), 13, true);
         auto menu = std::make_shared<NSMenu>("Force");
         auto popUp = std::make_shared<NSPopUpButton>(NSRect(30, kEdge + 2, 220, 28), false);
         auto update = Button(view.get(), "Update", 0, owner, "updateButtonPressed:");
         auto quit = Button(view.get(), "Quit", 1, owner, "quitOrRestartPressed:");
         // The tag carries the meaning of a choice: forceUpdateSelectionChanged treats 0 as not
         // forced and any other number as forced. The items send their action to the page's
         // controller, which registers it under this same name.
         for (auto [title, tag] : {std::pair<const char*, int>{"Update when needed", 0}, {"Force Update", 1}}) {
           auto item = menu->addItemWithTitle(title, "forceUpdateSelectionChanged:", "");
           item->setTag(tag);
           item->setTarget(owner);
         }
         // The menu goes in before an item is selected, since the selection is an index into that
         // menu.
         popUp->setMenu(menu);
         popUp->selectItemAtIndex(0);
         // The check mark is set by hand to agree with the first selection; later it is moved by
         // forceUpdateSelectionChanged, which runs only on a choice.
         menu->itemAtIndex(0)->setState(NSControlStateValueOn);
         view->addSubview(popUp);
         // These outlets are shared pointers, so the controller keeps its controls by itself,
         // hidden or not.
         if (page) {
           page->inUnitBox = unitBox;
           page->inFilesBox = filesBox;
           page->progressBar = bar;
           page->progressLabel = percent;
           page->updateButton = update;
           page->noUpdateRequiredLabel = noUpdate;
           page->quitButton = quit;
           page->forceUpdateMenu = menu;
           page->forceUpdatePopUp = popUp;
         }
         // Nothing to show until a unit is read.
         bar->setHidden(true);
         percent->setHidden(true);
         noUpdate->setHidden(true);
         update->setHidden(true);
         return view;
       }},
  };
  return builders;
}

}  // namespace

// An unknown name returns false and leaves the owner untouched. Otherwise the builder runs first
// and connects the outlets, and only then does the owner get the finished view, which from there
// on holds the buttons behind the weak outlets.
bool BuildPage(const std::string& nibName, UpdaterViewController* owner) {
  const auto& builders = Builders();
  auto it = builders.find(nibName);
  if (it == builders.end()) return false;
  owner->setView(it->second(owner));
  return true;
}

// Looks in the main bundle's resources first. A file that is there but cannot be loaded as an
// image counts as not found and falls through to the next place. Callers must expect null.
std::shared_ptr<NSImage> UpdaterPicture(const std::string& name) {
  if (name.empty()) return nullptr;
  auto bundle = NSBundle::mainBundle();
  if (bundle) {
    const std::string path = bundle->pathForResource(name, "png");
    if (!path.empty())
      if (auto image = NSImage::imageWithContentsOfFile(path)) return image;
  }
#ifdef MARIVANE_UPDATER_BUNDLE_DIR
  // Tests and the screenshot tool run outside the bundle.
  return NSImage::imageWithContentsOfFile(std::string(MARIVANE_UPDATER_BUNDLE_DIR) + "/Contents/Resources/" + name +
                                          ".png");
#else
  return nullptr;
#endif
}

// The controller ends up with a view in either case. DisconnectHDViewController, whose name is
// empty, gets the blank page this way.
void UpdaterViewController::loadView() {
  if (!BuildPage(nibName_, this)) setView(Page());
}

// The action names must be the ones StandardPage gives its buttons. The handlers call okPressed
// and backPressed as virtual functions, so a page that overrides one of them gets the press
// without registering again.
ViewControllerWithOKAndBackButtom::ViewControllerWithOKAndBackButtom(std::string nibName)
    : UpdaterViewController(std::move(nibName)) {
  registerAction("okPressed:", [this](NSObject* sender) { okPressed(sender); });
  registerAction("backPressed:", [this](NSObject* sender) { backPressed(sender); });
}

// The page does not decide what follows: true asks the delegate for the next view, and false, in
// backPressed, for the previous one. Without the updater's delegate a press does nothing.
void ViewControllerWithOKAndBackButtom::okPressed(NSObject*) {
  if (AppDelegate* app = CurrentAppDelegate()) app->viewToNextOrPrevious(true);
}

void ViewControllerWithOKAndBackButtom::backPressed(NSObject*) {
  if (AppDelegate* app = CurrentAppDelegate()) app->viewToNextOrPrevious(false);
}

// The names must match those the "MainUpdaterView" builder gives its buttons and menu items.
MainUpdaterViewController::MainUpdaterViewController() : UpdaterViewController("MainUpdaterView") {
  registerAction("updateButtonPressed:", [this](NSObject* sender) { updateButtonPressed(sender); });
  registerAction("forceUpdateSelectionChanged:", [this](NSObject* sender) { forceUpdateSelectionChanged(sender); });
  registerAction("quitOrRestartPressed:", [this](NSObject* sender) { quitOrRestartPressed(sender); });
}

// The base class goes first: its builder creates the two outer boxes that buildVersionBoxes fills.
void MainUpdaterViewController::loadView() {
  UpdaterViewController::loadView();
  buildVersionBoxes();
}

void MainUpdaterViewController::buildVersionBoxes() {
  // Without the outer boxes there is nothing to measure or fill, and the map of version boxes
  // stays as it is.
  if (!inUnitBox || !inFilesBox) return;
  const NSSize content = inUnitBox->contentView()->bounds().size;
  const double W = content.width, H = content.height;
  static const struct {
    VersionTypes type;
    const char* title;
  } kTypes[] = {{VersionTypes::Main, "Main"},
                {VersionTypes::Option, "Option"},
                {VersionTypes::Primary, "Primary IOModule"},
                {VersionTypes::Secondary, "Secondary IOModule"}};
  // One round for each column, with the same four boxes at the same places in both.
  for (VersionKind kind : {VersionKind::inHardware, VersionKind::inFiles}) {
    std::map<VersionTypes, std::shared_ptr<VersionsViewController>> column;
    for (const auto& t : kTypes) {
      auto box = std::make_shared<VersionsViewController>();
      column[t.type] = box;
      // Asking for the view makes the controller load it, and that connects the outlets. It must
      // come before topTitle and the others are used.
      NSView* view = box->view();
      const NSRect frame = view->frame();
      const double w = frame.size.width, h = frame.size.height, x0 = frame.origin.x, y0 = frame.origin.y;
      box->topTitle->setStringValue("Firmware:");
      box->midTitle->setStringValue("FPGA:");
      box->topVersionText->setStringValue("TBD");
      box->midVersionText->setStringValue("TBD");
      // What two boxes leave free is split into three equal gaps: left, middle and right, and
      // likewise up and down. For a content of 400 by 200 and boxes of 180 by 80 both gaps are 40
      // / 3, about 13.3.
      const double hGap = (W - 2 * w) / 3, vGap = (H - 2 * h) / 3;
      box->box->setTitle(t.title);
      NSPoint origin;
      // A grid of two by two with y counting upwards. With gaps of 13.3, Main lies at (13.3,
      // 106.7) above Option at (13.3, 13.3), and Primary at (206.7, 106.7) above Secondary at
      // (206.7, 13.3).
      switch (t.type) {
        case VersionTypes::Main:
          origin = NSPoint(x0 + hGap, y0 + 2 * vGap + h);
          break;
        case VersionTypes::Option:
          origin = NSPoint(x0 + hGap, y0 + vGap);
          break;
        case VersionTypes::Primary:
          // The IOModule boxes show a type in their upper row, so the title set above is replaced.
          box->topTitle->setStringValue("Type:");
          origin = NSPoint(x0 + 2 * hGap + w, y0 + 2 * vGap + h);
          break;
        case VersionTypes::Secondary:
          box->topTitle->setStringValue("Type:");
          origin = NSPoint(x0 + 2 * hGap + w, y0 + vGap);
          break;
      }
      view->setFrameOrigin(origin);
      (kind == VersionKind::inHardware ? inUnitBox : inFilesBox)->contentView()->addSubview(box->viewShared());
    }
    // The map keeps the controllers alive after this function. A page loaded again replaces the
    // whole column.
    versionsViewControllers[kind] = std::move(column);
  }
}

// The display is put into its updating state before the delegate starts the update, so whatever
// the start itself changes on the page comes last and stays. The label goes back to 0.0% in case
// an earlier run left another value.
void MainUpdaterViewController::updateButtonPressed(NSObject*) {
  if (progressBar) progressBar->setHidden(false);
  if (progressLabel) {
    progressLabel->setHidden(false);
    progressLabel->setStringValue("0.0%");
  }
  if (quitButton) quitButton->setHidden(true);
  if (AppDelegate* app = CurrentAppDelegate()) app->startFirmwareUpdate();
}

void MainUpdaterViewController::forceUpdateSelectionChanged(NSObject* sender) {
  if (!forceUpdateMenu) return;
  // Stays empty when the sender is not an item of this menu, which is then handled like a choice
  // that forces nothing.
  std::optional<NSInteger> tag;
  for (NSInteger i = 0; i < forceUpdateMenu->numberOfItems(); ++i) {
    NSMenuItem* item = forceUpdateMenu->itemAtIndex(i);
    // Marks the chosen item and clears the others, so at most one item carries the check mark.
    if (item == sender) {
      item->setState(NSControlStateValueOn);
      tag = item->tag();
    } else {
      item->setState(NSControlStateValueOff);
    }
  }
  if (!updateButton) return;
  updateButton->setTitle("Force Update");
  // An unreadable catalogue overrides a forced choice: the button stays hidden, since no update
  // can be offered.
  if (tag && *tag != 0 && !catalogueUnreadable) {
    updateButton->setHidden(false);
    updateButton->setEnabled(true);
  } else {
    updateButton->setHidden(true);
  }
}

// The delegate decides between quitting and restarting; the page only passes the press on.
void MainUpdaterViewController::quitOrRestartPressed(NSObject*) {
  if (AppDelegate* app = CurrentAppDelegate()) app->quitOrRestartPressed();
}

}  // namespace fwupdater
