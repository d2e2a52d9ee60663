#pragma once

#include <cstdint>

namespace orvex {

// Where the PTP clock and the PTP slave read the host's time: the monotonic
// clock (nanoseconds) and the wall clock (microseconds since the Unix epoch).
// The process uses the host clocks; tests install a FakePtpClockSource so that
// timeouts of seconds or minutes can be checked without waiting.
class PtpClockSource {
 public:
  virtual ~PtpClockSource() = default;
  virtual std::int64_t SteadyNowNs() const = 0;
  virtual std::int64_t SystemNowUs() const = 0;

  // The source in use (the host clocks unless one was installed).
  static const PtpClockSource& Current();
  // Installs a source for the whole process; nullptr restores the host clocks.
  // The source must outlive its installation.
  static void Install(const PtpClockSource* source);
};

}  // namespace orvex
