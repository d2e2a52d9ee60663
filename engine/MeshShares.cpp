/*
 * Keeps the set of shared entities, each identified by type and id together, so the same id under
 * two types is two entries. Set changes one entry, Replace swaps the whole set under one lock, and
 * All returns a copy. SharedIn only reads a configuration and leaves the set alone; its result has
 * the form that Replace takes.
 */
#include "MeshShares.h"

#include "EntityKey.h"
#include "system.pb.h"

MeshShares& MeshShares::Instance() {
  static MeshShares instance;
  return instance;
}

bool MeshShares::IsShared(std::int32_t entity_type, std::uint32_t id) const {
  std::lock_guard hold(mutex_);
  return shared_.contains({entity_type, id});
}

void MeshShares::Set(std::int32_t entity_type, std::uint32_t id, bool shared) {
  std::lock_guard hold(mutex_);
  if (shared) {
    shared_.insert({entity_type, id});
  } else {
    shared_.erase({entity_type, id});
  }
}

std::vector<std::pair<std::int32_t, std::uint32_t>> MeshShares::All() const {
  std::lock_guard hold(mutex_);
  return {shared_.begin(), shared_.end()};
}

void MeshShares::Replace(const std::vector<std::pair<std::int32_t, std::uint32_t>>& shared) {
  std::lock_guard hold(mutex_);
  // Duplicates in the list collapse into one entry, and whatever the list doesn't name is no
  // longer shared.
  shared_ = {shared.begin(), shared.end()};
}

std::vector<std::pair<std::int32_t, std::uint32_t>> MeshShares::SharedIn(
    const audio_worker::FullConfigurationRequest& configuration) {
  std::vector<std::pair<std::int32_t, std::uint32_t>> shared;
  // The id getter is passed in because the item types name their id differently: party lines have
  // party_line_id, the others session_id.
  const auto add = [&](const auto& items, std::int32_t type, auto id_of) {
    for (const auto& item : items)
      if (item.intramesh_global()) shared.emplace_back(type, id_of(item));
  };
  add(configuration.tone_channels(), kEntityTypeToneChannel, [](const auto& tone) { return tone.session_id(); });
  add(configuration.inbound_streams(), kEntityTypeInboundChannel,
      [](const auto& stream) { return stream.session_id(); });
  add(configuration.party_lines(), kEntityTypePartyLine, [](const auto& line) { return line.party_line_id(); });
  add(configuration.audio_files(), kEntityTypeAudioFileChannel, [](const auto& file) { return file.session_id(); });
  return shared;
}
