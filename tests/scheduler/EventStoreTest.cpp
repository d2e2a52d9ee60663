#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "scheduler/EventStore.h"
#include "scheduler/SchedulerTestEvents.h"
#include "support/CapturingLogSink.h"
#include "support/TempFolder.h"

namespace {

using orvex::EventConfig;
using orvex::EventStore;
using orvex::testing::CapturingLogSink;
using orvex::testing::EventRequest;
using orvex::testing::TempFolder;
namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'000'000'000;

// An event live from kNow - 10 s for 60 s.
EventConfig Live(const std::string& id) { return EventConfig(EventRequest(id, kNow, kNow - 10000, 60), kNow); }

void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class EventStoreTest : public ::testing::Test {
 protected:
  TempFolder temp_;
  fs::path folder_ = temp_.path() / "events";
  EventStore store_{folder_};
  CapturingLogSink log_;
};

TEST_F(EventStoreTest, SavesCompactFilesAtomically) {
  EventConfig event = Live("abc");
  ASSERT_TRUE(store_.save(event));
  event.eventName = "second";
  ASSERT_TRUE(store_.save(event));
  EXPECT_EQ(orvex::testing::ReadWholeFile(store_.pathFor("abc").string()), event.toJson().dump());
  EXPECT_FALSE(fs::exists(store_.pathFor("abc").string() + ".tmp"));
  for (const char* bad : {"a/b", ""}) {
    EventConfig unusable = event;
    unusable.eventId = bad;
    EXPECT_FALSE(store_.save(unusable));
    EXPECT_FALSE(store_.remove(bad));
  }
  EXPECT_TRUE(log_.any("refusing to save an event with an unusable id"));
  EXPECT_TRUE(log_.any("refusing to remove an event with an unusable id"));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
  EXPECT_TRUE(store_.remove("abc"));
  EXPECT_FALSE(store_.remove("abc"));
}

TEST_F(EventStoreTest, AFailedSaveKeepsTheOldFile) {
  EventConfig event = Live("keep");
  ASSERT_TRUE(store_.save(event));
  // Something that is no file holds the temporary file's name.
  const fs::path blocker = store_.pathFor("keep").string() + ".tmp";
  fs::create_directories(blocker / "inside");
  event.eventName = "lost";
  EXPECT_FALSE(store_.save(event));
  EXPECT_TRUE(log_.any("could not open " + store_.pathFor("keep").string() + ".tmp for write"));
  EXPECT_EQ(EventConfig(nlohmann::json::parse(orvex::testing::ReadWholeFile(store_.pathFor("keep").string())))
                .eventName,
            "Show keep");
}

TEST_F(EventStoreTest, LoadsMatchingFilesAndDiscardsBrokenOnes) {
  EXPECT_TRUE(store_.loadForStartup(kNow).empty());
  EXPECT_TRUE(log_.any("0 event(s) recovered from " + folder_.string()));
  ASSERT_TRUE(store_.ensureDirectory());
  WriteFile(store_.pathFor("abc"), Live("abc").toJson().dump());
  WriteFile(store_.pathFor("xyzfile"), Live("xyz").toJson().dump());
  WriteFile(store_.pathFor("array"), "[1,2]");
  WriteFile(store_.pathFor("broken"), "{\"eventId\":");
  WriteFile(store_.pathFor("empty"), "");
  WriteFile(folder_ / "left.json.tmp", "{}");
  WriteFile(folder_ / "upper.JSON", "{}");
  fs::create_directory(folder_ / "sub.json");
  const auto events = store_.loadAll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].eventId, "abc");
  EXPECT_TRUE(log_.any("xyzfile.json holds event id 'xyz', discarding it"));
  for (const char* name : {"array.json", "broken.json", "empty.json"})
    EXPECT_TRUE(log_.any(std::string(name) + " is not readable JSON, discarding it")) << name;
  for (const char* gone : {"xyzfile.json", "array.json", "broken.json", "empty.json"})
    EXPECT_FALSE(fs::exists(folder_ / gone)) << gone;
  for (const char* kept : {"left.json.tmp", "upper.JSON", "sub.json", "abc.json"})
    EXPECT_TRUE(fs::exists(folder_ / kept)) << kept;
}

TEST_F(EventStoreTest, RecoveryCountsRestartsAndCrashes) {
  struct Case {
    const char* id;
    bool load_in_progress;
    int crashes_before;
    int crashes_after;
    bool failed;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"clean", false, 0, 0, false, ""},
      {"once", true, 0, 1, false, ""},
      {"twice", true, 1, 2, true, "the core did not survive loading this event twice"},
  };
  for (const Case& c : cases) {
    EventConfig event = Live(c.id);
    event.loadInProgress = c.load_in_progress;
    event.crashCount = c.crashes_before;
    ASSERT_TRUE(store_.save(event));
  }
  EventConfig expired = Live("old");
  expired.effectiveEndUnixMs = kNow - 1;
  expired.loadInProgress = true;
  ASSERT_TRUE(store_.save(expired));
  EventConfig invalid = Live("invalid");
  invalid.partyLines.clear();
  ASSERT_TRUE(store_.save(invalid));

  const auto events = store_.loadForStartup(kNow);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_FALSE(fs::exists(store_.pathFor("old")));
  EXPECT_TRUE(log_.any("reaping expired event old ('Show old')"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto it = std::find_if(events.begin(), events.end(), [&c](const EventConfig& e) { return e.eventId == c.id; });
    ASSERT_NE(it, events.end());
    EXPECT_EQ(it->restartCount, 1);
    EXPECT_FALSE(it->loadInProgress);
    EXPECT_EQ(it->crashCount, c.crashes_after);
    EXPECT_EQ(it->failed, c.failed);
    EXPECT_EQ(it->failureReason, c.reason);
    // The markers are on disk too.
    const EventConfig stored(nlohmann::json::parse(orvex::testing::ReadWholeFile(store_.pathFor(c.id).string())));
    EXPECT_EQ(stored.crashCount, c.crashes_after);
    EXPECT_EQ(stored.restartCount, 1);
  }
  EXPECT_TRUE(log_.has(orvex::log::LogSeverity::kWarning,
                       "event once ('Show once') was mid-load when the core stopped, will retry once"));
  EXPECT_TRUE(log_.has(orvex::log::LogSeverity::kError,
                       "event twice ('Show twice') crashed the core while loading 2 times, retiring it"));
  EXPECT_TRUE(log_.any("event invalid ('Show invalid') is no longer valid: event carries no party lines"));
  EXPECT_TRUE(log_.any("4 event(s) recovered from "));
}

}  // namespace
