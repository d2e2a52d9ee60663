/*
 * Checks the framing that carries audio and source clock identities over a byte stream, where a
 * frame is a four-byte magic, a four-byte big-endian length and the payload. The magic tells the
 * two kinds of frame apart. The tests go from the byte order helpers and the encoder, through the
 * Detector that finds a frame in a buffer, to the StreamDecoder. That one is fed pieces of any
 * size and must be drained with TryGetFrame until it returns false. A clock identity can also
 * arrive as a datagram, which has its own check before the body is decoded.
 */
#include "net/TcpFramer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using TcpFramer::PayloadType;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// An empty payload goes in as size 0 with a pointer that may be null, so Encode has to accept that
// pair.
Bytes AudioFrame(const Bytes& payload) { return TcpFramer::Framer::Encode(payload.data(), payload.size()); }

// Writes a header with any length and no payload behind it, for lengths that do not match the
// bytes that follow.
Bytes Header(std::uint8_t m0, std::uint8_t m1, std::uint8_t m2, std::uint8_t m3, std::uint32_t length) {
  Bytes out = {m0, m1, m2, m3, 0, 0, 0, 0};
  TcpFramer::WriteBE32(out.data() + 4, length);
  return out;
}

// The negative step makes the round trip show that the sign survives.
orvex::SourceClockIdentity ReferenceIdentity() {
  orvex::SourceClockIdentity identity;
  identity.grandmaster.identity = 0x001B21FFFE123456ULL;
  identity.grandmaster.domain = 0;
  identity.epoch = 3;
  identity.boot_value = 1;
  identity.last_step_ns = -500;
  return identity;
}

// Eight bytes of header and 34 of body, 42 in all. The bytes are written out and not taken from
// the encoder, so a mistake shared by encoder and decoder still shows.
const Bytes kReferenceMessage = {
    0x5E, 0xAF, 0x00, 0xD5, 0x00, 0x00, 0x00, 0x22, 0x02, 0x00, 0x1B, 0x21, 0xFF, 0xFE,
    0x12, 0x34, 0x56, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x0C};

// The two lists run side by side: entry i of each belongs to the same frame.
struct Drained {
  std::vector<Bytes> payloads;
  std::vector<PayloadType> types;
};

// Takes out the frames that are whole and leaves a part frame in the decoder for the next Feed.
// The payload and type are read only after TryGetFrame has returned true.
Drained Drain(TcpFramer::StreamDecoder& decoder) {
  Drained out;
  Bytes payload;
  PayloadType type;
  while (decoder.TryGetFrame(payload, type)) {
    out.payloads.push_back(payload);
    out.types.push_back(type);
  }
  return out;
}

TEST(TcpFramerTest, ByteOrderHelpersAreBigEndianAtAnyAlignment) {
  std::uint8_t buffer[13] = {};
  TcpFramer::WriteBE32(buffer + 1, 0xDECAFBADu);
  EXPECT_EQ(buffer[1], 0xDE);
  EXPECT_EQ(buffer[4], 0xAD);
  EXPECT_EQ(TcpFramer::ReadBE32(buffer + 1), 0xDECAFBADu);
  // Written over part of the first value, so the 32-bit read has to come before it. Offsets 1 and
  // 3 are both odd, which an access that needs alignment would not manage.
  TcpFramer::WriteBE64(buffer + 3, 0x0102030405060708ULL);
  EXPECT_EQ(buffer[3], 0x01);
  EXPECT_EQ(buffer[10], 0x08);
  EXPECT_EQ(TcpFramer::ReadBE64(buffer + 3), 0x0102030405060708ULL);
}

TEST(TcpFramerTest, AudioFrameIsMagicLengthAndPayload) {
  const Bytes frame = AudioFrame({1, 2, 3});
  EXPECT_EQ(frame, (Bytes{0xDE, 0xCA, 0xFB, 0xAD, 0, 0, 0, 3, 1, 2, 3}));
  EXPECT_EQ(AudioFrame({}), (Bytes{0xDE, 0xCA, 0xFB, 0xAD, 0, 0, 0, 0}));
}

// The datagram check gives the offset of the body, and the decoder takes the body alone: 42 bytes
// less 8 leaves 34.
TEST(TcpFramerTest, ClockIdentityEncodesToTheReferenceBytesAndBack) {
  const Bytes message = TcpFramer::Framer::EncodeSourceClockIdentity(ReferenceIdentity());
  ASSERT_EQ(message, kReferenceMessage);
  std::size_t body_offset = 0;
  ASSERT_TRUE(TcpFramer::IsSourceClockIdentityDatagram(message.data(), message.size(), body_offset));
  EXPECT_EQ(body_offset, 8u);
  const auto decoded =
      TcpFramer::DecodeSourceClockIdentity(message.data() + body_offset, message.size() - body_offset);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, ReferenceIdentity());
}

// Recognition goes by the magic and by a length that matches the datagram exactly, one byte more
// or less being refused. It does not judge the body, so another version and even an empty body are
// recognised and left for the decoder to turn down.
TEST(TcpFramerTest, ClockIdentityDatagramRecognitionTable) {
  Bytes long_version = kReferenceMessage;
  long_version[8] = 3;  // another version with the right length is still recognised
  Bytes one_short(kReferenceMessage.begin(), kReferenceMessage.end() - 1);
  Bytes one_long = kReferenceMessage;
  one_long.push_back(0);
  // As long as the reference message, so it is the content and not the size that gets it refused.
  Bytes rtp(42, 0x80);
  Bytes header_only = {0x5E, 0xAF, 0x00, 0xD5, 0, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes datagram;
    bool recognised;
  } cases[] = {
      {"reference", kReferenceMessage, true},
      {"other version", long_version, true},
      {"41 bytes, length says 34", one_short, false},
      {"43 bytes, length says 34", one_long, false},
      {"RTP packet", rtp, false},
      {"7 bytes", Bytes(kReferenceMessage.begin(), kReferenceMessage.begin() + 7), false},
      {"header with zero length", header_only, true},
  };
  for (const Case& c : cases) {
    // The 99 shows that a refused datagram leaves the offset untouched.
    std::size_t body_offset = 99;
    EXPECT_EQ(TcpFramer::IsSourceClockIdentityDatagram(c.datagram.data(), c.datagram.size(), body_offset),
              c.recognised)
        << c.name;
    EXPECT_EQ(body_offset, c.recognised ? 8u : 99u) << c.name;
  }
  std::size_t body_offset = 0;
  EXPECT_FALSE(TcpFramer::IsSourceClockIdentityDatagram(nullptr, 42, body_offset));
}

// The body must be exactly 34 bytes and of the right version. The last line decodes the unchanged
// body, so the refusals above it come from the one thing each changed.
TEST(TcpFramerTest, ClockIdentityDecoderRefusesWrongBodies) {
  const std::uint8_t* body = kReferenceMessage.data() + 8;
  Bytes wrong_version(body, body + 34);
  wrong_version[0] = 1;
  EXPECT_FALSE(TcpFramer::DecodeSourceClockIdentity(body, 33).has_value());
  // The body ends after 34 bytes, so the length has to be refused before anything is read.
  EXPECT_FALSE(TcpFramer::DecodeSourceClockIdentity(body, 35).has_value());
  EXPECT_FALSE(TcpFramer::DecodeSourceClockIdentity(wrong_version.data(), 34).has_value());
  EXPECT_FALSE(TcpFramer::DecodeSourceClockIdentity(nullptr, 34).has_value());
  EXPECT_TRUE(TcpFramer::DecodeSourceClockIdentity(body, 34).has_value());
}

// The offset is where the frame starts, or where the search must go on. After ten bytes without a
// magic it is 7, as the last three could be the start of one. The frame length stays 0 until the
// frame is whole. A length of 131072 is waited for, while 131073 is passed over and the frame
// behind its eight bytes is found at 8.
TEST(TcpFramerTest, DetectorTable) {
  const Bytes frame = AudioFrame({9, 9});
  struct Case {
    const char* name;
    Bytes data;
    TcpFramer::Detector::Result result;
    std::size_t offset;
    std::size_t frame_length;
  } cases[] = {
      {"whole frame", frame, TcpFramer::Detector::Result::Complete, 0, 10},
      {"garbage then frame", Concat({{1, 2, 3}, frame}), TcpFramer::Detector::Result::Complete, 3, 10},
      {"magic only", Bytes(frame.begin(), frame.begin() + 4), TcpFramer::Detector::Result::Incomplete, 0, 0},
      {"header without payload", Bytes(frame.begin(), frame.begin() + 9), TcpFramer::Detector::Result::Incomplete,
       0, 0},
      {"oversized length is garbage", Concat({Header(0xDE, 0xCA, 0xFB, 0xAD, 131073), frame}),
       TcpFramer::Detector::Result::Complete, 8, 10},
      {"largest length accepted", Header(0xDE, 0xCA, 0xFB, 0xAD, 131072), TcpFramer::Detector::Result::Incomplete,
       0, 0},
      {"no magic keeps the last three", Bytes(10, 0x11), TcpFramer::Detector::Result::NotFound, 7, 0},
      {"short garbage", Bytes(2, 0x11), TcpFramer::Detector::Result::NotFound, 0, 0},
      {"clock identity frame", kReferenceMessage, TcpFramer::Detector::Result::Complete, 0, 42},
  };
  const TcpFramer::Detector detector;
  for (const Case& c : cases) {
    // Start values that no row expects, so Detect must set both results even when it finds
    // nothing.
    std::size_t offset = 123;
    std::size_t frame_length = 123;
    EXPECT_EQ(detector.Detect(c.data.data(), c.data.size(), offset, frame_length), c.result) << c.name;
    EXPECT_EQ(offset, c.offset) << c.name;
    EXPECT_EQ(frame_length, c.frame_length) << c.name;
  }
}

TEST(TcpFramerTest, FrameSplitAtEveryByteComesOutWholeOnlyAtTheEnd) {
  const Bytes payload = {10, 20, 30, 40, 50};
  const Bytes frame = AudioFrame(payload);
  // The frame has 13 bytes, so the splits from 1 to 12 fall in the magic, the length and the
  // payload in turn. Each split gets its own decoder, with nothing left from the one before.
  for (std::size_t split = 1; split < frame.size(); ++split) {
    TcpFramer::StreamDecoder decoder;
    decoder.Feed(frame.data(), split);
    EXPECT_TRUE(Drain(decoder).payloads.empty()) << "split at " << split;
    decoder.Feed(frame.data() + split, frame.size() - split);
    const Drained out = Drain(decoder);
    ASSERT_EQ(out.payloads.size(), 1u) << "split at " << split;
    EXPECT_EQ(out.payloads[0], payload);
  }
}

// Two stray bytes sit between the frames and must vanish without an entry of their own. The empty
// audio frame, in contrast, is a frame like the others and has to come out, which makes four.
TEST(TcpFramerTest, InterleavedFramesComeOutInOrderWithTheirTypes) {
  TcpFramer::StreamDecoder decoder;
  const Bytes stream = Concat({AudioFrame({1}), kReferenceMessage, {0x00, 0x13}, AudioFrame({}), AudioFrame({2, 2})});
  decoder.Feed(stream.data(), stream.size());
  const Drained out = Drain(decoder);
  ASSERT_EQ(out.payloads.size(), 4u);
  EXPECT_EQ(out.types, (std::vector<PayloadType>{PayloadType::Audio, PayloadType::SourceClockIdentity,
                                                 PayloadType::Audio, PayloadType::Audio}));
  EXPECT_EQ(out.payloads[0], Bytes{1});
  EXPECT_EQ(out.payloads[1], Bytes(kReferenceMessage.begin() + 8, kReferenceMessage.end()));
  EXPECT_TRUE(out.payloads[2].empty());
  EXPECT_EQ(out.payloads[3], (Bytes{2, 2}));
  // The payload comes out without its header, so it goes to the identity decoder as it is.
  const auto identity = TcpFramer::DecodeSourceClockIdentity(out.payloads[1].data(), out.payloads[1].size());
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(*identity, ReferenceIdentity());
}

// If the length were believed, the decoder would wait for 4294967295 bytes and the real frame
// would never come out.
TEST(TcpFramerTest, CorruptLengthIsSkippedAndTheSearchResumesAfterTheMagic) {
  TcpFramer::StreamDecoder decoder;
  // A fake magic with a huge length hides a real frame starting one byte later.
  const Bytes stream = Concat({{0xDE, 0xCA, 0xFB, 0xAD, 0xFF, 0xFF, 0xFF, 0xFF}, AudioFrame({7, 7, 7})});
  decoder.Feed(stream.data(), stream.size());
  const Drained out = Drain(decoder);
  ASSERT_EQ(out.payloads.size(), 1u);
  EXPECT_EQ(out.payloads[0], (Bytes{7, 7, 7}));
}

// Garbage may be dropped, but not its last three bytes: here they are the start of a magic whose
// fourth byte comes with the next feed.
TEST(TcpFramerTest, MagicSplitAcrossGarbageFeedIsFound) {
  TcpFramer::StreamDecoder decoder;
  const Bytes frame = AudioFrame({5});
  Bytes first(7, 0x11);
  first.insert(first.end(), frame.begin(), frame.begin() + 3);  // 10 bytes, ends with DE CA FB
  decoder.Feed(first.data(), first.size());
  EXPECT_TRUE(Drain(decoder).payloads.empty());
  decoder.Feed(frame.data() + 3, frame.size() - 3);
  const Drained out = Drain(decoder);
  ASSERT_EQ(out.payloads.size(), 1u);
  EXPECT_EQ(out.payloads[0], Bytes{5});
}

// An empty frame is a header alone, so seven bytes give nothing and the eighth completes it.
TEST(TcpFramerTest, FewerThanEightBytesAreNotSearched) {
  TcpFramer::StreamDecoder decoder;
  const Bytes frame = AudioFrame({});
  decoder.Feed(frame.data(), 7);
  EXPECT_TRUE(Drain(decoder).payloads.empty());
  decoder.Feed(frame.data() + 7, 1);
  EXPECT_EQ(Drain(decoder).payloads.size(), 1u);
}

TEST(TcpFramerTest, SlotsAreReusedAfterDrainingAndResetForgetsEverything) {
  TcpFramer::StreamDecoder decoder;
  Bytes payload;
  PayloadType type;
  EXPECT_FALSE(decoder.TryGetFrame(payload, type));
  for (int round = 0; round < 3; ++round) {
    const Bytes stream = Concat({AudioFrame({1}), AudioFrame({2})});
    decoder.Feed(stream.data(), stream.size());
    EXPECT_EQ(Drain(decoder).payloads.size(), 2u);
  }
  const Bytes fourth = AudioFrame({4});
  // A whole frame and the first five bytes of another, the magic and one byte of its length. Reset
  // comes before any draining, so it has to forget both the finished frame and the part one.
  const Bytes stream = Concat({AudioFrame({3}), Bytes(fourth.begin(), fourth.begin() + 5)});
  decoder.Feed(stream.data(), stream.size());
  decoder.Reset();
  EXPECT_FALSE(decoder.TryGetFrame(payload, type));
  // The half frame is gone too: its tail alone is garbage.
  const Bytes tail = {0, 0, 1, 4};
  decoder.Feed(tail.data(), tail.size());
  EXPECT_TRUE(Drain(decoder).payloads.empty());
}

// Each frame is 1008 bytes and arrives as 333, 333, 333 and 9, so it is complete only with the
// fourth piece. Draining after every piece over some 300000 bytes makes the decoder give up used
// space again and again without losing its place.
TEST(TcpFramerTest, LargeStreamOfFramesSurvivesCompaction) {
  TcpFramer::StreamDecoder decoder;
  Bytes payload(1000);
  std::size_t frames_out = 0;
  for (int i = 0; i < 300; ++i) {
    payload[0] = static_cast<std::uint8_t>(i);
    const Bytes frame = AudioFrame(payload);
    // Feed in odd-sized pieces so frames straddle receives.
    for (std::size_t at = 0; at < frame.size(); at += 333) {
      decoder.Feed(frame.data() + at, std::min<std::size_t>(333, frame.size() - at));
      for (const Bytes& out : Drain(decoder).payloads) {
        ASSERT_EQ(out.size(), 1000u);
        // The first byte is the frame's number cut to 8 bits, so frame 256 carries 0. The count is
        // cut the same way, and a lost or swapped frame breaks the match.
        EXPECT_EQ(out[0], static_cast<std::uint8_t>(frames_out));
        ++frames_out;
      }
    }
  }
  EXPECT_EQ(frames_out, 300u);
}

TEST(TcpFramerTest, FramesAmongRandomGarbageInRandomPiecesAllComeOutInOrder) {
  // The seed is fixed, so every run makes the same bytes and a round that fails can be repeated.
  std::mt19937 random(20261216);
  for (int round = 0; round < 50; ++round) {
    Bytes stream;
    std::vector<Bytes> sent;
    for (int frame = 0; frame < 40; ++frame) {
      // Garbage never holds the first byte of a magic, so it cannot fake a header.
      const std::size_t garbage = random() % 20;
      for (std::size_t i = 0; i < garbage; ++i) {
        std::uint8_t byte = static_cast<std::uint8_t>(random());
        if (byte == 0xDE || byte == 0x5E) byte = 0x00;
        stream.push_back(byte);
      }
      Bytes payload(random() % 1500);
      // The payload may hold any byte, even those of a magic, because a decoder that is in step
      // passes over it by its length.
      for (auto& byte : payload) byte = static_cast<std::uint8_t>(random());
      const Bytes framed = AudioFrame(payload);
      stream.insert(stream.end(), framed.begin(), framed.end());
      sent.push_back(payload);
    }
    TcpFramer::StreamDecoder decoder;
    std::vector<Bytes> received;
    for (std::size_t at = 0; at < stream.size();) {
      // At least one byte and never more than is left, so the loop always moves on and ends
      // exactly at the end of the stream.
      const std::size_t piece = std::min<std::size_t>(1 + random() % 700, stream.size() - at);
      decoder.Feed(stream.data() + at, piece);
      at += piece;
      for (Bytes& payload : Drain(decoder).payloads) received.push_back(std::move(payload));
    }
    // Comparing the whole lists checks the number of frames, their order and their content at
    // once.
    ASSERT_EQ(received, sent) << "round " << round;
  }
}

}  // namespace
