#include "RpcServer/mesh/IntermeshMembership.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <grpcpp/channel.h>
#include <nlohmann/json.hpp>

#include "mesh/raft/RaftWorker.h"
#include "RpcServer/mesh/IntermeshDeviceProto.h"
#include "events/SystemEventManager.h"
#include "config/ConfigurationManager.h"
#include "config/Endpoint.h"
#include "config/IntrameshConfig.h"
#include "config/IpAddr.h"
#include "intermesh_configuration.grpc.pb.h"
#include "logging/Log.h"
#include "mesh_state.pb.h"

namespace {

constexpr char kNoteNewCluster[] = "This core now leads a cluster of its own";
constexpr char kNameNotStored[] =
    "this core's new device name could not be saved to intramesh.ini, so no device was added";

void Note(const std::string& title, const std::string& detail) {
  SystemEventManager::Instance().Note(SystemEventManager::Severity::kInfo, SystemEventManager::Category::kIntermesh,
                                      title, detail);
}

audio_worker::IntermeshDevice ToMessage(const std::string& name, const std::string& grpc_endpoint,
                                        const std::vector<IntermeshAudioConfigurationConfig>& configurations) {
  audio_worker::IntermeshDevice device;
  device.set_name(name);
  device.set_grpc_endpoint(grpc_endpoint);
  for (const auto& configuration : configurations)
    intermesh_proto::ToMessage(configuration, *device.add_audio_configurations());
  return device;
}

// A device's name as a log line or an answer shows it: one longer than a
// device name may be, cut to its first 64 bytes (at a character's start, so
// that the answer's text stays UTF-8) and "...".
std::string ShownName(const std::string& name) {
  if (name.size() <= orvex::IntrameshConfig::kDeviceNameMaxBytes) return name;
  std::size_t end = 64;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end) + "...";
}

// Asks the engine behind the channel to add the device: "accepted" (one
// SUCCESS), "refused" or the call's error.
std::string AskToAdd(const std::shared_ptr<grpc::Channel>& channel, const audio_worker::IntermeshDevice& device,
                     std::chrono::seconds deadline) {
  audio_worker::AddIntermeshDeviceRequest request;
  *request.add_devices() = device;
  audio_worker::AddIntermeshDeviceResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  const grpc::Status status =
      audio_worker::IntermeshConfigurationService::NewStub(channel)->AddIntermeshDevice(&context, request, &response);
  if (!status.ok()) return status.error_message();
  if (response.status_size() == 1 && response.status(0) == audio_worker::AUDIO_ACTION_STATUS_SUCCESS) return "accepted";
  return response.error().empty() ? "refused" : "refused: " + response.error();
}

// The devices that have joined: a device has joined once it votes, and one
// the configuration holds without a vote (its promotion gave up) stays
// waiting and is added again.
struct Joined {
  std::set<std::int32_t> ids;
  std::set<std::string> names;

  explicit Joined(const std::vector<RaftMember>& members) {
    for (const RaftMember& member : members) {
      if (!member.voter) continue;
      ids.insert(member.id);
      if (!member.name.empty()) names.insert(member.name);
    }
  }
  // The waiting device is one of them, by its Raft id or its name.
  bool Holds(const IntermeshDeviceConfig& device) const {
    return ids.contains(device.raft_server_id) || names.contains(device.name);
  }
};

}  // namespace

IntermeshMembership::IntermeshMembership(orvex::EngineConfigs configs, std::shared_ptr<RaftWorker> raft,
                                         std::shared_ptr<ConfigurationManager> configuration)
    : configs_(std::move(configs)), raft_(std::move(raft)), configuration_(std::move(configuration)) {}

IntermeshMembership::~IntermeshMembership() { Stop(); }

void IntermeshMembership::SetClock(Clock clock) {
  std::lock_guard hold(mutex_);
  clock_ = std::move(clock);
}

IntermeshMembership::SteadyTime IntermeshMembership::Now() const {
  Clock clock;
  {
    std::lock_guard hold(mutex_);
    clock = clock_;
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

std::int32_t IntermeshMembership::OwnId() const { return raft_ ? raft_->ServerId() : 0; }

std::string IntermeshMembership::OwnRaftEndpoint() const {
  const auto settings = configs_.intramesh.read();
  return settings->data.raft_endpoint ? settings->data.raft_endpoint->toString() : std::string();
}

void IntermeshMembership::Start() {
  std::unique_lock hold(mutex_);
  if (running_ || !raft_) return;
  pending_.clear();
  not_tried_.clear();
  if (configuration_) {
    const std::string self = SelfName();
    for (IntermeshDeviceConfig& device : configuration_->GetIntermeshDevices()) {
      // A stored add that describes no device (audio settings no device
      // could take, a name or endpoint longer than any) is not tried, nor one
      // an add refuses (no name or endpoint, this core's own name); the rest
      // of the list is.
      const std::string problem = device.name.empty()            ? "it has no name"
                                  : device.grpc_endpoint.empty() ? "it has no grpc_endpoint"
                                  : device.name == self          ? "it has this core's own name"
                                                                 : DeviceProblem(device);
      if (!problem.empty()) {
        LOG(ERROR) << "IntermeshMembership: the stored device " << ShownName(device.name) << " is not added: " << problem
                   << "; the stored configuration keeps it";
        not_tried_.push_back(std::move(device));
        continue;
      }
      // A stored Raft id is proposed without a look-up, so only with an
      // endpoint another core can reach; otherwise both are learned again.
      if (device.raft_server_id > 0 && !RaftEndpointProblem(device.raft_endpoint).empty()) {
        LOG(WARNING) << "IntermeshMembership: the stored device " << ShownName(device.name)
                     << " is looked up again: " << RaftEndpointProblem(device.raft_endpoint);
        device.raft_server_id = 0;
        device.raft_endpoint.clear();
      }
      if (const std::string refusal = WaitingRefusalLocked(device.name); !refusal.empty()) {
        LOG(ERROR) << "IntermeshMembership: the stored device " << ShownName(device.name) << " is not added: " << refusal
                   << "; the stored configuration keeps it";
        not_tried_.push_back(std::move(device));
        continue;
      }
      pending_.push_back({std::move(device), SteadyTime{}});
    }
  }
  running_ = true;
  std::string refused;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& error) {
    running_ = false;
    refused = error.what();
  }
  const bool was_refused = std::exchange(thread_refused_, !refused.empty());
  hold.unlock();
  if (refused.empty()) {
    // Its passes clear the condition with the other "intermesh/" ones.
    if (was_refused) LOG(INFO) << "IntermeshMembership: started";
    return;
  }
  const std::string text = "The host refused the Intermesh membership a thread (" + refused +
                           "): devices waiting are not added and members not watched. Raise the engine's task "
                           "limit; the next AddIntermeshDevice, RemoveIntermeshDevice or ResetIntermeshMembership "
                           "starts it again";
  LOG(ERROR) << "IntermeshMembership: not started: " << text;
  SystemEventManager::Instance().Raise(kThreadCondition, SystemEventManager::Severity::kAlarm,
                                       SystemEventManager::Category::kIntermesh,
                                       "The Intermesh membership is not running", text);
}

void IntermeshMembership::StartIfRefused() {
  bool refused = false;
  {
    std::lock_guard hold(mutex_);
    refused = thread_refused_ && !running_;
  }
  if (refused) Start();
}

void IntermeshMembership::Stop() {
  std::thread thread;
  {
    std::lock_guard hold(mutex_);
    if (!running_) return;
    running_ = false;
    thread = std::move(thread_);
  }
  changed_.notify_all();
  if (thread.joinable()) thread.join();
}

void IntermeshMembership::Run() {
  std::unique_lock hold(mutex_);
  while (running_) {
    hold.unlock();
    try {
      Tick();
    } catch (const std::exception& error) {
      LOG(ERROR) << "IntermeshMembership: " << error.what();
    }
    hold.lock();
    // Signals for other waiters do not shorten the pause; only Stop does.
    const auto until = std::chrono::steady_clock::now() + kTickPause;
    changed_.wait_until(hold, until, [&] { return !running_ || std::chrono::steady_clock::now() >= until; });
  }
}

void IntermeshMembership::Tick() {
  if (!raft_) return;
  if (raft_->removed()) {
    const std::size_t before = raft_->GetMembers().size();
    raft_->ResetToSingleNode();
    {
      std::lock_guard hold(mutex_);
      alone_after_ = std::max<std::size_t>(before, 2);
      pending_.clear();
      not_tried_.clear();
      removals_.clear();
      adding_id_ = 0;
      SavePendingLocked();
    }
    Note("Removed from the Intermesh cluster", kNoteNewCluster);
  }
  if (raft_->IsRunning()) {
    // The leader writes its own record each tick. A follower's changed
    // record (a moved rpc_port) that the leader did not take at once, for
    // want of a leader or in a slow round, is sent again until this core's
    // applied state holds it: otherwise the other cores would keep the old
    // port until this core leads. So is one this core handed its own loop
    // while it led, when it lost its term before the commit.
    if (const std::string held = HeldName(); !held.empty() && held_back_name_ != SelfName()) {
      held_back_name_ = SelfName();
      LOG(ERROR) << "IntermeshMembership: device_name '" << held_back_name_
                 << "' is the name of another device of this core's mesh; the other cores keep calling this core '"
                 << held << "' until it has a name of its own";
    }
    if (raft_->IsLeader()) {
      raft_->UpdateAux(OwnId(), SelfAux());
    } else if (own_record_pending_.load() && raft_->GetLeaderId() != 0 && Now() >= next_own_record_) {
      if (!PublishSelf()) next_own_record_ = Now() + kRetryOwnRecord;
    }
    if (own_record_pending_.load() && raft_->HoldsAux(OwnId(), SelfAux())) own_record_pending_.store(false);
    TryRemovals();
    TryAdds();
    WatchNewRun();
    Probe();
    CheckRemovedWhileAway();
    RaiseEvents();
  } else {
    SystemEventManager::Instance().ClearAllExcept("intermesh/", {});
  }
  UpdateSnapshot();
}

void IntermeshMembership::SavePendingLocked() {
  if (!configuration_) return;
  std::vector<IntermeshDeviceConfig> list;
  list.reserve(pending_.size());
  for (const Pending& entry : pending_) list.push_back(entry.device);
  list.insert(list.end(), not_tried_.begin(), not_tried_.end());
  configuration_->SaveIntermeshDeviceConfigs(list);
  if (!configuration_->WriteConfiguration())
    LOG(WARNING) << "IntermeshMembership: failed to save the devices waiting to be added";
}

std::string IntermeshMembership::WaitingRefusalLocked(const std::string& name) const {
  if (pending_.size() < kMostWaiting ||
      std::any_of(pending_.begin(), pending_.end(), [&](const Pending& entry) { return entry.device.name == name; }))
    return {};
  return std::to_string(kMostWaiting) +
         " devices are waiting to be added already, the most a core keeps; remove one (RemoveIntermeshDevice) or let "
         "them join first";
}

std::string IntermeshMembership::QueueLocked(const IntermeshDeviceConfig& device, SteadyTime next_try) {
  if (std::string refusal = WaitingRefusalLocked(device.name); !refusal.empty()) return refusal;
  // An add of the name replaces a stored device that was not tried.
  std::erase_if(not_tried_, [&](const IntermeshDeviceConfig& kept) { return kept.name == device.name; });
  const auto found =
      std::find_if(pending_.begin(), pending_.end(), [&](const Pending& entry) { return entry.device.name == device.name; });
  if (found != pending_.end()) {
    *found = {device, next_try};
  } else {
    pending_.push_back({device, next_try});
  }
  SavePendingLocked();
  return {};
}

bool IntermeshMembership::AskToBeAdded(const IntermeshDeviceConfig& device, std::string* error) {
  const std::string outcome = AskToAdd(PeerChannel(device.grpc_endpoint),
                                       ToMessage(SelfName(), SelfGrpcEndpoint(), device.audio_configurations), kAddDeadline);
  LOG(INFO) << "IntermeshMembership: asked " << device.name << " (" << device.grpc_endpoint
            << "), already in a cluster, to add this core: " << outcome;
  if (outcome == "accepted") return true;
  if (error != nullptr && error->empty())
    *error = "device " + ShownName(device.name) + ", already in a cluster, was asked to add this core: " + outcome;
  return false;
}

bool IntermeshMembership::HandToLeader(const RaftMember& leader, const IntermeshDeviceConfig& device) {
  if (leader.grpc_endpoint.empty()) return false;
  const std::string outcome = AskToAdd(PeerChannel(leader.grpc_endpoint),
                                       ToMessage(device.name, device.grpc_endpoint, device.audio_configurations), kAddDeadline);
  LOG(INFO) << "IntermeshMembership: handed " << device.name << " to the leader " << leader.name << " to add: "
            << outcome;
  return outcome == "accepted";
}

bool IntermeshMembership::Resolve(IntermeshDeviceConfig& device, const Identity& identity) {
  const std::int32_t own = OwnId();
  const std::string id_conflict = "intermesh/" + device.name + "/id-conflict";
  const std::string merge_conflict = "intermesh/" + device.name + "/merge-conflict";
  if (identity.raft_server_id == own) {
    const std::string text = device.name + " (" + device.grpc_endpoint + ") has this core's raft_server_id " +
                             std::to_string(own) + "; give one of them a new id in its ini";
    const std::string title = "Intermesh device has this core's Raft id";
    SystemEventManager::Instance().Raise(id_conflict, SystemEventManager::Severity::kAlarm,
                                         SystemEventManager::Category::kIntermesh, title, text);
    std::lock_guard hold(mutex_);
    problems_[id_conflict] = {title, text};
    return false;
  }
  device.raft_server_id = identity.raft_server_id;
  device.raft_endpoint = identity.raft_endpoint;
  device.witness = identity.witness;
  const bool counts_us =
      std::find(identity.member_ids.begin(), identity.member_ids.end(), own) != identity.member_ids.end();
  if (identity.member_ids.size() >= 2 && raft_->GetMembers().size() >= 2 && !counts_us) {
    const std::string text = device.name + " is in another Intermesh cluster of " +
                             std::to_string(identity.member_ids.size()) + " cores; remove it from that cluster first";
    const std::string title = "Two Intermesh clusters can't be merged";
    SystemEventManager::Instance().Raise(merge_conflict, SystemEventManager::Severity::kAlarm,
                                         SystemEventManager::Category::kIntermesh, title, text);
    std::lock_guard hold(mutex_);
    problems_[merge_conflict] = {title, text};
    return false;
  }
  // Neither conflict holds any longer (the device took a new id, or left the
  // other cluster as the condition asked): both go at the next pass, so an
  // add that now goes ahead is not shown refused.
  std::lock_guard hold(mutex_);
  problems_.erase(id_conflict);
  problems_.erase(merge_conflict);
  return true;
}

std::vector<int> IntermeshMembership::Add(const std::vector<IntermeshDeviceConfig>& devices,
                                          const std::string& local_device_name, std::string* error) {
  StartIfRefused();
  std::vector<int> outcomes(devices.size(), 1);
  if (!raft_ || !raft_->IsRunning()) {
    if (error != nullptr) *error = "the Intermesh is not running on this core";
    return outcomes;
  }
  if (const std::string refusal = CertificateRefusal(); !refusal.empty()) {
    LOG(ERROR) << "IntermeshMembership: no device added: " << refusal;
    SystemEventManager::Instance().Raise(kCertificateCondition, SystemEventManager::Severity::kAlarm,
                                         SystemEventManager::Category::kIntermesh,
                                         "This core's certificate names no core", refusal);
    if (error != nullptr) *error = refusal;
    return outcomes;
  }
  // Every core this one adds, or asks to take it in, is told its Raft
  // endpoint and dials it: one that reaches no other core (0.0.0.0) would
  // leave every device waiting for good, refused by the device.
  if (std::string own_endpoint = OwnRaftEndpoint(); !RaftEndpointProblem(own_endpoint).empty()) {
    const std::string refusal = "this core's intramesh raft_endpoint " + own_endpoint +
                                " is no address another core can reach (0.0.0.0 or :: stands for every address of "
                                "this core); set it to this core's own address";
    LOG(ERROR) << "IntermeshMembership: no device added: " << refusal;
    if (error != nullptr) *error = refusal;
    return outcomes;
  }
  // The name this engine is to go by is stored as SetIntermeshSettings stores
  // it, and judged the same way: a new one the file would read back otherwise
  // is refused with the whole add, before anything changes; the name it goes
  // by already is taken as it is.
  if (const std::string problem = local_device_name.empty() || local_device_name == SelfName()
                                      ? std::string()
                                      : orvex::IntrameshConfig::DeviceNameProblem(local_device_name);
      !problem.empty()) {
    LOG(ERROR) << "IntermeshMembership: no device added: " << problem;
    if (error != nullptr) *error = problem;
    return outcomes;
  }
  if (const std::string taken = local_device_name.empty() ? std::string() : NameTaken(local_device_name);
      !taken.empty()) {
    LOG(ERROR) << "IntermeshMembership: no device added: " << taken;
    if (error != nullptr) *error = taken;
    return outcomes;
  }
  if (!local_device_name.empty() && local_device_name != SelfName()) {
    // A name that is not stored would be gone at the next start, while the
    // devices added under it stay: the name is put back and nothing is added.
    bool saved = false;
    {
      auto settings = configs_.intramesh.write();
      std::string before = std::move(settings->data.device_name);
      settings->data.device_name = local_device_name;
      saved = settings->save();
      if (!saved) settings->data.device_name = std::move(before);
    }
    if (!saved) {
      LOG(ERROR) << "IntermeshMembership: no device added: " << kNameNotStored;
      if (error != nullptr) *error = kNameNotStored;
      return outcomes;
    }
    if (raft_->IsRunning()) raft_->UpdateAux(OwnId(), SelfAux());
  }
  const std::int32_t own = OwnId();
  // Refuses the device, the first refusal of the add taking error.
  const auto refuse = [&](const IntermeshDeviceConfig& device, const std::string& problem) {
    const std::string name = ShownName(device.name);
    LOG(WARNING) << "IntermeshMembership: device " << name << " refused: " << problem;
    if (error != nullptr && error->empty()) *error = "device " + name + ": " + problem;
  };
  // The devices are looked up together first: one at a time, an add of many
  // that do not answer held its caller one look-up's deadline per device.
  const std::map<std::string, std::optional<Identity>> looked_up = LookUpAll(AddLookUps(devices));
  const auto identity_at = [&](const std::string& endpoint) {
    const auto found = looked_up.find(endpoint);
    return found != looked_up.end() ? found->second : LookUp(endpoint);
  };
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const IntermeshDeviceConfig& device = devices[i];
    // Each refused with why: these once answered FAIL with no word in the
    // answer or the log.
    if (device.name.empty()) {
      LOG(WARNING) << "IntermeshMembership: a device without a name refused";
      if (error != nullptr && error->empty()) *error = "a device has no name; devices are found by their names";
      continue;
    }
    if (device.grpc_endpoint.empty()) {
      refuse(device, "it has no grpc_endpoint, the address and port where its API answers");
      continue;
    }
    if (i >= kMostWaiting) {
      refuse(device, "an add names at most " + std::to_string(kMostWaiting) + " devices");
      continue;
    }
    if (const std::string problem = DeviceProblem(device); !problem.empty()) {
      const std::string name = ShownName(device.name);
      LOG(WARNING) << "IntermeshMembership: device " << name << " refused: " << problem;
      if (error != nullptr && error->empty()) *error = "device " + name + ": " + problem;
      continue;
    }
    if (device.name == SelfName()) {
      refuse(device, "that is this core's own name");
      continue;
    }
    const auto members = raft_->GetMembers();
    const auto member = std::find_if(members.begin(), members.end(),
                                     [&](const RaftMember& m) { return !m.is_self && m.name == device.name; });
    if (member != members.end()) {
      // The name finds the member, but a new endpoint may be another
      // engine's: a lone core that goes by a member's name and asks to be
      // taken in, or a slip of the operator. An engine that answers there as
      // another Raft server is not this member, and its endpoint in the
      // member's record would send the mesh's calls and audio for the member
      // to it; one that does not answer (yet) is taken as the member moved.
      if (device.grpc_endpoint != member->grpc_endpoint) {
        if (const std::optional<Identity> there = identity_at(device.grpc_endpoint);
            there && there->raft_server_id != member->id) {
          const std::string name = ShownName(device.name);
          const std::string problem = "the member of that name is Raft server " + std::to_string(member->id) +
                                      ", but " + device.grpc_endpoint + " answers as Raft server " +
                                      std::to_string(there->raft_server_id) +
                                      "; devices are found by their names, so give that engine a name of its own";
          LOG(WARNING) << "IntermeshMembership: device " << name << " refused: " << problem;
          if (error != nullptr && error->empty()) *error = "device " + name + ": " + problem;
          continue;
        }
      }
      // The request says nothing of the witness setting: the member keeps
      // what its record says (a witness added again stays one).
      const std::string aux =
          RaftMember::MakeAux(device.name, device.grpc_endpoint, device.audio_configurations, member->witness);
      outcomes[i] = raft_->UpdateAux(member->id, aux) ? 0 : 1;
      // Only the leader changes a member's record: a follower says so.
      if (outcomes[i] != 0 && error != nullptr && error->empty() && !raft_->IsLeader())
        *error = "device " + ShownName(device.name) +
                 " is a member of the mesh, whose record only the leader can change; add it there";
      continue;
    }
    // Looked up only when it could wait: a full list refuses it at once.
    std::string full;
    {
      std::lock_guard hold(mutex_);
      full = WaitingRefusalLocked(device.name);
    }
    if (!full.empty()) {
      refuse(device, full);
      continue;
    }
    const std::optional<Identity> identity = identity_at(device.grpc_endpoint);
    if (!identity) {
      const SteadyTime next_try = Now() + kRetryUnknown;
      std::unique_lock hold(mutex_);
      const std::string refusal = QueueLocked(device, next_try);
      hold.unlock();
      if (refusal.empty())
        outcomes[i] = 0;
      else
        refuse(device, refusal);
      continue;
    }
    if (identity->raft_server_id != own &&
        std::find(identity->member_ids.begin(), identity->member_ids.end(), own) != identity->member_ids.end()) {
      outcomes[i] = 0;
      continue;
    }
    if (const std::string problem = RaftEndpointProblem(identity->raft_endpoint); !problem.empty()) {
      const std::string name = ShownName(device.name);
      LOG(WARNING) << "IntermeshMembership: device " << name << " refused: " << problem;
      if (error != nullptr && error->empty()) *error = "device " + name + ": " + problem;
      continue;
    }
    IntermeshDeviceConfig resolved = device;
    if (!Resolve(resolved, *identity)) continue;
    if (identity->member_ids.size() < 2) {
      std::unique_lock hold(mutex_);
      const std::string refusal = QueueLocked(resolved, SteadyTime{});
      hold.unlock();
      if (refusal.empty())
        outcomes[i] = 0;
      else
        refuse(device, refusal);
      continue;
    }
    outcomes[i] = AskToBeAdded(resolved, error) ? 0 : 1;
  }
  changed_.notify_all();
  return outcomes;
}

std::vector<std::string> IntermeshMembership::AddLookUps(const std::vector<IntermeshDeviceConfig>& devices) const {
  // Only the devices the add would look up, so that one refused (the list
  // full, a bad record) is not asked: each new name counts as if it came to
  // wait. One the add comes to after all (an earlier one joined instead of
  // waiting) is looked up on its own.
  const std::string self = SelfName();
  const std::vector<RaftMember> members = raft_ ? raft_->GetMembers() : std::vector<RaftMember>{};
  std::vector<std::string> endpoints;
  std::lock_guard hold(mutex_);
  std::set<std::string> waiting;
  for (const Pending& entry : pending_) waiting.insert(entry.device.name);
  std::size_t would_wait = pending_.size();
  for (std::size_t i = 0; i < devices.size() && i < kMostWaiting; ++i) {
    const IntermeshDeviceConfig& device = devices[i];
    if (device.name.empty() || device.grpc_endpoint.empty() || device.name == self || !DeviceProblem(device).empty())
      continue;
    const auto member = std::find_if(members.begin(), members.end(),
                                     [&](const RaftMember& m) { return !m.is_self && m.name == device.name; });
    if (member != members.end()) {
      if (device.grpc_endpoint != member->grpc_endpoint) endpoints.push_back(device.grpc_endpoint);
      continue;
    }
    if (!waiting.contains(device.name)) {
      if (would_wait >= kMostWaiting) continue;
      waiting.insert(device.name);
      ++would_wait;
    }
    endpoints.push_back(device.grpc_endpoint);
  }
  return endpoints;
}

std::string IntermeshMembership::DeviceProblem(const IntermeshDeviceConfig& device) {
  if (device.name.size() > orvex::IntrameshConfig::kDeviceNameMaxBytes)
    return "its name is " + std::to_string(device.name.size()) + " bytes long, longer than the " +
           std::to_string(orvex::IntrameshConfig::kDeviceNameMaxBytes) + " a device name may have";
  if (device.grpc_endpoint.size() > kMaxEndpointBytes)
    return "its grpc_endpoint is " + std::to_string(device.grpc_endpoint.size()) + " bytes long, longer than the " +
           std::to_string(kMaxEndpointBytes) + " an endpoint may have";
  return IntermeshAudioConfigurationConfig::Problem(device.audio_configurations);
}

std::string IntermeshMembership::RaftEndpointProblem(const std::string& endpoint) {
  const auto parsed = orvex::Endpoint::parse(endpoint);
  const std::string shown =
      endpoint.size() <= kMaxEndpointBytes ? endpoint : endpoint.substr(0, kMaxEndpointBytes) + "...";
  if (!parsed)
    return "it reports the Raft endpoint \"" + shown + "\", which is no host:port another core can reach; set its "
           "intramesh raft_endpoint to its own address";
  if (const auto address = orvex::IpAddr::parse(parsed->host()); address && address->isUnspecified())
    return "it reports the Raft endpoint " + shown + ", whose host stands for every address of that core and "
           "reaches no other; set its intramesh raft_endpoint to its own address";
  return {};
}

std::string IntermeshMembership::NameTaken(const std::string& name) const {
  if (name == SelfName()) return {};
  bool taken = false;
  if (raft_)
    for (const RaftMember& member : raft_->GetMembers()) taken = taken || (!member.is_self && member.name == name);
  if (!taken) {
    std::lock_guard hold(mutex_);
    taken = std::any_of(pending_.begin(), pending_.end(), [&](const Pending& entry) { return entry.device.name == name; });
  }
  if (!taken) return {};
  return "device_name '" + name +
         "' is the name of another device of this core's mesh; devices are found by their names, so give this core a "
         "name of its own";
}

void IntermeshMembership::TryAdds() {
  const auto members = raft_->GetMembers();
  const Joined joined(members);
  const SteadyTime now = Now();
  std::vector<Pending> look_ups;
  std::optional<IntermeshDeviceConfig> candidate;
  {
    std::lock_guard hold(mutex_);
    const auto before = pending_.size();
    std::erase_if(pending_, [&](const Pending& entry) { return joined.Holds(entry.device); });
    if (pending_.size() != before) SavePendingLocked();
    if (adding_id_ != 0 && (joined.ids.contains(adding_id_) || now >= adding_deadline_)) adding_id_ = 0;
    for (const Pending& entry : pending_) {
      if (entry.next_try > now) continue;
      if (entry.device.raft_server_id < 1) {
        look_ups.push_back(entry);
      } else if (!candidate && adding_id_ == 0) {
        candidate = entry.device;
      }
    }
  }
  // The pass goes on to the members' watch once its look-ups took as long as
  // one that gets no answer: the rest, still due, are looked up next pass,
  // the longest due first so that each has its turn.
  std::stable_sort(look_ups.begin(), look_ups.end(),
                   [](const Pending& a, const Pending& b) { return a.next_try < b.next_try; });
  const auto looking_since = std::chrono::steady_clock::now();
  for (Pending& due : look_ups) {
    if (std::chrono::steady_clock::now() - looking_since >= kLookUpDeadline) break;
    IntermeshDeviceConfig& device = due.device;
    // The record as it was copied: an add of the name while the look-up ran
    // (the record mended, say) replaced it, and that later record stands.
    const nlohmann::json copied = device.get_json_object();
    std::optional<Identity> identity = LookUp(device.grpc_endpoint);
    if (identity) {
      // Asked again later: the device's setting may be mended meanwhile.
      if (const std::string problem = RaftEndpointProblem(identity->raft_endpoint); !problem.empty()) {
        LOG(WARNING) << "IntermeshMembership: device " << ShownName(device.name) << " not added yet: " << problem;
        identity.reset();
      }
    }
    bool finished = false;
    if (identity) {
      const bool resolved = Resolve(device, *identity);
      if (!resolved) {
        finished = true;
      } else if (identity->member_ids.size() >= 2) {
        finished = AskToBeAdded(device);
      }
    }
    std::lock_guard hold(mutex_);
    const auto found = std::find_if(pending_.begin(), pending_.end(),
                                    [&](const Pending& entry) { return entry.device.name == device.name; });
    if (found == pending_.end() || found->device.get_json_object() != copied) continue;
    if (finished) {
      pending_.erase(found);
    } else {
      *found = {device, identity ? now : now + kRetryUnknown};
    }
    SavePendingLocked();
  }
  if (!candidate) return;
  const nlohmann::json proposed = candidate->get_json_object();
  if (!raft_->IsLeader()) {
    // Only the leader adds members: a follower hands the device over, and the
    // leader keeps it waiting in its own list until it joins.
    const std::int32_t leader = raft_->GetLeaderId();
    const auto leading =
        std::find_if(members.begin(), members.end(), [&](const RaftMember& m) { return leader != 0 && m.id == leader; });
    const bool handed = leading != members.end() && HandToLeader(*leading, *candidate);
    std::lock_guard hold(mutex_);
    const auto found = std::find_if(pending_.begin(), pending_.end(),
                                    [&](const Pending& entry) { return entry.device.name == candidate->name; });
    if (found == pending_.end() || found->device.get_json_object() != proposed) return;
    if (handed) {
      pending_.erase(found);
      SavePendingLocked();
    } else {
      found->next_try = now + kRetryFailedAdd;
    }
    return;
  }
  const int result = raft_->AddServer(
      candidate->raft_server_id, candidate->raft_endpoint,
      RaftMember::MakeAux(candidate->name, candidate->grpc_endpoint, candidate->audio_configurations,
                          candidate->witness));
  std::lock_guard hold(mutex_);
  if (result == RaftWorker::Done) {
    adding_id_ = candidate->raft_server_id;
    adding_deadline_ = now + kAddingDeadline;
    // Removed by its name while the add was under way (answered done, as it
    // waited no longer): the device that joined all the same leaves again.
    if (std::none_of(pending_.begin(), pending_.end(),
                     [&](const Pending& entry) { return entry.device.name == candidate->name; }))
      removals_.insert(candidate->raft_server_id);
    return;
  }
  const auto found = std::find_if(pending_.begin(), pending_.end(),
                                  [&](const Pending& entry) { return entry.device.name == candidate->name; });
  if (found != pending_.end()) found->next_try = now + (result == RaftWorker::Failed ? kRetryFailedAdd : kRetryBusyAdd);
}

std::vector<int> IntermeshMembership::Remove(const std::vector<std::string>& names) {
  StartIfRefused();
  const std::vector<RaftMember> members = raft_ ? raft_->GetMembers() : std::vector<RaftMember>{};
  std::vector<int> outcomes;
  std::lock_guard hold(mutex_);
  const std::string self = SelfName();
  for (const std::string& name : names) {
    bool found = false;
    const auto before = pending_.size() + not_tried_.size();
    std::erase_if(pending_, [&](const Pending& entry) { return entry.device.name == name; });
    std::erase_if(not_tried_, [&](const IntermeshDeviceConfig& kept) { return kept.name == name; });
    found = pending_.size() + not_tried_.size() != before;
    for (const RaftMember& member : members) {
      if ((!member.is_self && member.name == name) || (member.is_self && name == self)) {
        removals_.insert(member.id);
        found = true;
      }
    }
    found = problems_.erase("intermesh/" + name + "/id-conflict") > 0 || found;
    found = problems_.erase("intermesh/" + name + "/merge-conflict") > 0 || found;
    outcomes.push_back(found ? 0 : 1);
  }
  SavePendingLocked();
  changed_.notify_all();
  return outcomes;
}

void IntermeshMembership::TryRemovals() {
  std::set<std::int32_t> removals;
  {
    std::lock_guard hold(mutex_);
    removals = removals_;
  }
  if (removals.empty()) return;
  const auto members = raft_->GetMembers();
  const std::int32_t own = OwnId();
  const std::int32_t leader = raft_->GetLeaderId();
  const auto forget = [&](std::int32_t id) {
    std::lock_guard hold(mutex_);
    removals_.erase(id);
    leader_asked_at_.erase(id);
  };
  const auto leading = std::find_if(members.begin(), members.end(), [&](const RaftMember& m) { return m.id == leader; });
  for (const std::int32_t id : removals) {
    const auto member = std::find_if(members.begin(), members.end(), [&](const RaftMember& m) { return m.id == id; });
    if (member == members.end()) {
      forget(id);
    } else if (id == own && members.size() <= 1) {
      forget(id);
    } else if (id == own && raft_->IsLeader()) {
      raft_->YieldLeadership();
    } else if (raft_->IsLeader()) {
      raft_->RemoveServer(id);
    } else if (leading != members.end()) {
      // Only the leader changes the members: a follower (also one that is to
      // leave, or whose leader is) asks it, by the member's name.
      AskLeaderToRemove(*leading, *member);
    }
  }
}

void IntermeshMembership::AskLeaderToRemove(const RaftMember& leader, const RaftMember& member) {
  {
    std::lock_guard hold(mutex_);
    const SteadyTime now = clock_ ? clock_() : std::chrono::steady_clock::now();
    const auto asked = leader_asked_at_.find(member.id);
    if (asked != leader_asked_at_.end() && now - asked->second < kLeaderAskPause) return;
    leader_asked_at_[member.id] = now;
  }
  if (leader.grpc_endpoint.empty() || leader.name.empty() || member.name.empty()) return;
  audio_worker::RemoveIntermeshDeviceRequest request;
  request.add_device_names(member.name);
  audio_worker::RemoveIntermeshDeviceResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kRemoveDeadline);
  const auto peer = audio_worker::IntermeshConfigurationService::NewStub(PeerChannel(leader.grpc_endpoint));
  const grpc::Status status = peer->RemoveIntermeshDevice(&context, request, &response);
  const std::string outcome = status.ok() ? "accepted" : status.error_message();
  if (leader.id == member.id) {
    LOG(INFO) << "IntermeshMembership: asked the leader " << leader.name << " to leave the cluster: " << outcome;
  } else {
    LOG(INFO) << "IntermeshMembership: asked the leader " << leader.name << " to take " << member.name
              << " out of the cluster: " << outcome;
  }
}

bool IntermeshMembership::Reset() {
  if (!raft_) return false;
  StartIfRefused();
  const bool result = raft_->ResetToSingleNode();
  if (!result) {
    // The saved cluster could not be cleared (or the new one not started):
    // the pending changes and the notes stay as they are.
    LOG(WARNING) << "IntermeshMembership: the membership was not reset";
    return false;
  }
  {
    std::lock_guard hold(mutex_);
    pending_.clear();
    not_tried_.clear();
    removals_.clear();
    problems_.clear();
    removed_by_.clear();
    alone_after_ = 0;
    leaderless_ = false;
    adding_id_ = 0;
    SavePendingLocked();
  }
  Note("Intermesh membership reset", kNoteNewCluster);
  changed_.notify_all();
  return result;
}

void IntermeshMembership::UpdateSnapshot() {
  const std::int32_t leader = raft_ ? raft_->GetLeaderId() : 0;
  const std::uint64_t term = raft_ ? raft_->GetTerm() : 0;
  const SteadyTime now = Now();
  const std::vector<RaftMember> members = raft_ ? raft_->GetMembers() : std::vector<RaftMember>{};
  std::lock_guard hold(mutex_);
  std::vector<DeviceStatus> devices;
  for (const RaftMember& member : members) {
    if (member.is_self) continue;
    const auto contact = last_contact_.find(member.id);
    const bool connected = contact != last_contact_.end() && now - contact->second <= kConnectedAge;
    devices.push_back({member.ToDevice(), true, connected});
  }
  // A device that joined in this pass (its add finished) is a member, not
  // also one waiting: the next pass drops it from the list.
  const Joined joined(members);
  for (const Pending& entry : pending_)
    if (!joined.Holds(entry.device)) devices.push_back({entry.device, false, false});
  // Every field of a device counts: a member's changed record (a moved
  // rpc_port, new audio configurations) changes nothing else in the list.
  bool same = leader == snapshot_.leader_id && term == snapshot_.term && devices.size() == snapshot_.devices.size();
  for (std::size_t i = 0; same && i < devices.size(); ++i) {
    const DeviceStatus& a = devices[i];
    const DeviceStatus& b = snapshot_.devices[i];
    same = a.member == b.member && a.connected == b.connected &&
           a.device.get_json_object() == b.device.get_json_object();
  }
  if (same) return;
  snapshot_.version += 1;
  snapshot_.leader_id = leader;
  snapshot_.term = term;
  snapshot_.devices = std::move(devices);
  changed_.notify_all();
}

IntermeshMembership::Snapshot IntermeshMembership::GetSnapshot() const {
  std::lock_guard hold(mutex_);
  return snapshot_;
}

void IntermeshMembership::WaitForChange(std::uint64_t version, std::uint32_t timeout_ms) {
  std::unique_lock hold(mutex_);
  changed_.wait_until(hold, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms),
                      [&] { return !running_ || snapshot_.version != version; });
}
