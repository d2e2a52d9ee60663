// What the running engine's stream listings show while a stream cannot yet
// work, or cannot work at all: an outbound stream to a host name that resolves
// is never shown as unresolved while its name is being looked up, and an
// inbound stream on an interface the host does not have is never shown ready.
// Read over the stream and system event services as a client would.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <string>

#include <grpcpp/grpcpp.h>

#include "inbound_stream.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "support/FreePort.h"
#include "support/InboundStreams.h"
#include "support/OutboundStreams.h"
#include "support/RunningEngine.h"
#include "support/WaitUntil.h"
#include "system_events.grpc.pb.h"

namespace stream_statuses_process_test {

using orvex::testing::AddInboundStream;
using orvex::testing::AddOutboundStream;
using orvex::testing::CallDeadline;
using orvex::testing::FreePort;
using orvex::testing::L24InboundStream;
using orvex::testing::L24OutboundStream;
using orvex::testing::ListedInboundStream;
using orvex::testing::ListedOutboundLive;
using orvex::testing::RunningEngine;
using orvex::testing::WaitUntil;
using namespace std::chrono_literals;

bool Has(const audio_worker::RemoteConnectionLiveStatus& live, audio_worker::RemoteConnectionError error) {
  for (int e : live.errors())
    if (e == error) return true;
  return false;
}

class StreamStatusesProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.WaitAudioStarted());
    outbound_ = audio_worker::OutboundAudioService::NewStub(engine_.Channel());
    inbound_ = audio_worker::InboundStreamService::NewStub(engine_.Channel());
    events_ = audio_worker::SystemEventService::NewStub(engine_.Channel());
  }

  // The recent system events and active conditions whose condition id starts
  // with the prefix, one a line.
  std::string EventsUnder(const std::string& prefix) const {
    std::string found;
    {
      audio_worker::GetRecentEventsResponse response;
      grpc::ClientContext context;
      CallDeadline(context);
      if (!events_->GetRecentEvents(&context, {}, &response).ok()) return "(events not read)";
      for (const auto& event : response.events())
        if (event.condition_id().rfind(prefix, 0) == 0) found += "event " + event.title() + "\n";
    }
    audio_worker::GetActiveConditionsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    if (!events_->GetActiveConditions(&context, {}, &response).ok()) return "(conditions not read)";
    for (const auto& condition : response.conditions())
      if (condition.condition_id().rfind(prefix, 0) == 0) found += "condition " + condition.title() + "\n";
    return found;
  }


  RunningEngine engine_;
  std::unique_ptr<audio_worker::OutboundAudioService::Stub> outbound_;
  std::unique_ptr<audio_worker::InboundStreamService::Stub> inbound_;
  std::unique_ptr<audio_worker::SystemEventService::Stub> events_;
};

TEST_F(StreamStatusesProcessTest, AStreamToAHostNameIsNeverShownUnresolvedWhileItsNameIsLookedUp) {
  constexpr unsigned kId = 41;
  constexpr unsigned kMarker = 43;
  ASSERT_EQ(AddOutboundStream(*outbound_, L24OutboundStream(kId, "localhost", FreePort(SOCK_DGRAM),
                                                             audio_worker::TRANSPORT_PROTOCOL_UDP,
                                                             audio_worker::TCP_ROLE_NONE)),
            audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  // Nobody listens there: its condition, raised by a health pass after both
  // streams were there, is the marker after which an absence is judged.
  ASSERT_EQ(AddOutboundStream(*outbound_, L24OutboundStream(kMarker, "127.0.0.1", FreePort(SOCK_STREAM),
                                                             audio_worker::TRANSPORT_PROTOCOL_TCP,
                                                             audio_worker::TCP_ROLE_CONNECT)),
            audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  // Every listing from the answer on, until the stream sends: none shows an
  // error, as "localhost" resolves.
  audio_worker::RemoteConnectionLiveStatus untrue;
  const bool sent = WaitUntil(
      [&] {
        const auto live = ListedOutboundLive(*outbound_, kId);
        if (live.status() == audio_worker::REMOTE_CONNECTION_STATUS_ERROR || live.errors_size() > 0) untrue = live;
        return live.status() == audio_worker::REMOTE_CONNECTION_STATUS_READY && live.packets_sent() > 0;
      },
      10s);
  EXPECT_TRUE(sent) << ListedOutboundLive(*outbound_, kId).ShortDebugString();
  EXPECT_FALSE(Has(untrue, audio_worker::REMOTE_CONNECTION_ERROR_ADDRESS_UNRESOLVED)) << untrue.ShortDebugString();
  EXPECT_EQ(untrue.status(), 0) << "shown in error: " << untrue.ShortDebugString();
  EXPECT_TRUE(WaitUntil([&] { return !EventsUnder("outbound/" + std::to_string(kMarker) + "/").empty(); }, 10s))
      << "the marker stream's condition";
  EXPECT_EQ(EventsUnder("outbound/" + std::to_string(kId) + "/"), "");
}

TEST_F(StreamStatusesProcessTest, AnInboundStreamOnAnInterfaceTheHostLacksIsNotShownReady) {
  constexpr unsigned kId = 42;
  auto stream = L24InboundStream(kId, "127.0.0.1", FreePort(SOCK_DGRAM), audio_worker::TRANSPORT_PROTOCOL_UDP,
                                 audio_worker::TCP_ROLE_NONE);
  stream.mutable_remote_address()->set_destination_interface_address("10.9.9.9");
  const int added = AddInboundStream(*inbound_, stream);
  ASSERT_NE(added, -1);
  if (added != audio_worker::AUDIO_ACTION_STATUS_SUCCESS) return;  // refused: nothing is shown at all
  audio_worker::RemoteConnectionLiveStatus live;
  ASSERT_TRUE(WaitUntil(
      [&] {
        live = ListedInboundStream(*inbound_, kId).remote_address().live_status();
        return Has(live, audio_worker::REMOTE_CONNECTION_ERROR_INTERFACE_NOT_FOUND);
      },
      10s))
      << live.ShortDebugString();
  EXPECT_EQ(live.status(), audio_worker::REMOTE_CONNECTION_STATUS_ERROR) << live.ShortDebugString();
  EXPECT_TRUE(live.resolved_interface_address().empty()) << live.ShortDebugString();
}

}  // namespace stream_statuses_process_test
