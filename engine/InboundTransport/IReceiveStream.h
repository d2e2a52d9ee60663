#pragma once

// A receiving stream as transports see it: the transport's receive thread hands
// it every datagram or frame of its key.

#include <cstdint>
#include <memory>
#include <string>

// The audio a stream expects; all zero means no hint.
struct ReceiveFormatHint {
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t bytes_per_sample = 0;
  std::uint32_t samples_per_packet = 0;  // samples of one channel in one packet
};

class IReceiveStream {
 public:
  virtual ~IReceiveStream() = default;

  // One received packet, on the transport's receive thread. The buffer is valid
  // only during the call and may be changed in place (decryption does).
  virtual void ProcessPacket(std::uint8_t* data, std::uint32_t size) = 0;
  // A source clock identity message from a transport that separates them from
  // audio (TCP framing). Datagram transports deliver it through ProcessPacket.
  virtual void ProcessPtpIDPacket(std::uint8_t* /*data*/, std::uint32_t /*size*/) {}
  // IPv4 multicast: the only sender accepted, as an in_addr value; 0 accepts any.
  virtual std::uint32_t GetMulticastSenderFilter() const { return 0; }
  virtual ReceiveFormatHint GetReceiveFormatHint() const { return {}; }
  // IPv6 multicast: the only sender accepted, as address text; empty accepts any.
  virtual std::string GetMulticastSenderAddress() const { return {}; }
};

using IReceiveStreamPtr = std::shared_ptr<IReceiveStream>;
