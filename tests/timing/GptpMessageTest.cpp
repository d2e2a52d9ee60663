// The gPTP messages byte for byte, the parsers' length checks, the link-delay
// and offset formulas and the servo's lock, unlock and step behaviour.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "timing/GptpMessage.h"
#include "timing/GptpServo.h"

namespace gptp_message_test {

using namespace orvex::gptp;

// Fills the header with values that can be told apart in the encoded bytes: domain 3 is looked for
// at byte 4, log interval -3 at byte 33 and the sequence id at bytes 30 and 31. Since only the
// sequence id varies, two calls with the same id give equal headers, which lets a test compare a
// parsed identity with a freshly made one.
Header GptpTestHeader(std::uint16_t sequence_id) {
  Header h;
  h.domain = 3;
  h.sequence_id = sequence_id;
  h.log_message_interval = -3;
  h.source_port_identity = PortIdentityOf(ClockIdentity{1, 2, 3, 4, 5, 6, 7, 8}, 1);
  return h;
}

// Reads two bytes in network order, so 0x02 followed by 0x08 gives 0x0208. There is no bounds
// check: at + 1 must lie inside the vector, which is why the callers settle the message length
// first or use a message of known size.
std::uint16_t GptpBe16At(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

TEST(GptpMessage, TimestampsConvertAndEncode) {
  // Times before the epoch have no encoding in the unsigned fields, so they become the zero stamp.
  EXPECT_EQ(Timestamp::FromNanoseconds(-1), Timestamp{});
  const Timestamp t = Timestamp::FromNanoseconds(1'500'000'000);
  EXPECT_EQ(t.seconds, 1u);
  EXPECT_EQ(t.nanoseconds, 500'000'000u);
  EXPECT_EQ(t.ToNanoseconds(), 1'500'000'000);

  const std::vector<std::uint8_t> follow_up = BuildFollowUp(GptpTestHeader(1), t);
  // The body starts behind the 34-byte header, and its stamp takes ten bytes: six of seconds, then
  // four of nanoseconds. Here 1 s and 0x1DCD6500 = 500,000,000 ns.
  const std::vector<std::uint8_t> wire(follow_up.begin() + 34, follow_up.begin() + 44);
  EXPECT_EQ(wire, (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x1D, 0xCD, 0x65, 0x00}));
  EXPECT_EQ(ParseTimestampAt(follow_up.data(), follow_up.size(), 34), t);

  // A 48-bit seconds value past what signed nanoseconds hold (year 2262) is
  // refused rather than wrapped; so are nanoseconds of a second or more.
  std::vector<std::uint8_t> absurd(10, 0xFF);
  // With the nanoseconds zeroed, only the seconds can cause the refusal.
  absurd[6] = absurd[7] = absurd[8] = absurd[9] = 0;
  EXPECT_FALSE(ParseTimestampAt(absurd.data(), absurd.size(), 0));
  std::vector<std::uint8_t> bad_ns{0, 0, 0, 0, 0, 1, 0x3B, 0x9A, 0xCA, 0x00};  // 10^9
  EXPECT_FALSE(ParseTimestampAt(bad_ns.data(), bad_ns.size(), 0));
  // From offset 1 just nine of the ten bytes remain.
  EXPECT_FALSE(ParseTimestampAt(bad_ns.data(), bad_ns.size(), 1)) << "runs past the end";
  // Converting back saturates at the largest signed value, so a huge time never turns negative.
  EXPECT_EQ(Timestamp{std::numeric_limits<std::uint64_t>::max()}.ToNanoseconds(),
            std::numeric_limits<std::int64_t>::max());
}

TEST(GptpMessage, BuildersWriteTheHeaderAndBodyOfEachType) {
  // One message with the header values expected in it. Both response types carry log interval 0x7F
  // although the header passed in says -3; the other types keep the caller's value.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint8_t type;
    std::size_t length;
    std::uint16_t flags;
    std::uint8_t control;
    std::int8_t log_interval;
  };
  const PortIdentity requester = PortIdentityOf(ClockIdentity{9, 9, 9, 9, 9, 9, 9, 9}, 2);
  const Timestamp stamp{5, 6};
  AnnounceBody two_hops;
  two_hops.path_trace = {ClockIdentity{1}, ClockIdentity{2}};
  Header flagged = GptpTestHeader(7);
  flagged.flags = 0x0001;  // kept: the builders OR their own flags in
  // The lengths follow from the parts: 34 header + 10 stamp = 44 for Sync, another 10 for the
  // requester's port identity = 54, and 44 + a 32-byte TLV = 76 for Follow_Up. An Announce has 64
  // fixed bytes and a 4-byte TLV header, then 8 per hop: 68 with none, 84 with two.
  const std::vector<Case> cases = {
      {"Sync", BuildSync(GptpTestHeader(7)), 0x0, 44, 0x0208, 0, -3},
      {"Follow_Up", BuildFollowUp(GptpTestHeader(7), stamp), 0x8, 76, 0x0008, 2, -3},
      {"Pdelay_Req", BuildPdelayReq(GptpTestHeader(7)), 0x2, 54, 0x0000, 5, -3},
      {"Pdelay_Resp", BuildPdelayResp(GptpTestHeader(7), stamp, requester), 0x3, 54, 0x0200, 5, 0x7F},
      {"Pdelay_Resp_Follow_Up", BuildPdelayRespFollowUp(GptpTestHeader(7), stamp, requester), 0xA, 54, 0x0000, 5,
       0x7F},
      {"Announce", BuildAnnounce(GptpTestHeader(7), AnnounceBody{}), 0xB, 68, 0x0008, 5, -3},
      {"Announce with two hops", BuildAnnounce(GptpTestHeader(7), two_hops), 0xB, 84, 0x0008, 5, -3},
      {"Sync with flags", BuildSync(flagged), 0x0, 44, 0x0209, 0, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must stop the test on a mismatch, as the checks below index up to byte 33 unguarded.
    ASSERT_EQ(c.bytes.size(), c.length);
    EXPECT_EQ(c.bytes[0], 0x10 | c.type) << "transport specific 1";
    EXPECT_EQ(c.bytes[1], 0x02);
    EXPECT_EQ(GptpBe16At(c.bytes, 2), c.length);
    EXPECT_EQ(c.bytes[4], 3);
    EXPECT_EQ(GptpBe16At(c.bytes, 6), c.flags);
    EXPECT_EQ(GptpBe16At(c.bytes, 30), 7);
    EXPECT_EQ(c.bytes[32], c.control);
    EXPECT_EQ(static_cast<std::int8_t>(c.bytes[33]), c.log_interval);
    const std::optional<Header> h = ParseHeader(c.bytes.data(), c.bytes.size());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->message_type, c.type);
    EXPECT_EQ(h->transport_specific, 1);
    EXPECT_EQ(h->source_port_identity, GptpTestHeader(7).source_port_identity);
    EXPECT_EQ(h->sequence_id, 7);
  }
  const std::vector<std::uint8_t> follow_up = BuildFollowUp(GptpTestHeader(7), stamp);
  // The Follow_Up TLV: type 3, length 0x1C = 28 counted after the 4-byte TLV header, then the
  // organisation id 00-80-C2 and subtype 1.
  EXPECT_EQ(std::vector<std::uint8_t>(follow_up.begin() + 44, follow_up.begin() + 54),
            (std::vector<std::uint8_t>{0x00, 0x03, 0x00, 0x1C, 0x00, 0x80, 0xC2, 0x00, 0x00, 0x01}));
  const std::vector<std::uint8_t> resp = BuildPdelayResp(GptpTestHeader(7), stamp, requester);
  EXPECT_EQ(ParsePortIdentityAt(resp.data(), resp.size(), 44), requester);
  EXPECT_EQ(ParseTimestampAt(resp.data(), resp.size(), 34), stamp);
  const std::vector<std::uint8_t> empty_trace = BuildAnnounce(GptpTestHeader(7), AnnounceBody{});
  // A path trace without hops is still written, as a TLV of type 8 and length 0.
  EXPECT_EQ(GptpBe16At(empty_trace, 64), 0x0008);
  EXPECT_EQ(GptpBe16At(empty_trace, 66), 0);
}

TEST(GptpMessage, HeaderParserChecksVersionAndLength) {
  std::vector<std::uint8_t> sync = BuildSync(GptpTestHeader(1));
  sync[1] = 0x12;  // only the low nibble is the version
  EXPECT_TRUE(ParseHeader(sync.data(), sync.size()));
  sync[1] = 0x01;
  EXPECT_FALSE(ParseHeader(sync.data(), sync.size()));
  sync[1] = 0x02;
  sync[2] = 0;
  // One byte less than the header itself needs; 45 below is one more than the 44 bytes at hand.
  sync[3] = 33;
  EXPECT_FALSE(ParseHeader(sync.data(), sync.size())) << "message length 33";
  sync[3] = 45;
  EXPECT_FALSE(ParseHeader(sync.data(), sync.size())) << "message length beyond the frame";
  // The length field is valid again, so the next refusal is due to the buffer size alone.
  sync[3] = 44;
  EXPECT_FALSE(ParseHeader(sync.data(), 33));
  EXPECT_FALSE(ParseHeader(nullptr, 44));
  Header negative = GptpTestHeader(1);
  // Corrections are nanoseconds scaled by 2^16, so -3 ns is stored as -196608. The positive value
  // is shifted and then negated, as shifting a negative one left is undefined before C++20.
  negative.correction = -(std::int64_t{3} << 16);
  const std::vector<std::uint8_t> corrected = BuildSync(negative);
  EXPECT_EQ(CorrectionNanoseconds(ParseHeader(corrected.data(), corrected.size())->correction), -3);
}

TEST(GptpMessage, AnnounceRoundTripsAndWalksItsTlvs) {
  AnnounceBody body;
  body.current_utc_offset = 37;
  body.priority1 = 100;
  body.priority2 = 101;
  body.grandmaster_identity = ClockIdentity{0xAA, 1, 2, 3, 4, 5, 6, 7};
  body.steps_removed = 2;
  body.path_trace = {ClockIdentity{1, 1}, ClockIdentity{2, 2}};
  std::vector<std::uint8_t> bytes = BuildAnnounce(GptpTestHeader(4), body);
  std::optional<AnnounceBody> parsed = ParseAnnounce(bytes.data(), bytes.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->current_utc_offset, 37);
  EXPECT_EQ(parsed->priority1, 100);
  // Class, accuracy, variance and time source were not set above: these are the defaults of
  // AnnounceBody after a round trip.
  EXPECT_EQ(parsed->clock_class, 248);
  EXPECT_EQ(parsed->clock_accuracy, 0xFE);
  EXPECT_EQ(parsed->offset_scaled_log_variance, 0x4E5D);
  EXPECT_EQ(parsed->priority2, 101);
  EXPECT_EQ(parsed->grandmaster_identity, body.grandmaster_identity);
  EXPECT_EQ(parsed->steps_removed, 2);
  EXPECT_EQ(parsed->time_source, 0xA0);
  EXPECT_EQ(parsed->path_trace, body.path_trace);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> tail;  // what follows the fixed 64 bytes
    std::vector<ClockIdentity> trace;
  };
  const ClockIdentity one{1, 1, 1, 1, 1, 1, 1, 1};
  // A TLV is stepped over by 4 + its length, so the first one of length 2 puts the path trace 6
  // bytes further on. A damaged or short trace costs only the trace: the Announce still parses,
  // with whatever whole identities fit.
  const std::vector<Case> cases = {
      {"no TLV", {}, {}},
      {"another TLV, then the path trace",
       {0x00, 0x03, 0x00, 0x02, 0xEE, 0xEE, 0x00, 0x08, 0x00, 0x08, 1, 1, 1, 1, 1, 1, 1, 1},
       {one}},
      {"path trace running past the data", {0x00, 0x08, 0x00, 0x10, 1, 1, 1, 1, 1, 1, 1, 1}, {}},
      {"path trace of 12 bytes keeps the whole identity", {0x00, 0x08, 0x00, 0x0C, 1, 1, 1, 1, 1, 1, 1, 1, 9, 9, 9, 9},
       {one}},
      {"path trace of 4 bytes", {0x00, 0x08, 0x00, 0x04, 1, 1, 1, 1}, {}},
      {"three trailing bytes", {0x00, 0x08, 0x00}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The copied header still states a message length of 84, while these frames have at most 82
    // bytes. ParseAnnounce therefore has to go by the size it is given.
    std::vector<std::uint8_t> frame(bytes.begin(), bytes.begin() + 64);
    frame.insert(frame.end(), c.tail.begin(), c.tail.end());
    parsed = ParseAnnounce(frame.data(), frame.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->path_trace, c.trace);
  }
  EXPECT_FALSE(ParseAnnounce(bytes.data(), 63));
}

TEST(GptpMessage, IdentitiesAndFormulas) {
  // FF-FE goes between the two halves of the MAC address, and the first byte stays as it is.
  const ClockIdentity id = ClockIdentityFromMac(MacAddress{0x00, 0x1B, 0x21, 0xAA, 0xBB, 0xCC});
  EXPECT_EQ(FormatIdentity(id), "00-1B-21-FF-FE-AA-BB-CC");
  EXPECT_EQ(PortIdentityOf(id, 1)[9], 1);

  struct Case {
    PdelayMeasurement m;
    double ratio;
    std::int64_t delay;
  };
  // The delay is ((fourth - first) * ratio - (third - second) - corrections) / 2. The first row
  // gives (3500 - 500) / 2 = 1500. In the row with ratio 1.5 the peer's turnaround is zero,
  // leaving 2000 * 1.5 / 2 = 1500.
  const std::vector<Case> cases = {
      {{0, 1000, 1500, 3500, 0}, 1.0, 1500},
      {{0, 1000, 1500, 3500, 1000}, 1.0, 1000},   // corrections shorten it
      {{0, 1000, 1500, 3501, 0}, 1.0, 1501},      // 1500.5 rounds away from zero
      {{0, 1000, 5000, 3500, 0}, 1.0, -250},      // negative: the worker discards it
      {{0, 0, 0, 2000, 0}, 1.5, 1500},
      {{0, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 0, 0}, 1.0,
       std::numeric_limits<std::int64_t>::min()},  // absurd peer times saturate
  };
  for (const Case& c : cases) EXPECT_EQ(ComputeLinkDelay(c.m, c.ratio), c.delay);

  // The first argument is subtracted from the sum of the others: 20,000 + 5 + 7 + 100 - 10,000 =
  // 10,112. The second call would overflow and saturates instead.
  EXPECT_EQ(ComputeSlaveOffset(10'000, 20'000, 5, 7, 100), 10'112);
  EXPECT_EQ(ComputeSlaveOffset(-1, std::numeric_limits<std::int64_t>::max(), 1, 1, 1),
            std::numeric_limits<std::int64_t>::max());
}

TEST(GptpServo, LocksUnlocksAndReanchors) {
  constexpr std::int64_t kStep = 125'000'000;  // Sync every 125 ms
  Servo servo;
  std::int64_t t = 1'000'000'000;
  EXPECT_FALSE(servo.Update(100, t)) << "the first sample only anchors";
  // Calls 2 to 8 bring seven good samples, one short of the lock.
  for (int call = 2; call <= 8; ++call) {
    t += kStep;
    EXPECT_FALSE(servo.Update(100, t)) << call;
  }
  t += kStep;
  EXPECT_TRUE(servo.Update(100, t)) << "the 9th call is the 8th good sample";
  EXPECT_EQ(servo.OffsetAt(t), 100);

  struct Step {
    std::int64_t error;
    bool locked;
    bool reanchored;
  };
  // The order matters, as each step acts on the state left by the one before: the lock has to
  // survive the first error for the second to be what ends it.
  const std::vector<Step> steps = {
      {150'000, true, false},     // between the good and the unlock limits: the lock stays
      {250'000, false, false},    // beyond the unlock limit
      {2'000'000, false, true},   // beyond the step threshold: start over
  };
  for (const Step& s : steps) {
    t += kStep;
    // Has to be read before Update, which moves the estimate. Adding the error to the prediction
    // makes the servo see exactly that error.
    const std::int64_t predicted = servo.OffsetAt(t);
    EXPECT_EQ(servo.Update(predicted + s.error, t), s.locked) << s.error;
    EXPECT_EQ(servo.last_error(), s.error);
    if (s.reanchored) {
      EXPECT_EQ(servo.OffsetAt(t), predicted + s.error);
      EXPECT_EQ(servo.good_count(), 0);
    }
  }
  t += kStep;
  const std::int64_t at = servo.OffsetAt(t);
  // The last accepted sample was at t - kStep, so this one lies one interval before it. It fits
  // the prediction, so its time alone is at issue.
  EXPECT_FALSE(servo.Update(at, t - 2 * kStep)) << "a sample from the past re-anchors";

  servo.Reset();
  EXPECT_FALSE(servo.initialised());
  EXPECT_EQ(servo.OffsetAt(t), 0);
}

TEST(GptpServo, LearnsARateAndClampsIt) {
  // Local clock running 10 ppm slow: the offset grows 10 us per second.
  Servo servo;
  std::int64_t t = 0;
  bool locked = false;
  for (int i = 0; i < 400; ++i) {
    // Each 125 ms step adds 1250 ns to the offset; 400 samples cover 50 s.
    locked = servo.Update(1000 + t / 100'000, t);
    t += 125'000'000;
  }
  EXPECT_TRUE(locked);
  EXPECT_NEAR(servo.rate(), 10'000.0, 100.0);
  // The loop leaves t one interval past the last sample, so this tests extrapolation. Merely
  // holding the last offset would be 1250 ns out and miss the limit of 1000.
  EXPECT_LT(std::abs(servo.OffsetAt(t) - (1000 + t / 100'000)), 1000);

  Servo runaway;
  runaway.Update(0, 0);
  // The jump stays below the 2 ms that makes the servo start over in the test above, so it reaches
  // the rate estimate, which must end exactly at the limit.
  runaway.Update(900'000, 1);  // 900 us in 1 ns would be an absurd rate
  EXPECT_EQ(runaway.rate(), Servo::kRateLimit);
}

}  // namespace gptp_message_test
