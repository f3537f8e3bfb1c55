// The device model's members only the helper reads: a device's streams and
// their directions, the system's default devices and the talkback
// configuration wrapper.

#include "AudioHALObjects.h"
#include "HelperTestSupport.h"

using namespace helpertest;

namespace {

// Checks which streams and property wrappers the device model hands out, and when it builds new
// ones. The helpers script raw properties on the fake server; each test then builds a model object
// and compares stream IDs by value or returned objects by identity. Changing the script after a
// first read tells a kept result from a fresh one.
class HelperModelMembers : public HelperTest {
 protected:
  void owned(const std::vector<UInt32>& ids) {
    std::vector<UInt8> bytes(ids.size() * sizeof(UInt32));
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes.
    if (!ids.empty()) std::memcpy(bytes.data(), ids.data(), bytes.size());
    server->setBytes(kDevice, FourCC("ownd"), bytes);
  }
  void stream(UInt32 id, UInt32 direction) {
    server->setClass(id, FourCC("astr"));
    server->setRaw<UInt32>(id, FourCC("sdir"), direction);
  }
  static std::vector<UInt32> IDs(const std::vector<std::shared_ptr<AudioStream>>& streams) {
    std::vector<UInt32> ids;
    for (const auto& s : streams) ids.push_back(s->audioObjectID());
    return ids;
  }
};

TEST_F(HelperModelMembers, StreamsInOwnedObjectOrderWithTheirDirections) {
  auto device = AudioDevice::create(kDevice);
  // No owned-object list, then an empty one: no streams.
  EXPECT_TRUE(device->createAudioStreams().empty());
  owned({});
  EXPECT_TRUE(device->createAudioStreams().empty());

  // Input and output streams among other objects; an object whose class
  // cannot be read is left out.
  stream(0x41, 1);
  server->setClass(0x42, FourCC("actl"));
  stream(0x43, 0);
  stream(0x45, 7);
  // 0x44 is listed but never given a class, and 0x42 has a class other than astr, so five IDs
  // yield three streams.
  owned({0x41, 0x42, 0x43, 0x44, 0x45});
  auto streams = device->createAudioStreams();
  ASSERT_EQ(IDs(streams), (std::vector<UInt32>{0x41, 0x43, 0x45}));
  EXPECT_TRUE(streams[0]->isInput());
  EXPECT_FALSE(streams[1]->isInput());
  EXPECT_FALSE(streams[2]->isInput());  // only 1 is an input
  server->remove(0x41, FourCC("sdir"));
  EXPECT_FALSE(AudioDevice::create(kDevice)->createAudioStreams().front()->isInput());  // not read: no input
}

TEST_F(HelperModelMembers, TheFirstStreamListIsKeptAndANewOneIsBuiltOnAsking) {
  stream(0x41, 1);
  stream(0x43, 0);
  owned({0x41});
  auto device = AudioDevice::create(kDevice);
  const auto& first = device->audioStreams();
  ASSERT_EQ(IDs(first), std::vector<UInt32>{0x41});
  owned({0x41, 0x43});
  // The server now lists two streams, but the list kept from the first call still holds one.
  EXPECT_EQ(IDs(device->audioStreams()), std::vector<UInt32>{0x41});
  EXPECT_EQ(&device->audioStreams(), &first);
  EXPECT_EQ(IDs(device->createAudioStreams()), (std::vector<UInt32>{0x41, 0x43}));
  // Compares pointers, not IDs: two calls give separate objects for the same 0x41.
  EXPECT_NE(device->createAudioStreams().front(), device->createAudioStreams().front());
}

TEST_F(HelperModelMembers, TheDefaultDevicesAndTheTalkbackConfigurationAreMadeOnceAndFollowTheServer) {
  // Different devices for input and output, so that mixing up the two selectors would show.
  defaults(kOtherDevice, kDevice);
  auto system = std::make_shared<AudioSystemObject>(1);
  auto input = system->defaultInputDeviceID();
  EXPECT_EQ(system->defaultInputDeviceID(), input);
  EXPECT_EQ(system->defaultOutputDeviceID(), system->defaultOutputDeviceID());
  EXPECT_EQ(input->value(), kOtherDevice);
  EXPECT_EQ(system->defaultOutputDeviceID()->value(), kDevice);
  server->setRaw<UInt32>(1, kDefaultIn, kDevice);
  server->notify(1, kDefaultIn);
  PumpMainLoop();
  // Read through the pointer fetched before the change, so the existing object itself must have
  // followed the server.
  EXPECT_EQ(input->value(), kDevice);

  auto device = AudioDevice::create(kDevice);
  auto configuration = device->talkBackConfiguration();
  EXPECT_EQ(device->talkBackConfiguration(), configuration);
  EXPECT_EQ(device->_talkBackConfiguration(), configuration);
  // C++ leaves the order of these two calls open, so they must agree whichever runs first.
  EXPECT_EQ(device->popupEnabled(), device->_popupEnabled());
}

}  // namespace
