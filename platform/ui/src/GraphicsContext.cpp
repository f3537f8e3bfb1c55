// Drawing: the graphics context, the painter and recorder targets, text,
// and the painting of one view (its layer, then drawRect).
#include <QApplication>
#include <QFontMetricsF>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "QtBridge.h"

namespace {
// Runs the same view drawing code either into a QPainter or into a list of recorded operations.
// PaintView and RecordView each build a DrawTarget and pass it to DrawViewContent, which makes a
// context current, draws the layer's background, calls drawRect and strokes the layer's border on
// top. Drawing functions such as NSRectFill reach the target through g_current and do nothing
// without a current context. g_current is one pointer shared by the whole process, so drawing has
// to stay on one thread.
NSGraphicsContext* g_current = nullptr;
}

NSGraphicsContext* NSGraphicsContext::currentContext() { return g_current; }
void NSGraphicsContext::setCurrentContext(NSGraphicsContext* context) { g_current = context; }

NSGraphicsContext::NSGraphicsContext(ws::DrawTarget* target, NSView* view, bool flipped)
    : target_(target), view_(view), flipped_(flipped) {}

NSGraphicsContext::~NSGraphicsContext() {
  // Keeps g_current from pointing at a destroyed context. In DrawViewContent the CurrentContext
  // object goes first and has already put the earlier context back, so there this test is false.
  if (g_current == this) g_current = previous_;
}

void NSGraphicsContext::saveGraphicsState() {
  if (g_current) g_current->saveGraphicsStateOfContext();
}

void NSGraphicsContext::restoreGraphicsState() {
  if (g_current) g_current->restoreGraphicsStateOfContext();
}

// The context's state and the target's state are pushed together, so that one restore brings both
// back.
void NSGraphicsContext::saveGraphicsStateOfContext() {
  saved_.push_back(state_);
  if (target_) target_->save();
}

void NSGraphicsContext::restoreGraphicsStateOfContext() {
  // An extra restore is ignored before it reaches the target, which keeps the two stacks at the
  // same depth.
  if (saved_.empty()) return;
  state_ = saved_.back();
  saved_.pop_back();
  if (target_) {
    target_->restore();
    target_->setAntialias(state_.antialias);
  }
}

void NSGraphicsContext::setShouldAntialias(bool a) {
  state_.antialias = a;
  if (target_) target_->setAntialias(a);
}

// Takes the colour and the compositing operation from the current context; the variant below
// replaces the operation for one fill.
void NSRectFill(const NSRect& rect) {
  NSGraphicsContext* c = NSGraphicsContext::currentContext();
  if (c && c->target()) c->target()->fillRect(rect.standardized(), c->fillColor(), c->compositingOperation());
}

void NSRectFillUsingOperation(const NSRect& rect, NSCompositingOperation op) {
  NSGraphicsContext* c = NSGraphicsContext::currentContext();
  if (c && c->target()) c->target()->fillRect(rect.standardized(), c->fillColor(), op);
}

// The rectangles are filled one after another, so where two overlap a translucent colour is
// blended twice.
void NSRectFillList(const NSRect* rects, NSInteger count) {
  for (NSInteger i = 0; i < count; ++i) NSRectFill(rects[i]);
}

void NSFrameRect(const NSRect& rect) { NSFrameRectWithWidth(rect, 1.0); }

void NSFrameRectWithWidth(const NSRect& rect, CGFloat w) {
  NSRect r = rect.standardized();
  if (r.size.width <= 0 || r.size.height <= 0) return;
  // The frame lies inside the rectangle and is at most half the shorter side wide: a 10 by 4
  // rectangle with width 3 gets width 2, and the top and bottom strips then cover it.
  w = std::min({w, r.size.width / 2, r.size.height / 2});
  NSRectFill(NSRect(r.minX(), r.minY(), r.size.width, w));
  NSRectFill(NSRect(r.minX(), r.maxY() - w, r.size.width, w));
  // The side strips leave out the corners, which the top and bottom strips have painted already; a
  // translucent colour would otherwise be darker there.
  NSRectFill(NSRect(r.minX(), r.minY() + w, w, r.size.height - 2 * w));
  NSRectFill(NSRect(r.maxX() - w, r.minY() + w, w, r.size.height - 2 * w));
}

// The clip can only shrink, since the painter target intersects it with the one in force. It is
// widened again by restoring a graphics state saved earlier.
void NSRectClip(const NSRect& rect) {
  NSGraphicsContext* c = NSGraphicsContext::currentContext();
  if (c && c->target()) c->target()->clipRect(rect.standardized());
}

namespace ws {
namespace {

// The length is passed along, so a zero byte inside the string does not cut the text short.
QString QStr(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

Qt::Alignment HorizontalAlignment(NSTextAlignment a) {
  switch (a) {
    case NSTextAlignmentCenter: return Qt::AlignHCenter;
    case NSTextAlignmentRight: return Qt::AlignRight;
    case NSTextAlignmentJustified: return Qt::AlignJustify;
    default: return Qt::AlignLeft;
  }
}

// The text laid out for a rectangle: lines elided as the break mode asks.
QString LaidOutText(const QString& text, const QFontMetricsF& fm, double width, NSLineBreakMode mode) {
  Qt::TextElideMode elide;
  switch (mode) {
    case NSLineBreakByTruncatingHead: elide = Qt::ElideLeft; break;
    case NSLineBreakByTruncatingTail: elide = Qt::ElideRight; break;
    case NSLineBreakByTruncatingMiddle: elide = Qt::ElideMiddle; break;
    default: return text;
  }
  // elidedText treats its input as a single line, so each line is shortened by itself and the
  // breaks are put back.
  QStringList lines = text.split('\n');
  for (QString& line : lines) line = fm.elidedText(line, elide, width);
  return lines.join('\n');
}

int WrapFlags(NSLineBreakMode mode) {
  switch (mode) {
    case NSLineBreakByWordWrapping: return Qt::TextWordWrap;
    case NSLineBreakByCharWrapping: return Qt::TextWrapAnywhere;
    default: return 0;
  }
}

}  // namespace

// Gives an upper bound for the width of a line from the advances of its single characters, without
// shaping the text. No value means that the bound cannot be relied on and the text has to be
// measured. Ten characters of 6 each at line height 15 give 60 + 15 + 1 = 76.
std::optional<qreal> SimpleLineWidthBound(const QFontMetricsF& metrics, const QFont& font, const QString& text) {
  // Extra letter or word spacing is not part of the advances summed here, so the sum would no
  // longer be an upper bound.
  if (font.letterSpacing() != 0 || font.wordSpacing() != 0) return std::nullopt;
  qreal sum = 0;
  for (const QChar c : text) {
    // Latin letters, digits and punctuation, and the symbol blocks from
    // dashes to arrows, mathematical and technical signs: characters that
    // shape one glyph each, left to right (no joiners, directional marks,
    // separators or combining marks).
    const char16_t u = c.unicode();
    // Control characters fall outside these ranges, so text with a line break gives no bound and
    // is laid out line by line.
    const bool plain = (u >= 0x20 && u < 0x7F) || (u >= 0xA0 && u < 0x300) || (u >= 0x2010 && u < 0x2028) ||
                       (u >= 0x2030 && u < 0x2060) || (u >= 0x2070 && u < 0x20D0) || (u >= 0x2100 && u < 0x2C00);
    if (!plain) return std::nullopt;
    sum += metrics.horizontalAdvance(c);
  }
  // Kerning moves a pair apart by far less than a tenth of the line height.
  return sum + 0.1 * metrics.height() * static_cast<qreal>(text.size()) + 1;
}

// A negative bearing means that ink reaches past the glyph's advance box. The larger overhang of
// the two sides counts, never less than 0, with one unit to spare: bearings of -2 and 1 give 3.
qreal InkOverhang(const QFontMetricsF& metrics) {
  return std::max<qreal>({0.0, -metrics.minLeftBearing(), -metrics.minRightBearing()}) + 1;
}

QColor ToQColor(const NSColor& c) {
  // fromRgbF expects components from 0 to 1. NaN and both infinities become 0, so an infinite
  // alpha is fully transparent.
  auto clamp = [](double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; };
  return QColor::fromRgbF(static_cast<float>(clamp(c.redComponent())), static_cast<float>(clamp(c.greenComponent())),
                          static_cast<float>(clamp(c.blueComponent())), static_cast<float>(clamp(c.alphaComponent())));
}

// Operations without a case of their own are drawn as source over.
QPainter::CompositionMode ToQtComposition(NSCompositingOperation op) {
  switch (op) {
    case NSCompositingOperationClear: return QPainter::CompositionMode_Clear;
    case NSCompositingOperationCopy: return QPainter::CompositionMode_Source;
    case NSCompositingOperationSourceIn: return QPainter::CompositionMode_SourceIn;
    case NSCompositingOperationSourceOut: return QPainter::CompositionMode_SourceOut;
    case NSCompositingOperationSourceAtop: return QPainter::CompositionMode_SourceAtop;
    case NSCompositingOperationDestinationOver: return QPainter::CompositionMode_DestinationOver;
    case NSCompositingOperationDestinationIn: return QPainter::CompositionMode_DestinationIn;
    case NSCompositingOperationDestinationOut: return QPainter::CompositionMode_DestinationOut;
    case NSCompositingOperationDestinationAtop: return QPainter::CompositionMode_DestinationAtop;
    case NSCompositingOperationXOR: return QPainter::CompositionMode_Xor;
    case NSCompositingOperationPlusDarker: return QPainter::CompositionMode_Darken;
    case NSCompositingOperationPlusLighter: return QPainter::CompositionMode_Plus;
    case NSCompositingOperationMultiply: return QPainter::CompositionMode_Multiply;
    case NSCompositingOperationScreen: return QPainter::CompositionMode_Screen;
    default: return QPainter::CompositionMode_SourceOver;
  }
}

namespace {

QRectF ToQRectF(const NSRect& r) {
  NSRect s = r.standardized();
  return QRectF(s.origin.x, s.origin.y, s.size.width, s.size.height);
}

// Qt's raster engine hands a fill of more than 95 rows to its thread pool
// in slices and waits for them: for the small fills views make (a meter's
// bar, a control's background) the wake-ups of those threads cost far more
// than the fill. A small fill is therefore given in bands of at most 64
// device rows, each drawn on the calling thread, with the band edges on
// whole device rows, so the pixels are those of one fill. Larger fills, and
// fills through a transform that is more than a translation, go whole.
constexpr qreal kPaintBandRows = 64;
// Measured as width times height: 200 by 300 is 60000 and goes in bands, 300 by 300 is 90000 and
// goes whole.
constexpr qreal kBandedPaintMaxPixels = 65536;

void FillRectInRowBands(QPainter& painter, const QRectF& rect, const QColor& color) {
  // Views map onto the device by a translation, flipped upside down for a
  // view that is not flipped: the bands are cut in device rows.
  const QTransform transform = painter.transform();
  // The type test rules out rotation and shear. The flip of a y-up view counts as a scale, so m11
  // and m22 are checked for a size of exactly 1.
  const bool unitScale = transform.type() <= QTransform::TxScale && transform.m11() == 1 &&
                         std::fabs(transform.m22()) == 1;
  const QRectF device = unitScale ? transform.mapRect(rect.normalized()) : QRectF();
  if (!unitScale || device.height() <= 95 || device.width() * device.height() > kBandedPaintMaxPixels) {
    painter.fillRect(rect, color);
    return;
  }
  // The bands are already in device coordinates, so the painter must not transform them again. The
  // view's transform goes back after the loop because the caller goes on drawing with it.
  painter.setTransform(QTransform());
  const qreal bottom = device.bottom();
  qreal top = device.top();
  while (top < bottom) {
    // The next whole device row at least kPaintBandRows below the band's top.
    qreal next = std::floor(top + kPaintBandRows);
    // A remainder of half a row or less joins the last band instead of becoming a sliver. A fill
    // from 10.5 to 160.5 is cut at 74 and 138; the next step, 202, lies past the bottom and
    // becomes 160.5.
    if (next >= bottom - 0.5) next = bottom;
    painter.fillRect(QRectF(device.left(), top, device.width(), next - top), color);
    top = next;
  }
  painter.setTransform(transform);
}

// The same for an image drawn pixel for pixel (no scaling, whole device
// pixels, a translation alone): its rows go in bands of at most 64, each a
// plain copy, so the pixels are those of one draw. Any other draw goes
// whole.
bool IsWholeDevicePixel(qreal v) { return std::fabs(v - std::round(v)) < 1e-9; }

void DrawImageInRowBands(QPainter& painter, const QRectF& target, const QImage& image, const QRectF& source) {
  const QTransform& transform = painter.transform();
  // In a y-up view drawImage has called uprightFor first, which cancels the flip, so such a draw
  // can still pass as a translation alone.
  const bool plainCopy = transform.type() <= QTransform::TxTranslate && target.size() == source.size() &&
                         IsWholeDevicePixel(target.x() + transform.dx()) && IsWholeDevicePixel(target.y() + transform.dy()) &&
                         IsWholeDevicePixel(source.x()) && IsWholeDevicePixel(source.y()) && IsWholeDevicePixel(source.height());
  if (!plainCopy || source.height() <= 95 || source.width() * source.height() > kBandedPaintMaxPixels) {
    painter.drawImage(target, image, source);
    return;
  }
  // An image of 150 rows goes as 64, 64 and 22. Source and target move on by the same whole number
  // of rows, so no pixel is resampled at a seam.
  for (qreal row = 0; row < source.height(); row += kPaintBandRows) {
    const qreal rows = std::min(kPaintBandRows, source.height() - row);
    painter.drawImage(QRectF(target.x(), target.y() + row, target.width(), rows), image,
                      QRectF(source.x(), source.y() + row, source.width(), rows));
  }
}

// Draws into a widget (or image) through a painter whose transform maps
// the view's coordinates onto the device.
class PainterTarget : public DrawTarget {
 public:
  // The painter is borrowed and has to outlive the target. Smooth edges, text and image scaling
  // are the starting state that the drawing code can change afterwards.
  PainterTarget(QPainter& painter, QWidget* widget) : p_(painter), widget_(widget) {
    p_.setRenderHint(QPainter::Antialiasing, true);
    p_.setRenderHint(QPainter::TextAntialiasing, true);
    p_.setRenderHint(QPainter::SmoothPixmapTransform, true);
  }
  QPainter* painter() override { return &p_; }
  QWidget* widget() override { return widget_; }
  void save() override { p_.save(); }
  void restore() override { p_.restore(); }
  void setAntialias(bool on) override { p_.setRenderHint(QPainter::Antialiasing, on); }

  void fillRect(const NSRect& rect, const NSColor& color, NSCompositingOperation op) override {
    // The most frequent drawing: no save and restore of the whole state.
    bool antialias = p_.testRenderHint(QPainter::Antialiasing);
    // Without antialiasing a rectangle with fractional edges covers whole pixels, so adjoining
    // fills leave no blended seam. The hint is put back below for the paths that follow.
    if (antialias) p_.setRenderHint(QPainter::Antialiasing, false);
    if (op != NSCompositingOperationSourceOver) p_.setCompositionMode(ToQtComposition(op));
    FillRectInRowBands(p_, ToQRectF(rect), ToQColor(color));
    // Returns to source over without looking up the earlier mode. This holds because the other
    // methods here change the mode between save and restore; one that left another mode set would
    // have it overwritten here.
    if (op != NSCompositingOperationSourceOver) p_.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (antialias) p_.setRenderHint(QPainter::Antialiasing, true);
  }
  void fillPath(const NSBezierPath& path, const NSColor& color, NSCompositingOperation op) override {
    p_.save();
    p_.setCompositionMode(ToQtComposition(op));
    p_.fillPath(ToQPainterPath(path), ToQColor(color));
    p_.restore();
  }
  void strokePath(const NSBezierPath& path, const NSColor& color, NSCompositingOperation op) override {
    p_.save();
    p_.setCompositionMode(ToQtComposition(op));
    QPen pen(ToQColor(color));
    pen.setWidthF(path.lineWidth());
    pen.setCapStyle(path.lineCapStyle() == NSLineCapStyleRound    ? Qt::RoundCap
                    : path.lineCapStyle() == NSLineCapStyleSquare ? Qt::SquareCap
                                                                  : Qt::FlatCap);
    pen.setJoinStyle(path.lineJoinStyle() == NSLineJoinStyleRound   ? Qt::RoundJoin
                     : path.lineJoinStyle() == NSLineJoinStyleBevel ? Qt::BevelJoin
                                                                    : Qt::MiterJoin);
    if (!path.lineDash().empty() && path.lineWidth() > 0) {
      QVector<qreal> dashes;
      for (double d : path.lineDash()) dashes << d / path.lineWidth();
      pen.setDashPattern(dashes);
      pen.setDashOffset(path.lineDashPhase() / path.lineWidth());
    }
    p_.strokePath(ToQPainterPath(path), pen);
    p_.restore();
  }
  // Makes drawing into r come out upright when the current transform turns
  // y around (a plain, y-up view).
  void uprightFor(const QRectF& r) {
    if (p_.transform().m22() < 0) {
      // Mirrors about the middle of r, so r maps onto itself: for y 10 and height 20 the shift is
      // 40, and 10 and 30 change places. The change stays in the painter, so callers save the
      // state first and restore it after.
      p_.translate(0, 2 * r.y() + r.height());
      p_.scale(1, -1);
    }
  }
  void drawImage(const NSImage& image, const NSRect& destination, const NSRect& source, NSCompositingOperation op,
                 CGFloat fraction, NSImageInterpolation interpolation) override {
    const QImage& img = image.data().image;
    // An image without pixels or without a size draws nothing; the size is the divisor just below.
    if (img.isNull() || image.size().width <= 0 || image.size().height <= 0) return;
    QRectF dst = ToQRectF(destination);
    NSRect src = source.standardized();
    // Pixels per image unit: an image 40 pixels wide with a size of 20 has sx 2.
    double sx = img.width() / image.size().width;
    double sy = img.height() / image.size().height;
    // Image coordinates (y up from the bottom) to pixel rows (y down).
    QRectF pixels(src.origin.x * sx, (image.size().height - src.origin.y - src.size.height) * sy,
                  src.size.width * sx, src.size.height * sy);
    QRectF bounds(0, 0, img.width(), img.height());
    QRectF inside = pixels.intersected(bounds);
    // Nothing of the image is asked for, or there is nowhere to put it. Past this line pixels has
    // an area too, so the divisions by its width and height are sound.
    if (inside.isEmpty() || dst.isEmpty()) return;
    if (inside != pixels) {
      // Only the part of the source that lies in the image is drawn, where
      // it would have landed.
      double kx = dst.width() / pixels.width();
      double ky = dst.height() / pixels.height();
      // A source from -10 to 10 shown 40 wide has kx 2. The 10 pixels inside the image then land
      // 20 further right and are 20 wide, so the scale does not change.
      dst = QRectF(dst.x() + (inside.x() - pixels.x()) * kx, dst.y() + (inside.y() - pixels.y()) * ky,
                   inside.width() * kx, inside.height() * ky);
    }
    p_.save();
    p_.setCompositionMode(ToQtComposition(op));
    // The fraction multiplies the opacity already set, so it adds to the fading of a view whose
    // alpha is below 1. A fraction that is not finite counts as 0.
    p_.setOpacity(p_.opacity() * std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0));
    p_.setRenderHint(QPainter::SmoothPixmapTransform, interpolation != NSImageInterpolationNone);
    uprightFor(dst);
    DrawImageInRowBands(p_, dst, img, inside);
    p_.restore();
  }
  void drawText(const std::string& text, const NSRect& rect, const NSStringAttributes& attributes,
                bool atPoint) override {
    QFont font = QFontFor(attributes.font.get());
    QFontMetricsF fm(font);
    QString qtext = QStr(text);
    QRectF r = ToQRectF(rect);
    if (atPoint) {
      // Text at a point has no rectangle of its own, so it is measured, and the one extra unit of
      // width leaves room for rounding. No clip is set in this case, which lets ink that leans
      // past the box show.
      QSizeF size = fm.size(0, qtext);
      r = QRectF(rect.origin.x, rect.origin.y, size.width() + 1, size.height());
    }
    p_.save();
    uprightFor(r);
    if (!atPoint) p_.setClipRect(r, Qt::IntersectClip);
    if (attributes.backgroundColor) p_.fillRect(r, ToQColor(*attributes.backgroundColor));
    p_.setFont(font);
    p_.setPen(ToQColor(attributes.foregroundColor.value_or(NSColor::blackColor())));
    NSLineBreakMode mode = attributes.paragraphStyle.lineBreakMode;
    // Eliding measures the whole text by shaping it, and drawing shapes it
    // again: a plain line that surely fits is drawn as it is.
    const bool elides = mode == NSLineBreakByTruncatingHead || mode == NSLineBreakByTruncatingTail ||
                        mode == NSLineBreakByTruncatingMiddle;
    // Modes that do not elide take no bound and go through LaidOutText, which returns their text
    // unchanged.
    std::optional<qreal> bound = elides ? SimpleLineWidthBound(fm, font, qtext) : std::nullopt;
    QString shown = bound && *bound <= r.width() ? qtext : LaidOutText(qtext, fm, r.width(), mode);
    int flags = static_cast<int>(HorizontalAlignment(attributes.paragraphStyle.alignment)) | Qt::AlignTop |
                WrapFlags(mode);
    p_.drawText(r, flags, shown);
    p_.restore();
  }
  void clipRect(const NSRect& rect) override { p_.setClipRect(ToQRectF(rect), Qt::IntersectClip); }
  void clipPath(const NSBezierPath& path) override { p_.setClipPath(ToQPainterPath(path), Qt::IntersectClip); }
  void concatTransform(const NSAffineTransformStruct& t) override {
    // With true as the second argument the new transform is combined with the current one and
    // applies to coordinates first; without it the view's mapping would be lost.
    p_.setTransform(QTransform(t.m11, t.m12, t.m21, t.m22, t.tX, t.tY), true);
  }
  void setUserTransform(const NSAffineTransformStruct& t) override {
    // Replaces earlier user transforms but keeps the view's mapping: a point goes through t and
    // then through base_. setBase has to come first, as in PaintView, or base_ is still the
    // identity.
    p_.setTransform(QTransform(t.m11, t.m12, t.m21, t.m22, t.tX, t.tY) * base_);
  }
  void setBase(const QTransform& base) {
    base_ = base;
    p_.setTransform(base);
  }
  void drawControl(const ControlLook& look) override {
    QStyle* style = widget_ ? widget_->style() : QApplication::style();
    // The style paints in device coordinates, so that a control in a y-up view does not come out
    // upside down. The rectangle is mapped before the transform is reset and widened to whole
    // pixels.
    QRect device = p_.transform().mapRect(ToQRectF(look.rect)).toAlignedRect();
    p_.save();
    p_.setTransform(QTransform());
    QStyle::State state = look.enabled ? QStyle::State_Enabled : QStyle::State_None;
    // Each branch calls initFrom first and sets rect and state after it, because initFrom fills
    // both from the widget. A kind that matches no branch draws nothing.
    if (look.kind == "push") {
      QStyleOptionButton opt;
      if (widget_) opt.initFrom(widget_);
      opt.rect = device;
      opt.state = state | ((look.highlighted || look.state == 1) ? QStyle::State_Sunken : QStyle::State_Raised);
      if (look.state == 1) opt.state |= QStyle::State_On;
      if (look.isDefault) opt.features |= QStyleOptionButton::DefaultButton;
      style->drawControl(QStyle::CE_PushButtonBevel, &opt, &p_, widget_);
    } else if (look.kind == "checkbox" || look.kind == "radio") {
      QStyleOptionButton opt;
      if (widget_) opt.initFrom(widget_);
      opt.rect = device;
      // State 1 is on and -1 is the mixed state; other values show as off.
      opt.state = state | (look.state == 1 ? QStyle::State_On : look.state == -1 ? QStyle::State_NoChange
                                                                                   : QStyle::State_Off);
      if (look.highlighted) opt.state |= QStyle::State_Sunken;
      style->drawPrimitive(look.kind == "checkbox" ? QStyle::PE_IndicatorCheckBox : QStyle::PE_IndicatorRadioButton,
                           &opt, &p_, widget_);
    } else if (look.kind == "popup") {
      QStyleOptionComboBox opt;
      if (widget_) opt.initFrom(widget_);
      opt.rect = device;
      opt.state = state | (look.highlighted ? QStyle::State_Sunken : QStyle::State_None);
      opt.editable = false;
      opt.frame = true;
      style->drawComplexControl(QStyle::CC_ComboBox, &opt, &p_, widget_);
    }
    p_.restore();
  }

 private:
  QPainter& p_;
  QWidget* widget_;
  // The mapping from view to device that setUserTransform puts beneath each transform it sets.
  QTransform base_;
};

// Records drawing in the drawing view's coordinates (moved by any
// translation or scale the drawing code applies).
class RecordingTarget : public DrawTarget {
 public:
  RecordingTarget(DrawRecording& out, const NSView* view) : out_(out), view_(view) {}
  // DrawViewContent switches this on around the layer's background and border, so the recorded
  // operations tell them apart from what drawRect drew.
  void setLayerPass(bool fromLayer) override { fromLayer_ = fromLayer; }
  void save() override { stack_.push_back(t_); }
  void restore() override {
    if (stack_.empty()) return;
    t_ = stack_.back();
    stack_.pop_back();
  }
  NSRect map(const NSRect& r) const {
    NSAffineTransform t;
    t.setTransformStruct(t_);
    NSRect s = r.standardized();
    // Two opposite corners are mapped and the result is standardized, so a flip, which swaps them,
    // still gives a positive size.
    NSPoint a = t.transformPoint(s.origin);
    NSPoint b = t.transformPoint(NSPoint(s.maxX(), s.maxY()));
    return NSRect(a.x, a.y, b.x - a.x, b.y - a.y).standardized();
  }
  DrawOp base(DrawOp::Kind kind) const {
    DrawOp op;
    op.kind = kind;
    op.view = view_;
    op.fromLayer = fromLayer_;
    return op;
  }
  void fillRect(const NSRect& rect, const NSColor& color, NSCompositingOperation operation) override {
    DrawOp op = base(DrawOp::Kind::FillRect);
    op.rect = map(rect);
    op.color = color;
    op.operation = operation;
    out_.push_back(op);
  }
  DrawOp pathOp(DrawOp::Kind kind, const NSBezierPath& path, const NSColor& color, NSCompositingOperation operation) {
    DrawOp op = base(kind);
    // The elements are stored with the coordinates of the path itself, while rect holds its bounds
    // after the current transform.
    op.path = path.elements();
    op.rect = map(path.bounds());
    op.color = color;
    op.lineWidth = path.lineWidth();
    op.operation = operation;
    return op;
  }
  void fillPath(const NSBezierPath& path, const NSColor& color, NSCompositingOperation operation) override {
    out_.push_back(pathOp(DrawOp::Kind::FillPath, path, color, operation));
  }
  void strokePath(const NSBezierPath& path, const NSColor& color, NSCompositingOperation operation) override {
    out_.push_back(pathOp(DrawOp::Kind::StrokePath, path, color, operation));
  }
  void drawImage(const NSImage& image, const NSRect& destination, const NSRect& source, NSCompositingOperation operation,
                 CGFloat fraction, NSImageInterpolation) override {
    DrawOp op = base(DrawOp::Kind::Image);
    op.image = retainObject(const_cast<NSImage*>(&image));
    op.imageName = image.name();
    op.rect = map(destination);
    // The source rectangle is in the image's own coordinates, so the drawing transform does not
    // apply to it.
    op.fromRect = source;
    op.operation = operation;
    op.fraction = fraction;
    out_.push_back(op);
  }
  void drawText(const std::string& text, const NSRect& rect, const NSStringAttributes& attributes,
                bool atPoint) override {
    DrawOp op = base(DrawOp::Kind::Text);
    op.text = text;
    NSRect r = rect;
    if (atPoint) {
      // Measured with sizeWithAttributes, so the recorded rectangle lacks the extra unit of width
      // that the painter target adds.
      NSSize size = NSString::sizeWithAttributes(text, attributes);
      r = NSRect(rect.origin, size);
    }
    op.rect = map(r);
    op.color = attributes.foregroundColor.value_or(NSColor::blackColor());
    op.fontName = attributes.font ? attributes.font->fontName() : "";
    op.fontSize = attributes.font ? attributes.font->pointSize() : 12;
    op.alignment = attributes.paragraphStyle.alignment;
    op.lineBreakMode = attributes.paragraphStyle.lineBreakMode;
    out_.push_back(op);
  }
  void clipRect(const NSRect& rect) override {
    // A clip is an entry of its own in the recording: operations after it keep their full
    // rectangles and are not cut.
    DrawOp op = base(DrawOp::Kind::Clip);
    op.rect = map(rect);
    out_.push_back(op);
  }
  void clipPath(const NSBezierPath& path) override {
    DrawOp op = base(DrawOp::Kind::Clip);
    op.path = path.elements();
    op.rect = map(path.bounds());
    out_.push_back(op);
  }
  void concatTransform(const NSAffineTransformStruct& t) override {
    NSAffineTransform current;
    current.setTransformStruct(t_);
    NSAffineTransform local;
    local.setTransformStruct(t);
    // Appending the current transform to the new one applies the new one first, the same order as
    // in the painter target.
    local.appendTransform(current);
    t_ = local.transformStruct();
  }
  // A recording has no base beneath it, because view coordinates are what it stores, so the
  // transform is replaced outright.
  void setUserTransform(const NSAffineTransformStruct& t) override { t_ = t; }
  void drawControl(const ControlLook& look) override {
    DrawOp op = base(DrawOp::Kind::Control);
    op.control = look.kind;
    op.rect = map(look.rect);
    op.state = look.state;
    op.highlighted = look.highlighted;
    op.enabled = look.enabled;
    out_.push_back(op);
  }

 private:
  DrawRecording& out_;
  const NSView* view_;
  bool fromLayer_ = false;
  NSAffineTransformStruct t_;
  std::vector<NSAffineTransformStruct> stack_;
};

// Makes a context current for the length of a scope.
class CurrentContext {
 public:
  // Remembers the context in force, so that when one view's drawing sets off another's, the outer
  // view gets its context back at the end of the scope.
  explicit CurrentContext(NSGraphicsContext* context) : previous_(NSGraphicsContext::currentContext()) {
    NSGraphicsContext::setCurrentContext(context);
  }
  ~CurrentContext() { NSGraphicsContext::setCurrentContext(previous_); }

 private:
  NSGraphicsContext* previous_;
};

// Called twice for a view, with border false before drawRect and true after it, so the content
// lies between background and border. A missing or hidden layer draws nothing.
void DrawLayer(NSView* view, DrawTarget& target, bool border) {
  CALayer* layer = view->layer();
  if (!layer || layer->isHidden()) return;
  NSRect bounds = view->bounds();
  if (!border) {
    if (!layer->backgroundColor()) return;
    NSColor color = *layer->backgroundColor();
    // The layer's opacity is folded into the colour: alpha 0.5 at opacity 0.5 is drawn at 0.25. It
    // affects the background and the border, not what drawRect draws.
    color = color.colorWithAlphaComponent(color.alphaComponent() * layer->opacity());
    if (layer->cornerRadius() > 0)
      target.fillPath(*NSBezierPath::bezierPathWithRoundedRect(bounds, layer->cornerRadius(), layer->cornerRadius()),
                      color, NSCompositingOperationSourceOver);
    else
      target.fillRect(bounds, color, NSCompositingOperationSourceOver);
    return;
  }
  if (layer->borderWidth() <= 0) return;
  CGFloat w = layer->borderWidth();
  // A stroke lies half on each side of its path. Moving the path in by half the width keeps the
  // whole border within the bounds: a width of 2 on a path at 1 covers 0 to 2.
  NSRect inner = bounds.insetBy(w / 2, w / 2);
  // The radius shrinks by the same half width so that the outer edge of the stroke keeps the
  // layer's radius: radius 8 with width 2 gives a path radius of 7. A radius below half the width
  // becomes 0.
  auto path = NSBezierPath::bezierPathWithRoundedRect(inner, std::max(0.0, layer->cornerRadius() - w / 2),
                                                      std::max(0.0, layer->cornerRadius() - w / 2));
  path->setLineWidth(w);
  NSColor color = layer->borderColor();
  target.strokePath(*path, color.colorWithAlphaComponent(color.alphaComponent() * layer->opacity()),
                    NSCompositingOperationSourceOver);
}

}  // namespace

void DrawViewContent(NSView* view, DrawTarget& target, const NSRect& dirty, DrawTarget*) {
  NSGraphicsContext context(&target, view, view->isFlipped());
  // Declared after the context and so destroyed before it, which puts the previous context back
  // while this one still exists.
  CurrentContext current(&context);
  CALayer* layer = view->layer();
  if (layer) {
    target.setLayerPass(true);
    DrawLayer(view, target, false);
    target.setLayerPass(false);
  }
  // Each view paints with a painter of its own, so what drawRect leaves in
  // the painter's state needs no restoring, except under a border.
  bool border = layer && layer->borderWidth() > 0;
  // Clips or transforms left behind by drawRect would otherwise apply to the border. The decision
  // is held in a variable, so save and restore stay paired even if drawRect changes the border
  // width.
  if (border) target.save();
  view->drawRect(dirty);
  if (border) {
    target.restore();
    target.setLayerPass(true);
    DrawLayer(view, target, true);
    target.setLayerPass(false);
  }
}

void PaintView(NSView* view, QPainter& painter, const QRect& dirty, QWidget* widget) {
  PainterTarget target(painter, widget);
  QTransform base;
  // Any other widget has no offset, and the view then starts at the painter's origin.
  auto* viewWidget = dynamic_cast<ViewWidget*>(widget);
  QPointF offset = viewWidget ? viewWidget->offset() : QPointF();
  base.translate(offset.x(), offset.y());
  NSRect frame = view->frame();
  double height = std::isfinite(frame.size.height) ? std::max(0.0, frame.size.height) : 0.0;
  if (!view->isFlipped()) {
    // The step added last applies first: a point loses the bounds origin, is flipped, then is
    // moved by the offset. In a view 100 high with no offset, y 0 lands on device row 100 and y
    // 100 on row 0.
    base.translate(0, height);
    base.scale(1, -1);
  }
  NSPoint b = view->bounds().origin;
  base.translate(-b.x, -b.y);
  target.setBase(base);
  // Set on the painter, so it fades the layer, drawRect and the border alike, each operation by
  // itself.
  if (view->alphaValue() < 1.0) painter.setOpacity(std::clamp(view->alphaValue(), 0.0, 1.0));
  // The dirty rectangle in view coordinates.
  bool invertible = false;
  QTransform inverse = base.inverted(&invertible);
  // The flip is undone as well: in a y-up view 100 high, dirty rows 0 to 10 become y 90 to 100. If
  // the transform cannot be inverted, the whole frame size counts as dirty.
  QRectF d = invertible ? inverse.mapRect(QRectF(dirty)) : QRectF(0, 0, frame.size.width, height);
  DrawViewContent(view, target, NSRect(d.x(), d.y(), d.width(), d.height()));
}

// Records the view first and then its subviews in list order, so later entries lie on top of
// earlier ones. A hidden view leaves out its whole subtree.
void RecordView(NSView* view, DrawRecording& out, bool subviews) {
  if (!view || view->isHidden()) return;
  // Each view gets a target of its own, so rectangles are recorded in that view's coordinates and
  // not in those of the view the recording began with.
  RecordingTarget target(out, view);
  DrawViewContent(view, target, view->bounds());
  if (!subviews) return;
  // The list is copied, so a change to the subviews during drawing does not disturb the loop.
  auto children = view->subviews();
  for (const auto& child : children) RecordView(child.get(), out, true);
}

}  // namespace ws

// ---------------------------------------------------------------------------
// Text.

void NSString::drawInRect(const std::string& text, const NSRect& rect, const NSStringAttributes& attributes) {
  NSGraphicsContext* c = NSGraphicsContext::currentContext();
  if (c && c->target()) c->target()->drawText(text, rect, attributes, false);
}

void NSString::drawAtPoint(const std::string& text, NSPoint point, const NSStringAttributes& attributes) {
  NSGraphicsContext* c = NSGraphicsContext::currentContext();
  // The size is left at zero because the targets measure the text themselves when the last
  // argument is true.
  if (c && c->target()) c->target()->drawText(text, NSRect(point, NSZeroSize), attributes, true);
}

// Needs no current context, so text can be measured outside drawing; that is why the Qt
// application is ensured here. Line breaks in the text count as separate lines.
NSSize NSString::sizeWithAttributes(const std::string& text, const NSStringAttributes& attributes) {
  ws::EnsureQtApplication();
  QFontMetricsF fm(ws::QFontFor(attributes.font.get()));
  QSizeF s = fm.size(0, ws::QStr(text));
  return NSSize(s.width(), s.height());
}

NSRect NSString::boundingRectWithSize(const std::string& text, NSSize size, NSInteger,
                                      const NSStringAttributes& attributes) {
  ws::EnsureQtApplication();
  QFontMetricsF fm(ws::QFontFor(attributes.font.get()));
  // A width of zero or less means no limit. The height passed in is not used, so the result can be
  // taller than the size given.
  double width = size.width > 0 ? size.width : 1e6;
  // The width takes effect in the two wrapping modes; in the others a line keeps its full length
  // and the result can be wider than asked.
  int flags = ws::WrapFlags(attributes.paragraphStyle.lineBreakMode);
  QRectF r = fm.boundingRect(QRectF(0, 0, width, 1e6), flags | Qt::AlignLeft | Qt::AlignTop, ws::QStr(text));
  return NSRect(0, 0, r.width(), r.height());
}
