#include "RpcServer/configuration/ConfigStreamReactor.h"

#include <atomic>
#include <utility>

#include "RpcServer/reactors/OpenServerStreams.h"
#include "RpcServer/system/secret_redaction/AccountCredentials.h"
#include "system.pb.h"

namespace {

// Apart from the subscribers of the engine's own parts, which count from 1.
std::atomic<std::uint64_t> next_stream{1};

}  // namespace

ConfigStreamReactor::ConfigStreamReactor(ConfigChangePublisher& publisher, std::function<bool()> may_configure)
    : publisher_(publisher),
      may_configure_(std::move(may_configure)),
      id_((std::uint64_t{1} << 63) | next_stream.fetch_add(1)) {
  open_token_ = OpenServerStreams::Instance().Add([this](const grpc::Status& status) { FinishOnce(status); });
}

ConfigStreamReactor::~ConfigStreamReactor() = default;

void ConfigStreamReactor::Open() {
  const ConfigChangePublisher::Snapshot current =
      publisher_.Subscribe(id_, [this](const ConfigChangePublisher::Snapshot& revision) { Offer(revision); });
  Offer(current);
}

ConfigChangePublisher::Snapshot ConfigStreamReactor::WithoutCredentials(ConfigChangePublisher::Snapshot revision) {
  if (!revision || !orvex::HoldsAccountCredentials(revision->configuration())) return revision;
  auto copy = std::make_shared<audio_worker::GetConfigStreamResponse>(*revision);
  orvex::RemoveAccountCredentials(copy->mutable_configuration());
  return copy;
}

void ConfigStreamReactor::Offer(ConfigChangePublisher::Snapshot revision) {
  if (!revision) return;
  if (!may_configure_()) revision = WithoutCredentials(std::move(revision));
  std::lock_guard hold(mutex_);
  if (finished_ || revision->revision() <= offered_revision_) return;
  offered_revision_ = revision->revision();
  if (in_flight_) {
    pending_ = std::move(revision);
    return;
  }
  in_flight_ = std::move(revision);
  StartWrite(in_flight_.get());
}

void ConfigStreamReactor::OnWriteDone(bool ok) {
  if (!ok) {
    // The client is gone.
    FinishOnce(grpc::Status::OK);
    return;
  }
  std::lock_guard hold(mutex_);
  in_flight_ = std::move(pending_);
  pending_.reset();
  if (!finished_ && in_flight_) StartWrite(in_flight_.get());
}

void ConfigStreamReactor::OnCancel() { FinishOnce(grpc::Status::CANCELLED); }

void ConfigStreamReactor::FinishOnce(const grpc::Status& status) {
  std::lock_guard hold(mutex_);
  if (finished_) return;
  finished_ = true;
  Finish(status);
}

void ConfigStreamReactor::OnDone() {
  // No revision is offered once Unsubscribe returns, and no ender runs once
  // Remove returns: the reactor can go.
  publisher_.Unsubscribe(id_);
  OpenServerStreams::Instance().Remove(open_token_);
  delete this;
}
