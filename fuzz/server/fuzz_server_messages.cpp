// Feeds arbitrary bytes to the server's side of the socket protocol the
// way a connection does: in chunks into the frame reader, each frame
// decoded as a client request, each value made ready as the server would
// before a plug-in sees it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cf/CoreFoundation.h"
#include "hal/WireProtocol.h"

namespace {

void Materialise(const hal::wire::Value& value) {
  CFTypeRef ref = nullptr;
  if (hal::wire::MaterialiseReference(value, &ref) && ref) {
    hal::wire::Value again;
    hal::wire::SerialiseReference(ref, &again);
    CFRelease(ref);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hal::wire::FrameReader frames;
  // The first byte picks the chunk size, as reads of a socket split a stream.
  std::size_t chunk = size ? (data[0] % 64) + 1 : 1;
  hal::wire::Header header;
  std::vector<std::uint8_t> body;
  hal::wire::CustomShapes shapes;
  for (std::size_t at = size ? 1 : 0; at < size; at += chunk) {
    std::size_t n = at + chunk <= size ? chunk : size - at;
    if (!frames.append(data + at, n)) break;
    while (frames.next(&header, &body)) {
      hal::wire::Request request;
      if (!hal::wire::DecodeRequest(header, body.data(), body.size(), &request)) continue;
      (void)hal::wire::ShapeOf(request.address.mSelector, shapes);
      Materialise(request.qualifier);
      Materialise(request.data);
      Materialise(request.translationInput);
      if (request.data.kind == hal::wire::Value::Kind::Raw)
        hal::wire::AddCustomShapes(request.data.bytes.data(), request.data.bytes.size(), &shapes);
    }
  }
  return 0;
}
