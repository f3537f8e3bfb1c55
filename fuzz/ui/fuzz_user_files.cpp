// The small texts the applications read from the user's own files: the
// documents folder from user-dirs.dirs, and a window frame saved in the
// user defaults, recalled onto screens of any size and place (zero, huge,
// negative, not finite). Nothing may crash; the documents folder is never
// empty and never ends in a slash (but for "/"), and a recalled frame is
// finite with sizes not negative and saves as a text that parses again
// (on screens as the window system reports them).
//
// Input: one byte for the number of screens (0-3), four u32 for each
// screen (bit patterns of floats), one byte for the home folder ("/",
// "/home/user" or "/home/user/"); the rest is the text.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../platform/ui/src/services/ServicesInternal.h"
#include "FuzzReader.h"
#include "ui/SavedFrame.h"

namespace {

double Float(std::uint32_t bits) {
  float f = 0;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  std::vector<ws::FrameRect> screens(in.u8() % 4);
  for (auto& screen : screens) screen = {Float(in.u32()), Float(in.u32()), Float(in.u32()), Float(in.u32())};
  static const char* const kHomes[] = {"/", "/home/user", "/home/user/"};
  const std::string home = kHomes[in.u8() % 3];
  const std::vector<std::uint8_t> rest = in.bytes(size);
  const std::string text(rest.begin(), rest.end());

  const std::string documents = ws::services::DocumentsDirectoryFrom(text, home);
  if (documents.empty() || (documents.size() > 1 && documents.back() == '/')) std::abort();

  // Screens come from the window system: finite, sizes not negative. On
  // others only the absence of a crash counts.
  bool realScreens = true;
  for (const auto& s : screens)
    realScreens = realScreens && std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.width) &&
                  std::isfinite(s.height) && s.width >= 0 && s.height >= 0;
  if (auto frame = ws::FrameFromSavedString(text, screens); frame && realScreens) {
    if (!std::isfinite(frame->x) || !std::isfinite(frame->y) || !std::isfinite(frame->width) ||
        !std::isfinite(frame->height) || frame->width < 0 || frame->height < 0)
      std::abort();
    if (!ws::ParseSavedFrame(ws::SavedFrameString(*frame, screens))) std::abort();
  }
  return 0;
}
