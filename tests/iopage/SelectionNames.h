#pragma once
// The index of a selection's name in a triplet wrapper's list (-1: none),
// for the I/O page's tests that pick input types by name.

#include <cstddef>
#include <memory>
#include <string>

#include "CoreAudioProperty/CoreAudioTripletProperty.h"

inline int IndexOfName(const std::shared_ptr<CoreAudioTripletProperty>& wrapper, const std::string& name) {
  const auto names = wrapper ? wrapper->selections() : std::nullopt;
  if (!names) return -1;
  for (std::size_t i = 0; i < names->size(); ++i)
    if ((*names)[i] == name) return static_cast<int>(i);
  return -1;
}
