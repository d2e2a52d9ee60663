/*
 * Sends one stream's packets over SRT, optionally inside DTLS, to a fixed set of destinations;
 * connections_, retry_ and slots_ share the index of destinations_. One reconnect thread dials the
 * connect slots, while each listen slot has an accept thread and, with DTLS, a short-lived thread
 * per handshake. Sending runs on the caller's thread and closes a connection that fails, which for
 * a connect slot wakes the reconnect thread. connection_mutex_ guards connections, retry state and
 * slot status; wake_mutex_ and error_mutex_ may be taken while it is held, never the other way
 * round.
 */
#include "OutputTransport/SrtOutputTransport.h"

#include <srt/srt.h>

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <map>
#include <system_error>

#include "OutputTransport/SenderThreadRefusal.h"
#include "config/IpEndpoint.h"
#include "config/ServiceUtils.h"
#include "logging/Log.h"
#include "config/InterfaceLookup.h"
#include "config/HostResolver.h"
#include "net/SrtSettings.h"
#include "net/SrtSocket.h"
#include "net/TcpFramer.h"
#include "common/TimeUnits.h"

namespace srt = orvex::srt_transport;

namespace {

constexpr std::int32_t kTcpRoleListen = 2;
using orvex::kNsPerSecond;
// A slot's statistics line, and the longest the reconnect thread sleeps.
constexpr auto kStatsInterval = std::chrono::seconds(10);
constexpr auto kLongestSleep = std::chrono::seconds(60);
// How often the connections are checked for a peer that has gone.
constexpr auto kLostCheckInterval = std::chrono::seconds(1);
// A connection that lasted less than this is retried after a pause.
constexpr auto kShortConnection = std::chrono::seconds(5);
// Bounds how late an idle accept thread notices a stop, a refused handshake or a finished one.
constexpr int kAcceptWaitMs = 100;
// A listen slot's peer that acknowledged within this keeps the slot against
// a new caller: a live receiver acknowledges about every 10 ms while media
// flows, and one that has gone stops at once.
constexpr auto kAnsweringWindow = std::chrono::seconds(1);
// A listener that could not open is tried again after this, then as a
// connect slot is retried.
constexpr auto kFirstListenRetry = std::chrono::seconds(1);
// The source clock identity message.
constexpr std::size_t kClockIdentityBytes = 42;

// Monotonic time for the log limiters, so a step of the wall clock neither mutes nor releases
// them.
std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string EndpointText(const RemoteAddressConfig& destination) {
  return destination.ip_address + ":" + std::to_string(destination.port);
}

}  // namespace

SrtOutputTransport::SrtOutputTransport(const std::vector<RemoteAddressConfig>& destinations,
                                       srt::SrtOptions options)
    : options_(std::move(options)),
      buffer_full_log_(kNsPerSecond, {}),
      resumed_log_(kNsPerSecond, {}),
      too_large_log_(10 * kNsPerSecond, {}),
      rejection_log_(orvex::kRefusedPeerLogIntervalNs, {}),
      dtls_rejection_log_(orvex::kRefusedPeerLogIntervalNs, {}),
      busy_rejection_log_(orvex::kRefusedPeerLogIntervalNs, {}) {
  // A payload size of zero or less means the default. This limit holds for the whole stream; a
  // single connection may carry less, which is checked at each send.
  max_packet_ = options_.payload_size > 0 ? static_cast<std::size_t>(options_.payload_size)
                                          : static_cast<std::size_t>(srt::kDefaultPayloadSize);
  const std::size_t n = destinations.size();
  description_ = options_.dtls ? "SRT+DTLS[" : "SRT[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) description_ += ",";
    description_ += destinations[i].tcp_role == kTcpRoleListen ? "listen:" + std::to_string(destinations[i].port)
                                                               : EndpointText(destinations[i]);
  }
  description_ += "]";
  LOG(INFO) << "SrtOutputTransport: Initializing with " << n << " destination(s), latency=" << options_.latency_ms
            << "ms" << (options_.passphrase.empty() ? "" : ", encrypted");
  // destinations_ is still empty on this return, so status queries match no slot and show the
  // stored error, and no thread is started.
  if (!srt_.started()) {
    SetLastError("SRT library failed to start");
    return;
  }
  destinations_ = destinations;
  if (options_.dtls) {
    std::string error;
    bool has_connect = false;
    bool has_listen = false;
    // The conditional picks which flag to set, so a DTLS context is created only for a role that
    // some destination has.
    for (const auto& destination : destinations_) (destination.tcp_role == kTcpRoleListen ? has_listen : has_connect) = true;
    if (has_connect) client_context_ = srt::SrtDtlsContext::Create(srt::SrtDtlsContext::Role::Client, options_, error);
    if (error.empty() && has_listen)
      server_context_ = srt::SrtDtlsContext::Create(srt::SrtDtlsContext::Role::Server, options_, error);
    if (!error.empty()) {
      SetLastError("DTLS setup failed: " + error);
      LOG(ERROR) << "SrtOutputTransport: " << GetLastError();
      // The slot vectors have no entries yet. With destinations_ emptied, GetLiveStatus takes its
      // no-match path and shows the DTLS error instead of indexing them.
      destinations_.clear();
      return;
    }
  }
  // Sized once, before any thread starts, and not resized while threads run, so a slot index stays
  // valid without further checks.
  connections_.resize(n);
  retry_.resize(n);
  slots_.resize(n);
  has_slots_ = n > 0;
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    const RemoteAddressConfig& destination = destinations_[i];
    if (destination.tcp_role == kTcpRoleListen) {
      LOG(INFO) << "SrtOutputTransport: Listen-mode destination " << i + 1 << "/" << n << " port=" << destination.port;
      orvex::ConnectionError error = orvex::ConnectionError::SocketError;
      // The slot keeps its accept thread when its listener cannot open (its
      // port taken): the thread opens it again, so the destination serves
      // once the port is free.
      auto state = std::make_shared<ListenState>();
      state->slot = i;
      listen_states_.push_back(state);
      if (!Listen(destination, *state, error)) {
        LOG(ERROR) << "SrtOutputTransport: Failed to start listening on port " << destination.port << " - "
                   << GetLastError() << "; trying again";
        std::lock_guard<std::mutex> lock(connection_mutex_);
        slots_[i].errors.push_back(error);
        slots_[i].last_error = GetLastError();
      }
    } else {
      // Down from the start and due at once, so the reconnect thread's first pass dials it. The
      // last warning is dated 10 s back, which brings the first real one forward by as much.
      retry_[i] = RetryState{true, true, now, now, now - std::chrono::seconds(10)};
      LOG(INFO) << "SrtOutputTransport: Destination " << i + 1 << "/" << n << " will connect to "
                << EndpointText(destination);
    }
  }
  try {
    // Threads start only after every slot and listen state is in place, because they index those
    // vectors straight away and listen_states_ is read without a lock.
    for (auto& state : listen_states_) state->thread = std::thread(&SrtOutputTransport::AcceptThreadFunc, this, state);
    if (HasConnectModeDestinations()) reconnect_thread_ = std::thread(&SrtOutputTransport::ReconnectThreadFunc, this);
  } catch (const std::system_error& error) {
    // Half a sender would hold its listening ports with nobody to accept
    // there: it lets everything go and is made again by its owner.
    start_refusal_ = orvex::SenderThreadRefusal(error);
    SetLastError(start_refusal_);
    // Joins the accept threads that did start. An exception leaving the constructor would skip the
    // destructor, and with it this clean-up.
    Stop();
    return;
  }
  LOG(INFO) << "SrtOutputTransport: Started with " << n << " destination(s); IsReady() turns true once a peer connects";
}

SrtOutputTransport::~SrtOutputTransport() {
  LOG(INFO) << "SrtOutputTransport: Shutting down " << connections_.size() << " connection(s)";
  // Must come before the clear below: the threads index connections_ until they are joined.
  Stop();
  std::lock_guard<std::mutex> lock(connection_mutex_);
  connections_.clear();
}

// Runs a second time from the destructor after a refused start; the joinable checks and the
// emptied listen_states_ leave that run nothing to join.
void SrtOutputTransport::Stop() {
  stop_.store(true);
  {
    // Taken and released with nothing inside. A waiter that has tested stop_ but is not yet asleep
    // holds this mutex, so passing through it keeps the notify below from falling into that gap
    // and being missed.
    std::lock_guard<std::mutex> lock(wake_mutex_);
  }
  wake_cv_.notify_all();
  // Threads end before the connections are closed: one still running could install a new
  // connection after the closing loop, and its socket would stay open. stop_ is also passed to the
  // lookup, the dial and the client handshake.
  if (reconnect_thread_.joinable()) reconnect_thread_.join();
  StopListenSockets();
  std::lock_guard<std::mutex> lock(connection_mutex_);
  for (auto& connection : connections_) CloseConnectionSocket(connection);
  ready_.store(false);
}

void SrtOutputTransport::SetLastError(std::string text) {
  std::lock_guard<std::mutex> lock(error_mutex_);
  last_error_ = std::move(text);
}

std::string SrtOutputTransport::GetLastError() const {
  std::lock_guard<std::mutex> lock(error_mutex_);
  return last_error_;
}

// Any role other than listen counts as connect. Without such a destination no reconnect thread is
// started.
bool SrtOutputTransport::HasConnectModeDestinations() const {
  for (const auto& destination : destinations_)
    if (destination.tcp_role != kTcpRoleListen) return true;
  return false;
}

bool SrtOutputTransport::IsListenSlot(std::size_t slot) const {
  return destinations_[slot].tcp_role == kTcpRoleListen;
}

// The session was made over this socket, so it is released while the socket still exists. The rest
// of the class tells an empty slot by a socket of -1.
void SrtOutputTransport::CloseConnectionSocket(ConnectionInfo& info) {
  info.session.reset();
  srt::CloseSrtSocket(info.socket);
}

// Needs connection_mutex_ held. One open connection is enough: sockets of -1, 7 and -1 give true.
void SrtOutputTransport::RecomputeReady() {
  bool any = false;
  for (const auto& connection : connections_) any = any || connection.socket != -1;
  ready_.store(any);
}

// stop_ must be set first, or the joins do not return. Listeners are closed only after the joins,
// since a running accept thread uses, closes and reopens its own.
void SrtOutputTransport::StopListenSockets() {
  for (auto& state : listen_states_)
    if (state->thread.joinable()) state->thread.join();
  for (auto& state : listen_states_) state->listener.Close();
  listen_states_.clear();
}

// ---- Listen-mode slots ----

bool SrtOutputTransport::Listen(const RemoteAddressConfig& destination, ListenState& state,
                                orvex::ConnectionError& error) {
  error = orvex::ConnectionError::SocketError;
  std::string address;
  if (!destination.destination_interface_address.empty()) {
    address = ServiceUtils::resolveDestinationInterfaceToIpv4(destination.destination_interface_address);
    // An interface that does not resolve is a failure here; going on would open the listener with
    // an empty address, as for a destination that names no interface.
    if (address.empty()) {
      SetLastError("could not resolve listen interface '" + destination.destination_interface_address +
                   "' to an IPv4 address");
      error = orvex::ConnectionError::InterfaceNotFound;
      return false;
    }
  }
  std::string text;
  if (!state.listener.Open(address, destination.port, 1, options_, text)) {
    SetLastError(text);
    error = state.listener.bind_error();
    return false;
  }
  LOG(INFO) << "SrtOutputTransport: Listening on port " << destination.port
            << " for incoming connection (conn_index=" << state.slot << ")";
  return true;
}

// A listener that could not open, or failed, is opened again at the pacing of
// a connect slot's attempts (every 1 s for the first minute down, then rarer);
// the slot's error stays shown until it opens and is cleared then.
bool SrtOutputTransport::ReopenListener(ListenState& state, ListenRetry& retry) {
  {
    std::unique_lock<std::mutex> lock(wake_mutex_);
    // Only a stop ends this wait early. wake_ belongs to the reconnect thread and is neither read
    // nor cleared here.
    wake_cv_.wait_until(lock, retry.next_attempt, [this] { return stop_.load(); });
  }
  // False means either a stop or a failed attempt; the accept loop tests stop_ again and, if still
  // running, comes back here for the next attempt.
  if (stop_.load()) return false;
  const std::size_t i = state.slot;
  const RemoteAddressConfig& destination = destinations_[i];
  orvex::ConnectionError error = orvex::ConnectionError::SocketError;
  // Done before connection_mutex_ is taken, so packets to the other destinations keep flowing
  // while the port is opened.
  const bool opened = Listen(destination, state, error);
  const auto now = std::chrono::steady_clock::now();
  const auto down = now - retry.down_since;
  std::lock_guard<std::mutex> lock(connection_mutex_);
  SlotStatus& slot = slots_[i];
  if (opened) {
    slot.errors.clear();
    slot.last_error.clear();
    LOG(INFO) << "SrtOutputTransport: listener for conn_index=" << i << " open again after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(down).count() << " ms";
    return true;
  }
  // The newest failure is the slot's error, however many attempts failed.
  slot.errors.assign(1, error);
  slot.last_error = GetLastError();
  retry.next_attempt = now + srt::RetryInterval(down);
  if (now - retry.last_warning >= srt::LogInterval(down)) {
    retry.last_warning = now;
    LOG(WARNING) << "SrtOutputTransport: port " << destination.port << " of conn_index=" << i
                 << " cannot listen for " << srt::DownSeconds(down) << "s (" << slot.last_error
                 << "); still trying";
  }
  return false;
}

void SrtOutputTransport::NoteListenerRejections(ListenState& state) {
  const auto rejections = state.listener.TakeRejections();
  if (rejections.count <= 0) return;
  const std::string text = "SRT refused the handshake of " + rejections.last_peer +
                           " (passphrase, stream id or packet filter do not match?)";
  std::lock_guard<std::mutex> lock(connection_mutex_);
  // Added in bulk: three refusals reported at once take a count of 4 to 7, while at most one
  // warning is written.
  slots_[state.slot].rejected_connection_count += static_cast<std::uint32_t>(rejections.count);
  // The library settles a refused handshake a while after it happened, so a
  // refusal can be noted after a caller got in; while one is connected the
  // refusals are counted and logged but are not the slot's error.
  if (!srt::StillConnected(connections_[state.slot].socket)) {
    SetLastError(text);
    slots_[state.slot].last_error = text;
  }
  // A caller retrying with a wrong passphrase comes back many times a second.
  if (rejection_log_.should_log(SteadyNs()))
    LOG(WARNING) << "SrtOutputTransport: " << text << " for conn_index=" << state.slot
                 << " (rejected so far: " << slots_[state.slot].rejected_connection_count << ")";
}

// Each pass opens the listener if needed, waits briefly for a caller, collects refusals and
// finished handshakes, then acts on the result: 2 is a failed listener, 1 no caller, and otherwise
// there is a socket to place. The shared pointer keeps the state alive for as long as the thread
// runs.
void SrtOutputTransport::AcceptThreadFunc(std::shared_ptr<ListenState> state) {
  const std::size_t i = state->slot;
  LOG(INFO) << "SrtOutputTransport: accept thread started for conn_index=" << i;
  auto next_stats = std::chrono::steady_clock::now() + kStatsInterval;
  auto next_lost_check = std::chrono::steady_clock::now() + kLostCheckInterval;
  const auto started = std::chrono::steady_clock::now();
  // Matters at first only if the constructor could not open the listener; the first new attempt
  // then comes 1 s after this thread started.
  ListenRetry retry{started, started + kFirstListenRetry, started};
  while (!stop_.load()) {
    if (!state->listener.IsOpen() && !ReopenListener(*state, retry)) continue;
    int socket = -1;
    sockaddr_storage peer{};
    std::string error;
    const int result = state->listener.Accept(kAcceptWaitMs, socket, peer, error);
    NoteListenerRejections(*state);
    // Done on every pass so that finished handshakes are joined and stop counting towards the
    // limits in StartHandshake.
    FinishHandshakes(*state, false);
    if (result == 2) {
      if (!stop_.load()) {
        SetLastError(error);
        std::lock_guard<std::mutex> lock(connection_mutex_);
        slots_[i].errors.push_back(orvex::ConnectionError::SocketError);
        slots_[i].last_error = error;
        LOG(ERROR) << "SrtOutputTransport: listener for conn_index=" << i
                   << " failed, opening it again: " << error;
      }
      // The current peer, if any, stays; new callers wait for the new listener.
      state->listener.Close();
      const auto now = std::chrono::steady_clock::now();
      // A new outage starts its own schedule, so attempts begin at the quick pace again whatever
      // an earlier outage had reached.
      retry = ListenRetry{now, now + kFirstListenRetry, now};
      continue;
    }
    if (result == 1) {
      const auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        // Called for its side effect, with the result ignored: it records when the acknowledgement
        // count last grew. Without this regular sampling, TakeCaller would compare against an old
        // count, see a difference and take a peer that went quiet long ago for an answering one.
        if (connections_[i].socket != -1) PeerAnswering(connections_[i], now);
      }
      // The statistics time is tested only inside this once-a-second check, so a statistics line
      // can come about a second late.
      if (now >= next_lost_check) {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        if (now >= next_stats) {
          LogConnectionStats(i);
          next_stats = now + kStatsInterval;
        }
        if (connections_[i].socket != -1 && !srt::StillConnected(connections_[i].socket)) {
          LOG(WARNING) << "SrtOutputTransport: conn_index=" << i
                       << " peer has gone (SRT connection broken), closing and waiting for the peer to reconnect";
          CloseConnection(i);
          RecomputeReady();
        }
        next_lost_check = now + kLostCheckInterval;
      }
      continue;
    }
    // The send loop holds connection_mutex_ across all destinations, so one blocking send would
    // stall the others. A caller whose socket cannot be switched is therefore turned away.
    if (!srt::SetSendBlocking(socket, false)) {
      LOG(WARNING) << "SrtOutputTransport: " << srt::LastErrorString("SRTO_SNDSYN") << ", rejecting caller";
      srt::CloseSrtSocket(socket);
      continue;
    }
    if (options_.dtls) {
      // A handshake may last until its timeout. On its own thread it leaves this loop free to
      // accept, and that thread calls TakeCaller itself.
      StartHandshake(*state, socket, peer);
      continue;
    }
    TakeCaller(i, socket, peer, nullptr);
  }
  // Each handshake sees the cancel within one 100 ms receive.
  for (auto& pending : state->handshakes) pending->cancel.store(true);
  // All cancels are set before the first join, so the handshakes end side by side: ten take about
  // 100 ms together instead of up to a second. They use this object and must be gone before the
  // accept thread ends.
  FinishHandshakes(*state, true);
  LOG(INFO) << "SrtOutputTransport: accept thread exiting for conn_index=" << i;
}

void SrtOutputTransport::StartHandshake(ListenState& state, int socket, const sockaddr_storage& peer) {
  // One host calling again and again must not make everyone else's
  // handshakes give way: a caller whose address already has its share under
  // way replaces the oldest of its own, and at the limit the oldest of the
  // address with the most under way gives way.
  const auto endpoint = orvex::IpEndpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&peer));
  // The port is left out, so calls from one address on different ports share one count.
  const std::string source = endpoint ? endpoint->address.toString() : srt::FormatAddress(peer);
  std::map<std::string, std::size_t> per_source;
  for (const auto& pending : state.handshakes) ++per_source[pending->source];
  std::string yielding;
  // The lookup adds an address not seen before with a count of 0.
  if (per_source[source] >= kMaxListenHandshakesPerSource) {
    yielding = source;
  } else if (state.handshakes.size() >= kMaxListenHandshakes) {
    // With three handshakes from A, one from B and two from C, A gives way. On a tie the strict
    // comparison keeps the address met first in the list.
    std::size_t most = 0;
    for (const auto& pending : state.handshakes)
      if (per_source[pending->source] > most) {
        most = per_source[pending->source];
        yielding = pending->source;
      }
  }
  // New handshakes are appended, so the first match is the oldest of that address. If nobody has
  // to give way, yielding is empty and the block is skipped.
  if (const auto oldest = std::find_if(state.handshakes.begin(), state.handshakes.end(),
                                       [&](const auto& pending) { return pending->source == yielding; });
      !yielding.empty() && oldest != state.handshakes.end()) {
    // It sees its cancel within one 100 ms receive and is rejected.
    PendingHandshake& giving_way = **oldest;
    giving_way.gave_way.store(true);
    giving_way.cancel.store(true);
    // The thread works on this object by reference, so it has to end before the erase destroys it.
    if (giving_way.thread.joinable()) giving_way.thread.join();
    state.handshakes.erase(oldest);
  }
  // Held by pointer because the thread gets a reference: the vector may move its pointers as it
  // grows, but the object stays where it is.
  auto pending = std::make_unique<PendingHandshake>();
  pending->socket = socket;
  pending->peer = peer;
  pending->source = source;
  // A refused thread costs this caller alone: it is counted and its socket closed, and the accept
  // loop goes on.
  try {
    pending->thread = std::thread(&SrtOutputTransport::HandshakeThreadFunc, this, state.slot, std::ref(*pending));
  } catch (const std::exception& e) {
    RejectCaller(state.slot, srt::FormatAddress(peer), std::string("no thread for its DTLS handshake: ") + e.what());
    srt::CloseSrtSocket(socket);
    return;
  }
  state.handshakes.push_back(std::move(pending));
}

// The try covers the whole body because an exception leaving a thread's function ends the process.
// On success TakeCaller takes over the socket; on a failed handshake it is closed here. done is
// stored last, so the join that follows it in FinishHandshakes hardly waits.
void SrtOutputTransport::HandshakeThreadFunc(std::size_t slot, PendingHandshake& pending) try {
  std::string error;
  auto session = srt::SrtDtlsSession::Handshake(pending.socket, server_context_, std::string(),
                                                std::chrono::milliseconds(options_.dtls_handshake_timeout_ms),
                                                pending.cancel, error);
  if (session) {
    TakeCaller(slot, pending.socket, pending.peer, std::move(session));
  } else {
    if (!stop_.load()) {
      // A shutdown and giving way both set cancel, so gave_way is what tells them apart. During a
      // shutdown the cancelled caller is not counted as refused.
      if (pending.gave_way.load())
        error = "DTLS handshake gave way to a newer caller (" + std::to_string(kMaxListenHandshakes) +
                " handshakes at most run at once)";
      RejectCaller(slot, srt::FormatAddress(pending.peer), error);
    }
    srt::CloseSrtSocket(pending.socket);
  }
  pending.done.store(true);
} catch (const std::exception& e) {
  LOG(ERROR) << "SrtOutputTransport: DTLS handshake with " << srt::FormatAddress(pending.peer)
             << " for conn_index=" << slot << " failed: " << e.what();
  srt::CloseSrtSocket(pending.socket);
  pending.done.store(true);
}

// The handshake list is touched by the accept thread alone while it runs, so it needs no lock.
// With all false, running handshakes are left in place; with all true the caller sets the cancels
// first, or the joins could last until the handshake timeout.
void SrtOutputTransport::FinishHandshakes(ListenState& state, bool all) {
  std::erase_if(state.handshakes, [all](const std::unique_ptr<PendingHandshake>& pending) {
    if (!all && !pending->done.load()) return false;
    if (pending->thread.joinable()) pending->thread.join();
    return true;
  });
}

// Called from the accept thread and from handshake threads, which must not hold connection_mutex_:
// it is taken here and is not recursive.
void SrtOutputTransport::RejectCaller(std::size_t slot, const std::string& peer_text, const std::string& reason) {
  const std::string text = "DTLS with " + peer_text + ": " + reason;
  std::lock_guard<std::mutex> lock(connection_mutex_);
  const std::uint32_t rejected = ++slots_[slot].rejected_connection_count;
  // As a refused SRT handshake: while the slot's peer is connected the
  // refusal is counted and logged, not the destination's error.
  if (!srt::StillConnected(connections_[slot].socket)) {
    SetLastError(text);
    slots_[slot].last_error = text;
  }
  if (dtls_rejection_log_.should_log(SteadyNs()))
    LOG(WARNING) << "SrtOutputTransport: rejecting " << peer_text << " for conn_index=" << slot << ": " << reason
                 << " (rejected so far: " << rejected << ")";
}

// Needs connection_mutex_ held. Any change in the acknowledgement total restarts a one-second
// window. If it last grew at 10.0 s, the peer still answers at 10.9 s and no longer at 11.0 s.
bool SrtOutputTransport::PeerAnswering(ConnectionInfo& connection, SteadyTime now) {
  SRT_TRACEBSTATS perf{};
  // The 0 tells SRT not to reset its interval counters, so this frequent read does not disturb
  // other readers of the statistics.
  if (connection.socket == -1 || srt_bstats(connection.socket, &perf, 0) != 0) return false;
  if (perf.pktRecvACKTotal != connection.acks_received) {
    connection.acks_received = perf.pktRecvACKTotal;
    connection.acks_grew_at = now;
  }
  return srt::StillConnected(connection.socket) && now - connection.acks_grew_at < kAnsweringWindow;
}

// Takes over the socket and the session: on return they are either in the slot or closed.
// Handshake threads call it with DTLS, the accept thread without, so two callers can arrive
// together and the mutex decides their order.
void SrtOutputTransport::TakeCaller(std::size_t slot, int socket, const sockaddr_storage& peer,
                                    std::unique_ptr<srt::SrtDtlsSession> session) {
  std::unique_lock<std::mutex> lock(connection_mutex_);
  ConnectionInfo& connection = connections_[slot];
  // A second receiver calling the destination would take it from the one
  // connected, which calls again and takes it back, many times a second:
  // neither would hear the stream. While the peer still acknowledges, it
  // keeps the slot; a caller replaces it only once it has gone quiet (a
  // receiver that restarted before its old connection timed out).
  if (PeerAnswering(connection, std::chrono::steady_clock::now())) {
    const std::string peer_text = srt::FormatAddress(peer);
    const std::string holder = srt::FormatAddress(connection.peer);
    const std::uint32_t rejected = ++slots_[slot].rejected_connection_count;
    // The texts and the count have been copied, so the refused caller can be closed and logged
    // without holding up sending.
    lock.unlock();
    session.reset();
    srt::CloseSrtSocket(socket);
    if (busy_rejection_log_.should_log(SteadyNs()))
      LOG(WARNING) << "SrtOutputTransport: refusing " << peer_text << " for conn_index=" << slot << ": "
                   << holder << " is connected and answering; one caller at a time is served"
                   << " (rejected so far: " << rejected << ")";
    return;
  }
  // Built before the session is moved into the slot, after which the local pointer is empty.
  const std::string accepted = srt::FormatAddress(peer) + " for conn_index=" + std::to_string(slot) +
                               (session ? " (" + session->Describe() + ")" : std::string());
  CloseConnectionSocket(connection);
  connection.socket = socket;
  connection.session = std::move(session);
  connection.payload_size = static_cast<std::size_t>(srt::ConnectedPayloadSize(socket));
  connection.peer = peer;
  connection.connected_at = std::chrono::steady_clock::now();
  // These belong to the previous peer. Left as they were, the first packet to the new one would
  // log a recovery from drops it never had.
  connection.drop_start = {};
  connection.drops = 0;
  // A new peer has its first second to acknowledge.
  connection.acks_received = 0;
  connection.acks_grew_at = connection.connected_at;
  // Set under the same lock that puts the socket in the slot, so no audio can reach the new peer
  // ahead of its clock identity.
  GreetWithClockIdentity(slot);
  ready_.store(true);
  ++slots_[slot].connect_count;
  // A caller is connected: an earlier caller's refusal no longer stands (the
  // refusals stay counted).
  slots_[slot].last_error.clear();
  // Only the peer's counters restart. After 1000 packets to earlier callers and 5 to this one, the
  // slot shows 1005 and the peer 5.
  slots_[slot].peer = Counters{};
  lock.unlock();
  LOG(INFO) << "SrtOutputTransport: listen-mode accepted connection from " << accepted;
}

// ---- Connect-mode slots ----

bool SrtOutputTransport::Connect(const RemoteAddressConfig& destination, ConnectionInfo& info,
                                 orvex::ConnectionError& error) {
  // Runs on the reconnect thread without connection_mutex_, since lookup, dial and handshake can
  // all take long. info is filled only once everything has succeeded, so a failed attempt leaves
  // the caller nothing to close. error follows the stage reached, starting with the lookup.
  error = orvex::ConnectionError::AddressUnresolved;
  // Looked up anew at every attempt (bounded), so a destination whose name
  // moved is called at its new address.
  const auto address = orvex::ResolveConnectTarget(destination.ip_address, orvex::kConnectLookupLimit, stop_);
  if (!address) {
    SetLastError("could not resolve address " + destination.ip_address);
    return false;
  }
  const std::string resolved = address->toString();
  sockaddr_storage target{};
  if (resolved.empty() || !srt::MakeAddress(resolved, destination.port, target, false)) {
    SetLastError("invalid resolved address " + resolved);
    return false;
  }
  std::string local_address;
  const std::string& interface = destination.destination_interface_address;
  if (!interface.empty()) {
    // For IPv6 the lookup gives a link index and perhaps a source address; for IPv4 the interface
    // becomes one local address. A failed IPv6 lookup does not end the attempt here: local_address
    // stays empty and the interface is still passed to the dial.
    if (target.ss_family == AF_INET6) {
      if (const auto found = orvex::ResolveIpv6Interface(interface, *address)) {
        if (found->source) local_address = found->source->toString();
        // A link-local destination is reached on the interface's link alone.
        orvex::ScopedDestination(*address, found->index).toSockaddr(static_cast<std::uint16_t>(destination.port), target);
      }
    } else {
      local_address = ServiceUtils::resolveDestinationInterfaceToIpv4(interface);
    }
  }
  std::string text;
  const int socket = srt::ConnectCancellable(target, options_, stop_, text, &error, interface, local_address);
  if (socket == -1) {
    SetLastError(text);
    return false;
  }
  // The dial was given error to write to, so it is set again for the steps that follow.
  error = orvex::ConnectionError::SocketError;
  int connected = socket;
  if (!srt::SetSendBlocking(connected, false)) {
    SetLastError(srt::LastErrorString("SRTO_SNDSYN"));
    srt::CloseSrtSocket(connected);
    return false;
  }
  std::unique_ptr<srt::SrtDtlsSession> session;
  if (options_.dtls) {
    std::string dtls_error;
    session = srt::SrtDtlsSession::Handshake(connected, client_context_, destination.ip_address,
                                             std::chrono::milliseconds(options_.dtls_handshake_timeout_ms), stop_,
                                             dtls_error);
    if (!session) {
      SetLastError("DTLS with " + destination.ip_address + ": " + dtls_error);
      srt::CloseSrtSocket(connected);
      error = orvex::ConnectionError::HandshakeFailed;
      return false;
    }
  }
  info.socket = connected;
  info.session = std::move(session);
  info.payload_size = static_cast<std::size_t>(srt::ConnectedPayloadSize(connected));
  info.peer = target;
  info.connected_at = std::chrono::steady_clock::now();
  LOG(INFO) << "SrtOutputTransport: Connected to " << EndpointText(destination)
            << (info.session ? " (" + info.session->Describe() + ")" : std::string());
  return true;
}

// One thread dials the connect slots in turn, so a slow dial delays the retries of later slots,
// but not sending: no lock is held while it dials. Each pass sleeps until the earliest thing due,
// logs statistics, closes broken connections, then dials the slots whose retry time has come.
void SrtOutputTransport::ReconnectThreadFunc() {
  LOG(INFO) << "SrtOutputTransport: reconnect thread started";
  auto next_stats = std::chrono::steady_clock::now() + kStatsInterval;
  auto next_lost_check = std::chrono::steady_clock::now() + kLostCheckInterval;
  while (!stop_.load()) {
    SteadyTime wake_at;
    {
      std::lock_guard<std::mutex> lock(connection_mutex_);
      // The earliest time wins. With statistics due in 7 s, a down slot to retry in 2 s and a
      // connected slot to check in 0.4 s, the thread sleeps 0.4 s.
      wake_at = std::min(next_stats, std::chrono::steady_clock::now() + kLongestSleep);
      for (std::size_t i = 0; i < retry_.size(); ++i) {
        if (IsListenSlot(i)) continue;
        if (retry_[i].down) wake_at = std::min(wake_at, retry_[i].next_retry);
        if (connections_[i].socket != -1) wake_at = std::min(wake_at, next_lost_check);
      }
    }
    {
      std::unique_lock<std::mutex> lock(wake_mutex_);
      // wake_ remembers a slot marked down after wake_at was worked out but before this wait
      // began; without it the thread would sleep on an outdated time.
      wake_cv_.wait_until(lock, wake_at, [this] { return stop_.load() || wake_; });
      wake_ = false;
    }
    if (stop_.load()) break;
    // One time serves the whole pass. A slot marked down by the check below gets a retry time
    // later than t, so it waits for the next pass, which the wake from MarkDown starts without a
    // sleep.
    const auto t = std::chrono::steady_clock::now();
    if (t >= next_stats) {
      std::lock_guard<std::mutex> lock(connection_mutex_);
      for (std::size_t i = 0; i < connections_.size(); ++i)
        if (!IsListenSlot(i)) LogConnectionStats(i);
      next_stats = t + kStatsInterval;
    }
    if (t >= next_lost_check) {
      // A peer that went quiet while nothing was being sent leaves a broken
      // connection no send reports: close it here, so the slot reconnects.
      std::lock_guard<std::mutex> lock(connection_mutex_);
      for (std::size_t i = 0; i < connections_.size(); ++i) {
        if (IsListenSlot(i) || connections_[i].socket == -1 || srt::StillConnected(connections_[i].socket)) continue;
        LOG(WARNING) << "SrtOutputTransport: conn_index=" << i
                     << " peer has gone (SRT connection broken), closing and scheduling reconnect";
        CloseConnection(i);
      }
      RecomputeReady();
      next_lost_check = t + kLostCheckInterval;
    }
    for (std::size_t i = 0; i < destinations_.size() && !stop_.load(); ++i) {
      SteadyTime down_since;
      {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        if (IsListenSlot(i) || !retry_[i].down || t < retry_[i].next_retry) continue;
        down_since = retry_[i].down_since;
      }
      // Dialled into a local, so the slot keeps showing as down until the connection is complete.
      ConnectionInfo fresh;
      orvex::ConnectionError error = orvex::ConnectionError::SocketError;
      const bool ok = Connect(destinations_[i], fresh, error);
      std::lock_guard<std::mutex> lock(connection_mutex_);
      // fresh is not in connections_ yet, so the closing loop in Stop would not reach it.
      if (stop_.load()) {
        CloseConnectionSocket(fresh);
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      const auto down = now - down_since;
      RetryState& retry = retry_[i];
      SlotStatus& slot = slots_[i];
      if (ok) {
        CloseConnectionSocket(connections_[i]);
        // Replacing the whole entry also drops what the previous connection left there, such as
        // its count of dropped packets.
        connections_[i] = std::move(fresh);
        GreetWithClockIdentity(i);
        // Read before the flag is cleared, so that a first connection is not logged as a
        // reconnection.
        const bool connected_before = !retry.never_connected;
        retry.down = false;
        retry.never_connected = false;
        ++slot.connect_count;
        slot.has_pending_error = false;
        slot.last_error.clear();
        slot.peer = Counters{};
        RecomputeReady();
        if (connected_before)
          LOG(INFO) << "SrtOutputTransport: Reconnected to " << EndpointText(destinations_[i]) << " after "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(down).count() << " ms down";
      } else {
        slot.pending_error = error;
        slot.has_pending_error = true;
        slot.last_error = GetLastError();
        // Counted from the end of the attempt: a dial that took longer than the interval is not
        // followed at once by another.
        retry.next_retry = now + srt::RetryInterval(down);
        if (t - retry.last_warning >= srt::LogInterval(down)) {
          retry.last_warning = t;
          LOG(WARNING) << "SrtOutputTransport: " << EndpointText(destinations_[i])
                       << (retry.never_connected ? " not reachable yet, " : " ") << "unreachable for "
                       << srt::DownSeconds(down) << "s (" << slot.last_error << "); still retrying";
        }
      }
    }
  }
  LOG(INFO) << "SrtOutputTransport: reconnect thread exiting";
}

// Needs connection_mutex_ held. ready_ is left as it was, so callers recompute it once they have
// closed all they need to. connected_at is kept too, because MarkDown measures the connection's
// length from it.
void SrtOutputTransport::CloseConnection(std::size_t slot) {
  CloseConnectionSocket(connections_[slot]);
  connections_[slot].drop_start = {};
  connections_[slot].drops = 0;
  MarkDown(slot);
}

// Needs connection_mutex_ held. A listen slot has nothing to dial, and a slot already down keeps
// its first down_since, so the down time covers the whole outage.
void SrtOutputTransport::MarkDown(std::size_t slot) {
  if (IsListenSlot(slot) || retry_[slot].down) return;
  const auto now = std::chrono::steady_clock::now();
  const auto connected_at = connections_[slot].connected_at;
  RetryState& retry = retry_[slot];
  retry.down = true;
  retry.down_since = now;
  const bool short_lived = connected_at == SteadyTime{} || now - connected_at < kShortConnection;
  // A connection that lasted 3 s is retried after 1 s, one that lasted two minutes at once. The
  // pause keeps a peer that accepts and then drops each connection from being dialled in a tight
  // loop.
  retry.next_retry = short_lived ? now + std::chrono::seconds(1) : now;
  // The loss has just been logged by the caller, so the next warning is a full interval away.
  retry.last_warning = now;
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    wake_ = true;
  }
  wake_cv_.notify_all();
}

// ---- Sending ----

bool SrtOutputTransport::SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t /*rtp_timestamp*/,
                                   std::uint16_t /*sequence*/) {
  // Returns without the mutex while no peer is connected. Such a packet is not counted as dropped
  // here.
  if (!ready_.load(std::memory_order_acquire)) return false;
  if (size == 0 || size > max_packet_) {
    dropped_packets_.fetch_add(1, std::memory_order_relaxed);
    {
      // Each destination with a peer counts it in its own status too, as it
      // counts a packet its connection cannot carry: otherwise it would show a
      // connected peer with nothing dropped while every packet stays here.
      std::lock_guard<std::mutex> lock(connection_mutex_);
      for (std::size_t i = 0; i < connections_.size(); ++i)
        if (connections_[i].socket != -1) ++slots_[i].packets_dropped;
    }
    if (too_large_log_.should_log(SteadyNs()))
      LOG(ERROR) << "SrtOutputTransport: dropping " << size << "-byte packet; SRT live mode allows 1.." << max_packet_
                 << " bytes (raise SrtOptions::payload_size, max " << srt::kMaxPayloadSize << ")";
    return false;
  }
  const SendOutcome outcome = SendToConnections(data, size, std::chrono::steady_clock::now(), false);
  // A full buffer counts as success: the packet is dropped and counted, but the connection is up
  // and false would read as a failed sender.
  return outcome.sent || outcome.buffer_full;
}

bool SrtOutputTransport::SendPtpMaster(const orvex::SourceClockIdentity& identity) {
  std::array<std::uint8_t, kClockIdentityBytes> message{};
  TcpFramer::Framer::EncodeSourceClockIdentityInto(identity, message.data());
  {
    // Kept also while nothing is connected: the connections made later get it.
    std::lock_guard<std::mutex> lock(connection_mutex_);
    identity_message_ = message;
    identity_known_ = true;
  }
  if (!ready_.load(std::memory_order_acquire)) return false;
  // A message that met a full buffer gives false here, unlike audio, and appears in no drop
  // counter.
  return SendToConnections(message.data(), message.size(), std::chrono::steady_clock::now(), true).sent;
}

// Affects connections made from now on. Those already open are not marked as waiting and get the
// identity through an ordinary send.
void SrtOutputTransport::GreetFromAbove() {
  std::lock_guard<std::mutex> lock(connection_mutex_);
  greet_from_above_ = true;
}

// Reaches only connections still waiting for a greeting; one whose buffer was full stays due and
// is tried again before the next packet. The flag is worked out afresh from the connections, so
// one made between the two locked sections is not forgotten.
bool SrtOutputTransport::SendGreeting(const std::uint8_t* data, std::size_t size) {
  const bool sent = SendToConnections(data, size, std::chrono::steady_clock::now(), true, true).sent;
  std::lock_guard<std::mutex> lock(connection_mutex_);
  bool due = false;
  for (const auto& connection : connections_) due = due || (connection.socket != -1 && connection.greeting_due);
  greeting_due_.store(due, std::memory_order_release);
  return sent;
}

// Needs connection_mutex_ held. At most one of the two flags is set: greeting_due holds audio back
// until the layer above supplies its message, while identity_due has the send loop put the kept
// message ahead of the next packet.
void SrtOutputTransport::GreetWithClockIdentity(std::size_t slot) {
  ConnectionInfo& connection = connections_[slot];
  const bool wanted = destinations_[slot].send_clock_identity;
  connection.greeting_due = wanted && greet_from_above_;
  if (connection.greeting_due) greeting_due_.store(true, std::memory_order_release);
  connection.identity_due = wanted && !greet_from_above_ && identity_known_;
}

// Needs no lock, because destinations_ does not change after the constructor.
bool SrtOutputTransport::SendsSourceClockIdentity() const {
  for (const auto& destination : destinations_)
    if (destination.send_clock_identity) return true;
  return false;
}

// Serves three kinds of pass: audio with both flags false, a clock identity with the first true,
// and a greeting with both true. The mutex is held throughout, which is bearable because the
// sockets do not block.
SrtOutputTransport::SendOutcome SrtOutputTransport::SendToConnections(const std::uint8_t* data, std::size_t size,
                                                                      SteadyTime now, bool clock_identity_only,
                                                                      bool greeting) {
  SendOutcome outcome;
  std::lock_guard<std::mutex> lock(connection_mutex_);
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    ConnectionInfo& connection = connections_[i];
    if (connection.socket == -1) continue;
    // An audio or identity pass skips connections that wait for a greeting, and a greeting pass
    // skips those that do not.
    if (connection.greeting_due != greeting) {
      // A connection waiting for its greeting is up: the packet is not lost
      // to a failing sender, it is not yet for that connection.
      outcome.sent = outcome.sent || connection.greeting_due;
      continue;
    }
    if (clock_identity_only && !destinations_[i].send_clock_identity) continue;
    SlotStatus& slot = slots_[i];
    int result = 0;  // 0 sent, 1 buffer full, 2 failed
    std::string error;
    // A packet within max_packet_ can still be too long for one connection. Where FEC takes 4 of
    // 1456 bytes, the limit is 1452, so a 1454-byte packet is dropped there and still goes to
    // wider connections.
    const std::size_t limit = connection.session ? connection.session->MaxPacketSize() : connection.payload_size;
    if (size > limit && clock_identity_only) {
      // Not audio: a connection too narrow for it drops no packet of the
      // stream, so no drop counter shows it.
      if (too_large_log_.should_log(SteadyNs()))
        LOG(WARNING) << "SrtOutputTransport: not sending the " << size
                     << "-byte clock identity message on conn_index=" << i << "; this connection carries at most "
                     << limit << " bytes";
      continue;
    }
    // An identity longer than the limit is left due and audio goes out without it.
    if (connection.identity_due && !clock_identity_only && identity_message_.size() <= limit) {
      std::string ignored;
      const bool sent =
          connection.session
              ? connection.session->Send(identity_message_.data(), identity_message_.size(), ignored) == 0
              : srt_sendmsg2(connection.socket, reinterpret_cast<const char*>(identity_message_.data()),
                             static_cast<int>(identity_message_.size()), nullptr) != SRT_ERROR;
      // Not sent (a full buffer, a failing socket): tried again before the
      // next packet; the packet's own send tells what the connection does.
      connection.identity_due = !sent;
    }
    if (connection.session) {
      // The fault lies with the packet, so the connection stays open and the outcome is left
      // unchanged.
      if (size > limit) {
        dropped_packets_.fetch_add(1, std::memory_order_relaxed);
        ++slot.packets_dropped;
        if (too_large_log_.should_log(SteadyNs()))
          LOG(ERROR) << "SrtOutputTransport: dropping " << size << "-byte packet on conn_index=" << i
                     << "; with DTLS the limit is " << limit << " bytes (raise SrtOptions::payload_size, max "
                     << srt::kMaxPayloadSize << ")";
        continue;
      }
      result = connection.session->Send(data, size, error);
    } else {
      if (size > limit) {
        dropped_packets_.fetch_add(1, std::memory_order_relaxed);
        ++slot.packets_dropped;
        if (too_large_log_.should_log(SteadyNs()))
          LOG(ERROR) << "SrtOutputTransport: dropping " << size << "-byte packet on conn_index=" << i
                     << "; this connection carries at most " << limit
                     << " bytes (FEC reserves 4 bytes at the 1456-byte maximum)";
        continue;
      }
      if (srt_sendmsg2(connection.socket, reinterpret_cast<const char*>(data), static_cast<int>(size), nullptr) !=
          SRT_ERROR) {
        result = 0;
      } else if (srt_getlasterror(nullptr) == srt::kErrorSendBufferFull) {
        // A non-blocking socket reports a full buffer as an error. It is the one send error that
        // leaves the connection open.
        result = 1;
      } else {
        result = 2;
        error = srt::LastErrorString("srt_sendmsg2");
      }
    }
    if (result == 0) {
      if (greeting) connection.greeting_due = false;
      if (!clock_identity_only) {
        const std::int64_t wall = orvex::UnixNowMs();
        for (Counters* counters : {&slot.total, &slot.peer}) {
          ++counters->packets_sent;
          counters->bytes_sent += size;
          counters->last_packet_sent_unix_ms = wall;
        }
      }
      // A run of drops begins at the first full buffer and ends at the first send that works.
      // Three packets lost between 5.000 s and 5.012 s are logged as 3 packets over 12 ms.
      if (connection.drop_start != SteadyTime{}) {
        if (resumed_log_.should_log(SteadyNs()))
          LOG(INFO) << "SrtOutputTransport: conn_index=" << i << " sending again after dropping " << connection.drops
                    << " packet(s) over "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(now - connection.drop_start).count()
                    << " ms (dropped_total=" << dropped_packets_.load() << ")";
        connection.drop_start = {};
        connection.drops = 0;
      }
      outcome.sent = true;
    } else if (result == 1) {
      if (clock_identity_only) continue;
      ++slot.packets_dropped;
      const auto total = dropped_packets_.fetch_add(1, std::memory_order_relaxed) + 1;
      ++connection.drops;
      if (connection.drop_start == SteadyTime{}) {
        connection.drop_start = now;
        if (buffer_full_log_.should_log(SteadyNs()))
          LOG(WARNING) << "SrtOutputTransport: send buffer full on conn_index=" << i
                       << ", dropping audio until it drains (dropped_total=" << total << ")";
      }
      outcome.buffer_full = true;
    } else {
      SetLastError(error);
      ++slot.send_errors;
      slot.last_error = error;
      LOG(WARNING) << "SrtOutputTransport: conn_index=" << i << " " << error << ", closing"
                   << (IsListenSlot(i) ? " and waiting for the peer to reconnect" : " and scheduling reconnect");
      // Only the entry is emptied; the vector keeps its length, so the loop goes on with the next
      // slot.
      CloseConnection(i);
    }
  }
  // If anything counted as sent, a connection is certainly open and ready_ is right already.
  // Otherwise the pass may have closed the last one.
  if (!outcome.sent) RecomputeReady();
  return outcome;
}

// Needs connection_mutex_ held, so that the socket is not closed while its statistics are read.
void SrtOutputTransport::LogConnectionStats(std::size_t slot) {
  const ConnectionInfo& connection = connections_[slot];
  if (connection.socket == -1) return;
  const RemoteAddressConfig& destination = destinations_[slot];
  srt::LogSrtStats(connection.socket, "SrtOutputTransport conn_index=" + std::to_string(slot) + " " +
                                          (IsListenSlot(slot) ? "listen:" + std::to_string(destination.port)
                                                              : EndpointText(destination)));
}

// ---- Queries ----

std::string SrtOutputTransport::GetDescription() const { return description_; }

orvex::ConnectionLiveStatus SrtOutputTransport::GetLiveStatus(const RemoteAddressConfig& query) const {
  orvex::ConnectionLiveStatus status;
  std::lock_guard<std::mutex> lock(connection_mutex_);
  std::size_t i = 0;
  while (i < destinations_.size() && !destinations_[i].SameEndpoint(query)) ++i;
  // The destination is not one of this sender's, or the constructor gave up before keeping any.
  // The last error text decides between an error and not running.
  if (i == destinations_.size()) {
    status.last_error = GetLastError();
    if (status.last_error.empty()) {
      status.status = orvex::kStatusNotRunning;
    } else {
      status.status = orvex::kStatusError;
      status.AddError(orvex::ConnectionError::SocketError);
    }
    return status;
  }
  const SlotStatus& slot = slots_[i];
  status.packets_received = slot.total.packets_received;
  status.bytes_received = slot.total.bytes_received;
  status.packets_sent = slot.total.packets_sent;
  status.bytes_sent = slot.total.bytes_sent;
  status.last_packet_received_unix_ms = slot.total.last_packet_received_unix_ms;
  status.last_packet_sent_unix_ms = slot.total.last_packet_sent_unix_ms;
  status.packets_dropped = slot.packets_dropped;
  status.send_errors = slot.send_errors;
  status.connect_count = slot.connect_count;
  status.rejected_connection_count = slot.rejected_connection_count;
  status.last_error = slot.last_error;
  for (const auto error : slot.errors) status.AddError(error);
  const ConnectionInfo& connection = connections_[i];
  // A connection the library has given up holds its socket until the next
  // check closes it; its peer is not shown meanwhile.
  if (!srt::StillConnected(connection.socket)) {
    // With no live peer, a listen slot shows as listening, or as an error while slot errors stand.
    // A connect slot shows as connecting even after failures, with the latest attempt's error
    // added.
    if (IsListenSlot(i)) {
      status.status = slot.errors.empty() ? orvex::kStatusListening : orvex::kStatusError;
      for (const auto& state : listen_states_)
        if (state->slot == i) state->listener.watch().AddTo(status);
    } else {
      status.status = orvex::kStatusConnecting;
      if (slot.has_pending_error) status.AddError(slot.pending_error);
    }
    return status;
  }
  orvex::PeerStatus peer;
  if (const auto endpoint = orvex::IpEndpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&connection.peer))) {
    peer.address = endpoint->address.toString();
    peer.port = endpoint->port;
  }
  const auto now = std::chrono::steady_clock::now();
  // The connection's age comes from the steady clock and is taken off the wall clock: 90 s of age
  // at wall time 1,000,000 ms gives 910,000 ms.
  peer.connected_since_unix_ms =
      connection.connected_at == SteadyTime{}
          ? 0
          : orvex::UnixNowMs() -
                std::chrono::duration_cast<std::chrono::milliseconds>(now - connection.connected_at).count();
  peer.packets_received = slot.peer.packets_received;
  peer.bytes_received = slot.peer.bytes_received;
  peer.packets_sent = slot.peer.packets_sent;
  peer.bytes_sent = slot.peer.bytes_sent;
  peer.last_packet_received_unix_ms = slot.peer.last_packet_received_unix_ms;
  peer.last_packet_sent_unix_ms = slot.peer.last_packet_sent_unix_ms;
  if (connection.session) peer.security = connection.session->Describe();
  orvex::SrtLinkStats stats;
  if (srt::ReadSrtStats(connection.socket, connection.stats_widener, stats)) {
    peer.srt_statistics = stats;
    status.srt_statistics = stats;  // the slot has this one peer
  }
  status.AddConnectedPeer(std::move(peer));
  status.status = orvex::kStatusConnected;
  return status;
}

// ---- Factory ----

namespace orvex::srt_transport {

// Returns null for an empty list or when the first destination's settings are not valid, so the
// caller has to test the result.
std::shared_ptr<SrtOutputTransport> CreateSrtOutputTransport(const std::vector<RemoteAddressConfig>& destinations,
                                                             const orvex::ArcRwLock<orvex::SystemConfig>& settings,
                                                             std::uint8_t dscp) {
  if (destinations.empty()) return nullptr;
  const RemoteAddressConfig& first = destinations.front();
  std::string error;
  if (!ValidateSrtSettings(first.srt_settings, error)) {
    LOG(ERROR) << "SRT output to " << EndpointText(first) << " not created: " << error;
    return nullptr;
  }
  for (const auto& destination : destinations) {
    WarnIfFecOnListener(destination, "output");
    if (!(destination.srt_settings == first.srt_settings))
      LOG(WARNING) << "SRT destination " << EndpointText(destination) << " has different srt_settings from "
                   << EndpointText(first) << "; one SRT transport serves all destinations of a stream,"
                   << " so the first destination's settings are used";
  }
  SrtOptions options;
  {
    // The configuration is held for reading only while the options are filled. The sender is made
    // after it is released, because its constructor opens listeners and starts threads.
    auto config = settings.read();
    options = MakeSrtOptions(first.srt_settings, config->data.certificates, dscp);
  }
  return std::make_shared<SrtOutputTransport>(destinations, std::move(options));
}

}  // namespace orvex::srt_transport
