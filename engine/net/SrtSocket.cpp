/*
 * Turns SrtOptions into socket flags, dials a caller's connection and reads the statistics of a
 * live socket. ConnectCancellable is the caller's whole path: it creates a socket, applies
 * ConfigureSocket, binds it when an interface is named, waits on an epoll of its own and hands
 * over the connected socket. Failure text comes from LastErrorString, which reads the library's
 * last error and so has to run before cleanup calls. Nothing is kept here between calls: sockets
 * are plain ints with -1 for none, and whoever receives one has to close it.
 */
#include "net/SrtSocket.h"

#include <arpa/inet.h>
#include <srt/srt.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <thread>

#include "config/IpAddr.h"
#include "logging/Log.h"
#include "config/HostResolution.h"
#include "common/NetworkPolicy.h"
#include "net/ReturnRoute.h"

namespace orvex::srt_transport {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Waits of a connect loop: one epoll wait, and the pause after a failed wait.
constexpr int kConnectPollMs = 100;
constexpr auto kFailedWaitPause = std::chrono::milliseconds(10);

bool SetInt(int socket, SRT_SOCKOPT option, int value) {
  return srt_setsockflag(socket, option, &value, sizeof(value)) == 0;
}

bool SetBool(int socket, SRT_SOCKOPT option, bool value) {
  return srt_setsockflag(socket, option, &value, sizeof(value)) == 0;
}

bool SetText(int socket, SRT_SOCKOPT option, const std::string& value) {
  return srt_setsockflag(socket, option, value.data(), static_cast<int>(value.size())) == 0;
}

// These reasons fit a peer that never answered or a connection that closed, so they become
// ConnectFailed, which lets ConnectCancellable go on to check the return route. Other reasons,
// such as a wrong pass phrase, count as a failed handshake and skip that check.
orvex::ConnectionError CodeForRejectReason(int reason) {
  switch (reason) {
    case SRT_REJ_UNKNOWN:
    case SRT_REJ_SYSTEM:
    case SRT_REJ_CLOSE:
    case SRT_REJ_TIMEOUT:
      return orvex::ConnectionError::ConnectFailed;
    default:
      return orvex::ConnectionError::HandshakeFailed;
  }
}

// A listener gives its FEC grid whole. The library takes the rows a caller
// proposes where the listener's filter leaves them out, and sets aside cells
// for the whole grid before the connection is accepted (some 40 MB for 10
// columns of 4 million rows); given (1, the library's own default), a caller's
// other rows collide and it is refused in its handshake. Callers keep taking
// a listener's rows.
std::string ListenerFilter(const std::string& filter) {
  // Without FEC the text stays empty, so ConfigureSocket sets no packet filter.
  if (filter.empty()) return filter;
  std::size_t at = 0;
  while (at <= filter.size()) {
    // The last field has no comma after it, so the end is clamped to the text's size and the next
    // start lies past it, ending the loop. For "fec,cols:10" the fields start at 0 and 4, then 12
    // exceeds the size of 11, and the result is "fec,cols:10,rows:1".
    const std::size_t end = std::min(filter.find(',', at), filter.size());
    if (filter.compare(at, 5, "rows:") == 0) return filter;
    at = end + 1;
  }
  return filter + ",rows:1";
}

}  // namespace

std::string LastErrorString(const char* name) {
  int system_error = 0;
  const int code = srt_getlasterror(&system_error);
  const char* text = srt_getlasterror_str();
  std::string said = std::string(name) + ": " + (text ? text : "") + " (code " + std::to_string(code) + ")";
  // A failed system call under the library ("unable to create/configure SRT
  // socket" of a bind) says its cause only in the system's words: the port
  // in use, the address not on this host.
  if (system_error != 0) said += ": " + std::string(std::strerror(system_error));
  return said;
}

// Stops at the first refused option with its name in the error, leaving the socket partly
// configured and still the caller's to close.
bool ConfigureSocket(int socket, const SrtOptions& options, bool caller, std::string& error) {
  // The transmission type goes first because setting it resets other options, latency and payload
  // size among them, to the defaults of live mode.
  if (!SetInt(socket, SRTO_TRANSTYPE, SRTT_LIVE)) {
    error = LastErrorString("SRTO_TRANSTYPE");
    return false;
  }
  if (!SetInt(socket, SRTO_LATENCY, options.latency_ms)) {
    error = LastErrorString("SRTO_LATENCY");
    return false;
  }
  if (!SetInt(socket, SRTO_CONNTIMEO, options.connect_timeout_ms)) {
    error = LastErrorString("SRTO_CONNTIMEO");
    return false;
  }
  if (!SetInt(socket, SRTO_PEERIDLETIMEO, options.peer_idle_timeout_ms)) {
    error = LastErrorString("SRTO_PEERIDLETIMEO");
    return false;
  }
  // DSCP fills the upper six bits of the TOS byte, so 46 becomes 184 and the two ECN bits stay
  // zero. Marking is optional: a refusal is logged and the socket is still used.
  if (!SetInt(socket, SRTO_IPTOS, (options.dscp & 63) << 2))
    LOG(WARNING) << LastErrorString("SRTO_IPTOS") << ", sending unmarked";
  if (options.payload_size > 0 && !SetInt(socket, SRTO_PAYLOADSIZE, options.payload_size)) {
    error = LastErrorString("SRTO_PAYLOADSIZE");
    return false;
  }
  // A key length means nothing without a pass phrase, so pbkey_len is ignored when the phrase is
  // empty.
  if (!options.passphrase.empty()) {
    if (!SetText(socket, SRTO_PASSPHRASE, options.passphrase)) {
      error = LastErrorString("SRTO_PASSPHRASE (10-79 chars; SRT built with encryption?)");
      return false;
    }
    if (options.pbkey_len > 0 && !SetInt(socket, SRTO_PBKEYLEN, options.pbkey_len)) {
      error = LastErrorString("SRTO_PBKEYLEN");
      return false;
    }
  }
  const std::string filter = caller ? options.packet_filter : ListenerFilter(options.packet_filter);
  if (!filter.empty() && !SetText(socket, SRTO_PACKETFILTER, filter)) {
    error = LastErrorString(("SRTO_PACKETFILTER '" + filter + "'").c_str());
    return false;
  }
  if (caller && !options.stream_id.empty() && !SetText(socket, SRTO_STREAMID, options.stream_id)) {
    error = LastErrorString("SRTO_STREAMID");
    return false;
  }
  return true;
}

bool SetSendBlocking(int socket, bool blocking) { return SetBool(socket, SRTO_SNDSYN, blocking); }

bool SetReceiveBlocking(int socket, bool blocking, int timeout_ms) {
  if (!SetBool(socket, SRTO_RCVSYN, blocking)) return false;
  // The timeout matters to blocking reads only; in non-blocking mode timeout_ms is ignored.
  if (!blocking) return true;
  return SetInt(socket, SRTO_RCVTIMEO, timeout_ms);
}

bool MakeIpv4Address(const std::string& host, int port, sockaddr_in& address) {
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // The zeroed address is already the IPv4 wildcard. Other text has to be a dotted numeric
  // address, as inet_pton resolves no host names.
  if (host.empty()) return true;
  return ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1;
}

bool MakeAddress(const std::string& host, int port, sockaddr_storage& address, bool allow_wildcard) {
  std::memset(&address, 0, sizeof(address));
  std::string text = host;
  if (text.empty())
    text = allow_wildcard && orvex::NetworkPolicy::Instance().ipv6_at_start() ? "::" : "0.0.0.0";
  const auto parsed = orvex::IpAddr::parse(text);
  if (!parsed) return false;
  parsed->toSockaddr(static_cast<std::uint16_t>(port), address);
  return true;
}

// Families other than AF_INET6 are measured as IPv4.
int SockaddrLength(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6)) : static_cast<int>(sizeof(sockaddr_in));
}

std::string FormatAddress(const sockaddr_storage& address) {
  return orvex::FormatSockaddr(reinterpret_cast<const sockaddr*>(&address));
}

std::string FormatAddress(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// Blocks until connected, failed, stopped or timed out. Returns a socket the caller must close, or
// -1 with error filled. A set stop flag is noticed after the current epoll wait, about 100 ms at
// most.
int ConnectCancellable(const sockaddr_storage& destination, const SrtOptions& options,
                       const std::atomic<bool>& stop, std::string& error, orvex::ConnectionError* code,
                       const std::string& interface, const std::string& local_address) {
  // SocketError is the starting code, so the setup failures below that set no code of their own
  // report it.
  if (code) *code = orvex::ConnectionError::SocketError;
  error.clear();
  int socket = srt_create_socket();
  if (socket == SRT_INVALID_SOCK) {
    error = LastErrorString("srt_create_socket");
    return -1;
  }
  // With SRTO_RCVSYN off, srt_connect returns at once and the loop below can watch stop. The
  // returned socket keeps non-blocking receive until SetReceiveBlocking changes it.
  if (!ConfigureSocket(socket, options, true, error) || !SetBool(socket, SRTO_RCVSYN, false)) {
    if (error.empty()) error = LastErrorString("SRTO_RCVSYN");
    srt_close(socket);
    return -1;
  }
  if (!interface.empty()) {
    // A named interface without an address fails here, rather than letting the system pick another
    // way out.
    if (local_address.empty()) {
      error = "could not resolve destination interface '" + interface + "'";
      if (code) *code = orvex::ConnectionError::InterfaceNotFound;
      srt_close(socket);
      return -1;
    }
    const auto local = orvex::IpAddr::parse(local_address);
    sockaddr_storage bind_address{};
    const bool family_fits =
        local && ((local->isV6() && destination.ss_family == AF_INET6) || (local->isV4() && destination.ss_family == AF_INET));
    // Port 0 lets the system choose the local port; only the address is fixed.
    if (family_fits) local->toSockaddr(0, bind_address);
    if (!family_fits ||
        srt_bind(socket, reinterpret_cast<const sockaddr*>(&bind_address), SockaddrLength(bind_address)) != 0) {
      error = LastErrorString(("srt_bind " + local_address).c_str());
      if (code) *code = orvex::ConnectionError::InterfaceNotFound;
      srt_close(socket);
      return -1;
    }
  }
  const int epoll = srt_epoll_create();
  if (epoll < 0) {
    error = LastErrorString("srt_epoll_create");
    srt_close(socket);
    return -1;
  }
  // OUT becomes ready on connection and ERR on failure, so either ends the wait early.
  const int events = SRT_EPOLL_OUT | SRT_EPOLL_ERR;
  srt_epoll_add_usock(epoll, socket, &events);
  if (srt_connect(socket, reinterpret_cast<const sockaddr*>(&destination), SockaddrLength(destination)) ==
      SRT_ERROR) {
    error = LastErrorString("srt_connect");
  } else {
    // The extra second lets the library's own connect timeout fire first, so its reject reason can
    // be reported: 3000 ms gives a deadline of 4 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.connect_timeout_ms) +
                          std::chrono::seconds(1);
    while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
      SRT_EPOLL_EVENT ready[1];
      const int waited = srt_epoll_uwait(epoll, ready, 1, kConnectPollMs);
      // The socket's state decides, not the returned events, so it is checked even after a wait
      // that timed out or failed.
      const SRT_SOCKSTATUS state = srt_getsockstate(socket);
      if (state == SRTS_BROKEN || state == SRTS_CLOSED || state == SRTS_NONEXIST) {
        const int reason = srt_getrejectreason(socket);
        error = std::string("connect failed: ") + srt_rejectreason_str(reason);
        if (code) *code = CodeForRejectReason(reason);
        break;
      }
      if (state == SRTS_CONNECTED) {
        // Only the epoll is released on success; the socket stays open for the caller.
        srt_epoll_release(epoll);
        return socket;
      }
      // A failed wait can return immediately, and without the pause the loop would spin until the
      // deadline.
      if (waited < 0) std::this_thread::sleep_for(kFailedWaitPause);
    }
    // An empty error means the loop ended through stop or the deadline, since a broken socket has
    // already left its reason.
    if (error.empty()) {
      error = stop.load() ? "connect cancelled" : "connect timed out";
      if (code) *code = orvex::ConnectionError::ConnectFailed;
    }
  }
  srt_epoll_release(epoll);
  srt_close(socket);
  // The route is examined only for an IPv4 attempt that was not cancelled. When code is given,
  // setup errors and handshake refusals are left out too.
  if (!stop.load() && destination.ss_family == AF_INET &&
      (!code || *code == orvex::ConnectionError::ConnectFailed)) {
    const auto peer = orvex::IpAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&destination));
    const std::string peer_text = peer ? peer->toString() : std::string();
    const orvex::ReturnRoute route = orvex::checkReturnRoute(peer_text, local_address);
    if (route.Problem(false)) {
      // The finding is appended, so the text keeps the first cause while the code changes to the
      // route mismatch.
      error += "; " + orvex::describeReturnRoute(route, peer_text, local_address, false);
      if (code) *code = orvex::ConnectionError::ReturnRouteMismatch;
    }
  }
  return -1;
}

bool ReadSrtStats(int socket, SrtCounterWidener& widener, orvex::SrtLinkStats& stats) {
  if (socket == -1) return false;
  SRT_TRACEBSTATS perf{};
  // The 0 leaves the interval counters alone, so polling here doesn't shorten the period
  // LogSrtStats reports.
  if (srt_bstats(socket, &perf, 0) != 0) return false;
  stats.rtt_ms = perf.msRTT;
  stats.bandwidth_mbps = perf.mbpsBandwidth;
  stats.send_rate_mbps = perf.mbpsSendRate;
  stats.receive_rate_mbps = perf.mbpsRecvRate;
  // The larger delay of the two directions is shown: 120 and 200 give 200.
  stats.latency_ms = std::max(perf.msSndTsbPdDelay, perf.msRcvTsbPdDelay);
  stats.receive_buffer_ms = perf.msRcvBuf;
  stats.packets_in_flight = perf.pktFlightSize;
  stats.packets_sent = perf.pktSentUniqueTotal;
  stats.packets_received = perf.pktRecvUniqueTotal;
  stats.packets_retransmitted = perf.pktRetransTotal;
  stats.packets_send_lost = perf.pktSndLossTotal;
  stats.packets_receive_lost = perf.pktRcvLossTotal;
  stats.packets_send_dropped = perf.pktSndDropTotal;
  stats.packets_receive_dropped = perf.pktRcvDropTotal;
  stats.packets_fec_recovered = perf.pktRcvFilterSupplyTotal;
  stats.packets_fec_unrecoverable = perf.pktRcvFilterLossTotal;
  stats.packets_undecrypted = perf.pktRcvUndecryptTotal;
  stats.bytes_sent = perf.byteSentUniqueTotal;
  stats.bytes_received = perf.byteRecvUniqueTotal;
  stats.connection_age_ms = perf.msTimeStamp;
  // Has to follow the assignments above, as it works on the filled stats.
  widener.Widen(socket, stats);
  return true;
}

void LogSrtStats(int socket, const std::string& label) {
  SRT_TRACEBSTATS perf{};
  // The 1 clears the interval counters, so the next line starts from this one.
  if (socket == -1 || srt_bstats(socket, &perf, 1) != 0) return;
  std::ostringstream line;
  line << "SRT stats " << label << " since last report" << ": rtt_ms=" << perf.msRTT
       << " bandwidth_mbps=" << perf.mbpsBandwidth << " sent=" << perf.pktSent
       << " retransmitted=" << perf.pktRetrans << " snd_loss=" << perf.pktSndLoss << " snd_drop=" << perf.pktSndDrop
       << " received=" << perf.pktRecv << " rcv_loss=" << perf.pktRcvLoss << " rcv_retransmitted=" << perf.pktRcvRetrans
       << " rcv_drop=" << perf.pktRcvDrop << " rcv_belated=" << perf.pktRcvBelated
       << " fec_rebuilt=" << perf.pktRcvFilterSupply << " fec_unrecoverable=" << perf.pktRcvFilterLoss
       << " rcv_buf_ms=" << perf.msRcvBuf;
  // Losses alone stay at info level, since retransmission or FEC may have repaired them; only
  // drops raise a warning.
  if (perf.pktSndDrop > 0 || perf.pktRcvDrop > 0)
    LOG(WARNING) << line.str() << " - SRT dropped packets it couldn't deliver in time";
  else
    LOG(INFO) << line.str();
}

int ConnectedPayloadSize(int socket) {
  int value = 0;
  int length = sizeof(value);
  // Falls back to the default when the option can't be read or isn't positive, so callers get a
  // usable size.
  if (srt_getsockflag(socket, SRTO_PAYLOADSIZE, &value, &length) != 0 || value <= 0) return kDefaultPayloadSize;
  return value;
}

bool StillConnected(int socket) { return socket != -1 && srt_getsockstate(socket) == SRTS_CONNECTED; }

void CloseSrtSocket(int& socket) {
  if (socket != -1) srt_close(socket);
  // Resetting the caller's variable makes a second close do nothing.
  socket = -1;
}

nanoseconds RetryInterval(nanoseconds down) {
  // Retries slow down as the outage lasts: 59 s down gives 1 s, 60 s gives 10 s, and 600 s gives
  // 60 s.
  return down < seconds(60) ? seconds(1) : down < seconds(600) ? seconds(10) : seconds(60);
}

nanoseconds LogInterval(nanoseconds down) {
  // Uses the same steps as RetryInterval with longer gaps, so many retries share one log line: at
  // 30 s down, retries come each second but lines every 10 s.
  return down < seconds(60) ? seconds(10) : down < seconds(600) ? seconds(60) : seconds(300);
}

// Part seconds are cut off, so 1.9 s reads as 1.
long long DownSeconds(nanoseconds down) { return std::chrono::duration_cast<seconds>(down).count(); }

}  // namespace orvex::srt_transport
