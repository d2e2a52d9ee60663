#pragma once

// The reference clocks and media-clock offsets that senders announce in SDP
// (RFC 7273 ts-refclk and mediaclk), per stream (connection address, port).
// Written by the SAP listener for every announcement heard, read by inbound
// streams to judge whether a sender runs on our PTP clock. Entries are added
// or replaced with each announcement heard; an entry not heard again within
// its lifetime is removed, and beyond kMaxEntries streams the one heard
// longest ago goes; beyond kMaxEntriesPerSender streams of one sending host,
// that host's own oldest goes.
//
// A description that is not heard but handed over (the transport file an
// IS-05 activation gives a receiver) is held instead: its clocks stand, apart
// from the heard ones and never pushed out by them, for as long as their
// holder keeps it, and go when it is replaced or released. Find answers with
// whichever of the two was registered last.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/PtpClockDomain.h"

namespace orvex {

struct SdpStreamClock {
  std::string connection_address;  // without any "/ttl" suffix
  std::uint32_t port = 0;
  std::optional<PtpClockDomain> grandmaster;  // from a "ptp=" reference naming one
  bool ptp_reference = false;                 // the reference clock text starts with "ptp="
  bool other_reference = false;               // a reference clock of another kind (empty counts)
  std::int64_t media_clock_offset = 0;        // ticks of "mediaclk:direct="; 0 when none
  std::string sender;                         // the host it was heard from; empty when unknown
  // When the registry last heard it, and until when it stands without being heard again.
  std::chrono::steady_clock::time_point heard{};
  std::chrono::steady_clock::time_point expires{};
};

// One clock per audio media section, in order.
std::vector<SdpStreamClock> parseSdpStreamClocks(const std::string& sdp);
// "00-1D-C1-FF-FE-12-34-56" optionally followed by ":" and a domain number.
std::optional<PtpClockDomain> parseRfc7273Grandmaster(const std::string& text);

class SdpClockRegistry {
 public:
  using Key = std::pair<std::string, std::uint32_t>;
  // Streams kept at most.
  static constexpr std::size_t kMaxEntries = 1024;
  // Streams kept at most of one sending host.
  static constexpr std::size_t kMaxEntriesPerSender = 256;
  // The lifetime of an entry registered without one of its own (RFC 2974's hour).
  static constexpr std::chrono::hours kDefaultLifetime{1};

  static std::mutex& mutex();
  static std::map<Key, SdpStreamClock>& entries();
  static std::map<std::string, std::vector<SdpStreamClock>>& held();

  // Records the clocks of one heard SDP text (those with an address and a port).
  static void Update(const std::string& sdp);
  static void Update(const std::string& sdp, std::chrono::steady_clock::time_point heard,
                     std::chrono::steady_clock::duration lifetime);
  // The same for a text heard from sender (an address; empty counts toward the total only).
  static void Update(const std::string& sdp, std::chrono::steady_clock::time_point heard,
                     std::chrono::steady_clock::duration lifetime, const std::string& sender);
  // Removes the entries whose lifetime ended before now.
  static void Expire(std::chrono::steady_clock::time_point now);
  // The clocks of a description its holder keeps (replacing what it held);
  // registered at now, they never expire. At most kMaxEntriesPerSender a holder.
  static void Hold(const std::string& holder, const std::string& sdp, std::chrono::steady_clock::time_point now);
  // Drops what the holder held; harmless when it held nothing.
  static void Release(const std::string& holder);
  static std::optional<SdpStreamClock> Find(const std::string& address, std::uint32_t port);
};

}  // namespace orvex
