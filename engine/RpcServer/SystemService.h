#pragma once

#include "RpcServer/SystemServiceFactory.h"
#include "config/EngineConfigs.h"
#include "system.grpc.pb.h"

// The gRPC service audio_worker.SystemService: system administration of the
// engine. GetServerInfo, the one method any caller may use, tells who is
// answering: version and build, uptime and the safe-mode reason. The methods
// not overridden here answer UNIMPLEMENTED. The RPC thread builds it through
// MakeSystemService (SystemServiceFactory.h).
class SystemService final : public audio_worker::SystemService::CallbackService {
 public:
  // The settings are kept for the life of the service; their safe-mode reason
  // is the one decided at start.
  explicit SystemService(orvex::EngineConfigs settings);
  SystemService(const SystemService&) = delete;
  SystemService& operator=(const SystemService&) = delete;

  grpc::ServerUnaryReactor* GetServerInfo(grpc::CallbackServerContext* context,
                                          const google::protobuf::Empty* request,
                                          audio_worker::ServerInfo* response) override;

  // The answer of GetServerInfo.
  void FillServerInfo(audio_worker::ServerInfo& info) const;

 private:
  orvex::EngineConfigs settings_;
};
