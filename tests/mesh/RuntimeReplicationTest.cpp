// The runtime an active publishes for its standby: when a player has left
// the course its published run predicts, where a run stands after a pause
// in the copy, when a captured runtime differs from the stored one, and which
// scheduled events a copied runtime hands on.

#include "RuntimeReplication.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scheduler/EventConfig.h"

namespace {

using audio_worker::MediaRunState;
using audio_worker::PlayerRun;

// A fixed wall-clock time in Unix milliseconds. The tests pass "now" in as an argument, so no row
// depends on the host's clock.
constexpr std::int64_t kT = 1'700'000'000'000;
constexpr auto kStopped = audio_worker::MEDIA_RUN_STATE_STOPPED;
constexpr auto kRunning = audio_worker::MEDIA_RUN_STATE_RUNNING;
constexpr auto kPaused = audio_worker::MEDIA_RUN_STATE_PAUSED;

// The position holds at the moment given by at, and both are in milliseconds. Every run gets
// session id 3, so two runs in a row differ just by what the row states. A duration of 0 means
// that no end is known.
PlayerRun Player(MediaRunState state, std::int64_t position, std::int64_t at, std::int64_t duration = 0,
                 bool repeat = false) {
  PlayerRun run;
  run.set_session_id(3);
  run.set_state(state);
  run.set_position_ms(position);
  run.set_at_unix_ms(at);
  run.set_duration_ms(duration);
  run.set_repeat(repeat);
  return run;
}

// The course of a running player is its old position plus the time since it was noted: 10000 at kT
// gives 15000 at kT + 5000. The row with 15400 is 400 ms off and passes; 13400 is 1600 ms off and
// counts as moved. Paused and stopped players get no time added and may differ by 500 ms, not 501.
TEST(RuntimePlayers, WhenAPlayerHasMoved) {
  struct Case {
    const char* what;
    PlayerRun before;
    PlayerRun after;
    std::int64_t now;
    bool moved;
  };
  // With repeat, distance is measured around the loop: 59000 + 1100 is 60100, which is 100 in a
  // 60000 ms loop, and 59900 is 200 ms from that. Without repeat, 10000 + 5000 passes the end at
  // 12000, so a player still running has left its course. In the last row the elapsed time added
  // to INT64_MAX exceeds 64 bits, so the prediction may not rely on plain signed addition.
  const std::vector<Case> cases{
      {"running on course", Player(kRunning, 10000, kT), Player(kRunning, 15400, kT + 5000), kT + 5000, false},
      {"running ahead", Player(kRunning, 10000, kT), Player(kRunning, 17000, kT + 5000), kT + 5000, true},
      {"running behind", Player(kRunning, 10000, kT), Player(kRunning, 13400, kT + 5000), kT + 5000, true},
      {"paused within 500 ms", Player(kPaused, 10000, kT), Player(kPaused, 10500, kT + 5000), kT + 5000, false},
      {"paused, time not added", Player(kPaused, 10000, kT), Player(kPaused, 15000, kT + 5000), kT + 5000, true},
      {"stopped beyond 500 ms", Player(kStopped, 0, kT), Player(kStopped, 501, kT + 5000), kT + 5000, true},
      {"past the end without repeat", Player(kRunning, 10000, kT, 12000), Player(kRunning, 11000, kT + 5000, 12000),
       kT + 5000, true},
      {"around the loop, paused", Player(kPaused, 59900, kT, 60000, true), Player(kPaused, 100, kT, 60000, true), kT,
       false},
      {"around the loop, running", Player(kRunning, 59000, kT, 60000, true), Player(kRunning, 59900, kT + 1100, 60000, true),
       kT + 1100, false},
      {"a time in the future adds nothing", Player(kRunning, 10000, kT + 9000), Player(kRunning, 10000, kT), kT, false},
      {"an unset time adds nothing", Player(kRunning, 10000, 0), Player(kRunning, 11000, kT), kT, false},
      {"negative position counts as 0", Player(kPaused, -4000, kT), Player(kPaused, 400, kT), kT, false},
      {"another state", Player(kRunning, 10000, kT), Player(kPaused, 10000, kT), kT, true},
      {"another repeat", Player(kPaused, 10000, kT, 60000), Player(kPaused, 10000, kT, 60000, true), kT, true},
      {"another duration", Player(kPaused, 10000, kT, 60000), Player(kPaused, 10000, kT, 61000), kT, true},
      {"extreme positions", Player(kRunning, INT64_MAX, 1), Player(kRunning, INT64_MIN, kT), kT, true},
  };
  for (const Case& c : cases) EXPECT_EQ(runtime_replication::PlayerMoved(c.before, c.after, c.now), c.moved) << c.what;
}

// Plan turns a copied run into the state and position to resume with at now. It must use the same
// clock rules as PlayerMoved, or a resumed player would at once look as if it had moved.
TEST(RuntimePlayers, WhereARunStands) {
  struct Case {
    const char* what;
    PlayerRun run;
    std::int64_t now;
    MediaRunState state;
    std::int64_t position;
  };
  // Past the end, repeat decides: 10000 + 5000 is 15000, which in a 12000 ms loop is 3000 and
  // still running; without repeat the run becomes stopped at 0. With duration 0 there is no end to
  // pass.
  const std::vector<Case> cases{
      {"running", Player(kRunning, 10000, kT), kT + 5000, kRunning, 15000},
      {"running, no duration", Player(kRunning, 10000, kT, 0), kT + 5000, kRunning, 15000},
      {"paused keeps its place", Player(kPaused, 10000, kT, 60000), kT + 5000, kPaused, 10000},
      {"stopped", Player(kStopped, 0, kT), kT + 5000, kStopped, 0},
      {"past the end stops at 0", Player(kRunning, 10000, kT, 12000), kT + 5000, kStopped, 0},
      {"past the end loops", Player(kRunning, 10000, kT, 12000, true), kT + 5000, kRunning, 3000},
      {"negative position", Player(kPaused, -20, kT), kT, kPaused, 0},
      {"a future time adds nothing", Player(kRunning, 10000, kT + 100), kT, kRunning, 10000},
  };
  for (const Case& c : cases) {
    const auto [state, position] = runtime_replication::Plan(c.run, c.now);
    EXPECT_EQ(state, c.state) << c.what;
    EXPECT_EQ(position, c.position) << c.what;
  }
}

// Events and recordings are added out of order on purpose, b before a and video before audio, so
// that Canonicalize has something to sort. Tests that index into the result rely on the sorted
// order.
audio_worker::CoreRuntime Stored() {
  audio_worker::CoreRuntime runtime;
  runtime.set_revision(4);
  for (const char* id : {"b", "a"}) {
    auto& event = *runtime.add_events();
    event.set_event_id(id);
    event.set_definition(std::string("{\"eventId\":\"") + id + "\"}");
  }
  auto& recording = *runtime.add_recordings();
  recording.set_session_id(7);
  recording.set_state(kRunning);
  auto& video = *runtime.add_recordings();
  video.set_session_id(2);
  video.set_video(true);
  *runtime.add_players() = Player(kRunning, 10000, kT);
  auto& member = *runtime.add_party_line_members();
  member.set_party_line_id(5);
  member.mutable_talk_channel()->set_session_id(11);
  member.set_listen_db_level(-6);
  runtime_replication::Canonicalize(runtime);
  return runtime;
}

TEST(RuntimeRevisions, WhatDiffersFromTheStoredRuntime) {
  using Change = void (*)(audio_worker::CoreRuntime&);
  // Each change works on its own copy of the stored runtime, so rows can't affect one another. The
  // lambdas capture nothing, which lets them convert to the plain function pointer type.
  const std::vector<std::tuple<const char*, Change, bool>> cases{
      {"nothing", [](audio_worker::CoreRuntime&) {}, false},
      {"the revision alone", [](audio_worker::CoreRuntime& r) { r.set_revision(0); }, false},
      {"events in another order, canonical again",
       [](audio_worker::CoreRuntime& r) {
         r.mutable_events()->SwapElements(0, 1);
         runtime_replication::Canonicalize(r);
       },
       false},
      {"a player on course", [](audio_worker::CoreRuntime& r) { r.mutable_players(0)->set_position_ms(15300); }, false},
      {"a player seeked", [](audio_worker::CoreRuntime& r) { r.mutable_players(0)->set_position_ms(40000); }, true},
      {"an event's definition", [](audio_worker::CoreRuntime& r) { r.mutable_events(0)->set_definition("{}"); }, true},
      {"a recording paused", [](audio_worker::CoreRuntime& r) { r.mutable_recordings(0)->set_state(kPaused); }, true},
      {"a recording more", [](audio_worker::CoreRuntime& r) { r.add_recordings()->set_session_id(9); }, true},
      {"a member's level", [](audio_worker::CoreRuntime& r) { r.mutable_party_line_members(0)->set_listen_db_level(0); },
       true},
      {"a player's repeat", [](audio_worker::CoreRuntime& r) { r.mutable_players(0)->set_repeat(true); }, true},
  };
  const audio_worker::CoreRuntime stored = Stored();
  for (const auto& [what, change, differs] : cases) {
    audio_worker::CoreRuntime captured = stored;
    // The captured player starts each row exactly on course, 5 seconds on from 10000. Without this
    // step every row would report a seek, whatever its own change was.
    captured.mutable_players(0)->set_position_ms(15000);
    captured.mutable_players(0)->set_at_unix_ms(kT + 5000);
    change(captured);
    EXPECT_EQ(runtime_replication::Differs(stored, captured, kT + 5000), differs) << what;
  }
  audio_worker::CoreRuntime never = stored;
  // Revision 0 on the stored side means that nothing was stored yet, so even equal content
  // differs. On the captured side the revision is ignored, as the second row of the table checks.
  never.set_revision(0);
  EXPECT_TRUE(runtime_replication::Differs(never, stored, kT));
  // Canonical order: audio before video, then by id.
  EXPECT_FALSE(stored.recordings(0).video());
  // Event b was added first, so finding a here shows that the sort took place.
  EXPECT_EQ(stored.events(0).event_id(), "a");
}

TEST(RuntimeEvents, OnlyReadableEventsOfTheirOwnIdAreHandedOn) {
  orvex::EventConfig event;
  event.eventId = "ev-1";
  event.eventName = "Morning show";
  event.totalDurationSeconds = 3600;
  audio_worker::CoreRuntime runtime;
  // One entry is good. The second holds the definition of ev-1 under the id ev-2, the third is
  // JSON but no object, the fourth doesn't parse, and the fifth has a number for its id. A bad
  // entry is skipped without throwing and without costing the good one.
  const std::vector<std::pair<std::string, std::string>> entries{
      {"ev-1", event.toReplicatedJson().dump()},
      {"ev-2", event.toReplicatedJson().dump()},
      {"ev-3", "[1, 2]"},
      {"ev-4", "not json"},
      {"ev-5", "{\"eventId\": 5}"},
  };
  for (const auto& [id, definition] : entries) {
    auto& entry = *runtime.add_events();
    entry.set_event_id(id);
    entry.set_definition(definition);
  }
  const std::vector<orvex::EventConfig> events = runtime_replication::EventsOf(runtime);
  // This has to stop the test on failure, since the lines below index the first element.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].eventId, "ev-1");
  EXPECT_EQ(events[0].eventName, "Morning show");
  EXPECT_EQ(events[0].totalDurationSeconds, 3600);
}

}  // namespace
