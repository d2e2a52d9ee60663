#include "EngineSupervisor.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "LauncherPaths.h"
#include "config/IniConfig.h"
#include "config/WebPanelConfigSchema.h"
#include "ProgramRun.h"
#include "update/UpdateInstaller.h"

#ifndef ORVEX_LAUNCHER_VERSION
#define ORVEX_LAUNCHER_VERSION "dev"
#endif

namespace orvex::launcher {
namespace fs = std::filesystem;

namespace {

// Slices served after a kill 9 for the exit to be reaped; the signal cannot
// be ignored, so this is only a bound against a process stuck in the kernel.
constexpr int kReapSlices = 50;

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// A log of the launcher's opened to be written. Only a regular file: a FIFO
// or a device put where the log goes would otherwise hold the launcher's
// main loop in open() or write() until something read it. -1 and why when
// it cannot be opened.
int OpenLogFile(const fs::path& file, int flags, std::string* why = nullptr) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | flags, 0644);
  struct stat info {};
  if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // The engine writes its output through it as well: blocking, as usual.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  const int failed = fd < 0 ? errno : 0;
  if (fd >= 0) ::close(fd);
  // A FIFO no one reads refuses a writer that does not wait: ENXIO.
  if (why) *why = file.string() + ": " + (failed != 0 && failed != ENXIO ? std::strerror(failed) : "not a regular file");
  return -1;
}

// The current time as "YYYY-MM-DD hh:mm:ss +0000".
std::string UtcNowText() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
  return text;
}

void ShowWithDesktop(const fs::path& path) {
  ProgramStart start;
  start.program = "/usr/bin/xdg-open";
  start.arguments = {path.string()};
  start.detached = true;
  (void)StartProgram(start);
}

}  // namespace

std::string EngineSupervisor::State::label() const {
  switch (kind_) {
    case Kind::failed:
      return "Engine stopped: " + message_;
    case Kind::stopped:
      return "Engine stopped";
    case Kind::starting:
      return "Engine starting\u2026";
    case Kind::running:
      return "Engine running";
    case Kind::restarting:
      return "Engine restarting\u2026";
    case Kind::alreadyRunning:
      return "Connected to an OrvexCore that was already running";
  }
  return {};
}

fs::path EngineSupervisor::EngineBeside(const fs::path& folder) {
  const fs::path installed = folder / "OrvexCoreEngine";
  // A build tree: the launcher in "launcher/", the engine in "engine/".
  const fs::path built = folder.parent_path() / "engine" / "OrvexCoreEngine";
  std::error_code error;
  if (!fs::exists(installed, error) && folder.filename() == "launcher" && fs::exists(built, error)) return built;
  return installed;
}

EngineSupervisor::Settings EngineSupervisor::Settings::standard() {
  Settings settings;
  settings.storageFolder = DefaultStorageFolder();
  settings.logFolder = DefaultLogFolder();
  const char* engine = std::getenv("ORVEX_ENGINE_PATH");
  settings.engineProgram = engine != nullptr ? fs::path(engine) : EngineBeside(ApplicationFolder());
  settings.version = ORVEX_LAUNCHER_VERSION;
  settings.show = &ShowWithDesktop;
  return settings;
}

EngineSupervisor::EngineSupervisor(MainLoopTimers& timers, Settings settings)
    : timers_(timers), settings_(std::move(settings)), startedAt_(timers.now()), probe_(settings_.probe) {
  if (settings_.version.empty()) settings_.version = "dev";
}

EngineSupervisor::~EngineSupervisor() {
  if (healthTimer_) timers_.cancel(*healthTimer_);
  if (backOffTimer_) timers_.cancel(*backOffTimer_);
  if (killTimer_) timers_.cancel(*killTimer_);
  if (certificateTimer_) timers_.cancel(*certificateTimer_);
  // The application ends with the supervisor; an engine it still holds goes
  // with it rather than running on unsupervised.
  if (process_) {
    g_source_remove(process_->watch);
    if (!process_->exited) ::kill(process_->pid, SIGKILL);
    ::waitpid(process_->pid, nullptr, 0);
  }
}

void EngineSupervisor::setState(State state) {
  if (state == state_) return;
  state_ = std::move(state);
  notifyObservers();
}

void EngineSupervisor::notifyObservers() {
  for (const auto& observer : observers_) observer();
}

void EngineSupervisor::notePanelAnswers(bool answers) {
  if (answers == panelAnswers_) return;
  panelAnswers_ = answers;
  notifyObservers();
}

// The port is judged by the engine's own reader of "web_panel.ini" (its
// lines, sections, comments and number rules), so the launcher probes where the
// engine serves: a reading of its own took "web_port = 9443 ; moved" for
// 8443 while the engine served 9443, and so never saw the panel come up.
int EngineSupervisor::panelPortFrom(std::string_view text) {
  config::ParseReport report;
  return WebPanelConfigSchema::parseDocument(ini::IniDocument::Parse(text), WebPanelConfigData{}, report).web_port;
}

WebPanelConfigData EngineSupervisor::panelSettings() const {
  // Read as the engine reads its settings files: a regular file of bounded
  // size, else the engine's defaults.
  const auto file = config::readIniFile(settings_.storageFolder / "web_panel.ini");
  if (!file) return WebPanelConfigData{};
  config::ParseReport report;
  return WebPanelConfigSchema::parseDocument(file->document, WebPanelConfigData{}, report);
}

int EngineSupervisor::panelPort() const { return panelSettings().web_port; }

bool EngineSupervisor::panelServed() const { return panelSettings().enabled; }

// A panel bound to one address ("bind_address", which the API and the panel
// change too) listens there alone: probed at 127.0.0.1 it never answered, so
// its engine showed as starting for as long as it ran, and another launcher
// on the data folder started a second engine beside it.
std::string EngineSupervisor::panelHostOf(const WebPanelConfigData& panel) {
  return panel.bind_address.isUnspecified() ? PanelProbe::kLoopback : panel.bind_address.toString();
}

std::string EngineSupervisor::panelHost() const { return panelHostOf(panelSettings()); }

std::string EngineSupervisor::panelURL() const {
  const WebPanelConfigData panel = panelSettings();
  const std::string host = panel.bind_address.isUnspecified() ? "localhost" : panel.bind_address.toUriHost();
  return "https://" + host + ":" + std::to_string(panel.web_port) + "/";
}

void EngineSupervisor::start() {
  // The menu stays live while the launcher waits for its engine to end at
  // quit: a Start chosen then started the ending engine again once it had
  // ended, and the quit killed that new engine with SIGKILL at its deadline.
  if (quitting_) return;
  if (process_) {
    // An engine asked to stop that has not ended yet: the start follows its
    // end, at once, as a restart does (else the menu's Start, offered again
    // as soon as Stop was chosen, did nothing).
    if (stopRequested_) {
      stopRequested_ = false;
      restartUnderWay_ = true;
      relaunchesAtOnce_ = 0;
      setState(State::restarting());
      startHealthChecks();
    }
    return;
  }
  // A relaunch still waiting out a crash's delay is this start's now: left
  // pending, it would start a second engine beside one this start attached to.
  cancelBackOff();
  stopRequested_ = false;
  restartUnderWay_ = false;
  relaunchesAtOnce_ = 0;
  // A data folder that cannot be made holds no engine: probed first, the
  // defaults' panel port found another engine (one of another folder on
  // 8443) and the launcher showed that one as its engine, already running.
  if (!makeFolders()) return;
  setState(State::starting());
  startHealthChecks();
  probeEngine([this](bool panel, bool api) {
    if (stopRequested_ || process_) return;
    if (panel || api) {
      notePanelAnswers(panel);
      setState(State::alreadyRunning());
    } else {
      launch();
    }
  });
}

void EngineSupervisor::probeEngine(std::function<void(bool panel, bool api)> answer) {
  // Whichever answers tells that an engine runs: an engine with its panel
  // turned off answers on no port, and one whose panel cannot serve (its
  // port held by another program) only on its API. Judged by its panel
  // alone, the first was taken for none and a second engine was started
  // beside it, which left the data folder to the first at once and was
  // relaunched as a crash for good; the second showed as starting for as
  // long as it ran.
  struct Round {
    int left = 0;
    bool panel = false;
    bool api = false;
    std::function<void(bool, bool)> answer;
  };
  const WebPanelConfigData panel = panelSettings();
  auto round = std::make_shared<Round>();
  round->left = panel.enabled ? 2 : 1;
  round->answer = std::move(answer);
  // Both answers arrive on the main context, one after the other.
  const auto finish = [round] {
    if (--round->left == 0) round->answer(round->panel, round->api);
  };
  if (panel.enabled)
    probe_.check(panelHostOf(panel), panel.web_port, [round, finish](bool up) {
      round->panel = up;
      finish();
    });
  probe_.check([socket = settings_.storageFolder / "grpc.sock",
                deadline = settings_.probe.request] { return ApiProbe::probe(socket, deadline); },
               [round, finish](bool up) {
                 round->api = up;
                 finish();
               });
}

void EngineSupervisor::startHealthChecks() {
  if (healthTimer_) timers_.cancel(*healthTimer_);
  healthTimer_ = timers_.every(kHealthPeriod, [this] { checkHealth(); });
}

void EngineSupervisor::checkHealth() {
  if (!process_) {
    if (state_.kind() != State::Kind::alreadyRunning) return;
    probeEngine([this](bool panel, bool api) {
      if (process_ || state_.kind() != State::Kind::alreadyRunning) return;
      notePanelAnswers(panel);
      if (!panel && !api) setState(State::stopped());
    });
    return;
  }
  const pid_t pid = process_->pid;
  // An answer about an engine since asked to end, or replaced, is dropped:
  // the old engine's panel, still up while it shuts down, took a restart
  // for done (an exit then counted as a crash) and showed a stopped engine
  // as running.
  const auto current = [this, pid] { return process_ && process_->pid == pid && !process_->ending; };
  probeEngine([this, pid, current](bool panel, bool api) {
    if (!current()) return;
    apiProbed(pid, api);
    // The API's misses may have restarted it.
    if (!current()) return;
    notePanelAnswers(panel);
    engineSeen(panel || api);
  });
}

void EngineSupervisor::engineSeen(bool up) {
  if (up && state_.kind() != State::Kind::running) {
    crashCount_ = 0;
    restartUnderWay_ = false;
    relaunchesAtOnce_ = 0;
    setState(State::running());
  } else if (!up && state_.kind() == State::Kind::running) {
    setState(State::starting());
  }
}

void EngineSupervisor::apiProbed(pid_t pid, bool up) {
  if (!process_ || process_->pid != pid || process_->exited || process_->ending || stopRequested_) return;
  if (up) {
    apiAnswered_ = true;
    apiMisses_ = 0;
    return;
  }
  if (!apiAnswered_ || ++apiMisses_ < kApiMissesBeforeRestart) return;
  appendLog("The engine's API did not answer " + std::to_string(kApiMissesBeforeRestart) +
            " probes in a row, so the engine is restarted");
  apiAnswered_ = false;
  apiMisses_ = 0;
  restartUnderWay_ = true;
  setState(State::restarting());
  endEngine(pid);
}

void EngineSupervisor::endEngine(pid_t pid) {
  if (process_ && process_->pid == pid) process_->ending = true;
  ::kill(pid, SIGTERM);
  // An engine too far gone to end by itself is killed.
  if (killTimer_) timers_.cancel(*killTimer_);
  killTimer_ = timers_.after(kQuitWait, [this, pid] {
    killTimer_.reset();
    if (process_ && process_->pid == pid && !process_->exited) {
      appendLog("The engine had not ended " + std::to_string(kQuitWait.count()) +
                " s after it was asked to, so it is killed");
      ::kill(pid, SIGKILL);
    }
  });
}

void EngineSupervisor::rotateLogIfNeeded() {
  std::error_code error;
  const auto size = fs::file_size(logFile(), error);
  if (error || size <= kLogRotateBytes) return;
  const fs::path older = settings_.logFolder / "engine.1.log";
  fs::remove(older, error);
  fs::rename(logFile(), older, error);
}

bool EngineSupervisor::makeFolders() {
  std::error_code error;
  // The folder named: the system's text alone ("Not a directory") left the
  // user to guess which of the two it was.
  for (const fs::path& folder : {settings_.storageFolder, settings_.logFolder}) {
    fs::create_directories(folder, error);
    if (error) {
      setState(State::failed("could not create " + folder.string() + ": " + error.message()));
      return false;
    }
  }
  return true;
}

void EngineSupervisor::launch() {
  // Made again: either may have gone while the probe ran.
  if (!makeFolders()) return;
  rotateLogIfNeeded();
  std::error_code error;
  std::string why;
  const int log = OpenLogFile(logFile(), O_APPEND | O_CREAT, &why);
  if (log < 0) {
    setState(State::failed(why));
    return;
  }
  WriteAll(log, "\n=== OrvexCore launcher " + settings_.version + " starting engine at " + UtcNowText() + " ===\n");

  ProgramStart start;
  start.program = settings_.engineProgram.string();
  start.working_folder = settings_.storageFolder.string();
  start.environment = OwnEnvironment();
  SetVariable(*start.environment, "ORVEX_LAUNCHER", "1");
  // An engine under a launcher that could not put a new application folder
  // in place (a user's launcher in the package's /opt/orvexcore) took the
  // upload, stopped for the install, and came back saying the update did not
  // complete: it is told beforehand, and takes no update.
  if (const auto refusal = StagedUpdate::replaceRefusal(StagedUpdate::applicationOf(settings_.update)))
    SetVariable(*start.environment, orvex::update::kLauncherCannotUpdateVariable, *refusal);
  else
    RemoveVariable(*start.environment, orvex::update::kLauncherCannotUpdateVariable);
  // The speech library installed beside the engine (as the system service
  // names it), unless the launcher's own environment names one.
  if (const char* speech = std::getenv("ORVEX_SHERPA_ONNX_LIBRARY"); speech == nullptr || *speech == '\0') {
    const fs::path beside = settings_.engineProgram.parent_path() / "lib" / "libsherpa-onnx-c-api.so";
    if (fs::is_regular_file(beside, error)) SetVariable(*start.environment, "ORVEX_SHERPA_ONNX_LIBRARY", beside.string());
  }
  const auto certificate = LocalCertificate::ensure(settings_.storageFolder, log, settings_.certificate);
  if (certificate) {
    SetVariable(*start.environment, "ORVEX_WEB_CERT_FILE", certificate->certificate.string());
    SetVariable(*start.environment, "ORVEX_WEB_KEY_FILE", certificate->privateKey.string());
  }
  start.output = log;
  start.error = log;
  const auto started = StartProgram(start);
  if (!started) WriteAll(log, "=== The engine could not be started: " + started.error() + " ===\n");
  ::close(log);
  if (!started) {
    setState(State::failed(started.error()));
    return;
  }
  Process process;
  process.pid = *started;
  process.watch = g_child_watch_add(process.pid, &EngineSupervisor::childExited, this);
  process_ = process;
  apiAnswered_ = false;
  apiMisses_ = 0;
  notePanelAnswers(false);
  startedAt_ = timers_.now();
  if (certificate) {
    startCertificateChecks();
  } else if (certificateTimer_) {
    timers_.cancel(*certificateTimer_);
    certificateTimer_.reset();
  }
  if (state_.kind() != State::Kind::restarting) setState(State::starting());
}

// Looked at only at a launch, the pair lapsed under an engine that ran on for
// the 25 days left after its 800: browsers then refused the panel until the
// engine was started again. The engine's certificate store watches the two
// files it was given and its panel takes a new pair up while it runs.
void EngineSupervisor::startCertificateChecks() {
  if (certificateTimer_) timers_.cancel(*certificateTimer_);
  certificateTimer_ = timers_.every(settings_.certificateCheck, [this] { renewCertificate(); });
}

void EngineSupervisor::renewCertificate() {
  if (!process_ || process_->exited || process_->ending) return;
  // Only a pair falling due: one made for names the machine no longer has
  // is made again at the next launch, as before, not under the browsers
  // that accepted it while the engine runs.
  if (!LocalCertificate::due(settings_.storageFolder)) return;
  const int log = OpenLogFile(logFile(), O_APPEND);
  (void)LocalCertificate::ensure(settings_.storageFolder, log, settings_.certificate, true);
  if (log >= 0) ::close(log);
}

void EngineSupervisor::childExited(int pid, int wait_status, void* data) {
  static_cast<EngineSupervisor*>(data)->engineExited(pid, wait_status);
}

void EngineSupervisor::engineExited(pid_t pid, int wait_status) {
  if (!process_ || process_->pid != pid) return;
  process_.reset();
  // The engine a kill was waiting for has ended.
  if (killTimer_) timers_.cancel(*killTimer_);
  killTimer_.reset();
  const bool underWay = restartUnderWay_;
  restartUnderWay_ = false;
  if (stopRequested_) {
    setState(State::stopped());
    return;
  }
  const bool normal = WIFEXITED(wait_status);
  const int status = normal ? WEXITSTATUS(wait_status) : WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : -1;
  if (timers_.now() - startedAt_ > kHealthyRun) relaunchesAtOnce_ = 0;
  // An engine that asks for a restart, or ends while one is under way, is
  // relaunched at once, a few times in a row; past that, until its panel
  // answers, every exit is a crash with the growing delay.
  const bool atOnce = (normal && (status == kExitRestart || status == kExitForUpdate)) ||
                      (underWay && state_.kind() == State::Kind::restarting);
  if (atOnce && relaunchesAtOnce_ < kRelaunchesAtOnce) {
    ++relaunchesAtOnce_;
    restartUnderWay_ = true;
    setState(State::restarting());
    if (normal && status == kExitRestart) {
      crashCount_ = 0;
      launch();
    } else if (normal && status == kExitForUpdate) {
      crashCount_ = 0;
      applyStagedUpdate();
    } else {
      // Until the new engine has answered a probe, the restart is still
      // under way: an exit before that is not a crash.
      launch();
    }
    return;
  }
  if (atOnce && relaunchesAtOnce_ == kRelaunchesAtOnce) {
    // Noted once; every later exit backs off longer until the panel answers.
    ++relaunchesAtOnce_;
    appendLog("The engine ended " + std::to_string(kRelaunchesAtOnce + 1) +
              " times in a row before its panel answered, so it is relaunched after the crash delay");
  }
  if (timers_.now() - startedAt_ > kHealthyRun) crashCount_ = 0;
  ++crashCount_;
  // min(2^n, 60): 2, 4, 8, 16, 32, then 60 for every later crash.
  const std::int64_t delay = crashCount_ >= 6 ? kLongestBackOff.count()
                                              : std::min<std::int64_t>(std::int64_t{1} << crashCount_,
                                                                       kLongestBackOff.count());
  const std::string why = "exited with code " + std::to_string(status) + ", retrying in " + std::to_string(delay) + " s";
  appendLog("The engine " + why);
  setState(State::failed(why));
  if (backOffTimer_) timers_.cancel(*backOffTimer_);
  backOffTimer_ = timers_.after(std::chrono::seconds(delay), [this] {
    backOffTimer_.reset();
    if (stopRequested_ || process_) return;
    setState(State::restarting());
    relaunchUnlessAnswered();
  });
}

// Probed first, as at a start: an engine that came up on the data folder
// meanwhile (another launcher's, started with this one at login, or one
// started by hand) holds it, and every engine relaunched beside it exited at
// once, so the launcher showed "Engine stopped: exited with code 1, retrying
// in 60 s" while an engine ran, and relaunched one every minute for good.
void EngineSupervisor::relaunchUnlessAnswered() {
  probeEngine([this](bool panel, bool api) {
    // A start, stop or restart chosen meanwhile has taken over.
    if (stopRequested_ || process_ || backOffTimer_ || state_.kind() != State::Kind::restarting) return;
    if (panel || api) {
      appendLog("Another OrvexCore engine answers, so none is started: the launcher watches it");
      notePanelAnswers(panel);
      setState(State::alreadyRunning());
      return;
    }
    launch();
  });
}

void EngineSupervisor::cancelBackOff() {
  if (backOffTimer_) timers_.cancel(*backOffTimer_);
  backOffTimer_.reset();
}

void EngineSupervisor::stop() {
  stopRequested_ = true;
  cancelBackOff();
  if (process_) endEngine(process_->pid);
  setState(State::stopped());
}

void EngineSupervisor::restart() {
  if (quitting_) return;
  if (!process_) {
    start();
    return;
  }
  restartUnderWay_ = true;
  relaunchesAtOnce_ = 0;
  setState(State::restarting());
  endEngine(process_->pid);
}

void EngineSupervisor::shutdown() {
  quitting_ = true;
  stopRequested_ = true;
  if (healthTimer_) timers_.cancel(*healthTimer_);
  healthTimer_.reset();
  cancelBackOff();
  if (killTimer_) timers_.cancel(*killTimer_);
  killTimer_.reset();
  if (certificateTimer_) timers_.cancel(*certificateTimer_);
  certificateTimer_.reset();
  terminateEngine(true);
}

void EngineSupervisor::terminateEngine(bool wait) {
  if (!process_) return;
  ::kill(process_->pid, SIGTERM);
  if (!wait) return;
  const auto deadline = timers_.now() + kQuitWait;
  while (process_ && timers_.now() < deadline) timers_.serve(kQuitWaitSlice);
  if (!process_) return;
  // Noted as a stop's or a restart's kill is: whatever the engine had not
  // saved is lost, and the log told nothing of it.
  appendLog("The engine had not ended " + std::to_string(kQuitWait.count()) +
            " s after it was asked to, so it is killed");
  ::kill(process_->pid, SIGKILL);
  // The exit is reaped by its child watch, so that no zombie is left.
  for (int slice = 0; process_ && slice < kReapSlices; ++slice) timers_.serve(kQuitWaitSlice);
  if (process_) {
    g_source_remove(process_->watch);
    ::waitpid(process_->pid, nullptr, 0);
    process_.reset();
    setState(State::stopped());
  }
}

void EngineSupervisor::appendLog(const std::string& note) {
  const int log = OpenLogFile(logFile(), O_APPEND);
  if (log < 0) return;
  WriteAll(log, "=== " + note + " ===\n");
  ::close(log);
}

void EngineSupervisor::noteInstall(const std::string& note, bool first) {
  appendLog(note);
  const fs::path file = settings_.storageFolder / "updates" / "install.log";
  const int log = OpenLogFile(file, O_CREAT | O_NOFOLLOW | (first ? O_TRUNC : O_APPEND));
  if (log < 0) return;
  WriteAll(log, "=== " + note + " ===\n");
  ::close(log);
}

void EngineSupervisor::applyStagedUpdate() {
  const auto pending = StagedUpdate::readPending(settings_.storageFolder / "updates" / "pending.json");
  if (!pending) {
    noteInstall("The engine asked for an update, but no staged package was found", true);
    launch();
    return;
  }
  noteInstall("Installing OrvexCore " + pending->version + " from " + pending->package, true);
  StagedUpdate::Setup setup = settings_.update;
  if (setup.updates.empty()) setup.updates = settings_.storageFolder / "updates";
  if (const auto reason = StagedUpdate::prepareInstall(*pending, setup)) {
    noteInstall("The update to " + pending->version + " was not installed: " + *reason, false);
    launch();
    return;
  }
  stopRequested_ = true;
  // The script waits for the launcher to quit: no engine is started meanwhile.
  quitting_ = true;
  if (settings_.quitApplication) settings_.quitApplication();
}

void EngineSupervisor::showLogs() {
  if (!settings_.show) return;
  std::error_code error;
  settings_.show(fs::exists(logFile(), error) ? logFile() : settings_.logFolder);
}

void EngineSupervisor::showConfigFolder() {
  std::error_code error;
  fs::create_directories(settings_.storageFolder, error);
  if (settings_.show) settings_.show(settings_.storageFolder);
}

}  // namespace orvex::launcher
