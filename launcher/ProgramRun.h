#pragma once

// Starting the tools and the engine as child processes: the one fork and exec
// of the launcher, with the child's streams, folder, environment and umask
// set before the program runs, and a start failure (a missing program, say)
// reported to the caller instead of surfacing as an exit of the child.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvex::launcher {

struct ProgramStart {
  std::string program;
  std::vector<std::string> arguments;  // after the program name
  // NAME=value texts; nothing: the launcher's own environment.
  std::optional<std::vector<std::string>> environment;
  std::string working_folder;  // empty: the launcher's
  // Descriptors for the child's standard streams; -1 is the null device.
  int input = -1;
  int output = -1;
  int error = -1;
  std::optional<mode_t> umask;
  // In a session of its own, not a child of the launcher (reparented at
  // once), so that it outlives the launcher and needs no reaping.
  bool detached = false;
  // In a process group of its own, so that the program and everything it
  // started can be ended together.
  bool own_group = false;
};

// The child's process id (0 for a detached child), or why it did not start.
std::expected<pid_t, std::string> StartProgram(const ProgramStart& start);

struct ProgramResult {
  int status = -1;  // the exit code, or the signal's number; -1 when it did not start
  std::string output;
  // The program was still running at its limit and was ended.
  bool ended_at_limit = false;
};

// How long a program may run, judged by the clock given: one that has not
// ended by the limit gets SIGTERM, its whole process group, and SIGKILL when
// it is still there after the grace.
struct RunLimit {
  using Clock = std::chrono::steady_clock;
  Clock::duration limit{};
  Clock::duration grace = std::chrono::seconds(10);
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// Runs the program to its end with its standard output and error in one pipe,
// read to its end before the wait; a program that cannot be started gives
// -1 and the reason as its output. Output that is not UTF-8 reads as empty.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments);
// The same within the limit; the program runs in a process group of its own.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const RunLimit& limit);

// Waits for the child and gives its exit code or, when a signal ended it, the
// signal's number.
int WaitForProgram(pid_t pid);

// The launcher's own environment as NAME=value texts.
std::vector<std::string> OwnEnvironment();
// The environment with NAME set to value (replacing every earlier value).
void SetVariable(std::vector<std::string>& environment, const std::string& name, const std::string& value);
// The environment without NAME.
void RemoveVariable(std::vector<std::string>& environment, const std::string& name);

}  // namespace orvex::launcher
