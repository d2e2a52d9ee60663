#pragma once

// The node's IS-08 channel mapping in its least form: no routes and no stored
// map yet, so there is nothing to re-apply or activate. The node manager
// creates, wires and ticks it as it will once the Channel Mapping API exists.

#include <functional>
#include <memory>

class OutboundStreamManager;
class InboundStreamManager;

namespace orvex::http {
class Server;
}

namespace nmos {

class NmosIdStore;

class NmosChannelMapManager {
 public:
  NmosChannelMapManager(std::shared_ptr<OutboundStreamManager> outbound, std::shared_ptr<InboundStreamManager> inbound,
                        std::shared_ptr<NmosIdStore> ids);

  void Initialize();
  void RegisterRoutes(orvex::http::Server& server);
  void ReapplyActiveMap();
  void ProcessDueActivations();
  void SetOnActivated(std::function<void()> callback);

 private:
  std::shared_ptr<OutboundStreamManager> outbound_;
  std::shared_ptr<InboundStreamManager> inbound_;
  std::shared_ptr<NmosIdStore> ids_;
  std::function<void()> on_activated_;
};

}  // namespace nmos
