// The root object: lifetime token, registered actions, logging.
#include <cstdio>
#include <cstdlib>

#include "ui/NSObject.h"

// Keeps a table from selector to handler that performSelector searches to run an action for a
// sender, and gives the object a shared token at construction; NSLog writes to stderr.
NSObject::NSObject() : lifetime_(std::make_shared<int>(0)) {}

NSObject::~NSObject() = default;

// Registering a selector again replaces its earlier handler.
void NSObject::registerAction(const SEL& selector, ActionHandler handler) { actions_[selector] = std::move(handler); }

void NSObject::unregisterAction(const SEL& selector) { actions_.erase(selector); }

bool NSObject::respondsToSelector(const SEL& selector) const { return actions_.count(selector) != 0; }

// The result only says whether a handler was found and run, not what the handler achieved.
bool NSObject::performSelector(const SEL& selector, NSObject* sender) {
  auto it = actions_.find(selector);
  if (it == actions_.end()) return false;
  // Copied: the handler may register or remove actions.
  ActionHandler handler = it->second;
  handler(sender);
  return true;
}

std::string NSObject::description() const {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "<NSObject %p>", static_cast<const void*>(this));
  return buffer;
}

void NSLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}
