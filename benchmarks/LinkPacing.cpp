// Link-test load pacing over a veth pair between two network namespaces: for
// each offered rate up to 1000 Mb/s, one link session sends 1200-byte load for
// 3 s while the other receives it; the counters give the rate sent and
// received, the loss and the CPU share of the sending (pacing) thread and of
// the whole process. Beside it, the ceiling: unpaced sendto() of the same
// datagrams over the same link. Needs root (it makes the namespaces).

#include <sys/resource.h>
#include <time.h>

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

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


// One pair of namespaces for the whole run.
NetworkNamespacePair& Net() {
  static NetworkNamespacePair net;
  return net;
}

int NextPort() {
  static int port = 47100;
  port += 2;
  return port;
}

void BM_PacedLoad(benchmark::State& state) {
  orvex::log::SetMinLogLevel(orvex::log::LogSeverity::kError);
  auto& net = Net();
  if (!net.Available()) {
    state.SkipWithError(("no namespaces: " + net.WhyNot()).c_str());
    return;
  }
  const double mbps = static_cast<double>(state.range(0));
  for (auto _ : state) {
    const int port = NextPort();
    auto sender = OpenIn(net, true, {NetworkNamespacePair::kA1, port, {NetworkNamespacePair::kB, port + 1}});
    auto receiver = OpenIn(net, false, {NetworkNamespacePair::kB, port + 1, {NetworkNamespacePair::kA1, port}});
    if (!sender || !receiver) {
      state.SkipWithError("could not open the channels");
      return;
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
    state.counters["sent_Mbps"] = sent[0].sent().average_mbps();
    state.counters["received_Mbps"] = results[0].received().average_mbps();
    state.counters["loss"] = results[0].received().loss();
    // The phase lasts 3 s of the run's wall time.
    state.counters["pacing_cpu_pct"] = pacing_cpu / 3.0 * 100.0;
    state.counters["process_cpu_pct"] = process_cpu / wall * 100.0;
  }
}
BENCHMARK(BM_PacedLoad)->Arg(10)->Arg(100)->Arg(250)->Arg(500)->Arg(750)->Arg(1000)->Iterations(1)->UseRealTime();

// The ceiling: one thread in side a sends the same 1200-byte datagrams with
// plain sendto() as fast as the link takes them for 1 s; side b counts them.
void BM_CeilingUnpacedSendto(benchmark::State& state) {
  auto& net = Net();
  if (!net.Available()) {
    state.SkipWithError(("no namespaces: " + net.WhyNot()).c_str());
    return;
  }
  const int port = NextPort();
  auto open_in = [&](bool a, const char* address, int bind_port) {
    int fd = -1;
    std::thread([&] {
      if (!(a ? net.EnterA() : net.EnterB())) return;
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(static_cast<std::uint16_t>(bind_port));
      inet_pton(AF_INET, address, &local.sin_addr);
      if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        fd = -1;
      }
    }).join();
    return fd;
  };
  const int send_fd = open_in(true, NetworkNamespacePair::kA1, port);
  const int receive_fd = open_in(false, NetworkNamespacePair::kB, port + 1);
  if (send_fd < 0 || receive_fd < 0) {
    state.SkipWithError("could not open the sockets");
    return;
  }
  timeval timeout{0, 200000};
  setsockopt(receive_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  int buffer = 8 << 20;
  setsockopt(receive_fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(static_cast<std::uint16_t>(port + 1));
  inet_pton(AF_INET, NetworkNamespacePair::kB, &destination.sin_addr);
  std::atomic<bool> sending{true};
  std::uint64_t received = 0;
  std::thread counter([&] {
    char datagram[2048];
    // Ends at the first 200 ms time-out once the sender has stopped.
    for (;;) {
      if (recv(receive_fd, datagram, sizeof datagram, 0) > 0) {
        ++received;
      } else if (!sending.load()) {
        break;
      }
    }
  });
  char payload[1200] = {};
  std::uint64_t sent = 0;
  for (auto _ : state) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
      if (sendto(send_fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&destination), sizeof destination) ==
          static_cast<ssize_t>(sizeof payload)) {
        ++sent;
      }
    }
  }
  sending.store(false);
  counter.join();
  close(send_fd);
  close(receive_fd);
  state.counters["sent_Mbps"] = static_cast<double>(sent) * 1200 * 8 / 1e6;
  state.counters["received_Mbps"] = static_cast<double>(received) * 1200 * 8 / 1e6;
}
BENCHMARK(BM_CeilingUnpacedSendto)->Iterations(1)->UseRealTime();

}  // namespace
