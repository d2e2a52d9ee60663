#include "RpcServer.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/impl/service_type.h>

#include "RpcServer/PtpServiceFactory.h"
#include "RpcServer/ReflectionV1ServiceFactory.h"
#include "RpcServer/RpcListener.h"
#include "RpcServer/SystemServiceFactory.h"
#include "auth/GrpcAuth.h"
#include "logging/GrpcLogger.h"
#include "logging/Log.h"
#include "net/NetworkPolicy.h"
#include "system/OrvexCoreUtilities.h"

namespace {

constexpr std::chrono::seconds kShutdownDeadline{2};

PtpSettingsReader PtpSettingsOf(const orvex::ArcRwLock<orvex::SystemConfig>& system) {
  return [system] {
    auto config = system.read();
    return PtpServiceSettings{config->data.base.ignore_master_clock,
                              orvex::interfaceIpv4Text(config->data.base.ptp_interface_address)};
  };
}

}  // namespace

RpcServer::RpcServer(orvex::EngineConfigs settings)
    : settings_(std::move(settings)), listener_future_(listener_promise_.get_future().share()) {}

RpcServer::~RpcServer() { Stop(); }

void RpcServer::Start(std::shared_ptr<GrpcLogger> log_sink, int port) {
  log_sink_ = std::move(log_sink);
  thread_ = std::thread([this, port] { start_thread_(port); });
}

void RpcServer::Stop() {
  if (!thread_.joinable()) return;
  // Blocks while the RPC thread is still building, until the listener has
  // started or failed.
  const std::shared_ptr<RpcListener> listener = listener_future_.get();
  if (listener) listener->Shutdown(std::chrono::system_clock::now() + kShutdownDeadline);
  thread_.join();
}

void RpcServer::start_thread_(int port) {
  const std::string listen_address = orvex::NetworkPolicy::Instance().ListenAddress(port);
  const bool safe_mode = !settings_.safeModeReason.empty();
  const bool witness = !safe_mode && settings_.intramesh.read()->data.witness;
  const orvex::ArcRwLock<orvex::SystemConfig>& system = settings_.system;

  // The services, in their construction order. Each subsystem's services and
  // hooks join this order where they belong as the subsystem is added. Each
  // service is built through the factory of its RpcServer/<Name>Factory.h, so
  // this file never compiles the generated API (RpcServer/README.md).
  const std::unique_ptr<grpc::Service> ptp_service = MakePtpService(PtpSettingsOf(system));
  const std::unique_ptr<grpc::Service> system_service = MakeSystemService(settings_);
  // API access control is loaded before any service can be reached.
  orvex::GrpcAuth::Instance().Load(system);

  // The library's health and reflection services; both switches are read by
  // every server builder from here on.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  std::weak_ptr<RpcListener> weak_listener;
  const std::unique_ptr<grpc::Service> reflection_v1 =
      MakeReflectionV1Service([&weak_listener]() -> std::shared_ptr<grpc::Channel> {
        const auto listener = weak_listener.lock();
        return listener ? listener->InProcessChannel() : nullptr;
      });
  LOG(INFO) << "gRPC server reflection enabled";

  std::vector<grpc::Service*> services = {ptp_service.get(), system_service.get(), reflection_v1.get()};
  RpcListener::Options options;
  options.settings = RpcListener::SettingsOf(system);
  options.safe_mode_reason = settings_.safeModeReason;
  options.listen_address = [](int p) { return orvex::NetworkPolicy::Instance().ListenAddress(p); };
  const auto listener = std::make_shared<RpcListener>(std::move(services), std::move(options));
  weak_listener = listener;

  std::string socket_path;
  if (system.read()->data.local_socket) {
    socket_path = OrvexCoreUtilities::getOrvexFilePath("grpc.sock");
    std::error_code ignored;
    std::filesystem::remove(socket_path, ignored);
  }

  const RpcListener::Outcome started = listener->Start(port, socket_path);
  if (started.code != 0) {
    LOG(ERROR) << "could not start grpc server on " << listen_address << ": " << started.message;
    listener_promise_.set_value(nullptr);
    return;
  }
  listener_promise_.set_value(listener);
  std::error_code no_file;
  if (!socket_path.empty() && std::filesystem::exists(socket_path, no_file)) {
    ::chmod(socket_path.c_str(), S_IRUSR | S_IWUSR);
    LOG(INFO) << "gRPC local socket (no credentials needed) at " << socket_path;
  }
  LOG(INFO) << "gRPC Server listening on " << listen_address << (listener->Tls() ? " (TLS)" : " (insecure)");

  // The work of the start mode: safe mode only serves the API; the restore of
  // the stored configuration (normal mode) and the mesh vote (witness mode)
  // run here once they exist.
  if (safe_mode) {
    LOG(ERROR) << "SAFE MODE: gRPC Server listening on " << listen_address
               << "; the configuration was not restored and audio is not running";
  } else if (witness) {
    LOG(WARNING) << "WITNESS: gRPC Server listening on " << listen_address << "; voting in the Intermesh only";
  }
  listener->Wait();

  // The socket file outlives its server; a stopped engine leaves none behind.
  if (!socket_path.empty()) {
    std::error_code ignored;
    if (std::filesystem::is_socket(socket_path, ignored)) std::filesystem::remove(socket_path, ignored);
  }
}
