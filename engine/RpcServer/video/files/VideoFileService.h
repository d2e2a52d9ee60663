#pragma once

// audio_worker.VideoFileService: video files uploaded into the library in
// pieces, the library listed with what a probe reads of each file and its
// files deleted, and loaded files added, removed, listed and played, paused,
// stopped, sought and repeated through the registry. Every call answers OK;
// outcomes travel in the responses.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "video/containers/VideoDemuxer.h"
#include "video_file.grpc.pb.h"

class VideoFileService final : public audio_worker::VideoFileService::CallbackService {
 public:
  // What an upload reads of the volume and of the file-system clock; tests
  // give their own, empty members take the library's.
  struct Options {
    std::function<std::int64_t()> free_bytes;
    std::function<std::filesystem::file_time_type()> file_clock;
  };

  VideoFileService() = default;
  explicit VideoFileService(Options options) : options_(std::move(options)) {}

  // One library entry of the file at path.
  static void Describe(const std::filesystem::path& path, const orvex::video::VideoFileInfo& info,
                       audio_worker::VideoLibraryFile* entry);
  // Logs the change and records it as a system event.
  static void Note(const std::string& title, const std::string& text);

  grpc::ServerReadReactor<audio_worker::UploadVideoFileRequest>* UploadVideoFile(
      grpc::CallbackServerContext* context, audio_worker::UploadVideoFileResponse* response) override;
  grpc::ServerUnaryReactor* GetVideoLibrary(grpc::CallbackServerContext* context, const google::protobuf::Empty* request,
                                            audio_worker::GetVideoLibraryResponse* response) override;
  grpc::ServerUnaryReactor* DeleteVideoLibraryFile(grpc::CallbackServerContext* context,
                                                   const audio_worker::DeleteVideoLibraryFileRequest* request,
                                                   audio_worker::DeleteVideoLibraryFileResponse* response) override;
  grpc::ServerUnaryReactor* AddVideoFiles(grpc::CallbackServerContext* context,
                                          const audio_worker::AddVideoFilesRequest* request,
                                          audio_worker::VideoFileActionResponse* response) override;
  grpc::ServerUnaryReactor* RemoveVideoFiles(grpc::CallbackServerContext* context,
                                             const audio_worker::VideoFileIdsRequest* request,
                                             audio_worker::VideoFileActionResponse* response) override;
  grpc::ServerUnaryReactor* GetVideoFiles(grpc::CallbackServerContext* context, const google::protobuf::Empty* request,
                                          audio_worker::GetVideoFilesResponse* response) override;
  grpc::ServerUnaryReactor* PlayVideoFiles(grpc::CallbackServerContext* context,
                                           const audio_worker::VideoFileIdsRequest* request,
                                           audio_worker::VideoFileActionResponse* response) override;
  grpc::ServerUnaryReactor* PauseVideoFiles(grpc::CallbackServerContext* context,
                                            const audio_worker::VideoFileIdsRequest* request,
                                            audio_worker::VideoFileActionResponse* response) override;
  grpc::ServerUnaryReactor* StopVideoFiles(grpc::CallbackServerContext* context,
                                           const audio_worker::VideoFileIdsRequest* request,
                                           audio_worker::VideoFileActionResponse* response) override;
  grpc::ServerUnaryReactor* SeekVideoFiles(grpc::CallbackServerContext* context,
                                           const audio_worker::SeekVideoFilesRequest* request,
                                           audio_worker::VideoFileActionResponse* response) override;
  grpc::ServerUnaryReactor* SetVideoFileRepeat(grpc::CallbackServerContext* context,
                                               const audio_worker::SetVideoFileRepeatRequest* request,
                                               audio_worker::VideoFileActionResponse* response) override;

 private:
  Options options_;
};
