#pragma once

// One accepted server websocket. The route that accepted it runs it on its own
// worker thread: run() reads messages until the socket ends; send() and
// close() may be called from any thread, also after the end (then they do
// nothing). The server pings the peer at its ping interval and closes the
// socket with status 1001 when the peer leaves its limit of pings unanswered.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvex::http {

class WebSocket {
 public:
  using TextHandler = std::function<void(const std::string& text)>;
  using BinaryHandler = std::function<void(std::size_t bytes)>;
  virtual ~WebSocket() = default;

  // Reads until the socket has closed; each text message goes to onText on
  // this thread; a binary message is dropped, told (by its size) to the
  // binary handler when one was set before. Returns once, at the end.
  virtual void run(const TextHandler& onText) = 0;
  virtual void setBinaryHandler(BinaryHandler) {}
  // Queues one text message.
  virtual void send(std::string text) = 0;
  // Queues text messages that leave together, in one piece of the byte
  // stream where the transport can: a peer that counts the messages of one
  // reply as they come finds them all once it has the first. By default each
  // is sent in turn.
  virtual void sendTogether(std::vector<std::string> texts) {
    for (std::string& text : texts) send(std::move(text));
  }
  // Starts the closing handshake; the socket ends soon after even when the
  // peer does not answer.
  virtual void close(std::uint16_t code, std::string reason) = 0;
  // The largest message read from now on; longer ones close the socket (1009).
  virtual void setMessageLimit(std::size_t bytes) = 0;
  // A socket bound to a signed-in session never gives way to a newer
  // connection when its server is full; an unbound one may (the oldest first).
  virtual void setBound(bool bound) = 0;
  // The peer's address text.
  virtual std::string remoteAddress() const = 0;
};

using WebSocketPtr = std::shared_ptr<WebSocket>;

}  // namespace orvex::http
