#pragma once

// The gRPC service audio_worker.InboundStreamService: adds, removes and lists
// the engine's inbound network audio streams and streams their liveness.
// Each definition is checked (the record's validity, then its
// validation_error(), then the local port) before the audio engine starts
// it; each item gets its own AudioActionStatus and every call ends OK.
// Callback API. Included only by .cpp files; the RPC thread builds it through
// MakeInboundStreamService (InboundStreamServiceFactory.h).

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inbound_stream.grpc.pb.h"

class AES67Worker;
class AudioChannelManager;
class InboundAudioStreamConfig;
class InboundStream;

class InboundStreamService final : public audio_worker::InboundStreamService::CallbackService {
 public:
  InboundStreamService(std::shared_ptr<AES67Worker> worker, std::shared_ptr<AudioChannelManager> channels);

  grpc::ServerUnaryReactor* AddInboundAudioStreams(grpc::CallbackServerContext* context,
                                                   const audio_worker::AddInboundAudioStreamsRequest* request,
                                                   audio_worker::AddInboundAudioStreamsResponse* response) override;
  grpc::ServerUnaryReactor* RemoveInboundAudioStream(
      grpc::CallbackServerContext* context, const audio_worker::RemoveInboundAudioStreamsRequest* request,
      audio_worker::RemoveInboundAudioStreamsResponse* response) override;
  grpc::ServerUnaryReactor* SetInboundAudioStreamReceiving(
      grpc::CallbackServerContext* context, const audio_worker::SetInboundAudioStreamReceivingRequest* request,
      audio_worker::SetInboundAudioStreamReceivingResponse* response) override;
  grpc::ServerUnaryReactor* GetInboundAudioStreams(grpc::CallbackServerContext* context,
                                                   const google::protobuf::Empty* request,
                                                   audio_worker::GetInboundAudioStreamsResponse* response) override;
  grpc::ServerWriteReactor<audio_worker::GetInboundAudioStreamsActivityResponse>* GetInboundAudioStreamsActivity(
      grpc::CallbackServerContext* context, const audio_worker::GetInboundAudioStreamActivityRequest* request) override;

  // Checks and starts one stream, then applies its channel labels (whatever
  // the outcome): FAIL for a definition the record cannot hold or an engine
  // refusal, INVALID for a failed check, PORT_IN_USE for a taken local port.
  static audio_worker::AudioActionStatus SendInboundAudioStreamsToAes67Worker(
      const audio_worker::InboundAudioStream& stream, const std::shared_ptr<AudioChannelManager>& channels,
      const std::shared_ptr<AES67Worker>& worker);
  // Why that start refuses the stream whatever runs (a definition the record
  // cannot hold, its format, its endpoint and security settings, labels that
  // are not one per channel), or empty.
  static std::string DefinitionProblem(const audio_worker::InboundAudioStream& stream);
  // Streams of one configuration that would meet on one SRT or TCP receive
  // port and could not share its one receiver, as the socket registry judges
  // a stream joining it (another role, peer, pass phrase or DTLS setting): of
  // the streams at `receiving` (the indexes of those that run, in order), each
  // after the first on its port, with why. The rules are alike whichever of
  // two starts first.
  static std::vector<std::pair<int, std::string>> SharedPortProblems(
      const google::protobuf::RepeatedPtrField<audio_worker::InboundAudioStream>& streams,
      const std::vector<int>& receiving);
  // The start-up restore: valid records are started and labelled; true only
  // when every record was valid and started.
  bool ApplyConfig(const std::vector<InboundAudioStreamConfig>& records);
  bool ProcessSingleStreamConfig(const InboundAudioStreamConfig& record);
  bool StartInboundStreamWithLogging(const InboundAudioStreamConfig& record);
  void ApplyChannelLabels(const InboundAudioStreamConfig& record);
  // The stream's channel_labels on the channels of its session, one per
  // channel or none (a mismatch is logged under `method` unless it is null);
  // as a stream is made, and for one a configuration change keeps running.
  static void LabelChannels(AudioChannelManager* channels, const audio_worker::InboundAudioStream& stream,
                            const char* method);
  // The same for a record of a configuration change, when its leg runs (at
  // its source and port under its session id): a record whose stream was
  // refused labels nothing, and the session's running leg keeps its labels.
  static void LabelRunningLeg(AES67Worker& worker, AudioChannelManager* channels,
                              const audio_worker::InboundAudioStream& stream);

  // The listing: every inbound stream with the live status of its source.
  // The receive halves of duplex streams are listed only as their duplex
  // stream, so clients leave them out; the health monitor, which judges every
  // stream that receives, asks for them too.
  void BuildInboundStreams(audio_worker::GetInboundAudioStreamsResponse* response,
                           bool with_duplex_halves = false) const;
  // A running stream as its message (also for the configuration builder). Always true.
  static bool ExtractAes67WorkerInboundStream(const std::shared_ptr<InboundStream>& stream,
                                              audio_worker::InboundAudioStream* out);
  // The live status of one stream's source, as listings report it.
  static void FillLiveStatus(AES67Worker& worker, InboundStream& stream,
                             audio_worker::RemoteConnectionLiveStatus* out);

 private:
  std::shared_ptr<AES67Worker> worker_;
  std::shared_ptr<AudioChannelManager> channels_;
};
