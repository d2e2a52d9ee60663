#include "common/ReplyHeadBound.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace orvex {

namespace {

// What has been read off a TCP socket: the bytes it received less those its
// queue still holds. None when the socket tells neither.
bool BytesRead(int socket, std::uint64_t& read) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return false;
  int queued = 0;
  if (::ioctl(socket, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
  const std::uint64_t received = info.tcpi_bytes_received;
  read = received > static_cast<std::uint64_t>(queued) ? received - static_cast<std::uint64_t>(queued) : 0;
  return true;
}

}  // namespace

ReplyHeadBound::ReplyHeadBound(std::uint64_t most) : most_(most) {}

std::string ReplyHeadBound::OverrunText(std::uint64_t most) {
  return "the reply's head passed " + std::to_string(most) + " bytes before its headers ended";
}

ReplyHeadBound::~ReplyHeadBound() {
  if (socket_ >= 0) ::close(socket_);
}

std::function<void(int)> ReplyHeadBound::SocketOptions() {
  return [this](int socket) {
    // Not handed to a program the engine starts meanwhile.
    const int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    std::lock_guard hold(mutex_);
    if (socket_ >= 0) ::close(socket_);
    socket_ = copy;
  };
}

bool ReplyHeadBound::Overrun() {
  if (overran_.load(std::memory_order_acquire)) return true;
  if (head_done_.load(std::memory_order_acquire)) return false;
  std::uint64_t read = 0;
  {
    std::lock_guard hold(mutex_);
    if (socket_ < 0 || !BytesRead(socket_, read)) return false;
  }
  if (read <= most_) return false;
  overran_.store(true, std::memory_order_release);
  return true;
}

}  // namespace orvex
