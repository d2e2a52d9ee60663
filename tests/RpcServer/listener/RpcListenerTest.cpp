// The RPC listener with the engine's access control against a real gRPC
// server on loopback: roles against permissions, bad credentials, safe mode,
// the local socket, TLS with openssl-made certificates replaced while running
// and a TLS handshake left unfinished, the two-phase port move and a port in
// use.

#include "support/FreePort.h"
#include "support/HeldPort.h"
#include "support/TempFolder.h"
#include "RpcServer/listener/RpcListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <optional>
#include <map>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/support/server_interceptor.h>
#include <gtest/gtest.h>

#include "auth/ActiveRpcStreams.h"
#include "auth/CertificateStore.h"
#include "auth/GrpcAuth.h"
#include "auth/GuardedTestService.h"
#include "auth/StreamPartners.h"
#include "auth/TestCertificates.h"
#include "grpc_health_v1.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using orvex::AuthMode;
using orvex::AuthRole;
using orvex::GrpcAuth;
using orvex_test::GuardedService;
using orvex_test::Ping;
namespace fs = std::filesystem;

using UnaryMethod = grpc::Status (GuardedService::Stub::*)(grpc::ClientContext*, const Ping&, Ping*);

struct MethodColumn {
  const char* name;
  UnaryMethod method;
};

const std::vector<MethodColumn> kColumns = {
    {"View", &GuardedService::Stub::View},           {"Operate", &GuardedService::Stub::Operate},
    {"Configure", &GuardedService::Stub::Configure}, {"Administer", &GuardedService::Stub::Administer},
    {"Peer", &GuardedService::Stub::Peer},           {"Public", &GuardedService::Stub::Public},
    {"KeyExchange", &GuardedService::Stub::KeyExchange}, {"Undeclared", &GuardedService::Stub::Undeclared},
};

// A port that is free at the moment of asking.
using orvex::testing::FreePort;

grpc::Status Call(GuardedService::Stub& stub, UnaryMethod method, const std::vector<std::string>& authorization,
                  Ping* reply = nullptr) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 5s);
  for (const auto& value : authorization) context.AddMetadata("authorization", value);
  Ping request, ignored;
  return (stub.*method)(&context, request, reply ? reply : &ignored);
}

std::shared_ptr<grpc::Channel> InsecureChannel(const std::string& target) {
  return grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
}

std::shared_ptr<grpc::Channel> TlsChannel(int port, const std::string& root_pem, const std::string& key_pem = {},
                                          const std::string& cert_pem = {}) {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = root_pem;
  options.pem_private_key = key_pem;
  options.pem_cert_chain = cert_pem;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(options), args);
}

class RpcListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::EnableDefaultHealthCheckService(true);
    data_ = temp_.path();
    LoadAuth(AuthMode::Required);
  }

  void TearDown() override {
    listener_.reset();
    // The engine-wide authority outlives this fixture, and later suites reload
    // it: it must keep nothing that reads the fixture.
    LoadAuth(AuthMode::Required, false);
  }

  void LoadAuth(AuthMode mode, bool fixtureCa = true) {
    GrpcAuth::Setup setup;
    setup.auth_folder = data_ / "auth";
    setup.partner_folder = data_ / "stream_partners";
    setup.mode = mode;
    if (fixtureCa) setup.ca_cert_file = [this] { return settings_.ca_cert_file; };
    GrpcAuth::Instance().Load(setup);
  }

  RpcListener::Outcome StartListener(int port, const std::string& socket = {}, const std::string& reason = {},
                                     std::chrono::milliseconds handshake = 10s,
                                     std::function<std::string(int)> listen_address = {}) {
    RpcListener::Options options;
    options.listen_address = std::move(listen_address);
    options.settings = [this] { return settings_; };
    options.safe_mode_reason = reason;
    options.certificate_refresh_seconds = 1;
    options.frame_gate.handshake = handshake;
    listener_ = std::make_unique<RpcListener>(std::vector<grpc::Service*>{&service_}, options);
    return listener_->Start(port, socket);
  }

  std::unique_ptr<GuardedService::Stub> TcpStub(int port) {
    return GuardedService::NewStub(InsecureChannel("127.0.0.1:" + std::to_string(port)));
  }

  std::string Bearer(AuthRole role) {
    auto created = GrpcAuth::Instance().CreateKey(orvex::RoleName(role), role, 0);
    EXPECT_TRUE(created.error.empty()) << created.error;
    return "Bearer " + created.api_key;
  }

  // Makes a CA and a server certificate for localhost and points the settings at them.
  void UseServerCertificate(orvex::testing::TestCertificates& certs, const std::string& ca) {
    certs.MakeLeaf("server", ca, "DNS:localhost,IP:127.0.0.1", "5E01");
    settings_.certificate_file = certs.Pem("server").string();
    settings_.private_key_file = certs.Key("server").string();
  }

  orvex::testing::TempFolder temp_;
  fs::path data_;
  RpcListenerSettings settings_;
  orvex::testing::GuardedTestService service_;
  std::unique_ptr<RpcListener> listener_;
};

TEST_F(RpcListenerTest, EachRoleAgainstEachPermission) {
  int port = FreePort();
  ASSERT_EQ(StartListener(port).code, 0);
  EXPECT_FALSE(listener_->Tls());
  auto stub = TcpStub(port);

  // Codes per caller for View, Operate, Configure, Administer, Peer, Public,
  // KeyExchange (PEER or STREAM_KEY_EXCHANGE), Undeclared; required mode.
  struct Row {
    const char* caller;
    std::optional<AuthRole> role;
    std::vector<int> codes;
  };
  const std::vector<Row> table = {
      {"anonymous", std::nullopt, {16, 16, 16, 16, 16, 0, 16, 16}},
      {"viewer", AuthRole::kViewer, {0, 7, 7, 7, 7, 0, 7, 7}},
      {"operator", AuthRole::kOperator, {0, 0, 7, 7, 7, 0, 7, 7}},
      {"engineer", AuthRole::kEngineer, {0, 0, 0, 7, 7, 0, 7, 7}},
      {"admin", AuthRole::kAdmin, {0, 0, 0, 0, 7, 0, 7, 7}},
  };
  for (const auto& row : table) {
    std::vector<std::string> authorization;
    if (row.role) authorization.push_back(Bearer(*row.role));
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
      grpc::Status status = Call(*stub, kColumns[i].method, authorization);
      EXPECT_EQ(status.error_code(), row.codes[i]) << row.caller << " calling " << kColumns[i].name << ": "
                                                  << status.error_message();
    }
  }
  // The refusal sentences name what was needed and what the caller holds.
  grpc::Status viewer = Call(*stub, &GuardedService::Stub::Configure, {Bearer(AuthRole::kViewer)});
  EXPECT_EQ(viewer.error_message(), "needs CONFIGURE; this credential's role is viewer");
  grpc::Status admin = Call(*stub, &GuardedService::Stub::KeyExchange, {Bearer(AuthRole::kAdmin)});
  EXPECT_EQ(admin.error_message(), "needs PEER or STREAM_KEY_EXCHANGE; this credential's role is admin");
  grpc::Status none = Call(*stub, &GuardedService::Stub::View, {});
  EXPECT_EQ(none.error_message(),
            "this core requires a credential (authorization: Bearer ox_..., or a client certificate)");
  // The handler sees the same caller that the check admitted.
  Ping reply;
  ASSERT_TRUE(Call(*stub, &GuardedService::Stub::WhoAmI, {Bearer(AuthRole::kOperator)}, &reply).ok());
  EXPECT_EQ(reply.text(), "operator");
  EXPECT_EQ(reply.count(), static_cast<int>(AuthRole::kOperator));
}

TEST_F(RpcListenerTest, MissingMalformedUnknownAndRevokedKeysAreRefused) {
  int port = FreePort();
  ASSERT_EQ(StartListener(port).code, 0);
  auto stub = TcpStub(port);
  std::string good = Bearer(AuthRole::kAdmin);
  auto id = good.substr(10, 16);
  std::string viewer = Bearer(AuthRole::kViewer);

  auto revoked_key = GrpcAuth::Instance().CreateKey("old", AuthRole::kAdmin, 0);
  ASSERT_TRUE(GrpcAuth::Instance().Revoke(revoked_key.record.id));

  struct Case {
    const char* what;
    std::vector<std::string> authorization;
    std::string sentence;
  };
  const std::string invalid = "invalid or revoked credential";
  const std::vector<Case> cases = {
      {"missing", {}, "this core requires a credential (authorization: Bearer ox_..., or a client certificate)"},
      {"not a bearer value", {"Basic dXNlcjpwYXNz"}, invalid},
      {"prefix without a dot", {"Bearer ox_" + id}, invalid},
      {"unknown id", {"Bearer ox_0000000000000000.abc"}, invalid},
      {"wrong secret", {"Bearer ox_" + id + ".wrong"}, invalid},
      {"revoked", {"Bearer " + revoked_key.api_key}, invalid},
      // The check and the handler must read the same credential: two values
      // are refused instead of checking one and handing the other on.
      {"two values", {viewer, good}, "several authorization values were sent; send exactly one credential"},
  };
  uint64_t bad_before = GrpcAuth::Instance().bad_credential_count();
  for (const auto& c : cases) {
    int handled = service_.handled.load();
    grpc::Status status = Call(*stub, &GuardedService::Stub::Administer, c.authorization);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED) << c.what;
    EXPECT_EQ(status.error_message(), c.sentence) << c.what;
    EXPECT_EQ(service_.handled.load(), handled) << c.what << " reached the handler";
  }
  EXPECT_EQ(GrpcAuth::Instance().bad_credential_count() - bad_before, 5u);
  // The good key still works, also joined with a bad one by ", ".
  EXPECT_TRUE(Call(*stub, &GuardedService::Stub::Administer, {good}).ok());
  EXPECT_TRUE(Call(*stub, &GuardedService::Stub::Administer, {"Bearer ox_0000000000000000.x, " + good}).ok());
  // A bad credential on a PUBLIC method is allowed and not counted.
  uint64_t bad = GrpcAuth::Instance().bad_credential_count();
  EXPECT_TRUE(Call(*stub, &GuardedService::Stub::Public, {"garbage"}).ok());
  EXPECT_EQ(GrpcAuth::Instance().bad_credential_count(), bad);
  // Several values are refused only where a credential is checked: not on a
  // PUBLIC method, and not at all with the mode off.
  EXPECT_TRUE(Call(*stub, &GuardedService::Stub::Public, {viewer, good}).ok());
  LoadAuth(AuthMode::Off);
  int handled = service_.handled.load();
  EXPECT_TRUE(Call(*stub, &GuardedService::Stub::Administer, {viewer, good}).ok());
  EXPECT_EQ(service_.handled.load(), handled + 1);
  LoadAuth(AuthMode::Permissive);
  EXPECT_EQ(Call(*stub, &GuardedService::Stub::View, {viewer, good}).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
}

// A connection of its own: channels to one target otherwise share theirs.
std::shared_ptr<grpc::Channel> OwnConnection(int port, const std::string& tls_roots) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::string target = "127.0.0.1:" + std::to_string(port);
  if (tls_roots.empty()) return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = tls_roots;
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel(target, grpc::SslCredentials(options), args);
}

// The access control's steady clock, moved by the test, for its lifetime.
struct ThrottleClock {
  ThrottleClock() {
    const auto origin = std::chrono::steady_clock::time_point() + 1000h;
    GrpcAuth::Instance().SetClock({{}, [this, origin] { return origin + std::chrono::milliseconds(steady_ms.load()); }});
  }
  ~ThrottleClock() { GrpcAuth::Instance().SetClock({}); }
  std::atomic<int64_t> steady_ms{0};
};

// A connection that keeps presenting wrong keys is shut out for a doubling
// window and refused before its credential is read, on both processors;
// another connection with the right key, and calls without a credential, are
// served meanwhile, and a valid key after the window clears the connection.
TEST_F(RpcListenerTest, WrongKeysShutTheirConnectionOutWhileOthersAreServed) {
  ThrottleClock clock;
  std::atomic<int64_t>& steady_ms = clock.steady_ms;
  orvex::testing::TestCertificates certs;
  certs.MakeCa("ca");

  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "insecure");
    if (tls) UseServerCertificate(certs, "ca");
    int port = FreePort();
    ASSERT_EQ(StartListener(port).code, 0);
    ASSERT_EQ(listener_->Tls(), tls);
    const std::string roots = tls ? certs.PemText("ca") : std::string();
    auto guesser = GuardedService::NewStub(OwnConnection(port, roots));
    auto other = GuardedService::NewStub(OwnConnection(port, roots));
    const std::string good = Bearer(AuthRole::kAdmin);
    const std::string wrong = "Bearer ox_" + good.substr(10, 16) + ".wrong";
    const unsigned free_failures = GrpcAuth::Instance().credential_throttle().policy().free_failures;

    for (unsigned i = 0; i <= free_failures; ++i) {
      grpc::Status status = Call(*guesser, &GuardedService::Stub::Administer, {wrong});
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED) << "failure " << i + 1;
      EXPECT_EQ(status.error_message(), "invalid or revoked credential");
    }
    uint64_t bad = GrpcAuth::Instance().bad_credential_count();
    int handled = service_.handled.load();
    const std::string shut_out = "too many failed credentials on this connection; retry in 1 s";
    for (const auto& key : {wrong, good}) {
      grpc::Status status = Call(*guesser, &GuardedService::Stub::Administer, {key});
      EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
      EXPECT_EQ(status.error_message(), shut_out);
    }
    EXPECT_EQ(Call(*guesser, &GuardedService::Stub::Public, {wrong}).error_code(),
              grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(GrpcAuth::Instance().bad_credential_count(), bad) << "a shut-out check reads no credential";
    EXPECT_EQ(service_.handled.load(), handled);
    // A call without a credential is never throttled; another connection with
    // the right key is served at once.
    EXPECT_TRUE(Call(*guesser, &GuardedService::Stub::Public, {}).ok());
    EXPECT_TRUE(Call(*other, &GuardedService::Stub::Administer, {good}).ok());

    // After the window the right key is read again and clears the connection:
    // its free failures start afresh.
    steady_ms += 1000;
    EXPECT_TRUE(Call(*guesser, &GuardedService::Stub::Administer, {good}).ok());
    for (unsigned i = 0; i < free_failures; ++i) {
      EXPECT_EQ(Call(*guesser, &GuardedService::Stub::Administer, {wrong}).error_code(),
                grpc::StatusCode::UNAUTHENTICATED);
    }
    EXPECT_TRUE(Call(*guesser, &GuardedService::Stub::Administer, {good}).ok());
    listener_.reset();
  }
}

// Reconnecting buys a guesser no new guesses: wrong keys count for the
// connection's address too, and once the address's budget is spent each of
// its connections that has not proved a key is refused before its key is
// read (a call without a key is still served), while a connection of the
// same address that proved its key goes on; the window doubles as for a
// connection.
TEST_F(RpcListenerTest, WrongKeysFromReconnectingConnectionsShutTheirAddressOut) {
  ThrottleClock clock;
  std::atomic<int64_t>& steady_ms = clock.steady_ms;
  orvex::testing::TestCertificates certs;
  certs.MakeCa("ca");
  const unsigned budget = GrpcAuth::AddressThrottlePolicy().free_failures;

  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "insecure");
    LoadAuth(AuthMode::Required);
    if (tls) UseServerCertificate(certs, "ca");
    int port = FreePort();
    ASSERT_EQ(StartListener(port).code, 0);
    ASSERT_EQ(listener_->Tls(), tls);
    const std::string roots = tls ? certs.PemText("ca") : std::string();
    const std::string good = Bearer(AuthRole::kAdmin);
    const std::string wrong = "Bearer ox_" + good.substr(10, 16) + ".wrong";
    auto console = GuardedService::NewStub(OwnConnection(port, roots));
    ASSERT_TRUE(Call(*console, &GuardedService::Stub::Administer, {good}).ok());

    unsigned read = 0;
    int connections = 0;
    grpc::Status refusal;
    while (connections < 20 && refusal.ok()) {
      auto guesser = GuardedService::NewStub(OwnConnection(port, roots));
      ++connections;
      for (;;) {
        grpc::Status status = Call(*guesser, &GuardedService::Stub::Administer, {wrong});
        if (status.error_code() != grpc::StatusCode::UNAUTHENTICATED) {
          if (status.error_message().find("address") != std::string::npos) refusal = status;
          break;
        }
        ++read;
      }
    }
    // The budget and the failure that opened the window, over four connections.
    EXPECT_EQ(read, budget + 1);
    EXPECT_EQ(connections, 4);
    EXPECT_EQ(refusal.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(refusal.error_message(), "too many failed credentials from this address; retry in 1 s");
    const int handled = service_.handled.load();
    auto newcomer = GuardedService::NewStub(OwnConnection(port, roots));
    EXPECT_EQ(Call(*newcomer, &GuardedService::Stub::Administer, {good}).error_message(),
              "too many failed credentials from this address; retry in 1 s");
    EXPECT_EQ(service_.handled.load(), handled);
    EXPECT_TRUE(Call(*newcomer, &GuardedService::Stub::Public, {}).ok());
    EXPECT_TRUE(Call(*console, &GuardedService::Stub::Administer, {good}).ok());

    // The window's end lets one more guess be read, which doubles it.
    steady_ms += 1000;
    auto late = GuardedService::NewStub(OwnConnection(port, roots));
    EXPECT_EQ(Call(*late, &GuardedService::Stub::Administer, {wrong}).error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(Call(*late, &GuardedService::Stub::Administer, {good}).error_message(),
              "too many failed credentials from this address; retry in 2 s");
    steady_ms += 2000;
    EXPECT_TRUE(Call(*newcomer, &GuardedService::Stub::Administer, {good}).ok());
    listener_.reset();
  }
}

TEST_F(RpcListenerTest, SafeModeRefusesAllButTheRepairMethods) {
  int port = FreePort();
  ASSERT_EQ(StartListener(port, {}, "settings could not be loaded").code, 0);
  auto channel = InsecureChannel("127.0.0.1:" + std::to_string(port));
  auto stub = GuardedService::NewStub(channel);
  std::string admin = Bearer(AuthRole::kAdmin);

  grpc::Status refused = Call(*stub, &GuardedService::Stub::View, {admin});
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error_message(), "Orvex Core is in safe mode: settings could not be loaded");
  // A call the check already refused keeps its own code and sentence.
  grpc::Status anonymous = Call(*stub, &GuardedService::Stub::View, {});
  EXPECT_EQ(anonymous.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // The health service stays open (and its ByteBuffer messages pass the interceptors).
  auto health = grpc::GenericStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::ByteBuffer request, response;
  grpc::Slice empty("");
  request = grpc::ByteBuffer(&empty, 1);
  grpc::Status status;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  // Debian's gRPC hands the callback to its own thread by locks ThreadSanitizer
  // does not see: this pair orders what was made here before the callback's use.
  std::atomic<bool> made{false};
  made.store(true, std::memory_order_release);
  health.UnaryCall(&context, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &request, &response,
                   [&](grpc::Status s) {
                     (void)made.load(std::memory_order_acquire);
                     std::lock_guard<std::mutex> lock(mutex);
                     status = s;
                     finished = true;
                     done.notify_all();
                   });
  std::unique_lock<std::mutex> lock(mutex);
  done.wait(lock, [&] { return finished; });
  EXPECT_TRUE(status.ok()) << status.error_message();
}

TEST_F(RpcListenerTest, LocalSocketCallersAreAdministratorsAndOthersCannotConnect) {
  int port = FreePort();
  std::string socket = (data_ / "grpc.sock").string();
  ASSERT_EQ(StartListener(port, socket).code, 0);

  struct stat info {};
  ASSERT_EQ(::stat(socket.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the socket must be owner-only";
  for (const auto& entry : fs::directory_iterator(data_)) {
    EXPECT_EQ(entry.path().filename().string().rfind(".gs", 0), std::string::npos) << entry.path();
  }

  auto channel = InsecureChannel("unix:" + socket);
  auto stub = GuardedService::NewStub(channel);
  // Required mode, no credential, a method that declares no permission: allowed.
  EXPECT_TRUE(Call(*stub, &GuardedService::Stub::Undeclared, {}).ok());
  EXPECT_TRUE(Call(*stub, &GuardedService::Stub::Administer, {}).ok());
  Ping reply;
  ASSERT_TRUE(Call(*stub, &GuardedService::Stub::WhoAmI, {"Bearer ox_junk.junk"}, &reply).ok());
  EXPECT_EQ(reply.text(), "local socket");
  EXPECT_EQ(reply.count(), static_cast<int>(AuthRole::kAdmin));

  // An open stream over the socket is listed with its caller; unary calls are not.
  grpc::ClientContext context;
  Ping request;
  request.set_count(3);
  auto reader = stub->Watch(&context, request);
  Ping message;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader->Read(&message));
  auto streams = orvex::ActiveRpcStreams::Instance().List();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]->method, "/orvex_test.GuardedService/Watch");
  EXPECT_EQ(streams[0]->type, orvex::RpcStreamType::kServerStreaming);
  EXPECT_EQ(streams[0]->messages_received.load(), 1u);
  EXPECT_EQ(streams[0]->messages_sent.load(), 3u);
  EXPECT_EQ(streams[0]->Caller().name, "local socket");
  EXPECT_EQ(orvex::ParseRpcPeer(streams[0]->Peer()).transport, "unix");
  context.TryCancel();
  reader->Finish();
  for (int i = 0; i < 100 && !orvex::ActiveRpcStreams::Instance().List().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(orvex::ActiveRpcStreams::Instance().List().empty());
}

TEST_F(RpcListenerTest, LocalSocketCallsPassTheProcessorToo) {
  // Safe mode refuses on the socket as well: the processor runs there.
  std::string socket = (data_ / "grpc.sock").string();
  ASSERT_EQ(StartListener(FreePort(), socket, "repair me").code, 0);
  auto stub = GuardedService::NewStub(InsecureChannel("unix:" + socket));
  grpc::Status status = Call(*stub, &GuardedService::Stub::View, {});
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "Orvex Core is in safe mode: repair me");
  EXPECT_EQ(service_.handled.load(), 0);
}

// Records the order in which the listener's interceptor slots see a call.
class RecordingInterceptorFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  RecordingInterceptorFactory(std::string name, std::vector<std::string>* order, std::mutex* mutex)
      : name_(std::move(name)), order_(order), mutex_(mutex) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    return new Recorder(name_ + " " + info->method(), order_, mutex_);
  }

 private:
  class Recorder : public grpc::experimental::Interceptor {
   public:
    Recorder(std::string name, std::vector<std::string>* order, std::mutex* mutex)
        : name_(std::move(name)), order_(order), mutex_(mutex) {}
    void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
      // Send hooks run in slot order (receive hooks run in reverse).
      if (methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_STATUS)) {
        std::lock_guard<std::mutex> lock(*mutex_);
        order_->push_back(name_);
      }
      methods->Proceed();
    }

   private:
    std::string name_;
    std::vector<std::string>* order_;
    std::mutex* mutex_;
  };
  std::string name_;
  std::vector<std::string>* order_;
  std::mutex* mutex_;
};

TEST_F(RpcListenerTest, InterceptorSlotsRunInOrderOnEveryServer) {
  std::vector<std::string> order;
  std::mutex mutex;
  RpcListener::Options options;
  options.settings = [this] { return settings_; };
  options.config_change_interceptor = [&] { return std::make_unique<RecordingInterceptorFactory>("config", &order, &mutex); };
  options.secret_redaction_interceptor = [&] {
    return std::make_unique<RecordingInterceptorFactory>("redaction", &order, &mutex);
  };
  listener_ = std::make_unique<RpcListener>(std::vector<grpc::Service*>{&service_}, options);
  std::string socket = (data_ / "grpc.sock").string();
  int port = FreePort();
  ASSERT_EQ(listener_->Start(port, socket).code, 0);
  EXPECT_TRUE(Call(*GuardedService::NewStub(InsecureChannel("unix:" + socket)), &GuardedService::Stub::View, {}).ok());
  EXPECT_TRUE(Call(*TcpStub(port), &GuardedService::Stub::Public, {}).ok());
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"config /orvex_test.GuardedService/View",
                                             "redaction /orvex_test.GuardedService/View",
                                             "config /orvex_test.GuardedService/Public",
                                             "redaction /orvex_test.GuardedService/Public"}));
}

TEST_F(RpcListenerTest, TlsWithClientCertificatesAndRevocation) {
  orvex::testing::TestCertificates certs;
  certs.MakeCa("ca");
  certs.MakeCa("partner");
  UseServerCertificate(certs, "ca");
  settings_.ca_cert_file = certs.Pem("ca").string();
  GrpcAuth::Instance().ReloadOwnCa();
  certs.MakeLeaf("core", "ca", "URI:urn:orvex:core:c0ffee", "A1");
  certs.MakeLeaf("admin", "ca", "URI:urn:orvex:core:,URI:urn:orvex:admin:ad01", "A2");
  certs.MakeLeaf("partnercore", "partner", "URI:urn:orvex:core:beef", "A3");
  certs.MakeLeaf("revoked", "ca", "URI:urn:orvex:admin:ad02", "A4");
  ASSERT_TRUE(orvex::StreamPartners::Instance().Set({certs.PemText("partner")}).empty());

  int port = FreePort();
  ASSERT_EQ(StartListener(port).code, 0);
  EXPECT_TRUE(listener_->Tls());
  EXPECT_TRUE(GrpcAuth::Instance().tls());
  EXPECT_TRUE(GrpcAuth::Instance().client_certificates());
  ASSERT_TRUE(GrpcAuth::Instance().RevokeCertificate("00:a4", "lost laptop").empty());

  const std::string roots = certs.PemText("ca");
  struct Row {
    const char* who;
    std::vector<int> codes;  // View, Operate, Configure, Administer, Peer, Public, KeyExchange, Undeclared
    const char* name;
  };
  const std::map<std::string, Row> table = {
      {"core", {"core", {7, 7, 7, 7, 0, 0, 0, 7}, "core c0ffee"}},
      {"admin", {"admin", {0, 0, 0, 0, 7, 0, 7, 7}, "admin ad01"}},
      {"partnercore", {"stream partner", {7, 7, 7, 7, 7, 0, 0, 7}, "stream partner core beef"}},
      {"revoked", {"revoked admin", {16, 16, 16, 16, 16, 0, 16, 16}, ""}},
  };
  for (const auto& [leaf, row] : table) {
    auto stub = GuardedService::NewStub(TlsChannel(port, roots, certs.KeyText(leaf), certs.PemText(leaf)));
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
      grpc::Status status = Call(*stub, kColumns[i].method, {});
      EXPECT_EQ(status.error_code(), row.codes[i]) << row.who << " calling " << kColumns[i].name << ": "
                                                  << status.error_message();
    }
    Ping reply;
    ASSERT_TRUE(Call(*stub, &GuardedService::Stub::WhoAmI, {}, &reply).ok());
    EXPECT_EQ(reply.text(), row.name) << row.who;
  }
  auto revoked = GuardedService::NewStub(TlsChannel(port, roots, certs.KeyText("revoked"), certs.PemText("revoked")));
  EXPECT_EQ(Call(*revoked, &GuardedService::Stub::View, {}).error_message(), "invalid or revoked credential");
  // With an API key as well, the key decides and the certificate is not looked at.
  auto core = GuardedService::NewStub(TlsChannel(port, roots, certs.KeyText("core"), certs.PemText("core")));
  EXPECT_TRUE(Call(*core, &GuardedService::Stub::Configure, {Bearer(AuthRole::kEngineer)}).ok());
  // No client certificate at all: requested, not required.
  auto plain = GuardedService::NewStub(TlsChannel(port, roots));
  EXPECT_TRUE(Call(*plain, &GuardedService::Stub::Public, {}).ok());
  EXPECT_EQ(Call(*plain, &GuardedService::Stub::View, {}).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // The client-roots bundle holds the CA file and the partner CA.
  auto bundle = orvex::testing::ReadText(data_ / "stream_partners" / "client_roots.bundle");
  EXPECT_NE(bundle.find(certs.PemText("ca")), std::string::npos);
  ASSERT_TRUE(orvex::StreamPartners::Instance().Set({}).empty());
}

TEST_F(RpcListenerTest, ReplacedCertificateFilesArePickedUpWhileRunning) {
  orvex::testing::TestCertificates certs;
  certs.MakeCa("first");
  certs.MakeCa("second");
  UseServerCertificate(certs, "first");
  int port = FreePort();
  ASSERT_EQ(StartListener(port).code, 0);
  ASSERT_TRUE(listener_->Tls());
  EXPECT_FALSE(GrpcAuth::Instance().client_certificates()) << "no CA bundle: client certificates not requested";
  auto first = GuardedService::NewStub(TlsChannel(port, certs.PemText("first")));
  EXPECT_TRUE(Call(*first, &GuardedService::Stub::Public, {}).ok());

  // New material signed by the second CA replaces the files in place.
  certs.MakeLeaf("next", "second", "DNS:localhost,IP:127.0.0.1", "5E02");
  orvex::testing::WriteText(certs.folder() / "server.key.new", certs.KeyText("next"));
  orvex::testing::WriteText(certs.folder() / "server.pem.new", certs.PemText("next"));
  fs::rename(certs.folder() / "server.key.new", certs.Key("server"));
  fs::rename(certs.folder() / "server.pem.new", certs.Pem("server"));

  bool picked_up = false;
  auto deadline = std::chrono::steady_clock::now() + 6s;
  while (!picked_up && std::chrono::steady_clock::now() < deadline) {
    auto second = GuardedService::NewStub(TlsChannel(port, certs.PemText("second")));
    picked_up = Call(*second, &GuardedService::Stub::Public, {}).ok();
    if (!picked_up) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(picked_up) << "the replaced certificate was not served";
}

// A TLS connection that does not finish its handshake in time is closed by
// the engine, whatever it sent of it; a client beside it is served.
TEST_F(RpcListenerTest, AnUnfinishedTlsHandshakeIsClosedInTime) {
  orvex::testing::TestCertificates certs;
  certs.MakeCa("ca");
  UseServerCertificate(certs, "ca");
  const int port = FreePort();
  ASSERT_EQ(StartListener(port, {}, {}, 300ms).code, 0);
  ASSERT_TRUE(listener_->Tls());
  struct Case {
    const char* name;
    std::string sent;
  };
  // The start of a ClientHello record: type 22, version 3.1, a length of 512.
  const std::vector<Case> cases = {{"nothing", ""},
                                   {"part of a ClientHello", std::string("\x16\x03\x01\x02\x00\x01", 6)}};
  for (const Case& each : cases) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target), 0) << each.name;
    if (!each.sent.empty()) {
      ASSERT_EQ(::send(fd, each.sent.data(), each.sent.size(), 0), ssize_t(each.sent.size()));
    }
    const auto opened = std::chrono::steady_clock::now();
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    const auto took = std::chrono::steady_clock::now() - opened;
    EXPECT_EQ(got, 0) << each.name << ": the connection was not closed";
    EXPECT_LT(took, 3s) << each.name;
    ::close(fd);
    auto beside = GuardedService::NewStub(TlsChannel(port, certs.PemText("ca")));
    EXPECT_TRUE(Call(*beside, &GuardedService::Stub::Public, {}).ok()) << each.name;
  }
}

// A certificate that cannot be read serves insecure: a file that is not
// there, a named pipe nobody writes (read without waiting on it) and a file
// larger than any certificate (read no further than the limit).
TEST_F(RpcListenerTest, UnreadableCertificateFallsBackToInsecure) {
  const fs::path pipe = data_ / "pipe.pem";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path huge = data_ / "huge.pem";
  orvex::testing::WriteText(huge, std::string(orvex::CertificateStore::kMaxFileBytes + 1, 'A'));
  for (const fs::path& certificate : {data_ / "missing.pem", pipe, huge}) {
    SCOPED_TRACE(certificate.filename().string());
    settings_.certificate_file = certificate.string();
    settings_.private_key_file = (data_ / "missing.key").string();
    int port = FreePort();
    auto started = std::async(std::launch::async, [&] { return StartListener(port); });
    if (started.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the start waits on the file";
      std::quick_exit(1);  // the reader can never end
    }
    ASSERT_EQ(started.get().code, 0);
    EXPECT_FALSE(listener_->Tls());
    EXPECT_FALSE(GrpcAuth::Instance().tls());
    EXPECT_TRUE(Call(*TcpStub(port), &GuardedService::Stub::Public, {}).ok());
    listener_.reset();
  }
}

// Files that are there but make no TLS context open nothing, and the
// outcome says which file and why, OpenSSL's reason where it gave one. (A CA
// file that holds no certificate is damaged: it verifies no client, as one
// that cannot be read, and the port serves callers without a certificate.)
TEST_F(RpcListenerTest, CertificateFilesThatMakeNoContextSayWhy) {
  orvex::testing::TestCertificates certs;
  certs.MakeCa("ca");
  certs.MakeLeaf("server", "ca", "DNS:localhost,IP:127.0.0.1", "5E02");
  const fs::path garbage = data_ / "garbage.pem";
  orvex::testing::WriteText(garbage, "not a certificate\n");
  const std::string prefix = "gRPC TLS: the certificate files make no usable TLS context: ";
  struct Case {
    const char* name;
    fs::path certificate, key, roots;
    std::string message;  // the whole text, or its start when it ends in ": "
  };
  const Case cases[] = {
      {"no certificate", garbage, certs.Key("server"), {}, prefix + "the certificate file holds no certificate: "},
      {"another key", certs.Pem("server"), certs.Key("ca"), {}, prefix + "the private key does not match: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.certificate_file = c.certificate.string();
    settings_.private_key_file = c.key.string();
    settings_.ca_cert_file = c.roots.string();
    const int port = FreePort();
    const RpcListener::Outcome started = StartListener(port);
    EXPECT_EQ(started.code, 4);
    if (c.message.ends_with(": ")) {
      EXPECT_EQ(started.message.rfind(c.message, 0), 0u) << started.message;
      EXPECT_GT(started.message.size(), c.message.size()) << "OpenSSL's reason is missing";
    } else {
      EXPECT_EQ(started.message, c.message);
    }
    std::string error;
    EXPECT_FALSE(RpcListener::Reachable(port, true, 200, error));
    listener_.reset();
  }
}

// What the health service answers follows the holds on every server: the
// port and the local socket opened while held, a port prepared later, and
// all of them once the last of two overlapping holds is let go.
TEST_F(RpcListenerTest, EveryServerAnswersTheHealthLastSet) {
  using grpc::health::v1::HealthCheckResponse;
  const auto health = [](const std::string& target) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    HealthCheckResponse response;
    const grpc::Status status = grpc::health::v1::Health::NewStub(InsecureChannel(target))->Check(&context, {}, &response);
    return status.ok() ? response.status() : HealthCheckResponse::UNKNOWN;
  };
  const int port = FreePort();
  const std::string socket = (data_ / "grpc.sock").string();
  listener_ = std::make_unique<RpcListener>(std::vector<grpc::Service*>{&service_}, RpcListener::Options{});
  listener_->HoldServing(true);
  ASSERT_EQ(listener_->Start(port, socket).code, 0);
  const int moved = FreePort();
  ASSERT_EQ(listener_->Prepare(moved).code, 0);
  const std::vector<std::string> targets = {"127.0.0.1:" + std::to_string(port), "unix:" + socket,
                                            "127.0.0.1:" + std::to_string(moved)};
  for (const std::string& target : targets) EXPECT_EQ(health(target), HealthCheckResponse::NOT_SERVING) << target;
  // A second hold taken before the first is let go keeps every server held.
  listener_->HoldServing(true);
  listener_->HoldServing(false);
  for (const std::string& target : targets) EXPECT_EQ(health(target), HealthCheckResponse::NOT_SERVING) << target;
  listener_->HoldServing(false);
  for (const std::string& target : targets) EXPECT_EQ(health(target), HealthCheckResponse::SERVING) << target;
  listener_->Abort();
}

TEST_F(RpcListenerTest, PortMoveSequences) {
  int old_port = FreePort();
  ASSERT_EQ(StartListener(old_port).code, 0);
  std::string admin = Bearer(AuthRole::kAdmin);

  EXPECT_EQ(listener_->Prepare(old_port).code, 1);
  auto outside = listener_->Prepare(70000);
  EXPECT_EQ(outside.code, 1);
  EXPECT_EQ(outside.message, "rpc_port 70000 is outside 1-65535");

  // Prepare, then Abort: the listener stays on its port and can prepare again.
  int abandoned = FreePort();
  ASSERT_EQ(listener_->Prepare(abandoned).code, 0);
  auto second = listener_->Prepare(FreePort());
  EXPECT_EQ(second.code, 3);
  EXPECT_EQ(second.message, "another rpc_port change is still in progress");
  listener_->Abort();
  listener_->JoinRetire();
  std::string error;
  EXPECT_FALSE(RpcListener::Reachable(abandoned, false, 300, error));
  EXPECT_EQ(listener_->port(), old_port);

  // Prepare, Commit: both ports serve until the old one is retired after the grace.
  int new_port = FreePort();
  ASSERT_EQ(listener_->Prepare(new_port).code, 0);
  EXPECT_TRUE(Call(*TcpStub(new_port), &GuardedService::Stub::Administer, {admin}).ok());
  EXPECT_TRUE(Call(*TcpStub(old_port), &GuardedService::Stub::Administer, {admin}).ok());
  // A stream open on the old port keeps it closing for the whole grace time.
  grpc::ClientContext open_call;
  Ping watch;
  watch.set_count(1);
  open_call.AddMetadata("authorization", admin);
  auto old_stub = TcpStub(old_port);
  auto reader = old_stub->Watch(&open_call, watch);
  Ping first;
  ASSERT_TRUE(reader->Read(&first));
  std::promise<std::pair<int, int>> moved;
  listener_->Commit([&](int from, int to) { moved.set_value({from, to}); }, 300);
  EXPECT_EQ(listener_->port(), new_port);
  auto ports = moved.get_future().get();
  EXPECT_EQ(ports.first, old_port);
  EXPECT_EQ(ports.second, new_port);
  EXPECT_EQ(listener_->Prepare(FreePort()).code, 3) << "a move is refused while the old port retires";
  listener_->Abort();  // nothing is pending: the retiring move stays in progress
  EXPECT_EQ(listener_->Prepare(FreePort()).code, 3);
  // The old port stops taking new calls once its shutdown has begun (the
  // retire thread begins it right after the completion callback).
  bool refused = false;
  for (int attempt = 0; attempt < 40 && !refused; ++attempt) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 50ms);
    Ping request, reply;
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto fresh = GuardedService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(old_port), grpc::InsecureChannelCredentials(), args));
    refused = !fresh->Public(&context, request, &reply).ok();
  }
  EXPECT_TRUE(refused) << "the closing port kept taking new calls";
  listener_->JoinRetire();
  EXPECT_FALSE(reader->Read(&first));
  EXPECT_FALSE(reader->Finish().ok()) << "the call still open after the grace is ended";
  EXPECT_FALSE(RpcListener::Reachable(old_port, false, 300, error));
  EXPECT_EQ(error, "no connection to 127.0.0.1:" + std::to_string(old_port) + " within 300 ms");
  EXPECT_TRUE(Call(*TcpStub(new_port), &GuardedService::Stub::Administer, {admin}).ok());

  // Shutdown while a move is prepared closes the pending server too.
  ASSERT_EQ(listener_->Prepare(FreePort()).code, 0);
  listener_->Shutdown(std::chrono::system_clock::now());
  listener_->Wait();
  listener_->Shutdown(std::chrono::system_clock::now());  // a second one does nothing
  EXPECT_EQ(listener_->Prepare(FreePort()).code, 4);
}

// The test service whose Public handler keeps its thread until the test lets
// it go: a call that the server's shutdown has to wait for.
class HeldPublicService : public orvex::testing::GuardedTestService {
 public:
  grpc::ServerUnaryReactor* Public(grpc::CallbackServerContext* context, const Ping* request, Ping* reply) override {
    entered_.set_value();
    released_.wait();
    return GuardedTestService::Public(context, request, reply);
  }
  std::future<void> Entered() { return entered_.get_future(); }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// A move given up while a call on its prepared port is still running: Abort
// returns at once, for its caller is a call's reactor on one of the library's
// threads, where the shutdown of a server must not be waited for. The move
// stays in progress until that port is closed, and then another can begin.
TEST_F(RpcListenerTest, AnAbortReturnsBeforeThePreparedPortHasClosed) {
  HeldPublicService held;
  RpcListener::Options options;
  options.settings = [this] { return settings_; };
  listener_ = std::make_unique<RpcListener>(std::vector<grpc::Service*>{&held}, options);
  ASSERT_EQ(listener_->Start(FreePort(), {}).code, 0);
  const int abandoned = FreePort();
  ASSERT_EQ(listener_->Prepare(abandoned).code, 0);
  auto stub = TcpStub(abandoned);
  auto entered = held.Entered();
  auto call = std::async(std::launch::async, [&] { return Call(*stub, &GuardedService::Stub::Public, {}); });
  ASSERT_EQ(entered.wait_for(10s), std::future_status::ready) << "the call did not reach the prepared port";
  auto aborted = std::async(std::launch::async, [&] { listener_->Abort(); });
  const bool returned = aborted.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "Abort waited for the prepared port's server to shut down";
  if (returned) {
    EXPECT_EQ(listener_->Prepare(FreePort()).code, 3) << "the move ended before its port was closed";
  }
  held.Release();
  aborted.wait();
  listener_->JoinRetire();
  call.wait();
  std::string error;
  EXPECT_FALSE(RpcListener::Reachable(abandoned, false, 300, error));
  EXPECT_EQ(listener_->Prepare(FreePort()).code, 0);
  listener_->Abort();
  listener_->JoinRetire();
  // The service goes before the fixture's TearDown.
  listener_.reset();
}

// A Shutdown that comes while a start (the engine's retry of a port that
// was busy) registers its new server: the start stops that server itself,
// and Wait returns.
TEST_F(RpcListenerTest, AShutdownDuringAStartLeavesNoServerRunning) {
  RpcListener::Options options;
  options.settings = [this] { return settings_; };
  std::atomic<RpcListener*> listener{nullptr};
  options.on_register = [&](bool, const std::string&, const std::string&, const std::string&) {
    if (RpcListener* shutting = listener.load()) shutting->Shutdown(std::chrono::system_clock::now());
  };
  listener_ = std::make_unique<RpcListener>(std::vector<grpc::Service*>{&service_}, options);
  listener.store(listener_.get());
  const int port = FreePort();
  const RpcListener::Outcome started = listener_->Start(port, {});
  EXPECT_EQ(started.code, 4);
  EXPECT_EQ(started.message, "the gRPC server is shutting down");
  auto waited = std::async(std::launch::async, [&] { listener_->Wait(); });
  EXPECT_EQ(waited.wait_for(10s), std::future_status::ready) << "Wait waits for a server nobody shut down";
  std::string error;
  EXPECT_FALSE(RpcListener::Reachable(port, false, 200, error));
  if (waited.wait_for(0s) != std::future_status::ready) std::quick_exit(1);  // the listener can never end
}

TEST_F(RpcListenerTest, PortInUseIsReportedAndLeavesNoChangeOpen) {
  // Another program listens on a port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  int busy = ntohs(address.sin_port);

  auto start = StartListener(busy);
  EXPECT_EQ(start.code, 2) << start.message;
  EXPECT_NE(start.message.find("is in use"), std::string::npos) << start.message;

  ASSERT_EQ(StartListener(FreePort()).code, 0);
  auto prepared = listener_->Prepare(busy);
  EXPECT_EQ(prepared.code, 2);
  EXPECT_EQ(prepared.message.find("0.0.0.0:" + std::to_string(busy) + "/TCP is in use: "), 0u) << prepared.message;
  EXPECT_EQ(listener_->Prepare(FreePort()).code, 0) << "the failed move left a change open";
  listener_->Abort();
  ::close(fd);
}


// A listener on every IPv6 and IPv4 address ("[::]:port") is refused a port
// another program holds on IPv6 alone, as in use, before it tries to bind.
TEST_F(RpcListenerTest, ADualStackListenerFindsAPortHeldOnIpv6AloneInUse) {
  const int busy = FreePort();
  const orvex::testing::HeldPort held(busy, SOCK_STREAM, AF_INET6);
  if (!held.held()) GTEST_SKIP() << "this machine cannot bind [::]";
  ASSERT_EQ(StartListener(FreePort(), {}, {}, 10s, [](int port) { return "[::]:" + std::to_string(port); }).code, 0);
  auto prepared = listener_->Prepare(busy);
  EXPECT_EQ(prepared.code, 2) << prepared.message;
  EXPECT_EQ(prepared.message.find("[::]:" + std::to_string(busy) + "/TCP is in use: "), 0u) << prepared.message;
  EXPECT_EQ(listener_->Prepare(FreePort()).code, 0) << "the failed move left a change open";
  listener_->Abort();
}

}  // namespace
