#pragma once

// The gRPC service audio_worker.PacketForwardingService: packet forwarding
// streams added, removed and listed over the PacketForwardingStreamManager,
// one status per item. Besides its three methods it serves the engine: the
// listing for the health monitor and the statistics resets, the saved form of
// one stream for the configuration builder, the retimed streams' media clock
// buffers for the health monitor's shared-clock check, and the restore of the
// stored streams. It keeps no state of its own. Included only by .cpp files;
// the RPC thread builds it through MakePacketForwardingService
// (PacketForwardingServiceFactory.h).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "RpcServer/system/SystemHealthMonitor.h"
#include "packet_forwarding.grpc.pb.h"

class PacketForwardingStream;
class PacketForwardingStreamConfig;
class PacketForwardingStreamManager;

class PacketForwardingService final : public audio_worker::PacketForwardingService::Service {
 public:
  explicit PacketForwardingService(std::shared_ptr<PacketForwardingStreamManager> manager);

  grpc::Status AddPacketForwardingStreams(grpc::ServerContext* context,
                                          const audio_worker::AddPacketForwardingStreamsRequest* request,
                                          audio_worker::AddPacketForwardingStreamsResponse* response) override;
  grpc::Status RemovePacketForwardingStream(grpc::ServerContext* context,
                                            const audio_worker::RemovePacketForwardingStreamsRequest* request,
                                            audio_worker::RemovePacketForwardingStreamsResponse* response) override;
  grpc::Status GetPacketForwardingStreams(grpc::ServerContext* context, const google::protobuf::Empty* request,
                                          audio_worker::GetPacketForwardingStreamsResponse* response) override;

  // The manager's streams in session-id order, then the video transcodes.
  void BuildPacketForwardingStreams(audio_worker::GetPacketForwardingStreamsResponse* response) const;
  // One running stream as its message: with a manager, the listing (resolved
  // source, live statuses, statistics); without one, the saved form (the
  // source as the client gave it, no live status).
  static void ExtractPacketForwardingStream(const std::shared_ptr<PacketForwardingStream>& stream,
                                            audio_worker::PacketForwardingStream* out,
                                            const PacketForwardingStreamManager* manager);
  std::vector<SystemHealthMonitor::MediaClockBuffer> CollectMediaClockBuffers() const;
  // Starts each stored record that StreamProblem passes (a refused one is
  // skipped with a WARNING that names the problem); always true.
  static bool ApplyConfig(const std::shared_ptr<PacketForwardingStreamManager>& manager,
                          const std::vector<PacketForwardingStreamConfig>& records);
  // What refuses a stream asked for, before anything is torn down or added:
  // its kind, buffer, endpoints (ports, AVB settings), concealment and relay
  // settings; empty when none. The one judge of AddPacketForwardingStreams, of
  // a configuration applied whole or as changes and of the stored streams a
  // start restores.
  static std::string StreamProblem(const PacketForwardingStreamConfig& record, std::int32_t kind);
  // The checks of an added stream and the add itself: the status of the item.
  static audio_worker::AudioActionStatus AddStream(PacketForwardingStreamManager& manager,
                                                   const audio_worker::PacketForwardingStream& stream,
                                                   const char* method);

 private:
  std::shared_ptr<PacketForwardingStreamManager> manager_;
};
