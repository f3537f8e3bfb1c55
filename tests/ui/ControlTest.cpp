// Buttons and pop-up buttons: clicks, states, actions, key equivalents and
// their drawing.
#include <QApplication>
#include <QMenu>

#include "ViewFixtures.h"
#include "ui/TestingPaints.h"

using namespace ws::test;

// These tests click, type at and set buttons, pop-up buttons and text fields in a hosted window,
// then check state, actions sent, drawing operations and repaints. Receiver stands at the far end
// of the actions: it records who sent "pressed:" and, in one log, the order in which item and
// button actions arrive. The button fixture wires its buttons to it, while the repaint fixture
// needs no target and counts paints instead. Drain is called between a change and the check on it
// wherever the result depends on pending events or paints.
class Receiver : public NSObject {
 public:
  std::vector<NSObject*> senders;
  std::vector<std::string> log;
  Receiver() {
    registerAction("pressed:", [this](NSObject* s) {
      senders.push_back(s);
      log.push_back("pressed");
    });
    registerAction("itemChosen:", [this](NSObject*) { log.push_back("item"); });
  }
};

class ButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content = std::make_shared<NSView>(NSRect(0, 0, 300, 200));
    window = HostWindow(nullptr, NSSize(300, 200));
    window->setContentView(content);
    Drain();
  }
  void TearDown() override { CloseAllWindows(); }
  // Each button made here sends "pressed:" to the receiver. The target is passed as a raw pointer,
  // and the fixture's shared pointer keeps the receiver alive for the whole test.
  std::shared_ptr<NSButton> add(NSRect frame) {
    auto b = std::make_shared<NSButton>(frame);
    b->setTarget(receiver.get());
    b->setAction("pressed:");
    content->addSubview(b);
    return b;
  }
  std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
  std::shared_ptr<NSView> content;
  std::shared_ptr<NSWindow> window;
};

TEST_F(ButtonTest, AClickInsideSendsTheActionAndAReleaseOutsideDoesNot) {
  auto button = add(NSRect(10, 10, 80, 30));
  MouseDown(button.get(), NSPoint(5, 5));
  EXPECT_TRUE(button->isHighlighted());
  // The button is 80 wide, so x = 200 lies outside it; 195 is the move from the press at x = 5.
  // The highlight has to go as soon as the pointer leaves, before the release.
  MouseDragged(button.get(), NSPoint(200, 5), 195, 0);
  EXPECT_FALSE(button->isHighlighted());
  MouseUp(button.get(), NSPoint(200, 5));
  EXPECT_TRUE(receiver->senders.empty());
  Click(button.get());
  ASSERT_EQ(receiver->senders.size(), 1u);
  EXPECT_EQ(receiver->senders[0], button.get());
  EXPECT_EQ(button->state(), NSControlStateValueOff);  // a push button keeps its state
  // A disabled button ignores the click, so the count stays at the one sender from before.
  button->setEnabled(false);
  Click(button.get());
  EXPECT_EQ(receiver->senders.size(), 1u);
}

TEST_F(ButtonTest, TogglingTypesFlipTheirStateBeforeTheAction) {
  struct Case {
    NSButtonType type;
    // The states expected after the first and the second click, starting from off. A radio button
    // stays on when clicked again, and a momentary one never keeps an on state.
    std::vector<NSControlStateValue> states;
  } cases[] = {
      {NSButtonTypeToggle, {NSControlStateValueOn, NSControlStateValueOff}},
      {NSButtonTypeSwitch, {NSControlStateValueOn, NSControlStateValueOff}},
      {NSButtonTypePushOnPushOff, {NSControlStateValueOn, NSControlStateValueOff}},
      {NSButtonTypeRadio, {NSControlStateValueOn, NSControlStateValueOn}},
      {NSButtonTypeMomentaryPushIn, {NSControlStateValueOff, NSControlStateValueOff}},
  };
  for (const auto& c : cases) {
    auto button = add(NSRect(10, 10, 80, 30));
    button->setButtonType(c.type);
    for (auto expected : c.states) {
      Click(button.get());
      EXPECT_EQ(button->state(), expected) << c.type;
    }
    // The next case puts its button at the same frame, so this one has to go first or the two
    // would overlap.
    button->removeFromSuperview();
  }
  auto mixed = add(NSRect(10, 10, 80, 30));
  mixed->setButtonType(NSButtonTypeSwitch);
  mixed->setAllowsMixedState(true);
  std::vector<NSControlStateValue> cycle;
  // With mixed state allowed, a switch steps from off to mixed, then on, then off again, so three
  // clicks make one full cycle.
  for (int i = 0; i < 3; ++i) {
    Click(mixed.get());
    cycle.push_back(mixed->state());
  }
  EXPECT_EQ(cycle, (std::vector<NSControlStateValue>{NSControlStateValueMixed, NSControlStateValueOn,
                                                     NSControlStateValueOff}));
}

TEST_F(ButtonTest, WithoutATargetTheActionGoesUpTheResponderChain) {
  auto button = add(NSRect(10, 10, 80, 30));
  button->setTarget(nullptr);
  int handled = 0;
  content->registerAction("pressed:", [&](NSObject*) { ++handled; });
  // The focused view is a child of the content view and has no handler of its own registered here,
  // so the action has to climb from it to the content view to be counted.
  auto focus = std::make_shared<EventProbe>(NSRect(100, 100, 10, 10));
  focus->acceptsFirst = true;
  content->addSubview(focus);
  window->makeFirstResponder(focus.get());
  Click(button.get());
  EXPECT_EQ(handled, 1);
}

TEST_F(ButtonTest, KeyEquivalentsClickTheButtonFromTheKeyboard) {
  auto ok = add(NSRect(10, 10, 80, 30));
  ok->setKeyEquivalent("\r");
  auto quit = add(NSRect(100, 10, 80, 30));
  quit->setKeyEquivalent("q");
  quit->setKeyEquivalentModifierMask(NSEventModifierFlagCommand);
  KeyDown(kVK_Return, "\r");
  ASSERT_EQ(receiver->senders.size(), 1u);
  EXPECT_EQ(receiver->senders[0], ok.get());
  KeyDown(kVK_ANSI_Q, "q");  // without Command: not the equivalent
  EXPECT_EQ(receiver->senders.size(), 1u);
  KeyDown(kVK_ANSI_Q, "q", NSEventModifierFlagCommand);
  ASSERT_EQ(receiver->senders.size(), 2u);
  EXPECT_EQ(receiver->senders[1], quit.get());
  // A hidden button no longer answers its key equivalent. The Return key then finds no taker,
  // which shows as exactly one more beep and no new sender.
  ok->setHidden(true);
  int beeps = Beeps();
  KeyDown(kVK_Return, "\r");
  EXPECT_EQ(receiver->senders.size(), 2u);
  EXPECT_EQ(Beeps(), beeps + 1);
}

TEST_F(ButtonTest, BorderedButtonsDrawTheStylesBezelAndUnborderedOnesOnlyTheirFace) {
  auto push = add(NSRect(10, 10, 80, 30));
  push->setTitle("OK");
  auto ops = Record(push.get(), false);
  ASSERT_FALSE(ops.empty());
  // The bezel has to be the first operation, since the title is drawn on top of it.
  EXPECT_EQ(ops[0].kind, ws::DrawOp::Kind::Control);
  EXPECT_EQ(ops[0].control, "push");
  auto text = OpsOfKind(ops, ws::DrawOp::Kind::Text);
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].text, "OK");
  auto check = add(NSRect(10, 50, 120, 20));
  check->setButtonType(NSButtonTypeSwitch);
  check->setTitle("Don't ask again");
  check->setState(NSControlStateValueOn);
  ops = Record(check.get(), false);
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops[0].control, "checkbox");
  EXPECT_EQ(ops[0].state, 1);
  auto flat = add(NSRect(10, 80, 30, 20));
  flat->setBordered(false);
  flat->setImage(NSImage::imageNamed("red-30x20"));
  flat->setAlternateImage(NSImage::imageNamed("blue-20x15"));
  // Showing state by contents makes the on state swap in the alternate image. With no border there
  // is no bezel operation either, so the image is the single operation in both states.
  flat->buttonCell()->setShowsStateBy(NSContentsCellMask);
  flat->setTitle("");
  ops = Record(flat.get(), false);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].imageName, "red-30x20");
  flat->setState(NSControlStateValueOn);
  ops = Record(flat.get(), false);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].imageName, "blue-20x15");
  EXPECT_TRUE(IsVaried(Grab(content.get())));
}

TEST_F(ButtonTest, PopUpButtonsSelectChooseAndOpenTheDesktopsMenu) {
  auto popup = std::make_shared<NSPopUpButton>(NSRect(10, 10, 120, 26), false);
  content->addSubview(popup);
  popup->addItemsWithTitles({"44.1 kHz", "48 kHz", "96 kHz"});
  // Nothing was selected by hand: the first item added to an empty pop-up becomes the selection.
  EXPECT_EQ(popup->indexOfSelectedItem(), 0);
  popup->selectItemWithTitle("48 kHz");
  EXPECT_EQ(popup->titleOfSelectedItem(), "48 kHz");
  EXPECT_EQ(popup->itemAtIndex(1)->state(), NSControlStateValueOn);
  EXPECT_EQ(popup->itemAtIndex(0)->state(), NSControlStateValueOff);
  popup->setTarget(receiver.get());
  popup->setAction("pressed:");
  popup->itemAtIndex(2)->setAction("itemChosen:");
  popup->itemAtIndex(2)->setTarget(receiver.get());
  // Choosing an item selects it and sends the item's own action first, then the pop-up button's,
  // as the order in the log shows.
  popup->chooseItemAtIndex(2);
  EXPECT_EQ(popup->indexOfSelectedItem(), 2);
  EXPECT_EQ(receiver->log, (std::vector<std::string>{"item", "pressed"}));
  // The selection stays with its item, not its index: removing item 0 moves the selected "96 kHz"
  // from index 2 to 1.
  popup->removeItemAtIndex(0);
  EXPECT_EQ(popup->indexOfSelectedItem(), 1);
  popup->setTitle("192 kHz");  // a pop-up list's title selects or adds the item
  // Two items were left after the removal, and "192 kHz" was not among them, so it is added as the
  // third and selected.
  EXPECT_EQ(popup->numberOfItems(), 3);
  EXPECT_EQ(popup->titleOfSelectedItem(), "192 kHz");

  Click(popup.get());
  Drain();
  // The open menu is looked up as Qt's active popup, which proves that a real QMenu is showing and
  // not only that the button says so.
  auto* open = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->actions().size(), 3);
  EXPECT_TRUE(popup->isMenuOpen());
  open->close();
  Drain();
  EXPECT_FALSE(popup->isMenuOpen());
}

// --- Repaint on set --------------------------------------------------------
// Views set their controls from the model over and over, mostly to what
// they already show: such a set paints nothing, and a set that changes what
// a control shows repaints that control's rectangle and nothing else (the
// views under it paint that rectangle only, and a neighbour not at all).

class ControlRepaintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content = std::make_shared<NSView>(NSRect(0, 0, 300, 200));
    window = HostWindow(nullptr, NSSize(300, 200));
    window->setContentView(content);
    field = std::make_shared<NSTextField>(NSRect(10, 10, 100, 22));
    field->setStringValue("-6.5");
    button = std::make_shared<NSButton>(NSRect(10, 50, 80, 30));
    button->setButtonType(NSButtonTypePushOnPushOff);
    button->setTitle("Mute");
    image = std::make_shared<NSImageView>(NSRect(150, 10, 40, 40));
    neighbour = std::make_shared<NSTextField>(NSRect(150, 100, 80, 22));
    neighbour->setStringValue("Input 2");
    for (const std::shared_ptr<NSView>& v : std::vector<std::shared_ptr<NSView>>{field, button, image, neighbour})
      content->addSubview(v);
    // The first paints of the new window are flushed here, so that a PaintLog made later sees only
    // what the test itself causes.
    Drain();
  }
  void TearDown() override { CloseAllWindows(); }

  std::shared_ptr<NSView> content;
  std::shared_ptr<NSWindow> window;
  std::shared_ptr<NSTextField> field;
  std::shared_ptr<NSButton> button;
  std::shared_ptr<NSImageView> image;
  // Overlaps none of the other three controls, so a paint of it means a repaint reached too far.
  std::shared_ptr<NSTextField> neighbour;
};

TEST_F(ControlRepaintTest, ASameValueSetPaintsNothingAndAChangeRepaintsOnlyItsControlsRectangle) {
  const auto picture = std::make_shared<NSImage>(NSSize(16, 16));
  // The picture is set and painted before the cases run, so that setting it again in the "image"
  // case really is a set to the same value.
  image->setImage(picture);
  Drain();
  struct Case {
    const char* name;
    NSView* control;
    std::function<void()> same;
    std::function<void()> changed;
  };
  // The cases share their controls and run in order, each starting from what the last one left.
  // The first leaves the field at "-6.4", which is why setting the number -6.4 in the second
  // counts as no change. Reordering or inserting a case can turn a "same" set into a real one.
  const std::vector<Case> cases = {
      {"text field string", field.get(), [&] { field->setStringValue("-6.5"); },
       [&] { field->setStringValue("-6.4"); }},
      {"text field number", field.get(), [&] { field->setDoubleValue(-6.4); }, [&] { field->setDoubleValue(-6.3); }},
      {"enabled", field.get(), [&] { field->setEnabled(true); }, [&] { field->setEnabled(false); }},
      {"font", field.get(), [&] { field->setFont(field->font()); },
       [&] { field->setFont(NSFont::boldSystemFontOfSize(9)); }},
      {"alignment", field.get(), [&] { field->setAlignment(field->alignment()); },
       [&] { field->setAlignment(NSTextAlignmentRight); }},
      {"button state", button.get(), [&] { button->setState(NSControlStateValueOff); },
       [&] { button->setState(NSControlStateValueOn); }},
      {"button title", button.get(), [&] { button->setTitle("Mute"); }, [&] { button->setTitle("Solo"); }},
      {"image", image.get(), [&] { image->setImage(picture); }, [&] { image->setImage(nullptr); }},
  };
  ws::test::PaintLog log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the paints of the current set may count, so the log is emptied before the first step;
    // that step must leave it empty for the second.
    log.clear();
    c.same();
    Drain();
    EXPECT_TRUE(log.paints().empty()) << log.paints().size() << " paints";

    c.changed();
    Drain();
    EXPECT_EQ(log.paintsOf(c.control), 1);
    // The painted region must equal the control's rectangle exactly, so painting too little fails
    // as well as painting too much.
    EXPECT_EQ(log.painted(), QRegion(ws::test::PaintLog::RectInWindow(c.control)));
    EXPECT_EQ(log.paintsOf(neighbour.get()), 0);
  }
}

// Stripes of three colours, so a repaint that leaves out part of what
// changed, or draws over its neighbours, shows in the pixels.
class StripedBackdropView : public NSView {
 public:
  using NSView::NSView;
  void drawRect(const NSRect& dirtyRect) override {
    const NSColor colours[] = {NSColor::rgb255(200, 40, 40), NSColor::rgb255(40, 160, 60), NSColor::rgb255(30, 60, 200)};
    // Each stripe is 3 wide and the colours repeat every 9: x = 0, 3 and 6 take colours 0, 1 and
    // 2, and x = 9 takes colour 0 again. The fill is cut to the dirty rectangle, so a partial
    // repaint fills only the part asked for.
    for (int x = 0; x < static_cast<int>(bounds().size.width); x += 3) {
      colours[(x / 3) % 3].setFill();
      NSRectFill(NSRect(x, 0, 3, bounds().size.height).intersection(dirtyRect));
    }
  }
};

// A field that draws only its text (no bezel, border or background) over
// other views repaints where its old and new text lie: the views under it
// paint only that band, and the window then shows what a whole repaint
// would.
TEST_F(ControlRepaintTest, ATextOnlyFieldRepaintsWhereItsOldAndNewTextLieAndShowsWhatAWholeRepaintWould) {
  auto backdrop = std::make_shared<StripedBackdropView>(NSRect(0, 100, 300, 100));
  content->addSubview(backdrop);
  // The label covers y from 130 to 154 and the neighbour ends at 122, so both lie over the
  // backdrop but a repaint of the label alone never needs the neighbour.
  auto label = std::make_shared<NSTextField>(NSRect(40, 130, 160, 24));
  label->setBezeled(false);
  label->setBordered(false);
  label->setDrawsBackground(false);
  label->setEditable(false);
  label->setTextColor(NSColor::rgb255(250, 250, 250));
  label->setFont(NSFont::boldSystemFontOfSize(15));
  label->setPlaceholderString("none");
  content->addSubview(label);
  const QRect labelRect = ws::test::PaintLog::RectInWindow(label.get());

  struct Case {
    const char* name;
    NSTextAlignment alignment;
    NSLineBreakMode mode;
    std::string before, after;
    bool narrower;  // whether less than the field's width repaints
  };
  // The last two cases must fall back to the full width: one text is too long and gets elided, the
  // other holds a combining accent. The rest fit and are plain, so a band around the old and new
  // text is enough.
  const std::vector<Case> cases = {
      {"centred, shorter", NSTextAlignmentCenter, NSLineBreakByTruncatingMiddle, "-12.3", "-6", true},
      {"centred, longer", NSTextAlignmentCenter, NSLineBreakByTruncatingMiddle, "0", "-60.0", true},
      {"centred, to infinity", NSTextAlignmentCenter, NSLineBreakByTruncatingMiddle, "-40", "-\u221E", true},
      {"left", NSTextAlignmentLeft, NSLineBreakByClipping, "Analog 1", "Analog 12", true},
      {"right", NSTextAlignmentRight, NSLineBreakByTruncatingTail, "W", "AVA fj", true},
      {"to the placeholder", NSTextAlignmentCenter, NSLineBreakByClipping, "Input 3", "", true},
      {"from and to nothing shown", NSTextAlignmentLeft, NSLineBreakByClipping, "xyz", " ", true},
      {"elided", NSTextAlignmentCenter, NSLineBreakByTruncatingMiddle, "short",
       "A name far longer than the field can show", false},
      {"not plain", NSTextAlignmentCenter, NSLineBreakByClipping, "abc", "a\u0301bc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    label->setAlignment(c.alignment);
    label->setLineBreakMode(c.mode);
    label->setStringValue(c.before);
    Drain();
    // The log starts after the "before" text has been painted, so it holds only the change to
    // "after".
    ws::test::PaintLog log;
    label->setStringValue(c.after);
    Drain();
    EXPECT_EQ(log.paintsOf(label.get()), 1);
    EXPECT_EQ(log.paintsOf(neighbour.get()), 0);
    const QRegion painted = log.painted();
    EXPECT_TRUE(QRegion(labelRect).contains(painted.boundingRect())) << "painted beyond the field";
    // The field is 160 wide: a narrow repaint has to stay under 152, and a full one has to reach
    // at least 156. The margins leave room for a few pixels at the edges.
    if (c.narrower)
      EXPECT_LT(painted.boundingRect().width(), labelRect.width() - 8);
    else
      EXPECT_GE(painted.boundingRect().width(), labelRect.width() - 4);
    // Compares the window as it stands after the partial repaint with a fresh drawing of the whole
    // of it. Leftovers of the old text or a cut-off glyph would show as differing pixels.
    EXPECT_EQ(ws::test::DifferingPixels(ws::test::ShownPixels(window.get()), ws::test::FreshPixels(window.get())), 0);
  }
}

TEST_F(ControlRepaintTest, EndingAnEditThatChangedNothingShowsTheTextAgain) {
  field->setEditable(true);
  field->setSelectable(true);
  ASSERT_TRUE(window->makeFirstResponder(field.get()));
  Drain();
  // Made after the edit has begun and been drawn, so the paint counted below comes from ending the
  // edit.
  ws::test::PaintLog log;
  window->makeFirstResponder(nullptr);  // ends the edit with the text as it was
  Drain();
  EXPECT_EQ(field->stringValue(), "-6.5");
  // At least one paint is required although the value is the same: the rule that a set to the same
  // value paints nothing must not suppress this one.
  EXPECT_GE(log.paintsOf(field.get()), 1);
}
