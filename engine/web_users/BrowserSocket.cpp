/*
 * Wraps one panel websocket so that other threads can send and close while a worker sits in the
 * read loop. One mutex covers the socket pointer and closed flag, a second one the handlers. run()
 * feeds text messages to the message handler, then drops the socket and calls the closed handler.
 * Register handlers before run(), since a message that finds none is dropped.
 */
#include "web_users/BrowserSocket.h"

#include "http/HttpMessage.h"
#include "logging/Log.h"

BrowserSocket::BrowserSocket(const orvex::http::Request& upgrade, orvex::http::WebSocketPtr socket)
    : socket_(std::move(socket)), localAddress_(upgrade.localAddress), remoteAddress_(upgrade.remoteAddress) {}

bool BrowserSocket::send(const std::string& text) {
  std::lock_guard hold(socketMutex_);
  if (!socket_ || closed_) return false;
  socket_->send(text);
  return true;
}

void BrowserSocket::close() { close(1000, ""); }

void BrowserSocket::setMessageLimit(std::size_t bytes) {
  std::lock_guard hold(socketMutex_);
  if (socket_ && !closed_) socket_->setMessageLimit(bytes);
}

void BrowserSocket::setBound(bool bound) {
  std::lock_guard hold(socketMutex_);
  if (socket_ && !closed_) socket_->setBound(bound);
}

void BrowserSocket::close(std::uint16_t code, const std::string& reason) {
  std::lock_guard hold(socketMutex_);
  if (!socket_ || closed_) return;
  // Set before the close goes out, so a second close does nothing and a later send returns false.
  closed_ = true;
  socket_->close(code, reason);
}

bool BrowserSocket::isOpen() const {
  std::lock_guard hold(socketMutex_);
  return socket_ && !closed_;
}

void BrowserSocket::onMessage(MessageHandler handler) {
  std::lock_guard<std::recursive_mutex> hold(handlersMutex_);
  // After detach() a late registration is ignored, so no handler can come back.
  if (!detached_) message_ = std::move(handler);
}

void BrowserSocket::onClosed(ClosedHandler handler) {
  std::lock_guard<std::recursive_mutex> hold(handlersMutex_);
  if (!detached_) closedHandler_ = std::move(handler);
}

void BrowserSocket::detach() {
  std::lock_guard<std::recursive_mutex> hold(handlersMutex_);
  detached_ = true;
  message_ = nullptr;
  closedHandler_ = nullptr;
}

void BrowserSocket::run(const std::atomic<bool>& stop) {
  // A local copy lets the loop run without socketMutex_; holding it there would block every send()
  // and close() until the socket ended.
  orvex::http::WebSocketPtr socket;
  {
    std::lock_guard hold(socketMutex_);
    socket = socket_;
  }
  if (socket && !stop.load()) {
    // Panels speak text; a flood of binary frames logs one line per 10 s.
    socket->setBinaryHandler([this](std::size_t) {
      const auto now = clock_();
      if (lastBinaryWarning_ && now - *lastBinaryWarning_ < std::chrono::seconds(10)) return;
      lastBinaryWarning_ = now;
      LOG(WARNING) << "[WebSocket] Ignoring an unexpected binary message";
    });
    socket->run([this](const std::string& text) {
      std::lock_guard<std::recursive_mutex> hold(handlersMutex_);
      if (!message_) return;
      try {
        message_(text);
      } catch (const std::exception& error) {
        LOG(ERROR) << "[WebSocket] Message handler failed: " << error.what();
      }
    });
  } else if (socket) {
    socket->close(1001, "server stopping");
    socket->run({});
  }
  {
    std::lock_guard hold(socketMutex_);
    socket_.reset();
    closed_ = true;
  }
  std::lock_guard<std::recursive_mutex> hold(handlersMutex_);
  // Moved out of the member first, so a handler that calls detach() clears an empty member and not
  // the function now running.
  ClosedHandler closed = std::move(closedHandler_);
  closedHandler_ = nullptr;
  message_ = nullptr;
  if (closed) {
    try {
      closed();
    } catch (const std::exception& error) {
      LOG(ERROR) << "WS Close handler failed: " << error.what();
    }
  }
}
