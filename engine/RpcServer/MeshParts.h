#pragma once

// The mesh objects of the RPC thread, without the generated API: the
// membership, the intramesh node that starts and stops the Raft node, the
// publisher of this core's share, the router of the streams between cores and
// the mesh administration service, with the callbacks that join them.
// Destroying the parts undoes the wiring (callbacks emptied, membership and
// publisher stopped, the router's streams stopped) in reverse order.

#include <functional>
#include <memory>
#include <string>

#include "config/EngineConfigs.h"

class AES67Worker;
class ConfigurationManager;
class IntermeshMembership;
class IntrameshNode;
class MeshPublisher;
class MeshRouter;
class RaftWorker;

namespace audio_worker {
class MeshState;
}  // namespace audio_worker

namespace grpc {
class Channel;
class Service;
}  // namespace grpc

class MeshParts {
 public:
  // Builds the membership, the node, the service and the publisher, installs
  // their callbacks and starts Raft when the settings enable it.
  MeshParts(const orvex::EngineConfigs& settings, std::shared_ptr<RaftWorker> raft,
            std::shared_ptr<ConfigurationManager> configuration, std::shared_ptr<AES67Worker> audio);
  ~MeshParts();
  MeshParts(const MeshParts&) = delete;
  MeshParts& operator=(const MeshParts&) = delete;

  grpc::Service* service() const { return service_.get(); }
  // A channel to the instance that serves a logical core, for the relays and
  // the transcribers' model fetches; "the mesh is not running" once the
  // membership is gone.
  std::function<std::shared_ptr<grpc::Channel>(int core_id, std::string* error)> PeerChannelSource() const;
  // Normal mode: every new configuration revision gives the publisher this
  // core's exports and the router the remote entities its routes need.
  void FeedExportsFromConfiguration();
  // Once the stored configuration is back (normal mode) or at once (witness).
  void StartMembership();
  // Also given every mesh state, after the mesh identity took it.
  void SetPanelStateHandler(std::function<void(const audio_worker::MeshState&)> handler);

 private:
  std::shared_ptr<RaftWorker> raft_;
  std::shared_ptr<IntermeshMembership> membership_;
  std::shared_ptr<IntrameshNode> node_;
  std::unique_ptr<grpc::Service> service_;
  std::shared_ptr<MeshPublisher> publisher_;
  std::shared_ptr<MeshRouter> router_;
  bool feeding_ = false;
};
