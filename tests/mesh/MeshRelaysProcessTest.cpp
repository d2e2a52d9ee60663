// Panel texts and remote mic kills between three real engines of a mesh, each
// in its own network namespace, their gRPC ports on mutual TLS with
// certificates of one CA that name each core's URI: a party line shared by its mesh line uuid on
// cores A and B; dave talks on B's copy from a panel (python websocket and an
// aiortc microphone) and erin, a listener on B, hears his tone; carol's panel
// text on A's copy reaches dave's panel, sealed to B's ML-KEM key as B asks;
// so does the text of an independent peer core (python3-grpcio with A's
// certificate) that seals it itself after B refused it plain; a remote mic
// kill of everybody asked on A over gRPC closes dave's key on B and his tone
// is gone at erin, while core C (sharing a line of its own), whose gRPC port
// nftables cuts, is reported unreachable. A user signed in on two cores and
// silenced on both is counted once.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mesh/MeshEngineFixture.h"
#include "partyline.grpc.pb.h"
#include "support/ChildProcess.h"
#include "support/LoopbackCertificateAuthority.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "web_user.grpc.pb.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kRelayUuid = "relay-stage-line";
constexpr int kRelayPanelPort = 8443;
constexpr unsigned kRelayLineOf[2] = {10, 20};
constexpr const char* kClient = "mesh/mesh_relay_panel_client.py";

bool Exports(const audio_worker::MeshState& state, std::int32_t core, const std::string& uuid) {
  const auto found = state.cores().find(core);
  if (found == state.cores().end()) return false;
  for (const auto& share : found->second.exports())
    if (share.line_uuid() == uuid) return true;
  return false;
}

std::size_t Talkers(Core& core, unsigned line) {
  grpc::ClientContext context;
  CallDeadline(context);
  audio_worker::GetPartyLineMembersRequest request;
  request.set_party_line_id(line);
  audio_worker::GetPartyLineMembersResponse response;
  audio_worker::PartyLineService::NewStub(core.engine().Channel())->GetPartyLineMembers(&context, request, &response);
  return static_cast<std::size_t>(response.talkers_size());
}

// A remote mic kill of everybody, asked of one core over gRPC by "Floor".
grpc::Status KillEverybody(Core& core, audio_worker::RemoteMicKillResponse& killed) {
  audio_worker::RemoteMicKillRequest kill;
  kill.set_scope(audio_worker::RMK_SCOPE_KIND_ALL);
  kill.set_by_name("Floor");
  grpc::ClientContext context;
  CallDeadline(context, 30s);
  return audio_worker::WebUserService::NewStub(core.engine().Channel())->RemoteMicKill(&context, kill, &killed);
}

class MeshRelays : public MeshEngines {};

TEST_F(MeshRelays, APanelTextAndARemoteMicKillReachThePanelsOfAnotherCore) {
  const std::filesystem::path noble = ORVEX_NOBLE_DIR;
  if (!std::filesystem::exists(noble / "node_modules/@noble/post-quantum/ml-kem.js") ||
      orvex::testing::RunShellCommand("node --version").code != 0)
    GTEST_SKIP() << "node and @noble/post-quantum in " << noble.string() << " are needed (scripts/test installs it)";
  ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
  panel_port_ = kRelayPanelPort;
  orvex::testing::TempFolder authority;
  ASSERT_EQ(orvex::testing::MakeLoopbackCertificateAuthority(authority.path().string()), "");
  prepare_ = [ca = authority.path().string()](int i, const orvex::testing::TempFolder& data) {
    GiveCertificate(ca, i, data, "relaycore");
    // Panel audio in 20 ms frames, the only Opus frames aiortc's decoder takes.
    std::ofstream(data.file("web_panel.ini"), std::ios::app) << "[panel_audio]\npacket_time_ms = 20\n";
    // B seals peer text: A's plain text is refused and sent again sealed to B's key.
    if (i == 1) std::ofstream(data.file("intramesh.ini"), std::ios::app) << "audio_encryption_mlkem = true\n";
  };
  Make(3);
  if (IsSkipped()) return;
  for (auto& core : cores_) ASSERT_TRUE(core->engine().WaitAudioStarted()) << core->engine().Log();
  FormMesh();
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  Core& c = *cores_[2];
  for (int i = 0; i < 2; ++i) {
    const auto made = orvex::testing::PythonClient::Run(
        "mesh/mesh_lines_client.py",
        {"line", cores_[i]->engine().data().file("grpc.sock"), std::to_string(kRelayLineOf[i]), kRelayUuid});
    ASSERT_EQ(made.out, "AUDIO_ACTION_STATUS_SUCCESS\n") << made.err;
  }
  // C shares a line of its own: it is a core of the mesh state, and has nobody on the line texted.
  const auto other = orvex::testing::PythonClient::Run(
      "mesh/mesh_lines_client.py", {"line", c.engine().data().file("grpc.sock"), "30", "another-line"});
  ASSERT_EQ(other.out, "AUDIO_ACTION_STATUS_SUCCESS\n") << other.err;
  ASSERT_TRUE(WaitUntil([&] {
    const auto state = a.State();
    return Exports(state, 1, kRelayUuid) && Exports(state, 2, kRelayUuid) && Exports(state, 3, "another-line");
  }, kSettle))
      << a.State().ShortDebugString();

  // Every member announces the core URI of its certificate; only those are taken.
  ASSERT_TRUE(WaitUntil([&] { return a.State().member_core_uris_size() == 3; }, kSettle)) << a.State().ShortDebugString();
  EXPECT_EQ(a.State().member_core_uris().at(2), "urn:orvex:core:relaycore2");
  ASSERT_TRUE(WaitUntil([&] {
    return a.State().cores().at(2).audio_encryption() == audio_worker::MESH_AUDIO_ENCRYPTION_MLKEM;
  }, kSettle)) << "B does not seal";
  {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::DeliverPeerTextRequest local;
    local.set_text("from the local socket");
    audio_worker::DeliverPeerTextResponse response;
    const grpc::Status status =
        audio_worker::WebUserService::NewStub(b.engine().Channel())->DeliverPeerText(&context, local, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(status.error_message(),
              "text from another core is taken only from a peer core presenting its certificate over mutually "
              "authenticated TLS");
  }

  orvex::testing::TempFolder folder;
  orvex::testing::ChildProcess talker(
      "/usr/sbin/ip", {"netns", "exec", hub_->Name(1), "env", "PYTHONPATH=" + std::string(ORVEX_TESTS_DIR) + "/support",
            "/usr/bin/python3", std::string(ORVEX_TESTS_DIR) + "/" + kClient, "talker",
            b.engine().data().file("grpc.sock"), folder.path().string(), std::to_string(kRelayPanelPort),
            std::to_string(kRelayLineOf[1])});
  ASSERT_TRUE(talker.WaitForStdout("pressed", 120s)) << talker.out() << talker.err();
  ASSERT_TRUE(WaitUntil([&] { return Talkers(b, kRelayLineOf[1]) == 1; }, 30s)) << talker.out() << talker.err();
  ASSERT_TRUE(talker.WaitForStdout("heard ", 90s)) << "erin doesn't hear dave\n" << talker.out() << talker.err();

  // Carol's text on A's copy of the line reaches dave's panel on B.
  const std::string text = "stand by on stage ✓";
  const auto sent = orvex::testing::PythonClient::Run(
      kClient, {"sender", a.engine().data().file("grpc.sock"), folder.path().string(), std::to_string(kRelayPanelPort),
                std::to_string(kRelayLineOf[0]), text},
      120s, hub_->Name(0));
  ASSERT_EQ(sent.code, 0) << sent.out << sent.err << LinesWith(a.engine().Log(), "MeshText");
  EXPECT_EQ(orvex::testing::OutputLines(sent.out, "delivered"), std::vector<std::string>{"delivered 1"}) << sent.out;
  EXPECT_TRUE(talker.WaitForStdout("text 1 " + text, 30s)) << talker.out() << talker.err();

  // A peer core's plain text is refused with B's 1184-byte key; sealed by the
  // client itself, 1116 bytes longer, it reaches dave's panel.
  const std::string sealed_text = "sealed by another hand ✓";
  const auto peer = orvex::testing::PythonClient::Run(
      kClient, {"peer", b.GrpcEndpoint(), authority.file("ca.crt"), a.engine().data().file("grpc.crt"),
                a.engine().data().file("grpc.key"), noble.string(), folder.path().string(), "1", kRelayUuid,
                sealed_text},
      120s, hub_->Name(0));
  ASSERT_EQ(peer.code, 0) << peer.out << peer.err << LinesWith(b.engine().Log(), "Text");
  EXPECT_EQ(orvex::testing::OutputLines(peer.out, ""),
            (std::vector<std::string>{"key 1184", "sealed 1116", "delivered 1"}));
  EXPECT_TRUE(talker.WaitForStdout("text 1 " + sealed_text, 30s)) << talker.out() << talker.err();

  // C's gRPC port cut: the kill asked on A closes dave's key on B and names C unreachable.
  const std::string cut = "ip netns exec " + hub_->Name(2) +
                          " nft 'add table inet cut; add chain inet cut input { type filter hook input priority 0; };"
                          " add rule inet cut input tcp dport " + std::to_string(c.engine().port()) + " drop'";
  ASSERT_EQ(std::system(cut.c_str()), 0) << cut;
  audio_worker::RemoteMicKillResponse killed;
  const grpc::Status status = KillEverybody(a, killed);
  ASSERT_TRUE(status.ok()) << status.error_message();
  std::printf("the kill on A: %s\n", killed.ShortDebugString().c_str());
  EXPECT_EQ(killed.killed_users(), 1u);
  EXPECT_EQ(killed.killed_keys(), 1u);
  EXPECT_EQ(std::vector<std::string>(killed.unreachable_cores().begin(), killed.unreachable_cores().end()),
            std::vector<std::string>{"3"});
  EXPECT_TRUE(talker.WaitForStdout("killed", 30s)) << talker.out() << talker.err();
  EXPECT_TRUE(talker.WaitForStdout("silent ", 60s)) << "dave's tone is still heard\n" << talker.out() << talker.err();
  for (const auto& line : orvex::testing::OutputLines(talker.out(), "silent "))
    std::printf("erin's 440 Hz over the floor before and after the kill, dB: %s\n", line.c_str() + 7);
  EXPECT_TRUE(WaitUntil([&] { return Talkers(b, kRelayLineOf[1]) == 0; }, 30s));
  EXPECT_TRUE(a.engine().WaitForLog("MeshRmk: core 3 didn't take remote mic kill ", 10s))
      << LinesWith(a.engine().Log(), "MeshRmk");
  EXPECT_TRUE(talker.Wait(30s).has_value());
}

// Dave signs in to the panels of both cores of a mesh (his user and role made
// on A, shared by the mesh with B) and latches his key on each: a remote mic
// kill of everybody asked on A over gRPC closes both keys and counts him once,
// by the user ids B answers with.
TEST_F(MeshRelays, AUserSilencedOnTwoCoresIsCountedOnce) {
  ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
  panel_port_ = kRelayPanelPort;
  orvex::testing::TempFolder authority;
  ASSERT_EQ(orvex::testing::MakeLoopbackCertificateAuthority(authority.path().string()), "");
  prepare_ = [ca = authority.path().string()](int i, const orvex::testing::TempFolder& data) {
    GiveCertificate(ca, i, data, "countcore");
  };
  Make(2);
  if (IsSkipped()) return;
  for (auto& core : cores_) ASSERT_TRUE(core->engine().WaitAudioStarted()) << core->engine().Log();
  FormMesh();
  Core& a = *cores_[0];
  ASSERT_TRUE(WaitUntil([&] { return a.State().member_core_uris_size() == 2; }, kSettle)) << a.State().ShortDebugString();
  constexpr unsigned kLine = kRelayLineOf[0];
  for (auto& core : cores_) {
    const auto made = orvex::testing::PythonClient::Run(
        "mesh/mesh_lines_client.py", {"line", core->engine().data().file("grpc.sock"), std::to_string(kLine), kRelayUuid});
    ASSERT_EQ(made.out, "AUDIO_ACTION_STATUS_SUCCESS\n") << made.err;
  }
  orvex::testing::TempFolder folder;
  std::vector<std::unique_ptr<orvex::testing::ChildProcess>> holders;
  for (std::size_t i = 0; i < cores_.size(); ++i) {
    holders.push_back(std::make_unique<orvex::testing::ChildProcess>(
        "/usr/sbin/ip",
        std::vector<std::string>{"netns", "exec", hub_->Name(static_cast<int>(i)), "env",
                                 "PYTHONPATH=" + std::string(ORVEX_TESTS_DIR) + "/support", "/usr/bin/python3",
                                 std::string(ORVEX_TESTS_DIR) + "/" + kClient, "holder",
                                 cores_[i]->engine().data().file("grpc.sock"), folder.path().string(),
                                 std::to_string(kRelayPanelPort), std::to_string(kLine), i == 0 ? "made" : "shared"}));
    ASSERT_TRUE(holders[i]->WaitForStdout("pressed", 120s)) << holders[i]->out() << holders[i]->err();
  }
  audio_worker::RemoteMicKillResponse killed;
  const grpc::Status status = KillEverybody(a, killed);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(killed.killed_users(), 1u) << killed.ShortDebugString();
  EXPECT_EQ(killed.killed_keys(), 2u) << killed.ShortDebugString();
  EXPECT_EQ(std::vector<std::string>(killed.killed_user_ids().begin(), killed.killed_user_ids().end()),
            std::vector<std::string>{"dave"});
  for (auto& holder : holders) {
    EXPECT_TRUE(holder->WaitForStdout("killed", 30s)) << holder->out() << holder->err();
    EXPECT_TRUE(holder->Wait(30s).has_value());
  }
}

}  // namespace
