#pragma once
// Text fields. The field's cell draws the text (and its background, bezel
// or border); while the field is edited, the window's field editor, a
// Qt line edit, lies over it and the field draws no text of its own.
//
// Editing starts when a selectable field becomes its window's first
// responder (a click, Tab, makeFirstResponder) and ends on Return, Tab,
// Shift+Tab or any change of first responder (the field also ends when
// it leaves its window or is hidden). Ending takes the typed text (a
// formatter turns text it reads as a number into its own form), tells the
// delegate once (controlTextDidEndEditing) and sends the action once: on
// Return always, on the other ways only when the cell sends its action on
// end of editing. After Return the field stays first responder without
// editing. A field that is selectable but not editable runs the editor
// read-only (text can be selected and copied); such a session ends
// without telling the delegate or sending the action.
//
// While a field is edited it answers "cut:", "copy:", "paste:" and
// "selectAll:" (on the system clipboard) and hands keys and mouse events
// to the editor. A formatter judges every edit (NSFormatter.h).

#include <memory>
#include <optional>
#include <string>

#include "ui/NSControl.h"
#include "ui/NSFormatter.h"
#include "ui/NSText.h"

class NSTextField;
class NSNotification;

// How editing ended (the "NSTextMovement" entry of the end notification's
// user info).
enum NSTextMovement : NSInteger {
  NSTextMovementOther = 0,
  NSTextMovementReturn = 0x10,
  NSTextMovementTab = 0x11,
  NSTextMovementBacktab = 0x12,
  NSTextMovementCancel = 0x17,
};

// Notification names: the object is the field (NSTextField*).
inline constexpr const char* NSControlTextDidBeginEditingNotification = "NSControlTextDidBeginEditingNotification";
inline constexpr const char* NSControlTextDidChangeNotification = "NSControlTextDidChangeNotification";
inline constexpr const char* NSControlTextDidEndEditingNotification = "NSControlTextDidEndEditingNotification";

// What a field tells its delegate. The notification's object is the field;
// the end notification's user info holds "NSTextMovement" (a number).
class NSTextFieldDelegate {
 public:
  virtual ~NSTextFieldDelegate() = default;
  // The first change of an editing session.
  virtual void controlTextDidBeginEditing(const NSNotification& notification) {}
  virtual void controlTextDidChange(const NSNotification& notification) {}
  virtual void controlTextDidEndEditing(const NSNotification& notification) {}
};
using NSControlTextEditingDelegate = NSTextFieldDelegate;

enum NSTextFieldBezelStyle : NSUInteger {
  NSTextFieldSquareBezel = 0,
  NSTextFieldRoundedBezel = 1,
};

class NSTextFieldCell : public NSActionCell {
 public:
  NSTextFieldCell();
  explicit NSTextFieldCell(const std::string& text);

  const NSColor& textColor() const { return textColor_; }
  void setTextColor(const NSColor& color) { textColor_ = color; }
  const NSColor& backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const NSColor& color) { backgroundColor_ = color; }
  bool drawsBackground() const { return drawsBackground_; }
  void setDrawsBackground(bool draws) { drawsBackground_ = draws; }
  const std::string& placeholderString() const { return placeholder_; }
  void setPlaceholderString(const std::string& s) { placeholder_ = s; }
  NSTextFieldBezelStyle bezelStyle() const { return bezelStyle_; }
  void setBezelStyle(NSTextFieldBezelStyle s) { bezelStyle_ = s; }
  const std::shared_ptr<NSFormatter>& formatter() const { return formatter_; }
  void setFormatter(std::shared_ptr<NSFormatter> formatter) { formatter_ = std::move(formatter); }

  // Where the text lies in a cell frame: inside the bezel or border, 2
  // points in from either side.
  NSRect titleRectForBounds(const NSRect& bounds) const;
  void drawWithFrame(const NSRect& cellFrame, NSView* controlView) override;
  void drawInteriorWithFrame(const NSRect& cellFrame, NSView* controlView) override;
  NSSize cellSize() const override;
  // The text drawn: nothing while the field is edited.
  void setShowsText(bool shows) { showsText_ = shows; }

 private:
  NSColor textColor_ = NSColor::controlTextColor();
  NSColor backgroundColor_ = NSColor::textBackgroundColor();
  bool drawsBackground_ = false;
  std::string placeholder_;
  NSTextFieldBezelStyle bezelStyle_ = NSTextFieldSquareBezel;
  std::shared_ptr<NSFormatter> formatter_;
  bool showsText_ = true;
};

enum NSFocusRingType : NSUInteger {
  NSFocusRingTypeDefault = 0,
  NSFocusRingTypeNone = 1,
  NSFocusRingTypeExterior = 2,
};

class NSTextField : public NSControl {
 public:
  // Editable, selectable, bezeled, drawing a white background.
  explicit NSTextField(const NSRect& frame = NSZeroRect);
  ~NSTextField() override;
  // A label: not editable, not selectable, no bezel, border or background,
  // sized to its text.
  static std::shared_ptr<NSTextField> labelWithString(const std::string& text);

  NSTextFieldCell* textFieldCell() const;
  void setCell(const std::shared_ptr<NSCell>& cell) override;

  // --- Look ---
  NSColor textColor() const;
  void setTextColor(const NSColor& color);
  NSColor backgroundColor() const;
  void setBackgroundColor(const NSColor& color);
  bool drawsBackground() const;
  void setDrawsBackground(bool draws);
  bool isBezeled() const;
  void setBezeled(bool bezeled);
  NSTextFieldBezelStyle bezelStyle() const;
  void setBezelStyle(NSTextFieldBezelStyle style);
  bool isBordered() const;
  void setBordered(bool bordered);
  std::string placeholderString() const;
  void setPlaceholderString(const std::string& s);
  NSFocusRingType focusRingType() const { return focusRingType_; }
  void setFocusRingType(NSFocusRingType type);
  void setFont(std::shared_ptr<NSFont> font) override;

  // --- Behaviour ---
  bool isEditable() const;
  // Editable implies selectable. Takes effect on an editor running for
  // the field at once.
  void setEditable(bool editable);
  bool isSelectable() const;
  void setSelectable(bool selectable);
  bool usesSingleLineMode() const;
  void setUsesSingleLineMode(bool single);
  std::shared_ptr<NSFormatter> formatter() const;
  void setFormatter(std::shared_ptr<NSFormatter> formatter);
  NSTextFieldDelegate* delegate() const { return delegate_.get(); }
  void setDelegate(NSTextFieldDelegate* delegate) { delegate_.reset(delegate); }

  // --- Value ---
  // While the field is edited: the text in the editor.
  std::string stringValue() const override;
  // With a formatter, a text that it reads as a number shows in its form.
  void setStringValue(const std::string& s) override;
  // With a formatter: its number for the text, else 0; without: the
  // leading number of the text.
  double doubleValue() const override;
  int intValue() const override;
  // With a formatter, its text for the number.
  void setDoubleValue(double value) override;
  void setIntValue(int value) override { setDoubleValue(value); }
  void setIntegerValue(NSInteger value) override { setDoubleValue(static_cast<double>(value)); }

  // --- Editing ---
  bool isEditing() const { return editing_; }
  // The field editor while the field is edited, else null.
  NSText* currentEditor() const;
  // Makes the field first responder and selects all its text.
  void selectText(NSObject* sender);
  // Ends editing without taking the typed text, telling anyone or sending
  // the action; false when the field was not being edited.
  bool abortEditing();

  // --- Responder ---
  bool acceptsFirstResponder() override;
  bool becomeFirstResponder() override;
  bool resignFirstResponder() override;
  bool respondsToSelector(const SEL& selector) const override;
  bool performSelector(const SEL& selector, NSObject* sender = nullptr) override;
  void keyDown(NSEvent* event) override;
  void mouseDown(NSEvent* event) override;
  void mouseDragged(NSEvent* event) override;
  void mouseUp(NSEvent* event) override;
  void setHidden(bool hidden) override;
  void setFrameSize(NSSize size) override;

  // --- The field editor's side ---
  // The editor's text changed (an edit the formatter let stand).
  void editorTextDidChange();
  // Ends the editing session (see the top of this file).
  void editorDidEndEditing(NSTextMovement movement);

 private:
  void beginEditing();
  void postEditingNotification(const char* name, NSTextMovement movement = NSTextMovementOther);
  std::string formatted(const std::string& text) const;

  ws::WeakRef<NSTextFieldDelegate> delegate_;
  NSFocusRingType focusRingType_ = NSFocusRingTypeDefault;
  bool editing_ = false;
  bool changedWhileEditing_ = false;
};
