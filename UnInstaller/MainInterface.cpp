// The uninstaller's window, built in code: the message line above the two
// buttons, everything wired to the controller, which is also the
// application's delegate.
#include "UnInstallerController.h"

#include "ui/NSFont.h"

namespace uninstaller {

// A caller may pass its own controller, for example one whose runners are already replaced; null
// gets a default one. The buttons and the application are handed a raw pointer to it, so the
// returned shared pointer has to be kept for as long as the window is in use, as main does with
// its static.
std::shared_ptr<UnInstallerController> LoadMainInterface(std::shared_ptr<UnInstallerController> controller) {
  if (!controller) controller = std::make_shared<UnInstallerController>();
  NSApplication* app = NSApplication::sharedApplication();

  constexpr CGFloat kWidth = 520, kHeight = 120;
  auto window = std::make_shared<NSWindow>(NSRect(0, 0, kWidth, kHeight),
                                           NSWindowStyleMaskTitled | NSWindowStyleMaskClosable);
  window->setTitle("Marivane I/O ZeVA Uninstaller");
  auto content = std::make_shared<NSView>(NSRect(0, 0, kWidth, kHeight));
  window->setContentView(content);

  auto message = NSTextField::labelWithString("");
  message->setFrame(NSRect(20, 62, kWidth - 40, 38));
  message->setLineBreakMode(NSLineBreakByWordWrapping);
  message->setUsesSingleLineMode(false);
  content->addSubview(message);

  // Declining is the safe answer: it takes Return.
  auto no = NSButton::buttonWithTitle("No", controller.get(), "NoConfirmationButtonPressed:");
  no->setFrame(NSRect(kWidth - 20 - 90, 16, 90, 28));
  no->setKeyEquivalent("\r");
  content->addSubview(no);
  auto yes = NSButton::buttonWithTitle("Yes", controller.get(), "YesConfirmationButtonPressed:");
  // Laid out from the right edge: No spans 410 to 500, and Yes starts at 520 - 20 - 90 - 12 - 90 =
  // 308, which leaves a gap of 12 between them.
  yes->setFrame(NSRect(kWidth - 20 - 90 - 12 - 90, 16, 90, 28));
  content->addSubview(yes);

  controller->mib_TextFieldConfirmationMessage = message;
  controller->mib_WindowConfirmation = window;
  controller->mib_ButtonConfirmationYes = yes;
  controller->mib_ButtonConfirmationNo = no;
  app->setDelegate(controller.get());

  // Called by hand, since no nib is loaded here. It writes through the message outlet, so the
  // outlets have to be filled in first.
  controller->awakeFromNib();
  window->center();
  window->makeKeyAndOrderFront(nullptr);
  return controller;
}

}  // namespace uninstaller
