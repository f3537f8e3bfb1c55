/*
 * Draws one unit's title block and keeps its name and icon in step with the unit. populate()
 * stores the unit weakly and registers hardwareSync() on two of its properties, so later changes
 * arrive through the same path as the first fill. hardwareSync() writes the label and icon, and
 * drawRect() paints from those stored values without asking the unit. A click on the orientation
 * button goes out to the shell, which is handed the new state; the block does not rearrange
 * anything itself.
 */
#include "EssentialsStatusBlock.h"

#include "AudioDevice.h"
#include "ShellServices.h"
#include "UIConstants.h"

namespace {
const NSColor kStatusBackground = NSColor::rgb255(26, 26, 28);

const char* IconNameOf(ZelnarModel model) {
  switch (model) {
    case ZelnarModel::Pravena10: return "pravena-10-icon";
    case ZelnarModel::Pravena20: return "pravena-20-icon";
    case ZelnarModel::Pravena30: return "pravena-30-icon";
    default: return "marivane-icon";
  }
}
}  // namespace

EssentialsStatusBlock::EssentialsStatusBlock()
    : alignmentButton(std::make_shared<CustomImageButton>(NSRect(31, 50, 38, 38), NSColor::rgb255(62, 62, 66),
                                                          "essentials-horizontal", "essentials-vertical")) {
  descriptor = "essentialsStatusBlock";
  setFrameSize(NSSize(ui::eBlockWidth, ui::eBlockHeight - ui::titlebarHeight));

  deviceLabel = std::make_shared<NSText>(NSRect(0, 5, frame().size.width, 16));
  deviceLabel->setDrawsBackground(false);
  deviceLabel->setBackgroundColor(NSColor::clearColor());
  deviceLabel->setTextColor(NSColor::whiteColor());
  deviceLabel->setString("Pravena20");
  deviceLabel->setAlignment(NSTextAlignmentCenter);
  deviceLabel->setFont(NSFont::fontWithName("Helvetica Neue", 12));
  deviceLabel->setEditable(false);
  deviceLabel->setSelectable(false);
  addSubview(deviceLabel);

  alignmentButton->setToolTip("Change Window Orientation");
  alignmentButton->toggleState = true;
  alignmentButton->listeners.emplace_back(this);
  alignmentButton->canToggle = true;
  addSubview(alignmentButton);
  alignmentButton->buttonColorOn = NSColor::clearColor();
  alignmentButton->buttonColorOff = NSColor::clearColor();
  alignmentButton->buttonColorHover = NSColor::clearColor();
  helpRegions.push_back(HoverHelpRegion{"EssOrientationButton", alignmentButton->frame(), false});

  // A starting icon, so drawRect() has something to paint until a unit reports its model.
  iconImage = NSImage::imageNamed("pravena-10-icon");
}

void EssentialsStatusBlock::populate(const std::shared_ptr<AudioDevice>& device) {
  master = device;
  if (device) {
    // The callbacks outlive this call, so they hold the block weakly and do nothing once it is
    // gone.
    ws::WeakRef<EssentialsStatusBlock> weakSelf(this);
    auto sync = [weakSelf] {
      if (EssentialsStatusBlock* block = weakSelf.get()) block->hardwareSync();
    };
    if (auto choice = device->masterDevice()) choice->addChangeNotificationForName(kEssentialsListenerKey, sync);
    if (auto status = device->systemStatusText()) status->addChangeNotificationForName(kEssentialsListenerKey, sync);
  }
  // isSecondDevice has to be set before populate() runs, since it is read just here; setting it
  // later would leave a second orientation button in the window.
  if (isSecondDevice) alignmentButton->removeFromSuperview();
  hardwareSync();
}

void EssentialsStatusBlock::hardwareSync() {
  ++syncCount;
  const std::shared_ptr<AudioDevice> device = master.lock();
  // With the unit gone the last name and icon stay, and the block is merely redrawn.
  if (!device) {
    setNeedsDisplay(true);
    return;
  }
  // A lone unit keeps this plain name. In a multi-unit system the caption comes from the unit's
  // index, and a missing index counts as 0, the first unit.
  std::string name = "Marivane I/O";
  if (device->isMultiUnitSystem()) name = ui::UnitCaption(device->subDeviceIndex().value_or(0));
  deviceLabel->setString(name);
  // A unit that does not tell its model keeps the icon it has.
  if (const std::optional<ZelnarModel> model = device->zelnarModel())
    if (auto image = NSImage::imageNamed(IconNameOf(*model))) iconImage = image;
  setNeedsDisplay(true);
}

void EssentialsStatusBlock::setAlphaForImage(CGFloat alpha) {
  imageAlpha = alpha;
  setNeedsDisplay(true);
}

void EssentialsStatusBlock::buttonClicked(CustomButton* sender) {
  if (sender != alignmentButton.get()) return;
  ShellServices* shell = controls::Shell();
  if (!shell) return;
  shell->setEssentialsOrientation(alignmentButton->toggleState);
  shell->checkDirtyGUISnapshot();
}

// The view resizes this block when the orientation or the number of units changes, so the label's
// width must follow to stay centred.
void EssentialsStatusBlock::layout() {
  CustomNSView::layout();
  deviceLabel->setFrameSize(NSSize(frame().size.width, 16));
}

void EssentialsStatusBlock::drawRect(const NSRect& dirtyRect) {
  kStatusBackground.setFill();
  NSRectFill(dirtyRect);
  if (!iconImage) return;
  // A block widened over the scroller shifts its icon by half the scroller's width to stay
  // centred: with a scroller of 16 the icon starts at 22 instead of 14.
  const CGFloat x = frame().size.width > ui::eBlockWidth ? 14 + ui::essentialsScrollWidth * 0.5 : 14;
  const CGFloat scale = ui::eBlockWidth / 130;
  const NSSize size = iconImage->size();
  iconImage->drawInRect(NSRect(x, 29, size.width * scale, size.height * scale), NSZeroRect,
                        NSCompositingOperationSourceOver, imageAlpha, true);
}
