/*
 * Turns the messages of a configuration into records of the stored document and hands them to the
 * manager section by section. Replace drives the work: for each flag that is set it converts the
 * matching lists, through Records where the record type is built straight from its message,
 * otherwise through a conversion function or a loop. What was stored before is not read or merged,
 * so a list that arrives empty is passed on empty. No state is kept between calls.
 */
#include "RpcServer/RunningConfigurationStore.h"

#include <vector>

#include "RpcServer/PanelServiceFactory.h"
#include "config/ConfigurationManager.h"
#include "config/AudioFilesConfig.h"
#include "config/AudioRecorderConfig.h"
#include "config/Gain.h"
#include "config/InputAudioDeviceConfig.h"
#include "config/OutputAudioDeviceConfig.h"
#include "config/RemoteChannelToOutputDeviceConfig.h"
#include "system.pb.h"

namespace {

// The UUID and the transcription setting are not among the constructor arguments used here, so
// they are set afterwards; without those two lines the record would keep its own initial values
// for them.
PartyLineConfig PartyLineRecord(const audio_worker::PartyLine& line) {
  PartyLineConfig record(line.party_line_id(), line.party_line_name(), line.page(),
                         {line.categories().begin(), line.categories().end()});
  record.mesh_line_uuid = line.mesh_line_uuid();
  record.set_transcription(line.transcription());
  return record;
}

// Entity type, session id and channel index together say which channel the label belongs to. The
// channel's core_id is not carried into the record.
ChannelLabelConfig LabelRecord(const audio_worker::LabeledAudioChannel& labeled) {
  ChannelLabelConfig record;
  record.entity_type = static_cast<std::int32_t>(labeled.audio_channel().entity_type());
  record.session_id = labeled.audio_channel().session_id();
  record.channel_index = labeled.audio_channel().channel_index();
  record.label = labeled.label();
  return record;
}

AudioFilesConfig FileRecord(const audio_worker::AudioFile& file) {
  AudioFilesConfig record;
  record.session_id = file.session_id();
  record.file_location = file.file_location();
  record.repeat = file.repeat();
  record.auto_play = file.auto_play();
  // Unlike the other fields, which are taken as they came, the gain passes through clampDb first,
  // here as a whole number; recording channels clamp theirs as a float.
  record.gain = orvex::gain::clampDb<std::int32_t>(file.gain(), "gain");
  record.duration = file.duration();
  record.start_time = file.start_time();
  record.channel_count = file.channel_count();
  return record;
}

// Record must be constructible from the list's message type; emplace_back calls that constructor
// directly, so an explicit one works too. Order and duplicates are kept, and an empty list gives
// an empty vector.
template <typename Record, typename List>
std::vector<Record> Records(const List& messages) {
  std::vector<Record> records;
  records.reserve(static_cast<std::size_t>(messages.size()));
  for (const auto& message : messages) records.emplace_back(message);
  return records;
}

}  // namespace

// Each flag is tested on its own, so a cleared one leaves its section untouched whatever the
// message holds. SystemService sets only tones and channel_labels.
void RunningConfigurationStore::Replace(ConfigurationManager& manager,
                                        const audio_worker::GetFullConfigurationResponse& configuration,
                                        const StoredSections& sections) {
  // These two are saved before any flag is looked at. With the narrowing below, version 4294967298
  // (2^32 + 2) is stored as 2.
  manager.SetName(configuration.configuration_name());
  // The document keeps the low 32 bits of the version.
  manager.SetVersion(static_cast<unsigned>(configuration.configuration_version()));
  // Tone routes are stored among the channel associations: the older section is emptied.
  if (sections.tones) manager.SaveGenerateToneChannels(Records<ToneChannelConfig>(configuration.tone_channels()), {});
  if (sections.inbound_streams)
    manager.SaveInboundAudioStreams(Records<InboundAudioStreamConfig>(configuration.inbound_streams()));
  if (sections.outbound_streams)
    manager.SaveOutboundAudioStreams(Records<OutboundAudioStreamConfig>(configuration.outbound_streams()));
  // One flag covers three lists, so the associations that refer to output devices are replaced
  // along with the devices.
  if (sections.devices) {
    manager.SaveInputAudioDeviceConfigs(Records<InputAudioDeviceConfig>(configuration.input_devices()));
    manager.SaveOutputAudioDeviceConfigs(Records<OutputAudioDeviceConfig>(configuration.output_devices()));
    manager.SaveRemoteChannelToOutputDeviceConfigs(
        Records<RemoteChannelToOutputDeviceConfig>(configuration.remote_to_output_channel_associations()));
  }
  if (sections.channel_associations)
    manager.SaveInboundChannelAssociationConfigs(
        Records<InboundChannelAssociationsConfig>(configuration.outbound_channel_associations()));
  if (sections.party_lines) {
    std::vector<PartyLineConfig> lines;
    for (const auto& line : configuration.party_lines()) lines.push_back(PartyLineRecord(line));
    manager.SavePartyLineConfigs(lines);
  }
  if (sections.party_line_members)
    manager.SavePartyLineMembers({configuration.party_line_members().begin(), configuration.party_line_members().end()});
  if (sections.panels) {
    std::vector<PanelConfigurationConfig> panels;
    for (const auto& panel : configuration.panels()) panels.push_back(PanelRecordFromMessage(panel));
    manager.SavePanelConfigurationConfigs(panels);
  }
  if (sections.recordings) {
    manager.SaveAudioRecorderConfigs(Records<AudioRecorderConfig>(configuration.audio_recordings()));
    std::vector<RecordingChannelConfig> channels;
    // Flattens two levels into one list: a request for recording 7 with two associations gives two
    // records, both with recording_id 7. A request without associations adds none.
    for (const auto& request : configuration.add_inbound_channels_to_audio_recordings()) {
      for (const auto& association : request.channel_associations()) {
        RecordingChannelConfig record;
        record.recording_id = static_cast<std::uint32_t>(request.recording_id());
        record.recording_channel_index = association.recording_channel_index();
        record.entity_type = static_cast<std::int32_t>(association.source_channel().entity_type());
        record.session_id = association.source_channel().session_id();
        record.channel_index = association.source_channel().channel_index();
        record.gain = orvex::gain::clampDb<float>(association.gain(), "gain");
        channels.push_back(record);
      }
    }
    // Called even when no record was collected, so channels of earlier recordings do not stay
    // behind.
    manager.SaveRecordingChannels(channels);
  }
  // Entries are not filtered: a channel whose label is empty gets a record as well.
  if (sections.channel_labels) {
    std::vector<ChannelLabelConfig> labels;
    for (const auto& labeled : configuration.audio_channels()) labels.push_back(LabelRecord(labeled));
    manager.SaveChannelLabels(labels);
  }
  if (sections.audio_files) {
    std::vector<AudioFilesConfig> files;
    for (const auto& file : configuration.audio_files()) files.push_back(FileRecord(file));
    manager.SaveAudioFilesConfigs(files);
  }
}
