#pragma once

// The engine's one SIP stack and its user agents, one per configured SIP
// account, keyed by the account's session id. Initialize brings the stack up
// on the libre loop (UDP and TCP transports on sip_port, or on an ephemeral
// port when that is taken, IPv6 transports when allowed, the session
// listener); every new incoming INVITE is routed to the agent of the
// addressed user, or to the only peer-to-peer account, or answered 404. The
// manager also holds the activator table of routes into calls.
//
// Lock order: the manager's lock is never held while libre work runs on the
// loop (agents are started and stopped outside it).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/AudioChannelKey.h"
#include "sip/RouteActivators.h"
#include "sip/SipUserAgent.h"
#include "audio/StreamActivator.h"
#include "config/EngineConfigs.h"

class AudioChannel;
class AudioChannelManager;
class AutomationManager;
class SipAccountConfig;

struct sip;
struct sipsess_sock;
struct dnsc;
struct sip_msg;

class SipUserAgentManager : public std::enable_shared_from_this<SipUserAgentManager> {
 public:
  static constexpr const char* kUserAgentText = "Orvex Sip v1.0.0";
  // The port the SIP transports listen on (0 while SIP is down).
  static std::atomic<std::int32_t> active_port_;

  SipUserAgentManager(orvex::EngineConfigs settings, std::shared_ptr<AutomationManager> automation,
                      std::shared_ptr<AudioChannelManager> channels);
  ~SipUserAgentManager();
  SipUserAgentManager(const SipUserAgentManager&) = delete;
  SipUserAgentManager& operator=(const SipUserAgentManager&) = delete;

  // On the libre loop (or before it runs, on the thread that will run it).
  bool Initialize();
  bool enable();
  void Shutdown();

  bool AddSipUserAgent(const SipAccountConfig& account);
  bool RemoveSipUserAgent(std::uint32_t session_id);
  bool TeardownAllSipUserAgents();
  bool HasUsername(const std::string& username) const;
  std::shared_ptr<SipUserAgent> GetSipUserAgent(std::uint32_t session_id) const;
  // A copy of the agents map, taken under the lock.
  std::map<std::uint32_t, std::shared_ptr<SipUserAgent>> GetSipUserAgents() const;
  bool AnswerCall(std::uint32_t session_id, const std::string& call_id);
  void SetIncomingCallCallback(SipUserAgent::IncomingCallCallback callback);
  void SetDtmfCallback(SipUserAgent::DtmfCallback callback);
  // A released channel leaves every call's mix and the activator table.
  void RemoveSourceChannel(const AudioChannel& channel);
  bool HasSendChannel(const AudioChannelKey& key) const;

  // Routes held by activators (party lines, panel keys, events), reached
  // through the outbound stream manager. A second activator on a route, or
  // one of two leaving it, only re-levels it; route_changed (when given) says
  // whether this call made the route itself appear or go, the moments the
  // caller reports to automation.
  bool AddActivatedSendChannel(const AudioChannelKey& source, const AudioChannelKey& send,
                               const Orvex::StreamActivator& activator, bool* route_changed = nullptr);
  bool AdjustActivatedSendChannel(const AudioChannelKey& source, const AudioChannelKey& send,
                                  const Orvex::StreamActivator& activator);
  bool RemoveActivatedSendChannel(const AudioChannelKey& source, const AudioChannelKey& send,
                                  const Orvex::StreamActivator& activator, bool* route_changed = nullptr);

  // The routes into the calls' send channels that are configuration (held
  // by the system, an event or another saved holder, not only by panel keys,
  // party lines or the NMOS channel map), each at its saved holders' level:
  // saved and restored with the other routes.
  struct SavedSendRoute {
    AudioChannelKey send;
    AudioChannelKey source;
    float level_db = 0.0f;
  };
  std::vector<SavedSendRoute> SavedSendRoutes() const;

  bool initialized() const { return initialized_; }
  bool enabled() const { return enabled_.load(); }

  // On the loop: routes a new incoming INVITE.
  void route_incoming_invite(const struct sip_msg* msg);

 private:
  static void connect_handler_static(const struct sip_msg* msg, void* arg);
  static void exit_handler(void* arg);
  void Undo();
  // Stops an agent taken out of the map and returns its channel to the pool.
  static void Retire(const std::shared_ptr<SipUserAgent>& agent);
  // Puts the activator table's routes of one agent back into its send
  // channels, after the end of a call emptied them.
  void RestoreActivatedSendChannels(std::uint32_t session_id);
  // The agent of a send key, under the lock (empty when none).
  std::shared_ptr<SipUserAgent> AgentOfLocked(const AudioChannelKey& send) const;
  // The agent of the send key and the source channel, under the lock; empty when either is missing.
  std::shared_ptr<SipUserAgent> RouteEndsLocked(const AudioChannelKey& send, const AudioChannelKey& source,
                                                AudioChannel** channel) const;

  std::map<std::uint32_t, std::shared_ptr<SipUserAgent>> agents_;
  // The accounts whose agents are being made (session id, username), under
  // lock_: AddSipUserAgent refuses another caller's add of either meanwhile.
  std::map<std::uint32_t, std::string> adding_;
  mutable std::mutex lock_;
  std::atomic<bool> enabled_{false};
  bool initialized_ = false;
  struct sip* sip_ = nullptr;
  struct dnsc* dnsc_ = nullptr;
  struct sipsess_sock* session_socket_ = nullptr;
  SipUserAgent::IncomingCallCallback incoming_callback_;
  SipUserAgent::DtmfCallback dtmf_callback_;
  std::shared_ptr<AutomationManager> automation_;
  orvex::EngineConfigs settings_;
  std::shared_ptr<AudioChannelManager> channels_;
  RouteActivators send_routes_;
};
