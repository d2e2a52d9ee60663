// Link-test load pacing over a veth pair between two network namespaces: for
// each offered rate up to 1000 Mb/s, one link session sends 1200-byte load for
// 3 s while the other receives it; prints the rate sent and received, the loss
// and the CPU time of the sending (pacing) thread and of the whole process.
// Needs root. Run by hand; not part of the tests.

#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "linktest/LinkChannel.h"
#include "linktest/LinkRecord.h"
#include "linktest/LinkSession.h"
#include "logging/Logging.h"
#include "support/NetworkNamespace.h"

namespace {

using namespace orvex::linktest;

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Opens a UDP channel from inside a namespace (the socket stays in it).
std::unique_ptr<LinkChannel> OpenIn(NetworkNamespacePair& net, bool a, const UdpOpen& open) {
  std::unique_ptr<LinkChannel> channel;
  std::thread([&] {
    if (a ? net.EnterA() : net.EnterB()) {
      OpenResult result;
      channel = OpenUdp(open, result);
    }
  }).join();
  return channel;
}

SessionConfig Config(bool sends, double mbps) {
  SessionConfig config;
  config.token = RecordToken("pacing");
  PhasePlan phase;
  phase.kind = audio_worker::LINK_TEST_PHASE_SUSTAINED;
  phase.duration_ms = 3000;
  phase.send = sends;
  phase.receive = !sends;
  config.phases = {phase};
  config.rate_mode = audio_worker::LINK_TEST_RATE_MODE_MBPS;
  config.mbps = mbps;
  config.packet_size = 1200;
  config.report_interval_s = 1;
  return config;
}

}  // namespace

int main() {
  orvex::log::SetMinLogLevel(orvex::log::LogSeverity::kError);
  NetworkNamespacePair net;
  if (!net.Available()) {
    std::fprintf(stderr, "no namespaces: %s\n", net.WhyNot().c_str());
    return 1;
  }
  std::printf("%10s %10s %10s %8s %12s %12s\n", "offered", "sent", "received", "loss", "pacing CPU", "process CPU");
  int port = 47100;
  for (const double mbps : {10.0, 100.0, 250.0, 500.0, 750.0, 1000.0}) {
    auto sender = OpenIn(net, true, {NetworkNamespacePair::kA1, port, {NetworkNamespacePair::kB, port + 1}});
    auto receiver = OpenIn(net, false, {NetworkNamespacePair::kB, port + 1, {NetworkNamespacePair::kA1, port}});
    port += 2;
    if (!sender || !receiver) {
      std::fprintf(stderr, "could not open the channels\n");
      return 1;
    }
    std::atomic<bool> cancel{false};
    LinkSession sending(*sender, Config(true, mbps), cancel, {});
    LinkSession receiving(*receiver, Config(false, mbps), cancel, {});
    auto received = std::async(std::launch::async, [&] { return receiving.Run(); });
    const double process_start = ProcessCpuSeconds();
    const auto wall_start = std::chrono::steady_clock::now();
    const double thread_start = ThreadCpuSeconds();
    const auto sent = sending.Run();
    const double pacing_cpu = ThreadCpuSeconds() - thread_start;
    const auto results = received.get();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double process_cpu = ProcessCpuSeconds() - process_start;
    // The phase lasts 3 s of the run's wall time.
    std::printf("%10.1f %10.1f %10.1f %8.4f %11.0f%% %11.0f%%\n", mbps, sent[0].sent().average_mbps(),
                results[0].received().average_mbps(), results[0].received().loss(), pacing_cpu / 3.0 * 100.0,
                process_cpu / wall * 100.0);
  }
  return 0;
}
