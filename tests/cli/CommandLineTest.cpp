/*
 * Checks how command-line arguments are parsed and which texts are printed for them, without
 * starting a process. Argument lists go straight into Parse and the fields of its result are
 * compared with a table, so a new option or error is covered by adding a row. The help and error
 * texts take the program name as a parameter and come back as strings, which lets them be compared
 * whole. The tests share only constants, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/CommandLine.h"

namespace orvex::cli {
namespace {

using orvex::log::LogSeverity;

// One row: the arguments without the program name, then what Parse must return for them. Rows are
// filled by position, so a field added in the middle shifts the values behind it. Error rows state
// the options too, because Parse goes on reading after an error: in {"--log-level", "--data-dir",
// "/x"} the level is missing, yet the folder "/x" is kept.
struct ParseCase {
  std::vector<std::string> args;
  Action action;
  // Empty unless the action is Error. It has no program name and no closing period, since
  // ErrorText adds both.
  std::string message;
  // nullopt means the option was not given, which differs from an empty folder: {"--data-dir", ""}
  // yields "", while {"--data-dir="} is an error and yields nullopt.
  std::optional<std::string> data_dir;
  // Level 0 is kInfo, not nullopt, so a level given as 0 can still be told from no level at all.
  std::optional<LogSeverity> log_level;
  // Help rows expect false even where the option came before -h, as help drops what was read so
  // far. The row with "--no-startup-delay=1" expects true although its action is Error.
  bool no_startup_delay;
};

constexpr auto kNoDir = std::nullopt;
constexpr std::optional<LogSeverity> kNoLevel = std::nullopt;
// Rows of kParseCases copy this string while the program starts up. Objects in one source file are
// initialised from top to bottom, so it has to stay above the table.
const std::string kLevelNeeds = "--log-level needs a level (0-3, or info, warning, error, fatal)";

// Every row of the option table, with the edge cases of values, errors and choices.
const std::vector<ParseCase> kParseCases = {
    {{}, Action::Run, "", kNoDir, kNoLevel, false},
    {{"-h"}, Action::Help, "", kNoDir, kNoLevel, false},
    {{"--help"}, Action::Help, "", kNoDir, kNoLevel, false},
    {{"--check-config", "--help"}, Action::Help, "", kNoDir, kNoLevel, false},
    {{"--bogus", "-h"}, Action::Help, "", kNoDir, kNoLevel, false},
    {{"--data-dir", "/x", "--no-startup-delay", "-h"}, Action::Help, "", kNoDir, kNoLevel, false},
    {{"-v"}, Action::Version, "", kNoDir, kNoLevel, false},
    {{"--version"}, Action::Version, "", kNoDir, kNoLevel, false},
    {{"--version=1"}, Action::Error, "unknown option '--version=1'", kNoDir, kNoLevel, false},
    {{"--check-config"}, Action::CheckConfig, "", kNoDir, kNoLevel, false},
    {{"--list-interfaces"}, Action::ListInterfaces, "", kNoDir, kNoLevel, false},
    {{"--list-audio-devices"}, Action::ListAudioDevices, "", kNoDir, kNoLevel, false},
    {{"--health-check"}, Action::HealthCheck, "", kNoDir, kNoLevel, false},
    {{"--health-check=yes"}, Action::Error, "--health-check takes no value", kNoDir, kNoLevel,
     false},
    {{"--check-config="}, Action::Error, "--check-config takes no value", kNoDir, kNoLevel, false},
    {{"--no-startup-delay"}, Action::Run, "", kNoDir, kNoLevel, true},
    {{"--no-startup-delay=1"}, Action::Error, "--no-startup-delay takes no value", kNoDir,
     kNoLevel, true},
    {{"-V"}, Action::Error, "unknown option '-V'", kNoDir, kNoLevel, false},
    {{"--HELP"}, Action::Error, "unknown option '--HELP'", kNoDir, kNoLevel, false},
    {{"--Check-Config"}, Action::Error, "unknown option '--Check-Config'", kNoDir, kNoLevel, false},
    {{"--bogus=1"}, Action::Error, "unknown option '--bogus=1'", kNoDir, kNoLevel, false},
    {{"stray"}, Action::Error, "unknown option 'stray'", kNoDir, kNoLevel, false},
    {{"--log-level", "WARNING"}, Action::Run, "", kNoDir, LogSeverity::kWarning, false},
    {{"--log-level=2"}, Action::Run, "", kNoDir, LogSeverity::kError, false},
    {{"--log-level", "2"}, Action::Run, "", kNoDir, LogSeverity::kError, false},
    {{"--log-level", "info"}, Action::Run, "", kNoDir, LogSeverity::kInfo, false},
    {{"--log-level", "warn"}, Action::Run, "", kNoDir, LogSeverity::kWarning, false},
    {{"--log-level", "Fatal"}, Action::Run, "", kNoDir, LogSeverity::kFatal, false},
    {{"--log-level", "1", "--log-level", "3"}, Action::Run, "", kNoDir, LogSeverity::kFatal,
     false},
    {{"--log-level"}, Action::Error, kLevelNeeds, kNoDir, kNoLevel, false},
    {{"--log-level="}, Action::Error, kLevelNeeds, kNoDir, kNoLevel, false},
    {{"--log-level", "--data-dir", "/x"}, Action::Error, kLevelNeeds, "/x", kNoLevel, false},
    {{"--log-level", "5"}, Action::Error,
     "--log-level 5 isn't a level. Use 0-3, or info, warning, error or fatal", kNoDir, kNoLevel,
     false},
    {{"--log-level=loud"}, Action::Error,
     "--log-level loud isn't a level. Use 0-3, or info, warning, error or fatal", kNoDir,
     kNoLevel, false},
    {{"--data-dir", "/srv/orvex"}, Action::Run, "", "/srv/orvex", kNoLevel, false},
    {{"--data-dir=rel/dir"}, Action::Run, "", "rel/dir", kNoLevel, false},
    {{"--data-dir="}, Action::Error, "--data-dir needs a folder", kNoDir, kNoLevel, false},
    {{"--data-dir"}, Action::Error, "--data-dir needs a folder", kNoDir, kNoLevel, false},
    {{"--data-dir", "-x"}, Action::Run, "", "-x", kNoLevel, false},
    {{"--data-dir", ""}, Action::Run, "", "", kNoLevel, false},
    {{"--data-dir", "/a", "--data-dir=/b"}, Action::Run, "", "/b", kNoLevel, false},
    {{"--data-dir", "/d", "--log-level", "0", "--no-startup-delay"}, Action::Run, "", "/d",
     LogSeverity::kInfo, true},
    {{"--data-dir", "/d", "--health-check"}, Action::HealthCheck, "", "/d", kNoLevel, false},
    {{"-v", "--check-config"}, Action::Error, "choose one of --version and --check-config", kNoDir,
     kNoLevel, false},
    {{"--version", "--check-config", "--health-check"}, Action::Error,
     "choose one of --version, --check-config and --health-check", kNoDir, kNoLevel, false},
    {{"--health-check", "--health-check"}, Action::Error,
     "choose one of --health-check and --health-check", kNoDir, kNoLevel, false},
    {{"--bogus", "-v", "--check-config"}, Action::Error, "unknown option '--bogus'", kNoDir,
     kNoLevel, false},
    {{"--first", "--second"}, Action::Error, "unknown option '--first'", kNoDir, kNoLevel, false},
};

// Names a row in failure output. The brackets make empty arguments and spaces visible:
// {"--data-dir", ""} becomes "[--data-dir] []".
std::string Describe(const std::vector<std::string>& args) {
  std::string out;
  // The inner parentheses build a std::string first; without them the separator and "[" would be
  // two character pointers, which can't be added.
  for (const auto& arg : args) out += (out.empty() ? "" : " ") + ("[" + arg + "]");
  return out.empty() ? "(no arguments)" : out;
}

// Uses EXPECT rather than ASSERT, so one wrong field hides neither the other fields nor the later
// rows; the trace tells which row failed. Among the rules the rows fix: help wins over errors, the
// first error is the one reported, an unknown option is reported before a clash of two actions,
// and the last value of a repeated option counts.
TEST(CommandLineParse, OptionTable) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(Describe(c.args));
    const Parsed parsed = Parse(c.args);
    EXPECT_EQ(parsed.action, c.action);
    EXPECT_EQ(parsed.message, c.message);
    EXPECT_EQ(parsed.data_dir, c.data_dir);
    EXPECT_EQ(parsed.log_level, c.log_level);
    EXPECT_EQ(parsed.no_startup_delay, c.no_startup_delay);
  }
}

// Calls the level parser directly, without option handling around it. Letter case is ignored and
// "warn" is accepted for "warning", but blanks are not trimmed (" 1" fails), and 4 is the first
// number past the range. Text that is no level gives nullopt, not a default.
TEST(CommandLineParse, LogLevelTexts) {
  const std::vector<std::pair<std::string, std::optional<LogSeverity>>> cases = {
      {"0", LogSeverity::kInfo},    {"INFO", LogSeverity::kInfo},
      {"1", LogSeverity::kWarning}, {"Warn", LogSeverity::kWarning},
      {"warning", LogSeverity::kWarning}, {"2", LogSeverity::kError},
      {"ERROR", LogSeverity::kError}, {"3", LogSeverity::kFatal},
      {"fatal", LogSeverity::kFatal}, {"4", std::nullopt},
      {"", std::nullopt},            {" 1", std::nullopt},
      {"verbose", std::nullopt},
  };
  for (const auto& [text, level] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseLogLevel(text), level);
  }
}

// The name is what follows the last slash or backslash, whichever system the test runs on, less an
// ".exe" ending in any letter case. "C:\\x\\Engine.EXE" is cut to "Engine.EXE" and then to
// "Engine".
TEST(CommandLineTexts, ProgramName) {
  EXPECT_EQ(ProgramName("/usr/local/bin/OrvexCoreEngine"), "OrvexCoreEngine");
  EXPECT_EQ(ProgramName("C:\\x\\Engine.EXE"), "Engine");
  EXPECT_EQ(ProgramName("a.exe"), "a");
  // Removing the ending here would leave no name, so it stays.
  EXPECT_EQ(ProgramName(".exe"), ".exe");
  // Nothing follows the last slash, so the default name is used, as it is for an empty or null
  // argument.
  EXPECT_EQ(ProgramName("/usr/bin/"), "OrvexCore");
  EXPECT_EQ(ProgramName(""), "OrvexCore");
  EXPECT_EQ(ProgramName(nullptr), "OrvexCore");
  EXPECT_EQ(ProgramName("OrvexCoreEngine"), "OrvexCoreEngine");
}

// Both texts end in a newline, so a caller can print them as they are. The version is spelled out
// and has to change with the program's own.
TEST(CommandLineTexts, VersionAndError) {
  EXPECT_EQ(VersionText(), "OrvexCore 0.6.7\n");
  EXPECT_EQ(ErrorText("OrvexCoreEngine", "unknown option '--foo'"),
            "OrvexCoreEngine: unknown option '--foo'. Run OrvexCoreEngine --help to see the "
            "options.\n");
}

// The tool actions are the ones RunTool carries out; for the four marked false it returns 2. An
// action added later needs a row here, as nothing reports a missing one.
TEST(CommandLineTexts, IsTool) {
  const std::vector<std::pair<Action, bool>> cases = {
      {Action::Run, false},           {Action::Version, false},
      {Action::Help, false},          {Action::CheckConfig, true},
      {Action::ListInterfaces, true}, {Action::ListAudioDevices, true},
      {Action::HealthCheck, true},    {Action::Error, false},
  };
  for (const auto& [action, tool] : cases) EXPECT_EQ(IsTool(action), tool);
}

// Compares the help as a whole, so a change in wording, order or spacing shows. Adjacent literals
// are joined by the compiler: a line of output ends at \n, not where the source line breaks.
// Descriptions start 25 characters in; "  --list-audio-devices" takes 22 of them and leaves three
// blanks.
TEST(CommandLineTexts, GoldenHelp) {
  const std::string expected =
      "Orvex Core, the Orvex audio engine.\n"
      "\n"
      "Usage: OrvexCoreEngine [options]\n"
      "\n"
      "Options:\n"
      "  -v, --version          Print the version and exit\n"
      "  -h, --help             Print this help and exit\n"
      "\n"
      "Tools (each runs, prints its result and exits):\n"
      "  --check-config         Check the settings files for problems and exit\n"
      "  --list-interfaces      List the network interfaces with their addresses, subnets and "
      "gateways, and exit\n"
      "  --list-audio-devices   List the audio devices the configured audio provider sees, and "
      "exit\n"
      "  --health-check         Ask the Orvex Core running on this machine whether it is up: "
      "exit 0 if it is, 1 if not\n"
      "\n"
      "Running the engine:\n"
      "  --data-dir <folder>    Use <folder> for settings and data instead of ~/Library/"
      "Application Support/OrvexCore\n"
      "  --log-level <level>    Log at <level> and above, overriding the setting: 0 info, 1 "
      "warning, 2 error, 3 fatal\n"
      "  --no-startup-delay     Start the engine at once instead of waiting 5 seconds\n"
      "\n"
      "With no tool, OrvexCoreEngine starts the engine. --data-dir also applies to the tools.\n";
  // Name and default folder are passed in, so the expected text doesn't depend on the machine or
  // the user running the test.
  EXPECT_EQ(HelpText("OrvexCoreEngine", "~/Library/Application Support/OrvexCore"), expected);
}

}  // namespace
}  // namespace orvex::cli
