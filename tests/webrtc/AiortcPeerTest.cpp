// The layer alone against a second independent peer on loopback
// (python3-aiortc): ICE, DTLS-SRTP and Opus both ways. The layer decodes
// aiortc's 440 Hz tone; aiortc measures the layer's 1000 Hz tone.

#include <gtest/gtest.h>

#include <opus/opus.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/ToneMeasure.h"
#include "support/WaitUntil.h"
#include "webrtc/PeerConnection.h"
#include "webrtc/Track.h"

namespace webrtc_aiortc_test {

using namespace std::chrono_literals;
using namespace orvex::rtc;

// The two sides meet through files in a shared folder: the Python peer writes offer.sdp, this test
// writes answer.sdp, and media then flows both ways. The callbacks capture locals by reference, so
// those must live as long as the connection can call them.
TEST(AiortcPeerTest, OpusBothWaysWithAiortc) {
  // The import is tried in a separate process; any exit status but 0 skips the test instead of
  // failing it.
  if (std::system("/usr/bin/python3 -c 'import aiortc' 2>/dev/null") != 0) GTEST_SKIP() << "python3-aiortc is not installed";
  SetHostAddressesForTests({"127.0.0.1"});
  orvex::testing::TempFolder folder;
  orvex::testing::ChildProcess peer("/usr/bin/python3", {std::string(ORVEX_TESTS_DIR) + "/webrtc/aiortc_peer.py",
                                                         folder.path().string()});
  const std::string offerPath = folder.file("offer.sdp");
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return std::filesystem::exists(offerPath); }, 20s));
  std::stringstream offerText;
  offerText << std::ifstream(offerPath).rdbuf();

  Configuration config;
  auto connection = std::make_shared<PeerConnection>(config);
  std::mutex mutex;
  std::vector<float> heard;
  std::shared_ptr<Track> audio;
  int errors = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &errors);
  ASSERT_NE(decoder, nullptr);
  // Set before the remote description is applied, because the offer is what brings the track.
  connection->onTrack([&](std::shared_ptr<Track> track) {
    if (track->offered().kind != "audio") return;
    track->onMessage([&](std::span<const std::uint8_t> packet) {
      // An RTP header has 12 fixed bytes plus 4 for each contributing source, counted in the low
      // four bits of the first byte.
      std::size_t header = 12 + 4 * (packet[0] & 0x0F);
      if (packet[0] & 0x10) {  // header extension
        if (packet.size() < header + 4) return;
        // The extension has a 4-byte head whose last two bytes count 32-bit words. With no sources
        // and a count of 1, the payload starts at 12 + 4 + 4 = 20.
        header += 4 + 4 * (packet[header + 2] << 8 | packet[header + 3]);
      }
      if (packet.size() <= header) return;
      // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can hold.
      float pcm[5760];
      const int got = opus_decode_float(decoder, packet.data() + header, static_cast<opus_int32>(packet.size() - header),
                                        pcm, 5760, 0);
      std::lock_guard hold(mutex);
      // A negative result is a decoder error, so that packet adds no samples.
      if (got > 0) heard.insert(heard.end(), pcm, pcm + got);
    });
    std::lock_guard hold(mutex);
    audio = track;
  });
  std::atomic<bool> answered{false};
  connection->onLocalDescription([&](Description answer) {
    std::ofstream(folder.file("answer.sdp.tmp")) << std::string(answer);
    // The rename makes the answer appear under its final name in one step, so the peer cannot read
    // half of it.
    std::filesystem::rename(folder.file("answer.sdp.tmp"), folder.file("answer.sdp"));
    answered = true;
  });
  connection->setRemoteDescription(Description(offerText.str(), "offer"));
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return answered.load(); }, 5s));
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return connection->state() == PeerConnection::State::Connected; }, 20s))
      << connection->failure() << " (state " << static_cast<int>(connection->state()) << ")\n" << offerText.str();
  std::shared_ptr<Track> track;
  {
    std::lock_guard hold(mutex);
    track = audio;
  }
  ASSERT_NE(track, nullptr);
  ASSERT_EQ(track->description().codecs.front().name, "opus");

  // 1000 Hz back, 20 ms Opus frames paced in real time for 3 s.
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &errors);
  ASSERT_NE(encoder, nullptr);
  const auto start = std::chrono::steady_clock::now();
  std::uint32_t timestamp = 0;
  for (int frame = 0; frame < 150; ++frame) {
    float pcm[960];
    // The phase follows the sample index over all frames, so the tone has no jump where one frame
    // ends and the next begins.
    for (int i = 0; i < 960; ++i)
      pcm[i] = 0.4f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * (frame * 960 + i) / 48000.0));
    std::uint8_t payload[1000];
    const int length = opus_encode_float(encoder, pcm, 960, payload, sizeof payload);
    ASSERT_GT(length, 0);
    track->send(std::span<const std::uint8_t>(payload, static_cast<std::size_t>(length)), timestamp, frame == 0);
    // Opus uses a 48 kHz RTP clock, so a 20 ms frame advances it by 960.
    timestamp += 960;
    // Each deadline counts from the start, so encoding time does not add up; frame 149 ends at
    // 3000 ms.
    std::this_thread::sleep_until(start + (frame + 1) * 20ms);
  }
  const auto code = peer.Wait(30s);
  EXPECT_EQ(code, 0) << peer.out() << peer.err();
  EXPECT_NE(peer.out().find("ice=completed"), std::string::npos) << peer.out();
  std::vector<float> samples;
  {
    std::lock_guard hold(mutex);
    samples = heard;
  }
  // More than one second is needed, as the measurement below subtracts 24000 from an unsigned
  // size.
  ASSERT_GT(samples.size(), 48000u);
  EXPECT_NEAR(orvex::testing::ToneFrequency(samples, 24000, samples.size() - 24000, 48000), 440.0, 10.0);
  connection->close();
  opus_encoder_destroy(encoder);
  opus_decoder_destroy(decoder);
}

}  // namespace webrtc_aiortc_test
