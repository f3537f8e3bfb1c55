/*
 * Turns the login manager's PrepareForSleep signal into workspace notifications and times the
 * release of a sleep inhibitor around them. connectToBus subscribes and then asks for the first
 * inhibitor; from there prepareForSleep drives the cycle of notifying, letting go and asking
 * again. The inhibitor is a file descriptor: holding it delays sleep, closing it lets sleep go on.
 * Requests are asynchronous, so a connected watcher may hold none for a while.
 */
#include "SleepWatcher.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include "ui/NSNotificationCenter.h"
#include "ui/NSObject.h"
#include "ui/NSWorkspace.h"

namespace {
const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");
}  // namespace

class SleepWatcher::Impl : public QObject {
  Q_OBJECT

 public:
  explicit Impl(std::shared_ptr<NSNotificationCenter> center)
      : center_(std::move(center)), bus_(QDBusConnection::systemBus()) {}

  bool connectToBus() {
    if (!bus_.isConnected()) {
      NSLog("marivane-helper: no system bus (%s): sleep and wake go unnoticed",
            qPrintable(bus_.lastError().message()));
      return false;
    }
    // The slot is looked up by its text, so its name and its bool parameter must match
    // prepareForSleep below.
    if (!bus_.connect(kService, kPath, kInterface, QStringLiteral("PrepareForSleep"), this,
                      SLOT(prepareForSleep(bool)))) {
      NSLog("marivane-helper: cannot follow the login manager's sleep signal: sleep and wake go unnoticed");
      return false;
    }
    connected_ = true;
    // Asked for only once the signal is connected: otherwise sleep would be held up with nothing
    // here to let it go on.
    takeInhibitor();
    return true;
  }

  bool connected_ = false;
  QDBusUnixFileDescriptor inhibitor_;

 public Q_SLOTS:
  void prepareForSleep(bool sleeping) {
    if (sleeping) {
      center_->postNotificationName(NSWorkspaceWillSleepNotification, nullptr);
      // The observers ran: the system may sleep now.
      inhibitor_ = QDBusUnixFileDescriptor();
    } else {
      center_->postNotificationName(NSWorkspaceDidWakeNotification, nullptr);
      takeInhibitor();
    }
  }

 private:
  void takeInhibitor() {
    // One request at a time: a second answer would only replace a descriptor already held.
    if (inhibitor_.isValid() || asking_) return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("Marivane Helper")
         << QStringLiteral("Switching off the remote control's lights") << QStringLiteral("delay");
    asking_ = true;
    // Asked without waiting: the answer arrives through the event loop.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    // With this object as the context, the lambda is not called after Impl is destroyed.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
      asking_ = false;
      QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
      if (reply.isError()) {
        // Each wake asks again, so a lasting refusal is logged once.
        if (!warned_) NSLog("marivane-helper: no sleep inhibitor: %s", qPrintable(reply.error().message()));
        warned_ = true;
      } else {
        inhibitor_ = reply.value();
      }
      // Deleted later because the watcher is still emitting its finished signal.
      w->deleteLater();
    });
  }

  std::shared_ptr<NSNotificationCenter> center_;
  QDBusConnection bus_;
  bool asking_ = false;
  bool warned_ = false;
};

SleepWatcher::SleepWatcher() = default;
SleepWatcher::~SleepWatcher() = default;

std::unique_ptr<SleepWatcher> SleepWatcher::start(std::shared_ptr<NSNotificationCenter> center) {
  std::unique_ptr<SleepWatcher> watcher(new SleepWatcher);
  watcher->impl_ = std::make_unique<Impl>(std::move(center));
  // The result is not passed on: the caller gets a watcher even without a bus, and isConnected
  // tells the difference.
  watcher->impl_->connectToBus();
  return watcher;
}

bool SleepWatcher::isConnected() const { return impl_ && impl_->connected_; }
bool SleepWatcher::holdsInhibitor() const { return impl_ && impl_->inhibitor_.isValid(); }

#include "SleepWatcher.moc"
