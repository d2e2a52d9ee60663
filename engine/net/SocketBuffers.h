#pragma once

// Sizing of media socket buffers. Senders and receivers ask for 8 MiB; the host
// may grant less, which callers report as "clamped".

#include <optional>
#include <string>

namespace orvex {

// Buffer size every media socket asks for: room for bursts while a stream is busy.
inline constexpr int kMediaSocketBufferBytes = 8388608;

// The outcome of sizing a TCP socket buffer.
struct TcpSocketBufferSizing {
  // True when the size was requested on the socket, false when left to the host's autotuning.
  bool is_explicit = true;
  // The size the system reports (explicit), or the autotuning ceiling; absent when unreadable.
  std::optional<int> size;
  // The host's maximum for explicit sizes, when it was read.
  std::optional<int> host_limit;
};

// Raises option (SO_SNDBUF or SO_RCVBUF) towards wanted and answers the size the
// socket has afterwards, in the terms of the request (on Linux half what the
// system reports, which counts its own bookkeeping twice over); nothing when
// the size cannot be read. Never lowers it.
std::optional<int> raiseSocketBuffer(int socket, int option, int wanted);

// Explicit sizing of a TCP socket buffer.
TcpSocketBufferSizing sizeTcpSocketBuffer(int socket, int option, int wanted);

// The one-line text the TCP transports log once per process about a sizing.
std::string describeTcpSocketBuffer(const TcpSocketBufferSizing& sizing, int option, int requested);

}  // namespace orvex
