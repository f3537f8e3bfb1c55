// Text views, text fields and their editing through the window's field
// editor, and the number formatter.
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QTest>

#include <cmath>
#include <limits>

#include "ViewFixtures.h"
#include "ui/NSNotificationCenter.h"

using namespace ws::test;

// --- Number formatter ---------------------------------------------------------

TEST(NumberFormatter, DecimalStyleRoundsHalfEvenOnTheShortestFormAndDropsTrailingZeros) {
  NSNumberFormatter f;
  f.setNumberStyle(NSNumberFormatterDecimalStyle);
  f.setMaximumFractionDigits(1);
  // Ties are judged on the shortest decimal that reads back as the double, not on its exact binary
  // value. 0.35 is stored slightly below 0.35 yet counts as a tie and goes to the even 0.4, just
  // as 0.25 goes to 0.2. 9.95 likewise becomes 10.0, then loses its zero. A negative that rounds
  // to zero loses its sign.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {3.14159, "3.1"}, {0.25, "0.2"},   {0.35, "0.4"},  {2.96, "3"},          {-12.5, "-12.5"},
      {-0.04, "0"},     {-0.0, "0"},     {100, "100"},   {1234567.25, "1234567.2"},
      {9.95, "10"},     {1e21, "1000000000000000000000"}, {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "\u221E"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.stringFromNumber(c.value), c.text) << c.value;

  // The settings add up on the same formatter, so one fraction digit and half-even rounding still
  // apply below.
  f.setUsesGroupingSeparator(true);
  EXPECT_EQ(f.stringFromNumber(1234567.25), "1,234,567.2");
  EXPECT_EQ(f.stringFromNumber(999), "999");
  f.setMinimumFractionDigits(2);
  // Raising the minimum to 2 lifts the maximum, which was 1, so that the two cannot contradict
  // each other.
  EXPECT_EQ(f.maximumFractionDigits(), 2u);
  EXPECT_EQ(f.stringFromNumber(2), "2.00");

  NSNumberFormatter plain;  // no style: whole numbers
  // Ties go to the even neighbour here too: 2.5 falls to 2 while 3.5 rises to 4.
  EXPECT_EQ(plain.stringFromNumber(2.5), "2");
  EXPECT_EQ(plain.stringFromNumber(3.5), "4");
}

TEST(NumberFormatter, NumberFromStringReadsOnlyAWholeFiniteNumber) {
  NSNumberFormatter f;
  f.setNumberStyle(NSNumberFormatterDecimalStyle);
  struct Case {
    const char* text;
    // An empty optional means the text is refused. Stray spaces, a lone sign or point, an exponent
    // without digits and a value too large for a double are all refused, not read in part or as
    // infinity.
    std::optional<double> value;
  } cases[] = {
      {"12", 12.0},   {"-3.5", -3.5}, {"12.", 12.0},         {".5", 0.5},         {"+2", 2.0},
      {"1e3", 1000.0}, {"1E-2", 0.01}, {"", std::nullopt},   {"-", std::nullopt}, {".", std::nullopt},
      {"1e", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1,5", std::nullopt},
      {"inf", std::nullopt}, {"nan", std::nullopt}, {"0x1A", std::nullopt}, {"1e400", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(f.numberFromString(c.text), c.value) << c.text;
  // The comma is accepted once grouping is on; without it "1,5" was refused above.
  f.setUsesGroupingSeparator(true);
  EXPECT_EQ(f.numberFromString("1,234.5"), 1234.5);
}

// --- Text views --------------------------------------------------------------------

TEST(TextView, GrowsDownwardsInAFlippedViewToShowEveryLineButNeverBelowItsFirstHeight) {
  // In a flipped view the origin is the top edge, so a text that grows downwards can keep its
  // origin while its height changes.
  auto host = std::make_shared<FlippedView>(NSRect(0, 0, 300, 200));
  auto text = std::make_shared<NSText>(NSRect(20, 40, 120, 12));
  host->addSubview(text);
  text->setFont(NSFont::fontWithName("Helvetica Neue", 12));
  text->setString("Hover your cursor over the controls to see a helpful summary in this window.");
  EXPECT_EQ(text->frame().origin, NSPoint(20, 40));
  EXPECT_EQ(text->frame().size.width, 120);
  // The sentence needs more than three lines at a width of 120, so the height must pass 36; the
  // exact figure depends on the font.
  EXPECT_GT(text->frame().size.height, 3 * 12);
  // Back to one line: one line high (an empty text still has one).
  double lineHeight = text->font()->lineHeight();
  text->setString("");
  // The height falls back to one line, but not below the 12 points the view was created with. The
  // tolerance of 1 allows for rounding.
  EXPECT_NEAR(text->frame().size.height, std::max(12.0, lineHeight), 1);
  // With vertical resizing off, the long text that wrapped onto several lines before must leave
  // the height alone.
  text->setVerticallyResizable(false);
  double fixed = text->frame().size.height;
  text->setString("Hover your cursor over the controls to see a helpful summary in this window.");
  EXPECT_EQ(text->frame().size.height, fixed);
  // A text view made taller than its text keeps its height.
  auto tall = std::make_shared<NSText>(NSRect(0, 0, 120, 60));
  tall->setString("Unit A");
  // The height given at creation is the lower bound, so a single line does not shrink the view
  // from 60.
  EXPECT_EQ(tall->frame().size.height, 60);
}

TEST(TextView, DrawsItsTextInsideThePaddingOnItsBackgroundOnlyWhenAsked) {
  auto text = std::make_shared<NSText>(NSRect(0, 0, 200, 20));
  text->setString("Hover Help");
  text->setTextColor(NSColor::rgb255(188, 190, 192));
  text->setAlignment(NSTextAlignmentCenter);
  auto ops = Record(text.get());
  // The background is drawn by default, which makes the missing fill after
  // setDrawsBackground(false) meaningful.
  ASSERT_EQ(OpsOfKind(ops, ws::DrawOp::Kind::FillRect).size(), 1u);
  text->setDrawsBackground(false);
  ops = Record(text.get());
  EXPECT_TRUE(OpsOfKind(ops, ws::DrawOp::Kind::FillRect).empty());
  auto texts = OpsOfKind(ops, ws::DrawOp::Kind::Text);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "Hover Help");
  // The text starts at the line padding, not at the view's edge; the constant is used so that the
  // test follows a changed padding.
  EXPECT_EQ(texts[0].rect.origin.x, NSText::kLineFragmentPadding);
  EXPECT_EQ(texts[0].alignment, NSTextAlignmentCenter);
  EXPECT_TRUE(SameColor(texts[0].color, 188, 190, 192));
}

TEST(TextView, ASelectableTextCopiesWhatIsSelected) {
  auto text = std::make_shared<NSTextView>(NSRect(0, 0, 200, 20));
  text->setString("Zelnar Marivane");
  text->setEditable(false);
  // Location 7 skips the first word and its space; the 8 characters after it are the second word.
  text->setSelectedRange(NSRange{7, 8});
  EXPECT_TRUE(NSApp->sendAction("copy:", text.get(), nullptr));
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "Marivane");
  // Everything is selected first, so the cut has something to take and fails just because the view
  // is not editable.
  text->selectAll(nullptr);
  text->cut(nullptr);  // not editable: nothing is cut
  EXPECT_EQ(text->string(), "Zelnar Marivane");
  text->setSelectable(false);
  EXPECT_FALSE(text->acceptsFirstResponder());
}

// --- Text fields ----------------------------------------------------------------------

namespace {

// Serves as both action target and delegate of the fields, so one object shows what was sent, how
// often and in which order.
class Receiver : public NSObject, public NSTextFieldDelegate {
 public:
  Receiver() {
    registerAction("ended:", [this](NSObject* sender) { actions.push_back(sender); });
  }
  void controlTextDidBeginEditing(const NSNotification&) override { log.push_back("begin"); }
  void controlTextDidChange(const NSNotification&) override { log.push_back("change"); }
  void controlTextDidEndEditing(const NSNotification& n) override {
    log.push_back("end");
    movement = -1;
    // The user info may be null and the key may be missing, and either leaves movement at -1. The
    // number is borrowed from the dictionary and must not be released.
    if (CFDictionaryRef info = n.userInfo()) {
      auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(info, CFSTR("NSTextMovement")));
      long value = 0;
      if (number && CFNumberGetValue(number, kCFNumberLongType, &value)) movement = value;
    }
    endObject = n.object();
  }
  // Senders are kept as bare pointers for comparing with a field; they do not keep it alive.
  std::vector<NSObject*> actions;
  std::vector<std::string> log;
  // -2 means no end notification has come; -1 means one came without a movement.
  long movement = -2;
  const void* endObject = nullptr;
};

// A formatter that takes numbers being typed and notes what it is asked.
class TypingFormatter : public NSNumberFormatter {
 public:
  bool isPartialStringValid(const std::string& partial, std::string*, std::string*) const override {
    asked.push_back(partial);
    // Unfinished input must pass or it could never be typed: an empty text, a lone minus, a
    // trailing point. "1e" is refused because it is no number yet, so an exponent cannot be typed
    // key by key. The empty check comes first, which keeps back() off an empty string.
    return partial.empty() || partial == "-" || numberFromString(partial).has_value() ||
           (partial.back() == '.' && numberFromString(partial.substr(0, partial.size() - 1)).has_value());
  }
  // Mutable because the formatter is asked through a const method.
  mutable std::vector<std::string> asked;
};

class TextFieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content = std::make_shared<NSView>(NSRect(0, 0, 300, 200));
    window = HostWindow(nullptr, NSSize(300, 200));
    window->setContentView(content);
    field = add(NSRect(20, 150, 120, 22));
    other = add(NSRect(20, 100, 120, 22));
    // Tab order for the test that leaves the field by keyboard; field leads to other.
    field->setNextKeyView(other.get());
    Drain();
  }
  void TearDown() override { CloseAllWindows(); }
  std::shared_ptr<NSTextField> add(NSRect frame) {
    auto f = std::make_shared<NSTextField>(frame);
    // The same receiver serves both fields, so a test that lets the second one start or end
    // editing finds its calls in the same lists.
    f->setTarget(receiver.get());
    f->setAction("ended:");
    f->setDelegate(receiver.get());
    content->addSubview(f);
    return f;
  }
  // A line edit that exists but is hidden counts as none, so null means that no editor is showing
  // in the field.
  QLineEdit* lineEdit(const std::shared_ptr<NSTextField>& f) {
    auto* edit = WidgetOf(f)->findChild<QLineEdit*>();
    return edit && edit->isVisible() ? edit : nullptr;
  }
  void type(const std::string& text) {
    // Sends one key press for each byte, so the text must be plain ASCII; a longer UTF-8 character
    // would be split.
    for (char c : text) KeyDown(kVK_Unmapped, std::string(1, c));
  }
  // Declared before the window and the views so that it is destroyed after them, as the fields are
  // given it as a bare pointer.
  std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
  std::shared_ptr<NSView> content;
  std::shared_ptr<NSWindow> window;
  std::shared_ptr<NSTextField> field, other;
};

}  // namespace

TEST_F(TextFieldTest, AFormatterShowsValuesInItsFormAndReadsThemBack) {
  auto formatter = std::make_shared<NSNumberFormatter>();
  formatter->setNumberStyle(NSNumberFormatterDecimalStyle);
  formatter->setMaximumFractionDigits(1);
  field->setFormatter(formatter);
  field->setDoubleValue(3.14159);
  EXPECT_EQ(field->stringValue(), "3.1");
  // The value is read back from the shown text, so digits the formatter dropped are gone: 3.1, not
  // 3.14159.
  EXPECT_DOUBLE_EQ(field->doubleValue(), 3.1);
  // Text that reads as a number is put into the formatter's form as well, here rounded from two
  // fraction digits to one.
  field->setStringValue("-12.46");
  EXPECT_EQ(field->stringValue(), "-12.5");
  field->setStringValue("OFF");  // not a number: shown as given
  EXPECT_EQ(field->stringValue(), "OFF");
  // Text that is no number reads as 0 but stays on show, as the recorded drawing confirms.
  EXPECT_EQ(field->doubleValue(), 0);
  auto texts = OpsOfKind(Record(field.get()), ws::DrawOp::Kind::Text);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "OFF");

  other->setStringValue("2.5 dB");  // no formatter: the leading number
  EXPECT_EQ(other->doubleValue(), 2.5);
  EXPECT_EQ(other->intValue(), 2);
}

TEST_F(TextFieldTest, EditingStartsWithFirstResponderAndTheEditorLiesOverTheFieldWithItsText) {
  field->setStringValue("Analog 1");
  EXPECT_EQ(field->currentEditor(), nullptr);
  ASSERT_TRUE(window->makeFirstResponder(field.get()));
  ASSERT_TRUE(field->isEditing());
  NSText* editor = field->currentEditor();
  ASSERT_NE(editor, nullptr);
  // The field has no editor of its own; it borrows the one the window shares among its fields.
  // Passing false asks for it without creating one.
  EXPECT_EQ(editor, window->fieldEditor(false, nullptr));
  EXPECT_TRUE(editor->isFieldEditor());
  EXPECT_NE(dynamic_cast<NSTextView*>(window->fieldEditor(false, nullptr)), nullptr);
  QLineEdit* edit = lineEdit(field);
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->text(), "Analog 1");
  // Focus by program selects the whole text, so the typing below replaces it instead of adding to
  // it.
  EXPECT_EQ(edit->selectedText(), "Analog 1");
  EXPECT_TRUE(WidgetOf(field)->rect().contains(edit->geometry().center()));
  // The field draws no text of its own under the editor.
  EXPECT_TRUE(OpsOfKind(Record(field.get()), ws::DrawOp::Kind::Text).empty());
  type("Mic");
  EXPECT_EQ(field->stringValue(), "Mic");
  EXPECT_EQ(editor->string(), "Mic");
  // The begin notice comes with the first edit, ahead of its change, and each of the three keys
  // adds one change.
  EXPECT_EQ(receiver->log, (std::vector<std::string>{"begin", "change", "change", "change"}));
}

TEST_F(TextFieldTest, ReturnEndsEditingSendingTheActionAndTellingTheDelegateOnce) {
  window->makeFirstResponder(field.get());
  type("12");
  KeyDown(kVK_Return, "\r");
  EXPECT_FALSE(field->isEditing());
  EXPECT_EQ(lineEdit(field), nullptr);
  EXPECT_EQ(field->stringValue(), "12");
  // Return sends the action by itself; nothing here switches on sending at the end of editing.
  ASSERT_EQ(receiver->actions.size(), 1u);
  EXPECT_EQ(receiver->actions[0], field.get());
  EXPECT_EQ(std::count(receiver->log.begin(), receiver->log.end(), "end"), 1);
  EXPECT_EQ(receiver->movement, NSTextMovementReturn);
  EXPECT_EQ(receiver->endObject, field.get());
  // The field stays first responder without editing; leaving it now says
  // nothing more.
  EXPECT_EQ(window->firstResponder(), field.get());
  window->makeFirstResponder(other.get());
  EXPECT_EQ(receiver->actions.size(), 1u);
  EXPECT_EQ(std::count(receiver->log.begin(), receiver->log.end(), "end"), 1);
  auto texts = OpsOfKind(Record(field.get()), ws::DrawOp::Kind::Text);
  ASSERT_EQ(texts.size(), 1u);
  // With the editor gone the field draws its text itself again.
  EXPECT_EQ(texts[0].text, "12");
}

TEST_F(TextFieldTest, AnotherFirstResponderEndsEditingAndSendsTheActionWhenTheCellAsks) {
  struct Case {
    bool sendsOnEnd;
    std::size_t actions;
  } cases[] = {{false, 0}, {true, 1}};
  for (const auto& c : cases) {
    // Both cases share the fixture's fields and receiver, so what the first one left must go
    // before counting.
    receiver->actions.clear();
    receiver->log.clear();
    field->cell()->setSendsActionOnEndEditing(c.sendsOnEnd);
    window->makeFirstResponder(field.get());
    // On the second pass the field already holds "7". Starting to edit selects it, so the key
    // replaces it and the text is "7", not "77".
    type("7");
    window->makeFirstResponder(other.get());
    EXPECT_FALSE(field->isEditing());
    EXPECT_TRUE(other->isEditing());
    EXPECT_EQ(field->stringValue(), "7");
    EXPECT_EQ(receiver->actions.size(), c.actions);
    EXPECT_EQ(std::count(receiver->log.begin(), receiver->log.end(), "end"), 1);
    EXPECT_EQ(receiver->movement, NSTextMovementOther);
    // Ends the other field's session now. Otherwise its end notice would come after the next case
    // has cleared the log and make the count 2.
    window->makeFirstResponder(nullptr);
  }
}

TEST_F(TextFieldTest, TabEndsEditingAndMovesToTheNextKeyView) {
  field->cell()->setSendsActionOnEndEditing(true);
  window->makeFirstResponder(field.get());
  // Nothing has been typed; the end notice and the action are sent all the same.
  KeyDown(kVK_Tab, "\t");
  EXPECT_FALSE(field->isEditing());
  EXPECT_EQ(window->firstResponder(), other.get());
  EXPECT_TRUE(other->isEditing());
  // The other field has begun a session by now, but beginning does not touch movement, so this
  // still tells how the first field was left.
  EXPECT_EQ(receiver->movement, NSTextMovementTab);
  EXPECT_EQ(receiver->actions.size(), 1u);
}

TEST_F(TextFieldTest, LeavingTheWindowOrHidingEndsEditing) {
  window->makeFirstResponder(field.get());
  field->setHidden(true);
  EXPECT_FALSE(field->isEditing());
  field->setHidden(false);
  window->makeFirstResponder(field.get());
  field->removeFromSuperview();
  EXPECT_FALSE(field->isEditing());
  // One end for each of the two sessions, the hidden one and the removed one, though neither saw a
  // key.
  EXPECT_EQ(std::count(receiver->log.begin(), receiver->log.end(), "end"), 2);
  // A field that goes away while another holds the editor leaves it whole.
  window->makeFirstResponder(other.get());
  // Drops the fixture's pointer to the field already taken out of the window; field is null from
  // here on.
  field.reset();
  type("x");
  EXPECT_EQ(other->stringValue(), "x");
}

TEST_F(TextFieldTest, TheFormatterJudgesEveryEditAndARefusedEditLeavesTheText) {
  auto formatter = std::make_shared<TypingFormatter>();
  formatter->setNumberStyle(NSNumberFormatterDecimalStyle);
  formatter->setMaximumFractionDigits(1);
  field->setFormatter(formatter);
  field->setStringValue("");
  window->makeFirstResponder(field.get());
  type("1");
  // "1e" is refused and the text stays "1". The list of questions shows that the formatter was
  // asked, not that the key got lost.
  type("e");
  EXPECT_EQ(field->stringValue(), "1");
  EXPECT_NE(std::find(formatter->asked.begin(), formatter->asked.end(), "1e"), formatter->asked.end());
  // Judged key by key: "1." passes as unfinished, "1.5" is a number, "1.5x" is refused and leaves
  // "1.5".
  type(".5x");
  EXPECT_EQ(field->stringValue(), "1.5");
  // Two deletions go through "1." to "1", and both of those are texts the formatter accepts.
  KeyDown(kVK_Delete, "\x7f");
  KeyDown(kVK_Delete, "\x7f");
  EXPECT_EQ(field->stringValue(), "1");
  // A paste goes through the formatter too.
  QApplication::clipboard()->setText("abc");
  NSApp->sendAction("paste:", nullptr, nullptr);
  EXPECT_EQ(field->stringValue(), "1");
  // The paste is judged as the whole text it would give. "1abc" was refused above; "125" is a
  // number, with the cursor still behind the 1.
  QApplication::clipboard()->setText("25");
  NSApp->sendAction("paste:", nullptr, nullptr);
  EXPECT_EQ(field->stringValue(), "125");
  KeyDown(kVK_Return, "\r");
  EXPECT_EQ(field->stringValue(), "125");
  EXPECT_EQ(field->doubleValue(), 125);
}

TEST_F(TextFieldTest, AFormatterMayReplaceTheTextItRefuses) {
  class Upper : public NSFormatter {
   public:
    // Returning false with a replacement filled in puts that text in the field; TypingFormatter
    // leaves it unset, and there a refusal keeps the old text.
    bool isPartialStringValid(const std::string& partial, std::string* replacement, std::string*) const override {
      std::string upper = partial;
      // The cast to unsigned char is needed because toupper is undefined for negative values,
      // which a plain char may hold.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (upper == partial) return true;
      *replacement = upper;
      return false;
    }
  };
  field->setFormatter(std::make_shared<Upper>());
  field->setStringValue("");
  window->makeFirstResponder(field.get());
  // "a" becomes "A", then the next key offers "Ab", which becomes "AB".
  type("ab");
  EXPECT_EQ(field->stringValue(), "AB");
}

TEST_F(TextFieldTest, EditingActionsReachTheEditorThroughTheResponderChain) {
  field->setStringValue("Analog 1");
  window->makeFirstResponder(field.get());
  // The target found is the field, not the editor; the field hands the action on while it is being
  // edited.
  ASSERT_EQ(NSApp->targetForAction("copy:"), field.get());
  // Emptied so that the check below cannot pass on text left by something earlier.
  QApplication::clipboard()->clear();
  EXPECT_TRUE(NSApp->sendAction("copy:", nullptr, field.get()));
  EXPECT_EQ(QApplication::clipboard()->text(), "Analog 1");
  field->currentEditor()->setSelectedRange(NSRange{0, 6});
  EXPECT_EQ(field->currentEditor()->selectedRange(), (NSRange{0, 6}));
  EXPECT_TRUE(NSApp->sendAction("cut:", nullptr, nullptr));
  // The first six characters go to the clipboard and the space and digit stay. Selecting that rest
  // and pasting then leaves just the cut word.
  EXPECT_EQ(field->stringValue(), " 1");
  EXPECT_EQ(QApplication::clipboard()->text(), "Analog");
  EXPECT_TRUE(NSApp->sendAction("selectAll:", nullptr, nullptr));
  EXPECT_TRUE(NSApp->sendAction("paste:", nullptr, nullptr));
  EXPECT_EQ(field->stringValue(), "Analog");
  // Not editing: the field answers none of them.
  KeyDown(kVK_Return, "\r");
  // After Return the field is still first responder, but without a session it has no selection to
  // act on, so no target is found.
  EXPECT_FALSE(NSApp->sendAction("copy:", nullptr, nullptr));
}

TEST_F(TextFieldTest, CommandCWhileEditingCopiesTheSelectionAndOtherCommandKeysGoToTheMenu) {
  class Shell : public NSObject {
   public:
    Shell() {
      registerAction("saveSnapshot:", [this](NSObject*) { ++saves; });
    }
    int saves = 0;
  };
  auto shell = std::make_shared<Shell>();
  auto menu = std::make_shared<NSMenu>("Main Menu");
  auto file = menu->addItemWithTitle("File", "", "");
  file->setSubmenu(std::make_shared<NSMenu>("File"));
  // The item is tied to the key "s" and sends straight to the shell, so the count rises without
  // help from the responder chain.
  file->submenu()->addItemWithTitle("Save...", "saveSnapshot:", "s")->setTarget(shell.get());
  NSApp->setMainMenu(menu);
  field->setStringValue("Main 1");
  window->makeFirstResponder(field.get());
  field->currentEditor()->setSelectedRange(NSRange{0, 4});
  QApplication::clipboard()->clear();
  KeyDown(kVK_ANSI_C, "c", NSEventModifierFlagCommand);
  // The menu has no item for "c", so the copy comes from the field being edited.
  EXPECT_EQ(QApplication::clipboard()->text(), "Main");
  KeyDown(kVK_ANSI_S, "s", NSEventModifierFlagCommand);
  EXPECT_EQ(shell->saves, 1);
  // The command key must not also be typed: the selected word would have been replaced by "s".
  EXPECT_EQ(field->stringValue(), "Main 1");
  // The application outlives this test while the shell does not, so the menu that targets it is
  // taken away first.
  NSApp->setMainMenu(nullptr);
}

TEST_F(TextFieldTest, RealQtKeysAtTheLineEditTravelThroughTheWindowSystem) {
  std::vector<std::string> seen;
  auto monitor = NSEvent::addLocalMonitorForEventsMatchingMask(NSEventMaskKeyDown, [&](const std::shared_ptr<NSEvent>& e) {
    seen.push_back(e->characters());
    // Returning null stops the event and returning it lets it go on. The monitor therefore sees
    // all three keys, but the field gets just "a" and "b".
    return e->characters() == "x" ? nullptr : e;  // swallows x
  });
  window->makeFirstResponder(field.get());
  QLineEdit* edit = lineEdit(field);
  ASSERT_NE(edit, nullptr);
  // These are real Qt key events sent to the line edit, unlike the KeyDown helper used by the
  // other tests. They must still pass the monitor, once each, before they change the text.
  QTest::keyClicks(edit, "axb");
  EXPECT_EQ(field->stringValue(), "ab");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "x", "b"}));
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_FALSE(field->isEditing());
  EXPECT_EQ(receiver->actions.size(), 1u);
  // The monitor's callback holds a reference to the local list, so it must be removed before the
  // test returns.
  NSEvent::removeMonitor(monitor);
}

TEST_F(TextFieldTest, AClickStartsEditingAtThePointerAndFieldsThatAreNotSelectableTakeNoFocus) {
  field->setStringValue("Analog 1");
  Click(field.get());
  ASSERT_TRUE(field->isEditing());
  EXPECT_EQ(window->firstResponder(), field.get());
  EXPECT_EQ(field->currentEditor()->selectedRange().length, 0u);  // a cursor, not the whole text
  ClickAt(field.get(), NSPoint(10, 11), 0, 2);                   // a double-click selects a word
  EXPECT_GT(field->currentEditor()->selectedRange().length, 0u);

  auto label = NSTextField::labelWithString("Unit A");
  content->addSubview(label);
  EXPECT_FALSE(label->isBezeled());
  // The label was given no frame, so its width must come from its text.
  EXPECT_GT(label->frame().size.width, 0);
  Click(label.get());
  EXPECT_FALSE(label->isEditing());
  // Clicking the label neither starts editing nor takes the focus from the field that had it.
  EXPECT_EQ(window->firstResponder(), field.get());
  EXPECT_TRUE(OpsOfKind(Record(label.get()), ws::DrawOp::Kind::FillRect).empty());
}

TEST_F(TextFieldTest, ASelectableFieldThatIsNotEditableBecomesEditableWithoutANewSession) {
  field->setStringValue("-12.5");
  field->setEditable(false);
  field->cell()->setSendsActionOnEndEditing(true);
  // Switching editing off leaves the field selectable, so it still takes focus and opens a session
  // for selecting and copying.
  EXPECT_TRUE(field->isSelectable());
  window->makeFirstResponder(field.get());
  ASSERT_TRUE(field->isEditing());
  type("9");
  EXPECT_EQ(field->stringValue(), "-12.5");  // read-only
  // A read-only session ends without a word.
  window->makeFirstResponder(other.get());
  // Nothing is sent even though the cell asks for the action at the end of editing; a read-only
  // session counts as no edit.
  EXPECT_TRUE(receiver->actions.empty());
  EXPECT_TRUE(receiver->log.empty());
  window->makeFirstResponder(field.get());
  field->setEditable(true);
  // Asking again for the responder the window already has is what lets the open session take up
  // the new editable state.
  window->makeFirstResponder(field.get());  // already first responder
  type("9");
  // The text was still selected from the start of the session, so the key replaces all of it.
  EXPECT_EQ(field->stringValue(), "9");
  KeyDown(kVK_Return, "\r");
  EXPECT_EQ(receiver->actions.size(), 1u);
}

TEST_F(TextFieldTest, TheFieldEditorIsATextViewWhoseInsertionPointColourCanBeSet) {
  // Passing true creates the editor if needed, so it can be set up before any field is edited.
  auto* editor = dynamic_cast<NSTextView*>(window->fieldEditor(true, nullptr));
  ASSERT_NE(editor, nullptr);
  editor->setInsertionPointColor(NSColor::whiteColor());
  EXPECT_EQ(editor->insertionPointColor(), NSColor::whiteColor());
  // Asking on behalf of a field gives the same object, so the colour set above is there when that
  // field is edited.
  EXPECT_EQ(window->fieldEditor(true, field.get()), editor);
}

TEST_F(TextFieldTest, CellSettingsShapeTheDrawing) {
  field->setStringValue("Analog 1 and a very long name that will not fit");
  field->setBezeled(false);
  field->setBordered(false);
  field->setDrawsBackground(false);
  field->setAlignment(NSTextAlignmentCenter);
  field->setLineBreakMode(NSLineBreakByTruncatingMiddle);
  field->setTextColor(NSColor::whiteColor());
  auto ops = Record(field.get());
  EXPECT_TRUE(OpsOfKind(ops, ws::DrawOp::Kind::FillRect).empty());
  auto texts = OpsOfKind(ops, ws::DrawOp::Kind::Text);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].lineBreakMode, NSLineBreakByTruncatingMiddle);
  EXPECT_EQ(texts[0].alignment, NSTextAlignmentCenter);
  // Without a border the text is inset 2 points on the left and right: 120 - 4 = 116 wide, at the
  // full height of 22.
  EXPECT_EQ(texts[0].rect, NSRect(2, 0, 116, 22));
  EXPECT_TRUE(SameColor(texts[0].color, 255, 255, 255));

  field->setDrawsBackground(true);
  field->setBackgroundColor(NSColor::blackColor());
  field->setBordered(true);
  field->cell()->setWraps(true);
  ops = Record(field.get());
  auto fills = OpsOfKind(ops, ws::DrawOp::Kind::FillRect);
  ASSERT_FALSE(fills.empty());
  // The background must be the first fill, as anything filled before it would be covered.
  EXPECT_TRUE(SameColor(fills[0].color, 0, 0, 0));
  texts = OpsOfKind(ops, ws::DrawOp::Kind::Text);
  ASSERT_EQ(texts.size(), 1u);
  // Wrapping wins over the truncating mode set earlier, which is still set on the field.
  EXPECT_EQ(texts[0].lineBreakMode, NSLineBreakByWordWrapping);
  // The border takes 1 more point on each side, so x goes from 2 to 3, the width from 116 to 114
  // and the height from 22 to 20.
  EXPECT_EQ(texts[0].rect, NSRect(3, 1, 114, 20));

  auto grab = Grab(field.get());
  EXPECT_TRUE(IsVaried(grab));
}
