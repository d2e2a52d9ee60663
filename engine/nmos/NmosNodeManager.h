#pragma once

// The engine's IS-04 v1.3 node model: one node, one device, and the sources,
// flows, senders and receivers of its linear-PCM network audio streams and of
// its IS-07 event sources. Reconcile keeps the resources in step with the
// running streams; a resource gets a new version exactly when its JSON
// (without "version") changes. The Node API routes (NmosNodeApi.cpp) read the
// model under its lock held shared.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "nmos/NmosDevice.h"
#include "nmos/NmosFlow.h"
#include "nmos/NmosNode.h"
#include "nmos/NmosReceiver.h"
#include "nmos/NmosSender.h"
#include "nmos/NmosSource.h"
#include "nmos/NmosStreams.h"

namespace orvex::http {
class Server;
struct Request;
struct Response;
}  // namespace orvex::http

namespace nmos {

class NmosIdStore;
class NmosEventManager;

// One resource to register with a registry.
struct RegistrationItem {
  std::string type;
  std::string id;
  nlohmann::json data;
};

class NmosNodeManager {
 public:
  // The IS-05 connection of a sender (the receiver it feeds) or a receiver
  // (the sender it takes).
  struct Subscription {
    std::string id;
    bool active = false;
  };
  using SubscriptionProvider = std::function<std::optional<Subscription>(const std::string& id)>;
  // The PTP grandmaster text ("<identity>:<domain>", empty while none) and
  // whether the clock is synchronised.
  struct ClockState {
    std::string grandmaster;
    bool synced = false;
  };
  using ClockReader = std::function<ClockState()>;
  // The transport file of an outbound stream's sender, by session id.
  using TransportFileReader = std::function<std::string(std::uint32_t session)>;

  NmosNodeManager(std::shared_ptr<OutboundStreamManager> outbound, std::shared_ptr<InboundStreamManager> inbound,
                  std::shared_ptr<NmosIdStore> ids, bool ptp_clock);
  // The model over any stream catalog and clock (tests give their own).
  NmosNodeManager(StreamCatalog catalog, std::shared_ptr<NmosIdStore> ids, bool ptp_clock, ClockReader clock);

  void Initialize(const std::string& node_id, const std::string& device_id, const std::string& host, std::uint16_t port,
                  const std::string& protocol);
  // The name the node's API is reached by (its hostname, href and endpoint
  // host) when it is not the interface address, as over TLS where the
  // certificate names the host. Set before Initialize.
  void SetApiHost(const std::string& name) { api_host_ = name; }
  void SetEventManager(std::shared_ptr<NmosEventManager> events);
  void SetSubscriptionProvider(SubscriptionProvider provider);
  void SetOnChanged(std::function<void()> callback);
  void SetTransportFileReader(TransportFileReader reader);

  // protocol "://" host ":" port, no trailing slash.
  std::string ConnectionBaseUrl() const;
  // The MAC address of the node's interface ("aa-bb-cc-dd-ee-ff"); empty when
  // none was found.
  std::string InterfaceMac() const;
  // Brings the resources in line with the streams; true when anything changed.
  bool Reconcile();
  void TouchDevice();
  void TouchResource(const std::string& id);
  // node, device, sources, flows, senders, receivers; each group in id order.
  std::vector<RegistrationItem> GetRegistrationItems() const;

  // The IS-04 Node API v1.3 routes.
  void RegisterRoutes(orvex::http::Server& server);

 private:
  bool RefreshClockState();
  // Reads the streams and publishes them; true when anything changed.
  bool ReconcilePass();
  template <typename Resource>
  bool Update(std::map<std::string, Resource>& published, std::map<std::string, Resource>& fresh);
  void RunChanged();

  StreamCatalog catalog_;
  std::shared_ptr<NmosIdStore> ids_;
  bool ptp_clock_;
  ClockReader clock_;
  std::shared_ptr<NmosEventManager> events_;

  // One pass at a time, from reading the streams to publishing them: two
  // passes overlapping (the reconcile thread and an activation's thread) let
  // the one that read the streams first publish last, so a stream removed in
  // between stayed listed until the next pass.
  std::mutex reconcile_mutex_;
  mutable std::shared_mutex model_mutex_;
  NmosNode node_;
  NmosDevice device_;
  std::map<std::string, NmosSource> sources_;
  std::map<std::string, NmosFlow> flows_;
  std::map<std::string, NmosSender> senders_;
  std::map<std::string, NmosReceiver> receivers_;

  std::string node_id_;
  std::string device_id_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string protocol_ = "http";
  std::string api_host_;
  std::function<void()> on_changed_;
  TransportFileReader transport_files_;
  SubscriptionProvider subscriptions_;
};

// Orders version texts "<seconds>:<nanoseconds>" numerically; negative when a
// is earlier than b, 0 when equal.
int CompareVersion(const std::string& a, const std::string& b);

// Sorts, filters and pages a collection by the request's paging parameters
// and writes the page, the paging headers and the body.
void RespondCollection(const orvex::http::Request& request, orvex::http::Response& response,
                       std::vector<std::pair<std::string, nlohmann::json>> entries, const std::string& link_base);

// The NMOS TAI time (TaiClock) as an IS-04 version text, later than every
// version handed out before in this process.
std::string VersionNow();

}  // namespace nmos
