// The Essentials window's blocks, sizes and places for one and two units
// in both orientations, and the covers over an offline unit.
#include "AudioChannel.h"
#include "CustomMenuWindow.h"
#include "EssentialsWindowFixture.h"

#include <QApplication>
#include <QMouseEvent>

namespace essentialstest {
namespace {

template <class Block>
Block* As(const std::shared_ptr<EssentialsBlock>& block) {
  return dynamic_cast<Block*>(block.get());
}

TEST_F(EssentialsWindowTest, OneUnitStandsInARowWithItsChannelBlocksAndMonitorsAndObeysItsLimits) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit}));
  setMode(3);
  view().populate();
  vc().displayEssentialsWindow(true);
  EssentialsView& v = view();
  auto device = First();

  // [HP, speaker sets, Main]; the blocks in creation order.
  ASSERT_EQ(v.monitorBlocks.size(), 3u);
  EXPECT_EQ(v.monitorBlocksA, 3);
  EXPECT_EQ(v.monitorBlocksB, 0);
  ASSERT_TRUE(As<EssentialsMonitorBlock>(v.monitorBlocks[0]));
  EXPECT_EQ(As<EssentialsMonitorBlock>(v.monitorBlocks[0])->monitor, device->hp1Monitor());
  ASSERT_TRUE(As<EssentialsAltBlock>(v.monitorBlocks[1]));
  EXPECT_TRUE(v.monitorBlocks[1]->isSpeakerSetBlock);
  ASSERT_TRUE(As<EssentialsMonitorBlock>(v.monitorBlocks[2]));
  EXPECT_EQ(As<EssentialsMonitorBlock>(v.monitorBlocks[2])->monitor, std::static_pointer_cast<MonitorControl>(device->mainOut()));
  ASSERT_EQ(v.channelBlocksA.size(), 8u);
  EXPECT_TRUE(v.meterBlocksA.empty());
  ASSERT_EQ(v.blocks.size(), 13u);
  EXPECT_EQ(v.blocks.front(), v.statusBlock);
  for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(v.blocks[1 + k], v.channelBlocksA[k]) << k;
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(v.blocks[9 + k], v.monitorBlocks[k]) << k;
  EXPECT_EQ(v.blocks.back(), v.controlsBlock);
  EXPECT_EQ(v.statusBlock->deviceLabel->string(), "Marivane I/O");
  EXPECT_FALSE(v.statusBlockB->superview());

  // The limits: the fixed blocks and one input block wide, on the screen.
  EXPECT_EQ(window().minSize(), NSSize(622, 163));
  EXPECT_EQ(window().maxSize(), NSSize(1440, 163));
  EXPECT_EQ(window().frame().size.height, 163);

  resize(1000, 163);
  EXPECT_EQ(v.frame().size, NSSize(1000, 163));
  ExpectFrame(*v.statusBlock, 1, 21, 100, 143, "status");
  ExpectFrame(*v.scrollView, 102, 21, 479, 143, "strip");
  EXPECT_EQ(v.scrollView->documentView()->frame().size, NSSize(808, 128));
  for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(v.channelBlocksA[k]->frame().origin, NSPoint(101.0 * k, 0)) << k;
  const CGFloat xs[] = {581, 682, 783};
  for (std::size_t k = 0; k < 3; ++k) ExpectFrame(*v.monitorBlocks[k], xs[k], 21, 100, 143, "monitor " + std::to_string(k));
  ExpectFrame(*v.controlsBlock, 884, 21, 115, 143, "control");
  EXPECT_EQ(v.controlsBlock->sourceButton->frame().size.width, 95);

  // Mode 0: the speaker sets hide and the rest closes up.
  setMode(0);
  EXPECT_TRUE(v.monitorBlocks[1]->isHidden());
  v.populate();
  ASSERT_EQ(v.monitorBlocks.size(), 3u);
  EXPECT_TRUE(v.monitorBlocks[1]->isHidden());
  EXPECT_EQ(window().minSize(), NSSize(521, 163));
  resize(1000, 163);
  EXPECT_EQ(v.monitorBlocks[0]->frame().origin, NSPoint(682, 21));
  EXPECT_EQ(v.monitorBlocks[2]->frame().origin, NSPoint(783, 21));
  EXPECT_EQ(v.controlsBlock->frame().origin, NSPoint(884, 21));
  setMode(3);
}

TEST_F(EssentialsWindowTest, OneUnitStandsInAColumnAndAWheelClosesAPopUpAndStillScrolls) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit}));
  setMode(3);
  view().populate();
  vc().displayEssentialsWindow(true);
  EssentialsView& v = view();
  clickOrientation();
  ASSERT_FALSE(v.horizontal);
  // The natural column is taller than the screen: cut to it.
  EXPECT_EQ(window().frame().size, NSSize(117, 900));
  EXPECT_EQ(window().minSize(), NSSize(117, 757));
  EXPECT_EQ(window().maxSize(), NSSize(117, 900));
  ExpectFrame(*v.statusBlock, 1, 21, 115, 108, "status");
  ExpectFrame(*v.scrollView, 1, 130, 115, 272, "strip");
  for (std::size_t k = 0; k < v.channelBlocksA.size(); ++k)
    EXPECT_EQ(v.channelBlocksA[k]->frame().origin, NSPoint(1, 129.0 * k)) << k;
  const CGFloat ys[] = {402, 531, 660};
  for (std::size_t k = 0; k < 3; ++k) ExpectFrame(*v.monitorBlocks[k], 1, ys[k], 115, 128, "monitor " + std::to_string(k));
  ExpectFrame(*v.controlsBlock, 1, 771, 115, 128, "control");

  // A pop-up open over the strip: the wheel closes it and scrolls.
  CustomMenuButton& type = *v.channelBlocksA[0]->inputSelectButton;
  ws::test::Advance(1);
  ws::test::Click(&type);
  auto popup = type.customMenuWindow();
  ASSERT_TRUE(popup && popup->isVisible());
  auto wheel = ws::test::MouseEvent(NSEventTypeScrollWheel, &window(),
                                    ws::test::WindowPoint(v.channelBlocksA[1].get(), NSPoint(50, 60)));
  wheel->setScrollingDelta(0, -200, true);
  window().sendEvent(wheel.get());
  ws::test::Drain();
  EXPECT_FALSE(popup->isVisible());
  EXPECT_FALSE(type.toggleState);
  EXPECT_EQ(v.scrollView->contentView()->bounds().origin.y, 200);

  // A screen lower than the fixed blocks: the strip has no length and the
  // blocks below keep their places measured from its top.
  ws::test::SetScreens({NSRect(0, 0, 1440, 600)});
  v.setMinAndMaxWindowSize();
  EXPECT_EQ(window().minSize(), NSSize(117, 600));
  resize(117, 600);
  EXPECT_EQ(v.scrollView->frame().size.height, 0);
  EXPECT_EQ(v.monitorBlocks[0]->frame().origin, NSPoint(1, 130));
  ws::test::SetScreens({NSRect(0, 0, 1440, 900)});
  v.setMinAndMaxWindowSize();
}

TEST_F(EssentialsWindowTest, TwoUnitsStandInTwoRowsOrTwoColumns) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit, kOpticalUnit}));
  setMode(3);
  // The optical port as ADAT (at 48 kHz), written where the plug-in keeps
  // the port's format.
  std::shared_ptr<CoreAudioBoolProperty> format;
  for (const auto& input : audioDevices[1]->inputChannels())
    if (!format && input->hardwareType == HardwareChannelType::isDigital &&
        commandstest::ReadFromServer(*input->opticalIsSPDIF()))
      format = input->opticalIsSPDIF();
  ASSERT_TRUE(format);
  WhileTheClockRuns([&] { format->setValue(false); });
  Settle(500);
  ASSERT_EQ(format->value(), std::optional<bool>(false));
  view().populate();
  vc().displayEssentialsWindow(true);
  EssentialsView& v = view();
  auto a = audioDevices[0], b = audioDevices[1];

  EXPECT_EQ(v.statusBlock->deviceLabel->string(), "A Marivane I/O");
  EXPECT_EQ(v.statusBlock->alignmentButton->superview(), v.statusBlock.get());
  EXPECT_EQ(v.statusBlockB->deviceLabel->string(), "B Marivane I/O");
  EXPECT_EQ(v.statusBlockB->superview(), &v);
  EXPECT_FALSE(v.statusBlockB->alignmentButton->superview());
  ASSERT_EQ(v.monitorBlocks.size(), 4u);
  EXPECT_EQ(v.monitorBlocksA, 3);
  EXPECT_EQ(v.monitorBlocksB, 1);
  auto* bHP = As<EssentialsMonitorBlock>(v.monitorBlocks[3]);
  ASSERT_TRUE(bHP);
  EXPECT_EQ(bHP->monitor, b->hp1Monitor());
  EXPECT_TRUE(bHP->isSecondDevice);
  EXPECT_EQ(bHP->channelLabel->stringValue(), "B HP");
  std::vector<std::string> titles;
  for (const auto& group : v.meterBlocksB) titles.push_back(group->channelLabel->stringValue());
  EXPECT_EQ(titles, (std::vector<std::string>{"B Analog 1-2", "B AES-ADAT"}));
  EXPECT_EQ(window().minSize(), NSSize(622, 291));
  EXPECT_EQ(window().maxSize(), NSSize(1440, 291));

  resize(1000, 291);
  ExpectFrame(*v.statusBlock, 1, 21, 100, 128, "status A");
  ExpectFrame(*v.statusBlockB, 1, 150, 100, 143, "status B");
  ExpectFrame(*v.scrollView, 102, 21, 479, 271, "strip");
  EXPECT_EQ(v.meterBlocksB[0]->frame().origin, NSPoint(0, 129));
  EXPECT_EQ(v.meterBlocksB[1]->frame().origin, NSPoint(101, 129));
  EXPECT_EQ(v.scrollView->documentView()->frame().size, NSSize(808, 256));
  ExpectFrame(*bHP, 581, 150, 100, 143, "B HP");
  ExpectFrame(*v.monitorBlocks[0], 581, 21, 100, 128, "A HP");
  ExpectFrame(*v.controlsBlock, 884, 21, 115, 128, "control");
  // The bands behind each unit's run of blocks.
  std::vector<NSRect> bands;
  for (const auto& op : ws::test::OpsOfKind(ws::test::Record(v.scrollView->documentView(), false), ws::DrawOp::Kind::FillRect))
    if (ws::test::SameColor(op.color, 37, 37, 40)) bands.push_back(op.rect);
  EXPECT_EQ(bands, (std::vector<NSRect>{NSRect(0, 0, 808, 18), NSRect(0, 129, 202, 18)}));

  // The natural size is the wider row's; computing it writes nothing to
  // standard output.
  testing::internal::CaptureStdout();
  v.calcuateTotalCurrentSize();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(v.totalCurrentWidth, 1329);
  EXPECT_EQ(v.totalCurrentHeight, 291);

  clickOrientation();
  ASSERT_FALSE(v.horizontal);
  EXPECT_EQ(window().frame().size.width, 218);
  EXPECT_EQ(window().minSize().width, 218);
  ExpectFrame(*v.statusBlockB, 102, 21, 115, 108, "status B");
  ExpectFrame(*v.scrollView, 1, 130, 215, v.scrollView->frame().size.height, "strip");
  for (const auto& group : v.meterBlocksB) EXPECT_EQ(group->frame().origin.x, 102);
  EXPECT_EQ(v.meterBlocksB[1]->frame().origin.y, 129);
  EXPECT_EQ(bHP->frame().size, NSSize(115, 128));
  EXPECT_EQ(bHP->frame().origin.x, 102);
  EXPECT_EQ(v.monitorBlocks[0]->frame().size, NSSize(100, 128));
}

// Frames that overlap, named for the failure message.
std::vector<std::string> Overlaps(const std::vector<std::pair<std::string, NSRect>>& frames) {
  std::vector<std::string> found;
  for (std::size_t i = 0; i < frames.size(); ++i)
    for (std::size_t j = i + 1; j < frames.size(); ++j)
      if (frames[i].second.intersects(frames[j].second)) found.push_back(frames[i].first + " / " + frames[j].first);
  return found;
}

// A chain of three: each unit after the first stands in a row (column) of
// its own laid as the second unit's, a row (column) further, under its own
// letter; only the last reaches over the strip's scroller; no block lies
// over another.
TEST_F(EssentialsWindowTest, ThreeUnitsStandInThreeRowsOrColumnsEachUnderItsLetterNoneOverAnother) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit, kOpticalUnit, kAnalogUnit}));
  setMode(3);
  view().populate();
  vc().displayEssentialsWindow(true);
  EssentialsView& v = view();
  ASSERT_EQ(audioDevices.size(), 3u);

  // Unit by unit: its status block, its input blocks and monitor blocks.
  struct Unit {
    EssentialsStatusBlock* status = nullptr;
    std::vector<EssentialsBlock*> inputs, monitors;
  };
  auto units = [&] {
    std::vector<Unit> all(3);
    for (std::size_t u = 0; u < 3; ++u) all[u].status = v.statusBlockOf(u);
    for (const auto& block : v.channelBlocksA) all[0].inputs.push_back(block.get());
    for (const auto& block : v.meterBlocksA) all[0].inputs.push_back(block.get());
    for (const auto& block : v.channelBlocksB) all.at(block->unit).inputs.push_back(block.get());
    for (const auto& block : v.meterBlocksB) all.at(block->unit).inputs.push_back(block.get());
    for (const auto& block : v.monitorBlocks)
      if (!block->isSpeakerSetBlock && dynamic_cast<EssentialsMonitorBlock*>(block.get()))
        all.at(block->unit).monitors.push_back(block.get());
    return all;
  };
  const std::vector<Unit> rows = units();
  const char* const letters[] = {"A ", "B ", "C "};
  for (std::size_t u = 0; u < 3; ++u) {
    SCOPED_TRACE(letters[u]);
    ASSERT_TRUE(rows[u].status);
    EXPECT_EQ(rows[u].status->superview(), &v);
    EXPECT_EQ(rows[u].status->deviceLabel->string(), std::string(letters[u]) + "Marivane I/O");
    EXPECT_EQ(rows[u].status->alignmentButton->superview() != nullptr, u == 0) << "the first unit's turns the window";
    ASSERT_FALSE(rows[u].inputs.empty());
    ASSERT_FALSE(rows[u].monitors.empty());
    for (EssentialsBlock* block : rows[u].inputs) {
      auto* group = dynamic_cast<EssentialsMeterBlock*>(block);
      auto* channel = dynamic_cast<EssentialsChannelBlock*>(block);
      const std::string title = group ? group->channelLabel->stringValue() : channel->channelLabel->stringValue();
      EXPECT_EQ(title.rfind(letters[u], 0), 0u) << title;
    }
    for (EssentialsBlock* block : rows[u].monitors) {
      auto* monitor = dynamic_cast<EssentialsMonitorBlock*>(block);
      if (monitor->monitor->type != MonitorControlType::Headphones) continue;
      EXPECT_EQ(monitor->channelLabel->stringValue().rfind(letters[u], 0), 0u) << monitor->channelLabel->stringValue();
    }
  }
  std::vector<std::string> titlesC;
  for (EssentialsBlock* block : rows[2].inputs) titlesC.push_back(static_cast<EssentialsMeterBlock*>(block)->channelLabel->stringValue());
  EXPECT_EQ(titlesC, (std::vector<std::string>{"C Analog 1-8", "C Analog 9-16", "C Digital 1-8", "C Digital 9-16"}));

  // Three rows: the window a row taller than with two, every row a block
  // and its gap below the one before; the last reaches over the scroller.
  EXPECT_EQ(window().minSize(), NSSize(622, 420));
  EXPECT_EQ(window().maxSize(), NSSize(1440, 420));
  EXPECT_EQ(window().frame().size.height, 420);
  resize(1000, 420);
  const CGFloat tops[] = {21, 150, 279}, heights[] = {128, 128, 143};
  for (std::size_t u = 0; u < 3; ++u) {
    SCOPED_TRACE(letters[u]);
    ExpectFrame(*rows[u].status, 1, tops[u], 100, heights[u], "status");
    for (EssentialsBlock* block : rows[u].inputs) EXPECT_EQ(block->frame().origin.y, 129.0 * u);
    EXPECT_EQ(rows[u].inputs.front()->frame().origin.x, 0);
    ExpectFrame(*rows[u].monitors.front(), 581, tops[u], 100, u == 0 ? 128 : heights[u], "headphones");
  }
  ExpectFrame(*v.scrollView, 102, 21, 479, 400, "strip");
  EXPECT_EQ(v.scrollView->documentView()->frame().size, NSSize(808, 385));
  ExpectFrame(*v.controlsBlock, 884, 21, 115, 128, "control");
  std::vector<NSRect> bands;
  for (const auto& op : ws::test::OpsOfKind(ws::test::Record(v.scrollView->documentView(), false), ws::DrawOp::Kind::FillRect))
    if (ws::test::SameColor(op.color, 37, 37, 40)) bands.push_back(op.rect);
  EXPECT_EQ(bands, (std::vector<NSRect>{NSRect(0, 0, 808, 18), NSRect(0, 129, 202, 18), NSRect(0, 258, 404, 18)}));
  v.calcuateTotalCurrentSize();
  EXPECT_EQ(NSSize(v.totalCurrentWidth, v.totalCurrentHeight), NSSize(1329, 420));

  // Nothing over anything: the blocks beside the strip, and the input
  // blocks inside it.
  // (In a column the control block overlaps the foot of unit A's last
  // monitor block, as with one unit or two.)
  auto noOverlaps = [&](const std::string& orientation) {
    SCOPED_TRACE(orientation);
    std::vector<std::pair<std::string, NSRect>> outside{{"strip", v.scrollView->frame()}};
    if (v.horizontal) outside.emplace_back("control", v.controlsBlock->frame());
    std::vector<std::pair<std::string, NSRect>> inside;
    for (std::size_t u = 0; u < 3; ++u) {
      outside.emplace_back(std::string(letters[u]) + "status", rows[u].status->frame());
      for (const auto& block : v.monitorBlocks)
        if (block->unit == u && !block->isHidden())
          outside.emplace_back(std::string(letters[u]) + "monitor " + std::to_string(outside.size()), block->frame());
      for (EssentialsBlock* block : rows[u].inputs)
        inside.emplace_back(std::string(letters[u]) + "input " + std::to_string(inside.size()), block->frame());
    }
    EXPECT_EQ(Overlaps(outside), std::vector<std::string>{});
    EXPECT_EQ(Overlaps(inside), std::vector<std::string>{});
  };
  noOverlaps("rows");

  // Three columns, each a block and its gap right of the one before.
  clickOrientation();
  ASSERT_FALSE(v.horizontal);
  EXPECT_EQ(window().frame().size.width, 319);
  EXPECT_EQ(window().minSize().width, 319);
  EXPECT_EQ(window().maxSize().width, 319);
  const CGFloat lefts[] = {1, 102, 203}, widths[] = {100, 100, 115};
  for (std::size_t u = 0; u < 3; ++u) {
    SCOPED_TRACE(letters[u]);
    ExpectFrame(*rows[u].status, lefts[u], 21, widths[u], 108, "status");
    for (EssentialsBlock* block : rows[u].inputs) EXPECT_EQ(block->frame().origin.x, lefts[u]);
    EXPECT_EQ(rows[u].inputs.front()->frame().origin.y, 0);
    EXPECT_EQ(rows[u].monitors.front()->frame().origin.x, lefts[u]);
    EXPECT_EQ(rows[u].monitors.front()->frame().size, NSSize(u == 0 ? 100 : widths[u], 128));
  }
  ExpectFrame(*v.scrollView, 1, 130, 316, v.scrollView->frame().size.height, "strip");
  EXPECT_EQ(v.scrollView->documentView()->frame().size.width, 301);
  noOverlaps("columns");
  EXPECT_EQ(v.controlsBlock->frame().origin.x, 1);
  v.setOrientation(true);

  // The middle unit offline: its own row is covered, the last one's not.
  resize(1000, 420);
  auto offline = [](std::size_t i) {
    auto flag = audioDevices.size() > i ? audioDevices[i]->offline() : nullptr;
    return flag && flag->value().value_or(false);
  };
  kApp->units[1]->unplug();
  ASSERT_TRUE(SettleUntil([&] { return offline(1) && !view().offlineOverlayB->isHidden(); }));
  resize(1000, 420);
  ExpectFrame(*view().offlineOverlayB, 102, 150, 682, 128, "cover B");
  EXPECT_EQ(view().statusBlockB->imageAlpha, 0.25);
  EXPECT_TRUE(view().offlineOverlayOf(2)->isHidden());
  EXPECT_EQ(view().statusBlockOf(2)->imageAlpha, 1.0);
  EXPECT_TRUE(view().offlineOverlayA->isHidden());
  kApp->units[1]->plug();
  ASSERT_TRUE(SettleUntil([&] { return audioDevices.size() == 3 && !offline(1) && view().offlineOverlayB->isHidden(); }, 60000));
}

TEST_F(EssentialsWindowTest, AnOfflineUnitOfTwoIsCoveredAndDimmed) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit, kOpticalUnit}));
  vc().displayEssentialsWindow(true);
  EssentialsView& v = view();
  resize(1000, 291);
  EXPECT_TRUE(v.offlineOverlayA->isHidden());
  EXPECT_TRUE(v.offlineOverlayB->isHidden());
  // The covers lie above every block.
  const auto& children = v.subviews();
  const auto indexOf = [&](const NSView* child) {
    return std::find_if(children.begin(), children.end(), [&](const auto& c) { return c.get() == child; }) - children.begin();
  };
  EXPECT_GT(indexOf(v.offlineOverlayB.get()), indexOf(v.offlineOverlayA.get()));
  for (const auto& block : v.monitorBlocks) EXPECT_LT(indexOf(block.get()), indexOf(v.offlineOverlayA.get()));
  EXPECT_LT(indexOf(v.statusBlockB.get()), indexOf(v.offlineOverlayA.get()));

  auto offline = [](std::size_t i) {
    auto flag = audioDevices.size() > i ? audioDevices[i]->offline() : nullptr;
    return flag && flag->value().value_or(false);
  };
  auto back = [&] {
    return audioDevices.size() == 2 && !offline(0) && !offline(1) && vc().noHardwareView->isHidden();
  };

  kApp->units[1]->unplug();
  ASSERT_TRUE(SettleUntil([&] { return offline(1) && !v.offlineOverlayB->isHidden(); }));
  ExpectFrame(*v.offlineOverlayB, 102, 150, 682, 158, "cover B");
  EXPECT_EQ(v.statusBlockB->imageAlpha, 0.25);
  EXPECT_EQ(v.statusBlock->imageAlpha, 1.0);
  EXPECT_TRUE(v.offlineOverlayA->isHidden());
  EXPECT_FALSE(v.controlsBlock->sourceButton->deactivateButton());
  // A column on a screen lower than the cover's fixed part: the cover is
  // empty, never of negative height.
  ws::test::SetScreens({NSRect(0, 0, 1440, 300)});
  v.setOrientation(false);
  resize(218, 300);
  EXPECT_FALSE(v.offlineOverlayB->isHidden());
  EXPECT_EQ(v.offlineOverlayB->frame().size.height, 0);
  ws::test::SetScreens({NSRect(0, 0, 1440, 900)});
  v.setOrientation(true);
  resize(1000, 291);
  kApp->units[1]->plug();
  ASSERT_TRUE(SettleUntil(back, 60000));
  ws::test::Drain();
  EXPECT_TRUE(view().offlineOverlayB->isHidden());
  EXPECT_EQ(view().statusBlockB->imageAlpha, 1.0);

  kApp->units[0]->unplug();
  ASSERT_TRUE(SettleUntil([&] { return offline(0) && !view().offlineOverlayA->isHidden(); }));
  resize(1000, 291);
  ExpectFrame(*view().offlineOverlayA, 102, 21, 783, 128, "cover A");
  EXPECT_EQ(view().statusBlock->imageAlpha, 0.25);
  CustomButton& source = *view().controlsBlock->sourceButton;
  EXPECT_TRUE(source.deactivateButton());
  EXPECT_TRUE(source.disableMouseEvents);
  const bool before = source.toggleState;
  ws::test::Click(&source);
  EXPECT_EQ(source.toggleState, before) << "the greyed toggle is deaf";
  kApp->units[0]->plug();
  ASSERT_TRUE(SettleUntil(back, 60000));
  ws::test::Drain();
  EXPECT_TRUE(view().offlineOverlayA->isHidden());
  EXPECT_EQ(view().statusBlock->imageAlpha, 1.0);
  EXPECT_FALSE(view().controlsBlock->sourceButton->deactivateButton());
}

TEST_F(EssentialsWindowTest, OnlyTheUnitCoversEverCoverTheViewNeverTheWholeViewCover) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit}));
  view().populate();
  vc().displayEssentialsWindow(true);
  EssentialsView& v = view();
  // Even with the base view's own flag set, a layout lays no cover over the
  // whole window: the status, strip and monitors stay uncovered.
  v.setOffline(true);
  resize(1000, 163);
  v.layout();
  EXPECT_TRUE(v.offlineOverlay->isHidden() || v.offlineOverlay->frame().size == NSSize(0, 0));
  EXPECT_TRUE(v.offlineOverlayA->isHidden());
  v.setOffline(false);
}

TEST_F(EssentialsWindowTest, AMeterUnitShowsTitledGroupsAndPopulationRebuildsOnlyItsBlocks) {
  ASSERT_TRUE(PlugUnits({kAnalogUnit}));
  EssentialsView& v = view();
  testing::internal::CaptureStdout();
  v.populate();
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> titles;
  for (const auto& group : v.meterBlocksA) titles.push_back(group->channelLabel->stringValue());
  EXPECT_EQ(titles, (std::vector<std::string>{"Analog 1-8", "Analog 9-16", "Digital 1-8", "Digital 9-16"}));
  EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')), First()->inputChannels().size()) << out;
  EXPECT_EQ(out.rfind("0 , isAnalog , ", 0), 0u) << out;
  EXPECT_TRUE(v.channelBlocksA.empty());

  // Again: the same status and control blocks, new groups only.
  auto status = v.statusBlock;
  auto control = v.controlsBlock;
  std::weak_ptr<EssentialsMeterBlock> oldGroup = v.meterBlocksA.front();
  auto statusText = First()->systemStatusText();
  ASSERT_TRUE(statusText);
  int syncs = status->syncCount;
  commandstest::ReportChange(*statusText);
  const int perChange = status->syncCount - syncs;
  EXPECT_GE(perChange, 1);
  v.populate();
  EXPECT_EQ(v.statusBlock, status);
  EXPECT_EQ(v.controlsBlock, control);
  ASSERT_FALSE(v.meterBlocksA.empty());
  EXPECT_NE(v.meterBlocksA.front(), oldGroup.lock());
  if (auto old = oldGroup.lock()) {
    EXPECT_FALSE(old->superview());
    EXPECT_EQ(std::find(v.blocks.begin(), v.blocks.end(), old), v.blocks.end());
  }
  syncs = status->syncCount;
  commandstest::ReportChange(*statusText);
  EXPECT_EQ(status->syncCount - syncs, perChange + 1) << "one more callback per population";

  // The natural size of an optical unit alone.
  ASSERT_TRUE(shelltest::UnplugAll());
  // No units: the status and control blocks only.
  v.populate();
  ASSERT_EQ(v.blocks.size(), 2u);
  EXPECT_EQ(v.blocks[0], v.statusBlock);
  EXPECT_EQ(v.blocks[1], v.controlsBlock);
  EXPECT_FALSE(v.statusBlockB->superview());
  EXPECT_EQ(v.monitorBlocksA + v.monitorBlocksB, 0);
  EXPECT_TRUE(v.monitorBlocks.empty());

  ASSERT_TRUE(PlugUnits({kOpticalUnit}));
  setMode(3);
  v.populate();
  v.calcuateTotalCurrentSize();
  EXPECT_EQ(NSSize(v.totalCurrentWidth, v.totalCurrentHeight), NSSize(723, 163));
  v.setOrientation(false);
  v.calcuateTotalCurrentSize();
  EXPECT_EQ(NSSize(v.totalCurrentWidth, v.totalCurrentHeight), NSSize(117, 899));
  EXPECT_EQ(window().frame().size, NSSize(117, 899));
}


// With two units the second row is shorter than the first: where no block
// stands the view's own black shows; only the strip under the title bar is
// painted in the blocks' colour.
TEST_F(EssentialsWindowTest, TheAreaNoBlockCoversStaysBlackUnderAPaintedTitleStrip) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit, kOpticalUnit}));
  view().populate();
  vc().displayEssentialsWindow(true);
  resize(1400, 291);
  EssentialsView& v = view();
  ASSERT_FALSE(v.meterBlocksB.empty());
  const NSView& last = *v.meterBlocksB.back();
  const NSRect lastB = last.convertRectToView(last.bounds(), &v);
  ASSERT_FALSE(v.monitorBlocks.empty());
  const NSRect monitorB = v.monitorBlocks.back()->frame();  // B's headphones, right of the inputs
  const NSPoint empty(lastB.maxX() + 20, lastB.midY());
  ASSERT_LT(empty.x, monitorB.minX());
  const QImage drawn = ws::test::Grab(&v);
  EXPECT_EQ(ws::test::PixelAt(drawn, &v, empty), QColor(0, 0, 0));
  // Right of unit B's run of monitors, which is shorter than unit A's.
  const NSPoint afterB(monitorB.maxX() + 20, monitorB.midY());
  ASSERT_LT(afterB.x, v.frame().size.width);
  EXPECT_EQ(ws::test::PixelAt(drawn, &v, afterB), QColor(0, 0, 0));
  // Between the first two input blocks of the first row: black.
  ASSERT_GE(v.channelBlocksA.size(), 2u);
  const NSView& first = *v.channelBlocksA.front();
  const NSRect a0 = first.convertRectToView(first.bounds(), &v);
  EXPECT_EQ(ws::test::PixelAt(drawn, &v, NSPoint(a0.maxX() + 0.5, a0.midY())), QColor(0, 0, 0));
  // The strip under the title bar.
  EXPECT_EQ(ws::test::PixelAt(drawn, &v, NSPoint(700, 10)), QColor(37, 37, 40));
}

// The window manager draws the title bar above the window: the strip the
// view leaves under a title bar drawn over it is not shown, the frame
// keeps the Part's height, and a press lands where the view shows it.
TEST_F(EssentialsWindowTest, TheWindowManagersTitleBarTakesThePlaceOfTheTitleStrip) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit}));
  view().populate();
  vc().displayEssentialsWindow(true);
  resize(1400, 163);
  EXPECT_EQ(window().frame().size, NSSize(1400, 163));
  QWidget* widget = ws::test::WidgetOf(&window());
  EXPECT_EQ(widget->height(), 163 - 20);
  // The first line shown is the view's black line under the strip, and
  // every line below is the view's line 20 points further down.
  const QImage shown = ws::test::GrabWindow(&window());
  for (int x : {50, 700, 1300}) EXPECT_EQ(shown.pixelColor(x, 0), QColor(0, 0, 0)) << x;
  const QImage drawn = ws::test::Grab(&view());
  for (const NSPoint p : {NSPoint(50, 40), NSPoint(150, 90), NSPoint(1300, 100)})
    EXPECT_EQ(shown.pixelColor(static_cast<int>(p.x), static_cast<int>(p.y) - 20), ws::test::PixelAt(drawn, &view(), p))
        << p.x << "," << p.y;

  // A press and release through Qt on the orientation button as shown.
  CustomButton& button = *view().statusBlock->alignmentButton;
  const NSRect onView = button.convertRectToView(button.bounds(), &view());
  const QPointF at(onView.midX(), onView.midY() - 20);
  QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(widget, &press);
  QApplication::sendEvent(widget, &release);
  ws::test::Drain();
  EXPECT_FALSE(view().horizontal);
}

// With nothing to scroll the scroller shows the view's black around it,
// not the platform's light window colour; with something to scroll, its
// dark knob on a black track.
TEST_F(EssentialsWindowTest, TheScrollerIsTheViewsBlackUntilThereIsSomethingToScroll) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit}));
  view().populate();
  vc().displayEssentialsWindow(true);
  struct Case {
    CGFloat width;
    bool knob;
  };
  for (const Case c : {Case{1400, false}, Case{700, true}}) {
    resize(c.width, 163);
    NSScroller* scroller = view().scrollView->horizontalScroller();
    ASSERT_TRUE(scroller);
    ASSERT_FALSE(scroller->isHidden());
    EXPECT_EQ(scroller->usableParts() != NSNoScrollerParts, c.knob) << c.width;
    bool track = false, knob = false;
    for (const ws::DrawOp& op : ws::test::OpsOf(ws::test::Record(scroller), scroller)) {
      if (op.fromLayer) continue;
      if (op.kind == ws::DrawOp::Kind::FillRect && !knob) {
        track = true;
        EXPECT_TRUE(ws::test::SameColor(op.color, 0, 0, 0)) << c.width;
      }
      if (op.kind == ws::DrawOp::Kind::FillPath) {
        knob = true;
        EXPECT_TRUE(ws::test::SameColor(op.color, 37, 37, 40)) << c.width;
      }
    }
    EXPECT_TRUE(track) << c.width;
    EXPECT_EQ(knob, c.knob) << c.width;
    // What the window shows at the track's far end, past any knob.
    const NSRect trackOnView = scroller->convertRectToView(scroller->bounds(), &view());
    const QImage shown = ws::test::Grab(&view());
    EXPECT_EQ(ws::test::PixelAt(shown, &view(), NSPoint(trackOnView.maxX() - 2, trackOnView.midY())), QColor(0, 0, 0))
        << c.width;
  }
}

}  // namespace
}  // namespace essentialstest
