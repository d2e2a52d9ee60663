#pragma once

#include <atomic>
#include <cstdint>

#include "timing/PtpWorker.h"

namespace orvex::testing {

// Steps of the process-wide PTP clock (PtpWorker::ApplyCorrection: a step, not
// time passing), all taken back when the object goes, so that the tests after
// it find the clock where they expect it. Step may be called from any thread.
class PtpClockSteps {
 public:
  PtpClockSteps() = default;
  ~PtpClockSteps() { PtpWorker::ApplyCorrection(-net_ns_.load()); }
  PtpClockSteps(const PtpClockSteps&) = delete;
  PtpClockSteps& operator=(const PtpClockSteps&) = delete;

  // Positive: the PTP time moves back.
  void Step(std::int64_t correction_ns) {
    PtpWorker::ApplyCorrection(correction_ns);
    net_ns_ += correction_ns;
  }

 private:
  std::atomic<std::int64_t> net_ns_{0};
};

}  // namespace orvex::testing
