#pragma once
// The content of the Hover Help panel: the heading "Hover Help", the title
// and the description of the help entry under the pointer, and a close
// button. It owns the hover-help content manager, which reads the help
// document when the view is made and writes the texts. Keys pressed while
// the panel is key go on to the application's keyboard handling.

#include <memory>

#include "CustomButton.h"
#include "CustomImageButton.h"
#include "CustomNSView.h"
#include "HoverHelpContentManager.h"
#include "ui/WindowSystem.h"

class HoverHelpView : public CustomNSView, public CustomButtonListener {
 public:
  // The panel makes it at (0, 0, 310, 218).
  explicit HoverHelpView(const NSRect& frame);

  static constexpr CGFloat margins = 20;
  std::shared_ptr<NSText> hoverHelpWindowTitle;
  // The entry's texts; they wrap and grow downwards.
  std::shared_ptr<NSText> helpDisplayTitle;
  std::shared_ptr<NSText> helpDisplayText;
  const std::shared_ptr<HoverHelpContentManager> helpContentManager;
  std::shared_ptr<CustomImageButton> closeButton;

  bool isFlipped() const override { return true; }
  bool acceptsFirstResponder() override { return true; }
  // Centres the heading at the top.
  void layout() override;
  void keyDown(NSEvent* event) override;
  void keyUp(NSEvent* event) override;
  // The close button: stops the walk, switches the toolbar's help button
  // off without telling its listeners, closes the panel, unticks both
  // "Hover Help" menu items and has the window state checked again.
  void buttonClicked(CustomButton* sender) override;
};
