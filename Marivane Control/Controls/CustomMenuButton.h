#pragma once
// The button with which a view offers one choice out of a list. Its face
// shows the current choice; a click opens its drawn pop-up menu placed so
// that the choice lies level with the button (or, in the remote look,
// beside it). The menu is filled from a selection property (a flat list)
// or a nested one (categories as sub-menus), or by the view itself through
// the menu view. A user's pick reaches the button's listeners; the button
// never writes a property: the listening view reads the menu view's
// selectedIndex (flat menus) or flatIndex (nested menus) and writes it.

#include <functional>
#include <memory>
#include <string>

#include "CustomButton.h"
#include "CustomMenuWindow.h"

class TripletPropertyProtocol;
class CoreAudioNestedProperty;

class CustomMenuButton : public CustomButton {
 public:
  // The text colour is taken and not stored: captions are white.
  CustomMenuButton(const NSRect& frame, const std::string& text, const NSColor& buttonColor,
                   const NSColor& textColor = NSColor::whiteColor());

  // The button's pop-up, made on first use and kept for the button's life.
  const std::shared_ptr<CustomMenuWindow>& customMenuWindow();
  void setCustomMenuWindow(std::shared_ptr<CustomMenuWindow> window);
  // Shortcut: the pop-up's menu view.
  CustomMenuView* menuView() { return customMenuWindow()->menuView.get(); }

  // The 1-point border.
  NSColor strokeColor = NSColor::rgb255(62, 62, 62);
  // A hover-help key slot (kept for the views).
  std::string helpReference;
  // The caption uses the whole button instead of a 20-point band.
  bool textFullButtonSize = false;
  // The remote-assignment look: no border, a fill that follows the state
  // and the pointer, abbreviated captions, the pop-up beside the button.
  bool remoteButtonStyling = false;
  // Set by a press that follows the pop-up's close within 0.1 s: the
  // release then closes instead of opening.
  bool preventNextOpen = false;

  // Fills the menu from a flat selection, showing its current choice, and
  // registers `notification` on the property under "PravenaControl".
  // Without names it changes and registers nothing; the menu is sized in
  // every case.
  void populate(TripletPropertyProtocol& property, std::function<void()> notification = nullptr);
  // Fills the menu from a nested selection: a category of two or more
  // items becomes a sub-menu, a category of one item a plain item named
  // after the category. Selects nothing: the caller shows the current
  // choice with setWithoutNotificationNested.
  void populate(CoreAudioNestedProperty& property, std::function<void()> notification = nullptr);
  // The same for a wrapper that may be absent: none only sizes the menu.
  void populate(const std::shared_ptr<TripletPropertyProtocol>& property, std::function<void()> notification = nullptr);
  void populate(const std::shared_ptr<CoreAudioNestedProperty>& property, std::function<void()> notification = nullptr);

  // Opens the pop-up, or hides it when it shows or has just closed. An
  // empty menu never opens.
  virtual void openMenuWindow();

  void drawRect(const NSRect& dirtyRect) override;
  void mouseDown(NSEvent* event) override;
  void mouseUp(NSEvent* event) override;
  void rightMouseDown(NSEvent*) override {}
  void rightMouseUp(NSEvent*) override {}

  // The caption as drawn: the menu's choice, abbreviated in the remote look.
  std::string drawnCaption();

 private:
  std::shared_ptr<CustomMenuWindow> customMenuWindow_;
};
