#pragma once

#include <cstdint>

// The payload format code that streams store and pass to the converter with
// every call. 257 is unassigned; every value not listed is refused.
enum AudioPayloadFormat : std::uint64_t {
  kPayloadL16 = 2,
  kPayloadL24 = 4,
  kPayloadOpus = 256,
  kPayloadG711Ulaw = 258,
  kPayloadG711Alaw = 259,
  kPayloadWavPack = 260,
};
