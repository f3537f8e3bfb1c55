#pragma once
// Listened-to properties kept in a map ordered by (object, selector, scope,
// element): the entries that hear a change of one address, found by
// looking up the keys that can match it (for an address with wildcards,
// among the changed selector's and the selector wildcard's entries).

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <tuple>

#include "hal/AudioHardwareBase.h"

namespace hal {

using ListenedKey = std::tuple<AudioObjectID, UInt32, UInt32, UInt32>;

// Calls `visit(entry)` for each entry of `listened` on `objectID` whose
// address matches `changed` (wildcards on either side), until it answers
// true; answers whether one did.
template <typename Map, typename Visit>
bool AnyListenedMatch(const Map& listened, AudioObjectID objectID, const AudioObjectPropertyAddress& changed,
                      Visit visit) {
  constexpr UInt32 kLast = std::numeric_limits<UInt32>::max();
  auto field = [](UInt32 x, UInt32 y, UInt32 wildcard) { return x == y || x == wildcard || y == wildcard; };
  auto scan = [&](UInt32 firstSelector, UInt32 lastSelector) {
    auto it = listened.lower_bound(ListenedKey{objectID, firstSelector, 0, 0});
    const auto end = listened.upper_bound(ListenedKey{objectID, lastSelector, kLast, kLast});
    for (; it != end; ++it) {
      const auto& [object, selector, scope, element] = it->first;
      if (field(scope, changed.mScope, kAudioObjectPropertyScopeWildcard) &&
          field(element, changed.mElement, kAudioObjectPropertyElementWildcard) && visit(*it))
        return true;
    }
    return false;
  };
  if (changed.mSelector == kAudioObjectPropertySelectorWildcard) return scan(0, kLast);
  if (changed.mScope == kAudioObjectPropertyScopeWildcard || changed.mElement == kAudioObjectPropertyElementWildcard)
    return scan(changed.mSelector, changed.mSelector) ||
           scan(kAudioObjectPropertySelectorWildcard, kAudioObjectPropertySelectorWildcard);
  // One address: the eight keys that can hear it.
  for (UInt32 selector : {changed.mSelector, kAudioObjectPropertySelectorWildcard})
    for (UInt32 scope : {changed.mScope, kAudioObjectPropertyScopeWildcard})
      for (UInt32 element : {changed.mElement, kAudioObjectPropertyElementWildcard})
        if (auto it = listened.find(ListenedKey{objectID, selector, scope, element}); it != listened.end() && visit(*it))
          return true;
  return false;
}

}  // namespace hal
