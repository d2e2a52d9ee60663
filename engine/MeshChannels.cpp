/*
 * Tells this core's channels from those of other cores, and turns a local one into an engine key.
 * IsRemote holds the rule, and ToLocal and FindLocal build on it. ContainsRemote applies the same
 * rule to a whole message of a type unknown at compile time, by walking its fields through
 * protobuf reflection.
 */
#include "MeshChannels.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "EntityKey.h"
#include "config/StreamCodes.h"
#include "shared.pb.h"

MeshChannels& MeshChannels::Instance() {
  static MeshChannels instance;
  return instance;
}

bool MeshChannels::IsRemote(const audio_worker::AudioChannel& channel) const {
  // With own id 2, core ids 0 and 2 are local and 3 is remote; with own id 0, every nonzero id is
  // remote.
  return channel.core_id() != 0 && channel.core_id() != Self();
}

bool MeshChannels::ToLocal(const audio_worker::AudioChannel& channel, AudioChannelKey* key,
                           std::string* error) const {
  if (FindLocal(channel, key)) return true;
  if (error != nullptr) *error = "the intramesh is not running on this core";
  return false;
}

// On false, key is left untouched; for a local channel it must not be null.
bool MeshChannels::FindLocal(const audio_worker::AudioChannel& channel, AudioChannelKey* key) const {
  if (IsRemote(channel)) return false;
  *key = {MakeEntityKey(channel.session_id(), stream_codes::EntityTypeCode(channel.entity_type())),
          channel.channel_index()};
  return true;
}

void MeshChannels::ToMesh(audio_worker::AudioChannel* /*channel*/) const {}

bool MeshChannels::ContainsRemote(const google::protobuf::Message& message) const {
  using google::protobuf::FieldDescriptor;
  if (message.GetDescriptor() == audio_worker::AudioChannel::descriptor()) {
    const auto* reflection = message.GetReflection();
    const auto* core = message.GetDescriptor()->FindFieldByName("core_id");
    const std::int32_t id = reflection->GetInt32(message, core);
    return id != 0 && id != Self();
  }
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      const int count = reflection->FieldSize(message, field);
      for (int j = 0; j < count; ++j)
        if (ContainsRemote(reflection->GetRepeatedMessage(message, field, j))) return true;
    } else if (reflection->HasField(message, field) && ContainsRemote(reflection->GetMessage(message, field))) {
      return true;
    }
  }
  return false;
}
