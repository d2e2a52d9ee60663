// 720p VP8 pictures a second through a browser panel's video window: the
// channel hands each picture to the window's subscription, which packetizes
// it for the window's track (sealing it first in the panel frame format when
// the connection's media is encrypted), beside the bare packetizer. The
// pictures are one second of libvpx's 720p30 at 2500 kbit/s of a moving
// picture, in a loop. The track is not connected, so the SRTP send (see
// webrtc_port_benchmark) is not part of the figure.

#include <benchmark/benchmark.h>

#include "panel/crypto/PanelFrameCrypto.h"
#include "panel/video/PanelVideo.h"
#include "support/TestPictures.h"
#include "video/core/CodecRegistry.h"
#include "video/core/VideoChannel.h"
#include "video/core/VideoChannelRegistry.h"
#include "video/core/VideoPacketizer.h"
#include "webrtc/Description.h"
#include "webrtc/Track.h"

namespace {

using namespace orvex::video;

constexpr std::uint32_t kWidth = 1280, kHeight = 720;

// The function-local static is encoded on the first call and then shared by the benchmarks. Each
// caller fetches it before its timed loop, so encoding time stays out of the figures.
const std::vector<EncodedPicture>& Pictures() {
  static const std::vector<EncodedPicture> pictures = [] {
    Format format;
    format.width = kWidth;
    format.height = kHeight;
    format.fps_num = 30;
    format.bitrate_kbps = 2500;
    format.sampling = Sampling::kYCbCr420;
    format.bit_depth = 8;
    std::string error;
    auto encoder = CodecRegistry::Instance().CreateEncoder(Codec::kVp8, format, error);
    std::vector<EncodedPicture> out;
    // A null encoder ends the loop at once and leaves the list empty, which callers must test for
    // before using it.
    for (std::uint32_t i = 0; encoder && i < 30; ++i) encoder->Encode(*orvex::testing::SequenceFrame(kWidth, kHeight, i, 3000), out, error);
    for (auto& picture : out) {
      picture.format.width = kWidth;
      picture.format.height = kHeight;
    }
    return out;
  }();
  return pictures;
}

std::size_t Bytes(const std::vector<EncodedPicture>& pictures) {
  std::size_t bytes = 0;
  for (const auto& picture : pictures) bytes += picture.data.size();
  return bytes;
}

// Builds the whole window path, times only the publishing, then tears it down. The flag picks the
// channel name and whether the shared crypto state gets a key; everything else is the same, so the
// difference between the two runs is the cost of encryption.
void SendPath(benchmark::State& state, bool encrypted) {
  const auto& pictures = Pictures();
  // This check also guards the modulo and the division by pictures.size() further down, which
  // would be undefined for an empty list.
  if (pictures.empty()) {
    state.SkipWithError("libvpx made no VP8 pictures");
    return;
  }
  const std::string name = encrypted ? "file/990002" : "file/990001";
  const auto channel = VideoChannelRegistry::Instance().Acquire(name);
  auto crypto = std::make_shared<orvex::panel_crypto::MediaCryptoState>();
  if (encrypted) {
    orvex::panel_crypto::Key32 key{};
    key.fill(0x5C);
    crypto->Enable(key);
  }
  {
    // The inner scope destroys the window's video object before its channel name is released
    // below.
    orvex::PanelVideo video(77, {});
    video.setMediaCrypto(crypto);
    const std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
                            "c=IN IP4 0.0.0.0\r\na=mid:1\r\na=recvonly\r\na=rtpmap:96 VP8/90000\r\n";
    // The description holds a single m= section, so at(0) is the video one; at() would throw if
    // parsing yielded none.
    const auto section = orvex::rtc::Description(sdp, "offer").media().at(0);
    video.AddTrack(std::make_shared<orvex::rtc::Track>("1", section, 1), false, orvex::panel_media::VideoCodec::vp8);
    // Success is an empty string. The id "1" is the one given to the track above, so the
    // subscription finds that track.
    if (const std::string error = video.Subscribe("1", name, {}); !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    std::size_t next = 0;
    for (auto _ : state) {
      channel->PublishEncoded(pictures[next]);
      next = (next + 1) % pictures.size();
    }
    video.StopAll();
  }
  VideoChannelRegistry::Instance().Release(name);
  state.SetItemsProcessed(state.iterations());
  // Multiplying before dividing keeps the fraction of the mean picture size: 10 iterations over
  // pictures of 100 and 101 bytes give 10 * 201 / 2 = 1005, where a truncated mean of 100 would
  // give 1000.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Bytes(pictures) / pictures.size()));
  // Iterations / 30 is seconds of video, and kIsRate divides that by the measured time: 3000
  // pictures in 0.5 s are 100 s of video, a ratio of 200.
  state.counters["realtime_ratio"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 30.0, benchmark::Counter::kIsRate);
}

void BM_WindowSendPath(benchmark::State& state) { SendPath(state, false); }
void BM_WindowSendPathEncrypted(benchmark::State& state) { SendPath(state, true); }

void BM_BarePacketizer(benchmark::State& state) {
  const auto& pictures = Pictures();
  if (pictures.empty()) {
    state.SkipWithError("libvpx made no VP8 pictures");
    return;
  }
  // Uses the window's own payload limit, so both paths split pictures to the same bound.
  VideoPacketizer packetizer(Codec::kVp8, 96, 12345, orvex::PanelVideo::kMaxPayload);
  std::vector<VideoPacketizer::Packet> packets;
  std::size_t next = 0;
  for (auto _ : state) {
    // Clearing keeps the vector's capacity, so later iterations reuse its storage.
    packets.clear();
    packetizer.Packetize(pictures[next], pictures[next].timestamp, packets);
    // Makes the packet list count as used, so the compiler cannot drop the work.
    benchmark::DoNotOptimize(packets.data());
    next = (next + 1) % pictures.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Bytes(pictures) / pictures.size()));
  state.counters["realtime_ratio"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 30.0, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_BarePacketizer);
BENCHMARK(BM_WindowSendPath);
BENCHMARK(BM_WindowSendPathEncrypted);

}  // namespace
