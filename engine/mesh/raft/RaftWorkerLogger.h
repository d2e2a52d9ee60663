#pragma once

// The consensus library's lines in the engine log, each prefixed "[NuRaft] ":
// by level (1 and 2 errors, 3 warnings, 4 INFO, the rest at verbose level 1),
// and connection noise only at verbose level 1.

#include <string>

class RaftWorkerLogger {
 public:
  // The level at which messages are handed over: all of them.
  int get_level() const { return 6; }
  void put_details(int level, const std::string& message) const;
};
