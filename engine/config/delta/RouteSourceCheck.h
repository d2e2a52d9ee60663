#pragma once

// The one judgement of a route's source channel, whichever path the route
// comes by (a route call of the API, a whole configuration or one applied as
// changes): a tone has one channel and an inbound stream those it was made
// with, so a route from a channel index outside them names no channel. The
// caller tells it the sources it holds: the configuration's for an apply, the
// running engine's for a route call. A source of another core, of another
// kind or not held is not judged here: where it is missing, the route's own
// making finds it so.

#include <cstdint>
#include <map>
#include <string>

namespace audio_worker {
class AudioChannel;
}

class RouteSourceCheck {
 public:
  void AddTone(std::uint32_t session_id);
  void AddInboundStream(std::uint32_t session_id, std::int64_t channels);

  // Why source names a channel its tone or inbound stream lacks ("its source
  // channel_index 1 is not one of the 1 channels of tone 46 (0 to 0)");
  // empty when it names one of them or is not judged here.
  std::string Problem(const audio_worker::AudioChannel& source) const;

 private:
  std::map<std::uint32_t, std::int64_t> tones_;
  std::map<std::uint32_t, std::int64_t> inbound_channels_;
};
