/*
 * Builds the UInt32 property wrappers of the system object and of streams on demand: each numeric
 * accessor passes its own member slot and a selector to one shared helper, which fills the slot on
 * the first call and returns the same wrapper afterwards.
 */
#include "AudioHALObjects.h"

namespace {
// The slot is taken by reference so that the new wrapper stays with the owner. The owner must
// already be held by a shared_ptr, or shared_from_this() fails.
std::shared_ptr<CoreAudioValueProperty<UInt32>>& Lazy(std::shared_ptr<CoreAudioValueProperty<UInt32>>& member,
                                                      AudioObject& owner, UInt32 sel) {
  if (!member) member = CoreAudioValueProperty<UInt32>::create(owner.shared_from_this(), sel);
  return member;
}
}  // namespace

std::shared_ptr<CoreAudioValueProperty<UInt32>> AudioSystemObject::defaultInputDeviceID() {
  return Lazy(_defaultInputDeviceID, *this, kAudioHardwarePropertyDefaultInputDevice);
}

std::shared_ptr<CoreAudioValueProperty<UInt32>> AudioSystemObject::defaultOutputDeviceID() {
  return Lazy(_defaultOutputDeviceID, *this, kAudioHardwarePropertyDefaultOutputDevice);
}

std::shared_ptr<CoreAudioValueProperty<UInt32>> AudioStream::_direction() {
  return Lazy(_directionSlot, *this, kAudioStreamPropertyDirection);
}

// An empty value gives false as well, so false alone does not prove an output stream.
bool AudioStream::isInput() {
  auto value = _direction()->value();
  return value && *value == 1;
}

std::shared_ptr<CoreAudioValueProperty<UInt32>> AudioStream::terminalType() {
  return Lazy(_terminalType, *this, kAudioStreamPropertyTerminalType);
}

std::shared_ptr<CoreAudioValueProperty<UInt32>> AudioStream::startingElement() {
  return Lazy(_startingElement, *this, kAudioStreamPropertyStartingChannel);
}
