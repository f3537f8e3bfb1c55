// The saved-frame text of windows and the placement of recalled frames.
#include "ui/SavedFrame.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "ui/NSUserDefaults.h"

namespace ws {

namespace {

// to_chars without a precision writes the shortest text that reads back as the same double,
// whatever the locale, so a saved frame loses nothing.
void AppendNumber(std::string* text, double value) {
  if (value == 0) value = 0;  // no "-0"
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  text->append(buffer, result.ptr);
}

// The shared area, or 0 for rectangles that only touch. Both sides are tested because two negative
// ones would multiply to a positive area.
double Overlap(const FrameRect& a, const FrameRect& b) {
  double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

std::string FormatSavedFrame(const FrameRect& frame, const FrameRect& screen) {
  std::string text;
  for (double value : {frame.x, frame.y, frame.width, frame.height, screen.x, screen.y, screen.width, screen.height}) {
    if (!text.empty()) text.push_back(' ');
    AppendNumber(&text, value);
  }
  return text;
}

// Reads the frame and then, if present, the screen, in the order FormatSavedFrame writes them.
// Only 4 or 8 finite numbers parted by whitespace are accepted, with no negative sizes.
std::optional<SavedFrame> ParseSavedFrame(const std::string& text) {
  double values[8];
  std::size_t count = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (;;) {
    while (p < end && isSpace(*p)) ++p;
    if (p == end) break;
    // A ninth number is refused before it could be written past the end of values.
    if (count == 8) return std::nullopt;
    // from_chars does not take a leading plus, so it is stepped over; in "+-5" it stays and makes
    // the parse fail.
    const char* start = p + (*p == '+' && p + 1 < end && *(p + 1) != '-' ? 1 : 0);
    auto result = std::from_chars(start, end, values[count]);
    if (result.ec != std::errc() || !std::isfinite(values[count])) return std::nullopt;
    p = result.ptr;
    // A number must end at whitespace or the end of the text, so "12px" is refused.
    if (p < end && !isSpace(*p)) return std::nullopt;
    ++count;
  }
  if (count != 4 && count != 8) return std::nullopt;
  SavedFrame saved;
  saved.frame = {values[0], values[1], values[2], values[3]};
  if (count == 8) saved.screen = {values[4], values[5], values[6], values[7]};
  if (saved.frame.width < 0 || saved.frame.height < 0 || saved.screen.width < 0 || saved.screen.height < 0)
    return std::nullopt;
  return saved;
}

// The screen sharing the largest area with the frame; the earlier one wins a tie. The result is
// also 0 when nothing overlaps or the list is empty, so callers must check for an empty list
// before indexing.
std::size_t ScreenIndexForFrame(const FrameRect& frame, const std::vector<FrameRect>& screens) {
  std::size_t best = 0;
  double bestOverlap = 0;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    double overlap = Overlap(frame, screens[i]);
    if (overlap > bestOverlap) {
      best = i;
      bestOverlap = overlap;
    }
  }
  return best;
}

// A frame that overlaps some screen, however little, is returned unchanged. Otherwise it is moved
// onto the first screen and shrunk if it is larger.
FrameRect PlaceRecalledFrame(const FrameRect& frame, const std::vector<FrameRect>& screens) {
  if (screens.empty()) return frame;
  for (const FrameRect& screen : screens) {
    if (Overlap(frame, screen) > 0) return frame;
  }
  const FrameRect& main = screens.front();
  FrameRect placed = frame;
  placed.width = std::min(frame.width, main.width);
  placed.height = std::min(frame.height, main.height);
  // The size is cut first, since a larger one would put the upper bound below the lower, which
  // std::clamp does not allow. On a screen from 0 to 1000, a frame at 3000 with width 400 moves to
  // 600.
  placed.x = std::clamp(frame.x, main.x, main.x + main.width - placed.width);
  placed.y = std::clamp(frame.y, main.y, main.y + main.height - placed.height);
  return placed;
}

std::string SavedFrameString(const FrameRect& frame, const std::vector<FrameRect>& screens) {
  FrameRect screen = screens.empty() ? FrameRect{} : screens[ScreenIndexForFrame(frame, screens)];
  return FormatSavedFrame(frame, screen);
}

std::optional<FrameRect> FrameFromSavedString(const std::string& text, const std::vector<FrameRect>& screens) {
  auto saved = ParseSavedFrame(text);
  if (!saved) return std::nullopt;
  // Placement goes by the screens passed in; the saved screen plays no part.
  return PlaceRecalledFrame(saved->frame, screens);
}

std::string SavedFrameDefaultsKey(const std::string& name) { return "NSWindow Frame " + name; }

void SaveFrameUsingName(const std::string& name, const FrameRect& frame, const std::vector<FrameRect>& screens) {
  if (name.empty()) return;
  NSUserDefaults::standardUserDefaults()->setString(SavedFrameString(frame, screens), SavedFrameDefaultsKey(name));
}

// Gives nothing for an empty name, a name with no saved text, or text that ParseSavedFrame
// refuses, so the caller needs a frame of its own to fall back on.
std::optional<FrameRect> FrameUsingName(const std::string& name, const std::vector<FrameRect>& screens) {
  if (name.empty()) return std::nullopt;
  auto text = NSUserDefaults::standardUserDefaults()->stringForKey(SavedFrameDefaultsKey(name));
  if (!text) return std::nullopt;
  return FrameFromSavedString(*text, screens);
}

}  // namespace ws
