// Construction of the main window controller, the main window's assembly,
// the window delegate and what the control library asks of the shell.
#include "ViewController.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "AppGlobals.h"
#include "AudioDevice.h"
#include "CustomMenuButton.h"
#include "CustomMenuView.h"
#include "CustomMenuWindow.h"
#include "HoverHelpView.h"
#include "MainMenu.h"
#include "MixerInputView.h"
#include "MixerInputWindow.h"
#include "SnapshotManager.h"
#include "UIConstants.h"
#include "dispatch/dispatch.h"

namespace {

const NSColor kToolbarButtonColor = NSColor::rgb255(62, 62, 66);

// The 40 x 30 size matters to ViewController::layout(), which sets only the origins of these
// buttons and derives neighbours' positions from their widths.
std::shared_ptr<CustomImageButton> ToolbarButton(const std::string& on, const std::string& off) {
  return std::make_shared<CustomImageButton>(NSRect(0, 0, 40, 30), kToolbarButtonColor, on, off);
}

// What the control library reaches through controls::Shell().
class Services : public NSObject, public ShellServices {
 public:
  // The controller is held weakly and looked up afresh in each call that needs it. Once it is
  // gone, such calls do nothing or answer null, 0 or an empty scene.
  explicit Services(ViewController* owner) : owner_(owner) {}
  // Records the popup that closeOpenPopup later hides.
  void setCurrentPopupWindow(const std::shared_ptr<CustomMenuWindow>& window) override {
    if (ViewController* c = owner_.get()) c->currentPopupWindow = window;
  }
  CustomImageButton* helpWindowButton() override {
    ViewController* c = owner_.get();
    return c ? c->helpWindowButton.get() : nullptr;
  }
  HoverHelpWindow* hoverHelpWindow() override {
    ViewController* c = owner_.get();
    return c ? c->hoverHelpWindow.get() : nullptr;
  }
  // The leading "::" picks the free function; without it this method would call itself.
  void setMenuItemState(const std::string& menuTitle, const std::string& itemTitle, int state) override {
    ::setMenuItemState(menuTitle, itemTitle, state);
  }
  // Goes to the global manager and not through the owner, so it needs snapshotManager to be set.
  void checkDirtyGUISnapshot() override { snapshotManager->checkDirtyGUISnapshot(); }
  void keyDown(NSEvent* event) override {
    if (ViewController* c = owner_.get()) c->keyDown(event);
  }
  void keyUp(NSEvent* event) override {
    if (ViewController* c = owner_.get()) c->keyUp(event);
  }
  void closeOpenPopup() override {
    if (ViewController* c = owner_.get()) c->closeOpenPopup();
  }
  HoverHelpScene hoverHelpScene() override {
    ViewController* c = owner_.get();
    return c ? c->hoverHelpScene() : HoverHelpScene{};
  }
  std::vector<std::shared_ptr<AudioDevice>> audioDevices() override { return ::audioDevices; }
  int visibleAuxBlockCount() override {
    ViewController* c = owner_.get();
    return c ? c->visibleAuxBlockCount() : 0;
  }
  NSView* mainContentView() override {
    ViewController* c = owner_.get();
    return c && c->mainWindowView ? c->mainWindowView->cV.get() : nullptr;
  }
  void updateMuteAllButton() override {
    if (ViewController* c = owner_.get()) c->updateMuteAllButton();
  }
  CustomButton* toolbarTalkbackButton() override {
    ViewController* c = owner_.get();
    return c ? c->talkbackButton.get() : nullptr;
  }
  // Each link is tested, as the call may come when the window or its view is not there.
  void focusEssentialsView() override {
    ViewController* c = owner_.get();
    if (!c || !c->essentialsWindow || !c->essentialsWindow->essentialsView) return;
    c->essentialsWindow->makeFirstResponder(c->essentialsWindow->essentialsView.get());
  }
  void showTooltip(double value, NSView* view, int decimals) override {
    if (ViewController* c = owner_.get()) c->showTooltip(value, view, decimals);
  }
  // The page's own pass runs before that of the document it scrolls. A missing document is
  // skipped.
  void layoutMixerPage() override {
    ViewController* c = owner_.get();
    if (!c || !c->mainWindowView || !c->mainWindowView->cV) return;
    MixerMainView& page = *c->mainWindowView->cV->mixerView;
    page.layout();
    if (NSView* document = page.documentView()) document->layout();
  }
  void setEssentialsOrientation(bool horizontal) override {
    ViewController* c = owner_.get();
    if (c && c->essentialsWindow) c->essentialsWindow->essentialsView->setOrientation(horizontal);
  }

 private:
  // The controller owns this object through services_, so a strong reference back would form a
  // cycle that keeps both alive.
  ws::WeakRef<ViewController> owner_;
};

// Shared by setScreenshotDirectory and scheduleScreenshot. It starts empty, and empty means that
// no screenshots are taken.
std::string& ScreenshotDirectory() {
  static std::string directory;
  return directory;
}

// One count for the whole process, raised before each use, so the first file is number 01.
int& ScreenshotCount() {
  static int count = 0;
  return count;
}

// The toolbar's title: the open snapshot's name on one line, shortened in
// the middle with "…" where it is wider than the title's frame; the whole
// name goes to the window manager as the window's title.
class ToolbarTitle : public NSText {
 public:
  using NSText::NSText;
  // The base class stores the text first, because nameWindow reads it back through string().
  void setString(const std::string& text) override {
    NSText::setString(text);
    nameWindow();
  }
  // A text set before the view was in a window reached no window title, so the naming is repeated
  // once there is one.
  void viewDidMoveToWindow() override {
    NSText::viewDidMoveToWindow();
    nameWindow();
  }
  // Draws the string itself instead of calling the base class, so that the truncation mode can be
  // put into the attributes. The stored string stays whole.
  void drawRect(const NSRect&) override {
    if (string().empty()) return;
    NSStringAttributes attributes = textAttributes();
    attributes.paragraphStyle.lineBreakMode = NSLineBreakByTruncatingMiddle;
    NSString::drawInRect(string(), bounds().insetBy(kLineFragmentPadding, 0), attributes);
  }

 private:
  void nameWindow() {
    if (NSWindow* w = window()) w->setMiniwindowTitle(string());
  }
};

}  // namespace

// Sets a button's state from code without its listeners taking it for a click. The flag must go up
// before the state changes and come down after. It ends false even if it was true on entry, so a
// caller that needs notifications held back for longer has to raise it again.
void SetSilently(CustomButton* button, bool on) {
  if (!button) return;
  button->preventNotification = true;
  button->toggleState = on;
  button->setNeedsDisplay(true);
  button->preventNotification = false;
}

// Creates the windows, views and buttons but joins nothing together; viewDidLoad does that.
// Everything must exist by the end of this constructor, since loadView and viewDidLoad use the
// members without testing them.
ViewController::ViewController() {
  mainWindowTitle = std::make_shared<ToolbarTitle>(NSRect(0, 0, 200, 11));
  zelnarLogoImage = std::make_shared<CustomImageView>(NSRect(0, 0, 34, 30), kToolbarButtonColor, "zelnar-tool-bar-logo");
  systemSidebarButton = ToolbarButton("icon-settings-on", "icon-settings-off-hover");
  deviceSettingsButton = ToolbarButton("icon-device-on", "icon-device-off-hover");
  essentialsButton = ToolbarButton("icon-essentials-on", "icon-essentials-off-hover");
  remoteButton = ToolbarButton("icon-remote-on", "icon-remote-off-hover");
  ioViewButton = ToolbarButton("io button label on", "io button label off-hover");
  mixerViewButton = ToolbarButton("mix button label on", "mix button label off-hover");
  clearMetersButton = ToolbarButton("icon-clear-on", "icon-clear-off-hover");
  // Both states use the same image; the lit state is told apart by the on colour set in
  // viewDidLoad.
  muteOuputButton = ToolbarButton("icon-muteall-off-hover", "icon-muteall-off-hover");
  // Not made by ToolbarButton, because talkbackClicked needs the class that reports press and
  // release.
  talkbackButton = std::make_shared<CustomImageMouseDownButton>(NSRect(0, 0, 40, 30), kToolbarButtonColor,
                                                                "icon-talkback-on", "icon-talkback-off-hover");
  helpWindowButton = ToolbarButton("icon-hoverhelp-on", "icon-hoverhelp-off-hover");

  constexpr NSWindowStyleMask kTitledClosableMini =
      NSWindowStyleMaskTitled | NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskClosable;
  constexpr NSWindowStyleMask kResizable = kTitledClosableMini | NSWindowStyleMaskResizable;
  aboutWindow = std::make_shared<AboutWindow>(NSRect(0, 0, 410, 500), kTitledClosableMini, NSBackingStoreBuffered,
                                              false);
  essentialsWindow = std::make_shared<EssentialsWindow>(NSRect(0, 0, ui::setElsewhere, ui::setElsewhere), kResizable,
                                                        NSBackingStoreBuffered, false);
  remoteWindow = std::make_shared<RemoteWindow>(NSRect(0, 0, ui::remoteWindowWidth, ui::remoteWindowHeight),
                                                kTitledClosableMini, NSBackingStoreBuffered, true);
  snapshotsWindow = std::make_shared<SnapshotsWindow>(NSRect(0, 0, ui::setElsewhere, ui::setElsewhere),
                                                      kTitledClosableMini, NSBackingStoreBuffered, true);
  hoverHelpWindow = std::make_shared<HoverHelpWindow>(NSRect(0, 0, ui::remoteWindowWidth, ui::remoteWindowHeight),
                                                      kResizable, NSBackingStoreBuffered, true);
  tooltipWindow = std::make_shared<TooltipWindow>(NSRect(0, 0, 0, 0), NSWindowStyleMaskClosable,
                                                  NSBackingStoreBuffered, true);
  mainWindowView = std::make_shared<MainWindowView>();
  noHardwareView = std::make_shared<NoHardwareView>();
  osInfo = NSProcessInfo::processInfo()->operatingSystemVersion();
  primaryWindow = std::make_shared<NSWindow>(
      NSRect(0, 0, ui::primaryWindowDefaultWidth, ui::primaryWindowDefaultHeight),
      NSWindowStyleMaskResizable | NSWindowStyleMaskTitled | NSWindowStyleMaskFullSizeContentView |
          NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable,
      NSBackingStoreBuffered, false);
  keypressedTime = 0;
  increment = 1;
  // Only created here; viewDidLoad hands it to the control library.
  services_ = std::make_shared<Services>(this);
}

ViewController::~ViewController() {
  // The resize observer captured a raw this, so it must not outlive the controller.
  NSNotificationCenter::defaultCenter()->removeObserver(this);
  // Cleared only while it is still this controller's object, so services installed since by
  // another owner stay in place. The window's delegate below is treated the same way.
  if (controls::Shell() == services_.get()) controls::SetShellServices(nullptr);
  if (primaryWindow && primaryWindow->delegate() == this) primaryWindow->setDelegate(nullptr);
}

// The controller's view is the primary window's own content view, so subviews added to view() land
// directly in the window, and the window has to be made first.
void ViewController::loadView() {
  setView(primaryWindow->contentViewShared());
  view()->setWantsLayer(true);
}

// The pointers do not own the buttons and hold only as long as the controller keeps them.
std::vector<CustomImageButton*> ViewController::toolbarButtons() const {
  return {helpWindowButton.get(),  muteOuputButton.get(),      talkbackButton.get(),      clearMetersButton.get(),
          remoteButton.get(),      essentialsButton.get(),     deviceSettingsButton.get(), systemSidebarButton.get(),
          mixerViewButton.get(),   ioViewButton.get()};
}

// Runs once the view is there, in a fixed order: window settings, title, toolbar buttons, the
// large views, the starting page, and last the resize observer and the shell services, so that the
// library meets a finished view tree.
void ViewController::viewDidLoad() {
  NSViewController::viewDidLoad();
  auto center = NSNotificationCenter::defaultCenter();
  center->addObserver(this, [](const NSNotification&) {}, "com.marivane.MarivaneControl", nullptr);
  NSView* content = view();
  // The window's style lets the content reach under the title bar, so the content takes the full
  // frame size.
  content->setFrameSize(primaryWindow->frame().size);

  primaryWindow->center();
  // The window belongs to a shared pointer and can be shown again after closing, so closing must
  // not release it.
  primaryWindow->setReleasedWhenClosed(false);
  primaryWindow->setDelegate(this);
  // Passing true makes the window create its shared field editor now if it has none yet, so the
  // white insertion point is in place before the first edit. An editor that is not an NSTextView
  // is skipped.
  for (NSWindow* window : {static_cast<NSWindow*>(primaryWindow.get()), static_cast<NSWindow*>(essentialsWindow.get())}) {
    if (auto* editor = dynamic_cast<NSTextView*>(window->fieldEditor(true, nullptr))) editor->setInsertionPointColor(NSColor::whiteColor());
  }
  primaryWindow->setTitleVisibility(NSWindowTitleHidden);
  primaryWindow->setTitlebarAppearsTransparent(true);
  primaryWindow->setBackgroundColor(NSColor::rgb255(37, 37, 40));
  primaryWindow->setMovableByWindowBackground(true);

  // The title keeps its width whatever its text, and is as tall as a line
  // of its font (an 11-point-high frame would cut a 12-point font's
  // ascenders); the toolbar's layout centres it.
  mainWindowTitle->setVerticallyResizable(false);
  mainWindowTitle->setHorizontallyResizable(false);
  mainWindowTitle->setDrawsBackground(false);
  mainWindowTitle->setBackgroundColor(NSColor::clearColor());
  mainWindowTitle->setTextColor(NSColor::colorWithCalibratedRed(123 / 255.0, 123 / 255.0, 136 / 255.0, 1));
  mainWindowTitle->setAlignment(NSTextAlignmentCenter);
  mainWindowTitle->setEditable(false);
  mainWindowTitle->setSelectable(false);
  mainWindowTitle->setFont(NSFont::fontWithName("Helvetica Neue", 12));
  // The line height is rounded up and never goes below 11: a height of 14.3 gives 15, one of 9
  // gives 11. Without a font the frame keeps the height from the constructor.
  if (auto font = mainWindowTitle->font())
    mainWindowTitle->setFrameSize(
        NSSize(mainWindowTitle->frame().size.width, std::max<CGFloat>(11, std::ceil(font->lineHeight()))));
  content->addSubview(mainWindowTitle);

  // A null tooltip means none is set. The toggles value is not applied to the I/O and mixer
  // buttons.
  struct Row {
    CustomImageButton* button;
    const char* tooltip;
    bool toggles;
  };
  const Row rows[] = {
      {systemSidebarButton.get(), "System", true},   {deviceSettingsButton.get(), "Device", true},
      {essentialsButton.get(), "Essentials", true},  {remoteButton.get(), "Remote", true},
      {ioViewButton.get(), nullptr, true},           {mixerViewButton.get(), nullptr, true},
      {clearMetersButton.get(), "Clear Meters", false}, {talkbackButton.get(), "Talkback", true},
      {muteOuputButton.get(), "Mute All", true},     {helpWindowButton.get(), "Hover Help", true},
  };
  for (const Row& row : rows) {
    row.button->radius = 2;
    if (row.tooltip) row.button->setToolTip(row.tooltip);
    row.button->listeners.emplace_back(this);
    // The two page buttons keep the canToggle their class gives them, whatever the table says.
    if (row.button != ioViewButton.get() && row.button != mixerViewButton.get()) row.button->canToggle = row.toggles;
    // The table holds raw pointers, while the view tree shares ownership; retainObject bridges the
    // two.
    content->addSubview(retainObject(row.button));
  }
  // Lit silently, since a notification would reach buttonClicked and run the display functions
  // during set-up.
  SetSilently(systemSidebarButton.get(), true);
  SetSilently(deviceSettingsButton.get(), true);
  // Squares the corners where the two page buttons meet; layout() puts them 1 point apart so that
  // they look like one control.
  ioViewButton->trRounded = false;
  ioViewButton->brRounded = false;
  mixerViewButton->tlRounded = false;
  mixerViewButton->blRounded = false;
  muteOuputButton->setCustomButtonOnColor(NSColor::colorWithCalibratedRed(0, 206 / 255.0, 195 / 255.0, 1));
  talkbackButton->setCustomButtonOnColor(
      NSColor::colorWithCalibratedRed(242 / 255.0, 112 / 255.0, 33 / 255.0, 1));

  content->addSubview(zelnarLogoImage);
  content->addSubview(noHardwareView);
  content->addSubview(mainWindowView);

  // The mixer page is the starting page. The views, both sidebars, the two menu ticks and the two
  // buttons each hold this choice separately, so a change of the starting page has to touch them
  // all.
  MainWindowContentView* surface = cV();
  surface->ioView->setHidden(true);
  surface->mixerView->setHidden(false);
  surface->channelSidebar->ioSidebar->setHidden(true);
  surface->channelSidebar->mixerSidebar->setHidden(false);
  surface->channelSidebar->mixerSidebar->layout();

  ::setMenuItemState("View", "Mixer View", 1);
  ::setMenuItemState("View", "I/O View", 0);
  SetSilently(mixerViewButton.get(), true);
  SetSilently(ioViewButton.get(), false);

  // The observer is limited to the primary window, so resizing another window does not run this
  // layout. The destructor removes it.
  center->addObserver(this, [this](const NSNotification&) { windowDidResize(primaryWindow.get()); },
                      NSWindowDidResizeNotification, primaryWindow.get());
  // The library is given a plain pointer, which is why the destructor takes it back.
  controls::SetShellServices(services_.get());
}

void ViewController::viewDidAppear() {
  NSViewController::viewDidAppear();
  // Starts the page at its origin each time the view appears; without a document there is nothing
  // to scroll.
  if (NSView* document = mainWindowView->documentView()) document->scrollPoint(NSPoint(0, 0));
}

// Lays out everything again from the content view's current size; the argument is not used.
void ViewController::windowDidResize(NSWindow*) { layout(); }

void ViewController::windowWillClose(NSWindow*) { ::setMenuItemState("Window", "Primary", 0); }

// Hides the popup and then turns off the button that opened it, which would otherwise stay lit.
// currentPopupWindow is kept, so it is the visibility test that makes a second call do nothing.
void ViewController::closeOpenPopup() {
  if (!currentPopupWindow || !currentPopupWindow->isVisible()) return;
  currentPopupWindow->orderOut(nullptr);
  if (currentPopupWindow->menuView) {
    // The popup may have no owner button, or one that has gone; then hiding it is enough.
    if (CustomMenuButton* owner = currentPopupWindow->menuView->menuOwner.get()) {
      owner->toggleState = false;
      owner->setNeedsDisplay(true);
    }
  }
}

// Counts on the first strip of the first mixer row and takes it as the measure for the mixer. With
// four aux blocks of which two are hidden the answer is 2; with no rows or no strips it is 0. Null
// entries are not counted.
int ViewController::visibleAuxBlockCount() const {
  if (!mainWindowView || !mainWindowView->cV) return 0;
  const auto& rows = mainWindowView->cV->mixerView->cV->mixerDeviceViews;
  if (rows.empty() || !rows[0] || rows[0]->channelStrips.empty()) return 0;
  int count = 0;
  for (const auto& aux : rows[0]->channelStrips[0]->channelAux)
    if (aux && !aux->isHidden()) ++count;
  return count;
}

// Gathers what hover help can point at into one value. The scene holds raw pointers into the live
// view tree, so it should be used at once and built anew after rows or strips change. Several
// parts are left null or empty while hidden, but the I/O and mixer rows are listed whichever page
// is showing.
HoverHelpScene ViewController::hoverHelpScene() const {
  HoverHelpScene scene;
  scene.essentialsWindow = essentialsWindow.get();
  scene.essentialsView = essentialsWindow->essentialsView.get();
  for (const auto& block : essentialsWindow->essentialsView->blocks) scene.essentialsBlocks.push_back(block.get());
  scene.mainWindowView = mainWindowView.get();
  scene.primaryWindow = primaryWindow.get();
  scene.toolbarRegions = helpRegions;
  MainWindowContentView* surface = mainWindowView->cV.get();
  if (!surface->systemSidebar->isHidden()) scene.systemSidebar = surface->systemSidebar.get();
  // The device views are listed only with their sidebar, so a hidden sidebar leaves both out.
  if (!surface->mixerSettingsView->isHidden()) {
    scene.deviceSideBar = surface->mixerSettingsView.get();
    for (const auto& view : surface->mixerSettingsView->deviceSettingsViews) scene.deviceSettingsViews.push_back(view.get());
  }
  // isHidden tells only of the view's own flag, so the surrounding sidebar has to be asked as
  // well.
  if (!surface->channelSidebar->isHidden() && !surface->channelSidebar->mixerSidebar->isHidden())
    scene.mixerSidebar = surface->channelSidebar->mixerSidebar.get();
  // Taken through the sidebar even while that is hidden, so the sidebar and its input window must
  // exist.
  scene.mixerInputWindow = surface->channelSidebar->mixerSidebar->mixerInputWindow.get();
  scene.mixerInputView = surface->channelSidebar->mixerSidebar->mixerInputWindow->mixerInputView.get();
  // Tested for existence only; a hidden monitor sidebar is still listed.
  if (surface->monitorSidebar) {
    scene.monitorSidebar = surface->monitorSidebar.get();
    for (const auto& block : surface->monitorSidebar->blocks) scene.monitorBlocks.push_back(block.get());
  }
  scene.ioView = surface->ioView.get();
  // Copies the tree row by row, strip by strip, block by block, in its own order. I/O rows also
  // carry output routing blocks, which the mixer rows below do not fill.
  for (const auto& row : surface->ioView->cV->ioDeviceViews) {
    HoverHelpScene::UnitRow unitRow;
    for (const auto& strip : row->channelStrips) {
      HoverHelpScene::Strip s{strip.get(), {}};
      for (const auto& block : strip->blocks) s.blocks.push_back(block.get());
      // Moved to spare a copy of the block list; the strip is not used again.
      unitRow.channelStrips.push_back(std::move(s));
    }
    for (const auto& block : row->outputRoutingBlocks) unitRow.outputRoutingBlocks.push_back(block.get());
    scene.ioDeviceViews.push_back(std::move(unitRow));
  }
  for (const auto& row : surface->mixerView->cV->mixerDeviceViews) {
    HoverHelpScene::UnitRow unitRow;
    for (const auto& strip : row->channelStrips) {
      HoverHelpScene::Strip s{strip.get(), {}};
      for (const auto& block : strip->blocks) s.blocks.push_back(block.get());
      unitRow.channelStrips.push_back(std::move(s));
    }
    scene.mixerDeviceViews.push_back(std::move(unitRow));
  }
  return scene;
}

void ViewController::setScreenshotDirectory(const std::string& directory) { ScreenshotDirectory() = directory; }

// Does nothing until a directory is set. The number is taken at the call and not when the file is
// written, so files are numbered in the order of the requests. The face is copied into a string
// because the blocks run after this function has returned.
void ViewController::scheduleScreenshot(const char* face) {
  if (ScreenshotDirectory().empty()) return;
  const int number = ++ScreenshotCount();
  const std::string name = face;
  // Two turns of the main queue: what the change queued runs first, and
  // the grab lays the window out before it draws.
  ws::WeakRef<ViewController> weak(this);
  // The blocks hold the controller weakly, so a queued screenshot neither keeps it alive nor
  // touches it once it is gone.
  dispatch_async(dispatch_get_main_queue(), [weak, number, name] {
    dispatch_async(dispatch_get_main_queue(), [weak, number, name] {
      ViewController* controller = weak.get();
      if (!controller) return;
      char file[32];
      // Number 7 with the face "mixer" gives "07-mixer.png". The buffer holds 31 characters and
      // the terminator, so with a two-digit number the face can have 24: 3 + 24 + 4 = 31. A longer
      // one would be cut and lose part of the extension.
      std::snprintf(file, sizeof file, "%02d-%s.png", number, name.c_str());
      const std::string path = ScreenshotDirectory() + "/" + file;
      // The line is printed only when the file was written, and flushed so that it shows at once
      // even through a pipe.
      if (ws::WriteWindowImage(controller->primaryWindow.get(), path)) {
        std::printf("screenshot %s\n", path.c_str());
        std::fflush(stdout);
      }
      // The Essentials window too while it shows, under the next number.
      if (!controller->essentialsWindow || !controller->essentialsWindow->isVisible()) return;
      // This number is taken now, after the first grab. Following 01 it is usually 02, but 03 if
      // another screenshot was requested in the meantime.
      std::snprintf(file, sizeof file, "%02d-essentials.png", ++ScreenshotCount());
      const std::string essentials = ScreenshotDirectory() + "/" + file;
      if (ws::WriteWindowImage(controller->essentialsWindow.get(), essentials)) {
        std::printf("screenshot %s\n", essentials.c_str());
        std::fflush(stdout);
      }
    });
  });
}
