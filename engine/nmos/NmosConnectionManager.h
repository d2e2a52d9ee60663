#pragma once

// The node's IS-05 connection management in its least form: it serves no
// routes and holds no connection state yet, so no sender or receiver has a
// subscription and there is never an activation to apply. The node manager
// creates, wires and ticks it as it will once the Connection API exists.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nmos/NmosNodeManager.h"

class OutboundStreamManager;
class InboundStreamManager;

namespace orvex::http {
class Server;
}

namespace nmos {

class NmosIdStore;

// An NMOS TAI time stamp "<seconds>:<nanoseconds>" (decimal digits, one ":"
// with digits on both sides, nanoseconds below 10^9) as nanoseconds.
bool ParseTaiTimestamp(const std::string& text, long long& nanoseconds);

class NmosConnectionManager {
 public:
  // One IS-07 event source offered as an IS-05 sender with websocket transport.
  struct EventSender {
    std::string sender_id;
    std::string connection_uri;
    std::string source_id;
    std::string rest_api_url;
  };
  using EventSenderProvider = std::function<std::vector<EventSender>()>;
  using Activated = std::function<void(const std::vector<std::string>& ids)>;

  NmosConnectionManager(std::shared_ptr<OutboundStreamManager> outbound, std::shared_ptr<InboundStreamManager> inbound,
                        std::shared_ptr<NmosIdStore> ids);

  void Initialize(const std::string& host, std::uint8_t multicast_ttl);
  void RegisterRoutes(orvex::http::Server& server);
  void Refresh();
  void ProcessDueActivations();
  std::optional<NmosNodeManager::Subscription> SubscriptionFor(const std::string& id) const;
  void SetEventSenders(EventSenderProvider provider);
  void SetOnActivated(Activated callback);

 private:
  std::shared_ptr<OutboundStreamManager> outbound_;
  std::shared_ptr<InboundStreamManager> inbound_;
  std::shared_ptr<NmosIdStore> ids_;
  std::string host_;
  std::uint8_t multicast_ttl_ = 0;
  EventSenderProvider event_senders_;
  Activated on_activated_;
};

}  // namespace nmos
