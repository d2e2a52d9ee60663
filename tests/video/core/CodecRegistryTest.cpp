/*
 * Checks the codec registry as a caller meets it: the capability row of each codec, the factories
 * that make encoders and decoders, and the reason given when there is none. It then drives the raw
 * ST 2110-20 codec made by those factories. That test carries its picture forward: what the
 * scaling encoder packed is decoded, then shortened and given unusable formats.
 */
#include <gtest/gtest.h>

#include "support/TestPictures.h"
#include "video/core/CodecRegistry.h"
#include "video/core/Pgroups.h"

namespace codec_registry_test {

using namespace orvex::video;

TEST(CodecRegistryTest, RowsInCodecOrderWithTheirReasons) {
  const auto rows = CodecRegistry::Instance().Capabilities();
  ASSERT_EQ(rows.size(), 7u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Codec values start at 1 and have no gaps, so the fixed row numbers below stand for the value
    // minus one.
    EXPECT_EQ(static_cast<std::uint32_t>(rows[i].codec), i + 1);
    // H.264 depends on whether the OpenH264 library is installed; its own suite covers both.
    if (rows[i].codec == Codec::kH264) continue;
    const bool usable = rows[i].codec != Codec::kH265;
    EXPECT_EQ(rows[i].can_decode, usable);
    EXPECT_EQ(rows[i].can_encode, usable);
    EXPECT_EQ(rows[i].backend.empty(), !usable);
    EXPECT_EQ(rows[i].unavailable_reason.empty(), usable) << i;
  }
  // With or without the OpenH264 library the row has to agree with itself: a reason is present
  // exactly when it cannot encode.
  EXPECT_EQ(rows[1].can_encode, rows[1].unavailable_reason.empty());
  EXPECT_EQ(rows[0].backend, "Orvex VC-2 HQ");
  EXPECT_EQ(rows[3].backend, "Orvex ST 2110-20");
  // rfind with position 0 is a prefix test, which leaves the minor version free.
  EXPECT_EQ(rows[4].backend.rfind("libvpx v1.", 0), 0u) << rows[4].backend;
  EXPECT_EQ(rows[5].backend, rows[4].backend);
  EXPECT_EQ(rows[6].backend.rfind("SVT-AV1 v1.", 0), 0u) << rows[6].backend;
  EXPECT_NE(rows[6].backend.find(", dav1d 1."), std::string::npos) << rows[6].backend;
  EXPECT_EQ(rows[2].unavailable_reason,
            "H.265 needs a hardware or operating system codec, which this core does not have yet");
  // 9 is no codec: the registry answers with a row that carries a reason, and the factory below
  // fails with the same text.
  EXPECT_EQ(CodecRegistry::Instance().Capability(static_cast<Codec>(9)).unavailable_reason, "unknown codec");

  std::string error;
  EXPECT_FALSE(CodecRegistry::Instance().CreateDecoder(Codec::kH265, error));
  EXPECT_EQ(error, rows[2].unavailable_reason);
  EXPECT_FALSE(CodecRegistry::Instance().CreateEncoder(static_cast<Codec>(9), Format{}, error));
  EXPECT_EQ(error, "unknown codec");
  struct Row {
    Codec codec;
    const char* backend;
  };
  // A null backend marks the codec whose encoder and decoder come from two libraries.
  for (const Row row : {Row{Codec::kVp8, "libvpx VP8"}, Row{Codec::kVp9, "libvpx VP9"}, Row{Codec::kAv1, nullptr}}) {
    auto encoder = CodecRegistry::Instance().CreateEncoder(row.codec, Format{}, error);
    auto decoder = CodecRegistry::Instance().CreateDecoder(row.codec, error);
    ASSERT_TRUE(encoder && decoder) << error;
    EXPECT_EQ(encoder->Backend(), row.backend ? row.backend : "SVT-AV1");
    EXPECT_EQ(decoder->Backend(), row.backend ? row.backend : "dav1d");
  }
  auto vc2 = CodecRegistry::Instance().CreateDecoder(Codec::kVc2, error);
  ASSERT_TRUE(vc2);
  EXPECT_EQ(vc2->Backend(), "Orvex VC-2");
}

// With neither sampling nor depth set, the raw encoder packs a frame as it comes. Format{} behaves
// otherwise: the hd format below leaves both at their defaults and gets 4:2:2 at 10 bit.
Format Unset() {
  Format f;
  f.sampling = Sampling::kUnknown;
  f.bit_depth = 0;
  return f;
}

TEST(RawCodec, PacksInTheFramesOwnFormatOrConverts) {
  std::string error;
  auto same = CodecRegistry::Instance().CreateEncoder(Codec::kSt2110Raw, Unset(), error);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Backend(), "Orvex ST 2110-20");
  std::vector<EncodedPicture> out;
  auto frame = orvex::testing::PatternFrame(64, 8, Sampling::kYCbCr422, 10);
  frame->timestamp = 9000;
  ASSERT_TRUE(same->Encode(*frame, out, error));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, PackPgroups(*frame));
  EXPECT_TRUE(out[0].keyframe);
  EXPECT_EQ(out[0].timestamp, 9000u);
  EXPECT_EQ(out[0].format.width, 64u);
  EXPECT_EQ(out[0].format.bit_depth, 10u);

  // No conversion steps in for an unset format, so 4:2:0 reaches the packer and is refused; hd
  // below accepts the same sampling because the frame is converted first.
  EXPECT_FALSE(same->Encode(*orvex::testing::PatternFrame(16, 8, Sampling::kYCbCr420, 8), out, error));
  EXPECT_EQ(error, "ST 2110-20 packing does not support YCbCr-4:2:0 at 8 bit");

  Format hd;
  hd.width = 1280;
  hd.height = 720;
  hd.fps_num = 50;
  auto scaled = CodecRegistry::Instance().CreateEncoder(Codec::kSt2110Raw, hd, error);
  out.clear();
  ASSERT_TRUE(scaled->Encode(*orvex::testing::PatternFrame(1920, 1080, Sampling::kYCbCr420, 8), out, error));
  ASSERT_EQ(out.size(), 1u);
  // 4:2:2 at 10 bit takes 5 bytes for 2 pixels: 1280 / 2 * 5 = 3200 bytes a line.
  EXPECT_EQ(out[0].data.size(), 720u * 3200u);
  EXPECT_EQ(out[0].format.width, 1280u);
  EXPECT_EQ(out[0].format.sampling, Sampling::kYCbCr422);
  EXPECT_EQ(out[0].format.bit_depth, 10u);
  EXPECT_EQ(out[0].format.fps_num, 50u);

  // Decoding: exact length and longer decode, one byte short does not.
  auto decoder = CodecRegistry::Instance().CreateDecoder(Codec::kSt2110Raw, error);
  std::vector<std::shared_ptr<Frame>> frames;
  EncodedPicture picture = out[0];
  picture.timestamp = 77;
  ASSERT_TRUE(decoder->Decode(picture, frames, error));
  EXPECT_EQ(frames.back()->width, 1280u);
  EXPECT_EQ(frames.back()->timestamp, 77u);
  picture.data.push_back(0);
  EXPECT_TRUE(decoder->Decode(picture, frames, error));
  picture.data.resize(720u * 3200u - 1);
  EXPECT_FALSE(decoder->Decode(picture, frames, error));
  EXPECT_EQ(error, "ST 2110-20 picture is shorter than its format");
  // The data is still one byte short here, so the error shows that the format is judged before the
  // length.
  for (const auto& [w, h, s, d] : {std::tuple{0u, 720u, Sampling::kYCbCr422, 10u},
                                   std::tuple{1280u, 720u, Sampling::kYCbCr420, 8u},
                                   std::tuple{9000u, 720u, Sampling::kYCbCr422, 10u}}) {
    picture.format.width = w;
    picture.format.height = h;
    picture.format.sampling = s;
    picture.format.bit_depth = d;
    EXPECT_FALSE(decoder->Decode(picture, frames, error));
    EXPECT_EQ(error, "ST 2110-20 picture without a usable format");
  }
  // Decode appends to frames: the two successes are there and the failures added nothing.
  EXPECT_EQ(frames.size(), 2u);
}

}  // namespace codec_registry_test
