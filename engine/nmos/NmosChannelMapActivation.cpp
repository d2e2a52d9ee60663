// The activations of NmosChannelMapManager: validating and applying actions,
// the crosspoints they route, the output lock, immediate and scheduled
// activations and the pass over the due ones.

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "events/SystemEventManager.h"
#include "common/EntityKey.h"
#include "config/StreamValidation.h"
#include "logging/Log.h"
#include "nmos/NmosChannelMapManager.h"
#include "nmos/NmosConnectionManager.h"
#include "nmos/NmosIdStore.h"
#include "nmos/TaiClock.h"

namespace nmos {

namespace {

// The TAI due time of a pending activation record; 0 (due at once) when its
// activation time does not parse.
long long DueAt(const nlohmann::json& record) {
  long long at = 0;
  // The const operator[] needs the key to exist, hence the contains test before it. A record
  // without the key yields a null value, which fails is_object below.
  const nlohmann::json& activation = record.contains("activation") ? record["activation"] : nlohmann::json();
  const bool parses = activation.is_object() && activation.contains("activation_time") &&
                      activation["activation_time"].is_string() &&
                      ParseTaiTimestamp(activation["activation_time"].get<std::string>(), at);
  return parses ? at : 0;
}

Orvex::StreamActivator NmosTag() {
  Orvex::StreamActivator tag;
  tag.type = kEntityTypeNmos;
  tag.db_level = 0;
  // Steady clock, so the stamp only compares with others of the same run; it is not the TAI time
  // that the activation records carry.
  tag.activated_at_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return tag;
}

// An output channel key as a controller writes it: the decimal index of the
// channel, "0" or digits without a leading zero; none for anything else.
// An index too long for 64 bits reads as the largest one.
std::optional<std::int64_t> ChannelKeyIndex(const std::string& key) {
  // "0" and "12" pass; "", "007", "-1" and "1a" do not. Since only digits get through, stoll below
  // always finds a number.
  if (key.empty() || (key.size() > 1 && key[0] == '0') ||
      !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Eighteen digits always fit in 64 bits, so stoll cannot throw. Anything longer becomes the
  // maximum, which the caller's comparison with the channel count then refuses.
  return key.size() > 18 ? std::numeric_limits<std::int64_t>::max() : std::stoll(key);
}

// The channels of a stream with count of them, as an error names them.
std::string Range(std::int32_t count) {
  // A count of 8 gives "0-7".
  return count > 0 ? "0-" + std::to_string(count - 1) : "it has no channels";
}

}  // namespace

// Changes nothing and stops at the first fault, which it words in error. An empty action passes.
// Activate and ProcessDueActivations call it while they hold mutex_ exclusively, so that what it
// finds about the pending and active state still stands when they go on to store or apply the
// action.
bool NmosChannelMapManager::ValidateAction(const nlohmann::json& action, std::string& error) const {
  if (!action.is_object()) {
    error = "action must be an object";
    return false;
  }
  // Both lists are taken once, so every entry of the action is judged against the same set of
  // streams.
  const auto outputs = EnumerateOutputs();
  const auto inputs = EnumerateInputs();
  for (const auto& [output, channels] : action.items()) {
    const auto found = outputs.find(output);
    if (found == outputs.end()) {
      error = "Unknown output " + output;
      return false;
    }
    if (!channels.is_object()) {
      error = "output map must be an object";
      return false;
    }
    const std::int32_t output_channels = found->second.channel_count;
    for (const auto& [key, entry] : channels.items()) {
      const auto channel = ChannelKeyIndex(key);
      if (!channel) {
        error = "Channel key \"" + key + "\" of output " + output + " is not a channel index";
        return false;
      }
      const std::string where = "Channel " + key + " of output " + output;
      // Compared as 64-bit values: with 8 output channels key "7" passes, "8" and the capped
      // maximum do not.
      if (*channel >= output_channels) {
        error = where + " is outside " +
                (output_channels > 0 ? Range(output_channels) : std::string("the output: it has no channels"));
        return false;
      }
      if (!entry.is_object()) {
        error = where + " must be an object of input and channel_index";
        return false;
      }
      // Unrouted is both null (or left out); routed is both given.
      const auto input = entry.find("input");
      const auto index = entry.find("channel_index");
      const bool no_input = input == entry.end() || input->is_null();
      const bool no_index = index == entry.end() || index->is_null();
      // A null or absent pair asks for the channel to be unrouted and needs no further check.
      if (no_input && no_index) continue;
      if (no_input || no_index) {
        error = where + ": input and channel_index must both be null or both be given";
        return false;
      }
      if (!input->is_string()) {
        error = where + ": input must be an input id or null";
        return false;
      }
      const auto source = inputs.find(input->get<std::string>());
      if (source == inputs.end()) {
        error = "Unknown input " + input->get<std::string>();
        return false;
      }
      const std::int32_t input_channels = source->second.channel_count;
      // Parsed JSON stores non-negative integers as unsigned, so they are compared unsigned and a
      // huge value cannot wrap into range. With 2 input channels, 0 and 1 pass; 2, -1, 1.0 and the
      // string "1" are refused.
      const bool in_range =
          index->is_number_unsigned() ? index->get<std::uint64_t>() < static_cast<std::uint64_t>(input_channels)
                                      : index->is_number_integer() && index->get<std::int64_t>() >= 0 &&
                                            index->get<std::int64_t>() < input_channels;
      if (!in_range) {
        error = where + ": channel_index " + index->dump() + " is no channel of input " + input->get<std::string>() +
                " (" + Range(input_channels) + ")";
        return false;
      }
    }
  }
  return true;
}

// Works entry by entry and goes on after a failure, so the other outputs and channels still take
// effect; "whole or not at all" therefore rests on the callers running ValidateAction first under
// the same hold. It writes active_map_, so mutex_ must be held exclusively. When given, failed
// keeps one reason per output, the last one found.
bool NmosChannelMapManager::ApplyAction(const nlohmann::json& action, std::string& error,
                                        std::map<std::string, std::string>* failed) {
  if (!action.is_object()) return false;
  bool result = true;
  const auto fail = [&](const std::string& output, const std::string& why) {
    result = false;
    if (failed) (*failed)[output] = why;
  };
  for (const auto& [output, channels] : action.items()) {
    std::uint32_t output_session = 0;
    // Without ids_ each output counts as unknown, and the continue keeps the later uses of ids_
    // from a null pointer.
    if (!ids_ || !ids_->FindSenderSession(output, output_session)) {
      error = "Unknown output " + output;
      fail(output, error);
      continue;
    }
    if (!channels.is_object()) {
      fail(output, "output map must be an object");
      continue;
    }
    for (const auto& [key, entry] : channels.items()) {
      std::int32_t channel = 0;
      try {
        channel = ReadChannelKey(key);
      } catch (const std::exception&) {
        error = "channel key \"" + key + "\" is not a channel from 0 to " + std::to_string(kMaxStreamChannels - 1);
        fail(output, error);
        continue;
      }
      const Assignment wanted = ReadAssignment(entry);
      auto& assignments = active_map_[output];
      const auto old = assignments.find(channel);
      std::uint64_t old_session = 0;
      // The stored assignment is the record of which crosspoint feeds this channel, so that one is
      // undone before the entry is overwritten. Example: channel 3 goes from input A channel 0 to
      // input B channel 1: (A,0) is unrouted from 3, (B,1) is routed to 3, then the new pair is
      // stored. An old input whose session is no longer found is skipped.
      const auto old_channel = old != assignments.end() ? old->second.InputChannel() : std::nullopt;
      if (old_channel && !old->second.input.empty() && ids_->FindReceiverSession(old->second.input, old_session))
        UnrouteCrosspoint(output_session, channel, old_session, *old_channel);
      if (wanted.input.empty()) {
        // An unrouted channel stays in the map with a default Assignment; the entry is not erased.
        assignments[channel] = Assignment{};
        continue;
      }
      std::uint64_t input_session = 0;
      if (ids_->FindReceiverSession(wanted.input, input_session)) {
        if (const auto input_channel = wanted.InputChannel())
          RouteCrosspoint(output_session, channel, input_session, *input_channel);
        assignments[channel] = wanted;
      } else {
        error = "Unknown input " + wanted.input;
        fail(output, error);
        // The old crosspoint was already undone above, so the channel is recorded as unrouted and
        // not as still fed by its former input.
        assignments[channel] = Assignment{};
      }
    }
  }
  return result;
}

// Shared by RouteCrosspoint and UnrouteCrosspoint, which differ only in add, so both build the
// same keys for the same crosspoint. The input becomes the inbound source, the output the outbound
// destination. False when the engine gave no route function.
bool NmosChannelMapManager::Route(bool add, std::uint32_t output_session, std::int32_t output_channel,
                                  std::uint64_t input_session, std::int32_t input_channel) {
  if (!engine_.route) return false;
  const AudioChannelKey source{MakeEntityKey(static_cast<std::uint32_t>(input_session), kEntityTypeInboundChannel),
                               input_channel};
  const AudioChannelKey destination{MakeEntityKey(output_session, kEntityTypeOutboundChannel), output_channel};
  return engine_.route(add, source, destination, NmosTag());
}

bool NmosChannelMapManager::RouteCrosspoint(std::uint32_t output_session, std::int32_t output_channel,
                                            std::uint64_t input_session, std::int32_t input_channel) {
  return Route(true, output_session, output_channel, input_session, input_channel);
}

bool NmosChannelMapManager::UnrouteCrosspoint(std::uint32_t output_session, std::int32_t output_channel,
                                              std::uint64_t input_session, std::int32_t input_channel) {
  return Route(false, output_session, output_channel, input_session, input_channel);
}

// For callers that already hold mutex_: it is not recursive, so Activate cannot use
// LockingActivation under its own hold. Gives the id of a pending activation that names at least
// one output of the action, or an empty string. Records listed in held_ lock their outputs too,
// while an empty action never meets a lock.
std::string NmosChannelMapManager::LockingActivationHeld(const nlohmann::json& action) const {
  if (!action.is_object()) return {};
  for (const auto& [id, record] : pending_) {
    const auto pending_action = record.find("action");
    if (pending_action == record.end() || !pending_action->is_object()) continue;
    for (const auto& [output, channels] : action.items())
      if (pending_action->contains(output)) return id;
  }
  return {};
}

std::string NmosChannelMapManager::LockingActivation(const nlohmann::json& action) const {
  std::shared_lock hold(mutex_);
  return LockingActivationHeld(action);
}

// Each mode other than "activate_immediate" is scheduled. Status is 200 when applied, 500 when
// applying failed, 202 when stored as pending, 423 when a pending activation holds an output
// (debug then names it), 400 for an action or time that does not hold, and 503 when a pending
// limit is reached. Refusals leave id and record empty.
NmosChannelMapManager::Outcome NmosChannelMapManager::Activate(const std::string& mode, const nlohmann::json& action,
                                                               const std::string& requested_time,
                                                               const std::string& due_time) {
  Outcome outcome;
  // An early look under the shared lock; the answer may be outdated once the lock is released, so
  // both branches test again under their exclusive hold.
  outcome.debug = LockingActivation(action);
  if (!outcome.debug.empty()) {
    outcome.status = 423;
    return outcome;
  }
  outcome.id = GenerateUuidV4();
  if (mode == "activate_immediate") {
    const nlohmann::json activation = {
        {"mode", mode}, {"requested_time", nullptr}, {"activation_time", TaiClock::NowText()}};
    bool applied = false;
    std::string error;
    std::map<std::string, std::string> failed;
    {
      std::unique_lock hold(mutex_);
      // Tested again here: no activation may have taken the output since.
      outcome.debug = LockingActivationHeld(action);
      if (!outcome.debug.empty()) {
        outcome.status = 423;
        outcome.id.clear();
        return outcome;
      }
      // Judged again under the hold, as it is applied: a stream may have
      // gone since, and an action takes effect whole or not at all.
      if (!ValidateAction(action, outcome.debug)) {
        outcome.status = 400;
        outcome.id.clear();
        return outcome;
      }
      applied = ApplyAction(action, error, &failed);
      active_activation_ = activation;
    }
    // The caller hears of what failed; what applied in full is in force now.
    ClearOutputConditions(action, failed);
    // After the hold is released, because a callback that reads the map back would block on
    // mutex_.
    saver_.Request();
    Activated();
    outcome.record = {{"activation", activation}, {"action", action}};
    // An action that passed validation can still fail here, as ApplyAction looks its sessions up
    // through ids_. The id and record are returned in that case as well.
    outcome.status = applied ? 200 : 500;
    outcome.debug = applied ? std::string() : error;
    return outcome;
  }
  outcome.record = {{"activation", {{"mode", mode}, {"requested_time", requested_time}, {"activation_time", due_time}}},
                    {"action", action}};
  // Measured before the lock to keep the exclusive hold short. ProcessDueActivations subtracts the
  // same measure when it takes the record out, which keeps pending_bytes_ equal to the sum over
  // the stored records.
  const std::size_t bytes = PendingRecordBytes(outcome.record);
  std::unique_lock hold(mutex_);
  outcome.debug = LockingActivationHeld(action);
  if (!outcome.debug.empty()) {
    outcome.status = 423;
    outcome.id.clear();
    outcome.record = nullptr;
    return outcome;
  }
  // After the lock, as the request's steps go, and under this hold: a lock
  // seen by an earlier look may be gone by now, and a requested time that
  // does not parse is never stored as a record due at once.
  if (due_time.empty()) {
    outcome.status = 400;
    outcome.unparsable_time = true;
    outcome.id.clear();
    outcome.record = nullptr;
    return outcome;
  }
  if (!ValidateAction(action, outcome.debug)) {
    outcome.status = 400;
    outcome.id.clear();
    outcome.record = nullptr;
    return outcome;
  }
  const auto without_outputs = [](const auto& pending) {
    const auto held = pending.second.find("action");
    return held == pending.second.end() || !held->is_object() || held->empty();
  };
  // Actions that name an output are limited by the output lock, since a second one for the same
  // output gets 423. An empty action locks nothing and could pile up without end, so these have a
  // cap of their own.
  if (action.empty() &&
      static_cast<std::size_t>(std::count_if(pending_.begin(), pending_.end(), without_outputs)) >=
          kMaxPendingWithoutOutputs) {
    outcome.status = 503;
    outcome.id.clear();
    outcome.record = nullptr;
    outcome.debug = std::to_string(kMaxPendingWithoutOutputs) + " activations that name no output are waiting";
    return outcome;
  }
  // A record that lands exactly on the limit is still taken.
  if (pending_bytes_ + bytes > kMaxPendingRecordBytes) {
    outcome.status = 503;
    outcome.id.clear();
    outcome.record = nullptr;
    outcome.debug = "the waiting activations would exceed " + std::to_string(kMaxPendingRecordBytes) + " bytes";
    return outcome;
  }
  pending_bytes_ += bytes;
  pending_[outcome.id] = outcome.record;
  outcome.status = 202;
  // Released before on_scheduled_, since EarliestDue takes mutex_ and a callback asking for the
  // next due time would otherwise deadlock.
  hold.unlock();
  // Kept in the file, so that it is still waiting after a restart.
  saver_.Request();
  if (on_scheduled_) on_scheduled_();
  return outcome;
}

// Empty when nothing waits outside held_. A record whose time does not parse counts as 0 and so
// comes out as the earliest: with 500 and an unparsable one the result is 0.
std::optional<long long> NmosChannelMapManager::EarliestDue() const {
  std::shared_lock hold(mutex_);
  std::optional<long long> earliest;
  for (const auto& [id, record] : pending_) {
    if (held_.contains(id)) continue;
    const long long at = DueAt(record);
    if (!earliest || at < *earliest) earliest = at;
  }
  return earliest;
}

// One pass under a single exclusive hold, so no request can slip in between taking a record out
// and applying it. A due activation is consumed by its first try, whether it succeeds or not.
void NmosChannelMapManager::ProcessDueActivations() {
  bool applied = false;
  bool consumed = false;
  {
    std::unique_lock hold(mutex_);
    // Read once, so that all records of the pass are measured against the same moment; one due
    // exactly now is included.
    const long long now = TaiClock::NowNanoseconds();
    // Ids are gathered first because the loop below erases from pending_, which would disturb an
    // iteration over it.
    std::vector<std::string> due;
    for (const auto& [id, record] : pending_)
      if (!held_.contains(id) && now >= DueAt(record)) due.push_back(id);
    consumed = !due.empty();
    for (const std::string& id : due) {
      // Copied, since the entry is erased below while the action and activation are still needed.
      const nlohmann::json record = pending_[id];
      const nlohmann::json action = record.contains("action") ? record["action"] : nlohmann::json::object();
      std::string error;
      std::map<std::string, std::string> failed;
      const SourceBudget::Verdict verdict = activation_logs_.Take(id);
      // The std::exchange calls empty the note once it is written, so when a partly failed
      // activation logs both a failure and an applied line, only the first carries it.
      std::string note = SourceBudget::Note(verdict, "IS-08 activation lines left out");
      pending_bytes_ -= PendingRecordBytes(record);
      pending_.erase(id);
      // Judged whole against the streams of now, as an immediate one is: an
      // action that no longer holds (a stream gone or changed since it was
      // taken) applies nothing and stays visible as a condition of each of
      // its outputs until that output's map next applies in full.
      const bool valid = ValidateAction(action, error);
      // The whole action failed, so each named output that still exists gets the reason. Example:
      // an action names A and B, and B is gone: A is marked with "Unknown output B", while B gets
      // no condition because nothing is left to show it on.
      if (!valid) {
        const auto outputs = EnumerateOutputs();
        for (const auto& [output, channels] : action.items())
          if (outputs.contains(output)) failed[output] = error;
      }
      // The short circuit keeps ApplyAction from running on an action that did not validate; error
      // then holds the validation's reason.
      if (!valid || !ApplyAction(action, error, &failed))
        LOG_IF(ERROR, verdict.allowed) << "NMOS IS-08 scheduled activation " << id << " failed: " << error
                                       << std::exchange(note, {});
      for (const auto& [output, why] : failed) {
        {
          // Taken inside mutex_, so code that holds conditions_lock_ must never wait for mutex_.
          // The output is noted before its condition is raised, which lets
          // ClearConditionsOfGoneOutputs find it later.
          std::lock_guard conditions(conditions_lock_);
          failed_outputs_.insert(output);
        }
        SystemEventManager::Instance().Raise(kOutputActivationCondition + output,
                                             SystemEventManager::Severity::kWarning,
                                             SystemEventManager::Category::kStreams,
                                             "Scheduled NMOS channel map activation of output " + output + " failed",
                                             "activation " + id + ": " + why);
      }
      // Nothing was applied, so active_activation_ keeps describing the activation before this
      // one.
      if (!valid) continue;
      ClearOutputConditions(action, failed);
      active_activation_ = record.contains("activation") ? record["activation"] : DefaultActivation();
      LOG_IF(INFO, verdict.allowed) << "NMOS IS-08 scheduled activation applied " << id
                                    << std::exchange(note, {});
      applied = true;
    }
  }
  // The file keeps what still waits: a failed one is gone from it too.
  if (consumed) saver_.Request();
  // After the hold, and once per pass: three due activations that apply lead to one save request
  // and one call.
  if (applied) Activated();
}

// Outputs listed in failed keep their condition; the action's others lose theirs. Activate calls
// this without mutex_ and ProcessDueActivations with it, so it must not lock mutex_ itself.
void NmosChannelMapManager::ClearOutputConditions(const nlohmann::json& action,
                                                  const std::map<std::string, std::string>& failed) {
  if (!action.is_object()) return;
  for (const auto& [output, channels] : action.items()) {
    if (failed.contains(output)) continue;
    {
      std::lock_guard conditions(conditions_lock_);
      failed_outputs_.erase(output);
    }
    SystemEventManager::Instance().Clear(kOutputActivationCondition + output);
  }
}

// Drops the conditions of outputs that no longer exist, which no later activation could clear, as
// validation refuses an unknown output. The first look saves the enumeration when nothing has
// failed.
void NmosChannelMapManager::ClearConditionsOfGoneOutputs() {
  {
    std::lock_guard conditions(conditions_lock_);
    if (failed_outputs_.empty()) return;
  }
  // Enumerated without conditions_lock_, so that lock is never held across the lookup. The set may
  // change meanwhile, which is why it is walked afresh below.
  const auto outputs = EnumerateOutputs();
  std::vector<std::string> gone;
  {
    std::lock_guard conditions(conditions_lock_);
    for (auto it = failed_outputs_.begin(); it != failed_outputs_.end();) {
      if (outputs.contains(*it)) {
        ++it;
        continue;
      }
      gone.push_back(*it);
      // erase gives the next iterator; the erased one must not be advanced.
      it = failed_outputs_.erase(it);
    }
  }
  // Cleared after conditions_lock_ is released, from the copied names.
  for (const std::string& output : gone) SystemEventManager::Instance().Clear(kOutputActivationCondition + output);
}

void NmosChannelMapManager::Activated() const {
  if (on_activated_) on_activated_();
}

}  // namespace nmos
