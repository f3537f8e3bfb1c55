// Modifier clicks on knobs and buttons, and the offline cover of a block
// that takes every press, drag and release over its button, knob and
// read-out.
#include "ButtonVariants.h"
#include "ControlFixtures.h"
#include "ControlTestSupport.h"
#include "CustomTextView.h"

using namespace ws::test;
using namespace control_tests;
using namespace control_fixtures;

namespace {

// A block as the pages build them: a base view holding a button and a knob.
class Block : public CustomNSView {
 public:
  // The order matters: the read-out is built with a pointer to the knob, so the knob has to exist
  // first, and setLabel then ties the knob back to the read-out. The block adds all three as
  // subviews and also keeps them as members, so that the tests can reach them.
  Block(const NSRect& frame, CustomSliderListener* listener) : CustomNSView(frame) {
    button = std::make_shared<CustomButton>(NSRect(10, 10, 40, 20), "48V");
    // Lets a click flip toggleState, so that an unchanged toggleState later shows that no click
    // arrived.
    button->canToggle = true;
    addSubview(button);
    knob = std::make_shared<CustomSlider>(NSRect(60, 10, kFilmstripWidth, kFilmstripFrame), kFilmstrip,
                                          kFilmstripFrame, listener);
    addSubview(knob);
    readOut = std::make_shared<CustomTextView_Gain>(NSRect(40, 70, 60, 18), knob.get());
    knob->setLabel(readOut.get());
    addSubview(readOut);
  }
  std::shared_ptr<CustomButton> button;
  std::shared_ptr<CustomSlider> knob;
  std::shared_ptr<CustomTextView_Gain> readOut;
};

class ModifierCoverTest : public ::testing::Test {
 protected:
  // The two listeners are attached differently: the knob gets its own through the block's
  // constructor, while the button's is appended to its list afterwards.
  void SetUp() override {
    block = host.add(std::make_shared<Block>(NSRect(20, 20, 200, 100), sliders.get()));
    block->button->listeners.push_back(buttons.get());
  }
  // Members are destroyed in reverse order, so the fixture lets go of the block first, then of the
  // listeners, and of the host last.
  Host host;
  std::shared_ptr<SliderListener> sliders = std::make_shared<SliderListener>();
  std::shared_ptr<ButtonListener> buttons = std::make_shared<ButtonListener>();
  std::shared_ptr<Block> block;
};

}  // namespace

// Shift beside Option changes nothing, while Command beside Option selects the other action.
// Command alone and a plain click must leave the string empty.
TEST_F(ModifierCoverTest, OptionClicksOnAKnobRunItsResetActionsAndCommandAloneRunsNeither) {
  const auto opt = NSEventModifierFlagOption, cmd = NSEventModifierFlagCommand, shift = NSEventModifierFlagShift;
  struct Case {
    NSEventModifierFlags flags;
    const char* ran;
  } cases[] = {{opt, "reset"}, {opt | shift, "reset"}, {opt | cmd, "reset all"}, {cmd, ""}, {0, ""}};
  auto& knob = block->knob;
  for (const auto& c : cases) {
    std::string ran;
    // Both actions capture this round's string by reference, so they are set anew in each round
    // before the click.
    knob->optionClickAction = [&] { ran = "reset"; };
    knob->optionCommandClickAction = [&] { ran = "reset all"; };
    Click(knob.get(), c.flags);
    EXPECT_EQ(ran, c.ran) << std::hex << c.flags;
  }
  // A button runs neither and reports the click.
  std::string ran;
  // Set only to show that it stays unused: the click goes to the button's listener instead, with
  // its Option flag intact.
  block->button->optionClickAction = [&] { ran = "reset"; };
  Click(block->button.get(), opt);
  EXPECT_EQ(ran, "");
  ASSERT_EQ(buttons->heard.size(), 1u);
  EXPECT_EQ(buttons->heard[0].flags, opt);
  // Real Qt input: Alt is Option.
  knob->optionClickAction = [&] { ran = "qt reset"; };
  QtClick(knob.get(), Qt::AltModifier);
  EXPECT_EQ(ran, "qt reset");
}

TEST_F(ModifierCoverTest, AnOfflineBlockSwallowsEveryPressDragAndReleaseOverItsControls) {
  block->setOffline(true);
  Drain();
  // Without a visible cover the attempts below would prove nothing, so the test stops here if it
  // is hidden.
  ASSERT_FALSE(block->offlineOverlay->isHidden());
  // Gives the knob a known value without a report to the listener. A drag of -20 that got through
  // would move it to 0.6.
  block->knob->setUIValue(0.5);
  int resets = 0;
  block->knob->optionClickAction = [&] { ++resets; };

  // Tries both roads of input, the synthesized view events and real Qt ones, on all three
  // controls. The clicks with counts 1 and 2 would open the read-out for editing if they reached
  // it.
  auto attempt = [&] {
    Click(block->button.get());
    Click(block->button.get(), NSEventModifierFlagOption);
    MouseDown(block->knob.get(), NSPoint(5, 5));
    MouseDragged(block->knob.get(), NSPoint(5, 5), 0, -20);
    MouseUp(block->knob.get(), NSPoint(5, 5), NSEventModifierFlagOption);
    QtClick(block->button.get());
    QtPress(block->knob.get(), NSPoint(5, 10));
    QtMove(block->knob.get(), NSPoint(5, 30));
    QtRelease(block->knob.get(), NSPoint(5, 30));
    ClickAt(block->readOut.get(), NSPoint(5, 5), 0, 1);
    ClickAt(block->readOut.get(), NSPoint(5, 5), 0, 2);
    MouseDown(block->readOut.get(), NSPoint(5, 5));
    MouseDragged(block->readOut.get(), NSPoint(5, 15), 0, -10);
    MouseUp(block->readOut.get(), NSPoint(5, 15));
    QtClick(block->readOut.get());
    QtClick(block->readOut.get());
    Drain();
  };
  attempt();
  // Also the first click into an inactive window.
  auto other = std::make_shared<NSWindow>(NSRect(900, 100, 50, 50), NSWindowStyleMaskTitled);
  // Making another window key leaves the block's window inactive, and the same attempts are then
  // repeated on it.
  other->makeKeyAndOrderFront();
  attempt();

  EXPECT_FALSE(block->button->toggleState);
  EXPECT_FALSE(block->button->buttonPressed);
  EXPECT_TRUE(buttons->heard.empty());
  EXPECT_DOUBLE_EQ(block->knob->value, 0.5);
  EXPECT_TRUE(sliders->values.empty());
  EXPECT_EQ(resets, 0);
  EXPECT_FALSE(block->readOut->isEditable());
  EXPECT_FALSE(block->readOut->isEditing());

  // The same controls must work again once the cover is gone. Exactly one report also shows that
  // no click was kept back while offline and delivered late.
  block->setOffline(false);
  Drain();
  Click(block->button.get());
  EXPECT_EQ(buttons->heard.size(), 1u);
  ClickAt(block->readOut.get(), NSPoint(5, 5), 0, 2);
  EXPECT_TRUE(block->readOut->isEditing());
}
