#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/RawEthernetSocket.h"

namespace orvex {

// The raw Ethernet socket as the gPTP port uses it: whole frames of one
// ethertype on one interface. GptpRawSocket is the engine's (over
// net/RawEthernetSocket); FakeGptpSocket lets tests play the link. The calls
// and their results are those of RawEthernetSocket: Receive is called by one
// thread, Send and SendTimestamped by any; timestamps are on the system clock.
class GptpSocket {
 public:
  using Mac = std::array<std::uint8_t, 6>;
  using Recovery = RawEthernetSocket::Recovery;
  using LinkCheck = RawEthernetSocket::LinkCheck;

  virtual ~GptpSocket() = default;
  virtual bool Open(const std::string& interface_name, std::uint16_t ethertype, std::string& error) = 0;
  virtual void Close() = 0;
  virtual bool AddMulticast(const Mac& mac) = 0;
  virtual bool Send(const std::uint8_t* data, std::size_t length) = 0;
  // sent_ns: the system clock read right before the write.
  virtual bool SendTimestamped(const std::uint8_t* data, std::size_t length, std::int64_t& sent_ns) = 0;
  // The frame's length, 0 when nothing came within the time-out, -1 on error.
  virtual int Receive(std::uint8_t* buffer, std::size_t capacity, std::int64_t* received_ns, int timeout_ms) = 0;
  // After a failed receive or send, by the thread that receives: whether
  // frames can come and go again, the socket opened anew on an interface
  // removed and made again under its name.
  virtual Recovery Recover() = 0;
  // Whether the bound interface can carry frames now (down, no carrier or
  // gone, it cannot), from any thread.
  virtual LinkCheck CheckLink() const = 0;
  virtual bool EnableTimestamping(bool enable) = 0;
  // "hardware", "kernel software" or "user space".
  virtual std::string timestamping_mode() const = 0;
  virtual Mac mac() const = 0;
  virtual std::string last_error() const = 0;
};

using GptpSocketPtr = std::unique_ptr<GptpSocket>;
using GptpSocketFactory = std::function<GptpSocketPtr()>;

}  // namespace orvex
