#pragma once

// One upload of a video file into the library: the pieces go straight into a
// part file (".upload-" + random + "-" + counter + ".part"), checked against
// the announced size, the free space and the library's name rules; at the
// end the part file is probed and moved into place. One reply per call; a
// refused or unfinished part file is deleted when gRPC reports the call done.
// A cancelled call stores nothing, whatever it had sent.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <grpcpp/support/server_callback.h>

#include "auth/GrpcAuth.h"
#include "video_file.pb.h"

class VideoUploadReader final : public grpc::ServerReadReactor<audio_worker::UploadVideoFileRequest> {
 public:
  // The most an upload may carry: 32 GiB.
  static constexpr std::int64_t kMaxUploadBytes = 34359738368;
  // Free space an announced upload leaves on the volume at least: 1 GiB.
  static constexpr std::int64_t kFreeMarginBytes = 1073741824;

  struct Hooks {
    std::function<std::int64_t()> free_bytes;
    std::function<std::filesystem::file_time_type()> file_clock;
  };

  VideoUploadReader(grpc::CallbackServerContext* context, audio_worker::UploadVideoFileResponse* response,
                    Hooks hooks);

  void OnDone() override;
  void OnReadDone(bool ok) override;

 private:
  // Each read's reaction runs on whichever gRPC thread completes it, after the
  // reaction that started it: gRPC orders the two by locks of its own, and
  // this release, acquired first in the next reaction, states that order
  // where a race detector sees it.
  void ReadNext();
  // Handles the first message's fields; false when it replied.
  bool Begin();
  void End();
  void Reply(audio_worker::AudioActionStatus status, const std::string& text);

  grpc::CallbackServerContext* const context_;
  audio_worker::UploadVideoFileResponse* response_;
  orvex::AuthPrincipal caller_;
  Hooks hooks_;
  audio_worker::UploadVideoFileRequest request_;
  std::ofstream output_;
  std::filesystem::path part_path_;
  std::filesystem::path final_path_;
  std::string file_name_;
  bool overwrite_ = false;
  std::int64_t total_size_ = 0;
  bool first_ = true;
  std::int64_t limit_ = kMaxUploadBytes;
  std::int64_t received_ = 0;
  std::atomic<bool> read_handed_{false};
};
