// One transcriber: its queue limits, the capture gate and its hang time, the
// refusals of its preparation and the error that stays, with the capture's
// clocks stepped by the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <mutex>
#include <numeric>
#include <optional>

#include "audio/AudioChannel.h"
#include "logging/Log.h"
#include "SpeechToText/RecognitionEngines.h"
#include "SpeechToText/ScriptedEngines.h"
#include "SpeechToText/SpeechModelFixtures.h"
#include "SpeechToText/SteppedClock.h"
#include "SpeechToText/Transcriber.h"
#include "support/CapturingLogSink.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "system/OrvexCoreUtilities.h"

namespace orvex::stt {

// The tests' view of a transcriber's queue.
class TranscriberProbe {
 public:
  static void Push(Transcriber& transcriber, Transcriber::Chunk chunk) { transcriber.Push(std::move(chunk)); }
  static std::vector<Transcriber::Chunk> Queue(Transcriber& transcriber) {
    std::lock_guard hold(transcriber.queue_mutex_);
    return {transcriber.queue_.begin(), transcriber.queue_.end()};
  }
  static std::int64_t Queued(Transcriber& transcriber) {
    std::lock_guard hold(transcriber.queue_mutex_);
    return transcriber.queued_;
  }
  static bool Stopping(const Transcriber& transcriber) { return transcriber.stop_requested_.load(); }
};

}  // namespace orvex::stt

namespace transcriber_test {

using orvex::stt::Transcriber;
using orvex::stt::TranscriberContext;
using orvex::stt::TranscriberProbe;
using orvex::stt::testing::Install;
using orvex::stt::testing::ModelRecord;
using orvex::stt::testing::SteppedClock;
using orvex::stt::testing::StoreFolder;
using orvex::testing::WaitUntil;

audio_worker::Transcriber Config(audio_worker::SpeechEngine engine = audio_worker::SPEECH_ENGINE_SHERPA_ONNX) {
  audio_worker::Transcriber config;
  config.set_session_id(5);
  config.set_name("desk");
  config.mutable_source_channel()->set_entity_type(static_cast<audio_worker::EntityType>(1));
  config.mutable_source_channel()->set_session_id(7);
  config.set_engine(engine);
  config.set_model_id("m");
  return config;
}

// The sherpa-onnx model "m" that Config() names, in the store.
void InstallConfigModel(const StoreFolder& s) {
  Install(*s.store, ModelRecord("m", audio_worker::SPEECH_ENGINE_SHERPA_ONNX, audio_worker::SPEECH_MODEL_KIND_TRANSCRIPTION),
          {{"tokens.txt", "x"}});
}

// A recognizer factory that holds preparation until released, so that the
// queue fills as during a slow model load.
class HeldFactory {
 public:
  HeldFactory() {
    orvex::stt::SetRecognizerFactoryForTesting(
        [this](const audio_worker::SpeechModel&, const std::filesystem::path&, const orvex::stt::RecognizerOptions&,
               std::string* error) -> orvex::stt::SpeechRecognizerPtr {
          std::unique_lock hold(mutex_);
          changed_.wait(hold, [this] { return released_; });
          *error = "held";
          return nullptr;
        });
  }
  ~HeldFactory() {
    Release();
    orvex::stt::SetRecognizerFactoryForTesting({});
  }
  void Release() {
    std::lock_guard hold(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

TEST(TranscriberTest, PushDropsTheOldestAudioPastTheLimitOnce) {
  const struct {
    const char* what;
    std::int32_t max_queue_ms;
    int chunks;
    std::size_t each;
    std::int64_t queued;
    std::int64_t dropped_ms;
  } cases[] = {
      {"500 ms counts as 1000 ms", 500, 100, 160, 16000, 0},
      {"one tick past 1000 ms", 500, 101, 160, 16000, 10},
      {"12 s into 10 s", 10000, 1200, 160, 160000, 2000},
      {"a lone oversized chunk stays", 1000, 1, 40000, 40000, 0},
      {"the newest stays however large", 1000, 2, 40000, 40000, 2500},
  };
  for (const auto& c : cases) {
    orvex::testing::CapturingLogSink log;
    TranscriberContext context;
    context.max_queue_ms = c.max_queue_ms;
    int notified_behind = 0;
    context.on_status = [&notified_behind](const audio_worker::TranscriberStatus& status) {
      notified_behind += status.falling_behind() ? 1 : 0;
    };
    Transcriber transcriber(Config(), std::move(context));
    for (int i = 0; i < c.chunks; ++i)
      TranscriberProbe::Push(transcriber, {i * 160, std::vector<float>(c.each, 0.1f), false});
    EXPECT_EQ(TranscriberProbe::Queued(transcriber), c.queued) << c.what;
    const auto status = transcriber.Status();
    EXPECT_EQ(status.dropped_ms(), c.dropped_ms) << c.what;
    EXPECT_EQ(status.queued_ms(), c.queued / 16) << c.what;
    EXPECT_EQ(status.falling_behind(), c.dropped_ms > 0) << c.what;
    EXPECT_EQ(log.matching("Transcriber 5 can't keep up; audio is being dropped").size(), c.dropped_ms > 0 ? 1u : 0u)
        << c.what;
    EXPECT_EQ(notified_behind, c.dropped_ms > 0 ? 1 : 0) << c.what;
  }
}

TEST(TranscriberTest, HelperRecordsFollowTheConfiguration) {
  auto whisper = Config(audio_worker::SPEECH_ENGINE_WHISPER);
  whisper.mutable_vad()->set_max_segment_ms(45000);
  EXPECT_EQ(Transcriber::VadFor(whisper).max_segment_ms, 30000);
  whisper.mutable_vad()->set_max_segment_ms(0);
  EXPECT_EQ(Transcriber::VadFor(whisper).max_segment_ms, 15000);
  auto sherpa = Config();
  sherpa.mutable_vad()->set_max_segment_ms(45000);
  sherpa.mutable_vad()->set_padding_ms(-3);
  EXPECT_EQ(Transcriber::VadFor(sherpa).max_segment_ms, 45000);
  EXPECT_EQ(Transcriber::VadFor(sherpa).padding_ms, 200);
  EXPECT_EQ(Transcriber::OptionsFor(sherpa, 0, false).threads, 1);
  EXPECT_EQ(Transcriber::OptionsFor(sherpa, 3, true).threads, 3);
  EXPECT_FLOAT_EQ(Transcriber::OptionsFor(sherpa, 3, true).hotword_boost, 1.5f);
  sherpa.mutable_advanced()->set_threads(6);
  EXPECT_EQ(Transcriber::OptionsFor(sherpa, 3, true).threads, 6);
  audio_worker::AudioChannel channel;
  channel.set_entity_type(static_cast<audio_worker::EntityType>(17));
  channel.set_session_id(9);
  channel.set_channel_index(-1);
  const auto key = Transcriber::ChannelKey(channel);
  EXPECT_EQ(key.key, MakeEntityKey(9, 0));
  EXPECT_EQ(key.channel_index, -1);
}

// A gated capture passes audio while the gate is open and for 300 ms plus the
// playout delay after it closes, then ends the burst with one flush.
TEST(TranscriberTest, AClosedGateHangsThenFlushes) {
  StoreFolder s;
  InstallConfigModel(s);
  HeldFactory factory;
  SteppedClock clock;
  AudioChannel channel;
  ASSERT_TRUE(channel.enable(MakeEntityKey(7, 1), 0, 48000, 4, 8, 0));
  TranscriberContext context;
  context.model_store = s.store;
  context.gated = true;
  context.playout_delay_ms = [] { return 100u; };
  context.find_channel = [&channel](const AudioChannelKey&) { return &channel; };
  context.clock = clock.Clock();
  Transcriber transcriber(Config(), std::move(context));
  std::string error;
  ASSERT_TRUE(transcriber.Start(&error));
  clock.Tick(5);
  EXPECT_TRUE(TranscriberProbe::Queue(transcriber).empty()) << "the gate is closed";
  transcriber.SetGate(true);
  clock.Tick(10);
  const std::size_t open = TranscriberProbe::Queue(transcriber).size();
  EXPECT_GE(open, 9u);
  transcriber.SetGate(false);
  clock.Tick(60);
  const auto queue = TranscriberProbe::Queue(transcriber);
  ASSERT_FALSE(queue.empty());
  EXPECT_TRUE(queue.back().flush);
  std::size_t flushes = 0;
  for (const auto& chunk : queue) flushes += chunk.flush ? 1 : 0;
  EXPECT_EQ(flushes, 1u);
  // The ticks 10 to 390 ms after the close pass: 400 ms of audio in all with
  // the tick before it; the tick at 400 ms flushes.
  EXPECT_EQ(queue.size() - 1 - open, 39u);
  // The chunks of a burst follow each other without a gap, also after the
  // converter's first, shorter one.
  EXPECT_LT(queue[0].samples.size(), 160u);
  for (std::size_t i = 0; i + 2 < queue.size(); ++i)
    EXPECT_EQ(queue[i + 1].t, queue[i].t + static_cast<std::int64_t>(queue[i].samples.size())) << "chunk " << i;
  clock.Release();
  factory.Release();
  transcriber.Stop();
}

// A source released while it is heard ends the burst as a closed gate does:
// one flush chunk, so that the segment under way is finished then.
TEST(TranscriberTest, ASourceThatGoesAwayEndsTheBurst) {
  StoreFolder s;
  InstallConfigModel(s);
  HeldFactory factory;
  SteppedClock clock;
  AudioChannel channel;
  ASSERT_TRUE(channel.enable(MakeEntityKey(7, 1), 0, 48000, 4, 8, 0));
  TranscriberContext context;
  context.model_store = s.store;
  context.find_channel = [&channel](const AudioChannelKey&) { return &channel; };
  context.clock = clock.Clock();
  Transcriber transcriber(Config(), std::move(context));
  std::string error;
  ASSERT_TRUE(transcriber.Start(&error));
  clock.Tick(10);
  const std::size_t heard = TranscriberProbe::Queue(transcriber).size();
  EXPECT_GE(heard, 9u);
  transcriber.OnChannelReleased(channel);
  channel.disable();
  clock.Tick(30);  // before the next lookup
  const auto queue = TranscriberProbe::Queue(transcriber);
  EXPECT_EQ(queue.size(), heard + 1);
  EXPECT_TRUE(!queue.empty() && queue.back().flush);
  EXPECT_EQ(transcriber.Status().state(), audio_worker::TRANSCRIBER_STATE_WAITING);
  clock.Release();
  factory.Release();
  transcriber.Stop();
}

TEST(TranscriberTest, PreparationRefusalsAreErrorsThatStayUntilStopped) {
  StoreFolder s;
  Install(*s.store, ModelRecord("whisper", audio_worker::SPEECH_ENGINE_WHISPER, audio_worker::SPEECH_MODEL_KIND_TRANSCRIPTION),
          {{"ggml.bin", "lmgg"}});
  Install(*s.store, ModelRecord("broken", audio_worker::SPEECH_ENGINE_SHERPA_ONNX, audio_worker::SPEECH_MODEL_KIND_TRANSCRIPTION),
          {{"tokens.txt", "x"}});
  std::filesystem::remove(s.store->Folder("broken") / "tokens.txt");
  Install(*s.store, ModelRecord("garbled", audio_worker::SPEECH_ENGINE_KEYWORDS_ONLY, audio_worker::SPEECH_MODEL_KIND_KEYWORD_SPOTTING),
          {{"tokens.txt", "x"}});
  orvex::stt::testing::WriteBytes(s.store->Folder("garbled") / "model.json", "{");
  Install(*s.store, ModelRecord("sherpa", audio_worker::SPEECH_ENGINE_SHERPA_ONNX, audio_worker::SPEECH_MODEL_KIND_TRANSCRIPTION),
          {{"tokens.txt", "x"}});
  // Installed as what their loading test loaded: never loaded as a recognizer or spotter.
  Install(*s.store, ModelRecord("silero", audio_worker::SPEECH_ENGINE_SHERPA_ONNX, audio_worker::SPEECH_MODEL_KIND_VAD),
          {{"tokens.txt", "x"}});
  Install(*s.store, ModelRecord("punct", audio_worker::SPEECH_ENGINE_SHERPA_ONNX, audio_worker::SPEECH_MODEL_KIND_PUNCTUATION),
          {{"tokens.txt", "x"}});
  orvex::stt::SetRecognizerFactoryForTesting([](const audio_worker::SpeechModel&, const std::filesystem::path&,
                                                const orvex::stt::RecognizerOptions&, std::string* error) {
    *error = "the factory said no";
    return orvex::stt::SpeechRecognizerPtr();
  });
  const struct {
    audio_worker::SpeechEngine engine;
    std::string model;
    bool translate;
    std::string spotter;
    std::string expected;
  } cases[] = {
      {audio_worker::SPEECH_ENGINE_SHERPA_ONNX, "absent", false, "", "model absent is not installed on this core"},
      {audio_worker::SPEECH_ENGINE_SHERPA_ONNX, "broken", false, "", "model broken can't be used: missing file tokens.txt"},
      {audio_worker::SPEECH_ENGINE_SHERPA_ONNX, "whisper", false, "", "model whisper is for Whisper, not sherpa-onnx"},
      {audio_worker::SPEECH_ENGINE_WHISPER, "whisper", true, "", "model whisper can't translate to English"},
      {audio_worker::SPEECH_ENGINE_SHERPA_ONNX, "sherpa", false, "", "the factory said no"},
      {audio_worker::SPEECH_ENGINE_SHERPA_ONNX, "silero", false, "",
       "model silero can't transcribe: it is a voice activity detection model"},
      {audio_worker::SPEECH_ENGINE_SHERPA_ONNX, "punct", false, "", "model punct can't transcribe: it is a punctuation model"},
      {audio_worker::SPEECH_ENGINE_KEYWORDS_ONLY, "x", false, "silero",
       "keyword-spotting model silero can't spot keywords: it is a voice activity detection model"},
      {audio_worker::SPEECH_ENGINE_KEYWORDS_ONLY, "x", false, "whisper",
       "keyword-spotting model whisper is for Whisper, not sherpa-onnx keyword spotting"},
      {audio_worker::SPEECH_ENGINE_KEYWORDS_ONLY, "x", false, "spot",
       "keyword-spotting model spot is not installed on this core"},
      {audio_worker::SPEECH_ENGINE_KEYWORDS_ONLY, "x", false, "broken",
       "keyword-spotting model broken can't be used: missing file tokens.txt"},
      {audio_worker::SPEECH_ENGINE_KEYWORDS_ONLY, "x", false, "garbled",
       "keyword-spotting model garbled can't be used: model.json is missing or unreadable"},
  };
  for (const auto& c : cases) {
    orvex::testing::CapturingLogSink log;
    auto config = Config(c.engine);
    config.set_model_id(c.model);
    config.mutable_advanced()->set_translate_to_english(c.translate);
    if (!c.spotter.empty()) {
      config.mutable_keywords()->set_spotter_model_id(c.spotter);
      config.mutable_keywords()->add_keywords()->set_phrase("cue");
    }
    std::vector<audio_worker::TranscriberState> states;
    std::mutex mutex;
    TranscriberContext context;
    context.model_store = s.store;
    context.on_event = [&](const audio_worker::TranscriptEvent& event) {
      std::lock_guard hold(mutex);
      if (event.has_status()) states.push_back(event.status().state());
    };
    Transcriber transcriber(config, std::move(context));
    std::string error;
    ASSERT_TRUE(transcriber.Start(&error));
    ASSERT_TRUE(WaitUntil([&] { return transcriber.Status().state() == audio_worker::TRANSCRIBER_STATE_ERROR; }))
        << c.expected;
    EXPECT_EQ(transcriber.Status().error(), c.expected);
    EXPECT_TRUE(log.has(orvex::log::LogSeverity::kWarning, "Transcriber 5 (desk): " + c.expected));
    // The capture keeps finding no channel meanwhile; the error stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(transcriber.Status().state(), audio_worker::TRANSCRIBER_STATE_ERROR);
    EXPECT_TRUE(transcriber.Start(&error)) << "a running transcriber starts again as a no-op";
    EXPECT_EQ(transcriber.Status().state(), audio_worker::TRANSCRIBER_STATE_ERROR);
    transcriber.Stop();
    EXPECT_EQ(transcriber.Status().state(), audio_worker::TRANSCRIBER_STATE_STOPPED);
    std::lock_guard hold(mutex);
    EXPECT_EQ(std::count(states.begin(), states.end(), audio_worker::TRANSCRIBER_STATE_ERROR), 1);
  }
  orvex::stt::SetRecognizerFactoryForTesting({});
}

// A punctuation model is handed to the recognizer only when the store finds
// it ready; a damaged or absent one is left out and the transcriber runs on.
TEST(TranscriberTest, OnlyAReadyPunctuationModelReachesTheRecognizer) {
  StoreFolder s;
  InstallConfigModel(s);
  Install(*s.store, ModelRecord("punct", audio_worker::SPEECH_ENGINE_SHERPA_ONNX, audio_worker::SPEECH_MODEL_KIND_PUNCTUATION),
          {{"model.onnx", "x"}});
  Install(*s.store, ModelRecord("garbled", audio_worker::SPEECH_ENGINE_SHERPA_ONNX, audio_worker::SPEECH_MODEL_KIND_PUNCTUATION),
          {{"model.onnx", "x"}});
  orvex::stt::testing::WriteBytes(s.store->Folder("garbled") / "model.json", "{");
  const struct {
    const char* punctuation;
    bool handed;
  } cases[] = {{"punct", true}, {"garbled", false}, {"absent", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.punctuation);
    std::mutex mutex;
    std::optional<std::filesystem::path> handed;
    orvex::stt::SetRecognizerFactoryForTesting([&](const audio_worker::SpeechModel&, const std::filesystem::path&,
                                                   const orvex::stt::RecognizerOptions& options, std::string* error) {
      std::lock_guard hold(mutex);
      handed = options.punctuation_model;
      *error = "seen";
      return orvex::stt::SpeechRecognizerPtr();
    });
    auto config = Config();
    config.mutable_advanced()->set_punctuation_model_id(c.punctuation);
    TranscriberContext context;
    context.model_store = s.store;
    Transcriber transcriber(config, std::move(context));
    std::string error;
    ASSERT_TRUE(transcriber.Start(&error));
    ASSERT_TRUE(WaitUntil([&] { return transcriber.Status().state() == audio_worker::TRANSCRIBER_STATE_ERROR; }));
    transcriber.Stop();
    orvex::stt::SetRecognizerFactoryForTesting({});
    std::lock_guard hold(mutex);
    ASSERT_TRUE(handed.has_value());
    EXPECT_EQ(*handed, c.handed ? s.store->Folder(c.punctuation) : std::filesystem::path());
  }
}

// Audio dropped while a model loads shows the transcriber falling behind;
// when the load then fails, the audio is discarded as the error stands, and
// the transcriber is in error, not behind: the status and its condition say so.
TEST(TranscriberTest, AFailedLoadAfterDroppedAudioIsNotFallingBehind) {
  StoreFolder s;
  InstallConfigModel(s);
  HeldFactory factory;
  SteppedClock clock;
  AudioChannel channel;
  ASSERT_TRUE(channel.enable(MakeEntityKey(7, 1), 0, 48000, 4, 8, 0));
  std::mutex mutex;
  std::vector<bool> told_behind;
  TranscriberContext context;
  context.model_store = s.store;
  context.max_queue_ms = 1000;
  context.find_channel = [&channel](const AudioChannelKey&) { return &channel; };
  context.clock = clock.Clock();
  context.on_status = [&](const audio_worker::TranscriberStatus& status) {
    std::lock_guard hold(mutex);
    told_behind.push_back(status.falling_behind());
  };
  Transcriber transcriber(Config(), std::move(context));
  std::string error;
  ASSERT_TRUE(transcriber.Start(&error));
  clock.Tick(150);
  ASSERT_TRUE(transcriber.Status().falling_behind());
  factory.Release();
  ASSERT_TRUE(WaitUntil([&] { return transcriber.Status().state() == audio_worker::TRANSCRIBER_STATE_ERROR; }));
  EXPECT_EQ(transcriber.Status().error(), "held");
  EXPECT_FALSE(transcriber.Status().falling_behind());
  {
    std::lock_guard hold(mutex);
    ASSERT_FALSE(told_behind.empty());
    EXPECT_FALSE(told_behind.back()) << "the error is told without falling behind";
  }
  // The capture goes on, and what it hears is discarded: none of it shows
  // as queued.
  clock.Tick(5);
  EXPECT_EQ(transcriber.Status().queued_ms(), 0);
  clock.Release();
  transcriber.Stop();
}

// A stop that ends a load which then fails: the audio queued while it
// loaded is gone with the threads, and the stopped transcriber shows
// nothing queued and is not falling behind.
TEST(TranscriberTest, AStoppedTranscriberHoldsNoAudioAndIsNotBehind) {
  StoreFolder s;
  InstallConfigModel(s);
  HeldFactory factory;
  SteppedClock clock;
  AudioChannel channel;
  ASSERT_TRUE(channel.enable(MakeEntityKey(7, 1), 0, 48000, 4, 8, 0));
  std::mutex mutex;
  std::optional<audio_worker::TranscriberStatus> told;
  TranscriberContext context;
  context.model_store = s.store;
  context.max_queue_ms = 1000;
  context.find_channel = [&channel](const AudioChannelKey&) { return &channel; };
  context.clock = clock.Clock();
  context.on_status = [&](const audio_worker::TranscriberStatus& status) {
    std::lock_guard hold(mutex);
    told = status;
  };
  Transcriber transcriber(Config(), std::move(context));
  std::string error;
  ASSERT_TRUE(transcriber.Start(&error));
  clock.Tick(150);
  ASSERT_TRUE(transcriber.Status().falling_behind());
  ASSERT_GT(transcriber.Status().queued_ms(), 0);
  clock.Release();
  std::thread stopping([&] { transcriber.Stop(); });
  // The load fails once the stop is under way, as a load that ends badly
  // while its transcriber is being stopped.
  ASSERT_TRUE(WaitUntil([&] { return TranscriberProbe::Stopping(transcriber); }));
  factory.Release();
  stopping.join();
  const auto status = transcriber.Status();
  EXPECT_EQ(status.state(), audio_worker::TRANSCRIBER_STATE_STOPPED);
  EXPECT_FALSE(status.falling_behind());
  EXPECT_EQ(status.queued_ms(), 0);
  EXPECT_EQ(TranscriberProbe::Queued(transcriber), 0);
  std::lock_guard hold(mutex);
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(told->state(), audio_worker::TRANSCRIBER_STATE_STOPPED);
  EXPECT_FALSE(told->falling_behind()) << "the stop is told without falling behind";
}

// A start tells the load before the threads it starts can tell anything:
// the capture finds no channel and the preparation fails at once, and still
// every listener hears the load first.
TEST(TranscriberTest, AStartTellsTheLoadBeforeWhatFollowsIt) {
  StoreFolder s;
  InstallConfigModel(s);
  orvex::stt::SetRecognizerFactoryForTesting([](const audio_worker::SpeechModel&, const std::filesystem::path&,
                                                const orvex::stt::RecognizerOptions&, std::string* error) {
    *error = "the factory said no";
    return orvex::stt::SpeechRecognizerPtr();
  });
  orvex::testing::CapturingLogSink log;
  for (int start = 0; start < 100; ++start) {
    std::vector<audio_worker::TranscriberState> told;
    std::mutex mutex;
    TranscriberContext context;
    context.model_store = s.store;
    context.find_channel = [](const AudioChannelKey&) -> AudioChannel* { return nullptr; };
    context.on_status = [&](const audio_worker::TranscriberStatus& status) {
      std::lock_guard hold(mutex);
      told.push_back(status.state());
    };
    Transcriber transcriber(Config(), std::move(context));
    std::string error;
    ASSERT_TRUE(transcriber.Start(&error));
    ASSERT_TRUE(WaitUntil([&] { return transcriber.Status().state() == audio_worker::TRANSCRIBER_STATE_ERROR; }));
    transcriber.Stop();
    std::lock_guard hold(mutex);
    ASSERT_FALSE(told.empty());
    ASSERT_EQ(told.front(), audio_worker::TRANSCRIBER_STATE_LOADING) << "start " << start;
  }
  orvex::stt::SetRecognizerFactoryForTesting({});
}

// The channel holds audio only around the media clock's present, as a stream
// writes it (the ring keeps 1.2 s; older audio is overwritten): a capture that
// reads ahead of the present, or far behind it, hears silence. Its reads stay
// on the present after a start held up by the channel lookup and after a
// stall too long to catch up, and its stream index follows the clock.
// The lookup runs outside the channel lock: the channel it found can be
// released and its slot claimed by another stream before it is taken.
TEST(TranscriberTest, AChannelClaimedByAnotherStreamDuringTheLookupIsNotTranscribed) {
  StoreFolder s;
  InstallConfigModel(s);
  HeldFactory factory;
  SteppedClock clock;
  AudioChannel channel;
  ASSERT_TRUE(channel.enable(MakeEntityKey(7, 1), 0, 48000, 4, 3, 0));
  std::atomic<int> lookups{0};
  TranscriberContext context;
  context.model_store = s.store;
  context.find_channel = [&](const AudioChannelKey& key) -> AudioChannel* {
    EXPECT_EQ(key, (AudioChannelKey{MakeEntityKey(7, 1), 0}));
    if (++lookups == 1) {
      channel.disable();
      EXPECT_TRUE(channel.enable(MakeEntityKey(9, 1), 0, 48000, 4, 3, 0));
    } else {
      channel.disable();
      EXPECT_TRUE(channel.enable(MakeEntityKey(7, 1), 0, 48000, 4, 3, 0));
    }
    return &channel;
  };
  context.clock = clock.Clock();
  Transcriber transcriber(Config(), std::move(context));
  std::string error;
  ASSERT_TRUE(transcriber.Start(&error));
  clock.Tick(49);  // the next lookup is at the 50th tick
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_TRUE(TranscriberProbe::Queue(transcriber).empty()) << "the other stream's audio was taken";
  EXPECT_EQ(transcriber.Status().state(), audio_worker::TRANSCRIBER_STATE_WAITING);
  EXPECT_EQ(transcriber.Status().error(), "waiting for the source channel");
  clock.Tick(10);
  EXPECT_EQ(lookups.load(), 2);
  EXPECT_FALSE(TranscriberProbe::Queue(transcriber).empty()) << "the source itself, found again, is taken";
  clock.Release();
  factory.Release();
  transcriber.Stop();
}

// A source that turns up while the model still loads ends the wait: the
// status says loading again, not waiting for a channel that is there.
TEST(TranscriberTest, ASourceFoundDuringTheLoadEndsTheWait) {
  StoreFolder s;
  InstallConfigModel(s);
  HeldFactory factory;
  SteppedClock clock;
  AudioChannel channel;
  ASSERT_TRUE(channel.enable(MakeEntityKey(7, 1), 0, 48000, 4, 3, 0));
  std::atomic<int> lookups{0};
  TranscriberContext context;
  context.model_store = s.store;
  context.find_channel = [&](const AudioChannelKey&) -> AudioChannel* {
    return ++lookups == 1 ? nullptr : &channel;
  };
  context.clock = clock.Clock();
  Transcriber transcriber(Config(), std::move(context));
  std::string error;
  ASSERT_TRUE(transcriber.Start(&error));
  clock.Tick(49);
  EXPECT_EQ(transcriber.Status().state(), audio_worker::TRANSCRIBER_STATE_WAITING);
  clock.Tick(10);
  EXPECT_EQ(lookups.load(), 2);
  EXPECT_EQ(transcriber.Status().state(), audio_worker::TRANSCRIBER_STATE_LOADING);
  EXPECT_EQ(transcriber.Status().error(), "");
  clock.Release();
  factory.Release();
  transcriber.Stop();
}

TEST(TranscriberTest, CaptureReadsAtTheMediaClockAfterASlowStartOrAStall) {
  constexpr std::int64_t kMs = 1'000'000;
  const struct {
    const char* name;
    std::int64_t lookup_ns;  // time the first channel lookup takes
    std::int64_t stall_ns;   // a stall of the host after 10 ticks
  } cases[] = {{"slow start", 50 * kMs, 0}, {"stall", 0, 1500 * kMs}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFolder s;
    InstallConfigModel(s);
    HeldFactory factory;
    SteppedClock clock;
    AudioChannel channel;
    ASSERT_TRUE(channel.enable(MakeEntityKey(7, 1), 0, 48000, 4, 3, 0));  // 1 ms blocks
    const auto media = [&clock] { return static_cast<std::uint32_t>(clock.now() / 1'000'000 * 48); };
    // 200 ms before the present to 20 ms after it (the next tick's read).
    const auto write_present = [&] {
      std::vector<float> block(480);
      const std::uint32_t now = media();
      for (std::uint32_t at = now - 57600; at != now + 960; at += 480) {
        const bool heard = static_cast<std::int32_t>(at - now) >= -9600;
        std::fill(block.begin(), block.end(), heard ? 0.5f : 0.0f);
        channel.set_buffer(at, block.data(), 480);
      }
    };
    write_present();
    TranscriberContext context;
    context.model_store = s.store;
    context.find_channel = [&channel, &clock, lookup = c.lookup_ns](const AudioChannelKey&) mutable {
      clock.Advance(std::exchange(lookup, 0));
      return &channel;
    };
    context.clock = clock.Clock();
    context.clock.ptp_time = [&clock] { return PtpTime{clock.now() / 1'000'000'000, clock.now() % 1'000'000'000}; };
    const std::int64_t started = clock.now() + c.lookup_ns;
    Transcriber transcriber(Config(), std::move(context));
    std::string error;
    ASSERT_TRUE(transcriber.Start(&error));
    for (int tick = 0; tick < 30; ++tick) {
      if (tick == 10) clock.Advance(c.stall_ns);
      write_present();
      clock.Tick(1);
    }
    const auto queue = TranscriberProbe::Queue(transcriber);
    ASSERT_GE(queue.size(), 10u);
    for (std::size_t i = queue.size() - 5; i < queue.size(); ++i) {
      const auto& samples = queue[i].samples;
      ASSERT_FALSE(samples.empty());
      const float mean = std::accumulate(samples.begin(), samples.end(), 0.0f) / static_cast<float>(samples.size());
      EXPECT_NEAR(mean, 0.5f, 0.05f) << "chunk " << i << " of " << queue.size();
    }
    // The 16 kHz index of the last read is the time since the start, in ticks.
    EXPECT_NEAR(static_cast<double>(queue.back().t), static_cast<double>((clock.now() - started) / (10 * kMs) * 160),
                160.0);
    clock.Release();
    factory.Release();
    transcriber.Stop();
  }
}

}  // namespace transcriber_test

namespace transcriber_test {

// A transcript split into new files by media time: the status names the new
// files and the time reference they count from, not the first set's.
TEST(TranscriberTest, TheStatusFollowsItsTranscriptIntoTheFilesOfASplit) {
  orvex::testing::TempFolder data;
  const std::string saved = OrvexCoreUtilities::storageFolderOverride();
  OrvexCoreUtilities::setStorageFolderOverride(data.path().string() + "/");
  StoreFolder s;
  InstallConfigModel(s);
  orvex::stt::SetRecognizerFactoryForTesting(
      [](const audio_worker::SpeechModel&, const std::filesystem::path&, const orvex::stt::RecognizerOptions&,
         std::string*) -> orvex::stt::SpeechRecognizerPtr {
        auto recognizer = std::make_unique<orvex::stt::testing::ScriptedRecognizer>(
            std::make_shared<orvex::stt::testing::RecognizerLog>(), true);
        for (const char* text : {"one", "two", "three"}) {
          orvex::stt::RecognizerResult result;
          result.text = text;
          recognizer->finals.push_back(result);
        }
        return recognizer;
      });
  SteppedClock clock;
  std::mutex mutex;
  std::vector<audio_worker::TranscriptSegment> finals;
  TranscriberContext context;
  context.model_store = s.store;
  context.clock = clock.Clock();
  context.on_event = [&](const audio_worker::TranscriptEvent& event) {
    std::lock_guard hold(mutex);
    if (event.has_segment() && event.segment().is_final()) finals.push_back(event.segment());
  };
  auto config = Config();
  config.mutable_vad()->set_max_segment_ms(1000);  // fixed 1 s pieces, each padded 200 ms back
  config.mutable_output()->set_save_to_disk(true);
  config.mutable_output()->add_formats(audio_worker::TRANSCRIPT_FILE_FORMAT_TEXT);
  config.mutable_output()->set_split_duration_seconds(1);
  Transcriber transcriber(config, std::move(context));
  std::string error;
  ASSERT_TRUE(transcriber.Start(&error));
  clock.Tick(1);
  ASSERT_TRUE(WaitUntil([&] { return !transcriber.Status().current_file_path().empty(); }));
  const auto first = transcriber.Status();
  // 3.5 s at once: pieces starting at 0, 0.8 and 1.8 s; the third is a
  // second past the files' start and opens new ones.
  TranscriberProbe::Push(transcriber, {0, std::vector<float>(56000, 0.25f), false});
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard hold(mutex);
    return finals.size() == 3;
  }));
  ASSERT_TRUE(WaitUntil([&] { return transcriber.Status().segments() == 3; }));
  const auto now = transcriber.Status();
  EXPECT_GT(now.real_time_factor(), 0.0f);
  std::int64_t third_start = 0;
  {
    std::lock_guard hold(mutex);
    third_start = finals[2].start_media_ns();
    EXPECT_LT(finals[1].start_media_ns() - first.current_file_start().media_ns(), 1'000'000'000);
  }
  EXPECT_NE(now.current_file_path(), first.current_file_path());
  EXPECT_TRUE(std::filesystem::exists(now.current_file_path())) << now.current_file_path();
  EXPECT_EQ(now.current_file_start().media_ns(), third_start);
  EXPECT_EQ(now.current_file_start().unix_ns() - first.current_file_start().unix_ns(),
            third_start - first.current_file_start().media_ns());
  EXPECT_EQ(now.current_file_start().clock_identity(), first.current_file_start().clock_identity());
  clock.Release();
  transcriber.Stop();
  // Stopped, its files are closed: it writes none, and processes nothing.
  const auto stopped = transcriber.Status();
  EXPECT_EQ(stopped.state(), audio_worker::TRANSCRIBER_STATE_STOPPED);
  EXPECT_EQ(stopped.current_file_path(), "");
  EXPECT_FALSE(stopped.has_current_file_start());
  EXPECT_EQ(stopped.real_time_factor(), 0.0f);
  EXPECT_EQ(stopped.segments(), 3);
  EXPECT_TRUE(std::filesystem::exists(now.current_file_path())) << now.current_file_path();
  orvex::stt::SetRecognizerFactoryForTesting({});
  OrvexCoreUtilities::setStorageFolderOverride(saved);
}

// Two threads changing the state at once (the capture waiting for its source,
// the inference thread failing) tell their status events in the order the
// states were set: the event stream's last status is the state the
// transcriber is in. The first thread is held just before its event goes
// out, as a preempted thread would be, while the second sets its state.
TEST(TranscriberTest, StatusEventsFollowTheOrderTheStatesWereSet) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<audio_worker::TranscriberState> told;
  std::thread second;
  TranscriberContext context;
  Transcriber* self = nullptr;
  context.on_event = [&](const audio_worker::TranscriptEvent& event) {
    if (!event.has_status()) return;
    std::unique_lock hold(mutex);
    if (event.status().state() == audio_worker::TRANSCRIBER_STATE_WAITING && !second.joinable()) {
      second = std::thread([&] { self->SetState(audio_worker::TRANSCRIBER_STATE_ERROR, "the model failed"); });
      // Held until the second state is told, or as long as a second one
      // could take when it must wait for this one.
      changed.wait_for(hold, std::chrono::milliseconds(300), [&] { return !told.empty(); });
    }
    told.push_back(event.status().state());
    changed.notify_all();
  };
  Transcriber transcriber(Config(), std::move(context));
  self = &transcriber;
  transcriber.SetState(audio_worker::TRANSCRIBER_STATE_WAITING, "waiting for the source channel");
  second.join();
  EXPECT_EQ(transcriber.Status().state(), audio_worker::TRANSCRIBER_STATE_ERROR);
  EXPECT_EQ(told, (std::vector<audio_worker::TranscriberState>{audio_worker::TRANSCRIBER_STATE_WAITING,
                                                                audio_worker::TRANSCRIBER_STATE_ERROR}));
}

}  // namespace transcriber_test
