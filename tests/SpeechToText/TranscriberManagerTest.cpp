// The transcriber manager: validation, the batch operations and the start
// limit (also two callers at once on one id), settings, the falling-behind
// condition, the transcript backlog with an injected wall clock, the models
// its transcribers use and mesh locations.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "events/SystemEventManager.h"
#include "mesh/MeshChannels.h"
#include "SpeechToText/SpeechModelFixtures.h"
#include "SpeechToText/TranscriberManager.h"
#include "support/CapturingLogSink.h"
#include "support/HeldCall.h"
#include "support/WaitUntil.h"

namespace transcriber_manager_test {

using orvex::stt::TranscriberManager;
using orvex::stt::testing::Install;
using orvex::stt::testing::ModelRecord;
using orvex::stt::testing::StoreFolder;
using audio_worker::AUDIO_ACTION_STATUS_FAIL;
using audio_worker::AUDIO_ACTION_STATUS_INVALID;
using audio_worker::AUDIO_ACTION_STATUS_SUCCESS;

// A config that passes validation as it stands, so a test changes just what it is about. The model
// "m" needn't be installed: most tests here add such a transcriber to an empty store and it is
// accepted.
audio_worker::Transcriber Config(std::uint32_t id, bool enabled = false) {
  audio_worker::Transcriber config;
  config.set_session_id(id);
  config.set_name("t" + std::to_string(id));
  config.mutable_source_channel()->set_entity_type(static_cast<audio_worker::EntityType>(1));
  config.mutable_source_channel()->set_session_id(7);
  config.set_engine(audio_worker::SPEECH_ENGINE_SHERPA_ONNX);
  config.set_model_id("m");
  config.set_enabled(enabled);
  return config;
}

// A manager over a store folder of its own. The callback it gives the manager captures this
// fixture's address, so a fixture must stay where it was made. The manager is declared last and so
// destroyed first, while the folder and the saved list that it may still use exist.
struct Fixture {
  StoreFolder folder;
  std::vector<audio_worker::SpeechToTextSettings> saved;
  std::unique_ptr<TranscriberManager> manager;
  explicit Fixture(audio_worker::SpeechToTextSettings settings = {}) {
    TranscriberManager::Dependencies dependencies;
    dependencies.model_store = folder.store;
    dependencies.settings_changed = [this](const audio_worker::SpeechToTextSettings& s) { saved.push_back(s); };
    manager = std::make_unique<TranscriberManager>(std::move(dependencies), settings);
  }
};

// Each row edits a valid config and gives the exact refusal, an empty one meaning accepted. Rows
// with two faults pin which check comes first: with session_id 0 and an empty name, the id is what
// gets reported. Limits are tried on both sides, such as a beam width of 8 and of 9.
TEST(TranscriberManagerTest, ValidateRefusesInItsOrder) {
  Fixture f;
  using Edit = std::function<void(audio_worker::Transcriber&)>;
  const struct {
    Edit edit;
    std::string refusal;
    std::int32_t self_core = 0;  // this core's mesh id meanwhile
  } cases[] = {
      {[](auto&) {}, ""},
      {[](auto& c) { c.set_session_id(0); c.set_name(""); }, "session_id must not be 0"},
      {[](auto& c) { c.set_name(std::string(101, 'n')); }, "a name of 1 to 100 characters is needed"},
      {[](auto& c) { c.clear_source_channel(); }, "choose the channel to transcribe"},
      {[](auto& c) { c.mutable_source_channel()->set_core_id(3); },
       "a transcriber can only listen to a channel on its own core"},
      {[](auto& c) { c.mutable_source_channel()->set_core_id(3); }, "", 3},
      {[](auto& c) { c.mutable_source_channel()->set_core_id(4); },
       "a transcriber can only listen to a channel on its own core", 3},
      {[](auto& c) { c.set_engine(audio_worker::SPEECH_ENGINE_UNKNOWN); }, "choose an engine"},
      {[](auto& c) { c.set_engine(audio_worker::SPEECH_ENGINE_KEYWORDS_ONLY); },
       "keyword spotting needs at least one keyword"},
      {[](auto& c) {
         // With keywords only and no spotter model named, the transcriber's own model_id does the
         // spotting. So a bad id there is refused as a missing spotting model, while the next row,
         // the same but with "m" left in place, passes.
         c.set_engine(audio_worker::SPEECH_ENGINE_KEYWORDS_ONLY);
         c.mutable_keywords()->add_keywords()->set_phrase("go");
         c.set_model_id("-bad");
       },
       "choose a keyword-spotting model"},
      {[](auto& c) {
         c.set_engine(audio_worker::SPEECH_ENGINE_KEYWORDS_ONLY);
         c.mutable_keywords()->add_keywords()->set_phrase("go");
       },
       ""},
      {[](auto& c) { c.set_model_id(""); }, "choose a model"},
      {[](auto& c) { c.set_language("auto"); }, "only Whisper can detect the language"},
      {[](auto& c) { c.set_language("Auto"); }, ""},
      {[](auto& c) { c.set_engine(audio_worker::SPEECH_ENGINE_WHISPER); c.set_language("auto"); }, ""},
      {[](auto& c) { c.mutable_advanced()->set_translate_to_english(true); }, "only Whisper can translate"},
      {[](auto& c) { c.mutable_advanced()->set_min_confidence(1.5f); }, "the confidence floor goes from 0 to 1"},
      {[](auto& c) { c.mutable_advanced()->set_threads(-1); }, "threads go from 0 (automatic) to 32"},
      {[](auto& c) { c.mutable_advanced()->set_threads(33); }, "threads go from 0 (automatic) to 32"},
      {[](auto& c) { c.mutable_advanced()->set_beam_size(8); }, ""},
      {[](auto& c) { c.mutable_advanced()->set_beam_size(9); }, "the beam width goes up to 8"},
      {[](auto& c) { c.mutable_advanced()->set_beam_size(-1); }, ""},
      {[](auto& c) { c.mutable_advanced()->set_hotword_boost(100); }, ""},
      {[](auto& c) { c.mutable_advanced()->set_hotword_boost(-2); }, ""},
      {[](auto& c) { c.mutable_advanced()->set_hotword_boost(100.5f); }, "the hotword boost goes up to 100"},
      {[](auto& c) { c.mutable_advanced()->set_hotword_boost(std::numeric_limits<float>::infinity()); },
       "the hotword boost goes up to 100"},
      {[](auto& c) { c.mutable_advanced()->set_hotword_boost(std::numeric_limits<float>::quiet_NaN()); },
       "the hotword boost goes up to 100"},
      {[](auto& c) { c.mutable_vad()->set_threshold(-0.1f); }, "the speech threshold goes from 0 to 1"},
      {[](auto& c) { c.mutable_vad()->set_max_segment_ms(60001); }, "the longest segment goes up to 60 seconds"},
      {[](auto& c) {
         for (int i = 0; i < 201; ++i) c.mutable_keywords()->add_keywords()->set_phrase("k");
       },
       "at most 200 keywords"},
      {[](auto& c) { c.mutable_keywords()->set_mode(audio_worker::KEYWORD_DETECTION_MODE_BOTH); },
       "choose a keyword-spotting model"},
      {[](auto& c) {
         // Both keyword rows hold an empty phrase and a sensitivity of 2. Here they are in the
         // same keyword and the phrase is reported, so within a keyword the length is checked
         // before the sensitivity.
         c.mutable_keywords()->add_keywords()->set_phrase("ok");
         auto* second = c.mutable_keywords()->add_keywords();
         second->set_phrase("");
         second->set_sensitivity(2);
       },
       "keywords need 1 to 100 characters"},
      {[](auto& c) {
         // Here the bad sensitivity is in the first keyword and the empty phrase in the second,
         // and the sensitivity is reported: keywords are checked one by one, not all phrases first
         // and then all sensitivities.
         auto* first = c.mutable_keywords()->add_keywords();
         first->set_phrase("a");
         first->set_sensitivity(2);
         c.mutable_keywords()->add_keywords()->set_phrase("");
       },
       "keyword sensitivity goes from 0 to 1"},
      {[](auto& c) {
         auto* k = c.mutable_keywords()->add_keywords();
         k->set_phrase("a");
         k->set_max_edit_distance(6);
       },
       "allowed spelling differences go from 0 to 5"},
      // Texts and lists of texts are held as every other item's are.
      {[](auto& c) { c.mutable_advanced()->add_hotwords(std::string(256, 'h')); }, ""},
      {[](auto& c) { c.mutable_advanced()->add_hotwords(std::string(257, 'h')); },
       "advanced.hotwords[0] is 257 bytes long, over the limit of 256 bytes"},
      {[](auto& c) {
         for (int i = 0; i < 65; ++i) c.mutable_advanced()->add_hotwords("h");
       },
       "advanced.hotwords has 65 entries, over the limit of 64"},
      {[](auto& c) { c.mutable_advanced()->set_initial_prompt(std::string(4096, 'p')); }, ""},
      {[](auto& c) { c.mutable_advanced()->set_initial_prompt(std::string(4097, 'p')); },
       "advanced.initial_prompt is 4097 bytes long, over the limit of 4096 bytes"},
      {[](auto& c) { c.set_language(std::string(4097, 'l')); }, "language is 4097 bytes long, over the limit of 4096 bytes"},
      {[](auto& c) { c.mutable_source_channel()->set_current_volume(std::numeric_limits<float>::quiet_NaN()); },
       "source_channel.current_volume is not a number"},
      {[](auto& c) {
         // The folder is reserved by its first part. The rows after this one show its bounds:
         // without a directory the transcriber's name is the folder and is refused alike,
         // "lines/party-lines" passes because the name comes second, and with saving off the
         // directory isn't held against the config.
         c.mutable_output()->set_save_to_disk(true);
         c.mutable_output()->set_directory("party-lines/Desk");
       },
       "the transcript folder party-lines holds the party lines' transcripts"},
      {[](auto& c) {
         c.mutable_output()->set_save_to_disk(true);
         c.set_name("party-lines");
       },
       "the transcript folder party-lines holds the party lines' transcripts"},
      {[](auto& c) {
         c.mutable_output()->set_save_to_disk(true);
         c.mutable_output()->set_directory("lines/party-lines");
       },
       ""},
      {[](auto& c) { c.mutable_output()->set_directory("party-lines/Desk"); }, ""},
      {[](auto& c) { c.mutable_output()->set_retention_days(-1); }, ""},
      {[](auto& c) {
         // The row before has the same negative retention but saves nothing, and passes: file
         // limits count once files are written.
         c.mutable_output()->set_save_to_disk(true);
         c.mutable_output()->set_retention_days(-1);
       },
       "file limits can't be negative"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // MeshChannels is one instance for the whole process, so the id is set for each row, also back
    // to 0. Otherwise the id 3 of one row would still hold in the next and change what counts as
    // this core's own channel.
    MeshChannels::Instance().SetSelf(cases[i].self_core);
    auto config = Config(4);
    cases[i].edit(config);
    EXPECT_EQ(f.manager->Validate(config), cases[i].refusal) << "case " << i;
  }

  // This core's channel named by its mesh id is kept as a local one, so the
  // stored transcriber is taken again after a restart before the mesh names this core.
  MeshChannels::Instance().SetSelf(3);
  auto own = Config(5);
  own.mutable_source_channel()->set_core_id(3);
  EXPECT_EQ(f.manager->Add({own})[0].status, AUDIO_ACTION_STATUS_SUCCESS);
  auto stored = f.manager->Configs();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].source_channel().core_id(), 0);
  // The mesh no longer names this core, as just after a start. Had the channel been stored with
  // core 3, it would now be refused as another core's, as the row with core 3 and no self_core
  // shows.
  MeshChannels::Instance().SetSelf(0);
  Fixture restarted;
  EXPECT_EQ(restarted.manager->Add(stored)[0].status, AUDIO_ACTION_STATUS_SUCCESS);
}

TEST(TranscriberManagerTest, ThreadsAndSettings) {
  Fixture f;
  const int hardware = static_cast<int>(std::thread::hardware_concurrency());
  // The expected budget leaves two hardware threads free and is at least 1. hardware_concurrency
  // may answer 0 when it doesn't know, which gives 1 as well. With 8 threads the budget is 6.
  const int automatic = hardware > 3 ? hardware - 2 : 1;
  for (int n : {0, 1, 2, 3, 50}) {
    // The budget is shared among n running transcribers, each getting 1 to 4. With a budget of 6,
    // one gets 4, two get 3 each and fifty get 1 each. max(n, 1) keeps n = 0 from dividing by
    // zero.
    EXPECT_EQ(f.manager->ThreadsFor(n), std::clamp(automatic / std::max(n, 1), 1, 4)) << n;
  }
  const struct {
    int max_running, max_threads, max_queue_ms;
    bool gpu;
    std::string refusal;
  } settings[] = {
      {0, 0, 0, false, ""},
      {-1, 0, 0, false, "running transcribers go from 0 (no limit) to 256"},
      {257, 0, 0, false, "running transcribers go from 0 (no limit) to 256"},
      {0, 257, 0, false, "threads go from 0 (automatic) to 256"},
      {0, 0, 120001, false, "the queue holds up to 120 seconds"},
      {2, 10, 120000, true, ""},
  };
  // The rows run against one manager, so each accepted one replaces the settings before it, and
  // the last row is what the checks below the loop see.
  for (const auto& c : settings) {
    audio_worker::SpeechToTextSettings s;
    s.set_max_running_transcribers(c.max_running);
    s.set_max_threads(c.max_threads);
    s.set_max_queue_ms(c.max_queue_ms);
    s.set_use_gpu(c.gpu);
    // gpu_available is for the core to report, not for a caller to set. It is sent as true here so
    // that the checks below can show it being dropped.
    s.set_gpu_available(true);
    EXPECT_EQ(f.manager->SetSettings(s), c.refusal);
  }
  // Two of the six rows are accepted, the first and the last. A refused one must not reach
  // settings_changed, or a bad value would be stored and read at the next start.
  ASSERT_EQ(f.saved.size(), 2u);
  EXPECT_EQ(f.saved.back().max_queue_ms(), 120000);
  EXPECT_FALSE(f.saved.back().use_gpu()) << "no GPU in this build";
  EXPECT_FALSE(f.saved.back().gpu_available()) << "never stored";
  const auto reported = f.manager->Settings();
  EXPECT_EQ(reported.max_threads(), 10);
  EXPECT_FALSE(reported.gpu_available());
  // The budget is now the 10 that was set, whatever the hardware. Divided and held to 1 to 4, it
  // gives 4 for one, 4 for two, 3 for three, 2 for five and 1 for eleven.
  for (int n : {1, 2, 3, 5, 11}) EXPECT_EQ(f.manager->ThreadsFor(n), std::clamp(10 / n, 1, 4)) << n;
}

// Two callers setting the settings at once: what is stored (and read at the
// next start) is what the core then shows.
TEST(TranscriberManagerTest, SettingsSetByTwoCallersAtOnceAreStoredAsTheyAreShown) {
  orvex::testing::HeldCall held;
  std::mutex mutex;
  std::vector<std::int32_t> stored;
  StoreFolder folder;
  TranscriberManager::Dependencies dependencies;
  dependencies.model_store = folder.store;
  dependencies.settings_changed = [&](const audio_worker::SpeechToTextSettings& settings) {
    // The test's own mutex is taken after this wait. Taken before it, it would hold up the second
    // caller's store by itself, and the test would no longer show how the manager orders the two.
    if (settings.max_threads() == 1) held.Enter();  // the first caller, held while it stores
    std::lock_guard hold(mutex);
    stored.push_back(settings.max_threads());
  };
  TranscriberManager manager(std::move(dependencies), {});
  const auto set = [&manager](std::int32_t threads) {
    audio_worker::SpeechToTextSettings settings;
    settings.set_max_threads(threads);
    EXPECT_EQ(manager.SetSettings(settings), "");
  };
  std::thread first([&] { set(1); });
  ASSERT_TRUE(held.WaitInside());
  // The second caller sets 2 while the first is still inside its store of 1. Whether it waits or
  // overtakes isn't checked; what counts is how the two end up.
  held.Outlasts([&] { set(2); });
  first.join();
  std::lock_guard hold(mutex);
  ASSERT_EQ(stored.size(), 2u);
  // The failure this catches is 2 being shown while 1 is stored last: the core would run with 2
  // until its next start and then come back with 1.
  EXPECT_EQ(stored.back(), manager.Settings().max_threads());
}

// Follows three transcribers through a manager that may run two. Each batch call answers with one
// result per entry, in the order given, and a refused entry doesn't stop those after it.
TEST(TranscriberManagerTest, BatchesAndTheStartLimit) {
  audio_worker::SpeechToTextSettings limit;
  limit.set_max_running_transcribers(2);
  Fixture f(limit);
  std::vector<std::pair<audio_worker::TypeOfChange, std::uint32_t>> changes;
  std::mutex mutex;
  f.manager->AddStatusListener([&](audio_worker::TypeOfChange change, const audio_worker::TranscriberStatus& status) {
    // Status can also be told from a transcriber's own thread, so the list is guarded here and
    // again where it is read at the end.
    std::lock_guard hold(mutex);
    changes.emplace_back(change, status.session_id());
  });
  // The second entry repeats an id that the first has just taken, so entries are applied one after
  // the other and a batch can clash with itself. Transcribers 1 and 2 are enabled and start at
  // once, which uses up the limit.
  auto added = f.manager->Add({Config(1, true), Config(1), Config(2, true), Config(3)});
  ASSERT_EQ(added.size(), 4u);
  EXPECT_EQ(added[0].status, AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(added[1].status, AUDIO_ACTION_STATUS_INVALID);
  EXPECT_EQ(added[1].message, "a transcriber with session_id 1 already exists");
  EXPECT_EQ(f.manager->RunningLocked(), 2);
  // Three outcomes in one call: 3 is over the limit, 1 already runs and 9 doesn't exist. The
  // refusal of 3 also stays in its status as an error, so it can be seen after the call's result
  // is gone.
  auto started = f.manager->Start({3, 1, 9});
  EXPECT_EQ(started[0].status, AUDIO_ACTION_STATUS_FAIL);
  EXPECT_EQ(started[0].message, "this core already runs 2 transcribers, the most it is set to allow");
  EXPECT_EQ(f.manager->StatusOf(3)->state(), audio_worker::TRANSCRIBER_STATE_ERROR);
  EXPECT_EQ(f.manager->StatusOf(3)->error(), started[0].message);
  EXPECT_EQ(started[1].status, AUDIO_ACTION_STATUS_SUCCESS) << "a running one starts whatever the limit";
  EXPECT_EQ(started[2].message, "no transcriber with session_id 9");

  // An identical update leaves it running; a new name restarts it.
  const auto before = f.manager->StatusOf(1);
  EXPECT_EQ(f.manager->Update({Config(1, true)})[0].status, AUDIO_ACTION_STATUS_SUCCESS);
  // This config has enabled set to false, yet the transcriber keeps running: an update goes by
  // whether it ran before, not by that flag.
  auto renamed = Config(1, false);
  renamed.set_name("renamed");
  EXPECT_EQ(f.manager->Update({renamed})[0].status, AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(f.manager->Configs()[0].name(), "renamed");
  EXPECT_EQ(f.manager->RunningLocked(), 2) << "it ran before, so it runs again";
  // Transcriber 3 is still in the error state from its refused start. Updating it clears the error
  // and leaves it stopped; it isn't started again.
  auto stopped = Config(3);
  stopped.set_name("still stopped");
  f.manager->Update({stopped});
  EXPECT_EQ(f.manager->StatusOf(3)->state(), audio_worker::TRANSCRIBER_STATE_STOPPED);
  EXPECT_EQ(f.manager->Update({Config(8)})[0].message, "no transcriber with session_id 8");

  const auto removed = f.manager->Remove({2, 7, 3});
  EXPECT_EQ(removed[0].status, AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(removed[1].status, AUDIO_ACTION_STATUS_INVALID);
  EXPECT_EQ(removed[2].status, AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_FALSE(f.manager->Has(2));
  // An empty configuration means that no transcriber should exist, so the one left, 1, is removed.
  // That is where its DESTROY in the check below comes from.
  f.manager->ApplyConfig({});
  EXPECT_TRUE(f.manager->Configs().empty());
  std::lock_guard hold(mutex);
  // Exactly one, although 1 was also restarted by its new name: a restart isn't told as the
  // transcriber going away.
  EXPECT_EQ(std::count(changes.begin(), changes.end(), std::make_pair(audio_worker::TYPEOFCHANGE_DESTROY, 1u)), 1);
  EXPECT_EQ(std::count(changes.begin(), changes.end(), std::make_pair(audio_worker::TYPEOFCHANGE_CREATE, 3u)), 1);
}

TEST(TranscriberManagerTest, ApplyConfigReconcilesAndLogsRefusals) {
  Fixture f;
  // Has to exist before ApplyConfig is called, to catch the warning that is looked for at the end.
  orvex::testing::CapturingLogSink log;
  f.manager->Add({Config(1), Config(2)});
  auto bad = Config(3);
  bad.set_model_id("");
  auto changed = Config(2);
  changed.set_name("two");
  // The list is the whole wanted state. Transcriber 1 isn't in it and goes, 2 differs and is
  // updated, and 3 is new but has no model. That refusal is logged and doesn't keep the others
  // from being applied.
  f.manager->ApplyConfig({changed, bad});
  const auto configs = f.manager->Configs();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].name(), "two");
  EXPECT_TRUE(log.has(orvex::log::LogSeverity::kWarning, "Transcriber 3 add: choose a model"));
}

TEST(TranscriberManagerTest, FallingBehindRaisesTheConditionOncePerTransition) {
  Fixture f;
  auto& events = SystemEventManager::Instance();
  audio_worker::TranscriberStatus status;
  status.set_session_id(41);
  status.set_falling_behind(true);
  // No transcriber 41 was added: the condition follows from the status alone and is keyed by its
  // session id.
  f.manager->NotifyStatus(audio_worker::TYPEOFCHANGE_UPDATE, status);
  f.manager->NotifyStatus(audio_worker::TYPEOFCHANGE_UPDATE, status);
  EXPECT_TRUE(events.IsActive("transcriber/41/behind"));
  status.set_falling_behind(false);
  // One status that has caught up ends the condition although two raised it, so repeats aren't
  // counted.
  f.manager->NotifyStatus(audio_worker::TYPEOFCHANGE_UPDATE, status);
  EXPECT_FALSE(events.IsActive("transcriber/41/behind"));
}

// Two callers at once: while one removes a transcriber, another adds one
// under the same id (here on a thread of its own, started from the status
// the first one's stop tells). The new one is not told gone, and what the
// first one still tells of itself is not told for it.
TEST(TranscriberManagerTest, OneAddedUnderTheIdOfOneBeingRemovedIsNotToldGone) {
  Fixture f;
  // It has to be running, for the removal then stops it first and tells the STOPPED status that
  // the listener waits for. The listener is added after this, so the CREATE told here isn't in its
  // list.
  ASSERT_EQ(f.manager->Add({Config(4, true)})[0].status, AUDIO_ACTION_STATUS_SUCCESS);
  std::mutex mutex;
  std::vector<audio_worker::TypeOfChange> told;
  bool added = false;
  f.manager->AddStatusListener([&](audio_worker::TypeOfChange change, const audio_worker::TranscriberStatus& status) {
    if (status.session_id() != 4) return;
    bool add = false;
    {
      // The lock ends with this block, before the other thread is started. Add tells its CREATE
      // through this same listener, which would wait for the mutex while this call waits for the
      // join.
      std::lock_guard hold(mutex);
      told.push_back(change);
      // Holds once, for the first STOPPED status. The added transcriber carries the same id and
      // may tell that state too, and a second Add would then be refused as a duplicate.
      add = !added && change == audio_worker::TYPEOFCHANGE_UPDATE &&
            status.state() == audio_worker::TRANSCRIBER_STATE_STOPPED;
      added = added || add;
    }
    // The join makes the new transcriber exist before the removal goes on. It also requires that
    // the manager holds no lock that Add needs while it calls a listener; otherwise this would
    // never return.
    if (add) std::thread([&] { EXPECT_EQ(f.manager->Add({Config(4)})[0].status, AUDIO_ACTION_STATUS_SUCCESS); }).join();
  });
  ASSERT_EQ(f.manager->Remove({4})[0].status, AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_TRUE(f.manager->Has(4));
  std::lock_guard hold(mutex);
  ASSERT_TRUE(added);
  // The id is in use again, so a DESTROY now would make a client drop the new transcriber.
  EXPECT_EQ(std::count(told.begin(), told.end(), audio_worker::TYPEOFCHANGE_DESTROY), 0);
  // CREATE being last shows that whatever the old transcriber still told of itself after the new
  // one was there was held back.
  EXPECT_EQ(told.back(), audio_worker::TYPEOFCHANGE_CREATE);
}

audio_worker::TranscriptEvent Segment(std::uint32_t session, bool final_segment, const std::string& text) {
  audio_worker::TranscriptEvent event;
  event.mutable_segment()->set_session_id(session);
  event.mutable_segment()->set_is_final(final_segment);
  event.mutable_segment()->set_text(text);
  return event;
}

std::vector<std::string> Texts(const std::vector<audio_worker::TranscriptEvent>& events) {
  std::vector<std::string> texts;
  for (const auto& e : events) texts.push_back(e.has_segment() ? e.segment().text() : e.keyword_hit().keyword());
  return texts;
}

// Time is a local variable in milliseconds, moved by hand, so ages are exact and nothing sleeps.
// The parts in turn: what is kept and for how long, restored events, the limits on the number of
// events, and a clock that steps back.
TEST(TranscriberManagerTest, TheBacklogKeepsFinalEventsOfTheLastFiveMinutes) {
  Fixture f;
  std::int64_t now = 1'000'000'000;
  f.manager->UseClocks([&now] { return now; }, {});
  std::vector<audio_worker::TranscriptEvent> kept;
  // SetKept hears just what enters the backlog, which are final segments and keyword hits. The
  // subscriber below hears partial segments and statuses as well.
  f.manager->SetKept([&kept](const audio_worker::TranscriptEvent& e) { kept.push_back(e); });
  std::vector<audio_worker::TranscriptEvent> live;
  const auto first = f.manager->Subscribe([&live](const auto& e) { live.push_back(e); }, 0, nullptr);
  const auto second = f.manager->AddStatusListener([](auto, const auto&) {});
  // Subscribers and status listeners take their ids from one counter, so an id of one kind can't
  // name a listener of the other. The Unsubscribe with this id further down relies on it.
  EXPECT_EQ(second, first + 1);

  f.manager->OnEvent(Segment(1, true, "old"));  // at -400 s
  now += 100'000;
  f.manager->OnEvent(Segment(1, true, "mid"));  // at -300 s
  now += 200'000;
  f.manager->OnEvent(Segment(1, false, "partial"));
  audio_worker::TranscriptEvent hit;
  hit.mutable_keyword_hit()->set_keyword("hit");
  f.manager->OnEvent(hit);  // at -100 s
  audio_worker::TranscriptEvent status;
  status.mutable_status()->set_session_id(1);
  f.manager->OnEvent(status);
  now += 40'000;
  f.manager->OnEvent(Segment(1, true, "recent"));  // at -60 s
  now += 60'000;
  EXPECT_EQ(live.size(), 6u) << "subscribers hear everything";
  EXPECT_EQ(Texts(kept), (std::vector<std::string>{"old", "mid", "hit", "recent"}));

  // The edges count as inside: "recent" is exactly 60 s old, "hit" 100 s and "mid" 300 s. A window
  // of 1000 s still gives five minutes, without "old" at 400 s, and zero or a negative number
  // gives nothing.
  const struct {
    std::int32_t seconds;
    std::vector<std::string> expected;
  } windows[] = {{0, {}}, {-5, {}}, {60, {"recent"}}, {100, {"hit", "recent"}},
                 {300, {"mid", "hit", "recent"}}, {1000, {"mid", "hit", "recent"}}};
  for (const auto& w : windows) {
    std::vector<audio_worker::TranscriptEvent> backlog;
    const auto id = f.manager->Subscribe([](const auto&) {}, w.seconds, &backlog);
    EXPECT_EQ(Texts(backlog), w.expected) << w.seconds;
    f.manager->Unsubscribe(id);
  }
  now += 10'000;
  audio_worker::TranscriptEvent restored = Segment(2, true, "future");
  // This stamp is 10 s ahead of the clock and is brought back to the present. The partial segment
  // two lines down is stamped with the present too, so it would appear in the 10 second window
  // below if Restore kept it.
  f.manager->Restore(restored, now + 10'000);
  f.manager->Restore(Segment(2, true, "too old"), now - 301'000);
  f.manager->Restore(Segment(2, false, "partial"), now);
  std::vector<audio_worker::TranscriptEvent> backlog;
  f.manager->Subscribe([](const auto&) {}, 10, &backlog);
  EXPECT_EQ(Texts(backlog), (std::vector<std::string>{"future"})) << "stored with the present time";
  f.manager->Unsubscribe(second);  // a status listener's id: nothing happens to it
  f.manager->ClearBacklog();
  backlog.clear();
  f.manager->Subscribe([](const auto&) {}, 300, &backlog);
  EXPECT_TRUE(backlog.empty());

  // Restored out of order (a journal whose clock stepped back): each event
  // takes its place by time, so a subscriber's backlog is oldest first.
  f.manager->Restore(Segment(3, true, "250 s ago"), now - 250'000);
  f.manager->Restore(Segment(3, true, "10 s ago"), now - 10'000);
  f.manager->Restore(Segment(3, true, "200 s ago"), now - 200'000);
  f.manager->Subscribe([](const auto&) {}, 300, &backlog);
  EXPECT_EQ(Texts(backlog), (std::vector<std::string>{"250 s ago", "200 s ago", "10 s ago"}));

  // Events faster than five minutes hold: the newest of each transcriber up
  // to its share, then the newest of all, live or restored alike.
  f.manager->ClearBacklog();
  // Groups what the backlog holds by session, so that a transcriber's share and the total can be
  // checked apart.
  const auto held = [&f] {
    std::vector<audio_worker::TranscriptEvent> events;
    f.manager->Subscribe([](const auto&) {}, 300, &events);
    std::map<std::uint32_t, std::vector<std::string>> by_session;
    for (const auto& e : events)
      by_session[e.has_segment() ? e.segment().session_id() : e.keyword_hit().session_id()].push_back(Texts({e})[0]);
    return std::make_pair(events.size(), by_session);
  };
  const auto per = TranscriberManager::kBacklogPerTranscriber;
  // One more than the share, with the texts "0" to the share's number, so "0" has to make way and
  // "1" becomes the oldest.
  for (std::size_t i = 0; i <= per; ++i) f.manager->OnEvent(Segment(4, true, std::to_string(i)));
  // One second older than everything session 4 holds, with its share already full. Ordered by time
  // it is the oldest, so it is the one to go, though it arrived last.
  f.manager->Restore(Segment(4, true, "restored late"), now - 1000);
  audio_worker::TranscriptEvent heard;
  heard.mutable_keyword_hit()->set_session_id(5);
  heard.mutable_keyword_hit()->set_keyword("cue");
  f.manager->OnEvent(heard);
  auto [count, sessions] = held();
  EXPECT_EQ(count, per + 1);
  ASSERT_EQ(sessions[4].size(), per);
  EXPECT_EQ(sessions[4].front(), "1");
  EXPECT_EQ(sessions[4].back(), std::to_string(per));
  EXPECT_EQ(sessions[5], std::vector<std::string>{"cue"});
  // The check needs the total limit to be a multiple of the share. Then these sessions fill the
  // backlog by themselves and nothing of sessions 4 and 5 can stay; with a remainder, a few older
  // events would still fit.
  const auto sharers = TranscriberManager::kBacklogEntries / per;
  for (std::uint32_t session = 10; session < 10 + sharers; ++session)
    for (std::size_t i = 0; i < per; ++i) f.manager->OnEvent(Segment(session, true, "x"));
  std::tie(count, sessions) = held();
  EXPECT_EQ(count, TranscriberManager::kBacklogEntries);
  EXPECT_TRUE(sessions[4].empty() && sessions[5].empty()) << "the oldest of all went";

  // The system clock steps back ten minutes: what was kept before stays in
  // the order it was heard and leaves with the window, not ten minutes on.
  f.manager->ClearBacklog();
  const auto window = [&f](std::int32_t seconds) {
    std::vector<audio_worker::TranscriptEvent> events;
    f.manager->Subscribe([](const auto&) {}, seconds, &events);
    return Texts(events);
  };
  f.manager->OnEvent(Segment(6, true, "before the step"));
  // From here "before the step" has a stamp 600 s in the future. Going by that stamp alone, it
  // would sort after what is said next and stay ten minutes too long.
  now -= 600'000;
  f.manager->OnEvent(Segment(6, true, "after the step"));
  EXPECT_EQ(window(300), (std::vector<std::string>{"before the step", "after the step"}));
  // Both events now count as 200 s old, as the earlier one ages from the moment of the step. The
  // next 101 s take them to 301 s, just past the window, so "later" is left alone.
  now += 200'000;
  EXPECT_TRUE(window(10).empty()) << "both were said 200 s ago";
  now += 101'000;
  f.manager->OnEvent(Segment(6, true, "later"));
  EXPECT_EQ(window(300), std::vector<std::string>{"later"});
}

// A transcriber's thread is inside a listener while the listener is removed
// on another: the removal returns only after the call did, for the stream
// writer behind the listener is freed right after it. Every kind of listener.
TEST(TranscriberManagerTest, RemovingAListenerWaitsForItsCallUnderWay) {
  // How to add, remove and call one kind of listener, so that one test body covers them all.
  struct Kind {
    const char* name;
    std::function<std::uint64_t(TranscriberManager&, std::function<void()>)> add;
    std::function<void(TranscriberManager&, std::uint64_t)> remove;
    std::function<void(TranscriberManager&)> feed;
  };
  const Kind kinds[] = {
      {"transcript subscriber",
       [](TranscriberManager& m, std::function<void()> f) {
         return m.Subscribe([f](const auto&) { f(); }, 0, nullptr);
       },
       [](TranscriberManager& m, std::uint64_t id) { m.Unsubscribe(id); },
       [](TranscriberManager& m) { m.OnEvent(Segment(1, false, "partial")); }},
      {"status listener",
       [](TranscriberManager& m, std::function<void()> f) {
         return m.AddStatusListener([f](auto, const auto&) { f(); });
       },
       [](TranscriberManager& m, std::uint64_t id) { m.RemoveStatusListener(id); },
       [](TranscriberManager& m) {
         audio_worker::TranscriberStatus status;
         status.set_session_id(1);
         m.NotifyStatus(audio_worker::TYPEOFCHANGE_UPDATE, status);
       }},
      {"keyword listener",
       [](TranscriberManager& m, std::function<void()> f) {
         return m.AddKeywordListener([f](const auto&) { f(); });
       },
       [](TranscriberManager& m, std::uint64_t id) { m.RemoveKeywordListener(id); },
       [](TranscriberManager& m) { m.OnKeyword(audio_worker::KeywordHit()); }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    Fixture f;
    // Shared with the listener, which keeps its own reference, so the held call can't lose the
    // object it is blocked in.
    auto held = std::make_shared<orvex::testing::HeldCall>();
    // Takes the place of the stream writer. A listener call that runs on after the removal would
    // write to freed memory, which a memory checker reports.
    auto* written = new int(0);  // freed once the listener is removed
    std::atomic<int> calls{0};
    const auto id = kind.add(*f.manager, [held, written, &calls] {
      // Just the first call is held. A later one, which must not happen, would run straight
      // through and be counted instead of hanging the test.
      if (calls++ == 0) held->Enter();
      ++*written;
    });
    std::thread transcriber([&] { kind.feed(*f.manager); });
    ASSERT_TRUE(held->WaitInside());
    // The removal runs while the listener's call is held, and the result says whether it returned
    // only after that call had ended. Freeing the memory right behind the removal is what a caller
    // does that relies on this.
    EXPECT_TRUE(held->Outlasts([&] {
      kind.remove(*f.manager, id);
      delete written;
    })) << "removed while its call ran";
    transcriber.join();
    // Fed once more after the removal: the count staying at 1 shows that the listener is really
    // gone, not just finished with its first call.
    kind.feed(*f.manager);
    EXPECT_EQ(calls.load(), 1);
  }
}

TEST(TranscriberManagerTest, MeshLocations) {
  const struct {
    std::string location;
    bool valid;
    int core;
    std::string model, file;
  } cases[] = {
      {"mesh://12/base-en/encoder/model.onnx", true, 12, "base-en", "encoder/model.onnx"},
      {"mesh://12//file.bin", true, 12, "", "file.bin"},
      {"mesh://12/base-en", false, 0, "", ""},
      {"mesh://x1/m/f", false, 0, "", ""},
      {"mesh:///m/f", false, 0, "", ""},
      {"mesh://12/m/", false, 0, "", ""},
      {"mesh://", false, 0, "", ""},
      {"mesh://99999999999/m/f", false, 0, "", ""},
      {"https://host/m/f", false, 0, "", ""},
  };
  for (const auto& c : cases) {
    int core = 0;
    std::string model, file;
    EXPECT_EQ(TranscriberManager::ParseMeshUrl(c.location, &core, &model, &file), c.valid) << c.location;
    // For a refused location just the answer is checked, not what the out parameters hold then.
    if (!c.valid) continue;
    EXPECT_EQ(core, c.core);
    EXPECT_EQ(model, c.model);
    EXPECT_EQ(file, c.file);
  }
  Fixture f;
  std::string error;
  EXPECT_EQ(f.manager->DownloadFromMesh(3, "m", false, {}, &error), "");
  EXPECT_EQ(error, "this core isn't part of a mesh, so it can't copy models from another core");
  // This core still isn't in a mesh, yet the id is what gets reported, so it is checked first. An
  // id such as "../m" would otherwise name a path outside the model's folder.
  EXPECT_EQ(f.manager->DownloadFromMesh(3, "../m", false, {}, &error), "");
  EXPECT_EQ(error, "invalid model id");
  // Fetch returns the refusal itself, whereas DownloadFromMesh returns an empty string and puts
  // the refusal in its error parameter.
  EXPECT_EQ(f.manager->Fetch("mesh://3/m/f", f.folder.folder.path() / "f", [](long long, long long) { return true; }),
            "this core isn't part of a mesh, so it can't copy models from another core");
}

TEST(TranscriberManagerTest, ModelsKnowTheirUsers) {
  auto keywords_only = Config(5);
  keywords_only.set_engine(audio_worker::SPEECH_ENGINE_KEYWORDS_ONLY);
  // For keywords only, a named spotter model takes the place of model_id, and "m" isn't used at
  // all. Once the spotter is cleared, "m" is used again.
  keywords_only.mutable_keywords()->set_spotter_model_id("spot");
  EXPECT_EQ(TranscriberManager::ModelsUsed(keywords_only), (std::vector<std::string>{"spot"}));
  keywords_only.mutable_keywords()->clear_spotter_model_id();
  EXPECT_EQ(TranscriberManager::ModelsUsed(keywords_only), (std::vector<std::string>{"m"}));
  auto full = Config(6);
  full.mutable_keywords()->set_spotter_model_id("m");
  full.mutable_advanced()->set_punctuation_model_id("p");
  // The order is transcription, spotter, punctuation, and a model in two roles is listed twice, so
  // a caller that counts users must not count entries of this list.
  EXPECT_EQ(TranscriberManager::ModelsUsed(full), (std::vector<std::string>{"m", "m", "p"}));

  Fixture f;
  Install(*f.folder.store, ModelRecord("m", audio_worker::SPEECH_ENGINE_WHISPER, audio_worker::SPEECH_MODEL_KIND_TRANSCRIPTION),
          {{"ggml.bin", "lmgg"}});
  Install(*f.folder.store,
          ModelRecord("spot", audio_worker::SPEECH_ENGINE_KEYWORDS_ONLY, audio_worker::SPEECH_MODEL_KIND_KEYWORD_SPOTTING),
          {{"tokens.txt", "x"}});
  // Added with the higher id first, to show that users are listed by session id and not in the
  // order they were added.
  auto later = Config(9);
  later.set_name("later");
  auto earlier = Config(2);
  earlier.set_name("earlier");
  f.manager->Add({later, earlier});
  const auto models = f.manager->Models();
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].used_by_size(), 2);
  EXPECT_EQ(models[0].used_by(0), 2u);
  EXPECT_EQ(models[0].state(), audio_worker::SPEECH_MODEL_STATE_INCOMPATIBLE) << "no whisper library loaded here";
  EXPECT_EQ(models[0].error(), "this core was built without Whisper");
  EXPECT_EQ(models[1].state(), audio_worker::SPEECH_MODEL_STATE_READY) << "spotting models keep their state";
  // The refusal names the first user in that order, 2, by its name. "spot" has no user here and so
  // can be deleted.
  EXPECT_EQ(f.manager->DeleteModel("m").message, "m is used by transcriber earlier");
  EXPECT_EQ(f.manager->DeleteModel("absent").message, "no model called absent");
  EXPECT_EQ(f.manager->DeleteModel("spot").status, AUDIO_ACTION_STATUS_SUCCESS);
}

}  // namespace transcriber_manager_test
