#pragma once

// The intercom heard from its members' side: what a member hears is decoded
// from its listen stream and judged by the two tones in it.

#include <chrono>
#include <string>
#include <vector>

#include "partylines/RtpMember.h"

namespace orvex::testing {

constexpr double kToneA = 500.0;
constexpr double kToneB = 1250.0;
// A tone of RtpMember::kToneAmplitude routed at 0 dB is far above this; a
// tone not routed is far below kAbsent.
constexpr double kPresent = 0.15;
constexpr double kAbsent = 0.02;

struct Heard {
  double a = 0.0;
  double b = 0.0;
  std::string describe() const { return "A " + std::to_string(a) + ", B " + std::to_string(b); }
};

// Listens in 100 ms windows until the member hears A and B as wanted (true:
// present, false: absent) or the time is up; the last window's levels.
inline bool HearsAsWanted(RtpMember& member, bool want_a, bool want_b, Heard& heard,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = RtpMember::Clock::now() + limit;
  constexpr std::size_t kWindow = RtpMember::kRate / 10;
  do {
    const auto samples = member.HeardSince(RtpMember::Clock::now(), kWindow, std::chrono::seconds(2));
    if (samples.size() < kWindow) continue;
    heard = {RtpMember::Amplitude(samples, kToneA), RtpMember::Amplitude(samples, kToneB)};
    const bool a_ok = want_a ? heard.a > kPresent : heard.a < kAbsent;
    const bool b_ok = want_b ? heard.b > kPresent : heard.b < kAbsent;
    if (a_ok && b_ok) return true;
  } while (RtpMember::Clock::now() < end);
  return false;
}

}  // namespace orvex::testing
