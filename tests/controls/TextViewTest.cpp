// Text fields and knob read-outs: their set-up, Option-clicks, the
// Command-key editing shortcuts, double-click editing, drags that turn the
// knob, and the number formatter that judges what is typed.
#include <QApplication>
#include <QClipboard>

#include <cmath>
#include <limits>

#include "ControlFixtures.h"
#include "ControlTestSupport.h"
#include "CustomTextView.h"

using namespace ws::test;
using namespace control_tests;
using namespace control_fixtures;

namespace {

// The owner of a read-out: takes its action when editing ends and reads
// the number the way the views do.
class Owner : public NSObject {
 public:
  // The action reads the field's text through the field's own formatter and adds one entry per
  // ended edit. The entry is empty when the text is no finite number, and also when the sender is
  // not a read-out.
  Owner() {
    registerAction("valueEntered:", [this](NSObject* sender) {
      auto* field = dynamic_cast<CustomTextView_Gain*>(sender);
      ended.push_back(field ? field->myNumberFormatter()->numberFromString(field->stringValue()) : std::nullopt);
    });
  }
  std::vector<std::optional<double>> ended;
};

class ReadOutTest : public ::testing::Test {
 protected:
  // The knob is made first because the read-out is built with a pointer to it. The target and
  // action make the owner hear of ended edits, and setLabel at the end sends the knob's text to
  // the read-out.
  void SetUp() override {
    knob = host.add(std::make_shared<CustomSlider>(NSRect(20, 60, kFilmstripWidth, kFilmstripFrame), kFilmstrip,
                                                   kFilmstripFrame, sliders.get()));
    readOut = host.add(std::make_shared<CustomTextView_Gain>(NSRect(10, 30, 60, 18), knob.get()));
    readOut->setTarget(owner.get());
    readOut->setAction("valueEntered:");
    knob->setLabel(readOut.get());
  }
  // Sends two clicks at the view's centre with click counts 1 and 2, as a real double-click
  // arrives. The flags go with both of them.
  void DoubleClick(const NSView* view, NSEventModifierFlags flags = 0) {
    ClickAt(view, Center(view), flags, 1);
    ClickAt(view, Center(view), flags, 2);
  }
  // Sends one key event per character, so the formatter judges the text after each key and not
  // just at the end. The string is split into bytes, which limits it to ASCII.
  void type(const std::string& text) {
    for (char c : text) KeyDown(kVK_Unmapped, std::string(1, c));
  }
  Host host;
  std::shared_ptr<SliderListener> sliders = std::make_shared<SliderListener>();
  std::shared_ptr<Owner> owner = std::make_shared<Owner>();
  std::shared_ptr<CustomSlider> knob;
  std::shared_ptr<CustomTextView_Gain> readOut;
};

}  // namespace

// The formatter judges in two stages. While typing it lets through unfinished or odd text such as
// "-" or "inf", because a strict check would make many numbers impossible to enter.
// numberFromString then gives a number only for finite decimal text.
TEST(OnlyNumberFormatter, JudgesTypedTextAndShowsNumbersWithOneFractionDigit) {
  OnlyNumberFormatter f;
  // What the single-precision conversion reads whole passes while typing,
  // also infinity, not-a-number, hexadecimal and out-of-range spellings.
  for (const char* ok : {"", "-", "12.", "-3.5", "1e3", "inf", "NaN", "0x1A", "1e39"})
    EXPECT_TRUE(f.isPartialStringValid(ok, nullptr, nullptr)) << ok;
  // Marker texts that show whether a refusal writes to its output arguments. It must leave both
  // alone.
  std::string replacement = "untouched", error = "untouched";
  for (const char* refused : {".", "-.", "1e", " 1", "1 ", "1,5", "+"}) {
    EXPECT_FALSE(f.isPartialStringValid(refused, &replacement, &error)) << refused;
    EXPECT_EQ(replacement, "untouched");
    EXPECT_EQ(error, "untouched");
  }
  EXPECT_FALSE(f.numberFromString("inf"));
  EXPECT_FALSE(f.numberFromString("1e39"));
  EXPECT_FALSE(f.numberFromString("-"));
  EXPECT_EQ(f.numberFromString("-3.5"), -3.5);

  // A read-out may be built without a knob, which is enough for looking at its formatter.
  CustomTextView_Gain readOut(NSRect(0, 0, 60, 18), nullptr);
  auto& formatter = *readOut.myNumberFormatter();
  EXPECT_EQ(readOut.formatter(), readOut.myNumberFormatter());
  EXPECT_EQ(formatter.numberStyle(), NSNumberFormatterDecimalStyle);
  EXPECT_EQ(formatter.maximumFractionDigits(), 1u);
  // At most one fraction digit is shown, with no padding and no thousands separator. A tie goes to
  // the even digit, so 0.25 becomes 0.2, and a value that rounds to zero loses its minus sign, as
  // -0.04 does.
  struct Case {
    double value;
    const char* text;
  } cases[] = {{-12.46, "-12.5"}, {3.0, "3"}, {-0.0, "0"}, {-0.04, "0"}, {1234.5, "1234.5"}, {0.25, "0.2"}};
  for (const auto& c : cases) EXPECT_EQ(formatter.stringFromNumber(c.value), c.text) << c.value;
}

// A plain field can be edited from the start, while the read-out made further down begins locked.
// The read-out's dcEditable flag is the separate permission that lets a double-click unlock it.
TEST(CustomTextView, IsABorderlessCentredOneLineFieldThatSendsItsActionWhenEditingEnds) {
  CustomTextView field(NSRect(0, 0, 80, 16));
  EXPECT_FALSE(field.drawsBackground());
  EXPECT_FALSE(field.isBordered());
  EXPECT_FALSE(field.isBezeled());
  EXPECT_TRUE(field.wantsLayer());
  EXPECT_EQ(field.focusRingType(), NSFocusRingTypeNone);
  EXPECT_EQ(field.alignment(), NSTextAlignmentCenter);
  EXPECT_TRUE(field.cell()->usesSingleLineMode());
  EXPECT_FALSE(field.cell()->wraps());
  EXPECT_FALSE(field.cell()->isScrollable());
  EXPECT_TRUE(field.cell()->truncatesLastVisibleLine());
  EXPECT_EQ(field.lineBreakMode(), NSLineBreakByTruncatingMiddle);
  EXPECT_TRUE(field.cell()->sendsActionOnEndEditing());
  EXPECT_TRUE(field.isEditable());
  EXPECT_EQ(field.commandKey, 0x100000u);
  // This mask is commandKey with the Shift bit added: 0x100000 + 0x20000 = 0x120000.
  EXPECT_EQ(field.commandShiftKey, 0x120000u);

  CustomTextView_Gain readOut(NSRect(0, 0, 60, 18), nullptr);
  EXPECT_FALSE(readOut.isEditable());
  EXPECT_FALSE(readOut.acceptsFirstResponder());
  EXPECT_EQ(readOut.controlSize(), NSControlSizeSmall);
  EXPECT_TRUE(readOut.dcEditable);
}

// Four clicks leave three entries. Shift beside Option is ignored, Command beside Option picks the
// second callback, Command alone runs nothing, and Alt from Qt counts as Option.
TEST(CustomTextView, OptionClicksRunTheirCallbacksAlsoFromRealQtInput) {
  Host host;
  auto field = host.add(std::make_shared<CustomTextView>(NSRect(20, 20, 80, 16)));
  field->setStringValue("Analog 1");
  std::vector<std::string> ran;
  field->optionClickAction = [&] { ran.push_back("option"); };
  field->optionCommandClickAction = [&] { ran.push_back("option+command"); };
  Click(field.get(), NSEventModifierFlagOption | NSEventModifierFlagShift);
  Click(field.get(), NSEventModifierFlagOption | NSEventModifierFlagCommand);
  Click(field.get(), NSEventModifierFlagCommand);
  QtClick(field.get(), Qt::AltModifier);
  EXPECT_EQ(ran, (std::vector<std::string>{"option", "option+command", "option"}));
}

// While a read-out is attached, the knob sends its text there and draws none itself, so the text
// never appears twice. Once the read-out is gone, the knob has to draw its own again.
TEST_F(ReadOutTest, TheKnobsTextShowsInItsReadOutAndTheKnobDrawsNoneOfItsOwn) {
  knob->setStringValue("-12.5");
  EXPECT_EQ(readOut->stringValue(), "-12.5");
  EXPECT_EQ(knob->externalLabel(), readOut.get());
  EXPECT_TRUE(Ops(knob.get(), ws::DrawOp::Kind::Text).empty());
  // Attaching copies the knob's current text.
  auto second = host.add(std::make_shared<CustomTextView_Gain>(NSRect(100, 30, 60, 18), knob.get()));
  knob->setLabel(second.get());
  EXPECT_EQ(second->stringValue(), "-12.5");
  // A read-out that goes away leaves the knob drawing its own text.
  second->removeFromSuperview();
  second.reset();
  EXPECT_EQ(knob->externalLabel(), nullptr);
  knob->setStringValue("-6");
  EXPECT_EQ(Ops(knob.get(), ws::DrawOp::Kind::Text).size(), 1u);
  // Detaching with null is allowed when no label is left. The first read-out lost its link when
  // the second took over, so it still shows -12.5 and never received -6.
  knob->setLabel(nullptr);
  EXPECT_EQ(readOut->stringValue(), "-12.5");
}

TEST_F(ReadOutTest, ADoubleClickMakesTheReadOutEditableAndFirstResponder) {
  knob->setStringValue("-12.5");
  // One click must neither unlock the field nor give it the keyboard.
  Click(readOut.get());
  EXPECT_FALSE(readOut->isEditable());
  EXPECT_FALSE(readOut->isEditing());
  EXPECT_NE(host.window->firstResponder(), readOut.get());

  // A triple click (count 3) or a read-out that may not be edited: no.
  ClickAt(readOut.get(), Center(readOut.get()), 0, 3);
  EXPECT_FALSE(readOut->isEditable());
  readOut->dcEditable = false;
  DoubleClick(readOut.get());
  EXPECT_FALSE(readOut->isEditable());
  // No edit was started, so none may be reported as ended.
  EXPECT_TRUE(owner->ended.empty());

  readOut->dcEditable = true;
  int resets = 0;
  readOut->optionClickAction = [&] { ++resets; };
  // Option does not stand in the way of the double-click: the callback runs and the read-out opens
  // for editing as well.
  DoubleClick(readOut.get(), NSEventModifierFlagOption);
  EXPECT_EQ(resets, 2);  // both releases carried Option
  EXPECT_TRUE(readOut->isEditable());
  EXPECT_EQ(host.window->firstResponder(), readOut.get());
  EXPECT_TRUE(readOut->isEditing());
  EXPECT_EQ(readOut->stringValue(), "-12.5");
}

TEST_F(ReadOutTest, TypingKeepsOnlyNumberTextAndAnEndedEditGivesTheOwnerOnlyAFiniteNumber) {
  DoubleClick(readOut.get());
  ASSERT_TRUE(readOut->isEditing());
  type("-3.5");
  EXPECT_EQ(readOut->stringValue(), "-3.5");
  // Each key is judged by the whole text it would produce. Even "e" is refused, since "-3.5e" is
  // not a complete number, so text with an exponent can be pasted but not typed from left to
  // right.
  type("x e,");
  EXPECT_EQ(readOut->stringValue(), "-3.5");  // each of them refused
  for (const char* pasted : {" 2", "2,5", "1e"}) {
    QApplication::clipboard()->setText(pasted);
    // Everything is selected before the paste, so a refused paste must also leave the selected
    // text in place.
    KeyDown(kVK_ANSI_A, "a", NSEventModifierFlagCommand);
    KeyDown(kVK_ANSI_V, "v", NSEventModifierFlagCommand);
    EXPECT_EQ(readOut->stringValue(), "-3.5") << pasted;
  }
  KeyDown(kVK_Return, "\r");
  ASSERT_EQ(owner->ended.size(), 1u);
  EXPECT_EQ(owner->ended[0], -3.5);

  // Texts the conversion reads whole may stand, but an edit ending on one
  // that is no finite decimal number gives the owner no number.
  for (const char* pasted : {"1e39", "0x1A", "inf"}) {
    // Puts the read-out back to its locked state, so that the double-click below starts a fresh
    // edit as it would for a user.
    readOut->setEditable(false);
    DoubleClick(readOut.get());
    QApplication::clipboard()->setText(pasted);
    KeyDown(kVK_ANSI_A, "a", NSEventModifierFlagCommand);
    KeyDown(kVK_ANSI_V, "v", NSEventModifierFlagCommand);
    EXPECT_EQ(readOut->stringValue(), pasted);
    // Taken just before Return, so the next check shows that this edit sent the action exactly
    // once, even though it yields no number.
    const std::size_t before = owner->ended.size();
    KeyDown(kVK_Return, "\r");
    ASSERT_EQ(owner->ended.size(), before + 1) << pasted;
    EXPECT_FALSE(owner->ended.back()) << pasted;
  }

  // The owner makes it not editable again; a lone minus gives no number.
  readOut->setEditable(false);
  DoubleClick(readOut.get());
  KeyDown(kVK_ANSI_A, "a", NSEventModifierFlagCommand);
  type("-");
  EXPECT_EQ(readOut->stringValue(), "-");
  KeyDown(kVK_Return, "\r");
  // One edit with -3.5, three pasted texts and the lone minus make five, so index 4 is the last.
  ASSERT_EQ(owner->ended.size(), 5u);
  EXPECT_FALSE(owner->ended[4]);
}

// performKeyEquivalent returns true when the read-out has dealt with the key and false when the
// key is left to others. Plain Command shortcuts for editing are claimed, while the shifted one,
// Command-Q and a key without Command are not.
TEST_F(ReadOutTest, CommandKeysGoThroughTheEditActionsAndShiftedOnesToTheFieldsOwnHandling) {
  knob->setStringValue("12.5");
  DoubleClick(readOut.get());
  ASSERT_TRUE(readOut->isEditing());
  // Placed on the clipboard first, so that finding 12.5 there afterwards can only come from the
  // copy.
  QApplication::clipboard()->setText("before");
  auto copy = KeyEvent(NSEventTypeKeyDown, kVK_ANSI_C, "c", NSEventModifierFlagCommand);
  EXPECT_TRUE(readOut->performKeyEquivalent(copy.get()));
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "12.5");  // the selection

  // A text unlike the field's, so that a paste wrongly done by the shifted key would show.
  QApplication::clipboard()->setText("7");
  auto shifted = KeyEvent(NSEventTypeKeyDown, kVK_ANSI_V, "V", NSEventModifierFlagCommand | NSEventModifierFlagShift);
  EXPECT_FALSE(readOut->performKeyEquivalent(shifted.get()));
  EXPECT_EQ(readOut->stringValue(), "12.5");
  auto quit = KeyEvent(NSEventTypeKeyDown, kVK_ANSI_Q, "q", NSEventModifierFlagCommand);
  EXPECT_FALSE(readOut->performKeyEquivalent(quit.get()));
  auto plain = KeyEvent(NSEventTypeKeyDown, kVK_ANSI_V, "v");
  EXPECT_FALSE(readOut->performKeyEquivalent(plain.get()));

  // Through the application: select all, then paste over it.
  KeyDown(kVK_ANSI_A, "a", NSEventModifierFlagCommand);
  KeyDown(kVK_ANSI_V, "v", NSEventModifierFlagCommand);
  EXPECT_EQ(readOut->stringValue(), "7");
  KeyDown(kVK_ANSI_A, "a", NSEventModifierFlagCommand);
  KeyDown(kVK_ANSI_X, "x", NSEventModifierFlagCommand);
  EXPECT_EQ(readOut->stringValue(), "");
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "7");

  // With nobody to take "copy:", the key is the field's own.
  host.window->makeFirstResponder(nullptr);
  EXPECT_FALSE(readOut->performKeyEquivalent(copy.get()));
}

// A drag that starts on the read-out is passed on to its knob and follows the knob's own law. The
// steps of 4 and 6 points add 0.02 and 0.03, so 0.5 ends at 0.55 with two reports. The press alone
// sends none, unlike a press on the knob itself.
TEST_F(ReadOutTest, ADragOnTheReadOutTurnsItsKnobOneReportPerDragEvent) {
  knob->value = 0.5;
  MouseDown(readOut.get(), NSPoint(5, 5));
  EXPECT_TRUE(sliders->values.empty());  // a press on the read-out is not the knob's
  MouseDragged(readOut.get(), NSPoint(5, 10), 0, -4);
  MouseDragged(readOut.get(), NSPoint(5, 16), 0, -6);
  MouseUp(readOut.get(), NSPoint(5, 16));
  EXPECT_DOUBLE_EQ(knob->value, 0.55);
  EXPECT_EQ(sliders->values.size(), 2u);
  EXPECT_FALSE(readOut->isEditing());

  // Real Qt input takes the same road.
  QtPress(readOut.get(), NSPoint(30, 4));
  // Ten points up add another 0.05 to the 0.55 left by the first drag.
  QtMove(readOut.get(), NSPoint(30, 14));
  QtRelease(readOut.get(), NSPoint(30, 14));
  Drain();
  EXPECT_DOUBLE_EQ(knob->value, 0.6);
  QtClick(readOut.get());
  QtClick(readOut.get());
  EXPECT_TRUE(readOut->isEditing());  // a real double-click

  // A pan's read-out drags by the pan's law; one without a knob, nothing.
  auto pan = host.add(std::make_shared<PanSlider>(NSRect(200, 60, 60, 16), "pan-cap-aux", 16, sliders.get()));
  auto panReadOut = host.add(std::make_shared<CustomTextView_Gain>(NSRect(200, 30, 60, 18), pan.get()));
  pan->value = 0.5;
  MouseDown(panReadOut.get(), NSPoint(5, 5));
  // Moves 10 points both ways to tell the laws apart: the pan's horizontal law gives 0.6, where a
  // knob's vertical law would give 0.55.
  MouseDragged(panReadOut.get(), NSPoint(15, 5), 10, -10);
  MouseUp(panReadOut.get(), NSPoint(15, 5));
  EXPECT_DOUBLE_EQ(pan->value, 0.6);
  auto lone = host.add(std::make_shared<CustomTextView_Gain>(NSRect(300, 30, 60, 18), nullptr));
  // Compared with the count so far, since the earlier drags have already filled the shared
  // listener. A read-out without a knob must take the same press, drag and release and add
  // nothing.
  std::size_t before = sliders->values.size();
  MouseDown(lone.get(), NSPoint(5, 5));
  MouseDragged(lone.get(), NSPoint(5, 15), 0, -10);
  MouseUp(lone.get(), NSPoint(5, 15));
  EXPECT_EQ(sliders->values.size(), before);
}
