#pragma once

// A browser panel connection of the tests: a fake websocket that keeps what
// the service sends, accepted by the service and, with a user, bound to it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "outbound/OutboundStreamManager.h"
#include "partylines/PartyLineManager.h"
#include "web_users/BrowserSocket.h"
#include "panel/WebAudioService.h"
#include "config/EngineConfigs.h"
#include "http/HttpMessage.h"
#include "http/WebSocket.h"
#include "support/FreePort.h"
#include "webrtc/PeerConnection.h"

namespace orvex::testing {

class FakeWebSocket : public orvex::http::WebSocket {
 public:
  explicit FakeWebSocket(std::string remote = "10.0.0.9") : remote_(std::move(remote)) {}
  // Hands the queued binary messages to the binary handler, then ends.
  void run(const TextHandler&) override {
    for (const std::size_t bytes : binaries_)
      if (binary_) binary_(bytes);
  }
  void setBinaryHandler(BinaryHandler handler) override { binary_ = std::move(handler); }
  void queueBinary(std::size_t bytes) { binaries_.push_back(bytes); }
  void send(std::string text) override {
    if (const SendHook hook = sendHook(); hook) hook(text);
    std::lock_guard hold(mutex_);
    sent_.push_back(std::move(text));
  }
  // Called with each text as it is sent, before it is kept, on the sending
  // thread and without this socket's lock: what it does lands ahead of it.
  using SendHook = std::function<void(const std::string&)>;
  void setSendHook(SendHook hook) {
    std::lock_guard hold(mutex_);
    hook_ = std::move(hook);
  }
  void close(std::uint16_t code, std::string) override {
    std::lock_guard hold(mutex_);
    closeCode_ = code;
  }
  std::string remoteAddress() const override { return remote_; }
  void setBound(bool bound) override {
    std::lock_guard hold(mutex_);
    bound_ = bound;
  }
  bool bound() const {
    std::lock_guard hold(mutex_);
    return bound_;
  }
  void setMessageLimit(std::size_t bytes) override {
    std::lock_guard hold(mutex_);
    messageLimit_ = bytes;
  }
  std::size_t messageLimit() const {
    std::lock_guard hold(mutex_);
    return messageLimit_;
  }
  // Every text sent so far.
  std::vector<std::string> sent() const {
    std::lock_guard hold(mutex_);
    return sent_;
  }
  // The texts sent since the last take.
  std::vector<std::string> take() {
    std::lock_guard hold(mutex_);
    return std::exchange(sent_, {});
  }
  int closeCode() const {
    std::lock_guard hold(mutex_);
    return closeCode_;
  }

 private:
  const std::string remote_;
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
  int closeCode_ = 0;
  std::size_t messageLimit_ = 0;
  bool bound_ = false;
  BinaryHandler binary_;
  std::vector<std::size_t> binaries_;
  SendHook hook_;

  SendHook sendHook() const {
    std::lock_guard hold(mutex_);
    return hook_;
  }
};

struct FakePanel {
  std::uint32_t id = 0;
  std::shared_ptr<FakeWebSocket> wire;
  std::shared_ptr<BrowserSocket> socket;
  AudioChannel* mic = nullptr;
  std::uint32_t listenStream = 0;
};

#ifdef ADD_FAILURE  // the suites' helper; programs without GoogleTest bind their own
// Accepts a new fake panel websocket; with a user, binds it to the user and
// role as POST "/connect" does. The frames of both are taken.
inline FakePanel AcceptFakePanel(WebAudioService& service, const std::string& user, std::uint32_t role,
                                 const WebAudioService::Allowance& allowed, const ClientCapabilities& caps) {
  orvex::http::Request upgrade;
  upgrade.remoteAddress = "10.0.0.9";
  upgrade.localAddress = "127.0.0.1";
  FakePanel panel;
  panel.wire = std::make_shared<FakeWebSocket>();
  panel.socket = std::make_shared<BrowserSocket>(upgrade, panel.wire);
  service.acceptSocket(panel.socket);
  const auto hello = nlohmann::json::parse(panel.wire->take().at(0));
  const std::string token = hello.at("token");
  panel.id = service.connectionIdOfToken(token).value_or(0);
  if (!user.empty()) {
    const int bound = service.bindConnection(token, user, role, allowed, "tag-" + user, "browser", caps);
    if (bound != 0) ADD_FAILURE() << "binding " << user << " answered " << bound;
  }
  panel.wire->take();
  return panel;
}
#endif

// What a panel service of the tests stands on: in-memory settings whose
// WebRTC port is free, host candidates on 127.0.0.1 only, and empty channel,
// outbound stream and party-line managers.
struct PanelCore {
  std::unique_ptr<orvex::EngineConfigs> configs;
  std::shared_ptr<AudioChannelManager> channels;
  std::shared_ptr<OutboundStreamManager> outbound;
  std::shared_ptr<PartyLineManager> lines;
};

inline PanelCore MakePanelCore(orvex::WebPanelConfigData web = orvex::WebPanelConfigData::defaults()) {
  orvex::rtc::SetHostAddressesForTests({"127.0.0.1"});
  web.webrtc_udp_port = static_cast<std::uint16_t>(FreePort(SOCK_DGRAM));
  PanelCore core;
  core.configs = std::make_unique<orvex::EngineConfigs>(*orvex::EngineConfigs::inMemory(
      orvex::SystemConfigData::defaults(), web, orvex::IntrameshConfigData::defaults()));
  core.channels = std::make_shared<AudioChannelManager>(nullptr);
  core.outbound = std::make_shared<OutboundStreamManager>(*core.configs, nullptr, core.channels);
  core.lines = std::make_shared<PartyLineManager>(nullptr, core.outbound);
  return core;
}

}  // namespace orvex::testing
