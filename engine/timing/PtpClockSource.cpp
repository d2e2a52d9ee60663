/*
 * Supplies the process-wide time source: the host clocks, or whatever Install has put in their
 * place. Current looks the pointer up on each call, so a reference kept by a caller does not
 * follow a later Install.
 */
#include "timing/PtpClockSource.h"

#include <atomic>
#include <chrono>

namespace orvex {
namespace {

class HostClockSource final : public PtpClockSource {
 public:
  std::int64_t SteadyNowNs() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::int64_t SystemNowUs() const override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

const HostClockSource kHostClock;
std::atomic<const PtpClockSource*> g_installed{nullptr};

}  // namespace

const PtpClockSource& PtpClockSource::Current() {
  // Acquire pairs with the release in Install: whoever sees the pointer also sees the source's
  // finished construction.
  const PtpClockSource* source = g_installed.load(std::memory_order_acquire);
  return source ? *source : kHostClock;
}

void PtpClockSource::Install(const PtpClockSource* source) {
  g_installed.store(source, std::memory_order_release);
}

}  // namespace orvex
