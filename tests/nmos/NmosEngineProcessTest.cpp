// The running engine's NMOS node, driven by python clients as a controller
// would (its DNS-SD bound to the loopback interface): the Node API, IS-07 REST and errors as tables (documents judged by
// the AMWA schemas), bearer tokens signed by the client with hmac, the IS-07
// websocket, ids that survive a restart, and the engine wired whole with NMOS
// and SIP on.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "nmos/NmosProcessSupport.h"
#include "support/ActiveConditions.h"
#include "support/FreePort.h"
#include "support/HeldPort.h"
#include "support/ShellCommand.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "support/WiringCheck.h"
#include "sip_user_agent.grpc.pb.h"
#include "system.grpc.pb.h"

namespace nmos_engine_process_test {

using orvex::testing::FreePort;
using orvex::testing::PythonClient;
using orvex::testing::ReadWholeFile;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

struct NmosEngine {
  explicit NmosEngine(const std::string& nmos_extra = "")
      : port(FreePort()),
        events_port(FreePort()),
        engine("audio_interface_address = 127.0.0.1\n[nmos]\nnmos_enabled = true\nnmos_port = " + std::to_string(port) +
               "\nnmos_events_port = " + std::to_string(events_port) + "\n" + nmos_extra) {}
  bool Started() { return engine.WaitForLog("NMOS subsystem started", 30s) && engine.WaitForLog("NMOS IS-07 WebSocket server listening", 5s); }
  orvex::testing::ShellCommandResult Client(const std::vector<std::string>& args) {
    return PythonClient::Run("nmos/nmos_engine_client.py", args);
  }
  int port;
  int events_port;
  RunningEngine engine;
};

std::string Setting(const std::string& ini, const std::string& key) {
  std::smatch match;
  const std::regex line(key + R"( *= *([^\n]*))");
  return std::regex_search(ini, match, line) ? match[1].str() : std::string();
}

TEST(NmosEngineProcess, NodeApiEventsAndWebsocketServeTheEnginesStreams) {
  NmosEngine node;
  ASSERT_TRUE(node.Started()) << node.engine.Log();
  const std::string socket = node.engine.data().file("grpc.sock");
  auto result = node.Client({"streams", socket, std::to_string(node.port), std::to_string(FreePort(SOCK_DGRAM)),
                             std::to_string(FreePort(SOCK_DGRAM))});
  ASSERT_EQ(result.code, 0) << result.out << result.err;
  result = node.Client({"routes", std::to_string(node.port)});
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  result = node.Client({"events", std::to_string(node.port), std::to_string(node.events_port), socket});
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  // New ids were made, saved in the settings and kept by a restart.
  const std::string ini_path = node.engine.data().file("audio_mixing_engine.ini");
  const std::string node_id = Setting(ReadWholeFile(ini_path), "node_id");
  EXPECT_EQ(node_id.size(), 36u) << ReadWholeFile(ini_path);
  const std::string ids = ReadWholeFile(node.engine.data().file("nmos_resources.json"));
  ASSERT_FALSE(ids.empty());
  const auto sender_id = nlohmann::json::parse(ids)["senders"]["21"]["sender_id"];
  node.engine.Restart();
  ASSERT_TRUE(node.Started()) << node.engine.Log();
  EXPECT_EQ(Setting(ReadWholeFile(ini_path), "node_id"), node_id);
  EXPECT_EQ(node.engine.CountInLog("NMOS generated new"), 0u);
  EXPECT_TRUE(node.engine.WaitForLog("node_id=" + node_id));
  EXPECT_EQ(nlohmann::json::parse(ReadWholeFile(node.engine.data().file("nmos_resources.json")))["senders"]["21"]["sender_id"],
            sender_id);
  EXPECT_EQ(node.engine.Stop(), 0);
  EXPECT_NE(node.engine.FinalLog().find("NMOS subsystem stopped"), std::string::npos);
}

// The streams of the stored configuration come back just after the node has
// started; the node publishes them then, not at its next periodic look.
TEST(NmosEngineProcess, StreamsRestoredAtAStartArePublishedOnceTheyAreBack) {
  NmosEngine node;
  ASSERT_TRUE(node.Started()) << node.engine.Log();
  auto result = node.Client({"streams", node.engine.data().file("grpc.sock"), std::to_string(node.port),
                             std::to_string(FreePort(SOCK_DGRAM)), std::to_string(FreePort(SOCK_DGRAM))});
  ASSERT_EQ(result.code, 0) << result.out << result.err;
  node.engine.Restart();
  ASSERT_TRUE(node.engine.WaitForLog("NMOS subsystem started", 30s)) << node.engine.Log();
  result = node.Client({"soon", std::to_string(node.port)});
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  EXPECT_EQ(node.engine.Stop(), 0);
}

// UUIDs are read in either case; the node publishes the ids an installer
// typed in upper case as the lower-case ids IS-04 asks for, and keeps them.
TEST(NmosEngineProcess, IdsTypedInUpperCaseArePublishedInLowerCase) {
  NmosEngine node("node_id = 0F8FAD5B-D9CB-469F-A165-70867728950E\ndevice_id = 7C9E6679-7425-40DE-944B-E07FC1F90AE7\n");
  ASSERT_TRUE(node.Started()) << node.engine.Log();
  EXPECT_TRUE(node.engine.WaitForLog(
      "node_id=0f8fad5b-d9cb-469f-a165-70867728950e, device_id=7c9e6679-7425-40de-944b-e07fc1f90ae7"))
      << node.engine.Log();
  auto result = node.Client({"streams", node.engine.data().file("grpc.sock"), std::to_string(node.port),
                             std::to_string(FreePort(SOCK_DGRAM)), std::to_string(FreePort(SOCK_DGRAM))});
  ASSERT_EQ(result.code, 0) << result.out << result.err;
  result = node.Client({"routes", std::to_string(node.port)});
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  EXPECT_EQ(node.engine.CountInLog("NMOS generated new"), 0u);
}

// An audio interface the settings file holds but the engine cannot read is
// left open, as an empty one is: the node runs on the PTP interface, and
// advertises it (in its Node API and its mDNS A record), not an empty host.
TEST(NmosEngineProcess, AnAudioInterfaceTheFileCannotReadFallsBackToThePtpInterface) {
  const int port = FreePort();
  RunningEngine engine("ptp_interface_address = 127.0.0.1\naudio_interface_address = 300.1.2.3\n[nmos]\n"
                       "nmos_enabled = true\nnmos_port = " + std::to_string(port) +
                       "\nnmos_events_port = " + std::to_string(FreePort()) + "\n");
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("audio_interface_address value '300.1.2.3' is not a valid IPv4 address, so using "
                                "ptp_interface_address '127.0.0.1'"))
      << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("NMOS mDNS discovery started on 127.0.0.1 ")) << engine.Log();
  const auto result = PythonClient::Run("nmos/nmos_engine_client.py", {"advertises", std::to_string(port), "127.0.0.1"});
  EXPECT_EQ(result.code, 0) << result.out << result.err;
}

// A node whose REST port another program holds would send controllers
// there: it is neither advertised nor registered, and a condition says why.
TEST(NmosEngineProcess, ANodeWhosePortIsTakenIsNeitherAdvertisedNorRegistered) {
  const int port = FreePort();
  orvex::testing::HeldPort held(port);
  ASSERT_TRUE(held.held());
  RunningEngine engine("audio_interface_address = 127.0.0.1\n[nmos]\nnmos_enabled = true\nnmos_port = " +
                       std::to_string(port) + "\nnmos_events_port = " + std::to_string(FreePort()) + "\n");
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  EXPECT_EQ(engine.CountInLog("NMOS REST server failed to bind port " + std::to_string(port)), 1u) << engine.Log();
  EXPECT_EQ(engine.CountInLog("NMOS mDNS discovery started"), 0u) << engine.Log();
  const auto condition = orvex::testing::ActiveCondition(engine, "nmos/port");
  ASSERT_TRUE(condition.has_value());
  EXPECT_EQ(condition->title(), "NMOS port " + std::to_string(port) + " is in use");
  EXPECT_EQ(engine.Stop(), 0);
  EXPECT_NE(engine.FinalLog().find("NMOS subsystem stopped"), std::string::npos);
}

// A controller facade whose port another program holds answers no question:
// it never says it listens, and a condition names the port until the stop.
TEST(NmosEngineProcess, AControllerFacadeWhosePortIsTakenNeverSaysItListens) {
  const int port = FreePort();
  orvex::testing::HeldPort held(port);
  ASSERT_TRUE(held.held());
  RunningEngine engine("audio_interface_address = 127.0.0.1\n[nmos]\nnmos_controller_enabled = true\n"
                       "nmos_controller_facade_port = " + std::to_string(port) + "\n");
  ASSERT_TRUE(engine.WaitForLog("NMOS Controller Facade failed to bind port " + std::to_string(port), 30s))
      << engine.Log();
  const auto condition = orvex::testing::ActiveCondition(engine, "nmos/controller_port");
  ASSERT_TRUE(condition.has_value()) << engine.Log();
  EXPECT_EQ(condition->title(), "NMOS controller facade port " + std::to_string(port) + " is in use");
  EXPECT_EQ(engine.CountInLog("NMOS Controller Facade listening on"), 0u) << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
}

// With its events port taken the node still serves its REST API, but its
// event senders give no websocket address (it would send controllers to the
// program holding the port), under a condition naming the port; a start that
// binds the port publishes the address and clears the condition.
TEST(NmosEngineProcess, EventSendersGiveNoWebsocketAddressWhileTheEventsPortIsTaken) {
  const int port = FreePort();
  const int events_port = FreePort();
  orvex::testing::HeldPort held(events_port);
  ASSERT_TRUE(held.held());
  RunningEngine engine("audio_interface_address = 127.0.0.1\n[nmos]\nnmos_enabled = true\nnmos_port = " +
                       std::to_string(port) + "\nnmos_events_port = " + std::to_string(events_port) + "\n");
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  EXPECT_EQ(engine.CountInLog("NMOS IS-07 WebSocket server failed to start"), 1u) << engine.Log();
  const auto condition = orvex::testing::ActiveCondition(engine, "nmos/events_port");
  ASSERT_TRUE(condition.has_value());
  EXPECT_EQ(condition->title(), "NMOS events port " + std::to_string(events_port) + " is in use");
  EXPECT_FALSE(orvex::testing::ActiveCondition(engine, "nmos/port").has_value());
  const auto client = [](const std::vector<std::string>& args) {
    return PythonClient::Run("nmos/nmos_engine_client.py", args);
  };
  auto result = client({"streams", engine.data().file("grpc.sock"), std::to_string(port),
                        std::to_string(FreePort(SOCK_DGRAM)), std::to_string(FreePort(SOCK_DGRAM))});
  ASSERT_EQ(result.code, 0) << result.out << result.err;
  result = client({"eventsenders", std::to_string(port), "none"});
  EXPECT_EQ(result.code, 0) << result.out << result.err;

  held.Free();
  engine.Restart();
  ASSERT_TRUE(engine.WaitForLog("NMOS IS-07 WebSocket server listening", 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  EXPECT_FALSE(orvex::testing::ActiveCondition(engine, "nmos/events_port").has_value());
  result = client({"eventsenders", std::to_string(port), "ws://127.0.0.1:" + std::to_string(events_port)});
  EXPECT_EQ(result.code, 0) << result.out << result.err;
}

// A stream holds up to 256 channels; the node describes such a stream with
// every one of them, not as a stream of none.
TEST(NmosEngineProcess, StreamsOfTheMostChannelsArePublishedWithAllOfThem) {
  NmosEngine node;
  ASSERT_TRUE(node.Started()) << node.engine.Log();
  const auto result = node.Client({"wide", node.engine.data().file("grpc.sock"), std::to_string(node.port),
                                   std::to_string(FreePort(SOCK_DGRAM)), std::to_string(FreePort(SOCK_DGRAM))});
  EXPECT_EQ(result.code, 0) << result.out << result.err;
}

// A stream added without a name (which the stream keeps as "Not Set") is
// published under its session id: its receiver, sender and event sources are
// told apart by that, as the node labels the streams the engine makes itself.
TEST(NmosEngineProcess, NamelessStreamsAreLabelledByTheirSessions) {
  NmosEngine node;
  ASSERT_TRUE(node.Started()) << node.engine.Log();
  const auto result = node.Client({"nameless", node.engine.data().file("grpc.sock"), std::to_string(node.port),
                                   std::to_string(FreePort(SOCK_DGRAM)), std::to_string(FreePort(SOCK_DGRAM))});
  EXPECT_EQ(result.code, 0) << result.out << result.err;
}

// A controller pages a collection by the links of each answer: back from
// the newest page by prev, on from the first by next. Either way it meets
// every resource once and comes to an empty page.
TEST(NmosEngineProcess, CollectionsArePagedThroughOnceEitherWay) {
  NmosEngine node;
  ASSERT_TRUE(node.Started()) << node.engine.Log();
  const auto result = node.Client({"pages", node.engine.data().file("grpc.sock"), std::to_string(node.port),
                                   std::to_string(FreePort(SOCK_DGRAM)), std::to_string(FreePort(SOCK_DGRAM))});
  EXPECT_EQ(result.code, 0) << result.out << result.err;
}

TEST(NmosEngineProcess, BearerTokensAreCheckedOnEveryRequest) {
  NmosEngine node("nmos_auth_required = true\nnmos_auth_secret = test-shared-secret\n");
  ASSERT_TRUE(node.Started()) << node.engine.Log();
  auto result =
      node.Client({"tokens", std::to_string(node.port), "test-shared-secret", std::to_string(node.events_port)});
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  // The event senders' websocket takes only a connection with a token, and
  // their IS-05 documents say so.
  result = node.Client({"streams", node.engine.data().file("grpc.sock"), std::to_string(node.port),
                        std::to_string(FreePort(SOCK_DGRAM)), std::to_string(FreePort(SOCK_DGRAM)),
                        "test-shared-secret"});
  ASSERT_EQ(result.code, 0) << result.out << result.err;
  result = node.Client({"eventsenders", std::to_string(node.port), "ws://127.0.0.1:" + std::to_string(node.events_port),
                        "test-shared-secret"});
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  EXPECT_EQ(node.engine.LogThroughMarker().find("test-shared-secret"), std::string::npos) << "the secret is never logged";
}

TEST(NmosEngineProcess, TokensRequiredWithoutASecretAdmitNothing) {
  NmosEngine node("nmos_auth_required = true\n");
  ASSERT_TRUE(node.Started()) << node.engine.Log();
  const auto result = node.Client({"nosecret", std::to_string(node.port)});
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  EXPECT_EQ(node.engine.CountInLog("nmos_auth_secret is not set"), 1u);
}

// With the NMOS node on and a stored SIP account restored at start, the
// engine is wired whole: it checks every record a serving engine fills and
// leaves no needed member empty (support/WiringCheck.h).
TEST(NmosEngineProcess, WithNmosAndSipOnEveryHookIsWired) {
  NmosEngine node;
  ASSERT_TRUE(node.Started()) << node.engine.Log();
  ASSERT_TRUE(node.engine.WaitForLog("SipUserAgentManager initialized successfully", 30s)) << node.engine.Log();
  const auto sip_accounts = [&node] {
    auto sip = audio_worker::SipUserAgentService::NewStub(node.engine.Channel());
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::GetSipAccountsResponse response;
    return sip->GetSipAccounts(&context, {}, &response).ok() ? response.accounts_size() : -1;
  };
  {
    audio_worker::AddSipAccountsRequest request;
    auto& account = *request.add_accounts();
    account.set_session_id(5);
    account.set_username("desk");
    account.set_password("password-of-desk");
    account.set_display_name("Desk");
    account.set_domain("127.0.0.1:9");
    account.set_skip_registration(true);
    audio_worker::AddSipAccountsResponse response;
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    ASSERT_TRUE(audio_worker::SipUserAgentService::NewStub(node.engine.Channel())
                    ->AddSipAccounts(&context, request, &response)
                    .ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << node.engine.Log();
  }
  node.engine.Restart();
  ASSERT_TRUE(node.Started()) << node.engine.Log();
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return sip_accounts() == 1; }, 30s)) << node.engine.Log();
  EXPECT_EQ(orvex::testing::WiringProblems(node.engine, orvex::testing::WiringRecordsOfAServingEngine()), "");
}

// Over HTTPS the node names itself by the host name its certificate holds:
// a client that checks the certificate against that name (python's ssl with
// the certificate as its only trust) reads the node, whose hostname, href,
// API endpoint and device controls all carry the name.
TEST(NmosEngineProcess, OverHttpsTheNodeIsNamedByItsCertificatesHostName) {
  orvex::testing::TempFolder tls;
  ASSERT_EQ(orvex::testing::MakeHostCertificate(tls.path().string(), "node", "orvexnmos.local"), "");
  NmosEngine node("nmos_use_tls = true\n[system_config]\nmdns_host_name = orvexnmos.local\n[certificates]\n"
                  "certificate_file = " + tls.file("node.crt") + "\nprivate_key_file = " + tls.file("node.key") + "\n");
  ASSERT_TRUE(node.Started()) << node.engine.Log();
  const std::string port = std::to_string(node.port);
  const std::string script =
      "import json, socket, ssl, sys\n"
      "context = ssl.create_default_context(cafile=sys.argv[1])\n"
      "raw = socket.create_connection(('127.0.0.1', int(sys.argv[2])), timeout=5)\n"
      "s = context.wrap_socket(raw, server_hostname='orvexnmos.local')\n"
      "s.sendall(b'GET /x-nmos/node/v1.3/self HTTP/1.1\\r\\nHost: orvexnmos.local\\r\\nConnection: close\\r\\n\\r\\n')\n"
      "data = b''\n"
      "while True:\n"
      "    chunk = s.recv(65536)\n"
      "    if not chunk: break\n"
      "    data += chunk\n"
      "print(data.split(b'\\r\\n\\r\\n', 1)[1].decode())\n";
  std::ofstream(tls.file("read.py")) << script;
  const auto read = orvex::testing::RunShellCommand("/usr/bin/python3 " + tls.file("read.py") + " " + tls.file("node.crt") +
                                                    " " + port + " 2>&1");
  ASSERT_EQ(read.code, 0) << read.out << node.engine.Log();
  const auto self = nlohmann::json::parse(read.out, nullptr, false);
  ASSERT_TRUE(self.is_object()) << read.out;
  EXPECT_EQ(self["hostname"], "orvexnmos.local");
  EXPECT_EQ(self["href"], "https://orvexnmos.local:" + port + "/");
  EXPECT_EQ(self["api"]["endpoints"][0]["host"], "orvexnmos.local");
  EXPECT_EQ(self["api"]["endpoints"][0]["protocol"], "https");
}

// NMOS over HTTPS loads its certificate at start: while it serves the pair
// it started with, nothing asks for its restart (a restart would change
// nothing); once the files hold another certificate, the restart condition
// names it. Each step has the store judge the listeners again (the panel
// stopped and started, which tells the store its configuration changed).
TEST(NmosEngineProcess, OverHttpsARestartIsAskedForOnlyOnceTheCertificateChanged) {
  orvex::testing::TempFolder tls;
  ASSERT_EQ(orvex::testing::MakeHostCertificate(tls.path().string(), "node", "orvexnmos.local"), "");
  ASSERT_EQ(orvex::testing::MakeHostCertificate(tls.path().string(), "next", "orvexnmos.local"), "");
  NmosEngine node("nmos_use_tls = true\n[certificates]\ncertificate_file = " + tls.file("node.crt") +
                  "\nprivate_key_file = " + tls.file("node.key") + "\n");
  ASSERT_TRUE(node.Started()) << node.engine.Log();
  const auto panel = [&](bool enabled) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    audio_worker::SetWebPanelEnabledRequest request;
    request.set_enabled(enabled);
    audio_worker::WebPanelActionResponse response;
    const grpc::Status status =
        audio_worker::SystemService::NewStub(node.engine.Channel())->SetWebPanelEnabled(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
  };
  const auto asked = [&] {
    const auto condition = orvex::testing::ActiveCondition(node.engine, "certificates/restart");
    return condition ? condition->detail() : std::string("(not raised)");
  };
  panel(false);
  EXPECT_EQ(asked(), "(not raised)");
  std::ofstream(tls.file("node.crt"), std::ios::trunc) << ReadWholeFile(tls.file("next.crt"));
  std::ofstream(tls.file("node.key"), std::ios::trunc) << ReadWholeFile(tls.file("next.key"));
  panel(true);
  EXPECT_EQ(asked(), "Still on the old certificate or plaintext: nmos");
}

}  // namespace nmos_engine_process_test
