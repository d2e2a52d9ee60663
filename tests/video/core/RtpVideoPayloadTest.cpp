/*
 * Checks that pictures survive being cut into RTP packets and rebuilt, and that the packet bytes
 * follow each codec's payload format. A typical test builds a picture with Picture, cuts it with
 * Cut, drops or alters some packets, then passes them to Feed, which returns the pictures that
 * completed. Tests that need exact or damaged headers build packets by hand with Rtp. The
 * packetizer carries its packet counter and picture ids from call to call, and the depacketizer
 * its sequence position, held packets and wait for a keyframe, so the order of calls within a test
 * matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/TestBitstreams.h"
#include "support/RtpPacket.h"
#include "video/core/AnnexB.h"
#include "video/core/Av1Bitstream.h"
#include "video/core/Pgroups.h"
#include "video/core/Vc2Decoder.h"
#include "video/core/Vc2Encoder.h"
#include "video/core/VideoDepacketizer.h"
#include "video/core/VideoPacketizer.h"
#include "support/TestPictures.h"

namespace rtp_video_payload_test {

using namespace orvex::video;
using orvex::testing::Bytes;
using Packets = std::vector<VideoPacketizer::Packet>;

// Bytes 2 and 3 of the RTP header, most significant first: 0x01 0x02 reads as 258.
std::uint16_t Sequence(const Bytes& p) { return static_cast<std::uint16_t>((p[2] << 8) | p[3]); }
bool Marker(const Bytes& p) { return (p[1] & 0x80) != 0; }
// A fixed 12-byte header holds for packets with no CSRC entries and no header extension.
// PayloadSize below rests on the same rule, and a packet shorter than 12 bytes would make its
// unsigned subtraction wrap.
const std::uint8_t* Payload(const Bytes& p) { return p.data() + 12; }
std::size_t PayloadSize(const Bytes& p) { return p.size() - 12; }
std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Leaves the picture's timestamp at its default; the RTP time is passed to Packetize as a separate
// argument.
EncodedPicture Picture(Codec codec, Bytes data, bool keyframe = false, Format format = {}) {
  EncodedPicture p;
  p.codec = codec;
  p.data = std::move(data);
  p.keyframe = keyframe;
  p.format = format;
  return p;
}

// Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result. A refused
// picture therefore still hands back its packets, perhaps none, so callers assert the count before
// indexing.
Packets Cut(VideoPacketizer& packetizer, const EncodedPicture& picture, std::uint32_t ts = 9000) {
  Packets packets;
  EXPECT_TRUE(packetizer.Packetize(picture, ts, packets));
  return packets;
}

// Pushes packets into a depacketizer, gathering every completed picture.
std::vector<EncodedPicture> Feed(VideoDepacketizer& d, const Packets& packets) {
  std::vector<EncodedPicture> pictures;
  for (const auto& p : packets) {
    EncodedPicture out;
    // One packet can complete several pictures, for example when it fills a gap that later packets
    // were waiting behind. Push hands out the first and Next the rest until it returns false;
    // stopping after Push would miss them.
    for (bool done = d.Push(p.data(), p.size(), out); done; done = d.Next(out)) pictures.push_back(out);
  }
  return pictures;
}

// ------------------------------------------------------------ Annex B

TEST(AnnexB, SplitsAtStartCodesAndTellsKeyframes) {
  // Four zeros stand before the second start code's 1. All of them belong to the separator, so the
  // first unit ends at 0xAA, while the single zero at the end of the buffer has no start code
  // after it and stays in the last unit.
  const Bytes two = {0, 0, 0, 1, 0x65, 0xAA, 0, 0, 0, 0, 1, 0x41, 0xBB, 0};
  auto units = SplitAnnexB(two.data(), two.size());
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(Bytes(units[0].data, units[0].data + units[0].size), (Bytes{0x65, 0xAA}));
  EXPECT_EQ(Bytes(units[1].data, units[1].data + units[1].size), (Bytes{0x41, 0xBB, 0x00}));
  const Bytes none = {0x65, 0xAA, 0x00, 0x02};
  EXPECT_TRUE(SplitAnnexB(none.data(), none.size()).empty());
  // The 0xFF before the first start code belongs to no unit and is passed over too.
  const Bytes three_byte = {0xFF, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0, 0, 0, 0, 1, 0x68, 0xCE};  // empty unit skipped
  units = SplitAnnexB(three_byte.data(), three_byte.size());
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].size, 2u);
  EXPECT_EQ(units[1].data[0], 0x68);
  EXPECT_TRUE(H264IsKeyframe(two.data(), two.size()));
  const Bytes inter = orvex::testing::H264AccessUnit(false, 40);
  EXPECT_FALSE(H264IsKeyframe(inter.data(), inter.size()));
  // H.265 keeps the unit type in bits 1 to 6 of the first byte, hence the shift: 19 becomes 0x26.
  // Types 16, 19 and 21 are a BLA, an IDR and a CRA picture, all points where decoding can start.
  for (const std::uint8_t type : {16, 19, 21}) {
    const Bytes au = {0, 0, 1, static_cast<std::uint8_t>(type << 1), 0x01, 0xAF};
    EXPECT_TRUE(H265IsKeyframe(au.data(), au.size())) << int{type};
  }
  const Bytes trail = {0, 0, 1, 1 << 1, 0x01, 0xAF};
  EXPECT_FALSE(H265IsKeyframe(trail.data(), trail.size()));
}

// ------------------------------------------------------------ packetizer

TEST(VideoPacketizer, RaisesSmallPayloadsAndNumbersPackets) {
  // Both packetizers share payload type, SSRC and starting counter, so if the limit of 100 is
  // raised to 200 their packets must match byte for byte.
  VideoPacketizer small(Codec::kVp8, 96, 7, 100), exact(Codec::kVp8, 96, 7, 200);
  EXPECT_EQ(small.max_payload(), 200u);
  const auto picture = Picture(Codec::kVp8, orvex::testing::Vp8Keyframe(64, 64, 1000), true);
  EXPECT_EQ(Cut(small, picture), Cut(exact, picture));

  // The extended sequence number is the high half of the packet counter.
  VideoPacketizer raw(Codec::kSt2110Raw, 98, 1, 1400);
  Format f;
  f.width = 8;
  f.height = 1;
  f.sampling = Sampling::kYCbCr422;
  f.bit_depth = 10;
  // Eight pixels of 10-bit 4:2:2 are four groups of 5 bytes, 20 in all, so every picture here
  // takes one packet and the packet counter equals the number of pictures cut.
  const auto line = Picture(Codec::kSt2110Raw, Bytes(PackedLineBytes(8, f.sampling, 10), 0x55), true, f);
  Packets first = Cut(raw, line);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0][0], 0x80);
  EXPECT_EQ(first[0][1], 0x80 | 98);
  EXPECT_EQ(Sequence(first[0]), 0);
  EXPECT_EQ(Be16(Payload(first[0])), 0);
  EXPECT_EQ(first[0][8], 0);
  EXPECT_EQ(first[0][11], 1);
  Packets last;
  // Packet 0 was cut above, so this loop makes packets 1 to 65535. The next one is number 65536,
  // or 0x10000: its low half 0 goes into the RTP header and its high half 1 into the payload's
  // first two bytes.
  for (int i = 1; i < 65536; ++i) {
    // Packetize appends, so without the clear last[0] would stay the loop's first packet.
    last.clear();
    raw.Packetize(line, 0, last);
  }
  EXPECT_EQ(Sequence(last[0]), 65535);
  EXPECT_EQ(Be16(Payload(last[0])), 0);
  last = Cut(raw, line);
  EXPECT_EQ(Sequence(last[0]), 0);
  EXPECT_EQ(Be16(Payload(last[0])), 1);
}

// Covers the edge between a unit sent whole and one sent as FU-A fragments. With 1400 payload
// bytes, two go to the fragment headers and 1398 to data: a 3000-byte unit has 2999 bytes after
// its header, cut as 1398 + 1398 + 203. At 1401 bytes the remaining 1400 split into 1398 + 2. A
// unit that is nothing but its header gives no packet.
TEST(VideoPacketizer, H264SingleUnitsAndFragments) {
  struct Case {
    const char* name;
    std::size_t nal_bytes;
    std::vector<std::size_t> chunks;  // bytes of the NAL unit per packet (header excluded when fragmented)
  };
  for (const Case& c : {Case{"3000-byte IDR", 3000, {1398, 1398, 203}}, Case{"exactly the payload", 1400, {1400}},
                        Case{"one byte more", 1401, {1398, 2}}, Case{"header only", 1, {}}}) {
    VideoPacketizer p(Codec::kH264, 96, 1, 1400);
    Bytes nal = orvex::testing::Filler(c.nal_bytes, 21);
    nal[0] = 0x65;
    const Packets packets = Cut(p, Picture(Codec::kH264, orvex::testing::Join({{0, 0, 0, 1}, nal}), true));
    ASSERT_EQ(packets.size(), c.chunks.size()) << c.name;
    const bool fragmented = c.chunks.size() > 1;
    // A fragmented unit's own header byte is not sent as data; its bits are spread over the two
    // fragment header bytes. The comparison therefore starts at byte 1 of the unit, or at byte 0
    // when it is sent whole.
    std::size_t at = fragmented ? 1 : 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const auto& pk = packets[i];
      EXPECT_LE(PayloadSize(pk), 1400u);
      EXPECT_EQ(Marker(pk), i + 1 == packets.size()) << c.name;
      const std::size_t head = fragmented ? 2 : 0;
      ASSERT_EQ(PayloadSize(pk), c.chunks[i] + head) << c.name << " packet " << i;
      if (fragmented) {
        // The indicator keeps the top three bits of the unit header and puts type 28 in the rest:
        // 0x65 gives 0x7C. The second byte holds the start bit 0x80, the end bit 0x40 and the
        // original type 5.
        EXPECT_EQ(Payload(pk)[0], (0x65 & 0xE0) | 28);
        EXPECT_EQ(Payload(pk)[1], (i == 0 ? 0x80 : 0) | (i + 1 == packets.size() ? 0x40 : 0) | 5);
      }
      EXPECT_TRUE(std::equal(Payload(pk) + head, Payload(pk) + PayloadSize(pk), nal.begin() + static_cast<long>(at)));
      at += c.chunks[i];
    }
  }
}

// Fragments of H.265 units spend three bytes on headers, as the unit header is two bytes long, so
// 200 leaves 197: 498 bytes become 197 + 197 + 104.
TEST(VideoPacketizer, H265FragmentsKeepLayerAndTemporalIds) {
  VideoPacketizer p(Codec::kH265, 96, 1, 200);
  Bytes nal = orvex::testing::Filler(500, 23);
  nal[0] = 19 << 1;  // IDR_W_RADL
  nal[1] = 0x01;
  const Bytes two_byte = {0x02, 0x01};  // header only: not sent
  const Packets packets =
      Cut(p, Picture(Codec::kH265, orvex::testing::Join({{0, 0, 1}, two_byte, {0, 0, 1}, nal}), true));
  ASSERT_EQ(packets.size(), 3u);  // 498 bytes after the header in chunks of 197
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // The first header byte changes to type 49, while the second, with the low layer id bits and
    // the temporal id, is copied unchanged. The original type 19 moves to the third byte beside
    // the start and end bits.
    EXPECT_EQ(Payload(packets[i])[0], 49 << 1);
    EXPECT_EQ(Payload(packets[i])[1], 0x01);
    EXPECT_EQ(Payload(packets[i])[2], (i == 0 ? 0x80 : 0) | (i == 2 ? 0x40 : 0) | 19);
  }
  VideoDepacketizer d(Codec::kH265, Format{});
  const auto pictures = Feed(d, packets);
  ASSERT_EQ(pictures.size(), 1u);
  // The unit went in behind a three-byte start code and comes out behind a four-byte one, so a
  // rebuilt picture need not equal its source byte for byte.
  EXPECT_EQ(pictures[0].data, orvex::testing::Join({{0, 0, 0, 1}, nal}));
  EXPECT_TRUE(pictures[0].keyframe);
}

TEST(VideoPacketizer, RawSegmentsFollowPixelGroupsAndLines) {
  Format f;
  f.width = 1920;
  f.height = 1080;
  f.sampling = Sampling::kYCbCr422;
  f.bit_depth = 10;
  const std::uint64_t line = PackedLineBytes(1920, f.sampling, 10);
  ASSERT_EQ(line, 4800u);
  Bytes data(line * 1080);
  // Each line starts 65 higher than the one before, modulo 256, so neighbouring lines differ and
  // data placed on the wrong line shows up in the final comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 4800);
  VideoPacketizer p(Codec::kSt2110Raw, 96, 1, 1400);
  const Packets packets = Cut(p, Picture(Codec::kSt2110Raw, data, true, f));
  struct Header {
    std::uint16_t length, line, offset;
    bool more;
  };
  // Walks the segment headers, which stand together behind the extended sequence number. The top
  // bit of the offset field says that another header follows, and the top bit of the line field is
  // no part of the line number, so both are masked off. The first header without the continuation
  // bit ends the walk.
  auto headers = [](const Bytes& pk) {
    std::vector<Header> out;
    for (std::size_t at = 2;; at += 6) {
      const std::uint8_t* h = Payload(pk) + at;
      out.push_back({Be16(h), static_cast<std::uint16_t>(Be16(h + 2) & 0x7FFF), static_cast<std::uint16_t>(Be16(h + 4) & 0x7FFF),
                     (h[4] & 0x80) != 0});
      if (!out.back().more) return out;
    }
  };
  for (int i = 0; i < 3; ++i) {
    const auto h = headers(packets[i]);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].length, 1390);
    EXPECT_EQ(h[0].line, 0);
    // Offsets count pixels, not bytes: 1390 bytes are 278 groups of two pixels, so the three
    // packets start at pixels 0, 556 and 1112.
    EXPECT_EQ(h[0].offset, 1390 / 5 * 2 * i);
  }
  const auto h = headers(packets[3]);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].length, 630);
  EXPECT_TRUE(h[0].more);
  EXPECT_EQ(h[1].length, 755);
  EXPECT_EQ(h[1].line, 1);
  EXPECT_EQ(h[1].offset, 0);
  EXPECT_FALSE(h[1].more);
  for (const auto& pk : packets) {
    EXPECT_LE(PayloadSize(pk), 1400u);
    for (const auto& s : headers(pk)) EXPECT_EQ(s.length % 5, 0) << "a segment splits a pixel group";
  }
  EXPECT_TRUE(Marker(packets.back()));

  VideoDepacketizer d(Codec::kSt2110Raw, f);
  const auto pictures = Feed(d, packets);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].data, data);

  Packets none;
  // A buffer that does not hold the whole picture and, below, a sampling of 4:2:0 are both
  // refused, and a refusal must leave the output vector untouched.
  EXPECT_FALSE(p.Packetize(Picture(Codec::kSt2110Raw, Bytes(100), true, f), 0, none));
  f.sampling = Sampling::kYCbCr420;
  EXPECT_FALSE(p.Packetize(Picture(Codec::kSt2110Raw, data, true, f), 0, none));
  EXPECT_TRUE(none.empty());
}

// The descriptor takes four bytes of every packet: a flags byte, an extension byte that announces
// a picture id, and two bytes of id. Bit 0x10 of the first byte marks the start of the frame and
// so appears in the first packet alone. The id's top bit selects the 15-bit form, making ids 0 and
// 1 read as 0x8000 and 0x8001.
TEST(VideoPacketizer, Vp8DescriptorsAndPictureIds) {
  VideoPacketizer p(Codec::kVp8, 96, 1, 300);
  const Bytes frame = orvex::testing::Vp8Keyframe(320, 240, 700);
  const Packets packets = Cut(p, Picture(Codec::kVp8, frame, true));
  ASSERT_EQ(packets.size(), 3u);  // 296 + 296 + 108
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(Payload(packets[i])[0], i == 0 ? 0x90 : 0x80);
    EXPECT_EQ(Payload(packets[i])[1], 0x80);
    EXPECT_EQ(Be16(Payload(packets[i]) + 2), 0x8000);
  }
  EXPECT_EQ(PayloadSize(packets[2]), 4u + 108);
  // An empty picture still costs one packet with the marker and uses up a picture id.
  const Packets empty = Cut(p, Picture(Codec::kVp8, {}));
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(PayloadSize(empty[0]), 4u);
  EXPECT_EQ(Be16(Payload(empty[0]) + 2), 0x8001);
  EXPECT_TRUE(Marker(empty[0]));
}

TEST(VideoPacketizer, Vp9ScalabilityStructureOnlyWithAKnownSize) {
  VideoPacketizer p(Codec::kVp9, 96, 1, 400);
  // A keyframe whose size cannot be read, no size in its format, before any other keyframe.
  Bytes unreadable = orvex::testing::Vp9Frame(true, 640, 360, 900);
  unreadable[1] ^= 0xFF;  // breaks the sync code
  Packets packets = Cut(p, Picture(Codec::kVp9, unreadable, true));
  // Picture id, layer byte and start of frame are flagged, but not 0x02, the scalability
  // structure, because it would have to state a size that is not known here.
  EXPECT_EQ(Payload(packets[0])[0], 0x80 | 0x20 | 0x08);
  EXPECT_EQ(PayloadSize(packets[0]), 400u);  // 5 descriptor bytes and 395 of the frame
  EXPECT_EQ(Payload(packets.back())[0] & 0x04, 0x04);

  const Bytes key = orvex::testing::Vp9Frame(true, 640, 360, 900);
  packets = Cut(p, Picture(Codec::kVp9, key, false));  // the flag unset: found in the header
  const std::uint8_t* d = Payload(packets[0]);
  // Now 0x02 is set and the structure adds 8 bytes to the 5 of the plain descriptor, leaving 387
  // of the 400 for the frame.
  EXPECT_EQ(d[0], 0x80 | 0x20 | 0x08 | 0x02);
  EXPECT_EQ(Be16(d + 1), 0x8001);
  EXPECT_EQ(d[3], 0);
  EXPECT_EQ(d[4], 1);  // TL0PICIDX
  // 0x18 announces one spatial layer with a size and a picture group. The size follows as 2, 128
  // for 640 and 1, 104 for 360, then a group of one picture that refers one picture back.
  EXPECT_EQ(Bytes(d + 5, d + 13), (Bytes{0x18, 640 >> 8, 640 & 0xFF, 360 >> 8, 360 & 0xFF, 1, 0x04, 1}));
  EXPECT_EQ(PayloadSize(packets[0]), 400u);

  packets = Cut(p, Picture(Codec::kVp9, orvex::testing::Vp9Frame(false, 0, 0, 100)));
  ASSERT_EQ(packets.size(), 1u);
  // An interframe adds 0x40, the flag for prediction from earlier pictures, and carries no
  // structure. Fitting in one packet, it has both the start bit 0x08 and the end bit 0x04.
  EXPECT_EQ(Payload(packets[0])[0], 0x80 | 0x40 | 0x20 | 0x08 | 0x04);
  EXPECT_EQ(Payload(packets[0])[4], 2);

  packets = Cut(p, Picture(Codec::kVp9, {}));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(Payload(packets[0])[0] & 0x0C, 0x0C);
  EXPECT_EQ(PayloadSize(packets[0]), 5u);
}

// Each payload opens with an aggregation header: Z (0x80) says the first element continues one
// from the packet before, Y (0x40) that the last element goes on in the next, W (0x30) counts
// elements and N (0x08) starts a new coded video sequence. With W at 0 every element needs its own
// length.
TEST(VideoPacketizer, Av1FragmentsCarryZYAndTheirOwnLengths) {
  VideoPacketizer p(Codec::kAv1, 96, 1, 200);
  Packets packets;
  EXPECT_TRUE(p.Packetize(Picture(Codec::kAv1, {0x12, 0x00}, true), 0, packets));
  EXPECT_TRUE(packets.empty()) << "a lone temporal delimiter is not sent";
  // Both calls return true with no packets, so success alone does not mean that something was cut.
  // The first byte 0x80 sets the OBU header's forbidden bit.
  EXPECT_TRUE(p.Packetize(Picture(Codec::kAv1, {0x80, 0x01}, true), 0, packets));
  EXPECT_TRUE(packets.empty()) << "a temporal unit that does not parse is not sent";

  const Bytes unit = orvex::testing::Join({{0x12, 0x00}, orvex::testing::Av1TemporalUnit(true, 1000)});
  packets = Cut(p, Picture(Codec::kAv1, unit, true));
  ASSERT_GE(packets.size(), 5u);
  EXPECT_EQ(Payload(packets[0])[0] & 0x08, 0x08) << "N on a keyframe with its sequence header";
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const std::uint8_t h = Payload(packets[i])[0];
    EXPECT_EQ((h & 0x40) != 0, i + 1 < packets.size()) << "Y on all but the last: " << i;
    EXPECT_EQ((h & 0x80) != 0, i > 0) << "Z on all but the first: " << i;
    EXPECT_EQ(h & 0x30, 0) << "W stays 0";
    if (i > 0) {
      EXPECT_EQ(h & 0x08, 0);
    }
    EXPECT_LE(PayloadSize(packets[i]), 200u);
    // Every element within a packet is preceded by its own LEB128 length.
    std::size_t at = 1;
    while (at < PayloadSize(packets[i])) {
      std::uint64_t n = 0;
      std::size_t bytes = 0;
      // Has to be an ASSERT: after a failed read the position might not advance and the loop would
      // not end.
      ASSERT_TRUE(ReadLeb128(Payload(packets[i]) + at, PayloadSize(packets[i]) - at, n, bytes));
      at += bytes + n;
    }
    EXPECT_EQ(at, PayloadSize(packets[i]));
  }
  VideoDepacketizer d(Codec::kAv1, Format{});
  const auto pictures = Feed(d, packets);
  ASSERT_EQ(pictures.size(), 1u);
  // The delimiter put in front of the unit is gone after the round trip.
  EXPECT_EQ(pictures[0].data, orvex::testing::Av1TemporalUnit(true, 1000));
  EXPECT_TRUE(pictures[0].keyframe);
  EXPECT_EQ(pictures[0].format.width, 1280u);
  EXPECT_EQ(pictures[0].format.height, 720u);
}

// Two 50-byte pictures would fit in one packet together, yet each gets its own with the marker
// set. The failing call must keep the two packets already in the vector.
TEST(VideoPacketizer, PicturesShareNoPacketAndUnknownCodecsFail) {
  VideoPacketizer p(Codec::kVp8, 96, 1, 1200);
  Packets packets;
  ASSERT_TRUE(p.Packetize(Picture(Codec::kVp8, Bytes(50, 1)), 100, packets));
  ASSERT_TRUE(p.Packetize(Picture(Codec::kVp8, Bytes(50, 2)), 200, packets));
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_TRUE(Marker(packets[0]));
  EXPECT_TRUE(Marker(packets[1]));
  EXPECT_EQ(Sequence(packets[1]), 1);
  VideoPacketizer unknown(static_cast<Codec>(9), 96, 1, 1200);
  EXPECT_FALSE(unknown.Packetize(Picture(Codec::kVp8, Bytes(50, 1)), 0, packets));
  EXPECT_EQ(packets.size(), 2u);
}

// Payload byte 3 is the parse code, 0x00 for a sequence header and 0xEC for a picture fragment.
// Bytes 14 and 15 of a fragment give its slice count; 0 marks the fragment with the transform
// parameters, which has to come before any slices.
TEST(VideoPacketizer, Vc2PicturesAsFragmentsAndBack) {
  Format f;
  f.width = 256;
  f.height = 144;
  f.fps_num = 25;
  f.sampling = Sampling::kYCbCr422;
  f.bit_depth = 10;
  f.bitrate_kbps = 20000;
  vc2::Vc2Encoder encoder(f);
  std::vector<EncodedPicture> coded;
  std::string error;
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto frame = orvex::testing::PatternFrame(256, 144, Sampling::kYCbCr422, 10, i * 10);
    frame->timestamp = 3600 * (i + 1);
    ASSERT_TRUE(encoder.Encode(*frame, coded, error)) << error;
  }
  ASSERT_EQ(coded.size(), 3u);
  VideoPacketizer p(Codec::kVc2, 96, 1, 1000);
  std::vector<Packets> per_picture;
  for (const auto& picture : coded) per_picture.push_back(Cut(p, picture, picture.timestamp));
  for (const auto& packets : per_picture) {
    ASSERT_GE(packets.size(), 3u);
    EXPECT_EQ(Payload(packets[0])[3], 0x00) << "the sequence header leads";
    EXPECT_EQ(Payload(packets[1])[3], 0xEC);
    EXPECT_EQ(Be16(Payload(packets[1]) + 14), 0) << "then the transform parameters";
    for (std::size_t i = 2; i < packets.size(); ++i) EXPECT_GT(Be16(Payload(packets[i]) + 14), 0);
  }
  // Joined mid-way: the first picture's sequence header never arrives.
  VideoDepacketizer d(Codec::kVc2, Format{});
  // Starting at the second packet leaves no sequence gap, so the picture is dropped for want of a
  // sequence header and not because of loss.
  Packets joined(per_picture[0].begin() + 1, per_picture[0].end());
  EXPECT_TRUE(Feed(d, joined).empty());
  EXPECT_EQ(d.pictures_dropped(), 1u);
  for (std::size_t i = 1; i < 3; ++i) {
    const auto pictures = Feed(d, per_picture[i]);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_TRUE(pictures[0].keyframe);
    EXPECT_EQ(pictures[0].format.width, 256u);
    EXPECT_EQ(pictures[0].format.bit_depth, 10u);
    // Rebuilt as sequence header and picture; decodes like the original.
    vc2::Vc2Decoder decoder;
    std::vector<std::shared_ptr<Frame>> a, b;
    // The comparison is of decoded planes, not coded bytes, since the rebuilt stream may be framed
    // differently. One decoder takes both versions, the original first.
    ASSERT_TRUE(decoder.Decode(coded[i], a, error)) << error;
    ASSERT_TRUE(decoder.Decode(pictures[0], b, error)) << error;
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0]->planes, b[0]->planes);
  }
}

// ------------------------------------------------------------ depacketizer

Bytes Rtp(std::uint16_t seq, std::uint32_t ts, bool marker, const Bytes& payload,
          std::uint32_t ssrc = 0x11223344) {
  orvex::testing::RtpPacketFields f;
  f.ssrc = ssrc;
  f.sequence = seq;
  f.timestamp = ts;
  f.marker = marker;
  f.payload_type = 96;
  return orvex::testing::MakeRtpPacket(f, payload);
}

// Single-NAL H.264 packets: an IDR or non-IDR slice of one packet.
Bytes Slice(bool idr) { return {static_cast<std::uint8_t>(idr ? 0x65 : 0x41), 0x88, 0x84}; }

// An RTCP sender report as ffmpeg puts it on the RTP port: read as RTP, a
// marker packet of sequence 6 whose payload (its NTP fraction first) starts
// as an IDR slice would.
Bytes SenderReport() {
  // Byte 1, 0xC8, is RTCP packet type 200; as RTP it would be a marker bit with payload type 72.
  // The sequence 6 is really the report's length in 32-bit words minus one: 28 bytes are 7 words.
  // A depacketizer that took this for RTP would see a wrong sequence number and a wrong sender.
  return {0x80, 0xC8, 0x00, 0x06, 0x11, 0x22, 0x33, 0x44, 0xE9, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00,
          0x00, 0x00, 0x0B, 0xB8, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03};
}

// Runs each case on a new depacketizer, one packet per step, and checks after every step which
// pictures came out. Packets behind a gap are held until it is filled or a second later picture
// shows up. Then the missing numbers count as lost, and what arrives for them afterwards counts as
// late.
TEST(VideoDepacketizer, SequenceGapsLateAndWrappingPackets) {
  struct Step {
    std::uint16_t seq;
    std::uint32_t ts;
    std::vector<std::uint32_t> delivered;  // the undamaged pictures this packet completes, by timestamp
    bool report = false;  // a sender report on the RTP port instead, never a picture
    std::uint32_t ssrc = 0x11223344;
    bool idr = true;  // an IDR slice, else a slice that refers to earlier pictures
    bool marker = true;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t lost;
    std::uint64_t late = 0;
  };
  // In the 65534 case, 65535 and 0 are missing. Packet 1 is held; packet 2 brings a second later
  // picture, so the gap is given up with two lost. Picture 2 may have lost its beginning and is
  // withheld, while picture 3 is an IDR slice right behind it and comes out. In the case of 11
  // after 13, picture 4 comes out for the same reason and the 11 is then late.
  const std::vector<Case> cases = {
      {"65535 then 0 are consecutive", {{65535, 1, {1}}, {0, 2, {2}}}, 0},
      {"65534 then 1 lose two, given up at the second picture after",
       {{65534, 1, {1}}, {1, 2, {}}, {2, 3, {3}}},
       2},
      {"late 99 after 100 is dropped and 101 follows on", {{100, 2, {2}}, {99, 1, {}}, {101, 3, {3}}}, 0, 1},
      {"101 arriving after 102 is taken in its place",
       {{100, 1, {1}}, {102, 3, {}}, {101, 2, {2, 3}}, {103, 4, {4}}, {104, 5, {5}}},
       0},
      {"a packet repeated while it waits is dropped",
       {{10, 1, {1}}, {12, 3, {}}, {12, 3, {}}, {11, 2, {2, 3}}},
       0,
       1},
      {"a lost packet is given up once two later pictures came",
       {{10, 1, {1}}, {12, 3, {}}, {13, 4, {4}}, {11, 2, {}}, {14, 5, {5}}},
       1,
       1},
      {"repeated packet changes nothing", {{7, 1, {1}}, {7, 1, {}}, {8, 2, {2}}}, 0, 1},
      {"100 back is late, 101 back a sender numbering afresh",
       {{1000, 1, {1}}, {900, 2, {}}, {899, 3, {3}}, {900, 4, {4}}},
       0,
       1},
      {"late across the sequence wrap", {{1, 1, {1}}, {65535, 0, {}}, {2, 2, {2}}}, 0, 1},
      {"sender reports between pictures are no packets",
       {{10, 1, {1}}, {0, 0, {}, true}, {11, 2, {2}}, {0, 0, {}, true}, {12, 3, {3}}},
       0},
      {"a sender started again numbers afresh",
       {{1000, 1, {1}}, {30000, 2, {2}, false, 7}, {30002, 3, {}, false, 7}, {5, 4, {4}}},
       1},
      {"a picture its sender left without a marker comes before the one-packet picture after it",
       {{10, 1, {}, false, 0x11223344, true, false}, {11, 2, {1, 2}, false, 0x11223344, false}},
       0},
      {"another sender's pictures wait for its keyframe",
       {{1, 1, {1}}, {500, 2, {}, false, 9, false}, {501, 3, {3}, false, 9}, {502, 4, {4}, false, 9, false}},
       0},
  };
  for (const Case& c : cases) {
    // Every picture is one IDR packet, so a damaged one is followed by the next keyframe.
    VideoDepacketizer d(Codec::kH264, Format{});
    for (const Step& s : c.steps) {
      const Bytes p = s.report ? SenderReport() : Rtp(s.seq, s.ts, s.marker, Slice(s.idr), s.ssrc);
      EncodedPicture out;
      std::vector<std::uint32_t> delivered;
      // A step may deliver two pictures, as when 101 fills the gap before 102, so Next is drained
      // before comparing.
      for (bool done = d.Push(p.data(), p.size(), out); done; done = d.Next(out)) delivered.push_back(out.timestamp);
      EXPECT_EQ(delivered, s.delivered) << c.name << " seq " << s.seq;
    }
    EXPECT_EQ(d.packets_lost(), c.lost) << c.name;
    EXPECT_EQ(d.packets_late(), c.late) << c.name;
    // Late and repeated packets count as received, sender reports do not.
    EXPECT_EQ(d.packets_received(), c.steps.size() - std::count_if(c.steps.begin(), c.steps.end(),
                                                                    [](const Step& s) { return s.report; }))
        << c.name;
  }
  // A sender's pictures at RTP time 0, at its start and across the wrap, keep
  // a time: a picture's 0 would say it has none, and a stream forwarding it
  // would stamp it with this core's clock instead.
  VideoDepacketizer d(Codec::kH264, Format{});
  std::vector<std::uint32_t> times;
  // 4294963696 is 2^32 - 3600, so the next picture, 3600 ticks later, wraps to time 0. Both zeros
  // are expected to come out as 1, while the other times pass through unchanged.
  for (const auto& [seq, ts] : std::vector<std::pair<std::uint16_t, std::uint32_t>>{
           {1, 0}, {2, 3600}, {3, 4294963696u}, {4, 0}, {5, 3600}}) {
    const Bytes p = Rtp(seq, ts, true, Slice(true));
    EncodedPicture out;
    if (d.Push(p.data(), p.size(), out)) times.push_back(out.timestamp);
  }
  EXPECT_EQ(times, (std::vector<std::uint32_t>{1, 3600, 4294963696u, 1, 3600}));
}

TEST(VideoDepacketizer, H264WaitsForIdrAndRecoversAfterLoss) {
  VideoDepacketizer d(Codec::kH264, Format{});
  EncodedPicture out;
  // Reports the first picture a packet completes and does not call Next, so each push here is
  // expected to finish at most one.
  auto push = [&](const Bytes& p) { return d.Push(p.data(), p.size(), out); };
  EXPECT_FALSE(push(Rtp(1, 100, true, Slice(false)))) << "no IDR yet";
  EXPECT_TRUE(push(Rtp(2, 200, true, Slice(true))));
  EXPECT_TRUE(out.keyframe);
  EXPECT_EQ(out.timestamp, 200u);
  EXPECT_EQ(out.data, orvex::testing::Join({{0, 0, 0, 1}, Slice(true)}));
  EXPECT_TRUE(push(Rtp(3, 300, true, Slice(false))));
  EXPECT_FALSE(out.keyframe);

  // A lost FU-A middle fragment: the picture is dropped, and so is what follows up to the next IDR.
  VideoPacketizer p(Codec::kH264, 96, 1, 400);
  const Packets fu = Cut(p, Picture(Codec::kH264, orvex::testing::H264AccessUnit(true, 1000), true), 400);
  ASSERT_GE(fu.size(), 5u);
  std::uint16_t seq = 4;
  // The packetizer numbers from 0 while this stream has reached 4, so bytes 2 and 3 are rewritten.
  // The packet is taken by value, leaving the source fragments as they were.
  auto renumbered = [&](Bytes packet) {
    packet[2] = static_cast<std::uint8_t>(seq >> 8);
    packet[3] = static_cast<std::uint8_t>(seq++);
    return packet;
  };
  bool any = false;
  for (std::size_t i = 0; i < fu.size(); ++i) {
    Bytes packet = renumbered(fu[i]);
    // Skipped after renumbering, so the lost fragment uses up its number and leaves a real gap.
    if (i == 3) continue;  // lost
    any |= push(packet);
  }
  EXPECT_FALSE(any);
  // The packets after the lost one wait for it until two later pictures came.
  EXPECT_FALSE(push(Rtp(seq++, 500, true, Slice(false))));
  EXPECT_TRUE(push(Rtp(seq++, 600, true, Slice(true))));
  EXPECT_EQ(d.packets_lost(), 1u);

  // A lost marker packet: the picture ends with the next timestamp, cut
  // short, and is dropped with what refers to it until the next IDR.
  EXPECT_FALSE(push(Rtp(seq++, 700, false, Slice(false))));
  seq++;  // the marker packet of 700 is lost
  EXPECT_FALSE(push(Rtp(seq++, 800, true, Slice(false))));
  // 900 is the second picture after the gap and ends the wait, but it is no IDR slice, so nothing
  // comes out until 1000.
  EXPECT_FALSE(push(Rtp(seq++, 900, true, Slice(false))));
  EXPECT_TRUE(push(Rtp(seq++, 1000, true, Slice(true))));
  EXPECT_EQ(out.timestamp, 1000u);
  // Those at 200, 300, 600 and 1000.
  EXPECT_EQ(d.pictures_completed(), 4u);
}

TEST(VideoDepacketizer, StapAUnitsAndTheirErrors) {
  struct Case {
    const char* name;
    Bytes payload;
    std::size_t units;
    std::uint64_t malformed;
  };
  const Bytes a = orvex::testing::Filler(10, 1), b = orvex::testing::Filler(20, 2);
  // Type 24 is a STAP-A: after its header byte, each unit follows a two-byte size. The first
  // unit's own header is therefore at index 3, which the next line turns into an IDR slice so that
  // the picture may open the stream.
  Bytes stap = orvex::testing::Join({{24, 0, 10}, a, {0, 20}, b});
  stap[3] = 0x65;  // the first unit is an IDR slice
  Bytes cut = stap;
  // The second size still says 20 with 19 bytes left. The first unit is intact, yet the picture as
  // a whole counts as damaged.
  cut.resize(cut.size() - 1);
  const std::vector<Case> cases = {
      {"sizes 10 and 20", stap, 2, 0},
      {"trailing byte ignored", orvex::testing::Join({stap, {0x07}}), 2, 0},
      {"unit runs past the packet", cut, 1, 1},
  };
  for (const Case& c : cases) {
    VideoDepacketizer d(Codec::kH264, Format{});
    EncodedPicture out;
    const Bytes packet = Rtp(1, 10, true, c.payload);
    const bool done = d.Push(packet.data(), packet.size(), out);
    EXPECT_EQ(d.packets_malformed(), c.malformed) << c.name;
    if (c.malformed == 0) {
      ASSERT_TRUE(done) << c.name;
      auto expected_a = a;
      expected_a[0] = 0x65;
      EXPECT_EQ(out.data, orvex::testing::Join({{0, 0, 0, 1}, expected_a, {0, 0, 0, 1}, b})) << c.name;
      EXPECT_EQ(SplitAnnexB(out.data.data(), out.data.size()).size(), c.units);
    } else {
      EXPECT_FALSE(done) << "the damaged picture is dropped: " << c.name;
    }
  }
}

// Raw pictures refer to no others, so one with missing packets is still delivered, and its holes
// show whatever the previous picture had there. The two fill values, 0x11 and 0x22, tell which
// picture a byte came from.
TEST(VideoDepacketizer, RawPicturesArriveWithWhatCame) {
  Format f;
  f.width = 64;
  f.height = 16;
  f.sampling = Sampling::kYCbCr422;
  f.bit_depth = 8;
  const std::size_t line = PackedLineBytes(64, f.sampling, 8);
  const Bytes first(line * 16, 0x11), second(line * 16, 0x22);
  VideoPacketizer p(Codec::kSt2110Raw, 96, 1, 300);  // 2 lines a packet
  // All pictures are cut by one packetizer before anything is dropped, so the sequence numbers run
  // on from a to c and every removed packet leaves a gap.
  Packets a = Cut(p, Picture(Codec::kSt2110Raw, first, true, f), 1000);
  Packets b = Cut(p, Picture(Codec::kSt2110Raw, second, true, f), 2000);
  Packets c = Cut(p, Picture(Codec::kSt2110Raw, first, true, f), 3000);
  ASSERT_GE(a.size(), 4u);
  VideoDepacketizer d(Codec::kSt2110Raw, f);
  auto got = Feed(d, a);
  ASSERT_EQ(got.size(), 1u);
  // The second picture's marker packet is lost: delivered when the third begins,
  // its last lines still those of the first picture.
  b.pop_back();
  EXPECT_TRUE(Feed(d, b).empty());
  Packets gap = c;
  gap.erase(gap.begin() + 1);  // and the third loses a middle packet
  // The packets after each gap wait for what is missing until a fourth
  // picture begins.
  gap.push_back(Cut(p, Picture(Codec::kSt2110Raw, second, true, f), 4000).front());
  got = Feed(d, gap);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].timestamp, 2000u);
  EXPECT_EQ(got[0].data[0], 0x22);
  EXPECT_EQ(got[0].data.back(), 0x11);
  EXPECT_EQ(got[1].timestamp, 3000u);
  EXPECT_EQ(got[1].data[0], 0x11);
  // A line is 128 bytes, so this is byte 384, inside the stretch carried by the erased second
  // packet.
  EXPECT_EQ(got[1].data[line * 3], 0x22) << "the lost lines keep the previous picture";
}

TEST(VideoDepacketizer, Vp8AndVp9DropUntilAKeyframe) {
  for (const Codec codec : {Codec::kVp8, Codec::kVp9}) {
    const bool vp8 = codec == Codec::kVp8;
    const Bytes key = vp8 ? orvex::testing::Vp8Keyframe(320, 180, 900) : orvex::testing::Vp9Frame(true, 320, 180, 900);
    const Bytes inter = vp8 ? orvex::testing::Vp8Interframe(900) : orvex::testing::Vp9Frame(false, 0, 0, 900);
    VideoPacketizer p(codec, 96, 1, 400);
    VideoDepacketizer d(codec, Format{});
    std::vector<Packets> pictures;
    // Pictures 0 and 3 are keyframes, the others interframes. Cutting all six first gives them
    // continuous numbers.
    for (int i = 0; i < 6; ++i) pictures.push_back(Cut(p, Picture(codec, i % 3 == 0 ? key : inter, i % 3 == 0), i * 3000));
    auto got = Feed(d, pictures[0]);
    ASSERT_EQ(got.size(), 1u) << CodecName(codec);
    EXPECT_EQ(got[0].data, key);
    EXPECT_TRUE(got[0].keyframe);
    EXPECT_EQ(got[0].format.width, 320u);
    EXPECT_EQ(got[0].format.height, 180u);
    EXPECT_EQ(got[0].format.sampling, Sampling::kYCbCr420);
    EXPECT_EQ(got[0].format.bit_depth, 8u);
    EXPECT_EQ(d.format().width, 320u);
    // Without its first packet, picture 1 cannot be rebuilt. Picture 2 arrives whole but refers to
    // it, so both are dropped, though only one packet was lost. Picture 3 starts afresh.
    Packets lost_first(pictures[1].begin() + 1, pictures[1].end());
    EXPECT_TRUE(Feed(d, lost_first).empty()) << CodecName(codec);
    EXPECT_TRUE(Feed(d, pictures[2]).empty()) << "not a keyframe: " << CodecName(codec);
    got = Feed(d, pictures[3]);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].keyframe);
    got = Feed(d, pictures[4]);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, inter);
    EXPECT_EQ(d.pictures_dropped(), 2u);
    EXPECT_EQ(d.packets_lost(), 1u);
  }
}

TEST(VideoDepacketizer, Vp9FlexibleModeAndLayerFields) {
  // A descriptor of another sender: flexible mode with two reference
  // differences, a 7-bit picture id and a scalability structure with sizes.
  const Bytes frame = orvex::testing::Vp9Frame(true, 160, 90, 50);
  // The flags announce, in this order: a picture id, whose clear top bit makes it the one byte 5;
  // a layer byte, with no TL0PICIDX after it in flexible mode; reference differences; and the
  // structure. 0x03 is a difference of 1 with its low bit saying another follows, and 0x02 is a
  // difference of 1 that ends the list.
  const Bytes payload = orvex::testing::Join(
      {{0x80 | 0x40 | 0x20 | 0x10 | 0x08 | 0x04 | 0x02, 0x05, 0x00, 0x03, 0x02, 0x18, 0, 160, 0, 90, 1, 0x04, 1},
       frame});
  // P is set although this is a keyframe: the depacketizer reads, it does not judge.
  VideoDepacketizer d(Codec::kVp9, Format{});
  EncodedPicture out;
  const Bytes packet = Rtp(1, 1, true, payload);
  ASSERT_TRUE(d.Push(packet.data(), packet.size(), out));
  EXPECT_EQ(out.data, frame);
  // The set top bit of 0x80 promises a two-byte picture id, but the packet ends after the first
  // byte.
  const Bytes short_packet = Rtp(2, 2, true, {0x80 | 0x08 | 0x04, 0x80});
  EXPECT_FALSE(d.Push(short_packet.data(), short_packet.size(), out));
  EXPECT_EQ(d.packets_malformed(), 1u);
}

TEST(VideoDepacketizer, Av1LostFragmentStartWaitsForKeyframe) {
  VideoPacketizer p(Codec::kAv1, 96, 1, 200);
  VideoDepacketizer d(Codec::kAv1, Format{});
  const Packets key = Cut(p, Picture(Codec::kAv1, orvex::testing::Av1TemporalUnit(true, 600), true), 1000);
  const Packets inter = Cut(p, Picture(Codec::kAv1, orvex::testing::Av1TemporalUnit(false, 600)), 2000);
  const Packets inter2 = Cut(p, Picture(Codec::kAv1, orvex::testing::Av1TemporalUnit(false, 300)), 3000);
  const Packets key2 = Cut(p, Picture(Codec::kAv1, orvex::testing::Av1TemporalUnit(true, 300), true), 4000);
  ASSERT_EQ(Feed(d, key).size(), 1u);
  Packets lost(inter.begin() + 1, inter.end());  // starts with Z = 1 and nothing pending
  EXPECT_TRUE(Feed(d, lost).empty());
  EXPECT_TRUE(Feed(d, inter2).empty()) << "waits for a keyframe";
  ASSERT_EQ(Feed(d, key2).size(), 1u);
  // The unit that lost its first fragment, and the complete one after it that was still waiting
  // for a keyframe.
  EXPECT_EQ(d.pictures_dropped(), 2u);

  // Elements without length fields (W = 2): the second runs to the packet's end.
  VideoDepacketizer w(Codec::kAv1, Format{});
  const Bytes seq = orvex::testing::Av1SequenceHeaderPayload(320, 240);
  Bytes frame = orvex::testing::Filler(40, 4);
  // Read as the start of an AV1 frame header, 0x10 is a key frame that is shown.
  frame[0] = 0x10;
  // 0x20 sets W to 2 and 0x08 is N. Only the first element has a length, covering its OBU header
  // byte and the payload. That header, 0x08, is type 1 without a size field; 0x30 below is type 6
  // in the same form.
  Bytes payload = {0x20 | 0x08, static_cast<std::uint8_t>(1 + seq.size()), 0x08};
  payload.insert(payload.end(), seq.begin(), seq.end());
  payload.push_back(0x30);
  payload.insert(payload.end(), frame.begin(), frame.end());
  EncodedPicture out;
  const Bytes packet = Rtp(1, 1, true, payload);
  ASSERT_TRUE(w.Push(packet.data(), packet.size(), out));
  EXPECT_EQ(out.data, orvex::testing::Join({orvex::testing::Av1Obu(1, seq), orvex::testing::Av1Obu(6, frame)}));
  EXPECT_EQ(out.format.width, 320u);
}

TEST(VideoDepacketizer, PictureWithoutMarkerIsBounded) {
  // A sender that never sets the marker on one timestamp: the picture stops
  // growing at the bound and is dropped as damaged instead of being handed
  // out (each would otherwise complete as a keyframe).
  const Bytes sequence_header = orvex::testing::Av1SequenceHeaderPayload(64, 64);
  Bytes av1_first = {0x00, static_cast<std::uint8_t>(1 + sequence_header.size()), 0x08};
  av1_first.insert(av1_first.end(), sequence_header.begin(), sequence_header.end());
  // The first payload goes into packet 0 and the other into all that follow. VP8 needs the start
  // bit in its first packet alone, and AV1 a sequence header at the front.
  struct Case {
    Codec codec;
    Bytes first;
    Bytes payload;
  };
  // In the AV1 payload, 0x80 0x08 is the LEB128 form of 1024: the OBU header 0x30, the byte 0x02
  // and 1022 filler bytes.
  const std::vector<Case> cases = {
      {Codec::kH264, orvex::testing::Join({{0x65}, Bytes(1000, 0x5A)}), orvex::testing::Join({{0x65}, Bytes(1000, 0x5A)})},
      {Codec::kVp8, orvex::testing::Join({{0x90, 0x80, 0x80, 0x00}, Bytes(1000, 0x5A)}),
       orvex::testing::Join({{0x80, 0x80, 0x80, 0x00}, Bytes(1000, 0x5A)})},
      {Codec::kAv1, av1_first, orvex::testing::Join({{0x00, 0x80, 0x08, 0x30, 0x02}, Bytes(1022, 0x5A)})},
  };
  for (const Case& c : cases) {
    // The 1001 packets carry about 1 MB, far over 64 KiB but within kMaxPictureBytes. The same
    // packets run against both bounds, so a refusal under the small one can be put down to the
    // bound and not to the packets.
    for (const std::size_t bound : {std::size_t{64 * 1024}, VideoDepacketizer::kMaxPictureBytes}) {
      VideoDepacketizer d(c.codec, Format{}, bound);
      EncodedPicture out;
      Bytes packet;
      for (std::uint16_t seq = 0; seq < 1000; ++seq) {
        packet = Rtp(seq, 5, false, seq == 0 ? c.first : c.payload);
        EXPECT_FALSE(d.Push(packet.data(), packet.size(), out));
      }
      // The marker would end the picture. Under the small bound it must not release the part
      // gathered so far.
      packet = Rtp(1000, 5, true, c.payload);
      const bool delivered = d.Push(packet.data(), packet.size(), out);
      // The large bound shows that the picture would otherwise complete.
      EXPECT_EQ(delivered, bound != 64 * 1024) << CodecName(c.codec);
      if (delivered) {
        EXPECT_GT(out.data.size(), 900000u);
      }
    }
  }
}

// A sender's picture of 20 MiB handed on: once the pictures are small again
// the stream holds no buffer of that size.
TEST(VideoDepacketizer, LargePicturesLeaveNoLargeBuffersBehind) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  VideoDepacketizer d(Codec::kH264, Format{});
  EncodedPicture out;
  std::uint16_t seq = 0;
  const Bytes fragment(1400, 0x5A);
  // An IDR slice of 20 MiB in FU-A fragments.
  const std::size_t count = 20 * kMiB / fragment.size();
  bool completed = false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t header = static_cast<std::uint8_t>((i == 0 ? 0x80 : 0) | (i + 1 == count ? 0x40 : 0) | 5);
    // 0x7C is the FU-A indicator for an IDR slice: the reference bits 0x60 plus type 28.
    const Bytes packet = Rtp(seq++, 1000, i + 1 == count, orvex::testing::Join({{0x7C, header}, fragment}));
    completed = d.Push(packet.data(), packet.size(), out);
  }
  ASSERT_TRUE(completed);
  EXPECT_GT(out.data.size(), 19 * kMiB);
  // Small pictures after it, each in a buffer of about its own size.
  for (std::uint32_t i = 0; i < 3; ++i) {
    const Bytes packet = Rtp(seq++, 2000 + i, true, Slice(true));
    ASSERT_TRUE(d.Push(packet.data(), packet.size(), out));
    // The same out that held the large picture is passed in again, so its old buffer must not come
    // back with a small picture in it.
    EXPECT_LT(out.data.capacity(), 16 * kMiB) << "small picture " << i;
  }
}

TEST(VideoDepacketizer, HeadersAndRandomPacketsNeverBreakIt) {
  VideoDepacketizer d(Codec::kVp8, Format{});
  EncodedPicture out;
  struct Case {
    const char* name;
    Bytes packet;
    std::uint64_t received;
  };
  // The packet is well formed until the next lines set the padding bit and make the last byte
  // claim 200 bytes of padding, more than the 24-byte packet holds.
  Bytes padded = Rtp(1, 1, true, {0x90, 0x10, 0x02, 0x00, 0x9D, 0x01, 0x2A, 0x40, 0x01, 0xF0, 0x00, 0x00});
  padded[0] |= 0x20;
  padded.back() = 200;  // padding count beyond the packet
  Bytes extension = Rtp(2, 1, true, {0x90});
  // Sets the extension bit, which promises a 4-byte extension header where one byte is left.
  extension[0] |= 0x10;
  // The counts in the last column run on from case to case. A packet that is too short or of the
  // wrong version is not counted as received, while one with a bad padding or extension is; all
  // four count as malformed.
  const std::vector<Case> cases = {
      {"short", {0x80, 0x60, 0x00}, 0},
      {"version 1", Bytes(20, 0x40), 0},
      {"padding beyond the packet", padded, 1},
      {"extension without room", extension, 2},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(d.Push(c.packet.data(), c.packet.size(), out)) << c.name;
    EXPECT_EQ(d.packets_received(), c.received) << c.name;
  }
  EXPECT_EQ(d.packets_malformed(), cases.size());

  // A fixed seed makes every run use the same packets, so a failure can be repeated.
  std::mt19937 random(82);
  for (std::uint32_t codec = 0; codec <= 8; ++codec) {
    Format f;
    f.width = 32;
    f.height = 8;
    f.sampling = Sampling::kYCbCr422;
    f.bit_depth = 10;
    VideoDepacketizer any(static_cast<Codec>(codec), f);
    std::uint64_t rtp = 0;  // the packets not shaped as RTCP (second byte 200 to 204), which are skipped
    for (int i = 0; i < 3000; ++i) {
      Bytes packet(12 + random() % 300);
      for (auto& b : packet) b = static_cast<std::uint8_t>(random());
      // Forces version 2, without which most packets would be turned away at the first check, and
      // keeps the padding, extension and CSRC bits random.
      packet[0] = static_cast<std::uint8_t>(0x80 | (packet[0] & 0x3F));
      if (packet[1] < 200 || packet[1] > 204) ++rtp;
      if (any.Push(packet.data(), packet.size(), out)) {
        EXPECT_EQ(out.codec, static_cast<Codec>(codec));
      }
    }
    EXPECT_EQ(any.packets_received(), rtp);
  }
}

// Every codec's pictures survive the round trip through packets.
TEST(VideoRtpRoundTrip, EveryCodecRebuildsItsPictures) {
  struct Case {
    Codec codec;
    std::vector<Bytes> pictures;
    // A plain function pointer, so a lambda given here must capture nothing.
    Bytes (*normalise)(const Bytes&);
    // The colour format every picture is given (that of the keyframe for
    // VP9 and AV1); H.264 keeps the stream's configured one.
    Sampling sampling = Sampling::kYCbCr420;
    std::uint32_t bit_depth = 8;
  };
  auto same = [](const Bytes& b) { return b; };
  using orvex::testing::Av1Obu;
  using orvex::testing::Av1SequenceHeaderPayload;
  using orvex::testing::Vp9Frame;
  const Bytes av1_inter = orvex::testing::Av1TemporalUnit(false, 1500);
  // Builds a keyframe whose sequence header has the given profile and bit depth flag, to show that
  // the colour format is read from the stream.
  auto av1_key = [](std::uint32_t profile, bool high) {
    Bytes frame = orvex::testing::Filler(5000, 9);
    frame[0] = 0x10;
    return orvex::testing::Join({Av1Obu(1, Av1SequenceHeaderPayload(1280, 720, 13, false, profile, high)),
                                 Av1Obu(6, frame)});
  };
  const Format configured;  // 4:2:2 at 10 bits
  // The expected format follows from the profile: VP9 profile 1 gives 4:4:4 at 8 bits, profile 2
  // gives 4:2:0 at 10 and profile 3 here 4:2:2 at 12. AV1 profile 0 is 4:2:0 and profile 1 is
  // 4:4:4, with the high flag raising 8 bits to 10.
  const std::vector<Case> cases = {
      {Codec::kH264, {orvex::testing::H264AccessUnit(true, 5000), orvex::testing::H264AccessUnit(false, 800)}, same,
       configured.sampling, configured.bit_depth},
      {Codec::kVp8, {orvex::testing::Vp8Keyframe(640, 480, 5000), orvex::testing::Vp8Interframe(1500)}, same},
      {Codec::kVp9, {Vp9Frame(true, 640, 480, 5000), Vp9Frame(false, 0, 0, 1500)}, same},
      {Codec::kVp9, {Vp9Frame(true, 640, 480, 5000, false, 1, false, false, false), Vp9Frame(false, 0, 0, 1500)}, same,
       Sampling::kYCbCr444, 8},
      {Codec::kVp9, {Vp9Frame(true, 640, 480, 5000, false, 2), Vp9Frame(false, 0, 0, 1500)}, same,
       Sampling::kYCbCr420, 10},
      {Codec::kVp9, {Vp9Frame(true, 640, 480, 5000, false, 3, true, true, false), Vp9Frame(false, 0, 0, 1500)}, same,
       Sampling::kYCbCr422, 12},
      {Codec::kAv1, {orvex::testing::Av1TemporalUnit(true, 5000), av1_inter}, same},
      {Codec::kAv1, {av1_key(0, true), av1_inter}, same, Sampling::kYCbCr420, 10},
      {Codec::kAv1, {av1_key(1, true), av1_inter}, same, Sampling::kYCbCr444, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(CodecName(c.codec)) + " " + std::to_string(static_cast<int>(c.sampling)) + " " +
                 std::to_string(c.bit_depth));
    VideoPacketizer p(c.codec, 96, 1, 1200);
    VideoDepacketizer d(c.codec, Format{});
    Packets all;
    for (std::size_t i = 0; i < c.pictures.size(); ++i) {
      // Times start at 3000, since a time of 0 would come back as 1 and fail the comparison below.
      ASSERT_TRUE(p.Packetize(Picture(c.codec, c.pictures[i], i == 0), 3000 * (i + 1), all));
    }
    for (const auto& pk : all) EXPECT_LE(PayloadSize(pk), 1200u);
    const auto got = Feed(d, all);
    ASSERT_EQ(got.size(), c.pictures.size()) << CodecName(c.codec);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].data, c.normalise(c.pictures[i])) << CodecName(c.codec) << " " << i;
      EXPECT_EQ(got[i].keyframe, i == 0);
      EXPECT_EQ(got[i].timestamp, 3000 * (i + 1));
      // Checked for the interframe as well, so the format learned from the keyframe has to carry
      // over to the pictures after it.
      EXPECT_EQ(got[i].format.sampling, c.sampling) << i;
      EXPECT_EQ(got[i].format.bit_depth, c.bit_depth) << i;
    }
  }
}

}  // namespace rtp_video_payload_test
