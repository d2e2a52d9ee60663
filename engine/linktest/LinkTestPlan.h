#pragma once

// A link-test plan made whole: checked and given its defaults and limits, cut
// into steps (one per protocol and, for TCP and SRT, per listening side) and,
// per step, into the phases one core runs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "linktest/SessionConfig.h"

namespace audio_worker {
class LinkTestPlan;
class LinkTestStep;
enum LinkTestRole : int;
}  // namespace audio_worker

namespace orvex::linktest {

// The [link_test] limits of this core.
struct RunnerLimits {
  double max_mbps = 1000.0;
  std::int64_t max_duration_s = 86400;
};

// Empty when the plan is valid (and now complete), else the first error.
// The longest protocol list of a plan (repeats included).
inline constexpr int kMaxProtocols = 32;
// The longest test id: every update and step result of the test carries it,
// and so does the request that joins them into the report. It is also the
// most of an id that names the report's file.
inline constexpr std::size_t kMaxTestIdBytes = 100;
// The most sustained-load samples a plan may keep over all its steps: both
// cores' samples (some 84 bytes an interval) fit in the 4 MiB request that
// builds the report, beside the rest of it.
inline constexpr std::uint64_t kMaxReportSamples = 45000;

std::string NormalizePlan(audio_worker::LinkTestPlan& plan, const RunnerLimits& limits);
std::vector<audio_worker::LinkTestStep> BuildSteps(const audio_worker::LinkTestPlan& plan);
// The phases of one step for the core of this role; with no_load, the phases
// in which it would load the link are skipped with the reason.
std::vector<PhasePlan> BuildPhases(const audio_worker::LinkTestPlan& plan, audio_worker::LinkTestRole role,
                                   bool no_load, const std::string& reason);

}  // namespace orvex::linktest
