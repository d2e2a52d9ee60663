/*
 * Feeds built RTP packets to the level meter and the header parser and checks what they make of
 * them. Helpers turn a function of channel and frame into interleaved samples and then into packet
 * bytes; the tests hand those to OnPacket with an arrival time they choose and ask Read for state
 * and levels at a time of their own. No real clock is involved, so windows and timeouts depend
 * only on the numbers passed in. The tests cover finding the sample format, measuring levels,
 * refusing broken packets, going stale and reading from a second thread. The last test calls the
 * parser directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "audio/RtpLevelMeter.h"
#include "support/RtpPacket.h"

namespace rtp_level_meter_test {

using orvex::RtpLevelMeter;
using orvex::rtp::SampleFormat;
using Bytes = std::vector<std::uint8_t>;

// Nanoseconds in a millisecond, the unit of the arrival and read times given to the meter.
constexpr std::int64_t kMs = 1'000'000;

// Interleaved frames of a per-channel function of the frame number.
template <typename F>
std::vector<std::int32_t> Frames(unsigned channels, unsigned frames, F sample) {
  std::vector<std::int32_t> out;
  for (unsigned f = 0; f < frames; ++f) {
    // The channel runs fastest, as in the payload: with 2 channels, frame 1 starts at out[2].
    for (unsigned c = 0; c < channels; ++c) out.push_back(sample(c, f));
  }
  return out;
}

// The sequence and timestamp arguments replace those in fields; everything else in fields, such as
// CSRCs and padding, reaches the packet unchanged. The bytes argument is the size of one sample, 2
// or 3, not of the payload.
Bytes Packet(std::uint16_t sequence, std::uint32_t timestamp, const std::vector<std::int32_t>& samples,
             std::size_t bytes, orvex::testing::RtpPacketFields fields = {}) {
  fields.sequence = sequence;
  fields.timestamp = timestamp;
  return orvex::testing::MakeRtpPacket(fields, orvex::testing::PcmPayload(samples, bytes));
}

TEST(RtpLevelMeterTest, DetectsTheFormatFromFramesPerPacket) {
  struct Case {
    std::size_t bytes;
    SampleFormat expected;
  };
  // With 48 frames expected, the length of a single packet settles the format: 2 channels of 48
  // frames take 288 bytes as L24 and 192 as L16.
  for (const Case c : {Case{3, SampleFormat::L24}, Case{2, SampleFormat::L16}}) {
    RtpLevelMeter meter(2, std::nullopt, 48);
    const Bytes p = Packet(1, 0, Frames(2, 48, [](unsigned, unsigned) { return 100; }), c.bytes);
    meter.OnPacket(p.data(), p.size(), 0);
    ASSERT_TRUE(meter.Format());
    EXPECT_EQ(*meter.Format(), c.expected) << c.bytes * 96 << " bytes";
    EXPECT_EQ(meter.Read(0).state, RtpLevelMeter::Live);
  }
}

TEST(RtpLevelMeterTest, WithoutFramesPerPacketTheSecondPacketDecides) {
  // Zero means the frames per packet are not known. The 192 bytes sent here could be 48 frames of
  // L16 or 32 of L24, so the first packet alone cannot decide. The second follows it in sequence
  // with a timestamp 48 higher, which fits only L16.
  RtpLevelMeter meter(2, std::nullopt, 0);
  const auto samples = Frames(2, 48, [](unsigned, unsigned) { return 1000; });
  const Bytes first = Packet(10, 4800, samples, 2);
  meter.OnPacket(first.data(), first.size(), 0);
  EXPECT_FALSE(meter.Format());
  EXPECT_EQ(meter.Read(0).state, RtpLevelMeter::NoSignal);  // not metered
  const Bytes second = Packet(11, 4848, samples, 2);
  meter.OnPacket(second.data(), second.size(), kMs);
  ASSERT_TRUE(meter.Format());
  EXPECT_EQ(*meter.Format(), SampleFormat::L16);
  EXPECT_EQ(meter.Read(kMs).state, RtpLevelMeter::Live);
  // The detected format stays while payloads are whole frames of it, whatever
  // their numbering: 144 bytes are 36 frames of L16.
  const Bytes odd = Packet(200, 9000, Frames(2, 36, [](unsigned, unsigned) { return 1; }), 2);
  // Sequence 200 does not follow 11, so the timestamps give no step to measure, and 144 bytes
  // could also be 24 frames of L24. The format already found has to stand.
  meter.OnPacket(odd.data(), odd.size(), 2 * kMs);
  EXPECT_EQ(*meter.Format(), SampleFormat::L16);  // 144 is still whole L16 frames
}

// A source that changes its sample format under the same channel count: its
// packets are whole frames of the old format too (192 bytes of 2-channel L16
// are 32 frames of L24, 288 bytes of L24 are 72 frames of L16), so only their
// expected frames or their timestamps tell. A half-scale square wave reads
// -6.02 dBFS in the format it is sent in.
TEST(RtpLevelMeterTest, ASourceThatChangesItsFormatIsReadInTheNewOne) {
  struct Case {
    unsigned frames_per_packet;
    SampleFormat before;
    SampleFormat after;
  };
  for (const Case c : {Case{48, SampleFormat::L24, SampleFormat::L16}, Case{48, SampleFormat::L16, SampleFormat::L24},
                       Case{0, SampleFormat::L24, SampleFormat::L16}, Case{0, SampleFormat::L16, SampleFormat::L24}}) {
    SCOPED_TRACE(testing::Message() << c.frames_per_packet << " frames per packet, "
                                    << (c.before == SampleFormat::L24 ? "L24 to L16" : "L16 to L24"));
    RtpLevelMeter meter(2, std::nullopt, c.frames_per_packet);
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::int64_t now = 0;
    // The sequence, timestamp and arrival time live outside the lambda and run on from one call to
    // the next. The format therefore changes in the middle of an unbroken stream, with no gap that
    // could restart the meter.
    const auto send = [&](SampleFormat format, int packets) {
      // Half of full scale in each format: 8388608 / 2 for L24 and 32768 / 2 for L16. The level is
      // 20 * log10(0.5) = -6.02 dB either way, whereas samples read in the wrong format would give
      // another value.
      const std::int32_t half = format == SampleFormat::L24 ? 4194304 : 16384;
      for (int n = 0; n < packets; ++n, ++sequence, timestamp += 48, now += kMs) {
        // The sign flips every 24 frames, counted from the timestamp and not from the start of the
        // packet, so the wave runs on across packet borders.
        const auto samples = Frames(2, 48, [&](unsigned, unsigned f) { return ((timestamp + f) / 24) % 2 ? -half : half; });
        const Bytes p = Packet(sequence, timestamp, samples, orvex::rtp::BytesPerSample(format));
        meter.OnPacket(p.data(), p.size(), now);
      }
    };
    send(c.before, 250);
    ASSERT_TRUE(meter.Format());
    EXPECT_EQ(*meter.Format(), c.before);
    // Levels are published after a window of about 100 packets. 250 packets leave room for a
    // window that both starts and ends after the change, so the reading is not a mix of the two
    // formats.
    send(c.after, 250);
    ASSERT_TRUE(meter.Format());
    EXPECT_EQ(*meter.Format(), c.after);
    const auto reading = meter.Read(now);
    EXPECT_NEAR(reading.levels_db[0], -6.02, 0.01);
    EXPECT_NEAR(reading.levels_db[1], -6.02, 0.01);
  }
}

// A source whose packets hold another number of frames than the stream
// expects, in bytes that are exactly the expected frames of the other format
// (32 frames of 2-channel L24 are 48 of L16, 72 of L16 are 48 of L24): its
// timestamps tell the format, also on the packet after each loss. A
// half-scale square wave reads -6.02 dBFS.
TEST(RtpLevelMeterTest, PacketsOfAnotherPacketTimeAreReadByTheirTimestamps) {
  struct Case {
    unsigned frames;
    SampleFormat format;
  };
  for (const Case c : {Case{32, SampleFormat::L24}, Case{72, SampleFormat::L16}}) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames of " << (c.format == SampleFormat::L24 ? "L24" : "L16"));
    RtpLevelMeter meter(2, std::nullopt, 48);
    const std::int32_t half = c.format == SampleFormat::L24 ? 4194304 : 16384;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::int64_t now = 0;
    for (int n = 0; n < 400; ++n, ++sequence, timestamp += c.frames, now += kMs) {
      // The loop's increments still run after continue, so a lost packet uses up its sequence
      // number and timestamp as on a real network. With 32 frames per packet, the next one
      // received is 2 higher in sequence and 64 higher in timestamp.
      if (n % 5 == 4) continue;  // lost: the next one does not follow its predecessor
      const auto samples = Frames(2, c.frames, [&](unsigned, unsigned f) { return ((timestamp + f) / 24) % 2 ? -half : half; });
      const Bytes p = Packet(sequence, timestamp, samples, orvex::rtp::BytesPerSample(c.format));
      meter.OnPacket(p.data(), p.size(), now);
    }
    ASSERT_TRUE(meter.Format());
    EXPECT_EQ(*meter.Format(), c.format);
    const auto reading = meter.Read(now);
    EXPECT_NEAR(reading.levels_db[0], -6.02, 0.01);
    EXPECT_NEAR(reading.levels_db[1], -6.02, 0.01);
  }
}

// Crafted packets with CSRCs, a header extension and padding: the payload is
// found behind them. Channel 0 a full-scale square wave (0 dBFS), channel 1 a
// full-scale sine (-3.01), channel 2 half-scale square (-6.02), channel 3 silence.
TEST(RtpLevelMeterTest, MetersBehindCsrcsExtensionAndPadding) {
  for (const auto format : {SampleFormat::L16, SampleFormat::L24}) {
    const std::size_t bytes = orvex::rtp::BytesPerSample(format);
    // The largest positive sample. The negative half of the square wave uses -full - 1, the lowest
    // value of the format, so both halves lie within 0.01 dB of 0 dBFS.
    const std::int32_t full = format == SampleFormat::L24 ? 8388607 : 32767;
    const double scale = format == SampleFormat::L24 ? 8388608.0 : 32768.0;
    RtpLevelMeter meter(4, format, 48);
    // The payload starts at byte 36: 12 of fixed header, 3 * 4 of CSRCs, and 4 + 2 * 4 of
    // extension. The 5 padding bytes behind it must not be metered or counted when checking for
    // whole frames.
    orvex::testing::RtpPacketFields fields;
    fields.csrc_count = 3;
    fields.extension_words = 2;
    fields.padding = 5;
    std::uint32_t timestamp = 0;
    // 101 packets on purpose: packets 0 to 99 leave the window open, and packet 100 is the one
    // that publishes it.
    for (int n = 0; n <= 100; ++n, timestamp += 48) {
      const auto samples = Frames(4, 48, [&](unsigned c, unsigned f) -> std::int32_t {
        const unsigned t = timestamp + f;
        switch (c) {
          case 0:
            return (t / 24) % 2 ? -full - 1 : full;
          case 1:
            // One cycle takes 48 frames, exactly a packet, so the window holds whole cycles and
            // the RMS is the peak divided by the square root of 2, which is -3.01 dB.
            return static_cast<std::int32_t>(std::lround(full * std::sin(2 * std::numbers::pi * t / 48.0)));
          case 2:
            return (t / 24) % 2 ? -static_cast<std::int32_t>(scale / 2) : static_cast<std::int32_t>(scale / 2);
          default:
            return 0;
        }
      });
      const Bytes p = Packet(static_cast<std::uint16_t>(n), timestamp, samples, bytes, fields);
      meter.OnPacket(p.data(), p.size(), n * kMs);
      if (n == 99) {
        EXPECT_EQ(meter.Read(n * kMs).levels_db[0], RtpLevelMeter::kSilenceDb);  // no window closed yet
      }
    }
    const auto reading = meter.Read(100 * kMs);
    ASSERT_EQ(reading.levels_db.size(), 4u);
    EXPECT_EQ(reading.state, RtpLevelMeter::Live);
    EXPECT_NEAR(reading.levels_db[0], 0.0, 0.01);
    EXPECT_NEAR(reading.levels_db[1], -3.01, 0.01);
    EXPECT_NEAR(reading.levels_db[2], -6.02, 0.01);
    // Digital silence has no finite level in dB, so it reads as the floor constant and can be
    // compared exactly.
    EXPECT_EQ(reading.levels_db[3], RtpLevelMeter::kSilenceDb);
  }
}

TEST(RtpLevelMeterTest, BrokenHeadersAreNotMetered) {
  const auto samples = Frames(1, 48, [](unsigned, unsigned) { return 30000; });
  orvex::testing::RtpPacketFields zero_padding;
  // The last padding byte counts itself, so a count of 0 is not valid. The 255 below is more than
  // the 96 bytes of payload.
  zero_padding.padding_count_override = 0;
  orvex::testing::RtpPacketFields too_much_padding;
  too_much_padding.padding_count_override = 255;
  Bytes version1 = Packet(0, 0, samples, 2);
  // The version is the top two bits of the first byte. This turns 2 into 1 and leaves the padding,
  // extension and CSRC bits as they were.
  version1[0] = (version1[0] & 0x3F) | 0x40;
  Bytes csrcs_beyond = Packet(0, 0, {}, 2);
  csrcs_beyond[0] |= 0x0F;  // 60 bytes of CSRCs in a 12-byte packet
  Bytes extension_beyond = Packet(0, 0, samples, 2);
  // Sets the extension bit on a packet that has none, so the first four payload bytes are taken
  // for the extension header. Byte 14 is the high byte of its length in 32-bit words, and 0x40
  // there claims far more than the 108-byte packet holds.
  extension_beyond[0] |= 0x10;
  extension_beyond[14] = 0x40;  // 16384 words
  const Bytes cases[] = {
      Packet(0, 0, samples, 2, zero_padding),
      Packet(0, 0, samples, 2, too_much_padding),
      version1,
      csrcs_beyond,
      extension_beyond,
      Packet(0, 0, {}, 2),                                     // empty payload
      Packet(0, 0, Frames(1, 47, [](unsigned, unsigned) { return 1; }), 3),  // 141 bytes: not whole L16 frames
      Bytes(11, 0x80),                                         // shorter than a header
  };
  for (const auto& p : cases) {
    // A new meter for each packet, so that none is judged by the state another left behind. The
    // format is given, so a refusal cannot come from a format still being undecided.
    RtpLevelMeter meter(1, SampleFormat::L16, 48);
    meter.OnPacket(p.data(), p.size(), 0);
    EXPECT_EQ(meter.Read(0).state, RtpLevelMeter::NoSignal) << p.size() << " bytes";
  }
  RtpLevelMeter meter(1, SampleFormat::L16, 48);
  // A null pointer has to be turned away before the length is believed.
  meter.OnPacket(nullptr, 100, 0);
  EXPECT_EQ(meter.Read(0).state, RtpLevelMeter::NoSignal);
}

TEST(RtpLevelMeterTest, AGapMakesItStaleAndRestartsTheWindow) {
  RtpLevelMeter meter(1, SampleFormat::L16, 48);
  const auto loud = Frames(1, 48, [](unsigned, unsigned f) { return f % 2 ? -32768 : 32767; });
  std::int64_t now = 0;
  for (int n = 0; n <= 100; ++n, now += kMs) {
    const Bytes p = Packet(static_cast<std::uint16_t>(n), n * 48, loud, 2);
    meter.OnPacket(p.data(), p.size(), now);
  }
  // The loop moves the time on once more after its last packet, so packet 100 arrived one
  // millisecond before now.
  const std::int64_t last = now - kMs;
  EXPECT_NEAR(meter.Read(last).levels_db[0], 0.0, 0.01);
  // The limit is inclusive: 500 ms after the last packet the meter is still live, at 501 ms it is
  // stale. A stale meter shows silence and not the last level it measured.
  EXPECT_EQ(meter.Read(last + 500 * kMs).state, RtpLevelMeter::Live);
  const auto during = meter.Read(last + 501 * kMs);
  EXPECT_EQ(during.state, RtpLevelMeter::Stale);
  EXPECT_EQ(during.levels_db[0], RtpLevelMeter::kSilenceDb);
  // 600 ms later: sums and levels start afresh.
  now = last + 600 * kMs;
  // Sequence and timestamp follow packet 100 directly, so only the arrival time gives the gap
  // away. One packet makes the meter live again, but its level has to wait for a full window.
  const Bytes p = Packet(101, 101 * 48, loud, 2);
  meter.OnPacket(p.data(), p.size(), now);
  const auto after = meter.Read(now);
  EXPECT_EQ(after.state, RtpLevelMeter::Live);
  EXPECT_EQ(after.levels_db[0], RtpLevelMeter::kSilenceDb);  // until the next publication
}

TEST(RtpLevelMeterTest, ChannelCountsAndTheEmptyMeter) {
  // Channel counts above 256 are cut to 256, and a reading has one level per channel even before
  // the first packet.
  RtpLevelMeter capped(300, SampleFormat::L16, 1);
  EXPECT_EQ(capped.channels(), 256u);
  const auto fresh = capped.Read(0);
  EXPECT_EQ(fresh.state, RtpLevelMeter::NoSignal);
  EXPECT_EQ(fresh.levels_db, std::vector<float>(256, RtpLevelMeter::kSilenceDb));
  // 300 channels of one frame are not whole frames of 256: not metered.
  const Bytes p = Packet(0, 0, std::vector<std::int32_t>(300, 1), 2);
  capped.OnPacket(p.data(), p.size(), 0);
  EXPECT_EQ(capped.Read(0).state, RtpLevelMeter::NoSignal);
  // With no channels a frame has 0 bytes, so no payload can be split into frames. The packet has
  // to be ignored without dividing by that size.
  RtpLevelMeter none(0, SampleFormat::L16, 48);
  const Bytes q = Packet(0, 0, std::vector<std::int32_t>(48, 1), 2);
  none.OnPacket(q.data(), q.size(), 0);
  EXPECT_EQ(none.Read(0).state, RtpLevelMeter::NoSignal);
  EXPECT_TRUE(none.Read(0).levels_db.empty());
}

// What the reader gets is thrown away, because the values depend on timing. The test is that calls
// from two threads do not disturb each other, which a thread sanitizer can check more closely than
// the one expectation at the end.
TEST(RtpLevelMeterTest, ReadersRaceTheReceiveThread) {
  RtpLevelMeter meter(2, std::nullopt, 48);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      (void)meter.Read(0);
      (void)meter.Format();
    }
  });
  const auto samples = Frames(2, 48, [](unsigned c, unsigned) { return c ? 1000 : -1000; });
  for (int n = 0; n < 5000; ++n) {
    const Bytes p = Packet(static_cast<std::uint16_t>(n), n * 48, samples, 3);
    meter.OnPacket(p.data(), p.size(), n * kMs);
  }
  done = true;
  // The reader uses the meter by reference, so it has to finish before the meter goes out of
  // scope.
  reader.join();
  EXPECT_EQ(*meter.Format(), SampleFormat::L24);
}

// The one header parser every RTP reader uses: fields, where the payload lies,
// and why a header is refused.
TEST(RtpHeaderTest, FieldsPayloadAndRefusals) {
  using orvex::rtp::HeaderError;
  using orvex::testing::MakeRtpPacket;
  using orvex::testing::RtpPacketFields;
  const Bytes payload(12, 0x55);
  {
    RtpPacketFields fields{.sequence = 0xBEEF, .timestamp = 0xA1B2C3D4, .ssrc = 0x01020304, .payload_type = 96,
                           .marker = true, .csrc_count = 2, .extension_words = 1, .padding = 3};
    const Bytes packet = MakeRtpPacket(fields, payload);
    const auto header = orvex::rtp::ParseHeader(packet.data(), packet.size());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->payload_type, 96);
    EXPECT_TRUE(header->marker);
    EXPECT_EQ(header->sequence, 0xBEEF);
    EXPECT_EQ(header->timestamp, 0xA1B2C3D4u);
    EXPECT_EQ(header->ssrc, 0x01020304u);
    // 12 bytes of fixed header, 2 CSRCs of 4 bytes, then the 4-byte extension header with its one
    // word of 4 bytes, which makes 28. The length checked next leaves out the 3 bytes of padding.
    EXPECT_EQ(header->payload.offset, 12u + 8u + 8u);
    EXPECT_EQ(header->payload.length, payload.size());
  }
  struct Case {
    const char* what;
    Bytes packet;
    HeaderError error;
  };
  // An empty payload leaves just the 12-byte header, so taking one byte off gives the longest
  // packet that is still too short.
  Bytes short_packet = MakeRtpPacket({}, {});
  short_packet.pop_back();
  Bytes version_one = MakeRtpPacket({}, payload);
  version_one[0] = static_cast<std::uint8_t>((version_one[0] & 0x3F) | 0x40);
  Bytes csrcs_past_the_end = MakeRtpPacket({}, {});
  // Claims one CSRC, which would need 4 bytes behind a header that ends the packet.
  csrcs_past_the_end[0] |= 0x01;
  Bytes extension_past_the_end = MakeRtpPacket({.extension_words = 4}, {});
  // The extension still claims 4 words but only 3 are left: the packet shrinks from 12 + 4 + 16 =
  // 32 bytes to 28.
  extension_past_the_end.resize(extension_past_the_end.size() - 4);
  for (const Case& c : {Case{"11 bytes", short_packet, HeaderError::kTooShort},
                        Case{"version 1", version_one, HeaderError::kWrongVersion},
                        Case{"a CSRC past the end", csrcs_past_the_end, HeaderError::kTooShort},
                        Case{"an extension past the end", extension_past_the_end, HeaderError::kTooShort},
                        Case{"padding count 0", MakeRtpPacket({.padding = 2, .padding_count_override = 0}, payload),
                             HeaderError::kBadPadding},
                        Case{"padding beyond the payload",
                             MakeRtpPacket({.padding = 2, .padding_count_override = 200}, payload),
                             HeaderError::kBadPadding}}) {
    const auto header = orvex::rtp::ParseHeader(c.packet.data(), c.packet.size());
    ASSERT_FALSE(header) << c.what;
    EXPECT_EQ(header.error(), c.error) << c.what;
    // FindPayload has to refuse the same packets as ParseHeader, so a caller that wants only the
    // payload gets no weaker check.
    EXPECT_FALSE(orvex::rtp::FindPayload(c.packet.data(), c.packet.size())) << c.what;
  }
}

}  // namespace rtp_level_meter_test
