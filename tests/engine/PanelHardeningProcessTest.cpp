// The browser panel's port of the running engine against hostile and clumsy
// clients (panel_hardening_client.py): JSON nested 100,000 deep on the
// websocket and in request bodies, a flood of idle connections past the
// engine's descriptor limit (set low in the engine's own process), idle and
// unfinished request heads from many addresses, TLS connections stalled in
// their handshake, guessed passwords, sockets that never sign in filling the
// waiting table, 64 addresses filling the connection table, sign-ins whose
// body never comes whole holding every request worker, a flood of
// sign-ins with made-up names, CBC suites asked of the TLS port (openssl and
// testssl.sh), the panel of an account deleted or reset while it is bound,
// and one user setting the volumes of made-up party-line members past what a
// user may keep. Each attack ends with the engine alive and a sign-in,
// "/config" and a websocket answered within a second. Headless
// Chromium panels show a removed user's tone leave the line and forged DTLS
// records leave a browser's session up.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <string>
#include <vector>

#include "partylines/KeyStateStore.h"
#include "support/LoopbackOnlyNamespace.h"
#include "support/PanelEngine.h"
#include "support/PythonClient.h"
#include "support/ShellCommand.h"

namespace panel_hardening_process_test {

using orvex::testing::LoopbackOnlyNamespace;
using orvex::testing::PanelEngine;
using orvex::testing::PythonClient;
using namespace std::chrono_literals;

// Descriptors the engine may hold: enough to start and serve a few panels,
// far fewer than the flood's connections need.
constexpr int kDescriptorLimit = 400;
constexpr int kFloodConnections = 500;

class PanelHardeningProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (orvex::testing::RunShellCommand("/usr/bin/python3 -c 'import websocket'").code != 0)
      GTEST_SKIP() << "python3-websocket is needed";
    ASSERT_EQ(PythonClient::Prepare(), "");
  }
  // Runs the client in mode against the panel's engine (inside the network
  // namespace, when given); its output in out when given.
  void Run(PanelEngine& panel, const std::vector<std::string>& mode, std::string* out = nullptr,
           const std::string& network_namespace = "") {
    auto& engine = panel.engine;
    ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
    ASSERT_TRUE(engine.WaitForLog("Browser panel: https://<this core>:", 10s)) << engine.Log();
    std::vector<std::string> args{engine.data().file("grpc.sock"), engine.data().path().string(),
                                  std::to_string(panel.port)};
    args.insert(args.end(), mode.begin(), mode.end());
    const auto run = PythonClient::Run("engine/panel_hardening_client.py", args, 120s, network_namespace);
    EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
    std::cout << run.out;
    if (out != nullptr) *out = run.out;
    ASSERT_NE(engine.pid(), 0);
    EXPECT_EQ(::kill(engine.pid(), 0), 0) << "the engine is gone";
  }
  // Runs a client of headless Chromium pages, one microphone tone of each
  // frequency: SOCKET DATA_FOLDER PORT SPKI WAV...; its result in run.
  void RunBrowsers(PanelEngine& panel, const std::string& client, std::initializer_list<int> tones,
                   orvex::testing::ShellCommandResult& run) {
    auto& engine = panel.engine;
    ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
    ASSERT_TRUE(engine.WaitForLog("Browser panel: https://<this core>:", 10s)) << engine.Log();
    const auto wavs = panel.MicrophoneTones(tones, 60);
    ASSERT_EQ(wavs.size(), tones.size()) << "sox could not make the microphone tones";
    std::string spki = panel.Spki();
    while (!spki.empty() && (spki.back() == '\n' || spki.back() == '\r')) spki.pop_back();
    std::vector<std::string> args{engine.data().file("grpc.sock"), engine.data().path().string(),
                                  std::to_string(panel.port), spki};
    args.insert(args.end(), wavs.begin(), wavs.end());
    run = PythonClient::Run(client, args, 200s);
    std::cout << run.out;
  }
};

TEST_F(PanelHardeningProcessTest, DeeplyNestedJsonIsRefusedAndTheSocketKept) {
  PanelEngine panel;
  Run(panel, {"deepjson"});
  const std::string log = panel.engine.LogThroughMarker();
  EXPECT_NE(log.find("nests JSON deeper than 64 levels"), std::string::npos) << log;
  EXPECT_EQ(panel.engine.Stop(), 0) << panel.engine.FinalLog();
}

TEST_F(PanelHardeningProcessTest, SocketsThatNeverSignInCannotLockBrowsersOut) {
  PanelEngine panel;
  Run(panel, {"unbound"});
  EXPECT_TRUE(panel.engine.WaitForLog("gives way to one from 127.0.1.20")) << panel.engine.Log();
  EXPECT_EQ(panel.engine.Stop(), 0) << panel.engine.FinalLog();
}

// 64 addresses fill the panel's whole connection table, with connections
// that never send a request head (the default table), websockets that never
// sign in (a table of 256, the waiting table opened wide so that only the
// HTTP server bounds them) or sign-ins whose body never comes whole (a table
// of 256): a browser signed in before keeps its socket and session, and a new
// one signs in as connections of the flood give way.
TEST_F(PanelHardeningProcessTest, AddressesFillingTheTableLockNoBrowserOut) {
  struct Case {
    const char* kind;
    const char* settings;
  } cases[] = {
      {"idle", "[web_panel]\nrequest_head_timeout_ms = 30000\n"},
      {"sockets", "[web_panel]\nmax_connections = 256\n[webrtc]\nmax_unbound_connections = 4096\n"
                  "max_unbound_per_address = 64\n"},
      {"bodies", "[web_panel]\nmax_connections = 256\nrequest_head_timeout_ms = 30000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    PanelEngine panel(c.settings);
    Run(panel, {"table", c.kind});
    if (std::string(c.kind) == "sockets") {
      EXPECT_TRUE(panel.engine.WaitForLog("the oldest websocket without a session (127.0.20.")) << panel.engine.Log();
    }
    if (std::string(c.kind) == "bodies") {
      EXPECT_TRUE(panel.engine.WaitForLog("the connection waiting longest for the rest of its request (127.0.20."))
          << panel.engine.Log();
    }
    EXPECT_EQ(panel.engine.Stop(), 0) << panel.engine.FinalLog();
  }
}

// More sign-ins whose body never comes whole than the engine has request
// workers (1,024), from 20 addresses, the time for a request set long: each
// holds a worker, and a browser's requests waited behind them for that whole
// time; now the oldest of them gives way for each request that finds every
// worker busy, and the browser signs in within a second a step.
TEST_F(PanelHardeningProcessTest, UnfinishedBodiesHoldingEveryWorkerLockNoBrowserOut) {
  PanelEngine panel("[web_panel]\nrequest_head_timeout_ms = 60000\n");
  Run(panel, {"workers", "1120", std::to_string(panel.engine.pid())});
  EXPECT_TRUE(panel.engine.WaitForLog(
      "every request worker busy; the connection waiting longest for the rest of its request (127.0.21."))
      << panel.engine.Log();
  EXPECT_EQ(panel.engine.Stop(), 0) << panel.engine.FinalLog();
}

// One address signing in with made-up names as fast as it can holds only its
// own share of the password derivations: another address's sign-ins all
// succeed, their median within a second and the slowest within two (five and
// ten quiet sign-ins' time on a host so busy that one already takes a fifth
// of a second).
TEST_F(PanelHardeningProcessTest, AMadeUpNameFloodFromOneAddressLeavesOthersSignIns) {
  PanelEngine panel;
  Run(panel, {"unknownnames"});
  EXPECT_EQ(panel.engine.Stop(), 0) << panel.engine.FinalLog();
}

// The panel's TLS port offers no CBC suite: openssl cannot agree on one with
// it, and testssl.sh (when installed) finds none among the suites it offers.
TEST_F(PanelHardeningProcessTest, ThePanelPortOffersNoCbcSuite) {
  PanelEngine panel;
  auto& engine = panel.engine;
  ASSERT_TRUE(engine.WaitForLog("Browser panel: https://<this core>:", 30s)) << engine.Log();
  const std::string target = "127.0.0.1:" + std::to_string(panel.port);
  const auto handshake = [&](const std::string& ciphers) {
    return orvex::testing::RunShellCommand("timeout 10 openssl s_client -brief -tls1_2 -cipher '" + ciphers +
                                           "' -connect " + target + " </dev/null 2>&1");
  };
  const auto aead = handshake("ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256");
  EXPECT_EQ(aead.code, 0) << aead.out;
  const auto cbc = handshake("ALL:!AESGCM:!CHACHA20:!AESCCM:!ARIAGCM:@SECLEVEL=0");
  EXPECT_NE(cbc.code, 0) << "a TLS 1.2 handshake without an AEAD suite succeeded: " << cbc.out;

  if (!std::filesystem::exists("/usr/bin/testssl")) {
    std::cout << "testssl.sh is not installed: only openssl's handshakes judged\n";
  } else {
    const std::string report = engine.data().file("testssl.json");
    const auto scan = orvex::testing::RunShellCommand("/usr/bin/testssl --quiet --color 0 --warnings off --nodns min --jsonfile " +
                                                          report + " -s -E " + target + " 2>&1",
                                                      300s);
    const std::string json = orvex::testing::ReadWholeFile(report);
    ASSERT_NE(json.find("\"cipher-tls1_2_"), std::string::npos) << "testssl.sh found no TLS 1.2 suite\n" << scan.out;
    const auto found = orvex::testing::RunShellCommand(
        "/usr/bin/python3 -c 'import json, sys\n"
        "for e in json.load(open(sys.argv[1])):\n"
        "    if e[\"id\"] == \"cipherlist_AVERAGE\" or e[\"id\"].startswith(\"cipher-\"):\n"
        "        print(e[\"id\"], \" \".join(e[\"finding\"].split()))\n' " +
        report);
    std::cout << found.out;
    EXPECT_NE(found.out.find("cipherlist_AVERAGE not offered"), std::string::npos) << found.out << scan.out;
    EXPECT_EQ(found.out.find("_CBC_"), std::string::npos) << found.out;
  }
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

TEST_F(PanelHardeningProcessTest, CrossSiteRequestsAreRefusedAndThePageCarriesItsSecurityHeaders) {
  PanelEngine panel;
  Run(panel, {"crosssite"});
  EXPECT_EQ(panel.engine.Stop(), 0) << panel.engine.FinalLog();
}

TEST_F(PanelHardeningProcessTest, IdleConnectionsFromOneAddressAreCappedAndOthersServed) {
  PanelEngine panel;
  Run(panel, {"idle", "300"});
  EXPECT_EQ(panel.engine.Stop(), 0) << panel.engine.FinalLog();
}

// Idle connections and unfinished request heads from many addresses hold no
// thread each, and each is closed once the panel's time for a head is over.
TEST_F(PanelHardeningProcessTest, IdleConnectionsHoldNoThreadAndAreClosedWithoutAHead) {
  PanelEngine panel("[web_panel]\nrequest_head_timeout_ms = 2000\n");
  Run(panel, {"heads", "300", std::to_string(panel.engine.pid())});
  EXPECT_EQ(panel.engine.Stop(), 0) << panel.engine.FinalLog();
}

// TLS connections that stop in their handshake (after the client hello, or
// halfway through the client's second flight) or in a head sent over it hold
// no thread each either, and are closed at the same deadline.
TEST_F(PanelHardeningProcessTest, StalledTlsHandshakesAndHeadsHoldNoThreadAndAreClosedAtTheirDeadline) {
  PanelEngine panel("[web_panel]\nrequest_head_timeout_ms = 4000\n");
  Run(panel, {"tlsheads", "300", std::to_string(panel.engine.pid()), "4000"});
  EXPECT_EQ(panel.engine.Stop(), 0) << panel.engine.FinalLog();
}

// Addresses guessing a password are locked out alone, a browser elsewhere
// signs in meanwhile, and the burst is logged and raised as a condition. A
// wrong password for an unknown name costs the engine what one for a known
// name does (the median CPU time of samples taken in turn: the derivation
// each is refused after), so the answer does not tell which names exist.
TEST_F(PanelHardeningProcessTest, GuessedSignInsLockOutTheGuessersAloneAndRaiseTheCondition) {
  PanelEngine panel;
  Run(panel, {"signins", std::to_string(panel.engine.pid())});
  const std::string log = panel.engine.LogThroughMarker();
  EXPECT_NE(log.find("Failed sign-in for 'alice' from 127.0.8."), std::string::npos) << log;
  EXPECT_NE(log.find("failed sign-ins within 60 s"), std::string::npos) << log;
  EXPECT_EQ(panel.engine.Stop(), 0) << panel.engine.FinalLog();
}

// An IPv6 host may take any address of its /64 network: guesses from a new
// one each time are locked out as one address's are, and a browser of
// another network signs in.
TEST_F(PanelHardeningProcessTest, GuessesFromEveryAddressOfAnIpv6NetworkAreLockedOutAsOne) {
  LoopbackOnlyNamespace host("signin6");
  if (!host.Available()) GTEST_SKIP() << host.WhyNot();
  std::vector<std::string> addresses{"2001:db8:7:1::1", "2001:db8:7:1::20", "2001:db8:7:2::10"};
  for (int n = 0; n < 6; ++n) addresses.push_back("2001:db8:7:1::" + std::to_string(10 + n));
  for (const std::string& address : addresses) {
    const auto added =
        orvex::testing::RunShellCommand("ip -n " + host.Name() + " addr add " + address + "/64 dev lo nodad");
    ASSERT_EQ(added.code, 0) << address << ": " << added.err;
  }
  PanelEngine panel("", {}, host.Name(), "", "[network]\nipv6_enabled = true\n");
  Run(panel, {"signins6"}, nullptr, host.Name());
  const std::string log = panel.engine.LogThroughMarker();
  EXPECT_NE(log.find("Sign-ins of 'alice' from 2001:db8:7:1::/64 are locked for 5 s"), std::string::npos) << log;
  EXPECT_EQ(panel.engine.Stop(), 0) << panel.engine.FinalLog();
}

// An engine told to stop with browsers connected closes them as it stops
// its panel, saying so, before the panel service goes.
TEST_F(PanelHardeningProcessTest, AStoppingEngineClosesItsBrowserConnectionsWithItsPanel) {
  PanelEngine panel;
  auto& engine = panel.engine;
  ASSERT_TRUE(engine.WaitForLog("Browser panel: https://<this core>:", 30s)) << engine.Log();
  const auto run = PythonClient::Run("engine/panel_hardening_client.py",
                                     {engine.data().file("grpc.sock"), engine.data().path().string(),
                                      std::to_string(panel.port), "stop", std::to_string(engine.pid())},
                                     120s);
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_EQ(engine.WaitForExit(30s), 0) << engine.FinalLog();
  const std::string& log = engine.FinalLog();
  const auto closing = log.find("[WebAudioService] Closing 2 browser connection(s)");
  EXPECT_NE(closing, std::string::npos) << log;
  EXPECT_LT(closing, log.find("[WebUserService] Browser panel stopped")) << log;
}

// The first refusal of an unknown name since the start costs the engine what
// a known name's wrong password does, like every later one, so its time does
// not tell that no unknown name was tried before it: the median over three
// engines (each measure a single sign-in, which a loaded host lengthens now
// and then) of its busiest thread's CPU time over a known name's.
TEST_F(PanelHardeningProcessTest, TheFirstUnknownNameSinceTheStartCostsWhatAKnownOneDoes) {
  std::vector<double> ratios;
  for (int engine = 0; engine < 3; ++engine) {
    SCOPED_TRACE(engine);
    PanelEngine panel;
    std::string out;
    Run(panel, {"firstunknown", std::to_string(panel.engine.pid())}, &out);
    const std::string label = "ratio ";
    const auto at = out.find(label);
    ASSERT_NE(at, std::string::npos) << out;
    ratios.push_back(std::stod(out.substr(at + label.size())));
    EXPECT_EQ(panel.engine.Stop(), 0) << panel.engine.FinalLog();
  }
  std::sort(ratios.begin(), ratios.end());
  EXPECT_LT(ratios[1], 1.5) << "the first unknown name's refusal cost " << ratios[0] << ", " << ratios[1] << ", "
                            << ratios[2] << " times a known name's";
}

TEST_F(PanelHardeningProcessTest, LargeFramesAndPeersThatNeverReadCannotGrowTheEngine) {
  PanelEngine panel;
  Run(panel, {"memory", std::to_string(panel.engine.pid())});
  EXPECT_EQ(panel.engine.Stop(), 0) << panel.engine.FinalLog();
}

TEST_F(PanelHardeningProcessTest, AUserCannotMakeTheEngineHoldMoreMemberVolumesThanAllowed) {
  PanelEngine panel;
  Run(panel, {"membervolumes", std::to_string(key_states::kMaxMemberVolumesPerUser)});
  const std::string log = panel.engine.LogThroughMarker();
  EXPECT_NE(log.find("[Keys] 'alice' set member u:000000"), std::string::npos) << log;
  EXPECT_EQ(panel.engine.Stop(), 0) << panel.engine.FinalLog();
}

TEST_F(PanelHardeningProcessTest, DeletingOrResettingAUserClosesTheirBoundPanel) {
  PanelEngine panel;
  Run(panel, {"revoke"});
  const std::string log = panel.engine.LogThroughMarker();
  EXPECT_NE(log.find("Revoked 1 peer(s) for user 'dora'"), std::string::npos) << log;
  EXPECT_NE(log.find("Revoked 1 peer(s) for user 'ed'"), std::string::npos) << log;
  EXPECT_EQ(panel.engine.Stop(), 0) << panel.engine.FinalLog();
}

// A panel keeps nothing of a sign-in that ended: the panels bound to one
// cookie close at its logout, and one bound to a session of a few seconds
// closes at its end, found then rather than at the hourly sweep.
TEST_F(PanelHardeningProcessTest, PanelsCloseWhenTheirSignInSessionEnds) {
  constexpr int kLifetimeSeconds = 3;
  PanelEngine panel("[sessions]\nhard_timeout_s = " + std::to_string(kLifetimeSeconds) + "\n");
  Run(panel, {"sessionends", std::to_string(kLifetimeSeconds)});
  const std::string log = panel.engine.LogThroughMarker();
  EXPECT_NE(log.find("panel socket(s) of a session of 'alice': Signed out: the session expired"), std::string::npos)
      << log;
  EXPECT_EQ(panel.engine.Stop(), 0) << panel.engine.FinalLog();
}

// The same in headless Chromium (panel_revoke_client.py): the removed user's
// tone leaves the line a listening panel hears within 3 s of DeleteUser and
// of ResetUser, their socket is closed and a new one is refused.
TEST_F(PanelHardeningProcessTest, ChromiumPanelOfADeletedOrResetUserFallsSilentAndIsRefused) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  PanelEngine panel;
  auto& engine = panel.engine;
  orvex::testing::ShellCommandResult run;
  RunBrowsers(panel, "engine/panel_revoke_client.py", {440, 300, 600}, run);
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  const std::string log = engine.LogThroughMarker();
  EXPECT_NE(log.find("Revoked 1 peer(s) for user 'carol'"), std::string::npos) << log;
  EXPECT_NE(log.find("Revoked 1 peer(s) for user 'ed'"), std::string::npos) << log;
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// DTLS records forged with a browser's own address and port (a raw socket)
// do not end its session (panel_spoof_client.py).
TEST_F(PanelHardeningProcessTest, ForgedDtlsRecordsFromABrowsersAddressDoNotEndItsSession) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  PanelEngine panel;
  auto& engine = panel.engine;
  orvex::testing::ShellCommandResult run;
  RunBrowsers(panel, "engine/panel_spoof_client.py", {440, 300}, run);
  if (run.code == 77) GTEST_SKIP() << "no raw socket here: " << run.out;
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  const std::string log = engine.LogThroughMarker();
  EXPECT_EQ(log.find("DTLS read failed"), std::string::npos) << log;
  // The forged datagrams reached the sessions' DTLS, which dropped them.
  EXPECT_NE(log.find("DTLS: dropped a datagram whose records cannot be genuine"), std::string::npos) << log;
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

TEST_F(PanelHardeningProcessTest, OutOfDescriptorsTheEngineRefusesConnectionsAndServesOn) {
  PanelEngine panel("", {"/usr/bin/prlimit", "--nofile=" + std::to_string(kDescriptorLimit), "--"});
  Run(panel, {"descriptors", std::to_string(kFloodConnections), std::to_string(panel.engine.pid())});
  const std::string log = panel.engine.LogThroughMarker();
  EXPECT_TRUE(log.find("accepting a connection failed: Too many open files") != std::string::npos ||
              log.find("serving a connection failed") != std::string::npos)
      << log;
  // The failures are logged a few times a second, not once per connection.
  std::size_t lines = 0;
  for (auto at = log.find("HTTP connection error"); at != std::string::npos; at = log.find("HTTP connection error", at + 1))
    ++lines;
  EXPECT_LT(lines, 200u);
  EXPECT_EQ(panel.engine.Stop(), 0) << panel.engine.FinalLog();
}

}  // namespace panel_hardening_process_test
