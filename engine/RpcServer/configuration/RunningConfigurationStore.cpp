/*
 * Turns the running configuration, which comes as one protobuf message, into the record types of
 * the stored document and writes them over the stored sections. Replace drives this: it narrows
 * the sections to those that changed, converts them with RecordsOf, lets the restore's leftovers
 * join the lists and then saves section by section through the ConfigurationManager. StoredRecords
 * reads the stored document into the same ConfigurationRecords, so stored and running entries can
 * be compared. The functions keep no state of their own: what lasts is in the manager and the
 * leftovers passed in. Order matters in Replace, since the mesh shares and the automation rules
 * are worked out from what is stored before they overwrite it.
 */
#include "RpcServer/configuration/RunningConfigurationStore.h"

#include "config/SipAccountConfig.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <string>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "RpcServer/audio/ConfiguredPartyLineMembers.h"
#include "RpcServer/audio/PanelServiceFactory.h"
#include "RpcServer/configuration/RestoreLeftovers.h"
#include "config/ConfigurationManager.h"
#include "common/EntityKey.h"
#include "config/AudioFilesConfig.h"
#include "config/AudioRecorderConfig.h"
#include "config/Gain.h"
#include "config/HttpAuthProfileConfig.h"
#include "config/InputAudioDeviceConfig.h"
#include "config/OutputAudioDeviceConfig.h"
#include "config/RemoteChannelToOutputDeviceConfig.h"
#include "config/MeshShareConfig.h"
#include "automation.pb.h"
#include "duplex_stream.pb.h"
#include "mesh/MeshShares.h"
#include "packet_forwarding.pb.h"
#include "speech_to_text.pb.h"
#include "stream_routing.pb.h"
#include "system.pb.h"

namespace {

// The id, name, page and categories go in through the constructor, which copies the categories out
// of the message's repeated field; the mesh UUID and the transcription are set on the record
// afterwards. A field added to the message has to be carried over here by hand, or a save would
// drop it.
PartyLineConfig PartyLineRecord(const audio_worker::PartyLine& line) {
  PartyLineConfig record(line.party_line_id(), line.party_line_name(), line.page(),
                         {line.categories().begin(), line.categories().end()});
  record.mesh_line_uuid = line.mesh_line_uuid();
  record.set_transcription(line.transcription());
  return record;
}

// The entity type is kept as the API gave it, whatever its value: narrowed
// (a type the record did not know stored as 0) the label read back at the
// next start would name another channel, or none.
ChannelLabelConfig LabelRecord(const audio_worker::LabeledAudioChannel& labeled) {
  ChannelLabelConfig record;
  record.entity_type = static_cast<std::int32_t>(labeled.audio_channel().entity_type());
  record.session_id = labeled.audio_channel().session_id();
  record.channel_index = labeled.audio_channel().channel_index();
  record.label = labeled.label();
  return record;
}

// Copies field by field. The gain alone goes through clampDb, asked for as a 32-bit integer here,
// while a recording channel's gain is asked for as a float.
AudioFilesConfig FileRecord(const audio_worker::AudioFile& file) {
  AudioFilesConfig record;
  record.session_id = file.session_id();
  record.file_location = file.file_location();
  record.repeat = file.repeat();
  record.auto_play = file.auto_play();
  record.gain = orvex::gain::clampDb<std::int32_t>(file.gain(), "gain");
  record.duration = file.duration();
  record.start_time = file.start_time();
  record.channel_count = file.channel_count();
  return record;
}

// For record types that can be built from their message. Order and duplicates are kept as the
// message has them, and an empty list gives an empty vector. Since emplace_back constructs in
// place, an explicit constructor of the record will do.
template <typename Record, typename List>
std::vector<Record> Records(const List& messages) {
  std::vector<Record> records;
  records.reserve(static_cast<std::size_t>(messages.size()));
  for (const auto& message : messages) records.emplace_back(message);
  return records;
}

// A rule as its message carries it, without what runs change (the switch an
// execute-once run turns off, the counters, the time it was made).
std::string SentForm(AutomationRuleConfig rule) {
  // The rule was taken by value, so clearing these fields leaves the caller's rule as it was. Two
  // rules that differ only in them give the same bytes: one with a trigger count of 3 and one with
  // 9 compare equal.
  rule.enabled = false;
  rule.created_timestamp = 0;
  rule.last_triggered_timestamp = 0;
  rule.trigger_count = 0;
  audio_worker::AutomationRule message;
  rule.ToProto(&message);
  std::string bytes;
  {
    // The inner block matters: the coded stream hands back the unused end of its buffer only when
    // it is destroyed. Returning the string while the streams still live could give it with bytes
    // missing or with filler at its end.
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Without this, map fields may be written in a different order each time, and two equal rules
    // could then give different bytes and look changed.
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return bytes;
}

// The running rules come as messages, which carry less than a stored rule
// holds: a condition or action type this build does not know (written by a
// newer engine) and bodies beside the one the type reads. A running rule that
// its message shows unchanged from the stored one keeps the stored form, with
// the switch and the counters the running one has now; a rule changed since
// is stored as sent.
void KeepStoredRuleForms(const std::vector<AutomationRuleConfig>& stored, std::vector<AutomationRuleConfig>& rules) {
  // The map points into the stored list, which therefore has to outlive this call and stay
  // unmodified during it. Should an id occur twice there, emplace keeps the first rule.
  std::map<std::uint32_t, const AutomationRuleConfig*> by_id;
  for (const AutomationRuleConfig& rule : stored) by_id.emplace(rule.rule_id, &rule);
  for (AutomationRuleConfig& rule : rules) {
    const auto it = by_id.find(rule.rule_id);
    // Both sides go through the same conversion, so whatever the message cannot carry is missing
    // from both and does not count as a change. A rule with no stored counterpart, or one that
    // differs in what the message does carry, stays as it came.
    if (it == by_id.end() || SentForm(*it->second) != SentForm(rule)) continue;
    // Copied and not moved, as the stored list is const. The four fields put back below are the
    // ones SentForm leaves out of the comparison, so the two lists have to stay in step: a field
    // cleared there but not carried over here would go back to its stored value at each save.
    AutomationRuleConfig kept = *it->second;
    kept.enabled = rule.enabled;
    kept.created_timestamp = rule.created_timestamp;
    kept.last_triggered_timestamp = rule.last_triggered_timestamp;
    kept.trigger_count = rule.trigger_count;
    rule = std::move(kept);
  }
}

// The shares to store: those the configuration marks, for each kind whose
// section is replaced; a stored share stays where its kind's section is kept,
// and where its entity is a leftover of the restore kept beside what runs.
std::vector<MeshShareConfig> SharesToStore(const ConfigurationManager& manager,
                                           const audio_worker::GetFullConfigurationResponse& configuration,
                                           const StoredSections& sections, const ConfigurationRecords& records) {
  using Share = std::pair<std::int32_t, std::uint32_t>;
  // Tells whether the section that holds entities of this type is being replaced. A type not
  // listed answers false, so a share of that type in the configuration is not taken from it, while
  // a stored one stays. A new kind of shared entity needs a case here and its two lists in the
  // look-ups below.
  const auto replaced = [&](std::int32_t type) {
    switch (type) {
      case kEntityTypeToneChannel: return sections.tones;
      case kEntityTypeInboundChannel: return sections.inbound_streams;
      case kEntityTypeInputDevice: return sections.devices;
      case kEntityTypeAudioFileChannel: return sections.audio_files;
      case kEntityTypePartyLine: return sections.party_lines;
      default: return false;
    }
  };
  // A set, because the same share may come both from the configuration and from the stored list.
  // It also gives the result a fixed order, by type and then by id.
  std::set<Share> shares;
  for (const Share& share : MeshShares::SharedIn(configuration))
    if (replaced(share.first)) shares.insert(share);
  const std::vector<MeshShareConfig> stored_shares = manager.GetMeshShares();
  // The entities the configuration runs, and those the merged records hold:
  // only a stored share is looked up in them.
  std::set<Share> running, stored_entities;
  // With nothing stored, the loop that reads these sets has no turns, so filling them is skipped.
  if (!stored_shares.empty()) {
    // Ids are cast to the unsigned type that Share uses, whatever type the message or record has
    // them in, so that an entity gives the same pair on both sides.
    const auto each = [](const auto& items, std::int32_t type, auto id_of, std::set<Share>& into) {
      for (const auto& item : items) into.emplace(type, static_cast<std::uint32_t>(id_of(item)));
    };
    const auto message_session = [](const auto& item) { return item.session_id(); };
    each(configuration.tone_channels(), kEntityTypeToneChannel, message_session, running);
    each(configuration.inbound_streams(), kEntityTypeInboundChannel, message_session, running);
    each(configuration.input_devices(), kEntityTypeInputDevice, message_session, running);
    each(configuration.audio_files(), kEntityTypeAudioFileChannel, message_session, running);
    each(configuration.party_lines(), kEntityTypePartyLine, [](const auto& line) { return line.party_line_id(); },
         running);
    const auto record_session = [](const auto& record) { return record.session_id; };
    each(records.tones, kEntityTypeToneChannel, record_session, stored_entities);
    each(records.inbound_streams, kEntityTypeInboundChannel, record_session, stored_entities);
    each(records.input_devices, kEntityTypeInputDevice, record_session, stored_entities);
    each(records.audio_files, kEntityTypeAudioFileChannel, record_session, stored_entities);
    each(records.party_lines, kEntityTypePartyLine, [](const auto& line) { return line.party_line_id; },
         stored_entities);
  }
  for (const MeshShareConfig& stored : stored_shares) {
    const Share share{stored.entity_type(), stored.session_id()};
    // Say tone 4 is stored as shared. If it does not run but the merged records hold it, it is a
    // leftover and its share stays. If it runs and the configuration no longer marks it, the share
    // goes. If it is in neither, it was removed and its share goes with it. This depends on the
    // leftovers having been merged into the records beforehand.
    const bool leftover = !running.contains(share) && stored_entities.contains(share);
    if (!replaced(share.first) || leftover) shares.insert(share);
  }
  std::vector<MeshShareConfig> list;
  list.reserve(shares.size());
  for (const Share& share : shares) list.emplace_back(share.first, share.second);
  return list;
}

}  // namespace

// These four are defaulted here, after the includes that define the record and message types,
// because destroying or moving a vector's contents needs the element type to be complete.
ConfigurationRecords::ConfigurationRecords() = default;
ConfigurationRecords::ConfigurationRecords(ConfigurationRecords&&) noexcept = default;
ConfigurationRecords& ConfigurationRecords::operator=(ConfigurationRecords&&) noexcept = default;
ConfigurationRecords::~ConfigurationRecords() = default;

// The whole configuration, with each section that the other overload reads switched on. A new
// section needs its flag set here as well, or its list would come back empty from this overload.
// The login profiles have no flag here, as RecordsOf fills nothing from them; Replace reads them
// straight from the message.
ConfigurationRecords RunningConfigurationStore::RecordsOf(const audio_worker::GetFullConfigurationResponse& configuration) {
  StoredSections all;
  all.tones = all.inbound_streams = all.outbound_streams = all.devices = all.channel_associations = true;
  all.channel_labels = all.party_lines = all.panels = all.party_line_members = all.audio_files = true;
  all.recordings = all.packet_forwarders = all.automation_rules = all.sip_accounts = all.stream_routing = true;
  all.duplex_streams = all.video_streams = all.transcribers = all.video_recordings = all.video_files = true;
  all.webcams = true;
  return RecordsOf(configuration, all);
}

// A section not asked for leaves its lists empty, which looks the same as a section without
// entries. A caller must therefore go by the same flags before it saves a list, as Replace does,
// or it would wipe what is stored. Some flags cover several lists: devices and stream_routing fill
// three each, recordings and video_streams two each.
ConfigurationRecords RunningConfigurationStore::RecordsOf(const audio_worker::GetFullConfigurationResponse& configuration,
                                                          const StoredSections& only) {
  ConfigurationRecords records;
  if (only.tones) records.tones = Records<ToneChannelConfig>(configuration.tone_channels());
  if (only.inbound_streams) records.inbound_streams = Records<InboundAudioStreamConfig>(configuration.inbound_streams());
  if (only.outbound_streams) records.outbound_streams = Records<OutboundAudioStreamConfig>(configuration.outbound_streams());
  if (only.devices) records.input_devices = Records<InputAudioDeviceConfig>(configuration.input_devices());
  if (only.devices) records.output_devices = Records<OutputAudioDeviceConfig>(configuration.output_devices());
  if (only.devices) records.device_routes =
      Records<RemoteChannelToOutputDeviceConfig>(configuration.remote_to_output_channel_associations());
  if (only.channel_associations) records.routes = Records<InboundChannelAssociationsConfig>(configuration.outbound_channel_associations());
  if (only.party_lines) for (const auto& line : configuration.party_lines()) records.party_lines.push_back(PartyLineRecord(line));
  if (only.party_line_members) records.party_line_members.assign(configuration.party_line_members().begin(),
                                    configuration.party_line_members().end());
  if (only.panels) for (const auto& panel : configuration.panels()) records.panels.push_back(PanelRecordFromMessage(panel));
  if (only.recordings) records.recorders = Records<AudioRecorderConfig>(configuration.audio_recordings());
  // The message groups channels by request, the stored form is flat: a request for recording 2
  // with three associations becomes three records, each with recording id 2. A request without
  // associations leaves no record.
  if (only.recordings) for (const auto& request : configuration.add_inbound_channels_to_audio_recordings()) {
    for (const auto& association : request.channel_associations()) {
      RecordingChannelConfig record;
      record.recording_id = request.recording_id();
      record.recording_channel_index = association.recording_channel_index();
      record.entity_type = static_cast<std::int32_t>(association.source_channel().entity_type());
      record.session_id = association.source_channel().session_id();
      record.channel_index = association.source_channel().channel_index();
      record.gain = orvex::gain::clampDb<float>(association.gain(), "gain");
      records.recording_channels.push_back(record);
    }
  }
  if (only.channel_labels) for (const auto& labeled : configuration.audio_channels()) records.labels.push_back(LabelRecord(labeled));
  if (only.audio_files) for (const auto& file : configuration.audio_files()) records.audio_files.push_back(FileRecord(file));
  if (only.packet_forwarders) records.packet_forwarders = Records<PacketForwardingStreamConfig>(configuration.packet_forwarding_streams());
  // Built from the messages, these rules hold no more than a message carries. Replace puts the
  // stored form back with KeepStoredRuleForms before it saves them.
  if (only.automation_rules) records.automation_rules = Records<AutomationRuleConfig>(configuration.automation_rules());
  if (only.stream_routing) records.routing_incoming = Records<IncomingStreamConfig>(configuration.stream_routing_incoming_streams());
  if (only.stream_routing) records.routing_outgoing = Records<OutgoingStreamConfig>(configuration.stream_routing_outgoing_streams());
  if (only.stream_routing) records.routing_mappings = Records<StreamChannelMappingConfig>(configuration.stream_routing_mappings());
  if (only.duplex_streams) records.duplex_streams.assign(configuration.duplex_streams().begin(), configuration.duplex_streams().end());
  if (only.video_streams) records.video_inbound_streams.assign(configuration.video_inbound_streams().begin(),
                                       configuration.video_inbound_streams().end());
  if (only.video_streams) records.video_outbound_streams.assign(configuration.video_outbound_streams().begin(),
                                        configuration.video_outbound_streams().end());
  if (only.video_recordings) records.video_recordings.assign(configuration.video_recordings().begin(), configuration.video_recordings().end());
  if (only.video_files) records.video_files.assign(configuration.video_files().begin(), configuration.video_files().end());
  if (only.webcams) records.webcams.assign(configuration.webcams().begin(), configuration.webcams().end());
  if (only.sip_accounts) for (const auto& account : configuration.sip_accounts()) records.sip_accounts.emplace_back(account);
  if (only.transcribers) records.transcribers.assign(configuration.transcribers().begin(), configuration.transcribers().end());
  return records;
}

// Reads each list that RecordsOf fills, so that RestoreLeftovers::Take can be given both results.
// A list left out here would look as if nothing of its kind were stored, and its entries that
// failed to restore would not be kept.
ConfigurationRecords RunningConfigurationStore::StoredRecords(const ConfigurationManager& manager) {
  ConfigurationRecords records;
  records.tones = manager.GetGenerateToneChannels();
  records.inbound_streams = manager.GetInboundAudioStreams();
  records.outbound_streams = manager.GetOutboundAudioStreams();
  records.input_devices = manager.GetInputAudioDevices();
  records.output_devices = manager.GetOutputAudioDevices();
  records.device_routes = manager.GetRemoteChannelToOutputDevices();
  records.routes = manager.GetOutboundRoutes();
  records.party_lines = manager.GetPartyLines();
  records.party_line_members = manager.GetPartyLineMembers();
  // A member of a scheduled event's line (kept by an older engine) is no
  // configuration: never restored, so no entry that waits to be.
  std::erase_if(records.party_line_members, [](const audio_worker::JoinPartyLineRequest& member) {
    // Only the list in these records is thinned out; the stored document keeps the member until
    // its section is next saved.
    return !ConfiguredPartyLineMembers::ConfigurableLine(member.party_line_id());
  });
  records.panels = manager.GetPanelConfigurations();
  records.recorders = manager.GetAudioRecorders();
  records.recording_channels = manager.GetRecordingChannels();
  records.labels = manager.GetChannelLabels();
  records.audio_files = manager.GetAudioFiles();
  records.packet_forwarders = manager.GetPacketForwardingStreams();
  records.sip_accounts = manager.GetSipAccounts();
  records.routing_incoming = manager.GetStreamRoutingIncomingStreams();
  records.routing_outgoing = manager.GetStreamRoutingOutgoingStreams();
  records.routing_mappings = manager.GetStreamRoutingMappings();
  records.duplex_streams = manager.GetDuplexStreams();
  records.video_inbound_streams = manager.GetVideoInboundStreams();
  records.video_outbound_streams = manager.GetVideoOutboundStreams();
  records.video_recordings = manager.GetVideoRecordings();
  records.video_files = manager.GetVideoFiles();
  records.webcams = manager.GetWebcams();
  records.transcribers = manager.GetTranscribers();
  return records;
}

// The three pointers may be null. Without leftovers, entries that failed to restore are not added
// back to the sections replaced. Without a list of changed fields, the sections in all_sections
// are replaced as given. Without running rules, the run counts stay as the message gives them. A
// section that ends up switched off keeps what is stored.
void RunningConfigurationStore::Replace(ConfigurationManager& manager,
                                        const audio_worker::GetFullConfigurationResponse& configuration,
                                        const StoredSections& all_sections, RestoreLeftovers* leftovers,
                                        const std::vector<int>* changed,
                                        const std::vector<AutomationRuleConfig>* running_rules) {
  // A copy to narrow down. The full set is still needed below, to decide whether the run counts
  // are looked at and to work out the mesh shares.
  StoredSections sections = all_sections;
  // The list holds field numbers of the configuration message and must be sorted ascending, as it
  // is searched by bisection. An empty list is not the same as null: it leaves no section touched
  // as long as the field names are found, though the name, the version and the mesh shares are
  // still saved.
  if (changed) {
    const auto* type = configuration.GetDescriptor();
    const auto touched = [&](std::initializer_list<const char*> fields) {
      for (const char* name : fields) {
        const auto* field = type->FindFieldByName(name);
        // A field this build does not know of: the section is replaced.
        if (field == nullptr || std::binary_search(changed->begin(), changed->end(), field->number())) return true;
      }
      return false;
    };
    // Here and in the lines below, the section's own flag comes first: a change can only keep a
    // section that the caller named, never add one.
    sections.tones = sections.tones && touched({"tone_channels"});
    sections.inbound_streams = sections.inbound_streams && touched({"inbound_streams"});
    sections.outbound_streams = sections.outbound_streams && touched({"outbound_streams"});
    // Lists that share a flag are converted and saved together, so a change to one field rewrites
    // all three. Each field of the group has to be named here, or a change to that field alone
    // would not be stored.
    sections.devices =
        sections.devices && touched({"input_devices", "output_devices", "remote_to_output_channel_associations"});
    sections.channel_associations = sections.channel_associations && touched({"outbound_channel_associations"});
    sections.party_lines = sections.party_lines && touched({"party_lines"});
    sections.party_line_members = sections.party_line_members && touched({"party_line_members"});
    sections.panels = sections.panels && touched({"panels"});
    sections.recordings =
        sections.recordings && touched({"audio_recordings", "add_inbound_channels_to_audio_recordings"});
    sections.channel_labels = sections.channel_labels && touched({"audio_channels"});
    sections.audio_files = sections.audio_files && touched({"audio_files"});
    sections.packet_forwarders = sections.packet_forwarders && touched({"packet_forwarding_streams"});
    sections.automation_rules = sections.automation_rules && touched({"automation_rules"});
    sections.stream_routing =
        sections.stream_routing && touched({"stream_routing_incoming_streams", "stream_routing_outgoing_streams",
                                            "stream_routing_mappings"});
    sections.duplex_streams = sections.duplex_streams && touched({"duplex_streams"});
    sections.video_streams = sections.video_streams && touched({"video_inbound_streams", "video_outbound_streams"});
    sections.video_recordings = sections.video_recordings && touched({"video_recordings"});
    sections.video_files = sections.video_files && touched({"video_files"});
    sections.webcams = sections.webcams && touched({"webcams"});
    sections.sip_accounts = sections.sip_accounts && touched({"sip_accounts"});
    sections.transcribers = sections.transcribers && touched({"transcribers"});
    sections.http_auth_profiles = sections.http_auth_profiles && touched({"http_auth_profiles"});
  }
  // A revision carries no counts of runs (they change at every run and make
  // no revision of their own): the rules are stored with those they have now,
  // and their section is saved when only those moved since it was.
  std::map<std::uint32_t, std::pair<std::int32_t, std::int64_t>> runs;
  // Indexed by rule id, with the trigger count and the time of the last run. The map stays empty
  // when no running rules are given or the caller left the rules' section out, and the steps that
  // use it then do nothing.
  if (running_rules && all_sections.automation_rules) {
    for (const AutomationRuleConfig& rule : *running_rules)
      runs[rule.rule_id] = {rule.trigger_count, rule.last_triggered_timestamp};
    // Only needed when the rules themselves did not change. If rule 5 is stored with 3 runs and
    // now has 4, the section is switched on and saved; if the counts and times agree, it stays
    // off. A stored rule that does not run has no entry in the map and does not switch it on.
    if (!sections.automation_rules)
      for (const AutomationRuleConfig& rule : manager.GetAutomationRules())
        if (const auto it = runs.find(rule.rule_id);
            it != runs.end() && it->second != std::pair{rule.trigger_count, rule.last_triggered_timestamp}) {
          sections.automation_rules = true;
          break;
        }
  }
  // Has to come after the check of the run counts, which may still switch the rules' section on:
  // converted earlier, that section would have an empty list and the save would remove the stored
  // rules.
  ConfigurationRecords records = RecordsOf(configuration, sections);
  // Overwrites the counts from the message with those of the running rules. A rule that is not
  // among them keeps what the message gave.
  for (AutomationRuleConfig& rule : records.automation_rules)
    if (const auto it = runs.find(rule.rule_id); it != runs.end())
      std::tie(rule.trigger_count, rule.last_triggered_timestamp) = it->second;
  // Must come before the shares are worked out and the first section is saved, as both take the
  // leftovers from these records. It gets the narrowed sections, so the lists that were not
  // converted are left alone.
  if (leftovers) leftovers->MergeInto(records, sections);
  // The name and version are set on each call, whichever sections changed.
  manager.SetName(configuration.configuration_name());
  manager.SetVersion(configuration.configuration_version());
  // Tone routes are stored among the channel associations: the older section is emptied.
  if (sections.tones) manager.SaveGenerateToneChannels(records.tones, {});
  // The shares are worked out whole, over every kind's section. (The records
  // only tell the leftovers kept beside the running entities, which a save of
  // the changed sections only has none of.)
  manager.SaveMeshShares(SharesToStore(manager, configuration, all_sections, records));
  if (sections.inbound_streams) manager.SaveInboundAudioStreams(records.inbound_streams);
  if (sections.outbound_streams) manager.SaveOutboundAudioStreams(records.outbound_streams);
  if (sections.devices) {
    manager.SaveInputAudioDeviceConfigs(records.input_devices);
    manager.SaveOutputAudioDeviceConfigs(records.output_devices);
    manager.SaveRemoteChannelToOutputDeviceConfigs(records.device_routes);
  }
  if (sections.channel_associations) manager.SaveInboundChannelAssociationConfigs(records.routes);
  if (sections.party_lines) manager.SavePartyLineConfigs(records.party_lines);
  // The list is moved out, so nothing below may read it.
  if (sections.party_line_members) manager.SavePartyLineMembers(std::move(records.party_line_members));
  if (sections.panels) manager.SavePanelConfigurationConfigs(records.panels);
  if (sections.recordings) {
    manager.SaveAudioRecorderConfigs(records.recorders);
    manager.SaveRecordingChannels(records.recording_channels);
  }
  if (sections.channel_labels) manager.SaveChannelLabels(records.labels);
  if (sections.audio_files) manager.SaveAudioFilesConfigs(records.audio_files);
  if (sections.packet_forwarders) manager.SavePacketForwardingStreams(records.packet_forwarders);
  if (sections.automation_rules) {
    // Needs the stored rules as they were, so it has to run before the save on the next line
    // replaces them. A leftover rule merged in above finds its own stored form here and keeps it.
    KeepStoredRuleForms(manager.GetAutomationRules(), records.automation_rules);
    manager.SaveAutomationRuleConfigs(records.automation_rules);
  }
  if (sections.stream_routing) {
    manager.SaveStreamRoutingIncomingStreams(records.routing_incoming);
    manager.SaveStreamRoutingOutgoingStreams(records.routing_outgoing);
    manager.SaveStreamRoutingMappings(records.routing_mappings);
  }
  if (sections.duplex_streams) manager.SaveDuplexStreams(records.duplex_streams);
  if (sections.video_streams) {
    manager.SaveVideoInboundStreams(records.video_inbound_streams);
    manager.SaveVideoOutboundStreams(records.video_outbound_streams);
  }
  if (sections.video_recordings) manager.SaveVideoRecordings(records.video_recordings);
  if (sections.video_files) manager.SaveVideoFiles(records.video_files);
  if (sections.webcams) manager.SaveWebcams(records.webcams);
  if (sections.sip_accounts) manager.SaveSipAccountConfigs(records.sip_accounts);
  if (sections.transcribers) manager.SaveTranscribers(records.transcribers);
  // A configuration this engine adopts brings the login profiles its
  // automation rules name; one of this engine's own lists the stored ones.
  if (sections.http_auth_profiles) {
    // The profiles are not part of the records, so no leftovers join them: the list from the
    // message replaces the stored one whole, and an empty list is saved as empty. A profile
    // without an id is skipped.
    std::vector<HttpAuthProfileConfig> profiles;
    for (const auto& profile : configuration.http_auth_profiles())
      if (!profile.profile_id().empty()) profiles.emplace_back(profile);
    manager.SaveHttpAuthProfiles(profiles);
  }
}
