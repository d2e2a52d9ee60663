// Where a commit's time goes: commits through a three-node Raft cluster with
// mutual TLS on loopback (the nodes run in this process, each with its own
// loop, transport and folder; the leader commits from one, eight or 32
// threads at once), beside what one commit is made of, measured in the same
// run:
//   - the floor: one synced append of an entry's size (each of the leader and
//     a follower makes one before the answer, the leader's while the entries
//     travel) and one round trip of the peer transport on loopback (a
//     follower's answer comes back over one);
//   - the steps around them: a task handed to the Raft loop and its answer
//     back (the proposal and the answer), and one applied entry of the mesh
//     state store, in memory and with its file written as each change used to
//     write it.
// Reported: commits per second, the median and 99th-percentile latency of one
// commit, and for the floor and the steps their time per operation.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <future>
#include <optional>

#include "mesh/raft/MeshStateStore.h"
#include "mesh/raft/RaftLoop.h"
#include "mesh/raft/RaftMember.h"
#include "mesh/raft/RaftPeerTransport.h"
#include "mesh/raft/RaftWorker.h"
#include "mesh_state.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

void Run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

audio_worker::MeshEntry Entry(int k) {
  audio_worker::MeshEntry entry;
  // Instances that are no member of the cluster: the members' own
  // identities decide what their certificates must name.
  entry.mutable_set_member_identity()->set_instance_id(1000 + k % 64);
  entry.mutable_set_member_identity()->set_core_uri("orvex://bench/" + std::to_string(k));
  return entry;
}

// The cluster, made once for every benchmark of the run.
class Cluster {
 public:
  static Cluster& Instance() {
    static Cluster cluster;
    return cluster;
  }
  RaftWorker* leader() const { return ready_ ? nodes_[0].get() : nullptr; }
  const std::string& folder() const { return dir_; }
  int base_port() const { return base_port_; }
  RaftPeerTransport::Tls tls() const { return {dir_ + "/node.crt", dir_ + "/node.key", dir_ + "/ca.crt"}; }

  ~Cluster() {
    for (auto& node : nodes_) node->Stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  Cluster() : dir_(std::filesystem::temp_directory_path() / ("raft-bench-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir_);
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 ";
    Run("openssl req -x509 " + ec + "-subj /CN=bench-ca -keyout " + dir_ + "/ca.key -out " + dir_ + "/ca.crt");
    // The nodes' certificate names a core, as a lone node wants of the one
    // that invites it.
    Run("openssl req " + ec + "-subj /CN=node -addext subjectAltName=URI:urn:orvex:core:bench -keyout " + dir_ +
        "/node.key -out " + dir_ + "/node.csr && openssl x509 -req -in " + dir_ + "/node.csr -CA " + dir_ +
        "/ca.crt -CAkey " + dir_ + "/ca.key -CAcreateserial -copy_extensions copy -days 2 -out " + dir_ + "/node.crt");
    const int base_port = base_port_;
    for (int i = 0; i < 3; ++i) {
      RaftWorker::Options options;
      options.raft_server_id = i + 1;
      options.port = base_port + i;
      options.endpoint = "127.0.0.1:" + std::to_string(options.port);
      options.data_dir = dir_ + "/node" + std::to_string(i);
      options.cert_file = dir_ + "/node.crt";
      options.key_file = dir_ + "/node.key";
      options.ca_file = dir_ + "/ca.crt";
      options.aux = RaftMember::MakeAux("bench" + std::to_string(i), options.endpoint, {}, false);
      nodes_.push_back(std::make_unique<RaftWorker>());
      if (!nodes_.back()->Start(options)) return;
    }
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    while (!nodes_[0]->IsLeader() && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!nodes_[0]->IsLeader()) return;
    for (int i = 1; i < 3; ++i)
      if (nodes_[0]->AddServer(i + 1, "127.0.0.1:" + std::to_string(base_port + i), "") != RaftWorker::Done) return;
    ready_ = true;
  }

  std::string dir_;
  const int base_port_ = 27100 + getpid() % 1000 * 4;
  std::vector<std::unique_ptr<RaftWorker>> nodes_;
  bool ready_ = false;
};

// Latencies of every thread of one benchmark, reported by thread 0 once all
// threads have handed theirs in.
struct Latencies {
  std::mutex lock;
  std::vector<double> ms;
  int handed_in = 0;
};

void Report(benchmark::State& state, Latencies& all) {
  std::lock_guard hold(all.lock);
  if (all.ms.empty()) {
    all.handed_in = 0;
    return;
  }
  std::sort(all.ms.begin(), all.ms.end());
  const auto at = [&](double q) { return all.ms[static_cast<std::size_t>(q * static_cast<double>(all.ms.size() - 1))]; };
  state.counters["median_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  all.ms.clear();
  all.handed_in = 0;
}

void BM_Commit(benchmark::State& state) {
  static Latencies all;
  static std::atomic<int> next{0};
  RaftWorker* leader = Cluster::Instance().leader();
  if (leader == nullptr) {
    state.SkipWithError("the three-node cluster did not form");
    return;
  }
  std::vector<double> mine;
  for (auto _ : state) {
    const auto before = Clock::now();
    if (!leader->CommitMeshEntry(Entry(next.fetch_add(1)), nullptr)) {
      state.SkipWithError("a commit failed");
      break;
    }
    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
  }
  state.SetItemsProcessed(state.iterations());
  {
    std::lock_guard hold(all.lock);
    all.ms.insert(all.ms.end(), mine.begin(), mine.end());
    ++all.handed_in;
  }
  if (state.thread_index() != 0) return;
  for (;;) {
    {
      std::lock_guard hold(all.lock);
      if (all.handed_in >= state.threads()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Report(state, all);
}
BENCHMARK(BM_Commit)->Threads(1)->Threads(8)->Threads(32)->Iterations(400)->UseRealTime();

void BM_FloorSyncedAppend(benchmark::State& state) {
  const std::string path = Cluster::Instance().folder() + "/floor.bin";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const std::string bytes = Entry(0).SerializeAsString() + std::string(48, '\0');  // the entry and its header
  for (auto _ : state) {
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fdatasync(fd) != 0) {
      state.SkipWithError("the append failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
}
BENCHMARK(BM_FloorSyncedAppend)->UseRealTime();

// One message of an entry's size to a peer over the Raft transport (mutual
// TLS on loopback, as the cluster's) and its answer.
void BM_FloorTransportRoundTrip(benchmark::State& state) {
  Cluster& cluster = Cluster::Instance();
  RaftPeerTransport::Handlers echo;
  echo.admit = [](std::uint64_t, const RaftPeerTransport::Caller&, std::uint32_t) { return true; };
  echo.node = [](std::uint64_t, const RaftPeerTransport::Caller&, std::string body,
                 std::function<void(std::string)> reply) { reply(std::move(body)); };
  const int port = cluster.base_port() + 3;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  RaftPeerTransport server(2, address, cluster.tls(), echo);
  RaftPeerTransport client(1, "127.0.0.1:1", cluster.tls(), {});
  if (!server.Listen(port, false)) {
    state.SkipWithError("the echo port could not be bound");
    return;
  }
  const std::string body = Entry(0).SerializeAsString();
  const auto once = [&] {
    std::promise<bool> answered;
    auto future = answered.get_future();
    client.Send(2, address, RaftPeerTransport::kNodeMessage, body,
                [&answered](std::optional<std::string> reply) { answered.set_value(reply.has_value()); });
    return future.get();
  };
  if (!once()) {
    state.SkipWithError("the echo did not answer");
    return;
  }
  for (auto _ : state) {
    if (!once()) {
      state.SkipWithError("a round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  client.Shutdown();
  server.Shutdown();
}
BENCHMARK(BM_FloorTransportRoundTrip)->UseRealTime();

// A task handed to a running Raft loop from another thread and its answer
// back: what a proposal and its answer cost beside the protocol.
void BM_StepLoopHop(benchmark::State& state) {
  RaftLoop loop;
  loop.Start();
  for (auto _ : state) {
    std::promise<void> done;
    auto future = done.get_future();
    loop.Post([&done] { done.set_value(); });
    future.wait();
  }
  state.SetItemsProcessed(state.iterations());
  loop.Stop();
}
BENCHMARK(BM_StepLoopHop)->UseRealTime();

// One committed entry applied to the mesh state store: in memory (as the
// loop applies a round's entries before it answers them), and with the state
// file written for the entry (as every apply used to before the answer).
void BM_StepApply(benchmark::State& state) {
  const bool with_file = state.range(0) != 0;
  MeshStateStore store(with_file ? Cluster::Instance().folder() + "/apply_state.bin" : std::string());
  // A state of a mesh of some size: 64 member identities.
  std::uint64_t index = 0;
  for (int k = 0; k < 64; ++k) {
    audio_worker::MeshEntry entry;
    entry.mutable_set_member_identity()->set_instance_id(k + 1);
    entry.mutable_set_member_identity()->set_core_uri("urn:orvex:core:bench-" + std::to_string(k));
    store.ApplyEntry(++index, MeshStateStore::EncodeEntry(entry));
  }
  int k = 0;
  for (auto _ : state) store.ApplyEntry(++index, MeshStateStore::EncodeEntry(Entry(k++)));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(with_file ? "state file written" : "in memory");
}
BENCHMARK(BM_StepApply)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
