// A member of a mesh of three engines (each in its own network namespace)
// restarted with its saved cluster ("config.bin") cut short: it raises the
// ALARM naming the file, logs an ERROR naming it, does not start its Raft
// node, so it never leads (alone or at all), while the other two go on
// committing; the file put back and intermesh enabled again, it rejoins the
// mesh and the condition clears. Then with its state.bin cut: removed on the
// leader and reset by the operator, it leads a cluster of its own.
//
// Then each follower's log: one whose log.bin has a damaged record in the
// middle is refused the same way (the file left as it was) and never votes
// or leads; one whose log ends in an append a crash cut rejoins and catches
// up. One whose mesh_state.bin is damaged starts, sets the file aside byte
// for byte with the ALARM naming it, serves no mesh state while no leader
// gives it back, and holds the mesh's state again once a leader does, the
// ALARM then a WARNING naming the kept copy.
//
// And a table over a lone core's log.bin, mesh_state.bin, config.bin,
// state.bin and snapshot.bin, each cut, emptied, replaced by random bytes of
// its length, with a byte flipped (in the middle, in a member record, in the
// term, in the snapshot's mesh state) or its last append torn: the outcome (refused with its condition, the torn end cut
// back, or set aside and built again, leaving a WARNING that names the kept
// copy) and the damaged file never changed. A new core whose Raft folder
// cannot be written is not started, and says why.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mesh/MeshEngineFixture.h"
#include "mesh/raft/IntrameshStateMachine.h"
#include "mesh/raft/MeshStateStore.h"
#include "mesh/raft/RaftIo.h"
#include "mesh/raft/SealedFile.h"
#include "mesh/raft/file_log_store.h"
#include "mesh/raft/file_state_mgr.h"
#include "support/FileDamages.h"
#include "mesh_state.pb.h"

namespace {

constexpr char kCondition[] = "raft/damaged_file";
constexpr char kMeshStateCondition[] = "raft/damaged_mesh_state";

using orvex::testing::ReadWholeFile;
using orvex::testing::TempFolder;
using orvex::testing::WriteWholeFile;

std::uint64_t Le(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Where each record of a log.bin starts ("ORVXLOG2", then 8-byte index,
// 4-byte length, 4-byte checksum and the entry), up to the zeros after them.
std::vector<std::size_t> RecordStarts(const std::string& log) {
  std::vector<std::size_t> starts;
  std::size_t at = 8;
  while (at + 16 <= log.size() && Le(log, at, 8) != 0) {
    starts.push_back(at);
    at += 16 + Le(log, at + 8, 4);
  }
  starts.push_back(at);  // the end of the records
  return starts;
}

// The snapshot.bin a node keeps at the index its mesh state applied, made of
// its folder's own files: the node keeps one every 1000 entries, more than a
// test commits.
std::string SnapshotOf(const std::string& log, const std::string& config, const std::string& mesh_state) {
  TempFolder copy;
  WriteWholeFile(copy.file("log.bin"), log);
  WriteWholeFile(copy.file("mesh_state.bin"), mesh_state);
  const raft_store::file_log_store entries(copy.path().string());
  MeshStateStore state(copy.file("mesh_state.bin"));
  EXPECT_TRUE(state.Load());
  const auto cluster = raft_store::file_state_mgr::ParseConfig(config);
  EXPECT_TRUE(cluster.has_value());
  RaftIo::SnapshotFile file;
  file.index = state.AppliedIndex();
  EXPECT_GE(file.index, cluster->log_idx);
  EXPECT_LT(file.index, entries.next_slot());
  file.term = entries.term_at(file.index);
  file.configuration_index = cluster->log_idx;
  file.configuration = *cluster;
  IntrameshStateMachine::Payload payload{file.index, {}, state.Serialize()};
  for (const auto& server : cluster->servers) payload.aux[server.id] = server.aux;
  file.data = IntrameshStateMachine::EncodePayload(payload);
  return RaftIo::EncodeSnapshotFile(file);
}

// The log.bin of a node that compacted its log to the index.
std::string CompactedTo(const std::string& log, std::uint64_t index) {
  TempFolder copy;
  WriteWholeFile(copy.file("log.bin"), log);
  {
    raft_store::file_log_store entries(copy.path().string());
    entries.compact(index);
  }
  return ReadWholeFile(copy.file("log.bin"));
}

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
  EXPECT_NE(detail->find(state + " is cut short: 13 bytes end inside its heading"), std::string::npos) << *detail;
  EXPECT_FALSE(member.Status().leader());
  Core& leading = CoreWithId(CoreWithId(leader).Leader());
  EXPECT_EQ(leading.Remove({Name(member.id() - 1)}),
            std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_SUCCESS});
  EXPECT_TRUE(WaitUntil([&] { return leading.Members() == 2; }, kSettle)) << leading.Status().ShortDebugString();
  const auto reset = [&] {
    audio_worker::ResetIntermeshMembershipRequest request;
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::ResetIntermeshMembershipResponse response;
    EXPECT_TRUE(member.mesh().ResetIntermeshMembership(&context, request, &response).ok());
    return response.status();
  };
  // A saved cluster that cannot be cleared (its folder made immutable) is no
  // reset: FAIL, and the folder left whole.
  const std::string folder = member.engine().data().file("raft");
  const auto listing = [&] {
    std::map<std::string, std::uintmax_t> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      files[entry.path().filename().string()] = entry.is_regular_file() ? entry.file_size() : 0;
    return files;
  };
  const auto files_before = listing();
  if (std::system(("chattr +i " + folder + " 2>/dev/null").c_str()) == 0) {
    EXPECT_EQ(reset(), audio_worker::AUDIO_ACTION_STATUS_FAIL);
    EXPECT_EQ(std::system(("chattr -i " + folder).c_str()), 0);
    EXPECT_EQ(listing(), files_before);
    EXPECT_FALSE(member.Status().leader());
    ASSERT_TRUE(member.engine().WaitForLog("RaftWorker: could not clear " + folder, kSettle));
  }
  EXPECT_EQ(reset(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_TRUE(WaitUntil([&] { return member.Leader() == member.id() && member.Members() == 1; }, kSettle))
      << member.Status().ShortDebugString();
  EXPECT_FALSE(member.ConditionDetail(kCondition).has_value());
  EXPECT_TRUE(WaitUntil([&] { return Ok(leading.Route(++revision)); }, kSettle));
}

TEST_F(MeshRaftFiles, AFollowerWithADamagedLogRecordIsRefusedAndOneWithATornLastAppendCatchesUp) {
  Make(3);
  if (IsSkipped()) return;
  FormMesh();
  std::uint64_t revision = 1;
  for (; revision <= 5; ++revision) ASSERT_TRUE(WaitUntil([&] { return Ok(cores_[0]->Route(revision)); }, kSettle));
  --revision;
  const std::int32_t leader = cores_[0]->Leader();
  ASSERT_NE(leader, 0);
  Core& damaged = CoreWithId(leader == 1 ? 2 : 1);
  Core& torn = CoreWithId(6 - leader - damaged.id());
  ASSERT_TRUE(WaitUntil([&] { return AllHoldRevision(revision); }, kSettle));

  // A byte of a record in the middle of the follower's log changed.
  const std::string log = damaged.engine().data().file("raft/log.bin");
  damaged.Kill();
  std::string bytes = ReadWholeFile(log);
  const std::vector<std::size_t> starts = RecordStarts(bytes);
  ASSERT_GE(starts.size(), 4u) << bytes.size();
  const std::size_t middle = starts[(starts.size() - 1) / 2];
  bytes[middle + 16 + Le(bytes, middle + 8, 4) / 2] ^= 0x01;
  WriteWholeFile(log, bytes);
  damaged.Restart();
  std::optional<std::string> detail;
  ASSERT_TRUE(WaitUntil([&] { return (detail = damaged.ConditionDetail(kCondition)).has_value(); }, kSettle))
      << LinesWith(damaged.engine().Log(), "Raft");
  const std::string reason =
      log + " holds the record at byte " + std::to_string(middle) + " (index ";
  EXPECT_NE(detail->find(reason), std::string::npos) << *detail;
  EXPECT_NE(detail->find("is damaged (its checksum does not match) and a whole record follows"), std::string::npos)
      << *detail;
  EXPECT_TRUE(damaged.engine().WaitForLog("the saved Raft state is damaged: " + reason))
      << LinesWith(damaged.engine().Log(), "Raft");
  EXPECT_NE(damaged.Status().state(), audio_worker::INTERMESH_NODE_STATE_RUNNING);

  // The other two go on under a leader of theirs; the refused one never
  // votes (its node is not started) and never leads.
  ASSERT_TRUE(WaitUntil([&] { return Ok(CoreWithId(leader).Route(++revision)); }, kSettle));
  EXPECT_TRUE(WaitUntil([&] { return AllHoldRevision(revision, {damaged.id()}); }, kSettle));

  // The other follower's log ends in an append a crash cut: a record for
  // the next index, its head and half its entry written, zeros after.
  const std::string torn_log = torn.engine().data().file("raft/log.bin");
  torn.Kill();
  std::string torn_bytes = ReadWholeFile(torn_log);
  const std::vector<std::size_t> torn_starts = RecordStarts(torn_bytes);
  const std::size_t last = torn_starts[torn_starts.size() - 2];
  const std::size_t end = torn_starts.back();
  std::string record = torn_bytes.substr(last, end - last);
  const std::uint64_t next = Le(record, 0, 8) + 1;
  for (int i = 0; i < 8; ++i) record[i] = static_cast<char>((next >> (8 * i)) & 0xff);
  const std::size_t whole = record.size();  // what the record's head claims
  record.resize(16 + (record.size() - 16) / 2);
  if (torn_bytes.size() < end + record.size()) torn_bytes.resize(end + record.size());
  torn_bytes.replace(end, record.size(), record);
  WriteWholeFile(torn_log, torn_bytes);
  torn.Restart();
  EXPECT_TRUE(torn.engine().WaitForLog("ends in an append a stop interrupted, never acknowledged: cut back " +
                                       std::to_string(whole) + " bytes at byte " + std::to_string(end) +
                                       " (a record not wholly written, for index " + std::to_string(next) + ")"))
      << LinesWith(torn.engine().Log(), "Raft");
  EXPECT_TRUE(WaitUntil([&] { return torn.Members() == 3 && torn.Leader() != 0 && torn.Leader() != damaged.id(); },
                        kSettle))
      << torn.Status().ShortDebugString();
  ASSERT_TRUE(WaitUntil([&] { return Ok(CoreWithId(leader).Route(++revision)); }, kSettle));
  EXPECT_TRUE(WaitUntil([&] { return AllHoldRevision(revision, {damaged.id()}); }, kSettle));
  EXPECT_FALSE(torn.ConditionDetail(kCondition).has_value());

  // Through all of it the refused follower led nobody and was led by none,
  // and its log is as it was found.
  for (Core* core : {&CoreWithId(leader), &torn}) EXPECT_NE(core->Leader(), damaged.id());
  EXPECT_FALSE(damaged.Status().leader());
  EXPECT_EQ(damaged.Status().leader_id(), 0);
  EXPECT_EQ(ReadWholeFile(log), bytes) << "the damaged file is left as it was";

  // The torn follower's mesh_state.bin damaged while no leader can give the
  // state back (the refused one stopped, the leader down): the file set
  // aside, the ALARM raised, no state served.
  const std::string mesh_state = torn.engine().data().file("raft/mesh_state.bin");
  Core& leading = CoreWithId(leader);
  torn.Kill();
  leading.Kill();
  std::string state_bytes = ReadWholeFile(mesh_state);
  ASSERT_GT(state_bytes.size(), 40u);
  state_bytes[state_bytes.size() / 2] ^= 0x08;
  WriteWholeFile(mesh_state, state_bytes);
  torn.Restart();
  ASSERT_TRUE(WaitUntil([&] { return (detail = torn.ConditionDetail(kMeshStateCondition)).has_value(); }, kSettle))
      << LinesWith(torn.engine().Log(), "Raft");
  EXPECT_NE(detail->find(mesh_state + " does not match its checksum"), std::string::npos) << *detail;
  EXPECT_NE(detail->find("kept as " + mesh_state + ".damaged, byte for byte"), std::string::npos) << *detail;
  EXPECT_TRUE(torn.Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_ALARM).contains(kMeshStateCondition));
  EXPECT_TRUE(torn.engine().WaitForLog("RaftWorker: the saved mesh state is damaged: " + mesh_state))
      << LinesWith(torn.engine().Log(), "Raft");
  EXPECT_EQ(ReadWholeFile(mesh_state + ".damaged"), state_bytes);
  EXPECT_EQ(torn.State().client_routing().revision(), 0u) << "no state is served before it is back";
  EXPECT_FALSE(std::filesystem::exists(mesh_state)) << "nothing rebuilt part way is written";

  // The leader back: the state is the mesh's again, and the ALARM gives way
  // to a WARNING that still names the damaged file's kept copy.
  leading.Restart();
  EXPECT_TRUE(WaitUntil([&] { return torn.State().client_routing().revision() == revision; }, kSettle))
      << torn.Status().ShortDebugString();
  EXPECT_TRUE(WaitUntil(
      [&] { return torn.Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_WARNING).contains(kMeshStateCondition); },
      kSettle));
  detail = torn.ConditionDetail(kMeshStateCondition);
  ASSERT_TRUE(detail.has_value());
  EXPECT_NE(detail->find("kept as " + mesh_state + ".damaged, byte for byte"), std::string::npos) << *detail;
  EXPECT_TRUE(torn.engine().WaitForLog("RaftWorker: the mesh state is back at index "));
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(mesh_state); }, kSettle));
  EXPECT_EQ(ReadWholeFile(mesh_state + ".damaged"), state_bytes);
}

TEST_F(MeshRaftFiles, EachDamageOfALoneCoresLogAndMeshStateHasItsOutcome) {
  Make(1);
  if (IsSkipped()) return;
  Core& core = *cores_[0];
  std::uint64_t revision = 1;
  for (; revision <= 6; ++revision) ASSERT_TRUE(WaitUntil([&] { return Ok(core.Route(revision)); }, kSettle));
  --revision;
  const std::string log = core.engine().data().file("raft/log.bin");
  const std::string mesh_state = core.engine().data().file("raft/mesh_state.bin");
  const std::string config = core.engine().data().file("raft/config.bin");
  const std::string term_and_vote = core.engine().data().file("raft/state.bin");
  const std::string snapshot = core.engine().data().file("raft/snapshot.bin");
  core.Kill();
  ASSERT_FALSE(std::filesystem::exists(snapshot));
  const std::string good_log = ReadWholeFile(log);
  const std::string good_state = ReadWholeFile(mesh_state);
  const std::string good_config = ReadWholeFile(config);
  const std::string good_vote = ReadWholeFile(term_and_vote);
  ASSERT_GT(good_state.size(), raft_store::SealedFile::kHeadSize);
  ASSERT_EQ(good_config.substr(0, 8), "ORVXCFG1");
  ASSERT_EQ(good_vote.substr(0, 8), "ORVXSTA1");
  ASSERT_EQ(good_vote.size(), 36u);
  const std::string good_snapshot = SnapshotOf(good_log, good_config, good_state);
  const std::uint64_t snapshot_index = RaftIo::DecodeSnapshotFile(good_snapshot)->index;
  const std::vector<std::size_t> starts = RecordStarts(good_log);
  ASSERT_GE(starts.size(), 4u);
  const std::size_t records_end = starts.back();
  const std::size_t middle = starts[(starts.size() - 1) / 2];
  const auto random = [](std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
    return bytes;
  };
  const auto flipped = [](std::string bytes, std::size_t at) {
    bytes[at] ^= 0x01;
    return bytes;
  };
  // The last record's index raised by one, half of it written: an append a
  // crash cut, where the reserved zeros were.
  std::string torn_log = good_log;
  {
    const std::size_t last = starts[starts.size() - 2];
    std::string record = good_log.substr(last, records_end - last);
    const std::uint64_t next = Le(record, 0, 8) + 1;
    for (int i = 0; i < 8; ++i) record[i] = static_cast<char>((next >> (8 * i)) & 0xff);
    record.resize(16 + (record.size() - 16) / 2);
    torn_log.replace(records_end, record.size(), record);
  }
  // An earlier engine's mesh_state.bin (the state's bytes alone), whole, and
  // written at the log's last entry then cut after its applied index: either
  // is built again from the log, as nothing in it tells the one from the other.
  const std::string older_state = good_state.substr(raft_store::SealedFile::kHeadSize);
  audio_worker::MeshState cut_state;
  cut_state.set_applied_index(Le(good_log.substr(starts[starts.size() - 2], 8), 0, 8));
  const std::string older_cut = cut_state.SerializeAsString();
  enum Outcome { kRefused, kCutBack, kWhole, kSetAside };
  struct Case {
    std::string what;
    const std::string* file;
    std::string bytes;
    Outcome outcome;
    std::string text;  // in the condition's detail, or the log line
  };
  std::vector<Case> cases = {
      {"log.bin cut to half its size (the room past its records)", &log, good_log.substr(0, good_log.size() / 2), kWhole,
       ""},
      {"log.bin cut inside its records", &log, good_log.substr(0, middle + 20), kRefused,
       log + " holds a record cut by the end of the file: the record at byte " + std::to_string(middle)},
      {"log.bin cut to 13 bytes", &log, good_log.substr(0, 13), kRefused,
       log + " holds a record cut by the end of the file: the record at byte 8, 5 of its"},
      {"log.bin emptied", &log, "", kRefused, log + " is empty, while "},
      {"log.bin of random bytes", &log, random(good_log.size()), kRefused, log + " holds no heading \"ORVXLOG2\""},
      {"log.bin with a byte flipped in the middle of the file", &log, flipped(good_log, good_log.size() / 2), kRefused,
       log + " holds bytes that are not zeros at byte " + std::to_string(good_log.size() / 2)},
      {"log.bin with a byte flipped in its middle record", &log, flipped(good_log, middle + 18), kRefused,
       log + " holds the record at byte " + std::to_string(middle)},
      {"log.bin whose last append was torn", &log, torn_log, kCutBack,
       "ends in an append a stop interrupted, never acknowledged: cut back "},
      {"mesh_state.bin cut to half", &mesh_state, good_state.substr(0, good_state.size() / 2), kSetAside,
       mesh_state + " is cut short: "},
      {"mesh_state.bin cut to 13 bytes", &mesh_state, good_state.substr(0, 13), kSetAside,
       mesh_state + " is cut short: 13 bytes"},
      {"mesh_state.bin emptied", &mesh_state, "", kSetAside, mesh_state + " is empty"},
      {"mesh_state.bin of random bytes", &mesh_state, random(good_state.size()), kSetAside,
       mesh_state + " has no heading"},
      // The middle of the state's bytes: the file a kill leaves may hold a
      // small state (its entries since are in the log), whose heading would
      // hold the middle of the whole file.
      {"mesh_state.bin with a byte flipped in the middle", &mesh_state,
       flipped(good_state, raft_store::SealedFile::kHeadSize + (good_state.size() - raft_store::SealedFile::kHeadSize) / 2),
       kSetAside, mesh_state + " does not match its checksum"},
      {"mesh_state.bin of an earlier engine, without its seal", &mesh_state, older_state, kCutBack,
       mesh_state + " is an earlier engine's, without a length or checksum to show it whole"},
      {"mesh_state.bin of an earlier engine cut after its applied index", &mesh_state, older_cut, kCutBack,
       mesh_state + " is an earlier engine's, without a length or checksum to show it whole"},
      {"snapshot.bin as this engine writes it", &snapshot, good_snapshot, kWhole, ""},
      {"snapshot.bin of an earlier engine, without its seal", &snapshot,
       good_snapshot.substr(raft_store::SealedFile::kHeadSize), kWhole, ""},
      {"log.bin compacted to the index of a snapshot.bin that is missing", &log,
       CompactedTo(good_log, snapshot_index), kRefused,
       snapshot + " is missing, while log.bin begins at index " + std::to_string(snapshot_index + 1)},
  };
  // The saved cluster and the term and vote, each damaged the ways any stored
  // file is: read as they are, a changed byte would give the core another
  // cluster, term or vote (a second vote in a term). Refused, as the rest of
  // the folder's damage is.
  struct Stored {
    const std::string* file;
    const std::string* good;
    std::size_t flip_at;    // where a byte still decodes: a member record, the term
    const char* flip_name;
    std::map<std::string, std::string> texts;  // by damage: what the condition says
  };
  const Stored stored[] = {
      {&config, &good_config, good_config.size() / 2, "one flipped byte in its member record",
       {{"cut to half", config + " is cut short: "},
        {"emptied", config + " is empty"},
        {"random bytes of the same length", config + " "}}},
      {&term_and_vote, &good_vote, 21, "one flipped byte in its term",
       {{"cut to half", term_and_vote + " is cut short: 18 bytes end inside its heading"},
        {"emptied", term_and_vote + " is 0 bytes long"},
        {"random bytes of the same length", term_and_vote + " is 36 bytes long"}}},
      // Read as it is, a changed byte of its mesh state would be another
      // state (a revoked session back, another password hash).
      {&snapshot, &good_snapshot, good_snapshot.size() - 5, "one flipped byte in its mesh state",
       {{"cut to half", snapshot + " is cut short: "},
        {"emptied", snapshot + " is empty"},
        {"random bytes of the same length", snapshot + " is cut short or cannot be decoded"},
        {"cut by its last byte", snapshot + " is cut short: " + std::to_string(good_snapshot.size() - 21)},
        {"one byte more at its end", snapshot + " is too long: " + std::to_string(good_snapshot.size() - 19)}}},
  };
  for (const Stored& file : stored) {
    std::vector<orvex::testing::FileDamage> damages =
        orvex::testing::FileDamages(file.flip_name, [&](const std::string&) { return file.flip_at; });
    // The snapshot also with its last byte gone and one byte more: the
    // unit table over the folder has the other files' lengths changed.
    if (file.file == &snapshot) {
      for (orvex::testing::FileDamage& end : orvex::testing::EndDamages()) damages.push_back(std::move(end));
    }
    for (const orvex::testing::FileDamage& damage : damages) {
      const auto text = file.texts.find(damage.name);
      cases.push_back({std::filesystem::path(*file.file).filename().string() + " " + damage.name, file.file,
                       damage.apply(*file.good), kRefused,
                       text != file.texts.end() ? text->second : *file.file + " does not match its checksum"});
    }
  }
  int set_aside = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(mesh_state + ".tmp");
    WriteWholeFile(log, good_log);
    WriteWholeFile(mesh_state, good_state);
    WriteWholeFile(config, good_config);
    WriteWholeFile(term_and_vote, good_vote);
    std::filesystem::remove(snapshot);
    WriteWholeFile(*c.file, c.bytes);
    core.Restart();
    switch (c.outcome) {
      case kRefused: {
        std::optional<std::string> detail;
        ASSERT_TRUE(WaitUntil([&] { return (detail = core.ConditionDetail(kCondition)).has_value(); }, kSettle))
            << LinesWith(core.engine().Log(), "Raft");
        EXPECT_NE(detail->find(c.text), std::string::npos) << *detail;
        EXPECT_TRUE(core.engine().WaitForLog("the saved Raft state is damaged: " + c.text))
            << LinesWith(core.engine().Log(), "Raft");
        EXPECT_NE(core.Status().state(), audio_worker::INTERMESH_NODE_STATE_RUNNING);
        EXPECT_FALSE(core.Status().leader()) << "not a cluster of one";
        EXPECT_EQ(ReadWholeFile(*c.file), c.bytes) << "the damaged file is left as it was";
        break;
      }
      case kCutBack:
      case kWhole:
        if (c.outcome == kCutBack) {
          EXPECT_TRUE(core.engine().WaitForLog(c.text)) << LinesWith(core.engine().Log(), "Raft");
        }
        EXPECT_TRUE(WaitUntil([&] { return core.State().client_routing().revision() == revision; }, kSettle))
            << core.Status().ShortDebugString();
        EXPECT_TRUE(core.Status().leader());
        EXPECT_FALSE(core.ConditionDetail(kCondition).has_value());
        break;
      case kSetAside: {
        ++set_aside;
        const std::string aside = mesh_state + ".damaged" + (set_aside == 1 ? "" : "-" + std::to_string(set_aside));
        EXPECT_TRUE(core.engine().WaitForLog("RaftWorker: the saved mesh state is damaged: " + c.text))
            << LinesWith(core.engine().Log(), "Raft");
        EXPECT_TRUE(core.engine().WaitForLog(std::string("SystemEvent raised [") + kMeshStateCondition + "]"));
        EXPECT_TRUE(core.engine().WaitForLog("kept as " + aside + ", byte for byte"));
        EXPECT_TRUE(core.engine().WaitForLog("RaftWorker: the mesh state is back at index "));
        EXPECT_TRUE(WaitUntil([&] { return core.State().client_routing().revision() == revision; }, kSettle))
            << core.Status().ShortDebugString();
        // Rebuilt, it stays a WARNING naming the kept copy.
        EXPECT_TRUE(WaitUntil(
            [&] { return core.Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_WARNING).contains(kMeshStateCondition); },
            kSettle));
        const std::optional<std::string> detail = core.ConditionDetail(kMeshStateCondition);
        ASSERT_TRUE(detail.has_value());
        EXPECT_NE(detail->find(c.text), std::string::npos) << *detail;
        EXPECT_NE(detail->find("kept as " + aside + ", byte for byte"), std::string::npos) << *detail;
        EXPECT_EQ(ReadWholeFile(aside), c.bytes) << "the damaged file is kept as it was";
        EXPECT_FALSE(core.ConditionDetail(kCondition).has_value());
        break;
      }
    }
    core.Kill();
  }
}

// A mesh state file that could not be written as the node stopped (its
// ".tmp" sibling taken by a folder the write cannot replace): the ERROR names
// the file and the ALARM stays while the stopped node tries the write again.
// Enabled again before the file could be written, the new run takes the file
// over: the ALARM stays while the file cannot be written and goes with the
// first write that succeeds, not with the run that raised it, and the core
// holds every committed change.
TEST_F(MeshRaftFiles, AMeshStateSaveThatFailedIsAlarmedUntilTheNextRunWritesTheFile) {
  Make(1);
  if (IsSkipped()) return;
  Core& core = *cores_[0];
  constexpr char kSaveFailed[] = "raft/mesh_state_save_failed";
  ASSERT_TRUE(WaitUntil([&] { return Ok(core.Route(1)); }, kSettle));
  const std::string mesh_state = core.engine().data().file("raft/mesh_state.bin");
  const std::filesystem::path blocker = mesh_state + ".tmp";
  std::filesystem::create_directories(blocker / "held");
  ASSERT_TRUE(Ok(core.Route(2)));
  const auto enable = [&](bool enabled) {
    audio_worker::SetIntermeshEnabledRequest request;
    request.set_enabled(enabled);
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::IntermeshActionResponse response;
    EXPECT_TRUE(core.mesh().SetIntermeshEnabled(&context, request, &response).ok());
    return response;
  };
  const audio_worker::IntermeshActionResponse stopped = enable(false);
  EXPECT_TRUE(Ok(stopped)) << stopped.ShortDebugString();
  ASSERT_TRUE(core.engine().WaitForLog("MeshStateStore: could not save the mesh state to " + mesh_state, kSettle))
      << LinesWith(core.engine().Log(), "MeshState");
  EXPECT_NE(core.ConditionDetail(kSaveFailed).value_or("").find(mesh_state + ": "), std::string::npos);

  const audio_worker::IntermeshActionResponse started = enable(true);
  EXPECT_TRUE(Ok(started)) << started.ShortDebugString();
  ASSERT_TRUE(WaitUntil([&] { return core.Leader() == core.id(); }, kSettle)) << core.Status().ShortDebugString();
  EXPECT_TRUE(Ok(core.Route(3)));
  EXPECT_NE(core.ConditionDetail(kSaveFailed).value_or("").find(mesh_state + ": "), std::string::npos)
      << "not shown while the file still cannot be written";
  std::filesystem::remove_all(blocker);
  EXPECT_TRUE(WaitUntil([&] { return !core.ConditionDetail(kSaveFailed).has_value(); }, kSettle))
      << *core.ConditionDetail(kSaveFailed);
  EXPECT_TRUE(Ok(enable(false)));
  MeshStateStore saved(mesh_state);
  ASSERT_TRUE(saved.Load()) << saved.LoadFault();
  EXPECT_EQ(saved.Get().client_routing().revision(), 3u);
  EXPECT_FALSE(core.ConditionDetail(kSaveFailed).has_value());
}

// A lone core invited to join whose log cannot be emptied (its rewrite's
// ".tmp" sibling taken by a folder, as a full or read-only disk refuses it)
// refuses the invitation and keeps what it was: its own log, its mesh state,
// leading itself. It accepted, its state emptied, while its old log stayed in
// the file. Once the log can be written the add goes through, and the core
// holds the leader's state in place of its own.
TEST_F(MeshRaftFiles, ALoneCoreThatCannotEmptyItsLogRefusesToJoinAndKeepsItsState) {
  Make(2);
  if (IsSkipped()) return;
  Core& leader = *cores_[0];
  Core& lone = *cores_[1];
  ASSERT_TRUE(WaitUntil([&] { return Ok(lone.Route(5)); }, kSettle));
  ASSERT_TRUE(WaitUntil([&] { return Ok(leader.Route(2)); }, kSettle));
  const std::string log = lone.engine().data().file("raft/log.bin");
  const std::filesystem::path blocker = log + ".tmp";
  std::filesystem::create_directories(blocker / "held");

  leader.Add({{Name(1), lone.GrpcEndpoint()}});
  ASSERT_TRUE(lone.engine().WaitForLog("could not discard this server's own log up to ", kSettle))
      << LinesWith(lone.engine().Log(), "Raft");
  EXPECT_EQ(LinesWith(lone.engine().Log(), "discarded this server's own log"), "");
  EXPECT_EQ(lone.State().client_routing().revision(), 5u) << lone.State().ShortDebugString();
  EXPECT_TRUE(WaitUntil([&] { return lone.Status().leader() && lone.Members() == 1; }, kSettle))
      << lone.Status().ShortDebugString();
  EXPECT_TRUE(Ok(lone.Route(6)));
  EXPECT_EQ(leader.Members(), 1u) << leader.Status().ShortDebugString();

  std::filesystem::remove_all(blocker);
  EXPECT_TRUE(WaitUntil(
      [&] {
        if (lone.Members() == 2 && lone.Leader() == leader.id()) return true;
        leader.Add({{Name(1), lone.GrpcEndpoint()}});
        return false;
      },
      kSettle))
      << lone.Status().ShortDebugString() << LinesWith(lone.engine().Log(), "Raft");
  EXPECT_TRUE(lone.engine().WaitForLog("discarded this server's own log up to ", kSettle));
  EXPECT_TRUE(WaitUntil([&] { return lone.State().client_routing().revision() == 2u; }, kSettle))
      << lone.State().ShortDebugString();
}

// A raft_endpoint in intramesh.ini that cannot be read (a port past 65535)
// on a core alone: no endpoint is derived in its place, which would be
// another identity and so a new cluster of one, its saved mesh state cleared.
// The node does not start and says why, the file and the Raft folder are left
// as they were, and the endpoint set again through the API brings the core
// back with everything it had committed.
TEST_F(MeshRaftFiles, ARaftEndpointInTheSettingsFileThatCannotBeReadClearsNoSavedState) {
  Make(1);
  if (IsSkipped()) return;
  Core& core = *cores_[0];
  const std::string endpoint = NamespaceHub::Address(0) + ":" + std::to_string(kRaftPort + 1);
  const auto set_endpoint = [&](const std::string& text) {
    audio_worker::SetIntermeshSettingsRequest request;
    request.mutable_settings()->set_raft_endpoint(text);
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::IntermeshActionResponse response;
    EXPECT_TRUE(core.mesh().SetIntermeshSettings(&context, request, &response).ok());
    return response;
  };
  // Not the endpoint the engine would derive (the interface and the default port).
  ASSERT_TRUE(Ok(set_endpoint(endpoint)));
  ASSERT_TRUE(WaitUntil([&] { return Ok(core.Route(3)); }, kSettle));
  core.Kill();
  const std::string ini = core.engine().data().file("intramesh.ini");
  const std::string typo = NamespaceHub::Address(0) + ":99999";
  WriteWholeFile(ini, "[intramesh]\nenabled = true\nraft_endpoint = " + typo + "\nraft_server_id = 1\ndevice_name = " +
                          Name(0) + "\n");
  const std::string mesh_state = core.engine().data().file("raft/mesh_state.bin");
  const std::string saved = ReadWholeFile(mesh_state);
  core.Restart();
  ASSERT_TRUE(WaitUntil([&] { return core.Status().state() == audio_worker::INTERMESH_NODE_STATE_FAILED; }, kSettle))
      << core.Status().ShortDebugString();
  EXPECT_EQ(core.Status().error(), "raft_endpoint must be host:port, the address the other cores reach this one on");
  EXPECT_TRUE(core.engine().WaitForLog("intramesh.ini holds a raft_endpoint that cannot be read, so none is derived"));
  EXPECT_NE(ReadWholeFile(ini).find(typo), std::string::npos) << ReadWholeFile(ini);
  EXPECT_EQ(ReadWholeFile(mesh_state), saved);

  ASSERT_TRUE(Ok(set_endpoint(endpoint)));
  ASSERT_TRUE(WaitUntil([&] { return core.Status().leader(); }, kSettle)) << core.Status().ShortDebugString();
  EXPECT_TRUE(WaitUntil([&] { return core.State().client_routing().revision() == 3; }, kSettle))
      << core.State().ShortDebugString();
}

// A new core whose Raft folder cannot be written (a file where the folder
// goes, as a full or read-only disk refuses it too) stores no first cluster,
// not even of itself: its node is not started and its status says why, where
// it showed RUNNING with no members and no leader, the enable answered as a
// success. Once the folder can be made, enabling the Intermesh starts it.
TEST(MeshRaftFolder, ANewCoreWhoseRaftFolderCannotBeWrittenSaysWhyAndStartsOnceItCan) {
  const int raft_port = orvex::testing::FreePort();
  RunningEngine engine("", "", {}, 0, [raft_port](const TempFolder& data) {
    std::ofstream(data.file("intramesh.ini")) << "[intramesh]\nenabled = true\nraft_endpoint = 127.0.0.1:"
                                              << raft_port << "\nraft_server_id = 1\n";
    std::ofstream(data.file("raft")) << "not a folder\n";
    return std::vector<std::string>{};
  });
  const std::string folder = engine.data().file("raft");
  const std::string why = "Raft could not store its first cluster in " + folder + " (";
  ASSERT_TRUE(engine.WaitForLog("Intermesh: " + why)) << LinesWith(engine.Log(), "Raft");
  const auto mesh = audio_worker::IntermeshConfigurationService::NewStub(engine.Channel());
  const auto status = [&] {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::IntermeshNodeStatus answer;
    EXPECT_TRUE(mesh->GetIntermeshNodeStatus(&context, {}, &answer).ok());
    return answer;
  };
  const audio_worker::IntermeshNodeStatus failed = status();
  EXPECT_EQ(failed.state(), audio_worker::INTERMESH_NODE_STATE_FAILED) << failed.ShortDebugString();
  EXPECT_EQ(failed.error().find(why), 0u) << failed.error();
  EXPECT_NE(failed.error().find(folder + "/state.bin"), std::string::npos) << failed.error();

  ASSERT_TRUE(std::filesystem::remove(folder));
  audio_worker::SetIntermeshEnabledRequest request;
  request.set_enabled(true);
  grpc::ClientContext context;
  CallDeadline(context);
  audio_worker::IntermeshActionResponse response;
  ASSERT_TRUE(mesh->SetIntermeshEnabled(&context, request, &response).ok());
  EXPECT_EQ(response.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << response.ShortDebugString();
  EXPECT_TRUE(WaitUntil([&] { return status().leader(); }, kSettle)) << status().ShortDebugString();
}

}  // namespace
