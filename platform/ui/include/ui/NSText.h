#pragma once
// Text views: a string in one font, colour and alignment, wrapped to the
// view's width, drawn 5 points in from either side (the line fragment
// padding). Text views are flipped. A view that is vertically resizable
// (the default) grows or shrinks its height to fit its text whenever the
// text, font or width changes, never below the height it was made with
// (minSize) nor above maxSize; its origin stays, so in a flipped superview
// it grows downwards.
//
// A selectable text view takes first responder and answers "copy:" and
// "selectAll:" on its whole text. Typing into a text view is the field
// editor's (see NSWindow::fieldEditor and NSTextField): the window's
// shared NSTextView that edits text fields.

#include <memory>
#include <optional>
#include <string>

#include "ui/NSColor.h"
#include "ui/NSFont.h"
#include "ui/NSGraphicsContext.h"
#include "ui/NSView.h"

struct NSRange {
  NSUInteger location = 0;
  NSUInteger length = 0;
  bool operator==(const NSRange&) const = default;
};
inline constexpr NSUInteger NSNotFound = ~0ul;

class NSText : public NSView {
 public:
  explicit NSText(const NSRect& frame = NSZeroRect);

  const std::string& string() const { return string_; }
  virtual void setString(const std::string& string);
  // Null: "Helvetica" 12.
  std::shared_ptr<NSFont> font() const;
  virtual void setFont(std::shared_ptr<NSFont> font);
  const NSColor& textColor() const { return textColor_; }
  virtual void setTextColor(const NSColor& color);
  const NSColor& backgroundColor() const { return backgroundColor_; }
  virtual void setBackgroundColor(const NSColor& color);
  bool drawsBackground() const { return drawsBackground_; }
  virtual void setDrawsBackground(bool draws);
  NSTextAlignment alignment() const { return alignment_; }
  virtual void setAlignment(NSTextAlignment alignment);
  bool isEditable() const { return editable_; }
  // Editable implies selectable; not selectable implies not editable.
  virtual void setEditable(bool editable);
  bool isSelectable() const { return selectable_; }
  virtual void setSelectable(bool selectable);
  bool isFieldEditor() const { return fieldEditor_; }
  void setFieldEditor(bool fieldEditor) { fieldEditor_ = fieldEditor; }
  bool isRichText() const { return false; }
  void setRichText(bool) {}

  // Sizing.
  bool isVerticallyResizable() const { return verticallyResizable_; }
  void setVerticallyResizable(bool r);
  bool isHorizontallyResizable() const { return horizontallyResizable_; }
  void setHorizontallyResizable(bool r);
  NSSize minSize() const { return minSize_; }
  void setMinSize(NSSize size) { minSize_ = size; }
  NSSize maxSize() const { return maxSize_; }
  void setMaxSize(NSSize size) { maxSize_ = size; }
  // Fits the frame to the text along the resizable directions.
  virtual void sizeToFit();

  // Selection, in UTF-16 units of the text as the platform counts them.
  virtual NSRange selectedRange() const { return selectedRange_; }
  virtual void setSelectedRange(NSRange range);
  // The actions of the Edit menu. A view that is not editable copies and
  // selects only.
  virtual void selectAll(NSObject* sender);
  virtual void copy(NSObject* sender);
  virtual void cut(NSObject* sender);
  virtual void paste(NSObject* sender);

  bool isFlipped() const override { return true; }
  bool acceptsFirstResponder() override { return selectable_; }
  void drawRect(const NSRect& dirtyRect) override;
  void setFrameSize(NSSize size) override;

  // The attributes the text draws with.
  NSStringAttributes textAttributes() const;
  // Points between the view's side and its text.
  static constexpr CGFloat kLineFragmentPadding = 5;

 protected:
  // The text fits again: resizes along the resizable directions.
  void textChanged();
  // For the field editor: the text it holds, without resizing or drawing.
  void storeString(const std::string& string) { string_ = string; }
  // Space around the text inside the padding (a text view's container inset).
  NSSize textInset_;

 private:
  std::string string_;
  std::shared_ptr<NSFont> font_;
  NSColor textColor_ = NSColor::textColor();
  NSColor backgroundColor_ = NSColor::textBackgroundColor();
  bool drawsBackground_ = true;
  NSTextAlignment alignment_ = NSTextAlignmentNatural;
  bool editable_ = true;
  bool selectable_ = true;
  bool fieldEditor_ = false;
  bool verticallyResizable_ = true;
  bool horizontallyResizable_ = false;
  bool fitting_ = false;
  NSSize minSize_;
  NSSize maxSize_{1e7, 1e7};
  NSRange selectedRange_;
};

class NSTextView : public NSText {
 public:
  explicit NSTextView(const NSRect& frame = NSZeroRect);

  // The colour of the text cursor.
  const NSColor& insertionPointColor() const { return insertionPointColor_; }
  virtual void setInsertionPointColor(const NSColor& color);
  NSSize textContainerInset() const { return textInset_; }
  void setTextContainerInset(NSSize inset);

 private:
  NSColor insertionPointColor_ = NSColor::blackColor();
};
