// The audio-file service of the running engine program, asked over gRPC as a
// client would: a WAV file made by sox uploaded in pieces into the audio
// library, listed, played by a player and read back by position; names that
// would leave the library, links that point out of it, hostile files and
// files in use refused with their sentences; nothing of a refused upload left;
// the free space an upload leaves kept whether it announces its size or not;
// an upload on the disk before it takes its name.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "audio_files.grpc.pb.h"
#include "support/ActiveConditions.h"
#include "support/ChildProcess.h"
#include "support/EngineListeners.h"
#include "support/FreePort.h"
#include "support/PrivateMounts.h"
#include "support/RunTool.h"
#include "support/RunningEngine.h"
#include "support/SyscallTrace.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "system.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using orvex::testing::ChildProcess;
using orvex::testing::TempFolder;

// The 44-byte header of a 16-bit mono 48 kHz WAV file giving these sizes.
std::string WavHeader(std::uint32_t riff_bytes, std::uint32_t data_bytes) {
  std::string header;
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>(v >> (8 * i)));
  };
  const auto u16 = [&](std::uint16_t v) {
    header.push_back(static_cast<char>(v));
    header.push_back(static_cast<char>(v >> 8));
  };
  header += "RIFF";
  u32(riff_bytes);
  header += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(48000);
  u32(96000);
  u16(2);
  u16(16);
  header += "data";
  u32(data_bytes);
  return header;
}

// Uploads the bytes in pieces of `piece` bytes, the first message naming the
// file and announcing `announced` bytes.
audio_worker::UploadAudioFileResponse UploadPieces(audio_worker::AudioFileService::Stub& stub, const std::string& name,
                                                   const std::string& bytes, bool overwrite, std::int64_t announced,
                                                   std::size_t piece) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  audio_worker::UploadAudioFileResponse response;
  auto writer = stub.UploadAudioFile(&context, &response);
  for (std::size_t from = 0; from == 0 || from < bytes.size(); from += piece) {
    audio_worker::UploadAudioFileRequest request;
    if (from == 0) {
      request.set_user_data(42);
      request.set_file_name(name);
      request.set_overwrite(overwrite);
      request.set_total_size(announced);
    }
    request.set_data(bytes.substr(std::min(from, bytes.size()), piece));
    if (!writer->Write(request)) break;
  }
  writer->WritesDone();
  EXPECT_TRUE(writer->Finish().ok()) << name;
  return response;
}

class AudioFileServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream ini(data_.file("audio_mixing_engine.ini"));
    ini << "[system_config]\nrpc_port = " << port_ << "\nlocal_socket = false\n"
        << orvex::testing::ListenerPorts(data_.path());
    ini.close();
    engine_ = std::make_unique<ChildProcess>(
        ORVEX_ENGINE_PATH, std::vector<std::string>{"--data-dir", data_.path().string(), "--no-startup-delay"});
    ASSERT_TRUE(engine_->started());
    stub_ = audio_worker::AudioFileService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
    // The first call waits for the engine to listen.
    grpc::ClientContext context;
    context.set_wait_for_ready(true);
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    audio_worker::GetAudioLibraryResponse library;
    ASSERT_TRUE(stub_->GetAudioLibrary(&context, {}, &library).ok()) << engine_->err();
    folder_ = library.folder();
    ASSERT_EQ(std::filesystem::path(folder_), data_.path() / "audio-files");
  }

  // Uploads the bytes in `pieces` messages, the first naming the file.
  audio_worker::UploadAudioFileResponse Upload(const std::string& name, const std::string& bytes, bool overwrite = false,
                                               int pieces = 3, std::int64_t announced = -1) {
    engine_->ReadFor(1ms);  // keeps the engine's log pipe from filling
    return UploadPieces(*stub_, name, bytes, overwrite,
                        announced >= 0 ? announced : static_cast<std::int64_t>(bytes.size()),
                        bytes.size() / pieces + 1);
  }

  audio_worker::GetAudioLibraryResponse Library() {
    engine_->ReadFor(1ms);
    grpc::ClientContext context;
    audio_worker::GetAudioLibraryResponse response;
    EXPECT_TRUE(stub_->GetAudioLibrary(&context, {}, &response).ok());
    return response;
  }

  audio_worker::DeleteAudioLibraryFileResponse Delete(const std::string& name) {
    grpc::ClientContext context;
    audio_worker::DeleteAudioLibraryFileRequest request;
    request.set_user_data(5);
    request.set_file_name(name);
    audio_worker::DeleteAudioLibraryFileResponse response;
    EXPECT_TRUE(stub_->DeleteAudioLibraryFile(&context, request, &response).ok());
    return response;
  }

  audio_worker::AudioActionStatus AddPlayer(std::uint32_t id, const std::string& location) {
    grpc::ClientContext context;
    audio_worker::AddAudioFilesRequest request;
    auto* file = request.add_files();
    file->set_session_id(id);
    file->set_file_location(location);
    file->set_auto_play(true);
    file->set_repeat(true);
    file->set_gain(40);  // limited to +18 dB
    audio_worker::AddAudioFilesResponse response;
    EXPECT_TRUE(stub_->AddAudioFiles(&context, request, &response).ok());
    return response.status_size() == 1 ? response.status(0) : audio_worker::AUDIO_ACTION_STATUS_UNKNOWN;
  }

  std::vector<std::string> LeftoverUploads() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      if (entry.path().filename().string().starts_with(".upload-")) names.push_back(entry.path().string());
    }
    return names;
  }

  TempFolder data_;
  TempFolder outside_;
  int port_ = orvex::testing::FreePort();
  std::unique_ptr<ChildProcess> engine_;
  std::unique_ptr<audio_worker::AudioFileService::Stub> stub_;
  std::string folder_;
};

TEST_F(AudioFileServiceProcessTest, UploadListPlayAndDeleteWithTheLibraryKeptToItsFolder) {
  const std::string made = outside_.file("tone.wav");
  ASSERT_TRUE(orvex::testing::RunTool("/usr/bin/sox", {"-D", "-r", "48000", "-n", "-r", "48000", "-b", "16", "-c", "2",
                                                       "-e", "signed-integer", made, "synth", "0.5", "sine", "440",
                                                       "sine", "880", "vol", "0.5"}));
  const std::string tone = orvex::testing::ReadWholeFile(made);

  const auto uploaded = Upload("tone.wav", tone);
  EXPECT_EQ(uploaded.user_data(), 42);
  ASSERT_EQ(uploaded.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << uploaded.error();
  EXPECT_EQ(uploaded.file().file_name(), "tone.wav");
  EXPECT_EQ(uploaded.file().channel_count(), 2u);
  EXPECT_EQ(uploaded.file().sample_rate(), 48000u);
  EXPECT_EQ(uploaded.file().bits_per_sample(), 16u);
  EXPECT_EQ(uploaded.file().duration_ms(), 500);
  EXPECT_EQ(uploaded.file().size_bytes(), static_cast<std::int64_t>(tone.size()));
  const std::string location = uploaded.file().file_location();
  EXPECT_EQ(location, folder_ + "/tone.wav");

  // Refused uploads: names that leave the folder, lies about the size, hostile
  // and float files. None leaves a temporary file.
  const std::string lying = tone.substr(0, 2000);  // the data chunk declares 96000 bytes
  orvex::testing::WriteWholeFile(outside_.file("cut.wav"), lying);
  std::string float_file;
  {
    const std::string path = outside_.file("float.wav");
    ASSERT_TRUE(orvex::testing::RunTool("/usr/bin/sox", {"-n", "-r", "48000", "-e", "floating-point", "-b", "32", "-c",
                                                         "1", path, "synth", "0.01", "sine", "400"}));
    float_file = orvex::testing::ReadWholeFile(path);
  }
  // The tone with frames declared twice their size: a player would read them
  // as 4 bytes and play it for another time than it lists.
  std::string slots = tone;
  {
    const std::size_t fmt = slots.find("fmt ");
    ASSERT_NE(fmt, std::string::npos);
    slots[fmt + 20] = 8;
    slots[fmt + 21] = 0;
  }
  struct Refusal { std::string name; std::string bytes; bool overwrite; std::int64_t announced; const char* error; };
  const Refusal refusals[] = {
      {"tone.wav", tone, false, -1, "tone.wav is already on this core"},
      {"../escape.wav", tone, false, -1, "the file name can't start with a dot or start or end with a space"},
      {"/tmp/escape.wav", tone, false, -1, "the file name can only use letters, digits, spaces and . _ - ( )"},
      {"sub/escape.wav", tone, false, -1, "the file name can only use letters, digits, spaces and . _ - ( )"},
      {"a..wav", std::string("RIFF"), false, -1, "a..wav: this is not a WAV file"},
      {"notes.txt", tone, false, -1, "only .wav files can be played"},
      {"cut.wav", lying, false, -1, "cut.wav: the WAV file is shorter than its audio data says"},
      {"float.wav", float_file, false, -1, "float.wav: only PCM WAV files can be played (this one is format 3)"},
      {"slots.wav", slots, false, -1, "slots.wav: the WAV file's frames are 8 bytes, not the 4 of its 2 channels of 16 bits"},
      {"short.wav", tone, false, static_cast<std::int64_t>(tone.size()) + 1, "the upload stopped after "},
      {"long.wav", tone, false, 100, "more data arrived than the 100 bytes announced"},
      {"huge.wav", tone, false, 2'147'483'649, "the file is larger than 2048 MiB"},
  };
  for (const Refusal& r : refusals) {
    const auto answer = Upload(r.name, r.bytes, r.overwrite, 3, r.announced);
    EXPECT_NE(answer.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << r.name;
    EXPECT_TRUE(answer.error().starts_with(r.error)) << r.name << ": " << answer.error();
  }
  // A client that cancels half-way: nothing is stored, nothing left behind.
  {
    grpc::ClientContext context;
    audio_worker::UploadAudioFileResponse response;
    auto writer = stub_->UploadAudioFile(&context, &response);
    audio_worker::UploadAudioFileRequest request;
    request.set_file_name("cancelled.wav");
    request.set_data(tone.substr(0, 1000));
    ASSERT_TRUE(writer->Write(request));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (LeftoverUploads().empty() && std::chrono::steady_clock::now() < until) engine_->ReadFor(5ms);
    EXPECT_EQ(LeftoverUploads().size(), 1u);
    context.TryCancel();
    EXPECT_FALSE(writer->Finish().ok());
    while (!LeftoverUploads().empty() && std::chrono::steady_clock::now() < until) engine_->ReadFor(5ms);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(folder_) / "cancelled.wav"));
  }
  EXPECT_TRUE(LeftoverUploads().empty());
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "escape.wav"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/escape.wav"));

  // A link in the folder to a file elsewhere is not part of the library: not
  // listed, not deleted (the file it points to stays).
  std::filesystem::create_symlink(made, std::filesystem::path(folder_) / "linked.wav");
  const auto listed = Library();
  ASSERT_EQ(listed.files_size(), 1);
  EXPECT_EQ(listed.files(0).file_name(), "tone.wav");
  EXPECT_EQ(listed.max_upload_bytes(), 2'147'483'648);
  EXPECT_EQ(Delete("linked.wav").error(), "linked.wav is not on this core");
  EXPECT_TRUE(std::filesystem::exists(made));
  EXPECT_EQ(Delete("../tone.wav").status(), audio_worker::AUDIO_ACTION_STATUS_INVALID);
  EXPECT_EQ(Delete("missing.wav").error(), "missing.wav is not on this core");
  // Files copied into the folder by hand under names an upload refuses are
  // listed, and deleted under those names; a path or a hidden name is not.
  for (const std::string name : {"caf\xC3\xA9.wav", "take #2.wav", "notes.txt"}) {
    SCOPED_TRACE(name);
    orvex::testing::WriteWholeFile((std::filesystem::path(folder_) / name).string(), tone);
    const auto with_it = Library();
    EXPECT_TRUE(std::any_of(with_it.files().begin(), with_it.files().end(),
                            [&name](const audio_worker::AudioLibraryFile& file) { return file.file_name() == name; }));
    const auto deleted = Delete(name);
    EXPECT_EQ(deleted.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << deleted.error();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(folder_) / name));
  }
  // One of a name that is no UTF-8 is left out, and the listing stays readable.
  const std::filesystem::path latin1 = std::filesystem::path(folder_) / "caf\xE9.wav";
  orvex::testing::WriteWholeFile(latin1.string(), tone);
  {
    grpc::ClientContext context;
    audio_worker::GetAudioLibraryResponse response;
    ASSERT_TRUE(stub_->GetAudioLibrary(&context, {}, &response).ok());
    ASSERT_EQ(response.files_size(), 1);
    EXPECT_EQ(response.files(0).file_name(), "tone.wav");
  }
  std::filesystem::remove(latin1);
  EXPECT_EQ(Delete("../x.wav").error(), "the file name can't start with a dot or start or end with a space");
  EXPECT_EQ(Delete("sub/tone.wav").error(), "the file name can only use letters, digits, spaces and . _ - ( )");
  EXPECT_EQ(Delete(std::string("tone.wav\0x", 10)).status(), audio_worker::AUDIO_ACTION_STATUS_INVALID);

  // Played from the library: in use, so neither replaced nor deleted.
  // The players' manager is enabled as the audio system starts, just after
  // the API opens; a refused add creates nothing, so it is asked again.
  const auto until = std::chrono::steady_clock::now() + 20s;
  auto added = AddPlayer(7, location);
  while (added != audio_worker::AUDIO_ACTION_STATUS_SUCCESS && std::chrono::steady_clock::now() < until) {
    engine_->ReadFor(50ms);
    added = AddPlayer(7, location);
  }
  ASSERT_EQ(added, audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << engine_->err();
  EXPECT_EQ(AddPlayer(7, location), audio_worker::AUDIO_ACTION_STATUS_FAIL);
  EXPECT_EQ(AddPlayer(8, ""), audio_worker::AUDIO_ACTION_STATUS_INVALID);
  // A file outside the library is refused before it is opened.
  EXPECT_EQ(AddPlayer(9, outside_.file("cut.wav")), audio_worker::AUDIO_ACTION_STATUS_INVALID);
  {
    grpc::ClientContext context;
    audio_worker::GetAudioFilesResponse files;
    ASSERT_TRUE(stub_->GetAudioFiles(&context, {}, &files).ok());
    ASSERT_EQ(files.files_size(), 1);
    EXPECT_EQ(files.files(0).channel_count(), 2u);
    EXPECT_EQ(files.files(0).gain(), 18);
    EXPECT_TRUE(files.files(0).repeat());
  }
  {
    grpc::ClientContext context;
    audio_worker::GetAudioFilePositionRequest request;
    request.add_session_ids(7);
    request.add_session_ids(99);
    audio_worker::GetAudioFilePositionResponse positions;
    ASSERT_TRUE(stub_->GetAudioFilePosition(&context, request, &positions).ok());
    ASSERT_EQ(positions.positions_size(), 2);
    EXPECT_TRUE(positions.positions(0).is_playing());
    EXPECT_EQ(positions.positions(0).total_samples(), 24000u);
    EXPECT_EQ(positions.positions(0).total_duration_ms(), 500u);
    EXPECT_EQ(positions.positions(1).session_id(), 99u);
    EXPECT_FALSE(positions.positions(1).is_playing());
  }
  EXPECT_TRUE(Library().files(0).in_use());
  EXPECT_EQ(Upload("tone.wav", tone, true).error(),
            "tone.wav is loaded for playback; remove it from playback before replacing it");
  EXPECT_EQ(Delete("tone.wav").error(), "tone.wav is loaded for playback; remove it from playback first");

  // Level and repeat act on the player; the stored form keeps the repeat it
  // was made with and no scheduled start. A level past the stored range is
  // held to it here as when it is added or read back, so that a restart
  // keeps what is listed.
  {
    grpc::ClientContext context;
    audio_worker::AdjustLevelOfAudioChannelsRequest request;
    auto* level = request.add_levels();
    level->set_session_id(7);
    level->set_gain(-100);
    request.add_levels()->set_session_id(55);
    audio_worker::AdjustLevelOfAudioChannelsResponse response;
    ASSERT_TRUE(stub_->AdjustLevelOfAudioChannels(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 2);
    EXPECT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    EXPECT_EQ(response.status(1), audio_worker::AUDIO_ACTION_STATUS_FAIL);
    // The log names the level the player took, not the one asked for.
    EXPECT_TRUE(engine_->WaitForStderr("Adjusted gain for session_id: 7 to -72 dB", 10s)) << engine_->err();
  }
  {
    grpc::ClientContext context;
    audio_worker::SetAudioFileRepeatRequest request;
    auto* entry = request.add_files();
    entry->set_session_id(7);
    entry->set_repeat(false);
    audio_worker::SetAudioFileRepeatResponse response;
    ASSERT_TRUE(stub_->SetAudioFileRepeat(&context, request, &response).ok());
    EXPECT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  {
    grpc::ClientContext context;
    audio_worker::GetAudioFilesResponse files;
    ASSERT_TRUE(stub_->GetAudioFiles(&context, {}, &files).ok());
    EXPECT_EQ(files.files(0).gain(), -72);
    EXPECT_TRUE(files.files(0).repeat());
    EXPECT_EQ(files.files(0).start_time(), 0u);
    grpc::ClientContext position_context;
    audio_worker::GetAudioFilePositionResponse positions;
    ASSERT_TRUE(stub_->GetAudioFilePosition(&position_context, {}, &positions).ok());
    ASSERT_EQ(positions.positions_size(), 1);
    EXPECT_FALSE(positions.positions(0).repeat());
    EXPECT_EQ(positions.positions(0).current_gain_db(), -72.0f);
  }

  // Seek, pause and stop answer per entry.
  {
    grpc::ClientContext context;
    audio_worker::SeekAudioFileRequest request;
    request.add_positions()->set_session_id(7);  // no position given
    auto* at = request.add_positions();
    at->set_session_id(7);
    at->set_percentage(50);
    audio_worker::SeekAudioFileResponse response;
    ASSERT_TRUE(stub_->SeekAudioFile(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 2);
    EXPECT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_FAIL);
    EXPECT_EQ(response.status(1), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  {
    grpc::ClientContext context;
    audio_worker::RemoveAudioFilesRequest request;
    request.add_session_ids(7);
    request.add_session_ids(7);
    audio_worker::RemoveAudioFilesResponse response;
    ASSERT_TRUE(stub_->RemoveAudioFiles(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 2);
    EXPECT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    EXPECT_EQ(response.status(1), audio_worker::AUDIO_ACTION_STATUS_FAIL);
  }
  const auto replaced = Upload("tone.wav", tone, true);
  EXPECT_EQ(replaced.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << replaced.error();
  const auto deleted = Delete("tone.wav");
  EXPECT_EQ(deleted.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << deleted.error();
  EXPECT_EQ(deleted.user_data(), 5);
  EXPECT_EQ(Library().files_size(), 0);
  EXPECT_TRUE(std::filesystem::exists(made));
  // Each change of the library is noted with who made it.
  for (const char* note : {"AudioFileService: Audio file uploaded: tone.wav by ",
                           "AudioFileService: Audio file replaced: tone.wav by ",
                           "AudioFileService: Audio file deleted: tone.wav by "}) {
    EXPECT_TRUE(engine_->WaitForStderr(note, 10s)) << note;
  }
}

// A player of a file whose samples take more than a player holds as floats
// (a 4 GiB file of 16-bit samples: 8 GiB) is refused before anything is
// allocated, says why, and the engine serves on. The file is sparse.
// Uploads whose clients take their time between pieces (a slow link, a
// client that reads its file as it is made) hold their part files and no
// copy of what they sent: 48 of them, each waiting after one piece of nearly
// the 4 MiB a message carries, held 190 MB of the engine while they waited.
TEST_F(AudioFileServiceProcessTest, UploadsWaitingForTheirNextPieceHoldNoneOfTheirLast) {
  constexpr int kUploads = 48;
  constexpr std::size_t kPiece = 4000000;
  const auto resident_kb = [pid = engine_->pid()] {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1L;
  };
  // One upload first, so that what every upload needs once is there before.
  EXPECT_EQ(Upload("first.wav", std::string(kPiece, '\0'), false, 1).status(), audio_worker::AUDIO_ACTION_STATUS_INVALID);
  const long before = resident_kb();
  ASSERT_GT(before, 0);
  struct Held {
    grpc::ClientContext context;
    audio_worker::UploadAudioFileResponse response;
    std::unique_ptr<grpc::ClientWriter<audio_worker::UploadAudioFileRequest>> writer;
  };
  std::vector<std::unique_ptr<Held>> uploads;
  for (int n = 0; n < kUploads; ++n) {
    auto& held = uploads.emplace_back(std::make_unique<Held>());
    held->context.set_deadline(std::chrono::system_clock::now() + 60s);
    held->writer = stub_->UploadAudioFile(&held->context, &held->response);
    audio_worker::UploadAudioFileRequest request;
    request.set_file_name("held-" + std::to_string(n) + ".wav");
    request.set_data(std::string(kPiece, '\0'));
    ASSERT_TRUE(held->writer->Write(request)) << n;
  }
  // Every piece is in its part file, and its upload waits for the next.
  const auto written = [&] {
    engine_->ReadFor(1ms);
    const auto parts = LeftoverUploads();
    return parts.size() == kUploads && std::all_of(parts.begin(), parts.end(), [](const std::string& part) {
             return std::filesystem::file_size(part) == kPiece;
           });
  };
  ASSERT_TRUE(orvex::testing::WaitUntil(written, 30s)) << LeftoverUploads().size();
  const long grown_kb = resident_kb() - before;
  EXPECT_LT(grown_kb, static_cast<long>(kUploads * kPiece / 1024 / 4));
  // Each is answered when it ends, and leaves no part file behind.
  for (auto& held : uploads) {
    held->writer->WritesDone();
    EXPECT_TRUE(held->writer->Finish().ok());
    EXPECT_EQ(held->response.status(), audio_worker::AUDIO_ACTION_STATUS_INVALID) << held->response.error();
  }
  EXPECT_TRUE(LeftoverUploads().empty());
}

TEST_F(AudioFileServiceProcessTest, AFileTooLargeForAPlayerIsRefusedAndTheEngineServesOn) {
  const std::filesystem::path big = std::filesystem::path(folder_) / "big.wav";
  const std::uint32_t data_bytes = 0xFFFFFFFEu;
  std::ofstream(big, std::ios::binary) << WavHeader(0, data_bytes);
  std::filesystem::resize_file(big, 44 + std::uint64_t{data_bytes});
  // The library says so too, as it does for every file no player takes (an
  // upload is judged by the same probe).
  const auto listed = Library();
  ASSERT_EQ(listed.files_size(), 1);
  EXPECT_EQ(listed.files(0).error(),
            "the WAV file is too long to be played: a player holds at most 2048 MiB of its samples");
  EXPECT_EQ(AddPlayer(9, "big.wav"), audio_worker::AUDIO_ACTION_STATUS_FAIL);
  const std::string why = "WAV/BWF file too large to play: its 2147483647 samples would take 8589934588 bytes as "
                          "floats, more than the 2147483648 bytes one player holds";
  EXPECT_TRUE(engine_->WaitForStderr(why, 10s)) << engine_->err();
  EXPECT_EQ(Library().folder(), folder_) << "the engine serves on";
}

// An engine whose audio library is a 260 MiB tmpfs (the 256 MiB margin and
// 4 MiB), in a mount namespace of this test's own.
class AudioLibraryOnASmallDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = orvex::testing::OwnMountNamespace(); !missing.empty()) GTEST_SKIP() << missing;
    engine = std::make_unique<orvex::testing::RunningEngine>(
        "", "", std::vector<std::string>{}, 0, [&](const orvex::testing::TempFolder& data) {
          folder = std::filesystem::path(data.file("audio-files"));
          std::filesystem::create_directories(folder);
          mounted = std::make_unique<orvex::testing::TmpfsMount>(folder, "260m");
          return std::vector<std::string>{};
        });
    ASSERT_EQ(mounted->error(), "");
    stub = audio_worker::AudioFileService::NewStub(engine->Channel());
  }

  std::filesystem::path folder;
  std::unique_ptr<orvex::testing::TmpfsMount> mounted;
  std::unique_ptr<orvex::testing::RunningEngine> engine;
  std::unique_ptr<audio_worker::AudioFileService::Stub> stub;
};

// An upload leaves 256 MiB free on the library's disk (a tmpfs in a mount
// namespace of this test's own): one that announces its size is judged at its
// first message, one that announces none as its data arrives, by the same
// rule; either refused keeps the library as it was and leaves nothing behind.
TEST_F(AudioLibraryOnASmallDisk, AnUploadLeavesTheMarginWhetherItAnnouncesItsSizeOrNot) {
  // A WAV file of `bytes` bytes of silence (16-bit mono, 48 kHz).
  const auto wav = [](std::uint32_t bytes) {
    std::string file = WavHeader(bytes - 8, bytes - 44);
    file.resize(bytes, '\0');
    return file;
  };
  const auto upload = [&](const std::string& name, const std::string& bytes, bool announced) {
    return UploadPieces(*stub, name, bytes, false, announced ? static_cast<std::int64_t>(bytes.size()) : 0,
                        256 * 1024);
  };
  const auto listed = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  // Two files of 1 MiB leave 258 MiB free: taken, announced or not.
  for (const bool announced : {true, false}) {
    const std::string name = announced ? "announced.wav" : "unannounced.wav";
    const auto response = upload(name, wav(1024 * 1024), announced);
    EXPECT_EQ(response.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << name << ": " << response.error();
  }
  ASSERT_EQ(listed(), (std::vector<std::string>{"announced.wav", "unannounced.wav"}));
  // 4 MiB more would leave less than 256 MiB: refused, announced or not.
  for (const bool announced : {true, false}) {
    const std::string name = announced ? "big announced.wav" : "big unannounced.wav";
    const auto response = upload(name, wav(4 * 1024 * 1024), announced);
    EXPECT_EQ(response.status(), audio_worker::AUDIO_ACTION_STATUS_FAIL) << name;
    EXPECT_EQ(response.error(), "not enough free disk space on the core for " + name);
    EXPECT_EQ(listed(), (std::vector<std::string>{"announced.wav", "unannounced.wav"})) << name;
  }
}

// Uploads in progress together leave the margin between them: what one has
// announced and not yet sent counts as taken when the next is judged, so the
// second of two that each fit alone, but not both, is refused at its start,
// and the first, finished, is kept.
TEST_F(AudioLibraryOnASmallDisk, UploadsInProgressTogetherLeaveTheMarginBetweenThem) {
  constexpr std::uint32_t kBytes = 3 * 1024 * 1024;  // one fits, two do not
  std::string file = WavHeader(kBytes - 8, kBytes - 44);
  file.resize(kBytes, '\0');
  constexpr std::size_t kPiece = 256 * 1024;
  const auto piece = [&](const std::string& name, std::size_t from) {
    audio_worker::UploadAudioFileRequest request;
    if (from == 0) {
      request.set_file_name(name);
      request.set_total_size(kBytes);
    }
    request.set_data(file.substr(from, kPiece));
    return request;
  };
  grpc::ClientContext first_context;
  first_context.set_deadline(std::chrono::system_clock::now() + 30s);
  audio_worker::UploadAudioFileResponse first;
  auto writer = stub->UploadAudioFile(&first_context, &first);
  ASSERT_TRUE(writer->Write(piece("first.wav", 0)));
  // The first upload's temporary file is there once its start was judged.
  const auto uploading = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.path().filename().string().starts_with(".upload-")) return true;
    return false;
  };
  ASSERT_TRUE(orvex::testing::WaitUntil(uploading, 20s)) << engine->Log();
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    audio_worker::UploadAudioFileResponse second;
    auto other = stub->UploadAudioFile(&context, &second);
    for (std::size_t from = 0; from < file.size(); from += kPiece)
      if (!other->Write(piece("second.wav", from))) break;
    other->WritesDone();
    ASSERT_TRUE(other->Finish().ok());
    EXPECT_EQ(second.status(), audio_worker::AUDIO_ACTION_STATUS_FAIL) << second.error();
    EXPECT_EQ(second.error(), "not enough free disk space on the core for second.wav");
  }
  for (std::size_t from = kPiece; from < file.size(); from += kPiece) ASSERT_TRUE(writer->Write(piece("", from)));
  writer->WritesDone();
  ASSERT_TRUE(writer->Finish().ok());
  EXPECT_EQ(first.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << first.error();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"first.wav"});
}

// An upload is on the disk before it takes its name, and the library folder
// after: the engine told the client a file was stored that a crash could
// leave under its name empty or cut short (a player refuses it, the listing
// calls it damaged), and a replaced file could be lost with its replacement.
// Both a new name and a replaced file. The engine runs in the packaged layout
// under strace, which sees the system calls as the kernel does.
TEST(AudioLibraryUploadProcessTest, AnUploadIsOnTheDiskBeforeItTakesItsNameAndTheFolderAfter) {
  orvex::testing::SyscallTrace trace;
  if (!trace.WhyNot().empty()) GTEST_SKIP() << trace.WhyNot();
  orvex::testing::RunningEngine engine("", "", trace.Launcher());
  const auto stub = audio_worker::AudioFileService::NewStub(engine.Channel());
  std::string wav = WavHeader(36 + 9600, 9600);
  wav.resize(44 + 9600, '\0');
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "replaced" : "new");
    const auto stored = UploadPieces(*stub, "take.wav", wav, overwrite, static_cast<std::int64_t>(wav.size()), 4096);
    ASSERT_EQ(stored.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << stored.error();
  }
  ASSERT_TRUE(trace.StopTraced(engine));
  const std::string folder = engine.data().file("audio-files");
  EXPECT_EQ(trace.Publications(folder + "/.upload-", folder + "/take.wav"),
            (std::vector<std::string>{"flushed, renamed, folder flushed", "flushed, renamed, folder flushed"}))
      << ::testing::PrintToString(trace.FlushesAndRenames()) << "\n" << trace.Head();
}

// A stored player whose library file was cut short while the engine was down
// plays nothing, never the shorter file, and says so: the library lists the
// file with its damage, the condition "config/unrestored" names the
// player and the stored configuration keeps it; where the log alone said it.
// Once the file is whole again and the player added again, the condition ends.
TEST(AudioLibraryDamageProcessTest, AStoredPlayerOfADamagedFileIsNotPlayedAndSaysSo) {
  orvex::testing::RunningEngine engine;
  std::string wav = WavHeader(36 + 96000, 96000);
  wav.resize(44 + 96000, '\0');
  const auto add_player = [&] {
    grpc::ClientContext context;
    audio_worker::AddAudioFilesRequest request;
    auto* file = request.add_files();
    file->set_session_id(8);
    file->set_file_location("take.wav");
    audio_worker::AddAudioFilesResponse response;
    EXPECT_TRUE(audio_worker::AudioFileService::NewStub(engine.Channel())->AddAudioFiles(&context, request, &response).ok());
    return response.status_size() == 1 ? response.status(0) : audio_worker::AUDIO_ACTION_STATUS_UNKNOWN;
  };
  const auto players = [&] {
    grpc::ClientContext context;
    audio_worker::GetAudioFilesResponse response;
    EXPECT_TRUE(audio_worker::AudioFileService::NewStub(engine.Channel())->GetAudioFiles(&context, {}, &response).ok());
    return response.files_size();
  };
  const auto upload = [&](bool overwrite) {
    return UploadPieces(*audio_worker::AudioFileService::NewStub(engine.Channel()), "take.wav", wav, overwrite,
                        static_cast<std::int64_t>(wav.size()), 65536)
        .status();
  };
  ASSERT_EQ(upload(false), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(add_player(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(players(), 1);
  engine.Stop();
  const std::string stored = engine.data().file("audio-files/take.wav");
  std::filesystem::resize_file(stored, wav.size() / 2);
  engine.Restart();

  EXPECT_EQ(players(), 0);
  {
    grpc::ClientContext context;
    audio_worker::GetAudioLibraryResponse library;
    ASSERT_TRUE(audio_worker::AudioFileService::NewStub(engine.Channel())->GetAudioLibrary(&context, {}, &library).ok());
    ASSERT_EQ(library.files_size(), 1);
    EXPECT_EQ(library.files(0).error(), "the WAV file is shorter than its audio data says");
  }
  const auto unrestored = orvex::testing::ActiveCondition(engine, "config/unrestored");
  ASSERT_TRUE(unrestored.has_value()) << engine.Log();
  EXPECT_EQ(unrestored->severity(), audio_worker::SYSTEM_EVENT_SEVERITY_WARNING);
  EXPECT_EQ(unrestored->title(), "1 stored entry could not be restored");
  EXPECT_TRUE(unrestored->detail().starts_with("audio file 8: the stored configuration keeps it"))
      << unrestored->detail();
  EXPECT_NE(orvex::testing::ReadWholeFile(engine.data().file("default.config.json")).find("take.wav"),
            std::string::npos);

  ASSERT_EQ(upload(true), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(add_player(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] { return !orvex::testing::ActiveCondition(engine, "config/unrestored").has_value(); }, 20s))
      << "the condition ends with the last entry kept";
}

// A pipe in the library in place of a player's file (put there by hand, or by
// a tool that streams into the folder) is never opened: opening one waits for
// a writer, and the start that restored the player, the call that adds one
// or the configuration that names it waited with it for good. The start ends
// with the player unrestored, the calls are answered, and the library does
// not list the pipe.
TEST(AudioLibraryDamageProcessTest, APipeInPlaceOfAPlayersFileIsNeverOpened) {
  orvex::testing::RunningEngine engine;
  std::string wav = WavHeader(36 + 9600, 9600);
  wav.resize(44 + 9600, '\0');
  const auto add_player = [&](std::uint32_t id) {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::AddAudioFilesRequest request;
    auto* file = request.add_files();
    file->set_session_id(id);
    file->set_file_location("take.wav");
    audio_worker::AddAudioFilesResponse response;
    const grpc::Status status =
        audio_worker::AudioFileService::NewStub(engine.Channel())->AddAudioFiles(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.status_size() == 1 ? response.status(0) : audio_worker::AUDIO_ACTION_STATUS_UNKNOWN;
  };
  ASSERT_EQ(UploadPieces(*audio_worker::AudioFileService::NewStub(engine.Channel()), "take.wav", wav, false,
                         static_cast<std::int64_t>(wav.size()), 65536)
                .status(),
            audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(add_player(8), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  engine.Stop();
  const std::string stored = engine.data().file("audio-files/take.wav");
  std::filesystem::remove(stored);
  ASSERT_EQ(::mkfifo(stored.c_str(), 0640), 0);
  engine.Restart();

  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] { return orvex::testing::ActiveCondition(engine, "config/unrestored").has_value(); }, 20s))
      << engine.Log();
  EXPECT_NE(add_player(9), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  {
    // A configuration that names it is judged on the file before it is applied.
    audio_worker::ApplyConfigurationChangesRequest request;
    auto* file = request.mutable_configuration()->add_audio_files();
    file->set_session_id(10);
    file->set_file_location("take.wav");
    audio_worker::ApplyConfigurationChangesResponse response;
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    const grpc::Status status =
        audio_worker::SystemService::NewStub(engine.Channel())->ApplyConfigurationChanges(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_INVALID);
    EXPECT_TRUE(engine.WaitForLog("\"take.wav\": the file can't be read")) << engine.Log();
  }
  grpc::ClientContext context;
  orvex::testing::CallDeadline(context);
  audio_worker::GetAudioLibraryResponse library;
  ASSERT_TRUE(audio_worker::AudioFileService::NewStub(engine.Channel())->GetAudioLibrary(&context, {}, &library).ok());
  EXPECT_EQ(library.files_size(), 0);
}

// A player added with a start at a PTP time still ahead lists that time and
// keeps it in the saved configuration, so an engine restarted before then
// waits for it again; a player whose start has come, or was stopped while it
// waited, lists none, and a restart does not play it once more; the stopped
// one, played again, plays at once.
TEST(AudioFileScheduledStartProcessTest, AStartStillAheadIsListedAndWaitedForAgainAfterARestart) {
  orvex::testing::RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  std::filesystem::create_directories(engine.data().path() / "audio-files");
  ASSERT_TRUE(orvex::testing::RunTool("/usr/bin/sox", {"-D", "-r", "48000", "-n", "-r", "48000", "-b", "16", "-c", "1",
                                                       "-e", "signed-integer", engine.data().file("audio-files/tone.wav"),
                                                       "synth", "0.5", "sine", "440"}));
  // A day ahead of any clock the engine's PTP time can follow here.
  const std::uint64_t ahead = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch() + 24h)
          .count());
  auto stub = audio_worker::AudioFileService::NewStub(engine.Channel());
  {
    grpc::ClientContext context;
    audio_worker::AddAudioFilesRequest request;
    for (const auto& [id, at] : {std::pair<std::uint32_t, std::uint64_t>{4, ahead}, {5, 1}}) {
      auto* file = request.add_files();
      file->set_session_id(id);
      file->set_file_location("tone.wav");
      file->set_start_time(at);
    }
    audio_worker::AddAudioFilesResponse added;
    ASSERT_TRUE(stub->AddAudioFiles(&context, request, &added).ok());
    ASSERT_EQ(added.status_size(), 2);
    ASSERT_EQ(added.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << engine.Log();
    ASSERT_EQ(added.status(1), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << engine.Log();
  }
  // Session id to listed start, once both players are listed.
  const auto starts = [&stub] {
    std::map<std::uint32_t, std::uint64_t> listed;
    EXPECT_TRUE(orvex::testing::WaitUntil(
        [&] {
          grpc::ClientContext context;
          audio_worker::GetAudioFilesResponse files;
          listed.clear();
          if (!stub->GetAudioFiles(&context, {}, &files).ok()) return false;
          for (const auto& file : files.files()) listed[file.session_id()] = file.start_time();
          return listed.size() == 2;
        },
        10s));
    return listed;
  };
  const auto waiting = [&stub](std::uint32_t id) {
    grpc::ClientContext context;
    audio_worker::GetAudioFilePositionRequest request;
    request.add_session_ids(id);
    audio_worker::GetAudioFilePositionResponse positions;
    return stub->GetAudioFilePosition(&context, request, &positions).ok() && positions.positions_size() == 1 &&
           positions.positions(0).is_playing() && positions.positions(0).current_sample() == 0;
  };
  // The start of player 5 lay in the past: it played at once and lists none.
  EXPECT_EQ(starts(), (std::map<std::uint32_t, std::uint64_t>{{4, ahead}, {5, 0}}));
  EXPECT_TRUE(waiting(4));
  const std::string saved = engine.data().file("default.config.json");
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] { return orvex::testing::ReadWholeFile(saved).find(std::to_string(ahead)) != std::string::npos; }, 10s))
      << orvex::testing::ReadWholeFile(saved);

  engine.Restart();
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  stub = audio_worker::AudioFileService::NewStub(engine.Channel());
  EXPECT_EQ(starts(), (std::map<std::uint32_t, std::uint64_t>{{4, ahead}, {5, 0}}));
  EXPECT_TRUE(waiting(4)) << engine.Log();
  {
    grpc::ClientContext context;
    audio_worker::StopAudioFileRequest request;
    request.add_session_id(4);
    audio_worker::StopAudioFileResponse stopped;
    ASSERT_TRUE(stub->StopAudioFile(&context, request, &stopped).ok());
    ASSERT_EQ(stopped.status_size(), 1);
    EXPECT_EQ(stopped.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  EXPECT_EQ(starts(), (std::map<std::uint32_t, std::uint64_t>{{4, 0}, {5, 0}}));
  // Stopped, it is listed with no start, as it is stored: played, it plays
  // at once, as it would after a restart (it waited a day for the start the
  // stop had cancelled).
  {
    grpc::ClientContext context;
    audio_worker::PlayAudioFileRequest request;
    request.add_session_id(4);
    audio_worker::PlayAudioFileResponse played;
    ASSERT_TRUE(stub->PlayAudioFile(&context, request, &played).ok());
    ASSERT_EQ(played.status_size(), 1);
    EXPECT_EQ(played.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] {
        grpc::ClientContext context;
        audio_worker::GetAudioFilePositionRequest request;
        request.add_session_ids(4);
        audio_worker::GetAudioFilePositionResponse positions;
        return stub->GetAudioFilePosition(&context, request, &positions).ok() && positions.positions_size() == 1 &&
               positions.positions(0).current_sample() > 0;
      },
      10s))
      << engine.Log();
  EXPECT_EQ(starts(), (std::map<std::uint32_t, std::uint64_t>{{4, 0}, {5, 0}}));
}

// A data folder that moved, or was restored on a core whose data folder lies
// elsewhere, brings its players back: the engine recorded each player's
// location as a path in the old folder's library, which names the same file
// of the new library, and the configuration saved then keeps it.
TEST(AudioFilesOfAMovedDataFolderProcessTest, PlayersComeBackReadingTheNewFoldersLibrary) {
  constexpr const char* kKept[] = {"default.config.json", "default.config.json.sum", "audio-files"};
  TempFolder moved;  // what the old folder held, once its engine ended
  std::string old_location;
  {
    orvex::testing::RunningEngine first;
    ASSERT_TRUE(first.WaitAudioStarted()) << first.Log();
    std::filesystem::create_directories(first.data().path() / "audio-files");
    ASSERT_TRUE(orvex::testing::RunTool("/usr/bin/sox", {"-D", "-r", "48000", "-n", "-r", "48000", "-b", "16", "-c",
                                                         "1", "-e", "signed-integer",
                                                         first.data().file("audio-files/tone.wav"), "synth", "0.5",
                                                         "sine", "440"}));
    auto stub = audio_worker::AudioFileService::NewStub(first.Channel());
    grpc::ClientContext context;
    audio_worker::AddAudioFilesRequest request;
    request.add_files()->set_session_id(3);
    request.mutable_files(0)->set_file_location("tone.wav");
    audio_worker::AddAudioFilesResponse added;
    ASSERT_TRUE(stub->AddAudioFiles(&context, request, &added).ok());
    ASSERT_EQ(added.status_size(), 1);
    ASSERT_EQ(added.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << first.Log();
    const std::string saved = first.data().file("default.config.json");
    ASSERT_TRUE(orvex::testing::WaitUntil(
        [&] { return orvex::testing::ReadWholeFile(saved).find("tone.wav") != std::string::npos; }, 10s));
    ASSERT_EQ(first.Stop(), 0) << first.Log();
    old_location = first.data().file("audio-files/tone.wav");
    for (const char* name : kKept)
      std::filesystem::copy(first.data().path() / name, moved.path() / name, std::filesystem::copy_options::recursive);
  }
  orvex::testing::RunningEngine second("", "", {}, 0, [&](const TempFolder& data) {
    for (const char* name : kKept)
      std::filesystem::copy(moved.path() / name, data.path() / name, std::filesystem::copy_options::recursive);
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(second.WaitAudioStarted()) << second.Log();
  auto stub = audio_worker::AudioFileService::NewStub(second.Channel());
  const std::string expected = second.data().file("audio-files/tone.wav");
  audio_worker::GetAudioFilesResponse files;
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] {
        grpc::ClientContext context;
        files.Clear();
        return stub->GetAudioFiles(&context, {}, &files).ok() && files.files_size() == 1;
      },
      10s))
      << second.Log();
  EXPECT_EQ(files.files(0).session_id(), 3u);
  EXPECT_EQ(files.files(0).file_location(), expected);
  EXPECT_EQ(files.files(0).channel_count(), 1u);
  // The configuration saved from now on names the new folder's file.
  const std::string saved = second.data().file("default.config.json");
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] { return orvex::testing::ReadWholeFile(saved).find(expected) != std::string::npos; }, 10s))
      << orvex::testing::ReadWholeFile(saved);
  EXPECT_EQ(orvex::testing::ReadWholeFile(saved).find(old_location), std::string::npos);
}

}  // namespace
