// Text fields: their cell's drawing, values through a formatter, and the
// editing sessions run by the window's field editor.
#include <cmath>
#include <cstdlib>

#include "FieldEditor.h"
#include "QtBridge.h"
#include "ui/NSNotificationCenter.h"

namespace {

bool IsWrapping(NSLineBreakMode mode) {
  return mode == NSLineBreakByWordWrapping || mode == NSLineBreakByCharWrapping;
}

// Width of the frame line that drawWithFrame draws, or 0 without one. The title rectangle, the
// background fill and cellSize all use it, so a wider frame has to be changed here as well as in
// the drawing.
double BorderInset(const NSCell& cell) { return cell.isBezeled() || cell.isBordered() ? 1 : 0; }

}  // namespace

namespace ws {

// The answer has three forms. No value means the extent can't be told from the text alone: an
// editor is showing, the cell paints a background or frame, the text may wrap, or no width bound
// was found. A rectangle of zero size means no text shows. Otherwise the rectangle bounds the
// text's ink inside the title rectangle.
std::optional<NSRect> TextFieldTextExtent(const NSControl& control) {
  const auto* field = dynamic_cast<const NSTextField*>(&control);
  const NSTextFieldCell* cell = field ? field->textFieldCell() : nullptr;
  if (!cell || field->isEditing() || cell->drawsBackground() || cell->isBezeled() || cell->isBordered())
    return std::nullopt;
  if (cell->wraps() && !cell->usesSingleLineMode()) return std::nullopt;
  const NSRect titleRect = cell->titleRectForBounds(field->bounds());
  // The same fallback to the placeholder as in drawInteriorWithFrame, so the extent is that of the
  // text really drawn.
  const std::string& text = cell->title().empty() ? cell->placeholderString() : cell->title();
  if (text.empty() || titleRect.isEmpty()) return NSRect(titleRect.origin, NSZeroSize);
  // A set asks for the extent of the text it replaces, which the set before
  // it worked out: the last answer is kept (with its font, so the font's
  // address stays its own). Text fields live on the main thread.
  struct Answer {
    std::string text;
    NSRect titleRect;
    std::shared_ptr<NSFont> font;
    NSTextAlignment alignment = NSTextAlignmentNatural;
    NSRect extent;
  };
  static Answer& last = *new Answer();  // never destroyed: it may hold a font past Qt's own end
  const std::shared_ptr<NSFont>& cellFont = cell->font();
  // Everything that decides the extent is compared: shown text, rectangle, font and alignment. A
  // new input to the calculation below must join both this test and Answer, or a stale extent
  // comes back.
  if (cellFont && cellFont == last.font && text == last.text && titleRect == last.titleRect &&
      cell->alignment() == last.alignment)
    return last.extent;
  const NSStringAttributes attributes = cell->titleAttributes(cell->textColor());
  const QFont font = QFontFor(attributes.font.get());
  const QFontMetricsF metrics(font);
  const std::optional<qreal> width =
      SimpleLineWidthBound(metrics, font, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  if (!width) return std::nullopt;
  // Text as wide as the rectangle is elided or clipped: it may reach across.
  if (*width >= titleRect.size.width) return titleRect;
  // With a title rectangle from x 2 to 98 and a text 40 wide, left is 2 by default, 50 - 20 = 30
  // when centred and 98 - 40 = 58 when aligned right.
  CGFloat left = titleRect.minX();
  if (cell->alignment() == NSTextAlignmentCenter)
    left = titleRect.midX() - *width / 2;
  else if (cell->alignment() == NSTextAlignmentRight)
    left = titleRect.maxX() - *width;
  // Glyphs can draw past their advance width, so the extent grows by the overhang on both sides
  // and is then cut back to the title rectangle.
  const qreal overhang = InkOverhang(metrics);
  const NSRect extent =
      NSRect(left - overhang, titleRect.minY(), *width + 2 * overhang, titleRect.size.height).intersection(titleRect);
  // A cell without a font of its own is not remembered, because the lookup above needs a font to
  // compare.
  if (cellFont) last = Answer{text, titleRect, cellFont, cell->alignment(), extent};
  return extent;
}

}  // namespace ws

NSTextFieldCell::NSTextFieldCell() : NSTextFieldCell("") {}

// A new cell is a single clipped line that scrolls; wrapping has to be asked for.
NSTextFieldCell::NSTextFieldCell(const std::string& text) {
  NSCell::setTitle(text);
  setLineBreakMode(NSLineBreakByClipping);
  setScrollable(true);
}

// Insets the text by the frame line plus 2 at either side. A bezeled cell of 100 by 22 leaves 94
// by 20 for the text. cellSize adds the same amounts back, so the two must change together.
NSRect NSTextFieldCell::titleRectForBounds(const NSRect& bounds) const {
  double b = BorderInset(*this);
  return bounds.insetBy(b + 2, b);
}

void NSTextFieldCell::drawWithFrame(const NSRect& frame, NSView* controlView) {
  double b = BorderInset(*this);
  // The fill comes first and stops inside the frame line, which is drawn next; the text goes on
  // top of both. A bezeled cell that draws no background of its own still gets the standard text
  // background.
  if (drawsBackground_ || isBezeled()) {
    (drawsBackground_ ? backgroundColor_ : NSColor::textBackgroundColor()).setFill();
    NSRectFill(frame.insetBy(b, b));
  }
  if (isBezeled()) {
    // A sunken frame: grey sides, a darker top edge.
    NSColor::rgb255(160, 160, 160).setFill();
    NSFrameRect(frame);
    NSColor::rgb255(120, 120, 120).setFill();
    bool flipped = controlView && controlView->isFlipped();
    // The top row is at the smallest y in a flipped view and at maxY - 1 otherwise: for a frame
    // from 0 to 22 that is y 21. Without a control view the coordinates count as unflipped.
    NSRectFill(NSRect(frame.origin.x, flipped ? frame.origin.y : frame.maxY() - 1, frame.size.width, 1));
  } else if (isBordered()) {
    NSColor::blackColor().setFill();
    NSFrameRect(frame);
  }
  drawInteriorWithFrame(frame, controlView);
}

void NSTextFieldCell::drawInteriorWithFrame(const NSRect& frame, NSView*) {
  // The field clears this flag while its editor is showing, so the text isn't drawn twice, once by
  // the cell and once by the editor.
  if (!showsText_) return;
  const std::string& text = title();
  bool placeholder = text.empty();
  if (placeholder && placeholder_.empty()) return;
  NSColor color = !isEnabled() ? NSColor::disabledControlTextColor()
                  : placeholder ? NSColor::secondaryLabelColor()
                                : textColor_;
  NSStringAttributes a = titleAttributes(color);
  NSLineBreakMode mode = lineBreakMode();
  // Makes the break mode agree with the wrapping flags: a wrapping cell set to clip or truncate
  // breaks at words, and a single-line cell set to wrap clips. Truncating modes stay as they are
  // on a single line.
  if (wraps() && !usesSingleLineMode()) {
    if (!IsWrapping(mode)) mode = NSLineBreakByWordWrapping;
  } else if (IsWrapping(mode)) {
    mode = NSLineBreakByClipping;
  }
  a.paragraphStyle.lineBreakMode = mode;
  // Works on a copy, so line breaks turn into spaces in the drawing while the stored title keeps
  // them. A CR LF pair becomes two spaces.
  std::string shown = placeholder ? placeholder_ : text;
  if (usesSingleLineMode() || !wraps())
    for (char& c : shown)
      if (c == '\n' || c == '\r') c = ' ';
  // titleRectForBounds takes off the border itself, so it must be given the full frame and not one
  // already inset.
  NSString::drawInRect(shown, titleRectForBounds(frame), a);
}

NSSize NSTextFieldCell::cellSize() const {
  NSStringAttributes a = titleAttributes(textColor_);
  NSSize s = NSString::sizeWithAttributes(title().empty() ? placeholder_ : title(), a);
  // The font's line height is the least height, so a cell without text or placeholder still has
  // room for a line. A bezeled text of 50 by 15 with line height 17 gives 56 by 19.
  double lineHeight = a.font ? a.font->lineHeight() : s.height;
  double b = BorderInset(*this);
  return NSSize(s.width + 4 + 2 * b, std::max(s.height, lineHeight) + 2 * b);
}

// ---------------------------------------------------------------------------

NSTextField::NSTextField(const NSRect& frame) : NSControl(frame) {
  // The cell is set up before it is attached, which avoids a redraw request for each property.
  auto cell = std::make_shared<NSTextFieldCell>();
  cell->setEditable(true);
  cell->setSelectable(true);
  cell->setBezeled(true);
  cell->setDrawsBackground(true);
  NSControl::setCell(cell);
}

// Calls the editor's end() directly instead of editorDidEndEditing, so no value is written back
// and no notification carries a pointer to a field that is being destroyed. The window's editor
// may be serving another field by now, hence the check of its field.
NSTextField::~NSTextField() {
  // The line edit lives in this field's widget: take it out before the
  // widget goes.
  if (editing_)
    if (NSWindow* w = window())
      if (auto* editor = dynamic_cast<ws::FieldEditor*>(w->fieldEditor(false, this)); editor && editor->field() == this)
        editor->end();
}

// Strips an ordinary field of its frame, background and editing. The size is fitted last, because
// text and border both count in it.
std::shared_ptr<NSTextField> NSTextField::labelWithString(const std::string& text) {
  auto label = std::make_shared<NSTextField>();
  label->setBezeled(false);
  label->setBordered(false);
  label->setDrawsBackground(false);
  label->setEditable(false);
  label->setSelectable(false);
  label->setStringValue(text);
  label->sizeToFit();
  return label;
}

// Null when the field holds a cell of another kind; the getters below then answer with a default.
NSTextFieldCell* NSTextField::textFieldCell() const { return dynamic_cast<NSTextFieldCell*>(cell()); }

void NSTextField::setCell(const std::shared_ptr<NSCell>& cell) {
  NSControl::setCell(cell);
  if (editing_)
    if (auto* editor = dynamic_cast<ws::FieldEditor*>(currentEditor())) editor->followField();
}

namespace {
// Applies a change to the field's text cell (when it has one) and lets a
// running editor follow it.
template <class F>
void ChangeCell(NSTextField* field, F change) {
  // With another kind of cell the change is dropped, yet the redraw and the editor's update still
  // happen. The editor is updated last so that it finds the changed cell.
  if (NSTextFieldCell* cell = field->textFieldCell()) change(*cell);
  field->setNeedsDisplay(true);
  if (auto* editor = dynamic_cast<ws::FieldEditor*>(field->currentEditor())) editor->followField();
}
}  // namespace

NSColor NSTextField::textColor() const {
  auto* c = textFieldCell();
  return c ? c->textColor() : NSColor::controlTextColor();
}
void NSTextField::setTextColor(const NSColor& color) {
  ChangeCell(this, [&](NSTextFieldCell& c) { c.setTextColor(color); });
}
NSColor NSTextField::backgroundColor() const {
  auto* c = textFieldCell();
  return c ? c->backgroundColor() : NSColor::textBackgroundColor();
}
void NSTextField::setBackgroundColor(const NSColor& color) {
  ChangeCell(this, [&](NSTextFieldCell& c) { c.setBackgroundColor(color); });
}
bool NSTextField::drawsBackground() const {
  auto* c = textFieldCell();
  return c && c->drawsBackground();
}
void NSTextField::setDrawsBackground(bool draws) {
  ChangeCell(this, [&](NSTextFieldCell& c) { c.setDrawsBackground(draws); });
}
// The bezel and border flags belong to NSCell, so these getters work with any cell, but they do
// need one.
bool NSTextField::isBezeled() const { return cell()->isBezeled(); }
void NSTextField::setBezeled(bool bezeled) {
  ChangeCell(this, [&](NSTextFieldCell& c) { c.setBezeled(bezeled); });
}
NSTextFieldBezelStyle NSTextField::bezelStyle() const {
  auto* c = textFieldCell();
  return c ? c->bezelStyle() : NSTextFieldSquareBezel;
}
void NSTextField::setBezelStyle(NSTextFieldBezelStyle style) {
  ChangeCell(this, [&](NSTextFieldCell& c) { c.setBezelStyle(style); });
}
bool NSTextField::isBordered() const { return cell()->isBordered(); }
void NSTextField::setBordered(bool bordered) {
  ChangeCell(this, [&](NSTextFieldCell& c) { c.setBordered(bordered); });
}
std::string NSTextField::placeholderString() const {
  auto* c = textFieldCell();
  return c ? c->placeholderString() : std::string();
}
void NSTextField::setPlaceholderString(const std::string& s) {
  ChangeCell(this, [&](NSTextFieldCell& c) { c.setPlaceholderString(s); });
}
void NSTextField::setFocusRingType(NSFocusRingType type) {
  focusRingType_ = type;
  setNeedsDisplay(true);
}
void NSTextField::setFont(std::shared_ptr<NSFont> font) {
  NSControl::setFont(std::move(font));
  if (auto* editor = dynamic_cast<ws::FieldEditor*>(currentEditor())) editor->followField();
}

bool NSTextField::isEditable() const { return cell()->isEditable(); }
void NSTextField::setEditable(bool editable) {
  cell()->setEditable(editable);
  // Editable implies selectable. Turning editing off leaves the text selectable; setSelectable
  // keeps the same rule from the other side.
  if (editable) cell()->setSelectable(true);
  if (auto* editor = dynamic_cast<ws::FieldEditor*>(currentEditor())) editor->followField();
}
bool NSTextField::isSelectable() const { return cell()->isSelectable(); }
bool NSTextField::usesSingleLineMode() const { return cell()->usesSingleLineMode(); }
void NSTextField::setUsesSingleLineMode(bool single) {
  cell()->setUsesSingleLineMode(single);
  setNeedsDisplay(true);
}
void NSTextField::setSelectable(bool selectable) {
  cell()->setSelectable(selectable);
  // Cleared before the session ends, so that editorDidEndEditing finds the field not editable and
  // sends neither the end notification nor the action.
  if (!selectable) cell()->setEditable(false);
  if (!selectable && editing_) {
    // Giving up first responder ends the session through resignFirstResponder, which keeps the
    // typed text, and abortEditing then finds nothing to do. A field that isn't first responder
    // goes straight to abortEditing, which drops the text.
    if (NSWindow* w = window(); w && w->firstResponder() == this) w->makeFirstResponder(nullptr);
    abortEditing();
  }
}

std::shared_ptr<NSFormatter> NSTextField::formatter() const {
  auto* c = textFieldCell();
  return c ? c->formatter() : nullptr;
}
void NSTextField::setFormatter(std::shared_ptr<NSFormatter> formatter) {
  ChangeCell(this, [&](NSTextFieldCell& c) { c.setFormatter(std::move(formatter)); });
}

// --- Value ---

std::string NSTextField::formatted(const std::string& text) const {
  // Parses the text and prints the number again in the formatter's own style. If either half
  // fails, the text is kept as it was given, so input the formatter can't read is not lost.
  auto f = formatter();
  if (!f) return text;
  auto number = f->objectValueForString(text);
  if (!number) return text;
  auto shown = f->stringForObjectValue(*number);
  return shown ? *shown : text;
}

std::string NSTextField::stringValue() const {
  // While a session runs the editor holds the current text, and the cell's value lags behind until
  // the session ends.
  if (NSText* editor = currentEditor()) return editor->string();
  return NSControl::stringValue();
}

void NSTextField::setStringValue(const std::string& s) {
  // The formatted text goes to the stored value and to a running editor alike, so the two agree
  // even in the middle of a session.
  std::string text = formatted(s);
  NSControl::setStringValue(text);
  if (NSText* editor = currentEditor()) editor->setString(text);
}

double NSTextField::doubleValue() const {
  // Parses the current text, including text still being typed; text the formatter can't read
  // counts as 0.
  if (auto f = formatter()) return f->objectValueForString(stringValue()).value_or(0.0);
  return NSControl::doubleValue();
}

int NSTextField::intValue() const {
  if (formatter()) {
    double v = doubleValue();
    // Converting a double outside int's range is undefined in C++, so NaN, infinities and values
    // such as 2147483648.0 give 0. The rest are cut toward zero: -3.9 gives -3.
    if (!std::isfinite(v) || v >= 2147483648.0 || v < -2147483648.0) return 0;
    return static_cast<int>(v);
  }
  return NSControl::intValue();
}

void NSTextField::setDoubleValue(double value) {
  auto f = formatter();
  auto shown = f ? f->stringForObjectValue(value) : std::nullopt;
  if (!shown) {
    NSControl::setDoubleValue(value);  // through setStringValue
    return;
  }
  // Goes past this class's setStringValue, which would parse the finished text and format it a
  // second time. That is why the editor has to be updated here too.
  NSControl::setStringValue(*shown);
  if (NSText* editor = currentEditor()) editor->setString(*shown);
}

// --- Editing ---

NSText* NSTextField::currentEditor() const {
  // Non-null only while this field has a session and the window's shared editor is attached to it.
  // Other methods use this as their test for a live editor. Passing false asks for the existing
  // editor without creating one.
  if (!editing_) return nullptr;
  NSWindow* w = window();
  auto* editor = w ? dynamic_cast<ws::FieldEditor*>(w->fieldEditor(false, const_cast<NSTextField*>(this))) : nullptr;
  return editor && editor->field() == this ? editor : nullptr;
}

void NSTextField::beginEditing() {
  NSWindow* w = window();
  // Selectable is enough: a field that can't be edited still gets a session, so its text can be
  // selected and copied.
  if (!w || editing_ || !isSelectable()) return;
  auto* editor = dynamic_cast<ws::FieldEditor*>(w->fieldEditor(true, this));
  if (!editor) return;
  // Another field of this window still holding the editor lets it go.
  if (NSTextField* other = editor->field(); other && other != this) other->editorDidEndEditing(NSTextMovementOther);
  // The state is set before the editor starts, so currentEditor already works for calls the editor
  // makes back into this field. The cell stops drawing its text for as long as the session lasts.
  editing_ = true;
  changedWhileEditing_ = false;
  if (auto* c = textFieldCell()) c->setShowsText(false);
  editor->begin(this);
  setNeedsDisplay(true);
}

void NSTextField::editorTextDidChange() {
  if (!editing_) return;
  // A delegate or observer may drop the last reference to the field; this keeps it alive until
  // both notifications are out.
  auto keep = retainObject(this);
  // The begin notification waits for the first change, so merely focusing a field reports nothing.
  // Three changes give one begin and three change notifications.
  if (!changedWhileEditing_) {
    changedWhileEditing_ = true;
    postEditingNotification(NSControlTextDidBeginEditingNotification);
  }
  postEditingNotification(NSControlTextDidChangeNotification);
}

void NSTextField::editorDidEndEditing(NSTextMovement movement) {
  if (!editing_) return;
  auto keep = retainObject(this);
  // The text must be read before editing_ is cleared, because currentEditor returns null
  // afterwards. Clearing the flag before end() makes a nested call return at once, so a session
  // ends a single time.
  NSText* editor = currentEditor();
  std::string text = editor ? editor->string() : NSControl::stringValue();
  editing_ = false;
  if (auto* fe = dynamic_cast<ws::FieldEditor*>(editor)) fe->end();
  if (auto* c = textFieldCell()) c->setShowsText(true);
  NSControl::setStringValue(formatted(text));
  setNeedsDisplay(true);  // the text shows again, changed or not
  // A session that could only select says nothing when it ends.
  if (!isEditable()) return;
  // The final value is stored before observers hear of the end, and the action follows them.
  // Return sends the action in any case; Tab or a loss of focus sends it only if the cell asks for
  // it.
  postEditingNotification(NSControlTextDidEndEditingNotification, movement);
  bool send = movement == NSTextMovementReturn || cell()->sendsActionOnEndEditing();
  if (send) sendAction(action(), target());
}

bool NSTextField::abortEditing() {
  // Ends the session without copying the editor's text back, and without a notification or action.
  // The result tells whether there was a session.
  if (!editing_) return false;
  auto* editor = dynamic_cast<ws::FieldEditor*>(currentEditor());
  editing_ = false;
  if (editor) editor->end();
  if (auto* c = textFieldCell()) c->setShowsText(true);
  setNeedsDisplay(true);
  return true;
}

void NSTextField::postEditingNotification(const char* name, NSTextMovement movement) {
  cf::CFPtr<CFDictionaryRef> info;
  // The names are char pointers, so they are compared as strings and not by address.
  if (name == std::string(NSControlTextDidEndEditingNotification)) {
    long value = movement;
    cf::CFPtr<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberLongType, &value));
    const void* keys[] = {CFSTR("NSTextMovement")};
    const void* values[] = {number.get()};
    // The dictionary's callbacks retain the number, which can therefore be released at the end of
    // this block. The dictionary itself is declared outside it, as the notification uses it below.
    info.reset(CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                  &kCFTypeDictionaryValueCallBacks));
  }
  NSNotification notification(name, this, info.get());
  // The delegate hears first, then the observers. Any name other than begin or change counts as
  // the end, so a new kind of notification needs a branch of its own.
  if (NSTextFieldDelegate* d = delegate()) {
    std::string n = name;
    if (n == NSControlTextDidBeginEditingNotification)
      d->controlTextDidBeginEditing(notification);
    else if (n == NSControlTextDidChangeNotification)
      d->controlTextDidChange(notification);
    else
      d->controlTextDidEndEditing(notification);
  }
  NSNotificationCenter::defaultCenter()->postNotification(notification);
}

void NSTextField::selectText(NSObject*) {
  NSWindow* w = window();
  if (!w) return;
  // Becoming first responder starts a session by itself. A field that stayed first responder after
  // Return has none, so it is started directly.
  if (w->firstResponder() != this) {
    w->makeFirstResponder(this);
  } else if (!editing_) {
    beginEditing();
  }
  if (NSText* editor = currentEditor()) editor->selectAll(nullptr);
}

// --- Responder ---

bool NSTextField::acceptsFirstResponder() { return isSelectable() && isEnabled(); }

bool NSTextField::becomeFirstResponder() {
  // The field becomes first responder even if no session could start.
  beginEditing();
  return true;
}

bool NSTextField::resignFirstResponder() {
  // Does nothing when Return has already ended the session, so the end is not reported twice.
  editorDidEndEditing(NSTextMovementOther);
  return true;
}

namespace {
bool IsEditingAction(const SEL& s) { return s == "cut:" || s == "copy:" || s == "paste:" || s == "selectAll:"; }
}  // namespace

bool NSTextField::respondsToSelector(const SEL& selector) const {
  // The editing commands belong to the field only during a session; at other times they are left
  // to NSControl's answer.
  if (editing_ && IsEditingAction(selector)) return true;
  return NSControl::respondsToSelector(selector);
}

bool NSTextField::performSelector(const SEL& selector, NSObject* sender) {
  if (editing_ && IsEditingAction(selector))
    if (NSText* editor = currentEditor()) return editor->performSelector(selector, sender);
  return NSControl::performSelector(selector, sender);
}

void NSTextField::keyDown(NSEvent* event) {
  NSWindow* w = window();
  // A key typed into the first responder after Return starts a new session.
  if (!editing_ && isEditable() && w && w->firstResponder() == this) {
    unsigned short code = event->keyCode();
    // Tab, Escape, Return and Command combinations start no session. Other keys do, and the same
    // event then goes to the new editor, so the first character isn't lost.
    bool control = event->keyCode() == kVK_Tab || code == kVK_Escape || code == kVK_Return ||
                   (event->modifierFlags() & NSEventModifierFlagCommand);
    if (!control) beginEditing();
  }
  if (NSText* editor = currentEditor()) {
    // Handling the key can end the session, so the editor is held until its keyDown returns.
    auto keep = retainObject(editor);
    editor->keyDown(event);
    return;
  }
  NSControl::keyDown(event);
}

void NSTextField::mouseDown(NSEvent* event) {
  NSWindow* w = window();
  if (!editing_ && isSelectable() && isEnabled() && w) {
    // Either way a session starts first, and the same click is then passed to the editor, so that
    // one click both focuses the field and reaches its text.
    if (w->firstResponder() != this)
      w->makeFirstResponder(this);
    else
      beginEditing();
  }
  if (auto* editor = dynamic_cast<ws::FieldEditor*>(currentEditor())) editor->forwardMouse(event);
}

void NSTextField::mouseDragged(NSEvent* event) {
  if (auto* editor = dynamic_cast<ws::FieldEditor*>(currentEditor())) editor->forwardMouse(event);
}

void NSTextField::mouseUp(NSEvent* event) {
  if (auto* editor = dynamic_cast<ws::FieldEditor*>(currentEditor())) editor->forwardMouse(event);
}

void NSTextField::setHidden(bool hidden) {
  // Hiding the view first takes first responder away from it, which normally ends the session; the
  // call below then returns at once.
  NSControl::setHidden(hidden);
  // A hidden field that still holds the editor (not first responder)
  // stops editing.
  if (hidden) editorDidEndEditing(NSTextMovementOther);
}

void NSTextField::setFrameSize(NSSize size) {
  NSControl::setFrameSize(size);
  if (auto* editor = dynamic_cast<ws::FieldEditor*>(currentEditor())) editor->followField();
}
