// The Raft node in this process on loopback: start and stop rules, answers of
// a stopped node and of a node without a leader, the saved cluster, a reset
// to a cluster of one, member records, and the endpoint helpers. An
// asynchronous commit is answered once, only after its change is applied, and
// a stop answers every commit still under way. The state handler hears of
// every change once it is applied. A change whose append the disk refused is
// not in the log once the next one is committed.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mesh/raft/PeerEndpoint.h"
#include "mesh/raft/RaftMember.h"
#include "mesh/raft/RaftStoreTypes.h"
#include "mesh/raft/RaftWorker.h"
#include "mesh/raft/MeshStateStore.h"
#include "mesh/raft/WriteFileAtomically.h"
#include "mesh/raft/file_state_mgr.h"
#include "events/SystemEventManager.h"
#include "support/CapturingLogSink.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "mesh_state.pb.h"

using orvex::testing::TempFolder;

namespace {

audio_worker::MeshEntry IdentityEntry(int instance, const std::string& uri) {
  audio_worker::MeshEntry entry;
  entry.mutable_set_member_identity()->set_instance_id(instance);
  entry.mutable_set_member_identity()->set_core_uri(uri);
  return entry;
}

RaftWorker::Options OptionsIn(const TempFolder& folder, int id = 1) {
  RaftWorker::Options options;
  options.raft_server_id = id;
  options.port = orvex::testing::FreePort();
  options.endpoint = "127.0.0.1:" + std::to_string(options.port);
  options.data_dir = folder.file("raft");
  options.aux = RaftMember::MakeAux("one", "127.0.0.1:50051", {}, false);
  return options;
}

bool WaitLeader(RaftWorker& worker) {
  for (int k = 0; k < 200 && !worker.IsLeader(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return worker.IsLeader();
}

TEST(RaftWorkerNode, StoppedNodeAnswersAndRefusals) {
  RaftWorker worker;
  std::string error;
  EXPECT_FALSE(worker.CommitMeshEntry(IdentityEntry(1, "x"), &error));
  EXPECT_EQ(error, "the intramesh is not running");
  EXPECT_FALSE(worker.ProposeMeshEntry(IdentityEntry(1, "x")));
  EXPECT_EQ(worker.AddServer(2, "127.0.0.1:1", ""), RaftWorker::Failed);
  EXPECT_EQ(worker.RemoveServer(2), RaftWorker::Failed);
  EXPECT_FALSE(worker.UpdateAux(1, ""));
  EXPECT_TRUE(worker.GetMembers().empty());
  EXPECT_FALSE(worker.HasQuorumContact(1000));
  EXPECT_FALSE(worker.AppliedLeaderCommit());
  EXPECT_EQ(worker.GetLeaderId(), 0);

  TempFolder folder;
  RaftWorker::Options options = OptionsIn(folder, 0);
  EXPECT_FALSE(worker.Start(options));
  EXPECT_FALSE(worker.IsRunning());
}

TEST(RaftWorkerNode, LoneNodeLeadsCommitsAndKeepsItsStateAfterStop) {
  TempFolder folder;
  RaftWorker worker;
  RaftWorker::Options options = OptionsIn(folder);
  // TLS files named but missing: the port does not start plaintext.
  options.cert_file = folder.file("missing.crt");
  options.key_file = folder.file("missing.key");
  options.ca_file = folder.file("missing-ca.crt");
  EXPECT_NE(RaftWorker::TlsRefusal(options).find(options.cert_file), std::string::npos);
  EXPECT_FALSE(worker.Start(options));
  EXPECT_FALSE(worker.IsRunning());
  // None named: plaintext.
  options.cert_file.clear();
  options.key_file.clear();
  options.ca_file.clear();
  std::atomic<int> changes{0};
  worker.SetMeshStateChangedHandler([&] { ++changes; });
  ASSERT_TRUE(worker.Start(options));
  EXPECT_FALSE(worker.tls());
  EXPECT_FALSE(worker.Start(options));
  ASSERT_TRUE(WaitLeader(worker));
  EXPECT_EQ(worker.GetLeaderId(), 1);
  EXPECT_TRUE(worker.HasQuorumContact(0));
  EXPECT_TRUE(worker.AppliedLeaderCommit());
  std::string error;
  const auto index = worker.CommitMeshEntry(IdentityEntry(1, "orvex://one"), &error);
  ASSERT_TRUE(index) << error;
  EXPECT_GT(*index, 0u);
  // Told after the step of the loop that applied it, which may follow the answer.
  for (int k = 0; k < 200 && changes == 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(changes, 0);

  // The member record of the node itself is committed once it leads.
  for (int k = 0; k < 100 && worker.GetMembers().empty(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int k = 0; k < 100 && worker.GetMembers()[0].name.empty(); ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto members = worker.GetMembers();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].name, "one");
  EXPECT_TRUE(members[0].is_self);
  EXPECT_TRUE(worker.UpdateAux(1, options.aux));
  EXPECT_TRUE(worker.GetMemberDevices().empty());
  int id = 0;
  std::string grpc_endpoint, name;
  worker.GetLeader(id, grpc_endpoint, name);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(grpc_endpoint, "127.0.0.1:50051");

  worker.Stop();
  EXPECT_FALSE(worker.IsRunning());
  EXPECT_EQ(worker.GetMeshState().member_core_uris().at(1), "orvex://one");

  // Started again, it still leads its cluster of one and has lost nothing.
  ASSERT_TRUE(worker.Start(options));
  ASSERT_TRUE(WaitLeader(worker));
  EXPECT_EQ(worker.GetMeshState().member_core_uris().at(1), "orvex://one");
  const auto saved = RaftWorker::ReadSavedCluster(options.data_dir, 1, options.endpoint);
  EXPECT_TRUE(saved.found);
  EXPECT_EQ(saved.members, 1u);
  EXPECT_TRUE(saved.includes_self);
  // The saved cluster carries the member record.
  std::string config;
  raft_store::ReadFile(options.data_dir + "/config.bin", config);
  const auto decoded = raft_store::file_state_mgr::ParseConfig(config);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->servers.at(0).aux, options.aux);

  // A reset clears everything and starts a new cluster of one.
  ASSERT_TRUE(worker.ResetToSingleNode());
  ASSERT_TRUE(WaitLeader(worker));
  EXPECT_TRUE(worker.GetMeshState().member_core_uris().empty());
  worker.Stop();
  EXPECT_TRUE(worker.ResetToSingleNode());
  EXPECT_FALSE(worker.IsRunning());
}

// Resets at once (an operator's, the membership's after a removal, a second
// click): each runs whole, one after the other, so none clears the folder of
// the node another one has just started, nor finds it running and fails.
TEST(RaftWorkerNode, ResetsAtOnceEachEndWithARunningNodeOnItsFolder) {
  TempFolder folder;
  RaftWorker worker;
  const RaftWorker::Options options = OptionsIn(folder);
  ASSERT_TRUE(worker.Start(options));
  ASSERT_TRUE(WaitLeader(worker));
  constexpr int kResets = 6;
  std::atomic<int> succeeded{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kResets; ++i)
    callers.emplace_back([&] {
      if (worker.ResetToSingleNode()) ++succeeded;
    });
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(succeeded.load(), kResets);
  ASSERT_TRUE(worker.IsRunning());
  ASSERT_TRUE(WaitLeader(worker));
  std::string error;
  ASSERT_TRUE(worker.CommitMeshEntry(IdentityEntry(1, "orvex://after-resets"), &error)) << error;
  // What the running node committed is in its folder, and there after a restart.
  EXPECT_TRUE(std::filesystem::exists(options.data_dir + "/log.bin"));
  worker.Stop();
  ASSERT_TRUE(worker.Start(options));
  ASSERT_TRUE(WaitLeader(worker));
  EXPECT_EQ(worker.GetMeshState().member_core_uris().at(1), "orvex://after-resets");
  worker.Stop();
}

// What the answers of asynchronous commits said, by the instance each wrote.
struct CommitAnswers {
  struct Answer {
    int count = 0;
    bool committed = false;
    // Whether the mesh state held the change when its answer came.
    bool applied = false;
    std::string error;
  };
  std::mutex mutex;
  std::map<int, Answer> by_instance;

  void Commit(RaftWorker& worker, int instance) {
    const std::string uri = "orvex://async/" + std::to_string(instance);
    worker.CommitMeshEntryAsync(IdentityEntry(instance, uri),
                                [this, &worker, instance, uri](std::optional<std::uint64_t> index, const std::string& error) {
                                  const auto state = worker.GetMeshState();
                                  const auto held = state.member_core_uris().find(instance);
                                  std::lock_guard hold(mutex);
                                  Answer& answer = by_instance[instance];
                                  ++answer.count;
                                  answer.committed = index.has_value();
                                  answer.applied = held != state.member_core_uris().end() && held->second == uri;
                                  answer.error = error;
                                });
  }
  bool WaitFor(std::size_t count) {
    for (int k = 0; k < 500; ++k) {
      {
        std::lock_guard hold(mutex);
        if (by_instance.size() >= count) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST(RaftWorkerNode, AsynchronousCommitsAreAnsweredOnceAfterTheirApplyAndAllThroughAStop) {
  {
    RaftWorker stopped;
    CommitAnswers answers;
    answers.Commit(stopped, 1);
    ASSERT_EQ(answers.by_instance.size(), 1u) << "a stopped node answers at once";
    EXPECT_FALSE(answers.by_instance[1].committed);
    EXPECT_EQ(answers.by_instance[1].error, "the intramesh is not running");
  }
  TempFolder folder;
  RaftWorker worker;
  const RaftWorker::Options options = OptionsIn(folder);
  ASSERT_TRUE(worker.Start(options));
  ASSERT_TRUE(WaitLeader(worker));

  // From several threads at once, as callers of the API commit.
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  CommitAnswers answers;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t)
    callers.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) answers.Commit(worker, 10 + t * kEach + k);
    });
  for (auto& caller : callers) caller.join();
  ASSERT_TRUE(answers.WaitFor(kThreads * kEach));
  {
    std::lock_guard hold(answers.mutex);
    for (const auto& [instance, answer] : answers.by_instance) {
      EXPECT_EQ(answer.count, 1) << instance;
      EXPECT_TRUE(answer.committed) << instance << ": " << answer.error;
      EXPECT_TRUE(answer.applied) << instance << " was answered before its change was applied";
    }
  }

  // Commits still under way when the node stops are answered all the same,
  // and what was answered as committed is kept.
  CommitAnswers cut;
  for (int k = 0; k < 100; ++k) cut.Commit(worker, 1000 + k);
  worker.Stop();
  ASSERT_TRUE(cut.WaitFor(100)) << "a stop left commits unanswered";
  const auto kept = worker.GetMeshState();
  std::lock_guard hold(cut.mutex);
  for (const auto& [instance, answer] : cut.by_instance) {
    EXPECT_EQ(answer.count, 1) << instance;
    if (answer.committed) {
      EXPECT_TRUE(kept.member_core_uris().contains(instance)) << instance;
    } else {
      EXPECT_FALSE(answer.error.empty()) << instance;
    }
  }
}

// Whoever follows the mesh state is told after the changes it is told of are
// applied, and is told of the last one too: callers from several threads, so
// that steps of the loop apply several changes each and are told once.
TEST(RaftWorkerNode, TheStateHandlerIsToldOfEveryChangeAfterItsApply) {
  TempFolder folder;
  RaftWorker worker;
  ASSERT_TRUE(worker.Start(OptionsIn(folder)));
  ASSERT_TRUE(WaitLeader(worker));
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  // The highest instance the handler found applied: instances grow round by
  // round, so once every change is applied it is the last round's highest.
  std::atomic<int> seen{0};
  worker.SetMeshStateChangedHandler([&] {
    const auto state = worker.GetMeshState();
    int highest = 0;
    for (const auto& [instance, uri] : state.member_core_uris()) highest = std::max(highest, instance);
    seen = std::max(seen.load(), highest);
  });
  CommitAnswers answers;
  int last = 0;
  for (int round = 0; round < kEach; ++round) {
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) callers.emplace_back([&, t] { answers.Commit(worker, 10 + round * kThreads + t); });
    for (auto& caller : callers) caller.join();
    last = 10 + round * kThreads + kThreads - 1;
    ASSERT_TRUE(answers.WaitFor(static_cast<std::size_t>((round + 1) * kThreads)));
  }
  {
    std::lock_guard hold(answers.mutex);
    for (const auto& [instance, answer] : answers.by_instance) EXPECT_TRUE(answer.committed) << instance;
  }
  for (int k = 0; k < 200 && seen < last; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(seen, last) << "the handler was not told of the last changes";
  worker.SetMeshStateChangedHandler({});
  worker.Stop();
}

// A lone node's state file damaged while it was stopped: the start sets the
// file aside byte for byte and raises the ALARM naming it, builds the state
// again from its log, hands on only the whole state, turns the ALARM into a
// WARNING naming the kept copy once it holds it (until a reset removes the
// folder), and writes the file again whole.
TEST(RaftWorkerNode, ADamagedStateFileIsSetAsideAndTheStateBuiltAgain) {
  TempFolder folder;
  const RaftWorker::Options options = OptionsIn(folder);
  const std::string path = options.data_dir + "/mesh_state.bin";
  constexpr int kEntries = 5;
  {
    RaftWorker worker;
    worker.SetTiming({200, 40, 1000, 1000});
    ASSERT_TRUE(worker.Start(options));
    ASSERT_TRUE(WaitLeader(worker));
    std::string error;
    for (int i = 1; i <= kEntries; ++i)
      ASSERT_TRUE(worker.CommitMeshEntry(IdentityEntry(i, "urn:orvex:core:c" + std::to_string(i)), &error)) << error;
    worker.Stop();
  }
  std::string written;
  ASSERT_TRUE(raft_store::ReadFile(path, written));
  std::string garbage(written.size(), '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 2654435761u) >> 11);
  std::string flipped = written;
  flipped[flipped.size() / 2] ^= 0x10;
  struct Case {
    const char* what;
    std::string bytes;
    const char* fault;
  };
  const Case cases[] = {
      {"cut to half", written.substr(0, written.size() / 2), " is cut short: "},
      {"cut to 13 bytes", written.substr(0, 13), " is cut short: 13 bytes"},
      {"emptied", "", " is empty"},
      {"random bytes of the same length", garbage, " has no heading"},
      {"a byte in the middle flipped", flipped, " does not match its checksum"},
  };
  for (const Case& c : cases) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << c.bytes;
    }
    SystemEventManager::Instance().ResetForTesting();
    RaftWorker worker;
    worker.SetTiming({200, 40, 1000, 1000});
    std::mutex seen_lock;
    std::vector<int> seen;  // the identities of each state the handler read
    worker.SetMeshStateChangedHandler([&] {
      const int held = worker.GetMeshState().member_core_uris_size();
      std::lock_guard lock(seen_lock);
      seen.push_back(held);
    });
    ASSERT_TRUE(worker.Start(options)) << c.what;
    EXPECT_TRUE(orvex::testing::WaitUntil(
        [&] { return worker.MeshStateKnown() && worker.GetMeshState().member_core_uris_size() == kEntries; },
        std::chrono::seconds(10)))
        << c.what;
    // Just after the loop marks the state known, the ALARM becomes a WARNING
    // that still names the damaged file and its kept copy.
    const auto active = [] {
      std::optional<SystemEventManager::Event> found;
      for (const auto& event : SystemEventManager::Instance().Active(SystemEventManager::Severity::kWarning))
        if (event.condition_id == RaftWorker::kMeshStateCondition) found = event;
      return found;
    };
    EXPECT_TRUE(orvex::testing::WaitUntil(
        [&] { return active() && active()->severity == SystemEventManager::Severity::kWarning; },
        std::chrono::seconds(10)))
        << c.what;
    const std::string warning = active() ? active()->detail : "";
    std::string detail;
    for (const auto& event : SystemEventManager::Instance().Recent(SystemEventManager::Severity::kAlarm, 0)) {
      if (event.condition_id == RaftWorker::kMeshStateCondition && event.kind == SystemEventManager::Kind::kRaised)
        detail = event.detail;
    }
    EXPECT_NE(detail.find(path + c.fault), std::string::npos) << c.what << ": " << detail;
    EXPECT_NE(warning.find(path + c.fault), std::string::npos) << c.what << ": " << warning;
    EXPECT_NE(warning.find("was built again from the snapshot and the log up to index "), std::string::npos)
        << c.what << ": " << warning;
    const std::size_t kept_at = detail.find("kept as ");
    ASSERT_NE(kept_at, std::string::npos) << c.what << ": " << detail;
    const std::string aside = detail.substr(kept_at + 8, detail.find(',', kept_at) - kept_at - 8);
    std::string kept;
    EXPECT_TRUE(raft_store::ReadFile(aside, kept)) << c.what << ": " << aside;
    EXPECT_EQ(kept, c.bytes) << c.what << ": the damaged file is kept byte for byte";
    EXPECT_NE(warning.find("kept as " + aside + ", byte for byte"), std::string::npos) << c.what << ": " << warning;
    worker.Stop();
    EXPECT_TRUE(SystemEventManager::Instance().IsActive(RaftWorker::kMeshStateCondition))
        << c.what << ": the kept copy is still there after a stop";
    {
      std::lock_guard lock(seen_lock);
      for (const int held : seen) EXPECT_EQ(held, kEntries) << c.what << ": a state built part way was handed on";
    }
    std::string again;
    ASSERT_TRUE(raft_store::ReadFile(path, again)) << c.what;
    audio_worker::MeshState state;
    EXPECT_EQ(MeshStateStore::FileFault(again, state), "") << c.what;
    EXPECT_EQ(state.member_core_uris_size(), kEntries) << c.what;
    written = again;
  }
  // A reset removes the folder with the kept copies: nothing is left to name.
  RaftWorker worker;
  worker.SetOptions(options);
  ASSERT_TRUE(worker.ResetToSingleNode());
  EXPECT_FALSE(SystemEventManager::Instance().IsActive(RaftWorker::kMeshStateCondition));
}

// An append the disk refuses (log.bin made immutable, so its room cannot
// grow) fails the commit with an ERROR that names the file and the system's
// reason; the disk back, the next change commits, and after
// a restart whose mesh state is built again from the log alone (its file
// removed) the state holds what was committed and not what failed: the log
// keeps each entry at the index the consensus library gave it.
TEST(RaftWorkerNode, AnAppendTheDiskRefusedLeavesNoEntryInTheLog) {
  TempFolder folder;
  const RaftWorker::Options options = OptionsIn(folder);
  const std::string log = options.data_dir + "/log.bin";
  orvex::testing::CapturingLogSink logged;
  const auto uris = [](RaftWorker& worker) {
    std::map<std::int32_t, std::string> out;
    const audio_worker::MeshState state = worker.GetMeshState();
    for (const auto& [instance, uri] : state.member_core_uris())
      out[instance] = uri.size() > 40 ? "(long)" : uri;
    return out;
  };
  {
    RaftWorker worker;
    worker.SetTiming({200, 40, 1000, 1000});
    ASSERT_TRUE(worker.Start(options));
    ASSERT_TRUE(WaitLeader(worker));
    std::string error;
    ASSERT_TRUE(worker.CommitMeshEntry(IdentityEntry(1, "urn:orvex:core:a"), &error)) << error;
    if (std::system(("chattr +i " + log + " 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "chattr +i is not available here";
    // More than the room the file keeps past its records.
    EXPECT_FALSE(worker.CommitMeshEntry(IdentityEntry(7, "urn:orvex:core:" + std::string(3 << 20, 'x')), &error));
    EXPECT_EQ(logged.matching("RaftWorker: could not write " + log + ": ").size(), 1u);
    ASSERT_EQ(std::system(("chattr -i " + log).c_str()), 0);
    for (int k = 0; k < 200 && !worker.IsLeader(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::optional<std::uint64_t> index;
    for (int k = 0; k < 50 && !index; ++k) index = worker.CommitMeshEntry(IdentityEntry(8, "urn:orvex:core:h"), &error);
    ASSERT_TRUE(index) << error;
    const std::map<std::int32_t, std::string> committed{{1, "urn:orvex:core:a"}, {8, "urn:orvex:core:h"}};
    EXPECT_EQ(uris(worker), committed);
    EXPECT_EQ(logged.matching("RaftWorker: " + log + " is written again").size(), 1u);
    worker.Stop();
  }
  ASSERT_TRUE(std::filesystem::remove(options.data_dir + "/mesh_state.bin"));
  RaftWorker again;
  again.SetTiming({200, 40, 1000, 1000});
  ASSERT_TRUE(again.Start(options));
  ASSERT_TRUE(WaitLeader(again));
  for (int k = 0; k < 200 && !again.MeshStateKnown(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::map<std::int32_t, std::string> committed{{1, "urn:orvex:core:a"}, {8, "urn:orvex:core:h"}};
  EXPECT_EQ(uris(again), committed);
  again.Stop();
}

TEST(RaftWorkerNode, SavedClusterTable) {
  TempFolder folder;
  raft_store::cluster_config config;
  config.servers = {{1, 0, "10.0.0.1:7100", "", false, false, 1}, {2, 0, "10.0.0.2:7100", "", false, false, 1}};
  // A member's term beside its saved cluster.
  std::ofstream(folder.file("state.bin"), std::ios::binary) << raft_store::srv_state{3, -1}.serialize();
  std::string flipped_endpoint = raft_store::file_state_mgr::ConfigFileBytes(config);
  flipped_endpoint[flipped_endpoint.rfind("10.0.0.2") + 7] ^= 0x01;
  struct Case {
    const char* what;
    std::string bytes;
    int id;
    std::string endpoint;
    RaftWorker::SavedCluster expected;
  };
  const Case cases[] = {
      {"missing", "", 1, "10.0.0.1:7100", {false, 0, false, ""}},
      {"cut short", config.serialize().substr(0, 30), 1, "10.0.0.1:7100",
       {false, 0, false, folder.file("config.bin") + " is cut short or cannot be decoded: its 30 bytes end inside "
                                                      "the cluster configuration"}},
      {"holds this id and endpoint", config.serialize(), 1, "10.0.0.1:7100", {true, 2, true, ""}},
      {"holds this id with another endpoint", config.serialize(), 1, "10.0.0.9:7100", {true, 2, false, ""}},
      {"sealed, holds this id and endpoint", raft_store::file_state_mgr::ConfigFileBytes(config), 1, "10.0.0.1:7100",
       {true, 2, true, ""}},
      // A changed byte of the other member's endpoint: read as it is, it
      // would still name a cluster of two, of another core.
      {"sealed, a byte of a member's endpoint changed", flipped_endpoint, 1, "10.0.0.1:7100",
       {false, 0, false, folder.file("config.bin") + " does not match its checksum: its bytes were changed"}},
  };
  for (const Case& c : cases) {
    if (!c.bytes.empty()) std::ofstream(folder.file("config.bin"), std::ios::binary | std::ios::trunc) << c.bytes;
    const auto saved = RaftWorker::ReadSavedCluster(folder.path().string(), c.id, c.endpoint);
    EXPECT_EQ(saved.found, c.expected.found) << c.what;
    EXPECT_EQ(saved.members, c.expected.members) << c.what;
    EXPECT_EQ(saved.includes_self, c.expected.includes_self) << c.what;
    EXPECT_EQ(saved.damage, c.expected.damage) << c.what;
  }
}

TEST(RaftMemberRecords, CompactRecordsInKeyOrder) {
  EXPECT_EQ(RaftMember::MakeAux("Studio A", "10.0.0.1:50051", {}, false),
            "{\"audio_configurations\":[],\"grpc_endpoint\":\"10.0.0.1:50051\",\"name\":\"Studio A\"}");
  EXPECT_EQ(RaftMember::MakeAux("Ünï", "h:1", {}, true),
            "{\"audio_configurations\":[],\"grpc_endpoint\":\"h:1\",\"name\":\"Ünï\",\"witness\":true}");
  const RaftMember plain = RaftMember::FromAux(4, "h:2", "not json", false);
  EXPECT_EQ(plain.id, 4);
  EXPECT_EQ(plain.endpoint, "h:2");
  EXPECT_TRUE(plain.name.empty());
  IntermeshAudioConfigurationConfig configuration;
  configuration.codec = 3;
  const RaftMember full = RaftMember::FromAux(2, "h:3", RaftMember::MakeAux("b", "g:1", {configuration}, true), true);
  EXPECT_TRUE(full.witness);
  ASSERT_EQ(full.audio_configurations.size(), 1u);
  EXPECT_EQ(full.audio_configurations[0].codec, 3);
  EXPECT_EQ(full.ToDevice().raft_server_id, 2);
}

TEST(PeerEndpoints, SplitsAndTargets) {
  struct Case {
    const char* endpoint;
    const char* target;
  };
  const Case cases[] = {
      {"10.0.0.1:7100", "ipv4:10.0.0.1:7100"},
      {"[fd00::1]:7100", "ipv6:[fd00::1]:7100"},
      {"core.example:7100", "core.example:7100"},
      {"no-colon", "no-colon"},
      {":7100", ":7100"},
      {"host:", "host:"},
  };
  for (const Case& c : cases) EXPECT_EQ(ChannelTarget(c.endpoint), c.target) << c.endpoint;
  EXPECT_FALSE(SplitEndpoint(":1"));
  EXPECT_EQ(SplitEndpoint("[::1]:5")->first, "::1");
}

}  // namespace
