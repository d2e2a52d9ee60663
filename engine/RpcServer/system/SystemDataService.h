#pragma once

// The methods of audio_worker.SystemService that act on the data folder as a
// whole: the two-step reset to factory defaults (over orvex::CoreRestart) and
// the download and upload of the folder as one tar.gz archive (over
// orvex::datafolder). An upload is received into a file of the data folder
// (".orvex-restore-upload", removed when the call ends) and staged from it,
// so the engine's memory does not grow with it; it is limited to 64 MiB, and
// one upload is received or staged at a time. A download's archive is built
// in memory, off gRPC's threads, and one download is built or sent at a
// time: another asked meanwhile is refused (RESOURCE_EXHAUSTED), so that
// downloads asked together neither hold an archive each nor keep gRPC's
// threads from the engine's other callers. SystemService forwards its calls
// here.

#include <cstddef>
#include <string>

#include "events/SystemEventManager.h"

namespace grpc {
class CallbackServerContext;
class ServerUnaryReactor;
template <class Request>
class ServerReadReactor;
template <class Response>
class ServerWriteReactor;
}  // namespace grpc
namespace audio_worker {
class ConfirmResetToDefaultRequest;
class ConfirmResetToDefaultResponse;
class DataFolderChunk;
class DownloadDataFolderRequest;
class RequestResetToDefaultRequest;
class RequestResetToDefaultResponse;
class UploadDataFolderRequest;
class UploadDataFolderResponse;
}  // namespace audio_worker

class CallWorkers;

class SystemDataService {
 public:
  static constexpr std::size_t kUploadLimit = 64u << 20;
  static constexpr std::size_t kChunkSize = 256u << 10;

  static grpc::ServerUnaryReactor* RequestResetToDefault(grpc::CallbackServerContext* context,
                                                         const audio_worker::RequestResetToDefaultRequest* request,
                                                         audio_worker::RequestResetToDefaultResponse* response);
  static grpc::ServerUnaryReactor* ConfirmResetToDefault(grpc::CallbackServerContext* context,
                                                         const audio_worker::ConfirmResetToDefaultRequest* request,
                                                         audio_worker::ConfirmResetToDefaultResponse* response);
  static grpc::ServerWriteReactor<audio_worker::DataFolderChunk>* DownloadDataFolder(
      grpc::CallbackServerContext* context, const audio_worker::DownloadDataFolderRequest* request,
      CallWorkers& workers);
  static grpc::ServerReadReactor<audio_worker::UploadDataFolderRequest>* UploadDataFolder(
      grpc::CallbackServerContext* context, audio_worker::UploadDataFolderResponse* response, CallWorkers& workers);

  // A system event of this service: logged at WARNING, then noted in the
  // system category without an entity.
  static void Note(SystemEventManager::Severity severity, const std::string& title, const std::string& detail);
};
