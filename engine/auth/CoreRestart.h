#pragma once

// orvex::CoreRestart: the process-wide gate in front of the actions that end
// the running engine on a client's word, a restart and a reset of the data
// folder to defaults followed by a restart. Each takes two calls: a request
// that answers a single-use token of 32 lower-case hex digits, valid 30 s and
// bound to the caller and the action, then a confirmation with that token. The
// gate checks the caller (an identified admin), whether the process may
// restart itself and the cooldown since the last restart, records each
// restart in "auth/last_restart_unix_ms", audits every step as a log line and
// a system event, and restarts by asking the process to exit with code 75.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "events/SystemEventManager.h"
#include "auth/GrpcAuth.h"
#include "config/ArcRwLock.h"
#include "config/SystemConfig.h"

namespace orvex {

class CoreRestart {
 public:
  enum class Action { Restart = 0, ResetToDefaults = 1 };

  // One outstanding request.
  struct Pending {
    std::string caller_key;
    std::string caller_name;
    std::string reason;
    std::chrono::steady_clock::time_point deadline;
    Action action = Action::Restart;
  };

  struct Requested {
    std::string error;  // empty on success
    std::string token;
    int64_t expires_unix_ms = 0;  // 0 when refused
  };

  // What the gate does outside itself; the engine uses the real clocks, the
  // data folder's "auth", the process-restart request and the data-folder
  // reset. Tests replace any of them.
  struct Environment {
    std::function<int64_t()> unix_ms;
    std::function<std::chrono::steady_clock::time_point()> steady;
    std::function<std::filesystem::path()> auth_folder;
    std::function<bool()> restart_supported;
    std::function<void()> schedule;  // starts the restart
    std::function<std::string()> schedule_reset;
  };

  // How long a token stays valid.
  static constexpr std::chrono::seconds kTokenLifetime{30};
  // What one caller can make the gate hold: this many tokens waiting for
  // confirmation at once (a further request is refused until one is used or
  // expires), each with this much of its reason.
  static constexpr std::size_t kMaxPendingPerCaller = 8;
  static constexpr std::size_t kMaxReasonBytes = 1024;
  static constexpr char kLastRestartFile[] = "last_restart_unix_ms";
  // Raised when that file is found damaged (a StoredFile with its last good generation).
  static constexpr char kStoredCondition[] = "core_restart/stored_last_restart";

  static CoreRestart& Instance();

  void UseConfig(ArcRwLock<SystemConfig> settings);
  // The current engine settings, or the built-in defaults without a cell.
  SystemConfigData Settings() const;

  std::string DataRefusal(const AuthPrincipal& principal) const;
  std::string Refusal(const AuthPrincipal& principal, Action action) const;
  std::string ProcessRefusal(Action action) const;
  Requested Request(const AuthPrincipal& principal, const std::string& reason, Action action);
  std::string Confirm(const AuthPrincipal& principal, const std::string& token, Action action);
  std::string RestartForCertificates(const AuthPrincipal& principal, const std::string& what);
  void Schedule();

  // Replaces the parts of the environment that are set, forgets every
  // pending token and the restart under way (tests).
  void SetEnvironmentForTesting(Environment environment);

 private:
  CoreRestart();

  static std::string CallerKey(const AuthPrincipal& principal);
  std::string CallerRefusal(const AuthPrincipal& principal, const std::string& description) const;
  int64_t NowUnixMs() const;
  std::chrono::steady_clock::time_point SteadyNow() const;
  std::filesystem::path LastRestartPath() const;
  void RecordRestart(int64_t unix_ms) const;
  void Refused(const AuthPrincipal& principal, Action action, const std::string& refusal) const;
  static void Audit(SystemEventManager::Severity severity, const std::string& title, const std::string& detail);

  mutable std::mutex mutex_;
  std::optional<ArcRwLock<SystemConfig>> settings_;
  std::map<std::string, Pending> pending_;
  bool restart_under_way_ = false;
  Environment environment_;
};

}  // namespace orvex
