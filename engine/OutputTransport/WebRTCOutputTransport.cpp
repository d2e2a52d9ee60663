/*
 * Runs the owner's callback on the thread that calls SendAudio, so a slow callback holds up that
 * sender. A send passes the open flag, the size check and the callback check in that order, and
 * every failure comes back as false, never as an exception. The open flag is atomic and read
 * without a lock, while the callback and the error text each have their own mutex. A failed send
 * leaves the transport open, and the next packet is tried afresh.
 */
#include "OutputTransport/WebRTCOutputTransport.h"

#include <exception>

#include "logging/Log.h"

namespace {
constexpr std::size_t kRtpHeaderBytes = 12;
}

WebRTCOutputTransport::WebRTCOutputTransport(std::uint32_t session_id, PayloadCallback callback)
    : session_id_(session_id),
      callback_(std::move(callback)),
      description_("WebRTC:session-" + std::to_string(session_id)) {
  LOG(INFO) << "WebRTCOutputTransport: Created for " << description_;
}

std::string WebRTCOutputTransport::Prefix() const {
  return "WebRTCOutputTransport[" + std::to_string(session_id_) + "]: ";
}

void WebRTCOutputTransport::SetLastError(std::string error) {
  std::lock_guard<std::mutex> lock(error_mutex_);
  last_error_ = std::move(error);
}

std::string WebRTCOutputTransport::GetLastError() const {
  std::lock_guard<std::mutex> lock(error_mutex_);
  return last_error_;
}

bool WebRTCOutputTransport::SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t rtp_timestamp,
                                      std::uint16_t /*sequence*/) {
  // A closed send leaves last_error_ alone, so GetLastError keeps the reason given to MarkClosed.
  if (!open_.load(std::memory_order_acquire)) {
    LOG(WARNING) << Prefix() << "Transport is closed";
    return false;
  }
  // Guards the unsigned subtraction below: 11 bytes would wrap to a huge length, while exactly 12
  // pass as an empty payload.
  if (size < kRtpHeaderBytes) {
    const std::string error = "Packet too small (" + std::to_string(size) + " bytes, need at least " +
                              std::to_string(kRtpHeaderBytes) + ")";
    SetLastError(error);
    LOG(ERROR) << Prefix() << error;
    return false;
  }
  std::unique_lock<std::mutex> lock(callback_mutex_);
  if (!callback_) {
    SetLastError("No callback configured");
    LOG(ERROR) << Prefix() << "No callback configured!";
    return false;
  }
  std::string error;
  try {
    callback_(data + kRtpHeaderBytes, size - kRtpHeaderBytes, rtp_timestamp);
    return true;
  } catch (const std::exception& exception) {
    error = std::string("Callback exception: ") + exception.what();
  } catch (...) {
    error = "Callback threw unknown exception";
  }
  lock.unlock();
  SetLastError(error);
  LOG(ERROR) << Prefix() << error;
  return false;
}

void WebRTCOutputTransport::SetCallback(PayloadCallback callback) {
  // Declared before the lock so that it is destroyed after it: whatever the old callback captured
  // is released with the mutex free.
  PayloadCallback old;
  std::lock_guard<std::mutex> lock(callback_mutex_);
  old = std::move(callback_);
  callback_ = std::move(callback);
  LOG(INFO) << Prefix() << "Callback updated";
}

void WebRTCOutputTransport::MarkClosed(const std::string& reason) {
  // The first close wins: a second call finds the flag already false and keeps the earlier reason.
  if (!open_.exchange(false, std::memory_order_acq_rel)) return;
  SetLastError(reason);
  LOG(INFO) << Prefix() << "Marked closed - " << reason;
}

void WebRTCOutputTransport::Reopen(PayloadCallback callback) {
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    callback_ = std::move(callback);
  }
  SetLastError({});
  // Opened last, so a sender that sees the flag set finds the new callback in place.
  open_.store(true, std::memory_order_release);
  LOG(INFO) << Prefix() << "Reopened with new callback";
}
