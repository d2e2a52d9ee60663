#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "support/CapturingOutputTransport.h"
#include "support/TestBitstreams.h"
#include "support/TestPictures.h"
#include "support/WaitUntil.h"
#include "video/core/CodecRegistry.h"
#include "video/core/VideoChannelRegistry.h"
#include "video/streams/VideoOutboundStream.h"
#include "video/streams/VideoProto.h"
#include "video/streams/VideoStreamTestSupport.h"

namespace orvex::video {
namespace {

using orvex::testing::Bytes;
using orvex::testing::CapturingOutputTransport;
using orvex::testing::OutboundDefinition;
using orvex::testing::Picture;
using orvex::testing::WaitUntil;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kPtpNow = 4242;

// A stream on a channel of its own, a capturing sender, a PTP clock standing
// at kPtpNow and a steady clock standing still at t0, whose sleeps are
// recorded instead of slept.
class Rig {
 public:
  explicit Rig(const audio_worker::VideoOutboundStream& config)
      : channel_(VideoChannelRegistry::Instance().Acquire(orvex::testing::UniqueChannelName())),
        sender_(std::make_shared<CapturingOutputTransport>()) {
    VideoOutboundStream::Clocks clocks;
    clocks.media_now_90k = [] { return kPtpNow; };
    clocks.steady_now = [this] { return t0_; };
    clocks.sleep_until = [this](Clock::time_point deadline) {
      std::lock_guard hold(mutex_);
      sleeps_.push_back(deadline - t0_);
    };
    stream_ = std::make_unique<VideoOutboundStream>(config, channel_, sender_, clocks);
  }
  ~Rig() { VideoChannelRegistry::Instance().Release(channel_->name()); }

  VideoChannel& channel() { return *channel_; }
  CapturingOutputTransport& sender() { return *sender_; }
  VideoOutboundStream& stream() { return *stream_; }
  std::vector<Clock::duration> sleeps() {
    std::lock_guard hold(mutex_);
    return sleeps_;
  }
  audio_worker::VideoStreamLiveStatus Status() {
    audio_worker::VideoStreamLiveStatus status;
    stream_->FillStatus(&status);
    return status;
  }
  // Publishes and waits until the picture's packets have been sent and
  // counted (the sleeps are not slept, so a burst goes out at once).
  bool Send(const EncodedPicture& picture) {
    const std::size_t before = sender_->count();
    channel_->PublishEncoded(picture);
    if (!WaitUntil([&] { return sender_->count() > before; })) return false;
    for (std::size_t seen = 0; seen != sender_->count();) {
      seen = sender_->count();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WaitUntil([&] { return Status().packets() == sender_->count(); });
  }

 private:
  std::shared_ptr<VideoChannel> channel_;
  std::shared_ptr<CapturingOutputTransport> sender_;
  const Clock::time_point t0_ = Clock::now();
  std::mutex mutex_;
  std::vector<Clock::duration> sleeps_;
  std::unique_ptr<VideoOutboundStream> stream_;
};

Bytes H265AccessUnit() {
  Bytes unit = {0, 0, 0, 1, 0x26, 0x01};  // an IDR_W_RADL slice
  const Bytes filler = orvex::testing::Filler(800, 5);
  unit.insert(unit.end(), filler.begin(), filler.end());
  return unit;
}

Bytes Vc2Picture() {
  Format format;
  format.width = 64;
  format.height = 64;
  format.fps_num = 25;
  std::string error;
  const auto encoder = CodecRegistry::Instance().CreateEncoder(Codec::kVc2, format, error);
  if (!encoder) return {};
  std::vector<EncodedPicture> pictures;
  const auto frame = orvex::testing::PatternFrame(64, 64, Sampling::kYCbCr422, 10);
  if (!encoder->Encode(*frame, pictures, error) || pictures.empty()) return {};
  return pictures.front().data;
}

TEST(VideoOutboundStream, PayloadTypeByCodecUnlessGiven) {
  struct Case {
    audio_worker::VideoCodec codec;
    std::uint32_t configured;
    int expected;
    Bytes picture;
  };
  // 16 x 2 pixels of 4:2:2 10-bit pixel groups: 16 pgroups of 5 bytes.
  const Bytes raw = orvex::testing::Filler(80, 3);
  const std::vector<Case> cases = {
      {audio_worker::VIDEO_CODEC_VC2, 0, 98, Vc2Picture()},
      {audio_worker::VIDEO_CODEC_H264, 0, 96, orvex::testing::H264AccessUnit(true, 500)},
      {audio_worker::VIDEO_CODEC_H265, 0, 97, H265AccessUnit()},
      {audio_worker::VIDEO_CODEC_ST2110_20_RAW, 0, 112, raw},
      {audio_worker::VIDEO_CODEC_VP8, 0, 100, orvex::testing::Vp8Keyframe(320, 240)},
      {audio_worker::VIDEO_CODEC_VP9, 0, 101, orvex::testing::Vp9Frame(true, 320, 240)},
      {audio_worker::VIDEO_CODEC_AV1, 0, 102, orvex::testing::Av1TemporalUnit(true)},
      {audio_worker::VIDEO_CODEC_H265, 127, 127, H265AccessUnit()},
      {audio_worker::VIDEO_CODEC_VP8, 111, 111, orvex::testing::Vp8Keyframe(320, 240)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.codec) + " configured " + std::to_string(c.configured));
    ASSERT_FALSE(c.picture.empty());
    auto config = OutboundDefinition(7, c.codec);
    config.set_payload_type(c.configured);
    if (c.codec == audio_worker::VIDEO_CODEC_ST2110_20_RAW) {
      // The picture carries no size: the stream's own format is packed.
      config.mutable_format()->set_width(16);
      config.mutable_format()->set_height(2);
      config.mutable_format()->set_sampling(audio_worker::VIDEO_SAMPLING_YCBCR_422);
      config.mutable_format()->set_bit_depth(10);
    }
    Rig rig(config);
    EXPECT_EQ(rig.stream().payload_type(), c.expected);
    ASSERT_TRUE(rig.Send(Picture(FromProto(c.codec), c.picture)));
    for (const auto& packet : rig.sender().packets()) {
      ASSERT_GE(packet.bytes.size(), 12u);
      EXPECT_EQ(packet.bytes[1] & 0x7F, c.expected);
      // The SSRC is the session id.
      EXPECT_EQ(packet.bytes[11], 7);
    }
    EXPECT_EQ(rig.Status().pictures_dropped(), 0u) << rig.Status().last_error();
  }
}

// A stream that joins a source in the middle (a browser's camera, passed
// through) asks it for a keyframe at once instead of waiting for its next.
TEST(VideoOutboundStream, AStreamJoiningASourceAsksItForAKeyframe) {
  const auto channel = VideoChannelRegistry::Instance().Acquire(orvex::testing::UniqueChannelName());
  std::atomic<int> asked{0};
  channel->SetKeyframeRequester([&] { asked.fetch_add(1); });
  {
    VideoOutboundStream stream(OutboundDefinition(7, audio_worker::VIDEO_CODEC_VP8), channel,
                               std::make_shared<CapturingOutputTransport>(), {});
    EXPECT_EQ(asked.load(), 1);
  }
  channel->SetKeyframeRequester({});
  VideoChannelRegistry::Instance().Release(channel->name());
}

TEST(VideoOutboundStream, PicturesWithoutTimeAreStampedWithThePtpClock) {
  Rig rig(OutboundDefinition(7, audio_worker::VIDEO_CODEC_VP8));
  ASSERT_TRUE(rig.Send(Picture(Codec::kVp8, orvex::testing::Vp8Keyframe(320, 240), 0)));
  ASSERT_TRUE(rig.Send(Picture(Codec::kVp8, orvex::testing::Vp8Interframe(), 123456)));
  const auto packets = rig.sender().packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].timestamp, kPtpNow);
  EXPECT_EQ((packets[0].bytes[4] << 24 | packets[0].bytes[5] << 16 | packets[0].bytes[6] << 8 | packets[0].bytes[7]),
            static_cast<int>(kPtpNow));
  EXPECT_EQ(packets[1].timestamp, 123456u);
  // The sequence handed to the sender is the packet's own.
  EXPECT_EQ(packets[1].sequence, (packets[1].bytes[2] << 8) | packets[1].bytes[3]);
  EXPECT_EQ(static_cast<std::uint16_t>(packets[1].sequence - packets[0].sequence), 1);
}

TEST(VideoOutboundStream, PacketsAreSpreadOverEightTenthsOfAFrame) {
  struct Case {
    const char* name;
    std::uint32_t fps_num, fps_den;
    std::size_t picture_bytes;
    double fps;  // the rate paced at
  };
  for (const Case& c : {Case{"one packet is sent at once", 25, 1, 600, 25},
                        Case{"no frame rate paces at 30", 0, 1, 6000, 30},
                        Case{"no denominator counts as 1", 50, 0, 6000, 50},
                        Case{"a large picture sleeps every n/200 packets", 50, 1, 1'400'000, 50},
                        Case{"a rate below one a second paces at one", 1, 4294967295u, 6000, 1}}) {
    SCOPED_TRACE(c.name);
    auto config = OutboundDefinition(7, audio_worker::VIDEO_CODEC_VP8);
    config.mutable_format()->set_fps_num(c.fps_num);
    config.mutable_format()->set_fps_den(c.fps_den);
    Rig rig(config);
    ASSERT_TRUE(rig.Send(Picture(Codec::kVp8, orvex::testing::Vp8Keyframe(320, 240, c.picture_bytes))));
    const std::size_t n = rig.sender().count();
    if (n == 1) {
      EXPECT_TRUE(rig.sleeps().empty());
      continue;
    }
    const std::size_t step = n / 200 >= 2 ? n / 200 : 1;
    // The last wait may follow the last packet by a moment.
    WaitUntil([&] { return rig.sleeps().size() >= n / step; });
    const auto sleeps = rig.sleeps();
    ASSERT_EQ(sleeps.size(), n / step) << n << " packets";
    for (std::size_t i = 0; i < sleeps.size(); ++i) {
      const double expected = 0.8 / c.fps * static_cast<double>((i + 1) * step) / static_cast<double>(n);
      EXPECT_NEAR(std::chrono::duration<double>(sleeps[i]).count(), expected, 1e-6) << "sleep " << i;
    }
    if (n % step == 0) {
      EXPECT_NEAR(std::chrono::duration<double>(sleeps.back()).count(), 0.8 / c.fps, 1e-6);
    }
  }
}

// While the sender is held, pictures wait behind the one being sent: four
// always, more up to a second of the stream while their bytes stay within the
// bound. The queue then drops the oldest, and the newest go out in order.
TEST(VideoOutboundStream, ABlockedSenderKeepsTheNewestPicturesItHasRoomFor) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    const char* name;
    std::uint32_t fps_num;  // 0: none given, 30 a second
    std::size_t bytes;      // of each picture
    std::size_t waiting;    // pictures that may wait
  };
  const std::vector<Case> cases = {
      {"small pictures, a second of 25", 25, 300, 25},
      {"small pictures, a second at the default rate", 0, 300, 30},
      {"a second of 2 shorter than four", 2, 300, 4},
      {"pictures of almost 2 MiB, as many as the bytes allow", 25, 2 * kMiB - 64 * 1024, 8},
      {"5 MiB pictures, four", 25, 5 * kMiB, 4},
      {"33 MiB pictures, one: those waiting take at most 64 MiB", 25, 33 * kMiB, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = OutboundDefinition(7, audio_worker::VIDEO_CODEC_VP8);
    config.mutable_format()->set_fps_num(c.fps_num);
    config.mutable_format()->set_fps_den(c.fps_num != 0 ? 1 : 0);
    Rig rig(config);
    rig.sender().Hold();
    rig.channel().PublishEncoded(Picture(Codec::kVp8, orvex::testing::Vp8Keyframe(320, 240), 1000));
    ASSERT_TRUE(WaitUntil([&] { return rig.sender().entered() == 1; }));
    const std::uint32_t published = static_cast<std::uint32_t>(c.waiting) + 2;
    for (std::uint32_t i = 1; i <= published; ++i)
      rig.channel().PublishEncoded(
          Picture(Codec::kVp8, orvex::testing::Vp8Interframe(c.bytes), 1000 + 1000 * i));
    EXPECT_EQ(rig.Status().pictures_dropped(), 2u);
    EXPECT_EQ(rig.Status().pictures(), published + 1);
    rig.sender().Release();
    std::vector<std::uint32_t> expected = {1000};
    for (std::uint32_t i = 3; i <= published; ++i) expected.push_back(1000 + 1000 * i);
    const auto pictures_sent = [&] {
      std::vector<std::uint32_t> sent;
      for (const auto& packet : rig.sender().packets())
        if (sent.empty() || sent.back() != packet.timestamp) sent.push_back(packet.timestamp);
      return sent;
    };
    EXPECT_TRUE(WaitUntil([&] { return pictures_sent() == expected; })) << pictures_sent().size() << " sent";
    // The stream counts a packet once the sender has returned it.
    EXPECT_TRUE(WaitUntil([&] { return rig.Status().packets() == rig.sender().count(); }))
        << rig.Status().packets();
  }
}

// Pictures that came while the sender was late share the pacing time of the
// one before them, and each its own. With four waiting behind the first (the
// stream is far behind) the first goes without a pause; then, with three
// waiting, the next is spread over a quarter of 0.8 of a frame, the one after
// over a third, then a half, and the last over the whole. The queue drains within about a frame instead of overflowing.
TEST(VideoOutboundStream, PicturesWaitingBehindAPictureShareItsPacingTime) {
  constexpr double kFps = 25;
  constexpr std::size_t kPictures = 5;
  auto config = OutboundDefinition(7, audio_worker::VIDEO_CODEC_VP8);
  config.mutable_format()->set_fps_num(25);
  config.mutable_format()->set_fps_den(1);
  Rig rig(config);
  rig.sender().Hold();
  rig.channel().PublishEncoded(Picture(Codec::kVp8, orvex::testing::Vp8Keyframe(320, 240, 6000), 1000));
  ASSERT_TRUE(WaitUntil([&] { return rig.sender().entered() == 1; }));
  for (std::uint32_t t = 2000; t <= 1000 * kPictures; t += 1000)
    rig.channel().PublishEncoded(Picture(Codec::kVp8, orvex::testing::Vp8Keyframe(320, 240, 6000), t));
  rig.sender().Release();
  const auto packets_of = [&](std::uint32_t timestamp) {
    std::size_t count = 0;
    for (const auto& packet : rig.sender().packets()) count += packet.timestamp == timestamp ? 1 : 0;
    return count;
  };
  // Every picture is cut alike, into n packets, each paced one with a sleep after each.
  ASSERT_TRUE(WaitUntil([&] { return packets_of(2000) > 0; }));
  const std::size_t n = packets_of(1000);
  ASSERT_GT(n, 1u);
  const std::size_t paced = (kPictures - 1) * n;
  ASSERT_TRUE(WaitUntil([&] { return rig.sender().count() == kPictures * n && rig.sleeps().size() == paced; }))
      << rig.sender().count() << " packets, " << rig.sleeps().size() << " sleeps";
  const auto sleeps = rig.sleeps();
  for (std::size_t picture = 1; picture < kPictures; ++picture) {
    const double spread = 0.8 / kFps / static_cast<double>(kPictures - picture);
    for (std::size_t o = 1; o <= n; ++o)
      EXPECT_NEAR(std::chrono::duration<double>(sleeps[(picture - 1) * n + o - 1]).count(),
                  spread * static_cast<double>(o) / static_cast<double>(n), 1e-6)
          << "picture " << picture << ", packet " << o;
  }
  EXPECT_EQ(rig.Status().pictures_dropped(), 0u);
}

TEST(VideoOutboundStream, APictureThatCannotBeCutIsCountedAndNamed) {
  auto config = OutboundDefinition(7, audio_worker::VIDEO_CODEC_ST2110_20_RAW);
  config.mutable_format()->set_width(16);
  config.mutable_format()->set_height(2);
  Rig rig(config);
  // Far too short for two lines of sixteen pixels.
  rig.channel().PublishEncoded(Picture(Codec::kSt2110Raw, Bytes{1, 2, 3, 4}));
  ASSERT_TRUE(WaitUntil([&] { return rig.Status().pictures_dropped() == 1; }));
  const auto status = rig.Status();
  EXPECT_EQ(status.last_error(), "could not packetize a ST 2110-20 picture");
  EXPECT_EQ(status.pictures(), 0u);
  EXPECT_EQ(status.packets(), 0u);
  EXPECT_TRUE(status.passthrough());
  // The picture gave no size: no format is shown as received.
  EXPECT_FALSE(status.has_received_format());
  EXPECT_GT(status.last_picture_unix_ms(), 0);
}

TEST(VideoOutboundStream, RefusedPacketsAreNotCounted) {
  Rig rig(OutboundDefinition(7, audio_worker::VIDEO_CODEC_VP8));
  rig.sender().send_ok = false;
  rig.channel().PublishEncoded(Picture(Codec::kVp8, orvex::testing::Vp8Keyframe(320, 240)));
  ASSERT_TRUE(WaitUntil([&] { return rig.sender().send_calls() == 1; }));
  EXPECT_EQ(rig.Status().packets(), 0u);
  EXPECT_EQ(rig.Status().pictures(), 1u);
}

// At a thousandth of a frame a second a picture is spread over 800 s: a stop
// ends the wait at once.
TEST(VideoOutboundStream, AStopEndsAPacingWait) {
  const auto channel = VideoChannelRegistry::Instance().Acquire(orvex::testing::UniqueChannelName());
  auto config = OutboundDefinition(7, audio_worker::VIDEO_CODEC_VP8);
  config.mutable_format()->set_fps_num(1);
  config.mutable_format()->set_fps_den(1000);
  auto sender = std::make_shared<CapturingOutputTransport>();
  auto stream = std::make_unique<VideoOutboundStream>(config, channel, sender, VideoOutboundStream::Clocks{});
  channel->PublishEncoded(Picture(Codec::kVp8, orvex::testing::Vp8Keyframe(320, 240, 6000)));
  ASSERT_TRUE(WaitUntil([&] { return sender->count() == 1; }));
  const auto start = Clock::now();
  stream.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(sender->count(), 1u) << "the rest of the burst is abandoned";
  VideoChannelRegistry::Instance().Release(channel->name());
}

// Streams come and go while their channel delivers: a delivery under way when
// a stream is destroyed ends before the stream is gone (AddressSanitizer and
// ThreadSanitizer runs see any use after it).
TEST(VideoOutboundStream, StreamsEndWhileTheirChannelDelivers) {
  const auto channel = VideoChannelRegistry::Instance().Acquire(orvex::testing::UniqueChannelName());
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    const auto picture = Picture(Codec::kVp8, orvex::testing::Vp8Keyframe(320, 240, 3000));
    while (!stop.load()) channel->PublishEncoded(picture);
  });
  for (int i = 0; i < 100; ++i) {
    auto sender = std::make_shared<CapturingOutputTransport>();
    VideoOutboundStream stream(OutboundDefinition(7, audio_worker::VIDEO_CODEC_VP8), channel, sender,
                               VideoOutboundStream::Clocks{});
  }
  stop.store(true);
  publisher.join();
  EXPECT_EQ(channel->subscribers(), 0u);
  VideoChannelRegistry::Instance().Release(channel->name());
}

}  // namespace
}  // namespace orvex::video
