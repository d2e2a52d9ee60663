/*
 * Turns engine events into runs of automation rules. An event's entry point builds variables and a
 * predicate, the enabled rules with a matching condition are found under rule_lock_, and their ids
 * go into one queue. A worker thread takes that queue in batches, looks each rule up again,
 * applies its cooldown and run-once setting, and carries out its actions, either itself or, when
 * an action has a delay, on a thread made for that run. An optional second thread polls audio
 * levels and feeds the same queue. Rules, queue, hooks, callback and controls each have their own
 * lock, and the destructor sets stopping_ and wakes the waiting threads before it joins them.
 */
#include "automation/AutomationManager.h"

#include "common/ConfigurationGeneration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "automation/AutomationTemplate.h"
#include "logging/EscapeForLog.h"
#include "logging/Log.h"
#include "logging/WiringReport.h"

namespace {

// These numbers are compared with the type of a rule's conditions, and TriggerName uses them less
// one as an index into its table. They must stay without gaps from 1, and a new one needs a name
// at the same position there.
constexpr std::int32_t kChannelRouted = 1;
constexpr std::int32_t kChannelUnrouted = 2;
constexpr std::int32_t kStreamAlive = 3;
constexpr std::int32_t kStreamDead = 4;
constexpr std::int32_t kPanelKeyPressed = 5;
constexpr std::int32_t kPanelKeyReleased = 6;
constexpr std::int32_t kPartyLineJoined = 7;
constexpr std::int32_t kPartyLineLeft = 8;
constexpr std::int32_t kAudioLevelAbove = 9;
constexpr std::int32_t kAudioLevelBelow = 10;
constexpr std::int32_t kSipCallConnected = 11;
constexpr std::int32_t kSipCallDisconnected = 12;
constexpr std::int32_t kRecordingStarted = 13;
constexpr std::int32_t kRecordingStopped = 14;
constexpr std::int32_t kKeywordDetected = 15;
constexpr std::int32_t kScheduledEventStarted = 16;
constexpr std::int32_t kScheduledEventEnded = 17;
constexpr std::int32_t kScheduledEventFailed = 18;
constexpr std::int32_t kStreamKeyLost = 19;
constexpr std::int32_t kStreamKeyed = 20;
constexpr std::int32_t kGpioInputChanged = 21;
constexpr std::int32_t kRemoteMicKill = 22;

// Runs with a delayed action wait on threads of their own; beyond this many at
// once a run is refused, so a rule fired faster than its delays pass cannot
// exhaust the engine's threads.
constexpr std::size_t kDelayedRunLimit = 256;

// Runs waiting for the worker. The worker runs them one after the other, and
// one slow action (an HTTP request waiting out its timeout) holds up all that
// follow, so events that start runs faster than they end would otherwise grow
// the queue without end; beyond this many a new run is refused.
constexpr std::size_t kQueuedRunLimit = 4096;

// Runs that set one another off: an action changes the engine, the change is
// an event, the event starts a run. Two rules can so start each other without
// end (one joining a line on "left", the other leaving it on "joined" ran
// 85,000 times a second, at full processor, until the engine stopped). An
// event told while a run carries out its actions starts runs one deeper;
// past this depth it starts none. A run that has waited out a second of
// delays counts afresh: a loop that slow (a tally blinking) loads nothing.
constexpr int kRunChainLimit = 16;
constexpr std::int64_t kChainForgottenAfterDelayMs = 1000;

// The depth of the run this thread is carrying out (QueuedTrigger::depth);
// -1 on a thread that is not carrying out a run.
thread_local int t_run_depth = -1;

// Marks the thread as carrying out a run of the depth for as long as it lives.
class RunDepthScope {
 public:
  // The former value is kept rather than assumed to be -1, so scopes may nest and each puts back
  // what it found, also when the run leaves by an exception.
  explicit RunDepthScope(int depth) : before_(t_run_depth) { t_run_depth = depth; }
  ~RunDepthScope() { t_run_depth = before_; }
  // A copy would write the saved depth back a second time, at a moment when another run may own
  // the thread.
  RunDepthScope(const RunDepthScope&) = delete;
  RunDepthScope& operator=(const RunDepthScope&) = delete;

 private:
  int before_;
};

// The depth of a run that an event told on this thread now starts.
int DepthOfRunsStartedHere() { return t_run_depth < 0 ? 0 : t_run_depth + 1; }

// Gets at the message by throwing the exception again and catching it by type. The pointer must
// hold an exception; the callers pass std::current_exception() from inside a catch block, where it
// does.
std::string ExceptionText(const std::exception_ptr& caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown exception";
  }
}

// Wall time is used for the timestamps kept in rules and given to actions. It can jump when the
// system clock is set, so intervals are measured with SystemSteadyNs instead.
std::int64_t SystemWallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The zero point of this clock is arbitrary, so a value means something only when compared with
// another one from the same clock and the same process.
std::int64_t SystemSteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

AutomationManager::Clocks WithDefaults(AutomationManager::Clocks clocks) {
  // Each clock is filled in by itself, so a caller may supply just one. Afterwards both can be
  // called, which the rest of the class relies on without checking.
  if (!clocks.wall_ms) clocks.wall_ms = SystemWallMs;
  if (!clocks.steady_ns) clocks.steady_ns = SystemSteadyNs;
  return clocks;
}

// The prefix brings its own underscore: "source_" gives source_entity_type, source_session_id and
// source_channel_index.
void AddChannel(AutomationManager::Variables& variables, const std::string& prefix, const StoredChannelKey& channel) {
  variables[prefix + "entity_type"] = std::to_string(channel.entity_type);
  variables[prefix + "session_id"] = std::to_string(channel.session_id);
  variables[prefix + "channel_index"] = std::to_string(channel.channel_index);
}

// Changes just the bytes A to Z, whatever the locale. The bytes of a multi-byte UTF-8 character
// lie outside that range and stay as they are, so accented letters still compare by case.
std::string LowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// What a watcher of a run by hand is told when the run does not start.
void NotRun(const AutomationManager::RunWatcher& watcher, std::string why) {
  // Runs started by events carry an empty watcher, and calling an empty std::function would throw.
  if (!watcher) return;
  AutomationRunReport report;
  report.success = false;
  report.action_results.push_back(std::move(why));
  watcher(report);
}

}  // namespace

AutomationManager::AutomationManager() : AutomationManager(Clocks{}) {}

AutomationManager::AutomationManager(Clocks clocks, bool start_level_monitor) : clocks_(WithDefaults(std::move(clocks))) {
  // The threads start in the constructor's body, when the members they use have been initialised.
  // Without the level monitor, levels are looked at only when CheckAudioLevels is called directly.
  worker_thread_ = std::thread([this] { WorkerLoop(); });
  if (start_level_monitor) level_thread_ = std::thread([this] { LevelMonitorLoop(); });
}

// The order matters: the flag is set first, so that every thread woken below finds it set and
// ends, and only then are the threads joined. A join before the wake-ups could wait for as long as
// a delay lasts.
AutomationManager::~AutomationManager() {
  stopping_.store(true, std::memory_order_release);
  // A run waiting for a server's answer ends now rather than at its time-out.
  cut_off_.CutAll();
  // Under the lock, so that a worker between its check and its wait is not
  // left waiting for a wake-up that has already gone.
  {
    std::lock_guard hold(queue_lock_);
    queue_signal_.notify_all();
  }
  {
    // Delayed runs and the level monitor wait on this same signal, hence notify_all: waking one of
    // them would leave the others asleep.
    std::lock_guard hold(delay_lock_);
    delay_signal_.notify_all();
  }
  if (worker_thread_.joinable()) worker_thread_.join();
  if (level_thread_.joinable()) level_thread_.join();
  // Taken after the worker has ended, because the worker adds to this list. The threads are joined
  // outside the lock, from a list that no longer changes.
  std::vector<DelayedRun> runs;
  {
    std::lock_guard hold(delayed_runs_lock_);
    runs.swap(delayed_runs_);
  }
  for (DelayedRun& run : runs)
    if (run.thread.joinable()) run.thread.join();
}

void AutomationManager::Enable(AutomationEngineHooks hooks) {
  // The hooks are published as a constant snapshot. A run that already holds the former pointer
  // finishes with the former hooks, and no reader sees a half-replaced set.
  auto engine = std::make_shared<const AutomationEngineHooks>(std::move(hooks));
  std::lock_guard hold(engine_lock_);
  engine_ = std::move(engine);
}

void AutomationManager::SetPartyLineHooks(std::function<std::string(const PartyLineActionConfig&)> join,
                                          std::function<std::string(const PartyLineActionConfig&)> leave) {
  std::lock_guard hold(engine_lock_);
  // Before Enable there is no set of hooks to extend, and the two functions are dropped. Enable
  // therefore has to come first, and a later Enable replaces these two along with the rest.
  if (!engine_) return;
  // Works on a copy, since other threads may be reading the current snapshot without the lock.
  AutomationEngineHooks hooks = *engine_;
  hooks.join_party_line = std::move(join);
  hooks.leave_party_line = std::move(leave);
  engine_ = std::make_shared<const AutomationEngineHooks>(std::move(hooks));
}

// The returned pointer keeps the hooks alive after the lock is released, even if they are replaced
// meanwhile. It is null until Enable has been called, so callers check it.
std::shared_ptr<const AutomationEngineHooks> AutomationManager::Engine() const {
  std::lock_guard hold(engine_lock_);
  return engine_;
}

std::int64_t AutomationManager::NowMs() const { return clocks_.wall_ms(); }

// ---- Rules ----

std::uint32_t AutomationManager::AddAutomationRule(AutomationRuleConfig rule) {
  std::vector<AutomationRuleConfig> one;
  one.push_back(std::move(rule));
  // AddRules answers one id for each rule it is given, so front() exists here. It is 0 when the
  // rule was refused.
  return AddAutomationRules(std::move(one)).front();
}

std::vector<std::uint32_t> AutomationManager::AddAutomationRules(std::vector<AutomationRuleConfig> rules) {
  return AddRules(std::move(rules), false);
}

// Restoring differs from adding in two ways: the run count and last start are kept, and a rule
// that does not fit is set aside for TakeRulesNotRestored instead of being dropped.
std::vector<std::uint32_t> AutomationManager::RestoreAutomationRules(std::vector<AutomationRuleConfig> rules) {
  return AddRules(std::move(rules), true);
}

// Hands the set-aside rules over and leaves the list empty, so a second call returns none. Their
// ids stay in held_ids_ and are still not given to new rules.
std::vector<AutomationRuleConfig> AutomationManager::TakeRulesNotRestored() {
  std::lock_guard hold(rule_lock_);
  return std::exchange(not_restored_, {});
}

// The rules are taken one by one: a refused rule does not undo or stop the others. The answer has
// the same order and length as the input, with 0 in the place of a refused rule.
std::vector<std::uint32_t> AutomationManager::AddRules(std::vector<AutomationRuleConfig> rules, bool restoring) {
  // Being declared before the lock guard, this object is destroyed after it, so the generation
  // moves on once rule_lock_ is free and the new table can be read.
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(rule_lock_);
  // A rule without an id takes one that neither a running rule nor a later
  // rule of the same batch holds: given the id a later rule names, it was
  // replaced by that rule, and lost while both were answered as added. Nor
  // one of a stored rule the restore could not take, which the stored
  // document keeps under it.
  std::set<std::uint32_t> named = held_ids_;
  // The ids named in the batch are collected before any rule is stored, so a rule without an id
  // that stands early in the batch already avoids those named further on.
  for (const AutomationRuleConfig& rule : rules)
    if (rule.rule_id != 0) named.insert(rule.rule_id);
  const auto taken = [&](std::uint32_t id) { return rules_.contains(id) || named.contains(id); };
  std::vector<std::uint32_t> ids;
  ids.reserve(rules.size());
  for (AutomationRuleConfig& rule : rules) {
    if (rule.rule_id == 0) {
      // The new id is one above the highest in use or named. With rules 3 and 7 stored and a batch
      // that names 10, the first rule without an id gets 11; once that is stored, the next one
      // gets 12.
      std::uint32_t highest = rules_.empty() ? 0 : rules_.rbegin()->first;
      if (!named.empty()) highest = std::max(highest, *named.rbegin());
      if (highest < std::numeric_limits<std::uint32_t>::max()) {
        rule.rule_id = highest + 1;
      } else {
        // Reached only when the largest possible id is in use. The search for a gap starts at 1
        // because 0 stands for "no id".
        std::uint32_t id = 1;
        while (taken(id)) ++id;
        rule.rule_id = id;
      }
    }
    // The table is bounded, in rules and in their bytes, whatever path a rule
    // comes by: the API, a configuration (judged whole before it is applied)
    // or the stored document. A stored rule past the bound (stored by an
    // engine of a wider one) is kept aside under its id, so that the saves
    // keep it in the document.
    const auto replaced = rules_.find(rule.rule_id);
    const std::size_t bytes = rule.MessageBytes();
    // Leaves out the share of a rule about to be replaced, using the size recorded for it rather
    // than a new measurement, so that rules_bytes_ stays the sum of rule_bytes_. With 900 bytes in
    // all, 200 of them the old rule's, a new version of 350 gives 700 + 350 = 1050.
    const std::size_t others = rules_bytes_ - (replaced == rules_.end() ? 0 : rule_bytes_[rule.rule_id]);
    // The limit on the number of rules holds only for new ids, since a replacement does not make
    // the table longer. The limit on bytes holds for both, and a refused replacement leaves the
    // running rule untouched.
    if ((replaced == rules_.end() && rules_.size() >= AutomationRuleConfig::kMaxRules) ||
        others + bytes > AutomationRuleConfig::kMaxTableBytes) {
      ids.push_back(0);
      if (restoring) {
        // Entered in both sets: named protects the id from the later rules of this batch,
        // held_ids_ from those of later calls.
        named.insert(rule.rule_id);
        held_ids_.insert(rule.rule_id);
        not_restored_.push_back(std::move(rule));
      }
      continue;
    }
    rules_bytes_ = others + bytes;
    rule_bytes_[rule.rule_id] = bytes;
    if (rule.created_timestamp == 0) rule.created_timestamp = NowMs();
    // A stored rule comes back with its runs counted; an added one starts afresh.
    if (!restoring) {
      rule.last_triggered_timestamp = 0;
      rule.trigger_count = 0;
    }
    const std::uint32_t id = rule.rule_id;
    // Forgets when a rule of this id last started, so a replacement is not held back by its
    // predecessor's cooldown. UpdateAutomationRule leaves this entry alone, and the cooldown goes
    // on there.
    last_start_ns_.erase(id);
    rules_.insert_or_assign(id, std::move(rule));
    ids.push_back(id);
  }
  return ids;
}

// Replaces what can be edited in an existing rule. An unknown id is not added, and on every false
// return the stored rule and the byte counts are unchanged.
bool AutomationManager::UpdateAutomationRule(const AutomationRuleConfig& rule) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(rule_lock_);
  if (rule.rule_id == 0) return false;
  const auto it = rules_.find(rule.rule_id);
  if (it == rules_.end()) return false;
  AutomationRuleConfig updated = rule;
  // The history belongs to the engine: whatever the caller sends in these three fields is
  // overwritten, so a client that saves an old copy of the rule cannot turn its count back.
  updated.created_timestamp = it->second.created_timestamp;
  updated.last_triggered_timestamp = it->second.last_triggered_timestamp;
  updated.trigger_count = it->second.trigger_count;
  const std::size_t bytes = updated.MessageBytes();
  const std::size_t others = rules_bytes_ - rule_bytes_[rule.rule_id];
  if (others + bytes > AutomationRuleConfig::kMaxTableBytes) return false;
  rules_bytes_ = others + bytes;
  rule_bytes_[rule.rule_id] = bytes;
  it->second = std::move(updated);
  return true;
}

// Runs of the rule that are still queued stay there and end in ExecuteActions, which no longer
// finds it. A run already started works on its own copy of the rule and goes on.
bool AutomationManager::RemoveAutomationRule(unsigned id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(rule_lock_);
  last_start_ns_.erase(id);
  // An id that is not in the table has no recorded size, and the sum then stays as it is.
  if (const auto it = rule_bytes_.find(id); it != rule_bytes_.end()) {
    rules_bytes_ -= it->second;
    rule_bytes_.erase(it);
  }
  return rules_.erase(id) > 0;
}

// Copies the rule while the lock is held, so the caller's copy does not change under it. When
// false is returned, out is left as it was.
bool AutomationManager::GetAutomationRule(unsigned id, AutomationRuleConfig& out) const {
  std::lock_guard hold(rule_lock_);
  const auto it = rules_.find(id);
  if (it == rules_.end()) return false;
  out = it->second;
  return true;
}

std::vector<AutomationRuleConfig> AutomationManager::GetAutomationRules() const {
  std::lock_guard hold(rule_lock_);
  std::vector<AutomationRuleConfig> rules;
  rules.reserve(rules_.size());
  for (const auto& [id, rule] : rules_) rules.push_back(rule);
  return rules;
}

// Takes effect for queued runs too, since ExecuteActions checks the flag again. Enabling is also
// how a run-once rule that has been spent is made ready for another run; its cooldown is not
// reset.
bool AutomationManager::SetAutomationRuleEnabled(unsigned id, bool enabled) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(rule_lock_);
  const auto it = rules_.find(id);
  if (it == rules_.end()) return false;
  it->second.enabled = enabled;
  return true;
}

// Starts a rule by hand, without regard to its conditions or to a suspension; the cooldown still
// applies when its turn comes. True means that the rule exists and was enabled, not that it ran:
// the outcome, a refusal included, goes to the watcher.
bool AutomationManager::TriggerAutomationRule(unsigned id, RunWatcher watcher) {
  {
    std::lock_guard hold(rule_lock_);
    const auto it = rules_.find(id);
    if (it == rules_.end() || !it->second.enabled) return false;
  }
  bool warn = false;
  {
    std::lock_guard hold(queue_lock_);
    if (queue_.size() < kQueuedRunLimit) {
      queue_.push_back(
          QueuedTrigger{id, Variables{{"trigger", "manual"}}, std::move(watcher), DepthOfRunsStartedHere()});
      queue_signal_.notify_one();
      return true;
    }
    // Set at the first refusal and cleared when the worker empties the queue, so a full queue is
    // logged once rather than for each refused run.
    if (!queue_overflowed_) warn = queue_overflowed_ = true;
  }
  const std::string why = std::to_string(kQueuedRunLimit) + " runs already wait for their turn";
  if (warn)
    LOG(WARNING) << "AutomationManager: " << why << "; runs are refused until the queue has room again";
  // The watcher was moved away only on the path that has already returned, so it is still intact
  // here. It is called with no lock held and may call back into this class.
  NotRun(watcher, "Automation: rule " + std::to_string(id) + " was not run: " + why);
  return true;
}

void AutomationManager::SetTriggerCallback(ReportCallback callback) {
  std::lock_guard hold(callback_lock_);
  report_callback_ = std::move(callback);
}

// ---- Suspension ----

void AutomationManager::SuspendTriggers() {
  std::lock_guard hold(suspension_lock_);
  // This is a flag, not a count: one ResumeTriggersAfter ends any number of suspensions.
  suspended_ = true;
}

void AutomationManager::ResumeTriggersAfter(std::chrono::milliseconds delay) {
  std::lock_guard hold(suspension_lock_);
  suspended_ = false;
  // Replaces an earlier resume time even if the new one comes sooner. Resumed at 2,000,000,000 ns
  // with a delay of 500 ms, triggers stay suspended until the clock reads 2,500,000,000.
  resume_time_ns_ = clocks_.steady_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
  // A separate flag is needed because the steady clock's zero is arbitrary, so no value of
  // resume_time_ns_ could stand for "not set".
  resume_set_ = true;
}

bool AutomationManager::TriggersSuspended() const {
  std::lock_guard hold(suspension_lock_);
  return suspended_ || (resume_set_ && clocks_.steady_ns() < resume_time_ns_);
}

// ---- Matching and runs ----

const char* AutomationManager::TriggerName(std::int32_t type) {
  static const char* const kNames[] = {"channel_routed",
                                       "channel_unrouted",
                                       "stream_alive",
                                       "stream_dead",
                                       "panel_key_pressed",
                                       "panel_key_released",
                                       "partyline_joined",
                                       "partyline_left",
                                       "audio_level_above",
                                       "audio_level_below",
                                       "sip_call_connected",
                                       "sip_call_disconnected",
                                       "recording_started",
                                       "recording_stopped",
                                       "keyword_detected",
                                       "scheduled_event_started",
                                       "scheduled_event_ended",
                                       "scheduled_event_failed",
                                       "stream_encryption_key_lost",
                                       "stream_encryption_keyed",
                                       "gpio_input_changed",
                                       "remote_mic_kill"};
  // Both bounds guard the index below: type 1 reads entry 0 and type 22 the last one, 21. The
  // upper bound has to grow with the table.
  if (type < 1 || type > 22) return "unknown";
  return kNames[type - 1];
}

void AutomationManager::TriggerMatchingRules(std::int32_t type, const ConditionPredicate& predicate,
                                             Variables variables) {
  QueueMatching(type, predicate, std::move(variables), std::nullopt);
}

// Finds the rules for one event and queues a run for each. The predicate is called with rule_lock_
// held, so it must be quick and must not call methods that take that lock. With only_rule set, the
// other rules are passed over even if they match.
void AutomationManager::QueueMatching(std::int32_t type, const ConditionPredicate& predicate, Variables variables,
                                      std::optional<std::uint32_t> only_rule, bool even_suspended) {
  // A suspended event is dropped, not kept for later: nothing is replayed when triggers resume.
  if (!even_suspended && TriggersSuspended()) return;
  variables["trigger"] = TriggerName(type);
  // The matches by id and priority: a run looks its rule up when it starts,
  // so neither the reporter nor the queue copies rules (a gRPC action's
  // descriptor set can make one megabytes).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> matches;
  {
    std::lock_guard hold(rule_lock_);
    for (const auto& [id, rule] : rules_) {
      if (!rule.enabled || (only_rule && id != *only_rule)) continue;
      // One matching condition is enough, and the search stops there, so a rule with two matching
      // conditions still runs once per event.
      for (const AutomationConditionConfig& condition : rule.conditions) {
        if (condition.type == type && predicate(condition)) {
          matches.emplace_back(id, rule.priority);
          break;
        }
      }
    }
  }
  if (matches.empty()) return;
  const int depth = DepthOfRunsStartedHere();
  // An event from outside any run starts runs of depth 0. One told by a run of depth 15 starts
  // runs of depth 16, which are still allowed; one told by those would give 17 and is refused.
  if (depth > kRunChainLimit) {
    const std::int64_t now = clocks_.steady_ns();
    {
      std::lock_guard hold(queue_lock_);
      // Limits the log line to one a second over all threads. The refusal itself does not depend
      // on it: the runs are not queued on either path.
      if (chain_warned_ns_ && now - *chain_warned_ns_ < 1'000'000'000) return;
      chain_warned_ns_ = now;
    }
    std::string rules;
    for (const auto& [id, priority] : matches) rules += (rules.empty() ? "" : ", ") + std::to_string(id);
    LOG(WARNING) << "AutomationManager: an event made by " << kRunChainLimit
                 << " runs that set one another off starts no more (rules " << rules
                 << " not run); rules whose actions start each other loop";
    return;
  }
  // Higher priorities come first, and equal ones keep the order of the table. Rules 1, 2 and 3
  // with priorities 5, 9 and 5 are queued as 2, 1, 3. This orders the rules of one event only;
  // runs already queued stay ahead.
  std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::size_t dropped = 0;
  bool warn = false;
  {
    std::lock_guard hold(queue_lock_);
    for (const auto& [id, priority] : matches) {
      // Room is checked for each run, so the last free places go to the rules of highest priority.
      if (queue_.size() < kQueuedRunLimit)
        queue_.push_back(QueuedTrigger{id, variables, {}, depth});
      else
        ++dropped;
    }
    if (dropped > 0 && !queue_overflowed_) warn = queue_overflowed_ = true;
  }
  // One worker waits on this signal, so waking one is enough. If nothing was queued, its wait
  // condition sends it back to sleep.
  queue_signal_.notify_one();
  if (warn)
    LOG(WARNING) << "AutomationManager: " << kQueuedRunLimit
                 << " runs already wait for their turn; runs are refused until the queue has room again";
}

void AutomationManager::WorkerLoop() {
  for (;;) {
    std::vector<QueuedTrigger> taken;
    {
      std::unique_lock hold(queue_lock_);
      queue_signal_.wait(hold, [this] { return stopping_.load(std::memory_order_acquire) || !queue_.empty(); });
      if (stopping_.load(std::memory_order_acquire)) return;
      // Takes the whole queue at once, so the lock is free while the runs are carried out and
      // events can queue more. The limit therefore counts what has arrived since, not the rest of
      // this batch.
      taken.swap(queue_);
      queue_overflowed_ = false;
    }
    for (const QueuedTrigger& run : taken) {
      // Checked before each run, so that a shutdown waits for the run in progress at most and not
      // for the whole batch.
      if (stopping_.load(std::memory_order_acquire)) return;
      // A run that throws (a report callback, a hook) ends, not the worker.
      try {
        // An exception that left the thread's function would end the process through
        // std::terminate, hence the catch around each run.
        ExecuteActions(run.rule_id, run.variables, run.watcher, run.depth);
      } catch (...) {
        LOG(ERROR) << "AutomationManager: the run of rule " << run.rule_id
                   << " ended with an exception: " << ExceptionText(std::current_exception());
      }
    }
  }
}

// Carries out one queued run with the rule as it is now, not as it was at the event: edits made in
// between apply, and the conditions are not checked again.
void AutomationManager::ExecuteActions(std::uint32_t rule_id, const Variables& variables,
                                       const RunWatcher& watcher, int depth) {
  AutomationRuleConfig rule;
  const std::int64_t now = NowMs();
  {
    std::unique_lock hold(rule_lock_);
    const auto it = rules_.find(rule_id);
    if (it == rules_.end() || !it->second.enabled) {
      // The lock is released before the watcher is called, so the watcher may use methods that
      // take rule_lock_.
      hold.unlock();
      NotRun(watcher, "Automation: rule " + std::to_string(rule_id) + " was removed or disabled before its run");
      return;
    }
    AutomationRuleConfig& stored = it->second;
    // The cooldown is measured on the steady clock: a wall clock set back
    // (a time server correcting it) would otherwise hold the rule until the
    // clock reached its last start again, for hours or days.
    const std::int64_t steady = clocks_.steady_ns();
    // A rule without an entry has not started since it was added or restored, and is not held back
    // by its cooldown.
    const auto last_start = last_start_ns_.find(stored.rule_id);
    // The cooldown is widened to 64 bits before it is multiplied: 5000 ms are 5,000,000,000 ns,
    // more than 32 bits hold. With that cooldown and a start at 10 s, a run at 14 s is refused and
    // one at 15 s goes ahead.
    if (stored.cooldown_ms > 0 && last_start != last_start_ns_.end() &&
        steady - last_start->second < static_cast<std::int64_t>(stored.cooldown_ms) * 1'000'000) {
      LOG(INFO) << "AutomationManager: rule " << stored.rule_id << " is cooling down, not run";
      hold.unlock();
      NotRun(watcher, "Automation: rule " + std::to_string(rule_id) + " is cooling down, not run");
      return;
    }
    // Set only when a run is let through, so refused runs do not prolong the cooldown. It counts
    // from start to start, however long the actions take.
    last_start_ns_[stored.rule_id] = steady;
    stored.last_triggered_timestamp = now;
    // The count stops at the largest it holds rather than wrap to a negative one.
    if (stored.trigger_count < std::numeric_limits<std::int32_t>::max()) stored.trigger_count += 1;
    if (stored.execute_once) {
      // Done under the same lock as the check above, so a second run of the rule that is already
      // queued finds it disabled.
      stored.enabled = false;
      orvex::ConfigurationGeneration::Bump();
    }
    // The actions work on a copy, so the lock is not held during slow ones and the rule may be
    // edited or removed meanwhile.
    rule = stored;
  }
  // A rule that runs once is stored as spent before its actions run: an
  // engine killed during or just after them (the publisher saves a change of
  // its own within seconds) brought it back enabled, and it ran again.
  if (const auto engine = Engine()) {
    // The full save is for run-once rules. Other runs, and a run-once rule when that hook is not
    // set, are only announced through runs_counted.
    if (rule.execute_once && engine->save_configuration) engine->save_configuration();
    else if (engine->runs_counted) engine->runs_counted();
  }
  Variables run_variables = variables;
  // These names are set after the event's variables were copied and replace any of the same name.
  run_variables["rule_id"] = std::to_string(rule.rule_id);
  run_variables["rule_name"] = rule.rule_name;
  run_variables["triggered_at_ms"] = std::to_string(now);
  run_variables["triggered_at"] = orvex::automation::FormatUtcIso8601(now);

  // One delayed action moves the whole run to a thread of its own, including its actions without a
  // delay. Otherwise the worker would sleep through the delay with every other run behind it.
  const bool delayed = std::any_of(rule.actions.begin(), rule.actions.end(),
                                   [](const AutomationActionConfig& action) { return action.delay_ms > 0; });
  if (!delayed) {
    RunActions(rule, run_variables, watcher, depth);
    return;
  }
  // Clears finished runs first, so that the limit counts those still going. It takes
  // delayed_runs_lock_ itself and so has to come before the lock below.
  ReapDelayedRuns();
  std::string refusal;
  {
    std::lock_guard hold(delayed_runs_lock_);
    if (delayed_runs_.size() >= kDelayedRunLimit) {
      refusal = std::to_string(kDelayedRunLimit) + " runs with delayed actions are already waiting";
    } else {
      // The flag is shared between the thread and the list entry because the entry moves when the
      // list grows or shrinks, while the thread needs an address that stays.
      auto done = std::make_shared<std::atomic<bool>>(false);
      DelayedRun run;
      run.done = done;
      try {
        // Captures copies of all it uses, since the caller's variables are gone long before a
        // delay ends. The pointer to the manager stays good because the destructor joins these
        // threads.
        run.thread = std::thread([this, rule, run_variables, done, watcher, depth] {
          try {
            RunActions(rule, run_variables, watcher, depth);
          } catch (...) {
            LOG(ERROR) << "AutomationManager: the delayed run of rule " << rule.rule_id
                       << " ended with an exception: " << ExceptionText(std::current_exception());
          }
          // The thread's last step, also after an exception. A join that follows the flag
          // therefore hardly waits.
          done->store(true, std::memory_order_release);
        });
        delayed_runs_.push_back(std::move(run));
      } catch (const std::system_error& e) {
        // std::thread throws this when the system cannot start a thread. The run is then reported
        // as refused, the same way as one beyond the limit.
        refusal = std::string("no thread could be started for its delayed actions (") + e.what() + ")";
      }
    }
  }
  if (refusal.empty()) return;
  LOG(WARNING) << "AutomationManager: rule " << rule.rule_id << " was not run: " << refusal;
  AutomationRunReport report;
  report.success = false;
  report.action_results.push_back("Automation: the run was not started: " + refusal);
  report.condition_details = ConditionDetails(run_variables);
  {
    std::lock_guard hold(callback_lock_);
    // The callback runs with its lock held: reports from the worker and from delayed runs reach it
    // one at a time, and SetTriggerCallback waits until a call in progress is over. The callback
    // must not set itself anew from inside.
    if (report_callback_) report_callback_(rule, report);
  }
  if (watcher) watcher(report);
}

// Returns true when the delay has passed and false when the manager is stopping. The wait releases
// delay_lock_, so many runs can wait at once. It uses the real steady clock, not clocks_, so a
// substituted clock does not shorten a delay.
bool AutomationManager::WaitDelay(std::int32_t delay_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
  std::unique_lock hold(delay_lock_);
  delay_signal_.wait_until(hold, until, [this] { return stopping_.load(std::memory_order_acquire); });
  return !stopping_.load(std::memory_order_acquire);
}

// Joins the variables into one line, such as "panel_id=3, key_position=1", in the order in which
// the container holds them.
std::string AutomationManager::ConditionDetails(const Variables& variables) {
  std::string details;
  for (const auto& [name, value] : variables) {
    if (!details.empty()) details += ", ";
    details += name + "=" + value;
  }
  return details;
}

void AutomationManager::RunActions(const AutomationRuleConfig& rule, const Variables& variables,
                                   const RunWatcher& watcher, int depth) {
  // What the actions make the engine tell starts runs one deeper.
  RunDepthScope in_run(depth);
  std::int64_t waited_ms = 0;
  AutomationRunReport report;
  report.condition_details = ConditionDetails(variables);
  // The result text is made before the flag is read. It carries what peers
  // answered (a server's status details, a reply), which need not be UTF-8;
  // it leaves the engine in protobuf strings, so it is made valid here, once
  // for every kind of action.
  bool ok = true;
  const auto reporting = [&report, &ok](std::string text) {
    report.action_results.push_back(ValidUtf8Text(text));
    // Once false, the run's success stays false: a later action that succeeds does not make up for
    // one that failed.
    report.success = report.success && ok;
  };
  std::size_t position = 0;
  for (const AutomationActionConfig& action : rule.actions) {
    ++position;
    if (action.delay_ms > 0) {
      // False means shutdown: the remaining actions are left out, and neither the callback nor the
      // watcher gets a report.
      if (!WaitDelay(action.delay_ms)) return;
      waited_ms += action.delay_ms;
      // The delays of a run add up: 600 ms and then 500 ms make 1100, past the limit of 1000, and
      // the depth falls to 0 before the second action. Events told from then on start runs of
      // depth 1.
      if (waited_ms >= kChainForgottenAfterDelayMs) t_run_depth = 0;
    }
    ok = true;
    // An action that throws fails and the run goes on with the next one.
    try {
      RunAction(action, rule, variables, ok, reporting);
    } catch (...) {
      const std::string text = ExceptionText(std::current_exception());
      LOG(ERROR) << "AutomationManager: action " << position << " of rule " << rule.rule_id
                 << " ended with an exception: " << text;
      ok = false;
      reporting("Automation: action " + std::to_string(position) + " failed: " + text);
    }
  }
  {
    // Reports from here come from the worker as well as from the threads of delayed runs; the lock
    // keeps them apart.
    std::lock_guard hold(callback_lock_);
    if (report_callback_) report_callback_(rule, report);
  }
  if (watcher) watcher(report);
}

void AutomationManager::RunAction(const AutomationActionConfig& action, const AutomationRuleConfig& rule,
                                  const Variables& variables, bool& ok,
                                  const std::function<void(std::string)>& reporting) {
  // An engine action that was not done fails the run with its sentence.
  const auto engine_outcome = [&](std::string problem) {
    // An empty text means the action was done and leaves no line in the report. The HTTP, gRPC,
    // GPIO and remote mic kill actions go straight to reporting instead and leave their text there
    // on success too.
    if (problem.empty()) return;
    ok = false;
    reporting(std::move(problem));
  };
  // Each case checks that the settings for its type are present. If they are missing, or the type
  // is not listed, nothing is done, no result is added and the run's success is not changed.
  switch (action.type) {
    case 1:
      if (action.http_request) reporting(ExecuteHttpRequest(*action.http_request, variables, ok));
      break;
    case 2:
      if (action.sip_dial) engine_outcome(ExecuteSipDial(*action.sip_dial, variables));
      break;
    case 3:
      if (action.sip_hangup) engine_outcome(ExecuteSipHangup(*action.sip_hangup));
      break;
    case 4:
      if (action.audio_file_play) engine_outcome(ExecuteAudioFilePlay(*action.audio_file_play));
      break;
    case 5:
      if (action.audio_file_stop) engine_outcome(ExecuteAudioFileStop(*action.audio_file_stop));
      break;
    case 6:
      if (action.recording_start) engine_outcome(ExecuteRecordingStart(*action.recording_start));
      break;
    case 7:
      if (action.recording_stop) engine_outcome(ExecuteRecordingStop(*action.recording_stop));
      break;
    case 8:
    case 9:
      if (action.panel_key) engine_outcome(ExecutePanelKey(*action.panel_key));
      break;
    case 10:
      if (action.party_line) engine_outcome(ExecutePartyLineJoin(*action.party_line));
      break;
    case 11:
      if (action.party_line) engine_outcome(ExecutePartyLineLeave(*action.party_line));
      break;
    case 12:
      if (action.tone) engine_outcome(ExecuteToneStart(*action.tone));
      break;
    case 13:
      if (action.tone) engine_outcome(ExecuteToneStop(*action.tone));
      break;
    case 14:
    case 15:
      // The flag is the one difference between the two types: true for 14, false for 15.
      if (action.transcriber) engine_outcome(ExecuteTranscriber(*action.transcriber, action.type == 14));
      break;
    case 16:
      if (action.grpc_request) reporting(ExecuteGrpcRequest(*action.grpc_request, variables, ok));
      break;
    case 17:
      if (action.gpio_output) reporting(ExecuteGpioOutput(*action.gpio_output, ok));
      break;
    case 18:
      if (action.remote_mic_kill) reporting(ExecuteRemoteMicKill(*action.remote_mic_kill, rule.rule_name, ok));
      break;
    default:
      break;
  }
}

// Joins the threads of runs that have ended; a std::thread destroyed while joinable would end the
// process. The finished ones are moved out under the lock and joined after it, so a join does not
// hold up others who need the list.
void AutomationManager::ReapDelayedRuns() {
  std::vector<DelayedRun> finished;
  {
    std::lock_guard hold(delayed_runs_lock_);
    for (auto it = delayed_runs_.begin(); it != delayed_runs_.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        finished.push_back(std::move(*it));
        it = delayed_runs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (DelayedRun& run : finished)
    if (run.thread.joinable()) run.thread.join();
}

// ---- Trigger entry points ----

bool AutomationManager::ProtoChannelMatches(const StoredChannelKey& condition, const StoredChannelKey& event) {
  // A condition of three zeros stands for any channel. Zeros in part are no wildcard: entity 1,
  // session 0, index 0 matches exactly that channel.
  if (condition.entity_type == 0 && condition.session_id == 0 && condition.channel_index == 0) return true;
  return condition.entity_type == event.entity_type && condition.session_id == event.session_id &&
         condition.channel_index == event.channel_index;
}

bool AutomationManager::RemoteAddressMatches(const RemoteAddressConfig& condition, const RemoteAddressConfig& event) {
  // There is no wildcard here: address and port both have to be equal, so a condition left empty
  // does not match an ordinary stream.
  return condition.ip_address == event.ip_address && condition.port == event.port;
}

void AutomationManager::RouteEvent(std::int32_t type, const StoredChannelKey& source,
                                   const StoredChannelKey& destination) {
  Variables variables;
  AddChannel(variables, "source_", source);
  AddChannel(variables, "destination_", destination);
  // The predicate may capture the arguments by reference because it is called before this returns.
  // What outlives the call in the queue is the rule's id and the variables, which are moved in.
  TriggerMatchingRules(
      type,
      [&](const AutomationConditionConfig& c) {
        return c.channel_routing && ProtoChannelMatches(c.channel_routing->source_channel, source) &&
               ProtoChannelMatches(c.channel_routing->destination_channel, destination);
      },
      std::move(variables));
}

void AutomationManager::ChannelRouted(StoredChannelKey source, StoredChannelKey destination) {
  RouteEvent(kChannelRouted, source, destination);
}

void AutomationManager::ChannelUnrouted(StoredChannelKey source, StoredChannelKey destination) {
  RouteEvent(kChannelUnrouted, source, destination);
}

void AutomationManager::StreamEvent(std::int32_t type, const RemoteAddressConfig& remote, std::int32_t direction) {
  Variables variables;
  variables["remote_address"] = remote.ip_address;
  variables["remote_port"] = std::to_string(static_cast<std::uint32_t>(remote.port));
  variables["direction"] = std::to_string(direction);
  TriggerMatchingRules(
      type,
      [&](const AutomationConditionConfig& c) {
        // A direction of 0 in the condition accepts both directions.
        return c.stream_activity && RemoteAddressMatches(c.stream_activity->remote_address, remote) &&
               (c.stream_activity->direction == 0 || c.stream_activity->direction == direction);
      },
      std::move(variables));
}

void AutomationManager::StreamAlive(const RemoteAddressConfig& remote, std::int32_t direction) {
  StreamEvent(kStreamAlive, remote, direction);
}

void AutomationManager::StreamDead(const RemoteAddressConfig& remote, std::int32_t direction) {
  StreamEvent(kStreamDead, remote, direction);
}

void AutomationManager::StreamEncryptionKeyState(const RemoteAddressConfig& remote, std::int32_t direction,
                                                 bool keyed) {
  StreamEvent(keyed ? kStreamKeyed : kStreamKeyLost, remote, direction);
}

void AutomationManager::PanelKeyEvent(std::int32_t type, int panel_id, unsigned key_position) {
  // A 0 in either field of the condition stands for any: panel 4 with key position 0 matches every
  // key of panel 4.
  const auto predicate = [&](const AutomationConditionConfig& c) {
    return c.panel_key && (c.panel_key->panel_id == 0 || c.panel_key->panel_id == panel_id) &&
           (c.panel_key->key_position == 0 || c.panel_key->key_position == key_position);
  };
  TriggerMatchingRules(type, predicate,
                       {{"panel_id", std::to_string(panel_id)}, {"key_position", std::to_string(key_position)}});
}

void AutomationManager::PanelKeyPressed(int panel_id, unsigned key_position) {
  PanelKeyEvent(kPanelKeyPressed, panel_id, key_position);
}

void AutomationManager::PanelKeyReleased(int panel_id, unsigned key_position) {
  PanelKeyEvent(kPanelKeyReleased, panel_id, key_position);
}

void AutomationManager::PartyLineEvent(std::int32_t type, unsigned party_line_id, const StoredChannelKey& channel) {
  Variables variables{{"party_line_id", std::to_string(party_line_id)}};
  AddChannel(variables, "channel_", channel);
  TriggerMatchingRules(
      type,
      [&](const AutomationConditionConfig& c) {
        // Unlike the channel, the party line has no wildcard: a condition with id 0 matches only
        // an event that carries 0.
        return c.party_line && c.party_line->party_line_id == party_line_id &&
               ProtoChannelMatches(c.party_line->channel, channel);
      },
      std::move(variables));
}

void AutomationManager::PartyLineJoined(unsigned party_line_id, StoredChannelKey channel) {
  PartyLineEvent(kPartyLineJoined, party_line_id, channel);
}

void AutomationManager::PartyLineLeft(unsigned party_line_id, StoredChannelKey channel) {
  PartyLineEvent(kPartyLineLeft, party_line_id, channel);
}

void AutomationManager::AudioLevelAbove(StoredChannelKey channel, int level_db) {
  LevelEvent(kAudioLevelAbove, channel, level_db);
}

void AutomationManager::AudioLevelBelow(StoredChannelKey channel, int level_db) {
  LevelEvent(kAudioLevelBelow, channel, level_db);
}

void AutomationManager::LevelEvent(std::int32_t type, const StoredChannelKey& channel, int level_db) {
  Variables variables{{"level_db", std::to_string(level_db)}};
  AddChannel(variables, "channel_", channel);
  TriggerMatchingRules(
      type,
      [&](const AutomationConditionConfig& c) {
        // The limit itself counts on both sides: at -20 dB a threshold of -20 is met for "above"
        // and for "below". The condition's duration plays no part here; CheckAudioLevels handles
        // it for the levels it polls.
        return c.audio_level && ProtoChannelMatches(c.audio_level->channel, channel) &&
               (type == kAudioLevelAbove ? level_db >= c.audio_level->threshold_db
                                         : level_db <= c.audio_level->threshold_db);
      },
      std::move(variables));
}

void AutomationManager::SipCallEvent(std::int32_t type, unsigned session_id) {
  TriggerMatchingRules(
      type,
      [&](const AutomationConditionConfig& c) {
        // Session 0 in the condition stands for any call.
        return c.sip_call && (c.sip_call->session_id == 0 || c.sip_call->session_id == session_id);
      },
      {{"session_id", std::to_string(session_id)}});
}

void AutomationManager::SipCallConnected(unsigned session_id) { SipCallEvent(kSipCallConnected, session_id); }

void AutomationManager::SipCallDisconnected(unsigned session_id) { SipCallEvent(kSipCallDisconnected, session_id); }

void AutomationManager::RecordingEvent(std::int32_t type, long long recording_id) {
  TriggerMatchingRules(
      type,
      [&](const AutomationConditionConfig& c) {
        return c.recording && (c.recording->recording_id == 0 || c.recording->recording_id == recording_id);
      },
      {{"recording_id", std::to_string(recording_id)}});
}

void AutomationManager::RecordingStarted(long long recording_id) { RecordingEvent(kRecordingStarted, recording_id); }

void AutomationManager::RecordingStopped(long long recording_id) { RecordingEvent(kRecordingStopped, recording_id); }

void AutomationManager::KeywordDetected(unsigned transcriber_session_id, const std::string& keyword, float score) {
  char score_text[64];
  // Six decimals, so 0.5 becomes "0.500000". The largest float has 39 digits before the point,
  // which together with sign, point and decimals fits in the 64 characters.
  std::snprintf(score_text, sizeof score_text, "%f", static_cast<double>(score));
  // Lowered once here, since the predicate may be called for many conditions. The variable given
  // to the actions keeps the spelling that was reported.
  const std::string lowered = LowerAscii(keyword);
  TriggerMatchingRules(
      kKeywordDetected,
      [&](const AutomationConditionConfig& c) {
        // A condition without its keyword settings matches nothing, unlike the scheduled event and
        // GPIO conditions, where missing settings mean any event.
        if (!c.keyword) return false;
        if (c.keyword->transcriber_session_id != 0 && c.keyword->transcriber_session_id != transcriber_session_id)
          return false;
        // Whole keywords are compared, not parts of them: "stop" does not match "stop recording".
        // An empty one in the condition accepts every keyword.
        if (!c.keyword->keyword.empty() && LowerAscii(c.keyword->keyword) != lowered) return false;
        return score >= c.keyword->min_score;
      },
      {{"transcriber_session_id", std::to_string(transcriber_session_id)}, {"keyword", keyword}, {"score", score_text}});
}

void AutomationManager::ScheduledEventChanged(const ScheduledEventNotice& notice) {
  // Any state other than 1 and 2 counts as started, for the trigger type as well as for the state
  // name below.
  const std::int32_t type = notice.state == 1   ? kScheduledEventEnded
                            : notice.state == 2 ? kScheduledEventFailed
                                                : kScheduledEventStarted;
  const char* state = notice.state == 1 ? "ended" : notice.state == 2 ? "failed" : "started";
  Variables variables{{"event_id", notice.event_id},
                      {"event_name", notice.event_name},
                      {"event_state", state},
                      {"event_start_ms", std::to_string(notice.start_ms)},
                      {"event_end_ms", std::to_string(notice.end_ms)},
                      {"event_start", orvex::automation::FormatUtcIso8601(notice.start_ms)},
                      {"event_end", orvex::automation::FormatUtcIso8601(notice.end_ms)},
                      {"event_duration_seconds", std::to_string(notice.duration_seconds)},
                      {"event_panel_page", notice.panel_page},
                      {"event_party_line_count", std::to_string(notice.party_line_count)},
                      {"event_reason", notice.reason}};
  // Not held back by a suspension: that drops what a take-over's own
  // teardown and rebuilding report, and an event's start, end or failure is
  // no such echo but told once in its life (an event that starts on the
  // instance that has just taken over is started there, and only there).
  QueueMatching(
      type,
      [&](const AutomationConditionConfig& c) {
        if (!c.scheduled_event) return true;
        // Id and name each count only when filled in. With both given both must match; with
        // neither the condition holds for every event of the type.
        return (c.scheduled_event->event_id.empty() || c.scheduled_event->event_id == notice.event_id) &&
               (c.scheduled_event->event_name.empty() || c.scheduled_event->event_name == notice.event_name);
      },
      std::move(variables), std::nullopt, /*even_suspended=*/true);
}

void AutomationManager::GpioInputChanged(const std::string& line, bool value) {
  TriggerMatchingRules(
      kGpioInputChanged,
      [&](const AutomationConditionConfig& c) {
        if (!c.gpio) return true;
        if (!c.gpio->line.empty() && c.gpio->line != line) return false;
        // Edge 1 matches when the line is now true, edge 2 when it is now false, and any other
        // value matches both.
        if (c.gpio->edge == 1) return value;
        if (c.gpio->edge == 2) return !value;
        return true;
      },
      {{"gpio_line", line}, {"gpio_value", value ? "1" : "0"}});
}

void AutomationManager::RemoteMicKillPerformed(const RemoteMicKillNotice& notice) {
  const char* scope = notice.scope == 4 ? "user_line" : notice.scope == 3 ? "user" : notice.scope == 2 ? "line" : "all";
  Variables variables{{"rmk_scope", scope},
                      {"rmk_line_id", std::to_string(notice.party_line_id)},
                      {"rmk_target_user", notice.target_user_id},
                      {"rmk_by_user", notice.by_user_id},
                      {"rmk_by_name", notice.by_name},
                      {"rmk_killed_users", std::to_string(notice.killed_users)},
                      {"rmk_killed_keys", std::to_string(notice.killed_keys)},
                      {"rmk_remote", notice.remote ? "1" : "0"}};
  TriggerMatchingRules(
      kRemoteMicKill,
      [&](const AutomationConditionConfig& c) {
        // A condition without settings answers only to kills performed here. Those marked remote
        // have to be asked for with include_remote, as the check below requires.
        if (!c.remote_mic_kill) return !notice.remote;
        const RemoteMicKillConditionConfig& b = *c.remote_mic_kill;
        if (notice.remote && !b.include_remote) return false;
        // The fields narrow the match together: each one that is 0 or empty is passed over, and
        // all the others must agree with the notice.
        return (b.scope == 0 || b.scope == notice.scope) &&
               (b.party_line_id == 0 || b.party_line_id == notice.party_line_id) &&
               (b.web_user_id.empty() || b.web_user_id == notice.target_user_id) &&
               (b.by_user_id.empty() || b.by_user_id == notice.by_user_id);
      },
      std::move(variables));
}

// ---- Controls ----

void AutomationManager::SetTranscriberControl(TranscriberControl control) {
  std::lock_guard hold(transcriber_control_lock_);
  transcriber_control_ = std::move(control);
}

void AutomationManager::SetRemoteMicKillControl(RemoteMicKillControl control) {
  std::lock_guard hold(remote_mic_kill_control_lock_);
  remote_mic_kill_control_ = std::move(control);
}

void AutomationManager::SetGpioControl(GpioControl control) {
  std::lock_guard hold(gpio_control_lock_);
  gpio_control_ = std::move(control);
}

void AutomationManager::SetLevelSource(LevelSource source) {
  // An empty source is allowed and goes back to the engine's own channel_level, which
  // CheckAudioLevels uses when none is set.
  std::lock_guard hold(level_source_lock_);
  level_source_ = std::move(source);
}

// Reads each setting under its own lock, one after the other, so no two of these locks are held
// together.
std::vector<std::string> AutomationManager::Unset(bool with_panels) {
  bool report = false;
  {
    std::lock_guard hold(callback_lock_);
    report = bool(report_callback_);
  }
  bool transcribers = false;
  {
    std::lock_guard hold(transcriber_control_lock_);
    transcribers = bool(transcriber_control_);
  }
  bool remote_mic_kill = false;
  {
    std::lock_guard hold(remote_mic_kill_control_lock_);
    remote_mic_kill = bool(remote_mic_kill_control_);
  }
  // The remote mic kill control is passed as set when there are no panels, so its absence is not
  // reported in that case.
  return orvex::WiringReport::Unset({{"report_callback", report},
                                     {"transcriber_control", transcribers},
                                     {"remote_mic_kill_control", remote_mic_kill || !with_panels}});
}

// ---- The audio-level monitor ----

void AutomationManager::LevelMonitorLoop() {
  while (!stopping_.load(std::memory_order_acquire)) {
    {
      std::unique_lock hold(delay_lock_);
      // Waits on the signal rather than sleeping, so that the destructor ends the wait at once.
      // The 100 ms count from the end of the last check, so the checks lie a little further apart
      // than that.
      delay_signal_.wait_for(hold, std::chrono::milliseconds(100),
                             [this] { return stopping_.load(std::memory_order_acquire); });
    }
    if (stopping_.load(std::memory_order_acquire)) return;
    CheckAudioLevels();
  }
}

// Compares the current levels with the audio conditions of the enabled rules and queues a run when
// one has held long enough. level_watches_ is read and replaced without a lock, so calls must not
// overlap.
void AutomationManager::CheckAudioLevels() {
  std::vector<LevelWatch> watches;
  {
    std::lock_guard hold(rule_lock_);
    for (const auto& [id, rule] : rules_) {
      if (!rule.enabled) continue;
      for (std::size_t i = 0; i < rule.conditions.size(); ++i) {
        const AutomationConditionConfig& c = rule.conditions[i];
        if ((c.type != kAudioLevelAbove && c.type != kAudioLevelBelow) || !c.audio_level) continue;
        // The conditions are copied out so that rule_lock_ is free while the level source is
        // called below, and before QueueMatching takes that lock again.
        watches.push_back(LevelWatch{id, i, c.type, c.audio_level->channel, c.audio_level->threshold_db,
                                     c.audio_level->duration_ms});
      }
    }
  }
  LevelSource source;
  {
    std::lock_guard hold(level_source_lock_);
    // Copied for the same reason: the source is called for each watch without level_source_lock_
    // held.
    source = level_source_;
  }
  if (!source) {
    const auto engine = Engine();
    if (!engine || !engine->channel_level) return;
    source = engine->channel_level;
  }
  const std::int64_t now = clocks_.steady_ns();
  // The states are built anew on each pass, so those of rules that were removed or disabled
  // disappear without any clearing up.
  std::map<std::pair<std::uint32_t, std::uint64_t>, LevelWatchState> next;
  for (const LevelWatch& watch : watches) {
    const auto key = std::make_pair(watch.rule_id, watch.condition_index);
    LevelWatchState state;
    // The state is carried over only if the condition at this place in the rule is still the same.
    // An edited condition starts again with a fresh state and does not inherit the time its
    // predecessor was met.
    if (const auto it = level_watches_.find(key); it != level_watches_.end() && it->second.watch.SameCondition(watch))
      state = it->second;
    state.watch = watch;
    const std::optional<float> level = source(watch.channel);
    // Without a level the watch keeps its state: it is neither fired, ended nor armed again.
    if (level) {
      const bool above = watch.type == kAudioLevelAbove;
      const float threshold = static_cast<float>(watch.threshold_db);
      const bool met = above ? *level >= threshold : *level <= threshold;
      if (met) {
        // The time is noted only when the condition becomes met, so the duration counts from the
        // start of the stretch and not from the last check.
        if (!state.active) state.since = now;
        state.active = true;
        // A negative duration counts as 0 and fires on the first check that meets the threshold.
        // With 2000 ms and a level first met at 10.0 s, the run starts at the first check from
        // 12.0 s on.
        const std::int64_t hold_ns = static_cast<std::int64_t>(std::max(watch.duration_ms, 0)) * 1'000'000;
        if (state.armed && now - state.since >= hold_ns) {
          // The floor keeps the rounding defined: silence may be reported as minus infinity, for
          // which lround has no defined result.
          const int level_db = static_cast<int>(std::lround(std::max(*level, -200.0f)));
          Variables variables{{"level_db", std::to_string(level_db)},
                              {"threshold_db", std::to_string(watch.threshold_db)}};
          AddChannel(variables, "channel_", watch.channel);
          // Only the watch's own rule: another rule with the same condition
          // has a watch of its own and fires from that.
          QueueMatching(
              watch.type,
              [&](const AutomationConditionConfig& c) {
                // Compared again under rule_lock_, because the rule may have been edited since the
                // watches were collected. A run then starts only if the rule still has this very
                // condition.
                return c.audio_level && c.audio_level->threshold_db == watch.threshold_db &&
                       c.audio_level->duration_ms == watch.duration_ms && c.audio_level->channel == watch.channel;
              },
              std::move(variables), watch.rule_id);
          LOG(INFO) << "Automation: audio level " << level_db << " dB " << (above ? "above " : "below ")
                    << watch.threshold_db << " dB (rule " << watch.rule_id << ")";
          // One run per stretch: the watch stays quiet until the level has moved back far enough.
          // It is disarmed also when QueueMatching dropped the event, for instance during a
          // suspension.
          state.armed = false;
        }
      } else {
        // A single check that misses the threshold ends the stretch, and the duration starts again
        // from nothing.
        state.active = false;
        // The level must move more than 3 dB back past the threshold to arm the watch again. An
        // "above" watch at -20 dB is armed below -23, a "below" watch at -50 dB above -47, so a
        // level hovering between -21 and -19 fires the first one just once.
        if (above ? *level < threshold - 3.0f : *level > threshold + 3.0f) state.armed = true;
      }
    }
    next[key] = state;
  }
  level_watches_ = std::move(next);
}
