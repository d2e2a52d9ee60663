/*
 * Converts between protobuf messages and JSON values by way of JSON text, printed by one library
 * and parsed by the other.
 */
#include "config/ProtoJson.h"

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

namespace orvex::stt {

nlohmann::json ProtoToJson(const google::protobuf::Message& message) {
  google::protobuf::util::JsonPrintOptions options;
  // Without this the printer would write lowerCamelCase names, not those of the .proto files.
  options.preserve_proto_field_names = true;
  options.add_whitespace = false;
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(message, &text, options).ok())
    return nlohmann::json::object();
  // With exceptions turned off, a text that does not parse comes back as a discarded value.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return nlohmann::json::object();
  return value;
}

bool JsonToProto(const nlohmann::json& value, google::protobuf::Message* message, std::string* error) {
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  std::string text;
  // dump throws on a string that is not valid UTF-8; the caller gets false instead.
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    if (error) *error = e.what();
    return false;
  }
  const auto status = google::protobuf::util::JsonStringToMessage(text, message, options);
  if (!status.ok()) {
    if (error) *error = std::string(status.message());
    return false;
  }
  return true;
}

}  // namespace orvex::stt
