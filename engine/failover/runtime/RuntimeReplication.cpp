/*
 * Snapshots what this engine is running (events, recordings, file players and party line members
 * joined at runtime) and, after a take-over, brings this engine to the state such a snapshot
 * describes. Capture builds the snapshot in a fixed order, Differs compares it entry by entry with
 * a stored one, and PlayerMoved keeps ordinary playback from counting as a change. On take-over
 * EventsOf turns the stored events back into configurations, while Resume drives recordings,
 * players and members, in that order, through a Controls object. Player positions are only
 * meaningful together with the time they were read, so Plan and PlayerMoved both project them
 * forward to the caller's now. A stored revision of 0 means nothing was stored: Differs then
 * answers true and Resume does nothing.
 */
#include "failover/runtime/RuntimeReplication.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "recordings/AudioRecording.h"
#include "recordings/AudioRecordingManager.h"
#include "partylines/RuntimePartyLineMembers.h"
#include "files/WavFileStream.h"
#include "logging/Log.h"
#include "mesh_state.pb.h"
#include "scheduler/EventConfig.h"
#include "scheduler/EventManager.h"
#include "video/files/VideoFiles.h"
#include "video/recordings/VideoRecordings.h"
#include "video_recording.pb.h"
#include "logging/WiringReport.h"

namespace runtime_replication {
namespace {

using audio_worker::MediaRunState;
using audio_worker::PlayerRun;

// How far, in milliseconds, a position may be from the expected one before PlayerMoved reports a
// move: the first for a paused or stopped player, the second for a running one, whose expected
// position is itself projected from the clock.
constexpr std::int64_t kStillTolerance = 500;
constexpr std::int64_t kRunningTolerance = 1500;

// The time a running player moved on since at_unix_ms: none for a time
// unset or in the future.
std::int64_t Elapsed(const PlayerRun& run, std::int64_t now) {
  // A position stamped 10000 and read at 13000 gives 3000. A stamp ahead of now, as when the
  // clocks of two engines disagree, gives 0, so a position is never moved backwards.
  return run.at_unix_ms() > 0 && run.at_unix_ms() <= now ? now - run.at_unix_ms() : 0;
}

// Callers pass values of 0 or more, so the only overflow possible is upwards and the largest value
// is the right bound. Plan and PlayerMoved then see a position past any duration instead of
// undefined signed overflow.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

// The controls of this engine: its managers and the process-wide video registries.
class EngineControls final : public Controls {
 public:
  // The rejoin function is copied into the base class field, where Resume looks for it; left unset
  // in the sources, it stays unset here and Resume skips the members.
  explicit EngineControls(const Sources& sources) : sources_(sources) { rejoin_member = sources.rejoin_member; }

  // Without a recording manager every recording counts as absent, so ResumeRecording returns
  // before it reaches the calls below, which use the manager without a null check. Anyone calling
  // those directly has to make sure the manager is set.
  std::optional<Recording> AudioRecording(std::int64_t id) override {
    const auto recording = sources_.recording_manager ? sources_.recording_manager->GetAudioRecording(id) : nullptr;
    if (!recording) return std::nullopt;
    switch (recording->state()) {
      case AudioRecordingState::Recording:
        return Recording::kRecording;
      case AudioRecordingState::Paused:
        return Recording::kPaused;
      default:
        return Recording::kStopped;
    }
  }
  bool StartAudioRecording(std::int64_t id) override { return sources_.recording_manager->StartAudioRecording(id); }
  bool PauseAudioRecording(std::int64_t id) override { return sources_.recording_manager->PauseAudioRecording(id); }
  bool ResumeAudioRecording(std::int64_t id) override { return sources_.recording_manager->ResumeAudioRecording(id); }
  bool StopAudioRecording(std::int64_t id) override { return sources_.recording_manager->StopAudioRecording(id); }

  std::optional<bool> VideoRecording(std::int64_t id) override {
    std::optional<bool> recording;
    // An entry without live status counts as present but not recording (false); the answer is none
    // only when no entry has this id. The id is compared in 64 bits, before Start and Stop narrow
    // it to 32.
    for (const audio_worker::VideoRecording& entry : orvex::video::VideoRecordings::Instance().Recordings(true))
      if (static_cast<std::int64_t>(entry.session_id()) == id)
        recording = entry.has_live_status() && entry.live_status().recording();
    return recording;
  }
  bool StartVideoRecording(std::int64_t id) override {
    return orvex::video::VideoRecordings::Instance().Start(static_cast<std::uint32_t>(id));
  }
  bool StopVideoRecording(std::int64_t id) override {
    return orvex::video::VideoRecordings::Instance().Stop(static_cast<std::uint32_t>(id));
  }

  std::optional<Player> AudioPlayer(std::uint32_t id) override {
    const auto player = Find(id);
    if (!player) return std::nullopt;
    const bool playing = player->playing();
    return Player{playing, player->paused(), player->GetTotalDurationMs()};
  }
  void SetAudioRepeat(std::uint32_t id, bool repeat) override {
    if (const auto player = Find(id)) player->repeat().store(repeat);
  }
  // The range is checked before the cast because the player takes 32-bit milliseconds: 4294967296
  // would otherwise wrap to 0 and seek to the start. A negative position or an absent player
  // answers false too.
  bool SeekAudio(std::uint32_t id, std::int64_t position_ms) override {
    const auto player = Find(id);
    return player && position_ms >= 0 && position_ms <= std::numeric_limits<std::uint32_t>::max() &&
           player->SeekToTime(static_cast<std::uint32_t>(position_ms));
  }
  bool CommandAudio(std::uint32_t id, PlayerCommand command) override {
    return sources_.command_player && sources_.command_player(id, command);
  }

  bool SetVideoRepeat(std::uint32_t id, bool repeat) override {
    return orvex::video::VideoFiles::Instance().SetRepeat(id, repeat);
  }
  bool SeekVideo(std::uint32_t id, std::int64_t position_ms) override {
    return orvex::video::VideoFiles::Instance().Seek(id, position_ms);
  }
  bool PlayVideo(std::uint32_t id) override { return orvex::video::VideoFiles::Instance().Play(id); }
  bool PauseVideo(std::uint32_t id) override { return orvex::video::VideoFiles::Instance().Pause(id); }
  bool StopVideo(std::uint32_t id) override { return orvex::video::VideoFiles::Instance().StopPlayback(id); }

 private:
  // The player map is held in a local while it is searched, and the player found is returned as a
  // shared pointer, so it stays alive for the caller even if it is removed from the engine
  // meanwhile. Each call looks the player up afresh, so one removed between two steps of a resume
  // is noticed.
  std::shared_ptr<WavFileStream> Find(std::uint32_t id) const {
    if (!sources_.players) return nullptr;
    const auto players = sources_.players();
    const auto found = players.find(id);
    return found != players.end() ? found->second : nullptr;
  }

  // Held by reference: the sources must outlive this object. Resume meets that by building the
  // controls on its stack for the length of one call.
  const Sources& sources_;
};

// ResumePlayer compares these words with the ones it picks for the state it reads back, so both
// sets must stay spelled alike. Any state other than running or paused reads as stopped.
const char* StateWord(MediaRunState state) {
  return state == audio_worker::MEDIA_RUN_STATE_RUNNING  ? "playing"
         : state == audio_worker::MEDIA_RUN_STATE_PAUSED ? "paused"
                                                         : "stopped";
}

// Brings one recording to the state it had, making only the calls the present state needs, then
// reads the state again and logs what was really reached. A recording this engine doesn't have is
// passed over without a log line.
void ResumeRecording(const audio_worker::RecordingRun& run, Controls& controls) {
  const std::int64_t id = run.session_id();
  const MediaRunState state = run.state();
  if (run.video()) {
    const std::optional<bool> recording = controls.VideoRecording(id);
    if (!recording) return;
    // Video recordings have no paused state in Controls, so anything but stopped asks for
    // recording.
    const bool wanted = state != audio_worker::MEDIA_RUN_STATE_STOPPED;
    if (wanted && !*recording) controls.StartVideoRecording(id);
    if (!wanted && *recording) controls.StopVideoRecording(id);
    const char* word = wanted ? "recording" : "stopped";
    // Told as it is after the calls: a start refused here (no room, no
    // source) leaves the recording stopped, whatever it was on the old active.
    if (controls.VideoRecording(id) != wanted) {
      LOG(WARNING) << "runtime replication: video recording " << id << " is " << (wanted ? "stopped" : "recording")
                   << " here, not " << word << " as it was on the old active";
      return;
    }
    LOG(INFO) << "runtime replication: video recording " << id << " is " << word << " as it was on the old active";
    return;
  }
  using Recording = Controls::Recording;
  // This reading, and the flag drawn from it, describe the recording before any call. The steps
  // below rely on that: a paused one is resumed and a stopped one started, never both.
  const std::optional<Recording> now = controls.AudioRecording(id);
  if (!now) return;
  const bool active = *now != Recording::kStopped;
  const char* word = "stopped";
  if (state == audio_worker::MEDIA_RUN_STATE_RUNNING) {
    word = "recording";
    if (*now == Recording::kPaused) controls.ResumeAudioRecording(id);
    if (!active) controls.StartAudioRecording(id);
  } else if (state == audio_worker::MEDIA_RUN_STATE_PAUSED) {
    word = "paused";
    // A recording can't go straight from stopped to paused, so it is started first. The state is
    // then asked again, since the start may have failed, and only a recording that really records
    // is paused.
    if (!active) controls.StartAudioRecording(id);
    if (controls.AudioRecording(id) == Recording::kRecording) controls.PauseAudioRecording(id);
  } else if (active) {
    controls.StopAudioRecording(id);
  }
  const Recording wanted = state == audio_worker::MEDIA_RUN_STATE_RUNNING  ? Recording::kRecording
                           : state == audio_worker::MEDIA_RUN_STATE_PAUSED ? Recording::kPaused
                                                                           : Recording::kStopped;
  // An empty answer differs from every wanted state, so a recording that vanished during the calls
  // is reported as gone.
  if (const std::optional<Recording> reached = controls.AudioRecording(id); reached != wanted) {
    const char* is = !reached                             ? "gone"
                     : *reached == Recording::kRecording ? "recording"
                     : *reached == Recording::kPaused    ? "paused"
                                                         : "stopped";
    LOG(WARNING) << "runtime replication: audio recording " << id << " is " << is << " here, not " << word
                 << " as it was on the old active";
    return;
  }
  LOG(INFO) << "runtime replication: audio recording " << id << " is " << word << " as it was on the old active";
}

// Puts one player where Plan says it should be by now. The repeat flag is set first in both
// branches, before anything starts to play. The video branch sends its commands without reading
// the state back; the audio branch checks it at the end.
void ResumePlayer(const PlayerRun& run, Controls& controls, std::int64_t now) {
  const std::uint32_t id = run.session_id();
  const auto [state, position] = Plan(run, now);
  if (run.video()) {
    // This also serves as the existence test: it answers false when there is no such video player,
    // and nothing more is tried.
    if (!controls.SetVideoRepeat(id, run.repeat())) return;
    if (state == audio_worker::MEDIA_RUN_STATE_RUNNING) {
      controls.SeekVideo(id, position);
      controls.PlayVideo(id);
    } else if (state == audio_worker::MEDIA_RUN_STATE_PAUSED) {
      // The pause comes after a play, and the seek comes last so that the position holds whatever
      // was played in between. In the running case above, the seek comes first so that playback
      // begins at the right place.
      controls.PlayVideo(id);
      controls.PauseVideo(id);
      controls.SeekVideo(id, position);
    } else {
      controls.StopVideo(id);
    }
    LOG(INFO) << "runtime replication: video file " << id << " resumed " << StateWord(state) << " at " << position
              << " ms";
    return;
  }
  const std::optional<Controls::Player> before = controls.AudioPlayer(id);
  if (!before) {
    // Said, not skipped in silence: the old active was playing this file, and
    // after the take-over nothing plays it; the operator learns why from this
    // line. One line per player of the runtime, so it cannot flood.
    LOG(WARNING) << "runtime replication: audio file " << id << " isn't running here; it was not resumed";
    return;
  }
  controls.SetAudioRepeat(id, run.repeat());
  // The position was measured on the old active, so it is checked against the length of the file
  // as this engine has it. Position 0, a position at or past the end and an unknown length of 0
  // all lead to no seek.
  const bool usable = position > 0 && position < before->duration_ms;
  using Command = PlayerCommand;
  if (state == audio_worker::MEDIA_RUN_STATE_PAUSED) {
    // The first seek makes playback begin near the right place, and the second, after the pause,
    // takes back what was played in between. The state is read again before pausing, so a player
    // that is already paused isn't sent a second pause.
    if (usable) controls.SeekAudio(id, position);
    if (!before->playing) controls.CommandAudio(id, Command::kPlay);
    const std::optional<Controls::Player> started = controls.AudioPlayer(id);
    if (!started || !started->paused) controls.CommandAudio(id, Command::kPause);
    if (usable) controls.SeekAudio(id, position);
  } else if (state == audio_worker::MEDIA_RUN_STATE_RUNNING) {
    if (usable) controls.SeekAudio(id, position);
    // Play is for a player that was stopped and resume for one that was paused; one already
    // playing gets only the seek. Both tests use the state from before the seek.
    if (!before->playing)
      controls.CommandAudio(id, Command::kPlay);
    else if (before->paused)
      controls.CommandAudio(id, Command::kResume);
  } else if (before->playing) {
    controls.CommandAudio(id, Command::kStop);
  }
  const std::optional<Controls::Player> after = controls.AudioPlayer(id);
  const char* is = !after                ? "gone"
                   : !after->playing     ? "stopped"
                   : after->paused       ? "paused"
                                         : "playing";
  if (std::string_view(is) != StateWord(state)) {
    LOG(WARNING) << "runtime replication: audio file " << id << " is " << is << " here, not " << StateWord(state)
                 << " as it was on the old active";
    return;
  }
  LOG(INFO) << "runtime replication: audio file " << id << " resumed " << StateWord(state) << " at " << position
            << " ms";
}

// Orders by kind, then by id. Differs matches entries on the same two fields, so an audio and a
// video entry with equal ids stay apart and keep a fixed order.
template <typename Run>
bool AudioFirstThenId(const Run& a, const Run& b) {
  if (a.video() != b.video()) return !a.video();
  return a.session_id() < b.session_id();
}

}  // namespace

// Wall clock time, because a stamp taken in one process is later compared with the now of another;
// a steady clock has no epoch they share.
std::int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads each source in turn; an unset one leaves its section empty. The same now is stamped on
// every player, and it should be the moment of the call, since later projections count from it.
// The revision isn't set here: until the caller gives the snapshot one, Differs and Resume treat
// it as nothing stored.
audio_worker::CoreRuntime Capture(const Sources& sources, std::int64_t now) {
  audio_worker::CoreRuntime runtime;
  if (sources.event_manager)
    for (const orvex::EventConfig& event : sources.event_manager->Replicable()) {
      audio_worker::ReplicatedEvent& entry = *runtime.add_events();
      entry.set_event_id(event.eventId);
      // Compact text, with invalid UTF-8 replaced instead of raising an exception, so one badly
      // encoded name can't abort the capture. Differs compares this text as a plain string.
      entry.set_definition(event.toReplicatedJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  if (sources.recording_manager)
    for (const auto& [id, recording] : sources.recording_manager->GetAudioRecordings()) {
      if (!recording) continue;
      audio_worker::RecordingRun& run = *runtime.add_recordings();
      run.set_session_id(id);
      const AudioRecordingState state = recording->state();
      run.set_state(state == AudioRecordingState::Recording ? audio_worker::MEDIA_RUN_STATE_RUNNING
                    : state == AudioRecordingState::Paused  ? audio_worker::MEDIA_RUN_STATE_PAUSED
                                                            : audio_worker::MEDIA_RUN_STATE_STOPPED);
    }
  for (const audio_worker::VideoRecording& recording : orvex::video::VideoRecordings::Instance().Recordings(true)) {
    // A recording without live status is left out altogether, so a take-over doesn't touch it.
    // Video files further down are handled differently: they get an entry even without live
    // status.
    if (!recording.has_live_status()) continue;
    audio_worker::RecordingRun& run = *runtime.add_recordings();
    run.set_session_id(recording.session_id());
    run.set_video(true);
    run.set_state(recording.live_status().recording() ? audio_worker::MEDIA_RUN_STATE_RUNNING
                                                      : audio_worker::MEDIA_RUN_STATE_STOPPED);
  }
  if (sources.players)
    for (const auto& [id, player] : sources.players()) {
      if (!player) continue;
      PlayerRun& run = *runtime.add_players();
      run.set_session_id(id);
      const bool playing = player->playing();
      const bool paused = player->paused();
      run.set_state(!playing ? audio_worker::MEDIA_RUN_STATE_STOPPED
                    : paused ? audio_worker::MEDIA_RUN_STATE_PAUSED
                             : audio_worker::MEDIA_RUN_STATE_RUNNING);
      // A stopped player is recorded at 0, so leftover positions of idle players can't look like
      // changes.
      run.set_position_ms(playing ? player->GetCurrentTimeMs() : 0);
      run.set_at_unix_ms(now);
      run.set_duration_ms(player->GetTotalDurationMs());
      run.set_repeat(player->repeat());
    }
  for (const audio_worker::VideoFile& file : orvex::video::VideoFiles::Instance().Files(true)) {
    PlayerRun& run = *runtime.add_players();
    run.set_session_id(file.session_id());
    run.set_video(true);
    run.set_at_unix_ms(now);
    // The entry then keeps the default state, position, duration and repeat flag; only the id,
    // kind and time are filled in.
    if (!file.has_live_status()) continue;
    const audio_worker::VideoFileLiveStatus& live = file.live_status();
    // Paused is tested first, so a file that reports both paused and playing is stored as paused.
    run.set_state(live.paused()    ? audio_worker::MEDIA_RUN_STATE_PAUSED
                  : live.playing() ? audio_worker::MEDIA_RUN_STATE_RUNNING
                                   : audio_worker::MEDIA_RUN_STATE_STOPPED);
    if (live.playing() || live.paused()) run.set_position_ms(live.position_ms());
    run.set_duration_ms(live.duration_ms());
    run.set_repeat(live.repeat());
  }
  for (const audio_worker::RuntimePartyLineMember& member : RuntimePartyLineMembers::Instance().Snapshot())
    *runtime.add_party_line_members() = member;
  // Needed before any comparison: Differs walks both snapshots by index, so the same entries in
  // another order would count as a change.
  Canonicalize(runtime);
  return runtime;
}

void Canonicalize(audio_worker::CoreRuntime& runtime) {
  std::sort(runtime.mutable_events()->begin(), runtime.mutable_events()->end(),
            [](const auto& a, const auto& b) { return a.event_id() < b.event_id(); });
  std::sort(runtime.mutable_recordings()->begin(), runtime.mutable_recordings()->end(),
            AudioFirstThenId<audio_worker::RecordingRun>);
  std::sort(runtime.mutable_players()->begin(), runtime.mutable_players()->end(), AudioFirstThenId<PlayerRun>);
  std::sort(runtime.mutable_party_line_members()->begin(), runtime.mutable_party_line_members()->end(),
            &RuntimePartyLineMembers::Before);
}

// Tells whether the captured snapshot is worth storing over the stored one. Both must be in the
// order Canonicalize gives.
bool Differs(const audio_worker::CoreRuntime& stored, const audio_worker::CoreRuntime& captured, std::int64_t now) {
  if (stored.revision() == 0) return true;
  // Comparing the counts first also keeps the loops below in range, as they index both snapshots
  // by the size of the stored one.
  if (stored.events_size() != captured.events_size() || stored.recordings_size() != captured.recordings_size() ||
      stored.players_size() != captured.players_size() ||
      stored.party_line_members_size() != captured.party_line_members_size())
    return true;
  for (int i = 0; i < stored.party_line_members_size(); ++i)
    if (!RuntimePartyLineMembers::Same(stored.party_line_members(i), captured.party_line_members(i))) return true;
  for (int i = 0; i < stored.events_size(); ++i)
    if (stored.events(i).event_id() != captured.events(i).event_id() ||
        stored.events(i).definition() != captured.events(i).definition())
      return true;
  for (int i = 0; i < stored.recordings_size(); ++i) {
    const auto& a = stored.recordings(i);
    const auto& b = captured.recordings(i);
    if (a.session_id() != b.session_id() || a.video() != b.video() || a.state() != b.state()) return true;
  }
  for (int i = 0; i < stored.players_size(); ++i) {
    const PlayerRun& a = stored.players(i);
    const PlayerRun& b = captured.players(i);
    if (a.session_id() != b.session_id() || a.video() != b.video() || PlayerMoved(a, b, now)) return true;
  }
  return false;
}

// Tells whether a player did something its stored run doesn't predict. A file stored at 1000 ms
// and still running 3000 ms later is expected at 4000, so any reading from 2500 to 5500 is no
// change; a jump to 20000 is one.
bool PlayerMoved(const PlayerRun& before, const PlayerRun& after, std::int64_t now) {
  if (before.state() != after.state() || before.repeat() != after.repeat() ||
      before.duration_ms() != after.duration_ms())
    return true;
  const std::int64_t duration = before.duration_ms();
  std::int64_t expected = std::max<std::int64_t>(before.position_ms(), 0);
  std::int64_t tolerance = kStillTolerance;
  if (before.state() == audio_worker::MEDIA_RUN_STATE_RUNNING) {
    expected = SaturatingAdd(expected, Elapsed(before, now));
    // A file that doesn't repeat should have ended by now, yet its state still equals the stored
    // one, so the stored run no longer describes it. A repeating file is folded back into its
    // length: 65000 of 60000 becomes 5000.
    if (duration > 0 && expected >= duration) {
      if (!before.repeat()) return true;
      expected %= duration;
    }
    tolerance = kRunningTolerance;
  }
  // Wide enough for any two positions.
  __int128 distance = static_cast<__int128>(expected) - after.position_ms();
  if (distance < 0) distance = -distance;
  // On a repeating file the end and the start are neighbours, so the shorter way round counts.
  // With a length of 10000, an expected 9900 and a reading of 100 are 9800 apart one way but 200
  // the other, which is within tolerance.
  if (duration > 0 && before.repeat()) {
    distance %= duration;
    distance = std::min<__int128>(distance, duration - distance);
  }
  return distance > tolerance;
}

// Works out the state and position a player should have now. A paused or stopped one keeps its
// stored position; a running one is moved on by the time passed. Stored at 50000 of 60000 ms and
// resumed 15000 ms later, it reaches 65000: a repeating file runs on at 5000, another has ended
// and comes back as stopped at 0.
std::pair<MediaRunState, std::int64_t> Plan(const PlayerRun& run, std::int64_t now) {
  std::int64_t position = std::max<std::int64_t>(run.position_ms(), 0);
  if (run.state() != audio_worker::MEDIA_RUN_STATE_RUNNING) return {run.state(), position};
  position = SaturatingAdd(position, Elapsed(run, now));
  const std::int64_t duration = run.duration_ms();
  // A length below 1 is unknown, so the end can't be judged and the file is taken as still
  // running. The test also keeps the remainder below from dividing by zero.
  if (duration < 1 || position < duration) return {audio_worker::MEDIA_RUN_STATE_RUNNING, position};
  if (run.repeat()) return {audio_worker::MEDIA_RUN_STATE_RUNNING, position % duration};
  return {audio_worker::MEDIA_RUN_STATE_STOPPED, 0};
}

// Rebuilds the events a snapshot carries, for the caller to apply; Resume itself doesn't touch
// events. One unreadable definition costs only that event.
std::vector<orvex::EventConfig> EventsOf(const audio_worker::CoreRuntime& runtime) {
  std::vector<orvex::EventConfig> events;
  for (const audio_worker::ReplicatedEvent& entry : runtime.events()) {
    // Parsing is told not to throw: bad text gives a discarded value, which is not an object and
    // so fails the next test.
    const nlohmann::json definition = nlohmann::json::parse(entry.definition(), nullptr, false);
    std::optional<orvex::EventConfig> event;
    // A member the event would read otherwise than it stands makes the
    // definition unreadable, as on disk.
    if (definition.is_object() && orvex::EventConfig::misreadProblem(definition).empty()) {
      try {
        event.emplace(definition);
      } catch (const std::exception&) {
        event.reset();
      }
    }
    if (!event) {
      LOG(WARNING) << "runtime replication: event " << entry.event_id() << " can't be read; skipping it";
      continue;
    }
    // The definition carries its own id, and an event is kept only when that agrees with the id of
    // its entry. A mismatch is dropped without a warning.
    if (event->eventId == entry.event_id()) events.push_back(std::move(*event));
  }
  return events;
}

void Resume(const audio_worker::CoreRuntime& runtime, const Sources& sources, std::int64_t now) {
  EngineControls controls(sources);
  Resume(runtime, controls, now);
}

// Works purely through Controls, so the same decisions can run without an engine. A failure with
// one recording, player or member is logged or passed over and doesn't stop the rest.
void Resume(const audio_worker::CoreRuntime& runtime, Controls& controls, std::int64_t now) {
  if (runtime.revision() == 0) return;
  for (const audio_worker::RecordingRun& run : runtime.recordings()) ResumeRecording(run, controls);
  for (const PlayerRun& run : runtime.players()) ResumePlayer(run, controls, now);
  if (!controls.rejoin_member || runtime.party_line_members().empty()) return;
  int joined = 0;
  for (const audio_worker::RuntimePartyLineMember& member : runtime.party_line_members()) {
    if (controls.rejoin_member(member)) {
      ++joined;
    } else {
      LOG(WARNING) << "runtime replication: could not rejoin a member to party line " << member.party_line_id();
    }
  }
  LOG(INFO) << "runtime replication: rejoined " << joined << " of " << runtime.party_line_members_size()
            << " party line member(s) joined at runtime on the old active";
}

// Each source may be missing without breaking a capture or a resume: its section stays empty, its
// commands answer false or its members are skipped. That makes a forgotten one easy to overlook,
// and this check names the sources for the wiring report. A new source needs a line here as well.
std::vector<std::string> Sources::Unset() const {
  return orvex::WiringReport::Unset({{"event_manager", event_manager != nullptr},
                                     {"recording_manager", recording_manager != nullptr},
                                     {"players", bool(players)},
                                     {"command_player", bool(command_player)},
                                     {"rejoin_member", bool(rejoin_member)}});
}

}  // namespace runtime_replication
