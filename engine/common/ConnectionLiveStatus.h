#pragma once

// The live status of one remote connection of a stream: a snapshot a transport
// fills on every query from counters it keeps, never by touching the network.
// Field names follow the gRPC RemoteConnectionLiveStatus they are copied into.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvex {

// The wall-clock time the status records stamp packets with (Unix ms).
inline std::int64_t UnixNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Engine connection error codes (reported as RemoteConnectionError 1..7, 10, 11).
enum class ConnectionError : std::uint8_t {
  PortInUse = 0,
  InterfaceNotFound = 1,
  MulticastJoinFailed = 2,
  AddressUnresolved = 3,
  ConnectFailed = 4,
  HandshakeFailed = 5,
  SocketError = 6,
  HandshakeIncomplete = 7,
  ReturnRouteMismatch = 8,
};

// RemoteConnectionStatus values.
enum ConnectionStatus : std::uint32_t {
  kStatusNotRunning = 1,
  kStatusError = 2,
  kStatusReady = 3,
  kStatusListening = 4,
  kStatusConnecting = 5,
  kStatusConnected = 6,
};

// The counters of an SRT socket, in the order of the API's SrtStatistics.
struct SrtStatisticsSnapshot {
  double rtt_ms = 0;
  double bandwidth_mbps = 0;
  double send_rate_mbps = 0;
  double receive_rate_mbps = 0;
  std::int32_t latency_ms = 0;
  std::int32_t receive_buffer_ms = 0;
  std::int32_t packets_in_flight = 0;
  std::int64_t packets_sent = 0;
  std::int64_t packets_received = 0;
  std::int64_t packets_retransmitted = 0;
  std::int64_t packets_send_lost = 0;
  std::int64_t packets_receive_lost = 0;
  std::int64_t packets_send_dropped = 0;
  std::int64_t packets_receive_dropped = 0;
  std::int64_t packets_fec_recovered = 0;
  std::int64_t packets_fec_unrecoverable = 0;
  std::int64_t packets_undecrypted = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::int64_t connection_age_ms = 0;
};

// The reservation and frame counters of an AVB leg.
struct AvbStatusSnapshot {
  std::int32_t reservation_state = 0;  // AvbReservationState
  std::uint32_t failure_code = 0;
  std::uint64_t failure_bridge_id = 0;  // 0: none
  std::uint64_t frames_sent = 0;
  std::uint64_t frames_received = 0;
  std::uint64_t frames_late = 0;
  std::uint64_t sequence_errors = 0;
};

// One remote peer inside a live status.
struct PeerStatus {
  std::string address;
  std::int32_t port = 0;
  std::int64_t connected_since_unix_ms = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::int64_t last_packet_received_unix_ms = 0;
  std::int64_t last_packet_sent_unix_ms = 0;
  std::string security;
  std::optional<SrtStatisticsSnapshot> srt_statistics;  // SRT peers only
};

struct ConnectionLiveStatus {
  std::uint32_t status = kStatusNotRunning;
  std::vector<ConnectionError> errors;
  std::string last_error;
  bool connected = false;
  std::int64_t connected_since_unix_ms = 0;
  std::uint32_t connect_count = 0;
  std::int64_t last_packet_received_unix_ms = 0;
  std::int64_t last_packet_sent_unix_ms = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t packets_dropped = 0;
  std::uint64_t send_errors = 0;
  std::uint64_t unmatched_packets = 0;
  std::uint64_t filtered_sender_packets = 0;
  std::uint32_t rejected_connection_count = 0;
  bool multicast = false;
  bool multicast_joined = false;
  std::vector<PeerStatus> peers;
  std::uint32_t streams_sharing_port = 0;
  std::string turn_relay_address;
  std::int32_t turn_relay_port = 0;
  std::int32_t encryption = 0;  // StreamEncryption: 0 none, 1 AES-256, 2 ML-KEM
  bool encryption_keyed = false;
  std::uint64_t packets_unkeyed = 0;
  std::uint64_t packets_undecryptable = 0;
  std::optional<SrtStatisticsSnapshot> srt_statistics;  // SRT transports only
  std::optional<AvbStatusSnapshot> avb_status;          // AVB transports only
  // RTP receivers: the SSRC of the last sender heard.
  std::uint32_t ssrc = 0;
  bool ssrc_known = false;

  // Appends the code unless the list already holds it.
  void AddError(ConnectionError error);
  bool HasError(ConnectionError error) const;
  // Marks the status connected, keeps the earliest connected-since and appends the peer.
  void AddConnectedPeer(PeerStatus peer);
};

// The connection error of a socket error number: EACCES/EADDRINUSE port in use,
// ENODEV/EADDRNOTAVAIL interface not found, unreachable/reset/refused/timed out
// connect failed, anything else socket error.
ConnectionError ConnectionErrorForErrno(int error);

}  // namespace orvex
