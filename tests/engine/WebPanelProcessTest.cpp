// The browser panel of the running engine, judged by curl, openssl and
// python3-websocket: plain HTTP on its TLS port gets the redirect, a user
// signs in as a browser would (the account made over gRPC), a replaced
// certificate shows in the next handshake, unreadable certificate files give
// the page that explains it, a cleared panel certificate stops being served
// (and shown) at once, and a port in use leaves the engine running.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "support/ActiveConditions.h"
#include "support/FreePort.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/SelfSignedCertificate.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/WebPanelSwitch.h"
#include "system.grpc.pb.h"

namespace web_panel_process_test {

using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using orvex::testing::RunShellCommand;
using namespace std::chrono_literals;

// The engine with "web_panel.ini" on a free port; files, when given, are its certificate pair.
struct PanelEngine {
  // webPanelExtra is added to the [web_panel] section.
  explicit PanelEngine(const std::string& certificates, const std::string& extraIni = "",
                       const std::string& webPanelExtra = "")
      : port(orvex::testing::FreePort()),
        engine(extraIni, "", {}, 0, [&](const orvex::testing::TempFolder& data) {
          const auto files = orvex::testing::MakeSelfSignedCertificate(data.path().string(), "panel", "first.test");
          std::ofstream(data.file("web_panel.ini"))
              << "[web_panel]\nweb_port = " << port << "\nallow_dedavovev_connections = false\n" << webPanelExtra
              << (certificates == "none" ? std::string()
                  : certificates == "unreadable"
                      ? "[certificates]\ncertificate_file = " + data.file("missing.crt") + "\nprivate_key_file = " +
                            files.key + "\n"
                      : "[certificates]\ncertificate_file = " + files.certificate + "\nprivate_key_file = " + files.key +
                            "\n");
          return std::vector<std::string>{};
        }) {}
  int port;
  RunningEngine engine;
};

TEST(WebPanelProcessTest, BrowserSignsInOverHttpsAndPlainHttpIsRedirected) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  // A hand-edited STUN list with an entry no browser reads is refused as the
  // API refuses it: the page is given the default list.
  PanelEngine panel("pair", "\n[turn]\nturn_server_address = 127.0.0.1\nturn_username = panel\nturn_password = turn secret\n",
                    "[webrtc]\nstun_servers = stun.l.google.com:19302 stun:[bad\n");
  RunningEngine& engine = panel.engine;
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitForLog("[WebUserService] Browser panel: https://<this core>:" + std::to_string(panel.port), 5s))
      << engine.Log();
  const std::string port = std::to_string(panel.port);
  EXPECT_EQ(RunShellCommand("printf 'GET /a?b=1 HTTP/1.1\\r\\nHost: core:" + port +
                            "\\r\\n\\r\\n' | /usr/bin/python3 -c \"import socket,sys; s=socket.create_connection(("
                            "'127.0.0.1'," + port + ")); s.sendall(sys.stdin.buffer.read()); "
                            "sys.stdout.buffer.write(s.recv(4096))\"")
                .out,
            "HTTP/1.1 301 Moved Permanently\r\nLocation: https://core:" + port +
                "/a?b=1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  // HEAD and then GET on one kept connection: the first answer is a head
  // alone, so what follows it is the second answer.
  EXPECT_EQ(RunShellCommand("/usr/bin/python3 -c \"import socket,ssl; c=ssl.create_default_context(); "
                            "c.check_hostname=False; c.verify_mode=ssl.CERT_NONE; "
                            "s=c.wrap_socket(socket.create_connection(('127.0.0.1'," + port + "),timeout=10)); "
                            "s.sendall(b'HEAD /nothing HTTP/1.1\\r\\nHost: core\\r\\n\\r\\n"
                            "GET /api/route HTTP/1.1\\r\\nHost: core\\r\\nConnection: close\\r\\n\\r\\n'); "
                            "out=b''.join(iter(lambda: s.recv(65536), b'')); head,_,rest=out.partition(b'\\r\\n\\r\\n'); "
                            "print(head.split(b'\\r\\n')[0].decode(), b'Content-Length: 9' in head, "
                            "rest[:15].decode())\"")
                .out,
            "HTTP/1.1 404 Not Found True HTTP/1.1 200 OK\n");

  const auto run = PythonClient::Run(
      "engine/web_panel_client.py", {engine.data().file("grpc.sock"), engine.data().path().string(), port, "signin"});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("[WebUserSessions] Removed session "));
  // Three binary frames in a row: one warning.
  const std::string log = engine.LogThroughMarker();
  const std::string warning = "[WebSocket] Ignoring an unexpected binary message";
  const auto first = log.find(warning);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
  EXPECT_EQ(engine.LogThroughMarker().find("correct horse"), std::string::npos);

  // A stop with the panel serving frees its port at once.
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
  EXPECT_EQ(RunShellCommand("curl -sk --max-time 2 https://127.0.0.1:" + port + "/config").code, 7);
}

// The plain-HTTP redirect port is a second door to the same engine: one
// address holds no more connections there than the panel lets it hold on
// its own port. Past the bound a connection is closed at once; those within
// it are answered.
TEST(WebPanelProcessTest, TheRedirectPortKeepsThePanelsConnectionBound) {
  const int redirect = orvex::testing::FreePort();
  PanelEngine panel("pair", "", "http_redirect_port = " + std::to_string(redirect) + "\nmax_connections_per_address = 2\n");
  RunningEngine& engine = panel.engine;
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitForLog("redirects to https on port " + std::to_string(panel.port), 5s)) << engine.Log();
  // Four connections at once; the two past the bound must end, each within
  // a bounded wait, and the first two answer a request.
  const std::string script =
      "import socket,sys\n"
      "port=int(sys.argv[1]); tls=sys.argv[2]=='tls'\n"
      "held=[socket.create_connection(('127.0.0.1',port),timeout=5) for i in range(4)]\n"
      "ended=0\n"
      "for s in held[2:]:\n"
      "  try:\n"
      "    ended+=s.recv(1)==b''\n"
      "  except ConnectionResetError: ended+=1\n"
      "  except socket.timeout: pass\n"
      "answered=0\n"
      "for s in held[:2]:\n"
      "  if tls:\n"
      "    import ssl; c=ssl.create_default_context(); c.check_hostname=False; c.verify_mode=ssl.CERT_NONE\n"
      "    s=c.wrap_socket(s)\n"
      "  s.sendall(b'GET /api/route HTTP/1.1\\r\\nHost: core\\r\\nConnection: close\\r\\n\\r\\n')\n"
      "  answered+=s.recv(12).startswith(b'HTTP/1.1 ')\n"
      "print(ended, answered)\n";
  std::ofstream(engine.data().file("bound.py")) << script;
  for (const auto& [port, mode] : {std::pair{panel.port, "tls"}, std::pair{redirect, "plain"}}) {
    SCOPED_TRACE(mode);
    const auto run = RunShellCommand("/usr/bin/python3 " + engine.data().file("bound.py") + " " +
                                     std::to_string(port) + " " + mode, 30s);
    EXPECT_EQ(run.out, "2 2\n") << run.err;
  }
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

TEST(WebPanelProcessTest, UnreadableCertificateGivesTheExplanationPage) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  PanelEngine panel("unreadable");
  RunningEngine& engine = panel.engine;
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  const std::string reason =
      "The certificate_file and private_key_file set in the [certificates] section of web_panel.ini can't be used: "
      "both must be set and readable.";
  ASSERT_TRUE(engine.WaitForLog("[WebUserService] Browser panel unavailable: TLS is not configured. " + reason, 5s))
      << engine.Log();
  const auto run = PythonClient::Run("engine/web_panel_client.py", {"tlsmissing", std::to_string(panel.port), reason});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  // The missing certificate written where it is looked for: the status no
  // longer says it can't be used, but that the panel takes it when it starts again.
  std::filesystem::copy_file(engine.data().file("panel.crt"), engine.data().file("missing.crt"));
  const auto status = [&] {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    audio_worker::WebPanelStatus answer;
    EXPECT_TRUE(audio_worker::SystemService::NewStub(engine.Channel())
                    ->GetWebPanelStatus(&context, audio_worker::GetWebPanelStatusRequest(), &answer)
                    .ok());
    return answer;
  };
  const audio_worker::WebPanelStatus waiting = status();
  EXPECT_EQ(waiting.state(), audio_worker::WEB_PANEL_STATE_NO_TLS);
  EXPECT_EQ(waiting.error(), "When the browser panel started: " + reason + " The certificate " +
                                 engine.data().file("missing.crt") +
                                 " and its key can be used now; the panel serves them once it starts again "
                                 "(SetWebPanelEnabled, SetWebPanelSettings or a restart of Orvex Core).");
  orvex::testing::SetWebPanelEnabled(engine, false);
  EXPECT_TRUE(orvex::testing::SetWebPanelEnabled(engine, true).web_panel_status().tls());
  EXPECT_EQ(status().error(), "");
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// A certificate file that is there but damaged: the panel serves the page
// that explains it, and as a restart would do the same, no restart is asked
// for; the condition names the file and what a restart would do.
TEST(WebPanelProcessTest, ADamagedCertificateAsksForNoRestart) {
  PanelEngine panel("unreadable");
  RunningEngine& engine = panel.engine;
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitForLog("[WebUserService] Browser panel unavailable", 5s)) << engine.Log();
  const std::string certificate = engine.data().file("missing.crt");
  std::ofstream(certificate) << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  orvex::testing::SetWebPanelEnabled(engine, false);
  const audio_worker::WebPanelActionResponse started = orvex::testing::SetWebPanelEnabled(engine, true);
  EXPECT_FALSE(started.web_panel_status().tls());
  EXPECT_EQ(started.web_panel_status().restart_required_size(), 0);
  const auto restart = orvex::testing::ActiveCondition(engine, "certificates/restart");
  EXPECT_FALSE(restart.has_value()) << restart->detail();
  const auto unusable = orvex::testing::ActiveCondition(engine, "certificates/unusable");
  ASSERT_TRUE(unusable.has_value());
  EXPECT_EQ(unusable->detail(), "web: the certificate " + certificate +
                                    " is damaged: it holds no PEM certificate; a restart would serve it without TLS, "
                                    "as it serves now.");
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// The panel's own certificate installed and then cleared over gRPC on a
// running engine: after the clear the panel serves what it has left (the
// core's certificate, or with none the page that explains it over plain
// HTTP), not the cleared one, and its status says so; no restart between.
TEST(WebPanelProcessTest, ClearedCertificateIsNoLongerServed) {
  struct Case {
    const char* what;
    bool coreCertificate;
  };
  for (const Case& c : {Case{"a core without a certificate of its own", false},
                        Case{"a core with a certificate of its own", true}}) {
    SCOPED_TRACE(c.what);
    const int port = orvex::testing::FreePort();
    std::string coreFile;
    RunningEngine engine("", "", {}, 0, [&](const orvex::testing::TempFolder& data) {
      std::ofstream(data.file("web_panel.ini"))
          << "[web_panel]\nweb_port = " << port << "\nallow_dedavovev_connections = false\n"
          // openssl's hello on the plain-HTTP port waits for no longer.
          << "request_head_timeout_ms = 300\n";
      if (c.coreCertificate) {
        const auto core = orvex::testing::MakeSelfSignedCertificate(data.path().string(), "core", "core.test");
        coreFile = core.certificate;
        std::ofstream(data.file("audio_mixing_engine.ini"), std::ios::app)
            << "\n[certificates]\ncertificate_file = " << core.certificate
            << "\nprivate_key_file = " << core.key << "\n";
      }
      return std::vector<std::string>{};
    });
    ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
    ASSERT_TRUE(engine.WaitForLog(c.coreCertificate ? "[WebUserService] Browser panel: https://<this core>:"
                                                    : "[WebUserService] Browser panel unavailable",
                                  5s))
        << engine.Log();
    const auto system = audio_worker::SystemService::NewStub(engine.Channel());
    const auto own = orvex::testing::MakeSelfSignedCertificate(engine.data().path().string(), "own", "own.test");
    {
      audio_worker::InstallCertificatesRequest request;
      request.set_certificate_chain_pem(RunShellCommand("cat " + own.certificate).out);
      request.set_private_key_pem(RunShellCommand("cat " + own.key).out);
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 30s);
      audio_worker::WebPanelActionResponse answer;
      ASSERT_TRUE(system->InstallWebPanelCertificates(&context, request, &answer).ok());
      ASSERT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << answer.error();
      EXPECT_EQ(answer.web_panel_status().certificate().origin(), audio_worker::WEB_PANEL_CERTIFICATE_ORIGIN_WEB_PANEL);
    }
    EXPECT_EQ(orvex::testing::ServedCommonName(port), "own.test");

    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    audio_worker::WebPanelActionResponse cleared;
    ASSERT_TRUE(system->ClearWebPanelCertificates(&context, {}, &cleared).ok());
    EXPECT_EQ(cleared.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << cleared.error();
    const audio_worker::WebPanelStatus& status = cleared.web_panel_status();
    EXPECT_FALSE(status.certificate().has_own_certificate());
    EXPECT_EQ(status.restart_required_size(), 0);
    EXPECT_FALSE(orvex::testing::ActiveCondition(engine, "certificates/restart").has_value());
    if (c.coreCertificate) {
      EXPECT_EQ(orvex::testing::ServedCommonName(port), "core.test");
      EXPECT_EQ(status.state(), audio_worker::WEB_PANEL_STATE_RUNNING);
      EXPECT_TRUE(status.tls());
      EXPECT_EQ(status.certificate().origin(), audio_worker::WEB_PANEL_CERTIFICATE_ORIGIN_CORE);
      EXPECT_EQ(status.certificate().certificate_file(), coreFile);
    } else {
      EXPECT_EQ(orvex::testing::ServedCommonName(port), "");
      const auto page = RunShellCommand("curl -s --max-time 10 -w ' %{http_code}' http://127.0.0.1:" +
                                        std::to_string(port) + "/");
      EXPECT_NE(page.out.find("<title>TLS not configured</title>"), std::string::npos) << page.out;
      EXPECT_NE(page.out.find(" 503"), std::string::npos) << page.out;
      EXPECT_EQ(status.state(), audio_worker::WEB_PANEL_STATE_NO_TLS);
      EXPECT_FALSE(status.tls());
      EXPECT_EQ(status.error().rfind("No certificate is configured", 0), 0u) << status.error();
      EXPECT_EQ(status.certificate().origin(), audio_worker::WEB_PANEL_CERTIFICATE_ORIGIN_NONE);
      EXPECT_EQ(status.certificate().certificate_file(), "");
    }
    EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
  }
}

// A pair in the data folder named in full over SetWebPanelSettings is saved
// in a form web_panel.ini gives back: relative to the data folder, or in full
// where the relative name would not read back (one beginning with a blank).
// The answer is SUCCESS, and the next start serves the same pair.
TEST(WebPanelProcessTest, APairOfTheDataFolderSetInFullIsServedAgainAfterARestart) {
  struct Row {
    const char* name;
    bool relative;  // written relative to the data folder
  };
  for (const Row& row : {Row{"set", true}, Row{" set", false}}) {
    SCOPED_TRACE(std::string("'") + row.name + "'");
    PanelEngine panel("none");
    RunningEngine& engine = panel.engine;
    ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
    const auto files = orvex::testing::MakeSelfSignedCertificate(engine.data().path().string(), row.name, "set.test");
    const auto system = audio_worker::SystemService::NewStub(engine.Channel());
    audio_worker::SetWebPanelSettingsRequest request;
    request.mutable_settings()->set_certificate_file(files.certificate);
    request.mutable_settings()->set_private_key_file(files.key);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    audio_worker::WebPanelActionResponse answer;
    ASSERT_TRUE(system->SetWebPanelSettings(&context, request, &answer).ok());
    EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << answer.error();
    const std::string ini = orvex::testing::ReadWholeFile(engine.data().file("web_panel.ini"));
    const std::string written = row.relative ? std::string(row.name) + ".crt" : files.certificate;
    EXPECT_NE(ini.find("\ncertificate_file=" + written + "\n"), std::string::npos) << ini;

    engine.Restart();
    ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
    grpc::ClientContext again;
    again.set_deadline(std::chrono::system_clock::now() + 30s);
    audio_worker::GetWebPanelSettingsResponse shown;
    ASSERT_TRUE(audio_worker::SystemService::NewStub(engine.Channel())->GetWebPanelSettings(&again, {}, &shown).ok());
    EXPECT_EQ(shown.settings().certificate_file(), files.certificate);
    EXPECT_EQ(orvex::testing::ServedCommonName(panel.port), "set.test");
  }
}

}  // namespace web_panel_process_test
