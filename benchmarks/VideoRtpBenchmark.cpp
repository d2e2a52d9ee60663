// RTP video payloads and the library encoders. Packetize and Depacketize
// count packets a second per codec for 720p-sized pictures, beside a memcpy
// of the same packets. Encode runs each encoder on 720p 4:2:0 frames:
// "realtime_ratio" is the frame rate reached divided by 30 (above 1 keeps up
// with 720p30), beside FrameToI420 alone, the conversion every encoder pays.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "video/core/CodecRegistry.h"
#include "video/core/VideoDepacketizer.h"
#include "video/core/VideoPacketizer.h"

namespace {

using namespace orvex::video;

constexpr std::uint32_t kWidth = 1280, kHeight = 720;

// Draws an 8-bit wave between 38 and 218 (128 ± 90). Each step of the seed moves it by three
// columns, so a series of seeds gives an encoder motion to work on.
std::shared_ptr<Frame> Picture(std::uint32_t seed) {
  auto frame = Frame::Allocate(kWidth, kHeight, Sampling::kYCbCr420, 8);
  for (int p = 0; p < 3; ++p) {
    const std::uint32_t w = frame->plane_width(p);
    for (std::size_t i = 0; i < frame->planes[p].size(); ++i) {
      const double x = static_cast<double>(i % w + seed * 3), y = static_cast<double>(i / w);
      frame->planes[p][i] = static_cast<std::uint16_t>(128 + 90 * std::sin(x * 0.03 * (p + 1)) * std::cos(y * 0.02));
    }
  }
  // Seed 0 gives 3000 and each further seed adds 3000 ticks, one picture at 30 a second on a 90
  // kHz clock.
  frame->timestamp = 3000 * (seed + 1);
  return frame;
}

// A coded picture of a size typical for 720p at a few Mbit/s, for each codec:
// its own encoder's keyframe where there is one, else bytes in its framing.
EncodedPicture CodedPicture(Codec codec) {
  std::string error;
  Format format;
  format.width = kWidth;
  format.height = kHeight;
  format.fps_num = 30;
  format.bitrate_kbps = 4000;
  format.sampling = Sampling::kYCbCr420;
  format.bit_depth = 8;
  if (codec == Codec::kSt2110Raw) format.sampling = Sampling::kYCbCr422;
  auto encoder = CodecRegistry::Instance().CreateEncoder(codec, format, error);
  if (encoder) {
    std::vector<EncodedPicture> out;
    // An encoder may return nothing for its first frames, so up to eight are offered until a
    // picture comes out.
    for (std::uint32_t i = 0; out.empty() && i < 8; ++i) encoder->Encode(*Picture(i), out, error);
    if (!out.empty()) return out[0];
  }
  EncodedPicture picture;  // H.264 without the library: one IDR slice in Annex B
  picture.codec = codec;
  // The filler has no zero bytes, so no second start code can appear after the one written below.
  picture.data.assign(60000, 0x5A);
  picture.data[0] = picture.data[1] = picture.data[2] = 0;
  picture.data[3] = 1;
  // A NAL header of 0x65 has type 5 (0x65 & 0x1F), an IDR slice, with the highest reference
  // importance.
  picture.data[4] = 0x65;
  picture.keyframe = true;
  return picture;
}

void Packetize(benchmark::State& state) {
  const auto codec = static_cast<Codec>(state.range(0));
  const EncodedPicture picture = CodedPicture(codec);
  VideoPacketizer packetizer(codec, 96, 1, 1200);
  std::vector<VideoPacketizer::Packet> packets;
  std::size_t count = 0;
  for (auto _ : state) {
    // Emptied each round so that count grows by the packets of one picture; the vector keeps its
    // capacity, which spares allocations after the first round.
    packets.clear();
    packetizer.Packetize(picture, 9000, packets);
    count += packets.size();
    benchmark::DoNotOptimize(packets);
  }
  state.counters["packets_per_picture"] = static_cast<double>(packets.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(count));
  state.SetLabel(CodecName(codec));
}

// Feeds packets made ahead of time into one depacketizer. Sixteen pictures are prepared, and when
// they are used up the same packetizer makes sixteen more, because sending the old packets again
// would repeat their sequence numbers.
void Depacketize(benchmark::State& state) {
  const auto codec = static_cast<Codec>(state.range(0));
  const EncodedPicture picture = CodedPicture(codec);
  VideoPacketizer packetizer(codec, 96, 1, 1200);
  std::vector<std::vector<VideoPacketizer::Packet>> pictures(16);
  for (std::size_t i = 0; i < pictures.size(); ++i) packetizer.Packetize(picture, 3000 * (i + 1), pictures[i]);
  VideoDepacketizer depacketizer(codec, picture.format);
  std::size_t count = 0, next = 0;
  EncodedPicture out;
  for (auto _ : state) {
    // Sequence numbers run on from one round to the next as the packetizer made them.
    for (const auto& packet : pictures[next]) depacketizer.Push(packet.data(), packet.size(), out);
    count += pictures[next].size();
    // The refill runs inside the timed loop, so one iteration in sixteen also carries the cost of
    // packetizing.
    if (++next == pictures.size()) {
      next = 0;
      for (auto& p : pictures) p.clear();
      for (std::size_t i = 0; i < pictures.size(); ++i) packetizer.Packetize(picture, 3000 * (i + 1), pictures[i]);
    }
    benchmark::DoNotOptimize(out);
  }
  // Anything above zero means that some pictures were not put together, so the rate does not
  // describe complete pictures alone.
  state.counters["dropped"] = static_cast<double>(depacketizer.pictures_dropped());
  state.SetItemsProcessed(static_cast<std::int64_t>(count));
  state.SetLabel(CodecName(codec));
}

void MemcpyPackets(benchmark::State& state) {
  const EncodedPicture picture = CodedPicture(Codec::kVp8);
  VideoPacketizer packetizer(Codec::kVp8, 96, 1, 1200);
  std::vector<VideoPacketizer::Packet> packets;
  packetizer.Packetize(picture, 9000, packets);
  // One packet at a time is copied here, each over the last, so the buffer must hold the largest
  // packet.
  std::vector<std::uint8_t> target(1300);
  std::size_t count = 0;
  for (auto _ : state) {
    for (const auto& p : packets) std::memcpy(target.data(), p.data(), p.size());
    count += packets.size();
    benchmark::DoNotOptimize(target);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(count));
}

// Each number is cast back to a Codec by the benchmark, so renumbering that enum changes which
// codecs run. The label shows the codec's name.
#define EVERY_CODEC Arg(1)->Arg(2)->Arg(4)->Arg(5)->Arg(6)->Arg(7)
BENCHMARK(Packetize)->EVERY_CODEC;
BENCHMARK(Depacketize)->EVERY_CODEC;
BENCHMARK(MemcpyPackets);

void Encode720p(benchmark::State& state) {
  const auto codec = static_cast<Codec>(state.range(0));
  Format format;
  format.width = kWidth;
  format.height = kHeight;
  format.fps_num = 30;
  format.bitrate_kbps = 4000;
  std::string error;
  auto encoder = CodecRegistry::Instance().CreateEncoder(codec, format, error);
  if (!encoder) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<std::shared_ptr<Frame>> frames;
  // Drawn before the loop, so that the sine and cosine work is not timed.
  for (std::uint32_t i = 0; i < 30; ++i) frames.push_back(Picture(i));
  std::size_t next = 0, bytes = 0;
  for (auto _ : state) {
    std::vector<EncodedPicture> out;
    // Frames are reused but timestamps must keep rising: at next = 30 frame 0 comes round again
    // with 93000. This line has to use next before the call below advances it.
    frames[next % frames.size()]->timestamp = static_cast<std::uint32_t>(3000 * (next + 1));
    encoder->Encode(*frames[next++ % frames.size()], out, error);
    for (const auto& p : out) bytes += p.data.size();
  }
  // kIsRate divides by the elapsed time: 60 frames in one second give 60 / 30 = 2.0. UseRealTime
  // below makes that wall-clock time, so work on an encoder's own threads counts too.
  state.counters["realtime_ratio"] = benchmark::Counter(static_cast<double>(state.iterations()) / 30.0,
                                                        benchmark::Counter::kIsRate);
  // Turns the coded bytes into the bit rate at 30 frames a second, whatever the speed reached:
  // 500000 bytes over 30 frames are 4000 kbit/s, the rate asked for.
  state.counters["kbit_per_s_at_30"] =
      static_cast<double>(bytes) * 8 / 1000 / (static_cast<double>(state.iterations()) / 30.0);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(encoder->Backend());
}
BENCHMARK(Encode720p)->Arg(2)->Arg(5)->Arg(6)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime();

void FrameToI420Alone(benchmark::State& state) {
  const auto frame = Picture(0);
  std::vector<std::uint8_t> y, u, v;
  for (auto _ : state) {
    FrameToI420(*frame, y, u, v);
    benchmark::DoNotOptimize(y);
  }
  // Without UseRealTime the rate is taken over the benchmark thread's CPU time, not the wall
  // clock.
  state.counters["realtime_ratio"] = benchmark::Counter(static_cast<double>(state.iterations()) / 30.0,
                                                        benchmark::Counter::kIsRate);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FrameToI420Alone)->Unit(benchmark::kMillisecond);

}  // namespace
