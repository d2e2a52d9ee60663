#include "mesh/raft/RaftPeerTransport.h"

#include <grpc/grpc_security_constants.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/auth_context.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/crypto.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>

#include "mesh/raft/PeerEndpoint.h"
#include "logging/Log.h"
#include "raft_peer.grpc.pb.h"

namespace {

// How long a consensus message may take; the library resends what is lost.
constexpr auto kConsensusDeadline = std::chrono::seconds(2);
// A node message waits for its answer: a forwarded proposal for its commit.
constexpr auto kNodeDeadline = std::chrono::seconds(6);

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct TlsMaterial {
  std::string certificate;
  std::string key;
  std::string ca;
  ~TlsMaterial() { OPENSSL_cleanse(key.data(), key.size()); }
};

std::unique_ptr<TlsMaterial> LoadTls(const RaftPeerTransport::Tls& tls) {
  auto material = std::make_unique<TlsMaterial>();
  material->certificate = ReadAll(tls.cert_file);
  material->key = ReadAll(tls.key_file);
  material->ca = ReadAll(tls.ca_file);
  if (material->certificate.empty() || material->key.empty() || material->ca.empty()) {
    LOG(ERROR) << "RaftWorker: could not load the TLS certificate, key or CA for the Raft port";
  }
  return material;
}

}  // namespace

class RaftPeerTransport::Service final : public audio_worker::RaftPeer::Service {
 public:
  explicit Service(Handlers handlers) : handlers_(std::move(handlers)) {}

  grpc::Status Deliver(grpc::ServerContext* context, const audio_worker::RaftPeerEnvelope* request,
                       audio_worker::RaftPeerAnswer* answer) override {
    Caller caller;
    caller.address = SourceAddress(context->peer());
    if (const auto auth = context->auth_context(); auth && auth->IsPeerAuthenticated()) {
      caller.tls = true;
      for (const auto& uri : auth->FindPropertyValues(GRPC_PEER_URI_PROPERTY_NAME)) {
        caller.uris.emplace_back(uri.data(), uri.size());
      }
    }
    // The admission check logs what it refuses.
    if (handlers_.admit && !handlers_.admit(request->from_id(), caller, request->kind())) {
      answer->set_accepted(false);
      return grpc::Status::OK;
    }
    if (request->kind() == kConsensusMessage) {
      if (handlers_.consensus) handlers_.consensus(request->from_id(), request->from_address(), request->body());
      answer->set_accepted(true);
      return grpc::Status::OK;
    }
    if (request->kind() != kNodeMessage || !handlers_.node) {
      answer->set_accepted(false);
      return grpc::Status::OK;
    }
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    handlers_.node(request->from_id(), caller, request->body(), [promise](std::string reply) {
      try {
        promise->set_value(std::move(reply));
      } catch (const std::future_error&) {
      }
    });
    if (future.wait_for(kNodeDeadline) != std::future_status::ready) {
      answer->set_accepted(false);
      return grpc::Status::OK;
    }
    answer->set_accepted(true);
    answer->set_body(future.get());
    return grpc::Status::OK;
  }

 private:
  const Handlers handlers_;
};

std::string RaftPeerTransport::SourceAddress(const std::string& text) {
  // gRPC writes the peer as a URI: brackets and "%" may come percent-encoded.
  std::string peer;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string code = text.substr(i + 1, 2);
      if (code == "5B" || code == "5b") { peer += '['; i += 2; continue; }
      if (code == "5D" || code == "5d") { peer += ']'; i += 2; continue; }
      if (code == "25") { peer += '%'; i += 2; continue; }
    }
    peer += text[i];
  }
  std::string rest;
  if (peer.rfind("ipv4:", 0) == 0) {
    rest = peer.substr(5);
    const auto colon = rest.rfind(':');
    return colon == std::string::npos ? rest : rest.substr(0, colon);
  }
  if (peer.rfind("ipv6:", 0) != 0) return {};
  rest = peer.substr(5);
  std::string host;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) return {};
    host = rest.substr(1, close - 1);
  } else {
    host = rest;
  }
  // A scope suffix is written "%25" in the URI form of the peer text.
  if (const auto scope = host.find('%'); scope != std::string::npos) host.erase(scope);
  for (const char* mapped : {"::ffff:", "::FFFF:"}) {
    if (host.rfind(mapped, 0) == 0 && host.find('.') != std::string::npos) return host.substr(7);
  }
  return host;
}

struct RaftPeerTransport::Peer {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<audio_worker::RaftPeer::Stub> stub;
};

RaftPeerTransport::RaftPeerTransport(std::uint64_t self_id, std::string self_address, std::optional<Tls> tls,
                                     Handlers handlers)
    : self_id_(self_id),
      self_address_(std::move(self_address)),
      tls_(std::move(tls)),
      service_(std::make_unique<Service>(std::move(handlers))) {}

RaftPeerTransport::~RaftPeerTransport() { Shutdown(); }

bool RaftPeerTransport::Listen(int port, bool dual_stack) {
  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (tls_) {
    const auto material = LoadTls(*tls_);
    grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_root_certs = material->ca;
    options.pem_key_cert_pairs.push_back({material->key, material->certificate});
    credentials = grpc::SslServerCredentials(options);
    OPENSSL_cleanse(options.pem_key_cert_pairs[0].private_key.data(), options.pem_key_cert_pairs[0].private_key.size());
  } else {
    credentials = grpc::InsecureServerCredentials();
  }
  const auto build = [&](const std::string& address) -> bool {
    grpc::ServerBuilder builder;
    int bound = 0;
    builder.AddListeningPort(address, credentials, &bound);
    builder.RegisterService(service_.get());
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    server_ = builder.BuildAndStart();
    if (server_ && bound == 0) {
      server_->Shutdown();
      server_.reset();
    }
    return server_ != nullptr;
  };
  const std::string port_text = std::to_string(port);
  bool both = dual_stack && build("[::]:" + port_text);
  if (dual_stack && !both) {
    LOG(WARNING) << "[NuRaft] IPv6 listener failed (could not listen on [::]:" << port_text
                 << "), falling back to IPv4";
  }
  if (!both && !build("0.0.0.0:" + port_text)) return false;
  LOG(INFO) << "[NuRaft] Raft listener initiated, " << (tls_ ? "SSL ENABLED" : "UNSECURED") << ", "
            << (both ? "IPv6 and IPv4" : "IPv4");
  return true;
}

void RaftPeerTransport::Shutdown() {
  std::map<std::string, std::shared_ptr<Peer>> peers;
  {
    std::unique_lock lock(peers_lock_);
    shut_down_ = true;
    for (grpc::ClientContext* call : in_flight_) call->TryCancel();
    if (!calls_done_.wait_for(lock, kNodeDeadline + std::chrono::seconds(2), [this] { return CallsDoneLocked(); })) {
      LOG(WARNING) << "RaftWorker: " << in_flight_.size() << " Raft call(s) did not end after cancelling, "
                   << live_calls_ << " not destroyed yet";
    }
    peers.swap(peers_);
  }
  // The channels end here, on this thread, after every callback ran.
  peers.clear();
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server_.reset();
  }
}

void RaftPeerTransport::Finished(grpc::ClientContext* call) {
  std::lock_guard lock(peers_lock_);
  in_flight_.erase(call);
  if (CallsDoneLocked()) calls_done_.notify_all();
}

void RaftPeerTransport::CallEnded() {
  std::lock_guard lock(peers_lock_);
  --live_calls_;
  if (CallsDoneLocked()) calls_done_.notify_all();
}

std::shared_ptr<RaftPeerTransport::Peer> RaftPeerTransport::PeerFor(const std::string& address,
                                                                    grpc::ClientContext* call) {
  std::lock_guard lock(peers_lock_);
  if (shut_down_) return nullptr;
  in_flight_.insert(call);
  auto& peer = peers_[address];
  if (peer) return peer;
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (tls_) {
    const auto material = LoadTls(*tls_);
    using grpc::experimental::IdentityKeyCertPair;
    auto provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
        material->ca, std::vector<IdentityKeyCertPair>{{material->key, material->certificate}});
    grpc::experimental::TlsChannelCredentialsOptions options;
    options.set_certificate_provider(provider);
    options.watch_root_certs();
    options.watch_identity_key_cert_pairs();
    // Trust comes from the CA alone: the chain is verified, no host name.
    options.set_verify_server_certs(true);
    options.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    options.set_check_call_host(false);
    credentials = grpc::experimental::TlsCredentials(options);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
  arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  peer = std::make_shared<Peer>();
  peer->channel = grpc::CreateCustomChannel(ChannelTarget(address), credentials, arguments);
  peer->stub = audio_worker::RaftPeer::NewStub(peer->channel);
  return peer;
}

void RaftPeerTransport::Send(std::uint64_t to, const std::string& address, std::uint32_t kind, std::string body,
                             std::function<void(std::optional<std::string>)> reply) {
  struct Call {
    grpc::ClientContext context;
    audio_worker::RaftPeerEnvelope request;
    audio_worker::RaftPeerAnswer answer;
    std::function<void(std::optional<std::string>)> reply;
  };
  // The call's state ends where its last owner lets it go, mostly on the
  // gRPC thread that ran its callback: counted until then, so that Shutdown
  // releases the channels only after every context holding one is gone.
  {
    std::lock_guard lock(peers_lock_);
    ++live_calls_;
  }
  const std::shared_ptr<Call> call(new Call, [this](Call* ended) {
    delete ended;
    CallEnded();
  });
  const auto peer = address.empty() ? nullptr : PeerFor(address, &call->context);
  if (!peer) {
    if (reply) reply(std::nullopt);
    return;
  }
  call->reply = std::move(reply);
  call->request.set_from_id(self_id_);
  call->request.set_from_address(self_address_);
  call->request.set_to_id(to);
  call->request.set_kind(kind);
  call->request.set_body(std::move(body));
  call->context.set_deadline(std::chrono::system_clock::now() +
                             (kind == kConsensusMessage ? kConsensusDeadline : kNodeDeadline));
  // The callback holds no reference to the channel but the context's: the
  // transport keeps its own until Shutdown has seen the call's state destroyed.
  peer->stub->async()->Deliver(&call->context, &call->request, &call->answer, [this, call](grpc::Status status) {
    if (call->reply) {
      if (status.ok() && call->answer.accepted()) {
        call->reply(call->answer.body());
      } else {
        call->reply(std::nullopt);
      }
    }
    Finished(&call->context);
  });
}
