// Soak of independent senders through the running engine (a plain program,
// never run by ctest; benchmarks/soak-independent-senders builds and runs it):
// N GStreamer senders (default 32), each a mono L24 sine of its own frequency
// with its own random timestamp base, into N INDEPENDENT inbound streams,
// routed 8 to an outbound stream into captures of this program. Every second
// each sender's last second out of the engine is judged (its frequency, its
// level, the sine unbroken); every minute one sender is stopped for a second
// and started again, and the time until it is heard again is noted.
//
//   soak_independent_senders [minutes (10)] [senders (32)] [engine log file (soak-engine.log)]
//
// The engine's whole log is written to the file at the end, so that every
// "falling behind" line (its lag, the media clock, the sending thread's wake
// and lock waits) can be read against the others' times.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "inbound_stream.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/RtpCapture.h"
#include "support/RunningEngine.h"
#include "support/ToneMeasure.h"

namespace {

using orvex::testing::ChildProcess;
using orvex::testing::RtpCapture;
using namespace std::chrono_literals;

constexpr const char* kGst = "/usr/bin/gst-launch-1.0";
constexpr double kRate = 48000;
constexpr unsigned kPerOutbound = 8;

// The pipeline makes 1 ms packets: 48 samples a buffer at 48000 Hz, and a packet time fixed at
// 1000000 ns from both sides, to match the packet time its inbound stream is added with. The live
// source sets the pace, since the sink does not wait on the clock. Volume 0.5 gives a sine with an
// RMS of about 0.354, which the 0.3 limit in heard() relies on.
std::vector<std::string> Sender(int frequency, int port) {
  return {"-q", "audiotestsrc", "is-live=true", "samplesperbuffer=48", "freq=" + std::to_string(frequency),
          "volume=0.5", "!", "audio/x-raw,format=S24BE,rate=48000,channels=1,layout=interleaved", "!", "rtpL24pay",
          "pt=96", "min-ptime=1000000", "max-ptime=1000000", "!", "udpsink", "host=127.0.0.1",
          "port=" + std::to_string(port), "sync=false", "async=false"};
}

// The search moves on by one character after a match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t Count(const std::string& text, const std::string& fragment) {
  std::size_t n = 0;
  for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

// One sender and its tally. After a restart it passes through two states before it is judged
// again: restarted is set until it is first heard, then heard_before stays false for at least one
// more round.
struct Source {
  unsigned session = 0;
  int port = 0;
  int frequency = 0;
  std::unique_ptr<ChildProcess> sender;
  bool heard_before = false;
  // Heard and broken are counted separately: a second can have the right tone and level and still
  // hold a break.
  std::uint64_t seconds_judged = 0, seconds_heard = 0, seconds_broken = 0;
  std::optional<std::chrono::steady_clock::time_point> restarted;
};

}  // namespace

// The order matters: the inbound streams, captures, outbound streams and routes are all in place
// before the first sender starts, so the time to the first sound holds no setup calls. Exit code 2
// means GStreamer is missing, 1 a failed setup or a failed soak, 0 a pass.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it happens, also into a file
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  const unsigned count = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 32;
  const std::string log_file = argc > 3 ? argv[3] : "soak-engine.log";
  struct stat st {};
  if (::stat(kGst, &st) != 0) {
    std::fprintf(stderr, "%s is missing (scripts/packages/gstreamer.txt)\n", kGst);
    return 2;
  }
  orvex::testing::RunningEngine engine("[audio_tuning]\nplayout_delay_ms = 40\n");
  if (!engine.WaitAudioStarted()) {
    std::fprintf(stderr, "the engine did not start:\n%s\n", engine.Log().c_str());
    return 1;
  }
  auto channel = engine.Channel();
  auto inbound = audio_worker::InboundStreamService::NewStub(channel);
  auto outbound = audio_worker::OutboundAudioService::NewStub(channel);

  std::vector<Source> sources(count);
  audio_worker::AddInboundAudioStreamsRequest add_in;
  for (unsigned i = 0; i < count; ++i) {
    Source& s = sources[i];
    // Inbound ids count from 100 and outbound ids from 200; with 32 senders that is 100 to 131 and
    // 200 to 203.
    s.session = 100 + i;
    s.port = orvex::testing::FreePort(SOCK_DGRAM);
    // Neighbours are 53 Hz apart, while heard() accepts 1% either way. With 32 senders the highest
    // tone is 1943 Hz and its band 19.4 Hz, so a channel that carries a neighbour's tone is not
    // taken for the right one.
    s.frequency = 300 + 53 * static_cast<int>(i);
    auto* in = add_in.add_inbound_streams();
    in->set_session_id(s.session);
    in->mutable_remote_address()->set_ip_address("127.0.0.1");
    in->mutable_remote_address()->set_port(s.port);
    in->mutable_remote_address()->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
    in->mutable_remote_address()->set_clock_reference(audio_worker::CLOCK_REFERENCE_INDEPENDENT);
    in->set_number_of_channels(1);
    in->set_sample_rate(48000);
    in->set_codec(audio_worker::CODEC_L24);
    in->set_packet_time(audio_worker::PACKETTIME_1MS);
  }
  {
    audio_worker::AddInboundAudioStreamsResponse response;
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context, 30s);
    if (!inbound->AddInboundAudioStreams(&context, add_in, &response).ok()) return 1;
    // A call that went through says nothing about the single streams; each has its own status in
    // the answer.
    for (int status : response.status()) {
      if (status != audio_worker::AUDIO_ACTION_STATUS_SUCCESS) {
        std::fprintf(stderr, "an inbound stream was refused:\n%s\n", engine.Log().c_str());
        return 1;
      }
    }
  }
  // Rounds up: 32 senders need 4 outbound streams, and 33 need (33 + 7) / 8 = 5, the last with one
  // channel.
  const unsigned outbounds = (count + kPerOutbound - 1) / kPerOutbound;
  std::vector<std::unique_ptr<RtpCapture>> captures;
  for (unsigned o = 0; o < outbounds; ++o) {
    const unsigned channels = std::min(kPerOutbound, count - o * kPerOutbound);
    // The capture comes before its outbound stream because the stream is given the capture's port
    // as its destination.
    captures.push_back(std::make_unique<RtpCapture>(channels));
    audio_worker::AddOutboundAudioStreamsRequest add_out;
    auto* out = add_out.add_streams();
    out->set_session_id(200 + o);
    out->set_number_of_channels(static_cast<int>(channels));
    out->set_sample_rate(48000);
    out->set_codec(audio_worker::CODEC_L24);
    out->set_packet_time(audio_worker::PACKETTIME_1MS);
    out->set_session_version(1);
    auto* d = out->add_destination_addresses();
    d->set_ip_address("127.0.0.1");
    d->set_port(captures.back()->port());
    d->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
    audio_worker::AddOutboundAudioStreamsResponse added;
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context, 30s);
    if (!outbound->AddOutboundAudioStreams(&context, add_out, &added).ok()) return 1;
    audio_worker::AddSourceChannelsToOutboundAudioStreamRequest routes;
    for (unsigned c = 0; c < channels; ++c) {
      auto* a = routes.add_associations();
      a->mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_INBOUND_CHANNEL);
      // Sender i lands on outbound i / 8, channel i % 8: sender 13 is channel 5 of the second
      // outbound. heard() uses the same division to find it, so the two must change together.
      a->mutable_source_channel()->set_session_id(sources[o * kPerOutbound + c].session);
      a->mutable_source_channel()->set_channel_index(0);
      a->mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
      a->mutable_destination_channel()->set_session_id(200 + o);
      a->mutable_destination_channel()->set_channel_index(static_cast<int>(c));
      a->set_gain(0);
    }
    audio_worker::AddSourceChannelsToOutboundAudioStreamResponse routed;
    grpc::ClientContext route_context;
    orvex::testing::CallDeadline(route_context);
    if (!outbound->AddSourceChannelsToOutboundAudioStream(&route_context, routes, &routed).ok()) return 1;
  }
  const auto began = std::chrono::steady_clock::now();
  for (Source& s : sources) s.sender = std::make_unique<ChildProcess>(kGst, Sender(s.frequency, s.port));
  std::printf("%u senders started; waiting for their first calibration round\n", count);

  // The first round: until every sender is heard (at most 90 s).
  auto heard = [&](unsigned i, bool& broken) {
    RtpCapture& capture = *captures[i / kPerOutbound];
    const std::size_t total = capture.frames(), n = static_cast<std::size_t>(kRate);
    const auto x = capture.Channel(i % kPerOutbound, total > n ? total - n : 0, n);
    const double f = orvex::testing::ToneFrequency(x, 0, x.size(), kRate);
    const double rms = orvex::testing::ToneRms(x, 0, x.size());
    broken = RtpCapture::SineBreaks(x, sources[i].frequency, kRate, 1e-3) > 0;
    return x.size() == n && std::fabs(f - sources[i].frequency) < 0.01 * sources[i].frequency && rms > 0.3;
  };
  double first_all_heard_s = -1;
  while (std::chrono::steady_clock::now() - began < 90s) {
    std::this_thread::sleep_for(1s);
    // Senders must all be heard in the same round; one heard earlier and lost again does not
    // count. Breaks are ignored in this phase.
    unsigned n = 0;
    for (unsigned i = 0; i < count; ++i) {
      bool broken = false;
      n += heard(i, broken);
    }
    if (n == count) {
      first_all_heard_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      break;
    }
  }
  if (first_all_heard_s < 0) {
    std::printf("not every sender was heard within 90 s\n%s\n", engine.Log().c_str());
    return 1;
  }
  std::printf("all %u heard %.1f s after the senders started\n", count, first_all_heard_s);
  for (Source& s : sources) s.heard_before = true;

  std::vector<double> recoveries;
  unsigned restarts = 0, next_restart = 0;
  // Lines logged up to here belong to the first calibration and are subtracted at the end.
  const std::uint64_t log_too_slow = Count(engine.Log(), "too slow (backup only)");
  const auto soak_start = std::chrono::steady_clock::now();
  auto last_restart = soak_start;
  // The captures have been counting since the outbound streams were added, so their totals so far
  // are kept and only the growth during the soak is reported.
  std::vector<std::uint64_t> breaks_before, jumps_before;
  for (auto& c : captures) {
    breaks_before.push_back(c->sequence_breaks());
    jumps_before.push_back(c->timestamp_jumps());
  }
  // Judging takes time on top of the one-second sleep, so a round lasts a little over a second and
  // some audio between two windows may go unjudged. A round with a restart sleeps a second longer
  // for every sender.
  while (std::chrono::steady_clock::now() - soak_start < std::chrono::duration<double>(minutes * 60)) {
    std::this_thread::sleep_for(1s);
    const auto now = std::chrono::steady_clock::now();
    if (now - last_restart >= 60s) {
      last_restart = now;
      // Senders take turns in order. At one restart a minute, a run of ten minutes gets no further
      // than the first ten of them.
      Source& s = sources[next_restart++ % count];
      // The old process is dropped before the pause, so the stream gets a real second without
      // packets and two senders never feed one port.
      s.sender.reset();
      std::this_thread::sleep_for(1s);
      s.sender = std::make_unique<ChildProcess>(kGst, Sender(s.frequency, s.port));
      // Taken after the new process is launched, so a recovery time leaves out the second of
      // silence but includes the start of GStreamer.
      s.restarted = std::chrono::steady_clock::now();
      s.heard_before = false;
      ++restarts;
      std::printf("%.0f s: restarted sender %u (%d Hz)\n",
                  std::chrono::duration<double>(now - soak_start).count(), s.session, s.frequency);
    }
    for (unsigned i = 0; i < count; ++i) {
      Source& s = sources[i];
      bool broken = false;
      const bool is_heard = heard(i, broken);
      if (s.restarted) {
        if (is_heard) {
          // Checked once a round and only when the whole last second passes, so the time includes
          // filling that window and comes in steps of about a second. A sender not heard again
          // before the run ends adds no entry, which fails the verdict.
          recoveries.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - *s.restarted).count());
          s.restarted.reset();
        }
        continue;  // still calibrating after its restart
      }
      if (!s.heard_before) {  // the first second after the recovery holds the silence before it
        s.heard_before = is_heard;
        continue;
      }
      ++s.seconds_judged;
      s.seconds_heard += is_heard;
      s.seconds_broken += broken;
      if (broken || !is_heard) {
        std::printf("%.0f s: sender %u (%d Hz) %s in its last second\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - soak_start).count(), s.session,
                    s.frequency, is_heard ? "had a break" : "was not heard");
      }
    }
  }

  std::uint64_t judged = 0, heard_total = 0, broken_total = 0;
  unsigned never_missed = 0;
  for (const Source& s : sources) {
    judged += s.seconds_judged;
    heard_total += s.seconds_heard;
    broken_total += s.seconds_broken;
    // Seconds between a restart and the recovery are not judged, so a restarted sender can still
    // count as never missed.
    never_missed += s.seconds_heard == s.seconds_judged && s.seconds_broken == 0;
    if (s.seconds_heard != s.seconds_judged || s.seconds_broken != 0) {
      std::printf("sender %u (%d Hz): heard %llu of %llu s, %llu s with a break\n", s.session, s.frequency,
                  static_cast<unsigned long long>(s.seconds_heard), static_cast<unsigned long long>(s.seconds_judged),
                  static_cast<unsigned long long>(s.seconds_broken));
    }
  }
  std::uint64_t sequence_breaks = 0, timestamp_jumps = 0;
  for (std::size_t o = 0; o < captures.size(); ++o) {
    sequence_breaks += captures[o]->sequence_breaks() - breaks_before[o];
    timestamp_jumps += captures[o]->timestamp_jumps() - jumps_before[o];
  }
  // The report takes minimum, median and maximum by position, so this must be sorted first. With
  // an even number the median is the upper of the middle two: of 10 values, the sixth.
  std::sort(recoveries.begin(), recoveries.end());
  // One copy of the log serves both the file and the counts below, so the two agree. If the file
  // cannot be opened, the report goes on without it.
  const std::string log = engine.Log();
  if (std::FILE* out = std::fopen(log_file.c_str(), "w")) {
    std::fwrite(log.data(), 1, log.size(), out);
    std::fclose(out);
    std::printf("engine log: %s\n", log_file.c_str());
  }
  std::printf("\nsoak of %.1f min, %u independent senders, %u outbound streams:\n", minutes, count, outbounds);
  std::printf("  first calibration: all heard after %.1f s\n", first_all_heard_s);
  // A run too short to judge a second prints 0% instead of dividing by zero.
  std::printf("  sender-seconds judged %llu, heard %llu (%.3f%%), with a break in the sine %llu\n",
              static_cast<unsigned long long>(judged), static_cast<unsigned long long>(heard_total),
              judged ? 100.0 * heard_total / judged : 0.0, static_cast<unsigned long long>(broken_total));
  std::printf("  senders never missed: %u of %u\n", never_missed, count);
  std::printf("  restarts %u, heard again %zu; after min %.1f s, median %.1f s, max %.1f s\n", restarts,
              recoveries.size(), recoveries.empty() ? 0.0 : recoveries.front(),
              recoveries.empty() ? 0.0 : recoveries[recoveries.size() / 2], recoveries.empty() ? 0.0 : recoveries.back());
  std::printf("  outbound packets missing at the captures: %llu; timestamp jumps (audio a sending thread skipped): %llu\n",
              static_cast<unsigned long long>(sequence_breaks), static_cast<unsigned long long>(timestamp_jumps));
  // These fragments have to match the engine's log wording exactly; after a change of wording
  // there the count drops to zero without an error. Only the "too slow" count leaves out the time
  // before the soak, the others cover the whole log.
  std::printf("  log: %zu \"too slow\" legs, %zu timeline jumps, %zu send threads falling behind, %zu that ran late "
              "and caught up\n",
              Count(log, "too slow (backup only)") - log_too_slow, Count(log, "]: every packet for "),
              Count(log, "from falling behind"), Count(log, "the sending thread ran late, not the clock"));
  // An inbound offset that grew is an audio jump the calibration announces: a
  // round whose fastest delay rose by the grow threshold moves the stream.
  std::printf("  log: %zu inbound media clock offsets grew (each an announced jump of that stream's audio)\n",
              Count(log, "applied (grew, expect an audio jump)"));
  // Only the judged seconds and the recoveries decide the verdict. Missing packets, timestamp
  // jumps and the log counts are printed for the reader and fail nothing by themselves.
  const bool ok = heard_total == judged && broken_total == 0 && recoveries.size() == restarts;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
