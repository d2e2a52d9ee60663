#pragma once

// The engine calls through which a take-over puts the old active's
// recordings and players back: an interface, so that what a resume decides
// can be followed without an engine.

#include <cstdint>
#include <functional>
#include <optional>

namespace audio_worker {
class RuntimePartyLineMember;
}  // namespace audio_worker

namespace runtime_replication {

// What an audio file player is told.
enum class PlayerCommand { kPlay, kPause, kResume, kStop };

// The engine calls a resume makes; each reports its own failure and answers
// whether it succeeded. The engine's controls act on the sources and on the
// process-wide video registries.
class Controls {
 public:
  virtual ~Controls() = default;

  // An audio recording's state; none when there is no such recording.
  enum class Recording { kStopped, kRecording, kPaused };
  virtual std::optional<Recording> AudioRecording(std::int64_t id) = 0;
  virtual bool StartAudioRecording(std::int64_t id) = 0;
  virtual bool PauseAudioRecording(std::int64_t id) = 0;
  virtual bool ResumeAudioRecording(std::int64_t id) = 0;
  virtual bool StopAudioRecording(std::int64_t id) = 0;
  // Whether the video recording records; none when there is no such recording.
  virtual std::optional<bool> VideoRecording(std::int64_t id) = 0;
  virtual bool StartVideoRecording(std::int64_t id) = 0;
  virtual bool StopVideoRecording(std::int64_t id) = 0;

  // An audio player's state; none when there is no such player.
  struct Player {
    bool playing = false;
    // Playing, its paused flag set and its thread not told to stop.
    bool paused = false;
    std::int64_t duration_ms = 0;
  };
  virtual std::optional<Player> AudioPlayer(std::uint32_t id) = 0;
  virtual void SetAudioRepeat(std::uint32_t id, bool repeat) = 0;
  virtual bool SeekAudio(std::uint32_t id, std::int64_t position_ms) = 0;
  virtual bool CommandAudio(std::uint32_t id, PlayerCommand command) = 0;
  // False when there is no such video player.
  virtual bool SetVideoRepeat(std::uint32_t id, bool repeat) = 0;
  virtual bool SeekVideo(std::uint32_t id, std::int64_t position_ms) = 0;
  virtual bool PlayVideo(std::uint32_t id) = 0;
  virtual bool PauseVideo(std::uint32_t id) = 0;
  virtual bool StopVideo(std::uint32_t id) = 0;

  // Joins a member again; no controls for members when unset.
  std::function<bool(const audio_worker::RuntimePartyLineMember&)> rejoin_member;
};

}  // namespace runtime_replication
