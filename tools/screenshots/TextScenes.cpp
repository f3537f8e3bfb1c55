// The window system's text: fields at rest, one being edited through the
// window's field editor, fields with a number formatter, labels and a
// text view that grew to its text.
#include "Screenshots.h"

using namespace screenshots;

namespace {

// The caller gets the field with its default look and may still change it, before or after adding
// it to a view.
std::shared_ptr<NSTextField> Field(NSRect frame, const std::string& text) {
  auto field = std::make_shared<NSTextField>(frame);
  field->setStringValue(text);
  return field;
}

// A value read-out as the control library configures it: borderless,
// centred, white on the dark backdrop, one line.
std::shared_ptr<NSTextField> Readout(NSRect frame, const std::shared_ptr<NSFormatter>& formatter, double value) {
  auto field = std::make_shared<NSTextField>(frame);
  field->setBezeled(false);
  field->setBordered(false);
  field->setDrawsBackground(false);
  field->setFocusRingType(NSFocusRingTypeNone);
  field->setAlignment(NSTextAlignmentCenter);
  field->setTextColor(NSColor::whiteColor());
  field->setFont(NSFont::fontWithName("Helvetica Neue", 11));
  field->cell()->setUsesSingleLineMode(true);
  field->cell()->setLineBreakMode(NSLineBreakByTruncatingMiddle);
  // The formatter goes in before the value, so the number is set on a field that already knows how
  // to write it.
  field->setFormatter(formatter);
  field->setDoubleValue(value);
  return field;
}

ScreenshotScene textFields("text-fields.png", [] {
  auto root = Backdrop(NSSize(480, 300), "Text fields: shown, editing, formatted; labels and a text view");
  root->addSubview(Label("Shown", NSPoint(20, 40)));
  root->addSubview(Field(NSRect(20, 60, 200, 22), "Analog 1"));
  // The text is far wider than 200 points, so truncation in the middle keeps its beginning and its
  // end.
  auto bordered = Field(NSRect(20, 92, 200, 22), "A long channel name that does not fit the field");
  bordered->setBezeled(false);
  bordered->setBordered(true);
  bordered->cell()->setLineBreakMode(NSLineBreakByTruncatingMiddle);
  root->addSubview(bordered);
  // A placeholder is drawn only while the field's string is empty, hence the empty text.
  auto placeholder = Field(NSRect(20, 124, 200, 22), "");
  placeholder->setPlaceholderString("Channel name");
  root->addSubview(placeholder);

  root->addSubview(Label("Editing (the field editor over the field)", NSPoint(250, 40)));
  auto editing = Field(NSRect(250, 60, 200, 22), "Main Mix");
  root->addSubview(editing);

  root->addSubview(Label("Formatted: decimal, 1 fraction digit", NSPoint(20, 170)));
  // One formatter serves all four read-outs. One fraction digit is the maximum, not a minimum:
  // 3.14159 gives 3.1, -12.46 gives -12.5 and 48 stays 48, while 0.25 lies exactly between 0.2 and
  // 0.3 and so depends on the rounding mode.
  auto formatter = std::make_shared<NSNumberFormatter>();
  formatter->setNumberStyle(NSNumberFormatterDecimalStyle);
  formatter->setMaximumFractionDigits(1);
  double values[] = {3.14159, -12.46, 0.25, 48};
  for (int i = 0; i < 4; ++i) {
    // The well is added before its read-out and so lies under it; the read-out draws no background
    // and lets the well's colour through. Wells are 60 wide at steps of 70, and a 16-point
    // read-out starting 2 points down sits centred in 20.
    auto well = std::make_shared<Canvas>(NSRect(20 + i * 70, 190, 60, 20), [](Canvas* c) {
      NSColor::rgb255(37, 37, 40).setFill();
      NSRectFill(c->bounds());
    });
    root->addSubview(well);
    root->addSubview(Readout(NSRect(20 + i * 70, 192, 60, 16), formatter, values[i]));
  }

  root->addSubview(Label("A text view grown to its text", NSPoint(250, 100)));
  // 12 points is only the starting height: the sentence wraps at a width of 200 and needs several
  // lines.
  auto text = std::make_shared<NSText>(NSRect(250, 120, 200, 12));
  text->setDrawsBackground(false);
  text->setTextColor(NSColor::whiteColor());
  text->setFont(NSFont::fontWithName("Helvetica Neue", 12));
  text->setString("Hover your cursor over Marivane Control software features to see a helpful summary in this window.");
  root->addSubview(text);
  auto label = NSTextField::labelWithString("Label: not editable, no bezel");
  label->setTextColor(NSColor::rgb255(166, 167, 170));
  label->setFrameOrigin(NSPoint(250, 240));
  root->addSubview(label);

  // Shown in a window so the editing field has its window's field editor.
  NSSize size = root->frame().size;
  // The window takes the root's own size, so the 480 x 300 layout is kept when the root becomes
  // its content view.
  auto window = std::make_shared<NSWindow>(NSRect(40, 40, size.width, size.height), NSWindowStyleMaskTitled);
  window->setContentView(root);
  window->makeKeyAndOrderFront(nullptr);
  window->makeFirstResponder(editing.get());
  // There is an editor only while the field is being edited. The range is a location and a length:
  // {0, 4} selects "Main" of "Main Mix".
  if (NSText* editor = editing->currentEditor()) editor->setSelectedRange(NSRange{0, 4});
  // Grabbed from the root view, without the title bar, and while the editing is still on.
  QImage image = ws::test::Grab(root.get());
  // Ends the editing before the window is ordered out and released.
  window->makeFirstResponder(nullptr);
  window->orderOut(nullptr);
  ws::test::Drain();
  return image;
});

}  // namespace
