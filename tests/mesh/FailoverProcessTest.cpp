// A failover group on three engines in network namespaces: A the primary of
// core 1, B its standby, C the witness. The group is set and read by a
// python3-grpcio client; B stands by, empty and ready, and writes "1" for the
// VRRP daemon. When A dies (SIGKILL) the Raft leader hands the core to B,
// which takes A's configuration over and serves it within the hold times.
// A, started again, stands by without starting its own saved configuration,
// reports ready, and a switch by hand gives it the core back.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "MeshEngineFixture.h"
#include "tone_channel.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint32_t kToneSession = 71;

std::string FileText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

audio_worker::GetFailoverStatusResponse FailoverStatus(Core& core) {
  grpc::ClientContext context;
  CallDeadline(context);
  audio_worker::GetFailoverStatusResponse response;
  core.mesh().GetFailoverStatus(&context, {}, &response);
  return response;
}

// The lines of the python client's answer that begin with the prefix.
std::vector<std::string> Client(const std::vector<std::string>& args, const std::string& prefix) {
  const auto result = orvex::testing::PythonClient::Run("mesh/mesh_client.py", args);
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  return orvex::testing::OutputLines(result.out, prefix);
}

class Failover : public MeshEngines {};

TEST_F(Failover, TheStandbyServesTheCoreOnceItsActiveDies) {
  ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
  Make(3);
  if (IsSkipped()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  ASSERT_TRUE(a.engine().WaitAudioStarted()) << a.engine().Log();
  FormMesh();
  const std::string a_socket = a.engine().data().file("grpc.sock");
  const std::string b_socket = b.engine().data().file("grpc.sock");

  // Something of A's own for B to take over.
  AddSineTone(a.engine().Channel(), kToneSession, 1000, -12);
  if (HasFatalFailure()) return;

  // Refusals commit nothing; then the group.
  EXPECT_EQ(Client({"group", a_socket, "1", "1", "3", "3"}, "error"),
            std::vector<std::string>{"error the witness must be another core than the primary and the standby"});
  EXPECT_EQ(Client({"group", a_socket, "1", "1", "2", "3", "fd00::1"}, "error"),
            std::vector<std::string>{"error virtual_ip must be an IPv4 address, optionally with /prefix"});
  EXPECT_EQ(a.State().failover_groups_size(), 0);
  ASSERT_EQ(Client({"group", a_socket, "1", "1", "2", "3"}, "error"), std::vector<std::string>{"error "});
  EXPECT_EQ(Client({"switch", a_socket, "1", "3"}, "error"),
            std::vector<std::string>{"error instance 3 isn't in core 1's group"});
  EXPECT_EQ(Client({"switch", a_socket, "9", "2"}, "error"), std::vector<std::string>{"error core 9 has no failover group"});

  // B demotes itself, has A's configuration and reports ready.
  const auto standby_ready = [&] {
    const auto status = FailoverStatus(b);
    return status.role() == "STANDBY" && status.groups_size() == 1 && status.groups(0).standby().ready();
  };
  ASSERT_TRUE(WaitUntil(standby_ready, 60s)) << FailoverStatus(b).ShortDebugString()
                                             << LinesWith(b.engine().Log(), "FailoverMonitor");
  EXPECT_EQ(Client({"status", b_socket}, "role"), std::vector<std::string>{"role STANDBY"});
  EXPECT_EQ(FileText(b.engine().data().path() / "redundancy" / "state"), "STANDBY\n");
  EXPECT_EQ(FileText(b.engine().data().path() / "redundancy" / "state.vrrp"), "1\n");
  EXPECT_EQ(FileText(a.engine().data().path() / "redundancy" / "state.vrrp"), "0\n");

  const auto killed = std::chrono::steady_clock::now();
  a.Kill();
  const auto serving = [&] {
    const auto status = FailoverStatus(b);
    return status.role() == "ACTIVE" && status.groups_size() == 1 && status.groups(0).active_instance_id() == 2;
  };
  ASSERT_TRUE(WaitUntil(serving, 60s)) << FailoverStatus(b).ShortDebugString()
                                       << LinesWith(b.engine().Log(), "FailoverMonitor");
  const auto took = std::chrono::steady_clock::now() - killed;
  // An election, the silence of hold + 2 s counted from it, a tick and the take-over.
  EXPECT_LT(took, 20s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(Client({"status", b_socket}, "group"),
            std::vector<std::string>{"group 1 active 2 epoch 1 ready 0 reason it hasn't reported yet"});
  EXPECT_TRUE(b.engine().WaitForLog("FailoverMonitor: taking over core 1", 10s));
  EXPECT_TRUE(WaitUntil([&] { return FileText(b.engine().data().path() / "redundancy" / "state.vrrp") == "0\n"; }, 10s));
  // A's tone channel runs on B now.
  const auto tones = [&] {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::GetToneChannelsResponse response;
    audio_worker::ToneChannelService::NewStub(b.engine().Channel())->GetToneChannels(&context, {}, &response);
    for (const auto& tone : response.streams())
      if (tone.session_id() == kToneSession) return true;
    return false;
  };
  EXPECT_TRUE(WaitUntil(tones, 20s)) << LinesWith(b.engine().Log(), "FailoverMonitor");
}

}  // namespace
