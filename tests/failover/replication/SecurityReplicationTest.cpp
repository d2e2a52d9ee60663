// The security settings a failover standby or witness copies from its active:
// the digests and the refusal the active publishes, the lag reasons, fetches
// against a fake active served in process (wrong part, settings changed in
// flight, nothing to copy), and what an applied bundle changes in the gRPC
// auth, the certificate store, the directory hook and the stream partners.

#include "failover/replication/SecurityReplication.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "auth/CertificateStore.h"
#include "auth/GrpcAuth.h"
#include "auth/StreamPartners.h"
#include "auth/TestCertificates.h"
#include "config/EngineConfigs.h"
#include "support/InProcessServer.h"
#include "support/TempFolder.h"
#include "system/OrvexCoreUtilities.h"

namespace {

namespace fs = std::filesystem;
using audio_worker::CoreSecurity;
using audio_worker::SecurityBundle;
using orvex::testing::ReadWholeFile;

constexpr std::int32_t kCore = 4;
constexpr std::int32_t kStandby = 9;
constexpr char kNotYet[] = "security settings not yet copied from the active";
constexpr char kCantCopy[] = "security settings can't be copied from the active: ";

CoreSecurity Published(const SecurityBundle& full, std::uint64_t revision = 1) {
  CoreSecurity record;
  record.set_revision(revision);
  record.set_digest(SecurityReplication::Digest(full));
  record.set_witness_digest(SecurityReplication::Digest(SecurityReplication::ForWitness(full)));
  return record;
}

// The active as the standby sees it: one answer to every bundle request.
class FakeActive final : public audio_worker::IntermeshConfigurationService::Service {
 public:

  audio_worker::IntermeshConfigurationService::StubInterface& stub() { return served_.stub(); }

  grpc::Status FetchSecurityBundle(grpc::ServerContext*, const audio_worker::FetchSecurityBundleRequest* request,
                                   SecurityBundle* response) override {
    asked.push_back(*request);
    if (!status.ok()) return status;
    *response = answer;
    return grpc::Status::OK;
  }

  grpc::Status status = grpc::Status::OK;
  SecurityBundle answer;
  std::vector<audio_worker::FetchSecurityBundleRequest> asked;

 private:
  orvex::testing::InProcessServer<audio_worker::IntermeshConfigurationService> served_{this};
};

TEST(SecurityDigest, WhatNeedsASecureChannel) {
  const std::vector<std::pair<std::string, std::function<void(SecurityBundle&)>>> cases{
      {"nothing", [](SecurityBundle&) {}},
      {"only the witness flag", [](SecurityBundle& b) { b.set_for_witness(true); }},
      {"only the certificates", [](SecurityBundle& b) {
         b.set_local_ca_certificate_pem("ca");
         b.set_panel_certificate_chain_pem("chain");
       }},
      {"a mode", [](SecurityBundle& b) { b.set_auth_mode(1); }},
      {"an API key", [](SecurityBundle& b) { b.add_api_keys()->set_id("k"); }},
      {"a revoked certificate", [](SecurityBundle& b) { b.add_revoked_certificates()->set_serial("1"); }},
      {"a stream partner", [](SecurityBundle& b) { b.add_stream_partner_pems("p"); }},
      {"a trust bundle", [](SecurityBundle& b) { b.set_ca_certificates_pem("t"); }},
      {"the local CA key", [](SecurityBundle& b) { b.set_local_ca_private_key_pem("k"); }},
      {"the panel key", [](SecurityBundle& b) { b.set_panel_private_key_pem("k"); }},
      {"a directory", [](SecurityBundle& b) { b.mutable_directory(); }},
  };
  std::vector<std::string> digests;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SecurityBundle bundle;
    cases[i].second(bundle);
    EXPECT_EQ(SecurityReplication::NeedsSecureChannel(bundle), i >= 3) << cases[i].first;
    const std::string digest = SecurityReplication::Digest(bundle);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << cases[i].first;
    EXPECT_EQ(digest.size(), 64u) << cases[i].first;
    EXPECT_EQ(std::count(digests.begin(), digests.end(), digest), 0) << cases[i].first;
    digests.push_back(digest);
  }
}

TEST(SecurityDigest, LagReasons) {
  CoreSecurity published;
  published.set_revision(3);
  published.set_digest("full");
  published.set_witness_digest("part");
  CoreSecurity refusing = published;
  refusing.set_refusal("it can't tell");
  CoreSecurity never = published;
  never.set_revision(0);
  struct Case {
    const CoreSecurity& published;
    bool for_witness;
    std::string held;
    std::string detail;
    std::string reason;
  };
  const std::vector<Case> cases{
      {published, false, "full", "", ""},
      {published, true, "part", "no certificate", ""},
      {published, true, "full", "", kNotYet},
      {published, false, "part", "", kNotYet},
      {never, false, "other", "no certificate", ""},
      {published, false, "other", "no certificate", std::string(kCantCopy) + "no certificate"},
      {refusing, false, "other", "no certificate", std::string(kCantCopy) + "it can't tell"},
      {refusing, false, "full", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SecurityReplication::LagReason(c.published, c.for_witness, c.held, c.detail), c.reason)
        << c.held << " / " << c.detail;
}

class SecurityReplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OrvexCoreUtilities::setStorageFolderOverride(data_.path().string());
    auto configs = orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                  orvex::WebPanelConfigData::defaults(),
                                                  orvex::IntrameshConfigData::defaults());
    ASSERT_TRUE(configs.has_value());
    configs_ = *configs;
    orvex::GrpcAuth::Setup setup;
    setup.auth_folder = data_.path() / "auth";
    setup.partner_folder = data_.path() / "stream_partners";
    setup.save_mode = [](orvex::AuthMode) { return true; };
    auth().Load(setup);
    auth().SetTransport(false, false);
    partners().Load(data_.path() / "stream_partners");
    store().UseConfigs(*configs_);
    SecurityReplication::Hooks hooks;
    hooks.directory = [this] { return directory_; };
    hooks.replace_directory = [this](const audio_worker::DirectoryConfig& config) {
      replaced_directories_.push_back(config);
      directory_ = config;
      return std::string();
    };
    hooks.local_refusal = [this] { return local_refusal_; };
    replication().SetHooks(std::move(hooks));
  }

  void TearDown() override {
    replication().SetHooks({});
    partners().Set({});
    store().ResetForTesting();
    auth().Replicate(orvex::AuthMode::Off, {}, {});
    OrvexCoreUtilities::setStorageFolderOverride("");
  }

  static SecurityReplication& replication() { return SecurityReplication::Instance(); }
  static orvex::GrpcAuth& auth() { return orvex::GrpcAuth::Instance(); }
  static orvex::CertificateStore& store() { return orvex::CertificateStore::Instance(); }
  static orvex::StreamPartners& partners() { return orvex::StreamPartners::Instance(); }
  fs::path LocalCa() const { return data_.path() / "certs" / "local-ca"; }

  std::string Fetch(FakeActive& active, const CoreSecurity& published, bool for_witness) {
    return replication().Fetch(active.stub(), kCore, kStandby, published, for_witness);
  }

  orvex::testing::TempFolder data_;
  orvex::testing::TestCertificates certificates_;
  std::optional<orvex::EngineConfigs> configs_;
  std::optional<audio_worker::DirectoryConfig> directory_;
  std::vector<audio_worker::DirectoryConfig> replaced_directories_;
  std::string local_refusal_;
};

TEST_F(SecurityReplicationTest, TheRefusalIsPublishedOnlyWhenThereIsSomethingToHide) {
  CoreSecurity published = replication().Publication();
  EXPECT_EQ(published.revision(), 0u);
  EXPECT_EQ(published.refusal(), "");
  SecurityBundle empty;
  EXPECT_EQ(published.digest(), SecurityReplication::Digest(empty));

  auth().CreateKey("console", orvex::AuthRole::kOperator, 0);
  published = replication().Publication();
  EXPECT_EQ(published.refusal(), replication().ShareRefusal());
  EXPECT_FALSE(published.refusal().empty());
  EXPECT_EQ(published.digest(), SecurityReplication::Digest(replication().Build(false)));
  EXPECT_EQ(published.witness_digest(), SecurityReplication::Digest(replication().Build(true)));

  // A standby holding other settings is told why it can't catch up.
  published.set_revision(1);
  published.set_digest("another");
  EXPECT_EQ(replication().Lag(published, false), kCantCopy + published.refusal());

  // With client certificates asked for, the active shares.
  auth().SetTransport(true, true);
  EXPECT_EQ(replication().Publication().refusal(), "");
}

TEST_F(SecurityReplicationTest, AStandbyLagsAfterAKeyRenameUntilItFetched) {
  auth().CreateKey("console", orvex::AuthRole::kOperator, 0);
  const SecurityBundle held = replication().Build(false);
  EXPECT_EQ(replication().Lag(Published(held), false), "");
  EXPECT_EQ(replication().Lag(Published(held, 0), false), "");

  SecurityBundle renamed = held;
  renamed.mutable_api_keys(0)->set_name("desk");
  const CoreSecurity published = Published(renamed);
  EXPECT_EQ(replication().Lag(published, false), kNotYet);
  // This engine's own certificate problem shows while there is something to copy.
  local_refusal_ = "no certificate here";
  EXPECT_EQ(replication().Lag(published, false), std::string(kCantCopy) + "no certificate here");
  local_refusal_.clear();

  FakeActive active;
  active.answer = renamed;
  EXPECT_EQ(Fetch(active, published, false), "");
  ASSERT_EQ(active.asked.size(), 1u);
  EXPECT_EQ(active.asked[0].core_id(), kCore);
  EXPECT_EQ(active.asked[0].instance_id(), kStandby);
  ASSERT_EQ(auth().Keys().size(), 1u);
  EXPECT_EQ(auth().Keys()[0].name, "desk");
  EXPECT_EQ(auth().Keys()[0].secret_sha256, held.api_keys(0).secret_sha256());
  EXPECT_EQ(replication().Lag(published, false), "");
}

TEST_F(SecurityReplicationTest, RejectedAnswersApplyNothing) {
  auth().CreateKey("console", orvex::AuthRole::kOperator, 0);
  SecurityBundle wanted = replication().Build(false);
  wanted.mutable_api_keys(0)->set_name("desk");
  SecurityBundle changed = wanted;
  changed.mutable_api_keys(0)->set_name("other");
  struct Case {
    bool for_witness;
    SecurityBundle answer;
    grpc::Status status;
    std::string error;
  };
  const std::vector<Case> cases{
      {false, SecurityReplication::ForWitness(wanted), grpc::Status::OK,
       "the active sent the wrong part of its security settings"},
      {true, wanted, grpc::Status::OK, "the active sent the wrong part of its security settings"},
      {false, changed, grpc::Status::OK, "the active's security settings changed while they were copied"},
      {false, wanted, {grpc::StatusCode::PERMISSION_DENIED, "not a peer"}, "the active refused: not a peer"},
  };
  for (const Case& c : cases) {
    FakeActive active;
    active.answer = c.answer;
    active.status = c.status;
    EXPECT_EQ(Fetch(active, Published(wanted), c.for_witness), c.error);
    ASSERT_EQ(auth().Keys().size(), 1u);
    EXPECT_EQ(auth().Keys()[0].name, "console") << c.error;
  }
}

TEST_F(SecurityReplicationTest, AnActiveWithNothingToCopyIsFollowedWithoutACall) {
  for (const bool for_witness : {false, true}) {
    auth().CreateKey("console", orvex::AuthRole::kOperator, 0);
    auth().RevokeCertificate("0A", "lost");
    FakeActive active;
    SecurityBundle nothing;
    const CoreSecurity published = Published(nothing);
    EXPECT_NE(replication().Lag(published, for_witness), "");
    EXPECT_EQ(Fetch(active, published, for_witness), "");
    EXPECT_TRUE(active.asked.empty());
    EXPECT_TRUE(auth().Keys().empty());
    EXPECT_TRUE(auth().RevokedCertificates().empty());
    EXPECT_EQ(replication().Lag(published, for_witness), "");
  }
}

TEST_F(SecurityReplicationTest, AFullBundleMovesTrustLocalCaPanelDirectoryAndPartners) {
  ASSERT_TRUE(store().Generate({}, orvex::CertificateSlot::Core).ok);
  certificates_.MakeCa("active-ca");
  certificates_.MakeCa("other-ca");
  certificates_.MakeCa("partner");
  certificates_.MakeLeaf("panel", "other-ca", "DNS:panel.example", "0B", 30);
  SecurityBundle bundle;
  bundle.set_ca_certificates_pem(certificates_.PemText("active-ca") + certificates_.PemText("other-ca"));
  bundle.set_local_ca_certificate_pem(certificates_.PemText("active-ca"));
  bundle.set_local_ca_private_key_pem(certificates_.KeyText("active-ca"));
  bundle.set_panel_certificate_chain_pem(certificates_.PemText("panel"));
  // The panel's key doesn't belong to its certificate: that step fails, the others still run.
  bundle.set_panel_private_key_pem(certificates_.KeyText("other-ca"));
  bundle.mutable_directory()->set_domain("studio.example");
  std::string error;
  bundle.add_stream_partner_pems(orvex::StreamPartners::Parse(certificates_.PemText("partner"), error)->pem);

  EXPECT_EQ(replication().Apply(bundle), "the copied panel certificate and key don't match; stream partner CAs reach "
                                         "this core's TLS only after it restarts");
  EXPECT_EQ(orvex::CertificateStore::CanonicalBundle(ReadWholeFile(store().CorePaths().ca_cert_file)),
            orvex::CertificateStore::CanonicalBundle(bundle.ca_certificates_pem()));
  EXPECT_EQ(ReadWholeFile(LocalCa() / "ca.crt"), bundle.local_ca_certificate_pem());
  EXPECT_EQ(ReadWholeFile(LocalCa() / "ca.key"), bundle.local_ca_private_key_pem());
  // This core's certificate now comes from the copied CA.
  const auto issued = orvex::CertificateStore::Describe(ReadWholeFile(store().CorePaths().certificate_file));
  ASSERT_TRUE(issued);
  EXPECT_NE(issued->issuer.find("active-ca"), std::string::npos) << issued->issuer;
  EXPECT_TRUE(store().PanelPaths().certificate_file.empty());
  ASSERT_EQ(replaced_directories_.size(), 1u);
  EXPECT_EQ(replaced_directories_[0].domain(), "studio.example");
  ASSERT_EQ(partners().List().size(), 1u);

  bundle.set_panel_private_key_pem(certificates_.KeyText("panel"));
  const auto partner_file = fs::directory_iterator(data_.path() / "stream_partners")->path();
  const auto partner_written = fs::last_write_time(partner_file);
  // Partners already held aren't written again; the restart note stays.
  EXPECT_EQ(replication().Apply(bundle), "stream partner CAs reach this core's TLS only after it restarts");
  EXPECT_EQ(fs::last_write_time(partner_file), partner_written);
  EXPECT_EQ(ReadWholeFile(store().PanelPaths().certificate_file), bundle.panel_certificate_chain_pem());

  // The active's panel file damaged after its first block: the copy held here stays.
  const std::string held = bundle.panel_certificate_chain_pem();
  bundle.set_panel_certificate_chain_pem(held + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(replication().Apply(bundle), "the copied panel certificate chain is damaged: certificate 2 of it is not a "
                                         "readable PEM certificate; stream partner CAs reach this core's TLS only "
                                         "after it restarts");
  EXPECT_EQ(ReadWholeFile(store().PanelPaths().certificate_file), held);
}

TEST_F(SecurityReplicationTest, AWitnessPartTouchesOnlyModeKeysRevocationsAndTrust) {
  ASSERT_TRUE(store().Generate({}, orvex::CertificateSlot::Core).ok);
  const std::string local_ca = ReadWholeFile(LocalCa() / "ca.crt");
  certificates_.MakeCa("active-ca");
  certificates_.MakeCa("partner");
  certificates_.MakeLeaf("panel", "active-ca", "DNS:panel.example", "0C", 30);
  SecurityBundle full;
  full.set_auth_mode(1);
  auto& key = *full.add_api_keys();
  key.set_id("00112233445566ff");
  key.set_name("desk");
  key.set_role(static_cast<std::int32_t>(orvex::AuthRole::kAdmin));
  key.set_secret_sha256(std::string(64, 'a'));
  // The active's settings as its stores hold them: serials normalized, the trust bundle canonical.
  full.add_revoked_certificates()->set_serial("D");
  full.set_ca_certificates_pem(orvex::CertificateStore::CanonicalBundle(certificates_.PemText("active-ca")));
  full.set_local_ca_certificate_pem(certificates_.PemText("active-ca"));
  full.set_local_ca_private_key_pem(certificates_.KeyText("active-ca"));
  full.set_panel_certificate_chain_pem(certificates_.PemText("panel"));
  full.set_panel_private_key_pem(certificates_.KeyText("panel"));
  full.mutable_directory()->set_domain("studio.example");
  full.add_stream_partner_pems(certificates_.PemText("partner"));

  // What a witness compares: its part only.
  CoreSecurity published = Published(full);
  SecurityBundle other_keys = full;
  other_keys.set_panel_private_key_pem("another key");
  other_keys.clear_directory();
  EXPECT_EQ(published.witness_digest(), Published(other_keys).witness_digest());
  EXPECT_NE(published.digest(), Published(other_keys).digest());

  FakeActive active;
  active.answer = SecurityReplication::ForWitness(full);
  EXPECT_EQ(Fetch(active, published, true), "");
  EXPECT_EQ(auth().mode(), orvex::AuthMode::Permissive);
  ASSERT_EQ(auth().Keys().size(), 1u);
  EXPECT_EQ(auth().Keys()[0].name, "desk");
  ASSERT_EQ(auth().RevokedCertificates().size(), 1u);
  EXPECT_EQ(orvex::CertificateStore::CanonicalBundle(ReadWholeFile(store().CorePaths().ca_cert_file)),
            orvex::CertificateStore::CanonicalBundle(full.ca_certificates_pem()));
  EXPECT_EQ(ReadWholeFile(LocalCa() / "ca.crt"), local_ca);
  EXPECT_TRUE(store().PanelPaths().certificate_file.empty());
  EXPECT_TRUE(replaced_directories_.empty());
  EXPECT_TRUE(partners().List().empty());
  EXPECT_EQ(replication().Lag(published, true), "");
  EXPECT_EQ(replication().Lag(published, false), kNotYet);
}

TEST_F(SecurityReplicationTest, TheCopiedCaIssuesThisCoreACertificateOnlyWhenItsOwnWontDo) {
  ASSERT_TRUE(store().Generate({}, orvex::CertificateSlot::Core).ok);
  certificates_.MakeCa("active-ca");
  certificates_.MakeCa("other-ca");
  const std::string uri = "URI:urn:orvex:core:" + auth().core_id();
  const std::string bundle = certificates_.PemText("active-ca") + certificates_.PemText("other-ca");
  struct Case {
    const char* what;
    const char* issuer;
    std::string san;
    int days;
    bool trusted;
    bool reissued;
  };
  const std::vector<Case> cases{
      {"ends in 31 days", "active-ca", "DNS:core.example," + uri, 31, true, false},
      {"ends in 29 days", "active-ca", "DNS:core.example," + uri, 29, true, true},
      {"doesn't name the core", "active-ca", "DNS:core.example", 300, true, true},
      {"from another CA", "other-ca", "DNS:core.example," + uri, 300, true, true},
      {"the CA isn't trusted", "other-ca", "DNS:core.example", 300, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string leaf = "leaf" + std::to_string(i);
    certificates_.MakeLeaf(leaf, c.issuer, c.san, "1" + std::to_string(i), c.days);
    const std::string trust = c.trusted ? bundle : certificates_.PemText("other-ca");
    const auto installed =
        store().Install(certificates_.PemText(leaf), certificates_.KeyText(leaf), trust, orvex::CertificateSlot::Core);
    ASSERT_TRUE(installed.ok) << c.what << ": " << installed.error;
    ASSERT_EQ(store().ReplaceLocalCa(certificates_.PemText("active-ca"), certificates_.KeyText("active-ca")), "");
    const std::string before = ReadWholeFile(store().CorePaths().certificate_file);
    EXPECT_EQ(store().IssueFromLocalCaIfNeeded(), "") << c.what;
    const auto now = orvex::CertificateStore::Describe(ReadWholeFile(store().CorePaths().certificate_file));
    ASSERT_TRUE(now) << c.what;
    EXPECT_EQ(ReadWholeFile(store().CorePaths().certificate_file) != before, c.reissued) << c.what;
    if (c.reissued) {
      EXPECT_NE(now->issuer.find("active-ca"), std::string::npos) << c.what;
      EXPECT_NE(std::find(now->dns_names.begin(), now->dns_names.end(), "core.example"), now->dns_names.end())
          << c.what << ": the names of the certificate it replaced are kept";
    }
  }
}

TEST_F(SecurityReplicationTest, MaterialAlreadyInPlaceIsNotWrittenAgain) {
  ASSERT_TRUE(store().Generate({}, orvex::CertificateSlot::Core).ok);
  certificates_.MakeCa("active-ca");
  certificates_.MakeCa("other-ca");
  ASSERT_EQ(store().ReplaceLocalCa(certificates_.PemText("active-ca"), certificates_.KeyText("active-ca")), "");
  const auto ca_written = fs::last_write_time(LocalCa() / "ca.crt");
  EXPECT_EQ(store().ReplaceLocalCa(certificates_.PemText("active-ca"), certificates_.KeyText("active-ca")), "");
  EXPECT_EQ(fs::last_write_time(LocalCa() / "ca.crt"), ca_written);
  EXPECT_EQ(store().ReplaceLocalCa(certificates_.PemText("active-ca"), certificates_.KeyText("other-ca")),
            "the copied CA certificate and key don't match");
  EXPECT_EQ(ReadWholeFile(LocalCa() / "ca.key"), certificates_.KeyText("active-ca"));

  const std::string a = certificates_.PemText("active-ca");
  const std::string b = certificates_.PemText("other-ca");
  ASSERT_EQ(store().ReplaceTrust(a + b), "");
  const fs::path version = fs::canonical(store().CorePaths().ca_cert_file);
  // The same CAs in another order, one twice: nothing changes.
  EXPECT_EQ(store().ReplaceTrust(b + a + b), "");
  EXPECT_EQ(fs::canonical(store().CorePaths().ca_cert_file), version);
  EXPECT_EQ(store().ReplaceTrust(b), "");
  EXPECT_NE(fs::canonical(store().CorePaths().ca_cert_file), version);
}

// With stream partners, the TLS port's client roots are the trust bundle and
// the partners' CAs: a copied trust bundle reaches them at once. (Last in the
// file: the client roots stay active in the process-wide partners.)
TEST_F(SecurityReplicationTest, ACopiedTrustBundleReachesTheClientRoots) {
  ASSERT_TRUE(store().Generate({}, orvex::CertificateSlot::Core).ok);
  certificates_.MakeCa("active-ca");
  certificates_.MakeCa("partner");
  std::string error;
  const std::string partner = orvex::StreamPartners::Parse(certificates_.PemText("partner"), error)->pem;
  ASSERT_EQ(partners().Set({partner}), "");
  const std::string roots = partners().WriteClientRoots(store().CorePaths().ca_cert_file);
  ASSERT_FALSE(roots.empty());
  const std::string before = ReadWholeFile(roots);

  SecurityBundle bundle;
  bundle.set_for_witness(true);
  bundle.set_ca_certificates_pem(certificates_.PemText("active-ca"));
  EXPECT_EQ(replication().Apply(bundle), "");
  const std::string trust = ReadWholeFile(store().CorePaths().ca_cert_file);
  const std::string after = ReadWholeFile(roots);
  EXPECT_NE(after, before);
  EXPECT_EQ(after.substr(0, trust.size()), trust);
  EXPECT_NE(after.find(partner), std::string::npos);
}

}  // namespace
