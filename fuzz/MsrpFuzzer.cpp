// Feeds arbitrary PDUs to the MSRP and MVRP decoders and, behind an Ethernet
// header, to the MSRP participant's receive path (with a talker and a listener
// declared, so that registrations, refusals and leave-alls are all reached).
// What decodes is encoded again, in the runs the participant sends, and must
// decode to as many attributes. The input is copied into a buffer of exactly
// its length, so a read past its end is caught by AddressSanitizer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "avb/MsrpCodec.h"
#include "avb/MsrpParticipant.h"
#include "logging/Logging.h"

namespace {

using namespace orvex::avb;

MsrpParticipant& Participant() {
  static MsrpParticipant* participant = [] {
    auto* p = new MsrpParticipant("fuzz0", [] { return MsrpParticipant::Clock::time_point{}; });
    TalkerInfo talker;
    talker.stream_id = 1;
    p->DeclareTalker(talker, kSrClassA);
    p->DeclareListener(2, 2, kSrClassB);
    return p;
  }();
  return *participant;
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
  const std::vector<std::uint8_t> pdu(data, data + size);
  // Re-encoded as the participant sends them: cut into runs that fit a PDU
  // (a vector of thousands of values decodes to more attributes than one
  // PDU holds written one by one).
  if (const auto msrp = DecodeMsrp(pdu.data(), pdu.size())) {
    std::size_t count = 0;
    for (const auto& run : SplitMsrp(msrp->attributes, MsrpParticipant::kMaxPduBytes)) {
      const std::vector<std::uint8_t> again = EncodeMsrp(run, false);
      const auto decoded = DecodeMsrp(again.data(), again.size());
      if (!decoded || decoded->attributes.size() != run.size()) std::abort();
      count += run.size();
    }
    if (count != msrp->attributes.size()) std::abort();
  }
  if (const auto mvrp = DecodeMvrp(pdu.data(), pdu.size())) {
    std::size_t count = 0;
    for (const auto& run : SplitMvrp(mvrp->attributes, MsrpParticipant::kMaxPduBytes)) {
      const std::vector<std::uint8_t> again = EncodeMvrp(run, false);
      const auto decoded = DecodeMvrp(again.data(), again.size());
      if (!decoded || decoded->attributes.size() != run.size()) std::abort();
      count += run.size();
    }
    if (count != mvrp->attributes.size()) std::abort();
  }

  std::vector<std::uint8_t> frame(14 + size);
  const std::uint8_t header[14] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E, 0x02, 0, 0, 0, 0, 1, 0x22, 0xEA};
  std::memcpy(frame.data(), header, sizeof(header));
  if (size) std::memcpy(frame.data() + 14, data, size);
  static std::int64_t step = 0;
  Participant().HandleMsrp(frame.data(), frame.size(),
                           MsrpParticipant::Clock::time_point{} + std::chrono::milliseconds(step += 100));
  (void)Participant().TalkerStatus(1);
  (void)Participant().ListenerStatus(2);
  return 0;
}
