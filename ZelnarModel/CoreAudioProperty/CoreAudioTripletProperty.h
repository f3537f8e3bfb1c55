#pragma once
// A selection that an object publishes as three properties: the current ID
// (settable UInt32), the list of valid IDs and the name of one ID (read with
// the ID as qualifier). The wrapper caches the list and the names and
// presents the selection as an index into the list with display names.
// Names of IDs that left the list are kept.
//
// The nested variant groups names of the form "category_item" into
// categories for two-level menus.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CoreAudioValueProperty.h"
#include "dispatch/Locks.h"

class CoreAudioTripletProperty : public CoreAudioProperty, public virtual TripletPropertyProtocol {
 public:
  using CoreAudioProperty::CoreAudioProperty;
  ~CoreAudioTripletProperty() override;
  // Constructs, installs the three listeners and reads list and names.
  static std::shared_ptr<CoreAudioTripletProperty> create(const std::shared_ptr<AudioObject>& owner, UInt32 sel,
                                                          OptionalUInt32 el = std::nullopt,
                                                          OptionalUInt32 scope = std::nullopt);

  void installListener() override;
  void removeListener() override;
  void updateFromHardware() override;

  std::optional<int> selectedIndex() override;
  void setSelectedIndex(std::optional<int> index) override;
  std::optional<std::vector<std::string>> selections() override;
  std::optional<UInt32> currentID();
  // The cached list of valid IDs; none while it has not been read.
  std::optional<std::vector<UInt32>> IDs();
  // The current-ID wrapper itself (made on first use; null without owner).
  std::shared_ptr<CoreAudioValueProperty<UInt32>> currentIDWrapper() { return currentIDProperty(); }
  // Renames one ID: the ID travels as the element.
  void setNameForID(UInt32 theID, const std::string& name);

  void installIDsListener();
  void installStringsListener();
  UInt32 stringForIDsSelector() const;
  UInt32 idsArraySelector() const;
  // The partner selectors (ID list, name for ID) of a current-ID selector;
  // 0 and 0 for a selector without partners.
  static std::pair<UInt32, UInt32> PartnerSelectors(UInt32 currentIDSelector);

 protected:
  template <typename Derived>
  static std::shared_ptr<Derived> createAs(const std::shared_ptr<AudioObject>& owner, UInt32 sel, OptionalUInt32 el,
                                           OptionalUInt32 scope) {
    return makeListeningAndRead<Derived>(owner, sel, el, scope);
  }
  std::shared_ptr<CoreAudioValueProperty<UInt32>> currentIDProperty();
  // True when the cache changed. Called with theLock held.
  bool updateArrayFromHardware();
  bool updateNamesFromHardware();
  // The names of the listed IDs in list order; none without a list.
  std::optional<std::vector<std::string>> namesInListOrder();
  // Refresh, then one notice: what the list and names listeners do.
  AudioObjectPropertyListenerBlock makeRefreshBlock();

  // Recursive, so a change closure that reads the selection while a write
  // of the selection is being absorbed cannot wait on itself.
  dispatch::RecursiveMutex theLock;
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _currentID;
  std::optional<std::map<UInt32, std::string>> _names;
  std::optional<std::vector<UInt32>> _IDs;

  std::optional<AudioObjectPropertyListenerBlock> stringsPropertyChangedBlock;
  AudioObjectPropertyAddress stringsListenerAddress{0, 0, 0};
  UInt32 stringsObjectID = 0;
  std::optional<AudioObjectPropertyListenerBlock> idsPropertyChangedBlock;
  AudioObjectPropertyAddress idsListenerAddress{0, 0, 0};
  UInt32 idsObjectID = 0;
};

class CoreAudioNestedProperty : public CoreAudioTripletProperty {
 public:
  using CoreAudioTripletProperty::CoreAudioTripletProperty;
  static std::shared_ptr<CoreAudioNestedProperty> create(const std::shared_ptr<AudioObject>& owner, UInt32 sel,
                                                         OptionalUInt32 el = std::nullopt,
                                                         OptionalUInt32 scope = std::nullopt);

  void updateFromHardware() override;
  // The items of every name of that category, in list order; none without
  // a list.
  std::optional<std::vector<std::string>> itemStringsForCategoryName(const std::string& category);
  std::vector<std::string> categories() const { return _categories; }

  // A name splits at its first "_" into category and item; a name without
  // "_" has neither.
  static std::optional<std::pair<std::string, std::string>> splitStrings(const std::string& name);

 private:
  void updateCategories();

  std::vector<std::string> _categories;
};
