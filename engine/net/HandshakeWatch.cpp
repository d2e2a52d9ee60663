/*
 * Finds peers whose connection requests arrive but whose handshake never finishes, and explains
 * why as far as the return route shows it. ObserveTcp samples half-open connections from the
 * kernel's tables, ObserveSrt compares running handshake counters, and both hand a stuck peer to
 * Flag, which writes the explanation. The problem stays until the attempts cease, a handshake
 * makes progress or PeerConnected is called. All state is guarded by mutex_: the public methods
 * lock it, while Due, Flag and ClearProblem expect it to be held.
 */
#include "net/HandshakeWatch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>

#include "logging/Log.h"
#include "config/InterfaceLookup.h"
#include "net/ReturnRoute.h"

namespace orvex {

namespace {

// The durations one nanosecond short of a whole second are compared with > or <=, so that a gap of
// exactly 1 s, 60 s, 15 s or 3 s already counts as elapsed.
constexpr auto kSampleInterval = std::chrono::nanoseconds(999'999'999);
constexpr auto kDiagnosisLife = std::chrono::nanoseconds(59'999'999'999);
constexpr auto kHalfOpenFlagAfter = std::chrono::seconds(3);
constexpr auto kHalfOpenSightingGap = std::chrono::seconds(6);
constexpr auto kHalfOpenClearAfter = std::chrono::nanoseconds(14'999'999'999);
constexpr auto kSrtInductionsQuiet = std::chrono::seconds(15);
constexpr auto kSrtStallFlagAfter = std::chrono::nanoseconds(2'999'999'999);

bool ParseHexField(std::string_view text, std::uint32_t& value) {
  // Eight digits fill the 32 bits, so the shifts below lose nothing. "1F90" runs through 1, 31 and
  // 505 to 8080. On a bad digit value is left partly filled.
  if (text.empty() || text.size() > 8) return false;
  value = 0;
  for (char c : text) {
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
    else return false;
  }
  return true;
}

// "0100007F:1F90" (IPv4) or 32 hexadecimal digits and a port (IPv6) into an
// address and a port. The table prints each 32-bit word of the address as the
// host reads it from memory, so the word goes back into memory as it is.
bool ParseAddressPort(std::string_view text, std::optional<IpAddr>& address, std::uint32_t& port) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  if (!ParseHexField(text.substr(colon + 1), port) || port > 0xFFFF) return false;
  const std::string_view digits = text.substr(0, colon);
  if (digits.size() == 8) {
    std::uint32_t word = 0;
    if (!ParseHexField(digits, word)) return false;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = word;
    address = IpAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&v4));
    return address.has_value();
  }
  if (digits.size() != 32) return false;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint32_t word = 0;
    if (!ParseHexField(digits.substr(i * 8, 8), word)) return false;
    std::memcpy(bytes.data() + i * 4, &word, sizeof word);
  }
  address = IpAddr::fromIpv6Bytes(bytes, 0);  // an IPv4-mapped peer reads as IPv4
  return true;
}

long WholeSeconds(std::chrono::steady_clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::string ReadTable(const char* path) {
  std::ifstream file(path);
  if (!file) return {};
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

}  // namespace

std::vector<TcpPeer> ParseTcpHalfOpen(std::string_view table, const std::optional<IpAddr>& local, unsigned short port) {
  // One address may appear several times with different remote ports, as each half-open connection
  // has its own row.
  std::vector<TcpPeer> peers;
  std::istringstream lines{std::string(table)};
  std::string line;
  bool header = true;
  while (std::getline(lines, line)) {
    if (header) {
      header = false;
      continue;
    }
    std::istringstream fields(line);
    std::string slot, local_text, remote_text, state;
    // Rows that are too short or do not parse are passed over, so one bad row does not cost the
    // others.
    if (!(fields >> slot >> local_text >> remote_text >> state)) continue;
    if (state != "03") continue;  // TCP_SYN_RECV
    std::optional<IpAddr> local_address, remote_address;
    std::uint32_t local_port = 0, remote_port = 0;
    if (!ParseAddressPort(local_text, local_address, local_port) ||
        !ParseAddressPort(remote_text, remote_address, remote_port))
      continue;
    if (local_port != port) continue;
    // A row whose local address is the wildcard is kept, since it does not rule out the address
    // asked for.
    if (local && !local_address->isUnspecified() && *local_address != *local) continue;
    peers.emplace_back(remote_address->toString(), static_cast<std::uint16_t>(remote_port));
  }
  return peers;
}

std::vector<TcpPeer> tcpHalfOpenPeers(const std::string& local_address, unsigned short port) {
#if defined(__linux__)
  std::optional<IpAddr> parsed;
  if (!local_address.empty()) {
    const auto address = IpAddr::parse(local_address);
    // An address that does not parse gives no peers, rather than those of every address on this
    // port.
    if (!address) return {};
    parsed = *address;
  }
  if (parsed && !parsed->isUnspecified()) {
    if (!isSpecificUnicastIpv4(local_address)) return {};
    return ParseTcpHalfOpen(ReadTable("/proc/net/tcp"), parsed, port);
  }
  // A wildcard listener needs both tables: IPv4 clients of a dual-stack IPv6 socket are listed in
  // tcp6, with mapped addresses that ParseAddressPort turns back into IPv4.
  std::vector<TcpPeer> peers = ParseTcpHalfOpen(ReadTable("/proc/net/tcp"), std::nullopt, port);
  for (auto& peer : ParseTcpHalfOpen(ReadTable("/proc/net/tcp6"), std::nullopt, port)) peers.push_back(std::move(peer));
  return peers;
#else
  (void)local_address;
  (void)port;
  return {};
#endif
}

// An empty clock or source falls back to the steady clock and the kernel's tables; passing others
// lets the timing rules run without real time or sockets.
HandshakeWatch::HandshakeWatch(Clock clock, HalfOpenSource half_open)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      half_open_(half_open ? std::move(half_open) : HalfOpenSource(&tcpHalfOpenPeers)) {}

// Cached diagnoses must go as well, because their text was made for the former local address, port
// and pinning. Dropping last_sample_ makes the next observation due at once, and dropping
// previous_srt_ makes its counters the new starting point.
void HandshakeWatch::Reset(std::string label, std::string local_address, unsigned short port, bool pinned) {
  std::lock_guard<std::mutex> lock(mutex_);
  label_ = std::move(label);
  local_address_ = std::move(local_address);
  port_ = port;
  pinned_ = pinned;
  last_sample_.reset();
  diagnoses_.clear();
  previous_srt_.reset();
  half_open_sightings_.clear();
  last_half_open_seen_.reset();
  srt_baseline_ = 0;
  ClearProblem();
}

// A true result also uses up the interval. ObserveTcp and ObserveSrt share last_sample_, so a call
// to one can make the other skip its turn.
bool HandshakeWatch::Due(TimePoint now) {
  if (last_sample_ && now - *last_sample_ <= kSampleInterval) return false;
  last_sample_ = now;
  return true;
}

// Diagnoses stay cached, so a peer flagged again within their life gets the same text without a
// second warning.
void HandshakeWatch::ClearProblem() {
  incomplete_ = false;
  return_route_problem_ = false;
  problem_.clear();
  srt_stall_ = false;
}

void HandshakeWatch::Flag(const std::string& peer, const std::string& evidence, TimePoint now) {
  incomplete_ = true;
  // A peer flagged every second is looked up and logged once a minute. In between problem_ keeps
  // the wording of the first time, including its count of seconds.
  if (auto cached = diagnoses_.find(peer);
      cached != diagnoses_.end() && now - cached->second.made_at <= kDiagnosisLife) {
    return_route_problem_ = cached->second.return_route_problem;
    problem_ = cached->second.text;
    return;
  }
  // The lookup runs with mutex_ held, so the status getters wait until it is done.
  const ReturnRoute route = checkReturnRoute(peer, local_address_);
  const bool problem = route.Problem(pinned_);
  std::ostringstream text;
  text << peer << " is trying to connect but never completes the handshake (" << evidence
       << "): its requests arrive, our replies do not reach it. "
       << describeReturnRoute(route, peer, local_address_, pinned_);
  // The firewall advice is given only when the route check finds no problem that would explain the
  // lost replies.
  if (!problem) text << ". Check the firewalls between here and " << peer << " for traffic from port " << port_;
  return_route_problem_ = problem;
  problem_ = text.str();
  // An explanation past its minute only waits to be made again: it goes, so
  // that peers from ever new addresses (spoofed SRT inductions or SYNs, one
  // flagged each second) leave at most a minute's worth, not one per peer ever seen.
  std::erase_if(diagnoses_, [&](const auto& entry) { return now - entry.second.made_at > kDiagnosisLife; });
  diagnoses_[peer] = Diagnosis{now, problem, problem_};
  LOG(WARNING) << label_ << ": " << problem_;
}

void HandshakeWatch::ObserveTcp() {
  std::lock_guard<std::mutex> lock(mutex_);
  const TimePoint now = clock_();
  if (!Due(now)) return;
  const std::vector<TcpPeer> peers = half_open_(local_address_, port_);
  // A peer found now keeps the sighting it has, however long since the last
  // sample; one the samples have missed for more than the gap is forgotten.
  for (const auto& peer : peers) {
    // try_emplace leaves an existing entry's first time alone and only last moves on. Doing this
    // before the erase below also guarantees that at() finds every current peer.
    half_open_sightings_.try_emplace(peer.first, Sighting{now, now}).first->second.last = now;
  }
  std::erase_if(half_open_sightings_,
                [&](const auto& entry) { return now - entry.second.last > kHalfOpenSightingGap; });
  if (!peers.empty()) {
    last_half_open_seen_ = now;
    for (const auto& peer : peers) {
      const TimePoint since = half_open_sightings_.at(peer.first).first;
      // A peer seen at 0, 1, 2 and 3 s is flagged at 3 s. Sightings go by address alone, so a
      // client that retries from a new port keeps its age.
      if (now - since >= kHalfOpenFlagAfter) {
        Flag(peer.first, "TCP SYN received, SYN-ACK unanswered for " + std::to_string(WholeSeconds(now - since)) + "s",
             now);
        // One problem is shown at a time: the first peer in table order that is old enough wins.
        return;
      }
    }
  }
  // Any half-open peer, even one too young to be flagged, renews last_half_open_seen_ and so keeps
  // the present problem up. It clears after 15 s without one.
  if (incomplete_ && last_half_open_seen_ && now - *last_half_open_seen_ > kHalfOpenClearAfter) ClearProblem();
}

void HandshakeWatch::ObserveSrt(const SrtHandshakeCounts& counts) {
  std::lock_guard<std::mutex> lock(mutex_);
  const TimePoint now = clock_();
  if (!Due(now)) return;
  // The counters are running totals, so the first sample only sets the baseline; inductions from
  // before it are not held against anyone.
  if (!previous_srt_) {
    previous_srt_ = counts;
    srt_baseline_ = counts.inductions;
    return;
  }
  const SrtHandshakeCounts previous = *previous_srt_;
  previous_srt_ = counts;
  // The counters cover all peers together, so progress by any of them ends the stall.
  if (counts.conclusions != previous.conclusions || counts.accepted != previous.accepted) {
    ClearProblem();
    srt_baseline_ = counts.inductions;
    return;
  }
  if (counts.inductions > previous.inductions) {
    if (!srt_stall_) {
      srt_stall_ = true;
      srt_stall_start_ = now;
      // The baseline is the count before this growth, so the request that opened the stall is
      // included. With 10 inductions before, then 11, 12, 13 and 14 at 1, 2, 3 and 4 s, the stall
      // starts at 1 s and is flagged at 4 s as 4 requests in 3 s.
      srt_baseline_ = previous.inductions;
    }
    srt_last_growth_ = now;
  } else if (!srt_stall_) {
    // Without a stall there is no srt_last_growth_ to measure from, so the quiet test below must
    // not be reached.
    return;
  }
  // A pause between retries does not end the stall; 15 s without a new induction does, and the
  // next growth then starts a fresh one.
  if (now - srt_last_growth_ < kSrtInductionsQuiet) {
    if (now - srt_stall_start_ > kSrtStallFlagAfter && counts.inductions - srt_baseline_ > 2 && !counts.peer.empty()) {
      Flag(counts.peer,
           std::to_string(counts.inductions - srt_baseline_) + " SRT induction requests in " +
               std::to_string(WholeSeconds(now - srt_stall_start_)) + "s, no conclusion followed",
           now);
    }
  } else {
    ClearProblem();
    srt_baseline_ = counts.inductions;
  }
}

// Peers still stuck must be seen for the full 3 s again before they are flagged, because their
// sightings are dropped too.
void HandshakeWatch::PeerConnected() {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearProblem();
  half_open_sightings_.clear();
  if (previous_srt_) srt_baseline_ = previous_srt_->inductions;
}

std::size_t HandshakeWatch::DiagnosesKept() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return diagnoses_.size();
}

bool HandshakeWatch::HandshakeIncomplete() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return incomplete_;
}

bool HandshakeWatch::ReturnRouteProblem() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return incomplete_ && return_route_problem_;
}

std::string HandshakeWatch::Problem() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return incomplete_ ? problem_ : std::string();
}

// The flags and the text are read under one lock and so belong to the same sample, which separate
// calls to the getters cannot promise. The text replaces any last_error already in status.
void HandshakeWatch::AddTo(ConnectionLiveStatus& status) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!incomplete_) return;
  status.AddError(ConnectionError::HandshakeIncomplete);
  if (return_route_problem_) status.AddError(ConnectionError::ReturnRouteMismatch);
  if (!problem_.empty()) status.last_error = problem_;
}

}  // namespace orvex
