/*
 * Judges AVB stream settings and derives the values that follow from the SR class and the sample
 * rate. validation_error looks at the settings alone; the sample rate is judged apart by
 * AafRateProblem, through the same code table that both NSR conversions use. The class helpers
 * take every value but 1 as class A, so a class of 2 is caught only by validation_error.
 */
#include "common/AvbSettingsConfig.h"

#include <iterator>

namespace orvex::avb {

namespace {

// Index = NSR code; 0 and 11-15 have no rate.
constexpr std::uint32_t kNsrRates[] = {0, 8000, 16000, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 24000};

}  // namespace

std::string AvbSettingsConfig::validation_error(bool listener) const {
  if (listener && stream_id == 0) return "AVB listener needs the talker's stream_id";
  if (!destination_mac_problem.empty()) return destination_mac_problem;
  if (sr_class > 1) return "AVB sr_class " + std::to_string(sr_class) + " is not class A (0) or B (1)";
  // IEEE 802.1Q reserves VLAN id 4095, and its priority field below has three bits.
  if (vlan_id > 4094) return "AVB vlan_id " + std::to_string(vlan_id) + " is outside 0-4094";
  if (vlan_priority > 7) return "AVB vlan_pcp " + std::to_string(vlan_priority) + " is outside 0-7";
  if (container_bits != 0 && container_bits != 16 && container_bits != 24 && container_bits != 32)
    return "AVB container_bits must be 0, 16, 24 or 32";
  if (max_transit_time_us > kMaxTransitTimeUs)
    return "AVB max_transit_time_us " + std::to_string(max_transit_time_us) + " is over " +
           std::to_string(kMaxTransitTimeUs) + ", the reach of AVTP's 32-bit presentation times";
  return {};
}

std::uint32_t ClassIntervalMicroseconds(std::uint32_t sr_class) { return sr_class == 1 ? 250 : 125; }

std::uint8_t DefaultPriority(std::uint32_t sr_class) { return sr_class == 1 ? 2 : 3; }

std::uint8_t SrClassId(std::uint32_t sr_class) { return sr_class == 1 ? 5 : 6; }

std::uint32_t DefaultMaxTransitTimeMicroseconds(std::uint32_t sr_class) { return sr_class == 1 ? 50000 : 2000; }

std::optional<std::uint32_t> SamplesPerClassInterval(std::uint32_t sample_rate, std::uint32_t sr_class) {
  // The product is 64 bits wide so that a high rate cannot wrap. In class A, 48000 x 125 = 6000000
  // gives 6 samples, while 44100 x 125 = 5512500 leaves a remainder and gives nothing.
  const std::uint64_t product = std::uint64_t{sample_rate} * ClassIntervalMicroseconds(sr_class);
  if (sample_rate == 0 || product % 1000000 != 0) return std::nullopt;
  return static_cast<std::uint32_t>(product / 1000000);
}

std::uint8_t NsrFromSampleRate(std::uint32_t rate) {
  // Starts at 1 so that a rate of 0 matches no entry and gets 0, the answer for no code.
  for (std::uint8_t code = 1; code < std::size(kNsrRates); ++code) {
    if (kNsrRates[code] == rate) return code;
  }
  return 0;
}

std::string AafRateProblem(std::uint32_t sample_rate) {
  if (NsrFromSampleRate(sample_rate) != 0) return {};
  return "sample rate " + std::to_string(sample_rate) +
         " has no AAF rate code; AVB carries 8000, 16000, 24000, 32000, 44100, 48000, 88200, 96000, 176400 or "
         "192000 Hz";
}

std::optional<std::uint32_t> SampleRateFromNsr(std::uint8_t nsr) {
  // Codes from 11 up would read past the table's end.
  if (nsr == 0 || nsr >= std::size(kNsrRates)) return std::nullopt;
  return kNsrRates[nsr];
}

}  // namespace orvex::avb
