/*
 * Accepts SRT callers on one port and keeps count of how their handshakes end. Open binds and
 * listens, registers a tally under a token, and installs a callback that the library runs on its
 * own thread for each conclusion. Accept first settles the tally through ObserveHandshakes and
 * then waits on an epoll for a caller. A conclusion's socket stays pending until it is accepted or
 * found dead, and a dead one counts as rejected. Close undoes what Open set up.
 */
#include "net/SrtListener.h"

#include <srt/srt.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "config/IpAddr.h"
#include "config/IpEndpoint.h"
#include "net/srt_tap/SrtInductionTap.h"
#include "net/SrtSocket.h"

namespace orvex::srt_transport {
namespace {

// Sockets created by conclusions and not yet accepted or dropped; a bound so
// that a flood of callers never grows it.
constexpr std::size_t kMaxPending = 64;

// What the library's thread and the listener's methods share for one listener. The mutex guards
// both members. FindTally lets go of the registry's lock before a caller takes this one, so the
// two are never held together.
struct Tally {
  std::mutex mutex;
  SrtListener::HandshakeTally counts;
  std::vector<std::pair<int, std::string>> pending;  // socket, peer
};

// The callback gets only an opaque value; it finds its tally by token here, so
// a callback that races a closing listener never touches a freed record. Never
// destroyed: the library's threads may call in until the process ends.
struct TallyRegistry {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<Tally>> tallies;
  // Starts at 1 because a token of 0 means that the listener has no tally.
  std::uint64_t next_token = 1;
};

TallyRegistry& Tallies() {
  static auto* registry = new TallyRegistry();
  return *registry;
}

// The shared pointer returned keeps the record alive for a callback that is still using it when
// DropTally removes the entry.
std::shared_ptr<Tally> FindTally(std::uint64_t token) {
  TallyRegistry& registry = Tallies();
  std::lock_guard<std::mutex> lock(registry.mutex);
  const auto found = registry.tallies.find(token);
  return found == registry.tallies.end() ? nullptr : found->second;
}

void DropTally(std::uint64_t token) {
  TallyRegistry& registry = Tallies();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.tallies.erase(token);
}

std::string PeerText(const sockaddr* peer) {
  if (!peer) return {};
  const auto endpoint = orvex::IpEndpoint::fromSockaddr(peer);
  return endpoint ? endpoint->toString() : std::string();
}

// Runs on the library's receive thread for each conclusion with a valid cookie.
int OnConclusion(void* opaque, SRTSOCKET socket, int /*hs_version*/, const sockaddr* peer, const char* /*stream_id*/) {
  // An exception, from a failed allocation for instance, must not pass into the library's C code
  // that made the call.
  try {
    const auto tally = FindTally(reinterpret_cast<std::uintptr_t>(opaque));
    if (!tally) return 0;
    std::string text = PeerText(peer);
    std::lock_guard<std::mutex> lock(tally->mutex);
    ++tally->counts.conclusions;
    tally->counts.last_conclusion_peer = text;
    // With the list full the conclusion is still counted, but its socket is not followed.
    if (tally->pending.size() < kMaxPending) tally->pending.emplace_back(socket, std::move(text));
  } catch (...) {
  }
  return 0;  // never refuses: matching callers to streams is the owner's business
}

// Removing the socket from the pending list here keeps a caller that was accepted and later hung
// up from being counted as rejected.
void NoteAccepted(std::uint64_t token, int socket) {
  const auto tally = FindTally(token);
  if (!tally) return;
  std::lock_guard<std::mutex> lock(tally->mutex);
  ++tally->counts.accepted;
  std::erase_if(tally->pending, [socket](const auto& entry) { return entry.first == socket; });
}

}  // namespace

SrtListener::~SrtListener() { Close(); }

bool SrtListener::Open(const std::string& address, int port, int backlog, const SrtOptions& options,
                       std::string& error) {
  // Lets an open listener be opened again. The members for the socket, epoll and token are set
  // only after the last step that can fail, so a failed Open leaves the listener closed.
  Close();
  // The cause reported by the failure paths below that find no more exact one.
  bind_error_ = orvex::ConnectionError::SocketError;
  sockaddr_storage local{};
  if (!MakeAddress(address, port, local, true)) {
    error = "invalid interface address: " + address;
    bind_error_ = orvex::ConnectionError::InterfaceNotFound;
    return false;
  }
  int socket = srt_create_socket();
  if (socket == SRT_INVALID_SOCK) {
    error = LastErrorString("srt_create_socket");
    return false;
  }
  error.clear();
  if (!ConfigureSocket(socket, options, false, error) || !SetReceiveBlocking(socket, false, 0)) {
    // An empty text here means that the receive mode was what failed. It is read before srt_close,
    // as a further SRT call may replace the thread's last error.
    if (error.empty()) error = LastErrorString("SRTO_RCVSYN");
    srt_close(socket);
    return false;
  }
  if (local.ss_family == AF_INET6) {
    // Without an address an IPv6 socket also takes IPv4 callers; a given IPv6 address takes IPv6
    // alone. The option has to be set before the bind.
    const int only = address.empty() ? 0 : 1;
    srt_setsockflag(socket, SRTO_IPV6ONLY, &only, sizeof(only));
  }
  if (srt_bind(socket, reinterpret_cast<const sockaddr*>(&local), SockaddrLength(local)) != 0) {
    int system_error = 0;
    // Fetches the operating system's errno behind the SRT error, which is what tells a taken port
    // from a missing interface.
    srt_getlasterror(&system_error);
    const auto code = orvex::ConnectionErrorForErrno(system_error);
    // Only the errors that name the port or the interface are told apart.
    bind_error_ = code == orvex::ConnectionError::PortInUse || code == orvex::ConnectionError::InterfaceNotFound ||
                          code == orvex::ConnectionError::ConnectFailed
                      ? code
                      : orvex::ConnectionError::SocketError;
    error = LastErrorString("srt_bind");
    srt_close(socket);
    return false;
  }
  auto tally = std::make_shared<Tally>();
  std::uint64_t token = 0;
  {
    TallyRegistry& registry = Tallies();
    std::lock_guard<std::mutex> lock(registry.mutex);
    token = registry.next_token++;
    registry.tallies[token] = tally;
  }
  // Installed before srt_listen, and after the tally is registered, so that the very first
  // conclusion is counted. The token travels in the pointer argument as a plain number and is
  // never dereferenced.
  srt_listen_callback(socket, &OnConclusion, reinterpret_cast<void*>(static_cast<std::uintptr_t>(token)));
  const auto drop_tally = [token] { DropTally(token); };
  if (srt_listen(socket, backlog) != 0) {
    // Another SRT listener of this process on the port: the bind shared its
    // UDP socket, and the listen is where the port turns out to be taken.
    if (srt_getlasterror(nullptr) == SRT_EDUPLISTEN) bind_error_ = orvex::ConnectionError::PortInUse;
    error = LastErrorString("srt_listen");
    srt_close(socket);
    drop_tally();
    return false;
  }
  const int epoll = srt_epoll_create();
  if (epoll < 0) {
    error = LastErrorString("srt_epoll_create");
    srt_close(socket);
    drop_tally();
    return false;
  }
  const int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
  if (srt_epoll_add_usock(epoll, socket, &events) != 0) {
    error = LastErrorString("srt_epoll_add_usock");
    srt_epoll_release(epoll);
    srt_close(socket);
    drop_tally();
    return false;
  }
  socket_ = socket;
  epoll_ = epoll;
  tally_token_ = token;
  // Goes with the new tally, whose rejected count starts again; an old value would spoil the
  // subtraction in TakeRejections.
  rejections_taken_ = 0;
  sockaddr_storage bound{};
  int bound_length = sizeof(bound);
  // Asks for the port really bound, which differs from the argument when that is 0 and the system
  // picks one. If the answer gives no port, the argument is used.
  if (srt_getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0) {
    if (const auto endpoint = orvex::IpEndpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&bound)))
      tapped_port_ = endpoint->port;
  }
  if (tapped_port_ == 0) tapped_port_ = static_cast<std::uint16_t>(port);
  SrtInductionTap::Watch(tapped_port_);
  watch_.Reset("SRT listener " + (address.empty() ? std::string("*") : address) + ":" + std::to_string(port), address,
               static_cast<unsigned short>(port), false);
  return true;
}

// Returns 0 with a socket, 1 when there is no caller this time, and 2 when the listener cannot go
// on. The handshake counts are settled once per call, before the wait, so they advance only as
// often as the owner calls in.
int SrtListener::Accept(int timeout_ms, int& socket, sockaddr_storage& peer, std::string& error) {
  socket = -1;
  if (socket_ == -1 || epoll_ == -1) {
    error = "listener not open";
    return 2;
  }
  ObserveHandshakes();
  SRT_EPOLL_EVENT ready[1];
  const int waited = srt_epoll_uwait(epoll_, ready, 1, timeout_ms);
  if (waited == 0) return 1;
  if (waited < 0) {
    error = LastErrorString("srt_epoll_uwait");
    return 2;
  }
  std::memset(&peer, 0, sizeof(peer));
  int length = sizeof(peer);
  const int accepted = srt_accept(socket_, reinterpret_cast<sockaddr*>(&peer), &length);
  if (accepted != SRT_INVALID_SOCK) {
    socket = accepted;
    NoteAccepted(tally_token_, accepted);
    watch_.PeerConnected();
    return 0;
  }
  // The caller that woke the epoll can be gone by now, which is treated like a timeout.
  if (srt_getlasterror(nullptr) == kErrorNoDataYet) return 1;
  error = LastErrorString("srt_accept");
  // While the listener is still listening, the failure concerned one caller and the owner may call
  // again. The error text is filled in either case.
  return srt_getsockstate(socket_) == SRTS_LISTENING ? 1 : 2;
}

// The IPv4 form: an IPv6 caller is still accepted with result 0, but its address comes back
// zeroed.
int SrtListener::Accept(int timeout_ms, int& socket, sockaddr_in& peer, std::string& error) {
  sockaddr_storage any{};
  const int result = Accept(timeout_ms, socket, any, error);
  std::memset(&peer, 0, sizeof(peer));
  if (result == 0 && any.ss_family == AF_INET) std::memcpy(&peer, &any, sizeof(peer));
  return result;
}

// Can be called repeatedly, and on a listener that was never opened, as the epoll, token and port
// are each checked and then reset. Open and the destructor both rely on that.
void SrtListener::Close() {
  if (epoll_ != -1) srt_epoll_release(epoll_);
  epoll_ = -1;
  CloseSrtSocket(socket_);
  if (tally_token_ != 0) DropTally(tally_token_);
  tally_token_ = 0;
  if (tapped_port_ != 0) SrtInductionTap::Unwatch(tapped_port_);
  tapped_port_ = 0;
  watch_.Reset(std::string(), std::string(), 0, false);
}

void SrtListener::ObserveHandshakes() {
  // Settles the pending conclusions (a socket the library dropped before it
  // was accepted is a rejected handshake), then gives the watch the counts.
  const auto tally = FindTally(tally_token_);
  if (!tally) return;
  orvex::SrtHandshakeCounts counts;
  {
    std::lock_guard<std::mutex> lock(tally->mutex);
    std::erase_if(tally->pending, [&](const auto& entry) {
      const SRT_SOCKSTATUS state = srt_getsockstate(entry.first);
      // These states mean that the handshake is running or the connected socket waits for
      // srt_accept, so the entry stays. In another state, such as broken, closed or no longer
      // known, the entry is counted as rejected and removed, so it is counted once.
      if (state == SRTS_INIT || state == SRTS_OPENED || state == SRTS_CONNECTING || state == SRTS_CONNECTED)
        return false;
      ++tally->counts.rejected;
      tally->counts.last_rejected_peer = entry.second;
      return true;
    });
    counts.conclusions = tally->counts.conclusions;
    counts.accepted = tally->counts.accepted;
  }
  // The inductions come from the tap on the port, since the callback sees a caller only at its
  // conclusion.
  const SrtInductionTap::Sample inductions = SrtInductionTap::Read(tapped_port_);
  counts.inductions = inductions.inductions;
  // The family matches neither of these while no caller has been noted, and the peer is then left
  // unset.
  if (inductions.last_peer.ss_family == AF_INET || inductions.last_peer.ss_family == AF_INET6) {
    if (const auto peer = orvex::IpEndpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&inductions.last_peer)))
      counts.peer = peer->address.toString();
  }
  watch_.ObserveSrt(counts);
}

// Gives the rejections since the last call: with 7 in the tally and 5 already taken it returns 2,
// and 0 if asked again at once. The last peer is filled even when the count is 0. The tally's
// figure moves only in ObserveHandshakes, so later rejections show after its next run.
SrtListener::Rejections SrtListener::TakeRejections() {
  Rejections taken;
  const auto tally = FindTally(tally_token_);
  if (!tally) return taken;
  std::lock_guard<std::mutex> lock(tally->mutex);
  taken.count = tally->counts.rejected - rejections_taken_;
  taken.last_peer = tally->counts.last_rejected_peer;
  rejections_taken_ = tally->counts.rejected;
  return taken;
}

// A copy of the totals since Open, made under the lock; a closed listener gives an empty one.
SrtListener::HandshakeTally SrtListener::Handshakes() const {
  const auto tally = FindTally(tally_token_);
  if (!tally) return {};
  std::lock_guard<std::mutex> lock(tally->mutex);
  return tally->counts;
}

}  // namespace orvex::srt_transport
