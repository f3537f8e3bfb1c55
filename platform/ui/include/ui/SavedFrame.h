#pragma once
// Window frames saved as text: "x y w h sx sy sw sh", the frame and then
// the visible frame of its screen, in screen coordinates (origin at the
// bottom left of the main screen, y up). Screens are given as their
// visible frames, the main screen first.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ws {

struct FrameRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const FrameRect&) const = default;
};

struct SavedFrame {
  FrameRect frame;
  FrameRect screen;  // all zero when the text held the frame only
};

// Numbers in the shortest form that reads back exactly ("100", "12.5").
std::string FormatSavedFrame(const FrameRect& frame, const FrameRect& screenVisibleFrame);
// Four or eight finite numbers separated by white space, sizes not
// negative; nothing otherwise.
std::optional<SavedFrame> ParseSavedFrame(const std::string& text);

// The screen a frame lies on: the one it overlaps most; 0 (the main
// screen) when it overlaps none.
std::size_t ScreenIndexForFrame(const FrameRect& frame, const std::vector<FrameRect>& screens);
// A recalled frame: kept when it overlaps a screen; else moved onto the
// main screen, cut to its visible frame and placed as near as possible to
// where it was. Unchanged when there is no screen.
FrameRect PlaceRecalledFrame(const FrameRect& frame, const std::vector<FrameRect>& screens);

// The text a window saves for its frame on these screens.
std::string SavedFrameString(const FrameRect& frame, const std::vector<FrameRect>& screens);
// The frame to apply for a saved text, or nothing when it does not parse.
std::optional<FrameRect> FrameFromSavedString(const std::string& text, const std::vector<FrameRect>& screens);

// Named frames in the standard user defaults, under "NSWindow Frame <name>".
std::string SavedFrameDefaultsKey(const std::string& name);
void SaveFrameUsingName(const std::string& name, const FrameRect& frame, const std::vector<FrameRect>& screens);
// Nothing when no frame is saved under the name or it does not parse.
std::optional<FrameRect> FrameUsingName(const std::string& name, const std::vector<FrameRect>& screens);

}  // namespace ws
