#pragma once
// A command packet as the driver hands the unit's reports on to the
// plug-in's decoder.

#include <initializer_list>
#include <vector>

#include "ZelnarTBTCommand.h"

namespace packets {

inline _Quorinth2DriverCommandPacket Report(_MarivaneIO2DeviceProperty property, UInt8 index1, UInt8 index2,
                                            const std::vector<UInt8>& data,
                                            UInt8 messageType = kCommandMessageSet) {
  _Quorinth2DriverCommandPacket packet{};
  packet.leadingWord = 1;
  packet.messageType = messageType;
  packet.deviceProperty = static_cast<UInt8>(property);
  packet.index1 = index1;
  packet.index2 = index2;
  packet.dataLength = static_cast<UInt8>(data.size());
  for (size_t i = 0; i < data.size() && i < sizeof packet.data; ++i) packet.data[i] = data[i];
  return packet;
}

}  // namespace packets
