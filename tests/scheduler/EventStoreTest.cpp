/*
 * Runs the event store against a real temporary folder and checks what is left there, what is
 * logged and which conditions are raised. A save replaces an event's file and keeps the one before
 * it as `.prev`, with digests in `.sum`; a load uses these to notice damage and to fall back by
 * one generation. What cannot be used is renamed aside and not deleted. `loadForStartup` does more
 * than `loadAll`: it drops expired events, counts restarts and unfinished loads, and writes the
 * counts back. Conditions live in a process-wide manager, so every test begins and ends by
 * resetting it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "events/SystemEventManager.h"

#include "scheduler/EventStore.h"
#include "scheduler/SchedulerTestEvents.h"
#include "support/CapturingLogSink.h"
#include "support/FileDamages.h"
#include "support/TempFolder.h"

namespace {

using orvex::EventConfig;
using orvex::EventStore;
using orvex::testing::CapturingLogSink;
using orvex::testing::EventRequest;
using orvex::testing::TempFolder;
namespace fs = std::filesystem;

// A fixed time keeps the results independent of the real clock. An event made by `Live` ends at
// `kNow` + 50000, so it is still running when a test loads at `kNow`.
constexpr std::int64_t kNow = 1'000'000'000;

// An event live from kNow - 10 s for 60 s.
EventConfig Live(const std::string& id) { return EventConfig(EventRequest(id, kNow, kNow - 10000, 60), kNow); }

// Writes past the store, so no earlier generation or digest comes into being. Binary mode keeps
// the bytes exact, and the temporary stream closes at the end of the statement, so the file is
// complete for the next one.
void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Changes the file's bytes as a fault of the disk would: its modification
// time stays as it was.
void DamageInPlace(const std::string& path, const std::string& bytes) {
  // Taken before the write, which would otherwise replace it with the current time.
  const auto modified = fs::last_write_time(path);
  WriteFile(path, bytes);
  fs::last_write_time(path, modified);
}

// Members are built in the order written: `folder_` needs `temp_`, and `store_` needs `folder_`,
// so they must not be reordered.
class EventStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { SystemEventManager::Instance().ResetForTesting(); }
  void TearDown() override { SystemEventManager::Instance().ResetForTesting(); }

  // Matches by prefix because the rest of a kept file's name differs from run to run. `.json` is
  // part of the prefix, so `event1` does not pick up the copies of `event10`.
  std::vector<fs::path> KeptCopies(const std::string& id, const std::string& mark) const {
    std::vector<fs::path> kept;
    const std::string prefix = id + ".json" + mark;
    for (const auto& entry : fs::directory_iterator(folder_))
      if (entry.path().filename().string().starts_with(prefix)) kept.push_back(entry.path());
    return kept;
  }

  // Finds the condition of one event whatever its severity; the tests get both warnings and alarms
  // through it and check the severity themselves. Empty means that nothing is active for that id.
  static std::optional<SystemEventManager::Event> Condition(const std::string& id) {
    for (const auto& event : SystemEventManager::Instance().Active(SystemEventManager::Severity::kUnspecified))
      if (event.condition_id == "scheduler/stored_event/" + id) return event;
    return std::nullopt;
  }

  TempFolder temp_;
  fs::path folder_ = temp_.path() / "events";
  EventStore store_{folder_};
  CapturingLogSink log_;
};

TEST_F(EventStoreTest, SavesCompactFilesAtomically) {
  EventConfig event = Live("abc");
  ASSERT_TRUE(store_.save(event));
  // The second save is what creates `.prev`, which the listing further down expects.
  event.eventName = "second";
  ASSERT_TRUE(store_.save(event));
  EXPECT_EQ(orvex::testing::ReadWholeFile(store_.pathFor("abc").string()), event.toJson().dump());
  EXPECT_FALSE(fs::exists(store_.pathFor("abc").string() + ".tmp"));
  // An id becomes a file name, so `a/b` would lead into another folder. Saving and removing both
  // have to refuse it before touching the disk.
  for (const char* bad : {"a/b", ""}) {
    EventConfig unusable = event;
    unusable.eventId = bad;
    EXPECT_FALSE(store_.save(unusable));
    EXPECT_FALSE(store_.remove(bad));
  }
  EXPECT_TRUE(log_.any("refusing to save an event with an unusable id"));
  EXPECT_TRUE(log_.any("refusing to remove an event with an unusable id"));
  // The event's file, its earlier generation and their digests; a removal takes all three.
  const auto names = [this] {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder_)) found.insert(entry.path().filename().string());
    return found;
  };
  EXPECT_EQ(names(), (std::set<std::string>{"abc.json", "abc.json.prev", "abc.json.sum"}));
  EXPECT_TRUE(store_.remove("abc"));
  // The second removal finds nothing and says so, which lets a caller tell a real removal from an
  // empty one.
  EXPECT_FALSE(store_.remove("abc"));
  EXPECT_TRUE(names().empty());
}

TEST_F(EventStoreTest, AFailedSaveKeepsTheOldFile) {
  EventConfig event = Live("keep");
  ASSERT_TRUE(store_.save(event));
  // Something that is no file holds the temporary file's name.
  const fs::path blocker = store_.pathFor("keep").string() + ".tmp";
  // A folder with something in it can neither be opened as a file nor be cleared away by a simple
  // remove, so the save is bound to fail before it reaches the event's own file.
  fs::create_directories(blocker / "inside");
  event.eventName = "lost";
  EXPECT_FALSE(store_.save(event));
  EXPECT_TRUE(log_.any("could not open " + store_.pathFor("keep").string() + ".tmp for write"));
  EXPECT_EQ(EventConfig(nlohmann::json::parse(orvex::testing::ReadWholeFile(store_.pathFor("keep").string())))
                .eventName,
            "Show keep");
}

// Files of an older engine (no earlier generation, no digests) that do not
// hold their event are refused and kept aside as they were, with an alarm.
TEST_F(EventStoreTest, LoadsMatchingFilesAndKeepsBrokenOnesAside) {
  // No folder has been made yet, and a first start has to treat that as no events rather than as
  // an error.
  EXPECT_TRUE(store_.loadForStartup(kNow).empty());
  EXPECT_TRUE(log_.any("0 event(s) recovered from " + folder_.string()));
  ASSERT_TRUE(store_.ensureDirectory());
  WriteFile(store_.pathFor("abc"), Live("abc").toJson().dump());
  // Each entry is a file name without its ending and the text put into it. `xyzfile` is sound JSON
  // for another event: loading it would give an event whose saves go to `xyz.json` while this file
  // stayed behind.
  const std::map<std::string, std::string> broken = {
      {"xyzfile", Live("xyz").toJson().dump()}, {"array", "[1,2]"}, {"broken", "{\"eventId\":"}, {"empty", ""},
      // Its own id, but one no event may take: it could never be saved or removed again.
      {"bad id", Live("bad id").toJson().dump()}};
  for (const auto& [id, text] : broken) WriteFile(store_.pathFor(id), text);
  // These three are no event files: a leftover temporary file, an ending in capitals, and a folder
  // named like an event. The load must pass over them and leave them in place.
  WriteFile(folder_ / "left.json.tmp", "{}");
  WriteFile(folder_ / "upper.JSON", "{}");
  fs::create_directory(folder_ / "sub.json");
  const auto events = store_.loadAll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].eventId, "abc");
  EXPECT_TRUE(log_.any("xyzfile.json holds event id 'xyz'"));
  EXPECT_TRUE(log_.any("is named for no usable event id"));
  for (const char* name : {"array.json", "broken.json"})
    EXPECT_TRUE(log_.any(std::string(name) + " is not readable JSON")) << name;
  for (const auto& [id, text] : broken) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(fs::exists(store_.pathFor(id)));
    const auto kept = KeptCopies(id, ".refused-");
    ASSERT_EQ(kept.size(), 1u);
    // The bytes are compared because the copy is all that remains for someone to repair the event
    // from.
    EXPECT_EQ(orvex::testing::ReadWholeFile(kept[0].string()), text) << "kept as it was";
    const auto condition = Condition(id);
    ASSERT_TRUE(condition);
    EXPECT_EQ(condition->severity, SystemEventManager::Severity::kAlarm);
    EXPECT_NE(condition->detail.find(kept[0].string()), std::string::npos) << condition->detail;
  }
  for (const char* kept : {"left.json.tmp", "upper.JSON", "sub.json", "abc.json"})
    EXPECT_TRUE(fs::exists(folder_ / kept)) << kept;
  // A file without digests is not suspicious in itself; if its content fits its name, it loads
  // without any condition.
  EXPECT_FALSE(Condition("abc"));
}

// A saved event's file damaged as a disk fault leaves it (its modification
// time unchanged) comes back from its earlier generation with a warning
// naming both; with that one damaged too, it is refused with an alarm. The
// damaged bytes are kept aside as they were.
TEST_F(EventStoreTest, ADamagedEventFileComesBackFromItsEarlierGenerationOrIsRefused) {
  // Inside the name, so the file still parses: only the digest tells.
  const auto damages = orvex::testing::FileDamages(
      "one flipped byte in the middle", [](const std::string& good) { return good.find("Second name") + 3; });
  // Every kind of damage gets an event id of its own, so kept copies and conditions from earlier
  // rounds are not counted in this one.
  int n = 0;
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    const std::string id = "event" + std::to_string(++n);
    EventConfig event = Live(id);
    event.eventName = "First name";
    ASSERT_TRUE(store_.save(event));
    event.eventName = "Second name";
    ASSERT_TRUE(store_.save(event));
    const std::string path = store_.pathFor(id).string();
    // Read before the damage and the load: this is the first save, the text the store is expected
    // to put back.
    const std::string good = orvex::testing::ReadWholeFile(path + ".prev");
    const std::string damaged = damage(orvex::testing::ReadWholeFile(path));
    DamageInPlace(path, damaged);
    // Clears conditions raised earlier, so the one found below must come from the load that
    // follows. The same is done before the second half.
    SystemEventManager::Instance().ResetForTesting();
    auto events = store_.loadAll();
    auto found = std::find_if(events.begin(), events.end(), [&](const EventConfig& e) { return e.eventId == id; });
    ASSERT_NE(found, events.end());
    EXPECT_EQ(found->eventName, "First name");
    // The fallback is also written to the event's own file, not just returned, so the next load
    // finds a good file there.
    EXPECT_EQ(orvex::testing::ReadWholeFile(path), good);
    auto kept = KeptCopies(id, ".damaged-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(orvex::testing::ReadWholeFile(kept[0].string()), damaged);
    auto condition = Condition(id);
    ASSERT_TRUE(condition);
    EXPECT_EQ(condition->severity, SystemEventManager::Severity::kWarning);
    EXPECT_NE(condition->detail.find(kept[0].string()), std::string::npos) << condition->detail;
    EXPECT_NE(condition->detail.find(path + ".prev"), std::string::npos) << condition->detail;

    // Both generations damaged: refused.
    const std::string damaged_again = damage(orvex::testing::ReadWholeFile(path));
    DamageInPlace(path, damaged_again);
    // Five bytes are left of the earlier generation, so neither file can serve and the store has
    // nothing to fall back on.
    DamageInPlace(path + ".prev", good.substr(0, 5));
    SystemEventManager::Instance().ResetForTesting();
    events = store_.loadAll();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [&](const EventConfig& e) { return e.eventId == id; }), 0);
    kept = KeptCopies(id, ".refused-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(orvex::testing::ReadWholeFile(kept[0].string()), damaged_again);
    condition = Condition(id);
    ASSERT_TRUE(condition);
    EXPECT_EQ(condition->severity, SystemEventManager::Severity::kAlarm);
  }
}

// All cases are saved first and recovered in one call, as at a real start, so one event's trouble
// must not affect the others.
TEST_F(EventStoreTest, RecoveryCountsRestartsAndCrashes) {
  constexpr std::int32_t kMost = std::numeric_limits<std::int32_t>::max();
  // `load_in_progress` is the mark of a load that never finished: finding it set at startup counts
  // as one crash. The restart members have defaults, so the plain rows go from 0 to 1 without
  // stating it.
  struct Case {
    const char* id;
    bool load_in_progress;
    int crashes_before;
    int crashes_after;
    bool failed;
    const char* reason;
    std::int32_t restarts_before = 0;
    std::int32_t restarts_after = 1;
  };
  // A second crash makes the event fail. The negative counts are lifted to 0 before adding one, so
  // -5 and -3 both end at 1. For `worn`, adding one to the largest value would overflow, so it
  // stays.
  const std::vector<Case> cases = {
      {"clean", false, 0, 0, false, ""},
      {"once", true, 0, 1, false, ""},
      {"twice", true, 1, 2, true, "the core did not survive loading this event twice"},
      // Counts a file edited by hand holds: below zero they count as none (a
      // crash count of -5 would have allowed six more crashes), and the
      // largest stays the largest.
      {"negative", true, -5, 1, false, "", -3, 1},
      {"worn", true, kMost, kMost, true, "the core did not survive loading this event twice", kMost, kMost},
  };
  for (const Case& c : cases) {
    EventConfig event = Live(c.id);
    event.loadInProgress = c.load_in_progress;
    event.crashCount = c.crashes_before;
    event.restartCount = c.restarts_before;
    ASSERT_TRUE(store_.save(event));
  }
  // Ended 1 ms ago and also marked as mid-load: it is removed with its file, and not retried.
  EventConfig expired = Live("old");
  expired.effectiveEndUnixMs = kNow - 1;
  expired.loadInProgress = true;
  ASSERT_TRUE(store_.save(expired));
  EventConfig invalid = Live("invalid");
  invalid.partyLines.clear();
  ASSERT_TRUE(store_.save(invalid));

  const auto events = store_.loadForStartup(kNow);
  // The one beyond the cases is `invalid`: an event that no longer validates is reported in the
  // log but still returned. The expired one is missing.
  ASSERT_EQ(events.size(), cases.size() + 1);
  EXPECT_FALSE(fs::exists(store_.pathFor("old")));
  EXPECT_TRUE(log_.any("reaping expired event old ('Show old')"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto it = std::find_if(events.begin(), events.end(), [&c](const EventConfig& e) { return e.eventId == c.id; });
    ASSERT_NE(it, events.end());
    EXPECT_EQ(it->restartCount, c.restarts_after);
    // The mark is cleared once it has been counted; left set, the next start would count the same
    // crash again.
    EXPECT_FALSE(it->loadInProgress);
    EXPECT_EQ(it->crashCount, c.crashes_after);
    EXPECT_EQ(it->failed, c.failed);
    EXPECT_EQ(it->failureReason, c.reason);
    // The markers are on disk too.
    const EventConfig stored(nlohmann::json::parse(orvex::testing::ReadWholeFile(store_.pathFor(c.id).string())));
    // The count has to reach the disk before any new loading begins, or a core that crashes each
    // time would start from the old number and never give up on the event.
    EXPECT_EQ(stored.crashCount, c.crashes_after);
    EXPECT_EQ(stored.restartCount, c.restarts_after);
  }
  EXPECT_TRUE(log_.has(orvex::log::LogSeverity::kWarning,
                       "event once ('Show once') was mid-load when the core stopped, will retry once"));
  EXPECT_TRUE(log_.has(orvex::log::LogSeverity::kError,
                       "event twice ('Show twice') crashed the core while loading 2 times, retiring it"));
  EXPECT_TRUE(log_.any("event invalid ('Show invalid') is no longer valid: event carries no party lines"));
  EXPECT_TRUE(log_.any(std::to_string(cases.size() + 1) + " event(s) recovered from "));
}

}  // namespace
