#pragma once

// Keeps a SIP flood out of the log: each peer (by address) may have a few
// INVITEs logged per window; the rest are only counted, and the next line
// logged for that peer says how many were held back. The table of peers is
// bounded: when it is full, peers without a recent line make room, and
// beyond that all new peers share one entry. Thread-safe.
//
// EscapeForLog makes what a peer sent safe to log: control bytes, backslash
// and bytes above 0x7E become \xNN.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class SipLogLimiter {
 public:
  static constexpr std::size_t kLinesPerWindow = 10;
  static constexpr std::int64_t kWindowNs = 10'000'000'000;
  static constexpr std::size_t kMaxPeers = 1024;

  struct Verdict {
    bool log = false;
    std::uint64_t suppressed = 0;  // lines held back for this peer since its last logged one
  };

  // The process's limiter of incoming-INVITE lines.
  static SipLogLimiter& ForInvites();

  explicit SipLogLimiter(std::size_t lines_per_window = kLinesPerWindow, std::int64_t window_ns = kWindowNs,
                         std::size_t max_peers = kMaxPeers);

  // Whether one line about this peer may be logged at the steady time now_ns.
  Verdict Allow(const std::string& peer, std::int64_t now_ns);
  Verdict Allow(const std::string& peer);

  // " (N earlier INVITE lines from this peer suppressed)", or empty.
  static std::string SuppressedNote(const Verdict& verdict);

 private:
  struct Peer {
    std::int64_t window_start = 0;
    std::size_t lines = 0;
    std::uint64_t suppressed = 0;
  };

  const std::size_t lines_per_window_;
  const std::int64_t window_ns_;
  const std::size_t max_peers_;
  std::mutex lock_;
  std::unordered_map<std::string, Peer> peers_;
};

std::string EscapeForLog(std::string_view text);
