// Engines forming a mesh, each in its own network namespace on one segment,
// with the Raft and gRPC ports on the namespace addresses, driven over gRPC as
// an administrator would: adding and removing members, the replicated client
// routing (and the panels that follow it) and this core's published share,
// elections after a kill, a minority that cannot commit, a member cut off and
// healed (with its conditions over the system events), snapshots for a late
// member, restarts of the whole mesh, and bad device records; forged claims
// and forged invitations on the Raft port, plaintext and over mutual TLS; and
// a follower whose gRPC port moved, reached there by the leader; routing
// callers that give up while a commit cannot complete, the engine answering
// later calls and stopping cleanly; every core of the mesh wired whole; and
// certificate files swapped for pipes while a core runs; a member stopped
// (SIGSTOP) in a cluster of two, whose kernel still takes connections on its
// ports, shown not connected beside the lost leader; the Raft port's
// listener named as it listens, IPv4 alone on a host without IPv6; and what
// a stranger's unfinished messages make a plaintext Raft port hold.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mesh/MeshEngineFixture.h"
#include "mesh/raft/MeshStateStore.h"
#include "mesh/raft/RaftPeerTransport.h"
#include "auth.grpc.pb.h"
#include "mesh_state.pb.h"
#include "support/ShellCommand.h"
#include "support/WiringCheck.h"
#include "system.grpc.pb.h"
#include "tone_channel.grpc.pb.h"
#include "web_user.grpc.pb.h"

namespace {

// A field of /proc/<pid>/status as a number ("VmRSS" in kB); -1 when absent.
long ProcStatusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Moves an engine's API to another port; empty when it answered success.
std::string MoveRpcPort(const std::shared_ptr<grpc::Channel>& channel, int port) {
  audio_worker::SetRpcPortRequest request;
  request.set_rpc_port(port);
  grpc::ClientContext context;
  CallDeadline(context, std::chrono::seconds(20));
  audio_worker::SetRpcPortResponse response;
  const grpc::Status called = audio_worker::SystemService::NewStub(channel)->SetRpcPort(&context, request, &response);
  if (!called.ok()) return "SetRpcPort: " + called.error_message();
  if (response.status() != audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) return "SetRpcPort: " + response.error();
  return {};
}

TEST_F(MeshEngines, ThreeCoresFormAMeshPublishTheirSharesAndAgreeOnTheState) {
  Make(3);
  if (IsSkipped()) return;
  FormMesh();
  // Each device is listed as a member on every core, and waits in no list.
  for (auto& core : cores_) {
    const auto listed = [&] {
      const auto devices = core->Devices();
      return devices.devices_size() == 2 && devices.devices(0).member() && devices.devices(1).member();
    };
    EXPECT_TRUE(WaitUntil(listed, kSettle)) << core->Devices().ShortDebugString();
  }
  // Every core notes every other member joining, by name, and each core that
  // joined notes the leader by name (the leader noted itself while alone, when
  // no note is written); no note names an empty label (judged once the last
  // join is noted).
  {
    const std::int32_t leader = cores_[0]->Leader();
    const std::string leader_note = "Intermesh leader is " + Name(leader - 1);
    for (std::size_t i = 0; i < cores_.size(); ++i) {
      auto& engine = cores_[i]->engine();
      for (std::size_t j = 0; j < cores_.size(); ++j) {
        if (j == i) continue;
        EXPECT_TRUE(engine.WaitForLog(" " + Name(static_cast<int>(j)) + " joined the Intermesh cluster", kSettle))
            << Name(static_cast<int>(i)) << "\n" << LinesWith(engine.Log(), "Intermesh");
      }
      if (cores_[i]->id() != leader) {
        EXPECT_TRUE(engine.WaitForLog(leader_note, kSettle))
            << Name(static_cast<int>(i)) << "\n" << LinesWith(engine.Log(), "Intermesh");
      }
      EXPECT_EQ(engine.CountInLog("]  joined the Intermesh cluster"), 0u)
          << Name(static_cast<int>(i)) << "\n" << LinesWith(engine.Log(), "Intermesh");
      EXPECT_EQ(engine.CountInLog("] Intermesh leader is :"), 0u);
    }
  }
  // The two devices of one call joined one after the other: the second
  // addition began only once the first had finished.
  {
    const std::string log = cores_[0]->engine().LogThroughMarker();
    const std::size_t first = log.find("RaftWorker: add_srv id=2 ");
    const std::size_t second = log.find("RaftWorker: add_srv id=3 ");
    ASSERT_NE(first, std::string::npos) << LinesWith(log, "add_srv");
    ASSERT_NE(second, std::string::npos) << LinesWith(log, "add_srv");
    EXPECT_LT(first, second);
    EXPECT_EQ(cores_[0]->engine().CountInLog("RaftWorker: add_srv id=2 "), 1u) << LinesWith(log, "add_srv");
  }
  // A client routing commits through any member, follower or leader.
  for (auto& core : cores_) {
    const std::uint64_t revision = static_cast<std::uint64_t>(core->id());
    EXPECT_TRUE(Ok(core->Route(revision))) << core->Route(revision).ShortDebugString();
  }
  EXPECT_TRUE(WaitUntil([&] { return AllHoldRevision(3); }, kSettle));
  // An older revision commits but changes nothing: answered as failed.
  EXPECT_EQ(cores_[1]->Route(1).error(),
            "the mesh holds client routing revision 3, newer than 1, and keeps it; send a revision of at least 3");
  // The publisher puts this core's audio encryption into the replicated state.
  audio_worker::SetIntermeshSettingsRequest settings;
  settings.mutable_settings()->set_audio_encryption(audio_worker::MESH_AUDIO_ENCRYPTION_MLKEM);
  {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::IntermeshActionResponse response;
    ASSERT_TRUE(cores_[2]->mesh().SetIntermeshSettings(&context, settings, &response).ok());
    EXPECT_TRUE(Ok(response)) << response.ShortDebugString();
  }
  const auto encrypted = [&](Core& core) {
    const auto state = core.State();
    const auto found = state.cores().find(3);
    return found != state.cores().end() &&
           found->second.audio_encryption() == audio_worker::MESH_AUDIO_ENCRYPTION_MLKEM;
  };
  for (auto& core : cores_) EXPECT_TRUE(WaitUntil([&] { return encrypted(*core); }, kSettle));
  // A tone channel shared with the mesh becomes an export of core 1.
  {
    audio_worker::AddToneChannelsRequest request;
    auto& tone = *request.add_channels();
    tone.set_session_id(11);
    tone.set_stream_name("shared tone");
    tone.set_intramesh_global(true);
    tone.set_frequency(1000);
    tone.set_sample_rate(48000);
    tone.set_gain(-20);
    ASSERT_TRUE(cores_[0]->engine().WaitAudioStarted());
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::AddToneChannelsResponse response;
    auto tones = audio_worker::ToneChannelService::NewStub(cores_[0]->engine().Channel());
    ASSERT_TRUE(tones->AddToneChannels(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << response.ShortDebugString();
  }
  const auto exported = [&](Core& core) {
    const auto state = core.State();
    const auto found = state.cores().find(1);
    return found != state.cores().end() && found->second.exports_size() == 1 &&
           found->second.exports(0).name() == "shared tone" && found->second.exports(0).channel_count() == 1;
  };
  for (auto& core : cores_)
    EXPECT_TRUE(WaitUntil([&] { return exported(*core); }, kSettle))
        << core->State().ShortDebugString() << "\n" << LinesWith(cores_[0]->engine().Log(), "Mesh");
  // Every member holds the same state, byte for byte, as a Python client
  // reads it, once each member's core URI (published on its own) is in.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto state = cores_[0]->State();
        if (state.member_core_uris_size() != 3) return false;
        const std::string first = orvex::testing::DeterministicBytes(state);
        return orvex::testing::DeterministicBytes(cores_[1]->State()) == first && orvex::testing::DeterministicBytes(cores_[2]->State()) == first;
      },
      kSettle));
  const auto states = StatesThroughPython();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_FALSE(states[0].empty());
  EXPECT_EQ(states[1], states[0]);
  EXPECT_EQ(states[2], states[0]);

  // Removing a follower by name, asked on the other follower, takes it out of
  // every member list: the other follower asks the leader, which alone
  // changes the members.
  const std::int32_t leader = cores_[0]->Leader();
  const int follower = leader == 3 ? 2 : 3;
  const int other = 6 - leader - follower;
  EXPECT_EQ(CoreWithId(other).Remove({Name(follower - 1)}),
            std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_SUCCESS});
  EXPECT_TRUE(WaitUntil([&] { return CoreWithId(leader).Members() == 2 && CoreWithId(other).Members() == 2; },
                        kSettle))
      << LinesWith(CoreWithId(other).engine().Log(), "IntermeshMembership");
  EXPECT_TRUE(CoreWithId(other).engine().WaitForLog("IntermeshMembership: asked the leader " + Name(leader - 1) +
                                                        " to take " + Name(follower - 1) +
                                                        " out of the cluster: accepted",
                                                    std::chrono::seconds(1)));
  // Added again on that follower, it is handed to the leader, which adds it;
  // then taken out again the same way.
  ASSERT_TRUE(WaitUntil([&] { return CoreWithId(follower).Members() == 1; }, kSettle));
  EXPECT_EQ(CoreWithId(other).Add({{Name(follower - 1), CoreWithId(follower).GrpcEndpoint()}}),
            std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_SUCCESS});
  EXPECT_TRUE(WaitUntil([&] { return CoreWithId(leader).Members() == 3 && CoreWithId(follower).Members() == 3; },
                        kSettle))
      << LinesWith(CoreWithId(other).engine().Log(), "IntermeshMembership");
  EXPECT_TRUE(CoreWithId(other).engine().WaitForLog(
      "IntermeshMembership: handed " + Name(follower - 1) + " to the leader " + Name(leader - 1) + " to add: accepted",
      std::chrono::seconds(1)));
  EXPECT_EQ(CoreWithId(other).Remove({Name(follower - 1)}),
            std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_SUCCESS});
  EXPECT_TRUE(WaitUntil([&] { return CoreWithId(leader).Members() == 2 && CoreWithId(other).Members() == 2; },
                        kSettle));
  EXPECT_EQ(cores_[0]->Remove({"nobody"}),
            std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_FAIL});

  // The leader removed by name from the other member: it is asked to leave,
  // hands over the lead and is taken out; it then leads a cluster of its own.
  EXPECT_EQ(CoreWithId(other).Remove({Name(leader - 1)}),
            std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_SUCCESS});
  EXPECT_TRUE(WaitUntil([&] { return CoreWithId(other).Members() == 1 && CoreWithId(other).Leader() == other; },
                        std::chrono::seconds(40)))
      << CoreWithId(other).Status().ShortDebugString();
  EXPECT_TRUE(CoreWithId(other).engine().WaitForLog("IntermeshMembership: asked the leader " + Name(leader - 1) +
                                                        " to leave the cluster: accepted",
                                                    std::chrono::seconds(1)));
  EXPECT_TRUE(WaitUntil([&] { return CoreWithId(leader).Members() == 1 && CoreWithId(leader).Leader() == leader; },
                        std::chrono::seconds(40)))
      << CoreWithId(leader).Status().ShortDebugString();
}

TEST_F(MeshEngines, ConsensusThroughKillsCutsLaggardsSnapshotsAndRestarts) {
  Make(3);
  if (IsSkipped()) return;
  FormMesh();
  std::uint64_t revision = 1;
  ASSERT_TRUE(Ok(cores_[0]->Route(revision)));

  // The leader killed: the other two elect a leader and go on committing.
  const std::int32_t first_leader = cores_[0]->Leader();
  CoreWithId(first_leader).Kill();
  Core& survivor = CoreWithId(first_leader == 1 ? 2 : 1);
  ASSERT_TRUE(WaitUntil([&] { return survivor.Leader() != 0 && survivor.Leader() != first_leader; }, kSettle));
  ASSERT_TRUE(WaitUntil([&] { return Ok(survivor.Route(++revision)); }, kSettle));
  // Back again, the killed core catches up by log.
  CoreWithId(first_leader).Restart();
  EXPECT_TRUE(WaitUntil([&] { return AllHoldRevision(revision); }, kSettle));

  // A cut-off member cannot commit; the majority goes on; healed, it converges.
  const std::int32_t leader = cores_[0]->Leader();
  const int cut = leader == 3 ? 1 : 3;
  ASSERT_TRUE(hub_->Cut(cut - 1));
  const auto minority = CoreWithId(cut).Route(revision + 100, std::chrono::seconds(8));
  EXPECT_FALSE(Ok(minority)) << minority.ShortDebugString();
  ASSERT_TRUE(WaitUntil([&] { return Ok(CoreWithId(leader).Route(++revision)); }, kSettle));
  // The cut member's leader reports it not answering (a WARNING after 5 s).
  EXPECT_TRUE(WaitUntil(
      [&] {
        return CoreWithId(leader).Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_WARNING).contains(
            "intermesh/" + Name(cut - 1) + "/connection");
      },
      kSettle));
  // A laggard: many commits while it is away.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Ok(CoreWithId(leader).Route(++revision)));
  ASSERT_TRUE(hub_->Heal(cut - 1));
  EXPECT_TRUE(WaitUntil([&] { return AllHoldRevision(revision); }, kSettle));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return !CoreWithId(leader).Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_WARNING).contains(
            "intermesh/" + Name(cut - 1) + "/connection");
      },
      kSettle));

  // All killed and restarted: nothing committed is lost.
  // What was committed, without the applied index (new terms add entries);
  // as text, whose maps come in key order.
  const auto committed = [](audio_worker::MeshState state) {
    state.clear_applied_index();
    return state.ShortDebugString();
  };
  // Once every member's URI is in again (the healed member publishes its own).
  ASSERT_TRUE(WaitUntil([&] { return cores_[0]->State().member_core_uris_size() == 3; }, kSettle))
      << cores_[0]->State().ShortDebugString();
  const std::string before = committed(cores_[0]->State());
  for (auto& core : cores_) core->Kill();
  for (auto& core : cores_) core->Restart();
  for (auto& core : cores_)
    ASSERT_TRUE(WaitUntil([&] { return core->Leader() != 0 && core->Members() == 3; }, kSettle));
  EXPECT_TRUE(WaitUntil([&] { return AllHoldRevision(revision); }, kSettle));
  // A restarted member applies what it holds as the leader's commit index
  // reaches it, which may come after the routing revision: wait for it.
  for (auto& core : cores_)
    EXPECT_TRUE(WaitUntil([&] { return committed(core->State()) == before; }, kSettle))
        << committed(core->State()) << "\nwanted\n" << before;
  ASSERT_TRUE(Ok(cores_[2]->Route(++revision)));
  EXPECT_TRUE(WaitUntil([&] { return AllHoldRevision(revision); }, kSettle));
}

// B stopped by SIGSTOP answers nothing, though its kernel still completes
// the handshake of every connection to its Raft and gRPC ports. A, left
// without a leader in a cluster of two, shows B not connected and raises
// B's connection condition beside the quorum alarm; B let go on, A hears a
// leader again and shows B connected.
TEST_F(MeshEngines, AStoppedMemberOfTwoIsNotConnectedThoughItsPortsTakeConnections) {
  Make(2);
  if (IsSkipped()) return;
  FormMesh();
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  ASSERT_TRUE(WaitUntil([&] { return a.Status().connected_members() == 1; }, kSettle)) << a.Status().ShortDebugString();
  const pid_t stopped = b.engine().pid();
  ASSERT_GT(stopped, 0);
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
  // Let go on whatever happens below: the engine is stopped at the end.
  struct LetGo {
    pid_t pid;
    ~LetGo() { ::kill(pid, SIGCONT); }
  } let_go{stopped};
  const std::string connection = "intermesh/" + Name(1) + "/connection";
  // The quorum alarm comes 5 s after A lost its leader; by then every probe
  // of B since has been made without a leader's view.
  std::string seen;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto alarms = a.Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_ALARM);
        const auto warnings = a.Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_WARNING);
        const auto status = a.Status();
        seen = status.ShortDebugString() + (warnings.contains(connection) ? " connection WARNING" : "") +
               (alarms.contains("intermesh/quorum") ? " quorum ALARM" : "");
        return status.leader_id() == 0 && alarms.contains("intermesh/quorum") && warnings.contains(connection) &&
               status.connected_members() == 0;
      },
      std::chrono::seconds(40)))
      << seen;
  EXPECT_EQ(a.Status().connected_members(), 0u);
  ASSERT_EQ(::kill(stopped, SIGCONT), 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return a.Leader() != 0 && a.Status().connected_members() == 1 &&
               !a.Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_WARNING).contains(connection) &&
               !a.Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_ALARM).contains("intermesh/quorum");
      },
      kSettle))
      << a.Status().ShortDebugString();
}

// A core cut off from the network: what the leader's connection to it sends
// is dropped, and TCP's retransmissions back off to minutes, so once the
// network is back the core would go unheard (no leader, the quorum alarm)
// until the next one, up to minutes later. The leader gives the silent
// connection up while the cut lasts, and the core hears it again soon after
// the heal.
TEST_F(MeshEngines, ACoreCutOffHasItsSilentConnectionsGivenUpAndIsHeardSoonAfterTheHeal) {
  Make(3);
  if (IsSkipped()) return;
  FormMesh();
  Core& leader = CoreWithId(cores_[0]->Leader());
  Core& cut = CoreWithId(leader.id() == 1 ? 2 : 1);
  const auto connected = [&] {
    const std::string command = "ip netns exec " + hub_->Name(leader.id() - 1) +
                                " ss -Htn state established dst " + NamespaceHub::Address(cut.id() - 1) +
                                " dport = :" + std::to_string(kRaftPort);
    return !orvex::testing::RunShellCommand(command + " 2>/dev/null").out.empty();
  };
  ASSERT_TRUE(WaitUntil(connected, kSettle));
  ASSERT_TRUE(hub_->Cut(cut.id() - 1));
  EXPECT_TRUE(WaitUntil([&] { return !connected(); }, kSettle))
      << "the leader still holds its connection to the cut core's Raft port";
  ASSERT_TRUE(WaitUntil([&] { return cut.Leader() == 0; }, kSettle)) << cut.Status().ShortDebugString();
  ASSERT_TRUE(hub_->Heal(cut.id() - 1));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return cut.Leader() != 0 && !cut.Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_ALARM).contains("intermesh/quorum");
      },
      kSettle))
      << cut.Status().ShortDebugString();
}

TEST_F(MeshEngines, AMemberAddedAfterTwoThousandCommitsCatchesUpBySnapshot) {
  Make(4);
  if (IsSkipped()) return;
  FormMesh(3);
  Core& leader = CoreWithId(cores_[0]->Leader());
  constexpr std::uint64_t kCommits = 2000;
  for (std::uint64_t revision = 1; revision <= kCommits; ++revision)
    ASSERT_TRUE(Ok(leader.Route(revision))) << revision;
  EXPECT_EQ(leader.Add({{Name(3), cores_[3]->GrpcEndpoint()}}),
            std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_SUCCESS});
  EXPECT_TRUE(WaitUntil([&] { return cores_[3]->Members() == 4; }, kSettle))
      << "the leader's Raft lines:\n" << LinesWith(leader.engine().Log(), "Raft");
  EXPECT_TRUE(WaitUntil([&] { return cores_[3]->State().client_routing().revision() == kCommits; }, kSettle));
  EXPECT_TRUE(cores_[3]->engine().WaitForLog("snapshot", std::chrono::seconds(1)))
      << LinesWith(cores_[3]->engine().Log(), "Raft");
  // The same state on both once the new member's core URI is in.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto state = leader.State();
        return state.member_core_uris_size() == 4 &&
               orvex::testing::DeterministicBytes(cores_[3]->State()) == orvex::testing::DeterministicBytes(state);
      },
      kSettle))
      << leader.State().ShortDebugString() << "\n" << cores_[3]->State().ShortDebugString();
}

TEST_F(MeshEngines, ALoneCoreAddingAMemberOfABiggerClusterIsTakenIn) {
  // Core 3 starts under core 2's name.
  prepare_ = [](int i, const orvex::testing::TempFolder& data) {
    if (i != 2) return;
    std::string ini;
    {
      std::ifstream in(data.file("intramesh.ini"));
      ini.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string own = "device_name = " + Name(2);
    ini.replace(ini.find(own), own.size(), "device_name = " + Name(1));
    std::ofstream(data.file("intramesh.ini")) << ini;
  };
  Make(3);
  if (IsSkipped()) return;
  FormMesh(2);
  // Core 3, alone, names core 1: core 1's cluster has two cores, so core 3
  // asks it to add core 3 instead. Under core 2's name it is refused, says
  // why, and core 2's record keeps core 2's endpoint (it was rewritten with
  // core 3's, and core 3 told it joined while it stayed alone).
  const auto twin = cores_[2]->AddAnswer({{Name(0), cores_[0]->GrpcEndpoint()}});
  EXPECT_EQ(Statuses(twin.status()),
            std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_FAIL});
  EXPECT_NE(twin.error().find(cores_[2]->GrpcEndpoint() + " answers as Raft server 3"), std::string::npos)
      << twin.error();
  for (Core* core : {cores_[0].get(), cores_[1].get()}) {
    const auto devices = core->Devices();
    for (const auto& device : devices.devices())
      if (device.raft_server_id() == 2) EXPECT_EQ(device.grpc_endpoint(), cores_[1]->GrpcEndpoint());
  }
  EXPECT_EQ(cores_[2]->Members(), 1u);
  // Under a name of its own it joins.
  EXPECT_EQ(cores_[2]->Add({{Name(0), cores_[0]->GrpcEndpoint()}}, Name(2)),
            std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_SUCCESS});
  for (auto& core : cores_) EXPECT_TRUE(WaitUntil([&] { return core->Members() == 3; }, kSettle));
  EXPECT_TRUE(cores_[2]->engine().WaitForLog("IntermeshMembership: asked core1 (" + cores_[0]->GrpcEndpoint() +
                                                 "), already in a cluster, to add this core: accepted",
                                             std::chrono::seconds(1)));
  // A follower asked to rewrite a member's record refuses, saying why.
  audio_worker::IntermeshAudioConfiguration audio;
  audio.set_codec(audio_worker::CODEC_L24);
  Core& follower = *cores_[cores_[0]->Status().leader() ? 1 : 0];
  const Core& other = &follower == cores_[0].get() ? *cores_[1] : *cores_[0];
  const auto rewrite = follower.AddAnswer({{Name(other.id() - 1), other.GrpcEndpoint()}}, "", &audio);
  EXPECT_EQ(Statuses(rewrite.status()),
            std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_FAIL});
  EXPECT_EQ(rewrite.error(), "device " + Name(other.id() - 1) +
                                 " is a member of the mesh, whose record only the leader can change; add it there");
  EXPECT_TRUE(WaitUntil([&] { return Ok(cores_[2]->Route(7)) && AllHoldRevision(7); }, kSettle));
}

TEST_F(MeshEngines, ACoreWhoseRaftEndpointReachesNoOtherCoreIsNotAdded) {
  // Core 2's Raft endpoint names every address of its host: each core that
  // dials it there reaches itself.
  prepare_ = [](int i, const orvex::testing::TempFolder& data) {
    if (i != 1) return;
    std::string ini;
    {
      std::ifstream in(data.file("intramesh.ini"));
      ini.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string own = "raft_endpoint = " + NamespaceHub::Address(1);
    ini.replace(ini.find(own), own.size(), "raft_endpoint = 0.0.0.0");
    std::ofstream(data.file("intramesh.ini")) << ini;
  };
  Make(2);
  if (IsSkipped()) return;
  // Refused with the reason, nothing waits for it, and neither core counts
  // the other (core 1 had proposed 0.0.0.0 as its Raft endpoint).
  const auto answer = cores_[0]->AddAnswer({{Name(1), cores_[1]->GrpcEndpoint()}});
  EXPECT_EQ(Statuses(answer.status()), std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_FAIL});
  EXPECT_EQ(answer.error(), "device " + Name(1) + ": it reports the Raft endpoint 0.0.0.0:" + std::to_string(kRaftPort) +
                                ", whose host stands for every address of that core and reaches no other; set its "
                                "intramesh raft_endpoint to its own address");
  EXPECT_EQ(cores_[0]->Devices().devices_size(), 0) << cores_[0]->Devices().ShortDebugString();
  // Core 2 adding core 1 is refused too, saying why (core 1 refused the
  // invitation from an address other than 0.0.0.0, and the device waited
  // for good, answered success).
  const auto own = cores_[1]->AddAnswer({{Name(0), cores_[0]->GrpcEndpoint()}});
  EXPECT_EQ(Statuses(own.status()), std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_FAIL});
  EXPECT_EQ(own.error(), "this core's intramesh raft_endpoint 0.0.0.0:" + std::to_string(kRaftPort) +
                             " is no address another core can reach (0.0.0.0 or :: stands for every address of this "
                             "core); set it to this core's own address");
  EXPECT_EQ(cores_[1]->Devices().devices_size(), 0) << cores_[1]->Devices().ShortDebugString();
  EXPECT_EQ(cores_[0]->Members(), 1u);
  EXPECT_EQ(cores_[1]->Members(), 1u);
}

TEST_F(MeshEngines, AnIdConflictStandsWhileTheNodeStopsAndStartsAgain) {
  // Core 2 goes by core 1's Raft id.
  prepare_ = [](int i, const orvex::testing::TempFolder& data) {
    if (i != 1) return;
    std::string ini;
    {
      std::ifstream in(data.file("intramesh.ini"));
      ini.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string own = "raft_server_id = 2";
    ini.replace(ini.find(own), own.size(), "raft_server_id = 1");
    std::ofstream(data.file("intramesh.ini")) << ini;
  };
  Make(2);
  if (IsSkipped()) return;
  Core& core = *cores_[0];
  EXPECT_EQ(core.Add({{Name(1), cores_[1]->GrpcEndpoint()}}),
            std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_FAIL});
  const std::string conflict = "intermesh/" + Name(1) + "/id-conflict";
  const auto shown = [&] { return core.Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_ALARM).contains(conflict); };
  EXPECT_TRUE(WaitUntil(shown, kSettle));
  const auto enable = [&](bool enabled) {
    audio_worker::SetIntermeshEnabledRequest request;
    request.set_enabled(enabled);
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::IntermeshActionResponse response;
    ASSERT_TRUE(core.mesh().SetIntermeshEnabled(&context, request, &response).ok());
    ASSERT_EQ(response.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << response.error();
  };
  // A stopped node shows no mesh condition; once it runs again the conflict,
  // which still stands (a remove of the name finds it), is shown again.
  enable(false);
  EXPECT_TRUE(WaitUntil([&] { return !shown(); }, kSettle));
  enable(true);
  ASSERT_TRUE(WaitUntil([&] { return core.Status().state() == audio_worker::INTERMESH_NODE_STATE_RUNNING; }, kSettle));
  EXPECT_TRUE(WaitUntil(shown, kSettle)) << core.ActiveConditions().ShortDebugString();
  EXPECT_EQ(core.Remove({Name(1)}),
            std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_SUCCESS});
  EXPECT_TRUE(WaitUntil([&] { return !shown(); }, kSettle));
}

std::string Repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST_F(MeshEngines, BadDevicesAreRefusedAndAnUnansweringOneWaitsAcrossARestart) {
  Make(2);
  if (IsSkipped()) return;
  Core& core = *cores_[0];
  // This core's own name, an empty endpoint, an empty name: FAIL each; a
  // device that does not answer: queued (SUCCESS).
  const auto statuses = core.Add({{Name(0), cores_[1]->GrpcEndpoint()},
                                  {"nameless-endpoint", ""},
                                  {"", cores_[1]->GrpcEndpoint()},
                                  {"ghost", NamespaceHub::Address(0) + ":1"}});
  EXPECT_EQ(statuses, (std::vector<audio_worker::AudioActionStatus>{
                          audio_worker::AUDIO_ACTION_STATUS_FAIL, audio_worker::AUDIO_ACTION_STATUS_FAIL,
                          audio_worker::AUDIO_ACTION_STATUS_FAIL, audio_worker::AUDIO_ACTION_STATUS_SUCCESS}))
      << LinesWith(core.engine().Log(), "Intermesh");
  // Each of those says why; a name longer than a core's device_name may be,
  // an endpoint longer than a host name with brackets and a port: no
  // device's, refused with the reason, and nothing is kept of them.
  struct TooLong {
    std::string name, endpoint, error;
  };
  for (const TooLong& c :
       {TooLong{Name(0), cores_[1]->GrpcEndpoint(), "device " + Name(0) + ": that is this core's own name"},
        TooLong{"nameless-endpoint", "",
                "device nameless-endpoint: it has no grpc_endpoint, the address and port where its API answers"},
        TooLong{"", cores_[1]->GrpcEndpoint(), "a device has no name; devices are found by their names"},
        TooLong{std::string(256, 'n'), NamespaceHub::Address(0) + ":2",
                "device " + std::string(64, 'n') + "...: its name is 256 bytes long, longer than the 255 a device "
                                                   "name may have"},
        // Shown cut at a character's start: the answer stays UTF-8.
        TooLong{"x" + Repeated("\u00e9", 128), NamespaceHub::Address(0) + ":2",
                "device x" + Repeated("\u00e9", 31) + "...: its name is 257 bytes long, longer than the 255 a device "
                                                      "name may have"},
        TooLong{"far", std::string(259, 'h') + ":1234",
                "device far: its grpc_endpoint is 264 bytes long, longer than the 263 an endpoint may have"}}) {
    const auto answer = core.AddAnswer({{c.name, c.endpoint}});
    EXPECT_EQ(Statuses(answer.status()), std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_FAIL});
    EXPECT_EQ(answer.error(), c.error);
  }
  // At most 64 wait, the ghost among them, and an add names at most 64: of
  // 65 more, the 64th finds the list full and the 65th is past the add's
  // bound, neither looked up nor kept.
  {
    std::vector<std::pair<std::string, std::string>> many;
    std::vector<std::string> names;
    for (int i = 0; i < 65; ++i) {
      many.emplace_back("g" + std::to_string(i), NamespaceHub::Address(0) + ":1");
      if (i < 63) names.push_back(many.back().first);
    }
    const auto answer = core.AddAnswer(many);
    std::vector<audio_worker::AudioActionStatus> expected(63, audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    expected.resize(65, audio_worker::AUDIO_ACTION_STATUS_FAIL);
    EXPECT_EQ(Statuses(answer.status()), expected);
    EXPECT_EQ(answer.error(), "device g63: 64 devices are waiting to be added already, the most a core keeps; remove "
                              "one (RemoveIntermeshDevice) or let them join first");
    EXPECT_EQ(core.Remove(names), std::vector<audio_worker::AudioActionStatus>(63, audio_worker::AUDIO_ACTION_STATUS_SUCCESS));
    EXPECT_EQ(core.Remove({"g63", "g64"}),
              std::vector<audio_worker::AudioActionStatus>(2, audio_worker::AUDIO_ACTION_STATUS_FAIL));
  }
  const auto pending = [&] {
    const auto devices = core.Devices();
    return devices.devices_size() == 1 && devices.devices(0).name() == "ghost" && !devices.devices(0).member();
  };
  // The list shows it from the membership's next pass.
  EXPECT_TRUE(WaitUntil(pending, kSettle));
  EXPECT_EQ(core.Status().pending_devices(), 1u);
  core.Restart();
  ASSERT_TRUE(WaitUntil([&] { return core.Status().state() == audio_worker::INTERMESH_NODE_STATE_RUNNING; }, kSettle));
  EXPECT_TRUE(WaitUntil(pending, kSettle));
  // The engine keeps serving, and the ghost goes by name: a status stream
  // that showed it tells it gone, once.
  grpc::ClientContext watch;
  watch.set_deadline(std::chrono::system_clock::now() + kSettle);
  const auto watched = core.mesh().StreamIntermeshStatus(&watch, {});
  audio_worker::StreamIntermeshStatusResponse told;
  while (watched->Read(&told) && told.device_name() != "ghost") {
  }
  ASSERT_EQ(told.device_name(), "ghost");
  EXPECT_FALSE(told.removed());
  EXPECT_EQ(core.Remove({"ghost"}), std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_SUCCESS});
  EXPECT_TRUE(WaitUntil([&] { return core.Devices().devices_size() == 0; }, kSettle));
  told.Clear();
  while (watched->Read(&told) && told.device_name() != "ghost") {
  }
  ASSERT_EQ(told.device_name(), "ghost") << "the stream still shows the removed device as it was";
  EXPECT_TRUE(told.removed());
  EXPECT_FALSE(told.connected() || told.member());
  EXPECT_EQ(told.role(), "UNKNOWN");
  EXPECT_EQ(told.core_id(), 0);
  watch.TryCancel();
  // Devices that take connections but answer nothing (B stopped) are looked
  // up together: the add answers within about one look-up's deadline (3 s),
  // not one per device, and each waits.
  {
    const pid_t stopped = cores_[1]->engine().pid();
    ASSERT_GT(stopped, 0);
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
    struct LetGo {
      pid_t pid;
      ~LetGo() { ::kill(pid, SIGCONT); }
    } let_go{stopped};
    audio_worker::AddIntermeshDeviceRequest request;
    std::vector<std::string> mute;
    for (int i = 0; i < 8; ++i) {
      mute.push_back("mute" + std::to_string(i));
      auto& device = *request.add_devices();
      device.set_name(mute.back());
      device.set_grpc_endpoint(cores_[1]->GrpcEndpoint());
    }
    grpc::ClientContext context;
    CallDeadline(context, std::chrono::seconds(9));
    audio_worker::AddIntermeshDeviceResponse answer;
    const grpc::Status status = core.mesh().AddIntermeshDevice(&context, request, &answer);
    EXPECT_TRUE(status.ok()) << status.error_message() << ": the add held its caller a look-up per device";
    EXPECT_EQ(Statuses(answer.status()),
              std::vector<audio_worker::AudioActionStatus>(8, audio_worker::AUDIO_ACTION_STATUS_SUCCESS));
    EXPECT_TRUE(WaitUntil([&] { return core.Devices().devices_size() == 8; }, kSettle));
    EXPECT_EQ(core.Remove(mute), std::vector<audio_worker::AudioActionStatus>(8, audio_worker::AUDIO_ACTION_STATUS_SUCCESS));
    EXPECT_TRUE(WaitUntil([&] { return core.Devices().devices_size() == 0; }, kSettle));
  }
  // A real device is added afterwards.
  EXPECT_EQ(core.Add({{Name(1), cores_[1]->GrpcEndpoint()}}),
            std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_SUCCESS});
  EXPECT_TRUE(WaitUntil([&] { return core.Members() == 2; }, kSettle));

  // A device's audio settings: every value a device uses is taken (queued, as
  // the device does not answer); a value no device could take is refused
  // with the reason, and nothing is queued for it.
  struct AudioCase {
    const char* name;
    int codec, allocation, start, end, delivery;
    std::string group;
    std::string error;
  };
  const std::vector<AudioCase> audio_cases = {
      {"unicast L24", 2, 2, 7800, 7810, 0, "", ""},
      {"multicast to an IPv4 group", 2, 2, 7900, 7910, 1, "239.10.0.1", ""},
      {"multicast to an IPv6 group", 3, 4, 7900, 7910, 1, "ff3e::1", ""},
      {"nothing set", 0, 0, 0, 0, 0, "", ""},
      {"one port at the top", 7, 1, 65535, 65535, 0, "", ""},
      {"an unknown codec", 99, 2, 7800, 7810, 0, "", "codec 99 is not a known codec"},
      {"a negative allocation", 2, -1, 7800, 7810, 0, "", "stream allocation size -1 is outside 0-65535"},
      {"ports past the last", 2, 2, 70000, 70010, 0, "", "port range 70000-70010 is outside the UDP ports 1-65535"},
      {"a negative start", 2, 2, -5, 10, 0, "", "port range -5-10 is outside the UDP ports 1-65535"},
      {"a range from port 0", 2, 2, 0, 7810, 0, "", "port range 0-7810 is outside the UDP ports 1-65535"},
      {"a range ending before it starts", 2, 2, 7810, 7800, 0, "", "port range 7810-7800 ends before it starts"},
      {"an unknown delivery", 2, 2, 7800, 7810, 7, "", "delivery method 7 is neither unicast (0) nor multicast (1)"},
      {"a group that is no address", 2, 2, 7800, 7810, 1, "not-an-address",
       "multicast address \"not-an-address\" is not an IPv4 or IPv6 multicast group"},
      {"a unicast address as the group", 2, 2, 7800, 7810, 1, "10.0.0.1",
       "multicast address \"10.0.0.1\" is not an IPv4 or IPv6 multicast group"},
  };
  const std::string ghost = NamespaceHub::Address(0) + ":1";
  std::set<std::string> queued;
  for (std::size_t i = 0; i < audio_cases.size(); ++i) {
    const AudioCase& c = audio_cases[i];
    audio_worker::IntermeshAudioConfiguration audio;
    audio.set_codec(static_cast<audio_worker::Codec>(c.codec));
    audio.set_stream_allocation_size(c.allocation);
    audio.set_port_range_start(c.start);
    audio.set_port_range_end(c.end);
    audio.set_delivery_method(static_cast<audio_worker::IntermeshDeliveryMethod>(c.delivery));
    audio.set_multicast_address(c.group);
    const std::string name = "audio-" + std::to_string(i);
    const auto answer = core.AddAnswer({{name, ghost}}, "", &audio);
    EXPECT_EQ(Statuses(answer.status()),
              std::vector<audio_worker::AudioActionStatus>{c.error.empty() ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS
                                                                           : audio_worker::AUDIO_ACTION_STATUS_FAIL})
        << c.name;
    EXPECT_EQ(answer.error(), c.error.empty() ? "" : "device " + name + ": audio configuration 1: " + c.error) << c.name;
    if (c.error.empty()) queued.insert(name);
  }
  // A device lists at most 16 audio configurations: its record stands in
  // every cluster configuration and in the stored adds.
  {
    audio_worker::IntermeshAudioConfiguration audio;
    audio.set_codec(static_cast<audio_worker::Codec>(2));
    for (const int copies : {16, 17}) {
      const std::string name = "audio-x" + std::to_string(copies);
      const auto answer = core.AddAnswer({{name, ghost}}, "", &audio, copies);
      EXPECT_EQ(answer.error(), copies == 16 ? "" : "device " + name + ": 17 audio configurations, over the limit of 16 "
                                                                   "for one device");
      if (copies == 16) queued.insert(name);
    }
  }
  const auto listed = [&] {  // the devices waiting to be added
    std::set<std::string> names;
    const auto devices = core.Devices();
    for (const auto& device : devices.devices())
      if (!device.member()) names.insert(device.name());
    return names;
  };
  EXPECT_TRUE(WaitUntil([&] { return listed() == queued; }, kSettle)) << core.Devices().ShortDebugString();

  // This core renamed to the name of a device waiting to be added, or of a
  // member, would go by a name that finds two devices (the waiting one was
  // dropped as a member's, a removal by the name took both): refused on both
  // paths that name it, and the name stays.
  struct Rename {
    const char* name;
    std::string to;
    bool by_settings;
  };
  for (const Rename& rename : {Rename{"a waiting device's name by an add", "audio-0", false},
                               Rename{"a waiting device's name by the settings", "audio-0", true},
                               Rename{"a member's name by an add", Name(1), false},
                               Rename{"a member's name by the settings", Name(1), true}}) {
    const std::string taken = "device_name '" + rename.to +
                              "' is the name of another device of this core's mesh; devices are found by their "
                              "names, so give this core a name of its own";
    if (rename.by_settings) {
      audio_worker::SetIntermeshSettingsRequest named;
      named.mutable_settings()->set_device_name(rename.to);
      grpc::ClientContext context;
      CallDeadline(context);
      audio_worker::IntermeshActionResponse response;
      ASSERT_TRUE(core.mesh().SetIntermeshSettings(&context, named, &response).ok()) << rename.name;
      EXPECT_EQ(response.error(), taken) << rename.name;
    } else {
      EXPECT_EQ(core.AddAnswer({}, rename.to).error(), taken) << rename.name;
    }
    grpc::ClientContext read_context;
    CallDeadline(read_context);
    audio_worker::GetIntermeshSettingsResponse read;
    ASSERT_TRUE(core.mesh().GetIntermeshSettings(&read_context, {}, &read).ok());
    EXPECT_EQ(read.settings().device_name(), Name(0)) << rename.name;
  }

  // A stored add with such a value, or one an add refuses, does not stop the
  // rest of the list from loading: it alone is left out, with the reason in
  // the log, and the stored list keeps it (to be fixed by hand) until a
  // remove names it.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::ifstream in(core.engine().data().file("default.config.json"));
        const auto stored = nlohmann::json::parse(in, nullptr, false);
        return stored.is_object() && stored.contains("intermeshDevices") &&
               stored["intermeshDevices"].size() == queued.size();
      },
      kSettle));
  ASSERT_EQ(core.engine().Stop(), 0);
  {
    const std::string path = core.engine().data().file("default.config.json");
    std::ifstream in(path);
    nlohmann::json stored = nlohmann::json::parse(in);
    in.close();
    const nlohmann::json good = stored["intermeshDevices"][0];
    nlohmann::json bad = good;
    bad["name"] = "stored-bad";
    bad["audio_configurations"][0]["port_range_start"] = 70000;
    bad["audio_configurations"][0]["port_range_end"] = 70010;
    stored["intermeshDevices"].insert(stored["intermeshDevices"].begin(), bad);
    nlohmann::json no_endpoint = good;
    no_endpoint["name"] = "stored-no-endpoint";
    no_endpoint["grpc_endpoint"] = "";
    nlohmann::json no_name = good;
    no_name["name"] = "";
    nlohmann::json own_name = good;
    own_name["name"] = Name(0);
    for (const nlohmann::json& refused : {no_endpoint, no_name, own_name})
      stored["intermeshDevices"].push_back(refused);
    // A stored Raft id beside a Raft endpoint no core can dial is not
    // proposed as it is: the device is looked up again.
    nlohmann::json everywhere = good;
    everywhere["name"] = "stored-everywhere";
    everywhere["raft_server_id"] = 9;
    everywhere["raft_endpoint"] = "0.0.0.0:1";
    stored["intermeshDevices"].insert(stored["intermeshDevices"].begin(), everywhere);
    std::ofstream(path) << stored.dump();
  }
  core.Restart();
  EXPECT_TRUE(core.engine().WaitForLog("IntermeshMembership: the stored device stored-everywhere is looked up again: "
                                       "it reports the Raft endpoint 0.0.0.0:1, whose host stands for every address",
                                       kSettle))
      << LinesWith(core.engine().Log(), "Intermesh");
  queued.insert("stored-everywhere");
  for (const std::string& line : std::vector<std::string>{
           "the stored device stored-bad is not added: audio configuration 1: port range 70000-70010 is outside the UDP "
        "ports 1-65535",
        "the stored device stored-no-endpoint is not added: it has no grpc_endpoint",
        "the stored device  is not added: it has no name",
        "the stored device " + Name(0) + " is not added: it has this core's own name"}) {
    EXPECT_TRUE(core.engine().WaitForLog("IntermeshMembership: " + line, kSettle))
        << line << "\n" << LinesWith(core.engine().Log(), "Intermesh");
  }
  EXPECT_TRUE(WaitUntil([&] { return listed() == queued; }, kSettle)) << core.Devices().ShortDebugString();
  EXPECT_EQ(core.Remove(std::vector<std::string>(queued.begin(), queued.end())).size(), queued.size());
  const auto stored_names = [&] {
    std::ifstream in(core.engine().data().file("default.config.json"));
    const auto stored = nlohmann::json::parse(in, nullptr, false);
    std::vector<std::string> names;
    if (stored.is_object() && stored.contains("intermeshDevices"))
      for (const auto& device : stored["intermeshDevices"]) names.push_back(device.value("name", "?"));
    return names;
  };
  const std::vector<std::string> not_tried = {"stored-bad", "stored-no-endpoint", "", Name(0)};
  EXPECT_TRUE(WaitUntil([&] { return stored_names() == not_tried; }, kSettle))
      << ::testing::PrintToString(stored_names());
  EXPECT_EQ(core.Remove({"stored-bad"}),
            std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_SUCCESS});
  const std::vector<std::string> left(not_tried.begin() + 1, not_tried.end());
  EXPECT_TRUE(WaitUntil([&] { return stored_names() == left; }, kSettle))
      << ::testing::PrintToString(stored_names());
}

TEST_F(MeshEngines, RoutingChecksSettingsAndStatusStreams) {
  Make(2);
  if (IsSkipped()) return;
  FormMesh();
  Core& core = *cores_[0];
  // The routing is checked against the members before it is committed.
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> routes;
    int preferred;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no routes, no preferred core", {}, 0, ""},
      {"not a member", {{9, "https://a"}}, 0, "core 9 is not a member of the mesh"},
      {"another scheme", {{1, "ftp://a"}}, 0, "core 1's address must start with https:// or http://"},
      {"a line break, which would add headers to the page's redirect", {{2, "https://b\r\nSet-Cookie: x=1"}}, 0,
       "core 2's address holds a space or a control character"},
      {"a space", {{1, "https://a b"}}, 0, "core 1's address holds a space or a control character"},
      {"a scheme alone", {{1, "https://"}}, 0, "core 1's address names no host"},
      {"a port without a host", {{2, "http://:8443/panel"}}, 0, "core 2's address names no host"},
      {"a one-letter host", {{2, "http://b:8443"}}, 0, ""},
      {"longer than a request's text", {{1, "https://" + std::string(4089, 'a')}}, 0,
       "core 1's address is longer than 4096 bytes"},
      {"as long as a request's text", {{1, "https://" + std::string(4088, 'a')}}, 0, ""},
      {"an empty address for another core", {{1, ""}, {2, "http://b"}}, 2, ""},
      {"the preferred core without an address", {{1, ""}}, 1, "the preferred core needs a route with an address"},
      {"the preferred core without a route", {}, 2, "the preferred core needs a route with an address"},
  };
  std::uint64_t revision = 10;
  for (const Case& c : cases) {
    audio_worker::SetClientRoutingRequest request;
    request.mutable_routing()->set_revision(++revision);
    request.mutable_routing()->set_preferred_core_id(c.preferred);
    for (const auto& [id, url] : c.routes) (*request.mutable_routing()->mutable_routes())[id].set_public_web_url(url);
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::IntermeshActionResponse response;
    ASSERT_TRUE(core.mesh().SetClientRouting(&context, request, &response).ok()) << c.name;
    EXPECT_EQ(response.status(), c.error.empty() ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS
                                                 : audio_worker::AUDIO_ACTION_STATUS_FAIL)
        << c.name;
    EXPECT_EQ(response.error(), c.error) << c.name;
  }
  // A revision below the one the mesh holds is refused by every member as it
  // applies it: answered as failed, on the leader and on the other core, and
  // the routing stays; the same revision again replaces it.
  ASSERT_TRUE(Ok(core.Route(++revision)));
  for (Core* caller : {cores_[0].get(), cores_[1].get()}) {
    ASSERT_TRUE(WaitUntil([&] { return caller->State().client_routing().revision() == revision; }, kSettle));
    const audio_worker::IntermeshActionResponse older = caller->Route(revision - 1);
    EXPECT_EQ(older.status(), audio_worker::AUDIO_ACTION_STATUS_FAIL) << older.ShortDebugString();
    EXPECT_EQ(older.error(), "the mesh holds client routing revision " + std::to_string(revision) + ", newer than " +
                                 std::to_string(revision - 1) + ", and keeps it; send a revision of at least " +
                                 std::to_string(revision));
    EXPECT_EQ(caller->State().client_routing().revision(), revision);
    EXPECT_TRUE(Ok(caller->Route(revision)));
  }

  // Settings: a Raft port on the gRPC port is refused and nothing changes.
  audio_worker::SetIntermeshSettingsRequest clash;
  clash.mutable_settings()->set_raft_endpoint(NamespaceHub::Address(0) + ":" + std::to_string(core.engine().port()));
  {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::IntermeshActionResponse response;
    ASSERT_TRUE(core.mesh().SetIntermeshSettings(&context, clash, &response).ok());
    EXPECT_EQ(response.error(), "the Raft port " + std::to_string(core.engine().port()) +
                                    " is already the gRPC (rpc_port) port");
    EXPECT_EQ(response.node_status().state(), audio_worker::INTERMESH_NODE_STATE_RUNNING);
  }
  // A new raft_server_id while in a cluster of two is refused.
  audio_worker::SetIntermeshSettingsRequest renumber;
  renumber.mutable_settings()->set_raft_server_id(44);
  {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::IntermeshActionResponse response;
    ASSERT_TRUE(core.mesh().SetIntermeshSettings(&context, renumber, &response).ok());
    EXPECT_EQ(response.error(),
              "this core is in an Intermesh cluster of 2; remove it from the cluster (RemoveIntermeshDevice) or call "
              "ResetIntermeshMembership before changing raft_endpoint or raft_server_id");
  }
  {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::GetIntermeshSettingsResponse response;
    ASSERT_TRUE(core.mesh().GetIntermeshSettings(&context, {}, &response).ok());
    EXPECT_EQ(response.settings().raft_server_id(), 1);
    EXPECT_EQ(response.settings().device_name(), Name(0));
  }
  // A device name is at most 255 bytes: a longer one is refused with its
  // length, and the name stays.
  for (const std::size_t bytes : {std::size_t{100'000}, std::size_t{256}}) {
    audio_worker::SetIntermeshSettingsRequest named;
    named.mutable_settings()->set_device_name(std::string(bytes, 'n'));
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::IntermeshActionResponse response;
    ASSERT_TRUE(core.mesh().SetIntermeshSettings(&context, named, &response).ok());
    EXPECT_EQ(response.error(), "device_name is " + std::to_string(bytes) +
                                    " bytes long, longer than the 255 a device name may have");
    grpc::ClientContext read_context;
    CallDeadline(read_context);
    audio_worker::GetIntermeshSettingsResponse read;
    ASSERT_TRUE(core.mesh().GetIntermeshSettings(&read_context, {}, &read).ok());
    EXPECT_EQ(read.settings().device_name(), Name(0));
  }
  // The name an add gives this core is judged as the settings judge it: one
  // that intramesh.ini would read back trimmed refuses the add, and the name stays.
  {
    audio_worker::AddIntermeshDeviceRequest add;
    add.set_local_device_name(" " + Name(0) + "b ");
    auto* device = add.add_devices();
    device->set_name(Name(1));
    device->set_grpc_endpoint(cores_[1]->GrpcEndpoint());
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::AddIntermeshDeviceResponse added;
    ASSERT_TRUE(core.mesh().AddIntermeshDevice(&context, add, &added).ok());
    EXPECT_EQ(std::vector<int>(added.status().begin(), added.status().end()),
              std::vector<int>{audio_worker::AUDIO_ACTION_STATUS_FAIL});
    grpc::ClientContext read_context;
    CallDeadline(read_context);
    audio_worker::GetIntermeshSettingsResponse response;
    ASSERT_TRUE(core.mesh().GetIntermeshSettings(&read_context, {}, &response).ok());
    EXPECT_EQ(response.settings().device_name(), Name(0));
  }
  // Identity and leader, as other cores ask for them.
  {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::GetRaftIdentityResponse identity;
    ASSERT_TRUE(core.mesh().GetRaftIdentity(&context, {}, &identity).ok());
    EXPECT_EQ(identity.raft_server_id(), 1);
    EXPECT_EQ(identity.grpc_endpoint(), core.GrpcEndpoint());
    EXPECT_EQ(identity.member_ids_size(), 2);
    grpc::ClientContext leader_context;
    CallDeadline(leader_context);
    audio_worker::GetLeaderResponse leader;
    ASSERT_TRUE(core.mesh().GetLeader(&leader_context, {}, &leader).ok());
    EXPECT_EQ(leader.leader_device_name(), Name(leader.leader_id() - 1));
  }
  // The membership stream writes every device once, then only changes.
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(3));
    auto reader = core.mesh().StreamIntermeshStatus(&context, {});
    audio_worker::StreamIntermeshStatusResponse message;
    ASSERT_TRUE(reader->Read(&message));
    EXPECT_EQ(message.device_name(), Name(1));
    EXPECT_TRUE(message.member());
    EXPECT_EQ(message.role(), "ALONE");
    context.TryCancel();
  }
  // The node status stream starts with the current status.
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(3));
    auto reader = core.mesh().StreamIntermeshNodeStatus(&context, {});
    audio_worker::IntermeshNodeStatus status;
    ASSERT_TRUE(reader->Read(&status));
    EXPECT_EQ(status.state(), audio_worker::INTERMESH_NODE_STATE_RUNNING);
    EXPECT_EQ(status.members(), 2u);
    context.TryCancel();
  }
  // Disabled: Raft stops, the node says so, routing is refused.
  {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::SetIntermeshEnabledRequest request;
    request.set_enabled(false);
    audio_worker::IntermeshActionResponse response;
    ASSERT_TRUE(core.mesh().SetIntermeshEnabled(&context, request, &response).ok());
    EXPECT_EQ(response.node_status().state(), audio_worker::INTERMESH_NODE_STATE_DISABLED);
  }
  EXPECT_EQ(core.Route(100).error(), "the intramesh is not running on this core");
}

// The client routing committed on one core reaches every core's panel: the
// core that takes no new users sends a browser without a session to the
// preferred core once and says so on "/api/route" and in its load samples;
// the preferred core serves its page.
TEST_F(MeshEngines, TheReplicatedRoutingSendsNewBrowsersToThePreferredCore) {
  constexpr int kPanelPort = 8443;
  panel_port_ = kPanelPort;
  Make(2);
  if (IsSkipped()) return;
  FormMesh();
  const auto panel = [&](int i) { return "https://" + NamespaceHub::Address(i) + ":" + std::to_string(kPanelPort); };
  // What curl inside core i's namespace gets for the path.
  const auto fetch = [&](int i, const std::string& path, const std::string& format) {
    return orvex::testing::RunShellCommand("ip netns exec " + hub_->Name(i) + " curl -sk --max-time 10 " + format +
                                           " '" + panel(i) + path + "'")
        .out;
  };
  const auto route = [&](int i) { return fetch(i, "/api/route", ""); };
  ASSERT_TRUE(WaitUntil([&] { return route(0).find("\"accepting\":true") != std::string::npos; }, kSettle))
      << route(0) << LinesWith(cores_[0]->engine().Log(), "WebUserService");

  audio_worker::SetClientRoutingRequest request;
  auto& routing = *request.mutable_routing();
  routing.set_revision(1);
  routing.set_preferred_core_id(2);
  (*routing.mutable_routes())[1].set_public_web_url(panel(0));
  (*routing.mutable_routes())[1].set_accepting_new_users(false);
  (*routing.mutable_routes())[2].set_public_web_url(panel(1) + "/");
  (*routing.mutable_routes())[2].set_accepting_new_users(true);
  // Committed through core 2.
  const auto commit = [&] {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::IntermeshActionResponse response;
    const grpc::Status status = cores_[1]->mesh().SetClientRouting(&context, request, &response);
    if (!status.ok()) return status.error_message();
    return Ok(response) ? std::string() : "failed: " + response.error();
  };
  ASSERT_EQ(commit(), "");
  const std::string away = R"({"accepting":false,"core_id":1,"preferred_core_id":2,"preferred_url":")" + panel(1) +
                           R"(/","redirect_url":")" + panel(1) + R"(/"})";
  const std::string here = R"({"accepting":true,"core_id":2,"preferred_core_id":2,"preferred_url":")" + panel(1) +
                           R"(/","redirect_url":""})";
  EXPECT_TRUE(WaitUntil([&] { return route(0) == away; }, kSettle)) << route(0);
  EXPECT_TRUE(WaitUntil([&] { return route(1) == here; }, kSettle)) << route(1);

  const std::string status = "-o /dev/null -w '%{http_code} %{redirect_url}'";
  EXPECT_EQ(fetch(0, "/", status), "302 " + panel(1) + "/?routed=1");
  EXPECT_EQ(fetch(0, "/?routed=2", status), "200 ");
  EXPECT_EQ(fetch(1, "/", status), "200 ");

  // An address with a fragment: "routed" goes into the query, before it.
  const std::string location = "-o /dev/null -w '%{http_code} %header{location}'";
  routing.set_revision(2);
  (*routing.mutable_routes())[2].set_public_web_url(panel(1) + "/#top");
  ASSERT_EQ(commit(), "");
  EXPECT_TRUE(WaitUntil([&] { return fetch(0, "/", location) == "302 " + panel(1) + "/?routed=1#top"; }, kSettle))
      << fetch(0, "/", location);

  // A record the API would refuse, reaching the state from core 1's stored
  // file (an address with a line break): no browser is sent there, and "/"
  // serves the page rather than failing. The core is stopped, not killed:
  // while it runs, the file lags the log by small entries such as these, and
  // its stop writes the state it holds.
  const std::string stored = cores_[0]->engine().data().file("raft/mesh_state.bin");
  cores_[0]->engine().Stop();
  {
    MeshStateStore file(stored);
    ASSERT_TRUE(file.Load()) << file.LoadFault();
    audio_worker::MeshState state = file.Get();
    ASSERT_EQ(state.client_routing().revision(), 2u);
    (*state.mutable_client_routing()->mutable_routes())[2].set_public_web_url(panel(1) + "/\r\nSet-Cookie: a=b");
    orvex::testing::WriteWholeFile(stored, MeshStateStore::FileBytes(state.SerializeAsString()));
  }
  cores_[0]->Restart();
  const std::string none = R"({"accepting":false,"core_id":1,"preferred_core_id":2,"preferred_url":"","redirect_url":""})";
  EXPECT_TRUE(WaitUntil([&] { return route(0) == none; }, kSettle)) << route(0);
  EXPECT_EQ(fetch(0, "/", status), "200 ");
  EXPECT_TRUE(cores_[0]->engine().WaitForLog(
      "WebUserService: the client routing's address of core 2 holds a space or a control character"));
  // Back to the record as committed for the load samples below.
  routing.set_revision(3);
  (*routing.mutable_routes())[2].set_public_web_url(panel(1) + "/");
  ASSERT_EQ(commit(), "");
  EXPECT_TRUE(WaitUntil([&] { return route(0) == away; }, kSettle)) << route(0);

  // The load samples say which core takes new users.
  for (const auto& [i, accepting] : {std::pair{0, false}, std::pair{1, true}}) {
    auto system = audio_worker::SystemService::NewStub(cores_[static_cast<std::size_t>(i)]->engine().Channel());
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::StreamLoadRequest load;
    load.set_interval_ms(250);
    auto reader = system->StreamLoad(&context, load);
    audio_worker::LoadSample sample;
    ASSERT_TRUE(reader->Read(&sample)) << i;
    EXPECT_EQ(sample.accepting_new_users(), accepting) << i;
    context.TryCancel();
  }

  // Core 1 with its mesh switched off belongs to no mesh: it takes new users
  // again and sends no browser away; switched on, the record applies again.
  const auto enable = [&](bool on) {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::SetIntermeshEnabledRequest enabled;
    enabled.set_enabled(on);
    audio_worker::IntermeshActionResponse response;
    return cores_[0]->mesh().SetIntermeshEnabled(&context, enabled, &response).ok() && Ok(response);
  };
  ASSERT_TRUE(enable(false));
  const std::string alone = R"({"accepting":true,"core_id":1,"preferred_core_id":0,"preferred_url":"","redirect_url":""})";
  EXPECT_TRUE(WaitUntil([&] { return route(0) == alone; }, kSettle)) << route(0);
  EXPECT_EQ(fetch(0, "/", status), "200 ");
  ASSERT_TRUE(enable(true));
  EXPECT_TRUE(WaitUntil([&] { return route(0) == away; }, kSettle)) << route(0);
}

// raft_forge inside a host's namespace: one node message to core `to`'s Raft
// port claiming server `claimed`.
std::string ForgeRaft(const NamespaceHub& hub, int from_host, int claimed, int to, const std::string& message,
                      const std::string& tls_folder = "", const std::string& ca = "") {
  std::string command = "ip netns exec " + hub.Name(from_host) + " timeout 20 '" RAFT_FORGE_PATH "' " +
                        std::to_string(claimed) + " " + NamespaceHub::Address(to) + ":" + std::to_string(kRaftPort) +
                        " " + message;
  if (!tls_folder.empty())
    command += " --tls '" + tls_folder + "/grpc.crt' '" + tls_folder + "/grpc.key' '" + ca + "'";
  std::string out = orvex::testing::RunShellCommand(command + " 2>/dev/null").out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The running cores' Raft ports hear a claim to be a member only with its
// proof: a forged proposal from an address that is no member's, or over TLS
// with a certificate of the mesh's CA that names no member, is refused and
// logged and commits nothing; a removal notice that is not the leader's is
// ignored.
TEST_F(MeshEngines, RoutingCallersThatGiveUpBeforeTheCommitLeaveTheEngineAnswering) {
  Make(2);
  if (IsSkipped()) return;
  FormMesh();
  const std::int32_t leader_id = cores_[0]->Leader();
  ASSERT_NE(leader_id, 0);
  Core& leader = CoreWithId(leader_id);
  Core& follower = CoreWithId(leader_id == 1 ? 2 : 1);
  std::uint64_t revision = 1;
  ASSERT_TRUE(Ok(leader.Route(revision)));

  // Without its follower the leader cannot commit: callers give up first, and
  // the node's answers to their changes come after they are gone.
  follower.Kill();
  std::vector<std::thread> callers;
  std::atomic<int> acknowledged{0};
  for (int k = 0; k < 8; ++k)
    callers.emplace_back([&, k] {
      audio_worker::SetClientRoutingRequest request;
      request.mutable_routing()->set_revision(100 + k);
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
      audio_worker::IntermeshActionResponse response;
      if (leader.mesh().SetClientRouting(&context, request, &response).ok() && Ok(response)) ++acknowledged;
    });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(acknowledged.load(), 0) << "a change was acknowledged without a majority";
  // The engine answers later calls (a refusal while it has no majority), and
  // commits again once the follower is back.
  const auto refused = leader.Route(200, std::chrono::seconds(8));
  EXPECT_FALSE(Ok(refused)) << refused.ShortDebugString();
  follower.Restart();
  ASSERT_TRUE(WaitUntil([&] { return Ok(leader.Route(++revision)) || Ok(follower.Route(revision)); }, kSettle));
  // No call is left unfinished: the engine stops within its time.
  EXPECT_EQ(leader.engine().Stop(), std::optional<int>(0));
}

// Two cores setting their failover groups at once, each with the same
// standby: both calls pass their core's look at the state before the other
// is committed, and every member keeps only the first group the log holds.
// Each answer says what the mesh kept: one success, and the other refused
// with the clash, never two successes for one kept group.
TEST_F(MeshEngines, TwoFailoverGroupsSetAtOnceWithOneStandbyAreAnsweredAsTheMeshKeepsThem) {
  Make(4);
  if (IsSkipped()) return;
  FormMesh();
  const auto set = [&](Core& core, std::int32_t standby) {
    audio_worker::SetFailoverGroupRequest request;
    request.mutable_group()->set_core_id(core.id());
    request.mutable_group()->set_primary_instance_id(core.id());
    request.mutable_group()->set_standby_instance_id(standby);
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::IntermeshActionResponse response;
    if (!core.mesh().SetFailoverGroup(&context, request, &response).ok()) response.set_error("the call failed");
    return response;
  };
  for (int round = 0; round < 6; ++round) {
    audio_worker::IntermeshActionResponse first, second;
    std::atomic<int> ready{0};
    const auto at_once = [&](Core& core, audio_worker::IntermeshActionResponse& out) {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      out = set(core, 4);
    };
    std::thread one([&] { at_once(*cores_[0], first); });
    std::thread two([&] { at_once(*cores_[1], second); });
    one.join();
    two.join();
    ASSERT_NE(Ok(first), Ok(second)) << "round " << round << ": " << first.ShortDebugString() << " / "
                                     << second.ShortDebugString();
    const std::int32_t kept = Ok(first) ? 1 : 2;
    const auto& refused = Ok(first) ? second : first;
    EXPECT_EQ(refused.error(), "core 4 is already in core " + std::to_string(kept) + "'s failover group")
        << refused.ShortDebugString();
    for (const auto& core : cores_) {
      ASSERT_TRUE(WaitUntil([&] {
        const audio_worker::MeshState state = core->State();
        return state.failover_groups_size() == 1 && state.failover_groups().contains(kept);
      }, kSettle)) << "core " << core->id() << ": " << core->State().ShortDebugString();
    }
    audio_worker::RemoveFailoverGroupRequest remove;
    remove.set_core_id(kept);
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::IntermeshActionResponse removed;
    ASSERT_TRUE(cores_[0]->mesh().RemoveFailoverGroup(&context, remove, &removed).ok());
    ASSERT_TRUE(Ok(removed)) << removed.ShortDebugString();
    ASSERT_TRUE(WaitUntil([&] { return cores_[0]->State().failover_groups_size() == 0 &&
                                       cores_[1]->State().failover_groups_size() == 0; }, kSettle));
  }
}

// A group set again with another standby: the old standby's verdict goes
// with it, as when the group is removed, on every core. Left in the state, it
// was shown as the readiness of any group that named that engine later.
TEST_F(MeshEngines, AGroupSetAgainWithAnotherStandbyDropsTheOldStandbysVerdict) {
  Make(4);
  if (IsSkipped()) return;
  FormMesh();
  const auto set = [&](std::int32_t standby) {
    audio_worker::SetFailoverGroupRequest request;
    request.mutable_group()->set_core_id(1);
    request.mutable_group()->set_primary_instance_id(1);
    request.mutable_group()->set_standby_instance_id(standby);
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::IntermeshActionResponse response;
    if (!cores_[0]->mesh().SetFailoverGroup(&context, request, &response).ok()) response.set_error("the call failed");
    return response;
  };
  const auto reported = [](Core& core, std::int32_t instance) {
    return core.State().standby_readiness().contains(instance);
  };
  ASSERT_TRUE(Ok(set(2)));
  for (const auto& core : cores_)
    ASSERT_TRUE(WaitUntil([&] { return reported(*core, 2); }, kSettle)) << "core " << core->id();
  ASSERT_TRUE(Ok(set(3)));
  for (const auto& core : cores_) {
    // The new standby's first verdict comes after the group that dropped the old one.
    ASSERT_TRUE(WaitUntil([&] { return reported(*core, 3); }, kSettle)) << "core " << core->id();
    EXPECT_FALSE(reported(*core, 2)) << "core " << core->id() << ": " << core->State().ShortDebugString();
  }
}

// Two failover groups, read over and over: the status lists them by core id
// every time, and its watch writes a status only when it changed, not the
// same groups again in another order.
TEST_F(MeshEngines, TheFailoverStatusListsGroupsByCoreAndItsWatchWritesOnlyChanges) {
  Make(4);
  if (IsSkipped()) return;
  FormMesh();
  for (const auto& [primary, standby] : {std::pair{3, 4}, std::pair{1, 2}}) {
    audio_worker::SetFailoverGroupRequest request;
    request.mutable_group()->set_core_id(primary);
    request.mutable_group()->set_primary_instance_id(primary);
    request.mutable_group()->set_standby_instance_id(standby);
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::IntermeshActionResponse response;
    ASSERT_TRUE(cores_[0]->mesh().SetFailoverGroup(&context, request, &response).ok());
    ASSERT_TRUE(Ok(response)) << response.ShortDebugString();
  }
  ASSERT_TRUE(WaitUntil([&] { return cores_[0]->FailoverStatus().groups_size() == 2; }, kSettle));
  const auto cores_of = [](const audio_worker::GetFailoverStatusResponse& status) {
    std::vector<std::int32_t> cores;
    for (const auto& group : status.groups()) cores.push_back(group.group().core_id());
    return cores;
  };
  // The bytes of a status with its groups put in core order.
  const auto by_core = [](audio_worker::GetFailoverStatusResponse status) {
    std::sort(status.mutable_groups()->begin(), status.mutable_groups()->end(),
              [](const auto& a, const auto& b) { return a.group().core_id() < b.group().core_id(); });
    return status.SerializeAsString();
  };
  for (int call = 0; call < 20; ++call)
    ASSERT_EQ(cores_of(cores_[0]->FailoverStatus()), (std::vector<std::int32_t>{1, 3})) << "call " << call;

  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(1500));
  audio_worker::GetFailoverStatusRequest request;
  request.set_user_data(7);
  const auto reader = cores_[0]->mesh().WatchFailoverStatus(&context, request);
  std::vector<audio_worker::GetFailoverStatusResponse> written;
  audio_worker::GetFailoverStatusResponse message;
  while (reader->Read(&message)) written.push_back(message);
  ASSERT_FALSE(written.empty()) << "the first status is written at once";
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(written[i].user_data(), 7);
    EXPECT_EQ(cores_of(written[i]), (std::vector<std::int32_t>{1, 3})) << "message " << i;
    if (i > 0)
      EXPECT_NE(by_core(written[i]), by_core(written[i - 1])) << "message " << i << " repeats the one before";
  }
}

TEST_F(MeshEngines, ForgedRaftClaimsAreRefusedAndCommitNothing) {
  Make(3, 1);
  if (IsSkipped()) return;
  FormMesh();
  const std::string forged = "identity 2 urn:orvex:core:forged";
  EXPECT_EQ(ForgeRaft(*hub_, 3, 2, 0, forged), "refused");
  EXPECT_TRUE(cores_[0]->engine().WaitForLog("RaftWorker: refused a Raft request claiming server 2 from " +
                                                 NamespaceHub::Address(3) + ", which is not that member's address",
                                             kSettle));
  // From the address of a member that does not lead (which a plaintext mesh trusts).
  const int speaker = cores_[2]->Leader() == 2 ? 1 : 2;
  EXPECT_EQ(ForgeRaft(*hub_, speaker - 1, speaker, 2, "remove"), "answer 0");
  EXPECT_TRUE(cores_[2]->engine().WaitForLog("RaftWorker: ignored a removal notice from server " +
                                                 std::to_string(speaker) + ", which does not lead the cluster",
                                             kSettle));
  // From a member's own address, a change larger than any a core proposes
  // itself is refused as its own would be, before the leader logs it.
  const int leader = cores_[0]->Leader();
  const int member = leader == 1 ? 2 : 1;
  EXPECT_EQ(ForgeRaft(*hub_, member - 1, member, leader - 1, "change " + std::to_string((16u << 20) + 1)),
            "answer -32768 0");
  EXPECT_TRUE(cores_[leader - 1]->engine().WaitForLog(
      "RaftWorker: refused a forwarded proposal from server " + std::to_string(member) + ": the change is ", kSettle));
  EXPECT_EQ(cores_[2]->Members(), 3u);
  EXPECT_EQ(cores_[0]->State().member_core_uris().count(2) == 0 ||
                cores_[0]->State().member_core_uris().at(2) != "urn:orvex:core:forged",
            true);
}

TEST_F(MeshEngines, OverMutualTlsOnlyAMembersCertificateSpeaksForIt) {
  MakeSecureMesh("forge");
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string rogue = authority_.file("rogue");
  std::filesystem::create_directories(rogue);
  MakeCoreCertificate(authority_.path().string(), rogue, "rogue", NamespaceHub::Address(1));
  const std::string ca = authority_.file("ca.crt");
  // From member 2's own address, with a certificate of the mesh's CA.
  EXPECT_EQ(ForgeRaft(*hub_, 1, 2, 0, "identity 2 urn:orvex:core:rogue", rogue, ca), "refused");
  EXPECT_TRUE(cores_[0]->engine().WaitForLog("RaftWorker: refused a Raft request claiming server 2 from " +
                                                 NamespaceHub::Address(1) +
                                                 ": its certificate does not name that member's core "
                                                 "urn:orvex:core:forge2",
                                             kSettle))
      << LinesWith(cores_[0]->engine().Log(), "RaftWorker: refused");
  EXPECT_EQ(ForgeRaft(*hub_, 1, 1, 2, "remove", rogue, ca), "refused");
  EXPECT_EQ(cores_[2]->Members(), 3u);
  EXPECT_EQ(cores_[0]->State().member_core_uris().at(2), "urn:orvex:core:forge2");
  // The members still commit.
  EXPECT_TRUE(Ok(cores_[1]->Route(7)));
  EXPECT_TRUE(WaitUntil([&] { return AllHoldRevision(7); }, kSettle));

  // Member 2's own certificate, from its own address, once A has revoked it
  // (as its API refuses it): refused on A's Raft port too.
  const std::string member = cores_[1]->engine().data().path().string();
  EXPECT_NE(ForgeRaft(*hub_, 1, 2, 0, "consensus", member, ca), "refused") << "before the revocation";
  std::string serial = orvex::testing::RunShellCommand("openssl x509 -noout -serial -in '" + member + "/grpc.crt'").out;
  serial = serial.substr(serial.find('=') + 1);
  while (!serial.empty() && (serial.back() == '\n' || serial.back() == '\r')) serial.pop_back();
  serial.erase(0, std::min(serial.find_first_not_of('0'), serial.size() - 1));
  audio_worker::RevokeCertificateRequest revoke;
  revoke.set_serial(serial);
  audio_worker::RevokeCertificateResponse revoked;
  grpc::ClientContext context;
  orvex::testing::CallDeadline(context);
  ASSERT_TRUE(audio_worker::AuthService::NewStub(cores_[0]->engine().Channel())
                  ->RevokeCertificate(&context, revoke, &revoked)
                  .ok());
  ASSERT_EQ(revoked.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << revoked.error();
  EXPECT_EQ(ForgeRaft(*hub_, 1, 2, 0, "consensus", member, ca), "refused");
  EXPECT_TRUE(cores_[0]->engine().WaitForLog("RaftWorker: refused a Raft request claiming server 2 from " +
                                                 NamespaceHub::Address(1) + ": its certificate (serial " + serial +
                                                 ") is revoked",
                                             kSettle))
      << LinesWith(cores_[0]->engine().Log(), "RaftWorker: refused");
}

// Every core of a mesh over mutual TLS, each serving its browser panel, is
// wired whole: each checks every record a serving engine fills and leaves no
// needed member empty, and so does a member started again once the mesh
// holds it (support/WiringCheck.h).
TEST_F(MeshEngines, EveryCoreOfAMeshIsWired) {
  panel_port_ = orvex::testing::FreePort();
  MakeSecureMesh("wired");
  if (IsSkipped() || HasFatalFailure()) return;
  cores_[1]->Restart();
  ASSERT_TRUE(WaitUntil([&] { return cores_[1]->Members() == 3u && cores_[1]->Leader() != 0; }, kSettle))
      << cores_[1]->Status().ShortDebugString();
  for (auto& core : cores_) {
    SCOPED_TRACE(Name(core->id() - 1));
    EXPECT_EQ(orvex::testing::WiringProblems(core->engine(), orvex::testing::WiringRecordsOfAServingEngine()), "");
  }
}

// From host `forger` (no member): a forged invitation to lone core
// `lone`, claiming to come from server `claimed` whose leader record is
// `record`, and a consensus message claiming that server (over TLS with the
// certificates in those folders, signed by the CA). Both are refused and
// logged, the invitation with `refusal` after its sender's address, and the
// core stays alone.
void ExpectForgedInvitationRefused(const NamespaceHub& hub, int forger, Core& lone, int claimed,
                                   const std::string& record, const std::string& refusal,
                                   const std::string& invite_tls = "", const std::string& consensus_tls = "",
                                   const std::string& ca = "") {
  const std::string from = NamespaceHub::Address(forger);
  const int target = lone.id() - 1;
  EXPECT_EQ(ForgeRaft(hub, forger, claimed, target, "invite " + record, invite_tls, ca), "answer 0");
  EXPECT_TRUE(lone.engine().WaitForLog("RaftWorker: refused an invitation to join the cluster of server " +
                                           std::to_string(claimed) + " from " + from + refusal,
                                       kSettle))
      << LinesWith(lone.engine().Log(), "RaftWorker");
  EXPECT_EQ(ForgeRaft(hub, forger, claimed, target, "consensus", consensus_tls, ca), "refused");
  EXPECT_TRUE(lone.engine().WaitForLog("RaftWorker: refused a Raft request claiming server " + std::to_string(claimed) +
                                           " from " + from +
                                           ": this core is alone and that server is no member of a cluster that "
                                           "invited it",
                                       kSettle))
      << LinesWith(lone.engine().Log(), "RaftWorker");
  EXPECT_EQ(lone.Members(), 1u);
  EXPECT_EQ(lone.Leader(), lone.id());
  EXPECT_EQ(lone.engine().CountInLog("got join cluster req"), 0u);
}

// A lone core takes an invitation to join only from the address of the
// leader record the invitation carries, and before it accepted one it hears
// no consensus message: a forged invitation naming core 1 sent from a host
// that is no member is refused and logged and changes nothing; core 1's own
// invitation still takes it in.
TEST_F(MeshEngines, ALoneCoreTakesAnInvitationOnlyFromItsLeaderRecordsAddress) {
  Make(2, 1);
  if (IsSkipped()) return;
  Core& lone = *cores_[1];
  const std::string record = NamespaceHub::Address(0) + ":" + std::to_string(kRaftPort);
  ExpectForgedInvitationRefused(*hub_, 2, lone, 1, record, ", which is not the address of its leader record " + record);
  FormMesh();
  EXPECT_EQ(lone.engine().CountInLog("got join cluster req from leader 1"), 1u);
  EXPECT_EQ(lone.engine().CountInLog("this core is alone and"), 1u) << LinesWith(lone.engine().Log(), "RaftWorker: refused");
}

// Over mutual TLS an invitation counts only with a certificate of the mesh's
// CA that names a core: one with an administrator's certificate of that CA,
// from a host that is no member, is refused and logged, and a core's
// certificate does not make a consensus message heard before an invitation;
// the members' own joining goes on.
TEST_F(MeshEngines, OverMutualTlsALoneCoreTakesAnInvitationOnlyFromACore) {
  ASSERT_EQ(orvex::testing::MakeLoopbackCertificateAuthority(authority_.path().string()), "");
  prepare_ = [this](int i, const orvex::testing::TempFolder& data) {
    GiveCertificate(authority_.path().string(), i, data, "join");
  };
  Make(2, 1);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string admin = authority_.file("admin"), core = authority_.file("core");
  std::filesystem::create_directories(admin);
  std::filesystem::create_directories(core);
  MakeCertificate(authority_.path().string(), admin, "rogue", NamespaceHub::Address(2), "urn:orvex:admin:rogue");
  MakeCoreCertificate(authority_.path().string(), core, "rogue", NamespaceHub::Address(2));
  if (HasFatalFailure()) return;
  // The forger names itself as the leader: over TLS only the certificate counts.
  ExpectForgedInvitationRefused(*hub_, 2, *cores_[1], 9, NamespaceHub::Address(2) + ":" + std::to_string(kRaftPort),
                                ": its certificate names no core of the mesh's CA", admin, core,
                                authority_.file("ca.crt"));
  FormMesh();
  EXPECT_TRUE(WaitUntil([&] { return cores_[0]->State().member_core_uris_size() == 2; }, kSettle))
      << cores_[0]->State().ShortDebugString();
  EXPECT_TRUE(cores_[1]->Status().tls());
}

// Over mutual TLS peers admit a core only by the core URI its certificate
// names. A core whose certificate names none (only its address, or another
// core's URI) refuses to add a device, says why and raises
// intermesh/certificate, instead of answering SUCCESS for a mesh that never
// forms; the device it named hears nothing of it.
TEST_F(MeshEngines, ACoreWhoseCertificateNamesNoCoreRefusesToAddDevices) {
  struct Case {
    std::string what;
    std::string uri;
    std::string held;
  };
  const std::vector<Case> cases = {
      {"only its address", "", "no URI"},
      {"another core's URI", "urn:orvex:core:named2", "urn:orvex:core:named2"},
  };
  ASSERT_EQ(orvex::testing::MakeLoopbackCertificateAuthority(authority_.path().string()), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cores_.clear();
    hub_.reset();
    prepare_ = [this, c](int i, const orvex::testing::TempFolder& data) {
      GiveCertificate(authority_.path().string(), i, data, "named",
                      i == 0 ? std::optional<std::string>(c.uri) : std::nullopt);
    };
    Make(2);
    if (IsSkipped() || HasFatalFailure()) return;
    Core& a = *cores_[0];
    ASSERT_TRUE(a.Status().tls()) << a.Status().ShortDebugString();
    const auto answer = a.AddAnswer({{Name(1), cores_[1]->GrpcEndpoint()}});
    EXPECT_EQ(Statuses(answer.status()),
              std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_FAIL});
    EXPECT_NE(answer.error().find("names no core"), std::string::npos) << answer.error();
    EXPECT_NE(answer.error().find("urn:orvex:core:named1"), std::string::npos) << answer.error();
    EXPECT_NE(answer.error().find("it holds " + c.held), std::string::npos) << answer.error();
    EXPECT_TRUE(a.engine().WaitForLog("IntermeshMembership: no device added: this core's certificate",
                                      std::chrono::seconds(5)));
    // The membership's next passes keep the alarm while the certificate stays.
    EXPECT_TRUE(WaitUntil([&] { return a.Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_ALARM).contains(
                                           "intermesh/certificate"); },
                          kSettle));
    EXPECT_EQ(a.Devices().devices_size(), 0);
    EXPECT_EQ(cores_[1]->Members(), 1u);
    // A core whose certificate names it adds the other at once.
    EXPECT_EQ(cores_[1]->AddAnswer({{Name(0), a.GrpcEndpoint()}}).error(), "");
    EXPECT_FALSE(cores_[1]->Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_ALARM).contains("intermesh/certificate"));
  }
}

// A certificate or key file swapped for a named pipe while the core runs: the
// core reads it as unreadable at once, so adding a device is answered (the
// certificate with its reason) and the core keeps answering, instead of the
// membership's thread or the peer channel's settings lock waiting on the pipe
// for good.
TEST_F(MeshEngines, ACertificateFileSwappedForAPipeIsReadAsUnreadable) {
  struct Case {
    std::string what;
    std::string file;
    std::string error;  // in the answer of the add; empty: any answer
    std::string line;   // then logged; empty: none awaited
  };
  const std::vector<Case> cases = {
      {"the certificate", "grpc.crt", "cannot be read, so peer cores cannot admit it to the mesh", ""},
      // Added, the other core is reached over a new Raft connection, whose
      // credentials find the key unreadable.
      {"the private key", "grpc.key", "", "RaftWorker: could not load the TLS certificate, key or CA for the Raft port"},
  };
  ASSERT_EQ(orvex::testing::MakeLoopbackCertificateAuthority(authority_.path().string()), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cores_.clear();
    hub_.reset();
    std::filesystem::path pipe;
    prepare_ = [this, &pipe, c](int i, const orvex::testing::TempFolder& data) {
      GiveCertificate(authority_.path().string(), i, data, "named");
      if (i == 0) pipe = data.file(c.file);
    };
    Make(2);
    if (IsSkipped() || HasFatalFailure()) return;
    Core& a = *cores_[0];
    ASSERT_TRUE(a.Status().tls()) << a.Status().ShortDebugString();
    std::filesystem::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::AddIntermeshDeviceRequest request;
    auto& device = *request.add_devices();
    device.set_name(Name(1));
    device.set_grpc_endpoint(cores_[1]->GrpcEndpoint());
    audio_worker::AddIntermeshDeviceResponse answer;
    const grpc::Status status = a.mesh().AddIntermeshDevice(&context, request, &answer);
    EXPECT_TRUE(status.ok()) << status.error_message();
    if (!c.error.empty()) {
      EXPECT_EQ(Statuses(answer.status()),
                std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_FAIL});
      EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
    }
    if (!c.line.empty()) EXPECT_TRUE(a.engine().WaitForLog(c.line, std::chrono::seconds(10)));
    EXPECT_TRUE(a.Status().tls());
    // A reader held at the pipe is let go, so the engine stops either way.
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
}

// Core A's CA file is gone while its certificate stays: its calls to another
// core are refused at the handshake instead of being verified against the TLS
// library's default roots, which here (standing in for public roots) trust
// the CA of B's certificate. A used to take B's identity over that channel.
TEST_F(MeshEngines, ACoreWhoseCaFileIsGoneVerifiesNoOtherCore) {
  ASSERT_EQ(orvex::testing::MakeLoopbackCertificateAuthority(authority_.path().string()), "");
  const orvex::testing::TempFolder gone;
  std::filesystem::copy(authority_.path(), gone.path(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  prepare_ = [this, &gone](int i, const orvex::testing::TempFolder& data) {
    GiveCertificate((i == 0 ? gone : authority_).path().string(), i, data, "named");
  };
  const orvex::testing::ScopedEnv default_roots("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH",
                                                authority_.file("ca.crt").c_str());
  // Gone once A's Raft port has started on it (a port named a CA it cannot
  // read does not start).
  Make(2);
  if (IsSkipped() || HasFatalFailure()) return;
  std::filesystem::remove(gone.file("ca.crt"));
  Core& a = *cores_[0];
  const auto answer = a.AddAnswer({{Name(1), cores_[1]->GrpcEndpoint()}});
  EXPECT_EQ(answer.error(), "");
  EXPECT_TRUE(a.engine().WaitForLog("IntermeshMembership: no Raft identity from " + cores_[1]->GrpcEndpoint(),
                                    std::chrono::seconds(10)));
  EXPECT_EQ(cores_[1]->Members(), 1u);
}

// Whether a TCP connection from host `from` to the address and port opens.
bool Connects(const NamespaceHub& hub, int from, const std::string& address, int port) {
  return orvex::testing::RunShellCommand("ip netns exec " + hub.Name(from) + " timeout 5 bash -c 'exec 3<>/dev/tcp/" +
                                         address + "/" + std::to_string(port) + "' 2>/dev/null")
             .code == 0;
}

// Core A names its certificate, key and CA, and one of them cannot be read
// when it starts: its Raft port does not start, and its node says which file,
// rather than serve plaintext to any peer (it used to).
TEST_F(MeshEngines, ARaftPortWhoseTlsFileCannotBeReadDoesNotServePlaintext) {
  ASSERT_EQ(orvex::testing::MakeLoopbackCertificateAuthority(authority_.path().string()), "");
  struct Case {
    std::string what;
    std::string file;  // in A's data folder; empty: the CA
  };
  for (const Case& c : std::vector<Case>{{"the certificate", "grpc.crt"}, {"the key", "grpc.key"}, {"the CA", ""}}) {
    SCOPED_TRACE(c.what);
    cores_.clear();
    hub_.reset();
    const orvex::testing::TempFolder own_ca;
    std::filesystem::copy(authority_.path(), own_ca.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    std::filesystem::path missing;
    prepare_ = [this, &own_ca, &missing, c](int i, const orvex::testing::TempFolder& data) {
      GiveCertificate((i == 0 ? own_ca : authority_).path().string(), i, data, "named");
      if (i != 0) return;
      missing = c.file.empty() ? own_ca.file("ca.crt") : data.file(c.file);
      std::filesystem::remove(missing);
    };
    hub_ = std::make_unique<NamespaceHub>(2);
    if (!hub_->Available()) GTEST_SKIP() << hub_->WhyNot();
    for (int i = 0; i < 2; ++i)
      cores_.push_back(std::make_unique<Core>(*hub_, i, true, "", panel_port_, prepare_, launcher_));
    Core& a = *cores_[0];
    ASSERT_TRUE(WaitUntil([&] { return cores_[1]->Status().state() == audio_worker::INTERMESH_NODE_STATE_RUNNING; },
                          kSettle));
    EXPECT_TRUE(WaitUntil([&] { return a.Status().error().find(missing.string()) != std::string::npos; }, kSettle))
        << a.Status().ShortDebugString();
    EXPECT_NE(a.Status().state(), audio_worker::INTERMESH_NODE_STATE_RUNNING);
    EXPECT_FALSE(Connects(*hub_, 1, NamespaceHub::Address(0), kRaftPort));
  }
}

// SetRpcPort on a follower: its old port closes, and the leader reaches it at
// the new one through the gRPC endpoint of its member record (a remote mic
// kill of everybody, which the leader hands to every other core).
TEST_F(MeshEngines, AFollowerMovedToAnotherRpcPortIsReachedThereByTheLeader) {
  Make(2, 0, "rpc_port_move_grace_ms = 200\n");
  if (IsSkipped()) return;
  FormMesh();
  Core& leader = CoreWithId(cores_[0]->Leader());
  Core& follower = CoreWithId(3 - leader.id());
  const std::string address = NamespaceHub::Address(follower.id() - 1);
  const auto record = [&] {
    const auto devices = leader.Devices();
    for (const auto& device : devices.devices())
      if (device.raft_server_id() == follower.id()) return device.grpc_endpoint();
    return std::string();
  };
  const auto kill = [&] {
    audio_worker::RemoteMicKillRequest request;
    request.set_scope(audio_worker::RMK_SCOPE_KIND_ALL);
    request.set_by_name("Floor");
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::RemoteMicKillResponse response;
    const grpc::Status status =
        audio_worker::WebUserService::NewStub(leader.engine().Channel())->RemoteMicKill(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return std::vector<std::string>(response.unreachable_cores().begin(), response.unreachable_cores().end());
  };
  // The follower counts among the cores a kill goes to (it publishes its
  // audio encryption), and is reached.
  {
    audio_worker::SetIntermeshSettingsRequest settings;
    settings.mutable_settings()->set_audio_encryption(audio_worker::MESH_AUDIO_ENCRYPTION_MLKEM);
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::IntermeshActionResponse response;
    ASSERT_TRUE(follower.mesh().SetIntermeshSettings(&context, settings, &response).ok());
    ASSERT_TRUE(Ok(response)) << response.ShortDebugString();
  }
  ASSERT_TRUE(WaitUntil([&] { return leader.State().cores().contains(follower.id()); }, kSettle))
      << leader.State().ShortDebugString();
  ASSERT_EQ(record(), follower.GrpcEndpoint());
  EXPECT_EQ(kill(), std::vector<std::string>{});
  // The leader's list has settled: the follower is no longer listed as a
  // device waiting to be added beside its member entry, so nothing but its
  // changed member record can bring the new endpoint into the list.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto devices = leader.Devices();
        return devices.devices_size() == 1 && devices.devices(0).member();
      },
      kSettle))
      << leader.Devices().ShortDebugString();

  const int old_port = follower.engine().port();
  const int moved = old_port == 50161 ? 50162 : 50161;
  ASSERT_EQ(MoveRpcPort(follower.engine().Channel(), moved), "");
  ASSERT_TRUE(follower.engine().WaitForLog("gRPC: port " + std::to_string(old_port) + " closed", kSettle))
      << LinesWith(follower.engine().Log(), "gRPC");
  const int leader_host = leader.id() - 1;
  EXPECT_FALSE(Connects(*hub_, leader_host, address, old_port));
  EXPECT_TRUE(Connects(*hub_, leader_host, address, moved));
  const std::string moved_endpoint = address + ":" + std::to_string(moved);
  EXPECT_TRUE(WaitUntil([&] { return record() == moved_endpoint; }, kSettle))
      << record() << "\n" << LinesWith(follower.engine().Log(), "SetRpcPort")
      << LinesWith(leader.engine().Log(), "RaftWorker: refused");
  EXPECT_EQ(kill(), std::vector<std::string>{}) << LinesWith(leader.engine().Log(), "MeshRmk");
  EXPECT_EQ(follower.engine().CountInLog("SetRpcPort: "), 0u) << LinesWith(follower.engine().Log(), "SetRpcPort");
}

// A leader cut off from the others moves its rpc_port before it learns it
// lost its term: the record it handed its own loop is lost with the term's
// other uncommitted entries, and once back it sends it again until its own
// applied state holds it, so that the others reach it at the new port.
TEST_F(MeshEngines, ALeaderMovedToAnotherRpcPortWhileCutOffIsReachedThereOnceBack) {
  Make(3, 0, "rpc_port_move_grace_ms = 200\n");
  if (IsSkipped()) return;
  FormMesh();
  Core& moving = CoreWithId(cores_[0]->Leader());
  Core& other = CoreWithId(moving.id() == 1 ? 2 : 1);
  const auto record = [&](Core& at) {
    const auto devices = at.Devices();
    for (const auto& device : devices.devices())
      if (device.raft_server_id() == moving.id()) return device.grpc_endpoint();
    return std::string();
  };
  ASSERT_TRUE(hub_->Cut(moving.id() - 1));
  const int old_port = moving.engine().port();
  const int moved = old_port == 50161 ? 50162 : 50161;
  ASSERT_EQ(MoveRpcPort(moving.engine().Channel(), moved), "");
  ASSERT_TRUE(moving.engine().WaitForLog("gRPC: port " + std::to_string(old_port) + " closed", kSettle))
      << LinesWith(moving.engine().Log(), "gRPC");
  ASSERT_TRUE(WaitUntil([&] { return other.Leader() != 0 && other.Leader() != moving.id(); }, kSettle))
      << other.Status().ShortDebugString();
  ASSERT_TRUE(hub_->Heal(moving.id() - 1));
  const std::string moved_endpoint = NamespaceHub::Address(moving.id() - 1) + ":" + std::to_string(moved);
  // Whichever core leads after the heal (the moved one may win again, its
  // log being the longest), the others' committed records name the new port.
  for (Core* core : {&CoreWithId(1), &CoreWithId(2), &CoreWithId(3)}) {
    if (core == &moving) continue;
    EXPECT_TRUE(WaitUntil([&] { return record(*core) == moved_endpoint; }, kSettle))
        << core->id() << ": " << record(*core) << "\n" << LinesWith(moving.engine().Log(), "SetRpcPort");
  }
}

// A follower started again with another device_name in its settings file
// (the operator edited it while the engine was stopped) has the mesh call it
// by that name, as a rename through the API does: its record is sent until
// the cluster holds it, not only once this core leads.
TEST_F(MeshEngines, AFollowerRenamedInItsFileWhileStoppedIsKnownByTheNewNameOnceBack) {
  Make(3);
  if (IsSkipped()) return;
  FormMesh();
  Core& leader = CoreWithId(cores_[0]->Leader());
  Core& renamed = CoreWithId(leader.id() == 1 ? 2 : 1);
  const auto name_at = [&](Core& at) {
    const auto devices = at.Devices();
    for (const auto& device : devices.devices())
      if (device.raft_server_id() == renamed.id()) return device.name();
    return std::string();
  };
  ASSERT_EQ(name_at(leader), Name(renamed.id() - 1));
  renamed.engine().Stop();
  const std::string ini = renamed.engine().data().file("intramesh.ini");
  std::string text = orvex::testing::ReadWholeFile(ini);
  const std::string old_line = "device_name = " + Name(renamed.id() - 1) + "\n";
  ASSERT_NE(text.find(old_line), std::string::npos) << text;
  text.replace(text.find(old_line), old_line.size(), "device_name = renamed-core\n");
  orvex::testing::WriteWholeFile(ini, text);
  renamed.Restart();
  ASSERT_TRUE(WaitUntil([&] { return renamed.Leader() != 0; }, kSettle)) << renamed.Status().ShortDebugString();
  EXPECT_TRUE(WaitUntil([&] { return name_at(leader) == "renamed-core"; }, kSettle)) << name_at(leader);
  // A name another member goes by is judged as the API judges a rename: not
  // sent, with an ERROR, the record staying as it was.
  renamed.engine().Stop();
  const std::string taken = Name(leader.id() - 1);
  text = orvex::testing::ReadWholeFile(ini);
  const std::string new_line = "device_name = renamed-core\n";
  text.replace(text.find(new_line), new_line.size(), "device_name = " + taken + "\n");
  orvex::testing::WriteWholeFile(ini, text);
  renamed.Restart();
  EXPECT_TRUE(renamed.engine().WaitForLog("IntermeshMembership: device_name '" + taken +
                                          "' is the name of another device of this core's mesh; the other cores keep "
                                          "calling this core 'renamed-core' until it has a name of its own"));
  EXPECT_EQ(name_at(leader), "renamed-core");
}

// A reset makes the core a cluster of its own again by stopping Raft and
// starting it afresh: the status then tells of the new start, not the one
// before it, as a restart by the settings does.
TEST_F(MeshEngines, AResetCoreShowsWhenItsRaftStartedAgain) {
  Make(1);
  if (IsSkipped()) return;
  Core& core = *cores_[0];
  const std::int64_t first = core.Status().started_at_unix_ms();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitUntil([&] { return std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count() > first + 5; },
                        kSettle));
  audio_worker::ResetIntermeshMembershipRequest request;
  grpc::ClientContext context;
  CallDeadline(context);
  audio_worker::ResetIntermeshMembershipResponse response;
  ASSERT_TRUE(core.mesh().ResetIntermeshMembership(&context, request, &response).ok());
  EXPECT_EQ(response.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_TRUE(core.engine().WaitForLog("RaftWorker: starting again as a single-node cluster"));
  const audio_worker::IntermeshNodeStatus status = core.Status();
  EXPECT_EQ(status.state(), audio_worker::INTERMESH_NODE_STATE_RUNNING);
  EXPECT_GT(status.started_at_unix_ms(), first) << status.ShortDebugString();
}

// With IPv6 on in the engine's settings the Raft port listens on IPv6 and
// IPv4 at once; on a host where IPv6 is switched off (no IPv6 loopback) the
// RPC library listens on IPv4 alone for the same request, and the log then
// says so, with the fallback's warning, rather than naming both.
TEST_F(MeshEngines, TheRaftPortSaysWhichAddressFamiliesItListensOn) {
  prepare_ = [this](int i, const orvex::testing::TempFolder&) {
    if (i != 0) return;
    const std::string off = "ip netns exec " + hub_->Name(0) +
                            " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"
                            " net.ipv6.conf.lo.disable_ipv6=1 >/dev/null 2>&1";
    ASSERT_EQ(std::system(off.c_str()), 0) << off;
  };
  Make(2, 0, "[network]\nipv6_enabled = true\n");
  if (IsSkipped()) return;
  struct Row {
    const char* host;
    std::string listening;
    bool warned;
  };
  const Row rows[] = {{"IPv6 switched off", "Raft listener initiated, UNSECURED, IPv4\n", true},
                      {"IPv6 on", "Raft listener initiated, UNSECURED, IPv6 and IPv4\n", false}};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].host);
    RunningEngine& engine = cores_[i]->engine();
    EXPECT_TRUE(engine.WaitForLog(rows[i].listening)) << LinesWith(engine.Log(), "listener");
    const std::string warning = "[NuRaft] IPv6 listener failed (the system gave [::]:" + std::to_string(kRaftPort) +
                                " no IPv6 listener), falling back to IPv4";
    EXPECT_EQ(engine.Log().find(warning) != std::string::npos, rows[i].warned) << LinesWith(engine.Log(), "listener");
  }
}


// A core removed from a mesh over mutual TLS and replaced by a new machine
// under its Raft server id (a core of another identifier, with the
// certificate naming it) is heard once it is added: the removal took the old
// machine's core URI out of the mesh state, so the new one is judged by its
// recorded address until it announces its own, and then by that.
TEST_F(MeshEngines, ACoreReplacedUnderItsIdByAnotherMachineIsHeardOverMutualTls) {
  MakeSecureMesh("swap");
  if (IsSkipped() || HasFatalFailure()) return;
  Core& leader = *cores_[0];
  Core& replaced = *cores_[2];
  ASSERT_EQ(leader.Remove({Name(2)}), std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_SUCCESS});
  ASSERT_TRUE(WaitUntil([&] { return leader.Members() == 2; }, kSettle)) << leader.Status().ShortDebugString();
  EXPECT_TRUE(WaitUntil([&] { return !leader.State().member_core_uris().contains(3); }, kSettle))
      << leader.State().ShortDebugString();

  // The new machine: the same settings and Raft server id, its own core
  // identifier and certificate, nothing of the old one's mesh.
  replaced.Kill();
  const orvex::testing::TempFolder& data = replaced.engine().data();
  std::filesystem::remove_all(data.path() / "raft");
  std::filesystem::remove_all(data.path() / "auth");
  std::filesystem::create_directories(data.path() / "auth");
  std::ofstream(data.file("auth/core_id")) << "swapnew3\n";
  MakeCertificate(authority_.path().string(), data.path().string(), "swapnew3", NamespaceHub::Address(2),
                  "urn:orvex:core:swapnew3");
  replaced.Restart();
  ASSERT_TRUE(WaitUntil([&] { return replaced.Status().leader(); }, kSettle)) << replaced.Status().ShortDebugString();

  EXPECT_EQ(leader.Add({{Name(2), replaced.GrpcEndpoint()}}),
            std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_SUCCESS})
      << LinesWith(leader.engine().Log(), "RaftWorker: refused");
  EXPECT_TRUE(WaitUntil([&] { return replaced.Members() == 3 && leader.Members() == 3; }, kSettle))
      << replaced.Status().ShortDebugString() << "\n" << LinesWith(leader.engine().Log(), "RaftWorker: refused");
  EXPECT_TRUE(WaitUntil([&] {
    const auto uris = leader.State().member_core_uris();
    return uris.contains(3) && uris.at(3) == "urn:orvex:core:swapnew3";
  }, kSettle)) << leader.State().ShortDebugString();
  EXPECT_TRUE(Ok(leader.Route(7))) << leader.Route(7).ShortDebugString();
  EXPECT_TRUE(WaitUntil([&] { return AllHoldRevision(7); }, kSettle))
      << LinesWith(leader.engine().Log(), "RaftWorker: refused");
}


// A stranger who reaches a plaintext Raft port (Intermesh on, no
// certificates) can send messages that are judged only once whole, as many
// at once as it likes, each up to the 64 MiB the port takes: 12 calls each
// sending all but the last byte of a 48 MB message made the engine hold all
// 576 MB. The port's connections now hold at most their bound (256 MiB):
// past it the streams that hold most are reset, and the engine goes on.
TEST(MeshRaftPort, AStrangersUnfinishedMessagesAreHeldOnlyToThePortsBound) {
  const int raft_port = orvex::testing::FreePort();
  RunningEngine engine("", "", {}, 0, [raft_port](const orvex::testing::TempFolder& data) {
    std::ofstream(data.file("intramesh.ini")) << "[intramesh]\nenabled = true\nraft_endpoint = 127.0.0.1:"
                                              << raft_port << "\nraft_server_id = 1\n";
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(engine.WaitForLog("RaftWorker: started srv_id=1")) << LinesWith(engine.Log(), "Raft");
  const long before = ProcStatusKb(engine.pid(), "VmRSS");
  const auto held = orvex::testing::PythonClient::Run(
      "mesh/raft_port_hold_client.py",
      {"127.0.0.1", std::to_string(raft_port), "12", "48000000", "8", std::to_string(engine.pid())});
  ASSERT_EQ(held.code, 0) << held.out << held.err;
  const auto number = [&](const std::string& key) {
    const auto lines = orvex::testing::OutputLines(held.out, key + " ");
    return lines.size() == 1 ? std::stol(lines[0].substr(key.size() + 1)) : -1L;
  };
  EXPECT_GT(number("reset"), 0) << held.out;
  const long grown = number("rss_kb") - before;
  EXPECT_LT(grown, static_cast<long>((RaftPeerTransport::kHeldBytes + (128u << 20)) >> 10)) << held.out;
  // The engine goes on serving its node.
  audio_worker::GetIntermeshNodeStatusRequest request;
  grpc::ClientContext context;
  CallDeadline(context);
  audio_worker::IntermeshNodeStatus status;
  ASSERT_TRUE(audio_worker::IntermeshConfigurationService::NewStub(engine.Channel())
                  ->GetIntermeshNodeStatus(&context, request, &status)
                  .ok());
  EXPECT_EQ(status.state(), audio_worker::INTERMESH_NODE_STATE_RUNNING) << status.ShortDebugString();
}

}  // namespace
