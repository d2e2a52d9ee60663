#include "RpcServer/system/secret_redaction/SecretRedaction.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "shared.pb.h"
#include "system.pb.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

bool IsSrtSettings(const Message& message) {
  return message.GetDescriptor() == audio_worker::SrtSettings::descriptor();
}

bool IsStreamSecurity(const Message& message) {
  return message.GetDescriptor() == audio_worker::StreamSecurity::descriptor();
}

bool HasSecret(const Message& message) {
  if (IsSrtSettings(message)) return !static_cast<const audio_worker::SrtSettings&>(message).passphrase().empty();
  if (IsStreamSecurity(message)) {
    const auto& security = static_cast<const audio_worker::StreamSecurity&>(message);
    return !security.key().empty() || !security.passphrase().empty() || !security.pairing_code().empty();
  }
  return false;
}

bool Encrypts(const Message& message) {
  return IsStreamSecurity(message) &&
         static_cast<const audio_worker::StreamSecurity&>(message).encryption() !=
             audio_worker::STREAM_ENCRYPTION_NONE;
}

// Calls visit(field) for each set message field of the message, maps left
// out, in declaration order; stops at the first visit that answers true.
template <typename Visit>
bool ForEachMessageField(const Message& message, const Visit& visit) {
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || field->is_map()) continue;
    const bool set = field->is_repeated() ? reflection->FieldSize(message, field) > 0 : reflection->HasField(message, field);
    if (set && visit(field)) return true;
  }
  return false;
}

template <typename Predicate>
bool AnyMessage(const Message& message, const Predicate& predicate) {
  if (predicate(message)) return true;
  const auto* reflection = message.GetReflection();
  return ForEachMessageField(message, [&](const FieldDescriptor* field) {
    if (!field->is_repeated()) return AnyMessage(reflection->GetMessage(message, field), predicate);
    const int count = reflection->FieldSize(message, field);
    for (int i = 0; i < count; ++i)
      if (AnyMessage(reflection->GetRepeatedMessage(message, field, i), predicate)) return true;
    return false;
  });
}

// The endpoint's secrets from the running one where the endpoint says a
// secret is stored but carries none.
void KeepEndpointSecrets(audio_worker::RemoteAddress* incoming, const audio_worker::RemoteAddress& running) {
  if (incoming->has_security()) {
    auto* security = incoming->mutable_security();
    if (security->key_set() && security->key().empty() && security->passphrase().empty() &&
        security->pairing_code().empty()) {
      security->set_key(running.security().key());
      security->set_passphrase(running.security().passphrase());
      security->set_pairing_code(running.security().pairing_code());
    }
  }
  if (incoming->has_srt_settings()) {
    auto* srt = incoming->mutable_srt_settings();
    if (srt->passphrase_set() && srt->passphrase().empty()) srt->set_passphrase(running.srt_settings().passphrase());
  }
}

template <typename Item>
const Item* FindSession(const google::protobuf::RepeatedPtrField<Item>& list, std::uint32_t session_id) {
  for (const auto& item : list)
    if (item.session_id() == session_id) return &item;
  return nullptr;
}

void KeepOutboundSecrets(audio_worker::OutboundAudioStream* incoming, const audio_worker::OutboundAudioStream& running) {
  for (auto& destination : *incoming->mutable_destination_addresses()) {
    for (const auto& candidate : running.destination_addresses()) {
      if (candidate.ip_address() != destination.ip_address() || candidate.port() != destination.port()) continue;
      KeepEndpointSecrets(&destination, candidate);
      break;
    }
  }
}

}  // namespace

namespace orvex {

void KeepRedactedSecrets(audio_worker::FullConfigurationRequest* incoming,
                         const audio_worker::GetFullConfigurationResponse& running) {
  for (auto& stream : *incoming->mutable_inbound_streams()) {
    if (const auto* found = FindSession(running.inbound_streams(), stream.session_id()))
      KeepEndpointSecrets(stream.mutable_remote_address(), found->remote_address());
  }
  for (auto& stream : *incoming->mutable_outbound_streams()) {
    if (const auto* found = FindSession(running.outbound_streams(), stream.session_id()))
      KeepOutboundSecrets(&stream, *found);
  }
  // A duplex stream's halves, by the duplex stream's id.
  for (auto& stream : *incoming->mutable_duplex_streams()) {
    const auto* found = FindSession(running.duplex_streams(), stream.session_id());
    if (found == nullptr) continue;
    if (stream.has_receive()) KeepEndpointSecrets(stream.mutable_receive()->mutable_remote_address(),
                                                  found->receive().remote_address());
    if (stream.has_send()) KeepOutboundSecrets(stream.mutable_send(), found->send());
  }
}

bool ContainsSecrets(const Message& message) { return AnyMessage(message, HasSecret); }

bool UsesStreamSecurity(const Message& message) { return AnyMessage(message, Encrypts); }

void RedactSecrets(Message* message) {
  if (message == nullptr) return;
  if (IsSrtSettings(*message)) {
    auto* srt = static_cast<audio_worker::SrtSettings*>(message);
    if (!srt->passphrase().empty()) srt->set_passphrase_set(true);
    srt->clear_passphrase();
  } else if (IsStreamSecurity(*message)) {
    auto* security = static_cast<audio_worker::StreamSecurity*>(message);
    if (!security->key().empty() || !security->passphrase().empty() || !security->pairing_code().empty())
      security->set_key_set(true);
    security->clear_key();
    security->clear_passphrase();
    security->clear_pairing_code();
  }
  const auto* reflection = message->GetReflection();
  ForEachMessageField(*message, [&](const FieldDescriptor* field) {
    if (!field->is_repeated()) {
      RedactSecrets(reflection->MutableMessage(message, field));
    } else {
      const int count = reflection->FieldSize(*message, field);
      for (int i = 0; i < count; ++i) RedactSecrets(reflection->MutableRepeatedMessage(message, field, i));
    }
    return false;
  });
}

}  // namespace orvex
