/*
 * Shows the About panel: the application's version, the driver's version, and hardware, firmware
 * and module details for up to two units. The view builds all its lines once at fixed places, with
 * the unit lines hidden; populate() later fills in the text from the global device list and shows
 * or hides lines, without creating or moving any. The panel owns the view, makes it first
 * responder so that keys reach the main view controller, and clears its menu tick on closing.
 */
#include "AboutWindow.h"

#include <functional>

#include "AppGlobals.h"
#include "AudioDevice.h"
#include "MainMenu.h"
#include "UIConstants.h"
#include "ViewController.h"
#include "cf/CoreFoundation.h"

namespace {

// Lines follow each other at 12 points but are 20 high, so their frames overlap; drawing no
// background keeps one line from covering its neighbour.
std::shared_ptr<NSText> Line(CGFloat y, const std::string& text) {
  auto line = std::make_shared<NSText>(NSRect(145, y, 230, 20));
  line->setVerticallyResizable(false);
  line->setHorizontallyResizable(false);
  line->setDrawsBackground(false);
  line->setBackgroundColor(NSColor::clearColor());
  line->setEditable(false);
  line->setSelectable(false);
  line->setTextColor(NSColor::whiteColor());
  line->setAlignment(NSTextAlignmentLeft);
  line->setFont(HNFont10);
  line->setString(text);
  return line;
}

// Takes 36 points of height: Module(176) has lines at 176, 188 and 200, and the next module
// follows at 212.
IOModuleLabels Module(CGFloat y) {
  return {Line(y, "Type:"), Line(y + 12, "Firmware:"), Line(y + 24, "UID:")};
}

std::shared_ptr<NSImageView> Picture(const std::string& name, NSPoint origin) {
  auto image = NSImage::imageNamed(name);
  // An image that can't be found gives an empty view of no size instead of a failure.
  const NSSize size = image ? image->size() : NSSize(0, 0);
  auto view = std::make_shared<NSImageView>(NSRect(origin.x, origin.y, size.width, size.height));
  view->setImageAlignment(NSImageAlignTopLeft);
  view->setImage(image);
  return view;
}

// Fills one module's lines from entry i, counted from 0, or hides all three when the unit has
// fewer modules.
void FillModule(const IOModuleLabels& labels, const std::vector<iomoduleVersionStrings>& modules, std::size_t i) {
  if (modules.size() <= i) {
    labels.setHidden(true);
    return;
  }
  labels.typeLabel->setString(modules[i].name);
  labels.firmwareLabel->setString("Firmware: " + modules[i].firmware);
  labels.uidLabel->setString("UID: " + modules[i].uid);
  // Shown first because an earlier fill may have hidden them. Lines without a value are hidden
  // after this; in the reverse order they would come back empty.
  labels.setHidden(false);
  // A module without firmware of its own (the microphone preamplifier)
  // reports neither value: its lines are left out rather than shown empty.
  labels.firmwareLabel->setHidden(modules[i].firmware.empty());
  labels.uidLabel->setHidden(modules[i].uid.empty());
}

}  // namespace

// Can be const because it changes the label views and not the pointers to them, so callers may
// pass the set by const reference.
void IOModuleLabels::setHidden(bool hidden) const {
  typeLabel->setHidden(hidden);
  firmwareLabel->setHidden(hidden);
  uidLabel->setHidden(hidden);
}

AboutOverlay::AboutOverlay(const NSRect& frame) : NSView(frame) {
  // The fixed size replaces that of the frame passed in.
  setFrameSize(NSSize(410, titlebarHeight + 480));
  setFrameOrigin(NSPoint(0, 0));
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor(0, 0, 0, 0));
}

void AboutOverlay::drawRect(const NSRect&) {
  NSColor::rgb255(166, 168, 171).setFill();
  NSRectFill(NSRect(150, 105, 230, 1));
  NSRectFill(NSRect(150, 425, 230, 1));
}

// Unit B's lines repeat unit A's layout 154 points further on: 116 becomes 270, and the modules at
// 176 and 212 become 330 and 366. Keep the two sets in step when moving a line.
AboutView::AboutView(const NSRect& frame)
    : NSView(frame),
      zelnarLabel(Line(40, "Zelnar Marivane Control")),
      softwareLabel(Line(65, "App Software Version: 1.2.3")),
      driverLabel(Line(77, "No Devices")),
      unitA(Line(116, "Unit A")),
      hardwareLabelA(Line(128, "Hardware Rev: 2")),
      firmwareLabelA(Line(140, "Main Firmware: 123")),
      FPGALabelA(Line(152, "FPGA Firmware: 0.C")),
      uidLabelA(Line(164, "UID: 0x123456789ABCDEF")),
      ioModule1LabelsA(Module(176)),
      ioModule2LabelsA(Module(212)),
      unitB(Line(270, "Unit B")),
      hardwareLabelB(Line(282, "Hardware Rev: 2")),
      firmwareLabelB(Line(294, "Main Firmware: 123")),
      FPGALabelB(Line(306, "FPGA Firmware: 0.C")),
      uidLabelB(Line(318, "UID: 0x123456789ABCDEF")),
      ioModule1LabelsB(Module(330)),
      ioModule2LabelsB(Module(366)),
      aboutOverlay(std::make_shared<AboutOverlay>()) {
  // The title is set in a larger font than the other lines and needs the extra height.
  zelnarLabel->setFrameSize(NSSize(230, 40));
  zelnarLabel->setFont(NSFont::fontWithName("Helvetica Neue", 16));
  setFrameSize(NSSize(410, titlebarHeight + 480));
  setFrameOrigin(NSPoint(0, 0));
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::blackColor());
  // Both pictures go in before the text, since later subviews are drawn over earlier ones.
  addSubview(Picture("pravena-control-about-background", NSPoint(0, titlebarHeight)));
  addSubview(Picture("pravena-control-app-icon-about", NSPoint(20, titlebarHeight + 20)));
  for (const auto& line : {zelnarLabel, softwareLabel, driverLabel, unitA, hardwareLabelA, firmwareLabelA, FPGALabelA,
                           uidLabelA})
    addSubview(line);
  for (const IOModuleLabels* m : {&ioModule1LabelsA, &ioModule2LabelsA}) {
    addSubview(m->typeLabel);
    addSubview(m->firmwareLabel);
    addSubview(m->uidLabel);
  }
  for (const auto& line : {unitB, hardwareLabelB, firmwareLabelB, FPGALabelB, uidLabelB}) addSubview(line);
  for (const IOModuleLabels* m : {&ioModule1LabelsB, &ioModule2LabelsB}) {
    addSubview(m->typeLabel);
    addSubview(m->firmwareLabel);
    addSubview(m->uidLabel);
  }
  // Nothing is known of the units yet; populate() writes their text before it shows these lines.
  for (const auto& line : {unitA, hardwareLabelA, firmwareLabelA, FPGALabelA, uidLabelA, unitB, hardwareLabelB,
                           firmwareLabelB, FPGALabelB, uidLabelB})
    line->setHidden(true);
  for (const IOModuleLabels* m : {&ioModule1LabelsA, &ioModule2LabelsA, &ioModule1LabelsB, &ioModule2LabelsB})
    m->setHidden(true);

  // If the bundle, its dictionary or a version of string type is missing, the line keeps the text
  // it was built with. The values come from Get functions and are not owned here, so they must not
  // be released.
  if (CFBundleRef bundle = CFBundleGetMainBundle()) {
    if (CFDictionaryRef info = CFBundleGetInfoDictionary(bundle)) {
      CFTypeRef version = CFDictionaryGetValue(info, CFSTR("CFBundleVersion"));
      if (version && CFGetTypeID(version) == CFStringGetTypeID())
        softwareLabel->setString("App Software Version: " + cf::ToStdString(static_cast<CFStringRef>(version)));
    }
  }
  // Added last, so that its two rules are drawn above the pictures.
  addSubview(aboutOverlay);
}

// Can be run again whenever the device list has changed, as each path sets the visibility of all
// the unit lines. Without a first unit everything about units is hidden, even if the list holds a
// second one. The driver version is taken from the first unit.
void AboutView::populate() {
  const std::vector<std::shared_ptr<NSText>> unitALines{unitA, hardwareLabelA, firmwareLabelA, FPGALabelA, uidLabelA};
  const std::vector<std::shared_ptr<NSText>> unitBLines{unitB, hardwareLabelB, firmwareLabelB, FPGALabelB, uidLabelB};
  if (audioDevices.empty() || !audioDevices.front()) {
    driverLabel->setString("No Devices");
    for (const auto& line : unitALines) line->setHidden(true);
    for (const auto& line : unitBLines) line->setHidden(true);
    for (const IOModuleLabels* m : {&ioModule1LabelsA, &ioModule2LabelsA, &ioModule1LabelsB, &ioModule2LabelsB})
      m->setHidden(true);
    return;
  }
  driverLabel->setString("Driver Version: " + audioDevices.front()->getDriverVersionString());
  // Relies on the order of the line lists: 0 is the unit's title, which keeps its text, then
  // hardware, main firmware, FPGA and UID. A change to the order in the lists above has to be made
  // here too.
  auto fill = [](const std::shared_ptr<AudioDevice>& device, const std::vector<std::shared_ptr<NSText>>& lines,
                 const IOModuleLabels& module1, const IOModuleLabels& module2) {
    const firmwareVersionStrings versions = device->getFirmwareVersion();
    lines[1]->setString("Hardware Rev: " + versions.hardwareRev);
    lines[2]->setString("Main Firmware: " + versions.mainFirmware);
    lines[3]->setString("FPGA Firmware: " + versions.fpgaFirmware);
    lines[4]->setString("UID: " + versions.uid);
    // The panel has room for two modules per unit; further ones are not shown.
    FillModule(module1, versions.iomodules, 0);
    FillModule(module2, versions.iomodules, 1);
    for (const auto& line : lines) line->setHidden(false);
  };
  fill(audioDevices[0], unitALines, ioModule1LabelsA, ioModule2LabelsA);
  // Units after the second have no lines here. When the second is missing its lines are hidden
  // again, as an earlier call may have shown them.
  if (audioDevices.size() > 1 && audioDevices[1]) {
    fill(audioDevices[1], unitBLines, ioModule1LabelsB, ioModule2LabelsB);
  } else {
    for (const auto& line : unitBLines) line->setHidden(true);
    ioModule1LabelsB.setHidden(true);
    ioModule2LabelsB.setHidden(true);
  }
}

// Passes the key to the main view controller, as keyDown() does; without a controller the key is
// dropped.
void AboutView::keyUp(NSEvent* event) {
  if (viewController) viewController->keyUp(event);
}

void AboutView::keyDown(NSEvent* event) {
  if (viewController) viewController->keyDown(event);
}

void AboutView::drawRect(const NSRect&) {
  NSColor::rgb255(62, 62, 62).setFill();
  NSRectFill(NSRect(150, 100, 230, 1));
  // Separates the units: unit A's last line starts at 236 and unit B's title at 270.
  NSRectFill(NSRect(150, 250, 230, 1));
}

AboutWindow::AboutWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing, bool defer)
    : NSPanel(contentRect, style, backing, defer), aboutView(std::make_shared<AboutView>()) {
  setTitle("About Window");
  setOpaque(false);
  center();
  setMovableByWindowBackground(true);
  setBackgroundColor(NSColor(0, 0, 0, 0));
  if (NSButton* button = standardWindowButton(NSWindowMiniaturizeButton)) button->setHidden(true);
  if (NSButton* button = standardWindowButton(NSWindowZoomButton)) button->setHidden(true);
  if (NSButton* button = standardWindowButton(NSWindowCloseButton)) button->setHidden(false);
  // Closing hides the panel without destroying it, so it can be shown again.
  setReleasedWhenClosed(false);
  // Being its own delegate is what brings windowWillClose() to this object.
  setDelegate(this);
  contentView()->addSubview(aboutView);
  // Keys typed here act as in every window of the application.
  setInitialFirstResponder(aboutView.get());
  makeFirstResponder(aboutView.get());
  setTitleVisibility(NSWindowTitleHidden);
  // Adds to the style passed in, letting the content reach under the title bar, which is made
  // transparent next.
  setStyleMask(styleMask() | NSWindowStyleMaskFullSizeContentView);
  setTitlebarAppearsTransparent(true);
  // The black strip above the picture lies under a title bar drawn over
  // it; under the window manager's own title bar it is left out.
  setTitlebarStripHeight(aboutView->titlebarHeight);
  setBackgroundColor(NSColor(0, 0, 0, 0));
  setMovableByWindowBackground(true);
  // Keeps the panel above the application's ordinary windows.
  setFloatingPanel(true);
}

// The panel can be closed by its own button, without the menu, so the menu tick is cleared here.
void AboutWindow::windowWillClose(NSWindow*) { setMenuItemState("Marivane Control", "About Marivane Control", 0); }
