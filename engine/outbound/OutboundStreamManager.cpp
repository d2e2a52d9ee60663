#include "outbound/OutboundStreamManager.h"

#include "common/ConfigurationGeneration.h"
#include "logging/WiringReport.h"
#include "automation/AutomationManager.h"

#include <system_error>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "avb/AvbFormats.h"
#include "common/EntityKey.h"
#include "config/StreamValidation.h"
#include "outbound/OutboundStream.h"
#include "outbound/RouteSink.h"
#include "logging/Log.h"
#include "net/DescriptorRoom.h"
#include "net/RawEthernetSocket.h"

namespace {

// Destinations that are not channels of an outbound stream.
bool IsListenerSink(const AudioChannelKey& destination) {
  return RouteSinkKindOf(destination) != RouteSinkKind::kOutboundStream;
}

// A channel as a route refusal names it: by its number (index + 1) when the
// index could be a channel's, by the index as sent when it is negative, so
// that no refusal shows a number the caller did not mean (index -1 is not
// channel 0, nor -7 channel -6).
std::string ChannelNamed(std::int32_t index) {
  if (index < 0) return "index " + std::to_string(index);
  return std::to_string(std::int64_t{index} + 1);
}

// The AVB talker a destination makes: on its interface (the destination's,
// else the engine's AVB interface), under its own stream id or, without one,
// under the id the talker makes of the interface's MAC and the low 16 bits of
// the stream's session id.
struct AvbTalker {
  std::uint32_t session_id = 0;
  std::string interface_name;
  std::uint64_t stream_id = 0;  // 0: made from the session id
  std::uint16_t unique_id = 0;
  // The id it sends: its own, or the one made of the interface's MAC; 0 when
  // that interface has no MAC here (it is not there).
  std::uint64_t sent_id = 0;
};

constexpr std::int32_t kMediaTransportAvb = 1;

std::vector<AvbTalker> AvbTalkersOf(std::uint32_t session_id, const std::vector<RemoteAddressConfig>& destinations,
                                    const std::string& engine_interface) {
  std::vector<AvbTalker> talkers;
  for (const RemoteAddressConfig& d : destinations) {
    if (d.media_transport != kMediaTransportAvb) continue;
    const std::string& named = d.avb_settings.interface_name;
    AvbTalker talker{session_id, named.empty() ? engine_interface : named, d.avb_settings.stream_id,
                     static_cast<std::uint16_t>(session_id)};
    talker.sent_id = talker.stream_id;
    orvex::RawEthernetSocket::Mac mac{};
    if (talker.stream_id == 0 && orvex::RawEthernetSocket::LookupMac(talker.interface_name, mac))
      talker.sent_id = orvex::avb::MakeStreamId(mac, talker.unique_id);
    talkers.push_back(std::move(talker));
  }
  return talkers;
}

// Why a new talker would send the stream id of one already sent on its
// interface (listeners would take both for one stream, and the reservation of
// the one that stops first would go with it), or empty.
std::string AvbTalkerClash(const AvbTalker& added, const AvbTalker& running) {
  if (added.interface_name != running.interface_name) return {};
  std::ostringstream text;
  if (added.stream_id == 0 && running.stream_id == 0 && added.unique_id == running.unique_id) {
    text << "its AVB stream id on " << added.interface_name << ", made of the interface's MAC and the low 16 bits of "
         << "the session id, is that of outbound stream " << running.session_id
         << "; give one of them an avb_settings.stream_id of its own";
  } else if (added.sent_id != 0 && added.sent_id == running.sent_id) {
    // Also an id given to one that the other makes of the MAC and its session id.
    text << "AVB stream id " << orvex::avb::FormatStreamId(added.sent_id) << " on " << added.interface_name
         << " is sent by outbound stream " << running.session_id << " already";
  }
  return text.str();
}

}  // namespace

OutboundStreamManager::OutboundStreamManager(orvex::EngineConfigs settings,
                                             std::shared_ptr<AutomationManager> automation,
                                             std::shared_ptr<AudioChannelManager> channels)
    : settings_(std::move(settings)), automation_(std::move(automation)), channels_(std::move(channels)) {
  if (settings_.audioTuning) {
    playout_delay_ms_.store(static_cast<std::uint32_t>(settings_.audioTuning->playoutDelay.load().count()));
    playout_subscription_ = settings_.audioTuning->onPlayoutDelayChanged([this](std::chrono::milliseconds ms) {
      playout_delay_ms_.store(static_cast<std::uint32_t>(std::max<std::int64_t>(0, ms.count())));
    });
  }
}

// The streams that go with the map are all told to stop before the first is
// destroyed, so that their sending threads end together rather than one after
// the other; a stream someone else still holds goes on sending.
void OutboundStreamManager::StopUnshared(const std::map<std::uint32_t, std::shared_ptr<OutboundStream>>& streams) {
  for (const auto& [id, stream] : streams) {
    if (stream.use_count() == 1) stream->RequestStop();
  }
}

OutboundStreamManager::~OutboundStreamManager() {
  playout_subscription_.reset();
  std::map<std::uint32_t, std::shared_ptr<OutboundStream>> streams;
  {
    std::lock_guard hold(mutex_);
    streams.swap(streams_);
  }
  // The engine is ending: every stream stops, whoever else still holds it.
  for (const auto& [id, stream] : streams) stream->RequestStop();
}

bool OutboundStreamManager::enable(const std::string& audio_interface, unsigned audio_drift_packets,
                                   unsigned playout_delay_ms, unsigned resync_threshold_ms) {
  std::lock_guard hold(mutex_);
  if (enabled_) return false;
  audio_interface_ = audio_interface;
  audio_drift_packets_ = audio_drift_packets;
  playout_delay_ms_.store(playout_delay_ms);
  resync_threshold_ms_ = resync_threshold_ms;
  enabled_ = true;
  return true;
}

bool OutboundStreamManager::enabled() const {
  std::lock_guard hold(mutex_);
  return enabled_;
}

bool OutboundStreamManager::StartOutboundStream(const OutboundAudioStreamConfig& config, unsigned audio_drift_packets,
                                                unsigned playout_delay_ms, unsigned resync_threshold_ms,
                                                std::shared_ptr<IOutputTransport> transport,
                                                const OutboundStreamMarks& marks) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  LOG(INFO) << "OutboundStreamManager::StartOutboundStream session_id: " << config.session_id;
  std::string engine_avb_interface;  // read only for a stream that has a talker
  for (const RemoteAddressConfig& d : config.remote_addresses)
    if (d.media_transport == kMediaTransportAvb)
      engine_avb_interface = settings_.system.read()->data.avb_interface_name;
  // The definition only: whether its interface or host name is there now is
  // the caller's to ask (the API refuses a stream added for an interface this
  // host lacks); a stored or applied stream starts anyway, shows the absence
  // in its live status and is rebuilt until the interface appears.
  if (const std::string problem = config.validation_error(false); !problem.empty()) {
    LOG(ERROR) << "refusing outbound stream " << config.session_id << ", " << problem;
    return false;
  }
  // The destinations' host names are looked up before the lock, which every
  // route takes: a slow name server held up the party lines' and panels'
  // routes for as long as it took (up to 2 s a name).
  AwaitDestinationNames(config.remote_addresses);
  std::lock_guard hold(mutex_);
  // Each refusal names the stream and why, as the definition's own do: the
  // answer is a bare FAIL, and a stored stream's condition sends the user here.
  if (streams_.contains(config.session_id)) {
    LOG(ERROR) << "refusing outbound stream " << config.session_id << ", session id " << config.session_id
               << " is already an outbound stream";
    return false;
  }
  std::int64_t channels = config.number_of_channels;  // 0-256 once validated
  for (const auto& [id, stream] : streams_) channels += stream->get_channel_count();
  if (const std::string problem = OutboundChannelsInAllError(channels); !problem.empty()) {
    LOG(ERROR) << "refusing outbound stream " << config.session_id << ", " << problem;
    return false;
  }
  // Every destination sends from a socket of its own: a stream of thousands
  // took the engine's last descriptors, its destinations past them failing
  // while it was answered as started, and left none to save the configuration
  // with. Judged under the lock, as the streams' sockets are opened under it.
  if (const std::string problem = orvex::DescriptorRoom::Problem(config.remote_addresses.size()); !problem.empty()) {
    LOG(ERROR) << "refusing outbound stream " << config.session_id << ", its " << config.remote_addresses.size()
               << " destination(s) send from a socket each: " << problem;
    return false;
  }
  // Every path that starts a stream (the API, a configuration apply, the
  // stored configuration, the mesh, the panels, scheduled events) comes
  // here; a device's direct out, which the input device manager makes
  // itself, is sent over IP only and has no talker.
  const std::vector<AvbTalker> added = AvbTalkersOf(config.session_id, config.remote_addresses, engine_avb_interface);
  if (!added.empty()) {
    std::vector<AvbTalker> running;
    for (const auto& [id, stream] : streams_) {
      const std::vector<AvbTalker> of = AvbTalkersOf(id, stream->session_info().destinations, engine_avb_interface);
      running.insert(running.end(), of.begin(), of.end());
    }
    for (std::size_t i = 0; i < added.size(); ++i) {
      std::string clash;
      for (const AvbTalker& other : running)
        if (clash.empty()) clash = AvbTalkerClash(added[i], other);
      for (std::size_t j = 0; j < i && clash.empty(); ++j) clash = AvbTalkerClash(added[i], added[j]);
      if (!clash.empty()) {
        LOG(ERROR) << "refusing outbound stream " << config.session_id << ", " << clash;
        return false;
      }
    }
  }
  std::shared_ptr<OutboundStream> stream;
  try {
    stream = std::make_shared<OutboundStream>(config, settings_, audio_drift_packets, playout_delay_ms,
                                              resync_threshold_ms, std::move(transport));
  } catch (const std::system_error& error) {
    // The host's limit on threads (a service's task limit): the stream never
    // ran; a stored one stays stored and is tried again at the next start.
    LOG(ERROR) << "refusing outbound stream " << config.session_id << ", the host refused it a thread ("
               << error.what() << ")";
    return false;
  }
  if (automation_) stream->set_destination_activity_callback(OutboundStream::AutomationActivity(automation_));
  stream->infrastructure = marks.infrastructure;
  stream->browser_listen = marks.browser_listen;
  stream->routes_owned = marks.routes_owned;
  streams_[config.session_id] = std::move(stream);
  return true;
}

bool OutboundStreamManager::StopOutboundStream(unsigned session_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  LOG(INFO) << "OutboundStreamManager::StopOutboundStream session_id: " << session_id;
  std::shared_ptr<OutboundStream> stream;
  {
    std::lock_guard hold(mutex_);
    auto it = streams_.find(session_id);
    if (it == streams_.end()) {
      LOG(ERROR) << "Stream does not exist.";
      return false;
    }
    stream = std::move(it->second);
    streams_.erase(it);
  }
  stream.reset();  // the stream stops when its last holder lets it go
  return true;
}

std::vector<std::string> OutboundStreamManager::SipRouteHooks::Unset() const {
  return orvex::WiringReport::Unset({{"add", bool(add)}, {"remove", bool(remove)}, {"adjust", bool(adjust)}});
}

void OutboundStreamManager::SetSipRouteHooks(SipRouteHooks hooks) {
  std::lock_guard hold(sip_hooks_mutex_);
  sip_hooks_ = std::move(hooks);
}

std::vector<std::string> OutboundStreamManager::DeviceRouteHooks::Unset() const {
  return orvex::WiringReport::Unset({{"add", bool(add)}, {"remove", bool(remove)}, {"adjust", bool(adjust)}});
}

void OutboundStreamManager::SetDeviceRouteHooks(DeviceRouteHooks hooks) {
  std::lock_guard hold(sip_hooks_mutex_);
  device_hooks_ = std::move(hooks);
}

bool OutboundStreamManager::RouteToDevice(DeviceRouteHooks::Route DeviceRouteHooks::*which, const AudioChannelKey& source,
                                          const AudioChannelKey& sink, float gain_db,
                                          const Orvex::StreamActivator& activator) const {
  DeviceRouteHooks::Route route;
  {
    std::lock_guard hold(sip_hooks_mutex_);
    route = device_hooks_.*which;
  }
  return route && route(source, sink, gain_db, activator);
}

bool OutboundStreamManager::AddChannelToOutboundStream(const AudioChannelKey& source,
                                                       const AudioChannelKey& destination, float gain_db,
                                                       const Orvex::StreamActivator& activator, bool report) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  LOG(INFO) << "OutboundStreamManager::AddChannelToOutboundStream";
  if (RouteSinkKindOf(destination) == RouteSinkKind::kSipChannel) {
    SipRouteHooks::Route add;
    {
      std::lock_guard hold(sip_hooks_mutex_);
      add = sip_hooks_.add;
    }
    const auto outcome = add ? add(source, destination, activator) : SipRouteHooks::Outcome::kRefused;
    if (outcome == SipRouteHooks::Outcome::kRefused) return false;
    if (report && automation_ && outcome == SipRouteHooks::Outcome::kAppeared)
      automation_->ChannelRouted(AutomationManager::ChannelOf(source.key, source.channel_index),
                                 AutomationManager::ChannelOf(destination.key, destination.channel_index));
    return true;
  }
  if (RouteSinkKindOf(destination) == RouteSinkKind::kOutputDevice)
    return RouteToDevice(&DeviceRouteHooks::add, source, destination, gain_db, activator);
  if (IsListenerSink(destination)) return false;
  std::lock_guard hold(mutex_);
  const std::uint32_t id = EntityKeySession(destination.key);
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    LOG(ERROR) << "Can't route a channel into outbound stream " << id << ": the stream isn't running";
    return false;
  }
  OutboundStream& stream = *it->second;
  if (destination.channel_index < 0 || destination.channel_index >= stream.get_channel_count()) {
    LOG(ERROR) << "Can't route into channel " << ChannelNamed(destination.channel_index) << " of outbound stream " << id
               << ": the stream has only " << int{stream.get_channel_count()} << " channels";
    return false;
  }
  AudioChannel* channel = nullptr;
  if (!channels_ || !channels_->FindRemoteChannel(source, &channel)) {
    LOG(ERROR) << "Can't route channel " << ChannelNamed(source.channel_index) << " of source " << EntityKeySession(source.key)
               << " into outbound stream " << id << ": the source isn't running";
    return false;
  }
  // Automation hears of a route when it appears, as from the other sinks, not
  // of each further party holding it; a route the stream refused (its source
  // released meanwhile) was not made.
  bool appeared = false;
  if (!stream.add_channel(static_cast<std::uint16_t>(destination.channel_index), *channel, gain_db, activator,
                          &appeared))
    return false;
  if (report && automation_ && appeared)
    automation_->ChannelRouted(AutomationManager::ChannelOf(source.key, source.channel_index),
                               AutomationManager::ChannelOf(destination.key, destination.channel_index));
  return true;
}

bool OutboundStreamManager::RemoveChannelFromOutboundStream(const AudioChannelKey& source,
                                                            const AudioChannelKey& destination,
                                                            const Orvex::StreamActivator& activator, bool report) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  LOG(INFO) << "OutboundStreamManager::RemoveChannelFromOutboundStream";
  if (RouteSinkKindOf(destination) == RouteSinkKind::kSipChannel) {
    SipRouteHooks::Route remove;
    {
      std::lock_guard hold(sip_hooks_mutex_);
      remove = sip_hooks_.remove;
    }
    const auto outcome = remove ? remove(source, destination, activator) : SipRouteHooks::Outcome::kRefused;
    if (outcome == SipRouteHooks::Outcome::kRefused) return false;
    if (report && automation_ && outcome == SipRouteHooks::Outcome::kGone)
      automation_->ChannelUnrouted(AutomationManager::ChannelOf(source.key, source.channel_index),
                                   AutomationManager::ChannelOf(destination.key, destination.channel_index));
    return true;
  }
  if (RouteSinkKindOf(destination) == RouteSinkKind::kOutputDevice)
    return RouteToDevice(&DeviceRouteHooks::remove, source, destination, 0.0f, activator);
  if (IsListenerSink(destination)) return false;
  // A removal that finds no stream, channel or source has nothing to remove:
  // the route went with what it joined (a party line let go after the stream
  // or the source it routed was stopped). Told, not an error of anyone's.
  std::lock_guard hold(mutex_);
  auto it = streams_.find(EntityKeySession(destination.key));
  if (it == streams_.end()) {
    LOG(WARNING) << "Stream does not exist!.";
    return false;
  }
  OutboundStream& stream = *it->second;
  if (destination.channel_index < 0 || destination.channel_index >= stream.get_channel_count()) {
    LOG(WARNING) << "The channel does not exist!.";
    return false;
  }
  LOG(INFO) << "Outbound stream and channel exist";
  AudioChannel* channel = nullptr;
  if (!channels_ || !channels_->FindRemoteChannel(source, &channel)) {
    LOG(WARNING) << "Source channel does not exist!.";
    return false;
  }
  LOG(INFO) << "Removing the channel from the outbound stream: " << EntityKeySession(destination.key);
  // Automation hears of a route when it goes: not while another party still
  // holds it, nor for a route that was not there.
  bool gone = false;
  stream.remove_channel(static_cast<std::uint16_t>(destination.channel_index), *channel, activator, &gone);
  if (report && automation_ && gone)
    automation_->ChannelUnrouted(AutomationManager::ChannelOf(source.key, source.channel_index),
                                 AutomationManager::ChannelOf(destination.key, destination.channel_index));
  return true;
}

bool OutboundStreamManager::AdjustLevelOfInboundChannelToOutboundAudioStream(const AudioChannelKey& source,
                                                                             const AudioChannelKey& destination,
                                                                             float gain_db,
                                                                             const Orvex::StreamActivator& activator) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  LOG(INFO) << "OutboundStreamManager::AdjustLevelOfInboundChannelToOutboundAudioStream";
  if (RouteSinkKindOf(destination) == RouteSinkKind::kSipChannel) {
    SipRouteHooks::Route adjust;
    {
      std::lock_guard hold(sip_hooks_mutex_);
      adjust = sip_hooks_.adjust;
    }
    return adjust && adjust(source, destination, activator) != SipRouteHooks::Outcome::kRefused;
  }
  if (RouteSinkKindOf(destination) == RouteSinkKind::kOutputDevice)
    return RouteToDevice(&DeviceRouteHooks::adjust, source, destination, gain_db, activator);
  if (IsListenerSink(destination)) return false;
  std::lock_guard hold(mutex_);
  auto it = streams_.find(EntityKeySession(destination.key));
  if (it == streams_.end()) {
    LOG(ERROR) << "Stream does not exist!.";
    return false;
  }
  OutboundStream& stream = *it->second;
  if (destination.channel_index < 0 || destination.channel_index >= stream.get_channel_count()) {
    LOG(ERROR) << "The channel does not exist!.";
    return false;
  }
  AudioChannel* channel = nullptr;
  if (!channels_ || !channels_->FindRemoteChannel(source, &channel)) {
    LOG(ERROR) << "AdjustLevelOfInboundChannelToOutboundAudioStream Failed to find source channel";
    return false;
  }
  return stream.adjust_level_of_channel(static_cast<std::uint16_t>(destination.channel_index), *channel, gain_db,
                                        activator);
}

bool OutboundStreamManager::TeardownAllOutboundAudioStreams() {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  LOG(INFO) << "OutboundStreamManager::TeardownAllOutboundAudioStreams";
  std::lock_guard hold(mutex_);
  StopUnshared(streams_);
  streams_.clear();
  return true;
}

void OutboundStreamManager::RemoveSourceChannel(const AudioChannel& channel) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::map<std::uint32_t, std::shared_ptr<OutboundStream>> streams;
  {
    std::lock_guard hold(mutex_);
    streams = streams_;
  }
  for (const auto& [id, stream] : streams) stream->remove_source(channel);
}

std::vector<OutboundStreamManager::HeldRoute> OutboundStreamManager::RoutesHeldFrom(EntityKey source) const {
  std::map<std::uint32_t, std::shared_ptr<OutboundStream>> streams;
  {
    std::lock_guard hold(mutex_);
    streams = streams_;
  }
  std::vector<HeldRoute> routes;
  for (const auto& [id, stream] : streams) {
    const std::vector<Orvex::AudioData::Tags> channels = stream->get_audio_activators();
    for (std::size_t c = 0; c < channels.size(); ++c) {
      for (const auto& [from, tags] : channels[c]) {
        if (from.key != source) continue;
        for (const Orvex::StreamActivator& tag : tags)
          if (tag.type == kEntityTypeSystem || tag.type == kEntityTypeNmos)
            routes.push_back({from, {MakeEntityKey(id, kEntityTypeOutboundChannel), static_cast<std::int32_t>(c)}, tag});
      }
    }
  }
  return routes;
}

std::vector<Orvex::StreamLevels> OutboundStreamManager::GetOutboundLevels() {
  std::vector<Orvex::StreamLevels> out;
  std::lock_guard hold(mutex_);
  for (const auto& [id, stream] : streams_) {
    out.push_back(Orvex::StreamLevels{id, stream->get_channel_count(), stream->get_levels(), {}});
  }
  return out;
}

std::shared_ptr<OutboundStream> OutboundStreamManager::GetOutboundStream(std::uint32_t session_id) {
  std::lock_guard hold(mutex_);
  auto it = streams_.find(session_id);
  return it == streams_.end() ? nullptr : it->second;
}
