#include "sip/SipLogLimiter.h"

#include <iterator>

namespace {

// All new peers share this entry once the table is full.
const std::string kOverflowPeer = "(other peers)";

}  // namespace

SipLogLimiter& SipLogLimiter::ForInvites() {
  static SipLogLimiter limiter;
  return limiter;
}

SipLogLimiter::SipLogLimiter(std::size_t lines_per_window, std::int64_t window_ns, std::size_t max_peers)
    : lines_per_window_(lines_per_window), window_ns_(window_ns), max_peers_(max_peers) {}

SipLogLimiter::Verdict SipLogLimiter::Allow(const std::string& peer) {
  return Allow(peer, std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count());
}

SipLogLimiter::Verdict SipLogLimiter::Allow(const std::string& peer, std::int64_t now_ns) {
  std::lock_guard hold(lock_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    if (peers_.size() >= max_peers_) {
      // Peers whose window is over and who have nothing held back make room.
      for (auto p = peers_.begin(); p != peers_.end();) {
        p = now_ns - p->second.window_start >= window_ns_ && p->second.suppressed == 0 ? peers_.erase(p)
                                                                                        : std::next(p);
      }
    }
    const std::string& key = peers_.size() < max_peers_ ? peer : kOverflowPeer;
    it = peers_.try_emplace(key, Peer{now_ns, 0, 0}).first;
  }
  Peer& state = it->second;
  if (now_ns - state.window_start >= window_ns_) {
    state.window_start = now_ns;
    state.lines = 0;
  }
  if (state.lines >= lines_per_window_) {
    ++state.suppressed;
    return Verdict{false, 0};
  }
  ++state.lines;
  const Verdict verdict{true, state.suppressed};
  state.suppressed = 0;
  return verdict;
}

std::string SipLogLimiter::SuppressedNote(const Verdict& verdict) {
  if (verdict.suppressed == 0) return {};
  return " (" + std::to_string(verdict.suppressed) + " earlier INVITE lines from this peer suppressed)";
}

std::string EscapeForLog(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || byte == '\\') {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}
