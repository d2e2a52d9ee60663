#pragma once

// A bound on what an HTTP client reads of a reply before its headers end.
// cpp-httplib reads the status line and the header lines without a limit of
// its own, each header into its map, so a server that answers one header
// line after another without end (or one endless line) had the caller's
// memory grow by hundreds of megabytes a second until the exchange's
// deadline. The bound watches the socket the client connects with: what the
// client has read off it (the bytes received less those still queued) is
// looked at by the exchange's deadline watch, which stops the client once the
// head has passed the bound. The exchange's thread gives the client
// `SocketOptions()` before it sends and calls `HeadDone()` when the reply's
// headers have come; the watch thread calls `Overrun()`.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace orvex {

class ReplyHeadBound {
 public:
  // What a reply's head may take: far above the few kilobytes servers send,
  // and small enough that a head of the shortest header lines stays a few
  // tens of megabytes in the client's map.
  static constexpr std::uint64_t kMostHeadBytes = 1 << 20;

  explicit ReplyHeadBound(std::uint64_t most = kMostHeadBytes);
  ~ReplyHeadBound();
  ReplyHeadBound(const ReplyHeadBound&) = delete;
  ReplyHeadBound& operator=(const ReplyHeadBound&) = delete;

  // For the client's set_socket_options: keeps a duplicate of each socket it
  // connects with (the last one counts), closed when the bound goes.
  std::function<void(int)> SocketOptions();
  void HeadDone() { head_done_.store(true, std::memory_order_release); }
  // Whether the client has read more than the bound off the socket before
  // the reply's headers came (it stays so once it was).
  bool Overrun();
  bool overran() const { return overran_.load(std::memory_order_acquire); }
  // The error text of an exchange whose reply's head passed a bound of most bytes.
  static std::string OverrunText(std::uint64_t most = kMostHeadBytes);

 private:
  const std::uint64_t most_;
  std::mutex mutex_;
  int socket_ = -1;
  std::atomic<bool> head_done_{false};
  std::atomic<bool> overran_{false};
};

}  // namespace orvex
