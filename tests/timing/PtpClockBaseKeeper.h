#pragma once

// Puts the process-wide PTP clock back where a case found it. The clock's
// base (its reference instant, offset and epoch) lives as long as the test
// program, and a case that corrects or steps it would hand the next case a
// clock whose time, read at the same fake steady instant, has moved (a
// sub-second part where the next case expects whole seconds). Constructed
// after the case's fake clock source and destroyed after its worker stopped,
// it corrects the clock so that the steady instant it was built at reads the
// same PTP time again. The epoch only rises; cases compare epochs relative to
// what they read first.

#include <cstdint>

#include "timing/PtpWorker.h"

namespace orvex::test {

class PtpClockBaseKeeper {
 public:
  explicit PtpClockBaseKeeper(std::int64_t steady_ns)
      : steady_ns_(steady_ns), time_ns_(PtpWorker::PtpTimeAt(steady_ns).totalNanoseconds()) {}
  ~PtpClockBaseKeeper() {
    // A correction c moves the clock's time back by c.
    const std::int64_t moved = PtpWorker::PtpTimeAt(steady_ns_).totalNanoseconds() - time_ns_;
    if (moved != 0) PtpWorker::ApplyCorrection(moved);
  }
  PtpClockBaseKeeper(const PtpClockBaseKeeper&) = delete;
  PtpClockBaseKeeper& operator=(const PtpClockBaseKeeper&) = delete;

 private:
  const std::int64_t steady_ns_;
  const std::int64_t time_ns_;
};

}  // namespace orvex::test
