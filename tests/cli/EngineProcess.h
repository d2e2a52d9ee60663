#pragma once

#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace orvex::test_support {

// The built engine program run as a child, with argv0 as its first argument
// (the program name it reports), standard output and error captured.
class EngineProcess : public orvex::testing::ChildProcess {
 public:
  EngineProcess(const std::string& argv0, const std::vector<std::string>& args,
                const std::vector<std::string>& env_overrides = {},
                const std::string& working_folder = {})
      : ChildProcess(ORVEX_ENGINE_PATH, argv0, args, env_overrides, working_folder) {}
};

}  // namespace orvex::test_support
