/*
 * Moves texts, dictionaries and property-list arrays between an audio object and a local cache. In
 * the setValue methods the mark _changeComingFromHAL decides the direction: while it is set, the
 * value came from the server and is not sent back; while it is clear, the value is a user's write
 * and goes to the owner. Refreshes of texts and dictionaries therefore clear the mark on every way
 * out. The array can only be read.
 */
#include "CoreAudioStringProperty.h"

// ---------------------------------------------------------------------------
// Text.

std::shared_ptr<CoreAudioStringProperty> CoreAudioStringProperty::create(const std::shared_ptr<AudioObject>& owner,
                                                                         UInt32 sel, OptionalUInt32 el,
                                                                         OptionalUInt32 scope) {
  return makeListeningAndRead<CoreAudioStringProperty>(owner, sel, el, scope);
}

// Without the mark, the cache is filled first, so setValue finds equal texts and returns;
// otherwise a plain refresh would write the text just read back to the object. With the mark,
// setValue sees the old cache and can announce a difference.
bool CoreAudioStringProperty::readText(AudioObject& owner) {
  auto read = owner.getString(_selector, 0, nullptr, _element, _scope);
  if (read.result != 0) return false;
  if (!_changeComingFromHAL) _value = read.value;
  setValue(read.value);
  return true;
}

void CoreAudioStringProperty::updateFromHardware() {
  // A change closure may drop the last outside reference to this wrapper; the local one keeps it
  // alive until the mark is cleared.
  auto keepAlive = weak_from_this().lock();
  auto owner = _owner.lock();
  bool sizeIsReference = false;
  if (owner) {
    // The size is asked at the owner's own address for the selector; the
    // text itself is read at the wrapper's element and scope.
    AudioObjectPropertyAddress address = owner->audioObjectPropertyAddress(_selector);
    UInt32 size = 0;
    // A text property holds one CFStringRef, so its data size is that of a pointer, 8 bytes on a
    // 64-bit system. Other sizes are read as text only when the owner lists the selector as
    // custom.
    sizeIsReference = AudioObjectGetPropertyDataSize(owner->audioObjectID(), &address, 0, nullptr, &size) == 0 &&
                      size == sizeof(CFStringRef);
  }
  if (sizeIsReference) {
    if (readText(*owner)) {
      _changeComingFromHAL = false;
      return;
    }
  } else if (owner && owner->isCustomProperty(_selector)) {
    if (readText(*owner)) {
      // Custom texts announce every notice, changed or not.
      if (_changeComingFromHAL) notifyChangeListeners();
      _changeComingFromHAL = false;
      return;
    }
  }
  // Reached when the owner is gone, the property is no text or the read failed. The cache empties
  // without a notice.
  _value.reset();
  _changeComingFromHAL = false;
}

void CoreAudioStringProperty::setValue(std::optional<std::string> newValue) {
  if (newValue == _value) return;
  // Kept so that a refused write can be undone, since the cache takes the new text before the
  // owner is asked.
  auto old = _value;
  _value = newValue;
  if (_changeComingFromHAL) {
    notifyChangeListeners();
    return;
  }
  // An absent text from a user empties the cache but sends nothing.
  if (!newValue) return;
  auto owner = _owner.lock();
  if (!owner) return;
  if (owner->setString(*newValue, _selector, 0, nullptr, _element, _scope) != 0) {
    // Refused: the views show the old text again.
    _value = old;
    notifyChangeListeners();
  }
}

// ---------------------------------------------------------------------------
// Dictionary.

std::shared_ptr<CoreAudioDictionaryProperty> CoreAudioDictionaryProperty::create(
    const std::shared_ptr<AudioObject>& owner, UInt32 sel, OptionalUInt32 el, OptionalUInt32 scope) {
  auto wrapper = makeListening<CoreAudioDictionaryProperty>(owner, sel, el, scope);
  wrapper->_changeComingFromHAL = true;
  wrapper->updateFromHardware();
  return wrapper;
}

std::optional<CFDictionaryPtr> CoreAudioDictionaryProperty::value() {
  if (alwaysUpdateFromHardware) updateFromHardware();
  return _value;
}

void CoreAudioDictionaryProperty::updateFromHardware() {
  _changeComingFromHAL = true;
  auto owner = _owner.lock();
  if (owner) {
    auto read = owner->getDictionary(_selector, 0, nullptr, _element, _scope);
    if (read.result == 0) {
      // An answer that holds no dictionary empties the cache: handing back the
      // last dictionary would pass stale snapshot data off as current.
      _value = std::move(read.value);
      _changeComingFromHAL = false;
      return;
    }
  }
  _value.reset();
  _changeComingFromHAL = false;
}

// Nothing is compared here, so an equal dictionary is written again. A refused write empties the
// cache instead of restoring the previous dictionary.
void CoreAudioDictionaryProperty::setValue(std::optional<CFDictionaryPtr> newValue) {
  if (!newValue) return;
  _value = newValue;
  if (_changeComingFromHAL) return;
  auto owner = _owner.lock();
  if (!owner) return;
  if (owner->setDictionary(newValue->get(), _selector, _element, _scope) != 0) _value.reset();
}

// ---------------------------------------------------------------------------
// Property-list array.

std::shared_ptr<CoreAudioNSArrayProperty> CoreAudioNSArrayProperty::create(const std::shared_ptr<AudioObject>& owner,
                                                                           UInt32 sel, OptionalUInt32 el,
                                                                           OptionalUInt32 scope) {
  return makeListeningAndRead<CoreAudioNSArrayProperty>(owner, sel, el, scope);
}

void CoreAudioNSArrayProperty::updateFromHardware() {
  auto owner = _owner.lock();
  // Without an owner the last array stays, whereas a failed read empties the cache.
  if (!owner) return;
  auto read = owner->getNSArray(_selector, 0, nullptr, _element, _scope);
  if (read.result != 0)
    _value.reset();
  else
    _value = std::move(read.value);
}
