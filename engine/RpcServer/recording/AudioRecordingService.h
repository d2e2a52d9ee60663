/*
 * Declares the gRPC callback service that clients use to manage audio recordings, and the reactor
 * that feeds one open status stream. The service holds the audio engine and the recording manager
 * by shared pointer, and its static helpers turn recordings into messages and messages into stored
 * records without needing a service instance. A status stream works through a
 * RecordingStatusWriter, which keeps the ids it was asked for and the id of its listener, and
 * receives each change as a recording id with a RecordingChange.
 */
#pragma once

// audio_worker.AudioRecordingService (see AudioRecordingServiceFactory.h).
// Included only by its .cpp and its tests: it pulls in the generated API.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "recordings/AudioRecording.h"
#include "recordings/AudioRecordingManager.h"
#include "RpcServer/reactors/QueuedWriteReactor.h"
#include "audio_recording.grpc.pb.h"
#include "config/AudioRecorderConfig.h"

// A forward declaration is enough here, because this header only names the class in a shared
// pointer and a reference. Code that calls into it needs the full definition.
class AES67Worker;

class AudioRecordingService final : public audio_worker::AudioRecordingService::CallbackService {
 public:
  // The messages a status stream may queue before it is cut off.
  static constexpr std::size_t kStatusQueueLimit = 1000;

  // Both pointers come by value, so a caller that has finished with its own reference can move it
  // in.
  AudioRecordingService(std::shared_ptr<AES67Worker> audio, std::shared_ptr<AudioRecordingManager> recordings);

  // As in the other unary calls below, gRPC owns the request and response and keeps them valid
  // until the returned reactor is finished. Handlers can run at the same time on different gRPC
  // threads, so the two members are shared between calls.
  grpc::ServerUnaryReactor* AddAudioRecording(grpc::CallbackServerContext* context,
                                              const audio_worker::AddAudioRecordingRequest* request,
                                              audio_worker::AddAudioRecordingResponse* response) override;
  grpc::ServerUnaryReactor* RemoveAudioRecording(grpc::CallbackServerContext* context,
                                                 const audio_worker::RemoveAudioRecordingRequest* request,
                                                 audio_worker::RemoveAudioRecordingResponse* response) override;
  grpc::ServerUnaryReactor* StartAudioRecording(grpc::CallbackServerContext* context,
                                                const audio_worker::StartAudioRecordingRequest* request,
                                                audio_worker::StartAudioRecordingResponse* response) override;
  grpc::ServerUnaryReactor* StopAudioRecording(grpc::CallbackServerContext* context,
                                               const audio_worker::StopAudioRecordingRequest* request,
                                               audio_worker::StopAudioRecordingResponse* response) override;
  grpc::ServerUnaryReactor* PauseAudioRecording(grpc::CallbackServerContext* context,
                                                const audio_worker::PauseAudioRecordingRequest* request,
                                                audio_worker::PauseAudioRecordingResponse* response) override;
  grpc::ServerUnaryReactor* ResumeAudioRecording(grpc::CallbackServerContext* context,
                                                 const audio_worker::ResumeAudioRecordingRequest* request,
                                                 audio_worker::ResumeAudioRecordingResponse* response) override;
  grpc::ServerUnaryReactor* AddInboundChannelsToAudioRecording(
      grpc::CallbackServerContext* context, const audio_worker::AddInboundChannelsToAudioRecordingRequest* request,
      audio_worker::AddInboundChannelsToAudioRecordingResponse* response) override;
  grpc::ServerUnaryReactor* RemoveInboundChannelsFromAudioRecording(
      grpc::CallbackServerContext* context,
      const audio_worker::RemoveInboundChannelsFromAudioRecordingRequest* request,
      audio_worker::RemoveInboundChannelsFromAudioRecordingResponse* response) override;
  grpc::ServerUnaryReactor* GetActiveAudioRecordings(grpc::CallbackServerContext* context,
                                                     const google::protobuf::Empty* request,
                                                     audio_worker::GetActiveAudioRecordingsResponse* response) override;
  grpc::ServerUnaryReactor* GetAudioRecordingStatus(grpc::CallbackServerContext* context,
                                                    const audio_worker::GetAudioRecordingStatusRequest* request,
                                                    audio_worker::GetAudioRecordingStatusResponse* response) override;
  grpc::ServerUnaryReactor* StopAllAudioRecordings(grpc::CallbackServerContext* context,
                                                   const audio_worker::StopAllAudioRecordingsRequest* request,
                                                   audio_worker::StopAllAudioRecordingsResponse* response) override;
  grpc::ServerUnaryReactor* GetAudioRecordingChannelAssociations(
      grpc::CallbackServerContext* context, const audio_worker::GetAudioRecordingChannelAssociationsRequest* request,
      audio_worker::GetAudioRecordingChannelAssociationsResponse* response) override;
  // The one streaming call: it has no response parameter, and its messages go out through the
  // returned write reactor, which must stay alive until gRPC reports the call done. It takes the
  // same request type as GetAudioRecordingStatus.
  grpc::ServerWriteReactor<audio_worker::StreamAudioRecordingStatusResponse>* StreamAudioRecordingStatus(
      grpc::CallbackServerContext* context, const audio_worker::GetAudioRecordingStatusRequest* request) override;

  // Takes the engine by reference and needs no service object, so stored recordings can be applied
  // before or without a service being built.
  static bool ApplyConfig(const std::vector<AudioRecorderConfig>& records, AES67Worker& audio);
  static audio_worker::AudioRecordingActivityStatus ConvertStateToProto(AudioRecordingState state);
  // Like the two extractors below, it writes into a message the caller owns and reports by its
  // result, so one message can be a field of a larger response.
  static bool ExtractAudioRecordingInfo(const std::shared_ptr<AudioRecording>& recording,
                                        audio_worker::AudioRecording* message);
  static bool ExtractAudioRecordingStatus(const std::shared_ptr<AudioRecording>& recording,
                                          audio_worker::AudioRecordingStatus* message);
  static bool ExtractAudioRecordingChannelAssociations(
      const std::shared_ptr<AudioRecording>& recording,
      google::protobuf::RepeatedPtrField<audio_worker::AudioRecordingChannelAssociation>* list);
  // The stored record of a recording message.
  static AudioRecorderConfig RecorderConfigOf(const audio_worker::AudioRecording& message);
  // Why a recording message is refused for its format, empty when it is not:
  // one that names none (a client that left the field out) is told so rather
  // than recorded as WAV, whether it comes alone or in a configuration.
  static std::string FormatProblem(const audio_worker::AudioRecording& message);

 private:
  // Shared ownership keeps the engine alive for as long as the service can still be handling
  // calls.
  std::shared_ptr<AES67Worker> audio_;
  std::shared_ptr<AudioRecordingManager> recordings_;
};

// The writer of one StreamAudioRecordingStatus call.
class RecordingStatusWriter final : public QueuedWriteReactor<audio_worker::StreamAudioRecordingStatusResponse> {
 public:
  // The ids arrive as a set, so an id named twice in a request counts once. An empty set selects
  // every recording.
  RecordingStatusWriter(std::shared_ptr<AudioRecordingManager> recordings, std::set<std::int64_t> ids);

  // The listener's work for one change.
  void Message(std::int64_t recording_id, AudioRecordingManager::RecordingChange change);
  // The id is set apart from the constructor, so a writer can exist before its listener is
  // registered. Until this call the id reads 0.
  void SetListenerId(std::uint64_t id) { listener_id_ = id; }
  // With ids {3, 7}, recording 7 is wanted and 5 is not; with no ids, both are. The set is const,
  // so this can be asked from several threads without a lock.
  bool Wants(std::int64_t recording_id) const { return ids_.empty() || ids_.contains(recording_id); }

 private:
  // Private because it is reached through the base class's virtual call, not by users of the
  // writer.
  void OnClosing() override;

  // The writer holds its own reference, so the manager outlives an open stream even if the service
  // lets go of it first.
  std::shared_ptr<AudioRecordingManager> recordings_;
  const std::set<std::int64_t> ids_;
  // Atomic because the thread that sets the id need not be the one that reads it.
  std::atomic<std::uint64_t> listener_id_{0};
};
