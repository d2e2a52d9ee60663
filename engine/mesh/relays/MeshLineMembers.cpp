/*
 * Holds the member lists that other cores stream over gRPC, stored by core and local line. Tick
 * decides which calls should exist, PullLoop carries one of them and passes each message to Store,
 * and Remote reads the lists. One mutex guards the lists and no hook is called while it is held,
 * so a hook may read them back. The current instance and the local source are process-wide and
 * have a mutex each.
 */
#include "mesh/relays/MeshLineMembers.h"

#include <grpcpp/grpcpp.h>

#include <tuple>

#include "mesh/MeshIdentity.h"
#include "mesh/relays/MeshTranscripts.h"
#include "logging/Log.h"
#include "mesh_state.pb.h"
#include "partyline.grpc.pb.h"
#include "logging/WiringReport.h"

namespace {

std::mutex current_mutex;
std::shared_ptr<MeshLineMembers> current;
std::mutex source_mutex;
MeshLineMembers::Source local_source;

// What a change of the list is judged by: who sits on which slot.
auto SlotTuple(const audio_worker::MeshLineMember& member) {
  // An absent part or channel becomes -1, which keeps it apart from part or channel 0. Names are
  // left out, so a renamed member alone is no change.
  return std::make_tuple(member.member_key(), member.user_id(),
                         member.has_part() ? static_cast<std::int64_t>(member.part()) : -1,
                         member.has_channel() ? static_cast<std::int64_t>(member.channel()) : -1);
}

// Compares position by position, so the same members in another order count as a change.
bool SameSlots(const MeshLineMembers::Members& a, const MeshLineMembers::Members& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (SlotTuple(a[i]) != SlotTuple(b[i])) return false;
  return true;
}

}  // namespace

MeshLineMembers::MeshLineMembers(Hooks hooks, std::chrono::milliseconds period, std::chrono::milliseconds silence)
    : hooks_(std::move(hooks)), silence_(silence), pulls_("MeshLineMembers", period) {
  // Started in the body, once every field is set, because Tick uses them.
  pulls_.Start([this] { Tick(); });
}

MeshLineMembers::~MeshLineMembers() {
  // Comes before the clearing, as a pull still at work could store a list again.
  pulls_.Stop();
  std::lock_guard hold(members_mutex_);
  stored_.clear();
}

void MeshLineMembers::SetCurrent(std::shared_ptr<MeshLineMembers> instance) {
  std::lock_guard hold(current_mutex);
  current = std::move(instance);
}

// The caller gets shared ownership, so the instance stays alive for it even when SetCurrent
// replaces it meanwhile.
std::shared_ptr<MeshLineMembers> MeshLineMembers::Current() {
  std::lock_guard hold(current_mutex);
  return current;
}

void MeshLineMembers::SetLocalSource(Source source) {
  std::lock_guard hold(source_mutex);
  local_source = std::move(source);
}

MeshLineMembers::Members MeshLineMembers::LocalMembers(std::uint32_t line) {
  Source source;
  {
    // The source is copied under the lock and called outside it, so a slow source doesn't hold up
    // SetLocalSource.
    std::lock_guard hold(source_mutex);
    source = local_source;
  }
  return source ? source(line) : Members{};
}

MeshLineMembers::Members MeshLineMembers::Remote(std::uint32_t line) const {
  Members all;
  std::lock_guard hold(members_mutex_);
  // Keys order by core before line, so the lines of one number are scattered and the whole map is
  // walked.
  for (const auto& [key, members] : stored_)
    if (key.second == line) all.insert(all.end(), members.begin(), members.end());
  return all;
}

void MeshLineMembers::Store(std::int32_t core, std::uint32_t line, const audio_worker::PeerPartyLineMembers& message) {
  const std::string name = hooks_.core_name ? hooks_.core_name(core) : std::string();
  Members members(message.members().begin(), message.members().end());
  for (auto& member : members) {
    // The core id is that of the core called, whatever the message says. For the name, the mesh's
    // own comes first, then the one in the message, then a made-up one such as "Core 3".
    member.set_core_id(core);
    if (!name.empty()) {
      member.set_core_name(name);
    } else if (member.core_name().empty()) {
      member.set_core_name("Core " + std::to_string(core));
    }
  }
  bool differs = false;
  {
    std::lock_guard hold(members_mutex_);
    auto& stored = stored_[{core, line}];
    // A first list counts as no change only when it is empty.
    differs = !SameSlots(stored, members);
    // Stored even when the slots are the same, so that new names still reach Remote.
    stored = std::move(members);
  }
  // Told after the lock is released, since the hook may call Remote, which takes the same mutex.
  if (differs && hooks_.changed) hooks_.changed();
}

bool MeshLineMembers::Forget(const Key& key) {
  std::lock_guard hold(members_mutex_);
  return stored_.erase(key) > 0;
}

// Tells of a change only when a list was stored, so a call that fails again and again is reported
// once.
void MeshLineMembers::Drop(std::int32_t core, std::uint32_t line) {
  if (Forget({core, line}) && hooks_.changed) hooks_.changed();
}

void MeshLineMembers::Tick() {
  if (!hooks_.running || !hooks_.running() || !hooks_.mesh_state || !hooks_.core_id) {
    // Pulls stop before the lists are cleared, and the changed hook is not called for this.
    pulls_.StopPulls();
    std::lock_guard hold(members_mutex_);
    stored_.clear();
    return;
  }
  const std::int32_t self = hooks_.core_id();
  // Holding the pointer keeps the state alive for the whole pass, including the lambda below that
  // refers to it.
  const std::shared_ptr<const audio_worker::MeshState> held = hooks_.mesh_state();
  const audio_worker::MeshState& state = *held;
  const auto lines = hooks_.shared_lines ? hooks_.shared_lines() : std::map<std::uint32_t, std::string>{};
  // Core id 0 wants no pulls, so Keep is given an empty set.
  const auto wanted = self == 0 ? std::map<Key, std::string>{} : MeshTranscripts::WantedPulls(self, state, lines);
  pulls_.Keep(
      wanted, [&state](std::int32_t core) { return MeshIdentity::ActiveInstance(state, core); },
      [this](MeshPullSet::Pull& pull, std::int32_t core, std::uint32_t line, const std::string& uuid) {
        PullLoop(pull, core, line, uuid);
      },
      [this](const Key& key) {
        if (Forget(key) && hooks_.changed) hooks_.changed();
      });
  // The callback only logs; the list is removed by Drop in PullLoop once the call has ended.
  pulls_.CancelSilent(silence_, [this](const Key& key) {
    LOG(INFO) << "MeshLineMembers: core " << key.first << "'s members of line " << key.second << ": nothing heard for "
              << silence_.count() / 1000.0 << " s; its list goes and the core is called again";
  });
}

void MeshLineMembers::PullLoop(MeshPullSet::Pull& pull, std::int32_t core, std::uint32_t line,
                               const std::string& uuid) {
  const auto call = [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* context) {
    audio_worker::StreamPeerPartyLineMembersRequest request;
    request.set_line_uuid(uuid);
    const auto reader = audio_worker::PartyLineService::NewStub(channel)->StreamPeerPartyLineMembers(context, request);
    audio_worker::PeerPartyLineMembers message;
    while (reader->Read(&message)) {
      // Every message counts as a sign of life, even one that changes no slot.
      pull.Heard();
      Store(core, line, message);
    }
    return reader->Finish();
  };
  const std::string ended =
      "MeshLineMembers: core " + std::to_string(core) + "'s members of line " + std::to_string(line) + " ended: ";
  while (!pull.stopping()) {
    if (!pull.Once(hooks_.channel, core, call, ended)) return;
    // The list goes before the pause, so members of a core that can't be heard are not shown while
    // waiting to call again.
    Drop(core, line);
    if (!pull.stopping() && !pull.Pause()) return;
  }
}

std::vector<std::string> MeshLineMembers::Hooks::Unset() const {
  std::vector<std::string> unset = MeshPullSet::Mesh::Unset();
  for (std::string& name : orvex::WiringReport::Unset({{"core_name", bool(core_name)}, {"changed", bool(changed)}}))
    unset.push_back(std::move(name));
  return unset;
}
