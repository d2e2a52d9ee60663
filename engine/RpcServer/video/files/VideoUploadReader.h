#pragma once

// One upload of a video file into the library: the pieces go straight into a
// part file (".upload-" + random + "-" + counter + ".part"), checked against
// the announced size, the free space and the library's name rules; at the
// end the part file is probed and moved into place. One reply per call; a
// refused or unfinished part file is deleted when gRPC reports the call done.
// A cancelled call stores nothing, whatever it had sent.

#include <cstdint>
#include <filesystem>
#include <functional>

namespace grpc {
class CallbackServerContext;
template <class Request>
class ServerReadReactor;
}  // namespace grpc

namespace audio_worker {
class UploadVideoFileRequest;
class UploadVideoFileResponse;
}  // namespace audio_worker

// The limits of an upload and the reactor that receives one; the reactor's
// class lives in the .cpp file, with the generated messages it holds.
class VideoUploadReader {
 public:
  // The most an upload may carry: 32 GiB.
  static constexpr std::int64_t kMaxUploadBytes = 34359738368;
  // Free space an upload leaves on the volume at least: 1 GiB, judged against
  // the announced size at the start and against the volume at every piece.
  static constexpr std::int64_t kFreeMarginBytes = 1073741824;

  struct Hooks {
    std::function<std::int64_t()> free_bytes;
    std::function<std::filesystem::file_time_type()> file_clock;
  };

  // The reactor of one upload call; gRPC deletes it when the call is done.
  static grpc::ServerReadReactor<audio_worker::UploadVideoFileRequest>* Start(
      grpc::CallbackServerContext* context, audio_worker::UploadVideoFileResponse* response, Hooks hooks);
};
