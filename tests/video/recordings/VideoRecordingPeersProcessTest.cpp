// ffmpeg sends RTP video (H.264, VP8, VP9) into the running engine's inbound video streams; the
// engine's recordings of those streams are judged by ffprobe -count_frames
// and decoded by ffmpeg. A full replacement of the configuration makes the
// recordings afresh, and a Matroska recording cut off by a killed engine stays
// readable. A python3-grpcio client drives the engine.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/FreePort.h"
#include "support/PrivateMounts.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/RunTool.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

namespace {

using json = nlohmann::json;
using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using orvex::testing::RunShellCommand;
using orvex::testing::ShellQuoted;

// Runs one request through the Python client as a process of its own and parses the JSON it
// prints. A nonzero exit records a failure without ending the test and gives back an empty object,
// so callers that read fields with defaults fail their own checks in turn. The parse is told not
// to throw: output that is no JSON gives a discarded value, and the throw comes later, when a
// caller asks it for a field.
json Call(RunningEngine& engine, const std::string& service, const std::string& method, const json& request) {
  const auto result = PythonClient::Run("video/streams/video_streams_client.py",
                                        {engine.data().file("grpc.sock"), service, method, request.dump()});
  EXPECT_EQ(result.code, 0) << service << "/" << method << ": " << result.out << result.err;
  return result.code == 0 ? json::parse(result.out, nullptr, false) : json::object();
}

// Turns ffprobe's key=value lines into a map, so a line "nb_read_frames=75" becomes the entry
// "nb_read_frames" with the text "75". The exit code is not looked at: a file ffprobe can't read
// simply leaves keys out, and a caller's operator[] then gives an empty string, which atoi reads
// as 0 frames.
std::map<std::string, std::string> Probe(const std::filesystem::path& path) {
  // With -count_frames ffprobe decodes the whole stream to count its pictures, so nb_read_frames
  // is what can be read from the file and not a number taken from its header.
  const auto result = RunShellCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                      "stream=codec_name,width,height,nb_read_frames:format=duration,format_name "
                                      "-of default=nw=1 " + ShellQuoted(path.string()),
                                      std::chrono::seconds(60));
  std::map<std::string, std::string> values;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    // The split is at the first equals sign; a line without one is passed over.
    const auto equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

// Each case goes through the same round: add the inbound stream, add its recordings already
// started, send the pictures, stop, remove, then judge the files left on disk. The cases share one
// engine and one recordings folder, so ids and file names must differ from case to case.
TEST(VideoRecordingPeersProcess, FfmpegSendsAndTheRecordingsAreWhatFfprobeCounts) {
  RunningEngine engine;
  ASSERT_EQ(PythonClient::Prepare(), "");
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  constexpr int kFrames = 75;  // three seconds at 25 per second
  // The name comes last and has a default, so a case that leaves it out still initialises as an
  // aggregate.
  struct Case {
    const char* codec;        // VideoCodec
    const char* encode;       // ffmpeg's encoder options
    const char* probed;       // ffprobe's codec name
    const char* listed;       // the listing's codec name
    std::vector<const char*> containers;
    const char* name = "";  // names the recordings when two cases send one codec
  };
  const Case cases[] = {
      {"VIDEO_CODEC_H264",
       "-c:v libx264 -preset ultrafast -tune zerolatency -profile:v baseline -g 25 -x264-params repeat-headers=1",
       "h264", "H.264", {"VIDEO_RECORDING_CONTAINER_MP4", "VIDEO_RECORDING_CONTAINER_MKV"}},
      // Pictures sent before pictures shown ahead of them (B-frames), each
      // with its presentation time.
      {"VIDEO_CODEC_H264", "-c:v libx264 -preset ultrafast -bf 2 -g 25 -x264-params repeat-headers=1", "h264",
       "H.264", {"VIDEO_RECORDING_CONTAINER_MP4", "VIDEO_RECORDING_CONTAINER_MKV"}, "bframes"},
      {"VIDEO_CODEC_VP8", "-c:v libvpx -deadline realtime -cpu-used 8 -b:v 1M -g 25", "vp8", "VP8",
       {"VIDEO_RECORDING_CONTAINER_WEBM"}},
      {"VIDEO_CODEC_VP9", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 1M -g 25 -strict experimental", "vp9",
       "VP9", {"VIDEO_RECORDING_CONTAINER_WEBM", "VIDEO_RECORDING_CONTAINER_MKV"}},
  };
  // One counter numbers streams and recordings alike, so no id comes twice in the test. The first
  // case takes 60 for its stream and 61 and 62 for its two recordings, and the second case goes on
  // from 63.
  unsigned next_id = 60;
  const std::filesystem::path folder = engine.data().file("video-recordings");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    const unsigned stream_id = next_id++;
    // RTP comes over UDP here, so the free port is looked for with a datagram socket. Each case
    // asks for a port anew.
    const int port = orvex::testing::FreePort(SOCK_DGRAM);
    json inbound = {{"session_id", stream_id},
                    {"stream_name", "in"},
                    {"source_address", {{"ip_address", "127.0.0.1"}, {"port", port}}},
                    {"codec", c.codec},
                    {"format", {{"width", 640}, {"height", 360}, {"fps_num", 25}, {"fps_den", 1}}}};
    const json added = Call(engine, "VideoStreamService", "AddVideoInboundStreams", {{"streams", {inbound}}});
    ASSERT_EQ(added.value("status", json::array()), json::array({"AUDIO_ACTION_STATUS_SUCCESS"})) << added.dump();
    // The recordings are added with auto_start before ffmpeg is run, so they are already waiting
    // when the first packet arrives. Added after it, they would miss the opening pictures and the
    // count below would fall short of 75.
    json recordings = json::array();
    std::vector<unsigned> ids;
    for (const char* container : c.containers) {
      ids.push_back(next_id++);
      recordings.push_back({{"session_id", ids.back()},
                            {"recording_name", std::string("take ") + c.codec + c.name + " " + container},
                            {"source", {{"kind", "VIDEO_SOURCE_INBOUND_STREAM"}, {"session_id", stream_id}}},
                            {"container", container},
                            {"auto_start", true}});
    }
    const json loaded = Call(engine, "VideoRecordingService", "AddVideoRecordings", {{"recordings", recordings}});
    ASSERT_EQ(loaded.value("status", json::array()).size(), ids.size()) << loaded.dump();

    // -re makes ffmpeg send at the pictures' own pace, so 75 of them take about three seconds
    // instead of arriving in one burst. The command returns when the last one is sent. The address
    // stands in single quotes because the shell would otherwise treat its question mark as a
    // pattern.
    const auto sent = RunShellCommand("ffmpeg -hide_banner -loglevel error -nostats -re -f lavfi -i "
                                      "testsrc2=size=640x360:rate=25 -frames:v " + std::to_string(kFrames) +
                                      " -pix_fmt yuv420p " + c.encode + " -f rtp 'rtp://127.0.0.1:" +
                                      std::to_string(port) + "?pkt_size=1200'",
                                      std::chrono::seconds(60));
    ASSERT_EQ(sent.code, 0) << sent.err;
    // Stopping comes before the files are probed, because a container's index and duration are
    // filled in when the recording ends. The recordings are still loaded when they are listed
    // next, so their last error and file count can be read before the removal.
    const json stopped = Call(engine, "VideoRecordingService", "StopVideoRecordings", {{"session_ids", ids}});
    const json listed = Call(engine, "VideoRecordingService", "GetVideoRecordings", json::object());
    for (const auto& recording : listed.value("recordings", json::array())) {
      const auto& status = recording["live_status"];
      EXPECT_EQ(status["last_error"], "") << recording.dump();
      EXPECT_EQ(status["files"], "1") << recording.dump();
    }
    // The recordings go before the stream they take as their source. Their files stay behind, and
    // the listing below is expected to hold them although no recording is loaded any more.
    Call(engine, "VideoRecordingService", "RemoveVideoRecordings", {{"session_ids", ids}});
    Call(engine, "VideoStreamService", "RemoveVideoInboundStreams", {{"session_ids", {stream_id}}});

    const json files = Call(engine, "VideoRecordingService", "GetRecordedVideoFiles", json::object());
    // Counts the files that were really examined. Without it, a listing that holds none of this
    // case's files would skip the loop body and pass.
    int judged = 0;
    for (const auto& file : files.value("files", json::array())) {
      const std::string name = file["file_name"];
      bool ours = false;
      // Files of earlier cases are still in the folder, so a file is picked by its prefix, in
      // which the spaces of the recording name have become underscores. The underscore after the
      // name keeps the two H.264 cases apart: "take_VIDEO_CODEC_H264_" does not begin a file
      // called "take_VIDEO_CODEC_H264bframes_...".
      for (const char* container : c.containers)
        ours |= name.rfind(std::string("take_") + c.codec + c.name + "_" + container + "_", 0) == 0;
      if (!ours) continue;
      SCOPED_TRACE(name);
      ++judged;
      auto values = Probe(folder / name);
      EXPECT_EQ(values["codec_name"], c.probed);
      EXPECT_EQ(values["width"], "640");
      EXPECT_EQ(values["height"], "360");
      const int frames = std::atoi(values["nb_read_frames"].c_str());
      // The first keyframe may come a little after the recording began.
      EXPECT_NEAR(frames, kFrames, 3) << values["nb_read_frames"];
      // The duration is held against the pictures found, not against the 75 sent: 74 pictures
      // should last 2.96 seconds. The tolerance is one picture, 0.04 seconds, and a millisecond
      // for rounding.
      EXPECT_NEAR(std::atof(values["duration"].c_str()), frames / 25.0, 0.04 + 0.001) << values["duration"];
      // Each picture is shown at a time of its own.
      const auto shown = RunShellCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time "
                                         "-of csv=p=0 " + ShellQuoted((folder / name).string()),
                                         std::chrono::seconds(60));
      // The set drops repeated times while the loop counts each line, so two pictures with one
      // presentation time make the set smaller than the count. The case with B-frames needs this
      // most, since its pictures are sent in another order than they are shown.
      std::istringstream times(shown.out);
      std::set<std::string> distinct;
      int packets = 0;
      for (std::string time; std::getline(times, time); ++packets) distinct.insert(time);
      EXPECT_EQ(static_cast<int>(distinct.size()), packets) << shown.out;
      // ffmpeg can report damaged pictures and still exit with 0. At -v error it prints errors
      // alone, so the exit code and the empty stderr are checked together.
      const auto decoded = RunShellCommand("ffmpeg -v error -i " + ShellQuoted((folder / name).string()) +
                                           " -f null -", std::chrono::seconds(60));
      EXPECT_EQ(decoded.code, 0);
      EXPECT_EQ(decoded.err, "");
      EXPECT_EQ(file["codec_name"], std::string(c.listed));
    }
    EXPECT_EQ(judged, static_cast<int>(c.containers.size())) << files.dump();
  }
}

// An engine killed while it records (a crash, a power cut) leaves its
// recording readable up to where it ends: a Matroska file by its sizes left
// "unknown", an MP4 file, which has no index then, by the index the next
// start writes from the file's journal (and the journal goes). The next start
// lists it without an error and ffprobe counts the pictures written before
// the kill, and ffmpeg decodes it without a complaint.
TEST(VideoRecordingPeersProcess, ARecordingCutOffByAKilledEngineStaysReadable) {
  struct Case {
    const char* container;
    const char* format;  // what ffprobe names the container
  };
  // Each container gets an engine and a data folder of its own, so the kill and the files of one
  // round can't touch the other.
  for (const Case& c : {Case{"VIDEO_RECORDING_CONTAINER_MKV", "matroska,webm"},
                        Case{"VIDEO_RECORDING_CONTAINER_MP4", "mov,mp4,m4a,3gp,3g2,mj2"}}) {
    SCOPED_TRACE(c.container);
    // The callback is given the engine's data folder and puts the clip where the file player is to
    // find it. It uses EXPECT and not ASSERT because a fatal gtest assertion returns without a
    // value, which a lambda with a result does not allow.
    RunningEngine engine("", "", {}, 0, [](const orvex::testing::TempFolder& data) {
      std::filesystem::create_directories(data.file("video-files"));
      const auto made = RunShellCommand("ffmpeg -v error -f lavfi -i testsrc2=size=64x64:rate=25 -frames:v 25 "
                                        "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 25 " +
                                            ShellQuoted(data.file("video-files/clip.mp4")),
                                        std::chrono::seconds(60));
      EXPECT_EQ(made.code, 0) << made.err;
      return std::vector<std::string>{};
    });
    ASSERT_EQ(PythonClient::Prepare(), "");
    ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
    // The clip holds 25 pictures, one second. It has to repeat because the test waits for 60
    // pictures, which takes more than two passes.
    const json file = {{"session_id", 1}, {"file_name", "clip.mp4"}, {"repeat", true}};
    ASSERT_EQ(Call(engine, "VideoFileService", "AddVideoFiles", {{"files", json::array({file})}})["status"][0],
              "AUDIO_ACTION_STATUS_SUCCESS");
    const json recording = {{"session_id", 80},
                            {"recording_name", "cut"},
                            {"source", {{"kind", "VIDEO_SOURCE_FILE"}, {"session_id", 1}}},
                            {"container", c.container},
                            {"auto_start", true}};
    // The recording is loaded, and by auto_start begun, before the clip plays.
    ASSERT_EQ(Call(engine, "VideoRecordingService", "AddVideoRecordings",
                   {{"recordings", json::array({recording})}})["status"][0],
              "AUDIO_ACTION_STATUS_SUCCESS");
    ASSERT_EQ(Call(engine, "VideoFileService", "PlayVideoFiles", {{"session_ids", {1}}})["status"][0],
              "AUDIO_ACTION_STATUS_SUCCESS");
    std::string name;
    // Polls until 60 pictures are counted, and as a side effect leaves the name of the file being
    // written in the captured variable. The name has to be taken while the first engine runs, as
    // it is the way to find the file after the restart. The count comes as a JSON string, hence
    // the stoull.
    const auto written = [&] {
      const json listed = Call(engine, "VideoRecordingService", "GetVideoRecordings", json::object());
      for (const auto& each : listed.value("recordings", json::array())) {
        name = each["live_status"].value("current_file", "");
        if (std::stoull(each["live_status"].value("pictures", "0")) >= 60) return true;
      }
      return false;
    };
    ASSERT_TRUE(orvex::testing::WaitUntil(written, std::chrono::seconds(20)));
    ASSERT_FALSE(name.empty());
    // The kill comes while the clip still repeats and with no stop request before it, so the
    // recording is cut off in mid-writing. The restart uses the same data folder, where the cut
    // file lies.
    engine.Kill();
    engine.Restart();
    ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
    const json files = Call(engine, "VideoRecordingService", "GetRecordedVideoFiles", json::object());
    bool listed = false;
    // Starts at -1, which is no valid length, so a file missing from the listing also fails the
    // comparison of durations below.
    long long listed_ms = -1;
    for (const auto& each : files.value("files", json::array())) {
      if (each.value("file_name", "") != name) continue;
      listed = true;
      EXPECT_EQ(each.value("error", ""), "") << each.dump();
      EXPECT_EQ(each.value("codec_name", ""), "H.264") << each.dump();
      listed_ms = std::stoll(each.value("duration_ms", "0"));
    }
    EXPECT_TRUE(listed) << files.dump();
    const std::string path = engine.data().file("video-recordings") + "/" + name;
    auto values = Probe(path);
    EXPECT_EQ(values["codec_name"], "h264");
    EXPECT_EQ(values["format_name"], c.format);
    // What the kill caught in the writer's buffer is lost, no more.
    const int frames = std::atoi(values["nb_read_frames"].c_str());
    // At least 60 pictures had been counted before the kill, so this bound allows for about 20
    // that had not left the writer's buffer.
    EXPECT_GE(frames, 40) << values["nb_read_frames"];
    // Listed as long as the pictures ffprobe reads in it (25 a second): the
    // file never got the duration its writer fills in at the end.
    EXPECT_NEAR(static_cast<double>(listed_ms), frames * 40.0, 40.0) << files.dump();
    // stderr is joined to stdout here, so the check for empty output below sees ffmpeg's
    // complaints.
    const auto decoded = RunShellCommand("ffmpeg -v error -i " + ShellQuoted(path) + " -f null - 2>&1");
    EXPECT_EQ(decoded.code, 0) << decoded.out;
    EXPECT_EQ(decoded.out, "") << "ffmpeg complained";
    // Counts the entries whose name begins with a dot, which is how a journal left in the folder
    // shows itself. It runs after the restart, when the next start should have used the journal
    // up.
    std::size_t left = 0;
    for (const auto& entry : std::filesystem::directory_iterator(engine.data().file("video-recordings")))
      left += entry.path().filename().string().front() == '.' ? 1 : 0;
    EXPECT_EQ(left, 0u) << "a journal was left beside the finished file";
  }
}

// A disk that fills under the recordings (another writer took the space)
// stops them, and each leaves a whole file of what reached the disk: the MP4
// with its index, the Matroska segment finished; listed without an error as
// long as ffprobe counts it, and decoded by ffmpeg without a complaint.
TEST(VideoRecordingPeersProcess, RecordingsStoppedByAFullDiskLeaveWholeFiles) {
  // A machine that can't provide the tmpfs skips the test and gives the reason, so that it does
  // not count as a failure.
  if (const auto missing = orvex::testing::TmpfsDataFolder::Unavailable(); !missing.empty()) GTEST_SKIP() << missing;
  // Declared before the engine and so destroyed after it: the engine is gone before the volume it
  // records to is given up.
  orvex::testing::TmpfsDataFolder volume;
  std::string folder;
  // The volume is mounted on the recordings folder inside this callback, and the result of
  // Launcher is handed back to RunningEngine in place of the empty list the other tests return.
  // The clip goes to video-files, outside the volume, so it takes none of the 4 MiB.
  RunningEngine engine("", "", {}, 0, [&](const orvex::testing::TempFolder& data) {
    std::filesystem::create_directories(data.file("video-files"));
    const auto made = RunShellCommand("ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 50 "
                                      "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -qp 20 -g 25 " +
                                          ShellQuoted(data.file("video-files/clip.mp4")),
                                      std::chrono::seconds(60));
    EXPECT_EQ(made.code, 0) << made.err;
    folder = data.file("video-recordings");
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(volume.Mount(folder, "4m")) << volume.HolderError();
    return volume.Launcher();
  });
  ASSERT_EQ(PythonClient::Prepare(), "");
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const json file = {{"session_id", 1}, {"file_name", "clip.mp4"}, {"repeat", true}};
  ASSERT_EQ(Call(engine, "VideoFileService", "AddVideoFiles", {{"files", json::array({file})}})["status"][0],
            "AUDIO_ACTION_STATUS_SUCCESS");
  // Both recordings take the same source and share the one small volume, so a single filler stops
  // an MP4 and a Matroska writer in the same run.
  const std::map<unsigned, std::string> containers = {{81, "VIDEO_RECORDING_CONTAINER_MP4"},
                                                      {82, "VIDEO_RECORDING_CONTAINER_MKV"}};
  json recordings = json::array();
  for (const auto& [id, container] : containers)
    recordings.push_back({{"session_id", id},
                          {"recording_name", "full" + std::to_string(id)},
                          {"source", {{"kind", "VIDEO_SOURCE_FILE"}, {"session_id", 1}}},
                          {"container", container},
                          {"auto_start", true}});
  const json added = Call(engine, "VideoRecordingService", "AddVideoRecordings", {{"recordings", recordings}});
  ASSERT_EQ(added.value("status", json::array()).size(), 2u) << added.dump();
  ASSERT_EQ(Call(engine, "VideoFileService", "PlayVideoFiles", {{"session_ids", {1}}})["status"][0],
            "AUDIO_ACTION_STATUS_SUCCESS");
  std::map<unsigned, std::string> names;
  // The count starts from zero at each poll, so both recordings must show 30 pictures in the same
  // listing. The file names are kept from here, while the files are open for writing.
  const auto each_wrote = [&] {
    const json listed = Call(engine, "VideoRecordingService", "GetVideoRecordings", json::object());
    int writing = 0;
    for (const auto& each : listed.value("recordings", json::array())) {
      names[each.value("session_id", 0u)] = each["live_status"].value("current_file", "");
      if (std::stoull(each["live_status"].value("pictures", "0")) >= 30) ++writing;
    }
    return writing == 2;
  };
  // Both files must hold pictures before the space goes, or there would be nothing whole to leave
  // behind. The dd that follows has no count, so it writes until a write fails, and its nonzero
  // exit is the sign that the volume is full.
  ASSERT_TRUE(orvex::testing::WaitUntil(each_wrote, std::chrono::seconds(30)));
  // Another writer takes what is left.
  EXPECT_NE(volume.Run("dd if=/dev/zero of=" + folder + "/filler bs=4k"), 0);
  // A listing without the "recording" field counts as still recording, so the wait can't end on
  // missing data.
  const auto both_stopped = [&] {
    const json listed = Call(engine, "VideoRecordingService", "GetVideoRecordings", json::object());
    int stopped = 0;
    for (const auto& each : listed.value("recordings", json::array()))
      if (!each["live_status"].value("recording", true)) ++stopped;
    return stopped == 2;
  };
  ASSERT_TRUE(orvex::testing::WaitUntil(both_stopped, std::chrono::seconds(30)));

  const json files = Call(engine, "VideoRecordingService", "GetRecordedVideoFiles", json::object());
  orvex::testing::TempFolder copies;
  // The files are copied out through the volume's own Run, and the tools below work on the copies.
  // The pattern takes the .mp4 and .mkv files and leaves the large filler behind.
  ASSERT_EQ(volume.Run("cp " + folder + "/*.m* " + copies.path().string()), 0);
  for (const auto& [id, name] : names) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(name.empty());
    // There is no separate check that the file was listed; this start value does that work. With
    // at least 20 pictures the length must be near 800 ms or more, which -1 can't meet.
    long long listed_ms = -1;
    for (const auto& each : files.value("files", json::array())) {
      if (each.value("file_name", "") != name) continue;
      EXPECT_EQ(each.value("error", ""), "") << each.dump();
      listed_ms = std::stoll(each.value("duration_ms", "0"));
    }
    const std::string path = copies.file(name);
    auto values = Probe(path);
    const int frames = std::atoi(values["nb_read_frames"].c_str());
    // The pictures before the disk filled, but for the last few the index took the room of.
    EXPECT_GE(frames, 20) << values["nb_read_frames"];
    EXPECT_NEAR(static_cast<double>(listed_ms), frames * 40.0, 40.0) << files.dump();
    const auto decoded = RunShellCommand("ffmpeg -v error -i " + ShellQuoted(path) + " -f null -",
                                         std::chrono::seconds(60));
    EXPECT_EQ(decoded.code, 0);
    EXPECT_EQ(decoded.err, "");
  }
}

// The recordings' live states by session id, as GetVideoRecordings lists them.
std::map<unsigned, bool> RecordingStates(RunningEngine& engine) {
  // An id that is no longer loaded has no entry, while a loaded recording that is not running has
  // the entry false. Comparing the whole map therefore checks in one step which recordings exist
  // and which of them run.
  std::map<unsigned, bool> states;
  const json listed = Call(engine, "VideoRecordingService", "GetVideoRecordings", json::object());
  for (const auto& recording : listed.value("recordings", json::array()))
    states[recording.value("session_id", 0u)] = recording["live_status"].value("recording", false);
  return states;
}

// A full replacement makes the video recordings afresh as the request
// defines them: one it leaves out stops and goes, and one it holds starts
// anew, so a recording started by hand whose definition does not start it
// is not recording once the replacement is done.
// Recordings of one name begun in the same second each take a name of their
// own ("-2", "-3" ...), however close together their recorders open them.
TEST(VideoRecordingPeersProcess, RecordingsOfOneNameBegunTogetherEachWriteTheirOwnFile) {
  RunningEngine engine("", "", {}, 0, [](const orvex::testing::TempFolder& data) {
    std::filesystem::create_directories(data.file("video-files"));
    const auto made = RunShellCommand("ffmpeg -v error -f lavfi -i testsrc2=size=64x64:rate=25 -frames:v 10 "
                                      "-pix_fmt yuv420p -c:v libvpx -deadline realtime -cpu-used 8 -g 10 " +
                                          ShellQuoted(data.file("video-files/clip.webm")),
                                      std::chrono::seconds(60));
    EXPECT_EQ(made.code, 0) << made.err;
    return std::vector<std::string>{};
  });
  ASSERT_EQ(PythonClient::Prepare(), "");
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  // The clip is added without "repeat", so its 10 pictures play once and each recording has an
  // exact number to reach.
  ASSERT_EQ(Call(engine, "VideoFileService", "AddVideoFiles",
                 {{"files", json::array({{{"session_id", 1}, {"file_name", "clip.webm"}}})}})["status"][0],
            "AUDIO_ACTION_STATUS_SUCCESS");
  constexpr unsigned kRecordings = 12;
  json recordings = json::array(), ids = json::array();
  // Twelve recordings, ids 70 to 81, ask for the same name in one request and start by themselves,
  // which brings their openings as close together as the test can.
  for (unsigned id = 70; id < 70 + kRecordings; ++id) {
    recordings.push_back({{"session_id", id},
                          {"recording_name", "show"},
                          {"source", {{"kind", "VIDEO_SOURCE_FILE"}, {"session_id", 1}}},
                          {"container", "VIDEO_RECORDING_CONTAINER_WEBM"},
                          {"auto_start", true}});
    ids.push_back(id);
  }
  const json added = Call(engine, "VideoRecordingService", "AddVideoRecordings", {{"recordings", recordings}});
  ASSERT_EQ(added["status"].size(), kRecordings) << added.dump();
  ASSERT_EQ(Call(engine, "VideoFileService", "PlayVideoFiles", {{"session_ids", {1}}})["status"][0],
            "AUDIO_ACTION_STATUS_SUCCESS");
  const auto all_written = [&] {
    const json listed = Call(engine, "VideoRecordingService", "GetVideoRecordings", json::object());
    const json& each = listed.value("recordings", json::array());
    // The size is checked first, since an empty or short listing would otherwise run through the
    // loop below without finding a fault.
    if (each.size() != kRecordings) return false;
    for (const auto& recording : each)
      if (recording["live_status"].value("pictures", "0") != "10") return false;
    return true;
  };
  // A timeout here is not fatal: the test goes on to stop the recordings and count the files,
  // which tells more about what went wrong.
  EXPECT_TRUE(orvex::testing::WaitUntil(all_written, std::chrono::seconds(20)))
      << Call(engine, "VideoRecordingService", "GetVideoRecordings", json::object()).dump();
  Call(engine, "VideoRecordingService", "StopVideoRecordings", {{"session_ids", ids}});
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(engine.data().file("video-recordings")))
    files.push_back(entry.path());
  // Every entry of the folder counts, so two recorders sharing a file would give fewer than 12 and
  // a leftover beside the recordings would give more.
  ASSERT_EQ(files.size(), kRecordings);
  for (const auto& file : files) EXPECT_EQ(Probe(file)["nb_read_frames"], "10") << file;
}

// No video is sent in this test. It looks at the live states alone, once after starting both
// recordings by hand and once after the replacement.
TEST(VideoRecordingReplacementProcess, AFullReplacementMakesTheVideoRecordingsAfresh) {
  RunningEngine engine;
  ASSERT_EQ(PythonClient::Prepare(), "");
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const json inbound = {{"session_id", 90},
                        {"stream_name", "camera"},
                        {"source_address",
                         {{"ip_address", "127.0.0.1"}, {"port", orvex::testing::FreePort(SOCK_DGRAM)}}},
                        {"codec", "VIDEO_CODEC_VP8"},
                        {"format", {{"width", 640}, {"height", 360}, {"fps_num", 25}, {"fps_den", 1}}}};
  ASSERT_EQ(Call(engine, "VideoStreamService", "AddVideoInboundStreams", {{"streams", {inbound}}})
                .value("status", json::array()),
            json::array({"AUDIO_ACTION_STATUS_SUCCESS"}));
  json recordings = json::array();
  // std::pair deduces const char* for both names, though the literals differ in length, so the two
  // pairs have one type and can stand in one braced list.
  for (const auto& [id, name] : {std::pair{91u, "kept"}, std::pair{92u, "left out"}})
    recordings.push_back({{"session_id", id},
                          {"recording_name", name},
                          {"source", {{"kind", "VIDEO_SOURCE_INBOUND_STREAM"}, {"session_id", 90}}},
                          {"container", "VIDEO_RECORDING_CONTAINER_WEBM"},
                          {"auto_start", false}});
  const json loaded = Call(engine, "VideoRecordingService", "AddVideoRecordings", {{"recordings", recordings}});
  ASSERT_EQ(loaded.value("status", json::array()).size(), 2u) << loaded.dump();
  Call(engine, "VideoRecordingService", "StartVideoRecordings", {{"session_ids", {91, 92}}});
  // Both must be running first, or the false expected for 91 at the end would prove nothing. The
  // extra parentheses keep the macro from splitting the map at its commas.
  ASSERT_EQ(RecordingStates(engine), (std::map<unsigned, bool>{{91, true}, {92, true}}));

  // The request is made from what the engine itself reports, so the definition of 91 goes back as
  // the engine holds it. The inbound streams are sent along because a full replacement covers them
  // too, and 91 takes stream 90 as its source.
  const json running = Call(engine, "SystemService", "GetFullConfiguration", json::object());
  json request = {{"video_inbound_streams", running["video_inbound_streams"]}, {"video_recordings", json::array()}};
  for (const auto& recording : running.value("video_recordings", json::array()))
    if (recording.value("session_id", 0u) == 91u) request["video_recordings"].push_back(recording);
  ASSERT_EQ(request["video_recordings"].size(), 1u) << running.dump();
  const json replaced = Call(engine, "SystemService", "FullConfiguration", request);
  EXPECT_EQ(replaced.value("status", ""), "SYSTEM_ACTION_STATUS_SUCCESS") << replaced.dump() << engine.Log();
  // Recording 92 has no entry because the request left it out. Recording 91 is there but not
  // running: its definition has auto_start false, and the start by hand is not carried over.
  EXPECT_EQ(RecordingStates(engine), (std::map<unsigned, bool>{{91, false}}));
}

// A configuration, applied or replacing the whole, with a video recording
// that AddVideoRecordings refuses, or with more recordings than the core
// runs, is refused before anything changes: the loaded recording it was to
// replace records on and stays in the stored configuration.
TEST(VideoRecordingReplacementProcess, ARefusedConfigurationLeavesTheLoadedRecording) {
  RunningEngine engine;
  ASSERT_EQ(PythonClient::Prepare(), "");
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  // No inbound stream 70 is loaded in this test, and the recording is still expected to be
  // accepted and to show as recording. It serves all the rows below, so a change made by one
  // refused request would show in the later ones too.
  const json loaded = {{"session_id", 7},
                       {"recording_name", "desk"},
                       {"source", {{"kind", "VIDEO_SOURCE_INBOUND_STREAM"}, {"session_id", 70}}},
                       {"container", "VIDEO_RECORDING_CONTAINER_MKV"},
                       {"auto_start", true}};
  const json added = Call(engine, "VideoRecordingService", "AddVideoRecordings", {{"recordings", {loaded}}});
  ASSERT_EQ(added.value("status", json::array()), json::array({"AUDIO_ACTION_STATUS_SUCCESS"})) << added.dump();
  // Copies the valid recording and sets one field, so that a row is refused for that field alone.
  // Unless the id is what changes, it stays 7, and the entry would replace the loaded recording if
  // it were let through.
  const auto with = [&](const char* field, const json& value) {
    json recording = loaded;
    recording[field] = value;
    return recording;
  };
  // This row needs two fields changed, as neither the MP4 container nor VP9 is refused on its own
  // account.
  json vp9_in_mp4 = with("container", "VIDEO_RECORDING_CONTAINER_MP4");
  vp9_in_mp4["codec"] = "VIDEO_CODEC_VP9";
  json crowd = json::array();
  // Ids 1000 to 1064 make 65 recordings, one above the limit of 64. They differ from the valid
  // recording in their id alone, so the count is what gets them refused.
  for (unsigned id = 1000; id < 1065; ++id) crowd.push_back(with("session_id", id));
  // Each row pairs a request with the text the log must give for it. The number in brackets is the
  // entry's place in the list: the row without a session id puts a valid recording first, so the
  // refusal must name entry 1. The split of 1441 minutes is one more than the 1440 of a day.
  const struct {
    const char* name;
    json recordings;
    std::string problem;
  } rows[] = {
      {"split past a day", json::array({with("split_minutes", 1441)}),
       "video_recordings[0]: split files at most every 24 hours"},
      {"no name", json::array({with("recording_name", "")}), "video_recordings[0]: a video recording needs a name"},
      {"VP9 in MP4", json::array({vp9_in_mp4}), "video_recordings[0]: VP9 is recorded to WebM or MKV files, not MP4"},
      {"a codec not recorded", json::array({with("codec", "VIDEO_CODEC_VC2")}),
       "video_recordings[0]: video is recorded as H.264, H.265, VP8, VP9 or AV1"},
      {"no session id", json::array({loaded, with("session_id", 0)}),
       "video_recordings[1]: a video recording needs a session id"},
      {"more recordings than the core runs", crowd, "video_recordings: this core runs at most 64 video recordings"},
  };
  for (const auto& row : rows) {
    for (const char* method : {"ApplyConfigurationChanges", "FullConfiguration"}) {
      SCOPED_TRACE(std::string(row.name) + ", " + method);
      const json configuration = {{"video_recordings", row.recordings}};
      // The two methods take different shapes: FullConfiguration has the fields at the top, while
      // ApplyConfigurationChanges has them under "configuration". Their log lines differ as well,
      // as only the first is written with the service name in front.
      const bool whole = std::string(method) == "FullConfiguration";
      json request = whole ? configuration : json{{"configuration", configuration}};
      const json refused = Call(engine, "SystemService", method, request);
      EXPECT_EQ(refused.value("status", ""), "SYSTEM_ACTION_STATUS_INVALID") << refused.dump();
      // The reason is looked for in the log, since the response is checked for its status alone.
      // Method and problem together differ in every round, so a line from an earlier round can't
      // satisfy a later one.
      EXPECT_TRUE(engine.WaitForLog(std::string(whole ? "SystemService::FullConfiguration" : method) +
                                    ": refused, " + row.problem))
          << engine.Log();
      const json listed = Call(engine, "VideoRecordingService", "GetVideoRecordings", json::object());
      const json recordings = listed.value("recordings", json::array());
      // Fatal, because the lines after it read entry 0, which an empty list does not have.
      ASSERT_EQ(recordings.size(), 1u) << listed.dump();
      EXPECT_EQ(recordings[0].value("session_id", 0u), 7u);
      EXPECT_EQ(recordings[0].value("recording_name", ""), "desk");
      EXPECT_TRUE(recordings[0]["live_status"].value("recording", false)) << listed.dump();
      // The live recording and the stored configuration are checked apart, as a refused request
      // could leave one alone and still change the other.
      const json stored = Call(engine, "SystemService", "GetFullConfiguration", json::object());
      ASSERT_EQ(stored.value("video_recordings", json::array()).size(), 1u) << stored.dump();
      EXPECT_EQ(stored["video_recordings"][0].value("recording_name", ""), "desk");
    }
  }
}

}  // namespace
