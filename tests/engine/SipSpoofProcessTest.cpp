// SIP callers that lie about who they are, through the running engine, in
// two network namespaces: the plant side (b) with the engine and kamailio as
// its registrar and proxy, the far side (a) with baresip registered as far
// and a raw SIP sender on a second address of its own. The account answers
// automatically and its allow list names far. sip_spoof_client.py sends,
// straight to the engine, INVITEs whose From names far (and FAR), one from
// the registrar's own address on another port and one over TCP from the
// registrar's address and its UDP port: each rings and none is answered. A
// spoofed INVITE left ringing ends at the ring limit (3 s here, through
// ORVEX_SIP_RING_MS) and baresip's call after it is answered. Then, through
// kamailio, a call that never sends its ACK and a call that sends a thousand
// re-INVITEs; the engine ends the first within a few seconds and keeps the
// log of the second within its budget.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/FreePort.h"
#include "support/NetworkNamespace.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/SipPeers.h"

namespace sip_spoof_process_test {

using orvex::testing::Baresip;
using orvex::testing::FreePort;
using orvex::testing::Kamailio;
using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;

constexpr int kBaresipToneHz = 700;

TEST(SipSpoofProcessTest, AnAllowListedNameIsNotAnsweredUnlessItCameThroughTheRegistrar) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << "needs network namespaces: " << namespaces.WhyNot();
  if (access("/usr/sbin/kamailio", X_OK) != 0 || access("/usr/bin/baresip", X_OK) != 0)
    GTEST_SKIP() << "needs kamailio and baresip";
  ASSERT_EQ(PythonClient::Prepare(), "");
  // The engine takes the interface of the default route as its SIP address.
  ASSERT_EQ(std::system(("ip -n " + namespaces.NameB() + " route add default via " + NetworkNamespacePair::kA1 +
                         " dev " + NetworkNamespacePair::kLinkB + " >/dev/null 2>&1")
                            .c_str()),
            0);
  Kamailio::Options plant;
  plant.address = NetworkNamespacePair::kB;
  plant.network_namespace = namespaces.NameB();
  Kamailio kamailio({{"engine", "engine-secret"}, {"far", "far-secret"}}, plant);
  ASSERT_TRUE(kamailio.Ready()) << kamailio.WhyNot();
  Baresip::Options far_side;
  far_side.address = NetworkNamespacePair::kA1;
  far_side.network_namespace = namespaces.NameA();
  Baresip far("far", "far-secret", kamailio.domain(), kBaresipToneHz, far_side);
  ASSERT_TRUE(far.Ready()) << far.WhyNot();
  RunningEngine engine("sip_port = " + std::to_string(FreePort(SOCK_DGRAM)) + "\n", namespaces.NameB(),
                       {"/usr/sbin/ip", "netns", "exec", namespaces.NameB(), "/usr/bin/env", "ORVEX_SIP_RING_MS=3000"});
  ASSERT_TRUE(engine.WaitForLog("SipUserAgentManager initialized successfully", std::chrono::seconds(30)))
      << engine.Log();

  // The client reaches baresip's control port on the far side; the engine's
  // local socket is reachable from there.
  ASSERT_TRUE(namespaces.EnterA());
  const auto result = PythonClient::Run(
      "engine/sip_spoof_client.py",
      {"spoof", engine.data().file("grpc.sock"), kamailio.domain(), std::to_string(far.control_port()),
       NetworkNamespacePair::kB, NetworkNamespacePair::kA2, namespaces.NameB()},
      std::chrono::seconds(180));
  namespaces.Leave();
  EXPECT_EQ(result.code, 0) << result.out << result.err << "\n--- baresip:\n"
                            << far.Log() << "\n--- kamailio:\n"
                            << kamailio.Log() << "\n--- engine:\n"
                            << engine.Log();
  std::cout << result.out;

  // The spoofed INVITEs rang; only the calls through kamailio were answered
  // (baresip's three, the unacknowledged one and the re-INVITE caller's).
  EXPECT_EQ(engine.CountInLog("] Auto-answering incoming call"), 5u) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("] nobody answered the ringing call (Call-ID: ringing-")) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("] no ACK for the answered call (Call-ID: no-ack-")) << engine.Log();
  // The re-INVITE caller's dialog: the end of its call says how many lines
  // were left out, and by then a thousand offers wrote a line a second.
  const std::string left_out = " more lines of the call's re-INVITEs, answers and DTMF were left out";
  ASSERT_TRUE(engine.WaitForLog(left_out)) << engine.Log();
  const std::string log = engine.Log();
  const std::size_t end = log.find(left_out);
  const std::size_t begin = log.rfind("] ", end) + 2;
  // Four lines an offer (the offer, its media, format and payload types).
  EXPECT_GE(std::stoul(log.substr(begin, end - begin)), 3000u) << log.substr(begin, end - begin);
  const std::size_t offers = engine.CountInLog("] SDP offer received");
  EXPECT_LE(offers, 40u) << "a line per re-INVITE";
  std::cout << "offer lines for 1000 re-INVITEs: " << offers << ", engine log " << log.size() << " bytes\n";
  EXPECT_EQ(engine.Stop(), 0);
}

}  // namespace sip_spoof_process_test
