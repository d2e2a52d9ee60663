// Feeds arbitrary datagrams to the PTP message parsers and to the PTP slave's
// receive paths. The input is a sequence of records
//   [flags] [length] [length bytes]
// where flags bit 0 picks the event (Sync) or general socket, bit 1 runs a
// maintenance pass, and bits 2..7 advance the clock by that many times 100 ms,
// so a single input can walk Sync, Follow_Up, Announce and Delay_Resp in turn.
// Every datagram is copied into a buffer of exactly its length, so a read past
// its end is caught by AddressSanitizer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "logging/Logging.h"
#include "timing/FakePtpClockSource.h"
#include "timing/FakePtpSockets.h"
#include "timing/PtpAnnounce.h"
#include "timing/PtpMessage.h"
#include "timing/PtpWorker.h"

namespace {

void ParseAlone(const std::uint8_t* data, std::size_t size) {
  (void)orvex::ptp::ParseHeader(data, size);
  (void)orvex::ptp::ParseTimestamp(data, size);
  (void)orvex::ptp::ParseRequestingPortIdentity(data, size);
  (void)orvex::PtpAnnounce::Parse(data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    orvex::log::InitializeLog();
    orvex::log::SetMinLogLevel(orvex::log::LogSeverity::kFatal);
    orvex::log::SetStderrThreshold(orvex::log::LogSeverity::kFatal);
    return true;
  }();
  (void)quiet;
  static orvex::FakePtpClockSource clock;

  {
    std::vector<std::uint8_t> whole(data, data + size);
    ParseAlone(whole.data(), whole.size());
  }

  auto state = std::make_shared<orvex::FakePtpSockets::State>();
  PtpWorker worker(
      [state](const orvex::PtpSocketConfig&) -> std::unique_ptr<orvex::PtpSockets> {
        return std::make_unique<orvex::FakePtpSockets>(state);
      },
      false);
  worker.Start("", 0, 0, false, 8, 50051, false);

  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t flags = data[at];
    const std::size_t length = data[at + 1] + ((flags & 0x80) ? 256u : 0u);
    at += 2;
    const std::size_t take = length < size - at ? length : size - at;
    std::vector<std::uint8_t> datagram(data + at, data + at + take);
    at += take;
    clock.Advance(static_cast<std::int64_t>((flags >> 2) & 0x1F) * 100'000'000);
    if (flags & 0x01) {
      worker.HandleEventDatagram(datagram.data(), datagram.size(), PtpWorker::GetPtpTime());
    } else {
      worker.HandleGeneralDatagram(datagram.data(), datagram.size());
    }
    if (flags & 0x02) worker.MaintenanceTick(clock.SteadyNowNs());
    ParseAlone(datagram.data(), datagram.size());
  }
  worker.Stop();
  return 0;
}
