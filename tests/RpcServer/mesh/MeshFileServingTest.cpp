// What the engine serving a core hands to the other engines of its mesh: the
// recording folders of a configuration and the paths that may be fetched from
// them, the listing of recordings (links, depth, files being written), the
// transcript journal on an injected clock, the transcript paths, and who may
// read the data at all.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "mesh/raft/RaftMember.h"
#include "failover/replication/RecordingReplication.h"
#include "RpcServer/mesh/IntermeshPeerData.h"
#include "failover/replication/SecurityReplication.h"
#include "failover/replication/TranscriptReplication.h"
#include "auth/GrpcAuth.h"
#include "mesh_state.pb.h"
#include "support/TempFolder.h"
#include "system.pb.h"
#include "system/OrvexCoreUtilities.h"

namespace {

namespace fs = std::filesystem;
using orvex::testing::TempFolder;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so its full size is on disk when Write returns. The tests give files different byte
// counts, so a size in a listing also tells which file it came from.
void Write(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

TEST(RecordingPaths, RefusalsOfRequestedPaths) {
  const std::vector<fs::path> roots{"/rec", "/srv/takes"};
  // The whole refusal text is compared, so a case also pins which check answers. "/rec/x/../a.wav"
  // would still end up inside /rec, yet any dot component is refused rather than resolved.
  // "/recordings/a.wav" and "/rec.wav" begin with the characters of the root "/rec" but lie
  // outside it, so a root must match by whole path components, not as a string prefix. Extensions
  // match in either case.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "no recording path"},
      {"rec/a.wav", "the recording path isn't absolute"},
      {"/rec/./a.wav", "the recording path isn't plain"},
      {"/rec/x/../a.wav", "the recording path isn't plain"},
      {"/rec/../etc/passwd.wav", "the recording path isn't plain"},
      {"/rec/.a.wav", "that isn't a recording file"},
      {"/rec/a.mp3", "that isn't a recording file"},
      {"/rec/.wav", "that isn't a recording file"},
      {"/other/a.wav", "that file isn't in a recording folder of this core's configuration"},
      {"/recordings/a.wav", "that file isn't in a recording folder of this core's configuration"},
      {"/rec.wav", "that file isn't in a recording folder of this core's configuration"},
      {"/rec/A.WAV.TIME.JSON", ""},
      {"/rec/day/b.wv", ""},
      {"/srv/takes/c.wav", ""},
  };
  for (const auto& [path, refusal] : cases)
    EXPECT_EQ(recording_replication::PathRefusal(path, roots), refusal) << path;
}

TEST(RecordingPaths, RootsOfConfiguredRecordings) {
  // Path equality compares the text of the components and never asks the disk, so the expected
  // folder has to be absolute and normalised like the result of RootOf.
  const fs::path storage = fs::absolute(OrvexCoreUtilities::getOrvexFilePath("recordings")).lexically_normal();
  // The component that holds the first placeholder is dropped whole, with all after it:
  // "/rec/take_{RecordingName}.wav" gives "/rec", not "/rec/take_". A last component with an
  // extension counts as a file and goes too, while "/rec" itself stays. Relative paths land under
  // the recordings folder. An empty result means no root, so that "/" never opens the entire disk
  // to fetching.
  const std::vector<std::pair<std::string, fs::path>> cases{
      {"", storage},
      {"/rec/{ShortDate}/take.wav", "/rec"},
      {"/rec/take_{RecordingName}.wav", "/rec"},
      {"/rec/{x}", "/rec"},
      // A template that opens with a placeholder writes into the recordings folder.
      {"{ShortDate}.wav", storage},
      {"{RecordingName}/take.wav", storage},
      {"/rec/show.wav", "/rec"},
      {"/rec", "/rec"},
      {"/rec/", "/rec"},
      {"/", ""},
      {"/{x}.wav", ""},
      {"takes/{RecordingName}", storage / "takes"},
      {"day.wav", storage},
  };
  for (const auto& [file_path, root] : cases) EXPECT_EQ(recording_replication::RootOf(file_path), root) << file_path;

  audio_worker::GetFullConfigurationResponse configuration;
  // Five recordings leave three roots: "/rec" and "/rec/{n}.wav" name the same folder, and
  // "/rec/a" already lies inside it. "/b/x.wav" adds "/b", and the template that opens with a
  // placeholder adds the recordings folder.
  for (const char* path : {"/rec/a", "/rec", "/b/x.wav", "{date}.wav", "/rec/{n}.wav"})
    configuration.add_audio_recordings()->set_file_path(path);
  std::vector<fs::path> roots{"/b", "/rec", storage};
  // Where the recordings folder sorts depends on the machine, so the expected list is sorted here.
  // The vectors are compared in order, which means AudioRoots has to return its roots sorted.
  std::sort(roots.begin(), roots.end());
  EXPECT_EQ(recording_replication::AudioRoots(configuration), roots);
}

TEST(RecordingListing, LinksDepthAndFilesBeingWritten) {
  TempFolder folder;
  const fs::path root = folder.path() / "rec";
  const fs::path video = folder.path() / "video";
  Write(root / "a.wav", 10);
  Write(root / "a.wav.time.json", 3);
  Write(root / "notes.txt", 4);
  Write(root / ".hidden.wav", 5);
  // The depth limit runs between these two files: deep.wav lies four folders below the root and is
  // listed, deeper.wav lies five below and is left out.
  Write(root / "1/2/3/4/deep.wav", 6);
  Write(root / "1/2/3/4/5/deeper.wav", 7);
  // A name that is not UTF-8 (Latin-1 "café") can't be named in the API.
  Write(root / "caf\xe9.wav", 9);
  Write(folder.path() / "elsewhere/c.wav", 8);
  // Inside a root neither kind of link is followed: link.wav would list a.wav a second time, and
  // linked would bring in c.wav from outside the root.
  fs::create_symlink(root / "a.wav", root / "link.wav");
  fs::create_directory_symlink(folder.path() / "elsewhere", root / "linked");
  fs::create_directory_symlink(root, folder.path() / "root-link");
  // A root that is a link to a folder (the recordings moved to another disk
  // and linked back) is walked through it, under its own path; one that
  // leads into a folder another root walks lists nothing twice.
  Write(folder.path() / "disk/b.wav", 14);
  fs::create_directory_symlink(folder.path() / "disk", folder.path() / "moved");
  fs::create_directory_symlink(root / "1", folder.path() / "into-root");
  Write(video / "clip.webm", 11);
  // The video folder is read flat and for video files only, so clip.txt, the file in sub and the
  // link other.webm are all missing from the expected rows.
  Write(video / "clip.txt", 12);
  Write(video / "sub/inner.mkv", 13);
  fs::create_symlink(video / "clip.webm", video / "other.webm");

  // The check is installed for the whole process and captures root and video by reference, so it
  // must be taken out again before these locals go. List stores the answer in each entry, which is
  // why the flags can still be read after the check is cleared.
  recording_replication::SetInProgress(
      [&](const fs::path& path) { return path == root / "a.wav" || path == video / "clip.webm"; });
  using Row = std::tuple<std::string, std::string, std::uint64_t, bool>;
  // Rows are compared as a set because the order of files within a folder isn't promised here. A
  // set would swallow a file listed twice, so the vector beside it records one word for each
  // entry.
  std::set<Row> listed;
  std::vector<std::string> order;
  const auto list = recording_replication::List(
      {root, folder.path() / "root-link", folder.path() / "moved", folder.path() / "into-root"}, video);
  recording_replication::SetInProgress({});
  for (const auto& file : list) {
    listed.emplace(file.path(), file.video_name(), file.size(), file.in_progress());
    order.push_back(file.video_name().empty() ? "audio" : "video");
  }
  const std::set<Row> expected{
      {(root / "a.wav").string(), "", 10, true},
      {(root / "a.wav.time.json").string(), "", 3, true},  // rewritten while a.wav is written
      {(root / "1/2/3/4/deep.wav").string(), "", 6, false},
      {(folder.path() / "moved/b.wav").string(), "", 14, false},
      {"", "clip.webm", 11, true},
  };
  EXPECT_EQ(listed, expected);
  // Exactly five entries, so nothing came twice through root-link or into-root, and recordings
  // come before videos.
  EXPECT_EQ(order, (std::vector<std::string>{"audio", "audio", "audio", "audio", "video"}));
  // The standby reads the listing back: one unreadable name would lose it all.
  audio_worker::ListMeshRecordingsResponse page = recording_replication::ListingPage(list, {});
  audio_worker::ListMeshRecordingsResponse read;
  EXPECT_TRUE(read.ParseFromString(page.SerializeAsString()));
  EXPECT_FALSE(recording_replication::InProgress(root / "a.wav")) << "no check installed";
}

// A journal on a clock the test moves.
class JournalTest : public ::testing::Test {
 protected:
  audio_worker::PartyLineTranscriptEvent Event(const std::string& text) {
    audio_worker::PartyLineTranscriptEvent event;
    event.mutable_segment()->set_speaker(text);
    return event;
  }
  // The clock stands still during the loop, so all these entries carry the same time and only the
  // count limit can push any of them out.
  void KeepMany(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) journal_.Keep(Event("line " + std::to_string(i)));
  }

  // Tests age entries by adding to this number, which the journal reads through the captured this.
  // It is declared before the journal so that it has its value when the journal is built. It is a
  // plain integer, so move it only while no other thread is using the journal.
  std::int64_t now_ = 1'700'000'000'000;
  transcript_replication::Journal journal_{[this] { return now_; }};
};

TEST_F(JournalTest, KeepsNumbersAndTrims) {
  EXPECT_EQ(journal_.Origin().size(), 16u);
  journal_.Keep(Event("first"));
  EXPECT_EQ(journal_.Last(), 1u);
  // With "first" that makes 20,001 entries, one above the limit, so number 1 falls out and 2
  // becomes the oldest.
  KeepMany(20000);
  EXPECT_EQ(journal_.Size(), 20000u);
  const auto all = journal_.Since(journal_.Origin(), 0, 30000);
  EXPECT_EQ(all.entries(0).sequence(), 2u) << "the 20,001st entry pushed out the oldest";

  journal_.Reset();
  audio_worker::ReplicatedTranscript old;
  // The age limit is inclusive: at 300,001 ms the entry is dropped on import, at exactly 300,000
  // ms it is still taken.
  old.set_kept_unix_ms(now_ - 300001);
  journal_.Import(old);
  EXPECT_EQ(journal_.Size(), 0u);
  old.set_kept_unix_ms(now_ - 300000);
  // The number given by the other engine is ignored, because followers page by this journal's own
  // numbers. The answer 1 also shows that Reset restarts the count and that the import dropped
  // before used up no number.
  old.set_sequence(77);
  journal_.Import(old);
  EXPECT_EQ(journal_.Since(journal_.Origin(), 0, 10).entries(0).sequence(), 1u) << "renumbered";
  now_ += 1;
  EXPECT_EQ(journal_.Since(journal_.Origin(), 0, 10).entries_size(), 0) << "five minutes passed";
  // The last number stays although its entry has expired. If it fell back, the next entry would
  // reuse 1 and a follower that already had 1 would never ask for it.
  EXPECT_EQ(journal_.Last(), 1u);

  // An active whose clock runs ten minutes ahead: its entry is kept from
  // now here, and goes five minutes later like any other.
  audio_worker::ReplicatedTranscript ahead;
  ahead.set_kept_unix_ms(now_ + 600000);
  journal_.Import(ahead);
  // Asking after 1 finds the import, which was numbered 2. Its time was cut back to now; with the
  // foreign time it would have stayed for fifteen minutes.
  const auto imported = journal_.Since(journal_.Origin(), 1, 10);
  ASSERT_EQ(imported.entries_size(), 1);
  EXPECT_EQ(imported.entries(0).kept_unix_ms(), now_);
  now_ += 300001;
  EXPECT_EQ(journal_.Since(journal_.Origin(), 1, 10).entries_size(), 0) << "five minutes after its import";

  // Imported out of order (an active whose clock stepped back): each entry
  // leaves when its own five minutes are up, not behind a younger one.
  journal_.Reset();
  // After the clock moves on by 110,000 ms the ages are 360,000, 120,000 and 310,000, so only the
  // second entry is within its 300,000. Trimming that stopped at the first young entry would leave
  // the third one behind it.
  for (const std::int64_t age_ms : {250000, 10000, 200000}) {
    audio_worker::ReplicatedTranscript entry;
    entry.set_kept_unix_ms(now_ - age_ms);
    journal_.Import(entry);
  }
  now_ += 110000;
  const auto left = journal_.Since(journal_.Origin(), 0, 10);
  ASSERT_EQ(left.entries_size(), 1);
  EXPECT_EQ(left.entries(0).sequence(), 2u);
  EXPECT_EQ(journal_.Size(), 1u);
}

// Large entries: each page holds what fits in a mebibyte (one entry at
// least, however large), far below a follower's 4 MB receive limit, and the
// follower pages on through every entry in order.
TEST_F(JournalTest, PagesOfLargeEntriesStayFarBelowAFollowersReceiveLimit) {
  // Two entries of 400 KiB make 800 KiB and a third would make 1,200, over the 1,024 allowed, so
  // these six go out in pairs. The 2 MiB entry travels alone, and "small" has to wait for a page
  // of its own.
  for (int i = 0; i < 6; ++i) journal_.Keep(Event(std::string(400 * 1024, static_cast<char>('a' + i))));
  journal_.Keep(Event(std::string(2 * 1024 * 1024, 'z')));
  journal_.Keep(Event("small"));
  const std::string origin = journal_.Origin();
  std::vector<int> pages;
  std::vector<std::uint64_t> sequences;
  std::uint64_t after = 0;
  // The cap of 20 pages ends the loop if more never turns false, so such a mistake fails the test
  // instead of hanging it.
  for (bool more = true; more && pages.size() < 20;) {
    const auto page = journal_.Since(origin, after, 1000);
    // A page without entries would leave the follower at the same number, asking for the same page
    // again.
    ASSERT_GT(page.entries_size(), 0);
    if (page.entries_size() > 1) EXPECT_LE(page.ByteSizeLong(), 1024u * 1024u);
    EXPECT_LT(page.ByteSizeLong(), 4u * 1024u * 1024u);
    pages.push_back(page.entries_size());
    for (const auto& entry : page.entries()) sequences.push_back(entry.sequence());
    // While more is set, last_sequence is the number of the last entry on this page, not of the
    // newest in the journal. Asking after it continues without a gap or a repeat.
    after = page.last_sequence();
    more = page.more();
  }
  EXPECT_EQ(pages, (std::vector<int>{2, 2, 2, 1, 1}));
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(JournalTest, SinceAnswersEachFollower) {
  KeepMany(1500);
  const std::string origin = journal_.Origin();
  struct Case {
    std::string origin;
    std::uint64_t after;
    std::size_t limit;
    bool restart;
    int entries;
    std::uint64_t first;
    std::uint64_t last_sequence;
    bool more;
  };
  // Entries 1 to 1500 are kept. A follower at 9999 is past the end and is told 1500, which puts it
  // back on the real count. With a foreign or empty origin its position means nothing, so 1400 is
  // ignored and it starts over from entry 1 with restart set.
  const std::vector<Case> cases{
      {origin, 1500, 1000, false, 0, 0, 1500, false},
      {origin, 9999, 1000, false, 0, 0, 1500, false},
      {origin, 0, 1000, false, 1000, 1, 1000, true},
      {origin, 1000, 1000, false, 500, 1001, 1500, false},
      {"", 1400, 1000, true, 1000, 1, 1000, true},
      {"0123456789abcdef", 1400, 2000, true, 1500, 1, 1500, false},
  };
  for (const Case& c : cases) {
    const auto response = journal_.Since(c.origin, c.after, c.limit);
    const std::string label = c.origin + " after " + std::to_string(c.after);
    EXPECT_EQ(response.origin(), origin) << label;
    EXPECT_EQ(response.restart(), c.restart) << label;
    ASSERT_EQ(response.entries_size(), c.entries) << label;
    if (c.entries > 0) {
      EXPECT_EQ(response.entries(0).sequence(), c.first) << label;
    }
    EXPECT_EQ(response.last_sequence(), c.last_sequence) << label;
    EXPECT_EQ(response.more(), c.more) << label;
  }
  // Reset also changes the origin, so a follower holding the old one learns that its numbers no
  // longer count, even when there is nothing to send yet.
  journal_.Reset();
  const auto empty = journal_.Since(origin, 1500, 1000);
  EXPECT_TRUE(empty.restart());
  EXPECT_EQ(empty.entries_size(), 0);
  EXPECT_EQ(empty.last_sequence(), 0u);
}

TEST_F(JournalTest, WaitReturnsOnNewsOnlyForItsFollower) {
  journal_.Keep(Event("one"));
  const std::string origin = journal_.Origin();
  EXPECT_TRUE(journal_.Wait("another", 1, 60000, {})) << "another origin starts over at once";
  EXPECT_TRUE(journal_.Wait(origin, 0, 60000, {})) << "an entry waits already";
  // The injected clock doesn't move here and the wait still ends, so its timeout runs on real
  // time. False stands for both a timeout and a cancelled call.
  EXPECT_FALSE(journal_.Wait(origin, 1, 20, {})) << "nothing new";
  EXPECT_FALSE(journal_.Wait(origin, 1, 60000, [] { return true; })) << "the call was cancelled";
  // The pause makes it likely that Wait is already blocked when the entry arrives. Should the
  // entry come first, Wait still returns true, since 2 is newer than 1.
  std::thread keeper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    journal_.Keep(Event("two"));
  });
  EXPECT_TRUE(journal_.Wait(origin, 1, 60000, {}));
  keeper.join();

  // A follower away for longer than entries are kept: what it missed aged
  // out, and its next answer moves it past them, so it waits for news
  // again instead of being answered at once with nothing.
  journal_.Keep(Event("three"));
  now_ += 300001;
  const auto missed = journal_.Since(origin, 1, 1000);
  EXPECT_EQ(missed.entries_size(), 0);
  EXPECT_FALSE(missed.more());
  EXPECT_EQ(missed.last_sequence(), 3u);
  EXPECT_FALSE(journal_.Wait(origin, missed.last_sequence(), 20, {})) << "nothing new";
}

TEST(TranscriptPaths, RefusalsAndResolution) {
  // The limit is seven components including the file name. Names that start with a dot are refused
  // before the extension is looked at, so ".txt" isn't plain here, whereas a recording named
  // ".wav" is refused as the wrong kind of file.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a/b/c/d/e/f/g.txt", ""},
      {"a/b/c/d/e/f/g/h.txt", "the transcript path is too deep"},
      {"line.JSONL", ""},
      {"day/line.srt.time.json", ""},
      {"NOTES.TXT", ""},
      {".x/a.txt", "the transcript path isn't plain"},
      {"./a.txt", "the transcript path isn't plain"},
      {"a/.b.vtt", "the transcript path isn't plain"},
      {"a.doc", "that isn't a transcript file"},
      {".txt", "the transcript path isn't plain"},
      {"caf\xe9.txt", "the transcript path isn't UTF-8"},
  };
  for (const auto& [path, refusal] : cases) EXPECT_EQ(transcript_replication::FileRefusal(path), refusal) << path;
  for (const char* refused : {"/etc/a.txt", "a/../../b.txt", ""})
    EXPECT_NE(transcript_replication::FileRefusal(refused), "") << refused;

  TempFolder folder;
  Write(folder.path() / "lines/a.txt", 5);
  Write(folder.path() / "outside/b.txt", 6);
  Write(folder.path() / "lines/caf\xe9.txt", 7);
  // Nothing in the text "lines/hop/b.txt" gives the link away, so Resolve has to look at the disk.
  // The target even lies within the transcripts folder: the link itself is what gets refused,
  // wherever it leads.
  fs::create_directory_symlink(folder.path() / "outside", folder.path() / "lines/hop");
  std::string error;
  EXPECT_EQ(transcript_replication::Resolve(folder.path(), "lines/a.txt", &error), folder.path() / "lines/a.txt");
  EXPECT_EQ(error, "");
  EXPECT_EQ(transcript_replication::Resolve(folder.path(), "lines/hop/b.txt", &error), fs::path());
  EXPECT_EQ(error, "the transcript path goes through a link");
  EXPECT_EQ(transcript_replication::Resolve({}, "lines/a.txt", &error), fs::path());
  EXPECT_EQ(error, "this core has no transcripts folder");

  // Paths come back relative to the folder and in sorted order, which the indexes below rely on.
  // b.txt appears once, under its real folder and not through hop, and the name that isn't UTF-8
  // is skipped.
  const auto files = transcript_replication::ListFiles(folder.path());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path(), "lines/a.txt");
  EXPECT_EQ(files[0].size(), 5u);
  EXPECT_GT(files[0].modified_unix_ms(), 0);
  EXPECT_EQ(files[1].path(), "outside/b.txt");
}

// Every peer gets the same name, so the tests can tell callers apart only by the URI, the value
// matched against the member list.
orvex::AuthPrincipal Peer(const std::string& uri) {
  orvex::AuthPrincipal caller;
  caller.kind = orvex::AuthPrincipalKind::kCertificate;
  caller.role = orvex::AuthRole::kPeer;
  caller.uri = uri;
  caller.name = "core";
  return caller;
}

TEST(PeerDataCallers, OnlyCurrentMembersAndTheLocalSocket) {
  audio_worker::MeshState state;
  (*state.mutable_member_core_uris())[1] = "urn:orvex:core:one";
  (*state.mutable_member_core_uris())[2] = "urn:orvex:core:two";
  (*state.mutable_member_core_uris())[3] = "urn:orvex:core:removed";
  // The state holds a URI for core 3 but the member list doesn't, so a recorded URI alone admits
  // nobody; its id must also belong to a current member.
  std::vector<RaftMember> members(2);
  members[0].id = 1;
  members[1].id = 2;
  orvex::AuthPrincipal local;
  local.kind = orvex::AuthPrincipalKind::kLocalSocket;
  local.role = orvex::AuthRole::kAdmin;
  orvex::AuthPrincipal admin_key;
  admin_key.kind = orvex::AuthPrincipalKind::kApiKey;
  admin_key.role = orvex::AuthRole::kAdmin;
  // This certificate carries the URI of an accepted member, so the role alone decides: an
  // administrator is turned away, by key or by certificate, unless the call comes over the local
  // socket.
  orvex::AuthPrincipal admin_certificate = Peer("urn:orvex:core:two");
  admin_certificate.role = orvex::AuthRole::kAdmin;
  const std::string not_a_peer =
      "this core's files go only to a peer core presenting its certificate over mutually authenticated TLS";
  const std::vector<std::pair<orvex::AuthPrincipal, std::string>> cases{
      {local, ""},
      {Peer("urn:orvex:core:two"), ""},
      {admin_key, not_a_peer},
      {admin_certificate, not_a_peer},
      {orvex::AuthPrincipal{}, not_a_peer},
      {Peer("urn:orvex:core:removed"), "the caller's certificate doesn't belong to a member of this mesh"},
      {Peer("urn:orvex:core:stranger"), "the caller's certificate doesn't belong to a member of this mesh"},
      {Peer(""), "the caller's certificate doesn't belong to a member of this mesh"},
  };
  for (const auto& [caller, refusal] : cases)
    EXPECT_EQ(intermesh_peer_data::CallerRefusal(state, members, caller), refusal) << caller.uri;
}

TEST(SecurityBundleFetch, WhoMayFetchWhichPart) {
  // Core 1: primary 1, standby 2, witness 3; this engine is instance 1 and serves it.
  audio_worker::MeshState state;
  auto& group = (*state.mutable_failover_groups())[1];
  group.set_core_id(1);
  group.set_primary_instance_id(1);
  group.set_standby_instance_id(2);
  group.set_witness_instance_id(3);
  // Instance 4 has a URI but is neither in the member list nor in the group, which gives the case
  // of a known core without a part in this group.
  for (int i = 1; i <= 4; ++i) (*state.mutable_member_core_uris())[i] = "urn:orvex:core:c" + std::to_string(i);
  std::vector<RaftMember> members(3);
  for (int i = 0; i < 3; ++i) members[static_cast<std::size_t>(i)].id = i + 1;
  orvex::AuthPrincipal key;
  key.kind = orvex::AuthPrincipalKind::kApiKey;
  key.role = orvex::AuthRole::kAdmin;
  // core and instance are what the request names, served is the core this engine serves, with 0
  // for none. for_witness is the expected value of the output flag.
  struct Case {
    std::int32_t core;
    std::int32_t served;
    std::int32_t instance;
    orvex::AuthPrincipal caller;
    std::string refusal;
    bool for_witness;
  };
  // In the last case core 3 is a genuine witness, but it asks in the name of instance 2. The
  // certificate has to belong to the very instance named in the request, or a witness could obtain
  // the fuller bundle meant for the standby.
  const std::vector<Case> cases{
      {1, 1, 2, Peer("urn:orvex:core:c2"), "", false},
      {1, 1, 3, Peer("urn:orvex:core:c3"), "", true},
      {5, 1, 2, Peer("urn:orvex:core:c2"), "core 5 has no failover group", false},
      {1, 0, 2, Peer("urn:orvex:core:c2"), "this core doesn't serve core 1", false},
      {1, 1, 2, key, "security settings go only to a peer core presenting its certificate over mutually authenticated TLS",
       false},
      {1, 1, 1, Peer("urn:orvex:core:c1"), "instance 1 is neither core 1's standby nor a witness", false},
      {1, 1, 4, Peer("urn:orvex:core:c4"), "instance 4 is neither core 1's standby nor a witness", false},
      {1, 1, 2, Peer("urn:orvex:core:c3"), "the caller's certificate doesn't belong to instance 2", false},
  };
  for (const Case& c : cases) {
    audio_worker::FetchSecurityBundleRequest request;
    request.set_core_id(c.core);
    request.set_instance_id(c.instance);
    // Reset for each case so that a flag left true by the witness can't carry over into the next
    // one.
    bool for_witness = false;
    EXPECT_EQ(SecurityReplication::Authorize(state, 1, c.served, members, request, c.caller, for_witness), c.refusal)
        << c.instance << " " << c.caller.uri;
    EXPECT_EQ(for_witness, c.for_witness) << c.instance;
  }
}

TEST(SecurityBundleFetch, TheWitnessPartKeepsNoPrivateMaterial) {
  audio_worker::SecurityBundle bundle;
  bundle.set_auth_mode(2);
  bundle.add_api_keys()->set_id("k");
  bundle.set_ca_certificates_pem("trust");
  bundle.set_local_ca_private_key_pem("ca key");
  bundle.set_local_ca_certificate_pem("ca");
  bundle.set_panel_certificate_chain_pem("panel");
  bundle.set_panel_private_key_pem("panel key");
  bundle.mutable_directory()->set_enabled(true);
  bundle.add_stream_partner_pems("partner");
  // The bundles are compared as serialized bytes, so any further field that gets through fails the
  // test. Besides the two private keys, the local CA certificate, panel chain, directory settings
  // and partner certificates are dropped as well.
  audio_worker::SecurityBundle expected;
  expected.set_auth_mode(2);
  expected.add_api_keys()->set_id("k");
  expected.set_ca_certificates_pem("trust");
  expected.set_for_witness(true);
  EXPECT_EQ(SecurityReplication::ForWitness(bundle).SerializeAsString(), expected.SerializeAsString());
}

}  // namespace
