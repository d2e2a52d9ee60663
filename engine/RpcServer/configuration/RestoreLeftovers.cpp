#include "RpcServer/configuration/RestoreLeftovers.h"

#include <set>
#include <string>
#include <vector>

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
std::string LeftoverKey(const InboundChannelAssociationsConfig& r) {
  return ChannelText(r.source_channel) + std::to_string(r.source_core_id) + ">" + ChannelText(r.destination_channel);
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

}  // namespace

RestoreLeftovers::RestoreLeftovers() = default;
RestoreLeftovers::~RestoreLeftovers() = default;

std::size_t RestoreLeftovers::Take(const ConfigurationRecords& stored, const ConfigurationRecords& running) {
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

std::vector<std::string> RestoreLeftovers::Names(bool with_sip_accounts) const {
  std::lock_guard hold(mutex_);
  std::vector<std::string> names;
  Name(names, "tone", kept_.tones);
  Name(names, "inbound stream", kept_.inbound_streams);
  Name(names, "outbound stream", kept_.outbound_streams);
  Name(names, "input device", kept_.input_devices);
  Name(names, "output device", kept_.output_devices);
  Name(names, "output device route", kept_.device_routes);
  Name(names, "route", kept_.routes);
  Name(names, "party line", kept_.party_lines);
  Name(names, "party line member", kept_.party_line_members);
  Name(names, "panel", kept_.panels);
  Name(names, "recorder", kept_.recorders);
  Name(names, "recording channel", kept_.recording_channels);
  Name(names, "channel label", kept_.labels);
  Name(names, "audio file", kept_.audio_files);
  Name(names, "packet forwarder", kept_.packet_forwarders);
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
}

void RestoreLeftovers::ForgetLabelsOfRunningChannels(const std::function<bool(const ChannelLabelConfig&)>& runs) {
  std::lock_guard hold(mutex_);
  std::erase_if(kept_.labels, runs);
}

void RestoreLeftovers::Forget() {
  std::lock_guard hold(mutex_);
  kept_ = ConfigurationRecords();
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
         kept_.packet_forwarders.size() + kept_.sip_accounts.size() + kept_.routing_incoming.size() +
         kept_.routing_outgoing.size() + kept_.routing_mappings.size() + kept_.duplex_streams.size() +
         kept_.video_inbound_streams.size() + kept_.video_outbound_streams.size() + kept_.video_recordings.size() +
         kept_.transcribers.size() + kept_.video_files.size() + kept_.webcams.size();
}
