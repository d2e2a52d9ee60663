// The allocations a publishing thread makes while pictures pass through a
// channel and are cut and queued by an outbound stream, counted by this
// program's own global allocation functions (this suite is a program of its
// own, so that no other suite runs with them).

#include <gtest/gtest.h>

#include <chrono>

#include "support/CapturingOutputTransport.h"
#include "support/CountedAllocations.h"
#include "support/TestBitstreams.h"
#include "support/TestPictures.h"
#include "support/WaitUntil.h"
#include "video/core/CodecRegistry.h"
#include "video/core/VideoChannelRegistry.h"
#include "video/streams/VideoOutboundStream.h"
#include "video/streams/VideoStreamTestSupport.h"

namespace video_allocation_test {

using orvex::testing::CountedScope;

using namespace orvex::video;

EncodedPicture Vp8Picture(std::uint32_t timestamp) {
  EncodedPicture p;
  p.codec = Codec::kVp8;
  p.data.assign(3000, 0x5A);
  p.keyframe = true;
  p.timestamp = timestamp;
  p.format.width = 640;
  p.format.height = 360;
  p.format.fps_num = 30;
  p.format.fps_den = 1;
  return p;
}

// A 10-bit 4:2:2 picture of the engine's own VC-2 encoder.
std::vector<std::uint8_t> Vc2Picture() {
  Format format;
  format.width = 128;
  format.height = 128;
  format.fps_num = 25;
  std::string error;
  const auto encoder = CodecRegistry::Instance().CreateEncoder(Codec::kVc2, format, error);
  std::vector<EncodedPicture> pictures;
  if (!encoder || !encoder->Encode(*orvex::testing::PatternFrame(128, 128, Sampling::kYCbCr422, 10), pictures, error) ||
      pictures.empty())
    return {};
  return pictures.front().data;
}

std::shared_ptr<VideoChannel> Fresh(const std::string& name) {
  VideoChannelRegistry::Instance().Release(name);
  return VideoChannelRegistry::Instance().Acquire(name);
}

TEST(VideoAllocation, PicturesPassedThroughAllocateNothingOnThePublishersThread) {
  auto channel = Fresh("test/allocation");
  auto inner = Fresh("test/allocation-inner");
  // Three subscribers take the pictures untouched; one of them publishes
  // each into a second channel from within its callback, as a forwarding
  // source would.
  std::size_t delivered = 0, inner_delivered = 0;
  const auto counter = [&delivered](const EncodedPicture&) { ++delivered; };
  const auto a = channel->Subscribe(Codec::kVp8, Format{}, counter);
  const auto b = channel->Subscribe(Codec::kVp8, Format{}, counter);
  const auto c = channel->Subscribe(Codec::kVp8, Format{},
                                    [&inner](const EncodedPicture& picture) { inner->PublishEncoded(picture); });
  const auto d = inner->Subscribe(Codec::kVp8, Format{}, [&inner_delivered](const EncodedPicture&) { ++inner_delivered; });
  std::vector<EncodedPicture> pictures;
  for (std::uint32_t i = 1; i <= 50; ++i) pictures.push_back(Vp8Picture(i * 3000));
  // The first pictures size what the thread keeps.
  for (int i = 0; i < 3; ++i) channel->PublishEncoded(pictures[i]);
  std::size_t made = 0;
  {
    CountedScope scope;
    for (std::size_t i = 3; i < pictures.size(); ++i) channel->PublishEncoded(pictures[i]);
    made = scope.allocations_so_far();
  }
  EXPECT_EQ(made, 0u);
  EXPECT_EQ(delivered, 2 * pictures.size());
  EXPECT_EQ(inner_delivered, pictures.size());
  for (const auto id : {a, b, c}) EXPECT_TRUE(channel->IsPassthrough(id));
  inner->Unsubscribe(d);
  for (const auto id : {a, b, c}) channel->Unsubscribe(id);
}

// Pictures of one size, passed through to an outbound stream: once its
// first pictures have gone out, cutting and queueing the next ones on the
// publisher's thread reuses their buffers.
TEST(VideoAllocation, AnOutboundStreamCutsAndQueuesPicturesOfOneSizeWithoutAllocating) {
  struct Case {
    const char* name;
    audio_worker::VideoCodec stream_codec;
    Codec codec;
    std::vector<std::uint8_t> data;  // of every picture
  };
  const auto padded = [](std::vector<std::uint8_t> head) {
    head.resize(5000, 0x33);
    return head;
  };
  for (const Case& c :
       {Case{"VP8", audio_worker::VIDEO_CODEC_VP8, Codec::kVp8, padded({})},
        Case{"H.264, one IDR slice in fragments", audio_worker::VIDEO_CODEC_H264, Codec::kH264,
             padded({0, 0, 0, 1, 0x65})},
        Case{"AV1, a sequence header and a frame", audio_worker::VIDEO_CODEC_AV1, Codec::kAv1,
             orvex::testing::Av1TemporalUnit(true, 4900, 640, 360)},
        Case{"VC-2, a sequence header and a picture", audio_worker::VIDEO_CODEC_VC2, Codec::kVc2, Vc2Picture()},
        Case{"uncompressed 640 x 2 4:2:2 10-bit lines", audio_worker::VIDEO_CODEC_ST2110_20_RAW, Codec::kSt2110Raw,
             std::vector<std::uint8_t>(2 * 1600, 0x33)}}) {
    SCOPED_TRACE(c.name);
    auto channel = Fresh("test/allocation-outbound");
    auto sender = std::make_shared<orvex::testing::CapturingOutputTransport>();
    VideoOutboundStream::Clocks clocks;
    clocks.media_now_90k = [] { return std::uint32_t{4242}; };
    clocks.sleep_until = [](std::chrono::steady_clock::time_point) {};
    auto stream = std::make_unique<VideoOutboundStream>(orvex::testing::OutboundDefinition(7, c.stream_codec),
                                                        channel, sender, clocks);
    std::vector<EncodedPicture> pictures;
    for (std::uint32_t i = 1; i <= 30; ++i) {
      EncodedPicture p = Vp8Picture(i * 3000);
      p.codec = c.codec;
      p.data = c.data;
      if (c.codec == Codec::kSt2110Raw) {
        p.format.width = 640;
        p.format.height = 2;
        p.format.sampling = Sampling::kYCbCr422;
        p.format.bit_depth = 10;
      }
      pictures.push_back(std::move(p));
    }
    VideoPacketizer reference(c.codec, 96, 7, VideoOutboundStream::kMaxPayload);
    std::vector<VideoPacketizer::Packet> cut;
    ASSERT_TRUE(reference.Packetize(pictures[0], 0, cut));
    const std::size_t per_picture = cut.size();
    ASSERT_GE(per_picture, 3u);
    const auto sent = [&](std::size_t count) {
      return orvex::testing::WaitUntil([&] { return sender->count() == per_picture * count; });
    };
    // Two bursts come to be kept: a picture published while the one before it
    // is still being sent (held at its first packet here) is cut into a
    // burst of its own. With one alone, a picture handed over just after the
    // last packet went, before the sending thread put its burst back, would
    // make the second in the counted part.
    sender->Hold();
    channel->PublishEncoded(pictures[0]);
    ASSERT_TRUE(orvex::testing::WaitUntil([&] { return sender->entered() == 1; }));
    channel->PublishEncoded(pictures[1]);
    sender->Release();
    ASSERT_TRUE(sent(2)) << sender->count();
    channel->PublishEncoded(pictures[2]);
    ASSERT_TRUE(sent(3)) << sender->count();
    std::size_t made = 0;
    for (std::size_t i = 3; i < pictures.size(); ++i) {
      {
        CountedScope scope;
        channel->PublishEncoded(pictures[i]);
        made += scope.allocations_so_far();
      }
      ASSERT_TRUE(sent(i + 1)) << sender->count();
    }
    EXPECT_EQ(made, 0u);
    stream.reset();
    VideoChannelRegistry::Instance().Release(channel->name());
  }
}

}  // namespace video_allocation_test
