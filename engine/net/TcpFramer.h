#pragma once

// Two wire formats shared by every engine of a mesh, bit for bit:
//  - the TCP stream framing: an 8-byte header (magic, big-endian payload length)
//    before every packet written into a byte stream;
//  - the 42-byte source clock identity message ("ptp_master_id" in log lines),
//    sent in-band beside the audio as a datagram of its own or as a frame.
// No threads, no locks: a StreamDecoder belongs to one connection and one thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/SourceClockIdentity.h"

namespace TcpFramer {

// Magic of an audio frame (one RTP or sealed packet).
inline constexpr std::uint8_t kAudioMagic[4] = {0xDE, 0xCA, 0xFB, 0xAD};
// Magic of a source clock identity frame or datagram.
inline constexpr std::uint8_t kClockIdentityMagic[4] = {0x5E, 0xAF, 0x00, 0xD5};
// Header: magic and payload length.
inline constexpr std::size_t kHeaderSize = 8;
// Largest payload a header may announce; a larger length marks the magic as garbage.
inline constexpr std::uint32_t kMaxPayloadLength = 131072;
// The clock identity message: header plus a 34-byte body.
inline constexpr std::size_t kClockIdentityBodySize = 34;
inline constexpr std::size_t kClockIdentityMessageSize = kHeaderSize + kClockIdentityBodySize;
inline constexpr std::uint8_t kClockIdentityVersion = 2;

enum class PayloadType : std::uint8_t { Audio = 0, SourceClockIdentity = 1 };

void WriteBE32(std::uint8_t* out, std::uint32_t value);
std::uint32_t ReadBE32(const std::uint8_t* in);
void WriteBE64(std::uint8_t* out, std::uint64_t value);
std::uint64_t ReadBE64(const std::uint8_t* in);

class Framer {
 public:
  // The audio frame: magic DE CA FB AD, BE32(length) and the payload. The length
  // limit is not checked here: senders pass single packets.
  static std::vector<std::uint8_t> Encode(const std::uint8_t* payload, std::size_t length);
  // The same into a caller's buffer of at least length + 8 bytes (no allocation).
  static void EncodeInto(const std::uint8_t* payload, std::size_t length, std::uint8_t* out);
  // The 42-byte source clock identity message.
  static std::vector<std::uint8_t> EncodeSourceClockIdentity(const orvex::SourceClockIdentity& identity);
  // The same into a caller's buffer of at least 42 bytes (no allocation).
  static void EncodeSourceClockIdentityInto(const orvex::SourceClockIdentity& identity,
                                            std::uint8_t* out);
};

// True when data holds a whole clock identity message: at least 8 bytes, magic
// 5E AF 00 D5 and a length field equal to length - 8; body_offset is then 8.
// Version and body length are the decoder's business.
bool IsSourceClockIdentityDatagram(const std::uint8_t* data, std::size_t length,
                                   std::size_t& body_offset);

// The identity in a 34-byte body of version 2; empty for anything else.
std::optional<orvex::SourceClockIdentity> DecodeSourceClockIdentity(const std::uint8_t* body,
                                                                    std::size_t length);

class Detector {
 public:
  enum class Result { Complete = 0, Incomplete = 1, NotFound = 2 };

  // Searches data for the first valid header. Complete: a whole frame starts at
  // offset and is frame_length bytes long. Incomplete: a header (or frame) starts
  // at offset but is not yet whole. NotFound: every byte before offset (all but the
  // last three, which may begin a split magic) is garbage.
  Result Detect(const std::uint8_t* data, std::size_t length, std::size_t& offset,
                std::size_t& frame_length) const;
};

// Cuts one byte stream back into frames. Steady state allocates nothing: frame
// slots are reused and handed out by swapping vectors with the caller.
class StreamDecoder {
 public:
  void Feed(const std::uint8_t* data, std::size_t length);
  // Hands out the oldest decoded frame; false when none is waiting.
  bool TryGetFrame(std::vector<std::uint8_t>& payload, PayloadType& type);
  void Compact();
  void Reset();

 private:
  std::uint64_t read_offset_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::vector<std::uint8_t>> slots_;
  std::vector<PayloadType> slot_types_;
  std::uint64_t take_index_ = 0;
  std::uint64_t ready_count_ = 0;
};

}  // namespace TcpFramer
