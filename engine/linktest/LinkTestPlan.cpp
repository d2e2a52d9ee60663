#include "linktest/LinkTestPlan.h"
#include "link_test.pb.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

namespace orvex::linktest {
namespace {

using audio_worker::LinkTestPlan;

// The longest address a plan names: a host name of the most a name holds, so
// also any address literal. The report repeats both addresses in the
// explanation of every step and in its actions: a megabyte address made a
// report of tens of megabytes, built in memory and answered where no client
// reads it.
constexpr std::size_t kMaxAddressBytes = 255;

std::string CheckEndpoint(const audio_worker::LinkTestEndpoint& endpoint, const char* name) {
  if (endpoint.address().empty()) return std::string(name) + ".address is required";
  if (endpoint.address().size() > kMaxAddressBytes) {
    return std::string(name) + ".address is longer than " + std::to_string(kMaxAddressBytes) + " bytes";
  }
  if (endpoint.port() < 1 || endpoint.port() > 65535) return std::string(name) + ".port must be 1-65535";
  // The bind address comes back in the detail of every step whose channel
  // cannot use it ("invalid bind address '...'"), and the report copies both
  // endpoints: one of 130 kB ran a test of 32 steps whose results alone were
  // more than a request to build its report may carry.
  if (endpoint.bind_address().size() > kMaxAddressBytes) {
    return std::string(name) + ".bind_address is longer than " + std::to_string(kMaxAddressBytes) + " bytes";
  }
  return {};
}

template <typename T>
T DefaultIfZero(T value, T fallback) {
  return value == 0 ? fallback : value;
}

double DefaultIfNotPositive(double value, double fallback) { return value <= 0 ? fallback : value; }

// A rate, share or loss that is no number at all (NaN, or infinite) passes
// every comparison of the defaults and limits below unbounded: a NaN ceiling
// let the capacity search double past [link_test] max_mbps.
std::string CheckNumbers(const LinkTestPlan& plan) {
  const std::pair<const char*, double> numbers[] = {
      {"capacity.start_mbps", plan.capacity().start_mbps()}, {"capacity.max_mbps", plan.capacity().max_mbps()},
      {"capacity.loss_limit", plan.capacity().loss_limit()}, {"sustained.mbps", plan.sustained().mbps()},
      {"sustained.share", plan.sustained().share()}};
  for (const auto& [name, value] : numbers) {
    if (!std::isfinite(value)) return std::string(name) + " must be a finite number";
  }
  return {};
}

}  // namespace

std::string NormalizePlan(LinkTestPlan& plan, const RunnerLimits& limits) {
  if (plan.test_id().empty()) return "test_id is required";
  // An id of megabytes ran its test, and no request could carry its results
  // to the report: each of them repeats it.
  if (plan.test_id().size() > kMaxTestIdBytes) {
    return "test_id is longer than " + std::to_string(kMaxTestIdBytes) + " bytes";
  }
  if (plan.role() != audio_worker::LINK_TEST_ROLE_SOURCE && plan.role() != audio_worker::LINK_TEST_ROLE_DESTINATION) {
    return "role must be SOURCE or DESTINATION";
  }
  if (std::string error = CheckEndpoint(plan.source(), "source"); !error.empty()) return error;
  if (std::string error = CheckEndpoint(plan.destination(), "destination"); !error.empty()) return error;
  if (plan.protocols().empty()) return "at least one protocol is required";
  // Each protocol is a step or two, each step a result and a report of its
  // own: a 4 MB plan of a few million protocols built a report of 2.8 GB.
  if (plan.protocols_size() > kMaxProtocols) {
    return "at most " + std::to_string(kMaxProtocols) + " protocols are allowed";
  }
  for (const int protocol : plan.protocols()) {
    if (protocol != audio_worker::LINK_TEST_PROTOCOL_UDP && protocol != audio_worker::LINK_TEST_PROTOCOL_TCP &&
        protocol != audio_worker::LINK_TEST_PROTOCOL_SRT) {
      return "unknown protocol " + std::to_string(protocol);
    }
  }
  if (std::string error = CheckNumbers(plan); !error.empty()) return error;
  plan.set_connect_timeout_s(std::min<std::uint32_t>(DefaultIfZero(plan.connect_timeout_s(), 10U), 120));
  plan.set_idle_s(DefaultIfZero(plan.idle_s(), 5U));
  plan.set_packet_size(std::clamp<std::uint32_t>(DefaultIfZero(plan.packet_size(), 1200U), 64, 1472));
  plan.set_probe_rate_hz(std::min<std::uint32_t>(DefaultIfZero(plan.probe_rate_hz(), 50U), 1000));
  plan.set_go_timeout_s(DefaultIfZero(plan.go_timeout_s(), 120U));

  audio_worker::LinkTestCapacitySettings& capacity = *plan.mutable_capacity();
  if (capacity.directions() == audio_worker::LINK_TEST_DIRECTIONS_UNSPECIFIED) {
    capacity.set_directions(audio_worker::LINK_TEST_DIRECTIONS_SEQUENTIAL);
  }
  capacity.set_phase_s(DefaultIfZero(capacity.phase_s(), 20U));
  capacity.set_start_mbps(DefaultIfNotPositive(capacity.start_mbps(), 1.0));
  if (capacity.max_mbps() <= 0 || capacity.max_mbps() > limits.max_mbps) capacity.set_max_mbps(limits.max_mbps);
  capacity.set_loss_limit(DefaultIfNotPositive(capacity.loss_limit(), 0.02));
  capacity.set_step_ms(std::clamp<std::uint32_t>(DefaultIfZero(capacity.step_ms(), 2000U), 500, 10000));

  audio_worker::LinkTestSustainedSettings& sustained = *plan.mutable_sustained();
  if (sustained.directions() == audio_worker::LINK_TEST_DIRECTIONS_UNSPECIFIED ||
      sustained.directions() == audio_worker::LINK_TEST_DIRECTIONS_SEQUENTIAL) {
    sustained.set_directions(audio_worker::LINK_TEST_DIRECTIONS_BOTH_AT_ONCE);
  }
  if (sustained.rate_mode() == audio_worker::LINK_TEST_RATE_MODE_UNSPECIFIED) {
    sustained.set_rate_mode(audio_worker::LINK_TEST_RATE_MODE_SHARE_OF_CAPACITY);
  }
  sustained.set_share(DefaultIfNotPositive(sustained.share(), 0.8));
  sustained.set_audio_channels(DefaultIfZero(sustained.audio_channels(), 2U));
  sustained.set_audio_packet_time_us(DefaultIfZero(sustained.audio_packet_time_us(), 1000U));
  sustained.set_report_interval_s(DefaultIfZero(sustained.report_interval_s(), 10U));
  if (sustained.mbps() > limits.max_mbps) sustained.set_mbps(limits.max_mbps);
  if (static_cast<std::int64_t>(sustained.duration_s()) > limits.max_duration_s) {
    return "sustained.duration_s is over the limit of " + std::to_string(limits.max_duration_s) +
           " s ([link_test] max_duration_s)";
  }
  // Every sustained phase keeps a sample per report interval, and the report
  // joins both cores' samples of every step in one request: past this many
  // that request is more than the core reads, so a test of a day (at one
  // second an interval) ran to its end and its report could not be built.
  if (sustained.duration_s() > 0) {
    const std::uint64_t samples = (std::uint64_t{sustained.duration_s()} / sustained.report_interval_s() + 1) *
                                  BuildSteps(plan).size();
    if (samples > kMaxReportSamples) {
      return "the sustained phases would keep " + std::to_string(samples) + " samples (sustained.duration_s / " +
             "sustained.report_interval_s + 1 for each of the plan's steps), over the " +
             std::to_string(kMaxReportSamples) + " a report holds; use a longer sustained.report_interval_s";
    }
  }
  return {};
}

std::vector<audio_worker::LinkTestStep> BuildSteps(const LinkTestPlan& plan) {
  std::vector<audio_worker::LinkTestStep> steps;
  const auto add = [&steps](int protocol, audio_worker::LinkTestRole listener) {
    audio_worker::LinkTestStep step;
    step.set_index(static_cast<std::uint32_t>(steps.size()));
    step.set_protocol(static_cast<audio_worker::LinkTestProtocol>(protocol));
    step.set_listener(listener);
    steps.push_back(step);
  };
  for (const int protocol : plan.protocols()) {
    if (protocol == audio_worker::LINK_TEST_PROTOCOL_UDP) {
      add(protocol, audio_worker::LINK_TEST_ROLE_UNSPECIFIED);
    } else {
      add(protocol, audio_worker::LINK_TEST_ROLE_DESTINATION);
      add(protocol, audio_worker::LINK_TEST_ROLE_SOURCE);
    }
  }
  return steps;
}

std::vector<PhasePlan> BuildPhases(const LinkTestPlan& plan, audio_worker::LinkTestRole role, bool no_load,
                                   const std::string& reason) {
  std::vector<PhasePlan> phases;
  const bool source = role == audio_worker::LINK_TEST_ROLE_SOURCE;
  const auto add = [&](audio_worker::LinkTestPhaseKind kind, std::int64_t ms, bool source_sends,
                       bool destination_sends, bool search) {
    PhasePlan phase;
    phase.kind = kind;
    phase.duration_ms = ms;
    phase.send = source ? source_sends : destination_sends;
    phase.receive = source ? destination_sends : source_sends;
    phase.capacity_search = search;
    const bool loads = search || (kind == audio_worker::LINK_TEST_PHASE_SUSTAINED &&
                                  plan.sustained().rate_mode() != audio_worker::LINK_TEST_RATE_MODE_AUDIO);
    if (phase.send && no_load && loads) {
      phase.skipped = true;
      phase.skipped_reason = reason;
    }
    phases.push_back(phase);
  };
  add(audio_worker::LINK_TEST_PHASE_IDLE, std::int64_t{plan.idle_s()} * 1000, false, false, false);
  if (plan.capacity().enabled()) {
    const std::int64_t ms = std::int64_t{plan.capacity().phase_s()} * 1000;
    switch (plan.capacity().directions()) {
      case audio_worker::LINK_TEST_DIRECTIONS_TO_DESTINATION:
        add(audio_worker::LINK_TEST_PHASE_CAPACITY_TO_DESTINATION, ms, true, false, true);
        break;
      case audio_worker::LINK_TEST_DIRECTIONS_TO_SOURCE:
        add(audio_worker::LINK_TEST_PHASE_CAPACITY_TO_SOURCE, ms, false, true, true);
        break;
      case audio_worker::LINK_TEST_DIRECTIONS_BOTH_AT_ONCE:
        add(audio_worker::LINK_TEST_PHASE_CAPACITY_BOTH, ms, true, true, true);
        break;
      default:
        add(audio_worker::LINK_TEST_PHASE_CAPACITY_TO_DESTINATION, ms, true, false, true);
        add(audio_worker::LINK_TEST_PHASE_CAPACITY_TO_SOURCE, ms, false, true, true);
        break;
    }
  }
  if (plan.sustained().duration_s() > 0) {
    const auto directions = plan.sustained().directions();
    add(audio_worker::LINK_TEST_PHASE_SUSTAINED, std::int64_t{plan.sustained().duration_s()} * 1000,
        directions != audio_worker::LINK_TEST_DIRECTIONS_TO_SOURCE,
        directions != audio_worker::LINK_TEST_DIRECTIONS_TO_DESTINATION, false);
  }
  return phases;
}

}  // namespace orvex::linktest
