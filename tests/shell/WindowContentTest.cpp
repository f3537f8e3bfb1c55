// The main window's content views on their own: the scroller, the label
// column holder, the page containers without units, a strip's mixer view
// steps and the header bar.
#include "ChannelHeader.h"
#include "ImageViews.h"
#include "MainWindowView.h"
#include "MixerChannelStripView.h"
#include "ShellEnvironment.h"

// The file's own helpers, apart from those of the other files built with it.
namespace shelltest::window_content_test {
namespace {

TEST(ScrollerTest, KnobIsInsetAcrossABlackTrackAndATrackWithoutKnobHasTheWindowsColour) {
  auto scroll = std::make_shared<MainWindowView>();
  auto* scroller = dynamic_cast<CustomScroller*>(scroll->verticalScroller());
  ASSERT_TRUE(scroller);
  EXPECT_TRUE(scroller->vertical);
  EXPECT_EQ(scroll->scrollerStyle(), NSScrollerStyleLegacy);
  EXPECT_FALSE(scroll->hasHorizontalScroller());
  auto page = std::make_shared<MixerMainView>();
  auto* horizontal = dynamic_cast<CustomScroller*>(page->horizontalScroller());
  ASSERT_TRUE(horizontal);
  EXPECT_FALSE(horizontal->vertical);
  EXPECT_FALSE(page->hasVerticalScroller());

  // A document three times the view's height: a knob, inset by 3 across.
  auto plain = std::make_shared<NSScrollView>(NSRect(0, 0, 300, 200));
  auto own = std::make_shared<CustomScroller>();
  plain->setHasVerticalScroller(true);
  plain->setVerticalScroller(own);
  plain->setScrollerStyle(NSScrollerStyleLegacy);
  plain->setDocumentView(std::make_shared<NSView>(NSRect(0, 0, 285, 600)));
  scroller = own.get();
  auto window = ws::test::HostWindow(plain, NSSize(300, 200));
  ws::test::Drain();
  const ws::DrawRecording ops = ws::test::OpsOf(ws::test::Record(scroller), scroller);
  bool track = false, knob = false;
  const NSRect knobRect = scroller->rectForPart(NSScrollerKnob);
  for (const ws::DrawOp& op : ops) {
    if (op.fromLayer) continue;
    if (op.kind == ws::DrawOp::Kind::FillRect && !knob) {
      track = true;
      EXPECT_TRUE(ws::test::SameColor(op.color, 0, 0, 0));
    }
    if (op.kind != ws::DrawOp::Kind::FillPath) continue;
    knob = true;
    EXPECT_TRUE(ws::test::SameColor(op.color, 37, 37, 40));
    CGFloat minX = 1e9, maxX = -1e9;
    for (const auto& element : op.path) {
      if (element.kind == NSBezierPath::Element::Close) continue;
      const bool arc = element.kind == NSBezierPath::Element::Arc;
      minX = std::min(minX, arc ? element.center.x - element.radius : element.point.x);
      maxX = std::max(maxX, arc ? element.center.x + element.radius : element.point.x);
    }
    EXPECT_NEAR(maxX - minX, knobRect.size.width - 6, 0.01);
  }
  EXPECT_TRUE(track);
  EXPECT_TRUE(knob);

  // Nothing to scroll: no knob, and the track in the window's colour.
  window->setBackgroundColor(NSColor::rgb255(37, 37, 40));
  plain->documentView()->setFrameSize(NSSize(285, 100));
  ws::test::Drain();
  bool windowColour = false;
  for (const ws::DrawOp& op : ws::test::OpsOf(ws::test::Record(scroller), scroller)) {
    if (op.fromLayer) continue;
    EXPECT_NE(op.kind, ws::DrawOp::Kind::FillPath) << "no knob";
    if (op.kind == ws::DrawOp::Kind::FillRect) windowColour = ws::test::SameColor(op.color, 37, 37, 40);
  }
  EXPECT_TRUE(windowColour);
  ws::test::CloseAllWindows();
}

TEST(ChannelSidebarTest, IsAsWideAsTheMixerColumnAndSizesBothColumns) {
  auto sidebar = std::make_shared<ChannelSidebar>(NSZeroRect);
  EXPECT_EQ(sidebar->frame().size, NSSize(sidebar->mixerSidebar->frame().size.width, 100));
  ASSERT_EQ(sidebar->subviews().size(), 2u);
  EXPECT_EQ(sidebar->subviews().back(), sidebar->mixerSidebar);
  sidebar->setFrameSize(NSSize(74, 700));
  sidebar->layout();
  EXPECT_EQ(sidebar->mixerSidebar->frame().size, NSSize(74, 700));
  EXPECT_EQ(sidebar->ioSidebar->frame().size, NSSize(74, 700));
  sidebar->showMixerSidebar(false);
  EXPECT_EQ(sidebar->subviews().back(), sidebar->ioSidebar);
  EXPECT_TRUE(sidebar->mixerSidebar->isHidden());
}

TEST(PageContainerTest, WithoutUnitsThePagesAreEmpty) {
  auto mixer = std::make_shared<MixerMainContentView>();
  mixer->layout();
  EXPECT_EQ(mixer->frame().size, NSSize(0, 0));
  EXPECT_EQ(mixer->mixerViewHeight(), 0);
  EXPECT_EQ(mixer->getNumberOfDisplayedAuxMixers(), 0);
  auto io = std::make_shared<IOMainContentView>();
  io->layout();
  EXPECT_EQ(io->frame().size, NSSize(0, 0));

  // The content lays out its pages whether or not a monitor column exists,
  // leaving its width free; the device settings column holds no panel and
  // is 0 wide.
  auto content = std::make_shared<MainWindowContentView>();
  // Before any layout: 100 x 100 at (100, 100), the strip across it.
  EXPECT_EQ(content->frame(), NSRect(100, 100, 100, 100));
  EXPECT_EQ(content->backgroundStrip->frame(), NSRect(0, 0, 100, 20));
  content->setFrameSize(NSSize(1189, 400));
  content->layout();
  EXPECT_EQ(content->mixerView->frame(), NSRect(206, 0, 1189 - 206 - 148, 0));
  EXPECT_EQ(content->backgroundStrip->frame(), NSRect(0, 0, 1189, 20));
}

TEST(MixerStripTest, MixerViewStepsHideAuxBlocksOrCoverTheMainMix) {
  auto strip = std::make_shared<MixerChannelStripView>(nullptr, 3);
  ASSERT_EQ(strip->channelAux.size(), 4u);
  ASSERT_EQ(strip->blocks.size(), 7u);
  EXPECT_EQ(strip->blocks[2], strip->channelAux.back());  // the FX send under the meter
  EXPECT_EQ(strip->blocks.back(), strip->mainMixer);
  strip->layout();
  const CGFloat height = strip->frame().size.height;
  EXPECT_EQ(height, 20 + 211 + 4 * 101 + 281 + 11);
  EXPECT_EQ(strip->frame().size.width, 74);
  EXPECT_TRUE(strip->offline());  // no unit to read: covered

  CustomButton button(NSRect(0, 0, 10, 10), "");
  struct Case {
    NSInteger index;
    bool on;
    CGFloat height;
    bool covered;
  };
  for (const Case& c : std::vector<Case>{{2, false, height - 101, false},   // mixer 3 hidden
                                         {2, true, height, false},          // and back
                                         {0, false, height, true},          // the main mix covered
                                         {0, true, height, false},          // uncovered
                                         {6, false, height, false},         // reaches the header: nothing
                                         {9, false, height, false}}) {
    button.index = c.index;
    button.toggleState = c.on;
    strip->hideChannelBlock(&button);
    EXPECT_EQ(strip->frame().size.height, c.height) << c.index << c.on;
    EXPECT_EQ(!strip->mainMixer->mixerCover->isHidden(), c.covered) << c.index << c.on;
  }
  // A header marked first in its device sits at x 0.
  strip->channelHeader->firstInDevice = true;
  strip->layout();
  EXPECT_EQ(strip->channelHeader->frame().origin.x, 0);
  EXPECT_EQ(strip->inputMeter->frame().origin, NSPoint(1, 20));
}

TEST(HeaderTest, PlainHeaderIsABlackBarWithAnEditableName) {
  ChannelHeader header;
  EXPECT_EQ(header.frame().size, NSSize(10, 20));
  EXPECT_EQ(header.descriptor, "channelHeaderBlock");
  EXPECT_EQ(header.channelLabel->stringValue(), "INPUT");
  EXPECT_TRUE(header.channelLabel->isEditable());
  EXPECT_EQ(header.channelLabel->frame(), NSRect(-3, 4, 16, 16));
  ASSERT_TRUE(header.layer());
  EXPECT_TRUE(ws::test::SameColor(*header.layer()->backgroundColor(), 0, 0, 0));
}

TEST(ImageTest, AMissingImageShowsNothing) {
  auto image = std::make_shared<CustomImageView>(NSRect(0, 0, 34, 30), NSColor::blackColor(), "no-such-image");
  const ws::DrawRecording ops = ws::test::OpsOf(ws::test::Record(image.get()), image.get());
  for (const ws::DrawOp& op : ops) EXPECT_NE(op.kind, ws::DrawOp::Kind::Image);
}

}  // namespace
}  // namespace shelltest::window_content_test
