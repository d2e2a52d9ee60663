#include "RpcServer/SystemServiceFactory.h"
#include "config/EngineConfigs.h"
#include "system.grpc.pb.h"

#include "common/BuildVersion.h"
#include "logging/Log.h"
#include "system/RunState.h"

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

namespace {

// Raw Ethernet is not part of this build yet, so AVB is reported unavailable.
constexpr const char* kAvbUnavailable = "AVB is not available in this build of Orvex Core";

}  // namespace

SystemService::SystemService(orvex::EngineConfigs settings) : settings_(std::move(settings)) {}

void SystemService::FillServerInfo(audio_worker::ServerInfo& info) const {
  info.set_semver(orvex::build::kVersion);
  info.set_build_id(orvex::build::kReleaseTag);
  info.set_git_sha(orvex::build::kGitSha);
  info.set_is_release(orvex::build::kIsRelease);
  info.set_uptime_seconds(orvex::serverUptimeSeconds());
  info.set_start_unix_time(orvex::serverStartUnixTime());
  info.set_startup_error(settings_.safeModeReason);
  // No SIP stack runs yet.
  info.set_sip_port(0);
  auto* media = info.mutable_media_capabilities();
  media->set_avb_supported(false);
  media->set_avb_unavailable_reason(kAvbUnavailable);
}

grpc::ServerUnaryReactor* SystemService::GetServerInfo(grpc::CallbackServerContext* context,
                                                       const google::protobuf::Empty* /*request*/,
                                                       audio_worker::ServerInfo* response) {
  LOG(INFO) << "SystemService::GetServerInfo";
  FillServerInfo(*response);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

std::unique_ptr<grpc::Service> MakeSystemService(orvex::EngineConfigs settings) {
  return std::make_unique<SystemService>(std::move(settings));
}
