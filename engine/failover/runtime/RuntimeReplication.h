#pragma once

// What a failover standby must know of its active's running state: the
// scheduled events, which recordings record or pause, which audio and video
// file players play or pause and where, and the party-line members joined at
// run time. The active captures it as a CoreRuntime and publishes it when it
// differs from the mesh's copy, a player that keeps its course counting as
// unchanged; the standby hands a copy's scheduled events to its scheduler,
// held; after a take-over the new active puts recordings, players and
// run-time party-line members back as the old active had them. Free
// functions without state of their own.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "failover/runtime/RuntimeControls.h"

class AudioRecordingManager;
class WavFileStream;

namespace audio_worker {
class CoreRuntime;
class PlayerRun;
class RuntimePartyLineMember;
enum MediaRunState : int;
}  // namespace audio_worker

namespace orvex {
class EventManager;
struct EventConfig;
}  // namespace orvex

namespace runtime_replication {

// What a capture reads and a resume acts on; any may be missing. Video
// recordings and files are reached through their process-wide registries.
struct Sources {
  std::shared_ptr<orvex::EventManager> event_manager;
  std::shared_ptr<AudioRecordingManager> recording_manager;
  // The audio file players by session id.
  std::function<std::map<std::uint32_t, std::shared_ptr<WavFileStream>>()> players;
  // Starts, pauses, resumes or stops an audio file player; whether it did.
  std::function<bool(std::uint32_t session_id, PlayerCommand)> command_player;
  // Joins a member to its party line again; whether the join succeeded.
  std::function<bool(const audio_worker::RuntimePartyLineMember&)> rejoin_member;
  // The members the running engine leaves empty: all five are needed by an
  // engine that can take a core over.
  std::vector<std::string> Unset() const;
};

// The system clock as Unix milliseconds.
std::int64_t NowUnixMs();

// This engine's runtime at now (Unix ms), canonical, revision 0.
audio_worker::CoreRuntime Capture(const Sources& sources, std::int64_t now);
// Sorts the four lists: events by id, recordings and players audio first
// then by session id, party-line members in their list's order.
void Canonicalize(audio_worker::CoreRuntime& runtime);
// Whether the captured runtime must be published over the stored one.
bool Differs(const audio_worker::CoreRuntime& stored, const audio_worker::CoreRuntime& captured, std::int64_t now);
// Whether the second run left the course the first one predicts at now:
// 500 ms of tolerance, 1500 ms for a running player, whose position moves on
// with the time elapsed (around the loop for a repeating one).
bool PlayerMoved(const audio_worker::PlayerRun& before, const audio_worker::PlayerRun& after, std::int64_t now);
// The state and position (ms) the run stands at at now.
std::pair<audio_worker::MediaRunState, std::int64_t> Plan(const audio_worker::PlayerRun& run, std::int64_t now);
// The runtime's scheduled events; an entry that can't be read or names
// another event than its id is dropped.
std::vector<orvex::EventConfig> EventsOf(const audio_worker::CoreRuntime& runtime);
// Puts recordings, players (at their planned positions) and party-line
// members of a stored runtime back on this engine; a runtime never stored
// (revision 0) is left alone. An entry this engine lacks is skipped, a
// failing call does not stop the rest.
void Resume(const audio_worker::CoreRuntime& runtime, const Sources& sources, std::int64_t now);
void Resume(const audio_worker::CoreRuntime& runtime, Controls& controls, std::int64_t now);

}  // namespace runtime_replication
