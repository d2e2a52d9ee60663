#pragma once

// Protobuf messages as JSON values of the stored configuration: field names as
// in the .proto files, enums by name, default values left out, 64-bit integers
// as strings.

#include <string>

#include <nlohmann/json.hpp>

namespace google::protobuf {
class Message;
}

namespace orvex::stt {

// The message as a JSON value; an empty object when it cannot be printed or parsed.
nlohmann::json ProtoToJson(const google::protobuf::Message& message);

// Fills the message from the JSON value, ignoring unknown fields; false (with
// the parser's message in error when given) when it does not convert.
bool JsonToProto(const nlohmann::json& value, google::protobuf::Message* message, std::string* error = nullptr);

}  // namespace orvex::stt
