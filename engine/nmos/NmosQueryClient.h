#pragma once

// The NMOS controller's client of one AMWA IS-04 Query API (v1.3): found by a
// DNS-SD browse for "_nmos-query._tcp.local" over multicast DNS on the audio
// interface, or named from outside (SetQueryBaseUrl); reads collections and
// single resources by plain GET requests and derives from the devices the
// base URL of each device's IS-05 Connection API. One UDP socket and one
// listen thread from Start to Stop; a stopped client is not started again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace nmos {

class NmosQueryClient {
 public:
  using Clock = std::chrono::steady_clock;

  NmosQueryClient();
  ~NmosQueryClient();
  NmosQueryClient(const NmosQueryClient&) = delete;
  NmosQueryClient& operator=(const NmosQueryClient&) = delete;

  void Start(const std::string& interface_address);
  void Stop();

  bool HasQueryApi() const;
  // Sends the browse's query within a second instead of at its next turn,
  // and waits up to limit for a Query API to be known; Stop ends the wait.
  bool FindQueryApi(std::chrono::milliseconds limit);
  std::string QueryBaseUrl() const;
  void SetQueryBaseUrl(const std::string& url);

  // The body of a GET of path on the base URL; empty on any failure (logged).
  std::string GetRaw(const std::string& path) const;
  // A whole collection: the first page and every older one its "prev"
  // cursors lead to (at most kMaxPages), each resource once. The pages share
  // one answer's bound, kCollectionBytes of text in all: a Query API whose
  // cursors lead to page after page of new resources would otherwise have
  // the engine hold 64 answers at once. A stop ends the walk before its next
  // page, as the engine's stop waits for the controller's one worker.
  // complete, when given, tells whether every page was read: false without a
  // Query API, when a page is not answered or is no list, past kMaxPages or
  // that bound, and once stopped. What a failed read gives is only what was
  // read, so an absence is judged on a complete one.
  static constexpr int kMaxPages = 64;
  static constexpr std::size_t kCollectionBytes = 16u << 20;
  nlohmann::json GetArray(const std::string& collection, bool* complete = nullptr) const;
  nlohmann::json GetSenders(bool* complete = nullptr) const { return GetArray("senders", complete); }
  nlohmann::json GetReceivers(bool* complete = nullptr) const { return GetArray("receivers", complete); }
  nlohmann::json GetDevices() const { return GetArray("devices"); }
  nlohmann::json GetFlows() const { return GetArray("flows"); }
  nlohmann::json GetSources() const { return GetArray("sources"); }
  nlohmann::json GetResource(const std::string& collection, const std::string& id) const;
  // Device id -> the href of its first IS-05 ("urn:x-nmos:control:sr-ctrl...") control.
  std::map<std::string, std::string> BuildConnectionHrefMap() const;

  // base: everything before the first "/" after "://"; path: the rest ("/"
  // when there is none). False, outputs untouched, without "://".
  static bool SplitUrl(const std::string& url, std::string& base, std::string& path);
  // A resource id as one segment of a URL's path: every byte but letters,
  // digits, "-", "_" and "~" percent-encoded. An id comes from a question
  // anyone on the network may post, or from a Query API; written as it came,
  // a "?", "#", "/" or ".." in it would make the request name another
  // resource (or another API) than the one of that id.
  static std::string PathSegment(const std::string& id);

  // The 40-byte PTR query for "_nmos-query._tcp.local".
  static std::vector<std::uint8_t> BuildQuery();
  // One received datagram (the listen thread's step): a usable SRV record
  // sets the base URL; a goodbye (TTL 0) of the Query API in use clears it.
  // source is the sender's IPv4 address as text.
  void HandleDatagram(const std::uint8_t* data, std::size_t length, const std::string& source);
  // Whether the listen thread sends its query now (more than 15 s since the
  // last one); the first is due at once.
  static bool QueryDue(Clock::time_point last, Clock::time_point now);

 private:
  bool OpenSocket();
  void ListenThread(const std::atomic<bool>& stop);

  std::atomic<bool> stop_{false};
  std::atomic<bool> query_now_{false};
  std::condition_variable found_;
  int socket_ = -1;
  std::thread listen_thread_;
  std::string interface_address_;
  mutable std::mutex mutex_;
  std::string base_url_;
  // The protocol each Query API instance (SRV owner name) last said in its
  // TXT record: a responder may send the SRV record without the TXT one (to
  // another host's SRV query, or refreshing it alone). At most
  // kMaxRememberedSchemes; only HandleDatagram touches it.
  std::map<std::string, std::string> schemes_;
  static constexpr std::size_t kMaxRememberedSchemes = 64;
  const std::string api_version_ = "v1.3";
};

}  // namespace nmos
