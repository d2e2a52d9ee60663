/*
 * Checks how a transcription pipeline turns voice activity events, recognizer answers and spotter
 * hits into dated segments and keyword hits. A rig builds the pipeline over scripted engines and
 * collects its output in vectors, on which the tests assert. Answers have to be scripted before
 * samples are fed, since the pipeline asks the engines during feeding. A VAD plan pairs the number
 * of samples arrived when an event is reported with the event itself, which carries its own
 * position. Expected times all come from one sample index at 16 kHz, set against a fixed media and
 * Unix reference.
 */
#include <gtest/gtest.h>

#include <limits>

#include "SpeechToText/TranscriptionPipeline.h"
#include "SpeechToText/ScriptedEngines.h"

namespace orvex::stt {
namespace {

using testing::RecognizerLog;
using testing::Said;
using testing::ScriptedRecognizer;
using testing::ScriptedSpotter;
using testing::ScriptedVad;
using testing::Start;
using testing::End;

// Media and Unix readings of the same instant, that of sample index 0. Because the two differ,
// using one clock in place of the other makes a test fail.
constexpr std::int64_t kRefMediaNs = 1'000'000'000'000;
constexpr std::int64_t kRefUnixNs = 1'700'000'000'000'000'000;

MediaTimeReference Reference() {
  MediaTimeReference reference;
  reference.clock_identity = "00-11-22-ff-fe-33-44-55:0";
  reference.clock_locked = true;
  reference.media_ns = kRefMediaNs;
  reference.unix_ns = kRefUnixNs;
  reference.sample_rate = 48000;
  return reference;
}

// One sample at 16 kHz lasts 1000000000 / 16000 = 62500 ns, so index 16000 lies one second after
// the reference. The rate of 48000 in the reference doesn't change this step.
std::int64_t Media(std::int64_t index) { return kRefMediaNs + index * 62500; }

// VAD timings stay unset, so tests that use this as it stands run with the default padding of 200
// ms, or 3200 samples. The transcriber's session 42 and the source channel's 7 differ, which shows
// up a mix-up of the two.
audio_worker::Transcriber Config() {
  audio_worker::Transcriber config;
  config.set_session_id(42);
  config.set_language("en");
  config.mutable_source_channel()->set_session_id(7);
  config.mutable_source_channel()->set_channel_index(1);
  return config;
}


// A pipeline over scripted parts; each sample's value is its stream index.
struct Rig {
  std::shared_ptr<RecognizerLog> log = std::make_shared<RecognizerLog>();
  std::shared_ptr<std::vector<std::int64_t>> flushes = std::make_shared<std::vector<std::int64_t>>();
  // Borrowed: the pipeline owns the engine, so the pointer is good only while the pipeline lives.
  // It stays null in a rig built without a recognizer.
  ScriptedRecognizer* recognizer = nullptr;
  ScriptedSpotter* spotter = nullptr;
  std::vector<audio_worker::TranscriptSegment> segments;
  std::vector<audio_worker::KeywordHit> hits;
  // Declared last and so destroyed first, while the vectors its callbacks write to still exist.
  std::unique_ptr<TranscriptionPipeline> pipeline;

  Rig(audio_worker::Transcriber config, std::vector<ScriptedVad::Planned> plan, bool with_recognizer = true,
      bool streaming = true, bool with_spotter = false) {
    SpeechRecognizerPtr owned_recognizer;
    if (with_recognizer) {
      auto made = std::make_unique<ScriptedRecognizer>(log, streaming);
      recognizer = made.get();
      owned_recognizer = std::move(made);
    }
    KeywordSpotterPtr owned_spotter;
    if (with_spotter) {
      auto made = std::make_unique<ScriptedSpotter>();
      spotter = made.get();
      owned_spotter = std::move(made);
    }
    // The callbacks capture this, so a Rig must stay where it was built; after a move they would
    // still write to the old object.
    pipeline = std::make_unique<TranscriptionPipeline>(
        std::move(config), std::move(owned_recognizer), std::make_unique<ScriptedVad>(std::move(plan), flushes),
        std::move(owned_spotter), Reference(),
        TranscriptionPipeline::Output{[this](const audio_worker::TranscriptSegment& s) { segments.push_back(s); },
                                      [this](const audio_worker::KeywordHit& h) { hits.push_back(h); }});
  }

  // Feeds the indexes from `from` up to but not including `to` in consecutive blocks, the last one
  // shorter if need be: 0 to 2500 gives 1000, 1000 and 500. Events are handled per block, so
  // expected positions can depend on the block size.
  void Feed(std::int64_t from, std::int64_t to, std::int64_t block = 1000) {
    std::vector<float> samples;
    for (std::int64_t t = from; t < to; t += block) {
      const std::int64_t n = std::min(block, to - t);
      samples.resize(static_cast<std::size_t>(n));
      // A float holds whole numbers exactly up to 2^24 = 16777216. The highest index fed in these
      // tests is below 2520000, so comparing sample values for equality is exact.
      for (std::int64_t k = 0; k < n; ++k) samples[static_cast<std::size_t>(k)] = static_cast<float>(t + k);
      pipeline->Process(t, samples.data(), samples.size());
    }
  }

  // Every sample the recognizer got, in order.
  std::vector<float> Fed() const {
    std::vector<float> all;
    for (const auto& block : log->blocks) all.insert(all.end(), block.begin(), block.end());
    return all;
  }
};

std::vector<float> Range(std::int64_t from, std::int64_t to) {
  std::vector<float> out;
  for (std::int64_t i = from; i < to; ++i) out.push_back(static_cast<float>(i));
  return out;
}

// The segment opens 3200 samples before the Start, at 20000 - 3200 = 16800. It closes at End +
// 3200 = 53200 or at what has arrived, whichever is less: with 52000 samples there it closes at
// 52000 and doesn't wait for the rest.
TEST(TranscriptionPipelineTest, PaddingIsCutToWhatArrived) {
  struct Case {
    const char* name;
    std::int64_t end_handled_at;  // samples arrived when the End is seen
    std::int64_t closed_at;
  } cases[] = {{"end padding cut to what arrived", 52000, 52000}, {"full end padding", 54000, 53200}};
  for (const Case& c : cases) {
    Rig rig(Config(), {{20000, Start(20000)}, {c.end_handled_at, End(50000)}});
    rig.recognizer->finals.push_back(Said("hello"));
    rig.Feed(0, 60000);
    ASSERT_EQ(rig.segments.size(), 1u) << c.name;
    const auto& segment = rig.segments[0];
    EXPECT_EQ(segment.start_media_ns(), Media(16800)) << c.name;
    EXPECT_EQ(segment.end_media_ns(), Media(c.closed_at)) << c.name;
    EXPECT_EQ(rig.Fed(), Range(16800, c.closed_at)) << c.name;  // each sample once, in order
    // The offset is added in nanoseconds and the sum is then cut to milliseconds: 16800 * 62500 ns
    // puts the start 1050 ms after the reference.
    EXPECT_EQ(segment.start_unix_ms(), (kRefUnixNs + 16800 * 62500) / 1000000);
    EXPECT_EQ(segment.end_unix_ms(), (kRefUnixNs + c.closed_at * 62500) / 1000000);
    EXPECT_TRUE(segment.is_final());
    EXPECT_EQ(segment.segment_id(), 1u);
    EXPECT_EQ(segment.session_id(), 42u);
    EXPECT_EQ(segment.source_channel().session_id(), 7u);
    EXPECT_EQ(segment.language(), "en");
    EXPECT_EQ(segment.clock_identity(), "00-11-22-ff-fe-33-44-55:0");
    EXPECT_TRUE(segment.clock_locked());
    EXPECT_EQ(rig.pipeline->segments(), 1);
  }
}

// The padding would reach back to 1000 - 3200 = -2200. As the stream begins at 500 and not at 0,
// the test can tell a limit at the first sample held from a limit at zero.
TEST(TranscriptionPipelineTest, StartNearTheStreamBeginningOpensAtTheHistoryStart) {
  Rig rig(Config(), {{1000, Start(1000)}, {9000, End(8000)}});
  rig.recognizer->finals.push_back(Said("early"));
  rig.Feed(500, 12000, 500);
  ASSERT_EQ(rig.segments.size(), 1u);
  EXPECT_EQ(rig.segments[0].start_media_ns(), Media(500));
  EXPECT_EQ(rig.Fed().front(), 500.0f);
}

// End and Start share index 17000, as when long speech is split. The first segment runs on to
// 20200 and the second reaches back to 13800, so 6400 samples are given to the recognizer twice.
// Those samples must still be held when the first segment closes.
TEST(TranscriptionPipelineTest, SplitSegmentsOverlapByTwiceThePadding) {
  Rig rig(Config(), {{1000, Start(1000)}, {21000, End(17000)}, {21000, Start(17000)}, {30000, End(25000)}});
  rig.recognizer->finals = {Said("first"), Said("second")};
  rig.Feed(0, 40000);
  ASSERT_EQ(rig.segments.size(), 2u);
  EXPECT_EQ(rig.segments[0].end_media_ns(), Media(17000 + 3200));
  EXPECT_EQ(rig.segments[1].start_media_ns(), Media(17000 - 3200));
  EXPECT_EQ(rig.segments[1].segment_id(), 2u);
}

// The segment opens at 5000 - 3200 = 1800. When index 100000 follows 10000, it is finished with
// its 8200 samples and the VAD is flushed at 10000, the end of the old run. The planned End isn't
// reached, so the gap alone closes the segment.
TEST(TranscriptionPipelineTest, DiscontinuityEndsTheSegmentWhereItWasFedAndRestarts) {
  Rig rig(Config(), {{5000, Start(5000)}, {200000, End(190000)}});
  rig.recognizer->finals = {Said("cut short"), Said("after the gap")};
  rig.Feed(0, 10000);
  // The next block does not follow: the open segment ends at what was fed.
  rig.Feed(100000, 101000);
  ASSERT_EQ(rig.segments.size(), 1u);
  EXPECT_EQ(rig.segments[0].end_media_ns(), Media(10000));
  EXPECT_EQ(rig.log->finished_lengths, (std::vector<std::size_t>{10000 - 1800}));
  EXPECT_EQ(*rig.flushes, (std::vector<std::int64_t>{10000}));
  EXPECT_FALSE(rig.pipeline->in_segment());
}

// An id is used up even when the confidence floor drops the answer, so "unsure" takes 1 and "sure"
// gets 2. An answer without a score isn't held against the floor, and one of white space alone
// gives no segment. The pipeline's own count covers what was put out, 2 here, not the ids used.
TEST(TranscriptionPipelineTest, ConfidenceFloorDropsSilentlyAndIdsMoveOn) {
  auto config = Config();
  config.mutable_advanced()->set_min_confidence(0.6f);
  Rig rig(config, {{1000, Start(1000)},
                   {6000, End(5000)},
                   {11000, Start(11000)},
                   {16000, End(15000)},
                   {21000, Start(21000)},
                   {26000, End(25000)},
                   {31000, Start(31000)},
                   {36000, End(35000)}});
  rig.recognizer->finals = {Said("unsure", 0.5f), Said("sure", 0.9f), Said("no score"), Said("   ")};
  rig.Feed(0, 40000);
  ASSERT_EQ(rig.segments.size(), 2u);
  EXPECT_EQ(rig.segments[0].text(), "sure");
  EXPECT_EQ(rig.segments[0].segment_id(), 2u);
  EXPECT_TRUE(rig.segments[0].has_confidence());
  EXPECT_FLOAT_EQ(rig.segments[0].confidence(), 0.9f);
  EXPECT_EQ(rig.segments[1].text(), "no score");
  EXPECT_FALSE(rig.segments[1].has_confidence());
  EXPECT_EQ(rig.segments[1].segment_id(), 3u);
  EXPECT_EQ(rig.pipeline->segments(), 2);
}

// Five partial answers give two partial segments: the first is trimmed to "hel", the second
// repeats it, the third is missing, the fourth is empty, and "hello wor" is new text. Partials and
// the final share one id, so a receiver can replace the earlier text.
TEST(TranscriptionPipelineTest, PartialsOnlyWhenTheTextChanges) {
  auto config = Config();
  config.mutable_advanced()->set_partial_results(true);
  Rig rig(config, {{1000, Start(1000)}, {30000, End(28000)}});
  rig.recognizer->partials = {Said(" hel "), Said("hel"), std::nullopt, Said(""), Said("hello wor")};
  rig.recognizer->finals.push_back(Said("hello world"));
  rig.Feed(0, 40000, 800);
  ASSERT_EQ(rig.segments.size(), 3u);
  EXPECT_FALSE(rig.segments[0].is_final());
  EXPECT_EQ(rig.segments[0].text(), "hel");
  EXPECT_EQ(rig.segments[1].text(), "hello wor");
  EXPECT_EQ(rig.segments[2].text(), "hello world");
  EXPECT_TRUE(rig.segments[2].is_final());
  for (const auto& segment : rig.segments) EXPECT_EQ(segment.segment_id(), 1u);
  // Asked at most every 3200 samples fed (200 ms).
  const std::int64_t first_partial_end = rig.segments[0].end_media_ns();
  EXPECT_GE(first_partial_end - rig.segments[0].start_media_ns(), 3200 * 62500);
  EXPECT_LE(rig.log->partials_asked, (30000 - 0) / 3200 + 1);
}

// Partial results are switched on in the config, so it is the recognizer's lack of streaming that
// keeps it from being asked at all.
TEST(TranscriptionPipelineTest, NoPartialsFromANonStreamingRecognizer) {
  auto config = Config();
  config.mutable_advanced()->set_partial_results(true);
  Rig rig(config, {{1000, Start(1000)}, {30000, End(28000)}}, true, false);
  rig.recognizer->partials = {Said("never")};
  rig.recognizer->finals.push_back(Said("done"));
  rig.Feed(0, 40000);
  EXPECT_EQ(rig.log->partials_asked, 0);
  ASSERT_EQ(rig.segments.size(), 1u);
}

// "Stand By" tolerates one edit and keeps the default debounce time. "go" is debounced for 100 s,
// longer than the audio in the tests that use this config, so a second text hit on it is held
// back. Partial results are on in either case; match_partials decides whether they are searched.
audio_worker::Transcriber WithKeywords(audio_worker::KeywordDetectionMode mode, bool match_partials) {
  auto config = Config();
  auto* keywords = config.mutable_keywords();
  keywords->set_mode(mode);
  keywords->set_match_partials(match_partials);
  auto* cue = keywords->add_keywords();
  cue->set_phrase("Stand By");
  cue->set_max_edit_distance(1);
  auto* go = keywords->add_keywords();
  go->set_phrase("go");
  go->set_debounce_ms(100000);
  config.mutable_advanced()->set_partial_results(true);
  return config;
}

// A keyword fires once within a segment, and the debounce time reaches across segments. Text hits
// are dated at their segment's start, so the two segments lie 57800 samples or about 3.6 s apart:
// past the 2 s of "Stand By" but well inside the 100 s of "go".
TEST(TranscriptionPipelineTest, AKeywordFiresOncePerSegmentAndIsDebounced) {
  Rig rig(WithKeywords(audio_worker::KEYWORD_DETECTION_MODE_BOTH, true),
          {{1000, Start(1000)}, {20000, End(18000)}, {61000, Start(61000)}, {70000, End(68000)}});
  rig.recognizer->partials = {Said("stand bye")};
  rig.recognizer->finals = {Said("stand by stand by and go"), Said("go stand by")};
  rig.Feed(0, 80000);
  ASSERT_EQ(rig.hits.size(), 3u);
  // The partial's hit; the final repeats it in the same segment and adds only "go".
  EXPECT_EQ(rig.hits[0].keyword(), "Stand By");
  EXPECT_EQ(rig.hits[0].heard(), "stand bye");
  // One edit, the extra e, against the seven letters of the phrase: 1 - 1/7 is about 0.857.
  EXPECT_FLOAT_EQ(rig.hits[0].score(), 1.0f - 1.0f / 7.0f);
  EXPECT_EQ(rig.hits[0].segment_id(), 1u);
  EXPECT_EQ(rig.hits[0].source(), audio_worker::KEYWORD_SOURCE_TRANSCRIPT);
  EXPECT_EQ(rig.hits[0].media_ns(), Media(0));
  EXPECT_EQ(rig.hits[1].keyword(), "go");
  // Second segment: "go" is inside its debounce time, "Stand By" is not (2 s default).
  EXPECT_EQ(rig.hits[2].keyword(), "Stand By");
  EXPECT_EQ(rig.hits[2].segment_id(), 2u);
  EXPECT_EQ(rig.hits[2].media_ns(), Media(61000 - 3200));
  // The 64-bit factor is needed, as 57800 * 62500 = 3612500000 doesn't fit in a 32-bit int.
  EXPECT_EQ(rig.hits[2].unix_ms(), (kRefUnixNs + (61000 - 3200) * std::int64_t{62500}) / 1000000);
  EXPECT_EQ(rig.pipeline->keyword_hits(), 3);
}

// An unset mode works like transcript matching, while a number outside the enum matches no text.
// BOTH without a recognizer gives no hits either, as there is no text to search.
TEST(TranscriptionPipelineTest, KeywordModesDecideWhetherTextIsMatched) {
  struct Case {
    audio_worker::KeywordDetectionMode mode;
    bool recognizer;
    std::size_t hits;
  } cases[] = {{audio_worker::KEYWORD_DETECTION_MODE_UNKNOWN, true, 1},
               {audio_worker::KEYWORD_DETECTION_MODE_TRANSCRIPT, true, 1},
               {audio_worker::KEYWORD_DETECTION_MODE_SPOTTER, true, 0},
               {static_cast<audio_worker::KeywordDetectionMode>(9), true, 0},
               {audio_worker::KEYWORD_DETECTION_MODE_BOTH, false, 0}};
  for (const Case& c : cases) {
    Rig rig(WithKeywords(c.mode, false), {{1000, Start(1000)}, {20000, End(18000)}}, c.recognizer);
    if (rig.recognizer) rig.recognizer->finals = {Said("go now")};
    rig.Feed(0, 30000);
    EXPECT_EQ(rig.hits.size(), c.hits) << c.mode;
  }
}

// The two hits on "go" are 200 samples or 12.5 ms apart, and both come through although the config
// debounces that word for 100 s.
TEST(TranscriptionPipelineTest, SpotterHitsAreForwardedUndebounced) {
  Rig rig(WithKeywords(audio_worker::KEYWORD_DETECTION_MODE_SPOTTER, false), {}, false, true, true);
  rig.spotter->answers = {{}, {{"go", 1.0f, 1500}, {"go", 1.0f, 1700}}};
  rig.Feed(0, 3000);
  ASSERT_EQ(rig.hits.size(), 2u);
  EXPECT_EQ(rig.hits[0].source(), audio_worker::KEYWORD_SOURCE_SPOTTER);
  EXPECT_EQ(rig.hits[0].keyword(), "go");
  EXPECT_EQ(rig.hits[0].heard(), "go");
  // 0 means that the hit belongs to no segment, as segment ids begin at 1.
  EXPECT_EQ(rig.hits[0].segment_id(), 0u);
  EXPECT_EQ(rig.hits[0].media_ns(), Media(1500));
  EXPECT_EQ(rig.hits[1].media_ns(), Media(1700));
  EXPECT_TRUE(rig.segments.empty());
}

// The language the recognizer reports replaces the configured "en". The plan holds no End, so it
// is Flush that closes the segment, at the last sample fed, and flushes the VAD at the same
// position.
TEST(TranscriptionPipelineTest, WordsLanguageAndFlush) {
  Rig rig(Config(), {{2000, Start(4000)}});
  RecognizerResult result = Said("  guten tag ", 0.75f);
  result.language = "de";
  result.translated = true;
  result.words = {{"guten", 0, 8000, 0.5f}, {"tag", 8000, 9000, 0.25f}};
  rig.recognizer->finals.push_back(result);
  rig.Feed(0, 12000);
  EXPECT_TRUE(rig.pipeline->in_segment());
  rig.pipeline->Flush();
  ASSERT_EQ(rig.segments.size(), 1u);
  const auto& segment = rig.segments[0];
  EXPECT_EQ(segment.text(), "guten tag");
  EXPECT_EQ(segment.language(), "de");
  EXPECT_TRUE(segment.translated());
  EXPECT_EQ(segment.end_media_ns(), Media(12000));
  ASSERT_EQ(segment.words_size(), 2);
  // Word positions are relative to the segment, which opened at 4000 - 3200 = 800, so a word at
  // 8000 lies at stream index 8800.
  EXPECT_EQ(segment.words(1).start_media_ns(), Media(800 + 8000));
  EXPECT_EQ(segment.words(1).end_media_ns(), Media(800 + 9000));
  EXPECT_FLOAT_EQ(segment.words(0).confidence(), 0.5f);
  EXPECT_EQ(rig.pipeline->detected_language(), "de");
  EXPECT_EQ(*rig.flushes, (std::vector<std::int64_t>{12000}));
  EXPECT_EQ(rig.pipeline->MediaNs(16000), kRefMediaNs + 1'000'000'000);
}

// 3200 + 4000 + 16000 = 23200 samples are kept. The Start arrives with the block that ends at
// 100000, before that block's trim, so the history still begins at 99000 - 23200 = 75800. The
// segment opens there and not at 10000 - 3200 = 6800.
TEST(TranscriptionPipelineTest, HistoryKeepsOnlyWhatASegmentMayNeed) {
  // Outside a segment the history holds padding + minimum speech + 1 s before
  // the newest sample (trimmed after each block), so a late Start far in the
  // past opens at the history start.
  Rig rig(Config(), {{100000, Start(10000)}, {110000, End(100000)}});
  rig.recognizer->finals.push_back(Said("late"));
  rig.Feed(0, 120000);
  ASSERT_EQ(rig.segments.size(), 1u);
  EXPECT_EQ(rig.segments[0].start_media_ns(), Media(99000 - (3200 + 4000 + 16000)));
}

// In the padding rows the segment opens one minute early, at 1540000, whether 60000 ms or far more
// is asked for. In the minimum speech rows the Start lies before the history, so the opening shows
// where the history begins: 2496000 - 979200 = 1516800.
TEST(TranscriptionPipelineTest, HistoryIsBoundedWhateverTheVadTimes) {
  // Padding and minimum speech count for at most a minute each (the longest
  // segment there is): history is kept for them, and a day's worth would grow
  // by 64 KB a second until memory runs out.
  struct Case {
    std::int32_t padding_ms;
    std::int32_t min_speech_ms;
    std::int64_t start;  // sample of the VAD's Start, handled once 2500000 arrived
    std::int64_t opens;  // where the segment opens
  };
  constexpr std::int32_t kMost = std::numeric_limits<std::int32_t>::max();
  // Before the block that ends at 2512000 the newest sample is 2496000.
  constexpr std::int64_t kNewest = 2'496'000;
  for (const Case& item : {Case{kMost, 0, 2'500'000, 2'500'000 - 960'000},
                           Case{86'400'000, 0, 2'500'000, 2'500'000 - 960'000},
                           Case{60000, 0, 2'500'000, 2'500'000 - 960'000},
                           // A late Start opens where the trimmed history begins.
                           Case{200, kMost, 500'000, kNewest - (3200 + 960'000 + 16000)},
                           Case{200, 60000, 500'000, kNewest - (3200 + 960'000 + 16000)}}) {
    auto config = Config();
    config.mutable_vad()->set_padding_ms(item.padding_ms);
    config.mutable_vad()->set_min_speech_ms(item.min_speech_ms);
    // Both events fall in the block from 2496000 to 2512000, so a single Process call opens and
    // closes the segment.
    Rig rig(config, {{2'500'000, Start(item.start)}, {2'510'000, End(2'500'000)}});
    rig.recognizer->finals.push_back(Said("far back"));
    rig.Feed(0, 2'520'000, 16000);
    ASSERT_EQ(rig.segments.size(), 1u) << item.padding_ms << " " << item.min_speech_ms;
    EXPECT_EQ(rig.segments[0].start_media_ns(), Media(item.opens)) << item.padding_ms << " " << item.min_speech_ms;
  }
}

TEST(TranscriptionPipelineTest, TrimStripsWhiteSpaceBytes) {
  EXPECT_EQ(TranscriptionPipeline::Trim(" \t\n\v\f\rhi there\r\n"), "hi there");
  EXPECT_EQ(TranscriptionPipeline::Trim(" \n "), "");
}

}  // namespace
}  // namespace orvex::stt
