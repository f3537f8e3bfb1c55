#pragma once
// The controls' test images (written into the test bundle at build time).
#include <array>

namespace control_fixtures {

inline constexpr const char* kFilmstrip = "fixture-filmstrip-64.png";
inline constexpr int kFilmstripFrames = 64;
inline constexpr int kFilmstripFrame = 50;
inline constexpr int kFilmstripWidth = 20;
// 40 high: shorter than one 50-point frame.
inline constexpr const char* kShortStrip = "fixture-strip-short.png";
// Flat pictures: 15 x 10 red, 45 x 10 blue, 15 x 10 green (on), 21 x 13
// yellow (hover, another size than the off picture).
inline constexpr const char* kPicture15 = "fixture-picture-15.png";
inline constexpr const char* kPicture45 = "fixture-picture-45.png";
inline constexpr const char* kPictureOn = "fixture-picture-on.png";
inline constexpr const char* kPictureHover = "fixture-picture-hover.png";

// The colour of filmstrip frame i (0 at the bottom of the image).
inline std::array<int, 3> FilmstripFrameColor(int i) { return {i * 4, 255 - i * 4, 128}; }

}  // namespace control_fixtures
