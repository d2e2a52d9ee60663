/*
 * Sorts exports and imports in place by the fields that identify them, so lists holding the same
 * distinct items end up in the same sequence however they were built.
 */
#include "mesh/MeshOrder.h"

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "mesh_state.pb.h"

namespace mesh_order {

void Canonicalize(google::protobuf::RepeatedPtrField<audio_worker::MeshExport>& exports) {
  // std::sort isn't stable: two entries with equal keys may land either way round, so the order is
  // fixed only when keys are unique.
  std::sort(exports.begin(), exports.end(), [](const auto& a, const auto& b) {
    return std::make_tuple(static_cast<std::int32_t>(a.entity_type()), a.session_id(), a.part()) <
           std::make_tuple(static_cast<std::int32_t>(b.entity_type()), b.session_id(), b.part());
  });
}

void Canonicalize(google::protobuf::RepeatedPtrField<audio_worker::MeshImport>& imports) {
  std::sort(imports.begin(), imports.end(), [](const auto& a, const auto& b) {
    return std::make_tuple(a.owner_core_id(), static_cast<std::int32_t>(a.entity_type()), a.session_id(), a.part()) <
           std::make_tuple(b.owner_core_id(), static_cast<std::int32_t>(b.entity_type()), b.session_id(), b.part());
  });
}

}  // namespace mesh_order
