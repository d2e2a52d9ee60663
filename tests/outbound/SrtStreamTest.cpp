// An outbound stream whose destination is SRT: its sender comes from the
// stream's own factory path, srt-live-transmit calls it and hands the RTP out
// over UDP, where the test decodes the tone.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "audio/AudioChannelManager.h"
#include "outbound/OutboundStream.h"
#include "outbound/ToneChannel.h"
#include "config/EngineConfigs.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/ToneMeasure.h"
#include "support/WaitUntil.h"
#include "support/RtpPacket.h"

namespace {

// A single tone feeds both channels of a stereo stream, whose RTP crosses loopback over SRT to a
// child process and comes back to the test on a plain UDP socket. Setup runs from the receiving
// end: the UDP socket is bound and the stream has its transport before the child that links them
// starts. The left samples gathered are then checked for pitch and level, and the transport's own
// status for the same destination.
constexpr const char* kStreamSrtTool = "/usr/bin/srt-live-transmit";

TEST(SrtOutboundStream, CarriesItsToneToSrtLiveTransmit) {
  if (::access(kStreamSrtTool, X_OK) != 0) GTEST_SKIP() << "srt-live-transmit is not installed (package srt-tools)";
  const int srt_port = orvex::testing::FreePort(SOCK_DGRAM);
  const int udp_port = orvex::testing::FreePort(SOCK_DGRAM);
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(static_cast<std::uint16_t>(udp_port));
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  // 50 ms per receive: with no data recv returns -1, the size check rejects it and the loop looks
  // at its deadline again instead of blocking.
  timeval timeout{0, 50000};
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

  auto settings = *orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                  orvex::WebPanelConfigData::defaults(),
                                                  orvex::IntrameshConfigData::defaults());
  auto pool = std::make_shared<AudioChannelManager>(nullptr);
  ToneChannelConfig tone_config;
  tone_config.frequency = 1000;
  tone_config.gain = -6;
  ToneChannel tone(tone_config, 22, 1000, 20, pool, settings.audioTuning);
  ASSERT_TRUE(tone.started());

  OutboundAudioStreamConfig config;
  config.session_id = 4;
  config.session_version = 78;
  config.number_of_channels = 2;
  RemoteAddressConfig destination;
  destination.port = srt_port;
  destination.transport_protocol = 6;
  destination.tcp_role = 2;  // listen: srt-live-transmit calls in
  // Equal to the latency in the caller's URL; SRT settles on the larger of the two sides' values.
  destination.srt_settings.latency_ms = 40;
  config.remote_addresses.push_back(destination);
  // Declared after the tone whose channel it is given, so it is destroyed first.
  OutboundStream stream(config, settings, 1000, 40, 20);
  ASSERT_TRUE(stream.add_channel(0, *tone.audio_channel(), 0.0f, Orvex::StreamActivator::System(0, 0)));
  ASSERT_TRUE(stream.add_channel(1, *tone.audio_channel(), 0.0f, Orvex::StreamActivator::System(0, 0)));
  ASSERT_TRUE(stream.transport());

  // exec puts the tool in the shell's place, so the child's process id is the tool's own. The
  // single quotes keep the shell from reading the & in the SRT URL as a background operator.
  orvex::testing::ChildProcess peer(
      "/bin/sh", {"-c", std::string("exec ") + kStreamSrtTool + " -q -ll:fatal 'srt://127.0.0.1:" +
                            std::to_string(srt_port) + "?mode=caller&latency=40' 'udp://127.0.0.1:" +
                            std::to_string(udp_port) + "' >/dev/null 2>&1"});
  // Half a second of RTP: 48 frames of stereo L24 per packet.
  std::vector<float> left;
  std::uint8_t buffer[2048];
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (left.size() < 24000 && std::chrono::steady_clock::now() < end) {
    const ssize_t n = ::recv(udp, buffer, sizeof(buffer), 0);
    // 12 header bytes plus 48 frames of two 3-byte samples make 300; the top two bits of the first
    // byte hold RTP version 2.
    if (n != 12 + 48 * 6 || (buffer[0] & 0xC0) != 0x80) continue;
    for (int frame = 0; frame < 48; ++frame) {
      left.push_back(orvex::testing::L24Sample(buffer + 12 + frame * 6));
    }
  }
  ::close(udp);
  // The checks below index up to 23999.
  ASSERT_GE(left.size(), 24000u);
  // Past the first packets (routes being made): 1 kHz is one rising zero crossing a millisecond.
  float peak = 0;
  for (std::size_t i = 4801; i < 24000; ++i) peak = std::max(peak, std::abs(left[i]));
  EXPECT_NEAR(orvex::testing::ToneFrequency(left, 4801, 24000 - 4801, 48000.0), 1000.0, 2.0);
  // -6 dB is 10^(-6/20) = 0.501 of full scale.
  EXPECT_NEAR(peak, 0.501f, 0.01f);
  const auto status = stream.transport()->GetLiveStatus(destination);
  EXPECT_EQ(status.status, orvex::kStatusConnected);
  EXPECT_GT(status.packets_sent, 500u);
}

}  // namespace
