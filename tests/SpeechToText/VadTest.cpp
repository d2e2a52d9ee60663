/*
 * Checks how three voice activity detectors turn blocks of samples into Start and End events at
 * stream indexes. One judges 30 ms frames by their level, one cuts fixed chunks whatever the
 * content, and one wraps a speech library, replaced here by a function table over a small counter.
 * The tests feed blocks and take the pending events, and taking empties the queue. Flush ends a
 * stream, after which a later feed may begin at a new index.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "SpeechToText/EnergyVad.h"
#include "SpeechToText/FixedChunkVad.h"
#include "SpeechToText/ScriptedEngines.h"
#include "SpeechToText/SherpaOnnxApi.h"
#include "SpeechToText/SileroVad.h"

namespace orvex::stt {
namespace {

constexpr std::int64_t kFrame = 480;  // 30 ms at 16 kHz

// A -30 dBFS constant (mean square 0.001) or silence, frame by frame.
std::vector<float> Frames(const std::string& pattern) {
  std::vector<float> samples;
  // A character other than L gives a silent frame; the q in the patterns has no meaning of its
  // own.
  for (char c : pattern) samples.insert(samples.end(), kFrame, c == 'L' ? std::sqrt(0.001f) : 0.0f);
  return samples;
}

struct Fed {
  std::vector<VadEvent> events;
  std::vector<std::int64_t> after;  // samples fed when each event appeared
};

// Feeds in blocks of `block` samples from index 0, noting when events appear.
Fed FeedAll(IVoiceActivityDetector& vad, const std::vector<float>& samples, std::size_t block) {
  Fed fed;
  for (std::size_t at = 0; at < samples.size(); at += block) {
    const std::size_t n = std::min(block, samples.size() - at);
    vad.Feed(static_cast<std::int64_t>(at), samples.data() + at, n);
    for (const VadEvent& event : vad.Take()) {
      fed.events.push_back(event);
      // This is the end of the block just fed, so the moment an event appears is known only to the
      // nearest block.
      fed.after.push_back(static_cast<std::int64_t>(at + n));
    }
  }
  return fed;
}

using testing::End;
using testing::Start;

// From 0.25 to 1 the level follows -60 + 40 * threshold. 2 is treated as 1, but zero, negative
// values and NaN give the -40 of threshold 0.5. NaN needs its own thought in such a check, because
// ordered comparisons with it are false.
TEST(EnergyVadTest, ThresholdMapsToLevels) {
  struct Case {
    float threshold;
    float db;
  } cases[] = {{0.5f, -40}, {1.0f, -20}, {0.0f, -40}, {-3.0f, -40}, {2.0f, -20}, {NAN, -40}, {0.25f, -50}};
  for (const Case& c : cases) EXPECT_FLOAT_EQ(EnergyVad::ThresholdDb(c.threshold), c.db) << c.threshold;
}

// Eight voiced frames make 3840 samples, short of 4000; the ninth makes 4320. Events are dated
// back: the Start to the first voiced frame, and the End to 5760, where the last voiced frame
// stops, though it is reported 17 frames later.
TEST(EnergyVadTest, OpensAfterNineFramesAndClosesAfterSeventeenQuietOnes) {
  EnergyVad vad(VadOptions{}, 16000);
  // 9 voiced frames are the first run of at least 250 ms (4000 samples).
  const std::string pattern = std::string(12, 'L') + std::string(20, 'q');
  const Fed fed = FeedAll(vad, Frames(pattern), 160);
  ASSERT_EQ(fed.events, (std::vector<VadEvent>{Start(0), End(12 * kFrame)}));
  EXPECT_EQ(fed.after[0], 9 * kFrame);
  // 17 quiet frames (8160 >= 8000 samples) close it at the last voiced frame.
  EXPECT_EQ(fed.after[1], (12 + 17) * kFrame);
  EXPECT_FALSE(vad.InSpeech());
}

// Blocks of 700 samples don't line up with 480-sample frames, so the detector has to carry a
// remainder from one Feed to the next. In the last row 16 quiet frames make 7680 samples, 320
// short of closing the speech.
TEST(EnergyVadTest, OpeningRunMustBeUnbroken) {
  struct Case {
    const char* name;
    std::string pattern;
    std::vector<VadEvent> events;
  } cases[] = {
      {"one quiet frame resets the run", std::string(8, 'L') + "q" + std::string(8, 'L'), {}},
      {"a run after the break opens at its first frame", "qq" + std::string(9, 'L'), {Start(2 * kFrame)}},
      {"a short quiet gap inside speech does not close it",
       std::string(9, 'L') + std::string(16, 'q') + std::string(3, 'L'),
       {Start(0)}},
  };
  for (const Case& c : cases) {
    EnergyVad vad(VadOptions{}, 16000);
    EXPECT_EQ(FeedAll(vad, Frames(c.pattern), 700).events, c.events) << c.name;
  }
}

// 667 frames are 320160 samples. End and Start share index 240000, so no audio is lost between the
// two, and the 80160 samples left stay under the limit, with speech still open.
TEST(EnergyVadTest, LongSpeechIsSplitWithoutAGapOnce) {
  EnergyVad vad(VadOptions{}, 16000);
  // 20 s of speech from index 0: one split at 240000 samples (500 frames).
  const Fed fed = FeedAll(vad, Frames(std::string(667, 'L')), 1600);
  EXPECT_EQ(fed.events, (std::vector<VadEvent>{Start(0), End(240000), Start(240000)}));
  EXPECT_TRUE(vad.InSpeech());
}

// The pending 479 samples are one short of a frame and are not judged, loud as they are. The End
// therefore falls at 4800, after the last whole frame, and not at the flushed position 5279.
TEST(EnergyVadTest, FlushEndsSpeechOnceAndDropsAPartialFrame) {
  EnergyVad vad(VadOptions{}, 16000);
  std::vector<float> samples = Frames(std::string(10, 'L'));
  samples.insert(samples.end(), 479, 0.5f);  // a partial frame, pending
  vad.Feed(0, samples.data(), samples.size());
  EXPECT_EQ(vad.Take(), (std::vector<VadEvent>{Start(0)}));
  vad.Flush(static_cast<std::int64_t>(samples.size()));
  EXPECT_EQ(vad.Take(), (std::vector<VadEvent>{End(10 * kFrame)}));
  EXPECT_TRUE(vad.Take().empty());  // taken once only
  vad.Flush(20000);
  EXPECT_TRUE(vad.Take().empty());  // out of speech: nothing
  // The dropped partial frame does not join the next stream's first frame.
  const std::vector<float> loud = Frames(std::string(9, 'L'));
  vad.Feed(30000, loud.data(), loud.size());
  EXPECT_EQ(vad.Take(), (std::vector<VadEvent>{Start(30000)}));
}

// Zero and negative times fall back to the defaults instead of meaning no minimum or an instant
// split: it still takes 9 voiced frames to open and 17 quiet ones to close.
TEST(EnergyVadTest, OptionsBelowOneUseTheDefaults) {
  VadOptions options;
  options.min_speech_ms = 0;
  options.min_silence_ms = -1;
  options.max_segment_ms = 0;
  EnergyVad vad(options, 16000);
  const Fed fed = FeedAll(vad, Frames(std::string(9, 'L') + std::string(17, 'q')), 480);
  EXPECT_EQ(fed.events, (std::vector<VadEvent>{Start(0), End(9 * kFrame)}));
}

// At a grid line one chunk ends and the next begins in the same Take, so from the first sample
// until Flush a chunk is open.
TEST(FixedChunkVadTest, CutsOnAGridFromTheFirstSample) {
  VadOptions options;
  options.max_segment_ms = 500;  // 8000 samples
  FixedChunkVad vad(options, 16000);
  const std::vector<float> block(160, 0.1f);
  std::vector<std::pair<std::int64_t, std::vector<VadEvent>>> seen;
  for (int i = 0; i < 100; ++i) {
    vad.Feed(i * 160, block.data(), block.size());
    if (auto events = vad.Take(); !events.empty()) seen.emplace_back((i + 1) * 160, events);
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::pair<std::int64_t, std::vector<VadEvent>>{160, {Start(0)}}));
  EXPECT_EQ(seen[1], (std::pair<std::int64_t, std::vector<VadEvent>>{8000, {End(8000), Start(8000)}}));
  EXPECT_EQ(seen[2], (std::pair<std::int64_t, std::vector<VadEvent>>{16000, {End(16000), Start(16000)}}));
  vad.Flush(16000);
  // The chunk opened at 16000 has no samples yet, so it ends where it began.
  EXPECT_EQ(vad.Take(), (std::vector<VadEvent>{End(16000)}));
  EXPECT_FALSE(vad.InSpeech());
  // A new stream starts its own grid, whatever the block sizes.
  const std::vector<float> big(20000, 0.1f);
  vad.Feed(50000, big.data(), big.size());
  // One block of 20000 samples crosses two grid lines, and both cuts are reported. The last 4000
  // samples belong to the chunk opened at 66000.
  EXPECT_EQ(vad.Take(), (std::vector<VadEvent>{Start(50000), End(58000), Start(58000), End(66000), Start(66000)}));
  vad.Feed(70000, big.data(), 0);
  EXPECT_TRUE(vad.Take().empty());
}

TEST(FixedChunkVadTest, DefaultChunkIsFifteenSeconds) {
  VadOptions options;
  options.max_segment_ms = 0;
  FixedChunkVad vad(options, 16000);
  const std::vector<float> samples(240000, 0.0f);
  // One sample short of 15 s * 16000 = 240000, so the cut has to come with the next single sample.
  vad.Feed(0, samples.data(), samples.size() - 1);
  EXPECT_EQ(vad.Take(), (std::vector<VadEvent>{Start(0)}));
  vad.Feed(239999, samples.data(), 1);
  EXPECT_EQ(vad.Take(), (std::vector<VadEvent>{End(240000), Start(240000)}));
}

// sherpa-onnx's voice activity detector as its C interface shows it: the
// samples since its last reset counted in 32 bits, a segment's start among
// them as an int32, speech where the samples fed are 1.
struct CountingDetector {
  std::int64_t since_reset = 0;
  // The highest count reached. Reset leaves it alone, so it covers the whole run and not just the
  // stretch since the last reset.
  std::int64_t most = 0;
  std::int64_t start = -1;
  std::deque<SherpaOnnxSpeechSegment> segments;

  // The library's handle is an opaque pointer; here it is the address of this struct, and Handle
  // makes the reverse cast. The lambdas in the table have no captures, as they must become plain
  // function pointers, so they find their state this way.
  static CountingDetector& Of(const SherpaOnnxVoiceActivityDetector* detector) {
    return *reinterpret_cast<CountingDetector*>(const_cast<SherpaOnnxVoiceActivityDetector*>(detector));
  }
  const SherpaOnnxVoiceActivityDetector* Handle() { return reinterpret_cast<SherpaOnnxVoiceActivityDetector*>(this); }
  void Close() {
    segments.push_back({static_cast<std::int32_t>(start), nullptr, static_cast<std::int32_t>(since_reset - start)});
    start = -1;
  }
};

SherpaOnnxLibrary CountingLibrary() {
  // Entries not filled in below stay null, so the detector under test can call only the functions
  // set here.
  SherpaOnnxLibrary api{};
  api.DestroyVoiceActivityDetector = [](const SherpaOnnxVoiceActivityDetector*) {};
  api.VoiceActivityDetectorAcceptWaveform = [](const SherpaOnnxVoiceActivityDetector* d, const float* s, int32_t n) {
    CountingDetector& vad = CountingDetector::Of(d);
    // The first sample speaks for the whole block, so a block must be all speech or all quiet.
    // Closing before the count moves on puts the segment's end at the start of the quiet block.
    if (s[0] <= 0.5f && vad.start != -1) vad.Close();
    if (s[0] > 0.5f && vad.start == -1) vad.start = vad.since_reset;
    vad.since_reset += n;
    vad.most = std::max(vad.most, vad.since_reset);
  };
  api.VoiceActivityDetectorDetected = [](const SherpaOnnxVoiceActivityDetector* d) -> int32_t {
    return CountingDetector::Of(d).start != -1;
  };
  api.VoiceActivityDetectorEmpty = [](const SherpaOnnxVoiceActivityDetector* d) -> int32_t {
    return CountingDetector::Of(d).segments.empty();
  };
  api.VoiceActivityDetectorFront = [](const SherpaOnnxVoiceActivityDetector* d) -> const SherpaOnnxSpeechSegment* {
    // A heap copy, which outlives the Pop; the caller gives it back through DestroySpeechSegment.
    return new SherpaOnnxSpeechSegment(CountingDetector::Of(d).segments.front());
  };
  api.DestroySpeechSegment = [](const SherpaOnnxSpeechSegment* segment) { delete segment; };
  api.VoiceActivityDetectorPop = [](const SherpaOnnxVoiceActivityDetector* d) {
    CountingDetector::Of(d).segments.pop_front();
  };
  api.VoiceActivityDetectorFlush = [](const SherpaOnnxVoiceActivityDetector* d) {
    CountingDetector& vad = CountingDetector::Of(d);
    if (vad.start != -1) vad.Close();
  };
  api.VoiceActivityDetectorReset = [](const SherpaOnnxVoiceActivityDetector* d) {
    CountingDetector& vad = CountingDetector::Of(d);
    vad.since_reset = 0;
    vad.start = -1;
    vad.segments.clear();
  };
  return api;
}

// A transcriber fed without a break for more than 37 hours: the library's
// count never passes 2^31 and the segments keep their dates.
TEST(SileroVadTest, AFeedWithoutABreakNeverRunsOutTheLibrarysCount) {
  constexpr std::int64_t kBlock = std::int64_t{1} << 20;
  // Counted in blocks, not hours: 2304000000 / 1048576 = 2197, rounded down. 2^31 samples are 2048
  // blocks, so in both rows speech ends after the point where a count without resets would pass
  // the limit.
  constexpr std::int64_t kHours40 = 16000LL * 3600 * 40 / kBlock;
  constexpr std::int64_t kLookBack = 4000;
  const std::vector<float> speech(kBlock, 1.0f);
  const std::vector<float> quiet(kBlock, 0.0f);
  struct Row {
    const char* what;
    std::int64_t speech_from;  // blocks
    std::int64_t speech_to;
  };
  for (const Row& row : {Row{"speech after 39 hours of silence", kHours40 - 60, kHours40 - 50},
                         Row{"speech held for 39 hours", 0, kHours40 - 50}}) {
    SCOPED_TRACE(row.what);
    const SherpaOnnxLibrary api = CountingLibrary();
    CountingDetector library;
    SileroVad vad(api, library.Handle(), kLookBack);
    std::vector<VadEvent> events;
    for (std::int64_t block = 0; block < kHours40; ++block) {
      const bool talking = block >= row.speech_from && block < row.speech_to;
      vad.Feed(block * kBlock, (talking ? speech : quiet).data(), kBlock);
      for (const VadEvent& event : vad.Take()) events.push_back(event);
    }
    EXPECT_LE(library.most, std::numeric_limits<std::int32_t>::max());
    ASSERT_GE(events.size(), 2u);
    // Speech shows only once its first block is in, so the Start is that block's end less the
    // look-back: 1048576 - 4000 = 1044576 in the second row.
    EXPECT_EQ(events.front(), Start(std::max<std::int64_t>((row.speech_from + 1) * kBlock - kLookBack, 0)));
    EXPECT_EQ(events.back(), End(row.speech_to * kBlock));
    // The number of events is left open, but each Start must be followed by its End before the
    // next one.
    for (std::size_t i = 0; i < events.size(); ++i)
      EXPECT_EQ(events[i].kind, i % 2 == 0 ? VadEventKind::Start : VadEventKind::End) << i;
  }
}

}  // namespace
}  // namespace orvex::stt
