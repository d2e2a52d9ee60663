/*
 * Runs the two-step gate: Request checks the caller and the process, then parks a token in
 * pending_; Confirm repeats those checks, uses the token up, prepares a reset if one was asked
 * for, records the time and hands over to Schedule. RestartForCertificates joins the same path
 * without a token. mutex_ guards the pending tokens, the restart flag, the settings handle and the
 * replaceable environment; it is not recursive, so helpers that lock it must be called with it
 * free. The recorded time outlives the process and feeds the cooldown check in ProcessRefusal
 * after the restart.
 */
#include "auth/CoreRestart.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "config/StoredFileCondition.h"
#include "logging/EscapeForLog.h"
#include "logging/Log.h"
#include "system/DataFolder.h"
#include "system/OrvexCoreUtilities.h"
#include "system/RunState.h"
#include "system/StoredFile.h"

namespace orvex {
namespace {

// The restart is asked for this long after a confirmation, so that the
// confirming call has returned its answer.
constexpr auto kScheduleDelay = std::chrono::seconds(1);

// description opens a refusal, as in "restarting the core needs the admin role", so it has to read
// as the subject of a sentence. request_method names the call a client repeats after a failed
// confirmation.
struct ActionTexts {
  const char* description;
  const char* event_title;
  const char* request_method;
  const char* confirmation_title;
};

ActionTexts TextsOf(CoreRestart::Action action) {
  if (action == CoreRestart::Action::ResetToDefaults) {
    return {"resetting the core to defaults", "Core reset to defaults", "RequestResetToDefault",
            "Core resetting to defaults"};
  }
  return {"restarting the core", "Core restart", "RequestRestart", "Core restarting"};
}

// The recorded time: decimal digits that fit the 64 bits it is kept in, then
// one line feed. The check of the stored file and the read are this one
// parse, so that a file the check takes always reads as a time.
std::optional<int64_t> RecordedTime(std::string_view text) {
  // The shortest text taken is one digit and the line feed: "1700\n" reads as 1700, while "1700"
  // and a lone "\n" are refused.
  if (text.size() < 2 || text.back() != '\n') return std::nullopt;
  const std::string_view digits = text.substr(0, text.size() - 1);
  // from_chars would take a leading minus sign, so the digits are checked first; a number too
  // large for int64_t comes back as an error below.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string NameOf(const AuthPrincipal& principal) {
  return principal.name.empty() ? std::string("An anonymous caller") : principal.name;
}

std::string WithReason(const std::string& text, const std::string& reason) {
  return reason.empty() ? text : text + " (" + reason + ")";
}

// 16 bytes of the cryptographic random source as 32 lower-case hex digits;
// empty when the source fails.
std::string NewToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xA7 becomes "a7".
    token += kHex[b >> 4];
    token += kHex[b & 0xF];
  }
  return token;
}

}  // namespace

// Fills in the real environment. Each function has to be set here, since the methods below call
// them without testing for an empty one.
CoreRestart::CoreRestart() {
  environment_.unix_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  environment_.steady = [] { return std::chrono::steady_clock::now(); };
  environment_.auth_folder = [] { return std::filesystem::path(OrvexCoreUtilities::getOrvexFilePath("auth")); };
  environment_.restart_supported = [] { return ProcessRestartSupported(); };
  environment_.schedule = [] {
    // Answered as confirmed: a stop before the request below still restarts.
    PromiseProcessRestart();
    // The wait runs in a detached thread, so schedule returns at once and the confirming call can
    // answer meanwhile.
    std::thread([] {
      std::this_thread::sleep_for(kScheduleDelay);
      RequestProcessRestart();
    }).detach();
  };
  environment_.schedule_reset = [] { return datafolder::ScheduleReset(); };
}

CoreRestart& CoreRestart::Instance() {
  static CoreRestart instance;
  return instance;
}

void CoreRestart::SetEnvironmentForTesting(Environment environment) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (environment.unix_ms) environment_.unix_ms = std::move(environment.unix_ms);
  if (environment.steady) environment_.steady = std::move(environment.steady);
  if (environment.auth_folder) environment_.auth_folder = std::move(environment.auth_folder);
  if (environment.restart_supported) environment_.restart_supported = std::move(environment.restart_supported);
  if (environment.schedule) environment_.schedule = std::move(environment.schedule);
  if (environment.schedule_reset) environment_.schedule_reset = std::move(environment.schedule_reset);
  pending_.clear();
  restart_under_way_ = false;
}

void CoreRestart::UseConfig(ArcRwLock<SystemConfig> settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_ = std::move(settings);
}

// Copies the handle under mutex_ and reads the settings after releasing it, so a slow read can't
// hold up the gate.
SystemConfigData CoreRestart::Settings() const {
  std::optional<ArcRwLock<SystemConfig>> settings;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    settings = settings_;
  }
  if (!settings) return SystemConfigData::defaults();
  return settings->read()->data;
}

// Takes no lock, because ProcessRefusal and Request call it with mutex_ held; locking here would
// deadlock them. The same goes for SteadyNow.
int64_t CoreRestart::NowUnixMs() const { return environment_.unix_ms(); }
std::chrono::steady_clock::time_point CoreRestart::SteadyNow() const { return environment_.steady(); }

// Names the owner of a token and the caller whose waiting requests are counted. The prefixes keep
// a key id and a certificate serial with the same text apart. An empty result means a caller that
// can't be identified, which CallerRefusal turns away.
std::string CoreRestart::CallerKey(const AuthPrincipal& principal) {
  switch (principal.kind) {
    case AuthPrincipalKind::kApiKey: return "key:" + principal.id;
    case AuthPrincipalKind::kLocalSocket: return "local";
    case AuthPrincipalKind::kCertificate: return "certificate:" + principal.certificate_serial;
    default: return {};
  }
}

std::string CoreRestart::CallerRefusal(const AuthPrincipal& principal, const std::string& description) const {
  if (CallerKey(principal).empty() || principal.role != AuthRole::kAdmin) return description + " needs the admin role";
  // An admin on the local socket passes in any authentication mode; an admin key or certificate
  // passes just when the mode is Required.
  if (principal.kind == AuthPrincipalKind::kLocalSocket || GrpcAuth::Instance().mode() == AuthMode::Required) {
    return {};
  }
  return description + " needs authentication mode required (or the local socket), so the caller is known";
}

std::string CoreRestart::DataRefusal(const AuthPrincipal& principal) const {
  return CallerRefusal(principal, "reading or replacing the core's data folder");
}

// The caller is judged before the process, so one without the admin role is told nothing about a
// cooldown or a restart under way.
std::string CoreRestart::Refusal(const AuthPrincipal& principal, Action action) const {
  std::string refusal = CallerRefusal(principal, TextsOf(action).description);
  return refusal.empty() ? ProcessRefusal(action) : refusal;
}

std::filesystem::path CoreRestart::LastRestartPath() const {
  std::filesystem::path folder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    folder = environment_.auth_folder();
  }
  // An empty folder stays empty: joining the file name to it would give a path relative to the
  // working directory.
  return folder.empty() ? folder : folder / kLastRestartFile;
}

// Tells why the process can't restart now, or gives an empty text. What the environment and the
// flag say is copied in one locked block, and mutex_ is released before Settings and
// LastRestartPath, which lock it themselves.
std::string CoreRestart::ProcessRefusal(Action action) const {
  bool supported;
  bool under_way;
  int64_t now;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    supported = environment_.restart_supported();
    under_way = restart_under_way_;
    now = NowUnixMs();
  }
  if (!supported) {
    return std::string("this core can't restart itself (it runs as a Windows service), so ") +
           TextsOf(action).description + " isn't available here; restart the service";
  }
  // A confirmed restart has recorded its time but not happened yet: the
  // cooldown's "restarted 0 s ago" would not be true until it has.
  if (under_way) return "a restart is already under way";
  // A negative setting counts as 0, which switches the cooldown off, since any elapsed time of 0
  // or more then passes.
  int64_t cooldown_ms = std::max<int64_t>(0, Settings().restart_cooldown_s.count()) * 1000;
  int64_t last = 0;
  const auto path = LastRestartPath();
  if (!path.empty()) {
    // Written whole with its last good generation: a damaged time is never
    // read as a shorter (earlier) one.
    const StoredFile::Read stored = StoredFile::read(path.string(), [](std::string_view text) -> std::string {
      return RecordedTime(text) ? std::string() : std::string("is not a time in milliseconds on one line");
    });
    RaiseStoredFileCondition(stored, kStoredCondition, SystemEventManager::Category::kSystem,
                             "The time of the last restart");
    // With any other outcome last stays 0, a time in 1970, so an ordinary cooldown has long run
    // out and the restart is allowed.
    if (stored.outcome == StoredFile::Outcome::kGood || stored.outcome == StoredFile::Outcome::kRestored)
      last = RecordedTime(stored.content).value_or(0);
  }
  const int64_t elapsed = now - last;
  // A recorded time in the future, as after the clock was set back, gives a negative elapsed time
  // and is let through; otherwise the gate would stay shut until the clock caught up.
  if (elapsed < 0 || elapsed >= cooldown_ms) return {};
  // The time gone by is rounded down and the time left rounded up, so a client that waits as told
  // isn't early. With a cooldown of 60 s and 12345 ms gone, 47655 ms remain: "12 s ago; try again
  // in 48 s".
  const int64_t remaining_ms = cooldown_ms - elapsed;
  return "the core restarted " + std::to_string(elapsed / 1000) + " s ago; try again in " +
         std::to_string((remaining_ms + 999) / 1000) + " s";
}

// The callers here release mutex_ first, so the log and the event manager run outside the gate's
// lock.
void CoreRestart::Audit(SystemEventManager::Severity severity, const std::string& title, const std::string& detail) {
  LOG(WARNING) << "RestartCore: " << title << ": " << detail;
  SystemEventManager::Instance().Note(severity, SystemEventManager::Category::kSystem, title, detail);
}

void CoreRestart::Refused(const AuthPrincipal& principal, Action action, const std::string& refusal) const {
  Audit(SystemEventManager::Severity::kWarning, std::string(TextsOf(action).event_title) + " refused",
        NameOf(principal) + ": " + refusal);
}

// Stores the time from which ProcessRefusal counts the cooldown. A failed write is logged and
// doesn't stop the restart.
void CoreRestart::RecordRestart(int64_t unix_ms) const {
  std::filesystem::path folder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    folder = environment_.auth_folder();
  }
  if (folder.empty()) return;
  // A folder that can't be created needs no report of its own, because the write below then fails
  // and is logged.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  std::string error;
  // The line feed is part of the format: RecordedTime refuses a text without it.
  if (!StoredFile::write((folder / kLastRestartFile).string(), std::to_string(unix_ms) + "\n", false,
                         StoredFile::FileAccess::Default, &error))
    LOG(ERROR) << "RestartCore: could not record the restart: " << error;
}

CoreRestart::Requested CoreRestart::Request(const AuthPrincipal& principal, const std::string& reason, Action action) {
  Requested result;
  if (std::string refusal = Refusal(principal, action); !refusal.empty()) {
    Refused(principal, action, refusal);
    result.error = refusal;
    return result;
  }
  const std::string token = NewToken();
  if (token.empty()) {
    result.error = "the random source failed, so no token could be issued";
    Refused(principal, action, result.error);
    return result;
  }
  // The reason is the client's own text and goes into pending_, the log and an event, so it is
  // bounded before it reaches them.
  const std::string kept_reason = BoundLogLine(reason, kMaxReasonBytes);
  {
    // Sweep, count and insert share one lock, so parallel requests of one caller can't pass the
    // limit together. Sweeping first keeps expired tokens from counting against the caller.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = SteadyNow();
    std::erase_if(pending_, [now](const auto& entry) { return entry.second.deadline < now; });
    const std::string caller = CallerKey(principal);
    const auto waiting = std::count_if(pending_.begin(), pending_.end(),
                                       [&caller](const auto& entry) { return entry.second.caller_key == caller; });
    if (static_cast<std::size_t>(waiting) >= kMaxPendingPerCaller) {
      result.error = std::to_string(kMaxPendingPerCaller) +
                     " requests of this caller are already waiting for confirmation; confirm one or wait until it "
                     "expires (30 s)";
    } else {
      // The deadline runs on the steady clock, so setting the system clock neither lengthens nor
      // shortens a token's life. expires_unix_ms gives the client the matching wall-clock time.
      pending_[token] = Pending{caller, principal.name, kept_reason, now + kTokenLifetime, action};
      result.expires_unix_ms =
          NowUnixMs() + std::chrono::duration_cast<std::chrono::milliseconds>(kTokenLifetime).count();
    }
  }
  if (!result.error.empty()) {
    Refused(principal, action, result.error);
    return result;
  }
  result.token = token;
  Audit(SystemEventManager::Severity::kInfo, std::string(TextsOf(action).event_title) + " requested",
        WithReason(NameOf(principal), kept_reason) + "; waiting up to 30 s for confirmation");
  return result;
}

// Refusal runs again because the role, the mode or the cooldown may have changed since the
// request. It locks mutex_ itself and so comes before the locked block.
std::string CoreRestart::Confirm(const AuthPrincipal& principal, const std::string& token, Action action) {
  std::string error = Refusal(principal, action);
  std::string reason;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = pending_.find(token);
    if (error.empty()) {
      const std::string again = std::string(TextsOf(action).request_method) + " again";
      // Looked at again under the lock: two confirmations can both pass Refusal before either has
      // set the flag.
      if (restart_under_way_) {
        error = "a restart is already under way";
      } else if (found == pending_.end()) {
        error = "unknown or already used token; call " + again;
      } else if (found->second.deadline < SteadyNow()) {
        error = "the token expired; call " + again;
      } else if (found->second.caller_key != CallerKey(principal)) {
        error = "the token belongs to another caller";
      } else if (found->second.action != action) {
        error = std::string("the token was issued by ") + TextsOf(found->second.action).request_method;
      }
    }
    // A confirmation that names a waiting token uses it up even when it is refused, so the client
    // must make a new request after a failure.
    if (found != pending_.end()) {
      reason = found->second.reason;
      pending_.erase(found);
    }
    // Set in the same locked block as the checks, so one of several simultaneous confirmations
    // wins and the others are refused.
    if (error.empty()) restart_under_way_ = true;
  }
  // The reset is prepared before anything is recorded. If that fails, no cooldown starts, and
  // clearing the flag lets a later request through.
  if (error.empty() && action == Action::ResetToDefaults) {
    std::function<std::string()> schedule_reset;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      schedule_reset = environment_.schedule_reset;
    }
    error = schedule_reset();
    if (!error.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      restart_under_way_ = false;
    }
  }
  if (!error.empty()) {
    Refused(principal, action, error);
    return error;
  }
  // Recorded before Schedule, since the process is about to end. From here the flag stays set,
  // which keeps further restarts out until then.
  RecordRestart(NowUnixMs());
  Audit(SystemEventManager::Severity::kWarning, TextsOf(action).confirmation_title,
        WithReason("Confirmed by " + principal.name, reason));
  Schedule();
  return {};
}

// One step instead of two: the principal serves to name the caller in the audit, and
// ProcessRefusal decides whether the restart may happen.
std::string CoreRestart::RestartForCertificates(const AuthPrincipal& principal, const std::string& what) {
  std::string error = ProcessRefusal(Action::Restart);
  if (error.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    // ProcessRefusal has released the lock by now, so the flag is tested and set again in one
    // step, against a confirmation arriving in between.
    if (restart_under_way_) error = "a restart is already under way";
    else restart_under_way_ = true;
  }
  const std::string name = NameOf(principal);
  if (!error.empty()) {
    Audit(SystemEventManager::Severity::kWarning, "Core restart for new certificates refused", name + ": " + error);
    return error;
  }
  RecordRestart(NowUnixMs());
  Audit(SystemEventManager::Severity::kWarning, "Core restarting",
        name + " installed certificates that " + what + " can only use after a restart");
  Schedule();
  return {};
}

// Starts the restart without checks, record or flag; Confirm and RestartForCertificates do those
// first. The function is copied out so that it runs with mutex_ free.
void CoreRestart::Schedule() {
  std::function<void()> schedule;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    schedule = environment_.schedule;
  }
  schedule();
}

}  // namespace orvex
