// The mesh state store: which log indexes it applies (repeats, jumps, bad
// entries, the state after a discard for a join, snapshots), the writer and
// epoch fence, change detection, membership changes and the state file, with
// the condition and the retries of a file that cannot be written.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mesh/raft/MeshStateStore.h"
#include "config/delta/ProtoEquals.h"
#include "events/SystemEventManager.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "mesh_state.pb.h"

using audio_worker::MeshEntry;
using orvex::testing::TempFolder;

namespace {

std::string Identity(int instance, const std::string& uri) {
  MeshEntry entry;
  entry.mutable_set_member_identity()->set_instance_id(instance);
  entry.mutable_set_member_identity()->set_core_uri(uri);
  return MeshStateStore::EncodeEntry(entry);
}

struct ExportItem {
  int type;
  int session;
  std::uint32_t channels = 0;
};

std::string Exports(int core, int instance, std::uint64_t epoch, std::vector<ExportItem> items) {
  MeshEntry entry;
  auto* op = entry.mutable_set_core_exports();
  op->set_core_id(core);
  op->set_instance_id(instance);
  op->set_epoch(epoch);
  for (const auto& [type, session, channels] : items) {
    auto* item = op->add_exports();
    item->set_entity_type(static_cast<audio_worker::EntityType>(type));
    item->set_session_id(static_cast<std::uint32_t>(session));
    item->set_channel_count(channels);
  }
  return MeshStateStore::EncodeEntry(entry);
}

std::string Activate(int core, int instance, std::uint64_t epoch) {
  MeshEntry entry;
  auto* op = entry.mutable_failover_activate();
  op->set_core_id(core);
  op->set_instance_id(instance);
  op->set_epoch(epoch);
  return MeshStateStore::EncodeEntry(entry);
}

std::string Group(int core, int primary, int standby) {
  MeshEntry entry;
  auto* group = entry.mutable_set_failover_group()->mutable_group();
  group->set_core_id(core);
  group->set_primary_instance_id(primary);
  group->set_standby_instance_id(standby);
  return MeshStateStore::EncodeEntry(entry);
}

struct Step {
  const char* what;
  std::function<bool(MeshStateStore&)> action;
  bool changed;
  std::uint64_t applied_after;
};

void RunSteps(const std::vector<Step>& steps) {
  TempFolder folder;
  MeshStateStore store(folder.file("mesh_state.bin"));
  for (const Step& step : steps) {
    EXPECT_EQ(step.action(store), step.changed) << step.what;
    EXPECT_EQ(store.AppliedIndex(), step.applied_after) << step.what;
    MeshStateStore reloaded(folder.file("mesh_state.bin"));
    reloaded.Load();
    EXPECT_EQ(proto_equals::DeterministicBytes(reloaded.Get()), store.Serialize()) << step.what;
  }
}

TEST(MeshStateStoreIndexes, AppliesEachIndexOnceAndFollowsTheRules) {
  std::string bad_magic;
  {
    MeshEntry entry;
    entry.mutable_set_member_identity()->set_instance_id(4);
    entry.mutable_set_member_identity()->set_core_uri("x");
    entry.set_magic(1);
    bad_magic = proto_equals::DeterministicBytes(entry);
  }
  RunSteps({
      {"first entry", [](MeshStateStore& s) { return s.ApplyEntry(1, Identity(1, "a")); }, true, 1},
      {"same index again", [](MeshStateStore& s) { return s.ApplyEntry(1, Identity(1, "b")); }, false, 1},
      {"jump ahead", [](MeshStateStore& s) { return s.ApplyEntry(5, Identity(2, "c")); }, true, 5},
      {"bad magic still advances", [&](MeshStateStore& s) { return s.ApplyEntry(7, bad_magic); }, false, 7},
      {"empty entry still advances", [](MeshStateStore& s) { return s.ApplyEntry(8, ""); }, false, 8},
      {"older index", [](MeshStateStore& s) { return s.ApplyEntry(6, Identity(3, "d")); }, false, 8},
      {"discard for a join", [](MeshStateStore& s) { s.DiscardForJoin(); return s.Get().member_core_uris().empty(); }, true, 0},
      {"entry 5 after the discard", [](MeshStateStore& s) { return s.ApplyEntry(5, Identity(1, "old")); }, false, 0},
      {"entry 1 after the discard", [](MeshStateStore& s) { return s.ApplyEntry(1, Identity(1, "new")); }, true, 1},
      {"discard again", [](MeshStateStore& s) { s.DiscardForJoin(); return true; }, true, 0},
      {"a snapshot at 40", [](MeshStateStore& s) {
         audio_worker::MeshState state;
         (*state.mutable_member_core_uris())[9] = "snap";
         return s.Restore(40, state.SerializeAsString());
       }, true, 40},
      {"then 41", [](MeshStateStore& s) { return s.ApplyEntry(41, Identity(9, "after")); }, true, 41},
      {"a snapshot that does not parse", [](MeshStateStore& s) { return s.Restore(50, "\xff\xff\xff"); }, false, 41},
  });
}

TEST(MeshStateStoreIndexes, FenceChangeDetectionFailoverAndMembership) {
  RunSteps({
      {"exports by the core itself (instance 0)", [](MeshStateStore& s) { return s.ApplyEntry(1, Exports(5, 0, 0, {{11, 3}, {4, 7}})); }, true, 1},
      {"same exports in another order", [](MeshStateStore& s) { return s.ApplyEntry(2, Exports(5, 5, 0, {{4, 7}, {11, 3}})); }, false, 2},
      {"exports by an instance that doesn't serve the core", [](MeshStateStore& s) { return s.ApplyEntry(3, Exports(5, 9, 0, {})); }, false, 3},
      {"an invalid group (standby is the core)", [](MeshStateStore& s) { return s.ApplyEntry(4, Group(5, 5, 5)); }, false, 4},
      {"a group", [](MeshStateStore& s) { return s.ApplyEntry(5, Group(5, 5, 9)); }, true, 5},
      {"activation two epochs ahead", [](MeshStateStore& s) { return s.ApplyEntry(6, Activate(5, 9, 2)); }, false, 6},
      {"activation of the standby", [](MeshStateStore& s) {
         return s.ApplyEntry(7, Activate(5, 9, 1)) && s.GetCore(5).previous_instance_id() == 5;
       }, true, 7},
      {"exports by the standby at a stale epoch", [](MeshStateStore& s) { return s.ApplyEntry(8, Exports(5, 9, 0, {})); }, false, 8},
      {"exports by the standby at its epoch", [](MeshStateStore& s) { return s.ApplyEntry(9, Exports(5, 9, 1, {})); }, true, 9},
      // Replaced while its standby serves: the new group keeps that standby.
      {"core 5's group without the standby that serves it", [](MeshStateStore& s) {
         return s.ApplyEntry(10, Group(5, 5, 8)) || s.Get().failover_groups().at(5).standby_instance_id() != 9;
       }, false, 10},
      {"membership without instance 9 drops the core it serves", [](MeshStateStore& s) {
         return s.ApplyMembership(11, {1, 5}) && s.Get().cores().empty() && s.Get().failover_groups().size() == 1;
       }, true, 11},
      // Two groups committed at once from two cores: the later one is refused
      // on every member, as the service refuses it when it sees the first.
      {"a group whose standby is in core 5's group", [](MeshStateStore& s) { return s.ApplyEntry(12, Group(7, 7, 9)); }, false, 12},
      {"a group whose standby is core 5", [](MeshStateStore& s) { return s.ApplyEntry(13, Group(7, 7, 5)); }, false, 13},
      {"a group of core 5 itself may change", [](MeshStateStore& s) { return s.ApplyEntry(14, Group(5, 5, 8)); }, true, 14},
      {"a group of instances in no other group", [](MeshStateStore& s) {
         return s.ApplyEntry(15, Group(7, 7, 9)) && s.Get().failover_groups().size() == 2;
       }, true, 15},
      // A machine that later takes instance 8's id is judged by its own URI.
      {"membership without instance 8 drops its core URI alone", [](MeshStateStore& s) {
         s.ApplyEntry(16, Identity(8, "urn:orvex:core:old8"));
         s.ApplyEntry(17, Identity(5, "urn:orvex:core:five"));
         const bool changed = s.ApplyMembership(18, {1, 5, 7, 9});
         const auto uris = s.Get().member_core_uris();
         return changed && uris.size() == 1 && uris.at(5) == "urn:orvex:core:five";
       }, true, 18},
  });
}

TEST(MeshStateStoreIndexes, ExportsPastWhatTheirStreamCarriesAreLeftOut) {
  struct Case {
    const char* what;
    ExportItem item;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"a party-line part of 8 channels", {4, 7, 8}, true},
      {"a party-line part of 9 channels", {4, 7, 9}, false},
      {"a party-line part of the most channels the field holds", {4, 7, 4294967295u}, false},
      {"an inbound stream of 256 channels", {9, 3, 256}, true},
      {"an inbound stream of 257 channels", {9, 3, 257}, false},
      {"an inbound stream of 2^31 channels", {9, 3, 2147483648u}, false},
      {"an export without channels", {9, 3, 0}, true},
  };
  for (const Case& c : cases) {
    MeshStateStore store("");
    store.ApplyEntry(1, Exports(5, 0, 0, {c.item, {11, 2, 1}}));
    const audio_worker::MeshCoreState core = store.GetCore(5);
    const auto& exports = core.exports();
    EXPECT_EQ(exports.size(), c.kept ? 2 : 1) << c.what;
    EXPECT_EQ(exports.empty() ? 0 : exports[exports.size() - 1].entity_type(), 11) << c.what;
  }
}

TEST(MeshStateStoreIndexes, EncodedExportsComeInCanonicalOrder) {
  MeshEntry entry;
  MeshStateStore::DecodeEntry(Exports(1, 0, 0, {{4, 7}, {11, 3}, {4, 2}}), entry);
  const auto& exports = entry.set_core_exports().exports();
  ASSERT_EQ(exports.size(), 3);
  EXPECT_EQ(exports[0].session_id(), 2u);
  EXPECT_EQ(exports[1].session_id(), 7u);
  EXPECT_EQ(exports[2].entity_type(), 11);
  MeshEntry none;
  none.set_magic(MeshStateStore::kEntryMagic);
  EXPECT_FALSE(MeshStateStore::DecodeEntry(proto_equals::DeterministicBytes(none), entry));
}

TEST(MeshStateStoreFile, LoadsSavesAndKeepsItToTheOwner) {
  TempFolder folder;
  const std::string path = folder.file("mesh_state.bin");
  MeshStateStore missing(path);
  EXPECT_FALSE(missing.Load());
  std::ofstream(path, std::ios::binary | std::ios::trunc).close();
  MeshStateStore empty(path);
  EXPECT_FALSE(empty.Load());
  EXPECT_EQ(empty.LoadFault(), "is empty");
  empty.ApplyEntry(1, Identity(1, "a"));
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "\xff\xff\xff";
  MeshStateStore unreadable(path);
  EXPECT_FALSE(unreadable.Load());
  EXPECT_EQ(unreadable.AppliedIndex(), 0u);
}

// The state file as the store writes it, then damaged as a disk fault or a
// careless edit would leave it: each is refused with what is wrong (the
// state left empty), and set aside byte for byte; the older form of the
// state's bytes alone still loads.
TEST(MeshStateStoreFile, DamageIsFoundAndTheFileSetAsideAsItWas) {
  TempFolder folder;
  const std::string path = folder.file("mesh_state.bin");
  std::string written;
  {
    MeshStateStore store(path);
    for (int i = 1; i <= 20; ++i) store.ApplyEntry(i, Identity(i, "urn:orvex:core:core-" + std::to_string(i)));
    std::ifstream in(path, std::ios::binary);
    written.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_EQ(written.substr(0, 8), MeshStateStore::kFileMagic);
  audio_worker::MeshState state;
  ASSERT_EQ(MeshStateStore::FileFault(written, state), "");
  const std::string older = state.SerializeAsString();
  std::string garbage(written.size(), '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 2654435761u) >> 11);
  std::string flipped = written;
  flipped[flipped.size() / 2] ^= 0x04;
  struct Case {
    const char* what;
    std::string bytes;
    const char* fault;  // empty: loads
  };
  const Case cases[] = {
      {"as written", written, ""},
      {"the older form", older, ""},
      {"cut to half", written.substr(0, written.size() / 2), "is cut short: "},
      {"cut to 13 bytes", written.substr(0, 13), "is cut short: 13 bytes end inside its heading of 20"},
      {"emptied", "", "is empty"},
      {"random bytes of the same length", garbage, "has no heading \"ORVXMST1\" and does not parse as a mesh state"},
      {"a byte in the middle flipped", flipped, "does not match its checksum"},
      {"longer than its heading says", written + "x", "is too long: "},
  };
  for (const Case& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    MeshStateStore store(path);
    if (*c.fault == '\0') {
      EXPECT_TRUE(store.Load()) << c.what << ": " << store.LoadFault();
      EXPECT_EQ(store.AppliedIndex(), 20u) << c.what;
      EXPECT_EQ(store.Get().member_core_uris_size(), 20) << c.what;
      continue;
    }
    EXPECT_FALSE(store.Load()) << c.what;
    EXPECT_NE(store.LoadFault().find(c.fault), std::string::npos) << c.what << ": " << store.LoadFault();
    EXPECT_EQ(store.AppliedIndex(), 0u) << c.what;
    const std::string aside = store.SetAsideDamaged();
    ASSERT_FALSE(aside.empty()) << c.what;
    EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
    std::ifstream in(aside, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), c.bytes)
        << c.what << ": kept byte for byte";
  }
  // Every copy is kept, each under a name of its own.
  EXPECT_TRUE(std::filesystem::exists(path + ".damaged"));
  EXPECT_TRUE(std::filesystem::exists(path + ".damaged-6"));
}

// While the state is not known, nothing is written to its file, however much
// is applied; once it is, the file holds the whole state.
TEST(MeshStateStoreFile, NothingIsWrittenWhileTheStateIsNotKnown) {
  TempFolder folder;
  const std::string path = folder.file("mesh_state.bin");
  MeshStateStore store(path);
  store.SetKnown(false);
  store.ApplyEntry(1, Identity(1, "a"));
  store.HoldSaves(true);
  store.ApplyEntry(2, Identity(2, "b"));
  store.SaveHeld();
  store.HoldSaves(false);
  EXPECT_FALSE(std::filesystem::exists(path));
  store.SetKnown(true);
  MeshStateStore again(path);
  ASSERT_TRUE(again.Load()) << again.LoadFault();
  EXPECT_EQ(again.AppliedIndex(), 2u);
}

// A state file that cannot be written (its folder is a file, refused as a
// full disk refuses it): the condition names the file while writes fail, the
// write is tried again on its timer with no new change, whether saves are
// held or not, and the first write that succeeds clears the condition.
TEST(MeshStateStoreFile, AFailingSaveRaisesTheConditionAndIsTriedAgainUntilItSucceeds) {
  auto& events = SystemEventManager::Instance();
  const auto detail = [&] {
    for (const auto& event : events.Active(SystemEventManager::Severity::kUnspecified))
      if (event.condition_id == MeshStateStore::kSaveFailedCondition) return event.detail;
    return std::string();
  };
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "saves held" : "saves at once");
    events.ResetForTesting();
    TempFolder folder;
    const std::string blocked = folder.file("state");
    std::ofstream(blocked) << "a file where the folder should be";
    const std::string path = blocked + "/mesh_state.bin";
    MeshStateStore store(path);
    store.SetSaveRetryInterval(std::chrono::milliseconds(20));
    store.HoldSaves(held);
    store.ApplyEntry(1, Identity(1, "a"));
    store.SaveHeld();
    EXPECT_TRUE(orvex::testing::WaitUntil([&] { return !detail().empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(detail().rfind(path + ": ", 0), 0u) << detail();
    // The folder mended; no entry comes after.
    std::filesystem::remove(blocked);
    std::filesystem::create_directory(blocked);
    EXPECT_TRUE(orvex::testing::WaitUntil([&] { return std::filesystem::exists(path) && detail().empty(); },
                                          std::chrono::seconds(10)))
        << detail();
    MeshStateStore again(path);
    ASSERT_TRUE(again.Load()) << again.LoadFault();
    EXPECT_EQ(again.AppliedIndex(), 1u);
    store.HoldSaves(false);
  }
  events.ResetForTesting();
}

// While the Raft node runs (saves held), a stream of committed changes heavy
// enough to be due costs one write of the file a second, not one every few
// commits: each write is two syncs of the disk the log syncs on, which a busy
// mesh's commits then wait behind. The log keeps what was committed; the stop
// writes the last state at once.
TEST(MeshStateStoreFile, HeldSavesOfAStreamOfChangesWriteTheFileOnceASecond) {
  TempFolder folder;
  const std::string path = folder.file("mesh_state.bin");
  MeshStateStore store(path);
  store.HoldSaves(true);
  // Every version of the file seen: its inode and when it was written.
  std::set<std::pair<ino_t, long long>> versions;
  const auto look = [&] {
    struct stat info{};
    if (::stat(path.c_str(), &info) == 0) versions.emplace(info.st_ino, info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec);
  };
  // Each change replaces one core's 40 KB address: the state stays about
  // 40 KB, and every second change weighs as much as the file and the least
  // a rewrite waits for, so that the stream keeps a write due.
  static_assert(2 * 40'000 >= MeshStateStore::kRewriteAfterBytes);
  const auto change = [](std::uint64_t index) {
    return Identity(1, "urn:orvex:core:" + std::string(40'000, static_cast<char>('a' + index % 26)));
  };
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t index = 0;
  // 400 ms of changes, well under the pause: however slowly the writer runs,
  // the first write (there is no file yet) is the only one due.
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(400)) {
    ++index;
    store.ApplyEntry(index, change(index));
    store.SaveHeld();
    look();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GT(index, 20u);
  EXPECT_LE(versions.size(), 1u) << index << " changes in 400 ms were written " << versions.size() << " times";
  // The changes are due: the next write comes once the pause is over.
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { look(); return versions.size() >= 2; }, std::chrono::seconds(10)))
      << "the stream's changes were not written after the pause";
  store.HoldSaves(false);
  MeshStateStore again(path);
  ASSERT_TRUE(again.Load()) << again.LoadFault();
  EXPECT_EQ(again.AppliedIndex(), index) << "the end of the hold writes the last state";
}

}  // namespace

namespace {

std::uint64_t FileIndex(const std::string& path) {
  MeshStateStore reader(path);
  return reader.Load() ? reader.AppliedIndex() : 0;
}

}  // namespace

// While saves are held and committed entries wait for the pause between two
// writes, a change of another kind is written without it, and the end of the
// hold writes the last state before it returns.
TEST(MeshStateStoreFile, AChangeOtherThanEntriesIsWrittenWithoutThePause) {
  TempFolder folder;
  const std::string path = folder.file("mesh_state.bin");
  MeshStateStore store(path);
  store.SetWritePause(std::chrono::hours(1));
  store.HoldSaves(true);
  // The first write is due at once (there is no file); the next two entries
  // weigh more than the file and wait for the pause.
  for (std::uint64_t index = 1; index <= 3; ++index) {
    store.ApplyEntry(index, Identity(1, "urn:orvex:core:" + std::string(70'000, static_cast<char>('a' + index))));
    store.SaveHeld();
    if (index == 1) ASSERT_TRUE(orvex::testing::WaitUntil([&] { return FileIndex(path) == 1; }, std::chrono::seconds(10)));
  }
  store.ApplyMembership(4, {1, 2});
  store.SaveHeld();
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return FileIndex(path) == 4; }, std::chrono::seconds(10)))
      << "the membership change waited for the entries' pause";
  store.ApplyEntry(5, Identity(1, "urn:orvex:core:" + std::string(70'000, 'z')));
  store.SaveHeld();
  store.HoldSaves(false);
  EXPECT_EQ(FileIndex(path), 5u) << "the end of the hold returned before it wrote the last state";
}

// While the node holds saves, committed entries alone rewrite the file only
// once they weigh as much as the state it holds: small changes beside a large
// state are left to the log, which replays them over the file at the next
// start, and give the same state; any other change writes it at once.
TEST(MeshStateStoreFile, SmallEntriesBesideALargeStateDoNotRewriteIt) {
  TempFolder folder;
  const std::string path = folder.file("mesh_state.bin");
  MeshStateStore store(path);
  store.SetWritePause(std::chrono::milliseconds(20));
  store.HoldSaves(true);
  // About 200 KB of state, written as there is no file yet.
  std::vector<std::string> entries = {Identity(1, "urn:orvex:core:" + std::string(200'000, 'a'))};
  store.ApplyEntry(1, entries[0]);
  store.SaveHeld();
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return FileIndex(path) == 1; }, std::chrono::seconds(10)));
  // Ten small changes, each told to the writer as the node's rounds do,
  // further apart than its pause between two writes.
  for (int i = 2; i <= 11; ++i) {
    entries.push_back(Identity(i, "urn:orvex:core:c" + std::to_string(i)));
    store.ApplyEntry(static_cast<std::uint64_t>(i), entries.back());
    store.SaveHeld();
    std::this_thread::sleep_for(store.WritePause() + std::chrono::milliseconds(10));
  }
  // The file as a kill would leave it now: still the state at the first entry.
  const std::string lagging = folder.file("lagging.bin");
  std::filesystem::copy_file(path, lagging);
  EXPECT_EQ(FileIndex(lagging), 1u) << "the small changes rewrote the state";
  // A membership change is written at once.
  store.ApplyMembership(12, {1, 2, 3});
  store.SaveHeld();
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return FileIndex(path) == 12; }, std::chrono::seconds(10)));
  // The file as a kill would have left it, and the log's entries after its
  // index applied again: the state the store held.
  MeshStateStore restarted(lagging);
  ASSERT_TRUE(restarted.Load()) << restarted.LoadFault();
  for (std::size_t i = 0; i < entries.size(); ++i) restarted.ApplyEntry(i + 1, entries[i]);
  restarted.ApplyMembership(12, {1, 2, 3});
  EXPECT_EQ(proto_equals::DeterministicBytes(restarted.Get()), proto_equals::DeterministicBytes(store.Get()));
  store.HoldSaves(false);
}

namespace {

// A group's own fields, judged before a group is committed: the instances,
// and a virtual IP of a dotted IPv4 address with a prefix length of 0 to 32
// at most.
TEST(MeshStateStoreFailoverGroups, AGroupsInstancesAndVirtualIpAreJudgedByThemselves) {
  struct Case {
    std::int32_t core, primary, standby;
    const char* virtual_ip;
    const char* fault;  // empty when the group can be
  };
  const char* kAddress = "virtual_ip must be an IPv4 address, optionally with /prefix";
  const Case cases[] = {
      {1, 1, 2, "", ""},
      {1, 1, 2, "10.0.0.5", ""},
      {1, 1, 2, "10.0.0.5/0", ""},
      {1, 1, 2, "10.0.0.5/24", ""},
      {1, 1, 2, "10.0.0.5/32", ""},
      {1, 1, 2, "10.0.0.5/33", "virtual_ip's prefix length must be a number from 0 to 32, not \"33\""},
      {1, 1, 2, "10.0.0.5/abc", "virtual_ip's prefix length must be a number from 0 to 32, not \"abc\""},
      {1, 1, 2, "10.0.0.5/", "virtual_ip's prefix length must be a number from 0 to 32, not \"\""},
      {1, 1, 2, "10.0.0.5/-1", "virtual_ip's prefix length must be a number from 0 to 32, not \"-1\""},
      {1, 1, 2, "10.0.0.5/ 24", "virtual_ip's prefix length must be a number from 0 to 32, not \" 24\""},
      {1, 1, 2, "10.0.0.5/24/8", "virtual_ip's prefix length must be a number from 0 to 32, not \"24/8\""},
      {1, 1, 2, "10.0.0.5/99999999999999999999",
       "virtual_ip's prefix length must be a number from 0 to 32, not \"9999999999999999...\""},
      {1, 1, 2, "fe80::1", kAddress},
      {1, 1, 2, "fe80::1/64", kAddress},
      {1, 1, 2, "::ffff:10.0.0.5/24", kAddress},
      {1, 1, 2, "10.0.0/24", kAddress},
      {1, 1, 2, "/24", kAddress},
      {1, 2, 3, "", "core_id must be the primary's Raft server id (primary_instance_id)"},
      {0, 0, 3, "", "core_id must be the primary's Raft server id (primary_instance_id)"},
      {1, 1, 1, "", "the standby must be another core"},
      {1, 1, 0, "", "the standby must be another core"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.virtual_ip);
    audio_worker::FailoverGroup group;
    group.set_core_id(c.core);
    group.set_primary_instance_id(c.primary);
    group.set_standby_instance_id(c.standby);
    group.set_virtual_ip(c.virtual_ip);
    EXPECT_EQ(MeshStateStore::FailoverGroupFault(group), c.fault);
  }
}

}  // namespace
