// Microsoft sign-in at the running engine's panel, in a network namespace
// of the test's own: an identity provider written here (Python's ssl, the
// authorization-code flow with PKCE, an unsigned ID token carrying the nonce
// it was sent) on localhost:443 with its CA given by SSL_CERT_FILE, and a
// browser made of curl with a cookie jar; one client address starting
// sign-ins without end does not keep the others out. Also the panel's routing
// answers ("/api/route") of an engine outside any mesh.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/LoopbackCertificateAuthority.h"
#include "support/NetworkNamespace.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/SelfSignedCertificate.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"

namespace entra_sign_in_process_test {

using orvex::testing::ChildProcess;
using orvex::testing::RunningEngine;
using orvex::testing::ShellQuoted;
using orvex::testing::TempFolder;
using namespace std::chrono_literals;

TEST(EntraSignInProcessTest, ABrowserSignsInThroughTheProviderAndEveryRefusalComesBackAsAReason) {
  ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << namespaces.WhyNot();
  TempFolder provider;
  ASSERT_EQ(orvex::testing::MakeLoopbackCertificateAuthority(provider.path().string()), "");
  ChildProcess identity("/usr/sbin/ip", {"netns", "exec", namespaces.NameA(), "/usr/bin/python3",
                                         std::string(ORVEX_TESTS_DIR) + "/engine/fake_identity_provider.py",
                                         provider.file("server.crt"), provider.file("server.key"),
                                         provider.path().string()});
  ASSERT_TRUE(identity.WaitForStdout("ready", 10s)) << identity.err();

  // The engine trusts the provider's CA only (OpenSSL reads SSL_CERT_FILE).
  orvex::testing::ScopedEnv trust("SSL_CERT_FILE", provider.file("ca.crt").c_str());
  const int port = orvex::testing::FreePort();
  RunningEngine engine("", namespaces.NameA(), {}, 0, [&](const TempFolder& data) {
    const auto files = orvex::testing::MakeSelfSignedCertificate(data.path().string(), "panel", "core.test");
    std::ofstream(data.file("web_panel.ini")) << "[web_panel]\nweb_port = " << port << "\n[certificates]\ncertificate_file = "
                                              << files.certificate << "\nprivate_key_file = " << files.key << "\n";
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitForLog("[WebUserService] Browser panel: https://<this core>:" + std::to_string(port), 10s))
      << engine.Log();

  const auto run = orvex::testing::RunShellCommand(
      "ip netns exec " + namespaces.NameA() + " env PYTHONPATH=" + ShellQuoted(std::string(ORVEX_TESTS_DIR) + "/support") +
          " /usr/bin/python3 " + ShellQuoted(std::string(ORVEX_TESTS_DIR) + "/engine/entra_signin_client.py") +
          " entra " + ShellQuoted(engine.data().file("grpc.sock")) + " " + std::to_string(port) + " " +
          ShellQuoted(provider.path().string()) + " " + ShellQuoted(provider.file("ca.crt")),
      120s);
  ASSERT_EQ(run.code, 0) << run.out << run.err << engine.Log() << identity.out() << identity.err();

  const std::string log = engine.LogThroughMarker();
  EXPECT_NE(log.find("[WebUserService] Microsoft account 'alice@example.test' logged in"), std::string::npos);
  EXPECT_NE(log.find("[WebUserService] Microsoft account 'bob@example.test' has the name of a panel user who doesn't "
                     "sign in with Microsoft"),
            std::string::npos);
  EXPECT_NE(log.find("[WebUserService] Microsoft sign-in came back to a different browser than it started in"),
            std::string::npos);
  // The provider's description is logged cut to 300 characters.
  EXPECT_NE(log.find("Microsoft sign-in returned access_denied: " + std::string(300, 'x') + "\n"), std::string::npos);
  EXPECT_EQ(log.find(std::string(301, 'x')), std::string::npos);
  EXPECT_NE(log.find("Microsoft sign-in returned server_error?[WebUserService] forged: a?b\n"), std::string::npos);
  EXPECT_EQ(log.find("\n[WebUserService] forged"), std::string::npos);
  // Each sign-in redeemed its code once, with the right PKCE verifier.
  EXPECT_EQ(identity.out().find("refused"), std::string::npos) << identity.out();
}

}  // namespace entra_sign_in_process_test
