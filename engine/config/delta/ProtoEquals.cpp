/*
 * Serialises messages to bytes through one shared routine, so that a comparison and a caller
 * keeping the bytes see the same form.
 */
#include "config/delta/ProtoEquals.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace proto_equals {

void DeterministicBytesInto(const google::protobuf::Message& message, std::string& bytes) {
  bytes.clear();
  google::protobuf::io::StringOutputStream stream(&bytes);
  // Destroyed before `stream`, handing back the unused buffer; only then has `bytes` its final
  // length.
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  message.SerializeToCodedStream(&coded);
}

std::string DeterministicBytes(const google::protobuf::Message& message) {
  std::string bytes;
  DeterministicBytesInto(message, bytes);
  return bytes;
}

bool Equals(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  // Bytes carry no type: two empty messages of different types both serialise to nothing.
  return a.GetDescriptor()->full_name() == b.GetDescriptor()->full_name() &&
         DeterministicBytes(a) == DeterministicBytes(b);
}

}  // namespace proto_equals
