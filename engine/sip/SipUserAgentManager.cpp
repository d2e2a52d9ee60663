/*
 * Brings up a SIP stack on the libre loop and keeps a table of user agents by session id, with the
 * routes that activators hold into their send channels. Initialize builds the DNS client, stack,
 * transports and session listener in that order, enable then lets accounts be added, and Shutdown
 * retires the agents before it frees what they point to. Incoming INVITEs arrive through a C
 * callback, are matched to an agent under lock_ and are handled after the lock is dropped. Adding
 * an account reserves it under the lock, starts its agent outside the lock and publishes it under
 * the lock again. Route changes go to the activator table first, and its answer decides whether an
 * agent's mix gains, re-levels or loses a source.
 */
#include "sip/SipUserAgentManager.h"

#include "common/ConfigurationGeneration.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <re.h>

#include "sip/SipLogLimiter.h"
#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "common/EntityKey.h"
#include "events/SystemEventManager.h"
#include "common/NetworkPolicy.h"
#include "config/SipAccountConfig.h"
#include "logging/EscapeForLog.h"
#include "logging/Log.h"
#include "sip/SipText.h"

namespace {

constexpr std::uint32_t kHashSize = 32;
constexpr std::uint32_t kDnsServerRoom = 16;
// The pool's arguments for a SIP receive channel: 48 kHz, the pool's size
// argument for SIP, 20 ms packets.
constexpr unsigned long kChannelRate = 48000;
constexpr unsigned long kChannelSize = 256;
constexpr unsigned long kChannelPacketTime = 6;
// Raised while SIP listens on an ephemeral port because sip_port was taken.
const std::string kPortCondition = "sip/port";
// SIP could not start at all (its port or its transports): the stack is down.
const std::string kStackCondition = "sip/stack";

std::string ErrorText(int err) { return std::strerror(err); }

}  // namespace

// Static, so the port can be read without a manager at hand; the value is shared by the whole
// process.
std::atomic<std::int32_t> SipUserAgentManager::active_port_{0};

SipUserAgentManager::SipUserAgentManager(orvex::EngineConfigs settings, std::shared_ptr<AutomationManager> automation,
                                         std::shared_ptr<AudioChannelManager> channels)
    : automation_(std::move(automation)), settings_(std::move(settings)), channels_(std::move(channels)) {}

// Shutdown returns at once when the stack is not up, so destroying a manager that was already shut
// down does nothing more.
SipUserAgentManager::~SipUserAgentManager() { Shutdown(); }

void SipUserAgentManager::exit_handler(void* /*arg*/) {
  // The loop is the process's, shared with the TURN transports: the stack's
  // end does not end it.
  LOG(INFO) << "SipUserAgentManager: SIP stack closed";
}

// libre takes a plain function and an argument; the argument is the `this` that Initialize gives
// to sipsess_listen, so the manager must outlive the session listener.
void SipUserAgentManager::connect_handler_static(const struct sip_msg* msg, void* arg) {
  static_cast<SipUserAgentManager*>(arg)->route_incoming_invite(msg);
}

// Takes down what Initialize has built so far, the stack before the DNS client it was created
// with. mem_deref accepts null and returns null, so the assignments also clear the members, and a
// call with either of them missing is harmless.
void SipUserAgentManager::Undo() {
  if (sip_ != nullptr) sip_close(sip_, false);
  sip_ = static_cast<struct sip*>(mem_deref(sip_));
  dnsc_ = static_cast<struct dnsc*>(mem_deref(dnsc_));
}

// All the libre work is one function run in the loop. It reports through ok and failure, captured
// by reference, so they are read only after RunInLoop has returned. A step that fails releases
// what the earlier steps made, which leaves the members null for another attempt.
bool SipUserAgentManager::Initialize() {
  if (initialized_) {
    LOG(ERROR) << "SipUserAgentManager already initialized";
    return false;
  }
  bool ok = false;
  // Each early return in the loop function sets this first. It stays empty only if that function
  // did not run to a result, and then no condition is raised.
  std::string failure;  // why SIP is not running, for the condition
  const auto fail = [&failure](std::string text) {
    LOG(ERROR) << text;
    failure = std::move(text);
  };
  SipUserAgent::RunInLoop([&] {
    sa servers[kDnsServerRoom];
    // Goes in as the room in the array and comes back as the number of servers found, which is
    // what dnsc_alloc must be given.
    std::uint32_t count = kDnsServerRoom;
    char domain[64] = "";
    if (const int err = dns_srv_get(domain, sizeof(domain), servers, &count); err != 0) {
      fail("unable to get dns servers: " + ErrorText(err));
      return;
    }
    if (const int err = dnsc_alloc(&dnsc_, nullptr, servers, count); err != 0) {
      fail("unable to create dns client: " + ErrorText(err));
      return;
    }
    if (const int err = sip_alloc(&sip_, dnsc_, kHashSize, kHashSize, kHashSize, kUserAgentText, &exit_handler, this);
        err != 0) {
      fail("sip error: " + ErrorText(err));
      // There is no stack yet, so only the DNS client has to be released.
      dnsc_ = static_cast<struct dnsc*>(mem_deref(dnsc_));
      return;
    }
    // The transports bind to the address this host uses as its source for outgoing IPv4 traffic,
    // not to a wildcard address. Without such an address SIP does not start.
    sa local{};
    if (const int err = net_default_source_addr_get(AF_INET, &local); err != 0) {
      fail("local address error: " + ErrorText(err));
      Undo();
      return;
    }
    // Read once, so that the bind, the log lines and the condition texts all speak of the same
    // port even if the setting changes meanwhile.
    const std::uint16_t port = settings_.system.read()->data.base.sip_port;
    sa_set_port(&local, port);
    int err = sip_transp_add(sip_, SIP_TRANSP_UDP, &local);
    // Only a port that is taken leads to the fallback; another error, such as a missing
    // permission, ends the start. The flag is kept because err is overwritten by the second try.
    const bool fell_back = err == EADDRINUSE;
    if (fell_back) {
      LOG(WARNING) << "SIP port " << port << " is in use; listening on an ephemeral port instead";
      // Port 0 asks the operating system to pick a free port.
      sa_set_port(&local, 0);
      err = sip_transp_add(sip_, SIP_TRANSP_UDP, &local);
    }
    if (err != 0) {
      fail("UDP transport error: " + ErrorText(err) + " (sip_port " + std::to_string(port) +
           (fell_back ? " in use, and no ephemeral port either)" : ")"));
      Undo();
      return;
    }
    sa bound{};
    // After a fallback, local still says port 0, so the port really bound is read back. For
    // example, with sip_port 5060 taken and 40712 given to UDP, local becomes 40712; TCP is then
    // asked for 40712 as well, and active_port_ publishes that number.
    if (sip_transp_laddr(sip_, &bound, SIP_TRANSP_UDP, nullptr) == 0) sa_set_port(&local, sa_port(&bound));
    // TCP must get the same port number as UDP and has no fallback of its own: if it fails, the
    // UDP transport is given up too.
    if (const int tcp = sip_transp_add(sip_, SIP_TRANSP_TCP, &local); tcp != 0) {
      fail("TCP transport error: " + ErrorText(tcp) + " (TCP port " + std::to_string(sa_port(&local)) +
           (fell_back ? ", the ephemeral port taken for sip_port " + std::to_string(port) + ")" : ")"));
      Undo();
      return;
    }
    // IPv6 is an extra: nothing in this block returns, so a host without it still gets its IPv4
    // service. The port is the one IPv4 ended up with, including an ephemeral one.
    if (orvex::NetworkPolicy::Instance().ipv6_at_start()) {
      sa local6{};
      if (net_default_source_addr_get(AF_INET6, &local6) != 0) {
        LOG(INFO) << "SIP: this host has no IPv6 source address; SIP stays on IPv4";
      } else {
        sa_set_port(&local6, sa_port(&local));
        int v6 = sip_transp_add(sip_, SIP_TRANSP_UDP, &local6);
        if (v6 == 0) v6 = sip_transp_add(sip_, SIP_TRANSP_TCP, &local6);
        if (v6 != 0) {
          LOG(WARNING) << "SIP: no IPv6 transport (" << ErrorText(v6) << "); SIP stays on IPv4";
        } else {
          LOG(INFO) << "SIP: listening on IPv6 too";
        }
      }
    }
    // The listener comes last, once the transports exist. From here on new INVITEs reach
    // route_incoming_invite.
    if (const int listen = sipsess_listen(&session_socket_, sip_, kHashSize, &connect_handler_static, this);
        listen != 0) {
      fail("session listen error: " + ErrorText(listen));
      Undo();
      return;
    }
    // The condition says SIP listens on another port: raised only once it
    // does, so that a stack that could not come up on the other port either
    // (no ephemeral port left, its TCP side taken) is not shown as listening.
    if (fell_back) {
      SystemEventManager::Instance().Raise(
          kPortCondition, SystemEventManager::Severity::kWarning, SystemEventManager::Category::kSystem,
          "SIP port " + std::to_string(port) + " is in use",
          "SIP is listening on another port (ServerInfo.sip_port); peers can't dial this core by address");
    } else {
      // An earlier start may have raised this while the port was taken; getting the configured
      // port now ends it.
      SystemEventManager::Instance().Clear(kPortCondition);
    }
    SystemEventManager::Instance().Clear(kStackCondition);
    // Set only after the last step that can fail, because Shutdown relies on this flag to know
    // that there is a listener and a stack to release.
    initialized_ = true;
    active_port_ = sa_port(&local);
    LOG(INFO) << "SipUserAgentManager initialized successfully, listening on port " << sa_port(&local);
    ok = true;
  });
  // Stored accounts then neither run nor are listed, and no registration of
  // theirs can be watched: SIP being off is said where conditions are read.
  if (!ok && !failure.empty())
    SystemEventManager::Instance().Raise(
        kStackCondition, SystemEventManager::Severity::kAlarm, SystemEventManager::Category::kSystem,
        "SIP is not running", failure + "; no SIP account registers, calls or answers until SIP starts (GetServerInfo.sip_port is 0)");
  return ok;
}

// The second step after Initialize; AddSipUserAgent refuses accounts until it is done. False is
// also the answer when the manager is already enabled, so it does not by itself mean that accounts
// are refused.
bool SipUserAgentManager::enable() {
  if (enabled_.load()) return false;
  if (!initialized_) {
    LOG(ERROR) << "SipUserAgentManager must be initialized before enabling";
    return false;
  }
  enabled_ = true;
  return true;
}

// The order matters: agents hold the plain sip_ and session_socket_ pointers they were given, so
// they are retired while both still exist. The session listener goes next, and the stack it
// listens on last.
void SipUserAgentManager::Shutdown() {
  if (!initialized_) return;
  TeardownAllSipUserAgents();
  SipUserAgent::RunInLoop([this] {
    session_socket_ = static_cast<struct sipsess_sock*>(mem_deref(session_socket_));
    Undo();
  });
  initialized_ = false;
  enabled_ = false;
  active_port_ = 0;
  // The condition says SIP listens on another port, which is no longer true once the transports
  // are closed.
  SystemEventManager::Instance().Clear(kPortCondition);
  LOG(INFO) << "SipUserAgentManager shut down";
}

// An exact username match wins. Otherwise the INVITE goes to the account that skips registration,
// provided there is exactly one. With "desk" registered and "studio" skipping registration, a call
// to "hall" goes to "studio"; with a second such account the choice is ambiguous and the caller
// gets 404.
void SipUserAgentManager::route_incoming_invite(const struct sip_msg* msg) {
  // A datagram shorter than its Content-Length was cut on the way or lies
  // about its body: it is answered 400 before any account sees it, so it
  // neither rings nor has its partial offer read.
  const std::string_view content_length(msg->clen.p != nullptr ? msg->clen.p : "", msg->clen.l);
  // A null pointer tells the check that the header is absent, which an empty view could not
  // distinguish from a header with an empty value.
  if (const std::string refusal = orvex::sip::BodyLengthRefusal(
          msg->clen.p != nullptr ? &content_length : nullptr, msg->mb != nullptr ? mbuf_get_left(msg->mb) : 0);
      !refusal.empty()) {
    char peer[64] = "";
    sa_ntop(&msg->src, peer, sizeof(peer));
    // The budget is counted by address without the port, and the refusals further down draw on the
    // same one. It rations log lines only: the reply is sent whatever the verdict.
    const SourceBudget::Verdict verdict = SipInviteLogBudget().Take(peer);
    LOG_IF(WARNING, verdict.allowed) << "INVITE from " << peer << " refused: " << refusal << ", replying 400"
                                     << SourceBudget::Note(verdict, "INVITE lines from this peer suppressed");
    sip_treply(nullptr, sip_, msg, 400, "Bad Request");
    return;
  }
  // The user part as the name it spells: a caller may escape any byte of it
  // (sip:desk%40studio@..., the account desk@studio), and the account's own
  // URIs escape what a user part cannot hold as it is.
  const std::string user =
      msg->uri.user.p != nullptr ? orvex::sip::UnescapedUser(std::string_view(msg->uri.user.p, msg->uri.user.l)) : "";
  std::shared_ptr<SipUserAgent> chosen;
  {
    // The lock covers the search alone. chosen shares ownership, so the agent stays alive if
    // another thread removes the account meanwhile, and its handler may call back into methods
    // that take this non-recursive mutex.
    std::lock_guard hold(lock_);
    std::shared_ptr<SipUserAgent> peer_to_peer;
    int peers = 0;
    for (const auto& [id, agent] : agents_) {
      // An INVITE without a user part never matches by name; it can only reach the lone account
      // that skips registration.
      if (!user.empty() && agent->username() == user) {
        chosen = agent;
        break;
      }
      if (agent->account().skip_registration) {
        ++peers;
        peer_to_peer = agent;
      }
    }
    if (!chosen && peers == 1) chosen = peer_to_peer;
  }
  if (chosen && chosen->admitsInvite(msg)) {
    chosen->handleIncomingInvite(msg);
    return;
  }
  // A flood of INVITEs for unknown users gets its 404s but not a line each.
  // An account that does not admit the INVITE answers the same, so that the
  // answers do not tell which accounts exist.
  char peer[64] = "";
  sa_ntop(&msg->src, peer, sizeof(peer));
  const SourceBudget::Verdict verdict = SipInviteLogBudget().Take(peer);
  // The log tells an unknown user from an account that refused, although the reply is the same for
  // both. The user name comes from the network, so it is escaped before it is written.
  LOG_IF(WARNING, verdict.allowed) << (chosen ? "SIP account '" + EscapeForLog(user) + "' does not admit an INVITE from " +
                                                std::string(peer)
                                          : "No SIP account for incoming INVITE to user '" + EscapeForLog(user) + "'")
                               << ", replying 404" << SourceBudget::Note(verdict, "INVITE lines from this peer suppressed");
  sip_treply(nullptr, sip_, msg, 404, "Not Found");
}

// The agent is stopped before its channels go back, so the pool cannot hand a channel to someone
// else while the agent still uses it. Call this without lock_ held.
void SipUserAgentManager::Retire(const std::shared_ptr<SipUserAgent>& agent) {
  agent->shutdown();
  agent->release_receive_channels();
}

// Works in three phases: reserve the id and username under lock_, build and start the agent
// without it, then publish the agent under it. Every way out after the reservation must drop it,
// or later adds of that id or username would be refused.
bool SipUserAgentManager::AddSipUserAgent(const SipAccountConfig& account) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  LOG(INFO) << "SipUserAgentManager::AddSipUserAgent session_id: " << account.session_id;
  if (!enabled_.load() || sip_ == nullptr || session_socket_ == nullptr) {
    LOG(ERROR) << "SipUserAgentManager is not enabled or SIP stack is not initialized";
    return false;
  }
  if (const std::string refusal = orvex::sip::AccountRefusal(account); !refusal.empty()) {
    LOG(ERROR) << "SIP account " << account.session_id << " refused: " << refusal;
    return false;
  }
  // Reads agents_, so lock_ must be held. It looks for the username under other session ids too,
  // because INVITEs are routed by username and two agents with the same one could not be told
  // apart.
  const auto clash = [&]() -> bool {
    if (agents_.contains(account.session_id)) return true;
    for (const auto& [id, agent] : agents_)
      if (agent->username() == account.username) return true;
    return false;
  };
  // The account is held for this caller from the check until its agent is
  // in the map or given up: a second caller adding it meanwhile is refused
  // here, before an agent of its own registers the account, which, retired,
  // would end the binding the registrar holds for the one taken.
  {
    std::lock_guard hold(lock_);
    if (agents_.contains(account.session_id)) {
      LOG(ERROR) << "SIP user agent with session_id " << account.session_id << " already exists";
      return false;
    }
    // The id was ruled out just above, so a clash here can only be the username, and the log can
    // say which of the two it was.
    if (clash()) {
      LOG(ERROR) << "SIP user agent with username " << account.username << " already exists";
      return false;
    }
    // Either half is enough to refuse: while session 7 is being added as "desk", an add of session
    // 8 as "desk" fails here, and so does one of session 7 as "hall".
    for (const auto& [id, username] : adding_) {
      if (id == account.session_id || username == account.username) {
        LOG(ERROR) << "SIP user agent session_id " << account.session_id << " / username " << account.username
                   << " is being added by another caller";
        return false;
      }
    }
    adding_.emplace(account.session_id, account.username);
  }
  const auto release = [&] {
    std::lock_guard hold(lock_);
    adding_.erase(account.session_id);
  };
  auto agent = std::make_shared<SipUserAgent>(account, settings_.audioTuning);
  // The key made here from the session id and the SIP channel type is also the one under which
  // send_routes_ files this account's routes, so RemoveSipUserAgent can find them again.
  AudioChannel* channel =
      channels_ ? channels_->ClaimChannel(MakeEntityKey(account.session_id, kEntityTypeSipChannel), 0, kChannelRate,
                                          kChannelSize, kChannelPacketTime, 0)
                : nullptr;
  // The agent has neither a channel nor the stack yet, so dropping the reservation is enough and
  // Retire is not needed.
  if (channel == nullptr) {
    LOG(ERROR) << "No free audio channel for SIP user agent session_id " << account.session_id;
    release();
    return false;
  }
  agent->add_receive_channel(channel);
  // The agent gets the manager's own stack and listener as plain pointers. They are set before
  // initialize runs and remain valid because Shutdown retires the agents first.
  agent->setSipStack(sip_);
  agent->setSessionSocket(session_socket_);
  agent->setAutomationManager(automation_);
  int result = 0;
  // libre work belongs on the loop, and lock_ is not held here. An account that skips registration
  // is initialized only and sends no REGISTER from here.
  SipUserAgent::RunInLoop([&] {
    result = agent->initialize();
    if (result == 0 && !account.skip_registration) agent->registerAccount();
  });
  if (result != 0) {
    LOG(ERROR) << "Failed to initialize SIP user agent for session_id " << account.session_id << ": " << result;
    // Retire also returns the channel claimed above, which would otherwise stay taken.
    Retire(agent);
    release();
    return false;
  }
  {
    std::lock_guard hold(lock_);
    // Dropped under the same lock that inserts the agent, so no other caller can find the account
    // neither reserved nor present.
    adding_.erase(account.session_id);
    if (clash()) {
      LOG(ERROR) << "SIP user agent session_id " << account.session_id << " / username " << account.username
                 << " was added concurrently";
    } else {
      agents_[account.session_id] = agent;
      // The setters store a callback and pass it to the agents in the map under this same lock, so
      // a new agent gets the current one whether it is added before or after such a change.
      agent->setIncomingCallCallback(incoming_callback_);
      agent->setDtmfCallback(dtmf_callback_);
      // Routes that activators hold outlive a call: the end of one puts them back.
      agent->setSendRoutesClearedCallback([weak = weak_from_this()](std::uint32_t session_id) {
        if (const auto manager = weak.lock()) manager->RestoreActivatedSendChannels(session_id);
      });
      // An empty pointer marks success. If the clash check failed, the agent is still held here
      // and is retired below, after the lock is released.
      agent.reset();
    }
  }
  if (agent) {
    Retire(agent);
    return false;
  }
  LOG(INFO) << "Successfully added SIP user agent for session_id: " << account.session_id;
  return true;
}

// The agent leaves the map under the lock, so no new INVITE or route can find it, and is stopped
// afterwards without the lock.
bool SipUserAgentManager::RemoveSipUserAgent(std::uint32_t session_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  LOG(INFO) << "SipUserAgentManager::RemoveSipUserAgent session_id: " << session_id;
  std::shared_ptr<SipUserAgent> agent;
  {
    std::lock_guard hold(lock_);
    const auto it = agents_.find(session_id);
    if (it == agents_.end()) {
      LOG(ERROR) << "SIP user agent with session_id " << session_id << " does not exist";
      return false;
    }
    agent = std::move(it->second);
    agents_.erase(it);
    // Without this, an account added later under the same session id would inherit the old routes:
    // they would count as held although its new agent has no such mix entries.
    send_routes_.erase_entity(MakeEntityKey(session_id, kEntityTypeSipChannel));
  }
  Retire(agent);
  LOG(INFO) << "Successfully removed SIP user agent for session_id: " << session_id;
  return true;
}

bool SipUserAgentManager::TeardownAllSipUserAgents() {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  LOG(INFO) << "SipUserAgentManager::TeardownAllSipUserAgents";
  std::map<std::uint32_t, std::shared_ptr<SipUserAgent>> agents;
  {
    std::lock_guard hold(lock_);
    // The swap empties the map in one step, so the agents can be stopped one after another without
    // the lock.
    agents.swap(agents_);
    send_routes_.clear();
  }
  for (const auto& [id, agent] : agents) Retire(agent);
  return true;
}

bool SipUserAgentManager::HasUsername(const std::string& username) const {
  std::lock_guard hold(lock_);
  for (const auto& [id, agent] : agents_)
    if (agent->username() == username) return true;
  return false;
}

// The caller shares ownership: the agent stays valid after its account is removed, though it may
// by then be shut down.
std::shared_ptr<SipUserAgent> SipUserAgentManager::GetSipUserAgent(std::uint32_t session_id) const {
  std::lock_guard hold(lock_);
  const auto it = agents_.find(session_id);
  return it == agents_.end() ? nullptr : it->second;
}

std::map<std::uint32_t, std::shared_ptr<SipUserAgent>> SipUserAgentManager::GetSipUserAgents() const {
  std::lock_guard hold(lock_);
  return agents_;
}

bool SipUserAgentManager::AnswerCall(std::uint32_t session_id, const std::string& call_id) {
  const auto agent = GetSipUserAgent(session_id);
  if (!agent) {
    LOG(ERROR) << "SIP user agent not found for session_id: " << session_id;
    return false;
  }
  // The lookup has already released lock_, so the loop is not waited for with it held. The answer
  // stays false unless the agent reports success.
  bool answered = false;
  SipUserAgent::RunInLoop([&] { answered = agent->answerCall(call_id); });
  return answered;
}

// Kept for agents added later as well as given to those already there.
void SipUserAgentManager::SetIncomingCallCallback(SipUserAgent::IncomingCallCallback callback) {
  std::lock_guard hold(lock_);
  incoming_callback_ = std::move(callback);
  for (const auto& [id, agent] : agents_) agent->setIncomingCallCallback(incoming_callback_);
}

void SipUserAgentManager::SetDtmfCallback(SipUserAgent::DtmfCallback callback) {
  std::lock_guard hold(lock_);
  dtmf_callback_ = std::move(callback);
  for (const auto& [id, agent] : agents_) agent->setDtmfCallback(dtmf_callback_);
}

void SipUserAgentManager::RemoveSourceChannel(const AudioChannel& channel) {
  // The routes go from the table with the mixes: a hold left behind would make
  // the next route of a channel claimed again under this key re-level a mix
  // entry that no longer exists, and the route would never play.
  {
    std::lock_guard hold(lock_);
    send_routes_.erase_source(channel.channel_key());
  }
  // This must follow the table change. In the opposite order, a call ending in between could make
  // RestoreActivatedSendChannels put the released channel back into a mix that was just cleared of
  // it.
  for (const auto& [id, agent] : GetSipUserAgents()) agent->remove_send_source(&channel);
}

// Indexes run from 0 up to the agent's channel count: with two channels, 0 and 1 are accepted and
// 2 is not. A negative index is refused before the cast to unsigned.
bool SipUserAgentManager::HasSendChannel(const AudioChannelKey& key) const {
  if (EntityKeyType(key.key) != kEntityTypeSipChannel || key.channel_index < 0) return false;
  std::lock_guard hold(lock_);
  const auto it = agents_.find(EntityKeySession(key.key));
  return it != agents_.end() && static_cast<unsigned>(key.channel_index) < it->second->channel_count();
}

// Looks only at the session part of the key. The entity type and channel index are not checked
// here, so callers that need them checked must do it themselves.
std::shared_ptr<SipUserAgent> SipUserAgentManager::AgentOfLocked(const AudioChannelKey& send) const {
  const auto it = agents_.find(EntityKeySession(send.key));
  return it == agents_.end() ? nullptr : it->second;
}

// The channel pointer is meaningful only when an agent is returned.
std::shared_ptr<SipUserAgent> SipUserAgentManager::RouteEndsLocked(const AudioChannelKey& send,
                                                                   const AudioChannelKey& source,
                                                                   AudioChannel** channel) const {
  auto agent = AgentOfLocked(send);
  if (!agent || !channels_ || !channels_->FindRemoteChannel(source, channel)) return nullptr;
  return agent;
}

// The lock is held throughout, so the table and the mix change together. The first activator puts
// the source into the mix and sets route_changed; a second one on the same route only changes its
// level and leaves route_changed false.
bool SipUserAgentManager::AddActivatedSendChannel(const AudioChannelKey& source, const AudioChannelKey& send,
                                                  const Orvex::StreamActivator& activator, bool* route_changed) {
  if (route_changed != nullptr) *route_changed = false;
  std::lock_guard hold(lock_);
  const auto agent = AgentOfLocked(send);
  if (!agent || send.channel_index < 0) {
    LOG(WARNING) << "AddActivatedSendChannel could not find SIP user agent " << EntityKeySession(send.key);
    return false;
  }
  AudioChannel* channel = nullptr;
  if (!channels_ || !channels_->FindRemoteChannel(source, &channel)) {
    LOG(WARNING) << "AddActivatedSendChannel could not find source " << EntityKeySession(source.key) << "/"
                 << source.channel_index;
    return false;
  }
  // The table goes first because it works out the level from the route's holders and knows whether
  // the source is already in the mix.
  const RouteActivators::Added added = send_routes_.add(send, source, activator);
  const auto index = static_cast<unsigned>(send.channel_index);
  if (added.held_before) return agent->adjust_send_channel_gain(index, channel, added.level_db);
  if (!agent->add_send_channel(index, channel, added.level_db)) {
    // Undoes the table entry. If it stayed, the next activator would count as joining an existing
    // route and try to re-level a mix entry that was never made.
    send_routes_.remove(send, source, activator);
    return false;
  }
  if (route_changed != nullptr) *route_changed = true;
  return true;
}

std::vector<SipUserAgentManager::SavedSendRoute> SipUserAgentManager::SavedSendRoutes() const {
  std::vector<SavedSendRoute> saved;
  std::lock_guard hold(lock_);
  send_routes_.for_each([&](const AudioChannelKey& send, const AudioChannelKey& source,
                            const std::vector<Orvex::StreamActivator>& holders) {
    // The level is worked out from the holders, not read back from the agent's mix.
    if (!Orvex::HeldOnlyByItsParties(holders)) saved.push_back({send, source, Orvex::SavedRouteLevel(holders)});
  });
  return saved;
}

// Runs from the callback that AddSipUserAgent installs. It takes lock_ itself, so that callback
// must not fire on a thread that already holds it.
void SipUserAgentManager::RestoreActivatedSendChannels(std::uint32_t session_id) {
  std::lock_guard hold(lock_);
  const auto it = agents_.find(session_id);
  if (it == agents_.end() || !channels_) return;
  send_routes_.for_each_of(MakeEntityKey(session_id, kEntityTypeSipChannel), [&](const AudioChannelKey& send,
                                                                                  const AudioChannelKey& source,
                                                                                  float level_db) {
    // Cast to unsigned, an index of -1 would become 4294967295.
    if (send.channel_index < 0) return;
    AudioChannel* channel = nullptr;
    // A source that is missing at the moment is skipped, but its entry stays in the table, so a
    // later restore can still bring it back.
    if (!channels_->FindRemoteChannel(source, &channel)) return;
    it->second->add_send_channel(static_cast<unsigned>(send.channel_index), channel, level_db);
  });
}

// False can also mean that the table saw nothing to change; the mix is then left alone.
bool SipUserAgentManager::AdjustActivatedSendChannel(const AudioChannelKey& source, const AudioChannelKey& send,
                                                     const Orvex::StreamActivator& activator) {
  std::lock_guard hold(lock_);
  AudioChannel* channel = nullptr;
  const auto agent = RouteEndsLocked(send, source, &channel);
  if (!agent) return false;
  const RouteActivators::Adjusted adjusted = send_routes_.adjust(send, source, activator);
  if (!adjusted.changed) return false;
  return agent->adjust_send_channel_gain(static_cast<unsigned>(send.channel_index), channel, adjusted.level_db);
}

// Both ends must still exist, otherwise the table is left as it is. Routes of a released source
// channel are cleared by RemoveSourceChannel instead.
bool SipUserAgentManager::RemoveActivatedSendChannel(const AudioChannelKey& source, const AudioChannelKey& send,
                                                     const Orvex::StreamActivator& activator, bool* route_changed) {
  if (route_changed != nullptr) *route_changed = false;
  std::lock_guard hold(lock_);
  AudioChannel* channel = nullptr;
  const auto agent = RouteEndsLocked(send, source, &channel);
  if (!agent) return false;
  const RouteActivators::Removed removed = send_routes_.remove(send, source, activator);
  const auto index = static_cast<unsigned>(send.channel_index);
  // With A and B holding a route, A leaving gives kReduced and only the level changes; B leaving
  // then gives kRemoved and the source leaves the mix.
  switch (removed.outcome) {
    case RouteActivators::Removal::kReduced:
      return agent->adjust_send_channel_gain(index, channel, removed.level_db);
    case RouteActivators::Removal::kRemoved:
      if (!agent->remove_send_channel(index, channel)) return false;
      // Set only once the mix has really dropped the source, so the caller does not report a
      // removal that failed.
      if (route_changed != nullptr) *route_changed = true;
      return true;
    case RouteActivators::Removal::kUnchanged:
      break;
  }
  return false;
}
