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

std::vector<std::string> KeepLastRecordPerId(Message* configuration) {
  std::vector<std::string> notes;
  const auto* descriptor = configuration->GetDescriptor();
  const auto* reflection = configuration->GetReflection();
  for (const auto& keyed : kKeyedLists) {
    const auto* list = descriptor->FindFieldByName(std::string(keyed.list));
    if (list == nullptr || !list->is_repeated() || list->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    const auto* key = list->message_type()->FindFieldByName(keyed.key);
    if (key == nullptr || key->is_repeated()) continue;
    const int size = reflection->FieldSize(*configuration, list);
    std::vector<std::string> ids;
    for (int i = 0; i < size; ++i) {
      const Message& record = reflection->GetRepeatedMessage(*configuration, list, i);
      ids.push_back(IsRedundantLeg(record) ? std::string() : IdText(record, *key));
    }
    const LastRecordPlan plan = PlanLastRecordPerId(ids);
    if (plan.repeated.empty()) continue;
    // A source is a later record, which is dropped and so never a target.
    for (int i = 0; i < size; ++i) {
      const std::size_t from = plan.source[static_cast<std::size_t>(i)];
      if (from != static_cast<std::size_t>(i) && !plan.dropped[static_cast<std::size_t>(i)])
        reflection->MutableRepeatedMessage(configuration, list, i)
            ->CopyFrom(reflection->GetRepeatedMessage(*configuration, list, static_cast<int>(from)));
    }
    int kept = 0;
    for (int i = 0; i < size; ++i) {
      if (plan.dropped[static_cast<std::size_t>(i)]) continue;
      if (kept != i) reflection->SwapElements(configuration, list, kept, i);
      ++kept;
    }
    while (reflection->FieldSize(*configuration, list) > kept) reflection->RemoveLast(configuration, list);
    for (const auto& [id, count] : plan.repeated)
      notes.push_back(std::string(keyed.list) + " names " + keyed.key + " " + id + " " + std::to_string(count) +
                      " times; its last record is the one applied");
  }
  return notes;
}

}  // namespace config_delta
