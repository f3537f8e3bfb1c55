#pragma once
// The meters at the top of the monitor section: three stereo meters in
// three equal columns (unit A's first headphones, unit B's first
// headphones in a system of several units, unit A's main output), each with
// its scale marks, its icon when there is room and an offline cover.

#include <memory>
#include <vector>

#include "MeterBlock.h"
#include "ZelnarModelTypes.h"

class MonitorMeterBlock : public MeterBlockView {
 public:
  MonitorMeterBlock(EOutputDisplaySetup displayConfiguration, bool multiUnit);

  bool hideForConfiguration = false;
  bool selected = false;
  std::vector<std::shared_ptr<NSImage>> meterIconImages;
  std::vector<std::shared_ptr<OfflineOverlay>> offlineOverlays;

  void layout() override;
  void drawRect(const NSRect& dirtyRect) override;
  CGFloat xPos(int i) const;
  bool isFlipped() const override { return true; }
};
