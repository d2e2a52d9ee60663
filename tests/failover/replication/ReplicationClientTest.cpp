// What a standby copies from the active of its core, against a fake active
// served in process: the decisions and texts of a recordings pass, WAV
// header repair, the partial copies kept at take-over, transcript files
// fetched or extended, the transcript journal followed; and a cut stream
// (fewer bytes than the first message's size, ended OK) never gives a copy
// its final name; a small disk takes nothing.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "failover/replication/RecordingReplication.h"
#include "failover/replication/TranscriptReplication.h"
#include "intermesh_configuration.grpc.pb.h"
#include "support/InProcessServer.h"
#include "support/PrivateMounts.h"
#include "support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using orvex::testing::FileMode;
using orvex::testing::ReadWholeFile;
using orvex::testing::TempFolder;

// Every pass here is asked for this core, and ListMeshRecordings refuses any other id, so a pass
// that sent the wrong one would report "wrong core" instead of copying.
constexpr std::int32_t kCore = 7;

// The active as the standby sees it: listings, file contents by the name a
// request selects them with, and, per file, how many bytes it sends before
// it ends the stream with OK as a failing read does.
class FakeActive final : public audio_worker::IntermeshConfigurationService::Service {
 public:

  recording_replication::Stub& stub() { return served_.stub(); }

  // A set list_status is answered first, whatever is listed. With listing_page_bytes above 0 the
  // page is cut by the same ListingPage the tests check directly, driven by the marks in the
  // request, so a standby that sends a wrong mark gets wrong or repeated files here.
  grpc::Status ListMeshRecordings(grpc::ServerContext*, const audio_worker::ListMeshRecordingsRequest* request,
                                  audio_worker::ListMeshRecordingsResponse* response) override {
    if (!list_status.ok()) return list_status;
    if (request->core_id() != kCore) return {grpc::StatusCode::FAILED_PRECONDITION, "wrong core"};
    if (listing_page_bytes > 0) {
      // Counted per answer, so that a test can tell a listing followed page by page from one given
      // whole.
      ++listing_pages;
      *response = recording_replication::ListingPage(recordings, *request, listing_page_bytes);
      return grpc::Status::OK;
    }
    for (const auto& file : recordings) *response->add_files() = file;
    return grpc::Status::OK;
  }

  grpc::Status ListMeshTranscripts(grpc::ServerContext*, const audio_worker::ListMeshTranscriptsRequest* request,
                                   audio_worker::ListMeshTranscriptsResponse* response) override {
    if (listing_page_bytes == 0) {
      // An active that pages nothing: everything in one answer.
      for (const auto& file : transcripts) *response->add_files() = file;
      return grpc::Status::OK;
    }
    ++listing_pages;
    *response = transcript_replication::ListingPage(transcripts, request->after_path(), listing_page_bytes);
    return grpc::Status::OK;
  }

  // Answers one range of a file in messages of at most 1000 bytes. A name with no entry in
  // contents is NOT_FOUND; a cut range still ends with OK, so the standby can notice the loss only
  // by comparing the bytes it got with the size in the first message.
  grpc::Status FetchMeshFile(grpc::ServerContext*, const audio_worker::FetchMeshFileRequest* request,
                             grpc::ServerWriter<audio_worker::FetchMeshFileResponse>* writer) override {
    const std::string name = !request->transcript_path().empty()        ? request->transcript_path()
                             : !request->recording_path().empty()       ? request->recording_path()
                                                                        : request->video_recording_name();
    const auto found = contents.find(name);
    if (found == contents.end()) return {grpc::StatusCode::NOT_FOUND, "can't read " + name};
    // A file that grew since it was listed and a sender that ignores the length asked for.
    const auto grew = grown.find(name);
    // The added bytes count in the size sent below, so the standby learns of the growth from the
    // first message.
    const std::string content = found->second + (grew == grown.end() ? std::string() : grew->second);
    // An offset past the end is brought back to the end, which keeps the unsigned subtraction
    // below from wrapping and gives an empty range.
    const std::uint64_t start = std::min<std::uint64_t>(request->offset(), content.size());
    std::uint64_t left = content.size() - start;
    // A length of 0 asks for everything up to the end. For a file in grown the length is ignored,
    // which is how a test makes the active send more than was asked for.
    if (request->length() != 0 && grew == grown.end()) left = std::min<std::uint64_t>(left, request->length());
    // Applied after the length, and to each request for the name. A 3000-byte file with a cut of
    // 1700 goes out as messages of 1000 and 700 bytes, the first of them still giving the size as
    // 3000.
    if (const auto cut = cuts.find(name); cut != cuts.end()) left = std::min(left, cut->second);
    std::uint64_t at = start;
    bool first = true;
    // The first round runs even with nothing left to send, so an empty range still brings one
    // message with the size.
    while (first || left > 0) {
      const std::uint64_t chunk = std::min<std::uint64_t>(left, 1000);
      audio_worker::FetchMeshFileResponse message;
      message.set_data(content.substr(at, chunk));
      // The size of the whole content, not of the range asked for: a fetch from offset 1200 of a
      // 3000-byte file is told 3000.
      if (first) message.set_size(content.size());
      first = false;
      writer->Write(message);
      at += chunk;
      left -= chunk;
    }
    return grpc::Status::OK;
  }

  grpc::Status FetchMeshTranscripts(grpc::ServerContext*, const audio_worker::FetchMeshTranscriptsRequest* request,
                                    audio_worker::FetchMeshTranscriptsResponse* response) override {
    // Each request is kept in order, so a test can check which origin and sequence the standby
    // asked from. The answer does not depend on the request: the test sets it before each pull.
    asked.push_back(*request);
    *response = journal_answer;
    return grpc::Status::OK;
  }

  // Anything but OK makes the recordings listing fail with this status; the transcript listing
  // does not look at it.
  grpc::Status list_status = grpc::Status::OK;
  std::vector<audio_worker::MeshRecordingFile> recordings;
  // The encoded bytes of a page of either listing; 0 lists all at once.
  std::size_t listing_page_bytes = 0;
  int listing_pages = 0;
  std::vector<audio_worker::MeshTranscriptFile> transcripts;
  // The bytes of each file, under the full path of a recording, the name of a video or the
  // relative path of a transcript. They are set apart from the listed size, so a listing can be
  // older than the content or a lie.
  std::map<std::string, std::string> contents;
  // The most bytes sent per request for a name; a name without an entry is sent in full.
  std::map<std::string, std::uint64_t> cuts;
  // Bytes put after a file's content; an entry here also switches off the length limit for that
  // name.
  std::map<std::string, std::string> grown;
  audio_worker::FetchMeshTranscriptsResponse journal_answer;
  std::vector<audio_worker::FetchMeshTranscriptsRequest> asked;

 private:
  // Declared last, so it is constructed after the fields its handlers read and destroyed before
  // them. Keep new fields above it.
  orvex::testing::InProcessServer<audio_worker::IntermeshConfigurationService> served_{this};
};

// Makes the parent folders as well, so a case that holds nothing beforehand leaves them for the
// pass to make.
void Put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Counts up from the given character and starts again every 23 bytes: Bytes(10, 'a') is
// "abcdefghij". As 23 does not divide the fake's 1000-byte messages, one written twice or in
// another's place shows up in a comparison.
std::string Bytes(std::size_t count, char first) {
  std::string bytes(count, first);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(first + i % 23);
  return bytes;
}

// No file gives nullopt and an empty file gives an empty string, so a test can tell "never
// created" from "created but empty" with one comparison.
std::optional<std::string> Held(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  return ReadWholeFile(path.string());
}

// Appends to the whole file name and replaces no extension: "a.wav" becomes "a.wav.partial". The
// path is taken by value, so the caller's stays as it was.
fs::path Plus(fs::path path, const char* suffix) { return path += suffix; }

// The stop flag of the passes that are to run to their end: it is const and never raised.
const std::atomic<bool> kRunning{false};

// Each case gets a folder and an active of its own, with one file listed, runs a single pass and
// compares the counts, the error text and what lies under the final name and under ".partial".
TEST(RecordingSync, DecisionsAndTexts) {
  // The active's file is 3000 bytes (a head of 'A's that its writer rewrites,
  // then the rest); the listing may give an older size.
  const std::string active = std::string(100, 'A') + Bytes(2900, 'a');
  // Copies held beforehand are cut from this one. Its first 100 bytes are 'h' where the active has
  // 'A', so a head that was fetched again can be told from one that was left alone.
  const std::string old_head = std::string(100, 'h') + active.substr(100);
  struct Case {
    const char* what;
    const char* file;
    std::uint64_t listed;
    bool in_progress;
    // What lies in the folder before the pass; nullopt means no such file.
    std::optional<std::string> final_before, partial_before;
    std::optional<std::uint64_t> cut;
    // Expected afterwards.
    std::optional<std::string> final_after, partial_after;
    // A file that got its final name counts as copied, and one whose ".partial" was brought up to
    // date counts as following. A held copy with nothing to fetch counts as neither.
    int copied, following, failed;
    std::string error;
  };
  // With 1200 bytes held of a finished 3000, a resumed fetch asks for the other 1800. Cut at 700,
  // it leaves 1200 + 700 = 1900 bytes in ".partial", still with the old 'h' head, and reports "got
  // 700 of 1800 bytes". The same cut on a whole fetch leaves nothing, as there was no held prefix
  // to go on from. A finished file listed at 2000 but now 3000 bytes long gets no final name
  // either way, for the copy would be short.
  const std::vector<Case> cases{
      {"finished, nothing held: fetched whole", "a.wav", 3000, false, {}, {}, {}, active, {}, 1, 0, 0, ""},
      {"finished, held under its final name: never fetched again", "a.wav", 3000, false, "old", {}, {}, "old", {}, 0,
       0, 0, ""},
      {"being written, nothing held: followed", "a.wav", 2000, true, {}, {}, {}, {}, active.substr(0, 2000), 0, 1, 0,
       ""},
      {"being written, held: appended, head taken again", "a.wav", 2500, true, {}, old_head.substr(0, 1200), {}, {},
       active.substr(0, 2500), 0, 1, 0, ""},
      {"being written, all held: nothing to fetch", "a.wav", 1200, true, {}, old_head.substr(0, 1200), {}, {},
       old_head.substr(0, 1200), 0, 0, 0, ""},
      {"finished, partly held: completed and final", "a.wav", 3000, false, {}, old_head.substr(0, 1200), {}, active,
       {}, 1, 0, 0, ""},
      {"held copy longer than listed: started again", "a.wav", 1000, true, {}, old_head.substr(0, 1200), {}, {},
       active.substr(0, 1000), 0, 1, 0, ""},
      {"finished, grown since listed (whole)", "a.wav", 2000, false, {}, {}, {}, {}, {}, 0, 0, 1,
       "a.wav: the size changed"},
      {"finished, grown since listed (resumed): not final", "a.wav", 2000, false, {}, old_head.substr(0, 1200), {}, {},
       active.substr(0, 2000), 0, 1, 0, ""},
      {"cut whole fetch: no final name, nothing left", "a.wav", 3000, false, {}, {}, 1700, {}, {}, 0, 0, 1,
       "a.wav: got 1700 of 3000 bytes"},
      {"cut resumed fetch: prefix kept, no final name", "a.wav", 3000, false, {}, old_head.substr(0, 1200), 700, {},
       old_head.substr(0, 1200) + active.substr(1200, 700), 0, 0, 1, "a.wav: got 700 of 1800 bytes"},
      {"sidecar being written: copied whole beside its recording", "a.wav.time.json", 2000, true, {}, {}, {}, {},
       active, 0, 1, 0, ""},
      {"sidecar rewritten while held: its copy replaced whole", "a.wav.time.json", 1200, true, {},
       old_head.substr(0, 1200), {}, {}, active, 0, 1, 0, ""},
      {"MP4 video being written is not followed", "v.mp4", 3000, true, {}, {}, {}, {}, {}, 0, 0, 0, ""},
      {"WebM video being written is followed", "v.webm", 2000, true, {}, {}, {}, {}, active.substr(0, 2000), 0, 1, 0,
       ""},
      {"listed larger than any disk: refused before a byte", "a.wav", std::numeric_limits<std::uint64_t>::max(), false,
       {}, {}, {}, {}, {}, 0, 0, 1, "not enough free space for a.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder here;
    const fs::path root = here.path() / "rec";
    const fs::path videos = here.path() / "videos";
    fs::create_directories(videos);
    // The "v." prefix marks a video: it is listed by bare name and lands in the videos folder,
    // while audio is listed by its full path below the root.
    const bool video = std::string(c.file).starts_with("v.");
    const fs::path final_path = video ? videos / c.file : root / "day" / c.file;
    FakeActive fake;
    audio_worker::MeshRecordingFile& listed = fake.recordings.emplace_back();
    const std::string key = video ? std::string(c.file) : final_path.string();
    (video ? listed.mutable_video_name() : listed.mutable_path())->assign(key);
    listed.set_size(c.listed);
    listed.set_in_progress(c.in_progress);
    // The content is the full 3000 bytes whatever size is listed, so a smaller listed size plays a
    // file that grew after the listing.
    fake.contents[key] = active;
    if (c.cut) fake.cuts[key] = *c.cut;
    if (c.final_before) Put(final_path, *c.final_before);
    if (c.partial_before) Put(Plus(final_path, ".partial"), *c.partial_before);

    const auto report = recording_replication::Sync(fake.stub(), kCore, {root}, videos, kRunning, {});
    EXPECT_EQ(report.copied, c.copied);
    EXPECT_EQ(report.following, c.following);
    EXPECT_EQ(report.failed, c.failed);
    EXPECT_EQ(report.error, c.error);
    EXPECT_EQ(Held(final_path), c.final_after);
    EXPECT_EQ(Held(Plus(final_path, ".partial")), c.partial_after);
    // Checked in every case: a whole fetch goes through ".fetching", and neither success nor
    // failure may leave it behind.
    EXPECT_FALSE(fs::exists(Plus(final_path, ".fetching")));
  }
}

// A recording being written and its time sidecar: the sidecar is copied
// first, and a pass whose sidecar copy fails leaves the recording's copy as it
// was, so that the audio the standby holds (and keeps at a take-over) never
// runs past the time references it holds. The next pass copies both.
TEST(RecordingSync, ARecordingWaitsForAPassThatCopiedItsSidecar) {
  // The sidecar's fetch is cut in the first pass and whole in the second; the recording could be
  // fetched in both. Only the pass's own ordering can therefore hold the recording back in the
  // first.
  TempFolder here;
  const fs::path root = here.path() / "rec";
  const fs::path sound = root / "day" / "a.wav";
  const fs::path sidecar = Plus(sound, ".time.json");
  const std::string audio = std::string(100, 'A') + Bytes(2900, 'a');
  const std::string references = "{\"references\": [1, 2]}\n";
  FakeActive fake;
  // In the active's order, by path: the recording, then its sidecar.
  for (const auto& [path, size] : {std::pair{sound, std::size_t{2500}}, std::pair{sidecar, references.size()}}) {
    audio_worker::MeshRecordingFile& listed = fake.recordings.emplace_back();
    listed.set_path(path.string());
    listed.set_size(size);
    listed.set_in_progress(true);
  }
  fake.contents[sound.string()] = audio;
  fake.contents[sidecar.string()] = references;
  fake.cuts[sidecar.string()] = 5;
  const std::string held_audio = audio.substr(0, 1200);
  // 1200 of the 2500 listed bytes are held, so a pass that took the recording in spite of the
  // failed sidecar would visibly lengthen this copy.
  Put(Plus(sound, ".partial"), held_audio);
  Put(Plus(sidecar, ".partial"), "{\"references\": [1]}\n");

  auto report = recording_replication::Sync(fake.stub(), kCore, {root}, {}, kRunning, {});
  EXPECT_EQ(report.failed, 1);
  // The recording counts neither as failed nor as followed: it is left for the next pass without a
  // word of its own.
  EXPECT_EQ(report.following, 0);
  EXPECT_EQ(report.error, "a.wav.time.json: got 5 of " + std::to_string(references.size()) + " bytes");
  EXPECT_EQ(Held(Plus(sound, ".partial")), held_audio) << "the audio ran past the references held";
  EXPECT_EQ(Held(Plus(sidecar, ".partial")), "{\"references\": [1]}\n");

  fake.cuts.clear();
  report = recording_replication::Sync(fake.stub(), kCore, {root}, {}, kRunning, {});
  EXPECT_EQ(report.failed, 0);
  // The recording and its sidecar each count as one followed file.
  EXPECT_EQ(report.following, 2);
  EXPECT_EQ(Held(Plus(sound, ".partial")), audio.substr(0, 2500));
  EXPECT_EQ(Held(Plus(sidecar, ".partial")), references);
}

// A finished recording fetched whole is flushed to the disk before it gets its
// final name, and its folder after the rename: a crash between the two left a
// short file under the final name, which a standby never fetches again. The
// fetch runs in a child of this program traced by strace, which sees the
// system calls as the kernel does.
TEST(RecordingSync, AFetchedFileIsOnTheDiskBeforeItsFinalNameAndItsFolderAfter) {
  // The test runs twice. The outer run finds the variable unset and starts this program again with
  // it set; the inner run takes this branch, makes the fetch that is traced and returns before it
  // could start another child.
  if (const char* folder = std::getenv("ORVEX_TEST_DURABLE_FETCH_ROOT")) {
    // The traced child: one whole fetch into the folder it is given.
    const fs::path root = folder;
    FakeActive fake;
    audio_worker::MeshRecordingFile& listed = fake.recordings.emplace_back();
    listed.set_path((root / "day" / "a.wav").string());
    listed.set_size(3000);
    fake.contents[listed.path()] = Bytes(3000, 'a');
    const auto report = recording_replication::Sync(fake.stub(), kCore, {root}, root / "videos", kRunning, {});
    EXPECT_EQ(report.copied, 1) << report.error;
    return;
  }
  TempFolder here;
  const fs::path root = here.path() / "rec";
  fs::create_directories(root / "videos");
  const fs::path trace = here.path() / "trace";
  const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // The variable is set for the child alone. The link of /proc/self/exe is read here because
  // within the shell's command it would name another program. -f follows the threads a gRPC
  // program starts, and the filter keeps the child to this one test.
  const std::string command = "ORVEX_TEST_DURABLE_FETCH_ROOT='" + root.string() +
                              "' strace -f -qq -e trace=openat,fsync,fdatasync,rename,renameat,renameat2 -o '" +
                              trace.string() + "' '" + fs::read_symlink("/proc/self/exe").string() +
                              "' --gtest_filter=RecordingSync." + test + " > '" + (here.path() / "out").string() +
                              "' 2>&1";
  // The child's own expectations count too: if its fetch fails, it exits with a code other than
  // zero and the trace is not looked at.
  ASSERT_EQ(std::system(command.c_str()), 0) << ReadWholeFile((here.path() / "out").string());
  const std::string fetching = (root / "day" / "a.wav.fetching").string();
  const std::string final_name = (root / "day" / "a.wav").string();
  const std::string folder = (root / "day").string();
  // Per process: what each descriptor was opened on; the order of the flushes and the rename.
  std::map<std::string, std::map<std::string, std::string>> opened;
  std::vector<std::string> events;
  std::ifstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const std::string pid = line.substr(0, line.find(' '));
    const std::size_t call = line.find_first_not_of(' ', pid.size());
    if (call == std::string::npos) continue;
    const std::string text = line.substr(call);
    // The last " = " is the one before the call's result.
    const std::size_t result = text.rfind(" = ");
    if (text.starts_with("openat(") && result != std::string::npos) {
      const std::size_t quote = text.find('"');
      const std::string path = text.substr(quote + 1, text.find('"', quote + 1) - quote - 1);
      // For example, openat(AT_FDCWD, "/r/day/a.wav.fetching", ...) = 5 stores that path under
      // "5", and a later fsync(5) by the same id becomes the event "flush /r/day/a.wav.fetching".
      // A failed open is stored under its error text, which no flush names.
      opened[pid][text.substr(result + 3)] = path;
    } else if (text.starts_with("fsync(") || text.starts_with("fdatasync(")) {
      const std::size_t open = text.find('(');
      events.push_back("flush " + opened[pid][text.substr(open + 1, text.find(')') - open - 1)]);
    } else if (text.starts_with("rename") && text.find('"' + fetching + '"') != std::string::npos &&
               text.find('"' + final_name + '"') != std::string::npos && text.ends_with(" = 0")) {
      // Only a rename that names both paths and returned 0 counts, so a failed attempt cannot
      // stand for the real one.
      events.push_back("rename");
    }
  }
  // The position of the first such event, or events.size() if there is none. A missing rename
  // therefore fails the assertion below, and a missing file flush lands after the rename and fails
  // the next one.
  const auto at = [&](const std::string& event) {
    return std::find(events.begin(), events.end(), event) - events.begin();
  };
  const auto renamed = at("rename");
  ASSERT_LT(renamed, static_cast<std::ptrdiff_t>(events.size())) << ReadWholeFile(trace.string());
  EXPECT_LT(at("flush " + fetching), renamed) << "the file flushed before its rename";
  // Searched from the rename on rather than with at(), which would find only the first flush of
  // the folder, and that may have come before the rename.
  EXPECT_TRUE(std::find(events.begin() + renamed, events.end(), "flush " + folder) != events.end())
      << "the folder flushed after the rename";
}

// The recordings listing in pages: the audio recordings by path, then the
// video recordings by name, as many as fit (one byte less takes one fewer);
// a page after a video name holds no audio. A standby follows the pages to
// the end and copies every file.
TEST(RecordingSync, TheListingGoesPageByPage) {
  TempFolder here;
  const fs::path root = here.path() / "rec";
  const fs::path videos = here.path() / "videos";
  fs::create_directories(videos);
  FakeActive fake;
  // Out of order, as a folder walk gives them; names of one length, so every
  // entry has one size.
  for (const char* name : {"v.b.webm", "c.wav", "v.a.webm", "a.wav", "b.wav"}) {
    audio_worker::MeshRecordingFile& file = fake.recordings.emplace_back();
    const bool video = std::string(name).starts_with("v.");
    // Makes a video name as long as an audio path. With a root of 20 characters, "/a.wav" gives 26
    // in all, and "v.a" with 18 fillers and ".webm" gives 3 + 18 + 5 = 26.
    const std::string key = video ? std::string(name, 3) + std::string(root.string().size() - 2, 'x') + ".webm"
                                  : (root / name).string();
    (video ? file.mutable_video_name() : file.mutable_path())->assign(key);
    file.set_size(10);
    fake.contents[key] = Bytes(10, name[0]);
  }
  audio_worker::ListMeshRecordingsResponse one;
  *one.add_files() = fake.recordings[0];
  const std::size_t entry = one.ByteSizeLong();
  // Entry 0 is a video and entry 1 an audio file. If the two were encoded in different sizes, the
  // page limits below, given in multiples of one entry, would mean nothing.
  ASSERT_EQ(entry, [&] {
    audio_worker::ListMeshRecordingsResponse other;
    *other.add_files() = fake.recordings[1];
    return other.ByteSizeLong();
  }()) << "entries of one size";
  // Shortens a page to one letter per file, with "V" before a video's letter and "+" at the end
  // when more follows: "cVa+" is c.wav, then the video v.a, then more to come.
  const auto letters = [](const audio_worker::ListMeshRecordingsResponse& page) {
    std::string listed;
    for (const auto& file : page.files())
      listed += file.video_name().empty() ? fs::path(file.path()).filename().string().substr(0, 1)
                                          : "V" + file.video_name().substr(2, 1);
    return listed + (page.more() ? "+" : "");
  };
  struct Case {
    std::string after_path, after_video;
    std::size_t bytes;
    const char* listed;
  };
  const std::string b_path = (root / "b.wav").string();
  const std::string va = fake.recordings[2].video_name();
  // Two entries fit exactly in 2 * entry bytes, and one byte less leaves room for one. The page
  // after b.wav runs from the audio over into the videos. A limit of 0 still gives one file: an
  // empty page with more to come would keep a standby asking for ever.
  const Case cases[] = {
      {"", "", 2 * entry, "ab+"},       {"", "", 2 * entry + 1, "ab+"}, {"", "", 2 * entry - 1, "a+"},
      {b_path, "", 2 * entry, "cVa+"},  {"", va, 2 * entry, "Vb"},      {"", "", 5 * entry, "abcVaVb"},
      {b_path, "", 0, "c+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listed));
    audio_worker::ListMeshRecordingsRequest after;
    after.set_after_path(c.after_path);
    after.set_after_video_name(c.after_video);
    EXPECT_EQ(letters(recording_replication::ListingPage(fake.recordings, after, c.bytes)), c.listed);
  }

  // Two files a page make three pages of the five files: a and b, then c and the video v.a, then
  // v.b.
  fake.listing_page_bytes = 2 * entry;
  const auto report = recording_replication::Sync(fake.stub(), kCore, {root}, videos, kRunning, {});
  EXPECT_EQ(report.copied, 5);
  EXPECT_EQ(report.error, "");
  EXPECT_EQ(fake.listing_pages, 3);
  for (const char* name : {"a.wav", "b.wav", "c.wav"}) EXPECT_EQ(Held(root / name), Bytes(10, name[0])) << name;
  EXPECT_EQ(Held(videos / fake.recordings[2].video_name()), Bytes(10, 'v'));
}

// A listed path is the active's word, and the standby would write to it, so each one must lie
// below a given root and have a recording's name. The second path here would come out inside the
// root once its ".." is resolved, and is still refused.
TEST(RecordingSync, RefusedPathsAndListingFailure) {
  TempFolder here;
  const fs::path root = here.path() / "rec";
  FakeActive fake;
  for (const std::string& path : {(here.path() / "other" / "a.wav").string(), (root / "x" / ".." / "b.wav").string(),
                                 (root / "c.mp3").string()}) {
    fake.recordings.emplace_back().set_path(path);
    fake.recordings.back().set_size(10);
    // The bytes are there to be fetched, so the absence of a copy comes from the refusal and not
    // from a failed fetch.
    fake.contents[path] = std::string(10, 'x');
  }
  fake.recordings.emplace_back().set_video_name("../escape.webm");
  auto report = recording_replication::Sync(fake.stub(), kCore, {root}, here.path() / "videos", kRunning, {});
  // A refused path is passed over without being counted as failed and without an error text, so it
  // does not make a pass look broken.
  EXPECT_EQ(std::tie(report.copied, report.following, report.failed, report.bytes), std::make_tuple(0, 0, 0, 0u));
  EXPECT_EQ(report.error, "");
  EXPECT_FALSE(fs::exists(here.path() / "other"));
  EXPECT_FALSE(fs::exists(root / "c.mp3"));

  fake.list_status = {grpc::StatusCode::UNAVAILABLE, "the intramesh is not running"};
  report = recording_replication::Sync(fake.stub(), kCore, {root}, {}, kRunning, {});
  EXPECT_EQ(report.error, "the intramesh is not running");
  // The count is of files, and none was reached: a failed listing shows only in the error text.
  EXPECT_EQ(report.failed, 0);
}

// Under the engine's file-creation mask (owner only), an audio recording's
// copies and the folders made for them take the recorder's group-readable
// modes (a partial copy made before is given it too), so that after a
// take-over the group reads them as it read the recordings; a video
// recording's copy stays its owner's, as the video recorder makes its files.
TEST(RecordingSync, CopiesOfAudioRecordingsAreSharedWithTheGroupAsTheRecordingsAre) {
  TempFolder here;
  const fs::path root = here.path() / "rec";
  const fs::path videos = here.path() / "videos";
  fs::create_directories(root);
  fs::create_directories(videos);
  const fs::path finished = root / "day" / "a.wav";
  const fs::path written = root / "day" / "b.wav";
  const fs::path resumed = root / "c.wav";
  FakeActive fake;
  for (const auto& [path, in_progress] : {std::pair{finished, false}, std::pair{written, true}, std::pair{resumed, true}}) {
    audio_worker::MeshRecordingFile& listed = fake.recordings.emplace_back();
    listed.set_path(path.string());
    listed.set_size(3000);
    listed.set_in_progress(in_progress);
    fake.contents[path.string()] = Bytes(3000, 'a');
  }
  audio_worker::MeshRecordingFile& video = fake.recordings.emplace_back();
  video.set_video_name("clip.webm");
  video.set_size(100);
  fake.contents["clip.webm"] = Bytes(100, 'v');
  Put(Plus(resumed, ".partial"), Bytes(1000, 'a'));
  // The held copy starts as owner-only, so its mode at the end shows that a resumed copy is
  // changed too, not only a newly made one.
  fs::permissions(Plus(resumed, ".partial"), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

  // The mask belongs to the whole process. With 077 even a file created as 0640 comes out as 0600,
  // so the group's bits below can only have been set explicitly. It is put back before the first
  // expectation, so that a failure cannot leave it changed.
  const mode_t mask = ::umask(077);
  const auto report = recording_replication::Sync(fake.stub(), kCore, {root}, videos, kRunning, {});
  ::umask(mask);
  // Copied are a.wav and the video; followed are b.wav, started anew, and c.wav, carried on from
  // its 1000 bytes.
  EXPECT_EQ(std::tie(report.copied, report.following, report.failed), std::make_tuple(2, 2, 0)) << report.error;
  EXPECT_EQ(FileMode((root / "day").string()), 0750u);
  EXPECT_EQ(FileMode(finished.string()), 0640u);
  EXPECT_EQ(FileMode(Plus(written, ".partial").string()), 0640u);
  EXPECT_EQ(FileMode(Plus(resumed, ".partial").string()), 0640u);
  EXPECT_EQ(FileMode((videos / "clip.webm").string()), 0600u);
}

// A link planted where a partial copy goes is removed, never written through.
TEST(RecordingSync, APartialCopyIsNeverWrittenThroughALink) {
  TempFolder here;
  const fs::path root = here.path() / "rec";
  const fs::path final_path = root / "a.wav";
  const fs::path victim = here.path() / "victim.ini";
  Put(victim, "keep");
  fs::create_directories(root);
  // The link points at a file outside the recordings folder. A pass that opened the partial copy
  // through it would overwrite that file's "keep".
  fs::create_symlink(victim, Plus(final_path, ".partial"));
  FakeActive fake;
  auto& listed = fake.recordings.emplace_back();
  listed.set_path(final_path.string());
  listed.set_size(2000);
  listed.set_in_progress(true);
  fake.contents[final_path.string()] = Bytes(3000, 'a');
  const auto report = recording_replication::Sync(fake.stub(), kCore, {root}, {}, kRunning, {});
  EXPECT_EQ(ReadWholeFile(victim.string()), "keep");
  EXPECT_FALSE(fs::is_symlink(Plus(final_path, ".partial")));
  // A regular file has taken the link's place, with the 2000 bytes listed and not the 3000 the
  // active holds by now.
  EXPECT_EQ(Held(Plus(final_path, ".partial")), Bytes(3000, 'a').substr(0, 2000));
  EXPECT_EQ(report.following, 1);
  EXPECT_EQ(report.error, "");
}

TEST(RecordingSync, StopCancelsTheCallInFlight) {
  TempFolder here;
  const fs::path target = here.path() / "rec" / "a.wav";
  FakeActive fake;
  fake.recordings.emplace_back().set_path(target.string());
  fake.recordings.back().set_size(5000);
  fake.contents[target.string()] = Bytes(5000, 'a');
  std::atomic<bool> stop{false};
  // The callback gets a call's context when the call starts and a null pointer when it has ended,
  // so the two counts show that each call was announced and then withdrawn.
  int contexts = 0;
  int ended = 0;
  // The flag is raised by the first call's context: the listing itself
  // returns, the fetch is not started.
  const auto report = recording_replication::Sync(fake.stub(), kCore, {here.path() / "rec"}, {}, stop,
                                                   [&](grpc::ClientContext* context) {
                                                     (context != nullptr ? contexts : ended) += 1;
                                                     stop = true;
                                                   });
  // One call was made, the listing. A fetch started after it would have made the counts two.
  EXPECT_EQ(std::tie(contexts, ended), std::make_tuple(1, 1));
  EXPECT_EQ(report.copied + report.failed + report.following, 0);

  stop = false;
  std::uint64_t written = 0;
  std::string error;
  audio_worker::FetchMeshFileRequest request;
  request.set_recording_path(target.string());
  // With the folder in place the target could be written, so the error below can only come from
  // the flag.
  fs::create_directories(target.parent_path());
  stop = true;
  EXPECT_FALSE(recording_replication::FetchRange(fake.stub(), request, 0, 0, Plus(target, ".fetching"), 0, stop, {},
                                                 written, error));
  EXPECT_EQ(error, "cancelled");
  EXPECT_EQ(recording_replication::FetchRange(fake.stub(), request, 0, 0, here.path() / "no" / "such" / "a", 0,
                                              kRunning, {}, written, error),
            false);
  // A file that can't be opened is reported with its path, which tells it from a cancelled call or
  // a fault of the active.
  EXPECT_EQ(error, "can't write " + (here.path() / "no" / "such" / "a").string());
}

// A RIFF/WAVE file: a "fmt " chunk of 16 bytes with the block alignment,
// optional chunks before "data", then the data bytes (sizes left stale).
std::string Wav(std::uint16_t block_align, std::size_t data_bytes, std::size_t padding_chunk = 0) {
  const auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  std::string fmt(16, '\0');
  // Bytes 12 and 13 of the "fmt " body hold the block alignment, low byte first; the rest stays
  // zero.
  fmt[12] = static_cast<char>(block_align);
  fmt[13] = static_cast<char>(block_align >> 8);
  std::string wav = "RIFF" + le32(4) + "WAVE" + "fmt " + le32(16) + fmt;
  // RIFF pads a chunk of odd length with one byte its size leaves out. A chunk of 5 takes 8 + 5 +
  // 1 = 14 bytes and moves "data" from 36 to 50.
  if (padding_chunk != 0) wav += "LIST" + le32(padding_chunk) + std::string(padding_chunk + padding_chunk % 2, '\0');
  return wav + "data" + le32(0) + std::string(data_bytes, 'd');
}

// Reads from the highest byte down, so bytes 0C 04 00 00 give 0x040C, that is 1036. Without the
// unsigned cast, a byte above 127 would be extended by its sign and spoil the higher bits.
std::uint32_t Le32At(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}

TEST(WavHeader, Repairs) {
  struct Case {
    const char* what;
    std::optional<std::string> file;
    bool ok;
    std::string error;
    // The two sizes expected in the header and the length of the file after the repair; data_at is
    // where the "data" chunk begins. They are not compared for a file that is refused.
    std::uint32_t riff, data, length;
    std::size_t data_at;
  };
  // With blocks of 4, 1001 data bytes hold 250 whole ones: data becomes 1000, the file is cut to
  // 44 + 1000 = 1044 and the RIFF size is 8 less, 1036. An alignment of 0 means no rounding and
  // must not be divided by: all 11 bytes stay, and the RIFF size is 69 - 8 = 61. The chunk of
  // 70000 bytes pushes "data" beyond the part that is searched.
  const std::vector<Case> cases{
      {"44-byte header, blocks of 4, 1001 data bytes", Wav(4, 1001), true, "", 1036, 1000, 1044, 36},
      {"odd chunk before data, no alignment", Wav(0, 11, 5), true, "", 36 + 14 + 11, 11, 36 + 14 + 8 + 11, 50},
      {"header only", Wav(4, 0), true, "", 36, 0, 44, 36},
      {"not RIFF", std::string("RIFX") + Wav(4, 10).substr(4), false, "not a WAV file", 0, 0, 0, 0},
      {"too short", std::string("RIFF"), false, "not a WAV file", 0, 0, 0, 0},
      {"data beyond the first 64 KiB", Wav(4, 10, 70000), false, "no data chunk", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder here;
    const fs::path path = here.path() / "x.wav";
    Put(path, *c.file);
    std::string error;
    EXPECT_EQ(recording_replication::RepairWavHeader(path, &error), c.ok);
    EXPECT_EQ(error, c.error);
    const std::string after = ReadWholeFile(path.string());
    if (!c.ok) {
      // A refused file keeps every byte, so a failed repair loses nothing that was copied.
      EXPECT_EQ(after, *c.file);
      continue;
    }
    EXPECT_EQ(after.size(), c.length);
    EXPECT_EQ(Le32At(after, 4), c.riff);
    // A chunk's size follows its four-letter name, hence the 4.
    EXPECT_EQ(Le32At(after, c.data_at + 4), c.data);
  }
  std::string error;
  TempFolder here;
  EXPECT_FALSE(recording_replication::RepairWavHeader(here.path() / "missing.wav", &error));
  // Only that there is a text: its wording is left open for a file that isn't there.
  EXPECT_FALSE(error.empty());
}

TEST(FinalizePartials, KeepsCopiesOfFilesBeingWritten) {
  TempFolder here;
  const fs::path root = here.path() / "rec";
  const fs::path videos = here.path() / "videos";
  // Both names are there for x.wav. The final one wins: it is not overwritten, and the partial
  // copy is left beside it.
  Put(root / "x.wav", "final");
  Put(root / "x.wav.partial", "partial");
  // A ".fetching" file is a whole fetch that never ended. It is deleted and not kept, as nothing
  // says how much of it is there.
  Put(root / "y.wav.fetching", "half");
  Put(root / "notes.txt.partial", "n");
  Put(root / "day" / "z.wav.partial", Wav(4, 1001));
  Put(root / "day" / "z.wav.time.json.partial", "{}");
  // Cut before its data chunk: no recording, so it stays aside.
  Put(root / "day" / "cut.wav.partial", Wav(4, 1001).substr(0, 30));
  // A video is renamed with its bytes as they are; the header repair is for WAV files.
  Put(videos / "v.webm.partial", "video");
  Put(videos / "v.mp4.fetching", "video");
  // A root that is a link to a folder: its copies are kept as well.
  const fs::path moved = here.path() / "moved";
  Put(here.path() / "disk" / "w.wav.partial", Wav(4, 1001));
  fs::create_directory_symlink(here.path() / "disk", moved);

  // The four kept are z.wav, its time sidecar, v.webm and w.wav below the linked root. Copies left
  // aside and deleted fetches don't count.
  EXPECT_EQ(recording_replication::FinalizePartials({root, moved}, videos), 4);
  EXPECT_EQ(fs::file_size(moved / "w.wav"), 1044u);
  EXPECT_FALSE(fs::exists(moved / "w.wav.partial"));
  EXPECT_EQ(Held(root / "x.wav"), "final");
  EXPECT_EQ(Held(root / "x.wav.partial"), "partial");
  EXPECT_FALSE(fs::exists(root / "y.wav.fetching"));
  EXPECT_FALSE(fs::exists(root / "y.wav"));
  EXPECT_EQ(Held(root / "notes.txt.partial"), "n");
  EXPECT_FALSE(fs::exists(root / "notes.txt"));
  // 1044 and not 1045 bytes: the copy's header was repaired on the way and its last unfinished
  // block cut off.
  EXPECT_EQ(fs::file_size(root / "day" / "z.wav"), 1044u);
  EXPECT_EQ(Held(root / "day" / "z.wav.time.json"), "{}");
  EXPECT_FALSE(fs::exists(root / "day" / "cut.wav"));
  EXPECT_EQ(Held(root / "day" / "cut.wav.partial"), Wav(4, 1001).substr(0, 30));
  EXPECT_EQ(Held(videos / "v.webm"), "video");
  EXPECT_FALSE(fs::exists(videos / "v.mp4.fetching"));
}

TEST(TranscriptFiles, SyncDecisions) {
  // Entries end at 900 and 1400 (lines) and at 1200 (a blank line, as a
  // subtitle cue ends).
  std::string active = Bytes(3000, 't');
  // A newline at index 899 ends a line at length 900. The pair at 1198 and 1199 makes a blank line
  // that ends at 1200, and 1399 ends a line at 1400. Bytes makes no newlines of its own, so these
  // are the only places a cut copy may end.
  active[899] = active[1198] = active[1199] = active[1399] = '\n';
  struct Case {
    const char* what;
    const char* path;
    std::uint64_t listed;
    std::optional<std::string> before;
    bool folder_there;
    std::optional<std::uint64_t> cut;
    // How many bytes beyond the listed size the active holds and sends.
    std::uint64_t grown;
    std::optional<std::string> after;
    int copied, following, failed;
    std::string error;
  };
  // With 1000 bytes held and 600 more received, the copy reaches 1600. Text goes back to the line
  // end at 1400, subtitles to the blank line at 1200. With only 100 more, the last line end is at
  // 900, inside what was held, so the copy stays at 1000 and is not shortened. When 3000 bytes
  // come for the 1000 asked, the surplus is dropped and the rest goes back to 900.
  const std::vector<Case> cases{
      {"missing: fetched whole", "day/a.txt", 3000, {}, false, {}, 0, active, 1, 0, 0, ""},
      {"shorter: extended in place", "day/a.txt", 3000, active.substr(0, 1000), false, {}, 0, active, 0, 1, 0, ""},
      {"as long: untouched", "day/a.txt", 1000, std::string(1000, 'x'), false, {}, 0, std::string(1000, 'x'), 0, 0, 0,
       ""},
      {"longer: untouched", "day/a.txt", 1, "xy", false, {}, 0, "xy", 0, 0, 0, ""},
      {"empty on the active: not created", "day/a.txt", 0, {}, false, {}, 0, {}, 0, 0, 0, ""},
      {"a folder here: skipped", "day/a.txt", 3000, {}, true, {}, 0, {}, 0, 0, 0, ""},
      {"cut: bytes kept to the last line end, not counted as copied", "day/a.txt", 3000, active.substr(0, 1000),
       false, 600, 0, active.substr(0, 1400), 0, 0, 1, "day/a.txt: got 600 of 2000 bytes"},
      {"cut subtitles: bytes kept to the last cue end", "day/a.srt", 3000, active.substr(0, 1000), false, 600, 0,
       active.substr(0, 1200), 0, 0, 1, "day/a.srt: got 600 of 2000 bytes"},
      {"cut before a line end: the copy as it was", "day/a.txt", 3000, active.substr(0, 1000), false, 100, 0,
       active.substr(0, 1000), 0, 0, 1, "day/a.txt: got 100 of 2000 bytes"},
      {"cut before its first line end: nothing kept", "day/a.txt", 3000, {}, false, 500, 0, {}, 0, 0, 1,
       "day/a.txt: got 500 of 3000 bytes"},
      {"cut subtitle timing, one document: none of it kept", "day/a.srt.time.json", 3000, {}, false, 1000, 0, {}, 0,
       0, 1, "day/a.srt.time.json: got 1000 of 3000 bytes"},
      {"sent past the length asked: no more than asked for written", "day/a.txt", 1000, {}, false, {}, 2000,
       active.substr(0, 900), 0, 0, 1, "day/a.txt: sent more than the 1000 bytes asked for"},
      {"refused path: skipped", "../a.txt", 3000, {}, false, {}, 0, {}, 0, 0, 0, ""},
      {"listed larger than any disk: refused before a byte", "day/a.txt", std::numeric_limits<std::uint64_t>::max(),
       {}, false, {}, 0, {}, 0, 0, 1, "not enough free space for day/a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder here;
    const fs::path folder = here.path() / "transcripts";
    // Normalised so that the refused "../a.txt" names the place outside the transcripts folder
    // where a copy would have landed; the check below then finds nothing there.
    const fs::path local = (folder / c.path).lexically_normal();
    FakeActive fake;
    audio_worker::MeshTranscriptFile& listed = fake.transcripts.emplace_back();
    listed.set_path(c.path);
    listed.set_size(c.listed);
    // An hour in the past, so that a copy left with its time of writing would show an age near 0
    // and not 3600 seconds.
    listed.set_modified_unix_ms(transcript_replication::NowUnixMs() - 3600000);
    // Only the listed bytes, unlike in the recordings test. For the huge listed size substr stops
    // at the 3000 there are.
    fake.contents[c.path] = active.substr(0, c.listed);
    if (c.cut) fake.cuts[c.path] = *c.cut;
    if (c.grown > 0) fake.grown[c.path] = active.substr(c.listed, c.grown);
    if (c.before) Put(local, *c.before);
    if (c.folder_there) fs::create_directories(local);
    fs::create_directories(folder);

    const auto report = transcript_replication::SyncFiles(fake.stub(), kCore, folder, kRunning, {});
    EXPECT_EQ(report.copied, c.copied);
    EXPECT_EQ(report.following, c.following);
    EXPECT_EQ(report.failed, c.failed);
    EXPECT_EQ(report.error, c.error);
    // Held would try to read the folder as a file, so that case is judged by the counts alone.
    if (!c.folder_there) {
      EXPECT_EQ(Held(local), c.after);
    }
    if (c.copied + c.following > 0) {
      // The active's modification time is kept (within a second).
      const auto age = fs::file_time_type::clock::now() - fs::last_write_time(local);
      EXPECT_NEAR(std::chrono::duration_cast<std::chrono::seconds>(age).count(), 3600, 1);
    }
  }
  FakeActive fake;
  EXPECT_EQ(transcript_replication::SyncFiles(fake.stub(), kCore, {}, kRunning, {}).error, "");
}

// The listing in pages of a number of bytes: a page holds the files whose
// entries fit, one more byte of room takes no more, one byte less takes one
// fewer; the page after the last path goes on from there; a single file
// larger than a page still goes. A standby follows the pages to the end.
TEST(TranscriptFiles, TheListingGoesPageByPage) {
  std::vector<audio_worker::MeshTranscriptFile> files;
  std::size_t entry = 0;
  // Paths of one length with equal sizes and times are encoded in equally many bytes, so the cases
  // below can give page sizes in multiples of one entry.
  for (const char* path : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) {
    auto& file = files.emplace_back();
    file.set_path(path);
    file.set_size(1000);
    file.set_modified_unix_ms(1700000000000);
    audio_worker::ListMeshTranscriptsResponse one;
    *one.add_files() = file;
    entry = one.ByteSizeLong();  // the same for each: tag, length, the entry
  }
  const auto paths = [](const audio_worker::ListMeshTranscriptsResponse& page) {
    std::string listed;
    for (const auto& file : page.files()) listed += file.path().substr(0, 1);
    return listed + (page.more() ? "+" : "");
  };
  struct Case {
    const char* after;
    std::size_t bytes;
    const char* listed;  // the first letters, "+" when more follow
  };
  // The mark is compared and need not be a listed path: after "b" comes b.txt, which sorts behind
  // it. After the last path the page is empty and says that nothing more follows. One byte of room
  // still gives a.txt, so a file larger than a page cannot stop the listing.
  const Case cases[] = {
      {"", 3 * entry, "abc+"},     {"", 3 * entry + 1, "abc+"}, {"", 3 * entry - 1, "ab+"},
      {"c.txt", 3 * entry, "de"},  {"b", 2 * entry, "bc+"},     {"e.txt", entry, ""},
      {"", 1, "a+"},               {"", 5 * entry, "abcde"},   {"", recording_replication::kMostListingBytes, "abcde"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.after) + " " + std::to_string(c.bytes));
    const auto page = transcript_replication::ListingPage(files, c.after, c.bytes);
    EXPECT_EQ(paths(page), c.listed);
    // The 2 bytes are the flag's tag and value, which come on top of the limit. max() allows for
    // the single file that goes though it is larger than the page.
    EXPECT_LE(page.ByteSizeLong(), std::max(c.bytes, entry) + 2) << "the files and the flag of more";
  }

  TempFolder here;
  const fs::path folder = here.path() / "transcripts";
  fs::create_directories(folder);
  FakeActive fake;
  fake.transcripts = files;
  for (const auto& file : files) fake.contents[file.path()] = Bytes(1000, file.path()[0]);
  // Five files at two a page: a and b, c and d, then e, hence the three pages expected below.
  fake.listing_page_bytes = 2 * entry;
  const auto report = transcript_replication::SyncFiles(fake.stub(), kCore, folder, kRunning, {});
  EXPECT_EQ(report.copied, 5);
  EXPECT_EQ(report.error, "");
  EXPECT_EQ(fake.listing_pages, 3);
  for (const auto& file : files) EXPECT_EQ(Held(folder / file.path()), Bytes(1000, file.path()[0])) << file.path();
}

// Without an event the entry has only its number and time. Such an entry moves a follower on but
// gives the journal nothing to keep.
audio_worker::ReplicatedTranscript Entry(std::uint64_t sequence, std::int64_t kept, bool with_event = true) {
  audio_worker::ReplicatedTranscript entry;
  entry.set_sequence(sequence);
  entry.set_kept_unix_ms(kept);
  if (with_event) entry.mutable_transcriber()->mutable_segment()->set_text("take " + std::to_string(sequence));
  return entry;
}

TEST(TranscriptFollow, PullsIntoTheLocalJournal) {
  // The journal reads this clock and not the system's, so whether an entry is too old does not
  // depend on when or how slowly the test runs.
  std::int64_t now = 10'000'000;
  transcript_replication::Journal journal([&] { return now; });
  int resets = 0;
  transcript_replication::Sink sink = transcript_replication::LocalSink(nullptr, nullptr, journal);
  // Copied before the sink's own is replaced: the wrapper counts and then calls this copy. Calling
  // sink.reset from within would call the wrapper again without end.
  const auto local_reset = sink.reset;
  sink.reset = [&] {
    ++resets;
    local_reset();
  };
  FakeActive fake;
  // Carried from step to step, as a follower carries it from pull to pull.
  transcript_replication::FollowState state;

  // The steps build on one another: each starts from the state, journal and count of resets the
  // one before left, so they can't be reordered or left out singly.
  struct Step {
    const char* what;
    std::string origin;
    bool restart;
    std::vector<audio_worker::ReplicatedTranscript> entries;
    std::uint64_t last_sequence;
    bool ok, restarted;
    int applied;
    std::string error;
    // The state and the local journal afterwards.
    std::string state_origin;
    std::uint64_t state_last;
    std::size_t journal_size;
    int resets;
  };
  // The first pull applies 3 entries but the journal holds 2, for entry 2 has no event. The second
  // skips entry 3, already had, and applies 4. An answer with no entries still moves the state to
  // 9. One without an origin changes nothing, although it brings an entry 10. The new origin "bb"
  // clears the journal and starts again at 1. The last entry counts as applied but is not kept;
  // its age, now less the smallest int64, would not fit in an int64.
  const std::vector<Step> steps{
      {"first pull starts over", "aa", true, {Entry(1, now), Entry(2, now, false), Entry(3, now)}, 3, true, true, 3,
       "", "aa", 3, 2, 1},
      {"same origin: only newer entries", "aa", false, {Entry(3, now), Entry(4, now)}, 4, true, false, 1, "", "aa", 4,
       3, 1},
      {"nothing new, later last sequence", "aa", false, {}, 9, true, false, 0, "", "aa", 9, 3, 1},
      {"no origin: unchanged", "", false, {Entry(10, now)}, 10, false, false, 0,
       "the active sent no transcript origin", "aa", 9, 3, 1},
      {"the active restarted", "bb", true, {Entry(1, now)}, 1, true, true, 1, "", "bb", 1, 1, 2},
      {"an entry kept at the earliest time there is: too old to keep", "bb", false,
       {Entry(2, std::numeric_limits<std::int64_t>::min())}, 2, true, false, 1, "", "bb", 2, 1, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    fake.journal_answer.Clear();
    fake.journal_answer.set_origin(s.origin);
    fake.journal_answer.set_restart(s.restart);
    for (const auto& entry : s.entries) *fake.journal_answer.add_entries() = entry;
    fake.journal_answer.set_last_sequence(s.last_sequence);
    // Pull changes the state, and the request has to be compared with what the state was before
    // it.
    const auto before = state;
    const auto result = transcript_replication::Pull(fake.stub(), kCore, state, 60000, sink, {});
    EXPECT_EQ(fake.asked.back().origin(), before.origin);
    EXPECT_EQ(fake.asked.back().after_sequence(), before.last_sequence);
    EXPECT_EQ(fake.asked.back().wait_ms(), 10000u);
    EXPECT_EQ(result.ok, s.ok);
    EXPECT_EQ(result.restarted, s.restarted);
    EXPECT_EQ(result.applied, s.applied);
    EXPECT_EQ(result.error, s.error);
    EXPECT_EQ(state.origin, s.state_origin);
    EXPECT_EQ(state.last_sequence, s.state_last);
    EXPECT_EQ(journal.Size(), s.journal_size);
    EXPECT_EQ(resets, s.resets);
  }
}

}  // namespace

// A standby whose disk is small (a 4 MiB tmpfs in a mount namespace of this
// test's own) takes nothing: each file is refused with the reason, no copy,
// ".partial" or ".fetching" appears, and a copy already held is kept as it was.
TEST(ReplicationFreeSpace, ASmallDiskTakesNothing) {
  // A mount namespace can't be had everywhere; the reason is then given as the skip's text and
  // nothing is mounted.
  if (const auto missing = orvex::testing::OwnMountNamespace(); !missing.empty()) GTEST_SKIP() << missing;
  TempFolder here;
  const fs::path small = here.path() / "small";
  fs::create_directories(small);
  // Declared after the temporary folder, and so destroyed before it, while the folder it is
  // mounted on still exists.
  const orvex::testing::TmpfsMount mounted(small, "4m");
  ASSERT_EQ(mounted.error(), "");

  FakeActive fake;
  const fs::path root = small / "rec";
  const fs::path whole = root / "a.wav";
  const fs::path followed = root / "b.wav";
  for (const auto& [path, in_progress] : {std::pair{whole, false}, std::pair{followed, true}}) {
    fake.recordings.emplace_back().set_path(path.string());
    // 3000 bytes would fit into 4 MiB, so the refusals below come from the space that has to stay
    // free and not from the size of the file.
    fake.recordings.back().set_size(3000);
    fake.recordings.back().set_in_progress(in_progress);
    fake.contents[path.string()] = Bytes(3000, 'r');
  }
  Put(Plus(followed, ".partial"), "held");
  const auto report = recording_replication::Sync(fake.stub(), kCore, {root}, small / "videos", kRunning, {});
  EXPECT_EQ(std::tie(report.copied, report.following, report.failed, report.bytes), std::make_tuple(0, 0, 2, 0u));
  // The report has room for one text though two files were refused; here it is that of the second
  // one listed.
  EXPECT_EQ(report.error, "not enough free space for b.wav");
  for (const char* suffix : {"", ".partial", ".fetching"}) EXPECT_FALSE(fs::exists(Plus(whole, suffix))) << suffix;
  EXPECT_FALSE(fs::exists(followed));
  EXPECT_EQ(Held(Plus(followed, ".partial")), "held");

  const fs::path transcripts = small / "transcripts";
  fs::create_directories(transcripts);
  fake.transcripts.emplace_back().set_path("day/notes.txt");
  fake.transcripts.back().set_size(3000);
  fake.contents["day/notes.txt"] = Bytes(3000, 't');
  const auto texts = transcript_replication::SyncFiles(fake.stub(), kCore, transcripts, kRunning, {});
  // Transcripts are refused in the same way, although they are fetched by a pass of their own.
  EXPECT_EQ(std::tie(texts.copied, texts.following, texts.failed), std::make_tuple(0, 0, 1));
  EXPECT_EQ(texts.error, "not enough free space for day/notes.txt");
  EXPECT_FALSE(fs::exists(transcripts / "day" / "notes.txt"));

  // A whole file (an audio or video file a standby fetches) is as large as
  // the active says in its first answer: refused before a byte is written.
  fake.contents["jingle.wav"] = Bytes(3000, 'j');
  audio_worker::FetchMeshFileRequest request;
  request.set_core_id(kCore);
  request.set_recording_path("jingle.wav");
  const fs::path fetching = small / "jingle.wav.fetching";
  std::uint64_t written = 0;
  std::string error;
  // Nothing was listed for this fetch, so the 3000 in the error text can only come from the
  // active's first message.
  EXPECT_FALSE(recording_replication::FetchRange(fake.stub(), request, 0, 0, fetching, 0, kRunning, {}, written, error));
  EXPECT_EQ(error, "not enough free space for its 3000 bytes");
  EXPECT_EQ(written, 0u);
  // Either no file or an empty one will do, as the file may have been opened before the size was
  // known.
  EXPECT_EQ(Held(fetching).value_or(""), "");
}
