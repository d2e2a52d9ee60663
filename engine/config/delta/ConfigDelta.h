#pragma once

// The configuration delta engine: compares a desired configuration
// (FullConfigurationRequest) with the running one (GetFullConfigurationResponse)
// section by section and decides for every key whether its items are kept,
// changed, added or removed. It works through descriptors and reflection only,
// so one code path serves both message types, whose section fields share names.
// Fields that only a running engine fills in are ignored, the order of items
// does not matter, and an item whose running form stayed different from its
// desired form after it was last applied is not applied again. Stateless: the
// caller keeps the applied-fingerprint map between applies.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace config_delta {

// One diffable section: the repeated message field of both configuration
// messages that holds its items, and the dot-separated path from an item to
// its key.
struct EntitySection {
  std::string_view name;
  std::string_view key_path;
};

inline constexpr EntitySection kSipAccounts{"sip_accounts", "session_id"};
inline constexpr EntitySection kOutputDevices{"output_devices", "device_id"};
inline constexpr EntitySection kInputDevices{"input_devices", "session_id"};
inline constexpr EntitySection kPanels{"panels", "panel_id"};
inline constexpr EntitySection kOutboundStreams{"outbound_streams", "session_id"};
inline constexpr EntitySection kInboundStreams{"inbound_streams", "session_id"};
inline constexpr EntitySection kStreamRoutingOutgoingStreams{"stream_routing_outgoing_streams", "stream_id"};
inline constexpr EntitySection kStreamRoutingIncomingStreams{"stream_routing_incoming_streams", "stream_id"};
inline constexpr EntitySection kStreamRoutingMappings{"stream_routing_mappings", "outgoing_stream_id"};
inline constexpr EntitySection kPartyLines{"party_lines", "party_line_id"};
inline constexpr EntitySection kAudioFiles{"audio_files", "session_id"};
inline constexpr EntitySection kToneChannels{"tone_channels", "session_id"};
inline constexpr EntitySection kAudioRecordings{"audio_recordings", "recording_id"};
inline constexpr EntitySection kPacketForwardingStreams{"packet_forwarding_streams", "session_id"};

// The fourteen sections in the fixed order in which they are diffed, counted
// and remembered.
inline constexpr std::array<EntitySection, 14> kSections = {
    kSipAccounts,     kOutputDevices, kInputDevices,    kPanels,
    kOutboundStreams, kInboundStreams, kStreamRoutingOutgoingStreams,
    kStreamRoutingIncomingStreams,     kStreamRoutingMappings,
    kPartyLines,      kAudioFiles,    kToneChannels,    kAudioRecordings,
    kPacketForwardingStreams};

// The values of the moment a running engine shows beside its configuration:
// levels, activity, counters and live statuses, the statuses of devices, the
// state of a panel's keys and who talks and listens on a party line now. None
// is configuration: no stored record keeps one and no apply reads one. They
// are cleared at any depth before items are compared, and before the running
// configuration is compared with its last revision (ConfigChangePublisher),
// so that a key pressed on a panel or a device gone away gives no revision,
// no save of the stored document and no "Configuration changed" event. By
// their own name in any message type, and by their fully qualified name.
inline constexpr std::array<std::string_view, 13> kLiveFieldNames = {
    "live_status",        "current_volume",       "activity",      "is_dead",
    "last_triggered_timestamp", "trigger_count",  "buffer_overflows", "concealment_status",
    "device_status",      "resolved_device_name", "resolved_device_uid", "status_detail",
    "video_status"};
inline constexpr std::array<std::string_view, 3> kLiveFullFieldNames = {
    "audio_worker.KeyConfiguration.activation_state",
    "audio_worker.PartyLine.listeners",
    "audio_worker.PartyLine.talkers"};
// Further fields that the running engine fills in itself, ignored when items
// are compared only: they are part of what is stored and published (the
// labels an inbound stream was given, when a rule was made), or are what
// the engine reports of a value it keeps and a client does not send (that a
// stream's key, passphrase or pairing code is stored, the pairing id such a
// code carries; the mesh share of a panel or a SIP account, which neither
// takes and both report as false; the label and internal mark of a channel a
// panel key names, which the key does not keep: a channel is its type,
// session, index and core). Compared, they would tell a stream, panel or
// account sent again unchanged from the one running once a restart has
// emptied the applied fingerprints, and it would be stopped and started again.
inline constexpr std::array<std::string_view, 11> kRuntimeFullFieldNames = {
    "audio_worker.RemoteChannelToOutputDeviceAudio.activators",
    "audio_worker.AutomationRule.created_timestamp",
    "audio_worker.InboundAudioStream.audio_channels",
    "audio_worker.InboundAudioStream.channel_labels",
    "audio_worker.StreamSecurity.key_set",
    "audio_worker.StreamSecurity.pairing_id",
    "audio_worker.SrtSettings.passphrase_set",
    "audio_worker.PanelConfiguration.intramesh_global",
    "audio_worker.SipAccount.intramesh_global",
    "audio_worker.AudioChannel.label",
    "audio_worker.AudioChannel.internal"};

// Whether the field holds a value of the moment (kLiveFieldNames, kLiveFullFieldNames).
bool IsLiveField(const google::protobuf::FieldDescriptor& field);

// The name an inbound stream given none is stored and runs under
// (InboundAudioStreamConfig): a desired stream left without a name compares
// as one of this name, so that it is not rebuilt only for being unnamed.
inline constexpr std::string_view kUnnamedInboundStream = "Not Set";
// The clock rate a video forwarder that rewrites the media clock and is given
// no sample rate runs at (PacketForwardingStreamConfig); a desired one given
// none compares as one of this rate.
inline constexpr std::int32_t kVideoForwardingClockRate = 90000;
// The concealment settings a stream, a device, a recording and a forwarder
// run with when given none (PacketLossConcealmentConfig and the forwarder's):
// concealment given at these, and off, runs and is listed as none given.
inline constexpr std::uint32_t kConcealmentFadeAfterLostPackets = 4;
inline constexpr std::uint32_t kConcealmentRestoreAfterPackets = 8;
inline constexpr std::uint32_t kConcealmentFadeMilliseconds = 20;

// Key text -> the items with that key, in message order; keys in byte-wise
// order ("10" before "9"). Pointers into the indexed message.
using ItemIndex = std::map<std::string, std::vector<const google::protobuf::Message*>>;

// Applied key -> (desired fingerprint, running fingerprint) right after the
// last apply.
using AppliedFingerprints = std::map<std::string, std::pair<std::string, std::string>>;

// The comparison of one section; must not outlive the two messages.
struct SectionDiff {
  EntitySection section;
  ItemIndex desired;
  ItemIndex running;
  std::vector<std::string> keeps;    // on both sides, unchanged, desired-index order
  std::vector<std::string> changes;  // on both sides, changed, desired-index order
  std::vector<std::string> adds;     // desired only, desired-index order
  std::vector<std::string> removes;  // running only, running-index order
};

// The section's items grouped by key. Empty when the message has no repeated
// message field of that name. A key path that cannot be followed gives the
// empty key; float, double and message keys are empty too.
ItemIndex IndexItems(const google::protobuf::Message& configuration, const EntitySection& section);

// Clears the runtime fields in place, at any depth; a UDP transport protocol
// is cleared as well (UDP is the default), and so is an empty sub-message
// outside a oneof (it runs as an absent one).
void StripRuntimeFields(google::protobuf::Message* message);

// A text that stands for all items of one key, in any order, runtime fields
// left out, and what an endpoint does not keep (SRT settings of a transport
// that is not SRT, AVB settings of one that is not AVB, security that does not
// encrypt, SRT FEC without columns) nor an item of its concealment (the codec
// and channel count where only a forwarder keeps them, settings at the
// defaults and off).
std::string GroupFingerprint(const std::vector<const google::protobuf::Message*>& items);

// "<section name>:<key text>".
std::string AppliedKey(const EntitySection& section, std::string_view key);

// Compares one section. Logs the counts at INFO when anything differs.
SectionDiff Diff(const google::protobuf::Message& desired, const google::protobuf::Message& running,
                 const EntitySection& section, const AppliedFingerprints& applied);

// The applied-fingerprint map after an apply: for every section and every key
// present on both sides, the pair of group fingerprints.
AppliedFingerprints Fingerprints(const google::protobuf::Message& desired, const google::protobuf::Message& running);

}  // namespace config_delta
