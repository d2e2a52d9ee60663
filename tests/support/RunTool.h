#pragma once

// Runs an independent tool (sox, ffmpeg ...) to completion; true when it
// exits with 0 within the time given.

#include <chrono>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace orvex::testing {

inline bool RunTool(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
  ChildProcess tool(program, args);
  if (!tool.started()) return false;
  const auto code = tool.Wait(limit);
  return code && *code == 0;
}

}  // namespace orvex::testing
