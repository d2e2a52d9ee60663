// The system service's settings methods on the engine program, driven by a
// python3-grpcio client: refusals leave audio_mixing_engine.ini as it was,
// domain restarts the clock and sip_port restarts nothing, NMOS and mDNS
// changes are answered as followed from the next start, only an
// administrator's key reads the TURN password, the panel's port is refused as
// rpc_port, and a port move happens only after its reply: the new port
// serves and the old one closes after the (shortened) grace, while a call
// cancelled before its reply leaves the engine on its port; a new log file,
// and a log level while the command line gives one, are answered as not in
// force before the next start; a change of the IPv6 switch leaves the panel
// and the PTP clock in the family of the start when they restart before then,
// while a running UDP stream stops sending to IPv6 at once (a named
// destination moves to its IPv4 address) and one of many destinations all
// failing builds them again without a thread each;
// a key saved into a hand-edited file before an indented section header keeps
// that section's keys in force after a restart; one half of a certificate
// pair written by hand stays in its file; a secret on a line that is no
// setting is not shown; the WebRTC port's line taken out by hand stays out;
// the panel is not moved onto the port SIP listens on until the next start.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/FreePort.h"
#include "support/LoopbackOnlyNamespace.h"
#include "support/NetworkNamespace.h"
#include "support/OutboundStreams.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "intermesh_configuration.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "system.grpc.pb.h"

namespace system_settings_process_test {

using orvex::testing::FreePort;
using orvex::testing::PythonClient;
using orvex::testing::ReadWholeFile;
using orvex::testing::RunningEngine;
using orvex::testing::RunShellCommand;
using namespace std::chrono_literals;

// One SystemService call with a 20 s deadline; true when it was answered.
template <typename Method, typename Request, typename Response>
bool CallSystem(RunningEngine& engine, Method method, const Request& request, Response& response) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  const auto system = audio_worker::SystemService::NewStub(engine.Channel());
  return ((*system).*method)(&context, request, &response).ok();
}

// The engine with its panel on panel_port, the bind address given to the
// panel's file (panel) or to the API's.
std::unique_ptr<RunningEngine> StartWithBindAddress(bool panel, const std::string& address, int panel_port,
                                                    int rpc_port) {
  return std::make_unique<RunningEngine>(
      panel ? std::string() : "rpc_bind_address = " + address + "\n", "", std::vector<std::string>{}, rpc_port,
      [&](const orvex::testing::TempFolder& data) {
        std::ofstream(data.file("web_panel.ini"))
            << "[web_panel]\nenabled = true\nweb_port = " << panel_port << "\nwebrtc_udp_port = " << panel_port
            << "\n" << (panel ? "bind_address = " + address + "\n" : std::string());
        return std::vector<std::string>{};
      });
}

constexpr char kPtpRestart[] = "SystemService::SetSystemSettings PTP settings changed so restarting the clock";

TEST(SystemSettingsProcessTest, RefusalsKeepTheFileAndChangesApplyOnlyWhereTheyShould) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  const int web_port = FreePort();
  RunningEngine engine("", "", {}, 0, [&](const orvex::testing::TempFolder& data) {
    std::ofstream(data.file("web_panel.ini")) << "[web_panel]\nweb_port = " << web_port << "\n";
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto run = PythonClient::Run("engine/system_settings_client.py",
                                     {"settings", engine.data().file("grpc.sock"),
                                      engine.data().file("audio_mixing_engine.ini"), std::to_string(web_port)});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  // Only the domain restarted PTP: neither sip_port nor the settings written back unchanged did.
  EXPECT_EQ(engine.CountInLog(kPtpRestart), 1u) << engine.Log();
  EXPECT_EQ(engine.CountInLog("SystemService::SetSystemSettings refused: rpc_port '0' is outside 1-65535; "
                              "ptp_throttler '0.000000' must be positive"),
            1u);
}

TEST(SystemSettingsProcessTest, PersistenceOffStoresNothingAndSwitchingItSavesOrEmpties) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  // A document an earlier run left, before persistence was switched off in the settings file.
  RunningEngine engine("persist_configuration = false\n", "", {}, 0, [](const orvex::testing::TempFolder& data) {
    orvex::testing::WriteWholeFile(
        data.file("default.config.json"),
        R"({"speechToTextSettings":{"max_running_transcribers":3},"toneChannels":[{"frequency":1000,"gain":-20,)"
        R"("sample_rate":48000,"session_id":7000,"shape":0,"stream_name":"persist-7000"}]})");
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto run = PythonClient::Run("engine/system_settings_client.py",
                                     {"persist", engine.data().file("grpc.sock"),
                                      engine.data().file("default.config.json")});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_EQ(engine.CountInLog("SystemService: persist_configuration on, saving the running configuration"), 1u);
  EXPECT_EQ(engine.CountInLog("SystemService: persist_configuration off, emptying the saved configuration"), 1u);
}

// SetSystemSettings carries a few browser panel settings; stored, they go
// onto the panel's record as it is then, so a panel setting another caller
// changed since the request was read stays.
TEST(SystemSettingsProcessTest, PanelSettingsChangedMeanwhileOutliveASystemSettingsChange) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunningEngine engine;
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return std::filesystem::exists(engine.data().file("grpc.sock")); }, 30s));
  const auto run = PythonClient::Run("engine/system_settings_client.py", {"together", engine.data().file("grpc.sock")});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
}

// A settings file the first start could not create (here its temporary
// file's place is taken) leaves its settings in memory: a change then runs
// but is not stored, and the answer says so; an add of a device that renames
// this core adds nothing and keeps the name it had.
TEST(SystemSettingsProcessTest, AChangeIsAnsweredAsNotStoredWhenItsFileCouldNotBeCreated) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  const std::string ports =
      "web_port = " + std::to_string(FreePort()) + "\nraft_endpoint = :" + std::to_string(FreePort()) + "\n";
  RunningEngine engine(ports, "", {}, 0, [](const orvex::testing::TempFolder& data) {
    for (const char* taken : {"web_panel.ini.tmp", "intramesh.ini.tmp"})
      std::filesystem::create_directories(data.path() / taken / "taken");
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return std::filesystem::exists(engine.data().file("grpc.sock")); }, 30s));
  const auto run = PythonClient::Run("engine/system_settings_client.py", {"unstored", engine.data().file("grpc.sock")});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_FALSE(std::filesystem::exists(engine.data().file("web_panel.ini")));
  EXPECT_FALSE(std::filesystem::exists(engine.data().file("intramesh.ini")));
}

TEST(SystemSettingsProcessTest, OnlyAnAdministratorsKeyReadsTheTurnPassword) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  orvex::testing::TempFolder certificates;
  ASSERT_EQ(RunShellCommand("cd '" + certificates.path().string() +
                                "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                "-days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost "
                                "-keyout core.key -out core.crt 2>&1",
                            20s)
                .code,
            0);
  RunningEngine engine("\n[grpc_auth]\nmode = required\n[certificates]\ncertificate_file = " +
                       certificates.file("core.crt") + "\nprivate_key_file = " + certificates.file("core.key") + "\n");
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  const auto run =
      PythonClient::Run("engine/system_settings_client.py", {"turn", engine.data().file("grpc.sock"),
                                                              std::to_string(engine.port()), certificates.file("core.crt")});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_EQ(engine.LogThroughMarker().find("turn secret"), std::string::npos);
}

// Whether something accepts TCP connections on the port of 127.0.0.1.
bool Listening(int port) {
  return RunShellCommand("/usr/bin/python3 -c \"import socket; socket.create_connection(('127.0.0.1', " +
                         std::to_string(port) + "), 1)\" 2>/dev/null")
             .code == 0;
}

TEST(SystemSettingsProcessTest, APortMoveHappensAfterItsReplyAndACancelledOneStays) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunningEngine engine("rpc_port_move_grace_ms = 200\n");
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  const std::string ini = engine.data().file("audio_mixing_engine.ini");

  // Ended while the new port is being prepared: the engine stays where it is.
  // The call ends at its deadline, which the engine's gRPC server enforces on
  // its own clock from the call's arrival: a deadline of a few milliseconds
  // ends it while the handler prepares the port, however late the client's
  // threads run on a loaded machine (a cancel from the client, a thread's
  // sleep after the call began, landed there only by chance, and on two busy
  // cores every try came after the reply). A call that still finishes in time
  // lets the move happen; the engine then serves the new port and the next
  // try, with a longer deadline, starts from there.
  auto stub = audio_worker::SystemService::NewStub(engine.Channel());
  const std::string stayed = "SystemService::SetRpcPort: the call ended before the reply went out; staying on port ";
  int current = engine.port();
  int abandoned = FreePort();
  for (int deadline_us = 500; deadline_us <= 50'000 && engine.CountInLog(stayed) == 0;
       deadline_us += 250 + deadline_us / 8) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::microseconds(deadline_us));
    audio_worker::SetRpcPortRequest request;
    request.set_rpc_port(abandoned);
    audio_worker::SetRpcPortResponse response;
    const grpc::Status status = stub->SetRpcPort(&context, request, &response);
    if (status.ok() && response.status() == audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) {
      ASSERT_TRUE(engine.WaitForLog("gRPC: port " + std::to_string(current) + " closed", 5s)) << engine.Log();
      current = abandoned;
      abandoned = FreePort();
      continue;
    }
    engine.WaitForLog(stayed, 200ms);
  }
  ASSERT_GE(engine.CountInLog(stayed + std::to_string(current)), 1u) << engine.Log();
  ASSERT_TRUE(engine.WaitForLog("gRPC: not moving to port " + std::to_string(abandoned), 5s)) << engine.Log();
  // The abandoned port is closed off the call's thread; the move is over once it is.
  ASSERT_TRUE(engine.WaitForLog("gRPC: port " + std::to_string(abandoned) + " closed", 5s)) << engine.Log();
  EXPECT_FALSE(Listening(abandoned));
  EXPECT_TRUE(Listening(current));
  EXPECT_EQ(ReadWholeFile(ini).find("rpc_port = " + std::to_string(abandoned)), std::string::npos);

  // Answered: the reply comes over the old port, then the new one serves and the old one closes.
  const int moved = FreePort();
  const auto run = PythonClient::Run("engine/system_settings_client.py",
                                     {"rpcport", std::to_string(current), std::to_string(moved), ini});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("gRPC: port " + std::to_string(current) + " closed", 5s)) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("calls on it have 200 ms to finish", 1s));
}

// An API bound to one address is moved too: the new port is checked where
// it listens, not on 127.0.0.1.
TEST(SystemSettingsProcessTest, APortBoundToOneAddressMoves) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  struct Case {
    const char* bind;
    const char* host;  // as a client names it
  };
  for (const Case& c : {Case{"::1", "[::1]"}, Case{"127.0.0.2", "127.0.0.2"}}) {
    SCOPED_TRACE(c.bind);
    RunningEngine engine(std::string("rpc_port_move_grace_ms = 200\nrpc_bind_address = ") + c.bind + "\n");
    ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
    const std::string ini = engine.data().file("audio_mixing_engine.ini");
    const int moved = FreePort();
    const auto run = PythonClient::Run("engine/system_settings_client.py",
                                       {"rpcport", std::to_string(engine.port()), std::to_string(moved), ini, c.host});
    EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
    EXPECT_TRUE(engine.WaitForLog("gRPC: port " + std::to_string(engine.port()) + " closed", 5s)) << engine.Log();
  }
}

// An engine started with --log-level keeps that level for the whole run: a
// log_level set through the API is saved, and the answer says it is not in
// force, while the engine still logs at the command line's level.
TEST(SystemSettingsProcessTest, ALogLevelSetWhileTheCommandLineGivesOneIsAnsweredAsNotInForce) {
  RunningEngine engine("", "", {"/bin/sh", "-c", "exec \"$0\" \"$@\" --log-level info"});
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  audio_worker::SetSystemSettingsRequest request;
  request.mutable_system_settings()->set_log_level(2);
  audio_worker::SetSystemSettingsResponse answer;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  ASSERT_TRUE(audio_worker::SystemService::NewStub(engine.Channel())->SetSystemSettings(&context, request, &answer).ok());
  EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << answer.error();
  EXPECT_EQ(answer.error(),
            "log_level: saved, but this run of Orvex Core keeps the level its command line's --log-level gave; the "
            "saved value applies when it starts without --log-level");
  EXPECT_NE(ReadWholeFile(engine.data().file("audio_mixing_engine.ini")).find("log_level=2"), std::string::npos);
  // INFO lines still reach the log after the change.
  EXPECT_TRUE(engine.WaitForLog("log_level: >=INFO (from the command line; the setting is >=ERROR)")) << engine.Log();
}

// A key left empty under its new name counts as not set: the value still
// under its old name is the one in force, and the start moves it to the new
// name instead of dropping it for the default.
TEST(SystemSettingsProcessTest, AnEmptyNewKeyNameLeavesTheOldNamesValueInForceAndMovesIt) {
  RunningEngine engine("\n[audio_tuning]\ninbound_jitter_ms = 25\nplayout_delay_ms =\n");
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  audio_worker::GetSystemSettingsResponse response;
  ASSERT_TRUE(audio_worker::SystemService::NewStub(engine.Channel())
                  ->GetSystemSettings(&context, audio_worker::GetSystemSettingsRequest{}, &response)
                  .ok());
  EXPECT_EQ(response.system_settings().playout_delay_ms(), 25);
  const std::string ini = ReadWholeFile(engine.data().file("audio_mixing_engine.ini"));
  EXPECT_NE(ini.find("playout_delay_ms=25\n"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("inbound_jitter_ms"), std::string::npos) << ini;
}

// A hand-edited file whose section without a key is followed by an indented
// header: a key saved into that section must not take the header and the
// lines after it into its value, so both the saved key and the keys after
// it hold their values after a restart.
TEST(SystemSettingsProcessTest, AKeySavedBeforeAnIndentedHeaderLeavesTheHeadersKeysInForce) {
  RunningEngine engine("\n[network]\n\n  [avb]\n  gptp_priority1 = 7\n");
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  audio_worker::SetSystemSettingsRequest request;
  request.mutable_system_settings()->set_audio_dscp(40);
  audio_worker::SetSystemSettingsResponse answer;
  ASSERT_TRUE(CallSystem(engine, &audio_worker::SystemService::Stub::SetSystemSettings, request, answer));
  ASSERT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << answer.error();
  engine.Restart();
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  audio_worker::GetSystemSettingsResponse settings;
  ASSERT_TRUE(CallSystem(engine, &audio_worker::SystemService::Stub::GetSystemSettings,
                         audio_worker::GetSystemSettingsRequest{}, settings));
  const std::string ini = ReadWholeFile(engine.data().file("audio_mixing_engine.ini"));
  EXPECT_EQ(settings.system_settings().audio_dscp(), 40) << ini;
  EXPECT_EQ(settings.system_settings().gptp_priority1(), 7) << ini;
}

// One half of a certificate pair written by hand is no pair, so neither file
// runs with it, but the start's save leaves the line for the other half to
// be added: the path named is not emptied.
TEST(SystemSettingsProcessTest, OneHalfOfACertificatePairStaysInItsFile) {
  struct Case {
    const char* file;
    const char* line;
  };
  for (const Case& c : {Case{"audio_mixing_engine.ini", "certificate_file = core.pem"},
                        Case{"audio_mixing_engine.ini", "private_key_file = /etc/orvex/core.key"},
                        Case{"web_panel.ini", "certificate_file = panel.pem"},
                        Case{"web_panel.ini", "private_key_file = /etc/orvex/panel.key"}}) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.line);
    const std::string section = std::string("\n[certificates]\n") + c.line + "\n";
    const bool engineFile = std::string_view(c.file) == "audio_mixing_engine.ini";
    RunningEngine engine(engineFile ? section : "", "", {}, 0, [&](const orvex::testing::TempFolder& data) {
      if (!engineFile) std::ofstream(data.file(c.file), std::ios::app) << section;
      return std::vector<std::string>{};
    });
    ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
    const std::string ini = ReadWholeFile(engine.data().file(c.file));
    EXPECT_NE(ini.find(c.line), std::string::npos) << ini;
  }
}

// IPv6 switched off while a UDP stream sends to a host name that resolves to
// an IPv6 and an IPv4 address (IPv6 first) and to an IPv6 literal: from then
// on nothing goes to either IPv6 address, the name's packets arrive at its
// IPv4 address once its leg is built again, and the literal's destination
// shows why it sends nothing. The engine is one host of a namespace pair,
// whose hosts file names the other host.
TEST(SystemSettingsProcessTest, ARunningUdpStreamSendsNoMoreToIpv6OnceItIsSwitchedOff) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << namespaces.WhyNot();
  const std::filesystem::path etc = std::filesystem::path("/etc/netns") / namespaces.NameB();
  std::filesystem::create_directories(etc);
  struct Removal {
    std::filesystem::path folder;
    ~Removal() { std::filesystem::remove_all(folder); }
  } removal{etc};
  std::ofstream(etc / "hosts") << "127.0.0.1 localhost\n" << NetworkNamespacePair::kA1v6 << " both.test\n"
                               << NetworkNamespacePair::kA1 << " both.test\n";
  const int named_port = FreePort(SOCK_DGRAM);
  const int literal_port = FreePort(SOCK_DGRAM);
  // Receivers on host a: the name's two addresses and the literal.
  const auto bound = [](int family, const char* address, int port) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_storage at{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&at);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET6, address, &v6->sin6_addr);
      length = sizeof *v6;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&at);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, address, &v4->sin_addr);
      length = sizeof *v4;
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), length), 0) << address << " " << port;
    return fd;
  };
  ASSERT_TRUE(namespaces.EnterA());
  const int named_v6 = bound(AF_INET6, NetworkNamespacePair::kA1v6, named_port);
  const int named_v4 = bound(AF_INET, NetworkNamespacePair::kA1, named_port);
  const int literal_v6 = bound(AF_INET6, NetworkNamespacePair::kA1v6, literal_port);
  namespaces.Leave();
  // The datagrams waiting on a socket, taken.
  const auto taken = [](int fd) {
    std::size_t count = 0;
    char buffer[2048];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++count;
    return count;
  };

  RunningEngine engine("[network]\nipv6_enabled = true\naddress_family_preference = ipv6\n", namespaces.NameB());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto outbound = audio_worker::OutboundAudioService::NewStub(engine.Channel());
  auto stream = orvex::testing::L24OutboundStream(140, "both.test", named_port, audio_worker::TRANSPORT_PROTOCOL_UDP,
                                                  audio_worker::TCP_ROLE_CONNECT);
  auto* literal = stream.add_destination_addresses();
  *literal = stream.destination_addresses(0);
  literal->set_ip_address(NetworkNamespacePair::kA1v6);
  literal->set_port(literal_port);
  ASSERT_EQ(orvex::testing::AddOutboundStream(*outbound, stream), audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
      << engine.Log();
  std::size_t at_v6 = 0;
  std::size_t at_literal = 0;
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] {
        at_v6 += taken(named_v6);
        at_literal += taken(literal_v6);
        return at_v6 > 100 && at_literal > 100;
      },
      10s))
      << engine.Log();
  EXPECT_EQ(taken(named_v4), 0u);

  const auto system = audio_worker::SystemService::NewStub(engine.Channel());
  audio_worker::SetNetworkSettingsRequest network;
  network.mutable_settings()->set_ipv6_enabled(false);
  network.mutable_settings()->set_address_family_preference(audio_worker::ADDRESS_FAMILY_PREFERENCE_IPV6);
  audio_worker::SetNetworkSettingsResponse changed;
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    ASSERT_TRUE(system->SetNetworkSettings(&context, network, &changed).ok());
  }
  ASSERT_EQ(changed.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << changed.error();
  // The name's leg is built again 5 s after its failed send, and once more
  // when its new lookup is answered.
  std::size_t at_v4 = 0;
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return (at_v4 += taken(named_v4)) > 0; }, 30s)) << engine.Log();
  taken(named_v6);
  taken(literal_v6);
  // Later packets of the stream: the IPv6 addresses got none of them.
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return (at_v4 += taken(named_v4)) > 300; }, 10s)) << engine.Log();
  EXPECT_EQ(taken(named_v6), 0u);
  EXPECT_EQ(taken(literal_v6), 0u);
  audio_worker::GetOutboundAudioStreamsResponse listing;
  {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    ASSERT_TRUE(outbound->GetOutboundAudioStreams(&context, {}, &listing).ok());
  }
  ASSERT_EQ(listing.streams_size(), 1);
  ASSERT_EQ(listing.streams(0).destination_addresses_size(), 2);
  const auto& named = listing.streams(0).destination_addresses(0).live_status();
  EXPECT_EQ(named.status(), audio_worker::REMOTE_CONNECTION_STATUS_READY) << named.DebugString();
  const auto& refused = listing.streams(0).destination_addresses(1).live_status();
  EXPECT_EQ(refused.status(), audio_worker::REMOTE_CONNECTION_STATUS_ERROR) << refused.DebugString();
  EXPECT_NE(refused.last_error().find("IPv6"), std::string::npos) << refused.DebugString();
  for (const int fd : {named_v6, named_v4, literal_v6}) ::close(fd);
}

// A stream of many destinations whose sends all fail at once (here IPv6
// switched off under a stream to 300 IPv6 addresses) has its legs built again
// in turn by one thread of its own, not by a thread for each leg: the
// engine's threads do not grow with the destinations, so a host's limit on
// threads (a container's, a service's) is not met by one stream.
TEST(SystemSettingsProcessTest, AStreamWhoseDestinationsAllFailRebuildsThemWithoutAThreadEach) {
  orvex::testing::LoopbackOnlyNamespace net("legs");
  if (!net.Available()) GTEST_SKIP() << net.WhyNot();
  constexpr int kDestinations = 300;
  RunningEngine engine("[network]\nipv6_enabled = true\n", net.Name());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto outbound = audio_worker::OutboundAudioService::NewStub(engine.Channel());
  // Nothing listens on these ports: only this engine's namespace sees them.
  auto stream = orvex::testing::L24OutboundStream(150, "::1", 40000, audio_worker::TRANSPORT_PROTOCOL_UDP,
                                                  audio_worker::TCP_ROLE_CONNECT);
  for (int i = 1; i < kDestinations; ++i) {
    auto* destination = stream.add_destination_addresses();
    *destination = stream.destination_addresses(0);
    destination->set_port(40000 + i);
  }
  ASSERT_EQ(orvex::testing::AddOutboundStream(*outbound, stream), audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
      << engine.Log();
  const auto threads = [&] {
    std::ifstream status("/proc/" + std::to_string(engine.pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
  };
  const int before = threads();
  ASSERT_GT(before, 0);
  const auto system = audio_worker::SystemService::NewStub(engine.Channel());
  audio_worker::SetNetworkSettingsRequest network;
  network.mutable_settings()->set_ipv6_enabled(false);
  audio_worker::SetNetworkSettingsResponse changed;
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    ASSERT_TRUE(system->SetNetworkSettings(&context, network, &changed).ok());
  }
  ASSERT_EQ(changed.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << changed.error();
  // Every leg built again once (each rebuild refuses its IPv6 address).
  EXPECT_EQ(engine.WaitForToldCount("UdpOutputTransport: Not sending to ::1", kDestinations, 30s),
            static_cast<std::size_t>(kDestinations))
      << engine.Log();
  EXPECT_LE(threads(), before + 2);
}

}  // namespace system_settings_process_test

namespace system_settings_process_test {

// When the panel's own certificate is cleared the log says what the panel
// serves then: the core's certificate when the core has one, else not.
TEST(SystemSettingsProcessTest, PanelCertificatesAreLimitedInSizeAndAGeneratedOneVerifiesWithItsCa) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  const std::string takes_core = "Certificates: the browser panel now uses the core's certificate";
  struct Case {
    const char* what;
    const char* core;  // "core": the core has a certificate of its own
    std::string line;
    std::string never;
  };
  const Case cases[] = {
      {"a core without a certificate", "",
       "Certificates: the browser panel's own certificate was removed and this core has none: the panel takes the launcher's certificate when one is set, else serves plain HTTP",
       takes_core},
      {"a core with a certificate", "core", takes_core, "this core has none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int web_port = FreePort();
    RunningEngine engine("", "", {}, 0, [&](const orvex::testing::TempFolder& data) {
      std::ofstream(data.file("web_panel.ini")) << "[web_panel]\nweb_port = " << web_port << "\n";
      return std::vector<std::string>{};
    });
    ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
    const std::string ca = engine.data().file("returned-ca.pem");
    const auto run = PythonClient::Run("engine/system_settings_client.py",
                                       {"certs", engine.data().file("grpc.sock"), ca, c.core});
    EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
    // The generated certificate stays in the panel's version folder after the clear.
    const std::string certificate = engine.data().file("certs/web/current/server.crt");
    const auto text = RunShellCommand("openssl x509 -noout -text -in '" + certificate + "'");
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("DNS:panel.test"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("IP Address:127.0.0.1"), std::string::npos) << text.out;
    const auto days = RunShellCommand("openssl x509 -noout -checkend " + std::to_string(824 * 86400 + 86400) +
                                      " -in '" + certificate + "'");
    EXPECT_EQ(days.code, 1) << "valid beyond the cap: " << days.out;
    const auto verified = RunShellCommand("openssl verify -CAfile '" + ca + "' '" + certificate + "'");
    EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
    // One of the two lines is written where the panel's certificate is removed:
    // once it is in the log, the other is judged absent.
    EXPECT_TRUE(engine.WaitForLog(c.line, 2s)) << engine.Log();
    EXPECT_EQ(engine.Log().find(c.never), std::string::npos) << engine.Log();
    EXPECT_EQ(ReadWholeFile(engine.data().file("web_panel.ini")).find("certs/web/current"), std::string::npos);
  }
}

}  // namespace system_settings_process_test

namespace system_settings_process_test {

// With the Intermesh on, SetSystemSettings hands a new Raft port to the node,
// which restarts Raft there (not only at the next start), and a move of the
// gRPC port republishes this core's member record with the new port.
TEST(SystemSettingsProcessTest, TheMeshNodeFollowsTheRaftPortAndTheMovedRpcPort) {
  const int raft_port = FreePort();
  RunningEngine engine("", "", {}, 0, [&](const orvex::testing::TempFolder& data) {
    std::ofstream(data.file("intramesh.ini")) << "[intramesh]\nenabled = true\nraft_endpoint = 127.0.0.1:" << raft_port
                                              << "\nraft_server_id = 1\ndevice_name = lone\n";
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(engine.WaitForLog("RaftWorker: started srv_id=1 endpoint=127.0.0.1:" + std::to_string(raft_port), 30s))
      << engine.Log();
  const auto system = audio_worker::SystemService::NewStub(engine.Channel());
  const auto mesh = audio_worker::IntermeshConfigurationService::NewStub(engine.Channel());
  const auto leader_endpoint = [&] {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    audio_worker::GetLeaderResponse response;
    mesh->GetLeader(&context, {}, &response);
    return response.leader_grpc_endpoint();
  };
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return leader_endpoint() == "127.0.0.1:" + std::to_string(engine.port()); },
                                        20s))
      << leader_endpoint();

  const int moved_raft = FreePort();
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    audio_worker::SetSystemSettingsRequest request;
    request.mutable_system_settings()->set_raft_port(moved_raft);
    audio_worker::SetSystemSettingsResponse response;
    ASSERT_TRUE(system->SetSystemSettings(&context, request, &response).ok());
    EXPECT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << response.error();
  }
  EXPECT_TRUE(engine.WaitForLog("RaftWorker: started srv_id=1 endpoint=127.0.0.1:" + std::to_string(moved_raft), 20s))
      << engine.Log();
  EXPECT_NE(ReadWholeFile(engine.data().file("intramesh.ini")).find("127.0.0.1:" + std::to_string(moved_raft)),
            std::string::npos);

  const int moved_rpc = FreePort();
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    audio_worker::SetRpcPortRequest request;
    request.set_rpc_port(moved_rpc);
    audio_worker::SetRpcPortResponse response;
    ASSERT_TRUE(system->SetRpcPort(&context, request, &response).ok());
    ASSERT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << response.error();
  }
  ASSERT_TRUE(engine.WaitForLog("gRPC: port " + std::to_string(engine.port()) + " closed", 20s)) << engine.Log();
  // Asked over the new port, this core's record names the new port; a lone
  // leader publishes at once, so nothing is warned.
  const auto moved_channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(moved_rpc),
                                                 grpc::InsecureChannelCredentials());
  const auto moved_mesh = audio_worker::IntermeshConfigurationService::NewStub(moved_channel);
  std::string seen;
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 5s);
        audio_worker::GetLeaderResponse response;
        moved_mesh->GetLeader(&context, {}, &response);
        seen = response.leader_grpc_endpoint();
        return seen == "127.0.0.1:" + std::to_string(moved_rpc);
      },
      20s))
      << seen;
  EXPECT_EQ(engine.CountInLog("SetRpcPort: "), 0u) << engine.Log();
}


// Settings read from intramesh.ini are judged as those of the API are: a Raft
// port that is the API's own keeps Raft from starting, so the API keeps its
// TCP port, and so does an endpoint whose host is an IPv6 address while IPv6
// is off (Raft would listen on IPv4 alone and give the other cores an address
// nothing answers on); the node's status says why the mesh is not running.
TEST(SystemSettingsProcessTest, AStoredRaftPortOnTheApisPortIsRefusedAtStart) {
  struct Row {
    const char* what;
    bool on_the_api_port;
  };
  for (const Row& row : {Row{"the API's port", true}, Row{"an IPv6 host with IPv6 off", false}}) {
    SCOPED_TRACE(row.what);
    const int rpc_port = FreePort();
    const std::string endpoint =
        row.on_the_api_port ? "127.0.0.1:" + std::to_string(rpc_port) : "[fd00::5]:" + std::to_string(FreePort());
    RunningEngine engine("", "", {}, rpc_port, [&](const orvex::testing::TempFolder& data) {
      std::ofstream(data.file("intramesh.ini")) << "[intramesh]\nenabled = true\nraft_endpoint = " << endpoint
                                                << "\nraft_server_id = 1\ndevice_name = lone\n";
      return std::vector<std::string>{};
    });
    const std::string refusal =
        row.on_the_api_port
            ? "the Raft port " + std::to_string(rpc_port) + " is already the gRPC (rpc_port) port"
            : "raft_endpoint '" + endpoint +
                  "' is an IPv6 address, and IPv6 is disabled; enable it in Orvex Admin under Settings > Server";
    ASSERT_TRUE(engine.WaitForLog("Intermesh: " + refusal + "; intermesh is unavailable", 30s)) << engine.Log();
    const auto tcp = grpc::CreateChannel("127.0.0.1:" + std::to_string(rpc_port), grpc::InsecureChannelCredentials());
    const auto mesh = audio_worker::IntermeshConfigurationService::NewStub(tcp);
    audio_worker::IntermeshNodeStatus status;
    EXPECT_TRUE(orvex::testing::WaitUntil(
        [&] {
          grpc::ClientContext context;
          context.set_deadline(std::chrono::system_clock::now() + 2s);
          return mesh->GetIntermeshNodeStatus(&context, {}, &status).ok();
        },
        20s))
        << engine.Log();
    EXPECT_EQ(status.state(), audio_worker::INTERMESH_NODE_STATE_FAILED);
    EXPECT_EQ(status.error(), refusal);
    EXPECT_EQ(engine.CountInLog("RaftWorker: started"), 0u);
    EXPECT_EQ(engine.CountInLog("could not start grpc server"), 0u);
  }
}

// The panel's status once it names an error (a panel that could not start),
// asked for as a page asks, within 20 s.
audio_worker::WebPanelStatus PanelStatusOnceItNamesAnError(RunningEngine& engine) {
  const auto system = audio_worker::SystemService::NewStub(engine.Channel());
  audio_worker::WebPanelStatus status;
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 2s);
        return system->GetWebPanelStatus(&context, {}, &status).ok() && !status.error().empty();
      },
      20s))
      << engine.Log();
  return status;
}

// So is the browser panel's bind_address: an IPv6 address web_panel.ini names
// while IPv6 is off is not listened on (the panel would serve IPv6, which no
// other listener does then); the panel's status says why, and an address of
// the start's family set over the API serves.
TEST(SystemSettingsProcessTest, AStoredPanelBindAddressOfIpv6IsNotListenedOnWhileIpv6IsOff) {
  const int panel_port = FreePort();
  RunningEngine engine("", "", {}, FreePort(), [&](const orvex::testing::TempFolder& data) {
    std::ofstream(data.file("web_panel.ini")) << "[web_panel]\nenabled = true\nweb_port = " << panel_port
                                              << "\nwebrtc_udp_port = " << panel_port << "\nbind_address = ::1\n";
    return std::vector<std::string>{};
  });
  const std::string refusal =
      "bind_address '::1' is an IPv6 address, and IPv6 is disabled; enable it in Orvex Admin under Settings > Server";
  const auto system = audio_worker::SystemService::NewStub(engine.Channel());
  const audio_worker::WebPanelStatus status = PanelStatusOnceItNamesAnError(engine);
  EXPECT_EQ(status.state(), audio_worker::WEB_PANEL_STATE_FAILED) << status.DebugString();
  EXPECT_EQ(status.error(), refusal);
  const int bound = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(bound, 0);
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_port = htons(static_cast<std::uint16_t>(panel_port));
  at.sin6_addr = in6addr_loopback;
  EXPECT_NE(::connect(bound, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << "the panel listens on [::1]";
  ::close(bound);

  grpc::ClientContext context;
  audio_worker::SetWebPanelSettingsRequest request;
  request.mutable_settings()->set_bind_address("127.0.0.1");
  audio_worker::WebPanelActionResponse answer;
  ASSERT_TRUE(system->SetWebPanelSettings(&context, request, &answer).ok());
  EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << answer.DebugString();
  EXPECT_EQ(answer.web_panel_status().bind_address(), "127.0.0.1");
  EXPECT_EQ(answer.web_panel_status().web_port(), panel_port);
}

// A bind address whose zone names an interface the host does not have (not
// yet: a USB or VLAN interface that comes up later) is kept as written and
// not listened on; neither server widens to every interface in its place. The
// server says why, the file keeps the operator's text, and --check-config
// names the same reason.
TEST(SystemSettingsProcessTest, ABindAddressWhoseInterfaceIsMissingIsNotListenedOnElsewhere) {
  const std::string address = "fe80::1%nosuchif0";
  const std::string reason = "'" + address + "' has a zone that is not a network interface on this machine";
  struct Row {
    const char* file;
    const char* key;
  };
  for (const Row& row : {Row{"web_panel.ini", "bind_address"}, Row{"audio_mixing_engine.ini", "rpc_bind_address"}}) {
    SCOPED_TRACE(row.key);
    const bool panel = std::string_view(row.file) == "web_panel.ini";
    const int panel_port = FreePort();
    const int rpc_port = FreePort();
    const auto started = StartWithBindAddress(panel, address, panel_port, rpc_port);
    RunningEngine& engine = *started;
    const int port = panel ? panel_port : rpc_port;
    if (panel) {
      const audio_worker::WebPanelStatus status = PanelStatusOnceItNamesAnError(engine);
      EXPECT_EQ(status.state(), audio_worker::WEB_PANEL_STATE_FAILED) << status.DebugString();
      EXPECT_EQ(status.error(), "bind_address " + reason);
    } else {
      EXPECT_TRUE(engine.WaitForLog("could not start grpc server on [" + address + "]:" + std::to_string(rpc_port) +
                                        ": rpc_bind_address " + reason,
                                    30s))
          << engine.Log();
    }
    ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
    // Another address of this host: loopback, and loopback's other addresses.
    for (const char* other : {"127.0.0.1", "127.0.0.2"}) {
      const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(probe, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, other, &at.sin_addr);
      EXPECT_NE(::connect(probe, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << "listens on " << other;
      ::close(probe);
    }
    // A save of another value of the same file writes the address back as it was given.
    const auto system = audio_worker::SystemService::NewStub(engine.Channel());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    if (panel) {
      audio_worker::SetWebPanelSettingsRequest request;
      request.mutable_settings()->set_enabled(false);
      audio_worker::WebPanelActionResponse answer;
      ASSERT_TRUE(system->SetWebPanelSettings(&context, request, &answer).ok());
      EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << answer.DebugString();
    } else {
      audio_worker::SetSystemSettingsRequest request;
      request.mutable_system_settings()->set_log_level(2);
      audio_worker::SetSystemSettingsResponse answer;
      ASSERT_TRUE(system->SetSystemSettings(&context, request, &answer).ok());
      EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << answer.error();
    }
    const std::string text = ReadWholeFile(engine.data().file(row.file));
    EXPECT_NE(text.find(address), std::string::npos) << text;
    EXPECT_EQ(text.find("0.0.0.0"), std::string::npos) << text;
    const auto check = RunShellCommand(orvex::testing::ShellQuoted(ORVEX_ENGINE_PATH) + " --check-config --data-dir " +
                                       orvex::testing::ShellQuoted(engine.data().path().string()));
    EXPECT_EQ(check.code, 1) << check.out << check.err;
    EXPECT_NE(check.out.find(std::string(row.key) + " " + reason), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("0.0.0.0"), std::string::npos) << check.out;
  }
}

// A bind address a settings file gives but the engine cannot read (a typo:
// "127.0.0.1x") leaves its server on this machine's loopback only, never on
// every interface, the default: the log says so, the status shows the address
// listened on and the file keeps the operator's text.
TEST(SystemSettingsProcessTest, ABindAddressTheFileCannotGiveListensOnThisMachineOnly) {
  const std::string typo = "127.0.0.1x";
  struct Row {
    const char* file;
    const char* key;
  };
  for (const Row& row : {Row{"web_panel.ini", "bind_address"}, Row{"audio_mixing_engine.ini", "rpc_bind_address"}}) {
    SCOPED_TRACE(row.key);
    const bool panel = std::string_view(row.file) == "web_panel.ini";
    const int panel_port = FreePort();
    const int rpc_port = FreePort();
    const auto started = StartWithBindAddress(panel, typo, panel_port, rpc_port);
    RunningEngine& engine = *started;
    EXPECT_TRUE(engine.WaitForLog(std::string(row.key) + " value '" + typo +
                                      "' is not a valid IPv4 address, so listening on this machine only, "
                                      "'127.0.0.1', not the default '0.0.0.0'",
                                  30s))
        << engine.Log();
    const int port = panel ? panel_port : rpc_port;
    if (panel) {
      const audio_worker::WebPanelStatus status = PanelStatusOnceItNamesAnError(engine);
      EXPECT_EQ(status.bind_address(), "127.0.0.1") << status.DebugString();
    } else {
      EXPECT_TRUE(engine.WaitForLog("listening on 127.0.0.1:" + std::to_string(rpc_port), 30s)) << engine.Log();
    }
    ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
    // 127.0.0.1 answers; loopback's other addresses, which every interface
    // would take too, do not.
    for (const auto& [other, listens] : {std::pair{"127.0.0.1", true}, std::pair{"127.0.0.2", false}}) {
      const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(probe, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, other, &at.sin_addr);
      EXPECT_EQ(::connect(probe, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0, listens) << other;
      ::close(probe);
    }
    const std::string text = ReadWholeFile(engine.data().file(row.file));
    EXPECT_NE(text.find(typo), std::string::npos) << text;
  }
}

// A value a settings file holds in another encoding (Latin-1 "B\xfchne", as an
// editor may save it) is read as UTF-8 with the bad byte replaced: the engine
// starts, the call that shows the value answers, and the file keeps its bytes.
TEST(SystemSettingsProcessTest, AStoredValueThatIsNotUtf8IsReadWithTheByteReplaced) {
  const std::string replaced = "B\xef\xbf\xbdhne";
  struct Case {
    const char* name;
    std::string file;
    std::string text;  // the file's own (the rpc port file gets it appended)
    std::string key;
    std::function<std::string(RunningEngine&)> shown;
  };
  const auto systemSettings = [](RunningEngine& engine) {
    const auto system = audio_worker::SystemService::NewStub(engine.Channel());
    audio_worker::GetSystemSettingsResponse settings;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    const grpc::Status status = system->GetSystemSettings(&context, {}, &settings);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return settings.system_settings().turn_username();
  };
  const auto meshSettings = [](RunningEngine& engine) {
    const auto mesh = audio_worker::IntermeshConfigurationService::NewStub(engine.Channel());
    audio_worker::GetIntermeshSettingsResponse settings;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    const grpc::Status status = mesh->GetIntermeshSettings(&context, {}, &settings);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return settings.settings().device_name();
  };
  const Case cases[] = {
      {"engine settings", "audio_mixing_engine.ini", "[turn]\nturn_username = B\xfchne\n", "[turn] turn_username",
       systemSettings},
      // Its member record could not be written: the engine terminated at start.
      {"mesh device name", "intramesh.ini",
       "[intramesh]\nenabled = true\nraft_endpoint = 127.0.0.1:" + std::to_string(FreePort()) +
           "\nraft_server_id = 1\ndevice_name = B\xfchne\n",
       "[intramesh] device_name", meshSettings},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningEngine engine("", "", {}, 0, [&](const orvex::testing::TempFolder& data) {
      std::ofstream(data.file(c.file), std::ios::app) << c.text;
      return std::vector<std::string>{};
    });
    const std::string path = engine.data().file(c.file);
    ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
    EXPECT_EQ(c.shown(engine), replaced) << engine.Log();
    EXPECT_TRUE(engine.WaitForLog(c.key + " in " + path + " is not UTF-8 text, so it is read with its bad bytes "
                                  "replaced (U+FFFD)",
                                  30s))
        << engine.Log();
    EXPECT_NE(ReadWholeFile(path).find(c.text.substr(c.text.rfind('\n', c.text.size() - 2) + 1)), std::string::npos);
  }
}

// A secret written without its separator ("turn_password hunter2") makes a
// line that is no setting: the log and --check-config show that line up to
// the key's name, in whatever letter case, never the secret after it.
TEST(SystemSettingsProcessTest, ASecretOnALineThatIsNoSettingIsNotShown) {
  RunningEngine engine("[turn]\nturn_password pw-typed\n[nmos]\nNmos_Auth_Secret pw-cased\n");
  ASSERT_TRUE(engine.WaitForLog("('turn_password (hidden)') is not a setting, a comment or a section header", 30s))
      << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("('Nmos_Auth_Secret (hidden)') is not a setting", 30s)) << engine.Log();
  EXPECT_EQ(engine.LogThroughMarker().find("pw-"), std::string::npos) << engine.Log();
  const auto check = RunShellCommand(orvex::testing::ShellQuoted(ORVEX_ENGINE_PATH) + " --check-config --data-dir " +
                                     orvex::testing::ShellQuoted(engine.data().path().string()));
  EXPECT_NE(check.out.find("('turn_password (hidden)')"), std::string::npos) << check.out << check.err;
  EXPECT_EQ(check.out.find("pw-"), std::string::npos) << check.out;
  EXPECT_EQ(check.err.find("pw-"), std::string::npos) << check.err;
}

// A STUN list emptied over either API comes back empty after a restart: the
// file keeps it as "none", since an empty value there means the default list.
TEST(SystemSettingsProcessTest, AnEmptiedStunListStaysEmptyAfterARestart) {
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto call = [&](auto method, const auto& request, auto& response) {
    return CallSystem(engine, method, request, response);
  };
  const auto shown = [&] {
    audio_worker::GetWebPanelSettingsResponse panel;
    audio_worker::GetSystemSettingsResponse system;
    EXPECT_TRUE(call(&audio_worker::SystemService::Stub::GetWebPanelSettings, audio_worker::GetWebPanelSettingsRequest{},
                     panel));
    EXPECT_TRUE(call(&audio_worker::SystemService::Stub::GetSystemSettings, audio_worker::GetSystemSettingsRequest{},
                     system));
    EXPECT_EQ(panel.settings().webrtc_stun_servers(), system.system_settings().webrtc_stun_servers());
    return panel.settings().webrtc_stun_servers();
  };
  struct Row {
    const char* path;
    bool through_panel_settings;
  };
  for (const Row& row : {Row{"SetSystemSettings", false}, Row{"SetWebPanelSettings", true}}) {
    SCOPED_TRACE(row.path);
    audio_worker::SetSystemSettingsRequest listed;
    listed.mutable_system_settings()->set_webrtc_stun_servers("stun:stun.example.test:3478");
    audio_worker::SetSystemSettingsResponse answer;
    ASSERT_TRUE(call(&audio_worker::SystemService::Stub::SetSystemSettings, listed, answer));
    ASSERT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << answer.error();
    if (row.through_panel_settings) {
      audio_worker::SetWebPanelSettingsRequest request;
      request.mutable_settings()->set_webrtc_stun_servers("");
      audio_worker::WebPanelActionResponse response;
      ASSERT_TRUE(call(&audio_worker::SystemService::Stub::SetWebPanelSettings, request, response));
      ASSERT_TRUE(response.error().empty()) << response.error();
    } else {
      audio_worker::SetSystemSettingsRequest request;
      request.mutable_system_settings()->set_webrtc_stun_servers("");
      ASSERT_TRUE(call(&audio_worker::SystemService::Stub::SetSystemSettings, request, answer));
      ASSERT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << answer.error();
    }
    EXPECT_EQ(shown(), "");
    engine.Restart();
    ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
    EXPECT_EQ(shown(), "") << ReadWholeFile(engine.data().file("web_panel.ini"));
  }
}

// A STUN list the API refuses is refused where a file gives it too, in
// web_panel.ini and in the engine settings file it is moved from: the default
// list is in force, and the settings as GetSystemSettings shows them go back
// unchanged. Read as it was, the list was shown, and every whole-settings
// change that sent it back was refused for it.
TEST(SystemSettingsProcessTest, AStoredStunListTheApiRefusesIsRefusedWhenRead) {
  constexpr char kBadList[] = "stun:stun.example.test:3478, stun:stun.example.test:99999";
  struct Case {
    const char* name;
    bool in_panel_file;  // else in the engine settings file, before web_panel.ini exists
  };
  for (const Case& c : {Case{"web_panel.ini", true}, Case{"audio_mixing_engine.ini", false}}) {
    SCOPED_TRACE(c.name);
    const std::string panel_port = std::to_string(FreePort());
    const std::string engine_lines = c.in_panel_file ? std::string()
                                                     : "web_port = " + panel_port + "\nwebrtc_udp_port = " +
                                                           panel_port + "\n[webrtc]\nstun_servers = " + kBadList +
                                                           "\n";
    RunningEngine engine(engine_lines, "", {}, 0, [&](const orvex::testing::TempFolder& data) {
      if (c.in_panel_file)
        std::ofstream(data.file("web_panel.ini"), std::ios::app) << "[webrtc]\nstun_servers = " << kBadList << "\n";
      return std::vector<std::string>{};
    });
    ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
    EXPECT_TRUE(engine.WaitForLog("is not a list of STUN servers (stun:host[:port] or stuns:host[:port])",
                                  RunningEngine::kLogWait))
        << engine.Log();
    audio_worker::GetSystemSettingsResponse shown;
    ASSERT_TRUE(CallSystem(engine, &audio_worker::SystemService::Stub::GetSystemSettings,
                           audio_worker::GetSystemSettingsRequest{}, shown));
    EXPECT_NE(shown.system_settings().webrtc_stun_servers(), kBadList);
    EXPECT_FALSE(shown.system_settings().webrtc_stun_servers().empty()) << "the default list";
    audio_worker::SetSystemSettingsRequest back;
    *back.mutable_system_settings() = shown.system_settings();
    audio_worker::SetSystemSettingsResponse answer;
    ASSERT_TRUE(CallSystem(engine, &audio_worker::SystemService::Stub::SetSystemSettings, back, answer));
    EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << answer.error();
  }
}

// A node and a device of one id would be one resource to every registry and
// controller: the file's device id that is the node's is refused when read
// (the device gets an id of its own when NMOS starts), and the API refuses it.
TEST(SystemSettingsProcessTest, ADeviceIdThatIsTheNodeIdIsRefusedInTheFileAndOverTheApi) {
  constexpr char kId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
  RunningEngine engine("mdns_enabled = false\n[nmos]\nnmos_enabled = true\nnmos_port = " + std::to_string(FreePort()) +
                       "\nnmos_events_port = " + std::to_string(FreePort()) + "\nnode_id = " + kId +
                       "\ndevice_id = " + kId + "\n");
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("NMOS subsystem started", RunningEngine::kLogWait)) << engine.Log();
  EXPECT_NE(engine.Log().find("is both the NMOS node's and its device's id"), std::string::npos) << engine.Log();
  audio_worker::GetSystemSettingsResponse shown;
  ASSERT_TRUE(CallSystem(engine, &audio_worker::SystemService::Stub::GetSystemSettings,
                         audio_worker::GetSystemSettingsRequest{}, shown));
  EXPECT_EQ(shown.system_settings().nmos_node_id(), kId);
  EXPECT_NE(shown.system_settings().nmos_device_id(), kId);
  EXPECT_EQ(shown.system_settings().nmos_device_id().size(), 36u) << "a device id of its own";

  audio_worker::SetSystemSettingsRequest same;
  same.mutable_system_settings()->set_nmos_device_id(kId);
  audio_worker::SetSystemSettingsResponse answer;
  ASSERT_TRUE(CallSystem(engine, &audio_worker::SystemService::Stub::SetSystemSettings, same, answer));
  EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_INVALID) << answer.error();
  EXPECT_NE(answer.error().find("nmos_device_id"), std::string::npos) << answer.error();
  audio_worker::GetSystemSettingsResponse after;
  ASSERT_TRUE(CallSystem(engine, &audio_worker::SystemService::Stub::GetSystemSettings,
                         audio_worker::GetSystemSettingsRequest{}, after));
  EXPECT_EQ(after.system_settings().nmos_device_id(), shown.system_settings().nmos_device_id());
}

// A text longer than a setting keeps in its file is refused over either API,
// without the text in the answer; one at that length is stored. Taken and
// saved, a longer one made web_panel.ini larger than a settings file is read:
// every later save failed, and the next start ran the panel on its defaults.
TEST(SystemSettingsProcessTest, ATextLongerThanItsSettingsFileKeepsIsRefused) {
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto call = [&](auto method, const auto& request, auto& response) {
    return CallSystem(engine, method, request, response);
  };
  const auto advertised = [&] {
    audio_worker::GetWebPanelSettingsResponse panel;
    EXPECT_TRUE(call(&audio_worker::SystemService::Stub::GetWebPanelSettings, audio_worker::GetWebPanelSettingsRequest{},
                     panel));
    return panel.settings().webrtc_advertised_addresses();
  };
  // A list of addresses exactly as long as a setting keeps, and one byte more.
  std::string longest = "10.0.0.1";
  while (longest.size() + 9 <= 16384) longest += ",10.0.0.1";
  // Widened to the limit by two-digit last bytes, so that it is still a list of addresses.
  for (std::size_t at = 0; longest.size() < 16384; at = longest.find(',', at) + 1)
    longest.insert(longest.find(',', at), "2");
  const std::string longer = longest + "1";
  const std::string refusal = "webrtc_advertised_addresses is 16385 bytes long, longer than the 16384 bytes a "
                              "setting keeps in its settings file";
  const auto set = [&](bool through_panel_settings, const std::string& text) {
    if (through_panel_settings) {
      audio_worker::SetWebPanelSettingsRequest request;
      request.mutable_settings()->set_webrtc_advertised_addresses(text);
      audio_worker::WebPanelActionResponse response;
      EXPECT_TRUE(call(&audio_worker::SystemService::Stub::SetWebPanelSettings, request, response));
      return response.error();
    }
    audio_worker::SetSystemSettingsRequest request;
    request.mutable_system_settings()->set_webrtc_advertised_addresses(text);
    audio_worker::SetSystemSettingsResponse response;
    EXPECT_TRUE(call(&audio_worker::SystemService::Stub::SetSystemSettings, request, response));
    return response.error();
  };
  const auto web_port = [&] {
    audio_worker::GetWebPanelSettingsResponse panel;
    EXPECT_TRUE(call(&audio_worker::SystemService::Stub::GetWebPanelSettings, audio_worker::GetWebPanelSettingsRequest{},
                     panel));
    return panel.settings().web_port();
  };
  const std::int64_t port = web_port();
  for (const bool through_panel_settings : {true, false}) {
    SCOPED_TRACE(through_panel_settings ? "SetWebPanelSettings" : "SetSystemSettings");
    EXPECT_EQ(set(through_panel_settings, "10.0.0.2"), "");
    EXPECT_EQ(set(through_panel_settings, longer), refusal);
    EXPECT_EQ(advertised(), "10.0.0.2");
    EXPECT_EQ(set(through_panel_settings, longest), "");
    EXPECT_EQ(advertised(), longest);
  }
  engine.Restart();
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  EXPECT_EQ(advertised(), longest);
  EXPECT_EQ(web_port(), port);
}

// An address whose zone is given by its interface's name keeps that name, in
// the settings file and as the settings are shown, after a restart too: kept
// as the interface's number, it named another interface (or none) once a
// reboot numbered the interfaces anew.
TEST(SystemSettingsProcessTest, AZoneGivenByItsInterfacesNameKeepsTheName) {
  RunningEngine engine("[network]\nipv6_enabled = true\n");
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto call = [&](auto method, const auto& request, auto& response) {
    return CallSystem(engine, method, request, response);
  };
  struct Row {
    const char* key;
    const char* file;
    const char* given;
    const char* kept;
  };
  const Row rows[] = {
      {"bind_address", "web_panel.ini", "::1%lo", "::1%lo"},
      {"turn_server_address", "audio_mixing_engine.ini", "fe80::1%lo", "fe80::1%lo"},
      {"turn_server_address", "audio_mixing_engine.ini", "fe80::2%1", "fe80::2%1"},
  };
  const auto shown = [&](const Row& row) {
    if (std::string_view(row.key) == "bind_address") {
      audio_worker::GetWebPanelSettingsResponse panel;
      EXPECT_TRUE(call(&audio_worker::SystemService::Stub::GetWebPanelSettings,
                       audio_worker::GetWebPanelSettingsRequest{}, panel));
      return panel.settings().bind_address();
    }
    audio_worker::GetSystemSettingsResponse system;
    EXPECT_TRUE(call(&audio_worker::SystemService::Stub::GetSystemSettings, audio_worker::GetSystemSettingsRequest{},
                     system));
    return system.system_settings().turn_server_address();
  };
  const auto stored = [&](const Row& row) {
    const std::string text = ReadWholeFile(engine.data().file(row.file));
    return text.find(std::string(row.key) + "=" + row.kept + "\n") != std::string::npos;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.given);
    if (std::string_view(row.key) == "bind_address") {
      audio_worker::SetWebPanelSettingsRequest request;
      request.mutable_settings()->set_bind_address(row.given);
      audio_worker::WebPanelActionResponse response;
      ASSERT_TRUE(call(&audio_worker::SystemService::Stub::SetWebPanelSettings, request, response));
      ASSERT_TRUE(response.error().empty()) << response.error();
    } else {
      audio_worker::SetSystemSettingsRequest request;
      request.mutable_system_settings()->set_turn_server_address(row.given);
      audio_worker::SetSystemSettingsResponse response;
      ASSERT_TRUE(call(&audio_worker::SystemService::Stub::SetSystemSettings, request, response));
      ASSERT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << response.error();
    }
    EXPECT_EQ(shown(row), row.kept);
    EXPECT_TRUE(stored(row)) << ReadWholeFile(engine.data().file(row.file));
  }
  engine.Restart();
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  EXPECT_EQ(shown(rows[0]), rows[0].kept);
  EXPECT_EQ(shown(rows[2]), rows[2].kept);
  EXPECT_TRUE(stored(rows[0])) << ReadWholeFile(engine.data().file(rows[0].file));
}

// A web_panel.ini that gives no WebRTC port gives the HTTPS port; moved over
// the API alone, the HTTPS port leaves the WebRTC port where it runs, at once
// and after a restart.
TEST(SystemSettingsProcessTest, AnHttpsPortMovedAloneLeavesTheWebRtcPortWhereItRuns) {
  const int web_port = FreePort();
  const int moved = FreePort();
  RunningEngine engine("", "", {}, 0, [&](const orvex::testing::TempFolder& data) {
    std::ofstream(data.file("web_panel.ini")) << "[web_panel]\nweb_port = " << web_port << "\n";
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto shown = [&] {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    audio_worker::GetSystemSettingsResponse response;
    EXPECT_TRUE(audio_worker::SystemService::NewStub(engine.Channel())
                    ->GetSystemSettings(&context, audio_worker::GetSystemSettingsRequest{}, &response)
                    .ok());
    return std::pair<int, int>(response.system_settings().web_port(), response.system_settings().webrtc_udp_port());
  };
  ASSERT_EQ(shown(), std::pair(web_port, web_port));
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    audio_worker::SetSystemSettingsRequest request;
    request.mutable_system_settings()->set_web_port(moved);
    audio_worker::SetSystemSettingsResponse response;
    ASSERT_TRUE(
        audio_worker::SystemService::NewStub(engine.Channel())->SetSystemSettings(&context, request, &response).ok());
    ASSERT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << response.error();
  }
  EXPECT_EQ(shown(), std::pair(moved, web_port));
  engine.Restart();
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  EXPECT_EQ(shown(), std::pair(moved, web_port)) << ReadWholeFile(engine.data().file("web_panel.ini"));
}

// The WebRTC port's line taken out of web_panel.ini by hand while the engine
// runs stays out when another panel setting is saved: the next start runs the
// WebRTC port on the HTTPS port, as the file says.
TEST(SystemSettingsProcessTest, AWebRtcPortLineTakenOutByHandStaysOut) {
  const int web_port = FreePort();
  const int udp_port = FreePort();
  const auto written = [&](bool with_udp) {
    return "[web_panel]\nweb_port = " + std::to_string(web_port) + "\n" +
           (with_udp ? "webrtc_udp_port = " + std::to_string(udp_port) + "\n" : std::string());
  };
  RunningEngine engine("", "", {}, 0, [&](const orvex::testing::TempFolder& data) {
    std::ofstream(data.file("web_panel.ini")) << written(true);
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto system = audio_worker::SystemService::NewStub(engine.Channel());
  orvex::testing::WriteWholeFile(engine.data().file("web_panel.ini"), written(false));
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    audio_worker::SetWebPanelSettingsRequest request;
    request.mutable_settings()->set_call_signaling_enabled(false);
    audio_worker::WebPanelActionResponse answer;
    ASSERT_TRUE(system->SetWebPanelSettings(&context, request, &answer).ok());
    ASSERT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << answer.DebugString();
  }
  const std::string file = ReadWholeFile(engine.data().file("web_panel.ini"));
  EXPECT_EQ(file.find("webrtc_udp_port"), std::string::npos) << file;
  engine.Restart();
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  audio_worker::GetWebPanelSettingsResponse panel;
  ASSERT_TRUE(audio_worker::SystemService::NewStub(engine.Channel())
                  ->GetWebPanelSettings(&context, audio_worker::GetWebPanelSettingsRequest{}, &panel)
                  .ok());
  EXPECT_EQ(panel.settings().webrtc_udp_port(), web_port) << file;
  EXPECT_FALSE(panel.settings().call_signaling_enabled());
}

// A SIP port moved over the API is followed from the next start: until then
// SIP still listens on the old one, so the panel is not moved onto it (where
// it would be stopped and fail to listen) and goes on serving where it runs.
TEST(SystemSettingsProcessTest, ThePanelIsNotMovedOntoThePortSipListensOnUntilTheNextStart) {
  const int web_port = FreePort();
  RunningEngine engine("", "", {}, 0, [&](const orvex::testing::TempFolder& data) {
    std::ofstream(data.file("web_panel.ini"))
        << "[web_panel]\nenabled = true\nweb_port = " << web_port << "\nwebrtc_udp_port = " << web_port << "\n";
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  audio_worker::ServerInfo info;
  ASSERT_TRUE(CallSystem(engine, &audio_worker::SystemService::Stub::GetServerInfo, google::protobuf::Empty{}, info));
  const int sip_port = info.sip_port();
  ASSERT_GT(sip_port, 0);
  audio_worker::SetSystemSettingsRequest moved;
  moved.mutable_system_settings()->set_sip_port(FreePort());
  audio_worker::SetSystemSettingsResponse moved_answer;
  ASSERT_TRUE(CallSystem(engine, &audio_worker::SystemService::Stub::SetSystemSettings, moved, moved_answer));
  ASSERT_NE(moved_answer.status(), audio_worker::SYSTEM_ACTION_STATUS_PORT_IN_USE) << moved_answer.error();
  audio_worker::SetWebPanelSettingsRequest request;
  request.mutable_settings()->set_web_port(sip_port);
  audio_worker::WebPanelActionResponse answer;
  ASSERT_TRUE(CallSystem(engine, &audio_worker::SystemService::Stub::SetWebPanelSettings, request, answer));
  EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  EXPECT_EQ(answer.error(), "web_port " + std::to_string(sip_port) +
                                " is already the SIP (sip_port) port, where it listens until the next start");
  EXPECT_EQ(answer.web_panel_status().web_port(), web_port) << answer.DebugString();
  audio_worker::GetWebPanelSettingsResponse panel;
  ASSERT_TRUE(CallSystem(engine, &audio_worker::SystemService::Stub::GetWebPanelSettings,
                         audio_worker::GetWebPanelSettingsRequest{}, panel));
  EXPECT_EQ(panel.settings().web_port(), web_port);
}

// An engine whose settings file cannot be read runs on the defaults and saves
// nothing: a change is answered as not saved, not as stored. The defaults'
// ports are bound only inside a namespace of the case's own.
TEST(SystemSettingsProcessTest, AChangeTheSettingsFileCannotTakeIsNotAnsweredAsSaved) {
  orvex::testing::LoopbackOnlyNamespace network{"unsaved"};
  if (!network.Available()) GTEST_SKIP() << network.WhyNot();
  RunningEngine engine("", network.Name(), {}, 0, [](const orvex::testing::TempFolder& data) {
    const std::string ini = data.file("audio_mixing_engine.ini");
    std::filesystem::remove(ini);
    std::filesystem::create_directory(ini);  // there, but not a file that can be read
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  audio_worker::SetSystemSettingsRequest request;
  request.mutable_system_settings()->set_multicast_ttl(9);
  audio_worker::SetSystemSettingsResponse answer;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  ASSERT_TRUE(audio_worker::SystemService::NewStub(engine.Channel())->SetSystemSettings(&context, request, &answer).ok());
  EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_FAIL) << answer.error();
  EXPECT_NE(answer.error().find("audio_mixing_engine.ini could not be saved"), std::string::npos) << answer.error();
}

// A first start on a host that has only a link-local address yet (booted
// before DHCP answered), or no address but the loopback (no network up yet),
// runs on it, with a warning, but leaves the interfaces open in the settings
// file it creates: the next start, once a routable address is there, runs on
// that. So does the mesh node: its Raft endpoint, derived from that address,
// runs, but the mesh settings file keeps only its port, and the next start's
// endpoint is on the routable address, with the same server id. The engine
// starts without settings files, so the defaults' ports are bound, inside a
// namespace of the row's own whose one link carries the row's address, or
// none.
TEST(SystemSettingsProcessTest, AFirstStartOnALinkLocalAddressLeavesTheInterfacesOpen) {
  struct Row {
    const char* what;
    const char* address;  // on the link at the first start; nullptr: none
    const char* chosen;
    const char* warning;
  };
  for (const Row& row : {Row{"link-local", "169.254.10.1/16", "169.254.10.1", "is a link-local address"},
                         Row{"loopback only", nullptr, "127.0.0.1", "is the loopback address"}}) {
    SCOPED_TRACE(row.what);
    orvex::testing::LoopbackOnlyNamespace network{"linklocal"};
    if (!network.Available()) GTEST_SKIP() << network.WhyNot();
    const std::string in = "ip -n " + network.Name() + " ";
    std::vector<std::string> commands = {in + "link add v0 type veth peer name v1", in + "link set v0 up",
                                         in + "link set v1 up"};
    if (row.address) commands.push_back(in + "addr add " + row.address + " dev v0");
    for (const std::string& command : commands) ASSERT_EQ(RunShellCommand(command).code, 0) << command;
    RunningEngine engine("", network.Name(), {}, 0, [](const orvex::testing::TempFolder& data) {
      std::filesystem::remove(data.file("audio_mixing_engine.ini"));
      return std::vector<std::string>{};
    });
    ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
    EXPECT_TRUE(engine.WaitForLog(std::string("the preferred local IPv4 ") + row.chosen + " " + row.warning))
        << engine.Log();
    const auto shown = [&] {
      audio_worker::GetSystemSettingsResponse settings;
      EXPECT_TRUE(CallSystem(engine, &audio_worker::SystemService::Stub::GetSystemSettings,
                             audio_worker::GetSystemSettingsRequest{}, settings));
      return settings.system_settings().ptp_interface_address() + " " +
             settings.system_settings().audio_interface_address();
    };
    const auto mesh = [&] {
      const auto service = audio_worker::IntermeshConfigurationService::NewStub(engine.Channel());
      audio_worker::GetIntermeshSettingsResponse settings;
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 20s);
      EXPECT_TRUE(service->GetIntermeshSettings(&context, {}, &settings).ok());
      return settings.settings();
    };
    EXPECT_EQ(shown(), std::string(row.chosen) + " " + row.chosen);
    const audio_worker::IntermeshSettings first = mesh();
    EXPECT_EQ(first.raft_endpoint(), std::string(row.chosen) + ":50151");
    const std::string created = ReadWholeFile(engine.data().file("audio_mixing_engine.ini"));
    EXPECT_NE(created.find("\nptp_interface_address=\n"), std::string::npos) << created;
    EXPECT_NE(created.find("\naudio_interface_address=\n"), std::string::npos) << created;
    const std::string meshFile = ReadWholeFile(engine.data().file("intramesh.ini"));
    EXPECT_NE(meshFile.find("\nraft_endpoint=:50151\n"), std::string::npos) << meshFile;
    engine.Stop();
    ASSERT_EQ(RunShellCommand(in + "addr add 10.77.0.5/24 dev v0").code, 0);
    engine.Restart();
    ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
    EXPECT_EQ(shown(), "10.77.0.5 10.77.0.5") << ReadWholeFile(engine.data().file("audio_mixing_engine.ini"));
    const audio_worker::IntermeshSettings next = mesh();
    EXPECT_EQ(next.raft_endpoint(), "10.77.0.5:50151") << ReadWholeFile(engine.data().file("intramesh.ini"));
    EXPECT_EQ(next.raft_server_id(), first.raft_server_id());
  }
}

// An interface setting that names no interface of this host starts the
// engine in safe mode. The mesh node's Raft endpoint was derived from that
// name and written to the mesh settings file for good, so the start after
// the setting was put right still ran on a host that is not there; the
// file keeps the endpoint's port alone, as for any address the start could
// not use, and that next start runs on the host's address.
TEST(SystemSettingsProcessTest, AnInterfaceThatIsNotThereIsNoRaftEndpointForTheNextStart) {
  RunningEngine engine("ptp_interface_address = nosuchif0\n");
  ASSERT_TRUE(engine.WaitForLog("Intermesh: Raft not started (safe mode)", 30s)) << engine.Log();
  const std::string meshFile = ReadWholeFile(engine.data().file("intramesh.ini"));
  EXPECT_EQ(meshFile.find("nosuchif0"), std::string::npos) << meshFile;
  EXPECT_NE(meshFile.find("\nraft_endpoint = :"), std::string::npos) << meshFile;
  engine.Stop();
  std::string settings = ReadWholeFile(engine.data().file("audio_mixing_engine.ini"));
  settings.replace(settings.find("nosuchif0"), std::string("nosuchif0").size(), "");
  orvex::testing::WriteWholeFile(engine.data().file("audio_mixing_engine.ini"), settings);
  engine.Restart();
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto service = audio_worker::IntermeshConfigurationService::NewStub(engine.Channel());
  audio_worker::GetIntermeshSettingsResponse mesh;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  ASSERT_TRUE(service->GetIntermeshSettings(&context, {}, &mesh).ok());
  EXPECT_EQ(mesh.settings().raft_endpoint().find("nosuchif0"), std::string::npos) << mesh.DebugString();
  EXPECT_FALSE(mesh.settings().raft_endpoint().starts_with(":")) << mesh.DebugString();
}

// An interface the settings file leaves open is chosen at every start (the
// host's preferred address; the PTP interface for audio), but one set over
// the API is the one the next start runs with, also where it equals that
// choice, and an audio interface still following the PTP one follows a new
// PTP interface at once, as the next start would. GetSystemSettings says
// which are left open; its whole answer sent back leaves them so (and one
// held by its name keeps the name), and a host whose address changed then
// runs on the new one. The engine runs in namespace a, whose preferred
// address is kA1 and which also has kA2.
TEST(SystemSettingsProcessTest, AnInterfaceSetOverTheApiIsTheOneTheNextStartRunsWith) {
  NetworkNamespacePair net;
  if (!net.Available()) GTEST_SKIP() << net.WhyNot();
  const std::string a1 = NetworkNamespacePair::kA1;
  const std::string a2 = NetworkNamespacePair::kA2;
  struct Row {
    const char* what;
    bool whole;         // GetSystemSettings' answer is sent back, with the fields below set on it
    const char* ptp;    // set over the API; nullptr: not sent, or as shown
    const char* audio;  // likewise
    std::optional<bool> ptp_left_open;  // set on the message
    std::string shown;  // "ptp audio open|held follows|held" after the call
    bool preferred_address_gone;  // kA1 leaves the host before the restart
    std::string restarted;        // as shown after the restart
    const char* file = nullptr;   // the interfaces audio_mixing_engine.ini holds; nullptr: none
  };
  const std::string open = " open follows";
  const Row rows[] = {
      {"the audio interface sent back as shown beside a new PTP one", false, NetworkNamespacePair::kA2,
       NetworkNamespacePair::kA1, std::nullopt, a2 + " " + a1 + " held held", false, a2 + " " + a1 + " held held"},
      {"a new PTP interface alone: the audio one follows it", false, NetworkNamespacePair::kA2, nullptr, std::nullopt,
       a2 + " " + a2 + " held follows", false, a2 + " " + a2 + " held follows"},
      {"the preferred address set as the PTP interface stays after it leaves the host", false,
       NetworkNamespacePair::kA1, nullptr, std::nullopt, a1 + " " + a1 + " held follows", true,
       a1 + " " + a1 + " held follows"},
      {"the settings sent back as shown leave both open, so the next start takes the new address", true, nullptr,
       nullptr, std::nullopt, a1 + " " + a1 + open, true, a2 + " " + a2 + open},
      {"sent back with a new PTP interface: it is held and the audio one follows it", true,
       NetworkNamespacePair::kA2, nullptr, std::nullopt, a2 + " " + a2 + " held follows", true,
       a2 + " " + a2 + " held follows"},
      {"sent back with the PTP interface no longer left open: the choice is held", true, nullptr, nullptr, false,
       a1 + " " + a1 + " held follows", true, a1 + " " + a1 + " held follows"},
      {"a PTP interface held by its name, sent back as shown, keeps the name and follows its address", true, nullptr,
       nullptr, std::nullopt, a1 + " " + a1 + " held follows", true, a2 + " " + a2 + " held follows",
       "ptp_interface_address = orvA\n"},
  };
  const std::string in = "ip -n " + net.NameA() + " addr ";
  const std::string link = std::string("/24 dev ") + NetworkNamespacePair::kLinkA;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RunningEngine engine(std::string("mdns_enabled = false\n") + (row.file != nullptr ? row.file : ""), net.NameA());
    ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
    audio_worker::GetSystemSettingsResponse settings;
    const auto shown = [&] {
      settings.Clear();
      EXPECT_TRUE(CallSystem(engine, &audio_worker::SystemService::Stub::GetSystemSettings,
                             audio_worker::GetSystemSettingsRequest{}, settings));
      const audio_worker::SystemSettings& s = settings.system_settings();
      return s.ptp_interface_address() + " " + s.audio_interface_address() +
             (s.ptp_interface_left_open() ? " open" : " held") +
             (s.audio_interface_follows_ptp() ? " follows" : " held");
    };
    ASSERT_EQ(shown(), a1 + " " + a1 + (row.file != nullptr ? " held follows" : open)) << engine.Log();
    audio_worker::SetSystemSettingsRequest request;
    audio_worker::SystemSettings& sent = *request.mutable_system_settings();
    if (row.whole) sent = settings.system_settings();
    if (row.ptp != nullptr) sent.set_ptp_interface_address(row.ptp);
    if (row.audio != nullptr) sent.set_audio_interface_address(row.audio);
    if (row.ptp_left_open) sent.set_ptp_interface_left_open(*row.ptp_left_open);
    audio_worker::SetSystemSettingsResponse answer;
    ASSERT_TRUE(CallSystem(engine, &audio_worker::SystemService::Stub::SetSystemSettings, request, answer));
    EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << answer.error();
    EXPECT_EQ(shown(), row.shown);
    engine.Stop();
    // kA2, a secondary address of kA1's subnet, goes with it unless put back.
    if (row.preferred_address_gone)
      for (const std::string& command : {in + "del " + a1 + link, in + "replace " + a2 + link})
        ASSERT_EQ(RunShellCommand(command).code, 0) << command;
    engine.Restart();
    ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
    EXPECT_EQ(shown(), row.restarted) << ReadWholeFile(engine.data().file("audio_mixing_engine.ini"));
    if (row.whole) {
      // What a client reads back now is what it sends back again: nothing changes.
      request.mutable_system_settings()->CopyFrom(settings.system_settings());
      ASSERT_TRUE(CallSystem(engine, &audio_worker::SystemService::Stub::SetSystemSettings, request, answer));
      EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << answer.error();
      EXPECT_EQ(shown(), row.restarted);
    }
    engine.Stop();
    // kA1 back in front of kA2, so that it is the preferred address again.
    if (row.preferred_address_gone)
      for (const std::string& command : {in + "del " + a2 + link, in + "add " + a1 + link, in + "add " + a2 + link})
        ASSERT_EQ(RunShellCommand(command).code, 0) << command;
  }
}

// The IPv6 switch as it was at the start decides, for the whole run, which
// family the browser panel and the PTP clock open their sockets in: a change
// of the network settings is answered as needing a restart, and the panel's
// or the clock's own restart before then stays in the family of the start,
// so the answer stays true. The clock follows a grandmaster (none answers
// on a machine of loopback alone), as only then does it open sockets.
TEST(SystemSettingsProcessTest, ANetworkChangeLeavesThePanelAndTheClockInTheFamilyOfTheStart) {
  struct Row {
    bool ipv6_at_start;
    const char* panel_host;
    std::size_t ptp_over_ipv6_lines;  // at the start and at the clock's restart
  };
  for (const Row& row : {Row{true, "::", 2}, Row{false, "0.0.0.0", 0}}) {
    SCOPED_TRACE(row.ipv6_at_start ? "IPv6 on at the start" : "IPv6 off at the start");
    orvex::testing::LoopbackOnlyNamespace net(row.ipv6_at_start ? "family6" : "family4");
    if (!net.Available()) GTEST_SKIP() << net.WhyNot();
    const auto following = [](const orvex::testing::TempFolder& data) {
      const std::string path = data.file("audio_mixing_engine.ini");
      std::string ini = ReadWholeFile(path);
      const std::string free = "ignore_master_clock = true\n";
      ini.replace(ini.find(free), free.size(), "ignore_master_clock = false\n");
      std::ofstream(path) << ini;
      return std::vector<std::string>{};
    };
    RunningEngine engine(std::string("domain = 113\n[network]\nipv6_enabled = ") +
                             (row.ipv6_at_start ? "true" : "false") + "\nptp_over_ipv6 = true\n",
                         net.Name(), {}, 0, following);
    ASSERT_TRUE(engine.WaitForLog("PtpWorker::Start with")) << engine.Log();
    const auto system = audio_worker::SystemService::NewStub(engine.Channel());
    const auto call = [](auto method) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 20s);
      return method(context);
    };
    const auto panel_host = [&] {
      audio_worker::WebPanelStatus status;
      const bool answered = call([&](grpc::ClientContext& c) {
                              return system->GetWebPanelStatus(&c, audio_worker::GetWebPanelStatusRequest(), &status);
                            }).ok();
      return answered && status.started_at_unix_ms() != 0 ? status.bind_address() : std::string();
    };
    ASSERT_TRUE(orvex::testing::WaitUntil([&] { return !panel_host().empty(); }, 20s)) << engine.Log();
    ASSERT_EQ(panel_host(), row.panel_host) << engine.Log();

    audio_worker::SetNetworkSettingsRequest network;
    network.mutable_settings()->set_ipv6_enabled(!row.ipv6_at_start);
    audio_worker::SetNetworkSettingsResponse changed;
    ASSERT_TRUE(call([&](grpc::ClientContext& c) { return system->SetNetworkSettings(&c, network, &changed); }).ok());
    EXPECT_EQ(changed.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << changed.error();
    EXPECT_TRUE(changed.restart_required());
    EXPECT_EQ(changed.ipv6_active(), row.ipv6_at_start);
    // A refused change tells the settings still in force, as a read would.
    network.mutable_settings()->set_ipv6_enabled(row.ipv6_at_start);
    network.mutable_settings()->set_address_family_preference(static_cast<audio_worker::AddressFamilyPreference>(3));
    audio_worker::SetNetworkSettingsResponse refused;
    ASSERT_TRUE(call([&](grpc::ClientContext& c) { return system->SetNetworkSettings(&c, network, &refused); }).ok());
    EXPECT_EQ(refused.status(), audio_worker::SYSTEM_ACTION_STATUS_INVALID);
    EXPECT_EQ(refused.settings().ipv6_enabled(), !row.ipv6_at_start);
    EXPECT_TRUE(refused.restart_required());
    EXPECT_EQ(refused.ipv6_active(), row.ipv6_at_start);

    for (const bool enabled : {false, true}) {
      audio_worker::SetWebPanelEnabledRequest request;
      request.set_enabled(enabled);
      audio_worker::WebPanelActionResponse answer;
      ASSERT_TRUE(call([&](grpc::ClientContext& c) { return system->SetWebPanelEnabled(&c, request, &answer); }).ok());
      ASSERT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << answer.error();
    }
    EXPECT_EQ(panel_host(), row.panel_host) << engine.Log();

    audio_worker::SetSystemSettingsRequest domain;
    domain.mutable_system_settings()->set_domain(114);
    audio_worker::SetSystemSettingsResponse applied;
    ASSERT_TRUE(call([&](grpc::ClientContext& c) { return system->SetSystemSettings(&c, domain, &applied); }).ok());
    EXPECT_EQ(applied.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << applied.error();
    ASSERT_EQ(engine.WaitForLogCount("PtpWorker::Start with", 2), 2u) << engine.Log();
    EXPECT_EQ(engine.CountInLog("PtpWorker: PTP over UDP/IPv6"), row.ptp_over_ipv6_lines) << engine.Log();
  }
}

}  // namespace system_settings_process_test
