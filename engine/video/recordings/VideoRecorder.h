#pragma once

// Records one video channel into a series of files of one container. The
// thread delivering a picture only queues it (bounded); the recorder's own
// thread opens a file at a keyframe once the picture size (and for H.264 and
// H.265 the parameter sets) is known, writes 90 kHz times counted from the
// file's first picture, begins a new file at a keyframe when the duration or
// size is reached or the stream changes, and stops by itself when the disk
// runs low or a write fails.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "video/core/EncodedPicture.h"
#include "video/core/VideoChannel.h"
#include "video/containers/ParameterSets.h"
#include "video/containers/VideoMuxer.h"
#include "video_recording.pb.h"

namespace orvex::video {

class VideoRecorder {
 public:
  struct Options {
    std::filesystem::path folder;
    std::int64_t min_free_bytes = 1073741824;
    std::uint64_t max_queued_pictures = 90;
    // And the bytes they may take: a picture may be as large as a quarter of
    // a GiB, and ninety of them waiting for a slow disk would not fit in
    // memory. One picture is taken into an empty queue whatever its size.
    std::uint64_t max_queued_bytes = std::uint64_t{128} << 20;
    // The available space of the folder's volume (-1 unknown) and the clock
    // of file names and picture times; the real ones when empty.
    std::function<std::int64_t(const std::filesystem::path&)> free_bytes;
    std::function<std::chrono::system_clock::time_point()> now;
  };
  struct Item {
    std::optional<EncodedPicture> picture;
    std::uint64_t stop_ticket = 0;  // a stop marker's; 0 for a picture
  };

  VideoRecorder(const audio_worker::VideoRecording& recording, std::shared_ptr<VideoChannel> channel, Options options);
  ~VideoRecorder();
  VideoRecorder(const VideoRecorder&) = delete;
  VideoRecorder& operator=(const VideoRecorder&) = delete;

  void Start();
  // Returns once the recorder thread has closed the open file.
  void Stop();
  bool recording() const;
  std::filesystem::path current_file() const;
  std::vector<std::filesystem::path> written_files() const;
  void FillStatus(audio_worker::VideoRecordingLiveStatus* status) const;
  const audio_worker::VideoRecording& definition() const { return recording_config_; }
  // The subscription callback: queues the picture.
  void OnPicture(const EncodedPicture& picture);

 private:
  void Run();
  void Handle(const EncodedPicture& picture);
  void HandleFrameCodec(const EncodedPicture& picture);
  bool OpenFile(Codec codec, const EncodedPicture& picture);
  bool OpenFrameCodecFile(const EncodedPicture& picture, std::uint32_t width, std::uint32_t height,
                          const Bytes& codec_config);
  bool CreateMuxer(MuxerTrack& track);
  void OpenedFile(const std::filesystem::path& path, Codec codec, std::uint32_t width, std::uint32_t height,
                  std::uint32_t timestamp);
  void Record(const Bytes& bytes, bool keyframe, Codec codec);
  void CloseFile();
  bool SplitDue(std::int64_t pts) const;
  // Advances the file time to the picture's time stamp; false when it is a
  // keyframe at which the file must be split first.
  bool Advance(const EncodedPicture& picture);
  // The file name of the rule at the time the file is named: the stem, the
  // local time, then "-2" to "-999" for a suffix of 2 and above.
  std::filesystem::path NameOf(int suffix) const;
  // The first name of the rule no file has, made on disk (empty) as it is
  // taken, and named as the file being written; empty when every name up to
  // "-999" is taken.
  std::filesystem::path ClaimPath();
  void Fail(const std::string& text);
  std::uint32_t FrameTicks(const EncodedPicture& picture) const;
  std::string Prefix() const;

  audio_worker::VideoRecording recording_config_;
  Container container_;
  std::shared_ptr<VideoChannel> channel_;
  Options options_;

  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Item> queue_;
  std::uint64_t queued_bytes_ = 0;  // of the pictures in queue_
  bool recording_ = false;
  // A failure takes pictures no more but reads as recording until its file is
  // closed, so that whoever sees the stop also finds the file among the written.
  bool failing_ = false;
  bool quit_ = false;
  std::uint64_t subscription_ = 0;
  std::uint64_t stop_tickets_issued_ = 0;
  std::uint64_t stop_tickets_done_ = 0;

  std::unique_ptr<IVideoMuxer> muxer_;  // recorder thread
  std::filesystem::path current_file_;
  std::vector<std::filesystem::path> written_files_;
  Codec file_codec_ = Codec::kUnknown;  // recorder thread, as below
  std::uint32_t file_width_ = 0;
  std::uint32_t file_height_ = 0;
  H26xParameterSets file_parameter_sets_;
  Bytes file_codec_config_;
  H26xParameterSets parameter_sets_;
  Codec parameter_sets_codec_ = Codec::kUnknown;
  std::uint32_t last_timestamp_ = 0;
  std::int64_t pts_ = 0;

  std::int64_t file_elapsed_ms_ = 0;  // guarded, as below
  std::uint64_t file_bytes_ = 0;
  bool dropping_until_keyframe_ = false;
  std::int64_t closed_files_elapsed_ms_ = 0;
  std::uint64_t pictures_ = 0;
  std::uint64_t pictures_dropped_ = 0;
  std::uint64_t files_ = 0;
  std::uint64_t pictures_since_disk_check_ = 0;  // recorder thread
  bool waiting_ = false;
  Codec recorded_codec_ = Codec::kUnknown;
  std::string last_error_;
  std::int64_t last_picture_unix_ms_ = 0;
  // Recorder thread only: the time the file being named was begun.
  std::chrono::system_clock::time_point name_time_{};

  std::thread thread_;
};

}  // namespace orvex::video
