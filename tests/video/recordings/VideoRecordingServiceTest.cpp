// The service in this process, over an in-process channel, while a recorder
// of its registry writes pictures published here: the file being written is
// listed as in progress and can be neither downloaded nor deleted; once the
// recording stops it lists with its probe and downloads whole.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "RpcServer/video/recordings/VideoRecordingServiceFactory.h"
#include "support/PrivateMounts.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "video/core/AnnexB.h"
#include "video/core/VideoChannelRegistry.h"
#include "video/recordings/VideoRecordings.h"
#include "video_recording.grpc.pb.h"

namespace orvex::video {
namespace {

using testing::RunShellCommand;
using testing::ShellQuoted;

// The steps below share one service, one folder and recording 51, and each relies on what the step
// before left behind: the file refused while it is being written is the same one that is later
// probed and downloaded whole.
TEST(VideoRecordingServiceInProcess, TheFileBeingWrittenIsInProgress) {
  // A mount namespace of this process's own, taken before any thread starts
  // (the server's threads share it), for a file whose reads fail.
  const bool own_mounts = testing::OwnMountNamespace().empty();
  testing::TempFolder folder;
  const auto source = folder.path() / "source.h264";
  // The access unit delimiters (aud=1) let the loop below find where each picture begins. Without
  // B-frames (-bf 0) the pictures are stored in display order, so timestamps that rise with the
  // index fit them.
  ASSERT_EQ(RunShellCommand("ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 25 -pix_fmt yuv420p "
                            "-c:v libx264 -bf 0 -x264-params aud=1 -f h264 " + ShellQuoted(source.string()))
                .code,
            0);
  std::ifstream in(source, std::ios::binary);
  const Bytes stream{std::istreambuf_iterator<char>(in), {}};
  std::vector<EncodedPicture> pictures;
  for (const NalView& unit : SplitAnnexB(stream.data(), stream.size())) {
    // The low five bits of the first byte are the H.264 unit type, and 9 is the delimiter that
    // opens a picture. The empty check gives the first unit a picture even if it is no delimiter,
    // so back() below is valid.
    if ((unit.data[0] & 0x1F) == 9 || pictures.empty()) pictures.emplace_back().codec = Codec::kH264;
    // The split units begin at their header byte, so each gets a four-byte start code put back and
    // the picture is an Annex B stream again.
    const std::uint8_t start[] = {0, 0, 0, 1};
    pictures.back().data.insert(pictures.back().data.end(), start, start + 4);
    pictures.back().data.insert(pictures.back().data.end(), unit.data, unit.data + unit.size);
  }
  // This waits until the pictures are complete, because the check looks through all the units of a
  // picture.
  for (auto& picture : pictures) picture.keyframe = H264IsKeyframe(picture.data.data(), picture.data.size());

  const auto recordings_folder = folder.path() / "video-recordings";
  // The registry is one instance for the whole process, so the folder is set before the service
  // can start a recording in it.
  VideoRecordings::Instance().UseFolder(recordings_folder);
  // Declared before the server and so destroyed after it: gRPC needs a registered service to
  // outlive its server.
  const auto service = MakeVideoRecordingService();
  grpc::ServerBuilder builder;
  builder.RegisterService(service.get());
  // No listening port is added; the in-process channel is the one way in.
  const auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  const auto stub = audio_worker::VideoRecordingService::NewStub(server->InProcessChannel({}));

  audio_worker::AddVideoRecordingsRequest add;
  auto* recording = add.add_recordings();
  recording->set_session_id(51);
  recording->set_recording_name("Live");
  recording->mutable_source()->set_kind(audio_worker::VIDEO_SOURCE_INBOUND_STREAM);
  recording->mutable_source()->set_session_id(51);
  recording->set_container(audio_worker::VIDEO_RECORDING_CONTAINER_MKV);
  // No start call follows, so adding the recording has to start it.
  recording->set_auto_start(true);
  audio_worker::VideoRecordingActionResponse added;
  grpc::ClientContext add_context;
  ASSERT_TRUE(stub->AddVideoRecordings(&add_context, add, &added).ok());
  ASSERT_EQ(added.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);

  // The recording's source names inbound session 51, so pictures published under this channel name
  // are the ones it records.
  const auto channel = VideoChannelRegistry::Instance().Acquire(InboundChannelName(51));
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    // 3600 ticks of the 90 kHz video clock are one picture at 25 a second; the last of 25 pictures
    // gets 24 * 3600 = 86400.
    pictures[i].timestamp = static_cast<std::uint32_t>(i) * 3600;
    channel->PublishEncoded(pictures[i]);
  }
  // Each call makes a new context, since gRPC does not allow a client context to be used twice.
  auto list = [&] {
    audio_worker::GetRecordedVideoFilesResponse files;
    grpc::ClientContext context;
    EXPECT_TRUE(stub->GetRecordedVideoFiles(&context, google::protobuf::Empty(), &files).ok());
    return files;
  };
  audio_worker::GetRecordedVideoFilesResponse files;
  // The file may appear some time after the pictures were published. 5000 waits of 200
  // microseconds give it at least a second.
  for (int wait = 0; wait < 5000; ++wait) {
    files = list();
    if (files.files_size() == 1) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_EQ(files.files_size(), 1);
  const std::string name = files.files(0).file_name();
  EXPECT_TRUE(files.files(0).in_progress());
  EXPECT_EQ(files.files(0).session_id(), 51u);
  EXPECT_EQ(files.files(0).container(), "");  // not probed while written

  // The lambda captures this by reference, so later steps choose another file by assigning it
  // before they call.
  std::string name_for_download = name;
  auto download = [&](std::vector<std::size_t>* sizes) {
    audio_worker::RecordedVideoFileRequest request;
    request.set_file_name(name_for_download);
    grpc::ClientContext context;
    auto reader = stub->DownloadRecordedVideoFile(&context, request);
    audio_worker::RecordedVideoFileChunk chunk;
    while (reader->Read(&chunk)) sizes->push_back(chunk.data().size());
    // Read also returns false when the stream breaks off, so only this status tells a whole file
    // from a failed one.
    return reader->Finish();
  };
  std::vector<std::size_t> sizes;
  const grpc::Status refused = download(&sizes);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error_message(), name + " is still being recorded; stop the recording or wait for the next file");
  audio_worker::RecordedVideoFileRequest request;
  request.set_file_name(name);
  audio_worker::DeleteRecordedVideoFileResponse deleted;
  grpc::ClientContext delete_context;
  // Unlike the download, a refused delete is a successful call whose answer carries the status and
  // the reason.
  ASSERT_TRUE(stub->DeleteRecordedVideoFile(&delete_context, request, &deleted).ok());
  EXPECT_EQ(deleted.status(), audio_worker::AUDIO_ACTION_STATUS_INVALID);
  EXPECT_EQ(deleted.error(), name + " is still being recorded; stop the recording first");

  audio_worker::VideoRecordingIdsRequest ids;
  ids.add_session_ids(51);
  audio_worker::VideoRecordingActionResponse stopped;
  grpc::ClientContext stop_context;
  ASSERT_TRUE(stub->StopVideoRecordings(&stop_context, ids, &stopped).ok());
  EXPECT_EQ(stopped.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  // The list is read once, without waiting, so the stop must have finished the file before it
  // answers.
  files = list();
  ASSERT_EQ(files.files_size(), 1);
  EXPECT_FALSE(files.files(0).in_progress());
  EXPECT_EQ(files.files(0).container(), "MKV");
  EXPECT_EQ(files.files(0).codec_name(), "H.264");
  EXPECT_EQ(files.files(0).format().width(), 320u);
  // The download appends to the vector, so sizes of an earlier call would count towards the total.
  sizes.clear();
  EXPECT_TRUE(download(&sizes).ok());
  std::size_t total = 0;
  for (const std::size_t size : sizes) total += size;
  EXPECT_EQ(total, static_cast<std::size_t>(files.files(0).size_bytes()));

  // A link that leads out of the folder is no recording of it.
  std::filesystem::create_symlink("/proc/self/mem", recordings_folder / "away.mkv");
  name_for_download = "away.mkv";
  sizes.clear();
  const grpc::Status link_refused = download(&sizes);
  EXPECT_EQ(link_refused.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(link_refused.error_message(), "away.mkv is not on this core");
  EXPECT_TRUE(sizes.empty());

  // A read that fails (here this process's memory, whose first page can't be
  // read, bound over a file of the folder) ends the download with an error,
  // not as a whole file.
  std::FILE* memory = std::fopen("/proc/self/mem", "rb");
  ASSERT_NE(memory, nullptr);  // it opens; only its reads fail
  std::uint8_t byte = 0;
  // Confirms the premise of the step below: nothing is read and the error flag is set, which tells
  // a failed read from the end of a file.
  EXPECT_EQ(std::fread(&byte, 1, 1, memory), 0u);
  EXPECT_NE(std::ferror(memory), 0);
  std::fclose(memory);
  const auto broken = recordings_folder / "broken.mkv";
  // A bind mount of a file needs an existing file to cover, so an empty one is made first.
  std::ofstream(broken).close();
  // The mount is tried only in a namespace of the process's own; otherwise it could show up in the
  // mounts of the whole machine.
  if (own_mounts && ::mount("/proc/self/mem", broken.c_str(), nullptr, MS_BIND, nullptr) == 0) {
    name_for_download = "broken.mkv";
    sizes.clear();
    const grpc::Status failed = download(&sizes);
    EXPECT_EQ(failed.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(failed.error_message(), "the core could not read broken.mkv");
    EXPECT_TRUE(sizes.empty());
    ::umount2(broken.c_str(), MNT_DETACH);
  } else {
    // Without the mount the test fails rather than passing with this step left out.
    ADD_FAILURE() << "no mount namespace for the failing read here" << (::geteuid() == 0 ? "" : " (needs root)");
  }

  // The registries outlive this test, so the recordings are stopped and the channel is released
  // here, while the folder still exists.
  VideoRecordings::Instance().StopAll();
  VideoChannelRegistry::Instance().Release(InboundChannelName(51));
  server->Shutdown();
}

}  // namespace
}  // namespace orvex::video
