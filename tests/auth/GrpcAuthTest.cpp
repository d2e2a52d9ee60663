// API keys, revocations, modes and the reporting of orvex::GrpcAuth, with an
// injected clock.

#include "auth/GrpcAuth.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>

#include "auth/StreamPartners.h"
#include "auth/TestCertificates.h"
#include "config/ArcRwLock.h"
#include "config/SystemConfig.h"
#include "events/SystemEventManager.h"
#include "system/OrvexCoreUtilities.h"
#include "system/StoredFile.h"
#include "guarded_test_service.pb.h"

namespace {

using namespace std::chrono_literals;
using orvex::AuthMode;
using orvex::AuthPrincipal;
using orvex::AuthPrincipalKind;
using orvex::AuthRole;
using orvex::GrpcAuth;
namespace fs = std::filesystem;

constexpr char kAdministerPath[] = "/orvex_test.GuardedService/Administer";
constexpr char kViewPath[] = "/orvex_test.GuardedService/View";

class GrpcAuthTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kEventWatcher = 1;

  void SetUp() override {
    orvex_test::Ping link_descriptors;
    (void)link_descriptors;
    GrpcAuth::Instance().SetClock({[this] { return wall_ms_; }, [this] { return steady_; }});
    SystemEventManager::Instance().ResetForTesting();
    SystemEventManager::Instance().Subscribe(kEventWatcher, {}, [this](const SystemEventManager::Event& e) {
      using Kind = SystemEventManager::Kind;
      if (e.kind == Kind::kRaised) raised_.push_back(e.condition_id + ": " + e.detail);
      if (e.kind == Kind::kCleared) cleared_.push_back(e.condition_id);
      if (e.kind == Kind::kEvent) notes_.push_back(e.title);
    });
    Load(AuthMode::Required);
  }

  void TearDown() override {
    SystemEventManager::Instance().Unsubscribe(kEventWatcher);
    SystemEventManager::Instance().ResetForTesting();
    GrpcAuth::Instance().SetClock({});
    GrpcAuth::Instance().SetTransport(false, false);
  }

  void Load(AuthMode mode) {
    GrpcAuth::Setup setup;
    setup.auth_folder = data_ / "auth";
    setup.partner_folder = data_ / "stream_partners";
    setup.mode = mode;
    setup.token_lifetime_s = [this] { return token_lifetime_s_; };
    setup.ca_cert_file = [this] { return ca_file_; };
    setup.save_mode = [this](AuthMode saved) {
      saved_modes_.push_back(saved);
      return true;
    };
    GrpcAuth::Instance().Load(setup);
  }

  std::string Bearer(const GrpcAuth::Created& created) { return "Bearer " + created.api_key; }

  nlohmann::json KeysFile() {
    return nlohmann::json::parse(orvex::testing::ReadWholeFile(data_ / "auth" / "api_keys.json"));
  }

  orvex::testing::TempFolder tmp_;
  fs::path data_ = tmp_.path();
  int64_t wall_ms_ = 1'700'000'000'000;
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::time_point() + 1000h;
  int64_t token_lifetime_s_ = 0;
  std::string ca_file_;
  std::vector<std::string> raised_, cleared_, notes_;
  std::vector<AuthMode> saved_modes_;
};

TEST_F(GrpcAuthTest, CreatedKeyIsShownOnceAndStoredAsADigestOwnerOnly) {
  auto& auth = GrpcAuth::Instance();
  auto created = auth.CreateKey("console", AuthRole::kOperator, 0);
  ASSERT_TRUE(created.error.empty());
  EXPECT_EQ(created.api_key.size(), 63u);
  EXPECT_EQ(created.api_key.substr(0, 3), "ox_");
  EXPECT_EQ(created.api_key[19], '.');
  EXPECT_EQ(created.api_key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 20),
            std::string::npos);
  EXPECT_EQ(created.record.expires_unix_ms, 0);

  fs::path file = data_ / "auth" / "api_keys.json";
  EXPECT_EQ(orvex::testing::FileMode(file), 0600u);
  std::string text = orvex::testing::ReadWholeFile(file);
  EXPECT_EQ(text.find(created.api_key.substr(20)), std::string::npos) << "the secret was stored";
  auto keys = KeysFile();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]["id"], created.record.id);
  EXPECT_EQ(keys[0]["role"], 2);
  EXPECT_EQ(keys[0]["secret_sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(orvex::testing::FileMode(data_ / "auth" / "core_id"), 0600u);

  // Lifetimes: the request's, else the setting's; 0 never expires.
  EXPECT_EQ(auth.CreateKey("a", AuthRole::kViewer, 3600).record.expires_unix_ms, wall_ms_ + 3'600'000);
  token_lifetime_s_ = 100;
  EXPECT_EQ(auth.CreateKey("b", AuthRole::kViewer, -5).record.expires_unix_ms, wall_ms_ + 100'000);
  // Lifetimes the milliseconds can't hold end at the clock's last instant,
  // from the request or the setting, and the key is accepted.
  constexpr int64_t kLast = std::numeric_limits<int64_t>::max();
  for (int64_t lifetime : {kLast, kLast / 1000, int64_t{9'300'000'000'000'000}}) {
    SCOPED_TRACE(lifetime);
    auto lasting = auth.CreateKey("long", AuthRole::kViewer, lifetime);
    EXPECT_EQ(lasting.record.expires_unix_ms, kLast);
    bool lasting_bad = true;
    EXPECT_EQ(auth.Resolve(Bearer(lasting), lasting_bad).kind, AuthPrincipalKind::kApiKey);
    EXPECT_FALSE(lasting_bad);
  }
  token_lifetime_s_ = kLast;
  EXPECT_EQ(auth.CreateKey("c", AuthRole::kViewer, 0).record.expires_unix_ms, kLast);
  token_lifetime_s_ = 100;
  EXPECT_EQ(auth.CreateKey("", AuthRole::kViewer, 0).error, "a name is required");
  EXPECT_EQ(auth.CreateKey("p", AuthRole::kPeer, 0).error, "the role must be viewer, operator, engineer or admin");

  // The keys survive a reload.
  Load(AuthMode::Required);
  bool bad = true;
  auto principal = auth.Resolve(Bearer(created), bad);
  EXPECT_FALSE(bad);
  EXPECT_EQ(principal.kind, AuthPrincipalKind::kApiKey);
  EXPECT_EQ(principal.name, "console");
}

TEST_F(GrpcAuthTest, ExpiryRevocationAndTheOnceAMinuteUseSave) {
  auto& auth = GrpcAuth::Instance();
  auto created = auth.CreateKey("short", AuthRole::kAdmin, 10);
  bool bad = false;
  EXPECT_EQ(auth.Resolve(Bearer(created), bad).role, AuthRole::kAdmin);
  // The use is written by the background writer, not on the call path.
  auth.FlushKeyUseSave();
  EXPECT_EQ(KeysFile()[0]["last_used_unix_ms"], wall_ms_);

  // Used again 30 s later: remembered, but the file is not rewritten yet.
  int64_t first_use = wall_ms_;
  wall_ms_ += 5000;
  steady_ += 30s;
  auth.Resolve(Bearer(created), bad);
  auth.FlushKeyUseSave();
  EXPECT_EQ(KeysFile()[0]["last_used_unix_ms"], first_use);
  steady_ += 31s;
  auth.Resolve(Bearer(created), bad);
  auth.FlushKeyUseSave();
  EXPECT_EQ(KeysFile()[0]["last_used_unix_ms"], wall_ms_);

  wall_ms_ = created.record.expires_unix_ms;  // expired from this instant on
  auth.Resolve(Bearer(created), bad);
  EXPECT_TRUE(bad);
  EXPECT_EQ(auth.ActiveKeys(AuthRole::kNone), 0u);

  auto other = auth.CreateKey("other", AuthRole::kViewer, 0);
  EXPECT_TRUE(auth.Revoke(other.record.id));
  EXPECT_TRUE(auth.Revoke(other.record.id));
  EXPECT_FALSE(auth.Revoke("0000000000000000"));
  auth.Resolve(Bearer(other), bad);
  EXPECT_TRUE(bad);
  EXPECT_EQ(auth.Keys().size(), 2u) << "revoked keys stay listed";
}

TEST_F(GrpcAuthTest, PermissiveModeCountsAndRaisesAtMostOnceASecond) {
  Load(AuthMode::Permissive);
  auto& auth = GrpcAuth::Instance();
  auto first = auth.Check(kViewPath, "", {}, false);
  EXPECT_TRUE(first.allowed);
  EXPECT_EQ(first.code, 16);
  auth.Check(kViewPath, "", {}, false);
  EXPECT_EQ(auth.would_refuse_count(), 2u);
  ASSERT_EQ(raised_.size(), 1u);
  EXPECT_EQ(raised_[0],
            "grpc_auth/would_refuse: Latest: /orvex_test.GuardedService/View from an anonymous caller (this core "
            "requires a credential (authorization: Bearer ox_..., or a client certificate)); 1 so far");
  steady_ += 1s;
  auth.Check(kViewPath, "", {}, false);
  EXPECT_EQ(raised_.size(), 2u);

  // Sensitive methods are refused in permissive mode too.
  auto sensitive = auth.Check("/audio_worker.SystemService/DownloadDataFolder", "", {}, false);
  EXPECT_FALSE(sensitive.allowed);
  EXPECT_EQ(sensitive.code, 16);
}

TEST_F(GrpcAuthTest, ModeOffChecksNothingAndBadCredentialsAreReportedOnceAMinute) {
  auto& auth = GrpcAuth::Instance();
  auto key = auth.CreateKey("gone", AuthRole::kAdmin, 0);
  auth.Revoke(key.record.id);
  Load(AuthMode::Off);
  EXPECT_TRUE(auth.Check(kAdministerPath, Bearer(key), {}, false).allowed);
  EXPECT_EQ(auth.bad_credential_count(), 0u);

  Load(AuthMode::Required);
  for (int i = 0; i < 3; ++i) {
    auto decision = auth.Check(kAdministerPath, Bearer(key), {}, false);
    EXPECT_FALSE(decision.allowed);
    EXPECT_EQ(decision.message, "invalid or revoked credential");
  }
  EXPECT_EQ(auth.bad_credential_count(), 3u);
  EXPECT_EQ(notes_.size(), 1u);
  steady_ += 61s;
  auth.Check(kAdministerPath, Bearer(key), {}, false);
  EXPECT_EQ(notes_.size(), 2u);
}

TEST_F(GrpcAuthTest, CredentialParsing) {
  auto& auth = GrpcAuth::Instance();
  auto good = auth.CreateKey("good", AuthRole::kEngineer, 0);
  struct Case {
    std::string value;
    bool bad;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"", false, ""},
      {"Bearer ox_" + good.record.id, true, ""},
      {"bearer " + good.api_key, true, ""},
      {"Bearer xx_" + good.api_key.substr(3), true, ""},
      {Bearer(good), false, "good"},
      {"Bearer ox_1.a, " + Bearer(good), false, "good"},
      {Bearer(good) + ", Bearer ox_1.a", false, "good"},
      {"Bearer ox_1.a, Bearer ox_2.b", true, ""},
  };
  for (const auto& c : cases) {
    bool bad = !c.bad;
    auto principal = auth.Resolve(c.value, bad);
    EXPECT_EQ(bad, c.bad) << c.value;
    EXPECT_EQ(principal.name, c.name) << c.value;
  }
  // A local caller is the administrator whatever it sends.
  auto local = auth.Identify("Bearer junk", {}, true);
  EXPECT_EQ(local.name, "local socket");
  EXPECT_EQ(local.role, AuthRole::kAdmin);
}

TEST_F(GrpcAuthTest, CertificatePrincipalsAndSerials) {
  orvex::testing::TestCertificates certs;
  certs.MakeCa("ca");
  certs.MakeLeaf("both", "ca", "URI:urn:orvex:core:,URI:urn:orvex:admin:ad01,URI:urn:orvex:core:c1", "0B0C");
  auto& auth = GrpcAuth::Instance();
  orvex::PeerCertificate certificate{{"urn:orvex:core:", "urn:orvex:admin:ad01", "urn:orvex:core:c1"},
                                     certs.PemText("both")};
  // Issued by no CA the engine trusts now (as on a connection that outlived
  // the CA file it was verified by): no credential.
  bool bad = false;
  EXPECT_EQ(auth.FromCertificate(certificate, bad).kind, AuthPrincipalKind::kAnonymous);
  EXPECT_TRUE(bad);
  ca_file_ = (data_ / "ca.pem").string();
  orvex::testing::WriteWholeFile(ca_file_, certs.PemText("ca"));
  auth.ReloadOwnCa();
  bad = false;  // otherwise set only for a revoked certificate
  auto principal = auth.FromCertificate(certificate, bad);
  EXPECT_FALSE(bad);
  EXPECT_EQ(principal.role, AuthRole::kAdmin);
  EXPECT_EQ(principal.name, "admin ad01");
  EXPECT_EQ(principal.uri, "urn:orvex:admin:ad01");
  EXPECT_EQ(principal.certificate_serial, "B0C");

  EXPECT_EQ(auth.RevokeCertificate("0x0b0c", ""), "'0x0b0c' is not a hexadecimal serial number");
  EXPECT_EQ(auth.RevokeCertificate(std::string(3000000, 'x'), ""),
            "'" + std::string(256, 'x') + "...' (3000000 bytes) is not a hexadecimal serial number");
  EXPECT_TRUE(auth.RevokeCertificate("0b:0c", "first").empty());
  EXPECT_TRUE(auth.RevokeCertificate("B0C", "second").empty());
  ASSERT_EQ(auth.RevokedCertificates().size(), 1u);
  EXPECT_EQ(auth.RevokedCertificates()[0].note, "first");
  EXPECT_EQ(auth.FromCertificate(certificate, bad).kind, AuthPrincipalKind::kAnonymous);
  EXPECT_TRUE(bad);
  EXPECT_EQ(orvex::testing::FileMode(data_ / "auth" / "revoked_certificates.json"), 0600u);

  EXPECT_EQ(GrpcAuth::NormalizeSerial("00:0a-b c"), "ABC");
  EXPECT_EQ(GrpcAuth::NormalizeSerial("0000"), "0");
  EXPECT_EQ(GrpcAuth::NormalizeSerial(""), "");
  EXPECT_EQ(GrpcAuth::NormalizeSerial("::"), "");
}

TEST_F(GrpcAuthTest, TheOwnCaFileIsReadWhenItChangesNotOnEveryCall) {
  orvex::testing::TestCertificates certs;
  certs.MakeCa("shared");
  certs.MakeLeaf("peer", "shared", "URI:urn:orvex:core:beef", "0D");
  ASSERT_TRUE(orvex::StreamPartners::Instance().Set({certs.PemText("shared")}).empty());
  const fs::path own_ca = data_ / "own_ca.pem";
  GrpcAuth::Setup setup;
  setup.auth_folder = data_ / "auth";
  setup.partner_folder = data_ / "stream_partners";
  setup.mode = AuthMode::Required;
  setup.ca_cert_file = [own_ca] { return own_ca.string(); };
  auto& auth = GrpcAuth::Instance();
  auth.Load(setup);
  const orvex::PeerCertificate peer{{"urn:orvex:core:beef"}, certs.PemText("peer")};
  bool bad = false;
  // The partner CA is not the engine's own CA (the file is missing): a partner.
  EXPECT_EQ(auth.FromCertificate(peer, bad).role, AuthRole::kStreamPartner);

  // The file appears; calls keep the text read last until it is read again.
  orvex::testing::WriteWholeFile(own_ca, certs.PemText("shared"));
  EXPECT_EQ(auth.FromCertificate(peer, bad).role, AuthRole::kStreamPartner);
  auth.ReloadOwnCa();
  const auto principal = auth.FromCertificate(peer, bad);
  EXPECT_EQ(principal.role, AuthRole::kPeer);
  EXPECT_EQ(principal.name, "core beef");
  ASSERT_TRUE(orvex::StreamPartners::Instance().Set({}).empty());
}

TEST_F(GrpcAuthTest, SetModeGuardsAgainstLockingEveryoneOut) {
  auto& auth = GrpcAuth::Instance();
  Load(AuthMode::Off);
  AuthPrincipal local = auth.Identify("", {}, true);
  auto engineer_key = auth.CreateKey("eng", AuthRole::kEngineer, 0);
  bool bad = false;
  AuthPrincipal engineer = auth.Resolve(Bearer(engineer_key), bad);

  EXPECT_EQ(auth.SetMode(static_cast<AuthMode>(-1), local), "unknown mode -1");
  EXPECT_EQ(auth.SetMode(AuthMode::Required, local).rfind("required needs TLS on the gRPC port", 0), 0u);
  auth.SetTransport(true, false);
  EXPECT_EQ(auth.SetMode(AuthMode::Required, engineer).rfind("required needs an active admin API key first", 0),
            0u);
  EXPECT_TRUE(auth.SetMode(AuthMode::Required, local).empty());
  EXPECT_EQ(auth.mode(), AuthMode::Required);
  EXPECT_EQ(saved_modes_.back(), AuthMode::Required);
  ASSERT_FALSE(notes_.empty());
  EXPECT_EQ(notes_.back(), "gRPC authentication is required");
  std::size_t notes = notes_.size();
  EXPECT_TRUE(auth.SetMode(AuthMode::Required, local).empty());
  EXPECT_EQ(notes_.size(), notes) << "no event for an unchanged mode";
  EXPECT_EQ(saved_modes_.size(), 2u) << "the unchanged mode is still saved";

  // Required without TLS raises the no-TLS alarm.
  raised_.clear();
  auth.SetTransport(false, false);
  ASSERT_EQ(raised_.size(), 1u);
  EXPECT_EQ(raised_[0].rfind("grpc_auth/no_tls", 0), 0u);
}

// An API port beyond loopback is open to whoever reaches it until access
// control is required: permissive mode only logs what it would refuse.
TEST_F(GrpcAuthTest, TheOpenToTheNetworkConditionHoldsUntilKeysAreRequired) {
  auto& auth = GrpcAuth::Instance();
  Load(AuthMode::Off);
  auth.SetTransport(true, false);
  const AuthPrincipal local = auth.Identify("", {}, true);
  auth.CreateKey("admin", AuthRole::kAdmin, 0);
  struct Case {
    AuthMode mode;
    const char* says;  // empty: cleared
  };
  for (const Case& c : {Case{AuthMode::Off, "mode = off"}, Case{AuthMode::Permissive, "mode = permissive"},
                        Case{AuthMode::Required, ""}, Case{AuthMode::Permissive, "mode = permissive"}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    raised_.clear();
    cleared_.clear();
    if (c.mode == AuthMode::Off)
      auth.SetNetworkListenAddress("0.0.0.0:50051");
    else
      ASSERT_TRUE(auth.SetMode(c.mode, local).empty());
    const auto open = std::find_if(raised_.begin(), raised_.end(),
                                   [](const std::string& r) { return r.rfind("grpc_auth/open_to_network", 0) == 0; });
    if (*c.says != 0) {
      ASSERT_NE(open, raised_.end());
      EXPECT_NE(open->find(c.says), std::string::npos) << *open;
      EXPECT_NE(open->find("0.0.0.0:50051"), std::string::npos) << *open;
    } else {
      EXPECT_EQ(open, raised_.end());
      EXPECT_NE(std::find(cleared_.begin(), cleared_.end(), "grpc_auth/open_to_network"), cleared_.end());
    }
  }
  auth.SetNetworkListenAddress("");
}

TEST_F(GrpcAuthTest, ReplicateKeepsLastUseAndFilesAreReadLeniently) {
  auto& auth = GrpcAuth::Instance();
  auto kept = auth.CreateKey("kept", AuthRole::kAdmin, 0);
  bool bad = false;
  auth.Resolve(Bearer(kept), bad);
  auto copy = auth.Keys();
  for (auto& record : copy) record.last_used_unix_ms = 0;
  orvex::ApiKeyRecord fresh;
  fresh.id = "00000000000000ff";
  // An active core of an earlier version may hold a longer name and note
  // than the API takes: they come cut, the key and revocation in force.
  fresh.name = "fresh" + std::string(300, 'e');
  fresh.role = AuthRole::kViewer;
  fresh.last_used_unix_ms = 0;
  copy.push_back(fresh);
  EXPECT_EQ(auth.Replicate(static_cast<AuthMode>(3), copy, {}), "unknown mode 3");
  EXPECT_TRUE(auth.Replicate(AuthMode::Permissive, copy, {{"0a:bc", std::string(5000, 'n'), 1}}).empty());
  auto keys = auth.Keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].id, kept.record.id);
  EXPECT_EQ(keys[1].last_used_unix_ms, wall_ms_);
  EXPECT_EQ(keys[0].last_used_unix_ms, 0);
  EXPECT_EQ(keys[0].name, "fresh" + std::string(251, 'e'));
  EXPECT_EQ(auth.RevokedCertificates()[0].serial, "ABC");
  EXPECT_EQ(auth.RevokedCertificates()[0].note, std::string(4096, 'n'));
  EXPECT_EQ(auth.mode(), AuthMode::Permissive);

  // A key file whose top level is an object, a core id without a line feed:
  // the keys of the previous generation come back; the id, whole, is taken
  // as edited.
  const fs::path keys_file = data_ / "auth" / "api_keys.json";
  orvex::testing::WriteWholeFile(keys_file, R"({"id":"x"})");
  orvex::testing::WriteWholeFile(data_ / "auth" / "core_id", "0123456789abcdef0123456789abcdef");
  Load(AuthMode::Off);
  EXPECT_FALSE(auth.Keys().empty());
  EXPECT_TRUE(SystemEventManager::Instance().IsActive("grpc_auth/stored_api_keys"));
  EXPECT_EQ(auth.core_id(), "0123456789abcdef0123456789abcdef");
  // Without an earlier generation (a file of an older engine) nothing is read of it.
  StoredFile::remove(keys_file.string());
  orvex::testing::WriteWholeFile(keys_file, R"({"id":"x"})");
  Load(AuthMode::Off);
  EXPECT_TRUE(auth.Keys().empty());
  SystemEventManager::Instance().Clear("grpc_auth/stored_api_keys");
}

// A key's role is judged the same whichever way the key arrives: made, read
// from the key file or copied from the active core. Refused records of the
// file are not accepted and are written back as they were read.
TEST_F(GrpcAuthTest, AKeyHoldsAViewersToAnAdminsRoleByEveryPath) {
  auto& auth = GrpcAuth::Instance();
  const auto kept = auth.CreateKey("kept", AuthRole::kViewer, 0);
  ASSERT_TRUE(kept.error.empty());
  const std::vector<std::int64_t> wrong{0, 5, 6, 99, -1, 4294967300};
  for (const std::int64_t role : wrong)
    EXPECT_EQ(auth.CreateKey("x", static_cast<AuthRole>(static_cast<int32_t>(role)), 0).error.empty(),
              role == 4294967300)  // its low 32 bits are admin's: only a file holds more
        << role;
  std::vector<orvex::ApiKeyRecord> copy{kept.record};
  for (const std::int64_t role : wrong) {
    if (role > INT32_MAX) continue;
    orvex::ApiKeyRecord record = kept.record;
    record.id = "00000000000000" + std::to_string(10 + copy.size());
    record.role = static_cast<AuthRole>(static_cast<int32_t>(role));
    copy.push_back(record);
  }
  const std::string answer = auth.Replicate(AuthMode::Required, copy, {});
  EXPECT_NE(answer.find("were left out: the role must be viewer, operator, engineer or admin"), std::string::npos)
      << answer;
  EXPECT_NE(answer.find("0000000000000014 (role 99)"), std::string::npos) << answer;
  ASSERT_EQ(auth.Keys().size(), 1u);

  // The file as a hand or an older engine could leave it.
  const auto idOf = [](std::int64_t role) {
    const std::string number = std::to_string(100 + role % 1000);
    return std::string(16 - number.size(), 'a') + number;
  };
  nlohmann::json keys = KeysFile();
  for (const std::int64_t role : wrong) {
    nlohmann::json record = keys[0];
    record["id"] = idOf(role);
    record["role"] = role;
    keys.push_back(record);
  }
  orvex::testing::WriteWholeFile(data_ / "auth" / "api_keys.json", keys.dump(2));
  Load(AuthMode::Required);
  ASSERT_EQ(auth.Keys().size(), 1u);
  EXPECT_EQ(auth.Keys()[0].id, kept.record.id);
  EXPECT_TRUE(SystemEventManager::Instance().IsActive("grpc_auth/refused_api_keys"));
  bool bad = false;
  const std::string secret = kept.api_key.substr(kept.api_key.find('.'));
  for (const std::int64_t role : wrong) {
    const auto principal = auth.Resolve("Bearer ox_" + idOf(role) + secret, bad);
    EXPECT_NE(principal.kind, AuthPrincipalKind::kApiKey) << role;
    EXPECT_TRUE(bad) << role;
  }
  ASSERT_TRUE(auth.CreateKey("later", AuthRole::kOperator, 0).error.empty());
  EXPECT_EQ(KeysFile().size(), 2u + wrong.size()) << "the refused records were dropped from the file";
  // Mended by hand: read again without the condition.
  nlohmann::json mended = nlohmann::json::array();
  for (const auto& record : KeysFile())
    if (orvex::GrpcAuth::KeyRoleProblem(record["role"].get<std::int64_t>()).empty()) mended.push_back(record);
  orvex::testing::WriteWholeFile(data_ / "auth" / "api_keys.json", mended.dump(2));
  Load(AuthMode::Required);
  EXPECT_EQ(auth.Keys().size(), 2u);
  EXPECT_FALSE(SystemEventManager::Instance().IsActive("grpc_auth/refused_api_keys"));
}

// A key table written once (one key made and never used, one serial revoked)
// has a good generation to come back from when a fault of the disk damages it.
TEST_F(GrpcAuthTest, AKeyFileWrittenOnceComesBackFromItsFirstGeneration) {
  auto& auth = GrpcAuth::Instance();
  const auto created = auth.CreateKey("only", AuthRole::kAdmin, 0);
  ASSERT_TRUE(created.error.empty()) << created.error;
  ASSERT_TRUE(auth.RevokeCertificate("0a:bc", "lost laptop").empty());
  for (const char* name : {"api_keys.json", "revoked_certificates.json"}) {
    const fs::path file = data_ / "auth" / name;
    std::string bytes = orvex::testing::ReadWholeFile(file);
    bytes[bytes.size() / 2] ^= 0x01;
    const auto modified = fs::last_write_time(file);
    orvex::testing::WriteWholeFile(file, bytes);
    fs::last_write_time(file, modified);
  }
  Load(AuthMode::Off);
  ASSERT_EQ(auth.Keys().size(), 1u);
  EXPECT_EQ(auth.Keys()[0].id, created.record.id);
  ASSERT_EQ(auth.RevokedCertificates().size(), 1u);
  EXPECT_EQ(auth.RevokedCertificates()[0].serial, "ABC");
  for (const char* condition : {"grpc_auth/stored_api_keys", "grpc_auth/stored_revoked_certificates"}) {
    const auto active = SystemEventManager::Instance().Active(SystemEventManager::Severity::kUnspecified);
    const auto found = std::find_if(active.begin(), active.end(),
                                    [&](const SystemEventManager::Event& e) { return e.condition_id == condition; });
    ASSERT_NE(found, active.end()) << condition;
    EXPECT_EQ(found->severity, SystemEventManager::Severity::kWarning) << condition << ": " << found->detail;
  }
}

// A key use hands the key file to the background writer; a replication that
// writes the file first carries that use, and the writer, however late it
// wakes, leaves the file as the replication wrote it. Each round replaces the
// file after the replication and flushes the writer: the file read back is
// the replacement. The writer's wake-up races with the replication, so the
// rounds give it many chances to have taken the request up first.
TEST_F(GrpcAuthTest, AKeyUseSaveOvertakenByAnotherWriteLeavesTheFileAlone) {
  auto& auth = GrpcAuth::Instance();
  auto kept = auth.CreateKey("kept", AuthRole::kAdmin, 0);
  const fs::path file = data_ / "auth" / "api_keys.json";
  for (int round = 0; round < 200; ++round) {
    steady_ += 61s;
    bool bad = true;
    auth.Resolve(Bearer(kept), bad);
    ASSERT_FALSE(bad);
    auto copy = auth.Keys();
    ASSERT_TRUE(auth.Replicate(AuthMode::Permissive, copy, {}).empty());
    orvex::testing::WriteWholeFile(file, "[]");
    auth.FlushKeyUseSave();
    ASSERT_EQ(orvex::testing::ReadWholeFile(file), "[]") << "round " << round;
  }
}

}  // namespace

namespace {

// An unreadable mode setting raises its condition until a valid mode is set.
// The condition holds while the settings file keeps the unreadable text: a
// mode set over the API or copied from the active core writes a valid one.
TEST_F(GrpcAuthTest, UnreadableModeSettingRaisesItsCondition) {
  struct Case {
    const char* how;
    std::function<void(GrpcAuth&)> set;
    bool written;
  };
  const std::vector<Case> cases = {
      {"set over the local socket", [](GrpcAuth& auth) {
         EXPECT_TRUE(auth.SetMode(AuthMode::Off, auth.Identify("", {}, true)).empty());
       }, true},
      {"copied from the active core", [](GrpcAuth& auth) {
         EXPECT_TRUE(auth.Replicate(AuthMode::Off, auth.Keys(), auth.RevokedCertificates()).empty());
       }, true},
      {"copied unchanged", [](GrpcAuth& auth) {
         EXPECT_TRUE(auth.Replicate(AuthMode::Required, auth.Keys(), auth.RevokedCertificates()).empty());
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    raised_.clear();
    cleared_.clear();
    std::vector<AuthMode> written;
    GrpcAuth::Setup setup;
    setup.auth_folder = data_ / "auth";
    setup.mode = AuthMode::Required;
    setup.refused_mode = "requried";
    setup.save_mode = [&written](AuthMode mode) {
      written.push_back(mode);
      return true;
    };
    auto& auth = GrpcAuth::Instance();
    auth.Load(setup);
    EXPECT_EQ(auth.mode(), AuthMode::Required);
    const std::string condition =
        "grpc_auth/mode_invalid: [grpc_auth] mode 'requried' is not off, permissive or required, so "
        "access control runs as required";
    EXPECT_EQ(std::count(raised_.begin(), raised_.end(), condition), 1);
    EXPECT_TRUE(SystemEventManager::Instance().IsActive("grpc_auth/mode_invalid"));

    c.set(auth);
    EXPECT_EQ(!written.empty(), c.written);
    EXPECT_EQ(std::find(cleared_.begin(), cleared_.end(), "grpc_auth/mode_invalid") != cleared_.end(), c.written);
    EXPECT_EQ(SystemEventManager::Instance().IsActive("grpc_auth/mode_invalid"), !c.written);
  }
}

TEST_F(GrpcAuthTest, LoadsFromTheEngineSettingsCell) {
  ::OrvexCoreUtilities::setStorageFolderOverride(data_.string());
  orvex::SystemConfigData values;
  values.grpc_auth_mode = AuthMode::Permissive;
  values.token_lifetime_s = std::chrono::seconds(100);
  auto cell = orvex::SystemConfig::inMemory(values);
  ASSERT_TRUE(cell.has_value());
  auto& auth = GrpcAuth::Instance();
  auth.Load(*cell);
  EXPECT_EQ(auth.mode(), AuthMode::Permissive);
  EXPECT_TRUE(fs::exists(data_ / "auth" / "core_id"));
  EXPECT_TRUE(fs::is_directory(data_ / "stream_partners"));
  EXPECT_EQ(auth.CreateKey("k", AuthRole::kViewer, 0).record.expires_unix_ms, wall_ms_ + 100'000);
  EXPECT_TRUE(auth.SetMode(AuthMode::Off, auth.Identify("", {}, true)).empty());
  EXPECT_EQ(cell->read()->data.grpc_auth_mode, AuthMode::Off) << "the mode is written into the settings";
  ::OrvexCoreUtilities::setStorageFolderOverride("");
}

}  // namespace
