#include "SpeechToText/PartyLineTranscriptionManager.h"

#include "common/ConfigurationGeneration.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <stdexcept>
#include <utility>

#include "audio/AudioChannelManager.h"
#include "partylines/PartyLine.h"
#include "partylines/PartyLineManager.h"
#include "logging/Log.h"
#include "SpeechToText/SpeechModelStore.h"
#include "SpeechToText/TranscriptWriter.h"
#include "timing/MediaTimeReference.h"
#include "logging/WiringReport.h"

namespace orvex::stt {

namespace {

using audio_worker::PartyLineTranscriptEvent;
using audio_worker::PartyLineTranscriptionStatus;

constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kBacklogNs = std::int64_t{PartyLineTranscriptionManager::kBacklogSeconds} * 1'000'000'000;
constexpr std::size_t kNameBytes = 100;
// A talker transcriber may hold this much audio while it falls behind.
constexpr std::int32_t kTalkerQueueMs = 10000;
constexpr auto kPassEvery = std::chrono::seconds(1);
constexpr std::int64_t kLineSetSeconds = 86400;  // a day

bool IsFinalSegment(const PartyLineTranscriptEvent& event) {
  return event.has_segment() && event.segment().segment().is_final();
}

// Trims a line's queue from the front: at most 2000 entries, none older than 300 s.
template <typename Queue>
void Trim(Queue& queue, std::int64_t now_ns) {
  while (!queue.empty() &&
         (queue.size() > PartyLineTranscriptionManager::kBacklogEntries || now_ns - queue.front().at_ns > kBacklogNs))
    queue.pop_front();
}

}  // namespace

std::vector<std::string> PartyLineTranscriptionManager::Dependencies::Unset() const {
  return orvex::WiringReport::Unset({{"party_lines", party_lines != nullptr},
                                     {"model_store", model_store != nullptr},
                                     {"find_channel", bool(find_channel)},
                                     {"playout_delay_ms", bool(playout_delay_ms)},
                                     {"describe_channel", bool(describe_channel)},
                                     {"speaker_name", bool(speaker_name)},
                                     {"core_id", bool(core_id)},
                                     {"audio_channels", audio_channels != nullptr}});
}

PartyLineTranscriptionManager::PartyLineTranscriptionManager(Dependencies dependencies, Clocks clocks)
    : dependencies_(std::move(dependencies)), clocks_(std::move(clocks)) {
  if (!clocks_.steady_ns) {
    clocks_.steady_ns = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
  if (dependencies_.audio_channels) {
    // Runs on the releasing thread, which may hold the panel's locks that a
    // pass takes under the main lock: so only the transcribers' own list.
    release_listener_ = dependencies_.audio_channels->RegisterReleaseListener([this](const AudioChannel& channel) {
      std::lock_guard hold(transcribers_mutex_);
      for (const auto& weak : transcribers_)
        if (const auto transcriber = weak.lock()) transcriber->OnChannelReleased(channel);
    });
  }
  if (dependencies_.party_lines)
    membership_subscription_ = dependencies_.party_lines->RegisterAllPartyLineMembersSubscriber(
        [this](std::uint32_t party_line_id) { PokeFor(party_line_id); });
  reconcile_ = std::thread([this] { Run(); });
}

PartyLineTranscriptionManager::~PartyLineTranscriptionManager() {
  if (dependencies_.party_lines) dependencies_.party_lines->UnregisterAllPartyLineMembersSubscriber(membership_subscription_);
  {
    std::lock_guard hold(reconcile_mutex_);
    stopping_ = true;
  }
  reconcile_wake_.notify_all();
  if (reconcile_.joinable()) reconcile_.join();
  {
    std::unique_lock hold(stoppers_mutex_);
    stoppers_done_.wait(hold, [this] { return stoppers_ == 0; });
  }
  // The engine is ending: its followers go with it, and no one is told.
  EndEveryLine(false);
  if (dependencies_.audio_channels) dependencies_.audio_channels->UnregisterReleaseListener(release_listener_);
}

std::int64_t PartyLineTranscriptionManager::SteadyNs() const { return clocks_.steady_ns(); }

std::int32_t PartyLineTranscriptionManager::CoreId() const {
  return dependencies_.core_id ? dependencies_.core_id() : 0;
}

std::string PartyLineTranscriptionManager::Validate(const audio_worker::PartyLineTranscription& settings,
                                                    const SpeechModelStore* store) {
  if (!settings.enabled()) return {};
  const std::string& id = settings.model_id();
  if (!SpeechModelStore::ValidModelId(id)) return "choose a real-time speech model";
  const auto model = store ? store->Get(id) : std::nullopt;
  if (!model) return "model " + id + " is not installed on this core";
  // One installed but damaged (a file gone, cut short or changed) says so,
  // as a transcriber of it does: "not installed" sent its user to install
  // a model the listing shows installed.
  if (model->state() != audio_worker::SPEECH_MODEL_STATE_READY)
    return "model " + id + " can't be used: " + model->error();
  if (model->engine() != audio_worker::SPEECH_ENGINE_SHERPA_ONNX ||
      model->kind() != audio_worker::SPEECH_MODEL_KIND_TRANSCRIPTION || !model->streaming())
    return "party lines need a real-time (streaming sherpa-onnx) model";
  const float floor = settings.min_confidence();
  if (std::isnan(floor) || floor < 0.0f || floor > 1.0f) return "the confidence floor goes from 0 to 1";
  if (static_cast<std::uint32_t>(settings.threads()) > 8) return "threads go from 0 (automatic) to 8";
  return Transcriber::VadRefusal(settings.vad());
}

audio_worker::Transcriber PartyLineTranscriptionManager::TalkerConfig(
    const audio_worker::PartyLineTranscription& settings, std::uint32_t session_id, const std::string& name,
    const audio_worker::AudioChannel& channel) {
  audio_worker::Transcriber config;
  config.set_session_id(session_id);
  config.set_name(name.substr(0, kNameBytes));
  *config.mutable_source_channel() = channel;
  config.set_engine(audio_worker::SPEECH_ENGINE_SHERPA_ONNX);
  config.set_model_id(settings.model_id());
  if (settings.language() != "auto") config.set_language(settings.language());
  config.set_enabled(true);
  if (settings.has_vad()) {
    *config.mutable_vad() = settings.vad();
  } else {
    config.mutable_vad()->set_enabled(true);
  }
  auto* advanced = config.mutable_advanced();
  advanced->set_threads(settings.threads() > 1 ? settings.threads() : 1);
  advanced->mutable_hotwords()->CopyFrom(settings.hotwords());
  advanced->set_min_confidence(settings.min_confidence());
  advanced->set_partial_results(settings.partial_results());
  advanced->set_punctuation_model_id(settings.punctuation_model_id());
  return config;
}

void PartyLineTranscriptionManager::ConfigureLocked(std::uint32_t party_line_id,
                                                    const audio_worker::PartyLineTranscription& settings,
                                                    std::vector<TalkerPtr>& moved) {
  Line& line = lines_[party_line_id];
  const bool unchanged = line.settings.model_id() == settings.model_id() &&
                         line.settings.language() == settings.language() &&
                         line.settings.SerializeAsString() == settings.SerializeAsString();
  if (!(unchanged && settings.enabled())) {
    for (auto& [key, talker] : line.talkers) moved.push_back(std::move(talker));
    line.talkers.clear();
  }
  if (!unchanged || !settings.save_to_disk()) {
    line.writer.reset();
    line.folder_name = {};
  }
  line.settings = settings;
  line.error = dependencies_.model_store ? Validate(settings, dependencies_.model_store.get()) : std::string();
  if (!settings.enabled()) lines_.erase(party_line_id);
}

void PartyLineTranscriptionManager::Configure(std::uint32_t party_line_id,
                                              const audio_worker::PartyLineTranscription& settings) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::vector<TalkerPtr> moved;
  // A line turned off that was never on has nothing to reconcile (every
  // change of a line's settings sends its transcription settings again).
  bool reconcile = false;
  std::lock_guard order(status_order_mutex_);
  {
    std::lock_guard hold(mutex_);
    reconcile = settings.enabled() || lines_.contains(party_line_id);
    if (reconcile) ConfigureLocked(party_line_id, settings, moved);
    if (!settings.enabled() && !settings.model_id().empty())
      off_lines_[party_line_id] = settings;
    else
      off_lines_.erase(party_line_id);
    // Under both locks, so the watched lines follow the configured ones in order.
    std::lock_guard watch(reconcile_mutex_);
    if (settings.enabled()) {
      watched_.insert(party_line_id);
    } else {
      watched_.erase(party_line_id);
    }
  }
  for (const auto& talker : moved)
    if (talker->transcriber) talker->transcriber->Stop();
  if (!settings.enabled()) Publish(Off(party_line_id));
  if (reconcile) Poke();
}

audio_worker::PartyLineTranscriptEvent PartyLineTranscriptionManager::Off(std::uint32_t party_line_id) const {
  PartyLineTranscriptEvent off;
  off.mutable_status()->set_party_line_id(party_line_id);
  off.mutable_status()->set_state(audio_worker::PARTY_LINE_TRANSCRIPTION_STATE_OFF);
  off.mutable_status()->set_core_id(CoreId());
  return off;
}

void PartyLineTranscriptionManager::Forget(std::uint32_t party_line_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  Configure(party_line_id, audio_worker::PartyLineTranscription());
  std::lock_guard hold(backlog_mutex_);
  backlog_.erase(party_line_id);
}

void PartyLineTranscriptionManager::Clear() { EndEveryLine(true); }

void PartyLineTranscriptionManager::EndEveryLine(bool tell) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::vector<TalkerPtr> collected;
  std::vector<std::uint32_t> ended;
  // A follower of a line was last told it transcribing (or failing): the
  // teardown tells each line's end as switching it off does, in order with
  // the passes' statuses, or the follower would go on showing it.
  std::lock_guard order(status_order_mutex_);
  {
    std::lock_guard hold(mutex_);
    for (auto& [id, line] : lines_) {
      ended.push_back(id);
      for (auto& [key, talker] : line.talkers) collected.push_back(std::move(talker));
    }
    lines_.clear();
    off_lines_.clear();
    std::lock_guard watch(reconcile_mutex_);
    watched_.clear();
  }
  for (const auto& talker : collected)
    if (talker->transcriber) talker->transcriber->Stop();
  if (tell)
    for (const std::uint32_t id : ended) Publish(Off(id));
}

audio_worker::PartyLineTranscription PartyLineTranscriptionManager::Settings(std::uint32_t party_line_id) const {
  std::lock_guard hold(mutex_);
  const auto found = lines_.find(party_line_id);
  return found == lines_.end() ? audio_worker::PartyLineTranscription() : found->second.settings;
}

std::map<std::uint32_t, audio_worker::PartyLineTranscription> PartyLineTranscriptionManager::AllSettings() const {
  std::lock_guard hold(mutex_);
  std::map<std::uint32_t, audio_worker::PartyLineTranscription> settings;
  for (const auto& [id, line] : lines_) settings.emplace_hint(settings.end(), id, line.settings);
  return settings;
}

std::map<std::uint32_t, audio_worker::PartyLineTranscription> PartyLineTranscriptionManager::ConfiguredSettings()
    const {
  std::lock_guard hold(mutex_);
  std::map<std::uint32_t, audio_worker::PartyLineTranscription> settings = off_lines_;
  for (const auto& [id, line] : lines_) settings.insert_or_assign(id, line.settings);
  return settings;
}

bool PartyLineTranscriptionManager::Enabled(std::uint32_t party_line_id) const {
  std::lock_guard hold(mutex_);
  const auto found = lines_.find(party_line_id);
  return found != lines_.end() && found->second.settings.enabled();
}

std::vector<PartyLineTranscriptionStatus> PartyLineTranscriptionManager::Statuses() const {
  std::lock_guard hold(mutex_);
  std::vector<PartyLineTranscriptionStatus> statuses;
  for (const auto& [id, line] : lines_) statuses.push_back(StatusLocked(id, line));
  return statuses;
}

void PartyLineTranscriptionManager::Poke() {
  {
    std::lock_guard hold(reconcile_mutex_);
    // A pass still to come reads what changed before this poke.
    if (poked_) return;
    poked_ = true;
  }
  reconcile_wake_.notify_all();
}

void PartyLineTranscriptionManager::PokeFor(std::uint32_t party_line_id) {
  {
    std::lock_guard hold(reconcile_mutex_);
    // A line without transcription has nothing to reconcile: changes of
    // its members (every party-line call) do not wake the pass.
    if (poked_ || !watched_.contains(party_line_id)) return;
    poked_ = true;
  }
  reconcile_wake_.notify_all();
}

void PartyLineTranscriptionManager::Run() {
  for (;;) {
    {
      std::unique_lock hold(reconcile_mutex_);
      reconcile_wake_.wait_for(hold, kPassEvery, [this] { return stopping_ || poked_; });
      if (stopping_) return;
      poked_ = false;
    }
    try {
      Reconcile();
    } catch (const std::exception& error) {
      LOG(ERROR) << "Party line transcription: " << error.what();
    }
  }
}

void PartyLineTranscriptionManager::Reconcile() {
  const std::int64_t now = SteadyNs();
  std::vector<TalkerPtr> removed;
  std::vector<Start> starts;
  std::vector<PartyLineTranscriptEvent> changes;
  std::unique_lock order(status_order_mutex_);
  {
    std::lock_guard hold(mutex_);
    for (auto& [id, line] : lines_) {
      if (!line.settings.enabled()) continue;
      if (dependencies_.model_store) line.error = Validate(line.settings, dependencies_.model_store.get());
      // A line whose error has just cleared (its model mended or installed
      // again) starts its failed talkers anew: a talker keeps the failed
      // transcriber and its error otherwise, and one that stays on the line
      // would keep the line in error over a model that can be used.
      const bool cleared = line.had_error && line.error.empty();
      line.had_error = !line.error.empty();
      std::set<AudioChannelKey> talk;
      std::string label;
      if (const auto party_line = dependencies_.party_lines ? dependencies_.party_lines->FindPartyLine(id) : nullptr) {
        label = party_line->get_label();
        for (const auto& key : party_line->snapshot_members().talkers) {
          const bool remote =
              dependencies_.is_remote_member ? dependencies_.is_remote_member(key) : PartyLine::IsMeshMember(key);
          if (!remote) talk.insert(key);
        }
      }
      for (auto it = line.talkers.begin(); it != line.talkers.end();) {
        Talker& talker = *it->second;
        const bool member = talk.contains(talker.key);
        const bool talking = member && line.error.empty();
        // Only a pass that finds it a talk member refreshes it, so a talker
        // that has left is dropped after its two minutes. Its name is read
        // again too: a channel relabelled while on the line (a desk handed
        // to the next operator) names its next segments by its new name. One
        // that has left keeps the name it spoke under, for what it said last.
        if (member) {
          talker.last_seen_ns = now;
          if (dependencies_.speaker_name) talker.speaker = dependencies_.speaker_name(id, talker.key);
        }
        if (talking != talker.talking) {
          talker.talking = talking;
          if (talker.transcriber) talker.transcriber->SetGate(talking);
        }
        if ((!talking && now - talker.last_seen_ns > kTalkerIdleNs) || (cleared && !talker.error.empty())) {
          removed.push_back(std::move(it->second));
          it = line.talkers.erase(it);
        } else {
          ++it;
        }
      }
      if (!line.error.empty()) continue;
      for (const auto& key : talk) {
        if (line.talkers.contains(key)) continue;
        auto talker = std::make_shared<Talker>();
        talker->key = key;
        if (dependencies_.speaker_name) talker->speaker = dependencies_.speaker_name(id, key);
        talker->talking = true;
        talker->last_seen_ns = now;
        line.talkers.emplace(key, talker);
        const audio_worker::AudioChannel channel =
            dependencies_.describe_channel ? dependencies_.describe_channel(key) : audio_worker::AudioChannel();
        const std::string name = (label.empty() ? std::string("Party line") : label) + " / " + talker->speaker;
        starts.push_back({id, talker, TalkerConfig(line.settings, next_session_id_++, name, channel)});
      }
    }
    changes = StatusChangesLocked();
  }
  // Told before the stops and starts, which can take a while (a stop joins a
  // transcriber's threads): a line switched off meanwhile tells its off after these.
  for (const auto& change : changes) Publish(change);
  order.unlock();
  for (const auto& talker : removed)
    if (talker->transcriber) talker->transcriber->Stop();
  removed.clear();
  for (auto& start : starts) StartTalker(std::move(start));
}

void PartyLineTranscriptionManager::StartTalker(Start start) {
  const std::uint32_t id = start.party_line_id;
  const std::weak_ptr<Talker> weak = start.talker;
  TranscriberContext context;
  context.find_channel = dependencies_.find_channel;
  context.playout_delay_ms = dependencies_.playout_delay_ms;
  context.model_store = dependencies_.model_store;
  context.on_event = [this, id, weak](const audio_worker::TranscriptEvent& event) {
    if (!event.has_segment()) return;
    if (const auto talker = weak.lock()) OnSegment(id, *talker, event.segment());
  };
  context.on_status = [this, id, weak](const audio_worker::TranscriberStatus& status) {
    OnTalkerStatus(id, weak, status);
  };
  context.threads = start.config.advanced().threads() > 1 ? start.config.advanced().threads() : 1;
  context.max_queue_ms = kTalkerQueueMs;
  context.use_gpu = false;
  context.gated = true;
  context.clock = clocks_.transcriber;
  auto transcriber = std::make_shared<Transcriber>(start.config, std::move(context));
  {
    std::lock_guard hold(transcribers_mutex_);
    std::erase_if(transcribers_, [](const std::weak_ptr<Transcriber>& weak) { return weak.expired(); });
    transcribers_.push_back(transcriber);
  }
  transcriber->SetGate(true);
  // A start only starts the threads: a model that fails to load does so on
  // the transcriber's own thread, which logs it under the talker's name
  // ("Transcriber <id> (<line> / <speaker>): ...") and reports it through
  // OnTalkerStatus, where it becomes the talker's error. This branch is for
  // a start refused outright.
  std::string error;
  if (!transcriber->Start(&error)) {
    LOG(WARNING) << "Party line " << id << " transcription for " << start.talker->speaker << ": " << error;
    std::lock_guard hold(mutex_);
    start.talker->error = error;
  }
  std::shared_ptr<Transcriber> replaced;
  bool installed = false;
  {
    std::lock_guard hold(mutex_);
    const auto line = lines_.find(id);
    if (line != lines_.end()) {
      const auto talker = line->second.talkers.find(start.talker->key);
      if (talker != line->second.talkers.end() && talker->second == start.talker) {
        if (!start.talker->talking) transcriber->SetGate(false);
        replaced = std::exchange(start.talker->transcriber, transcriber);
        installed = true;
      }
    }
  }
  // Stopping joins a transcriber's threads, whose callbacks take the main
  // lock: never under it.
  if (replaced) replaced->Stop();
  if (!installed) {
    {
      std::lock_guard hold(stoppers_mutex_);
      ++stoppers_;
    }
    std::thread([this, transcriber = std::move(transcriber)]() mutable {
      transcriber->Stop();
      transcriber.reset();
      std::lock_guard hold(stoppers_mutex_);
      if (--stoppers_ == 0) stoppers_done_.notify_all();
    }).detach();
  }
}

void PartyLineTranscriptionManager::OnTalkerStatus(std::uint32_t, const std::weak_ptr<Talker>& weak,
                                                   const audio_worker::TranscriberStatus& status) {
  const auto talker = weak.lock();
  if (!talker) return;
  {
    std::lock_guard hold(mutex_);
    talker->falling_behind = status.falling_behind();
    talker->error = status.state() == audio_worker::TRANSCRIBER_STATE_ERROR ? status.error() : std::string();
  }
  Poke();
}

PartyLineTranscriptionStatus PartyLineTranscriptionManager::StatusLocked(std::uint32_t party_line_id,
                                                                         const Line& line) const {
  PartyLineTranscriptionStatus status;
  status.set_party_line_id(party_line_id);
  status.set_core_id(CoreId());
  std::int32_t active = 0;
  bool behind = false;
  const std::string* talker_error = nullptr;
  for (const auto& [key, talker] : line.talkers) {
    if (talker->talking) ++active;
    behind = behind || talker->falling_behind;
    if (!talker_error && !talker->error.empty()) talker_error = &talker->error;
  }
  status.set_active_talkers(active);
  status.set_falling_behind(behind);
  if (!line.error.empty()) {
    status.set_state(audio_worker::PARTY_LINE_TRANSCRIPTION_STATE_ERROR);
    status.set_error(line.error);
  } else if (talker_error) {
    status.set_state(audio_worker::PARTY_LINE_TRANSCRIPTION_STATE_ERROR);
    status.set_error(*talker_error);
  } else {
    status.set_state(active > 0 ? audio_worker::PARTY_LINE_TRANSCRIPTION_STATE_TRANSCRIBING
                                : audio_worker::PARTY_LINE_TRANSCRIPTION_STATE_READY);
  }
  return status;
}

std::vector<PartyLineTranscriptEvent> PartyLineTranscriptionManager::StatusChangesLocked() {
  std::vector<PartyLineTranscriptEvent> changes;
  for (auto& [id, line] : lines_) {
    PartyLineTranscriptionStatus status = StatusLocked(id, line);
    const auto& last = line.published;
    const bool changed = !line.has_published || status.state() != last.state() || status.error() != last.error() ||
                         status.active_talkers() != last.active_talkers() ||
                         status.falling_behind() != last.falling_behind();
    if (!changed) continue;
    line.published = status;
    line.has_published = true;
    *changes.emplace_back().mutable_status() = std::move(status);
  }
  return changes;
}

// ---- Events, backlog and files ----

std::uint64_t PartyLineTranscriptionManager::AddListener(Listener listener) {
  std::lock_guard hold(listener_mutex_);
  const std::uint64_t id = next_listener_id_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void PartyLineTranscriptionManager::RemoveListener(std::uint64_t id) {
  std::lock_guard hold(listener_mutex_);
  listeners_.erase(id);
}

void PartyLineTranscriptionManager::Publish(const PartyLineTranscriptEvent& event) {
  std::vector<Listener> copies;
  {
    std::lock_guard hold(listener_mutex_);
    copies.reserve(listeners_.size());
    for (const auto& [id, listener] : listeners_) copies.push_back(listener);
  }
  for (const auto& listener : copies) listener(event);
}

void PartyLineTranscriptionManager::SetKept(Listener hook) {
  std::lock_guard hold(backlog_mutex_);
  kept_ = std::move(hook);
}

void PartyLineTranscriptionManager::KeepAt(std::uint32_t party_line_id, std::int64_t at_ns,
                                           const PartyLineTranscriptEvent& event) {
  auto& queue = backlog_[party_line_id];
  // A restored entry can be older than those kept before it (a journal whose
  // clock stepped back): it takes its place by age, so the queue stays oldest
  // first and the trim from its front drops every entry when its time is up.
  const auto place = std::upper_bound(queue.begin(), queue.end(), at_ns,
                                      [](std::int64_t at, const Kept& kept) { return at < kept.at_ns; });
  queue.insert(place, {at_ns, event});
  Trim(queue, SteadyNs());
}

void PartyLineTranscriptionManager::Keep(std::uint32_t party_line_id, const PartyLineTranscriptEvent& event) {
  Listener hook;
  {
    std::lock_guard hold(backlog_mutex_);
    KeepAt(party_line_id, SteadyNs(), event);
    hook = kept_;
  }
  if (hook) hook(event);
}

void PartyLineTranscriptionManager::Restore(const PartyLineTranscriptEvent& event, std::int64_t age_ms) {
  if (!IsFinalSegment(event) || static_cast<std::uint64_t>(age_ms) > std::uint64_t{kBacklogSeconds} * 1000) return;
  std::lock_guard hold(backlog_mutex_);
  KeepAt(event.segment().party_line_id(), SteadyNs() - age_ms * kNsPerMs, event);
}

void PartyLineTranscriptionManager::ClearBacklog() {
  std::lock_guard hold(backlog_mutex_);
  backlog_.clear();
}

std::vector<PartyLineTranscriptEvent> PartyLineTranscriptionManager::Backlog(std::uint32_t party_line_id,
                                                                            int seconds) const {
  std::vector<PartyLineTranscriptEvent> events;
  if (seconds < 1) return events;
  const std::int64_t since = SteadyNs() - std::int64_t{std::min(seconds, kBacklogSeconds)} * 1'000'000'000;
  std::lock_guard hold(backlog_mutex_);
  const auto found = backlog_.find(party_line_id);
  if (found == backlog_.end()) return events;
  for (const auto& kept : found->second)
    if (kept.at_ns >= since) events.push_back(kept.event);
  return events;
}

std::int64_t PartyLineTranscriptionManager::EndUnixMs(const PartyLineTranscriptEvent& event) {
  if (!event.has_segment()) return 0;
  const auto& segment = event.segment().segment();
  return segment.end_unix_ms() != 0 ? segment.end_unix_ms() : segment.start_unix_ms();
}

std::vector<PartyLineTranscriptEvent> PartyLineTranscriptionManager::BacklogSince(std::uint32_t party_line_id,
                                                                                 std::int64_t since_unix_ms) const {
  std::vector<PartyLineTranscriptEvent> events;
  std::lock_guard hold(backlog_mutex_);
  const auto found = backlog_.find(party_line_id);
  if (found == backlog_.end()) return events;
  for (const auto& kept : found->second) {
    const bool wanted = kept.event.has_segment() ? EndUnixMs(kept.event) > since_unix_ms : since_unix_ms < 0;
    if (wanted) events.push_back(kept.event);
  }
  return events;
}

bool PartyLineTranscriptionManager::SavesIngested(const PartyLineTranscriptEvent& event, std::int32_t core_id) {
  return IsFinalSegment(event) && event.segment().speaker_core_id() != core_id;
}

void PartyLineTranscriptionManager::Ingest(const PartyLineTranscriptEvent& event) {
  if (IsFinalSegment(event)) {
    const std::uint32_t id = event.segment().party_line_id();
    Keep(id, event);
    if (SavesIngested(event, CoreId())) WriteToFile(id, event.segment());
  }
  Publish(event);
}

audio_worker::TranscriptSegment PartyLineTranscriptionManager::Attributed(const audio_worker::TranscriptSegment& segment,
                                                                          const std::string& speaker) {
  audio_worker::TranscriptSegment attributed = segment;
  if (speaker.empty()) return attributed;
  // A name is someone's label: a line break in it would start a cue of its own.
  std::string name = speaker;
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  attributed.set_text(name + ": " + segment.text());
  return attributed;
}

void PartyLineTranscriptionManager::OnSegment(std::uint32_t party_line_id, const Talker& talker,
                                              const audio_worker::TranscriptSegment& segment) {
  PartyLineTranscriptEvent event;
  auto* attributed = event.mutable_segment();
  attributed->set_party_line_id(party_line_id);
  attributed->set_speaker_core_id(CoreId());
  {
    std::lock_guard hold(mutex_);
    attributed->set_speaker(talker.speaker);
  }
  if (dependencies_.describe_channel) *attributed->mutable_talker_channel() = dependencies_.describe_channel(talker.key);
  *attributed->mutable_segment() = segment;
  if (segment.is_final()) {
    Keep(party_line_id, event);
    WriteToFile(party_line_id, *attributed);
  }
  Publish(event);
}

void PartyLineTranscriptionManager::WriteToFile(std::uint32_t party_line_id,
                                                const audio_worker::PartyLineTranscriptSegment& pl_segment) {
  if (!pl_segment.segment().is_final()) return;
  std::lock_guard hold(mutex_);
  const auto found = lines_.find(party_line_id);
  if (found == lines_.end() || !found->second.settings.save_to_disk()) return;
  Line& line = found->second;
  std::string title;
  if (dependencies_.party_lines)
    if (const auto party_line = dependencies_.party_lines->FindPartyLine(party_line_id)) title = party_line->get_label();
  if (title.empty()) title = "party-line-" + std::to_string(party_line_id);
  // A line renamed while it saves starts its next file under its new name:
  // its files' folder and heading name the line as it is called now, and
  // the old name is free for the line that takes it.
  if (line.writer && line.writer->options().transcriber_name != title) {
    line.writer.reset();
    line.folder_name = {};
  }
  if (!line.writer) {
    // Lines whose labels reduce to one name get folders of their own: the
    // line holding the name keeps it, the others have their id added. The
    // folder's name is the line's while its writer lives.
    TranscriptNameClaim folder_name(TranscriptWriter::TranscriptsRoot() / TranscriptWriter::kPartyLinesFolder,
                                    TranscriptWriter::SafeBaseName(title, party_line_id), party_line_id, title);
    const std::string base = folder_name.name();
    std::filesystem::path folder;
    std::string error;
    if (!TranscriptWriter::ResolveDirectory(std::string(TranscriptWriter::kPartyLinesFolder) + "/" + base, title,
                                            party_line_id, &folder, &error)) {
      LOG(WARNING) << "Party line " << party_line_id << " transcript: " << error;
      return;
    }
    TranscriptWriterOptions options;
    options.directory = folder;
    options.base_name = base;
    options.transcriber_name = title;
    options.session_id = party_line_id;
    options.formats.assign(line.settings.formats().begin(), line.settings.formats().end());
    options.retention_days = line.settings.retention_days();
    // A line saves for as long as it runs, weeks on end: with one set open
    // all that while, its retention would never reach what was said on the
    // first day. A line with a retention starts a new set each day.
    if (options.retention_days >= 1) options.split_duration_seconds = kLineSetSeconds;
    auto writer = std::make_unique<TranscriptWriter>(std::move(options));
    // The file's times count from its first segment: a reference taken now
    // lies after that segment's end and would put its cue at zero length.
    MediaTimeReference reference = CaptureMediaTimeReference(std::nullopt, 48000);
    const std::int64_t start = pl_segment.segment().start_media_ns();
    if (start > 0 && start < reference.media_ns) reference = TranscriptWriter::Advance(reference, start);
    if (!writer->Start(reference, &error)) {
      LOG(WARNING) << "Party line " << party_line_id << " transcript: " << error;
      return;
    }
    line.writer = std::move(writer);
    line.folder_name = std::move(folder_name);
  }
  line.writer->Write(Attributed(pl_segment.segment(), pl_segment.speaker()));
}

}  // namespace orvex::stt
