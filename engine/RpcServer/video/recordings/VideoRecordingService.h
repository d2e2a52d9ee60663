/*
 * Declares the handlers through which gRPC reaches the recordings registry and the recordings
 * folder. Calls that take a list answer with two lists of equal length, statuses and error texts,
 * in the order of the request.
 */
#pragma once

// audio_worker.VideoRecordingService: video recordings added, removed,
// listed, started and stopped through the registry, and the files of the
// recordings folder listed with what a probe reads of them, downloaded in
// chunks of 1 MiB and deleted. Every unary call answers OK; outcomes travel
// in the response.

#include "video_recording.grpc.pb.h"

// Has no fields: what the calls share is in the registry and on the disk, so calls that gRPC runs
// at the same time meet there and not in this object.
class VideoRecordingService final : public audio_worker::VideoRecordingService::CallbackService {
 public:
  // Recordings accepted before or after a refused one stay added.
  grpc::ServerUnaryReactor* AddVideoRecordings(grpc::CallbackServerContext* context,
                                               const audio_worker::AddVideoRecordingsRequest* request,
                                               audio_worker::VideoRecordingActionResponse* response) override;
  grpc::ServerUnaryReactor* RemoveVideoRecordings(grpc::CallbackServerContext* context,
                                                  const audio_worker::VideoRecordingIdsRequest* request,
                                                  audio_worker::VideoRecordingActionResponse* response) override;
  grpc::ServerUnaryReactor* GetVideoRecordings(grpc::CallbackServerContext* context,
                                               const google::protobuf::Empty* request,
                                               audio_worker::GetVideoRecordingsResponse* response) override;
  grpc::ServerUnaryReactor* StartVideoRecordings(grpc::CallbackServerContext* context,
                                                 const audio_worker::VideoRecordingIdsRequest* request,
                                                 audio_worker::VideoRecordingActionResponse* response) override;
  // An id sent twice is handled twice and gets two answers.
  grpc::ServerUnaryReactor* StopVideoRecordings(grpc::CallbackServerContext* context,
                                                const audio_worker::VideoRecordingIdsRequest* request,
                                                audio_worker::VideoRecordingActionResponse* response) override;
  // Lists the newest file first. A file still being written carries its recording's id in place of
  // what a probe would read.
  grpc::ServerUnaryReactor* GetRecordedVideoFiles(grpc::CallbackServerContext* context,
                                                  const google::protobuf::Empty* request,
                                                  audio_worker::GetRecordedVideoFilesResponse* response) override;
  // The reactor outlives this call and deletes itself. Having no status field to fill, it reports
  // refusals as the gRPC status, such as NOT_FOUND.
  grpc::ServerWriteReactor<audio_worker::RecordedVideoFileChunk>* DownloadRecordedVideoFile(
      grpc::CallbackServerContext* context, const audio_worker::RecordedVideoFileRequest* request) override;
  // INVALID means the request was refused before the file was touched, FAIL that the removal
  // itself did not succeed.
  grpc::ServerUnaryReactor* DeleteRecordedVideoFile(grpc::CallbackServerContext* context,
                                                    const audio_worker::RecordedVideoFileRequest* request,
                                                    audio_worker::DeleteRecordedVideoFileResponse* response) override;
};
