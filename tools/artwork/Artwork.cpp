// Draws every image the applications name, at one pixel per point, into
// their bundles' Resources, and writes the control application's
// Info.plist. All artwork is drawn here; nothing is copied.
//
//   marivane-artwork --control BUNDLE [--helper BUNDLE]
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "ArtworkNames.h"
#include "AudioDeviceMetering.h"
#include "CoreAudioRangedProperty.h"
#include "ZelnarSharedConstants.h"
#include "cf/CoreFoundation.h"

namespace {

// The applications' palette.
const QColor kDark(26, 26, 28);
const QColor kPanel(37, 37, 40);
const QColor kControl(62, 62, 66);
const QColor kLight(166, 168, 171);
const QColor kInk(214, 215, 218);
const QColor kTeal(0, 206, 195);
const QColor kOrange(255, 149, 0);
const QColor kTalk(242, 112, 33);
const QColor kRed(255, 59, 48);
const QColor kGreen(40, 205, 65);

// Folder that Save writes to and DrewEvery looks in. main and DrawLauncherIcons point it at one
// folder after another, and each time make the folder before anything is drawn into it.
QString g_resources;
// Pictures written so far, over all bundles and icon folders; main prints it at the end.
int g_written = 0;
// Set by a failed write and not cleared again. Drawing goes on after a failure, so one run reports
// each picture it could not write, and main turns the flag into exit code 1.
bool g_failed = false;

using Painter = std::function<void(QPainter&)>;

// Paints one picture of w by h pixels on a transparent ground and writes it as a PNG into
// g_resources. The paint function runs before Save returns, so callers may capture their locals by
// reference. A failed write is only noted in g_failed; nothing is returned.
void Save(const QString& name, int w, int h, const Painter& paint) {
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    // The inner block ends the painter before the image is saved.
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    paint(p);
  }
  // Names may come with or without their ending: "dot-meter-off.png" stays as it is, "categoryDot"
  // becomes "categoryDot.png". DrewEvery follows the same rule, so the two have to change
  // together.
  QString file = g_resources + "/" + (name.endsWith(".png") ? name : name + ".png");
  if (!image.save(file, "PNG")) {
    std::fprintf(stderr, "marivane-artwork: cannot write %s\n", file.toLocal8Bit().constData());
    g_failed = true;
    return;
  }
  ++g_written;
}

// The size is in pixels, not typographic points, so labels keep their size whatever resolution the
// platform reports. Hinting is off, so glyph shapes are not fitted to the pixel grid.
QFont Font(int pixels, int weight = QFont::Normal) {
  QFont f("Nimbus Sans");
  f.setPixelSize(pixels);
  f.setWeight(static_cast<QFont::Weight>(weight));
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

// The default round cap reaches half the pen's width past each end of a line. Callers pass a flat
// cap where a line or arc has to stop exactly at its end points, as scale marks and knob arcs do.
QPen Pen(const QColor& c, double w, Qt::PenCapStyle cap = Qt::RoundCap) {
  QPen pen(c, w);
  pen.setCapStyle(cap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

// --- Knobs -----------------------------------------------------------------

// One knob face in the cell: a track of 270 degrees from lower left to lower
// right, the value's arc (from the start, or from the top when bipolar),
// the body and its pointer.
void Knob(QPainter& p, const QRectF& cell, double value, bool bipolar, const QColor& accent) {
  QPointF c = cell.center();
  // The 3 points left around the ring hold the outer half of the 3-point track and the tick above
  // a bipolar knob. In a 56 x 57 cell r is 25: the track reaches 26.5 from the centre and the tick
  // starts at 27.5.
  double r = std::min(cell.width(), cell.height()) / 2 - 3;
  QRectF ring(c.x() - r, c.y() - r, 2 * r, 2 * r);
  p.setBrush(Qt::NoBrush);
  p.setPen(Pen(kControl, 3, Qt::FlatCap));
  // Qt counts arc angles in sixteenths of a degree, counter-clockwise from 3 o'clock. Starting at
  // 225 (lower left), a span of -270 runs clockwise over the top to -45 (lower right).
  p.drawArc(ring, 225 * 16, -270 * 16);
  // Value 0 gives 225 degrees, 0.5 gives 90 (straight up) and 1 gives -45. Nothing clamps the
  // value, so callers have to pass 0 to 1.
  double angle = 225 - 270 * value;  // degrees, counter-clockwise from 3 o'clock
  p.setPen(Pen(accent, 3, Qt::FlatCap));
  if (bipolar) {
    // The span is positive below the middle, which runs the arc to the left of the top, and
    // negative above it, to the right. Within half a degree of the top no arc is drawn.
    if (std::fabs(angle - 90) > 0.5) p.drawArc(ring, 90 * 16, static_cast<int>((angle - 90) * 16));
  } else if (value > 0) {
    p.drawArc(ring, 225 * 16, static_cast<int>(-270 * value * 16));
  }
  double body = r - 6;
  QRadialGradient g(c - QPointF(body * 0.3, body * 0.35), body * 1.4);
  g.setColorAt(0, QColor(92, 92, 98));
  g.setColorAt(1, QColor(34, 34, 37));
  p.setBrush(g);
  p.setPen(Pen(QColor(14, 14, 15), 1));
  p.drawEllipse(c, body, body);
  double rad = angle * M_PI / 180;
  // Image rows grow downwards while the angle counts upwards, hence the minus before the sine. At
  // 225 degrees this gives about (-0.71, 0.71), the lower left.
  QPointF dir(std::cos(rad), -std::sin(rad));
  p.setPen(Pen(Qt::white, 2));
  p.drawLine(c + dir * body * 0.3, c + dir * body * 0.85);
  if (bipolar) {
    p.setPen(Pen(kLight, 1));
    // The tick at the top marks the middle position, where a bipolar arc begins.
    p.drawLine(QPointF(c.x(), c.y() - r - 2.5), QPointF(c.x(), c.y() - r + 0.5));
  }
}

// 64 frames stacked top down: the top frame is the minimum.
void Filmstrip(const QString& name, int width, int frame, bool bipolar, const QColor& accent) {
  // The frame count stands in the image height, the loop and the divisor 63, which have to change
  // together. Dividing by 63 makes frame 0 exactly 0 and frame 63 exactly 1. With an even number
  // of frames none stands exactly at the middle: in a bipolar strip frames 31 and 32 point about
  // 2.1 degrees to either side of the top.
  Save(name, width, frame * 64, [&](QPainter& p) {
    for (int k = 0; k < 64; ++k) Knob(p, QRectF(0, k * frame, width, frame), k / 63.0, bipolar, accent);
  });
}

// --- Faders ---------------------------------------------------------------

void FaderCap(const QString& name, int w, int h, bool stereo) {
  // Draws a cap whose index line is two pixels thick and centred on h / 2. An even height puts
  // that centre on a pixel boundary: for 40 rows the line covers rows 19 and 20. FaderMarkRow
  // counts on this when it places the scale marks.
  Save(name, w, h, [&](QPainter& p) {
    QRectF body(0.5, 0.5, w - 1, h - 1);
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, QColor(150, 150, 156));
    g.setColorAt(0.45, QColor(92, 92, 98));
    g.setColorAt(0.55, QColor(72, 72, 77));
    g.setColorAt(1, QColor(46, 46, 50));
    p.setBrush(g);
    p.setPen(Pen(QColor(18, 18, 20), 1));
    p.drawRoundedRect(body, 2, 2);
    p.setPen(Pen(QColor(30, 30, 33), 1, Qt::FlatCap));
    for (double y = h * 0.2; y < h * 0.42; y += 3) p.drawLine(QPointF(3, y), QPointF(w - 3, y));
    for (double y = h * 0.62; y < h * 0.82; y += 3) p.drawLine(QPointF(3, y), QPointF(w - 3, y));
    p.setPen(Pen(stereo ? kTeal : Qt::white, 2, Qt::FlatCap));
    p.drawLine(QPointF(1, h / 2.0), QPointF(w - 1, h / 2.0));
    if (stereo) {
      p.setPen(Pen(kTeal, 1, Qt::FlatCap));
      p.drawLine(QPointF(1, h / 2.0 - 3), QPointF(w - 1, h / 2.0 - 3));
      p.drawLine(QPointF(1, h / 2.0 + 3), QPointF(w - 1, h / 2.0 + 3));
    }
  });
}

// A panel with the groove of a fader and its scale. The marks follow the
// fader law the model gives a slider position by: a fader of `travel`
// points of free cap travel draws its cap's index line `trunc(travel *
// position)` points above the line it shows at the bottom of its range,
// image row `zeroRow` here (the boundary between two pixel rows, as the
// cap's two-pixel line is centred on one). Each mark takes the pixel row
// just above that boundary, the upper row of the index line.
struct FaderScaleGeometry {
  int width, height;
  // Centre of the groove, counted from the image's left edge.
  double grooveX;
  // zeroRow is a boundary between rows, not a row, and travel is the fader's length less the
  // height of its cap.
  int zeroRow, travel;
};

int FaderMarkRow(const FaderScaleGeometry& g, double position) {
  // With zeroRow 183 and travel 125, position 0 gives row 182, position 1 gives row 57, and 0.5
  // gives 183 - 62 - 1 = 120. It has to truncate as the fader itself does; rounding would put some
  // marks one row off the cap's line. The clamp keeps positions outside 0 to 1 on the scale.
  return g.zeroRow - static_cast<int>(std::trunc(g.travel * std::clamp(position, 0.0, 1.0))) - 1;
}

void MixerBackground(const QString& name, const FaderScaleGeometry& g) {
  Save(name, g.width, g.height, [&](QPainter& p) {
    const double w = g.width, h = g.height, grooveX = g.grooveX;
    p.setBrush(QColor(31, 31, 34));
    p.setPen(Pen(QColor(48, 48, 52), 1));
    p.drawRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), 3, 3);
    p.setPen(Pen(QColor(12, 12, 13), 3, Qt::FlatCap));
    // The groove runs from 3 rows above the top mark to 6 below the zero row, but stays 3 rows
    // clear of the image's lower edge. For the main strip that is 54 to 189.
    const double top = FaderMarkRow(g, 1) - 3, bottom = std::min(h - 3, g.zeroRow + 6.0);
    p.drawLine(QPointF(grooveX, top), QPointF(grooveX, bottom));
    p.setFont(Font(7));
    struct Mark {
      double level;
      const char* label;
    };
    // The order matters: loudest first and minus infinity last. The loops below take the first and
    // last entries as the ends of the scale and compare the last mark with the one before it.
    const Mark marks[] = {{6, "+6"}, {0, "0"}, {-6, "-6"}, {-12, "-12"}, {-24, "-24"}, {-48, "-48"},
                          {-std::numeric_limits<double>::infinity(), "-\xE2\x88\x9E"}};
    // Labels where they fit beside the groove, 10 rows high: the ends of
    // the scale always, the others where they clear every label placed.
    const bool labelled = grooveX + 11 + 16 <= w;
    std::vector<double> placed;
    // Labels are 10 rows high, so two of them overlap when their tops lie less than 10 apart.
    auto clear = [&](double y) {
      for (double other : placed)
        if (std::fabs(other - y) < 10) return false;
      return true;
    };
    std::vector<std::pair<double, const char*>> labels;
    const std::size_t count = std::size(marks);
    // Height of the mark drawn last. If minus infinity falls less than 3 rows below -48, the loop
    // ends before it is drawn, so its label is left out along with its mark.
    double previous = -100;
    for (std::size_t i = 0; i < count; ++i) {
      const double position = CoreAudioMixerFaderProperty::PositionForLevel(marks[i].level);
      // The half point moves the line to the middle of its pixel row, so that a one-point pen
      // fills that row instead of being smeared over two.
      const double y = FaderMarkRow(g, position) + 0.5;
      // Minus infinity gets a mark of its own only where one fits apart
      // from -48's (not on a short aux fader).
      if (i == count - 1 && y - previous < 3) break;
      previous = y;
      p.setPen(Pen(kLight, 1, Qt::FlatCap));
      p.drawLine(QPointF(grooveX - 9, y), QPointF(grooveX - 5, y));
      p.drawLine(QPointF(grooveX + 5, y), QPointF(grooveX + 9, y));
      // Top of a label centred on its mark, pushed back inside the image where the mark lies near
      // an edge.
      const double box = std::clamp(y - 5, 0.0, h - 10);
      if (i == 0 || i == count - 1) {
        placed.push_back(box);
        labels.emplace_back(box, marks[i].label);
      }
    }
    // The labels between the ends are tried from loud to quiet after both ends have their place.
    // Where two of them clash, the louder one stays; the mark of the one left out is still drawn.
    for (std::size_t i = 1; i + 1 < count; ++i) {
      const double y = FaderMarkRow(g, CoreAudioMixerFaderProperty::PositionForLevel(marks[i].level)) + 0.5;
      const double box = std::clamp(y - 5, 0.0, h - 10);
      if (!clear(box)) continue;
      placed.push_back(box);
      labels.emplace_back(box, marks[i].label);
    }
    // Only the text depends on the room beside the groove; the marks are already drawn. The main
    // strip has room (29 + 27 = 56 of 58 points), and so has the master strip (96 of 98). The two
    // aux backgrounds do not (68 of 54 and 91 of 77) and show marks alone.
    if (!labelled) return;
    p.setPen(kLight);
    for (const auto& [box, text] : labels)
      p.drawText(QRectF(grooveX + 11, box, 18, 10), Qt::AlignLeft | Qt::AlignVCenter, QString::fromUtf8(text));
  });
}

// --- Meter scale -------------------------------------------------------------

// Marks at 0 ... -60 dBFS where a meter bar of that height reaches them:
// y = 5 + (1 - position) * (height - 5) from the top, position on the
// meter scale.
void MeterMarks(const QString& name, int height) {
  // Runs from loudest to quietest. The first and last entries are the ends, which get their labels
  // before the others.
  const int decibels[] = {0, -3, -6, -9, -12, -18, -24, -36, -48, -60};
  Save(name, 24, height, [&](QPainter& p) {
    // The marks are whole pixel rows and need no smoothing. The text keeps its own, since Save
    // sets that with a separate hint.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setFont(Font(7));
    // A label is 9 rows high and stays inside the image; 0 and -60 are
    // always labelled, the others where they clear every label placed.
    std::vector<double> boxes;
    const std::size_t count = std::size(decibels);
    std::vector<double> tops(count);
    for (std::size_t i = 0; i < count; ++i) {
      const int db = decibels[i];
      // Turns decibels into an amplitude with 16383 as full scale: 0 dB gives 16383 and -6 dB
      // about 8211. The value for -60 dB, a thousandth of full scale, is written out, so the
      // bottom mark does not hang on the rounding of pow.
      double raw = 16383.0 * std::pow(10.0, db / 20.0);
      if (db == -60) raw = 16.383;
      double position = AudioDeviceMetering::position(raw);
      double y = 5 + (1 - position) * (height - 5);
      // Position 0 gives y = height, one row past the image, so the mark is held on the last row.
      // In a 70-row image position 0 lands on row 69, position 0.5 on row 37 (y = 37.5) and
      // position 1 on row 5.
      int row = std::min(height - 1, static_cast<int>(std::floor(y)));
      p.fillRect(QRect(0, row, 4, 1), kLight);
      tops[i] = std::clamp(y - 4.5, 0.0, height - 9.0);
    }
    // Draws the label of one mark unless it would overlap one already drawn. Since a label is
    // drawn as soon as it is accepted, the order of the calls decides which ones win.
    auto place = [&](std::size_t i) {
      for (double other : boxes)
        if (std::fabs(other - tops[i]) < 9) return;
      boxes.push_back(tops[i]);
      p.setPen(kLight);
      p.drawText(QRectF(6, tops[i], 18, 9), Qt::AlignLeft | Qt::AlignVCenter, QString::number(decibels[i]));
    };
    place(0);
    place(count - 1);
    for (std::size_t i = 1; i + 1 < count; ++i) place(i);
  });
}

void Dot(const QString& name, const QColor& c) {
  // The bright spot sits up and left of the centre, so the dot looks lit from there. The circle is
  // inset by half a point so that its one-point outline just fills the 10 x 10 image.
  Save(name, 10, 10, [&](QPainter& p) {
    QRadialGradient g(QPointF(3.5, 3.5), 6);
    g.setColorAt(0, c.lighter(135));
    g.setColorAt(1, c.darker(130));
    p.setBrush(g);
    p.setPen(Pen(QColor(10, 10, 10), 1));
    p.drawEllipse(QRectF(0.5, 0.5, 9, 9));
  });
}

// --- Icons -----------------------------------------------------------------

void Microphone(QPainter& p, QPointF c, double s, const QColor& ink) {
  // As in the other icon helpers, c is the centre and s the nominal size. Lengths and the pen's
  // width are fractions of s, so the shape keeps its proportions at any size.
  p.setPen(Pen(ink, s * 0.12));
  p.setBrush(Qt::NoBrush);
  QRectF capsule(c.x() - s * 0.2, c.y() - s * 0.45, s * 0.4, s * 0.6);
  p.drawRoundedRect(capsule, s * 0.2, s * 0.2);
  QRectF cup(c.x() - s * 0.32, c.y() - s * 0.25, s * 0.64, s * 0.55);
  // The lower half of an ellipse, from 9 o'clock through the bottom to 3 o'clock. Its lowest point
  // is 0.3 of the size below the centre, where the stem begins.
  p.drawArc(cup, 180 * 16, 180 * 16);
  p.drawLine(QPointF(c.x(), c.y() + s * 0.3), QPointF(c.x(), c.y() + s * 0.45));
  p.drawLine(QPointF(c.x() - s * 0.18, c.y() + s * 0.45), QPointF(c.x() + s * 0.18, c.y() + s * 0.45));
}

void Speaker(QPainter& p, QPointF c, double s, const QColor& ink, bool waves, bool muted) {
  QPolygonF cone;
  cone << QPointF(c.x() - s * 0.42, c.y() - s * 0.15) << QPointF(c.x() - s * 0.2, c.y() - s * 0.15)
       << QPointF(c.x() + s * 0.05, c.y() - s * 0.4) << QPointF(c.x() + s * 0.05, c.y() + s * 0.4)
       << QPointF(c.x() - s * 0.2, c.y() + s * 0.15) << QPointF(c.x() - s * 0.42, c.y() + s * 0.15);
  p.setPen(Pen(ink, s * 0.08));
  p.setBrush(ink);
  p.drawPolygon(cone);
  p.setBrush(Qt::NoBrush);
  // The waves and the red cross take the same space right of the cone, and no caller asks for
  // both. Without either, the picture is the bare cone used on the speaker set buttons.
  if (waves) {
    p.setPen(Pen(ink, s * 0.09));
    p.drawArc(QRectF(c.x() - s * 0.1, c.y() - s * 0.2, s * 0.4, s * 0.4), -50 * 16, 100 * 16);
    p.drawArc(QRectF(c.x() - s * 0.2, c.y() - s * 0.38, s * 0.76, s * 0.76), -50 * 16, 100 * 16);
  }
  if (muted) {
    p.setPen(Pen(kRed, s * 0.1));
    p.drawLine(QPointF(c.x() + s * 0.18, c.y() - s * 0.18), QPointF(c.x() + s * 0.46, c.y() + s * 0.18));
    p.drawLine(QPointF(c.x() + s * 0.18, c.y() + s * 0.18), QPointF(c.x() + s * 0.46, c.y() - s * 0.18));
  }
}

void Headphones(QPainter& p, QPointF c, double s, const QColor& ink) {
  p.setPen(Pen(ink, s * 0.1));
  p.setBrush(Qt::NoBrush);
  p.drawArc(QRectF(c.x() - s * 0.38, c.y() - s * 0.4, s * 0.76, s * 0.8), 0, 180 * 16);
  p.setBrush(ink);
  p.drawRoundedRect(QRectF(c.x() - s * 0.44, c.y(), s * 0.2, s * 0.38), s * 0.06, s * 0.06);
  p.drawRoundedRect(QRectF(c.x() + s * 0.24, c.y(), s * 0.2, s * 0.38), s * 0.06, s * 0.06);
}

void LinePlug(QPainter& p, QPointF c, double s, const QColor& ink) {
  p.setPen(Pen(ink, s * 0.1));
  p.setBrush(Qt::NoBrush);
  p.drawLine(QPointF(c.x() - s * 0.45, c.y()), QPointF(c.x() - s * 0.15, c.y()));
  p.setBrush(ink);
  p.drawRoundedRect(QRectF(c.x() - s * 0.15, c.y() - s * 0.14, s * 0.3, s * 0.28), s * 0.05, s * 0.05);
  p.drawLine(QPointF(c.x() + s * 0.15, c.y()), QPointF(c.x() + s * 0.42, c.y()));
  p.drawEllipse(QPointF(c.x() + s * 0.44, c.y()), s * 0.05, s * 0.05);
}

void Instrument(QPainter& p, QPointF c, double s, const QColor& ink) {
  // The instrument is drawn upright about the origin, then turned 40 degrees counter-clockwise so
  // that its neck points to the upper left. restore gives the caller back its own coordinates, pen
  // and brush.
  p.save();
  p.translate(c);
  p.rotate(-40);
  p.setPen(Pen(ink, s * 0.08));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QPointF(0, s * 0.22), s * 0.2, s * 0.18);
  p.drawEllipse(QPointF(0, s * 0.02), s * 0.14, s * 0.12);
  p.drawLine(QPointF(0, -s * 0.08), QPointF(0, -s * 0.5));
  p.drawLine(QPointF(-s * 0.06, -s * 0.5), QPointF(s * 0.06, -s * 0.5));
  p.restore();
}

void Gear(QPainter& p, QPointF c, double s, const QColor& ink) {
  QPainterPath gear;
  const int teeth = 8;
  // Sixteen corners, 22.5 degrees apart, alternate between the outer and the inner radius and so
  // make eight pointed teeth.
  for (int i = 0; i < teeth * 2; ++i) {
    double a = i * M_PI / teeth;
    double r = (i % 2 == 0) ? s * 0.46 : s * 0.34;
    QPointF q(c.x() + r * std::cos(a), c.y() + r * std::sin(a));
    if (i == 0) gear.moveTo(q); else gear.lineTo(q);
  }
  gear.closeSubpath();
  QPainterPath hole;
  hole.addEllipse(c, s * 0.14, s * 0.14);
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  // The hole is cut out of the path rather than painted over, so the toolbar shows through it.
  p.drawPath(gear.subtracted(hole));
}

void UnitBox(QPainter& p, QRectF r, const QColor& ink, int knobs, bool display) {
  p.setPen(Pen(ink, 1));
  p.setBrush(QColor(46, 46, 50));
  p.drawRoundedRect(r, 2, 2);
  double x = r.left() + r.width() * 0.12;
  if (display) {
    p.setBrush(QColor(10, 60, 58));
    p.setPen(Pen(kTeal, 0.8));
    p.drawRect(QRectF(x, r.center().y() - r.height() * 0.18, r.width() * 0.22, r.height() * 0.36));
    x += r.width() * 0.3;
  }
  // The knobs share the width between x and a margin of 8 percent on the right, each centred in
  // its own step. For a box 75 wide from 18.5 with four knobs and no display, x is 27.5, the step
  // 15 and the centres 35, 50, 65 and 80. max keeps a count of zero from dividing by zero.
  double step = (r.right() - r.width() * 0.08 - x) / std::max(1, knobs);
  p.setPen(Pen(ink, 0.8));
  for (int i = 0; i < knobs; ++i) {
    p.setBrush(QColor(90, 90, 96));
    p.drawEllipse(QPointF(x + step * (i + 0.5), r.center().y()), r.height() * 0.16, r.height() * 0.16);
  }
}

// Toolbar pictures: drawn in the on colour or the grey of the off and hover
// states.
void ToolbarIcon(const QString& base, const std::function<void(QPainter&, const QColor&)>& draw) {
  // One drawing function makes both files, so the two states differ only in the ink handed to it.
  // Parts a function draws in a fixed colour look the same in both.
  Save(base + "-on", 24, 18, [&](QPainter& p) { draw(p, Qt::white); });
  Save(base + "-off-hover", 24, 18, [&](QPainter& p) { draw(p, kLight); });
}

void TextLabel(const QString& name, int w, int h, const QString& text, const QColor& ink) {
  Save(name, w, h, [&](QPainter& p) {
    p.setFont(Font(10, QFont::Bold));
    p.setPen(ink);
    p.drawText(QRectF(0, 0, w, h), Qt::AlignCenter, text);
  });
}

// The applications' icon tile: a dark rounded square; answers its inside.
QRectF IconTile(QPainter& p, double size) {
  // The tile leaves 4 percent of the size free on each side. Callers paint over it and place their
  // parts either from the returned rectangle or from the full size.
  QRectF r(size * 0.04, size * 0.04, size * 0.92, size * 0.92);
  QLinearGradient g(r.topLeft(), r.bottomRight());
  g.setColorAt(0, QColor(58, 58, 64));
  g.setColorAt(1, QColor(18, 18, 20));
  p.setBrush(g);
  p.setPen(Pen(QColor(90, 90, 96), size * 0.015));
  p.drawRoundedRect(r, size * 0.18, size * 0.18);
  return r;
}

// The tile and the bars scale with size, but Knob's margins and pens are fixed in points. At size
// 48 the knob's cell is 24, which leaves a ring radius of 9 and a body of 3; at 36 the body would
// vanish.
void AppIcon(QPainter& p, double size) {
  QRectF r = IconTile(p, size);
  // A knob on the left, three meter bars on the right.
  Knob(p, QRectF(r.left() + size * 0.06, r.top() + size * 0.22, size * 0.5, size * 0.5), 0.7, false, kTeal);
  const double levels[] = {0.55, 0.8, 0.4};
  for (int i = 0; i < 3; ++i) {
    double x = r.left() + size * (0.6 + i * 0.09);
    double bottom = r.bottom() - size * 0.16;
    double top = r.top() + size * 0.16;
    p.fillRect(QRectF(x, top, size * 0.06, bottom - top), QColor(82, 82, 86));
    // The lit part grows from the bottom. At size 128 a bar is 76.8 high, so level 0.8 lights 61.4
    // of it. Levels above 0.7, here only the middle bar, get an orange top.
    double lit = (bottom - top) * levels[i];
    p.fillRect(QRectF(x, bottom - lit, size * 0.06, lit), kTeal);
    if (levels[i] > 0.7) p.fillRect(QRectF(x, bottom - lit, size * 0.06, size * 0.04), kOrange);
  }
}

// The uninstaller's launcher icon: the unit on a dark tile, a red disc
// with a minus over its lower right corner.
void UninstallerIcon(QPainter& p, double size) {
  IconTile(p, size);
  UnitBox(p, QRectF(size * 0.14, size * 0.3, size * 0.72, size * 0.26), kLight, 3, true);
  const QPointF c(size * 0.7, size * 0.7);
  p.setBrush(kRed);
  p.setPen(Pen(QColor(18, 18, 20), size * 0.03));
  p.drawEllipse(c, size * 0.17, size * 0.17);
  p.setPen(Pen(Qt::white, size * 0.05));
  p.drawLine(QPointF(c.x() - size * 0.08, c.y()), QPointF(c.x() + size * 0.08, c.y()));
}

// The firmware updater's icon: the unit on a dark tile under a teal
// arrow pointing into it.
void UpdaterIcon(QPainter& p, double size) {
  IconTile(p, size);
  UnitBox(p, QRectF(size * 0.14, size * 0.52, size * 0.72, size * 0.24), kLight, 3, true);
  // With its round caps the arrow's tip reaches about 0.465 of the size, so it stays clear of the
  // unit, which begins at 0.52.
  p.setPen(Pen(kTeal, size * 0.07));
  p.drawLine(QPointF(size * 0.5, size * 0.14), QPointF(size * 0.5, size * 0.42));
  p.drawLine(QPointF(size * 0.38, size * 0.31), QPointF(size * 0.5, size * 0.43));
  p.drawLine(QPointF(size * 0.62, size * 0.31), QPointF(size * 0.5, size * 0.43));
}

// The wizard's pictures, 128 x 128: the unit with a cable (plugged or
// pulled), the power switch, a warning sign, two units.
void UpdaterPictures() {
  // Draws into the updater's bundle, so main points g_resources there first. These names are not
  // checked by DrewEvery; a picture that cannot be written shows only through g_failed.
  const double s = 128;
  Save("updater-icon", 128, 128, [](QPainter& p) { UpdaterIcon(p, 128); });
  for (bool plugged : {true, false}) {
    Save(plugged ? "updater-connect" : "updater-disconnect", 128, 128, [plugged, s](QPainter& p) {
      IconTile(p, s);
      UnitBox(p, QRectF(s * 0.12, s * 0.22, s * 0.76, s * 0.26), kLight, 3, true);
      // Pulled, the plug hangs 15 points lower while the cable still ends at the same place. Its
      // top moves from 64 to about 79, and the unit's lower edge is at about 61, so the gap is
      // plain to see.
      const double gap = plugged ? 0 : s * 0.12;
      p.setPen(Pen(plugged ? kTeal : kOrange, s * 0.05));
      p.drawLine(QPointF(s * 0.5, s * 0.5 + gap), QPointF(s * 0.5, s * 0.86));
      p.setBrush(plugged ? kTeal : kOrange);
      p.setPen(Qt::NoPen);
      p.drawRect(QRectF(s * 0.44, s * 0.5 + gap, s * 0.12, s * 0.1));
    });
  }
  Save("updater-power", 128, 128, [s](QPainter& p) {
    IconTile(p, s);
    p.setPen(Pen(kTeal, s * 0.07));
    p.setBrush(Qt::NoBrush);
    // Starting at 120 degrees and running 300 counter-clockwise, the arc ends at 60 degrees. That
    // leaves an opening of 60 degrees at the top for the upright stroke.
    p.drawArc(QRectF(s * 0.27, s * 0.3, s * 0.46, s * 0.46), 120 * 16, 300 * 16);
    p.drawLine(QPointF(s * 0.5, s * 0.22), QPointF(s * 0.5, s * 0.5));
  });
  Save("updater-warning", 128, 128, [s](QPainter& p) {
    IconTile(p, s);
    QPolygonF t;
    t << QPointF(s * 0.5, s * 0.18) << QPointF(s * 0.84, s * 0.8) << QPointF(s * 0.16, s * 0.8);
    p.setBrush(kOrange);
    p.setPen(Pen(QColor(18, 18, 20), s * 0.02));
    p.drawPolygon(t);
    p.setPen(Pen(QColor(18, 18, 20), s * 0.07));
    p.drawLine(QPointF(s * 0.5, s * 0.38), QPointF(s * 0.5, s * 0.6));
    // A point drawn with a thick pen takes the shape of the pen's cap; the round cap makes it a
    // dot about 9 points wide.
    p.drawPoint(QPointF(s * 0.5, s * 0.71));
  });
  Save("updater-two-units", 128, 128, [s](QPainter& p) {
    IconTile(p, s);
    UnitBox(p, QRectF(s * 0.12, s * 0.2, s * 0.76, s * 0.24), kLight, 3, true);
    UnitBox(p, QRectF(s * 0.12, s * 0.56, s * 0.76, s * 0.24), QColor(150, 150, 156), 3, false);
  });
}

// The launchers' icons in the desktop's hicolor layout below dir.
bool DrawLauncherIcons(const QString& dir) {
  for (int size : {48, 128, 256}) {
    // Gives folders such as 48x48/apps below dir. g_resources is left at the last of them, so
    // nothing meant for a bundle may be drawn after this function.
    g_resources = QString("%1/%2x%2/apps").arg(dir).arg(size);
    if (!QDir().mkpath(g_resources)) return false;
    Save("marivane-control", size, size, [size](QPainter& p) { AppIcon(p, size); });
    Save("marivane-uninstaller", size, size, [size](QPainter& p) { UninstallerIcon(p, size); });
    Save("marivane-firmware-updater", size, size, [size](QPainter& p) { UpdaterIcon(p, size); });
  }
  // The flag covers the whole run, so a failed write in an earlier bundle also gives false here.
  return !g_failed;
}

void DrawAll() {
  // Knobs and their ring.
  Filmstrip("input-gain-knob", 56, 57, false, kTeal);
  // The only bipolar strip: its arc starts at the top instead of the lower left.
  Filmstrip("calibrationDial", 56, 57, true, kTeal);
  Filmstrip("output-volume-knob-main", 71, 71, false, kTeal);
  Save("orange-highlight-ring-standard", 56, 57, [](QPainter& p) {
    p.setPen(Pen(kOrange, 2));
    p.setBrush(Qt::NoBrush);
    // Shares its centre with the 56 x 57 knob frames, so laid over one it covers the outer part of
    // the track.
    p.drawEllipse(QPointF(28, 28.5), 26, 26);
  });

  // Fader and pan caps.
  FaderCap("input-fader-cap-main", 22, 40, false);
  FaderCap("input-fader-cap-stereo-main", 22, 40, true);
  FaderCap("fader-cap-aux", 16, 28, false);
  FaderCap("input-fader-cap-stereo-aux", 16, 28, true);
  Save("pan-cap-aux", 10, 16, [](QPainter& p) {
    p.setBrush(QColor(120, 120, 126));
    p.setPen(Pen(QColor(18, 18, 20), 1));
    p.drawRoundedRect(QRectF(0.5, 0.5, 9, 15), 1.5, 1.5);
    p.setPen(Pen(Qt::white, 1.5, Qt::FlatCap));
    p.drawLine(QPointF(5, 2), QPointF(5, 14));
  });

  // Meter scales and dots.
  MeterMarks("input-meter-marks", 70);
  // The height is part of the name. 70 gives the same picture as "input-meter-marks" under a
  // second name.
  for (int h : {70, 94, 116, 148, 160, 182, 204, 226, 248}) MeterMarks(QString("meter marks %1").arg(h), h);
  Dot("dot-meter-off.png", kControl);
  Dot("dot-meter-green.png", kGreen);
  Dot("dot-meter-red.png", kRed);

  // Channel and output icons (at most 24 x 24, clear of knob and meter).
  Save("input-icon-mic", 18, 18, [](QPainter& p) { Microphone(p, QPointF(9, 9), 18, kInk); });
  Save("input-icon-line", 18, 18, [](QPainter& p) { LinePlug(p, QPointF(9, 9), 18, kInk); });
  Save("input-icon-instrument", 18, 18, [](QPainter& p) { Instrument(p, QPointF(9, 9), 18, kInk); });
  // The outer wave reaches 0.56 of the size right of the centre: 16 points
  // about x = 8 keep it, and its pen, inside the 18-point image.
  Save("output-icon-speaker", 18, 18, [](QPainter& p) { Speaker(p, QPointF(8, 9), 16, kInk, true, false); });
  Save("output-icon-headphones", 18, 18, [](QPainter& p) { Headphones(p, QPointF(9, 9), 18, kInk); });
  Save("altSectionLineIcon", 18, 18, [](QPainter& p) {
    p.setPen(Pen(kInk, 1.6));
    p.drawLine(QPointF(2, 9), QPointF(13, 9));
    p.drawLine(QPointF(9, 5), QPointF(13, 9));
    p.drawLine(QPointF(9, 13), QPointF(13, 9));
    p.drawLine(QPointF(16, 4), QPointF(16, 14));
  });

  // Menu marks.
  Save("settingCheck", 10, 10, [](QPainter& p) {
    p.setPen(Pen(Qt::white, 1.6));
    p.drawPolyline(QPolygonF({QPointF(1.5, 5.5), QPointF(4, 8), QPointF(8.5, 2)}));
  });
  Save("categoryDot", 6, 6, [](QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(0.5, 0.5, 5, 5));
  });

  // Close and delete buttons.
  for (bool hover : {false, true}) {
    // Both states have the same size and the same cross, so only the colours change under the
    // pointer.
    Save(hover ? "close_button_hover" : "close_button_off", 40, 30, [hover](QPainter& p) {
      p.setPen(Qt::NoPen);
      p.setBrush(hover ? kRed : kControl);
      p.drawEllipse(QPointF(20, 15), 7, 7);
      p.setPen(Pen(hover ? Qt::white : kLight, 1.5));
      p.drawLine(QPointF(17, 12), QPointF(23, 18));
      p.drawLine(QPointF(23, 12), QPointF(17, 18));
    });
    Save(hover ? "delete icon button hover" : "delete icon button", 22, 22, [hover](QPainter& p) {
      QColor ink = hover ? kRed : kLight;
      p.setPen(Pen(ink, 1.4));
      p.setBrush(Qt::NoBrush);
      p.drawLine(QPointF(5, 6), QPointF(17, 6));
      p.drawLine(QPointF(9, 6), QPointF(10, 4));
      p.drawLine(QPointF(10, 4), QPointF(12, 4));
      p.drawLine(QPointF(12, 4), QPointF(13, 6));
      p.drawPolyline(QPolygonF({QPointF(6.5, 7), QPointF(7.5, 18), QPointF(14.5, 18), QPointF(15.5, 7)}));
      p.drawLine(QPointF(9.5, 9), QPointF(9.5, 16));
      p.drawLine(QPointF(12.5, 9), QPointF(12.5, 16));
    });
  }

  // Speaker sets: smaller than their 40 x 22 buttons.
  for (int n = 1; n <= 3; ++n) {
    for (bool on : {false, true}) {
      Save(QString(on ? "spSetON%1" : "spSet%1").arg(n), 28, 14, [n, on](QPainter& p) {
        QColor ink = on ? kTeal : kLight;
        Speaker(p, QPointF(8, 7), 13, ink, false, false);
        p.setFont(Font(10, QFont::Bold));
        p.setPen(ink);
        p.drawText(QRectF(14, 0, 14, 14), Qt::AlignCenter, QString::number(n));
      });
    }
  }

  // Essentials orientation.
  Save("essentials-horizontal", 24, 24, [](QPainter& p) {
    p.setPen(Pen(kInk, 1));
    p.setBrush(QColor(90, 90, 96));
    for (int i = 0; i < 3; ++i) p.drawRect(QRectF(2.5 + i * 7, 7.5, 5, 9));
  });
  Save("essentials-vertical", 24, 24, [](QPainter& p) {
    p.setPen(Pen(kInk, 1));
    p.setBrush(QColor(90, 90, 96));
    for (int i = 0; i < 3; ++i) p.drawRect(QRectF(7.5, 2.5 + i * 7, 9, 5));
  });

  // Model pictures: 94 x 26.
  struct Model {
    const char* name;
    const char* label;
    int knobs;
    bool display;
  } models[] = {{"pravena-10-icon", "10", 2, false},
                {"pravena-20-icon", "20", 4, false},
                {"pravena-30-icon", "30", 6, false},
                {"marivane-icon", "I/O", 4, true}};
  for (const auto& m : models) {
    Save(m.name, 94, 26, [&](QPainter& p) {
      // The box ends at 93.5, and with half of its one-point outline it just reaches the image's
      // right edge at 94. The first 18 points are left for the label.
      UnitBox(p, QRectF(18.5, 3.5, 75, 19), kLight, m.knobs, m.display);
      p.setFont(Font(9, QFont::Bold));
      p.setPen(kInk);
      p.drawText(QRectF(0, 0, 18, 26), Qt::AlignCenter, m.label);
    });
  }

  // Toolbar.
  Save("zelnar-tool-bar-logo", 26, 22, [](QPainter& p) {
    const double heights[] = {8, 14, 18, 11, 5};
    // The bars stand on a common base at 20 and start 4.2 points apart, so the last one ends at
    // 22.8 of 26. The middle one, the tallest, is orange.
    for (int i = 0; i < 5; ++i)
      p.fillRect(QRectF(3 + i * 4.2, 20 - heights[i], 3, heights[i]), i == 2 ? kOrange : kTeal);
  });
  ToolbarIcon("icon-settings", [](QPainter& p, const QColor& ink) { Gear(p, QPointF(12, 9), 16, ink); });
  ToolbarIcon("icon-device", [](QPainter& p, const QColor& ink) { UnitBox(p, QRectF(2.5, 4.5, 19, 9), ink, 2, true); });
  ToolbarIcon("icon-essentials", [](QPainter& p, const QColor& ink) {
    p.setPen(Pen(ink, 1.2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(3.5, 2.5, 17, 13), 1.5, 1.5);
    p.fillRect(QRectF(6, 6, 3, 7), ink);
    p.fillRect(QRectF(10.5, 8, 3, 5), ink);
    p.fillRect(QRectF(15, 5, 3, 8), ink);
  });
  ToolbarIcon("icon-remote", [](QPainter& p, const QColor& ink) {
    p.setPen(Pen(ink, 1.2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(8.5, 1.5, 7, 15), 2, 2);
    p.setBrush(ink);
    p.drawEllipse(QPointF(12, 5.5), 1.6, 1.6);
    p.drawEllipse(QPointF(12, 10), 0.9, 0.9);
    p.drawEllipse(QPointF(12, 13), 0.9, 0.9);
  });
  ToolbarIcon("icon-clear", [](QPainter& p, const QColor& ink) {
    // Each bar starts 2 points lower and is 2 points shorter than the one before, so they share
    // the base at 16. The stroke across them stays orange in both states.
    for (int i = 0; i < 3; ++i) p.fillRect(QRectF(5 + i * 5, 4 + i * 2, 3, 12 - i * 2), ink);
    p.setPen(Pen(kOrange, 1.6));
    p.drawLine(QPointF(3, 16), QPointF(21, 2));
  });
  ToolbarIcon("icon-hoverhelp", [](QPainter& p, const QColor& ink) {
    p.setPen(Pen(ink, 1.3));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(12, 9), 7.5, 7.5);
    p.setFont(Font(11, QFont::Bold));
    p.drawText(QRectF(4, 1, 16, 16), Qt::AlignCenter, "?");
  });
  ToolbarIcon("icon-talkback", [](QPainter& p, const QColor& ink) {
    Microphone(p, QPointF(9, 9), 15, ink);
    p.setPen(Pen(ink, 1.1));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(13, 4, 6, 10), -60 * 16, 120 * 16);
    p.drawArc(QRectF(13, 1, 10, 16), -60 * 16, 120 * 16);
  });
  // Saved directly because only this one state is drawn; ToolbarIcon would also write an "-on"
  // picture.
  Save("icon-muteall-off-hover", 24, 18, [](QPainter& p) { Speaker(p, QPointF(10, 9), 16, kInk, false, true); });
  TextLabel("io button label on", 30, 14, "I/O", Qt::white);
  TextLabel("io button label off-hover", 30, 14, "I/O", kLight);
  TextLabel("mix button label on", 30, 14, "MIX", Qt::white);
  TextLabel("mix button label off-hover", 30, 14, "MIX", kLight);

  // Mixer backgrounds, sized to the frames the blocks give them.
  // Each groove lies under its fader's cap: the zero row and travel follow
  // from the fader's frame and cap within its block, less the
  // background's own origin there.
  //   main strip:    fader (26, 45, 22 x 165), cap 40 high, background at (8, 7)
  //   master strip:  fader (66, 45), background at (8, 31)
  //   aux block:     fader (43, 26, 16 x 71), cap 28 high, background at (10, 7)
  //   master aux:    fader (83, 26), background at (27, 25)
  MixerBackground("input-main-mixer-background", {58, 268, 29, 183, 125});
  // Shows how the numbers follow from the frames above: grooveX is 66 + 11 - 8 = 69, the fader's
  // left edge plus half its width less the background's origin. zeroRow is 45 + 165 - 20 - 31 =
  // 159, the fader's bottom less half a cap and the origin. travel is 165 - 40 = 125.
  MixerBackground("input-master-mixer-background", {98, 244, 69, 159, 125});
  // By the same sums: 43 + 8 - 10 = 41, 26 + 71 - 14 - 7 = 76 and 71 - 28 = 43. A change to a
  // cap's height or a fader's frame has to be carried into these numbers, or the marks no longer
  // meet the cap's line.
  MixerBackground("aux-background", {54, 88, 41, 76, 43});
  MixerBackground("input-aux-master-mixer-background", {77, 70, 64, 58, 43});
  Save("input-aux-mixer-stereo-rings", 54, 14, [](QPainter& p) {
    p.setPen(Pen(kLight, 1.4));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(23.5, 7), 5, 5);
    p.drawEllipse(QPointF(30.5, 7), 5, 5);
  });
  Save("input-aux-mixer-mono-ring", 54, 14, [](QPainter& p) {
    p.setPen(Pen(kLight, 1.4));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(27, 7), 5, 5);
  });

  // About window: background with the two copyright lines at the bottom
  // (placed 20 points down in the window, so below y 425 there), and the
  // application icon.
  Save("pravena-control-about-background", 410, 480, [](QPainter& p) {
    QLinearGradient g(0, 0, 0, 480);
    g.setColorAt(0, QColor(40, 40, 44));
    g.setColorAt(1, QColor(16, 16, 18));
    p.fillRect(QRect(0, 0, 410, 480), g);
    QLinearGradient side(0, 0, 140, 0);
    side.setColorAt(0, QColor(0, 206, 195, 40));
    side.setColorAt(1, QColor(0, 206, 195, 0));
    p.fillRect(QRect(0, 0, 140, 480), side);
    p.setPen(Pen(QColor(0, 206, 195, 70), 1));
    for (int i = 0; i < 6; ++i) {
      QPainterPath wave;
      double base = 320 + i * 14;
      wave.moveTo(0, base);
      // Each wave swings 6 points either way and the base lines are 14 apart, so neighbours come
      // no closer than 2 points, even though each is shifted in phase.
      for (int x = 0; x <= 140; x += 4) wave.lineTo(x, base + 6 * std::sin((x + i * 17) * 0.07));
      p.drawPath(wave);
    }
    p.setFont(Font(10));
    p.setPen(QColor(166, 168, 171));
    p.drawText(QRectF(145, 415, 230, 14), Qt::AlignLeft | Qt::AlignVCenter,
               QString::fromUtf8("Copyright \xC2\xA9 2025 Marivane."));
    p.drawText(QRectF(145, 429, 230, 14), Qt::AlignLeft | Qt::AlignVCenter, "All rights reserved.");
  });
  Save("pravena-control-app-icon-about", 100, 100, [](QPainter& p) { AppIcon(p, 100); });
}

// Every name the applications use was drawn.
bool DrewEvery(const std::vector<ArtworkName>& names) {
  // Looks in the folder g_resources names now, so it has to run before main moves on to the next
  // bundle. It goes through the whole list, so one run names each missing picture instead of
  // stopping at the first.
  bool all = true;
  for (const auto& n : names) {
    QString file = g_resources + "/" + QString::fromStdString(n.name);
    if (!file.endsWith(".png")) file += ".png";
    if (!QFile::exists(file)) {
      std::fprintf(stderr, "marivane-artwork: no picture drawn for \"%s\"\n", n.name.c_str());
      all = false;
    }
  }
  return all;
}

bool WriteInfoPlist(const QString& bundle) {
  cf::CFPtr<CFMutableDictionaryRef> info(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  // The dictionary was made with the kCFType callbacks, which retain its keys and values, so k and
  // v may go out of scope after each call.
  auto set = [&](const char* key, const std::string& value) {
    cf::CFPtr<CFStringRef> k(cf::CreateString(key));
    cf::CFPtr<CFStringRef> v(cf::CreateString(value));
    CFDictionarySetValue(info.get(), k.get(), v.get());
  };
  set("CFBundleIdentifier", kZelnarControlAppBundleID);
  set("CFBundleName", "Marivane Control");
  set("CFBundleDisplayName", "Marivane Control");
  set("CFBundleExecutable", "marivane-control");
  set("CFBundlePackageType", "APPL");
  set("CFBundleShortVersionString", MARIVANE_VERSION);
  set("CFBundleVersion", MARIVANE_VERSION);
  std::string error;
  // The Contents folder is already there, because main makes Contents/Resources before it calls
  // this function.
  QString path = bundle + "/Contents/Info.plist";
  if (!cf::WritePropertyListFile(path.toStdString(), info.get(), kCFPropertyListXMLFormat_v1_0, &error)) {
    std::fprintf(stderr, "marivane-artwork: cannot write %s: %s\n", path.toLocal8Bit().constData(), error.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QString control, helper, icons, updater;
  // Each option takes the next argument as its value, and a repeated option keeps the last one. An
  // option without a value falls through to the usage text, like an unknown one. Exit code 2 means
  // a wrong call, 1 a failure while writing.
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--control") && i + 1 < argc)
      control = QString::fromLocal8Bit(argv[++i]);
    else if (!std::strcmp(argv[i], "--helper") && i + 1 < argc)
      helper = QString::fromLocal8Bit(argv[++i]);
    else if (!std::strcmp(argv[i], "--updater") && i + 1 < argc)
      updater = QString::fromLocal8Bit(argv[++i]);
    else if (!std::strcmp(argv[i], "--icons") && i + 1 < argc)
      icons = QString::fromLocal8Bit(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s --control BUNDLE [--helper BUNDLE] [--updater BUNDLE] [--icons DIR]\n", argv[0]);
      return 2;
    }
  }
  // The control bundle is required even when only the other outputs are wanted.
  if (control.isEmpty()) {
    std::fprintf(stderr, "usage: %s --control BUNDLE [--helper BUNDLE] [--updater BUNDLE] [--icons DIR]\n", argv[0]);
    return 2;
  }
  // Lets the tool run on a build machine without a display. It has to be set before
  // QGuiApplication is made, which picks its platform then; a platform already chosen in the
  // environment is kept.
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Fonts and text painting need this object to exist, even though no window is opened and no
  // event loop runs.
  QGuiApplication app(argc, argv);

  g_resources = control + "/Contents/Resources";
  if (!QDir().mkpath(g_resources)) {
    std::fprintf(stderr, "marivane-artwork: cannot make %s\n", g_resources.toLocal8Bit().constData());
    return 1;
  }
  DrawAll();
  // Checked while g_resources still names the control bundle. If a picture is missing, Info.plist
  // is not written.
  if (!DrewEvery(ControlArtworkNames()) || !WriteInfoPlist(control)) return 1;

  if (!helper.isEmpty()) {
    g_resources = helper + "/Contents/Resources";
    if (!QDir().mkpath(g_resources)) return 1;
    Save("icon_app_128x128@2x", 128, 128, [](QPainter& p) { AppIcon(p, 128); });
    if (!DrewEvery(HelperArtworkNames())) return 1;
  }
  if (!updater.isEmpty()) {
    g_resources = updater + "/Contents/Resources";
    if (!QDir().mkpath(g_resources)) return 1;
    UpdaterPictures();
  }
  // Comes last because it moves g_resources away from the bundles.
  if (!icons.isEmpty() && !DrawLauncherIcons(icons)) return 1;
  // Catches writes that failed without stopping the run, such as those of the updater's pictures.
  if (g_failed) return 1;
  std::printf("marivane-artwork: %d images\n", g_written);
  return 0;
}
