#pragma once

// Replaces sections of the stored configuration document with records of a
// running configuration (a published revision or what a full replacement
// created). Only the sections named are replaced: a section of entities that
// this engine does not run keeps what is stored, so a configuration this build
// cannot restore is not erased by the next save. The caller holds the store
// lock; the document's own lock is taken by each Save.

#include <vector>

#include "config/AudioFilesConfig.h"
#include "config/AudioRecorderConfig.h"
#include "config/AutomationRuleConfig.h"
#include "config/ChannelLabelConfig.h"
#include "config/InboundAudioStreamConfig.h"
#include "config/IncomingStreamConfig.h"
#include "config/InboundChannelAssociationsConfig.h"
#include "config/InputAudioDeviceConfig.h"
#include "config/OutboundAudioStreamConfig.h"
#include "config/OutgoingStreamConfig.h"
#include "config/OutputAudioDeviceConfig.h"
#include "config/PacketForwardingStreamConfig.h"
#include "config/PanelConfigurationConfig.h"
#include "config/PartyLineConfig.h"
#include "config/RecordingChannelConfig.h"
#include "config/RemoteChannelToOutputDeviceConfig.h"
#include "config/SipAccountConfig.h"
#include "config/StreamChannelMappingConfig.h"
#include "config/ToneChannelConfig.h"

namespace audio_worker {
class DuplexStream;
class VideoRecording;
class VideoFile;
class Webcam;
class GetFullConfigurationResponse;
class VideoInboundStream;
class VideoOutboundStream;
class JoinPartyLineRequest;
class Transcriber;
}

class ConfigurationManager;
class RestoreLeftovers;

struct StoredSections {
  bool operator==(const StoredSections&) const = default;
  bool tones = false;                 // "toneChannels" (and the older tone routes emptied)
  bool inbound_streams = false;       // "inboundAudioStreams"
  bool outbound_streams = false;      // "outboundAudioStreams"
  bool devices = false;               // "inputAudioDevices", "outputAudioDevices" and their routes
  bool channel_associations = false;  // "inboundChannelAssociations", tone routes included
  bool channel_labels = false;        // "channelLabels"
  bool party_lines = false;           // "partyLines"
  bool panels = false;                // "panels"
  bool party_line_members = false;    // "partyLineMembers"
  bool audio_files = false;           // "audioFiles"
  bool recordings = false;            // "audioRecorders" and "recordingChannels"
  bool packet_forwarders = false;     // "packetForwarders"
  bool automation_rules = false;      // "automationRules"
  bool sip_accounts = false;          // "sipAccounts": where the SIP stack runs, or on adoption
  bool stream_routing = false;        // the routing matrix's incoming and outgoing streams and mappings
  bool duplex_streams = false;        // "duplex_streams"
  bool video_streams = false;         // "video_inbound_streams", "video_outbound_streams"
  bool transcribers = false;          // "transcribers"
  bool video_recordings = false;      // "video_recordings"
  bool video_files = false;           // "video_files"
  bool webcams = false;               // "webcams"
  bool http_auth_profiles = false;    // "httpAuthProfiles": the running configuration lists the stored ones
};

// The records of the sections above, as they are stored.
struct ConfigurationRecords {
  std::vector<ToneChannelConfig> tones;
  std::vector<InboundAudioStreamConfig> inbound_streams;
  std::vector<OutboundAudioStreamConfig> outbound_streams;
  std::vector<InputAudioDeviceConfig> input_devices;
  std::vector<OutputAudioDeviceConfig> output_devices;
  std::vector<RemoteChannelToOutputDeviceConfig> device_routes;
  std::vector<InboundChannelAssociationsConfig> routes;  // tone routes included
  std::vector<PartyLineConfig> party_lines;
  std::vector<audio_worker::JoinPartyLineRequest> party_line_members;
  std::vector<PanelConfigurationConfig> panels;
  std::vector<AudioRecorderConfig> recorders;
  std::vector<RecordingChannelConfig> recording_channels;
  std::vector<ChannelLabelConfig> labels;
  std::vector<AudioFilesConfig> audio_files;
  std::vector<PacketForwardingStreamConfig> packet_forwarders;
  std::vector<AutomationRuleConfig> automation_rules;
  std::vector<IncomingStreamConfig> routing_incoming;
  std::vector<OutgoingStreamConfig> routing_outgoing;
  std::vector<StreamChannelMappingConfig> routing_mappings;
  std::vector<audio_worker::DuplexStream> duplex_streams;
  std::vector<audio_worker::VideoInboundStream> video_inbound_streams;
  std::vector<audio_worker::VideoOutboundStream> video_outbound_streams;
  std::vector<audio_worker::VideoRecording> video_recordings;
  std::vector<audio_worker::VideoFile> video_files;
  std::vector<audio_worker::Webcam> webcams;
  std::vector<SipAccountConfig> sip_accounts;
  std::vector<audio_worker::Transcriber> transcribers;

  ConfigurationRecords();
  ConfigurationRecords(ConfigurationRecords&&) noexcept;
  ConfigurationRecords& operator=(ConfigurationRecords&&) noexcept;
  ~ConfigurationRecords();
};

class RunningConfigurationStore {
 public:
  // Name and version always; then the sections named, in the document's
  // order of saving. Stored entries that the start-up restore could not bring
  // back (leftovers, when given) are kept beside the running ones.
  // With `changed` (numbers of the configuration's fields, from its
  // descriptor), a section named is replaced only when one of the fields it is
  // stored from is among them: the document holds the others as they are
  // stored from this configuration already.
  // With the running rules, each stored rule takes its counts of runs
  // (trigger_count, last_triggered_timestamp) from them: a published
  // revision has them stripped.
  static void Replace(ConfigurationManager& manager, const audio_worker::GetFullConfigurationResponse& configuration,
                      const StoredSections& sections, RestoreLeftovers* leftovers = nullptr,
                      const std::vector<int>* changed = nullptr,
                      const std::vector<AutomationRuleConfig>* running_rules = nullptr);
  // The records a configuration is stored as.
  static ConfigurationRecords RecordsOf(const audio_worker::GetFullConfigurationResponse& configuration);
  // Only the records of the sections named.
  static ConfigurationRecords RecordsOf(const audio_worker::GetFullConfigurationResponse& configuration,
                                        const StoredSections& only);
  // The records the stored document holds; its older tone routes as routes from channel 0 of the tone.
  static ConfigurationRecords StoredRecords(const ConfigurationManager& manager);
};
