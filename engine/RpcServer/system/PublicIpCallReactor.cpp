#include "RpcServer/system/PublicIpCallReactor.h"

#include <utility>

#include "system.pb.h"

grpc::ServerUnaryReactor* PublicIpCallReactor::Start(SharedPublicIpLookup& lookup,
                                                     audio_worker::GetMyPublicIpResponse* response) {
  std::shared_ptr<PublicIpCallReactor> reactor(new PublicIpCallReactor(response));
  reactor->self_ = reactor;
  PublicIpCallReactor* raw = reactor.get();
  // A fresh result answers at once, on this thread, before Start returns: gRPC
  // takes a reactor finished inside the method it returns from.
  lookup.Ask([reactor = std::move(reactor)](const orvex::PublicIpResult& result) { reactor->Answer(result); });
  return raw;
}

void PublicIpCallReactor::Answer(const orvex::PublicIpResult& result) {
  if (finished_.exchange(true)) return;
  response_->set_ip(result.ip);
  response_->set_source(result.source);
  for (const orvex::PublicIpAttempt& attempt : result.attempts) {
    auto* out = response_->add_attempts();
    out->set_url(attempt.url);
    out->set_error(attempt.error);
  }
  if (result.ip.empty()) {
    response_->set_status(audio_worker::SYSTEM_ACTION_STATUS_FAIL);
    response_->set_error("no service answered with a public IP address");
  } else {
    response_->set_status(audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
  }
  Finish(grpc::Status::OK);
}

void PublicIpCallReactor::OnCancel() {
  // The lookup runs on for the callers still waiting; this one learns nothing of it.
  if (!finished_.exchange(true)) Finish(grpc::Status(grpc::StatusCode::CANCELLED, "the call was cancelled"));
}

void PublicIpCallReactor::OnDone() {
  // The lookup's answer may still hold the reactor; it touches nothing once finished.
  std::shared_ptr<PublicIpCallReactor> self = std::move(self_);
}
