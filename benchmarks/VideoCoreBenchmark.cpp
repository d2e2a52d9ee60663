// The video core's per-picture costs at 1080p 4:2:2 10-bit: VC-2 encoding
// (fixed index and rate control) and decoding, and ConvertFrame, beside a
// plain copy of the same planes. Items per second are frames per second.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "video/core/Vc2Decoder.h"
#include "video/core/Vc2Encoder.h"
#include "video/core/VideoFrame.h"

namespace {

using namespace orvex::video;

// Fills each plane with a smooth wave whose horizontal frequency grows with the plane number.
// Samples stay within 512 ± 300, that is 212 to 812, inside the 10-bit range of 0 to 1023. The
// index is split into column and row: with w = 1920, i = 1925 gives x = 5, y = 1.
std::shared_ptr<Frame> Picture() {
  auto frame = Frame::Allocate(1920, 1080, Sampling::kYCbCr422, 10);
  for (int p = 0; p < 3; ++p) {
    const std::uint32_t w = frame->plane_width(p);
    for (std::size_t i = 0; i < frame->planes[p].size(); ++i) {
      const double x = static_cast<double>(i % w), y = static_cast<double>(i / w);
      frame->planes[p][i] = static_cast<std::uint16_t>(512 + 300 * std::sin(x * 0.02 * (p + 1)) * std::cos(y * 0.015));
    }
  }
  return frame;
}

// The argument becomes bitrate_kbps: 0 sets no rate, while 200000 at 25 pictures a second leaves
// 1000000 bytes for each picture.
void Vc2Encode(benchmark::State& state) {
  const auto frame = Picture();
  Format format;
  format.fps_num = 25;
  format.bitrate_kbps = static_cast<std::uint32_t>(state.range(0));
  vc2::Vc2Encoder encoder(format);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::vector<EncodedPicture> out;
    std::string error;
    encoder.Encode(*frame, out, error);
    // Relies on Encode giving a picture for each frame; the counter keeps the size of the last
    // one.
    bytes = out[0].data.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["picture_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Vc2Encode)->Arg(0)->Arg(200000)->Unit(benchmark::kMillisecond);

void Vc2Decode(benchmark::State& state) {
  vc2::Vc2Encoder encoder(Format{});
  std::vector<EncodedPicture> coded;
  std::string error;
  // Coded once ahead of the loop, so only decoding is timed, on the same picture each round.
  encoder.Encode(*Picture(), coded, error);
  vc2::Vc2Decoder decoder;
  for (auto _ : state) {
    std::vector<std::shared_ptr<Frame>> frames;
    decoder.Decode(coded[0], frames, error);
    benchmark::DoNotOptimize(frames);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Vc2Decode)->Unit(benchmark::kMillisecond);

void ConvertTo720p420(benchmark::State& state) {
  const auto frame = Picture();
  for (auto _ : state) benchmark::DoNotOptimize(ConvertFrame(*frame, 1280, 720, Sampling::kYCbCr420, 8));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ConvertTo720p420)->Unit(benchmark::kMillisecond);

// Size and sampling stay as they are, so the only change asked for is from 10 to 8 bits.
void ConvertDepthOnly(benchmark::State& state) {
  const auto frame = Picture();
  for (auto _ : state) benchmark::DoNotOptimize(ConvertFrame(*frame, 1920, 1080, Sampling::kYCbCr422, 8));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ConvertDepthOnly)->Unit(benchmark::kMillisecond);

void CopyPlanes(benchmark::State& state) {
  const auto frame = Picture();
  for (auto _ : state) {
    // The allocation is inside the timed loop, so this baseline covers a new frame as well as the
    // copy. Plane sizes count 16-bit samples, hence the sizeof factor below.
    auto copy = Frame::Allocate(1920, 1080, Sampling::kYCbCr422, 10);
    for (int p = 0; p < 3; ++p) {
      std::memcpy(copy->planes[p].data(), frame->planes[p].data(), frame->planes[p].size() * sizeof(std::uint16_t));
    }
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CopyPlanes)->Unit(benchmark::kMillisecond);

}  // namespace
