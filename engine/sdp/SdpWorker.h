#pragma once

// SAP (RFC 2974) with AES67 SDP (RFC 4566, RFC 7273): the descriptions of the
// engine's multicast streams, their announcement and withdrawal, and listening
// to other devices' announcements.
//
// The announce thread rebuilds the table of descriptions every second
// (outgoing audio destinations, incoming audio streams, outgoing video legs;
// unicast is never described, nor an outgoing stream an NMOS controller
// parked, which sends nothing), sends deletions for entries that went away or
// changed their message-id hash or their origin, announcements for new or
// changed entries, everything again every tenth cycle, and deletions for all
// of them when it stops. IPv4 descriptions go to the configured SAP group; IPv6 ones to the
// group ff0S::2:7ffe of the stream's scope S.
//
// Listening shares the announce sockets. Every heard announcement is kept as
// the latest datagram of its session (origin address and session id), feeds
// the announced-clock registry (SdpClockRegistry; not our own descriptions
// heard back, which would name our clock for other senders' streams) and is
// handed to the record callback. A session is forgotten when its deletion arrives, when it has not
// been heard for ten of its announcement intervals or an hour, whichever is
// longer (RFC 2974), or when more than kMaxRecords sessions are heard (the
// one heard longest ago goes first). One sending host keeps at most
// kMaxRecordsPerSender sessions (beyond them its own oldest goes), so that a
// host announcing session after session cannot push every other device's
// announcements, and the clocks they name, out of the tables.
//
// Threads: one announce thread, up to two listen threads; CurrentAnnouncements,
// the record readers and the callback setter are called from gRPC threads.
//
// The settings can be changed while the worker runs (Reconfigure): a new TTL
// goes onto the open sockets; a new interface, group or port first withdraws
// every announcement where it was made, then announces them all again, with
// their versions, from a socket bound to the new port. What the listener
// heard is kept. Listening runs while the setting keeps it on or a client's
// scan asks for it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "video/core/VideoFormat.h"

class AutomationManager;
class InboundStreamManager;
class OutboundStreamManager;

// The values from which BuildSdp writes one audio description.
struct SdpFields {
  std::uint64_t session_id = 0;
  // Digits only on the origin line (RFC 4566): an outgoing stream's version is
  // its stored unsigned 32-bit number, whatever sign the API gave it.
  std::uint64_t session_version = 0;
  std::string session_name;
  std::string connection_address;  // the stream's multicast address
  std::uint32_t port = 0;
  std::uint64_t payload_format = 0;  // AudioPayloadFormat (and 8 for L32)
  std::int32_t sample_rate = 0;
  std::int32_t channel_count = 0;
  std::uint32_t frames_per_packet = 0;  // samples per channel in one packet
  std::string packet_time;              // ServiceUtils::packetTimeToPtime
  const char* direction = "recvonly";   // or "sendonly"
  // The engine's clock runs free (PtpWorker::GetFreeRunning): the timestamps
  // follow no PTP grandmaster, so none is named; the reference is the local
  // clock of the interface with this MAC address ("local" without one).
  bool free_running = false;
  std::string local_mac;
};

// The AES67 audio description (RFC 4566 with the RFC 7273 clock lines) of one
// stream, CR LF line ends and a closing empty line; the origin line names
// origin_address.
std::string BuildSdp(const SdpFields& fields, const std::string& origin_address);

class SdpWorker {
 public:
  // One description ready to be announced.
  struct Announcement {
    std::uint16_t hash = 1;  // message-id hash, never 0
    std::string sdp;         // the complete description, CR LF line ends
    std::string ipv6_group;  // empty for an IPv4 stream
  };
  // By key: "out/<session>/<address>:<port>", "in/...", "video-out/...".
  using Table = std::map<std::string, Announcement>;
  using RecordCallback = std::function<void(const std::string& datagram)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The largest datagram a listen thread takes; a longer one is skipped
  // whole (cut, it would be a description its sender never sent).
  static constexpr std::size_t kMaxDatagramBytes = 4096;
  // Heard sessions kept at most; the one heard longest ago is dropped first.
  // GetSdpRecords answers with all of them in one message, which a client
  // takes up to gRPC's default 4 MiB: so many sessions of the largest
  // datagram (and the few bytes that frame each in the answer) stay below it.
  static constexpr std::size_t kMaxRecords = 1000;
  static constexpr std::size_t kClientAnswerLimit = 4u << 20;
  static constexpr std::size_t kAnswerBytesPerRecord = kMaxDatagramBytes + 3;  // tag, 2-byte length
  static_assert(kMaxRecords * kAnswerBytesPerRecord < kClientAnswerLimit);
  // Heard sessions kept at most of one sending host (by its address).
  static constexpr std::size_t kMaxRecordsPerSender = 256;
  // A heard session lives at least this long without being heard again...
  static constexpr std::chrono::hours kMinRecordLifetime{1};
  // ...or this many of its own announcement intervals, when that is longer.
  static constexpr int kRecordLifetimeIntervals = 10;
  // The announce cycle: ten steps of 100 ms, each a wait that Stop cuts short.
  static constexpr std::chrono::milliseconds kCycleStep{100};
  static constexpr int kStepsPerCycle = 10;
  // Every tenth cycle announces the whole table again.
  static constexpr unsigned kRepeatCycles = 10;
  // The receive time-out of the listen threads.
  static constexpr std::chrono::milliseconds kListenTimeout{250};

  // What the worker announces and listens with.
  struct Settings {
    std::string interface_address;  // dotted IPv4: the sending interface and the origin
    std::string sap_group;          // the IPv4 SAP group
    int port = 0;                   // the SAP port, also the source port of every packet
    int ttl = 0;                    // multicast TTL and IPv6 hop limit
    bool listen = false;            // the setting that keeps listening on
  };
  // What became of a change of the settings while running.
  struct Reconfigured {
    enum class Outcome { kApplied, kNotRunning, kFailed };
    Outcome outcome = Outcome::kApplied;
    std::string problem;  // with kFailed: why; the worker goes on as it was
  };

  SdpWorker(std::shared_ptr<AutomationManager> automation, std::shared_ptr<OutboundStreamManager> outbound,
            std::shared_ptr<InboundStreamManager> inbound);
  ~SdpWorker();
  SdpWorker(const SdpWorker&) = delete;
  SdpWorker& operator=(const SdpWorker&) = delete;

  // Once. Opens the sockets (the IPv4 one bound to the SAP port, so that
  // packets leave from it), joins the groups, starts the announce thread and,
  // with listen, listening. Failures are logged and leave the worker idle.
  void Start(const std::string& interface_address, const std::string& sap_group, int port, int ttl, bool listen);
  // The settings changed while running (any thread). Not running (no Start,
  // or Stop has begun): nothing changes. A socket for a new port, group or
  // interface is made before the old one is given up, so a failure leaves
  // the worker announcing as it was. A worker whose Start failed tries again
  // with the new settings.
  Reconfigured Reconfigure(const Settings& settings);
  // Stops listening, then the announce thread (which sends the deletions),
  // then closes the sockets. Safe without Start and twice.
  void Stop();

  // The descriptions of this moment; no side effects, any thread.
  Table CurrentAnnouncements() const;
  // The address text a description and its table key carry: a stream's
  // address as configured, except that an IPv6 literal loses its brackets and
  // its zone ("[ff05::1]" and "ff02::1%eth0" are valid destinations, but
  // neither form is an SDP connection address, and a zone names an interface
  // of this host only), and an IPv4-mapped one ("::ffff:239.1.2.3") is
  // written as the IPv4 group it is sent to.
  static std::string DescribedAddress(const std::string& address);
  // "c=IN IP6 <address>" for an address with a ':', else "c=IN IP4 <address>/32".
  static std::string ConnectionLine(const std::string& address);
  // ff0S::2:7ffe for an IPv6 multicast address of scope S; empty otherwise.
  static std::string SapGroupFor(const std::string& address);
  // Which kind of the engine's streams a description is of. Each kind has
  // session ids of its own, so an outgoing and an incoming audio stream and
  // a video stream may all be session 5.
  enum class Described : std::uint64_t { kOutboundAudio = 0, kInboundAudio = 1, kOutboundVideo = 2 };
  // The session id a description's origin line carries: the stream's
  // session id, the kind in bits 32 and 33 and, from bit 36, which of the
  // stream's multicast destinations it is (counted from 0 in the stream's
  // order; an outgoing audio stream's first is its own id). Streams of one id
  // but different kinds, and the groups one stream is sent to, are sessions
  // of their own to every receiver (RFC 4566 5.2), not one session whose
  // description flips between them and whose deletion withdraws the others.
  static constexpr int kDestinationShift = 36;
  static constexpr std::uint32_t kDestinationMask = 0xFFF;
  static std::uint64_t DescribedSessionId(Described kind, std::uint32_t session_id, std::uint32_t destination = 0);
  // The message-id hash of a session: the low 16 bits of its described id x
  // 0xC6A7, XORed with its kind as bits 14 and 15 (an incoming stream's
  // 0x4000, a video stream's 0x8000), with the low 4 bits of its destination
  // as bits 10 to 13, and for outgoing audio with the low 16 bits of the
  // version; 0 and 1 give 1.
  static std::uint16_t MessageIdHash(std::uint64_t session_id, std::int64_t version, bool with_version);

  // A client's scan; each call is harmless when already in that state.
  // Stopping the scan leaves on the listening that the setting keeps on.
  // Starting returns why nothing can be heard (no SAP socket: not started in
  // this mode, or its interface or port could not be taken), empty once it
  // listens; a scan that cannot listen is not kept.
  std::string StartSdpListen();
  void StopSdpListen();
  bool listening() const { return listening_.load(); }
  // The heard datagrams still within their lifetime, in session-key order.
  void GetSdpRecords(std::vector<std::string>& out);
  // The engine's own announcement packets, in key order; empty unless the
  // interface address is dotted IPv4 and the announcer runs (not when its
  // socket could not be bound at the start, until a new port or interface
  // gives it one).
  void GetMySdpRecords(std::vector<std::string>& out) const;
  // Called on a listen thread with every heard announcement (repeats too).
  // Setting and calling are serialised: once this returns, the old callback
  // is no longer running and is never called again.
  void SetRecordCallback(RecordCallback callback);

  // What a listen thread does with one received datagram (tests call it directly).
  // The sender is the address the datagram came from; without one it counts
  // toward the total only.
  void OnSapDatagram(const std::string& datagram);
  void OnSapDatagram(const std::string& datagram, const std::string& sender);
  // Forgets the heard sessions and announced clocks whose lifetime has passed.
  void ExpireRecords();

  // Before Start: the length of one of the ten steps of an announce cycle.
  void SetCycleStepForTest(std::chrono::milliseconds step) { cycle_step_ = step; }
  // How many announce cycles have begun: a test tells from it whether a cycle
  // began between two changes of the streams.
  std::uint64_t CyclesForTest() const { return cycles_begun_.load(); }
  // The clock of the heard sessions' lifetimes (the steady clock by default).
  void SetClockForTest(Clock clock) { clock_ = std::move(clock); }

 private:
  struct Record {
    std::string datagram;
    std::string sender;  // the address it was last heard from; empty when unknown
    std::chrono::steady_clock::time_point heard;
    std::chrono::steady_clock::duration interval{};  // between the last two hearings; 0 until then
  };

  void StartIpv6Sap();
  // The IPv4 SAP socket for the settings, bound to their port and joined to
  // their group, or -1 with the problem logged and given.
  int OpenSap4(const Settings& settings, ip_mreq& membership, std::string& problem) const;
  // With the listen lock held.
  void StartListenLocked();
  void StopListenLocked();
  // With the listen lock held: listening as the setting and the scan ask.
  void FollowListenWantsLocked();
  // With the listen lock held: ends the announce thread, which withdraws
  // what it announced.
  void StopAnnouncingLocked();
  std::string InterfaceAddress() const;
  void SendSap(const Announcement& announcement, bool deletion);
  void sdp_worker_thread(const std::atomic<bool>& stop);
  void sdp_listen_thread(const std::atomic<bool>& stop, int socket);
  std::chrono::steady_clock::time_point Now() const;
  static std::chrono::steady_clock::duration LifetimeOf(const Record& record);
  void CallRecordCallback(const std::string& datagram);

  std::atomic<bool> stop_announce_{false};
  // True while the announce thread runs: what GetMySdpRecords tells is sent.
  std::atomic<bool> announcing_{false};
  // Wakes the announcer's wait between two cycles when Stop begins.
  std::mutex announce_wait_mutex_;
  std::condition_variable announce_wake_;
  std::atomic<bool> stop_listen_{false};
  std::atomic<bool> listening_{false};
  std::thread announce_thread_;
  std::thread listen_thread_v4_;
  std::thread listen_thread_v6_;
  int sap_socket_ = -1;
  int sap_socket_v6_ = -1;
  std::uint32_t ipv6_interface_index_ = 0;
  int listen_socket_ = -1;
  bool listen_socket_shared_ = false;
  // Written while the announce and listen threads are stopped; read by
  // gRPC threads under address_mutex_.
  std::string interface_address_;
  mutable std::mutex address_mutex_;
  int port_ = 0;
  std::string sap_group_;
  int ttl_ = 0;
  ip_mreq membership_{};

  std::shared_ptr<AutomationManager> automation_;
  std::shared_ptr<OutboundStreamManager> outbound_;
  std::shared_ptr<InboundStreamManager> inbound_;

  std::map<std::string, Record> records_;
  std::mutex records_mutex_;
  std::chrono::steady_clock::time_point last_expiry_{};
  RecordCallback record_callback_;
  std::mutex callback_mutex_;
  // Serialises starting and stopping the listen threads with Stop.
  std::mutex listen_control_mutex_;
  bool stopping_ = false;  // under listen_control_mutex_: Stop has begun, no scan starts
  bool listen_by_setting_ = false;  // under listen_control_mutex_
  bool listen_by_scan_ = false;     // under listen_control_mutex_

  std::chrono::milliseconds cycle_step_ = kCycleStep;
  // Counted before each cycle reads the streams.
  std::atomic<std::uint64_t> cycles_begun_{0};
  Clock clock_;
  std::atomic<std::uint64_t> send_failures_{0};
  std::atomic<std::uint64_t> malformed_{0};
  std::atomic<std::uint64_t> oversized_{0};
  bool started_ = false;
};
