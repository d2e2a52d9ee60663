#include "RpcServer.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/impl/service_type.h>

#include "AES67Worker.h"
#include "AutomationEngineBinding.h"
#include "ServiceNotifier.h"
#include "auth/UnverifiedTlsCredentials.h"
#include "system.grpc.pb.h"
#include "sip/SipUserAgentManager.h"
#include "stream_security/LegSecurityRegistry.h"
#include "mesh/MeshIdentity.h"
#include "mesh/MeshShares.h"
#include "RpcServer/configuration/SipAccountRestore.h"
#include "mesh/raft/RaftWorker.h"
#include "mesh/peer_calls/MeshRmk.h"
#include "mesh/peer_calls/MeshText.h"
#include "stream_security/key_exchange/MlkemKeyExchangeManager.h"
#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "inbound/InboundStreamManager.h"
#include "outbound/ToneChannel.h"
#include "common/EntityKey.h"
#include "outbound/OutboundStream.h"
#include "outbound/OutboundStreamManager.h"
#include "forwarding/PacketForwardingStreamManager.h"
#include "RpcServer/audio/AudioChannelProto.h"
#include "RpcServer/recording/AudioRecordingServiceFactory.h"
#include "RpcServer/video/devices/VideoDeviceServiceFactory.h"
#include "RpcServer/video/files/VideoFileServiceFactory.h"
#include "RpcServer/video/recordings/VideoRecordingServiceFactory.h"
#include "video/capture/Webcams.h"
#include "video/files/VideoFiles.h"
#include "video/recordings/VideoRecordings.h"
#include "RpcServer/audio/AudioFileServiceFactory.h"
#include "RpcServer/listener/AuthServiceFactory.h"
#include "RpcServer/listener/CertificateServiceFactory.h"
#include "RpcServer/audio/ChannelServiceFactory.h"
#include "RpcServer/audio/InboundStreamServiceFactory.h"
#include "RpcServer/audio/InputDeviceAudioServiceFactory.h"
#include "RpcServer/audio/OutboundStreamServiceFactory.h"
#include "RpcServer/audio/PanelServiceFactory.h"
#include "RpcServer/audio/OutputDeviceAudioServiceFactory.h"
#include "RpcServer/audio/PacketForwardingServiceFactory.h"
#include "RpcServer/routing/StreamRoutingServiceFactory.h"
#include "RpcServer/duplex/DuplexStreamServiceFactory.h"
#include "RpcServer/audio/DuplexHalves.h"
#include "RpcServer/configuration/ConfigChangeInterceptorFactory.h"
#include "RpcServer/configuration/ConfigChangePublisher.h"
#include "RpcServer/audio/DiagnosticServiceFactory.h"
#include "RpcServer/services/AutomationServiceFactory.h"
#include "RpcServer/linktest/LinkTestServiceFactory.h"
#include "RpcServer/mesh/IntrameshNode.h"
#include "RpcServer/mesh/wiring/MeshParts.h"
#include "failover/replication/RecordingReplication.h"
#include "failover/replication/SecurityReplication.h"
#include "failover/replication/TranscriptReplication.h"
#include "RpcServer/services/MlkemKeyExchangeServiceFactory.h"
#include "RpcServer/audio/PartyLineServiceFactory.h"
#include "RpcServer/services/PtpServiceFactory.h"
#include "RpcServer/listener/ReflectionV1ServiceFactory.h"
#include "RpcServer/services/SchedulerServiceFactory.h"
#include "RpcServer/services/SdpServiceFactory.h"
#include "RpcServer/audio/SipUserAgentServiceFactory.h"
#include "RpcServer/speech/SpeechToTextServiceFactory.h"
#include "RpcServer/listener/RpcListener.h"
#include "RpcServer/reactors/OpenServerStreams.h"
#include "auth/ActiveRpcStreams.h"
#include "RpcServer/system/secret_redaction/SecretRedactionInterceptorFactory.h"
#include "events/SystemEventManager.h"
#include "cli/SettingsFileCheck.h"
#include "RpcServer/system/SystemEventServiceFactory.h"
#include "RpcServer/system/SystemReadingSettings.h"
#include "RpcServer/system/SystemInfoSampler.h"
#include "RpcServer/system/SystemServiceFactory.h"
#include "RpcServer/audio/ToneChannelServiceFactory.h"
#include "RpcServer/system/UpdateServiceFactory.h"
#include "RpcServer/video/streams/VideoStreamServiceFactory.h"
#include "panel/WebAudioService.h"
#include "partyline.pb.h"
#include "partylines/RuntimePartyLineMembers.h"
#include "web_users/WebPanel.h"
#include "web_users/WebUserService.h"
#include "web_users/WebUserServiceFactory.h"
#include "automation/AutomationManager.h"
#include "automation/RemoteMicKillNotice.h"
#include "auth/CertificateStore.h"
#include "auth/CoreRestart.h"
#include "auth/GrpcAuth.h"
#include "config/AddressErrors.h"
#include "config/AudioProvider.h"
#include "config/ConfigurationManager.h"
#include "config/SavedEntityLists.h"
#include "logging/GrpcLogger.h"
#include "logging/Log.h"
#include "logging/WiringReport.h"
#include "net/HostAddress.h"
#include "partylines/PartyLine.h"
#include "partylines/PartyLineManager.h"
#include "scheduler/EventManager.h"
#include "speech_to_text.pb.h"
#include "SpeechToText/PartyLineTranscriptionManager.h"
#include "web_user.pb.h"
#include "SpeechToText/TranscriberManager.h"
#include "common/NetworkPolicy.h"
#include "common/UnixSocketTarget.h"
#include "system/BoundedFileRead.h"
#include "system/DataFolder.h"
#include "system/LinuxHostReader.h"
#include "FailoverHooks.h"
#include "system/OrvexCoreUtilities.h"
#include "timing/GptpWorker.h"
#include "video/streams/VideoStreams.h"
#include "mesh_state.pb.h"

namespace {

// Open while the system service's configured members may be told of a rule's
// leave; closed by the RPC thread before the service goes.
struct AutomationMembersGate {
  std::mutex mutex;
  bool open = true;
};

constexpr std::chrono::seconds kShutdownDeadline{2};

// Where the API's TCP port listens: the setting rpc_bind_address, or every
// address by the address-family policy when it is the unspecified address.
// A zone's interface that was not there when the settings were read is looked
// up again at each try.
std::string ApiListenAddress(const orvex::ArcRwLock<orvex::SystemConfig>& system, int port) {
  const orvex::IpAddr setting = system.read()->data.base.rpc_bind_address;
  if (setting.isUnspecified()) return orvex::NetworkPolicy::Instance().ListenAddress(port);
  const auto bind = setting.withZoneLookedUp();
  return (bind ? *bind : setting).toUriHost() + ":" + std::to_string(port);
}
// Why the API's TCP port does not listen on rpc_bind_address now: its zone's
// interface is not there. It is not listened on at all then, rather than on
// every interface in its place. Empty when it can listen.
std::string ApiListenRefusal(const orvex::ArcRwLock<orvex::SystemConfig>& system) {
  const orvex::IpAddr setting = system.read()->data.base.rpc_bind_address;
  const auto bind = setting.withZoneLookedUp();
  if (bind) return std::string();
  return "rpc_bind_address '" + setting.toSettingText() + "' " + std::string(orvex::describeIpAddrErr(bind.error()));
}
// An API whose TCP port listens beyond loopback while access control is off
// is open to whoever reaches it: the access control raises a warning
// condition (logged at WARNING, saying what to set) from the start, until its
// mode changes. An empty address says the TCP port does not listen (another
// program holds it): nothing is open then, and the condition goes until it
// binds.
void WarnIfTheApiIsOpenToTheNetwork(const orvex::ArcRwLock<orvex::SystemConfig>& system,
                                    const std::string& listen_address) {
  const bool beyond_loopback = !system.read()->data.base.rpc_bind_address.isLoopback();
  orvex::GrpcAuth::Instance().SetNetworkListenAddress(beyond_loopback ? listen_address : std::string());
}

// How often a stopping listener looks whether its last calls have ended.
constexpr std::chrono::milliseconds kShutdownPoll{5};

// The live events' subscription to the revisions of the running configuration.
constexpr std::uint64_t kEventBindingsSubscriber = 0x45564E54;

// Raised while rpc_port cannot be bound.
constexpr char kPortUnavailableCondition[] = "rpc/port_unavailable";

// The server of this engine's own that its settings also put on the API's TCP
// port, with the setting and the line that sets it; "" when none does. The
// bind error says so, which gRPC's own text cannot.
std::string OwnServerOnPort(int port, const orvex::WebPanelConfigData& panel, const orvex::SystemConfigData& system) {
  struct Server {
    std::uint16_t port;
    std::string_view section;
    std::string_view key;
    std::string_view what;
  };
  const Server servers[] = {
      {panel.web_port, "web_panel", "web_port", "this engine's own browser panel"},
      {panel.http_redirect_port.value_or(0), "web_panel", "http_redirect_port",
       "this engine's own redirect to its browser panel"},
      {system.base.sip_port, "system_config", "sip_port", "this engine's own SIP user agent"},
  };
  for (const Server& server : servers) {
    if (server.port == 0 || server.port != port) continue;
    const orvex::cli::SettingsFileCheck files(OrvexCoreUtilities::orvexStorageFolder());
    std::string where = files.Where(server.section, server.key, std::to_string(port));
    if (where.empty()) where = " (its default)";
    return "it is [" + std::string(server.section) + "] " + std::string(server.key) + " of " +
           std::string(server.what) + where + ": give rpc_port or " + std::string(server.key) + " another port";
  }
  return "";
}

PtpSettingsReader PtpSettingsOf(const orvex::ArcRwLock<orvex::SystemConfig>& system) {
  return [system] {
    auto config = system.read();
    return PtpServiceSettings{config->data.base.ignore_master_clock,
                              orvex::interfaceIpv4Text(config->data.base.ptp_interface_address)};
  };
}

// What the browser panel's remote mic kill needs of the rest of the engine:
// the outbound stream service releases the keys that held a crosspoint it
// removed, automation hears every kill made here and may ask for one. Each
// hook holds the panel service weakly. The mesh relays kills to other cores.
void WireRemoteMicKill(const std::shared_ptr<WebAudioService>& audio, grpc::Service* outboundStreams,
                       const std::shared_ptr<AutomationManager>& automation) {
  const std::weak_ptr<WebAudioService> weak = audio;
  if (outboundStreams)
    SetOutboundPanelUnlatch(*outboundStreams,
                            [weak](const AudioChannelKey& source, const AudioChannelKey& sink,
                                   const std::vector<std::pair<std::uint32_t, std::uint32_t>>& keys,
                                   const std::vector<std::uint32_t>& lines) -> std::uint64_t {
                              const auto panels = weak.lock();
                              return panels ? panels->unlatchCrosspoint(source, sink, keys, lines) : 0;
                            });
  if (!automation) return;
  audio->setRmkListener([manager = std::weak_ptr<AutomationManager>(automation)](const RmkEvent& event) {
    const auto rules = manager.lock();
    if (!rules) return;
    rules->RemoteMicKillPerformed(RemoteMicKillNotice{rmkScopeKind(event.kind),
                                                      event.lines.empty() ? 0u : event.lines.front(), event.user,
                                                      event.byUserId, event.byName, event.killedUsers,
                                                      event.killedKeys, event.remote});
  });
  automation->SetRemoteMicKillControl(
      [weak](const RemoteMicKillActionConfig& action, const std::string& name, bool& success) -> std::string {
        success = false;
        const auto panels = weak.lock();
        if (!panels) return "Remote mic kill: this core serves no panels";
        std::string error;
        const auto scope = rmkScopeOf(static_cast<audio_worker::RmkScopeKind>(action.scope), action.party_line_id,
                                      action.web_user_id, &error);
        if (!scope) return "Remote mic kill: " + error;
        if (const std::string problem = panels->rmkScopeProblem(*scope); !problem.empty())
          return "Remote mic kill: " + problem;
        const audio_worker::RemoteMicKillResponse done = panels->performRmk(*scope, {"", name, 0}, false, false);
        success = true;
        return "Remote mic kill (" + rmkScopeName(scope->kind) + ") turned off " + std::to_string(done.killed_keys()) +
               " talk key(s) of " + std::to_string(done.killed_users()) + " user(s)" +
               (done.unreachable_cores_size() > 0
                    ? "; " + std::to_string(done.unreachable_cores_size()) + " core(s) unreachable"
                    : std::string());
      });
}

}  // namespace

RpcServer::RpcServer(orvex::EngineConfigs settings)
    : settings_(std::move(settings)), listener_future_(listener_promise_.get_future().share()) {}

RpcServer::~RpcServer() { Stop(); }

void RpcServer::Start(std::shared_ptr<GrpcLogger> log_sink, int port) {
  log_sink_ = std::move(log_sink);
  orvex::GrpcAuth::Instance().SetStopping(false);
  thread_ = std::thread([this, port] { start_thread_(port); });
}

void RpcServer::StopCalls() {
  if (!thread_.joinable() || calls_stopped_at_) return;
  calls_stopped_at_ = std::chrono::steady_clock::now();
  stop_requested_ = true;
  // Blocks while the RPC thread is still building, until the listener has
  // started or failed.
  const std::shared_ptr<RpcListener> listener = listener_future_.get();
  // New calls are refused from here on. Open streams never end on their own:
  // they are ended first. The calls still running then get up to the grace
  // to finish (and their changes to be saved); the listener stops afterwards
  // (Stop), at once: an idle client connection would otherwise hold the stop
  // for the whole grace, since the server waits for connections to close as
  // well. How long this took is logged: a call that outlived the grace, or a
  // listener that waited for its connections, shows there.
  orvex::GrpcAuth::Instance().SetStopping(true);
  // And the health service says so: a health watcher is told NOT_SERVING
  // now, not SERVING until the listener cuts it off. The hold is never let
  // go; the listener goes with the stop.
  if (listener) listener->HoldServing(true);
  const auto stop_start = *calls_stopped_at_;
  OpenServerStreams::Instance().EndAll();
  const auto grace_end = stop_start + kShutdownDeadline;
  // One pause at least: a call let in just before the switch is counted once
  // it reaches its service.
  do {
    std::this_thread::sleep_for(kShutdownPoll);
  } while (orvex::ActiveRpcStreams::Instance().CallsInFlight() > 0 && std::chrono::steady_clock::now() < grace_end);
  if (const std::int64_t running = orvex::ActiveRpcStreams::Instance().CallsInFlight(); running > 0) {
    LOG(WARNING) << "RpcServer: " << running << " call(s) still running after the stop's grace of "
                 << kShutdownDeadline.count() << " s are cut off";
  }
  calls_wait_ = std::chrono::steady_clock::now() - stop_start;
}

void RpcServer::Stop() {
  if (!thread_.joinable()) return;
  StopCalls();
  // The API's own stop: the wait for its calls, then the listener and the
  // RPC thread (what the engine did between the two is not counted).
  const auto begun = std::chrono::steady_clock::now();
  const std::shared_ptr<RpcListener> listener = listener_future_.get();
  if (listener) listener->Shutdown(std::chrono::system_clock::now());
  thread_.join();
  // No listener is left to refuse for; a server started after this one (in
  // the same process) takes calls again.
  orvex::GrpcAuth::Instance().SetStopping(false);
  LOG(INFO) << "RpcServer: the API stopped in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(calls_wait_ +
                                                                      (std::chrono::steady_clock::now() - begun))
                   .count()
            << " ms";
}

void RpcServer::start_thread_(int port) {
  const std::string listen_address = ApiListenAddress(settings_.system, port);
  const bool safe_mode = !settings_.safeModeReason.empty();
  const bool witness = !safe_mode && settings_.intramesh.read()->data.witness;
  orvex::GrpcAuth::Instance().SetWitness(witness);
  const orvex::ArcRwLock<orvex::SystemConfig>& system = settings_.system;
  // No revision of the running configuration is built before the stored one
  // is back: a configuration stream opened at the start (or the health
  // monitor) was handed the empty configuration of before the restore and
  // then a half-restored one, as if the stored entities were gone. Its
  // first revision is now the restored configuration, whole.
  struct RevisionHold {
    bool held = false;
    void End() {
      if (!held) return;
      held = false;
      ConfigChangePublisher::Instance().Release();
    }
    ~RevisionHold() { End(); }
  } revision_hold;
  if (!safe_mode && !witness) {
    ConfigChangePublisher::Instance().Hold();
    revision_hold.held = true;
  }

  // The services, in their construction order. Each subsystem's services and
  // hooks join this order where they belong as the subsystem is added. Each
  // service is built through the factory of its RpcServer/<Name>Factory.h, so
  // this file never compiles the generated API (RpcServer/README.md).
  orvex::CoreRestart::Instance().UseConfig(system);
  // The audio services act on the running engine. The device services list
  // devices with the provider of the settings while the audio engine has none.
  const std::string audio_provider(orvex::audioProviderName(system.read()->data.base.audio_provider));
  std::unique_ptr<grpc::Service> inbound_stream_service;
  std::unique_ptr<grpc::Service> input_device_service;
  std::unique_ptr<grpc::Service> tone_channel_service;
  std::unique_ptr<grpc::Service> output_device_service;
  std::unique_ptr<grpc::Service> channel_service;
  std::unique_ptr<grpc::Service> diagnostic_service;
  if (engine_.audio && engine_.channels) {
    inbound_stream_service = MakeInboundStreamService(engine_.audio, engine_.channels);
    input_device_service = MakeInputDeviceAudioService(audio_provider, engine_.audio);
    tone_channel_service = MakeToneChannelService(engine_.audio);
    output_device_service = MakeOutputDeviceAudioService(engine_.audio, audio_provider);
    channel_service = MakeChannelService(engine_.channels);
    // Its log stream feeds from the engine's gRPC log sink. The browser
    // panel's session labels and the packet-forwarding levels are installed
    // here once those services exist; until then both give nothing.
    diagnostic_service = MakeDiagnosticService(engine_.channels, engine_.inbound_streams, engine_.outbound_streams,
                                               engine_.output_devices, log_sink_);
  }
  const std::unique_ptr<grpc::Service> ptp_service =
      MakePtpService(PtpSettingsOf(system), [] { return orvex::GptpWorker::Instance().Snapshot(); });
  // SAP/SDP scanning and records, over the engine's SDP worker.
  const std::unique_ptr<grpc::Service> sdp_service = MakeSdpService(engine_.sdp, system);
  const std::unique_ptr<grpc::Service> auth_service = MakeAuthService(system);
  // Software updates: a pending install is reconciled with this version first.
  const std::unique_ptr<grpc::Service> update_service = MakeUpdateService();
  // API access control is loaded before any service can be reached.
  orvex::GrpcAuth::Instance().Load(system);
  const std::unique_ptr<grpc::Service> certificate_service = MakeCertificateService();
  SystemServiceParts system_parts =
      MakeSystemService(settings_, {engine_.configuration, engine_.audio, engine_.channels, engine_.recordings,
                                    engine_.automation, engine_.routing_inbound, engine_.routing_outbound,
                                    engine_.sdp});
  const std::unique_ptr<grpc::Service> system_service = std::move(system_parts.service);
  // A source started by any path gives its party lines back the members that
  // talk on it; the hook goes before the system service it calls.
  struct SourceHook {
    std::shared_ptr<AES67Worker> audio;
    ~SourceHook() {
      if (audio) audio->SetSourceStartedHook({});
    }
  } const source_hook{engine_.audio};
  if (engine_.audio) engine_.audio->SetSourceStartedHook(system_parts.source_started);
  // The audio-file players and the audio library, over the audio facade.
  const std::unique_ptr<grpc::Service> audio_file_service =
      engine_.audio ? MakeAudioFileService(engine_.audio, engine_.channels) : nullptr;
  // SIP accounts and calls; its status feeds the health monitor.
  const std::unique_ptr<grpc::Service> sip_service =
      engine_.audio ? MakeSipUserAgentService(engine_.audio, engine_.channels, system_parts.sip_accounts_added) : nullptr;
  // Duplex streams over the inbound and outbound stream paths.
  std::unique_ptr<grpc::Service> duplex_stream_service;
  if (engine_.audio && engine_.channels) duplex_stream_service = MakeDuplexStreamService(engine_.audio, engine_.channels);
  // The timestamp-preserving routing matrix.
  std::unique_ptr<grpc::Service> stream_routing_service;
  if (engine_.routing_inbound && engine_.routing_outbound)
    stream_routing_service = MakeStreamRoutingService(engine_.routing_inbound, engine_.routing_outbound);
  // The packet forwarding streams; their levels feed the diagnostics level stream.
  std::unique_ptr<grpc::Service> packet_forwarding_service;
  if (engine_.packet_forwarding) {
    packet_forwarding_service = MakePacketForwardingService(engine_.packet_forwarding);
    SetDiagnosticPacketForwardingLevels(
        [weak = std::weak_ptr<PacketForwardingStreamManager>(engine_.packet_forwarding)] {
          const auto manager = weak.lock();
          return manager ? manager->GetLevels() : std::vector<Orvex::StreamLevels>{};
        });
  }
  // The video RTP streams: the registry takes the settings before any stream
  // can start, then its service. The TTL is read on its own: a read guard in
  // the call would be held while the registry takes its lock, which its
  // streams hold as they read the settings.
  const int multicast_ttl = system.read()->data.base.multicast_ttl;
  orvex::video::VideoStreams::Instance().UseConfig(system, multicast_ttl);
  const std::unique_ptr<grpc::Service> video_stream_service = MakeVideoStreamService();
  // The video files: the registry takes the settings its senders use, then
  // the file service and the camera service.
  orvex::video::VideoFiles::Instance().UseConfig(system);
  const std::unique_ptr<grpc::Service> video_file_service = MakeVideoFileService();
  const std::unique_ptr<grpc::Service> video_device_service = MakeVideoDeviceService();
  // Video recordings, after the video file service.
  const std::unique_ptr<grpc::Service> video_recording_service = MakeVideoRecordingService();
  // Then automation, the link test and recordings.
  const std::unique_ptr<grpc::Service> automation_service =
      engine_.automation ? MakeAutomationService(engine_.automation) : nullptr;
  // The link test loads the network only with the plan's consent while this
  // core carries live streams; a browser panel's own listen stream is not one.
  const std::unique_ptr<grpc::Service> link_test_service = MakeLinkTestService(
      [inbound = std::weak_ptr<InboundStreamManager>(engine_.inbound_streams),
       outbound = std::weak_ptr<OutboundStreamManager>(engine_.outbound_streams)] {
        if (const auto streams = inbound.lock(); streams && !streams->GetInboundStreams().empty()) return true;
        const auto manager = outbound.lock();
        if (!manager) return false;
        std::map<std::uint32_t, std::shared_ptr<OutboundStream>> streams;
        {
          std::lock_guard hold(manager->mutex());
          streams = manager->streams();
        }
        return std::ranges::any_of(streams, [](const auto& entry) { return !entry.second->browser_listen.load(); });
      },
      system);
  const std::unique_ptr<grpc::Service> audio_recording_service =
      engine_.audio != nullptr && engine_.recordings != nullptr ? MakeAudioRecordingService(engine_.audio, engine_.recordings)
                                                                : nullptr;
  // Speech to text: the transcriber manager with the stored settings, whose
  // changes are stored (and written at once when the configuration persists),
  // its service, and automation's keyword trigger and transcriber control.
  orvex::stt::TranscriberManager::Dependencies speech;
  speech.audio_channels = engine_.channels;
  const auto playout_delay_ms = [tuning = settings_.audioTuning]() -> std::uint32_t {
    return tuning ? static_cast<std::uint32_t>(tuning->playoutDelay.load().count()) : 0;
  };
  speech.playout_delay_ms = playout_delay_ms;
  speech.settings_changed = [configuration = engine_.configuration,
                             system](const audio_worker::SpeechToTextSettings& stored) {
    if (!configuration) return;
    configuration->SaveSpeechToTextSettings(stored);
    if (system.read()->data.base.persist_configuration) configuration->WriteConfiguration();
  };
  orvex::WiringReport::Log("TranscriberManager::Dependencies", speech.Unset());
  const auto transcribers = std::make_shared<orvex::stt::TranscriberManager>(
      std::move(speech), engine_.configuration ? engine_.configuration->GetSpeechToTextSettings()
                                               : audio_worker::SpeechToTextSettings());
  system_parts.use_transcribers(transcribers);
  // Every transcript kept in a backlog is journalled for a standby to follow.
  transcribers->SetKept(
      [](const audio_worker::TranscriptEvent& event) { transcript_replication::Journal::Instance().Keep(event); });
  const std::unique_ptr<grpc::Service> speech_to_text_service = MakeSpeechToTextService(transcribers);
  transcribers->AddKeywordListener(
      [automation = std::weak_ptr<AutomationManager>(engine_.automation)](const audio_worker::KeywordHit& hit) {
        if (const auto manager = automation.lock()) manager->KeywordDetected(hit.session_id(), hit.keyword(), hit.score());
      });
  if (engine_.automation) {
    engine_.automation->SetTranscriberControl(
        [weak = std::weak_ptr<orvex::stt::TranscriberManager>(transcribers)](unsigned session_id, bool start) {
          const auto manager = weak.lock();
          if (!manager) return false;
          const auto results = start ? manager->Start({session_id}) : manager->Stop({session_id});
          return !results.empty() && results.front().status == audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
        });
  }

  std::unique_ptr<grpc::Service> party_line_service;
  if (engine_.audio && engine_.channels)
    party_line_service = MakePartyLineService(engine_.audio, engine_.channels, system_parts.party_line_left,
                                              system_parts.party_line_removed, system_parts.party_line_added);
  // A rule's party-line join is judged and recorded as a join over the API
  // is, and its leave takes the sides off the configured members too, as a
  // leave over the API does: else a member that the stored configuration
  // brought back stayed in it, and rejoined its line at the next start. The
  // configured members go with the system service: the gate closes before.
  const auto members_gate = std::make_shared<AutomationMembersGate>();
  if (engine_.automation && engine_.audio)
    engine_.automation->SetPartyLineHooks(
        [weak = std::weak_ptr<AES67Worker>(engine_.audio)](const PartyLineActionConfig& action) -> std::string {
          const auto worker = weak.lock();
          if (!worker) return "the engine is stopping";
          if (std::string missing = PartyLineMissing(worker, action.party_line_id); !missing.empty()) return missing;
          // An all-zero channel names none: the action joins only its other side.
          const auto named = [](const StoredChannelKey& channel) { return !(channel == StoredChannelKey{}); };
          const auto request = [&action](bool talk, bool listen) {
            audio_worker::JoinPartyLineRequest join;
            join.set_party_line_id(action.party_line_id);
            if (talk) action.talk_channel.ToProto(join.mutable_talk_channel());
            if (listen) {
              action.listen_channel.ToProto(join.mutable_listen_channel());
              join.set_listen_db_level(action.listen_db_level);
            }
            return join;
          };
          const bool talk = named(action.talk_channel), listen = named(action.listen_channel);
          if (!talk && !listen)
            return "Party line " + std::to_string(action.party_line_id) + ": the action names no channel to join";
          const auto joined = [&](bool talking, bool listening) {
            return JoinPartyLineMember(worker, request(talking, listening), "Automation: party line join") ==
                   PartyLineJoin::kJoined;
          };
          // Sides already on the line are where the action puts them: done.
          if (PartyLineMemberJoined(worker, request(talk, listen)) || joined(talk, listen)) return std::string{};
          if (!(talk && listen)) return JoinedNoSide(action.party_line_id);
          // Both sides named and refused together: each side is still asked on its own.
          const bool talking = joined(true, false);
          const bool listening = joined(false, true);
          return talking || listening ? std::string{} : JoinedNoSide(action.party_line_id);
        },
        [weak = std::weak_ptr<AES67Worker>(engine_.audio), gate = members_gate,
         left = system_parts.party_line_left](const PartyLineActionConfig& action) -> std::string {
          const auto worker = weak.lock();
          if (!worker) return "the engine is stopping";
          if (std::string missing = PartyLineMissing(worker, action.party_line_id); !missing.empty()) return missing;
          const AudioChannelKey talk{MakeEntityKey(action.talk_channel.session_id, action.talk_channel.entity_type),
                                     action.talk_channel.channel_index};
          const AudioChannelKey listen{
              MakeEntityKey(action.listen_channel.session_id, action.listen_channel.entity_type),
              action.listen_channel.channel_index};
          worker->PartyLineLeaveTalk(action.party_line_id, talk, listen.key, -1);
          worker->PartyLineLeaveListen(action.party_line_id, listen, talk.key, -1);
          audio_worker::AudioChannel talk_message, listen_message;
          action.talk_channel.ToProto(&talk_message);
          action.listen_channel.ToProto(&listen_message);
          RuntimePartyLineMembers::Instance().Leave(action.party_line_id, &talk_message, &listen_message);
          std::lock_guard hold(gate->mutex);
          if (gate->open && left) left(action.party_line_id, &talk_message, &listen_message);
          return std::string{};
        });
  // The stream-attached key panels and their connections, after the party lines.
  std::unique_ptr<grpc::Service> panel_service;
  if (engine_.audio && engine_.inbound_streams && engine_.outbound_streams)
    panel_service = MakePanelService(engine_.audio, engine_.inbound_streams, engine_.outbound_streams);

  // The mesh: the membership, the intramesh node (which starts the Raft node
  // here when the settings enable it), the publisher of this core's share and
  // the mesh administration service. Without a Raft node (an RPC server on
  // its own) there is none.
  std::unique_ptr<MeshParts> mesh;
  if (engine_.raft) mesh = std::make_unique<MeshParts>(settings_, engine_.raft, engine_.configuration, engine_.audio);
  // Mesh model locations are fetched from the core that serves them.
  if (mesh) transcribers->SetPeerChannel(mesh->PeerChannelSource());

  // The key exchange between engines, with automation's key-state listener
  // and the check that lets a failover pair's active core key the streams it
  // sends from the pair's virtual IP (a core certificate's caller, named in
  // the mesh as the instance that is active for the group of that address).
  const auto key_exchange = std::make_shared<MlkemKeyExchangeManager>(system, true);
  if (engine_.automation) {
    key_exchange->SetKeyStateListener(
        [automation = std::weak_ptr<AutomationManager>(engine_.automation)](const LegSecurity& leg, bool keyed) {
          const auto manager = automation.lock();
          if (!manager) return;
          RemoteAddressConfig remote;
          remote.ip_address = leg.peer_address();
          remote.port = leg.port();
          manager->StreamEncryptionKeyState(remote, leg.direction() == LegSecurity::Direction::Inbound ? 1 : 2, keyed);
        });
  }
  LegSecurityRegistry::Instance().SetKeyWantedHandler(
      [weak = std::weak_ptr<MlkemKeyExchangeManager>(key_exchange)](std::uint64_t leg_id) {
        if (const auto manager = weak.lock()) manager->KeyWanted(leg_id);
      });
  key_exchange->SetVirtualIpOwner([raft = engine_.raft](const std::string& address, const orvex::AuthPrincipal& caller) {
    if (!raft || caller.kind != orvex::AuthPrincipalKind::kCertificate || caller.uri.empty()) return false;
    return MeshIdentity::ActsForVirtualIp(raft->GetMeshState(), address, caller.uri);
  });
  orvex::WiringReport::Log("MlkemKeyExchangeManager", key_exchange->Unset(engine_.automation != nullptr));
  orvex::WiringReport::Log("LegSecurityRegistry",
                           orvex::WiringReport::Unset(
                               {{"key_wanted_handler", LegSecurityRegistry::Instance().HasKeyWantedHandler()}}));
  const std::unique_ptr<grpc::Service> key_exchange_service = MakeMlkemKeyExchangeService(key_exchange);

  // The event scheduler, in normal mode: its store and manager, the listen
  // ports new events may use ([scheduler], the smaller setting first), the
  // check that an event's audio interface is on this host, then its service.
  // A witness or a core in safe mode runs no events: its service answers so.
  // The lifecycle listener (automation) and the failover hooks join here as
  // those subsystems are added.
  std::shared_ptr<orvex::EventManager> event_manager;
  std::unique_ptr<grpc::Service> scheduler_service;
  // The system service's hooks around a reload, installed once below; each
  // target joins as it exists (the browser panel service's reload joins here
  // with that service).
  SystemServiceEventHooks hooks;
  if (engine_.audio && !safe_mode && !witness) {
    event_manager = std::make_shared<orvex::EventManager>(engine_.audio, orvex::EventStore());
    event_manager->SetPortRangeProvider([system] {
      const auto config = system.read();
      const std::uint32_t start = config->data.scheduler_port_range_start;
      const std::uint32_t end = config->data.scheduler_port_range_end;
      return orvex::SchedulerPortRange{std::min(start, end), std::max(start, end)};
    });
    // The event's address is its peer streams' interface, which a stream
    // takes as an IPv4 address or an interface name, loopback included; so
    // it is judged as those are. The failover monitor's own check (for its
    // virtual IP) knows no interface names and leaves the IPv4 loopback out,
    // which would keep an event on "eth0" or 127.0.0.1 waiting for ever.
    event_manager->SetAddressCheck([](const std::string& address) { return orvex::AddressIsOnThisHost(address); });
    scheduler_service = MakeSchedulerService(event_manager);
    if (engine_.automation) {
      event_manager->SetLifecycleListener(
          [automation = std::weak_ptr<AutomationManager>(engine_.automation)](const orvex::EventLifecycleNotice& n) {
            const auto manager = automation.lock();
            if (!manager) return;
            ScheduledEventNotice notice;
            notice.state = n.kind == orvex::EventLifecycleNotice::Kind::Ended    ? 1
                           : n.kind == orvex::EventLifecycleNotice::Kind::Failed ? 2
                                                                                 : 0;
            notice.event_id = n.eventId;
            notice.event_name = n.eventName;
            notice.start_ms = n.effectiveStartUnixMs;
            notice.end_ms = n.effectiveEndUnixMs;
            notice.duration_seconds = n.totalDurationSeconds;
            notice.panel_page = n.panelPage;
            notice.party_line_count = n.partyLineCount;
            notice.reason = n.reason;
            manager->ScheduledEventChanged(notice);
          });
    }
    // Live events are suspended around a reinitialise of the engine and
    // rebuilt after it; an applied change re-attaches their bindings.
    const std::weak_ptr<orvex::EventManager> weak_events = event_manager;
    hooks.before_reinitialize = [weak_events] {
      if (const auto events = weak_events.lock()) events->BeginSystemReinitialize();
    };
    hooks.after_reinitialize = [weak_events] {
      if (const auto events = weak_events.lock()) events->EndSystemReinitialize();
    };
    hooks.configuration_applied = [weak_events] {
      if (const auto events = weak_events.lock()) events->ReattachResources();
    };
  } else if (engine_.audio) {
    // A core that runs no events still serves the scheduler's methods, each
    // answering why, as every core serves the same API.
    scheduler_service = MakeSchedulerService(
        nullptr, safe_mode ? "Orvex Core is in safe mode: " + settings_.safeModeReason
                           : std::string("this core is a mesh witness (witness in intramesh.ini), which runs no "
                                         "scheduled events"));
  }

  // The outbound streams' service follows the mesh, scheduler and speech
  // objects once they exist.
  std::unique_ptr<grpc::Service> outbound_stream_service;
  if (engine_.audio && engine_.channels && engine_.outbound_streams)
    outbound_stream_service = MakeOutboundStreamService(engine_.channels, engine_.outbound_streams, engine_.audio);
  // The statistics resets list the streams through their services.
  if (diagnostic_service) {
    DiagnosticStatisticsSources statistics_sources;
    if (inbound_stream_service) statistics_sources.inbound = InboundStreamListerOf(*inbound_stream_service);
    if (outbound_stream_service) statistics_sources.outbound = OutboundStreamListerOf(*outbound_stream_service);
    if (packet_forwarding_service)
      statistics_sources.packet_forwarding = PacketForwardingListerOf(*packet_forwarding_service);
    if (stream_routing_service) statistics_sources.stream_routing = OutgoingStreamListerOf(*stream_routing_service);
    if (input_device_service) statistics_sources.input_devices = InputDeviceListerOf(*input_device_service);
    orvex::WiringReport::Log("DiagnosticStatisticsSources", statistics_sources.Unset());
    SetDiagnosticStatisticsSources(*diagnostic_service, std::move(statistics_sources));
  }

  // The health monitor reads the engine through the services built before
  // it, so it comes after the stream services it judges; it is destroyed
  // before them, so its thread never reads a service that is gone. The stream
  // routing and SIP sources join as their services are added. The sampler is the monitor's own, so
  // its CPU figure is the average between two host passes. Its disk check
  // also watches the file systems of the data folder, the recordings and the
  // audio library, whatever their type.
  const auto monitor_sampler = std::make_shared<SystemInfoSampler>(std::make_unique<orvex::LinuxHostReader>(
      "/proc", orvex::LinuxHostReader::SpaceReader{}, [] {
        const std::string folder = OrvexCoreUtilities::orvexStorageFolder();
        return std::vector<std::string>{
            folder, OrvexCoreUtilities::pathInFolder(folder, "recordings"),
            OrvexCoreUtilities::pathInFolder(folder, std::string(orvex::datafolder::kAudioFilesFolder))};
      }));
  SystemHealthMonitor::Sources monitor_sources;
  // The halves of a duplex stream are ordinary streams to the monitor: a
  // duplex stream that receives nothing or cannot send is reported as any other.
  if (inbound_stream_service)
    monitor_sources.inbound_streams = InboundStreamListerOf(*inbound_stream_service, /*with_duplex_halves=*/true);
  if (outbound_stream_service)
    monitor_sources.outbound_streams = OutboundStreamListerOf(*outbound_stream_service, /*with_duplex_halves=*/true);
  if (packet_forwarding_service) {
    monitor_sources.packet_forwarding_streams = PacketForwardingListerOf(*packet_forwarding_service);
    monitor_sources.media_clock_buffers = MediaClockBuffersOf(*packet_forwarding_service);
  }
  if (stream_routing_service) monitor_sources.outgoing_streams = OutgoingStreamListerOf(*stream_routing_service);
  if (sip_service) monitor_sources.sip_status = SipStatusReaderOf(*sip_service);
  monitor_sources.system_info = [monitor_sampler](audio_worker::GetSystemInfoStreamResponse* info) {
    monitor_sampler->Sample(info);
  };
  monitor_sources.ptp_status = PtpStatusReaderOf(*ptp_service);
  monitor_sources.certificate = []() -> std::optional<SystemHealthMonitor::CertificateInfo> {
    const auto status = orvex::CertificateStore::Instance().GetStatus();
    if (!status.certificate) return std::nullopt;
    return SystemHealthMonitor::CertificateInfo{status.certificate->subject, status.certificate->not_after_unix_ms};
  };
  orvex::WiringReport::Log("SystemHealthMonitor::Sources", monitor_sources.Unset(!safe_mode && !witness));
  const int health_clock_rate =
      SystemReadingSettings::FromEnvironment([](const char* name) { return std::getenv(name); }).health_clock_rate;
  const std::unique_ptr<grpc::Service> system_event_service =
      MakeSystemEventService(std::move(monitor_sources), SystemHealthMonitor::Clock::AtRate(health_clock_rate));

  // The browser panel's users and roles, in their own file. Shared, as the
  // panel's server and services will hold it too. With a Raft node its
  // changes and sessions go through the mesh, and every mesh state brings
  // the mesh's users, sessions and client routing back.
  const std::shared_ptr<WebUserService> web_users =
      MakeWebUserService(OrvexCoreUtilities::getWebUsersFilePath("web_users.json"), settings_);
  WebUserMeshHooks web_user_mesh;
  web_user_mesh.coreId = [] { return MeshIdentity::Instance().CoreId(); };
  web_user_mesh.logicalCoreId = [] { return MeshIdentity::Instance().LogicalCoreId(); };
  if (engine_.raft) {
    web_user_mesh.running = [raft = engine_.raft] { return raft->IsRunning(); };
    web_user_mesh.commit = [raft = engine_.raft](const audio_worker::MeshEntry& entry, std::string* error) {
      return raft->CommitMeshEntry(entry, error);
    };
    web_user_mesh.propose = [raft = engine_.raft](const audio_worker::MeshEntry& entry) {
      return raft->ProposeMeshEntry(entry);
    };
  }
  orvex::WiringReport::Log("WebUserMeshHooks", web_user_mesh.Unset(engine_.raft != nullptr));
  SetWebUserMesh(*web_users, std::move(web_user_mesh));
  if (mesh) mesh->SetPanelStateHandler(WebUserMeshStateHandler(web_users));
  // The directory sign-in configuration travels in the security bundle of a standby.
  SecurityReplication::Hooks security;
  security.directory = [weak = std::weak_ptr<WebUserService>(web_users)]() -> std::optional<audio_worker::DirectoryConfig> {
    if (const auto users = weak.lock()) return users->directoryConfig();
    return std::nullopt;
  };
  security.replace_directory = [weak = std::weak_ptr<WebUserService>(web_users)](const audio_worker::DirectoryConfig& config) {
    const auto users = weak.lock();
    return users ? users->replaceDirectoryConfig(config) : std::string("the panel service isn't running");
  };
  security.local_refusal = []() -> std::string {
    const orvex::CertificateStore::Paths paths = orvex::CertificateStore::Instance().CorePaths();
    // Read as the certificate store reads them: a pipe at a path holds no thread.
    const auto readable = [](const std::string& path) {
      std::string text;
      return !path.empty() && orvex::ReadFileBounded(path, orvex::CertificateStore::kMaxFileBytes, text) ==
                                  orvex::BoundedRead::kOk;
    };
    if (readable(paths.certificate_file) && readable(paths.private_key_file) && readable(paths.ca_cert_file)) return "";
    return "this core has no certificate and CA bundle to present to the active, so the copy can't be mutually "
           "authenticated";
  };
  orvex::WiringReport::Log("SecurityReplication::Hooks", security.Unset());
  SecurityReplication::Instance().SetHooks(std::move(security));
  // The browser panel service: every panel websocket and its WebRTC peer.
  // Browsers are turned away while the system reinitialises.
  std::shared_ptr<WebAudioService> web_audio;
  if (!safe_mode && !witness) {
    web_audio = std::make_shared<WebAudioService>(settings_, engine_.outbound_streams, engine_.channels,
                                                  engine_.audio ? engine_.audio->GetPartyLineManager() : nullptr,
                                                  web_users);
    WebAudioHooks panel_hooks = WebAudioService::HooksFor(web_audio);
    orvex::WiringReport::Log("WebAudioHooks", panel_hooks.Unset());
    SetWebUserAudio(*web_users, std::move(panel_hooks));
    // Panels name a tone by its name, as the tone service lists it.
    web_audio->setEntityNames([weak_worker = std::weak_ptr<AES67Worker>(engine_.audio)](AudioChannelKey key) {
      const auto worker = weak_worker.lock();
      if (!worker || EntityKeyType(key.key) != kEntityTypeToneChannel) return std::string();
      const auto tones = worker->GetToneGeneratorChannels();
      const auto tone = tones.find(EntityKeySession(key.key));
      return tone != tones.end() && tone->second ? tone->second->stream_name() : std::string();
    });
    const std::weak_ptr<WebAudioService> weak_audio = web_audio;
    SetDiagnosticSessionLabels([weak_audio] {
      const auto audio = weak_audio.lock();
      return audio ? audio->sessionUsers() : std::unordered_map<std::uint32_t, std::string>{};
    });
    hooks.before_reinitialize = [weak_audio, before = std::move(hooks.before_reinitialize)] {
      if (before) before();
      if (const auto audio = weak_audio.lock()) audio->beginReload();
    };
    hooks.reload_finished = [weak_audio, after = std::move(hooks.reload_finished)] {
      if (after) after();
      if (const auto audio = weak_audio.lock()) audio->endReload();
    };
    WireRemoteMicKill(web_audio, outbound_stream_service.get(), engine_.automation);
  }
  orvex::WiringReport::Log("SystemServiceEventHooks", hooks.Unset(!safe_mode && !witness));
  // Automation's controls are all installed by now (the automation service's
  // report callback, the transcriber control, the panels' remote mic kill),
  // and the scheduler's hooks.
  if (engine_.automation)
    orvex::WiringReport::Log("AutomationManager", engine_.automation->Unset(web_audio != nullptr));
  if (event_manager) orvex::WiringReport::Log("EventManager", event_manager->Unset(engine_.automation != nullptr));
  system_parts.set_hooks(std::move(hooks));
  // The browser panel's web server, started now when "web_panel.ini" enables
  // it; never in safe mode or on a mesh witness.
  const auto web_panel =
      std::make_shared<WebPanel>(settings_, web_users, !safe_mode && !witness, bind_retry_interval_);
  web_panel->StartIfEnabled();
  // The system service's panel methods change and report it.
  system_parts.use_web_panel(web_panel);
  system_parts.use_web_users(web_users);

  // Party-line transcription: the talkers of lines with transcription on,
  // over the transcriber manager's model store, named as the panel names
  // them. The party-line service (and with it the restore below) and the
  // panel hand it each line's settings and read its events.
  orvex::stt::PartyLineTranscriptionManager::Dependencies line_speech;
  const auto line_party_lines = engine_.audio ? engine_.audio->GetPartyLineManager() : nullptr;
  line_speech.party_lines = line_party_lines;
  line_speech.model_store = transcribers->model_store();
  line_speech.find_channel = [weak = std::weak_ptr<AudioChannelManager>(engine_.channels)](
                                 const AudioChannelKey& key) -> AudioChannel* {
    const auto pool = weak.lock();
    AudioChannel* channel = nullptr;
    return pool && pool->FindRemoteChannel(key, &channel) ? channel : nullptr;
  };
  line_speech.playout_delay_ms = playout_delay_ms;
  line_speech.describe_channel = [](const AudioChannelKey& key) {
    audio_worker::AudioChannel channel;
    AudioChannelKeyToProto(key, &channel);
    return channel;
  };
  line_speech.speaker_name = [weak = std::weak_ptr<WebAudioService>(web_audio)](std::uint32_t,
                                                                               const AudioChannelKey& key) {
    const auto audio = weak.lock();
    return audio ? audio->speakerName(key) : std::string();
  };
  line_speech.core_id = [] { return MeshIdentity::Instance().CoreId(); };
  line_speech.audio_channels = engine_.channels;
  orvex::WiringReport::Log("PartyLineTranscriptionManager::Dependencies", line_speech.Unset());
  const auto line_transcriptions = std::make_shared<orvex::stt::PartyLineTranscriptionManager>(std::move(line_speech));
  line_transcriptions->SetKept([](const audio_worker::PartyLineTranscriptEvent& event) {
    transcript_replication::Journal::Instance().Keep(event);
  });
  SetPartyLineTranscriptions(line_transcriptions);
  // A line transcribed with a model holds it as a transcriber does: the
  // model listing shows the line's id and the model is not deleted under it.
  transcribers->SetModelUsers([weak = std::weak_ptr<orvex::stt::PartyLineTranscriptionManager>(line_transcriptions),
                               weak_lines = std::weak_ptr<PartyLineManager>(line_party_lines)] {
    std::vector<orvex::stt::TranscriberManager::ModelUser> users;
    const auto manager = weak.lock();
    if (!manager) return users;
    const auto party_lines = weak_lines.lock();
    for (const auto& [id, settings] : manager->AllSettings()) {
      const auto line = party_lines ? party_lines->FindPartyLine(id) : nullptr;
      const std::string label = line ? line->get_label() : std::string();
      const auto talker = orvex::stt::PartyLineTranscriptionManager::TalkerConfig(settings, 0, {}, {});
      users.push_back({id, "party line " + (label.empty() ? std::to_string(id) : label),
                       orvex::stt::TranscriberManager::ModelsUsed(talker)});
    }
    return users;
  });
  if (web_audio) web_audio->setPartyLineTranscriptions(line_transcriptions);

  // The shared party lines' transcripts and members on the other cores: the
  // transcripts go to the party-line transcription, this core's own members
  // are the browser panel's list of each line.
  if (mesh) {
    MeshTranscripts::Transcriptions transcriptions;
    transcriptions.statuses = [weak = std::weak_ptr<orvex::stt::PartyLineTranscriptionManager>(line_transcriptions)] {
      const auto manager = weak.lock();
      return manager ? manager->Statuses() : std::vector<audio_worker::PartyLineTranscriptionStatus>{};
    };
    transcriptions.ingest = [weak = std::weak_ptr<orvex::stt::PartyLineTranscriptionManager>(line_transcriptions)](
                                const audio_worker::PartyLineTranscriptEvent& event) {
      if (const auto manager = weak.lock()) manager->Ingest(event);
    };
    transcriptions.end_unix_ms = &orvex::stt::PartyLineTranscriptionManager::EndUnixMs;
    transcriptions.kept = [weak = std::weak_ptr<orvex::stt::PartyLineTranscriptionManager>(line_transcriptions)](
                              std::uint32_t line) {
      const auto manager = weak.lock();
      return manager ? manager->Backlog(line, orvex::stt::PartyLineTranscriptionManager::kBacklogSeconds)
                     : std::vector<audio_worker::PartyLineTranscriptEvent>{};
    };
    orvex::WiringReport::Log("MeshTranscripts::Transcriptions", transcriptions.Unset());
    const std::weak_ptr<WebAudioService> weak_panels = web_audio;
    mesh->StartTextRelay([weak_panels](const audio_worker::DeliverPeerTextRequest& request) {
      const auto panels = weak_panels.lock();
      return panels ? panels->deliverPeerText(request) : 0u;
    });
    mesh->StartLineRelays(std::move(transcriptions), [weak_audio = std::weak_ptr<WebAudioService>(web_audio)](std::uint32_t line) {
      const auto audio = weak_audio.lock();
      return audio ? audio->meshLineMembers(line) : MeshLineMembers::Members{};
    });
    if (web_audio) {
      web_audio->setRemoteLineMembers([](std::uint32_t line) {
        const auto members = MeshLineMembers::Current();
        return members ? members->Remote(line) : MeshLineMembers::Members{};
      });
      web_audio->setPeerTextFanOut(
          [](const audio_worker::DeliverPeerTextRequest& request) { return MeshText::Instance().FanOut(request); });
    }
    mesh->StartRmkRelay([weak_panels](const audio_worker::DeliverPeerRmkRequest& request) {
      const auto panels = weak_panels.lock();
      return panels ? panels->deliverPeerRmk(request) : audio_worker::RemoteMicKillResponse();
    });
    if (web_audio)
      web_audio->setPeerRmkFanOut(
          [](const audio_worker::DeliverPeerRmkRequest& request) { return MeshRmk::Instance().FanOut(request); });
  }

  // The library's health and reflection services; both switches are read by
  // every server builder from here on.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  std::weak_ptr<RpcListener> weak_listener;
  const std::unique_ptr<grpc::Service> reflection_v1 =
      MakeReflectionV1Service([&weak_listener]() -> std::shared_ptr<grpc::Channel> {
        const auto listener = weak_listener.lock();
        return listener ? listener->InProcessChannel() : nullptr;
      });
  LOG(INFO) << "gRPC server reflection enabled";

  std::vector<grpc::Service*> services;
  for (grpc::Service* service : {inbound_stream_service.get(), input_device_service.get(), tone_channel_service.get(),
                                 output_device_service.get(), channel_service.get(), diagnostic_service.get(),
                                 ptp_service.get(), sdp_service.get(), auth_service.get(), update_service.get(),
                                 certificate_service.get(),
                                 system_service.get(), audio_file_service.get(), sip_service.get(),
                                 packet_forwarding_service.get(),
                                 audio_recording_service.get(), video_recording_service.get(),
                                 video_file_service.get(), video_device_service.get(),
                                 party_line_service.get(), panel_service.get(), system_event_service.get(),
                                 WebUserGrpcService(*web_users), outbound_stream_service.get(), scheduler_service.get(),
                                 key_exchange_service.get(), automation_service.get(), link_test_service.get(),
                                 stream_routing_service.get(), duplex_stream_service.get(),
                                 video_stream_service.get(), speech_to_text_service.get(), reflection_v1.get(),
                                 mesh ? mesh->service() : nullptr}) {
    if (service != nullptr) services.push_back(service);
  }
  RpcListener::Options options;
  // The TCP port's TLS identity is the certificate store's core slot; the
  // files behind its "current" paths are reloaded while the server runs.
  options.settings = [] {
    const auto paths = orvex::CertificateStore::Instance().CorePaths();
    return RpcListenerSettings{paths.certificate_file, paths.private_key_file, paths.ca_cert_file};
  };
  options.on_register = [](bool tls, const std::string& certificate_file, const std::string& private_key_file,
                           const std::string& ca_cert_file) {
    orvex::CertificateStore::Instance().SetGrpcListener(tls, certificate_file, private_key_file, ca_cert_file);
  };
  options.safe_mode_reason = settings_.safeModeReason;
  // First among the interceptors: a successful changing call marks the running configuration dirty.
  options.config_change_interceptor = [] {
    return std::make_unique<ConfigChangeInterceptorFactory>(ConfigChangePublisher::Instance());
  };
  // Third: stream secrets never leave the engine in an answer.
  options.secret_redaction_interceptor = [] { return std::make_unique<SecretRedactionInterceptorFactory>(); };
  options.listen_address = [system](int p) { return ApiListenAddress(system, p); };
  options.listen_refusal = [system] { return ApiListenRefusal(system); };
  orvex::WiringReport::Log("RpcListener::Options", options.Unset());
  const auto listener = std::make_shared<RpcListener>(std::move(services), std::move(options));
  weak_listener = listener;
  // SetRpcPort moves this listener's port.
  system_parts.use_listener(listener);
  // SetSystemSettings applies the mesh settings through the node, and the
  // node republishes this core once SetRpcPort has moved the port.
  if (mesh) {
    const std::weak_ptr<IntrameshNode> node = mesh->node();
    SystemServiceMeshNode mesh_node{[node](const std::function<void(orvex::IntrameshConfigData&)>& change)
                                        -> std::string {
                                      const auto live = node.lock();
                                      if (!live) return "the Intermesh node is gone";
                                      const IntrameshNode::Outcome outcome =
                                          live->Apply([&change](orvex::IntrameshConfigData& settings) {
                                            change(settings);
                                            return std::string();
                                          });
                                      return outcome.ok ? std::string() : outcome.error;
                                    },
                                    [node]() -> std::string {
                                      const auto live = node.lock();
                                      return live ? live->RpcEndpointChanged() : std::string();
                                    }};
    orvex::WiringReport::Log("SystemServiceMeshNode", mesh_node.Unset());
    system_parts.use_mesh_node(std::move(mesh_node));
  }

  std::string socket_path;
  if (system.read()->data.local_socket) {
    socket_path = OrvexCoreUtilities::getOrvexFilePath("grpc.sock");
    // Only a socket (left by an earlier run) is removed; anything else there
    // is someone's file and stays.
    std::error_code ignored;
    const auto status = std::filesystem::symlink_status(socket_path, ignored);
    if (std::filesystem::is_socket(status)) {
      std::filesystem::remove(socket_path, ignored);
    } else if (std::filesystem::exists(status) || std::filesystem::is_symlink(status)) {
      LOG(ERROR) << "gRPC local socket: " << socket_path
                 << " is not a socket, so it is left alone and the local socket is not opened";
      socket_path.clear();
    }
  }

  // The reason of safe mode is an alarm condition from the first call a client
  // can make, so it is raised before the listener opens.
  if (safe_mode) {
    SystemEventManager::Instance().Raise("system/startup", SystemEventManager::Severity::kAlarm,
                                         SystemEventManager::Category::kSystem, "Orvex Core is in safe mode",
                                         settings_.safeModeReason);
  }

  WarnIfTheApiIsOpenToTheNetwork(system, listen_address);
  // In normal mode the health service answers NOT_SERVING until the stored
  // configuration is back, so that a client waiting for SERVING never reads
  // a core still being restored; the API itself answers meanwhile. A
  // failover take-over holds it the same way while it restores the core.
  const bool restores = !safe_mode && !witness;
  if (restores) {
    listener->HoldServing(true);
    // And the configuration applies wait for it, so none is judged against
    // or mixed with a configuration half restored.
    if (system_parts.hold_applies) system_parts.hold_applies(true);
  }
  const RpcListener::Outcome started = listener->Start(port, socket_path);
  listener_promise_.set_value(listener);
  std::error_code no_file;
  // The local socket that could not be opened (a path too long for a socket
  // address) leaves TCP alone to serve.
  const bool local_socket_open = !socket_path.empty() && std::filesystem::is_socket(socket_path, no_file);
  if (local_socket_open) {
    ::chmod(socket_path.c_str(), S_IRUSR | S_IWUSR);
    LOG(INFO) << "gRPC local socket (no credentials needed) at " << socket_path;
  }
  // Where the TCP server listens: a port change while the port could not be
  // bound moves it elsewhere.
  const auto listening = [listener, system] {
    LOG(INFO) << "gRPC Server listening on " << ApiListenAddress(system, listener->port())
              << (listener->Tls() ? " (TLS)" : " (insecure)");
  };
  // A port that cannot be bound is tried again beside the work of the start
  // mode, until it binds or Stop shuts the listener down; the local socket
  // serves meanwhile.
  std::thread port_retry;
  // For the service manager's status, the reason of the last failed try.
  struct PortProblem {
    std::mutex mutex;
    std::string text;
  };
  const auto port_problem = std::make_shared<PortProblem>();
  if (started.code != 0) {
    std::string reason = OwnServerOnPort(port, settings_.webPanel.read()->data, system.read()->data);
    if (reason.empty()) reason = started.message;
    const auto tell = [listen_address, interval = bind_retry_interval_, port_problem](const std::string& why) {
      {
        std::lock_guard<std::mutex> hold(port_problem->mutex);
        port_problem->text = "the API's port " + listen_address + " could not be bound (" + why +
                             "); trying again every " + std::to_string(interval.count()) + " ms";
      }
      LOG(ERROR) << "could not start grpc server on " << listen_address << ": " << why << "; trying again every "
                 << interval.count() << " ms";
      SystemEventManager::Instance().Raise(kPortUnavailableCondition, SystemEventManager::Severity::kAlarm,
                                           SystemEventManager::Category::kSystem, "The gRPC API is not reachable",
                                           "could not listen on " + listen_address + ": " + why);
    };
    tell(reason);
    // Raised before the start so that a first call sees it, it said the API
    // listened where it could not.
    WarnIfTheApiIsOpenToTheNetwork(system, std::string());
    // A try that fails as the last one did says nothing more; one that fails
    // otherwise (the certificate files changed, the port was taken meanwhile)
    // is told once and becomes the condition's detail.
    port_retry = std::thread([listener, port, socket_path, interval = bind_retry_interval_, listening, tell,
                              system, last = started.message]() mutable {
      while (!listener->WaitForShutdown(interval)) {
        const RpcListener::Outcome retried = listener->Start(port, socket_path);
        if (retried.code != 0) {
          if (retried.message != last) tell(last = retried.message);
          continue;
        }
        SystemEventManager::Instance().Clear(kPortUnavailableCondition);
        // The port it listens on, a moved one included.
        WarnIfTheApiIsOpenToTheNetwork(system, ApiListenAddress(system, listener->port()));
        listening();
        return;
      }
    });
  } else {
    listening();
  }

  // Under a service manager that waits for notices: ready and alive only
  // while the API answers a call of its own, on a new connection each time
  // as any local client makes one (an accept that no longer works fails it).
  // Any answer counts, a refusal of access too; no answer in time does not.
  std::unique_ptr<ServiceNotifier> notifier;
  if (auto notices = ServiceNotifier::FromEnvironment()) {
    // Without the local socket, the TCP port where it listens at the time of
    // the probe (a port change moves it, and a probe of the old port would
    // have the manager end an engine whose API answers): loopback when it
    // listens on every address.
    notifier = std::make_unique<ServiceNotifier>(*notices, [local_socket_open, socket_path, listener, port,
                                                             system](std::chrono::milliseconds deadline) {
      std::string target = orvex::UnixSocketTarget::Of(socket_path);
      bool tls = false;
      if (!local_socket_open) {
        const int serving = listener->port() != 0 ? listener->port() : port;
        target = RpcListener::LocalHostOf(ApiListenAddress(system, serving)) + ":" + std::to_string(serving);
        tls = listener->Tls();
      }
      grpc::ChannelArguments arguments;
      arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      const auto channel = grpc::CreateCustomChannel(
          target, tls ? orvex::UnverifiedTlsChannelCredentials() : grpc::InsecureChannelCredentials(), arguments);
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + deadline);
      audio_worker::ServerInfo info;
      const grpc::Status status =
          audio_worker::SystemService::NewStub(channel)->GetServerInfo(&context, google::protobuf::Empty(), &info);
      if (status.error_code() == grpc::StatusCode::UNAVAILABLE ||
          status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)
        return target + ": " + status.error_message();
      return std::string();
    }, [port_problem] {
      if (!SystemEventManager::Instance().IsActive(kPortUnavailableCondition)) return std::string();
      std::lock_guard<std::mutex> hold(port_problem->mutex);
      return port_problem->text;
    });
    if (!notifier->Start()) notifier.reset();
  }

  // Witness and normal mode say first whether the browser panel serves.
  if (!safe_mode) web_panel->LogStartReport();
  // The work of the start mode: safe mode only serves the API; the restore of
  // the stored configuration (normal mode) and the mesh vote (witness mode)
  // run here once they exist.
  if (safe_mode) {
    LOG(ERROR) << "SAFE MODE: gRPC Server listening on " << listen_address
               << "; the configuration was not restored and audio is not running";
  } else if (witness) {
    LOG(WARNING) << "WITNESS: gRPC Server listening on " << listen_address << "; voting in the Intermesh only";
    if (mesh) {
      mesh->StartMembership();
      // A group that still names it (set before it became a witness) is told
      // that it can't serve, never handed the core.
      FailoverMonitor::Hooks witness_hooks;
      witness_hooks.serves_no_core = "this core is a mesh witness (witness in intramesh.ini), which runs no audio";
      mesh->StartFailoverMonitor(true, std::move(witness_hooks));
    }
  } else {
    // Which recording files are still being written, for a standby that copies them.
    recording_replication::SetInProgress(
        [weak = std::weak_ptr<AudioRecordingManager>(engine_.recordings)](const std::filesystem::path& path) {
          return recording_replication::BeingWritten(weak.lock().get(), path);
        });
    const RestoreSteps restore_steps{system_parts.restore_party_line_members, system_parts.keep_unrestored_entries,
                                     system_parts.sip_accounts_tried,
                                     [transcribers](const std::vector<audio_worker::Transcriber>& wanted) {
                                       transcribers->ApplyConfig(wanted);
                                     }};
    orvex::WiringReport::Log("RpcServer::RestoreSteps", restore_steps.Unset());
    // A failover standby leaves its own saved configuration unstarted (its
    // active runs the core), and a group member's scheduled events wait
    // until the monitor says it serves.
    // Asked before the state is read, so that a state read after it holds
    // what the leader had committed then.
    const bool caught_up = engine_.raft && engine_.raft->AppliedLeaderCommit();
    if (engine_.raft) MeshIdentity::Instance().Update(engine_.raft->GetMeshState(), engine_.raft->ServerId());
    const MeshIdentity::View identity = MeshIdentity::Instance().Current();
    // A group member that cannot tell from the mesh whether its standby
    // serves its core meanwhile starts nothing of it and saves nothing over
    // it: the monitor holds it back, fenced, until the mesh says.
    const std::optional<FailoverMonitor::HoldBack> hold_back =
        mesh ? mesh->HoldBackAtStart(FailoverRoleFolder(), identity, caught_up) : std::nullopt;
    if ((identity.group || hold_back) && event_manager) event_manager->SetDormant(true);
    if (identity.role == MeshIdentity::Role::kStandby) {
      LOG(WARNING) << "This core is a failover standby: its own saved configuration is not started";
      if (engine_.configuration) engine_.configuration->ClearConfiguration();
    } else if (hold_back) {
      LOG(WARNING) << "This core was in a failover group and " << hold_back->why
                   << ": its own saved configuration is not started";
    } else {
      RestoreStoredConfiguration(restore_steps, false);
    }
    revision_hold.End();
    // The mesh membership resumes the devices waiting to be added once the
    // stored configuration is back; the publisher takes this core's exports
    // from every configuration revision. The subscription builds the first
    // revision here, before saving is on: the save of the restored
    // configuration then runs on the publisher's thread, not before serving.
    if (mesh) mesh->FeedExportsFromConfiguration();
    // Saving starts after the restore, so re-created entities are not written back half-way.
    if (!hold_back) system_parts.start_saving_configuration();
    if (mesh) {
      mesh->StartMembership();
      // The monitor acts on this engine through its hooks; a standby's
      // followed transcripts go to this engine's backlogs and journal.
      FailoverMonitor::Hooks failover = MakeFailoverHooks(
          {&system_parts, [this, restore_steps] { RestoreStoredConfiguration(restore_steps, true); },
           [this] { RestoreSipAccounts({}, false); },
           [weak = std::weak_ptr<RpcListener>(listener), hold_applies = system_parts.hold_applies](bool restoring) {
             if (const auto held = weak.lock()) held->HoldServing(restoring);
             if (hold_applies) hold_applies(restoring);
           },
           engine_.configuration, event_manager, engine_.automation, transcribers, engine_.audio});
      failover.transcript_sink = std::make_shared<transcript_replication::Sink>(
          transcript_replication::LocalSink(transcribers, line_transcriptions, transcript_replication::Journal::Instance()));
      // The runtime an active publishes for its standby, and a take-over resumes.
      auto runtime = MakeRuntimeSources(event_manager, engine_.recordings, engine_.audio);
      orvex::WiringReport::Log("runtime_replication::Sources", runtime->Unset());
      mesh->StartFailoverMonitor(identity.role != MeshIdentity::Role::kStandby, std::move(failover), std::move(runtime),
                                 hold_back);
    }
  }
  // Scheduled events run once the stored configuration is back, so their
  // bindings find its channels.
  if (event_manager) event_manager->Start();
  // A bound channel that comes into being while its event is live (added
  // through its own service, a panel or the mesh, not only by a whole or
  // partial configuration apply) joins the event's line with the revision
  // that first shows it, as one that returns after it was removed does.
  if (event_manager)
    ConfigChangePublisher::Instance().Subscribe(
        kEventBindingsSubscriber, [weak = std::weak_ptr<orvex::EventManager>(event_manager)](
                                      const ConfigChangePublisher::Snapshot&) {
          if (const auto events = weak.lock()) events->ReattachResources();
        });
  if (restores) {
    listener->HoldServing(false);
    if (system_parts.hold_applies) system_parts.hold_applies(false);
  }
  if (notifier) notifier->Ready();
  listener->Wait();
  {
    std::lock_guard hold(members_gate->mutex);
    members_gate->open = false;
  }
  if (notifier) notifier->Stop();
  if (mesh) mesh->StopFailoverMonitor();
  if (web_audio) web_audio->setPartyLineTranscriptions(nullptr);
  SetPartyLineTranscriptions(nullptr);
  {
    std::lock_guard hold(sip_restore_mutex_);
    if (sip_restore_) sip_restore_->Stop();
  }
  if (event_manager) {
    ConfigChangePublisher::Instance().Unsubscribe(kEventBindingsSubscriber);
    event_manager->Stop();
  }
  if (port_retry.joinable()) port_retry.join();

  // The socket file outlives its server; a stopped engine leaves none behind.
  if (!socket_path.empty()) {
    std::error_code ignored;
    if (std::filesystem::is_socket(socket_path, ignored)) std::filesystem::remove(socket_path, ignored);
  }
  // The panel's server stops first, as when the panel is switched off: it
  // closes every browser connection (each leaves its lines and stops its
  // listen stream as any browser that goes does) and ends its sockets.
  // The service shut down before it would have closed them behind the
  // server's back, without a word in the log.
  web_users->stopHttpServer();
  // The panels end on this thread. A packet, track or socket callback may
  // still hold the service for its call; once shut down nothing starts a new
  // one, so the last reference is this one (a listen stream's sending thread
  // that ended the service would have waited for itself).
  if (web_audio) {
    web_audio->shutdown();
    for (int waited = 0; web_audio.use_count() > 1 && waited < 2000; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    web_audio.reset();
  }
}

bool RpcServer::RestoreSipAccounts(std::vector<SipAccountConfig> accounts, bool now, std::function<void()> tried) {
  const std::shared_ptr<AES67Worker> worker = engine_.audio;
  const std::shared_ptr<SipUserAgentManager> sip = worker ? worker->GetSipManager() : nullptr;
  if (!sip) return false;
  std::unique_lock hold(sip_restore_mutex_);
  if (!sip_restore_)
    sip_restore_ = std::make_unique<SipAccountRestore>(
        [sip] { return sip->enabled(); },
        [worker](const SipAccountConfig& account) { return worker->AddSipUserAgent(account); }, kSipRestorePoll);
  SipAccountRestore& restore = *sip_restore_;
  hold.unlock();
  restore.Restore(std::move(accounts), now, std::move(tried));
  return true;
}

void RpcServer::RestoreStoredConfiguration(const RestoreSteps& steps, bool restore_sip_accounts_now) {
  const auto& configuration = engine_.configuration;
  if (!configuration) return;
  // Subscribers get one revision, of the restored configuration, once the
  // restore has ended (a failover take-over's too).
  ConfigChangePublisher::Instance().Hold();
  struct ReleaseRevisions {
    ~ReleaseRevisions() { ConfigChangePublisher::Instance().Release(); }
  } release_revisions;
  // The shares go with the document they were read from, an empty one included.
  const auto restore_shares = [&configuration] {
    std::vector<std::pair<std::int32_t, std::uint32_t>> shared;
    for (const MeshShareConfig& share : configuration->GetMeshShares())
      shared.emplace_back(share.entity_type(), share.session_id());
    MeshShares::Instance().Replace(shared);
  };
  if (!settings_.system.read()->data.base.persist_configuration) {
    LOG(INFO) << "persist_configuration is off: starting with an empty configuration";
    configuration->ClearConfiguration();
    restore_shares();
    return;
  }
  configuration->ReadConfiguration();
  restore_shares();
  if (!configuration->HasConfiguration()) {
    // No account to add; a thread still waiting adds none of an older document's.
    if (restore_sip_accounts_now) RestoreSipAccounts({}, true);
    return;
  }
  // The entities start once the audio system has enabled its managers.
  AES67Worker* worker = engine_.audio.get();
  while (worker && !worker->WaitForManagersEnabled(std::chrono::milliseconds(200)))
    if (stop_requested_) return;

  LOG(INFO) << "Has configs, starting loading...";
  bool sip_accounts_judged_apart = false;
  // Whether this restore has kept its leftovers, and whether the accounts'
  // restore was tried before it had: shared with the accounts' restore thread.
  struct SipJudging {
    std::mutex mutex;
    bool entries_kept = false;
    bool tried_early = false;
  };
  const auto sip_judging = std::make_shared<SipJudging>();
  configuration->CreateRestoreStartedMarker();
  if (worker) {
    // The stored streams, devices and recorders are read once, in the
    // document's state at the start of the restore.
    const orvex::SavedEntityLists saved = orvex::fromSavedConfiguration(*configuration);
    ApplyInboundStreamConfig(engine_.audio, engine_.channels, saved.inbound_audio_streams);
    ApplyOutboundStreamConfig(saved.outbound_audio_streams, engine_.audio);
    // Duplex streams after the outbound streams, afresh.
    DuplexStreams::Instance().Forget();
    for (const auto& duplex : configuration->GetDuplexStreams())
      if (DuplexStreams::Instance().Start(duplex, engine_.channels, engine_.audio, StreamServiceHalves()) !=
          audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
        LOG(ERROR) << "Could not restore duplex stream " << duplex.session_id();
    if (!RestoreVideoStreams(*configuration)) LOG(ERROR) << "Could not restore every saved video stream";
    // The video files and webcams through their registries, afresh.
    orvex::video::VideoFiles::Instance().StopAll();
    const google::protobuf::RepeatedPtrField<audio_worker::VideoFile> video_files(saved.video_files.begin(),
                                                                                  saved.video_files.end());
    if (!orvex::video::VideoFiles::Instance().Reconcile(video_files))
      LOG(ERROR) << "Could not restore every saved video file";
    orvex::video::Webcams::Instance().StopAll();
    const google::protobuf::RepeatedPtrField<audio_worker::Webcam> webcams(saved.webcams.begin(), saved.webcams.end());
    if (!orvex::video::Webcams::Instance().Reconcile(webcams)) LOG(ERROR) << "Could not restore every saved webcam";
    for (const auto& tone : configuration->GetGenerateToneChannels())
      if (!worker->StartToneGeneratorChannel(tone))
        LOG(ERROR) << "Could not restore tone channel " << tone.session_id;
    ApplyInputDeviceAudioConfig(saved.input_audio_devices, engine_.audio);
    ApplyOutputDeviceAudioConfig(engine_.audio, saved.output_audio_devices);
    ApplyPartyLineConfig(engine_.audio, configuration->GetPartyLines());
    ApplyPanelConfig(engine_.audio, configuration->GetPanelConfigurations());
    ApplyPacketForwardingConfig(engine_.packet_forwarding, configuration->GetPacketForwardingStreams());
    // The SIP stack comes up after the clock locks, often after this restore
    // ends: the accounts that did not come back are judged once all were tried.
    // Tried before this restore has kept what did not come back (SIP up at
    // once, or no account to add), they are judged once it has.
    std::function<void()> tried;
    if (steps.sip_accounts_tried)
      tried = [sip_judging, judge = steps.sip_accounts_tried] {
        {
          std::lock_guard hold(sip_judging->mutex);
          if (!sip_judging->entries_kept) {
            sip_judging->tried_early = true;
            return;
          }
        }
        judge();
      };
    sip_accounts_judged_apart =
        RestoreSipAccounts(configuration->GetSipAccounts(), restore_sip_accounts_now, tried) && tried;
    ApplyStreamRoutingConfig(engine_.routing_inbound, engine_.routing_outbound,
                             configuration->GetStreamRoutingIncomingStreams(),
                             configuration->GetStreamRoutingOutgoingStreams(), configuration->GetStreamRoutingMappings());
    ApplyAudioFilesConfig(configuration->GetAudioFiles(), engine_.audio, engine_.channels);
    ApplyAudioRecordingConfig(saved.audio_recorders, *worker);
    // The video recordings through their registry, each as it was defined.
    const google::protobuf::RepeatedPtrField<audio_worker::VideoRecording> video_recordings(
        saved.video_recordings.begin(), saved.video_recordings.end());
    if (!orvex::video::VideoRecordings::Instance().Reconcile(video_recordings))
      LOG(ERROR) << "Could not restore every saved video recording";
    if (steps.transcribers) steps.transcribers(configuration->GetTranscribers());
    // Automation: the login profiles first, then the rules under their stored ids.
    if (engine_.automation) {
      engine_.automation->SetHttpAuthProfiles(configuration->GetHttpAuthProfiles());
      // With their counts of runs as stored. Those past the table's bound
      // are kept aside: the stored document keeps them (the condition of
      // entries not restored names them) and the next start tries them again.
      const std::vector<std::uint32_t> ids =
          engine_.automation->RestoreAutomationRules(configuration->GetAutomationRules());
      if (const auto left_out = std::count(ids.begin(), ids.end(), 0u); left_out > 0)
        LOG(ERROR) << left_out << " of " << ids.size()
                   << " stored automation rules are not restored: the core holds as many automation rules as it "
                      "may ("
                   << AutomationRuleConfig::kMaxRules << " rules, " << AutomationRuleConfig::kMaxTableBytes
                   << " bytes of them); the stored configuration keeps them";
    }
    // The routes last, once every source they name exists: streams, tones,
    // devices, players. Older documents keep tone routes apart: they come as
    // the later records of one list, which names each route once.
    ApplyInboundChannelAssociationsConfig(configuration->GetOutboundRoutes(), engine_.audio);
    ApplyRemoteChannelToOutputDeviceConfig(engine_.audio, configuration->GetRemoteChannelToOutputDevices());
    for (const auto& channel : configuration->GetRecordingChannels()) {
      const AudioChannelKey source{
          MakeEntityKey(channel.session_id, static_cast<std::uint32_t>(channel.entity_type)), channel.channel_index};
      if (!worker->AddChannelToAudioRecording(channel.recording_id, channel.recording_channel_index, source,
                                              channel.gain))
        LOG(ERROR) << "Could not restore recording " << channel.recording_id << " channel "
                   << channel.recording_channel_index;
    }
  }
  // Labels of channels that are not in the pool are left out silently.
  if (engine_.channels) {
    for (const auto& label : configuration->GetChannelLabels()) {
      AudioChannel* channel = nullptr;
      if (engine_.channels->FindRemoteChannel(
              MakeEntityKey(label.session_id, static_cast<std::uint32_t>(label.entity_type)), label.channel_index,
              &channel) &&
          channel != nullptr)
        channel->set_label(label.label);
    }
  }
  if (steps.party_line_members) steps.party_line_members();
  if (steps.keep_unrestored_entries) steps.keep_unrestored_entries(sip_accounts_judged_apart);
  bool judge_now = false;
  {
    std::lock_guard hold(sip_judging->mutex);
    sip_judging->entries_kept = true;
    judge_now = sip_judging->tried_early;
  }
  if (judge_now) steps.sip_accounts_tried();
  configuration->DeleteRestoreStartedMarker();
}
