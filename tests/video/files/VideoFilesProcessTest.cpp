// The running engine's VideoFileService, driven by python3-grpcio clients
// over the local socket: ffmpeg's MP4, MOV, MKV and WebM clips (H.264, VP8,
// VP9, AV1) uploaded in pieces, the library compared with ffprobe, each clip
// played to an RTP receiver whose recording ffprobe judges (passthrough, and
// H.264 1080p sent as VP8 720p), the upload refusals with the engine serving
// on, and a loaded file kept across a restart.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <limits>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/FreePort.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "support/SyscallTrace.h"
#include "support/TempFolder.h"
#include "support/ThreadNames.h"
#include "support/UdpPortBound.h"
#include "support/VideoPeers.h"
#include "support/WaitUntil.h"

namespace {

using nlohmann::json;
using orvex::testing::Peer;
using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr int kFrames = 50;

json Call(RunningEngine& engine, const std::string& method, const json& request = json::object()) {
  const auto result = PythonClient::Run("video/streams/video_streams_client.py",
                                        {engine.data().file("grpc.sock"), "VideoFileService", method, request.dump()});
  EXPECT_EQ(result.code, 0) << method << ": " << result.out << result.err;
  if (result.code != 0) return json::object();
  return json::parse(result.out, nullptr, false);
}

json Upload(RunningEngine& engine, const json& spec) {
  const auto result =
      PythonClient::Run("video/files/video_upload_client.py", {engine.data().file("grpc.sock"), spec.dump()});
  EXPECT_EQ(result.code, 0) << spec.dump() << ": " << result.out << result.err;
  if (result.code != 0) return json::object();
  return json::parse(result.out, nullptr, false);
}

double Count(const json& value) {
  if (value.is_string()) return std::stod(value.get<std::string>());
  return value.is_number() ? value.get<double>() : -1;
}

struct Clip {
  const char* file;
  const char* size;
  const char* encoder;
  const char* probed;     // ffprobe's codec name
  const char* container;  // what the library says
  const char* sdp;        // RTP encoding name; empty when no peer receives it
  int payload_type;
};

const Clip kClips[] = {
    {"h264.mp4", "640x360", "-c:v libx264 -preset ultrafast -g 25", "h264", "MP4", "H264", 96},
    {"h264.mov", "352x288", "-c:v libx264 -preset ultrafast -g 25 -bf 0", "h264", "MP4", "H264", 96},
    {"vp9.mkv", "320x240", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 25", "vp9", "MKV", "VP9", 101},
    {"vp8.webm", "320x240", "-c:v libvpx -deadline realtime -cpu-used 8 -g 25", "vp8", "WebM", "VP8", 100},
    // ffmpeg 5.1 and GStreamer 1.22 have no AV1 RTP receiver: the AV1 clip
    // is judged sent as VP8 below.
    {"av1.webm", "320x240", "-c:v libaom-av1 -cpu-used 8 -g 25", "av1", "WebM", "", 102},
};

struct Probed {
  std::string codec;
  int width = 0, height = 0, frames = 0;
  double duration = 0;
};

Probed ProbeFile(const std::string& path) {
  const auto r = orvex::testing::RunShellCommand(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,nb_read_frames:format=duration -of default=noprint_wrappers=1 " +
          orvex::testing::ShellQuoted(path),
      60s);
  Probed p;
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex(R"(codec_name=(\w+))"))) p.codec = m[1];
  if (std::regex_search(r.out, m, std::regex(R"(width=(\d+))"))) p.width = std::stoi(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(height=(\d+))"))) p.height = std::stoi(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(nb_read_frames=(\d+))"))) p.frames = std::stoi(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(duration=([0-9.]+))"))) p.duration = std::stod(m[1]);
  return p;
}

class VideoFilesProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(PythonClient::Prepare(), "");
    ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  }

  std::string MakeClip(const Clip& clip, int frames = kFrames) {
    const std::string path = folder_.file(clip.file);
    const auto made = orvex::testing::RunShellCommand(
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::string(clip.size) + ":rate=25 -frames:v " +
            std::to_string(frames) + " -pix_fmt yuv420p " + clip.encoder + " " + orvex::testing::ShellQuoted(path),
        120s);
    EXPECT_EQ(made.code, 0) << made.err;
    return path;
  }

  json Entry(const std::string& name) {
    for (const auto& file : Call(engine_, "GetVideoLibrary").value("files", json::array()))
      if (file.value("file_name", "") == name) return file;
    return json::object();
  }

  RunningEngine engine_;
  orvex::testing::TempFolder folder_;
};

// One loaded file with a destination, what its receiver should find and
// the receiver: ffmpeg from an SDP, or GStreamer (for VP9, whose RTP ffmpeg
// 5.1 reads only from an older draft, and for the transcoded VP8 legs, of
// which ffmpeg 5.1 on a loaded machine at times probes the stream and then
// hands out no packet although every packet arrived in order).
struct Leg {
  std::uint32_t id;
  std::string file;
  std::string sdp;  // RTP encoding name; empty: no peer receives it
  int payload_type;
  int width, height, frames;
  double seconds;
  bool gstreamer = false;
  std::string recording;
  std::unique_ptr<Peer> receiver;
  int port = 0;  // where the receiver takes the RTP
};

void PlayAndJudge(RunningEngine& engine, const orvex::testing::TempFolder& folder, std::vector<Leg>& legs) {
  // Receivers first, then every file plays once to its end.
  const json files = Call(engine, "GetVideoFiles");
  for (Leg& leg : legs) {
    if (leg.sdp.empty()) continue;
    int port = 0;
    for (const auto& file : files["files"])
      if (file.value("session_id", 0u) == leg.id) port = file["destination_addresses"][0].value("port", 0);
    ASSERT_NE(port, 0);
    leg.port = port;
    const std::string tag = std::to_string(leg.id);
    if (leg.gstreamer) {
      leg.recording = folder.file("received-" + tag + ".webm");
      leg.receiver = std::make_unique<Peer>(
          "/usr/bin/gst-launch-1.0",
          std::vector<std::string>{"-q", "-e", "udpsrc", "port=" + std::to_string(port), "buffer-size=4194304",
                                   "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=" + leg.sdp +
                                       ",payload=" + std::to_string(leg.payload_type),
                                   "!", "rtpjitterbuffer", "latency=3000", "mode=none", "!", leg.sdp == "VP9" ? "rtpvp9depay" : "rtpvp8depay",
                                   "!", "webmmux", "!",
                                   "filesink", "location=" + leg.recording});
    } else {
      const std::string sdp = folder.file("receive-" + tag + ".sdp");
      std::ofstream(sdp) << orvex::testing::ReceiveSdp(leg.sdp, port, leg.payload_type);
      leg.recording = folder.file("received-" + tag + ".mkv");
      leg.receiver = std::make_unique<Peer>(
          kFfmpeg, std::vector<std::string>{"-hide_banner", "-loglevel", "warning", "-nostats", "-protocol_whitelist",
                                            "file,udp,rtp", "-buffer_size", "4194304", "-analyzeduration", "1000000", "-i", sdp, "-c", "copy", "-y",
                                            leg.recording});
    }
    EXPECT_TRUE(orvex::testing::WaitUntil([&] { return orvex::testing::UdpPortBound(port); }, 10s));
  }
  json ids = json::array();
  for (const Leg& leg : legs) ids.push_back(leg.id);
  const json played = Call(engine, "PlayVideoFiles", {{"session_ids", ids}});
  for (const auto& status : played["status"]) EXPECT_EQ(status, "AUDIO_ACTION_STATUS_SUCCESS");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] {
        const json listed = Call(engine, "GetVideoFiles");
        for (const auto& file : listed.value("files", json::array()))
          if (file["live_status"].value("playing", false)) return false;
        return !listed.value("files", json::array()).empty();
      },
      60s))
      << engine.Log();
  // Each sender's counters: a transcoding channel drops what its encoder
  // can't keep up with (and a decoder then waits for the next keyframe), so on
  // an overloaded machine a transcoded leg is judged on what its sender sent.
  std::map<std::uint32_t, json> senders;
  const json listed = Call(engine, "GetVideoFiles");
  for (const auto& file : listed.value("files", json::array())) {
    for (const Leg& leg : legs) {
      if (leg.id != file.value("session_id", 0u)) continue;
      EXPECT_EQ(Count(file["live_status"]["pictures"]), leg.frames) << file.dump();
      EXPECT_EQ(file["live_status"].value("last_error", "?"), "") << file.dump();
      EXPECT_GT(Count(file["live_status"]["outbound"]["packets"]), 0) << file.dump();
      senders[leg.id] = file["live_status"]["outbound"];
    }
  }
  std::this_thread::sleep_for(700ms);  // the last packets on their way
  for (Leg& leg : legs) {
    if (!leg.receiver) continue;
    EXPECT_TRUE(leg.gstreamer ? leg.receiver->Interrupt() : leg.receiver->EndRtpSession(leg.port))
        << leg.receiver->Output();
    const json& sender = senders[leg.id];
    const int sent = static_cast<int>(Count(sender["pictures"]));
    const bool transcoded = !sender.value("passthrough", true);
    EXPECT_GT(sent, 0) << leg.file << " " << sender.dump();
    if (!transcoded) {
      EXPECT_EQ(sent, leg.frames) << leg.file << " " << sender.dump();
    }
    const bool whole = sent >= leg.frames;
    if (!whole) {
      std::cout << leg.file << ": the loaded machine's transcoder kept up with " << sent << " of " << leg.frames
                << " pictures; the receiver is judged on those\n";
    }
    const Probed probed = ProbeFile(leg.recording);
    const std::string wanted_codec = leg.sdp == "H264" ? "h264" : leg.sdp == "VP9" ? "vp9" : "vp8";
    EXPECT_EQ(probed.codec, wanted_codec) << leg.file << leg.receiver->Output();
    EXPECT_EQ(probed.width, leg.width) << leg.file;
    EXPECT_EQ(probed.height, leg.height) << leg.file;
    EXPECT_NEAR(probed.frames, whole ? leg.frames : sent, 2)
        << leg.file << " sender " << sender.dump() << leg.receiver->Output();
    if (!whole) continue;
    EXPECT_NEAR(probed.duration, leg.seconds, 0.25) << leg.file;
    // The rate the receiver saw: pictures over the time they span.
    if (probed.duration > 0) {
      EXPECT_NEAR(probed.frames / probed.duration, leg.frames / leg.seconds, 0.15 * leg.frames / leg.seconds)
          << leg.file;
    }
  }
}

json Destined(std::uint32_t id, const std::string& file) {
  return {{"session_id", id},
          {"stream_name", "file " + file},
          {"file_name", file},
          {"destination_addresses",
           json::array({{{"ip_address", "127.0.0.1"}, {"port", orvex::testing::FreePort(SOCK_DGRAM)}}})}};
}

TEST_F(VideoFilesProcessTest, ClipsAreUploadedListedAndPlayedToReceivers) {
  std::vector<Leg> legs;
  std::uint32_t id = 10;
  for (const Clip& clip : kClips) {
    const std::string path = MakeClip(clip);
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
    const json uploaded =
        Upload(engine_, {{"file_name", clip.file}, {"path", path}, {"total_size", size}, {"chunk", 16384},
                         {"user_data", 5}});
    ASSERT_EQ(uploaded.value("status", ""), "AUDIO_ACTION_STATUS_SUCCESS") << uploaded.dump() << engine_.Log();
    EXPECT_EQ(uploaded.value("user_data", 0), 5);
    EXPECT_EQ(Count(uploaded["file"]["size_bytes"]), size);

    // The library agrees with ffprobe.
    const Probed probed = ProbeFile(path);
    const json entry = Entry(clip.file);
    EXPECT_EQ(entry.value("error", "?"), "") << clip.file;
    EXPECT_EQ(entry.value("container", ""), clip.container) << clip.file;
    EXPECT_EQ(entry["format"].value("width", 0), probed.width) << clip.file;
    EXPECT_EQ(entry["format"].value("height", 0), probed.height) << clip.file;
    EXPECT_EQ(Count(entry["frames"]), probed.frames) << clip.file;
    EXPECT_NEAR(Count(entry["duration_ms"]) / 1000.0, probed.duration, 0.1) << clip.file;
    EXPECT_EQ(probed.codec, clip.probed);
    EXPECT_TRUE(entry.value("can_decode", false)) << clip.file;

    const json added = Call(engine_, "AddVideoFiles", {{"files", json::array({Destined(id, clip.file)})}});
    ASSERT_EQ(added["status"][0], "AUDIO_ACTION_STATUS_SUCCESS") << added.dump();
    legs.push_back({id, clip.file, clip.sdp, clip.payload_type, probed.width, probed.height, kFrames, 2.0,
                    std::string(clip.sdp) == "VP9", "", nullptr});
    ++id;
  }
  PlayAndJudge(engine_, folder_, legs);
}

TEST_F(VideoFilesProcessTest, ClipsAreSentTranscoded) {
  // 1080p H.264 at five pictures a second (so that decoding 1080p and
  // encoding 720p keep up on a loaded machine) sent as VP8 720p, and an AV1
  // clip sent as VP8.
  const std::string big_path = folder_.file("big.mp4");
  ASSERT_EQ(orvex::testing::RunShellCommand("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=5 -frames:v "
                                            "20 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 5 " +
                                                orvex::testing::ShellQuoted(big_path),
                                            120s)
                .code,
            0);
  const std::string av1_path = MakeClip(kClips[4]);
  std::vector<Leg> legs;
  for (const auto& [id, file, path, width, height, frames, seconds] :
       {std::tuple{20u, "big.mp4", big_path, 1280, 720, 20, 4.0}, {21u, "av1.webm", av1_path, 320, 240, 50, 2.0}}) {
    ASSERT_EQ(Upload(engine_, {{"file_name", file}, {"path", path}, {"chunk", 65536}}).value("status", ""),
              "AUDIO_ACTION_STATUS_SUCCESS");
    json record = Destined(id, file);
    record["send_codec"] = "VIDEO_CODEC_VP8";
    if (std::string(file) == "big.mp4") record["send_format"] = {{"width", width}, {"height", height}};
    const json added = Call(engine_, "AddVideoFiles", {{"files", json::array({record})}});
    ASSERT_EQ(added["status"][0], "AUDIO_ACTION_STATUS_SUCCESS") << added.dump();
    legs.push_back({id, file, "VP8", 100, width, height, frames, seconds, true, "", nullptr});
  }
  PlayAndJudge(engine_, folder_, legs);
  const json files = Call(engine_, "GetVideoFiles")["files"];
  EXPECT_EQ(files[0]["live_status"]["outbound"].value("passthrough", true), false) << files.dump();
}

// An upload is on the disk before it takes its name, and the library folder
// after, a new name and a replaced file alike: the engine told the client a
// file was stored that a crash could leave under its name cut short. The
// engine runs under strace, which sees the system calls as the kernel does.
TEST(VideoLibraryUploadProcessTest, AnUploadIsOnTheDiskBeforeItTakesItsNameAndTheFolderAfter) {
  orvex::testing::SyscallTrace trace;
  if (!trace.WhyNot().empty()) GTEST_SKIP() << trace.WhyNot();
  ASSERT_EQ(PythonClient::Prepare(), "");
  orvex::testing::TempFolder folder;
  const std::string clip = folder.file("clip.webm");
  const auto made = orvex::testing::RunShellCommand(
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 10 -pix_fmt yuv420p -c:v libvpx "
      "-deadline realtime " + orvex::testing::ShellQuoted(clip),
      120s);
  ASSERT_EQ(made.code, 0) << made.err;
  RunningEngine engine("", "", trace.Launcher());
  for (const bool overwrite : {false, true}) {
    const json answer = Upload(engine, {{"file_name", "clip.webm"}, {"path", clip}, {"overwrite", overwrite}});
    ASSERT_EQ(answer.value("status", ""), "AUDIO_ACTION_STATUS_SUCCESS") << answer.dump();
  }
  ASSERT_TRUE(trace.StopTraced(engine));
  const std::string library = engine.data().file("video-files");
  EXPECT_EQ(trace.Publications(library + "/.upload-", library + "/clip.webm"),
            (std::vector<std::string>{"flushed, renamed, folder flushed", "flushed, renamed, folder flushed"}))
      << ::testing::PrintToString(trace.FlushesAndRenames());
}

TEST_F(VideoFilesProcessTest, RefusedUploadsAnswerWithTheirSentenceAndTheEngineServesOn) {
  std::filesystem::create_directories(engine_.data().file("video-files") + "/taken.mp4");
  struct Case {
    json spec;
    std::string status;
    std::string error;
  };
  const std::string name_rule = "the file name can only use letters, digits, spaces and . _ - ( )";
  const Case cases[] = {
      {{{"messages", 0}}, "AUDIO_ACTION_STATUS_INVALID", "no file was sent"},
      {{{"file_name", "x.mp4"}, {"total_size", 34359738369LL}, {"size", 10}}, "AUDIO_ACTION_STATUS_INVALID",
       "the file is larger than 32768 MiB"},
      {{{"file_name", "x.mp4"}, {"total_size", -1}, {"size", 10}}, "AUDIO_ACTION_STATUS_INVALID",
       "the file is larger than 32768 MiB"},
      {{{"file_name", "x.mp4"}, {"total_size", 1000}, {"size", 1001}, {"chunk", 500}}, "AUDIO_ACTION_STATUS_INVALID",
       "more data arrived than the 1000 bytes announced"},
      {{{"file_name", "x.mp4"}, {"total_size", 1000}, {"size", 900}}, "AUDIO_ACTION_STATUS_INVALID",
       "the upload stopped after 900 of 1000 bytes"},
      {{{"file_name", "taken.mp4"}, {"size", 10}}, "AUDIO_ACTION_STATUS_INVALID", "taken.mp4 is already on this core"},
      {{{"file_name", std::string(117, 'a') + ".mp4"}, {"size", 10}}, "AUDIO_ACTION_STATUS_INVALID",
       "the file name is longer than 120 characters"},
      {{{"file_name", "clip.avi"}, {"size", 10}}, "AUDIO_ACTION_STATUS_INVALID",
       "only .mp4, .m4v, .mov, .mkv and .webm files can be played"},
      {{{"file_name", ".hidden.mp4"}, {"size", 10}}, "AUDIO_ACTION_STATUS_INVALID",
       "the file name can't start with a dot or start or end with a space"},
      {{{"file_name", "a/b.mp4"}, {"size", 10}}, "AUDIO_ACTION_STATUS_INVALID", name_rule},
      {{{"file_name", "notes.mkv"}, {"size", 3000}}, "AUDIO_ACTION_STATUS_INVALID",
       "notes.mkv: this is not an MP4, MOV, MKV or WebM file"},
  };
  for (const Case& c : cases) {
    const json answer = Upload(engine_, c.spec);
    EXPECT_EQ(answer.value("status", ""), c.status) << c.spec.dump() << answer.dump();
    EXPECT_EQ(answer.value("error", ""), c.error) << c.spec.dump();
  }
  // Nothing was kept: no part file, no refused file; the engine serves on.
  const json library = Call(engine_, "GetVideoLibrary");
  EXPECT_EQ(library.value("files", json::array()).size(), 0u) << library.dump();
  EXPECT_EQ(Count(library["max_upload_bytes"]), 34359738368.0);
  for (const auto& entry : std::filesystem::directory_iterator(engine_.data().file("video-files")))
    EXPECT_EQ(entry.path().filename(), "taken.mp4");
  EXPECT_TRUE(engine_.WaitForLog("VideoFileService::UploadVideoFile refused: no file was sent"));
  // A folder or a pipe under a video name is refused for what it is, by the
  // API and by a configuration applied alike, and opening the pipe waits for
  // no writer.
  const std::string pipe = engine_.data().file("video-files") + "/pipe.mkv";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  for (const auto& [id, name, error] : {std::tuple<int, std::string, std::string>{43, "taken.mp4", "taken.mp4: this is a folder, not a file"},
                                        {44, "pipe.mkv", "pipe.mkv: this is not a regular file"}}) {
    const json record = {{"session_id", id}, {"file_name", name}};
    const json added = Call(engine_, "AddVideoFiles", {{"files", json::array({record})}});
    EXPECT_EQ(added["errors"][0], error) << added.dump();
    const auto applied = PythonClient::Run(
        "video/streams/video_streams_client.py",
        {engine_.data().file("grpc.sock"), "SystemService", "ApplyConfigurationChanges",
         json({{"user_data", 1}, {"configuration", {{"video_files", json::array({record})}}},
               {"replace_party_line_members", false}})
             .dump()});
    EXPECT_EQ(applied.code, 0) << applied.out << applied.err;
    EXPECT_TRUE(engine_.WaitForLog("ApplyConfigurationChanges: refused, video_files[0]: " + error)) << engine_.Log();
  }
  const json deleted = Call(engine_, "DeleteVideoLibraryFile", {{"file_name", "gone.mp4"}, {"user_data", 4}});
  EXPECT_EQ(deleted.value("error", ""), "gone.mp4 is not on this core");
  EXPECT_EQ(deleted.value("user_data", 0), 4);
  // A link leading out of the library is none of its files, for deletion as
  // for the listing and for playing: the link and what it leads to stay.
  const std::string outside = MakeClip(kClips[3]);
  const std::string link = engine_.data().file("video-files") + "/elsewhere.webm";
  std::filesystem::create_symlink(outside, link);
  const json refused = Call(engine_, "DeleteVideoLibraryFile", {{"file_name", "elsewhere.webm"}});
  EXPECT_EQ(refused.value("status", ""), "AUDIO_ACTION_STATUS_INVALID") << refused.dump();
  EXPECT_EQ(refused.value("error", ""), "elsewhere.webm is not on this core");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::exists(outside));
  // Files copied into the folder by hand: one whose name is no UTF-8 (from a
  // system of another encoding) is left out of the listing, which every
  // client reads on; one under a name an upload refuses is listed, and
  // deleted under that name.
  const std::string folder = engine_.data().file("video-files");
  const std::string latin1 = folder + "/caf\xe9.webm";
  const std::string accented = folder + "/caf\xc3\xa9.webm";
  std::filesystem::copy_file(outside, latin1);
  std::filesystem::copy_file(outside, accented);
  std::vector<std::string> names;
  for (const auto& file : Call(engine_, "GetVideoLibrary").value("files", json::array()))
    names.push_back(file.value("file_name", ""));
  EXPECT_EQ(names, std::vector<std::string>{"caf\xc3\xa9.webm"});
  const json removed = Call(engine_, "DeleteVideoLibraryFile", {{"file_name", "caf\xc3\xa9.webm"}});
  EXPECT_EQ(removed.value("status", ""), "AUDIO_ACTION_STATUS_SUCCESS") << removed.dump();
  EXPECT_FALSE(std::filesystem::exists(accented));
  EXPECT_TRUE(std::filesystem::exists(latin1));
}

// Uploads whose clients take their time between pieces (a slow link, a
// client that reads its file as it is made) hold their part files and no
// copy of what they sent: 48 of them, each waiting after one piece of nearly
// the 4 MiB a message carries, held 190 MB of the engine while they waited.
TEST_F(VideoFilesProcessTest, UploadsWaitingForTheirNextPieceHoldNoneOfTheirLast) {
  constexpr int kUploads = 48;
  constexpr long kPieceBytes = 4000000;
  const auto resident_kb = [pid = engine_.pid()] {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1L;
  };
  // One upload first, so that what every upload needs once is there before.
  const json first = Upload(engine_, {{"file_name", "first.mp4"}, {"size", kPieceBytes}, {"chunk", kPieceBytes}});
  EXPECT_EQ(first.value("status", ""), "AUDIO_ACTION_STATUS_INVALID") << first.dump();
  const long before = resident_kb();
  ASSERT_GT(before, 0);
  const auto result = PythonClient::Run(
      "video/files/video_upload_client.py",
      {engine_.data().file("grpc.sock"),
       json({{"held", kUploads}, {"size", kPieceBytes}, {"pid", engine_.pid()}}).dump()});
  ASSERT_EQ(result.code, 0) << result.out << result.err;
  ASSERT_EQ(orvex::testing::OutputLines(result.out, "written "), std::vector<std::string>{"written True"})
      << result.out;
  const auto resident = orvex::testing::OutputLines(result.out, "rss_kb ");
  ASSERT_EQ(resident.size(), 1u) << result.out;
  const long grown_kb = std::stol(resident[0].substr(7)) - before;
  EXPECT_LT(grown_kb, kUploads * kPieceBytes / 1024 / 4) << result.out;
  // Each is answered when it ends, and leaves no part file behind.
  for (int n = 0; n < kUploads; ++n)
    EXPECT_NE(result.out.find("held-" + std::to_string(n) + ".mp4: this is not an MP4, MOV, MKV or WebM file"),
              std::string::npos)
        << n << result.out;
  EXPECT_TRUE(std::filesystem::is_empty(engine_.data().file("video-files")));
}

TEST_F(VideoFilesProcessTest, ALoadedFileIsStoredAndRestoredAndItsDeletionIsNoted) {
  // Written as a live stream is: no duration in the file.
  const Clip clip{"kept.webm", "320x240", "-c:v libvpx -deadline realtime -cpu-used 8 -g 5 -live 1", "vp8", "WebM", "",
                  0};
  const std::string path = MakeClip(clip, 10);
  ASSERT_EQ(Upload(engine_, {{"file_name", "kept.webm"}, {"path", path}}).value("status", ""),
            "AUDIO_ACTION_STATUS_SUCCESS");
  const json record = {{"session_id", 41}, {"file_name", "kept.webm"}, {"repeat", true}, {"provisioned_at", 77}};
  ASSERT_EQ(Call(engine_, "AddVideoFiles", {{"files", json::array({record})}})["status"][0],
            "AUDIO_ACTION_STATUS_SUCCESS");
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return !Call(engine_, "GetVideoFiles")["files"].empty(); }, 20s))
      << engine_.Log();
  const json files = Call(engine_, "GetVideoFiles")["files"];
  EXPECT_EQ(files[0].value("file_name", ""), "kept.webm");
  EXPECT_TRUE(files[0].value("repeat", false));
  EXPECT_EQ(Count(files[0]["provisioned_at"]), 77);
  EXPECT_TRUE(files[0]["live_status"].value("repeat", false));
  // Played, sought, paused and stopped through the service.
  for (const char* method : {"PlayVideoFiles", "PauseVideoFiles", "StopVideoFiles"}) {
    const json answer = Call(engine_, method, {{"session_ids", json::array({41, 42})}});
    EXPECT_EQ(answer["status"][0], "AUDIO_ACTION_STATUS_SUCCESS") << method;
    EXPECT_EQ(answer["errors"][1], "no video file 42") << method;
  }
  // The far end of a file of unknown duration is its last keyframe (at 200 ms).
  EXPECT_EQ(Call(engine_, "SeekVideoFiles",
                 {{"positions", json::array({{{"session_id", 41}, {"position_ms", std::numeric_limits<std::int64_t>::max()}}})}})["status"][0],
            "AUDIO_ACTION_STATUS_SUCCESS");
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] { return Count(Call(engine_, "GetVideoFiles")["files"][0]["live_status"]["position_ms"]) == 200; }, 10s))
      << Call(engine_, "GetVideoFiles").dump();
  EXPECT_EQ(Call(engine_, "SeekVideoFiles", {{"positions", json::array({{{"session_id", 41}, {"position_ms", 200}}})}})
                ["status"][0],
            "AUDIO_ACTION_STATUS_SUCCESS");
  EXPECT_EQ(Call(engine_, "SetVideoFileRepeat", {{"files", json::array({{{"session_id", 41}, {"repeat", false}}})}})
                ["status"][0],
            "AUDIO_ACTION_STATUS_SUCCESS");
  EXPECT_FALSE(Call(engine_, "GetVideoFiles")["files"][0]["live_status"].value("repeat", true));
  // A configuration naming the id twice loads its later record.
  json later = record;
  later["provisioned_at"] = 78;
  const auto applied = PythonClient::Run(
      "video/streams/video_streams_client.py",
      {engine_.data().file("grpc.sock"), "SystemService", "ApplyConfigurationChanges",
       json({{"user_data", 1},
             {"configuration", {{"video_files", json::array({record, later})}}},
             {"replace_party_line_members", false}})
           .dump()});
  EXPECT_EQ(applied.code, 0) << applied.out << applied.err;
  EXPECT_EQ(Count(Call(engine_, "GetVideoFiles")["files"][0]["provisioned_at"]), 78);
  EXPECT_EQ(Call(engine_, "DeleteVideoLibraryFile", {{"file_name", "kept.webm"}}).value("error", ""),
            "kept.webm is loaded for playback; remove it from playback first");
  EXPECT_EQ(Call(engine_, "RemoveVideoFiles", {{"session_ids", json::array({41})}})["status"][0],
            "AUDIO_ACTION_STATUS_SUCCESS");
  EXPECT_EQ(Call(engine_, "DeleteVideoLibraryFile", {{"file_name", "kept.webm"}}).value("status", ""),
            "AUDIO_ACTION_STATUS_SUCCESS");
  EXPECT_TRUE(engine_.WaitForLog("VideoFileService: Video file deleted: kept.webm by local socket"));
}

// A stored file whose library file is missing at a start stays stored through
// the saves of that run, and loads again at the next start that finds it.
TEST_F(VideoFilesProcessTest, AStoredFileWhoseLibraryFileWasMissingLoadsAtTheNextStart) {
  const Clip clip{"away.webm", "64x64", "-c:v libvpx -deadline realtime -cpu-used 8 -g 5", "vp8", "WebM", "", 0};
  ASSERT_EQ(Upload(engine_, {{"file_name", clip.file}, {"path", MakeClip(clip, 5)}}).value("status", ""),
            "AUDIO_ACTION_STATUS_SUCCESS");
  const Clip other{"here.webm", "64x64", "-c:v libvpx -deadline realtime -cpu-used 8 -g 5", "vp8", "WebM", "", 0};
  ASSERT_EQ(Upload(engine_, {{"file_name", other.file}, {"path", MakeClip(other, 5)}}).value("status", ""),
            "AUDIO_ACTION_STATUS_SUCCESS");
  const json record = {{"session_id", 51}, {"file_name", clip.file}, {"repeat", true}};
  ASSERT_EQ(Call(engine_, "AddVideoFiles", {{"files", json::array({record})}})["status"][0],
            "AUDIO_ACTION_STATUS_SUCCESS");
  engine_.Stop();
  const std::string library_file = engine_.data().file("video-files") + "/" + clip.file;
  const std::string aside = folder_.file("aside.webm");
  std::filesystem::rename(library_file, aside);
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  EXPECT_TRUE(engine_.WaitForLog("VideoFiles: 51 did not load: away.webm is not in this core's video library"))
      << engine_.Log();
  EXPECT_TRUE(engine_.WaitForLog("stored entries could not be restored (video file 51)")) << engine_.Log();
  // A change saves the running configuration meanwhile.
  const json added = Call(engine_, "AddVideoFiles", {{"files", json::array({{{"session_id", 52}, {"file_name", other.file}}})}});
  ASSERT_EQ(added["status"][0], "AUDIO_ACTION_STATUS_SUCCESS") << added.dump();
  const auto stored = [&] {
    std::ifstream in(engine_.data().file("default.config.json"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return stored().find(other.file) != std::string::npos; }, 20s))
      << stored();
  EXPECT_NE(stored().find(clip.file), std::string::npos) << stored();
  engine_.Stop();
  std::filesystem::rename(aside, library_file);
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return Call(engine_, "GetVideoFiles")["files"].size() == 2; }, 20s))
      << Call(engine_, "GetVideoFiles").dump() << engine_.Log();
  const json files = Call(engine_, "GetVideoFiles")["files"];
  EXPECT_EQ(files[0].value("session_id", 0u), 51u);
  EXPECT_EQ(files[0].value("file_name", ""), clip.file);
  EXPECT_TRUE(files[0].value("repeat", false));
  EXPECT_EQ(files[1].value("session_id", 0u), 52u);
}

// A loaded file's sender shows the format of the pictures it was given once
// the file plays, and none before.
TEST_F(VideoFilesProcessTest, ASendersReceivedFormatIsShownOnceItsFilePlays) {
  const Clip clip{"sent.webm", "64x64", "-c:v libvpx -deadline realtime -cpu-used 8 -g 5", "vp8", "WebM", "", 0};
  ASSERT_EQ(Upload(engine_, {{"file_name", clip.file}, {"path", MakeClip(clip, 5)}}).value("status", ""),
            "AUDIO_ACTION_STATUS_SUCCESS");
  ASSERT_EQ(Call(engine_, "AddVideoFiles", {{"files", json::array({Destined(61, clip.file)})}})["status"][0],
            "AUDIO_ACTION_STATUS_SUCCESS");
  const json loaded = Call(engine_, "GetVideoFiles")["files"][0]["live_status"];
  ASSERT_TRUE(loaded.contains("outbound")) << loaded.dump();
  EXPECT_FALSE(loaded["outbound"].contains("received_format")) << loaded.dump();
  ASSERT_EQ(Call(engine_, "PlayVideoFiles", {{"session_ids", json::array({61})}})["status"][0],
            "AUDIO_ACTION_STATUS_SUCCESS");
  json played;
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] {
        played = Call(engine_, "GetVideoFiles")["files"][0]["live_status"];
        return Count(played["pictures"]) == 5 && played.value("playing", true) == false;
      },
      20s))
      << played.dump();
  EXPECT_EQ(played["outbound"]["received_format"].value("width", 0), 64) << played.dump();
  EXPECT_EQ(played["outbound"]["received_format"].value("height", 0), 64) << played.dump();
}

// The streams sending a file, one passed its pictures through and one served
// by an encoder, show so while the file plays; once the file is unloaded
// neither shows it any more, and both take the file up again when it is back.
TEST_F(VideoFilesProcessTest, StreamsOfAnUnloadedFileNoLongerShowThemPassedThroughOrEncoded) {
  const Clip clip{"shared.webm", "64x64", "-c:v libvpx -deadline realtime -cpu-used 8 -g 5", "vp8", "WebM", "", 0};
  ASSERT_EQ(Upload(engine_, {{"file_name", clip.file}, {"path", MakeClip(clip, 5)}}).value("status", ""),
            "AUDIO_ACTION_STATUS_SUCCESS");
  const auto streams_call = [&](const char* method, const json& request) {
    const auto run = PythonClient::Run("video/streams/video_streams_client.py",
                                       {engine_.data().file("grpc.sock"), "VideoStreamService", method, request.dump()});
    return json::parse(run.out, nullptr, false);
  };
  struct Sending {
    std::uint32_t id;
    const char* codec;
    bool passthrough;
  };
  const std::vector<Sending> sending = {{71, "VIDEO_CODEC_VP8", true}, {72, "VIDEO_CODEC_VP9", false}};
  json streams = json::array();
  for (const Sending& s : sending)
    streams.push_back(
        {{"session_id", s.id},
         {"destination_addresses",
          json::array({{{"ip_address", "127.0.0.1"}, {"port", orvex::testing::FreePort(SOCK_DGRAM)}}})},
         {"codec", s.codec},
         {"source", {{"kind", "VIDEO_SOURCE_FILE"}, {"session_id", 70}}}});
  ASSERT_TRUE(streams_call("AddVideoOutboundStreams", {{"streams", streams}}).is_object());
  const auto status = [&](std::uint32_t id) {
    const json answer = streams_call("GetVideoStreams", json::object());
    if (answer.is_object())
      for (const auto& each : answer.value("outbound_streams", json::array()))
        if (each.value("session_id", 0u) == id) return each["live_status"];
    return json::object();
  };
  const json file = {{"session_id", 70}, {"file_name", clip.file}, {"auto_play", true}};
  std::map<std::uint32_t, double> sent;  // pictures each stream had sent before the file was loaded
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "loaded" : "loaded again");
    ASSERT_EQ(Call(engine_, "AddVideoFiles", {{"files", json::array({file})}})["status"][0],
              "AUDIO_ACTION_STATUS_SUCCESS");
    for (const Sending& s : sending) {
      SCOPED_TRACE(s.codec);
      json shown;
      EXPECT_TRUE(orvex::testing::WaitUntil(
          [&] {
            shown = status(s.id);
            return Count(shown.value("pictures", json(0))) > sent[s.id];
          },
          20s))
          << shown.dump();
      EXPECT_EQ(shown.value("passthrough", !s.passthrough), s.passthrough) << shown.dump();
      EXPECT_EQ(shown.value("encoder", "").empty(), s.passthrough) << shown.dump();
    }
    ASSERT_EQ(Call(engine_, "RemoveVideoFiles", {{"session_ids", json::array({70})}})["status"][0],
              "AUDIO_ACTION_STATUS_SUCCESS");
    for (const Sending& s : sending) {
      SCOPED_TRACE(s.codec);
      const json shown = status(s.id);
      EXPECT_FALSE(shown.value("passthrough", true)) << shown.dump();
      EXPECT_EQ(shown.value("encoder", "?"), "") << shown.dump();
      sent[s.id] = Count(shown.value("pictures", json(0)));
    }
  }
}

// A configuration, applied or replacing the whole, with a video file that
// AddVideoFiles refuses is refused before anything changes: the loaded file
// it was to replace plays on and stays in the stored configuration.
TEST_F(VideoFilesProcessTest, ARefusedConfigurationLeavesTheLoadedFile) {
  const Clip clip{"playing.webm", "64x64", "-c:v libvpx -deadline realtime -cpu-used 8 -g 5", "vp8", "WebM", "", 0};
  ASSERT_EQ(Upload(engine_, {{"file_name", clip.file}, {"path", MakeClip(clip, 5)}}).value("status", ""),
            "AUDIO_ACTION_STATUS_SUCCESS");
  const json loaded = {{"session_id", 5}, {"file_name", clip.file}, {"repeat", true}, {"auto_play", true}};
  const json kept = Call(engine_, "AddVideoFiles", {{"files", json::array({loaded})}});
  ASSERT_EQ(kept["status"][0], "AUDIO_ACTION_STATUS_SUCCESS") << kept.dump();
  const auto with = [&](const char* field, const json& value) {
    json file = loaded;
    file[field] = value;
    return file;
  };
  json sent = with("payload_type", 300);
  sent["destination_addresses"] = json::array({{{"ip_address", "127.0.0.1"}, {"port", orvex::testing::FreePort(SOCK_DGRAM)}}});
  json crowd = json::array();
  for (unsigned id = 1000; id < 1065; ++id) crowd.push_back(with("session_id", id));
  // Six files sent uncompressed at the largest size: 192 MiB of pictures each.
  json uncompressed = json::array({loaded});
  for (unsigned id = 1100; id < 1106; ++id) {
    json file = sent;
    file["session_id"] = id;
    file["payload_type"] = 0;
    file["send_codec"] = "VIDEO_CODEC_ST2110_20_RAW";
    file["send_format"] = {{"width", 8192},   {"height", 8192},
                           {"fps_num", 25},   {"fps_den", 1},
                           {"bit_depth", 12}, {"sampling", "VIDEO_SAMPLING_YCBCR_422"}};
    uncompressed.push_back(file);
  }
  const struct {
    const char* name;
    json files;
    std::string problem;
  } rows[] = {
      {"library file missing", json::array({with("file_name", "missing.webm")}),
       "video_files[0]: missing.webm is not in this core's video library"},
      {"send codec this core can't encode", json::array({with("send_codec", "VIDEO_CODEC_H265")}),
       "video_files[0]: H.265 can't be encoded on this core"},
      {"payload type past 7 bits", json::array({sent}), "video_files[0]: an RTP payload type is at most 127"},
      {"no session id", json::array({loaded, with("session_id", 0)}),
       "video_files[1]: a video file needs a session id"},
      {"more files than the core plays", crowd, "video_files: this core plays at most 64 video files"},
      {"more uncompressed pictures than the core holds", uncompressed,
       "video streams: this core holds at most 1024 MiB of uncompressed video pictures for its streams"},
  };
  for (const auto& row : rows) {
    for (const char* method : {"ApplyConfigurationChanges", "FullConfiguration"}) {
      SCOPED_TRACE(std::string(row.name) + ", " + method);
      const json configuration = {{"video_files", row.files}};
      const bool whole = std::string(method) == "FullConfiguration";
      json request = whole ? configuration : json{{"configuration", configuration}};
      request["user_data"] = 2;
      const auto answer = PythonClient::Run(
          "video/streams/video_streams_client.py",
          {engine_.data().file("grpc.sock"), "SystemService", method, request.dump()});
      ASSERT_EQ(answer.code, 0) << answer.out << answer.err;
      const json refused = json::parse(answer.out, nullptr, false);
      EXPECT_EQ(refused.value("status", ""), "SYSTEM_ACTION_STATUS_INVALID") << answer.out;
      EXPECT_TRUE(engine_.WaitForLog(std::string(whole ? "SystemService::FullConfiguration" : method) +
                                     ": refused, " + row.problem))
          << engine_.Log();
      const json files = Call(engine_, "GetVideoFiles")["files"];
      ASSERT_EQ(files.size(), 1u) << files.dump();
      EXPECT_EQ(files[0].value("session_id", 0u), 5u);
      EXPECT_EQ(files[0].value("file_name", ""), clip.file);
      EXPECT_TRUE(files[0]["live_status"].value("playing", false)) << files.dump();
      const auto stored = PythonClient::Run("video/streams/video_streams_client.py",
                                            {engine_.data().file("grpc.sock"), "SystemService",
                                             "GetFullConfiguration", json({{"user_data", 3}}).dump()});
      ASSERT_EQ(stored.code, 0) << stored.out << stored.err;
      const json configured = json::parse(stored.out, nullptr, false);
      ASSERT_EQ(configured.value("video_files", json::array()).size(), 1u) << stored.out;
      EXPECT_EQ(configured["video_files"][0].value("file_name", ""), clip.file);
    }
  }
}

// Each loaded file holds a player's thread and its open file: one request
// asking for more than the engine plays gets the rest refused with the bound.
// An unloaded file leaves no thread behind, whatever its id, while an outbound
// stream taking a file as its source stays attached across a reload and its
// channel goes with the last of them.
TEST_F(VideoFilesProcessTest, LoadedFilesAreBoundedAndAnUnloadedFileLeavesNoThread) {
  const Clip clip{"small.webm", "64x64", "-c:v libvpx -deadline realtime -cpu-used 8 -g 5", "vp8", "WebM", "", 0};
  ASSERT_EQ(Upload(engine_, {{"file_name", clip.file}, {"path", MakeClip(clip, 5)}}).value("status", ""),
            "AUDIO_ACTION_STATUS_SUCCESS");
  const std::size_t before = orvex::testing::CountThreadsNamed(engine_.pid(), "video-channel");
  const auto records = [&](std::uint32_t first, std::uint32_t count) {
    json files = json::array();
    for (std::uint32_t id = first; id < first + count; ++id) files.push_back({{"session_id", id}, {"file_name", clip.file}});
    return json{{"files", files}};
  };
  const auto ids = [](std::uint32_t first, std::uint32_t count) {
    json list = json::array();
    for (std::uint32_t id = first; id < first + count; ++id) list.push_back(id);
    return json{{"session_ids", list}};
  };
  const json added = Call(engine_, "AddVideoFiles", records(100, 66));
  ASSERT_EQ(added["status"].size(), 66u) << added.dump();
  EXPECT_EQ(added["status"][63], "AUDIO_ACTION_STATUS_SUCCESS") << added.dump();
  for (std::size_t i : {64u, 65u}) {
    EXPECT_EQ(added["status"][i], "AUDIO_ACTION_STATUS_INVALID");
    EXPECT_EQ(added["errors"][i], "this core plays at most 64 video files");
  }
  EXPECT_EQ(Call(engine_, "GetVideoFiles")["files"].size(), 64u);
  EXPECT_EQ(Call(engine_, "RemoveVideoFiles", ids(100, 66))["status"][63], "AUDIO_ACTION_STATUS_SUCCESS");
  // The same again under other ids: the channels' threads end with their files.
  EXPECT_EQ(Call(engine_, "AddVideoFiles", records(200, 64))["status"][63], "AUDIO_ACTION_STATUS_SUCCESS");
  EXPECT_EQ(Call(engine_, "RemoveVideoFiles", ids(200, 64))["status"][63], "AUDIO_ACTION_STATUS_SUCCESS");
  EXPECT_EQ(orvex::testing::WaitThreadsNamed(engine_.pid(), "video-channel", before), before)
      << "channel threads after 128 files were loaded and unloaded";

  const int port = orvex::testing::FreePort(SOCK_DGRAM);
  const json stream = {{"session_id", 300},
                       {"stream_name", "from a file"},
                       {"destination_addresses", json::array({{{"ip_address", "127.0.0.1"}, {"port", port}}})},
                       {"codec", "VIDEO_CODEC_VP8"},
                       {"source", {{"kind", "VIDEO_SOURCE_FILE"}, {"session_id", 300}}}};
  const auto streams = PythonClient::Run("video/streams/video_streams_client.py",
                                         {engine_.data().file("grpc.sock"), "VideoStreamService", "AddVideoOutboundStreams",
                                          json({{"streams", json::array({stream})}}).dump()});
  ASSERT_EQ(streams.code, 0) << streams.out << streams.err;
  const json file = {{"session_id", 300}, {"file_name", clip.file}, {"auto_play", true}};
  ASSERT_EQ(Call(engine_, "AddVideoFiles", {{"files", json::array({file})}})["status"][0], "AUDIO_ACTION_STATUS_SUCCESS");
  ASSERT_EQ(Call(engine_, "RemoveVideoFiles", ids(300, 1))["status"][0], "AUDIO_ACTION_STATUS_SUCCESS");
  ASSERT_EQ(Call(engine_, "AddVideoFiles", {{"files", json::array({file})}})["status"][0], "AUDIO_ACTION_STATUS_SUCCESS");
  const auto sent = [&] {
    const auto listed = PythonClient::Run("video/streams/video_streams_client.py",
                                          {engine_.data().file("grpc.sock"), "VideoStreamService", "GetVideoStreams"});
    const json answer = json::parse(listed.out, nullptr, false);
    if (answer.is_discarded()) return -1.0;
    for (const auto& each : answer.value("outbound_streams", json::array()))
      if (each.value("session_id", 0u) == 300u) return Count(each["live_status"]["pictures"]);
    return -1.0;
  };
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return sent() >= 5; }, 20s)) << sent() << engine_.Log();
  // Unloaded while the stream watches it, the channel goes with the stream.
  ASSERT_EQ(Call(engine_, "RemoveVideoFiles", ids(300, 1))["status"][0], "AUDIO_ACTION_STATUS_SUCCESS");
  const auto removed = PythonClient::Run("video/streams/video_streams_client.py",
                                         {engine_.data().file("grpc.sock"), "VideoStreamService",
                                          "RemoveVideoOutboundStreams", json({{"session_ids", {300}}}).dump()});
  ASSERT_EQ(removed.code, 0) << removed.out << removed.err;
  EXPECT_EQ(orvex::testing::WaitThreadsNamed(engine_.pid(), "video-channel", before), before)
      << "channel threads after the watched file and its stream went";
}

// A file sent uncompressed holds whole pictures in its sender, as an
// uncompressed stream does: both count toward the one bound on them (five
// pictures of 8192 x 8192 at 4:2:2 and 12 bits), a file past it is refused,
// and a stream fits again once a file is unloaded.
TEST_F(VideoFilesProcessTest, FilesSentUncompressedShareTheBoundOfUncompressedStreams) {
  const Clip clip{"raw.webm", "64x64", "-c:v libvpx -deadline realtime -cpu-used 8 -g 5", "vp8", "WebM", "", 0};
  ASSERT_EQ(Upload(engine_, {{"file_name", clip.file}, {"path", MakeClip(clip, 5)}}).value("status", ""),
            "AUDIO_ACTION_STATUS_SUCCESS");
  const json largest = {{"width", 8192},   {"height", 8192},
                        {"fps_num", 25},   {"fps_den", 1},
                        {"bit_depth", 12}, {"sampling", "VIDEO_SAMPLING_YCBCR_422"}};
  const int port = orvex::testing::FreePort(SOCK_DGRAM);
  json files = json::array();
  for (std::uint32_t id = 400; id < 406; ++id) {
    json file = Destined(id, clip.file);
    file["send_codec"] = "VIDEO_CODEC_ST2110_20_RAW";
    file["send_format"] = largest;
    files.push_back(file);
  }
  const std::string refusal = "this core holds at most 1024 MiB of uncompressed video pictures for its streams";
  const json added = Call(engine_, "AddVideoFiles", {{"files", files}});
  ASSERT_EQ(added["status"].size(), 6u) << added.dump();
  EXPECT_EQ(added["status"][4], "AUDIO_ACTION_STATUS_SUCCESS") << added.dump();
  EXPECT_EQ(added["status"][5], "AUDIO_ACTION_STATUS_INVALID") << added.dump();
  EXPECT_EQ(added["errors"][5], refusal);
  const json stream = {{"session_id", 410},
                       {"source_address", {{"ip_address", "127.0.0.1"}, {"port", port}}},
                       {"codec", "VIDEO_CODEC_ST2110_20_RAW"},
                       {"format", largest}};
  const auto add_stream = [&] {
    const auto answer = PythonClient::Run("video/streams/video_streams_client.py",
                                          {engine_.data().file("grpc.sock"), "VideoStreamService",
                                           "AddVideoInboundStreams", json({{"streams", json::array({stream})}}).dump()});
    const json parsed = json::parse(answer.out, nullptr, false);
    return parsed.is_discarded() ? json::object() : parsed;
  };
  const json crowded = add_stream();
  EXPECT_EQ(crowded.value("status", json::array()), json::array({"AUDIO_ACTION_STATUS_INVALID"})) << crowded.dump();
  EXPECT_EQ(crowded.value("errors", json::array()), json::array({refusal})) << crowded.dump();
  ASSERT_EQ(Call(engine_, "RemoveVideoFiles", {{"session_ids", {400}}})["status"][0], "AUDIO_ACTION_STATUS_SUCCESS");
  EXPECT_EQ(add_stream().value("status", json::array()), json::array({"AUDIO_ACTION_STATUS_SUCCESS"}));
}

}  // namespace
