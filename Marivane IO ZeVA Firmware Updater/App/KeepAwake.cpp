// Keeping the computer awake through logind: an inhibitor lock
// ("sleep:idle", mode "block") on the system bus, held as long as its file
// descriptor is open.
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <cstdio>

#include "FirmwareUpdaterAppDelegate.h"

namespace fwupdater {
namespace {

struct InhibitorToken {
  int fd = -1;
  ~InhibitorToken() {
    if (fd >= 0) ::close(fd);
  }
};

class LogindKeepAwake : public KeepAwake {
 public:
  std::shared_ptr<void> begin(const std::string& reason) override {
    auto token = std::make_shared<InhibitorToken>();
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
      std::fprintf(stderr, "marivane-firmware-updater: no system bus; the computer may sleep during the update\n");
      return token;
    }
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                       "org.freedesktop.login1.Manager", "Inhibit");
    call << QString("sleep:idle") << QString("marivane-firmware-updater") << QString::fromStdString(reason)
         << QString("block");
    QDBusReply<QDBusUnixFileDescriptor> reply = bus.call(call, QDBus::Block, 5000);
    if (!reply.isValid() || !reply.value().isValid()) {
      std::fprintf(stderr, "marivane-firmware-updater: the sleep inhibitor was refused: %s\n",
                   reply.error().message().toLocal8Bit().constData());
      return token;
    }
    // The descriptor is taken out of the reply, not copied: a copy would
    // read a number that the bus library closes on its own thread when the
    // reply's last holder lets it go.
    QDBusUnixFileDescriptor descriptor = reply.value();
    token->fd = descriptor.takeFileDescriptor();
    return token;
  }
};

}  // namespace

std::shared_ptr<KeepAwake> MakeLogindKeepAwake() { return std::make_shared<LogindKeepAwake>(); }

}  // namespace fwupdater
