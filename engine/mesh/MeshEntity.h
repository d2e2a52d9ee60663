#pragma once

// One shared entity of a core in the mesh: the owner core, its EntityType
// number, its session id there and the part of an entity sent in several
// streams (party lines; 0 otherwise). Ordered by core and type (signed), then
// session and part (unsigned).

#include <compare>
#include <cstdint>

struct MeshEntity {
  std::int32_t core_id = 0;
  std::int32_t entity_type = 0;
  std::uint32_t session_id = 0;
  std::uint32_t part = 0;

  friend constexpr auto operator<=>(const MeshEntity&, const MeshEntity&) = default;
  friend constexpr bool operator==(const MeshEntity&, const MeshEntity&) = default;
};
