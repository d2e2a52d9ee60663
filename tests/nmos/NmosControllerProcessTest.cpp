// The engine as an NMOS controller, in two network namespaces: in b,
// avahi-daemon and avahi-publish announce "_nmos-query._tcp" for the Query
// API of controller_peer.py (with a remote device's IS-05 API and the answer
// sink behind it); in a, the engine finds it by its own DNS-SD browse, and a
// python stand-in for the AMWA controller tests posts questions to the
// engine's facade and checks the answers and the PATCHes that arrive: our own
// controller cases, then the AMWA controller suites' questions (a browse, the
// senders over paged collections, the resource that stands out, a connection
// to remove naming both ends, a disconnection to wait for); a stop while
// a question waits for a Query API; and a Query API of pages without end.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "nmos/NmosRegistryPeers.h"
#include "support/AvahiPeer.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/NetworkNamespace.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"

namespace nmos_controller_process_test {

using orvex::testing::AvahiPeer;
using orvex::testing::ChildProcess;
using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using orvex::testing::TempFolder;
using namespace std::chrono_literals;

TEST(NmosControllerProcess, FindsTheQueryApiByDnsSdAndAnswersEveryKindOfQuestion) {
  if (const std::string missing =
          AvahiPeer::Missing({AvahiPeer::kAvahiDaemon, AvahiPeer::kDbusDaemon, "/usr/bin/avahi-publish"});
      !missing.empty())
    GTEST_SKIP() << missing;
  NetworkNamespacePair ns;
  if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  AvahiPeer avahi(ns);
  ASSERT_TRUE(avahi.started()) << avahi.err();
  TempFolder folder;
  const int peer_port = orvex::testing::FreePort();
  const int facade_port = orvex::testing::FreePort();
  ChildProcess peer("/usr/sbin/ip", {"netns", "exec", ns.NameB(), "/usr/bin/python3",
                                     std::string(ORVEX_TESTS_DIR) + "/nmos/controller_peer.py", NetworkNamespacePair::kB,
                                     std::to_string(peer_port), folder.file("peer.log")});
  ASSERT_TRUE(peer.WaitForStdout("listening", 20s)) << peer.err();
  const auto publish = avahi.StartClient("avahi-publish", {"-s", "Remote Query", "_nmos-query._tcp",
                                                           std::to_string(peer_port), "api_ver=v1.3", "api_proto=http",
                                                           "api_auth=false", "pri=100"});

  RunningEngine engine(std::string("audio_interface_address = ") + NetworkNamespacePair::kA1 +
                           "\nmdns_enabled = false\n[nmos]\nnmos_controller_enabled = true\n"
                           "nmos_controller_facade_port = " + std::to_string(facade_port) + "\n",
                       ns.NameA());
  ASSERT_TRUE(engine.WaitForLog("NMOS Controller Facade listening on http://0.0.0.0:" + std::to_string(facade_port), 30s))
      << engine.Log();
  const std::string peer_url = std::string("http://") + NetworkNamespacePair::kB + ":" + std::to_string(peer_port);
  ASSERT_TRUE(engine.WaitForLog("NMOS Query API discovered via mDNS: " + peer_url, 30s)) << engine.Log();

  ASSERT_TRUE(ns.EnterA());
  const auto result = PythonClient::Run(
      "nmos/nmos_controller_client.py",
      {std::string("http://") + NetworkNamespacePair::kA1 + ":" + std::to_string(facade_port), peer_url,
       folder.file("peer.log")});
  ns.Leave();
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  const std::string log = engine.LogThroughMarker();
  EXPECT_NE(log.find("NMOS Controller using Query API " + peer_url + " named by the test"), std::string::npos);
  EXPECT_NE(log.find("NMOS controller connected receiver "), std::string::npos);
  EXPECT_NE(log.find("NMOS Controller question processing threw: "), std::string::npos);
  EXPECT_NE(log.find("NMOS Controller question nouri has no answer_uri; nothing to post"), std::string::npos);
  EXPECT_NE(log.find("NMOS Controller action question with no sender/receiver metadata"), std::string::npos);
  // Every page of the Query API is read (it serves two resources a page).
  EXPECT_NE(log.find("NMOS Controller browsed the Query API: 2 senders, 3 receivers, 2 devices"), std::string::npos)
      << log;
  EXPECT_NE(log.find("NMOS Controller saw the change question watch waits for"), std::string::npos) << log;
  // The senders listed again after a failed listing are not taken for new ones.
  EXPECT_NE(log.find("NMOS Controller did not see the change question online waits for"), std::string::npos) << log;
  EXPECT_EQ(engine.Stop(), 0);
}

// A Query API announced from off the link (an address in no subnet of the
// engine's interface, routed back over the same veth) is not taken, where
// one announced on the link is: from afar anyone could name the devices the
// controller connects. The off-link peer announces first; the engine reads
// both from one socket in order.
TEST(NmosControllerProcess, AQueryApiAnnouncedFromOffTheLinkIsNotTaken) {
  NetworkNamespacePair ns;
  if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  constexpr const char* kOffLink = "192.0.2.7";
  for (const std::string& command :
       {"ip -n " + ns.NameB() + " addr add " + kOffLink + "/32 dev " + NetworkNamespacePair::kLinkB,
        "ip -n " + ns.NameA() + " route add 192.0.2.0/24 dev " + NetworkNamespacePair::kLinkA})
    ASSERT_EQ(orvex::testing::RunShellCommand(command + " 2>&1").code, 0) << command;
  const int facade_port = orvex::testing::FreePort();
  RunningEngine engine(std::string("audio_interface_address = ") + NetworkNamespacePair::kA1 +
                           "\nmdns_enabled = false\n[nmos]\nnmos_controller_enabled = true\n"
                           "nmos_controller_facade_port = " + std::to_string(facade_port) + "\n",
                       ns.NameA());
  ASSERT_TRUE(engine.WaitForLog("NMOS query discovery started on ", 30s)) << engine.Log();

  nmos_testing::DnsSdPeer off(ns, {"query", "far:" + std::to_string(orvex::testing::FreePort()) + ":10"}, kOffLink);
  ASSERT_TRUE(off.ready());
  const int near_port = orvex::testing::FreePort();
  nmos_testing::DnsSdPeer on(ns, {"query", "near:" + std::to_string(near_port) + ":20"});
  ASSERT_TRUE(on.ready());
  ASSERT_TRUE(engine.WaitForLog("NMOS Query API discovered via mDNS: http://" + std::string(NetworkNamespacePair::kB) +
                                    ":" + std::to_string(near_port),
                                30s))
      << engine.Log();
  const std::string log = engine.LogThroughMarker();
  EXPECT_EQ(log.find(std::string("http://") + kOffLink), std::string::npos) << log;
  EXPECT_EQ(engine.Stop(), 0);
}

// A question that waits for the browse to find a Query API (none answers in
// the namespace) does not hold the engine's stop for the rest of its wait.
TEST(NmosControllerProcess, AStopEndsAQuestionsWaitForAQueryApi) {
  NetworkNamespacePair ns;
  if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  const int facade_port = orvex::testing::FreePort();
  RunningEngine engine(std::string("audio_interface_address = ") + NetworkNamespacePair::kA1 +
                           "\nmdns_enabled = false\n[nmos]\nnmos_controller_enabled = true\n"
                           "nmos_controller_facade_port = " + std::to_string(facade_port) + "\n",
                       ns.NameA());
  ASSERT_TRUE(engine.WaitForLog("NMOS Controller Facade listening on http://0.0.0.0:" + std::to_string(facade_port), 30s))
      << engine.Log();
  const std::string post =
      "import urllib.request; print(urllib.request.urlopen(urllib.request.Request('http://" +
      std::string(NetworkNamespacePair::kA1) + ":" + std::to_string(facade_port) +
      "/x-nmos/testquestion', data=b'{\"question_id\":\"held\",\"test_type\":\"single_choice\",\"answers\":[]}'"
      ", method='POST'), timeout=10).status)";
  const auto posted = orvex::testing::RunShellCommand("/usr/sbin/ip netns exec " + ns.NameA() +
                                                      " /usr/bin/python3 -c " + orvex::testing::ShellQuoted(post));
  ASSERT_EQ(posted.out, "202\n") << posted.out << posted.err;
  ASSERT_TRUE(engine.WaitForLog("NMOS Controller question: id=held type=single_choice", 10s)) << engine.Log();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(engine.Stop(), 0);
  // The wait for a Query API alone lasts 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s) << engine.Log();
}

// A Query API whose cursors lead to page after page of new resources: the
// pages of one collection hold what one answer may (16 MiB) in all, and a
// stop ends a walk through slow pages before its next page.
class EndlessPagesPeer {
 public:
  EndlessPagesPeer(NetworkNamespacePair& ns, int page_bytes, int delay_ms)
      : port_(orvex::testing::FreePort()),
        process_("/usr/sbin/ip", {"netns", "exec", ns.NameB(), "/usr/bin/python3",
                                  std::string(ORVEX_TESTS_DIR) + "/nmos/query_pages_peer.py", NetworkNamespacePair::kB,
                                  std::to_string(port_), std::to_string(page_bytes), std::to_string(delay_ms)}) {}
  bool Listening() { return process_.WaitForStdout("listening", 20s); }
  ChildProcess& process() { return process_; }
  std::string Url() const { return std::string("http://") + NetworkNamespacePair::kB + ":" + std::to_string(port_); }

 private:
  int port_;
  ChildProcess process_;
};

std::string ControllerIni(int facade_port) {
  return std::string("audio_interface_address = ") + NetworkNamespacePair::kA1 +
         "\nmdns_enabled = false\n[nmos]\nnmos_controller_enabled = true\n"
         "nmos_controller_facade_port = " + std::to_string(facade_port) + "\n";
}

// Posts an action question without metadata (the controller reads the
// senders, receivers and devices) naming the Query API at url.
std::string PostLookQuestion(NetworkNamespacePair& ns, int facade_port, const std::string& url) {
  const std::string post =
      "import urllib.request; print(urllib.request.urlopen(urllib.request.Request('http://" +
      std::string(NetworkNamespacePair::kA1) + ":" + std::to_string(facade_port) +
      "/x-nmos/testquestion', data=b'{\"question_id\":\"look\",\"test_type\":\"action\","
      "\"question\":\"Look at " + url + "/x-nmos/query/v1.3/\",\"answers\":[]}', method='POST'), timeout=10).status)";
  return orvex::testing::RunShellCommand("/usr/sbin/ip netns exec " + ns.NameA() + " /usr/bin/python3 -c " +
                                         orvex::testing::ShellQuoted(post))
      .out;
}

TEST(NmosControllerProcess, ThePagesOfACollectionHoldWhatOneAnswerMay) {
  NetworkNamespacePair ns;
  if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  // Pages of 1,000,000 bytes: sixteen fit into 16 MiB, the seventeenth not.
  EndlessPagesPeer peer(ns, 1000000, 0);
  ASSERT_TRUE(peer.Listening()) << peer.process().err();
  const int facade_port = orvex::testing::FreePort();
  RunningEngine engine(ControllerIni(facade_port), ns.NameA());
  ASSERT_TRUE(engine.WaitForLog("NMOS Controller Facade listening on http://0.0.0.0:" + std::to_string(facade_port), 30s))
      << engine.Log();
  ASSERT_EQ(PostLookQuestion(ns, facade_port, peer.Url()), "202\n");
  EXPECT_TRUE(engine.WaitForLog("NMOS Controller browsed the Query API: 16 senders, 16 receivers, 16 devices", 60s))
      << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("NMOS Query GET of the senders ended after 16 pages (16000000 bytes read; the pages "
                                "of a collection may hold 16777216 bytes in all)"))
      << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
}

TEST(NmosControllerProcess, AStopEndsAWalkThroughSlowPages) {
  NetworkNamespacePair ns;
  if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  // Each page half a second: the rest of the 64 pages of the senders alone
  // would take half a minute.
  EndlessPagesPeer peer(ns, 200, 500);
  ASSERT_TRUE(peer.Listening()) << peer.process().err();
  const int facade_port = orvex::testing::FreePort();
  RunningEngine engine(ControllerIni(facade_port), ns.NameA());
  ASSERT_TRUE(engine.WaitForLog("NMOS Controller Facade listening on http://0.0.0.0:" + std::to_string(facade_port), 30s))
      << engine.Log();
  ASSERT_EQ(PostLookQuestion(ns, facade_port, peer.Url()), "202\n");
  ASSERT_TRUE(peer.process().WaitForStdout("page senders 2\n", 20s)) << peer.process().out() << engine.Log();
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(engine.Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 15s) << engine.Log();
  EXPECT_EQ(peer.process().out().find("page receivers"), std::string::npos) << peer.process().out();
}

}  // namespace nmos_controller_process_test
