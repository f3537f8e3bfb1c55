/*
 * Builds the hover help panel's content and takes it down again when the close button is pressed.
 * The constructor creates the heading, the two text fields and the button, then hands the view to
 * the content manager and has it load its records; the manager writes the texts later. Key events
 * are passed on to the shell, and closing goes through the shell as well. The shell may be absent,
 * so each use of it is guarded.
 */
#include "HoverHelpView.h"

#include "HoverHelpWindow.h"

namespace {

std::shared_ptr<NSText> HelpText(const NSRect& frame, const NSColor& color, const std::string& face,
                                 NSTextAlignment alignment) {
  auto text = std::make_shared<NSText>(frame);
  text->setDrawsBackground(false);
  text->setBackgroundColor(NSColor::clearColor());
  text->setTextColor(color);
  text->setAlignment(alignment);
  text->setEditable(false);
  text->setSelectable(false);
  text->setFont(NSFont::fontWithName(face, 12));
  return text;
}

}  // namespace

HoverHelpView::HoverHelpView(const NSRect& frame)
    : CustomNSView(frame), helpContentManager(std::make_shared<HoverHelpContentManager>()) {
  closeButton = controls::MakeCloseButton(this);
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor(0.05, 0.05, 0.05, 0.9));
  layer()->setCornerRadius(4);
  layer()->setBorderWidth(0);

  const CGFloat width = frame.size.width;
  hoverHelpWindowTitle = HelpText(NSRect(margins, 10, width - margins, 20), NSColor::rgb255(188, 190, 192),
                                  "Helvetica Neue Bold", NSTextAlignmentCenter);
  hoverHelpWindowTitle->setString("Hover Help");
  addSubview(hoverHelpWindowTitle);
  const NSRect titleFrame(margins, 40, width - margins, 12);
  helpDisplayTitle = HelpText(titleFrame, NSColor::whiteColor(), "Helvetica Neue Bold", NSTextAlignmentLeft);
  addSubview(helpDisplayTitle);
  // Starts 5 points below the title: 40 + 12 + 5 = 57. In a view 310 wide the text is 310 - 30 =
  // 280 wide, which leaves 10 points free on the right.
  helpDisplayText = HelpText(NSRect(margins, titleFrame.maxY() + 5, width - 1.5 * margins, 12), NSColor::whiteColor(),
                             "Helvetica Neue", NSTextAlignmentLeft);
  addSubview(helpDisplayText);

  // Added after the texts, so it lies in front of the heading where the two overlap.
  addSubview(closeButton);
  closeButton->setFrameOrigin(NSPoint(0, 0));

  setNeedsLayout(true);

  // The manager refers back to the view weakly: the view owns it, and a strong reference here
  // would keep both alive for good.
  helpContentManager->setViewOwned(this);
  helpContentManager->getHelpInfoFromXML();
}

void HoverHelpView::layout() {
  const NSSize heading = hoverHelpWindowTitle->frame().size;
  hoverHelpWindowTitle->setFrameOrigin(NSPoint(frame().size.width / 2 - heading.width / 2, 0));
}

void HoverHelpView::keyDown(NSEvent* event) {
  if (ShellServices* shell = controls::Shell()) shell->keyDown(event);
}

void HoverHelpView::keyUp(NSEvent* event) {
  if (ShellServices* shell = controls::Shell()) shell->keyUp(event);
}

void HoverHelpView::buttonClicked(CustomButton* sender) {
  if (sender != closeButton.get()) return;
  // Closing can release the last outside reference to the view or its panel; both are held until
  // this method has finished with them.
  auto keep = retainObject(this);
  ShellServices* shell = controls::Shell();
  // The shell's panel; this view's own window when the shell has none.
  NSWindow* panel = shell && shell->hoverHelpWindow() ? shell->hoverHelpWindow() : window();
  auto keepPanel = retainObject(panel);
  if (panel && panel->isVisible()) helpContentManager->endMonitoringHoverLocation();
  if (shell)
    if (CustomImageButton* button = shell->helpWindowButton()) button->setWithoutNotification(false);
  if (panel) panel->close();
  if (shell) {
    shell->setMenuItemState("Window", "Hover Help", 0);
    shell->setMenuItemState("Help", "Hover Help", 0);
    // Comes last, so that the check sees the panel closed and both menu items unticked.
    shell->checkDirtyGUISnapshot();
  }
}
