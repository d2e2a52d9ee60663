#pragma once

// Replaces sections of the stored configuration document with records of a
// running configuration (a published revision or what a full replacement
// created). Only the sections named are replaced: a section of entities that
// this engine does not run keeps what is stored, so a configuration this build
// cannot restore is not erased by the next save. The caller holds the store
// lock; the document's own lock is taken by each Save.

namespace audio_worker {
class GetFullConfigurationResponse;
}

class ConfigurationManager;

struct StoredSections {
  bool tones = false;                 // "toneChannels" (and the older tone routes emptied)
  bool inbound_streams = false;       // "inboundAudioStreams"
  bool outbound_streams = false;      // "outboundAudioStreams"
  bool channel_associations = false;  // "inboundChannelAssociations", tone routes included
  bool channel_labels = false;        // "channelLabels"
  bool party_lines = false;           // "partyLines"
  bool panels = false;                // "panels"
  bool party_line_members = false;    // "partyLineMembers"
  bool audio_files = false;           // "audioFiles"
  bool recordings = false;            // "audioRecorders" and "recordingChannels"
};

class RunningConfigurationStore {
 public:
  // Name and version always; then the sections named, in the document's order of saving.
  static void Replace(ConfigurationManager& manager, const audio_worker::GetFullConfigurationResponse& configuration,
                      const StoredSections& sections);
};
