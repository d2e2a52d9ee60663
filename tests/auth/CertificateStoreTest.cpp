// The certificate store with openssl as the judge: certificates from the local
// CA and signing requests parse, verify and carry their names, usages and
// validity; installations are checked and refused in the store's words;
// activations keep three versions and point the settings at "current"; the
// listeners' verdicts keep the restart condition; a failover standby gets
// the trusted local CA and the panel's pair; a damaged active version gives
// way at start to the newest good earlier one, or is refused.

#include "auth/CertificateStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "events/SystemEventManager.h"
#include "auth/GrpcAuth.h"
#include "auth/TestCertificates.h"
#include "config/EngineConfigs.h"
#include "support/FileDamages.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "system/OrvexCoreUtilities.h"

namespace {

namespace fs = std::filesystem;
using orvex::CertificateSlot;
using orvex::CertificateSource;
using orvex::CertificateStore;
using orvex::testing::ReadWholeFile;
using orvex::testing::RunShellCommand;
using orvex::testing::WriteWholeFile;

constexpr int64_t kCertificateDayMs = 86'400'000;
constexpr int64_t kCertificateHourMs = 3'600'000;

class CertificateStoreTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kEventWatcher = 7;

  void SetUp() override {
    OrvexCoreUtilities::setStorageFolderOverride(data_.path().string());
    SystemEventManager::Instance().ResetForTesting();
    SystemEventManager::Instance().Subscribe(kEventWatcher, {}, [this](const SystemEventManager::Event& e) {
      if (e.kind == SystemEventManager::Kind::kEvent) notes_.push_back(e.title);
    });
    auto configs = orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                  orvex::WebPanelConfigData::defaults(),
                                                  orvex::IntrameshConfigData::defaults());
    ASSERT_TRUE(configs.has_value());
    configs_ = *configs;
    orvex::GrpcAuth::Instance().Load(configs_->system);
    store().UseConfigs(*configs_);
  }

  void TearDown() override {
    store().ResetForTesting();
    SystemEventManager::Instance().Unsubscribe(kEventWatcher);
    SystemEventManager::Instance().ResetForTesting();
    OrvexCoreUtilities::setStorageFolderOverride("");
  }

  static CertificateStore& store() { return CertificateStore::Instance(); }
  fs::path Certs() const { return data_.path() / "certs"; }
  std::string CoreUri() const { return "urn:orvex:core:" + orvex::GrpcAuth::Instance().core_id(); }

  // openssl's text form of a certificate or request file.
  static std::string OpenSslText(const std::string& kind, const fs::path& file) {
    auto result = RunShellCommand("openssl " + kind + " -noout -text -in '" + file.string() + "'");
    EXPECT_EQ(result.code, 0) << result.err;
    return result.out;
  }

  static std::set<std::string> Fingerprints(const std::string& pem) {
    std::set<std::string> fingerprints;
    for (const auto& info : CertificateStore::DescribeAll(pem)) fingerprints.insert(info.sha256_fingerprint);
    return fingerprints;
  }

  std::vector<std::string> VersionFolders(const fs::path& slot_folder) const {
    std::vector<std::string> versions;
    for (const auto& entry : fs::directory_iterator(slot_folder)) {
      const std::string name = entry.path().filename().string();
      if (name[0] == 'v' && !entry.is_symlink() && entry.is_directory()) versions.push_back(name);
    }
    return versions;
  }

  // A leaf for the pending key of the latest signing request, signed by the
  // test CA "outside" with the request's extensions copied.
  std::string SignRequest(const std::string& csr_pem, const std::string& name) {
    const fs::path csr = certificates_.folder() / (name + ".csr");
    const fs::path out = certificates_.folder() / (name + ".pem");
    WriteWholeFile(csr.string(), csr_pem);
    auto signed_request = RunShellCommand("openssl x509 -req -in '" + csr.string() + "' -CA '" +
                                          certificates_.Pem("outside").string() + "' -CAkey '" +
                                          certificates_.Key("outside").string() +
                                          "' -days 30 -copy_extensions copy -out '" + out.string() + "'");
    EXPECT_EQ(signed_request.code, 0) << signed_request.err;
    return ReadWholeFile(out.string());
  }

  orvex::testing::TempFolder data_;
  orvex::testing::TestCertificates certificates_;
  std::optional<orvex::EngineConfigs> configs_;
  std::vector<std::string> notes_;
};

TEST_F(CertificateStoreTest, GeneratedCertificateChainsToTheLocalCaWithItsNamesUsagesAndValidity) {
  CertificateStore::GenerateOptions options;
  options.common_name = "studio-core";
  options.dns_names = {"*.studio.example", "localhost"};
  options.ip_addresses = {"::1"};
  options.validity_days = 825;
  const auto result = store().Generate(options, CertificateSlot::Core);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.warnings, std::vector<std::string>{"Validity capped at 824 days since Apple devices reject server "
                                                       "certificates valid for longer than 825 days."});
  const fs::path current = Certs() / "current";
  const fs::path ca_file = Certs() / "local-ca" / "ca.crt";
  EXPECT_EQ(result.ca_certificate_pem, ReadWholeFile(ca_file.string()));

  // openssl: the leaf chains to the local CA and carries what was asked.
  auto verified = RunShellCommand("openssl verify -CAfile '" + ca_file.string() + "' '" +
                                  (current / "server.crt").string() + "'");
  EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
  const std::string leaf = OpenSslText("x509", current / "server.crt");
  for (const std::string& expected : std::vector<std::string>
       {"Subject: O = Orvex Audio, CN = studio-core", "CA:FALSE", "Digital Signature, Key Encipherment",
        "TLS Web Server Authentication, TLS Web Client Authentication", "DNS:localhost", "DNS:*.studio.example",
        "DNS:orvexcore.local", "IP Address:127.0.0.1", "IP Address:0:0:0:0:0:0:0:1", "URI:" + CoreUri(),
        "X509v3 Authority Key Identifier", "ecdsa-with-SHA256", "NIST CURVE: P-256"}) {
    EXPECT_NE(leaf.find(expected), std::string::npos) << expected << " missing from\n" << leaf;
  }
  // "localhost" asked for again is not repeated.
  EXPECT_EQ(leaf.find("DNS:localhost"), leaf.rfind("DNS:localhost"));
  const std::string ca = OpenSslText("x509", ca_file);
  for (const char* expected : {"CA:TRUE, pathlen:0", "Certificate Sign, CRL Sign", "CN = Orvex Core local CA"}) {
    EXPECT_NE(ca.find(expected), std::string::npos) << expected << " missing from\n" << ca;
  }

  // Validity: 824 days from an hour before it was made; the CA 3650 days.
  const auto described = CertificateStore::Describe(ReadWholeFile((current / "server.crt").string()));
  ASSERT_TRUE(described.has_value());
  EXPECT_EQ(described->not_after_unix_ms - described->not_before_unix_ms, 824 * kCertificateDayMs + kCertificateHourMs);
  const auto ca_described = CertificateStore::Describe(result.ca_certificate_pem);
  EXPECT_EQ(ca_described->not_after_unix_ms - ca_described->not_before_unix_ms, 3650 * kCertificateDayMs + kCertificateHourMs);
  EXPECT_TRUE(ca_described->is_ca);
  EXPECT_TRUE(ca_described->self_signed);
  EXPECT_FALSE(described->is_ca);

  // Keys are owner-only; the settings name "current"; the report says generated.
  EXPECT_EQ(orvex::testing::FileMode((Certs() / "local-ca" / "ca.key").string()), 0600u);
  EXPECT_EQ(orvex::testing::FileMode((current / "server.key").string()), 0600u);
  const auto status = store().GetStatus();
  EXPECT_EQ(status.source, CertificateSource::Generated);
  EXPECT_EQ(status.certificate_file, (current / "server.crt").string());
  EXPECT_EQ(status.private_key_file, (current / "server.key").string());
  EXPECT_EQ(status.ca_cert_file, (current / "ca.crt").string());
  ASSERT_EQ(status.ca_certificates.size(), 1u);
  EXPECT_EQ(status.ca_certificates[0].sha256_fingerprint, ca_described->sha256_fingerprint);
  EXPECT_EQ(status.certificate->subject, "CN=studio-core,O=Orvex Audio");
  EXPECT_EQ(status.certificate->uris, std::vector<std::string>{CoreUri()});
  EXPECT_NE(std::find(notes_.begin(), notes_.end(), "TLS certificate generated"), notes_.end());

  // One day asked: one day plus the hour before.
  options = {};
  options.validity_days = 1;
  const auto short_lived = store().Generate(options, CertificateSlot::Core);
  ASSERT_TRUE(short_lived.ok) << short_lived.error;
  EXPECT_TRUE(short_lived.warnings.empty());
  const auto one_day = CertificateStore::Describe(ReadWholeFile((current / "server.crt").string()));
  EXPECT_EQ(one_day->not_after_unix_ms - one_day->not_before_unix_ms, kCertificateDayMs + kCertificateHourMs);
}

TEST_F(CertificateStoreTest, TheSameCaIssuesUntilANewOneIsAskedForWhichReplacesOnlyItselfInTheBundle) {
  const auto first = store().Generate({}, CertificateSlot::Core);
  const auto second = store().Generate({}, CertificateSlot::Core);
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_EQ(first.ca_certificate_pem, second.ca_certificate_pem);

  // Another CA in the core's bundle stays when the local CA is replaced.
  certificates_.MakeCa("partner-ca");
  const fs::path bundle = Certs() / "current" / "ca.crt";
  WriteWholeFile(bundle.string(), ReadWholeFile(bundle.string()) + certificates_.PemText("partner-ca"));
  CertificateStore::GenerateOptions renew;
  renew.new_ca = true;
  const auto third = store().Generate(renew, CertificateSlot::Core);
  ASSERT_TRUE(third.ok) << third.error;
  EXPECT_NE(third.ca_certificate_pem, first.ca_certificate_pem);
  const auto trusted = Fingerprints(ReadWholeFile(bundle.string()));
  EXPECT_EQ(trusted, (std::set<std::string>{*Fingerprints(third.ca_certificate_pem).begin(),
                                            *Fingerprints(certificates_.PemText("partner-ca")).begin()}));

  // A panel certificate comes from the same CA; its slot has no bundle.
  const auto panel = store().Generate({}, CertificateSlot::WebPanel);
  ASSERT_TRUE(panel.ok) << panel.error;
  EXPECT_EQ(panel.ca_certificate_pem, third.ca_certificate_pem);
  EXPECT_FALSE(fs::exists(Certs() / "web" / "current" / "ca.crt"));
  EXPECT_EQ(store().PanelPaths().certificate_file, (Certs() / "web" / "current" / "server.crt").string());

  // Five activations of the core slot leave three versions.
  store().Generate({}, CertificateSlot::Core);
  store().Generate({}, CertificateSlot::Core);
  EXPECT_EQ(VersionFolders(Certs()).size(), 3u);
  EXPECT_TRUE(fs::is_symlink(Certs() / "current"));
}

TEST_F(CertificateStoreTest, RequestedNamesAreCheckedBeforeAnythingIsMade) {
  struct Case {
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    std::string error;
    std::string common_name;
  };
  const std::string long_name(254, 'a');
  // 65 characters in 66 bytes.
  const std::string long_common_name = std::string(63, 'c') + "\xc3\xa9" + "c";
  const std::vector<Case> cases = {
      {{"bad_name"}, {}, "'bad_name' is not a DNS name", ""},
      {{"two words"}, {}, "'two words' is not a DNS name", ""},
      {{long_name}, {}, "'" + long_name + "' is not a DNS name", ""},
      // A refusal quotes the start of a long input and its length, not all of it.
      {{std::string(3000000, 'a')}, {}, "'" + std::string(256, 'a') + "...' (3000000 bytes) is not a DNS name", ""},
      {{}, {"\xff" + std::string(300, '1')}, "'\xef\xbf\xbd" + std::string(255, '1') + "...' (301 bytes) is not an IP address", ""},
      {{}, {"localhost"}, "'localhost' is not an IP address", ""},
      {{}, {}, "the common name '" + long_common_name + "' is longer than the 64 characters a certificate's name holds",
       long_common_name},
      {{}, {}, "the common name '" + std::string(256, 'c') + "...' (3000000 bytes) is longer than the 64 characters a "
       "certificate's name holds", std::string(3000000, 'c')},
      // A control character (C0 or DEL) in the name would forge a second line
      // wherever the name is shown.
      {{}, {}, "the common name holds a control character (0x0A at byte 5), which a certificate's name may not hold",
       "core\nCertificates: forged"},
      {{}, {}, "the common name holds a control character (0x7F at byte 3), which a certificate's name may not hold",
       "co\x7fre"},
      {{}, {}, "the common name holds a control character (0x00 at byte 1), which a certificate's name may not hold",
       std::string(1, '\0') + "core"},
  };
  for (const auto& c : cases) {
    CertificateStore::GenerateOptions options;
    options.dns_names = c.dns;
    options.ip_addresses = c.ips;
    options.common_name = c.common_name;
    EXPECT_EQ(store().Generate(options, CertificateSlot::Core).error, c.error);
    EXPECT_EQ(store().CreateSigningRequest(options).error, c.error);
  }
  EXPECT_FALSE(fs::exists(Certs() / "local-ca" / "ca.key"));
  EXPECT_FALSE(fs::exists(Certs() / "pending.key"));
  EXPECT_FALSE(fs::exists(Certs() / "current"));

  // 64 characters, in more bytes, is a name a certificate holds.
  CertificateStore::GenerateOptions longest;
  longest.common_name = std::string(63, 'c') + "\xc3\xa9";
  const auto generated = store().Generate(longest, CertificateSlot::Core);
  ASSERT_TRUE(generated.ok) << generated.error;
  EXPECT_TRUE(store().CreateSigningRequest(longest).ok);
}

// The names of a request are freed of repeats in one pass: 150000 names (a
// request of 1.3 MB, well inside the API's 4 MB) are made into a signing
// request within seconds, with each name once; the store used to compare
// every name with every earlier one, 40 s for 200000 under the store's lock.
TEST_F(CertificateStoreTest, ManyRequestedNamesAreTakenInOnePassEachOnce) {
  CertificateStore::GenerateOptions options;
  options.dns_names = {"repeated.example", "other.example", "repeated.example", "localhost"};
  // 150,000 names, each of 30,000 hosts five times: a request of them all
  // would be larger than a certificate the store installs.
  for (int i = 0; i < 150000; ++i) options.dns_names.push_back("h" + std::to_string(i % 30000) + ".example");
  const auto started = std::chrono::steady_clock::now();
  const auto request = store().CreateSigningRequest(options);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(request.ok) << request.error;
  EXPECT_LT(took, std::chrono::seconds(8));
  const fs::path csr = certificates_.folder() / "many.csr";
  WriteWholeFile(csr.string(), request.csr_pem);
  const auto text = RunShellCommand("openssl req -noout -text -in '" + csr.string() + "'");
  ASSERT_EQ(text.code, 0) << text.err;
  const auto count = [&](const std::string& name) {
    std::size_t n = 0;
    for (auto at = text.out.find(name); at != std::string::npos; at = text.out.find(name, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("DNS:repeated.example,"), 1u);
  EXPECT_EQ(count("DNS:localhost,"), 1u);
  EXPECT_EQ(count("DNS:h29999.example,"), 1u);
  EXPECT_EQ(count("DNS:h0.example,"), 1u);
  EXPECT_LT(text.out.find("DNS:repeated.example,"), text.out.find("DNS:other.example,"));
}

TEST_F(CertificateStoreTest, SigningRequestVerifiesAndItsSignedCertificateInstallsWithThePendingKey) {
  certificates_.MakeCa("outside");
  CertificateStore::GenerateOptions options;
  options.common_name = "core.example.net";
  options.dns_names = {"core.example.net"};
  const auto request = store().CreateSigningRequest(options);
  ASSERT_TRUE(request.ok) << request.error;
  EXPECT_EQ(orvex::testing::FileMode((Certs() / "pending.key").string()), 0600u);

  const fs::path csr = certificates_.folder() / "request.csr";
  WriteWholeFile(csr.string(), request.csr_pem);
  auto verified = RunShellCommand("openssl req -verify -noout -text -in '" + csr.string() + "'");
  EXPECT_EQ(verified.code, 0) << verified.err;
  EXPECT_NE((verified.out + verified.err).find("verify OK"), std::string::npos);
  for (const std::string& expected : std::vector<std::string>
       {"Subject: O = Orvex Audio, CN = core.example.net", "CA:FALSE", "Digital Signature, Key Encipherment",
        "TLS Web Server Authentication, TLS Web Client Authentication", "DNS:core.example.net",
        "URI:" + CoreUri()}) {
    EXPECT_NE(verified.out.find(expected), std::string::npos) << expected << " missing from\n" << verified.out;
  }

  // A newer request replaces the key: the first certificate can't be installed.
  const std::string first = SignRequest(request.csr_pem, "first");
  const auto newer = store().CreateSigningRequest(options);
  ASSERT_TRUE(newer.ok);
  const auto refused = store().Install(first, "", certificates_.PemText("outside"), CertificateSlot::Core);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error,
            "no private key was sent and the certificate is not for the key from the latest CreateSigningRequest or "
            "the key in use; a newer signing request replaces the key of an earlier one");

  // The certificate of the newer request installs with the pending key, which goes.
  const std::string second = SignRequest(newer.csr_pem, "second");
  const auto installed = store().Install(second, "", certificates_.PemText("outside"), CertificateSlot::Core);
  ASSERT_TRUE(installed.ok) << installed.error;
  EXPECT_TRUE(installed.warnings.empty()) << installed.warnings.front();
  EXPECT_FALSE(fs::exists(Certs() / "pending.key"));
  EXPECT_EQ(store().GetStatus().source, CertificateSource::Uploaded);
  auto chained = RunShellCommand("openssl verify -CAfile '" + (Certs() / "current" / "ca.crt").string() + "' '" +
                                 (Certs() / "current" / "server.crt").string() + "'");
  EXPECT_EQ(chained.code, 0) << chained.out << chained.err;

  // A renewal for the key in use installs without a key and keeps the key file.
  const std::string key_before = ReadWholeFile((Certs() / "current" / "server.key").string());
  const auto renewed = store().Install(second, "", "", CertificateSlot::Core);
  ASSERT_TRUE(renewed.ok) << renewed.error;
  EXPECT_EQ(ReadWholeFile((Certs() / "current" / "server.key").string()), key_before);
  // The bundle in place is carried into the new version.
  EXPECT_EQ(Fingerprints(ReadWholeFile((Certs() / "current" / "ca.crt").string())),
            Fingerprints(certificates_.PemText("outside")));
}

TEST_F(CertificateStoreTest, InstallationRefusalsAndWarnings) {
  certificates_.MakeCa("ca");
  certificates_.MakeLeaf("leaf", "ca", "DNS:localhost,URI:" + CoreUri(), "1F");
  certificates_.MakeLeaf("other", "ca", "DNS:localhost", "20");
  const fs::path folder = certificates_.folder();
  ASSERT_EQ(RunShellCommand("cd '" + folder.string() +
                            "' && openssl pkey -in leaf.key -aes256 -passout pass:secret -out encrypted.key && "
                            "openssl req -x509 -new -key leaf.key -subj /CN=bare -days 2 -out bare.pem && "
                            "openssl req -x509 -new -key leaf.key -subj /CN=old -days 1 -out fresh.pem && "
                            "openssl x509 -in fresh.pem -signkey leaf.key -days -1 -out expired.pem && "
                            "openssl req -x509 -new -key leaf.key -subj /CN=server-only -days 2 "
                            "-addext extendedKeyUsage=serverAuth -addext subjectAltName=DNS:a.example "
                            "-out server-only.pem")
                .code,
            0);
  const auto text = [&](const std::string& name) { return ReadWholeFile((folder / name).string()); };
  const std::string leaf = certificates_.PemText("leaf");
  const std::string key = certificates_.KeyText("leaf");
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  certificates_.MakeCa("unrelated");

  struct Case {
    const char* what;
    std::string chain;
    std::string key;
    std::string ca;
    std::string error;
  };
  const std::vector<Case> refusals = {
      {"encrypted key", leaf, text("encrypted.key"), "", "the private key is encrypted; install it without a passphrase"},
      {"not a key", leaf, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "",
       "the private key is not a PEM private key"},
      {"no certificate", key, key, "", "the certificate is not a PEM certificate"},
      {"another's key", certificates_.PemText("other"), key, "", "the private key does not belong to the certificate"},
      {"expired", text("expired.pem"), key, "", "the certificate has expired"},
      {"CA text without certificates", leaf, key, "just text", "the CA certificates are not PEM certificates"},
      {"a damaged certificate after the leaf", leaf + damaged + certificates_.PemText("ca"), key, "",
       "certificate 2 of the chain is not a readable PEM certificate"},
      {"a damaged CA among good ones", leaf, key, certificates_.PemText("ca") + damaged + certificates_.PemText("unrelated"),
       "CA certificate 2 of the bundle is not a readable PEM certificate"},
  };
  for (const auto& c : refusals) {
    const auto result = store().Install(c.chain, c.key, c.ca, CertificateSlot::Core);
    EXPECT_FALSE(result.ok) << c.what;
    EXPECT_EQ(result.error, c.error) << c.what;
  }
  EXPECT_FALSE(fs::exists(Certs() / "current")) << "a refusal wrote something";

  // A key block mixed into the chain is dropped from "server.crt".
  const auto mixed = store().Install(key + leaf, key, certificates_.PemText("ca"), CertificateSlot::Core);
  ASSERT_TRUE(mixed.ok) << mixed.error;
  EXPECT_TRUE(mixed.warnings.empty());
  const std::string stored = ReadWholeFile((Certs() / "current" / "server.crt").string());
  EXPECT_EQ(stored.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(CertificateStore::Describe(stored)->subject, "CN=leaf");

  const std::string no_uri = "the certificate does not name this core (URI SAN " + CoreUri() +
                             "), so peer cores won't recognise it on Intermesh and key exchange calls";
  const std::string no_names =
      "the certificate has no subject alternative names; gRPC and browser clients check the address they connect to "
      "against them";
  const std::string no_client_auth =
      "the certificate's extended key usage lacks clientAuth, so this core can't present it when it calls peer cores";
  struct Warned {
    const char* what;
    std::string chain;
    std::string key;
    std::string ca;  // self-signed leaves are sent as their own CA
    CertificateSlot slot;
    std::vector<std::string> warnings;
  };
  const std::vector<Warned> warned = {
      {"no names", text("bare.pem"), key, text("bare.pem"), CertificateSlot::Core, {no_names, no_uri}},
      {"server only", text("server-only.pem"), key, text("server-only.pem"), CertificateSlot::Core,
       {no_uri, no_client_auth}},
      {"server only for the panel", text("server-only.pem"), key, text("server-only.pem"), CertificateSlot::WebPanel,
       {}},
      {"foreign CA", certificates_.PemText("other"), certificates_.KeyText("other"),
       certificates_.PemText("unrelated"), CertificateSlot::Core,
       {no_uri, "the certificate does not chain to the CA bundle: unable to get local issuer certificate"}},
  };
  for (const auto& c : warned) {
    const auto result = store().Install(c.chain, c.key, c.ca, c.slot);
    ASSERT_TRUE(result.ok) << c.what << ": " << result.error;
    EXPECT_EQ(result.warnings, c.warnings) << c.what;
  }
}

TEST_F(CertificateStoreTest, ListenerVerdictsKeepTheRestartCondition) {
  auto& events = SystemEventManager::Instance();
  const auto detail = [&] {
    for (const auto& event : events.Active(SystemEventManager::Severity::kUnspecified)) {
      if (event.condition_id == CertificateStore::kRestartCondition) return event.detail;
    }
    return std::string();
  };
  // No certificate and a plaintext gRPC port: nothing to do.
  store().SetGrpcListener(false, "", "", "");
  EXPECT_TRUE(store().GetStatus().restart_required.empty());

  // A certificate while gRPC serves plaintext: gRPC needs a restart.
  ASSERT_TRUE(store().Generate({}, CertificateSlot::Core).ok);
  EXPECT_EQ(store().GetStatus().restart_required, std::vector<std::string>{"grpc"});
  EXPECT_EQ(detail(), "Still on the old certificate or plaintext: grpc");

  // gRPC serving the "current" paths takes later activations by itself.
  const auto paths = store().CorePaths();
  store().SetGrpcListener(true, paths.certificate_file, paths.private_key_file, paths.ca_cert_file);
  EXPECT_TRUE(store().GetStatus().restart_required.empty());
  EXPECT_TRUE(store().GetStatus().grpc_hot_reload);
  EXPECT_FALSE(events.IsActive(CertificateStore::kRestartCondition));
  ASSERT_TRUE(store().Generate({}, CertificateSlot::Core).ok);
  EXPECT_TRUE(store().GetStatus().restart_required.empty());

  // Listeners that serve plaintext, or can't reload a certificate they did
  // not start with, are named in order; one that loads its certificate only
  // at start serves the current pair until that pair changes.
  int reloads = 0;
  std::string reload_answer;
  store().RegisterListener("web", false, nullptr);
  store().RegisterListener("nmos", true, nullptr);
  store().RegisterListener("mesh", true, [&] {
    ++reloads;
    return reload_answer;
  });
  store().ConfigurationChanged();
  EXPECT_EQ(store().GetStatus().restart_required, (std::vector<std::string>{"web"}));
  EXPECT_EQ(reloads, 1);
  ASSERT_TRUE(store().Generate({}, CertificateSlot::Core).ok);
  EXPECT_EQ(store().GetStatus().restart_required, (std::vector<std::string>{"nmos", "web"}));
  EXPECT_EQ(detail(), "Still on the old certificate or plaintext: nmos, web");
  EXPECT_EQ(reloads, 2);
  reload_answer = "the key file is unreadable";
  store().ConfigurationChanged();
  EXPECT_EQ(store().GetStatus().restart_required, (std::vector<std::string>{"mesh", "nmos", "web"}));
  EXPECT_TRUE(store().GetWebPanelStatus().restart_required);
}

// Files at the listeners' paths that make no pair: a restart would serve them
// without TLS (the API's port would stay shut on files that read, and serve
// plaintext on ones that read as nothing), so none is asked for; the unusable
// condition says which file is damaged and what a restart would do.
TEST_F(CertificateStoreTest, DamagedFilesAskForNoRestartButSayWhatARestartWouldDo) {
  auto& events = SystemEventManager::Instance();
  const auto detail = [&](const char* id) {
    for (const auto& event : events.Active(SystemEventManager::Severity::kUnspecified))
      if (event.condition_id == id) return event.detail;
    return std::string("(not raised)");
  };
  ASSERT_TRUE(store().Generate({}, CertificateSlot::Core).ok);
  const auto paths = store().CorePaths();
  const std::string goodCertificate = ReadWholeFile(paths.certificate_file);
  const std::string goodKey = ReadWholeFile(paths.private_key_file);
  certificates_.MakeCa("other");
  store().RegisterListener("web", true, [&] { return ReadWholeFile(paths.certificate_file) == goodCertificate &&
                                                             ReadWholeFile(paths.private_key_file) == goodKey
                                                         ? std::string()
                                                         : std::string("could not read the new certificate or key"); });
  store().RegisterListener("nmos", false, nullptr);
  const std::string certificate = paths.certificate_file;
  const std::string key = paths.private_key_file;
  struct Case {
    const char* what;
    std::string certificateText;
    std::string keyText;
    std::string problem;
    // What the API's port does with them at a restart.
    std::string grpc = "keep the API's TCP port shut until the files make a pair";
  };
  const Case cases[] = {
      {"a certificate file that holds no PEM", "not a certificate\n", goodKey,
       "the certificate " + certificate + " is damaged: it holds no PEM certificate"},
      {"a certificate cut short", goodCertificate.substr(0, goodCertificate.size() / 2), goodKey,
       "the certificate " + certificate + " is damaged: it holds no PEM certificate"},
      {"a key cut short", goodCertificate, goodKey.substr(0, goodKey.size() / 2),
       "the key " + key + " is damaged: it holds no PEM private key without a passphrase"},
      {"another certificate's key", goodCertificate, certificates_.KeyText("other"),
       "the key " + key + " does not belong to the certificate " + certificate},
      {"an empty certificate file", "", goodKey,
       "the certificate " + certificate + " is damaged: it holds no PEM certificate", "serve it without TLS"},
      {"an empty key file", goodCertificate, "",
       "the key " + key + " is damaged: it holds no PEM private key without a passphrase", "serve it without TLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteWholeFile(certificate, c.certificateText);
    WriteWholeFile(key, c.keyText);
    // gRPC serves TLS on other files: it would take these at a restart.
    store().SetGrpcListener(true, certificate + ".old", key, paths.ca_cert_file);
    EXPECT_TRUE(store().GetStatus().restart_required.empty());
    EXPECT_FALSE(store().GetWebPanelStatus().restart_required);
    EXPECT_EQ(detail(CertificateStore::kRestartCondition), "(not raised)");
    EXPECT_EQ(detail(CertificateStore::kUnusableCondition),
              "grpc: " + c.problem + "; a restart would " + c.grpc +
                  " (it serves the pair it loaded until then). nmos: " +
                  c.problem + "; a restart would serve it without TLS, as it serves now. web: " + c.problem +
                  "; a restart would serve it without TLS (it serves the pair it loaded until then).");
  }
  // Mended files: a restart is asked for where one would take them.
  WriteWholeFile(certificate, goodCertificate);
  WriteWholeFile(key, goodKey);
  store().ConfigurationChanged();
  EXPECT_EQ(store().GetStatus().restart_required, (std::vector<std::string>{"grpc", "nmos"}));
  EXPECT_EQ(detail(CertificateStore::kUnusableCondition), "(not raised)");
}

TEST_F(CertificateStoreTest, TheWatchThreadReloadsTheListenersWhenAFileIsTouched) {
  ASSERT_TRUE(store().Generate({}, CertificateSlot::Core).ok);
  std::atomic<int> reloads{0};
  store().RegisterListener("web", true, [&reloads] {
    ++reloads;
    return std::string();
  });
  store().WatchFilesEvery(std::chrono::milliseconds(20));
  // Only a change of the files makes a pass: none while nothing changes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(reloads.load(), 0);
  // The same content, a new write time.
  const fs::path certificate = Certs() / "current" / "server.crt";
  fs::last_write_time(certificate, fs::last_write_time(certificate) + std::chrono::seconds(1));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (reloads.load() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(reloads.load(), 1);
  // Stopping does not wait for a period to end.
  store().WatchFilesEvery(std::chrono::hours(1));
  const auto before_stop = std::chrono::steady_clock::now();
  store().ResetForTesting();
  EXPECT_LT(std::chrono::steady_clock::now() - before_stop, std::chrono::seconds(1));
}

TEST_F(CertificateStoreTest, DescriptionsBundlesAndTheFileSignature) {
  certificates_.MakeCa("one");
  certificates_.MakeCa("two");
  certificates_.MakeLeaf("v6", "one", "IP:2001:db8::1,IP:10.0.0.1", "2A");
  const std::string one = certificates_.PemText("one");
  const std::string two = certificates_.PemText("two");

  // A key block before the certificate; IP entries in both forms; no SAN.
  const auto described = CertificateStore::Describe(certificates_.KeyText("v6") + certificates_.PemText("v6"));
  ASSERT_TRUE(described.has_value());
  EXPECT_EQ(described->ip_addresses, (std::vector<std::string>{"2001:db8::1", "10.0.0.1"}));
  EXPECT_EQ(described->serial, "2A");
  EXPECT_EQ(described->sha256_fingerprint.size(), 95u);
  EXPECT_TRUE(CertificateStore::Describe(one)->dns_names.empty());
  EXPECT_FALSE(CertificateStore::Describe("no certificate").has_value());

  // Order, duplicates and formatting do not change the canonical bundle.
  EXPECT_EQ(CertificateStore::CanonicalBundle(one + two), CertificateStore::CanonicalBundle(two + one + two));
  EXPECT_EQ(CertificateStore::DescribeAll(CertificateStore::CanonicalBundle(one + one)).size(), 1u);

  // A file named in the settings but missing, then created.
  const fs::path certificate = data_.path() / "external.crt";
  {
    auto cell = configs_->system.write();
    cell->data.certificates.tls = orvex::TlsIdentity{certificate, data_.path() / "external.key"};
  }
  const std::string missing = store().FileSignature();
  EXPECT_NE(missing.find(certificate.string() + "|-;"), std::string::npos) << missing;
  WriteWholeFile(certificate.string(), one);
  EXPECT_NE(store().FileSignature(), missing);
  EXPECT_EQ(store().GetStatus().source, CertificateSource::External);
}

TEST_F(CertificateStoreTest, ReplicableMaterialHoldsTheLocalCaOnlyWhileItIsTrusted) {
  const auto generated = store().Generate({}, CertificateSlot::Core);
  ASSERT_TRUE(generated.ok) << generated.error;
  const CertificateStore::Paths core = store().CorePaths();
  ASSERT_FALSE(core.ca_cert_file.empty());
  const std::string local_ca = ReadWholeFile((Certs() / "local-ca" / "ca.crt").string());
  auto material = store().ReplicableMaterial();
  EXPECT_EQ(material.ca_certificates_pem, CertificateStore::CanonicalBundle(ReadWholeFile(core.ca_cert_file)));
  EXPECT_EQ(Fingerprints(material.local_ca_certificate_pem), Fingerprints(local_ca));
  EXPECT_TRUE(material.local_ca_private_key_pem.starts_with("-----BEGIN PRIVATE KEY-----"))
      << material.local_ca_private_key_pem.substr(0, 40);
  // The panel has no pair of its own: it serves the core's.
  EXPECT_EQ(material.panel_certificate_chain_pem, ReadWholeFile(core.certificate_file));
  EXPECT_EQ(material.panel_private_key_pem, ReadWholeFile(core.private_key_file));

  // Another CA trusted in its place: the local CA and its key stay here.
  certificates_.MakeCa("outside");
  WriteWholeFile(core.ca_cert_file, certificates_.PemText("outside"));
  material = store().ReplicableMaterial();
  EXPECT_EQ(Fingerprints(material.ca_certificates_pem), Fingerprints(certificates_.PemText("outside")));
  EXPECT_EQ(material.local_ca_certificate_pem, "");
  EXPECT_EQ(material.local_ca_private_key_pem, "");

  // A CA file damaged after its first certificate verifies no peer here: a
  // standby is handed none of it, nor the local CA it names. A standby whose
  // own file is so damaged takes the copied bundle in its place.
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const fs::path outside_file = data_.path() / "outside-ca.crt";
  WriteWholeFile(outside_file.string(), local_ca + damaged);
  configs_->system.write()->data.certificates.ca_cert_file = outside_file;
  ASSERT_EQ(store().CorePaths().ca_cert_file, outside_file.string());
  material = store().ReplicableMaterial();
  EXPECT_EQ(material.ca_certificates_pem, "");
  EXPECT_EQ(material.local_ca_certificate_pem, "");
  EXPECT_EQ(material.local_ca_private_key_pem, "");
  EXPECT_EQ(store().ReplaceTrust(local_ca), "");
  EXPECT_EQ(CertificateStore::ReadVerifyingCa(store().CorePaths().ca_cert_file).Problem(), "");
  EXPECT_EQ(store().ReplicableMaterial().ca_certificates_pem, CertificateStore::CanonicalBundle(local_ca));
}

// The ways a disk fault leaves a file of a version; each yields the damaged bytes.
std::vector<orvex::testing::FileDamage> PemDamages() {
  std::vector<orvex::testing::FileDamage> damages = orvex::testing::FileDamages(
      "one flipped byte in the middle", [](const std::string& good) { return good.size() / 2; }, 11);
  damages.insert(damages.begin() + 1, {"cut before its last line end",
                                       [](const std::string& good) { return good.substr(0, good.size() - 1); }});
  return damages;
}

std::optional<SystemEventManager::Event> DamagedCondition() {
  for (const auto& event : SystemEventManager::Instance().Active(SystemEventManager::Severity::kUnspecified)) {
    if (event.condition_id == CertificateStore::kDamagedCondition) return event;
  }
  return std::nullopt;
}

// Versions with their digests, and as an older engine left them without: then
// a damage that leaves the files parsing and matching cannot be told.
TEST_F(CertificateStoreTest, ADamagedActiveVersionGivesWayToTheNewestGoodOneOrIsRefused) {
  for (const bool digests : {true, false})
  for (const CertificateSlot slot : {CertificateSlot::Core, CertificateSlot::WebPanel}) {
    const fs::path folder = store().SlotDirectory(slot);
    const fs::path current = store().SlotCurrentDirectory(slot);
    const auto certificate_file = [&] {
      return slot == CertificateSlot::Core ? store().CorePaths().certificate_file
                                           : store().PanelPaths().certificate_file;
    };
    const auto active = [&] { return folder / fs::read_symlink(current); };
    for (const char* file : {"server.crt", "server.key"}) {
      for (const auto& damage : PemDamages()) {
        const std::string name = damage.name;
        if (!digests && (name == "one flipped byte in the middle" || name == "cut before its last line end")) continue;
        SCOPED_TRACE(std::string(digests ? "" : "no digests, ") + (slot == CertificateSlot::Core ? "core " : "panel ") +
                     file + " " + name);
        fs::create_directories(folder);
        for (const std::string& version : VersionFolders(folder)) fs::remove_all(folder / version);
        ASSERT_TRUE(store().Generate({}, slot).ok);
        const fs::path earlier = active();
        ASSERT_TRUE(store().Generate({}, slot).ok);
        const fs::path newest = active();
        ASSERT_NE(newest, earlier);
        if (!digests) {
          ASSERT_TRUE(fs::remove(earlier / "sums"));
          ASSERT_TRUE(fs::remove(newest / "sums"));
        }
        store().CheckActiveVersions();
        EXPECT_FALSE(DamagedCondition()) << "nothing is damaged yet";
        EXPECT_EQ(active(), newest);

        const std::string newest_damaged = damage.apply(ReadWholeFile((newest / file).string()));
        WriteWholeFile((newest / file).string(), newest_damaged);
        store().CheckActiveVersions();
        EXPECT_EQ(active(), earlier);
        EXPECT_EQ(ReadWholeFile((newest / file).string()), newest_damaged) << "the damaged file is kept as it was";
        EXPECT_EQ(certificate_file(), (current / "server.crt").string());
        EXPECT_FALSE(store().Refused(slot));
        auto condition = DamagedCondition();
        ASSERT_TRUE(condition);
        EXPECT_EQ(condition->severity, SystemEventManager::Severity::kWarning);
        EXPECT_NE(condition->detail.find(newest.string() + " " + file), std::string::npos) << condition->detail;
        EXPECT_NE(condition->detail.find("the earlier version " + earlier.string() + " is active"), std::string::npos)
            << condition->detail;

        // The earlier version damaged too: none is good.
        const std::string earlier_damaged = damage.apply(ReadWholeFile((earlier / file).string()));
        WriteWholeFile((earlier / file).string(), earlier_damaged);
        store().CheckActiveVersions();
        EXPECT_EQ(active(), earlier);
        EXPECT_EQ(ReadWholeFile((earlier / file).string()), earlier_damaged);
        EXPECT_EQ(ReadWholeFile((newest / file).string()), newest_damaged);
        EXPECT_TRUE(store().Refused(slot));
        EXPECT_EQ(certificate_file(), "") << "a refused slot names no certificate";
        condition = DamagedCondition();
        ASSERT_TRUE(condition);
        EXPECT_EQ(condition->severity, SystemEventManager::Severity::kAlarm);
        EXPECT_NE(condition->detail.find(earlier.string() + " " + file), std::string::npos) << condition->detail;
        EXPECT_NE(condition->detail.find("no earlier version is good"), std::string::npos) << condition->detail;

        // The panel back on the core's certificate no longer lacks one.
        if (slot == CertificateSlot::WebPanel) {
          ASSERT_TRUE(store().ClearWebPanel().ok);
          EXPECT_FALSE(DamagedCondition()) << "the panel serves the core's certificate";
        }

        // A new version is the slot's again: the finding ends with it, and the
        // next start finds nothing to say.
        ASSERT_TRUE(store().Generate({}, slot).ok);
        EXPECT_FALSE(DamagedCondition()) << "the slot serves the new version";
        EXPECT_FALSE(store().Refused(slot));
        EXPECT_EQ(certificate_file(), (current / "server.crt").string());
        store().CheckActiveVersions();
        EXPECT_FALSE(DamagedCondition());
      }
    }
  }
}

TEST_F(CertificateStoreTest, APairSwappedByHandBehindTheDigestsIsServedAsARestartServesIt) {
  ASSERT_TRUE(store().Generate({}, CertificateSlot::Core).ok);
  const fs::path folder = store().SlotDirectory(CertificateSlot::Core);
  const fs::path current = store().SlotCurrentDirectory(CertificateSlot::Core);
  const auto active = [&] { return folder / fs::read_symlink(current); };
  const fs::path earlier = active();
  ASSERT_TRUE(store().Generate({}, CertificateSlot::Core).ok);
  const fs::path newest = active();
  ASSERT_NE(newest, earlier);
  store().WatchFilesEvery(std::chrono::milliseconds(20));
  // A whole pair of another CA written over the active version's files.
  certificates_.MakeCa("hand");
  certificates_.MakeLeaf("swapped", "hand", "DNS:localhost", "3B");
  WriteWholeFile((current / "server.crt").string(), certificates_.PemText("swapped"));
  WriteWholeFile((current / "server.key").string(), certificates_.KeyText("swapped"));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!DamagedCondition() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto condition = DamagedCondition();
  ASSERT_TRUE(condition);
  EXPECT_EQ(condition->severity, SystemEventManager::Severity::kWarning);
  EXPECT_NE(condition->detail.find(newest.string() + " server.crt differs from the digest"), std::string::npos)
      << condition->detail;
  EXPECT_EQ(active(), earlier);
  EXPECT_EQ(ReadWholeFile((newest / "server.crt").string()), certificates_.PemText("swapped")) << "kept as it was";
  ASSERT_TRUE(store().GetStatus().certificate);
  const std::string served = store().GetStatus().certificate->sha256_fingerprint;
  EXPECT_NE(served, CertificateStore::Describe(certificates_.PemText("swapped"))->sha256_fingerprint);
  // The next start finds the same.
  store().ResetForTesting();
  store().UseConfigs(*configs_);
  store().CheckActiveVersions();
  EXPECT_EQ(active(), earlier);
  EXPECT_EQ(store().GetStatus().certificate->sha256_fingerprint, served);
}

}  // namespace
