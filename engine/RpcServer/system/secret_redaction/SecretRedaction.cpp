#include "RpcServer/system/secret_redaction/SecretRedaction.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>
#include <vector>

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

// The secret a client read redacted, taken back from the running message
// of the same type: a flag set over an empty secret means "keep the stored
// one".
void KeepSecretOf(Message* incoming, const Message& running) {
  if (IsSrtSettings(*incoming)) {
    auto* srt = static_cast<audio_worker::SrtSettings*>(incoming);
    if (srt->passphrase_set() && srt->passphrase().empty())
      srt->set_passphrase(static_cast<const audio_worker::SrtSettings&>(running).passphrase());
  } else if (IsStreamSecurity(*incoming)) {
    auto* security = static_cast<audio_worker::StreamSecurity*>(incoming);
    const auto& kept = static_cast<const audio_worker::StreamSecurity&>(running);
    if (security->key_set() && security->key().empty() && security->passphrase().empty() &&
        security->pairing_code().empty()) {
      security->set_key(kept.key());
      security->set_passphrase(kept.passphrase());
      security->set_pairing_code(kept.pairing_code());
    }
  }
}

// What names an element of a list across a read and an apply: an endpoint
// by its address and port, anything else by the first of these id fields it
// has. Empty when the element has none; such elements pair by their place.
std::string IdentityOf(const Message& message) {
  if (message.GetDescriptor() == audio_worker::RemoteAddress::descriptor()) {
    const auto& address = static_cast<const audio_worker::RemoteAddress&>(message);
    return address.ip_address() + "\n" + std::to_string(address.port());
  }
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  for (const char* name : {"session_id", "stream_id", "rule_id", "id"}) {
    const FieldDescriptor* field = descriptor->FindFieldByName(name);
    if (field == nullptr || field->is_repeated()) continue;
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_UINT32: return std::to_string(reflection->GetUInt32(message, field));
      case FieldDescriptor::CPPTYPE_INT32: return std::to_string(reflection->GetInt32(message, field));
      case FieldDescriptor::CPPTYPE_UINT64: return std::to_string(reflection->GetUInt64(message, field));
      case FieldDescriptor::CPPTYPE_INT64: return std::to_string(reflection->GetInt64(message, field));
      case FieldDescriptor::CPPTYPE_STRING: return reflection->GetString(message, field);
      default: break;
    }
  }
  return {};
}

// The endpoints an element names besides its id, in field order: the legs of
// one inbound session share the session id and differ only by their source.
std::string EndpointsOf(const Message& message) {
  std::string endpoints;
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->is_repeated() || field->message_type() != audio_worker::RemoteAddress::descriptor() ||
        !reflection->HasField(message, field))
      continue;
    endpoints += IdentityOf(reflection->GetMessage(message, field)) + "\n";
  }
  return endpoints;
}

// Walks the incoming message and the running one of the same type side by
// side, through the message fields of the same name and type (so a request
// and a reply whose lists are numbered apart pair up), and takes back every
// redacted secret on the way.
void KeepSecretsFrom(Message* incoming, const Message& running) {
  KeepSecretOf(incoming, running);
  const auto* descriptor = incoming->GetDescriptor();
  const auto* reflection = incoming->GetReflection();
  const auto* running_descriptor = running.GetDescriptor();
  const auto* running_reflection = running.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || field->is_map()) continue;
    const FieldDescriptor* other = running_descriptor->FindFieldByName(field->name());
    if (other == nullptr || other->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || other->is_map() ||
        other->is_repeated() != field->is_repeated() || other->message_type() != field->message_type())
      continue;
    if (!field->is_repeated()) {
      if (reflection->HasField(*incoming, field) && running_reflection->HasField(running, other))
        KeepSecretsFrom(reflection->MutableMessage(incoming, field), running_reflection->GetMessage(running, other));
      continue;
    }
    const int count = reflection->FieldSize(*incoming, field);
    const int running_count = running_reflection->FieldSize(running, other);
    // Of the running elements with an element's id, the one with the same
    // endpoints; else the first that no element of the request pairs with
    // (an endpoint the client moved: the moved leg of a session keeps its own
    // secret, not that of the leg beside it); else the first.
    std::vector<int> match(static_cast<std::size_t>(count), -1);
    std::vector<bool> paired(static_cast<std::size_t>(running_count), false);
    std::vector<std::string> identities(static_cast<std::size_t>(count));
    std::vector<std::string> running_identities(static_cast<std::size_t>(running_count));
    for (int k = 0; k < running_count; ++k)
      running_identities[k] = IdentityOf(running_reflection->GetRepeatedMessage(running, other, k));
    for (int j = 0; j < count; ++j) {
      const Message& element = reflection->GetRepeatedMessage(*incoming, field, j);
      identities[j] = IdentityOf(element);
      if (identities[j].empty()) {
        if (j < running_count) match[j] = j;
        continue;
      }
      const std::string endpoints = EndpointsOf(element);
      for (int k = 0; k < running_count && match[j] < 0; ++k)
        if (!paired[k] && running_identities[k] == identities[j] &&
            EndpointsOf(running_reflection->GetRepeatedMessage(running, other, k)) == endpoints) {
          match[j] = k;
          paired[k] = true;
        }
    }
    for (int j = 0; j < count; ++j) {
      if (match[j] >= 0 || identities[j].empty()) continue;
      int first = -1;
      for (int k = 0; k < running_count && match[j] < 0; ++k) {
        if (running_identities[k] != identities[j]) continue;
        if (first < 0) first = k;
        if (!paired[k]) {
          match[j] = k;
          paired[k] = true;
        }
      }
      if (match[j] < 0) match[j] = first;
    }
    for (int j = 0; j < count; ++j)
      if (match[j] >= 0)
        KeepSecretsFrom(reflection->MutableRepeatedMessage(incoming, field, j),
                        running_reflection->GetRepeatedMessage(running, other, match[j]));
  }
}

// A flag set over a secret that is empty: "keep the stored one".
bool RedactedAndEmpty(const Message& message) {
  if (IsSrtSettings(message)) {
    const auto& srt = static_cast<const audio_worker::SrtSettings&>(message);
    return srt.passphrase_set() && srt.passphrase().empty();
  }
  if (!IsStreamSecurity(message)) return false;
  const auto& security = static_cast<const audio_worker::StreamSecurity&>(message);
  return security.encryption() != audio_worker::STREAM_ENCRYPTION_NONE && security.key_set() &&
         security.key().empty() && security.passphrase().empty() && security.pairing_code().empty();
}

bool FindRedactedLeft(const Message& message, const std::string& path, std::string* found) {
  if (RedactedAndEmpty(message)) {
    *found = path;
    return true;
  }
  const auto* reflection = message.GetReflection();
  return ForEachMessageField(message, [&](const FieldDescriptor* field) {
    const std::string named = path.empty() ? std::string(field->name()) : path + "." + std::string(field->name());
    if (!field->is_repeated()) return FindRedactedLeft(reflection->GetMessage(message, field), named, found);
    const int count = reflection->FieldSize(message, field);
    for (int i = 0; i < count; ++i)
      if (FindRedactedLeft(reflection->GetRepeatedMessage(message, field, i), named + "[" + std::to_string(i) + "]",
                           found))
        return true;
    return false;
  });
}

}  // namespace

namespace orvex {

std::string RedactedSecretLeft(const Message& message) {
  std::string found;
  FindRedactedLeft(message, "", &found);
  return found;
}

void KeepRedactedSecrets(audio_worker::FullConfigurationRequest* incoming,
                         const audio_worker::GetFullConfigurationResponse& running) {
  if (incoming != nullptr) KeepSecretsFrom(incoming, running);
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
