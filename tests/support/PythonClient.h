#pragma once

// Runs a client script of python3-grpcio (tests/<folder>/<name>.py) against
// the engine, with tests/support (api_client.py, orvex_grpc.py, which load the
// schema from proto/ with protoc) on its path. The script's output and exit
// code come back.

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "support/ShellCommand.h"

#ifndef ORVEX_TESTS_DIR
#error "PythonClient needs ORVEX_TESTS_DIR and ORVEX_PROTO_DIR"
#endif

namespace orvex::testing {

class PythonClient {
 public:
  // Empty when the schema compiles, else why not (the test then fails with it).
  static std::string Prepare() {
    static const std::string error = [] {
      const auto result = RunShellCommand("/usr/bin/protoc -I" + ShellQuoted(ORVEX_PROTO_DIR) +
                                          " --descriptor_set_out=/dev/null " + ShellQuoted(ORVEX_PROTO_DIR) + "/*.proto");
      return result.code == 0 ? std::string() : "protoc: " + result.err;
    }();
    return error;
  }

  // /usr/bin/python3 tests/<script> args..., its output (stdout, then stderr) and exit code.
  // With a network namespace, the script runs inside it.
  static ShellCommandResult Run(const std::string& script, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit = std::chrono::seconds(120),
                                const std::string& network_namespace = "") {
    ShellCommandResult result;
    if (const std::string error = Prepare(); !error.empty()) {
      result.err = error;
      return result;
    }
    std::string command = (network_namespace.empty() ? "" : "/usr/sbin/ip netns exec " + ShellQuoted(network_namespace) + " env ") +
                          "PYTHONPATH=" + ShellQuoted(std::string(ORVEX_TESTS_DIR) + "/support") +
                          " /usr/bin/python3 " + ShellQuoted(std::string(ORVEX_TESTS_DIR) + "/" + script);
    for (const auto& arg : args) command += " " + ShellQuoted(arg);
    return RunShellCommand(command, limit);
  }

  // A client script of the form <command> <engine socket> <arguments...>:
  // `args` is the command and its arguments.
  static ShellCommandResult RunCommand(const std::string& script, const std::string& socket,
                                       const std::vector<std::string>& args) {
    std::vector<std::string> all{args.front(), socket};
    all.insert(all.end(), args.begin() + 1, args.end());
    return Run(script, all);
  }
};

// The lines of a client's output that begin with the prefix, in order.
inline std::vector<std::string> OutputLines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  return lines;
}

}  // namespace orvex::testing
