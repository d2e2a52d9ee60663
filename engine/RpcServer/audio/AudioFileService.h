#pragma once

// The gRPC service audio_worker.AudioFileService: audio-file players (add,
// remove, level, play, pause, resume, stop, seek, position, repeat) over the
// audio engine facade, and the audio library (upload as a client stream, list,
// delete) over the folder helpers of AudioLibrary.h. The service keeps no
// state; it works on copies of the player table. Included only by its .cpp and
// its tests; the RPC thread uses AudioFileServiceFactory.h.

#include <filesystem>
#include <memory>
#include <vector>

#include "audio_files.grpc.pb.h"
#include "config/AudioFilesConfig.h"

class AES67Worker;
class AudioChannelManager;
class WavFileStream;

class AudioFileService final : public audio_worker::AudioFileService::CallbackService {
 public:
  // The upload cap (2 GiB) and the free space an upload leaves (256 MiB):
  // judged at the start of one that announces its size, as the data arrives
  // for one that does not.
  static constexpr std::int64_t kMaxUploadBytes = 2'147'483'648;
  static constexpr std::int64_t kFreeSpaceMargin = 268'435'456;

  AudioFileService(std::shared_ptr<AES67Worker> worker, std::shared_ptr<AudioChannelManager> channel_manager);

  grpc::ServerUnaryReactor* AddAudioFiles(grpc::CallbackServerContext* context,
                                          const audio_worker::AddAudioFilesRequest* request,
                                          audio_worker::AddAudioFilesResponse* response) override;
  grpc::ServerUnaryReactor* RemoveAudioFiles(grpc::CallbackServerContext* context,
                                             const audio_worker::RemoveAudioFilesRequest* request,
                                             audio_worker::RemoveAudioFilesResponse* response) override;
  grpc::ServerUnaryReactor* AdjustLevelOfAudioChannels(grpc::CallbackServerContext* context,
                                                       const audio_worker::AdjustLevelOfAudioChannelsRequest* request,
                                                       audio_worker::AdjustLevelOfAudioChannelsResponse* response) override;
  grpc::ServerUnaryReactor* GetAudioFiles(grpc::CallbackServerContext* context, const google::protobuf::Empty* request,
                                          audio_worker::GetAudioFilesResponse* response) override;
  grpc::ServerUnaryReactor* PlayAudioFile(grpc::CallbackServerContext* context,
                                          const audio_worker::PlayAudioFileRequest* request,
                                          audio_worker::PlayAudioFileResponse* response) override;
  grpc::ServerUnaryReactor* PauseAudioFile(grpc::CallbackServerContext* context,
                                           const audio_worker::PauseAudioFileRequest* request,
                                           audio_worker::PauseAudioFileResponse* response) override;
  grpc::ServerUnaryReactor* ResumeAudioFile(grpc::CallbackServerContext* context,
                                            const audio_worker::ResumeAudioFileRequest* request,
                                            audio_worker::ResumeAudioFileResponse* response) override;
  grpc::ServerUnaryReactor* StopAudioFile(grpc::CallbackServerContext* context,
                                          const audio_worker::StopAudioFileRequest* request,
                                          audio_worker::StopAudioFileResponse* response) override;
  grpc::ServerUnaryReactor* SeekAudioFile(grpc::CallbackServerContext* context,
                                          const audio_worker::SeekAudioFileRequest* request,
                                          audio_worker::SeekAudioFileResponse* response) override;
  grpc::ServerUnaryReactor* GetAudioFilePosition(grpc::CallbackServerContext* context,
                                                 const audio_worker::GetAudioFilePositionRequest* request,
                                                 audio_worker::GetAudioFilePositionResponse* response) override;
  grpc::ServerUnaryReactor* SetAudioFileRepeat(grpc::CallbackServerContext* context,
                                               const audio_worker::SetAudioFileRepeatRequest* request,
                                               audio_worker::SetAudioFileRepeatResponse* response) override;
  grpc::ServerReadReactor<audio_worker::UploadAudioFileRequest>* UploadAudioFile(
      grpc::CallbackServerContext* context, audio_worker::UploadAudioFileResponse* response) override;
  grpc::ServerUnaryReactor* GetAudioLibrary(grpc::CallbackServerContext* context,
                                            const google::protobuf::Empty* request,
                                            audio_worker::GetAudioLibraryResponse* response) override;
  grpc::ServerUnaryReactor* DeleteAudioLibraryFile(grpc::CallbackServerContext* context,
                                                   const audio_worker::DeleteAudioLibraryFileRequest* request,
                                                   audio_worker::DeleteAudioLibraryFileResponse* response) override;

  // True when a player has the file at `path` loaded (paths compared resolved).
  bool InUse(const std::filesystem::path& path) const;

  // Why a player cannot read its file location (none given, or one outside
  // the audio library), or empty: AddAudioFiles answers INVALID for it, and
  // both whole-configuration calls refuse it before anything changes.
  static std::string LocationProblem(const audio_worker::AudioFile& file);
  // Why a player could not be made of the file its location names as the
  // file stands (none there, no WAV file a player reads, or another channel
  // count than the record asks for), read as a player reads it; or empty.
  // The whole-configuration calls refuse a player of a file that is there but
  // would not load before anything changes (one not there is left to the
  // load); adding one answers FAIL, as loading it does.
  static std::string FileProblem(const audio_worker::AudioFile& file);
  static audio_worker::AudioActionStatus SendAudioFileToWavFileStreamManager(
      const audio_worker::AudioFile& file, std::shared_ptr<AES67Worker> worker,
      std::shared_ptr<AudioChannelManager> channel_manager);
  static bool ApplyConfig(const std::vector<AudioFilesConfig>& files, std::shared_ptr<AES67Worker> worker,
                          std::shared_ptr<AudioChannelManager> channel_manager);
  static bool ExtractWavFileStreamToAudioFile(std::shared_ptr<WavFileStream> player, audio_worker::AudioFile* file);
  static bool ExtractWavFileStreamPosition(std::shared_ptr<WavFileStream> player,
                                           audio_worker::AudioFilePosition* position);

 private:
  std::shared_ptr<AES67Worker> worker_;
  std::shared_ptr<AudioChannelManager> channel_manager_;
};
