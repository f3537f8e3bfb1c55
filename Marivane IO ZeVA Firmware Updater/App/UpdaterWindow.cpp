/*
 * Makes the updater's window and ties both it and the application to one delegate, which turns
 * closing the window into a request to quit and brings the window forward when the application is
 * opened again.
 */
#include "FirmwareUpdaterAppDelegate.h"

namespace fwupdater {

bool AppDelegate::windowShouldClose(NSWindow*) {
  if (NSApp) NSApp->terminate(this);
  // The window itself never closes here; it goes when the application ends.
  return false;
}

bool AppDelegate::applicationShouldHandleReopen(NSApplication*, bool) {
  if (NSWindow* w = window.get()) w->makeKeyAndOrderFront(nullptr);
  return true;
}

std::shared_ptr<NSWindow> MakeUpdaterWindow(const std::shared_ptr<AppDelegate>& delegate) {
  auto window = std::make_shared<NSWindow>(NSRect(0, 0, kPageWidth, kPageHeight),
                                           NSWindowStyleMaskTitled | NSWindowStyleMaskClosable);
  window->setTitle("Marivane IO ZeVA Firmware Updater");
  window->setContentView(std::make_shared<NSView>(NSRect(0, 0, kPageWidth, kPageHeight)));
  window->setDelegate(delegate.get());
  delegate->window = window;
  NSApplication::sharedApplication()->setDelegate(delegate.get());
  window->center();
  return window;
}

}  // namespace fwupdater
