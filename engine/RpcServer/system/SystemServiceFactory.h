#pragma once

// What the RPC thread needs to build audio_worker.SystemService, without the
// generated API: the class itself lives in SystemService.cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/EntityKey.h"
#include "config/EngineConfigs.h"
#include "logging/WiringReport.h"

namespace grpc {
class Service;
}  // namespace grpc

namespace audio_worker {
class AudioChannel;
class GetFullConfigurationResponse;
}  // namespace audio_worker

class AES67Worker;
class RpcListener;
class SdpWorker;
class WebPanel;
class WebUserService;
class AudioChannelManager;
class AudioRecordingManager;
class AutomationManager;
class ConfigurationManager;
class TimestampPreservingInboundStreamManager;
class TimestampPreservingOutboundStreamManager;

namespace orvex::stt {
class TranscriberManager;
}  // namespace orvex::stt

// The managers the service reads and changes; any may be empty in tests.
struct SystemServiceManagers {
  std::shared_ptr<ConfigurationManager> configuration_manager;
  std::shared_ptr<AES67Worker> aes67_worker;
  std::shared_ptr<AudioChannelManager> channel_manager;
  std::shared_ptr<AudioRecordingManager> recordings;
  std::shared_ptr<AutomationManager> automation;
  // The timestamp-preserving routing matrix.
  std::shared_ptr<TimestampPreservingInboundStreamManager> routing_inbound;
  std::shared_ptr<TimestampPreservingOutboundStreamManager> routing_outbound;
  // The SAP announcer and listener, which takes changed SAP settings at once.
  std::shared_ptr<SdpWorker> sdp;
};

// The four hooks run around a reload; each holds only weak references to its
// targets. A hook that throws is logged and the operation goes on.
struct SystemServiceEventHooks {
  std::function<void()> before_reinitialize;
  std::function<void()> after_reinitialize;
  std::function<void()> configuration_applied;
  std::function<void()> reload_finished;
  // The members the running engine leaves empty. A serving engine needs all
  // four; in safe and witness mode all may stay empty, as there is no
  // scheduler and no browser panel service to tell.
  std::vector<std::string> Unset(bool serving) const {
    if (!serving) return {};
    return orvex::WiringReport::Unset({{"before_reinitialize", bool(before_reinitialize)},
                                       {"after_reinitialize", bool(after_reinitialize)},
                                       {"configuration_applied", bool(configuration_applied)},
                                       {"reload_finished", bool(reload_finished)}});
  }
};

// The intramesh node as the system service reaches it, held weakly by the
// wiring: a change of the mesh settings applied (onto the record as the node
// holds it when it takes the change; Raft started, stopped or restarted as
// the change needs; an error text, empty when applied), and the notice that
// the gRPC port moved (a warning, or empty).
struct SystemServiceMeshNode {
  std::function<std::string(const std::function<void(orvex::IntrameshConfigData&)>&)> apply;
  std::function<std::string()> rpc_endpoint_changed;
  // The members the running engine leaves empty: an engine with a mesh node needs both.
  std::vector<std::string> Unset() const {
    return orvex::WiringReport::Unset({{"apply", bool(apply)}, {"rpc_endpoint_changed", bool(rpc_endpoint_changed)}});
  }
};

// The service and the steps of it the RPC thread runs; the steps are valid
// while the service lives.
struct SystemServiceParts {
  std::unique_ptr<grpc::Service> service;
  // Installs the saver of the stored configuration on the publisher (after the restore).
  std::function<void()> start_saving_configuration;
  // Moves the hooks in.
  std::function<void(SystemServiceEventHooks)> set_hooks;
  // The stored party-line members become the configured ones and are joined again (the restore at start).
  std::function<void()> restore_party_line_members;
  // At the end of the restore: the stored entries that do not run are kept
  // in the stored configuration beside what the saves write; true when the
  // SIP accounts are judged apart, by sip_accounts_tried.
  std::function<void(bool)> keep_unrestored_entries;
  // Once the restore of the stored SIP accounts has tried them all: those that do not run are kept.
  std::function<void()> sip_accounts_tried;
  // True while the stored configuration is being restored (at start or in a
  // failover take-over): the configuration applies of the API wait meanwhile.
  std::function<void(bool)> hold_applies;
  // SIP accounts added over AddSipAccounts, by session id: the configured
  // party-line members on their channels join.
  std::function<void(const std::set<std::uint32_t>&)> sip_accounts_added;
  // A leave made over the party-line API: the sides are no longer configured either.
  std::function<void(std::uint32_t, const audio_worker::AudioChannel*, const audio_worker::AudioChannel*)>
      party_line_left;
  // A line removed over the party-line API: its configured members are no longer configured.
  std::function<void(std::uint32_t)> party_line_removed;
  // A line added over the party-line API: the configured members of a line of its id join it.
  std::function<void(std::uint32_t)> party_line_added;
  // A source started (by its entity key): the members that talk on it join
  // their lines again (AES67Worker::SetSourceStartedHook).
  std::function<void(EntityKey)> source_started;
  // The browser panel, when this engine has one, and the listener (held
  // weakly) whose port SetRpcPort moves; both given before the listener opens.
  std::function<void(std::shared_ptr<WebPanel>)> use_web_panel;
  std::function<void(std::weak_ptr<RpcListener>)> use_listener;
  // The intramesh node, when the engine has one; given before the listener opens.
  std::function<void(SystemServiceMeshNode)> use_mesh_node;
  // The panel users and roles, which a full configuration may hand to the administration application.
  std::function<void(std::shared_ptr<WebUserService>)> use_web_users;
  // The channel transcribers, once the RPC thread has made them.
  std::function<void(std::shared_ptr<orvex::stt::TranscriberManager>)> use_transcribers;
  // Failover's steps: store another engine's configuration as this one's own
  // (SIP accounts too) and take on its panel media defaults; take on only the
  // panel media defaults of the active engine; tear the running configuration
  // down (quiet: no "reload-finished"), true when the audio teardown
  // succeeded; whether nothing is configured.
  std::function<void(const audio_worker::GetFullConfigurationResponse&)> adopt_configuration;
  std::function<void(const audio_worker::GetFullConfigurationResponse&)> stage_standby;
  std::function<bool(bool quiet)> teardown_running;
  std::function<bool()> running_configuration_is_empty;
};

// The settings are kept for the life of the service; their safe-mode reason
// is the one decided at start. Registers the builder of the running
// configuration with ConfigChangePublisher::Instance(); the service's
// destruction stops the publisher first.
SystemServiceParts MakeSystemService(orvex::EngineConfigs settings, SystemServiceManagers managers = {});
