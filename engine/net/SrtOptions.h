#pragma once

// The SRT socket options of one transport, built from a stream endpoint's SRT
// settings (SrtSettings.h). The pass phrase is a secret: never logged.

#include <cstdint>
#include <string>

namespace orvex::srt_transport {

struct SrtOptions {
  std::int32_t latency_ms = 120;
  std::int32_t connect_timeout_ms = 3000;
  // Time without any packet from the peer after which SRT breaks the connection.
  std::int32_t peer_idle_timeout_ms = 5000;
  // Largest payload per SRT packet; 0 or less leaves the library default (1316).
  std::int32_t payload_size = 0;
  // Empty: no SRT encryption.
  std::string passphrase;
  // Key length in bytes; 0 or less leaves the library default.
  std::int32_t pbkey_len = 0;
  // The packet-filter configuration (FEC), empty for none.
  std::string packet_filter;
  // Sent by a caller only.
  std::string stream_id;
  // The media travels inside DTLS over the SRT connection.
  bool dtls = false;
  std::string certificate_file;
  std::string private_key_file;
  std::string ca_cert_file;
  std::int32_t dtls_handshake_timeout_ms = 10000;
  std::uint8_t dscp = 0;
};

}  // namespace orvex::srt_transport
