// What the running engine's stream listings show while a stream cannot yet
// work, or cannot work at all: an outbound stream to a host name that resolves
// is never shown as unresolved while its name is being looked up, an inbound
// stream that connects out shows no error once it is connected, an
// inbound stream on an interface the host does not have is never shown ready,
// one sending from an interface known by IPv6 alone is shown ready, one
// whose interface is gone at the next start sends by no other network,
// a group join refused for one stream is not shown on another of its port,
// a forwarder to a broadcast address shows why it sends nothing,
// a statistics reset reaches every stream that sends, an input device's
// direct out as well as an outbound stream, and a direct out is shown served
// only while its device is open. Read over the stream, device, diagnostics and
// system event services as a client would.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "diagnostic_tools.grpc.pb.h"
#include "inbound_stream.grpc.pb.h"
#include "input_device_audio.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "packet_forwarding.grpc.pb.h"
#include "support/ForwardingStreams.h"
#include "support/FreePort.h"
#include "support/HeldPort.h"
#include "support/InboundStreams.h"
#include "support/LoopbackOnlyNamespace.h"
#include "support/OutboundStreams.h"
#include "support/PulseAudioServer.h"
#include "support/RunningEngine.h"
#include "support/RunTool.h"
#include "support/ShellCommand.h"
#include "support/WaitUntil.h"
#include "system_events.grpc.pb.h"

namespace stream_statuses_process_test {

using orvex::testing::AddInboundStream;
using orvex::testing::AddOutboundStream;
using orvex::testing::CallDeadline;
using orvex::testing::FreePort;
using orvex::testing::HeldPort;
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

// Adds the input device with an L24 direct out of that session id to a
// loopback port nobody reads; the device's own status, or FAIL when the call
// itself failed.
audio_worker::AudioActionStatus AddWithADirectOut(audio_worker::InputDeviceAudioService::Stub& devices,
                                                  const audio_worker::InputDeviceAudioStream& device,
                                                  unsigned direct_out_session) {
  audio_worker::AddInputDeviceAudioStreamsRequest request;
  *request.add_input_streams() = device;
  auto* direct_out = request.mutable_input_streams(0)->mutable_direct_out();
  direct_out->set_enabled(true);
  direct_out->set_session_id(direct_out_session);
  direct_out->set_codec(audio_worker::CODEC_L24);
  direct_out->set_packet_time(audio_worker::PACKETTIME_1MS);
  auto* destination = direct_out->add_destination_addresses();
  destination->set_ip_address("127.0.0.1");
  destination->set_port(FreePort(SOCK_DGRAM));
  audio_worker::AddInputDeviceAudioStreamsResponse response;
  grpc::ClientContext context;
  CallDeadline(context);
  if (!devices.AddInputDeviceAudioStreams(&context, request, &response).ok() || response.status_size() != 1)
    return audio_worker::AUDIO_ACTION_STATUS_FAIL;
  return response.status(0);
}

class StreamStatusesProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.WaitAudioStarted());
    outbound_ = audio_worker::OutboundAudioService::NewStub(engine_.Channel());
    inbound_ = audio_worker::InboundStreamService::NewStub(engine_.Channel());
    events_ = audio_worker::SystemEventService::NewStub(engine_.Channel());
    devices_ = audio_worker::InputDeviceAudioService::NewStub(engine_.Channel());
    diagnostics_ = audio_worker::DiagnosticService::NewStub(engine_.Channel());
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
  std::unique_ptr<audio_worker::InputDeviceAudioService::Stub> devices_;
  std::unique_ptr<audio_worker::DiagnosticService::Stub> diagnostics_;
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

// A stream that connects out to its sender while the sender is not yet there
// shows why each attempt fails, in the system's words; once connected it shows no error of those
// attempts beside its connected peer.
TEST_F(StreamStatusesProcessTest, AnInboundStreamThatConnectsOutShowsNoErrorOnceConnected) {
  constexpr unsigned kId = 44;
  const int port = FreePort(SOCK_STREAM);
  ASSERT_EQ(AddInboundStream(*inbound_, L24InboundStream(kId, "127.0.0.1", port, audio_worker::TRANSPORT_PROTOCOL_TCP,
                                                         audio_worker::TCP_ROLE_CONNECT)),
            audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  audio_worker::RemoteConnectionLiveStatus live;
  ASSERT_TRUE(WaitUntil(
      [&] {
        live = ListedInboundStream(*inbound_, kId).remote_address().live_status();
        return live.status() == audio_worker::REMOTE_CONNECTION_STATUS_CONNECTING && !live.last_error().empty();
      },
      10s))
      << live.ShortDebugString();
  EXPECT_EQ(live.last_error(), "connect() failed: Connection refused") << live.ShortDebugString();
  const HeldPort sender(port);
  ASSERT_TRUE(sender.held());
  ASSERT_TRUE(WaitUntil(
      [&] {
        live = ListedInboundStream(*inbound_, kId).remote_address().live_status();
        return live.status() == audio_worker::REMOTE_CONNECTION_STATUS_CONNECTED;
      },
      10s))
      << live.ShortDebugString();
  EXPECT_EQ(live.last_error(), "") << live.ShortDebugString();
  EXPECT_FALSE(Has(live, audio_worker::REMOTE_CONNECTION_ERROR_CONNECT_FAILED)) << live.ShortDebugString();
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

// An outbound stream that sends from an interface known to this host by
// IPv6 alone (given as its address, bare or in brackets, or by its name)
// sends there and is shown ready, not as on an interface the host lacks; an
// inbound stream of a group there is not shown on one the host lacks either.
TEST(StreamStatusesIpv6Test, AStreamOnAnIpv6OnlyInterfaceIsShownOnAnInterfaceTheHostHas) {
  orvex::testing::LoopbackOnlyNamespace net("ipv6if");
  if (!net.Available()) GTEST_SKIP() << net.WhyNot();
  const std::string in = "ip -n " + net.Name() + " ";
  for (const std::string& command : {in + "link add orv6 type veth peer name orv6peer",
                                     in + "addr add 2001:db8:6::1/64 dev orv6 nodad", in + "link set orv6 up",
                                     in + "link set orv6peer up"})
    ASSERT_EQ(orvex::testing::RunShellCommand(command).code, 0) << command;
  RunningEngine engine("[network]\nipv6_enabled = true\n", net.Name());
  ASSERT_TRUE(engine.WaitAudioStarted());
  const auto outbound = audio_worker::OutboundAudioService::NewStub(engine.Channel());
  unsigned id = 60;
  for (const char* interface : {"2001:db8:6::1", "[2001:db8:6::1]", "orv6"}) {
    SCOPED_TRACE(interface);
    auto stream = L24OutboundStream(++id, "ff15::99", FreePort(SOCK_DGRAM), audio_worker::TRANSPORT_PROTOCOL_UDP,
                                    audio_worker::TCP_ROLE_NONE);
    stream.mutable_destination_addresses(0)->set_destination_interface_address(interface);
    ASSERT_EQ(AddOutboundStream(*outbound, stream), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    audio_worker::RemoteConnectionLiveStatus live;
    // Sending a second long is no start-up state.
    ASSERT_TRUE(WaitUntil(
        [&] {
          live = ListedOutboundLive(*outbound, id);
          return live.packets_sent() >= 1000;
        },
        20s))
        << live.ShortDebugString() << engine.Log();
    live = ListedOutboundLive(*outbound, id);
    EXPECT_EQ(live.status(), audio_worker::REMOTE_CONNECTION_STATUS_READY) << live.ShortDebugString();
    EXPECT_FALSE(Has(live, audio_worker::REMOTE_CONNECTION_ERROR_INTERFACE_NOT_FOUND)) << live.ShortDebugString();
    EXPECT_EQ(live.last_error(), "") << live.ShortDebugString();
    EXPECT_EQ(live.resolved_interface_address(), "2001:db8:6::1") << live.ShortDebugString();
  }
  const auto inbound = audio_worker::InboundStreamService::NewStub(engine.Channel());
  for (const char* interface : {"2001:db8:6::1", "orv6"}) {
    SCOPED_TRACE(interface);
    auto stream =
        L24InboundStream(++id, "ff15::99", FreePort(SOCK_DGRAM), audio_worker::TRANSPORT_PROTOCOL_UDP, audio_worker::TCP_ROLE_NONE);
    stream.mutable_remote_address()->set_destination_interface_address(interface);
    ASSERT_EQ(AddInboundStream(*inbound, stream), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    audio_worker::RemoteConnectionLiveStatus live;
    ASSERT_TRUE(WaitUntil(
        [&] {
          live = ListedInboundStream(*inbound, id).remote_address().live_status();
          return live.multicast_joined();
        },
        20s))
        << live.ShortDebugString() << engine.Log();
    EXPECT_FALSE(Has(live, audio_worker::REMOTE_CONNECTION_ERROR_INTERFACE_NOT_FOUND)) << live.ShortDebugString();
    EXPECT_NE(live.status(), audio_worker::REMOTE_CONNECTION_STATUS_ERROR) << live.ShortDebugString();
    EXPECT_EQ(live.resolved_interface_address(), "2001:db8:6::1") << live.ShortDebugString();
  }
}

// An IPv6 multicast stream kept on an interface that is gone when the engine
// next starts sends nothing by another network (the system's choice of
// interface, here the one the default route names) and says why; once the
// interface is back it sends there.
TEST(StreamStatusesIpv6Test, AStreamWhoseInterfaceIsGoneAtTheNextStartSendsByNoOtherNetwork) {
  orvex::testing::LoopbackOnlyNamespace net("ipv6gone");
  if (!net.Available()) GTEST_SKIP() << net.WhyNot();
  const std::string in = "ip -n " + net.Name() + " ";
  const std::vector<std::string> configured = {in + "link add orv6 type veth peer name orv6peer",
                                               in + "addr add 2001:db8:6::1/64 dev orv6 nodad", in + "link set orv6 up",
                                               in + "link set orv6peer up"};
  for (const std::string& command : configured) ASSERT_EQ(orvex::testing::RunShellCommand(command).code, 0) << command;
  for (const std::string& command : {in + "link add orw6 type veth peer name orw6peer",
                                     in + "addr add 2001:db8:7::1/64 dev orw6 nodad", in + "link set orw6 up",
                                     in + "link set orw6peer up", in + "-6 route add default dev orw6"})
    ASSERT_EQ(orvex::testing::RunShellCommand(command).code, 0) << command;
  RunningEngine engine("[network]\nipv6_enabled = true\n", net.Name());
  ASSERT_TRUE(engine.WaitAudioStarted());
  constexpr unsigned kId = 70;
  {
    const auto outbound = audio_worker::OutboundAudioService::NewStub(engine.Channel());
    auto stream = L24OutboundStream(kId, "ff15::98", FreePort(SOCK_DGRAM), audio_worker::TRANSPORT_PROTOCOL_UDP,
                                    audio_worker::TCP_ROLE_NONE);
    stream.mutable_destination_addresses(0)->set_destination_interface_address("orv6");
    ASSERT_EQ(AddOutboundStream(*outbound, stream), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  engine.Stop();  // it keeps the stream
  ASSERT_EQ(orvex::testing::RunShellCommand(in + "link del orv6").code, 0);
  engine.Restart();
  ASSERT_TRUE(engine.WaitAudioStarted());
  const auto outbound = audio_worker::OutboundAudioService::NewStub(engine.Channel());
  audio_worker::RemoteConnectionLiveStatus live;
  // Either it sends (by the other network) or its first attempt has failed.
  ASSERT_TRUE(WaitUntil(
      [&] {
        live = ListedOutboundLive(*outbound, kId);
        return live.packets_sent() >= 100 || !live.last_error().empty();
      },
      20s))
      << live.ShortDebugString() << engine.Log();
  EXPECT_EQ(live.packets_sent(), 0u) << live.ShortDebugString();
  EXPECT_NE(live.last_error().find("could not resolve destination interface 'orv6'"), std::string::npos)
      << live.ShortDebugString();
  EXPECT_TRUE(Has(live, audio_worker::REMOTE_CONNECTION_ERROR_INTERFACE_NOT_FOUND)) << live.ShortDebugString();

  for (const std::string& command : configured) ASSERT_EQ(orvex::testing::RunShellCommand(command).code, 0) << command;
  ASSERT_TRUE(WaitUntil(
      [&] {
        live = ListedOutboundLive(*outbound, kId);
        return live.packets_sent() >= 100;
      },
      30s))
      << live.ShortDebugString() << engine.Log();
  EXPECT_EQ(live.resolved_interface_address(), "2001:db8:6::1") << live.ShortDebugString();
}

// A stream whose group cannot be joined on its interface (no interface holds
// the address: refused before the join, as the kernel would refuse it) is not
// added; the source that receives on the same port shows no error of it.
TEST_F(StreamStatusesProcessTest, AGroupJoinRefusedForOneStreamIsNotShownOnAnotherStreamOfItsPort) {
  constexpr unsigned kReceiving = 45, kRefused = 46;
  const int port = FreePort(SOCK_DGRAM);
  ASSERT_EQ(AddInboundStream(*inbound_, L24InboundStream(kReceiving, "127.0.0.1", port,
                                                         audio_worker::TRANSPORT_PROTOCOL_UDP,
                                                         audio_worker::TCP_ROLE_NONE)),
            audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  auto group = L24InboundStream(kRefused, "239.69.7.7", port, audio_worker::TRANSPORT_PROTOCOL_UDP,
                                audio_worker::TCP_ROLE_NONE);
  // No interface holds this address.
  group.mutable_remote_address()->set_destination_interface_address("192.0.2.201");
  ASSERT_NE(AddInboundStream(*inbound_, group), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  const auto live = ListedInboundStream(*inbound_, kReceiving).remote_address().live_status();
  EXPECT_EQ(live.status(), audio_worker::REMOTE_CONNECTION_STATUS_READY) << live.ShortDebugString();
  EXPECT_EQ(live.last_error(), "") << live.ShortDebugString();
  EXPECT_EQ(live.errors_size(), 0) << live.ShortDebugString();
}

// A broadcast address takes no stream's packets (no stream sets
// SO_BROADCAST, so the host refuses each one with EACCES, which reads as a
// port in use). An outbound stream to one is refused (a row of the API
// input table); a forwarder, whose destinations are taken as given and
// judged by its sender, shows why it sends nothing from its start on: the
// limited broadcast address, the loopback one.
TEST_F(StreamStatusesProcessTest, AForwarderToABroadcastAddressShowsWhyItSendsNothing) {
  auto forwarding = audio_worker::PacketForwardingService::NewStub(engine_.Channel());
  unsigned id = 60;
  for (const char* address : {"255.255.255.255", "127.255.255.255"}) {
    SCOPED_TRACE(address);
    ++id;
    audio_worker::AddPacketForwardingStreamsRequest request;
    auto* stream = request.add_packet_forwarding_streams();
    *stream = orvex::testing::ForwardingFromNobody(id);
    auto* destination = stream->add_destination_addresses();
    destination->set_ip_address(address);
    destination->set_port(FreePort(SOCK_DGRAM));
    destination->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
    audio_worker::AddPacketForwardingStreamsResponse response;
    {
      grpc::ClientContext context;
      CallDeadline(context);
      ASSERT_TRUE(forwarding->AddPacketForwardingStreams(&context, request, &response).ok());
    }
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << engine_.Log();
    audio_worker::GetPacketForwardingStreamsResponse listing;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(forwarding->GetPacketForwardingStreams(&context, {}, &listing).ok());
    audio_worker::RemoteConnectionLiveStatus live;
    for (const auto& listed : listing.packet_forwarding_streams())
      if (listed.session_id() == id && listed.destination_addresses_size() == 1)
        live = listed.destination_addresses(0).live_status();
    EXPECT_EQ(live.status(), audio_worker::REMOTE_CONNECTION_STATUS_ERROR) << live.ShortDebugString();
    EXPECT_EQ(live.last_error(), std::string("address '") + address +
                                     "' is a broadcast address here; a stream is sent to a unicast or multicast address")
        << live.ShortDebugString();
    EXPECT_FALSE(Has(live, audio_worker::REMOTE_CONNECTION_ERROR_PORT_IN_USE)) << live.ShortDebugString();
  }
}

// A direct out sends under its own session id, which no outbound stream may
// have: a reset names it as an outbound stream, and a reset of every stream
// takes it too. Its device is not there (the host has no sound card), so it
// sends nothing and is shown in error, not ready; what a reset gives it is the
// time shown beside its counters.
TEST_F(StreamStatusesProcessTest, AStatisticsResetReachesAnInputDevicesDirectOut) {
  constexpr unsigned kDevice = 51;
  constexpr unsigned kDirectOut = 52;
  constexpr unsigned kOutbound = 53;
  ASSERT_EQ(AddOutboundStream(*outbound_, L24OutboundStream(kOutbound, "127.0.0.1", FreePort(SOCK_DGRAM),
                                                             audio_worker::TRANSPORT_PROTOCOL_UDP,
                                                             audio_worker::TCP_ROLE_NONE)),
            audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  audio_worker::InputDeviceAudioStream device;
  device.set_session_id(kDevice);
  device.set_device_id(1);
  device.set_number_of_channels(2);
  device.set_sample_rate(48000);
  ASSERT_EQ(AddWithADirectOut(*devices_, device, kDirectOut), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  const auto direct_out_live = [&] {
    audio_worker::GetInputDeviceAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    if (!devices_->GetInputDeviceAudioStreams(&context, {}, &response).ok()) return audio_worker::RemoteConnectionLiveStatus{};
    for (const auto& stream : response.streams())
      if (stream.session_id() == kDevice && stream.direct_out().destination_addresses_size() == 1)
        return stream.direct_out().destination_addresses(0).live_status();
    return audio_worker::RemoteConnectionLiveStatus{};
  };
  // Nothing is sent without the device: from the answer on, no listing shows
  // the direct out served, and it comes to say why.
  audio_worker::RemoteConnectionLiveStatus untrue;
  audio_worker::RemoteConnectionLiveStatus shown;
  EXPECT_TRUE(WaitUntil(
      [&] {
        shown = direct_out_live();
        if (shown.status() == audio_worker::REMOTE_CONNECTION_STATUS_READY || shown.connected()) untrue = shown;
        return shown.last_error().find("the input device is not available") != std::string::npos;
      },
      10s))
      << shown.ShortDebugString();
  EXPECT_EQ(shown.status(), audio_worker::REMOTE_CONNECTION_STATUS_ERROR) << shown.ShortDebugString();
  EXPECT_FALSE(shown.connected()) << shown.ShortDebugString();
  EXPECT_EQ(untrue.status(), 0) << "shown served: " << untrue.ShortDebugString();
  struct Case {
    const char* name;
    bool all;
    std::vector<unsigned> outbound_targets;
    std::vector<int> statuses;
    bool direct_out_reset;
    bool outbound_reset;
  };
  const Case cases[] = {
      {"the direct out by its session id", false, {kDirectOut}, {audio_worker::AUDIO_ACTION_STATUS_SUCCESS}, true, false},
      {"the outbound stream alone", false, {kOutbound}, {audio_worker::AUDIO_ACTION_STATUS_SUCCESS}, false, true},
      {"the device's own id, which sends nothing", false, {kDevice}, {audio_worker::AUDIO_ACTION_STATUS_FAIL}, false,
       false},
      {"every stream", true, {}, {}, true, true},
  };
  std::int64_t direct_out_time = 0;
  std::int64_t outbound_time = 0;
  for (const Case& c : cases) {
    audio_worker::ResetStreamStatisticsRequest request;
    request.set_all_streams(c.all);
    for (const unsigned id : c.outbound_targets) {
      auto* target = request.add_targets();
      target->set_kind(audio_worker::STREAM_KIND_OUTBOUND);
      target->set_session_id(id);
    }
    audio_worker::ResetStreamStatisticsResponse response;
    {
      grpc::ClientContext context;
      CallDeadline(context);
      ASSERT_TRUE(diagnostics_->ResetStreamStatistics(&context, request, &response).ok()) << c.name;
    }
    std::vector<int> statuses(response.status().begin(), response.status().end());
    EXPECT_EQ(statuses, c.statuses) << c.name;
    if (c.direct_out_reset) direct_out_time = response.reset_unix_ms();
    if (c.outbound_reset) outbound_time = response.reset_unix_ms();
    EXPECT_EQ(direct_out_live().statistics_reset_unix_ms(), direct_out_time) << c.name;
    EXPECT_EQ(ListedOutboundLive(*outbound_, kOutbound).statistics_reset_unix_ms(), outbound_time) << c.name;
  }
}

// A direct out whose device comes only later (a sound card plugged in while
// the engine runs): shown in error while the device is missing, served once
// the engine has opened it on one of its retries, and in error again once the
// device is gone.
TEST(StreamStatusesDeviceTest, ADirectOutIsShownServedOnlyWhileItsDeviceIsOpen) {
  constexpr unsigned kDevice = 61;
  constexpr unsigned kDirectOut = 62;
  orvex::testing::PulseAudioServer pulse;
  if (const auto reason = pulse.Start()) GTEST_SKIP() << *reason;
  RunningEngine engine("audio_provider = LINUX_PULSE\n");
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  auto devices = audio_worker::InputDeviceAudioService::NewStub(engine.Channel());
  audio_worker::InputDeviceAudioStream device;
  device.set_session_id(kDevice);
  device.set_number_of_channels(1);
  device.set_sample_rate(48000);
  // Found by its name once it is there; the id is no device's.
  device.set_device_uid("orvex-late-device");
  device.set_device_name("Monitor of OrvexLate");
  ASSERT_EQ(AddWithADirectOut(*devices, device, kDirectOut), audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
      << engine.Log();
  const auto direct_out_live = [&] {
    audio_worker::GetInputDeviceAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    if (!devices->GetInputDeviceAudioStreams(&context, {}, &response).ok()) return audio_worker::RemoteConnectionLiveStatus{};
    for (const auto& stream : response.streams())
      if (stream.session_id() == kDevice && stream.direct_out().destination_addresses_size() == 1)
        return stream.direct_out().destination_addresses(0).live_status();
    return audio_worker::RemoteConnectionLiveStatus{};
  };
  audio_worker::RemoteConnectionLiveStatus shown;
  ASSERT_TRUE(WaitUntil(
      [&] {
        shown = direct_out_live();
        return shown.last_error().find("the input device is not available") != std::string::npos;
      },
      10s))
      << shown.ShortDebugString();
  EXPECT_EQ(shown.status(), audio_worker::REMOTE_CONNECTION_STATUS_ERROR) << shown.ShortDebugString();
  EXPECT_FALSE(shown.connected()) << shown.ShortDebugString();
  ASSERT_TRUE(orvex::testing::RunTool("/usr/bin/pactl", {"--server=" + pulse.server(), "load-module",
                                                         "module-null-sink", "sink_name=OrvexLate", "rate=48000",
                                                         "channels=1", "sink_properties=device.description=OrvexLate"}));
  // The engine tries the device again every few seconds.
  EXPECT_TRUE(WaitUntil(
      [&] {
        shown = direct_out_live();
        return shown.status() == audio_worker::REMOTE_CONNECTION_STATUS_READY && shown.connected() &&
               shown.packets_sent() > 0;
      },
      20s))
      << shown.ShortDebugString() << "\n" << engine.Log();
  EXPECT_EQ(shown.last_error(), "") << shown.ShortDebugString();
  // The device goes again (the null sinks are unloaded): the direct out
  // sends nothing and stops being shown served.
  ASSERT_TRUE(orvex::testing::RunTool("/usr/bin/pactl",
                                      {"--server=" + pulse.server(), "unload-module", "module-null-sink"}));
  EXPECT_TRUE(WaitUntil(
      [&] {
        shown = direct_out_live();
        return shown.status() == audio_worker::REMOTE_CONNECTION_STATUS_ERROR && !shown.connected() &&
               shown.last_error().find("the input device") == 0;
      },
      10s))
      << shown.ShortDebugString() << "\n" << engine.Log();
}

}  // namespace stream_statuses_process_test
