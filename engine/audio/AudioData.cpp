/*
 * Keeps, for each sink channel, the mix entries in step with the tags that hold the routes. Adding
 * or removing a tag changes the tag list first, then works out the gain from the tags now there
 * and writes it to the mix entry; the last tag takes the entry with it. Releasing a source clears
 * both tables whatever tags remain.
 */
#include "audio/AudioData.h"

#include <algorithm>

#include "audio/AudioChannel.h"

namespace Orvex {

bool AudioData::AddTag(std::size_t c, const AudioChannelKey& key, AudioChannel* source,
                       const StreamActivator& tag, bool* appeared) {
  if (appeared) *appeared = false;
  if (c >= activators.size() || c >= mix_lists.size() || source == nullptr) return false;
  auto& tags = activators[c][key];
  AddHold(tags, tag);
  const float gain = RouteLevel(tags);
  auto& list = mix_lists[c];
  const auto found = std::find_if(list.begin(), list.end(), [&](const MixEntry& e) { return e.second == source; });
  if (found == list.end()) {
    list.emplace_back(gain, source);
    if (appeared) *appeared = true;
  } else {
    found->first = gain;
  }
  return true;
}

bool AudioData::RemoveTag(std::size_t c, const AudioChannelKey& key, const StreamActivator& tag, bool* gone) {
  if (gone) *gone = false;
  if (c >= activators.size() || c >= mix_lists.size()) return false;
  const auto route = activators[c].find(key);
  if (route == activators[c].end()) return false;
  auto& tags = route->second;
  const auto before = tags.size();
  std::erase(tags, tag);
  if (tags.size() == before) return false;
  auto& list = mix_lists[c];
  // The caller gives a key and no pointer, so the entry is found by asking the listed sources for
  // their keys; those sources must still be alive.
  const auto source =
      std::find_if(list.begin(), list.end(), [&](const MixEntry& e) { return e.second && e.second->channel_key() == key; });
  if (tags.empty()) {
    // This ends the life of tags; the iterator source points into the mix list and stays valid.
    activators[c].erase(route);
    if (source != list.end()) {
      list.erase(source);
      if (gone) *gone = true;
    }
  } else if (source != list.end()) {
    source->first = RouteLevel(tags);
  }
  return true;
}

void AudioData::RemoveSource(const AudioChannel* source) {
  if (source == nullptr) return;
  const AudioChannelKey key = source->channel_key();
  for (std::size_t c = 0; c < mix_lists.size(); ++c) {
    std::erase_if(mix_lists[c], [&](const MixEntry& e) { return e.second == source; });
    if (c < activators.size()) activators[c].erase(key);
  }
}

float AudioData::RouteGain(std::size_t c, const AudioChannelKey& key) const {
  if (c >= activators.size()) return -72.0f;
  const auto route = activators[c].find(key);
  return route == activators[c].end() ? -72.0f : RouteLevel(route->second);
}

}  // namespace Orvex
