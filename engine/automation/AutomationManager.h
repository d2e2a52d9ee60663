#pragma once

// The automation engine: the table of rules, the trigger entry points the
// engine's subsystems report their events to, and the runs of the matching
// rules' actions on threads of the manager's own, so that no reporter ever
// waits for an action. One manager exists per engine.
//
// A reporter's call matches the event against the enabled rules under short
// locks and queues the runs; the worker thread carries them out one after the
// other, and a rule with a delayed action runs on a thread of its own. Every
// finished run goes to the report callback (the automation service).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "automation/AutomationEngineHooks.h"
#include "automation/AutomationRunReport.h"
#include "automation/CutOffExchanges.h"
#include "automation/LevelWatch.h"
#include "automation/RemoteMicKillNotice.h"
#include "automation/ScheduledEventNotice.h"
#include "config/AutomationRuleConfig.h"
#include "config/HttpAuthProfileConfig.h"
#include "config/RemoteAddressConfig.h"
#include "config/StoredChannelKey.h"

namespace audio_worker {
class DescribeGrpcServerResponse;
}  // namespace audio_worker

class AutomationManager {
 public:
  using Variables = std::map<std::string, std::string>;
  using ConditionPredicate = std::function<bool(const AutomationConditionConfig&)>;
  using ReportCallback = std::function<void(const AutomationRuleConfig&, const AutomationRunReport&)>;
  // Told how one run asked for by hand ended, on the thread that ran it.
  using RunWatcher = std::function<void(const AutomationRunReport&)>;
  using TranscriberControl = std::function<bool(unsigned, bool)>;
  using RemoteMicKillControl = std::function<std::string(const RemoteMicKillActionConfig&, const std::string&, bool&)>;
  using GpioControl = std::function<std::string(const std::string&, bool, unsigned)>;
  // The last level (dBFS) of an enabled channel, none when no enabled channel
  // has that key.
  using LevelSource = std::function<std::optional<float>(const StoredChannelKey&)>;

  // The clocks the manager reads; the defaults are the system and steady
  // clocks. Tests give their own.
  struct Clocks {
    std::function<std::int64_t()> wall_ms;    // ms since the Unix epoch
    std::function<std::int64_t()> steady_ns;  // any monotonic origin
  };

  AutomationManager();
  explicit AutomationManager(Clocks clocks, bool start_level_monitor = true);
  ~AutomationManager();
  AutomationManager(const AutomationManager&) = delete;
  AutomationManager& operator=(const AutomationManager&) = delete;

  // Lets the actions drive the engine; until then (and in tests that never
  // call it) engine actions do nothing.
  void Enable(AutomationEngineHooks hooks);
  // Replaces the party-line join and leave of the hooks Enable gave (the RPC
  // thread's, which judge and record them as the party-line API does); does
  // nothing before Enable.
  void SetPartyLineHooks(std::function<std::string(const PartyLineActionConfig&)> join,
                         std::function<std::string(const PartyLineActionConfig&)> leave);

  // ---- Rules ----
  std::uint32_t AddAutomationRule(AutomationRuleConfig rule);
  // Adds a batch in order, answering each rule's id: a rule without one gets
  // an id no running rule and no rule of the batch names. A rule that would
  // make the table hold more than AutomationRuleConfig::kMaxRules, or rules
  // of more than AutomationRuleConfig::kMaxTableBytes, is not added and
  // answered with id 0 (one replacing a rule of its id is, within the bytes).
  std::vector<std::uint32_t> AddAutomationRules(std::vector<AutomationRuleConfig> rules);
  // The stored rules at start, added as AddAutomationRules adds them but with
  // their counts of runs (trigger_count, last_triggered_timestamp) as stored.
  // A rule past the bound is answered with id 0 and kept aside, with the id
  // it is stored under (one given now when it had none): no rule added later
  // without an id takes that id.
  std::vector<std::uint32_t> RestoreAutomationRules(std::vector<AutomationRuleConfig> rules);
  // The stored rules the restore kept aside, handed over once.
  std::vector<AutomationRuleConfig> TakeRulesNotRestored();
  // False when no rule has its id, or the rules would come to more than
  // AutomationRuleConfig::kMaxTableBytes with it.
  bool UpdateAutomationRule(const AutomationRuleConfig& rule);
  bool RemoveAutomationRule(unsigned id);
  bool GetAutomationRule(unsigned id, AutomationRuleConfig& out) const;
  std::vector<AutomationRuleConfig> GetAutomationRules() const;
  bool SetAutomationRuleEnabled(unsigned id, bool enabled);
  // Queues a run by hand; false for an unknown or disabled rule. The watcher,
  // when given, gets the run's report when it ends, or a failed report saying
  // why it did not start (the rule gone or disabled meanwhile, cooling down,
  // the queue of runs full);
  // it is dropped uncalled when the manager stops before the run ends.
  bool TriggerAutomationRule(unsigned id, RunWatcher watcher = {});
  void SetTriggerCallback(ReportCallback callback);

  // ---- Suspension (failover) ----
  // While suspended, and until the delay after a resume has passed, the
  // engine's events start no runs; runs by hand and scheduled events'
  // starts, ends and failures still do.
  void SuspendTriggers();
  void ResumeTriggersAfter(std::chrono::milliseconds delay);
  bool TriggersSuspended() const;

  std::int64_t NowMs() const;

  // ---- Trigger entry points (any thread) ----
  void ChannelRouted(StoredChannelKey source, StoredChannelKey destination);
  void ChannelUnrouted(StoredChannelKey source, StoredChannelKey destination);
  void StreamAlive(const RemoteAddressConfig& remote, std::int32_t direction);
  void StreamDead(const RemoteAddressConfig& remote, std::int32_t direction);
  void StreamEncryptionKeyState(const RemoteAddressConfig& remote, std::int32_t direction, bool keyed);
  void PanelKeyPressed(int panel_id, unsigned key_position);
  void PanelKeyReleased(int panel_id, unsigned key_position);
  void PartyLineJoined(unsigned party_line_id, StoredChannelKey channel);
  void PartyLineLeft(unsigned party_line_id, StoredChannelKey channel);
  void AudioLevelAbove(StoredChannelKey channel, int level_db);
  void AudioLevelBelow(StoredChannelKey channel, int level_db);
  void SipCallConnected(unsigned session_id);
  void SipCallDisconnected(unsigned session_id);
  void RecordingStarted(long long recording_id);
  void RecordingStopped(long long recording_id);
  void KeywordDetected(unsigned transcriber_session_id, const std::string& keyword, float score);
  void ScheduledEventChanged(const ScheduledEventNotice& notice);
  void GpioInputChanged(const std::string& line, bool value);
  void RemoteMicKillPerformed(const RemoteMicKillNotice& notice);

  // Queues the runs an event starts: the enabled rules of which one condition
  // of the type satisfies the predicate, larger priority first.
  void TriggerMatchingRules(std::int32_t type, const ConditionPredicate& predicate, Variables variables);

  // ---- Controls installed by the engine ----
  void SetTranscriberControl(TranscriberControl control);
  void SetRemoteMicKillControl(RemoteMicKillControl control);
  void SetGpioControl(GpioControl control);
  // Where the level monitor reads channel levels; by default the audio
  // engine's channel pool.
  void SetLevelSource(LevelSource source);
  // The controls the running engine left unset (the start-up's wiring
  // check): the report callback (the automation service's) and the
  // transcriber control always, the remote mic kill control where the engine
  // serves browser panels. The GPIO control may stay null: this engine has no
  // GPIO outputs, and an action on one fails with "this core has no GPIO
  // outputs". The level source may stay null: the channel pool is read then.
  std::vector<std::string> Unset(bool with_panels);

  // One step of the audio-level monitor (the monitor thread runs one every
  // 100 ms while the manager is enabled or has a level source).
  void CheckAudioLevels();

  // ---- HTTP login profiles ----
  void SetHttpAuthProfiles(std::vector<HttpAuthProfileConfig> profiles);
  std::optional<std::string> LoginForToken(const HttpAuthProfileConfig& profile);
  std::optional<std::string> ResolveAuthorizationHeader(const std::string& profile_id);
  void InvalidateToken(const std::string& profile_id);

  // ---- Actions (the run's thread) ----
  std::string ExecuteHttpRequest(const HttpRequestActionConfig& action, const Variables& variables, bool& success);
  std::string ExecuteGrpcRequest(const GrpcRequestActionConfig& action, const Variables& variables, bool& success);
  // Fills the services, the described service's methods and the descriptor
  // set; none on success, else the reason.
  std::optional<std::string> DescribeGrpcServer(const GrpcConnectionConfig& connection,
                                                const std::optional<HttpAuthProfileConfig>& profile,
                                                const std::string& service,
                                                audio_worker::DescribeGrpcServerResponse* response);
  // The engine's own actions answer an empty text when done, else why not:
  // the run's report gives it and counts the run as failed.
  std::string ExecuteSipDial(const SipDialActionConfig& action, const Variables& variables);
  std::string ExecuteSipHangup(const SipHangupActionConfig& action);
  std::string ExecuteAudioFilePlay(const AudioFilePlayActionConfig& action);
  std::string ExecuteAudioFileStop(const AudioFileStopActionConfig& action);
  std::string ExecuteRecordingStart(const RecordingStartActionConfig& action);
  std::string ExecuteRecordingStop(const RecordingStopActionConfig& action);
  std::string ExecutePanelKey(const PanelKeyActionConfig& action);
  std::string ExecutePartyLineJoin(const PartyLineActionConfig& action);
  std::string ExecutePartyLineLeave(const PartyLineActionConfig& action);
  std::string ExecuteToneStart(const ToneActionConfig& action);
  std::string ExecuteToneStop(const ToneActionConfig& action);
  std::string ExecuteTranscriber(const TranscriberActionConfig& action, bool start);
  std::string ExecuteGpioOutput(const GpioOutputActionConfig& action, bool& success);
  std::string ExecuteRemoteMicKill(const RemoteMicKillActionConfig& action, const std::string& rule_name,
                                   bool& success);
  // Not selected by any action type: a notification body is carried, not run.
  void ExecuteNotification(const NotificationActionConfig& action);

  // The channel filter (all-zero matches every channel) and the address
  // filter (address text and port only).
  static bool ProtoChannelMatches(const StoredChannelKey& condition, const StoredChannelKey& event);
  static bool RemoteAddressMatches(const RemoteAddressConfig& condition, const RemoteAddressConfig& event);
  // An engine channel as the triggers name it.
  static StoredChannelKey ChannelOf(std::uint64_t entity_key, std::int32_t channel_index) {
    return StoredChannelKey{static_cast<std::uint32_t>(entity_key & 0xffffffffu),
                            static_cast<std::uint32_t>(entity_key >> 32), channel_index};
  }
  // The "trigger" variable of a condition type; "unknown" outside 1..22.
  static const char* TriggerName(std::int32_t type);

 private:
  struct QueuedTrigger {
    std::uint32_t rule_id = 0;
    Variables variables;
    RunWatcher watcher;
    // How many runs set off one another before this one: 0 for a run an
    // event outside every run started, or a run by hand; one more than the
    // run whose action made the event (see kRunChainLimit in the .cpp).
    int depth = 0;
  };
  struct DelayedRun {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  struct TokenCacheEntry {
    std::string header_value;
    std::int64_t expiry_ns = 0;  // steady clock
    bool expires = false;
  };

  std::vector<std::uint32_t> AddRules(std::vector<AutomationRuleConfig> rules, bool restoring);
  // TriggerMatchingRules, limited to one rule when only_rule is given. A
  // suspension drops the event unless even_suspended.
  void QueueMatching(std::int32_t type, const ConditionPredicate& predicate, Variables variables,
                     std::optional<std::uint32_t> only_rule, bool even_suspended = false);
  void ExecuteActions(std::uint32_t rule_id, const Variables& variables, const RunWatcher& watcher, int depth);
  void RunActions(const AutomationRuleConfig& rule, const Variables& variables, const RunWatcher& watcher,
                  int depth);
  // One action of a run; a reporting action hands its result text to reporting.
  void RunAction(const AutomationActionConfig& action, const AutomationRuleConfig& rule, const Variables& variables,
                 bool& ok, const std::function<void(std::string)>& reporting);
  // The run variables as name=value, joined by ", ".
  static std::string ConditionDetails(const Variables& variables);
  void ReapDelayedRuns();
  void WorkerLoop();
  void LevelMonitorLoop();
  bool WaitDelay(std::int32_t delay_ms);
  // The entry points of each pair of condition types.
  void StreamEvent(std::int32_t type, const RemoteAddressConfig& remote, std::int32_t direction);
  void RouteEvent(std::int32_t type, const StoredChannelKey& source, const StoredChannelKey& destination);
  void PanelKeyEvent(std::int32_t type, int panel_id, unsigned key_position);
  void PartyLineEvent(std::int32_t type, unsigned party_line_id, const StoredChannelKey& channel);
  void LevelEvent(std::int32_t type, const StoredChannelKey& channel, int level_db);
  void SipCallEvent(std::int32_t type, unsigned session_id);
  void RecordingEvent(std::int32_t type, long long recording_id);
  std::shared_ptr<const AutomationEngineHooks> Engine() const;

  const Clocks clocks_;
  std::map<std::pair<std::uint32_t, std::uint64_t>, LevelWatchState> level_watches_;
  std::thread level_thread_;

  std::map<std::uint32_t, AutomationRuleConfig> rules_;
  // Each rule's message size when it was taken, and their sum: what the
  // table's bound is judged on without walking every rule under the lock.
  std::map<std::uint32_t, std::size_t> rule_bytes_;
  std::size_t rules_bytes_ = 0;
  // The ids of stored rules the restore could not take, and those rules until
  // they are handed over; guarded by the rule lock.
  std::set<std::uint32_t> held_ids_;
  std::vector<AutomationRuleConfig> not_restored_;
  // The steady-clock start of each rule's last run, which its cooldown is
  // measured from; guarded by the rule lock.
  std::map<std::uint32_t, std::int64_t> last_start_ns_;
  mutable std::mutex rule_lock_;

  std::vector<QueuedTrigger> queue_;
  // The queue was full and runs were dropped since the worker last took it
  // (their warning is written once for each such spell); guarded by the queue lock.
  bool queue_overflowed_ = false;
  // When a chain of runs past kRunChainLimit was last cut with a warning
  // (steady clock; at most one warning a second); guarded by the queue lock.
  std::optional<std::int64_t> chain_warned_ns_;
  std::mutex queue_lock_;
  std::condition_variable queue_signal_;
  std::thread worker_thread_;
  std::atomic<bool> stopping_{false};

  std::vector<DelayedRun> delayed_runs_;
  std::mutex delayed_runs_lock_;
  std::mutex delay_lock_;
  std::condition_variable delay_signal_;

  std::shared_ptr<const AutomationEngineHooks> engine_;
  mutable std::mutex engine_lock_;

  ReportCallback report_callback_;
  std::mutex callback_lock_;

  TranscriberControl transcriber_control_;
  std::mutex transcriber_control_lock_;
  GpioControl gpio_control_;
  std::mutex gpio_control_lock_;
  RemoteMicKillControl remote_mic_kill_control_;
  std::mutex remote_mic_kill_control_lock_;
  LevelSource level_source_;
  std::mutex level_source_lock_;

  mutable std::mutex suspension_lock_;
  bool suspended_ = false;
  std::int64_t resume_time_ns_ = 0;
  bool resume_set_ = false;

  // Cut off by the destructor before it waits for the threads that make them.
  orvex::automation::CutOffExchanges cut_off_;

  // The login profiles and their tokens. A login runs outside auth_lock_,
  // marked in logins_under_way_, so that installing profiles (a
  // configuration change) and the other profiles' tokens never wait for a
  // login server; a second caller of the same profile waits on login_ended_
  // for the login under way rather than making its own. A login whose profile
  // table was replaced meanwhile (profiles_generation_ moved on) is not kept.
  std::unordered_map<std::string, HttpAuthProfileConfig> auth_profiles_;
  std::unordered_map<std::string, TokenCacheEntry> token_cache_;
  std::unordered_map<std::string, std::uint64_t> logins_under_way_;  // profile id -> generation
  std::uint64_t profiles_generation_ = 0;
  std::condition_variable login_ended_;
  std::mutex auth_lock_;
};
