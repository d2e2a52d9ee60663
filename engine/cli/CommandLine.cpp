/*
 * Turns the process arguments into a Parsed value, builds the version, help and error texts, and
 * passes the folder and log level overrides on to the engine's global settings. Parse walks the
 * arguments once and records either one action with its options or the first problem, which
 * ErrorText wraps into a full line. ApplyRunOptions is a separate step, so parsing alone changes
 * no global state. RunTool neither parses nor applies overrides, so both must happen before it for
 * a tool to see them. IsTool tells the one-shot tools from the other actions by their enum values.
 */
#include "cli/CommandLine.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "common/BuildVersion.h"
#include "config/SystemConfig.h"
#include "system/OrvexCoreUtilities.h"

namespace orvex::cli {
namespace {

struct ToolOption {
  const char* name;
  Action action;
};

// The one-shot tools, in the order the help lists them.
constexpr std::array<ToolOption, 4> kTools{{
    {"--check-config", Action::CheckConfig},
    {"--list-interfaces", Action::ListInterfaces},
    {"--list-audio-devices", Action::ListAudioDevices},
    {"--health-check", Action::HealthCheck},
}};

// Completes "<option> needs ..." in Parse, so it has no final period; ErrorText adds that.
constexpr const char* kLevelNeeds = "a level (0-3, or info, warning, error, fatal)";
constexpr const char* kFolderNeeds = "a folder";

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Three names give "a, b and c", two give "a and b".
std::string JoinChoices(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += (i + 1 == names.size()) ? " and " : ", ";
    out += names[i];
  }
  return out;
}

struct HelpRow {
  std::string name;
  std::string description;
};

struct HelpSection {
  std::string title;
  std::vector<HelpRow> rows;
};

}  // namespace

// The whole text must match: "WARN" gives kWarning, while "4", "" or " 1" give nullopt, which
// Parse reports as an error.
std::optional<orvex::log::LogSeverity> ParseLogLevel(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  using orvex::log::LogSeverity;
  if (lower == "0" || lower == "info") return LogSeverity::kInfo;
  if (lower == "1" || lower == "warn" || lower == "warning") return LogSeverity::kWarning;
  if (lower == "2" || lower == "error") return LogSeverity::kError;
  if (lower == "3" || lower == "fatal") return LogSeverity::kFatal;
  return std::nullopt;
}

Parsed Parse(const std::vector<std::string>& args) {
  Parsed result;
  std::vector<std::string> chosen;
  Action action = Action::Run;
  // Keeps the first message and lets the loop go on, so a --help after a bad option is still
  // reached.
  auto fail = [&result](std::string message) {
    if (result.message.empty()) result.message = std::move(message);
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      // A fresh Parsed drops options and problems gathered so far, so help wins over an earlier
      // mistake.
      Parsed help;
      help.action = Action::Help;
      return help;
    }

    std::string name = arg;
    std::optional<std::string> inline_value;
    if (StartsWith(arg, "--")) {
      // Splits at the first '=' only: "--data-dir=/a=b" gives the name "--data-dir" and the value
      // "/a=b".
      if (const auto eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
    }

    // Compares the whole argument, not the split name, so "--version=1" ends as an unknown option.
    if (arg == "-v" || arg == "--version") {
      action = Action::Version;
      chosen.emplace_back("--version");
      continue;
    }

    const auto tool = std::find_if(kTools.begin(), kTools.end(),
                                   [&name](const ToolOption& t) { return name == t.name; });
    if (tool != kTools.end()) {
      action = tool->action;
      chosen.emplace_back(tool->name);
      if (inline_value) fail(name + " takes no value");
      continue;
    }

    if (name == "--no-startup-delay") {
      result.no_startup_delay = true;
      if (inline_value) fail(name + " takes no value");
      continue;
    }

    if (name == "--log-level" || name == "--data-dir") {
      const bool is_level = name == "--log-level";
      std::optional<std::string> value;
      if (inline_value) {
        // "--data-dir=" counts as having no value, whereas a separate empty argument is kept as an
        // empty folder, which ApplyRunOptions handles.
        if (!inline_value->empty()) value = *inline_value;
      } else if (i + 1 < args.size() && !StartsWith(args[i + 1], "--")) {
        // Advancing i consumes the value, so the loop doesn't read it again as an option.
        value = args[++i];
      }
      if (!value) {
        fail(name + " needs " + (is_level ? kLevelNeeds : kFolderNeeds));
        continue;
      }
      if (is_level) {
        result.log_level = ParseLogLevel(*value);
        if (!result.log_level) {
          fail("--log-level " + *value +
               " isn't a level. Use 0-3, or info, warning, error or fatal");
        }
      } else {
        result.data_dir = *value;
      }
      continue;
    }

    fail("unknown option '" + arg + "'");
  }

  // Counts entries, not distinct names, so the same tool given twice is refused too. An earlier
  // problem keeps its place as the message.
  if (chosen.size() >= 2) fail("choose one of " + JoinChoices(chosen));
  result.action = result.message.empty() ? action : Action::Error;
  return result;
}

std::string ProgramName(const char* argv0) {
  constexpr const char* kFallback = "OrvexCore";
  if (argv0 == nullptr || *argv0 == '\0') return kFallback;
  std::string name(argv0);
  if (const auto sep = name.find_last_of("/\\"); sep != std::string::npos) {
    name = name.substr(sep + 1);
  }
  // Needs at least one character before the suffix: "core.EXE" becomes "core", but a file named
  // just ".exe" keeps its name.
  if (name.size() >= 5) {
    std::string tail = name.substr(name.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (tail == ".exe") name.resize(name.size() - 4);
  }
  // Empty here means the path ended in a separator, as in "bin/".
  return name.empty() ? kFallback : name;
}

std::string VersionText() {
  const std::string version = orvex::build::kVersion;
  const std::string tag = orvex::build::kReleaseTag;
  std::string detail;
  // The tag is shown only when it adds something: version "1.2.0" with tag "v1.2.0" shows none,
  // while tag "nightly" on a development build gives "OrvexCore 1.2.0 (nightly, development
  // build)".
  if (!tag.empty() && tag != version && tag != "v" + version) detail = tag;
  if (!orvex::build::kIsRelease) {
    detail += detail.empty() ? "development build" : ", development build";
  }
  std::string text = "OrvexCore " + version;
  if (!detail.empty()) text += " (" + detail + ")";
  text += "\n";
  return text;
}

std::string HelpText(const std::string& program, const std::string& default_data_folder) {
  const std::vector<HelpSection> sections{
      {"Options",
       {{"-v, --version", "Print the version and exit"},
        {"-h, --help", "Print this help and exit"}}},
      {"Tools (each runs, prints its result and exits)",
       {{"--check-config", "Check the settings files for problems and exit"},
        {"--list-interfaces",
         "List the network interfaces with their addresses, subnets and gateways, and exit"},
        {"--list-audio-devices",
         "List the audio devices the configured audio provider sees, and exit"},
        {"--health-check",
         "Ask the Orvex Core running on this machine whether it is up: exit 0 if it is, 1 if "
         "not"}}},
      {"Running the engine",
       {{"--data-dir <folder>",
         "Use <folder> for settings and data instead of " + default_data_folder},
        {"--log-level <level>",
         "Log at <level> and above, overriding the setting: 0 info, 1 warning, 2 error, 3 "
         "fatal"},
        {"--no-startup-delay", "Start the engine at once instead of waiting 5 seconds"}}},
  };

  size_t width = 0;
  for (const auto& section : sections) {
    for (const auto& row : section.rows) width = std::max(width, row.name.size());
  }

  std::string text = "Orvex Core, the Orvex audio engine.\n\n";
  text += "Usage: " + program + " [options]\n";
  for (const auto& section : sections) {
    text += "\n" + section.title + ":\n";
    for (const auto& row : section.rows) {
      // width is the maximum over these same rows, so the unsigned subtraction can't wrap. "-v,
      // --version" (13) beside "--list-audio-devices" (20) gets 10 spaces.
      text += "  " + row.name + std::string(width - row.name.size() + 3, ' ') +
              row.description + "\n";
    }
  }
  text += "\nWith no tool, " + program + " starts the engine. --data-dir also applies to the tools.\n";
  return text;
}

std::string ErrorText(const std::string& program, const std::string& message) {
  return program + ": " + message + ". Run " + program + " --help to see the options.\n";
}

// Must run while the caller's working folder is still current: RunTool changes into the data
// folder, and a relative path resolved after that would name another place. An option not given
// leaves its override untouched.
void ApplyRunOptions(const Parsed& parsed) {
  if (parsed.data_dir) {
    // An empty folder (a service's variable left unset) is the working folder:
    // made absolute as it is it would be no folder, and the data folder would
    // fall back to the user's default one.
    const std::string given = parsed.data_dir->empty() ? std::string(".") : *parsed.data_dir;
    std::error_code error;
    std::filesystem::path folder = parsed.data_dir->empty() ? std::filesystem::current_path(error)
                                                            : std::filesystem::absolute(given, error);
    // The error_code overloads report failure without throwing; the folder then stays as typed, or
    // "." for an empty one.
    if (error) folder = given;
    OrvexCoreUtilities::setStorageFolderOverride(folder.string());
  }
  if (parsed.log_level) orvex::SystemConfig::setLogLevelOverride(parsed.log_level);
}

// Relies on the tools' values being contiguous in Action: a new tool must lie between CheckConfig
// and HealthCheck, or RunTool returns 2 without running it.
bool IsTool(Action action) {
  const int value = static_cast<int>(action);
  return value >= static_cast<int>(Action::CheckConfig) &&
         value <= static_cast<int>(Action::HealthCheck);
}

}  // namespace orvex::cli
