// The inputs, outputs and documents of NmosChannelMapManager, the file
// "nmos_channelmap.json" and the routing of the saved map into the engine.

#include "nmos/NmosChannelMapManager.h"

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "common/EntityKey.h"
#include "outbound/OutboundStream.h"
#include "outbound/OutboundStreamManager.h"
#include "config/StoredFileCondition.h"
#include "config/StreamValidation.h"
#include "logging/EscapeForLog.h"
#include "logging/Log.h"
#include "nmos/NmosConnectionManager.h"
#include "nmos/NmosIdStore.h"
#include "system/OrvexCoreUtilities.h"
#include "system/StoredFile.h"

namespace nmos {

namespace {

// Keeps a stored assignment for each output channel and a set of waiting scheduled activations,
// both guarded by mutex_ and saved together in one JSON document. Outputs and inputs are listed
// from the running streams under ids from the id store, and the active map is shown by laying the
// stored assignments over that list. Load fills the stored state and marks restored activations as
// held until StreamsLookedAt releases them. ReapplyActiveMap and RouteMissingCrosspoints translate
// stored ids back to sessions and route them in the engine. The file path must be set through
// InitializeAt first, as Load and Save do nothing without it.
constexpr const char* kChannelMapFileName = "nmos_channelmap.json";

// Labels count from 1 while the map's channel keys count from 0: a count of 2 gives "Channel 1"
// and "Channel 2" for keys "0" and "1". A count of zero or less gives no labels.
std::vector<std::string> MakeChannelLabels(std::int32_t count) {
  std::vector<std::string> labels;
  for (std::int32_t k = 1; k <= count; ++k) labels.push_back("Channel " + std::to_string(k));
  return labels;
}

nlohmann::json Channels(std::int32_t count) {
  nlohmann::json channels = nlohmann::json::array();
  for (const auto& label : MakeChannelLabels(count)) channels.push_back({{"label", label}});
  return channels;
}

// An assignment without an input is written as null for both members, even if it holds an index,
// so a stray index is never shown or saved on its own.
nlohmann::json AssignmentJson(const NmosChannelMapManager::Assignment& assignment) {
  const bool mapped = !assignment.input.empty();
  return {{"input", mapped ? nlohmann::json(assignment.input) : nlohmann::json()},
          {"channel_index", mapped && assignment.channel_index ? nlohmann::json(*assignment.channel_index)
                                                                : nlohmann::json()}};
}

}  // namespace

// Throws on text without a leading number, on overflow and on a channel out of range.
// ReadActiveMap catches all three as std::exception.
std::int32_t ReadChannelKey(const std::string& key) {
  const int channel = std::stoi(key);
  if (channel < 0 || channel >= kMaxStreamChannels)
    throw std::out_of_range("channel " + std::to_string(channel) + " is outside 0-" +
                            std::to_string(kMaxStreamChannels - 1));
  return channel;
}

// Does not reject a malformed entry: whatever has the wrong type is left unset, so {"input": 5}
// reads as an unmapped channel.
NmosChannelMapManager::Assignment ReadAssignment(const nlohmann::json& entry) {
  NmosChannelMapManager::Assignment assignment;
  if (!entry.is_object()) return assignment;
  const auto input = entry.find("input");
  if (input != entry.end() && input->is_string()) assignment.input = input->get<std::string>();
  const auto index = entry.find("channel_index");
  if (index != entry.end() && index->is_number_unsigned()) {
    // Kept at full 64-bit width, so a huge index is not cut down to a small valid one here.
    // InputChannel decides whether it can be used.
    assignment.channel_index = index->get<std::uint64_t>();
  } else if (index != entry.end() && index->is_number_integer() && index->get<std::int64_t>() >= 0) {
    // A parsed non-negative number is stored as unsigned, but JSON built from signed integers is
    // not, so both forms are taken. Negative and fractional numbers leave the index unset.
    assignment.channel_index = static_cast<std::uint64_t>(index->get<std::int64_t>());
  }
  return assignment;
}

// Tests the range before narrowing. An index of 4294967296 would otherwise turn into channel 0 and
// route the wrong audio; here it gives nullopt, and the routing loops skip the assignment.
std::optional<std::int32_t> NmosChannelMapManager::Assignment::InputChannel() const {
  if (!channel_index || *channel_index > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
  return static_cast<std::int32_t>(*channel_index);
}

// The size is that of the compact text. Adding and removing a record must both count with this
// function, or pending_bytes_ drifts from what is really waiting. Invalid UTF-8 is replaced,
// because dump would otherwise throw.
std::size_t PendingRecordBytes(const nlohmann::json& record) {
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

NmosChannelMapManager::NmosChannelMapManager(std::shared_ptr<OutboundStreamManager> outbound,
                                             std::shared_ptr<InboundStreamManager> inbound,
                                             std::shared_ptr<NmosIdStore> ids)
    : NmosChannelMapManager(Engine{}, std::move(ids)) {
  engine_.streams = CatalogOf(outbound, inbound);
  // Without an outbound manager route and routed stay empty; RouteMissingCrosspoints tests for
  // that.
  if (!outbound) return;
  // The lambdas hold the shared pointer by value, which keeps the outbound manager alive as long
  // as engine_ holds them.
  engine_.route = [outbound](bool add, const AudioChannelKey& source, const AudioChannelKey& destination,
                             const Orvex::StreamActivator& tag) {
    return add ? outbound->AddChannelToOutboundStream(source, destination, 0.0F, tag, true)
               : outbound->RemoveChannelFromOutboundStream(source, destination, tag, true);
  };
  engine_.routed = [outbound](const AudioChannelKey& source, const AudioChannelKey& destination) {
    const std::shared_ptr<OutboundStream> stream = outbound->GetOutboundStream(EntityKeySession(destination.key));
    if (!stream || destination.channel_index < 0) return false;
    const auto tags = stream->get_audio_activators();
    if (static_cast<std::size_t>(destination.channel_index) >= tags.size()) return false;
    const auto held = tags[static_cast<std::size_t>(destination.channel_index)].find(source);
    if (held == tags[static_cast<std::size_t>(destination.channel_index)].end()) return false;
    // A source that is on the channel only through activators of other types counts as not routed,
    // so the map still adds its own.
    for (const auto& tag : held->second)
      if (tag.type == kEntityTypeNmos) return true;
    return false;
  };
}

// The last activation is neither saved nor loaded here, so after a restart the default one is
// shown even when a stored map is active.
NmosChannelMapManager::NmosChannelMapManager(Engine engine, std::shared_ptr<NmosIdStore> ids)
    : engine_(std::move(engine)), ids_(std::move(ids)), active_activation_(DefaultActivation()) {}

void NmosChannelMapManager::Initialize() { InitializeAt(OrvexCoreUtilities::getOrvexFilePath(kChannelMapFileName)); }

void NmosChannelMapManager::InitializeAt(std::string path) {
  file_path_ = std::move(path);
  Load();
}

void NmosChannelMapManager::SetOnActivated(std::function<void()> callback) { on_activated_ = std::move(callback); }

// Const, yet it may create ids in the id store for streams seen for the first time. The result is
// keyed by sender id and is empty without a stream source or id store.
std::map<std::string, NmosChannelMapManager::OutputInfo> NmosChannelMapManager::EnumerateOutputs() const {
  std::map<std::string, OutputInfo> outputs;
  if (!engine_.streams || !ids_) return outputs;
  // The ids this pass makes are written once, before the caller uses any.
  NmosIdStore::Batch id_batch(*ids_);
  for (const OutboundStreamView& stream : engine_.streams().outbound) {
    if (!IsLinearPcm(stream.payload_format) || stream.has_avb_destination || stream.infrastructure) continue;
    const SenderIds ids = ids_->GetOrCreateSenderIds(stream.session_id);
    // Without an id the output could not be addressed, and several such streams would collide
    // under the key "".
    if (ids.sender_id.empty()) continue;
    outputs[ids.sender_id] = {stream.session_id, ids.source_id,
                              stream.name.empty() ? "Output " + std::to_string(stream.session_id) : stream.name,
                              stream.channels};
  }
  return outputs;
}

// Works as EnumerateOutputs does, but under receiver ids and with its own stream filter.
std::map<std::string, NmosChannelMapManager::InputInfo> NmosChannelMapManager::EnumerateInputs() const {
  std::map<std::string, InputInfo> inputs;
  if (!engine_.streams || !ids_) return inputs;
  // The ids this pass makes are written once, before the caller uses any.
  NmosIdStore::Batch id_batch(*ids_);
  for (const InboundStreamView& stream : engine_.streams().inbound) {
    if (!IsLinearPcm(stream.payload_format) || stream.avb) continue;
    const std::string id = ids_->GetOrCreateReceiverIds(stream.session_id);
    if (id.empty()) continue;
    inputs[id] = {stream.session_id,
                  stream.name.empty() ? "Input " + std::to_string(stream.session_id) : stream.name,
                  stream.channels};
  }
  return inputs;
}

nlohmann::json NmosChannelMapManager::BuildIo() const {
  const auto inputs = EnumerateInputs();
  const auto outputs = EnumerateOutputs();
  // Filled completely before the outputs loop, since each output gets a copy of it. With inputs a
  // and b, every output lists ["a", "b", null].
  nlohmann::json routable = nlohmann::json::array();
  nlohmann::json io = {{"inputs", nlohmann::json::object()}, {"outputs", nlohmann::json::object()}};
  for (const auto& [id, input] : inputs) {
    routable.push_back(id);
    io["inputs"][id] = {{"properties", {{"name", input.name}, {"description", ""}}},
                        {"parent", {{"type", "receiver"}, {"id", id}}},
                        {"channels", Channels(input.channel_count)},
                        {"caps", {{"reordering", true}, {"block_size", 1}}}};
  }
  // A channel may be left unrouted (it carries silence), so every output
  // lists null among its routable inputs.
  routable.push_back(nullptr);
  for (const auto& [id, output] : outputs) {
    io["outputs"][id] = {{"properties", {{"name", output.name}, {"description", ""}}},
                         {"source_id", TextOrNull(output.source_id)},
                         {"channels", Channels(output.channel_count)},
                         {"caps", {{"routable_inputs", routable}}}};
  }
  return io;
}

nlohmann::json NmosChannelMapManager::ActiveMapForOutput(const std::string& output_id) const {
  // Done before mutex_ is taken, so listing streams and creating ids do not happen under the lock.
  const auto outputs = EnumerateOutputs();
  const auto output = outputs.find(output_id);
  if (output == outputs.end()) return nlohmann::json::object();
  nlohmann::json map = nlohmann::json::object();
  std::shared_lock hold(mutex_);
  const auto entry = active_map_.find(output_id);
  // The running stream's channel count decides what is shown, not the stored entry. With 2
  // channels and assignments stored for 0 and 5, the result has "0" as stored and "1" as null; 5
  // stays in active_map_ unseen.
  for (std::int32_t i = 0; i < output->second.channel_count; ++i) {
    Assignment assignment;
    if (entry != active_map_.end()) {
      const auto found = entry->second.find(i);
      if (found != entry->second.end()) assignment = found->second;
    }
    map[std::to_string(i)] = AssignmentJson(assignment);
  }
  return map;
}

nlohmann::json NmosChannelMapManager::BuildActiveMap() const {
  nlohmann::json map = nlohmann::json::object();
  // ActiveMapForOutput takes mutex_ itself, so callers must not hold it.
  for (const auto& [id, output] : EnumerateOutputs()) map[id] = ActiveMapForOutput(id);
  return map;
}

// Returns false without a path, after an unreadable load or when the write fails. Only a failed
// write fills error_out, so a caller can get false with the text untouched. Must be called without
// mutex_ held.
bool NmosChannelMapManager::Save(std::string* error_out) const {
  if (file_path_.empty()) return false;
  if (unreadable_) {
    LOG(ERROR) << "NMOS channel map not saved: " << file_path_ << " could not be read at start, so it is not written over";
    return false;
  }
  // Taken before the state is copied, so saves reach the disk in the order of their copies.
  // Otherwise a slower save could put an older map over a newer one.
  std::lock_guard saving(save_lock_);
  nlohmann::json document = nlohmann::json::object();
  {
    // One hold covers the map and the waiting activations, so the file never mixes two states. It
    // ends before the disk write, which would otherwise block activations.
    std::shared_lock hold(mutex_);
    for (const auto& [output, channels] : active_map_) {
      nlohmann::json entries = nlohmann::json::object();
      for (const auto& [channel, assignment] : channels) entries[std::to_string(channel)] = AssignmentJson(assignment);
      document[output] = std::move(entries);
    }
    if (!pending_.empty()) {
      nlohmann::json waiting = nlohmann::json::object();
      for (const auto& [id, record] : pending_) waiting[id] = record;
      // Stands beside the output ids at the top level, which is why ReadActiveMap has to skip this
      // key.
      document[kPendingKey] = std::move(waiting);
    }
  }
  const std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string error;
  if (!StoredFile::write(file_path_, text, false, StoredFile::FileAccess::Default, &error)) {
    if (error.empty()) error = "it could not be written";
    // Only the file name goes into the message, not its full path.
    error = std::filesystem::path(file_path_).filename().string() + ": " + error;
    if (error_out) *error_out = error;
    else LOG(ERROR) << "NMOS channel map not saved: " << error;
    return false;
  }
  return true;
}

// Returns empty text on success, otherwise the reason. Entries read before a fault stay in map,
// and Load relies on that. For {"a": {"0": {}}, "b": 5} output a is kept and the result says that
// output b is not an object.
std::string NmosChannelMapManager::ReadActiveMap(std::string_view text, ActiveMap& map) {
  try {
    const nlohmann::json document = nlohmann::json::parse(text);
    const auto members = [](const nlohmann::json& value, const char* what) {
      // Null and an empty array both count as having no members and are not faults. Anything else
      // that is not an object throws.
      if (value.is_null() || (value.is_array() && value.empty())) return false;
      if (!value.is_object()) throw std::runtime_error(std::string(what) + " is not an object");
      return true;
    };
    if (members(document, "the document")) {
      for (const auto& [output, channels] : document.items()) {
        if (output == kPendingKey) continue;
        if (!members(channels, ("output " + output).c_str())) continue;
        for (const auto& [key, entry] : channels.items()) {
          std::int32_t channel = 0;
          try {
            channel = ReadChannelKey(key);
          } catch (const std::exception&) {
            // Replaces the bare conversion error with one that names the key and its output; the
            // outer catch turns it into the returned text.
            throw std::runtime_error("channel key \"" + key + "\" of output " + output + " is not a channel from 0 to " +
                                     std::to_string(kMaxStreamChannels - 1));
          }
          map[output][channel] = ReadAssignment(entry);
        }
      }
    }
  } catch (const std::exception& error) {
    return std::string("cannot be read: ") + error.what();
  }
  return {};
}

void NmosChannelMapManager::Load() {
  if (file_path_.empty()) return;
  // This pass only judges the text, so it reads into a scratch map. active_map_ is filled further
  // down, once the outcome is known and the lock is held.
  const StoredFile::Read stored = StoredFile::read(file_path_, [](std::string_view text) {
    ActiveMap map;
    return ReadActiveMap(text, map);
  });
  RaiseStoredFileCondition(stored, kStoredMapCondition, SystemEventManager::Category::kStreams,
                           "The NMOS channel map file",
                           stored.outcome == StoredFile::Outcome::kRefused
                               ? "The maps read before the fault are kept; the other outputs start unmapped"
                               : std::string());
  // Held to the end, because ReadPendingHeld changes guarded state without locking.
  std::unique_lock hold(mutex_);
  active_map_.clear();
  if (stored.outcome == StoredFile::Outcome::kRefused) LOG(ERROR) << "NMOS channel map load failed: " << stored.damage;
  // Written over, every output's stored map would be lost for good.
  unreadable_ = stored.outcome == StoredFile::Outcome::kUnreadable;
  RaiseUnreadableStoredFileCondition(stored, kStoredMapCondition, SystemEventManager::Category::kStreams,
                                     "The NMOS channel map file", "the maps activated now last until the engine stops");
  // Of a refused file, what can be read before the fault is taken.
  if (stored.outcome == StoredFile::Outcome::kMissing || stored.outcome == StoredFile::Outcome::kUnreadable) return;
  // The returned reason can be ignored: for a refused file the damage has been logged above.
  ReadActiveMap(stored.content, active_map_);
  ReadPendingHeld(stored.content);
  if (stored.outcome != StoredFile::Outcome::kRefused) LOG(INFO) << "NMOS channel map loaded from " << file_path_;
}

// The caller must hold mutex_ exclusively. Replaces the waiting activations with those in the
// text, drops each record that fails a check with a warning, and activates nothing itself.
void NmosChannelMapManager::ReadPendingHeld(std::string_view text) {
  pending_.clear();
  pending_bytes_ = 0;
  held_.clear();
  // Parses without exceptions: text that is not valid JSON gives a discarded value, which is no
  // object, so nothing waits after such a file.
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object()) return;
  const auto waiting = document.find(kPendingKey);
  if (waiting == document.end() || !waiting->is_object()) return;
  std::set<std::string> locked;
  std::size_t without_outputs = 0;
  for (const auto& [id, record] : waiting->items()) {
    std::string refused;
    const auto activation = record.is_object() ? record.find("activation") : record.end();
    const auto action = record.is_object() ? record.find("action") : record.end();
    long long due = 0;
    // The object test comes first because the iterators of a non-object record are mere
    // placeholders. Exactly two members are required, so an extra one also refuses the record.
    if (!record.is_object() || record.size() != 2 || activation == record.end() || action == record.end()) {
      refused = "it is not an activation and an action";
    } else if (!IsScheduled(*activation) || !activation->contains("activation_time") ||
               !(*activation)["activation_time"].is_string() ||
               !ParseTaiTimestamp((*activation)["activation_time"].get<std::string>(), due)) {
      refused = "it is no scheduled activation with its due time";
    } else if (!action->is_object()) {
      refused = "its action is not an object";
    } else if (action->empty() && without_outputs >= kMaxPendingWithoutOutputs) {
      refused = std::to_string(kMaxPendingWithoutOutputs) + " activations that name no output wait already";
    } else if (pending_bytes_ + PendingRecordBytes(record) > kMaxPendingRecordBytes) {
      refused = "the waiting activations would exceed " + std::to_string(kMaxPendingRecordBytes) + " bytes";
    } else {
      for (const auto& [output, channels] : action->items())
        if (locked.contains(output)) refused = "output " + output + " is locked by another waiting activation";
    }
    if (!refused.empty()) {
      LOG(WARNING) << "NMOS channel map: the waiting activation " << EscapeForLog(id) << " of " << file_path_
                   << " is dropped: " << refused;
      continue;
    }
    // Outputs are locked only once the record is accepted, so a dropped record can't keep a later
    // one out.
    for (const auto& [output, channels] : action->items()) locked.insert(output);
    if (action->empty()) ++without_outputs;
    pending_bytes_ += PendingRecordBytes(record);
    pending_[id] = record;
    // Marks the record as restored from the file. The mark goes when StreamsLookedAt clears them
    // all or when the activation is removed.
    held_.insert(id);
  }
  if (!pending_.empty())
    LOG(INFO) << "NMOS channel map: " << pending_.size() << " scheduled activation(s) waiting again from " << file_path_;
}

void NmosChannelMapManager::StreamsLookedAt() {
  {
    std::unique_lock hold(mutex_);
    // With nothing held, the call ends without notifying, so repeated calls do not call
    // on_scheduled_ again.
    if (held_.empty()) return;
    held_.clear();
  }
  // Called after the lock is released, so the callback may use methods that take mutex_.
  if (on_scheduled_) on_scheduled_();
}

// Routes every stored assignment that resolves to sessions, without asking whether it is already
// in place or its streams run. RouteMissingCrosspoints is the selective counterpart.
void NmosChannelMapManager::ReapplyActiveMap() {
  {
    std::unique_lock hold(mutex_);
    if (ids_) {
      for (const auto& [output, channels] : active_map_) {
        std::uint32_t output_session = 0;
        // An output without a known session is passed over, but its assignments stay in
        // active_map_ for a later pass.
        if (!ids_->FindSenderSession(output, output_session)) continue;
        for (const auto& [channel, assignment] : channels) {
          std::uint64_t input_session = 0;
          const auto input_channel = assignment.InputChannel();
          if (assignment.input.empty() || !input_channel || !ids_->FindReceiverSession(assignment.input, input_session))
            continue;
          // Runs with mutex_ held, so RouteCrosspoint must not lock it again.
          RouteCrosspoint(output_session, channel, input_session, *input_channel);
        }
      }
    }
  }
  LOG(INFO) << "NMOS channel map re-applied to engine";
}

// Adds only the crosspoints that both running streams can carry and that the engine does not
// already hold for this map. Returns true if at least one was newly routed.
bool NmosChannelMapManager::RouteMissingCrosspoints() {
  if (!engine_.streams || !engine_.routed || !ids_) return false;
  // Channel counts of the running streams, by session.
  std::map<std::uint32_t, std::int32_t> outputs;
  std::map<std::uint64_t, std::int32_t> inputs;
  const StreamViews streams = engine_.streams();
  for (const auto& stream : streams.outbound) outputs[stream.session_id] = stream.channels;
  for (const auto& stream : streams.inbound) inputs[stream.session_id] = stream.channels;
  bool routed = false;
  {
    std::unique_lock hold(mutex_);
    for (const auto& [output, channels] : active_map_) {
      std::uint32_t output_session = 0;
      if (!ids_->FindSenderSession(output, output_session)) continue;
      const auto out = outputs.find(output_session);
      if (out == outputs.end()) continue;
      for (const auto& [channel, assignment] : channels) {
        std::uint64_t input_session = 0;
        const auto input_channel = assignment.InputChannel();
        // Assignments beyond the stream's present width are skipped, not deleted. With 2 output
        // channels a stored channel 5 waits until the stream is wide enough.
        if (assignment.input.empty() || !input_channel || channel < 0 || channel >= out->second ||
            !ids_->FindReceiverSession(assignment.input, input_session))
          continue;
        const auto in = inputs.find(input_session);
        // Channels count from 0, so an input with 2 channels accepts indexes 0 and 1.
        if (in == inputs.end() || *input_channel >= in->second) continue;
        const AudioChannelKey source{MakeEntityKey(static_cast<std::uint32_t>(input_session), kEntityTypeInboundChannel),
                                     *input_channel};
        const AudioChannelKey destination{MakeEntityKey(output_session, kEntityTypeOutboundChannel), channel};
        if (engine_.routed(source, destination)) continue;
        // The call must stand left of the "or". The other way round, the first success would
        // short-circuit the rest and leave later crosspoints unrouted.
        routed = RouteCrosspoint(output_session, channel, input_session, *input_channel) || routed;
      }
    }
  }
  if (routed) LOG(INFO) << "NMOS channel map re-applied to engine";
  return routed;
}

NmosChannelMapManager::ActiveMap NmosChannelMapManager::ActiveMapCopy() const {
  std::shared_lock hold(mutex_);
  return active_map_;
}

nlohmann::json NmosChannelMapManager::ActiveActivation() const {
  std::shared_lock hold(mutex_);
  return active_activation_;
}

// Returns a copy, so callers can search and iterate without holding the lock.
std::map<std::string, nlohmann::json> NmosChannelMapManager::PendingActivations() const {
  std::shared_lock hold(mutex_);
  return pending_;
}

bool NmosChannelMapManager::RemovePendingActivation(const std::string& id) {
  {
    std::unique_lock hold(mutex_);
    const auto found = pending_.find(id);
    if (found == pending_.end()) return false;
    // The size is subtracted while the record still exists, using the same measure that
    // ReadPendingHeld added.
    pending_bytes_ -= PendingRecordBytes(found->second);
    pending_.erase(found);
    // The id is read after the erase, so callers must pass their own string and not a reference to
    // the map's key.
    held_.erase(id);
  }
  // Requested after the lock is released, since Save takes mutex_ itself. Without a save, the
  // removed activation would return from the file at the next start.
  saver_.Request();
  return true;
}

}  // namespace nmos
