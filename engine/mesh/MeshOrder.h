#pragma once

// The canonical order of a core's published lists: exports by (entity type,
// session id, part), imports by (owner core, entity type, session id, part).
// Every byte form of a share and every comparison of one uses it.

#include <google/protobuf/repeated_ptr_field.h>

namespace audio_worker {
class MeshExport;
class MeshImport;
}  // namespace audio_worker

namespace mesh_order {

void Canonicalize(google::protobuf::RepeatedPtrField<audio_worker::MeshExport>& exports);
void Canonicalize(google::protobuf::RepeatedPtrField<audio_worker::MeshImport>& imports);

}  // namespace mesh_order
