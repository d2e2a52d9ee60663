// Commits through a three-node Raft cluster with mutual TLS on loopback: the
// nodes run in this process (each with its own loop, transport and folder),
// the leader commits one entry after another, then eight threads commit at
// once. Prints commits per second and the median and 99th percentile latency.
//
//   raft_commit_benchmark [entries=2000]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RaftMember.h"
#include "RaftWorker.h"

namespace {

using Clock = std::chrono::steady_clock;

void Run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

audio_worker::MeshEntry Entry(int k) {
  audio_worker::MeshEntry entry;
  entry.mutable_set_member_identity()->set_instance_id(1 + k % 3);
  entry.mutable_set_member_identity()->set_core_uri("orvex://bench/" + std::to_string(k));
  return entry;
}

void Report(const char* what, std::vector<double> latencies_ms, double seconds) {
  std::sort(latencies_ms.begin(), latencies_ms.end());
  const auto at = [&](double q) { return latencies_ms[static_cast<std::size_t>(q * (latencies_ms.size() - 1))]; };
  std::printf("%s: %zu commits in %.2f s = %.0f commits/s, median %.2f ms, 99th %.2f ms\n", what,
              latencies_ms.size(), seconds, latencies_ms.size() / seconds, at(0.5), at(0.99));
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string dir = std::filesystem::temp_directory_path() / ("raft-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 ";
  Run("openssl req -x509 " + ec + "-subj /CN=bench-ca -keyout " + dir + "/ca.key -out " + dir + "/ca.crt");
  Run("openssl req " + ec + "-subj /CN=node -keyout " + dir + "/node.key -out " + dir + "/node.csr && openssl x509 -req -in " +
      dir + "/node.csr -CA " + dir + "/ca.crt -CAkey " + dir + "/ca.key -CAcreateserial -days 2 -out " + dir + "/node.crt");

  std::vector<std::unique_ptr<RaftWorker>> nodes;
  const int base_port = 27100 + getpid() % 1000;
  for (int i = 0; i < 3; ++i) {
    RaftWorker::Options options;
    options.raft_server_id = i + 1;
    options.port = base_port + i;
    options.endpoint = "127.0.0.1:" + std::to_string(options.port);
    options.data_dir = dir + "/node" + std::to_string(i);
    options.cert_file = dir + "/node.crt";
    options.key_file = dir + "/node.key";
    options.ca_file = dir + "/ca.crt";
    options.aux = RaftMember::MakeAux("bench" + std::to_string(i), options.endpoint, {}, false);
    nodes.push_back(std::make_unique<RaftWorker>());
    if (!nodes.back()->Start(options)) return 1;
  }
  while (!nodes[0]->IsLeader()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 1; i < 3; ++i) {
    if (nodes[0]->AddServer(i + 1, "127.0.0.1:" + std::to_string(base_port + i), "") != RaftWorker::Done) return 1;
  }

  std::vector<double> latencies;
  auto start = Clock::now();
  for (int k = 0; k < entries; ++k) {
    const auto before = Clock::now();
    if (!nodes[0]->CommitMeshEntry(Entry(k), nullptr)) return 1;
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
  }
  Report("one at a time", latencies, std::chrono::duration<double>(Clock::now() - start).count());

  constexpr int kThreads = 8;
  std::vector<std::vector<double>> per_thread(kThreads);
  start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = t; k < entries; k += kThreads) {
        const auto before = Clock::now();
        if (nodes[0]->CommitMeshEntry(Entry(k), nullptr)) {
          per_thread[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  latencies.clear();
  for (const auto& list : per_thread) latencies.insert(latencies.end(), list.begin(), list.end());
  Report("eight at once", latencies, std::chrono::duration<double>(Clock::now() - start).count());

  for (auto& node : nodes) node->Stop();
  std::filesystem::remove_all(dir);
  return 0;
}
