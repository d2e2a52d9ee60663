// HttpsTokenClient against a token endpoint written here (Python's ssl) on
// 127.0.0.1:443 inside a network namespace of its own, its CA trusted through
// OpenSSL's SSL_CERT_FILE: a good answer redeemed into an identity, a 400
// whose description is cut, a body over the limit, a redirect not followed,
// and a certificate of an untrusted CA refused.

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "support/NetworkNamespace.h"
#include "signin/Entra.h"
#include "signin/HttpsTokenClient.h"
#include "support/ChildProcess.h"
#include "support/LoopbackCertificateAuthority.h"
#include "support/TempFolder.h"

#ifndef ORVEX_SIGNIN_TESTS_DIR
#error "needs ORVEX_SIGNIN_TESTS_DIR"
#endif

namespace https_token_client_test {

namespace entra = orvex::entra;
using namespace std::chrono_literals;

TEST(HttpsTokenClientTest, AnswersOfATokenEndpointInANamespace) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << namespaces.WhyNot();
  orvex::testing::TempFolder folder;
  // Writes the certificates and keys used below, so it has to come before the endpoint that loads
  // them.
  ASSERT_EQ(orvex::testing::MakeLoopbackCertificateAuthority(folder.path().string()), "");
  orvex::testing::ChildProcess endpoint(
      "/usr/sbin/ip", {"netns", "exec", namespaces.NameA(), "/usr/bin/python3",
                       std::string(ORVEX_SIGNIN_TESTS_DIR) + "/fake_token_endpoint.py", folder.file("server.crt"),
                       folder.file("server.key")});
  ASSERT_TRUE(endpoint.WaitForStdout("ready", 10s)) << endpoint.err();
  // From here on, localhost means the namespace in which the endpoint listens, so its port can't
  // clash with one on the host.
  ASSERT_TRUE(namespaces.EnterA());
  orvex::testing::ScopedEnv trust("SSL_CERT_FILE", folder.file("ca.crt").c_str());
  entra::HttpsTokenClient client;

  audio_worker::EntraConfig config;
  // The tenant becomes the first part of the request path, and by that the endpoint picks its
  // answer.
  config.set_tenant_id("good");
  config.set_client_id("9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d");
  config.set_authority_host("localhost");
  // The real time is passed because this token gets as far as the time checks. The later
  // redemptions fail before that, so they can pass 0.
  const entra::Identity identity = entra::Redeem(client, config, "the code", "https://core:8443/auth/entra/callback",
                                                 "verifier", "n-1", static_cast<std::int64_t>(std::time(nullptr)));
  EXPECT_TRUE(identity.ok) << identity.error;
  EXPECT_EQ(identity.username, "alice@example.test");

  config.set_tenant_id("bad");
  EXPECT_EQ(entra::Redeem(client, config, "c", "r", "v", "n-1", 0).error,
            "Microsoft refused the sign-in: " + std::string(300, 'd') + "...");

  const entra::TokenResponse big = client.Post("localhost", "/big/oauth2/v2.0/token", "a=b");
  EXPECT_FALSE(big.ok);
  EXPECT_EQ(big.error, "the response was too large");

  const entra::TokenResponse redirect = client.Post("localhost", "/redirect/oauth2/v2.0/token", "a=b");
  // Ok with status 302 shows that the redirect came back as the answer itself.
  EXPECT_TRUE(redirect.ok) << redirect.error;
  EXPECT_EQ(redirect.status, 302);

  {
    // The same client is used again, so the refusal also shows that the trusted CA file is read
    // for each request, not once at construction.
    orvex::testing::ScopedEnv distrust("SSL_CERT_FILE", folder.file("other-ca.crt").c_str());
    const entra::TokenResponse untrusted = client.Post("localhost", "/good/oauth2/v2.0/token", "a=b");
    EXPECT_FALSE(untrusted.ok);
    EXPECT_FALSE(untrusted.error.empty());
    config.set_tenant_id("good");
    // Finding the text at position 0 tests for a prefix; the detail after it comes from the failed
    // connection and isn't fixed here.
    EXPECT_EQ(entra::Redeem(client, config, "the code", "r", "v", "n-1", 0).error.rfind("Could not reach Microsoft: ", 0),
              0u);
  }
  namespaces.Leave();
}

}  // namespace https_token_client_test
