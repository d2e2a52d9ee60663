// Feeds arbitrary frames to the gPTP parsers and to the gPTP port. The first
// byte picks the port's priority1 (odd: may become grandmaster); then the
// input is a sequence of records
//   [flags] [length] [length bytes]
// where each record's bytes are one received Ethernet frame (flags bit 7 adds
// 256 to the length, bit 0 puts a VLAN tag-free gPTP Ethernet header in front
// of the bytes) and bits 1..6 advance the clocks by that many times 50 ms
// before the frame is handled, so one input can walk Announce, Sync,
// Follow_Up and the peer-delay exchange through their timers. Every frame is
// copied into a buffer of exactly its length, so a read past its end is
// caught by AddressSanitizer.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "logging/Logging.h"
#include "timing/FakeGptpSocket.h"
#include "timing/GptpMessage.h"
#include "timing/GptpWorker.h"
#include "timing/PtpAnnounce.h"

namespace {

std::atomic<std::int64_t> fuzz_steady_ns{1'000'000'000'000};
std::atomic<std::int64_t> fuzz_wall_ns{1'700'000'000'000'000'000};

void ParseAlone(const std::uint8_t* data, std::size_t size) {
  (void)orvex::gptp::ParseHeader(data, size);
  (void)orvex::gptp::ParseTimestampAt(data, size, 34);
  (void)orvex::gptp::ParsePortIdentityAt(data, size, 44);
  (void)orvex::gptp::ParseAnnounce(data, size);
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
  {
    std::vector<std::uint8_t> whole(data, data + size);
    ParseAlone(whole.data(), whole.size());
  }
  if (size == 0) return 0;

  auto state = std::make_shared<orvex::FakeGptpSocket::State>();
  state->wall_ns = [] { return fuzz_wall_ns.load(); };
  orvex::GptpWorker worker([state] { return std::make_unique<orvex::FakeGptpSocket>(state); },
                           orvex::GptpWorker::Clocks{[] { return fuzz_steady_ns.load(); },
                                                     [] { return fuzz_wall_ns.load(); },
                                                     [] { return fuzz_wall_ns.load() + 37'000'000'000; }},
                           false);
  orvex::GptpConfig config;
  config.interface_name = "fuzz0";
  config.priority1 = (data[0] & 1) ? 100 : 255;
  std::string error;
  if (!worker.Start(config, error)) return 0;

  const std::uint8_t ethernet[14] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E, 0x02, 0x00,
                                     0x00, 0x00, 0x00, 0x09, 0x88, 0xF7};
  std::size_t at = 1;
  while (at + 2 <= size) {
    const std::uint8_t flags = data[at];
    const std::size_t length = data[at + 1] + ((flags & 0x80) ? 256u : 0u);
    at += 2;
    const std::size_t take = length < size - at ? length : size - at;
    std::vector<std::uint8_t> frame;
    if (flags & 0x01) frame.assign(ethernet, ethernet + sizeof ethernet);
    frame.insert(frame.end(), data + at, data + at + take);
    at += take;
    const std::int64_t step = static_cast<std::int64_t>((flags >> 1) & 0x3F) * 50'000'000;
    fuzz_steady_ns += step;
    fuzz_wall_ns += step;
    state->Deliver(frame, fuzz_wall_ns.load());
    worker.RunOnce(0);
    if (frame.size() > 14) ParseAlone(frame.data() + 14, frame.size() - 14);
    (void)state->TakeSent();
  }
  std::int64_t now = 0;
  (void)worker.Now(now);
  (void)worker.Snapshot();
  worker.Stop();
  return 0;
}
