#pragma once

// The client face of the timestamp-preserving routing matrix: incoming and
// outgoing streams added, removed and listed, and channels of incoming streams
// mapped onto channels of outgoing ones. One status per item; every call ends
// OK.

#include <cstdint>
#include <memory>
#include <string>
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

  // One end of a route of the matrix, as its stream holds it.
  struct MappedStream {
    std::uint32_t stream_id = 0;
    std::uint32_t sample_rate = 0;
    std::uint64_t audio_format = 0;
    std::int64_t channels = 0;
  };
  // Why a route from incoming_channel of `in` to outgoing_channel of `out`
  // routes nothing ("its incoming_channel_index 2 is not one of the 2
  // channels of incoming stream 1 (0 to 1)"); empty when it routes. The one
  // judgement of a route, of the running streams for a route call and of a
  // configuration's streams before the configuration is applied.
  static std::string MappingProblem(const MappedStream& in, const MappedStream& out, std::int64_t incoming_channel,
                                    std::int64_t outgoing_channel);

  static void ExtractIncomingStream(const std::shared_ptr<TimestampPreservingInboundStream>& stream,
                                    audio_worker::IncomingStream* out, bool with_live_status);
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
