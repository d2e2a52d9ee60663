// A Raft node process for the multi-process tests and the benchmark: runs
// RaftWorker as the engine does, with options from its arguments, and takes
// one command per line on its standard input, answering one line each.
//
//   raft_node <id> <endpoint> <port> <data_dir> [--tls cert key ca] [--election MS]
//             [--heartbeat MS] [--snapshot N] [--trailing N] [--verbose]
//   (--verbose: the consensus library's trace lines in the log as well)
//   commit <instance> <uri>   -> "commit ok <index>" | "commit error <text>"
//   add <id> <endpoint>       -> "add <result code>"
//   addpair <id> <ep> <id> <ep> -> "addpair <code> <code>" (both at once)
//   remove <id>               -> "remove <result code>"
//   status                    -> "status leader=<id> self=<0|1> term=<t> commit=<i> members=<a,b,..>
//                                voters=<a,b,..> removed=<0|1>" (voters: the
//                                members that vote, as this node's
//                                configuration says)
//   state                     -> "state <hex of the mesh state's bytes>"
//   flood <callers>           -> "flood started": that many threads commit
//                                one new member identity after another
//                                (instance id n, "orvex://flood/<n>"), every
//                                other one through the asynchronous commit
//                                the engine's API answers from
//   halt                      -> "halt <acknowledged> <refused> <ids>":
//                                ends the flood; ids lists each acknowledged n
//   flooded                   -> "flooded <ids>": each n whose identity the
//                                mesh state holds as the flood wrote it
//   yield | reset | quit

#include <atomic>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <sstream>
#include <string>
#include <thread>

#include "mesh/raft/MeshStateStore.h"
#include "mesh/raft/RaftMember.h"
#include "mesh/raft/RaftWorker.h"
#include "config/delta/ProtoEquals.h"
#include "logging/Log.h"
#include "mesh_state.pb.h"

namespace {

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string FloodUri(std::int32_t n) { return "orvex://flood/" + std::to_string(n); }

// Callers committing new entries as fast as the node answers them.
class Flood {
 public:
  void Start(RaftWorker& worker, int callers) {
    stop_ = false;
    for (int t = 0; t < callers; ++t) {
      threads_.emplace_back([this, &worker, t, callers] {
        for (std::int32_t n = t + 1; !stop_.load(); n += callers) {
          audio_worker::MeshEntry entry;
          entry.mutable_set_member_identity()->set_instance_id(n);
          entry.mutable_set_member_identity()->set_core_uri(FloodUri(n));
          const bool acknowledged = t % 2 == 0 ? worker.CommitMeshEntry(entry, nullptr).has_value()
                                               : CommitAsync(worker, entry);
          std::lock_guard hold(lock_);
          if (acknowledged) {
            acknowledged_.push_back(n);
          } else {
            ++refused_;
          }
        }
      });
    }
  }
  std::string Halt() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    std::lock_guard hold(lock_);
    std::string out = std::to_string(acknowledged_.size()) + " " + std::to_string(refused_);
    for (const std::int32_t n : acknowledged_) out += " " + std::to_string(n);
    return out;
  }

 private:
  // Whether the asynchronous commit answered with an index.
  static bool CommitAsync(RaftWorker& worker, const audio_worker::MeshEntry& entry) {
    auto answer = std::make_shared<std::promise<bool>>();
    auto committed = answer->get_future();
    worker.CommitMeshEntryAsync(entry, [answer](std::optional<std::uint64_t> index, const std::string&) {
      answer->set_value(index.has_value());
    });
    return committed.get();
  }

  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex lock_;
  std::vector<std::int32_t> acknowledged_;
  std::size_t refused_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: raft_node <id> <endpoint> <port> <data_dir> [cert key ca]\n";
    return 2;
  }
  RaftWorker::Options options;
  options.raft_server_id = std::stoi(argv[1]);
  options.endpoint = argv[2];
  options.port = std::stoi(argv[3]);
  options.data_dir = argv[4];
  RaftWorker::Timing timing;
  for (int i = 5; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--tls" && i + 3 < argc) {
      options.cert_file = argv[++i];
      options.key_file = argv[++i];
      options.ca_file = argv[++i];
    } else if (flag == "--election" && i + 1 < argc) {
      timing.election_timeout_ms = static_cast<unsigned>(std::stoul(argv[++i]));
    } else if (flag == "--heartbeat" && i + 1 < argc) {
      timing.heartbeat_ms = static_cast<unsigned>(std::stoul(argv[++i]));
    } else if (flag == "--snapshot" && i + 1 < argc) {
      timing.snapshot_threshold = static_cast<unsigned>(std::stoul(argv[++i]));
    } else if (flag == "--verbose") {
      orvex::log::SetVLogLevel(1);
    } else if (flag == "--trailing" && i + 1 < argc) {
      timing.snapshot_trailing = static_cast<unsigned>(std::stoul(argv[++i]));
    }
  }
  options.aux = RaftMember::MakeAux("node" + std::string(argv[1]), options.endpoint, {}, false);

  RaftWorker worker;
  worker.SetTiming(timing);
  if (!worker.Start(options)) {
    std::cout << "start failed" << std::endl;
    return 1;
  }
  std::cout << "started" << std::endl;
  Flood flood;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "commit") {
      int instance = 0;
      std::string uri;
      in >> instance >> uri;
      audio_worker::MeshEntry entry;
      entry.mutable_set_member_identity()->set_instance_id(instance);
      entry.mutable_set_member_identity()->set_core_uri(uri);
      std::string error;
      const auto index = worker.CommitMeshEntry(entry, &error);
      if (index) {
        std::cout << "commit ok " << *index << std::endl;
      } else {
        std::cout << "commit error " << error << std::endl;
      }
    } else if (command == "add") {
      int id = 0;
      std::string endpoint;
      in >> id >> endpoint;
      std::cout << "add " << worker.AddServer(id, endpoint, RaftMember::MakeAux("node" + std::to_string(id), endpoint, {}, false))
                << std::endl;
    } else if (command == "addpair") {
      int first = 0;
      int second = 0;
      std::string first_endpoint;
      std::string second_endpoint;
      in >> first >> first_endpoint >> second >> second_endpoint;
      int second_code = 0;
      std::thread other([&] {
        second_code = worker.AddServer(second, second_endpoint, RaftMember::MakeAux("node" + std::to_string(second), second_endpoint, {}, false));
      });
      const int first_code = worker.AddServer(first, first_endpoint, RaftMember::MakeAux("node" + std::to_string(first), first_endpoint, {}, false));
      other.join();
      std::cout << "addpair " << first_code << " " << second_code << std::endl;
    } else if (command == "remove") {
      int id = 0;
      in >> id;
      std::cout << "remove " << worker.RemoveServer(id) << std::endl;
    } else if (command == "status") {
      std::string members;
      std::string voters;
      for (const RaftMember& member : worker.GetMembers()) {
        members += (members.empty() ? "" : ",") + std::to_string(member.id);
        if (member.voter) voters += (voters.empty() ? "" : ",") + std::to_string(member.id);
      }
      std::cout << "status leader=" << worker.GetLeaderId() << " self=" << (worker.IsLeader() ? 1 : 0)
                << " term=" << worker.GetTerm() << " commit=" << worker.CommitIndex() << " members=" << members
                << " voters=" << voters << " removed=" << (worker.removed() ? 1 : 0) << std::endl;
    } else if (command == "state") {
      audio_worker::MeshState state = worker.GetMeshState();
      state.set_applied_index(0);
      std::cout << "state " << Hex(proto_equals::DeterministicBytes(state)) << std::endl;
    } else if (command == "flood") {
      int callers = 1;
      in >> callers;
      flood.Start(worker, callers);
      std::cout << "flood started" << std::endl;
    } else if (command == "halt") {
      std::cout << "halt " << flood.Halt() << std::endl;
    } else if (command == "flooded") {
      std::string out = "flooded";
      const audio_worker::MeshState state = worker.GetMeshState();
      for (const auto& [n, uri] : state.member_core_uris()) {
        if (uri == FloodUri(n)) out += " " + std::to_string(n);
      }
      std::cout << out << std::endl;
    } else if (command == "yield") {
      worker.YieldLeadership();
      std::cout << "yield" << std::endl;
    } else if (command == "reset") {
      std::cout << "reset " << (worker.ResetToSingleNode() ? 1 : 0) << std::endl;
    } else if (command == "quit") {
      break;
    } else {
      std::cout << "unknown " << command << std::endl;
    }
  }
  flood.Halt();
  worker.Stop();
  return 0;
}
