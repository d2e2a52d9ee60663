#include "RpcServer/services/MlkemKeyExchangeServiceFactory.h"

#include <grpcpp/grpcpp.h>

#include "auth/RpcPeerNames.h"
#include "config/delta/RequestCheck.h"
#include "stream_security/key_exchange/MlkemKeyExchangeManager.h"
#include "auth/GrpcAuthCredentials.h"
#include "key_exchange.grpc.pb.h"

namespace {

// Each handler runs on the gRPC thread that delivers the call and makes no
// network call of its own; the access control has admitted the caller before.
// Every request is judged here first, as the other services judge theirs: the
// manager's sentences and log lines quote what a caller sent (a group address),
// which would otherwise reach them at any length a message may have.
class MlkemKeyExchangeService final : public audio_worker::MlkemKeyExchangeService::CallbackService {
 public:
  explicit MlkemKeyExchangeService(std::shared_ptr<MlkemKeyExchangeManager> manager) : manager_(std::move(manager)) {}

  grpc::ServerUnaryReactor* InitiateKeyExchange(grpc::CallbackServerContext* context,
                                                const audio_worker::MlkemPublicKeyMessage* request,
                                                audio_worker::MlkemCiphertextMessage* response) override {
    return Finish(context, *request, [&] {
      return manager_->Respond(orvex::CallerOf(*context), orvex::PeerOf(*context), *request, response);
    });
  }

  grpc::ServerUnaryReactor* RequestGroupKeys(grpc::CallbackServerContext* context,
                                             const audio_worker::MlkemGroupKeyRequest* request,
                                             audio_worker::MlkemGroupKeyResponse* response) override {
    return Finish(context, *request, [&] {
      return manager_->RespondGroup(orvex::CallerOf(*context), orvex::PeerOf(*context), *request, response);
    });
  }

  grpc::ServerUnaryReactor* PairedKeyExchange(grpc::CallbackServerContext* context,
                                              const audio_worker::PairedKeyRequest* request,
                                              audio_worker::PairedKeyResponse* response) override {
    return Finish(context, *request,
                  [&] { return manager_->RespondPaired(orvex::PeerOf(*context), *request, response); });
  }

  grpc::ServerUnaryReactor* RequestRekey(grpc::CallbackServerContext* context,
                                         const audio_worker::MlkemRekeyRequest* request,
                                         audio_worker::MlkemRekeyResponse* response) override {
    return Finish(context, *request,
                  [&] { return manager_->RespondRekey(orvex::PeerOf(*context), *request, response); });
  }

 private:
  template <typename Operation>
  static grpc::ServerUnaryReactor* Finish(grpc::CallbackServerContext* context,
                                          const google::protobuf::Message& request, Operation operation) {
    auto* reactor = context->DefaultReactor();
    const std::string problem = RequestCheck::Problem(request);
    reactor->Finish(problem.empty() ? operation() : grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, problem));
    return reactor;
  }

  std::shared_ptr<MlkemKeyExchangeManager> manager_;
};

}  // namespace

std::unique_ptr<grpc::Service> MakeMlkemKeyExchangeService(std::shared_ptr<MlkemKeyExchangeManager> manager) {
  return std::make_unique<MlkemKeyExchangeService>(std::move(manager));
}
