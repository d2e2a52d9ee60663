// Party-line transcription with an injected steady clock and scripted
// recognizers: validation, the talkers' transcribers (ids, gates, the two
// minutes of silence, mesh members, settings changes), statuses, and the
// event side: backlog limits, restored ages, segments since a time, ingested
// events of this and other cores, and the line's transcript files.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "audio/AudioChannelManager.h"
#include "outbound/OutboundStreamManager.h"
#include "partylines/PartyLineManager.h"
#include "config/EngineConfigs.h"
#include "SpeechToText/PartyLineTranscriptionManager.h"
#include "SpeechToText/RecognitionEngines.h"
#include "SpeechToText/ScriptedEngines.h"
#include "SpeechToText/SpeechModelFixtures.h"
#include "SpeechToText/TranscriptWriter.h"
#include "support/HeldCall.h"
#include "support/WaitUntil.h"
#include "system/OrvexCoreUtilities.h"

namespace orvex::stt {

// The tests' view of the talkers of a line, and one reconcile pass on demand.
class PartyLineTranscriptionProbe {
 public:
  struct Seen {
    AudioChannelKey key;
    std::uint32_t session_id = 0;  // 0: no transcriber yet
    bool talking = false;
    std::string name;
  };
  static std::vector<Seen> Talkers(PartyLineTranscriptionManager& manager, std::uint32_t line) {
    std::lock_guard hold(manager.mutex_);
    std::vector<Seen> seen;
    const auto found = manager.lines_.find(line);
    if (found == manager.lines_.end()) return seen;
    for (const auto& [key, talker] : found->second.talkers) {
      const auto& transcriber = talker->transcriber;
      seen.push_back({key, transcriber ? transcriber->config().session_id() : 0u, talker->talking,
                      transcriber ? transcriber->config().name() : std::string()});
    }
    return seen;
  }
  // One pass and nothing more.
  static void Once(PartyLineTranscriptionManager& manager) { manager.Reconcile(); }
  // One pass, then until every talker has its transcriber (the reconcile
  // thread's own passes, poked by joins, may be starting them meanwhile).
  static void Pass(PartyLineTranscriptionManager& manager) {
    manager.Reconcile();
    orvex::testing::WaitUntil(
        [&] {
          std::lock_guard hold(manager.mutex_);
          for (const auto& [id, line] : manager.lines_)
            for (const auto& [key, talker] : line.talkers)
              if (!talker->transcriber) return false;
          return true;
        },
        std::chrono::seconds(10));
  }
  // A transcriber started for a talker no longer on its line, as when the
  // talker leaves while its transcriber starts: the manager stops it on a
  // detached thread. The talker returned keeps its status callbacks live.
  static std::shared_ptr<void> StartForAGoneTalker(PartyLineTranscriptionManager& manager, std::uint32_t line,
                                                   const audio_worker::PartyLineTranscription& settings) {
    auto talker = std::make_shared<PartyLineTranscriptionManager::Talker>();
    talker->key = {MakeEntityKey(55, 9), 0};
    talker->speaker = "Gone";
    audio_worker::AudioChannel channel;
    channel.set_session_id(55);
    PartyLineTranscriptionManager::Start start;
    start.party_line_id = line;
    start.talker = talker;
    start.config = PartyLineTranscriptionManager::TalkerConfig(settings, kFirstTalkerSessionId + 50, "Gone", channel);
    manager.StartTalker(std::move(start));
    return talker;
  }
  static constexpr std::uint32_t kFirstTalkerSessionId = PartyLineTranscriptionManager::kFirstTalkerSessionId;
  static void Segment(PartyLineTranscriptionManager& manager, std::uint32_t line, const std::string& speaker,
                      const audio_worker::TranscriptSegment& segment) {
    PartyLineTranscriptionManager::Talker talker;
    talker.key = {MakeEntityKey(77, 9), 0};
    talker.speaker = speaker;
    manager.OnSegment(line, talker, segment);
  }
};

}  // namespace orvex::stt

namespace party_line_transcription_test {

namespace fs = std::filesystem;
using audio_worker::PartyLineTranscriptEvent;
using orvex::stt::PartyLineTranscriptionManager;
using orvex::stt::PartyLineTranscriptionProbe;
using orvex::stt::testing::Install;
using orvex::stt::testing::ModelRecord;
using orvex::stt::testing::StoreFolder;
using Probe = PartyLineTranscriptionProbe;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::uint32_t kFirstId = PartyLineTranscriptionManager::kFirstTalkerSessionId;

audio_worker::SpeechModel Realtime(const std::string& id, audio_worker::SpeechEngine engine = audio_worker::SPEECH_ENGINE_SHERPA_ONNX,
                                   audio_worker::SpeechModelKind kind = audio_worker::SPEECH_MODEL_KIND_TRANSCRIPTION,
                                   bool streaming = true) {
  auto model = ModelRecord(id, engine, kind);
  model.set_streaming(streaming);
  return model;
}

audio_worker::PartyLineTranscription On(const std::string& model = "rt") {
  audio_worker::PartyLineTranscription settings;
  settings.set_enabled(true);
  settings.set_model_id(model);
  return settings;
}

AudioChannelKey Inbound(std::uint32_t session) { return {MakeEntityKey(session, 9), 0}; }

PartyLineTranscriptEvent Final(std::uint32_t line, std::uint64_t id, std::int64_t start_ms, std::int64_t end_ms,
                               std::int32_t core = 1) {
  PartyLineTranscriptEvent event;
  auto* segment = event.mutable_segment();
  segment->set_party_line_id(line);
  segment->set_speaker_core_id(core);
  segment->set_speaker("Alice");
  segment->mutable_segment()->set_session_id(kFirstId);
  segment->mutable_segment()->set_segment_id(id);
  segment->mutable_segment()->set_is_final(true);
  segment->mutable_segment()->set_text("segment " + std::to_string(id));
  segment->mutable_segment()->set_start_unix_ms(start_ms);
  segment->mutable_segment()->set_end_unix_ms(end_ms);
  return event;
}

std::vector<std::uint64_t> Ids(const std::vector<PartyLineTranscriptEvent>& events) {
  std::vector<std::uint64_t> ids;
  for (const auto& event : events) ids.push_back(event.segment().segment().segment_id());
  return ids;
}

// A party-line catalogue, a store with the models the rows use, scripted
// recognizers and a stepped steady clock under one manager.
class PartyLineTranscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_folder_ = OrvexCoreUtilities::storageFolderOverride();
    OrvexCoreUtilities::setStorageFolderOverride(store_.folder.path().string() + "/");
    orvex::stt::SetRecognizerFactoryForTesting(
        [](const audio_worker::SpeechModel&, const fs::path&, const orvex::stt::RecognizerOptions&, std::string*) {
          return std::make_unique<orvex::stt::testing::ScriptedRecognizer>(
              std::make_shared<orvex::stt::testing::RecognizerLog>(), true);
        });
    Install(*store_.store, Realtime("rt"), {{"tokens.txt", "x"}});
    pool_ = std::make_shared<AudioChannelManager>(nullptr);
    outbound_ = std::make_shared<OutboundStreamManager>(settings_, nullptr, pool_);
    lines_ = std::make_shared<PartyLineManager>(nullptr, outbound_);
    ASSERT_TRUE(lines_->AddPartyLine(PartyLineConfig(1, "Stage", "", {}), {}));
    ASSERT_TRUE(lines_->AddPartyLine(PartyLineConfig(2, "", "", {}), {}));
  }
  void TearDown() override {
    manager_.reset();
    orvex::stt::SetRecognizerFactoryForTesting({});
    OrvexCoreUtilities::setStorageFolderOverride(saved_folder_);
  }

  PartyLineTranscriptionManager& Make(std::function<bool(const AudioChannelKey&)> remote = {},
                                      std::function<AudioChannel*(const AudioChannelKey&)> find_channel = {}) {
    PartyLineTranscriptionManager::Dependencies dependencies;
    dependencies.find_channel = std::move(find_channel);
    dependencies.party_lines = lines_;
    dependencies.model_store = store_.store;
    dependencies.speaker_name = [](std::uint32_t, const AudioChannelKey& key) {
      return "Speaker " + std::to_string(EntityKeySession(key.key));
    };
    dependencies.core_id = [] { return 1; };
    dependencies.is_remote_member = std::move(remote);
    PartyLineTranscriptionManager::Clocks clocks;
    clocks.steady_ns = [this] { return now_.load(); };
    manager_ = std::make_unique<PartyLineTranscriptionManager>(std::move(dependencies), std::move(clocks));
    manager_->AddListener([this](const PartyLineTranscriptEvent& event) {
      std::lock_guard hold(events_mutex_);
      events_.push_back(event);
    });
    return *manager_;
  }
  std::vector<audio_worker::PartyLineTranscriptionStatus> StatusesPublished() {
    std::lock_guard hold(events_mutex_);
    std::vector<audio_worker::PartyLineTranscriptionStatus> statuses;
    for (const auto& event : events_)
      if (event.has_status()) statuses.push_back(event.status());
    events_.clear();
    return statuses;
  }
  void Talk(std::uint32_t line, AudioChannelKey key) { ASSERT_TRUE(lines_->JoinTalk(line, key, 0, -1, {})); }
  void Release(std::uint32_t line, AudioChannelKey key) { ASSERT_TRUE(lines_->LeaveTalk(line, key, 0, -1)); }
  void Advance(std::int64_t ns) { now_ += ns; }

  orvex::EngineConfigs settings_ = *orvex::EngineConfigs::inMemory(
      orvex::SystemConfigData::defaults(), orvex::WebPanelConfigData::defaults(), orvex::IntrameshConfigData::defaults());
  StoreFolder store_;
  std::string saved_folder_;
  std::shared_ptr<AudioChannelManager> pool_;
  std::shared_ptr<OutboundStreamManager> outbound_;
  std::shared_ptr<PartyLineManager> lines_;
  std::atomic<std::int64_t> now_{1000 * kSecond};
  std::mutex events_mutex_;
  std::vector<PartyLineTranscriptEvent> events_;
  std::unique_ptr<PartyLineTranscriptionManager> manager_;
};

TEST_F(PartyLineTranscriptionTest, ValidateRefusesInItsOrder) {
  Install(*store_.store, Realtime("whisper", audio_worker::SPEECH_ENGINE_WHISPER), {{"ggml.bin", "x"}});
  Install(*store_.store, Realtime("kws", audio_worker::SPEECH_ENGINE_SHERPA_ONNX, audio_worker::SPEECH_MODEL_KIND_KEYWORD_SPOTTING),
          {{"tokens.txt", "x"}});
  Install(*store_.store, Realtime("offline", audio_worker::SPEECH_ENGINE_SHERPA_ONNX,
                                  audio_worker::SPEECH_MODEL_KIND_TRANSCRIPTION, false),
          {{"tokens.txt", "x"}});
  Install(*store_.store, Realtime("cut"), {{"tokens.txt", "xy"}});
  std::ofstream(store_.store->Folder("cut") / "tokens.txt", std::ios::trunc) << "x";
  using Edit = std::function<void(audio_worker::PartyLineTranscription&)>;
  const std::string kRealtime = "party lines need a real-time (streaming sherpa-onnx) model";
  const std::string kFloor = "the confidence floor goes from 0 to 1";
  const std::string kThreads = "threads go from 0 (automatic) to 8";
  const struct {
    Edit edit;
    std::string refusal;
  } cases[] = {
      {[](auto&) {}, ""},
      {[](auto& s) { s.set_enabled(false); s.set_model_id("-bad"); }, ""},
      {[](auto& s) { s.set_model_id(""); }, "choose a real-time speech model"},
      {[](auto& s) { s.set_model_id("missing"); }, "model missing is not installed on this core"},
      {[](auto& s) { s.set_model_id("cut"); }, "model cut can't be used: tokens.txt is 1 bytes, expected 2"},
      {[](auto& s) { s.set_model_id("whisper"); }, kRealtime},
      {[](auto& s) { s.set_model_id("kws"); }, kRealtime},
      {[](auto& s) { s.set_model_id("offline"); }, kRealtime},
      {[](auto& s) { s.set_min_confidence(1.0f); }, ""},
      {[](auto& s) { s.set_min_confidence(0.0f); }, ""},
      {[](auto& s) { s.set_min_confidence(1.01f); }, kFloor},
      {[](auto& s) { s.set_min_confidence(-0.01f); }, kFloor},
      {[](auto& s) { s.set_min_confidence(std::numeric_limits<float>::quiet_NaN()); }, kFloor},
      {[](auto& s) { s.set_threads(8); }, ""},
      {[](auto& s) { s.set_threads(9); }, kThreads},
      {[](auto& s) { s.set_threads(-1); }, kThreads},
      // The speech detector's settings are judged as a transcriber's are.
      {[](auto& s) { s.mutable_vad()->set_threshold(1.0f); }, ""},
      {[](auto& s) { s.mutable_vad()->set_threshold(1.01f); }, "the speech threshold goes from 0 to 1"},
      {[](auto& s) { s.mutable_vad()->set_threshold(-0.5f); }, "the speech threshold goes from 0 to 1"},
      {[](auto& s) { s.mutable_vad()->set_threshold(std::numeric_limits<float>::quiet_NaN()); },
       "the speech threshold goes from 0 to 1"},
      {[](auto& s) { s.mutable_vad()->set_max_segment_ms(60000); }, ""},
      {[](auto& s) { s.mutable_vad()->set_max_segment_ms(60001); }, "the longest segment goes up to 60 seconds"},
      {[](auto& s) { s.mutable_vad()->set_max_segment_ms(-1); }, "the longest segment goes up to 60 seconds"},
  };
  for (const auto& c : cases) {
    auto settings = On();
    c.edit(settings);
    EXPECT_EQ(PartyLineTranscriptionManager::Validate(settings, store_.store.get()), c.refusal) << settings.DebugString();
  }
  EXPECT_EQ(PartyLineTranscriptionManager::Validate(On(), nullptr), "model rt is not installed on this core");
}

TEST_F(PartyLineTranscriptionTest, TalkerConfigCarriesTheLinesSettings) {
  audio_worker::AudioChannel channel;
  channel.set_entity_type(audio_worker::ENTITYTYPE_INBOUND_CHANNEL);
  channel.set_session_id(31);
  const struct {
    std::string language, expected_language;
    int threads, expected_threads;
    bool vad;
  } cases[] = {{"auto", "", 0, 1, false}, {"Auto", "Auto", 1, 1, false}, {"de", "de", 3, 3, true}};
  for (const auto& c : cases) {
    auto settings = On();
    settings.set_language(c.language);
    settings.set_threads(c.threads);
    settings.add_hotwords("cue");
    settings.set_min_confidence(0.4f);
    settings.set_partial_results(true);
    settings.set_punctuation_model_id("punct");
    settings.set_save_to_disk(true);
    if (c.vad) settings.mutable_vad()->set_threshold(0.7f);
    const auto config = PartyLineTranscriptionManager::TalkerConfig(settings, kFirstId, std::string(120, 'n'), channel);
    EXPECT_EQ(config.session_id(), kFirstId);
    EXPECT_EQ(config.name(), std::string(100, 'n'));
    EXPECT_EQ(config.source_channel().session_id(), 31u);
    EXPECT_EQ(config.engine(), audio_worker::SPEECH_ENGINE_SHERPA_ONNX);
    EXPECT_EQ(config.language(), c.expected_language);
    EXPECT_TRUE(config.enabled());
    EXPECT_TRUE(config.vad().enabled() != c.vad);  // given as it was: without `enabled`
    EXPECT_FLOAT_EQ(config.vad().threshold(), c.vad ? 0.7f : 0.0f);
    EXPECT_EQ(config.advanced().threads(), c.expected_threads);
    EXPECT_EQ(config.advanced().hotwords(0), "cue");
    EXPECT_FLOAT_EQ(config.advanced().min_confidence(), 0.4f);
    EXPECT_TRUE(config.advanced().partial_results());
    EXPECT_EQ(config.advanced().punctuation_model_id(), "punct");
    EXPECT_FALSE(config.has_keywords());
    EXPECT_FALSE(config.has_output());
  }
}

// A talker keeps its transcriber through silences shorter than two minutes;
// after that, even with passes every second, it goes and a new talk starts a
// new transcriber with the next id.
TEST_F(PartyLineTranscriptionTest, TalkersKeepTheirTranscriberForTwoMinutesOfSilence) {
  auto& manager = Make();
  manager.Configure(1, On());
  const AudioChannelKey alice = Inbound(31);
  Talk(1, alice);
  Probe::Pass(manager);
  auto talkers = Probe::Talkers(manager, 1);
  ASSERT_EQ(talkers.size(), 1u);
  EXPECT_EQ(talkers[0].session_id, kFirstId);
  EXPECT_TRUE(talkers[0].talking);
  EXPECT_EQ(talkers[0].name, "Stage / Speaker 31");
  ASSERT_EQ(manager.Statuses().size(), 1u);
  EXPECT_EQ(manager.Statuses()[0].state(), audio_worker::PARTY_LINE_TRANSCRIPTION_STATE_TRANSCRIBING);
  EXPECT_EQ(manager.Statuses()[0].active_talkers(), 1);
  EXPECT_EQ(manager.Statuses()[0].core_id(), 1);

  const struct {
    std::int64_t after_ns;  // since the release
    bool talk;              // talks again at this pass
    std::uint32_t expected; // its transcriber's id, 0: gone
  } steps[] = {
      {1 * kSecond, false, kFirstId},
      {100 * kSecond, true, kFirstId},  // within 120 s: the same transcriber opens again
  };
  Release(1, alice);
  std::int64_t released = now_;
  for (const auto& step : steps) {
    now_ = released + step.after_ns;
    if (step.talk) Talk(1, alice);
    Probe::Pass(manager);
    talkers = Probe::Talkers(manager, 1);
    ASSERT_EQ(talkers.size(), 1u) << step.after_ns;
    EXPECT_EQ(talkers[0].session_id, step.expected);
    EXPECT_EQ(talkers[0].talking, step.talk);
  }
  Release(1, alice);
  released = now_;
  for (std::int64_t seconds = 1; seconds <= 120; seconds += 7) {
    now_ = released + seconds * kSecond;
    Probe::Pass(manager);
  }
  now_ = released + 120 * kSecond;
  Probe::Pass(manager);
  EXPECT_EQ(Probe::Talkers(manager, 1).size(), 1u) << "exactly 120 s of silence keeps it";
  now_ = released + 120 * kSecond + 1;
  Probe::Pass(manager);
  EXPECT_TRUE(Probe::Talkers(manager, 1).empty());
  EXPECT_EQ(manager.Statuses()[0].state(), audio_worker::PARTY_LINE_TRANSCRIPTION_STATE_READY);
  Talk(1, alice);
  Probe::Pass(manager);
  talkers = Probe::Talkers(manager, 1);
  ASSERT_EQ(talkers.size(), 1u);
  EXPECT_EQ(talkers[0].session_id, kFirstId + 1);
}

TEST_F(PartyLineTranscriptionTest, OnlyLocalTalkersGetATranscriber) {
  const AudioChannelKey flagged = Inbound(32);
  auto& manager = Make([flagged](const AudioChannelKey& key) { return key == flagged; });
  manager.Configure(1, On());
  manager.Configure(2, On());
  Talk(1, Inbound(31));
  Talk(1, flagged);
  Talk(2, Inbound(0x71000005));  // a mesh receive: another core's talker
  Probe::Pass(manager);
  const auto talkers = Probe::Talkers(manager, 1);
  ASSERT_EQ(talkers.size(), 1u);
  EXPECT_EQ(talkers[0].key, Inbound(31));
  // The hook decides alone when given; without it, the mesh bands do.
  Make();
  manager_->Configure(2, On());
  Probe::Pass(*manager_);
  EXPECT_TRUE(Probe::Talkers(*manager_, 2).empty());
  // A line without a label names its talkers "Party line / ...".
  Talk(2, Inbound(40));
  Probe::Pass(*manager_);
  ASSERT_EQ(Probe::Talkers(*manager_, 2).size(), 1u);
  EXPECT_EQ(Probe::Talkers(*manager_, 2)[0].name, "Party line / Speaker 40");
}

// A line without transcription, sent its settings again (as every change
// of a party line does) and given members, does not wake the reconcile
// thread; a transcribed line's new member does. The passes are counted by
// the member hook, which each pass asks about the transcribed line's talkers.
TEST_F(PartyLineTranscriptionTest, OnlyTranscribedLinesWakeThePass) {
  std::atomic<int> passes{0};
  auto& manager = Make([&passes](const AudioChannelKey&) {
    ++passes;
    return false;
  });
  manager.Configure(1, On());
  Talk(1, Inbound(31));
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return Probe::Talkers(manager, 1).size() == 1; },
                                        std::chrono::seconds(10)));
  const auto began = std::chrono::steady_clock::now();
  const int before = passes.load();
  for (std::uint32_t session = 100; session < 1100; ++session) {
    manager.Configure(2, audio_worker::PartyLineTranscription());
    Talk(2, Inbound(session));
    Release(2, Inbound(session));
  }
  // The marker: a join on the transcribed line is reconciled without waiting
  // for the periodic pass.
  Talk(1, Inbound(32));
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return Probe::Talkers(manager, 1).size() == 2; },
                                        std::chrono::seconds(10)));
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  // One pass a second comes anyway, the marker's, and those the talkers'
  // transcribers' status changes ask for: each asks about at most the two
  // talkers.
  EXPECT_LE(passes.load() - before, 2 * (static_cast<int>(elapsed.count()) + 4));
}

// The same settings again keep everything; a changed VAD starts every talker
// afresh; an error closes the gates and a later install clears it.
TEST_F(PartyLineTranscriptionTest, SettingsChangesAndErrors) {
  auto& manager = Make();
  manager.Configure(1, On());
  Talk(1, Inbound(31));
  Talk(1, Inbound(32));
  Probe::Pass(manager);
  ASSERT_EQ(Probe::Talkers(manager, 1).size(), 2u);
  manager.Configure(1, On());
  Probe::Pass(manager);
  EXPECT_EQ(Probe::Talkers(manager, 1)[1].session_id, kFirstId + 1);
  auto vad = On();
  vad.mutable_vad()->set_enabled(true);
  vad.mutable_vad()->set_min_silence_ms(300);
  manager.Configure(1, vad);
  Probe::Pass(manager);
  const auto again = Probe::Talkers(manager, 1);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].session_id, kFirstId + 2);
  EXPECT_EQ(again[1].session_id, kFirstId + 3);

  // A model that is not installed: the line's error, gates closed, no new talkers.
  StatusesPublished();
  manager.Configure(1, On("later"));
  Talk(1, Inbound(33));
  Probe::Pass(manager);
  EXPECT_TRUE(Probe::Talkers(manager, 1).empty());
  auto statuses = manager.Statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].state(), audio_worker::PARTY_LINE_TRANSCRIPTION_STATE_ERROR);
  EXPECT_EQ(statuses[0].error(), "model later is not installed on this core");
  Install(*store_.store, Realtime("later"), {{"tokens.txt", "x"}});
  Probe::Pass(manager);
  EXPECT_EQ(Probe::Talkers(manager, 1).size(), 3u);
  EXPECT_EQ(manager.Statuses()[0].state(), audio_worker::PARTY_LINE_TRANSCRIPTION_STATE_TRANSCRIBING);
  EXPECT_EQ(manager.Statuses()[0].active_talkers(), 3);
}

TEST_F(PartyLineTranscriptionTest, OffIsPublishedOnceAlsoForEachLineClearEnds) {
  auto& manager = Make();
  manager.Configure(1, On());
  Probe::Pass(manager);
  StatusesPublished();
  const auto only_off = [&](std::uint32_t line) {
    const auto statuses = StatusesPublished();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].party_line_id(), line);
    EXPECT_EQ(statuses[0].state(), audio_worker::PARTY_LINE_TRANSCRIPTION_STATE_OFF);
    EXPECT_EQ(statuses[0].core_id(), 1);
  };
  manager.Configure(1, audio_worker::PartyLineTranscription());
  Probe::Pass(manager);
  only_off(1);
  EXPECT_FALSE(manager.Enabled(1));
  EXPECT_FALSE(manager.Settings(1).enabled());
  manager.Forget(9);  // never configured
  only_off(9);
  // Enabled again, its status is new even though it equals the one before.
  manager.Configure(1, On());
  Probe::Pass(manager);
  const auto back = StatusesPublished();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].state(), audio_worker::PARTY_LINE_TRANSCRIPTION_STATE_READY);
  // A teardown tells the line's followers it is off, once.
  manager.Clear();
  Probe::Pass(manager);
  only_off(1);
  EXPECT_TRUE(manager.Statuses().empty());
  manager.Clear();
  EXPECT_TRUE(StatusesPublished().empty());
}

// A pass that has judged a line's status and is still stopping a talker's
// transcriber (its threads join) when the line is switched off: its status
// goes out before the line's off, not after it, so a listener's last word on
// the line is that it is off.
TEST_F(PartyLineTranscriptionTest, AStatusJudgedBeforeTheLineWentOffIsNotToldAfterIt) {
  std::atomic<bool> armed{false};
  std::atomic<bool> taken{false};
  orvex::testing::HeldCall lookup;
  // Only the first lookup once armed is held, Alice's (hers is the only
  // transcriber then): a pass of the manager's own that read the clock before
  // it was advanced may start Bob's transcriber ahead of the test's pass, and
  // the line's switching off must then be able to stop it.
  auto& manager = Make({}, [&](const AudioChannelKey&) -> AudioChannel* {
    if (armed.load() && !taken.exchange(true)) lookup.Enter();
    return nullptr;
  });
  manager.Configure(1, On());
  const AudioChannelKey alice = Inbound(31);
  const AudioChannelKey bob = Inbound(32);
  Talk(1, alice);
  Probe::Pass(manager);
  Release(1, alice);
  Probe::Pass(manager);
  ASSERT_EQ(manager.Statuses()[0].state(), audio_worker::PARTY_LINE_TRANSCRIPTION_STATE_READY);
  // Alice's capture looks for its channel every half second: held there, her
  // transcriber's stop waits.
  armed = true;
  ASSERT_TRUE(lookup.WaitInside());
  StatusesPublished();
  Advance(121 * kSecond);
  Talk(1, bob);  // this pass drops Alice and starts Bob: TRANSCRIBING
  std::thread pass([&] { Probe::Once(manager); });
  ASSERT_TRUE(orvex::testing::WaitUntil([&] {
    const auto talkers = Probe::Talkers(manager, 1);
    return talkers.size() == 1 && talkers[0].key == bob;
  }));
  manager.Configure(1, audio_worker::PartyLineTranscription());
  armed = false;
  lookup.Release();
  pass.join();
  manager_.reset();  // joins the manager's own passes
  const auto statuses = StatusesPublished();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().state(), audio_worker::PARTY_LINE_TRANSCRIPTION_STATE_OFF)
      << statuses.size() << " statuses, the last " << statuses.back().ShortDebugString();
}

TEST_F(PartyLineTranscriptionTest, TheBacklogKeepsTwoThousandAndFiveMinutes) {
  auto& manager = Make();
  std::vector<PartyLineTranscriptEvent> kept;
  manager.SetKept([&](const PartyLineTranscriptEvent& event) { kept.push_back(event); });
  for (std::uint64_t id = 1; id <= 2001; ++id) manager.Keep(1, Final(1, id, 1000, 2000));
  auto all = manager.Backlog(1, 300);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(Ids(all).front(), 2u);
  EXPECT_EQ(kept.size(), 2001u);
  manager.ClearBacklog();

  manager.Keep(1, Final(1, 1, 1000, 2000));
  Advance(301 * kSecond);
  EXPECT_EQ(manager.Backlog(1, 900).size(), 0u) << "older than 300 s is never returned";
  manager.Keep(1, Final(1, 2, 1000, 2000));
  Advance(-301 * kSecond);
  EXPECT_EQ(Ids(manager.Backlog(1, 300)), (std::vector<std::uint64_t>{2})) << "trimmed by the next Keep";
  Advance(301 * kSecond);

  const struct {
    int seconds;
    std::size_t expected;
  } windows[] = {{0, 0}, {-5, 0}, {1, 1}, {900, 1}};
  for (const auto& w : windows) EXPECT_EQ(manager.Backlog(1, w.seconds).size(), w.expected) << w.seconds;
  EXPECT_TRUE(manager.Backlog(5, 300).empty());
}

TEST_F(PartyLineTranscriptionTest, RestoreTakesAgesUpToFiveMinutes) {
  auto& manager = Make();
  // A standby restores its journal oldest first.
  const struct {
    std::int64_t age_ms;
    bool taken;
  } ages[] = {{300001, false}, {300000, true}, {-1, false}, {0, true}};
  std::uint64_t id = 0;
  std::vector<std::uint64_t> expected;
  for (const auto& a : ages) {
    manager.Restore(Final(3, ++id, 1000, 2000), a.age_ms);
    if (a.taken) expected.push_back(id);
  }
  auto partial = Final(3, 99, 1000, 2000);
  partial.mutable_segment()->mutable_segment()->set_is_final(false);
  manager.Restore(partial, 0);
  EXPECT_EQ(Ids(manager.Backlog(3, 300)), expected);
  // 200 s ago lies outside a 100 s window.
  manager.Restore(Final(3, 7, 1000, 2000), 200000);
  EXPECT_EQ(manager.Backlog(3, 100).size(), 1u);

  // Restored out of order (a journal whose clock stepped back): each entry
  // takes its place by age, and leaves when its own five minutes are up.
  for (const auto& [segment, age_ms] : {std::pair<std::uint64_t, std::int64_t>{1, 250000}, {2, 10000}, {3, 200000}})
    manager.Restore(Final(8, segment, 1000, 2000), age_ms);
  EXPECT_EQ(Ids(manager.Backlog(8, 300)), (std::vector<std::uint64_t>{1, 3, 2})) << "oldest first";
  Advance(110 * kSecond);
  manager.Keep(8, Final(8, 4, 1000, 2000));
  EXPECT_EQ(Ids(manager.BacklogSince(8, 0)), (std::vector<std::uint64_t>{2, 4}));
}

TEST_F(PartyLineTranscriptionTest, BacklogSinceJudgesTheEnd) {
  auto& manager = Make();
  manager.Keep(4, Final(4, 1, 1000, 2000));
  manager.Keep(4, Final(4, 2, 3000, 0));  // no end: judged by its start
  manager.Keep(4, Final(4, 3, 4000, 5000));
  PartyLineTranscriptEvent status;
  status.mutable_status()->set_party_line_id(4);
  manager.Keep(4, status);
  const struct {
    std::int64_t since;
    std::vector<std::uint64_t> ids;
    std::size_t statuses;
  } cases[] = {{2000, {2, 3}, 0}, {1999, {1, 2, 3}, 0}, {3000, {3}, 0}, {5000, {}, 0}, {-1, {1, 2, 3}, 1}};
  for (const auto& c : cases) {
    const auto events = manager.BacklogSince(4, c.since);
    std::vector<std::uint64_t> ids;
    std::size_t statuses = 0;
    for (const auto& event : events) {
      if (event.has_status()) {
        ++statuses;
      } else {
        ids.push_back(event.segment().segment().segment_id());
      }
    }
    EXPECT_EQ(ids, c.ids) << c.since;
    EXPECT_EQ(statuses, c.statuses) << c.since;
  }
  EXPECT_EQ(PartyLineTranscriptionManager::EndUnixMs(status), 0);
}

std::vector<fs::path> FilesUnder(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> found;
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.path().extension() == extension) found.push_back(entry.path());
  return found;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Own segments and other cores' are kept and published; the file gets each
// once: an ingested segment of this core was written when it was spoken.
TEST_F(PartyLineTranscriptionTest, SegmentsAndIngestedEventsReachBacklogListenersAndFiles) {
  auto& manager = Make();
  auto settings = On();
  settings.set_save_to_disk(true);
  settings.add_formats(audio_worker::TRANSCRIPT_FILE_FORMAT_TEXT);
  settings.set_retention_days(3);
  manager.Configure(2, settings);
  // A transcript of this line from ten days ago goes when the first file opens.
  const fs::path folder = store_.folder.path() / "transcripts" / "party-lines" / "party-line-2";
  fs::create_directories(folder);
  const fs::path old_file = folder / "party-line-2_20200101T000000Z.txt";
  std::ofstream(old_file) << "old\n";
  fs::last_write_time(old_file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 10));
  std::vector<PartyLineTranscriptEvent> kept;
  manager.SetKept([&](const PartyLineTranscriptEvent& event) { kept.push_back(event); });

  audio_worker::TranscriptSegment spoken = Final(2, 1, 1000, 2000).segment().segment();
  spoken.set_text("stand by");
  auto partial = spoken;
  partial.set_is_final(false);
  Probe::Segment(manager, 2, "Alice", partial);
  EXPECT_TRUE(manager.Backlog(2, 300).empty()) << "a partial segment is not kept";
  Probe::Segment(manager, 2, "Alice", spoken);
  auto quiet = spoken;
  quiet.set_segment_id(2);
  quiet.set_text("go");
  Probe::Segment(manager, 2, "", quiet);

  const struct {
    std::int32_t core;
    std::string text;
    bool written;
  } ingested[] = {{1, "own again", false}, {2, "from core two", true}};
  for (const auto& i : ingested) {
    auto event = Final(2, 10 + static_cast<std::uint64_t>(i.core), 5000, 6000, i.core);
    event.mutable_segment()->mutable_segment()->set_text(i.text);
    EXPECT_EQ(PartyLineTranscriptionManager::SavesIngested(event, 1), i.written);
    manager.Ingest(event);
  }
  EXPECT_EQ(manager.Backlog(2, 300).size(), 4u);
  EXPECT_EQ(kept.size(), 4u);
  {
    std::lock_guard hold(events_mutex_);
    std::size_t segments = 0;
    for (const auto& event : events_) segments += event.has_segment() ? 1 : 0;
    EXPECT_EQ(segments, 5u) << "the partial too";
    for (const auto& event : events_) {
      if (event.has_segment() && event.segment().segment().segment_id() == 1) {
        EXPECT_EQ(event.segment().speaker(), "Alice");
        EXPECT_EQ(event.segment().speaker_core_id(), 1);
        EXPECT_EQ(event.segment().segment().text(), "stand by") << "the event keeps the speaker apart";
      }
    }
  }
  EXPECT_FALSE(fs::exists(old_file));
  const auto files = FilesUnder(folder, ".txt");
  ASSERT_EQ(files.size(), 1u) << folder;
  const std::string text = Read(files[0]);
  EXPECT_NE(text.find("] Alice: stand by\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] go\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] Alice: from core two\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("own again"), std::string::npos) << text;

  // A line with a retention starts a new set each day of media time, so one
  // that runs for weeks has its first days removed in their turn.
  auto daily = On();
  daily.set_save_to_disk(true);
  daily.add_formats(audio_worker::TRANSCRIPT_FILE_FORMAT_TEXT);
  daily.set_retention_days(3);
  daily.set_language("en");
  manager.Configure(2, daily);
  const std::size_t sets = FilesUnder(folder, ".txt").size();
  auto first_day = spoken;
  first_day.set_start_media_ns(kSecond);
  first_day.set_end_media_ns(2 * kSecond);
  Probe::Segment(manager, 2, "Alice", first_day);
  auto next_day = first_day;
  next_day.set_segment_id(3);
  next_day.set_start_media_ns(kSecond + 86400 * kSecond);
  next_day.set_end_media_ns(2 * kSecond + 86400 * kSecond);
  Probe::Segment(manager, 2, "Alice", next_day);
  EXPECT_EQ(FilesUnder(folder, ".txt").size(), sets + 2) << "a set for each day";

  // A change of the settings starts a new file at the next segment; a line
  // that does not save writes nothing.
  settings.add_formats(audio_worker::TRANSCRIPT_FILE_FORMAT_SRT);
  manager.Configure(2, settings);
  Probe::Segment(manager, 2, "Bob", spoken);
  EXPECT_EQ(FilesUnder(folder, ".srt").size(), 1u);
  manager.Configure(1, On());
  Probe::Segment(manager, 1, "Bob", spoken);
  EXPECT_TRUE(FilesUnder(store_.folder.path() / "transcripts" / "party-lines" / "Stage", ".txt").empty());

  // Line 3's label gives line 1's name: its files get a folder and names of
  // their own, and neither line's retention reaches the other's.
  ASSERT_TRUE(lines_->AddPartyLine(PartyLineConfig(3, "Stage!", "", {}), {}));
  auto saved = On();
  saved.set_save_to_disk(true);
  saved.add_formats(audio_worker::TRANSCRIPT_FILE_FORMAT_TEXT);
  manager.Configure(1, saved);
  manager.Configure(3, saved);
  Probe::Segment(manager, 1, "Bob", spoken);
  Probe::Segment(manager, 3, "Carol", spoken);
  const fs::path lines = store_.folder.path() / "transcripts" / "party-lines";
  const auto first = FilesUnder(lines / "Stage", ".txt");
  const auto third = FilesUnder(lines / "Stage-3", ".txt");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(first[0].filename().string().rfind("Stage_", 0), 0u) << first[0];
  EXPECT_EQ(third[0].filename().string().rfind("Stage-3_", 0), 0u) << third[0];
  EXPECT_NE(Read(third[0]).find("] Carol: stand by\n"), std::string::npos);

  // Once line 1 no longer saves, its name is free: line 3's next files take it.
  manager.Configure(1, On());
  saved.add_formats(audio_worker::TRANSCRIPT_FILE_FORMAT_SRT);
  manager.Configure(3, saved);
  Probe::Segment(manager, 3, "Carol", spoken);
  EXPECT_EQ(FilesUnder(lines / "Stage", ".srt").size(), 1u);
  EXPECT_TRUE(FilesUnder(lines / "Stage-3", ".srt").empty());

  // Renamed while it saves, with its transcription settings as they were:
  // the next segment opens a file under the new name, headed with it, and
  // the old name is free again.
  ASSERT_TRUE(lines_->UpdatePartyLine(3, "Studio", "", {}));
  auto renamed = spoken;
  renamed.set_text("after the rename");
  Probe::Segment(manager, 3, "Carol", renamed);
  const auto studio = FilesUnder(lines / "Studio", ".txt");
  ASSERT_EQ(studio.size(), 1u) << "the renamed line writes under its new name";
  EXPECT_EQ(Read(studio[0]).rfind("# Orvex transcript: Studio (transcriber 3)\n", 0), 0u) << Read(studio[0]);
  EXPECT_NE(Read(studio[0]).find("] Carol: after the rename\n"), std::string::npos);
  for (const auto& file : FilesUnder(lines / "Stage", ".txt"))
    EXPECT_EQ(Read(file).find("after the rename"), std::string::npos) << file;
  manager.Configure(1, saved);
  Probe::Segment(manager, 1, "Bob", spoken);
  EXPECT_FALSE(fs::exists(lines / "Stage-1")) << "line 1 has its name back";
}

// The manager is destroyed while a detached stopper still waits for its
// transcriber's threads (one is loading its model): the destructor waits for
// the stopper, whose transcriber reports its stop to the manager.
TEST_F(PartyLineTranscriptionTest, TheDestructorWaitsForADetachedStopper) {
  auto held = std::make_shared<orvex::testing::HeldCall>();
  orvex::stt::SetRecognizerFactoryForTesting(
      [held](const audio_worker::SpeechModel&, const fs::path&, const orvex::stt::RecognizerOptions&, std::string*) {
        held->Enter();
        return std::make_unique<orvex::stt::testing::ScriptedRecognizer>(
            std::make_shared<orvex::stt::testing::RecognizerLog>(), true);
      });
  auto& manager = Make();
  manager.Configure(1, On());
  const auto talker = Probe::StartForAGoneTalker(manager, 1, On());
  ASSERT_TRUE(held->WaitInside());
  EXPECT_TRUE(held->Outlasts([&] { manager_.reset(); })) << "destroyed while its stopper ran";
  EXPECT_FALSE(manager_);
}

TEST(PartyLineTranscriptAttribution, TheSpeakerGoesInFront) {
  audio_worker::TranscriptSegment segment;
  segment.set_text("ready");
  EXPECT_EQ(PartyLineTranscriptionManager::Attributed(segment, "Bob").text(), "Bob: ready");
  EXPECT_EQ(PartyLineTranscriptionManager::Attributed(segment, "").text(), "ready");
  // A label with a line break cannot forge a cue of its own in a subtitle file.
  EXPECT_EQ(PartyLineTranscriptionManager::Attributed(segment, "Bob\n\n2\r\n00:00:01,000").text(),
            "Bob  2  00:00:01,000: ready");
}

}  // namespace party_line_transcription_test
