#pragma once

// The SRT settings of one stream endpoint (stored object "srt_settings").
// The pass phrase is a secret: stored in the owner-only document, never logged.

#include <cstdint>
#include <string>

struct SrtFecConfig {
  std::int32_t cols = 0;    // 0: FEC off
  std::int32_t rows = 0;
  std::int32_t layout = 0;  // SrtFecLayout: 0 default, 1 even, 2 staircase
  std::int32_t arq = 0;     // SrtFecArq: 0 default, 1 on request, 2 always, 3 never

  friend bool operator==(const SrtFecConfig&, const SrtFecConfig&) = default;
};

// The largest payload of one live-mode SRT packet the library takes.
inline constexpr std::int32_t kSrtMaxPayloadBytes = 1456;
// The smallest payload that carries DTLS: every handshake datagram travels in
// one SRT message, and the client's first one is never split; with the
// longest server name it takes about 530 bytes. A smaller payload fails every
// handshake, so the stream would never connect.
inline constexpr std::int32_t kSrtDtlsMinPayloadBytes = 576;

// The handshake carries each side's latency in 16 bits: a larger one reaches
// the peer as its low 16 bits (70000 ms arrives as 4464, 65536 as 0) while
// this side keeps the whole figure, so the two ends would disagree.
inline constexpr std::int32_t kSrtMaxLatencyMs = 65535;

struct SrtSettingsConfig {
  std::int32_t latency_ms = 0;
  std::string passphrase;
  std::int32_t pbkey_len = 0;
  std::string stream_id;
  bool dtls = false;
  std::int32_t payload_size = 0;
  std::int32_t connect_timeout_ms = 0;
  std::int32_t peer_idle_timeout_ms = 0;
  SrtFecConfig fec;

  // What the library could not carry, as a sentence (a latency past the
  // handshake's 16 bits, a payload size past the live-mode maximum, a pass
  // phrase outside 10 to 80 characters or a key length other than 16, 24 or
  // 32 beside it, a stream id over 512 bytes, an FEC matrix it refuses:
  // one column, rows of -1, more than 65535 columns or rows);
  // empty when fine.
  std::string Problem() const;

  // The largest packet one SRT message of this leg carries: the payload size
  // (1316 when unset), 1452 at most with FEC (its header takes 4 bytes at the
  // 1456-byte maximum), less 37 bytes of DTLS record when DTLS is on.
  std::int32_t MaxPacketBytes() const;

  friend bool operator==(const SrtSettingsConfig&, const SrtSettingsConfig&) = default;
};
