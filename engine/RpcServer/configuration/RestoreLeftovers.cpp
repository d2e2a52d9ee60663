#include "RpcServer/configuration/RestoreLeftovers.h"

#include <set>
#include <string>
#include <vector>

#include "common/EntityKey.h"
#include "events/SystemEventManager.h"
#include "duplex_stream.pb.h"
#include "partyline.pb.h"
#include "speech_to_text.pb.h"
#include "video_device.pb.h"
#include "video_file.pb.h"
#include "video_recording.pb.h"
#include "video_stream.pb.h"

namespace {

// An entry's identity within its section: what the engine keys it by, not
// its settings (a route is its source and destination, not its level).
std::string Joined(std::initializer_list<long long> parts) {
  std::string key;
  for (const long long part : parts) key += std::to_string(part) + "/";
  return key;
}
std::string ChannelText(const StoredChannelKey& channel) {
  return Joined({channel.entity_type, channel.session_id, channel.channel_index});
}
std::string MemberChannelText(bool present, const audio_worker::AudioChannel& channel) {
  return present ? Joined({channel.entity_type(), channel.session_id(), channel.channel_index()}) : "-";
}

std::string LeftoverKey(const ToneChannelConfig& r) { return Joined({r.session_id}); }
std::string LeftoverKey(const InboundAudioStreamConfig& r) { return Joined({r.session_id}); }
std::string LeftoverKey(const OutboundAudioStreamConfig& r) { return Joined({r.session_id}); }
std::string LeftoverKey(const InputAudioDeviceConfig& r) { return Joined({r.session_id}); }
std::string LeftoverKey(const OutputAudioDeviceConfig& r) { return Joined({r.device_id}); }
std::string LeftoverKey(const RemoteChannelToOutputDeviceConfig& r) {
  return Joined({r.device_id, r.output_device_channels_index, r.entity_type, r.session_id, r.channels_index});
}
// An outbound route feeds a channel of the outbound stream of its
// destination's session whatever entity type the destination names (the
// engine lists it as an outbound channel), so the type is not part of its
// name: a stored route naming another type (a hand-written document's 0) is
// the route that runs, not one kept beside it that a later level change or
// remove would not reach.
std::string LeftoverKey(const InboundChannelAssociationsConfig& r) {
  return ChannelText(r.source_channel) + std::to_string(r.source_core_id) + ">" +
         Joined({r.destination_channel.session_id, r.destination_channel.channel_index});
}
std::string LeftoverKey(const PartyLineConfig& r) { return Joined({r.party_line_id}); }
std::string LeftoverKey(const audio_worker::JoinPartyLineRequest& r) {
  return Joined({r.party_line_id()}) + MemberChannelText(r.has_talk_channel(), r.talk_channel()) + ">" +
         MemberChannelText(r.has_listen_channel(), r.listen_channel());
}
std::string LeftoverKey(const PanelConfigurationConfig& r) { return Joined({r.panel_id}); }
std::string LeftoverKey(const AudioRecorderConfig& r) { return Joined({r.recording_id}); }
std::string LeftoverKey(const RecordingChannelConfig& r) {
  return Joined({r.recording_id, r.recording_channel_index, r.entity_type, r.session_id, r.channel_index});
}
std::string LeftoverKey(const ChannelLabelConfig& r) { return Joined({r.entity_type, r.session_id, r.channel_index}); }
std::string LeftoverKey(const AudioFilesConfig& r) { return Joined({static_cast<long long>(r.session_id)}); }
std::string LeftoverKey(const PacketForwardingStreamConfig& r) { return Joined({r.session_id}); }
std::string LeftoverKey(const AutomationRuleConfig& r) { return Joined({r.rule_id}); }
std::string LeftoverKey(const SipAccountConfig& r) { return Joined({r.session_id}); }
std::string LeftoverKey(const IncomingStreamConfig& r) { return Joined({r.stream_id}); }
std::string LeftoverKey(const OutgoingStreamConfig& r) { return Joined({r.stream_id}); }
std::string LeftoverKey(const StreamChannelMappingConfig& r) {
  return Joined({r.incoming_stream_id, r.incoming_channel_index, r.outgoing_stream_id, r.outgoing_channel_index});
}
std::string LeftoverKey(const audio_worker::DuplexStream& r) { return Joined({r.session_id()}); }
std::string LeftoverKey(const audio_worker::VideoInboundStream& r) { return Joined({r.session_id()}); }
std::string LeftoverKey(const audio_worker::VideoOutboundStream& r) { return Joined({r.session_id()}); }
std::string LeftoverKey(const audio_worker::VideoRecording& r) { return Joined({r.session_id()}); }
std::string LeftoverKey(const audio_worker::Transcriber& r) { return Joined({r.session_id()}); }
std::string LeftoverKey(const audio_worker::VideoFile& r) { return Joined({r.session_id()}); }
std::string LeftoverKey(const audio_worker::Webcam& r) { return Joined({r.session_id()}); }

template <typename Record>
std::set<std::string> KeysOf(const std::vector<Record>& records) {
  std::set<std::string> keys;
  for (const auto& record : records) keys.insert(LeftoverKey(record));
  return keys;
}

// The stored entries whose key the running ones lack, each key once.
template <typename Record>
std::vector<Record> Missing(const std::vector<Record>& stored, const std::vector<Record>& running) {
  std::set<std::string> present = KeysOf(running);
  std::vector<Record> missing;
  for (const auto& record : stored)
    if (present.insert(LeftoverKey(record)).second) missing.push_back(record);
  return missing;
}

// An entry as a log line names it: its kind, then its key.
template <typename Record>
void Name(std::vector<std::string>& names, const char* kind, const std::vector<Record>& records) {
  for (const auto& record : records) {
    std::string key = LeftoverKey(record);
    if (!key.empty() && key.back() == '/') key.pop_back();
    names.push_back(std::string(kind) + " " + key);
  }
}

// Whether an entry hangs on a SIP account's channel (a label of one, a route
// from or into one, a recording channel from one): such entries come back with the accounts,
// after the rest of the restore, and are judged with them.
bool OnSipChannel(const ChannelLabelConfig& r) { return r.entity_type == kEntityTypeSipChannel; }
bool OnSipChannel(const RemoteChannelToOutputDeviceConfig& r) { return r.entity_type == kEntityTypeSipChannel; }
bool OnSipChannel(const InboundChannelAssociationsConfig& r) {
  return (r.source_core_id == 0 && r.source_channel.entity_type == kEntityTypeSipChannel) ||
         r.destination_channel.entity_type == kEntityTypeSipChannel;
}
bool OnSipChannel(const RecordingChannelConfig& r) { return r.entity_type == kEntityTypeSipChannel; }

// The entries on SIP accounts' channels (on_sip), or the others.
template <typename Record>
std::vector<Record> OnSip(const std::vector<Record>& records, bool on_sip) {
  std::vector<Record> chosen;
  for (const auto& record : records)
    if (OnSipChannel(record) == on_sip) chosen.push_back(record);
  return chosen;
}

// The kept entries of one kind on SIP accounts' channels replaced by those of
// the stored ones that do not run; the others stay as they are.
template <typename Record>
void RetakeOnSip(std::vector<Record>& kept, const std::vector<Record>& stored, const std::vector<Record>& running) {
  std::vector<Record> next = OnSip(kept, false);
  for (auto& record : Missing(OnSip(stored, true), running)) next.push_back(std::move(record));
  kept = std::move(next);
}

template <typename Record>
void Merge(std::vector<Record>& kept, std::vector<Record>& records, bool section_saved) {
  // Nothing kept, nothing to add: the keys of a plant's records are not worked out for it.
  if (!section_saved || kept.empty()) return;
  const std::set<std::string> running = KeysOf(records);
  std::vector<Record> still;
  for (auto& record : kept) {
    if (running.contains(LeftoverKey(record))) continue;
    records.push_back(record);
    still.push_back(std::move(record));
  }
  kept = std::move(still);
}

// The entity type of the channels an entry of the kind has in the pool; 0 for none.
std::uint32_t ChannelEntityType(RestoreLeftovers::Kind kind) {
  using Kind = RestoreLeftovers::Kind;
  switch (kind) {
    case Kind::kTone: return audio_worker::ENTITYTYPE_TONE_CHANNEL;
    case Kind::kInboundStream: return audio_worker::ENTITYTYPE_INBOUND_CHANNEL;
    case Kind::kOutboundStream: return audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL;
    case Kind::kInputDevice: return audio_worker::ENTITYTYPE_INPUT_DEVICE;
    case Kind::kOutputDevice: return audio_worker::ENTITYTYPE_OUTPUT_DEVICE;
    case Kind::kRecorder: return audio_worker::ENTITYTYPE_AUDIO_RECORDING;
    case Kind::kAudioFile: return audio_worker::ENTITYTYPE_AUDIO_FILE_CHANNEL;
    case Kind::kPacketForwarder: return audio_worker::ENTITYTYPE_PACKET_FORWARDING_CHANNEL;
    case Kind::kSipAccount: return audio_worker::ENTITYTYPE_SIP_CHANNEL;
    case Kind::kRoutingIncoming: return audio_worker::ENTITYTYPE_STREAM_ROUTING_CHANNEL;
    case Kind::kDuplexStream: return audio_worker::ENTITYTYPE_DUPLEX_STREAM;
    default: return 0;
  }
}

// Erases the records of that key; true when one went.
template <typename Record>
bool EraseKey(std::vector<Record>& records, const std::string& key) {
  return std::erase_if(records, [&key](const Record& record) { return LeftoverKey(record) == key; }) != 0;
}
template <typename Record, typename On>
bool EraseIf(std::vector<Record>& records, On on) {
  return std::erase_if(records, on) != 0;
}

template <typename Record>
bool KeepWanted(std::vector<Record>& kept, const std::vector<Record>& wanted) {
  if (kept.empty()) return false;
  const std::set<std::string> keys = KeysOf(wanted);
  return std::erase_if(kept, [&keys](const Record& record) { return !keys.contains(LeftoverKey(record)); }) != 0;
}

}  // namespace

RestoreLeftovers::RestoreLeftovers() = default;
RestoreLeftovers::~RestoreLeftovers() = default;

std::size_t RestoreLeftovers::Take(const ConfigurationRecords& stored, const ConfigurationRecords& running,
                                   bool sip_accounts_judged) {
  ConfigurationRecords kept;
  kept.tones = Missing(stored.tones, running.tones);
  kept.inbound_streams = Missing(stored.inbound_streams, running.inbound_streams);
  kept.outbound_streams = Missing(stored.outbound_streams, running.outbound_streams);
  kept.input_devices = Missing(stored.input_devices, running.input_devices);
  kept.output_devices = Missing(stored.output_devices, running.output_devices);
  kept.device_routes = Missing(stored.device_routes, running.device_routes);
  kept.routes = Missing(stored.routes, running.routes);
  kept.party_lines = Missing(stored.party_lines, running.party_lines);
  kept.party_line_members = Missing(stored.party_line_members, running.party_line_members);
  kept.panels = Missing(stored.panels, running.panels);
  kept.recorders = Missing(stored.recorders, running.recorders);
  kept.recording_channels = Missing(stored.recording_channels, running.recording_channels);
  kept.labels = Missing(stored.labels, running.labels);
  kept.audio_files = Missing(stored.audio_files, running.audio_files);
  kept.packet_forwarders = Missing(stored.packet_forwarders, running.packet_forwarders);
  kept.automation_rules = Missing(stored.automation_rules, running.automation_rules);
  kept.sip_accounts = Missing(stored.sip_accounts, running.sip_accounts);
  kept.routing_incoming = Missing(stored.routing_incoming, running.routing_incoming);
  kept.routing_outgoing = Missing(stored.routing_outgoing, running.routing_outgoing);
  kept.routing_mappings = Missing(stored.routing_mappings, running.routing_mappings);
  kept.duplex_streams = Missing(stored.duplex_streams, running.duplex_streams);
  kept.video_inbound_streams = Missing(stored.video_inbound_streams, running.video_inbound_streams);
  kept.video_outbound_streams = Missing(stored.video_outbound_streams, running.video_outbound_streams);
  kept.video_recordings = Missing(stored.video_recordings, running.video_recordings);
  kept.transcribers = Missing(stored.transcribers, running.transcribers);
  kept.video_files = Missing(stored.video_files, running.video_files);
  kept.webcams = Missing(stored.webcams, running.webcams);
  std::lock_guard hold(mutex_);
  kept_ = std::move(kept);
  sip_accounts_judged_ = sip_accounts_judged;
  ShowLocked();
  return size_locked();
}

std::vector<std::string> RestoreLeftovers::TakeSipAccounts(const std::vector<SipAccountConfig>& stored,
                                                           const std::vector<SipAccountConfig>& running) {
  std::vector<SipAccountConfig> missing = Missing(stored, running);
  std::vector<std::string> names;
  Name(names, "SIP account", missing);
  std::lock_guard hold(mutex_);
  kept_.sip_accounts = std::move(missing);
  return names;
}

ConfigurationRecords RestoreLeftovers::OnSipChannels() const {
  std::lock_guard hold(mutex_);
  ConfigurationRecords on_sip;
  on_sip.labels = OnSip(kept_.labels, true);
  on_sip.device_routes = OnSip(kept_.device_routes, true);
  on_sip.routes = OnSip(kept_.routes, true);
  on_sip.recording_channels = OnSip(kept_.recording_channels, true);
  return on_sip;
}

std::vector<std::string> RestoreLeftovers::TakeOnSipChannels(const ConfigurationRecords& stored,
                                                             const ConfigurationRecords& running) {
  std::lock_guard hold(mutex_);
  RetakeOnSip(kept_.labels, stored.labels, running.labels);
  RetakeOnSip(kept_.device_routes, stored.device_routes, running.device_routes);
  RetakeOnSip(kept_.routes, stored.routes, running.routes);
  RetakeOnSip(kept_.recording_channels, stored.recording_channels, running.recording_channels);
  std::vector<std::string> names;
  Name(names, "output device route", OnSip(kept_.device_routes, true));
  Name(names, "route", OnSip(kept_.routes, true));
  Name(names, "recording channel", OnSip(kept_.recording_channels, true));
  Name(names, "channel label", OnSip(kept_.labels, true));
  sip_accounts_judged_ = true;
  ShowLocked();
  return names;
}

std::vector<std::string> RestoreLeftovers::Names(bool with_sip_accounts) const {
  std::lock_guard hold(mutex_);
  return NamesLocked(with_sip_accounts);
}

void RestoreLeftovers::ShowLocked() const {
  const std::vector<std::string> names = NamesLocked(sip_accounts_judged_);
  if (names.empty()) {
    SystemEventManager::Instance().Clear(kConditionId);
    return;
  }
  constexpr std::size_t kNamed = 12;
  std::string listed;
  for (std::size_t i = 0; i < names.size() && i < kNamed; ++i) listed += (i == 0 ? "" : ", ") + names[i];
  if (names.size() > kNamed) listed += " and " + std::to_string(names.size() - kNamed) + " more";
  SystemEventManager::Instance().Raise(
      kConditionId, SystemEventManager::Severity::kWarning, SystemEventManager::Category::kConfiguration,
      std::to_string(names.size()) + (names.size() == 1 ? " stored entry" : " stored entries") +
          " could not be restored",
      listed + (names.size() == 1 ? ": the stored configuration keeps it and the next start tries it again; the log "
                                    "says why it failed"
                                  : ": the stored configuration keeps them and the next start tries them again; the "
                                    "log says why each failed"));
}

std::vector<std::string> RestoreLeftovers::NamesLocked(bool with_sip_accounts) const {
  std::vector<std::string> names;
  Name(names, "tone", kept_.tones);
  Name(names, "inbound stream", kept_.inbound_streams);
  Name(names, "outbound stream", kept_.outbound_streams);
  Name(names, "input device", kept_.input_devices);
  Name(names, "output device", kept_.output_devices);
  Name(names, "output device route", with_sip_accounts ? kept_.device_routes : OnSip(kept_.device_routes, false));
  Name(names, "route", with_sip_accounts ? kept_.routes : OnSip(kept_.routes, false));
  Name(names, "party line", kept_.party_lines);
  Name(names, "party line member", kept_.party_line_members);
  Name(names, "panel", kept_.panels);
  Name(names, "recorder", kept_.recorders);
  Name(names, "recording channel",
       with_sip_accounts ? kept_.recording_channels : OnSip(kept_.recording_channels, false));
  Name(names, "channel label", with_sip_accounts ? kept_.labels : OnSip(kept_.labels, false));
  Name(names, "audio file", kept_.audio_files);
  Name(names, "packet forwarder", kept_.packet_forwarders);
  Name(names, "automation rule", kept_.automation_rules);
  if (with_sip_accounts) Name(names, "SIP account", kept_.sip_accounts);
  Name(names, "routing incoming stream", kept_.routing_incoming);
  Name(names, "routing outgoing stream", kept_.routing_outgoing);
  Name(names, "routing mapping", kept_.routing_mappings);
  Name(names, "duplex stream", kept_.duplex_streams);
  Name(names, "video inbound stream", kept_.video_inbound_streams);
  Name(names, "video outbound stream", kept_.video_outbound_streams);
  Name(names, "video recording", kept_.video_recordings);
  Name(names, "transcriber", kept_.transcribers);
  Name(names, "video file", kept_.video_files);
  Name(names, "webcam", kept_.webcams);
  return names;
}

void RestoreLeftovers::MergeInto(ConfigurationRecords& records, const StoredSections& sections) {
  std::lock_guard hold(mutex_);
  Merge(kept_.tones, records.tones, sections.tones);
  Merge(kept_.inbound_streams, records.inbound_streams, sections.inbound_streams);
  Merge(kept_.outbound_streams, records.outbound_streams, sections.outbound_streams);
  Merge(kept_.input_devices, records.input_devices, sections.devices);
  Merge(kept_.output_devices, records.output_devices, sections.devices);
  Merge(kept_.device_routes, records.device_routes, sections.devices);
  Merge(kept_.routes, records.routes, sections.channel_associations);
  Merge(kept_.party_lines, records.party_lines, sections.party_lines);
  Merge(kept_.party_line_members, records.party_line_members, sections.party_line_members);
  Merge(kept_.panels, records.panels, sections.panels);
  Merge(kept_.recorders, records.recorders, sections.recordings);
  Merge(kept_.recording_channels, records.recording_channels, sections.recordings);
  Merge(kept_.labels, records.labels, sections.channel_labels);
  Merge(kept_.audio_files, records.audio_files, sections.audio_files);
  Merge(kept_.packet_forwarders, records.packet_forwarders, sections.packet_forwarders);
  Merge(kept_.automation_rules, records.automation_rules, sections.automation_rules);
  Merge(kept_.sip_accounts, records.sip_accounts, sections.sip_accounts);
  Merge(kept_.routing_incoming, records.routing_incoming, sections.stream_routing);
  Merge(kept_.routing_outgoing, records.routing_outgoing, sections.stream_routing);
  Merge(kept_.routing_mappings, records.routing_mappings, sections.stream_routing);
  Merge(kept_.duplex_streams, records.duplex_streams, sections.duplex_streams);
  Merge(kept_.video_inbound_streams, records.video_inbound_streams, sections.video_streams);
  Merge(kept_.video_outbound_streams, records.video_outbound_streams, sections.video_streams);
  Merge(kept_.video_recordings, records.video_recordings, sections.video_recordings);
  Merge(kept_.transcribers, records.transcribers, sections.transcribers);
  Merge(kept_.video_files, records.video_files, sections.video_files);
  Merge(kept_.webcams, records.webcams, sections.webcams);
  ShowLocked();
}

void RestoreLeftovers::ForgetLabelsOfRunningChannels(const std::function<bool(const ChannelLabelConfig&)>& runs) {
  std::lock_guard hold(mutex_);
  std::erase_if(kept_.labels, runs);
  ShowLocked();
}

bool RestoreLeftovers::ForgetEntity(Kind kind, std::int64_t id) {
  std::lock_guard hold(mutex_);
  const bool gone = ForgetEntityLocked(kind, id);
  if (gone) ShowLocked();
  return gone;
}

bool RestoreLeftovers::ForgetInboundStreamsAt(const std::string& address, std::int32_t port) {
  std::lock_guard hold(mutex_);
  std::vector<std::uint32_t> sessions;
  for (const auto& stream : kept_.inbound_streams)
    if (stream.source_address.port == port && stream.source_address.ip_address == address)
      sessions.push_back(stream.session_id);
  bool gone = false;
  for (const std::uint32_t session : sessions) gone = ForgetEntityLocked(Kind::kInboundStream, session) || gone;
  if (gone) ShowLocked();
  return gone;
}

bool RestoreLeftovers::ForgetEntityLocked(Kind kind, std::int64_t id) {
  const std::string key = Joined({id});
  bool gone = false;
  switch (kind) {
    case Kind::kTone: gone = EraseKey(kept_.tones, key); break;
    case Kind::kInboundStream: gone = EraseKey(kept_.inbound_streams, key); break;
    case Kind::kOutboundStream: gone = EraseKey(kept_.outbound_streams, key); break;
    case Kind::kInputDevice: gone = EraseKey(kept_.input_devices, key); break;
    case Kind::kOutputDevice:
      gone = EraseKey(kept_.output_devices, key);
      gone = EraseIf(kept_.device_routes, [id](const auto& r) { return r.device_id == id; }) || gone;
      break;
    case Kind::kPartyLine:
      gone = EraseKey(kept_.party_lines, key);
      gone = EraseIf(kept_.party_line_members, [id](const auto& r) { return r.party_line_id() == id; }) || gone;
      break;
    case Kind::kPanel: gone = EraseKey(kept_.panels, key); break;
    case Kind::kRecorder:
      gone = EraseKey(kept_.recorders, key);
      gone = EraseIf(kept_.recording_channels, [id](const auto& r) { return r.recording_id == id; }) || gone;
      break;
    case Kind::kAudioFile: gone = EraseKey(kept_.audio_files, key); break;
    case Kind::kPacketForwarder: gone = EraseKey(kept_.packet_forwarders, key); break;
    case Kind::kAutomationRule: gone = EraseKey(kept_.automation_rules, key); break;
    case Kind::kSipAccount: gone = EraseKey(kept_.sip_accounts, key); break;
    case Kind::kRoutingIncoming:
      gone = EraseKey(kept_.routing_incoming, key);
      gone = EraseIf(kept_.routing_mappings, [id](const auto& r) { return r.incoming_stream_id == id; }) || gone;
      break;
    case Kind::kRoutingOutgoing:
      gone = EraseKey(kept_.routing_outgoing, key);
      gone = EraseIf(kept_.routing_mappings, [id](const auto& r) { return r.outgoing_stream_id == id; }) || gone;
      break;
    case Kind::kDuplexStream: gone = EraseKey(kept_.duplex_streams, key); break;
    case Kind::kVideoInboundStream: gone = EraseKey(kept_.video_inbound_streams, key); break;
    case Kind::kVideoOutboundStream: gone = EraseKey(kept_.video_outbound_streams, key); break;
    case Kind::kVideoRecording: gone = EraseKey(kept_.video_recordings, key); break;
    case Kind::kTranscriber: gone = EraseKey(kept_.transcribers, key); break;
    case Kind::kVideoFile: gone = EraseKey(kept_.video_files, key); break;
    case Kind::kWebcam: gone = EraseKey(kept_.webcams, key); break;
  }
  // What was kept on its channels goes with it, as a running entity's routes go with it.
  const std::uint32_t type = ChannelEntityType(kind);
  if (type == 0) return gone;
  const auto on = [type, id](std::int64_t entity_type, std::int64_t session_id) {
    return entity_type == type && session_id == id;
  };
  const auto on_channel = [&on](const StoredChannelKey& c) { return on(c.entity_type, c.session_id); };
  const auto on_member = [&on](bool present, const audio_worker::AudioChannel& c) {
    return present && on(c.entity_type(), c.session_id());
  };
  // A route's destination is a channel of the outbound stream of its session, whatever type it names.
  const auto into = [kind, id, &on_channel](const StoredChannelKey& c) {
    return on_channel(c) || (kind == Kind::kOutboundStream && c.session_id == id);
  };
  gone = EraseIf(kept_.routes, [&](const InboundChannelAssociationsConfig& r) {
           return (r.source_core_id == 0 && on_channel(r.source_channel)) || into(r.destination_channel);
         }) || gone;
  gone = EraseIf(kept_.device_routes, [&](const auto& r) { return on(r.entity_type, r.session_id); }) || gone;
  gone = EraseIf(kept_.recording_channels, [&](const auto& r) { return on(r.entity_type, r.session_id); }) || gone;
  gone = EraseIf(kept_.labels, [&](const auto& r) { return on(r.entity_type, r.session_id); }) || gone;
  gone = EraseIf(kept_.party_line_members, [&](const audio_worker::JoinPartyLineRequest& r) {
           return on_member(r.has_talk_channel(), r.talk_channel()) ||
                  on_member(r.has_listen_channel(), r.listen_channel());
         }) || gone;
  return gone;
}

bool RestoreLeftovers::KeepOnlyIn(const ConfigurationRecords& wanted) {
  std::lock_guard hold(mutex_);
  bool gone = false;
  const auto keep = [&gone](auto& kept, const auto& records) { gone = KeepWanted(kept, records) || gone; };
  keep(kept_.tones, wanted.tones);
  keep(kept_.inbound_streams, wanted.inbound_streams);
  keep(kept_.outbound_streams, wanted.outbound_streams);
  keep(kept_.input_devices, wanted.input_devices);
  keep(kept_.output_devices, wanted.output_devices);
  keep(kept_.device_routes, wanted.device_routes);
  keep(kept_.routes, wanted.routes);
  keep(kept_.party_lines, wanted.party_lines);
  keep(kept_.panels, wanted.panels);
  keep(kept_.recorders, wanted.recorders);
  keep(kept_.recording_channels, wanted.recording_channels);
  keep(kept_.labels, wanted.labels);
  keep(kept_.audio_files, wanted.audio_files);
  keep(kept_.packet_forwarders, wanted.packet_forwarders);
  keep(kept_.automation_rules, wanted.automation_rules);
  keep(kept_.sip_accounts, wanted.sip_accounts);
  keep(kept_.routing_incoming, wanted.routing_incoming);
  keep(kept_.routing_outgoing, wanted.routing_outgoing);
  keep(kept_.routing_mappings, wanted.routing_mappings);
  keep(kept_.duplex_streams, wanted.duplex_streams);
  keep(kept_.video_inbound_streams, wanted.video_inbound_streams);
  keep(kept_.video_outbound_streams, wanted.video_outbound_streams);
  keep(kept_.video_recordings, wanted.video_recordings);
  keep(kept_.transcribers, wanted.transcribers);
  keep(kept_.video_files, wanted.video_files);
  keep(kept_.webcams, wanted.webcams);
  if (gone) ShowLocked();
  return gone;
}

void RestoreLeftovers::Forget() {
  std::lock_guard hold(mutex_);
  kept_ = ConfigurationRecords();
  ShowLocked();
}

std::size_t RestoreLeftovers::size() const {
  std::lock_guard hold(mutex_);
  return size_locked();
}

std::size_t RestoreLeftovers::size_locked() const {
  return kept_.tones.size() + kept_.inbound_streams.size() + kept_.outbound_streams.size() +
         kept_.input_devices.size() + kept_.output_devices.size() + kept_.device_routes.size() +
         kept_.routes.size() + kept_.party_lines.size() + kept_.party_line_members.size() + kept_.panels.size() +
         kept_.recorders.size() + kept_.recording_channels.size() + kept_.labels.size() + kept_.audio_files.size() +
         kept_.packet_forwarders.size() + kept_.automation_rules.size() + kept_.sip_accounts.size() + kept_.routing_incoming.size() +
         kept_.routing_outgoing.size() + kept_.routing_mappings.size() + kept_.duplex_streams.size() +
         kept_.video_inbound_streams.size() + kept_.video_outbound_streams.size() + kept_.video_recordings.size() +
         kept_.transcribers.size() + kept_.video_files.size() + kept_.webcams.size();
}
