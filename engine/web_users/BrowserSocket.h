#pragma once

// One browser's panel websocket as the browser panel service uses it:
// thread-safe send and close, one text-message handler and one closed
// handler, and the read loop the "/ws" route runs on its worker for the
// socket's whole life. Handlers run on that worker, one at a time, with the
// handlers mutex held: once detach() returns none runs again.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/WebSocket.h"

namespace orvex::http {
struct Request;
}

class BrowserSocket {
 public:
  using MessageHandler = std::function<void(const std::string& text)>;
  using ClosedHandler = std::function<void()>;

  BrowserSocket(const orvex::http::Request& upgrade, orvex::http::WebSocketPtr socket);

  // False once the socket has closed or is closing.
  bool send(const std::string& text);
  // Closes with status 1000 and an empty reason.
  void close();
  void close(std::uint16_t code, const std::string& reason);
  bool isOpen() const;
  // The largest frame read from now on (a longer one closes the socket with 1009).
  void setMessageLimit(std::size_t bytes);
  // Bound to a signed-in session: a full panel server keeps it open.
  void setBound(bool bound);
  void onMessage(MessageHandler handler);
  void onClosed(ClosedHandler handler);
  void detach();
  // The read loop; returns when the socket has closed. stop is the panel
  // server's stopping flag: the server ends its sockets itself when it stops.
  void run(const std::atomic<bool>& stop);

  // The clock of the binary-message warning's throttle (tests give their own).
  void setClockForTests(std::function<std::chrono::steady_clock::time_point()> clock) { clock_ = std::move(clock); }

  const std::string& localAddress() const { return localAddress_; }
  const std::string& remoteAddress() const { return remoteAddress_; }

 private:
  mutable std::mutex socketMutex_;
  orvex::http::WebSocketPtr socket_;
  bool closed_ = false;
  const std::string localAddress_;
  const std::string remoteAddress_;
  // Recursive: a handler that drops the service's last reference runs its
  // destructor, which detaches this socket on the same thread.
  std::recursive_mutex handlersMutex_;
  bool detached_ = false;
  MessageHandler message_;
  ClosedHandler closedHandler_;
  // Only the read loop's thread touches these.
  std::function<std::chrono::steady_clock::time_point()> clock_ = [] { return std::chrono::steady_clock::now(); };
  std::optional<std::chrono::steady_clock::time_point> lastBinaryWarning_;
};
