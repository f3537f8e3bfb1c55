// The X11 desktop's answers, read on Qt's own connection to the X server.
#include "Desktop.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdlib>
#include <cstring>

#ifdef MARIVANE_UI_HAS_XCB
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#endif

namespace ws::desktop {

#ifdef MARIVANE_UI_HAS_XCB
namespace {

// Asks the X server, over Qt's own xcb connection, how the window manager treats windows, and
// tells observers when that changes. A query typically interns an atom, reads a property as 32-bit
// values and interprets them; without a connection it returns a fixed answer. Both observer
// setters share one native event filter, installed by the first call that finds a connection,
// which posts the callbacks to the event loop. Built without XCB, the functions give those same
// fixed answers.
xcb_connection_t* Connection() {
  if (!qGuiApp || QGuiApplication::platformName() != "xcb") return nullptr;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

// Takes the first screen's root; the iterator starts there and is not advanced.
xcb_window_t Root(xcb_connection_t* c) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  return setup ? xcb_setup_roots_iterator(setup).data->root : XCB_NONE;
}

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  // The 0 lets the server create a name it does not know yet, so an atom cached before a window
  // manager starts stays right. The call waits for the reply, which the caller must free.
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return atom;
}

std::vector<uint32_t> Cardinals(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property) {
  std::vector<uint32_t> values;
  if (property == XCB_ATOM_NONE) return values;
  // Reads at most 4096 units of 32 bits, and a longer list is cut there. A missing property comes
  // back with format 0 and so gives an empty vector.
  auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, XCB_ATOM_ANY, 0, 4096), nullptr);
  if (reply && reply->format == 32) {
    const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply));
    // The length is in bytes: 12 bytes make three values.
    values.assign(data, data + xcb_get_property_value_length(reply) / 4);
  }
  std::free(reply);
  return values;
}

// The X window of a shown top-level widget (none before it has one).
xcb_window_t XWindow(QWidget* widget) {
  if (!widget || !widget->windowHandle()) return XCB_NONE;
  return static_cast<xcb_window_t>(widget->windowHandle()->winId());
}

std::function<void()>& StackingObserver() {
  // Never destroyed, so it can still be read while other static objects are being torn down.
  static auto* observer = new std::function<void()>();
  return *observer;
}
std::function<void(unsigned long)>& ExtentsObserver() {
  static auto* observer = new std::function<void(unsigned long)>();
  return *observer;
}

// Watches the root window's stacking property; the observer runs from the
// event loop, once for a burst of changes.
class StackingFilter : public QAbstractNativeEventFilter {
 public:
  StackingFilter(xcb_atom_t stacking, xcb_atom_t extents) : stacking_(stacking), extents_(extents) {}
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit marks an event sent by another client; masking it off accepts both kinds, as 156
    // and 28 both give 28.
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
    auto* property = reinterpret_cast<xcb_property_notify_event_t*>(event);
    // A deleted property carries no extents and is not reported. The window id is copied into the
    // callback, as the event itself may be gone by the time that runs.
    if (property->atom == extents_ && property->state == XCB_PROPERTY_NEW_VALUE) {
      // After Qt has read the new extents too.
      QTimer::singleShot(0, qApp, [id = static_cast<unsigned long>(property->window)] {
        if (auto& observer = ExtentsObserver()) observer(id);
      });
      return false;
    }
    if (property->atom != stacking_ || pending_) return false;
    pending_ = true;
    QTimer::singleShot(0, qApp, [this] {
      // Cleared before the observer runs, so a change that arrives during it posts another call.
      pending_ = false;
      if (auto& observer = StackingObserver()) observer();
    });
    return false;
  }

 private:
  xcb_atom_t stacking_, extents_;
  bool pending_ = false;
};

}  // namespace

bool HasStackingWindowManager() {
  xcb_connection_t* c = Connection();
  if (!c) return false;
  static const xcb_atom_t check = Atom(c, "_NET_SUPPORTING_WM_CHECK");
  // The atom is cached, but the property is read on each call, so the answer follows a window
  // manager that starts later.
  return !Cardinals(c, Root(c), check).empty();
}

std::vector<unsigned long> Stacking() {
  std::vector<unsigned long> order;
  xcb_connection_t* c = Connection();
  if (!c) return order;
  static const xcb_atom_t stacking = Atom(c, "_NET_CLIENT_LIST_STACKING");
  for (uint32_t w : Cardinals(c, Root(c), stacking)) order.push_back(w);
  return order;
}

namespace {
void WatchRoot() {
  xcb_connection_t* c = Connection();
  static bool installed = false;
  // Without a connection the flag stays false, and a later call can still install the filter.
  if (!c || installed) return;
  installed = true;
  // Qt watches the root window's properties already; the mask is widened
  // by what is missing, never narrowed.
  const xcb_window_t root = Root(c);
  auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, root), nullptr);
  const uint32_t mask = (attributes ? attributes->your_event_mask : 0) | XCB_EVENT_MASK_PROPERTY_CHANGE;
  std::free(attributes);
  // The server replaces this client's whole mask, so the bits Qt already relies on must be part of
  // the new value.
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c);
  // Qt does not take ownership of a native filter; this one is never removed and lasts as long as
  // the process.
  QCoreApplication::instance()->installNativeEventFilter(
      new StackingFilter(Atom(c, "_NET_CLIENT_LIST_STACKING"), Atom(c, "_NET_FRAME_EXTENTS")));
}
}  // namespace

void OnStackingChanged(std::function<void()> observer) {
  // Stored before watching starts, so the first event finds it. An empty function turns the
  // reports off, since the filter tests it before calling.
  StackingObserver() = std::move(observer);
  WatchRoot();
}

void OnFrameExtentsChanged(std::function<void(unsigned long)> observer) {
  ExtentsObserver() = std::move(observer);
  WatchRoot();
}

void MakeTransientForApplication(QWidget* widget) {
  xcb_connection_t* c = Connection();
  const xcb_window_t w = XWindow(widget);
  if (!c || w == XCB_NONE) return;
  // The root window as the owner: transient for the window's group, which
  // holds every window of the application (ICCCM's own reading is none;
  // window managers read the group).
  const xcb_window_t root = Root(c);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1, &root);
  // xcb buffers requests; without the flush this one could wait until something else is sent.
  xcb_flush(c);
}

bool IsIconic(QWidget* widget) {
  xcb_connection_t* c = Connection();
  const xcb_window_t w = XWindow(widget);
  if (!c || w == XCB_NONE) return false;
  static const xcb_atom_t wmState = Atom(c, "WM_STATE");
  const auto state = Cardinals(c, w, wmState);
  // The first value holds the state. A window without the property counts as not iconic.
  return !state.empty() && state.front() == 3;  // IconicState
}

bool FocusIsOnOwnWindow() {
  xcb_connection_t* c = Connection();
  if (!c) return true;
  auto* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
  const xcb_window_t focus = reply ? reply->focus : static_cast<xcb_window_t>(XCB_NONE);
  std::free(reply);
  // Neither value names a window, and a failed reply also ends up as none.
  if (focus == XCB_NONE || focus == XCB_INPUT_FOCUS_POINTER_ROOT) return false;
  // The handle is tested first because winId() would create a native window for a QWindow that has
  // none.
  for (QWindow* w : QGuiApplication::allWindows())
    if (w->handle() && static_cast<xcb_window_t>(w->winId()) == focus) return true;
  return false;
}

void MapAnew(QWidget* widget) {
  xcb_connection_t* c = Connection();
  const xcb_window_t w = XWindow(widget);
  if (!c || w == XCB_NONE) return;
  // Goes to the server directly, since Qt may regard the widget as visible already and send
  // nothing.
  xcb_map_window(c, w);
  xcb_flush(c);
}

#else

bool HasStackingWindowManager() { return false; }
std::vector<unsigned long> Stacking() { return {}; }
void OnStackingChanged(std::function<void()>) {}
void OnFrameExtentsChanged(std::function<void(unsigned long)>) {}
void MakeTransientForApplication(QWidget*) {}
bool IsIconic(QWidget*) { return false; }
bool FocusIsOnOwnWindow() { return true; }
void MapAnew(QWidget*) {}

#endif

}  // namespace ws::desktop
