// The allocations a packet forwarding stream makes once it runs, counted by
// this program's own global allocation functions (this suite is a program of
// its own, so that no other suite runs with them): on the receive thread
// that hands it packets (here the test's own thread) and on the thread that
// sends them, through the sender the engine builds to a real UDP destination
// on loopback. A buffered stream, with and without de-duplication of
// redundant legs, fed in order, out of order and with duplicates.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "OutputTransport/MultiDestinationTransport.h"
#include "config/EngineConfigs.h"
#include "forwarding/PacketForwardingStream.h"
#include "support/CapturingLogSink.h"
#include "support/AllocationCountingTransport.h"
#include "support/CountedAllocations.h"
#include "support/FreePort.h"
#include "support/RtpPacket.h"
#include "support/WaitUntil.h"
#include "timing/FakePtpClockSource.h"
#include "timing/RtpTimestamp.h"
#include "timing/PtpWorker.h"

namespace forwarding_allocation_test {

using orvex::testing::WaitUntil;

constexpr std::int64_t kMs = 1'000'000;

using CountingTransport = orvex::testing::AllocationCountingTransport;

struct Case {
  const char* name;
  std::vector<std::uint32_t> id_bytes;  // empty: no de-duplication
  bool redundant_leg;                   // every packet arrives twice
  bool swapped_pairs;                   // packets arrive two by two in reverse
  bool concealment;                     // on the engine's clock, one packet in a hundred lost
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ForwardingThreadAllocations : public ::testing::TestWithParam<Case> {};

TEST_P(ForwardingThreadAllocations, NoneOnceTheStreamRuns) {
  const Case& c = GetParam();
  orvex::testing::CapturingLogSink log;
  orvex::FakePtpClockSource clock;
  const orvex::EngineConfigs settings = *orvex::EngineConfigs::inMemory(
      orvex::SystemConfigData::defaults(), orvex::WebPanelConfigData::defaults(), orvex::IntrameshConfigData::defaults());

  PacketForwardingStreamConfig config;
  config.session_id = 9;
  config.source_address.ip_address = "127.0.0.1";
  config.source_address.port = orvex::testing::FreePort();
  config.buffer_milliseconds = 5;
  config.id_bytes = c.id_bytes;
  config.sample_rate = 48000;
  config.packet_time = 3;  // 1 ms
  config.kind = 1;
  config.number_of_channels = 2;
  if (c.concealment) {
    config.update_media_clock_on_send = true;  // a UDP source on AUTO: common PTP, not retimed
    config.packet_loss_concealment = {true, 2, 2, 4, 8, 20, false, 0};
  }
  RemoteAddressConfig destination;
  destination.ip_address = "127.0.0.1";
  destination.port = orvex::testing::FreePort();
  config.destination_addresses.push_back(destination);
  const OutputMediaFormat media{48000, 2, 0, 48, config.session_id};
  auto wire = std::make_shared<CountingTransport>(std::make_shared<MultiDestinationTransport>(
      config.destination_addresses, settings.system, media, orvex::TrafficClass::Audio));
  ASSERT_TRUE(wire->IsReady());
  // Packets of 1 ms (48 stereo L24 frames), each sequence number and
  // timestamp crossing its wrap on the way.
  std::uint16_t sequence = 65000;
  std::uint32_t timestamp = 0xFFFF0000u;
  if (c.concealment) {
    // The engine's media clock at the timestamp wrap.
    timestamp = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), 48000);
    clock.Advance((std::int64_t{0xFFFF0000u - timestamp} + (std::int64_t{1} << 32)) % (std::int64_t{1} << 32) *
                  1'000'000'000 / 48000);
    timestamp = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), 48000);
  }
  PacketForwardingStream stream(config, settings, 0, 0, nullptr, wire);

  orvex::testing::RtpPacketFields fields;
  std::vector<std::uint8_t> packet =
      orvex::testing::MakeRtpPacket(fields, std::vector<std::uint8_t>(288, 0x11));
  const auto stamp = [&](std::uint16_t s, std::uint32_t t) {
    packet[2] = static_cast<std::uint8_t>(s >> 8);
    packet[3] = static_cast<std::uint8_t>(s);
    packet[4] = static_cast<std::uint8_t>(t >> 24);
    packet[5] = static_cast<std::uint8_t>(t >> 16);
    packet[6] = static_cast<std::uint8_t>(t >> 8);
    packet[7] = static_cast<std::uint8_t>(t);
  };
  std::size_t delivered = 0;
  const auto deliver = [&](std::uint16_t s, std::uint32_t t) {
    ++delivered;
    if (c.concealment && s % 100 == 0) return;  // lost on the way
    stamp(s, t);
    stream.ProcessPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
    if (c.redundant_leg) stream.ProcessPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
  };
  std::size_t received_allocations = 0;
  const auto run = [&](std::size_t pairs, bool count) {
    for (std::size_t i = 0; i < pairs; ++i) {
      {
        orvex::testing::CountedScope scope;
        if (c.swapped_pairs) {
          deliver(static_cast<std::uint16_t>(sequence + 1), timestamp + 48);
          deliver(sequence, timestamp);
        } else {
          deliver(sequence, timestamp);
          deliver(static_cast<std::uint16_t>(sequence + 1), timestamp + 48);
        }
        if (count) received_allocations += scope.allocations_so_far();
      }
      sequence = static_cast<std::uint16_t>(sequence + 2);
      timestamp += 96;
      // In step with the timestamps: a pair is due three pairs later, past
      // the buffer's length.
      clock.Advance(2 * kMs);
      ASSERT_TRUE(WaitUntil([&] { return wire->packets() + 6 >= delivered; })) << c.name << " pair " << i;
    }
  };
  // The first packets make what a stream makes once (the queue, its spare
  // buffers, the set of ids, the statistics), and a burst of 20 packets
  // released in one wake (as after a stall) takes the room the lists need.
  run(100, false);
  for (int i = 0; i < 10; ++i) {
    deliver(sequence, timestamp);
    deliver(static_cast<std::uint16_t>(sequence + 1), timestamp + 48);
    sequence = static_cast<std::uint16_t>(sequence + 2);
    timestamp += 96;
  }
  clock.Advance(20 * kMs);
  ASSERT_TRUE(WaitUntil([&] { return wire->packets() + 6 >= delivered; })) << c.name << " burst";
  run(10, false);
  const std::size_t settled = wire->allocations();
  // Then over 1200 packets, the sequence number and the timestamp wrapping.
  run(600, true);
  // The last pair due (give or take a packet of the concealing schedule),
  // the slot after it not yet.
  clock.Advance(4 * kMs + kMs / 2);
  ASSERT_TRUE(WaitUntil([&] { return wire->packets() + 1 >= 1440; })) << c.name << ": " << wire->packets();
  EXPECT_EQ(received_allocations, 0u) << c.name << ": the receive thread allocated " << received_allocations
                                      << " times in 1200 packets";
  EXPECT_EQ(wire->allocations(), settled) << c.name << ": the sending thread allocated "
                                          << wire->allocations() - settled << " times in 1200 packets";
  EXPECT_LE(wire->packets(), 1440u) << c.name << ": every packet goes out once";
  if (c.concealment) {
    EXPECT_EQ(stream.GetStats().packets_concealed, 15u) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Buffered, ForwardingThreadAllocations,
                         ::testing::Values(Case{"in order", {}, false, false, false},
                                           Case{"out of order", {}, false, true, false},
                                           Case{"redundant legs de-duplicated", {2, 3}, true, false, false},
                                           Case{"redundant legs out of order", {2, 3}, true, true, false},
                                           Case{"concealing", {}, false, false, true},
                                           Case{"concealing out of order", {}, false, true, true}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (ch == ' ' || ch == '-') ch = '_';
                           return name;
                         });

}  // namespace forwarding_allocation_test
