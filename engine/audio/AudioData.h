#pragma once

// The route table of one sink with C channels: per sink channel the mix list
// its mixer reads, (gain in dB, source channel) in the order the routes were
// made, and the tags holding each route by source key. A source is in mix
// list c exactly when its tag list in c is not empty, with the route level of
// that list as its gain. Which lock guards the mix lists is the sink's choice
// (an outbound stream its send lock, an output device its route lock); the
// operations below take no lock themselves.

#include <cstddef>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/AudioChannelKey.h"
#include "audio/StreamActivator.h"

class AudioChannel;

namespace Orvex {

struct AudioData {
  using MixEntry = std::pair<float, AudioChannel*>;
  using MixList = std::vector<MixEntry>;
  using Tags = std::map<AudioChannelKey, std::vector<StreamActivator>>;

  explicit AudioData(std::size_t channels = 0) : mix_lists(channels), activators(channels) {}

  // Adds a tag to the route from source (named key) into sink channel c,
  // making the route when it is new; the route's gain becomes the level of
  // its tags. False for a channel out of range or a null source. appeared
  // (when given) tells whether the source joined the mix of c, rather than
  // one more party holding a route already there: the one event a sink
  // reports as "routed".
  bool AddTag(std::size_t c, const AudioChannelKey& key, AudioChannel* source, const StreamActivator& tag,
              bool* appeared = nullptr);
  // Removes every tag equal to `tag` from the route; the route goes with its
  // last tag. True when a tag was removed. gone (when given) tells whether
  // the source left the mix of c: the last party holding it let go, the one
  // event a sink reports as "unrouted".
  bool RemoveTag(std::size_t c, const AudioChannelKey& key, const StreamActivator& tag, bool* gone = nullptr);
  // Drops every route from the source channel (its release), in all channels.
  void RemoveSource(const AudioChannel* source);
  // The gain of the route into c from key; -72 when there is none.
  float RouteGain(std::size_t c, const AudioChannelKey& key) const;

  std::vector<MixList> mix_lists;
  std::vector<Tags> activators;
  std::mutex route_lock;
};

}  // namespace Orvex
