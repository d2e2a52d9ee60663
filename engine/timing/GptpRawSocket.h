#pragma once

#include "net/RawEthernetSocket.h"
#include "timing/GptpSocket.h"

namespace orvex {

// The gPTP port's socket in the engine: a RawEthernetSocket, call for call.
class GptpRawSocket final : public GptpSocket {
 public:
  bool Open(const std::string& interface_name, std::uint16_t ethertype, std::string& error) override;
  void Close() override;
  bool AddMulticast(const Mac& mac) override;
  bool Send(const std::uint8_t* data, std::size_t length) override;
  bool SendTimestamped(const std::uint8_t* data, std::size_t length, std::int64_t& sent_ns) override;
  int Receive(std::uint8_t* buffer, std::size_t capacity, std::int64_t* received_ns, int timeout_ms) override;
  Recovery Recover() override;
  LinkCheck CheckLink() const override;
  bool EnableTimestamping(bool enable) override;
  std::string timestamping_mode() const override;
  Mac mac() const override;
  std::string last_error() const override;

 private:
  RawEthernetSocket socket_;
};

}  // namespace orvex
