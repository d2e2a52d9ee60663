// Idle TCP connections flooding the gRPC port, more than the engine has
// descriptors for, from many loopback addresses: the engine keeps a reserve of
// descriptors, caps the connections per address and in total, and accepts
// on. The local socket answers during the flood, and once the connections
// close the TCP port answers again within 5 s. A host guessing API keys over
// new connection after new connection gets no more guesses than over one.
// Attacks with a real client beside them (tests/engine/rpc_flood_client.py):
// a request head that never ends, plain and over TLS, is closed and its
// memory handed back; a table kept full from 17 addresses still serves a
// client opening connection after connection; 600 connections from 10
// addresses each growing a header block slowly, plain and over TLS, leave
// the engine's memory bounded. A 48 MB data-folder upload
// over the port, plain and over TLS, is staged whole, and a 200 MB video
// upload, plain and over TLS, beside a busy client. Small and large answers
// in turn on one connection, plain and over TLS, come whole and in order
// through the relay. Ninety level streams of one connection, plain and over
// TLS, keep coming on an engine that shares its processor with a busy
// thread. Eight connections each with a call whose large answer
// they do not read yet, plain and over TLS, are all let in at once. Raw HTTP/2 floods (calls reset at once, answers never
// read, PING frames) are closed and the engine's memory stays bounded; TLS
// connections opened and closed as fast as eight hosts can leave new
// connections served.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>

#include "auth.grpc.pb.h"
#include "partyline.grpc.pb.h"
#include "support/ApiKeys.h"
#include "support/CpuAffinity.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/SelfSignedCertificate.h"
#include "support/TempFolder.h"
#include "system.grpc.pb.h"

namespace rpc_listener_flood_process_test {

using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using orvex::testing::TempFolder;
using namespace std::chrono_literals;

// Whether GetServerInfo over the channel answers within the time.
bool Answers(const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds within) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + within);
  context.set_wait_for_ready(true);
  audio_worker::ServerInfo info;
  return audio_worker::SystemService::NewStub(channel)->GetServerInfo(&context, google::protobuf::Empty(), &info).ok();
}

// Opens count connections to the port, spread over the addresses
// 127.0.0.2, 127.0.0.3, ... and waits until every connect has ended one way
// or the other; the sockets are left open, sending nothing.
std::vector<int> Flood(int port, int count, int addresses) {
  std::vector<int> sockets;
  std::vector<pollfd> pending;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7f000002u + static_cast<uint32_t>(i % addresses));
    ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 && errno == EINPROGRESS) {
      pending.push_back({fd, POLLOUT, 0});
    }
    sockets.push_back(fd);
  }
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!pending.empty() && std::chrono::steady_clock::now() < end) {
    if (::poll(pending.data(), pending.size(), 100) <= 0) continue;
    std::erase_if(pending, [](const pollfd& wait) { return wait.revents != 0; });
  }
  return sockets;
}

struct FloodCase {
  const char* name;
  int descriptor_limit;
  int connections;
  int addresses;
  // The refusal the engine must report.
  const char* refusal;
};

class RpcListenerFloodProcessTest : public ::testing::TestWithParam<FloodCase> {};

TEST_P(RpcListenerFloodProcessTest, LocalSocketAnswersDuringAndTheApiAfter) {
  const FloodCase& flood = GetParam();
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < static_cast<rlim_t>(flood.connections) + 256) {
    GTEST_SKIP() << "this process may open only " << own.rlim_max << " files";
  }
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  const std::string limit = std::to_string(flood.descriptor_limit);
  RunningEngine engine("", "", {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--"});
  auto local = engine.Channel();
  ASSERT_TRUE(Answers(local, 10s)) << engine.Log();
  const std::string port = "127.0.0.1:" + std::to_string(engine.port());
  ASSERT_TRUE(Answers(grpc::CreateChannel(port, grpc::InsecureChannelCredentials()), 10s)) << engine.Log();

  std::vector<int> sockets = Flood(engine.port(), flood.connections, flood.addresses);
  EXPECT_EQ(sockets.size(), static_cast<std::size_t>(flood.connections));
  EXPECT_TRUE(Answers(engine.Channel(), 5s)) << "the local socket during the flood\n" << engine.Log();
  EXPECT_TRUE(engine.WaitForLog(flood.refusal, 15s)) << engine.Log();
  for (const int fd : sockets) ::close(fd);

  const auto closed = std::chrono::steady_clock::now();
  grpc::ChannelArguments fresh;
  fresh.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A connection refused while the table still held the flood's is tried
  // again within 100 ms, not after the client's growing back-off (1, 2.6,
  // 4.8 s): what is measured is the engine's taking the port back, which a
  // loaded host's back-off steps would otherwise round up past the bound.
  fresh.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  fresh.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
  EXPECT_TRUE(Answers(grpc::CreateCustomChannel(port, grpc::InsecureChannelCredentials(), fresh), 5s))
      << engine.Log();
  const auto answered = std::chrono::steady_clock::now() - closed;
  EXPECT_TRUE(Answers(engine.Channel(), 5s)) << engine.Log();
  EXPECT_LT(answered, 5s);
  std::cout << "the TCP port answered "
            << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()
            << " ms after the connections closed" << std::endl;
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

INSTANTIATE_TEST_SUITE_P(
    Floods, RpcListenerFloodProcessTest,
    ::testing::Values(
        // Fewer descriptors than connections: the total cap keeps the descriptors.
        FloodCase{"SixThousandUnderFiveThousand", 5000, 6000, 100, "with 1024 connections open"},
        // Fewer descriptors than the total cap: the reserve refuses.
        FloodCase{"ReserveBelowTheTotalCap", 600, 1500, 30, "as descriptors ran short"},
        // One address alone gets no more than its share.
        FloodCase{"OneAddress", 5000, 500, 1, "from an address already holding 64"}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

// One call of the auth service over the stub, with the key when given.
template <typename Request, typename Response>
grpc::Status Ask(audio_worker::AuthService::Stub& stub,
                 grpc::Status (audio_worker::AuthService::Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                 const Request& request, Response& response, const std::string& key = {}) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 5s);
  if (!key.empty()) context.AddMetadata("authorization", "Bearer " + key);
  return (stub.*method)(&context, request, &response);
}

// One host that connects again whenever its connection is shut out gets no
// new guesses by it: its wrong keys count for its address too, and once the
// address's budget is spent each of its connections that has not proved a
// key is refused before the key is read, while a connection of the host that
// proved the right key before is served at once. The rate of checked guesses
// is printed.
TEST(RpcListenerGuessProcessTest, AHostReconnectingAfterEachShutOutGetsNoNewGuesses) {
  RunningEngine engine;
  auto local = audio_worker::AuthService::NewStub(engine.Channel());
  using Service = audio_worker::AuthService::Stub;
  const google::protobuf::Empty empty;
  audio_worker::SetAuthModeRequest mode;
  audio_worker::SetAuthModeResponse mode_answer;
  mode.set_mode(audio_worker::GRPC_AUTH_MODE_PERMISSIVE);
  ASSERT_TRUE(Ask(*local, &Service::SetAuthMode, mode, mode_answer).ok()) << engine.Log();
  ASSERT_EQ(mode_answer.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << mode_answer.error();
  audio_worker::CreateApiKeyRequest create;
  audio_worker::CreateApiKeyResponse created;
  create.set_name("console");
  create.set_role(audio_worker::AUTH_ROLE_ADMIN);
  ASSERT_TRUE(Ask(*local, &Service::CreateApiKey, create, created).ok());
  ASSERT_EQ(created.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << created.error();
  const std::string key = created.api_key();
  const std::string wrong = "ox_" + created.info().id() + ".guess-that-is-not-the-secret";

  const std::string port = "127.0.0.1:" + std::to_string(engine.port());
  auto own_connection = [&port] {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return audio_worker::AuthService::NewStub(
        grpc::CreateCustomChannel(port, grpc::InsecureChannelCredentials(), args));
  };
  // The console proved its key before the flood.
  auto console = own_connection();
  audio_worker::ListApiKeysResponse keys;
  ASSERT_TRUE(Ask(*console, &Service::ListApiKeys, empty, keys, key).ok());

  // Each connection of the guesser sends wrong keys until it is shut out,
  // then the guesser connects again; bounded by time and by connections.
  // The time ends it, half a second into the second window (1 s, then 2 s):
  // a flood cut short by the connections' bound ended as the first window
  // closed, and the newcomer below asked between two windows.
  constexpr auto kFlood = 1500ms;
  constexpr int kMostConnections = 3000;
  int read = 0, connections = 0, other = 0;
  std::string address_refusal;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < kFlood && connections < kMostConnections) {
    auto guesser = own_connection();
    ++connections;
    while (std::chrono::steady_clock::now() - start < kFlood) {
      const grpc::Status status = Ask(*guesser, &Service::ListApiKeys, empty, keys, wrong);
      if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED) {
        ++read;
        continue;
      }
      if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) ++other;
      if (status.error_message().find("from this address") != std::string::npos)
        address_refusal = status.error_message();
      break;
    }
  }
  // The proven console is served; a new connection of the host, even with
  // the right key, waits out the window like the guesser's (the
  // window open when the flood ended lasts a second or more).
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(Ask(*console, &Service::ListApiKeys, empty, keys, key).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  auto newcomer = own_connection();
  const grpc::Status refused = Ask(*newcomer, &Service::ListApiKeys, empty, keys, key);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << refused.error_message();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "checked guesses from one reconnecting host: " << read << " in " << seconds << " s over "
            << connections << " connections, " << static_cast<int>(read / seconds) << " a second" << std::endl;
  EXPECT_EQ(other, 0);
  EXPECT_EQ(address_refusal.rfind("too many failed credentials from this address; retry in ", 0), 0u)
      << address_refusal;

  // Logged once for the burst, with the failure that spent the address's
  // budget; beyond it, one more guess per window of 1, 2 ... s that ended.
  const std::string line = " failed credentials from 127.0.0.1; its connections without a valid credential";
  ASSERT_TRUE(engine.WaitForLog(line, 10s)) << engine.Log();
  const std::string log = engine.Log();
  const std::size_t at = log.find(line);
  const std::size_t count_at = log.rfind("gRPC auth: ", at);
  ASSERT_NE(count_at, std::string::npos) << log;
  const int opened_at = std::stoi(log.substr(count_at + 11, at - count_at - 11));
  EXPECT_GE(read, opened_at);
  EXPECT_LE(read, opened_at + 2);
  EXPECT_EQ(log.find("guess-that-is-not-the-secret"), std::string::npos);

  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// A sanitizer's allocator keeps freed memory aside for a while, so the
// resident memory of a sanitized engine is not judged.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Prints the client's figure lines and expects it to have passed.
void ExpectPassed(const orvex::testing::ShellCommandResult& run, RunningEngine& engine) {
  for (const std::string& line : orvex::testing::OutputLines(run.out, "figure: ")) std::cout << line << std::endl;
  EXPECT_EQ(run.code, 0) << run.out << run.err << "\n" << engine.Log();
  EXPECT_NE(run.out.find("\nOK"), std::string::npos) << run.out;
}

// This thread, and so the engine and the client it starts, on the first
// count of the processors it may use (0: on all of them), until the end of
// the case.
class FirstProcessors {
 public:
  explicit FirstProcessors(int count) : allowed_(orvex::testing::AllowedCpus()), count_(count) {
    if (count_ > 0 && enough()) orvex::testing::PinThisThread({allowed_.begin(), allowed_.begin() + count_});
  }
  ~FirstProcessors() { orvex::testing::PinThisThread(allowed_); }
  FirstProcessors(const FirstProcessors&) = delete;
  FirstProcessors& operator=(const FirstProcessors&) = delete;

  bool enough() const { return allowed_.size() >= static_cast<std::size_t>(count_); }
  std::size_t allowed() const { return allowed_.size(); }

 private:
  const std::vector<int> allowed_;
  const int count_;
};

// HEADERS without END_HEADERS, then CONTINUATION frames as fast as one
// connection can send them, before any credential: the engine closes the
// connection, its resident memory comes back within 64 MB of where it was,
// and a real client beside the attack is served throughout. Over TLS the
// API requires a key, which the attack never gets to send.
class RpcContinuationFloodProcessTest : public ::testing::TestWithParam<bool> {};

// The settings of an engine whose API port is plain, or TLS with the
// certificate and a key required.
std::string TransportSettings(bool tls, const orvex::testing::CertificateFiles& certificate) {
  return tls ? "\n[grpc_auth]\nmode = required\n[certificates]\ncertificate_file = " + certificate.certificate +
                   "\nprivate_key_file = " + certificate.key + "\n"
             : "";
}

TEST_P(RpcContinuationFloodProcessTest, TheConnectionIsClosedAndTheMemoryHandedBack) {
  const bool tls = GetParam();
  ASSERT_EQ(PythonClient::Prepare(), "");
  TempFolder folder;
  const auto certificate = orvex::testing::MakeSelfSignedCertificate(folder.path().string(), "core", "localhost");
  RunningEngine engine(TransportSettings(tls, certificate));
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  const std::string key = orvex::testing::CreateApiKey(engine.Channel(), audio_worker::AUTH_ROLE_ADMIN);
  const auto run = PythonClient::Run(
      "engine/rpc_flood_client.py",
      {"continuation", std::to_string(engine.port()), std::to_string(engine.pid()), tls ? "tls" : "plain", key,
       tls ? certificate.certificate : "-", kSanitized ? "unbound" : "bound"},
      90s);
  ExpectPassed(run, engine);
  EXPECT_TRUE(engine.WaitForLog("connection(s) whose ", 15s)) << engine.Log();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

std::string TransportName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; }

INSTANTIATE_TEST_SUITE_P(Transports, RpcContinuationFloodProcessTest, ::testing::Values(false, true), TransportName);

// HTTP/2 floods from raw connections beside a real client with a key
// (tests/engine/rpc_flood_client.py), plain and over TLS with a key required
// (which the floods never send): calls opened and cancelled at once ("rapid
// reset") on one connection and on eight, each connection the engine closes
// opened again; 400 calls of a 333 kB answer at once on one connection that
// never reads (over TLS with a viewer's key), more streams than the 100 it
// is told, and 4 such calls on each of 100 connections (+469 MB before the
// gate let calls in a few at a time); 100 connections each starting the
// download of a 16 MB video recording and never reading (+321 MB before);
// 6,000 calls of made-up methods with 7.5 kB paths (+45 MB before, held for
// good); and eight floods of PING frames whose ACKs are never read.
// The engine tells the flooding connections GOAWAY and closes them, its
// resident memory stays within 64 MB of its rest during and after the flood,
// the real client is served in 95 % of its calls, a reset flood's connections
// are let go as they are ended (over TLS they waited, before, for the library
// to take them up: 230 held at once), and an engine told SIGTERM
// in the middle of a reset flood ends within 5 s. On two processors, eight
// addresses open TLS connection after connection as fast as they can and close
// each after its handshake, or after their ClientHello: a client opening a new
// connection for each call gets 7 of its 8 calls answered within 5 s (before
// the handshakes were shared fairly and kept apart from the relaying: 2 and 0
// of 8), and one on an open channel 95 %.
struct Http2FloodCase {
  const char* name;
  bool tls;
  // The script's command, and its arguments after the port, the engine's
  // process, the key and the certificate.
  std::vector<std::string> attack;
  // The gate's closing, as logged (null: none).
  const char* closing;
  // Run on two processors, as on the smallest host the engine serves (0:
  // on those the test has).
  int processors = 0;
};

class RpcHttp2FloodProcessTest : public ::testing::TestWithParam<Http2FloodCase> {};

TEST_P(RpcHttp2FloodProcessTest, TheFloodIsClosedTheMemoryBoundedAndARealClientServed) {
  const Http2FloodCase& flood = GetParam();
  ASSERT_EQ(PythonClient::Prepare(), "");
  FirstProcessors pinned(flood.processors);
  if (!pinned.enough()) GTEST_SKIP() << flood.processors << " processors are needed; " << pinned.allowed() << " here";
  TempFolder folder;
  const auto certificate = orvex::testing::MakeSelfSignedCertificate(folder.path().string(), "core", "localhost");
  RunningEngine engine(TransportSettings(flood.tls, certificate));
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  const std::string key = orvex::testing::CreateApiKey(engine.Channel(), audio_worker::AUTH_ROLE_ADMIN);
  std::vector<std::string> arguments = {flood.attack.front(), std::to_string(engine.port()),
                                        std::to_string(engine.pid()), key,
                                        flood.tls ? certificate.certificate : "-"};
  arguments.insert(arguments.end(), flood.attack.begin() + 1, flood.attack.end());
  // A flood with a key of its own has a viewer's.
  if (arguments.back() == "viewer")
    arguments.back() = orvex::testing::CreateApiKey(engine.Channel(), audio_worker::AUTH_ROLE_VIEWER);
  const auto run = PythonClient::Run("engine/rpc_flood_client.py", arguments, 120s);
  if (kSanitized) {
    for (const std::string& line : orvex::testing::OutputLines(run.out, "figure: ")) std::cout << line << std::endl;
  } else {
    ExpectPassed(run, engine);
  }
  if (flood.closing != nullptr) {
    EXPECT_TRUE(engine.WaitForLog(flood.closing, 15s)) << engine.Log();
  }
  if (flood.attack.front() == "reset") {
    // The script told it SIGTERM.
    EXPECT_EQ(engine.WaitForExit(5s), 0) << engine.FinalLog();
  } else {
    EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
  }
}

constexpr const char* kResetClosing = "connection(s) that reset more than 200 calls before their answer in 10 s";
constexpr const char* kPingClosing = "connection(s) that sent more than 500 PING and SETTINGS frames in 10 s";

INSTANTIATE_TEST_SUITE_P(
    Floods, RpcHttp2FloodProcessTest,
    ::testing::Values(Http2FloodCase{"RapidResetOneConnection", false, {"reset", "1", "3", "20000"}, kResetClosing},
                      Http2FloodCase{"RapidResetEightConnections", false, {"reset", "8", "3", "20000"},
                                     kResetClosing},
                      Http2FloodCase{"RapidResetTls", true, {"reset", "8", "3", "20000"}, kResetClosing},
                      Http2FloodCase{"UnreadAnswersOneConnection", false, {"unread", "1", "400", "4", "-"},
                                     nullptr},
                      Http2FloodCase{"UnreadAnswersOneConnectionTls", true, {"unread", "1", "400", "4", "viewer"},
                                     nullptr},
                      Http2FloodCase{"UnreadAnswersHundredConnections", false, {"unread", "100", "4", "4", "-"},
                                     nullptr},
                      Http2FloodCase{"UnreadVideoDownloadsHundredConnections", false,
                                     {"downloads", "100", "16", "4", "-"}, nullptr},
                      Http2FloodCase{"MadeUpMethodPaths", false, {"paths", "6000"}, nullptr},
                      Http2FloodCase{"MadeUpMethodPathsTls", true, {"paths", "6000"}, nullptr},
                      Http2FloodCase{"EightPingFloods", false, {"ping", "8", "2"}, kPingClosing},
                      Http2FloodCase{"EightPingFloodsTls", true, {"ping", "8", "2"}, kPingClosing},
                      Http2FloodCase{"HandshakeAndCloseFromEightAddressesTls", true,
                                     {"handshakes", "8", "60", "full"}, nullptr, 2},
                      Http2FloodCase{"ClientHelloAndCloseFromEightAddressesTls", true,
                                     {"handshakes", "8", "60", "hello"}, nullptr, 2}),
    [](const ::testing::TestParamInfo<Http2FloodCase>& info) { return std::string(info.param.name); });

// Not an attack: eight connections, plain and over TLS, one after the
// other, each make one call of a 345 kB answer and read none of it yet: the
// gate lets eight calls in at once, shared between its loops, and the
// connections take the loops in turns, so each call is let in and none of
// the connections is closed. (Before, every TLS connection went to the same
// loop of two, which let in four of them; the others waited until one that
// held a call was closed for them.)
class RpcYoungCallsProcessTest : public ::testing::TestWithParam<bool> {};

// An engine on the transport, the flood client's mode run against it with an
// administrator's key (the mode's own arguments after the port, key and
// certificate), then `judge` on the engine before it stops.
void RunClientMode(bool tls, const std::string& mode, const std::vector<std::string>& extra,
                   const std::function<void(RunningEngine&)>& judge = {}) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  TempFolder folder;
  const auto certificate = orvex::testing::MakeSelfSignedCertificate(folder.path().string(), "core", "localhost");
  RunningEngine engine(TransportSettings(tls, certificate));
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  const std::string key = orvex::testing::CreateApiKey(engine.Channel(), audio_worker::AUTH_ROLE_ADMIN);
  std::vector<std::string> arguments = {mode, std::to_string(engine.port()), key, tls ? certificate.certificate : "-"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  ExpectPassed(PythonClient::Run("engine/rpc_flood_client.py", arguments, 90s), engine);
  if (judge) judge(engine);
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

TEST_P(RpcYoungCallsProcessTest, EightConnectionsCallsAreLetInAtOnce) {
  RunClientMode(GetParam(), "young", {"8"}, [](RunningEngine& engine) {
    EXPECT_EQ(engine.LogThroughMarker().find("whose answers waited unread while calls waited to be let in"),
              std::string::npos)
        << engine.Log();
  });
}

INSTANTIATE_TEST_SUITE_P(Transports, RpcYoungCallsProcessTest, ::testing::Values(false, true), TransportName);

// Not an attack: a client on the windows a connection starts with reads a
// 345 kB answer and gives back each DATA frame's bytes in WINDOW_UPDATE
// frames sent one at a time, plain and over TLS. The gate holds such frames
// back while the library still has half its windows, so that a stream of
// small answers does not wake the library for each; the answer still comes
// whole, as the library's windows run low the held frames go on. A
// WINDOW_UPDATE of no increment on an open level stream is never held: the
// library refuses it at once.
class RpcHeldGrantsProcessTest : public ::testing::TestWithParam<bool> {};

TEST_P(RpcHeldGrantsProcessTest, AnswersOnWindowsGivenBackAFrameAtATimeComeWhole) {
  RunClientMode(GetParam(), "grants", {});
}

INSTANTIATE_TEST_SUITE_P(Transports, RpcHeldGrantsProcessTest, ::testing::Values(false, true), TransportName);

// Not an attack: an operator restores a 48 MB backup from a remote tool over
// the API port, plain and over TLS, both through the engine's relay. The
// upload is received into a file and staged from it, so the engine's
// resident memory grows by less than 24 MB, for what gRPC holds of a stream
// in flight and the allocator keeps of its messages (5 to 18 MB measured
// for 48 MB archives, up to 21 MB for 62 MB, 5 MB for 8 MB), none of it the
// archive. The archive is staged whole and no connection is closed.
// A sanitized engine's allocator keeps freed blocks aside, so there the
// upload goes over the local socket and only the staging is judged.
class RpcDataFolderUploadProcessTest : public ::testing::TestWithParam<bool> {};

TEST_P(RpcDataFolderUploadProcessTest, ALargeDataFolderUploadIsStagedWhole) {
  const bool tls = GetParam();
  ASSERT_EQ(PythonClient::Prepare(), "");
  TempFolder folder;
  const auto certificate = orvex::testing::MakeSelfSignedCertificate(folder.path().string(), "core", "localhost");
  // The data folder moves over TCP only for a caller known by its key.
  RunningEngine engine(tls ? TransportSettings(true, certificate) : "\n[grpc_auth]\nmode = required\n");
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  const std::string key = orvex::testing::CreateApiKey(engine.Channel(), audio_worker::AUTH_ROLE_ADMIN);
  const std::string target =
      kSanitized ? engine.data().file("grpc.sock") : "localhost:" + std::to_string(engine.port());
  const auto run = PythonClient::Run("engine/rpc_flood_client.py",
                                     {"upload", target, std::to_string(engine.pid()), tls ? "tls" : "plain", key,
                                      tls && !kSanitized ? certificate.certificate : "-", "48",
                                      kSanitized ? "-" : "24"},
                                     150s);
  ExpectPassed(run, engine);
  EXPECT_TRUE(engine.WaitForLog("Data folder restore staged", 15s)) << engine.Log();
  EXPECT_EQ(engine.Log().find("connection(s) whose "), std::string::npos) << engine.Log();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

INSTANTIATE_TEST_SUITE_P(Transports, RpcDataFolderUploadProcessTest, ::testing::Values(false, true), TransportName);

// 600 connections from 10 addresses each keep a header block open and add a
// CONTINUATION frame of 1 kB every 50 ms (20 kB/s each, 12 MB/s in all),
// reopening each connection the engine closes, for 15 s (the bound is the
// header block's, reached in under a second, so a longer flood shows no
// more): the engine's resident memory stays within 64 MB of its rest during
// the flood and within 16 MB of it once the attacker has gone, and a real
// client with a key beside it is served in every call, on an open channel
// and opening a new connection for each call (each within 5 s, two a
// second or more: before, an unfinished header block counted as a call let
// in, and a new connection's call waited a second or more behind the
// flood's). The API requires a key, which the flood never gets to send.
// Over TLS the engine reads the connections' TLS itself, and the same bound
// holds what they send; it runs on two processors, where the flood's
// reopened connections, handed to the library one after another, kept a
// newcomer's waiting behind a hundred of them (0.3 to 1.2 s a call).
class RpcSlowContinuationFloodProcessTest : public ::testing::TestWithParam<bool> {};

TEST_P(RpcSlowContinuationFloodProcessTest, ManySlowHeaderBlocksAreBoundedAndARealClientServed) {
  const bool tls = GetParam();
  ASSERT_EQ(PythonClient::Prepare(), "");
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 1500) GTEST_SKIP() << "this process may open only " << own.rlim_max << " files";
  FirstProcessors pinned(tls ? 2 : 0);
  if (!pinned.enough()) GTEST_SKIP() << "2 processors are needed; " << pinned.allowed() << " here";
  TempFolder folder;
  const auto certificate = orvex::testing::MakeSelfSignedCertificate(folder.path().string(), "core", "localhost");
  RunningEngine engine(tls ? TransportSettings(true, certificate) : "\n[grpc_auth]\nmode = required\n");
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  const std::string key = orvex::testing::CreateApiKey(engine.Channel(), audio_worker::AUTH_ROLE_ADMIN);
  const auto run = PythonClient::Run("engine/rpc_flood_client.py",
                                     {"slow", std::to_string(engine.port()), std::to_string(engine.pid()), key, "600",
                                      "10", "15", "20000", tls ? certificate.certificate : "-"},
                                     120s);
  if (kSanitized) {
    // Only the closing and the client are judged: the figures are printed.
    for (const std::string& line : orvex::testing::OutputLines(run.out, "figure: ")) std::cout << line << std::endl;
  } else {
    ExpectPassed(run, engine);
  }
  EXPECT_TRUE(engine.WaitForLog("connection(s) whose unfinished header block passed 16384 bytes", 15s))
      << engine.Log();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

INSTANTIATE_TEST_SUITE_P(Transports, RpcSlowContinuationFloodProcessTest, ::testing::Values(false, true),
                         TransportName);

// Not an attack: a 200 MB video file uploaded over the port at full speed,
// plain and over TLS, while a second client adds 125 outbound and 125
// inbound streams and 200 party lines over the same port: the stored file is
// the bytes sent, and every call of the second client succeeds.
class RpcBusyUploadProcessTest : public ::testing::TestWithParam<bool> {};

TEST_P(RpcBusyUploadProcessTest, A200MegabyteVideoUploadBesideABusyClientIsStoredWhole) {
  const bool tls = GetParam();
  ASSERT_EQ(PythonClient::Prepare(), "");
  TempFolder folder;
  const auto certificate = orvex::testing::MakeSelfSignedCertificate(folder.path().string(), "core", "localhost");
  RunningEngine engine(tls ? TransportSettings(true, certificate) : "\n[grpc_auth]\nmode = required\n");
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  const std::string key = orvex::testing::CreateApiKey(engine.Channel(), audio_worker::AUTH_ROLE_ADMIN);
  const auto run = PythonClient::Run("engine/rpc_flood_client.py",
                                     {"video", "localhost:" + std::to_string(engine.port()), key, "200",
                                      tls ? certificate.certificate : "-"},
                                     300s);
  ExpectPassed(run, engine);
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

INSTANTIATE_TEST_SUITE_P(Transports, RpcBusyUploadProcessTest, ::testing::Values(false, true), TransportName);

// One connection's answers through the relay, plain and over TLS: small ones
// one after another (far more than the relay reads before it takes them out
// of the library's socket in one go) and, every eighth call, the list of 800
// lines of 200-byte names, larger than the four 32 KiB chunks the relay
// moves of a connection in one turn. Each answer is the one the local socket
// gives, whole and in order.
class RpcRelayedAnswersProcessTest : public ::testing::TestWithParam<bool> {};

TEST_P(RpcRelayedAnswersProcessTest, SmallAndLargeAnswersInTurnComeWholeAndInOrder) {
  const bool tls = GetParam();
  TempFolder folder;
  const auto certificate = orvex::testing::MakeSelfSignedCertificate(folder.path().string(), "core", "localhost");
  RunningEngine engine(TransportSettings(tls, certificate));
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  const std::string key = tls ? orvex::testing::CreateApiKey(engine.Channel(), audio_worker::AUTH_ROLE_ADMIN) : "";
  constexpr int kLines = 800;
  constexpr std::size_t kRelayTurn = 4 * 32 * 1024;
  auto local = audio_worker::PartyLineService::NewStub(engine.Channel());
  {
    audio_worker::AddPartyLinesRequest add;
    for (int id = 1; id <= kLines; ++id) {
      auto* line = add.add_partylines();
      line->set_party_line_id(static_cast<std::uint32_t>(id));
      line->set_party_line_name("line " + std::to_string(id) + " " + std::string(190, 'a' + id % 26));
    }
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    audio_worker::AddPartyLinesResponse added;
    ASSERT_TRUE(local->AddPartyLines(&context, add, &added).ok());
    ASSERT_EQ(added.status_size(), kLines);
  }
  std::string list;
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    audio_worker::GetPartyLinesResponse all;
    ASSERT_TRUE(local->GetPartyLines(&context, {}, &all).ok());
    ASSERT_EQ(all.partylines_size(), kLines);
    list = all.SerializeAsString();
    ASSERT_GT(list.size(), kRelayTurn);
  }
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
  grpc::ChannelArguments arguments;
  if (tls) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = orvex::testing::ReadWholeFile(certificate.certificate);
    credentials = grpc::SslCredentials(options);
    arguments.SetSslTargetNameOverride("localhost");
  }
  auto relayed = audio_worker::PartyLineService::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(engine.port()), credentials, arguments));
  for (int call = 0; call < 240; ++call) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    context.set_wait_for_ready(true);
    if (!key.empty()) context.AddMetadata("authorization", "Bearer " + key);
    if (call % 8 == 7) {
      audio_worker::GetPartyLinesResponse all;
      const grpc::Status status = relayed->GetPartyLines(&context, {}, &all);
      ASSERT_TRUE(status.ok()) << call << ": " << status.error_message();
      ASSERT_EQ(all.SerializeAsString(), list) << call;
    } else {
      const auto id = static_cast<std::uint32_t>(call % kLines + 1);
      audio_worker::GetPartyLineRequest one;
      one.set_party_line_id(id);
      audio_worker::GetPartyLineResponse line;
      const grpc::Status status = relayed->GetPartyLine(&context, one, &line);
      ASSERT_TRUE(status.ok()) << call << ": " << status.error_message();
      ASSERT_EQ(line.partyline().party_line_id(), id) << call;
      ASSERT_EQ(line.partyline().party_line_name().rfind("line " + std::to_string(id) + " ", 0), 0u) << call;
    }
  }
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

INSTANTIATE_TEST_SUITE_P(Transports, RpcRelayedAnswersProcessTest, ::testing::Values(false, true), TransportName);

// Many small answers on one connection: ninety level streams, plain and over
// TLS, of an engine whose processor a busy thread shares, so that the relay
// reads seldom and finds many of the library's answers at each read. Every
// stream brings thirty messages (three seconds of them) within 60 s, and
// the engine stops when told. (Before, the library's socket, whose room the kernel counts in
// buffers of several hundred bytes however small an answer, filled with a
// few KiB that the relay had passed on but not yet taken out; the library
// could write nothing more, so nothing woke the relay to take them, and
// every stream of the connection stopped for good, its client's leaving
// was never seen, and the engine's stop waited on its calls.)
class RpcSmallAnswersProcessTest : public ::testing::TestWithParam<bool> {};

TEST_P(RpcSmallAnswersProcessTest, ManyLevelStreamsOnABusyProcessorKeepComing) {
  const bool tls = GetParam();
  const std::vector<int> allowed = orvex::testing::AllowedCpus();
  if (allowed.size() < 2) GTEST_SKIP() << "2 processors are needed; " << allowed.size() << " here";
  ASSERT_EQ(PythonClient::Prepare(), "");
  TempFolder folder;
  const auto certificate = orvex::testing::MakeSelfSignedCertificate(folder.path().string(), "core", "localhost");
  std::atomic<bool> done{false};
  std::thread busy;
  struct Release {
    std::atomic<bool>& done;
    std::thread& busy;
    const std::vector<int>& allowed;
    ~Release() {
      done = true;
      if (busy.joinable()) busy.join();
      orvex::testing::PinThisThread(allowed);
    }
  } release{done, busy, allowed};
  // The engine and the busy thread on the last processor, the client on
  // the others.
  orvex::testing::PinThisThread({allowed.back()});
  RunningEngine engine(TransportSettings(tls, certificate));
  busy = std::thread([&done] {
    while (!done.load(std::memory_order_relaxed)) {
    }
  });
  orvex::testing::PinThisThread({allowed.begin(), allowed.end() - 1});
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 60s)) << engine.Log();
  const std::string key = orvex::testing::CreateApiKey(engine.Channel(), audio_worker::AUTH_ROLE_ADMIN);
  ExpectPassed(PythonClient::Run("engine/rpc_flood_client.py",
                                 {"levels", std::to_string(engine.port()), key, tls ? certificate.certificate : "-",
                                  "90", "30"},
                                 90s),
               engine);
  done = true;
  busy.join();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

INSTANTIATE_TEST_SUITE_P(Transports, RpcSmallAnswersProcessTest, ::testing::Values(false, true), TransportName);

// A handler asking for its caller's peer sees the client's address as the
// library writes it, the engine's relay between them notwithstanding, and
// not a local caller.
TEST(RpcRelayedPeerProcessTest, AHandlerSeesTheClientsAddress) {
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(engine.port()), grpc::InsecureChannelCredentials());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  audio_worker::StreamLoadRequest request;
  request.set_interval_ms(250);
  auto reader = audio_worker::SystemService::NewStub(channel)->StreamLoad(&context, request);
  audio_worker::LoadSample sample;
  ASSERT_TRUE(reader->Read(&sample));
  context.TryCancel();
  reader->Finish();
  const std::string said = "SystemService::StreamLoad every 250 ms for ";
  ASSERT_TRUE(engine.WaitForLog(said, 15s)) << engine.Log();
  const std::string log = engine.Log();
  const std::size_t from = log.find(said) + said.size();
  const std::string peer = log.substr(from, log.find('\n', from) - from);
  EXPECT_TRUE(peer.rfind("ipv4:127.0.0.1:", 0) == 0 || peer.rfind("ipv6:%5B::ffff:127.0.0.1%5D:", 0) == 0) << peer;
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// 17 addresses keep 1,100 idle connections open, more than the table holds,
// and reopen each one the engine closes: a newcomer makes the heaviest
// address's idlest connection give way, so a real client opening a new
// connection for each call is served in at least 95 % of its calls.
TEST(RpcTableFloodProcessTest, ARealClientIsServedBesideASustainedFlood) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 1500) GTEST_SKIP() << "this process may open only " << own.rlim_max << " files";
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  const std::string key = orvex::testing::CreateApiKey(engine.Channel(), audio_worker::AUTH_ROLE_ADMIN);
  // A sanitized engine answers a new connection's call several times slower.
  const auto run = PythonClient::Run("engine/rpc_flood_client.py",
                                     {"table", std::to_string(engine.port()), key, kSanitized ? "45" : "15"}, 150s);
  ExpectPassed(run, engine);
  EXPECT_TRUE(engine.WaitForLog("connection(s) idle longest closed for newer ones, with 1024 connections open", 15s))
      << engine.Log();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

}  // namespace rpc_listener_flood_process_test
