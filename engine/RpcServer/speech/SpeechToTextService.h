/*
 * Declares the server side of one gRPC service on the callback API: a handler returns a reactor,
 * and the call lives on through that reactor after the handler itself has returned. Calls that fit
 * in one message use unary reactors, while status, transcripts and model data use write or read
 * reactors. The handlers share one transcriber manager and one set of workers, so both have to
 * outlive the calls that use them. gRPC may run handlers on several threads at once, so state
 * reached from here must tolerate concurrent use.
 */
#pragma once

// audio_worker.SpeechToTextService: a thin layer over the transcriber
// manager. Transcribers, settings, status and transcript streams; the model
// catalog, installed models, downloads (catalog, custom, another core),
// uploads, deletion, and the two peer methods another core copies a model
// through. Every method's permission is checked before its handler runs.

#include <memory>

#include "RpcServer/reactors/CallWorkers.h"
#include "speech_to_text.grpc.pb.h"

namespace orvex::stt {
// A forward declaration is enough because a shared_ptr may hold an incomplete type; code that
// calls into the manager needs its full definition.
class TranscriberManager;
}  // namespace orvex::stt

// Final, and derived from the generated CallbackService, whose base methods answer UNIMPLEMENTED;
// with override, a signature that drifts from the proto stops the build instead of leaving that
// default in place.
class SpeechToTextService final : public audio_worker::SpeechToTextService::CallbackService {
 public:
  explicit SpeechToTextService(std::shared_ptr<orvex::stt::TranscriberManager> manager);

  // As in the other unary handlers, gRPC owns request and response and keeps them until the
  // reactor's OnDone. The response must be filled before Finish, and Finish must be called exactly
  // once or the client waits on.
  grpc::ServerUnaryReactor* AddTranscribers(grpc::CallbackServerContext* context,
                                            const audio_worker::AddTranscribersRequest* request,
                                            audio_worker::AddTranscribersResponse* response) override;
  grpc::ServerUnaryReactor* UpdateTranscribers(grpc::CallbackServerContext* context,
                                               const audio_worker::UpdateTranscribersRequest* request,
                                               audio_worker::UpdateTranscribersResponse* response) override;
  grpc::ServerUnaryReactor* RemoveTranscribers(grpc::CallbackServerContext* context,
                                               const audio_worker::RemoveTranscribersRequest* request,
                                               audio_worker::RemoveTranscribersResponse* response) override;
  grpc::ServerUnaryReactor* GetTranscribers(grpc::CallbackServerContext* context,
                                            const google::protobuf::Empty* request,
                                            audio_worker::GetTranscribersResponse* response) override;
  grpc::ServerUnaryReactor* StartTranscribers(grpc::CallbackServerContext* context,
                                              const audio_worker::StartTranscribersRequest* request,
                                              audio_worker::StartTranscribersResponse* response) override;
  grpc::ServerUnaryReactor* StopTranscribers(grpc::CallbackServerContext* context,
                                             const audio_worker::StopTranscribersRequest* request,
                                             audio_worker::StopTranscribersResponse* response) override;
  // Server streaming: the reactor may have one write outstanding at a time, and the message passed
  // to StartWrite must stay alive until OnWriteDone.
  grpc::ServerWriteReactor<audio_worker::StreamTranscriberStatusResponse>* StreamTranscriberStatus(
      grpc::CallbackServerContext* context, const audio_worker::StreamTranscriberStatusRequest* request) override;
  grpc::ServerWriteReactor<audio_worker::TranscriptEvent>* StreamTranscripts(
      grpc::CallbackServerContext* context, const audio_worker::StreamTranscriptsRequest* request) override;
  grpc::ServerUnaryReactor* GetModelCatalog(grpc::CallbackServerContext* context,
                                            const google::protobuf::Empty* request,
                                            audio_worker::GetModelCatalogResponse* response) override;
  grpc::ServerUnaryReactor* GetSpeechModels(grpc::CallbackServerContext* context,
                                            const google::protobuf::Empty* request,
                                            audio_worker::GetSpeechModelsResponse* response) override;
  grpc::ServerWriteReactor<audio_worker::SpeechModelTransferProgress>* DownloadSpeechModel(
      grpc::CallbackServerContext* context, const audio_worker::DownloadSpeechModelRequest* request) override;
  // Client streaming, so no request parameter exists: messages arrive one by one through the
  // reactor's reads, and the single response goes out when the reactor finishes.
  grpc::ServerReadReactor<audio_worker::UploadSpeechModelRequest>* UploadSpeechModel(
      grpc::CallbackServerContext* context, audio_worker::UploadSpeechModelResponse* response) override;
  // A separate unary call, so it can arrive on another thread while a transfer's own stream is
  // still open.
  grpc::ServerUnaryReactor* CancelSpeechModelTransfer(grpc::CallbackServerContext* context,
                                                      const audio_worker::CancelSpeechModelTransferRequest* request,
                                                      audio_worker::CancelSpeechModelTransferResponse* response) override;
  grpc::ServerUnaryReactor* DeleteSpeechModel(grpc::CallbackServerContext* context,
                                              const audio_worker::DeleteSpeechModelRequest* request,
                                              audio_worker::DeleteSpeechModelResponse* response) override;
  // Streamed in pieces because gRPC's default receive limit is 4 MB per message: a 100 MB file
  // needs at least 25 messages.
  grpc::ServerWriteReactor<audio_worker::FetchSpeechModelFileResponse>* FetchSpeechModelFile(
      grpc::CallbackServerContext* context, const audio_worker::FetchSpeechModelFileRequest* request) override;
  grpc::ServerUnaryReactor* DescribeSpeechModel(grpc::CallbackServerContext* context,
                                                const audio_worker::DescribeSpeechModelRequest* request,
                                                audio_worker::SpeechModel* response) override;
  grpc::ServerUnaryReactor* GetSpeechToTextSettings(grpc::CallbackServerContext* context,
                                                    const google::protobuf::Empty* request,
                                                    audio_worker::SpeechToTextSettings* response) override;
  // Takes the same message type that GetSpeechToTextSettings returns, so a client can read the
  // settings, change a field and send the message back.
  grpc::ServerUnaryReactor* SetSpeechToTextSettings(grpc::CallbackServerContext* context,
                                                    const audio_worker::SpeechToTextSettings* request,
                                                    audio_worker::SetSpeechToTextSettingsResponse* response) override;

 private:
  // Declared before workers_ on purpose-relevant order: members are destroyed in reverse, so the
  // workers go first, while this reference still keeps the manager alive for work in progress.
  std::shared_ptr<orvex::stt::TranscriberManager> manager_;
  // Where uploads are checked and installed; joined before the service goes.
  CallWorkers workers_;
};
