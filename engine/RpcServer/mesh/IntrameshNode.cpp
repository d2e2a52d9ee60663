#include "RpcServer/mesh/IntrameshNode.h"

#include <chrono>
#include <climits>
#include <string>
#include <system_error>
#include <utility>

#include "RpcServer/mesh/IntermeshMembership.h"
#include "common/NetworkPolicy.h"
#include "config/AddressErrors.h"
#include "config/Endpoint.h"
#include "config/EngineListeningPorts.h"
#include "config/IntrameshConfig.h"
#include "events/SystemEventManager.h"
#include "intermesh_configuration.pb.h"
#include "logging/Log.h"

namespace {

const std::string kEndpointNeeded = "raft_endpoint must be host:port, the address the other cores reach this one on";
const std::string kIdNeeded = "raft_server_id must be 1-" + std::to_string(INT_MAX);
const std::string kDamagedRemedy =
    "restore the file from a backup and enable intermesh again (SetIntermeshEnabled), or remove this core on the "
    "mesh's leader (RemoveIntermeshDevice) and call ResetIntermeshMembership here to start it as a cluster of its own";

std::string EndpointText(const orvex::IntrameshConfigData& settings) {
  return settings.raft_endpoint ? settings.raft_endpoint->toString() : "";
}

bool NamesIpv6(const orvex::Endpoint& endpoint) { return endpoint.host().find(':') != std::string::npos; }

// Why an endpoint whose host is an IPv6 address is refused while IPv6 is off:
// as set (the settings a client sends), or as it was at the start, which
// Raft's listener follows.
std::string Ipv6Refusal(const std::string& text) {
  return "raft_endpoint '" + text + "' is an IPv6 address, and IPv6 is " +
         (orvex::NetworkPolicy::Instance().ipv6_enabled()
              ? std::string("on only from the next start of Orvex Core")
              : std::string("disabled; enable it in Orvex Admin under Settings > Server"));
}

}  // namespace

IntrameshNode::IntrameshNode(orvex::EngineConfigs configs, std::shared_ptr<RaftWorker> raft,
                             std::shared_ptr<IntermeshMembership> membership)
    : configs_(std::move(configs)),
      raft_(std::move(raft)),
      membership_(std::move(membership)),
      not_in_safe_mode_(configs_.safeModeReason.empty()) {}

void IntrameshNode::SetOnStarted(std::function<void()> callback) {
  std::lock_guard hold(mutex_);
  on_started_ = std::move(callback);
}

void IntrameshNode::SetOnStopped(std::function<void()> callback) {
  std::lock_guard hold(mutex_);
  on_stopped_ = std::move(callback);
}

orvex::IntrameshConfigData IntrameshNode::Settings() const { return configs_.intramesh.read()->data; }

std::string IntrameshNode::RaftFolder() const { return configs_.intramesh.read()->raftDirectory.string(); }

RaftWorker::Options IntrameshNode::OptionsFor(const orvex::IntrameshConfigData& settings) const {
  RaftWorker::Options options;
  options.port = settings.raft_endpoint ? settings.raft_endpoint->port() : 0;
  options.raft_server_id = settings.raft_server_id.value_or(0);
  options.endpoint = EndpointText(settings);
  if (membership_) options.aux = RaftMember::MakeAux(membership_->SelfName(), membership_->SelfGrpcEndpoint(), {}, false);
  options.data_dir = RaftFolder();
  const auto system = configs_.system.read();
  if (system->data.certificates.tls) {
    options.cert_file = system->data.certificates.tls->certificate_file.string();
    options.key_file = system->data.certificates.tls->private_key_file.string();
  }
  if (system->data.certificates.ca_cert_file) options.ca_file = system->data.certificates.ca_cert_file->string();
  return options;
}

void IntrameshNode::ChangedLocked() {
  ++version_;
  changed_.notify_all();
}

IntrameshNode::Outcome IntrameshNode::StartLocked(const orvex::IntrameshConfigData& settings) {
  Outcome outcome;
  const RaftWorker::Options options = OptionsFor(settings);
  raft_->SetOptions(options);
  const auto fail = [&](std::string text) {
    outcome.ok = false;
    outcome.error = text;
    last_error_ = std::move(text);
    ChangedLocked();
    return outcome;
  };
  if (!settings.raft_endpoint) return fail(kEndpointNeeded);
  if (!settings.raft_server_id) return fail(kIdNeeded);
  // Judged here as well as when a client sends it: from intramesh.ini, Raft
  // would listen on IPv4 alone and tell the other cores an address on which
  // nothing answers, while its status said it ran.
  if (NamesIpv6(*settings.raft_endpoint) && !orvex::NetworkPolicy::Instance().ipv6_at_start())
    return fail(Ipv6Refusal(EndpointText(settings)));
  // Judged here too, not only when the settings come through the API: a port
  // that intramesh.ini shares with another listener of this engine would be
  // taken by Raft first (it starts before the API listens) and keep that
  // listener off its port.
  if (std::string conflict = PortConflict(settings); !conflict.empty()) return fail(std::move(conflict));
  const RaftWorker::SavedCluster saved =
      RaftWorker::ReadSavedCluster(options.data_dir, options.raft_server_id, options.endpoint);
  if (!saved.damage.empty()) {
    // Read as missing, the file could let this core decide alone what the
    // mesh decides together: it takes the operator. Whoever started the
    // node logs the ERROR.
    const std::string text = "the saved Raft state is damaged: " + saved.damage + "; " + kDamagedRemedy;
    SystemEventManager::Instance().Raise(kDamagedFilesCondition, SystemEventManager::Severity::kAlarm,
                                         SystemEventManager::Category::kIntermesh,
                                         "The saved Raft state is damaged; Raft is not started", text);
    return fail(text);
  }
  SystemEventManager::Instance().Clear(kDamagedFilesCondition);
  if (saved.found && !saved.includes_self) {
    if (saved.members > 1) {
      return fail("the saved Raft state in " + options.data_dir + " is a cluster of " +
                  std::to_string(saved.members) + " cores without raft_server_id " +
                  std::to_string(options.raft_server_id) + " at " + options.endpoint +
                  "; put back the raft_server_id and raft_endpoint it was saved with, or call "
                  "ResetIntermeshMembership to make this core a cluster of its own");
    }
    LOG(INFO) << "Intermesh: raft_server_id or raft_endpoint changed, starting a new cluster of one";
    if (!RaftWorker::ClearSavedState(options.data_dir))
      return fail("the saved Raft state in " + options.data_dir + " is of another raft_server_id or raft_endpoint "
                  "and could not be cleared for a new cluster of one (see the log)");
  }
  if (std::string refusal = RaftWorker::TlsRefusal(options); !refusal.empty()) return fail(std::move(refusal));
  if (!raft_->Start(options)) {
    std::string problem = raft_->LastStartProblem();
    return fail(problem.empty() ? "Raft could not start on port " + std::to_string(options.port) + " (is it in use?)"
                                : std::move(problem));
  }
  last_error_.clear();
  try {
    if (on_started_) on_started_();
  } catch (const std::system_error& error) {
    // What runs beside Raft (the publisher of this core's share) could not
    // start: a node without it would show RUNNING and publish nothing.
    raft_->Stop();
    if (on_stopped_) on_stopped_();
    const std::string text = std::string("the host refused the Intermesh a thread (") + error.what() +
                             "); raise the engine's task limit, then enable the Intermesh again";
    LOG(ERROR) << "Intermesh: not started: " << text;
    return fail(text);
  }
  ChangedLocked();
  return outcome;
}

void IntrameshNode::StopLocked() {
  raft_->Stop();
  last_error_.clear();
  if (on_stopped_) on_stopped_();
  ChangedLocked();
}

void IntrameshNode::StartIfEnabled() {
  std::lock_guard hold(mutex_);
  const orvex::IntrameshConfigData settings = Settings();
  raft_->SetOptions(OptionsFor(settings));
  if (!not_in_safe_mode_) {
    LOG(WARNING) << "Intermesh: Raft not started (safe mode)";
  } else if (!settings.enabled) {
    LOG(INFO) << "Intermesh: Raft is disabled in " << orvex::IntrameshConfig::DEFAULT_INI_FILE_NAME;
  } else if (!raft_->IsRunning()) {
    const Outcome outcome = StartLocked(settings);
    if (!outcome.ok) LOG(ERROR) << "Intermesh: " << outcome.error << "; intermesh is unavailable";
  }
}

std::string IntrameshNode::PortConflict(const orvex::IntrameshConfigData& settings) const {
  if (!settings.raft_endpoint) return "";
  const std::uint16_t port = settings.raft_endpoint->port();
  orvex::EngineSettings engine;
  engine.system = configs_.system.read()->data;
  engine.webPanel = configs_.webPanel.read()->data;
  for (const orvex::ListeningPort& other : orvex::EngineListeningPorts(engine))
    if (other.owner != orvex::ListeningPort::Owner::kRaft && other.transport == orvex::ListeningPort::Transport::kTcp &&
        other.port == port)
      return "the Raft port " + std::to_string(port) + " is already the " + other.label + " port";
  return "";
}

IntrameshNode::Outcome IntrameshNode::Apply(const orvex::IntrameshConfigData& settings) {
  return Apply([&settings](orvex::IntrameshConfigData& record) {
    record = settings;
    return std::string();
  });
}

IntrameshNode::Outcome IntrameshNode::Apply(const Change& change) {
  std::lock_guard hold(mutex_);
  Outcome outcome;
  const auto refuse = [&](std::string text) {
    outcome.ok = false;
    outcome.error = std::move(text);
    return outcome;
  };
  // Taken here, under the node's lock: a record read by the caller before
  // another call applied its change would have put that change back.
  const orvex::IntrameshConfigData current = Settings();
  orvex::IntrameshConfigData settings = current;
  if (std::string refused = change(settings); !refused.empty()) return refuse(std::move(refused));
  if (!settings.raft_endpoint) return refuse(kEndpointNeeded);
  if (!settings.raft_server_id) return refuse(kIdNeeded);
  if (std::string conflict = PortConflict(settings); !conflict.empty()) return refuse(std::move(conflict));

  // Judged as an add that renames this core judges the name.
  if (membership_ && !settings.device_name.empty() && settings.device_name != current.device_name)
    if (std::string taken = membership_->NameTaken(settings.device_name); !taken.empty()) return refuse(std::move(taken));
  const bool identity_changed =
      current.raft_endpoint != settings.raft_endpoint || current.raft_server_id != settings.raft_server_id;
  std::uint64_t size = 0;
  if (raft_->IsRunning()) {
    size = raft_->GetMembers().size();
  } else {
    const RaftWorker::SavedCluster saved =
        RaftWorker::ReadSavedCluster(RaftFolder(), current.raft_server_id.value_or(0), EndpointText(current));
    size = saved.includes_self ? saved.members : 0;
  }
  if (identity_changed && size > 1) {
    return refuse("this core is in an Intermesh cluster of " + std::to_string(size) +
                  "; remove it from the cluster (RemoveIntermeshDevice) or call ResetIntermeshMembership before "
                  "changing raft_endpoint or raft_server_id");
  }
  // A change that runs but is not stored is no success: the caller learns it
  // is lost at the next start.
  std::string notStored;
  {
    auto cell = configs_.intramesh.write();
    // The membership renames this core without the node's lock: a name it
    // stored since the record was read stays, with this change on top.
    if (!(cell->data == current)) {
      orvex::IntrameshConfigData live = cell->data;
      if (change(live).empty()) settings = std::move(live);
    }
    cell->data = settings;
    if (!cell->save()) notStored = kNotStored;
  }
  const auto ended = [&outcome, &notStored]() {
    if (notStored.empty()) return outcome;
    outcome.error = outcome.ok ? notStored : outcome.error + "; " + notStored;
    outcome.ok = false;
    return outcome;
  };
  if (!not_in_safe_mode_) {
    outcome.warnings.push_back("Orvex Core is in safe mode; Raft starts with these settings once it isn't");
    raft_->SetOptions(OptionsFor(settings));
    ChangedLocked();
    return ended();
  }
  Outcome started;
  if (settings.enabled) {
    if (!raft_->IsRunning()) {
      LOG(INFO) << "Intermesh: starting Raft";
      started = StartLocked(settings);
    } else if (identity_changed) {
      LOG(INFO) << "Intermesh: raft_endpoint or raft_server_id changed, restarting Raft";
      StopLocked();
      started = StartLocked(settings);
    } else if (current.device_name != settings.device_name) {
      if (membership_ && !membership_->PublishSelf() && raft_->GetMembers().size() >= 2)
        outcome.warnings.push_back(
            "the cluster's leader has not taken the new device_name yet; this core sends it again until it does");
      ChangedLocked();
    }
  } else if (raft_->IsRunning()) {
    LOG(INFO) << "Intermesh: disabled, stopping Raft";
    StopLocked();
  } else {
    raft_->SetOptions(OptionsFor(settings));
    last_error_.clear();
    SystemEventManager::Instance().Clear(kDamagedFilesCondition);
    ChangedLocked();
  }
  if (!started.ok) {
    LOG(ERROR) << "Intermesh: " << started.error << "; intermesh is unavailable";
    outcome.ok = false;
    outcome.error = started.error;
  }
  return ended();
}

IntrameshNode::Outcome IntrameshNode::SetEnabled(bool enabled) {
  return Apply([enabled](orvex::IntrameshConfigData& settings) {
    settings.enabled = enabled;
    return std::string();
  });
}

std::string IntrameshNode::WhyNotRunning() const {
  std::lock_guard hold(mutex_);
  if (raft_->IsRunning()) return "";
  if (!not_in_safe_mode_) return "does not run in safe mode";
  if (!Settings().enabled) return std::string("is disabled in ") + orvex::IntrameshConfig::DEFAULT_INI_FILE_NAME;
  return "could not start: " + (last_error_.empty() ? std::string("not started") : last_error_);
}

void IntrameshNode::FillStatus(audio_worker::IntermeshNodeStatus& status) const {
  std::lock_guard hold(mutex_);
  const orvex::IntrameshConfigData settings = Settings();
  const bool running = raft_->IsRunning();
  status.set_enabled(settings.enabled);
  status.set_raft_server_id(settings.raft_server_id.value_or(0));
  status.set_raft_endpoint(EndpointText(settings));
  status.set_raft_port(running && settings.raft_endpoint ? settings.raft_endpoint->port() : 0);
  if (membership_) {
    status.set_grpc_endpoint(membership_->SelfGrpcEndpoint());
    status.set_device_name(membership_->SelfName());
  }
  status.set_tls(running && raft_->tls());
  // The node's own start time: a reset, which stops and starts it without
  // this node, starts it again too.
  status.set_started_at_unix_ms(running ? raft_->StartedAtUnixMs() : 0);
  if (!not_in_safe_mode_) {
    status.set_state(audio_worker::INTERMESH_NODE_STATE_UNAVAILABLE);
    status.set_error("Orvex Core is in safe mode: " + configs_.safeModeReason);
  } else if (settings.enabled) {
    status.set_state(running ? audio_worker::INTERMESH_NODE_STATE_RUNNING : audio_worker::INTERMESH_NODE_STATE_FAILED);
    if (!running) status.set_error(last_error_.empty() ? "not started" : last_error_);
  } else {
    status.set_state(audio_worker::INTERMESH_NODE_STATE_DISABLED);
  }
  if (running) {
    int leader = 0;
    std::string endpoint;
    std::string name;
    raft_->GetLeader(leader, endpoint, name);
    status.set_leader_id(leader);
    status.set_leader_device_name(name);
    status.set_leader(raft_->IsLeader());
    status.set_term(raft_->GetTerm());
    status.set_members(static_cast<std::uint32_t>(raft_->GetMembers().size()));
  }
  if (membership_) {
    std::uint32_t connected = 0;
    std::uint32_t pending = 0;
    for (const auto& device : membership_->GetSnapshot().devices) {
      if (device.member && device.connected && running) ++connected;
      if (!device.member) ++pending;
    }
    status.set_connected_members(connected);
    status.set_pending_devices(pending);
  }
}

std::uint64_t IntrameshNode::Version() const {
  std::lock_guard hold(mutex_);
  return version_;
}

void IntrameshNode::WaitForChange(std::uint64_t seen, std::uint32_t timeout_ms) const {
  std::unique_lock hold(mutex_);
  changed_.wait_until(hold, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms),
                      [&] { return version_ != seen; });
}

std::string IntrameshNode::RpcEndpointChanged() {
  std::lock_guard hold(mutex_);
  if (!raft_->IsRunning()) return "";
  std::string warning;
  if (membership_ && !membership_->PublishSelf() && raft_->GetMembers().size() > 1)
    warning = "the cluster's leader has not taken the new rpc_port yet; this core sends it again until it does";
  ChangedLocked();
  return warning;
}

void IntrameshNode::ToProto(const orvex::IntrameshConfigData& settings, audio_worker::IntermeshSettings& message) {
  message.set_enabled(settings.enabled);
  message.set_raft_endpoint(EndpointText(settings));
  message.set_raft_server_id(settings.raft_server_id.value_or(0));
  message.set_device_name(settings.device_name);
  message.set_audio_encryption(settings.audio_encryption_mlkem ? audio_worker::MESH_AUDIO_ENCRYPTION_MLKEM
                                                               : audio_worker::MESH_AUDIO_ENCRYPTION_NONE);
}

std::string IntrameshNode::FromProto(const audio_worker::IntermeshSettings& message,
                                     orvex::IntrameshConfigData& settings) {
  orvex::IntrameshConfigData merged = settings;
  if (message.has_enabled()) merged.enabled = message.enabled();
  if (message.has_raft_endpoint()) {
    const std::string& text = message.raft_endpoint();
    const auto parsed = orvex::Endpoint::parse(text);
    if (!parsed) return "raft_endpoint '" + text + "' " + std::string(orvex::describeEndpointErr(parsed.error()));
    const bool held = settings.raft_endpoint == *parsed;
    if (!orvex::NetworkPolicy::Instance().AdmitsSetting(NamesIpv6(*parsed), held)) return Ipv6Refusal(text);
    // Raft takes its endpoint at once, and listens on what IPv6 was at the
    // start: a new IPv6 endpoint while IPv6 waits for the next start was
    // stored, then refused by the start it asked for (FAIL answered for a
    // change kept, and a running Raft stopped for it).
    if (NamesIpv6(*parsed) && !held && !orvex::NetworkPolicy::Instance().ipv6_at_start()) return Ipv6Refusal(text);
    merged.raft_endpoint = *parsed;
  }
  if (message.has_raft_server_id()) {
    if (message.raft_server_id() < 1) return kIdNeeded;
    merged.raft_server_id = message.raft_server_id();
  }
  // The name this core goes by is taken back as GetIntermeshSettings gave it
  // (one intramesh.ini holds beyond what a new name may be, say); only a new
  // name is judged.
  if (message.has_device_name() && message.device_name() != settings.device_name) {
    if (std::string problem = orvex::IntrameshConfig::DeviceNameProblem(message.device_name()); !problem.empty())
      return problem;
    merged.device_name = message.device_name();
  }
  if (message.has_audio_encryption()) {
    // A mode this core does not know (a newer client's) is refused: taken as
    // none, it would turn the mesh audio's encryption off and answer success.
    const auto encryption = message.audio_encryption();
    if (encryption != audio_worker::MESH_AUDIO_ENCRYPTION_NONE && encryption != audio_worker::MESH_AUDIO_ENCRYPTION_MLKEM)
      return "audio_encryption " + std::to_string(encryption) + " isn't a mesh audio encryption this core has";
    merged.audio_encryption_mlkem = encryption == audio_worker::MESH_AUDIO_ENCRYPTION_MLKEM;
  }
  settings = std::move(merged);
  return "";
}
