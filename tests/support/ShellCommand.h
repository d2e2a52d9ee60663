#pragma once

// Runs a command line through /bin/sh with no standard input and collects
// what it prints: for tools used as independent judges (openssl).

#include <chrono>
#include <string>

#include "support/ChildProcess.h"

namespace orvex::testing {

struct ShellCommandResult {
  int code = -1;  // -1: did not end within the limit or ended by a signal
  std::string out;
  std::string err;
};

// The text in single quotes for /bin/sh.
inline std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The default limit leaves room for a host starved by a whole parallel test
// run, where a tool that takes half a second alone has taken over 20 s.
inline ShellCommandResult RunShellCommand(const std::string& command,
                                          std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  ChildProcess child("/bin/sh", {"-c", "exec </dev/null; " + command});
  ShellCommandResult result;
  const auto code = child.Wait(limit);
  result.code = code ? *code : -1;
  result.out = child.out();
  result.err = child.err();
  return result;
}

}  // namespace orvex::testing
