#pragma once

// The process-wide registry of loaded video files. Loading a configured record
// opens its library file, gives it a player publishing into the channel
// "file/" + session id and, when the record lists destinations, an outbound
// RTP sender fed from that channel. The channel stays registered after an
// unload while streams, recordings or panels watch it, so they stay attached
// across a reload; a channel nobody watches ends with its thread. At most 64
// files are loaded at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "config/ArcRwLock.h"
#include "config/SystemConfig.h"
#include "video/core/VideoFormat.h"
#include "video/containers/VideoDemuxer.h"
#include "video_file.pb.h"
#include "video/files/VideoFilePlayer.h"
#include "video/streams/VideoOutboundStream.h"

namespace orvex::video {

class VideoFiles {
 public:
  // One loaded file; destroying it stops the sender, then the player.
  struct Running {
    audio_worker::VideoFile file;
    std::unique_ptr<VideoFilePlayer> player;
    std::unique_ptr<VideoOutboundStream> outbound;

    Running() = default;
    Running(Running&&) = default;
    Running& operator=(Running&&) = default;
    ~Running();
  };

  static VideoFiles& Instance();

  // Until this is called every Start fails.
  void UseConfig(orvex::ArcRwLock<orvex::SystemConfig> settings);

  static bool CanDecode(Codec codec);
  // The record of the file's sender.
  static audio_worker::VideoOutboundStream OutboundFor(const audio_worker::VideoFile& file, const VideoFileInfo& info);
  // Empty when the record can be loaded; fills info when the file probes well.
  static std::string ValidationError(const audio_worker::VideoFile& file, VideoFileInfo* info);
  // Empty when the registry can hold every file of the list at once (an id
  // named twice counts once, as Reconcile loads its later record).
  // The bytes of one picture the file's uncompressed sender holds (0 when it
  // sends compressed or has no sender), within the video streams' bound on them.
  static std::uint64_t SenderRawPictureBytes(const audio_worker::VideoFile& file, const VideoFileInfo& info);
  static std::string CountError(const google::protobuf::RepeatedPtrField<audio_worker::VideoFile>& files);

  // An AudioActionStatus number: SUCCESS, FAIL or INVALID.
  int Start(const audio_worker::VideoFile& file, std::string& error);
  bool Stop(std::uint32_t session_id);
  void StopAll();
  // Unloads what is gone or changed, loads what is new or changed, in list
  // order; true when every listed file is loaded.
  bool Reconcile(const google::protobuf::RepeatedPtrField<audio_worker::VideoFile>& files);
  std::vector<audio_worker::VideoFile> Files(bool with_status) const;
  // The outgoing legs of the loaded files' senders.
  std::vector<audio_worker::VideoOutboundStream> OutboundLegs() const;

  bool Play(std::uint32_t session_id);
  bool Pause(std::uint32_t session_id);
  bool StopPlayback(std::uint32_t session_id);
  bool Seek(std::uint32_t session_id, std::int64_t position_ms);
  bool SetRepeat(std::uint32_t session_id, bool repeat);
  // Whether a loaded file plays the library file of that name, or a Start of
  // a record naming it is under way (byte-exact).
  bool UsesFile(const std::string& file_name) const;

  // A deletion or replacement of a library file, judged against the loaded
  // files in one step with the change: a load that probes and opens the file
  // meanwhile counts as playing it, so no loaded file (nor the stored
  // configuration) is left naming a file that went away under it.
  enum class LibraryChange { kDone, kInUse, kFailed };
  LibraryChange RemoveLibraryFile(const std::string& file_name, std::error_code& error);
  // Moves from into the library under file_name, durably (the file flushed
  // before, the folder after); replaced tells whether a file of that name
  // was there, error why the move failed.
  LibraryChange ReplaceLibraryFile(const std::filesystem::path& from, const std::string& file_name, bool& replaced,
                                   std::string& error);
  // Called by Start once the file is open, before it is registered; tests
  // meet a load with other calls there. Empty: nothing is called.
  void SetOpenedHook(std::function<void(const audio_worker::VideoFile&)> hook);

 private:
  VideoFiles();
  ~VideoFiles();
  template <typename Operation>
  bool WithPlayer(std::uint32_t session_id, Operation operation);
  // Start without the mark of its file name as being loaded.
  int Load(const audio_worker::VideoFile& file, std::string& error);
  // The mutex is held.
  bool UsesFileLocked(const std::string& file_name) const;

  mutable std::mutex mutex_;
  std::optional<orvex::ArcRwLock<orvex::SystemConfig>> settings_;  // none until UseConfig
  std::map<std::uint32_t, Running> running_;
  // Library names of the Starts under way, with how many name each.
  std::map<std::string, int> loading_;
  std::function<void(const audio_worker::VideoFile&)> opened_hook_;
};

}  // namespace orvex::video
