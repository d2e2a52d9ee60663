// The supervisor on a clock the test moves, with a stand-in engine program:
// the panel port from "web_panel.ini", the crash back-off and its reset, the
// exit codes, stop, restart and shutdown, the log and the launch environment.

#include "EngineSupervisor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>

#include "launcher/FakeMainLoopTimers.h"
#include "launcher/LauncherTestSupport.h"
#include "support/FreePort.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"

namespace orvex::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = EngineSupervisor::State;
using testing::FakeMainLoopTimers;
using testing::PumpUntil;
using testing::StandInEngine;
using orvex::testing::ReadWholeFile;
using orvex::testing::RunShellCommand;
using orvex::testing::ShellQuoted;
using orvex::testing::TempFolder;
using orvex::testing::WriteWholeFile;

// The port the engine serves its panel on, as it reads "web_panel.ini".
TEST(EngineSupervisorTest, PanelPortFromWebPanelIni) {
  struct Case {
    const char* text;
    int port;
  };
  const Case cases[] = {
      {"", 8443},
      {"[web_panel]\nweb_port = 9443\n", 9443},
      {"[web_panel]\nweb_port = 0\n", 8443},
      {"[web_panel]\nweb_port = 1\n", 1},
      {"[web_panel]\nweb_port = 65535\n", 65535},
      {"[web_panel]\nweb_port = 65536\n", 8443},
      {"[web_panel]\nweb_port = 70000\n", 8443},
      {"[web_panel]\nweb_port = abc\n", 8443},
      {"[web_panel]\nweb_port =\n", 8443},
      {"[web_panel]\n= 9443\n", 8443},
      {"web_port = 9443\n[web_panel]\n", 8443},
      {"[other]\nweb_port = 9443\n", 8443},
      {"[Web_Panel]\nWEB_PORT = 9443\n", 9443},
      // What the engine takes that a reading of the launcher's own did not.
      {"[web_panel]\nweb_port = 9443 ; moved\n", 9443},
      {"[web_panel]\nweb_port: 9443\n", 9443},
      {"[web_panel] ; the browser panel\nweb_port = 9443\n", 9443},
      {"\xEF\xBB\xBF[web_panel]\nweb_port = 9443\n", 9443},
      {"[web_panel]\nweb_port = 9443\n; caf\xE9 in Latin-1\n", 9443},
      // What the engine refuses (and serves on 8443) that it took.
      {"[ Web_Panel ]\nWEB_PORT = 9443\n", 8443},
      {"[web_panel]\nweb_port = +9443\n", 8443},
      {"[web_panel]\nweb_port = 9001\nweb_port = 9002\n", 8443},
      {"[web_panel]\rweb_port = 9443", 8443},
      {"[web_panel]\nweb_port = -9443\n", 8443},
      {"[web_panel]\nweb_port = 9443 # note\n", 8443},
      {"[web_panel]\nweb_port = 99999999999999999999999\n", 8443},
      {"\t[web_panel]\t\r\n ; web_port = 1\r\n# web_port = 2\r\n\tweb_port\t=\t9443\t\r\n", 9443},
      {"[web_panel]\nweb_port = 9443 = 1\n", 8443},
      {"[web_panel]\nallow = true\nweb_port = 65535\n", 65535},
  };
  for (const Case& c : cases) EXPECT_EQ(EngineSupervisor::panelPortFrom(c.text), c.port) << c.text;
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    panel_port_ = orvex::testing::FreePort();
    storage_ = root_.path() / "data" / "OrvexCore";
    fs::create_directories(storage_);
    WriteWholeFile((storage_ / "web_panel.ini").string(),
                   "[web_panel]\nweb_port = " + std::to_string(panel_port_) + "\n");
  }
  void TearDown() override { engine_.hold(false); }

  EngineSupervisor::Settings Settings() {
    EngineSupervisor::Settings settings;
    settings.storageFolder = storage_;
    settings.logFolder = root_.path() / "state" / "OrvexCore";
    settings.engineProgram = engine_.program();
    settings.version = "1.2.3";
    settings.certificate.openssl = root_.file("no-openssl");  // no certificate unless a test wants one
    settings.probe = {200ms, 300ms};
    return settings;
  }

  // A supervisor of its own with a held stand-in, for one case of a table.
  struct Fresh {
    explicit Fresh(EngineSupervisor::Settings settings) : supervisor(timers, WithEngine(std::move(settings), engine)) {
      engine.hold(true);
    }
    static EngineSupervisor::Settings WithEngine(EngineSupervisor::Settings settings, const StandInEngine& engine) {
      settings.engineProgram = engine.program();
      return settings;
    }
    StandInEngine engine;
    FakeMainLoopTimers timers;
    EngineSupervisor supervisor;
  };

  // The supervisor started against a panel port where nothing answers,
  // once its engine was launched.
  void Start(EngineSupervisor& supervisor) {
    supervisor.start();
    ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != 0 || supervisor.state().kind() != State::Kind::starting; }));
  }
  bool WaitForState(EngineSupervisor& supervisor, const State& state) {
    return PumpUntil([&] { return supervisor.state() == state; });
  }
  std::string Log() { return ReadWholeFile((root_.path() / "state" / "OrvexCore" / "engine.log").string()); }

  TempFolder root_;
  fs::path storage_;
  int panel_port_ = 0;
  StandInEngine engine_;
  FakeMainLoopTimers timers_;
};

TEST_F(SupervisorTest, CrashesBackOffToSixtySecondsAndALongRunOrThePanelClearsTheCount) {
  EngineSupervisor supervisor(timers_, Settings());
  Start(supervisor);
  // The engine stand-in exits with 1 at once, every time; the relaunched
  // engine never answers, so each exit counts.
  struct Step {
    int delay;
  };
  const Step steps[] = {{2}, {4}, {8}, {16}, {32}, {60}, {60}, {60}};
  std::size_t launches = 1;
  for (const Step& step : steps) {
    const State expected = State::failed("exited with code 1, retrying in " + std::to_string(step.delay) + " s");
    ASSERT_TRUE(WaitForState(supervisor, expected)) << supervisor.label();
    EXPECT_EQ(supervisor.label(), "Engine stopped: " + expected.message());
    EXPECT_EQ(timers_.nextOneShot(), std::chrono::milliseconds(step.delay * 1000));
    timers_.advance(std::chrono::milliseconds(step.delay * 1000 - 1));
    EXPECT_EQ(engine_.launches().size(), launches) << "relaunched before the delay was over";
    timers_.advance(1ms);
    ++launches;
    EXPECT_TRUE(PumpUntil([&] { return engine_.launches().size() == launches; }));
  }
  ASSERT_TRUE(WaitForState(supervisor, State::failed("exited with code 1, retrying in 60 s")));
  EXPECT_EQ(supervisor.crashCount(), 9);

  // A run of more than 60 s counts as the first crash again.
  engine_.hold(true);
  timers_.advance(60s);
  ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != 0; }));
  timers_.advance(61s);
  engine_.hold(false);
  ASSERT_TRUE(WaitForState(supervisor, State::failed("exited with code 1, retrying in 2 s")));

  // So does a crash after the probe has seen the panel.
  engine_.hold(true);
  timers_.advance(2s);
  ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != 0; }));
  ASSERT_TRUE(WaitForState(supervisor, State::restarting()));
  timers_.advance(2s);
  engine_.hold(false);
  ASSERT_TRUE(WaitForState(supervisor, State::failed("exited with code 1, retrying in 4 s")));
  engine_.hold(true);
  timers_.advance(4s);
  // Relaunched once its probe found no engine answering.
  ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != 0; }));
  {
    testing::HttpsStandIn panel(panel_port_);
    timers_.advance(3s);
    ASSERT_TRUE(WaitForState(supervisor, State::running()));
    EXPECT_EQ(supervisor.crashCount(), 0);
    panel.stop();
    timers_.advance(3s);
    ASSERT_TRUE(WaitForState(supervisor, State::starting())) << "the panel went away while the engine runs";
  }
  engine_.hold(false);
  ASSERT_TRUE(WaitForState(supervisor, State::failed("exited with code 1, retrying in 2 s")));
}

TEST_F(SupervisorTest, ExitCodesDecideWhatFollows) {
  struct Case {
    const char* what;
    int code;              // the stand-in's exit code; -1: killed with signal 9
    State after;           // the state once the exit was handled
    bool relaunched_at_once;
    const char* note;      // a line the launcher writes into the log, if any
    bool install_log;      // the note goes into the updates folder's "install.log" too
    bool pending_fifo;     // "updates/pending.json" is a FIFO that no one writes
  };
  const Case cases[] = {
      {"restart asked", 75, State::restarting(), true, nullptr, false, false},
      {"update without a staged package", 76, State::restarting(), true,
       "=== The engine asked for an update, but no staged package was found ===\n", true, false},
      {"update whose record is a FIFO", 76, State::restarting(), true,
       "=== The engine asked for an update, but no staged package was found ===\n", true, true},
      {"clean exit nobody asked for", 0, State::failed("exited with code 0, retrying in 2 s"), false,
       "=== The engine exited with code 0, retrying in 2 s ===\n", false, false},
      {"error exit", 3, State::failed("exited with code 3, retrying in 2 s"), false,
       "=== The engine exited with code 3, retrying in 2 s ===\n", false, false},
      {"killed", -1, State::failed("exited with code 9, retrying in 2 s"), false,
       "=== The engine exited with code 9, retrying in 2 s ===\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh fresh(Settings());
    auto& [engine, timers, supervisor] = fresh;
    const fs::path install_log = storage_ / "updates" / "install.log";
    fs::create_directories(install_log.parent_path());
    const fs::path pending = storage_ / "updates" / "pending.json";
    fs::remove(pending);
    if (c.pending_fifo) {
      ASSERT_EQ(::mkfifo(pending.c_str(), 0600), 0);
    }
    WriteWholeFile(install_log.string(), "an earlier install's notes\n");
    engine.exitWith(c.code < 0 ? 1 : c.code);
    supervisor.start();
    ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != 0; }));
    ASSERT_TRUE(PumpUntil([&] { return engine.launches().size() == 1; }));
    const pid_t first = supervisor.enginePid();
    if (c.code < 0)
      ::kill(first, SIGKILL);
    else
      StandInEngine::release(first);
    ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != first; }));
    ASSERT_TRUE(PumpUntil([&] { return supervisor.state() == c.after; })) << supervisor.label();
    EXPECT_TRUE(testing::Reaped(first));
    EXPECT_EQ(supervisor.enginePid() != 0, c.relaunched_at_once);
    EXPECT_EQ(supervisor.crashCount(), c.relaunched_at_once ? 0 : 1);
    if (c.note) {
      EXPECT_NE(Log().find(c.note), std::string::npos) << Log();
    }
    EXPECT_EQ(ReadWholeFile(install_log.string()), c.install_log ? c.note : "an earlier install's notes\n");
    if (c.relaunched_at_once) {
      // The relaunched engine ends before the panel answered: the restart is
      // still under way, so it is relaunched at once and not counted.
      ASSERT_TRUE(PumpUntil([&] { return engine.launches().size() == 2; }));
      engine.exitWith(1);
      const pid_t second = supervisor.enginePid();
      StandInEngine::release(second);
      ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != 0 && supervisor.enginePid() != second; }));
      EXPECT_EQ(supervisor.state(), State::restarting()) << supervisor.label();
      EXPECT_EQ(supervisor.crashCount(), 0);
      EXPECT_FALSE(timers.nextOneShot()) << "no back-off";
      ASSERT_TRUE(PumpUntil([&] { return engine.launches().size() == 3; }));
      // Once the probe has seen the panel the restart is over: the next exit
      // counts as a crash.
      {
        testing::HttpsStandIn panel(panel_port_);
        timers.advance(3s);
        ASSERT_TRUE(PumpUntil([&] { return supervisor.state() == State::running(); })) << supervisor.label();
      }
      StandInEngine::release(supervisor.enginePid());
      ASSERT_TRUE(PumpUntil([&] { return supervisor.state() == State::failed("exited with code 1, retrying in 2 s"); }))
          << supervisor.label();
    }
    supervisor.shutdown();
  }
}

TEST_F(SupervisorTest, RestartRelaunchesAtOnceAndStopEndsEverything) {
  EngineSupervisor supervisor(timers_, Settings());
  engine_.hold(true);
  Start(supervisor);
  EXPECT_EQ(supervisor.state(), State::starting());
  const pid_t first = supervisor.enginePid();
  ASSERT_TRUE(PumpUntil([&] { return engine_.launches().size() == 1; }));

  supervisor.restart();
  EXPECT_EQ(supervisor.state(), State::restarting());
  ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != 0 && supervisor.enginePid() != first; }));
  EXPECT_EQ(supervisor.state(), State::restarting()) << "stays until the panel answers";
  EXPECT_EQ(supervisor.crashCount(), 0);
  EXPECT_TRUE(testing::Reaped(first));

  // The new engine ends before the panel answered: the restart goes on, at
  // once and without counting.
  const pid_t relaunched = supervisor.enginePid();
  ASSERT_TRUE(PumpUntil([&] { return engine_.launches().size() == 2; }));
  engine_.exitWith(1);
  StandInEngine::release(relaunched);
  ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != 0 && supervisor.enginePid() != relaunched; }));
  EXPECT_EQ(supervisor.state(), State::restarting());
  EXPECT_EQ(supervisor.crashCount(), 0);
  EXPECT_FALSE(timers_.nextOneShot()) << "no back-off";

  // Stop: the engine ends by SIGTERM, which is a stop, not a crash.
  const pid_t second = supervisor.enginePid();
  ASSERT_TRUE(PumpUntil([&] { return engine_.launches().size() == 3; }));
  supervisor.stop();
  EXPECT_EQ(supervisor.state(), State::stopped());
  ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() == 0; }));
  EXPECT_EQ(supervisor.state(), State::stopped());
  EXPECT_TRUE(testing::Reaped(second));
  EXPECT_FALSE(timers_.nextOneShot()) << "no relaunch pending";
  EXPECT_EQ(timers_.repeating(), 1U) << "the health timer keeps running after stop";
  timers_.advance(10s);
  EXPECT_EQ(engine_.launches().size(), 3U);

  // Restart with no engine is start.
  supervisor.restart();
  ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != 0; }));
  EXPECT_EQ(supervisor.state(), State::starting());
  EXPECT_TRUE(PumpUntil([&] { return engine_.launches().size() == 4; }));
}

// An engine that ends at every start is relaunched at once only a few times in
// a row: after that each exit backs off like a crash, growing, until the panel
// answers; then a restart relaunches at once again.
TEST_F(SupervisorTest, RelaunchesAtOnceAreCappedUntilThePanelAnswers) {
  struct Case {
    const char* what;
    int code;           // what every stand-in exits with
    bool menu_restart;  // the row begins with the menu's restart, not an exit code
  };
  const Case cases[] = {
      {"the engine asks for a restart at every start", 75, false},
      {"every engine after a restart from the menu ends at once", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh fresh(Settings());
    auto& [engine, timers, supervisor] = fresh;
    engine.exitWith(c.code);
    supervisor.start();
    ASSERT_TRUE(PumpUntil([&] { return engine.launches().size() == 1; }));
    if (c.menu_restart) supervisor.restart();
    engine.hold(false);
    if (!c.menu_restart) StandInEngine::release(supervisor.enginePid());
    const std::string code = std::to_string(c.code);
    ASSERT_TRUE(PumpUntil([&] { return supervisor.state().kind() == State::Kind::failed; })) << supervisor.label();
    EXPECT_EQ(supervisor.state(), State::failed("exited with code " + code + ", retrying in 2 s"));
    EXPECT_EQ(engine.launches().size(), 1U + EngineSupervisor::kRelaunchesAtOnce) << "the relaunches at once";
    EXPECT_NE(Log().find("=== The engine ended 4 times in a row before its panel answered, so it is relaunched "
                         "after the crash delay ===\n"),
              std::string::npos)
        << Log();
    // Until the panel answers, every exit is a crash with the growing delay.
    for (const int delay : {2, 4, 8}) {
      ASSERT_TRUE(PumpUntil([&] {
        return supervisor.state() == State::failed("exited with code " + code + ", retrying in " +
                                                   std::to_string(delay) + " s");
      })) << supervisor.label();
      const std::size_t launched = engine.launches().size();
      timers.advance(std::chrono::seconds(delay) - 1ms);
      EXPECT_EQ(engine.launches().size(), launched) << "relaunched before the delay was over";
      if (delay == 8) engine.hold(true);
      timers.advance(1ms);
      ASSERT_TRUE(PumpUntil([&] { return engine.launches().size() == launched + 1; }));
    }
    // The panel answers: the row is over, and a restart relaunches at once again.
    ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != 0; }));
    {
      testing::HttpsStandIn panel(panel_port_);
      timers.advance(3s);
      ASSERT_TRUE(PumpUntil([&] { return supervisor.state() == State::running(); })) << supervisor.label();
    }
    const std::size_t launched = engine.launches().size();
    if (c.menu_restart) {
      supervisor.restart();
    } else {
      StandInEngine::release(supervisor.enginePid());
    }
    ASSERT_TRUE(PumpUntil([&] { return engine.launches().size() == launched + 1; }));
    EXPECT_EQ(supervisor.state(), State::restarting()) << supervisor.label();
    EXPECT_FALSE(timers.nextOneShot()) << "no back-off";
    supervisor.shutdown();
  }
}

// The menu is served while shutdown waits for the engine to end: a Start
// chosen then started the ending engine again once it had ended, and the quit
// killed the new one at its deadline; nothing starts now.
TEST_F(SupervisorTest, AStartWhileShutdownWaitsStartsNothing) {
  engine_.hold(true);
  engine_.ignoreTerm();
  EngineSupervisor supervisor(timers_, Settings());
  Start(supervisor);
  ASSERT_TRUE(PumpUntil([&] { return engine_.launches().size() == 1; }));
  // Stopped first, so that the menu offers Start while the engine ends.
  supervisor.stop();
  struct Chosen {
    EngineSupervisor* supervisor;
    StandInEngine* engine;
  } chosen{&supervisor, &engine_};
  // Chosen during the wait, then the engine ends by itself.
  g_idle_add(
      [](gpointer data) -> int {
        auto* chosen = static_cast<Chosen*>(data);
        chosen->supervisor->start();
        chosen->engine->hold(false);
        return G_SOURCE_REMOVE;
      },
      &chosen);
  supervisor.shutdown();
  EXPECT_EQ(supervisor.enginePid(), 0);
  EXPECT_EQ(supervisor.state(), State::stopped());
  timers_.advance(120s);
  PumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(engine_.launches().size(), 1U) << "an engine was started during the quit";
  EXPECT_EQ(supervisor.enginePid(), 0);
}

TEST_F(SupervisorTest, StopDuringTheBackOffDelayPreventsTheRelaunch) {
  EngineSupervisor supervisor(timers_, Settings());
  Start(supervisor);
  ASSERT_TRUE(WaitForState(supervisor, State::failed("exited with code 1, retrying in 2 s")));
  supervisor.stop();
  EXPECT_EQ(supervisor.state(), State::stopped());
  timers_.advance(5s);
  PumpUntil([] { return false; }, 50ms);
  EXPECT_EQ(engine_.launches().size(), 1U);
  EXPECT_EQ(supervisor.enginePid(), 0);
}

TEST_F(SupervisorTest, StartAfterStopFollowsTheEndOfTheStoppingEngine) {
  // The menu offers Start as soon as Stop was chosen, while the engine may
  // take its time to end.
  engine_.hold(true);
  engine_.ignoreTerm();
  EngineSupervisor supervisor(timers_, Settings());
  Start(supervisor);
  ASSERT_TRUE(PumpUntil([&] { return engine_.launches().size() == 1; }));
  const pid_t stopping = supervisor.enginePid();
  supervisor.stop();
  EXPECT_EQ(supervisor.state(), State::stopped());
  supervisor.start();
  EXPECT_EQ(supervisor.state(), State::restarting());
  StandInEngine::release(stopping);
  ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != 0 && supervisor.enginePid() != stopping; }));
  EXPECT_TRUE(PumpUntil([&] { return engine_.launches().size() == 2; }));
  EXPECT_EQ(supervisor.state(), State::restarting());
  EXPECT_EQ(supervisor.crashCount(), 0);
  EXPECT_FALSE(timers_.nextOneShot()) << "no back-off";
  supervisor.shutdown();
}

TEST_F(SupervisorTest, AStartDuringTheBackOffDelayTakesOverTheRelaunch) {
  // Stopped during a crash's delay and started again while another engine
  // answers on the panel port: the supervisor watches that engine, and the
  // relaunch the delay held starts no second one.
  EngineSupervisor supervisor(timers_, Settings());
  Start(supervisor);
  ASSERT_TRUE(WaitForState(supervisor, State::failed("exited with code 1, retrying in 2 s")));
  supervisor.stop();
  testing::HttpsStandIn panel(panel_port_);
  supervisor.start();
  ASSERT_TRUE(WaitForState(supervisor, State::alreadyRunning()));
  timers_.advance(5s);
  PumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(supervisor.state(), State::alreadyRunning());
  EXPECT_EQ(engine_.launches().size(), 1U);
  EXPECT_EQ(supervisor.enginePid(), 0);
}

// Stop or Restart asked of an engine that ignores SIGTERM, and what the
// supervisor shows and has launched once that engine is gone.
struct AskedToEnd {
  const char* what;
  bool restart;
  State state;
  std::size_t launches;
};
std::array<AskedToEnd, 2> StopAndRestart() {
  return {AskedToEnd{"stop", false, State::stopped(), 1}, AskedToEnd{"restart", true, State::restarting(), 2}};
}

TEST_F(SupervisorTest, StopAndRestartKillAnEngineThatIgnoresTermAfterTenSeconds) {
  // Else the menu showed "Engine stopped" for good while that engine ran on
  // and served, or "Engine restarting…" with no new engine ever started.
  for (const AskedToEnd& c : StopAndRestart()) {
    SCOPED_TRACE(c.what);
    Fresh fresh(Settings());
    auto& [engine, timers, supervisor] = fresh;
    engine.ignoreTerm();
    Start(supervisor);
    ASSERT_TRUE(PumpUntil([&] { return engine.launches().size() == 1; }));
    const pid_t stubborn = supervisor.enginePid();
    if (c.restart)
      supervisor.restart();
    else
      supervisor.stop();
    timers.advance(9s);
    PumpUntil([] { return false; }, 100ms);
    EXPECT_EQ(supervisor.enginePid(), stubborn) << "asked to end, given its time";
    timers.advance(1s);
    ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != stubborn; }));
    EXPECT_TRUE(testing::Reaped(stubborn));
    EXPECT_TRUE(PumpUntil([&] { return engine.launches().size() == c.launches; }));
    EXPECT_EQ(supervisor.state(), c.state);
    EXPECT_NE(ReadWholeFile(supervisor.settings().logFolder / "engine.log")
                  .find("=== The engine had not ended 10 s after it was asked to, so it is killed ==="),
              std::string::npos);
    supervisor.shutdown();
    engine.hold(false);
  }
}

TEST_F(SupervisorTest, ThePanelOfAnEngineAskedToEndSaysNothingOfTheState) {
  // The engine's panel goes on answering while it shuts down: after a
  // restart that answer is not the new engine's, and after a stop the
  // engine is not running again.
  for (const AskedToEnd& c : StopAndRestart()) {
    SCOPED_TRACE(c.what);
    Fresh fresh(Settings());
    auto& [engine, timers, supervisor] = fresh;
    engine.ignoreTerm();
    Start(supervisor);
    ASSERT_TRUE(PumpUntil([&] { return engine.launches().size() == 1; }));
    const pid_t ending = supervisor.enginePid();
    testing::HttpsStandIn panel(panel_port_);
    if (c.restart)
      supervisor.restart();
    else
      supervisor.stop();
    timers.advance(3s);
    PumpUntil([] { return false; }, 600ms);
    EXPECT_EQ(supervisor.state(), c.state) << supervisor.label();
    panel.stop();
    StandInEngine::release(ending);
    ASSERT_TRUE(PumpUntil([&] { return supervisor.enginePid() != ending; }));
    EXPECT_TRUE(PumpUntil([&] { return engine.launches().size() == c.launches; }));
    EXPECT_EQ(supervisor.state(), c.state) << supervisor.label();
    EXPECT_EQ(supervisor.crashCount(), 0);
    supervisor.shutdown();
    engine.hold(false);
  }
}

TEST_F(SupervisorTest, ShutdownKillsAnEngineThatIgnoresTermAfterTenSeconds) {
  struct Case {
    const char* what;
    bool ignores_term;
  };
  for (const Case c : {Case{"ignores SIGTERM", true}, Case{"ends at SIGTERM", false}}) {
    SCOPED_TRACE(c.what);
    Fresh fresh(Settings());
    auto& [engine, timers, supervisor] = fresh;
    if (c.ignores_term) engine.ignoreTerm();
    supervisor.start();
    ASSERT_TRUE(PumpUntil([&] { return engine.launches().size() == 1; }));
    const pid_t pid = supervisor.enginePid();
    const auto before = timers.now();
    const std::size_t logged = Log().size();
    supervisor.shutdown();
    const auto waited = timers.now() - before;
    EXPECT_EQ(supervisor.enginePid(), 0);
    EXPECT_TRUE(testing::Reaped(pid));
    EXPECT_EQ(supervisor.state(), State::stopped());
    EXPECT_EQ(Log().substr(logged) == "=== The engine had not ended 10 s after it was asked to, so it is killed ===\n",
              c.ignores_term)
        << Log().substr(logged);
    if (c.ignores_term) {
      EXPECT_GE(waited, 10s);
      EXPECT_LT(waited, 11s);
    } else {
      EXPECT_LT(waited, 5s);
    }
    EXPECT_EQ(timers.repeating(), 0U) << "shutdown ends the health checks";
    engine.hold(false);
  }
}

TEST_F(SupervisorTest, LaunchWritesTheBannerAndHandsTheEngineItsEnvironment) {
  auto settings = Settings();
  settings.certificate.openssl = "/usr/bin/openssl";
  settings.certificate.hostName = [] { return std::string("studio-a"); };
  settings.certificate.addresses = [] { return std::vector<std::string>{"10.0.0.5"}; };
  // The speech library packaged beside the engine, as the service names it.
  const fs::path speech = fs::path(engine_.folder()) / "lib" / "libsherpa-onnx-c-api.so";
  fs::create_directories(speech.parent_path());
  WriteWholeFile(speech.string(), "");
  ::unsetenv("ORVEX_SHERPA_ONNX_LIBRARY");
  EngineSupervisor supervisor(timers_, settings);
  engine_.hold(true);
  Start(supervisor);
  ASSERT_TRUE(PumpUntil([&] { return engine_.launches().size() == 1; }));
  EXPECT_EQ(engine_.launches()[0], std::to_string(supervisor.enginePid()) + " " + storage_.string() + " 1 " +
                                       (storage_ / "dev_certs" / "panel_cert.pem").string() + " " + speech.string());
  const std::string log = Log();
  EXPECT_EQ(log.rfind("\n=== OrvexCore launcher 1.2.3 starting engine at ", 0), 0U) << log;
  EXPECT_NE(log.find(" +0000 ===\n"), std::string::npos);
  EXPECT_NE(log.find("OrvexCore launcher: Created self-signed panel certificate for "
                     "DNS:localhost,DNS:studio-a.local,IP:127.0.0.1,IP:10.0.0.5\n"),
            std::string::npos);
  EXPECT_EQ(supervisor.panelURL(), "https://localhost:" + std::to_string(panel_port_) + "/");
  supervisor.shutdown();
}

// An engine that runs on past its certificate's 800 days is given a new pair
// before the old one lapses, in the files it serves from; one not due is kept,
// also when the machine's addresses changed, and a renewal that fails leaves
// the pair in place.
TEST_F(SupervisorTest, TheCertificateOfARunningEngineIsMadeAgainOnceItFallsDue) {
  auto settings = Settings();
  const std::string runs = root_.file("openssl-runs");
  settings.certificate.openssl = root_.file("openssl");
  WriteWholeFile(settings.certificate.openssl,
                 "#!/bin/sh\necho run >> " + ShellQuoted(runs) + "\nexec /usr/bin/openssl \"$@\"\n");
  ::chmod(settings.certificate.openssl.c_str(), 0755);
  settings.certificate.hostName = [] { return std::string("studio-a"); };
  std::vector<std::string> addresses;
  settings.certificate.addresses = [&addresses] { return addresses; };
  settings.certificateCheck = 10min;
  EngineSupervisor supervisor(timers_, settings);
  engine_.hold(true);
  Start(supervisor);
  ASSERT_TRUE(PumpUntil([&] { return engine_.launches().size() == 1; }));
  const fs::path certificate = storage_ / "dev_certs" / "panel_cert.pem";
  const fs::path key = storage_ / "dev_certs" / "panel_key.pem";
  const std::string first = ReadWholeFile(certificate.string());
  ASSERT_FALSE(first.empty()) << Log();

  // A LAN address gained while the engine runs waits for the next launch.
  addresses.push_back("10.0.0.9");
  timers_.advance(10min);
  EXPECT_EQ(ReadWholeFile(certificate.string()), first) << "a pair not due is kept";
  EXPECT_EQ(ReadWholeFile(runs), "run\n");

  const timeval made{static_cast<time_t>(std::time(nullptr) - 800LL * 86400), 0};
  const timeval times[2] = {made, made};
  ASSERT_EQ(::utimes(certificate.c_str(), times), 0);
  timers_.advance(10min);
  EXPECT_EQ(ReadWholeFile(runs), "run\nrun\n");
  EXPECT_NE(ReadWholeFile(certificate.string()), first);
  // The new certificate and key make a pair, valid for 825 days.
  EXPECT_EQ(RunShellCommand("[ \"$(openssl x509 -noout -pubkey -in " + ShellQuoted(certificate.string()) +
                            ")\" = \"$(openssl pkey -pubout -in " + ShellQuoted(key.string()) + ")\" ]")
                .code,
            0);
  EXPECT_EQ(RunShellCommand("openssl x509 -noout -checkend " + std::to_string(824 * 86400) + " -in " +
                            ShellQuoted(certificate.string()))
                .code,
            0);
  EXPECT_EQ(engine_.launches().size(), 1U) << "the engine runs on";

  // A renewal that fails leaves the pair the engine serves as it was.
  const std::string second = ReadWholeFile(certificate.string());
  const std::string second_key = ReadWholeFile(key.string());
  WriteWholeFile(settings.certificate.openssl,
                 "#!/bin/sh\nfor a; do case $a in *.new) printf partial > \"$a\";; esac; done\nexit 3\n");
  ASSERT_EQ(::utimes(certificate.c_str(), times), 0);
  timers_.advance(10min);
  EXPECT_NE(Log().find("OrvexCore launcher: openssl failed with code 3; the panel keeps the certificate it serves\n"),
            std::string::npos)
      << Log();
  EXPECT_EQ(ReadWholeFile(certificate.string()), second);
  EXPECT_EQ(ReadWholeFile(key.string()), second_key);
  EXPECT_FALSE(fs::exists(certificate.string() + ".new"));
  supervisor.shutdown();
}

TEST_F(SupervisorTest, AMissingEngineProgramIsAFailedLaunch) {
  auto settings = Settings();
  settings.engineProgram = root_.file("nothing-here");
  EngineSupervisor supervisor(timers_, settings);
  supervisor.start();
  ASSERT_TRUE(PumpUntil([&] { return supervisor.state().kind() == State::Kind::failed; }));
  EXPECT_EQ(supervisor.label(), "Engine stopped: " + root_.file("nothing-here") + ": No such file or directory");
  // The log says it too, not only the tray.
  EXPECT_NE(Log().find("=== The engine could not be started: " + root_.file("nothing-here") +
                       ": No such file or directory ===\n"),
            std::string::npos)
      << Log();
  timers_.advance(120s);
  EXPECT_EQ(supervisor.state().kind(), State::Kind::failed) << "nothing is retried";

  // A folder that cannot be made is named.
  WriteWholeFile(root_.file("a-file"), "");
  for (const bool storage : {true, false}) {
    auto folders = Settings();
    (storage ? folders.storageFolder : folders.logFolder) = root_.path() / "a-file" / "OrvexCore";
    EngineSupervisor failing(timers_, folders);
    failing.start();
    ASSERT_TRUE(PumpUntil([&] { return failing.state().kind() == State::Kind::failed; }));
    EXPECT_EQ(failing.label(),
              "Engine stopped: could not create " + (root_.path() / "a-file" / "OrvexCore").string() + ": Not a directory");
  }
}

// A FIFO or a folder where engine.log goes is refused at the launch, named,
// and holds nothing: the launcher's main loop goes on (the note of a later
// exit and the probe's answers are not held up behind an open()).
TEST_F(SupervisorTest, ALogThatIsNoFileIsAFailedLaunchNotAHang) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a folder");
    const fs::path log = root_.path() / "state" / "OrvexCore" / "engine.log";
    fs::create_directories(log.parent_path());
    fs::remove_all(log);
    if (fifo) {
      ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    } else {
      fs::create_directories(log);
    }
    EngineSupervisor supervisor(timers_, Settings());
    supervisor.start();
    ASSERT_TRUE(PumpUntil([&] { return supervisor.state().kind() == State::Kind::failed; })) << supervisor.label();
    EXPECT_EQ(supervisor.label(),
              "Engine stopped: " + log.string() + ": " + (fifo ? "not a regular file" : "Is a directory"));
    EXPECT_EQ(supervisor.enginePid(), 0);
    fs::remove_all(log);
  }
}

// The engine beside the launcher, else in a build tree's "engine/" folder.
TEST(EngineSupervisorPathTest, TheEngineBesideTheLauncherOrInTheBuildTree) {
  TempFolder root;
  const fs::path launcher = root.path() / "launcher";
  fs::create_directories(launcher);
  fs::create_directories(root.path() / "engine");
  fs::create_directories(root.path() / "opt");
  EXPECT_EQ(EngineSupervisor::EngineBeside(launcher), launcher / "OrvexCoreEngine") << "nothing built yet";
  WriteWholeFile((root.path() / "engine" / "OrvexCoreEngine").string(), "");
  EXPECT_EQ(EngineSupervisor::EngineBeside(launcher), root.path() / "engine" / "OrvexCoreEngine");
  EXPECT_EQ(EngineSupervisor::EngineBeside(root.path() / "opt"), root.path() / "opt" / "OrvexCoreEngine")
      << "only a build tree's launcher folder looks beside";
  WriteWholeFile((launcher / "OrvexCoreEngine").string(), "");
  EXPECT_EQ(EngineSupervisor::EngineBeside(launcher), launcher / "OrvexCoreEngine") << "the one beside comes first";
}

TEST_F(SupervisorTest, TheLogRotatesOnlyAboveTwentyMebibytes) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  for (const Case c : {Case{20971520, false}, Case{20971521, true}}) {
    SCOPED_TRACE(c.size);
    const fs::path logs = root_.path() / "state" / "OrvexCore";
    fs::create_directories(logs);
    WriteWholeFile((logs / "engine.1.log").string(), "older");
    { std::ofstream(logs / "engine.log", std::ios::trunc) << "x"; }
    fs::resize_file(logs / "engine.log", c.size);
    engine_.hold(true);
    FakeMainLoopTimers timers;
    EngineSupervisor supervisor(timers, Settings());
    Start(supervisor);
    EXPECT_EQ(fs::file_size(logs / "engine.1.log") == c.size, c.rotated);
    EXPECT_EQ(fs::file_size(logs / "engine.log") < c.size, c.rotated);
    supervisor.shutdown();
  }
}

// An engine that answers once a crash's delay is over (another launcher's on
// the data folder, which the crashed one could not take) is watched, not
// joined by one more engine that would end at once.
TEST_F(SupervisorTest, AnEngineAnsweringWhenTheCrashDelayIsOverIsWatchedNotJoined) {
  EngineSupervisor supervisor(timers_, Settings());
  Start(supervisor);
  ASSERT_TRUE(WaitForState(supervisor, State::failed("exited with code 1, retrying in 2 s"))) << supervisor.label();
  testing::HttpsStandIn panel(panel_port_);
  timers_.advance(2s);
  ASSERT_TRUE(WaitForState(supervisor, State::alreadyRunning())) << supervisor.label();
  EXPECT_EQ(engine_.launches().size(), 1U);
  EXPECT_TRUE(supervisor.panelAnswers());
  EXPECT_NE(Log().find("=== Another OrvexCore engine answers, so none is started: the launcher watches it ===\n"),
            std::string::npos)
      << Log();
  panel.stop();
  timers_.advance(3s);
  ASSERT_TRUE(WaitForState(supervisor, State::stopped()));
  timers_.advance(120s);
  PumpUntil([] { return false; }, 50ms);
  EXPECT_EQ(engine_.launches().size(), 1U) << "nothing is started once the watched engine has gone";
}

TEST_F(SupervisorTest, AnEngineAlreadyAnsweringIsWatchedNotStarted) {
  testing::HttpsStandIn panel(panel_port_);
  EngineSupervisor supervisor(timers_, Settings());
  supervisor.start();
  ASSERT_TRUE(WaitForState(supervisor, State::alreadyRunning()));
  EXPECT_EQ(supervisor.label(), "Connected to an OrvexCore that was already running");
  timers_.advance(3s);
  PumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(supervisor.state(), State::alreadyRunning());
  panel.stop();
  timers_.advance(3s);
  ASSERT_TRUE(WaitForState(supervisor, State::stopped()));
  timers_.advance(30s);
  PumpUntil([] { return false; }, 50ms);
  EXPECT_TRUE(engine_.launches().empty());
}

}  // namespace
}  // namespace orvex::launcher
