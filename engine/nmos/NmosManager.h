#pragma once

// The engine's AMWA NMOS node. Start makes the node's parts (id store, IS-04
// model and Node API, IS-05 and IS-08 managers, IS-07 events, registration
// client, DNS-SD), joins them by callbacks and serves every NMOS API on one
// REST server (the engine's HTTP(S) layer) with CORS headers, JSON error
// bodies and bearer-token checks ahead of every route. A reconcile thread
// applies due activations every tick and rebuilds the event sources and the
// IS-04 model from the engine's streams every refresh_ticks ticks, and within
// two ticks when streams came or went.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/ArcRwLock.h"
#include "config/SystemConfig.h"
#include "nmos/NmosRegistryClient.h"
#include "nmos/NmosSecurityManager.h"
#include "nmos/NmosStreams.h"

class OutboundStreamManager;
class InboundStreamManager;
class AudioChannelManager;
class SdpWorker;

namespace orvex::http {
class Server;
struct Request;
struct Response;
}

namespace nmos {

class NmosIdStore;
class NmosNodeManager;
class NmosConnectionManager;
class NmosEventManager;
class NmosChannelMapManager;
class NmosMdnsDiscovery;

// The due TAI time of an activation: the requested time itself, or (relative)
// now plus it; empty when the requested time does not parse.
std::string ScheduledActivationTime(bool relative, const std::string& requested_time);

class NmosManager {
 public:
  struct Timing {
    std::chrono::milliseconds tick{100};
    unsigned refresh_ticks = 50;
    NmosRegistryClient::Timing registration;
  };

  NmosManager(orvex::ArcRwLock<orvex::SystemConfig> settings, std::shared_ptr<OutboundStreamManager> outbound,
              std::shared_ptr<InboundStreamManager> inbound, std::shared_ptr<AudioChannelManager> channels,
              std::shared_ptr<SdpWorker> sdp);
  ~NmosManager();
  NmosManager(const NmosManager&) = delete;
  NmosManager& operator=(const NmosManager&) = delete;

  void SetTiming(Timing timing) { timing_ = timing; }
  void Start(unsigned short port);
  void Stop();
  bool running() const { return running_.load(); }

 private:
  void EnsurePersistentIds();
  void SyncEventSources();
  void ReconcileLoop();
  // Waits until the tick, the earliest pending scheduled activation, a newly
  // scheduled one or the stop, whichever comes first.
  void WaitForTickOrActivation(std::chrono::steady_clock::time_point tick);
  void WakeReconcile();
  void InstallHandlers(orvex::http::Server& server);
  // The bearer-token check of every request to the node's servers (the REST
  // server and the IS-07 websocket server): true when it answered 401.
  bool Refuses(const orvex::http::Request& request, orvex::http::Response& response) const;

  orvex::ArcRwLock<orvex::SystemConfig> settings_;
  std::shared_ptr<OutboundStreamManager> outbound_;
  std::shared_ptr<InboundStreamManager> inbound_;
  std::shared_ptr<AudioChannelManager> channels_;
  std::shared_ptr<SdpWorker> sdp_;
  std::shared_ptr<NmosIdStore> ids_;
  std::shared_ptr<NmosNodeManager> node_;
  std::shared_ptr<NmosConnectionManager> connections_;
  std::shared_ptr<NmosEventManager> events_;
  std::shared_ptr<NmosChannelMapManager> channel_maps_;
  std::unique_ptr<NmosRegistryClient> registry_client_;
  std::unique_ptr<NmosMdnsDiscovery> discovery_;
  std::unique_ptr<orvex::http::Server> server_;
  std::thread server_thread_;
  std::thread reconcile_thread_;
  std::atomic<bool> running_{false};
  NmosSecurityManager security_;
  std::string node_id_;
  std::string device_id_;
  unsigned short port_ = 0;
  Timing timing_;
  // The streams as the last refresh and the last tick found them (the
  // reconcile thread's own).
  StreamSessions looked_at_;
  StreamSessions last_tick_;
  // Moves whenever the node's resources change (read by the DNS-SD).
  std::atomic<std::uint64_t> resource_generation_{0};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
};

}  // namespace nmos
