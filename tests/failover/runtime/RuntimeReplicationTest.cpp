// The runtime an active publishes for its standby: when a player has left
// the course its published run predicts, where a run stands after a pause
// in the copy, when a captured runtime differs from the stored one, and which
// scheduled events a copied runtime hands on, and how a take-over puts
// recordings, players and party-line members back.

#include "failover/runtime/RuntimeReplication.h"
#include "mesh_state.pb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "scheduler/EventConfig.h"
#include "support/CapturingLogSink.h"

namespace {

using audio_worker::MediaRunState;
using audio_worker::PlayerRun;

// Fixed reference moment in Unix milliseconds. Times in the tests are offsets from it and `now` is
// passed in as an argument, so the results don't depend on the real clock.
constexpr std::int64_t kT = 1'700'000'000'000;
constexpr auto kStopped = audio_worker::MEDIA_RUN_STATE_STOPPED;
constexpr auto kRunning = audio_worker::MEDIA_RUN_STATE_RUNNING;
constexpr auto kPaused = audio_worker::MEDIA_RUN_STATE_PAUSED;

// A duration of 0 stands for an unknown length: such a run has no end to pass and no loop to wrap
// around. The session id is fixed at 3, so two runs built here never differ by id; PlayerOf
// overwrites it where the id matters.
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

// PlayerMoved works out where the earlier run should be at `now` and compares that with the later
// run. The tolerance depends on the state: a paused or stopped player may be off by 500 ms, while
// a running one is still on course at 1000 ms off and has moved at 1600 ms.
TEST(RuntimePlayers, WhenAPlayerHasMoved) {
  struct Case {
    const char* what;
    PlayerRun before;
    PlayerRun after;
    // The moment up to which the earlier run is projected. Elapsed time is `now` minus the run's
    // own time, and it counts as zero when that time is unset or lies ahead of `now`.
    std::int64_t now;
    bool moved;
  };
  // Running from 10000 for 5000 ms predicts 15000, so 15400 is on course, but 17000 and 13400 are
  // not. With repeat, distance is measured around the loop: 59900 and 100 in a 60000 ms file are
  // 200 ms apart, not 59800. Without repeat, 10000 plus 5000 passes a 12000 ms end, so a player
  // still running at 11000 has moved. The extreme positions guard the arithmetic: adding elapsed
  // time to INT64_MAX would overflow a signed integer.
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
  // Cases share this one assertion, so the label is what tells a failing row apart.
  for (const Case& c : cases) EXPECT_EQ(runtime_replication::PlayerMoved(c.before, c.after, c.now), c.moved) << c.what;
}

// Plan turns a published run into the state and position to set up at `now`. The state can change
// on the way: a running player whose file would have ended in the meantime comes out as stopped at
// 0.
TEST(RuntimePlayers, WhereARunStands) {
  struct Case {
    const char* what;
    PlayerRun run;
    std::int64_t now;
    // The planned state, which may differ from the state in `run`.
    MediaRunState state;
    std::int64_t position;
  };
  // 10000 plus 5000 elapsed gives 15000. In a 12000 ms file that is past the end: without repeat
  // the plan is stopped at 0, with repeat it wraps to 15000 - 12000 = 3000. A paused run ignores
  // elapsed time, and a negative position is raised to 0.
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

// Builds the runtime that the comparison tests treat as already stored. Its entries are added out
// of canonical order on purpose, so the order checks would not pass without the Canonicalize call
// at the end.
audio_worker::CoreRuntime Stored() {
  audio_worker::CoreRuntime runtime;
  // A nonzero revision marks the runtime as stored; with 0, Differs reports a difference even for
  // equal content.
  runtime.set_revision(4);
  for (const char* id : {"b", "a"}) {
    auto& event = *runtime.add_events();
    event.set_event_id(id);
    event.set_definition(std::string("{\"eventId\":\"") + id + "\"}");
  }
  auto& recording = *runtime.add_recordings();
  recording.set_session_id(7);
  recording.set_state(kRunning);
  // The video recording has the lower id, 2 against 7, so sorting by id alone would put it first.
  // Only the audio-before-video rule keeps recording 7 at index 0.
  auto& video = *runtime.add_recordings();
  video.set_session_id(2);
  video.set_video(true);
  *runtime.add_players() = Player(kRunning, 10000, kT);
  auto& member = *runtime.add_party_line_members();
  member.set_party_line_id(5);
  member.mutable_talk_channel()->set_session_id(11);
  member.set_listen_db_level(-6);
  // Lists that are equal apart from their order become identical here. A captured runtime needs
  // the same treatment before it is compared.
  runtime_replication::Canonicalize(runtime);
  return runtime;
}

// Differs decides whether a captured runtime is worth storing again. The revision number is left
// out of the comparison and players are judged by their predicted course, so plain playback
// progress does not count as a change.
TEST(RuntimeRevisions, WhatDiffersFromTheStoredRuntime) {
  using Change = void (*)(audio_worker::CoreRuntime&);
  // Each change is applied to a capture taken five seconds after the stored runtime. The player is
  // expected at 15000 then, so 15300 is still on course while 40000 counts as a seek.
  const std::vector<std::tuple<const char*, Change, bool>> cases{
      {"nothing", [](audio_worker::CoreRuntime&) {}, false},
      {"the revision alone", [](audio_worker::CoreRuntime& r) { r.set_revision(0); }, false},
      {"events in another order, canonical again",
       [](audio_worker::CoreRuntime& r) {
         // Swapping leaves "b" before "a"; canonicalizing again restores the stored order, so no
         // difference remains.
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
    // A fresh copy for each case keeps one change from leaking into the next.
    audio_worker::CoreRuntime captured = stored;
    // The stored run is at 10000 at kT, so 15000 at kT + 5000 is exactly on course. Even the
    // "nothing" case therefore has other numbers in its player than the stored runtime and must
    // still count as equal.
    captured.mutable_players(0)->set_position_ms(15000);
    captured.mutable_players(0)->set_at_unix_ms(kT + 5000);
    // Runs after the player has been brought forward, so a case that sets the position overrides
    // the 15000 above.
    change(captured);
    EXPECT_EQ(runtime_replication::Differs(stored, captured, kT + 5000), differs) << what;
  }
  // Same content, but revision 0 means nothing has been stored yet, so the first capture must
  // count as different.
  audio_worker::CoreRuntime never = stored;
  never.set_revision(0);
  EXPECT_TRUE(runtime_replication::Differs(never, stored, kT));
  // Canonical order: audio before video, then by id.
  EXPECT_FALSE(stored.recordings(0).video());
  // Stored adds "b" first, so finding "a" here shows that the events were sorted.
  EXPECT_EQ(stored.events(0).event_id(), "a");
}

// EventsOf parses each entry's definition and drops the entries it can't use, without giving up on
// the rest of the list.
TEST(RuntimeEvents, OnlyReadableEventsOfTheirOwnIdAreHandedOn) {
  orvex::EventConfig event;
  event.eventId = "ev-1";
  event.eventName = "Morning show";
  event.totalDurationSeconds = 3600;
  audio_worker::CoreRuntime runtime;
  // The second entry holds a valid definition whose own id is ev-1, so it is dropped for the
  // mismatch alone. The next three are an array instead of an object, text that does not parse,
  // and an id that is a number instead of a string.
  const std::vector<std::pair<std::string, std::string>> entries{
      {"ev-1", event.toReplicatedJson().dump()},
      {"ev-2", event.toReplicatedJson().dump()},
      {"ev-3", "[1, 2]"},
      {"ev-4", "not json"},
      {"ev-5", "{\"eventId\": 5}"},
      // A duration past what the member holds would read as -1 s.
      {"ev-6", "{\"eventId\": \"ev-6\", \"totalDurationSeconds\": 18446744073709551615}"},
  };
  for (const auto& [id, definition] : entries) {
    auto& entry = *runtime.add_events();
    entry.set_event_id(id);
    entry.set_definition(definition);
  }
  const std::vector<orvex::EventConfig> events = runtime_replication::EventsOf(runtime);
  // A fatal check, because the lines below index the first element.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].eventId, "ev-1");
  EXPECT_EQ(events[0].eventName, "Morning show");
  EXPECT_EQ(events[0].totalDurationSeconds, 3600);
}

// An engine of recordings and players whose calls are written down, in
// order; a call named in `failing` fails and changes nothing.
class FakeEngine final : public runtime_replication::Controls {
 public:
  using Command = runtime_replication::PlayerCommand;
  // What the engine currently holds, by session id. An id missing from a map is a recording or
  // player this engine does not have.
  std::map<std::int64_t, Recording> audio_recordings;
  // True while recording. Video has no paused state here, unlike audio.
  std::map<std::int64_t, bool> video_recordings;
  std::map<std::uint32_t, Player> audio_players;
  // Existence only: no playing state is kept for video players.
  std::set<std::uint32_t> video_players;
  // Entries are the full call text with the id last, such as "start 1" or "seek 15000 6", and must
  // match it exactly.
  std::set<std::string> failing;
  // Holds failed calls too, since a call is written down before its outcome is decided. State
  // queries are not recorded.
  std::vector<std::string> calls;

  std::optional<Recording> AudioRecording(std::int64_t id) override {
    const auto found = audio_recordings.find(id);
    return found != audio_recordings.end() ? std::optional(found->second) : std::nullopt;
  }
  bool StartAudioRecording(std::int64_t id) override { return Set(audio_recordings, "start", id, Recording::kRecording); }
  bool PauseAudioRecording(std::int64_t id) override { return Set(audio_recordings, "pause", id, Recording::kPaused); }
  bool ResumeAudioRecording(std::int64_t id) override {
    return Set(audio_recordings, "resume", id, Recording::kRecording);
  }
  bool StopAudioRecording(std::int64_t id) override { return Set(audio_recordings, "stop", id, Recording::kStopped); }
  std::optional<bool> VideoRecording(std::int64_t id) override {
    const auto found = video_recordings.find(id);
    return found != video_recordings.end() ? std::optional(found->second) : std::nullopt;
  }
  bool StartVideoRecording(std::int64_t id) override { return Set(video_recordings, "video start", id, true); }
  bool StopVideoRecording(std::int64_t id) override { return Set(video_recordings, "video stop", id, false); }

  std::optional<Player> AudioPlayer(std::uint32_t id) override {
    const auto found = audio_players.find(id);
    return found != audio_players.end() ? std::optional(found->second) : std::nullopt;
  }
  // There is no result to return, so naming this call in `failing` has no effect.
  void SetAudioRepeat(std::uint32_t id, bool repeat) override { Call(repeat ? "repeat" : "once", id); }
  // The position comes before the id in the recorded text. The fake keeps no position, so a seek
  // shows up in `calls` and nowhere else.
  bool SeekAudio(std::uint32_t id, std::int64_t position) override { return Call("seek " + std::to_string(position), id); }
  // A failed command leaves the player as it was, so a later AudioPlayer query reports the real
  // state rather than the intended one.
  bool CommandAudio(std::uint32_t id, Command command) override {
    static const std::map<Command, std::string> names{
        {Command::kPlay, "play"}, {Command::kPause, "pause"}, {Command::kResume, "resume"}, {Command::kStop, "stop"}};
    if (!Call(names.at(command), id)) return false;
    Player& player = audio_players[id];
    // A paused player still counts as playing, with `paused` set as well: pause gives playing and
    // paused, play and resume give playing only, and stop clears both.
    player.playing = command != Command::kStop;
    player.paused = command == Command::kPause;
    return true;
  }
  // An unknown id returns false before Call runs, so the attempt leaves no trace in `calls`. That
  // is why video player 99 is absent from the expected calls.
  bool SetVideoRepeat(std::uint32_t id, bool repeat) override {
    return video_players.contains(id) && Call(repeat ? "video repeat" : "video once", id);
  }
  bool SeekVideo(std::uint32_t id, std::int64_t position) override {
    return Call("video seek " + std::to_string(position), id);
  }
  bool PlayVideo(std::uint32_t id) override { return Call("video play", id); }
  bool PauseVideo(std::uint32_t id) override { return Call("video pause", id); }
  bool StopVideo(std::uint32_t id) override { return Call("video stop", id); }

 private:
  // The single point where calls are recorded and failures are injected; the order of `calls` is
  // the order in which the engine was driven.
  bool Call(const std::string& name, std::int64_t id) {
    const std::string call = name + " " + std::to_string(id);
    calls.push_back(call);
    return !failing.contains(call);
  }
  // Shared by audio and video recordings, whose maps hold different value types. The map is
  // written only after the call succeeds, so a failed start still reads as stopped.
  template <typename Map, typename Value>
  bool Set(Map& map, const std::string& name, std::int64_t id, Value value) {
    if (!Call(name, id)) return false;
    map[id] = value;
    return true;
  }
};

using Recording = runtime_replication::Controls::Recording;
using EnginePlayer = runtime_replication::Controls::Player;

audio_worker::RecordingRun RecordingOf(std::int64_t id, MediaRunState state, bool video = false) {
  audio_worker::RecordingRun run;
  run.set_session_id(id);
  run.set_state(state);
  run.set_video(video);
  return run;
}

// Takes the run by value and replaces the fixed id 3 that Player gave it.
PlayerRun PlayerOf(std::uint32_t id, PlayerRun run, bool video = false) {
  run.set_session_id(id);
  run.set_video(video);
  return run;
}

// Resume compares each published run with what the engine reports and issues only the calls needed
// to reach the old state. The exact order is checked, since pausing requires a started recording
// or player first.
TEST(RuntimeResume, RecordingsAndPlayersAreSetAsOnTheOldActive) {
  struct Case {
    const char* what;
    std::vector<audio_worker::RecordingRun> recordings;
    std::vector<PlayerRun> players;
    // The complete expected list in order, so an extra call fails the case as well as a missing
    // one.
    std::vector<std::string> calls;
  };
  // The engine: audio recordings 1 stopped, 2 recording, 3 paused; video
  // recording 4 idle, 5 recording; audio players 6 stopped, 7 playing,
  // 8 paused (60 s files); video player 9.
  const std::vector<Case> cases{
      {"a recording that was running starts", {RecordingOf(1, kRunning)}, {}, {"start 1"}},
      {"a running recording goes on untouched", {RecordingOf(2, kRunning)}, {}, {}},
      {"a paused recording resumes", {RecordingOf(3, kRunning)}, {}, {"resume 3"}},
      {"a paused run starts, then pauses", {RecordingOf(1, kPaused)}, {}, {"start 1", "pause 1"}},
      {"a paused run pauses a recording one", {RecordingOf(2, kPaused)}, {}, {"pause 2"}},
      {"a stopped run stops", {RecordingOf(3, kStopped), RecordingOf(1, kStopped)}, {}, {"stop 3"}},
      {"a missing recording is skipped", {RecordingOf(42, kRunning), RecordingOf(1, kRunning)}, {}, {"start 1"}},
      {"a video recording starts and stops", {RecordingOf(4, kRunning, true), RecordingOf(5, kStopped, true), RecordingOf(5, kPaused, true)},
       {}, {"video start 4", "video stop 5", "video start 5"}},
      {"a running player plays on at its planned place",
       {},
       {PlayerOf(6, Player(kRunning, 10000, kT, 60000))},
       {"once 6", "seek 15000 6", "play 6"}},
      {"a playing player seeks only", {}, {PlayerOf(7, Player(kRunning, 10000, kT, 60000, true))},
       {"repeat 7", "seek 15000 7"}},
      {"a paused player is resumed", {}, {PlayerOf(8, Player(kRunning, 1000, kT, 60000))},
       {"once 8", "seek 6000 8", "resume 8"}},
      {"a paused run of a stopped player plays, pauses and seeks twice",
       {},
       {PlayerOf(6, Player(kPaused, 20000, kT, 60000))},
       {"once 6", "seek 20000 6", "play 6", "pause 6", "seek 20000 6"}},
      {"a paused run of a paused player seeks only", {}, {PlayerOf(8, Player(kPaused, 20000, kT, 60000))},
       {"once 8", "seek 20000 8", "seek 20000 8"}},
      {"a stopped run stops a playing player", {}, {PlayerOf(7, Player(kStopped, 0, kT, 60000))}, {"once 7", "stop 7"}},
      {"a stopped run leaves a stopped player", {}, {PlayerOf(6, Player(kStopped, 0, kT, 60000))}, {"once 6"}},
      {"past the end: stopped", {}, {PlayerOf(7, Player(kRunning, 58000, kT, 60000))}, {"once 7", "stop 7"}},
      {"a position beyond this file is not sought", {}, {PlayerOf(6, Player(kRunning, 70000, kT))},
       {"once 6", "play 6"}},
      {"a missing player is skipped", {}, {PlayerOf(77, Player(kRunning, 0, kT)), PlayerOf(6, Player(kStopped, 0, kT))},
       {"once 6"}},
      {"a video player plays, pauses or stops",
       {},
       {PlayerOf(9, Player(kRunning, 1000, kT), true), PlayerOf(9, Player(kPaused, 3000, kT, 0, true), true),
        PlayerOf(9, Player(kStopped, 0, kT), true), PlayerOf(99, Player(kRunning, 0, kT), true)},
       {"video once 9", "video seek 6000 9", "video play 9", "video repeat 9", "video play 9", "video pause 9",
        "video seek 3000 9", "video once 9", "video stop 9"}},
  };
  for (const Case& c : cases) {
    // Resume changes the engine's state, so each case starts with a new one.
    FakeEngine engine;
    engine.audio_recordings = {{1, Recording::kStopped}, {2, Recording::kRecording}, {3, Recording::kPaused}};
    engine.video_recordings = {{4, false}, {5, true}};
    // The values are playing, paused and the file's length in milliseconds. Player 8 is both
    // playing and paused, which is how the engine describes a pause.
    engine.audio_players = {{6, EnginePlayer{false, false, 60000}},
                            {7, EnginePlayer{true, false, 60000}},
                            {8, EnginePlayer{true, true, 60000}}};
    engine.video_players = {9};
    audio_worker::CoreRuntime runtime;
    // Any nonzero revision will do; with 0, Resume would issue no calls at all.
    runtime.set_revision(3);
    for (const auto& run : c.recordings) *runtime.add_recordings() = run;
    for (const auto& run : c.players) *runtime.add_players() = run;
    // Five seconds after the runs were published, so a running player at 10000 is due at 15000.
    runtime_replication::Resume(runtime, engine, kT + 5000);
    EXPECT_EQ(engine.calls, c.calls) << c.what;
  }
}

// A failure is contained to its own step: a failed start does not keep recording 2 from starting,
// a failed seek does not keep player 6 from being played, and a refused party line does not keep
// the next from being tried.
TEST(RuntimeResume, AFailingCallDoesNotStopTheRest) {
  FakeEngine engine;
  engine.audio_recordings = {{1, Recording::kStopped}, {2, Recording::kStopped}};
  engine.audio_players = {{6, EnginePlayer{false, false, 60000}}, {7, EnginePlayer{false, false, 60000}}};
  // Both the seek and the play of player 6 fail, while the same calls for player 7 succeed and
  // serve as the comparison.
  engine.failing = {"start 1", "seek 15000 6", "play 6"};
  std::vector<std::uint32_t> tried;
  engine.rejoin_member = [&](const audio_worker::RuntimePartyLineMember& member) {
    tried.push_back(member.party_line_id());
    return member.party_line_id() != 20;
  };
  audio_worker::CoreRuntime runtime;
  runtime.set_revision(8);
  *runtime.add_recordings() = RecordingOf(1, kRunning);
  *runtime.add_recordings() = RecordingOf(2, kRunning);
  *runtime.add_players() = PlayerOf(6, Player(kRunning, 10000, kT, 60000));
  *runtime.add_players() = PlayerOf(7, Player(kRunning, 10000, kT, 60000));
  for (std::uint32_t line : {20u, 21u}) runtime.add_party_line_members()->set_party_line_id(line);
  // Set up before Resume, whose messages are read from it afterwards.
  orvex::testing::CapturingLogSink log;
  runtime_replication::Resume(runtime, engine, kT + 5000);
  // What failed is told as it now is, not as it was meant to be.
  const std::vector<std::string> lines = log.messages();
  // Matches whole messages, so a change of wording in the log breaks these checks.
  const auto told = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
  for (const char* line : {"runtime replication: audio recording 1 is stopped here, not recording as it was on the old "
                           "active",
                           "runtime replication: audio recording 2 is recording as it was on the old active",
                           "runtime replication: audio file 6 is stopped here, not playing as it was on the old active",
                           "runtime replication: audio file 7 resumed playing at 15000 ms"})
    EXPECT_TRUE(told(line)) << line;
  // The success messages must be absent too; otherwise a log that claimed both outcomes would
  // pass.
  EXPECT_FALSE(told("runtime replication: audio recording 1 is recording as it was on the old active"));
  EXPECT_FALSE(told("runtime replication: audio file 6 resumed playing at 15000 ms"));
  // Recordings come before players, and "play 6" still follows the failed seek.
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"start 1", "start 2", "once 6", "seek 15000 6", "play 6", "once 7",
                                                    "seek 15000 7", "play 7"}));
  EXPECT_EQ(engine.audio_recordings.at(2), Recording::kRecording);
  EXPECT_TRUE(engine.audio_players.at(7).playing);
  EXPECT_EQ(tried, (std::vector<std::uint32_t>{20, 21}));
}

// Revision 0 means the runtime was never stored, so its contents must not drive the engine.
TEST(RuntimeResume, ARuntimeNeverStoredIsNotResumed) {
  FakeEngine engine;
  // Known and stopped, so the running run below would lead to "start 1" if the revision were not
  // checked.
  engine.audio_recordings = {{1, Recording::kStopped}};
  bool rejoined = false;
  // The assignment both notes the call and yields true, the callback's success value.
  engine.rejoin_member = [&](const audio_worker::RuntimePartyLineMember&) { return rejoined = true; };
  audio_worker::CoreRuntime runtime;
  *runtime.add_recordings() = RecordingOf(1, kRunning);
  runtime.add_party_line_members()->set_party_line_id(3);
  runtime_replication::Resume(runtime, engine, kT);
  // Queries are not written to `calls`, so this shows that no command was issued, not that the
  // engine was never asked.
  EXPECT_TRUE(engine.calls.empty());
  EXPECT_FALSE(rejoined);
}

}  // namespace
