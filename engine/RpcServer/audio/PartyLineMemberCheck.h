#pragma once

// Whether the channels of a party-line join are channels a line can use on
// this core now: a talker is an audio source running here (a channel of the
// audio channel pool), a listener a channel of a running outbound stream, an
// output device or a SIP call's send side. A line keeps no record of the
// routes it could not make, so a member whose channel is not there would
// neither hear nor be heard while its join reported success.

#include <memory>
#include <string>

#include "common/AudioChannelKey.h"

class AES67Worker;

namespace audio_worker {
class JoinPartyLineRequest;
}

class PartyLineMemberCheck {
 public:
  enum class Verdict { kUsable, kInvalid, kMissing };
  struct Finding {
    Verdict verdict = Verdict::kUsable;
    // Why not, naming the side and its channel; empty when usable.
    std::string reason;
  };

  // The first side of the request (talker, then listener) that is not usable.
  static Finding Check(const AES67Worker& worker, const audio_worker::JoinPartyLineRequest& request);
  // The first side refused whatever runs here (kInvalid: a kind no line takes
  // on that side, no channel index, a session id in a band a line reads as
  // another core's or an event's); kUsable when the shape is one a line takes.
  static Finding Shape(const audio_worker::JoinPartyLineRequest& request);

 private:
  static Finding TalkerShape(const AudioChannelKey& key);
  static Finding ListenerShape(const AudioChannelKey& key);
  static Finding Talker(const AES67Worker& worker, const AudioChannelKey& key);
  static Finding Listener(const AES67Worker& worker, const AudioChannelKey& key);
};
