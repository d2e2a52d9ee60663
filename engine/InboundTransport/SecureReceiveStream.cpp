#include "InboundTransport/SecureReceiveStream.h"

#include <cstring>

#include "stream_security/LegSecurityRegistry.h"
#include "net/TcpFramer.h"

SecureReceiveStream::SecureReceiveStream(std::shared_ptr<IReceiveStream> inner, std::shared_ptr<LegSecurity> leg)
    : inner_(std::move(inner)), leg_(std::move(leg)) {}

std::uint32_t SecureReceiveStream::OpenPacket(LegSecurity& leg, std::uint8_t* data, std::uint32_t length) {
  const std::size_t opened = leg.cipher().Open(data, length);
  if (opened == 0) {
    leg.packets_undecryptable.fetch_add(1, std::memory_order_relaxed);
    // Only a packet under a key the leg lacks asks for one. A repeated or
    // damaged packet under a key it holds (the network duplicating a stream,
    // a packet arriving too late, a replay) opens no better with a new key:
    // asking would rekey the stream, or refetch its group keys, every second
    // for as long as such packets come. The key id is in the clear part,
    // which a failed open leaves as it was.
    if (leg.method() == 2 && !leg.key_ring().HoldsKeyOf(data, length))
      LegSecurityRegistry::Instance().KeyWanted(leg);
    return 0;
  }
  if (opened >= 12 && data[0] == 0x5E && data[1] == 0xAF && data[2] == 0x00 && data[3] == 0xD6) {
    // A sealed clock identity message: back into the clear 42-byte form.
    if (TcpFramer::ReadBE32(data + 4) != opened - 12) {
      leg.packets_undecryptable.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    data[3] = 0xD5;
    std::memmove(data + 8, data + 12, opened - 12);
    return static_cast<std::uint32_t>(opened - 4);
  }
  return static_cast<std::uint32_t>(opened);
}

bool SecureReceiveStream::Deliver(std::uint8_t* data, std::uint32_t size) {
  const std::uint32_t opened = OpenPacket(*leg_, data, size);
  if (opened == 0) return false;
  inner_->ProcessPacket(data, opened);
  return true;
}

void SecureReceiveStream::ProcessPacket(std::uint8_t* data, std::uint32_t size) { Deliver(data, size); }

void SecureReceiveStream::ProcessPtpIDPacket(std::uint8_t* /*data*/, std::uint32_t /*size*/) {
  leg_->packets_undecryptable.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<IReceiveStream> SecureReceiver(std::shared_ptr<IReceiveStream> stream,
                                               const std::shared_ptr<LegSecurity>& leg) {
  if (!stream || !leg) return stream;
  return std::make_shared<SecureReceiveStream>(std::move(stream), leg);
}
