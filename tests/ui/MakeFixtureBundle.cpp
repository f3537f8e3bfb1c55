// Writes the small application bundle the window-system tests load images
// from: flat-coloured images of known sizes, a two-frame filmstrip whose
// frames differ, and a file that is not an image.
#include <QColor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s BUNDLE\n", argv[0]);
    return 2;
  }
  QString bundle = QString::fromLocal8Bit(argv[1]);
  QString resources = bundle + "/Contents/Resources";
  if (!QDir().mkpath(resources)) return 1;
  // A bundle that has its own Info.plist (a copy of an application's) keeps
  // it; the images are added beside its own.
  QFile plist(bundle + "/Contents/Info.plist");
  if (!plist.exists()) {
    if (!plist.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 1;
    plist.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.marivane.tests.ui</string>
  <key>CFBundleName</key><string>UI Tests</string>
</dict>
</plist>
)");
    plist.close();
  }
  auto flat = [&](const QString& name, int w, int h, QColor c) {
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(c);
    return image.save(resources + "/" + name, "PNG");
  };
  bool ok = flat("red-30x20.png", 30, 20, Qt::red) && flat("blue-20x15.png", 20, 15, Qt::blue) &&
            flat("green-10x10.png", 10, 10, Qt::green) &&
            flat("green-30x20.png", 30, 20, Qt::green) && flat("plain", 4, 4, Qt::yellow);
  // Top half red, bottom half blue: shows which way up an image is drawn.
  QImage halves(20, 20, QImage::Format_ARGB32);
  halves.fill(Qt::blue);
  QPainter(&halves).fillRect(0, 0, 20, 10, Qt::red);
  ok = ok && halves.save(resources + "/halves.png", "PNG");
  // Two 10-point frames, top frame white, bottom frame black.
  QImage strip(8, 20, QImage::Format_ARGB32);
  strip.fill(Qt::black);
  QPainter(&strip).fillRect(0, 0, 8, 10, Qt::white);
  ok = ok && strip.save(resources + "/strip.png", "PNG");
  QFile broken(resources + "/broken.png");
  ok = ok && broken.open(QIODevice::WriteOnly) && broken.write("not an image") > 0;
  return ok ? 0 : 1;
}
