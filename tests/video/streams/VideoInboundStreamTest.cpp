/*
 * Feeds RTP packets cut by a VideoPacketizer straight into a VideoInboundStream, without a socket,
 * and checks what comes out on its channel and in its status counters. Packets go in through
 * ProcessPacket; completed pictures reach the channel, where a Received subscriber keeps copies to
 * compare with the input. The subscriber has to exist before the first packet, as it collects only
 * what is delivered while it is subscribed. The tests acquire channels under unique names and
 * release them at the end, so that no pictures or counts carry over between them.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "support/TestBitstreams.h"
#include "video/core/VideoChannelRegistry.h"
#include "video/core/VideoPacketizer.h"
#include "video/streams/VideoInboundStream.h"
#include "video/streams/VideoProto.h"
#include "video/streams/VideoStreamTestSupport.h"

namespace orvex::video {
namespace {

using orvex::testing::Bytes;

// The pictures a channel hands a subscriber of the codec, untouched.
class Received {
 public:
  Received(VideoChannel& channel, Codec codec) : channel_(channel) {
    // The callback holds a pointer to this object, which therefore must stay where it is until the
    // destructor unsubscribes.
    id_ = channel.Subscribe(codec, Format{}, [this](const EncodedPicture& picture) {
      // The callback may run on several delivering threads at once, so the list is guarded here
      // and in pictures().
      std::lock_guard hold(mutex_);
      pictures_.push_back(picture);
    });
  }
  // The body runs before the members are destroyed, so the subscription ends while the mutex and
  // the list still exist. The channel must outlive this object, which keeps just a reference to
  // it.
  ~Received() { channel_.Unsubscribe(id_); }
  std::vector<EncodedPicture> pictures() {
    std::lock_guard hold(mutex_);
    // Returns a copy made under the lock, so the caller can look through it while deliveries go
    // on.
    return pictures_;
  }

 private:
  VideoChannel& channel_;
  std::uint64_t id_ = 0;
  std::mutex mutex_;
  std::vector<EncodedPicture> pictures_;
};

// Cuts one picture into packets and hands them to the stream in order. A failed assertion here
// leaves only this function, and the calling test runs on.
void Deliver(VideoInboundStream& stream, Codec codec, std::uint8_t payload_type, const Bytes& data,
             std::uint32_t timestamp) {
  VideoPacketizer packetizer(codec, payload_type, 0x1234, 1200);
  std::vector<VideoPacketizer::Packet> packets;
  ASSERT_TRUE(packetizer.Packetize(orvex::testing::Picture(codec, data), timestamp, packets));
  // Numbered on from the last call, as one sender numbers its packets.
  static std::uint16_t sequence = 0;
  // Each call has a new packetizer, so its own numbers would not follow on from the last call and
  // could look like loss or repeats. Bytes 2 and 3 of the RTP header hold the number, high byte
  // first: 258 is written as 1 and 2. It grows only after both bytes are written, and wraps from
  // 65535 to 0.
  for (auto& packet : packets) {
    packet[2] = static_cast<std::uint8_t>(sequence >> 8);
    packet[3] = static_cast<std::uint8_t>(sequence++);
    stream.ProcessPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
  }
}

TEST(VideoInboundStream, PicturesTakeTheConfiguredFormatWhereTheyCarryNone) {
  struct Case {
    const char* name;
    audio_worker::VideoCodec codec;
    Bytes picture;
    std::uint32_t width, height;
  };
  // Both cases configure 640 x 360. The H.264 picture has to take that size, while the VP8
  // keyframe's own 320 x 240 has to win over it.
  for (const Case& c : {Case{"H.264 carries no size", audio_worker::VIDEO_CODEC_H264,
                             orvex::testing::H264AccessUnit(true, 3000), 640, 360},
                        Case{"a VP8 keyframe keeps its own", audio_worker::VIDEO_CODEC_VP8,
                             orvex::testing::Vp8Keyframe(320, 240, 2000), 320, 240}}) {
    SCOPED_TRACE(c.name);
    auto config = orvex::testing::InboundDefinition(9, c.codec, 5004);
    config.mutable_format()->set_width(640);
    config.mutable_format()->set_height(360);
    config.mutable_format()->set_fps_num(30000);
    config.mutable_format()->set_fps_den(1001);
    config.set_payload_type(96);
    const auto channel = VideoChannelRegistry::Instance().Acquire(orvex::testing::UniqueChannelName());
    Received received(*channel, FromProto(c.codec));
    VideoInboundStream stream(config, channel);
    // Whatever payload type the packets carry.
    Deliver(stream, FromProto(c.codec), 33, c.picture, 3000);
    // 6003 is one picture after 3000 at 30000/1001 a second: 90000 * 1001 / 30000 = 3003 ticks.
    Deliver(stream, FromProto(c.codec), 127, c.picture, 6003);
    const auto pictures = received.pictures();
    // No packet follows the second picture and nothing waits here, so its own last packet must
    // complete it and hand it on within the call.
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_EQ(pictures[0].data, c.picture);
    EXPECT_EQ(pictures[1].timestamp, 6003u);
    EXPECT_EQ(pictures[0].format.width, c.width);
    EXPECT_EQ(pictures[0].format.height, c.height);
    // The frame rate is the configured one in both cases, also where the picture brought its own
    // size.
    EXPECT_EQ(pictures[0].format.fps_num, 30000u);
    EXPECT_EQ(pictures[0].format.fps_den, 1001u);

    audio_worker::VideoStreamLiveStatus status;
    stream.FillStatus(&status);
    EXPECT_EQ(status.pictures(), 2u);
    EXPECT_GE(status.packets(), 2u);
    // The running number does not restart for the second case, so a new stream must take the first
    // number it sees as its start and not count the earlier ones as lost.
    EXPECT_EQ(status.packets_lost(), 0u);
    EXPECT_EQ(status.pictures_dropped(), 0u);
    EXPECT_EQ(status.received_format().width(), c.width);
    EXPECT_GT(status.last_picture_unix_ms(), 0);
    VideoChannelRegistry::Instance().Release(channel->name());
  }
}

TEST(VideoInboundStream, LossAndGarbageShowInTheCounters) {
  const auto channel = VideoChannelRegistry::Instance().Acquire(orvex::testing::UniqueChannelName());
  VideoInboundStream stream(orvex::testing::InboundDefinition(9, audio_worker::VIDEO_CODEC_H264, 5004), channel);
  VideoPacketizer packetizer(Codec::kH264, 96, 1, 1200);
  std::vector<VideoPacketizer::Packet> packets;
  ASSERT_TRUE(packetizer.Packetize(orvex::testing::Picture(Codec::kH264, orvex::testing::H264AccessUnit(true, 5000)),
                                   3000, packets));
  // Leaves packets on both sides of the one removed, so the gap lies inside the picture.
  ASSERT_GT(packets.size(), 3u);
  packets.erase(packets.begin() + 1);  // a lost middle packet
  // Two pictures after it, which refer to the damaged one: the packets that
  // waited for the lost one give it up.
  for (const std::uint32_t timestamp : {6000u, 9000u})
    ASSERT_TRUE(packetizer.Packetize(
        orvex::testing::Picture(Codec::kH264, orvex::testing::H264AccessUnit(false, 500)), timestamp, packets));
  // The same packetizer appended the later pictures, so the numbers run on and the removed packet
  // is the only gap.
  for (auto& packet : packets) stream.ProcessPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
  std::uint8_t garbage[5] = {1, 2, 3, 4, 5};
  // Five bytes are less than the 12 of an RTP header. Neither this nor the empty packet may add to
  // the loss count, which stays at 1.
  stream.ProcessPacket(garbage, sizeof garbage);
  stream.ProcessPacket(nullptr, 0);
  audio_worker::VideoStreamLiveStatus status;
  stream.FillStatus(&status);
  EXPECT_EQ(status.packets_lost(), 1u);
  // The two later pictures arrived whole but are held back too, because they refer to one that was
  // never completed.
  EXPECT_EQ(status.pictures(), 0u);
  EXPECT_EQ(channel->stats().pictures, 0u);
  VideoChannelRegistry::Instance().Release(channel->name());
}

// A port may deliver on several threads at once (a TCP listening port serves
// each connection on a thread of its own): every picture is still completed
// whole and handed on as it came.
TEST(VideoInboundStream, TwoThreadsDeliveringAtOnceHandOnWholePictures) {
  const auto channel = VideoChannelRegistry::Instance().Acquire(orvex::testing::UniqueChannelName());
  Received received(*channel, Codec::kH264);
  VideoInboundStream stream(orvex::testing::InboundDefinition(9, audio_worker::VIDEO_CODEC_H264, 5004), channel);
  constexpr std::size_t kPictures = 3000;
  // One IDR slice a picture, one packet each; each sender fills its own.
  const auto slice = [](std::uint8_t fill) {
    // 0x65 is the header byte of an IDR slice, so each picture can be decoded alone. At 400 bytes
    // it fits well within the 1200 allowed, hence one packet.
    Bytes idr = {0, 0, 0, 1, 0x65};
    idr.resize(400, fill);
    return idr;
  };
  // Each thread has its own packetizer, SSRC and numbering; the stream and the channel behind it
  // are what they share.
  const auto send = [&](std::uint32_t ssrc, std::uint8_t fill) {
    VideoPacketizer packetizer(Codec::kH264, 96, ssrc, 1200);
    std::vector<VideoPacketizer::Packet> packets;
    for (std::size_t i = 0; i < kPictures; ++i) {
      packets.clear();
      // Giving up early needs no report of its own, as the picture count below then falls short.
      if (!packetizer.Packetize(orvex::testing::Picture(Codec::kH264, slice(fill)),
                                static_cast<std::uint32_t>(3000 * (i + 1)), packets))
        return;
      for (auto& packet : packets) stream.ProcessPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
    }
  };
  std::thread first(send, 1u, std::uint8_t{0x11}), second(send, 2u, std::uint8_t{0x22});
  first.join();
  second.join();
  const auto pictures = received.pictures();
  EXPECT_EQ(pictures.size(), 2 * kPictures);
  std::size_t mangled = 0;
  // A picture that mixes the bytes of both senders, or has the wrong length, equals neither slice.
  for (const auto& picture : pictures)
    if (picture.data != slice(0x11) && picture.data != slice(0x22)) ++mangled;
  EXPECT_EQ(mangled, 0u);
  VideoChannelRegistry::Instance().Release(channel->name());
}

}  // namespace
}  // namespace orvex::video
