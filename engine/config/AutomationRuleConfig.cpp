/*
 * Converts one automation rule from stored JSON to typed fields and back, and holds the checks
 * that decide whether a rule, or a whole table of rules, may be kept. The JSON constructor reads
 * the fields, builds the API message with ToProto and hands it to Problem, so a stored rule meets
 * the same limits as one sent in a message. CountProblem and BytesProblem judge totals worked out
 * by the caller, with MessageBytes giving one rule's share. Each check answers with a text that is
 * empty when the rule may stay, and the constructor turns a non-empty one into an exception.
 */
#include "config/AutomationRuleConfig.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "automation.pb.h"

#include "config/JsonRead.h"
#include "config/delta/RequestCheck.h"

AutomationRuleConfig::AutomationRuleConfig(nlohmann::json value) {
  using namespace orvex::json_read;
  // A value that is not an object leaves the defaults (rule_id 0, enabled, no conditions or
  // actions) and returns before Problem is consulted.
  if (!value.is_object()) return;
  ReadNumber(value, "rule_id", rule_id);
  ReadText(value, "rule_name", rule_name);
  ReadText(value, "description", description);
  ReadBoolean(value, "enabled", enabled);
  // A list of another kind is damage: the rule is left out and kept aside,
  // not read as a rule with no conditions or no actions.
  if (const auto it = value.find("condition"); it != value.end())
    ForEachArrayElement(*it, "condition",
                        [this](const nlohmann::json& condition) { conditions.emplace_back(condition); });
  if (const auto it = value.find("actions"); it != value.end())
    ForEachArrayElement(*it, "actions", [this](const nlohmann::json& action) { actions.emplace_back(action); });
  ReadBoolean(value, "execute_once", execute_once);
  ReadNumber(value, "cooldown_ms", cooldown_ms);
  ReadNumber(value, "priority", priority);
  ReadNumber(value, "created_timestamp", created_timestamp);
  ReadNumber(value, "last_triggered_timestamp", last_triggered_timestamp);
  ReadNumber(value, "trigger_count", trigger_count);
  // What the API refuses is refused here as it would be sent.
  audio_worker::AutomationRule as_sent;
  // Has to come after the last read: the message takes the fields as they stand now, so a field
  // read further down would go unchecked.
  ToProto(&as_sent);
  // Throwing from the constructor means no rule object comes into being; config_section::Read
  // catches such an exception, logs the entry's position and goes on with the next.
  if (std::string problem = Problem(as_sent); !problem.empty()) throw std::runtime_error(problem);
}

std::string AutomationRuleConfig::Problem(const audio_worker::AutomationRule& message) {
  if (std::string problem = RequestCheck::SignProblem(message); !problem.empty()) return problem;
  if (std::string problem = RequestCheck::NameProblem("rule_name", message.rule_name()); !problem.empty())
    return problem;
  if (message.condition_size() > kMaxConditions)
    return "condition has " + std::to_string(message.condition_size()) + " entries, over the limit of " +
           std::to_string(kMaxConditions) + " a rule holds";
  if (message.actions_size() > kMaxActions)
    return "actions has " + std::to_string(message.actions_size()) + " entries, over the limit of " +
           std::to_string(kMaxActions) + " a rule holds";
  for (int i = 0; i < message.condition_size(); ++i) {
    // A stream's port is 16 bits: a condition waiting for another would never hold.
    const std::int64_t port = message.condition(i).stream_activity().remote_address().port();
    // 65535 passes and 65536 is refused. A condition of another kind passes as well, because
    // protobuf answers an unset stream_activity with a default message whose port is 0.
    if (port <= 65535) continue;
    return "condition[" + std::to_string(i) + "].stream_activity.remote_address.port " + std::to_string(port) +
           " is outside 0-65535, so no stream could ever match it";
  }
  for (int i = 0; i < message.actions_size(); ++i) {
    const audio_worker::AutomationAction& action = message.actions(i);
    if (action.type() != audio_worker::ACTION_TYPE_REMOTE_MIC_KILL || !action.has_remote_mic_kill()) continue;
    // A kill without one of the four scopes would fail on every run.
    const int scope = action.remote_mic_kill().scope();
    // The range test relies on the four scopes having consecutive enum numbers with these two at
    // the ends; a scope added outside them is refused until the bounds change.
    if (scope >= audio_worker::RMK_SCOPE_KIND_ALL && scope <= audio_worker::RMK_SCOPE_KIND_USER_ON_PARTY_LINE) continue;
    return "actions[" + std::to_string(i) + "].remote_mic_kill.scope is " + std::to_string(scope) +
           ", which names no scope: a remote mic kill needs RMK_SCOPE_KIND_ALL, RMK_SCOPE_KIND_PARTY_LINE, "
           "RMK_SCOPE_KIND_USER or RMK_SCOPE_KIND_USER_ON_PARTY_LINE";
  }
  return {};
}

std::string AutomationRuleConfig::CountProblem(std::size_t count) {
  if (count <= kMaxRules) return {};
  return std::to_string(count) + " automation rules are more than the " + std::to_string(kMaxRules) +
         " a core holds";
}

std::string AutomationRuleConfig::BytesProblem(std::size_t bytes) {
  // The limit is 4194304 - 65536 = 4128768 bytes, and a table of exactly that size still passes.
  // The 65536 held back come to 64 bytes for each of 1024 rules.
  if (bytes <= kMaxTableBytes) return {};
  return "automation rules of " + std::to_string(bytes) + " bytes are more than the " +
         std::to_string(kMaxTableBytes) + " a core holds, so that GetAutomationRules answers them in one message";
}

// Builds a complete temporary message on each call, so the cost grows with the rule's texts. The
// size excludes the tag and length that a listing puts around each rule.
std::size_t AutomationRuleConfig::MessageBytes() const {
  audio_worker::AutomationRule message;
  ToProto(&message);
  return message.ByteSizeLong();
}

nlohmann::json AutomationRuleConfig::get_json_object() const {
  // Starting from an explicit array stores an empty list as [], where a default JSON value would
  // stay null.
  nlohmann::json condition_list = nlohmann::json::array();
  for (const auto& condition : conditions) condition_list.push_back(condition.get_json_object());
  nlohmann::json action_list = nlohmann::json::array();
  for (const auto& action : actions) action_list.push_back(action.get_json_object());
  return {{"actions", std::move(action_list)},
          {"condition", std::move(condition_list)},
          {"cooldown_ms", cooldown_ms},
          {"created_timestamp", created_timestamp},
          {"description", description},
          {"enabled", enabled},
          {"execute_once", execute_once},
          {"last_triggered_timestamp", last_triggered_timestamp},
          {"priority", priority},
          {"rule_id", rule_id},
          {"rule_name", rule_name},
          {"trigger_count", trigger_count}};
}
