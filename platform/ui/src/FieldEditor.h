#pragma once
// The window's field editor: one NSTextView per window whose editing is a
// QLineEdit placed over the text field being edited (a Qt child of the
// field's widget, so it moves and clips with the field).
//
// Keys reach the line edit only through the window system: a Qt key event
// that arrives at the line edit first travels as an NSEvent through
// NSApp->sendEvent (monitors, key equivalents, the menu, the field's
// keyDown) and is handed on unchanged when it comes back to the editor;
// NSEvents made elsewhere (tests) are turned into Qt key events. Mouse
// events come the same way, from the field's mouse handlers.
#include <QLineEdit>
#include <QPointer>

#include <memory>

#include "ui/NSText.h"
#include "ui/NSTextField.h"

class QEvent;
class QKeyEvent;
class QMouseEvent;

namespace ws {

class FieldEditor : public NSTextView {
 public:
  explicit FieldEditor(NSWindow* window);
  ~FieldEditor() override;

  NSWindow* editorWindow() const { return window_.get(); }
  NSTextField* field() const { return field_.get(); }
  // Starts editing the field: its text in the line edit, all selected.
  void begin(NSTextField* field);
  // Stops: hides the line edit and forgets the field.
  void end();
  // Follows the field's look, flags and frame.
  void followField();

  // NSText.
  void setString(const std::string& string) override;
  NSRange selectedRange() const override;
  void setSelectedRange(NSRange range) override;
  void selectAll(NSObject* sender) override;
  void copy(NSObject* sender) override;
  void cut(NSObject* sender) override;
  void paste(NSObject* sender) override;
  void setInsertionPointColor(const NSColor& color) override;

  // Keys: Return, Enter, Tab and Shift+Tab end the editing; every other
  // key goes to the line edit.
  void keyDown(NSEvent* event) override;
  void keyUp(NSEvent* event) override {}
  // A mouse event over the field, for the line edit.
  void forwardMouse(NSEvent* event);

  QLineEdit* lineEdit() const { return edit_; }

  // The line edit's event filter: sends its Qt key events through the
  // window system.
  bool filterKey(QKeyEvent* event);

 private:
  void ensureLineEdit();
  void sendToLineEdit(QEvent* event);

  ws::WeakRef<NSWindow> window_;
  ws::WeakRef<NSTextField> field_;
  QPointer<QLineEdit> edit_;
  QObject* filter_ = nullptr;
  QObject* validator_ = nullptr;
  // The Qt key event travelling through the window system, and its NSEvent.
  QKeyEvent* pendingQtKey_ = nullptr;
  const NSEvent* pendingKey_ = nullptr;
  bool passPendingKey_ = false;
  bool forwarding_ = false;
};

// The field editor of a window (made by NSWindow::fieldEditor).
std::shared_ptr<NSResponder> MakeFieldEditor(NSWindow* window);

}  // namespace ws
