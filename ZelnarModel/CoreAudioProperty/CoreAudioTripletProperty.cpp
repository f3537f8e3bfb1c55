/*
 * Keeps an ID list and its names in step with an audio object and translates between the current
 * ID and a position in that list. A notice about the list or the names runs a refresh block, which
 * re-reads the list, then the names, then runs the change closures. The current ID lives in an
 * inner wrapper whose notices are forwarded, so selecting an index is a write to that wrapper.
 * theLock guards the list and names during refreshes and selection calls. The nested variant
 * derives its categories from the names after each refresh.
 */
#include "CoreAudioTripletProperty.h"
#include "ZelnarPropertySelectors.h"

#include <algorithm>

namespace {
// Ties the selector a wrapper is constructed with, currentID, to the two selectors its list and
// names are read from.
struct PartnerRow {
  UInt32 currentID;
  UInt32 idList;
  UInt32 nameForID;
};
// Searched by currentID. A new triplet needs a row here, or its list and name selectors come out
// as 0.
constexpr PartnerRow kPartners[] = {
    {FourCC("csrc"), FourCC("csc#"), FourCC("lcsn")}, {FourCC("nlvl"), FourCC("nlv#"), FourCC("lcnl")},
    {kZelnarCustomProperty_AnalogIOTypeID, kZelnarCustomProperty_AnalogIOTypeIDList, kZelnarCustomProperty_AnalogIOTypeNameForID}, {kZelnarCustomProperty_SoftLimitID, kZelnarCustomProperty_SoftLimitIDList, kZelnarCustomProperty_SoftLimitNameForID},
    {kZelnarCustomProperty_OutputSourceID, kZelnarCustomProperty_OutputSourceIDList, kZelnarCustomProperty_OutputSourceNameForID}, {kZelnarCustomProperty_OutputSettingID, kZelnarCustomProperty_OutputSettingIDList, kZelnarCustomProperty_OutputSettingNameForID},
    {kZelnarCustomProperty_MonitorOutputID, kZelnarCustomProperty_MonitorOutputIDList, kZelnarCustomProperty_MonitorOutputNameForID}, {kZelnarCustomProperty_MasterDeviceID, kZelnarCustomProperty_MasterDeviceIDList, kZelnarCustomProperty_MasterDeviceNameForID},
    {kZelnarCustomProperty_TalkbackDestinationID, kZelnarCustomProperty_TalkbackDestinationIDList, kZelnarCustomProperty_TalkbackDestinationNameForID}, {kZelnarCustomProperty_TalkbackSourceID, kZelnarCustomProperty_TalkbackSourceIDList, kZelnarCustomProperty_TalkbackSourceNameForID},
    {kZelnarCustomProperty_RemoteButtonFunctionID, kZelnarCustomProperty_RemoteButtonFunctionIDList, kZelnarCustomProperty_RemoteButtonFunctionNameForID}, {kZelnarCustomProperty_DigitalReferenceLevelID, kZelnarCustomProperty_DigitalReferenceLevelIDList, kZelnarCustomProperty_DigitalReferenceLevelNameForID},
    {kZelnarCustomProperty_InsertID, kZelnarCustomProperty_InsertIDList, kZelnarCustomProperty_InsertNameForID}, {kZelnarCustomProperty_SPDIFReplaceID, kZelnarCustomProperty_SPDIFReplaceIDs, kZelnarCustomProperty_SPDIFReplaceNameForID},
    {kZelnarCustomProperty_SPDIFReplace2ID, kZelnarCustomProperty_SPDIFReplace2IDs, kZelnarCustomProperty_SPDIFReplace2NameForID}, {kZelnarCustomProperty_SPDIFMirrorID, kZelnarCustomProperty_SPDIFMirrorIDs, kZelnarCustomProperty_SPDIFMirrorNameForID},
    {kZelnarCustomProperty_SPDIFMirror2ID, kZelnarCustomProperty_SPDIFMirror2IDs, kZelnarCustomProperty_SPDIFMirror2NameForID},
};
}  // namespace

// For example, csrc yields the pair csc# and lcsn.
std::pair<UInt32, UInt32> CoreAudioTripletProperty::PartnerSelectors(UInt32 currentIDSelector) {
  for (const auto& row : kPartners)
    if (row.currentID == currentIDSelector) return {row.idList, row.nameForID};
  return {0, 0};
}

UInt32 CoreAudioTripletProperty::idsArraySelector() const { return PartnerSelectors(_selector).first; }

UInt32 CoreAudioTripletProperty::stringForIDsSelector() const { return PartnerSelectors(_selector).second; }

std::shared_ptr<CoreAudioTripletProperty> CoreAudioTripletProperty::create(const std::shared_ptr<AudioObject>& owner,
                                                                           UInt32 sel, OptionalUInt32 el,
                                                                           OptionalUInt32 scope) {
  return createAs<CoreAudioTripletProperty>(owner, sel, el, scope);
}

CoreAudioTripletProperty::~CoreAudioTripletProperty() {
  // Uses the member directly because currentIDProperty() would make an inner wrapper if none
  // existed yet, which is pointless during destruction.
  stopForwardingFrom(_currentID.get());
  removeListenerBlock(stringsPropertyChangedBlock, stringsObjectID, stringsListenerAddress);
  removeListenerBlock(idsPropertyChangedBlock, idsObjectID, idsListenerAddress);
}

std::shared_ptr<CoreAudioValueProperty<UInt32>> CoreAudioTripletProperty::currentIDProperty() {
  return makeInner(_currentID, _selector, _element, _scope);
}

// ---------------------------------------------------------------------------
// Listeners.

AudioObjectPropertyListenerBlock CoreAudioTripletProperty::makeRefreshBlock() {
  // The wrapper stores this block itself, so a strong reference would form a cycle and the
  // destructor would never run. A notice that arrives after the wrapper is gone does nothing.
  std::weak_ptr<CoreAudioProperty> weakSelf = weak_from_this();
  return AudioObjectPropertyListenerBlock([weakSelf](UInt32, const AudioObjectPropertyAddress*) {
    if (auto self = weakSelf.lock()) {
      // A virtual call, so a nested wrapper rebuilds its categories too. The refresh has released
      // theLock by the time the closures run.
      self->updateFromHardware();
      self->notifyChangeListeners();
    }
  });
}

void CoreAudioTripletProperty::installListener() {
  // Also makes the inner wrapper on first use; selectedIndex() and currentID() read the member as
  // it is and give none while it is missing.
  forwardChangesFrom(currentIDProperty().get());
  installStringsListener();
  installIDsListener();
}

void CoreAudioTripletProperty::installIDsListener() {
  auto block = makeRefreshBlock();
  // The block is stored only when registration succeeded, so a stored block stands for a listener
  // that has to be removed.
  if (addListenerBlock(idsArraySelector(), block, idsObjectID, idsListenerAddress)) idsPropertyChangedBlock = block;
}

void CoreAudioTripletProperty::installStringsListener() {
  auto block = makeRefreshBlock();
  if (addListenerBlock(stringForIDsSelector(), block, stringsObjectID, stringsListenerAddress))
    stringsPropertyChangedBlock = block;
}

void CoreAudioTripletProperty::removeListener() {
  stopForwardingFrom(currentIDProperty().get());
  removeListenerBlock(stringsPropertyChangedBlock, stringsObjectID, stringsListenerAddress);
  removeListenerBlock(idsPropertyChangedBlock, idsObjectID, idsListenerAddress);
}

// ---------------------------------------------------------------------------
// Refresh.

void CoreAudioTripletProperty::updateFromHardware() {
  std::lock_guard<dispatch::RecursiveMutex> lock(theLock);
  // The list must come first, because the names are fetched for the IDs it holds.
  updateArrayFromHardware();
  updateNamesFromHardware();
}

bool CoreAudioTripletProperty::updateArrayFromHardware() {
  auto owner = _owner.lock();
  if (!owner) {
    _IDs.reset();
    return false;
  }
  auto read = owner->getArray<UInt32>(idsArraySelector(), 0, nullptr, _element, _scope);
  if (read.result != 0) {
    _IDs.reset();
    return false;
  }
  // The read succeeded but delivered no list. That counts as a change only if a list was cached
  // before.
  if (!read.newArray) {
    if (!_IDs) return false;
    _IDs.reset();
    return true;
  }
  if (_IDs && *_IDs == *read.newArray) return false;
  _IDs = std::move(read.newArray);
  return true;
}

// Asks for the name of each listed ID and stores an empty text where none is available. An ID seen
// for the first time counts as a change even if its name is empty. An empty list leaves the cached
// names alone, while a missing list drops them.
bool CoreAudioTripletProperty::updateNamesFromHardware() {
  if (!_IDs) {
    if (!_names) return false;
    _names.reset();
    return true;
  }
  if (_IDs->empty()) return false;
  bool changed = false;
  auto owner = _owner.lock();
  for (UInt32 theID : *_IDs) {
    if (!_names) _names.emplace();
    std::optional<std::string> name;
    if (owner) name = owner->getStringForID(stringForIDsSelector(), theID, 0, nullptr, _element, _scope);
    std::string text = name.value_or("");
    auto it = _names->find(theID);
    if (it == _names->end() || it->second != text) {
      (*_names)[theID] = text;
      changed = true;
    }
  }
  return changed;
}

// ---------------------------------------------------------------------------
// Selection.

std::optional<int> CoreAudioTripletProperty::selectedIndex() {
  std::lock_guard<dispatch::RecursiveMutex> lock(theLock);
  if (!_IDs) return std::nullopt;
  auto current = _currentID ? _currentID->value() : std::nullopt;
  if (!current) return std::nullopt;
  auto it = std::find(_IDs->begin(), _IDs->end(), *current);
  if (it == _IDs->end()) return std::nullopt;
  return static_cast<int>(it - _IDs->begin());
}

void CoreAudioTripletProperty::setSelectedIndex(std::optional<int> index) {
  std::lock_guard<dispatch::RecursiveMutex> lock(theLock);
  // The negative check must precede the cast, which would turn -1 into a huge unsigned number.
  // With the IDs 3, 7, 9, index 2 writes 9 and index 3 is ignored.
  if (!index || !_IDs || *index < 0 || static_cast<std::size_t>(*index) >= _IDs->size()) return;
  if (auto current = currentIDProperty()) current->setValue((*_IDs)[static_cast<std::size_t>(*index)]);
}

std::optional<std::vector<std::string>> CoreAudioTripletProperty::namesInListOrder() {
  std::lock_guard<dispatch::RecursiveMutex> lock(theLock);
  if (!_IDs) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(_IDs->size());
  for (UInt32 theID : *_IDs) {
    std::string name;
    if (_names) {
      auto it = _names->find(theID);
      if (it != _names->end()) name = it->second;
    }
    // An ID without a cached name still adds an empty text, so positions here match those of
    // selectedIndex().
    names.push_back(std::move(name));
  }
  return names;
}

std::optional<std::vector<std::string>> CoreAudioTripletProperty::selections() { return namesInListOrder(); }

std::optional<UInt32> CoreAudioTripletProperty::currentID() {
  return _currentID ? _currentID->value() : std::nullopt;
}

std::optional<std::vector<UInt32>> CoreAudioTripletProperty::IDs() {
  std::lock_guard<dispatch::RecursiveMutex> lock(theLock);
  return _IDs;
}

// The cache is not touched; the new name shows up only after a later refresh.
void CoreAudioTripletProperty::setNameForID(UInt32 theID, const std::string& name) {
  auto owner = _owner.lock();
  if (!owner) return;
  owner->setString(name, stringForIDsSelector(), 0, nullptr, theID, _scope);
}

// ---------------------------------------------------------------------------
// Nested.

std::shared_ptr<CoreAudioNestedProperty> CoreAudioNestedProperty::create(const std::shared_ptr<AudioObject>& owner,
                                                                         UInt32 sel, OptionalUInt32 el,
                                                                         OptionalUInt32 scope) {
  return createAs<CoreAudioNestedProperty>(owner, sel, el, scope);
}

// "Line_Out_1" becomes "Line" and "Out_1", since later underscores stay in the item.
std::optional<std::pair<std::string, std::string>> CoreAudioNestedProperty::splitStrings(const std::string& name) {
  auto pos = name.find('_');
  if (pos == std::string::npos) return std::nullopt;
  return std::make_pair(name.substr(0, pos), name.substr(pos + 1));
}

void CoreAudioNestedProperty::updateFromHardware() {
  // The base refresh must finish first, as the categories are built from the names it caches.
  CoreAudioTripletProperty::updateFromHardware();
  updateCategories();
}

void CoreAudioNestedProperty::updateCategories() {
  auto names = namesInListOrder();
  if (!names) return;
  _categories.clear();
  std::string last;
  for (const auto& name : *names) {
    auto split = splitStrings(name);
    // Compares only with the category before it, so A_1, A_2, B_1 gives A, B. This relies on the
    // list keeping the names of one category together.
    if (!split || split->first == last) continue;
    _categories.push_back(split->first);
    last = split->first;
  }
}

// Scans the whole list, so the names of a category need not be neighbours. An unknown category
// gives an empty vector. Positions in the result count within the category and are not indexes for
// setSelectedIndex().
std::optional<std::vector<std::string>> CoreAudioNestedProperty::itemStringsForCategoryName(
    const std::string& category) {
  auto names = namesInListOrder();
  if (!names) return std::nullopt;
  std::vector<std::string> items;
  for (const auto& name : *names) {
    auto split = splitStrings(name);
    if (split && split->first == category) items.push_back(split->second);
  }
  return items;
}
