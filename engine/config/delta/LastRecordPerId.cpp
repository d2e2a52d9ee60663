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

struct KeyedList {
  std::string_view list;
  std::string_view key;
};

// Every list of a configuration whose records a registry holds by one id.
constexpr std::array<KeyedList, 21> kKeyedLists = {{
    {"tone_channels", "session_id"},
    {"audio_files", "session_id"},
    {"inbound_streams", "session_id"},
    {"outbound_streams", "session_id"},
    {"input_devices", "session_id"},
    {"output_devices", "device_id"},
    {"panels", "panel_id"},
    {"party_lines", "party_line_id"},
    {"audio_recordings", "recording_id"},
    {"stream_routing_incoming_streams", "stream_id"},
    {"stream_routing_outgoing_streams", "stream_id"},
    {"packet_forwarding_streams", "session_id"},
    {"automation_rules", "rule_id"},
    {"sip_accounts", "session_id"},
    {"http_auth_profiles", "profile_id"},
    {"duplex_streams", "session_id"},
    {"video_inbound_streams", "session_id"},
    {"video_outbound_streams", "session_id"},
    {"video_files", "session_id"},
    {"video_recordings", "session_id"},
    {"webcams", "session_id"},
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

std::vector<std::string> KeepLastRecordPerId(Message* configuration) {
  std::vector<std::string> notes;
  const auto* descriptor = configuration->GetDescriptor();
  const auto* reflection = configuration->GetReflection();
  for (const auto& keyed : kKeyedLists) {
    const auto* list = descriptor->FindFieldByName(std::string(keyed.list));
    if (list == nullptr || !list->is_repeated() || list->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    const auto* key = list->message_type()->FindFieldByName(std::string(keyed.key));
    if (key == nullptr || key->is_repeated()) continue;
    const int size = reflection->FieldSize(*configuration, list);
    std::map<std::string, int> first;   // id -> index of its first record
    std::map<std::string, int> named;   // id -> how many records name it
    std::vector<bool> dropped(static_cast<std::size_t>(size), false);
    for (int i = 0; i < size; ++i) {
      Message* record = reflection->MutableRepeatedMessage(configuration, list, i);
      if (IsRedundantLeg(*record)) continue;
      const std::string id = IdText(*record, *key);
      if (id.empty()) continue;
      const auto [found, fresh] = first.emplace(id, i);
      ++named[id];
      if (fresh) continue;
      reflection->MutableRepeatedMessage(configuration, list, found->second)->CopyFrom(*record);
      dropped[static_cast<std::size_t>(i)] = true;
    }
    int kept = 0;
    for (int i = 0; i < size; ++i) {
      if (dropped[static_cast<std::size_t>(i)]) continue;
      if (kept != i) reflection->SwapElements(configuration, list, kept, i);
      ++kept;
    }
    while (reflection->FieldSize(*configuration, list) > kept) reflection->RemoveLast(configuration, list);
    for (const auto& [id, count] : named)
      if (count > 1)
        notes.push_back(std::string(keyed.list) + " names " + std::string(keyed.key) + " " + id + " " +
                        std::to_string(count) + " times; its last record is the one applied");
  }
  return notes;
}

}  // namespace config_delta
