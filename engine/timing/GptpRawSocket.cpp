#include "timing/GptpRawSocket.h"

namespace orvex {

bool GptpRawSocket::Open(const std::string& interface_name, std::uint16_t ethertype, std::string& error) {
  return socket_.Open(interface_name, ethertype, error);
}

void GptpRawSocket::Close() { socket_.Close(); }

bool GptpRawSocket::AddMulticast(const Mac& mac) { return socket_.AddMulticast(mac); }

bool GptpRawSocket::Send(const std::uint8_t* data, std::size_t length) { return socket_.Send(data, length); }

bool GptpRawSocket::SendTimestamped(const std::uint8_t* data, std::size_t length, std::int64_t& sent_ns) {
  return socket_.SendTimestamped(data, length, sent_ns);
}

int GptpRawSocket::Receive(std::uint8_t* buffer, std::size_t capacity, std::int64_t* received_ns, int timeout_ms) {
  return socket_.Receive(buffer, capacity, received_ns, timeout_ms);
}

GptpSocket::Recovery GptpRawSocket::Recover() { return socket_.Recover(); }

GptpSocket::LinkCheck GptpRawSocket::CheckLink() const { return socket_.CheckLink(); }

bool GptpRawSocket::EnableTimestamping(bool enable) { return socket_.EnableTimestamping(enable); }

std::string GptpRawSocket::timestamping_mode() const { return socket_.timestamping_mode(); }

GptpSocket::Mac GptpRawSocket::mac() const { return socket_.mac(); }

std::string GptpRawSocket::last_error() const { return socket_.last_error(); }

}  // namespace orvex
