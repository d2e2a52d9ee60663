// The engine program driven over gRPC as an administration application would:
// API keys made, listed and revoked over AuthService, the two-step restart
// that ends the engine with the restart code, and certificates generated and
// installed over CertificateService that openssl's s_client then sees on the
// gRPC port, the later ones without a restart; open streams of a credential
// ended when it is revoked; a key written over by an encrypted one holds no
// handshake waiting for a pass phrase.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "auth.grpc.pb.h"
#include "certificates.grpc.pb.h"
#include "crypto/MlkemChannel.h"
#include "inbound_stream.grpc.pb.h"
#include "key_exchange.grpc.pb.h"
#include "system.grpc.pb.h"
#include "system_events.grpc.pb.h"
#include "web_user.grpc.pb.h"
#include "support/ActiveConditions.h"
#include "support/ApiKeys.h"
#include "support/ChildProcess.h"
#include "support/EngineListeners.h"
#include "support/FreePort.h"
#include "support/LoopbackCertificateAuthority.h"
#include "support/LoopbackOnlyNamespace.h"
#include "support/PrivateMounts.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "support/WebPanelSwitch.h"

namespace {

using namespace std::chrono_literals;
using orvex::testing::ChildProcess;
using orvex::testing::RunShellCommand;
using SecurityTestClock = std::chrono::steady_clock;

constexpr int kEngineRestartExitCode = 75;
constexpr auto kActionSuccess = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
constexpr auto kActionFail = audio_worker::AUDIO_ACTION_STATUS_FAIL;

class EngineSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream ini(data_.file("audio_mixing_engine.ini"));
    ini << "[system_config]\nrpc_port = " << port_ << "\n" << orvex::testing::ListenerPorts(data_.path());
  }

  std::unique_ptr<ChildProcess> Launch() {
    return std::make_unique<ChildProcess>(
        ORVEX_ENGINE_PATH, std::vector<std::string>{"--data-dir", data_.path().string(), "--no-startup-delay"});
  }
  // As the packaged service starts it: the data folder is its working folder.
  std::unique_ptr<ChildProcess> LaunchInDataFolder() {
    return std::make_unique<ChildProcess>(
        ORVEX_ENGINE_PATH, ORVEX_ENGINE_PATH,
        std::vector<std::string>{"--data-dir", data_.path().string(), "--no-startup-delay"},
        std::vector<std::string>{}, data_.path().string());
  }

  static grpc::ChannelArguments QuickReconnect() {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 20);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
    return args;
  }

  // The local socket: the caller is the administrator without a credential.
  std::shared_ptr<grpc::Channel> Local() const {
    return grpc::CreateCustomChannel("unix:" + data_.file("grpc.sock"), grpc::InsecureChannelCredentials(),
                                     QuickReconnect());
  }
  std::shared_ptr<grpc::Channel> Tcp() const {
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(),
                                     QuickReconnect());
  }

  // Waits until the engine answers on its local socket, reading its log meanwhile.
  bool WaitAnswering(ChildProcess& engine) {
    auto stub = audio_worker::AuthService::NewStub(Local());
    const auto end = SecurityTestClock::now() + 20s;
    while (SecurityTestClock::now() < end) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 200ms);
      context.set_wait_for_ready(true);
      audio_worker::AuthStatus status;
      if (stub->GetAuthStatus(&context, {}, &status).ok()) return true;
      engine.ReadFor(20ms);
    }
    return false;
  }

  // The subject of the certificate that the gRPC port presents, as openssl
  // prints it; empty when no TLS handshake succeeds.
  std::string ServedSubject() const {
    const auto result = RunShellCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                                            " -alpn h2 -servername localhost 2>/dev/null | openssl x509 -noout -subject",
                                        10s);
    return result.code == 0 ? result.out : std::string();
  }

  // Polls until the port presents a certificate whose subject holds the text.
  bool WaitServed(ChildProcess& engine, const std::string& text, std::chrono::seconds limit) {
    const auto end = SecurityTestClock::now() + limit;
    while (SecurityTestClock::now() < end) {
      if (ServedSubject().find(text) != std::string::npos) return true;
      engine.ReadFor(200ms);
    }
    return false;
  }

  template <typename Stub, typename Request, typename Response>
  static grpc::Status Ask(Stub& stub,
                          grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                          const Request& request, Response& response, const std::string& api_key = {}) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    // A fresh channel's first connection may still be under way.
    context.set_wait_for_ready(true);
    if (!api_key.empty()) context.AddMetadata("authorization", "Bearer " + api_key);
    return (stub.*method)(&context, request, &response);
  }

  // A restart asked for and confirmed over the local socket, each answered SUCCESS.
  void ConfirmARestart() {
    auto local = audio_worker::AuthService::NewStub(Local());
    using Service = audio_worker::AuthService::Stub;
    audio_worker::RequestRestartRequest request;
    audio_worker::RequestRestartResponse requested;
    ASSERT_TRUE(Ask(*local, &Service::RequestRestart, request, requested).ok());
    ASSERT_EQ(requested.status(), kActionSuccess) << requested.error();
    audio_worker::ConfirmRestartRequest confirm;
    audio_worker::ConfirmRestartResponse confirmed;
    confirm.set_token(requested.token());
    ASSERT_TRUE(Ask(*local, &Service::ConfirmRestart, confirm, confirmed).ok());
    ASSERT_EQ(confirmed.status(), kActionSuccess) << confirmed.error();
  }

  // The folder "tls" of the data folder with the loopback CA and server
  // certificate of the support, and audio_mixing_engine.ini serving them on
  // the API port with that CA as ca_cert_file; settings go into its
  // [grpc_auth] section. Empty on success, else openssl's complaint.
  std::string ServeLoopbackCertificates(const std::string& auth_settings = "") {
    const std::string folder = TlsFolder();
    std::filesystem::create_directories(folder);
    std::string made = orvex::testing::MakeLoopbackCertificateAuthority(folder);
    std::ofstream ini(data_.file("audio_mixing_engine.ini"));
    ini << "[system_config]\nrpc_port = " << port_ << "\n" << orvex::testing::ListenerPorts(data_.path())
        << "[grpc_auth]\n" << auth_settings << "[certificates]\ncertificate_file = " << folder
        << "/server.crt\nprivate_key_file = " << folder << "/server.key\nca_cert_file = " << folder << "/ca.crt\n";
    return made;
  }
  std::string TlsFolder() const { return data_.path().string() + "/tls"; }

  // An engine started in its data folder that asks every TCP caller for a
  // credential, an engineer's key, and the system service on the local
  // socket and on the TCP port.
  struct WithAnEngineer {
    std::unique_ptr<ChildProcess> engine;
    std::string engineer;
    std::unique_ptr<audio_worker::SystemService::Stub> local;
    std::unique_ptr<audio_worker::SystemService::Stub> tcp;
  };
  void StartWithAnEngineer(WithAnEngineer& started) {
    std::ofstream(data_.file("audio_mixing_engine.ini"), std::ios::app) << "[grpc_auth]\nmode = required\n";
    started.engine = LaunchInDataFolder();
    ASSERT_TRUE(WaitAnswering(*started.engine)) << started.engine->err();
    started.engineer = orvex::testing::CreateApiKey(Local(), audio_worker::AUTH_ROLE_ENGINEER);
    started.local = audio_worker::SystemService::NewStub(Local());
    started.tcp = audio_worker::SystemService::NewStub(Tcp());
  }

  // A client certificate "<name>.crt" with its key "<name>.key" in the tls
  // folder, naming the URI, issued by openssl with the CA "<ca>.crt" and
  // "<ca>.key" there; the certificate's serial as openssl prints it, or empty
  // with the complaint in error.
  std::string IssueClientCertificate(const std::string& ca, const std::string& name, const std::string& uri,
                                     std::string& error) const {
    const auto issued = RunShellCommand(
        "cd " + orvex::testing::ShellQuoted(TlsFolder()) + " && openssl req -newkey ec -pkeyopt"
        " ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name + " -keyout " + name + ".key -out " + name +
        ".csr 2>&1 && printf 'subjectAltName=URI:" + uri + "\\nextendedKeyUsage=clientAuth\\n' > " + name +
        ".ext && openssl x509 -req -in " + name + ".csr -CA " + ca + ".crt -CAkey " + ca +
        ".key -CAcreateserial -days 2 -extfile " + name + ".ext -out " + name + ".crt 2>&1 && openssl x509 -in " +
        name + ".crt -noout -serial");
    const auto at = issued.out.rfind("serial=");
    if (issued.code != 0 || at == std::string::npos) {
      error = issued.out + issued.err;
      return {};
    }
    return issued.out.substr(at + 7, issued.out.find('\n', at) - at - 7);
  }

  orvex::testing::TempFolder data_;
  int port_ = orvex::testing::FreePort();
};

TEST_F(EngineSecurityTest, ApiKeysAreMadeListedAndRevokedAndARevokedKeyIsRefusedAtOnce) {
  auto engine = Launch();
  ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
  auto local = audio_worker::AuthService::NewStub(Local());
  auto tcp = audio_worker::AuthService::NewStub(Tcp());
  using Service = audio_worker::AuthService::Stub;
  const google::protobuf::Empty empty;

  audio_worker::AuthStatus status;
  ASSERT_TRUE(Ask(*local, &Service::GetAuthStatus, empty, status).ok());
  EXPECT_EQ(status.caller().kind(), audio_worker::AUTH_PRINCIPAL_KIND_LOCAL);
  EXPECT_EQ(status.caller().name(), "local socket");
  EXPECT_EQ(status.caller_permissions_size(), 4);
  EXPECT_EQ(status.core_uri(), "urn:orvex:core:" + status.core_id());
  EXPECT_EQ(status.local_socket_path(), data_.file("grpc.sock"));
  EXPECT_FALSE(status.tls());

  audio_worker::SetAuthModeRequest mode;
  audio_worker::SetAuthModeResponse mode_answer;
  mode.set_user_data(5);
  mode.set_mode(static_cast<audio_worker::GrpcAuthMode>(7));
  ASSERT_TRUE(Ask(*local, &Service::SetAuthMode, mode, mode_answer).ok());
  EXPECT_EQ(mode_answer.status(), kActionFail);
  EXPECT_EQ(mode_answer.error(), "unknown mode 7");
  EXPECT_EQ(mode_answer.user_data(), 5);
  mode.set_mode(audio_worker::GRPC_AUTH_MODE_PERMISSIVE);
  ASSERT_TRUE(Ask(*local, &Service::SetAuthMode, mode, mode_answer).ok());
  EXPECT_EQ(mode_answer.status(), kActionSuccess) << mode_answer.error();

  audio_worker::CreateApiKeyRequest create;
  audio_worker::CreateApiKeyResponse created;
  create.set_name("peer");
  create.set_role(audio_worker::AUTH_ROLE_PEER);
  ASSERT_TRUE(Ask(*local, &Service::CreateApiKey, create, created).ok());
  EXPECT_EQ(created.status(), kActionFail);
  EXPECT_EQ(created.error(), "the role must be viewer, operator, engineer or admin");
  EXPECT_TRUE(created.api_key().empty());
  create.set_name("console");
  create.set_role(audio_worker::AUTH_ROLE_ADMIN);
  ASSERT_TRUE(Ask(*local, &Service::CreateApiKey, create, created).ok());
  ASSERT_EQ(created.status(), kActionSuccess) << created.error();
  const std::string key = created.api_key();
  EXPECT_EQ(key.rfind("ox_" + created.info().id() + ".", 0), 0u);

  // Over TCP with the key: listed; without it the sensitive call is refused.
  audio_worker::ListApiKeysResponse keys;
  ASSERT_TRUE(Ask(*tcp, &Service::ListApiKeys, empty, keys, key).ok());
  ASSERT_EQ(keys.keys_size(), 1);
  EXPECT_EQ(keys.keys(0).id(), created.info().id());
  EXPECT_EQ(keys.keys(0).name(), "console");
  EXPECT_FALSE(keys.keys(0).revoked());
  EXPECT_EQ(Ask(*tcp, &Service::ListApiKeys, empty, keys).error_code(), grpc::StatusCode::UNAUTHENTICATED);

  // An admin key in permissive mode can't restart: the caller isn't proven.
  audio_worker::RequestRestartRequest restart;
  audio_worker::RequestRestartResponse restart_answer;
  ASSERT_TRUE(Ask(*tcp, &Service::RequestRestart, restart, restart_answer, key).ok());
  EXPECT_EQ(restart_answer.status(), kActionFail);
  EXPECT_EQ(restart_answer.error(),
            "restarting the core needs authentication mode required (or the local socket), so the caller is known");
  EXPECT_TRUE(restart_answer.token().empty());

  audio_worker::RevokeApiKeyRequest revoke;
  audio_worker::RevokeApiKeyResponse revoked;
  revoke.set_id("0000000000000000");
  ASSERT_TRUE(Ask(*local, &Service::RevokeApiKey, revoke, revoked).ok());
  EXPECT_EQ(revoked.status(), kActionFail);
  revoke.set_id(created.info().id());
  ASSERT_TRUE(Ask(*local, &Service::RevokeApiKey, revoke, revoked).ok());
  EXPECT_EQ(revoked.status(), kActionSuccess);

  // Refused on the very next call.
  const grpc::Status refused = Ask(*tcp, &Service::ListApiKeys, empty, keys, key);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(refused.error_message(), "invalid or revoked credential");
  ASSERT_TRUE(Ask(*local, &Service::ListApiKeys, empty, keys).ok());
  ASSERT_EQ(keys.keys_size(), 1);
  EXPECT_TRUE(keys.keys(0).revoked());

  // The status stays PUBLIC: an anonymous caller over TCP reads it.
  ASSERT_TRUE(Ask(*tcp, &Service::GetAuthStatus, empty, status).ok());
  EXPECT_EQ(status.caller().kind(), audio_worker::AUTH_PRINCIPAL_KIND_ANONYMOUS);
  EXPECT_EQ(status.caller_permissions_size(), 0);
  EXPECT_EQ(status.mode(), audio_worker::GRPC_AUTH_MODE_PERMISSIVE);
  EXPECT_EQ(status.active_api_keys(), 0);

  // The other owners answer through the same service.
  audio_worker::SetStreamPartnersRequest partners;
  for (int i = 0; i < 65; ++i) partners.add_certificate_pems("x");
  audio_worker::SetStreamPartnersResponse partners_answer;
  ASSERT_TRUE(Ask(*local, &Service::SetStreamPartners, partners, partners_answer).ok());
  EXPECT_EQ(partners_answer.status(), kActionFail);
  EXPECT_EQ(partners_answer.error(), "at most 64 partner certificates");
  EXPECT_EQ(partners_answer.partners_size(), 0);
  audio_worker::RevokeCertificateRequest revoke_certificate;
  revoke_certificate.set_serial("0a:bc");
  revoke_certificate.set_note("lost laptop");
  audio_worker::RevokeCertificateResponse certificate_revoked;
  ASSERT_TRUE(Ask(*local, &Service::RevokeCertificate, revoke_certificate, certificate_revoked).ok());
  EXPECT_EQ(certificate_revoked.status(), kActionSuccess) << certificate_revoked.error();
  audio_worker::ListRevokedCertificatesResponse revoked_list;
  ASSERT_TRUE(Ask(*local, &Service::ListRevokedCertificates, empty, revoked_list).ok());
  ASSERT_EQ(revoked_list.certificates_size(), 1);
  EXPECT_EQ(revoked_list.certificates(0).serial(), "ABC");
  EXPECT_EQ(revoked_list.certificates(0).note(), "lost laptop");
  audio_worker::ClearControllerRequest clear;
  audio_worker::ClearControllerResponse cleared;
  ASSERT_TRUE(Ask(*local, &Service::ClearController, clear, cleared).ok());
  EXPECT_EQ(cleared.status(), kActionSuccess);
  audio_worker::ListActiveRpcStreamsResponse streams;
  ASSERT_TRUE(Ask(*local, &Service::ListActiveRpcStreams, empty, streams).ok());
  EXPECT_GT(streams.sampled_unix_ms(), 0);

  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(10s), 0);
}

// Records of the key file with a role no key may hold (a peer's, an unknown
// number, a number past 32 bits whose low bits read as admin), or a member of
// another type (a revoked key's "revoked" or an expiry given as text), are
// refused as the file is read, with a condition naming them; the other keys
// serve on, and the file keeps the refused records through later writes.
TEST_F(EngineSecurityTest, KeysOfTheKeyFileWithARoleNoKeyMayHoldAreRefusedAndKept) {
  using Service = audio_worker::AuthService::Stub;
  const google::protobuf::Empty empty;
  const std::filesystem::path file = data_.path() / "auth" / "api_keys.json";
  std::string key;
  {
    auto engine = Launch();
    ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
    key = orvex::testing::CreateApiKey(Local(), audio_worker::AUTH_ROLE_ADMIN);
    engine->Signal(SIGTERM);
    ASSERT_EQ(engine->Wait(10s), 0) << engine->err();
  }
  // Records as an older engine or a hand could leave them, each with the
  // secret of the admin key above.
  struct Refused {
    std::string id;
    std::string member;
    nlohmann::json value;
    std::string logged;
  };
  const std::vector<Refused> refused{
      {"1111111111111111", "role", 5, "its role is 5"},
      {"2222222222222222", "role", 99, "its role is 99"},
      {"3333333333333333", "role", 4294967300, "its role is 4294967300"},
      {"4444444444444444", "role", 0, "its role is 0"},
      {"5555555555555555", "revoked", "true", "its \"revoked\" is string, not true or false"},
      {"6666666666666666", "expires_unix_ms", "1", "its \"expires_unix_ms\" is string, not a whole number"},
      {"7777777777777777", "role", "4", "its \"role\" is string, not a whole number"}};
  nlohmann::json keys = nlohmann::json::parse(orvex::testing::ReadWholeFile(file));
  ASSERT_EQ(keys.size(), 1u);
  for (const auto& row : refused) {
    nlohmann::json record = keys[0];
    record["id"] = row.id;
    record[row.member] = row.value;
    keys.push_back(record);
  }
  orvex::testing::WriteWholeFile(file, keys.dump(2));
  const std::string secret = key.substr(key.find('.'));
  // Keys are checked from here on.
  std::ofstream(data_.file("audio_mixing_engine.ini"), std::ios::app) << "[grpc_auth]\nmode = permissive\n";

  auto engine = Launch();
  ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
  auto tcp = audio_worker::AuthService::NewStub(Tcp());
  audio_worker::ListApiKeysResponse listed;
  ASSERT_TRUE(Ask(*tcp, &Service::ListApiKeys, empty, listed, key).ok());
  ASSERT_EQ(listed.keys_size(), 1);
  EXPECT_EQ(key.rfind("ox_" + listed.keys(0).id() + ".", 0), 0u);
  for (const auto& row : refused) {
    SCOPED_TRACE(row.id);
    // A connection of its own: a connection's free failures are fewer.
    grpc::ChannelArguments own = QuickReconnect();
    own.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto refusing = audio_worker::AuthService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(), own));
    const grpc::Status status = Ask(*refusing, &Service::ListApiKeys, empty, listed, "ox_" + row.id + secret);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED) << status.error_message();
    EXPECT_TRUE(engine->WaitForStderr(
        "gRPC auth: API key " + row.id + " of " + file.string() + " is refused: " + row.logged, 10s))
        << engine->err();
  }
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  audio_worker::GetActiveConditionsResponse active;
  ASSERT_TRUE(
      audio_worker::SystemEventService::NewStub(Local())->GetActiveConditions(&context, {}, &active).ok());
  const auto condition = std::find_if(active.conditions().begin(), active.conditions().end(),
                                      [](const auto& c) { return c.condition_id() == "grpc_auth/refused_api_keys"; });
  ASSERT_NE(condition, active.conditions().end());
  EXPECT_NE(condition->detail().find("key 2222222222222222: its role is 99"), std::string::npos) << condition->detail();

  // A later write of the file keeps them.
  orvex::testing::CreateApiKey(Local(), audio_worker::AUTH_ROLE_VIEWER);
  const nlohmann::json written = nlohmann::json::parse(orvex::testing::ReadWholeFile(file));
  ASSERT_EQ(written.size(), 2u + refused.size());
  for (const auto& row : refused)
    EXPECT_TRUE(std::any_of(written.begin(), written.end(),
                            [&](const nlohmann::json& r) { return r["id"] == row.id && r[row.member] == row.value; }))
        << row.id;
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(10s), 0);
}

// Key and revocation files an earlier engine wrote, with names and notes of a
// megabyte: every key still serves, and both lists come whole to a client
// that reads the default 4 MB, each name cut to 256 bytes and each note to
// 4096.
TEST_F(EngineSecurityTest, LongNamesAndNotesOfTheFilesAreCutAndTheirKeysStillServe) {
  using Service = audio_worker::AuthService::Stub;
  const google::protobuf::Empty empty;
  const std::filesystem::path folder = data_.path() / "auth";
  std::string key;
  {
    auto engine = Launch();
    ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
    key = orvex::testing::CreateApiKey(Local(), audio_worker::AUTH_ROLE_ADMIN);
    engine->Signal(SIGTERM);
    ASSERT_EQ(engine->Wait(10s), 0) << engine->err();
  }
  const std::string secret = key.substr(key.find('.'));
  const std::string long_text(1 << 20, 'n');
  nlohmann::json keys = nlohmann::json::parse(orvex::testing::ReadWholeFile((folder / "api_keys.json").string()));
  ASSERT_EQ(keys.size(), 1u);
  nlohmann::json revoked = nlohmann::json::array();
  for (int i = 1; i <= 5; ++i) {
    nlohmann::json record = keys[0];
    record["id"] = std::string(15, 'a') + std::to_string(i);
    record["name"] = long_text;
    keys.push_back(record);
    revoked.push_back({{"note", long_text}, {"revoked_unix_ms", 1}, {"serial", "A" + std::to_string(i)}});
  }
  orvex::testing::WriteWholeFile((folder / "api_keys.json").string(), keys.dump(2));
  orvex::testing::WriteWholeFile((folder / "revoked_certificates.json").string(), revoked.dump(2));

  auto engine = Launch();
  ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
  auto local = audio_worker::AuthService::NewStub(Local());
  audio_worker::ListApiKeysResponse listed;
  const grpc::Status keys_listed = Ask(*local, &Service::ListApiKeys, empty, listed);
  ASSERT_TRUE(keys_listed.ok()) << keys_listed.error_message();
  ASSERT_EQ(listed.keys_size(), 6);
  for (const auto& listed_key : listed.keys())
    if (listed_key.id() != keys[0]["id"]) EXPECT_EQ(listed_key.name(), std::string(256, 'n'));
  audio_worker::ListRevokedCertificatesResponse certificates;
  const grpc::Status revoked_listed = Ask(*local, &Service::ListRevokedCertificates, empty, certificates);
  ASSERT_TRUE(revoked_listed.ok()) << revoked_listed.error_message();
  ASSERT_EQ(certificates.certificates_size(), 5);
  for (const auto& certificate : certificates.certificates())
    EXPECT_EQ(certificate.note(), std::string(4096, 'n')) << certificate.serial();
  EXPECT_TRUE(engine->WaitForStderr("gRPC auth: API key aaaaaaaaaaaaaaa3 of " + (folder / "api_keys.json").string() +
                                        " has a name of 1048576 bytes, over the 256 a name holds",
                                    10s))
      << engine->err();

  // A key of the file still names its caller, by the name as cut.
  auto tcp = audio_worker::AuthService::NewStub(Tcp());
  audio_worker::AuthStatus status;
  ASSERT_TRUE(Ask(*tcp, &Service::GetAuthStatus, empty, status, "ox_aaaaaaaaaaaaaaa2" + secret).ok());
  EXPECT_EQ(status.caller().kind(), audio_worker::AUTH_PRINCIPAL_KIND_API_KEY);
  EXPECT_EQ(status.caller().id(), "aaaaaaaaaaaaaaa2");
  EXPECT_EQ(status.caller().name(), std::string(256, 'n'));
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(10s), 0);
}

// More keys and revocations than one answer holds: both lists come to a client
// that reads the default 4 MB, in order, as far as the answer holds, and count
// the rest, where the whole of either once made an answer no client could read.
TEST_F(EngineSecurityTest, KeyAndRevocationListingsHoldWhatOneAnswerHoldsAndCountTheRest) {
  using Service = audio_worker::AuthService::Stub;
  const google::protobuf::Empty empty;
  const std::filesystem::path folder = data_.path() / "auth";
  {
    auto engine = Launch();
    ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
    orvex::testing::CreateApiKey(Local(), audio_worker::AUTH_ROLE_ADMIN);
    engine->Signal(SIGTERM);
    ASSERT_EQ(engine->Wait(10s), 0) << engine->err();
  }
  nlohmann::json keys = nlohmann::json::parse(orvex::testing::ReadWholeFile((folder / "api_keys.json").string()));
  ASSERT_EQ(keys.size(), 1u);
  // Some 290 bytes a key and 4.1 kB a revocation: each list over 4.5 MB.
  constexpr int kKeys = 16000;
  constexpr int kRevocations = 1100;
  const nlohmann::json first = keys[0];
  keys = nlohmann::json::array();
  char id[17];
  for (int i = 1; i <= kKeys; ++i) {
    nlohmann::json record = first;
    std::snprintf(id, sizeof id, "%016x", i);
    record["id"] = id;
    record["name"] = std::string(256, 'k');
    keys.push_back(std::move(record));
  }
  nlohmann::json revoked = nlohmann::json::array();
  for (int i = 1; i <= kRevocations; ++i) {
    std::snprintf(id, sizeof id, "%016X", i);
    revoked.push_back({{"note", std::string(4096, 'n')}, {"revoked_unix_ms", 1}, {"serial", id}});
  }
  orvex::testing::WriteWholeFile((folder / "api_keys.json").string(), keys.dump());
  orvex::testing::WriteWholeFile((folder / "revoked_certificates.json").string(), revoked.dump());

  auto engine = LaunchInDataFolder();
  ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
  auto local = audio_worker::AuthService::NewStub(Local());
  audio_worker::ListApiKeysResponse listed;
  const grpc::Status keys_listed = Ask(*local, &Service::ListApiKeys, empty, listed);
  ASSERT_TRUE(keys_listed.ok()) << keys_listed.error_message();
  EXPECT_LE(listed.ByteSizeLong(), std::size_t{4} << 20);
  ASSERT_GT(listed.keys_size(), 0);
  EXPECT_GT(listed.keys_left_out(), 0u);
  EXPECT_EQ(listed.keys_size() + listed.keys_left_out(), static_cast<uint64_t>(kKeys));
  for (int i = 1; i < listed.keys_size(); ++i) EXPECT_LT(listed.keys(i - 1).id(), listed.keys(i).id());
  audio_worker::ListRevokedCertificatesResponse certificates;
  const grpc::Status revoked_listed = Ask(*local, &Service::ListRevokedCertificates, empty, certificates);
  ASSERT_TRUE(revoked_listed.ok()) << revoked_listed.error_message();
  EXPECT_LE(certificates.ByteSizeLong(), std::size_t{4} << 20);
  ASSERT_GT(certificates.certificates_size(), 0);
  EXPECT_GT(certificates.certificates_left_out(), 0u);
  EXPECT_EQ(certificates.certificates_size() + certificates.certificates_left_out(),
            static_cast<uint64_t>(kRevocations));
  for (int i = 1; i < certificates.certificates_size(); ++i)
    EXPECT_LT(certificates.certificates(i - 1).serial(), certificates.certificates(i).serial());
  EXPECT_TRUE(engine->WaitForStderr(" revocation(s) listed, ", 10s)) << engine->err();
  EXPECT_TRUE(engine->WaitForStderr(" key(s) listed, ", 10s)) << engine->err();
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(10s), 0);
}

// Partners whose certificates and subjects are large (a subject of many
// names, each printed with escapes three times as long as its bytes) make a
// listing past one answer: both answers that list them hold what one answer
// holds and count the rest, where once the partners were taken and the caller
// that set them read RESOURCE_EXHAUSTED, as every later listing did.
TEST_F(EngineSecurityTest, PartnerListingsHoldWhatOneAnswerHoldsAndCountTheRest) {
  using orvex::testing::ShellQuoted;
  using Service = audio_worker::AuthService::Stub;
  constexpr int kPartners = 40;
  orvex::testing::TempFolder made;
  std::string subject;
  for (int i = 0; i < 112; ++i) {
    subject += "/O=";
    for (int c = 0; c < 64; ++c) subject += "\xE4\xB8\x80";
  }
  // About 63 kB a certificate and 65 kB its printed subject.
  const auto cas = RunShellCommand(
      "cd " + ShellQuoted(made.path().string()) +
      " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out ca.key 2>&1"
      " && for i in $(seq 1 " + std::to_string(kPartners) + "); do openssl req -x509 -key ca.key -utf8 -days 2 -subj " +
      ShellQuoted(subject) + "/CN=P$i -addext basicConstraints=critical,CA:TRUE -out p$i.crt 2>&1 || exit 1; done");
  ASSERT_EQ(cas.code, 0) << cas.out << cas.err;
  audio_worker::SetStreamPartnersRequest partners;
  for (int i = 1; i <= kPartners; ++i) {
    const std::filesystem::path file = made.path() / ("p" + std::to_string(i) + ".crt");
    partners.add_certificate_pems(orvex::testing::ReadWholeFile(file.string()));
    ASSERT_LE(partners.certificate_pems(i - 1).size(), 65536u);
  }

  auto engine = LaunchInDataFolder();
  ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
  auto local = audio_worker::AuthService::NewStub(Local());
  audio_worker::SetStreamPartnersResponse set;
  const grpc::Status was_set = Ask(*local, &Service::SetStreamPartners, partners, set);
  ASSERT_TRUE(was_set.ok()) << was_set.error_message();
  EXPECT_EQ(set.status(), kActionSuccess) << set.error();
  EXPECT_LE(set.ByteSizeLong(), std::size_t{4} << 20);
  ASSERT_GT(set.partners_size(), 0);
  EXPECT_GT(set.partners_left_out(), 0u);
  EXPECT_EQ(set.partners_size() + set.partners_left_out(), static_cast<uint64_t>(kPartners));
  audio_worker::ListStreamPartnersResponse listed;
  const grpc::Status was_listed = Ask(*local, &Service::ListStreamPartners, google::protobuf::Empty{}, listed);
  ASSERT_TRUE(was_listed.ok()) << was_listed.error_message();
  EXPECT_LE(listed.ByteSizeLong(), std::size_t{4} << 20);
  ASSERT_EQ(listed.partners_size(), set.partners_size());
  EXPECT_EQ(listed.partners_left_out(), set.partners_left_out());
  for (int i = 0; i < listed.partners_size(); ++i)
    EXPECT_EQ(listed.partners(i).fingerprint(), set.partners(i).fingerprint());
  for (int i = 1; i < listed.partners_size(); ++i)
    EXPECT_LT(listed.partners(i - 1).fingerprint(), listed.partners(i).fingerprint());
  EXPECT_TRUE(engine->WaitForStderr(" partner(s) listed, ", 10s)) << engine->err();
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(10s), 0);
}

// A CA file of two certificates whose subjects print past 2 MiB each (many
// names, each escaped three times as long as its bytes): the status every
// client reads, without a credential too, and the certificate status still
// come whole to a client with the default 4 MiB limit, the CAs they have no
// room for counted, where once they answered RESOURCE_EXHAUSTED to all.
TEST_F(EngineSecurityTest, TheStatusesHoldTheCasOneAnswerHoldsAndCountTheRest) {
  using orvex::testing::ShellQuoted;
  using Service = audio_worker::AuthService::Stub;
  orvex::testing::TempFolder made;
  {
    std::ofstream config(made.path() / "big.cnf");
    config << "[req]\nprompt = no\ndistinguished_name = dn\nstring_mask = utf8only\nutf8 = yes\n[dn]\n";
    std::string name;
    for (int c = 0; c < 64; ++c) name += "\xE4\xB8\x80";
    for (int i = 0; i < 4000; ++i) config << i << ".O = " << name << "\n";
    config << "CN = big\n";
  }
  // Issued by a CA of a short name, so that each stays under 1.1 MB.
  const auto made_cas = RunShellCommand(
      "cd " + ShellQuoted(made.path().string()) +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=small"
      " -keyout small.key -out small.crt 2>&1 && for i in 1 2; do openssl req -new -config big.cnf -key small.key"
      " -out big.csr 2>&1 && openssl x509 -req -in big.csr -CA small.crt -CAkey small.key -set_serial $i -days 2"
      " -out big$i.crt 2>&1 || exit 1; done && cat big1.crt big2.crt > cas.crt");
  ASSERT_EQ(made_cas.code, 0) << made_cas.out << made_cas.err;
  std::ofstream(data_.file("audio_mixing_engine.ini"), std::ios::app)
      << "[certificates]\nca_cert_file = " << (made.path() / "cas.crt").string() << "\n";

  auto engine = LaunchInDataFolder();
  ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
  for (const auto& channel : {Tcp(), Local()}) {
    auto stub = audio_worker::AuthService::NewStub(channel);
    audio_worker::AuthStatus status;
    const grpc::Status answered = Ask(*stub, &Service::GetAuthStatus, google::protobuf::Empty{}, status);
    ASSERT_TRUE(answered.ok()) << answered.error_message();
    EXPECT_LE(status.ByteSizeLong(), std::size_t{4} << 20);
    ASSERT_EQ(status.trusted_cas_size(), 1);
    EXPECT_EQ(status.trusted_cas_left_out(), 1u);
    EXPECT_EQ(status.trusted_cas(0).subject().rfind("CN=big,O=", 0), 0u);
    EXPECT_EQ(status.trusted_cas(0).sha256().size(), 95u);
    EXPECT_FALSE(status.core_id().empty());
    auto certificates = audio_worker::CertificateService::NewStub(channel);
    audio_worker::CertificateStatus held;
    const grpc::Status told = Ask(*certificates, &audio_worker::CertificateService::Stub::GetCertificateStatus,
                                  google::protobuf::Empty{}, held);
    ASSERT_TRUE(told.ok()) << told.error_message();
    EXPECT_LE(held.ByteSizeLong(), std::size_t{4} << 20);
    ASSERT_EQ(held.ca_certificates_size(), 1);
    EXPECT_EQ(held.ca_certificates_left_out(), 1u);
    EXPECT_EQ(held.ca_certificates(0).subject().rfind("CN=big,O=", 0), 0u);
  }
  EXPECT_TRUE(engine->WaitForStderr(" trusted CA(s) listed, ", 10s)) << engine->err();
  EXPECT_TRUE(engine->WaitForStderr(" CA certificate(s) listed, ", 10s)) << engine->err();
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(10s), 0);
}

// Every key ever made is listed, revoked and expired ones too, in one answer.
// A core holding the most keys it may forgets the key that stopped admitting
// longest ago to make the next, refuses one more while every key still
// admits, and the list of the longest names still comes whole to a client.
TEST_F(EngineSecurityTest, ACoreHoldingTheMostKeysForgetsTheOldestStoppedOneOrRefusesTheNext) {
  using Service = audio_worker::AuthService::Stub;
  const google::protobuf::Empty empty;
  const std::filesystem::path file = data_.path() / "auth" / "api_keys.json";
  {
    auto engine = Launch();
    ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
    orvex::testing::CreateApiKey(Local(), audio_worker::AUTH_ROLE_VIEWER);
    engine->Signal(SIGTERM);
    ASSERT_EQ(engine->Wait(10s), 0) << engine->err();
  }
  nlohmann::json keys = nlohmann::json::parse(orvex::testing::ReadWholeFile(file));
  ASSERT_EQ(keys.size(), 1u);
  const nlohmann::json made = keys[0];
  const std::int64_t now_ms = made["created_unix_ms"].get<std::int64_t>();
  // Held: the key made above, 4,092 that admit, an expired one, and two
  // revoked ones, the older of those two the first to go.
  auto record = [&](const std::string& id, std::int64_t created, std::int64_t expires, bool revoked) {
    nlohmann::json copy = made;
    copy["id"] = id;
    copy["name"] = std::string(256, 'k');
    copy["created_unix_ms"] = created;
    copy["expires_unix_ms"] = expires;
    copy["revoked"] = revoked;
    return copy;
  };
  for (int i = 1; i <= 4092; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016x", i);
    keys.push_back(record(id, now_ms, 0, false));
  }
  keys.push_back(record("eeeeeeeeeeeeeee1", now_ms - 50'000, now_ms - 40'000, false));
  keys.push_back(record("ddddddddddddddd1", now_ms - 60'000, 0, true));
  keys.push_back(record("ddddddddddddddd2", now_ms - 30'000, 0, true));
  ASSERT_EQ(keys.size(), 4096u);
  orvex::testing::WriteWholeFile(file.string(), keys.dump());

  auto engine = Launch();
  ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
  auto local = audio_worker::AuthService::NewStub(Local());
  auto create = [&](audio_worker::CreateApiKeyResponse& response) {
    audio_worker::CreateApiKeyRequest request;
    request.set_name("next");
    request.set_role(audio_worker::AUTH_ROLE_OPERATOR);
    return Ask(*local, &Service::CreateApiKey, request, response);
  };
  auto listed_ids = [&] {
    audio_worker::ListApiKeysResponse listed;
    const grpc::Status status = Ask(*local, &Service::ListApiKeys, empty, listed);
    EXPECT_TRUE(status.ok()) << status.error_message();
    std::set<std::string> ids;
    for (const auto& key : listed.keys()) ids.insert(key.id());
    return ids;
  };
  // Each make forgets one stopped key, the one stopped longest ago first.
  for (const char* forgotten : {"ddddddddddddddd1", "eeeeeeeeeeeeeee1", "ddddddddddddddd2"}) {
    audio_worker::CreateApiKeyResponse response;
    ASSERT_TRUE(create(response).ok());
    ASSERT_EQ(response.status(), kActionSuccess) << response.error();
    const std::set<std::string> ids = listed_ids();
    EXPECT_EQ(ids.size(), 4096u);
    EXPECT_FALSE(ids.contains(forgotten)) << forgotten;
    EXPECT_TRUE(ids.contains(response.info().id()));
  }
  // Every held key admits: the next is refused, and nothing is lost.
  audio_worker::CreateApiKeyResponse refused;
  ASSERT_TRUE(create(refused).ok());
  EXPECT_EQ(refused.status(), kActionFail);
  EXPECT_EQ(refused.error(),
            "4096 API keys are held and each still admits its callers, the most this core holds: revoke a key no "
            "longer used to make room");
  EXPECT_EQ(listed_ids().size(), 4096u);
  // A revoked key makes room again.
  audio_worker::RevokeApiKeyRequest revoke;
  revoke.set_id(std::string(15, '0') + "1");
  audio_worker::RevokeApiKeyResponse revoked;
  ASSERT_TRUE(Ask(*local, &Service::RevokeApiKey, revoke, revoked).ok());
  ASSERT_EQ(revoked.status(), kActionSuccess);
  audio_worker::CreateApiKeyResponse after;
  ASSERT_TRUE(create(after).ok());
  EXPECT_EQ(after.status(), kActionSuccess) << after.error();
  EXPECT_FALSE(listed_ids().contains(revoke.id()));
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(10s), 0);
  // What the list showed is what the file keeps.
  EXPECT_EQ(nlohmann::json::parse(orvex::testing::ReadWholeFile(file)).size(), 4096u);
}

// A client that keeps sending wrong API keys is shut out on its connection
// after a few: refused at once, without the key being read, and logged once
// without the key; the right key on another connection is answered within a
// second during the flood and after it.
TEST_F(EngineSecurityTest, WrongApiKeysAreThrottledWhileTheRightKeyIsServedOnAnotherConnection) {
  auto engine = Launch();
  ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
  auto local = audio_worker::AuthService::NewStub(Local());
  using Service = audio_worker::AuthService::Stub;
  const google::protobuf::Empty empty;
  audio_worker::SetAuthModeRequest mode;
  audio_worker::SetAuthModeResponse mode_answer;
  mode.set_mode(audio_worker::GRPC_AUTH_MODE_PERMISSIVE);
  ASSERT_TRUE(Ask(*local, &Service::SetAuthMode, mode, mode_answer).ok());
  ASSERT_EQ(mode_answer.status(), kActionSuccess) << mode_answer.error();
  audio_worker::CreateApiKeyRequest create;
  audio_worker::CreateApiKeyResponse created;
  create.set_name("console");
  create.set_role(audio_worker::AUTH_ROLE_ADMIN);
  ASSERT_TRUE(Ask(*local, &Service::CreateApiKey, create, created).ok());
  ASSERT_EQ(created.status(), kActionSuccess) << created.error();
  const std::string key = created.api_key();
  const std::string wrong = "ox_" + created.info().id() + ".guess-that-is-not-the-secret";

  // Each stub on a connection of its own (channels otherwise share one).
  auto own_connection = [this] {
    grpc::ChannelArguments args = QuickReconnect();
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return audio_worker::AuthService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(), args));
  };
  auto guesser = own_connection();
  auto console = own_connection();
  auto right_key_answered_within_a_second = [&] {
    audio_worker::ListApiKeysResponse keys;
    const auto start = SecurityTestClock::now();
    grpc::Status status = Ask(*console, &Service::ListApiKeys, empty, keys, key);
    const auto took = SecurityTestClock::now() - start;
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_LT(took, 1s);
    return status.ok() && keys.keys_size() == 1 && took < 1s;
  };
  // The console's connection is up before the flood; its set-up is not timed.
  audio_worker::ListApiKeysResponse warm_up;
  ASSERT_TRUE(Ask(*console, &Service::ListApiKeys, empty, warm_up, key).ok());

  constexpr int kGuesses = 300;
  int read = 0, shut_out = 0, other = 0;
  std::string shut_out_message;
  for (int i = 0; i < kGuesses; ++i) {
    audio_worker::ListApiKeysResponse keys;
    grpc::Status status = Ask(*guesser, &Service::ListApiKeys, empty, keys, wrong);
    if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED) {
      ++read;
    } else if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
      ++shut_out;
      shut_out_message = status.error_message();
    } else {
      ++other;
    }
    if (i == 5) {
      EXPECT_EQ(read, 6) << "five free failures and the one that opens the window are read";
    }
    if (i == kGuesses / 2) right_key_answered_within_a_second();
  }
  // Each window of 1, 2, 4 ... s lets one more guess be read when it ends:
  // even a very slow flood reads only a handful beyond the first six.
  EXPECT_GE(read, 6);
  EXPECT_LE(read, 12);
  EXPECT_EQ(shut_out, kGuesses - read);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(shut_out_message.rfind("too many failed credentials on this connection; retry in ", 0), 0u)
      << shut_out_message;
  right_key_answered_within_a_second();

  // Logged once for the burst, naming the connection and the count, never the key.
  const std::string line = "failed credentials in a row on connection";
  ASSERT_TRUE(engine->WaitForStderr(line, 10s)) << engine->err();
  engine->ReadFor(200ms);
  const std::string& log = engine->err();
  std::size_t lines = 0;
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("gRPC auth: 6 " + line), std::string::npos) << log;
  EXPECT_EQ(log.find("guess-that-is-not-the-secret"), std::string::npos);
  EXPECT_EQ(log.find(key.substr(20)), std::string::npos);

  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(10s), 0);
}

TEST_F(EngineSecurityTest, ConfirmedRestartEndsTheEngineWithTheRestartCode) {
  auto engine = Launch();
  ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
  auto local = audio_worker::AuthService::NewStub(Local());
  using Service = audio_worker::AuthService::Stub;

  audio_worker::RequestRestartRequest request;
  audio_worker::RequestRestartResponse requested;
  request.set_reason("maintenance");
  ASSERT_TRUE(Ask(*local, &Service::RequestRestart, request, requested).ok());
  ASSERT_EQ(requested.status(), kActionSuccess) << requested.error();
  EXPECT_EQ(requested.token().size(), 32u);

  // A wrong token is refused and uses up nothing but itself.
  audio_worker::ConfirmRestartRequest confirm;
  audio_worker::ConfirmRestartResponse confirmed;
  confirm.set_token("00000000000000000000000000000000");
  ASSERT_TRUE(Ask(*local, &Service::ConfirmRestart, confirm, confirmed).ok());
  EXPECT_EQ(confirmed.status(), kActionFail);
  EXPECT_EQ(confirmed.error(), "unknown or already used token; call RequestRestart again");
  engine->ReadFor(50ms);
  EXPECT_FALSE(engine->Wait(0ms).has_value()) << "a refused confirmation ended the engine";

  // One caller holds at most 8 waiting tokens: requests beyond them are
  // refused while the earlier tokens stay good.
  constexpr std::size_t kWaitingPerCaller = 8;
  audio_worker::RequestRestartRequest more;
  more.set_reason("again");
  for (std::size_t waiting = 1; waiting <= kWaitingPerCaller; ++waiting) {
    SCOPED_TRACE(waiting);
    audio_worker::RequestRestartResponse answer;
    ASSERT_TRUE(Ask(*local, &Service::RequestRestart, more, answer).ok());
    if (waiting < kWaitingPerCaller) {
      EXPECT_EQ(answer.status(), kActionSuccess) << answer.error();
      continue;
    }
    EXPECT_EQ(answer.status(), kActionFail);
    EXPECT_EQ(answer.error(), "8 requests of this caller are already waiting for confirmation; confirm one or wait "
                              "until it expires (30 s)");
    EXPECT_TRUE(answer.token().empty());
    EXPECT_EQ(answer.expires_unix_ms(), 0);
  }

  confirm.set_token(requested.token());
  confirm.set_user_data(11);
  ASSERT_TRUE(Ask(*local, &Service::ConfirmRestart, confirm, confirmed).ok());
  EXPECT_EQ(confirmed.status(), kActionSuccess) << confirmed.error();
  EXPECT_EQ(confirmed.user_data(), 11);
  EXPECT_EQ(engine->Wait(15s), kEngineRestartExitCode) << engine->err();
  EXPECT_NE(engine->err().find("RestartCore: Core restarting: Confirmed by local socket (maintenance)"),
            std::string::npos);
  EXPECT_FALSE(orvex::testing::ReadWholeFile(data_.file("auth/last_restart_unix_ms")).empty());
}

// A stop signal in the moment between a confirmed restart's answer and its
// request (the engine waits for the answer to go out) still ends the run with
// the restart code: the restart was answered as done.
TEST_F(EngineSecurityTest, AStopSignalRightAfterAConfirmedRestartStillEndsWithTheRestartCode) {
  auto engine = Launch();
  ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
  ConfirmARestart();
  if (HasFatalFailure()) return;
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(15s), kEngineRestartExitCode) << engine->err();
}

// A restart confirmed while the start still waits for a grandmaster (up to a
// minute) ends the engine with the restart code at once, as a stop signal
// ends that wait: the start gives up for every stop request. The engine runs
// as the service starts it (its data folder its working folder), in a
// network namespace of its own where no grandmaster answers.
TEST_F(EngineSecurityTest, ARestartConfirmedWhileTheStartWaitsForThePtpLockEndsItAtOnce) {
  orvex::testing::LoopbackOnlyNamespace network("ptpwait");
  if (!network.Available()) GTEST_SKIP() << network.WhyNot();
  std::ofstream(data_.file("audio_mixing_engine.ini"), std::ios::app) << "ignore_master_clock = false\n";
  ChildProcess engine("/usr/sbin/ip", "/usr/sbin/ip",
                      {"netns", "exec", network.Name(), ORVEX_ENGINE_PATH, "--data-dir", data_.path().string(),
                       "--no-startup-delay"},
                      {}, data_.path().string());
  ASSERT_TRUE(engine.WaitForStderr("AES67Worker::StartSystem", 20s)) << engine.err();
  ASSERT_TRUE(WaitAnswering(engine)) << engine.err();
  ConfirmARestart();
  if (HasFatalFailure()) return;
  // The restart is asked for a second after the confirmation.
  EXPECT_EQ(engine.Wait(15s), kEngineRestartExitCode) << engine.err();
  const std::string& log = engine.err();
  EXPECT_NE(log.find("PTP sync wait cancelled so AES67 worker will not start"), std::string::npos) << log;
  EXPECT_EQ(log.find("no PTP sync after"), std::string::npos) << log;
}

// A record of the revoked certificates file whose serial does not read (a
// number, a word, a record that is no object) revokes nothing, but is not
// dropped without a word: the other revocations hold, a condition names it,
// and the file keeps it through later writes.
TEST(EngineRevokedCertificatesTest, ARevocationWhoseSerialDoesNotReadIsNamedAndKept) {
  const std::vector<nlohmann::json> unread{
      {{"note", "n"}, {"revoked_unix_ms", 1}, {"serial", 2748}}, {{"serial", "lost laptop"}}, "0ABC"};
  for (const nlohmann::json& record : unread) {
    SCOPED_TRACE(record.dump());
    orvex::testing::RunningEngine engine;
    auto local = audio_worker::AuthService::NewStub(engine.Channel());
    const auto list = [&] {
      audio_worker::ListRevokedCertificatesResponse listed;
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 20s);
      context.set_wait_for_ready(true);
      EXPECT_TRUE(local->ListRevokedCertificates(&context, {}, &listed).ok());
      std::vector<std::string> serials;
      for (const auto& certificate : listed.certificates()) serials.push_back(certificate.serial());
      std::sort(serials.begin(), serials.end());
      return serials;
    };
    const auto revoke = [&](const char* serial) {
      audio_worker::RevokeCertificateRequest request;
      request.set_serial(serial);
      audio_worker::RevokeCertificateResponse revoked;
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 20s);
      context.set_wait_for_ready(true);
      ASSERT_TRUE(local->RevokeCertificate(&context, request, &revoked).ok());
      ASSERT_EQ(revoked.status(), kActionSuccess) << revoked.error();
    };
    revoke("0a:bc");
    revoke("0d:ef");
    ASSERT_EQ(list(), (std::vector<std::string>{"ABC", "DEF"}));
    ASSERT_EQ(engine.Stop(), 0);
    const std::string file = engine.data().file("auth/revoked_certificates.json");
    nlohmann::json revocations = nlohmann::json::parse(orvex::testing::ReadWholeFile(file));
    revocations.push_back(record);
    orvex::testing::WriteWholeFile(file, revocations.dump(2));

    engine.Restart();
    local = audio_worker::AuthService::NewStub(engine.Channel());
    EXPECT_EQ(list(), (std::vector<std::string>{"ABC", "DEF"}));
    const auto condition = orvex::testing::ActiveCondition(engine, "grpc_auth/unread_revocations");
    ASSERT_TRUE(condition.has_value());
    EXPECT_NE(condition->detail().find("record 3: " + record.dump()), std::string::npos) << condition->detail();
    revoke("12");
    const nlohmann::json written = nlohmann::json::parse(orvex::testing::ReadWholeFile(file));
    EXPECT_EQ(written.size(), 4u);
    EXPECT_TRUE(std::find(written.begin(), written.end(), record) != written.end()) << written.dump();
  }
}

// A controller file written over with a member of another type is damage:
// the engine serves its last good generation, trusted CA and all, and says so.
TEST(EngineControllerFileTest, AMemberOfAnotherTypeBringsBackTheLastGoodRecord) {
  orvex::testing::RunningEngine engine;
  auto local = audio_worker::AuthService::NewStub(engine.Channel());
  const auto controller = [&] {
    audio_worker::AuthStatus status;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    context.set_wait_for_ready(true);
    EXPECT_TRUE(local->GetAuthStatus(&context, {}, &status).ok());
    return status.controller();
  };
  {
    audio_worker::SetControllerRequest request;
    request.mutable_controller()->set_admin_id(std::string(32, '0'));
    request.mutable_controller()->set_admin_name("Studio A");
    request.mutable_controller()->add_ca_sha256(std::string(64, 'a'));
    audio_worker::SetControllerResponse answer;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    context.set_wait_for_ready(true);
    ASSERT_TRUE(local->SetController(&context, request, &answer).ok());
    ASSERT_EQ(answer.status(), kActionSuccess) << answer.error();
  }
  ASSERT_EQ(controller().ca_sha256_size(), 1);
  ASSERT_EQ(engine.Stop(), 0);
  const std::string file = engine.data().file("auth/controller.json");
  nlohmann::json record = nlohmann::json::parse(orvex::testing::ReadWholeFile(file));
  record["ca_sha256"] = std::string(64, 'a');
  orvex::testing::WriteWholeFile(file, record.dump(2));

  engine.Restart();
  local = audio_worker::AuthService::NewStub(engine.Channel());
  const audio_worker::ControllerInfo served = controller();
  EXPECT_EQ(served.admin_name(), "Studio A");
  EXPECT_EQ(served.ca_sha256_size(), 1);
  EXPECT_TRUE(orvex::testing::ActiveCondition(engine, "grpc_auth/stored_controller").has_value());
}

// A partner's CA put in the folder by hand, named by its fingerprint as
// openssl prints it (capitals, pairs joined by colons), is that partner at the
// next start: it used to be set aside as the certificate of another partner,
// with an alarm, and the partner's streams refused.
TEST(EngineStreamPartnerFileTest, AFileNamedByItsFingerprintInCapitalsIsThatPartner) {
  orvex::testing::TempFolder made;
  const auto ca = RunShellCommand(
      "cd " + orvex::testing::ShellQuoted(made.path().string()) +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Partner CA'"
      " -addext basicConstraints=critical,CA:TRUE -keyout ca.key -out ca.crt 2>&1"
      " && openssl x509 -in ca.crt -noout -fingerprint -sha256");
  ASSERT_EQ(ca.code, 0) << ca.out << ca.err;
  const std::size_t equals = ca.out.rfind('=');
  ASSERT_NE(equals, std::string::npos) << ca.out;
  std::string printed = ca.out.substr(equals + 1);
  while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.pop_back();
  ASSERT_EQ(printed.size(), 95u) << printed;
  std::string fingerprint;
  for (const char c : printed)
    if (c != ':') fingerprint += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  orvex::testing::RunningEngine engine("", "", {}, 0, [&](const orvex::testing::TempFolder& data) {
    std::filesystem::create_directories(data.path() / "stream_partners");
    orvex::testing::WriteWholeFile(data.file("stream_partners/" + printed + ".pem"),
                                   orvex::testing::ReadWholeFile(made.file("ca.crt")));
    return std::vector<std::string>{};
  });
  auto local = audio_worker::AuthService::NewStub(engine.Channel());
  audio_worker::ListStreamPartnersResponse listed;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  context.set_wait_for_ready(true);
  ASSERT_TRUE(local->ListStreamPartners(&context, {}, &listed).ok());
  ASSERT_EQ(listed.partners_size(), 1);
  EXPECT_EQ(listed.partners(0).fingerprint(), fingerprint);
  EXPECT_EQ(listed.partners(0).subject(), "CN=Partner CA");
  EXPECT_FALSE(orvex::testing::ActiveCondition(engine, "grpc_auth/stored_stream_partner/" + printed).has_value());
  EXPECT_TRUE(std::filesystem::exists(engine.data().file("stream_partners/" + printed + ".pem")));
}

// A recorded restart time that is all digits but more than its 64 bits hold
// is a damaged file like any other: set aside with a condition, and the
// restart is asked for as with no time known.
TEST(EngineRestartTimeTest, ATimePastSixtyFourBitsIsSetAsideAndTheRestartAnswered) {
  for (const std::string recorded : {"9223372036854775808\n", "9999999999999999999\n"}) {
    SCOPED_TRACE(recorded);
    orvex::testing::RunningEngine engine("", "", {}, 0, [&](const orvex::testing::TempFolder& data) {
      std::filesystem::create_directories(data.path() / "auth");
      orvex::testing::WriteWholeFile(data.file("auth/last_restart_unix_ms"), recorded);
      return std::vector<std::string>{};
    });
    auto auth = audio_worker::AuthService::NewStub(engine.Channel());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    audio_worker::RequestRestartRequest request;
    audio_worker::RequestRestartResponse requested;
    const grpc::Status status = auth->RequestRestart(&context, request, &requested);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_EQ(requested.status(), kActionSuccess) << requested.error();
    EXPECT_EQ(requested.token().size(), 32u);
    const auto condition = orvex::testing::ActiveCondition(engine, "core_restart/stored_last_restart");
    ASSERT_TRUE(condition.has_value());
    EXPECT_EQ(condition->severity(), audio_worker::SYSTEM_EVENT_SEVERITY_ALARM) << condition->detail();
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(engine.data().path() / "auth"))
      if (entry.path().filename().string().starts_with("last_restart_unix_ms.") &&
          entry.path().extension() != ".sum" && entry.path().extension() != ".prev")
        kept.push_back(orvex::testing::ReadWholeFile(entry.path().string()));
    EXPECT_EQ(kept, std::vector<std::string>{recorded});
  }
}

// A generated certificate leaves the plaintext panel waiting for a restart;
// the panel switched off waits for nothing, and switched on again it serves
// the certificate: the restart condition names only what still needs one.
TEST(EngineCertificateListenersTest, AStoppedPanelIsNoLongerNamedAsNeedingARestart) {
  orvex::testing::RunningEngine engine;
  auto certificates = audio_worker::CertificateService::NewStub(engine.Channel());
  auto system = audio_worker::SystemService::NewStub(engine.Channel());
  const auto detail = [&] {
    const auto condition = orvex::testing::ActiveCondition(engine, "certificates/restart");
    return condition ? condition->detail() : std::string("(not raised)");
  };
  const auto panel_status = [&] {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    audio_worker::WebPanelStatus status;
    EXPECT_TRUE(system->GetWebPanelStatus(&context, {}, &status).ok());
    return status;
  };
  const auto enable = [&](bool enabled) {
    const audio_worker::WebPanelActionResponse answer = orvex::testing::SetWebPanelEnabled(engine, enabled);
    ASSERT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << answer.error();
  };

  ASSERT_EQ(detail(), "(not raised)");
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  audio_worker::GenerateCertificatesRequest generate;
  generate.set_common_name("listeners-core");
  audio_worker::CertificateActionResponse generated;
  ASSERT_TRUE(certificates->GenerateCertificates(&context, generate, &generated).ok());
  ASSERT_EQ(generated.status(), kActionSuccess) << generated.error();
  EXPECT_EQ(detail(), "Still on the old certificate or plaintext: grpc, web");
  EXPECT_EQ(panel_status().restart_required_size(), 1);

  enable(false);
  EXPECT_EQ(panel_status().state(), audio_worker::WEB_PANEL_STATE_DISABLED);
  EXPECT_EQ(detail(), "Still on the old certificate or plaintext: grpc");
  EXPECT_EQ(panel_status().restart_required_size(), 0);

  enable(true);
  const auto running = panel_status();
  EXPECT_EQ(running.state(), audio_worker::WEB_PANEL_STATE_RUNNING);
  EXPECT_TRUE(running.tls());
  EXPECT_EQ(running.restart_required_size(), 0);
  EXPECT_EQ(detail(), "Still on the old certificate or plaintext: grpc");
}

// Peer text and remote mic kills from other cores are refused to callers
// without a certificate only while the API port asks for client certificates:
// a certificate and CA generated while it serves plaintext (they take effect
// at the next start) change nothing for the callers it takes until then.
TEST(EngineCertificateListenersTest, PeerRelaysRefuseCallersWithoutACertificateOnlyOnceThePortAsksForOne) {
  orvex::testing::RunningEngine engine;
  const std::string sentence =
      " from another core is taken only from a peer core presenting its certificate over mutually authenticated TLS";
  const auto relays = [&] {
    const auto users = audio_worker::WebUserService::NewStub(engine.Channel());
    std::vector<std::string> answers;
    {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 10s);
      audio_worker::DeliverPeerTextResponse response;
      const grpc::Status status = users->DeliverPeerText(&context, {}, &response);
      answers.push_back(status.ok() ? "text taken, key of " + std::to_string(response.public_key().size()) + " bytes"
                                    : std::to_string(status.error_code()) + " " + status.error_message());
    }
    {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 10s);
      audio_worker::DeliverPeerRmkRequest kill;
      kill.set_scope(audio_worker::RMK_SCOPE_KIND_ALL);
      audio_worker::RemoteMicKillResponse response;
      const grpc::Status status = users->DeliverPeerRmk(&context, kill, &response);
      answers.push_back(status.ok() ? std::string("kill taken")
                                    : std::to_string(status.error_code()) + " " + status.error_message());
    }
    return answers;
  };
  const std::vector<std::string> taken = {"text taken, key of 1184 bytes", "kill taken"};
  EXPECT_EQ(relays(), taken);
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    audio_worker::GenerateCertificatesRequest generate;
    generate.set_common_name("relays-core");
    generate.set_new_ca(true);
    audio_worker::CertificateActionResponse generated;
    ASSERT_TRUE(audio_worker::CertificateService::NewStub(engine.Channel())
                    ->GenerateCertificates(&context, generate, &generated)
                    .ok());
    ASSERT_EQ(generated.status(), kActionSuccess) << generated.error();
    ASSERT_FALSE(generated.certificate_status().ca_cert_file().empty());
  }
  EXPECT_EQ(relays(), taken);
  // Started again, the port serves TLS and asks for client certificates.
  engine.Restart();
  const std::vector<std::string> refused = {"7 text" + sentence, "7 a remote mic kill" + sentence};
  EXPECT_EQ(relays(), refused);
}

// A core certificate installed without CA text carries the core's CA file into
// its version; a CA file named in the settings that can't be read, or holds a
// certificate block that does not read, refuses it rather than leave the
// settings without the file or the certificates at and after the damage. The
// panel's, which keeps no CA, installs; a generated one, whose bundle holds
// the local CA, says what it left out; the core's sent with its CA text
// installs.
TEST(EngineCertificateInstallTest, ACaFileThatCannotBeReadOrIsDamagedIsNotDroppedFromTheSettings) {
  struct Case {
    const char* name;
    const char* file;     // relative to the data folder
    bool damaged;         // else not there at all
    const char* problem;  // as the answers name it, after the file's path
  };
  const Case cases[] = {
      {"not mounted yet", "not-yet-mounted/ca.pem", false, "could not be read"},
      {"a damaged block after a good one", "damaged-ca.pem", true,
       "is damaged (CA certificate 2 of the file is not a readable PEM certificate)"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::string ca_file;
    orvex::testing::RunningEngine engine("", "", {}, 0, [&](const orvex::testing::TempFolder& data) {
      ca_file = data.file(row.file);
      std::ofstream(data.file("audio_mixing_engine.ini"), std::ios::app) << "[certificates]\nca_cert_file = "
                                                                          << ca_file << "\n";
      return std::vector<std::string>{};
    });
    const std::string folder = engine.data().path().string();
    const auto made = RunShellCommand("cd " + orvex::testing::ShellQuoted(folder) +
                                      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                      "-days 2 -subj /CN=installed -addext subjectAltName=DNS:localhost "
                                      "-keyout installed.key -out installed.crt 2>&1");
    ASSERT_EQ(made.code, 0) << made.out;
    auto certificates = audio_worker::CertificateService::NewStub(engine.Channel());
    audio_worker::InstallCertificatesRequest install;
    install.set_certificate_chain_pem(orvex::testing::ReadWholeFile(folder + "/installed.crt"));
    install.set_private_key_pem(orvex::testing::ReadWholeFile(folder + "/installed.key"));
    if (row.damaged) {
      // The certificate itself stands in for its CA: it verifies, the block after it does not read.
      orvex::testing::WriteWholeFile(ca_file, install.certificate_chain_pem() +
                                                  "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    }
    const auto ask = [&] {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 10s);
      audio_worker::CertificateActionResponse answer;
      EXPECT_TRUE(certificates->InstallCertificates(&context, install, &answer).ok());
      return answer;
    };
    const std::string named = "the CA certificate file " + ca_file + " (certificates.ca_cert_file) " + row.problem;
    const auto refused = ask();
    EXPECT_FALSE(std::filesystem::exists(folder + "/certs/current"));
    EXPECT_EQ(refused.status(), kActionFail);
    EXPECT_EQ(refused.error(), named + "; send the CA certificates with the certificate, or make the file readable");
    const std::string ini = orvex::testing::ReadWholeFile(folder + "/audio_mixing_engine.ini");
    // Named as the engine names the files of its data folder: relative to it.
    EXPECT_NE(ini.find(std::string("ca_cert_file=") + row.file), std::string::npos) << ini;
    // The panel's certificate keeps no CA: for it the file is not needed.
    {
      auto system = audio_worker::SystemService::NewStub(engine.Channel());
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 10s);
      audio_worker::WebPanelActionResponse panel;
      ASSERT_TRUE(system->InstallWebPanelCertificates(&context, install, &panel).ok());
      EXPECT_EQ(panel.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << panel.error();
    }
    // A generated certificate's bundle holds the local CA without it: said.
    {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 10s);
      audio_worker::CertificateActionResponse generated;
      ASSERT_TRUE(certificates->GenerateCertificates(&context, {}, &generated).ok());
      EXPECT_EQ(generated.status(), kActionSuccess) << generated.error();
      ASSERT_EQ(generated.warnings_size(), 1);
      EXPECT_EQ(generated.warnings(0), named + ", so its certificates are not in the new CA bundle, which holds the "
                                               "local CA");
      EXPECT_EQ(generated.certificate_status().ca_certificates_size(), 1);
    }

    install.set_ca_certificates_pem(install.certificate_chain_pem());
    const auto installed = ask();
    ASSERT_EQ(installed.status(), kActionSuccess) << installed.error();
    EXPECT_EQ(installed.certificate_status().ca_cert_file(), folder + "/certs/current/ca.crt");
  }
}

// The data folder's "certs" on a small tmpfs of its own, in a private mount
// namespace: a disk whose file nodes run out as a test says.
class SmallCertsFolder : public orvex::testing::MountNamespaceHolder {
 public:
  bool Mount(const std::string& certs) {
    return Hold("mount -t tmpfs -o size=1m,nr_inodes=256,mode=0700 tmpfs '" + certs + "'");
  }
  // The free file nodes there, as the namespace sees them; -1 when unknown.
  long FreeNodes(const std::string& certs, const std::string& note) const {
    if (Run("stat -f -c %d '" + certs + "' > '" + note + "'") != 0) return -1;
    return std::stol("0" + orvex::testing::ReadWholeFile(note));
  }
};

// A certificate installed when the disk has room for its version folder but
// not for the link that would make it current is refused, and the one in use
// stays in use: its "current" link is not traded for a folder of copies that
// the same full disk leaves empty (no certificate shown, no CA, every peer
// refused), nor does the refused version become the one served after a
// restart.
TEST(EngineCertificateInstallTest, AFullDiskAtTheLastStepKeepsTheCertificateInUse) {
  if (const auto missing = SmallCertsFolder::Unavailable(); !missing.empty()) GTEST_SKIP() << missing;
  SmallCertsFolder volume;
  std::string certs;
  orvex::testing::RunningEngine engine("", "", {}, 0, [&](const orvex::testing::TempFolder& data) {
    certs = data.file("certs");
    std::filesystem::create_directories(certs);
    EXPECT_TRUE(volume.Mount(certs)) << volume.HolderError();
    return volume.Launcher();
  });
  const std::string folder = engine.data().path().string();
  const std::string note = folder + "/free-nodes";
  for (const char* name : {"first", "second"}) {
    const auto made = RunShellCommand("cd " + orvex::testing::ShellQuoted(folder) +
                                      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                      "-days 2 -subj /CN=" + name + " -addext subjectAltName=DNS:localhost -keyout " +
                                      name + ".key -out " + name + ".crt 2>&1");
    ASSERT_EQ(made.code, 0) << made.out;
  }
  auto certificates = audio_worker::CertificateService::NewStub(engine.Channel());
  const auto install = [&](const std::string& name) {
    audio_worker::InstallCertificatesRequest request;
    request.set_certificate_chain_pem(orvex::testing::ReadWholeFile(folder + "/" + name + ".crt"));
    request.set_private_key_pem(orvex::testing::ReadWholeFile(folder + "/" + name + ".key"));
    request.set_ca_certificates_pem(request.certificate_chain_pem());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    audio_worker::CertificateActionResponse answer;
    EXPECT_TRUE(certificates->InstallCertificates(&context, request, &answer).ok());
    return answer;
  };
  const auto serving = [&] {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    audio_worker::CertificateStatus status;
    EXPECT_TRUE(audio_worker::CertificateService::NewStub(engine.Channel())->GetCertificateStatus(&context, {}, &status).ok());
    return status.certificate().subject() + " | " + std::to_string(status.ca_certificates_size()) + " | " +
           status.error();
  };
  ASSERT_EQ(install("first").status(), kActionSuccess);
  // What one more version takes, the link it replaces given back.
  const long before = volume.FreeNodes(certs, note);
  ASSERT_EQ(install("second").status(), kActionSuccess);
  const long version_nodes = before - volume.FreeNodes(certs, note);
  ASSERT_GT(version_nodes, 0);
  const std::string in_use = serving();
  ASSERT_EQ(in_use, "CN=second | 1 | ");
  ASSERT_EQ(volume.Run("i=0; while [ \"$(stat -f -c %d '" + certs + "')\" -gt " + std::to_string(version_nodes) +
                       " ]; do : > '" + certs + "'/fill$i; i=$((i+1)); done"),
            0);

  const auto refused = install("first");
  EXPECT_EQ(refused.status(), kActionFail);
  EXPECT_NE(refused.error().find("No space left on device"), std::string::npos) << refused.error();
  EXPECT_EQ(serving(), in_use);
  ASSERT_EQ(volume.Run("rm -f '" + certs + "'/fill*"), 0);
  engine.Restart();
  EXPECT_EQ(serving(), in_use);
}

// A certificate's alternative names are its issuer's bytes, which need not be
// UTF-8: installed, it is answered and shown with those bytes as U+FFFD, and
// the status stays readable for every client, after a restart too.
TEST(EngineCertificateInstallTest, NamesThatAreNotUtf8LeaveTheStatusReadable) {
  orvex::testing::RunningEngine engine;
  const std::string folder = engine.data().path().string();
  orvex::testing::WriteWholeFile(folder + "/raw-names.cnf",
                                 "[req]\ndistinguished_name = dn\nprompt = no\nx509_extensions = ext\n[dn]\nCN = "
                                 "raw\n[ext]\nsubjectAltName = DNS:raw\xff\xfe.example,URI:urn:raw:\xc3,DNS:localhost\n");
  const auto made = RunShellCommand("cd " + orvex::testing::ShellQuoted(folder) +
                                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                    "-days 2 -config raw-names.cnf -keyout raw.key -out raw.crt 2>&1");
  ASSERT_EQ(made.code, 0) << made.out;
  audio_worker::InstallCertificatesRequest install;
  install.set_certificate_chain_pem(orvex::testing::ReadWholeFile(folder + "/raw.crt"));
  install.set_private_key_pem(orvex::testing::ReadWholeFile(folder + "/raw.key"));
  const std::vector<std::string> shown_dns{"raw\xef\xbf\xbd\xef\xbf\xbd.example", "localhost"};
  const std::vector<std::string> shown_uris{"urn:raw:\xef\xbf\xbd"};
  const auto names_of = [](const audio_worker::CertificateDetails& details) {
    return std::pair(std::vector<std::string>(details.dns_names().begin(), details.dns_names().end()),
                     std::vector<std::string>(details.uris().begin(), details.uris().end()));
  };
  {
    auto certificates = audio_worker::CertificateService::NewStub(engine.Channel());
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::CertificateActionResponse installed;
    const grpc::Status status = certificates->InstallCertificates(&context, install, &installed);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(installed.status(), kActionSuccess) << installed.error();
    EXPECT_EQ(names_of(installed.certificate_status().certificate()), std::pair(shown_dns, shown_uris));
  }
  engine.Restart();
  auto certificates = audio_worker::CertificateService::NewStub(engine.Channel());
  grpc::ClientContext context;
  orvex::testing::CallDeadline(context);
  audio_worker::CertificateStatus status;
  const grpc::Status answered = certificates->GetCertificateStatus(&context, {}, &status);
  ASSERT_TRUE(answered.ok()) << answered.error_message();
  EXPECT_EQ(names_of(status.certificate()), std::pair(shown_dns, shown_uris));
}

// A data folder downloaded and uploaded to another engine, whose data folder
// has another path (a core moved to new hardware, the packaged service's
// folder): once restored it serves the certificate it carried from its own
// folder, also when the folder it came from is gone, and it tells of no
// damage, though an archive carries no links, "current" among them.
TEST(EngineCertificateRestoreTest, ARestoredDataFolderServesItsOwnCertificate) {
  std::string archive;
  std::string fingerprint;
  {
    orvex::testing::RunningEngine saved;
    auto certificates = audio_worker::CertificateService::NewStub(saved.Channel());
    {
      grpc::ClientContext context;
      orvex::testing::CallDeadline(context, 30s);
      audio_worker::GenerateCertificatesRequest generate;
      audio_worker::CertificateActionResponse generated;
      ASSERT_TRUE(certificates->GenerateCertificates(&context, generate, &generated).ok());
      ASSERT_EQ(generated.status(), kActionSuccess) << generated.error();
      fingerprint = generated.certificate_status().certificate().sha256_fingerprint();
    }
    // Its settings file as engines wrote it before: the files named in full.
    // The next start names them relative to the data folder.
    saved.Stop();
    const std::string folder = saved.data().path().string();
    const std::string ini_path = folder + "/audio_mixing_engine.ini";
    std::string ini = orvex::testing::ReadWholeFile(ini_path);
    for (const std::string file : {"server.crt", "server.key", "ca.crt"}) {
      const std::string relative = "certs/current/" + file;
      const auto at = ini.find("=" + relative);
      ASSERT_NE(at, std::string::npos) << ini;
      ini.replace(at + 1, relative.size(), folder + "/" + relative);
    }
    orvex::testing::WriteWholeFile(ini_path, ini);
    saved.Restart();
    ASSERT_TRUE(saved.WaitForLog("gRPC TLS: using certificates from " + folder + "/certs/current/server.crt"))
        << saved.Log();
    EXPECT_EQ(orvex::testing::ReadWholeFile(ini_path).find(folder + "/certs"), std::string::npos);
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context, 30s);
    auto download = audio_worker::SystemService::NewStub(saved.Channel())->DownloadDataFolder(&context, {});
    for (audio_worker::DataFolderChunk chunk; download->Read(&chunk);) archive += chunk.data();
    const grpc::Status downloaded = download->Finish();
    ASSERT_TRUE(downloaded.ok()) << downloaded.error_message();
  }
  ASSERT_FALSE(archive.empty());
  ASSERT_FALSE(fingerprint.empty());

  orvex::testing::RunningEngine restored;
  {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context, 30s);
    audio_worker::UploadDataFolderResponse uploaded;
    auto upload = audio_worker::SystemService::NewStub(restored.Channel())->UploadDataFolder(&context, &uploaded);
    constexpr std::size_t kPiece = 256 * 1024;
    for (std::size_t at = 0; at < archive.size(); at += kPiece) {
      audio_worker::UploadDataFolderRequest piece;
      piece.set_data(archive.substr(at, kPiece));
      ASSERT_TRUE(upload->Write(piece));
    }
    ASSERT_TRUE(upload->WritesDone());
    const grpc::Status status = upload->Finish();
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(uploaded.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << uploaded.error();
  }
  restored.Restart();
  auto certificates = audio_worker::CertificateService::NewStub(restored.Channel());
  grpc::ClientContext context;
  orvex::testing::CallDeadline(context);
  audio_worker::CertificateStatus status;
  const grpc::Status answered = certificates->GetCertificateStatus(&context, {}, &status);
  ASSERT_TRUE(answered.ok()) << answered.error_message();
  const std::string own = restored.data().path().string() + "/certs/current/";
  EXPECT_EQ(status.certificate_file(), own + "server.crt");
  EXPECT_EQ(status.private_key_file(), own + "server.key");
  EXPECT_EQ(status.ca_cert_file(), own + "ca.crt");
  EXPECT_EQ(status.source(), audio_worker::CERTIFICATE_SOURCE_GENERATED);
  EXPECT_EQ(status.certificate().sha256_fingerprint(), fingerprint);
  EXPECT_TRUE(status.error().empty()) << status.error();
  EXPECT_TRUE(status.grpc_tls());
  const std::string log = restored.LogThroughMarker();
  EXPECT_EQ(log.find("certificates/damaged"), std::string::npos) << log;
  EXPECT_NE(log.find("gRPC TLS: using certificates from " + own + "server.crt"), std::string::npos) << log;
}

// A host's name may hold 64 characters; the local CA's name, which carries it,
// still fits a certificate's common name, so certificates are made there too.
TEST(EngineCertificateHostNameTest, ALongHostNameStillGivesTheLocalCaAndACertificate) {
  if (::geteuid() != 0 || RunShellCommand("/usr/bin/unshare --uts /bin/true").code != 0)
    GTEST_SKIP() << "no host name namespace can be made here";
  const std::string host = "studio-intercom-core-07.broadcast-centre.example.org";
  const std::vector<std::string> launcher{"/usr/bin/unshare", "--uts", "/bin/sh", "-c",
                                          "hostname \"$0\" && exec \"$@\"", host};
  orvex::testing::RunningEngine engine("", "", launcher);
  auto certificates = audio_worker::CertificateService::NewStub(engine.Channel());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  audio_worker::CertificateActionResponse generated;
  ASSERT_TRUE(certificates->GenerateCertificates(&context, {}, &generated).ok());
  ASSERT_EQ(generated.status(), kActionSuccess) << generated.error();
  EXPECT_NE(generated.certificate_status().certificate().subject().find(host), std::string::npos)
      << generated.certificate_status().certificate().subject();

  const std::string ca_file = engine.data().file("probe-ca.crt");
  std::ofstream(ca_file) << generated.ca_certificate_pem();
  const auto subject =
      RunShellCommand("openssl x509 -in " + orvex::testing::ShellQuoted(ca_file) + " -noout -subject -nameopt multiline");
  ASSERT_EQ(subject.code, 0) << subject.err;
  EXPECT_NE(subject.out.find("commonName                = Orvex Core local CA (studio-intercom-core-07.broadcast-centre.e)"),
            std::string::npos)
      << subject.out;
}

// The certificate's source as its file is named in the settings: named
// relatively (the data folder is the working folder, as the packaged service
// runs it) or with extra separators, the store's current certificate is still
// the generated one; a copy of it in a folder beside whose name begins with
// "current" is the operator's own. So also when --data-dir names the data
// folder by a link. The panel, on the core's pair, says the same.
TEST(EngineCertificateSourceTest, TheSourceIsJudgedOnThePathWhicheverWayItIsWritten) {
  for (const bool by_link : {false, true}) {
    SCOPED_TRACE(by_link ? "--data-dir names a link to the data folder" : "--data-dir names the data folder");
    orvex::testing::TempFolder links;
    const std::string link = links.file("data");
    std::vector<std::string> launcher;
    if (by_link) launcher = {"/bin/sh", "-c", "exec \"$0\" --data-dir " + link + " --no-startup-delay"};
    orvex::testing::RunningEngine engine("", "", launcher, 0, [&](const orvex::testing::TempFolder& data) {
      std::filesystem::create_directory_symlink(data.path(), link);
      return std::vector<std::string>{};
    });
    const std::string folder = engine.data().path().string();
    std::string named;  // the current folder as the engine names it
    {
      auto certificates = audio_worker::CertificateService::NewStub(engine.Channel());
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 20s);
      audio_worker::CertificateActionResponse generated;
      ASSERT_TRUE(certificates->GenerateCertificates(&context, {}, &generated).ok());
      ASSERT_EQ(generated.status(), kActionSuccess) << generated.error();
      named = generated.certificate_status().certificate_file();
      ASSERT_EQ(named, (by_link ? link : folder) + "/certs/current/server.crt");
      named.resize(named.size() - std::string("/server.crt").size());
    }
    std::filesystem::copy(folder + "/certs/current/", folder + "/certs/current.old");
    const std::string settings = orvex::testing::ReadWholeFile(folder + "/audio_mixing_engine.ini");

    struct Row {
      std::string written;  // the folder of the pair, as the settings name it
      audio_worker::CertificateSource source;
    };
    const std::vector<Row> rows{
        {named, audio_worker::CERTIFICATE_SOURCE_GENERATED},
        {"certs/current", audio_worker::CERTIFICATE_SOURCE_GENERATED},
        {"./certs//current", audio_worker::CERTIFICATE_SOURCE_GENERATED},
        {named + ".old", audio_worker::CERTIFICATE_SOURCE_EXTERNAL},
        {"certs/current/../current.old", audio_worker::CERTIFICATE_SOURCE_EXTERNAL},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.written);
      engine.Stop();
      std::string ini = settings;
      for (const std::string file : {"server.crt", "server.key", "ca.crt"}) {
        // As the engine names its own files in the settings file: relative to the data folder.
        const std::string was = "certs/current/" + file;
        const std::string now = row.written + "/" + file;
        for (auto at = ini.find(was); at != std::string::npos; at = ini.find(was, at + now.size()))
          ini.replace(at, was.size(), now);
      }
      orvex::testing::WriteWholeFile(folder + "/audio_mixing_engine.ini", ini);
      engine.Restart();
      auto certificates = audio_worker::CertificateService::NewStub(engine.Channel());
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 10s);
      audio_worker::CertificateStatus status;
      ASSERT_TRUE(certificates->GetCertificateStatus(&context, {}, &status).ok());
      // A path written relative to the data folder is read as the file of the data folder.
      const std::filesystem::path written = std::filesystem::path(row.written) / "server.crt";
      EXPECT_EQ(status.certificate_file(),
                written.is_relative() ? (std::filesystem::path(by_link ? link : folder) / written).string()
                                      : written.string());
      EXPECT_TRUE(status.error().empty()) << status.error();
      EXPECT_EQ(status.source(), row.source);
      auto system = audio_worker::SystemService::NewStub(engine.Channel());
      grpc::ClientContext panel_context;
      panel_context.set_deadline(std::chrono::system_clock::now() + 10s);
      audio_worker::WebPanelStatus panel;
      ASSERT_TRUE(system->GetWebPanelStatus(&panel_context, {}, &panel).ok());
      EXPECT_EQ(panel.certificate().source(), row.source);
    }
  }
}

// Certificate files the settings name (relatively: the data folder is the
// working folder, as the packaged service runs it) that make no pair: the
// certificates condition says what the API's port does with them, and a
// restart does just that. Files that read as nothing (empty, not there, an
// empty key) have it serve plaintext; files that read but hold no PEM, or a
// chain with a block that does not read, keep it shut. The condition said
// "shut" for all of them while plaintext served, and a damaged chain was
// served as the certificates before the damage with no word of it.
TEST(EngineCertificateListenersTest, TheConditionSaysWhatTheApiPortDoesWithFilesThatMakeNoPair) {
  struct Row {
    const char* what;
    std::optional<std::string> certificate;  // nothing: no file
    std::optional<std::string> key;
    const char* problem;                     // after the file's name
    bool plaintext;
  };
  const std::string good = "(the loopback server certificate)";
  const std::vector<Row> rows{
      {"files that hold nothing", "", "", "certificate: is damaged: it holds no PEM certificate", true},
      {"files that are not there", std::nullopt, std::nullopt, "certificate: is not there", true},
      {"a certificate with a key that holds nothing", good, "",
       "key: is damaged: it holds no PEM private key without a passphrase", true},
      {"files that hold no PEM", "not a certificate\n", "not a key\n",
       "certificate: is damaged: it holds no PEM certificate", false},
      {"a chain whose second block does not read",
       good + "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END CERTIFICATE-----\n", good,
       "certificate: is damaged: certificate 2 of the chain is not a readable PEM certificate", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    orvex::testing::RunningEngine engine(
        "[certificates]\ncertificate_file = tls/server.crt\nprivate_key_file = tls/server.key\n", "", {}, 0,
        [&](const orvex::testing::TempFolder& data) {
          const std::string folder = data.file("tls");
          std::filesystem::create_directories(folder + "/made");
          EXPECT_EQ(orvex::testing::MakeLoopbackCertificateAuthority(folder + "/made"), "");
          for (const auto& [file, text] : {std::pair{"/server.crt", row.certificate}, std::pair{"/server.key", row.key}})
            if (text) {
              std::string written = *text;
              if (const auto at = written.find(good); at != std::string::npos)
                written.replace(at, good.size(), orvex::testing::ReadWholeFile(folder + "/made" + file));
              orvex::testing::WriteWholeFile(folder + file, written);
            }
          return std::vector<std::string>{};
        });
    const std::string problem = row.problem;
    const std::string which = problem.substr(0, problem.find(':'));
    // The files are named relative to the data folder, and read (and named) as its own.
    const std::string expected =
        "grpc: the " + which + " " + engine.data().file("tls/server.") + (which == "key" ? "key" : "crt") +
        problem.substr(problem.find(':') + 1) +
        (row.plaintext ? "; a restart would serve it without TLS, as it serves now."
                       : "; a restart would keep the API's TCP port shut until the files make a pair.");
    for (const bool restarted : {false, true}) {
      SCOPED_TRACE(restarted ? "after a restart" : "at the first start");
      if (restarted) engine.Restart();
      std::string finding;
      const auto found = [&] {
        const auto unusable = orvex::testing::ActiveCondition(engine, "certificates/unusable");
        const std::string detail = unusable ? unusable->detail() : std::string();
        const auto at = detail.find("grpc: ");
        if (at == std::string::npos) {
          std::this_thread::sleep_for(50ms);
          return false;
        }
        const auto end = detail.find(". ", at);
        finding = detail.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
        return true;
      };
      ASSERT_TRUE(orvex::testing::WaitUntil(found, 20s)) << engine.Log();
      EXPECT_EQ(finding, expected);
      // The certificate status says so too, whatever the port made of them.
      grpc::ClientContext status_context;
      status_context.set_deadline(std::chrono::system_clock::now() + 10s);
      audio_worker::CertificateStatus shown;
      ASSERT_TRUE(audio_worker::CertificateService::NewStub(engine.Channel())
                      ->GetCertificateStatus(&status_context, {}, &shown)
                      .ok());
      EXPECT_NE(shown.error().find(engine.data().file("tls/server.")), std::string::npos)
          << "no word of " << expected << " in '" << shown.error() << "'";
      if (row.plaintext) {
        auto tcp = audio_worker::AuthService::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(engine.port()), grpc::InsecureChannelCredentials()));
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 20s);
        context.set_wait_for_ready(true);
        audio_worker::AuthStatus status;
        ASSERT_TRUE(tcp->GetAuthStatus(&context, {}, &status).ok());
        EXPECT_FALSE(status.tls());
      } else {
        EXPECT_TRUE(orvex::testing::WaitUntil(
            [&] { return orvex::testing::ActiveCondition(engine, "rpc/port_unavailable").has_value(); }, 20s));
      }
    }
  }
}

// The engine with a standard input that stays open and says nothing, as a
// process manager's pipe does (on a terminal, OpenSSL reads that instead).
const std::vector<std::string> kWithAnOpenInput{"/bin/bash", "-c", "exec \"$0\" \"$@\" < <(exec sleep 600 >/dev/null 2>&1)"};

// The API port's key written over by the same key encrypted with a pass
// phrase: the port reads the files again at a handshake, finds no key it
// can use and serves the last good pair; new connections are served
// throughout, and no pass phrase is asked for. (Before, OpenSSL asked for
// one, on the engine's terminal or else through its standard error and
// input; on a terminal the thread of the port's handshakes waited there for
// an answer, and no new TLS connection was served.)
TEST(EngineCertificateListenersTest, AnEncryptedKeyWrittenOverTheServedOneHoldsNoHandshake) {
  orvex::testing::RunningEngine engine(
      "[certificates]\ncertificate_file = tls/server.crt\nprivate_key_file = tls/server.key\n", "", kWithAnOpenInput, 0,
      [](const orvex::testing::TempFolder& data) {
        const std::string folder = data.file("tls");
        std::filesystem::create_directories(folder);
        EXPECT_EQ(orvex::testing::MakeLoopbackCertificateAuthority(folder), "");
        return std::vector<std::string>{};
      });
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  const std::string folder = engine.data().file("tls");
  const auto encrypted = RunShellCommand("cd " + orvex::testing::ShellQuoted(folder) +
                                         " && openssl pkey -in server.key -aes256 -passout pass:a-pass-phrase"
                                         " -out encrypted.key && mv encrypted.key server.key");
  ASSERT_EQ(encrypted.code, 0) << encrypted.out << encrypted.err;
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = orvex::testing::ReadWholeFile(folder + "/ca.crt");
  // A call on a connection of its own: its handshake reads the files again
  // once the port's refresh interval (2 s) has passed.
  const auto call = [&] {
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto stub = audio_worker::AuthService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(engine.port()), grpc::SslCredentials(options), arguments));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    context.set_wait_for_ready(true);
    audio_worker::AuthStatus status;
    return stub->GetAuthStatus(&context, {}, &status);
  };
  const std::string refused = "the changed certificate files make no usable context";
  const auto until = SecurityTestClock::now() + 30s;
  bool seen = false;
  while (!seen && SecurityTestClock::now() < until) {
    const grpc::Status status = call();
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << engine.Log();
    seen = engine.Log().find(refused) != std::string::npos;
    if (!seen) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(seen) << engine.Log();
  EXPECT_TRUE(call().ok()) << engine.Log();
  EXPECT_EQ(engine.LogThroughMarker().find("pass phrase"), std::string::npos) << engine.Log();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

TEST_F(EngineSecurityTest, CertificatesAreServedOnTheGrpcPortAndReplacedWithoutARestart) {
  using Service = audio_worker::CertificateService::Stub;
  {
    // Plaintext at first: a generated certificate needs the restart asked for.
    auto engine = Launch();
    ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
    auto local = audio_worker::CertificateService::NewStub(Local());

    audio_worker::InstallCertificatesRequest too_big;
    too_big.set_certificate_chain_pem(std::string(1048577, 'x'));
    audio_worker::CertificateActionResponse answer;
    const grpc::Status status = Ask(*local, &Service::InstallCertificates, too_big, answer);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "PEM larger than 1 MiB");

    audio_worker::CreateSigningRequestRequest csr;
    csr.add_ip_addresses("localhost");
    audio_worker::CreateSigningRequestResponse csr_answer;
    ASSERT_TRUE(Ask(*local, &Service::CreateSigningRequest, csr, csr_answer).ok());
    EXPECT_EQ(csr_answer.status(), kActionFail);
    EXPECT_EQ(csr_answer.error(), "'localhost' is not an IP address");
    // A 3 MB address is answered by its start and length, not sent back whole.
    audio_worker::CreateSigningRequestRequest csr_long;
    csr_long.add_ip_addresses(std::string(3000000, '9'));
    ASSERT_TRUE(Ask(*local, &Service::CreateSigningRequest, csr_long, csr_answer).ok());
    EXPECT_EQ(csr_answer.error(), "'" + std::string(256, '9') + "...' (3000000 bytes) is not an IP address");
    EXPECT_EQ(csr_answer.core_uri().rfind("urn:orvex:core:", 0), 0u);
    // A line break in the common name is refused on both calls, not made
    // into a name that the log and the certificate show as two lines.
    const std::string broken_name = "core\nCertificates: forged";
    const std::string control_refusal =
        "the common name holds a control character (0x0A at byte 5), which a certificate's name may not hold";
    audio_worker::CreateSigningRequestRequest csr_broken;
    csr_broken.set_common_name(broken_name);
    ASSERT_TRUE(Ask(*local, &Service::CreateSigningRequest, csr_broken, csr_answer).ok());
    EXPECT_EQ(csr_answer.status(), kActionFail);
    EXPECT_EQ(csr_answer.error(), control_refusal);
    audio_worker::GenerateCertificatesRequest generate_broken;
    generate_broken.set_common_name(broken_name);
    ASSERT_TRUE(Ask(*local, &Service::GenerateCertificates, generate_broken, answer).ok());
    EXPECT_EQ(answer.status(), kActionFail);
    EXPECT_EQ(answer.error(), control_refusal);

    // Names that make a certificate larger than one that may be installed
    // are refused: nothing is made, activated or left as the pending key.
    audio_worker::GenerateCertificatesRequest too_many;
    audio_worker::CreateSigningRequestRequest csr_too_many;
    for (int i = 0; i < 5000; ++i) {
      const std::string name = "n" + std::to_string(i) + std::string(240, 'a');
      too_many.add_dns_names(name);
      csr_too_many.add_dns_names(name);
    }
    ASSERT_TRUE(Ask(*local, &Service::GenerateCertificates, too_many, answer).ok());
    EXPECT_EQ(answer.status(), kActionFail);
    EXPECT_NE(answer.error().find("bytes of PEM, over the 1048576 bytes a certificate file may hold"),
              std::string::npos)
        << answer.error();
    EXPECT_EQ(answer.certificate_status().source(), audio_worker::CERTIFICATE_SOURCE_NONE);
    ASSERT_TRUE(Ask(*local, &Service::CreateSigningRequest, csr_too_many, csr_answer).ok());
    EXPECT_EQ(csr_answer.status(), kActionFail);
    EXPECT_NE(csr_answer.error().find("the signing request would be"), std::string::npos) << csr_answer.error();
    EXPECT_FALSE(std::filesystem::exists(data_.file("certs/pending.key")));

    audio_worker::GenerateCertificatesRequest generate;
    generate.set_common_name("first-core");
    generate.set_validity_days(5000);
    generate.set_restart_if_needed(true);
    ASSERT_TRUE(Ask(*local, &Service::GenerateCertificates, generate, answer).ok());
    ASSERT_EQ(answer.status(), kActionSuccess) << answer.error();
    ASSERT_EQ(answer.warnings_size(), 1);
    EXPECT_EQ(answer.certificate_status().source(), audio_worker::CERTIFICATE_SOURCE_GENERATED);
    EXPECT_EQ(answer.certificate_status().restart_required(0), "grpc");
    EXPECT_FALSE(answer.certificate_status().grpc_tls());
    EXPECT_TRUE(answer.restarting()) << answer.restart_error();
    EXPECT_FALSE(answer.ca_certificate_pem().empty());
    EXPECT_EQ(engine->Wait(15s), kEngineRestartExitCode) << engine->err();
  }

  // Started again, the port serves the generated certificate.
  auto engine = Launch();
  ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
  ASSERT_TRUE(WaitServed(*engine, "CN = first-core", 10s)) << ServedSubject();
  auto local = audio_worker::CertificateService::NewStub(Local());
  audio_worker::CertificateStatus status;
  ASSERT_TRUE(Ask(*local, &Service::GetCertificateStatus, google::protobuf::Empty(), status).ok());
  EXPECT_TRUE(status.grpc_tls());
  EXPECT_TRUE(status.grpc_hot_reload());
  EXPECT_EQ(status.restart_required_size(), 0);
  // Nor was a restart asked for while the port was still being opened: the
  // port not yet started serves no old certificate.
  {
    auto events = audio_worker::SystemEventService::NewStub(Local());
    audio_worker::GetRecentEventsResponse recent;
    ASSERT_TRUE(Ask(*events, &audio_worker::SystemEventService::Stub::GetRecentEvents,
                    audio_worker::GetRecentEventsRequest(), recent)
                    .ok());
    for (const audio_worker::SystemEvent& event : recent.events())
      EXPECT_NE(event.condition_id(), "certificates/restart") << event.title() << ": " << event.detail();
  }
  const auto verified = RunShellCommand("openssl verify -CAfile '" + status.ca_cert_file() + "' '" +
                                        status.certificate_file() + "'");
  EXPECT_EQ(verified.code, 0) << verified.out << verified.err;

  // A certificate made outside and installed is served within the reload
  // period, with no restart needed or made.
  const std::string folder = data_.path().string();
  ASSERT_EQ(RunShellCommand("cd '" + folder + "' && openssl req -x509 -newkey ec -pkeyopt "
                            "ec_paramgen_curve:prime256v1 -nodes -days 30 -subj /CN=installed-core "
                            "-addext subjectAltName=DNS:localhost -keyout outside.key -out outside.crt")
                .code,
            0);
  audio_worker::InstallCertificatesRequest install;
  install.set_certificate_chain_pem(orvex::testing::ReadWholeFile(folder + "/outside.crt"));
  install.set_private_key_pem(orvex::testing::ReadWholeFile(folder + "/outside.key"));
  install.set_ca_certificates_pem(install.certificate_chain_pem());
  install.set_restart_if_needed(true);
  audio_worker::CertificateActionResponse installed;
  ASSERT_TRUE(Ask(*local, &Service::InstallCertificates, install, installed).ok());
  ASSERT_EQ(installed.status(), kActionSuccess) << installed.error();
  EXPECT_EQ(installed.certificate_status().source(), audio_worker::CERTIFICATE_SOURCE_UPLOADED);
  EXPECT_EQ(installed.certificate_status().restart_required_size(), 0);
  EXPECT_FALSE(installed.restarting());
  EXPECT_TRUE(installed.restart_error().empty());
  EXPECT_TRUE(WaitServed(*engine, "CN = installed-core", 15s)) << ServedSubject();

  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(10s), 0) << engine->err();
}

// A core of another administration, whose CA this core holds as a stream
// partner, calls with its certificate: the API names its role with the
// schema's own value and grants it the key exchange alone, until the partner
// is removed.
TEST_F(EngineSecurityTest, AStreamPartnersCallerIsNamedWithTheSchemasRole) {
  using orvex::testing::ShellQuoted;
  ASSERT_EQ(ServeLoopbackCertificates(), "");
  const std::string folder = TlsFolder();
  // The partner administration's CA and its core's client certificate.
  const auto partner_ca = RunShellCommand(
      "cd " + ShellQuoted(folder) +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Partner CA'"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
      " -keyout partner-ca.key -out partner-ca.crt 2>&1");
  ASSERT_EQ(partner_ca.code, 0) << partner_ca.out << partner_ca.err;
  std::string error;
  ASSERT_NE(IssueClientCertificate("partner-ca", "partner", "urn:orvex:core:partner-core", error), "") << error;
  auto engine = Launch();
  ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
  using Service = audio_worker::AuthService::Stub;
  auto local = audio_worker::AuthService::NewStub(Local());
  audio_worker::SetStreamPartnersRequest partners;
  partners.add_certificate_pems(orvex::testing::ReadWholeFile(folder + "/partner-ca.crt"));
  audio_worker::SetStreamPartnersResponse partners_answer;
  ASSERT_TRUE(Ask(*local, &Service::SetStreamPartners, partners, partners_answer).ok());
  ASSERT_EQ(partners_answer.status(), kActionSuccess) << partners_answer.error();

  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = orvex::testing::ReadWholeFile(folder + "/ca.crt");
  tls.pem_private_key = orvex::testing::ReadWholeFile(folder + "/partner.key");
  tls.pem_cert_chain = orvex::testing::ReadWholeFile(folder + "/partner.crt");
  // The listener takes the partner's CA into its client roots at its next
  // look at the certificate files; until then the handshake fails.
  audio_worker::AuthStatus status;
  std::string last_error;
  const auto end = SecurityTestClock::now() + 15s;
  while (SecurityTestClock::now() < end) {
    auto partner = audio_worker::AuthService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port_), grpc::SslCredentials(tls), QuickReconnect()));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 2s);
    status.Clear();
    const grpc::Status called = partner->GetAuthStatus(&context, {}, &status);
    last_error = called.error_message();
    if (called.ok() && status.caller().kind() == audio_worker::AUTH_PRINCIPAL_KIND_CERTIFICATE) break;
    engine->ReadFor(200ms);
  }
  ASSERT_EQ(status.caller().kind(), audio_worker::AUTH_PRINCIPAL_KIND_CERTIFICATE) << last_error;
  EXPECT_EQ(status.caller().role(), audio_worker::AUTH_ROLE_STREAM_PARTNER);
  EXPECT_TRUE(audio_worker::AuthRole_IsValid(status.caller().role()));
  EXPECT_EQ(audio_worker::AuthRole_Name(status.caller().role()), "AUTH_ROLE_STREAM_PARTNER");
  ASSERT_EQ(status.caller_permissions_size(), 1);
  EXPECT_EQ(status.caller_permissions(0), audio_worker::PERMISSION_STREAM_KEY_EXCHANGE);

  // A partner stream names the partner by its CA's fingerprint as openssl
  // prints it (upper case, colon-joined pairs): the partner keys it.
  const auto printed = RunShellCommand("openssl x509 -noout -fingerprint -sha256 -in " +
                                       ShellQuoted(folder + "/partner-ca.crt"));
  ASSERT_EQ(printed.code, 0) << printed.err;
  const std::string fingerprint = printed.out.substr(printed.out.find('=') + 1, 95);
  const int media_port = orvex::testing::FreePort(SOCK_DGRAM);
  audio_worker::AddInboundAudioStreamsRequest inbound;
  auto* stream = inbound.add_inbound_streams();
  stream->set_session_id(81);
  stream->set_number_of_channels(1);
  stream->set_sample_rate(48000);
  stream->set_codec(audio_worker::CODEC_L24);
  stream->set_packet_time(audio_worker::PACKETTIME_1MS);
  auto* from = stream->mutable_remote_address();
  from->set_ip_address("127.0.0.1");
  from->set_port(media_port);
  from->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
  from->mutable_security()->set_encryption(audio_worker::STREAM_ENCRYPTION_MLKEM);
  from->mutable_security()->set_trust(audio_worker::STREAM_KEY_TRUST_PARTNER_CERTIFICATE);
  from->mutable_security()->set_partner_fingerprint(fingerprint);
  audio_worker::AddInboundAudioStreamsResponse added;
  ASSERT_TRUE(Ask(*audio_worker::InboundStreamService::NewStub(Local()),
                  &audio_worker::InboundStreamService::Stub::AddInboundAudioStreams, inbound, added)
                  .ok());
  ASSERT_EQ(added.status_size(), 1);
  ASSERT_EQ(added.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  const auto pair = MlkemChannel::KeyPair::Generate();
  ASSERT_TRUE(pair);
  audio_worker::MlkemPublicKeyMessage offer;
  offer.set_public_key(std::string(reinterpret_cast<const char*>(pair->public_key()),
                                   MlkemChannel::KeyPair::kPublicKeyBytes));
  offer.set_destination_port(media_port);
  offer.set_key_id(91);
  audio_worker::MlkemCiphertextMessage answer;
  const auto keyed = Ask(*audio_worker::MlkemKeyExchangeService::NewStub(grpc::CreateCustomChannel(
                             "127.0.0.1:" + std::to_string(port_), grpc::SslCredentials(tls), QuickReconnect())),
                         &audio_worker::MlkemKeyExchangeService::Stub::InitiateKeyExchange, offer, answer);
  EXPECT_TRUE(keyed.ok()) << fingerprint << ": " << keyed.error_message();
  EXPECT_EQ(answer.ciphertext().size(), MlkemChannel::KeyPair::kCiphertextBytes);

  // The partner removed, its core's connection, still open, carries no
  // credential: it used to be taken for one of this installation's own
  // cores, a mesh peer, since its certificate was no partner's any more.
  auto held = audio_worker::AuthService::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(port_), grpc::SslCredentials(tls), QuickReconnect()));
  ASSERT_TRUE(Ask(*held, &Service::GetAuthStatus, google::protobuf::Empty(), status).ok());
  ASSERT_EQ(status.caller().role(), audio_worker::AUTH_ROLE_STREAM_PARTNER);
  audio_worker::SetStreamPartnersRequest none;
  ASSERT_TRUE(Ask(*local, &Service::SetStreamPartners, none, partners_answer).ok());
  ASSERT_EQ(partners_answer.status(), kActionSuccess) << partners_answer.error();
  status.Clear();
  ASSERT_TRUE(Ask(*held, &Service::GetAuthStatus, google::protobuf::Empty(), status).ok());
  EXPECT_EQ(status.caller().kind(), audio_worker::AUTH_PRINCIPAL_KIND_ANONYMOUS) << status.caller().name();
  EXPECT_NE(status.caller().role(), audio_worker::AUTH_ROLE_PEER);

  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(10s), 0) << engine->err();
}

// A TLS port without a CA file asks no client for a certificate: partners
// set while it runs so are taken, but their cores' calls are verified against
// them only once the listener is built again. The answer says so until then.
TEST_F(EngineSecurityTest, PartnersSetWhileNoClientRootsAreServedSayTheyWaitForARestart) {
  using orvex::testing::ShellQuoted;
  ASSERT_EQ(ServeLoopbackCertificates(), "");
  std::string ini = orvex::testing::ReadWholeFile(data_.file("audio_mixing_engine.ini"));
  ini.erase(ini.find("ca_cert_file = "));
  orvex::testing::WriteWholeFile(data_.file("audio_mixing_engine.ini"), ini);
  const auto partner_ca = RunShellCommand(
      "cd " + ShellQuoted(TlsFolder()) +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Partner CA'"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
      " -keyout partner-ca.key -out partner-ca.crt 2>&1");
  ASSERT_EQ(partner_ca.code, 0) << partner_ca.out << partner_ca.err;
  using Service = audio_worker::AuthService::Stub;
  audio_worker::SetStreamPartnersRequest partners;
  partners.add_certificate_pems(orvex::testing::ReadWholeFile(TlsFolder() + "/partner-ca.crt"));
  for (const char* told : {"stream partner CAs reach this core's TLS only after it restarts", ""}) {
    auto engine = Launch();
    ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
    // Asked once the TLS port serves: a listener built after the partners were
    // set trusts them from the start, and the answer then rightly says nothing.
    ASSERT_TRUE(WaitServed(*engine, "subject=", 20s)) << engine->err();
    audio_worker::SetStreamPartnersResponse answer;
    ASSERT_TRUE(Ask(*audio_worker::AuthService::NewStub(Local()), &Service::SetStreamPartners, partners, answer).ok());
    EXPECT_EQ(answer.status(), kActionSuccess);
    EXPECT_EQ(answer.partners_size(), 1);
    EXPECT_EQ(answer.error(), told);
    engine->Signal(SIGTERM);
    EXPECT_EQ(engine->Wait(10s), 0) << engine->err();
  }
}

// The CA file named to verify client certificates is gone or damaged: a
// caller with a certificate that CA issued is refused at the handshake (it
// used to be served, its certificate never asked for, while the file was
// gone), a caller without one is still served, and the certificates condition
// and the certificate status name the file and what is wrong with it. A
// damaged certificate block used to be read past: coming first it shut the
// API's port for every caller, coming after the issuer's it left the status
// listing the CAs before it, no word of the damage, as the bundle.
TEST_F(EngineSecurityTest, ClientCertificatesAreRefusedWhileTheCaFileCannotBeRead) {
  ASSERT_EQ(ServeLoopbackCertificates("mode = permissive\n"), "");
  const std::string folder = TlsFolder();
  std::string error;
  ASSERT_NE(IssueClientCertificate("ca", "admin", "urn:orvex:admin:console", error), "") << error;
  const std::string ca = orvex::testing::ReadWholeFile(folder + "/ca.crt");
  grpc::SslCredentialsOptions without_certificate;
  without_certificate.pem_root_certs = ca;
  grpc::SslCredentialsOptions with_certificate = without_certificate;
  with_certificate.pem_private_key = orvex::testing::ReadWholeFile(folder + "/admin.key");
  with_certificate.pem_cert_chain = orvex::testing::ReadWholeFile(folder + "/admin.crt");
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END CERTIFICATE-----\n";

  struct Row {
    const char* file;
    std::optional<std::string> text;  // none: not there
    std::string told;
  };
  const Row rows[] = {
      {"gone", std::nullopt, "could not be read"},
      {"a damaged block before the issuer", damaged + ca,
       "is damaged (CA certificate 1 of the file is not a readable PEM certificate)"},
      {"a damaged block after the issuer", ca + damaged,
       "is damaged (CA certificate 2 of the file is not a readable PEM certificate)"},
      {"no certificate", std::string("not a certificate\n"), "is damaged (it holds no PEM certificate)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    std::filesystem::remove(folder + "/ca.crt");
    if (row.text) orvex::testing::WriteWholeFile(folder + "/ca.crt", *row.text);
    auto engine = Launch();
    ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
    struct Case {
      const char* caller;
      grpc::SslCredentialsOptions tls;
      bool served;
    };
    for (const Case& c : {Case{"without a certificate", without_certificate, true},
                          Case{"with a certificate of the unreadable CA", with_certificate, false}}) {
      SCOPED_TRACE(c.caller);
      auto stub = audio_worker::AuthService::NewStub(grpc::CreateCustomChannel(
          "127.0.0.1:" + std::to_string(port_), grpc::SslCredentials(c.tls), QuickReconnect()));
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 10s);
      context.set_wait_for_ready(c.served);
      audio_worker::AuthStatus status;
      const grpc::Status called = stub->GetAuthStatus(&context, {}, &status);
      EXPECT_EQ(called.ok(), c.served) << called.error_message();
      if (called.ok()) EXPECT_NE(status.caller().kind(), audio_worker::AUTH_PRINCIPAL_KIND_CERTIFICATE);
    }
    const std::string named = folder + "/ca.crt (certificates.ca_cert_file) " + row.told;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    audio_worker::GetActiveConditionsResponse active;
    ASSERT_TRUE(audio_worker::SystemEventService::NewStub(Local())->GetActiveConditions(&context, {}, &active).ok());
    const auto condition = std::find_if(active.conditions().begin(), active.conditions().end(),
                                        [](const auto& c) { return c.condition_id() == "certificates/unusable"; });
    ASSERT_NE(condition, active.conditions().end());
    EXPECT_NE(condition->detail().find(named), std::string::npos) << condition->detail();
    audio_worker::CertificateStatus shown;
    ASSERT_TRUE(Ask(*audio_worker::CertificateService::NewStub(Local()),
                    &audio_worker::CertificateService::Stub::GetCertificateStatus, google::protobuf::Empty(), shown)
                    .ok());
    EXPECT_EQ(shown.ca_certificates_size(), 0);
    EXPECT_NE(shown.error().find("ca_cert_file '" + folder + "/ca.crt' " + row.told), std::string::npos)
        << shown.error();

    engine->Signal(SIGTERM);
    EXPECT_EQ(engine->Wait(10s), 0) << engine->err();
  }
}

// A controller text over its limit is refused with that limit, whatever its
// length: the record's own check judges before the schema's, whose limits (a
// name of 256 bytes, other texts of 4096, lists of 64) lie beyond it and were
// named instead, as INVALID, for the longer ones. Nothing is recorded.
TEST_F(EngineSecurityTest, AControllerTextOverItsLimitIsRefusedWithThatLimit) {
  auto engine = LaunchInDataFolder();
  ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
  const auto fingerprints = [](int count) {
    std::vector<std::string> list;
    for (int i = 0; i < count; ++i) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", i);
      std::string digits;
      for (int j = 0; j < 32; ++j) digits += pair;
      list.push_back(digits);
    }
    return list;
  };
  struct Row {
    const char* what;
    std::function<void(audio_worker::ControllerInfo&)> set;
    const char* error;
  };
  const auto with_fingerprints = [&](int count) {
    return [list = fingerprints(count)](audio_worker::ControllerInfo& c) {
      for (const auto& each : list) c.add_ca_sha256(each);
    };
  };
  const std::vector<Row> rows{
      {"a name one byte over", [](auto& c) { c.set_admin_name(std::string(101, 'n')); },
       "admin_name is longer than 100 bytes"},
      {"a name past the schema's names", [](auto& c) { c.set_admin_name(std::string(300, 'n')); },
       "admin_name is longer than 100 bytes"},
      {"a contact one byte over", [](auto& c) { c.set_contact(std::string(201, 'c')); },
       "contact is longer than 200 bytes"},
      {"a contact past the schema's texts", [](auto& c) { c.set_contact(std::string(5000, 'c')); },
       "contact is longer than 200 bytes"},
      {"an address one byte over", [](auto& c) { c.set_admin_url("https://" + std::string(293, 'a')); },
       "admin_url is longer than 300 bytes"},
      {"an address past the schema's texts", [](auto& c) { c.set_admin_url("https://" + std::string(5000, 'a')); },
       "admin_url is longer than 300 bytes"},
      {"nine fingerprints", with_fingerprints(9), "at most 8 CA fingerprints"},
      {"fingerprints past the schema's lists", with_fingerprints(65), "at most 8 CA fingerprints"},
  };
  auto stub = audio_worker::AuthService::NewStub(Local());
  using Service = audio_worker::AuthService::Stub;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    audio_worker::SetControllerRequest request;
    request.mutable_controller()->set_admin_id(std::string(32, '0'));
    row.set(*request.mutable_controller());
    audio_worker::SetControllerResponse answer;
    ASSERT_TRUE(Ask(*stub, &Service::SetController, request, answer).ok());
    EXPECT_EQ(answer.status(), kActionFail);
    EXPECT_EQ(answer.error(), row.error);
  }
  audio_worker::AuthStatus status;
  ASSERT_TRUE(Ask(*stub, &Service::GetAuthStatus, google::protobuf::Empty(), status).ok());
  EXPECT_FALSE(status.has_controller());
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(10s), 0) << engine->err();
}

// A CA file setting that names a pipe nobody writes holds neither a call nor
// the start: the caller check and the API port's client roots read that file
// as every verifier does (a regular file of bounded size), so the settings
// call naming it is answered, the status calls after it too, and an engine
// started with it serves. Both used to wait for a writer for good, the
// certificate store's lock held, and a start never opened the API.
TEST_F(EngineSecurityTest, ACaFileThatIsAPipeHoldsNoCallNorTheStart) {
  ASSERT_EQ(ServeLoopbackCertificates(), "");
  const std::string pipe = TlsFolder() + "/ca.pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
  struct Row {
    const char* how;
    bool at_start;
  };
  // The first row's call saves the setting that the second starts with.
  for (const Row& row : {Row{"set through the API", false}, Row{"named when the engine starts", true}}) {
    SCOPED_TRACE(row.how);
    auto engine = LaunchInDataFolder();
    ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
    if (!row.at_start) {
      audio_worker::SetSystemSettingsRequest request;
      request.mutable_system_settings()->set_ca_cert_file(pipe);
      audio_worker::SetSystemSettingsResponse answer;
      ASSERT_TRUE(Ask(*audio_worker::SystemService::NewStub(Local()), &audio_worker::SystemService::Stub::SetSystemSettings,
                      request, answer)
                      .ok());
      EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << answer.error();
    }
    audio_worker::CertificateStatus certificates;
    ASSERT_TRUE(Ask(*audio_worker::CertificateService::NewStub(Local()),
                    &audio_worker::CertificateService::Stub::GetCertificateStatus, google::protobuf::Empty(),
                    certificates)
                    .ok());
    EXPECT_EQ(certificates.ca_cert_file(), pipe);
    EXPECT_EQ(certificates.ca_certificates_size(), 0);
    audio_worker::AuthStatus status;
    ASSERT_TRUE(Ask(*audio_worker::AuthService::NewStub(Local()), &audio_worker::AuthService::Stub::GetAuthStatus,
                    google::protobuf::Empty(), status)
                    .ok());
    engine->Signal(SIGTERM);
    EXPECT_EQ(engine->Wait(10s), 0) << engine->err();
  }
}

// An open stream lives no longer than the check would admit its caller: an
// anonymous configuration stream of permissive mode ends with CANCELLED when
// the mode becomes required, and in required mode one opened with an API key,
// and one opened with an admin client certificate of the engine's CA (made by
// openssl), end when that key or that certificate's serial is revoked, and
// one opened with a key made to last two seconds ends when it expires, one
// opened with an admin certificate ends when its CA is no longer trusted, while a
// stream of another key goes on and gets the next revision. They used to go on
// receiving every revision of the configuration.
TEST_F(EngineSecurityTest, OpenStreamsEndWhenTheirKeyOrCertificateIsRevoked) {
  ASSERT_EQ(ServeLoopbackCertificates("mode = permissive\n"), "");
  const std::string folder = TlsFolder();
  std::string error;
  const std::string serial = IssueClientCertificate("ca", "admin", "urn:orvex:admin:console", error);
  ASSERT_NE(serial, "") << error;
  ASSERT_NE(IssueClientCertificate("ca", "second-admin", "urn:orvex:admin:second-console", error), "") << error;
  auto engine = Launch();
  ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
  using Service = audio_worker::AuthService::Stub;
  auto local = audio_worker::AuthService::NewStub(Local());
  const std::string revoked_key = orvex::testing::CreateApiKey(Local(), audio_worker::AUTH_ROLE_VIEWER);
  const std::string kept_key = orvex::testing::CreateApiKey(Local(), audio_worker::AUTH_ROLE_VIEWER);
  ASSERT_FALSE(revoked_key.empty());
  ASSERT_FALSE(kept_key.empty());

  grpc::SslCredentialsOptions server_only;
  server_only.pem_root_certs = orvex::testing::ReadWholeFile(folder + "/ca.crt");
  grpc::SslCredentialsOptions with_certificate = server_only;
  with_certificate.pem_private_key = orvex::testing::ReadWholeFile(folder + "/admin.key");
  with_certificate.pem_cert_chain = orvex::testing::ReadWholeFile(folder + "/admin.crt");
  grpc::SslCredentialsOptions with_second_certificate = server_only;
  with_second_certificate.pem_private_key = orvex::testing::ReadWholeFile(folder + "/second-admin.key");
  with_second_certificate.pem_cert_chain = orvex::testing::ReadWholeFile(folder + "/second-admin.crt");
  const auto channel = [&](const grpc::SslCredentialsOptions& tls) {
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::SslCredentials(tls),
                                     QuickReconnect());
  };

  // A configuration stream with its first revision read, so that the engine
  // has identified its caller.
  struct OpenStream {
    std::unique_ptr<audio_worker::SystemService::Stub> stub;
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<audio_worker::GetConfigStreamResponse>> reader;
    audio_worker::GetConfigStreamResponse revision;
  };
  const auto open = [&](const grpc::SslCredentialsOptions& tls, const std::string& key) {
    auto stream = std::make_unique<OpenStream>();
    stream->stub = audio_worker::SystemService::NewStub(channel(tls));
    stream->context.set_deadline(std::chrono::system_clock::now() + 30s);
    stream->context.set_wait_for_ready(true);
    if (!key.empty()) stream->context.AddMetadata("authorization", "Bearer " + key);
    stream->reader = stream->stub->GetConfigStream(&stream->context, {});
    return stream;
  };
  auto kept = open(server_only, kept_key);
  ASSERT_TRUE(kept->reader->Read(&kept->revision)) << kept->reader->Finish().error_message();

  // Permissive mode serves an anonymous caller; required mode ends its stream.
  auto anonymous = open(server_only, "");
  ASSERT_TRUE(anonymous->reader->Read(&anonymous->revision)) << anonymous->reader->Finish().error_message();
  audio_worker::SetAuthModeRequest required;
  required.set_mode(audio_worker::GRPC_AUTH_MODE_REQUIRED);
  audio_worker::SetAuthModeResponse mode_set;
  ASSERT_TRUE(Ask(*local, &Service::SetAuthMode, required, mode_set).ok());
  ASSERT_EQ(mode_set.status(), kActionSuccess) << mode_set.error();
  EXPECT_FALSE(anonymous->reader->Read(&anonymous->revision));
  EXPECT_EQ(anonymous->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);

  const auto revoke_key = [&](const std::string& key) {
    audio_worker::RevokeApiKeyRequest revoke;
    revoke.set_id(key.substr(3, key.find('.') - 3));
    audio_worker::RevokeApiKeyResponse revoked;
    ASSERT_TRUE(Ask(*local, &Service::RevokeApiKey, revoke, revoked).ok());
    ASSERT_EQ(revoked.status(), kActionSuccess);
  };
  const auto revoke_certificate = [&](const std::string&) {
    audio_worker::RevokeCertificateRequest revoke;
    revoke.set_serial(serial);
    audio_worker::RevokeCertificateResponse revoked;
    ASSERT_TRUE(Ask(*local, &Service::RevokeCertificate, revoke, revoked).ok());
    ASSERT_EQ(revoked.status(), kActionSuccess) << revoked.error();
  };
  // The CA that issued the certificate no longer trusted: the same server
  // pair installed with another CA bundle, which access control reads at once.
  const auto trust_another_ca = [&](const std::string&) {
    audio_worker::InstallCertificatesRequest install;
    install.set_certificate_chain_pem(orvex::testing::ReadWholeFile(folder + "/server.crt"));
    install.set_private_key_pem(orvex::testing::ReadWholeFile(folder + "/server.key"));
    install.set_ca_certificates_pem(orvex::testing::ReadWholeFile(folder + "/other-ca.crt"));
    audio_worker::CertificateActionResponse installed;
    ASSERT_TRUE(Ask(*audio_worker::CertificateService::NewStub(Local()),
                    &audio_worker::CertificateService::Stub::InstallCertificates, install, installed)
                    .ok());
    ASSERT_EQ(installed.status(), kActionSuccess) << installed.error();
  };
  // A key that expires: nothing is done to it, the engine's own wake at its
  // expiry ends the stream. Made last, so that its stream is open well before.
  audio_worker::CreateApiKeyRequest expiring;
  expiring.set_name("expiring");
  expiring.set_role(audio_worker::AUTH_ROLE_VIEWER);
  expiring.set_lifetime_seconds(2);
  audio_worker::CreateApiKeyResponse expiring_made;
  ASSERT_TRUE(Ask(*local, &Service::CreateApiKey, expiring, expiring_made).ok());
  ASSERT_EQ(expiring_made.status(), kActionSuccess) << expiring_made.error();
  struct Case {
    const char* credential;
    const grpc::SslCredentialsOptions& tls;
    std::string key;
    std::function<void(const std::string&)> revoke;
  };
  const Case cases[] = {
      {"a viewer API key that expires", server_only, expiring_made.api_key(), [](const std::string&) {}},
      {"a viewer API key", server_only, revoked_key, revoke_key},
      {"an admin client certificate", with_certificate, "", revoke_certificate},
      {"an admin client certificate whose CA is no longer trusted", with_second_certificate, "", trust_another_ca},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credential);
    auto stream = open(c.tls, c.key);
    ASSERT_TRUE(stream->reader->Read(&stream->revision)) << stream->reader->Finish().error_message();
    c.revoke(c.key);
    // Ended by the engine, well before the stream's own deadline.
    EXPECT_FALSE(stream->reader->Read(&stream->revision));
    const grpc::Status ended = stream->reader->Finish();
    EXPECT_EQ(ended.error_code(), grpc::StatusCode::CANCELLED) << ended.error_message();
    // And a new call with it is refused.
    auto again = open(c.tls, c.key);
    EXPECT_FALSE(again->reader->Read(&again->revision));
    EXPECT_EQ(again->reader->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }

  // The other key's stream is still open and gets the next revision.
  audio_worker::FullConfigurationRequest renamed;
  renamed.set_configuration_name("after the revocations");
  audio_worker::FullConfigurationResponse applied;
  ASSERT_TRUE(Ask(*audio_worker::SystemService::NewStub(Local()), &audio_worker::SystemService::Stub::FullConfiguration,
                  renamed, applied)
                  .ok());
  ASSERT_EQ(applied.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
  ASSERT_TRUE(kept->reader->Read(&kept->revision)) << kept->reader->Finish().error_message();
  EXPECT_EQ(kept->revision.configuration().configuration_name(), "after the revocations");
  kept->context.TryCancel();
  kept->reader->Finish();

  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(10s), 0) << engine->err();
}

// The browser panel's switch and its certificate pair are an administrator's
// whichever method carries them: an engineer's SetWebPanelSettings changes
// the other settings, also when it sends those two as they stand, but a
// change of either is refused as SetWebPanelEnabled and the certificate
// methods refuse it, and nothing of that request is stored.
TEST_F(EngineSecurityTest, AnEngineerChangesThePanelsSettingsButNotItsSwitchOrCertificate) {
  WithAnEngineer started;
  ASSERT_NO_FATAL_FAILURE(StartWithAnEngineer(started));
  auto& [engine, engineer, local, tcp] = started;
  using Service = audio_worker::SystemService::Stub;
  const auto stored = [&] {
    audio_worker::GetWebPanelSettingsResponse settings;
    EXPECT_TRUE(Ask(*local, &Service::GetWebPanelSettings, {}, settings).ok());
    return settings.settings();
  };
  const audio_worker::WebPanelSettings before = stored();
  ASSERT_TRUE(before.enabled());
  ASSERT_EQ(before.certificate_file(), "");

  struct Row {
    const char* what;
    std::function<void(audio_worker::WebPanelSettings&)> change;
    const char* refusal;  // empty: served
  };
  const std::vector<Row> rows = {
      {"the switch", [](auto& s) { s.set_enabled(false); },
       "changing enabled needs ADMINISTER; this credential's role is engineer"},
      {"a certificate pair", [](auto& s) {
         s.set_certificate_file("panel.crt");
         s.set_private_key_file("panel.key");
       }, "changing certificate_file and private_key_file needs ADMINISTER; this credential's role is engineer"},
      {"both, with a STUN server", [](auto& s) {
         s.set_enabled(false);
         s.set_certificate_file("panel.crt");
         s.set_private_key_file("panel.key");
         s.set_webrtc_stun_servers("stun:192.0.2.1:3478");
       }, "changing enabled and certificate_file and private_key_file needs ADMINISTER; this credential's role is engineer"},
      {"the whole record as read, with a STUN server", [&](auto& s) {
         s = before;
         s.set_webrtc_stun_servers("stun:192.0.2.2:3478");
       }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    audio_worker::SetWebPanelSettingsRequest request;
    row.change(*request.mutable_settings());
    audio_worker::WebPanelActionResponse answer;
    const grpc::Status status = Ask(*tcp, &Service::SetWebPanelSettings, request, answer, engineer);
    if (std::string(row.refusal).empty()) {
      ASSERT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << answer.error();
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
      EXPECT_EQ(status.error_message(), row.refusal);
    }
  }
  const audio_worker::WebPanelSettings after = stored();
  EXPECT_TRUE(after.enabled());
  EXPECT_EQ(after.certificate_file(), "");
  EXPECT_EQ(after.webrtc_stun_servers(), "stun:192.0.2.2:3478");

  // The administrator's own call switches it.
  audio_worker::SetWebPanelSettingsRequest off;
  off.mutable_settings()->set_enabled(false);
  audio_worker::WebPanelActionResponse answer;
  ASSERT_TRUE(Ask(*local, &Service::SetWebPanelSettings, off, answer).ok());
  EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << answer.error();
  EXPECT_FALSE(stored().enabled());
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(10s), 0) << engine->err();
}

// Open streams have no fixed count and carry their caller's texts, which a
// client certificate makes as long as it likes: a listing holds, in order of
// opening, the streams that fit in the 4 MiB a client reads, and counts the
// rest, where the whole list once made an answer no client could read.
TEST_F(EngineSecurityTest, AListingOfOpenStreamsHoldsWhatOneAnswerHoldsAndCountsTheRest) {
  ASSERT_EQ(ServeLoopbackCertificates("mode = permissive\n"), "");
  const std::string folder = TlsFolder();
  std::string error;
  const std::string id(60000, 'x');
  ASSERT_NE(IssueClientCertificate("ca", "long", "urn:orvex:admin:" + id, error), "") << error;
  auto engine = LaunchInDataFolder();
  ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();

  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = orvex::testing::ReadWholeFile(folder + "/ca.crt");
  tls.pem_private_key = orvex::testing::ReadWholeFile(folder + "/long.key");
  tls.pem_cert_chain = orvex::testing::ReadWholeFile(folder + "/long.crt");
  const auto stub = audio_worker::SystemService::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::SslCredentials(tls), QuickReconnect()));
  // Some 180 kB a stream (the id, the name and the URI): 32 take over 5 MiB.
  constexpr int kStreams = 32;
  struct OpenStream {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<audio_worker::GetConfigStreamResponse>> reader;
  };
  std::vector<std::unique_ptr<OpenStream>> open;
  for (int i = 0; i < kStreams; ++i) {
    auto stream = std::make_unique<OpenStream>();
    stream->context.set_deadline(std::chrono::system_clock::now() + 60s);
    stream->context.set_wait_for_ready(true);
    stream->reader = stub->GetConfigStream(&stream->context, {});
    // Its first revision: the engine has listed the stream with its caller.
    audio_worker::GetConfigStreamResponse revision;
    ASSERT_TRUE(stream->reader->Read(&revision)) << stream->reader->Finish().error_message();
    open.push_back(std::move(stream));
  }

  auto local = audio_worker::AuthService::NewStub(Local());
  audio_worker::ListActiveRpcStreamsResponse listed;
  const grpc::Status answered =
      Ask(*local, &audio_worker::AuthService::Stub::ListActiveRpcStreams, google::protobuf::Empty(), listed);
  ASSERT_TRUE(answered.ok()) << answered.error_message();
  EXPECT_LE(listed.ByteSizeLong(), std::size_t{4} << 20);
  ASSERT_GT(listed.streams_size(), 0);
  EXPECT_GT(listed.streams_left_out(), 0u);
  EXPECT_EQ(listed.streams_size() + listed.streams_left_out(), static_cast<uint64_t>(kStreams));
  for (int i = 0; i < listed.streams_size(); ++i) {
    const auto& stream = listed.streams(i);
    EXPECT_EQ(stream.method(), "/audio_worker.SystemService/GetConfigStream");
    EXPECT_EQ(stream.caller().name(), "admin " + id);
    if (i > 0) EXPECT_GT(stream.id(), listed.streams(i - 1).id());
  }
  EXPECT_TRUE(engine->WaitForStderr(" more left out: the answer holds 4194304 bytes", 10s));

  for (auto& stream : open) {
    stream->context.TryCancel();
    stream->reader->Finish();
  }
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(10s), 0) << engine->err();
}

// Peers, browsers and the Admin trust the local CA by its fingerprint, so a
// damaged file of it is never read as no CA: its last good generation takes
// its place, and with none good certificates are refused until a new CA is
// asked for, where one byte flipped in its key once made a new CA in silence.
TEST_F(EngineSecurityTest, ADamagedLocalCaIsReplacedByItsLastGoodGenerationOrRefused) {
  auto engine = LaunchInDataFolder();
  ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
  auto certificates = audio_worker::CertificateService::NewStub(Local());
  auto events = audio_worker::SystemEventService::NewStub(Local());
  const auto generate = [&](bool new_ca) {
    audio_worker::GenerateCertificatesRequest request;
    request.set_new_ca(new_ca);
    audio_worker::CertificateActionResponse response;
    EXPECT_TRUE(Ask(*certificates, &audio_worker::CertificateService::Stub::GenerateCertificates, request, response)
                    .ok());
    return response;
  };
  const auto fingerprint = [](const std::string& pem) {
    const std::string file = std::filesystem::temp_directory_path() / ("orvex-ca-" + std::to_string(getpid()));
    orvex::testing::WriteWholeFile(file, pem);
    const auto printed = RunShellCommand("openssl x509 -noout -fingerprint -sha256 -in " + file);
    std::filesystem::remove(file);
    return printed.code == 0 ? printed.out : "(no certificate)";
  };
  const auto condition = [&](const std::string& id) -> std::optional<audio_worker::SystemEvent> {
    audio_worker::GetActiveConditionsResponse active;
    EXPECT_TRUE(Ask(*events, &audio_worker::SystemEventService::Stub::GetActiveConditions,
                    audio_worker::GetActiveConditionsRequest(), active)
                    .ok());
    for (const auto& each : active.conditions())
      if (each.condition_id() == id) return each;
    return std::nullopt;
  };
  // A fault of the disk: the bytes change, the time the engine gave the file stays.
  const auto damage = [](const std::filesystem::path& file, const std::function<std::string(std::string)>& how) {
    const auto written = std::filesystem::last_write_time(file);
    orvex::testing::WriteWholeFile(file.string(), how(orvex::testing::ReadWholeFile(file.string())));
    std::filesystem::last_write_time(file, written);
  };
  const std::filesystem::path folder = data_.path() / "certs" / "local-ca";
  struct Row {
    const char* file;
    const char* condition;
    const char* damage;
    std::function<std::string(std::string)> how;
  };
  const auto flipped = [](std::string text) {
    text[text.size() / 2] = static_cast<char>(text[text.size() / 2] ^ 0x01);
    return text;
  };
  const auto halved = [](std::string text) { return text.substr(0, text.size() / 2); };
  const Row rows[] = {
      {"ca.key", "certificates/stored_local_ca_key", "one flipped byte in the middle", flipped},
      {"ca.key", "certificates/stored_local_ca_key", "cut to half", halved},
      {"ca.crt", "certificates/stored_local_ca_certificate", "one flipped byte in the middle", flipped},
      {"ca.crt", "certificates/stored_local_ca_certificate", "cut to half", halved},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.file) + " " + row.damage);
    const auto made = generate(true);
    ASSERT_EQ(made.status(), kActionSuccess) << made.error();
    const std::string trusted = fingerprint(made.ca_certificate_pem());
    EXPECT_FALSE(condition(row.condition)) << "a new CA leaves nothing to say";
    EXPECT_EQ(orvex::testing::FileMode((folder / "ca.key").string()), 0600u);

    damage(folder / row.file, row.how);
    const auto restored = generate(false);
    EXPECT_EQ(restored.status(), kActionSuccess) << restored.error();
    EXPECT_EQ(fingerprint(restored.ca_certificate_pem()), trusted) << "issued by the CA the peers trust";
    auto raised = condition(row.condition);
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->severity(), audio_worker::SYSTEM_EVENT_SEVERITY_WARNING) << raised->detail();

    damage(folder / row.file, row.how);
    damage(folder / (std::string(row.file) + ".prev"), row.how);
    const auto refused = generate(false);
    EXPECT_EQ(refused.status(), kActionFail);
    EXPECT_NE(refused.error().find("the local CA can't be used: "), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find("ask for a new CA (new_ca)"), std::string::npos) << refused.error();
    raised = condition(row.condition);
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->severity(), audio_worker::SYSTEM_EVENT_SEVERITY_ALARM) << raised->detail();
  }

  // A new CA replaces what was refused: its damaged copies go with it, so a
  // later start has nothing to say of them.
  const auto made = generate(true);
  ASSERT_EQ(made.status(), kActionSuccess) << made.error();
  engine->Signal(SIGTERM);
  ASSERT_EQ(engine->Wait(10s), 0) << engine->err();
  engine = LaunchInDataFolder();
  ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
  certificates = audio_worker::CertificateService::NewStub(Local());
  events = audio_worker::SystemEventService::NewStub(Local());
  const auto again = generate(false);
  EXPECT_EQ(again.status(), kActionSuccess) << again.error();
  EXPECT_EQ(fingerprint(again.ca_certificate_pem()), fingerprint(made.ca_certificate_pem()));
  for (const Row& row : rows) EXPECT_FALSE(condition(row.condition)) << row.condition;

  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(10s), 0) << engine->err();
}

// The panel users, their passwords and roles are an administrator's whichever
// method carries them: an engineer's configurations are applied, but one that
// takes the panel users over (its lists would replace every user, password
// and role) or hands the managed ones back is refused as the user methods
// refuse it, and the users stay as the administrator gave them.
TEST_F(EngineSecurityTest, AnEngineerAppliesConfigurationsButNotThePanelUsersInThem) {
  WithAnEngineer started;
  ASSERT_NO_FATAL_FAILURE(StartWithAnEngineer(started));
  auto& [engine, engineer, local, tcp] = started;
  using Service = audio_worker::SystemService::Stub;
  const auto taking_over = [](const std::string& user) {
    audio_worker::FullConfigurationRequest configuration;
    configuration.set_manages_panel_users(true);
    audio_worker::WebUser* added = configuration.add_panel_users();
    added->set_user_id(user);
    added->add_role_ids(7);
    added->set_allow_empty_password(true);
    added->set_password_changed_at_ms(1);
    audio_worker::WebRole* role = configuration.add_panel_roles();
    role->set_role_id(7);
    role->set_name("Everything");
    role->set_all_party_lines(true);
    return configuration;
  };
  const auto full = [&](const audio_worker::FullConfigurationRequest& configuration, const std::string& key) {
    audio_worker::FullConfigurationResponse answer;
    const grpc::Status status = Ask(key.empty() ? *local : *tcp, &Service::FullConfiguration, configuration, answer, key);
    return status.ok() && answer.status() != audio_worker::SYSTEM_ACTION_STATUS_SUCCESS
               ? "answered " + std::to_string(answer.status())
               : status.error_message();
  };
  const auto delta = [&](const audio_worker::FullConfigurationRequest& configuration) {
    audio_worker::ApplyConfigurationChangesRequest request;
    *request.mutable_configuration() = configuration;
    audio_worker::ApplyConfigurationChangesResponse answer;
    return Ask(*tcp, &Service::ApplyConfigurationChanges, request, answer, engineer).error_message();
  };
  const std::string taking = "managing the panel users needs ADMINISTER; this credential's role is engineer";
  const std::string handing =
      "handing the managed panel users back to this core needs ADMINISTER; this credential's role is engineer";

  EXPECT_EQ(full(taking_over("mallory"), engineer), taking);
  EXPECT_EQ(delta(taking_over("mallory")), taking);
  EXPECT_EQ(full({}, engineer), "");  // a configuration of no panel users on a core that owns its own
  ASSERT_EQ(full(taking_over("boss"), ""), "");
  struct Row {
    const char* what;
    std::function<std::string()> apply;
    std::string refusal;
  };
  const std::vector<Row> rows = {
      {"a full configuration taking them over", [&] { return full(taking_over("mallory"), engineer); }, taking},
      {"a change taking them over", [&] { return delta(taking_over("mallory")); }, taking},
      {"a full configuration handing them back", [&] { return full({}, engineer); }, handing},
      {"a change handing them back", [&] { return delta({}); }, handing},
  };
  for (const Row& row : rows) EXPECT_EQ(row.apply(), row.refusal) << row.what;
  audio_worker::GetFullConfigurationResponse held;
  ASSERT_TRUE(Ask(*local, &Service::GetFullConfiguration, {}, held).ok());
  EXPECT_TRUE(held.manages_panel_users());
  ASSERT_EQ(held.panel_users_size(), 1);
  EXPECT_EQ(held.panel_users(0).user_id(), "boss");
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(10s), 0) << engine->err();
}

// The key of a signing request waits, often for days, for the certificate an
// outside CA signs for it: a damaged one is put back from its last good
// generation, or named in the refusal, where it was once taken for a key the
// certificate is not for (and the certificate could never be installed).
TEST_F(EngineSecurityTest, ADamagedSigningRequestKeyIsReplacedByItsLastGoodGenerationOrNamed) {
  const std::string outside = data_.path().string() + "/outside";
  std::filesystem::create_directories(outside);
  ASSERT_EQ(orvex::testing::MakeLoopbackCertificateAuthority(outside), "");
  auto engine = LaunchInDataFolder();
  ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
  auto certificates = audio_worker::CertificateService::NewStub(Local());
  auto events = audio_worker::SystemEventService::NewStub(Local());
  // A request, and the outside CA's certificate for it.
  const auto requested = [&] {
    audio_worker::CreateSigningRequestRequest request;
    request.set_common_name("requested");
    audio_worker::CreateSigningRequestResponse response;
    EXPECT_TRUE(Ask(*certificates, &audio_worker::CertificateService::Stub::CreateSigningRequest, request, response)
                    .ok());
    EXPECT_EQ(response.status(), kActionSuccess) << response.error();
    orvex::testing::WriteWholeFile(outside + "/request.csr", response.csr_pem());
    const auto signed_by = RunShellCommand(
        "cd " + orvex::testing::ShellQuoted(outside) +
        " && printf 'subjectAltName=DNS:localhost\\nextendedKeyUsage=serverAuth,clientAuth\\n' > request.ext"
        " && openssl x509 -req -in request.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2"
        " -extfile request.ext -out request.crt 2>&1");
    EXPECT_EQ(signed_by.code, 0) << signed_by.out;
    return orvex::testing::ReadWholeFile(outside + "/request.crt");
  };
  const auto install = [&](const std::string& chain) {
    audio_worker::InstallCertificatesRequest request;
    request.set_certificate_chain_pem(chain);
    audio_worker::CertificateActionResponse response;
    EXPECT_TRUE(
        Ask(*certificates, &audio_worker::CertificateService::Stub::InstallCertificates, request, response).ok());
    return response;
  };
  const auto condition = [&]() -> std::optional<audio_worker::SystemEvent> {
    audio_worker::GetActiveConditionsResponse active;
    EXPECT_TRUE(Ask(*events, &audio_worker::SystemEventService::Stub::GetActiveConditions,
                    audio_worker::GetActiveConditionsRequest(), active)
                    .ok());
    for (const auto& each : active.conditions())
      if (each.condition_id() == "certificates/stored_pending_key") return each;
    return std::nullopt;
  };
  // A fault of the disk: the bytes change, the time the engine gave the file stays.
  const auto damage = [](const std::filesystem::path& file, const std::function<std::string(std::string)>& how) {
    const auto written = std::filesystem::last_write_time(file);
    orvex::testing::WriteWholeFile(file.string(), how(orvex::testing::ReadWholeFile(file.string())));
    std::filesystem::last_write_time(file, written);
  };
  const std::filesystem::path pending = data_.path() / "certs" / "pending.key";
  const std::pair<const char*, std::function<std::string(std::string)>> damages[] = {
      {"one flipped byte in the middle",
       [](std::string text) {
         text[text.size() / 2] = static_cast<char>(text[text.size() / 2] ^ 0x01);
         return text;
       }},
      {"cut to half", [](std::string text) { return text.substr(0, text.size() / 2); }},
  };
  for (const auto& [name, how] : damages) {
    SCOPED_TRACE(name);
    std::string chain = requested();
    EXPECT_EQ(orvex::testing::FileMode(pending.string()), 0600u);
    damage(pending, how);
    const auto restored = install(chain);
    EXPECT_EQ(restored.status(), kActionSuccess) << restored.error();
    EXPECT_EQ(restored.certificate_status().certificate().subject(), "CN=requested,O=Orvex Audio");
    EXPECT_FALSE(std::filesystem::exists(pending)) << "installed: the request's key is in the new version";
    EXPECT_FALSE(condition()) << "the request is done with";

    chain = requested();
    EXPECT_FALSE(condition()) << "a new request leaves nothing to say";
    damage(pending, how);
    damage(pending.string() + ".prev", how);
    const auto refused = install(chain);
    EXPECT_EQ(refused.status(), kActionFail);
    EXPECT_NE(refused.error().find("the key from the latest CreateSigningRequest can't be used: " + pending.string()),
              std::string::npos)
        << refused.error();
    const auto raised = condition();
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->severity(), audio_worker::SYSTEM_EVENT_SEVERITY_ALARM) << raised->detail();
  }

  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(10s), 0) << engine->err();
}

// A client certificate's URI is text: one whose bytes are no UTF-8 names no
// caller. Its id was once the caller's id and name in the caller's own status
// and in the listing of open streams, which no client could then read while
// that client held a stream.
TEST_F(EngineSecurityTest, ACertificateWhoseUriIsNoUtf8NamesNoCaller) {
  ASSERT_EQ(ServeLoopbackCertificates("mode = permissive\n"), "");
  const std::string folder = TlsFolder();
  std::string error;
  // Octal escapes for the shell's printf: the bytes FF and FE.
  ASSERT_NE(IssueClientCertificate("ca", "bytes", "urn:orvex:admin:ab\\377\\376cd", error), "") << error;
  auto engine = LaunchInDataFolder();
  ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = orvex::testing::ReadWholeFile(folder + "/ca.crt");
  tls.pem_private_key = orvex::testing::ReadWholeFile(folder + "/bytes.key");
  tls.pem_cert_chain = orvex::testing::ReadWholeFile(folder + "/bytes.crt");
  const auto channel =
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::SslCredentials(tls), QuickReconnect());

  audio_worker::AuthStatus own;
  const grpc::Status asked =
      Ask(*audio_worker::AuthService::NewStub(channel), &audio_worker::AuthService::Stub::GetAuthStatus,
          google::protobuf::Empty(), own);
  ASSERT_TRUE(asked.ok()) << asked.error_message();
  EXPECT_EQ(own.caller().kind(), audio_worker::AUTH_PRINCIPAL_KIND_ANONYMOUS) << own.caller().name();

  auto stub = audio_worker::SystemService::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  auto reader = stub->GetConfigStream(&context, {});
  audio_worker::GetConfigStreamResponse revision;
  ASSERT_TRUE(reader->Read(&revision)) << reader->Finish().error_message();
  audio_worker::ListActiveRpcStreamsResponse listed;
  const grpc::Status answered =
      Ask(*audio_worker::AuthService::NewStub(Local()), &audio_worker::AuthService::Stub::ListActiveRpcStreams,
          google::protobuf::Empty(), listed);
  ASSERT_TRUE(answered.ok()) << answered.error_message();
  ASSERT_EQ(listed.streams_size(), 1);
  EXPECT_EQ(listed.streams(0).caller().kind(), audio_worker::AUTH_PRINCIPAL_KIND_ANONYMOUS);
  context.TryCancel();
  reader->Finish();

  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(10s), 0) << engine->err();
}

// The core id is text: a "core_id" edited to hold bytes that are no UTF-8 is
// no core id, so its last good generation comes back, where it was once taken
// and made GetAuthStatus, which every client asks first, unreadable to all.
TEST_F(EngineSecurityTest, ACoreIdEditedIntoBytesThatAreNoUtf8GivesWayToItsLastGoodGeneration) {
  auto engine = LaunchInDataFolder();
  ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
  const auto status = [&] {
    audio_worker::AuthStatus answer;
    const grpc::Status asked = Ask(*audio_worker::AuthService::NewStub(Local()),
                                   &audio_worker::AuthService::Stub::GetAuthStatus, google::protobuf::Empty(), answer);
    EXPECT_TRUE(asked.ok()) << asked.error_message();
    return answer;
  };
  const std::string core_id = status().core_id();
  ASSERT_EQ(core_id.size(), 32u);
  engine->Signal(SIGTERM);
  ASSERT_EQ(engine->Wait(10s), 0) << engine->err();

  orvex::testing::WriteWholeFile(data_.file("auth/core_id"), "core\xff\xfeid\n");
  engine = LaunchInDataFolder();
  ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
  EXPECT_EQ(status().core_id(), core_id);
  audio_worker::GetActiveConditionsResponse active;
  ASSERT_TRUE(Ask(*audio_worker::SystemEventService::NewStub(Local()),
                  &audio_worker::SystemEventService::Stub::GetActiveConditions,
                  audio_worker::GetActiveConditionsRequest(), active)
                  .ok());
  const auto found = std::find_if(active.conditions().begin(), active.conditions().end(),
                                  [](const auto& each) { return each.condition_id() == "grpc_auth/stored_core_id"; });
  ASSERT_NE(found, active.conditions().end());
  EXPECT_EQ(found->severity(), audio_worker::SYSTEM_EVENT_SEVERITY_WARNING) << found->detail();

  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(10s), 0) << engine->err();
}

// A certificate the TLS library will not serve (an RSA key of 512 bits, too
// small for any of its security levels) is refused when it is installed. It
// parses and matches its key, so it was once installed and shown as the
// core's certificate, while the API port went on serving the one before.
TEST_F(EngineSecurityTest, ACertificateTheTlsLibraryWillNotServeIsRefused) {
  ASSERT_EQ(ServeLoopbackCertificates(), "");
  const std::string folder = TlsFolder();
  const auto made = RunShellCommand(
      "cd " + orvex::testing::ShellQuoted(folder) +
      " && openssl req -x509 -newkey rsa:512 -nodes -days 2 -subj /CN=weak"
      " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout weak.key -out weak.crt 2>&1");
  ASSERT_EQ(made.code, 0) << made.out;
  auto engine = LaunchInDataFolder();
  ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
  auto certificates = audio_worker::CertificateService::NewStub(Local());
  audio_worker::InstallCertificatesRequest request;
  request.set_certificate_chain_pem(orvex::testing::ReadWholeFile(folder + "/weak.crt"));
  request.set_private_key_pem(orvex::testing::ReadWholeFile(folder + "/weak.key"));
  audio_worker::CertificateActionResponse installed;
  ASSERT_TRUE(
      Ask(*certificates, &audio_worker::CertificateService::Stub::InstallCertificates, request, installed).ok());
  EXPECT_EQ(installed.status(), kActionFail);
  EXPECT_NE(installed.error().find("the TLS library refuses to serve the certificate"), std::string::npos)
      << installed.error();
  audio_worker::CertificateStatus status;
  ASSERT_TRUE(Ask(*certificates, &audio_worker::CertificateService::Stub::GetCertificateStatus,
                  google::protobuf::Empty(), status)
                  .ok());
  EXPECT_EQ(status.certificate().subject(), "CN=127.0.0.1") << "the one the port serves";
  EXPECT_FALSE(std::filesystem::exists(data_.file("certs/current"))) << "nothing was activated";

  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(10s), 0) << engine->err();
}

// The same pair written by hand over the files the API's port and the panel
// serve: both read them again and keep the pair they loaded before, so the
// statuses no longer show them as taken without a restart, and say why.
TEST_F(EngineSecurityTest, ACertificateWrittenByHandThatTheTlsLibraryWillNotServeIsNotShownAsServed) {
  const int web_port = orvex::testing::FreePort();
  orvex::testing::WriteWholeFile(data_.file("web_panel.ini"), "[web_panel]\nenabled = true\nweb_port = " +
                                                                   std::to_string(web_port) + "\nwebrtc_udp_port = " +
                                                                   std::to_string(web_port) + "\n");
  ASSERT_EQ(ServeLoopbackCertificates(), "");
  const std::string folder = TlsFolder();
  auto engine = LaunchInDataFolder();
  ASSERT_TRUE(WaitAnswering(*engine)) << engine->err();
  auto certificates = audio_worker::CertificateService::NewStub(Local());
  const auto status = [&] {
    audio_worker::CertificateStatus answer;
    EXPECT_TRUE(Ask(*certificates, &audio_worker::CertificateService::Stub::GetCertificateStatus,
                    google::protobuf::Empty(), answer)
                    .ok());
    return answer;
  };
  ASSERT_TRUE(status().grpc_hot_reload());
  const auto made = RunShellCommand(
      "cd " + orvex::testing::ShellQuoted(folder) +
      " && openssl req -x509 -newkey rsa:512 -nodes -days 2 -subj /CN=weak"
      " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout server.key -out server.crt 2>&1");
  ASSERT_EQ(made.code, 0) << made.out;
  const audio_worker::CertificateStatus shown = status();
  EXPECT_FALSE(shown.grpc_hot_reload());
  EXPECT_NE(shown.error().find("the TLS library refuses to serve"), std::string::npos) << shown.error();
  EXPECT_NE(shown.error().find("goes on with the pair it loaded before"), std::string::npos) << shown.error();
  EXPECT_NE(ServedSubject().find("127.0.0.1"), std::string::npos) << "the pair the port loaded at start";
  audio_worker::WebPanelStatus panel;
  ASSERT_TRUE(Ask(*audio_worker::SystemService::NewStub(Local()), &audio_worker::SystemService::Stub::GetWebPanelStatus,
                  audio_worker::GetWebPanelStatusRequest(), panel)
                  .ok());
  ASSERT_EQ(panel.state(), audio_worker::WEB_PANEL_STATE_RUNNING) << panel.error();
  EXPECT_NE(panel.certificate().error().find("the TLS library refuses to serve"), std::string::npos)
      << panel.certificate().error();
  EXPECT_NE(panel.certificate().error().find("the panel goes on with the pair it loaded before"), std::string::npos)
      << panel.certificate().error();

  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(10s), 0) << engine->err();
}

}  // namespace
