#pragma once
// What a Command-click on a speaker-set button leaves playing, shared by the
// monitor section and the Essentials window: the current sets (a mask of
// 1-7) with the clicked set's bit flipped. Nothing when no mask in 1-7 is
// known, or when the click would leave no set at all.

#include <cstdint>
#include <optional>

inline std::optional<std::uint32_t> SpeakerSetsAfterCommandClick(std::optional<std::uint32_t> current,
                                                                 std::uint32_t bit) {
  if (!current || *current < 1 || *current > 7) return std::nullopt;
  const std::uint32_t result = *current ^ bit;
  if (result == 0) return std::nullopt;
  return result;
}
