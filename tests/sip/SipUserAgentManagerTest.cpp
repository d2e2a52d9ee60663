// The SIP manager with a real SIP stack on the process's libre loop, answering
// INVITEs that the test writes by hand and sends over UDP (or TCP), as a
// peer's stack would: the answer codes of every refusal, the registrar check,
// the end of a call left ringing, the routing by user, and the activator
// table of routes into a call's send channel.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <latch>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "sip/SipUserAgent.h"
#include "sip/SipUserAgentManager.h"
#include "audio/StreamActivator.h"
#include "automation/AutomationManager.h"
#include "outbound/OutboundStreamManager.h"
#include "common/SourceBudgets.h"
#include "sip/SipRouteHooks.h"
#include "support/CapturingLogSink.h"
#include "support/FreePort.h"
#include "config/EngineConfigs.h"
#include "config/SipAccountConfig.h"
#include "net/LibreLoop.h"
#include "support/WaitUntil.h"

namespace sip_user_agent_manager_test {

using namespace std::chrono_literals;

SipAccountConfig Account(std::uint32_t id, const std::string& user, bool peer_to_peer) {
  SipAccountConfig account;
  account.session_id = id;
  account.username = user;
  account.password = "secret";
  // Nobody answers there: a registering account just fails to register.
  account.domain = "127.0.0.1:9";
  account.skip_registration = peer_to_peer;
  return account;
}

// The host's default source address, on which the manager's transports listen.
std::string DefaultSource() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  sockaddr_in self{};
  socklen_t length = sizeof(self);
  getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length);
  close(fd);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &self.sin_addr, text, sizeof(text));
  return text;
}

// Binds a UDP socket to a free port of the address; the port.
// Binds a leased port: free for TCP too, so that a TCP peer can bind its
// number (a port the kernel picked could be a connection's source port).
int BindUdp(int fd, const std::string& address) {
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(static_cast<std::uint16_t>(orvex::testing::FreePort(SOCK_DGRAM)));
  inet_pton(AF_INET, address.c_str(), &self.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(self)) != 0) return 0;
  return ntohs(self.sin_port);
}

// The value of a header of a SIP message, empty when it has none.
std::string Header(const std::string& message, const std::string& name) {
  std::size_t at = 0;
  while ((at = message.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (message.compare(at, name.size() + 1, name + ":") == 0) {
      const std::size_t end = message.find("\r\n", at);
      std::string value = message.substr(at + name.size() + 1, end - at - name.size() - 1);
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
  }
  return {};
}

// A peer that sends hand-written INVITEs from a loopback socket and collects
// the status codes of the answers: over UDP, or over TCP from a port it
// binds (its connection made by its first request).
class RawPeer {
 public:
  enum class Transport { kUdp, kTcp };
  // Its INVITEs are numbered (Call-ID, branch, tag) from first_id on: two
  // peers of one test number theirs apart. A TCP peer binds from_port (a
  // port number that may be another peer's UDP port); a UDP one a free port.
  explicit RawPeer(const std::string& address = "127.0.0.1", int first_id = 0, Transport transport = Transport::kUdp,
                   int from_port = 0)
      : fd_(socket(AF_INET, transport == Transport::kTcp ? SOCK_STREAM : SOCK_DGRAM, 0)),
        transport_(transport),
        address_(address),
        count_(first_id) {
    if (transport_ == Transport::kTcp) {
      const int on = 1;
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      sockaddr_in self{};
      self.sin_family = AF_INET;
      self.sin_port = htons(static_cast<std::uint16_t>(from_port));
      inet_pton(AF_INET, address.c_str(), &self.sin_addr);
      bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof(self)) == 0;
      port_ = from_port;
    } else {
      port_ = BindUdp(fd_, address);
      bound_ = port_ != 0;
    }
  }
  ~RawPeer() { close(fd_); }

  bool bound() const { return bound_; }

  // Sends an INVITE for the user with the body; the status codes of the
  // answers until a final one (or 180 when stop_at_ringing) or the time-out.
  std::vector<int> Invite(const std::string& host, int port, const std::string& user, const std::string& body,
                          bool stop_at_ringing, const std::string& from_user = "caller") {
    const std::string id = std::to_string(++count_);
    const std::string me = address_ + ":" + std::to_string(port_);
    host_ = host;
    port_to_ = port;
    const bool tcp = transport_ == Transport::kTcp;
    uri_ = "sip:" + user + "@" + host + ":" + std::to_string(port) + (tcp ? ";transport=tcp" : "");
    dialog_ = "Via: SIP/2.0/" + std::string(tcp ? "TCP " : "UDP ") + me + ";branch=z9hG4bK-test-" + id + ";rport\r\n" +
              "Max-Forwards: 70\r\n" + "From: \"Caller\" <sip:" + from_user + "@peer.test>;tag=t" + id + "\r\n" +
              "To: <sip:" + user + "@" + host + ">\r\n" + "Call-ID: call-" + id + "@peer.test\r\n";
    std::string request = "INVITE " + uri_ + " SIP/2.0\r\n" + dialog_ + "CSeq: 1 INVITE\r\n" +
                          "Contact: <sip:caller@" + me + (tcp ? ";transport=tcp" : "") + ">\r\n";
    if (!body.empty()) request += "Content-Type: application/sdp\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Send(request);
    return Answers([stop_at_ringing](int code) { return code >= 200 || (stop_at_ringing && code == 180); });
  }

  int port() const { return port_; }

  // As a registrar: the next REGISTER that reaches this socket before `end`,
  // answered 200 OK granting the binding for `expires` seconds (0 when the
  // REGISTER ends its binding, with `ends` set); empty when none came.
  std::string AnswerNextRegister(std::chrono::steady_clock::time_point end, int expires, bool* ends = nullptr) {
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      char buffer[4096];
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      const ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
      const std::string request(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
      if (request.rfind("REGISTER ", 0) != 0) continue;
      const std::string contact = Header(request, "Contact");
      const bool ending = Header(request, "Expires") == "0" || contact.find("expires=0") != std::string::npos;
      if (ends != nullptr) *ends = ending;
      const std::string answer = "SIP/2.0 200 OK\r\nVia: " + Header(request, "Via") + "\r\nFrom: " +
                                 Header(request, "From") + "\r\nTo: " + Header(request, "To") +
                                 ";tag=registrar\r\nCall-ID: " + Header(request, "Call-ID") + "\r\nCSeq: " +
                                 Header(request, "CSeq") + "\r\nContact: " +
                                 contact.substr(0, contact.find('>') + 1) +
                                 ";expires=" + std::to_string(ending ? 0 : expires) + "\r\nContent-Length: 0\r\n\r\n";
      sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      return request;
    }
    return {};
  }

  // As a registrar: answers the next REGISTER within 3 s; whether one came.
  bool AnswerRegister(int expires = 60) {
    return !AnswerNextRegister(std::chrono::steady_clock::now() + 3s, expires).empty();
  }

  // As a registrar: answers every REGISTER with 200 OK until one that ends
  // its binding (Expires 0) has come, or for 5 s; every REGISTER received.
  std::vector<std::string> AnswerRegistersUntilUnregister() {
    std::vector<std::string> received;
    const auto end = std::chrono::steady_clock::now() + 5s;
    bool ends = false;
    while (!ends) {
      std::string request = AnswerNextRegister(end, 60, &ends);
      if (request.empty()) break;
      received.push_back(std::move(request));
    }
    return received;
  }

  // The answers still to come for the last INVITE, until its final one.
  std::vector<int> Rest() {
    return Answers([](int code) { return code >= 200; });
  }

  // Cancels the last INVITE; the status codes until the INVITE's own final answer (487).
  std::vector<int> Cancel() {
    Send("CANCEL " + uri_ + " SIP/2.0\r\n" + dialog_ + "CSeq: 1 CANCEL\r\nContent-Length: 0\r\n\r\n");
    return Answers([](int code) { return code >= 300; });
  }

 private:
  void Send(const std::string& request) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port_to_));
    inet_pton(AF_INET, host_.c_str(), &to.sin_addr);
    if (transport_ == Transport::kTcp) {
      if (!connected_) connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
      send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
      return;
    }
    sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }

  // The next whole message received: a datagram, or over TCP a head and the
  // body its Content-Length gives; empty when none is whole yet.
  std::string NextMessage() {
    if (transport_ == Transport::kUdp) return std::exchange(stream_, std::string());
    const std::size_t head = stream_.find("\r\n\r\n");
    if (head == std::string::npos) return {};
    const std::string length = Header(stream_.substr(0, head + 2), "Content-Length");
    const std::size_t end = head + 4 + (length.empty() ? 0 : std::stoul(length));
    if (stream_.size() < end) return {};
    std::string message = stream_.substr(0, end);
    stream_.erase(0, end);
    return message;
  }

  template <typename Last>
  std::vector<int> Answers(Last last) {
    std::vector<int> codes;
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0 && transport_ == Transport::kTcp) break;  // the engine closed the connection
      stream_.append(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
      for (std::string answer = NextMessage(); !answer.empty(); answer = NextMessage()) {
        if (answer.rfind("SIP/2.0 ", 0) != 0) continue;
        const int code = std::stoi(answer.substr(8, 3));
        codes.push_back(code);
        if (last(code)) return codes;
      }
    }
    return codes;
  }

  std::string host_;
  int port_to_ = 0;
  std::string uri_;
  std::string dialog_;  // Via, Max-Forwards, From, To and Call-ID of the last INVITE
  int fd_;
  Transport transport_;
  std::string address_;
  int port_ = 0;
  int count_ = 0;
  bool bound_ = false;
  bool connected_ = false;
  std::string stream_;  // received and not yet taken
};

// A callee that answers every INVITE at once with 200 OK and an Opus answer,
// before the caller could do anything else, and every BYE with 200 OK.
class InstantCallee {
 public:
  explicit InstantCallee(const std::string& host) : fd_(socket(AF_INET, SOCK_DGRAM, 0)), host_(host) {
    port_ = BindUdp(fd_, host);
    thread_ = std::thread([this] { Serve(); });
  }
  ~InstantCallee() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  std::string uri() const { return "sip:far@" + host_ + ":" + std::to_string(port_); }
  std::string call_id() {
    std::lock_guard hold(mutex_);
    return call_id_;
  }
  bool answered() const { return answered_.load(); }
  bool saw(const std::string& method) {
    std::lock_guard hold(mutex_);
    return std::find(methods_.begin(), methods_.end(), method) != methods_.end();
  }
  // The From header of every INVITE received, in order.
  std::vector<std::string> invite_froms() {
    std::lock_guard hold(mutex_);
    return invite_froms_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      char buffer[8192];
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      const ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) continue;
      const std::string request(buffer, static_cast<std::size_t>(n));
      const std::string method = request.substr(0, request.find(' '));
      {
        std::lock_guard hold(mutex_);
        methods_.push_back(method);
      }
      if (method != "INVITE" && method != "BYE") continue;  // the ACK needs no answer
      std::string to = Header(request, "To");
      std::string body;
      if (method == "INVITE") {
        if (to.find(";tag=") == std::string::npos) to += ";tag=callee";
        body = "v=0\r\no=- 7 7 IN IP4 " + host_ + "\r\ns=-\r\nc=IN IP4 " + host_ +
               "\r\nt=0 0\r\nm=audio 40000 RTP/AVP 111 100\r\na=rtpmap:111 opus/48000/2\r\n"
               "a=rtpmap:100 telephone-event/48000\r\n";
        std::lock_guard hold(mutex_);
        call_id_ = Header(request, "Call-ID");
        invite_froms_.push_back(Header(request, "From"));
      }
      std::string answer = "SIP/2.0 200 OK\r\nVia: " + Header(request, "Via") + "\r\nFrom: " +
                           Header(request, "From") + "\r\nTo: " + to + "\r\nCall-ID: " +
                           Header(request, "Call-ID") + "\r\nCSeq: " + Header(request, "CSeq") +
                           "\r\nContact: <" + uri() + ">\r\n";
      if (!body.empty()) answer += "Content-Type: application/sdp\r\n";
      answer += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (method == "INVITE") answered_ = true;
      sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  int fd_;
  std::string host_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> answered_{false};
  std::mutex mutex_;
  std::string call_id_;
  std::vector<std::string> methods_;
  std::vector<std::string> invite_froms_;
  std::thread thread_;
};

std::string Sdp(const std::string& formats, const std::string& rtpmap) {
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP " + formats +
         "\r\n" + rtpmap;
}
const std::string kOpusOffer = Sdp("111 100", "a=rtpmap:111 opus/48000/2\r\na=rtpmap:100 telephone-event/48000\r\n");
const std::string kPcmuOffer = Sdp("0", "a=rtpmap:0 PCMU/8000\r\n");

// Party line A at -10 dB and panel key K at -3 dB, two activators of one route.
Orvex::StreamActivator PartyLineA() {
  Orvex::StreamActivator line;
  line.type = kEntityTypePartyLine;
  line.owner = MakeEntityKey(1, kEntityTypePartyLine);
  line.db_level = -10;
  return line;
}

Orvex::StreamActivator PanelKeyK() {
  Orvex::StreamActivator key;
  key.type = kEntityTypePanelKey;
  key.owner = MakeEntityKey(2, kEntityTypePanel);
  key.index = 4;
  key.db_level = -3;
  return key;
}

class SipUserAgentManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvex::SystemConfigData system = orvex::SystemConfigData::defaults();
    system.base.sip_port = 0;  // an ephemeral port
    auto settings = orvex::EngineConfigs::inMemory(system, orvex::WebPanelConfigData::defaults(),
                                                   orvex::IntrameshConfigData::defaults());
    ASSERT_TRUE(settings.has_value());
    settings_ = *settings;
    pool_ = std::make_shared<AudioChannelManager>(nullptr);
    automation_ = std::make_shared<AutomationManager>(AutomationManager::Clocks{}, false);
    manager_ = std::make_shared<SipUserAgentManager>(*settings, automation_, pool_);
    ASSERT_TRUE(manager_->Initialize());
    ASSERT_TRUE(manager_->enable());
    EXPECT_FALSE(manager_->enable()) << "enabled twice";
    loop_ = std::thread([] { orvex::LibreLoop::Instance().Run(); });
    while (!orvex::LibreLoop::Instance().Running()) std::this_thread::sleep_for(1ms);
    host_ = DefaultSource();
    port_ = SipUserAgentManager::active_port_.load();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    orvex::LibreLoop::Instance().Stop();
    if (loop_.joinable()) loop_.join();
    if (manager_) manager_->Shutdown();
    EXPECT_EQ(SipUserAgentManager::active_port_.load(), 0);
  }

  std::optional<orvex::EngineConfigs> settings_;
  std::shared_ptr<AudioChannelManager> pool_;
  std::shared_ptr<AutomationManager> automation_;
  std::shared_ptr<SipUserAgentManager> manager_;
  std::thread loop_;
  std::string host_;
  int port_ = 0;
  RawPeer peer_;
};

TEST_F(SipUserAgentManagerTest, InviteAnswers) {
  // The accounts register (unanswered, so without a registrar address): an
  // INVITE reaches one only from a caller its allow list names.
  const auto admitting = [](std::uint32_t id, const std::string& user) {
    SipAccountConfig account = Account(id, user, false);
    account.allow_list = {"sip:caller@peer.test"};
    return account;
  };
  SipAccountConfig strict = Account(3, "strict", false);
  strict.strict_allow_list = true;
  strict.allow_list = {"sip:friend@peer.test"};
  ASSERT_TRUE(manager_->AddSipUserAgent(admitting(1, "alice")));
  ASSERT_TRUE(manager_->AddSipUserAgent(strict));
  ASSERT_TRUE(manager_->AddSipUserAgent(admitting(4, "gone")));
  ASSERT_TRUE(manager_->AddSipUserAgent(Account(5, "closed", false)));
  manager_->GetSipUserAgent(4)->shutdown();

  struct Case {
    const char* what;
    std::string user;
    std::string body;
    std::vector<int> codes;
  };
  const Case cases[] = {
      {"no account for the user", "nobody", kOpusOffer, {404}},
      {"the user part is case-sensitive", "Alice", kOpusOffer, {404}},
      {"an offer without Opus", "alice", kPcmuOffer, {100, 488}},
      // Answered as for no account, so the answers name no account.
      {"a caller the allow list does not hold", "strict", kOpusOffer, {404}},
      {"a caller that is not the registrar, without an allow list", "closed", kOpusOffer, {404}},
      {"an agent that is shutting down", "gone", kOpusOffer, {480}},
      {"an Opus offer rings", "alice", kOpusOffer, {100, 180}},
      {"a second INVITE while the first rings", "alice", kOpusOffer, {100, 486}},
  };
  for (const Case& c : cases) EXPECT_EQ(peer_.Invite(host_, port_, c.user, c.body, true), c.codes) << c.what;
  // The ringing call waits for its answer (the 486 came after it was stored).
  const std::string pending = manager_->GetSipUserAgent(1)->getPendingCallId();
  EXPECT_EQ(pending, "call-7@peer.test");
  EXPECT_FALSE(manager_->AnswerCall(1, "call-0@peer.test")) << "a wrong Call-ID";
  EXPECT_TRUE(manager_->GetSipUserAgent(1)->hasPendingCall());
  EXPECT_FALSE(manager_->AnswerCall(9, pending)) << "no such agent";
}

// An auto-answer account whose registrar answered its REGISTER: an INVITE
// naming an allow-listed caller is answered only when it comes from the
// registrar's transport, address and port; from another port of the same
// host it rings, and so it does over TCP from the registrar's UDP port.
TEST_F(SipUserAgentManagerTest, AutoAnswerTakesTheRegistrarsAddressAndPort) {
  RawPeer registrar;
  SipAccountConfig desk = Account(7, "desk", false);
  desk.domain = "127.0.0.1:" + std::to_string(registrar.port());
  desk.auto_answer = true;
  desk.allow_list = {"caller"};
  ASSERT_TRUE(manager_->AddSipUserAgent(desk));
  ASSERT_TRUE(registrar.AnswerRegister());
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] { return manager_->GetSipUserAgent(7)->registration_state() == SipUserAgent::kRegistered; }, 5s));

  RawPeer beside("127.0.0.1", 100);  // the registrar's host, another port
  RawPeer over_tcp("127.0.0.1", 200, RawPeer::Transport::kTcp, registrar.port());
  ASSERT_TRUE(over_tcp.bound());
  for (RawPeer* spoofer : {&beside, &over_tcp}) {
    const char* what = spoofer == &beside ? "another port" : "TCP from the registrar's UDP port";
    EXPECT_EQ(spoofer->Invite(host_, port_, "desk", kOpusOffer, true), (std::vector<int>{100, 180})) << what;
    // Cancelled while it rings: a call answered at once would have no 487.
    const std::vector<int> cancelled = spoofer->Cancel();
    EXPECT_NE(std::find(cancelled.begin(), cancelled.end(), 487), cancelled.end()) << "answered by its name: " << what;
    ASSERT_TRUE(orvex::testing::WaitUntil([&] { return !manager_->GetSipUserAgent(7)->hasCallSession(); }, 3s));
  }
  EXPECT_EQ(registrar.Invite(host_, port_, "desk", kOpusOffer, false), (std::vector<int>{100, 180, 200}));
}

// An account or a dialled address holding what a SIP message cannot carry is
// refused, whichever field holds it: a line break would add headers of its
// own to every request, a blank or an angle bracket would end the address.
// A display name with quotes goes out as a quoted string.
TEST_F(SipUserAgentManagerTest, WhatASipMessageCannotCarryIsRefusedAndADisplayNameIsQuoted) {
  struct Case {
    const char* what;
    std::function<void(SipAccountConfig&)> change;
  };
  const Case cases[] = {
      {"a line break in the username", [](SipAccountConfig& a) { a.username = "desk\r\nX-Injected: 1"; }},
      {"a blank in the username", [](SipAccountConfig& a) { a.username = "desk 2"; }},
      {"an angle bracket in the domain", [](SipAccountConfig& a) { a.domain = "127.0.0.1>"; }},
      {"a line feed in the domain", [](SipAccountConfig& a) { a.domain = "127.0.0.1\nX: 1"; }},
      {"a line break in the display name", [](SipAccountConfig& a) { a.display_name = "Desk\"\r\nX-Injected: 1"; }},
      {"a NUL in the display name", [](SipAccountConfig& a) { a.display_name = std::string("De\0sk", 5); }},
      {"a line break in the outbound proxy", [](SipAccountConfig& a) { a.outbound_proxy = "proxy\r\n"; }},
  };
  std::uint32_t id = 20;
  for (const Case& c : cases) {
    ++id;
    SipAccountConfig account = Account(id, "desk" + std::to_string(id), true);
    c.change(account);
    EXPECT_FALSE(manager_->AddSipUserAgent(account)) << c.what;
    EXPECT_EQ(manager_->GetSipUserAgent(id), nullptr) << c.what;
  }

  SipAccountConfig desk = Account(30, "desk", true);
  desk.display_name = "Studio \"A\" \\ 1";
  ASSERT_TRUE(manager_->AddSipUserAgent(desk));
  const auto agent = manager_->GetSipUserAgent(30);
  InstantCallee callee(host_);
  for (const std::string& bad : {callee.uri() + "\r\nX-Injected: 1", callee.uri() + " SIP/2.0", "<" + callee.uri() + ">"})
    EXPECT_EQ(agent->call(bad), EINVAL) << bad;
  // The one INVITE that comes is the good call's, after the refused ones.
  ASSERT_EQ(agent->call(callee.uri()), 0);
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return callee.answered(); }, 5s));
  const auto froms = callee.invite_froms();
  ASSERT_EQ(froms.size(), 1u);
  EXPECT_EQ(froms[0].rfind("\"Studio \\\"A\\\" \\\\ 1\" <sip:desk@", 0), 0u) << froms[0];
  agent->hangup();
}

// A registrar that grants a binding and then falls silent: the account is
// shown as registered only while the granted binding lasts, not until the
// unanswered refresh times out half a minute later.
TEST_F(SipUserAgentManagerTest, ARegistrationThatIsNotRefreshedEndsWithItsBinding) {
  RawPeer registrar;
  SipAccountConfig desk = Account(8, "desk", false);
  desk.domain = "127.0.0.1:" + std::to_string(registrar.port());
  ASSERT_TRUE(manager_->AddSipUserAgent(desk));
  ASSERT_TRUE(registrar.AnswerRegister(1));
  const auto agent = manager_->GetSipUserAgent(8);
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return agent->registration_state() == SipUserAgent::kRegistered; }, 5s));
  // The refresh comes at nine tenths of the second granted and is never answered.
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] { return agent->registration_state() == SipUserAgent::kRegistrationFailed; }, 5s))
      << "state " << agent->registration_state();
}

// Callers adding one account at once (its session id or its username): one
// is taken, the others are refused before an agent of theirs registers, so
// that none of them, retired, ends the binding of the one taken. Its own
// REGISTER is the only one before the one its removal sends.
TEST_F(SipUserAgentManagerTest, OneAccountAddedAtOnceByManyRegistersOnce) {
  RawPeer registrar;
  std::vector<std::string> registers;
  std::thread serving([&] { registers = registrar.AnswerRegistersUntilUnregister(); });
  SipAccountConfig desk = Account(8, "desk", false);
  desk.domain = "127.0.0.1:" + std::to_string(registrar.port());
  std::atomic<int> added{0};
  std::latch start(6);
  std::vector<std::thread> callers;
  for (std::uint32_t c = 0; c < 6; ++c) {
    callers.emplace_back([&, c] {
      SipAccountConfig account = desk;
      if (c % 2 == 1) account.session_id = 20 + c;  // the same username under another session id
      start.arrive_and_wait();
      if (manager_->AddSipUserAgent(account)) ++added;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(added.load(), 1);
  const auto agents = manager_->GetSipUserAgents();
  ASSERT_EQ(agents.size(), 1u);
  ASSERT_TRUE(manager_->RemoveSipUserAgent(agents.begin()->first));
  serving.join();
  std::size_t registering = 0;
  for (const std::string& request : registers)
    if (Header(request, "Expires") != "0" && Header(request, "Contact").find("expires=0") == std::string::npos)
      ++registering;
  EXPECT_EQ(registering, 1u) << testing::PrintToString(registers);
}

// A call left ringing, by a caller that never cancels, ends at the ring
// limit with 480, and the account takes the next caller: until then it is
// busy for others (486), never after.
TEST_F(SipUserAgentManagerTest, ACallLeftRingingEndsAtTheRingLimitAndTheNextCallerRings) {
  ASSERT_TRUE(manager_->AddSipUserAgent(Account(5, "alice", true)));
  const auto agent = manager_->GetSipUserAgent(5);
  constexpr auto kLimit = 400ms;
  agent->setRingLimit(kLimit);
  RawPeer next("127.0.0.1", 300);
  const auto rang = std::chrono::steady_clock::now();
  ASSERT_EQ(peer_.Invite(host_, port_, "alice", kOpusOffer, true), (std::vector<int>{100, 180}));
  EXPECT_EQ(next.Invite(host_, port_, "alice", kOpusOffer, true), (std::vector<int>{100, 486})) << "while it rings";
  EXPECT_EQ(peer_.Rest(), (std::vector<int>{480})) << "the caller nobody answered is told";
  // The loop's timers count whole milliseconds of a clock of their own.
  EXPECT_GE(std::chrono::steady_clock::now() - rang, kLimit - 10ms);
  EXPECT_FALSE(agent->hasPendingCall());
  EXPECT_EQ(next.Invite(host_, port_, "alice", kOpusOffer, true), (std::vector<int>{100, 180})) << "after it ended";
  next.Cancel();
}

TEST_F(SipUserAgentManagerTest, UnknownUsersGoToTheOnlyPeerToPeerAccount) {
  ASSERT_TRUE(manager_->AddSipUserAgent(Account(1, "alice", false)));
  ASSERT_TRUE(manager_->AddSipUserAgent(Account(2, "bob", true)));
  EXPECT_FALSE(manager_->AddSipUserAgent(Account(2, "carol", true))) << "a repeated session id";
  EXPECT_FALSE(manager_->AddSipUserAgent(Account(7, "bob", false))) << "a repeated username";
  EXPECT_EQ(manager_->GetSipUserAgent(2)->registration_state(), SipUserAgent::kNoRegistrar);
  EXPECT_EQ(peer_.Invite(host_, port_, "carol", kOpusOffer, true), (std::vector<int>{100, 180}));
  // The pending call is stored just after the 180 goes out.
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return manager_->GetSipUserAgent(2)->hasPendingCall(); }, 2s));
  EXPECT_FALSE(manager_->GetSipUserAgent(1)->hasPendingCall());

  // With a second peer-to-peer account nobody is chosen.
  ASSERT_TRUE(manager_->AddSipUserAgent(Account(3, "dave", true)));
  EXPECT_EQ(peer_.Invite(host_, port_, "carol", kOpusOffer, true), (std::vector<int>{404}));
  EXPECT_TRUE(manager_->RemoveSipUserAgent(3));
  EXPECT_FALSE(manager_->RemoveSipUserAgent(3));
}

// A flood of INVITEs for unknown users: every one answered 404, a few logged
// with what the peer sent escaped, the rest only counted.
TEST_F(SipUserAgentManagerTest, AnInviteFloodIsAnsweredButNotLoggedLineByLine) {
  // The log budget is the process's, per peer address: the other cases'
  // peer on 127.0.0.1 has spent some of it, so the flood comes from a
  // loopback address of its own, another one at every run.
  static int runs = 0;
  RawPeer flood("127.0.77." + std::to_string(1 + runs++ % 250));
  orvex::testing::CapturingLogSink log;
  ASSERT_TRUE(manager_->AddSipUserAgent(Account(3, "alice", false)));
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(flood.Invite(host_, port_, "nob\xc3\xb6" "dy", kOpusOffer, true), (std::vector<int>{404})) << i;
  // The burst, and one more for each refill interval the flood took.
  const auto took = std::chrono::steady_clock::now() - started;
  const auto lines = log.matching("No SIP account for incoming INVITE");
  EXPECT_GE(lines.size(), budgets::kSipInviteLines.burst);
  EXPECT_LE(lines.size(), budgets::kSipInviteLines.burst + 1 + took / budgets::kSipInviteLines.refill);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("user 'nob\\xc3\\xb6dy'"), std::string::npos) << lines[0];
}

// Automation hears "call ended" for every session that closed or was hung
// up, also one that never connected, and nothing without a session.
TEST_F(SipUserAgentManagerTest, EveryEndedSessionReachesAutomation) {
  ASSERT_TRUE(manager_->AddSipUserAgent(Account(5, "alice", true)));
  const auto agent = manager_->GetSipUserAgent(5);
  std::mutex mutex;
  std::condition_variable signal;
  std::vector<std::uint32_t> runs;
  automation_->SetTriggerCallback([&](const AutomationRuleConfig& rule, const AutomationRunReport&) {
    std::lock_guard hold(mutex);
    runs.push_back(rule.rule_id);
    signal.notify_all();
  });
  constexpr std::uint32_t kEnded = 12, kFence = 99;
  AutomationRuleConfig ended;
  ended.rule_id = kEnded;
  ended.rule_name = "ended";
  AutomationConditionConfig condition;
  condition.type = 12;
  condition.sip_call = SipCallConditionConfig{5};
  ended.conditions = {condition};
  automation_->AddAutomationRule(ended);
  AutomationRuleConfig fence;
  fence.rule_id = kFence;
  fence.rule_name = "fence";
  automation_->AddAutomationRule(fence);
  const auto ends = [&] {
    automation_->TriggerAutomationRule(kFence);
    std::unique_lock hold(mutex);
    signal.wait_for(hold, 5s, [&] { return !runs.empty() && runs.back() == kFence; });
    const auto count = std::count(runs.begin(), runs.end(), kEnded);
    runs.clear();
    return count;
  };

  struct Case {
    const char* what;
    std::function<void()> end;
    long ends;
  };
  const Case cases[] = {
      {"hung up while ringing",
       [&] {
         ASSERT_EQ(peer_.Invite(host_, port_, "alice", kOpusOffer, true), (std::vector<int>{100, 180}));
         agent->hangup();
         EXPECT_EQ(peer_.Rest(), (std::vector<int>{486})) << "the caller is told";
       },
       1},
      {"cancelled by the caller while ringing",
       [&] {
         ASSERT_EQ(peer_.Invite(host_, port_, "alice", kOpusOffer, true), (std::vector<int>{100, 180}));
         const auto codes = peer_.Cancel();
         EXPECT_NE(std::find(codes.begin(), codes.end(), 487), codes.end()) << "the INVITE ends 487";
         orvex::testing::WaitUntil([&] { return !agent->hasCallSession(); }, 3s);
       },
       1},
      {"left ringing until the ring limit",
       [&] {
         agent->setRingLimit(200ms);
         ASSERT_EQ(peer_.Invite(host_, port_, "alice", kOpusOffer, true), (std::vector<int>{100, 180}));
         EXPECT_EQ(peer_.Rest(), (std::vector<int>{480}));
         agent->setRingLimit(SipUserAgent::kRingLimit);
       },
       1},
      {"refused before any session", [&] { peer_.Invite(host_, port_, "alice", kPcmuOffer, true); }, 0},
      {"hang-up without a session", [&] { agent->hangup(); }, 0},
  };
  for (const Case& c : cases) {
    c.end();
    EXPECT_FALSE(agent->hasCallSession()) << c.what;
    EXPECT_EQ(ends(), c.ends) << c.what;
  }
}

// A callee that answers before the caller's thread is back from placing the
// call: the caller is held right after its INVITE left until the loop has
// handled the 200 OK, and the call is still the established one with the
// callee's Call-ID when call() returns (the record of the call may not be
// written over by the caller once the INVITE is out).
TEST_F(SipUserAgentManagerTest, AnAnswerBeforeTheCallerIsBackKeepsTheEstablishedCall) {
  ASSERT_TRUE(manager_->AddSipUserAgent(Account(5, "alice", true)));
  const auto agent = manager_->GetSipUserAgent(5);
  InstantCallee callee(host_);
  bool established_while_held = false;
  agent->SetInviteSentHookForTesting([&] {
    SipUserAgent::CallInfo info;
    established_while_held = orvex::testing::WaitUntil([&] { return agent->getCallInfo(info); }, 10s);
  });
  ASSERT_EQ(agent->call(callee.uri()), 0);
  agent->SetInviteSentHookForTesting({});
  ASSERT_TRUE(callee.answered());
  ASSERT_TRUE(established_while_held) << "the 200 OK was not handled while the caller was held";
  SipUserAgent::CallInfo info;
  ASSERT_TRUE(agent->getCallInfo(info)) << "the answered call was lost when call() returned";
  EXPECT_TRUE(info.established);
  EXPECT_FALSE(info.incoming);
  EXPECT_EQ(info.call_id, callee.call_id());
  EXPECT_EQ(info.to_uri.rfind(callee.uri(), 0), 0u) << info.to_uri;
  EXPECT_EQ(agent->call(callee.uri()), EBUSY) << "the call is still under way";
  agent->hangup();
  EXPECT_FALSE(agent->getCallInfo(info));
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return callee.saw("BYE"); }, 5s)) << "the callee hears the end";
}

TEST_F(SipUserAgentManagerTest, ActivatorRoutesPlayAtTheLoudestLevel) {
  ASSERT_TRUE(manager_->AddSipUserAgent(Account(5, "alice", true)));
  AudioChannel* source = pool_->ClaimChannel(MakeEntityKey(30, kEntityTypeToneChannel), 0, 48000, 4, 3, 0);
  ASSERT_NE(source, nullptr);
  const AudioChannelKey from = source->channel_key();
  const AudioChannelKey send{MakeEntityKey(5, kEntityTypeSipChannel), 0};
  const auto agent = manager_->GetSipUserAgent(5);
  const auto gain = [&]() -> std::optional<float> {
    const auto lists = agent->get_send_channels();
    if (lists.empty() || lists[0].empty()) return std::nullopt;
    return lists[0][0].first;
  };
  const Orvex::StreamActivator line = PartyLineA();
  const Orvex::StreamActivator key = PanelKeyK();
  Orvex::StreamActivator quiet;
  quiet.type = kEntityTypeSystem;
  quiet.db_level = -90;

  struct Step {
    const char* what;
    bool add;  // else remove
    Orvex::StreamActivator activator;
    bool result;
    std::optional<float> gain;
  };
  const Step steps[] = {
      {"party line A at -10 dB makes the route", true, line, true, -10.0f},
      {"panel key K at -3 dB raises it", true, key, true, -3.0f},
      {"A leaves: K's level stays", false, line, true, -3.0f},
      {"A again leaves nothing", false, line, false, -3.0f},
      {"K leaves: the route goes", false, key, true, std::nullopt},
      {"alone at -90 dB it plays at -72 dB", true, quiet, true, -72.0f},
      {"the same activator twice", true, quiet, true, -72.0f},
      {"one removal takes both", false, quiet, true, std::nullopt},
  };
  for (const Step& s : steps) {
    const bool result = s.add ? manager_->AddActivatedSendChannel(from, send, s.activator)
                              : manager_->RemoveActivatedSendChannel(from, send, s.activator);
    EXPECT_EQ(result, s.result) << s.what;
    EXPECT_EQ(gain(), s.gain) << s.what;
  }
  Orvex::StreamActivator louder = quiet;
  louder.db_level = -20;
  EXPECT_FALSE(manager_->AdjustActivatedSendChannel(from, send, louder)) << "no route";
  ASSERT_TRUE(manager_->AddActivatedSendChannel(from, send, quiet));
  EXPECT_TRUE(manager_->AdjustActivatedSendChannel(from, send, louder));
  EXPECT_EQ(gain(), -20.0f);
  EXPECT_FALSE(manager_->AddActivatedSendChannel(from, {send.key, -1}, key)) << "a negative send index";
  EXPECT_FALSE(manager_->AddActivatedSendChannel(from, {send.key, 1}, key)) << "beyond the call's one channel";
  EXPECT_FALSE(manager_->AddActivatedSendChannel({MakeEntityKey(99, kEntityTypeToneChannel), 0}, send, key));

  // Routes that activators hold outlive the call: its end (a hang-up here)
  // empties the call's mix, and the table's routes come back at their level.
  manager_->AddActivatedSendChannel(from, send, key);
  EXPECT_EQ(gain(), -3.0f);
  agent->hangup();
  EXPECT_EQ(gain(), -3.0f) << "the end of a call dropped the routes activators still hold";
  EXPECT_TRUE(manager_->RemoveActivatedSendChannel(from, send, louder));
  EXPECT_EQ(gain(), -3.0f);
  EXPECT_TRUE(manager_->RemoveActivatedSendChannel(from, send, key));
  EXPECT_EQ(gain(), std::nullopt);
  agent->hangup();
  EXPECT_EQ(gain(), std::nullopt) << "a route no activator holds stays gone";
  ASSERT_TRUE(manager_->AddActivatedSendChannel(from, send, louder));

  EXPECT_TRUE(manager_->HasSendChannel(send));
  EXPECT_FALSE(manager_->HasSendChannel({send.key, 1}));
  EXPECT_FALSE(manager_->HasSendChannel({send.key, -1}));
  EXPECT_FALSE(manager_->HasSendChannel({MakeEntityKey(5, kEntityTypeToneChannel), 0}));
  // A released source leaves every call's mix.
  source->disable();
  manager_->RemoveSourceChannel(*source);
  EXPECT_EQ(gain(), std::nullopt);
}

// Automation hears of a route into a call when the route appears and when it
// goes, not of every activator: the outbound stream manager, built with an
// automation manager, routes through the engine's hooks into the SIP manager.
TEST_F(SipUserAgentManagerTest, RouteEventsComeOncePerRouteNotPerActivator) {
  ASSERT_TRUE(manager_->AddSipUserAgent(Account(5, "alice", true)));
  AudioChannel* source = pool_->ClaimChannel(MakeEntityKey(30, kEntityTypeToneChannel), 0, 48000, 4, 3, 0);
  ASSERT_NE(source, nullptr);
  const AudioChannelKey from = source->channel_key();
  const AudioChannelKey send{MakeEntityKey(5, kEntityTypeSipChannel), 0};
  OutboundStreamManager outbound(*settings_, automation_, pool_);
  outbound.SetSipRouteHooks(MakeSipRouteHooks(manager_));

  constexpr std::uint32_t kRouted = 1, kUnrouted = 2, kFence = 99;
  std::mutex mutex;
  std::condition_variable signal;
  std::vector<std::uint32_t> events;
  automation_->SetTriggerCallback([&](const AutomationRuleConfig& rule, const AutomationRunReport&) {
    std::lock_guard hold(mutex);
    events.push_back(rule.rule_id);
    signal.notify_all();
  });
  for (const std::uint32_t type : {kRouted, kUnrouted}) {
    AutomationRuleConfig rule;
    rule.rule_id = type;
    rule.rule_name = "route " + std::to_string(type);
    AutomationConditionConfig condition;
    condition.type = static_cast<std::int32_t>(type);
    condition.channel_routing = ChannelRoutingConditionConfig{{}, {}};
    rule.conditions = {condition};
    automation_->AddAutomationRule(rule);
  }
  AutomationRuleConfig fence;
  fence.rule_id = kFence;
  fence.rule_name = "fence";
  automation_->AddAutomationRule(fence);
  // The events so far: every run queued before the fence has been reported once it is.
  const auto seen = [&] {
    automation_->TriggerAutomationRule(kFence);
    std::unique_lock hold(mutex);
    signal.wait_for(hold, 5s, [&] { return !events.empty() && events.back() == kFence; });
    std::vector<std::uint32_t> out;
    for (const std::uint32_t id : events)
      if (id != kFence) out.push_back(id);
    events.clear();
    return out;
  };

  const Orvex::StreamActivator line = PartyLineA();
  const Orvex::StreamActivator key = PanelKeyK();
  struct Step {
    const char* what;
    bool add;
    Orvex::StreamActivator activator;
    bool report;
    bool result;
    std::vector<std::uint32_t> events;
  };
  const Step steps[] = {
      {"the party line makes the route", true, line, true, true, {kRouted}},
      {"the key joins it: no second routed", true, key, true, true, {}},
      {"the line leaves while the key holds it", false, line, true, true, {}},
      {"the line again changes nothing", false, line, true, false, {}},
      {"the key leaves: the route goes", false, key, true, true, {kUnrouted}},
      {"unreported routes stay quiet", true, key, false, true, {}},
      {"also when they go", false, key, false, true, {}},
  };
  for (const Step& s : steps) {
    const bool result = s.add ? outbound.AddChannelToOutboundStream(from, send, 0.0f, s.activator, s.report)
                              : outbound.RemoveChannelFromOutboundStream(from, send, s.activator, s.report);
    EXPECT_EQ(result, s.result) << s.what;
    EXPECT_EQ(seen(), s.events) << s.what;
  }
  EXPECT_TRUE(manager_->GetSipUserAgent(5)->get_send_channels()[0].empty());
}

}  // namespace sip_user_agent_manager_test
