#pragma once

// Opens every packet of one encrypted receive leg before the real stream, in
// the transport's buffer, on the transport's receive thread (no lock). Packets
// that do not open are counted, never logged; on an ML-KEM leg they also ask
// the key exchange for a key (at most once a second).

#include <memory>

#include "InboundTransport/IReceiveStream.h"
#include "stream_security/LegSecurity.h"

class SecureReceiveStream : public IReceiveStream {
 public:
  SecureReceiveStream(std::shared_ptr<IReceiveStream> inner, std::shared_ptr<LegSecurity> leg);

  void ProcessPacket(std::uint8_t* data, std::uint32_t size) override;
  // A clear clock identity message on a secured leg is refused and counted.
  void ProcessPtpIDPacket(std::uint8_t* data, std::uint32_t size) override;
  std::uint32_t GetMulticastSenderFilter() const override { return inner_->GetMulticastSenderFilter(); }
  ReceiveFormatHint GetReceiveFormatHint() const override { return inner_->GetReceiveFormatHint(); }
  std::string GetMulticastSenderAddress() const override { return inner_->GetMulticastSenderAddress(); }

  // Opens in place; the clear length now in the buffer (a sealed clock
  // identity message becomes the 42-byte clear message), or 0 to drop.
  static std::uint32_t OpenPacket(LegSecurity& leg, std::uint8_t* data, std::uint32_t length);
  // Opens and delivers; whether the packet opened.
  bool Deliver(std::uint8_t* data, std::uint32_t size);

  const std::shared_ptr<LegSecurity>& leg() const { return leg_; }
  const std::shared_ptr<IReceiveStream>& inner() const { return inner_; }

 private:
  std::shared_ptr<IReceiveStream> inner_;
  std::shared_ptr<LegSecurity> leg_;
};

// The stream wrapped for the leg, or the stream itself when either is empty.
std::shared_ptr<IReceiveStream> SecureReceiver(std::shared_ptr<IReceiveStream> stream,
                                               const std::shared_ptr<LegSecurity>& leg);
