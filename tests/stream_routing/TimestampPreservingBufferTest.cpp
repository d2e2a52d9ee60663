// The channel buffer of the timestamp-preserving matrix: pieces of 125 us
// with their own RTP timestamps, priming, windows read at a media clock
// (gaps, stale and reordered data, the 32-bit wrap) and one read position per
// reader.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "stream_routing/TimestampPreservingChannelBuffer.h"
#include "support/CapturingLogSink.h"

namespace timestamp_preserving_buffer_test {

// `count` L24 samples whose values are start, start+1, ...
std::vector<std::uint8_t> Ramp(std::uint32_t count, std::int32_t start) {
  // Writes the most significant byte first, the order L24 has on the wire. The sum is made
  // unsigned before the shifts, so a negative start yields its low 24 bits in two's complement: -1
  // becomes FF FF FF.
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto v = static_cast<std::uint32_t>(start + static_cast<std::int32_t>(i));
    bytes.push_back(static_cast<std::uint8_t>(v >> 16));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    bytes.push_back(static_cast<std::uint8_t>(v));
  }
  return bytes;
}

// The inverse of Ramp. The loop bound drops a trailing group of fewer than three bytes instead of
// reading past the end.
std::vector<std::int32_t> Values(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int32_t> values;
  for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
    std::int32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    // Bit 23 is the sign of a 24-bit sample, so values with it set are moved down by 2^24:
    // 0xEEEEEE reads as -1118482, not 15658734.
    values.push_back(v & 0x800000 ? v - 0x1000000 : v);
  }
  return values;
}

// Queues one packet whose first sample has the timestamp `clock`. AddAudioData takes its length in
// bytes, so `count` samples are passed as count * 3.
void Add(TimestampPreservingChannelBuffer& buffer, std::uint32_t clock, std::uint32_t count, std::int32_t first) {
  const auto bytes = Ramp(count, first);
  buffer.AddAudioData(bytes.data(), static_cast<std::uint32_t>(bytes.size()), clock);
}

std::vector<std::int32_t> Read(TimestampPreservingChannelBuffer& buffer, std::uint32_t clock, std::uint32_t wanted,
                               std::uint32_t* copied = nullptr, std::size_t reader = 0) {
  // Filled with 0xEE rather than zeros, so a sample the buffer leaves unwritten shows up as
  // -1118482 and can't pass for the silence expected in a gap.
  std::vector<std::uint8_t> out(wanted * 3, 0xEE);
  const std::uint32_t n = buffer.GetAudioDataAt(out.data(), wanted, clock, reader);
  if (copied) *copied = n;
  return Values(out);
}

TEST(TimestampPreservingBufferTest, PacketsAreCutIntoPiecesOf125Microseconds) {
  // Set up ahead of the buffers, so that what they log from construction on is caught.
  orvex::testing::CapturingLogSink log;
  struct Case {
    std::uint32_t rate;
    std::uint32_t samples;
    std::uint32_t pieces;
    // The rate divided by 8000, rounded down but at least 1: 44100 gives 5 and 4000 gives 0,
    // raised to 1. A remainder gets a piece of its own, so 44 samples at 44100 make eight pieces
    // of 5 and one of 4, nine in all.
    std::uint32_t per_piece;
  } cases[] = {{48000, 48, 8, 6}, {44100, 44, 9, 5}, {4000, 4, 4, 1}, {96000, 96, 8, 12}};
  for (const Case& c : cases) {
    TimestampPreservingChannelBuffer buffer(c.rate, 4);
    EXPECT_EQ(buffer.samples_per_frame(), c.per_piece) << c.rate;
    const auto bytes = Ramp(c.samples, 0);
    EXPECT_EQ(buffer.AddAudioData(bytes.data(), static_cast<std::uint32_t>(bytes.size()), 1000), c.pieces) << c.rate;
    EXPECT_EQ(buffer.GetFrameCount(), c.pieces);
  }
  EXPECT_TRUE(log.any("Sample rate too low, using 1 frame per 125us"));
  // An unsupported format still leaves a usable buffer, one that counts 3 bytes per sample as for
  // L24.
  TimestampPreservingChannelBuffer opus(48000, 256);
  EXPECT_EQ(opus.bytes_per_sample(), 3);
  EXPECT_TRUE(log.any("Unsupported audio format for timestamp-preserving buffer: 256"));
}

TEST(TimestampPreservingBufferTest, PrimingCapacityAndTheOldestClock) {
  TimestampPreservingChannelBuffer buffer(48000, 4);
  std::uint32_t clock = 0;
  for (int i = 0; i < 19; ++i) Add(buffer, 600 + 6 * i, 6, 0);
  EXPECT_FALSE(buffer.OldestMediaClock(clock)) << "19 pieces are not enough to start reading";
  Add(buffer, 600 + 6 * 19, 6, 0);
  ASSERT_TRUE(buffer.OldestMediaClock(clock));
  EXPECT_EQ(clock, 600u);
  // Once primed it is read until it runs dry, then waits for 20 again.
  std::uint32_t copied = 0;
  // Takes 19 of the 20 pieces. The one left, at 600 + 114 = 714, is far below the priming count,
  // yet OldestMediaClock must go on reporting it.
  Read(buffer, 600, 6 * 19, &copied);
  EXPECT_EQ(copied, 6u * 19);
  EXPECT_TRUE(buffer.OldestMediaClock(clock));
  EXPECT_EQ(clock, 600u + 6 * 19);
  // Takes the last piece, which ends the primed state. The single piece added next at 5000
  // therefore isn't reported, although it is there.
  Read(buffer, clock, 6);
  EXPECT_FALSE(buffer.OldestMediaClock(clock));
  Add(buffer, 5000, 6, 0);
  EXPECT_FALSE(buffer.OldestMediaClock(clock));

  TimestampPreservingChannelBuffer full(48000, 4);
  // Clocks run from 0 to 6000 in steps of 6, one piece per call. With room for 1000 pieces, the
  // one at 0 is gone and 6 is the oldest.
  for (std::uint32_t i = 0; i < 1001; ++i) Add(full, 6 * i, 6, 0);
  EXPECT_EQ(full.GetFrameCount(), 1000u);
  ASSERT_TRUE(full.OldestMediaClock(clock));
  EXPECT_EQ(clock, 6u) << "the 1001st piece pushes out the oldest";
}

TEST(TimestampPreservingBufferTest, WindowsPlaceEachSampleAtItsOwnTimestamp) {
  struct Case {
    const char* what;
    // Packets are added in the order listed, not by timestamp, which is how the reordering cases
    // are made.
    std::vector<std::pair<std::uint32_t, std::int32_t>> packets;  // 6-sample packets: clock, first value
    std::uint32_t read_at;
    std::uint32_t wanted;
    // Counts samples that came from packets, without the zeros filled in: the 18-sample window
    // over a 6-sample gap copies 12.
    std::uint32_t copied;
    std::vector<std::int32_t> expected;
  };
  const Case cases[] = {
      {"a window 3 samples before the data", {{100, 10}, {106, 16}}, 97, 9, 6, {0, 0, 0, 10, 11, 12, 13, 14, 15}},
      {"a window after all data", {{100, 10}}, 200, 4, 0, {0, 0, 0, 0}},
      {"a gap in the incoming timestamps", {{100, 1}, {112, 13}}, 100, 18, 12,
       {1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 13, 14, 15, 16, 17, 18}},
      {"a window inside a piece", {{100, 1}}, 103, 3, 3, {4, 5, 6}},
      {"the 32-bit wrap", {{4294967290u, 1}, {0, 7}, {6, 13}}, 4294967290u, 18, 18,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
      {"a packet older than the ones queued before it", {{112, 13}, {100, 1}}, 112, 6, 6, {13, 14, 15, 16, 17, 18}},
      {"a reordered packet behind newer ones, read before its time", {{100, 1}, {112, 13}, {106, 7}}, 100, 12, 6,
       {1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimestampPreservingChannelBuffer buffer(48000, 4);
    for (const auto& [clock, first] : c.packets) Add(buffer, clock, 6, first);
    std::uint32_t copied = 0;
    // The output is exactly the window: nothing written around it.
    std::vector<std::uint8_t> out((c.wanted + 2) * 3, 0xEE);
    // Starts one sample into `out`, leaving a guard sample on each side of the window. These cases
    // queue three pieces at most, so the read has to work without priming; only OldestMediaClock
    // waits for 20 pieces.
    copied = buffer.GetAudioDataAt(out.data() + 3, c.wanted, c.read_at);
    EXPECT_EQ(copied, c.copied);
    const auto values = Values(out);
    EXPECT_EQ(std::vector<std::int32_t>(values.begin() + 1, values.end() - 1), c.expected);
    // The guard value goes through Ramp and Values as well, so that it has the same sign extension
    // as the bytes read back.
    EXPECT_EQ(values.front(), Values(Ramp(1, 0xEEEEEE)).front());
    EXPECT_EQ(values.back(), values.front());
  }
}

TEST(TimestampPreservingBufferTest, EachReaderGetsEverySample) {
  TimestampPreservingChannelBuffer buffer(48000, 4);
  const std::size_t a = buffer.AddReader();
  const std::size_t b = buffer.AddReader();
  // Twenty pieces, just enough to prime both readers. Each sample's value equals its timestamp, so
  // a misplaced read position shows directly in the values.
  for (int i = 0; i < 20; ++i) Add(buffer, 6 * i, 6, 6 * i);
  std::uint32_t clock_a = 0, clock_b = 0;
  ASSERT_TRUE(buffer.OldestMediaClock(clock_a, a));
  EXPECT_EQ(Read(buffer, clock_a, 12, nullptr, a), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  // Reader a has already moved on by two pieces. Were the pieces dropped as soon as one reader had
  // them, b would start at 12 here.
  ASSERT_TRUE(buffer.OldestMediaClock(clock_b, b));
  EXPECT_EQ(clock_b, 0u) << "the second reader still starts at the oldest piece";
  EXPECT_EQ(Read(buffer, clock_b, 6, nullptr, b), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5}));
  buffer.ReleaseReader(a);
  EXPECT_EQ(buffer.AddReader(), a) << "a released read position is used again";
}

// A reader added while packets flow (a route made while its input runs)
// starts where one that had read all along would be: at the newest packet, or
// the newest pieces that prime it, not the oldest the ring keeps.
TEST(TimestampPreservingBufferTest, AReaderAddedWhilePacketsFlowStartsAtTheNewest) {
  struct Case {
    const char* name;
    std::uint32_t packet_samples;
    std::uint32_t packets;
    bool primed;
    // Whichever is earlier, the start of the newest packet or the 20th piece from the end. With
    // 48-sample packets that is 9600 - 120 = 9480; a 960-sample packet holds 160 pieces, more than
    // priming needs, so its own start at 8640 is used.
    std::uint32_t first_clock;  // of the new reader
  } cases[] = {
      {"1 ms packets for 200 ms: the newest 20 pieces", 48, 200, true, 200 * 48 - 20 * 6},
      {"20 ms packets for 200 ms: the newest packet", 960, 10, true, 9 * 960},
      {"two pieces so far: the oldest, waiting to be primed", 6, 2, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimestampPreservingChannelBuffer buffer(48000, 4);
    for (std::uint32_t p = 0; p < c.packets; ++p)
      Add(buffer, p * c.packet_samples, c.packet_samples, static_cast<std::int32_t>(p * c.packet_samples));
    // Added after all packets, since the start position depends on what is queued at this moment.
    // Both primed cases have by then sent 1600 pieces, more than the ring holds.
    const std::size_t reader = buffer.AddReader();
    std::uint32_t clock = 0;
    ASSERT_EQ(buffer.OldestMediaClock(clock, reader), c.primed);
    if (c.primed) {
      EXPECT_EQ(clock, c.first_clock);
      EXPECT_EQ(Read(buffer, clock, 3, nullptr, reader),
                (std::vector<std::int32_t>{static_cast<std::int32_t>(c.first_clock),
                                           static_cast<std::int32_t>(c.first_clock + 1),
                                           static_cast<std::int32_t>(c.first_clock + 2)}));
    }
    // The read above took 3 of a piece's 6 samples, and a partly read piece still counts. That
    // leaves (9600 - 9480) / 6 = 20 pieces in the first case and 160 in the second.
    EXPECT_EQ(buffer.GetFrameCount(reader), c.primed ? (c.packets * c.packet_samples - c.first_clock) / 6 : 2u);
  }
}

}  // namespace timestamp_preserving_buffer_test
