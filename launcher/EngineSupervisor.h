#pragma once

// The heart of the launcher: starts the engine program as a child process
// (or attaches to an engine that already answers on the panel port), sends
// its output and the launcher's notes to "engine.log", gives it the panel
// certificate, watches its exit and, every 3 s, its panel and its gRPC API
// on the local socket, restarts it (at once when it asks with exit code 75,
// or when its API, having answered, misses three probes in a row; after a
// growing delay when it crashed), installs an update it staged (exit code
// 76) and stops it.
// Everything runs on the GLib main loop; one observable state for the menu.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ApiProbe.h"
#include "config/WebPanelConfigData.h"
#include "LocalCertificate.h"
#include "MainLoopTimers.h"
#include "PanelProbe.h"
#include "StagedUpdate.h"

namespace orvex::launcher {

class EngineSupervisor {
 public:
  class State {
   public:
    enum class Kind { failed, stopped, starting, running, restarting, alreadyRunning };

    static State failed(std::string message) { return State(Kind::failed, std::move(message)); }
    static State stopped() { return State(Kind::stopped); }
    static State starting() { return State(Kind::starting); }
    static State running() { return State(Kind::running); }
    static State restarting() { return State(Kind::restarting); }
    static State alreadyRunning() { return State(Kind::alreadyRunning); }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // The text the menu shows.
    std::string label() const;
    bool operator==(const State&) const = default;

   private:
    explicit State(Kind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
  };

  // How often the panel certificate handed to a running engine is looked at:
  // a pair that falls due (800 days old, or no longer valid 25 days on) is
  // made again while the engine runs, which takes it up from the files.
  static constexpr std::chrono::hours kCertificateCheckPeriod{1};

  struct Settings {
    std::filesystem::path storageFolder;   // the engine's data folder and working directory
    std::filesystem::path logFolder;       // "engine.log" and "engine.1.log"
    std::filesystem::path engineProgram;   // the program started, without arguments
    std::string version;                   // the launcher's own
    LocalCertificate::Machine certificate;
    StagedUpdate::Setup update;
    PanelProbe::Timeouts probe;
    // How often the certificate of the running engine is looked at.
    std::chrono::milliseconds certificateCheck{kCertificateCheckPeriod};
    // Asked for once the update script runs: the application quits.
    std::function<void()> quitApplication;
    // Shows a file or folder with the desktop's default handler.
    std::function<void(const std::filesystem::path&)> show;

    // The launcher's own: the XDG folders, ORVEX_ENGINE_PATH or the engine
    // beside the launcher, xdg-open.
    static Settings standard();
  };

  // The engine program of a launcher in folder: "OrvexCoreEngine" beside it,
  // or in a build tree (folder "launcher") the one in "../engine/".
  static std::filesystem::path EngineBeside(const std::filesystem::path& folder);

  // Engine exit codes with a meaning of their own.
  static constexpr int kExitRestart = 75;
  static constexpr int kExitForUpdate = 76;
  static constexpr std::chrono::milliseconds kHealthPeriod{3000};
  static constexpr std::chrono::seconds kLongestBackOff{60};
  // A run this long clears the crash count.
  static constexpr std::chrono::seconds kHealthyRun{60};
  // Relaunches at once (exit codes 75 and 76, or an exit while a restart is
  // under way) in a row before the panel answered: past them every exit
  // counts as a crash and backs off, until the panel answers, so an engine
  // that ends at every start is not relaunched in a tight loop.
  static constexpr int kRelaunchesAtOnce = 3;
  // API probes missed in a row, after the API answered once, before the
  // engine is restarted (SIGTERM, SIGKILL after kQuitWait, as for a stop or
  // a restart from the menu).
  static constexpr int kApiMissesBeforeRestart = 3;
  static constexpr std::chrono::seconds kQuitWait{10};
  static constexpr std::chrono::milliseconds kQuitWaitSlice{100};
  static constexpr std::uintmax_t kLogRotateBytes = 20971520;

  EngineSupervisor(MainLoopTimers& timers, Settings settings);
  ~EngineSupervisor();
  EngineSupervisor(const EngineSupervisor&) = delete;
  EngineSupervisor& operator=(const EngineSupervisor&) = delete;

  const State& state() const { return state_; }
  std::string label() const { return state_.label(); }
  const std::string& version() const { return settings_.version; }
  // Called after every change of the state, and of panelServed.
  void observe(std::function<void()> observer) { observers_.push_back(std::move(observer)); }

  // Also after stop while the engine has not ended yet: it is started again
  // once it has.
  void start();
  void stop();
  void restart();
  // Before the launcher quits: stops the engine, waiting at most 10 s
  // (serving the main loop meanwhile), then kills it. From then on (and once
  // a staged update's script waits for the launcher to quit) start and
  // restart do nothing: the menu, still served while the engine ends, starts
  // no engine that the quit would then kill.
  void shutdown();

  // Read afresh from "web_panel.ini" at every use.
  int panelPort() const;
  // Whether the engine serves its browser panel ("enabled" of "web_panel.ini").
  bool panelServed() const;
  // Whether the panel of the engine shown answered the last probe: the
  // observers are told when that changes, the state unchanged (an engine
  // running with its panel turned off, or not yet served, has none to open),
  // so that the menu offers the panel only while there is one to open.
  bool panelAnswers() const { return panelAnswers_; }
  // The address the panel is probed at: 127.0.0.1, or the one address the
  // panel is bound to ("bind_address").
  std::string panelHost() const;
  // Opens the panel where it listens: "localhost", or its bound address.
  std::string panelURL() const;
  void showLogs();
  void showConfigFolder();

  // The port a "web_panel.ini" text gives.
  static int panelPortFrom(std::string_view text);

  // The engine process started by this supervisor (0 when none).
  pid_t enginePid() const { return process_ ? process_->pid : 0; }
  std::int64_t crashCount() const { return crashCount_; }
  const Settings& settings() const { return settings_; }

 private:
  struct Process {
    pid_t pid = 0;
    unsigned watch = 0;  // the GLib child watch
    bool exited = false;
    // Asked to end (by stop, restart or a restart for its API): what its
    // panel and API answer from then on says nothing of the engine to come.
    bool ending = false;
  };

  // "web_panel.ini" as the engine reads it, afresh.
  WebPanelConfigData panelSettings() const;
  static std::string panelHostOf(const WebPanelConfigData& panel);
  void setState(State state);
  void notifyObservers();
  // What a probe round found of the panel: observers are told of a change.
  void notePanelAnswers(bool answers);
  void startHealthChecks();
  void checkHealth();
  // Whether an engine answers, whichever this supervisor started: on the
  // panel's port (unless its panel is turned off), and on the storage
  // folder's API socket; one answer with both, once both came.
  void probeEngine(std::function<void(bool panel, bool api)> answer);
  void launch();
  // Makes the storage and log folders; false, with the failed state naming
  // the folder, when one cannot be made.
  bool makeFolders();
  void rotateLogIfNeeded();
  // The hourly look at the panel certificate of the engine running.
  void startCertificateChecks();
  void renewCertificate();
  // The relaunch once a crash's delay is over: none when an engine answers
  // by then, which is watched instead.
  void relaunchUnlessAnswered();
  // Drops a relaunch waiting out a crash's delay.
  void cancelBackOff();
  void engineExited(pid_t pid, int wait_status);
  void apiProbed(pid_t pid, bool up);
  // What a probe of the engine started last tells: up, it runs (the crash
  // count and a restart under way cleared); down while it ran, it starts.
  void engineSeen(bool up);
  void terminateEngine(bool wait);
  // Asks the engine to end (SIGTERM), and kills it (SIGKILL) when it has not
  // ended kQuitWait later: a stop or restart never waits on it for good.
  void endEngine(pid_t pid);
  void applyStagedUpdate();
  void appendLog(const std::string& note);
  // A note of a staged install: in the log, and in the updates folder's
  // "install.log" (begun anew by the first note of an install), the file the
  // engine names when its next start finds that the update did not complete.
  void noteInstall(const std::string& note, bool first);
  std::filesystem::path logFile() const { return settings_.logFolder / "engine.log"; }
  static void childExited(int pid, int wait_status, void* data);

  MainLoopTimers& timers_;
  Settings settings_;
  State state_ = State::stopped();
  std::optional<Process> process_;
  bool stopRequested_ = false;
  // The launcher is quitting (shutdown, or an update's script waits for it).
  bool quitting_ = false;
  // A restart under way: set by restart() and by the exit codes 75 and 76,
  // cleared once the probe sees the panel (or by start). While set, an exit
  // is relaunched at once and not counted as a crash.
  bool restartUnderWay_ = false;
  std::int64_t crashCount_ = 0;
  // Relaunches at once since the panel last answered, a healthy run or a
  // start or restart asked by the user.
  int relaunchesAtOnce_ = 0;
  MainLoopTimers::Clock::time_point startedAt_;
  std::optional<MainLoopTimers::TimerId> healthTimer_;
  std::optional<MainLoopTimers::TimerId> backOffTimer_;
  std::optional<MainLoopTimers::TimerId> killTimer_;
  std::optional<MainLoopTimers::TimerId> certificateTimer_;
  // Of the engine process running: whether its API answered a probe, and
  // the probes it missed in a row since. An engine whose API never answered
  // (no local socket, or still starting) is judged by its panel alone.
  bool apiAnswered_ = false;
  int apiMisses_ = 0;
  PanelProbe probe_;
  // Whether the panel answered the last probe round.
  bool panelAnswers_ = false;
  std::vector<std::function<void()>> observers_;
};

}  // namespace orvex::launcher
