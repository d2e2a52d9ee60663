// The supervisor with the real engine program, on a clock the test moves: the
// panel answers with the launcher's certificate (judged by openssl
// s_client), the engine killed with signal 9 again and again is relaunched
// after each delay with every child reaped and never two engines, none after
// shutdown; an engine that asks for a restart comes back at once, and so
// does its successor until the panel answered; an engine whose API stops
// answering (its open-file limit lowered below what it holds, so no new
// connection is accepted) is restarted; an engine that already answers is
// watched and not started; a panel bound to one address is probed there; an
// engine whose panel cannot serve shows running once its API answers, and so
// does one whose data folder path holds "#", "?" or "%".

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <grpcpp/grpcpp.h>

#include "EngineSupervisor.h"
#include "auth.grpc.pb.h"
#include "update.grpc.pb.h"
#include "launcher/FakeMainLoopTimers.h"
#include "launcher/LauncherTestSupport.h"
#include "support/EngineListeners.h"
#include "support/FreePort.h"
#include "support/RunningEngine.h"
#include "support/SelfSignedCertificate.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"

namespace orvex::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = EngineSupervisor::State;
using orvex::testing::RunShellCommand;
using orvex::testing::ScopedEnv;
using orvex::testing::ShellQuoted;
using orvex::testing::TempFolder;
using orvex::testing::WriteWholeFile;
using testing::FakeMainLoopTimers;
using testing::PumpUntil;

// The storage folder of a user whose data folder is under the test's root:
// the engine finds it through XDG_DATA_HOME, as when the launcher starts it.
class SupervisedEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { UseDataHome(root_.path() / "data"); }
  // The engine's files in the storage folder of the data folder named.
  void UseDataHome(const fs::path& data_home) {
    data_home_.emplace("XDG_DATA_HOME", data_home.c_str());
    storage_ = data_home / "OrvexCore";
    fs::create_directories(storage_);
    WriteWholeFile((storage_ / "audio_mixing_engine.ini").string(),
                   "[system_config]\nrpc_port = " + std::to_string(orvex::testing::FreePort()) +
                       "\nignore_master_clock = true\n" + orvex::testing::ListenerPorts(storage_, "web_port"));
    WriteWholeFile((storage_ / "web_panel.ini").string(), "[web_panel]\nweb_port = " + std::to_string(port_) + "\n");
    // The engine without its start-up delay; exec keeps the engine itself
    // the launcher's child.
    WriteWholeFile(wrapper(), "#!/bin/sh\nexec " + ShellQuoted(ORVEX_ENGINE_PATH) + " --no-startup-delay\n");
    ::chmod(wrapper().c_str(), 0755);
    timers_.real_slice = 100ms;
  }
  std::string wrapper() const { return root_.file("engine"); }
  EngineSupervisor::Settings Settings() {
    EngineSupervisor::Settings settings;
    settings.storageFolder = storage_;
    settings.logFolder = root_.path() / "state" / "OrvexCore";
    settings.engineProgram = wrapper();
    settings.version = "test";
    settings.probe = {1000ms, 1500ms};
    return settings;
  }
  // Health checks until the panel answers.
  bool UntilRunning(EngineSupervisor& supervisor) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      timers_.advance(3s);
      if (PumpUntil([&] { return supervisor.state() == State::running(); }, 1500ms)) return true;
    }
    return false;
  }
  std::string Log() { return orvex::testing::ReadWholeFile((root_.path() / "state/OrvexCore/engine.log").string()); }
  // A channel to the running engine's local socket in the storage folder.
  std::shared_ptr<grpc::Channel> LocalChannel() const {
    return grpc::CreateChannel("unix:" + (storage_ / "grpc.sock").string(), grpc::InsecureChannelCredentials());
  }
  // A second launcher on the storage folder of the supervisor's running
  // engine attaches to it (starting none of its own) and, once the first
  // shuts that engine down, sees it go.
  void SecondLauncherAttachesAndSeesTheEngineGo(EngineSupervisor& supervisor) {
    testing::StandInEngine stand_in;
    auto settings = Settings();
    settings.engineProgram = stand_in.program();
    EngineSupervisor second(timers_, settings);
    second.start();
    ASSERT_TRUE(PumpUntil([&] { return second.state() == State::alreadyRunning(); })) << second.label();
    const pid_t engine = supervisor.enginePid();
    supervisor.shutdown();
    EXPECT_TRUE(testing::Reaped(engine));
    timers_.advance(EngineSupervisor::kHealthPeriod);
    ASSERT_TRUE(PumpUntil([&] { return second.state() == State::stopped(); })) << second.label();
    EXPECT_TRUE(stand_in.launches().empty()) << "a second engine was started";
  }

  TempFolder root_;
  fs::path storage_;
  int port_ = orvex::testing::FreePort();
  std::optional<ScopedEnv> data_home_;
  FakeMainLoopTimers timers_;
};

TEST_F(SupervisedEngineTest, KilledAgainAndAgainTheEngineComesBackAfterEachDelay) {
  EngineSupervisor supervisor(timers_, Settings());
  supervisor.start();
  ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != 0; })) << supervisor.label();
  ASSERT_TRUE(UntilRunning(supervisor)) << supervisor.label() << Log();

  // The panel serves the certificate the launcher made for it.
  const std::string served = RunShellCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                                             " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256")
                                 .out;
  const std::string made =
      RunShellCommand("openssl x509 -noout -fingerprint -sha256 -in " +
                      ShellQuoted((storage_ / "dev_certs" / "panel_cert.pem").string()))
          .out;
  EXPECT_FALSE(made.empty());
  EXPECT_EQ(served, made);
  EXPECT_TRUE(PanelProbe::probe(port_, {1000ms, 1500ms}));

  // Each kill before the relaunched engine was seen counts: 2, 4, 8 s.
  for (const int delay : {2, 4, 8}) {
    SCOPED_TRACE(delay);
    const pid_t engine = supervisor.enginePid();
    ASSERT_NE(engine, 0);
    EXPECT_EQ(testing::ChildrenRunning(ORVEX_ENGINE_PATH), std::vector<pid_t>{engine});
    ::kill(engine, SIGKILL);
    ASSERT_TRUE(PumpUntil([&] {
      return supervisor.state() == State::failed("exited with code 9, retrying in " + std::to_string(delay) + " s");
    })) << supervisor.label();
    EXPECT_TRUE(testing::Reaped(engine));
    EXPECT_TRUE(testing::ChildrenRunning(ORVEX_ENGINE_PATH).empty());
    timers_.advance(std::chrono::seconds(delay) - 1ms);
    EXPECT_EQ(supervisor.enginePid(), 0);
    timers_.advance(1ms);
    ASSERT_TRUE(PumpUntil([&] { return testing::ChildrenRunning(ORVEX_ENGINE_PATH).size() == 1; }));
    EXPECT_EQ(supervisor.state(), State::restarting());
    EXPECT_EQ(testing::ChildrenRunning(ORVEX_ENGINE_PATH), std::vector<pid_t>{supervisor.enginePid()});
  }
  ASSERT_TRUE(UntilRunning(supervisor)) << Log();
  EXPECT_EQ(supervisor.crashCount(), 0);

  const pid_t last = supervisor.enginePid();
  supervisor.shutdown();
  EXPECT_EQ(supervisor.state(), State::stopped());
  EXPECT_TRUE(testing::Reaped(last));
  EXPECT_TRUE(testing::ChildrenRunning(ORVEX_ENGINE_PATH).empty());
  EXPECT_LT(timers_.served(), 100) << "the engine stopped at SIGTERM, before the 10 s were over";
  EXPECT_FALSE(PanelProbe::probe(port_, {1000ms, 1500ms}));
  timers_.advance(120s);
  PumpUntil([] { return false; }, 200ms);
  EXPECT_TRUE(testing::ChildrenRunning(ORVEX_ENGINE_PATH).empty()) << "nothing after shutdown";
}

// A port line edited by hand in a form the engine reads (a colon, a comment
// after the value): the launcher probes where the engine serves and sees its
// panel come up.
TEST_F(SupervisedEngineTest, APanelPortEditedByHandIsProbedWhereTheEngineServesIt) {
  const std::string port = std::to_string(port_);
  WriteWholeFile((storage_ / "web_panel.ini").string(), "[web_panel] ; the browser panel\nweb_port: " + port +
                                                          " ; moved by hand\n");
  EngineSupervisor supervisor(timers_, Settings());
  EXPECT_EQ(supervisor.panelURL(), "https://localhost:" + port + "/");
  supervisor.start();
  ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != 0; })) << supervisor.label();
  ASSERT_TRUE(UntilRunning(supervisor)) << supervisor.label() << Log();
  EXPECT_TRUE(PanelProbe::probe(port_, {1000ms, 1500ms}));
  const pid_t engine = supervisor.enginePid();
  supervisor.shutdown();
  EXPECT_TRUE(testing::Reaped(engine));
}

// The engine asks for a restart (confirmed over the local socket, it exits
// with 75): the next engine starts at once; killed before the panel answered,
// that one too is relaunched at once and not counted; once the panel has
// answered the restart is over and a kill counts again.
TEST_F(SupervisedEngineTest, AnEngineAskingForARestartIsRelaunchedAtOnceUntilThePanelAnswers) {
  EngineSupervisor supervisor(timers_, Settings());
  supervisor.start();
  ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != 0; })) << supervisor.label();
  ASSERT_TRUE(UntilRunning(supervisor)) << supervisor.label() << Log();
  const pid_t first = supervisor.enginePid();
  {
    const auto auth = audio_worker::AuthService::NewStub(LocalChannel());
    grpc::ClientContext asking;
    asking.set_deadline(std::chrono::system_clock::now() + 20s);
    audio_worker::RequestRestartRequest request;
    audio_worker::RequestRestartResponse requested;
    ASSERT_TRUE(auth->RequestRestart(&asking, request, &requested).ok());
    ASSERT_EQ(requested.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << requested.error();
    grpc::ClientContext confirming;
    confirming.set_deadline(std::chrono::system_clock::now() + 20s);
    audio_worker::ConfirmRestartRequest confirm;
    audio_worker::ConfirmRestartResponse confirmed;
    confirm.set_token(requested.token());
    ASSERT_TRUE(auth->ConfirmRestart(&confirming, confirm, &confirmed).ok());
    ASSERT_EQ(confirmed.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << confirmed.error();
  }
  ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != 0 && supervisor.enginePid() != first; }, 30s))
      << supervisor.label() << Log();
  EXPECT_TRUE(testing::Reaped(first));
  EXPECT_EQ(supervisor.state(), State::restarting());
  EXPECT_EQ(supervisor.crashCount(), 0);

  const pid_t second = supervisor.enginePid();
  ::kill(second, SIGKILL);
  ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != 0 && supervisor.enginePid() != second; }))
      << supervisor.label();
  EXPECT_TRUE(testing::Reaped(second));
  EXPECT_EQ(supervisor.state(), State::restarting());
  EXPECT_EQ(supervisor.crashCount(), 0);
  EXPECT_FALSE(timers_.nextOneShot()) << "no back-off";
  // The new child has a pid from its fork on, but shows the engine as its
  // program only once it has exec'd.
  EXPECT_TRUE(PumpUntil([&] {
    return testing::ChildrenRunning(ORVEX_ENGINE_PATH) == std::vector<pid_t>{supervisor.enginePid()};
  })) << supervisor.enginePid();

  ASSERT_TRUE(UntilRunning(supervisor)) << Log();
  const pid_t seen = supervisor.enginePid();
  ::kill(seen, SIGKILL);
  ASSERT_TRUE(PumpUntil([&] { return supervisor.state() == State::failed("exited with code 9, retrying in 2 s"); }))
      << supervisor.label();
  EXPECT_TRUE(testing::Reaped(seen));
  supervisor.shutdown();
}

TEST_F(SupervisedEngineTest, AnEngineWhoseApiStopsAnsweringIsRestarted) {
  EngineSupervisor supervisor(timers_, Settings());
  supervisor.start();
  ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != 0; })) << supervisor.label();
  ASSERT_TRUE(UntilRunning(supervisor)) << supervisor.label() << Log();
  const fs::path socket = storage_ / "grpc.sock";
  ASSERT_TRUE(ApiProbe::probe(socket, 2000ms));
  // One more round, so that the supervisor has seen the API answer.
  timers_.advance(EngineSupervisor::kHealthPeriod);
  PumpUntil([] { return false; }, 500ms);
  const pid_t first = supervisor.enginePid();

  // No descriptor left for a new connection: the process runs on, its API
  // answers no one.
  rlimit before{};
  ASSERT_EQ(::prlimit(first, RLIMIT_NOFILE, nullptr, &before), 0);
  const rlimit starved{0, before.rlim_max};
  ASSERT_EQ(::prlimit(first, RLIMIT_NOFILE, &starved, nullptr), 0);
  EXPECT_FALSE(ApiProbe::probe(socket, 1000ms));
  for (int missed = 1; missed < EngineSupervisor::kApiMissesBeforeRestart; ++missed) {
    timers_.advance(EngineSupervisor::kHealthPeriod);
    PumpUntil([] { return false; }, 500ms);
    EXPECT_EQ(supervisor.enginePid(), first) << "restarted after " << missed << " missed probes";
  }
  timers_.advance(EngineSupervisor::kHealthPeriod);
  ASSERT_TRUE(PumpUntil([&] { return supervisor.state() == State::restarting(); }, 5000ms)) << supervisor.label();
  EXPECT_NE(Log().find("=== The engine's API did not answer 3 probes in a row, so the engine is restarted ===\n"),
            std::string::npos)
      << Log();
  // Ended by SIGTERM or, when too far gone for that, by SIGKILL after the quit wait.
  if (!PumpUntil([&] { return supervisor.enginePid() != first && supervisor.enginePid() != 0; }, 20s)) {
    timers_.advance(EngineSupervisor::kQuitWait);
    ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != first && supervisor.enginePid() != 0; }, 20s))
        << supervisor.label() << Log();
  }
  EXPECT_TRUE(testing::Reaped(first));
  EXPECT_EQ(supervisor.crashCount(), 0);
  // The new child has a pid from its fork on, but shows the engine as its
  // program only once it has exec'd.
  EXPECT_TRUE(PumpUntil([&] {
    return testing::ChildrenRunning(ORVEX_ENGINE_PATH) == std::vector<pid_t>{supervisor.enginePid()};
  })) << supervisor.enginePid();
  ASSERT_TRUE(UntilRunning(supervisor)) << Log();
  EXPECT_TRUE(PumpUntil([&] { return ApiProbe::probe(socket, 2000ms); }, 30s)) << "the new engine's API answers";
  supervisor.shutdown();
}

// An engine whose browser panel is turned off never answers on the panel
// port: it showed as starting for as long as it ran. Its API answering now
// shows it running, its API gone quiet shows it starting again, and another
// launcher attaches to it through its API.
TEST_F(SupervisedEngineTest, AnEngineWithItsPanelTurnedOffShowsRunningOnceItsApiAnswers) {
  WriteWholeFile((storage_ / "web_panel.ini").string(),
                 "[web_panel]\nenabled = false\nweb_port = " + std::to_string(port_) + "\n");
  EngineSupervisor supervisor(timers_, Settings());
  supervisor.start();
  ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != 0; })) << supervisor.label();
  ASSERT_TRUE(PumpUntil([&] { return ApiProbe::probe(storage_ / "grpc.sock", 1000ms); }, 60s)) << Log();
  ASSERT_TRUE(UntilRunning(supervisor)) << supervisor.label() << Log();
  EXPECT_FALSE(PanelProbe::probe(port_, {1000ms, 1500ms})) << "the panel is served";
  EXPECT_FALSE(supervisor.panelAnswers()) << "the menu offers a panel";
  EXPECT_EQ(supervisor.crashCount(), 0);
  const pid_t engine = supervisor.enginePid();
  // Stopped (SIGSTOP), its API answers no one: starting, not running.
  ASSERT_EQ(::kill(engine, SIGSTOP), 0);
  timers_.advance(EngineSupervisor::kHealthPeriod);
  EXPECT_TRUE(PumpUntil([&] { return supervisor.state() == State::starting(); }, 5000ms)) << supervisor.label();
  ASSERT_EQ(::kill(engine, SIGCONT), 0);
  ASSERT_TRUE(UntilRunning(supervisor)) << supervisor.label() << Log();
  EXPECT_EQ(supervisor.enginePid(), engine);

  // A second launcher on that storage folder (one started again beside an
  // engine left running) took the engine for none: it started another,
  // which left the data folder to the first at once, as a crash again and
  // again. It attaches now, and sees that engine go.
  SecondLauncherAttachesAndSeesTheEngineGo(supervisor);
}

// A data folder whose path holds "#", "?" or "%" (a home folder named so):
// the API was probed at another socket, as gRPC reads its target as a URI,
// so an engine with its panel off showed as starting for as long as it ran.
TEST_F(SupervisedEngineTest, AnEngineInAFolderWithUriSignsInItsPathIsSeenThroughItsApi) {
  UseDataHome(root_.path() / "d #1?%41");
  WriteWholeFile((storage_ / "web_panel.ini").string(),
                 "[web_panel]\nenabled = false\nweb_port = " + std::to_string(port_) + "\n");
  EngineSupervisor supervisor(timers_, Settings());
  supervisor.start();
  ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != 0; })) << supervisor.label();
  ASSERT_TRUE(PumpUntil([&] { return fs::is_socket(storage_ / "grpc.sock"); }, 60s)) << Log();
  ASSERT_TRUE(UntilRunning(supervisor)) << supervisor.label() << Log();
}

// A panel that cannot serve (its port held by another program) leaves the
// engine's API: judged by its panel alone, the engine showed as starting for
// as long as it ran, and another launcher on the data folder started a second
// engine beside it. It shows running, with no panel offered until the panel
// answers (the engine tries the port again), and is attached to.
TEST_F(SupervisedEngineTest, AnEngineWhosePanelCannotServeShowsRunningOnceItsApiAnswers) {
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(held, 4), 0);
  EngineSupervisor supervisor(timers_, Settings());
  int told = 0;
  supervisor.observe([&] { ++told; });
  supervisor.start();
  ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != 0; })) << supervisor.label();
  ASSERT_TRUE(UntilRunning(supervisor)) << supervisor.label() << Log();
  EXPECT_FALSE(supervisor.panelAnswers()) << "the menu offers a panel";
  EXPECT_EQ(supervisor.crashCount(), 0);

  testing::StandInEngine stand_in;
  auto settings = Settings();
  settings.engineProgram = stand_in.program();
  EngineSupervisor second(timers_, settings);
  second.start();
  ASSERT_TRUE(PumpUntil([&] { return second.state() == State::alreadyRunning(); })) << second.label();
  EXPECT_TRUE(stand_in.launches().empty()) << "a second engine was started";

  // The port freed, the engine serves its panel: offered, the state as it was.
  ::close(held);
  const int before = told;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!supervisor.panelAnswers() && std::chrono::steady_clock::now() < end) {
    timers_.advance(EngineSupervisor::kHealthPeriod);
    PumpUntil([&] { return supervisor.panelAnswers(); }, 1500ms);
  }
  ASSERT_TRUE(supervisor.panelAnswers()) << Log();
  EXPECT_EQ(supervisor.state(), State::running());
  EXPECT_EQ(told, before + 1) << "the menu was not told";
  const pid_t engine = supervisor.enginePid();
  supervisor.shutdown();
  EXPECT_TRUE(testing::Reaped(engine));
}

// A panel bound to one address ("bind_address", which the API changes too)
// listens there alone: probed at 127.0.0.1, its engine showed as starting for
// as long as it ran, the menu opened a panel address that nothing served, and
// another launcher on the data folder started a second engine beside it. It
// is probed and opened where it listens (an IPv6 address with IPv6 on: with
// it off, the panel does not listen there).
TEST_F(SupervisedEngineTest, APanelBoundToOneAddressIsProbedAndOpenedWhereItListens) {
  const struct {
    const char* bound;
    const char* url_host;
  } cases[] = {{"127.0.0.2", "127.0.0.2"}, {"::1", "[::1]"}};
  const std::string port = std::to_string(port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    WriteWholeFile((storage_ / "web_panel.ini").string(),
                   "[web_panel]\nbind_address = " + std::string(c.bound) + "\nweb_port = " + port + "\n");
    if (std::string_view(c.bound).find(':') != std::string_view::npos) {
      const std::string engine_file = (storage_ / "audio_mixing_engine.ini").string();
      std::string text = orvex::testing::ReadWholeFile(engine_file);
      if (const auto off = text.find("ipv6_enabled=false"); off != std::string::npos)
        text.replace(off, std::string_view("ipv6_enabled=false").size(), "ipv6_enabled=true");
      else
        text += "\n[network]\nipv6_enabled = true\n";
      WriteWholeFile(engine_file, text);
    }
    EngineSupervisor supervisor(timers_, Settings());
    EXPECT_EQ(supervisor.panelURL(), "https://" + std::string(c.url_host) + ":" + port + "/");
    supervisor.start();
    ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != 0; })) << supervisor.label();
    ASSERT_TRUE(UntilRunning(supervisor)) << supervisor.label() << Log();
    EXPECT_FALSE(PanelProbe::probe(port_, {1000ms, 1500ms})) << "the panel also answers at 127.0.0.1";
    EXPECT_TRUE(PanelProbe::probe(c.bound, port_, {1000ms, 1500ms}));

    SecondLauncherAttachesAndSeesTheEngineGo(supervisor);
  }
}

// A user's launcher in the package's /opt/orvexcore may not replace its own
// folder: its engine took an upload, stopped for the install, and came back
// saying the update did not complete. It now says beforehand that it cannot
// update; a launcher that may replace its folder can, also when its own
// environment carried the refusal from elsewhere.
TEST_F(SupervisedEngineTest, AnEngineWhoseLauncherCannotReplaceItsFolderTakesNoUpdate) {
  const fs::path locked = root_.path() / "locked";
  fs::create_directories(locked);
  if (::mount("tmpfs", locked.c_str(), "tmpfs", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  const struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{locked};
  fs::create_directories(locked / "orvexcore");
  ASSERT_EQ(::mount(nullptr, locked.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  const fs::path writable = root_.path() / "apps" / "orvexcore";
  fs::create_directories(writable);

  const struct {
    const char* what;
    fs::path application;
    const char* inherited;  // ORVEX_LAUNCHER_CANNOT_UPDATE of the launcher's own environment
    bool can_update;
  } cases[] = {
      {"a folder it may replace", writable, nullptr, true},
      {"a read-only folder", locked / "orvexcore", nullptr, false},
      {"a refusal inherited from elsewhere", writable, "inherited", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<ScopedEnv> inherited;
    if (c.inherited != nullptr) inherited.emplace("ORVEX_LAUNCHER_CANNOT_UPDATE", c.inherited);
    auto settings = Settings();
    settings.update.application = c.application;
    EngineSupervisor supervisor(timers_, settings);
    supervisor.start();
    ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != 0; })) << supervisor.label();
    ASSERT_TRUE(UntilRunning(supervisor)) << supervisor.label() << Log();
    const auto updates = audio_worker::UpdateService::NewStub(LocalChannel());
    grpc::ClientContext asking;
    asking.set_deadline(std::chrono::system_clock::now() + 20s);
    audio_worker::GetUpdateCapabilityRequest request;
    audio_worker::GetUpdateCapabilityResponse capability;
    ASSERT_TRUE(updates->GetUpdateCapability(&asking, request, &capability).ok());
    EXPECT_EQ(capability.package_kind(), "deb");
    EXPECT_EQ(capability.can_self_update(), c.can_update) << capability.reason();
    EXPECT_EQ(capability.reason(),
              c.can_update ? ""
                           : "the OrvexCore launcher that started this core cannot install updates (there is no "
                             "permission to replace " +
                                 c.application.string() + "); install the new package with the system's package manager");
    const pid_t engine = supervisor.enginePid();
    supervisor.shutdown();
    EXPECT_TRUE(testing::Reaped(engine));
  }
}

TEST_F(SupervisedEngineTest, AnEngineAlreadyServingThePanelIsWatchedUntilItStops) {
  const int web_port = port_;
  orvex::testing::RunningEngine running("", "", {}, 0, [&](const TempFolder& data) {
    const auto files = orvex::testing::MakeSelfSignedCertificate(data.path().string(), "panel", "first.test");
    WriteWholeFile(data.file("web_panel.ini"), "[web_panel]\nweb_port = " + std::to_string(web_port) +
                                                   "\n[certificates]\ncertificate_file = " + files.certificate +
                                                   "\nprivate_key_file = " + files.key + "\n");
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(running.WaitForLog("Browser panel: https://<this core>:" + std::to_string(port_), 60s)) << running.Log();
  testing::StandInEngine stand_in;
  auto settings = Settings();
  settings.engineProgram = stand_in.program();
  EngineSupervisor supervisor(timers_, settings);
  supervisor.start();
  ASSERT_TRUE(PumpUntil([&] { return supervisor.state() == State::alreadyRunning(); })) << supervisor.label();
  timers_.advance(3s);
  PumpUntil([] { return false; }, 1200ms);
  EXPECT_EQ(supervisor.state(), State::alreadyRunning());
  EXPECT_EQ(running.Stop(), 0);
  timers_.advance(3s);
  ASSERT_TRUE(PumpUntil([&] { return supervisor.state() == State::stopped(); })) << supervisor.label();
  timers_.advance(30s);
  PumpUntil([] { return false; }, 200ms);
  EXPECT_TRUE(stand_in.launches().empty()) << "nothing is started for the engine that went away";
}

// Two launchers started together on one data folder (the desktop's autostart
// and a click): one engine takes the folder and the other's ends at once.
// Once its crash delay is over, that launcher watches the running engine
// rather than starting one more beside it, and sees it go.
TEST_F(SupervisedEngineTest, TwoLaunchersStartedTogetherRunOneEngineWhichTheOtherWatches) {
  EngineSupervisor one(timers_, Settings());
  EngineSupervisor other(timers_, Settings());
  one.start();
  other.start();
  const State lost = State::failed("exited with code 1, retrying in 2 s");
  ASSERT_TRUE(PumpUntil([&] { return one.state() == lost || other.state() == lost; }, 60s))
      << one.label() << " / " << other.label() << Log();
  EngineSupervisor& holder = one.state() == lost ? other : one;
  EngineSupervisor& watcher = one.state() == lost ? one : other;
  ASSERT_TRUE(UntilRunning(holder)) << holder.label() << Log();
  const pid_t engine = holder.enginePid();
  // Each relaunch first probes: at the latest the one after the holder's
  // engine answered finds it.
  for (int step = 0; step < 40 && watcher.state() != State::alreadyRunning(); ++step) {
    timers_.advance(2s);
    PumpUntil([&] { return watcher.state() == State::alreadyRunning(); }, 500ms);
  }
  ASSERT_EQ(watcher.state(), State::alreadyRunning()) << watcher.label() << Log();
  EXPECT_EQ(watcher.enginePid(), 0);
  EXPECT_EQ(testing::ChildrenRunning(ORVEX_ENGINE_PATH), std::vector<pid_t>{engine});
  timers_.advance(61s);
  PumpUntil([] { return false; }, 1500ms);
  EXPECT_EQ(watcher.state(), State::alreadyRunning()) << watcher.label();
  EXPECT_EQ(testing::ChildrenRunning(ORVEX_ENGINE_PATH), std::vector<pid_t>{engine}) << "no engine beside it";

  holder.shutdown();
  EXPECT_TRUE(testing::Reaped(engine));
  timers_.advance(3s);
  ASSERT_TRUE(PumpUntil([&] { return watcher.state() == State::stopped(); })) << watcher.label();
  timers_.advance(120s);
  PumpUntil([] { return false; }, 200ms);
  EXPECT_TRUE(testing::ChildrenRunning(ORVEX_ENGINE_PATH).empty()) << "nothing after the watched engine went";
}

}  // namespace
}  // namespace orvex::launcher
