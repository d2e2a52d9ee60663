/*
 * Turns a raw Announce datagram into a PtpAnnounce and ranks two of them for master selection.
 * Parse checks pointer, length and message type before it copies the fixed offsets.
 * ComparePtpAnnounce then goes through the fields in order of weight, and the first difference
 * decides.
 */
#include "timing/PtpAnnounce.h"

#include <algorithm>

#include "timing/PtpMessage.h"

namespace orvex {

std::optional<PtpAnnounce> PtpAnnounce::Parse(const std::uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr || length < ptp::kAnnounceLength) return std::nullopt;
  if ((bytes[0] & 0x0F) != ptp::kAnnounce) return std::nullopt;
  PtpAnnounce announce;
  std::copy_n(bytes + 20, 10, announce.source_port_identity.begin());
  announce.log_message_interval = static_cast<std::int8_t>(bytes[33]);
  announce.priority1 = bytes[47];
  announce.clock_class = bytes[48];
  announce.clock_accuracy = bytes[49];
  announce.offset_scaled_log_variance = ptp::ReadBe16(bytes + 50);
  announce.priority2 = bytes[52];
  std::copy_n(bytes + 53, 8, announce.grandmaster_identity.begin());
  announce.steps_removed = ptp::ReadBe16(bytes + 61);
  return announce;
}

namespace {
// Needs only operator<, so the same helper ranks integers and identity arrays.
template <typename T>
int Order(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}
}  // namespace

int ComparePtpAnnounce(const PtpAnnounce& a, const PtpAnnounce& b) {
  if (a.grandmaster_identity == b.grandmaster_identity) {
    // With one grandmaster behind both, only the path counts: 1 step removed beats 2, whatever the
    // priorities say.
    if (int c = Order(a.steps_removed, b.steps_removed)) return c;
    // std::array compares its unsigned bytes lexicographically.
    return Order(a.source_port_identity, b.source_port_identity);
  }
  // Lower wins: priority1 127 beats 128 even with a worse clock_class.
  if (int c = Order(a.priority1, b.priority1)) return c;
  if (int c = Order(a.clock_class, b.clock_class)) return c;
  if (int c = Order(a.clock_accuracy, b.clock_accuracy)) return c;
  if (int c = Order(a.offset_scaled_log_variance, b.offset_scaled_log_variance)) return c;
  if (int c = Order(a.priority2, b.priority2)) return c;
  return Order(a.grandmaster_identity, b.grandmaster_identity);
}

}  // namespace orvex
