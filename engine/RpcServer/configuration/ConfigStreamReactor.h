#pragma once

// One open configuration stream: the revision current when it opened, then
// the newer ones. At most one write is in flight; a revision that arrives
// meanwhile waits in a single slot, where a newer one replaces it, so a slow
// reader gets the revision being written and then the newest, and the stream
// holds at most two revisions whatever the rate of change. Revisions are
// shared with every other stream; for a caller that may not configure, one
// carrying account credentials is sent as a copy without them, judged at each
// revision (access control made required while the stream is open takes
// from a viewer what permissive mode showed every caller). The stream
// ends only when the client cancels, a write fails or the engine stops.
//
// Created with new by the service and deleted in OnDone. Lock order: the
// publisher's delivery, then the reactor's mutex.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include "RpcServer/configuration/ConfigChangePublisher.h"

namespace audio_worker {
class GetConfigStreamResponse;
}

class ConfigStreamReactor final : public grpc::ServerWriteReactor<audio_worker::GetConfigStreamResponse> {
 public:
  // may_configure: whether the caller may see account credentials now.
  ConfigStreamReactor(ConfigChangePublisher& publisher, std::function<bool()> may_configure);
  ConfigStreamReactor(const ConfigStreamReactor&) = delete;
  ConfigStreamReactor& operator=(const ConfigStreamReactor&) = delete;

  // Subscribes and offers the current revision at once.
  void Open();
  // Writes the revision now, or keeps it as the next one; an older revision
  // than the last offered, an empty one or one after the finish is dropped.
  void Offer(ConfigChangePublisher::Snapshot revision);

  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

  // A copy without SIP passwords and without the login headers and bodies of
  // HTTP authentication profiles; the revision itself when it has none.
  static ConfigChangePublisher::Snapshot WithoutCredentials(ConfigChangePublisher::Snapshot revision);

 private:
  ~ConfigStreamReactor() override;
  void FinishOnce(const grpc::Status& status);

  ConfigChangePublisher& publisher_;
  const std::function<bool()> may_configure_;
  const std::uint64_t id_;
  std::mutex mutex_;
  ConfigChangePublisher::Snapshot in_flight_;
  ConfigChangePublisher::Snapshot pending_;
  std::uint64_t offered_revision_ = 0;
  bool finished_ = false;
  // Last: a stream opened while the engine stops is ended from here.
  std::uint64_t open_token_ = 0;
};
