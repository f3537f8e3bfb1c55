#pragma once
// The table of the plug-in's custom properties: for each selector its name,
// whether the plug-in registers it with the audio server (data type 'plst'),
// whether it takes a qualifier (also 'plst'), and whether the plug-in
// reports it settable.

#include <cstddef>
#include <span>

#include "hal/AudioServerPlugIn.h"

struct ZelnarCustomPropertyTableEntry {
  AudioObjectPropertySelector selector;
  const char* name;  // the constant's name, for logs
  bool registered;   // the plug-in object registers it ('AEC2' and 'AElr' are not)
  bool hasQualifier;
  bool settable;
};

// Every custom selector, in code order.
std::span<const ZelnarCustomPropertyTableEntry> ZelnarCustomPropertyTable();
// The entry of a selector; null for a selector that is not custom.
const ZelnarCustomPropertyTableEntry* ZelnarFindCustomProperty(AudioObjectPropertySelector selector);
// The order in which the plug-in object registers the custom selectors in
// one registration pass (it includes the unregistered 'AElr', which adds
// nothing, and the S/PDIF selectors twice).
std::span<const AudioObjectPropertySelector> ZelnarCustomPropertyRegistrationSequence();
// The number of registration passes the plug-in object runs.
inline constexpr int kZelnarCustomPropertyRegistrationPasses = 3;
// The info entry a registered selector gets; false (and *outInfo untouched)
// for any other selector.
bool ZelnarCustomPropertyInfoForSelector(AudioObjectPropertySelector selector,
                                         AudioServerPlugInCustomPropertyInfo* outInfo);
// Whether the plug-in reports a selector settable, on any object: the
// settable custom selectors and a fixed set of standard ones.
bool ZelnarIsSettableSelector(AudioObjectPropertySelector selector);
