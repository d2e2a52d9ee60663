#pragma once

// One entity this core shares with the mesh (section "meshShares"), held as
// its entity key: the entity type in the low 32 bits, the session id in the high.

#include <cstdint>

#include "config/IConfig.h"

class MeshShareConfig : public IConfig {
 public:
  std::uint64_t key = 0;

  MeshShareConfig() = default;
  MeshShareConfig(std::int32_t entity_type, std::uint32_t session_id);
  // Throws std::runtime_error for a key of the wrong JSON type.
  explicit MeshShareConfig(nlohmann::json value);

  std::int32_t entity_type() const { return static_cast<std::int32_t>(key & 0xffffffffu); }
  std::uint32_t session_id() const { return static_cast<std::uint32_t>(key >> 32); }
  nlohmann::json get_json_object() const override;
};
