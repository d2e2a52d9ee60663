// Streams that connect out to a far end given by name, in the engine
// program: the name moves to another address (a failover of the far end, a
// new lease), the connection in use ends, and the next attempt calls the new
// address. The engine runs in a mount namespace whose host names come from a
// file of the test's alone, so the test moves the name by rewriting that
// file; a name the file lacks fails at once and shows, with the name, in the
// stream's live status until it resolves again.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <srt/srt.h>

#include "inbound_stream.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "packet_forwarding.grpc.pb.h"
#include "support/FreePort.h"
#include "support/OutboundStreams.h"
#include "support/PrivateMounts.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"

namespace connect_name_moves_test {

using namespace std::chrono_literals;
using orvex::testing::PrivateHostNames;
using orvex::testing::RunningEngine;
using orvex::testing::TempFolder;

constexpr int kOk = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
constexpr const char* kFirst = "127.0.0.2";
constexpr const char* kSecond = "127.0.0.3";

// A listener of the far end at one loopback address, TCP or SRT, that takes
// the engine's connections and can end the one it holds.
class FarEnd {
 public:
  FarEnd(bool srt, const std::string& address, int port) : srt_(srt) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    if (srt_) {
      listener_ = srt_create_socket();
      const int live = SRTT_LIVE;
      srt_setsockflag(listener_, SRTO_TRANSTYPE, &live, sizeof live);
      if (srt_bind(listener_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == SRT_ERROR ||
          srt_listen(listener_, 4) == SRT_ERROR) {
        error_ = srt_getlasterror_str();
        return;
      }
      epoll_ = srt_epoll_create();
      const int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
      srt_epoll_add_usock(epoll_, listener_, &events);
    } else {
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(listener_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 4) != 0)
        error_ = std::strerror(errno);
    }
  }
  ~FarEnd() {
    EndConnection();
    if (srt_) {
      if (epoll_ >= 0) srt_epoll_release(epoll_);
      srt_close(listener_);
    } else if (listener_ >= 0) {
      ::close(listener_);
    }
  }
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  const std::string& error() const { return error_; }
  int accepted() const { return accepted_; }

  // Takes a connection when one is waiting within the time; true when one was taken.
  bool Accept(std::chrono::milliseconds within) {
    const int ms = static_cast<int>(within.count());
    int connection = -1;
    if (srt_) {
      SRTSOCKET ready[1];
      int count = 1;
      if (srt_epoll_wait(epoll_, ready, &count, nullptr, nullptr, ms, nullptr, nullptr, nullptr, nullptr) <= 0)
        return false;
      sockaddr_storage peer{};
      int length = sizeof peer;
      connection = srt_accept(listener_, reinterpret_cast<sockaddr*>(&peer), &length);
      if (connection == SRT_INVALID_SOCK) return false;
    } else {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, ms) <= 0) return false;
      connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return false;
    }
    EndConnection();
    connection_ = connection;
    ++accepted_;
    return true;
  }

  void EndConnection() {
    if (connection_ < 0) return;
    if (srt_) {
      srt_close(connection_);
    } else {
      ::close(connection_);
    }
    connection_ = -1;
  }

 private:
  const bool srt_;
  int listener_ = -1;
  int epoll_ = -1;
  int connection_ = -1;
  int accepted_ = 0;
  std::string error_;
};

// Which of the two far ends the engine calls next, within the time: 1 or 2, 0 when neither.
int NextCalled(FarEnd& first, FarEnd& second, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (first.Accept(50ms)) return 1;
    if (second.Accept(50ms)) return 2;
  }
  return 0;
}

// Asks every 50 ms until the condition holds or the time is up; its last answer.
bool Within(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class ConnectNameMovesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = PrivateHostNames::Unavailable(); !missing.empty()) GTEST_SKIP() << missing;
    srt_startup();
    engine_ = std::make_unique<RunningEngine>(settings_, "", std::vector<std::string>{}, 0, [this](const TempFolder&) {
      EXPECT_TRUE(names_.Mount(folder_.path())) << names_.HolderError();
      return names_.Launcher();
    });
    ASSERT_TRUE(engine_->WaitAudioStarted()) << engine_->Log();
    auto channel = engine_->Channel();
    forwarding_ = audio_worker::PacketForwardingService::NewStub(channel);
    outbound_ = audio_worker::OutboundAudioService::NewStub(channel);
  }
  void TearDown() override { srt_cleanup(); }

  // A forwarder of the source at name:port (the engine connects out to it;
  // only `sender`'s packets when one is named) to a UDP port nobody reads;
  // the answer's status, -1 when the call failed.
  int AddForwarder(unsigned id, const std::string& name, int port, audio_worker::TransportProtocol protocol,
                   const std::string& sender = {}) {
    audio_worker::AddPacketForwardingStreamsRequest request;
    auto* stream = request.add_packet_forwarding_streams();
    stream->set_session_id(id);
    stream->set_kind(audio_worker::PACKET_FORWARDING_KIND_AUDIO);
    stream->set_sample_rate(48000);
    stream->set_packet_time(audio_worker::PACKETTIME_1MS);
    stream->set_number_of_channels(2);
    stream->mutable_source_address()->set_ip_address(name);
    stream->mutable_source_address()->set_port(port);
    if (!sender.empty()) stream->mutable_source_address()->set_multicast_sender_ip(sender);
    stream->mutable_source_address()->set_transport_protocol(protocol);
    stream->mutable_source_address()->set_tcp_role(audio_worker::TCP_ROLE_CONNECT);
    auto* to = stream->add_destination_addresses();
    to->set_ip_address("127.0.0.1");
    to->set_port(unread_port_);
    to->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
    audio_worker::AddPacketForwardingStreamsResponse response;
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context, 20s);
    if (!forwarding_->AddPacketForwardingStreams(&context, request, &response).ok() || response.status_size() != 1)
      return -1;
    return response.status(0);
  }

  // A two-channel L24 inbound stream of the source at 127.0.0.1:port, from
  // `sender` alone when one is named; the answer's status, -1 when the call
  // failed.
  int AddInbound(unsigned id, int port, const std::string& sender = {}) {
    audio_worker::AddInboundAudioStreamsRequest request;
    auto* stream = request.add_inbound_streams();
    stream->set_session_id(id);
    stream->mutable_remote_address()->set_ip_address("127.0.0.1");
    stream->mutable_remote_address()->set_port(port);
    if (!sender.empty()) stream->mutable_remote_address()->set_multicast_sender_ip(sender);
    stream->mutable_remote_address()->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
    stream->set_number_of_channels(2);
    stream->set_sample_rate(48000);
    stream->set_codec(audio_worker::CODEC_L24);
    stream->set_packet_time(audio_worker::PACKETTIME_1MS);
    audio_worker::AddInboundAudioStreamsResponse response;
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    auto inbound = audio_worker::InboundStreamService::NewStub(engine_->Channel());
    if (!inbound->AddInboundAudioStreams(&context, request, &response).ok() || response.status_size() != 1) return -1;
    return response.status(0);
  }

  // The live status of the forwarder's source.
  audio_worker::RemoteConnectionLiveStatus SourceStatus(unsigned id) {
    audio_worker::GetPacketForwardingStreamsResponse response;
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    if (!forwarding_->GetPacketForwardingStreams(&context, google::protobuf::Empty(), &response).ok()) return {};
    for (const auto& stream : response.packet_forwarding_streams())
      if (stream.session_id() == id) return stream.source_address().live_status();
    return {};
  }

  // From now on every name lookup in the engine's namespace waits: its host
  // file is swapped for a pipe nobody writes.
  void StallLookups() {
    const std::string pipe = (folder_.path() / "stalled-hosts").string();
    if (!std::filesystem::exists(pipe)) {
      ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0) << std::strerror(errno);
    }
    ASSERT_EQ(names_.Run("mount --bind '" + pipe + "' /etc/hosts"), 0);
  }
  // Puts the host file back and lets every lookup waiting on the pipe go on.
  void ReleaseLookups() {
    names_.Run("umount -l /etc/hosts");
    const int writer = ::open((folder_.path() / "stalled-hosts").c_str(), O_RDWR | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  // A thread of the engine is waiting on the pipe: a lookup is under way.
  bool EngineWaitsOnThePipe() const {
    const std::filesystem::path tasks = "/proc/" + std::to_string(engine_->pid()) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream wchan(task.path() / "wchan");
      std::string where;
      if (std::getline(wchan, where) && where == "wait_for_partner") return true;
    }
    return false;
  }

  // What a case adds to the engine's settings file, set before SetUp.
  std::string settings_;
  TempFolder folder_;
  PrivateHostNames names_;
  std::unique_ptr<RunningEngine> engine_;
  const int unread_port_ = orvex::testing::FreePort(SOCK_DGRAM);
  std::unique_ptr<audio_worker::PacketForwardingService::Stub> forwarding_;
  std::unique_ptr<audio_worker::OutboundAudioService::Stub> outbound_;
};

TEST_F(ConnectNameMovesTest, AReconnectCallsTheAddressTheNameHasNow) {
  struct Case {
    const char* what;
    bool srt;
    bool inbound;
  };
  const std::vector<Case> cases = {
      {"forwarded from TCP, connecting", false, true},
      {"forwarded from SRT, caller", true, true},
      {"outbound TCP, connecting", false, false},
      {"outbound SRT, caller", true, false},
  };
  unsigned id = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    const std::string name = "far-end-" + std::to_string(id) + ".orvex.test";
    const int port = orvex::testing::FreePort(c.srt ? SOCK_DGRAM : SOCK_STREAM);
    FarEnd first(c.srt, kFirst, port);
    FarEnd second(c.srt, kSecond, port);
    ASSERT_TRUE(first.error().empty() && second.error().empty()) << first.error() << second.error();
    names_.Set({{kFirst, name}});

    const auto protocol = c.srt ? audio_worker::TRANSPORT_PROTOCOL_SRT : audio_worker::TRANSPORT_PROTOCOL_TCP;
    if (c.inbound) {
      ASSERT_EQ(AddForwarder(id, name, port, protocol), kOk) << engine_->Log();
    } else {
      ASSERT_EQ(orvex::testing::AddOutboundStream(*outbound_, orvex::testing::L24OutboundStream(
                                                                  id, name, port, protocol, audio_worker::TCP_ROLE_CONNECT)),
                kOk)
          << engine_->Log();
    }
    ASSERT_EQ(NextCalled(first, second, 20s), 1) << engine_->Log();
    // The far end as the listing shows it: the forwarder's source, or the stream's destination.
    const auto status_now = [&] {
      return c.inbound ? SourceStatus(id) : orvex::testing::ListedOutboundLive(*outbound_, id);
    };

    // The far end moves: the connection in use ends and the next one is made
    // to the new address, while the old one still listens.
    names_.Set({{kSecond, name}});
    first.EndConnection();
    EXPECT_EQ(NextCalled(first, second, 20s), 2) << engine_->Log();
    EXPECT_TRUE(Within(10s, [&] {
      const auto status = status_now();
      return status.peers_size() == 1 && status.peers(0).ip_address() == kSecond;
    })) << status_now().DebugString();

    // The name goes: the status says so, naming it (not the reset of the
    // connection before), and the engine keeps trying until it is back.
    names_.Set({});
    second.EndConnection();
    EXPECT_TRUE(Within(10s, [&] {
      const auto status = status_now();
      bool unresolved = false;
      for (const int error : status.errors()) unresolved |= error == audio_worker::REMOTE_CONNECTION_ERROR_ADDRESS_UNRESOLVED;
      return unresolved && status.last_error().find(name) != std::string::npos;
    })) << status_now().DebugString();
    names_.Set({{kFirst, name}});
    EXPECT_EQ(NextCalled(first, second, 20s), 1) << engine_->Log();
    EXPECT_TRUE(Within(10s, [&] {
      const auto status = status_now();
      return status.errors_size() == 0 && status.last_error().empty();
    })) << status_now().DebugString();
  }
}

// Calls naming a host whose lookup never ends (the namespace's host file
// swapped for a pipe nobody writes): each answers within the engine's lookup
// bound that the name does not resolve, and the listing answers meanwhile.
TEST_F(ConnectNameMovesTest, ACallNamingAHostWhoseLookupStallsAnswersWithinItsBound) {
  auto inbound = audio_worker::InboundStreamService::NewStub(engine_->Channel());
  const int port = orvex::testing::FreePort(SOCK_DGRAM);
  ASSERT_EQ(AddInbound(90, port), kOk) << engine_->Log();
  const int unread = orvex::testing::FreePort(SOCK_DGRAM);
  struct Case {
    const char* call;
    std::function<int()> make;  // the call's status, -1 when it failed
    int answer;
    // What its refusal says of a name never answered before: it has no
    // answer yet, which is not a name that does not resolve.
    const char* said = "";
  };
  const Case cases[] = {
      {"RemoveInboundAudioStream",
       [&] {
         audio_worker::RemoveInboundAudioStreamsRequest request;
         auto* address = request.add_remote_addresses();
         address->set_ip_address("stalled.orvex.test");
         address->set_port(port);
         audio_worker::RemoveInboundAudioStreamsResponse response;
         grpc::ClientContext context;
         orvex::testing::CallDeadline(context, 20s);
         const grpc::Status status = inbound->RemoveInboundAudioStream(&context, request, &response);
         return status.ok() && response.status_size() == 1 ? response.status(0) : -1;
       },
       audio_worker::AUDIO_ACTION_STATUS_FAIL},
      {"AddOutboundAudioStreams",
       [&] {
         return orvex::testing::AddOutboundStream(
             *outbound_, orvex::testing::L24OutboundStream(91, "unanswered.orvex.test", unread,
                                                           audio_worker::TRANSPORT_PROTOCOL_UDP,
                                                           audio_worker::TCP_ROLE_CONNECT));
       },
       audio_worker::AUDIO_ACTION_STATUS_INVALID,
       "refusing stream 91, destination unanswered.orvex.test:"},
      {"AddPacketForwardingStreams",
       [&] { return AddForwarder(92, "stalled.orvex.test", unread, audio_worker::TRANSPORT_PROTOCOL_UDP); },
       audio_worker::AUDIO_ACTION_STATUS_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    StallLookups();
    auto answer = std::async(std::launch::async, c.make);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!EngineWaitsOnThePipe() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(EngineWaitsOnThePipe()) << "the call looked no name up";
    {
      audio_worker::GetInboundAudioStreamsResponse response;
      grpc::ClientContext context;
      orvex::testing::CallDeadline(context, 10s);
      EXPECT_TRUE(inbound->GetInboundAudioStreams(&context, google::protobuf::Empty(), &response).ok());
      EXPECT_EQ(response.inbound_streams_size(), 1);
    }
    // Its lookup bound is 2 s for each name looked up; 20 s is "never".
    EXPECT_EQ(answer.wait_for(12s), std::future_status::ready);
    ReleaseLookups();
    EXPECT_EQ(answer.get(), c.answer) << engine_->Log();
    if (*c.said != '\0')
      EXPECT_TRUE(engine_->WaitForLog(std::string(c.said) + std::to_string(unread) +
                                          ": address 'unanswered.orvex.test' has no answer from its name lookup yet "
                                          "(none came within 2 s)",
                                      5s))
          << engine_->Log();
  }
  EXPECT_EQ(engine_->Stop(), 0) << engine_->FinalLog();
}

// A TLS or DTLS sender whose far end is not there tries again and again,
// looking the far end's name up before every attempt; while that lookup
// stalls, the stream is still removed at once.
TEST_F(ConnectNameMovesTest, ASenderLookingUpAStalledNameIsRemovedAtOnce) {
  struct Case {
    const char* sender;
    audio_worker::TransportProtocol protocol;
    int kind;
  };
  unsigned id = 95;
  for (const Case& c : {Case{"TlsOutputTransport", audio_worker::TRANSPORT_PROTOCOL_TLS, SOCK_STREAM},
                        Case{"DtlsOutputTransport", audio_worker::TRANSPORT_PROTOCOL_DTLS, SOCK_DGRAM}}) {
    SCOPED_TRACE(c.sender);
    ++id;
    const std::string name = "far-end-" + std::to_string(id) + ".orvex.test";
    names_.Set({{kFirst, name}});
    const int port = orvex::testing::FreePort(c.kind);  // nobody answers there
    ASSERT_EQ(orvex::testing::AddOutboundStream(
                  *outbound_, orvex::testing::L24OutboundStream(id, name, port, c.protocol,
                                                                audio_worker::TCP_ROLE_CONNECT)),
              kOk)
        << engine_->Log();
    ASSERT_TRUE(engine_->WaitForLog(std::string(c.sender) + ": Failed to connect to", 10s)) << engine_->Log();
    StallLookups();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!EngineWaitsOnThePipe() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(EngineWaitsOnThePipe()) << "no attempt looked the name up again";

    auto removal = std::async(std::launch::async, [&] {
      audio_worker::RemoveOutboundAudioStreamsRequest request;
      request.add_session_ids(id);
      audio_worker::RemoveOutboundAudioStreamsResponse response;
      grpc::ClientContext context;
      orvex::testing::CallDeadline(context, 15s);
      const grpc::Status status = outbound_->RemoveOutboundAudioStreams(&context, request, &response);
      return status.ok() && response.status_size() == 1 ? response.status(0) : -1;
    });
    EXPECT_EQ(removal.wait_for(10s), std::future_status::ready);
    ReleaseLookups();
    EXPECT_EQ(removal.get(), kOk);
  }
  EXPECT_EQ(engine_->Stop(), 0) << engine_->FinalLog();
}

// A stream and a forwarder that receive one source, each naming its sender
// by host name: with name lookups stalled, the forwarder's removal looks no
// name up while it holds the receive ports, so the stream's status is still
// given at once.
TEST_F(ConnectNameMovesTest, LeavingASharedSourceLooksNoSenderUpWhileThePortsWait) {
  const std::string name = "sender.orvex.test";
  names_.Set({{kFirst, name}});
  const int port = orvex::testing::FreePort(SOCK_DGRAM);
  auto inbound = audio_worker::InboundStreamService::NewStub(engine_->Channel());
  ASSERT_EQ(AddInbound(97, port, name), kOk) << engine_->Log();
  ASSERT_EQ(AddForwarder(98, "127.0.0.1", port, audio_worker::TRANSPORT_PROTOCOL_UDP, name), kOk) << engine_->Log();

  StallLookups();
  auto removal = std::async(std::launch::async, [&] {
    audio_worker::RemovePacketForwardingStreamsRequest request;
    request.add_session_ids(98);
    audio_worker::RemovePacketForwardingStreamsResponse response;
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context, 30s);
    const grpc::Status status = forwarding_->RemovePacketForwardingStream(&context, request, &response);
    return status.ok() && response.status_size() == 1 ? response.status(0) : -1;
  });
  // Each lookup waits its 2 s bound; a status held behind the removal's
  // lookups waits several of them.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (removal.wait_for(0s) != std::future_status::ready && !EngineWaitsOnThePipe() &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  {
    audio_worker::GetInboundAudioStreamsResponse response;
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context, 3s);
    const grpc::Status status = inbound->GetInboundAudioStreams(&context, google::protobuf::Empty(), &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.inbound_streams_size(), 1);
  }
  EXPECT_EQ(removal.wait_for(10s), std::future_status::ready);
  ReleaseLookups();
  EXPECT_EQ(removal.get(), kOk) << engine_->Log();
  EXPECT_EQ(engine_->Stop(), 0) << engine_->FinalLog();
}

// With IPv6 on, so that a name may resolve to a link-local address.
class ConnectNameLinkLocalTest : public ConnectNameMovesTest {
 protected:
  ConnectNameLinkLocalTest() { settings_ = "[network]\nipv6_enabled = true\n"; }
};

// A receiver connecting out reaches a link-local sender by its zone alone,
// which a name's address never carries: one named so is refused when added,
// as one given by its address is, not called for ever in vain.
TEST_F(ConnectNameLinkLocalTest, AReceiverCallingANameOfALinkLocalAddressIsRefused) {
  struct Case {
    const char* what;
    const char* address;
    audio_worker::TransportProtocol protocol;
    int status;
  };
  const std::vector<Case> cases = {
      {"TCP, connecting", "fe80::1", audio_worker::TRANSPORT_PROTOCOL_TCP, audio_worker::AUDIO_ACTION_STATUS_INVALID},
      {"SRT, caller", "fe80::1", audio_worker::TRANSPORT_PROTOCOL_SRT, audio_worker::AUDIO_ACTION_STATUS_INVALID},
      {"SRT, caller of a routable address", "::1", audio_worker::TRANSPORT_PROTOCOL_SRT, kOk},
  };
  unsigned id = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    const std::string name = "far-end-" + std::to_string(id) + ".orvex.test";
    names_.Set({{c.address, name}});
    const int port = orvex::testing::FreePort(SOCK_DGRAM);
    EXPECT_EQ(AddForwarder(id, name, port, c.protocol), c.status) << engine_->Log();
  }
  EXPECT_TRUE(engine_->WaitForLog("address 'far-end-91.orvex.test' is a link-local address, which a receiver "
                                  "connecting out reaches only by its zone"))
      << engine_->Log();
  EXPECT_EQ(engine_->Stop(), 0) << engine_->FinalLog();
}

}  // namespace connect_name_moves_test
