// Scenes of the window system and the control library's base: the base
// view with and without its cover, image views and buttons, the image
// pop-up button, the shared fonts and every image of the artwork.
#include <cmath>

#include "ArtworkNames.h"
#include "CustomNSView.h"
#include "CustomPopUpButton.h"
#include "ImageViews.h"
#include "Screenshots.h"
#include "UIConstants.h"

using namespace screenshots;

namespace {

// A block as the pages build them: a layer-backed base view with a header,
// a knob, a button and a meter-like bar.
std::shared_ptr<CustomNSView> Block(NSRect frame) {
  class Sample : public CustomNSView {
   public:
    using CustomNSView::CustomNSView;
    // With a flipped view y grows downwards from the top left, so the header at y 0 is at the top
    // and the knob at y 30 lies below it.
    bool isFlipped() const override { return true; }
    void drawRect(const NSRect&) override {
      // setFill sets the colour that the next NSRectFill paints with, so each pair has to stay
      // together and in this order.
      NSColor::rgb255(37, 37, 40).setFill();
      NSRectFill(NSRect(0, 0, bounds().size.width, 20));
      Caption("INPUT 1", NSPoint(0, 4), 10, NSColor::whiteColor(), bounds().size.width);
      // The source rectangle picks frame 20 counted from the bottom of the strip: 57 * 20 = 1140,
      // one frame of 57 high. Without the image the block is drawn with no knob.
      auto knob = NSImage::imageNamed("input-gain-knob");
      if (knob)
        knob->drawInRect(NSRect(9, 30, 56, 57), NSRect(0, 57 * 20, 56, 57), NSCompositingOperationSourceOver, 1.0,
                         true);
      NSColor::rgb255(82, 82, 86).setFill();
      NSRectFill(NSRect(bounds().size.width - 12, 30, 6, 110));
      NSColor::rgb255(0, 229, 223).setFill();
      // The track runs from y 30 to 140 and this bar from 70 to 140, so both end at the same lower
      // edge and the bar fills 70 of 110.
      NSRectFill(NSRect(bounds().size.width - 12, 70, 6, 70));
    }
  };
  auto block = std::make_shared<Sample>(frame);
  // As in AppKit, a view has a layer once it asks for one, so this comes before the line that
  // colours the layer.
  block->setWantsLayer(true);
  block->layer()->setBackgroundColor(NSColor::rgb255(26, 26, 29));
  auto button = std::make_shared<NSButton>(NSRect(9, 100, 56, 24));
  button->setTitle("48V");
  block->addSubview(button);
  return block;
}

ScreenshotScene baseView("base-view.png", [] {
  auto root = Backdrop(NSSize(300, 220), "CustomNSView: online, and offline under its cover");
  auto online = Block(NSRect(30, 50, 100, 150));
  auto offline = Block(NSRect(170, 50, 100, 150));
  // Both blocks are built alike and differ in this flag alone, so what differs between them in the
  // picture comes from the offline state.
  offline->setOffline(true);
  root->addSubview(online);
  root->addSubview(offline);
  return Shoot(root);
});

ScreenshotScene imageViews("image-views.png", [] {
  auto root = Backdrop(NSSize(420, 240), "Image views, image buttons, dot meters");
  auto logo = std::make_shared<CustomImageView>(NSRect(20, 40, 34, 30), NSColor::clearColor(), "zelnar-tool-bar-logo");
  auto framed = std::make_shared<CustomImageView>(NSRect(70, 40, 34, 30), NSColor::clearColor(), "zelnar-tool-bar-logo");
  // Same image and size as the plain logo beside it; only the background colour differs.
  framed->backgroundColor = NSColor::rgb255(62, 62, 66);
  auto icon = std::make_shared<CustomImageView>(NSRect(120, 34, 100, 100), NSColor::clearColor(),
                                                "pravena-control-app-icon-about");
  root->addSubview(logo);
  root->addSubview(framed);
  root->addSubview(icon);
  int x = 240;
  // One column per state: off at x 240, on at x 290.
  for (bool on : {false, true}) {
    auto button = std::make_shared<ImageButton>(NSRect(x, 40, 10, 10), "", "spSet1", "spSetON1");
    button->setState(on ? NSControlStateValueOn : NSControlStateValueOff);
    root->addSubview(button);
    auto essentials = std::make_shared<ImageButton>(NSRect(x, 70, 10, 10), "", "essentials-vertical",
                                                    "essentials-horizontal");
    essentials->setState(on ? NSControlStateValueOn : NSControlStateValueOff);
    root->addSubview(essentials);
    x += 50;
  }
  // The desktop style's own controls, on a light panel.
  root->addSubview(std::make_shared<Canvas>(NSRect(230, 104, 180, 76), [](Canvas* c) {
    NSColor::windowBackgroundColor().setFill();
    NSBezierPath::bezierPathWithRoundedRect(c->bounds(), 4, 4)->fill();
  }));
  // Later subviews lie in front of earlier ones, so the two controls are added after the panel.
  // Both fit inside its area, x 230 to 410 and y 104 to 180.
  auto push = std::make_shared<NSButton>(NSRect(240, 110, 90, 30));
  push->setTitle("OK");
  // In AppKit the Return key equivalent makes a button the default one.
  push->setKeyEquivalent("\r");
  root->addSubview(push);
  auto check = std::make_shared<NSButton>(NSRect(240, 150, 160, 22));
  check->setButtonType(NSButtonTypeSwitch);
  check->setTitle("Don't ask again");
  check->setState(NSControlStateValueOn);
  root->addSubview(check);
  x = 20;
  // The capitalised "Red" is there beside "red" to show what setMode makes of a different case.
  for (const char* mode : {"off", "green", "red", "Red"}) {
    auto dot = std::make_shared<DotMeterView>();
    dot->setMode(mode);
    dot->setFrameOrigin(NSPoint(x + 14, 160));
    root->addSubview(dot);
    x += 50;
  }
  auto labels = std::make_shared<Canvas>(NSRect(0, 180, 220, 30), [](Canvas*) {
    const char* names[] = {"off", "green", "red", "\"Red\""};
    // The captions repeat the order and the step of 50 used for the dots: each is 40 wide from 14
    // + 50 * i, so the centres fall at 34, 84, 134 and 184, the x positions given to the dots.
    // Change both loops together, and keep the 4 equal to the number of names.
    for (int i = 0; i < 4; ++i) {
      NSStringAttributes a;
      a.font = NSFont::fontWithName("Helvetica Neue", 9);
      a.foregroundColor = NSColor::rgb255(166, 168, 171);
      a.paragraphStyle.alignment = NSTextAlignmentCenter;
      NSString::drawInRect(names[i], NSRect(14 + 50 * i, 0, 40, 14), a);
    }
  });
  root->addSubview(labels);
  return Shoot(root);
});

ScreenshotScene popupButton("popup-button.png", [] {
  auto root = Backdrop(NSSize(380, 150), "Pop-up buttons: image faces and the desktop's own");
  // A checked ground shows that the image faces draw nothing around their
  // pictures.
  root->addSubview(std::make_shared<Canvas>(NSRect(16, 40, 150, 90), [](Canvas* c) {
    for (int y = 0; y < 90; y += 10)
      for (int x = 0; x < 150; x += 10) {
        ((x + y) / 10 % 2 ? NSColor::rgb255(70, 70, 76) : NSColor::rgb255(44, 44, 48)).setFill();
        NSRectFill(NSRect(x, y, 10, 10));
      }
    // These are the canvas's own coordinates: with its origin at x 16, the captions land at 30 and
    // 100, just right of the left edges of the buttons at 26 and 96.
    Caption("off", NSPoint(14, 72), 9);
    Caption("on", NSPoint(84, 72), 9);
  }));
  int x = 26;
  for (bool on : {false, true}) {
    auto popup = std::make_shared<CustomPopUpButton>(NSRect(x, 50, 10, 10), "", "io button label off-hover",
                                                     "io button label on");
    popup->setState(on ? NSControlStateValueOn : NSControlStateValueOff);
    root->addSubview(popup);
    auto ring = std::make_shared<CustomPopUpButton>(NSRect(x - 6, 74, 10, 10), "", "close_button_off",
                                                    "close_button_hover");
    ring->setState(on ? NSControlStateValueOn : NSControlStateValueOff);
    root->addSubview(ring);
    x += 70;
  }
  // The false asks for a pop-up rather than a pull-down, so the face shows the selected item, here
  // index 1, "48 kHz".
  auto plain = std::make_shared<NSPopUpButton>(NSRect(190, 50, 160, 26), false);
  plain->addItemsWithTitles({"44.1 kHz", "48 kHz", "96 kHz"});
  plain->selectItemAtIndex(1);
  root->addSubview(plain);
  return Shoot(root);
});

ScreenshotScene fonts("fonts.png", [] {
  struct Row {
    const char* name;
    const SharedFont* font;
  };
  // Static, so the canvas lambda below can read the table without capturing it. It holds
  // addresses, and each font is fetched with get() while drawing.
  static const Row rows[] = {{"HNFont9", &HNFont9},     {"HNFont10", &HNFont10},   {"HNFont11", &HNFont11},
                             {"HNFont13", &HNFont13},   {"HNMFont10", &HNMFont10}, {"HPFilterFont", &HPFilterFont}};
  auto root = Backdrop(NSSize(560, 250), "Shared fonts (1 point = 1 pixel)");
  root->addSubview(std::make_shared<Canvas>(NSRect(0, 30, 560, 220), [](Canvas*) {
    CGFloat y = 6;
    for (const auto& row : rows) {
      Caption(row.name, NSPoint(12, y), 10, NSColor::rgb255(166, 168, 171), 90);
      NSStringAttributes a;
      a.font = row.font->get();
      a.foregroundColor = NSColor::whiteColor();
      std::string face = row.font->face();
      // The high-pass symbol only where its face has it (STIXGeneral).
      bool symbols = row.font == &HPFilterFont;
      // A hex escape takes in every hex digit that follows it, so the spaces after \xB8 also keep
      // the digits of the sample out of the escape.
      std::string sample = face + "  Input 1  -12.5 dB  \xC3\xB8  0123456789" + (symbols ? "  \xE2\xA6\xA7" : "");
      NSString::drawInRect(sample, NSRect(110, y, 440, 20), a);
      y += 24;
    }
    // Six rows of 24 from y 6 leave y at 150, so the large sample starts at 154 and ends at 188,
    // inside the canvas's 220. Another row moves it down by 24.
    NSStringAttributes big;
    big.font = HPFilterFont.get()->fontWithSize(24);
    big.foregroundColor = NSColor::rgb255(0, 206, 195);
    NSString::drawInRect("\xE2\xA6\xA7  \xC3\xB8", NSRect(110, y + 4, 200, 34), big);
    Caption("high-pass symbol and phase (STIXGeneral 24)", NSPoint(200, y + 12), 10, NSColor::rgb255(166, 168, 171),
            300);
  }));
  return Shoot(root);
});

ScreenshotScene artwork("artwork.png", [] {
  // Every image at its size (filmstrips: first, middle and last frame),
  // each with its name.
  struct Item {
    std::string name;
    int frame;  // > 0: a filmstrip of frames this high
  };
  std::vector<Item> items;
  for (const auto& n : ControlArtworkNames()) items.push_back({n.name, n.filmstripFrame});
  const CGFloat width = 1400, cellGap = 14, labelHeight = 26;
  // Lay the items out in rows.
  struct Placed {
    Item item;
    NSRect rect;
    NSSize shown;
  };
  // Layout is a pass of its own because the backdrop needs the total height before anything can be
  // drawn.
  std::vector<Placed> placed;
  CGFloat x = 12, y = 36, rowHeight = 0;
  for (const auto& item : items) {
    auto image = NSImage::imageNamed(item.name);
    // A name without an image still gets a cell and a caption, so it shows up as an empty plate.
    NSSize size = image ? image->size() : NSSize(60, 20);
    // Three frames side by side with two gaps of 4: a strip 56 wide with frames 57 high takes 176
    // by 57.
    NSSize shown = item.frame > 0 ? NSSize(size.width * 3 + 8, item.frame) : size;
    CGFloat cellWidth = std::max<CGFloat>(shown.width, 124);
    // The right margin is 12, so a cell may reach x 1388. Cells of the minimum width 124 advance
    // by 138, which puts ten in a row: the tenth ends at 1378, and an eleventh would start at
    // 1392.
    if (x + cellWidth > width - 12) {
      x = 12;
      y += rowHeight + labelHeight + cellGap;
      rowHeight = 0;
    }
    placed.push_back({item, NSRect(x, y, cellWidth, shown.height), shown});
    x += cellWidth + cellGap;
    rowHeight = std::max(rowHeight, shown.height);
  }
  // The wrap above adds a row's height only when the next row begins, so the last row and its
  // captions are added here.
  CGFloat height = y + rowHeight + labelHeight + 12;
  auto root = Backdrop(NSSize(width, height), "Artwork: every image the applications name");
  // The lambda keeps its own copy of the layout, so it does not depend on the local vector. The
  // canvas covers the whole backdrop from 0, 0, so the rectangles need no shift.
  root->addSubview(std::make_shared<Canvas>(NSRect(0, 0, width, height), [placed](Canvas*) {
    for (const auto& p : placed) {
      NSColor::rgb255(44, 44, 48).setFill();
      NSRectFill(NSRect(p.rect.origin.x - 2, p.rect.origin.y - 2, p.shown.width + 4, p.shown.height + 4));
      auto image = NSImage::imageNamed(p.item.name);
      if (image && p.item.frame > 0) {
        // The division drops any remainder, so the frame height in the names table has to match
        // the strip. A strip 5757 high with frames of 57 has 101 frames, and the picks are 100, 50
        // and 0, with the first source rectangle starting at 5700.
        int frames = static_cast<int>(image->size().height / p.item.frame);
        int pick[] = {frames - 1, frames / 2, 0};  // value 0, 0.5, 1 (image y from the bottom)
        for (int i = 0; i < 3; ++i)
          image->drawInRect(NSRect(p.rect.origin.x + i * (image->size().width + 4), p.rect.origin.y,
                                   image->size().width, p.item.frame),
                            NSRect(0, pick[i] * p.item.frame, image->size().width, p.item.frame),
                            NSCompositingOperationSourceOver, 1.0, true);
      } else if (image) {
        image->drawInRect(NSRect(p.rect.origin, image->size()));
      }
      // The caption starts 4 below the picture, within the 26 kept free under each row, and is
      // given the cell's width rather than the picture's, so a small icon still has 124 for its
      // name.
      Caption(p.item.name, NSPoint(p.rect.origin.x, p.rect.origin.y + p.shown.height + 4), 9,
              NSColor::rgb255(166, 168, 171), p.rect.size.width);
    }
  }));
  return Shoot(root);
});

}  // namespace
