// Feeds arbitrary compound packets to the RTCP reader with every visitor set.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "webrtc/Rtcp.h"

// Parses a copy of the input once and adds a field from each callback to a running sum, so the
// values handed to the visitor are really read.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A heap copy of exactly the input's length lets AddressSanitizer catch a read past the packet's
  // end.
  const std::vector<std::uint8_t> packet(data, data + size);
  std::uint64_t seen = 0;
  orvex::rtc::rtcp::Visitor visitor;
  visitor.senderReport = [&](const orvex::rtc::rtcp::SenderInfo& info) { seen += info.packetCount; };
  visitor.reportBlock = [&](std::uint32_t, const orvex::rtc::rtcp::ReportBlock& block) { seen += block.jitter; };
  visitor.nack = [&](std::uint32_t, std::uint16_t sequence) { seen += sequence; };
  visitor.pictureLoss = [&](std::uint32_t ssrc) { seen += ssrc; };
  visitor.bye = [&](std::uint32_t ssrc) { seen += ssrc; };
  (void)orvex::rtc::rtcp::Parse(packet, visitor);
  return seen == 1 ? 1 : 0;
}
