// SIP telephony through the running engine, driven over gRPC by a
// python3-grpcio client, against independent peers on loopback: kamailio as
// registrar and proxy (generated configuration, a private port, digest
// authentication) and baresip scripted over ctrl_tcp, which plays an ausine
// tone and records what it hears. The client judges the audio of calls both
// ways (baresip's recording, and GStreamer on an AES67 stream of the SIP
// receive channel), DTMF both ways and hang-up from each side; and the SIP
// port the engine shows when its own is taken.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/NetworkNamespace.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/SipPeers.h"
#include "support/WaitUntil.h"
#include "sip_user_agent.grpc.pb.h"
#include "system.grpc.pb.h"
#include "system_events.grpc.pb.h"

namespace sip_calls_process_test {

using orvex::testing::Baresip;
using orvex::testing::CallDeadline;
using orvex::testing::FreePort;
using orvex::testing::FreePortBlock;
using orvex::testing::Kamailio;
using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;

constexpr int kBaresipToneHz = 700;

// Kamailio with the engine's and baresip's users, baresip registered at it
// as far, and the engine on a free SIP port.
class SipPlantProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registrar_ = std::make_unique<Kamailio>(std::map<std::string, std::string>{{"engine", "engine-secret"},
                                                                               {"far", "far-secret"}});
    if (!registrar_->Ready()) GTEST_SKIP() << registrar_->WhyNot();
    far_ = std::make_unique<Baresip>("far", "far-secret", registrar_->domain(), kBaresipToneHz);
    if (!far_->Ready()) GTEST_SKIP() << far_->WhyNot();
    engine_ = std::make_unique<RunningEngine>("sip_port = " + std::to_string(FreePort(SOCK_DGRAM)) + "\n");
    ASSERT_TRUE(engine_->WaitForLog("SipUserAgentManager initialized successfully", std::chrono::seconds(30)))
        << engine_->Log();
  }

  // Runs sip_calls_client.py in the mode with the engine's socket, kamailio's
  // domain, baresip's control port and the rest; every peer's log when it fails.
  void RunClient(const std::string& mode, std::vector<std::string> rest, std::chrono::seconds limit) {
    std::vector<std::string> arguments = {mode, engine_->data().file("grpc.sock"), registrar_->domain(),
                                          std::to_string(far_->control_port())};
    arguments.insert(arguments.end(), rest.begin(), rest.end());
    const auto result = PythonClient::Run("engine/sip_calls_client.py", arguments, limit);
    EXPECT_EQ(result.code, 0) << result.out << result.err << "\n--- baresip:\n"
                              << far_->Log() << "\n--- kamailio:\n"
                              << registrar_->Log() << "\n--- engine:\n"
                              << engine_->Log();
    std::cout << result.out;
  }

  std::unique_ptr<Kamailio> registrar_;
  std::unique_ptr<Baresip> far_;
  std::unique_ptr<RunningEngine> engine_;
};

TEST_F(SipPlantProcessTest, CallsBothWaysWithDtmfThroughKamailio) {
  RunClient("calls", {far_->recordings()}, std::chrono::seconds(180));
  // The engine went on serving after every call and the bad datagrams.
  EXPECT_EQ(engine_->Stop(), 0);
}

// Calls that never connect, through kamailio with baresip at the far end:
// refused, hung up while ringing (both ways) and to an unknown user. Each
// ends once for automation and none says "connected". Then floods of
// INVITEs for an unknown user and for the account (malformed, and well
// formed while a call rings): all answered as they should be, a few lines
// logged with what the peer sent escaped.
TEST_F(SipPlantProcessTest, CallsThatNeverConnectEndOnceAndAFloodStaysOutOfTheLog) {
  RunClient("unconnected", {}, std::chrono::seconds(120));
  RunningEngine& engine = *engine_;
  // Three floods of 300 INVITEs from one peer within a few seconds, so within
  // at most three windows of the limiter (even on a slow host): ten INVITEs
  // logged a window, with at most two lines each.
  const std::size_t lines = engine.CountInLog("No SIP account for incoming INVITE") +
                            engine.CountInLog("Incoming INVITE received from sip:fl") +
                            engine.CountInLog("Already have an active call") +
                            engine.CountInLog("session accept (ringing) error");
  EXPECT_GE(engine.CountInLog("No SIP account for incoming INVITE"), 1u);
  EXPECT_LE(lines, 60u);
  EXPECT_GT(engine.CountInLog("user 'nob\\xc3\\xb6dy'"), 0u) << "the peer's bytes are escaped";
  const std::string log = engine.LogThroughMarker();
  std::string raw;  // lines that hold the peer's bytes as it sent them
  for (std::size_t at = log.find("\xc3\xb6"); at != std::string::npos; at = log.find("\xc3\xb6", at + 1)) {
    const std::size_t begin = log.rfind('\n', at) + 1;
    raw += log.substr(begin, log.find('\n', at) - begin) + "\n";
  }
  EXPECT_EQ(raw, "") << "the peer's bytes reached the log as they came";
  EXPECT_EQ(engine.Stop(), 0);
}

TEST(SipCallsProcessTest, AccountsComeBackAfterARestartAndRegister) {
  Kamailio registrar(std::map<std::string, std::string>{{"engine", "engine-secret"}});
  if (!registrar.Ready()) GTEST_SKIP() << registrar.WhyNot();
  RunningEngine engine("sip_port = " + std::to_string(FreePort(SOCK_DGRAM)) + "\n");
  ASSERT_TRUE(engine.WaitForLog("SipUserAgentManager initialized successfully", std::chrono::seconds(30)));
  auto result = PythonClient::Run("engine/sip_calls_client.py",
                                  {"add", engine.data().file("grpc.sock"), registrar.domain()});
  ASSERT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  const std::string stored = engine.data().file("default.config.json");
  const auto saved = [&] {
    const std::string text = orvex::testing::ReadWholeFile(stored);
    return text.find("\"sipAccounts\"") != std::string::npos && text.find("engine-secret") != std::string::npos;
  };
  for (int i = 0; i < 100 && !saved(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(saved()) << orvex::testing::ReadWholeFile(stored);

  engine.Restart();
  result = PythonClient::Run("engine/sip_calls_client.py",
                             {"restored", engine.data().file("grpc.sock"), registrar.domain()});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine.Log();
}

// An auto-answer account whose allow list is empty answers only what its
// registrar puts through: baresip, on a loopback address of its own
// (127.0.0.3, kamailio on 127.0.0.1), is refused when it calls the engine
// directly and answered when it calls through kamailio.
TEST(SipCallsProcessTest, AnAutoAnswerAccountAnswersItsRegistrarAndRefusesADirectInvite) {
  Kamailio registrar(std::map<std::string, std::string>{{"engine", "engine-secret"}, {"far", "far-secret"}});
  if (!registrar.Ready()) GTEST_SKIP() << registrar.WhyNot();
  Baresip::Options elsewhere;
  elsewhere.address = "127.0.0.3";
  Baresip far("far", "far-secret", registrar.domain(), kBaresipToneHz, elsewhere);
  if (!far.Ready()) GTEST_SKIP() << far.WhyNot();
  RunningEngine engine("sip_port = " + std::to_string(FreePort(SOCK_DGRAM)) + "\n");
  ASSERT_TRUE(engine.WaitForLog("SipUserAgentManager initialized successfully", std::chrono::seconds(30)))
      << engine.Log();
  const auto result =
      PythonClient::Run("engine/sip_calls_client.py",
                        {"admitted", engine.data().file("grpc.sock"), registrar.domain(),
                         std::to_string(far.control_port())},
                        std::chrono::seconds(90));
  EXPECT_EQ(result.code, 0) << result.out << result.err << "\n--- baresip:\n"
                            << far.Log() << "\n--- kamailio:\n"
                            << registrar.Log() << "\n--- engine:\n"
                            << engine.Log();
  std::cout << result.out;
  EXPECT_TRUE(engine.WaitForLog("SIP account 'engine' does not admit an INVITE from 127.0.0.3, replying 404"))
      << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("Auto-answering incoming call")) << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
}

// Runs sip_sdp_client.py in the mode against the engine; the engine's log when it fails.
void RunSdpClient(RunningEngine& engine, const std::string& mode) {
  const auto result =
      PythonClient::Run("engine/sip_sdp_client.py", {mode, engine.data().file("grpc.sock")}, std::chrono::seconds(90));
  EXPECT_EQ(result.code, 0) << result.out << result.err << "\n--- engine:\n" << engine.Log();
  std::cout << result.out;
}

// A caller whose SDP lists telephone-event before Opus (ffmpeg encoding and
// decoding its Opus) still gets a 48 kHz Opus call both ways in 20 ms
// packets after a call of 10 ms packets, with DTMF on its 8 kHz clock; a
// caller that offers no telephone-event gets DTMF refused with the reason.
// Opus from a socket that is not the caller's is dropped, counted in the
// call's statistics and logged once.
TEST(SipCallsProcessTest, TelephoneEventFirstStillRunsOpusAndDtmfWithoutEventsSaysWhy) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
  RunningEngine engine("sip_port = " + std::to_string(FreePort(SOCK_DGRAM)) + "\n");
  ASSERT_TRUE(engine.WaitForLog("SipUserAgentManager initialized successfully", std::chrono::seconds(30)))
      << engine.Log();
  RunSdpClient(engine, "sdp-order");
  EXPECT_EQ(engine.CountInLog("Audio format configured: Opus @ 48000Hz"), engine.CountInLog("Audio format configured"));
  EXPECT_EQ(engine.CountInLog("Unsupported audio format"), 0u);
  EXPECT_EQ(engine.CountInLog("latched onto"), 0u) << "the caller's RTP came from its SDP's address";
  EXPECT_GT(engine.CountInLog("Audio format configured: Opus @ 48000Hz, 480 frames/packet"), 0u);
  EXPECT_EQ(engine.CountInLog("not the call's peer"), 1u) << "a foreign sender is logged once per call";
  EXPECT_EQ(engine.Stop(), 0);
}

// The engine calls a callee that answers the INVITE at once with 200 OK (no
// provisional answer): each call is the established one, with the callee's
// Call-ID, and carries the engine's audio until EndCall.
TEST(SipCallsProcessTest, ACalleeThatAnswersAtOnceGetsAnEstablishedCall) {
  RunningEngine engine("sip_port = " + std::to_string(FreePort(SOCK_DGRAM)) + "\n");
  ASSERT_TRUE(engine.WaitForLog("SipUserAgentManager initialized successfully", std::chrono::seconds(30)))
      << engine.Log();
  RunSdpClient(engine, "fast-answer");
  EXPECT_EQ(engine.CountInLog("session established"), 3u);
  EXPECT_EQ(engine.Stop(), 0);
}

// A caller or callee whose audio the call cannot carry (at an IPv6 address,
// call audio running over IPv4; refused with port 0; a caller's Opus only
// over SRTP or DTLS-SRTP, said as such, not as an offer without Opus), or a callee whose
// 200 OK holds no answer to the offer at all, is refused (488) or its call
// ended at once, with a line saying why, never answered and shown in a call
// that carries nothing.
TEST(SipCallsProcessTest, APeerWhoseAudioCannotBeCarriedIsRefused) {
  RunningEngine engine("sip_port = " + std::to_string(FreePort(SOCK_DGRAM)) + "\n");
  ASSERT_TRUE(engine.WaitForLog("SipUserAgentManager initialized successfully", std::chrono::seconds(30)))
      << engine.Log();
  RunSdpClient(engine, "ipv6-media");
  EXPECT_EQ(engine.CountInLog("an IPv6 address; calls carry audio over IPv4 only"), 2u) << engine.Log();
  EXPECT_EQ(engine.CountInLog("Remote peer's audio is refused (port 0)"), 2u) << engine.Log();
  EXPECT_EQ(engine.CountInLog("Remote peer's audio is carried only over RTP/SAVP; calls carry plain RTP"), 1u)
      << engine.Log();
  EXPECT_EQ(engine.CountInLog("Remote peer's audio is carried only over UDP/TLS/RTP/SAVPF; calls carry plain RTP"),
            1u)
      << engine.Log();
  EXPECT_EQ(engine.CountInLog("Remote peer did not offer Opus"), 0u) << engine.Log();
  EXPECT_EQ(engine.CountInLog("the peer answered the call's offer without an SDP answer, ending the call"), 1u)
      << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
}

// A caller or callee that writes Opus with another clock rate or channel
// count than opus/48000/2 has its call carry audio: the answer keeps the
// audio and the engine sends Opus, where the SIP stack found no common
// format and the call was shown up with nothing in it.
TEST(SipCallsProcessTest, OpusWrittenWithAnotherRateOrChannelCountStillCarriesTheCall) {
  RunningEngine engine("sip_port = " + std::to_string(FreePort(SOCK_DGRAM)) + "\n");
  ASSERT_TRUE(engine.WaitForLog("SipUserAgentManager initialized successfully", std::chrono::seconds(30)))
      << engine.Log();
  RunSdpClient(engine, "opus-rtpmaps");
  EXPECT_EQ(engine.CountInLog("no common media format found"), 0u);
  EXPECT_EQ(engine.Stop(), 0);
}

// A callee that answers 100 or 180 and is then gone (the SIP stack would
// wait for its final answer for ever) has its call cancelled at the ring
// limit, with a line saying why, and the account places its next call.
TEST(SipCallsProcessTest, ACallTheCalleeLeavesRingingIsCancelledAtTheRingLimit) {
  RunningEngine engine("sip_port = " + std::to_string(FreePort(SOCK_DGRAM)) + "\n", "",
                       {"/usr/bin/env", "ORVEX_SIP_RING_MS=1000"});
  ASSERT_TRUE(engine.WaitForLog("SipUserAgentManager initialized successfully", std::chrono::seconds(30)))
      << engine.Log();
  RunSdpClient(engine, "unanswered-callee");
  EXPECT_EQ(engine.CountInLog("did not answer the call within 1 s: cancelling it"), 2u) << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
}

// A caller that holds its call with RTCP alone keeps it; one that vanishes
// without a BYE has its call ended by the engine (a BYE, the status no longer
// in a call, the next INVITE answered), with one line saying why; so has one
// that held the call in its description once its RTCP stops, and a silent one
// whose description says it sends (sendonly). Calls held by a description
// that sends nothing (inactive, recvonly, connection 0.0.0.0) stay up.
TEST(SipCallsProcessTest, ACallWhosePeerFallsSilentEndsAndAHeldOneStays) {
  RunningEngine engine("sip_port = " + std::to_string(FreePort(SOCK_DGRAM)) + "\n", "",
                       {"/usr/bin/env", "ORVEX_SIP_MEDIA_SILENCE_MS=1000"});
  ASSERT_TRUE(engine.WaitForLog("SipUserAgentManager initialized successfully", std::chrono::seconds(30)))
      << engine.Log();
  RunSdpClient(engine, "silent-peer");
  EXPECT_EQ(engine.CountInLog("nothing heard from the call's peer"), 3u) << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
}

// An INVITE datagram whose Content-Length is more than the body it carries
// (by a byte or by far), negative, past 64 bits, not a number or empty is
// answered 400 and never rings, with a line saying why; the same offer with
// its own length sets a call up.
TEST(SipCallsProcessTest, AnInviteWhoseContentLengthDoesNotHoldIsAnswered400) {
  RunningEngine engine("sip_port = " + std::to_string(FreePort(SOCK_DGRAM)) + "\n");
  ASSERT_TRUE(engine.WaitForLog("SipUserAgentManager initialized successfully", std::chrono::seconds(30)))
      << engine.Log();
  RunSdpClient(engine, "content-length");
  EXPECT_EQ(engine.CountInLog("the Content-Length is larger than the"), 3u) << engine.Log();
  EXPECT_EQ(engine.CountInLog("the Content-Length is not a count of bytes"), 2u) << engine.Log();
  EXPECT_EQ(engine.CountInLog("the Content-Length is empty"), 1u) << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
}

// A caller that sends ended telephone events as fast as datagrams go (400
// keys in well under a second) has them all reach ListenForDtmf, but the
// engine logs a line of a key at most every 50 ms and says how many it left
// out.
// An account whose username holds an '@' and a '#' registers with
// that username escaped in its URIs, and a call put through for it reaches
// it however much of its user part the caller escaped.
TEST(SipCallsProcessTest, AUsernameAUriCannotHoldAsItIsIsEscapedAndFoundEscaped) {
  RunningEngine engine("sip_port = " + std::to_string(FreePort(SOCK_DGRAM)) + "\n");
  ASSERT_TRUE(engine.WaitForLog("SipUserAgentManager initialized successfully", std::chrono::seconds(30)))
      << engine.Log();
  RunSdpClient(engine, "escaped-user");
  EXPECT_EQ(engine.CountInLog("No SIP account for incoming INVITE"), 0u) << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
}

// A registrar that accepts the REGISTER but grants the binding 0 s keeps
// none: the account shows REGISTRATION_FAILED and asks again later, where it
// showed REGISTERED and refreshed thousands of times a second.
TEST(SipCallsProcessTest, ARegistrarGrantingNoBindingIsNotAskedAgainAtOnce) {
  RunningEngine engine("sip_port = " + std::to_string(FreePort(SOCK_DGRAM)) + "\n", "",
                       {"/usr/bin/env", "ORVEX_SIP_REGISTER_RETRY_MS=1000"});
  ASSERT_TRUE(engine.WaitForLog("SipUserAgentManager initialized successfully", std::chrono::seconds(30)))
      << engine.Log();
  RunSdpClient(engine, "zero-grant");
  EXPECT_EQ(engine.CountInLog("the registrar accepted the REGISTER but granted the binding 0 s"), 1u) << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
}

// A caller whose name, address and Call-ID hold bytes that are not UTF-8
// (Latin-1) is told to clients, answered by the Call-ID told and shown in the
// status of its call, without ending a client's stream.
TEST(SipCallsProcessTest, ACallerWhoseTextsAreNotUtf8IsToldAnsweredAndShown) {
  RunningEngine engine("sip_port = " + std::to_string(FreePort(SOCK_DGRAM)) + "\n");
  ASSERT_TRUE(engine.WaitForLog("SipUserAgentManager initialized successfully", std::chrono::seconds(30)))
      << engine.Log();
  RunSdpClient(engine, "latin1-caller");
  EXPECT_EQ(engine.Stop(), 0);
}

TEST(SipCallsProcessTest, AFloodOfReceivedKeysIsNotALineEach) {
  RunningEngine engine("sip_port = " + std::to_string(FreePort(SOCK_DGRAM)) + "\n");
  ASSERT_TRUE(engine.WaitForLog("SipUserAgentManager initialized successfully", std::chrono::seconds(30)))
      << engine.Log();
  RunSdpClient(engine, "dtmf-flood");
  // The call's end comes after every key it received.
  ASSERT_TRUE(engine.WaitForLog("] session closed")) << engine.Log();
  const std::size_t lines = engine.CountInLog("] DTMF: key '5' pressed");
  EXPECT_GE(lines, 1u) << engine.Log();
  EXPECT_LE(lines, 40u) << "a line per received key";
  EXPECT_GT(engine.CountInLog("earlier lines like it left out)") + engine.CountInLog("DTMF were left out"), 0u)
      << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
}

TEST(SipCallsProcessTest, TakenSipPortFallsBackToAnEphemeralPort) {
  const int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(blocker, 0);
  const int port = FreePort(SOCK_DGRAM);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(static_cast<std::uint16_t>(port));
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);

  RunningEngine engine("sip_port = " + std::to_string(port) + "\n");
  ASSERT_TRUE(engine.WaitForLog("SipUserAgentManager initialized successfully", std::chrono::seconds(30)))
      << engine.Log();
  EXPECT_EQ(engine.CountInLog("SIP port " + std::to_string(port) + " is in use; listening on an ephemeral port"), 1u);
  const auto result = PythonClient::Run("engine/sip_calls_client.py",
                                        {"port-taken", engine.data().file("grpc.sock"), std::to_string(port)});
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  close(blocker);
}

// With sip_port taken and no ephemeral port to fall back on, SIP does not
// come up: the engine shows no SIP port and no condition that says SIP
// listens on another one, but the ALARM that SIP is not running, with why. The engine runs in a namespace of the test whose
// ephemeral range is eight ports, all taken there for TCP: the fallback gets
// a UDP port whose TCP side it cannot have (UDP's are left for the SIP
// stack's name lookups).
TEST(SipCallsProcessTest, ASipStackWithNowhereToFallBackToIsShownNotRunningAndNotListeningElsewhere) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << namespaces.WhyNot();
  const int sip_port = FreePort(SOCK_DGRAM);
  constexpr int kEphemeralPorts = 8;
  const int ephemeral = FreePortBlock(kEphemeralPorts - 1);
  ASSERT_GT(ephemeral, 0);
  const std::string a = namespaces.NameA();
  for (const std::string& command :
       {"ip -n " + a + " route add default dev " + std::string(NetworkNamespacePair::kLinkA),
        "ip netns exec " + a + " sysctl -qw net.ipv4.ip_local_port_range=\"" + std::to_string(ephemeral) + " " +
            std::to_string(ephemeral + kEphemeralPorts - 1) + "\""})
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  std::vector<int> held;
  std::thread([&] {
    if (!namespaces.EnterA()) return;
    const auto hold = [&](int type, int port) {
      const int fd = socket(AF_INET, type, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(static_cast<std::uint16_t>(port));
      any.sin_addr.s_addr = htonl(INADDR_ANY);
      if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0 &&
          (type == SOCK_DGRAM || listen(fd, 1) == 0))
        held.push_back(fd);
    };
    hold(SOCK_DGRAM, sip_port);
    for (int port = ephemeral; port < ephemeral + kEphemeralPorts; ++port) hold(SOCK_STREAM, port);
  }).join();
  ASSERT_EQ(held.size(), 1u + kEphemeralPorts) << "the ports could not be taken in the namespace";

  RunningEngine engine("sip_port = " + std::to_string(sip_port) + "\n", a);
  ASSERT_TRUE(engine.WaitForLog("Failed to initialize SIP manager", RunningEngine::kLogWait)) << engine.Log();
  // The local socket: the namespace's API port is out of the test's reach.
  const auto channel = engine.Channel();
  audio_worker::ServerInfo info;
  {
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(audio_worker::SystemService::NewStub(channel)->GetServerInfo(&context, {}, &info).ok());
  }
  EXPECT_EQ(info.sip_port(), 0);
  audio_worker::GetActiveConditionsResponse conditions;
  {
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(
        audio_worker::SystemEventService::NewStub(channel)->GetActiveConditions(&context, {}, &conditions).ok());
  }
  bool not_running = false;
  for (const auto& condition : conditions.conditions()) {
    EXPECT_NE(condition.condition_id(), "sip/port") << condition.DebugString();
    if (condition.condition_id() != "sip/stack") continue;
    not_running = true;
    EXPECT_EQ(condition.severity(), audio_worker::SYSTEM_EVENT_SEVERITY_ALARM);
    EXPECT_EQ(condition.title(), "SIP is not running");
    EXPECT_NE(condition.detail().find("TCP transport error"), std::string::npos) << condition.detail();
  }
  EXPECT_TRUE(not_running) << conditions.DebugString();
  EXPECT_EQ(engine.CountInLog("SIP port " + std::to_string(sip_port) + " is in use; listening on an ephemeral port"),
            1u)
      << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
  for (const int fd : held) close(fd);
}

// An account added while the engine holds more than the 1,024 descriptors the
// SIP library's loop watched by default (here 1,200 SIP TCP connections a
// peer keeps open, in a namespace of the test) starts: its RTP socket,
// numbered past them, was one the loop could not watch, and the account was
// refused ("rtp listen error: 24").
TEST(SipCallsProcessTest, AnAccountStartsWhileTheEngineHoldsMoreThanAThousandDescriptors) {
  constexpr int kConnections = 1200;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kConnections + 512)
    GTEST_SKIP() << "the descriptor limit is " << limit.rlim_max;
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << namespaces.WhyNot();
  const std::string a = namespaces.NameA();
  ASSERT_EQ(std::system(("ip -n " + a + " route add default dev " + std::string(NetworkNamespacePair::kLinkA) +
                         " >/dev/null 2>&1")
                            .c_str()),
            0);
  const int sip_port = FreePort(SOCK_DGRAM);
  RunningEngine engine("sip_port = " + std::to_string(sip_port) + "\n", a);
  ASSERT_TRUE(engine.WaitForLog("SipUserAgentManager initialized successfully", RunningEngine::kLogWait))
      << engine.Log();
  std::vector<int> held;
  std::thread([&] {
    if (!namespaces.EnterA()) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(sip_port));
    inet_pton(AF_INET, NetworkNamespacePair::kA1, &to.sin_addr);
    for (int i = 0; i < kConnections; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) break;
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        close(fd);
        break;
      }
      held.push_back(fd);
    }
  }).join();
  ASSERT_EQ(held.size(), static_cast<std::size_t>(kConnections));
  const std::filesystem::path descriptors = "/proc/" + std::to_string(engine.pid()) + "/fd";
  const auto open_count = [&] {
    std::error_code error;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it(descriptors, error), end; !error && it != end; it.increment(error)) ++n;
    return n;
  };
  // What the case needs before the account starts, not what it judges: the
  // SIP thread takes the connections in turn, slowly on a loaded host.
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return open_count() > 1100; }, std::chrono::seconds(90)))
      << open_count() << " descriptors open";

  audio_worker::AddSipAccountsRequest request;
  auto* account = request.add_accounts();
  account->set_session_id(7);
  account->set_username("desk");
  account->set_password("desk-secret");
  account->set_domain(NetworkNamespacePair::kB);
  account->set_skip_registration(true);
  audio_worker::AddSipAccountsResponse response;
  grpc::ClientContext context;
  CallDeadline(context);
  ASSERT_TRUE(audio_worker::SipUserAgentService::NewStub(engine.Channel())->AddSipAccounts(&context, request, &response)
                  .ok());
  ASSERT_EQ(response.status_size(), 1);
  EXPECT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << engine.Log();
  for (const int fd : held) close(fd);
  EXPECT_EQ(engine.Stop(), 0);
}

}  // namespace sip_calls_process_test
