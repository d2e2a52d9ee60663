#pragma once

// Equality of protobuf messages by their bytes: two messages are equal exactly
// when their deterministic serialisations (map entries in key order, unknown
// fields as held) are.

#include <string>

namespace google::protobuf {
class Message;
}

namespace proto_equals {

std::string DeterministicBytes(const google::protobuf::Message& message);
// The same into `bytes`, whose storage is reused (a loop over many messages).
void DeterministicBytesInto(const google::protobuf::Message& message, std::string& bytes);
// The same full type name and the same deterministic bytes.
bool Equals(const google::protobuf::Message& a, const google::protobuf::Message& b);

}  // namespace proto_equals
