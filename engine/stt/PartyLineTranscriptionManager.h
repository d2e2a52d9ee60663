#pragma once

// The live transcription of party lines as the browser panels use it: which
// lines are transcribed, their statuses, the events of the last minutes, and
// listeners called with every segment and status event (on the manager's own
// thread). The transcriber behind it implements this interface.

#include <cstdint>
#include <functional>
#include <vector>

#include "partyline.pb.h"

namespace orvex::stt {

class PartyLineTranscriptionManager {
 public:
  using Listener = std::function<void(const audio_worker::PartyLineTranscriptEvent&)>;
  // The longest backlog kept.
  static constexpr int kBacklogSeconds = 300;

  virtual ~PartyLineTranscriptionManager() = default;
  // False for a line it does not know.
  virtual bool Enabled(std::uint32_t line) const = 0;
  // One per known line, ascending line id.
  virtual std::vector<audio_worker::PartyLineTranscriptionStatus> Statuses() const = 0;
  // The line's events of the last min(seconds, kBacklogSeconds) seconds;
  // nothing when seconds is 0 or less.
  virtual std::vector<audio_worker::PartyLineTranscriptEvent> Backlog(std::uint32_t line, int seconds) const = 0;
  virtual std::uint64_t AddListener(Listener listener) = 0;
  virtual void RemoveListener(std::uint64_t id) = 0;
};

}  // namespace orvex::stt
