#pragma once

// The process-wide registry of configured video recordings: one recorder per
// recording, keyed by session id, on the channel of the recording's source.
// Recorders are destroyed (their threads joined) only after the registry's
// lock is released.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "video/containers/VideoMuxer.h"

namespace audio_worker {
class VideoRecording;
}
namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}

namespace orvex::video {

class VideoRecorder;

class VideoRecordings {
 public:
  static VideoRecordings& Instance();
  ~VideoRecordings();

  // Recordings added afterwards write there.
  void UseFolder(const std::filesystem::path& path);
  std::filesystem::path folder() const;

  static std::string ValidationError(const audio_worker::VideoRecording& recording);
  static Container ContainerOf(const audio_worker::VideoRecording& recording);
  // Empty when a configuration's recordings (its distinct session ids) are
  // as many as this core runs, else the bound Add refuses one past it with.
  static std::string CountError(const google::protobuf::RepeatedPtrField<audio_worker::VideoRecording>& recordings);

  // AudioActionStatus: SUCCESS, or INVALID with error set.
  int Add(const audio_worker::VideoRecording& recording, std::string& error);
  bool Remove(std::uint32_t id);
  void StopAll();
  bool Reconcile(const google::protobuf::RepeatedPtrField<audio_worker::VideoRecording>& recordings);
  std::vector<audio_worker::VideoRecording> Recordings(bool with_status) const;
  bool Start(std::uint32_t id);
  bool Stop(std::uint32_t id);
  // The recorder whose open file has the path's file name.
  std::optional<std::uint32_t> Writing(const std::filesystem::path& path) const;
  // Gives the MP4 files of the folder that a killed engine or a power cut
  // left without an index their index, from their journals: once per folder,
  // before any recording of this process writes there (the first Add runs it).
  void FinishCutFiles();

 private:
  VideoRecordings() = default;
  void FinishCutFilesLocked(const std::filesystem::path& where);

  mutable std::mutex mutex_;
  std::filesystem::path folder_override_;
  std::map<std::uint32_t, std::unique_ptr<VideoRecorder>> recorders_;
  std::set<std::filesystem::path> finished_folders_;
};

}  // namespace orvex::video
