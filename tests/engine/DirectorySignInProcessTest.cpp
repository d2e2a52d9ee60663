// Sign-in paths of the running engine's panel beside the local password,
// driven by curl and python3-grpcio: a directory user against Debian's slapd
// (settings over gRPC, roles from the user's group, and no sign-in nor any
// failure counted once slapd is gone), and a user of a core the
// administration application manages, signed in through a stand-in of that
// application (its own P-256 keys), then with the cached password once it is
// unreachable; directories that never answer, silent before or after TLS,
// reported as not answering within the sign-in's one time and counted
// against no one; and one that hangs up at the group search, whose user
// signs in with the groups of her entry.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/HeldPort.h"
#include "support/LoopbackCertificateAuthority.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/SelfSignedCertificate.h"
#include "support/ShellCommand.h"
#include "support/SlapdServer.h"
#include "support/TempFolder.h"

namespace directory_sign_in_process_test {

using orvex::testing::ChildProcess;
using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using orvex::testing::TempFolder;
using namespace std::chrono_literals;

constexpr const char* kClient = "engine/directory_signin_client.py";

// The engine serving its panel on a free port with a certificate made by openssl.
struct PanelEngine {
  explicit PanelEngine(const std::string& engineIni = "", const std::string& usersFile = "",
                       const std::vector<std::string>& launcher = {})
      : port(orvex::testing::FreePort()),
        engine(engineIni, "", launcher, 0, [&](const TempFolder& data) {
          const auto files = orvex::testing::MakeSelfSignedCertificate(data.path().string(), "panel", "core.test");
          std::ofstream(data.file("web_panel.ini"))
              << "[web_panel]\nweb_port = " << port << "\nallow_dedavovev_connections = false\n"
              << "[certificates]\ncertificate_file = " << files.certificate << "\nprivate_key_file = " << files.key
              << "\n";
          if (!usersFile.empty()) std::ofstream(data.file("web_users.json")) << usersFile;
          return std::vector<std::string>{};
        }) {}
  bool Ready() {
    return engine.WaitForLog("gRPC Server listening on", 30s) &&
           engine.WaitForLog("[WebUserService] Browser panel: https://<this core>:" + std::to_string(port), 10s);
  }
  int port;
  RunningEngine engine;
};

// The stand-in of the administration application (panel_auth_admin.py): its
// keys, made once, and its exchange endpoint on a free port while it serves.
struct AdministrationApplication {
  AdministrationApplication() {
    const auto keys = orvex::testing::RunShellCommand("/usr/bin/python3 " + orvex::testing::ShellQuoted(script) +
                                                      " keys " + orvex::testing::ShellQuoted(folder.path().string()));
    made = keys.code == 0 ? "" : keys.out + keys.err;
    if (made.empty())
      signingKey = nlohmann::json::parse(orvex::testing::ReadWholeFile(folder.file("facts.json")))["signing_key"]
                       .get<std::string>();
  }
  bool Serve() {
    process = std::make_unique<ChildProcess>(
        "/usr/bin/python3", std::vector<std::string>{script, "serve", folder.path().string(), std::to_string(port)});
    return process->WaitForStdout("ready", 10s);
  }
  void Stop() {
    ::kill(process->pid(), SIGTERM);
    process->Wait(5s);
    process.reset();
  }
  // The engine setting that trusts its signing key.
  std::string TrustIni() const { return "[grpc_auth]\npanel_auth_signing_key = " + signingKey + "\n"; }

  const std::string script = std::string(ORVEX_TESTS_DIR) + "/engine/panel_auth_admin.py";
  TempFolder folder;
  std::string made;
  std::string signingKey;
  const int port = orvex::testing::FreePort();
  std::unique_ptr<ChildProcess> process;
};

TEST(DirectorySignInProcessTest, DirectoryUserSignsInWithTheGroupsRolesAndNothingCountsWhileItIsGone) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  TempFolder ldapFolder;
  orvex::testing::SlapdServer slapd(ldapFolder.path().string());
  ASSERT_EQ(slapd.error(), "");
  PanelEngine panel;
  ASSERT_TRUE(panel.Ready()) << panel.engine.Log();
  const std::string port = std::to_string(panel.port);

  auto run = PythonClient::Run(kClient, {"directory", panel.engine.data().file("grpc.sock"), port,
                                         std::to_string(slapd.ldapsPort()), slapd.caFile()});
  ASSERT_EQ(run.code, 0) << run.out << run.err << panel.engine.Log();
  EXPECT_EQ(orvex::testing::ReadWholeFile(panel.engine.data().file("web_directory_ca.pem")), slapd.caPem());
  EXPECT_TRUE(panel.engine.WaitForLog("[WebUserService] Directory user 'alice' logged in"));
  EXPECT_EQ(panel.engine.LogThroughMarker().find("alice-pw"), std::string::npos);

  slapd.Stop();
  run = PythonClient::Run(kClient, {"unavailable", port});
  EXPECT_EQ(run.code, 0) << run.out << run.err << panel.engine.Log();
  EXPECT_TRUE(panel.engine.WaitForLog("[WebUserService] Directory sign-in for 'alice' failed: example: Could not connect securely"));

  // The settings and their CA file are read back at the next start.
  panel.engine.Restart();
  ASSERT_TRUE(panel.Ready()) << panel.engine.Log();
  EXPECT_TRUE(panel.engine.WaitForLog("[WebUserService] Directory sign-in: 1 directory server(s), 0 Microsoft tenant(s)"));
  run = PythonClient::Run(kClient, {"restarted", panel.engine.data().file("grpc.sock"), port});
  EXPECT_EQ(run.code, 0) << run.out << run.err << panel.engine.Log();
  ASSERT_TRUE(slapd.Restart()) << slapd.error();
  run = PythonClient::Run(kClient, {"directory", panel.engine.data().file("grpc.sock"), port,
                                    std::to_string(slapd.ldapsPort()), slapd.caFile()});
  EXPECT_EQ(run.code, 0) << run.out << run.err << panel.engine.Log();
}

// The CA files beside the settings file are the LDAP client's; whatever they
// hold when the engine starts, the sign-in trusts the CA of the settings read.
TEST(DirectorySignInProcessTest, TheCaFilesAtStartAreThoseOfTheSettingsRead) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  TempFolder ldapFolder;
  orvex::testing::SlapdServer slapd(ldapFolder.path().string());
  ASSERT_EQ(slapd.error(), "");
  PanelEngine panel;
  ASSERT_TRUE(panel.Ready()) << panel.engine.Log();
  const std::string socket = panel.engine.data().file("grpc.sock");
  const std::string settingsFile = panel.engine.data().file("web_directory.json");
  const std::string caFile = panel.engine.data().file("web_directory_ca.pem");

  // The settings trusting slapd's CA are the last good generation; the newer
  // ones trust another CA and their file is damaged.
  auto run = PythonClient::Run(kClient, {"replaced", socket, std::to_string(slapd.ldapsPort()), slapd.caFile(),
                                         slapd.otherCaFile()});
  ASSERT_EQ(run.code, 0) << run.out << run.err << panel.engine.Log();
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
  };
  const Case cases[] = {
      {"the last good generation put back",
       [&] {
         const std::string text = orvex::testing::ReadWholeFile(settingsFile);
         std::ofstream(settingsFile, std::ios::trunc) << text.substr(0, text.size() / 2);
       }},
      {"the CA file removed", [&] { std::filesystem::remove(caFile); }},
      {"the CA file holding another certificate", [&] { std::ofstream(caFile, std::ios::trunc) << slapd.otherCaPem(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    panel.engine.Stop();
    c.meanwhile();
    panel.engine.Restart();
    ASSERT_TRUE(panel.Ready()) << panel.engine.Log();
    EXPECT_EQ(orvex::testing::ReadWholeFile(caFile), slapd.caPem());
    run = PythonClient::Run(kClient, {"tested", socket, slapd.caFile()});
    EXPECT_EQ(run.code, 0) << run.out << run.err << panel.engine.Log();
  }
}

// Directories that take connections and never answer: each sign-in at the
// panel answers within the sign-in's one time (shortened for the test, each
// LDAP step keeping its own 10 s), says the directory isn't available, and
// counts nothing against the user, however often it is tried.
TEST(DirectorySignInProcessTest, DirectoriesThatNeverAnswerCostOneSignInTimeAndCountNothing) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  TempFolder certificates;
  ASSERT_EQ(orvex::testing::MakeLoopbackCertificateAuthority(certificates.path().string()), "");
  const std::string caFile = certificates.file("ca.crt");
  PanelEngine panel("", "", {"/usr/bin/env", "ORVEX_DIRECTORY_SIGN_IN_MS=1000"});
  ASSERT_TRUE(panel.Ready()) << panel.engine.Log();
  const std::string socket = panel.engine.data().file("grpc.sock");
  const std::string port = std::to_string(panel.port);
  // Without one time over them all, each of these would cost its connection
  // and handshake time-outs, 20 s, in turn.
  std::vector<std::unique_ptr<orvex::testing::HeldPort>> held;
  std::vector<std::string> heldPorts;
  for (int i = 0; i < 4; ++i) {
    const int heldPort = orvex::testing::FreePort();
    held.push_back(std::make_unique<orvex::testing::HeldPort>(heldPort));
    ASSERT_TRUE(held.back()->held());
    heldPorts.push_back(std::to_string(heldPort));
  }
  // Completes the TLS handshake, then stays silent.
  const int tlsPort = orvex::testing::FreePort();
  ChildProcess tls("/usr/bin/python3",
                   {std::string(ORVEX_TESTS_DIR) + "/support/silent_tls_server.py", std::to_string(tlsPort),
                    certificates.file("server.crt"), certificates.file("server.key")});
  ASSERT_TRUE(tls.WaitForStdout("ready", 10s)) << tls.err();

  struct Case {
    const char* what;
    std::vector<std::string> ports;
    int attempts;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"four servers silent before TLS", heldPorts, 1,
       {"[WebUserService] Directory sign-in for 'alice' failed: Silent 0: Could not connect securely to 127.0.0.1:" +
            heldPorts[0],
        "the sign-in's time was spent"}},
      {"a server silent after TLS", {std::to_string(tlsPort)}, 7,
       {"[WebUserService] Directory sign-in for 'alice' failed: Silent 0: The directory at 127.0.0.1:" +
        std::to_string(tlsPort) + " didn't answer in time (Timed out)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"silent", socket, port, caFile, "8000", std::to_string(c.attempts)};
    args.insert(args.end(), c.ports.begin(), c.ports.end());
    const auto run = PythonClient::Run(kClient, args);
    EXPECT_EQ(run.code, 0) << run.out << run.err << panel.engine.Log();
    for (const std::string& line : c.logged) EXPECT_TRUE(panel.engine.WaitForLog(line)) << panel.engine.Log();
  }
  EXPECT_TRUE(tls.WaitForStdout("secured", 10s)) << tls.out();
  // The first silent server spent the time: the others were not tried.
  EXPECT_EQ(panel.engine.LogThroughMarker().find("Silent 1: Could not connect"), std::string::npos);
  EXPECT_EQ(panel.engine.LogThroughMarker().find("The directory refused the sign-in"), std::string::npos);
  EXPECT_EQ(panel.engine.LogThroughMarker().find("Too many attempts"), std::string::npos);
}

// A directory that takes the bind and answers the user search, then hangs up
// at the group search. That search gave no result, and walking none ended the
// engine: alice signs in with the groups of her entry, twice, and the engine
// answers on. With 1000 groups of 64 kB, each was compared with every one
// before it (a minute of one core): her sign-in answers within its 20 s, and
// TestDirectorySignIn, whose reply of them all passed what a client takes,
// lists those that fit and says how many more there are.
TEST(DirectorySignInProcessTest, ADirectoryThatHangsUpAtTheGroupSearchGrantsTheGroupsItGave) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  TempFolder certificates;
  ASSERT_EQ(orvex::testing::MakeLoopbackCertificateAuthority(certificates.path().string()), "");
  PanelEngine panel;
  ASSERT_TRUE(panel.Ready()) << panel.engine.Log();
  const struct {
    const char* phase;
    const char* groups;
    const char* bytes;
  } cases[] = {{"hangs-up", "3", "0"}, {"long-groups", "1000", "64000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    const int ldapsPort = orvex::testing::FreePort();
    ChildProcess directory("/usr/bin/python3",
                           {std::string(ORVEX_TESTS_DIR) + "/support/scripted_ldaps_server.py",
                            std::to_string(ldapsPort), certificates.file("server.crt"), certificates.file("server.key"),
                            c.groups, c.bytes});
    ASSERT_TRUE(directory.WaitForStdout("ready", 10s)) << directory.err();
    const auto run = PythonClient::Run(kClient, {c.phase, panel.engine.data().file("grpc.sock"),
                                                 certificates.file("ca.crt"), std::to_string(ldapsPort),
                                                 std::to_string(panel.port)});
    EXPECT_EQ(run.code, 0) << run.out << run.err << panel.engine.Log();
    EXPECT_TRUE(directory.WaitForStdout("hung up", 10s)) << directory.out();
  }
  EXPECT_EQ(panel.engine.Stop(), 0) << panel.engine.FinalLog();
}

TEST(DirectorySignInProcessTest, ManagedCoreSignsInThroughTheAdministrationApplicationThenWithTheCachedPassword) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  AdministrationApplication application;
  ASSERT_EQ(application.made, "");
  PanelEngine panel(application.TrustIni(),
                    R"({"managedByAdmin": true, "users": [{"userId": "dave", "hasCompletedSetup": false,
                        "resetToken": "ABCD-EFGH"}], "roles": []})");
  ASSERT_TRUE(panel.Ready()) << panel.engine.Log();
  ASSERT_TRUE(application.Serve()) << application.process->err();

  const std::string port = std::to_string(panel.port);
  auto run = PythonClient::Run(kClient, {"managed", panel.engine.data().file("grpc.sock"), port,
                                         std::to_string(application.port), application.folder.path().string()});
  ASSERT_EQ(run.code, 0) << run.out << run.err << panel.engine.Log() << application.process->err();
  EXPECT_TRUE(application.process->WaitForStdout("exchange verify dave -> ok", 10s)) << application.process->out();
  EXPECT_EQ(panel.engine.LogThroughMarker().find("isn't endorsed by this core's [grpc_auth] panel_auth_signing_key"), std::string::npos);
  EXPECT_TRUE(panel.engine.WaitForLog("[WebUserService] User 'dave' logged in through Orvex Admin"));
  // The adopted hash and the administration application's uuid, lower-cased, are kept.
  const auto users = nlohmann::json::parse(orvex::testing::ReadWholeFile(panel.engine.data().file("web_users.json")));
  ASSERT_EQ(users["users"].size(), 1u);
  EXPECT_EQ(users["users"][0]["userUuid"], "9f0c6c2e-1b7a-4c55-a1d2-3e4f5a6b7c8d");
  EXPECT_EQ(users["users"][0]["hasCompletedSetup"], true);
  EXPECT_EQ(users["users"][0]["passwordHash"].get<std::string>().rfind("pbkdf2_sha256$100000$", 0), 0u);

  application.Stop();
  run = PythonClient::Run(kClient, {"cached", port});
  EXPECT_EQ(run.code, 0) << run.out << run.err << panel.engine.Log();
  EXPECT_TRUE(panel.engine.WaitForLog("[WebUserService] User 'dave' logged in with the cached password"));
  EXPECT_EQ(panel.engine.LogThroughMarker().find("dave-secret"), std::string::npos);
}

TEST(DirectorySignInProcessTest, AFullConfigurationHandsThePanelUsersToTheAdministrationApplication) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  AdministrationApplication application;
  ASSERT_EQ(application.made, "");
  PanelEngine panel(application.TrustIni());
  ASSERT_TRUE(panel.Ready()) << panel.engine.Log();
  ASSERT_TRUE(application.Serve()) << application.process->err();

  const std::string port = std::to_string(panel.port);
  auto run = PythonClient::Run(kClient, {"configured", panel.engine.data().file("grpc.sock"), port,
                                         std::to_string(application.port), application.folder.path().string()});
  ASSERT_EQ(run.code, 0) << run.out << run.err << panel.engine.Log() << application.process->err();
  EXPECT_TRUE(application.process->WaitForStdout("exchange change dave -> ok", 10s)) << application.process->out();
  EXPECT_TRUE(panel.engine.WaitForLog("[WebUserService] Applied 1 panel user(s) and 1 role(s) from Orvex Admin"));
  EXPECT_TRUE(panel.engine.WaitForLog("Panel user 9f0c6c2e-1b7a-4c55-a1d2-3e4f5a6b7c8d renamed from dave to david"));
  const auto users = nlohmann::json::parse(orvex::testing::ReadWholeFile(panel.engine.data().file("web_users.json")));
  EXPECT_EQ(users["managedByAdmin"], true);
  ASSERT_EQ(users["users"].size(), 1u);
  EXPECT_EQ(users["users"][0]["userId"], "david");
  EXPECT_EQ(users["users"][0]["passwordHash"].get<std::string>().rfind("pbkdf2_sha256$100000$", 0), 0u);

  application.Stop();
  run = PythonClient::Run(kClient, {"unreachable", panel.engine.data().file("grpc.sock"), port});
  EXPECT_EQ(run.code, 0) << run.out << run.err << panel.engine.Log();
  EXPECT_EQ(panel.engine.LogThroughMarker().find("dave-secret"), std::string::npos);
  EXPECT_EQ(panel.engine.LogThroughMarker().find("erin-secret"), std::string::npos);
  EXPECT_FALSE(nlohmann::json::parse(orvex::testing::ReadWholeFile(panel.engine.data().file("web_users.json")))
                   .contains("managedByAdmin"));
}

}  // namespace directory_sign_in_process_test
