// Text views: drawing, sizing to the text, selection and the clipboard.
#include <QClipboard>
#include <QGuiApplication>
#include <QString>

#include <algorithm>
#include <cmath>

#include "QtBridge.h"
#include "ui/NSText.h"

namespace ws {

// Ranges count UTF-16 units as QString does, not the bytes of the UTF-8 string: "é" is two bytes
// but one unit. A start at or past the end gives an empty string.
QString SubstringOfRange(const std::string& text, NSRange range) {
  QString q = QString::fromStdString(text);
  if (range.location >= static_cast<NSUInteger>(q.size())) return {};
  return q.mid(static_cast<qsizetype>(range.location), static_cast<qsizetype>(range.length));
}

void CopyToClipboard(const QString& text) {
  // The clipboard belongs to Qt's application object, so that has to exist first.
  EnsureQtApplication();
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

std::string ClipboardText() {
  EnsureQtApplication();
  QClipboard* clipboard = QGuiApplication::clipboard();
  return clipboard ? clipboard->text().toStdString() : std::string();
}

}  // namespace ws

// The first frame's size becomes the minimum, so fitting to a short text does not shrink the view
// below it.
NSText::NSText(const NSRect& frame) : NSView(frame), minSize_(frame.size) {
  registerAction("selectAll:", [this](NSObject* sender) { selectAll(sender); });
  registerAction("copy:", [this](NSObject* sender) { copy(sender); });
  registerAction("cut:", [this](NSObject* sender) { cut(sender); });
  registerAction("paste:", [this](NSObject* sender) { paste(sender); });
}

std::shared_ptr<NSFont> NSText::font() const {
  if (font_) return font_;
  static const auto fallback = NSFont::fontWithName("Helvetica", 12);
  return fallback;
}

void NSText::setString(const std::string& string) {
  string_ = string;
  // Leaves an empty selection at the end of the new text; cut() and paste() move it afterwards.
  selectedRange_ = NSRange{static_cast<NSUInteger>(QString::fromStdString(string).size()), 0};
  textChanged();
}

void NSText::setFont(std::shared_ptr<NSFont> font) {
  font_ = std::move(font);
  textChanged();
}

void NSText::setTextColor(const NSColor& color) {
  textColor_ = color;
  setNeedsDisplay(true);
}

void NSText::setBackgroundColor(const NSColor& color) {
  backgroundColor_ = color;
  setNeedsDisplay(true);
}

void NSText::setDrawsBackground(bool draws) {
  drawsBackground_ = draws;
  setNeedsDisplay(true);
}

void NSText::setAlignment(NSTextAlignment alignment) {
  alignment_ = alignment;
  setNeedsDisplay(true);
}

void NSText::setEditable(bool editable) {
  editable_ = editable;
  // Editable text is always selectable, and setSelectable(false) ends editing in turn. cut()
  // relies on this when it calls copy().
  if (editable) selectable_ = true;
}

void NSText::setSelectable(bool selectable) {
  selectable_ = selectable;
  if (!selectable) editable_ = false;
}

void NSText::setVerticallyResizable(bool r) {
  verticallyResizable_ = r;
  textChanged();
}

void NSText::setHorizontallyResizable(bool r) {
  horizontallyResizable_ = r;
  textChanged();
}

NSStringAttributes NSText::textAttributes() const {
  NSStringAttributes a;
  a.font = font();
  a.foregroundColor = textColor_;
  a.paragraphStyle.alignment = alignment_;
  // A view that grows sideways does not wrap its lines.
  a.paragraphStyle.lineBreakMode = horizontallyResizable_ ? NSLineBreakByClipping : NSLineBreakByWordWrapping;
  return a;
}

// Fits the frame to the text along the resizable axes only, between minSize_ and maxSize_.
void NSText::sizeToFit() {
  NSSize size = frame().size;
  // An inner width of 0 means no limit on the line length. Otherwise the text wraps within the
  // frame less padding and inset on both sides: a frame 200 wide with 5 on each side wraps at 190.
  // It is at least 1, so a narrow frame is not taken for unlimited.
  double inner = horizontallyResizable_ ? 0 : std::max(1.0, size.width - 2 * (kLineFragmentPadding + textInset_.width));
  NSRect used = NSString::boundingRectWithSize(string_, NSSize(inner, 0), NSStringDrawingUsesLineFragmentOrigin,
                                               textAttributes());
  double lineHeight = font() ? font()->lineHeight() : 15;
  // An empty text still takes up one line.
  double textHeight = std::max(used.size.height, lineHeight);
  if (horizontallyResizable_) {
    double width = std::ceil(used.size.width) + 2 * (kLineFragmentPadding + textInset_.width);
    // If maxSize_ is below minSize_ the minimum wins; std::clamp needs its bounds in order.
    size.width = std::clamp(width, minSize_.width, std::max(minSize_.width, maxSize_.width));
  }
  if (verticallyResizable_) {
    double height = std::ceil(textHeight) + 2 * textInset_.height;
    size.height = std::clamp(height, minSize_.height, std::max(minSize_.height, maxSize_.height));
  }
  // While this is set, a setFrameSize() call arriving during the change does not start another
  // fit.
  fitting_ = true;
  NSView::setFrameSize(size);
  fitting_ = false;
}

void NSText::textChanged() {
  if (verticallyResizable_ || horizontallyResizable_) sizeToFit();
  setNeedsDisplay(true);
}

void NSText::setFrameSize(NSSize size) {
  // Compared before the base class stores the new size. A change of height alone does not wrap the
  // text differently, so it needs no new fit.
  bool widthChanged = size.width != frame().size.width;
  NSView::setFrameSize(size);
  // A new width wraps the text anew.
  if (!fitting_ && widthChanged && verticallyResizable_) sizeToFit();
}

void NSText::drawRect(const NSRect&) {
  NSRect b = bounds();
  if (drawsBackground_) {
    backgroundColor_.setFill();
    NSRectFill(b);
  }
  if (string_.empty()) return;
  NSRect textRect = b.insetBy(kLineFragmentPadding + textInset_.width, textInset_.height);
  NSString::drawInRect(string_, textRect, textAttributes());
}

void NSText::setSelectedRange(NSRange range) {
  auto length = static_cast<NSUInteger>(QString::fromStdString(string_).size());
  // The location is limited first, so length - location cannot wrap below zero. In a text of 10,
  // location 8 with length 5 becomes 8 with length 2.
  range.location = std::min(range.location, length);
  range.length = std::min(range.length, length - range.location);
  selectedRange_ = range;
}

void NSText::selectAll(NSObject*) {
  if (!selectable_) return;
  setSelectedRange(NSRange{0, static_cast<NSUInteger>(QString::fromStdString(string_).size())});
}

void NSText::copy(NSObject*) {
  if (!selectable_ || selectedRange_.length == 0) return;
  ws::CopyToClipboard(ws::SubstringOfRange(string_, selectedRange_));
}

void NSText::cut(NSObject* sender) {
  if (!editable_ || selectedRange_.length == 0) return;
  copy(sender);
  QString q = QString::fromStdString(string_);
  q.remove(static_cast<qsizetype>(selectedRange_.location), static_cast<qsizetype>(selectedRange_.length));
  // Kept because setString() moves the selection to the end; the caret then goes back to where the
  // cut text began.
  NSUInteger at = selectedRange_.location;
  setString(q.toStdString());
  setSelectedRange(NSRange{at, 0});
}

// Replaces the selection, or inserts at the caret if it is empty. Pasting 3 units over a range at
// 4 leaves the caret at 7.
void NSText::paste(NSObject*) {
  if (!editable_) return;
  QString q = QString::fromStdString(string_);
  QString pasted = QString::fromStdString(ws::ClipboardText());
  // Copied before setString() resets the selection.
  NSRange r = selectedRange_;
  q.replace(static_cast<qsizetype>(r.location), static_cast<qsizetype>(r.length), pasted);
  setString(q.toStdString());
  setSelectedRange(NSRange{r.location + static_cast<NSUInteger>(pasted.size()), 0});
}

// ---------------------------------------------------------------------------

NSTextView::NSTextView(const NSRect& frame) : NSText(frame) {}

void NSTextView::setInsertionPointColor(const NSColor& color) {
  insertionPointColor_ = color;
  setNeedsDisplay(true);
}

void NSTextView::setTextContainerInset(NSSize inset) {
  textInset_ = inset;
  // The inset narrows the wrapping width and adds to the height, so the view is fitted again.
  textChanged();
}
