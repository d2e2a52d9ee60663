#pragma once

// One automation rule (section "automationRules"): its conditions (stored
// under "condition", in the singular) and ordered actions, with its
// scheduling state. The automation manager converts it to and from the API.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/AutomationActionConfig.h"
#include "config/AutomationConditionConfig.h"
#include "config/IConfig.h"

namespace audio_worker {
class AutomationRule;
}  // namespace audio_worker

class AutomationRuleConfig : public IConfig {
 public:
  std::uint32_t rule_id = 0;
  std::string rule_name;
  std::string description;
  bool enabled = true;
  std::vector<AutomationConditionConfig> conditions;
  std::vector<AutomationActionConfig> actions;
  bool execute_once = false;
  std::int32_t cooldown_ms = 0;
  std::uint32_t priority = 0;
  std::int64_t created_timestamp = 0;
  std::int64_t last_triggered_timestamp = 0;
  std::int32_t trigger_count = 0;

  AutomationRuleConfig() = default;
  // Conditions and actions are read only from arrays. Throws
  // std::runtime_error for a key of the wrong JSON type.
  explicit AutomationRuleConfig(nlohmann::json value);
  // From the API (AutomationRecordsProto.cpp); enabled as the message has it.
  explicit AutomationRuleConfig(const audio_worker::AutomationRule& message);
  // The rule as its API message.
  void ToProto(audio_worker::AutomationRule* message) const;

  // What one rule may hold, and how many rules one core holds. Every rule is
  // kept whole in memory (a condition or an action takes a few kilobytes
  // there, whatever few bytes its message took), is walked under the rule
  // lock by every event a reporter (an audio thread among them) tells, and
  // is listed and stored with the rest: 600,000 conditions sent in three
  // requests held 1.1 GB and made every listing too large for a client.
  static constexpr int kMaxConditions = 64;
  static constexpr int kMaxActions = 64;
  static constexpr std::size_t kMaxRules = 1024;
  // What the rules of one core come to together, as their messages: each
  // request may bring 4 MB of texts (an action's body, a descriptor set), and
  // a table of 1024 such rules would hold gigabytes, stored and listed whole.
  // GetAutomationRules answers them in one message, which a client reads up
  // to 4 MiB: the table keeps room below that for the listing's framing and
  // the run counts each rule gains after it was measured (at most some 32
  // bytes a rule), so every table the core holds can be listed.
  static constexpr std::size_t kListingBytes = std::size_t{4} << 20;
  static constexpr std::size_t kMaxTableBytes = kListingBytes - (std::size_t{64} << 10);

  // The first reason a rule cannot be taken, or an empty text: a number that
  // counts from 0 given below it, a name longer than names may be
  // (RequestCheck), more conditions or actions than a rule holds, a
  // stream-activity condition on a port past 65535, or a remote-mic-kill
  // action without a scope it can kill. A rule is judged by it
  // wherever it comes from: the API's Add and Update, a configuration applied,
  // the stored document read back.
  static std::string Problem(const audio_worker::AutomationRule& message);
  // Why a core may not hold count rules (past kMaxRules), or an empty text.
  static std::string CountProblem(std::size_t count);
  // Why a core may not hold rules whose messages come to bytes (past
  // kMaxTableBytes), or an empty text.
  static std::string BytesProblem(std::size_t bytes);
  // The size of the rule's message.
  std::size_t MessageBytes() const;
  nlohmann::json get_json_object() const override;
};
