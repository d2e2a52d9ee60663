#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/LogSeverity.h"

// The engine's command line: parsing and every text printed about it. Nothing
// here prints or ends the process; the process entry chooses stream and exit code.
namespace orvex::cli {

enum class Action : int {
  Run = 0,
  Version = 1,
  Help = 2,
  CheckConfig = 3,
  ListInterfaces = 4,
  ListAudioDevices = 5,
  HealthCheck = 6,
  Error = 7,
};

struct Parsed {
  Action action = Action::Run;
  // The first problem found; empty unless action is Error.
  std::string message;
  // "--data-dir" as typed (made absolute by ApplyRunOptions).
  std::optional<std::string> data_dir;
  std::optional<orvex::log::LogSeverity> log_level;
  bool no_startup_delay = false;
};

// The arguments after the program name. Never fails: a bad command line gives
// action Error and a message fragment that ErrorText completes.
Parsed Parse(const std::vector<std::string>& args);

// "0"/"info", "1"/"warn"/"warning", "2"/"error", "3"/"fatal", in any case.
std::optional<orvex::log::LogSeverity> ParseLogLevel(std::string_view text);

// The name used in the help and error texts, from the first process argument
// (null when there is none).
std::string ProgramName(const char* argv0);

std::string VersionText();
std::string HelpText(const std::string& program, const std::string& default_data_folder);
std::string ErrorText(const std::string& program, const std::string& message);

// Applies "--data-dir" (made absolute against the working folder, as the
// storage-folder override) and "--log-level" (as the log-level override), for
// the engine and the tools alike.
void ApplyRunOptions(const Parsed& parsed);

// True for the one-shot tools (CheckConfig to HealthCheck).
bool IsTool(Action action);

}  // namespace orvex::cli
