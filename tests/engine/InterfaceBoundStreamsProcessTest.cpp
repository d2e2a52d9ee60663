// Outbound streams bound to a network interface of the engine's host, the
// engine in a network namespace of its own with a veth pair the test adds
// and removes: a stream bound to an interface that is gone when the engine
// restarts still starts, shows the interface as not found, and sends once
// the interface is back; the API refuses a stream for an interface that is
// not there.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "outbound_stream.grpc.pb.h"
#include "support/FreePort.h"
#include "support/NetworkNamespace.h"
#include "support/OutboundStreams.h"
#include "support/RunningEngine.h"
#include "support/WaitUntil.h"

namespace interface_bound_streams_process_test {

using orvex::testing::AddOutboundStream;
using orvex::testing::CallDeadline;
using orvex::testing::FreePort;
using orvex::testing::L24OutboundStream;
using orvex::testing::ListedOutboundLive;
using orvex::testing::RunningEngine;
using orvex::testing::WaitUntil;
using namespace std::chrono_literals;

constexpr const char* kLink = "orvX";
constexpr const char* kLinkPeer = "orvY";
constexpr const char* kLocal = "10.233.7.1";
constexpr const char* kPeer = "10.233.7.9";

class InterfaceBoundStreamsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!namespaces_.Available()) GTEST_SKIP() << "needs network namespaces: " << namespaces_.WhyNot();
    ASSERT_TRUE(AddLink());
    engine_ = std::make_unique<RunningEngine>("", namespaces_.NameB());
    ASSERT_TRUE(engine_->WaitAudioStarted());
    Connect();
  }

  void Connect() { outbound_ = audio_worker::OutboundAudioService::NewStub(engine_->Channel()); }

  bool Ip(const std::string& arguments) const {
    return std::system(("ip -n " + namespaces_.NameB() + " " + arguments + " >/dev/null 2>&1").c_str()) == 0;
  }
  bool AddLink() const {
    return Ip("link add " + std::string(kLink) + " type veth peer name " + kLinkPeer) &&
           Ip("addr add " + std::string(kLocal) + "/24 dev " + kLink) && Ip("link set " + std::string(kLink) + " up") &&
           Ip("link set " + std::string(kLinkPeer) + " up");
  }
  bool RemoveLink() const { return Ip("link del " + std::string(kLink)); }

  audio_worker::RemoteConnectionLiveStatus Live(unsigned id) const { return ListedOutboundLive(*outbound_, id); }

  static bool Has(const audio_worker::RemoteConnectionLiveStatus& live, audio_worker::RemoteConnectionError error) {
    for (int e : live.errors())
      if (e == error) return true;
    return false;
  }

  NetworkNamespacePair namespaces_;
  std::unique_ptr<RunningEngine> engine_;
  std::unique_ptr<audio_worker::OutboundAudioService::Stub> outbound_;
};

TEST_F(InterfaceBoundStreamsProcessTest, AStreamWhoseInterfaceIsGoneAtARestartStartsAndSendsWhenItIsBack) {
  constexpr unsigned kId = 31;
  auto stream = L24OutboundStream(kId, kPeer, FreePort(), audio_worker::TRANSPORT_PROTOCOL_UDP,
                                  audio_worker::TCP_ROLE_NONE);
  stream.mutable_destination_addresses(0)->set_destination_interface_address(kLink);
  ASSERT_EQ(AddOutboundStream(*outbound_, stream), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_TRUE(WaitUntil([&] { return Live(kId).packets_sent() > 0; }, 10s));

  engine_->Stop();
  ASSERT_TRUE(RemoveLink());
  engine_->Restart();
  ASSERT_TRUE(engine_->WaitAudioStarted());
  Connect();
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto live = Live(kId);
        return live.status() == audio_worker::REMOTE_CONNECTION_STATUS_ERROR &&
               Has(live, audio_worker::REMOTE_CONNECTION_ERROR_INTERFACE_NOT_FOUND);
      },
      10s))
      << "listed, with its interface not found: " << Live(kId).ShortDebugString();

  // Back within one rebuild interval of the stream's sender (5 s).
  ASSERT_TRUE(AddLink());
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto live = Live(kId);
        return live.status() == audio_worker::REMOTE_CONNECTION_STATUS_READY && live.packets_sent() > 0;
      },
      20s))
      << Live(kId).ShortDebugString();

  // Added over the API for an interface that is not there: refused at once.
  auto missing = L24OutboundStream(kId + 1, kPeer, FreePort(), audio_worker::TRANSPORT_PROTOCOL_UDP,
                                   audio_worker::TCP_ROLE_NONE);
  missing.mutable_destination_addresses(0)->set_destination_interface_address("orvNone");
  EXPECT_EQ(AddOutboundStream(*outbound_, missing), audio_worker::AUDIO_ACTION_STATUS_INVALID);
}

}  // namespace interface_bound_streams_process_test
