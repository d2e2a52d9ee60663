// Key level meters: for every browser that shows keys, the level of each key
// that can listen (the loudest of its party lines, channels and users'
// microphones, pressed or not), sent as "orvex.key_levels" only when the
// rounded levels changed, the connection has a new key set or its page was
// sent keys since. Run by the levels thread only.

#include <array>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "panel/PanelKeyFrames.h"
#include "panel/WebAudioService.h"

namespace {

// Starting value of every maximum below and the level of a channel that isn't found. A source
// quieter than this can't pull a key under it.
constexpr float kKeySilenceDb = -72.0f;

// The texts of the 101 meter values, as the double of each single-precision
// hundredth.
const std::array<std::string, 101>& LevelTexts() {
  // Built once, on the first call. The value is divided in single precision and then widened, so 7
  // becomes 0.07000000029802322 and not 0.07, while 50 is exactly 0.5.
  static const std::array<std::string, 101> texts = [] {
    std::array<std::string, 101> out;
    for (int i = 0; i <= 100; ++i)
      out[static_cast<std::size_t>(i)] = nlohmann::json(static_cast<double>(static_cast<float>(i) / 100.0f)).dump();
    return out;
  }();
  return texts;
}

// The index goes through 32 bits unsigned before it is widened, so -1 counts as 4294967295. The
// multiplier spreads small indexes over the word, which keeps channels 0 and 1 of one entity
// apart.
struct ChannelKeyHash {
  std::size_t operator()(const AudioChannelKey& key) const {
    return std::hash<std::uint64_t>()(key.key) ^ (static_cast<std::size_t>(static_cast<std::uint32_t>(key.channel_index)) * 0x9E3779B97F4A7C15ull);
  }
};

// What one pass needs of a connection, copied so that frames are built without connectionsLock_.
// The shared set outlives a key refresh during the pass; the weak socket doesn't keep a closed
// browser alive.
struct Target {
  std::uint32_t id = 0;
  std::weak_ptr<BrowserSocket> socket;
  std::shared_ptr<const PanelKeySet> set;
  std::uint64_t keysFramesSent = 0;
};

}  // namespace

// Copies the connections under a shared lock, then works without it on per-pass caches, so a
// channel shown on many keys is looked up once. lastKeyLevelFrames_ is used without a lock and
// relies on the single levels thread.
WebAudioService::KeyLevelFrames WebAudioService::buildKeyLevelFrames(
    const std::map<std::uint32_t, float>& partyLineLevels) {
  std::vector<Target> targets;
  std::unordered_map<std::string, std::vector<AudioChannelKey>> microphones;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_) {
      if (connection.isMonitor || connection.userName.empty()) continue;
      // Collected even from connections that get no meters themselves. A user with two browsers
      // has two microphones here, and the louder one counts.
      if (connection.micChannel) microphones[connection.userName].push_back(connection.micChannel->channel_key());
      if (connection.keySet && connection.keysRequested)
        targets.push_back({id, connection.socket, connection.keySet, connection.keysFramesSent});
    }
  }
  // A connection that is no longer a target loses its remembered frame, so the map doesn't grow
  // and a later return starts with a full frame.
  std::erase_if(lastKeyLevelFrames_, [&targets](const auto& entry) {
    for (const Target& target : targets)
      if (target.id == entry.first) return false;
    return true;
  });

  std::unordered_map<AudioChannelKey, float, ChannelKeyHash> channelLevels;
  const auto channelLevel = [&](const AudioChannelKey& key) {
    const auto [at, added] = channelLevels.try_emplace(key, kKeySilenceDb);
    if (added) {
      AudioChannel* channel = nullptr;
      if (channels_ && channels_->FindRemoteChannel(key, &channel) && channel)
        at->second = channel->get_reported_volume();
    }
    return at->second;
  };
  // Channel targets, each resolved once per pass.
  std::map<std::tuple<std::int32_t, std::uint32_t, std::int32_t, std::int32_t>, std::optional<AudioChannelKey>>
      resolvedChannels;
  // A failed resolution stays in the map as an empty optional and isn't tried again in this pass.
  // The returned reference survives later inserts because std::map doesn't move its nodes.
  const auto resolvedChannel = [&](const PanelKeyTarget& target) -> const std::optional<AudioChannelKey>& {
    const KeyChannel& channel = target.channel;
    const auto [at, added] = resolvedChannels.try_emplace(
        std::tuple{channel.entityType, channel.sessionId, channel.channelIndex, channel.coreId});
    if (added) {
      AudioChannelKey key{};
      std::string reason;
      if (ResolveKeyChannel(target.channel, false, false, &key, &reason)) at->second = key;
    }
    return at->second;
  };
  const auto& texts = LevelTexts();
  KeyLevelFrames frames;
  std::string text;
  for (const Target& target : targets) {
    text.assign("{\"levels\":[");
    bool first = true;
    for (const PanelKeyDef& key : target.set->keys) {
      if (key.listen.empty()) continue;
      float level = kKeySilenceDb;
      for (const PanelKeyTarget& source : key.listen) {
        switch (source.kind) {
          case PanelKeyTarget::Kind::channel:
            if (const auto& resolved = resolvedChannel(source)) level = std::max(level, channelLevel(*resolved));
            break;
          case PanelKeyTarget::Kind::user:
            if (const auto mics = microphones.find(source.userId); mics != microphones.end())
              for (const AudioChannelKey& mic : mics->second) level = std::max(level, channelLevel(mic));
            break;
          case PanelKeyTarget::Kind::partyLine:
            if (const auto line = partyLineLevels.find(source.partyLineId); line != partyLineLevels.end())
              level = std::max(level, line->second);
            break;
        }
      }
      // The index needs KeyMeterLevel to stay between 0 and 1: 0.456 gives 45.6, rounds to 46 and
      // picks the text of 0.46.
      const auto hundredths = static_cast<std::size_t>(std::lround(KeyMeterLevel(level) * 100.0f));
      if (!first) text.push_back(',');
      first = false;
      text.append("{\"keyId\":").append(std::to_string(key.id)).append(",\"level\":").append(texts[hundredths]);
      text.push_back('}');
    }
    text.append("],\"status\":\"success\",\"type\":\"orvex.key_levels\"}");
    auto& last = lastKeyLevelFrames_[target.id];
    // Sets are compared by pointer, so a new set is sent even with equal levels. A fresh entry has
    // an empty text and never matches.
    if (last.set == target.set && last.keysFramesSent == target.keysFramesSent && last.text == text) continue;
    last.set = target.set;
    last.keysFramesSent = target.keysFramesSent;
    last.text = text;
    // The frame is already remembered as sent here, so the caller has to send what it gets.
    frames.emplace_back(target.socket, text);
  }
  return frames;
}

void WebAudioService::clearKeyLevelCache() { lastKeyLevelFrames_.clear(); }
