// A member of a mesh of three engines (each in its own network namespace)
// restarted with its saved cluster ("config.bin") cut short: it raises the
// ALARM naming the file, logs an ERROR naming it, does not start its Raft
// node, so it never leads (alone or at all), while the other two go on
// committing; the file put back and intermesh enabled again, it rejoins the
// mesh and the condition clears. Then with its state.bin cut: removed on the
// leader and reset by the operator, it leads a cluster of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "mesh/MeshEngineFixture.h"

namespace {

constexpr char kCondition[] = "raft/damaged_file";

class MeshRaftFiles : public MeshEngines {};

TEST_F(MeshRaftFiles, AMemberWithACutSavedClusterRaisesTheConditionAndNeverLeads) {
  Make(3);
  if (IsSkipped()) return;
  FormMesh();
  std::uint64_t revision = 1;
  ASSERT_TRUE(WaitUntil([&] { return Ok(cores_[0]->Route(revision)); }, kSettle));
  const std::int32_t leader = cores_[0]->Leader();
  Core& member = CoreWithId(leader == 3 ? 2 : 3);
  Core& other = CoreWithId(6 - leader - member.id());
  const std::string config = member.engine().data().file("raft/config.bin");
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(config); }, kSettle));

  member.Kill();
  std::string saved;
  {
    std::ifstream in(config, std::ios::binary);
    saved.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(saved.size(), 10u);
  std::filesystem::resize_file(config, saved.size() - 7);
  member.Restart();

  // The condition and the ERROR name the file; the node is not started.
  std::optional<std::string> detail;
  const auto raised = [&] {
    detail = member.ConditionDetail(kCondition);
    return detail.has_value();
  };
  ASSERT_TRUE(WaitUntil(raised, kSettle)) << LinesWith(member.engine().Log(), "Raft");
  EXPECT_NE(detail->find(config + " is cut short"), std::string::npos) << *detail;
  EXPECT_TRUE(member.Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_ALARM).contains(kCondition));
  EXPECT_TRUE(member.engine().WaitForLog("the saved Raft state is damaged: " + config + " is cut short"))
      << LinesWith(member.engine().Log(), "Raft");
  const auto status = member.Status();
  EXPECT_NE(status.state(), audio_worker::INTERMESH_NODE_STATE_RUNNING) << status.ShortDebugString();
  EXPECT_NE(status.error().find(config), std::string::npos) << status.ShortDebugString();
  EXPECT_EQ(status.leader_id(), 0) << status.ShortDebugString();
  EXPECT_FALSE(status.leader()) << status.ShortDebugString();
  // The other two go on committing without it, under a leader of theirs.
  ASSERT_TRUE(WaitUntil([&] { return Ok(CoreWithId(leader).Route(++revision)); }, kSettle));
  EXPECT_TRUE(WaitUntil([&] { return AllHoldRevision(revision, {member.id()}); }, kSettle));
  for (Core* core : {&CoreWithId(leader), &other}) EXPECT_NE(core->Leader(), member.id());
  // Still not started, and still not leading, after the others' commit.
  EXPECT_FALSE(member.Status().leader());
  EXPECT_EQ(member.Status().leader_id(), 0);
  EXPECT_FALSE(Ok(member.Route(revision + 100, std::chrono::seconds(3))));
  EXPECT_EQ(std::string(saved.data(), saved.size() - 7),
            [&] {
              std::ifstream in(config, std::ios::binary);
              return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }())
      << "the damaged file is left as it was";

  // The file put back and intermesh enabled again: a member again, the
  // condition gone.
  {
    std::ofstream out(config, std::ios::binary | std::ios::trunc);
    out << saved;
  }
  {
    audio_worker::SetIntermeshEnabledRequest request;
    request.set_enabled(true);
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::IntermeshActionResponse response;
    ASSERT_TRUE(member.mesh().SetIntermeshEnabled(&context, request, &response).ok());
    EXPECT_TRUE(Ok(response)) << response.ShortDebugString();
  }
  EXPECT_TRUE(WaitUntil([&] { return member.Members() == 3 && member.Leader() == CoreWithId(leader).Leader(); }, kSettle))
      << member.Status().ShortDebugString();
  EXPECT_TRUE(WaitUntil([&] { return AllHoldRevision(revision); }, kSettle));
  EXPECT_FALSE(member.ConditionDetail(kCondition).has_value());

  // Its state.bin cut to 13 bytes: the operator removes it on the leader and
  // resets it, and it leads a cluster of its own only then.
  const std::string state = member.engine().data().file("raft/state.bin");
  member.Kill();
  std::filesystem::resize_file(state, 13);
  member.Restart();
  ASSERT_TRUE(WaitUntil(raised, kSettle)) << LinesWith(member.engine().Log(), "Raft");
  EXPECT_NE(detail->find(state + " is 13 bytes long"), std::string::npos) << *detail;
  EXPECT_FALSE(member.Status().leader());
  Core& leading = CoreWithId(CoreWithId(leader).Leader());
  EXPECT_EQ(leading.Remove({Name(member.id() - 1)}),
            std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_SUCCESS});
  EXPECT_TRUE(WaitUntil([&] { return leading.Members() == 2; }, kSettle)) << leading.Status().ShortDebugString();
  {
    audio_worker::ResetIntermeshMembershipRequest request;
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::ResetIntermeshMembershipResponse response;
    ASSERT_TRUE(member.mesh().ResetIntermeshMembership(&context, request, &response).ok());
    EXPECT_EQ(response.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  EXPECT_TRUE(WaitUntil([&] { return member.Leader() == member.id() && member.Members() == 1; }, kSettle))
      << member.Status().ShortDebugString();
  EXPECT_FALSE(member.ConditionDetail(kCondition).has_value());
  EXPECT_TRUE(WaitUntil([&] { return Ok(leading.Route(++revision)); }, kSettle));
}

}  // namespace
