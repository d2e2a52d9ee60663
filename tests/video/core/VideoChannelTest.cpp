#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "support/HeldCall.h"
#include "support/TestPictures.h"
#include "support/WaitUntil.h"
#include "video/core/CodecRegistry.h"
#include "video/core/Pgroups.h"
#include "video/core/Vc2Encoder.h"
#include "video/core/VideoChannelRegistry.h"

namespace video_channel_test {

using namespace orvex::video;
using orvex::testing::WaitUntil;

// What one subscriber received, safe to read from the test thread. The
// callback holds the pictures' state itself: a channel kept in the registry
// may still deliver after a test has ended and its Received is gone.
class Received {
 public:
  VideoChannel::PictureCallback Callback() {
    return [state = state_](const EncodedPicture& p) {
      std::lock_guard<std::mutex> hold(state->mutex);
      state->pictures.push_back(p);
    };
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> hold(state_->mutex);
    return state_->pictures.size();
  }
  std::vector<EncodedPicture> pictures() const {
    std::lock_guard<std::mutex> hold(state_->mutex);
    return state_->pictures;
  }
  std::vector<std::uint32_t> timestamps() const {
    std::vector<std::uint32_t> out;
    for (const auto& p : pictures()) out.push_back(p.timestamp);
    return out;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<EncodedPicture> pictures;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// An uncompressed 32 x 16 4:2:2 10-bit picture of a 25/1 source.
EncodedPicture RawPicture(std::uint32_t timestamp, std::uint32_t fps_num = 25, std::uint32_t fps_den = 1) {
  auto frame = orvex::testing::PatternFrame(32, 16, Sampling::kYCbCr422, 10, timestamp);
  EncodedPicture p;
  p.codec = Codec::kSt2110Raw;
  p.data = PackPgroups(*frame);
  p.keyframe = true;
  p.timestamp = timestamp;
  p.format.width = 32;
  p.format.height = 16;
  p.format.fps_num = fps_num;
  p.format.fps_den = fps_den;
  return p;
}

EncodedPicture Opaque(Codec codec, std::uint32_t w, std::uint32_t h, std::uint32_t timestamp) {
  EncodedPicture p;
  p.codec = codec;
  p.data = {0, 0, 0, 1, 0x40};
  p.timestamp = timestamp;
  p.format.width = w;
  p.format.height = h;
  return p;
}

Format Target(std::uint32_t w, std::uint32_t h, std::uint32_t fps_num = 0, std::uint32_t fps_den = 1) {
  Format f;
  f.width = w;
  f.height = h;
  f.fps_num = fps_num;
  f.fps_den = fps_den;
  return f;
}

std::shared_ptr<VideoChannel> Fresh(const std::string& name) {
  VideoChannelRegistry::Instance().Release(name);
  return VideoChannelRegistry::Instance().Acquire(name);
}

TEST(VideoChannelTest, CompatibilityAndVariantKeys) {
  Format want = Target(1280, 720);
  EncodedPicture p = Opaque(Codec::kH264, 1280, 720, 0);
  EXPECT_TRUE(VideoChannel::Compatible(Codec::kH264, want, p));
  EXPECT_FALSE(VideoChannel::Compatible(Codec::kVp8, want, p));
  p.format.width = 1920;
  EXPECT_FALSE(VideoChannel::Compatible(Codec::kH264, want, p));
  EXPECT_TRUE(VideoChannel::Compatible(Codec::kH264, Target(0, 0), p));
  p.format.width = 0;
  EXPECT_TRUE(VideoChannel::Compatible(Codec::kH264, want, p));
  // Sampling and depth matter to VC-2 and uncompressed video only.
  EncodedPicture raw = RawPicture(1);
  Format deep = Target(32, 16);
  deep.bit_depth = 12;
  EXPECT_FALSE(VideoChannel::Compatible(Codec::kSt2110Raw, deep, raw));
  deep.bit_depth = 0;
  deep.sampling = Sampling::kUnknown;
  EXPECT_TRUE(VideoChannel::Compatible(Codec::kSt2110Raw, deep, raw));
  Format key = Target(1280, 720, 25, 1);
  key.sampling = Sampling::kYCbCr420;
  key.bit_depth = 8;
  key.bitrate_kbps = 2000;
  key.gop = 50;
  key.profile = "main";
  EXPECT_EQ(VideoChannel::VariantKey(Codec::kVp8, key), "5/1280x720/2/8/25/1/2000/50");
  EXPECT_EQ(InboundChannelName(7), "inbound/7");
  EXPECT_EQ(FileChannelName(0), "file/0");
  EXPECT_EQ(WebcamChannelName(12), "webcam/12");
  EXPECT_EQ(WebRtcChannelName(3), "webrtc/3");
  EXPECT_EQ(ForwardingChannelName(4294967295u), "forwarding/4294967295");
}

TEST(VideoChannelTest, PassthroughIsUntouchedAndOnThePublishersThread) {
  auto channel = Fresh("test/passthrough");
  Received vp8, listed;
  const auto a = channel->Subscribe(Codec::kVp8, Target(0, 0), vp8.Callback());
  const auto b = channel->Subscribe(Codec::kH264, Target(1280, 720), listed.Callback(), {Codec::kH264});
  for (std::uint32_t i = 1; i <= 3; ++i) channel->PublishEncoded(Opaque(Codec::kVp8, 640, 360, i));
  EXPECT_EQ(vp8.count(), 3u);  // synchronously
  EXPECT_TRUE(channel->IsPassthrough(a));
  EXPECT_EQ(channel->EncoderFor(a), "");
  for (std::uint32_t i = 1; i <= 2; ++i) channel->PublishEncoded(Opaque(Codec::kH264, 1920, 1080, i));
  EXPECT_EQ(listed.count(), 2u);
  EXPECT_TRUE(channel->IsPassthrough(b));
  const auto stats = channel->stats();
  EXPECT_EQ(stats.pictures, 5u);
  EXPECT_EQ(stats.last_codec, Codec::kH264);
  EXPECT_EQ(stats.received_format.width, 1920u);
  EXPECT_GT(stats.last_picture_unix_ms, 0);
  EXPECT_EQ(channel->subscribers(), 2u);
  EXPECT_FALSE(channel->IsPassthrough(999));
}

TEST(VideoChannelTest, SubscribersOfOneTargetShareOneEncoder) {
  auto channel = Fresh("test/shared");
  Received first, second;
  const auto a = channel->Subscribe(Codec::kSt2110Raw, Target(16, 8), first.Callback());
  channel->Subscribe(Codec::kSt2110Raw, Target(16, 8), second.Callback());
  for (std::uint32_t i = 1; i <= 3; ++i) {
    channel->PublishEncoded(RawPicture(i * 3600));
    ASSERT_TRUE(WaitUntil([&] { return first.count() == i && second.count() == i; }));
  }
  EXPECT_EQ(channel->stats().pictures_transcoded, 3u);
  EXPECT_EQ(channel->stats().decoder, "Orvex ST 2110-20");
  EXPECT_EQ(first.timestamps(), (std::vector<std::uint32_t>{3600, 7200, 10800}));
  EXPECT_EQ(second.timestamps(), first.timestamps());
  EXPECT_EQ(first.pictures()[0].format.width, 16u);
  EXPECT_FALSE(channel->IsPassthrough(a));
  EXPECT_EQ(channel->EncoderFor(a), "Orvex ST 2110-20");
}

TEST(VideoChannelTest, LowerRatesThinAndHigherRatesFollowTheSource) {
  auto channel = Fresh("test/rates");
  Received half, double_rate, every_two_seconds;
  channel->Subscribe(Codec::kSt2110Raw, Target(16, 8, 25, 2), half.Callback());
  channel->Subscribe(Codec::kSt2110Raw, Target(16, 8, 50, 1), double_rate.Callback());
  channel->Subscribe(Codec::kSt2110Raw, Target(16, 8, 1, 2), every_two_seconds.Callback());
  constexpr std::uint32_t kBase = 900000;
  for (std::uint32_t i = 0; i < 8; ++i) {
    channel->PublishEncoded(RawPicture(kBase + i * 3600));
    ASSERT_TRUE(WaitUntil([&] { return double_rate.count() == i + 1; }));
  }
  EXPECT_EQ(half.timestamps(), (std::vector<std::uint32_t>{kBase, kBase + 7200, kBase + 14400, kBase + 21600}));
  EXPECT_EQ(half.pictures()[0].format.fps_num, 25u);
  EXPECT_EQ(half.pictures()[0].format.fps_den, 2u);
  EXPECT_EQ(double_rate.pictures()[0].format.fps_num, 25u);
  EXPECT_EQ(double_rate.pictures()[0].format.fps_den, 1u);
  // Timestamps going back by more than a second restart the thinning; a
  // small step back does not.
  channel->PublishEncoded(RawPicture(kBase + 3600));
  channel->PublishEncoded(RawPicture(kBase - 200000));
  // Each variant's subscribers are served in turn: wait for both.
  ASSERT_TRUE(WaitUntil([&] {
    return double_rate.count() == 10 && half.count() >= 5 && every_two_seconds.count() >= 2;
  }));
  EXPECT_EQ(half.count(), 5u);
  EXPECT_EQ(half.timestamps().back(), kBase - 200000);
  // A rate below one frame a second thins as well: the frames of the first
  // second are not taken for a step back.
  EXPECT_EQ(every_two_seconds.timestamps(), (std::vector<std::uint32_t>{kBase, kBase - 200000}));
}

// The 90 kHz timestamps are 32 bits and wrap every 13 hours: a frame past
// the wrap is later than the one before it, so the thinning goes on in step
// (every second frame), neither taking the wrap for a step back nor skipping
// the frame that is due.
TEST(VideoChannelTest, ThinningGoesOnInStepAcrossTheTimestampWrap) {
  auto channel = Fresh("test/rates-wrap");
  Received half, every;
  channel->Subscribe(Codec::kSt2110Raw, Target(16, 8, 25, 2), half.Callback());
  channel->Subscribe(Codec::kSt2110Raw, Target(16, 8, 25, 1), every.Callback());
  // Frames 0 to 2 before the wrap, 3 to 9 after it.
  const std::uint32_t base = 0u - 3 * 3600 + 1000;
  std::vector<std::uint32_t> expected;
  for (std::uint32_t i = 0; i < 10; ++i) {
    const std::uint32_t stamp = base + i * 3600;
    if (i % 2 == 0) expected.push_back(stamp);
    channel->PublishEncoded(RawPicture(stamp));
    ASSERT_TRUE(WaitUntil([&] { return every.count() == i + 1; }));
  }
  EXPECT_EQ(half.timestamps(), expected);
}

TEST(VideoChannelTest, SourceWithoutARateCountsAsTwentyFive) {
  auto channel = Fresh("test/no-rate");
  Received got;
  channel->PublishFrame(orvex::testing::PatternFrame(32, 16, Sampling::kYCbCr422, 10));  // nobody listens yet
  EXPECT_EQ(channel->stats().pictures, 1u);
  EXPECT_EQ(channel->stats().pictures_dropped, 0u);
  channel->Subscribe(Codec::kSt2110Raw, Target(16, 8, 30, 1), got.Callback());
  for (std::uint32_t i = 1; i <= 3; ++i) {
    auto frame = orvex::testing::PatternFrame(32, 16, Sampling::kYCbCr422, 10);
    frame->timestamp = i * 3000;
    channel->PublishFrame(frame);
    ASSERT_TRUE(WaitUntil([&] { return got.count() == i; }));
  }
  EXPECT_EQ(got.pictures()[0].format.fps_num, 25u);
  EXPECT_EQ(got.pictures()[0].format.fps_den, 1u);
  EXPECT_EQ(channel->stats().last_codec, Codec::kUnknown);
  EXPECT_EQ(channel->stats().received_format.width, 32u);
}

TEST(VideoChannelTest, ABlockedThreadKeepsTheNewestThree) {
  auto channel = Fresh("test/blocked");
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, release = false;
  std::vector<std::uint32_t> seen;
  channel->Subscribe(Codec::kSt2110Raw, Target(16, 8), [&](const EncodedPicture& p) {
    std::unique_lock<std::mutex> hold(mutex);
    seen.push_back(p.timestamp);
    entered = true;
    changed.notify_all();
    changed.wait(hold, [&] { return release; });
  });
  channel->PublishEncoded(RawPicture(3600));
  {
    std::unique_lock<std::mutex> hold(mutex);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(5), [&] { return entered; }));
  }
  for (std::uint32_t i = 2; i <= 5; ++i) channel->PublishEncoded(RawPicture(i * 3600));
  EXPECT_EQ(channel->stats().pictures_dropped, 1u);
  {
    std::lock_guard<std::mutex> hold(mutex);
    release = true;
    changed.notify_all();
  }
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> hold(mutex);
    return seen.size() == 4;
  }));
  std::lock_guard<std::mutex> hold(mutex);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{3600, 10800, 14400, 18000}));
}

// Pictures of an inter-coded stream refer to the ones before them: once the
// blocked thread has lost one, the waiting pictures that refer to it are not
// decoded (they would be garbage), the source is asked for a keyframe, and
// transcoding resumes with the next keyframe.
TEST(VideoChannelTest, AfterALostInterPictureNothingIsDecodedUntilAKeyframe) {
  Format source = Target(64, 48, 25);
  std::string error;
  auto encoder = CodecRegistry::Instance().CreateEncoder(Codec::kVp8, source, error);
  ASSERT_TRUE(encoder) << error;
  std::vector<EncodedPicture> pictures;
  for (std::uint32_t i = 0; i < 7; ++i) {
    if (i == 6) encoder->RequestKeyframe();
    auto frame = orvex::testing::PatternFrame(64, 48, Sampling::kYCbCr420, 8, i);
    frame->timestamp = (i + 1) * 3600;
    ASSERT_TRUE(encoder->Encode(*frame, pictures, error)) << error;
  }
  ASSERT_EQ(pictures.size(), 7u);
  ASSERT_TRUE(pictures[0].keyframe && pictures[6].keyframe);
  for (std::size_t i = 1; i < 6; ++i) ASSERT_FALSE(pictures[i].keyframe) << i;

  auto channel = Fresh("test/inter-lost");
  auto requests = std::make_shared<std::atomic<int>>(0);
  channel->SetKeyframeRequester([requests] { ++*requests; });
  // Shared with the callback, which the channel (kept in the registry) may
  // still hold when a failed case has ended.
  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, release = false;
    std::vector<std::uint32_t> seen;
  };
  auto held = std::make_shared<Held>();
  const std::uint64_t id = channel->Subscribe(Codec::kSt2110Raw, Target(16, 8), [held](const EncodedPicture& p) {
    std::unique_lock<std::mutex> hold(held->mutex);
    held->seen.push_back(p.timestamp);
    held->entered = true;
    held->changed.notify_all();
    held->changed.wait(hold, [&] { return held->release; });
  });
  const auto let_go = [held] {
    std::lock_guard<std::mutex> hold(held->mutex);
    held->release = true;
    held->changed.notify_all();
  };
  struct Ending {
    std::function<void()> run;
    ~Ending() { run(); }
  } ending{[&] {
    let_go();
    channel->Unsubscribe(id);
  }};
  channel->PublishEncoded(pictures[0]);
  {
    std::unique_lock<std::mutex> hold(held->mutex);
    ASSERT_TRUE(held->changed.wait_for(hold, std::chrono::seconds(5), [&] { return held->entered; }));
  }
  // The thread is held: of the five inter pictures the first two are lost.
  for (std::size_t i = 1; i < 6; ++i) channel->PublishEncoded(pictures[i]);
  EXPECT_EQ(channel->stats().pictures_dropped, 2u);
  EXPECT_GE(requests->load(), 1);
  let_go();
  channel->PublishEncoded(pictures[6]);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> hold(held->mutex);
    return !held->seen.empty() && held->seen.back() == pictures[6].timestamp;
  }));
  const VideoChannelStats stats = channel->stats();
  std::lock_guard<std::mutex> hold(held->mutex);
  EXPECT_EQ(held->seen, (std::vector<std::uint32_t>{pictures[0].timestamp, pictures[6].timestamp}));
  EXPECT_EQ(stats.pictures_dropped, 5u);
  EXPECT_EQ(stats.decode_errors, 0u);
}

TEST(VideoChannelTest, UndecodableSourceCountsErrorsWhilePassthroughFlows) {
  auto channel = Fresh("test/h265");
  Received direct, transcoded;
  channel->Subscribe(Codec::kH265, Target(0, 0), direct.Callback());
  channel->Subscribe(Codec::kVc2, Target(0, 0), transcoded.Callback());
  for (std::uint32_t i = 1; i <= 4; ++i) {
    channel->PublishEncoded(Opaque(Codec::kH265, 1920, 1080, i));
    ASSERT_TRUE(WaitUntil([&] { return channel->stats().decode_errors == i; }));
  }
  EXPECT_EQ(direct.count(), 4u);
  EXPECT_EQ(transcoded.count(), 0u);
  EXPECT_EQ(channel->stats().last_error,
            "H.265 needs a hardware or operating system codec, which this core does not have yet");
  // A garbled VC-2 picture is a decode error with the decoder's sentence.
  channel->PublishEncoded(Opaque(Codec::kVc2, 0, 0, 9));
  ASSERT_TRUE(WaitUntil([&] { return channel->stats().decode_errors == 5; }));
  EXPECT_EQ(channel->stats().decoder, "Orvex VC-2");
}

// A source whose size changes picture by picture (each VC-2 picture carries
// its own header) moves a subscriber that takes the source's size from one
// encoder target to the next: the targets left behind go with their
// encoders, as do those of subscribers now passed the pictures through.
TEST(VideoChannelTest, TargetsNoSubscriberHasAnyMoreGoWithTheirEncoders) {
  auto channel = Fresh("test/sizes");
  Received sized, raw;
  channel->Subscribe(Codec::kVc2, Target(0, 0), sized.Callback());
  channel->Subscribe(Codec::kVc2, Target(16, 8), raw.Callback());
  for (std::uint32_t i = 1; i <= 6; ++i) {
    const std::uint32_t width = 16 + 16 * i;
    auto frame = orvex::testing::PatternFrame(width, 16, Sampling::kYCbCr422, 10, i * 3600);
    EncodedPicture picture;
    picture.codec = Codec::kSt2110Raw;
    picture.data = PackPgroups(*frame);
    picture.keyframe = true;
    picture.timestamp = i * 3600;
    picture.format.width = width;
    picture.format.height = 16;
    picture.format.fps_num = 25;
    channel->PublishEncoded(picture);
    ASSERT_TRUE(WaitUntil([&] { return sized.count() == i && raw.count() == i; }));
    EXPECT_EQ(sized.pictures().back().format.width, width);
    EXPECT_EQ(channel->variants(), 2u) << "picture " << i;
  }
  // VC-2 pictures pass through to the subscriber of the source's size; the
  // next transcoded frame leaves only the other subscriber's target.
  vc2::Vc2Encoder encoder(Target(32, 16));
  std::vector<EncodedPicture> coded;
  std::string error;
  ASSERT_TRUE(encoder.Encode(*orvex::testing::PatternFrame(32, 16, Sampling::kYCbCr422, 10, 30 * 3600), coded, error))
      << error;
  coded.back().timestamp = 30 * 3600;
  coded.back().format.fps_num = 25;
  channel->PublishEncoded(coded.back());
  ASSERT_TRUE(WaitUntil([&] { return sized.count() == 7 && raw.count() == 7; }));
  EXPECT_EQ(channel->variants(), 1u);
}

TEST(VideoChannelTest, FailedEncoderCreationStaysFailed) {
  auto channel = Fresh("test/no-encoder");
  Received got;
  channel->Subscribe(Codec::kH265, Target(16, 8), got.Callback());
  channel->PublishEncoded(RawPicture(3600));
  channel->PublishEncoded(RawPicture(7200));
  ASSERT_TRUE(WaitUntil([&] { return channel->stats().encode_errors == 1; }));
  EXPECT_EQ(channel->stats().last_error, CodecRegistry::Instance().Capability(Codec::kH265).unavailable_reason);
  EXPECT_EQ(got.count(), 0u);
}

TEST(VideoChannelTest, KeyframeRequestsGoToTheSourceOrTheEncoder) {
  auto channel = Fresh("test/keyframes");
  Received direct, transcoded;
  const auto a = channel->Subscribe(Codec::kSt2110Raw, Target(0, 0), direct.Callback());
  const auto b = channel->Subscribe(Codec::kVc2, Target(16, 8), transcoded.Callback());
  channel->RequestKeyframe(a);  // no requester: nothing happens
  std::atomic<int> asked{0};
  channel->SetKeyframeRequester([&] { ++asked; });
  channel->PublishEncoded(RawPicture(3600));
  ASSERT_TRUE(WaitUntil([&] { return transcoded.count() == 1; }));
  EXPECT_TRUE(channel->IsPassthrough(a));
  EXPECT_EQ(channel->EncoderFor(b), "Orvex VC-2 HQ");
  channel->RequestKeyframe(a);
  EXPECT_EQ(asked, 1);
  channel->RequestKeyframe(b);  // to the variant's encoder
  channel->RequestKeyframe(12345);
  EXPECT_EQ(asked, 1);
  channel->SetKeyframeRequester({});
  channel->RequestKeyframe(a);
  EXPECT_EQ(asked, 1);
  // The last subscriber of a variant takes it along.
  channel->Unsubscribe(b);
  EXPECT_EQ(channel->EncoderFor(b), "");
  EXPECT_EQ(channel->subscribers(), 1u);
}

// A delivery held inside its callback: Unsubscribe must not return before the
// callback has, for whatever it refers to is freed right after. Passed
// through, the publisher's thread delivers; transcoded, the channel's thread
// after its encoder ran.
TEST(VideoChannelTest, UnsubscribeWaitsForADeliveryUnderWay) {
  struct Case {
    const char* name;
    Codec codec;
    Format format;
  };
  for (const Case& c : {Case{"passthrough", Codec::kSt2110Raw, Target(0, 0)},
                        Case{"transcoded", Codec::kSt2110Raw, Target(16, 8)}}) {
    SCOPED_TRACE(c.name);
    auto channel = Fresh(std::string("test/held-") + c.name);
    auto held = std::make_shared<orvex::testing::HeldCall>();
    auto* written = new std::vector<int>(1, 0);  // freed once Unsubscribe returns
    std::atomic<int> calls{0};
    const auto id = channel->Subscribe(c.codec, c.format, [held, written, &calls](const EncodedPicture&) {
      ++calls;
      held->Enter();
      ++(*written)[0];
    });
    std::thread publisher([&] { channel->PublishEncoded(RawPicture(1)); });
    ASSERT_TRUE(held->WaitInside());
    EXPECT_EQ(channel->IsPassthrough(id), std::string(c.name) == "passthrough");
    EXPECT_TRUE(held->Outlasts([&] {
      channel->Unsubscribe(id);
      delete written;
    })) << "Unsubscribe returned while its callback ran";
    publisher.join();
    channel->PublishEncoded(RawPicture(2));
    channel->PublishFrame(orvex::testing::PatternFrame(32, 16, Sampling::kYCbCr422, 10, 2));
    EXPECT_EQ(calls.load(), 1);
  }
}

// A callback may end its own subscription: that returns at once, and the
// calls after it are stopped.
TEST(VideoChannelTest, ACallbackUnsubscribesItself) {
  auto channel = Fresh("test/self");
  std::atomic<int> calls{0};
  std::uint64_t id = 0;
  id = channel->Subscribe(Codec::kVp8, Target(0, 0), [&](const EncodedPicture&) {
    ++calls;
    channel->Unsubscribe(id);
  });
  channel->PublishEncoded(Opaque(Codec::kVp8, 640, 360, 1));
  channel->PublishEncoded(Opaque(Codec::kVp8, 640, 360, 2));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(channel->subscribers(), 0u);
}

TEST(VideoChannelTest, ReleaseThenAcquireMakesANewChannel) {
  auto& registry = VideoChannelRegistry::Instance();
  auto first = Fresh("test/release");
  EXPECT_EQ(registry.Find("test/release"), first);
  EXPECT_EQ(registry.Acquire("test/release"), first);
  registry.Release("test/release");
  EXPECT_EQ(registry.Find("test/release"), nullptr);
  auto second = registry.Acquire("test/release");
  EXPECT_NE(second, first);
  Received got;
  first->Subscribe(Codec::kVp8, Target(0, 0), got.Callback());
  first->PublishEncoded(Opaque(Codec::kVp8, 0, 0, 1));
  EXPECT_EQ(got.count(), 1u);
  EXPECT_EQ(first->name(), "test/release");
  registry.Release("test/release");
  registry.Release("test/never");
}

}  // namespace video_channel_test
