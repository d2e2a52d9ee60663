// The Raft data folder's files: log.bin loads (whole, cut short, a record
// not whole, the older form, rewritten, compacted), config.bin and state.bin
// (including the 12-byte older form), the snapshot file, the folder's modes,
// an appending child killed at a random moment losing no acknowledged entry,
// and the io's sync thread completing appends in order, only once the file
// holds them; a folder with a damaged file (cut, undecodable, of a wrong
// length, each file) found, and the node not started on it.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

extern "C" {
#include <raft.h>
}

#include "mesh/raft/IntrameshStateMachine.h"
#include "mesh/raft/MeshStateStore.h"
#include "mesh/raft/RaftFolderCheck.h"
#include "mesh/raft/RaftIo.h"
#include "mesh/raft/RaftWorker.h"
#include "mesh/raft/RaftStoreTypes.h"
#include "mesh/raft/SealedFile.h"
#include "mesh/raft/WriteFileAtomically.h"
#include "mesh/raft/file_log_store.h"
#include "mesh/raft/file_state_mgr.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "mesh_state.pb.h"

using raft_store::cluster_config;
using raft_store::file_log_store;
using raft_store::file_state_mgr;
using raft_store::log_entry;
using raft_store::PutLe;
using raft_store::srv_config;
using orvex::testing::TempFolder;

namespace {

log_entry Entry(std::uint64_t term, const std::string& data, std::uint8_t type = raft_store::kCommandEntry) {
  return log_entry{term, type, data};
}

std::string Record(std::uint64_t index, const log_entry& entry) {
  std::string out;
  const std::string bytes = entry.serialize();
  PutLe(out, index, 8);
  PutLe(out, bytes.size(), 4);
  return out + bytes;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string ReadBytes(const std::string& path) {
  std::string bytes;
  raft_store::ReadFile(path, bytes);
  return bytes;
}

TEST(RaftLogFile, LoadsAsTheTableSays) {
  struct Case {
    const char* what;
    std::string file;
    std::uint64_t start;
    std::uint64_t next;
    std::vector<std::string> data;  // from start on
  };
  const log_entry a = Entry(1, "a"), b = Entry(1, "b"), c = Entry(2, "c", raft_store::kChangeEntry), b2 = Entry(3, "B");
  const std::string whole = Record(1, a) + Record(2, b) + Record(3, c);
  const Case cases[] = {
      {"no file", "", 1, 1, {}},
      {"three appends", whole, 1, 4, {"a", "b", "c"}},
      {"first record at 5", Record(5, a) + Record(6, b), 5, 7, {"a", "b"}},
      {"a later record for 2 cuts the log there", whole + Record(2, b2), 1, 3, {"a", "B"}},
      {"torn tail", whole + Record(4, Entry(2, "torn")).substr(0, 15), 1, 4, {"a", "b", "c"}},
      {"torn head of a record", whole + std::string(7, '\x01'), 1, 4, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    if (!c.file.empty()) WriteBytes(folder.path().string() + "/log.bin", c.file);
    file_log_store log(folder.path().string());
    EXPECT_EQ(log.start_index(), c.start) << c.what;
    EXPECT_EQ(log.next_slot(), c.next) << c.what;
    std::vector<std::string> data;
    for (const log_entry& entry : log.log_entries(log.start_index(), log.next_slot())) data.push_back(entry.data);
    EXPECT_EQ(data, c.data) << c.what;
    // A cut-short record is gone from the file, so new records follow whole
    // ones; the older form is written again in the newer.
    log.append(Entry(9, "after"));
    EXPECT_EQ(ReadBytes(folder.path().string() + "/log.bin").substr(0, 8), file_log_store::kMagic) << c.what;
    file_log_store again(folder.path().string());
    EXPECT_EQ(again.next_slot(), c.next + 1) << c.what;
    EXPECT_EQ(again.last_entry().data, "after") << c.what;
  }
}

// A file the store wrote itself (a, b, c), then changed as a crash or a
// failing device would leave it: the end of an interrupted append (the last
// record not whole, nothing but zeros after it) is cut back and the next
// append follows the last whole record; anything else is damage, which the
// folder check names.
TEST(RaftLogFile, OnlyTheEndOfAnInterruptedAppendEndsTheLog) {
  const log_entry a = Entry(1, "a"), b = Entry(1, "b"), c = Entry(2, "ccc");
  const std::size_t heading = sizeof(file_log_store::kMagic) - 1;
  const std::size_t b_at = heading + 16 + a.serialize().size();
  const std::size_t c_at = heading + 2 * (16 + a.serialize().size());
  const std::size_t c_end = c_at + 16 + c.serialize().size();
  struct Case {
    const char* what;
    std::function<void(std::string&)> change;
    std::vector<std::string> data;
    const char* damage = "";  // a fragment of what the folder check finds
  };
  const Case cases[] = {
      {"as written, zeros after", [](std::string&) {}, {"a", "b", "ccc"}},
      {"no zeros after the records", [&](std::string& f) { f.resize(c_end); }, {"a", "b", "ccc"}},
      {"a byte of the last entry changed", [&](std::string& f) { f[c_end - 1] ^= 0x20; }, {"a", "b"}},
      {"the last record cut short", [&](std::string& f) { std::fill(f.begin() + c_end - 3, f.begin() + c_end, 0); },
       {"a", "b"}},
      {"the last record's head lost", [&](std::string& f) { std::fill(f.begin() + c_at, f.begin() + c_at + 8, 0); },
       {"a", "b"}},
      {"the file ends inside the last record", [&](std::string& f) { f.resize(c_end - 2); }, {},
       "a record cut by the end of the file: the record at byte 60 (index 3)"},
      {"the file ends inside the last record's head", [&](std::string& f) { f.resize(c_at + 5); }, {},
       "a record cut by the end of the file: the record at byte 60, 5 of its 16 or more bytes"},
      {"garbage in the zeros", [&](std::string& f) { f[c_end + 40] = 7; }, {},
       "bytes that are not zeros at byte"},
      {"a byte of the middle entry changed", [&](std::string& f) { f[c_at - 1] ^= 0x20; }, {},
       "(index 2) is damaged (its checksum does not match) and a whole record follows"},
      {"the middle record's head lost", [&](std::string& f) { std::fill(f.begin() + b_at, f.begin() + b_at + 8, 0); },
       {}, "is damaged (its checksum does not match) and a whole record follows"},
  };
  for (const Case& c_case : cases) {
    TempFolder folder;
    const std::string path = folder.path().string() + "/log.bin";
    {
      file_log_store log(folder.path().string());
      log.append({a, b, c});
    }
    std::string file = ReadBytes(path);
    ASSERT_GT(file.size(), c_end) << "room is allocated past the records";
    ASSERT_EQ(file.substr(0, heading), file_log_store::kMagic);
    c_case.change(file);
    WriteBytes(path, file);
    const std::string fault = raft_store::RaftFolderCheck::LogFault(file);
    if (*c_case.damage != '\0') {
      EXPECT_NE(fault.find(c_case.damage), std::string::npos) << c_case.what << ": " << fault;
      file_log_store log(folder.path().string());
      EXPECT_EQ(ReadBytes(path), file) << c_case.what << ": a damaged file is left as it was";
      continue;
    }
    EXPECT_EQ(fault, "") << c_case.what;
    {
      file_log_store log(folder.path().string());
      std::vector<std::string> data;
      for (const log_entry& entry : log.log_entries(log.start_index(), log.next_slot())) data.push_back(entry.data);
      EXPECT_EQ(data, c_case.data) << c_case.what;
      log.append(Entry(9, "after"));
    }
    file_log_store again(folder.path().string());
    EXPECT_EQ(again.next_slot(), c_case.data.size() + 2) << c_case.what;
    EXPECT_EQ(again.last_entry().data, "after") << c_case.what;
  }
}

TEST(RaftLogFile, EntriesSurviveWithTermsTypesAndData) {
  TempFolder folder;
  {
    file_log_store log(folder.path().string());
    EXPECT_EQ(log.last_entry().term, 0u);
    EXPECT_EQ(log.term_at(7), 0u);
    EXPECT_EQ(log.append(Entry(1, "one")), 1u);
    EXPECT_EQ(log.append({Entry(1, "two"), Entry(2, std::string("\0three", 6), raft_store::kChangeEntry)}), 2u);
  }
  file_log_store log(folder.path().string());
  ASSERT_EQ(log.next_slot(), 4u);
  EXPECT_EQ(log.entry_at(3), Entry(2, std::string("\0three", 6), raft_store::kChangeEntry));
  EXPECT_EQ(log.term_at(2), 1u);
  EXPECT_TRUE(log.log_entries_ext(1, 4, -1).empty());
  EXPECT_EQ(log.log_entries_ext(1, 4, 1).size(), 1u);
  EXPECT_EQ(log.log_entries_ext(1, 4, 0).size(), 3u);
}

TEST(RaftLogFile, RewritesFollowTheLogInMemory) {
  struct Case {
    const char* what;
    std::function<void(file_log_store&)> change;
    std::uint64_t start;
    std::uint64_t next;
  };
  const Case cases[] = {
      {"write_at 3 of 5", [](file_log_store& log) { log.write_at(3, Entry(4, "new")); }, 1, 4},
      {"truncate from 2", [](file_log_store& log) { log.truncate(2); }, 1, 2},
      {"compact 2", [](file_log_store& log) { log.compact(2); }, 3, 6},
      {"compact past the end", [](file_log_store& log) { log.compact(10); }, 11, 11},
      {"discard_all", [](file_log_store& log) { log.discard_all(); }, 1, 1},
      // Nothing left after the compacted part: the rewritten file alone
      // still says where the log begins.
      {"compact 2, truncate from 3",
       [](file_log_store& log) {
         log.compact(2);
         log.truncate(3);
       },
       3, 3},
      {"compact past the end, truncate there",
       [](file_log_store& log) {
         log.compact(10);
         log.truncate(11);
       },
       11, 11},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    {
      file_log_store log(folder.path().string());
      for (int i = 1; i <= 5; ++i) log.append(Entry(1, "e" + std::to_string(i)));
      c.change(log);
      EXPECT_EQ(log.start_index(), c.start) << c.what;
      EXPECT_EQ(log.next_slot(), c.next) << c.what;
    }
    file_log_store reloaded(folder.path().string());
    EXPECT_EQ(reloaded.start_index(), c.start) << c.what;
    EXPECT_EQ(reloaded.next_slot(), c.next) << c.what;
  }
}

// A snapshot beside a log that holds no entry and does not say where it
// begins (its compaction's record lost with the power, an earlier engine's
// rewrite, no log.bin at all): the consensus library appends after the
// snapshot, and the entry is stored under that index, as a restart reads it.
TEST(RaftLogFile, AnEmptyLogBesideASnapshotTakesItsNextEntryAfterTheSnapshot) {
  struct Case {
    const char* what;
    bool heading_only;  // log.bin holds its heading alone; else there is none
  };
  const Case cases[] = {{"log.bin of its heading alone", true}, {"no log.bin", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    const std::string dir = folder.path().string();
    RaftIo::SnapshotFile snapshot;
    snapshot.index = 40;
    snapshot.term = 3;
    snapshot.configuration_index = 1;
    snapshot.configuration.servers = {{1, 0, "127.0.0.1:1", "", false, false, 1}};
    snapshot.data = "state";
    const std::string bytes = RaftIo::EncodeSnapshotFile(snapshot);
    ASSERT_TRUE(raft_store::WriteFileAtomically(dir + "/snapshot.bin", bytes.data(), bytes.size()));
    if (c.heading_only) WriteBytes(dir + "/log.bin", file_log_store::kMagic);
    {
      auto state = std::make_shared<file_state_mgr>(dir, 1, "127.0.0.1:1", "");
      std::vector<std::function<void()>> deferred;
      RaftIo::Hooks hooks;
      hooks.defer = [&deferred](std::function<void()> completion) { deferred.push_back(std::move(completion)); };
      hooks.now_ms = [] { return std::uint64_t{0}; };
      RaftIo io(state, hooks);
      raft_io* library = io.io();
      raft_term term = 0;
      raft_id vote = 0;
      raft_snapshot* loaded = nullptr;
      raft_index start = 0;
      raft_entry* entries = nullptr;
      std::size_t count = 0;
      ASSERT_EQ(library->load(library, &term, &vote, &loaded, &start, &entries, &count), 0);
      ASSERT_NE(loaded, nullptr);
      EXPECT_EQ(start, 41u);
      EXPECT_EQ(count, 0u);
      const std::uint64_t before = state->load_log_store()->next_slot();
      EXPECT_EQ(before, 41u) << "where the store appends next";
      raft_configuration_close(&loaded->configuration);
      raft_free(loaded->bufs[0].base);
      raft_free(loaded->bufs);
      raft_free(loaded);
      std::string data = "next";
      raft_entry entry{};
      entry.term = 3;
      entry.type = RAFT_COMMAND;
      entry.buf.base = data.data();
      entry.buf.len = data.size();
      raft_io_append request{};
      ASSERT_EQ(library->append(library, &request, &entry, 1, nullptr), 0);
      io.Flush();
      ASSERT_TRUE(orvex::testing::WaitUntil([&] { return state->load_log_store()->next_slot() != before; },
                                            std::chrono::seconds(10)));
      io.Flush();
    }
    file_log_store reloaded(dir);
    EXPECT_EQ(reloaded.start_index(), 41u);
    ASSERT_EQ(reloaded.next_slot(), 42u);
    EXPECT_EQ(reloaded.entry_at(41).data, "next");
  }
}

// Compactions at a snapshot's pace are records of the file, which is written
// again (a new file in its place) only once they and the appends outgrow it.
TEST(RaftLogFile, CompactionsAreRecordsUntilTheFileHasGrown) {
  TempFolder folder;
  const std::string path = folder.path().string() + "/log.bin";
  const auto inode = [&path] {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
  };
  std::uintmax_t largest = 0;
  int rewrites = 0;
  {
    file_log_store log(folder.path().string());
    for (int round = 1; round <= 20; ++round) {
      for (int batch = 0; batch < 10; ++batch) log.append(std::vector<log_entry>(100, Entry(1, std::string(100, 'x'))));
      const auto before = inode();
      log.compact(static_cast<std::uint64_t>(round) * 1000 - 100);
      if (inode() != before) ++rewrites;
      largest = std::max(largest, std::filesystem::file_size(path));
    }
  }
  EXPECT_GT(rewrites, 0) << "the file is rewritten as it grows";
  EXPECT_LT(rewrites, 10) << "most compactions are records";
  EXPECT_LT(largest, 4u << 20);
  file_log_store reloaded(folder.path().string());
  EXPECT_EQ(reloaded.start_index(), 19901u);
  EXPECT_EQ(reloaded.next_slot(), 20001u);
}

TEST(RaftLogFile, PackCarriesEntriesToAnotherLog) {
  TempFolder first, second;
  file_log_store from(first.path().string());
  for (int i = 1; i <= 3; ++i) from.append(Entry(static_cast<std::uint64_t>(i), "p" + std::to_string(i)));
  file_log_store to(second.path().string());
  to.apply_pack(1, from.pack(1, 3));
  EXPECT_EQ(to.log_entries(1, 4), from.log_entries(1, 4));
}

TEST(RaftStateFiles, ConfigurationAndStateReadBackAndOlderStateForm) {
  TempFolder folder;
  const std::string dir = folder.path().string() + "/raft";
  file_state_mgr state(dir, 3, "10.0.0.3:7100", "{\"name\":\"c\"}");
  const cluster_config alone = state.load_config();
  ASSERT_EQ(alone.servers.size(), 1u);
  EXPECT_EQ(alone.servers[0], (srv_config{3, 0, "10.0.0.3:7100", "{\"name\":\"c\"}", false, false, 1}));
  EXPECT_FALSE(state.read_state());

  cluster_config saved;
  saved.log_idx = 9;
  saved.prev_log_idx = 4;
  saved.user_ctx = "ctx";
  saved.servers = {{1, 0, "a:1", "{}", false, false, 1}, {2, 0, "b:2", "", true, true, 0}};
  state.save_config(saved);
  EXPECT_EQ(state.load_config(), saved);
  EXPECT_EQ(ReadBytes(dir + "/config.bin").substr(0, 8), "ORVXCFG1");
  // A configuration an earlier engine saved, without the seal, still loads,
  // and is sealed when next saved.
  WriteBytes(dir + "/config.bin", saved.serialize());
  EXPECT_EQ(state.load_config(), saved);
  EXPECT_TRUE(state.has_saved_config());
  state.save_config(state.load_config());
  EXPECT_EQ(ReadBytes(dir + "/config.bin"), file_state_mgr::ConfigFileBytes(saved));

  struct Case {
    const char* what;
    std::string bytes;
    std::optional<raft_store::srv_state> expected;
  };
  std::string older;
  PutLe(older, 7, 8);
  PutLe(older, 2, 4);
  const raft_store::srv_state flags{8, -1, false, true, true};
  std::string sealed_flipped = file_state_mgr::StateFileBytes(flags);
  sealed_flipped[20 + 1] ^= 0x01;  // the term's lowest byte
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"12-byte older form", older, raft_store::srv_state{7, 2, true, false, false}},
      {"16-byte older form", flags.serialize(), flags},
      {"sealed", file_state_mgr::StateFileBytes(flags), flags},
      {"sealed, a byte of its term changed", sealed_flipped, std::nullopt},
  };
  for (const Case& c : cases) {
    WriteBytes(dir + "/state.bin", c.bytes);
    EXPECT_EQ(state.read_state(), c.expected) << c.what;
  }
  // The older form is written back sealed: the 16-byte form beginning with
  // version 2 after the heading, its length and checksum.
  WriteBytes(dir + "/state.bin", older);
  state.save_state(*state.read_state());
  const std::string rewritten = ReadBytes(dir + "/state.bin");
  ASSERT_EQ(rewritten.size(), 36u);
  EXPECT_EQ(rewritten.substr(0, 8), "ORVXSTA1");
  EXPECT_EQ(rewritten[20], 2);
  EXPECT_EQ(state.read_state(), (raft_store::srv_state{7, 2, true, false, false}));
}

// Every file of the folder, as its writer saves it, under a umask that takes
// nothing away: the folder is 0700 and each file 0600, and a ".tmp" left
// world-readable (by an earlier engine's write, or a crash) that another user
// opened while it was readable shows that user nothing of the new bytes: the
// write makes a new file with the owner's mode, never reusing the old one.
// A new term and the vote in it are stored in one synced write, made before
// anything that says them leaves the server: the message that asks for or
// grants the vote, a change of the log, the end of the round, the close.
// Each write is held on the consensus loop, and on a busy disk an election
// paid for four of them in a row (the candidate's term and vote, then the
// voter's), over a second between a pre-vote won and the leader.
TEST(RaftStateFiles, ATermAndItsVoteAreStoredTogetherBeforeAnythingSaysThem) {
  struct Row {
    const char* name;
    // What comes after the term and vote were set.
    std::function<void(RaftIo&)> then;
    bool sends;
  };
  raft_message message{};
  message.type = RAFT_IO_REQUEST_VOTE;
  message.server_id = 2;
  message.server_address = "10.0.0.2:7100";
  message.request_vote.term = 5;
  message.request_vote.candidate_id = 3;
  const std::vector<Row> rows = {
      {"a message goes out", [&](RaftIo& io) { io.io()->send(io.io(), nullptr, &message, nullptr); }, true},
      {"the round ends", [](RaftIo& io) { io.Flush(); }, false},
      {"the log is cut", [](RaftIo& io) { io.io()->truncate(io.io(), 1); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    const std::string dir = folder.path().string() + "/raft";
    auto state = std::make_shared<file_state_mgr>(dir, 3, "10.0.0.3:7100", "{}");
    state->save_state({4, 1});
    std::vector<std::optional<raft_store::srv_state>> stored_when_sent;
    RaftIo::Hooks hooks;
    hooks.send = [&](std::uint64_t, const std::string&, std::string) { stored_when_sent.push_back(state->read_state()); };
    hooks.defer = [](std::function<void()> completion) { completion(); };
    hooks.now_ms = [] { return std::uint64_t{0}; };
    RaftIo io(state, hooks);
    struct stat before{};
    ASSERT_EQ(::stat((dir + "/state.bin").c_str(), &before), 0);
    ASSERT_EQ(io.io()->set_term(io.io(), 5), 0);
    ASSERT_EQ(io.io()->set_vote(io.io(), 3), 0);
    // Nothing said them yet: the file is the one written before.
    struct stat between{};
    ASSERT_EQ(::stat((dir + "/state.bin").c_str(), &between), 0);
    EXPECT_EQ(between.st_ino, before.st_ino) << "the term was written alone, before its vote";
    EXPECT_EQ(state->read_state()->term, 4u);
    row.then(io);
    const auto after = state->read_state();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->term, 5u);
    EXPECT_EQ(after->voted_for, 3);
    if (row.sends) {
      ASSERT_EQ(stored_when_sent.size(), 1u);
      ASSERT_TRUE(stored_when_sent[0]);
      EXPECT_EQ(stored_when_sent[0]->term, 5u) << "the vote left before its term was stored";
      EXPECT_EQ(stored_when_sent[0]->voted_for, 3);
    }
  }
}

TEST(RaftStateFiles, ATermThatCannotBeStoredIsNotSaid) {
  // A disk that takes no new file (full, or read-only) while "log.bin" still
  // has its room: a vote given then must not leave, nor an entry of the new
  // term be stored, since after a restart this server would not know it voted
  // and could vote again in the same term.
  TempFolder folder;
  const std::string dir = folder.path().string() + "/raft";
  auto state = std::make_shared<file_state_mgr>(dir, 3, "10.0.0.3:7100", "{}");
  ASSERT_TRUE(state->save_state({4, 1}));
  int sent = 0;
  RaftIo::Hooks hooks;
  hooks.send = [&](std::uint64_t, const std::string&, std::string) { ++sent; };
  hooks.defer = [](std::function<void()> completion) { completion(); };
  hooks.now_ms = [] { return std::uint64_t{0}; };
  RaftIo io(state, hooks);
  raft_io* library = io.io();
  // The temporary file every write of state.bin goes through cannot be made.
  const std::string blocker = dir + "/state.bin.tmp";
  std::filesystem::create_directories(blocker + "/held");
  ASSERT_FALSE(state->save_state({4, 1})) << "the write is answered as failed";
  ASSERT_EQ(library->set_term(library, 5), 0);
  ASSERT_EQ(library->set_vote(library, 3), 0);
  raft_message vote{};
  vote.type = RAFT_IO_REQUEST_VOTE_RESULT;
  vote.server_id = 3;
  vote.server_address = "10.0.0.3:7100";
  vote.request_vote_result.term = 5;
  vote.request_vote_result.vote_granted = true;
  raft_io_send send_request{};
  EXPECT_NE(library->send(library, &send_request, &vote, nullptr), 0);
  EXPECT_EQ(sent, 0) << "a vote left that state.bin does not hold";
  std::string data = "entry of term 5";
  raft_entry entry{};
  entry.term = 5;
  entry.type = RAFT_COMMAND;
  entry.buf.base = data.data();
  entry.buf.len = data.size();
  raft_io_append append_request{};
  EXPECT_NE(library->append(library, &append_request, &entry, 1, nullptr), 0);
  EXPECT_FALSE(io.HasHeldAppends());
  EXPECT_NE(library->truncate(library, 1), 0);
  io.Flush();
  EXPECT_EQ(state->load_log_store()->next_slot(), 1u) << "an entry of the new term was stored";
  EXPECT_EQ(state->read_state()->term, 4u);

  // Once the disk takes the file again, the next message stores them first.
  std::filesystem::remove_all(blocker);
  EXPECT_EQ(library->send(library, &send_request, &vote, nullptr), 0);
  EXPECT_EQ(sent, 1);
  const auto stored = state->read_state();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->term, 5u);
  EXPECT_EQ(stored->voted_for, 3);
}

TEST(RaftStateFiles, FolderAndFilesAreTheOwnersAloneFromTheirFirstByte) {
  const mode_t umask_before = ::umask(0);
  TempFolder folder;
  const std::string dir = folder.path().string() + "/raft";
  file_state_mgr state(dir, 1, "a:1", "");
  struct stat info{};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  MeshStateStore mesh(dir + "/mesh_state.bin");
  audio_worker::MeshEntry identity;
  identity.mutable_set_member_identity()->set_instance_id(1);
  identity.mutable_set_member_identity()->set_core_uri("urn:orvex:core:secret-bearing");
  struct Writer {
    const char* name;
    std::function<void()> save;
  };
  const Writer writers[] = {
      {"log.bin", [&] { state.load_log_store()->append(Entry(1, "x")); }},
      {"config.bin", [&] { state.save_config(state.load_config()); }},
      {"state.bin", [&] { state.save_state(raft_store::srv_state{1, -1}); }},
      {"snapshot.bin",
       [&] {
         // As the io keeps a snapshot.
         RaftIo::SnapshotFile file;
         file.index = 1;
         file.configuration = state.load_config();
         file.data = "state";
         const std::string bytes = RaftIo::EncodeSnapshotFile(file);
         ASSERT_TRUE(raft_store::WriteFileAtomically(dir + "/snapshot.bin", bytes.data(), bytes.size()));
       }},
      {"mesh_state.bin", [&] { mesh.ApplyEntry(1, MeshStateStore::EncodeEntry(identity)); }},
  };
  for (const Writer& writer : writers) {
    const std::string path = dir + "/" + writer.name;
    const std::string temporary = path + ".tmp";
    {
      std::ofstream(temporary, std::ios::binary) << "old";
    }
    ASSERT_EQ(::chmod(temporary.c_str(), 0644), 0);
    const int reader = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0) << writer.name;
    writer.save();
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << writer.name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << writer.name;
    EXPECT_FALSE(std::filesystem::exists(temporary)) << writer.name;
    std::string seen(1 << 16, '\0');
    const ssize_t got = ::pread(reader, seen.data(), seen.size(), 0);
    ::close(reader);
    ASSERT_GE(got, 0) << writer.name;
    seen.resize(static_cast<std::size_t>(got));
    EXPECT_TRUE(seen == "old") << writer.name << ": the other user's open file showed " << seen.size()
                               << " bytes of the new ones";
  }
  ::umask(umask_before);
}

TEST(RaftStateFiles, InterruptedAtomicWriteLeavesTheOldFileWhole) {
  TempFolder folder;
  const std::string path = folder.path().string() + "/config.bin";
  ASSERT_TRUE(raft_store::WriteFileAtomically(path, "old", 3));
  // A stop between writing the temporary file and the rename.
  WriteBytes(path + ".tmp", "half-writ");
  EXPECT_EQ(ReadBytes(path), "old");
  // A folder that cannot take the temporary file: the write fails, nothing changes.
  EXPECT_FALSE(raft_store::WriteFileAtomically(folder.path().string() + "/missing/config.bin", "new", 3));
  EXPECT_EQ(ReadBytes(path), "old");
}

TEST(RaftSnapshotFile, ReadsBackAndRefusesShortFiles) {
  RaftIo::SnapshotFile file;
  file.index = 40;
  file.term = 3;
  file.configuration_index = 12;
  file.configuration.servers = {{1, 0, "a:1", "{\"name\":\"a\"}", false, false, 1}};
  file.data = std::string("\x00state\x01", 7);
  const std::string bytes = RaftIo::EncodeSnapshotFile(file);
  ASSERT_EQ(bytes.substr(0, 8), "ORVXSNP1");
  // Sealed as this engine writes it, and of an earlier engine's form: the
  // descriptor and the data alone.
  const std::string older = bytes.substr(raft_store::SealedFile::kHeadSize);
  for (const std::string* form : {&bytes, &older}) {
    std::string fault = "unset";
    const auto back = RaftIo::DecodeSnapshotFile(*form, &fault);
    ASSERT_TRUE(back) << form->size();
    EXPECT_EQ(fault, "");
    EXPECT_EQ(back->index, 40u);
    EXPECT_EQ(back->term, 3u);
    EXPECT_EQ(back->configuration_index, 12u);
    EXPECT_EQ(back->configuration, file.configuration);
    EXPECT_EQ(back->data, file.data);
  }
  EXPECT_FALSE(RaftIo::DecodeSnapshotFile(older.substr(0, 7)));
  // A descriptor longer than the file.
  EXPECT_FALSE(RaftIo::DecodeSnapshotFile(older.substr(0, 20)));
  // A byte of the data changed: the data would still be taken whole, the
  // seal tells.
  std::string changed = bytes;
  changed[changed.size() - 2] ^= 0x01;
  std::string fault;
  EXPECT_FALSE(RaftIo::DecodeSnapshotFile(changed, &fault));
  EXPECT_EQ(fault, "does not match its checksum: its bytes were changed");
  EXPECT_FALSE(RaftIo::DecodeSnapshotFile(bytes.substr(0, 7)));
  EXPECT_FALSE(RaftIo::DecodeSnapshotFile(bytes.substr(0, bytes.size() - 1)));
}

// A record of the newer form of log.bin around any body, its checksum right.
std::string WholeRecord(std::uint64_t index, const std::string& body) {
  std::string out;
  PutLe(out, index, 8);
  PutLe(out, body.size(), 4);
  uLong sum = ::crc32(0L, reinterpret_cast<const Bytef*>(out.data()), 12);
  sum = ::crc32(sum, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  PutLe(out, sum, 4);
  return out + body;
}

// A folder found damaged: its saved cluster is not read, and node 1 is not
// started on it.
void ExpectNodeRefused(const std::string& dir, const std::string& endpoint, const raft_store::RaftFolderCheck::Damage& damage,
                       const std::string& what) {
  const auto saved = RaftWorker::ReadSavedCluster(dir, 1, endpoint);
  EXPECT_FALSE(saved.found) << what;
  EXPECT_EQ(saved.damage, damage.Describe()) << what;
  RaftWorker worker;
  RaftWorker::Options options;
  options.raft_server_id = 1;
  options.endpoint = endpoint;
  options.data_dir = dir;
  EXPECT_FALSE(worker.Start(options)) << what;
}

// A folder as a member of a cluster of two leaves it (config.bin, state.bin,
// log.bin, snapshot.bin), then one file changed, or removed: the first
// damaged file and what is wrong with it, or nothing; a node is not started
// on a damaged folder, which it leaves as it was.
TEST(RaftFolderCheck, DamagedFilesAreFoundAndMissingOnesAreNew) {
  cluster_config two;
  two.log_idx = 3;
  two.servers = {{1, 0, "10.0.0.1:7100", "{\"name\":\"a\"}", false, false, 1},
                 {2, 0, "10.0.0.2:7100", "{\"name\":\"b\"}", false, false, 1}};
  // As this engine writes them (sealed), and as an earlier one did.
  const std::string config = file_state_mgr::ConfigFileBytes(two);
  const std::string state = file_state_mgr::StateFileBytes(raft_store::srv_state{4, 2});
  const std::string older_config = two.serialize();
  const std::string older_state16 = raft_store::srv_state{4, 2}.serialize();
  const std::string more_config = older_config + "xyz";
  std::string older_state16_v7 = older_state16;
  older_state16_v7[0] = 7;
  const auto sealed = [](const char* heading, const std::string& body) {
    return raft_store::SealedFile::Seal(heading, body);
  };
  const auto flip = [](std::size_t at) { return [at](std::string& b) { b[at] ^= 0x01; }; };
  // Where the sealed state's body begins: its version byte, then term and vote.
  constexpr std::size_t kBody = raft_store::SealedFile::kHeadSize;
  audio_worker::MeshState mesh;
  (*mesh.mutable_member_core_uris())[1] = "urn:orvex:core:one-with-a-longer-name";
  RaftIo::SnapshotFile file;
  file.index = 2;
  file.term = 4;
  file.configuration_index = 1;
  file.configuration = two;
  file.data = IntrameshStateMachine::EncodePayload({2, {{1, "{\"name\":\"a\"}"}}, mesh.SerializeAsString()});
  const std::string snapshot = RaftIo::EncodeSnapshotFile(file);
  // An earlier engine's: the descriptor and the data alone.
  const std::string older_snapshot = snapshot.substr(kBody);
  std::string older_state;
  PutLe(older_state, 7, 8);
  PutLe(older_state, 2, 4);
  cluster_config nobody;
  std::string undecodable(40, '\xff');
  std::string compaction;
  PutLe(compaction, 9, 4);

  struct Case {
    const char* what;
    const char* file;                               // the file changed
    std::function<void(std::string&)> change;       // on its bytes
    bool remove = false;                            // or the file removed
    const char* damaged = nullptr;                  // the file found damaged, none when null
    const char* reason = "";                        // a fragment of what is wrong
  };
  const auto cut = [](std::size_t count) { return [count](std::string& b) { b.resize(b.size() - count); }; };
  const auto set = [](std::string bytes) { return [bytes](std::string& b) { b = bytes; }; };
  const auto append = [](std::string bytes) { return [bytes](std::string& b) { b += bytes; }; };
  const Case cases[] = {
      {"as written", "config.bin", [](std::string&) {}},
      {"no config.bin: nothing saved yet", "config.bin", {}, true},
      {"config.bin cut short", "config.bin", cut(5), false, "config.bin", "is cut short"},
      {"config.bin empty", "config.bin", set(""), false, "config.bin", "is empty"},
      {"config.bin undecodable", "config.bin", set(undecodable), false, "config.bin", "cannot be decoded"},
      {"config.bin longer than its configuration", "config.bin", set(sealed("ORVXCFG1", older_config + "xyz")), false,
       "config.bin", "holds 3 bytes after"},
      {"config.bin naming no server", "config.bin", set(file_state_mgr::ConfigFileBytes(nobody)), false, "config.bin",
       "names no server"},
      {"config.bin with a byte of a server's record changed", "config.bin", flip(kBody + older_config.size() / 2), false,
       "config.bin", "does not match its checksum"},
      {"config.bin with a byte of its heading changed", "config.bin", flip(3), false, "config.bin",
       "has a damaged heading"},
      {"config.bin with a byte of its length changed", "config.bin", flip(8), false, "config.bin",
       "bytes follow its heading, which says"},
      {"config.bin of the older form", "config.bin", set(older_config)},
      {"config.bin of the older form, cut short", "config.bin", set(older_config.substr(0, older_config.size() - 5)),
       false, "config.bin", "is cut short"},
      {"config.bin of the older form, longer than its configuration", "config.bin", set(more_config), false,
       "config.bin", "holds 3 bytes after"},
      {"config.bin of the older form, naming no server", "config.bin", set(nobody.serialize()), false, "config.bin",
       "names no server"},
      {"state.bin with a byte of its term changed", "state.bin", flip(kBody + 1), false, "state.bin",
       "does not match its checksum"},
      {"state.bin with a byte of its vote changed", "state.bin", flip(kBody + 9), false, "state.bin",
       "does not match its checksum"},
      {"state.bin with a byte of its heading changed", "state.bin", flip(0), false, "state.bin", "has a damaged heading"},
      {"state.bin cut inside its heading", "state.bin", [](std::string& b) { b.resize(13); }, false, "state.bin",
       "is cut short: 13 bytes end inside its heading of 20"},
      {"state.bin cut in its term", "state.bin", cut(8), false, "state.bin",
       "is cut short: 8 bytes follow its heading, which says 16"},
      {"state.bin sealed around 15 bytes", "state.bin", set(sealed("ORVXSTA1", older_state16.substr(0, 15))), false,
       "state.bin", "holds 15 bytes after its heading"},
      {"state.bin sealed around an unknown version", "state.bin", set(sealed("ORVXSTA1", older_state16_v7)), false,
       "state.bin", "format version 7"},
      {"state.bin empty", "state.bin", set(""), false, "state.bin", "0 bytes long"},
      {"state.bin of the older form, 13 bytes", "state.bin", set(older_state16.substr(0, 13)), false, "state.bin",
       "13 bytes long"},
      {"state.bin of the older form, cut to 8 bytes", "state.bin", set(older_state16.substr(0, 8)), false, "state.bin",
       "8 bytes long"},
      {"state.bin of the older form, 17 bytes", "state.bin", set(older_state16 + "x"), false, "state.bin",
       "17 bytes long"},
      {"state.bin of the older form, an unknown version", "state.bin", set(older_state16_v7), false, "state.bin",
       "format version 7"},
      {"state.bin of the 12-byte older form", "state.bin", set(older_state)},
      {"state.bin of the 16-byte older form", "state.bin", set(older_state16)},
      {"no state.bin, the log and the snapshot still there", "state.bin", {}, true},
      {"log.bin ending in a record not wholly written: an append never acknowledged", "log.bin",
       append(WholeRecord(4, Entry(4, "torn").serialize()).substr(0, 20) + std::string(64, '\0'))},
      {"log.bin whose last record of the appends config.bin shows committed did not reach the disk", "log.bin",
       [](std::string& b) { std::fill(b.begin() + 60 + 16, b.end(), '\0'); b.resize(b.size() + 64); }, false,
       "log.bin", "holds entries up to index 2 (and the snapshot reaches index 2), while config.bin was saved at index 3"},
      {"log.bin cut in its last record", "log.bin", cut(2), false, "log.bin",
       "holds a record cut by the end of the file: the record at byte 60 (index 3), 24 of its 26 bytes"},
      {"log.bin emptied", "log.bin", set(""), false, "log.bin", "is empty (and the snapshot reaches index 2), while config.bin"},
      {"log.bin cut to 13 bytes", "log.bin", [](std::string& b) { b.resize(13); }, false, "log.bin",
       "holds a record cut by the end of the file: the record at byte 8, 5 of its 16 or more bytes"},
      {"log.bin with a byte of its middle record changed", "log.bin",
       [](std::string& b) { b[34 + 16 + 4] ^= 0x01; }, false, "log.bin",
       "the record at byte 34 (index 2) is damaged (its checksum does not match) and a whole record follows at byte 60"},
      {"log.bin whose middle record's length runs past the end", "log.bin",
       [](std::string& b) { b[34 + 8 + 2] = 0x7f; }, false, "log.bin",
       "holds a record cut by the end of the file: the record at byte 34 (index 2), 52 of its 8323098 bytes"},
      {"log.bin with bytes that are not zeros after its records", "log.bin", append(std::string(40, '\0') + "\x07"), false,
       "log.bin", "bytes that are not zeros at byte 126, after its last record ends at byte 86"},
      {"log.bin of random bytes", "log.bin", [](std::string& b) {
         for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 2654435761u) >> 13);
       }, false, "log.bin", "no heading \"ORVXLOG2\""},
      {"log.bin of the older form, whole", "log.bin",
       set(Record(1, Entry(1, "a")) + Record(2, Entry(2, "b")) + Record(3, Entry(4, "c", raft_store::kChangeEntry)))},
      {"log.bin of the older form, its last record cut", "log.bin",
       set(Record(1, Entry(1, "a")) + Record(2, Entry(2, "b")) + Record(3, Entry(4, "c")).substr(0, 15)), false,
       "log.bin", "no heading \"ORVXLOG2\", and its record at byte 44 claims 10 bytes where 3 remain"},
      {"log.bin missing", "log.bin", {}, true, "log.bin", "is missing (and the snapshot reaches index 2), while config.bin"},
      {"log.bin with an entry too short", "log.bin", append(WholeRecord(4, "ab")), false, "log.bin",
       "too short for an entry"},
      {"log.bin with an entry of an unknown type", "log.bin", append(WholeRecord(4, std::string(8, '\0') + "\x09")),
       false, "log.bin", "unknown type 9"},
      {"log.bin with a compaction record of 4 bytes", "log.bin", append(WholeRecord(~std::uint64_t{0}, compaction)),
       false, "log.bin", "compaction record of 4 bytes"},
      {"snapshot.bin with a byte of its mesh state changed", "snapshot.bin", flip(snapshot.size() - 5), false,
       "snapshot.bin", "does not match its checksum"},
      {"snapshot.bin with a byte of its descriptor's index changed", "snapshot.bin", flip(kBody + 8), false,
       "snapshot.bin", "does not match its checksum"},
      {"snapshot.bin with a byte of its heading changed", "snapshot.bin", flip(5), false, "snapshot.bin",
       "has a damaged heading"},
      {"snapshot.bin with a byte of its length changed", "snapshot.bin", flip(9), false, "snapshot.bin",
       "bytes follow its heading, which says"},
      {"snapshot.bin cut inside its heading", "snapshot.bin", set(snapshot.substr(0, 17)), false, "snapshot.bin",
       "is cut short: 17 bytes end inside its heading of 20"},
      {"snapshot.bin cut in its descriptor", "snapshot.bin", set(snapshot.substr(0, 30)), false, "snapshot.bin",
       "is cut short: 10 bytes follow its heading"},
      {"snapshot.bin cut in its mesh state", "snapshot.bin", cut(4), false, "snapshot.bin", "is cut short"},
      {"snapshot.bin sealed around bytes cut in its mesh state", "snapshot.bin",
       set(sealed(RaftIo::kSnapshotHeading, older_snapshot.substr(0, older_snapshot.size() - 4))), false,
       "snapshot.bin", "does not parse"},
      {"snapshot.bin of the older form", "snapshot.bin", set(older_snapshot)},
      {"snapshot.bin of the older form, cut in its descriptor", "snapshot.bin", set(older_snapshot.substr(0, 30)),
       false, "snapshot.bin", "inside the descriptor"},
      {"snapshot.bin of the older form, cut in its mesh state", "snapshot.bin",
       set(older_snapshot.substr(0, older_snapshot.size() - 4)), false, "snapshot.bin", "does not parse"},
      {"snapshot.bin of the older form, cut in its member records", "snapshot.bin",
       set(older_snapshot.substr(0, older_snapshot.size() - mesh.ByteSizeLong() - 3)), false, "snapshot.bin",
       "member records"},
      {"snapshot.bin empty", "snapshot.bin", set(""), false, "snapshot.bin", "is empty"},
      {"no snapshot.bin, the log still there", "snapshot.bin", {}, true},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const std::string dir = folder.path().string() + "/raft";
    {
      file_state_mgr files(dir, 1, "10.0.0.1:7100", "");
      files.load_log_store()->append({Entry(1, "a"), Entry(2, "b"), Entry(4, "c", raft_store::kChangeEntry)});
    }
    WriteBytes(dir + "/config.bin", config);
    WriteBytes(dir + "/state.bin", state);
    WriteBytes(dir + "/snapshot.bin", snapshot);
    const std::string path = dir + "/" + c.file;
    if (c.remove) {
      std::filesystem::remove(path);
    } else {
      std::string bytes = ReadBytes(path);
      if (c.file == std::string("log.bin")) {
        // The whole records, without the zeros allocated after them.
        bytes.resize(file_log_store::Inspect(bytes).end);
      }
      c.change(bytes);
      WriteBytes(path, bytes);
    }
    const std::string before = ReadBytes(path);
    const auto damage = raft_store::RaftFolderCheck::Find(dir);
    if (c.damaged == nullptr) {
      EXPECT_FALSE(damage) << c.what << ": " << damage->Describe();
      continue;
    }
    ASSERT_TRUE(damage) << c.what;
    EXPECT_EQ(damage->path, dir + "/" + c.damaged) << c.what;
    EXPECT_NE(damage->reason.find(c.reason), std::string::npos) << c.what << ": " << damage->reason;
    ExpectNodeRefused(dir, "10.0.0.1:7100", *damage, c.what);
    EXPECT_EQ(ReadBytes(path), before) << c.what << ": the damaged file is left as it was";
  }
}

// A log compacted after a snapshot begins past index 1, and only the snapshot
// holds what its first entry builds on: without a snapshot that reaches the
// compacted index the node started with no configuration to lead or vote
// with and served no state, and no condition said so.
TEST(RaftFolderCheck, ALogCompactedPastItsSnapshotIsDamage) {
  struct Case {
    const char* what;
    std::uint64_t compacted;                // the log compacted to this index (0: not)
    std::optional<std::uint64_t> snapshot;  // the snapshot's index, none without one
    const char* reason;                     // of snapshot.bin; none when not damaged
  };
  const Case cases[] = {
      {"nothing compacted, no snapshot", 0, std::nullopt, nullptr},
      {"compacted to 3, a snapshot at 3", 3, 3, nullptr},
      {"compacted to 3, a snapshot at 5", 3, 5, nullptr},
      {"every entry compacted, a snapshot at 6", 6, 6, nullptr},
      {"compacted to 3, no snapshot", 3, std::nullopt,
       "is missing, while log.bin begins at index 4: the entries before it are in no file"},
      {"compacted to 3, a snapshot at 2", 3, 2,
       "reaches index 2, while log.bin begins at index 4: the entries from index 3 to 3 are in no file"},
      {"every entry compacted, no snapshot", 6, std::nullopt, "is missing, while log.bin begins at index 7"},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const std::string dir = folder.path().string() + "/raft";
    {
      file_state_mgr files(dir, 1, "127.0.0.1:7100", "");
      for (int i = 1; i <= 6; ++i) files.load_log_store()->append(Entry(1, "e" + std::to_string(i)));
      if (c.compacted > 0) files.load_log_store()->compact(c.compacted);
    }
    if (c.snapshot) {
      RaftIo::SnapshotFile file;
      file.index = *c.snapshot;
      file.term = 1;
      file.configuration.servers = {{1, 0, "127.0.0.1:7100", "", false, false, 1}};
      file.data = IntrameshStateMachine::EncodePayload({*c.snapshot, {}, ""});
      WriteBytes(dir + "/snapshot.bin", RaftIo::EncodeSnapshotFile(file));
    }
    const auto damage = raft_store::RaftFolderCheck::Find(dir);
    if (c.reason == nullptr) {
      EXPECT_FALSE(damage) << c.what << ": " << damage->Describe();
      continue;
    }
    ASSERT_TRUE(damage) << c.what;
    EXPECT_EQ(damage->path, dir + "/snapshot.bin") << c.what;
    EXPECT_NE(damage->reason.find(c.reason), std::string::npos) << c.what << ": " << damage->reason;
    ExpectNodeRefused(dir, "127.0.0.1:7100", *damage, c.what);
  }
}

// A saved cluster of several cores with nothing to start from would start
// as a cluster of this core alone; one core's saved cluster, or a term, a log
// entry or a snapshot beside it, would not.
TEST(RaftFolderCheck, ASavedClusterWithNothingToStartFromIsDamage) {
  cluster_config two;
  two.servers = {{1, 0, "a:1", "", false, false, 1}, {2, 0, "b:2", "", false, false, 1}};
  cluster_config one;
  one.servers = {two.servers[0]};
  struct Case {
    const char* what;
    cluster_config config;
    std::string state;
    bool entry;
    bool damaged;
  };
  const Case cases[] = {
      {"two cores, nothing else", two, "", false, true},
      {"two cores, term 0", two, raft_store::srv_state{0, -1}.serialize(), false, true},
      {"two cores and a term", two, raft_store::srv_state{3, -1}.serialize(), false, false},
      {"two cores and an entry", two, "", true, false},
      {"one core, nothing else", one, "", false, false},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const std::string dir = folder.path().string();
    WriteBytes(dir + "/config.bin", c.config.serialize());
    if (!c.state.empty()) WriteBytes(dir + "/state.bin", c.state);
    if (c.entry) file_log_store(dir).append(Entry(1, "a"));
    const auto damage = raft_store::RaftFolderCheck::Find(dir);
    EXPECT_EQ(damage.has_value(), c.damaged) << c.what;
    if (damage) {
      EXPECT_EQ(damage->path, dir + "/log.bin") << c.what;
    }
  }
}

TEST(RaftLogFile, ChildKilledMidAppendLosesNoAcknowledgedEntry) {
  TempFolder folder;
  for (int round = 0; round < 5; ++round) {
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(acks[0]);
      file_log_store log(folder.path().string());
      for (;;) {
        const std::uint64_t index = log.append(Entry(1, std::string(100 + (log.next_slot() - 1) % 900, 'x')));
        (void)!::write(acks[1], &index, sizeof index);
      }
    }
    ::close(acks[1]);
    std::uint64_t acknowledged = 0;
    // Let the child append for a while, then kill it wherever it is.
    for (int read_count = 0; read_count < 50 + 37 * round; ++read_count) {
      std::uint64_t index = 0;
      if (::read(acks[0], &index, sizeof index) != sizeof index) break;
      acknowledged = index;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(acks[0]);
    file_log_store log(folder.path().string());
    EXPECT_GE(log.next_slot() - 1, acknowledged) << "round " << round;
    for (std::uint64_t index = log.start_index(); index <= acknowledged; ++index) {
      ASSERT_EQ(log.entry_at(index).data.size(), 100 + (index - 1) % 900) << "round " << round << " index " << index;
    }
  }
}

// The records log.bin holds whole, up to the zeros allocated after them.
std::size_t RecordsIn(const std::string& bytes) {
  std::size_t count = 0;
  for (std::size_t at = sizeof(file_log_store::kMagic) - 1; bytes.size() - at >= 16;) {
    const std::size_t length = raft_store::GetLe(bytes.data() + at + 8, 4);
    if (raft_store::GetLe(bytes.data() + at, 8) == 0 || bytes.size() - at - 16 < length) break;
    at += 16 + length;
    ++count;
  }
  return count;
}

// Appends go to the sync thread and the loop goes on: each completes, in the
// order it was asked for, only once log.bin holds it; a truncation first waits
// for what the thread was handed and writes what is still held, so the file
// sees every change in order.
TEST(RaftIoSync, AppendsCompleteInOrderOnceStoredAndATruncationWaitsForThem) {
  TempFolder folder;
  const std::string log_path = folder.path().string() + "/log.bin";
  auto state = std::make_shared<file_state_mgr>(folder.path().string(), 1, "127.0.0.1:1", "");
  std::vector<std::function<void()>> deferred;
  std::mutex lock;
  std::condition_variable woken;
  int wakes = 0;
  RaftIo::Hooks hooks;
  hooks.defer = [&deferred](std::function<void()> completion) { deferred.push_back(std::move(completion)); };
  hooks.wake = [&] {
    std::lock_guard hold(lock);
    ++wakes;
    woken.notify_all();
  };
  hooks.now_ms = [] { return std::uint64_t{0}; };
  RaftIo io(state, hooks);
  raft_io* library = io.io();

  // What each completion saw: its request, its status and the records on disk.
  struct Seen {
    int request;
    int status;
    std::size_t records;
  };
  static std::vector<Seen>* seen_by_callback = nullptr;
  static std::string* path_for_callback = nullptr;
  std::vector<Seen> seen;
  std::string path = log_path;
  seen_by_callback = &seen;
  path_for_callback = &path;
  const auto completed = [](raft_io_append* request, int status) {
    seen_by_callback->push_back({static_cast<int>(reinterpret_cast<std::intptr_t>(request->data)), status,
                                 RecordsIn(ReadBytes(*path_for_callback))});
  };
  std::string data[4] = {"first", "second", "third", "fourth"};
  raft_entry entries[4];
  for (int i = 0; i < 4; ++i) {
    entries[i].term = 1;
    entries[i].type = RAFT_COMMAND;
    entries[i].buf.base = data[i].data();
    entries[i].buf.len = data[i].size();
    entries[i].batch = nullptr;
  }
  raft_io_append requests[3];
  for (int i = 0; i < 3; ++i) requests[i].data = reinterpret_cast<void*>(static_cast<std::intptr_t>(i));
  // Two appends of one round, handed over together.
  ASSERT_EQ(library->append(library, &requests[0], &entries[0], 2, completed), 0);
  ASSERT_EQ(library->append(library, &requests[1], &entries[2], 1, completed), 0);
  EXPECT_TRUE(io.HasHeldAppends());
  io.Flush();
  EXPECT_FALSE(io.HasHeldAppends());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.size() < 2 && std::chrono::steady_clock::now() < until) {
    {
      std::unique_lock hold(lock);
      woken.wait_until(hold, until, [&] { return wakes > 0; });
      wakes = 0;
    }
    io.Flush();
    std::vector<std::function<void()>> now;
    now.swap(deferred);
    for (auto& completion : now) completion();
  }
  ASSERT_EQ(seen.size(), 2u) << "the sync thread completed the appends";
  EXPECT_EQ(seen[0].request, 0);
  EXPECT_EQ(seen[1].request, 1);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.records, 3u) << "completed only once log.bin holds the entries";
  }

  // One more append held, then a truncation below it: the append is written
  // first (and completes), then the log is cut.
  ASSERT_EQ(library->append(library, &requests[2], &entries[3], 1, completed), 0);
  ASSERT_EQ(library->truncate(library, 3), 0);
  for (auto& completion : deferred) completion();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].request, 2);
  EXPECT_EQ(seen[2].status, 0);
  EXPECT_EQ(state->load_log_store()->next_slot(), 3u);
  EXPECT_EQ(RecordsIn(ReadBytes(log_path)), 2u);
  file_log_store reloaded(folder.path().string());
  EXPECT_EQ(reloaded.next_slot(), 3u);
  EXPECT_EQ(reloaded.entry_at(2).data, "second");
  seen_by_callback = nullptr;
  path_for_callback = nullptr;
}

}  // namespace
