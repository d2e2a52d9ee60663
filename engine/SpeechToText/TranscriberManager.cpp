/*
 * Keeps one core's live transcribers and speech models: it checks and stores configurations,
 * starts, stops and replaces transcribers, and passes on what they hear. mutex_ guards the
 * transcribers and settings and is locked again by nested calls on the same thread;
 * listener_mutex_ guards the listeners, clocks and backlog and is taken second when both are
 * needed. Make wires each transcriber's hooks back here, so events go through OnEvent into a short
 * backlog and out to subscribers, with listener_mutex_ released before any callback runs. Model
 * files arrive through Fetch, over HTTP or from another core.
 */
#include "SpeechToText/TranscriberManager.h"

#include "common/ConfigurationGeneration.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "common/TimeUnits.h"
#include "config/delta/ProtoEquals.h"
#include "config/delta/RequestCheck.h"
#include "events/SystemEventManager.h"
#include "logging/Log.h"
#include "mesh/MeshChannels.h"
#include "speech_to_text.grpc.pb.h"
#include "SpeechToText/RecognitionEngines.h"
#include "SpeechToText/SpeechModelStore.h"
#include "SpeechToText/SpeechModelTransfers.h"
#include "SpeechToText/TranscriptWriter.h"
#include "logging/WiringReport.h"

namespace orvex::stt {

namespace {

using audio_worker::AUDIO_ACTION_STATUS_FAIL;
using audio_worker::AUDIO_ACTION_STATUS_INVALID;
using audio_worker::AUDIO_ACTION_STATUS_SUCCESS;

// Time limits of the calls to another core.
constexpr auto kDescribeDeadline = std::chrono::seconds(15);
// Covers the whole stream of one file, not a pause within it: Fetch sets it as the deadline of its
// single call, so even a large file on a slow link has to finish inside it.
constexpr auto kFetchDeadline = std::chrono::hours(6);
// Has to stay an array: ParseMeshUrl takes the prefix length as sizeof less one for the closing
// null, and on a const char* that would give the size of a pointer.
constexpr char kMeshPrefix[] = "mesh://";
// Most inference threads one transcriber gets.
constexpr std::int32_t kMaxThreadsEach = 4;
// Queue limit of new transcribers when the settings leave it at 0.
constexpr std::int32_t kDefaultQueueMs = 10000;

// One key per session id, such as transcriber/7/behind for id 7. Raise and Clear have to use the
// same text, or a warning would stay up after its cause had gone.
std::string BehindCondition(std::uint32_t session_id) {
  return "transcriber/" + std::to_string(session_id) + "/behind";
}

// An empty message goes with success and a filled one with a refusal or failure; ApplyConfig
// decides by the message alone what to log.
TranscriberManager::Result Ok() { return {AUDIO_ACTION_STATUS_SUCCESS, {}}; }
TranscriberManager::Result Invalid(std::string text) { return {AUDIO_ACTION_STATUS_INVALID, std::move(text)}; }
std::string NoSuch(std::uint32_t id) { return "no transcriber with session_id " + std::to_string(id); }

// A transcriber as it is kept. This core's channel named by its mesh id is
// kept under core 0, as every local channel is: the id is unknown after a
// restart until the first mesh state, and the stored transcriber must not be
// refused then. What a newer client sent that this engine does not know, at
// any depth, is not kept: it transcribes nothing and the stored file keeps
// none of it, so a transcriber compared with it would be made again after
// every restart.
audio_worker::Transcriber AsKept(audio_worker::Transcriber config) {
  config.DiscardUnknownFields();
  config.mutable_source_channel()->set_core_id(0);
  return config;
}

// Both ends count as inside. A NaN fails both comparisons and so is refused, while a test written
// as value < low || value > high would let it through.
bool InRange(double value, double low, double high) { return value >= low && value <= high; }

constexpr float kMostHotwordBoost = 100.0f;
// whisper.cpp decodes a beam with one decoder per candidate and refuses
// every segment ("too many decoders requested") for more than 8 of them.
constexpr std::int32_t kMostBeamWidth = 8;

}  // namespace

// find_channel and model_store are left out because the constructor fills them in when they are
// empty, the first of them by way of audio_channels.
std::vector<std::string> TranscriberManager::Dependencies::Unset() const {
  return orvex::WiringReport::Unset({{"audio_channels", audio_channels != nullptr},
                                     {"playout_delay_ms", bool(playout_delay_ms)},
                                     {"settings_changed", bool(settings_changed)}});
}

// Makes no transcribers; those come later through Add or ApplyConfig. The steps build on each
// other: the store has to exist and be tidied before transfers_ is built on it, and the channel
// lookup has to be in place before Make first copies it into a context.
TranscriberManager::TranscriberManager(Dependencies dependencies, audio_worker::SpeechToTextSettings settings)
    : dependencies_(std::move(dependencies)) {
  // Stored settings are judged as the API judges them: a hand-edited file
  // could otherwise give every new transcriber a queue of days of audio.
  if (std::string refusal = SettingsRefusal(settings); !refusal.empty()) {
    LOG(WARNING) << "Speech-to-text settings of the stored configuration refused (" << refusal
                 << "); the defaults apply";
  } else {
    // Goes through KeptSettings just as SetSettings does, so a stored use_gpu is dropped on a
    // build without GPU support and isn't handed to new transcribers.
    settings_ = KeptSettings(settings);
  }
  // NowMs calls this function without testing it, so it is set here once and UseClocks ignores an
  // empty replacement.
  unix_ms_ = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  store_ = dependencies_.model_store ? dependencies_.model_store
                                     : std::make_shared<SpeechModelStore>(SpeechModelStore::DefaultRoot());
  // Before the first transfer: what a previous run cut off is put right.
  if (const SpeechModelStore::Leftovers left = store_->ClearLeftovers();
      left.staging_removed + left.models_restored + left.replaced_removed > 0)
    LOG(WARNING) << "Speech models: the previous run ended during a transfer or an install; removed "
                 << left.staging_removed << " unfinished transfer(s), put back " << left.models_restored
                 << " model(s) whose replacement never arrived, removed " << left.replaced_removed
                 << " replaced model(s)";
  // A model damaged while the engine was stopped is shown from the start,
  // not first when someone lists the models.
  store_->List();
  // The fetch callback holds this object and works through ChannelTo, which is why the destructor
  // resets transfers_ itself while the other members still exist.
  transfers_ = std::make_unique<SpeechModelTransfers>(
      store_,
      [](const audio_worker::SpeechModel& model, const std::filesystem::path& folder) {
        return VerifyModel(model, folder);
      },
      [this](const std::string& url, const std::filesystem::path& destination,
             const SpeechModelTransfers::Progress& progress,
             TransferStop* stop) { return Fetch(url, destination, progress, stop); });
  if (dependencies_.audio_channels) {
    // A transcriber holds a raw channel pointer from find_channel, so it has to hear when that
    // channel goes. mutex_ is held for the walk to keep the map still, which also means that a
    // release waits for whichever call holds the lock.
    release_listener_ = dependencies_.audio_channels->RegisterReleaseListener([this](const AudioChannel& channel) {
      std::lock_guard hold(mutex_);
      for (const auto& [id, transcriber] : transcribers_) transcriber->OnChannelReleased(channel);
    });
    has_release_listener_ = true;
    if (!dependencies_.find_channel) {
      // A copy of this hook goes into each transcriber, so it refers to the pool weakly: a shared
      // pointer here would keep the pool alive for as long as a transcriber exists. Once the pool
      // has gone, the lookup gives null.
      dependencies_.find_channel = [weak = std::weak_ptr<AudioChannelManager>(dependencies_.audio_channels)](
                                       const AudioChannelKey& key) -> AudioChannel* {
        const auto pool = weak.lock();
        if (!pool) return nullptr;
        AudioChannel* channel = nullptr;
        if (!pool->FindRemoteChannel(key.key, key.channel_index, &channel) || channel == nullptr) return nullptr;
        // A disabled channel counts as absent, so a transcriber sees no difference between one
        // that is switched off and one that doesn't exist.
        return channel->is_enabled() ? channel : nullptr;
      };
    }
  }
}

TranscriberManager::~TranscriberManager() {
  // The transcribers stop first because their hooks call into this object. The release listener
  // goes next, and transfers_ last, whose fetch callback still reads the peer hook under
  // peer_mutex_.
  StopAll();
  if (has_release_listener_ && dependencies_.audio_channels)
    dependencies_.audio_channels->UnregisterReleaseListener(release_listener_);
  transfers_.reset();
}

// Make copies the transcriber clock into each new context, so transcribers made earlier keep the
// clock they were given. Call this before adding those that should be stepped.
void TranscriberManager::UseClocks(std::function<std::int64_t()> unix_ms, TranscriberClock transcriber_clock) {
  std::lock_guard hold(listener_mutex_);
  if (unix_ms) unix_ms_ = std::move(unix_ms);
  transcriber_clock_ = std::move(transcriber_clock);
}

// OnEvent, Subscribe and Restore call this with listener_mutex_ held, the same lock under which
// UseClocks swaps the function.
std::int64_t TranscriberManager::NowMs() const { return unix_ms_(); }

// Returns the first refusal it meets, empty when there is none, and changes nothing. It has to see
// the configuration as the client sent it: AsKept sets the core id to 0, and after that a channel
// of another core could no longer be told from a local one.
std::string TranscriberManager::Validate(const audio_worker::Transcriber& config) const {
  const auto engine = config.engine();
  const bool keywords_only = engine == audio_worker::SPEECH_ENGINE_KEYWORDS_ONLY;
  const bool whisper = engine == audio_worker::SPEECH_ENGINE_WHISPER;
  const auto& keywords = config.keywords();
  if (config.session_id() == 0) return "session_id must not be 0";
  if (config.name().empty() || config.name().size() > 100) return "a name of 1 to 100 characters is needed";
  if (config.source_channel().entity_type() == audio_worker::ENTITYTYPE_UNKNOWN)
    return "choose the channel to transcribe";
  if (MeshChannels::Instance().IsRemote(config.source_channel()))
    return "a transcriber can only listen to a channel on its own core";
  if (engine != audio_worker::SPEECH_ENGINE_SHERPA_ONNX && !whisper && !keywords_only) return "choose an engine";
  if (keywords_only) {
    if (keywords.keywords().empty()) return "keyword spotting needs at least one keyword";
    // With keywords only, model_id stands in when no spotter model is named. ModelsUsed makes the
    // same choice, and the two have to agree, or DeleteModel could remove a model that a
    // transcriber needs.
    const std::string& spotter = keywords.spotter_model_id().empty() ? config.model_id() : keywords.spotter_model_id();
    if (!SpeechModelStore::ValidModelId(spotter)) return "choose a keyword-spotting model";
  } else if (!SpeechModelStore::ValidModelId(config.model_id())) {
    return "choose a model";
  }
  if (config.language() == "auto" && !whisper) return "only Whisper can detect the language";
  if (config.advanced().translate_to_english() && !whisper) return "only Whisper can translate";
  if (!InRange(config.advanced().min_confidence(), 0, 1)) return "the confidence floor goes from 0 to 1";
  if (!InRange(config.advanced().threads(), 0, 32)) return "threads go from 0 (automatic) to 32";
  // 1 or less is greedy decoding, as a stored transcriber may say.
  if (config.advanced().beam_size() > kMostBeamWidth) return "the beam width goes up to 8";
  // 0 or less asks for the default boost. The boost is added to each hotword
  // token's score in the search: an infinite or huge one overflows it and the
  // recognizer returns nonsense, and a stored "NaN" would be kept as given.
  if (!(config.advanced().hotword_boost() <= kMostHotwordBoost)) return "the hotword boost goes up to 100";
  if (std::string refusal = Transcriber::VadRefusal(config.vad()); !refusal.empty()) return refusal;
  if (keywords.keywords_size() > 200) return "at most 200 keywords";
  const auto mode = keywords.mode();
  // Beside a full engine the spotter needs a model of its own: model_id names the transcription
  // model there, so it is no fallback as it is for keywords only.
  if ((mode == audio_worker::KEYWORD_DETECTION_MODE_SPOTTER || mode == audio_worker::KEYWORD_DETECTION_MODE_BOTH) &&
      !keywords_only && !SpeechModelStore::ValidModelId(keywords.spotter_model_id()))
    return "choose a keyword-spotting model";
  for (const auto& keyword : keywords.keywords()) {
    if (keyword.phrase().empty() || keyword.phrase().size() > 100) return "keywords need 1 to 100 characters";
    if (!InRange(keyword.sensitivity(), 0, 1)) return "keyword sensitivity goes from 0 to 1";
    if (!InRange(keyword.max_edit_distance(), 0, 5)) return "allowed spelling differences go from 0 to 5";
  }
  const auto& output = config.output();
  if (output.save_to_disk()) {
    // The resolved folder is tested, not the text the client gave, and only its first step below
    // the transcripts root counts, so a subfolder of the party lines' folder is refused as well.
    std::filesystem::path folder;
    std::string error;
    if (!TranscriptWriter::ResolveDirectory(output.directory(), config.name(), config.session_id(), &folder, &error))
      return error;
    // A party line's files carry its line id where a transcriber's carry its
    // session id: a transcriber named as a line and of its id, writing in the
    // line's folder, took the line's files for its own and removed them by
    // its retention. The party lines' folder is theirs alone.
    if (const std::filesystem::path within = folder.lexically_relative(TranscriptWriter::TranscriptsRoot());
        !within.empty() && *within.begin() == TranscriptWriter::kPartyLinesFolder)
      return std::string("the transcript folder ") + TranscriptWriter::kPartyLinesFolder +
             " holds the party lines' transcripts";
    if (output.retention_days() < 0 || output.max_total_bytes() < 0 || output.split_duration_seconds() < 0)
      return "file limits can't be negative";
  }
  // Last, the checks every item of every other service passes (texts and
  // lists of texts within their limits, known codes): unbounded, one
  // transcriber's prompt or hotwords made every listing of the transcribers,
  // and of the whole configuration, larger than a client reads.
  return RequestCheck::Problem(config);
}

// Compares the whole messages as bytes, so any field that differs counts, even the name or the
// enabled flag, and leads Update to replace the transcriber. Both sides should have passed through
// AsKept, or the channel's core id alone could make them differ.
bool TranscriberManager::SameRuntime(const audio_worker::Transcriber& a, const audio_worker::Transcriber& b) {
  return proto_equals::DeterministicBytes(a) == proto_equals::DeterministicBytes(b);
}

// Splits the thread budget evenly over the given number of transcribers. A count of 0 is treated
// as 1, which avoids a division by zero.
std::int32_t TranscriberManager::ThreadsFor(std::int32_t transcribers) const {
  std::int32_t budget = 0;
  {
    std::lock_guard hold(mutex_);
    budget = settings_.max_threads();
  }
  if (budget <= 0) {
    // The standard lets hardware_concurrency return 0 when the number is unknown; that falls into
    // the last case below and gives a budget of 1. On larger machines two threads are left out of
    // the budget, so 8 give 6.
    const auto hardware = static_cast<std::int32_t>(std::thread::hardware_concurrency());
    budget = hardware > 3 ? hardware - 2 : 1;
  }
  // With a budget of 6, two transcribers get 3 threads each, one gets 6 cut down to
  // kMaxThreadsEach, and ten get 0 raised to 1. The sum can therefore exceed the budget when many
  // run.
  const std::int32_t each = budget / std::max(transcribers, 1);
  return std::clamp(each, 1, kMaxThreadsEach);
}

// Takes mutex_ itself although its callers already hold it, as ThreadsFor does too, so mutex_ has
// to be a recursive kind. Changing it to a plain mutex would make Add block on itself.
std::int32_t TranscriberManager::RunningLocked() const {
  std::lock_guard hold(mutex_);
  return static_cast<std::int32_t>(
      std::count_if(transcribers_.begin(), transcribers_.end(), [](const auto& item) { return item.second->running(); }));
}

// Builds a transcriber without starting it or entering it in the map. The caller holds mutex_,
// because settings_ is read here directly. Queue limit, GPU use and threads are copied into the
// context, so a later SetSettings reaches only transcribers made after it.
TranscriberPtr TranscriberManager::Make(const audio_worker::Transcriber& config) {
  TranscriberContext context;
  context.find_channel = dependencies_.find_channel;
  context.playout_delay_ms = dependencies_.playout_delay_ms;
  context.model_store = store_;
  // The functions behind these hooks take listener_mutex_ and not mutex_. A transcriber's thread
  // can therefore get through them while Update or Stop holds mutex_ and stops that same
  // transcriber; taking mutex_ in one of them would risk a deadlock.
  context.on_event = [this](const audio_worker::TranscriptEvent& event) { OnEvent(event); };
  // Which transcriber tells a status: one removed or replaced is no longer
  // the one its session id speaks for.
  auto self = std::make_shared<std::atomic<const Transcriber*>>(nullptr);
  // The address in self is only compared, never followed. Capturing the shared pointer to the
  // transcriber instead would let its own hook keep it alive. Until the address is stored below, a
  // status would arrive with null and be dropped by NotifyStatusFrom.
  context.on_status = [this, self](const audio_worker::TranscriberStatus& status) {
    NotifyStatusFrom(self->load(), status);
  };
  context.on_keyword = [this](const audio_worker::KeywordHit& hit) { OnKeyword(hit); };
  // The one being made isn't running yet, so it is added to the count. With two running and a
  // budget of 6, the new one gets 2, while the two older ones keep the shares they were made with.
  context.threads = ThreadsFor(RunningLocked() + 1);
  context.max_queue_ms = settings_.max_queue_ms() >= 1 ? settings_.max_queue_ms() : kDefaultQueueMs;
  context.use_gpu = settings_.use_gpu();
  {
    std::lock_guard hold(listener_mutex_);
    context.clock = transcriber_clock_;
  }
  auto transcriber = std::make_shared<Transcriber>(config, std::move(context));
  self->store(transcriber.get());
  return transcriber;
}

// Has to run before the transcriber starts, since NotifyStatusFrom drops a status from any object
// not entered here. In Update, overwriting the entry is also what silences the transcriber being
// replaced.
void TranscriberManager::SpeaksLocked(const TranscriberPtr& transcriber) {
  std::lock_guard hold(listener_mutex_);
  speaking_[transcriber->config().session_id()] = transcriber.get();
}

// Needs mutex_ held, so that the count of running transcribers and the start belong together and
// two callers can't both take the last free place. Starting one that already runs succeeds and
// does nothing.
TranscriberManager::Result TranscriberManager::StartLocked(const TranscriberPtr& transcriber) {
  if (transcriber->running()) return Ok();
  const std::int32_t limit = settings_.max_running_transcribers();
  // A limit of 0 means none. With a limit of 2 and two running, a third is refused: it stays in
  // the map in the error state, and a later Start can try it again.
  if (limit >= 1 && RunningLocked() >= limit) {
    const std::string message =
        "this core already runs " + std::to_string(limit) + " transcribers, the most it is set to allow";
    transcriber->SetState(audio_worker::TRANSCRIBER_STATE_ERROR, message);
    return {AUDIO_ACTION_STATUS_FAIL, message};
  }
  std::string ignored;
  // The error text of Start isn't passed on, so a failure returned from here means the running
  // limit and nothing else.
  transcriber->Start(&ignored);
  return Ok();
}

TranscriberPtr TranscriberManager::FindLocked(std::uint32_t id) const {
  const auto it = transcribers_.find(id);
  return it == transcribers_.end() ? nullptr : it->second;
}

std::string TranscriberManager::CountProblem(std::size_t count) {
  if (count <= kMaxTranscribers) return {};
  return std::to_string(count) + " transcribers are more than the " + std::to_string(kMaxTranscribers) +
         " a core holds";
}

// Each configuration gets exactly one result, in the order given, and a refusal doesn't hold up
// the rest; ApplyConfig pairs results with configurations by index. If one call names the same new
// id twice, the second is refused as already existing.
std::vector<TranscriberManager::Result> TranscriberManager::Add(const std::vector<audio_worker::Transcriber>& configs) {
  // Declared before the lock so that it is destroyed after it: the generation goes up once mutex_
  // is free and the change can be read.
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  std::vector<Result> results;
  for (const auto& given : configs) {
    if (std::string refusal = Validate(given); !refusal.empty()) {
      results.push_back(Invalid(std::move(refusal)));
      continue;
    }
    const audio_worker::Transcriber config = AsKept(given);
    if (transcribers_.contains(config.session_id())) {
      results.push_back(
          Invalid("a transcriber with session_id " + std::to_string(config.session_id()) + " already exists"));
      continue;
    }
    // Each call names at most 4096, but calls add up: 50,000 held 400 MB and
    // wrote an 8 MB configuration at every change.
    if (transcribers_.size() >= kMaxTranscribers) {
      results.push_back(Invalid("this core holds " + std::to_string(kMaxTranscribers) +
                                " transcribers, the most it may; remove one first"));
      continue;
    }
    TranscriberPtr transcriber = Make(config);
    transcribers_[config.session_id()] = transcriber;
    SpeaksLocked(transcriber);
    // Listeners are told of the creation before the start, so the statuses that starting brings
    // are for an id they already know. They are called with mutex_ still held.
    NotifyStatus(audio_worker::TYPEOFCHANGE_CREATE, transcriber->Status());
    results.push_back(config.enabled() ? StartLocked(transcriber) : Ok());
  }
  return results;
}

// Replaces a transcriber whose configuration changed, as its configuration is constant for its
// lifetime. As in Add, there is one result per configuration in the given order, and an id that
// isn't held is refused, not added.
std::vector<TranscriberManager::Result> TranscriberManager::Update(
    const std::vector<audio_worker::Transcriber>& configs) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  std::vector<Result> results;
  for (const auto& given : configs) {
    if (std::string refusal = Validate(given); !refusal.empty()) {
      results.push_back(Invalid(std::move(refusal)));
      continue;
    }
    const audio_worker::Transcriber config = AsKept(given);
    const TranscriberPtr old = FindLocked(config.session_id());
    if (!old) {
      results.push_back(Invalid(NoSuch(config.session_id())));
      continue;
    }
    // An unchanged configuration leaves the transcriber alone, so applying the same one again
    // doesn't interrupt a live transcription. It doesn't start a stopped one either, even if
    // enabled is set.
    if (SameRuntime(old->config(), config)) {
      results.push_back(Ok());
      continue;
    }
    // Read before Stop, which would otherwise hide the answer. Stopping the old one before Make
    // also takes it out of the running count, so its replacement gets a full thread share and can
    // use its place under the limit.
    const bool was_running = old->running();
    old->Stop();
    TranscriberPtr replacement = Make(config);
    transcribers_[config.session_id()] = replacement;
    SpeaksLocked(replacement);
    NotifyStatus(audio_worker::TYPEOFCHANGE_UPDATE, replacement->Status());
    // One that was running goes on running after the change, even if the new configuration isn't
    // enabled; only Stop or Remove ends it for good.
    results.push_back(config.enabled() || was_running ? StartLocked(replacement) : Ok());
  }
  return results;
}

// Works in two steps: the ids leave the map under the lock, then each transcriber is stopped
// without it, so other calls needn't wait for the stopping. An id named twice in one call succeeds
// once and is then unknown.
std::vector<TranscriberManager::Result> TranscriberManager::Remove(const std::vector<std::uint32_t>& ids) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::vector<Result> results;
  std::vector<TranscriberPtr> removed;
  {
    std::lock_guard hold(mutex_);
    for (const std::uint32_t id : ids) {
      const auto it = transcribers_.find(id);
      if (it == transcribers_.end()) {
        results.push_back(Invalid(NoSuch(id)));
        continue;
      }
      // Keeps the transcriber alive after the map lets go of it, so it can be stopped and its
      // address compared below.
      removed.push_back(it->second);
      transcribers_.erase(it);
      results.push_back(Ok());
    }
  }
  for (const auto& transcriber : removed) {
    // The speaking_ entry is still there during the stop, so statuses told while stopping reach
    // the listeners unless another caller has added the id again.
    transcriber->Stop();
    const std::uint32_t id = transcriber->config().session_id();
    // Under the manager lock, so that no Add of the id comes between: one
    // another caller added under the id while this one stopped keeps its
    // condition, and its listeners are not told that it went.
    std::lock_guard hold(mutex_);
    {
      // Held in a block of its own because NotifyStatus takes listener_mutex_ again further down.
      // Erasing the entry means that a late status from the removed transcriber can't follow and
      // make a new entry in behind_.
      std::lock_guard listening(listener_mutex_);
      const auto speaker = speaking_.find(id);
      if (speaker == speaking_.end() || speaker->second != transcriber.get()) continue;
      speaking_.erase(speaker);
    }
    SystemEventManager::Instance().Clear(BehindCondition(id));
    audio_worker::TranscriberStatus gone;
    gone.set_session_id(id);
    NotifyStatus(audio_worker::TYPEOFCHANGE_DESTROY, gone);
  }
  return results;
}

std::vector<TranscriberManager::Result> TranscriberManager::Start(const std::vector<std::uint32_t>& ids) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  std::vector<Result> results;
  for (const std::uint32_t id : ids) {
    const TranscriberPtr transcriber = FindLocked(id);
    results.push_back(transcriber ? StartLocked(transcriber) : Invalid(NoSuch(id)));
  }
  return results;
}

std::vector<TranscriberManager::Result> TranscriberManager::Stop(const std::vector<std::uint32_t>& ids) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  std::vector<Result> results;
  for (const std::uint32_t id : ids) {
    const TranscriberPtr transcriber = FindLocked(id);
    if (!transcriber) {
      results.push_back(Invalid(NoSuch(id)));
      continue;
    }
    // Stopping comes before clearing, so a falling-behind warning raised while the transcriber is
    // still working is cleared as well. The transcriber stays in the map and can be started again.
    transcriber->Stop();
    SystemEventManager::Instance().Clear(BehindCondition(id));
    results.push_back(Ok());
  }
  return results;
}

// Makes the held set match the wanted one. The lists are worked out under mutex_, but it is
// released between the steps, so another caller can come between them; Update and Add then judge
// each id again and refuse what no longer fits.
void TranscriberManager::ApplyConfig(const std::vector<audio_worker::Transcriber>& wanted) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::vector<audio_worker::Transcriber> updates;
  std::vector<audio_worker::Transcriber> additions;
  std::set<std::uint32_t> wanted_ids;
  {
    std::lock_guard hold(mutex_);
    for (const auto& config : wanted) {
      (transcribers_.contains(config.session_id()) ? updates : additions).push_back(config);
      wanted_ids.insert(config.session_id());
    }
  }
  std::vector<std::uint32_t> unwanted;
  {
    std::lock_guard hold(mutex_);
    for (const auto& [id, transcriber] : transcribers_)
      if (!wanted_ids.contains(id)) unwanted.push_back(id);
  }
  // Removal comes before the additions so that the places of the unwanted are free: on a core
  // holding kMaxTranscribers, swapping one for another would otherwise be refused. It also frees
  // places under the running limit.
  if (!unwanted.empty()) Remove(unwanted);
  const auto log = [](const std::vector<audio_worker::Transcriber>& configs, const std::vector<Result>& results,
                      const char* word) {
    for (std::size_t i = 0; i < results.size() && i < configs.size(); ++i) {
      if (!results[i].message.empty())
        LOG(WARNING) << "Transcriber " << configs[i].session_id() << " " << word << ": " << results[i].message;
    }
  };
  log(updates, Update(updates), "update");
  log(additions, Add(additions), "add");
}

std::vector<audio_worker::Transcriber> TranscriberManager::Configs() const {
  std::lock_guard hold(mutex_);
  std::vector<audio_worker::Transcriber> configs;
  for (const auto& [id, transcriber] : transcribers_) configs.push_back(transcriber->config());
  return configs;
}

std::vector<audio_worker::TranscriberStatus> TranscriberManager::Statuses() const {
  std::lock_guard hold(mutex_);
  std::vector<audio_worker::TranscriberStatus> statuses;
  for (const auto& [id, transcriber] : transcribers_) statuses.push_back(transcriber->Status());
  return statuses;
}

// Holds mutex_ over both calls, which lock it again, so the two lists describe the same
// transcribers in the same order. Calling Configs and Statuses one after the other would let an
// Add or Remove come between them.
void TranscriberManager::List(std::vector<audio_worker::Transcriber>& configs,
                              std::vector<audio_worker::TranscriberStatus>& statuses) const {
  std::lock_guard hold(mutex_);
  configs = Configs();
  statuses = Statuses();
}

std::optional<audio_worker::TranscriberStatus> TranscriberManager::StatusOf(std::uint32_t id) const {
  std::lock_guard hold(mutex_);
  const TranscriberPtr transcriber = FindLocked(id);
  if (!transcriber) return std::nullopt;
  return transcriber->Status();
}

bool TranscriberManager::Has(std::uint32_t id) const {
  std::lock_guard hold(mutex_);
  return transcribers_.contains(id);
}

// Copies the pointers out and stops without mutex_, so other calls aren't held up. The
// transcribers stay in the map with their configurations.
void TranscriberManager::StopAll() {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::vector<TranscriberPtr> all;
  {
    std::lock_guard hold(mutex_);
    for (const auto& [id, transcriber] : transcribers_) all.push_back(transcriber);
  }
  for (const auto& transcriber : all) transcriber->Stop();
}

audio_worker::SpeechToTextSettings TranscriberManager::Settings() const {
  audio_worker::SpeechToTextSettings settings;
  {
    std::lock_guard hold(mutex_);
    settings = settings_;
  }
  // What the build offers is worked out at each call and never stored, so a configuration file
  // from another build can't claim an engine or GPU support that this one lacks.
  const BuiltEngineSet built = BuiltEngines();
  settings.set_gpu_available(built.gpu);
  settings.clear_engines_available();
  if (built.sherpa_onnx) {
    settings.add_engines_available(audio_worker::SPEECH_ENGINE_SHERPA_ONNX);
    // Keyword spotting is offered along with sherpa-onnx and has no build flag of its own here.
    settings.add_engines_available(audio_worker::SPEECH_ENGINE_KEYWORDS_ONLY);
  }
  if (built.whisper) settings.add_engines_available(audio_worker::SPEECH_ENGINE_WHISPER);
  return settings;
}

// The bounds are inclusive, and 0 is accepted throughout: it means no limit, an automatic thread
// budget, and kDefaultQueueMs for the queue in Make.
std::string TranscriberManager::SettingsRefusal(const audio_worker::SpeechToTextSettings& settings) {
  if (!InRange(settings.max_running_transcribers(), 0, 256)) return "running transcribers go from 0 (no limit) to 256";
  if (!InRange(settings.max_threads(), 0, 256)) return "threads go from 0 (automatic) to 256";
  if (!InRange(settings.max_queue_ms(), 0, 120000)) return "the queue holds up to 120 seconds";
  return {};
}

// Copies only what a client may set, so the reported fields, such as the available engines, never
// reach the stored settings. A GPU request on a build without GPU support is kept as false and not
// refused.
audio_worker::SpeechToTextSettings TranscriberManager::KeptSettings(const audio_worker::SpeechToTextSettings& settings) {
  audio_worker::SpeechToTextSettings stored;
  stored.set_max_running_transcribers(settings.max_running_transcribers());
  stored.set_max_threads(settings.max_threads());
  stored.set_max_queue_ms(settings.max_queue_ms());
  stored.set_use_gpu(settings.use_gpu() && BuiltEngines().gpu);
  return stored;
}

std::string TranscriberManager::SetSettings(const audio_worker::SpeechToTextSettings& settings) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  if (std::string refusal = SettingsRefusal(settings); !refusal.empty()) return refusal;
  const audio_worker::SpeechToTextSettings stored = KeptSettings(settings);
  // Held until the hook has run, so two calls report their settings in the order they were stored
  // and the last one reported is the one in force. mutex_ is already free by then, so a reader of
  // the settings doesn't wait for the hook.
  std::lock_guard order(settings_order_mutex_);
  {
    std::lock_guard hold(mutex_);
    settings_ = stored;
  }
  if (dependencies_.settings_changed) dependencies_.settings_changed(stored);
  return {};
}

// Updates the falling-behind warning and copies the listeners in one hold of listener_mutex_. The
// callers make the calls themselves once the lock is released.
std::vector<std::shared_ptr<TranscriberManager::Listener<TranscriberManager::StatusCallback>>>
TranscriberManager::NoteStatusLocked(audio_worker::TypeOfChange change, const audio_worker::TranscriberStatus& status) {
  const std::uint32_t id = status.session_id();
  bool& behind = behind_.try_emplace(id, false).first->second;
  // Acts on a change and not on each status: for falling_behind of true, true, false, the warning
  // is raised once and cleared once. A new id starts as false, so a healthy first status does
  // nothing.
  if (status.falling_behind() != behind) {
    behind = status.falling_behind();
    if (behind) {
      SystemEventManager::Instance().Raise(
          BehindCondition(id), SystemEventManager::Severity::kWarning, SystemEventManager::Category::kSystem,
          "Transcriber can't keep up",
          "Transcriber " + std::to_string(id) +
              " is dropping audio. Use a smaller model, give it more threads or run fewer transcribers.",
          audio_worker::ENTITYTYPE_UNKNOWN, 0);
    } else {
      SystemEventManager::Instance().Clear(BehindCondition(id));
    }
  }
  if (change == audio_worker::TYPEOFCHANGE_DESTROY) behind_.erase(id);
  return CopyLocked(status_listeners_);
}

// For the changes the manager makes itself, creation, replacement and removal, which are told
// whoever speaks for the id. What a transcriber tells comes through NotifyStatusFrom.
void TranscriberManager::NotifyStatus(audio_worker::TypeOfChange change, const audio_worker::TranscriberStatus& status) {
  std::vector<std::shared_ptr<Listener<StatusCallback>>> listeners;
  {
    std::lock_guard hold(listener_mutex_);
    listeners = NoteStatusLocked(change, status);
  }
  for (const auto& listener : listeners) listener->Call(change, status);
}

void TranscriberManager::NotifyStatusFrom(const Transcriber* from, const audio_worker::TranscriberStatus& status) {
  std::vector<std::shared_ptr<Listener<StatusCallback>>> listeners;
  {
    std::lock_guard hold(listener_mutex_);
    const auto speaker = speaking_.find(status.session_id());
    // The check and the copy of the listeners share one hold of the lock, so a replacement can't
    // take over between them. Without the check, a late status from a replaced transcriber could
    // raise or clear the warning of its successor.
    if (speaker == speaking_.end() || speaker->second != from) return;
    listeners = NoteStatusLocked(audio_worker::TYPEOFCHANGE_UPDATE, status);
  }
  for (const auto& listener : listeners) listener->Call(audio_worker::TYPEOFCHANGE_UPDATE, status);
}

// Decides what is kept and later restored. A partial segment isn't final: it still goes to the
// subscribers but never enters the backlog.
bool TranscriberManager::IsFinal(const audio_worker::TranscriptEvent& event) {
  return event.has_keyword_hit() || (event.has_segment() && event.segment().is_final());
}

// Expects a final event, from OnEvent or Restore, and listener_mutex_ held. Events of equal time
// keep their order of arrival, because upper_bound places the new one after them: with 100, 200,
// 200 kept, another 200 goes last and a 150 second.
void TranscriberManager::KeepLocked(std::int64_t when, const audio_worker::TranscriptEvent& event) {
  // Restored events can be older than those kept before them, and the
  // system clock can step back: each takes its place by time, so the
  // backlog stays oldest first and the eviction from its front holds.
  const auto place = std::upper_bound(backlog_.begin(), backlog_.end(), when,
                                      [](std::int64_t at, const auto& kept) { return at < kept.first; });
  backlog_.emplace(place, when, event);
  // Five minutes of events are bounded only by how fast they come (a
  // transcriber of short chunks with many keywords makes thousands a
  // second), and every subscriber asking for the backlog copies it: the
  // oldest of a transcriber past its share go first, then the oldest of all.
  const std::uint32_t session = SessionOf(event);
  if (++backlog_counts_[session] > kBacklogPerTranscriber) {
    // Always finds an entry, as the new event is already in. One drop is enough, since the count
    // goes up by one at a time. A restored event older than all those kept for its transcriber is
    // itself the one dropped.
    const auto oldest = std::find_if(backlog_.begin(), backlog_.end(),
                                     [session](const auto& kept) { return SessionOf(kept.second) == session; });
    DropLocked(oldest);
  }
  while (backlog_.size() > kBacklogEntries) DropLocked(backlog_.begin());
}

// For final events only: one without a keyword hit has a segment. KeepLocked and DropLocked both
// count by this id, so the counts and the entries stay in step.
std::uint32_t TranscriberManager::SessionOf(const audio_worker::TranscriptEvent& event) {
  return event.has_keyword_hit() ? event.keyword_hit().session_id() : event.segment().session_id();
}

// The way single entries leave the backlog, so that the count per transcriber stays right. The
// session is read before the erase, which invalidates the iterator, and a count of 0 is removed so
// that ids no longer in use don't pile up.
void TranscriberManager::DropLocked(std::deque<std::pair<std::int64_t, audio_worker::TranscriptEvent>>::iterator entry) {
  const auto count = backlog_counts_.find(SessionOf(entry->second));
  if (count != backlog_counts_.end() && --count->second == 0) backlog_counts_.erase(count);
  backlog_.erase(entry);
}

// Walks back from the newest entry and stops at the first that isn't later than now, which is
// enough because the backlog is sorted. With 100, 200, 500 kept and the clock at 300, only the
// last changes, to 300.
void TranscriberManager::RestampLocked(std::int64_t now) {
  // After a step back of the clock, entries kept before it would stand
  // after every later one and stay until the clock came back to their time,
  // however long that is, and a subscriber asking for ten seconds got them
  // all as just said. They were kept no later than now, so they count as
  // kept now and leave with the window; the backlog stays oldest first.
  for (auto entry = backlog_.rbegin(); entry != backlog_.rend() && entry->first > now; ++entry) entry->first = now;
}

void TranscriberManager::EvictLocked(std::int64_t now) {
  // Comes first because the loop looks only at the front: an entry stamped in the future would
  // never count as old. One exactly kBacklogMs old still stays, the same bound that Restore uses.
  RestampLocked(now);
  while (!backlog_.empty() && backlog_.front().first < now - kBacklogMs) DropLocked(backlog_.begin());
}

// Runs for each event a transcriber publishes, partial ones included, so old entries leave even
// while nothing final is said. The kept hook gets a final event before the subscribers do, and
// both are called without listener_mutex_.
void TranscriberManager::OnEvent(const audio_worker::TranscriptEvent& event) {
  const bool final_event = IsFinal(event);
  std::vector<std::shared_ptr<Listener<TranscriptCallback>>> subscribers;
  TranscriptCallback kept;
  {
    std::lock_guard hold(listener_mutex_);
    const std::int64_t now = NowMs();
    EvictLocked(now);
    if (final_event) KeepLocked(now, event);
    subscribers = CopyLocked(subscribers_);
    if (final_event) kept = kept_;
  }
  if (final_event && kept) kept(event);
  for (const auto& subscriber : subscribers) subscriber->Call(event);
}

void TranscriberManager::OnKeyword(const audio_worker::KeywordHit& hit) {
  std::vector<std::shared_ptr<Listener<KeywordCallback>>> listeners;
  {
    std::lock_guard hold(listener_mutex_);
    listeners = CopyLocked(keyword_listeners_);
  }
  for (const auto& listener : listeners) listener->Call(hit);
}

// The ids come from one counter shared by the three kinds of listener and the subscribers, so an
// id passed to the wrong remove method finds nothing and does no harm to another listener.
template <typename Callback>
std::uint64_t TranscriberManager::AddTo(Listeners<Callback>& listeners, Callback callback) {
  auto listener = std::make_shared<Listener<Callback>>(std::move(callback));
  std::lock_guard hold(listener_mutex_);
  const std::uint64_t id = next_listener_id_++;
  listeners[id] = std::move(listener);
  return id;
}

template <typename Callback>
void TranscriberManager::RemoveFrom(Listeners<Callback>& listeners, std::uint64_t id) {
  std::shared_ptr<Listener<Callback>> removed;
  {
    std::lock_guard hold(listener_mutex_);
    const auto found = listeners.find(id);
    if (found == listeners.end()) return;
    // Kept past the erase so that the gate can be closed once listener_mutex_ is free. An unknown
    // id returns before this, so removing the same listener twice does nothing.
    removed = std::move(found->second);
    listeners.erase(found);
  }
  // A transcriber's thread may be inside it with a copy taken before.
  removed->gate.Close();
}

template <typename Callback>
std::vector<std::shared_ptr<TranscriberManager::Listener<Callback>>> TranscriberManager::CopyLocked(
    const Listeners<Callback>& listeners) const {
  std::vector<std::shared_ptr<Listener<Callback>>> copy;
  copy.reserve(listeners.size());
  for (const auto& [id, listener] : listeners) copy.push_back(listener);
  return copy;
}

// Copies the backlog and registers the callback in one hold of the lock, the lock under which
// OnEvent keeps an event and copies the subscribers. A final event is therefore either old enough
// to be in the copied backlog or new enough to reach the callback, not both.
std::uint64_t TranscriberManager::Subscribe(TranscriptCallback callback, std::int32_t backlog_seconds,
                                            std::vector<audio_worker::TranscriptEvent>* backlog_out) {
  std::lock_guard hold(listener_mutex_);
  if (backlog_seconds > 0 && backlog_out != nullptr) {
    const std::int64_t now = NowMs();
    RestampLocked(now);
    // Widened to 64 bits before the multiplication, so the milliseconds can't overflow. Asking for
    // 10 seconds at time 50000 gives 40000, and an event of exactly that time is included.
    const std::int64_t from = now - static_cast<std::int64_t>(std::min(backlog_seconds, kMaxBacklogSeconds)) * 1000;
    for (const auto& [when, event] : backlog_)
      if (when >= from) backlog_out->push_back(event);
  }
  const std::uint64_t id = next_listener_id_++;
  subscribers_[id] = std::make_shared<Listener<TranscriptCallback>>(std::move(callback));
  return id;
}

void TranscriberManager::Unsubscribe(std::uint64_t id) { RemoveFrom(subscribers_, id); }

std::uint64_t TranscriberManager::AddStatusListener(StatusCallback callback) {
  return AddTo(status_listeners_, std::move(callback));
}

void TranscriberManager::RemoveStatusListener(std::uint64_t id) { RemoveFrom(status_listeners_, id); }

std::uint64_t TranscriberManager::AddKeywordListener(KeywordCallback callback) {
  return AddTo(keyword_listeners_, std::move(callback));
}

void TranscriberManager::RemoveKeywordListener(std::uint64_t id) { RemoveFrom(keyword_listeners_, id); }

// An empty hook turns the keeping off. OnEvent takes its copy under the same lock, so it sees
// either the old hook or the new one whole.
void TranscriberManager::SetKept(TranscriptCallback hook) {
  std::lock_guard hold(listener_mutex_);
  kept_ = std::move(hook);
}

// Puts a stored event back into the backlog without telling the subscribers or the kept hook, so
// restoring doesn't cause it to be stored again.
void TranscriberManager::Restore(const audio_worker::TranscriptEvent& event, std::int64_t unix_ms) {
  if (!IsFinal(event)) return;
  std::lock_guard hold(listener_mutex_);
  const std::int64_t now = NowMs();
  if (orvex::AgeBetween(now, unix_ms) > kBacklogMs) return;
  EvictLocked(now);
  // A time ahead of the clock counts as now: with the clock at 300, an event stored at 500 is kept
  // at 300, so it leaves with the window like the others.
  KeepLocked(std::min(now, unix_ms), event);
}

// The counts have to go with the entries: left behind, they would make KeepLocked drop new events
// long before a transcriber had used its share.
void TranscriberManager::ClearBacklog() {
  std::lock_guard hold(listener_mutex_);
  backlog_.clear();
  backlog_counts_.clear();
}

// Names the spotter model whatever the keyword mode, so it can't be deleted while a configuration
// still refers to it. The same id can appear twice, which does no harm, as the callers only ask
// whether an id is among them.
std::vector<std::string> TranscriberManager::ModelsUsed(const audio_worker::Transcriber& config) {
  std::vector<std::string> ids;
  const bool keywords_only = config.engine() == audio_worker::SPEECH_ENGINE_KEYWORDS_ONLY;
  const std::string& spotter = config.keywords().spotter_model_id();
  if (!keywords_only && !config.model_id().empty()) ids.push_back(config.model_id());
  if (keywords_only && spotter.empty() && !config.model_id().empty()) ids.push_back(config.model_id());
  if (!spotter.empty()) ids.push_back(spotter);
  if (!config.advanced().punctuation_model_id().empty()) ids.push_back(config.advanced().punctuation_model_id());
  return ids;
}

std::vector<audio_worker::SpeechModel> TranscriberManager::Models() const {
  std::vector<audio_worker::SpeechModel> models = store_->List();
  const std::vector<ModelUser> users = ModelUsersNow();
  for (auto& model : models) {
    for (const auto& user : users)
      if (std::find(user.models.begin(), user.models.end(), model.model_id()) != user.models.end())
        model.add_used_by(user.id);
    // Changes only the copy returned here, not the store's record. A model that isn't ready keeps
    // its own state and error, which say more than a missing engine would.
    if (model.state() == audio_worker::SPEECH_MODEL_STATE_READY &&
        model.kind() == audio_worker::SPEECH_MODEL_KIND_TRANSCRIPTION && !EngineBuilt(model.engine())) {
      model.set_state(audio_worker::SPEECH_MODEL_STATE_INCOMPATIBLE);
      model.set_error("this core was built without " + EngineName(model.engine()));
    }
  }
  return models;
}

// Asks the users first, then the running transfers, and the store last, so a refusal leaves the
// files untouched. A stopped transcriber counts as a user too, because its configuration still
// names the model.
TranscriberManager::Result TranscriberManager::DeleteModel(const std::string& model_id) {
  for (const auto& user : ModelUsersNow())
    if (std::find(user.models.begin(), user.models.end(), model_id) != user.models.end())
      return Invalid(model_id + " is used by " + user.name);
  if (transfers_->Busy(model_id)) return Invalid(model_id + " is being transferred");
  if (std::string error = store_->Delete(model_id); !error.empty()) return Invalid(std::move(error));
  return Ok();
}

void TranscriberManager::SetPeerChannel(PeerChannel hook) {
  std::lock_guard hold(peer_mutex_);
  peer_channel_ = std::move(hook);
}

void TranscriberManager::SetModelUsers(ModelUsers hook) {
  std::lock_guard hold(peer_mutex_);
  model_users_ = std::move(hook);
}

// Joins this manager's transcribers with the users the hook reports. Neither mutex_ nor
// peer_mutex_ is held by this method as the hook runs, so the hook may take time or set another
// hook.
std::vector<TranscriberManager::ModelUser> TranscriberManager::ModelUsersNow() const {
  std::vector<ModelUser> users;
  for (const auto& config : Configs())
    users.push_back({config.session_id(), "transcriber " + config.name(), ModelsUsed(config)});
  ModelUsers hook;
  {
    std::lock_guard hold(peer_mutex_);
    hook = model_users_;
  }
  if (hook)
    for (auto& user : hook()) users.push_back(std::move(user));
  return users;
}

// Returns null when there is no hook, with the reason in error if the caller gave one. The hook is
// copied out under the lock and called without it.
std::shared_ptr<grpc::Channel> TranscriberManager::ChannelTo(int core_id, std::string* error) const {
  PeerChannel hook;
  {
    std::lock_guard hold(peer_mutex_);
    hook = peer_channel_;
  }
  if (!hook) {
    if (error) *error = "this core isn't part of a mesh, so it can't copy models from another core";
    return nullptr;
  }
  return hook(core_id, error);
}

bool TranscriberManager::ParseMeshUrl(const std::string& location, int* core_id, std::string* model_id,
                                      std::string* file_name) {
  const std::size_t prefix = sizeof(kMeshPrefix) - 1;
  if (location.size() <= prefix || location.compare(0, prefix, kMeshPrefix) != 0) return false;
  const std::size_t first = location.find('/', prefix);
  if (first == std::string::npos || first + 1 >= location.size()) return false;
  const std::size_t second = location.find('/', first + 1);
  if (second == std::string::npos || second + 1 >= location.size()) return false;
  const std::string core = location.substr(prefix, first - prefix);
  // Accepting digits alone rules out signs and spaces, so the value below can't be negative.
  if (core.empty() || !std::all_of(core.begin(), core.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // A core part too large for a core id is malformed like any other.
  long long value = 0;
  for (const char c : core) {
    value = value * 10 + (c - '0');
    // Tested after each digit, so value never grows far enough to overflow however long the text
    // is: 2147483647 passes and 2147483648 is refused.
    if (value > std::numeric_limits<std::int32_t>::max()) return false;
  }
  if (core_id) *core_id = static_cast<int>(value);
  if (model_id) *model_id = location.substr(first + 1, second - first - 1);
  if (file_name) *file_name = location.substr(second + 1);
  return true;
}

// Gets one file into destination and returns an empty text on success, or else the reason. An
// address that doesn't parse as a mesh one goes to HttpFetch as it stands.
std::string TranscriberManager::Fetch(const std::string& location, const std::filesystem::path& destination,
                                      const std::function<bool(long long, long long)>& progress, TransferStop* stop) {
  int core_id = 0;
  std::string model_id;
  std::string file_name;
  if (!ParseMeshUrl(location, &core_id, &model_id, &file_name))
    return SpeechModelTransfers::HttpFetch(location, destination, progress, stop);
  std::string error;
  const auto channel = ChannelTo(core_id, &error);
  if (!channel) return error;
  const auto stub = audio_worker::SpeechToTextService::NewStub(channel);
  // Declared before the guard whose cancel action refers to it, so the guard is destroyed first
  // and can't reach a context that has gone.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kFetchDeadline);
  // A core that goes silent holds the read until the deadline: a cancel
  // cancels the call instead.
  const TransferStop::Guard held(stop, [&context] { context.TryCancel(); });
  if (!held.held()) return "cancelled";
  audio_worker::FetchSpeechModelFileRequest request;
  request.set_model_id(model_id);
  request.set_file_name(file_name);
  const auto reader = stub->FetchSpeechModelFile(&context, request);
  // Opens with truncation, so what an earlier attempt left in the file doesn't end up after the
  // new data.
  std::ofstream out(destination, std::ios::binary | std::ios::trunc);
  if (!out) {
    // gRPC wants Finish called on a reader before it is dropped, and Finish would wait for the
    // rest of the stream, so each early way out cancels the call first.
    context.TryCancel();
    reader->Finish();
    return "could not write " + destination.string();
  }
  audio_worker::FetchSpeechModelFileResponse response;
  long long done = 0;
  long long total = 0;
  bool cancelled = false;
  while (reader->Read(&response)) {
    // A piece without a total leaves the known one in place. If none ever comes, total stays 0 and
    // the completeness check at the end is skipped.
    if (response.total_size() > 0) total = response.total_size();
    out.write(response.data().data(), static_cast<std::streamsize>(response.data().size()));
    if (!out) {
      context.TryCancel();
      reader->Finish();
      return "could not write " + destination.string() + "; is the disk full?";
    }
    done += static_cast<long long>(response.data().size());
    if (!progress(done, total)) {
      cancelled = true;
      context.TryCancel();
      break;
    }
  }
  // The last piece may still sit in the stream's buffer: a volume that
  // refuses it is only seen as the file is closed.
  out.close();
  const bool written = static_cast<bool>(out);
  const grpc::Status status = reader->Finish();
  // Tested before the others because a cancelled call also ends with a failed status and a short
  // file. A cancel through the guard only makes Read return false, without setting cancelled, so
  // stop has to be asked as well.
  if (cancelled || (stop != nullptr && stop->stopped())) return "cancelled";
  if (!written) return "could not write " + destination.string() + "; is the disk full?";
  if (!status.ok())
    return "core " + std::to_string(core_id) + " refused " + file_name + ": " + status.error_message();
  // Catches a stream that ended without an error but too early: with a total of 1000 and 900 bytes
  // received, the file is reported as incomplete.
  if (total > 0 && done != total) return file_name + " arrived incomplete from core " + std::to_string(core_id);
  return {};
}

// Asks the other core for the model's record, then hands it to transfers_ with a mesh address for
// each file; the data comes later, through Fetch. A failure before that returns an empty text with
// the reason in error, which may be null.
std::string TranscriberManager::DownloadFromMesh(
    int core_id, const std::string& model_id, bool overwrite,
    std::function<void(const audio_worker::SpeechModelTransferProgress&)> progress, std::string* error) {
  if (!SpeechModelStore::ValidModelId(model_id)) {
    if (error) *error = "invalid model id";
    return {};
  }
  const auto channel = ChannelTo(core_id, error);
  if (!channel) return {};
  const auto stub = audio_worker::SpeechToTextService::NewStub(channel);
  grpc::ClientContext context;
  // Covers only the description, a single short answer. Each file is fetched in a call of its own
  // with the longer deadline.
  context.set_deadline(std::chrono::system_clock::now() + kDescribeDeadline);
  audio_worker::DescribeSpeechModelRequest request;
  request.set_model_id(model_id);
  audio_worker::SpeechModel model;
  const grpc::Status status = stub->DescribeSpeechModel(&context, request, &model);
  if (!status.ok()) {
    if (error)
      *error = "core " + std::to_string(core_id) + " couldn't describe " + model_id + ": " + status.error_message();
    return {};
  }
  // The overwrite flag and every busy check were judged for the asked id, and
  // the files are fetched under it: a record of any other model (a faulty or
  // mixed-version peer) is refused before anything is staged or installed.
  if (model.model_id() != model_id) {
    if (error)
      *error = "core " + std::to_string(core_id) + " described a model called " + model.model_id() +
               " when asked for " + model_id + ", so nothing was copied";
    return {};
  }
  // These three fields describe the copy on the other core, its state, its error and its users
  // there, and say nothing about the copy being made here.
  model.clear_state();
  model.clear_error();
  model.clear_used_by();
  const std::string prefix = std::string(kMeshPrefix) + std::to_string(core_id) + "/" + model_id + "/";
  return transfers_->Download(std::move(model), overwrite, std::move(progress), error,
                              [prefix](const audio_worker::SpeechModelFile& file) { return prefix + file.name(); });
}

}  // namespace orvex::stt
