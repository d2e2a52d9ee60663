#pragma once

// Audio between engines of a mesh: three engines and a fourth host of
// listeners and senders in network namespaces, the audio API of one engine
// (streams, tones, the running configuration), GStreamer tone senders in the
// fourth host and what their receivers wrote.

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mesh/MeshEngineFixture.h"
#include "inbound_stream.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "support/ChildProcess.h"
#include "support/GstL24Receiver.h"
#include "support/RtpPacket.h"
#include "support/ToneMeasure.h"
#include "system.grpc.pb.h"
#include "tone_channel.grpc.pb.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kGst = "/usr/bin/gst-launch-1.0";
constexpr const char* kIp = "/usr/sbin/ip";
constexpr int kIn = audio_worker::ENTITYTYPE_INBOUND_CHANNEL;
constexpr int kTone = audio_worker::ENTITYTYPE_TONE_CHANNEL;
// The host of the listeners and senders outside the mesh.
constexpr int kOutside = 3;

std::vector<float> ChannelOf(const std::string& bytes, int channels, int channel) {
  std::vector<float> out;
  const std::size_t frame = static_cast<std::size_t>(channels) * 3;
  for (std::size_t at = static_cast<std::size_t>(channel) * 3; at + 3 <= bytes.size(); at += frame)
    out.push_back(orvex::testing::L24Sample(reinterpret_cast<const std::uint8_t*>(bytes.data() + at)));
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The audio API of one engine.
class Audio {
 public:
  explicit Audio(RunningEngine& engine) {
    const auto channel = engine.Channel();
    inbound_ = audio_worker::InboundStreamService::NewStub(channel);
    outbound_ = audio_worker::OutboundAudioService::NewStub(channel);
    tones_ = audio_worker::ToneChannelService::NewStub(channel);
    system_ = audio_worker::SystemService::NewStub(channel);
  }
  int AddInbound(unsigned id, const std::string& sender, int port, int channels, bool common_clock) {
    audio_worker::AddInboundAudioStreamsRequest request;
    auto& s = *request.add_inbound_streams();
    s.set_session_id(id);
    s.mutable_remote_address()->set_ip_address(sender);
    s.mutable_remote_address()->set_port(port);
    s.mutable_remote_address()->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
    s.mutable_remote_address()->set_clock_reference(common_clock ? audio_worker::CLOCK_REFERENCE_COMMON_PTP
                                                                 : audio_worker::CLOCK_REFERENCE_INDEPENDENT);
    s.set_number_of_channels(channels);
    s.set_sample_rate(48000);
    s.set_codec(audio_worker::CODEC_L24);
    s.set_packet_time(audio_worker::PACKETTIME_1MS);
    s.set_intramesh_global(true);
    s.set_stream_name("in " + std::to_string(id));
    audio_worker::AddInboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    inbound_->AddInboundAudioStreams(&context, request, &response);
    return response.status_size() == 1 ? response.status(0) : -1;
  }
  int AddTone(unsigned id, int frequency, int gain) {
    audio_worker::AddToneChannelsRequest request;
    auto* t = request.add_channels();
    t->set_session_id(id);
    t->set_frequency(frequency);
    t->set_gain(gain);
    t->set_sample_rate(48000);
    t->set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
    t->set_intramesh_global(true);
    audio_worker::AddToneChannelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    tones_->AddToneChannels(&context, request, &response);
    return response.status_size() == 1 ? response.status(0) : -1;
  }
  int AddOutbound(unsigned id, const std::string& to, int port, int channels) {
    audio_worker::AddOutboundAudioStreamsRequest request;
    auto& s = *request.add_streams();
    s.set_session_id(id);
    s.set_number_of_channels(channels);
    s.set_sample_rate(48000);
    s.set_codec(audio_worker::CODEC_L24);
    s.set_packet_time(audio_worker::PACKETTIME_1MS);
    s.set_session_version(1);
    auto* d = s.add_destination_addresses();
    d->set_ip_address(to);
    d->set_port(port);
    d->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
    audio_worker::AddOutboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    outbound_->AddOutboundAudioStreams(&context, request, &response);
    return response.status_size() == 1 ? response.status(0) : -1;
  }
  // RemoveInboundAudioStream of the stream at that source and port: its one status.
  int RemoveInbound(const std::string& source, int port) {
    audio_worker::RemoveInboundAudioStreamsRequest request;
    auto* address = request.add_remote_addresses();
    address->set_ip_address(source);
    address->set_port(port);
    audio_worker::RemoveInboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    inbound_->RemoveInboundAudioStream(&context, request, &response);
    return response.status_size() == 1 ? response.status(0) : -1;
  }
  int RemoveOutbound(unsigned id) {
    audio_worker::RemoveOutboundAudioStreamsRequest request;
    request.add_session_ids(id);
    audio_worker::RemoveOutboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    outbound_->RemoveOutboundAudioStreams(&context, request, &response);
    return response.status_size() == 1 ? response.status(0) : -1;
  }
  audio_worker::GetInboundAudioStreamsResponse Inbound() {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::GetInboundAudioStreamsResponse response;
    inbound_->GetInboundAudioStreams(&context, {}, &response);
    return response;
  }
  audio_worker::GetFullConfigurationResponse Configuration() {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::GetFullConfigurationResponse response;
    system_->GetFullConfiguration(&context, {}, &response);
    return response;
  }

 private:
  std::unique_ptr<audio_worker::InboundStreamService::Stub> inbound_;
  std::unique_ptr<audio_worker::OutboundAudioService::Stub> outbound_;
  std::unique_ptr<audio_worker::ToneChannelService::Stub> tones_;
  std::unique_ptr<audio_worker::SystemService::Stub> system_;
};

// The arguments of a GStreamer sender in a namespace: a sine of that
// frequency as L24 RTP in 1 ms packets to host:port.
[[maybe_unused]] std::vector<std::string> GstToneSenderArgs(const std::string& ns, int frequency, const std::string& host, int port,
                                           int channels = 2, double volume = 0.5) {
  return {"netns", "exec", ns, kGst, "-q", "audiotestsrc", "is-live=true", "samplesperbuffer=48",
          "freq=" + std::to_string(frequency), "volume=" + std::to_string(volume), "!",
          "audio/x-raw,format=S24BE,rate=48000,channels=" + std::to_string(channels) + ",layout=interleaved", "!",
          "rtpL24pay", "pt=96", "min-ptime=1000000", "max-ptime=1000000", "!", "udpsink", "host=" + host,
          "port=" + std::to_string(port), "sync=false", "async=false"};
}

// A GStreamer receiver in the fourth host writing what it hears.
class Receiver {
 public:
  Receiver(const std::string& ns, int port, const std::string& file)
      : file_(file), process_(kIp, [&] {
          std::vector<std::string> args{"netns", "exec", ns, kGst};
          for (auto& arg : orvex::testing::GstL24ReceiverArgs(port, 100, file)) args.push_back(arg);
          return args;
        }()) {}
  bool Ready() { return process_.WaitForStdout("New clock", 60s); }
  // Channel 0 of the last second heard (empty before there is one).
  std::vector<float> LastSecond() {
    const std::vector<float> left = ChannelOf(ReadFile(file_), 2, 0);
    if (left.size() < 48000 * 2) return {};
    return {left.end() - 48000 - 4800, left.end() - 4800};
  }
  // Waits until the last second holds every wanted tone at floor dBFS or
  // louder; the second heard, empty when that did not come within the limit.
  // (The floor was compared with the tone's linear amplitude, which a dBFS
  // floor never exceeds, and the last second was returned either way: every
  // caller's check passed on silence.)
  std::vector<float> Hear(const std::vector<int>& wanted, double floor, std::chrono::seconds limit) {
    std::vector<float> second;
    const bool heard = WaitUntil(
        [&] {
          second = LastSecond();
          if (second.empty()) return false;
          for (const int hz : wanted)
            if (Dbfs(second, hz) < floor) return false;
          return true;
        },
        limit);
    return heard ? second : std::vector<float>{};
  }
  // The level of one frequency in the samples in dBFS (-200 for none).
  static double Dbfs(const std::vector<float>& samples, int hz) {
    if (samples.empty()) return -200.0;
    return 20.0 * std::log10(std::max(orvex::testing::ToneLevel(samples, hz, 48000), 1e-10));
  }
  void Stop() {
    process_.Signal(SIGINT);
    process_.Wait(10s);
  }

 private:
  std::string file_;
  orvex::testing::ChildProcess process_;
};

class MeshAudio : public MeshEngines {
 protected:
  // Three engines and a fourth host; the mesh formed from core 1.
  bool Start(const audio_worker::IntermeshAudioConfiguration* audio = nullptr) {
    struct stat st {};
    if (::stat(kGst, &st) != 0) {
      std::printf("skipped: %s is missing (gstreamer1.0-tools)\n", kGst);
      return false;
    }
    Make(3, 1, "[audio_tuning]\nplayout_delay_ms = 40\n");
    if (IsSkipped()) return false;
    for (int i = 0; i < 4; ++i)
      std::system((std::string(kIp) + " -n " + hub_->Name(i) + " route add 224.0.0.0/4 dev eth0 >/dev/null 2>&1").c_str());
    for (auto& core : cores_) EXPECT_TRUE(core->engine().WaitAudioStarted()) << core->engine().Log();
    FormMesh(0, audio);
    return !HasFatalFailure();
  }
  std::string Outside() const { return NamespaceHub::Address(kOutside); }
};

}  // namespace
