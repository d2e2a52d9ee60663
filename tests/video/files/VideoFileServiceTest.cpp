// The video file service in process over a real gRPC channel, with the free
// space and the file-system clock injected: the upload table, the library
// listing and deletion, and the registry's validation, loading, reconcile and
// player controls on ffmpeg-made clips.

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <fstream>

#include "RpcServer/video/files/VideoFileService.h"
#include "config/SystemConfig.h"
#include "support/FreePort.h"
#include "support/WaitUntil.h"
#include "video_file.grpc.pb.h"
#include "video/files/VideoFiles.h"
#include "video/files/VideoFilesTestSupport.h"
#include "video/files/VideoLibrary.h"

namespace {

namespace library = orvex::video::library;
using orvex::video::VideoFiles;
using namespace std::chrono_literals;

// 1024 x 1024 x 1024 bytes, the reserve the free-space cases are built on: an upload announcing
// 1000 bytes goes ahead with 1000 + kGiB bytes free and is refused with one byte less.
constexpr std::int64_t kGiB = 1073741824;

// Runs the service behind a gRPC server that has no listening port, so calls come in through the
// in-process channel. The VideoFiles registry is one instance for the whole process and the
// library folder is shared too, so a test must leave both empty: session ids such as 5 and names
// such as clip.webm come back in several tests.
class VideoFileServiceTest : public ::testing::Test {
 protected:
  // Encodes the two source clips once for the suite. They lie outside the library folder, because
  // TearDown empties that folder after each test and because the tests need a target for links
  // that lead out of the library.
  static void SetUpTestSuite() {
    orvex::testing::VideoDataFolder();
    VideoFiles::Instance().UseConfig(*orvex::SystemConfig::inMemory(orvex::SystemConfigData{}));
    clip_ = new std::filesystem::path(orvex::testing::VideoDataFolder().path() / "clip-source.webm");
    // The upload test checks what is made here: 25 pictures, 320 wide, VP8 in WebM. Change the
    // arguments and those expectations together.
    ASSERT_TRUE(orvex::testing::MakeClip(*clip_, "320x240", 25, "-c:v libvpx -b:v 300k"));
    odd_clip_ = new std::filesystem::path(orvex::testing::VideoDataFolder().path() / "odd-source.webm");
    // Both sides are odd, 321 x 241, which the passthrough cases of the validation test depend on.
    ASSERT_TRUE(orvex::testing::MakeClip(*odd_clip_, "320x240", 25, "-vf scale=321:241 -c:v libvpx -b:v 300k"));
  }
  // Deleting a null pointer does nothing, so this also holds when an assertion ended
  // SetUpTestSuite before the second path was made.
  static void TearDownTestSuite() {
    delete clip_;
    delete odd_clip_;
  }

  void SetUp() override {
    VideoFiles::Instance().StopAll();
    // Both lambdas read the fixture's members when the service calls them, so a test can change
    // the free space or the clock after the service is built.
    service_ = std::make_unique<VideoFileService>(VideoFileService::Options{
        [this] { return free_bytes_.load(); }, [this] { return file_now_; }});
    grpc::ServerBuilder builder;
    builder.RegisterService(service_.get());
    // No port was added to the builder; InProcessChannel below is the way in, so parallel runs
    // can't collide on a port.
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = audio_worker::VideoFileService::NewStub(server_->InProcessChannel({}));
  }
  // Playback stops first, then Shutdown waits for the calls still running, and the folder is
  // emptied last, when neither a player nor an upload handler is using its files.
  void TearDown() override {
    VideoFiles::Instance().StopAll();
    server_->Shutdown();
    std::error_code ignored;
    // remove_all takes away a symbolic link and not what it points to, so the links some tests
    // make to clip_ don't cost the suite its source clip. The error code keeps a failed removal
    // from throwing out of TearDown.
    for (const auto& entry : std::filesystem::directory_iterator(library::Folder()))
      std::filesystem::remove_all(entry.path(), ignored);
  }

  // The tests fill this by position, so the order of the fields matters. A total_size of 0 stands
  // for an upload that announces no size, and send_nothing closes the stream without a single
  // message.
  struct Upload {
    std::string name;
    std::int64_t total_size = 0;
    std::string bytes;  // sent in pieces of 4096
    bool overwrite = false;
    bool send_nothing = false;
  };
  // Uploads in pieces and returns the service's answer. A refusal is expected in the response's
  // status and error while the gRPC status stays OK, so a transport error fails the test here and
  // not in the caller.
  audio_worker::UploadVideoFileResponse Send(const Upload& upload) {
    grpc::ClientContext context;
    audio_worker::UploadVideoFileResponse response;
    auto writer = stub_->UploadVideoFile(&context, &response);
    if (!upload.send_nothing) {
      std::size_t at = 0;
      bool first = true;
      // The body runs once even for empty bytes, so a name without data still reaches the service.
      // The name, size, overwrite flag and user data go in the first message alone.
      do {
        audio_worker::UploadVideoFileRequest request;
        if (first) {
          request.set_file_name(upload.name);
          request.set_total_size(upload.total_size);
          request.set_overwrite(upload.overwrite);
          request.set_user_data(7);
        }
        // 5000 bytes go out as 4096 and then 904. The template argument is spelled out because the
        // literal is an int and the remainder a size_t.
        const std::size_t n = std::min<std::size_t>(4096, upload.bytes.size() - at);
        request.set_data(upload.bytes.substr(at, n));
        at += n;
        first = false;
        // Write turns false once the server has ended the call, as it may on refusing an early
        // message. That is no failure of the test: Finish still brings the answer.
        if (!writer->Write(request)) break;
      } while (at < upload.bytes.size());
    }
    // The half-close tells the service that the data is complete. The response is filled in by the
    // time Finish returns, so it must not be read before.
    writer->WritesDone();
    const grpc::Status status = writer->Finish();
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }
  static std::string ClipBytes() {
    std::ifstream in(*clip_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Returns bare file names, so a caller that wants to open or measure a part file has to put
  // library::Folder() in front.
  static std::vector<std::string> PartFiles() {
    std::vector<std::string> parts;
    for (const auto& entry : std::filesystem::directory_iterator(library::Folder()))
      if (entry.path().filename().string().starts_with(".upload-")) parts.push_back(entry.path().filename());
    return parts;
  }

  static std::filesystem::path* clip_;
  static std::filesystem::path* odd_clip_;  // a size no encoder of 4:2:0 takes
  // With -1 no upload in these tests is refused for space, not even the one announcing 32 GiB.
  // Atomic because the test thread writes it and the server's threads read it.
  std::atomic<std::int64_t> free_bytes_{-1};
  // Taken once when the fixture is built, so the service's clock stands still unless a test moves
  // it. It is a plain value: set it before the call that reads it.
  std::filesystem::file_time_type file_now_ = std::filesystem::file_time_type::clock::now();
  // Members are destroyed in reverse order: the stub, then the server, then the service the server
  // holds a bare pointer to. Keep the service above the server.
  std::unique_ptr<VideoFileService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<audio_worker::VideoFileService::Stub> stub_;
};

// Static members that aren't inline need a definition outside the class; both are null until
// SetUpTestSuite fills them.
std::filesystem::path* VideoFileServiceTest::clip_ = nullptr;
std::filesystem::path* VideoFileServiceTest::odd_clip_ = nullptr;

TEST_F(VideoFileServiceTest, UploadsAnswerWithTheirSentenceAndLeaveNoPartFile) {
  // A folder under a valid video name, for the case that the name is taken by something that isn't
  // a file.
  std::filesystem::create_directories(library::Folder() / "folder.mp4");
  const std::string too_large = "the file is larger than 32768 MiB";
  struct Case {
    const char* what;
    Upload upload;
    std::int64_t free_bytes;
    audio_worker::AudioActionStatus status;
    std::string error;
  };
  // The limit is 32768 x 1048576 = 34359738368 bytes. Announcing just that passes the size check,
  // so the upload fails later for stopping at 5 bytes, while one byte more fails at once. The
  // margin pair works the same way: enough space shows as the later "stopped after 900" sentence.
  // With no size announced the margin alone is asked for. The long name is 117 + 4 = 121 bytes,
  // one over the limit.
  const Case cases[] = {
      {"no message", {"", 0, "", false, true}, -1, audio_worker::AUDIO_ACTION_STATUS_INVALID, "no file was sent"},
      {"32 GiB announced", {"big.mp4", 34359738368, "12345"}, -1, audio_worker::AUDIO_ACTION_STATUS_INVALID,
       "the upload stopped after 5 of 34359738368 bytes"},
      {"one more", {"big.mp4", 34359738369, "12345"}, -1, audio_worker::AUDIO_ACTION_STATUS_INVALID, too_large},
      {"negative", {"big.mp4", -1, "12345"}, -1, audio_worker::AUDIO_ACTION_STATUS_INVALID, too_large},
      {"more than announced", {"a.mp4", 1000, std::string(1001, 'x')}, -1, audio_worker::AUDIO_ACTION_STATUS_INVALID,
       "more data arrived than the 1000 bytes announced"},
      {"fewer than announced", {"a.mp4", 1000, std::string(900, 'x')}, -1, audio_worker::AUDIO_ACTION_STATUS_INVALID,
       "the upload stopped after 900 of 1000 bytes"},
      {"free space at the margin", {"a.mp4", 1000, std::string(900, 'x')}, 1000 + kGiB,
       audio_worker::AUDIO_ACTION_STATUS_INVALID, "the upload stopped after 900 of 1000 bytes"},
      {"one byte below the margin", {"a.mp4", 1000, std::string(900, 'x')}, 1000 + kGiB - 1,
       audio_worker::AUDIO_ACTION_STATUS_FAIL, "not enough free disk space on the core for a.mp4"},
      {"no size announced, the volume below the margin", {"a.mp4", 0, std::string(900, 'x')}, kGiB - 1,
       audio_worker::AUDIO_ACTION_STATUS_FAIL, "not enough free disk space on the core for a.mp4"},
      {"a folder at the name", {"folder.mp4", 0, "x"}, -1, audio_worker::AUDIO_ACTION_STATUS_INVALID,
       "folder.mp4 is already on this core"},
      {"121 bytes", {std::string(117, 'a') + ".mp4", 0, "x"}, -1, audio_worker::AUDIO_ACTION_STATUS_INVALID,
       "the file name is longer than 120 characters"},
      {"clip.avi", {"clip.avi", 0, "x"}, -1, audio_worker::AUDIO_ACTION_STATUS_INVALID,
       "only .mp4, .m4v, .mov, .mkv and .webm files can be played"},
      {".hidden.mp4", {".hidden.mp4", 0, "x"}, -1, audio_worker::AUDIO_ACTION_STATUS_INVALID,
       "the file name can't start with a dot or start or end with a space"},
      {"a/b.mp4", {"a/b.mp4", 0, "x"}, -1, audio_worker::AUDIO_ACTION_STATUS_INVALID,
       "the file name can only use letters, digits, spaces and . _ - ( )"},
  };
  for (const Case& c : cases) {
    // Set before Send, since the service asks for the free space while it handles the upload.
    free_bytes_ = c.free_bytes;
    const auto response = Send(c.upload);
    EXPECT_EQ(response.status(), c.status) << c.what;
    EXPECT_EQ(response.error(), c.error) << c.what;
    // Without a first message the service has no user data to return, so the field keeps its
    // protobuf default of 0.
    EXPECT_EQ(response.user_data(), c.upload.send_nothing ? 0 : 7) << c.what;
    // Checked without waiting: the part file has to be gone by the time the client holds the
    // answer.
    EXPECT_TRUE(PartFiles().empty()) << c.what;
  }
  // Not a video: the probe's sentence.
  free_bytes_ = -1;
  // No size is announced, so the byte count can't be the reason for the refusal and the content
  // decides. The name is valid and free, which lets the upload get as far as the probe.
  const auto junk = Send({"junk.mkv", 0, std::string(5000, 'j')});
  EXPECT_EQ(junk.status(), audio_worker::AUDIO_ACTION_STATUS_INVALID);
  EXPECT_TRUE(junk.error().starts_with("junk.mkv: ")) << junk.error();
  EXPECT_FALSE(std::filesystem::exists(library::Folder() / "junk.mkv"));
}

// The age limit lies between the two files: 6 x 3600 + 1 = 21601 seconds is old enough to be
// cleared, five hours is not.
TEST_F(VideoFileServiceTest, AnUploadClearsOnlyAbandonedPartFiles) {
  const auto folder = library::Folder();
  // The service's clock is moved 100 hours ahead and the files are dated from it. By the real
  // clock both would lie in the future, so the old one is cleared only if its age is taken from
  // the injected clock.
  file_now_ = std::filesystem::file_time_type::clock::now() + std::chrono::hours(100);
  // The temporary stream closes at the end of the statement, so the write is over before
  // last_write_time sets the date below.
  std::ofstream(folder / ".upload-7-1.part") << "old";
  std::ofstream(folder / ".upload-7-2.part") << "recent";
  std::filesystem::last_write_time(folder / ".upload-7-1.part", file_now_ - std::chrono::seconds(6 * 3600 + 1));
  std::filesystem::last_write_time(folder / ".upload-7-2.part", file_now_ - std::chrono::hours(5));
  // This upload fails itself, with 5 of 10 bytes, and its answer is not looked at: receiving it is
  // enough to clear old part files.
  Send({"a.mp4", 10, "12345"});
  EXPECT_FALSE(std::filesystem::exists(folder / ".upload-7-1.part"));
  EXPECT_TRUE(std::filesystem::exists(folder / ".upload-7-2.part"));
}

// A client that sent a whole playable clip without announcing its size, then
// cancelled the call instead of closing its side, stores nothing.
TEST_F(VideoFileServiceTest, ACancelledUploadStoresNothing) {
  const std::string bytes = ClipBytes();
  grpc::ClientContext context;
  audio_worker::UploadVideoFileResponse response;
  auto writer = stub_->UploadVideoFile(&context, &response);
  audio_worker::UploadVideoFileRequest request;
  request.set_file_name("cancelled.webm");
  // The whole clip in one message and no total size: neither the byte count nor the probe could
  // give a reason to refuse it, so the cancellation alone has to keep it out of the library.
  request.set_data(bytes);
  ASSERT_TRUE(writer->Write(request));
  // Every byte is in the part file before the call is cancelled.
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] {
        const auto parts = PartFiles();
        // The part file may vanish between the listing and the size query. With an error code
        // file_size then returns its maximum value, which doesn't match, instead of throwing.
        std::error_code error;
        return parts.size() == 1 && std::filesystem::file_size(library::Folder() / parts[0], error) == bytes.size();
      },
      5s));
  context.TryCancel();
  // The client sees CANCELLED without waiting for the handler to end, so the part file may still
  // be there at this point. That is why the next check waits for it to go.
  EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(orvex::testing::WaitUntil([] { return PartFiles().empty(); }, 5s));
  EXPECT_FALSE(std::filesystem::exists(library::Folder() / "cancelled.webm"));
}

TEST_F(VideoFileServiceTest, AClipIsUploadedListedPlayedAndNotReplacedWhilePlaying) {
  const std::string bytes = ClipBytes();
  auto uploaded = Send({"clip.webm", static_cast<std::int64_t>(bytes.size()), bytes});
  ASSERT_EQ(uploaded.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << uploaded.error();
  EXPECT_EQ(uploaded.error(), "");
  EXPECT_EQ(uploaded.file().file_name(), "clip.webm");
  EXPECT_EQ(uploaded.file().container(), "WebM");
  EXPECT_EQ(uploaded.file().codec(), audio_worker::VIDEO_CODEC_VP8);
  EXPECT_EQ(uploaded.file().size_bytes(), static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(uploaded.file().frames(), 25u);
  EXPECT_TRUE(uploaded.file().can_decode());

  // The folder now holds four entries and the listing must show two. The text file is shown with
  // an error, while the part file and the link that leads outside are left out.
  std::ofstream(library::Folder() / "notes.txt") << "notes";
  std::ofstream(library::Folder() / ".upload-1-1.part") << "part";
  // A link that leads out of the library is none of its files.
  std::filesystem::create_symlink(*clip_, library::Folder() / "elsewhere.webm");
  {
    grpc::ClientContext context;
    audio_worker::GetVideoLibraryResponse listing;
    ASSERT_TRUE(stub_->GetVideoLibrary(&context, {}, &listing).ok());
    ASSERT_EQ(listing.files_size(), 2);
    EXPECT_EQ(listing.files(0).file_name(), "clip.webm");
    EXPECT_EQ(listing.files(0).format().width(), 320u);
    EXPECT_EQ(listing.files(1).file_name(), "notes.txt");
    EXPECT_EQ(listing.files(1).error(), "not a video file");
    EXPECT_FALSE(listing.files(1).can_decode());
    EXPECT_EQ(listing.max_upload_bytes(), 34359738368);
  }

  // Loaded for playback: neither replaced nor deleted.
  audio_worker::AddVideoFilesRequest add;
  // The file repeats, so it stays in playback through the refusals below, however long they take
  // on a slow machine.
  auto* file = add.add_files();
  file->set_session_id(5);
  file->set_file_name("clip.webm");
  file->set_auto_play(true);
  file->set_repeat(true);
  // This record has no session id. It is refused at its own index, and the good record before it
  // still loads.
  auto* bad = add.add_files();
  bad->set_file_name("clip.webm");
  {
    grpc::ClientContext context;
    audio_worker::VideoFileActionResponse response;
    ASSERT_TRUE(stub_->AddVideoFiles(&context, add, &response).ok());
    ASSERT_EQ(response.status_size(), 2);
    EXPECT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << response.errors(0);
    EXPECT_EQ(response.status(1), audio_worker::AUDIO_ACTION_STATUS_INVALID);
    EXPECT_EQ(response.errors(1), "a video file needs a session id");
  }
  // Overwrite is set, so the refusal comes from the file being in use and not from the name being
  // taken.
  const auto replaced = Send({"clip.webm", 0, std::string(bytes), true});
  EXPECT_EQ(replaced.status(), audio_worker::AUDIO_ACTION_STATUS_INVALID);
  EXPECT_EQ(replaced.error(), "clip.webm is loaded for playback; remove it from playback before replacing it");
  {
    grpc::ClientContext context;
    audio_worker::DeleteVideoLibraryFileRequest request;
    request.set_file_name("clip.webm");
    request.set_user_data(3);
    audio_worker::DeleteVideoLibraryFileResponse response;
    ASSERT_TRUE(stub_->DeleteVideoLibraryFile(&context, request, &response).ok());
    EXPECT_EQ(response.user_data(), 3);
    EXPECT_EQ(response.error(), "clip.webm is loaded for playback; remove it from playback first");
  }
  EXPECT_EQ(std::filesystem::file_size(library::Folder() / "clip.webm"), bytes.size());
  // The player goes on after the refused replacement and deletion: its picture count still has to
  // reach 3.
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [] { return VideoFiles::Instance().Files(true).at(0).live_status().pictures() >= 3; }, 10s));

  // Play 5 and 9: only 5 is loaded.
  {
    grpc::ClientContext context;
    audio_worker::VideoFileIdsRequest ids;
    ids.add_session_ids(5);
    ids.add_session_ids(9);
    audio_worker::VideoFileActionResponse response;
    ASSERT_TRUE(stub_->PlayVideoFiles(&context, ids, &response).ok());
    EXPECT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    EXPECT_EQ(response.status(1), audio_worker::AUDIO_ACTION_STATUS_FAIL);
    EXPECT_EQ(response.errors(0), "");
    EXPECT_EQ(response.errors(1), "no video file 9");
  }
  // Removed from playback, it can be replaced, then deleted.
  EXPECT_TRUE(VideoFiles::Instance().Stop(5));
  EXPECT_FALSE(VideoFiles::Instance().Stop(5));
  const auto again = Send({"clip.webm", 0, std::string(bytes), true});
  EXPECT_EQ(again.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << again.error();
  // Refused at the first message (a client that kept writing past the
  // reply would only fill the transport's window).
  const auto refused = Send({"clip.webm", 0, "x", false});
  EXPECT_EQ(refused.error(), "clip.webm is already on this core");
  // The same name twice on purpose: the first pass deletes the file, the second has to be told
  // that it is not on this core.
  for (const char* name : {"clip.webm", "clip.webm"}) {
    grpc::ClientContext context;
    audio_worker::DeleteVideoLibraryFileRequest request;
    request.set_file_name(name);
    audio_worker::DeleteVideoLibraryFileResponse response;
    ASSERT_TRUE(stub_->DeleteVideoLibraryFile(&context, request, &response).ok());
    if (std::filesystem::exists(library::Folder() / "clip.webm") || response.status() == 1) {
      EXPECT_EQ(response.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << response.error();
    } else {
      EXPECT_EQ(response.error(), "clip.webm is not on this core");
    }
  }
}

// A deletion or a replacement that comes while a load has probed and opened
// the file, before the load is registered, finds the file in use: the load
// goes on with the file it opened and the library keeps it.
TEST_F(VideoFileServiceTest, AFileBeingLoadedIsNeitherDeletedNorReplaced) {
  const std::string bytes = ClipBytes();
  ASSERT_EQ(Send({"clip.webm", static_cast<std::int64_t>(bytes.size()), bytes}).status(),
            audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  const auto remove = [this] {
    grpc::ClientContext context;
    audio_worker::DeleteVideoLibraryFileRequest request;
    request.set_file_name("clip.webm");
    audio_worker::DeleteVideoLibraryFileResponse response;
    EXPECT_TRUE(stub_->DeleteVideoLibraryFile(&context, request, &response).ok());
    return response;
  };
  audio_worker::DeleteVideoLibraryFileResponse deleted;
  audio_worker::UploadVideoFileResponse replaced;
  // The hook runs inside Start, between opening the file and registering it. Both requests go
  // through the service on the server's threads while Start waits here, so Start must not hold a
  // lock they need, or this test would hang.
  VideoFiles::Instance().SetOpenedHook([&](const audio_worker::VideoFile&) {
    deleted = remove();
    replaced = Send({"clip.webm", 0, std::string(bytes), true});
  });
  audio_worker::VideoFile file;
  file.set_session_id(5);
  file.set_file_name("clip.webm");
  std::string error;
  const int loaded = VideoFiles::Instance().Start(file, error);
  // The hook refers to locals of this test. It is cleared before the assertion below, which could
  // leave the function and let a later load call into variables that are gone.
  VideoFiles::Instance().SetOpenedHook({});
  ASSERT_EQ(loaded, audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << error;
  EXPECT_EQ(deleted.status(), audio_worker::AUDIO_ACTION_STATUS_INVALID);
  EXPECT_EQ(deleted.error(), "clip.webm is loaded for playback; remove it from playback first");
  EXPECT_EQ(replaced.status(), audio_worker::AUDIO_ACTION_STATUS_INVALID);
  EXPECT_EQ(replaced.error(), "clip.webm is loaded for playback; remove it from playback before replacing it");
  EXPECT_EQ(std::filesystem::file_size(library::Folder() / "clip.webm"), bytes.size());
  EXPECT_TRUE(PartFiles().empty());

  // A refused load and an unloaded file leave the name free again.
  audio_worker::VideoFile refused = file;
  refused.set_session_id(5);
  EXPECT_EQ(VideoFiles::Instance().Start(refused, error), audio_worker::AUDIO_ACTION_STATUS_INVALID);
  EXPECT_EQ(error, "video file 5 is already loaded");
  EXPECT_TRUE(VideoFiles::Instance().Stop(5));
  // The name is free only if the refused load gave back its own hold on the file as well as the
  // stopped one. A hold left behind would also make the upload and the deletion below fail.
  EXPECT_FALSE(VideoFiles::Instance().UsesFile("clip.webm"));
  const auto again = Send({"clip.webm", 0, std::string(bytes), true});
  EXPECT_EQ(again.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << again.error();
  EXPECT_EQ(remove().status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(library::Folder() / "clip.webm"));
}

TEST_F(VideoFileServiceTest, RecordsAreValidatedLoadedAndReconciled) {
  // Copied straight into the folder, past the upload, since this test is about records and not
  // about how files arrive.
  std::filesystem::copy_file(*clip_, library::Folder() / "clip.webm");
  std::filesystem::create_directories(library::Folder() / "folder.mkv");
  // Two links with different fates: the first leads out of the library and its record is refused,
  // the second has a relative target, resolved in the library folder itself, and is accepted.
  std::filesystem::create_symlink(*clip_, library::Folder() / "elsewhere.webm");
  std::filesystem::create_symlink("clip.webm", library::Folder() / "alias.webm");
  const auto record = [](std::uint32_t id, const std::string& name) {
    audio_worker::VideoFile file;
    file.set_session_id(id);
    file.set_file_name(name);
    return file;
  };
  struct Case {
    audio_worker::VideoFile file;
    std::string error;
  };
  auto vc2 = record(3, "clip.webm");
  vc2.set_send_codec(audio_worker::VIDEO_CODEC_H264);
  vc2.mutable_send_format()->set_width(1280);
  vc2.mutable_send_format()->set_height(720);
  auto no_destination_port = record(4, "clip.webm");
  no_destination_port.add_destination_addresses()->set_ip_address("127.0.0.1");
  // A file of a size no encoder takes is sent as it is; a size of the
  // record's own asks for an encoder and is judged as any sent format.
  std::filesystem::copy_file(*odd_clip_, library::Folder() / "odd.webm");
  const int port = orvex::testing::FreePort();
  // Builds a record for the odd-sized clip with a destination, so that its send format matters. A
  // width and height of 0 mean that the record asks for no size of its own.
  const auto sent = [&](std::uint32_t id, std::uint32_t width, std::uint32_t height) {
    audio_worker::VideoFile file = record(id, "odd.webm");
    auto* destination = file.add_destination_addresses();
    destination->set_ip_address("127.0.0.1");
    destination->set_port(port);
    file.mutable_send_format()->set_width(width);
    file.mutable_send_format()->set_height(height);
    return file;
  };
  // The first row has two faults, id 0 and an absent file, and must be told of the id, so that
  // check comes first. In the last three rows 0 x 0 and 321 x 241 both amount to the file's own
  // size and need no encoder, while 161 x 121 would need one and fails for its odd width.
  for (const Case& c : {Case{record(0, "missing.mp4"), "a video file needs a session id"},
                        Case{record(1, "missing.mp4"), "missing.mp4 is not in this core's video library"},
                        Case{record(2, "folder.mkv"), "folder.mkv: this is a folder, not a file"},
                        Case{record(2, "elsewhere.webm"), "elsewhere.webm is not in this core's video library"},
                        Case{record(2, "alias.webm"), ""},
                        Case{record(2, "clip.avi"), "only .mp4, .m4v, .mov, .mkv and .webm files can be played"},
                        Case{sent(9, 0, 0), ""},
                        Case{sent(9, 321, 241), ""},
                        Case{sent(9, 161, 121), "the width must be even for chroma subsampled video"}}) {
    EXPECT_EQ(VideoFiles::ValidationError(c.file, nullptr), c.error) << c.file.file_name() << " " << c.file.send_format().width();
  }
  // Passthrough keeps the file's own format; a new size asks for transcoding
  // and the sender carries the send format unchanged.
  orvex::video::VideoFileInfo info;
  auto same = record(6, "clip.webm");
  same.set_send_codec(audio_worker::VIDEO_CODEC_VP8);
  // Must run before OutboundFor: besides judging the record it fills info, from which the leg
  // takes the file's width of 320. The loop above passes a null pointer because it needs the
  // sentence alone.
  EXPECT_EQ(VideoFiles::ValidationError(same, &info), "");
  auto leg = VideoFiles::OutboundFor(same, info);
  EXPECT_EQ(leg.codec(), audio_worker::VIDEO_CODEC_VP8);
  EXPECT_EQ(leg.format().width(), 320u);
  EXPECT_EQ(leg.source().kind(), audio_worker::VIDEO_SOURCE_FILE);
  EXPECT_EQ(leg.source().session_id(), 6u);
  same.mutable_send_format()->set_width(160);
  same.mutable_send_format()->set_height(120);
  leg = VideoFiles::OutboundFor(same, info);
  EXPECT_EQ(leg.format().width(), 160u);
  // The record set a width and height but no rate, and the leg keeps the rate at 0 instead of
  // taking the file's.
  EXPECT_EQ(leg.format().fps_num(), 0u);

  // The file's own sender passes the odd pictures through.
  auto odd = sent(9, 0, 0);
  odd.set_auto_play(true);
  std::string odd_error;
  ASSERT_EQ(VideoFiles::Instance().Start(odd, odd_error), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << odd_error;
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [] { return VideoFiles::Instance().Files(true).at(0).live_status().outbound().pictures() > 0; }, 10s));
  // Read after the wait above, once the sender has put out a picture.
  EXPECT_TRUE(VideoFiles::Instance().Files(true).at(0).live_status().outbound().passthrough());
  EXPECT_TRUE(VideoFiles::Instance().Stop(9));

  google::protobuf::RepeatedPtrField<audio_worker::VideoFile> list;
  *list.Add() = record(7, "clip.webm");
  *list.Add() = record(8, "clip.webm");
  // Nothing is loaded at this point, so reconciling has to load both records. They share one
  // library file under two ids, which is allowed.
  EXPECT_TRUE(VideoFiles::Instance().Reconcile(list));
  std::string error;
  // Shows that Reconcile loaded file 7, since starting it again is refused as a duplicate id.
  EXPECT_EQ(VideoFiles::Instance().Start(record(7, "clip.webm"), error), audio_worker::AUDIO_ACTION_STATUS_INVALID);
  EXPECT_EQ(error, "video file 7 is already loaded");
  // The records don't ask for auto play, so a loaded file stands still until it is told to play.
  ASSERT_TRUE(VideoFiles::Instance().Play(7));
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [] { return VideoFiles::Instance().Files(true).at(0).live_status().pictures() > 0; }, 10s));
  // The same list again touches nothing: file 7 keeps its count.
  EXPECT_TRUE(VideoFiles::Instance().Reconcile(list));
  EXPECT_GT(VideoFiles::Instance().Files(true).at(0).live_status().pictures(), 0u);
  EXPECT_TRUE(VideoFiles::Instance().UsesFile("clip.webm"));
  // File names are compared with regard to case.
  EXPECT_FALSE(VideoFiles::Instance().UsesFile("Clip.webm"));
  // Files 7 and 8 have no destination, so they add no outbound leg although both are loaded.
  EXPECT_TRUE(VideoFiles::Instance().OutboundLegs().empty());
  // A changed record reloads: its counts start again.
  list.Mutable(0)->set_provisioned_at(99);
  EXPECT_TRUE(VideoFiles::Instance().Reconcile(list));
  // Without auto play the reloaded file doesn't start by itself, so the count stays at 0 and this
  // check can't race with the player.
  EXPECT_EQ(VideoFiles::Instance().Files(true).at(0).live_status().pictures(), 0u);
  EXPECT_EQ(VideoFiles::Instance().Files(false).at(0).provisioned_at(), 99);
  // An empty list unloads what is loaded; player calls for an id that is gone, such as the Seek
  // below, then return false.
  EXPECT_TRUE(VideoFiles::Instance().Reconcile({}));
  EXPECT_TRUE(VideoFiles::Instance().Files(false).empty());
  EXPECT_FALSE(VideoFiles::Instance().Seek(7, 100));
}

}  // namespace
