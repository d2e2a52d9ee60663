#include "auth/ActiveRpcStreams.h"

#include <chrono>

namespace orvex {

void ActiveRpcStream::Identify(std::string peer, AuthPrincipal caller) {
  std::lock_guard<std::mutex> lock(mutex_);
  peer_ = std::move(peer);
  caller_ = std::move(caller);
}

std::string ActiveRpcStream::Peer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peer_;
}

AuthPrincipal ActiveRpcStream::Caller() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return caller_;
}

ActiveRpcStreams& ActiveRpcStreams::Instance() {
  static ActiveRpcStreams* instance = new ActiveRpcStreams();
  return *instance;
}

std::shared_ptr<ActiveRpcStream> ActiveRpcStreams::Open(std::string method, RpcStreamType type,
                                                        int64_t started_unix_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t id = next_id_++;
  auto stream = std::make_shared<ActiveRpcStream>(id, std::move(method), type, started_unix_ms);
  streams_.emplace(id, stream);
  return stream;
}

void ActiveRpcStreams::Close(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  streams_.erase(id);
}

std::vector<std::shared_ptr<ActiveRpcStream>> ActiveRpcStreams::List() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<ActiveRpcStream>> result;
  result.reserve(streams_.size());
  for (const auto& [id, stream] : streams_) result.push_back(stream);
  return result;
}

int64_t UnixMillisSinceEpoch() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

RpcPeer ParseRpcPeer(std::string_view peer) {
  RpcPeer result;
  if (peer.empty()) return result;
  auto colon = peer.find(':');
  if (colon == std::string_view::npos) {
    result.address = std::string(peer);
    return result;
  }
  result.transport = std::string(peer.substr(0, colon));
  std::string_view rest = peer.substr(colon + 1);
  std::string_view port_text;
  if (result.transport == "unix" || result.transport == "unix-abstract") {
    result.address = std::string(rest);
  } else if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) {
      result.address = std::string(rest);
    } else {
      result.address = std::string(rest.substr(1, close - 1));
      if (close + 1 < rest.size() && rest[close + 1] == ':') port_text = rest.substr(close + 2);
    }
  } else {
    auto last = rest.rfind(':');
    if (last == std::string_view::npos) {
      result.address = std::string(rest);
    } else {
      result.address = std::string(rest.substr(0, last));
      port_text = rest.substr(last + 1);
    }
  }
  if (auto zone = result.address.find("%25"); zone != std::string::npos) {
    result.address = result.address.substr(0, zone) + "%" + result.address.substr(zone + 3);
  }
  if (!port_text.empty() && port_text.size() <= 5) {
    uint32_t value = 0;
    bool digits = true;
    for (char c : port_text) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (digits && value < 65536) result.port = value;
  }
  return result;
}

}  // namespace orvex
