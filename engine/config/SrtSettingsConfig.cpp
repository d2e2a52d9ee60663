#include "config/SrtSettingsConfig.h"

namespace {

// The library refuses other pass phrase and stream id lengths only when the
// socket is set up, where a caller would retry an attempt that never succeeds.
constexpr std::size_t kMinPassphraseChars = 10;
constexpr std::size_t kMaxPassphraseChars = 80;
constexpr std::size_t kMaxStreamIdBytes = 512;
// The library keeps an FEC matrix's columns and rows in 16 bits: it refuses a
// larger one when the socket is set up, so that stream would never connect.
constexpr std::int64_t kMaxFecSide = 65535;

// A key length goes to the library only beside a pass phrase, and it takes
// only these (0 or less leaves its default).
bool KnownKeyLength(std::int32_t bytes) { return bytes <= 0 || bytes == 16 || bytes == 24 || bytes == 32; }

}  // namespace

std::int32_t SrtSettingsConfig::MaxPacketBytes() const {
  std::int32_t size = payload_size < 1 ? 1316 : payload_size;
  if (fec.cols != 0 && size > 1451) size = 1452;
  if (dtls) size -= 37;
  return size;
}

std::string SrtSettingsConfig::Problem() const {
  if (latency_ms > kSrtMaxLatencyMs)
    return "srt_settings.latency_ms must be at most " + std::to_string(kSrtMaxLatencyMs) + " (0 for the default), got " +
           std::to_string(latency_ms);
  if (payload_size > kSrtMaxPayloadBytes)
    return "srt_settings.payload_size must be at most " + std::to_string(kSrtMaxPayloadBytes) +
           " (0 for the default), got " + std::to_string(payload_size);
  if (dtls && payload_size > 0 && payload_size < kSrtDtlsMinPayloadBytes)
    return "srt_settings.payload_size must be at least " + std::to_string(kSrtDtlsMinPayloadBytes) +
           " with dtls (0 for the default), got " + std::to_string(payload_size);
  // An empty pass phrase means no encryption. The text names the length,
  // never the pass phrase.
  const std::size_t passphrase_chars = passphrase.size();
  if (passphrase_chars != 0 && (passphrase_chars < kMinPassphraseChars || passphrase_chars > kMaxPassphraseChars))
    return "srt_settings.passphrase must be " + std::to_string(kMinPassphraseChars) + " to " +
           std::to_string(kMaxPassphraseChars) + " characters (empty for no encryption), got " +
           std::to_string(passphrase_chars);
  if (passphrase_chars != 0 && !KnownKeyLength(pbkey_len))
    return "srt_settings.pbkey_len must be 16, 24 or 32 (0 for the default), got " + std::to_string(pbkey_len);
  if (stream_id.size() > kMaxStreamIdBytes)
    return "srt_settings.stream_id must be at most " + std::to_string(kMaxStreamIdBytes) + " bytes, got " +
           std::to_string(stream_id.size());
  if (fec.cols == 0) return {};
  if (fec.cols < 2) return "srt_settings.fec.cols must be 0 (off) or at least 2, got " + std::to_string(fec.cols);
  if (fec.cols > kMaxFecSide)
    return "srt_settings.fec.cols must be at most " + std::to_string(kMaxFecSide) + ", got " + std::to_string(fec.cols);
  if (fec.rows == -1)
    return "srt_settings.fec.rows cannot be -1; use 0 or 1 for row parity only, 2 or more for rows and columns, or -2 "
           "or less for column parity only";
  if (const std::int64_t rows = fec.rows; rows > kMaxFecSide || rows < -kMaxFecSide)
    return "srt_settings.fec.rows must be " + std::to_string(-kMaxFecSide) + " to " + std::to_string(kMaxFecSide) +
           ", got " + std::to_string(fec.rows);
  return {};
}
