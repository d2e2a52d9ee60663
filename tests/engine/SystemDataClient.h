#pragma once

// The JSON answers of tests/engine/system_data_client.py, for the suites that
// drive the system service of the running engine.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"

namespace orvex::testing {

// The client's answer; the test fails when the script did.
inline nlohmann::json SystemDataClient(const std::vector<std::string>& args) {
  const auto result = PythonClient::Run("engine/system_data_client.py", args, std::chrono::seconds(180));
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  nlohmann::json parsed = nlohmann::json::parse(result.out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << result.out << result.err;
  return parsed;
}

// The output of a command the test relies on.
inline std::string CheckedShell(const std::string& command) {
  const auto result = RunShellCommand(command);
  EXPECT_EQ(result.code, 0) << command << ": " << result.err;
  return result.out;
}

}  // namespace orvex::testing
