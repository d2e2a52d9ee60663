#include "SpeechToText/Transcriber.h"

#include <samplerate.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "audio/AudioChannel.h"
#include "logging/Log.h"
#include "SpeechToText/RecognitionEngines.h"
#include "SpeechToText/SpeechModelStore.h"
#include "SpeechToText/TranscriptWriter.h"
#include "SpeechToText/TranscriptionPipeline.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace orvex::stt {

namespace {

using audio_worker::TranscriberState;

constexpr unsigned kCaptureRate = 48000;
// One tick: 10 ms at 48 kHz in, 16 kHz out.
constexpr unsigned kTickSamples = 480;
constexpr std::int64_t kTickOut = 160;
constexpr std::int64_t kTickNs = 10'000'000;
// The channel is looked for again every 50 ticks (500 ms) while it is missing.
constexpr std::int64_t kLookupEvery = 50;
// A capture more than this late restarts its pacing instead of catching up.
constexpr std::int64_t kCatchUpLimitNs = 1'000'000'000;
// Samples per millisecond of the 16 kHz stream.
constexpr std::int64_t kStreamSamplesPerMs = 16;
// The queue never holds less than this, whatever the setting.
constexpr std::int32_t kMinQueueMs = 1000;
// The inference thread looks at its stop flag at least this often.
constexpr auto kInferenceWake = std::chrono::milliseconds(200);
// Audio passes this long after the gate closes, plus the playout delay.
constexpr std::int64_t kGateHangNs = 300'000'000;
// The real-time factor decays with a time constant of 60 s of audio.
constexpr double kDecayNs = 6e10;
// Below this much queued audio (1 s) falling behind is over.
constexpr std::int64_t kCaughtUpSamples = 15999;
constexpr char kWaitingText[] = "waiting for the source channel";

bool Spotting(const audio_worker::Transcriber& config) {
  const auto mode = config.keywords().mode();
  return config.engine() == audio_worker::SPEECH_ENGINE_KEYWORDS_ONLY ||
         mode == audio_worker::KEYWORD_DETECTION_MODE_SPOTTER || mode == audio_worker::KEYWORD_DETECTION_MODE_BOTH;
}

// A model's loading test at its install loads it as its kind says: a
// detector's or a punctuation model's files were never loaded as a
// recognizer's, and a library ends the process it runs in on files it takes
// for no such model. Only models whose test loaded a transducer or a
// Whisper model are loaded as one.
std::string KindRefusal(const audio_worker::SpeechModel& model) {
  switch (model.kind()) {
    case audio_worker::SPEECH_MODEL_KIND_VAD: return "it is a voice activity detection model";
    case audio_worker::SPEECH_MODEL_KIND_PUNCTUATION: return "it is a punctuation model";
    default: return {};
  }
}

}  // namespace

Transcriber::Transcriber(audio_worker::Transcriber config, TranscriberContext context)
    : config_(std::move(config)), context_(std::move(context)) {
  if (!context_.clock.steady_ns) {
    context_.clock.steady_ns = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
  if (!context_.clock.sleep_until) {
    context_.clock.sleep_until = [](std::int64_t deadline) {
      std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
    };
  }
  if (!context_.clock.ptp_time) context_.clock.ptp_time = [] { return PtpWorker::GetPtpTime(); };
  status_.set_session_id(config_.session_id());
  status_.set_state(audio_worker::TRANSCRIBER_STATE_STOPPED);
}

Transcriber::~Transcriber() { Stop(); }

std::int64_t Transcriber::SteadyNs() const { return context_.clock.steady_ns(); }

AudioChannelKey Transcriber::ChannelKey(const audio_worker::AudioChannel& channel) {
  const int type = channel.entity_type();
  const std::uint32_t entity = (type >= 1 && type <= 16) || type == 18 ? static_cast<std::uint32_t>(type) : 0;
  return AudioChannelKey{MakeEntityKey(channel.session_id(), entity), channel.channel_index()};
}

RecognizerOptions Transcriber::OptionsFor(const audio_worker::Transcriber& config, std::int32_t threads,
                                          bool use_gpu) {
  const auto& advanced = config.advanced();
  RecognizerOptions options;
  options.language = config.language();
  options.threads = advanced.threads() >= 1 ? advanced.threads() : std::max(threads, 1);
  options.beam_size = advanced.beam_size();
  options.hotwords.assign(advanced.hotwords().begin(), advanced.hotwords().end());
  options.initial_prompt = advanced.initial_prompt();
  options.hotword_boost = advanced.hotword_boost() > 0 ? advanced.hotword_boost() : 1.5f;
  options.translate = advanced.translate_to_english();
  options.word_timestamps = advanced.word_timestamps();
  options.use_gpu = use_gpu;
  return options;
}

VadOptions Transcriber::VadFor(const audio_worker::Transcriber& config) {
  const auto& vad = config.vad();
  VadOptions options;
  options.enabled = vad.enabled();
  if (vad.threshold() > 0) options.threshold = vad.threshold();
  if (vad.min_silence_ms() > 0) options.min_silence_ms = vad.min_silence_ms();
  if (vad.min_speech_ms() > 0) options.min_speech_ms = vad.min_speech_ms();
  if (vad.max_segment_ms() > 0) options.max_segment_ms = vad.max_segment_ms();
  if (vad.padding_ms() > 0) options.padding_ms = vad.padding_ms();
  // Whisper hears at most 30 s at a time.
  if (config.engine() == audio_worker::SPEECH_ENGINE_WHISPER) options.max_segment_ms = std::min(options.max_segment_ms, 30000);
  return options;
}

std::string Transcriber::VadRefusal(const audio_worker::VadSettings& vad) {
  // Written so that a NaN is refused too.
  if (!(vad.threshold() >= 0.0f && vad.threshold() <= 1.0f)) return "the speech threshold goes from 0 to 1";
  if (vad.max_segment_ms() < 0 || vad.max_segment_ms() > 60000) return "the longest segment goes up to 60 seconds";
  return {};
}

bool Transcriber::Start(std::string*) {
  if (running_.load()) return true;
  stop_requested_.store(false);
  prepared_.store(false);
  discarding_.store(false);
  {
    std::lock_guard hold(queue_mutex_);
    queue_.clear();
    queued_ = 0;
  }
  {
    std::lock_guard hold(reference_mutex_);
    reference_ready_ = false;
  }
  {
    std::lock_guard hold(status_mutex_);
    status_ = audio_worker::TranscriberStatus();
    status_.set_session_id(config_.session_id());
    status_.set_state(audio_worker::TRANSCRIBER_STATE_LOADING);
    processing_ns_ = 0;
    audio_ns_ = 0;
  }
  // Loading is told before the threads start: told after, it could be a
  // state the capture has already moved on from (waiting for its channel),
  // and a listener would never hear the load.
  NotifyStatus();
  running_.store(true);
  inference_ = std::thread([this] { InferenceLoop(); });
  capture_ = std::thread([this] { CaptureLoop(); });
  return true;
}

void Transcriber::Stop() {
  if (!running_.load() && !capture_.joinable() && !inference_.joinable()) return;
  stop_requested_.store(true);
  queue_changed_.notify_all();
  if (capture_.joinable()) capture_.join();
  if (inference_.joinable()) inference_.join();
  running_.store(false);
  {
    std::lock_guard hold(channel_mutex_);
    channel_ = nullptr;
  }
  // What is left queued is audio of the run that ended (a load that fails
  // while the stop waits for it leaves it all): a stopped transcriber holds
  // none and is behind on nothing, and is told so with its stop. Its files
  // were closed as its inference thread ended: none is being written. Nor
  // does it process audio at any rate: the real-time factor of the run goes
  // with it (its counts and language stay, what the run heard).
  {
    std::lock_guard hold(queue_mutex_);
    queue_.clear();
    queued_ = 0;
  }
  {
    std::lock_guard hold(status_mutex_);
    status_.set_queued_ms(0);
    status_.set_falling_behind(false);
    processing_ns_ = 0;
    audio_ns_ = 0;
    ShowFileLocked();
  }
  SetState(audio_worker::TRANSCRIBER_STATE_STOPPED, "");
}

audio_worker::TranscriberStatus Transcriber::SnapshotLocked() const {
  audio_worker::TranscriberStatus status = status_;
  if (audio_ns_ > 0) status.set_real_time_factor(static_cast<float>(processing_ns_ / audio_ns_));
  return status;
}

void Transcriber::ShowFileLocked() {
  const auto reference = writer_ ? writer_->CurrentStart() : std::nullopt;
  if (!reference) {
    status_.clear_current_file_path();
    status_.clear_current_file_start();
    return;
  }
  status_.set_current_file_path(writer_->CurrentPath());
  auto* start = status_.mutable_current_file_start();
  start->set_clock_identity(reference->clock_identity);
  start->set_ptp_domain(reference->ptp_domain);
  start->set_clock_locked(reference->clock_locked);
  start->set_media_ns(reference->media_ns);
  start->set_unix_ns(reference->unix_ns);
  start->set_sample_rate(reference->sample_rate);
  start->set_rtp_timestamp(reference->rtp_timestamp);
}

void Transcriber::ShowHeardLocked(const TranscriptionPipeline& pipeline) {
  status_.set_segments(pipeline.segments());
  status_.set_keyword_hits(pipeline.keyword_hits());
  if (!pipeline.detected_language().empty()) status_.set_detected_language(pipeline.detected_language());
}

audio_worker::TranscriberStatus Transcriber::Status() const {
  std::lock_guard hold(status_mutex_);
  return SnapshotLocked();
}

void Transcriber::SetGate(bool open) {
  if (open) {
    gate_open_.store(true);
    return;
  }
  const std::int64_t delay_ms = context_.playout_delay_ms ? context_.playout_delay_ms() : 0;
  gate_hold_until_.store(SteadyNs() + kGateHangNs + delay_ms * 1'000'000);
  gate_open_.store(false);
}

void Transcriber::OnChannelReleased(const AudioChannel& channel) {
  std::lock_guard hold(channel_mutex_);
  if (channel_ == &channel) channel_ = nullptr;
}

void Transcriber::Publish(const audio_worker::TranscriptEvent& event) {
  if (context_.on_event) context_.on_event(event);
}

void Transcriber::SetState(TranscriberState state, const std::string& text) {
  // The capture and the inference thread both set states: each tells its
  // change before the next may be made, so the events go out in the order
  // the states were set and the last one told is the state it is in.
  std::lock_guard order(state_order_mutex_);
  audio_worker::TranscriberStatus copy;
  bool changed = false;
  {
    std::lock_guard hold(status_mutex_);
    if (status_.state() == audio_worker::TRANSCRIBER_STATE_ERROR && state != audio_worker::TRANSCRIBER_STATE_STOPPED &&
        state != audio_worker::TRANSCRIBER_STATE_ERROR)
      return;
    changed = status_.state() != state || status_.error() != text;
    status_.set_state(state);
    status_.set_error(text);
    copy = status_;
  }
  if (!changed) return;
  NotifyStatus();
  audio_worker::TranscriptEvent event;
  *event.mutable_status() = std::move(copy);
  Publish(event);
}

void Transcriber::NotifyStatus() {
  if (!context_.on_status) return;
  std::lock_guard order(notify_mutex_);
  audio_worker::TranscriberStatus status;
  {
    std::lock_guard hold(status_mutex_);
    status = SnapshotLocked();
  }
  context_.on_status(status);
}

void Transcriber::Push(Chunk chunk) {
  if (discarding_.load()) return;
  std::int64_t dropped = 0;
  std::int64_t queued = 0;
  {
    std::lock_guard hold(queue_mutex_);
    const bool had = !queue_.empty();
    queued_ += static_cast<std::int64_t>(chunk.samples.size());
    queue_.push_back(std::move(chunk));
    const std::int64_t limit = std::max(context_.max_queue_ms, kMinQueueMs) * kStreamSamplesPerMs;
    if (queued_ > limit && had) {
      // The newest chunk always stays.
      do {
        const auto size = static_cast<std::int64_t>(queue_.front().samples.size());
        dropped += size;
        queued_ -= size;
        queue_.pop_front();
      } while (queued_ > limit && queue_.size() >= 2);
    }
    queued = queued_;
  }
  queue_changed_.notify_all();
  bool warn = false;
  {
    std::lock_guard hold(status_mutex_);
    // A load that failed meanwhile has cleared the queue and shown it empty.
    if (discarding_.load()) return;
    status_.set_queued_ms(queued / kStreamSamplesPerMs);
    if (dropped > 0) {
      status_.set_dropped_ms(status_.dropped_ms() + dropped / kStreamSamplesPerMs);
      if (!status_.falling_behind()) {
        status_.set_falling_behind(true);
        warn = true;
      }
    }
  }
  if (warn) {
    LOG(WARNING) << "Transcriber " << config_.session_id() << " can't keep up; audio is being dropped";
    NotifyStatus();
  }
}

void Transcriber::CaptureLoop() {
  const AudioChannelKey key = ChannelKey(config_.source_channel());
  int src_error = 0;
  SRC_STATE* converter = src_new(SRC_SINC_FASTEST, 1, &src_error);
  std::vector<float> input(kTickSamples);
  std::vector<float> output(kTickSamples);
  // The channel index of the media clock now, the playout delay behind it,
  // on a tick boundary.
  const auto media_index = [this] {
    const PtpTime now = context_.clock.ptp_time();
    const std::int64_t delay_ms = context_.playout_delay_ms ? context_.playout_delay_ms() : 0;
    const std::uint32_t media = orvex::MediaClockIndex(now, kCaptureRate) -
                                static_cast<std::uint32_t>(static_cast<std::int64_t>(kCaptureRate / 1000) * delay_ms);
    return media / kTickSamples * kTickSamples;
  };
  std::int64_t t0 = 0;
  std::int64_t ticks = 0;
  std::int64_t index16 = 0;
  std::int64_t waiting_ticks = 0;
  std::uint32_t e = 0;
  bool first = true;
  bool burst = false;
  // The stream index of the burst's next sample. The converter's first call
  // gives fewer than 160 frames (its filter's delay): chunks are tagged by
  // what it produced, so that a burst reaches the pipeline without a gap
  // (tagged by tick, that shortfall read as a break in the audio, which
  // ended the first segment of every burst after 10 ms).
  std::int64_t next16 = 0;
  while (!stop_requested_.load()) {
    AudioChannel* current = nullptr;
    {
      std::lock_guard hold(channel_mutex_);
      current = channel_;
    }
    if (current == nullptr) {
      if (waiting_ticks % kLookupEvery == 0 && context_.find_channel) {
        AudioChannel* found = context_.find_channel(key);
        // The lookup runs outside the lock: the channel it found may have
        // been released since, and its slot claimed by another stream. Only
        // a channel still carrying the source is taken; a release after this
        // finds it current and clears it.
        std::lock_guard hold(channel_mutex_);
        if (channel_ == nullptr && found != nullptr && found->is_enabled() && found->channel_key() == key)
          channel_ = found;
        current = channel_;
      }
      ++waiting_ticks;
      if (current == nullptr) {
        SetState(audio_worker::TRANSCRIBER_STATE_WAITING, kWaitingText);
      } else if (!prepared_.load()) {
        // Found while the models still load: the wait is over, the load is
        // not, and no chunk is processed to say so until it is.
        SetState(audio_worker::TRANSCRIBER_STATE_LOADING, "");
      }
    } else {
      waiting_ticks = 0;
    }
    if (first) {
      first = false;
      // The pacing counts from the instant the index is taken: a start held
      // up (by the channel lookup, by a busy host) is not caught up, which
      // would leave every read ahead of the audio written.
      e = media_index();
      t0 = SteadyNs();
      const MediaTimeReference reference = CaptureMediaTimeReference(e, kCaptureRate);
      std::lock_guard hold(reference_mutex_);
      reference_ = reference;
      reference_ready_ = true;
    }
    if (current != nullptr) {
      {
        std::lock_guard hold(channel_mutex_);
        if (channel_ == current) {
          current->get_buffer(kCaptureRate, e, input.data(), kTickSamples, false);
        } else {
          std::fill(input.begin(), input.end(), 0.0f);
        }
      }
    }
    // A source that went away ends the burst as a closed gate does: what was
    // said up to then is finished now, not held until the source is back.
    const bool passing = current != nullptr &&
                         (!context_.gated || gate_open_.load() || SteadyNs() < gate_hold_until_.load());
    if (passing) {
      if (!burst) next16 = index16;
      if (converter != nullptr) {
        SRC_DATA data{};
        data.data_in = input.data();
        data.input_frames = kTickSamples;
        data.data_out = output.data();
        data.output_frames = kTickSamples;
        data.src_ratio = 1.0 / 3.0;
        data.end_of_input = 0;
        if (src_process(converter, &data) == 0 && data.output_frames_gen > 0) {
          Push(Chunk{next16, std::vector<float>(output.begin(), output.begin() + data.output_frames_gen), false});
          next16 += data.output_frames_gen;
          burst = true;
        }
      }
    } else if (burst) {
      Push(Chunk{index16, {}, true});
      if (converter != nullptr) src_reset(converter);
      burst = false;
    }
    ++ticks;
    const std::int64_t deadline = t0 + ticks * kTickNs;
    const std::int64_t now = SteadyNs();
    bool resync = false;
    if (now < deadline) {
      context_.clock.sleep_until(deadline);
    } else if (now - deadline > kCatchUpLimitNs) {
      ticks = 0;
      t0 = now;
      resync = true;
    }
    e += kTickSamples;
    index16 += kTickOut;
    if (resync) {
      // Too late to catch up: the reads go on where the media clock is (the
      // channel keeps 1.2 s, older audio is gone or overwritten), and the
      // stream index skips as much, so that segment times stay true.
      const std::int64_t skipped = std::int64_t{std::max(0, orvex::RtpTimestampDiff(media_index(), e))} / kTickSamples;
      e += static_cast<std::uint32_t>(skipped * kTickSamples);
      index16 += skipped * kTickOut;
      // The audio skipped is a break in the burst.
      if (skipped > 0) next16 = index16;
    }
  }
  if (converter != nullptr) src_delete(converter);
}

bool Transcriber::Prepare(std::unique_ptr<TranscriptionPipeline>* pipeline, std::string* error) {
  const RecognizerOptions options = OptionsFor(config_, context_.threads, context_.use_gpu);
  const auto& store = context_.model_store;
  // A model is read whole against its digests before a library loads it
  // (once while its files stay as they were): a file damaged where it lies
  // keeps its size, and a library may end the engine on it.
  const auto lookup = [&store](const std::string& id) -> std::optional<audio_worker::SpeechModel> {
    auto model = store ? store->Get(id) : std::nullopt;
    if (model && model->state() == audio_worker::SPEECH_MODEL_STATE_READY) {
      if (std::string damage = store->DamagedFile(*model); !damage.empty()) {
        model->set_state(audio_worker::SPEECH_MODEL_STATE_INCOMPATIBLE);
        model->set_error(std::move(damage));
      }
    }
    return model;
  };
  SpeechRecognizerPtr recognizer;
  if (config_.engine() != audio_worker::SPEECH_ENGINE_KEYWORDS_ONLY) {
    const std::string& id = config_.model_id();
    const auto model = lookup(id);
    if (!model) {
      *error = "model " + id + " is not installed on this core";
      return false;
    }
    if (model->state() != audio_worker::SPEECH_MODEL_STATE_READY) {
      *error = "model " + id + " can't be used: " + model->error();
      return false;
    }
    if (std::string kind = KindRefusal(*model); !kind.empty()) {
      *error = "model " + id + " can't transcribe: " + kind;
      return false;
    }
    if (model->engine() != config_.engine()) {
      *error = "model " + id + " is for " + EngineName(model->engine()) + ", not " + EngineName(config_.engine());
      return false;
    }
    if (config_.advanced().translate_to_english() && !model->supports_translation()) {
      *error = "model " + id + " can't translate to English";
      return false;
    }
    RecognizerOptions with_punctuation = options;
    if (const std::string& punctuation = config_.advanced().punctuation_model_id(); !punctuation.empty()) {
      // Used only when ready, as every other model: a damaged one is left
      // out as one that is not installed.
      const auto record = lookup(punctuation);
      if (record && record->state() == audio_worker::SPEECH_MODEL_STATE_READY)
        with_punctuation.punctuation_model = store->Folder(punctuation);
    }
    recognizer = CreateRecognizer(*model, store->Folder(id), with_punctuation, error);
    if (!recognizer) return false;
  }
  KeywordSpotterPtr spotter;
  if (Spotting(config_) && config_.keywords().keywords_size() > 0) {
    const std::string id =
        config_.keywords().spotter_model_id().empty() ? config_.model_id() : config_.keywords().spotter_model_id();
    const auto model = lookup(id);
    if (!model) {
      *error = "keyword-spotting model " + id + " is not installed on this core";
      return false;
    }
    // Judged as the transcription model is: a record the store found
    // damaged, or a model with files missing, is not loaded from its folder.
    if (model->state() != audio_worker::SPEECH_MODEL_STATE_READY) {
      *error = "keyword-spotting model " + id + " can't be used: " + model->error();
      return false;
    }
    if (std::string kind = KindRefusal(*model); !kind.empty()) {
      *error = "keyword-spotting model " + id + " can't spot keywords: " + kind;
      return false;
    }
    // The spotter is sherpa-onnx's: a Whisper model was tried by Whisper.
    if (model->engine() == audio_worker::SPEECH_ENGINE_WHISPER) {
      *error = "keyword-spotting model " + id + " is for Whisper, not sherpa-onnx keyword spotting";
      return false;
    }
    std::vector<SpotterKeyword> keywords;
    for (const auto& keyword : config_.keywords().keywords())
      keywords.push_back({keyword.phrase(), keyword.sensitivity() > 0 ? keyword.sensitivity() : 0.5f});
    spotter = CreateKeywordSpotter(*model, store->Folder(id), keywords, options.threads, error);
    if (!spotter) return false;
  }
  std::optional<audio_worker::SpeechModel> silero;
  if (store) {
    for (auto& model : store->List()) {
      if (model.kind() == audio_worker::SPEECH_MODEL_KIND_VAD && model.state() == audio_worker::SPEECH_MODEL_STATE_READY &&
          store->DamagedFile(model).empty()) {
        silero = std::move(model);
        break;
      }
    }
  }
  std::string warning;
  VoiceActivityDetectorPtr vad = CreateVad(VadFor(config_), silero ? &*silero : nullptr,
                                           silero ? store->Folder(silero->model_id()) : std::filesystem::path(), &warning);
  if (!warning.empty()) LOG(INFO) << "Transcriber " << config_.session_id() << ": " << warning;

  MediaTimeReference reference;
  for (;;) {
    {
      std::lock_guard hold(reference_mutex_);
      if (reference_ready_) {
        reference = reference_;
        break;
      }
    }
    if (stop_requested_.load()) {
      error->clear();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  if (config_.output().save_to_disk()) {
    std::filesystem::path folder;
    if (!TranscriptWriter::ResolveDirectory(config_.output().directory(), config_.name(), config_.session_id(), &folder,
                                            error))
      return false;
    auto writer = std::make_unique<TranscriptWriter>(
        TranscriptWriter::FromSettings(config_.output(), folder, config_.name(), config_.session_id()));
    if (!writer->Start(reference, error)) return false;
    writer_ = std::move(writer);
    std::lock_guard hold(status_mutex_);
    ShowFileLocked();
  }

  TranscriptionPipeline::Output output;
  output.on_segment = [this](const audio_worker::TranscriptSegment& segment) {
    if (writer_) {
      writer_->Write(segment);
      // A split moves both on; a split that failed closed the files.
      std::lock_guard hold(status_mutex_);
      ShowFileLocked();
    }
    audio_worker::TranscriptEvent event;
    *event.mutable_segment() = segment;
    Publish(event);
  };
  output.on_keyword = [this](const audio_worker::KeywordHit& hit) {
    if (writer_) writer_->Write(hit);
    audio_worker::TranscriptEvent event;
    *event.mutable_keyword_hit() = hit;
    Publish(event);
    if (context_.on_keyword) context_.on_keyword(hit);
  };
  *pipeline = std::make_unique<TranscriptionPipeline>(config_, std::move(recognizer), std::move(vad), std::move(spotter),
                                                      reference, std::move(output));
  return true;
}

void Transcriber::InferenceLoop() {
  std::unique_ptr<TranscriptionPipeline> pipeline;
  std::string error;
  if (!Prepare(&pipeline, &error)) {
    writer_.reset();
    if (!stop_requested_.load()) {
      LOG(WARNING) << "Transcriber " << config_.session_id() << " (" << config_.name() << "): " << error;
      // From here on the audio is discarded as it comes: what the load
      // dropped is no longer a transcriber falling behind, and the error is
      // told without it (which also clears its condition). The queue goes
      // first, so that no later push finds it full. A push from here on
      // neither queues its audio nor shows it queued: the status the error
      // leaves holds nothing queued.
      discarding_.store(true);
      {
        std::lock_guard hold(queue_mutex_);
        queue_.clear();
        queued_ = 0;
      }
      {
        std::lock_guard hold(status_mutex_);
        status_.set_falling_behind(false);
        status_.set_queued_ms(0);
      }
      SetState(audio_worker::TRANSCRIBER_STATE_ERROR, error);
    }
    std::unique_lock hold(queue_mutex_);
    while (!stop_requested_.load()) {
      queue_changed_.wait_for(hold, kInferenceWake);
      queue_.clear();
      queued_ = 0;
    }
    return;
  }
  prepared_.store(true);
  for (;;) {
    Chunk chunk;
    {
      std::unique_lock hold(queue_mutex_);
      while (queue_.empty() && !stop_requested_.load()) queue_changed_.wait_for(hold, kInferenceWake);
      if (queue_.empty()) break;
      chunk = std::move(queue_.front());
      queue_.pop_front();
      queued_ -= static_cast<std::int64_t>(chunk.samples.size());
    }
    if (chunk.flush) {
      // The burst's last segment ends here (a closed gate, a source gone),
      // and is counted as it is told, not when audio comes again.
      pipeline->Flush();
      std::lock_guard hold(status_mutex_);
      ShowHeardLocked(*pipeline);
    } else {
      const auto begin = std::chrono::steady_clock::now();
      pipeline->Process(chunk.t, chunk.samples.data(), chunk.samples.size());
      const double elapsed =
          std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
      bool caught_up = false;
      {
        std::int64_t queued = 0;
        {
          std::lock_guard hold(queue_mutex_);
          queued = queued_;
        }
        std::lock_guard hold(status_mutex_);
        const double audio = static_cast<double>(chunk.samples.size()) * 1e9 / 16000.0;
        const double u = std::exp(-audio / kDecayNs);
        processing_ns_ = processing_ns_ * u + elapsed;
        audio_ns_ = audio_ns_ * u + audio;
        status_.set_queued_ms(std::max<std::int64_t>(queued, 0) / kStreamSamplesPerMs);
        ShowHeardLocked(*pipeline);
        if (status_.falling_behind() && queued <= kCaughtUpSamples) {
          status_.set_falling_behind(false);
          caught_up = true;
        }
      }
      if (caught_up) NotifyStatus();
    }
    bool has_channel = false;
    {
      std::lock_guard hold(channel_mutex_);
      has_channel = channel_ != nullptr;
    }
    if (has_channel)
      SetState(pipeline->in_segment() ? audio_worker::TRANSCRIBER_STATE_TRANSCRIBING
                                      : audio_worker::TRANSCRIBER_STATE_LISTENING,
               "");
  }
  pipeline->Flush();
  {
    // The segment the stop ended stays among what the run heard.
    std::lock_guard hold(status_mutex_);
    ShowHeardLocked(*pipeline);
  }
  if (writer_) writer_->Close();
  writer_.reset();
}

}  // namespace orvex::stt
