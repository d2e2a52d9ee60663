#pragma once

// The node's IS-07 Events API v1.0: a table of event sources (boolean, number
// or string, each with its current value), read-only REST routes under
// "/x-nmos/events/" on the node's REST server, and a websocket server on a
// port of its own on which controllers subscribe to sources, get each
// subscribed source's state at once and at every change, and exchange health
// messages.
//
// Locks: the source table has a reader/writer lock, the client table a mutex,
// taken in that order (the client table alone most of the time). A change's
// message and a subscription's states are queued to the websockets while the
// sources are held, so that a client gets a source's states in the order of
// its changes; queueing never waits for the peer.

#include <condition_variable>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/SourceBudget.h"
#include "common/SourceBudgets.h"
#include "http/WebSocket.h"

namespace orvex::http {
class Server;
}

namespace nmos {

// The current TAI time stamp (Unix time plus 37 s) as "<seconds>:<nanoseconds>".
std::string TaiTimestampNow();

class NmosEventManager {
 public:
  enum EventType : int { kBoolean = 0, kNumber = 1, kString = 2 };

  struct EventSource {
    std::string flow_id;
    std::string sender_id;
    std::string label;
    int type = kBoolean;
    nlohmann::json payload;
    std::string created;
    std::string updated;
  };

  struct EventSourceInfo {
    std::string source_id;
    std::string flow_id;
    std::string sender_id;
    std::string label;
    std::string event_type;
  };

  NmosEventManager();
  ~NmosEventManager();
  NmosEventManager(const NmosEventManager&) = delete;
  NmosEventManager& operator=(const NmosEventManager&) = delete;

  // Starts the websocket server on port (0: any free port); TLS only when
  // asked for and both files are named. A failure is logged; the REST routes
  // work without the server.
  // `gate` sees every request of the websocket server first, the upgrades
  // included (the node's bearer-token check): what it answers is refused.
  void Start(const std::string& host, std::uint16_t port, bool use_tls, const std::string& certificate_file,
             const std::string& key_file, orvex::http::Server::PreRouting gate = {});
  void Stop();
  bool running() const { return running_.load(); }
  // The websocket port bound (0 while not running).
  std::uint16_t port() const;

  void RegisterRoutes(orvex::http::Server& server);

  void EnsureSource(const std::string& source_id, const std::string& flow_id, const std::string& sender_id,
                    const std::string& label, int type);
  // Drops every source not kept; a boolean source dropped while true is
  // first pushed false to its subscribers.
  void RetainSources(const std::set<std::string>& keep);
  void SetBoolean(const std::string& source_id, bool value);
  void SetNumber(const std::string& source_id, double value);
  void SetString(const std::string& source_id, const std::string& value);

  std::vector<EventSourceInfo> GetEventSourceInfos() const;
  // "ws://" (or "wss://") + host + ":" + port; empty while the server is not
  // running, so that no controller is sent to a port another program holds.
  std::string WsConnectionUri() const;

  // Of a subscription, the ids that name no source of the node are kept, up
  // to this many, only when they have the form of source ids (UUIDs).
  static constexpr std::size_t kMostAbsentSubscriptions = 64;

  // A websocket client that sends no health command for this long is closed
  // (IS-07 gives 12 s). Set before Start (tests shorten it).
  static constexpr std::chrono::milliseconds kHealthTimeout{12000};
  void SetHealthTimeout(std::chrono::milliseconds timeout) { health_timeout_ = timeout; }

 private:
  struct WsClient {
    orvex::http::WebSocketPtr socket;
    std::set<std::string> subscriptions;
    std::chrono::steady_clock::time_point last_health;
  };

  // Closes the clients whose last health command is older than the timeout.
  void HealthWatch();

  void OnClient(const orvex::http::WebSocketPtr& socket);
  void HandleWsMessage(std::uint64_t client_id, const std::string& text);
  // The current state of each subscribed source, sent together.
  void SendCurrentStates(std::uint64_t client_id, const std::set<std::string>& source_ids);
  void Broadcast(const std::string& source_id, const std::string& text);
  orvex::http::WebSocketPtr ClientSocket(std::uint64_t client_id);
  static nlohmann::json StateMessage(const std::string& source_id, const EventSource& source);
  static nlohmann::json TypeDefinition(const EventSource& source);
  // Sets the value of a source of that type and pushes the change.
  void SetValue(const std::string& source_id, int type, nlohmann::json value, bool skip_unchanged);

  mutable std::shared_mutex sources_mutex_;
  std::map<std::string, EventSource> sources_;
  std::mutex clients_mutex_;
  // Lines about clients, per remote address.
  SourceBudget client_logs_{budgets::kNmosSocketLines};
  std::map<std::uint64_t, WsClient> clients_;
  std::atomic<std::uint64_t> next_client_id_{1};
  std::unique_ptr<orvex::http::Server> server_;
  std::thread server_thread_;
  std::string host_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::atomic<bool> running_{false};
  std::chrono::milliseconds health_timeout_ = kHealthTimeout;
  std::thread health_thread_;
  std::mutex health_mutex_;
  std::condition_variable health_wake_;
};

}  // namespace nmos
