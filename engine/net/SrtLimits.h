#pragma once

// What an SRT leg can carry, from its settings.

#include <cstdint>

#include "config/SrtSettingsConfig.h"

namespace orvex::srt_transport {

// The largest payload one SRT packet carries.
std::int32_t MaxSrtPacketSize(const SrtSettingsConfig& settings);
// Packets a receiver needs to rebuild one lost packet (0 without FEC).
std::int32_t FecRecoveryPackets(const SrtFecConfig& fec);
// The latency the leg runs with.
std::int32_t EffectiveLatencyMs(const SrtSettingsConfig& settings);

}  // namespace orvex::srt_transport
