// The SDP a SAP listener takes from the running engine is enough to receive
// its stream: in network namespace b, ffmpeg opens the description of an L16
// multicast stream carrying a 1 kHz tone, taken from the SAP packet the engine
// announces in namespace a, and decodes the tone.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "sdp/SapPeer.h"
#include "outbound_stream.grpc.pb.h"
#include "support/NetworkNamespace.h"
#include "support/RunTool.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"
#include "support/ToneMeasure.h"
#include "support/WaitUntil.h"
#include "tone_channel.grpc.pb.h"

namespace ffmpeg_sdp_process_test {

using orvex::testing::CallDeadline;
using orvex::testing::RunningEngine;
using orvex::testing::RunTool;
using orvex::testing::WaitUntil;
using orvex::testing::sap::Capture;
using orvex::testing::sap::ParseDescription;
using orvex::testing::sap::ParsePacket;
using namespace std::chrono_literals;

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
// Held as an int so that it compares directly with the numeric status entries of the responses.
constexpr int kOk = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;

// The order matters: routes first, then the capture, then the engine, so that the listener is
// already in the group when the first announcement goes out. The tone and the stream must both
// exist before they are linked, and ffmpeg starts only once a description has been heard.
TEST(FfmpegSdpProcessTest, FfmpegPlaysTheAnnouncedStream) {
  struct stat st {};
  if (::stat(kFfmpeg, &st) != 0) GTEST_SKIP() << kFfmpeg << " is missing (scripts/packages/audio.txt)";
  NetworkNamespacePair ns;
  if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  // The engine's sender and ffmpeg join the group on the interface their route names.
  for (const auto& [name, link] : {std::pair{ns.NameA(), NetworkNamespacePair::kLinkA},
                                   std::pair{ns.NameB(), NetworkNamespacePair::kLinkB}}) {
    ASSERT_EQ(std::system(("ip -n " + name + " route add 224.0.0.0/4 dev " + link + " >/dev/null 2>&1").c_str()), 0);
  }
  ASSERT_TRUE(ns.EnterB());
  // A socket stays in the network namespace it was created in, so the capture keeps listening in b
  // after the thread leaves it.
  Capture sap("239.255.255.255", 9875, NetworkNamespacePair::kB);
  ns.Leave();
  // Checked only after leaving b, because a failed ASSERT returns from the test at once and would
  // skip the Leave.
  ASSERT_TRUE(sap.ok()) << sap.error();

  RunningEngine engine(std::string("ptp_interface_address = ") + NetworkNamespacePair::kA1 +
                           "\naudio_interface_address = " + NetworkNamespacePair::kA1 + "\nmdns_enabled = false\n",
                       ns.NameA());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto channel = engine.Channel();
  const auto tones = audio_worker::ToneChannelService::NewStub(channel);
  const auto outbound = audio_worker::OutboundAudioService::NewStub(channel);
  {
    audio_worker::AddToneChannelsRequest request;
    auto* t = request.add_channels();
    t->set_session_id(3);
    t->set_frequency(1000);
    t->set_gain(-6);
    t->set_sample_rate(48000);
    t->set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
    audio_worker::AddToneChannelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(tones->AddToneChannels(&context, request, &response).ok());
    // The call can succeed while a single item is refused, so the status of the entry is checked
    // besides that of the RPC.
    ASSERT_EQ(response.status(0), kOk);
  }
  {
    audio_worker::AddOutboundAudioStreamsRequest request;
    auto* s = request.add_streams();
    // Session id 70 is what ties the steps together: the tone is routed to it, and the SAP packet
    // is recognised by it.
    s->set_session_id(70);
    s->set_session_version(1);
    s->set_stream_name("Tone for ffmpeg");
    s->set_number_of_channels(1);
    s->set_sample_rate(48000);
    s->set_codec(audio_worker::CODEC_L16);
    s->set_packet_time(audio_worker::PACKETTIME_1MS);
    auto* d = s->add_destination_addresses();
    d->set_ip_address("239.69.7.7");
    d->set_port(5004);
    d->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
    audio_worker::AddOutboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(outbound->AddOutboundAudioStreams(&context, request, &response).ok());
    ASSERT_EQ(response.status(0), kOk) << engine.Log();
  }
  {
    audio_worker::AddSourceChannelsToOutboundAudioStreamRequest request;
    auto* a = request.add_associations();
    a->mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
    a->mutable_source_channel()->set_session_id(3);
    // Routes tone 3 into channel 0, the only channel of the mono stream.
    a->mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
    a->mutable_destination_channel()->set_session_id(70);
    a->mutable_destination_channel()->set_channel_index(0);
    audio_worker::AddSourceChannelsToOutboundAudioStreamResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(outbound->AddSourceChannelsToOutboundAudioStream(&context, request, &response).ok());
    ASSERT_EQ(response.status(0), kOk);
  }

  // The description exactly as the SAP packet carries it.
  std::string sdp;
  // Each poll goes through all packets heard so far. Deletions are passed over because they can
  // carry the same description, and if several announcements match, the latest is kept.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& heard : sap.Packets()) {
      const auto p = ParsePacket(heard.bytes);
      if (p.ok && !p.deletion && ParseDescription(p.payload).session_id == 70) sdp = p.payload;
    }
    return !sdp.empty();
  }, 10s));
  orvex::testing::TempFolder folder;
  {
    // The inner scope closes the file, so the text is flushed to disk before ffmpeg opens it.
    std::ofstream file(folder.file("stream.sdp"), std::ios::binary);
    file << sdp;
  }
  const std::string raw = folder.file("tone.raw");
  // ffmpeg opens the SDP as a file and then the stream through rtp and udp, so all three must be
  // whitelisted. The stream has no end of its own; -t stops after 1.5 s, which is 72000 mono
  // samples at 48 kHz.
  ASSERT_TRUE(RunTool("/usr/sbin/ip", {"netns", "exec", ns.NameB(), kFfmpeg, "-hide_banner", "-loglevel", "error",
                                       "-protocol_whitelist", "file,udp,rtp", "-i", folder.file("stream.sdp"), "-t",
                                       "1.5", "-f", "s16le", "-ac", "1", "-ar", "48000", "-y", raw},
                      30s))
      << sdp;
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples;
  // Stops before a lone last byte, so an odd length cannot read past the end.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // s16le puts the low byte first: 0x00 0x80 becomes 0x8000, which is -32768 and scales to -1.0.
    // Without the unsigned casts a low byte of 0x80 or more could be sign-extended and overwrite
    // the high byte.
    const auto value = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                 static_cast<std::uint8_t>(bytes[i + 1]) << 8);
    samples.push_back(value / 32768.0f);
  }
  // Asks for more than one second of the 1.5 requested. It must stop the test on failure, since
  // with fewer than 4800 samples the unsigned subtraction below would wrap.
  ASSERT_GT(samples.size(), 48000u) << "ffmpeg decoded " << samples.size() << " samples";
  EXPECT_NEAR(orvex::testing::ToneFrequency(samples, 4800, samples.size() - 4800, 48000), 1000, 5);
}

}  // namespace ffmpeg_sdp_process_test
