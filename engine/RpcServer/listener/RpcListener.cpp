#include "RpcServer/listener/RpcListener.h"
#include "RpcServer/listener/RpcAcceptLoop.h"
#include "RpcServer/listener/RpcTlsContext.h"
#include "auth/UnverifiedTlsCredentials.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/support/server_interceptor.h>

#include "auth/ActiveStreamInterceptorFactory.h"
#include "auth/CertificateStore.h"
#include "auth/GrpcAuth.h"
#include "auth/GrpcAuthCredentials.h"
#include "auth/StreamPartners.h"
#include "logging/Log.h"
#include "net/ports/PortProbe.h"

namespace {

// How long a prepared port has to answer before the move is given up.
constexpr int kPrepareReachableTimeoutMs = 3000;

// How long a new connection has for its TLS handshake and HTTP/2 preface.
constexpr int kHandshakeTimeoutMs = 10000;
// A connection without a call for this long is closed (a client's channel
// opens a new one when it next calls).
constexpr int kConnectionIdleMs = 120000;
// Pings a connection without traffic this often, and closes it when the ping
// is not answered in time: a peer gone without a close frees its slot.
constexpr int kKeepaliveTimeMs = 60000;
constexpr int kKeepaliveTimeoutMs = 20000;

}  // namespace

RpcListener::RpcListener(std::vector<grpc::Service*> services, Options options)
    : services_(std::move(services)),
      options_(std::move(options)),
      connections_(options_.connection_caps) {}

RpcListener::~RpcListener() {
  Shutdown(std::chrono::system_clock::now());
  Wait();
}

void RpcListener::ConfigureBuilder(grpc::ServerBuilder& builder) {
  // No second process or server may bind the same port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, kHandshakeTimeoutMs);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, kConnectionIdleMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  // The streams a connection may have open at once: the frame gate counts
  // them with the same cap.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS,
                             static_cast<int>(options_.frame_gate.streams.streams));
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> factories;
  if (options_.config_change_interceptor) {
    if (auto factory = options_.config_change_interceptor()) factories.push_back(std::move(factory));
  }
  factories.push_back(std::make_unique<orvex::ActiveStreamInterceptorFactory>());
  if (options_.secret_redaction_interceptor) {
    if (auto factory = options_.secret_redaction_interceptor()) factories.push_back(std::move(factory));
  }
  builder.experimental().SetInterceptorCreators(std::move(factories));
  for (grpc::Service* service : services_) builder.RegisterService(service);
}

void RpcListener::ApplyServingLocked(const Built& built) const {
  if (!built.server) return;
  if (grpc::HealthCheckServiceInterface* health = built.server->GetHealthCheckService())
    health->SetServingStatus(serving_holds_ == 0);
}

void RpcListener::HoldServing(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (hold) {
    ++serving_holds_;
  } else if (serving_holds_ > 0) {
    --serving_holds_;
  }
  for (const std::unique_ptr<Built>* built : {&current_, &pending_, &local_})
    if (*built) ApplyServingLocked(**built);
}

void RpcListener::StopAccepting(Built& built) {
  if (built.accept) built.accept->Stop();
}

void RpcListener::StopNow(Built& built) {
  StopAccepting(built);
  if (!built.server) return;
  built.server->Shutdown(std::chrono::system_clock::now());
  built.server->Wait();
}

// The local socket is bound inside a fresh folder of mode 0700, restricted to
// its owner there and only then moved to its path, so that no other user can
// ever connect to it. Its path must fit the 107 bytes of a socket address for
// clients to reach it; the folder beside it is longer, so the socket is bound
// through the folder's descriptor ("/proc/self/fd/N/s"), which is short
// whatever the data folder's path, and by the folder's path only without /proc.
std::unique_ptr<RpcListener::Built> RpcListener::StartLocalSocket(const std::string& path) {
  std::filesystem::path target(path);
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  std::string folder_template = (target.parent_path() / ".gsXXXXXX").string();
  if (::mkdtemp(folder_template.data()) == nullptr) return nullptr;
  const std::filesystem::path folder(folder_template);
  const std::filesystem::path bound = folder / "s";
  int fd = -1;
  if (const int folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); folder_fd >= 0) {
    fd = RpcAcceptLoop::ListenUnix("/proc/self/fd/" + std::to_string(folder_fd) + "/s");
    ::close(folder_fd);
  }
  if (fd < 0) fd = RpcAcceptLoop::ListenUnix(bound.string());
  const bool moved =
      fd >= 0 && ::chmod(bound.c_str(), 0600) == 0 && ::rename(bound.c_str(), target.c_str()) == 0;
  std::error_code ec;
  std::filesystem::remove(bound, ec);
  std::filesystem::remove(folder, ec);
  if (!moved) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  auto built = std::make_unique<Built>();
  grpc::ServerBuilder builder;
  auto acceptor = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
      orvex::AuthenticatedInsecureCredentials(true, options_.safe_mode_reason));
  ConfigureBuilder(builder);
  built->server = builder.BuildAndStart();
  if (!built->server) {
    ::close(fd);
    std::filesystem::remove(target, ec);
    return nullptr;
  }
  {
    // Before the first connection is accepted.
    std::lock_guard<std::mutex> lock(mutex_);
    ApplyServingLocked(*built);
  }
  std::vector<std::unique_ptr<RpcAcceptLoop::Acceptor>> acceptors;
  acceptors.push_back(std::move(acceptor));
  built->accept = std::make_unique<RpcAcceptLoop>("local socket", fd, std::move(acceptors), nullptr);
  return built;
}

RpcListener::Outcome RpcListener::Build(int port, std::unique_ptr<Built>& out) {
  if (options_.listen_refusal)
    if (std::string refusal = options_.listen_refusal(); !refusal.empty()) return {4, std::move(refusal)};
  auto built = std::make_unique<Built>();
  // One credentials object per address slot of the connection table and one
  // for the connections beyond them: each check learns its caller's address
  // from the slot its credentials serve.
  const std::size_t slots = connections_.caps().address_slots;
  std::vector<orvex::PeerAddressSource> addresses;
  for (std::size_t slot = 0; slot < slots; ++slot) {
    addresses.push_back([table = &connections_, slot] { return table->SlotAddress(static_cast<int>(slot)); });
  }
  addresses.push_back([slots] { return "the addresses beyond the " + std::to_string(slots) + " address slots"; });
  std::vector<std::shared_ptr<grpc::ServerCredentials>> credentials;
  RpcListenerSettings settings = options_.settings ? options_.settings() : RpcListenerSettings();
  bool use_tls = false;
  if (!settings.certificate_file.empty() && !settings.private_key_file.empty()) {
    use_tls = orvex::CertificateStore::PairReadsForTls(settings.certificate_file, settings.private_key_file);
    if (!use_tls) LOG(WARNING) << "gRPC TLS: certificate or private key file could not be read; falling back to insecure";
  }
  if (use_tls) {
    // A CA that is named but cannot be read still has client certificates
    // asked for, and refused: none is verified while it cannot be read.
    std::string roots = settings.ca_cert_file;
    built->ca_refusal = orvex::CertificateStore::ReadVerifyingCa(settings.ca_cert_file).Refusal();
    std::string bundle = orvex::StreamPartners::Instance().WriteClientRoots(roots);
    if (!bundle.empty()) roots = bundle;
    // The engine reads the port's TLS itself (the gate), and the library the
    // plain bytes: one acceptor per connection that may be open, whose check
    // asks the gate for its connection's address and verified certificate.
    auto context = std::make_shared<RpcTlsContext>(
        RpcTlsContext::Files{settings.certificate_file, settings.private_key_file, roots},
        std::chrono::seconds(options_.certificate_refresh_seconds));
    // Told by the caller (a start's log line and condition, a port move's
    // answer), not at each try.
    if (!context->usable()) {
      return {4, "gRPC TLS: the certificate files make no usable TLS context: " + context->error()};
    }
    const std::size_t identities = connections_.caps().total;
    Built* owner = built.get();
    built->gate = std::make_unique<RpcFrameGate>(
        "port " + std::to_string(port), options_.frame_gate, context, identities,
        [owner](int fd, std::size_t slot) {
          RpcAcceptLoop::Acceptor::NewConnectionParameters parameters;
          parameters.listener_fd = owner->listen_fd;
          parameters.fd = fd;
          if (slot < owner->tls_acceptors.size()) {
            owner->tls_acceptors[slot]->HandleNewConnection(&parameters);
          } else {
            ::close(fd);
          }
        });
    for (std::size_t slot = 0; slot < identities; ++slot) {
      credentials.push_back(orvex::RelayedTlsCredentials(
          options_.safe_mode_reason, [gate = built->gate.get(), slot] { return gate->Identity(slot); }));
    }
    built->tls = true;
    built->certificate_file = settings.certificate_file;
    built->private_key_file = settings.private_key_file;
    built->ca_cert_file = settings.ca_cert_file;
    built->client_roots_file = roots;
  } else {
    for (const orvex::PeerAddressSource& address : addresses)
      credentials.push_back(orvex::AuthenticatedInsecureCredentials(false, options_.safe_mode_reason, address));
  }

  const std::string address = ListenAddress(port);
  const int fd = RpcAcceptLoop::ListenTcp(address);
  built->listen_fd = fd;
  if (fd >= 0) {
    grpc::ServerBuilder builder;
    std::vector<std::unique_ptr<RpcAcceptLoop::Acceptor>> acceptors;
    for (const auto& each : credentials) {
      acceptors.push_back(builder.experimental().AddExternalConnectionAcceptor(
          grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, each));
    }
    ConfigureBuilder(builder);
    built->server = builder.BuildAndStart();
    // A TLS gate hands its connections to the acceptors itself.
    if (built->tls) built->tls_acceptors = std::move(acceptors);
    if (built->server) {
      {
        // Before the first connection is accepted.
        std::lock_guard<std::mutex> lock(mutex_);
        ApplyServingLocked(*built);
      }
      const std::string name = "port " + std::to_string(port);
      if (!built->tls) built->gate = std::make_unique<RpcFrameGate>(name, options_.frame_gate);
      built->accept =
          std::make_unique<RpcAcceptLoop>(name, fd, std::move(acceptors), &connections_, built->gate.get());
      built->port = port;
      out = std::move(built);
      return {};
    }
    ::close(fd);
  }
  const orvex::PortProbeResult probe =
      orvex::ProbeLocalPort(static_cast<unsigned short>(port), orvex::PortKind::TCP, BindHostOf(address));
  if (probe.in_use) return {2, probe.reason};
  std::string message = "gRPC could not listen on port " + std::to_string(port);
  if (!probe.reason.empty()) message += ": " + probe.reason;
  return {4, message};
}

std::string RpcListener::ListenAddress(int port) const {
  return options_.listen_address ? options_.listen_address(port) : "0.0.0.0:" + std::to_string(port);
}

void RpcListener::Register(const Built& built) {
  if (options_.on_register) {
    options_.on_register(built.tls, built.certificate_file, built.private_key_file, built.ca_cert_file);
  }
  orvex::GrpcAuth::Instance().SetTransport(built.tls, built.tls && !built.client_roots_file.empty());
  // The alarm of an API open to the network names the port that serves.
  orvex::GrpcAuth::Instance().MoveNetworkListenAddress(ListenAddress(built.port));
  if (built.tls) {
    LOG(INFO) << "gRPC TLS: using certificates from " << built.certificate_file << " and " << built.private_key_file
              << (built.client_roots_file.empty()
                      ? std::string("; no CA bundle, so client certificates are not requested")
                      : "; client certificates verified against " + built.client_roots_file);
    if (!built.ca_refusal.empty()) {
      LOG(WARNING) << "gRPC TLS: " << built.ca_refusal << "; a client certificate it issued is refused";
    }
  }
}

RpcListener::Outcome RpcListener::Start(int port, const std::string& local_socket_path) {
  bool open_local = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_down_) return {4, "the gRPC server is shutting down"};
    // Moved to another port while this one could not be bound.
    if (current_) return {};
    wanted_port_ = port;
    open_local = !local_socket_path.empty() && !local_tried_;
    local_tried_ = local_tried_ || open_local;
  }
  // The local socket first and whatever becomes of the port: a caller on
  // this host can then read why the port fails, and the port is tried again.
  if (open_local) {
    // The auth status names the socket from before its first call can come,
    // and not once it is known not to serve.
    orvex::GrpcAuth::Instance().SetLocalSocketPath(local_socket_path);
    std::unique_ptr<Built> local = StartLocalSocket(local_socket_path);
    if (!local) {
      orvex::GrpcAuth::Instance().SetLocalSocketPath({});
      LOG(ERROR) << "gRPC local socket " << local_socket_path << " could not be opened; serving TCP only";
    } else {
      std::unique_lock<std::mutex> lock(mutex_);
      if (shut_down_) {
        lock.unlock();
        StopNow(*local);
        orvex::GrpcAuth::Instance().SetLocalSocketPath({});
        return {4, "the gRPC server is shutting down"};
      }
      local_ = std::move(local);
      ApplyServingLocked(*local_);
    }
  }
  std::unique_ptr<Built> built;
  Outcome outcome = Build(port, built);
  if (outcome.code != 0) return outcome;
  // A port change committed during the build serves instead.
  const auto moved = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_ != nullptr;
  };
  if (moved()) {
    StopNow(*built);
    return {};
  }
  Register(*built);
  // Whether a Shutdown came first and taking the server are one step: a
  // server taken after a Shutdown collected the others would never be shut
  // down, and Wait would wait for it for ever.
  std::unique_lock<std::mutex> lock(mutex_);
  if (shut_down_) {
    lock.unlock();
    StopNow(*built);
    return {4, "the gRPC server is shutting down"};
  }
  if (current_) {
    lock.unlock();
    StopNow(*built);
    return {};
  }
  current_ = std::move(built);
  // A HoldServing since the build is told to it too.
  ApplyServingLocked(*current_);
  port_.store(port);
  return {};
}

bool RpcListener::WaitForShutdown(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return wake_.wait_for(lock, timeout, [this] { return shut_down_; });
}

bool RpcListener::Tls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_ && current_->tls;
}

std::shared_ptr<grpc::Channel> RpcListener::InProcessChannel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shut_down_) return nullptr;
  grpc::ChannelArguments args;
  if (current_ && current_->server) return current_->server->InProcessChannel(args);
  // While the port is not bound, the local socket's server.
  return local_ ? local_->server->InProcessChannel(args) : nullptr;
}

std::string RpcListener::LocalHostOf(const std::string& listen_address) {
  const std::size_t colon = listen_address.rfind(':');
  const std::string host = colon == std::string::npos ? listen_address : listen_address.substr(0, colon);
  if (host.empty() || host == "0.0.0.0" || host == "[::]") return "127.0.0.1";
  return host;
}

std::string RpcListener::BindHostOf(const std::string& listen_address) {
  const std::size_t colon = listen_address.rfind(':');
  std::string host = colon == std::string::npos ? listen_address : listen_address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

bool RpcListener::Reachable(int port, bool tls, int timeout_ms, std::string& error, const std::string& host) {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (tls) {
    credentials = orvex::UnverifiedTlsChannelCredentials();
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  const std::string target = host + ":" + std::to_string(port);
  auto channel = grpc::CreateCustomChannel(target, credentials, args);
  auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    grpc_connectivity_state state = channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) return true;
    if (!channel->WaitForStateChange(state, deadline)) {
      error = std::string("no ") + (tls ? "TLS " : "") + "connection to " + target + " within " +
              std::to_string(timeout_ms) + " ms";
      return false;
    }
  }
}

RpcListener::Outcome RpcListener::Prepare(int new_port) {
  if (new_port <= 0 || new_port > 65535) {
    return {1, "rpc_port " + std::to_string(new_port) + " is outside 1-65535"};
  }
  std::thread finished_retire;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_down_) return {4, "the gRPC server is shutting down"};
    // Started but its port not bound (taken by another program, say): the
    // local socket serves, and a change is how an administrator moves the
    // API to a port that is free.
    if (!current_ && wanted_port_ == 0) return {4, "the gRPC server is not running"};
    if (changing_) return {3, "another rpc_port change is still in progress"};
    if (current_ && new_port == port_.load())
      return {1, "the gRPC server already listens on port " + std::to_string(new_port)};
    changing_ = true;
    finished_retire = std::move(retire_);
  }
  if (finished_retire.joinable()) finished_retire.join();

  auto fail = [this](Outcome outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    changing_ = false;
    return outcome;
  };
  const orvex::PortProbeResult probe =
      orvex::ProbeLocalPort(static_cast<unsigned short>(new_port), orvex::PortKind::TCP,
                            BindHostOf(ListenAddress(new_port)));
  if (!probe.free) return fail({probe.in_use ? 2 : 4, probe.reason});
  std::unique_ptr<Built> built;
  Outcome outcome = Build(new_port, built);
  if (outcome.code != 0) return fail(outcome);
  // Asked where the new server listens: a port bound to one address only
  // (rpc_bind_address) is not reached through 127.0.0.1.
  std::string error;
  if (!Reachable(new_port, built->tls, kPrepareReachableTimeoutMs, error, LocalHostOf(ListenAddress(new_port)))) {
    StopNow(*built);
    return fail({4, "port " + std::to_string(new_port) + " opened but did not answer: " + error});
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (shut_down_) {
    changing_ = false;
    lock.unlock();
    StopNow(*built);
    return {4, "the gRPC server is shutting down"};
  }
  if (current_)
    LOG(INFO) << "gRPC: also listening on port " << new_port << ", waiting to retire port " << port_.load();
  else
    LOG(INFO) << "gRPC: listening on port " << new_port << " instead of port " << wanted_port_
              << ", which is not bound";
  pending_ = std::move(built);
  ApplyServingLocked(*pending_);
  return {};
}

void RpcListener::Commit(std::function<void(int old_port, int new_port)> completion, int grace_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shut_down_ || !pending_) return;
  std::unique_ptr<Built> old = std::move(current_);
  current_ = std::move(pending_);
  // Without an old server the port asked for had not been bound.
  int old_port = old ? old->port : wanted_port_;
  int new_port = current_->port;
  wanted_port_ = new_port;
  port_.store(new_port);
  Register(*current_);
  retire_ = std::thread([this, old = std::move(old), completion = std::move(completion), old_port, new_port,
                         grace_ms]() mutable {
    // The completion (the saved setting, the mesh and the event) runs as soon
    // as the new port is current, not once the old one has drained: a stop
    // within the grace time would otherwise bring the old port back at the
    // next start, after the client was told of the new one.
    if (completion) completion(old_port, new_port);
    if (!old) {
      LOG(INFO) << "gRPC: moved to port " << new_port << "; port " << old_port << " had not been bound";
    } else {
      LOG(INFO) << "gRPC: moved to port " << new_port << "; closing port " << old_port << " (calls on it have "
                << grace_ms << " ms to finish)";
      if (old->server) {
        StopAccepting(*old);
        old->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(grace_ms));
        old->server->Wait();
      }
      old.reset();
      LOG(INFO) << "gRPC: port " << old_port << " closed";
    }
    std::lock_guard<std::mutex> retire_lock(mutex_);
    changing_ = false;
  });
}

void RpcListener::Abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  // After a Shutdown, the pending server is among those it stops. A committed
  // move whose old port is still closing has none and stays in progress.
  if (shut_down_ || !pending_) return;
  LOG(INFO) << "gRPC: not moving to port " << pending_->port << ", closing it and staying on " << port_.load();
  // The caller is a call's reactor, on one of the library's threads: a
  // server's shutdown waits for work the library queues on those threads
  // (with a single executor thread, on the very thread that would wait), so
  // it is never waited for there. The move stays in progress until the port
  // is closed; Prepare took the retire thread, so the slot is free.
  retire_ = std::thread([this, pending = std::move(pending_)]() mutable {
    const int port = pending->port;
    StopNow(*pending);
    pending.reset();
    LOG(INFO) << "gRPC: port " << port << " closed";
    std::lock_guard<std::mutex> retire_lock(mutex_);
    changing_ = false;
  });
}

void RpcListener::Shutdown(std::chrono::system_clock::time_point deadline) {
  std::vector<Built*> servers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    if (current_) servers.push_back(current_.get());
    if (pending_) servers.push_back(pending_.get());
    if (local_) servers.push_back(local_.get());
  }
  orvex::GrpcAuth::Instance().SetLocalSocketPath({});
  for (Built* built : servers) {
    StopAccepting(*built);
    built->server->Shutdown(deadline);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    servers_shut_ = true;
  }
  wake_.notify_all();
}

void RpcListener::Wait() {
  std::thread retire;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Not before Shutdown has finished with the servers it took (shut_down_
    // alone is set before it stops them).
    wake_.wait(lock, [this] { return servers_shut_; });
    retire = std::move(retire_);
  }
  if (retire.joinable()) retire.join();
  std::unique_ptr<Built> current, pending, local;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    current = std::move(current_);
    pending = std::move(pending_);
    local = std::move(local_);
  }
  if (current) current->server->Wait();
  if (pending) pending->server->Wait();
  if (local) local->server->Wait();
}

void RpcListener::JoinRetire() {
  std::thread retire;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    retire = std::move(retire_);
  }
  if (retire.joinable()) retire.join();
}
