#pragma once

// The client face of the timestamp-preserving routing matrix: incoming and
// outgoing streams added, removed and listed, and channels of incoming streams
// mapped onto channels of outgoing ones. One status per item; every call ends
// OK.

#include <memory>
#include <vector>

#include "stream_routing.grpc.pb.h"

class IncomingStreamConfig;
class OutgoingStreamConfig;
class StreamChannelMappingConfig;
class TimestampPreservingInboundStream;
class TimestampPreservingInboundStreamManager;
class TimestampPreservingOutboundStream;
class TimestampPreservingOutboundStreamManager;

class StreamRoutingService final : public audio_worker::StreamRoutingService::CallbackService {
 public:
  StreamRoutingService(std::shared_ptr<TimestampPreservingInboundStreamManager> inbound,
                       std::shared_ptr<TimestampPreservingOutboundStreamManager> outbound);

  grpc::ServerUnaryReactor* AddIncomingStreams(grpc::CallbackServerContext* context,
                                               const audio_worker::AddIncomingStreamsRequest* request,
                                               audio_worker::AddIncomingStreamsResponse* response) override;
  grpc::ServerUnaryReactor* RemoveIncomingStreams(grpc::CallbackServerContext* context,
                                                  const audio_worker::RemoveIncomingStreamsRequest* request,
                                                  audio_worker::RemoveIncomingStreamsResponse* response) override;
  grpc::ServerUnaryReactor* GetIncomingStreams(grpc::CallbackServerContext* context,
                                               const google::protobuf::Empty* request,
                                               audio_worker::GetIncomingStreamsResponse* response) override;
  grpc::ServerUnaryReactor* AddOutgoingStreams(grpc::CallbackServerContext* context,
                                               const audio_worker::AddOutgoingStreamsRequest* request,
                                               audio_worker::AddOutgoingStreamsResponse* response) override;
  grpc::ServerUnaryReactor* RemoveOutgoingStreams(grpc::CallbackServerContext* context,
                                                  const audio_worker::RemoveOutgoingStreamsRequest* request,
                                                  audio_worker::RemoveOutgoingStreamsResponse* response) override;
  grpc::ServerUnaryReactor* GetOutgoingStreams(grpc::CallbackServerContext* context,
                                               const google::protobuf::Empty* request,
                                               audio_worker::GetOutgoingStreamsResponse* response) override;
  grpc::ServerUnaryReactor* ConfigureStreamRouting(grpc::CallbackServerContext* context,
                                                   const audio_worker::ConfigureStreamRoutingRequest* request,
                                                   audio_worker::ConfigureStreamRoutingResponse* response) override;
  grpc::ServerUnaryReactor* GetStreamRouting(grpc::CallbackServerContext* context,
                                             const audio_worker::GetStreamRoutingRequest* request,
                                             audio_worker::GetStreamRoutingResponse* response) override;

  static void ExtractIncomingStream(const std::shared_ptr<TimestampPreservingInboundStream>& stream,
                                    audio_worker::IncomingStream* out);
  static void ExtractOutgoingStream(const std::shared_ptr<TimestampPreservingOutboundStream>& stream,
                                    audio_worker::OutgoingStream* out, bool with_live_status);
  static void ExtractStreamChannelMappings(
      const std::shared_ptr<TimestampPreservingOutboundStream>& stream,
      google::protobuf::RepeatedPtrField<audio_worker::StreamChannelMapping>* out);
  void BuildOutgoingStreams(audio_worker::GetOutgoingStreamsResponse* response) const;
  static bool ApplyConfig(const std::shared_ptr<TimestampPreservingInboundStreamManager>& inbound,
                          const std::shared_ptr<TimestampPreservingOutboundStreamManager>& outbound,
                          const std::vector<IncomingStreamConfig>& incoming,
                          const std::vector<OutgoingStreamConfig>& outgoing,
                          const std::vector<StreamChannelMappingConfig>& mappings);

 private:
  std::shared_ptr<TimestampPreservingInboundStreamManager> inbound_;
  std::shared_ptr<TimestampPreservingOutboundStreamManager> outbound_;
};
