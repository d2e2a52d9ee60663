#include "config/delta/LastRecordPerId.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <array>
#include <map>
#include <string_view>

namespace config_delta {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Every list of a configuration whose records a registry holds by one id.
constexpr std::array<KeyedList, 21> kKeyedLists = {{
    {"tone_channels", "toneChannels", "session_id"},
    {"audio_files", "audioFiles", "session_id"},
    {"inbound_streams", "inboundAudioStreams", "session_id"},
    {"outbound_streams", "outboundAudioStreams", "session_id"},
    {"input_devices", "inputAudioDevices", "session_id"},
    {"output_devices", "outputAudioDevices", "device_id"},
    {"panels", "panels", "panel_id"},
    {"party_lines", "partyLines", "party_line_id"},
    {"audio_recordings", "audioRecorders", "recording_id"},
    {"stream_routing_incoming_streams", "streamRoutingIncomingStreams", "stream_id"},
    {"stream_routing_outgoing_streams", "streamRoutingOutgoingStreams", "stream_id"},
    {"packet_forwarding_streams", "packetForwarders", "session_id"},
    {"automation_rules", "automationRules", "rule_id"},
    {"sip_accounts", "sipAccounts", "session_id"},
    {"http_auth_profiles", "httpAuthProfiles", "profile_id"},
    {"duplex_streams", "duplex_streams", "session_id"},
    {"video_inbound_streams", "video_inbound_streams", "session_id"},
    {"video_outbound_streams", "video_outbound_streams", "session_id"},
    {"video_files", "video_files", "session_id"},
    {"video_recordings", "video_recordings", "session_id"},
    {"webcams", "webcams", "session_id"},
}};

// The lists of routes. A route is the crosspoint of a source channel and the
// channel it feeds, named by several fields (dot-separated paths into the
// record); a configuration naming one crosspoint twice runs its later level,
// as a delta apply's map of routes takes it. An outbound route's destination
// is named without its entity type, since a route feeds a channel of the
// outbound stream of that session whatever type it names, except a route into
// an output device or a SIP account's send channel, which feeds that sink
// (the outbound manager hands it over): its key says so.
// The entity types (audio_worker.EntityType) of the two sinks an outbound
// route may feed besides a stream.
constexpr int kOutputDeviceType = 7;
constexpr int kSipChannelType = 13;

struct RouteList {
  std::string_view list;
  std::array<std::string_view, 6> key_paths;
};
constexpr std::array<RouteList, 2> kRouteLists = {{
    {"outbound_channel_associations",
     {"source_channel.entity_type", "source_channel.session_id", "source_channel.channel_index",
      "source_channel.core_id", "destination_channel.session_id", "destination_channel.channel_index"}},
    {"remote_to_output_channel_associations",
     {"audio_channel.entity_type", "audio_channel.session_id", "audio_channel.channel_index",
      "audio_channel.core_id", "device_id", "output_device_channels_index"}},
}};

// The id of a record as text; empty for an id left at zero or empty.
std::string IdText(const Message& record, const FieldDescriptor& key) {
  const auto* reflection = record.GetReflection();
  switch (key.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      const auto value = reflection->GetInt32(record, &key);
      return value == 0 ? std::string() : std::to_string(value);
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      const auto value = reflection->GetUInt32(record, &key);
      return value == 0 ? std::string() : std::to_string(value);
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      const auto value = reflection->GetInt64(record, &key);
      return value == 0 ? std::string() : std::to_string(value);
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      const auto value = reflection->GetUInt64(record, &key);
      return value == 0 ? std::string() : std::to_string(value);
    }
    case FieldDescriptor::CPPTYPE_STRING:
      return reflection->GetString(record, &key);
    default:
      return {};
  }
}

// The number at the dot-separated path of the record as text (a sub-message
// left unset reads as its zeros); empty when the path names no number.
std::string NumberAt(const Message& record, std::string_view path) {
  const Message* at = &record;
  while (true) {
    const std::size_t dot = path.find('.');
    const auto* field = at->GetDescriptor()->FindFieldByName(std::string(path.substr(0, dot)));
    if (field == nullptr || field->is_repeated()) return {};
    const auto* reflection = at->GetReflection();
    if (dot != std::string_view::npos) {
      if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return {};
      at = &reflection->GetMessage(*at, field);
      path.remove_prefix(dot + 1);
      continue;
    }
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: return std::to_string(reflection->GetInt32(*at, field));
      case FieldDescriptor::CPPTYPE_UINT32: return std::to_string(reflection->GetUInt32(*at, field));
      case FieldDescriptor::CPPTYPE_INT64: return std::to_string(reflection->GetInt64(*at, field));
      case FieldDescriptor::CPPTYPE_UINT64: return std::to_string(reflection->GetUInt64(*at, field));
      case FieldDescriptor::CPPTYPE_ENUM: return std::to_string(reflection->GetEnumValue(*at, field));
      default: return {};
    }
  }
}

// Keeps one record per id in the list field of the configuration, in the
// place of the id's first record with the content of its last (`ids` runs
// beside the list's records); the plan says which ids were named again.
LastRecordPlan KeepLastOfList(Message* configuration, const FieldDescriptor& list,
                              const std::vector<std::string>& ids) {
  const auto* reflection = configuration->GetReflection();
  const LastRecordPlan plan = PlanLastRecordPerId(ids);
  if (plan.repeated.empty()) return plan;
  const int size = static_cast<int>(ids.size());
  // A source is a later record, which is dropped and so never a target.
  for (int i = 0; i < size; ++i) {
    const std::size_t from = plan.source[static_cast<std::size_t>(i)];
    if (from != static_cast<std::size_t>(i) && !plan.dropped[static_cast<std::size_t>(i)])
      reflection->MutableRepeatedMessage(configuration, &list, i)
          ->CopyFrom(reflection->GetRepeatedMessage(*configuration, &list, static_cast<int>(from)));
  }
  int kept = 0;
  for (int i = 0; i < size; ++i) {
    if (plan.dropped[static_cast<std::size_t>(i)]) continue;
    if (kept != i) reflection->SwapElements(configuration, &list, kept, i);
    ++kept;
  }
  while (reflection->FieldSize(*configuration, &list) > kept) reflection->RemoveLast(configuration, &list);
  return plan;
}

// A redundant leg names the session of another record on purpose.
bool IsRedundantLeg(const Message& record) {
  const auto* leg = record.GetDescriptor()->FindFieldByName("redundant_leg");
  return leg != nullptr && leg->cpp_type() == FieldDescriptor::CPPTYPE_BOOL &&
         record.GetReflection()->GetBool(record, leg);
}

}  // namespace

std::span<const KeyedList> KeyedLists() { return kKeyedLists; }

LastRecordPlan PlanLastRecordPerId(const std::vector<std::string>& ids) {
  LastRecordPlan plan;
  plan.source.resize(ids.size());
  plan.dropped.assign(ids.size(), false);
  std::map<std::string, std::size_t> first;  // id -> index of its first record
  for (std::size_t i = 0; i < ids.size(); ++i) {
    plan.source[i] = i;
    if (ids[i].empty()) continue;
    const auto [found, fresh] = first.emplace(ids[i], i);
    if (fresh) continue;
    plan.source[found->second] = i;
    plan.dropped[i] = true;
    auto& count = plan.repeated[ids[i]];
    count = count == 0 ? 2 : count + 1;
  }
  return plan;
}

std::string RouteKey(std::string_view list, const Message& route) {
  for (const auto& routes : kRouteLists) {
    if (routes.list != list) continue;
    // A record that names nothing (every field 0) is left to the registry
    // to judge, as an id left at zero is.
    std::string key;
    bool names = false;
    for (const std::string_view path : routes.key_paths) {
      const std::string value = NumberAt(route, path);
      names = names || value != "0";
      if (!key.empty()) key += ' ';
      key += std::string(path) + "=" + value;
    }
    if (list == "outbound_channel_associations") {
      const std::string sink = NumberAt(route, "destination_channel.entity_type");
      if (sink == std::to_string(kOutputDeviceType)) key += " into=output_device";
      if (sink == std::to_string(kSipChannelType)) key += " into=sip_channel";
    }
    return names ? key : std::string();
  }
  return {};
}

std::vector<std::string> KeepLastRecordPerId(Message* configuration) {
  std::vector<std::string> notes;
  const auto* descriptor = configuration->GetDescriptor();
  const auto* reflection = configuration->GetReflection();
  const auto list_of = [&](std::string_view name) -> const FieldDescriptor* {
    const auto* list = descriptor->FindFieldByName(std::string(name));
    if (list == nullptr || !list->is_repeated() || list->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return nullptr;
    return list;
  };
  for (const auto& keyed : kKeyedLists) {
    const auto* list = list_of(keyed.list);
    if (list == nullptr) continue;
    const auto* key = list->message_type()->FindFieldByName(keyed.key);
    if (key == nullptr || key->is_repeated()) continue;
    const int size = reflection->FieldSize(*configuration, list);
    std::vector<std::string> ids;
    for (int i = 0; i < size; ++i) {
      const Message& record = reflection->GetRepeatedMessage(*configuration, list, i);
      ids.push_back(IsRedundantLeg(record) ? std::string() : IdText(record, *key));
    }
    for (const auto& [id, count] : KeepLastOfList(configuration, *list, ids).repeated)
      notes.push_back(std::string(keyed.list) + " names " + keyed.key + " " + id + " " + std::to_string(count) +
                      " times; its last record is the one applied");
  }
  for (const auto& routes : kRouteLists) {
    const auto* list = list_of(routes.list);
    if (list == nullptr) continue;
    const int size = reflection->FieldSize(*configuration, list);
    std::vector<std::string> ids;
    for (int i = 0; i < size; ++i)
      ids.push_back(RouteKey(routes.list, reflection->GetRepeatedMessage(*configuration, list, i)));
    for (const auto& [id, count] : KeepLastOfList(configuration, *list, ids).repeated)
      notes.push_back(std::string(routes.list) + " names the route " + id + " " + std::to_string(count) +
                      " times; its last record is the one applied");
  }
  return notes;
}

}  // namespace config_delta
