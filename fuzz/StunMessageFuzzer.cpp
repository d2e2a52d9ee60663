// Feeds arbitrary datagrams to the STUN reader and every check the shared
// WebRTC port makes of a binding request, and to the port's sorting by
// first byte. Each input is copied into a buffer of exactly its size.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "webrtc/PacketKind.h"
#include "webrtc/StunMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> datagram(data, data + size);
  (void)orvex::rtc::ClassifyPacket(datagram);
  const auto message = orvex::rtc::StunMessage::Parse(datagram);
  if (!message) return 0;
  static const std::uint8_t kPassword[] = "VOkJxbRl1RmTxUk/WvJxBt";
  (void)message->username();
  (void)message->fingerprintMatches();
  (void)message->integrityMatches({kPassword, sizeof kPassword - 1});
  (void)message->mappedAddress();
  std::uint8_t answer[256];
  orvex::rtc::StunWriter writer(answer, orvex::rtc::stun::kBindingSuccess, message->transactionId());
  writer.addXorAddress(message->mappedAddress());
  writer.addIntegrity({kPassword, sizeof kPassword - 1});
  writer.addFingerprint();
  (void)writer.finish();
  return 0;
}
