// Inbound sources as broadcast set-ups have them, through the running engine
// with GStreamer senders: two unrelated independent senders (one L16 on the
// static payload type 11) heard at their frequencies through one outbound
// stream while a flood of foreign and malformed RTP hits one of their ports;
// a sender restarted with a timestamp base that then wraps, heard again after
// one calibration round; a sender that bursts while the stream calibrates and
// then settles, which is no restart; a sender that runs behind while the
// stream calibrates and then catches up, heard once calibrated; the redundant
// legs of one sender sharing one offset; and an AUTO source off the engine's
// media clock named for what it is.
// Calibration rounds take their real 11 s here: the engine has no way to
// shorten them from outside (their arithmetic runs on injected time in the
// inbound and timing suites).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "inbound_stream.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "support/ChildProcess.h"
#include "support/RtpArrivals.h"
#include "support/RtpCapture.h"
#include "support/RtpPacket.h"
#include "support/RunningEngine.h"
#include "support/ToneMeasure.h"
#include "support/WaitUntil.h"

namespace inbound_sources_test {

using orvex::testing::CallDeadline;
using orvex::testing::ChildProcess;
using orvex::testing::FreePort;
using orvex::testing::RtpArrivals;
using orvex::testing::RtpCapture;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

constexpr const char* kGst = "/usr/bin/gst-launch-1.0";
constexpr int kOk = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
constexpr double kRate = 48000;
constexpr int kPlayoutDelayMs = 40;

// A live 1 ms sender of a sine at half scale, L24 stereo (pt 96) or L16 mono
// on the given payload type; to one port or to several (redundant legs).
std::vector<std::string> Sender(int frequency, const std::vector<int>& ports, bool l16 = false, int pt = 96,
                                long long timestamp_offset = -1) {
  std::string clients;
  for (int port : ports) clients += (clients.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(port);
  std::vector<std::string> args = {"-q", "audiotestsrc", "is-live=true", "samplesperbuffer=48",
                                   "freq=" + std::to_string(frequency), "volume=0.5", "!"};
  args.push_back(l16 ? "audio/x-raw,format=S16BE,rate=48000,channels=1,layout=interleaved"
                     : "audio/x-raw,format=S24BE,rate=48000,channels=2,layout=interleaved");
  args.insert(args.end(), {"!", l16 ? "rtpL16pay" : "rtpL24pay", "pt=" + std::to_string(pt), "min-ptime=1000000",
                           "max-ptime=1000000"});
  if (timestamp_offset >= 0) args.push_back("timestamp-offset=" + std::to_string(timestamp_offset));
  args.insert(args.end(), {"!", "multiudpsink", "clients=" + clients, "sync=false", "async=false"});
  return args;
}

audio_worker::InboundAudioStream Inbound(unsigned id, int port, int channels, audio_worker::Codec codec,
                                         audio_worker::ClockReference clock, bool redundant = false) {
  audio_worker::InboundAudioStream s;
  s.set_session_id(id);
  s.mutable_remote_address()->set_ip_address("127.0.0.1");
  s.mutable_remote_address()->set_port(port);
  s.mutable_remote_address()->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
  s.mutable_remote_address()->set_clock_reference(clock);
  s.set_number_of_channels(channels);
  s.set_sample_rate(48000);
  s.set_codec(codec);
  s.set_packet_time(audio_worker::PACKETTIME_1MS);
  s.set_redundant_leg(redundant);
  return s;
}

std::size_t Count(const std::string& text, const std::string& fragment) {
  std::size_t n = 0;
  for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

class InboundSourcesProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st {};
    if (::stat(kGst, &st) != 0) GTEST_SKIP() << kGst << " is missing (scripts/packages/gstreamer.txt)";
    ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
    auto channel = engine_.Channel();
    inbound_ = audio_worker::InboundStreamService::NewStub(channel);
    outbound_ = audio_worker::OutboundAudioService::NewStub(channel);
  }

  void AddInbound(const std::vector<audio_worker::InboundAudioStream>& streams) {
    audio_worker::AddInboundAudioStreamsRequest request;
    for (const auto& s : streams) *request.add_inbound_streams() = s;
    audio_worker::AddInboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(inbound_->AddInboundAudioStreams(&context, request, &response).ok());
    for (int status : response.status()) ASSERT_EQ(status, kOk) << engine_.Log();
  }
  // An outbound stream of `channels` L24 channels to the capture, the i-th
  // fed by sources[i] (inbound session, channel).
  void AddOutbound(unsigned id, int port, const std::vector<std::pair<unsigned, int>>& sources) {
    audio_worker::AddOutboundAudioStreamsRequest request;
    auto* s = request.add_streams();
    s->set_session_id(id);
    s->set_number_of_channels(static_cast<int>(sources.size()));
    s->set_sample_rate(48000);
    s->set_codec(audio_worker::CODEC_L24);
    s->set_packet_time(audio_worker::PACKETTIME_1MS);
    s->set_session_version(1);
    auto* d = s->add_destination_addresses();
    d->set_ip_address("127.0.0.1");
    d->set_port(port);
    d->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
    audio_worker::AddOutboundAudioStreamsResponse response;
    {
      grpc::ClientContext context;
      CallDeadline(context, 20s);
      ASSERT_TRUE(outbound_->AddOutboundAudioStreams(&context, request, &response).ok());
      ASSERT_EQ(response.status_size(), 1);
      ASSERT_EQ(response.status(0), kOk) << engine_.Log();
    }
    audio_worker::AddSourceChannelsToOutboundAudioStreamRequest routes;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      auto* a = routes.add_associations();
      a->mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_INBOUND_CHANNEL);
      a->mutable_source_channel()->set_session_id(sources[i].first);
      a->mutable_source_channel()->set_channel_index(sources[i].second);
      a->mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
      a->mutable_destination_channel()->set_session_id(id);
      a->mutable_destination_channel()->set_channel_index(static_cast<int>(i));
      a->set_gain(0);
    }
    audio_worker::AddSourceChannelsToOutboundAudioStreamResponse routed;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(outbound_->AddSourceChannelsToOutboundAudioStream(&context, routes, &routed).ok());
    for (int status : routed.status()) ASSERT_EQ(status, kOk);
  }
  // What the engine counted of the stream's packets, for failure messages.
  std::string ReceiveStatisticsText(unsigned id) {
    const auto listed = ListInbound();
    for (const auto& s : listed.inbound_streams()) {
      if (s.session_id() != id) continue;
      const auto& r = s.remote_address().live_status().receive_statistics();
      return "received " + std::to_string(r.packets_received()) + ", lost " + std::to_string(r.packets_lost()) +
             ", late " + std::to_string(r.packets_late()) + " (up to " + std::to_string(r.max_late_ms()) + " ms)";
    }
    return "no stream " + std::to_string(id);
  }
  audio_worker::GetInboundAudioStreamsResponse ListInbound() {
    audio_worker::GetInboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(inbound_->GetInboundAudioStreams(&context, google::protobuf::Empty(), &response).ok());
    return response;
  }
  // Calibrated: the leg's retimer applies an offset (about 11 s after its first packets).
  bool WaitCalibrated(unsigned id, std::size_t times = 1) {
    const std::string line = "InboundStream[" + std::to_string(id) + "] source=";
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      const std::string log = engine_.Log();
      std::size_t n = 0;
      for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
        const std::size_t eol = log.find('\n', at);
        const std::string text = log.substr(at, eol - at);
        n += text.find(" media clock offset ") != std::string::npos && text.find(" ticks) ") != std::string::npos;
      }
      if (n >= times) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // The frequency and level heard on channel c over the last `seconds`.
  struct Heard {
    double frequency = 0, rms = 0;
  };
  static Heard Last(RtpCapture& capture, unsigned c, double seconds) {
    const std::size_t count = static_cast<std::size_t>(seconds * kRate);
    const std::size_t total = capture.frames();
    const auto x = capture.Channel(c, total > count ? total - count : 0, count);
    return {orvex::testing::ToneFrequency(x, 0, x.size(), kRate), orvex::testing::ToneRms(x, 0, x.size())};
  }

  RunningEngine engine_{"[audio_tuning]\nplayout_delay_ms = " + std::to_string(kPlayoutDelayMs) + "\n"};
  std::unique_ptr<audio_worker::InboundStreamService::Stub> inbound_;
  std::unique_ptr<audio_worker::OutboundAudioService::Stub> outbound_;
};

// A datagram socket of the test sending crafted packets to the engine.
class Flood {
 public:
  explicit Flood(int port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(static_cast<std::uint16_t>(port));
  }
  ~Flood() { ::close(fd_); }
  void Send(const std::vector<std::uint8_t>& p) {
    ::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

// A crafted 1 ms sender of a 440 Hz sine at half scale, L24 mono (pt 96): one
// packet a call, its sequence and timestamp running on from the given ones.
class ToneSender {
 public:
  ToneSender(int port, std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t ssrc)
      : socket_(port), sequence_(sequence), timestamp_(timestamp), ssrc_(ssrc) {}
  void SendOne() {
    std::vector<std::int32_t> samples(48);
    for (auto& v : samples) v = static_cast<std::int32_t>(0.5 * 8388607 * std::sin(2 * M_PI * 440 * frame_++ / kRate));
    orvex::testing::RtpPacketFields fields{sequence_++, timestamp_, ssrc_, 96};
    socket_.Send(orvex::testing::MakeRtpPacket(fields, orvex::testing::PcmPayload(samples, 3)));
    timestamp_ += 48;
    ++sent_;
  }
  std::uint64_t sent() const { return sent_; }

 private:
  Flood socket_;
  std::uint16_t sequence_;
  std::uint32_t timestamp_;
  const std::uint32_t ssrc_;
  std::uint64_t frame_ = 0;
  std::uint64_t sent_ = 0;
};

TEST_F(InboundSourcesProcessTest, TwoIndependentSendersAreHeardThroughOneOutboundStreamThroughAFlood) {
  const int a_port = FreePort(SOCK_DGRAM), b_port = FreePort(SOCK_DGRAM);
  AddInbound({Inbound(60, a_port, 2, audio_worker::CODEC_L24, audio_worker::CLOCK_REFERENCE_INDEPENDENT),
              Inbound(61, b_port, 1, audio_worker::CODEC_L16, audio_worker::CLOCK_REFERENCE_INDEPENDENT)});
  RtpCapture capture(2);
  AddOutbound(70, capture.port(), {{60, 0}, {61, 0}});
  ChildProcess a(kGst, Sender(440, {a_port}));
  // b's packets are copied to a port of the test as well: what it sent and when.
  RtpArrivals sent(48000);
  ChildProcess b(kGst, Sender(1000, {b_port, sent.port()}, true, 11));
  ASSERT_TRUE(WaitCalibrated(60)) << a.err() << engine_.Log();
  ASSERT_TRUE(WaitCalibrated(61)) << b.err() << engine_.Log();
  std::this_thread::sleep_for(500ms);
  const Heard first = Last(capture, 0, 0.4), second = Last(capture, 1, 0.4);
  EXPECT_NEAR(first.frequency, 440, 440 * 0.01);
  EXPECT_NEAR(first.rms, 0.5 / std::sqrt(2.0), 0.03);
  EXPECT_NEAR(second.frequency, 1000, 1000 * 0.01);
  EXPECT_NEAR(second.rms, 0.5 / std::sqrt(2.0), 0.03);
  const std::string calibrated = engine_.LogThroughMarker();
  EXPECT_EQ(Count(calibrated, "too slow (backup only)"), 0u);
  EXPECT_EQ(Count(calibrated, "so it's late"), 0u);
  // Offsets of hours are plain decimals.
  for (std::size_t at = calibrated.find("media clock"); at != std::string::npos; at = calibrated.find("media clock", at + 1)) {
    const std::string line = calibrated.substr(at, calibrated.find('\n', at) - at);
    EXPECT_EQ(line.find("e+"), std::string::npos) << line;
  }

  // 3000 packets at b's port over about 0.6 s: another sender's well-formed
  // L16 (its own SSRC, sequence and timestamps), and packets whose payload is
  // not whole frames or whose padding runs past the packet.
  const std::int64_t flood_start_ns = RtpArrivals::NowNs();
  const std::size_t before = capture.frames();
  const std::size_t busy_before = Count(engine_.LogThroughMarker(), "from falling behind");
  Flood flood(b_port);
  std::uint32_t junk = 777;
  auto next = [&] { return junk = junk * 1103515245u + 12345u; };
  const std::vector<std::int32_t> noise(48, 20000);
  for (int i = 0; i < 1000; ++i) {
    orvex::testing::RtpPacketFields foreign{static_cast<std::uint16_t>(next()), next(), 0xBADBAD00u, 11};
    flood.Send(orvex::testing::MakeRtpPacket(foreign, orvex::testing::PcmPayload(noise, 2)));
    orvex::testing::RtpPacketFields odd{static_cast<std::uint16_t>(next()), next(), next(), 11};
    flood.Send(orvex::testing::MakeRtpPacket(odd, orvex::testing::PcmPayload(std::vector<std::int32_t>(47, 9000), 2)));
    odd.padding = 4;
    odd.padding_count_override = 250;
    flood.Send(orvex::testing::MakeRtpPacket(odd, orvex::testing::PcmPayload(noise, 2)));
    if (i % 5 == 0) std::this_thread::sleep_for(3ms);
  }
  std::this_thread::sleep_for(500ms);
  const auto during = capture.Channel(1, before, capture.frames() - before);
  // The audio heard from the flood's start on was placed a playout delay
  // earlier: b's packets from then on, against b's own timeline.
  const auto arrivals = sent.Taken();
  const std::int64_t from_ns = flood_start_ns - 2 * kPlayoutDelayMs * 1'000'000LL;
  const std::int64_t late_ns = RtpArrivals::WorstLatenessNs(arrivals, sent.rate(), from_ns, RtpArrivals::NowNs(),
                                                            2'000'000'000);
  const std::size_t unsent = RtpArrivals::SequenceGaps(arrivals, from_ns, RtpArrivals::NowNs());
  ASSERT_GT(during.size(), static_cast<std::size_t>(kRate));
  const std::string flooded = engine_.LogThroughMarker();
  const bool busy = Count(flooded, "from falling behind") > busy_before;
  // A sender quiet for 8 ms is gone to the engine, and the next SSRC on the
  // port plays: on a busy host GStreamer's sender can pause that long, and
  // the foreign sender then rightly takes the stream over until the flood
  // ends (the flood's malformed packets, of other SSRCs, do not keep b there).
  const bool paused = Count(flooded, "went quiet; playing SSRC 0xBADBAD00") > 0;
  // A packet of b that came half the playout delay later than b's timeline
  // may have missed its playout: GStreamer's sender stalled on a busy host and
  // sent its packets late in one burst (its sequence unbroken), with gaps
  // shorter than a take-over. The engine rightly plays silence where a packet
  // came after its time, or never came.
  const bool sent_late = late_ns > kPlayoutDelayMs / 2 * 1'000'000LL || unsent > 0;
  // L16 in, L24 out: the sine recurrence holds within the 16-bit steps.
  const std::size_t breaks = RtpCapture::SineBreaks(during, 1000, kRate, 3e-4);
  std::printf("the test's sender was at most %.1f ms late against its own timeline and left out %zu packets; %zu"
              " breaks in the sine\n",
              static_cast<double>(late_ns) / 1e6, unsent, breaks);
  if (busy) {
    std::printf("the machine is too busy: the engine's send threads fell behind, so continuity is not judged\n");
  } else if (paused) {
    std::printf("the machine is too busy: the test's sender paused over 8 ms during the flood, so continuity is not judged\n");
  } else if (sent_late) {
    std::printf("the machine is too busy: the test's sender sent a packet %.1f ms late against its own timeline"
                " or left packets out, so continuity is not judged\n",
                static_cast<double>(late_ns) / 1e6);
  } else {
    EXPECT_EQ(breaks, 0u)
        << "the test's sender was at most " << static_cast<double>(late_ns) / 1e6 << " ms late and left out "
        << unsent << " packets; the engine says: " << ReceiveStatisticsText(61);
  }
  EXPECT_NEAR(orvex::testing::ToneFrequency(during, 0, during.size(), kRate), 1000, 10);
  // Whichever sender played, the other one's packets were dropped and said.
  EXPECT_GE(Count(flooded, paused ? "InboundStream[61]: dropping packets of a second sender (SSRC "
                                  : "InboundStream[61]: dropping packets of a second sender (SSRC 0xBADBAD00)"),
            1u)
      << flooded;
  const auto listed = ListInbound();
  for (const auto& s : listed.inbound_streams()) {
    if (s.session_id() == 61) {
      EXPECT_GE(s.remote_address().live_status().packets_dropped(), 3000u);
    }
  }
}

TEST_F(InboundSourcesProcessTest, ARestartedSenderWhoseTimestampsWrapIsHeardAgainAfterOneRound) {
  const int port = FreePort(SOCK_DGRAM);
  AddInbound({Inbound(62, port, 2, audio_worker::CODEC_L24, audio_worker::CLOCK_REFERENCE_INDEPENDENT)});
  RtpCapture capture(1);
  AddOutbound(71, capture.port(), {{62, 0}});
  auto sender = std::make_unique<ChildProcess>(kGst, Sender(440, {port}));
  ASSERT_TRUE(WaitCalibrated(62)) << sender->err() << engine_.Log();
  std::this_thread::sleep_for(500ms);
  EXPECT_NEAR(Last(capture, 0, 0.4).frequency, 440, 5);
  // Stopped and started again at once with timestamps that wrap 14 s later,
  // just after the new round has committed; its new SSRC is heard once the
  // stream has died of the old one's silence.
  sender.reset();
  std::this_thread::sleep_for(100ms);
  const auto restarted = std::chrono::steady_clock::now();
  sender = std::make_unique<ChildProcess>(kGst, Sender(660, {port}, false, 96, 4294967296LL - 14 * 48000));
  ASSERT_TRUE(WaitCalibrated(62, 2)) << sender->err() << engine_.Log();
  const double after_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
  std::printf("heard again %.1f s after the restart\n", after_s);
  EXPECT_LT(after_s, 20.0);
  EXPECT_EQ(Count(engine_.LogThroughMarker(), "InboundStream[62]: every packet for "), 1u);
  // Past the wrap.
  std::this_thread::sleep_until(restarted + 15500ms);
  const Heard heard = Last(capture, 0, 1.0);
  EXPECT_NEAR(heard.frequency, 660, 7);
  EXPECT_NEAR(heard.rms, 0.5 / std::sqrt(2.0), 0.03);
}

// A GStreamer sender stopped and started again while the stream still
// calibrates its first offset (a new SSRC and timestamp base): the stream
// calibrates again on the new timeline and is heard one round after the
// restart, without first committing an offset made of both timelines.
TEST_F(InboundSourcesProcessTest, ASenderRestartedWhileCalibratingIsHeardOneRoundAfterTheRestart) {
  const int port = FreePort(SOCK_DGRAM);
  AddInbound({Inbound(64, port, 2, audio_worker::CODEC_L24, audio_worker::CLOCK_REFERENCE_INDEPENDENT)});
  RtpCapture capture(1);
  AddOutbound(72, capture.port(), {{64, 0}});
  auto sender = std::make_unique<ChildProcess>(kGst, Sender(440, {port}));
  ASSERT_TRUE(engine_.WaitForLog("InboundStream[64] source=127.0.0.1:" + std::to_string(port) +
                                     " holding audio until the media clock offset is calibrated",
                                 30s))
      << sender->err() << engine_.Log();
  std::this_thread::sleep_for(2s);
  sender.reset();
  std::this_thread::sleep_for(100ms);
  sender = std::make_unique<ChildProcess>(kGst, Sender(660, {port}));
  ASSERT_TRUE(engine_.WaitForLog("InboundStream[64]: the sender's timestamps jumped while the media clock offset was"
                                 " still being calibrated",
                                 30s))
      << sender->err() << engine_.Log();
  ASSERT_TRUE(WaitCalibrated(64)) << sender->err() << engine_.Log();
  std::this_thread::sleep_for(500ms);
  EXPECT_NEAR(Last(capture, 0, 0.4).frequency, 660, 7);
  const std::string log = engine_.LogThroughMarker();
  EXPECT_EQ(Count(log, "InboundStream[64]: every packet for "), 0u) << log;
  EXPECT_EQ(Count(log, "InboundStream[64]: the sender's timestamps jumped"), 1u) << log;
}

// A sender on a busy host delivers 100 ms of packets at once while the stream
// calibrates, then settles to an even 1 ms. Against the offset that covers the
// bursts the even packets are early beyond the 40 ms early window (dropped
// until a round brings the offset down), but that is no restarted sender.
TEST_F(InboundSourcesProcessTest, ASenderThatBurstsWhileCalibratingThenSettlesIsNotRecalibrated) {
  const int port = FreePort(SOCK_DGRAM);
  AddInbound({Inbound(63, port, 1, audio_worker::CODEC_L24, audio_worker::CLOCK_REFERENCE_INDEPENDENT)});
  std::atomic<bool> settled{false}, stop{false};
  std::thread sender([&] {
    ToneSender tone(port, 4321, 0x13572468u, 0x0DDBA11u);
    auto deadline = std::chrono::steady_clock::now();
    for (std::uint64_t n = 0; !stop.load(); ++n) {
      deadline += 1ms;
      std::this_thread::sleep_until(deadline);
      if (!settled.load()) {
        if (n % 100 == 99) for (int k = 0; k < 100; ++k) tone.SendOne();
      } else {
        tone.SendOne();
      }
    }
  });
  const bool calibrated = WaitCalibrated(63);
  settled.store(true);
  if (calibrated) std::this_thread::sleep_for(2s);
  stop.store(true);
  sender.join();
  ASSERT_TRUE(calibrated) << engine_.Log();
  const std::string log = engine_.LogThroughMarker();
  EXPECT_EQ(Count(log, "InboundStream[63]: every packet for "), 0u) << log;
  EXPECT_EQ(Count(log, "jumped off its timeline"), 0u);
}

// A sender on a starved host stops for about a second while the stream
// calibrates, runs that far behind for three seconds, then sends what it owes
// at once and is on time again. The first offset covers the present timeline,
// not the lag the sender had while behind: under that one every packet on time
// would be early beyond what the stream holds, and dropped until rounds that
// ask for less bring it down.
TEST_F(InboundSourcesProcessTest, ASenderThatRanBehindWhileCalibratingIsHeardOnceCalibrated) {
  const int port = FreePort(SOCK_DGRAM);
  AddInbound({Inbound(65, port, 1, audio_worker::CODEC_L24, audio_worker::CLOCK_REFERENCE_INDEPENDENT)});
  RtpCapture capture(1);
  AddOutbound(73, capture.port(), {{65, 0}});
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    ToneSender tone(port, 1234, 0x2468ACE0u, 0x5EED5EEDu);
    auto deadline = std::chrono::steady_clock::now();
    for (std::uint64_t ms = 0; !stop.load(); ++ms) {
      deadline += 1ms;
      std::this_thread::sleep_until(deadline);
      // Packet n is due at n ms; from 3 s to 7 s the sender is 990 ms behind.
      const std::uint64_t behind = ms >= 3'000 && ms < 7'000 ? 990 : 0;
      while (tone.sent() + behind <= ms) tone.SendOne();
    }
  });
  const bool calibrated = WaitCalibrated(65);
  if (calibrated) std::this_thread::sleep_for(1500ms);
  const Heard heard = Last(capture, 0, 0.5);
  stop.store(true);
  sender.join();
  ASSERT_TRUE(calibrated) << engine_.Log();
  EXPECT_NEAR(heard.frequency, 440, 5) << ReceiveStatisticsText(65) << engine_.Log();
  EXPECT_NEAR(heard.rms, 0.5 / std::sqrt(2.0), 0.03) << ReceiveStatisticsText(65);
  const std::string log = engine_.LogThroughMarker();
  EXPECT_EQ(Count(log, "ms less than the round measured before its latency floor fell by"), 1u) << log;
  EXPECT_EQ(Count(log, "InboundStream[65]: every packet for "), 0u) << log;
}

TEST_F(InboundSourcesProcessTest, TwoRedundantLegsOfOneSenderShareOneOffset) {
  const int first = FreePort(SOCK_DGRAM), second = FreePort(SOCK_DGRAM);
  AddInbound({Inbound(63, first, 2, audio_worker::CODEC_L24, audio_worker::CLOCK_REFERENCE_INDEPENDENT, true),
              Inbound(63, second, 2, audio_worker::CODEC_L24, audio_worker::CLOCK_REFERENCE_INDEPENDENT, true)});
  RtpCapture capture(2);
  AddOutbound(72, capture.port(), {{63, 0}, {63, 1}});
  ChildProcess sender(kGst, Sender(880, {first, second}));
  ASSERT_TRUE(WaitCalibrated(63, 2)) << sender.err() << engine_.Log();
  std::this_thread::sleep_for(500ms);
  const std::string log = engine_.LogThroughMarker();
  // One round over both legs, one offset for both.
  const std::size_t round = log.find("/session:63 local=");
  ASSERT_NE(round, std::string::npos) << log;
  std::size_t merged = 0;
  for (std::size_t at = log.find("applying "); at != std::string::npos; at = log.find("applying ", at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    merged += line.find("/session:63 ") != std::string::npos && line.find(" legs=2") != std::string::npos;
  }
  EXPECT_EQ(merged, 1u) << log;
  EXPECT_EQ(Count(log, "too slow (backup only)"), 0u);
  EXPECT_NEAR(Last(capture, 0, 0.4).frequency, 880, 9);
  EXPECT_NEAR(Last(capture, 1, 0.4).frequency, 880, 9);
}

TEST_F(InboundSourcesProcessTest, AnAutoSourceOffTheMediaClockIsNamedOnce) {
  const int port = FreePort(SOCK_DGRAM);
  AddInbound({Inbound(64, port, 2, audio_worker::CODEC_L24, audio_worker::CLOCK_REFERENCE_AUTO)});
  ChildProcess sender(kGst, Sender(440, {port}));
  const std::string line = "InboundStream[64]: packets are ";
  ASSERT_TRUE(engine_.WaitForLog(line, 15s)) << sender.err() << engine_.Log();
  std::this_thread::sleep_for(1200ms);  // a supervision pass or more later
  const std::string log = engine_.LogThroughMarker();
  EXPECT_EQ(Count(log, line), 1u);
  EXPECT_NE(log.find("this core's media clock, so the sender is not on its grandmaster or announces no offset: set "
                     "CLOCK_REFERENCE_INDEPENDENT or lock the sender to PTP"),
            std::string::npos);
  EXPECT_EQ(Count(log, "Raise playout_delay_ms"), 0u);
  EXPECT_EQ(Count(log, "playout_delay_auto limit"), 0u);
}

// Opus at 16 kHz, whose RTP clock runs at 48 kHz at every rate: a GStreamer
// sender of 20 ms packets (its timestamps wrapping 14 s after its start) is
// heard at its pitch once calibrated and again past the wrap, and the engine
// sends the stream on at 16 kHz stamped on that clock, 960 a packet, which
// another of its inbound streams receives.
TEST_F(InboundSourcesProcessTest, OpusAtSixteenKilohertzIsStampedOnItsFortyEightKilohertzClock) {
  const auto opus_16k = [](audio_worker::InboundAudioStream s) {
    s.set_sample_rate(16000);
    s.set_packet_time(audio_worker::PACKETTIME_20MS);
    return s;
  };
  const int port = FreePort(SOCK_DGRAM);
  const int resent_port = FreePort(SOCK_DGRAM);
  AddInbound({opus_16k(Inbound(65, port, 1, audio_worker::CODEC_OPUS, audio_worker::CLOCK_REFERENCE_INDEPENDENT)),
              opus_16k(Inbound(66, resent_port, 1, audio_worker::CODEC_OPUS, audio_worker::CLOCK_REFERENCE_AUTO))});
  RtpCapture capture(1);
  AddOutbound(73, capture.port(), {{65, 0}});
  RtpArrivals arrivals(48000);
  {
    audio_worker::AddOutboundAudioStreamsRequest request;
    auto* s = request.add_streams();
    s->set_session_id(74);
    s->set_number_of_channels(1);
    s->set_sample_rate(16000);
    s->set_codec(audio_worker::CODEC_OPUS);
    s->set_packet_time(audio_worker::PACKETTIME_20MS);
    s->set_session_version(1);
    for (int to : {arrivals.port(), resent_port}) {
      auto* d = s->add_destination_addresses();
      d->set_ip_address("127.0.0.1");
      d->set_port(to);
      d->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
    }
    audio_worker::AddOutboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(outbound_->AddOutboundAudioStreams(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), kOk) << engine_.Log();
    audio_worker::AddSourceChannelsToOutboundAudioStreamRequest routes;
    auto* a = routes.add_associations();
    a->mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_INBOUND_CHANNEL);
    a->mutable_source_channel()->set_session_id(65);
    a->mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
    a->mutable_destination_channel()->set_session_id(74);
    audio_worker::AddSourceChannelsToOutboundAudioStreamResponse routed;
    grpc::ClientContext route_context;
    CallDeadline(route_context);
    ASSERT_TRUE(outbound_->AddSourceChannelsToOutboundAudioStream(&route_context, routes, &routed).ok());
    for (int status : routed.status()) ASSERT_EQ(status, kOk);
  }
  const auto started = std::chrono::steady_clock::now();
  ChildProcess sender(kGst, {"-q", "audiotestsrc", "is-live=true", "freq=440", "volume=0.5", "!",
                             "audio/x-raw,rate=16000,channels=1", "!", "opusenc", "frame-size=20", "!",
                             "rtpopuspay", "timestamp-offset=" + std::to_string(4294967296LL - 14 * 48000), "!",
                             "udpsink", "host=127.0.0.1", "port=" + std::to_string(port)});
  ASSERT_TRUE(WaitCalibrated(65)) << sender.err() << ReceiveStatisticsText(65) << engine_.Log();
  std::this_thread::sleep_for(500ms);
  Heard heard = Last(capture, 0, 0.4);
  EXPECT_NEAR(heard.frequency, 440, 5) << ReceiveStatisticsText(65);
  EXPECT_NEAR(heard.rms, 0.5 / std::sqrt(2.0), 0.06);

  // The engine's own packets: 960 ticks a packet, and the stream made of them
  // heard at the tone's level.
  const auto taken = arrivals.Taken();
  ASSERT_GT(taken.size(), 20u);
  std::size_t steps = 0, of_a_packet = 0;
  for (std::size_t i = 1; i < taken.size(); ++i) {
    if (static_cast<std::uint16_t>(taken[i].sequence - taken[i - 1].sequence) != 1) continue;
    ++steps;
    of_a_packet += taken[i].timestamp - taken[i - 1].timestamp == 960;
  }
  EXPECT_GT(steps, 20u);
  EXPECT_EQ(of_a_packet, steps);
  const auto resent_level = [&] {
    const auto listed = ListInbound();
    for (const auto& s : listed.inbound_streams())
      if (s.session_id() == 66 && s.audio_channels_size() == 1) return s.audio_channels(0).current_volume();
    return -72.0f;
  };
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return resent_level() > -15 && resent_level() < -3; }, 5s))
      << resent_level() << " dBFS, " << ReceiveStatisticsText(66);

  // Past the sender's wrap.
  std::this_thread::sleep_until(started + 15500ms);
  heard = Last(capture, 0, 1.0);
  EXPECT_NEAR(heard.frequency, 440, 5) << ReceiveStatisticsText(65);
  EXPECT_NEAR(heard.rms, 0.5 / std::sqrt(2.0), 0.06);
  EXPECT_EQ(Count(engine_.LogThroughMarker(), "InboundStream[65]: every packet for "), 0u);
}

}  // namespace inbound_sources_test
