#include "auth/ActiveStreamInterceptorFactory.h"

#include <string_view>
#include <utility>

#include <grpcpp/security/auth_context.h>
#include <grpcpp/server_context.h>

#include "auth/ActiveRpcStreams.h"
#include "auth/GrpcAuthCredentials.h"
#include "auth/RpcPeerNames.h"

namespace orvex {
namespace {

using grpc::experimental::InterceptionHookPoints;

// The streams of the library's own health and reflection services change
// nothing the engine saves: a health watcher (a monitor, a load balancer) or a
// tool's reflection session left open is not among the calls a stopping
// listener waits for. It is listed all the same, and the listener's shutdown
// ends it.
bool StopWaitsFor(const char* method) {
  const std::string_view path = method != nullptr ? method : "";
  return !path.starts_with("/grpc.health.v1.Health/") && !path.starts_with("/grpc.reflection.");
}

class ActiveStreamInterceptor : public grpc::experimental::Interceptor {
 public:
  ActiveStreamInterceptor(grpc::experimental::ServerRpcInfo* info, RpcStreamType type)
      : info_(info),
        record_(ActiveRpcStreams::Instance().Open(info->method(), type, UnixMillisSinceEpoch())),
        counted_(StopWaitsFor(info->method())) {
    if (counted_) ActiveRpcStreams::Instance().CallStarted();
  }

  ~ActiveStreamInterceptor() override {
    record_->Detach();
    ActiveRpcStreams::Instance().Close(record_->id);
    if (counted_) ActiveRpcStreams::Instance().CallEnded();
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (!identified_ && methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      identified_ = true;
      Identify(methods);
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      record_->messages_sent.fetch_add(1, std::memory_order_relaxed);
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      record_->messages_received.fetch_add(1, std::memory_order_relaxed);
    }
    // The call's context may go before this interceptor does: from its
    // status on, the call is no longer ended through the registry.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) record_->Detach();
    methods->Proceed();
  }

 private:
  void Identify(grpc::experimental::InterceptorBatchMethods* methods) {
    grpc::ServerContextBase* context = info_->server_context();
    if (context == nullptr) return;
    std::string authorization;
    if (auto* metadata = methods->GetRecvInitialMetadata()) {
      auto found = metadata->lower_bound("authorization");
      if (found != metadata->end() && found->first == "authorization") {
        authorization.assign(found->second.data(), found->second.size());
      }
    }
    std::string peer = orvex::PeerOf(*context);
    PeerCertificate certificate = PeerCertificateOf(*context);
    const bool local = ParseRpcPeer(peer).IsLocalSocket();
    AuthPrincipal caller = GrpcAuth::Instance().Identify(authorization, certificate, local);
    record_->Identify(std::move(peer), std::move(caller), context, std::move(certificate));
  }

  grpc::experimental::ServerRpcInfo* info_;
  std::shared_ptr<ActiveRpcStream> record_;
  const bool counted_;
  bool identified_ = false;
};

// A unary call, counted from its start to its end.
class UnaryCallInterceptor : public grpc::experimental::Interceptor {
 public:
  UnaryCallInterceptor() { ActiveRpcStreams::Instance().CallStarted(); }
  ~UnaryCallInterceptor() override { ActiveRpcStreams::Instance().CallEnded(); }
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override { methods->Proceed(); }
};

}  // namespace

grpc::experimental::Interceptor* ActiveStreamInterceptorFactory::CreateServerInterceptor(
    grpc::experimental::ServerRpcInfo* info) {
  switch (info->type()) {
    case grpc::experimental::ServerRpcInfo::Type::CLIENT_STREAMING:
      return new ActiveStreamInterceptor(info, RpcStreamType::kClientStreaming);
    case grpc::experimental::ServerRpcInfo::Type::SERVER_STREAMING:
      return new ActiveStreamInterceptor(info, RpcStreamType::kServerStreaming);
    case grpc::experimental::ServerRpcInfo::Type::BIDI_STREAMING:
      return new ActiveStreamInterceptor(info, RpcStreamType::kBidiStreaming);
    default:
      return new UnaryCallInterceptor();
  }
}

}  // namespace orvex
