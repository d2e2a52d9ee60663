#include "config/MeshShareConfig.h"

#include "config/JsonRead.h"

MeshShareConfig::MeshShareConfig(std::int32_t entity_type, std::uint32_t session_id)
    : key(static_cast<std::uint64_t>(session_id) << 32 | static_cast<std::uint32_t>(entity_type)) {}

MeshShareConfig::MeshShareConfig(nlohmann::json value) {
  std::int32_t type = 0;
  std::uint32_t session = 0;
  orvex::json_read::ReadNumber(value, "entity_type", type);
  orvex::json_read::ReadNumber(value, "session_id", session);
  *this = MeshShareConfig(type, session);
}

nlohmann::json MeshShareConfig::get_json_object() const {
  return {{"entity_type", entity_type()}, {"session_id", session_id()}};
}
