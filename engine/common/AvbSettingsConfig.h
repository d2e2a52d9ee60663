#pragma once

// The AVB settings of a stream endpoint (IEEE 1722 stream id, destination MAC,
// VLAN, SR class, interface, transit time, reservation, container bits).

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace orvex::avb {

struct AvbSettingsConfig {
  std::uint64_t stream_id = 0;
  std::array<std::uint8_t, 6> destination_mac{};
  // Why the destination MAC that was given is no address (bytes of another
  // length than six from the API, a text that does not parse from a stored
  // file), or empty: such a MAC is refused, not taken as "the default".
  std::string destination_mac_problem;
  // The stored text of such a MAC, written back as it was: saved as the
  // all-zero MAC, a stream refused for it would run on the default
  // destination from the next start, its refusal gone with the text.
  std::string destination_mac_text;
  // These four keep the whole range of the API's unsigned 32-bit fields, so
  // that a value is judged (and named in a refusal) as given, whichever path
  // brought it: a stored VLAN id of 65538 is refused as such, not run as 2.
  std::uint32_t vlan_id = 0;
  std::uint32_t vlan_priority = 0;
  // 0 class A, 1 class B; kept as given so that another value is refused
  // from a stored file as from the API, not run (and saved back) as class A.
  std::uint32_t sr_class = 0;
  std::string interface_name;
  std::uint32_t max_transit_time_us = 0;
  // The presentation time travels as nanoseconds modulo 2^32, so a listener
  // places it only while it lies less than half that span (2.147 s) ahead.
  static constexpr std::uint32_t kMaxTransitTimeUs = 2'147'483;
  bool reservation_enabled = true;
  std::uint32_t container_bits = 0;

  // The first problem of the settings themselves, empty when usable; a
  // listener must name the talker's stream.
  std::string validation_error(bool listener) const;

  friend bool operator==(const AvbSettingsConfig&, const AvbSettingsConfig&) = default;
};

// SR class 0 is class A (125 us interval, priority 3, class id 6, 2000 us
// default transit), 1 class B (250 us, priority 2, id 5, 50000 us).
constexpr std::uint8_t kSrClassA = 0;
constexpr std::uint8_t kSrClassB = 1;
std::uint32_t ClassIntervalMicroseconds(std::uint32_t sr_class);
std::uint8_t DefaultPriority(std::uint32_t sr_class);
std::uint8_t SrClassId(std::uint32_t sr_class);
std::uint32_t DefaultMaxTransitTimeMicroseconds(std::uint32_t sr_class);
// rate x interval / 1000000 samples; nothing when that is not whole or the rate is 0.
std::optional<std::uint32_t> SamplesPerClassInterval(std::uint32_t sample_rate, std::uint32_t sr_class);
// AAF's nominal sample rate codes, 1 (8000 Hz) to 10 (24000 Hz); 0 for a rate
// without one. An AAF header names its rate only by them: a stream at another
// rate (64000 Hz, say) has frames no listener can read.
std::uint8_t NsrFromSampleRate(std::uint32_t rate);
std::optional<std::uint32_t> SampleRateFromNsr(std::uint8_t nsr);
// Why an AVB stream cannot run at the rate (it has no code), empty when it can.
std::string AafRateProblem(std::uint32_t sample_rate);

}  // namespace orvex::avb
