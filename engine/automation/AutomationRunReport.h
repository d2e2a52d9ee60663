#pragma once

// The outcome of one automation rule run, handed to the manager's report
// callback when the run's last action has finished.

#include <string>
#include <vector>

struct AutomationRunReport {
  // False once a reporting action (HTTP, gRPC, GPIO output, remote mic kill)
  // failed; true for a run without one.
  bool success = true;
  // The reporting actions' result texts in the order they ran.
  std::vector<std::string> action_results;
  // Every run variable as name=value, in name order, joined by ", ".
  std::string condition_details;
};
