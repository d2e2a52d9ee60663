/*
 * Runs the health check against a real gRPC server living in the test process. A test sets what
 * the service answers, starts the server on TCP, on a local socket or on neither, and then calls
 * Check, which builds the list of endpoints from the current settings and captures exit code and
 * output. The fixture's settings link the two sides: Serve writes the port it got into them and
 * Check reads it from there.
 */
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/FreePort.h"
#include "cli/AnsweringSystemService.h"
#include "cli/CommandLineTools.h"
#include "config/SystemConfigData.h"
#include "support/TempFolder.h"

namespace orvex::cli {
namespace {

using orvex::test_support::AnsweringSystemService;

// A port on which nothing listens: bound once by the kernel's choice, then released.
using orvex::testing::FreePort;

// A self-signed certificate and its key in PEM, as a freshly installed engine has.
struct SelfSigned {
  std::string certificate;
  std::string key;
};

// Issuer and subject are the same name and the certificate is signed with its own key, so no
// authority vouches for it. It is valid for one hour from now, long enough for a test.
SelfSigned MakeSelfSigned() {
  SelfSigned out;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("orvex-test"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // Signing comes last because the signature covers the fields set above; changing one afterwards
  // would make it invalid.
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  out.certificate.assign(data, BIO_get_mem_data(bio, &data));
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  // With no cipher given the key is written unencrypted, so no passphrase is needed to load it.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key.assign(data, BIO_get_mem_data(bio, &data));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

class HealthCheckTest : public ::testing::Test {
 protected:
  // Starts with the socket off and a port nobody listens on, so a test that serves nothing over
  // TCP finds no engine there. Tests that want the socket turn it on themselves.
  void SetUp() override {
    settings_.local_socket = false;
    settings_.base.rpc_port = static_cast<uint16_t>(FreePort());
  }
  // Tests that never call Serve leave server_ null.
  void TearDown() override {
    if (server_) server_->Shutdown();
  }

  // Serves the service on 127.0.0.1 (port chosen by the system, written into the
  // settings) and, when asked, on the data folder's local socket.
  void Serve(bool tcp, bool local_socket,
             std::shared_ptr<grpc::ServerCredentials> tcp_credentials = nullptr) {
    grpc::ServerBuilder builder;
    int port = 0;
    if (!tcp_credentials) tcp_credentials = grpc::InsecureServerCredentials();
    // Port 0 lets the system choose. The number is filled in when the server starts, which is why
    // the settings are updated after BuildAndStart.
    if (tcp) builder.AddListeningPort("127.0.0.1:0", tcp_credentials, &port);
    if (local_socket) {
      // Has to be the path the health check derives from the data folder, or the check would never
      // find the server.
      builder.AddListeningPort("unix:" + folder_ + "grpc.sock", grpc::InsecureServerCredentials());
    }
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    if (tcp) settings_.base.rpc_port = static_cast<uint16_t>(port);
  }

  struct Outcome {
    int code;
    std::string out;
    std::string err;
  };
  // Endpoints are worked out anew on each call, so a test can change settings or files and check
  // again against the same server.
  Outcome Check() {
    std::ostringstream out, err;
    const int code = HealthCheck(out, err, HealthCheckEndpoints(folder_, settings_));
    return {code, out.str(), err.str()};
  }
  std::string Port() const { return std::to_string(settings_.base.rpc_port); }

  orvex::testing::TempFolder temp_;
  // Ends in a slash because file names are simply appended to it.
  const std::string folder_ = temp_.path().string() + "/";
  orvex::SystemConfigData settings_;
  // The server keeps a plain pointer to this service. Being declared before server_, it is
  // destroyed after it.
  AnsweringSystemService service_;
  std::unique_ptr<grpc::Server> server_;
};

// The service's default uptime of 90061 s is what appears as "1 d 1 h" here and in the tests
// below.
TEST_F(HealthCheckTest, EngineOnTheTcpPortAnswers) {
  Serve(/*tcp=*/true, /*local_socket=*/false);
  const Outcome outcome = Check();
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.out, "Orvex Core 0.6.7 is running at 127.0.0.1:" + Port() + ", up 1 d 1 h.\n");
  EXPECT_EQ(outcome.err, "");
}

// An engine that answers but reports a startup error counts as not healthy. The message goes to
// the normal output, and the reason takes the place of the uptime.
TEST_F(HealthCheckTest, EngineInSafeModeGivesOne) {
  service_.Tell([](auto& answer) {
    answer.startup_error = "the PTP interface 10.9.9.9 is not an address on this machine";
    answer.uptime_seconds = 59;
  });
  Serve(true, false);
  const Outcome outcome = Check();
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.out, "Orvex Core 0.6.7 is running at 127.0.0.1:" + Port() +
                             ", but in safe mode: the PTP interface 10.9.9.9 is not an address "
                             "on this machine\n");
}

// The server listens on the socket alone, so the first check can succeed only through it. The
// second runs while the socket is still being served, which shows that the setting decides and not
// the file.
TEST_F(HealthCheckTest, LocalSocketIsTriedFirstWhenEnabled) {
  settings_.local_socket = true;
  service_.Tell([](auto& answer) { answer.uptime_seconds = 3600; });
  Serve(/*tcp=*/false, /*local_socket=*/true);
  const Outcome outcome = Check();
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.out, "Orvex Core 0.6.7 is running at unix:" + folder_ + "grpc.sock, up 1 h 0 min.\n");

  // With the setting off the socket is not tried, and nothing listens on TCP.
  settings_.local_socket = false;
  const Outcome off = Check();
  EXPECT_EQ(off.code, 1);
  EXPECT_EQ(off.err, "No Orvex Core is answering at 127.0.0.1:" + Port() + " or [::1]:" + Port() + ".\n");
}

// Targets are named in the order they are tried: socket, IPv4, IPv6. An ordinary file at the
// socket's path makes connecting fail there, and the check moves on.
TEST_F(HealthCheckTest, NothingListeningNamesEveryTarget) {
  settings_.local_socket = true;
  std::ofstream(folder_ + "grpc.sock") << "";  // stale: no engine behind it
  const Outcome outcome = Check();
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "No Orvex Core is answering at unix:" + folder_ + "grpc.sock, 127.0.0.1:" +
                             Port() + " or [::1]:" + Port() + ".\n");
}

// A dead socket file must not hide an engine that answers on TCP: one good answer is enough for
// code 0.
TEST_F(HealthCheckTest, StaleSocketFallsBackToTheTcpPort) {
  settings_.local_socket = true;
  std::ofstream(folder_ + "grpc.sock") << "";
  Serve(true, false);
  const Outcome outcome = Check();
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.out, "Orvex Core 0.6.7 is running at 127.0.0.1:" + Port() + ", up 1 d 1 h.\n");
}

// A refusal doesn't stop the search, but once no other target answers it is reported instead of
// "No Orvex Core is answering", with the status text and the address it came from.
TEST_F(HealthCheckTest, AnErrorAnswerIsReportedAfterTheOtherTargets) {
  service_.Tell([](auto& answer) {
    answer.refusal = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not for you");
  });
  Serve(true, false);
  const Outcome outcome = Check();
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "127.0.0.1:" + Port() + " answered with an error: not for you\n");
}

TEST_F(HealthCheckTest, TlsEngineWithASelfSignedCertificateAnswers) {
  const SelfSigned identity = MakeSelfSigned();
  grpc::SslServerCredentialsOptions options;
  // The key comes first in the pair. Both are strings, so swapping them would still compile.
  options.pem_key_cert_pairs.push_back({identity.key, identity.certificate});
  Serve(true, false, grpc::SslServerCredentials(options));

  // The certificate files are not there (replaced since the engine started):
  // plain credentials first, which the TLS port refuses, then TLS.
  settings_.certificates.tls = orvex::TlsIdentity{folder_ + "server.crt", folder_ + "server.key"};
  const Outcome plain = Check();
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out, "Orvex Core 0.6.7 is running at 127.0.0.1:" + Port() + ", up 1 d 1 h.\n");
  EXPECT_EQ(plain.err, "");

  // Same server, now with the certificate files in place where the settings point. The outcome has
  // to be the same as without them.
  std::ofstream(folder_ + "server.crt") << identity.certificate;
  std::ofstream(folder_ + "server.key") << identity.key;
  const Outcome tls = Check();
  EXPECT_EQ(tls.code, 0) << tls.err;
  EXPECT_EQ(tls.out, "Orvex Core 0.6.7 is running at 127.0.0.1:" + Port() + ", up 1 d 1 h.\n");
}

}  // namespace
}  // namespace orvex::cli
