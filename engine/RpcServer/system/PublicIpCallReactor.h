#pragma once

// The answer to a public-address call, without a thread waiting for it: the
// call is finished from the shared lookup's result, or as cancelled when the
// caller goes first or the API stops. A lookup whose services do not answer
// can run for several seconds a service, so the API's stop must not wait for
// it; exactly one of the two writes the response and finishes the call, and
// the reactor lives until gRPC is done with the call and the lookup answered.

#include <atomic>
#include <memory>

#include <grpcpp/support/server_callback.h>

#include "RpcServer/system/SharedPublicIpLookup.h"

namespace audio_worker {
class GetMyPublicIpResponse;
}  // namespace audio_worker

class PublicIpCallReactor final : public grpc::ServerUnaryReactor {
 public:
  // Asks lookup for the address and answers response with its result.
  static grpc::ServerUnaryReactor* Start(SharedPublicIpLookup& lookup, audio_worker::GetMyPublicIpResponse* response);

  void OnCancel() override;
  void OnDone() override;

 private:
  explicit PublicIpCallReactor(audio_worker::GetMyPublicIpResponse* response) : response_(response) {}
  // Writes the result and finishes the call, unless it was finished already.
  void Answer(const orvex::PublicIpResult& result);

  audio_worker::GetMyPublicIpResponse* response_;
  std::atomic<bool> finished_{false};
  // Held by the reactor until OnDone and by the lookup's answer until it ran.
  std::shared_ptr<PublicIpCallReactor> self_;
};
