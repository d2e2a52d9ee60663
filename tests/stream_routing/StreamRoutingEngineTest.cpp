// The routing matrix in the running engine, driven by an administration
// client of python3-grpcio that is also the RTP far end both ways; a
// statistics reset of an outgoing stream zeroes its counters, each
// destination's apart (also two on one address and port); 40 ms packets are
// routed whole; an input and an inbound stream added at once do not both
// take one port, nor does an inbound stream of a group take an input's
// port afterwards. An input's
// multicast group is left on its removal on the interface it was joined on,
// also after the audio interface setting moved, in a network namespace of the
// test's own; an input of an IPv6 group is joined on the interface it names,
// one without IPv4 too, and one naming a sender of the other family is
// refused; inputs of an IPv6 address take their own IPv6 senders; an IPv4
// and an IPv6 input of one port each receive; RTCP on an
// input's RTP port is not routed as audio; an input of the any address takes
// what no other input of its port names; a sealed input lists the packets
// that did not open under its key.

#include <gtest/gtest.h>

#include "support/FreePort.h"
#include "support/NetworkNamespace.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"

namespace stream_routing_engine_test {

using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

TEST(StreamRoutingEngineTest, SamplesAndTimestampsPassThroughTheEngine) {
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto run = PythonClient::Run("stream_routing/stream_routing_client.py",
                                     {engine.data().file("grpc.sock"), std::to_string(orvex::testing::FreePort()),
                                      std::to_string(orvex::testing::FreePort(SOCK_STREAM))});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_NE(run.out.find("ROUTING OK"), std::string::npos) << run.out;
}

// An IPv4 and an IPv6 input of one port, whichever came first: each routes
// what is sent to its address, and the one left after the other's removal
// still does (a socket of one family never hears the other's datagrams).
TEST(StreamRoutingEngineTest, InputsOfBothFamiliesShareAPort) {
  RunningEngine engine("[network]\nipv6_enabled = true\n");
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto run = PythonClient::Run("stream_routing/stream_routing_client.py",
                                     {engine.data().file("grpc.sock"), "families"});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_NE(run.out.find("FAMILIES OK"), std::string::npos) << run.out;
}

// A custom packet time of 40 ms (640 frames at 16 kHz, past the 480 frames
// the service once held it to, within the 60 ms every stream takes): an
// input and an output of it are added and route each packet whole with its
// timestamp.
TEST(StreamRoutingEngineTest, FortyMillisecondPacketsAreRoutedWhole) {
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto run = PythonClient::Run("stream_routing/stream_routing_client.py", {engine.data().file("grpc.sock"), "long"});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_NE(run.out.find("LONG OK"), std::string::npos) << run.out;
}

// Inputs of one address and port are told apart by their senders: a
// datagram reaches the input of its sender before one of every sender (which
// took them all when its id was lower), and a second input of the same
// sender, or of every sender, is refused rather than listed hearing nothing.
TEST(StreamRoutingEngineTest, InputsOfOneAddressAndPortTakeTheirOwnSenders) {
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto run =
      PythonClient::Run("stream_routing/stream_routing_client.py", {engine.data().file("grpc.sock"), "senders"});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_NE(run.out.find("SENDERS OK"), std::string::npos) << run.out;
}

// And so are inputs of an IPv6 address by their IPv6 senders, in a network
// namespace of the test's own that gives this host two IPv6 addresses: an
// input naming one IPv6 sender took every sender's datagrams, and a second
// input of another sender was refused as one of every sender.
TEST(StreamRoutingEngineTest, InputsOfAnIpv6AddressTakeTheirOwnSenders) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << namespaces.WhyNot();
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunningEngine engine("[network]\nipv6_enabled = true\n", namespaces.NameA());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto run = PythonClient::Run("stream_routing/stream_routing_client.py",
                                     {engine.data().file("grpc.sock"), "senders", NetworkNamespacePair::kA1v6,
                                      NetworkNamespacePair::kA2v6, NetworkNamespacePair::kBv6,
                                      NetworkNamespacePair::kA1v6},
                                     std::chrono::seconds(120), namespaces.NameA());
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_NE(run.out.find("SENDERS OK"), std::string::npos) << run.out;
}

// A route made while its input runs starts at the input's newest audio, as
// one made before the input sent: it started at the oldest the input still
// held, up to 125 ms back, and sent that much behind its timestamps for good.
TEST(StreamRoutingEngineTest, ARouteMadeWhileItsInputRunsStartsAtTheNewestAudio) {
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto run = PythonClient::Run("stream_routing/stream_routing_client.py", {engine.data().file("grpc.sock"), "late"});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_NE(run.out.find("LATE OK"), std::string::npos) << run.out;
}

// An input sealed under its sender's pass phrase routes the sender's samples
// and lists its key held; one under another pass phrase lists the packets
// that did not open, the only word of why its routes are silent.
TEST(StreamRoutingEngineTest, ASealedInputListsThePacketsThatDidNotOpen) {
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto run = PythonClient::Run("stream_routing/stream_routing_client.py", {engine.data().file("grpc.sock"), "sealed"});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_NE(run.out.find("SEALED OK"), std::string::npos) << run.out;
}

// An input of the any address takes what is sent to an address of this host
// that no other input of its port names: it was listed running and received
// nothing, no datagram being sent to 0.0.0.0.
TEST(StreamRoutingEngineTest, AnInputOfTheAnyAddressTakesWhatNoOtherInputNames) {
  RunningEngine engine("[network]\nipv6_enabled = true\n");
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto run = PythonClient::Run("stream_routing/stream_routing_client.py", {engine.data().file("grpc.sock"), "any"});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_NE(run.out.find("ANY OK"), std::string::npos) << run.out;
}

// RTCP a far end puts on an input's RTP port is no audio: a sender or
// receiver report was routed as a packet stamped with its SSRC, and the
// audio held behind it was dropped.
TEST(StreamRoutingEngineTest, RtcpOnAnInputsRtpPortIsNotRoutedAsAudio) {
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto run = PythonClient::Run("stream_routing/stream_routing_client.py", {engine.data().file("grpc.sock"), "rtcp"});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_NE(run.out.find("RTCP OK"), std::string::npos) << run.out;
}

// A routing input and an inbound stream added at once on one new port: one
// has the port and the other is told it is in use; both were told it was
// free, and both bound it, one of them then hearing nothing.
TEST(StreamRoutingEngineTest, AnInputAndAnInboundStreamAddedAtOnceDoNotBothTakeOnePort) {
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto run =
      PythonClient::Run("stream_routing/stream_routing_client.py", {engine.data().file("grpc.sock"), "contended"});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_NE(run.out.find("CONTENDED OK"), std::string::npos) << run.out;
}

// A routing input holds its port alone: an inbound stream of a multicast
// group on it (a receiver that asks to share its port) is refused, and the
// input goes on routing. Both were taken, and the inbound stream's socket
// took the input's datagrams, so it routed nothing while listed as running
// and was refused its port at the next start. A second input of a group on
// the port is the router's own and is taken.
TEST(StreamRoutingEngineTest, AnInputsPortIsNotSharedWithAReceiverOfAGroup) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << namespaces.WhyNot();
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunningEngine engine("", namespaces.NameA());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto run = PythonClient::Run("stream_routing/stream_routing_client.py",
                                     {engine.data().file("grpc.sock"), "alone", NetworkNamespacePair::kA1}, 120s,
                                     namespaces.NameA());
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_NE(run.out.find("ALONE OK"), std::string::npos) << run.out;
}

// Two destinations of one output on one address and port, over UDP and TCP:
// a statistics reset gives each its own baseline.
TEST(StreamRoutingEngineTest, AResetCountsEachDestinationOfOneAddressAndPortApart) {
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto run = PythonClient::Run("stream_routing/stream_routing_client.py", {engine.data().file("grpc.sock"), "keys"});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_NE(run.out.find("KEYS OK"), std::string::npos) << run.out;
}

// An input of a group with no destination interface joins on the audio
// interface; the interface setting moving to another address of the same
// device afterwards does not change where its membership is: a further input
// of the group (of one sender) counts in it (the kernel refuses a second join of the group on
// the device), and the group is left with the last of them while another
// input keeps the port open.
TEST(StreamRoutingEngineTest, ARemovedInputLeavesItsGroupWhereItJoinedIt) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << namespaces.WhyNot();
  ASSERT_EQ(PythonClient::Prepare(), "");
  constexpr const char* kGroup = "239.10.20.40";
  RunningEngine engine(std::string("audio_interface_address = ") + NetworkNamespacePair::kA1 + "\n",
                       namespaces.NameA());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto joined = [&] {
    return orvex::testing::RunShellCommand("ip -n " + namespaces.NameA() + " maddr show dev " +
                                           NetworkNamespacePair::kLinkA)
               .out.find(kGroup) != std::string::npos;
  };
  const auto step = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all{engine.data().file("grpc.sock")};
    all.insert(all.end(), args.begin(), args.end());
    const auto run = PythonClient::Run("stream_routing/routing_membership_client.py", all);
    EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  };
  EXPECT_FALSE(joined());
  const std::string port = std::to_string(orvex::testing::FreePort(SOCK_DGRAM));
  step({"add", port, kGroup});
  EXPECT_TRUE(joined()) << engine.Log();
  step({"interface", NetworkNamespacePair::kA2});
  step({"again", port, kGroup});
  step({"remove", "1"});
  EXPECT_TRUE(joined()) << "input 3 still receives the group\n" << engine.Log();
  step({"remove", "3"});
  EXPECT_FALSE(joined()) << "the group stayed joined after its last input went\n" << engine.Log();
}

// An input of an IPv6 group on a named interface that has no IPv4 address (an
// IPv6-only media network) is taken and joins the group there, as an inbound
// stream of that source does, and leaves it on its removal.
TEST(StreamRoutingEngineTest, AnInputOfAnIpv6GroupJoinsOnAnInterfaceWithoutIpv4) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << namespaces.WhyNot();
  ASSERT_TRUE(namespaces.AddSecondNetwork());
  const std::string a = "ip -n " + namespaces.NameA() + " ";
  ASSERT_EQ(orvex::testing::RunShellCommand(a + "addr flush dev orvC scope global && " + a +
                                            "addr add fd32::1/64 dev orvC nodad")
                .code,
            0);
  ASSERT_EQ(PythonClient::Prepare(), "");
  constexpr const char* kGroup = "ff15::7:20";
  RunningEngine engine("[network]\nipv6_enabled = true\n", namespaces.NameA());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto joined = [&] {
    return orvex::testing::RunShellCommand(a + "maddr show dev orvC").out.find(kGroup) != std::string::npos;
  };
  const auto step = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all{engine.data().file("grpc.sock")};
    all.insert(all.end(), args.begin(), args.end());
    const auto run = PythonClient::Run("stream_routing/routing_membership_client.py", all);
    EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  };
  step({"on", std::to_string(orvex::testing::FreePort(SOCK_DGRAM)), kGroup, "orvC"});
  EXPECT_TRUE(joined()) << engine.Log();
  step({"remove", "4"});
  EXPECT_FALSE(joined()) << engine.Log();
}

// An input naming one sender of the other family than its group is refused,
// as an inbound stream of that source is: an IPv4 sender of an IPv6 group let
// no datagram through while the input was listed running, an IPv6 sender of an
// IPv4 group let every sender in.
TEST(StreamRoutingEngineTest, AnInputNamingASenderOfTheOtherFamilyThanItsGroupIsRefused) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << namespaces.WhyNot();
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunningEngine engine("[network]\nipv6_enabled = true\n", namespaces.NameA());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto run = PythonClient::Run(
      "stream_routing/routing_membership_client.py",
      {engine.data().file("grpc.sock"), "senders", std::to_string(orvex::testing::FreePort(SOCK_DGRAM)), "ff15::7:21",
       NetworkNamespacePair::kB, "239.10.20.41", NetworkNamespacePair::kBv6});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("Stream routing input 5 not added: multicast_sender_ip '10.231.0.2' doesn't resolve",
                                RunningEngine::kLogWait))
      << engine.Log();
}

// With IPv6 switched off an input of an IPv6 source and an output to an IPv6
// destination are refused saying so, as an inbound and an outbound stream
// are: the input was answered FAIL as an address that "could not be parsed",
// the output SUCCESS while it could send nothing.
TEST(StreamRoutingEngineTest, AnIpv6SourceOrDestinationWhileIpv6IsOffIsRefusedSayingSo) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << namespaces.WhyNot();
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunningEngine engine("", namespaces.NameA());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto run = PythonClient::Run("stream_routing/routing_membership_client.py",
                                     {engine.data().file("grpc.sock"), "ipv6-off",
                                      std::to_string(orvex::testing::FreePort(SOCK_DGRAM)), "ff15::7:22",
                                      NetworkNamespacePair::kBv6});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("refusing stream 7, source_address address 'ff15::7:22' is an IPv6 address, and IPv6 "
                                "is disabled",
                                RunningEngine::kLogWait))
      << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("Stream routing output 8 not added: destination fd31::2:", RunningEngine::kLogWait))
      << engine.Log();
}

}  // namespace stream_routing_engine_test
