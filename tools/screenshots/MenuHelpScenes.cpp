// Menus, the value bubble and hover help on one screen: a menu button's
// nested pop-up open on a category with its sub-menu, a fader with its
// bubble and the Hover Help panel describing a control.
#include <QPainter>

#include "CustomMenuButton.h"
#include "CustomSlider.h"
#include "HoverHelpWindow.h"
#include "Screenshots.h"
#include "TooltipWindow.h"
#include "UIConstants.h"

using namespace screenshots;

namespace {

constexpr NSSize kScreen(1024, 640);

// The screen as the windows on it show: every visible window, back to
// front, at its place.
QImage ShootScreen() {
  ws::test::Drain();
  QImage screen(static_cast<int>(kScreen.width), static_cast<int>(kScreen.height), QImage::Format_ARGB32_Premultiplied);
  screen.fill(QColor(26, 26, 28));
  QPainter painter(&screen);
  auto windows = NSApp->orderedWindows();
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    NSRect frame = (*it)->frame();
    QImage image = ws::test::GrabWindow(*it);
    painter.drawImage(QPointF(frame.origin.x, kScreen.height - frame.maxY()), image);
  }
  return screen;
}

ScreenshotScene menusHelp("menus-help.png", [] {
  ws::test::SetScreens({NSRect(NSZeroPoint, kScreen)});

  // A window of the application with a source menu and a fader.
  auto window = std::make_shared<NSWindow>(NSRect(60, 150, 420, 400), NSWindowStyleMaskTitled);
  auto root = std::make_shared<Canvas>(NSRect(0, 0, 420, 400), [](Canvas* c) {
    NSColor::rgb255(44, 44, 48).setFill();
    NSRectFill(c->bounds());
    NSColor::rgb255(58, 58, 62).setFill();
    NSRectFill(NSRect(0, 0, 420, 24));
    Caption("Menus and values", NSPoint(10, 5), 12, NSColor::whiteColor(), 400);
    Caption("Sample rate", NSPoint(24, 46), 9, NSColor::rgb255(166, 168, 171));
    Caption("Main source", NSPoint(24, 214), 9, NSColor::rgb255(166, 168, 171));
    Caption("Channel fader", NSPoint(290, 362), 9, NSColor::rgb255(166, 168, 171));
    NSColor::rgb255(49, 49, 53).setFill();
    NSRectFill(NSRect(318, 90, 8, 260));
  });
  window->setContentView(root);
  auto button = std::make_shared<CustomMenuButton>(NSRect(24, 228, 110, 16), "Main", NSColor::blackColor(),
                                                   NSColor::whiteColor());
  root->addSubview(button);
  CustomMenuView* menu = button->menuView();
  menu->addMenuItem("Analog 1-2");
  menu->addMenuItem("Analog 3-4");
  menu->addLine();
  menu->addMenuItem("Playback", {"Playback 1-2", "Playback 3-4", "Playback 5-6"});
  menu->addMenuItem("Mixers", {"Mixer 1", "Mixer 2", "FX Send"});
  menu->resizeMenu();
  for (const auto& child : menu->childWindows) child->menuView->resizeMenu();
  menu->setWithoutNotificationNested(3);

  // A closed menu button shows its choice.
  auto rate = std::make_shared<CustomMenuButton>(NSRect(24, 60, 110, 16), "", NSColor::blackColor(),
                                                 NSColor::whiteColor());
  root->addSubview(rate);
  for (const char* title : {"44.1 kHz", "48 kHz", "96 kHz"}) rate->menuView()->addMenuItem(title);
  rate->menuView()->setWithoutNotification(1);
  rate->menuView()->resizeMenu();

  auto fader = std::make_shared<FaderSlider>(NSRect(311, 90, 22, 260), "input-fader-cap-main", 49, nullptr);
  fader->faderRect = NSRect(0, 0, 22, 40);
  fader->backgroundRect = NSRect(7, 0, 8, 260);
  fader->backgroundColor = NSColor::rgb255(0, 206, 195);
  fader->setUIValue(0.7);
  root->addSubview(fader);
  window->makeKeyAndOrderFront(nullptr);
  ws::test::Drain();

  // The bubble over the fader, as the shell shows a value.
  auto bubble = std::make_shared<TooltipWindow>();
  bubble->tooltipView->label->setDoubleValue(3.1);
  NSRect faderOnScreen = window->convertRectToScreen(fader->convertRectToView(fader->bounds(), nullptr));
  bubble->setFrameOrigin(NSPoint(faderOnScreen.midX() - bubble->frame().size.width / 2, faderOnScreen.maxY() + 10));
  bubble->orderFront(nullptr);

  // The Hover Help panel on a control.
  auto panel = std::make_shared<HoverHelpWindow>();
  panel->setFrameOrigin(NSPoint(640, 330));
  panel->hoverHelpView->helpContentManager->updateHoverHelpText("PhantomPowerButton");
  panel->orderFront(nullptr);

  // The menu open, the pointer on its category.
  button->openMenuWindow();
  auto popup = button->customMenuWindow();
  ws::test::MouseMoved(popup.get(), popup->menuView->convertPointToView(NSPoint(60, 70), nullptr));
  QImage image = ShootScreen();

  popup->close();
  panel->orderOut(nullptr);
  bubble->orderOut(nullptr);
  window->orderOut(nullptr);
  ws::test::CloseAllWindows();
  ws::test::SetScreens({NSRect(0, 0, 1440, 900)});
  return image;
});

}  // namespace
