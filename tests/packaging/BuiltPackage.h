#pragma once

// The package that scripts/package built for this build (ctest's
// packaging.build fixture): its version (the engine's, from
// engine/common/BuildVersion.h), the host's architecture, and its path.

#include <filesystem>
#include <string>

#include "support/ShellCommand.h"

#if !defined(ORVEX_PACKAGE_DIR) || !defined(ORVEX_SOURCE_DIR)
#error "the suite needs ORVEX_PACKAGE_DIR, where scripts/package put the package, and ORVEX_SOURCE_DIR"
#endif

namespace orvex::testing {

inline std::string FirstLineOf(const std::string& text) { return text.substr(0, text.find('\n')); }

struct BuiltPackage {
  std::string version;
  std::string arch;
  std::filesystem::path path;

  static BuiltPackage Find() {
    BuiltPackage built;
    built.version = FirstLineOf(
        RunShellCommand(std::string("sed -n 's/.*kVersion = \"\\(.*\\)\";/\\1/p' ") +
                        ShellQuoted(std::string(ORVEX_SOURCE_DIR) + "/engine/common/BuildVersion.h"))
            .out);
    built.arch = FirstLineOf(RunShellCommand("dpkg --print-architecture").out);
    built.path = std::filesystem::path(ORVEX_PACKAGE_DIR) / ("orvex-core_" + built.version + "_" + built.arch + ".deb");
    return built;
  }
};

}  // namespace orvex::testing
