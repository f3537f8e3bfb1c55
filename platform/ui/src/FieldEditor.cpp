// The field editor: a QLineEdit over the text field being edited.
#include "FieldEditor.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QValidator>

#include <cmath>

#include "QtBridge.h"

namespace ws {
namespace {

// Asks the field's formatter about every edit.
class FormatterValidator : public QValidator {
 public:
  explicit FormatterValidator(FieldEditor* editor) : editor_(editor) {}
  State validate(QString& input, int& pos) const override {
    // Looked up at each edit, because one editor serves one field after another.
    NSTextField* field = editor_->field();
    std::shared_ptr<NSFormatter> formatter = field ? field->formatter() : nullptr;
    if (!formatter) return Acceptable;
    std::string replacement;
    std::string error;
    if (formatter->isPartialStringValid(input.toStdString(), &replacement, &error)) return Acceptable;
    // Invalid makes the line edit refuse the edit and keep its former text.
    if (replacement.empty()) return Invalid;
    // The formatter's own text stands in for the refused one.
    input = QString::fromStdString(replacement);
    // The old cursor position may lie past the end of the replacement, so the cursor goes to its
    // end.
    pos = static_cast<int>(input.size());
    return Acceptable;
  }

 private:
  FieldEditor* editor_;
};

// Gives key presses and releases to the editor before the line edit sees them. A true result from
// filterKey stops the event there; other events pass through untouched.
class KeyFilter : public QObject {
 public:
  explicit KeyFilter(FieldEditor* editor) : editor_(editor) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)
      return editor_->filterKey(static_cast<QKeyEvent*>(event));
    return false;
  }

 private:
  FieldEditor* editor_;
};

Qt::Alignment QtAlignment(NSTextAlignment a) {
  switch (a) {
    case NSTextAlignmentCenter: return Qt::AlignHCenter;
    case NSTextAlignmentRight: return Qt::AlignRight;
    default: return Qt::AlignLeft;
  }
}

// The inverse of FlagsFromQt, so a key that goes to NSEvent and back keeps its modifiers. Caps
// Lock has no Qt counterpart and is dropped.
Qt::KeyboardModifiers QtModifiers(NSEventModifierFlags flags) {
  Qt::KeyboardModifiers m;
  if (flags & NSEventModifierFlagCommand) m |= Qt::ControlModifier;
  if (flags & NSEventModifierFlagOption) m |= Qt::AltModifier;
  if (flags & NSEventModifierFlagControl) m |= Qt::MetaModifier;
  if (flags & NSEventModifierFlagShift) m |= Qt::ShiftModifier;
  return m;
}

// The Qt key and text of an NSEvent made outside Qt.
std::pair<int, QString> QtKeyOf(const NSEvent& event) {
  QString chars = QString::fromStdString(event.characters());
  // The first character decides the key; going through UCS-4 keeps a surrogate pair together as
  // one code point.
  char32_t c = chars.isEmpty() ? 0 : chars.toUcs4().value(0);
  switch (c) {
    case '\r': return {Qt::Key_Return, "\r"};
    case 0x03: return {Qt::Key_Enter, "\r"};
    case '\t': return {Qt::Key_Tab, "\t"};
    case 0x19: return {Qt::Key_Backtab, {}};
    // Keys that edit or move carry no text, so the line edit acts on the key and inserts nothing.
    case 0x7f:
    case 0x08: return {Qt::Key_Backspace, {}};
    case 0x1b: return {Qt::Key_Escape, {}};
    case NSUpArrowFunctionKey: return {Qt::Key_Up, {}};
    case NSDownArrowFunctionKey: return {Qt::Key_Down, {}};
    case NSLeftArrowFunctionKey: return {Qt::Key_Left, {}};
    case NSRightArrowFunctionKey: return {Qt::Key_Right, {}};
    case NSDeleteFunctionKey: return {Qt::Key_Delete, {}};
    case NSHomeFunctionKey: return {Qt::Key_Home, {}};
    case NSEndFunctionKey: return {Qt::Key_End, {}};
    case NSPageUpFunctionKey: return {Qt::Key_PageUp, {}};
    case NSPageDownFunctionKey: return {Qt::Key_PageDown, {}};
    default: break;
  }
  // An event without characters is told by its key code. An unknown one gives key 0, which keyDown
  // takes as nothing to send.
  if (c == 0) {
    switch (event.keyCode()) {
      case kVK_Delete: return {Qt::Key_Backspace, {}};
      case kVK_ForwardDelete: return {Qt::Key_Delete, {}};
      case kVK_LeftArrow: return {Qt::Key_Left, {}};
      case kVK_RightArrow: return {Qt::Key_Right, {}};
      case kVK_Home: return {Qt::Key_Home, {}};
      case kVK_End: return {Qt::Key_End, {}};
      default: return {0, {}};
    }
  }
  QString ignoring = QString::fromStdString(event.charactersIgnoringModifiers());
  char32_t base = ignoring.isEmpty() ? c : ignoring.toUcs4().value(0);
  // Qt numbers letter keys by their capitals: "a" (0x61) becomes key 0x41, while the text stays
  // "a".
  int key = static_cast<int>(QChar::toUpper(base));
  return {key, chars};
}

}  // namespace

FieldEditor::FieldEditor(NSWindow* window) : NSTextView(NSZeroRect), window_(window) {
  setFieldEditor(true);
  setVerticallyResizable(false);
  setDrawsBackground(false);
}

FieldEditor::~FieldEditor() {
  // The line edit goes first, while the filter installed on it still exists. The validator is its
  // child and goes with it; the filter has no parent and needs its own delete.
  delete edit_.data();
  delete filter_;
}

void FieldEditor::ensureLineEdit() {
  if (edit_) return;
  auto* edit = new QLineEdit();
  edit->setFrame(false);
  edit->setContextMenuPolicy(Qt::NoContextMenu);
  edit->setAttribute(Qt::WA_MacShowFocusRect, false);
  edit->hide();
  // The filter belongs to the editor and is reused if a new line edit has to be made, whereas the
  // validator is made anew as a child of each one.
  if (!filter_) filter_ = new KeyFilter(this);
  edit->installEventFilter(filter_);
  validator_ = new FormatterValidator(this);
  validator_->setParent(edit);
  // Comes with every change of the text, whoever makes it, and keeps the editor's own string in
  // step.
  QObject::connect(edit, &QLineEdit::textChanged, [this](const QString& text) { storeString(text.toStdString()); });
  // Comes only with the user's edits, so text set by the program does not tell the field that it
  // was edited.
  QObject::connect(edit, &QLineEdit::textEdited, [this](const QString&) {
    if (NSTextField* f = field_.get()) f->editorTextDidChange();
  });
  edit_ = edit;
}

void FieldEditor::begin(NSTextField* field) {
  if (!field) return;
  std::string text = field->stringValue();  // the field's own, before the editor is its
  ensureLineEdit();
  field_.reset(field);
  edit_->setParent(field->widget());
  // Needs field_ to be set, and the parent as well, since the geometry is relative to the field's
  // widget.
  followField();
  {
    // With signals held back, textChanged does not store the text; the storeString below does it
    // once.
    QSignalBlocker block(edit_.data());
    edit_->setText(QString::fromStdString(text));
  }
  storeString(text);
  edit_->selectAll();
  edit_->show();
  edit_->raise();
  NSWindow* window = field->window();
  // In an inactive window the line edit is shown and its text selected, but it does not take the
  // keyboard.
  if (window && window->widget() && window->widget()->isActiveWindow()) edit_->setFocus(Qt::OtherFocusReason);
}

void FieldEditor::followField() {
  NSTextField* field = field_.get();
  if (!field || !edit_) return;
  NSTextFieldCell* cell = field->textFieldCell();
  // The line edit draws its text 2 points in and 1 point down: it covers
  // the field inside its bezel, one point higher and lower.
  double inset = cell && (cell->isBezeled() || cell->isBordered()) ? 1 : 0;
  NSRect b = field->bounds();
  // A bezeled field of 100 by 22 gives x 1, y 0, width 98 and height 22; a plain one gives x 0, y
  // -1, width 100 and height 24.
  QRect r(static_cast<int>(std::lround(inset)), static_cast<int>(std::lround(inset)) - 1,
          static_cast<int>(std::lround(b.size.width - 2 * inset)),
          static_cast<int>(std::lround(b.size.height - 2 * inset)) + 2);
  edit_->setGeometry(r);
  edit_->setFont(QFontFor(field->font() ? field->font().get() : NSFont::systemFontOfSize(NSFont::systemFontSize()).get()));
  edit_->setAlignment(QtAlignment(field->alignment()) | Qt::AlignTop);
  edit_->setReadOnly(!field->isEditable());
  // Without a formatter the line edit runs with no validator and takes any text.
  edit_->setValidator(field->formatter() ? static_cast<QValidator*>(validator_) : nullptr);
  QPalette palette = edit_->palette();
  NSColor text = cell ? cell->textColor() : NSColor::textColor();
  palette.setColor(QPalette::Text, ToQColor(text));
  bool background = cell && cell->drawsBackground();
  // A field that draws no background gets a transparent base, so what lies under the line edit
  // shows through.
  palette.setColor(QPalette::Base, background ? ToQColor(cell->backgroundColor()) : QColor(Qt::transparent));
  palette.setColor(QPalette::Highlight, ToQColor(NSColor::selectedTextBackgroundColor()));
  // Selected text keeps the field's colour but fully opaque, so a translucent one stays readable
  // on the highlight.
  palette.setColor(QPalette::HighlightedText, ToQColor(text.colorWithAlphaComponent(1)));
  edit_->setPalette(palette);
  edit_->setAutoFillBackground(false);
}

void FieldEditor::end() {
  // Cleared first, so whatever losing the focus sets off finds no field to report to.
  field_.reset();
  if (!edit_) return;
  edit_->clearFocus();
  edit_->hide();
  edit_->setValidator(nullptr);
  // Taken out of the field's widget, which would otherwise delete the line edit along with itself;
  // it can then serve the next field.
  edit_->setParent(nullptr);
}

void FieldEditor::setString(const std::string& string) {
  storeString(string);
  // If the text differs, textChanged stores it once more. Without a line edit, the store above is
  // all that happens.
  if (edit_) edit_->setText(QString::fromStdString(string));
}

NSRange FieldEditor::selectedRange() const {
  if (!edit_) return NSText::selectedRange();
  if (edit_->hasSelectedText())
    return NSRange{static_cast<NSUInteger>(edit_->selectionStart()), static_cast<NSUInteger>(edit_->selectionLength())};
  // Without a selection the range is the caret with length 0. Positions count UTF-16 units, as
  // QString does, not bytes of the UTF-8 string.
  return NSRange{static_cast<NSUInteger>(edit_->cursorPosition()), 0};
}

void FieldEditor::setSelectedRange(NSRange range) {
  if (!edit_) return;
  auto length = static_cast<NSUInteger>(edit_->text().size());
  // Both ends are clamped to the text, and start cannot exceed length, so the subtraction below
  // does not wrap. In a text of 5, {3, 10} selects 2 characters from 3, and {9, 1} puts the caret
  // at 5.
  NSUInteger start = std::min(range.location, length);
  NSUInteger count = std::min(range.length, length - start);
  if (count == 0)
    edit_->setCursorPosition(static_cast<int>(start));
  else
    edit_->setSelection(static_cast<int>(start), static_cast<int>(count));
}

void FieldEditor::selectAll(NSObject*) {
  if (edit_) edit_->selectAll();
}

void FieldEditor::copy(NSObject*) {
  if (edit_) edit_->copy();
}

void FieldEditor::cut(NSObject*) {
  if (edit_ && !edit_->isReadOnly()) edit_->cut();
}

void FieldEditor::paste(NSObject*) {
  if (edit_ && !edit_->isReadOnly()) edit_->paste();
}

void FieldEditor::setInsertionPointColor(const NSColor& color) {
  NSTextView::setInsertionPointColor(color);
}

void FieldEditor::sendToLineEdit(QEvent* event) {
  if (!edit_) return;
  // Straight to the line edit: what it ignores must not travel on to its
  // parents (the window widget would hand it to the window system again).
  forwarding_ = true;
  // A direct call to event() runs neither the event filters nor Qt's hand-over of ignored events
  // to parent widgets.
  static_cast<QObject*>(edit_.data())->event(event);
  forwarding_ = false;
}

void FieldEditor::keyDown(NSEvent* event) {
  NSTextField* field = field_.get();
  if (!field || !edit_) return;
  // Ending the editing may make others let go of the field, so it is held until this method
  // returns.
  auto keep = retainObject(field);
  std::string chars = event->characters();
  NSEventModifierFlags flags = event->modifierFlags();
  // With such a modifier a key can type a control character that equals one of the codes below:
  // Ctrl+C may give "\x03", the code of Enter. These keys therefore go on to the line edit and do
  // not end the editing.
  bool commandLike = flags & (NSEventModifierFlagCommand | NSEventModifierFlagControl | NSEventModifierFlagOption);
  if (!commandLike && (chars == "\r" || chars == "\x03" || event->keyCode() == kVK_Return ||
                       event->keyCode() == kVK_ANSI_KeypadEnter)) {
    field->editorDidEndEditing(NSTextMovementReturn);
    return;
  }
  if (!commandLike && (chars == "\t" || chars == "\x19" || event->keyCode() == kVK_Tab)) {
    bool back = chars == "\x19" || (flags & NSEventModifierFlagShift);
    // Fetched before the editing ends, as the field may leave its window while that happens.
    NSWindow* window = field->window();
    field->editorDidEndEditing(back ? NSTextMovementBacktab : NSTextMovementTab);
    if (window) {
      if (back)
        window->selectPreviousKeyView(nullptr);
      else
        window->selectNextKeyView(nullptr);
    }
    return;
  }
  // Compares the object itself, so only the event filterKey is sending right now matches. The flag
  // is enough: filterKey passes the Qt event on after sendEvent returns.
  if (event == pendingKey_) {
    // The Qt event this NSEvent came from goes on to the line edit as it is.
    passPendingKey_ = true;
    return;
  }
  auto [key, text] = QtKeyOf(*event);
  if (key == 0) return;
  // Any other event is rebuilt as a Qt key press, so events made by the program also type into the
  // field.
  QKeyEvent press(QEvent::KeyPress, key, QtModifiers(flags), text, event->isARepeat());
  sendToLineEdit(&press);
}

// Sends a key through NSApp as an NSEvent before the line edit may have it, so the application's
// own handling comes first. If the event comes back to keyDown and is meant for the text, the
// original Qt event goes to the line edit. The result is true once the key has been dealt with
// here, which keeps Qt from delivering it a second time.
bool FieldEditor::filterKey(QKeyEvent* qe) {
  // Keys that arise while sendToLineEdit runs already belong to the line edit and must not start
  // another round through NSApp.
  if (forwarding_) return false;
  NSWindow* window = window_.get();
  if (!window || !NSApp) return false;
  auto event = KeyEventFromQt(qe, window);
  // No event means the release half of an auto-repeat, which is swallowed.
  if (!event) return true;
  // A handler may run an event loop in which another key arrives here. The outer key's state is
  // saved and put back, so the inner one cannot change where the outer one goes.
  QKeyEvent* previousQt = pendingQtKey_;
  const NSEvent* previous = pendingKey_;
  bool previousPass = passPendingKey_;
  pendingQtKey_ = qe;
  pendingKey_ = event.get();
  passPendingKey_ = false;
  // The handlers may drop the last other reference to the editor, whose members are still used
  // below.
  auto keep = retainObject(this);
  NSApp->sendEvent(event.get());
  // Releases are never passed on, even if the flag was set.
  bool pass = passPendingKey_ && qe->type() == QEvent::KeyPress;
  pendingQtKey_ = previousQt;
  pendingKey_ = previous;
  passPendingKey_ = previousPass;
  // The original event, come back to the editor, goes on to the line edit.
  if (pass) sendToLineEdit(qe);
  return true;
}

void FieldEditor::forwardMouse(NSEvent* event) {
  NSTextField* field = field_.get();
  if (!field || !edit_ || !event) return;
  NSPoint p = field->convertPointFromView(event->locationInWindow(), nullptr);
  NSRect b = field->bounds();
  double x = p.x - b.origin.x;
  // Qt counts y downwards: in an unflipped field 22 high, a point 5 above the bottom becomes 17.
  double y = field->isFlipped() ? p.y - b.origin.y : b.size.height - (p.y - b.origin.y);
  // From the field's coordinates to the line edit's, which is placed off the field's corner by
  // followField.
  QPointF local = QPointF(x, y) - QPointF(edit_->pos());
  QPointF global = edit_->mapToGlobal(local);
  QEvent::Type type;
  Qt::MouseButton button = Qt::LeftButton;
  Qt::MouseButtons buttons = Qt::LeftButton;
  switch (event->type()) {
    case NSEventTypeLeftMouseDown:
      // Only a count of 2 is a double click. A third click goes as a plain press, the way Qt
      // itself delivers it, and QLineEdit then selects the whole text.
      type = event->clickCount() == 2 ? QEvent::MouseButtonDblClick : QEvent::MouseButtonPress;
      break;
    case NSEventTypeLeftMouseDragged:
      type = QEvent::MouseMove;
      // Qt moves name no button but list the held ones; a release is the other way round, with its
      // button named and no longer held.
      button = Qt::NoButton;
      break;
    case NSEventTypeLeftMouseUp:
      type = QEvent::MouseButtonRelease;
      buttons = Qt::NoButton;
      break;
    default:
      return;
  }
  QMouseEvent qe(type, local, global, button, buttons, QtModifiers(event->modifierFlags()));
  sendToLineEdit(&qe);
}

std::shared_ptr<NSResponder> MakeFieldEditor(NSWindow* window) { return std::make_shared<FieldEditor>(window); }

}  // namespace ws
