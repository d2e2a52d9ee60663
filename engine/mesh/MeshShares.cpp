/*
 * Keeps the set of entities marked as shared, and separately turns a configuration into the list
 * of its shared entities or into the exports the mesh is told about. Set and Replace change the
 * set under mutex_ and move the generation when it really differs. The static functions never
 * touch that set: they go by the configuration's own intramesh_global marks. ExportsFrom also
 * reads the current line capacities from MeshLineSlots, so its result can change while the
 * configuration stays the same.
 */
#include "mesh/MeshShares.h"

#include "common/ConfigurationGeneration.h"

#include "common/EntityKey.h"
#include "config/StreamValidation.h"
#include "mesh/MeshLineSlots.h"
#include "mesh/MeshOrder.h"
#include "mesh_state.pb.h"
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
  // Declared before the lock, so it is destroyed after the mutex has been released. Unlike
  // generation_, it doesn't depend on whether the set changed.
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  // Marking a pair twice, or removing one that isn't there, leaves changed false, so watchers of
  // the generation aren't woken for nothing.
  const bool changed = shared ? shared_.insert({entity_type, id}).second : shared_.erase({entity_type, id}) != 0;
  // Moved while the mutex is still held: a reader that sees the new number and then calls All gets
  // a set that includes this change.
  if (changed) generation_.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<std::pair<std::int32_t, std::uint32_t>> MeshShares::All() const {
  std::lock_guard hold(mutex_);
  return {shared_.begin(), shared_.end()};
}

void MeshShares::Replace(const std::vector<std::pair<std::int32_t, std::uint32_t>>& shared) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  // Built before locking to keep the locked stretch short; the set also drops duplicates and
  // sorts, which makes the comparison below independent of the caller's order.
  std::set<std::pair<std::int32_t, std::uint32_t>> next(shared.begin(), shared.end());
  std::lock_guard hold(mutex_);
  if (next == shared_) return;
  shared_ = std::move(next);
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

namespace {

// A template because both configuration messages have lists of the same names. It goes by the mark
// alone, so it also names entities that ExportsFrom leaves out, such as a stream without channels
// or a party line without a mesh line id.
template <typename Configuration>
std::vector<std::pair<std::int32_t, std::uint32_t>> SharedOf(const Configuration& configuration) {
  std::set<std::pair<std::int32_t, std::uint32_t>> shared;
  // The id getter is passed in because party lines are numbered by party_line_id, the other kinds
  // by session_id.
  const auto add = [&](const auto& items, std::int32_t type, auto id_of) {
    for (const auto& item : items)
      if (item.intramesh_global()) shared.emplace(type, id_of(item));
  };
  const auto session = [](const auto& item) { return item.session_id(); };
  add(configuration.tone_channels(), kEntityTypeToneChannel, session);
  add(configuration.inbound_streams(), kEntityTypeInboundChannel, session);
  add(configuration.input_devices(), kEntityTypeInputDevice, session);
  add(configuration.audio_files(), kEntityTypeAudioFileChannel, session);
  add(configuration.party_lines(), kEntityTypePartyLine, [](const auto& line) { return line.party_line_id(); });
  return {shared.begin(), shared.end()};
}

}  // namespace

std::vector<std::pair<std::int32_t, std::uint32_t>> MeshShares::SharedIn(
    const audio_worker::FullConfigurationRequest& configuration) {
  return SharedOf(configuration);
}

std::vector<std::pair<std::int32_t, std::uint32_t>> MeshShares::SharedIn(
    const audio_worker::GetFullConfigurationResponse& configuration) {
  return SharedOf(configuration);
}

bool MeshShares::Streamable(const audio_worker::MeshExport& item) {
  // The limit holds for one part, not for the whole line: a line of capacity 12 passes as parts of
  // 8 and 4 channels.
  const std::uint64_t limit = item.entity_type() == kEntityTypePartyLine
                                  ? MeshLineSlots::kPartChannels
                                  : static_cast<std::uint64_t>(kMaxStreamChannels);
  return item.channel_count() <= limit;
}

// This list must stay in step with the types ExportsFrom adds, or NeverSentProblem would refuse
// channels that are in fact exported, or accept ones that never come.
bool MeshShares::ExportedType(std::int32_t entity_type) {
  switch (entity_type) {
    case kEntityTypeToneChannel:
    case kEntityTypeInboundChannel:
    case kEntityTypeInputDevice:
    case kEntityTypeAudioFileChannel:
    case kEntityTypePartyLine:
      return true;
    default:
      return false;
  }
}

std::string MeshShares::NeverSentProblem(std::int32_t core_id, std::int32_t entity_type, std::int32_t channel_index) {
  // Channels are counted from 0 on every core.
  if (channel_index < 0) return "a negative channel index is no channel";
  // The checks run in order and the first that fails gives the text. An index beyond the entity's
  // channels isn't reported, since the count isn't known here.
  if (core_id < 1) return "cores are numbered from 1";
  if (!ExportedType(entity_type))
    return "entity type " + std::to_string(entity_type) + " is no kind a core shares with the mesh";
  return {};
}

// Makes exports only of the types ExportedType names.
std::vector<audio_worker::MeshExport> MeshShares::ExportsFrom(
    const audio_worker::GetFullConfigurationResponse& configuration) {
  google::protobuf::RepeatedPtrField<audio_worker::MeshExport> exports;
  std::set<std::pair<std::int32_t, std::uint32_t>> taken;
  // The count comes in as a signed 64-bit value so that a negative one is caught before the cast,
  // where -1 would become 4294967295. An entry without channels is dropped before its key is
  // taken, so a later duplicate that has channels can still be exported; otherwise the first one
  // wins.
  const auto add = [&](std::int32_t type, std::uint32_t id, std::int64_t channels, const std::string& name) {
    if (channels <= 0 || !taken.emplace(type, id).second) return;
    audio_worker::MeshExport& item = *exports.Add();
    item.set_entity_type(static_cast<audio_worker::EntityType>(type));
    item.set_session_id(id);
    item.set_channel_count(static_cast<std::uint32_t>(channels));
    item.set_name(name);
  };
  for (const auto& tone : configuration.tone_channels())
    if (tone.intramesh_global()) add(kEntityTypeToneChannel, tone.session_id(), 1, tone.stream_name());
  for (const auto& stream : configuration.inbound_streams())
    if (stream.intramesh_global())
      add(kEntityTypeInboundChannel, stream.session_id(), stream.number_of_channels(), stream.stream_name());
  for (const auto& device : configuration.input_devices())
    if (device.intramesh_global())
      add(kEntityTypeInputDevice, device.session_id(), device.number_of_channels(), device.stream_name());
  for (const auto& file : configuration.audio_files())
    if (file.intramesh_global())
      add(kEntityTypeAudioFileChannel, file.session_id(), file.channel_count(), file.file_location());
  for (const auto& line : configuration.party_lines()) {
    if (!line.intramesh_global() || line.mesh_line_uuid().empty()) continue;
    // The key is taken once for the whole line, since its parts share type and id and differ in
    // the part number.
    if (!taken.emplace(kEntityTypePartyLine, line.party_line_id()).second) continue;
    // A line that has no slots yet answers with the default capacity of 4, and so is exported as a
    // single part of 4 channels.
    const std::uint32_t capacity = MeshLineSlots::Instance().Capacity(line.party_line_id());
    for (std::uint32_t part = 0;; ++part) {
      // Capacity 12 gives part 0 with 8 channels and part 1 with 4; part 2 has none and ends the
      // loop.
      const std::uint32_t channels = MeshLineSlots::PartChannels(capacity, part);
      // A line of no capacity still has its first part.
      if (channels == 0 && part > 0) break;
      audio_worker::MeshExport& item = *exports.Add();
      item.set_entity_type(static_cast<audio_worker::EntityType>(kEntityTypePartyLine));
      item.set_session_id(line.party_line_id());
      item.set_channel_count(channels);
      item.set_name(line.party_line_name());
      item.set_line_uuid(line.mesh_line_uuid());
      item.set_part(part);
      // The transcription settings belong to the line, so they travel once, on its first part.
      if (part == 0 && line.transcription().enabled()) *item.mutable_party_line_transcription() = line.transcription();
      if (channels == 0) break;
    }
  }
  // The entries stand in the order of the configuration's lists until here; sorting makes the
  // result comparable with another share.
  mesh_order::Canonicalize(exports);
  return {exports.begin(), exports.end()};
}
