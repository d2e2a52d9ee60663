#pragma once

// The registry of the engine's outbound RTP streams by session id, and the one
// entry point for routes into listener sinks: a route into a channel of an
// outbound stream, a local output device or a SIP call's send side goes
// through here. Created at start-up and kept for the engine's life.
//
// Lock order: the manager lock, then a stream's route lock, then its send
// lock, then the activator notifier's lock. Channel releases reach the
// streams without the manager lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/AudioChannelKey.h"
#include "audio/StreamActivator.h"
#include "config/AudioTuning.h"
#include "config/EngineConfigs.h"
#include "config/OutboundAudioStreamConfig.h"
#include "outbound/OutboundStreamMarks.h"

class AudioChannel;
class AudioChannelManager;
class AutomationManager;
class IOutputTransport;
class OutboundStream;

namespace Orvex {
// The metered levels of one stream (or output device) for the level snapshots.
struct StreamLevels {
  std::uint32_t session_id = 0;  // the device id for output devices
  std::uint32_t channel_count = 0;
  std::vector<float> levels;  // dBFS per channel
  // The channel activity (0 never received, 1 active, 2 lost) where the
  // source knows it; only packet-forwarding streams do.
  std::optional<std::uint8_t> activity;
};
}  // namespace Orvex

class OutboundStreamManager {
 public:
  OutboundStreamManager(orvex::EngineConfigs settings, std::shared_ptr<AutomationManager> automation,
                        std::shared_ptr<AudioChannelManager> channels);
  ~OutboundStreamManager();
  OutboundStreamManager(const OutboundStreamManager&) = delete;
  OutboundStreamManager& operator=(const OutboundStreamManager&) = delete;

  bool enable(const std::string& audio_interface, unsigned audio_drift_packets, unsigned playout_delay_ms,
              unsigned resync_threshold_ms);
  bool StartOutboundStream(const OutboundAudioStreamConfig& config, unsigned audio_drift_packets,
                           unsigned playout_delay_ms, unsigned resync_threshold_ms,
                           std::shared_ptr<IOutputTransport> transport = {},
                           const OutboundStreamMarks& marks = {});
  bool StopOutboundStream(unsigned session_id);

  bool AddChannelToOutboundStream(const AudioChannelKey& source, const AudioChannelKey& destination, float gain_db,
                                  const Orvex::StreamActivator& activator, bool report);
  bool RemoveChannelFromOutboundStream(const AudioChannelKey& source, const AudioChannelKey& destination,
                                       const Orvex::StreamActivator& activator, bool report);
  bool AdjustLevelOfInboundChannelToOutboundAudioStream(const AudioChannelKey& source,
                                                        const AudioChannelKey& destination, float gain_db,
                                                        const Orvex::StreamActivator& activator);
  // Routes whose destination is a SIP call's send channel go to the SIP
  // manager through these (installed by the engine at start; without them such
  // routes fail). The level argument is not passed on: the activators' levels
  // decide. Several activators share one route, so automation hears of it only
  // when the route itself appears (the first activator) or goes (the last).
  struct SipRouteHooks {
    enum class Outcome {
      kRefused,   // nothing changed
      kKept,      // done; the route was there before and still is (re-levelled)
      kAppeared,  // done; the route is new
      kGone,      // done; the route was taken out of the call
    };
    using Route = std::function<Outcome(const AudioChannelKey& source, const AudioChannelKey& send,
                                        const Orvex::StreamActivator& activator)>;
    Route add;
    Route remove;
    Route adjust;
    // The members the running engine leaves empty: all three are needed.
    std::vector<std::string> Unset() const;
  };
  void SetSipRouteHooks(SipRouteHooks hooks);
  // Routes whose destination is an output device channel (a party line's
  // listener, a panel key's, a route of the outbound route service) go to the
  // output device manager through these, installed by the engine at start;
  // without them such routes fail. The device manager tells automation of a
  // route when it appears and when it goes.
  struct DeviceRouteHooks {
    using Route = std::function<bool(const AudioChannelKey& source, const AudioChannelKey& sink, float gain_db,
                                     const Orvex::StreamActivator& activator)>;
    Route add;
    Route remove;
    Route adjust;
    // The members the running engine leaves empty: all three are needed.
    std::vector<std::string> Unset() const;
  };
  void SetDeviceRouteHooks(DeviceRouteHooks hooks);

  bool AddToneChannelToOutboundStream() { return false; }
  bool RemoveToneChannelFromOutboundStream() { return false; }

  bool TeardownAllOutboundAudioStreams();
  void RemoveSourceChannel(const AudioChannel& channel);
  // A route from a source channel into a channel of an outbound stream, with
  // one of the tags holding it.
  struct HeldRoute {
    AudioChannelKey source;
    AudioChannelKey destination;
    Orvex::StreamActivator tag;
  };
  // The routes from the channels of that source (its entity key) held by the
  // API or the NMOS channel map: what a source restarted in place, whose
  // release drops every route from it, is given back by the caller. The
  // routes of party lines and panel keys are not among them: their parties
  // make them again themselves.
  std::vector<HeldRoute> RoutesHeldFrom(EntityKey source) const;
  std::vector<Orvex::StreamLevels> GetOutboundLevels();

  // The map and its lock, for the facade (listing, lookup, marks).
  std::mutex& mutex() { return mutex_; }
  const std::map<std::uint32_t, std::shared_ptr<OutboundStream>>& streams() const { return streams_; }
  std::shared_ptr<OutboundStream> GetOutboundStream(std::uint32_t session_id);

  bool enabled() const;
  std::uint32_t playout_delay_ms() const { return playout_delay_ms_.load(); }

 private:
  static void StopUnshared(const std::map<std::uint32_t, std::shared_ptr<OutboundStream>>& streams);
  // One device hook, copied under its lock and called after it is released.
  bool RouteToDevice(DeviceRouteHooks::Route DeviceRouteHooks::*which, const AudioChannelKey& source,
                     const AudioChannelKey& sink, float gain_db, const Orvex::StreamActivator& activator) const;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<OutboundStream>> streams_;
  std::string audio_interface_;
  unsigned audio_drift_packets_ = 0;
  std::atomic<std::uint32_t> playout_delay_ms_{0};
  unsigned resync_threshold_ms_ = 0;
  bool enabled_ = false;
  orvex::EngineConfigs settings_;
  orvex::AudioTuning::Subscription playout_subscription_;
  std::shared_ptr<AutomationManager> automation_;
  std::shared_ptr<AudioChannelManager> channels_;
  mutable std::mutex sip_hooks_mutex_;
  SipRouteHooks sip_hooks_;
  DeviceRouteHooks device_hooks_;  // under sip_hooks_mutex_ too
};
