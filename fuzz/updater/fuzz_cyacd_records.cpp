// Image text lines of any content: the header record, the row record and
// the hexadecimal conversion under them either answer a record that agrees
// with the text or nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "PSoc/PSoCBootloaderCommunication.h"

using namespace fwupdater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes line(data, data + size);
  if (auto binary = convertHexDataToBinaryBuffer(line)) {
    if (binary->size() * 2 != line.size()) std::abort();
  }
  if (Cyacd_HeaderRecord::CreateFromTextFileLine(line) && line.size() != 12) std::abort();
  if (auto record = Cyacd_DataRecord::CreateFromTextFileLine(line)) {
    if (line.empty() || line[0] != ':') std::abort();
    if (record->payload && record->payload->size() * 2 > line.size()) std::abort();
  }
  return 0;
}
