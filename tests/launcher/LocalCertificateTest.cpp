// The panel certificate judged by openssl: made with the machine's names and
// addresses, reused, made again when old or when the machine changed, and the
// failures noted in the log. The LAN address list is read inside a network
// namespace with interfaces of every kind.

#include "LocalCertificate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "launcher/LauncherTestSupport.h"
#include "support/NetworkNamespace.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"

namespace orvex::launcher {
namespace {

namespace fs = std::filesystem;
using orvex::testing::FileMode;
using orvex::testing::ReadWholeFile;
using orvex::testing::RunShellCommand;
using orvex::testing::ShellQuoted;
using orvex::testing::TempFolder;
using orvex::testing::WriteWholeFile;

class LocalCertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = ::open(storage_.file("engine.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    machine_.hostName = [this] { return host_; };
    machine_.addresses = [this] { return addresses_; };
  }
  void TearDown() override { ::close(log_); }
  std::string Log() { return ReadWholeFile(storage_.file("engine.log")); }
  fs::path Folder() { return storage_.path() / "dev_certs"; }
  // openssl's reading of the certificate.
  std::string Text() {
    return RunShellCommand("openssl x509 -noout -text -in " + ShellQuoted((Folder() / "panel_cert.pem").string())).out;
  }
  // openssl through a wrapper that counts its runs and records its umask.
  void CountedOpenssl() {
    const std::string wrapper = tools_.file("openssl");
    WriteWholeFile(wrapper, "#!/bin/sh\numask >> " + ShellQuoted(tools_.file("runs")) + "\nexec /usr/bin/openssl \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    machine_.openssl = wrapper;
  }
  std::string Runs() { return ReadWholeFile(tools_.file("runs")); }
  // A pair in place of the launcher's, its files written now, the certificate
  // valid from `from` to `to` seconds from now: as a restored data folder
  // writes a pair made long ago, or as a clock running ahead made it.
  void WritePair(long from, long to) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), from);
    X509_gmtime_adj(X509_getm_notAfter(certificate), to);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("studio-a"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    FILE* out = std::fopen((Folder() / "panel_cert.pem").c_str(), "w");
    PEM_write_X509(out, certificate);
    std::fclose(out);
    out = std::fopen((Folder() / "panel_key.pem").c_str(), "w");
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
  }

  // The key file as a full disk or a broken copy leaves it: its first half.
  void CutKeyShort() {
    const fs::path key = Folder() / "panel_key.pem";
    const std::string text = ReadWholeFile(key.string());
    WriteWholeFile(key.string(), text.substr(0, text.size() / 2));
  }
  // A FIFO that no one writes in place of one of the files.
  void Fifo(const char* name) {
    fs::remove(Folder() / name);
    ASSERT_EQ(::mkfifo((Folder() / name).c_str(), 0600), 0);
  }
  // A whole key, but not the certificate's.
  void WriteOtherKey() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    FILE* out = std::fopen((Folder() / "panel_key.pem").c_str(), "w");
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    EVP_PKEY_free(key);
  }

  TempFolder storage_;
  TempFolder tools_;
  int log_ = -1;
  std::string host_ = "studio-a";
  std::vector<std::string> addresses_{"10.0.0.5", "192.168.1.20"};
  LocalCertificate::Machine machine_;
};

TEST_F(LocalCertificateTest, MadeOnceForThisMachineAndPrivateFromTheStart) {
  CountedOpenssl();
  const auto files = LocalCertificate::ensure(storage_.path(), log_, machine_);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->certificate, Folder() / "panel_cert.pem");
  EXPECT_EQ(files->privateKey, Folder() / "panel_key.pem");
  const std::string san = "DNS:localhost,DNS:studio-a.local,IP:127.0.0.1,IP:10.0.0.5,IP:192.168.1.20";
  EXPECT_EQ(ReadWholeFile((Folder() / "panel_san.txt").string()), san);
  EXPECT_EQ(FileMode(Folder().string()), 0700U);
  EXPECT_EQ(FileMode(files->privateKey.string()), 0600U);
  EXPECT_EQ(Runs(), "0077\n") << "openssl writes the key under umask 077";
  EXPECT_NE(Log().find("OrvexCore launcher: Created self-signed panel certificate for " + san + "\n"),
            std::string::npos);

  const std::string text = Text();
  EXPECT_NE(text.find("Subject: O = OrvexCore, CN = studio-a"), std::string::npos) << text;
  EXPECT_NE(text.find("Issuer: O = OrvexCore, CN = studio-a"), std::string::npos);
  EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
  EXPECT_NE(text.find("DNS:localhost, DNS:studio-a.local, IP Address:127.0.0.1, IP Address:10.0.0.5, "
                      "IP Address:192.168.1.20"),
            std::string::npos);
  EXPECT_NE(text.find("X509v3 Basic Constraints: critical\n                CA:FALSE"), std::string::npos);
  EXPECT_NE(text.find("X509v3 Extended Key Usage: \n                TLS Web Server Authentication"), std::string::npos);
  // Valid for 825 days from now.
  EXPECT_EQ(RunShellCommand("openssl x509 -noout -checkend " + std::to_string(824 * 86400) + " -in " +
                            ShellQuoted(files->certificate.string()))
                .code,
            0);
  EXPECT_NE(RunShellCommand("openssl x509 -noout -checkend " + std::to_string(826 * 86400) + " -in " +
                            ShellQuoted(files->certificate.string()))
                .code,
            0);
  EXPECT_EQ(RunShellCommand("openssl rsa -check -noout -in " + ShellQuoted(files->privateKey.string())).code, 0);
}

TEST_F(LocalCertificateTest, ReusedUntilOldOrMadeForAnotherMachine) {
  CountedOpenssl();
  ASSERT_TRUE(LocalCertificate::ensure(storage_.path(), log_, machine_));
  const fs::path certificate = Folder() / "panel_cert.pem";
  const auto age = [&](long long seconds) {
    const timeval now{static_cast<time_t>(std::time(nullptr) - seconds), 0};
    const timeval times[2] = {now, now};
    ::utimes(certificate.c_str(), times);
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    bool made;
  };
  const Case cases[] = {
      {"the same machine", [] {}, false},
      {"799 days old", [&] { age(799LL * 86400); }, false},
      {"800 days old", [&] { age(800LL * 86400); }, true},
      {"a LAN address gained", [&] { addresses_.push_back("172.16.0.1"); }, true},
      {"another host name", [&] { host_ = "studio-b"; }, true},
      {"the addresses in another order", [&] { std::swap(addresses_.front(), addresses_.back()); }, true},
      {"panel_san.txt missing", [&] { fs::remove(Folder() / "panel_san.txt"); }, true},
      {"the key missing", [&] { fs::remove(Folder() / "panel_key.pem"); }, true},
      {"restored, made 700 days ago", [&] { WritePair(-700L * 86400, 125L * 86400); }, false},
      {"restored, made 800 days ago", [&] { WritePair(-800L * 86400, 25L * 86400); }, true},
      {"restored, expired", [&] { WritePair(-900L * 86400, -75L * 86400); }, true},
      {"made while the clock ran a day ahead", [&] { WritePair(86400, 826L * 86400); }, true},
      {"a certificate that does not parse", [&] { WriteWholeFile((Folder() / "panel_cert.pem").string(), "x"); }, true},
      {"the key cut short", [&] { CutKeyShort(); }, true},
      {"the key of another pair", [&] { WriteOtherKey(); }, true},
      {"panel_san.txt a FIFO", [&] { Fifo("panel_san.txt"); }, true},
      {"the certificate a FIFO", [&] { Fifo("panel_cert.pem"); }, true},
      {"the key a FIFO", [&] { Fifo("panel_key.pem"); }, true},
      {"a FIFO left where panel_san.txt is written",
       [&] {
         fs::remove(Folder() / "panel_san.txt");
         Fifo("panel_san.txt.tmp");
       },
       true},
      {"a folder left where panel_san.txt is written",
       [&] {
         fs::remove(Folder() / "panel_san.txt");
         fs::create_directories(Folder() / "panel_san.txt.tmp" / "inside");
       },
       true},
      {"no host name", [&] { host_.clear(); }, true},
  };
  std::size_t runs = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t log_before = Log().size();
    c.change();
    ASSERT_TRUE(LocalCertificate::ensure(storage_.path(), log_, machine_));
    runs += c.made;
    const std::string recorded = Runs();
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), '\n'), static_cast<long>(runs));
    EXPECT_EQ(Log().size() > log_before, c.made) << "a note only when a pair was made";
    EXPECT_EQ(ReadWholeFile((Folder() / "panel_san.txt").string()), LocalCertificate::subjectAltNames(machine_));
  }
  // Without a host name: "localhost" as common name and no ".local" name.
  EXPECT_NE(Text().find("Subject: O = OrvexCore, CN = localhost"), std::string::npos);
  EXPECT_EQ(Text().find(".local"), std::string::npos);
}

TEST_F(LocalCertificateTest, FailuresAreNotedAndGiveNoCertificate) {
  const std::string failing = tools_.file("failing-openssl");
  WriteWholeFile(failing, "#!/bin/sh\necho 'tool says no' >&2\nexit 3\n");
  ::chmod(failing.c_str(), 0755);
  WriteWholeFile(tools_.file("a-file"), "");
  struct Case {
    const char* what;
    std::string openssl;
    fs::path storage;
    std::string note;
  };
  const Case cases[] = {
      {"no openssl", tools_.file("missing"), storage_.path(),
       "OrvexCore launcher: Could not run openssl: " + tools_.file("missing") + ": No such file or directory\n"},
      {"openssl fails", failing, storage_.path(),
       "tool says no\nOrvexCore launcher: openssl failed with code 3; the panel will have no certificate\n"},
      {"the folder cannot be made", "/usr/bin/openssl", tools_.path() / "a-file",
       "OrvexCore launcher: Could not create " + (tools_.path() / "a-file" / "dev_certs").string() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    machine_.openssl = c.openssl;
    const std::size_t before = Log().size();
    EXPECT_FALSE(LocalCertificate::ensure(c.storage, log_, machine_));
    EXPECT_EQ(Log().substr(before, c.note.size()), c.note);
  }
}

// A renewal whose tool fails half-way leaves a damaged pair behind; the next
// launch makes a new one instead of serving it as made for this machine.
TEST_F(LocalCertificateTest, APairLeftByAFailedRunIsMadeAgain) {
  ASSERT_TRUE(LocalCertificate::ensure(storage_.path(), log_, machine_));
  fs::remove(Folder() / "panel_key.pem");
  const std::string broken = tools_.file("broken-openssl");
  // Writes the first bytes of each file, as a full disk leaves them, and fails.
  WriteWholeFile(broken,
                 "#!/bin/sh\nwhile [ $# -gt 0 ]; do case \"$1\" in -keyout|-out) printf '%s' '-----BEGIN' > \"$2\";; "
                 "esac; shift; done\nexit 1\n");
  ::chmod(broken.c_str(), 0755);
  machine_.openssl = broken;
  EXPECT_FALSE(LocalCertificate::ensure(storage_.path(), log_, machine_));
  CountedOpenssl();
  const auto files = LocalCertificate::ensure(storage_.path(), log_, machine_);
  ASSERT_TRUE(files);
  EXPECT_EQ(Runs(), "0077\n") << "a new pair is made";
  EXPECT_EQ(RunShellCommand("openssl rsa -check -noout -in " + ShellQuoted(files->privateKey.string())).code, 0);
  EXPECT_NE(Text().find("Subject: O = OrvexCore, CN = studio-a"), std::string::npos) << Text();
}

TEST(LanAddressesTest, OnlyUpNonLoopbackIpv4WithoutLinkLocalOrRepeats) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << namespaces.WhyNot();
  const std::string a = namespaces.NameA();
  const std::vector<std::string> commands = {
      // a second address that sorts before 10.231.0.3 as text, a link-local
      // one and an IPv6 one on the veth end, which holds 10.231.0.1 and .3
      "ip -n " + a + " addr add 10.231.0.10/24 dev orvA",
      "ip -n " + a + " addr add 169.254.7.7/16 dev orvA",
      "ip -n " + a + " addr add fd77::7/64 dev orvA nodad",
      // an interface that is down
      "ip -n " + a + " link add orvDown type veth peer name orvDownPeer",
      "ip -n " + a + " addr add 192.168.77.1/24 dev orvDown",
      // a second interface with an address the first one has too
      "ip -n " + a + " link add orvTwice type veth peer name orvTwicePeer",
      "ip -n " + a + " addr add 10.231.0.1/32 dev orvTwice",
      "ip -n " + a + " link set orvTwice up",
      // more loopback addresses
      "ip -n " + a + " addr add 127.0.0.2/8 dev lo",
  };
  for (const std::string& command : commands) ASSERT_EQ(RunShellCommand(command).code, 0) << command;
  std::vector<std::string> addresses;
  std::thread inside([&] {
    if (namespaces.EnterA()) addresses = LocalCertificate::lanIPv4Addresses();
  });
  inside.join();
  EXPECT_EQ(addresses, (std::vector<std::string>{"10.231.0.1", "10.231.0.10", "10.231.0.3"}));
}

}  // namespace
}  // namespace orvex::launcher
