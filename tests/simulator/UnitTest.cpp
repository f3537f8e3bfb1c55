// The simulated unit as the driver's user client presents it: registry
// presence, requests, settings and the packets it sends back.

#include <algorithm>
#include <atomic>
#include <thread>

#include "UnitClient.h"

using namespace sim_test;

namespace {

// Drives a simulated audio unit from the outside and compares what callers get with what the unit
// records about itself. A test fills a UnitConfig, builds a SimulatedUnit from it and calls
// plug(), which has to come before FindService can find the service. Requests and packets go in
// through a UnitClient; answers come back as return codes, output buffers or, after listen(), as
// packets collected with packets(). Order matters within a test, because packets() takes out what
// has arrived, while records, settings and injected results build up in the unit. The last test
// makes the same calls from four threads while the unit is unplugged.
class UnitTest : public UnitTestBase {};

// Turns a registry property into text that can be compared directly. A missing property gives
// "<absent>" and one that is not a string gives "<type>", so a failed expectation shows which of
// the two happened. The Create call hands over a reference, which is released once the text has
// been copied out.
std::string StringProperty(io_registry_entry_t entry, CFStringRef key) {
  CFTypeRef v = IORegistryEntryCreateCFProperty(entry, key, nullptr, 0);
  if (!v) return "<absent>";
  std::string out = CFGetTypeID(v) == CFStringGetTypeID() ? cf::ToStdString(static_cast<CFStringRef>(v)) : "<type>";
  CFRelease(v);
  return out;
}

TEST_F(UnitTest, PluggedUnitSitsUnderItsThunderboltSwitchAndLeavesWhenUnplugged) {
  sim::UnitConfig config = Config();
  config.socketID = 7;
  config.chainPosition = 1;
  config.thunderboltUID = 0x0012'3456'7890'ABC0ull;
  config.revisionID = 0x43;
  config.ringSize = 4096;
  sim::SimulatedUnit unit(config);
  EXPECT_EQ(FindService(unit), 0u);
  unit.plug();
  io_service_t service = FindService(unit);
  ASSERT_NE(service, 0u);
  EXPECT_TRUE(IOObjectConformsTo(service, "ZelnarThunderboltAudioDevice"));

  EXPECT_EQ(StringProperty(service, CFSTR("Device UID")), unit.config().deviceUID);
  CFTypeRef frames = IORegistryEntryCreateCFProperty(service, CFSTR("Buffer Frame Size"), nullptr, 0);
  ASSERT_NE(frames, nullptr);
  SInt32 ring = 0;
  // ring starts at 0, so a conversion that stores nothing shows up as a mismatch with 4096.
  CFNumberGetValue(static_cast<CFNumberRef>(frames), kCFNumberSInt32Type, &ring);
  EXPECT_EQ(ring, 4096);
  CFRelease(frames);

  // The parent carries the revision as 4 bytes.
  io_registry_entry_t parent = 0;
  ASSERT_EQ(IORegistryEntryGetParentEntry(service, kIOServicePlane, &parent), kIOReturnSuccess);
  CFTypeRef revision = IORegistryEntryCreateCFProperty(parent, CFSTR("revision-id"), nullptr, 0);
  ASSERT_NE(revision, nullptr);
  // The length is asserted before U32 reads the bytes, so a shorter property ends the test instead
  // of being read past its end.
  ASSERT_EQ(CFDataGetLength(static_cast<CFDataRef>(revision)), 4);
  EXPECT_EQ(U32(CFDataGetBytePtr(static_cast<CFDataRef>(revision))), 0x43u);
  CFRelease(revision);
  IOObjectRelease(parent);

  // "Thunderbolt Path" up to its last "/" names the unit's switch.
  std::string path = StringProperty(service, CFSTR("Thunderbolt Path"));
  // Without a "/" the substr below would take npos as its length and look up the whole string
  // instead of the switch's part. With one, "a/b/c" is cut to "a/b".
  ASSERT_NE(path.rfind('/'), std::string::npos);
  io_registry_entry_t sw = IORegistryEntryFromPath(kIOMainPortDefault, path.substr(0, path.rfind('/')).c_str());
  ASSERT_NE(sw, 0u);
  EXPECT_TRUE(IOObjectConformsTo(sw, "IOThunderboltSwitch"));
  CFTypeRef uid = IORegistryEntryCreateCFProperty(sw, CFSTR("UID"), nullptr, 0);
  ASSERT_NE(uid, nullptr);
  SInt64 uidValue = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(uid), kCFNumberSInt64Type, &uidValue);
  // CFNumber has no unsigned 64-bit type, so the value is read as signed and cast back, which
  // keeps all its bits.
  EXPECT_EQ(static_cast<std::uint64_t>(uidValue), 0x0012'3456'7890'ABC0ull);
  CFRelease(uid);

  // Above it: one more switch (chain position 1), then the socket's port
  // with its "Socket ID", then the controller.
  std::vector<std::string> classes;
  std::string socket;
  io_registry_entry_t current = sw;
  // The walk releases current at each step up, while sw has its own release after the loop. This
  // extra reference keeps the first step from using up the one that sw still needs.
  IOObjectRetain(current);
  for (;;) {
    io_registry_entry_t up = 0;
    // Running out of parents ends the walk before current is released, and so does reaching the
    // controller below. Either way one reference to current is left, and the release after the
    // loop drops it.
    if (IORegistryEntryGetParentEntry(current, kIOServicePlane, &up) != kIOReturnSuccess) break;
    IOObjectRelease(current);
    current = up;
    io_name_t cls{};
    IOObjectGetClass(current, cls);
    // Recording starts with the parent of sw, so the unit's own switch is not in the list. That is
    // why chain position 1 gives a count of one switch below, not two.
    classes.push_back(cls);
    if (IOObjectConformsTo(current, "IOThunderboltPort")) {
      std::string id = StringProperty(current, CFSTR("Socket ID"));
      // Ports without the property are passed over. If several had one, the port nearest the
      // controller would win, as the walk goes upwards.
      if (id != "<absent>") socket = id;
    }
    if (IOObjectConformsTo(current, "IOThunderboltController")) break;
  }
  IOObjectRelease(current);
  EXPECT_EQ(socket, "7");
  EXPECT_EQ(std::count(classes.begin(), classes.end(), "IOThunderboltSwitchType3"), 1);
  // The controller is last when the walk stopped at it; had the parents run out first, some other
  // class would stand here.
  EXPECT_EQ(classes.back(), "IOThunderboltController");
  IOObjectRelease(sw);

  unit.unplug();
  EXPECT_FALSE(unit.isPlugged());
  EXPECT_EQ(FindService(unit), 0u);
  io_string_t gone{};
  // The test still holds its reference to the service, so the handle itself is valid; the entry
  // has left the service plane and therefore has no path. The release has to wait until after this
  // check.
  EXPECT_NE(IORegistryEntryGetPath(service, kIOServicePlane, gone), kIOReturnSuccess);
  IOObjectRelease(service);
  // Plugged again, it is a new service.
  unit.plug();
  io_service_t again = FindService(unit);
  EXPECT_NE(again, 0u);
  IOObjectRelease(again);
}

TEST_F(UnitTest, MiscellaneousRequestsAnswerInTheirBlockForms) {
  sim::UnitConfig config = Config();
  config.driverVersion = {2, 5, 9};
  config.aim = 1;
  config.bootloaderStatus = 1;
  // The first two status reads answer 0 and the third gives bootloaderStatus, hence the expected
  // sequence 0, 0, 1 below.
  config.bootloaderNotReadyReads = 2;
  sim::SimulatedUnit unit(config);
  unit.plug();
  UnitClient client(unit);
  ASSERT_NE(client.connect, 0u);

  std::vector<std::uint8_t> out;
  // Bootloader status: not ready twice, then running the application.
  for (std::uint32_t expected : {0u, 0u, 1u}) {
    // In the reading requests of this test the second word of the block equals the number of bytes
    // asked for: 4 here, 132 for request 13. In the form-S blocks that word carries the value to
    // set.
    ASSERT_EQ(client.call(sim::kMethodMiscRequest, Block({3, 4}), &out, 4), kIOReturnSuccess);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(U32(out.data()), expected);
  }
  // Form V: the request number alone.
  ASSERT_EQ(client.call(sim::kMethodMiscRequest, Block({8}), &out, 4), kIOReturnSuccess);
  // The three version numbers take one byte apiece in order, and a zero fills the answer up to 4
  // bytes.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{2, 5, 9, 0}));
  ASSERT_EQ(client.call(sim::kMethodMiscRequest, Block({14, 4}), &out, 4), kIOReturnSuccess);
  EXPECT_EQ(U32(out.data()), 1u);

  // Form S: the hidden flag, read back through request 15.
  EXPECT_EQ(client.call(sim::kMethodMiscRequest, Block({7, 1})), kIOReturnSuccess);
  ASSERT_EQ(client.call(sim::kMethodMiscRequest, Block({15, 4}), &out, 4), kIOReturnSuccess);
  EXPECT_NE(U32(out.data()), 0u);
  EXPECT_EQ(client.call(sim::kMethodMiscRequest, Block({6, 1})), kIOReturnSuccess);
  EXPECT_TRUE(unit.timeStampEnabled());

  // Over/underflow bits are cleared by reading them.
  unit.setOverUnderflow(true, true);
  // Both flags set read as 3, one bit for each. The second read has to follow directly, with no
  // new setOverUnderflow between, to show that the first one cleared them.
  ASSERT_EQ(client.call(sim::kMethodMiscRequest, Block({11, 4}), &out, 4), kIOReturnSuccess);
  EXPECT_EQ(U32(out.data()), 3u);
  ASSERT_EQ(client.call(sim::kMethodMiscRequest, Block({11, 4}), &out, 4), kIOReturnSuccess);
  EXPECT_EQ(U32(out.data()), 0u);

  ASSERT_EQ(client.call(sim::kMethodMiscRequest, Block({13, 132}), &out, 132), kIOReturnSuccess);
  EXPECT_EQ(out.size(), 132u);
  // Registers are 4 bytes wide, so register 1 starts at byte 4. The 132 bytes hold 33 of them.
  EXPECT_EQ(U32(out.data() + 4), 1024u);  // register 1: the ring size

  // Refused: an unknown request, a form-S block of the wrong size, a read
  // into a buffer smaller than asked, and a packet that is not 120 bytes.
  EXPECT_EQ(client.call(sim::kMethodMiscRequest, Block({16, 0}), &out, 4), kIOReturnBadArgument);
  // One word more than the {6, 1} accepted above is enough for a refusal.
  EXPECT_EQ(client.call(sim::kMethodMiscRequest, Block({6, 1, 0})), kIOReturnBadArgument);
  EXPECT_EQ(client.call(sim::kMethodMiscRequest, Block({13, 132}), &out, 64), kIOReturnBadArgument);
  EXPECT_EQ(client.call(sim::kMethodSendCommand, std::vector<std::uint8_t>(119, 0)), kIOReturnBadArgument);
  sim::Packet tooLong = sim::Packet::Make(sim::kMessageSetData, 50, 0, 0, {});
  // Make gets no data, so byte 12 is overwritten by hand to produce a packet that the unit has to
  // turn down.
  tooLong.bytes[12] = 108;
  EXPECT_EQ(client.send(tooLong), kIOReturnBadArgument);
  // Refused packets leave no trace in the record; the requests below are recorded separately.
  EXPECT_TRUE(unit.receivedPackets().empty());

  auto requests = unit.miscRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().request, 3u);
  // The oldest request comes first, and its recorded block still contains the request number as
  // its first word.
  EXPECT_EQ(requests.front().block, Block({3, 4}));
}

TEST_F(UnitTest, InjectedBusyAndFailuresAnswerBeforeTheUnitActs) {
  sim::SimulatedUnit unit(Config());
  unit.plug();
  UnitClient client(unit);
  unit.injectMethodResult(sim::kMethodSendCommand, kIOReturnBusy, 2);
  // Method -1 stands for whichever method is called. The two sends use up the busy results meant
  // for them and leave this one unspent, so the StopHardware call gets it.
  unit.injectMethodResult(-1, kIOReturnNotResponding, 1);
  sim::Packet mute = sim::Packet::Make(sim::kMessageSet, 18, 1, 0, {1});
  EXPECT_EQ(client.send(mute), kIOReturnBusy);
  EXPECT_EQ(client.send(mute), kIOReturnBusy);
  EXPECT_EQ(client.call(sim::kMethodStopHardware, {}), kIOReturnNotResponding);
  EXPECT_TRUE(unit.receivedPackets().empty());
  // An injected result stops the call before the packet is recorded or applied, so the mute is
  // unknown until the third send goes through.
  EXPECT_FALSE(unit.setting(18, 1, 0).has_value());
  EXPECT_EQ(client.send(mute), kIOReturnSuccess);
  EXPECT_EQ(unit.receivedPackets().size(), 1u);

  // Until cleared.
  unit.injectMethodResult(sim::kMethodMiscRequest, kIOReturnError, -1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(client.call(sim::kMethodMiscRequest, Block({6, 1})), kIOReturnError);
  // The lasting failure is tied to the request method, so sending packets still works.
  EXPECT_EQ(client.send(mute), kIOReturnSuccess);
  unit.clearInjectedResults();
  EXPECT_EQ(client.call(sim::kMethodMiscRequest, Block({6, 1})), kIOReturnSuccess);
  // Calls answered by an injected result are counted too: 2 busy sends, 1 StopHardware, 1 send, 5
  // failed requests, 1 send and 1 request make 11.
  EXPECT_EQ(unit.methodCalls().size(), 11u);
}

TEST_F(UnitTest, TheRecordsKeepOnlyTheirLatestEntriesWhileTheSetCountsStayWhole) {
  sim::SimulatedUnit unit(Config());
  unit.plug();
  UnitClient client(unit);
  // More packets than the record keeps: the oldest go, the counts of set
  // packets per property and indexes do not.
  for (int i = 0; i < 3000; ++i)
    ASSERT_EQ(client.send(sim::Packet::Make(sim::kMessageSet, 18, i % 2, 0, {static_cast<std::uint8_t>(i % 2)})),
              kIOReturnSuccess);
  ASSERT_EQ(client.send(sim::Packet::Make(sim::kMessageSet, 19, 0, 0, {1})), kIOReturnSuccess);
  const auto packets = unit.receivedPackets();
  // 3001 packets were sent, so the oldest 953 are gone. The single packet for property 19 went
  // last and must be at the back.
  EXPECT_EQ(packets.size(), 2048u);
  EXPECT_EQ(packets.back().property(), 19);
  EXPECT_EQ(unit.setPacketCount(18, 0, 0), 1500u);
  EXPECT_EQ(unit.setPacketCount(18, 1, 0), 1500u);
  EXPECT_EQ(unit.setPacketCount(19, 0, 0), 1u);
  // An index that was never set counts as 0.
  EXPECT_EQ(unit.setPacketCount(18, 2, 0), 0u);

  // Requests are bounded in entries and in the bytes of their blocks.
  for (int i = 0; i < 3000; ++i) client.call(sim::kMethodMiscRequest, Block({6, 1}));
  EXPECT_EQ(unit.miscRequests().size(), 2048u);
  std::vector<std::uint8_t> large = Block({16, 0});
  // Five blocks of 102400 bytes come to 512000, well over the limit of 262144. Two fit (204800)
  // and three do not (307200), so older entries have to go although their number is far below
  // 2048.
  large.resize(100 * 1024);
  for (int i = 0; i < 5; ++i) client.call(sim::kMethodMiscRequest, large);
  const auto requests = unit.miscRequests();
  std::size_t bytes = 0;
  for (const auto& r : requests) bytes += r.block.size();
  EXPECT_LE(bytes, 256u * 1024);
  ASSERT_FALSE(requests.empty());
  // Request 16 is refused as unknown, yet its block is recorded whole, and the newest entry is
  // kept when the byte limit pushes out older ones.
  EXPECT_EQ(requests.back().block, large);

  unit.clearRecords();
  EXPECT_TRUE(unit.receivedPackets().empty());
  // Clearing the records resets the set counts as well, although those outlive the dropping of old
  // packets.
  EXPECT_EQ(unit.setPacketCount(18, 0, 0), 0u);
}

TEST_F(UnitTest, GetAndGetAllAnswerWithPacketsOfTheCurrentState) {
  sim::UnitConfig config = Config();
  config.moduleTypes = {7, 5};
  config.optionCardType = 1;
  config.versions[1] = {1, 2, 3};
  config.converterDelays[1][3] = 17;
  sim::SimulatedUnit unit(config);
  unit.plug();
  UnitClient client(unit);
  // Without a notification port the answers go nowhere.
  EXPECT_EQ(client.send(sim::Packet::Make(sim::kMessageGet, 129, 0, 0, {})), kIOReturnSuccess);
  ASSERT_TRUE(client.listen());
  // The answer to the get sent before listen() is not held back for later delivery.
  EXPECT_TRUE(client.packets().empty());

  struct Case {
    std::uint8_t property, index1, index2;
    std::vector<std::uint8_t> data;
  };
  // The expected data follows from the config above. The type entry of slot 1 carries the module
  // type 5 in its third byte, and the unit UID is sent with its lowest byte first.
  const Case cases[] = {
      {129, 0, 0, {7}},                         // module type, slot 0
      {129, 1, 0, {5}},                         // slot 1
      {130, 0, 0, {1}},                         // option card
      {67, 0, 0, {1}},                          // power switch
      {128, 1, 0, {1, 2, 3}},                   // PSoC version
      {128, 12, 0, {0, 0, 5}},                  // type entry of slot 1
      {121, 3, 0, {static_cast<std::uint8_t>(config.unitUID), static_cast<std::uint8_t>(config.unitUID >> 8),
                   static_cast<std::uint8_t>(config.unitUID >> 16), static_cast<std::uint8_t>(config.unitUID >> 24),
                   static_cast<std::uint8_t>(config.unitUID >> 32), static_cast<std::uint8_t>(config.unitUID >> 40),
                   static_cast<std::uint8_t>(config.unitUID >> 48), static_cast<std::uint8_t>(config.unitUID >> 56)}},
      {117, 1, 3, {17}},                        // input converter delay at 96 kHz
  };
  for (const Case& c : cases) {
    ASSERT_EQ(client.send(sim::Packet::Make(sim::kMessageGet, c.property, c.index1, c.index2, {})), kIOReturnSuccess);
    // Taking the replies out in each round is what lets the next round expect exactly one.
    auto replies = client.packets();
    ASSERT_EQ(replies.size(), 1u) << int(c.property);
    EXPECT_EQ(replies[0].property(), c.property);
    EXPECT_EQ(replies[0].index1(), c.index1);
    EXPECT_EQ(replies[0].index2(), c.index2);
    EXPECT_EQ(replies[0].data(), c.data) << int(c.property);
    EXPECT_EQ(replies[0].bytes[0], 1);
  }

  // Settings come back as they were set; a setting never made has no
  // answer.
  ASSERT_EQ(client.set(5, 3, 0, {1}), kIOReturnSuccess);           // phantom power, channel 3
  ASSERT_EQ(client.set(50, 12, 2, {0x02, 0x58}), kIOReturnSuccess);  // fader
  // Rate code 3 is the 96000.0 that nominalSampleRate() reports below, and also the second index
  // of the converter delay set in the config.
  ASSERT_EQ(client.set(41, 0, 0, {3}), kIOReturnSuccess);           // 96 kHz
  client.send(sim::Packet::Make(sim::kMessageGet, 50, 12, 2, {}));
  // Channel 4 was never set, so this get adds nothing and the two packets below are the lock
  // report and the fader.
  client.send(sim::Packet::Make(sim::kMessageGet, 5, 4, 0, {}));
  auto fader = client.packets();
  // The new rate first: the unit locks to it again and says so (a unit
  // behind the first on the chain meters only while locked).
  ASSERT_EQ(fader.size(), 2u);
  EXPECT_EQ(fader[0].property(), 66);
  EXPECT_EQ(fader[0].data(), std::vector<std::uint8_t>{1});
  EXPECT_EQ(fader[1].type(), sim::kMessageSetData);
  EXPECT_EQ(fader[1].data(), (std::vector<std::uint8_t>{0x02, 0x58}));
  EXPECT_DOUBLE_EQ(unit.nominalSampleRate(), 96000.0);
  // Unlocked, a new rate brings no lock report.
  unit.setExternalClockLocked(false);
  // Throws away whatever the lock change itself sent, so that the check below sees just the effect
  // of setting the rate.
  client.packets();
  ASSERT_EQ(client.set(41, 0, 0, {3}), kIOReturnSuccess);
  EXPECT_TRUE(client.packets().empty());
  unit.setExternalClockLocked(true);
  client.packets();

  ASSERT_EQ(client.send(sim::Packet::Make(sim::kMessageGetAll, 0, 0, 0, {})), kIOReturnSuccess);
  auto all = client.packets();
  ASSERT_GE(all.size(), 4u);
  // Compares property, first index and data but not the second index; the fader set with second
  // index 2 is found without naming it.
  auto has = [&all](std::uint8_t p, std::uint8_t i1, std::vector<std::uint8_t> data) {
    return std::any_of(all.begin(), all.end(),
                       [&](const sim::Packet& x) { return x.property() == p && x.index1() == i1 && x.data() == data; });
  };
  EXPECT_TRUE(has(5, 3, {1}));
  EXPECT_TRUE(has(50, 12, {0x02, 0x58}));
  EXPECT_TRUE(has(41, 0, {3}));
  EXPECT_TRUE(has(66, 0, {1}));
  // The end of the answer is marked.
  EXPECT_EQ(all.back().property(), 68);
  EXPECT_EQ(all.back().data(), std::vector<std::uint8_t>{1});
  // The rate was set twice but appears once, since the answer gives the current state and not a
  // history of packets.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const sim::Packet& p) { return p.property() == 41; }), 1);
}

TEST_F(UnitTest, FrontPanelChangesArriveAsNotificationPacketsAndAreKept) {
  sim::SimulatedUnit unit(Config());
  unit.plug();
  UnitClient client(unit);
  ASSERT_TRUE(client.listen());
  unit.sendFrontPanelChange(17, 0, 0, {30});  // main attenuation
  unit.setPowerSwitch(false);
  unit.sendUnitGone();
  auto packets = client.packets();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].type(), sim::kMessageSet);
  EXPECT_EQ(packets[0].property(), 17);
  EXPECT_EQ(packets[0].data(), std::vector<std::uint8_t>{30});
  EXPECT_EQ(packets[1].property(), 67);
  EXPECT_EQ(packets[1].data(), std::vector<std::uint8_t>{0});
  EXPECT_EQ(packets[2].type(), sim::kMessageUnitGone);
  EXPECT_EQ(packets[2].length(), 0);
  // A change made at the front panel is stored like one sent by a client, so it can be read back
  // as a setting.
  EXPECT_EQ(unit.setting(17, 0, 0), std::vector<std::uint8_t>{30});

  // The power switch is state, not a setting; a get answers it.
  EXPECT_FALSE(unit.setting(67, 0, 0).has_value());
  client.send(sim::Packet::Make(sim::kMessageGet, 67, 0, 0, {}));
  auto power = client.packets();
  ASSERT_EQ(power.size(), 1u);
  EXPECT_EQ(power[0].data(), std::vector<std::uint8_t>{0});

  // A module swapped in slot 1 is reported and answered from then on.
  unit.sendFrontPanelChange(129, 1, 0, {4});
  client.send(sim::Packet::Make(sim::kMessageGet, 129, 1, 0, {}));
  auto swapped = client.packets();
  // The first packet is the report of the swap, the second the answer to the get.
  ASSERT_EQ(swapped.size(), 2u);
  EXPECT_EQ(swapped[1].data(), std::vector<std::uint8_t>{4});
  EXPECT_FALSE(unit.setting(129, 1, 0).has_value());

  // A malformed message from the unit never reaches the port's owner.
  std::uint8_t shortBody[40] = {};
  unit.sendRawMessage(shortBody, sizeof shortBody);
  EXPECT_TRUE(client.packets().empty());
}

TEST_F(UnitTest, RegionsMapWithTheirSizesAndAMappingCanBeMadeToFail) {
  sim::UnitConfig config = Config();
  config.ringSize = 2048;
  sim::SimulatedUnit unit(config);
  unit.plug();
  UnitClient client(unit);
  struct Region {
    std::uint32_t type;
    IOOptionBits options;
    std::uint64_t size;
  };
  // The sizes of types 0 and 1 grow with the ring: 2048 * 42 * 4 is 344064 bytes and 2048 * 36 * 4
  // is 294912. The other two do not depend on ringSize here.
  const Region regions[] = {{0, kIOMapAnywhere, 2048ull * 42 * 4},
                            {1, kIOMapAnywhere, 2048ull * 36 * 4},
                            {3, kIOMapAnywhere | kIOMapReadOnly, sim::SimulatedUnit::kMeterRegionSize},
                            {2, kIOMapAnywhere | kIOMapReadOnly, 16}};
  for (const Region& r : regions) {
    mach_vm_address_t address = 0;
    mach_vm_size_t size = 0;
    ASSERT_EQ(IOConnectMapMemory64(client.connect, r.type, mach_task_self(), &address, &size, r.options),
              kIOReturnSuccess);
    EXPECT_NE(address, 0u);
    EXPECT_EQ(size, r.size) << r.type;
    EXPECT_EQ(IOConnectUnmapMemory64(client.connect, r.type, mach_task_self(), address), kIOReturnSuccess);
  }
  // The failure is set per region type: type 3 is refused while type 0 still maps, until the flag
  // is taken back below.
  unit.failMapping(3, true);
  mach_vm_address_t address = 0;
  mach_vm_size_t size = 0;
  EXPECT_EQ(IOConnectMapMemory64(client.connect, 3, mach_task_self(), &address, &size, kIOMapAnywhere | kIOMapReadOnly),
            kIOReturnNoMemory);
  EXPECT_EQ(IOConnectMapMemory64(client.connect, 0, mach_task_self(), &address, &size, kIOMapAnywhere),
            kIOReturnSuccess);
  // The mapped address is the unit's own ring and not a copy, so what a client writes there is
  // directly visible to the unit.
  EXPECT_EQ(reinterpret_cast<std::int32_t*>(address), unit.playbackRing());
  unit.failMapping(3, false);
  EXPECT_EQ(IOConnectMapMemory64(client.connect, 3, mach_task_self(), &address, &size, kIOMapAnywhere),
            kIOReturnSuccess);
  EXPECT_EQ(IOConnectMapMemory64(client.connect, 4, mach_task_self(), &address, &size, kIOMapAnywhere),
            kIOReturnBadArgument);
}

TEST_F(UnitTest, UnpluggingClosesTheClientsAndTellsThemTheServiceIsGone) {
  sim::SimulatedUnit unit(Config());
  unit.plug();
  UnitClient client(unit);
  // Constructing the client has already opened the connection that unplug() must close.
  EXPECT_EQ(unit.openConnectionCount(), 1);
  struct Seen {
    std::vector<std::uint32_t> messages;
  } seen;
  IONotificationPortRef port = IONotificationPortCreate(kIOMainPortDefault);
  // Messages are delivered through the main run loop, so nothing reaches seen until the loop is
  // run after the unplug.
  CFRunLoopAddSource(CFRunLoopGetMain(), IONotificationPortGetRunLoopSource(port), kCFRunLoopDefaultMode);
  io_object_t interest = 0;
  ASSERT_EQ(IOServiceAddInterestNotification(
                port, client.service, kIOGeneralInterest,
                [](void* refcon, io_service_t, std::uint32_t type, void*) {
                  // A callback passed as a plain function pointer cannot capture, so seen travels
                  // as the refcon and has to outlive the notification.
                  static_cast<Seen*>(refcon)->messages.push_back(type);
                },
                &seen, &interest),
            kIOReturnSuccess);
  unit.unplug();
  EXPECT_EQ(unit.openConnectionCount(), 0);
  // Runs the loop until it has nothing left to do, so a second, unwanted message would also be
  // caught by the comparison below.
  while (dispatch::RunMainLoopOnce() > 0) {
  }
  EXPECT_EQ(seen.messages, std::vector<std::uint32_t>{kIOMessageServiceIsTerminated});
  EXPECT_EQ(client.call(sim::kMethodOpen, {}), kIOReturnNoDevice);
  IOObjectRelease(interest);
  IONotificationPortDestroy(port);
}

}  // namespace

namespace {

// The plug-in calls from several threads at once while the unit may go
// away: every call answers, none corrupts the unit.
TEST_F(UnitTest, CallsFromSeveralThreadsSurviveTheUnitGoingAway) {
  sim::SimulatedUnit unit(Config());
  unit.plug();
  std::vector<std::unique_ptr<UnitClient>> clients;
  // One client per thread, so the threads share the unit but not a client's state.
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<UnitClient>(unit));
  std::atomic<bool> stop{false};
  std::atomic<int> succeeded{0};
  std::atomic<int> threadsThrough{0};  // threads with at least one packet in
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those variables go out of
    // scope.
    threads.emplace_back([&, i] {
      sim::Packet packet = sim::Packet::Make(sim::kMessageSet, 18, static_cast<std::uint8_t>(i), 0, {1});
      std::vector<std::uint8_t> out;
      bool through = false;
      while (!stop.load()) {
        if (clients[i]->send(packet) == kIOReturnSuccess) {
          succeeded++;
          // The local flag makes each thread count once, however many of its packets succeed.
          if (!through) threadsThrough++;
          through = true;
        }
        clients[i]->call(sim::kMethodMiscRequest, Block({3, 4}), &out, 4);
      }
    });
  }
  // Every thread is calling (a loaded machine may start one late) before
  // the unit goes.
  while (succeeded.load() < 200 || threadsThrough.load() < 4) std::this_thread::yield();
  unit.unplug();
  // Set after the unplug, so the threads are still in their calling loops while the unit goes
  // away.
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_FALSE(unit.isPlugged());
  EXPECT_EQ(unit.openConnectionCount(), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(clients[i]->send(sim::Packet::Make(1, 18, 0, 0, {1})), kIOReturnNoDevice);
  // Records and settings outlive the unplug. At least 200 sends had succeeded before it, and the
  // record keeps 2048, so none of that minimum can have been dropped.
  EXPECT_GE(unit.receivedPackets().size(), 200u);
  // Thread 0 sent for index 0 and had at least one packet accepted before the unplug, so this
  // setting must exist.
  EXPECT_TRUE(unit.setting(18, 0, 0).has_value());
}

}  // namespace
