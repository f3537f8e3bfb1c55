// Adds the controls' test images to a bundle: a 64-frame filmstrip whose
// flat-coloured frames tell which frame a knob draws, a strip shorter than
// one frame, and flat pictures of known sizes for the picture buttons.
#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdio>

#include "ControlFixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s BUNDLE\n", argv[0]);
    return 2;
  }
  QString resources = QString::fromLocal8Bit(argv[1]) + "/Contents/Resources";
  if (!QDir().mkpath(resources)) return 1;
  bool ok = true;
  auto save = [&](const char* name, const QImage& image) { ok = ok && image.save(resources + "/" + name, "PNG"); };
  auto flat = [&](const char* name, int w, int h, QColor c) {
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(c);
    save(name, image);
  };

  // Frame i (counted from the bottom of the image, as a knob picks its
  // source rectangle) is filled with FilmstripFrameColor(i).
  using namespace control_fixtures;
  QImage strip(kFilmstripWidth, kFilmstripFrames * kFilmstripFrame, QImage::Format_ARGB32);
  {
    QPainter p(&strip);
    for (int i = 0; i < kFilmstripFrames; ++i) {
      int top = (kFilmstripFrames - 1 - i) * kFilmstripFrame;
      auto c = FilmstripFrameColor(i);
      p.fillRect(0, top, kFilmstripWidth, kFilmstripFrame, QColor(c[0], c[1], c[2]));
    }
  }
  save(kFilmstrip, strip);
  flat(kShortStrip, kFilmstripWidth, 40, QColor(200, 40, 160));
  flat(kPicture15, 15, 10, QColor(255, 0, 0));
  flat(kPicture45, 45, 10, QColor(0, 0, 255));
  flat(kPictureOn, 15, 10, QColor(0, 255, 0));
  flat(kPictureHover, 21, 13, QColor(255, 255, 0));
  return ok ? 0 : 1;
}
