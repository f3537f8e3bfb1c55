// The microphone preamplifier below an analog input, and the unit-wide side
// of the preamplifiers: gain groups of input pairs and grouped gain changes.

#include <algorithm>

#include "Kesto2DeviceChannel.h"
#include "Kesto2DeviceChannelSupport.h"
#include "Kesto2TAudioDevice.h"

using namespace kesto2channel;

namespace {

constexpr _eChangeContext kAppSet = _eChangeContext::AppSet;
constexpr _eChangeContext kHardware = _eChangeContext::Hardware;

// Used by setAnalogInputType to leave the stored group alone when a type change comes from stored
// settings instead of from the host or the unit.
bool IsRecall(_eChangeContext context) {
  return context == _eChangeContext::NonVolatileRecall || context == _eChangeContext::SnapshotFileRecall;
}

}  // namespace

// A null analog input is accepted: the base class then gets a null unit, and the null checks in
// the methods below make the object answer with neutral values. When there is an analog input, its
// channel index is copied, so both objects stand for the same device channel.
Kesto2DeviceMicPreChannel::Kesto2DeviceMicPreChannel(UInt32 moduleType, SInt32 moduleChannel, UInt32 moduleSlot,
                                                     Kesto2DeviceAnalogInputChannel* analogInput)
    : Kesto2DeviceInputChannel(moduleType, moduleChannel, moduleSlot,
                               analogInput != nullptr ? analogInput->unit() : nullptr),
      analogInput_(analogInput) {
  if (analogInput_ != nullptr) deviceChannelIndex_ = analogInput_->deviceChannelIndex_;
}

// Gives -1 when there is no analog input. The group functions treat a negative input as absent, so
// this value can be passed to them unchecked.
int Kesto2DeviceMicPreChannel::deviceChannelIndex() const {
  return analogInput_ != nullptr ? analogInput_->deviceChannelIndex() : -1;
}

Kesto2TCommand* Kesto2DeviceMicPreChannel::getCommand() const {
  return analogInput_ != nullptr ? analogInput_->getCommand() : nullptr;
}

// --- Queries -----------------------------------------------------------------

_MarivaneIO2AnalogIOType Kesto2DeviceMicPreChannel::getAnalogInputType() const {
  // The type is held by the analog input, not here. The fallback of +4 dBu counts as neither
  // microphone nor instrument, so a preamplifier without an analog input reports no gain, no group
  // and an empty gain range.
  return analogInput_ != nullptr ? analogInput_->getAnalogInputType() : kAnalogIOTypePlus4dBu;
}

bool Kesto2DeviceMicPreChannel::currentIsMicOrInst() const {
  const _MarivaneIO2AnalogIOType type = getAnalogInputType();
  return type == kAnalogIOTypeMic || type == kAnalogIOTypeInstrument;
}

// The stored group identifier survives a change to a line type but is hidden while that type
// lasts. GroupMembers relies on this: a channel at line level reads as group 0 and takes no part
// in grouped gain changes.
_MarivaneIO2Group Kesto2DeviceMicPreChannel::currentGroup() const { return currentIsMicOrInst() ? groupID_ : 0; }

// Microphone and instrument gains are stored apart, so switching the type back and forth brings
// back the gain last set for that type. Line types have no gain and read as 0.
UInt32 Kesto2DeviceMicPreChannel::currentInputGain() const {
  switch (getAnalogInputType()) {
    case kAnalogIOTypeMic: return micGain_;
    case kAnalogIOTypeInstrument: return instrumentGain_;
    default: return 0;
  }
}

// The lower end is 0 for every type. Types without a gain get the empty range 0 to 0 rather than
// an error, so callers that must refuse them check currentIsMicOrInst first.
void Kesto2DeviceMicPreChannel::currentGainRange(Float64 range[2]) const {
  range[0] = 0.0;
  switch (getAnalogInputType()) {
    case kAnalogIOTypeMic: range[1] = kMicGainMaximum; break;
    case kAnalogIOTypeInstrument: range[1] = kInstrumentGainMaximum; break;
    default: range[1] = 0.0; break;
  }
}

// Gives the change the channel can still take, not its absolute gain. With a gain of 20 and a
// limit of 60, for example, the result is -20 to 40. setCurrentGainForInput intersects these
// ranges over a group.
void Kesto2DeviceMicPreChannel::currentGainAdjustmentRange(Float64 range[2]) const {
  Float64 limits[2];
  currentGainRange(limits);
  if (!currentIsMicOrInst()) {
    range[0] = range[1] = 0.0;
    return;
  }
  // The gain is turned into a floating-point value before it is negated. Negating the unsigned
  // value itself would wrap to a huge positive number.
  const Float64 gain = currentInputGain();
  range[0] = -gain;
  range[1] = limits[1] - gain;
}

// --- Setters -----------------------------------------------------------------

bool Kesto2DeviceMicPreChannel::setAnalogInputType(_MarivaneIO2AnalogIOType type, _eChangeContext context) {
  if (analogInput_ == nullptr) return false;
  // The analog input makes the change and says whether the type differs from before. That answer
  // is kept because it decides below whether the pair's group must end.
  const bool changed = analogInput_->setAnalogInputType(type, context);
  // These notices go out even when the type is unchanged. Gain, phantom power, high-pass filter
  // and insert are readable or refused depending on the type, so a host has to ask for them again
  // after a change.
  for (FourCharCode selector :
       {kZelnarCustomProperty_ElementName, kZelnarCustomProperty_AnalogIOTypeID, kZelnarCustomProperty_PhantomPower,
        kZelnarCustomProperty_PhaseInverse, kZelnarCustomProperty_HighPassFilter, kZelnarCustomProperty_InputGain,
        kZelnarCustomProperty_InputGainRange, kZelnarCustomProperty_InsertEnable})
    notifyOwn(selector);
  // A new type ends the pair's gain group; a recall brings its own group.
  // An unchanged type keeps it: the unit reports every input's type after
  // each get-all, and ending the group then would lose the one it holds.
  if (changed && !IsRecall(context)) setGrouping(false, context);
  return changed;
}

// Shared by both gain setters, which check the limit first; field is the stored gain of one type
// and send is the command that belongs to it. The value is stored before the command and the
// notice go out, so a host that reads back at once gets the new gain.
void Kesto2DeviceMicPreChannel::setGain(UInt8& field, UInt8 gain, _eGainChangeSource source, bool markDirty,
                                        bool (Kesto2TCommand::*send)(UInt32, UInt32)) {
  const bool changed = gain != field;
  field = gain;
  // Only a change from software sends a command. Gains applied with the group source, or any other
  // source, update the stored value and inform the host without sending anything. An unchanged
  // software gain is still sent.
  if (source == kGainChangeFromSoftware) {
    if (Kesto2TCommand* command = getCommand()) (command->*send)(static_cast<UInt32>(deviceChannelIndex()), gain);
  }
  // Sent even when the gain is the same as before. setCurrentGainForInput depends on this when it
  // repeats a gain to correct a host that asked for more than was possible.
  notifyOwn(kZelnarCustomProperty_InputGain);
  if (changed && markDirty) updateDirtyFlag(kAppSet, true);
}

// Sets the stored microphone gain whatever the current type is, and leaves the other members of a
// group alone. Grouped changes go through setCurrentGainForInput. A gain above the limit is
// dropped, not cut down to it.
void Kesto2DeviceMicPreChannel::setMicGain(UInt8 gain, _eGainChangeSource source, bool markDirty) {
  if (gain > kMicGainMaximum) return;
  setGain(micGain_, gain, source, markDirty, &Kesto2TCommand::setMicGain);
}

void Kesto2DeviceMicPreChannel::setInstrumentGain(UInt8 gain, _eGainChangeSource source, bool markDirty) {
  // A gain above the limit changes nothing and sends no command, but the host is told to read the
  // gain again, so that its display can return to the value still in force.
  if (gain > kInstrumentGainMaximum) {
    notifyOwn(kZelnarCustomProperty_InputGain);
    return;
  }
  setGain(instrumentGain_, gain, source, markDirty, &Kesto2TCommand::setInstrumentGain);
}

bool Kesto2DeviceMicPreChannel::setPhantom(bool on, _eChangeContext context) {
  // The host hears of phantom power only while the input is a microphone.
  const Tell when = getAnalogInputType() == kAnalogIOTypeMic ? Tell::OnChange : Tell::Never;
  return changeSetting(phantomPower_, on, context, &Kesto2TCommand::setPhantomPower,
                       {kZelnarCustomProperty_PhantomPower}, when);
}

bool Kesto2DeviceMicPreChannel::setHighPassFilter(bool on, _eChangeContext context) {
  // As with phantom power, the setting can change under any type, but the host is told only while
  // the type lets it read the filter: the getter refuses it for line types.
  const Tell when = currentIsMicOrInst() ? Tell::OnChange : Tell::Never;
  return changeSetting(highPassFilter_, on, context, &Kesto2TCommand::setHighPassFilter,
                       {kZelnarCustomProperty_HighPassFilter}, when);
}

bool Kesto2DeviceMicPreChannel::setInsertSendID(_MarivaneIO2Insert insert, _eChangeContext context) {
  // Inserts are 1 to 8; any other identifier means no insert, as on the unit.
  if (insert > 8) insert = 0;
  return changeSetting(insertID_, insert, context, &Kesto2TCommand::setInsert,
                       {kZelnarCustomProperty_InsertID, kZelnarCustomProperty_InsertEnable});
}

bool Kesto2DeviceMicPreChannel::setInsertEnable(bool on, _eChangeContext context) {
  return changeSetting(insertOn_, on, context, &Kesto2TCommand::setInsertEnable,
                       {kZelnarCustomProperty_InsertEnable});
}

// Changes this channel alone and does not touch its neighbour. setGrouping is the call that keeps
// a pair in step; recall uses this one directly because each channel restores its own stored
// identifier.
bool Kesto2DeviceMicPreChannel::setInputGroupID(_MarivaneIO2Group group, _eChangeContext context) {
  return changeSetting(groupID_, group, context, &Kesto2TCommand::setInputGroup, {kZelnarCustomProperty_GroupID});
}

// Acts on the whole pair, so the neighbouring input changes too. A channel without a unit has no
// neighbour to find, and the call does nothing.
void Kesto2DeviceMicPreChannel::setGrouping(bool grouped, _eChangeContext context) {
  if (unit_ == nullptr) return;
  Kesto2DeviceMicPreGroups::setGrouping(unit_, grouped, deviceChannelIndex(), context);
}

// Takes the route through the group, so a host that moves one input also moves the members grouped
// with it. The type is checked before anything else, which makes a line input answer kUnop.
OSStatus Kesto2DeviceMicPreChannel::setInputGainFromSoftware(UInt32 gain) {
  if (!currentIsMicOrInst()) return kUnop;
  if (analogInput_ == nullptr || unit_ == nullptr) return kWho;
  Kesto2DeviceMicPreGroups::setCurrentGainForInput(unit_, deviceChannelIndex(), gain, kGainChangeFromSoftware);
  return 0;
}

// --- Properties --------------------------------------------------------------

bool Kesto2DeviceMicPreChannel::_customPropertyHasProperty(AudioObjectID, pid_t,
                                                           const AudioObjectPropertyAddress* address) const {
  if (!addressIsOwn(address)) return false;
  switch (address->mSelector) {
    case kZelnarCustomProperty_GroupIDList:
    case kZelnarCustomProperty_GroupNameForID:
    case kZelnarCustomProperty_GroupID:
    case kZelnarCustomProperty_InputGainRange:
    case kZelnarCustomProperty_InsertEnable:
    case kZelnarCustomProperty_InsertID:
    case kZelnarCustomProperty_InputGain:
    case kZelnarCustomProperty_AnalogIOTypeID:
      return true;
    default:
      return false;
  }
}

OSStatus Kesto2DeviceMicPreChannel::_customPropertyGetPropertyData(AudioObjectID, pid_t,
                                                                   const AudioObjectPropertyAddress* address,
                                                                   UInt32 qualifierSize, const void* qualifier,
                                                                   UInt32 dataSize, UInt32* outSize,
                                                                   void* outData) const {
  // A status other than zero ends the request here. Below this point the cases write to outSize
  // and outData without checking them again.
  if (const OSStatus status = checkGetRequest(address, dataSize, outSize, outData)) return status;
  const _MarivaneIO2AnalogIOType type = getAnalogInputType();
  const bool micOrInst = currentIsMicOrInst();
  const int index = deviceChannelIndex();
  switch (address->mSelector) {
    case kZelnarCustomProperty_GroupIDList:
      return WriteList(outSize, outData, {0, 1, 2, 3, 4});
    case kZelnarCustomProperty_GroupNameForID: {
      UInt32 id = 0;
      if (const OSStatus status = ReadQualifierID(qualifierSize, qualifier, &id)) return status;
      // Group 0 means no group and has a fixed name. Any other identifier is shown as its number,
      // so 3 becomes "3"; it is not checked against the list above.
      if (id == 0) return WriteConstantString(outSize, outData, "Off");
      return WriteCreatedString(outSize, outData, CreateFormatted("%d", static_cast<int>(id)));
    }
    case kZelnarCustomProperty_GroupID:
      // A group needs both inputs of the pair on microphone or instrument. If input 2 is a
      // microphone while input 3 is at line level, the property is refused for both.
      if (!Kesto2DeviceMicPreGroups::inputCanBeGrouped(unit_, index)) return kNope;
      return WriteUInt32(outSize, outData, currentGroup());
    case kZelnarCustomProperty_InputGainRange: {
      if (!micOrInst) return kUnop;
      Float64 range[2];
      currentGainRange(range);
      return WriteRange(outSize, outData, range[0], range[1]);
    }
    case kZelnarCustomProperty_HighPassFilter:
      if (!micOrInst) return kUnop;
      return WriteUInt32(outSize, outData, highPassFilter_ ? 1 : 0);
    case kZelnarCustomProperty_InsertEnable:
      // The switch means something only with an insert assigned. That is why setting the insert
      // identifier also sends a notice for this property when it goes from none to one, or back.
      if (insertID_ == 0 || !micOrInst) return kUnop;
      return WriteUInt32(outSize, outData, insertOn_ ? 1 : 0);
    case kZelnarCustomProperty_InsertID:
      if (!micOrInst) return kUnop;
      return WriteUInt32(outSize, outData, insertID_);
    case kZelnarCustomProperty_InputGain:
      if (!micOrInst) return kUnop;
      return WriteUInt32(outSize, outData, currentInputGain());
    case kZelnarCustomProperty_PhantomPower:
      if (type != kAnalogIOTypeMic) return kUnop;
      return WriteUInt32(outSize, outData, phantomPower_ ? 1 : 0);
    case kZelnarCustomProperty_AnalogIOTypeIDList: {
      const bool zeva = analogInput_ != nullptr && analogInput_->IsZeVAAnalogBoard();
      // Both lists end with 4, the instrument type, so removing the last entry below takes out
      // exactly that one. The order of the entries must keep this true.
      std::vector<UInt32> ids = zeva ? std::vector<UInt32>{0, 1, 3, 4} : std::vector<UInt32>{0, 1, 2, 3, 4};
      if (index >= 4) ids.pop_back();  // Instrument only on the first four inputs
      return WriteList(outSize, outData, ids);
    }
    case kZelnarCustomProperty_AnalogIOTypeNameForID: {
      UInt32 id = 0;
      if (const OSStatus status = ReadQualifierID(qualifierSize, qualifier, &id)) return status;
      // Just the two preamplifier types, 3 and 4, get a name here. Identifier 4 is refused beyond
      // the fourth input, in line with the list of types above.
      if (id == 3) return WriteConstantString(outSize, outData, "Mic");
      if (id == 4 && index >= 0 && index <= 3) return WriteConstantString(outSize, outData, "Instrument");
      return kUnop;
    }
    case kZelnarCustomProperty_AnalogIOTypeID:
      return WriteUInt32(outSize, outData, AnalogTypeToID(type));
    default:
      return kWho;
  }
}

OSStatus Kesto2DeviceMicPreChannel::_customPropertySetPropertyData(AudioObjectID, pid_t,
                                                                   const AudioObjectPropertyAddress* address, UInt32,
                                                                   const void*, UInt32 dataSize, const void* data) {
  if (const OSStatus status = CheckSetRequest(address, dataSize, data)) return status;
  const bool micOrInst = currentIsMicOrInst();
  UInt32 value = 0;
  switch (address->mSelector) {
    case kZelnarCustomProperty_GroupID:
      if (!micOrInst) return kNope;
      if (!ReadUInt32(data, &value) || value > 4) return kNope;
      // The number is used as a yes or no. Which group results depends on the pair: asking for
      // group 3 on input 0 puts inputs 0 and 1 into group 1.
      setGrouping(value != 0, kAppSet);
      return 0;
    case kZelnarCustomProperty_HighPassFilter:
      if (!ReadUInt32(data, &value)) return kNope;
      setHighPassFilter(value != 0, kAppSet);
      return 0;
    case kZelnarCustomProperty_InsertEnable:
      if (!ReadUInt32(data, &value)) return kNope;
      setInsertEnable(value != 0, kAppSet);
      return 0;
    case kZelnarCustomProperty_InsertID: {
      if (!ReadUInt32(data, &value) || value > 8) return kBadObject;
      // The state is compared before and after, so a move between two inserts leaves the switch as
      // it is. From 0 to 3 the insert is turned on and the host told; from 3 to 5 neither happens;
      // from 3 to 0 the host is told but the switch keeps its stored value.
      const bool wasNone = insertID_ == 0;
      setInsertSendID(value, kAppSet);
      const bool isNone = insertID_ == 0;
      if (wasNone != isNone) {
        if (!isNone) setInsertEnable(true, kAppSet);
        notifyOwn(kZelnarCustomProperty_InsertEnable);
      }
      Kesto2DeviceMicPreGroups::notifyAllInserts(unit_);
      return 0;
    }
    case kZelnarCustomProperty_InputGain:
      if (!ReadUInt32(data, &value)) return kNope;
      return setInputGainFromSoftware(value);
    case kZelnarCustomProperty_PhantomPower:
      if (getAnalogInputType() != kAnalogIOTypeMic) return kNope;
      if (!ReadUInt32(data, &value)) return kNope;
      setPhantom(value != 0, kAppSet);
      return 0;
    case kZelnarCustomProperty_AnalogIOTypeID:
      if (!ReadUInt32(data, &value)) return kNope;
      if (value > 4) return kUnop;
      // A ZeVA board offers no variable level ('AErM').
      if (value == 2 && analogInput_ != nullptr && analogInput_->IsZeVAAnalogBoard()) return kUnop;
      // Input indexes start at 0, so 0 to 3 are the four inputs that can take an instrument. A
      // channel without an analog input has index -1 and is refused as well.
      if (value == 4 && (deviceChannelIndex() < 0 || deviceChannelIndex() > 3)) return kNope;
      setAnalogInputType(AnalogIDToType(value), kAppSet);
      return 0;
    default:
      return kWho;
  }
}

// --- Packets -----------------------------------------------------------------

bool Kesto2DeviceMicPreChannel::packetFromHardwareArrived(const _Quorinth2DriverCommandPacket* packet) {
  // The result says whether the packet was meant for this channel, not whether it changed
  // anything. An own packet with an unknown property still returns true.
  if (!packetIsOwn(packet)) return false;
  if (packet->dataLength == 0) return true;  // nothing to apply
  const UInt8 byte = packet->data[0];
  switch (static_cast<_MarivaneIO2DeviceProperty>(packet->deviceProperty)) {
    case _MarivaneIO2DeviceProperty::AnalogInputType:
      setAnalogInputType(byte, kHardware);
      break;
    case _MarivaneIO2DeviceProperty::InputPhantomPower:
      setPhantom(byte != 0, kHardware);
      break;
    case _MarivaneIO2DeviceProperty::InputGroup:
      // The byte counts as on or off and applies to both inputs of the pair. A byte of 3 for input
      // 0 still gives group 1, because the identifier comes from the input's position.
      setGrouping(byte != 0, kHardware);
      break;
    case _MarivaneIO2DeviceProperty::HighPassFilter:
      setHighPassFilter(byte != 0, kHardware);
      break;
    case _MarivaneIO2DeviceProperty::InsertEnable:
      setInsertEnable(byte != 0, kHardware);
      break;
    case _MarivaneIO2DeviceProperty::InsertAssign: {
      // A first insert switches the insert on; an identifier that reads as
      // no insert does not.
      const bool wasNone = insertID_ == 0;
      // setInsertSendID turns identifiers above 8 into 0, so the test below looks at the stored
      // value and not at the byte. With no insert assigned, a byte of 12 leaves insertID_ at 0 and
      // the switch untouched.
      setInsertSendID(byte, kHardware);
      if (wasNone && insertID_ != 0) setInsertEnable(true, kHardware);
      break;
    }
    default:
      break;
  }
  return true;
}

// --- Settings ----------------------------------------------------------------

CFMutableDictionaryRef Kesto2DeviceMicPreChannel::storeCreate() {
  // The dictionary is not released here: the reference passes to the caller. Both gains are stored
  // whichever type is active, and recall reads the same key names, so the two must change
  // together.
  CFMutableDictionaryRef dictionary = CreateSettingsDictionary();
  AddSInt8(dictionary, "Microphone Gain", static_cast<SInt8>(micGain_));
  AddSInt8(dictionary, "Instrument Gain", static_cast<SInt8>(instrumentGain_));
  store_addBool(dictionary, "Phantom Power On", phantomPower_);
  store_addBool(dictionary, "HighPass Filter On", highPassFilter_);
  AddSInt32(dictionary, "Insert ID", static_cast<SInt32>(insertID_));
  store_addBool(dictionary, "Insert Enable On", insertOn_);
  AddSInt32(dictionary, "Group ID", static_cast<SInt32>(groupID_));
  return dictionary;
}

// Restores from a snapshot file and ignores every other context, including the non-volatile
// recall. A key that is missing leaves its setting as it was. The type comes first because the
// phantom power and filter setters look at it to decide whether the host is told. The group comes
// last, after the gains.
void Kesto2DeviceMicPreChannel::recall(CFDictionaryRef settings, _eChangeContext context) {
  if (settings == nullptr || context != _eChangeContext::SnapshotFileRecall) return;
  SInt32 number = 0;
  bool flag = false;
  if (RecallSInt32(settings, "Analog Input Type", &number)) setAnalogInputType(static_cast<UInt32>(number), context);
  // Gains are bytes; anything else is no gain at all.
  if (RecallSInt32(settings, "Microphone Gain", &number) && number >= 0 && number <= 255)
    setMicGain(static_cast<UInt8>(number), kGainChangeFromSoftware, false);
  if (RecallSInt32(settings, "Instrument Gain", &number) && number >= 0 && number <= 255)
    setInstrumentGain(static_cast<UInt8>(number), kGainChangeFromSoftware, false);
  if (RecallBool(settings, "Phantom Power On", &flag)) setPhantom(flag, context);
  if (RecallBool(settings, "HighPass Filter On", &flag)) setHighPassFilter(flag, context);
  // A negative or oversized number ends up as no insert: -1 becomes a very large unsigned value,
  // which setInsertSendID turns into 0. Unlike the property and the packet, this path does not
  // force the insert on; the stored switch on the next line decides.
  if (RecallSInt32(settings, "Insert ID", &number)) setInsertSendID(static_cast<UInt32>(number), context);
  if (RecallBool(settings, "Insert Enable On", &flag)) setInsertEnable(flag, context);
  if (RecallSInt32(settings, "Group ID", &number)) setInputGroupID(static_cast<UInt32>(number), context);
}

// ===========================================================================
// Kesto2DeviceMicPreGroups

Kesto2DeviceMicPreChannel* Kesto2DeviceMicPreGroups::micPreForInput(const Kesto2TAudioDevice* unit, int input) {
  // Null stands for every way of not finding a preamplifier: no unit, an index outside the inputs,
  // an input that is not analog, or an analog input without one. Callers that hold the state lock
  // take it a second time here, so the lock has to allow nesting on one thread.
  if (unit == nullptr || input < 0) return nullptr;
  Kesto2TAudioDevice::StateLock lock(unit);
  const std::vector<Kesto2DeviceChannel*> inputs = unit->inputChannels();
  if (static_cast<size_t>(input) >= inputs.size()) return nullptr;
  auto* analog = dynamic_cast<Kesto2DeviceAnalogInputChannel*>(inputs[static_cast<size_t>(input)]);
  return analog != nullptr ? analog->micPreChannel() : nullptr;
}

void Kesto2DeviceMicPreGroups::setGrouping(Kesto2TAudioDevice* unit, bool grouped, int input,
                                           _eChangeContext context) {
  if (input < 0) return;
  // The preamplifiers stay while they are used.
  Kesto2TAudioDevice::StateLock lock(unit);
  // Inputs are paired 0-1, 2-3 and so on, and the group identifier is the pair number plus one.
  // Input 5 gives pair 2, which covers inputs 4 and 5 and uses group 3; 0 is left free to mean no
  // group.
  const int pair = input / 2;
  for (int channel : {2 * pair, 2 * pair + 1}) {
    if (Kesto2DeviceMicPreChannel* micPre = micPreForInput(unit, channel))
      micPre->setInputGroupID(grouped ? static_cast<UInt32>(pair + 1) : 0, context);
  }
}

// Looks at the types of both inputs, not at whether they are grouped now. A pair with a missing
// preamplifier cannot be grouped.
bool Kesto2DeviceMicPreGroups::inputCanBeGrouped(const Kesto2TAudioDevice* unit, int input) {
  if (input < 0) return false;
  // The preamplifiers stay while they are used.
  Kesto2TAudioDevice::StateLock lock(unit);
  const int pair = input / 2;
  const Kesto2DeviceMicPreChannel* first = micPreForInput(unit, 2 * pair);
  const Kesto2DeviceMicPreChannel* second = micPreForInput(unit, 2 * pair + 1);
  return first != nullptr && second != nullptr && first->currentIsMicOrInst() && second->currentIsMicOrInst();
}

// Reports a group only when both inputs of the pair hold an identifier. It reads the stored
// identifiers, so unlike the channel's own currentGroup it does not depend on the input type.
_MarivaneIO2Group Kesto2DeviceMicPreGroups::currentGroup(const Kesto2TAudioDevice* unit, int input) {
  if (input < 0) return 0;
  // The preamplifiers stay while they are used.
  Kesto2TAudioDevice::StateLock lock(unit);
  const int pair = input / 2;
  const Kesto2DeviceMicPreChannel* first = micPreForInput(unit, 2 * pair);
  const Kesto2DeviceMicPreChannel* second = micPreForInput(unit, 2 * pair + 1);
  if (first == nullptr || second == nullptr || first->getInputGroupID() == 0 || second->getInputGroupID() == 0)
    return 0;
  // The input is one of the two just checked, since it equals 2 * pair or 2 * pair + 1, so this
  // lookup cannot give null while the lock is held.
  return micPreForInput(unit, input)->getInputGroupID();
}

namespace {

// Sets the gain of the channel's current type.
void ApplyGain(Kesto2DeviceMicPreChannel* micPre, double gain, _eGainChangeSource source) {
  // The clamp comes before the conversion because turning a double outside the byte range into
  // UInt8 is undefined. The upper limit of the type is left to the setters. For a line type
  // neither call below is made.
  const auto value = static_cast<UInt8>(std::clamp(gain, 0.0, 255.0));
  if (micPre->getAnalogInputType() == kAnalogIOTypeMic) micPre->setMicGain(value, source, true);
  if (micPre->getAnalogInputType() == kAnalogIOTypeInstrument) micPre->setInstrumentGain(value, source, true);
}

// The members of the channel's gain group (the channel alone when it is in
// none).
std::vector<Kesto2DeviceMicPreChannel*> GroupMembers(const Kesto2TAudioDevice* unit,
                                                     Kesto2DeviceMicPreChannel* channel) {
  std::vector<Kesto2DeviceMicPreChannel*> members{channel};
  const _MarivaneIO2Group group = channel->currentGroup();
  if (group == 0) return members;
  Kesto2TAudioDevice::StateLock lock(unit);
  const size_t inputs = unit->inputChannels().size();
  for (size_t i = 0; i < inputs; ++i) {
    Kesto2DeviceMicPreChannel* other = Kesto2DeviceMicPreGroups::micPreForInput(unit, static_cast<int>(i));
    // The channel itself is already the first entry and is skipped, or it would count twice.
    // Comparing currentGroup leaves out members that have since moved to a line type.
    if (other != nullptr && other != channel && other->currentGroup() == group) members.push_back(other);
  }
  return members;
}

}  // namespace

// Moves a whole group by one common step, so the differences between its gains stay the same.
// Suppose the limit is 60, the input is at 20, its partner at 50, and 40 is asked for. The partner
// can rise by 10 at most, so the step is 10 and the gains become 30 and 60. As 30 is not 40, the
// host is then told once more.
OSStatus Kesto2DeviceMicPreGroups::setCurrentGainForInput(Kesto2TAudioDevice* unit, int input, UInt32 gain,
                                                          _eGainChangeSource source) {
  Kesto2DeviceMicPreChannel* micPre = micPreForInput(unit, input);
  if (micPre == nullptr || !micPre->currentIsMicOrInst()) return kNope;
  const std::vector<Kesto2DeviceMicPreChannel*> members = GroupMembers(unit, micPre);
  // The step every member of the group can take.
  double lowest = -1e9;
  double highest = 1e9;
  for (const Kesto2DeviceMicPreChannel* member : members) {
    Float64 range[2];
    member->currentGainAdjustmentRange(range);
    // Keeps the tightest limit on each side: the member with the lowest gain decides how far down
    // the group can go, the one with the least headroom how far up.
    lowest = std::max(lowest, range[0]);
    highest = std::min(highest, range[1]);
  }
  const double current = micPre->currentInputGain();
  // The subtraction is done in double because both gains are unsigned and a request below the
  // current gain would wrap. std::clamp needs its lower bound not to exceed the upper one, which
  // the inner std::max ensures.
  const double delta = std::clamp(static_cast<double>(gain) - current, lowest, std::max(lowest, highest));
  const double applied = current + delta;
  ApplyGain(micPre, applied, source);
  // Tell the host again when the request could not be met as asked.
  if (source != kGainChangeFromGroup && applied != static_cast<double>(gain))
    ApplyGain(micPre, applied, kGainChangeFromGroup);
  // The other members follow with the group source, so no command is sent for them; a software
  // change sends just the one for the input that was asked.
  for (Kesto2DeviceMicPreChannel* member : members) {
    if (member != micPre) ApplyGain(member, member->currentInputGain() + delta, kGainChangeFromGroup);
  }
  return 0;
}

namespace {

// A gain report for one type: through the group while the input has that
// type, else straight onto the channel's gain of that type.
OSStatus SetGainOfTypeForInput(Kesto2TAudioDevice* unit, int input, UInt32 gain, _eGainChangeSource source,
                               _MarivaneIO2AnalogIOType type,
                               void (Kesto2DeviceMicPreChannel::*set)(UInt8, _eGainChangeSource, bool)) {
  // When the input currently has another type, the gain is stored for later use and the group
  // stays still, since its members move by the gain of their current type.
  Kesto2DeviceMicPreChannel* micPre = Kesto2DeviceMicPreGroups::micPreForInput(unit, input);
  if (micPre == nullptr) return kNope;
  if (micPre->getAnalogInputType() == type)
    return Kesto2DeviceMicPreGroups::setCurrentGainForInput(unit, input, gain, source);
  (micPre->*set)(static_cast<UInt8>(std::min<UInt32>(gain, 255)), source, true);
  return 0;
}

}  // namespace

OSStatus Kesto2DeviceMicPreGroups::setMicGainForInput(Kesto2TAudioDevice* unit, int input, UInt32 gain,
                                                      _eGainChangeSource source) {
  return SetGainOfTypeForInput(unit, input, gain, source, kAnalogIOTypeMic, &Kesto2DeviceMicPreChannel::setMicGain);
}

OSStatus Kesto2DeviceMicPreGroups::setInstrumentGainForInput(Kesto2TAudioDevice* unit, int input, UInt32 gain,
                                                             _eGainChangeSource source) {
  return SetGainOfTypeForInput(unit, input, gain, source, kAnalogIOTypeInstrument,
                               &Kesto2DeviceMicPreChannel::setInstrumentGain);
}

// Goes to every input with a preamplifier, because an assignment made on one of them makes the
// others read their insert list again.
void Kesto2DeviceMicPreGroups::notifyAllInserts(const Kesto2TAudioDevice* unit) {
  if (unit == nullptr) return;
  Kesto2TAudioDevice::StateLock lock(unit);
  const size_t inputs = unit->inputChannels().size();
  for (size_t i = 0; i < inputs; ++i) {
    if (const Kesto2DeviceMicPreChannel* micPre = micPreForInput(unit, static_cast<int>(i)))
      micPre->notifyOwn(kZelnarCustomProperty_InsertIDList);
  }
}
