#include "RpcServer/system/SystemServiceFactory.h"
#include "SpeechToText/TranscriberManager.h"
#include "SpeechToText/PartyLineTranscriptionManager.h"
#include "config/EngineConfigs.h"
#include "mesh_state.pb.h"
#include "system.grpc.pb.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "AES67Worker.h"
#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "recordings/AudioRecording.h"
#include "recordings/AudioRecordingManager.h"
#include "inbound/InboundStream.h"
#include "mesh/MeshChannels.h"
#include "mesh/MeshIdentity.h"
#include "mesh/MeshShares.h"
#include "outbound/OutboundStream.h"
#include "devices/InputDeviceAudioStream.h"
#include "devices/OutputDeviceAudioStream.h"
#include "forwarding/PacketForwardingStreamManager.h"
#include "partylines/PanelConfiguration.h"
#include "partylines/PartyLine.h"
#include "partylines/PartyLineManager.h"
#include "sip/SipUserAgentManager.h"
#include "files/WavFileStream.h"
#include "RpcServer/audio/AudioChannelProto.h"
#include "RpcServer/audio/AudioFileService.h"
#include "RpcServer/recording/AudioRecordingService.h"
#include "RpcServer/services/AutomationService.h"
#include "RpcServer/audio/DuplexHalves.h"
#include "RpcServer/video/streams/VideoStreamService.h"
#include "RpcServer/routing/StreamRoutingServiceFactory.h"
#include "RpcServer/audio/ConfiguredPartyLineMembers.h"
#include "RpcServer/audio/PartyLineServiceFactory.h"
#include "partylines/RuntimePartyLineMembers.h"
#include "RpcServer/audio/ChannelService.h"
#include "RpcServer/configuration/ConfigChangePublisher.h"
#include "config/delta/ConfigDelta.h"
#include "RpcServer/audio/InboundStreamService.h"
#include "RpcServer/audio/InputDeviceAudioServiceFactory.h"
#include "RpcServer/audio/OutputDeviceAudioServiceFactory.h"
#include "RpcServer/audio/PanelServiceFactory.h"
#include "RpcServer/audio/PacketForwardingService.h"
#include "RpcServer/audio/OutboundStreamService.h"
#include "RpcServer/audio/PartyLineServiceFactory.h"
#include "RpcServer/reactors/QueuedWriteReactor.h"
#include "RpcServer/configuration/RestoreLeftovers.h"
#include "RpcServer/configuration/RunningConfigurationStore.h"
#include "RpcServer/system/secret_redaction/SecretRedaction.h"
#include "RpcServer/audio/SipUserAgentServiceFactory.h"
#include "events/SystemEventManager.h"
#include "RpcServer/system/HeartbeatStreamer.h"
#include "RpcServer/system/InterfaceStatsSnapshot.h"
#include "RpcServer/system/LoadStreamer.h"
#include "RpcServer/system/SystemDataService.h"
#include "RpcServer/system/SystemInfoStreamer.h"
#include "RpcServer/system/SystemReadingSettings.h"
#include "RpcServer/system/SystemRouteService.h"
#include "RpcServer/reactors/AfterReplyReactor.h"
#include "RpcServer/configuration/ConfigStreamReactor.h"
#include "RpcServer/listener/RpcListener.h"
#include "RpcServer/system/settings_codec/SystemSettingsCodec.h"
#include "web_users/WebPanel.h"
#include "web_users/WebUserService.h"
#include "web_users/WebPanelActions.h"
#include "auth/CertificateStore.h"
#include "auth/GrpcAuthCredentials.h"
#include "common/NetworkPolicy.h"
#include "config/IncomingStreamConfig.h"
#include "config/OutgoingStreamConfig.h"
#include "config/ServiceUtils.h"
#include "config/StreamChannelMappingConfig.h"
#include "web_users/PanelMediaProto.h"
#include "RpcServer/audio/ToneChannelService.h"
#include "outbound/ToneChannel.h"
#include "common/BuildVersion.h"
#include "automation/AutomationManager.h"
#include "config/ConfigurationManager.h"
#include "logging/ApplyProblems.h"
#include "logging/Log.h"
#include "net/RawEthernetSocket.h"
#include "system/RunState.h"
#include "video/streams/VideoStreams.h"
#include "video/recordings/VideoRecordings.h"
#include "video/capture/Webcams.h"
#include "video/files/VideoFiles.h"

// The gRPC service audio_worker.SystemService. GetServerInfo, the one method
// any caller may use, tells who is answering: version and build, uptime and
// the safe-mode reason. The configuration methods (GetFullConfiguration,
// FullConfiguration, ApplyConfigurationChanges, GetConfigStream) work on the
// running objects: the service builds the running configuration for the
// ConfigChangePublisher, whose saver stores it in the stored configuration
// document. ApplyConfigurationChanges changes only what differs from the
// running configuration (config_delta) and answers the problems logged on
// its thread (orvex::ApplyProblems). The methods
// not overridden here answer UNIMPLEMENTED. The RPC thread builds it through
// MakeSystemService (SystemServiceFactory.h).
class SystemService final : public audio_worker::SystemService::CallbackService {
 public:
  SystemService(orvex::EngineConfigs settings, SystemServiceManagers managers);
  ~SystemService() override;
  SystemService(const SystemService&) = delete;
  SystemService& operator=(const SystemService&) = delete;

  grpc::ServerUnaryReactor* GetServerInfo(grpc::CallbackServerContext* context,
                                          const google::protobuf::Empty* request,
                                          audio_worker::ServerInfo* response) override;
  // Liveness, version and the host (this file's end).
  grpc::ServerWriteReactor<audio_worker::GetHeartbeatStreamResponse>* GetHeartbeatStream(
      grpc::CallbackServerContext* context, const google::protobuf::Empty* request) override;
  grpc::ServerUnaryReactor* GetSystemVersion(grpc::CallbackServerContext* context,
                                             const google::protobuf::Empty* request,
                                             audio_worker::GetSystemVersionResponse* response) override;
  grpc::ServerUnaryReactor* GetNetworkInterfaces(grpc::CallbackServerContext* context,
                                                 const audio_worker::GetNetworkInterfacesRequest* request,
                                                 audio_worker::GetNetworkInterfacesResponse* response) override;
  grpc::ServerWriteReactor<audio_worker::GetSystemInfoStreamResponse>* GetSystemInfoStream(
      grpc::CallbackServerContext* context, const google::protobuf::Empty* request) override;
  grpc::ServerWriteReactor<audio_worker::LoadSample>* StreamLoad(grpc::CallbackServerContext* context,
                                                                 const audio_worker::StreamLoadRequest* request) override;
  // The data folder as a whole (SystemDataService).
  grpc::ServerUnaryReactor* RequestResetToDefault(grpc::CallbackServerContext* context,
                                                  const audio_worker::RequestResetToDefaultRequest* request,
                                                  audio_worker::RequestResetToDefaultResponse* response) override {
    return SystemDataService::RequestResetToDefault(context, request, response);
  }
  grpc::ServerUnaryReactor* ConfirmResetToDefault(grpc::CallbackServerContext* context,
                                                  const audio_worker::ConfirmResetToDefaultRequest* request,
                                                  audio_worker::ConfirmResetToDefaultResponse* response) override {
    return SystemDataService::ConfirmResetToDefault(context, request, response);
  }
  grpc::ServerWriteReactor<audio_worker::DataFolderChunk>* DownloadDataFolder(
      grpc::CallbackServerContext* context, const audio_worker::DownloadDataFolderRequest* request) override {
    return SystemDataService::DownloadDataFolder(context, request);
  }
  grpc::ServerReadReactor<audio_worker::UploadDataFolderRequest>* UploadDataFolder(
      grpc::CallbackServerContext* context, audio_worker::UploadDataFolderResponse* response) override {
    return SystemDataService::UploadDataFolder(context, response);
  }
  // The public address and the source routes (SystemRouteService).
  grpc::ServerUnaryReactor* GetMyPublicIp(grpc::CallbackServerContext* context,
                                          const audio_worker::GetMyPublicIpRequest* request,
                                          audio_worker::GetMyPublicIpResponse* response) override {
    return routes_.GetMyPublicIp(context, request, response);
  }
  grpc::ServerUnaryReactor* ListSourceRoutes(grpc::CallbackServerContext* context,
                                             const audio_worker::ListSourceRoutesRequest* request,
                                             audio_worker::ListSourceRoutesResponse* response) override {
    return SystemRouteService::ListSourceRoutes(context, request, response);
  }
  grpc::ServerUnaryReactor* PlanSourceRoute(grpc::CallbackServerContext* context,
                                            const audio_worker::PlanSourceRouteRequest* request,
                                            audio_worker::SourceRouteResponse* response) override {
    return SystemRouteService::PlanSourceRoute(context, request, response);
  }
  grpc::ServerUnaryReactor* ApplySourceRoute(grpc::CallbackServerContext* context,
                                             const audio_worker::ApplySourceRouteRequest* request,
                                             audio_worker::SourceRouteResponse* response) override {
    return SystemRouteService::ApplySourceRoute(context, request, response);
  }
  grpc::ServerUnaryReactor* RemoveSourceRoute(grpc::CallbackServerContext* context,
                                              const audio_worker::RemoveSourceRouteRequest* request,
                                              audio_worker::RemoveSourceRouteResponse* response) override {
    return SystemRouteService::RemoveSourceRoute(context, request, response);
  }
  grpc::ServerUnaryReactor* GetFullConfiguration(grpc::CallbackServerContext* context,
                                                 const audio_worker::GetFullConfigurationRequest* request,
                                                 audio_worker::GetFullConfigurationResponse* response) override;
  grpc::ServerUnaryReactor* FullConfiguration(grpc::CallbackServerContext* context,
                                              const audio_worker::FullConfigurationRequest* request,
                                              audio_worker::FullConfigurationResponse* response) override;
  grpc::ServerWriteReactor<audio_worker::GetConfigStreamResponse>* GetConfigStream(
      grpc::CallbackServerContext* context, const google::protobuf::Empty* request) override;
  grpc::ServerUnaryReactor* ReinitializeSystem(grpc::CallbackServerContext* context,
                                               const google::protobuf::Empty* request,
                                               audio_worker::ReinitializeSystemResponse* response) override;
  grpc::ServerUnaryReactor* ClearConfiguration(grpc::CallbackServerContext* context,
                                               const google::protobuf::Empty* request,
                                               audio_worker::ClearConfigurationResponse* response) override;
  grpc::ServerUnaryReactor* ApplyConfigurationChanges(
      grpc::CallbackServerContext* context, const audio_worker::ApplyConfigurationChangesRequest* request,
      audio_worker::ApplyConfigurationChangesResponse* response) override;

  // The engine's own settings, read and changed while it runs.
  grpc::ServerUnaryReactor* GetSystemSettings(grpc::CallbackServerContext* context,
                                              const audio_worker::GetSystemSettingsRequest* request,
                                              audio_worker::GetSystemSettingsResponse* response) override;
  grpc::ServerUnaryReactor* SetSystemSettings(grpc::CallbackServerContext* context,
                                              const audio_worker::SetSystemSettingsRequest* request,
                                              audio_worker::SetSystemSettingsResponse* response) override;
  grpc::ServerUnaryReactor* GetNetworkSettings(grpc::CallbackServerContext* context,
                                               const audio_worker::GetNetworkSettingsRequest* request,
                                               audio_worker::GetNetworkSettingsResponse* response) override;
  grpc::ServerUnaryReactor* SetNetworkSettings(grpc::CallbackServerContext* context,
                                               const audio_worker::SetNetworkSettingsRequest* request,
                                               audio_worker::SetNetworkSettingsResponse* response) override;
  grpc::ServerUnaryReactor* SetRpcPort(grpc::CallbackServerContext* context,
                                       const audio_worker::SetRpcPortRequest* request,
                                       audio_worker::SetRpcPortResponse* response) override;
  // The browser panel: its switch, settings, status and certificate.
  grpc::ServerUnaryReactor* SetWebPanelEnabled(grpc::CallbackServerContext* context,
                                               const audio_worker::SetWebPanelEnabledRequest* request,
                                               audio_worker::WebPanelActionResponse* response) override;
  grpc::ServerUnaryReactor* GetWebPanelSettings(grpc::CallbackServerContext* context,
                                                const audio_worker::GetWebPanelSettingsRequest* request,
                                                audio_worker::GetWebPanelSettingsResponse* response) override;
  grpc::ServerUnaryReactor* SetWebPanelSettings(grpc::CallbackServerContext* context,
                                                const audio_worker::SetWebPanelSettingsRequest* request,
                                                audio_worker::WebPanelActionResponse* response) override;
  grpc::ServerUnaryReactor* GetWebPanelStatus(grpc::CallbackServerContext* context,
                                              const audio_worker::GetWebPanelStatusRequest* request,
                                              audio_worker::WebPanelStatus* response) override;
  grpc::ServerUnaryReactor* InstallWebPanelCertificates(grpc::CallbackServerContext* context,
                                                        const audio_worker::InstallCertificatesRequest* request,
                                                        audio_worker::WebPanelActionResponse* response) override;
  grpc::ServerUnaryReactor* GenerateWebPanelCertificates(grpc::CallbackServerContext* context,
                                                         const audio_worker::GenerateCertificatesRequest* request,
                                                         audio_worker::WebPanelActionResponse* response) override;
  grpc::ServerUnaryReactor* ClearWebPanelCertificates(grpc::CallbackServerContext* context,
                                                      const audio_worker::ClearWebPanelCertificatesRequest* request,
                                                      audio_worker::WebPanelActionResponse* response) override;

  // Given by the RPC thread before the listener opens.
  void UseWebPanel(std::shared_ptr<WebPanel> panel) { web_panel_ = std::move(panel); }
  void UseWebUsers(std::shared_ptr<WebUserService> users) { web_users_ = std::move(users); }
  void UseListener(std::weak_ptr<RpcListener> listener) { listener_ = std::move(listener); }
  void UseMeshNode(SystemServiceMeshNode node) { mesh_node_ = std::move(node); }
  void UseTranscribers(std::shared_ptr<orvex::stt::TranscriberManager> transcribers) {
    transcribers_ = std::move(transcribers);
  }
  // The three settings records as they stand, each read under its cell's
  // shared lock (system, then panel, then mesh, released in reverse).
  static orvex::EngineSettings CurrentSettings(const orvex::EngineConfigs& configs);

  // What failover does with the running and the stored configuration.
  void AdoptConfiguration(const audio_worker::GetFullConfigurationResponse& configuration);
  void StageStandby(const audio_worker::GetFullConfigurationResponse& configuration);
  bool TeardownRunning(bool quiet);
  // Forgets the duplex pairs and stops every video stream, file, recording and webcam.
  static void StopDuplexAndVideo();
  bool RunningConfigurationIsEmpty() const;
  // The panel media defaults of web_panel.ini, every field present.
  void AddPanelMedia(audio_worker::GetFullConfigurationResponse* configuration) const;
  // The managed panel users and roles, without secrets, when the administration application owns them.
  void AddPanelUsers(audio_worker::GetFullConfigurationResponse* configuration) const;
  // A configuration that manages the panel users takes them over; one that does not hands them back.
  void ApplyPanelUsers(const audio_worker::FullConfigurationRequest& configuration);
  // Whether the panel users a configuration carries can be taken; logs why not.
  bool PanelUsersApplicable(const audio_worker::FullConfigurationRequest& configuration, const char* method) const;
  // The valid fields of the given profiles; applied and saved only when a value changed.
  void ApplyPanelMedia(const audio_worker::PanelAudioProfile* audio, const audio_worker::PanelVideoProfile* video);

  // The answer of GetServerInfo.
  void FillServerInfo(audio_worker::ServerInfo& info) const;
  // The running configuration, appended to an empty message.
  void BuildFullConfiguration(audio_worker::GetFullConfigurationResponse* response) const;
  // Replaces the sections of the stored document that this engine runs and
  // rebuilds, under the store lock, and writes the document when asked to.
  // The stored SIP accounts are replaced only when forced (an adoption) or
  // while the SIP stack runs: an engine that runs none reports none.
  bool StoreConfiguration(const audio_worker::GetFullConfigurationResponse& configuration, bool write,
                          bool force_sip_accounts = false);
  bool StoreConfigurationLocked(const audio_worker::GetFullConfigurationResponse& configuration, bool write,
                                bool force_sip_accounts = false);
  void StartSavingConfiguration();
  void SetHooks(SystemServiceEventHooks hooks) { hooks_ = std::move(hooks); }
  // Runs the hook; one that throws is logged and the caller goes on.
  static void RunEventHook(const std::function<void()>& hook, const char* name);
  // The stored members become the configured ones and are joined again where their channels exist.
  void RestorePartyLineMembers(const std::vector<audio_worker::JoinPartyLineRequest>& members);
  // After a full replacement: the joins made at run time, on the lines that exist again.
  void RejoinRuntimePartyLineMembers();
  ConfiguredPartyLineMembers::Restorer MemberRestorer() const;
  void RestoreStoredPartyLineMembers() {
    if (configuration_manager_) RestorePartyLineMembers(configuration_manager_->GetPartyLineMembers());
  }
  // The stored entries the restore could not bring back stay stored.
  void KeepUnrestoredEntries();
  // The members of lines that exist: the configured ones and the joins made
  // over the party-line API, merged as joins merge.
  void AddConfiguredPartyLineMembers(audio_worker::GetFullConfigurationResponse* response) const;
  // A leave over the party-line API takes the sides off the configured members too.
  void PartyLineLeft(std::uint32_t party_line_id, const audio_worker::AudioChannel* talk,
                     const audio_worker::AudioChannel* listen) {
    configured_members_.Leave(party_line_id, talk, listen);
  }
  // The request's routes into outbound streams followed by its older tone
  // routes, each as a route from channel 0 of the tone channel.
  static std::vector<audio_worker::AudioStreamChannelAssociation> outboundAssociationsIncludingLegacyTones(
      const audio_worker::FullConfigurationRequest& request);

 private:
  // The sections a request names that this engine cannot create yet, by field name.
  std::vector<std::string> UnsupportedSections(const audio_worker::FullConfigurationRequest& request) const;
  // Whether this engine makes the list of that field name from a request.
  bool Creates(std::string_view field_name) const;
  // Whether the request's transcribers are each well formed, with ids of their
  // own; each that is not logged at ERROR under the method's name.
  bool TranscribersValid(const audio_worker::FullConfigurationRequest& request, const char* method) const;
  // The routing matrix's streams and mappings of a request; true when each was made.
  bool CreateStreamRouting(const audio_worker::FullConfigurationRequest& request);
  // The routing matrix emptied after the audio engine's teardown; the duplex
  // registry is forgotten only when that teardown stopped the halves.
  bool TeardownRoutedStreams(bool audio_torn_down);
  // A change of the running configuration: duplex streams reconciled, the
  // routing matrix made again when its lists differ from the running ones.
  bool ApplyRoutedStreamChanges(const audio_worker::FullConfigurationRequest& configuration);
  // Creates what the request asks for; false when anything failed.
  bool CreateRequested(const audio_worker::FullConfigurationRequest& request);
  // Why this engine must not apply a configuration of its own (a failover
  // standby or a fenced active); empty when it may.
  static std::string PassiveFailoverRole();
  // The checks before anything of a delta apply changes: the status to
  // answer when the request is refused (the reason logged at ERROR).
  static std::optional<audio_worker::SystemActionStatus> RefuseChanges(
      const audio_worker::ApplyConfigurationChangesRequest& request);
  // The request's parts this engine cannot apply: each logged at ERROR; true when there are none.
  bool AllPartsApplicable(const audio_worker::ApplyConfigurationChangesRequest& request) const;
  // Brings the running engine to the desired configuration by changing only
  // what differs; adds the counts to the response. True when every start,
  // update and route change succeeded (removals never fail it).
  bool ApplyConfigurationDelta(const audio_worker::FullConfigurationRequest& desired,
                               audio_worker::ApplyConfigurationChangesResponse& response);
  // The applied-fingerprint map from the configuration as it runs after an apply.
  void RememberAppliedConfiguration(const audio_worker::FullConfigurationRequest& desired);
  // Brings the configured routes into output devices to the desired ones;
  // false when an add or level change failed.
  bool ApplyDeviceRoutes(const audio_worker::FullConfigurationRequest& desired);
  // Joins the request's party-line members and adds them to the configured
  // ones, or makes them the configured ones (replace_party_line_members),
  // when the configured channels no member names leave the configuration's
  // lines; false when a line is missing or a join failed.
  bool ApplyPartyLineMembers(const audio_worker::ApplyConfigurationChangesRequest& request);
  // A whole configuration applied in full: its automation rules replace the
  // running ones, and its login profiles are stored and installed.
  void ReplaceAutomation(const audio_worker::FullConfigurationRequest& desired, const char* method);
  // Brings the configured routes into outbound streams to the desired ones;
  // false when an add or level change failed.
  bool ApplyOutboundRoutes(const audio_worker::FullConfigurationRequest& desired);
  // Brings the channels of the running recordings to the desired ones;
  // false when an add or level change failed.
  bool ApplyRecordingChannels(const audio_worker::FullConfigurationRequest& desired);
  // Labels the pool channels the configuration names; a missing channel is a warning.
  void ApplyChannelLabels(const audio_worker::FullConfigurationRequest& request) const;

  orvex::EngineConfigs settings_;
  std::shared_ptr<ConfigurationManager> configuration_manager_;
  std::shared_ptr<AES67Worker> aes67_worker_;
  std::shared_ptr<AudioChannelManager> channel_manager_;
  std::shared_ptr<AudioRecordingManager> recording_manager_;
  std::shared_ptr<AutomationManager> automation_;
  std::shared_ptr<TimestampPreservingInboundStreamManager> routing_inbound_;
  std::shared_ptr<TimestampPreservingOutboundStreamManager> routing_outbound_;
  ConfiguredPartyLineMembers configured_members_;
  // Held while the stored document's sections are replaced from a configuration.
  std::mutex store_lock_;
  // One full replacement, delta apply or reinitialization at a time.
  std::mutex apply_lock_;
  // A revision built while a replacement runs, or before one ended, is not
  // saved: it may mix the old and the new configuration. The replacement
  // writes its own result. The epoch counts the replacements that ended.
  std::atomic<bool> replacing_{false};
  std::atomic<std::uint64_t> epoch_{0};
  // What the publisher's last build saw (publisher thread only).
  bool built_while_replacing_ = false;
  std::uint64_t built_epoch_ = 0;
  SystemServiceEventHooks hooks_;
  // What the last delta apply left (apply lock).
  config_delta::AppliedFingerprints applied_fingerprints_;
  // Stored entries the start-up restore could not bring back; every save keeps them.
  RestoreLeftovers leftovers_;
  std::shared_ptr<WebPanel> web_panel_;
  // The panel users and roles, which a configuration may hand to the administration application.
  std::shared_ptr<WebUserService> web_users_;
  // The channel transcribers; their list is part of the configuration.
  std::shared_ptr<orvex::stt::TranscriberManager> transcribers_;
  std::weak_ptr<RpcListener> listener_;
  SystemServiceMeshNode mesh_node_;
  const SystemReadingSettings readings_ =
      SystemReadingSettings::FromEnvironment([](const char* name) { return std::getenv(name); });
  SystemRouteService routes_;
};

namespace {

// Set while the engine runs part of a requested configuration whose
// replacement failed; cleared by the next replacement or apply that succeeds.
constexpr char kPartialCondition[] = "config/partial_replacement";

// Party lines from this id on belong to scheduled events, not to the configuration.
constexpr std::uint32_t kScheduledLineIds = 0xF0000000u;

// The parts of a desired configuration that a delta apply brings about, with
// the transcribers where the engine has its speech-to-text service; every other
// list of a request must be empty, as this build cannot run those entities yet.
constexpr std::array<std::string_view, 29> kDeltaApplied = {
    "panel_audio_profile", "panel_video_profile",
    "inbound_streams",  "outbound_streams", "tone_channels",    "outbound_channel_associations",
    "tone_channel_associations", "party_lines", "audio_files", "audio_recordings",
    "add_inbound_channels_to_audio_recordings", "audio_channels", "input_devices", "output_devices",
    "remote_to_output_channel_associations", "panels", "packet_forwarding_streams", "automation_rules",
    "http_auth_profiles", "sip_accounts", "stream_routing_incoming_streams", "stream_routing_outgoing_streams",
    "stream_routing_mappings", "duplex_streams", "video_inbound_streams", "video_outbound_streams",
    "video_recordings", "video_files", "webcams"};

// The problem a failed apply answers when nothing was logged at ERROR.
constexpr char kSilentFailure[] = "Some items couldn't be started, and the core logged no reason: see its log";

AudioChannelKey ChannelKeyOf(const audio_worker::AudioChannel& channel) {
  return {MakeEntityKey(channel.session_id(), EngineEntityTypeOf(channel.entity_type())), channel.channel_index()};
}

// Inbound channels whose session the mesh router opened: their routes are the router's.
bool MeshOwnedInbound(const audio_worker::AudioChannel& channel) {
  const std::uint32_t session = channel.session_id();
  return channel.entity_type() == audio_worker::ENTITYTYPE_INBOUND_CHANNEL &&
         ((session >> 28) == 0xF || (session >> 24) == 0x71);
}

bool NamesAnotherCore(const google::protobuf::Message& message) {
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  if (descriptor->full_name() == "audio_worker.AudioChannel") {
    if (static_cast<const audio_worker::AudioChannel&>(message).core_id() != 0) return true;
  }
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const auto* field : fields) {
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int i = 0; i < reflection->FieldSize(message, field); ++i)
        if (NamesAnotherCore(reflection->GetRepeatedMessage(message, field, i))) return true;
    } else if (NamesAnotherCore(reflection->GetMessage(message, field))) {
      return true;
    }
  }
  return false;
}

}  // namespace

SystemService::SystemService(orvex::EngineConfigs settings, SystemServiceManagers managers)
    : settings_(std::move(settings)),
      configuration_manager_(std::move(managers.configuration_manager)),
      aes67_worker_(std::move(managers.aes67_worker)),
      channel_manager_(std::move(managers.channel_manager)),
      recording_manager_(std::move(managers.recordings)),
      automation_(std::move(managers.automation)),
      routing_inbound_(std::move(managers.routing_inbound)),
      routing_outbound_(std::move(managers.routing_outbound)) {
  ConfigChangePublisher::Instance().Start([this](audio_worker::GetFullConfigurationResponse* response) {
    built_epoch_ = epoch_.load();
    built_while_replacing_ = replacing_.load();
    BuildFullConfiguration(response);
    AddPanelMedia(response);
    AddPanelUsers(response);
  });
}

SystemService::~SystemService() {
  // The builder and the saver refer to this service: no revision is built or
  // saved from a half-destroyed one.
  ConfigChangePublisher::Instance().StopSaving();
  ConfigChangePublisher::Instance().Stop();
}

void SystemService::RunEventHook(const std::function<void()>& hook, const char* name) {
  if (!hook) return;
  try {
    hook();
  } catch (const std::exception& e) {
    LOG(ERROR) << "the scheduled event " << name << " hook threw: " << e.what();
  } catch (...) {
    LOG(ERROR) << "the scheduled event " << name << " hook threw";
  }
}

void SystemService::FillServerInfo(audio_worker::ServerInfo& info) const {
  info.set_semver(orvex::build::kVersion);
  info.set_build_id(orvex::build::kReleaseTag);
  info.set_git_sha(orvex::build::kGitSha);
  info.set_is_release(orvex::build::kIsRelease);
  info.set_uptime_seconds(orvex::serverUptimeSeconds());
  info.set_start_unix_time(orvex::serverStartUnixTime());
  info.set_startup_error(settings_.safeModeReason);
  info.set_sip_port(SipUserAgentManager::active_port_.load());
  // AVB needs raw Ethernet (root or CAP_NET_RAW); the interfaces are listed
  // either way, as the list does not depend on that right.
  auto* media = info.mutable_media_capabilities();
  std::string reason;
  media->set_avb_supported(orvex::RawEthernetSocket::Supported(&reason));
  media->set_avb_unavailable_reason(media->avb_supported() ? std::string() : reason);
  for (const orvex::RawInterfaceInfo& raw : orvex::RawEthernetSocket::ListInterfaces())
    media->add_avb_interfaces(raw.name);
  VideoStreamService::FillCodecCapabilities(media->mutable_video_codecs());
}

grpc::ServerUnaryReactor* SystemService::GetServerInfo(grpc::CallbackServerContext* context,
                                                       const google::protobuf::Empty* /*request*/,
                                                       audio_worker::ServerInfo* response) {
  LOG(INFO) << "SystemService::GetServerInfo";
  FillServerInfo(*response);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

void SystemService::BuildFullConfiguration(audio_worker::GetFullConfigurationResponse* response) const {
  if (configuration_manager_) {
    const auto [name, version] = configuration_manager_->GetNameAndVersion();
    response->set_configuration_name(name);
    response->set_configuration_version(version);
  }
  // Each manager's snapshot is taken under its own lock; converted outside it.
  // Streams the engine opened for its own purposes are left out.
  // The halves of a duplex stream are listed as the duplex stream only.
  std::map<std::uint32_t, std::shared_ptr<OutboundStream>> outbound;
  const DuplexStreams& duplex = DuplexStreams::Instance();
  if (aes67_worker_) {
    for (const auto& [key, stream] : aes67_worker_->GetInboundStreams())
      if (stream && !stream->infrastructure.load() && !duplex.IsMember(stream->session_id()))
        InboundStreamService::ExtractAes67WorkerInboundStream(stream, response->add_inbound_streams());
    outbound = aes67_worker_->GetOutboundStreams();
    for (const auto& [session, stream] : outbound)
      if (stream && !stream->infrastructure.load() && !duplex.IsMember(session))
        OutboundStreamService::ExtractAes67WorkerOutboundStream(stream, response->add_outbound_streams());
    for (const auto& [session, tone] : aes67_worker_->GetToneGeneratorChannels())
      if (tone) ToneChannelService::ExtractAes67WorkerToneChannel(tone, response->add_tone_channels());
    for (const auto& device : aes67_worker_->GetInputDeviceAudioStreams())
      if (device) ExtractInputDeviceAudioStream(device, response->add_input_devices());
    for (const auto& [id, device] : aes67_worker_->GetOutputDeviceAudioStreams()) {
      if (!device) continue;
      ExtractOutputDeviceAudio(device, response->add_output_devices());
      ExtractRemoteChannelsToOutputDevice(device, response->mutable_remote_to_output_channel_associations());
    }
    // The routes of the API; those that only panel keys, party lines or the NMOS
    // channel map (kept in its own file) hold are not configuration.
    for (const auto& [session, stream] : outbound)
      if (stream && !stream->infrastructure.load())
        OutboundStreamService::ExtractAes67WorkerOutboundChannelAssociations(
            stream, response->mutable_outbound_channel_associations(), true);
    // Routes from other cores' channels under their mesh names, and those
    // that wait for their source, so that both are saved and restored.
    for (auto& association : *response->mutable_outbound_channel_associations())
      MeshChannels::Instance().ToMesh(association.mutable_source_channel());
    for (const auto& association : MeshChannels::Instance().Pending())
      *response->add_outbound_channel_associations() = association;
  }
  if (aes67_worker_) {
    for (const auto& [key, panel] : aes67_worker_->GetPanelConfigurations())
      if (panel) ExtractPanelConfiguration(*panel, response->add_panels());
    // Lines of scheduled events (the id band from F0000000) are theirs.
    for (const auto& [id, line] : aes67_worker_->GetPartyLines())
      if (line && id < kScheduledLineIds) ExtractAes67WorkerPartyLine(channel_manager_, line, response->add_party_lines());
    AddConfiguredPartyLineMembers(response);
  }
  if (channel_manager_)
    ChannelService::ExtractAes67WorkerLabeledAudioChannels(channel_manager_, response->mutable_audio_channels());
  if (aes67_worker_) {
    for (const auto& [session, player] : aes67_worker_->GetWavFileStreams())
      if (player) AudioFileService::ExtractWavFileStreamToAudioFile(player, response->add_audio_files());
    // The forwarders in their saved form: the source as the client gave it.
    if (const auto forwarding = aes67_worker_->GetPacketForwardingStreamManager())
      for (const auto& [session, stream] : forwarding->GetPacketForwardingStreams())
        PacketForwardingService::ExtractPacketForwardingStream(stream, response->add_packet_forwarding_streams(),
                                                               nullptr);
    // The SIP accounts with their passwords: the stored document needs them to register again.
    if (const auto sip = aes67_worker_->GetSipManager())
      for (const auto& [id, agent] : sip->GetSipUserAgents()) ExtractSipAccount(id, agent, response->add_sip_accounts());
  }
  ExtractStreamRoutingConfiguration(routing_inbound_, routing_outbound_, response);
  if (aes67_worker_)
    for (const audio_worker::DuplexStream& stream : duplex.All()) *response->add_duplex_streams() = stream;
  for (auto& stream : orvex::video::VideoStreams::Instance().Inbound(false))
    *response->add_video_inbound_streams() = std::move(stream);
  for (auto& stream : orvex::video::VideoStreams::Instance().Outbound(false))
    *response->add_video_outbound_streams() = std::move(stream);
  // The video recordings as defined, without their live figures.
  for (auto& recording : orvex::video::VideoRecordings::Instance().Recordings(false))
    *response->add_video_recordings() = std::move(recording);
  // The loaded video files and the webcams as defined.
  for (auto& file : orvex::video::VideoFiles::Instance().Files(false)) *response->add_video_files() = std::move(file);
  for (auto& webcam : orvex::video::Webcams::Instance().List(false)) *response->add_webcams() = std::move(webcam);
  if (recording_manager_) {
    for (const auto& [id, recording] : recording_manager_->GetAudioRecordings()) {
      if (!recording) continue;
      AudioRecordingService::ExtractAudioRecordingInfo(recording, response->add_audio_recordings());
      audio_worker::AddInboundChannelsToAudioRecordingRequest channels;
      channels.set_recording_id(id);
      AudioRecordingService::ExtractAudioRecordingChannelAssociations(recording,
                                                                      channels.mutable_channel_associations());
      if (channels.channel_associations_size() > 0)
        *response->add_add_inbound_channels_to_audio_recordings() = std::move(channels);
    }
  }
  // The rules as the automation engine holds them; the login profiles as stored.
  if (automation_) {
    for (const AutomationRuleConfig& rule : automation_->GetAutomationRules())
      AutomationService::CopyRuleConfigToProto(rule, response->add_automation_rules());
  }
  if (configuration_manager_) {
    for (const HttpAuthProfileConfig& profile : configuration_manager_->GetHttpAuthProfiles())
      profile.to_proto(response->add_http_auth_profiles());
  }
  if (transcribers_)
    for (auto& transcriber : transcribers_->Configs()) *response->add_transcribers() = std::move(transcriber);
}

void SystemService::AddConfiguredPartyLineMembers(audio_worker::GetFullConfigurationResponse* response) const {
  const auto manager = aes67_worker_ ? aes67_worker_->GetPartyLineManager() : nullptr;
  if (!manager) return;
  // One list in the order of the runtime list, merged side by side.
  std::vector<audio_worker::RuntimePartyLineMember> merged;
  const auto merge = [&merged](const audio_worker::RuntimePartyLineMember& member) {
    for (auto& entry : merged) {
      if (entry.party_line_id() != member.party_line_id()) continue;
      const bool talk = member.has_talk_channel() && entry.has_talk_channel() &&
                        RuntimePartyLineMembers::SameChannel(entry.talk_channel(), member.talk_channel());
      const bool listen = member.has_listen_channel() && entry.has_listen_channel() &&
                          RuntimePartyLineMembers::SameChannel(entry.listen_channel(), member.listen_channel());
      if (!talk && !listen) continue;
      if (member.has_talk_channel()) *entry.mutable_talk_channel() = member.talk_channel();
      if (member.has_listen_channel()) {
        *entry.mutable_listen_channel() = member.listen_channel();
        entry.set_listen_db_level(member.listen_db_level());
      }
      return;
    }
    merged.push_back(member);
  };
  for (const auto& configured : configured_members_.All()) {
    audio_worker::RuntimePartyLineMember member;
    member.set_party_line_id(configured.party_line_id());
    if (configured.has_talk_channel()) *member.mutable_talk_channel() = configured.talk_channel();
    if (configured.has_listen_channel()) {
      *member.mutable_listen_channel() = configured.listen_channel();
      member.set_listen_db_level(configured.listen_db_level());
    }
    merge(member);
  }
  // A join made at run time counts for the sides that are still members of the line.
  for (auto joined : RuntimePartyLineMembers::Instance().Snapshot()) {
    const auto line = manager->FindPartyLine(joined.party_line_id());
    if (!line) continue;
    const PartyLineMembersSnapshot present = line->snapshot_members();
    if (joined.has_talk_channel() &&
        std::find(present.talkers.begin(), present.talkers.end(),
                  ConfiguredPartyLineMembers::Key(joined.talk_channel())) == present.talkers.end())
      joined.clear_talk_channel();
    if (joined.has_listen_channel()) {
      const AudioChannelKey key = ConfiguredPartyLineMembers::Key(joined.listen_channel());
      const auto listening = std::find_if(present.listeners.begin(), present.listeners.end(),
                                          [&](const auto& entry) { return entry.first == key; });
      if (listening == present.listeners.end()) {
        joined.clear_listen_channel();
        joined.set_listen_db_level(0);
      } else {
        joined.set_listen_db_level(listening->second);
      }
    }
    if (joined.has_talk_channel() || joined.has_listen_channel()) merge(joined);
  }
  std::stable_sort(merged.begin(), merged.end(), RuntimePartyLineMembers::Before);
  for (const auto& member : merged) {
    if (!manager->FindPartyLine(member.party_line_id())) continue;
    auto* out = response->add_party_line_members();
    out->set_party_line_id(member.party_line_id());
    if (member.has_talk_channel()) *out->mutable_talk_channel() = member.talk_channel();
    if (member.has_listen_channel()) {
      *out->mutable_listen_channel() = member.listen_channel();
      out->set_listen_db_level(member.listen_db_level());
    }
  }
}

ConfiguredPartyLineMembers::Restorer SystemService::MemberRestorer() const {
  ConfiguredPartyLineMembers::Restorer restorer;
  restorer.talk = [this](const AudioChannelKey& key) { return aes67_worker_->HasRemoteChannel(key); };
  restorer.listen = [this](const AudioChannelKey& key) { return aes67_worker_->HasListenerChannel(key); };
  return restorer;
}

void SystemService::RestorePartyLineMembers(const std::vector<audio_worker::JoinPartyLineRequest>& members) {
  configured_members_.Replace(members, MeshIdentity::Instance().CoreId());
  const auto list = configured_members_.All();
  const auto manager = aes67_worker_ ? aes67_worker_->GetPartyLineManager() : nullptr;
  if (list.empty() || !manager) return;
  const auto counts = ConfiguredPartyLineMembers::Restore(list, *manager, MemberRestorer());
  LOG(INFO) << "Restored " << counts.restored << " of " << list.size() << " configured party line members ("
            << counts.skipped << " skipped)";
  // Joined again, they are members like those joined over the API: a full
  // replacement keeps them and a leave over the API ends them.
  for (const auto& member : list) {
    audio_worker::RuntimePartyLineMember joined;
    joined.set_party_line_id(member.party_line_id());
    if (member.has_talk_channel()) *joined.mutable_talk_channel() = member.talk_channel();
    if (member.has_listen_channel()) {
      *joined.mutable_listen_channel() = member.listen_channel();
      joined.set_listen_db_level(member.listen_db_level());
    }
    RuntimePartyLineMembers::Instance().Join(joined);
  }
}

void SystemService::RejoinRuntimePartyLineMembers() {
  const auto manager = aes67_worker_ ? aes67_worker_->GetPartyLineManager() : nullptr;
  if (!manager) return;
  std::vector<audio_worker::JoinPartyLineRequest> members;
  for (const auto& joined : RuntimePartyLineMembers::Instance().Snapshot()) {
    if (!manager->FindPartyLine(joined.party_line_id())) continue;
    auto& member = members.emplace_back();
    member.set_party_line_id(joined.party_line_id());
    if (joined.has_talk_channel()) *member.mutable_talk_channel() = joined.talk_channel();
    if (joined.has_listen_channel()) {
      *member.mutable_listen_channel() = joined.listen_channel();
      member.set_listen_db_level(joined.listen_db_level());
    }
  }
  if (members.empty()) return;
  const auto counts = ConfiguredPartyLineMembers::Restore(members, *manager, MemberRestorer());
  LOG(INFO) << "FullConfiguration: joined " << counts.restored << " of " << members.size()
            << " party line members again (" << counts.skipped << " skipped)";
}

bool SystemService::StoreConfiguration(const audio_worker::GetFullConfigurationResponse& configuration, bool write,
                                       bool force_sip_accounts) {
  std::lock_guard store(store_lock_);
  return StoreConfigurationLocked(configuration, write, force_sip_accounts);
}

bool SystemService::StoreConfigurationLocked(const audio_worker::GetFullConfigurationResponse& configuration,
                                             bool write, bool force_sip_accounts) {
  if (!configuration_manager_) return false;
  StoredSections sections;
  sections.tones = aes67_worker_ != nullptr;
  sections.inbound_streams = aes67_worker_ != nullptr;
  sections.outbound_streams = aes67_worker_ != nullptr;
  sections.channel_associations = aes67_worker_ != nullptr;
  sections.devices = aes67_worker_ != nullptr;
  sections.panels = aes67_worker_ != nullptr;
  sections.party_lines = aes67_worker_ != nullptr && aes67_worker_->GetPartyLineManager() != nullptr;
  sections.party_line_members = sections.party_lines;
  sections.audio_files = aes67_worker_ != nullptr;
  sections.recordings = recording_manager_ != nullptr;
  sections.channel_labels = channel_manager_ != nullptr;
  sections.packet_forwarders = aes67_worker_ != nullptr && aes67_worker_->GetPacketForwardingStreamManager() != nullptr;
  sections.automation_rules = automation_ != nullptr;
  sections.stream_routing = routing_inbound_ != nullptr && routing_outbound_ != nullptr;
  sections.duplex_streams = aes67_worker_ != nullptr && channel_manager_ != nullptr;
  sections.video_streams = true;
  sections.transcribers = transcribers_ != nullptr;
  sections.video_recordings = true;
  sections.video_files = true;
  sections.webcams = true;
  // Where the SIP stack runs, and on an adoption, the stored accounts are
  // replaced. A SIP manager that failed to come up (or is not up yet) lists
  // no accounts, and saving that would wipe the stored ones.
  const auto sip = aes67_worker_ ? aes67_worker_->GetSipManager() : nullptr;
  sections.sip_accounts = force_sip_accounts || (sip != nullptr && sip->enabled());
  const auto replace = [&](ConfigurationManager& manager) {
    RunningConfigurationStore::Replace(manager, configuration, sections, &leftovers_);
  };
  if (!write) {
    replace(*configuration_manager_);
    return true;
  }
  return configuration_manager_->SaveAndWrite(replace);
}

void SystemService::KeepUnrestoredEntries() {
  if (!configuration_manager_) return;
  audio_worker::GetFullConfigurationResponse running;
  BuildFullConfiguration(&running);
  const std::size_t kept = leftovers_.Take(RunningConfigurationStore::StoredRecords(*configuration_manager_),
                                           RunningConfigurationStore::RecordsOf(running));
  if (kept > 0)
    LOG(WARNING) << kept << " stored entries could not be restored; the stored configuration keeps them, and the "
                            "next start tries them again";
}

void SystemService::StartSavingConfiguration() {
  ConfigChangePublisher::Instance().StartSaving(
      [this](const audio_worker::GetFullConfigurationResponse& configuration) {
        if (!settings_.system.read()->data.base.persist_configuration) return;
        std::lock_guard store(store_lock_);
        if (built_while_replacing_ || built_epoch_ != epoch_.load()) return;
        StoreConfigurationLocked(configuration, true);
      });
}

grpc::ServerUnaryReactor* SystemService::GetFullConfiguration(grpc::CallbackServerContext* context,
                                                              const audio_worker::GetFullConfigurationRequest* request,
                                                              audio_worker::GetFullConfigurationResponse* response) {
  LOG(INFO) << "SystemService::GetFullConfiguration";
  BuildFullConfiguration(response);
  response->set_user_data(request->user_data());
  AddPanelMedia(response);
  AddPanelUsers(response);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerWriteReactor<audio_worker::GetConfigStreamResponse>* SystemService::GetConfigStream(
    grpc::CallbackServerContext* context, const google::protobuf::Empty* /*request*/) {
  // A viewer reads the configuration without the account credentials that
  // only a caller who may configure is shown.
  auto* reactor = new ConfigStreamReactor(ConfigChangePublisher::Instance(),
                                          !orvex::CallerHolds(*context, orvex::Permission::kConfigure));
  LOG(INFO) << "SystemService::GetConfigStream";
  reactor->Open();
  return reactor;
}

bool SystemService::Creates(std::string_view field_name) const {
  // The transcribers only where the engine has its speech-to-text service.
  if (field_name == "transcribers") return transcribers_ != nullptr;
  if (field_name == "panel_users" || field_name == "panel_roles") return web_users_ != nullptr;
  return std::find(kDeltaApplied.begin(), kDeltaApplied.end(), field_name) != kDeltaApplied.end();
}

bool SystemService::TranscribersValid(const audio_worker::FullConfigurationRequest& request,
                                      const char* method) const {
  if (!transcribers_) return true;
  bool valid = true;
  std::set<std::uint32_t> ids;
  for (const auto& transcriber : request.transcribers()) {
    std::string problem = transcribers_->Validate(transcriber);
    if (problem.empty() && !ids.insert(transcriber.session_id()).second) problem = "its session_id is given twice";
    if (problem.empty()) continue;
    LOG(ERROR) << method << ": refused, transcriber " << transcriber.session_id() << ": " << problem;
    valid = false;
  }
  return valid;
}

std::vector<std::string> SystemService::UnsupportedSections(
    const audio_worker::FullConfigurationRequest& request) const {
  std::vector<std::string> names;
  const auto* descriptor = request.GetDescriptor();
  const auto* reflection = request.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    if (!field->is_repeated() || field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    // Every list this engine does not create must be empty.
    if (!Creates(field->name()) && reflection->FieldSize(request, field) > 0) names.push_back(field->name());
  }
  return names;
}

bool SystemService::CreateStreamRouting(const audio_worker::FullConfigurationRequest& request) {
  if (request.stream_routing_incoming_streams().empty() && request.stream_routing_outgoing_streams().empty() &&
      request.stream_routing_mappings().empty())
    return true;
  if (!routing_inbound_ || !routing_outbound_) {
    LOG(ERROR) << "The routing matrix does not run in this engine: its streams and mappings were not made";
    return false;
  }
  const std::vector<IncomingStreamConfig> incoming(request.stream_routing_incoming_streams().begin(),
                                                   request.stream_routing_incoming_streams().end());
  const std::vector<OutgoingStreamConfig> outgoing(request.stream_routing_outgoing_streams().begin(),
                                                   request.stream_routing_outgoing_streams().end());
  const std::vector<StreamChannelMappingConfig> mappings(request.stream_routing_mappings().begin(),
                                                         request.stream_routing_mappings().end());
  ApplyStreamRoutingConfig(routing_inbound_, routing_outbound_, incoming, outgoing, mappings);
  // Made is what runs: every stream under its id, every mapping on its channel.
  audio_worker::GetFullConfigurationResponse running;
  ExtractStreamRoutingConfiguration(routing_inbound_, routing_outbound_, &running);
  bool all_made = true;
  const auto runs = [](const auto& list, std::uint32_t id) {
    return std::any_of(list.begin(), list.end(), [id](const auto& item) { return item.stream_id() == id; });
  };
  for (const auto& stream : request.stream_routing_incoming_streams())
    if (!runs(running.stream_routing_incoming_streams(), stream.stream_id())) {
      LOG(ERROR) << "Routing matrix: incoming stream " << stream.stream_id() << " could not be made";
      all_made = false;
    }
  for (const auto& stream : request.stream_routing_outgoing_streams())
    if (!runs(running.stream_routing_outgoing_streams(), stream.stream_id())) {
      LOG(ERROR) << "Routing matrix: outgoing stream " << stream.stream_id() << " could not be made";
      all_made = false;
    }
  for (const auto& mapping : request.stream_routing_mappings()) {
    const bool mapped = std::any_of(
        running.stream_routing_mappings().begin(), running.stream_routing_mappings().end(), [&](const auto& m) {
          return m.incoming_stream_id() == mapping.incoming_stream_id() &&
                 m.incoming_channel_index() == mapping.incoming_channel_index() &&
                 m.outgoing_stream_id() == mapping.outgoing_stream_id() &&
                 m.outgoing_channel_index() == mapping.outgoing_channel_index();
        });
    if (!mapped) {
      LOG(ERROR) << "Routing matrix: incoming " << mapping.incoming_stream_id() << "/"
                 << mapping.incoming_channel_index() << " could not be mapped to outgoing "
                 << mapping.outgoing_stream_id() << "/" << mapping.outgoing_channel_index();
      all_made = false;
    }
  }
  return all_made;
}

bool SystemService::TeardownRoutedStreams(bool audio_torn_down) {
  if (audio_torn_down) DuplexStreams::Instance().Forget();
  orvex::video::VideoStreams::Instance().StopAll();
  orvex::video::VideoFiles::Instance().StopAll();
  orvex::video::Webcams::Instance().StopAll();
  return TeardownStreamRouting(routing_inbound_, routing_outbound_);
}

bool SystemService::ApplyRoutedStreamChanges(const audio_worker::FullConfigurationRequest& configuration) {
  bool all_applied = true;
  if (aes67_worker_ && channel_manager_)
    all_applied = DuplexStreams::Instance().Reconcile(configuration.duplex_streams(), channel_manager_, aes67_worker_,
                                                             StreamServiceHalves());
  else if (!configuration.duplex_streams().empty())
    all_applied = false;
  if (!orvex::video::VideoStreams::Instance().Reconcile(configuration.video_inbound_streams(),
                                                        configuration.video_outbound_streams()))
    all_applied = false;
  // Video recordings: unchanged ones keep recording, changed ones start anew.
  if (!orvex::video::VideoRecordings::Instance().Reconcile(configuration.video_recordings())) all_applied = false;
  if (!orvex::video::VideoFiles::Instance().Reconcile(configuration.video_files())) all_applied = false;
  if (!orvex::video::Webcams::Instance().Reconcile(configuration.webcams())) all_applied = false;
  audio_worker::GetFullConfigurationResponse running;
  ExtractStreamRoutingConfiguration(routing_inbound_, routing_outbound_, &running);
  const auto same = [](const auto& a, const auto& b) {
    if (a.size() != b.size()) return false;
    for (int i = 0; i < a.size(); ++i)
      if (a.Get(i).SerializeAsString() != b.Get(i).SerializeAsString()) return false;
    return true;
  };
  if (same(running.stream_routing_incoming_streams(), configuration.stream_routing_incoming_streams()) &&
      same(running.stream_routing_outgoing_streams(), configuration.stream_routing_outgoing_streams()) &&
      same(running.stream_routing_mappings(), configuration.stream_routing_mappings()))
    return all_applied;
  // The matrix is made again as a whole: its mappings hold readers of the
  // incoming buffers, which a change of one stream would leave behind.
  LOG(INFO) << "ApplyConfigurationChanges: the routing matrix changed, making it again";
  TeardownStreamRouting(routing_inbound_, routing_outbound_);
  return CreateStreamRouting(configuration) && all_applied;
}

bool SystemService::CreateRequested(const audio_worker::FullConfigurationRequest& request) {
  bool all_created = true;
  for (const auto& stream : request.inbound_streams()) {
    if (InboundStreamService::SendInboundAudioStreamsToAes67Worker(stream, channel_manager_, aes67_worker_) !=
        audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
      all_created = false;
  }
  for (const auto& stream : request.outbound_streams()) {
    if (OutboundStreamService::SendOutboundAudioStreamsToAes67Worker(stream, aes67_worker_) !=
        audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
      all_created = false;
  }
  // Duplex streams after the outbound streams, afresh.
  DuplexStreams::Instance().Forget();
  for (const auto& stream : request.duplex_streams())
    if (!aes67_worker_ || DuplexStreams::Instance().Start(stream, channel_manager_, aes67_worker_, StreamServiceHalves()) !=
                              audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
      all_created = false;
  if (!CreateStreamRouting(request)) all_created = false;
  // The video streams afresh; the teardown before stopped them.
  if (!orvex::video::VideoStreams::Instance().Reconcile(request.video_inbound_streams(),
                                                        request.video_outbound_streams()))
    all_created = false;
  if (!orvex::video::VideoRecordings::Instance().Reconcile(request.video_recordings())) all_created = false;
  if (!orvex::video::VideoFiles::Instance().Reconcile(request.video_files())) all_created = false;
  if (!orvex::video::Webcams::Instance().Reconcile(request.webcams())) all_created = false;
  const auto forwarding = aes67_worker_ ? aes67_worker_->GetPacketForwardingStreamManager() : nullptr;
  for (const auto& stream : request.packet_forwarding_streams())
    if (!forwarding || PacketForwardingService::AddStream(*forwarding, stream, "FullConfiguration") !=
                           audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
      all_created = false;
  // Before the routes: a SIP account's channels are their sources and
  // destinations. An account that cannot register, or one that fails, ends the list.
  const auto sip = aes67_worker_ ? aes67_worker_->GetSipManager() : nullptr;
  if (!request.sip_accounts().empty() && !sip) {
    LOG(ERROR) << "FullConfiguration: sip_accounts set but SIP manager is unavailable";
    all_created = false;
  } else {
    for (const auto& account : request.sip_accounts()) {
      if (account.username().empty() || account.password().empty() || account.domain().empty()) {
        LOG(ERROR) << "FullConfiguration: SIP account missing username, password, or domain";
        all_created = false;
        break;
      }
      if (!aes67_worker_->AddSipUserAgent(SipAccountConfig(account))) {
        all_created = false;
        break;
      }
    }
  }
  for (const auto& device : request.output_devices())
    if (!aes67_worker_ || !aes67_worker_->StartOutputDeviceAudioStream(OutputAudioDeviceConfig(device)))
      all_created = false;
  for (const auto& device : request.input_devices())
    if (!aes67_worker_ || !aes67_worker_->StartInputDeviceAudioStream(InputAudioDeviceConfig(device)))
      all_created = false;
  for (const auto& tone : request.tone_channels()) {
    if (!aes67_worker_ || !aes67_worker_->StartToneGeneratorChannel(ToneChannelConfig(tone))) all_created = false;
  }
  for (const auto& panel : request.panels())
    if (!SendPanelConfiguration(panel, aes67_worker_)) all_created = false;
  for (const auto& line : request.party_lines())
    if (!SendPartyLineToAes67Worker(aes67_worker_, line)) all_created = false;
  for (const auto& file : request.audio_files()) {
    if (AudioFileService::SendAudioFileToWavFileStreamManager(file, aes67_worker_, channel_manager_) !=
        audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
      all_created = false;
  }
  for (const auto& route : request.remote_to_output_channel_associations()) {
    const auto& channel = route.audio_channel();
    if (!aes67_worker_ || !aes67_worker_->AddRemoteChannelToOutputDeviceAudioStream(
                              MakeEntityKey(channel.session_id(), EngineEntityTypeOf(channel.entity_type())),
                              static_cast<unsigned>(channel.channel_index()), route.device_id(),
                              route.output_device_channels_index(), static_cast<float>(route.gain())))
      all_created = false;
  }
  for (const auto& association : outboundAssociationsIncludingLegacyTones(request)) {
    const auto& source = association.source_channel();
    const auto& destination = association.destination_channel();
    LOG(INFO) << "AddInboundChannelToOutboundAudioStream: OUT:" << destination.session_id()
              << "<-- IN:" << source.session_id();
    const AudioChannelKey source_key{
        MakeEntityKey(source.session_id(), EngineEntityTypeOf(source.entity_type())), source.channel_index()};
    const AudioChannelKey destination_key{
        MakeEntityKey(destination.session_id(), EngineEntityTypeOf(destination.entity_type())),
        destination.channel_index()};
    if (!aes67_worker_ ||
        !aes67_worker_->AddChannelToOutboundStream(source_key, destination_key, association.gain()))
      all_created = false;
  }
  for (const auto& recording : request.audio_recordings())
    if (!aes67_worker_ || !aes67_worker_->AddAudioRecording(AudioRecorderConfig(recording))) all_created = false;
  for (const auto& channels : request.add_inbound_channels_to_audio_recordings()) {
    for (const auto& association : channels.channel_associations()) {
      const auto& source = association.source_channel();
      const AudioChannelKey key{MakeEntityKey(source.session_id(), EngineEntityTypeOf(source.entity_type())),
                                source.channel_index()};
      if (!aes67_worker_ || !aes67_worker_->AddChannelToAudioRecording(
                                channels.recording_id(), association.recording_channel_index(), key, association.gain()))
        all_created = false;
    }
  }
  // Labels last, on the channels the entities above claimed.
  ApplyChannelLabels(request);
  return all_created;
}

void SystemService::ApplyChannelLabels(const audio_worker::FullConfigurationRequest& request) const {
  for (const auto& labeled : request.audio_channels()) {
    const auto& channel = labeled.audio_channel();
    AudioChannel* found = nullptr;
    if (channel_manager_ &&
        channel_manager_->FindRemoteChannel(
            MakeEntityKey(channel.session_id(), static_cast<std::uint32_t>(channel.entity_type())),
            channel.channel_index(), &found) &&
        found != nullptr) {
      found->set_label(labeled.label());
    } else {
      LOG(WARNING) << "FullConfiguration: no channel " << channel.session_id() << "/" << channel.channel_index()
                   << " to label";
    }
  }
}

std::vector<audio_worker::AudioStreamChannelAssociation> SystemService::outboundAssociationsIncludingLegacyTones(
    const audio_worker::FullConfigurationRequest& request) {
  std::vector<audio_worker::AudioStreamChannelAssociation> routes(request.outbound_channel_associations().begin(),
                                                                  request.outbound_channel_associations().end());
  for (const auto& tone : request.tone_channel_associations()) {
    audio_worker::AudioStreamChannelAssociation route;
    auto* source = route.mutable_source_channel();
    source->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
    source->set_session_id(tone.has_tone_session_id() ? tone.tone_session_id() : tone.tone_channel_index());
    source->set_channel_index(0);
    *route.mutable_destination_channel() = tone.destination_channel();
    route.set_gain(tone.gain());
    routes.push_back(std::move(route));
  }
  return routes;
}

grpc::ServerUnaryReactor* SystemService::FullConfiguration(grpc::CallbackServerContext* context,
                                                           const audio_worker::FullConfigurationRequest* request,
                                                           audio_worker::FullConfigurationResponse* response) {
  LOG(INFO) << "SystemService::FullConfiguration";
  response->set_user_data(request->user_data());
  auto* reactor = context->DefaultReactor();
  const auto answer = [&](audio_worker::SystemActionStatus status) {
    response->set_status(status);
    reactor->Finish(grpc::Status::OK);
    return reactor;
  };
  // A standby mirrors its active and a fenced core must stay silent: neither runs a configuration of its own.
  if (const std::string passive = PassiveFailoverRole(); !passive.empty()) {
    LOG(ERROR) << "SystemService::FullConfiguration: refused, " << passive;
    return answer(audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  }
  if (NamesAnotherCore(*request)) {
    LOG(ERROR) << "SystemService::FullConfiguration: refused, it names another core's channel (core_id)";
    return answer(audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  }
  for (const auto& forwarder : request->packet_forwarding_streams()) {
    const int kind = forwarder.kind();
    if (kind < 1 || kind > 3) {
      LOG(ERROR) << "SystemService::FullConfiguration: refused, a packet forwarding stream has no kind (audio, video "
                    "or data)";
      return answer(audio_worker::SYSTEM_ACTION_STATUS_INVALID);
    }
  }
  // A list this build cannot create fails the call before anything is torn down.
  const std::vector<std::string> unsupported = UnsupportedSections(*request);
  for (const auto& name : unsupported)
    LOG(ERROR) << "SystemService::FullConfiguration: refused, " << name << " cannot be created by this engine build";
  if (!unsupported.empty() || !PanelUsersApplicable(*request, "SystemService::FullConfiguration"))
    return answer(audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  if (!TranscribersValid(*request, "SystemService::FullConfiguration"))
    return answer(audio_worker::SYSTEM_ACTION_STATUS_INVALID);

  std::lock_guard one_at_a_time(apply_lock_);
  // No revision shows the teardown or a half-created configuration: the
  // subscribers get one revision, of the result, once the replacement ended.
  ConfigChangePublisher::Instance().Hold();
  struct ReleaseRevisions {
    ~ReleaseRevisions() { ConfigChangePublisher::Instance().Release(); }
  } release_revisions;
  replacing_ = true;
  // The stored configuration stays as it is until the replacement has
  // succeeded: a failed one leaves it on disk for the next start.
  if (configuration_manager_) configuration_manager_->HoldWrites("a configuration replacement is running");
  RunEventHook(hooks_.before_reinitialize, "before-reinitialize");
  struct AfterReload {
    SystemService* service;
    ~AfterReload() {
      RunEventHook(service->hooks_.after_reinitialize, "after-reinitialize");
      RunEventHook(service->hooks_.reload_finished, "reload-finished");
    }
  } after_reload{this};
  // Secrets the client read redacted are those of the streams running now.
  audio_worker::FullConfigurationRequest requested = *request;
  {
    audio_worker::GetFullConfigurationResponse running;
    BuildFullConfiguration(&running);
    orvex::KeepRedactedSecrets(&requested, running);
  }
  const bool torn_down = aes67_worker_ ? aes67_worker_->ReinitializeSystem() : true;
  TeardownRoutedStreams(torn_down);
  configured_members_.Clear();

  ApplyPanelMedia(requested.has_panel_audio_profile() ? &requested.panel_audio_profile() : nullptr,
                  requested.has_panel_video_profile() ? &requested.panel_video_profile() : nullptr);
  ApplyPanelUsers(requested);
  const bool all_created = CreateRequested(requested);
  // The teardown ended the joins of the party lines; those made at run time are kept.
  RejoinRuntimePartyLineMembers();
  if (!all_created) {
    {
      // Saving goes on as before: the revision published when this call
      // ends, of what runs now, is stored, and so is every later change.
      // Holding the old file instead would lose each of those changes at
      // the next start.
      std::lock_guard store(store_lock_);
      epoch_.fetch_add(1);
      replacing_ = false;
      if (configuration_manager_) configuration_manager_->ReleaseWrites();
      // The teardown ended what the start-up restore had left over.
      leftovers_.Forget();
    }
    LOG(ERROR) << "SystemService::FullConfiguration: not every requested entity could be created; the engine runs "
                  "part of the requested configuration, and that is what is stored";
    SystemEventManager::Instance().Raise(
        kPartialCondition, SystemEventManager::Severity::kWarning, SystemEventManager::Category::kSystem,
        "The engine runs part of a requested configuration",
        "not every entity of the last full configuration could be created; what runs is stored and is what the "
        "next start restores");
    return answer(audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  }

  ReplaceAutomation(requested, "FullConfiguration");
  // What was created, as it runs, under the requested name and version.
  audio_worker::GetFullConfigurationResponse created;
  BuildFullConfiguration(&created);
  created.set_configuration_name(request->configuration_name());
  created.set_configuration_version(request->configuration_version());
  {
    // Written at once: a revision published half-way through may already
    // equal the result, and then no later revision would bring the save.
    std::lock_guard store(store_lock_);
    epoch_.fetch_add(1);
    replacing_ = false;
    if (configuration_manager_) configuration_manager_->ReleaseWrites();
    // The whole configuration replaced the stored one, with what did not restore.
    leftovers_.Forget();
    StoreConfigurationLocked(created, settings_.system.read()->data.base.persist_configuration);
  }
  SystemEventManager::Instance().Clear(kPartialCondition);
  return answer(audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
}

grpc::ServerUnaryReactor* SystemService::ReinitializeSystem(grpc::CallbackServerContext* context,
                                                            const google::protobuf::Empty* /*request*/,
                                                            audio_worker::ReinitializeSystemResponse* response) {
  LOG(INFO) << "SystemService::ReinitializeSystem";
  bool torn_down = true;
  {
    // Not while a full replacement is creating entities.
    std::lock_guard one_at_a_time(apply_lock_);
    // Transcription stops before the channels it hears go: a transcriber
    // left behind would attach to whatever later claims its channel key.
    if (transcribers_) transcribers_->ApplyConfig({});
    if (const auto lines = PartyLineTranscriptions()) lines->Clear();
    RunEventHook(hooks_.before_reinitialize, "before-reinitialize");
    if (aes67_worker_) torn_down = aes67_worker_->ReinitializeSystem();
    torn_down = TeardownRoutedStreams(torn_down) && torn_down;
    // The configured members went with their lines; the runtime joins stay listed.
    configured_members_.Clear();
    RunEventHook(hooks_.after_reinitialize, "after-reinitialize");
    RunEventHook(hooks_.reload_finished, "reload-finished");
  }
  if (torn_down) {
    SystemEventManager::Instance().Note(SystemEventManager::Severity::kInfo, SystemEventManager::Category::kSystem,
                                        "System reinitialized", "Every stream, channel and call was torn down");
    // The duplex pairs and video go with the audio; a failed teardown leaves them running.
    StopDuplexAndVideo();
  }
  response->set_status(torn_down ? audio_worker::SYSTEM_ACTION_STATUS_SUCCESS : audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* SystemService::ClearConfiguration(grpc::CallbackServerContext* context,
                                                            const google::protobuf::Empty* /*request*/,
                                                            audio_worker::ClearConfigurationResponse* response) {
  LOG(INFO) << "SystemService::ClearConfiguration";
  // The running configuration becomes the baseline first: a save in flight
  // ends before the file is emptied, a pending one is dropped, and the mark
  // after this call saves nothing.
  ConfigChangePublisher::Instance().Rebaseline();
  bool cleared = false;
  {
    // Not between the saves and the write of a store.
    std::lock_guard store(store_lock_);
    cleared = configuration_manager_ && configuration_manager_->ClearConfiguration();
    if (cleared) leftovers_.Forget();
  }
  response->set_status(cleared ? audio_worker::SYSTEM_ACTION_STATUS_SUCCESS : audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}


std::string SystemService::PassiveFailoverRole() {
  switch (MeshIdentity::Instance().Current().role) {
    case MeshIdentity::Role::kStandby:
      return "this core is the standby of a redundancy cluster: it mirrors the active core and runs nothing of its "
             "own. Apply to the cluster's active core instead";
    case MeshIdentity::Role::kFenced:
      return "this core is fenced: it lost touch with its redundancy cluster's mesh and stopped sending";
    default:
      return {};
  }
}

std::optional<audio_worker::SystemActionStatus> SystemService::RefuseChanges(
    const audio_worker::ApplyConfigurationChangesRequest& request) {
  if (const std::string passive = PassiveFailoverRole(); !passive.empty()) {
    LOG(ERROR) << "SystemService::ApplyConfigurationChanges: refused, " << passive;
    return audio_worker::SYSTEM_ACTION_STATUS_FAIL;
  }
  // An absent configuration is not taken as an empty one: that would remove
  // everything that runs. Emptying the engine is asked for explicitly.
  if (!request.has_configuration()) {
    LOG(ERROR) << "SystemService::ApplyConfigurationChanges: refused, the request carries no configuration (send an "
                  "empty configuration to remove everything, or use ReinitializeSystem and ClearConfiguration)";
    return audio_worker::SYSTEM_ACTION_STATUS_INVALID;
  }
  const auto& configuration = request.configuration();
  // The source of an outbound route is the one place where another core's channel is accepted.
  bool names_another_core = false;
  for (const auto& association : configuration.outbound_channel_associations())
    names_another_core = names_another_core || MeshChannels::Instance().IsRemote(association.destination_channel());
  if (!names_another_core) {
    auto without_routes = configuration;
    without_routes.clear_outbound_channel_associations();
    names_another_core = MeshChannels::Instance().ContainsRemote(without_routes);
  }
  if (names_another_core) {
    LOG(ERROR) << "SystemService::ApplyConfigurationChanges: refused, it names another core's channel (core_id) "
                  "outside an outbound route";
    return audio_worker::SYSTEM_ACTION_STATUS_FAIL;
  }
  for (const auto& forwarder : configuration.packet_forwarding_streams()) {
    const int kind = forwarder.kind();
    if (kind < 1 || kind > 3) {
      LOG(ERROR) << "SystemService::ApplyConfigurationChanges: refused, a packet forwarding stream has no kind "
                    "(audio, video or data)";
      return audio_worker::SYSTEM_ACTION_STATUS_INVALID;
    }
  }
  return std::nullopt;
}

bool SystemService::AllPartsApplicable(const audio_worker::ApplyConfigurationChangesRequest& request) const {
  bool applicable = true;
  const auto& configuration = request.configuration();
  const auto* descriptor = configuration.GetDescriptor();
  const auto* reflection = configuration.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    const bool given = field->is_repeated() ? reflection->FieldSize(configuration, field) > 0
                                            : reflection->HasField(configuration, field);
    if (!given || Creates(field->name())) continue;
    applicable = false;
    LOG(ERROR) << "ApplyConfigurationChanges: " << field->name() << " cannot be applied by this engine build";
  }
  return PanelUsersApplicable(configuration, "ApplyConfigurationChanges") && applicable;
}

bool SystemService::ApplyConfigurationDelta(const audio_worker::FullConfigurationRequest& desired,
                                            audio_worker::ApplyConfigurationChangesResponse& response) {
  // Every decision is taken against this one snapshot.
  audio_worker::GetFullConfigurationResponse running;
  BuildFullConfiguration(&running);

  std::vector<config_delta::SectionDiff> diffs;
  diffs.reserve(config_delta::kSections.size());
  for (const auto& section : config_delta::kSections)
    diffs.push_back(config_delta::Diff(desired, running, section, applied_fingerprints_));
  const auto diff_of = [&](const config_delta::EntitySection& section) -> const config_delta::SectionDiff& {
    for (const auto& diff : diffs)
      if (diff.section.name == section.name) return diff;
    return diffs.front();  // every section is diffed above
  };
  const auto& outbound = diff_of(config_delta::kOutboundStreams);
  const auto& inbound = diff_of(config_delta::kInboundStreams);
  const auto& party_lines = diff_of(config_delta::kPartyLines);
  const auto& tones = diff_of(config_delta::kToneChannels);
  const auto& files = diff_of(config_delta::kAudioFiles);
  const auto& recordings = diff_of(config_delta::kAudioRecordings);
  const auto& panels = diff_of(config_delta::kPanels);
  const auto& inputs = diff_of(config_delta::kInputDevices);
  const auto& outputs = diff_of(config_delta::kOutputDevices);
  const auto& forwarders = diff_of(config_delta::kPacketForwardingStreams);
  const auto& sip_accounts = diff_of(config_delta::kSipAccounts);
  const auto forwarding = aes67_worker_ ? aes67_worker_->GetPacketForwardingStreamManager() : nullptr;

  // The counts say what was done: a key counts as added or changed once its
  // items run, as removed once its items stopped and did not start again,
  // and not at all when nothing changed for it.
  std::size_t kept = 0, changed = 0, added = 0, removed = 0;
  for (const auto& diff : diffs) kept += diff.keeps.size();
  // Per section, the keys whose running items were stopped.
  std::map<std::string, std::set<std::string>> stopped;
  // The sessions stopped, whether they start again or not: panels whose keys use them are built again.
  std::set<std::uint32_t> restarted;
  const auto stop = [&](const config_delta::SectionDiff& diff, bool changes_too, auto&& action) {
    auto& keys = stopped[std::string(diff.section.name)];
    for (const auto* list : {&diff.removes, &diff.changes}) {
      if (list == &diff.changes && !changes_too) continue;
      for (const auto& key : *list) {
        bool done = true;
        for (const auto* item : diff.running.at(key)) done = action(*item) && done;
        if (!done) continue;
        keys.insert(key);
        if (list == &diff.removes) ++removed;
      }
    }
  };
  bool all_applied = true;
  // Each key of adds and then of changes; action(items, added) starts or updates them.
  const auto start = [&](const config_delta::SectionDiff& diff, auto&& action) {
    const auto& keys = stopped[std::string(diff.section.name)];
    for (const auto* list : {&diff.adds, &diff.changes}) {
      const bool adding = list == &diff.adds;
      for (const auto& key : *list) {
        bool done = true;
        for (const auto* item : diff.desired.at(key)) done = action(*item, adding) && done;
        all_applied = all_applied && done;
        if (done) {
          ++(adding ? added : changed);
        } else if (!adding && keys.contains(key)) {
          ++removed;
        }
      }
    }
  };

  // Removals: what went away and what changed is stopped; changed panels are
  // replaced and changed party lines updated in place below, so their
  // connections and members stay.
  if (forwarding) {
    // First, so that a port a forwarder gives up is free for the streams started below.
    stop(forwarders, true, [&](const google::protobuf::Message& item) {
      return forwarding->RemovePacketForwardingStream(
          static_cast<const audio_worker::PacketForwardingStream&>(item).session_id());
    });
  }
  if (aes67_worker_) {
    stop(outputs, true, [&](const google::protobuf::Message& item) {
      const auto& device = static_cast<const audio_worker::OutputDeviceAudio&>(item);
      restarted.insert(static_cast<std::uint32_t>(device.device_id()));
      return aes67_worker_->StopOutputDeviceAudioStream(device.device_id());
    });
    stop(inputs, true, [&](const google::protobuf::Message& item) {
      const auto& device = static_cast<const audio_worker::InputDeviceAudioStream&>(item);
      restarted.insert(device.session_id());
      return aes67_worker_->StopInputDeviceAudioStream(device.session_id());
    });
    stop(panels, false, [&](const google::protobuf::Message& item) {
      return RemovePanel(static_cast<const audio_worker::PanelConfiguration&>(item).panel_id(), aes67_worker_);
    });
    stop(outbound, true, [&](const google::protobuf::Message& item) {
      const auto& stream = static_cast<const audio_worker::OutboundAudioStream&>(item);
      restarted.insert(stream.session_id());
      return aes67_worker_->StopOutboundStream(stream.session_id());
    });
    stop(inbound, true, [&](const google::protobuf::Message& item) {
      const auto& stream = static_cast<const audio_worker::InboundAudioStream&>(item);
      restarted.insert(stream.session_id());
      return aes67_worker_->StopInboundStream(stream.remote_address().ip_address(),
                                              static_cast<unsigned>(stream.remote_address().port()));
    });
    stop(party_lines, false, [&](const google::protobuf::Message& item) {
      const std::uint32_t id = static_cast<const audio_worker::PartyLine&>(item).party_line_id();
      if (!aes67_worker_->RemovePartyLine(id)) return false;
      if (const auto lines = PartyLineTranscriptions()) lines->Forget(id);
      return true;
    });
    stop(files, true, [&](const google::protobuf::Message& item) {
      const auto& file = static_cast<const audio_worker::AudioFile&>(item);
      restarted.insert(file.session_id());
      return aes67_worker_->RemoveWavFileStream(file.session_id());
    });
    stop(tones, true, [&](const google::protobuf::Message& item) {
      const auto& tone = static_cast<const audio_worker::ToneChannel&>(item);
      restarted.insert(tone.session_id());
      return aes67_worker_->StopToneGeneratorChannel(tone.session_id());
    });
    stop(recordings, true, [&](const google::protobuf::Message& item) {
      return aes67_worker_->RemoveAudioRecording(static_cast<const audio_worker::AudioRecording&>(item).recording_id());
    });
    stop(sip_accounts, true, [&](const google::protobuf::Message& item) {
      const auto& account = static_cast<const audio_worker::SipAccount&>(item);
      restarted.insert(account.session_id());
      return aes67_worker_->RemoveSipUserAgent(account.session_id());
    });
  }

  // Starts and updates; every result counts and nothing stops early.
  start(inbound, [&](const google::protobuf::Message& item, bool) {
    return InboundStreamService::SendInboundAudioStreamsToAes67Worker(
               static_cast<const audio_worker::InboundAudioStream&>(item), channel_manager_, aes67_worker_) ==
           audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
  });
  start(outbound, [&](const google::protobuf::Message& item, bool) {
    return OutboundStreamService::SendOutboundAudioStreamsToAes67Worker(
               static_cast<const audio_worker::OutboundAudioStream&>(item), aes67_worker_) ==
           audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
  });
  start(forwarders, [&](const google::protobuf::Message& item, bool) {
    return forwarding && PacketForwardingService::AddStream(
                             *forwarding, static_cast<const audio_worker::PacketForwardingStream&>(item),
                             "ApplyConfigurationChanges") == audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
  });
  start(sip_accounts, [&](const google::protobuf::Message& item, bool) {
    return aes67_worker_ &&
           aes67_worker_->AddSipUserAgent(SipAccountConfig(static_cast<const audio_worker::SipAccount&>(item)));
  });
  start(outputs, [&](const google::protobuf::Message& item, bool) {
    return aes67_worker_ && aes67_worker_->StartOutputDeviceAudioStream(
                                OutputAudioDeviceConfig(static_cast<const audio_worker::OutputDeviceAudio&>(item)));
  });
  start(inputs, [&](const google::protobuf::Message& item, bool) {
    return aes67_worker_ && aes67_worker_->StartInputDeviceAudioStream(
                                InputAudioDeviceConfig(static_cast<const audio_worker::InputDeviceAudioStream&>(item)));
  });
  start(tones, [&](const google::protobuf::Message& item, bool) {
    return aes67_worker_ &&
           aes67_worker_->StartToneGeneratorChannel(ToneChannelConfig(static_cast<const audio_worker::ToneChannel&>(item)));
  });
  start(panels, [&](const google::protobuf::Message& item, bool) {
    return SendPanelConfiguration(static_cast<const audio_worker::PanelConfiguration&>(item), aes67_worker_);
  });
  // A kept panel whose keys use a channel of a restarted session is built again on the new one.
  if (!restarted.empty()) {
    for (const auto& key : panels.keeps) {
      for (const auto* item : panels.desired.at(key)) {
        const auto& panel = static_cast<const audio_worker::PanelConfiguration&>(*item);
        bool uses_restarted = false;
        for (const auto& configured : panel.key_configurations()) {
          for (const auto* channels : {&configured.talk_channels(), &configured.listen_channels()})
            for (const auto& channel : *channels) uses_restarted = uses_restarted || restarted.contains(channel.session_id());
        }
        if (uses_restarted && !RebuildPanel(panel, aes67_worker_)) all_applied = false;
      }
    }
  }
  start(party_lines, [&](const google::protobuf::Message& item, bool adding) {
    const auto& line = static_cast<const audio_worker::PartyLine&>(item);
    if (adding) return SendPartyLineToAes67Worker(aes67_worker_, line);
    const std::vector<std::string> categories(line.categories().begin(), line.categories().end());
    if (!aes67_worker_ ||
        !aes67_worker_->UpdatePartyLine(line.party_line_id(), line.party_line_name(), line.page(), categories))
      return false;
    aes67_worker_->SetPartyLineMeshUuid(line.party_line_id(), line.mesh_line_uuid());
    if (const auto lines = PartyLineTranscriptions()) lines->Configure(line.party_line_id(), line.transcription());
    return true;
  });
  start(files, [&](const google::protobuf::Message& item, bool) {
    return AudioFileService::SendAudioFileToWavFileStreamManager(static_cast<const audio_worker::AudioFile&>(item),
                                                                 aes67_worker_, channel_manager_) ==
           audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
  });
  // The routes after every source and stream above exists.
  all_applied = ApplyDeviceRoutes(desired) && all_applied;
  all_applied = ApplyOutboundRoutes(desired) && all_applied;
  start(recordings, [&](const google::protobuf::Message& item, bool) {
    return aes67_worker_ && aes67_worker_->AddAudioRecording(
                                AudioRecordingService::RecorderConfigOf(static_cast<const audio_worker::AudioRecording&>(item)));
  });
  all_applied = ApplyRecordingChannels(desired) && all_applied;
  // Labels last, on the channels the entities above claimed; they never fail the apply.
  ApplyChannelLabels(desired);
  response.set_kept(response.kept() + static_cast<std::uint32_t>(kept));
  response.set_changed(response.changed() + static_cast<std::uint32_t>(changed));
  response.set_added(response.added() + static_cast<std::uint32_t>(added));
  response.set_removed(response.removed() + static_cast<std::uint32_t>(removed));
  return all_applied;
}

bool SystemService::ApplyDeviceRoutes(const audio_worker::FullConfigurationRequest& desired) {
  // (device, device channel, source) -> whole dB; a later route replaces an earlier one.
  using Route = std::tuple<std::int32_t, std::int32_t, AudioChannelKey>;
  std::map<Route, std::int32_t> wanted;
  for (const auto& route : desired.remote_to_output_channel_associations())
    wanted[{route.device_id(), route.output_device_channels_index(), ChannelKeyOf(route.audio_channel())}] =
        route.gain();
  // The configured routes as they are now, after the devices above were restarted: those the API put
  // there (the system tag); party lines' and panel keys' routes are theirs.
  std::map<Route, std::int32_t> current;
  if (aes67_worker_) {
    for (const auto& [id, device] : aes67_worker_->GetOutputDeviceAudioStreams()) {
      if (!device) continue;
      const std::vector<Orvex::AudioData::Tags> tags = device->get_audio_activators();
      for (std::size_t c = 0; c < tags.size(); ++c)
        for (const auto& [source, activators] : tags[c])
          for (const auto& activator : activators)
            if (activator.type == kEntityTypeSystem) {
              current[{static_cast<std::int32_t>(device->device_id()), static_cast<std::int32_t>(c), source}] =
                  activator.db_level;
              break;
            }
    }
  }
  for (const auto& [route, level] : current) {
    const auto& [device, channel, source] = route;
    if (!wanted.contains(route))
      aes67_worker_->RemoveRemoteChannelFromOutputDeviceAudioStream(source.key, source.channel_index, device, channel);
  }
  bool all_applied = true;
  for (const auto& [route, gain] : wanted) {
    const auto& [device, channel, source] = route;
    const auto found = current.find(route);
    if (found == current.end()) {
      if (!aes67_worker_ || !aes67_worker_->AddRemoteChannelToOutputDeviceAudioStream(
                                source.key, source.channel_index, device, channel, static_cast<float>(gain)))
        all_applied = false;
    } else if (found->second != gain) {
      if (!aes67_worker_->AdjustLevelOfRemoteChannelToOutputDeviceAudioStream(source.key, source.channel_index, device,
                                                                              channel, static_cast<float>(gain)))
        all_applied = false;
    }
  }
  return all_applied;
}

void SystemService::ReplaceAutomation(const audio_worker::FullConfigurationRequest& desired, const char* method) {
  std::vector<HttpAuthProfileConfig> profiles;
  for (int i = 0; i < desired.http_auth_profiles_size(); ++i) {
    HttpAuthProfileConfig profile(desired.http_auth_profiles(i));
    if (profile.profile_id.empty()) {
      LOG(ERROR) << method << ": http_auth_profile at index " << i << " has empty profile_id, skipping";
      continue;
    }
    profiles.push_back(std::move(profile));
  }
  std::lock_guard store(store_lock_);
  if (automation_) {
    for (const AutomationRuleConfig& rule : automation_->GetAutomationRules())
      automation_->RemoveAutomationRule(rule.rule_id);
    for (const auto& message : desired.automation_rules()) automation_->AddAutomationRule(AutomationRuleConfig(message));
    automation_->SetHttpAuthProfiles(profiles);
  }
  // The transcribers too; they are stored with the rest of the configuration.
  if (transcribers_) transcribers_->ApplyConfig({desired.transcribers().begin(), desired.transcribers().end()});
  // The rules are stored from the running ones with the rest of the
  // configuration; the profiles here, when they changed (an unchanged set
  // leaves the stored document as it is).
  if (!configuration_manager_) return;
  const auto json_of = [](const std::vector<HttpAuthProfileConfig>& list) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& profile : list) out.push_back(profile.get_json_object());
    return out;
  };
  if (json_of(configuration_manager_->GetHttpAuthProfiles()) != json_of(profiles))
    configuration_manager_->SaveHttpAuthProfiles(profiles);
}

bool SystemService::ApplyPartyLineMembers(const audio_worker::ApplyConfigurationChangesRequest& request) {
  const auto manager = aes67_worker_ ? aes67_worker_->GetPartyLineManager() : nullptr;
  if (request.party_line_members_size() == 0 && !request.replace_party_line_members()) return true;
  const std::int32_t self = MeshIdentity::Instance().CoreId();
  bool all_joined = true;
  // Per line, the channels a member names: those stay when the members are replaced.
  std::map<std::uint32_t, std::set<AudioChannelKey>> talkers, listeners;
  for (const auto& member : request.party_line_members()) {
    if (!manager || !manager->FindPartyLine(member.party_line_id())) {
      LOG(ERROR) << "ApplyConfigurationChanges: no party line " << member.party_line_id() << " to join";
      all_joined = false;
      continue;
    }
    if (member.has_talk_channel())
      talkers[member.party_line_id()].insert(ConfiguredPartyLineMembers::Key(member.talk_channel()));
    if (member.has_listen_channel())
      listeners[member.party_line_id()].insert(ConfiguredPartyLineMembers::Key(member.listen_channel()));
    if (!ConfiguredPartyLineMembers::Join(*manager, member.party_line_id(), member)) all_joined = false;
  }
  if (request.replace_party_line_members()) {
    configured_members_.Replace({request.party_line_members().begin(), request.party_line_members().end()}, self);
    // The configured channels no member names any more leave the lines of the configuration.
    for (const auto& line : request.configuration().party_lines()) {
      const auto running = manager ? manager->FindPartyLine(line.party_line_id()) : nullptr;
      if (!running) continue;
      const PartyLineMembersSnapshot present = running->snapshot_members();
      for (const auto& talker : present.talkers)
        if (ConfiguredPartyLineMembers::ConfigurableType(static_cast<std::uint32_t>(ApiEntityTypeOf(EntityKeyType(talker.key)))) &&
            !PartyLine::IsMeshMember(talker) && !talkers[line.party_line_id()].contains(talker))
          aes67_worker_->PartyLineLeaveTalk(line.party_line_id(), talker, 0, -1);
      for (const auto& [listener, level] : present.listeners)
        if (ConfiguredPartyLineMembers::ConfigurableType(static_cast<std::uint32_t>(ApiEntityTypeOf(EntityKeyType(listener.key)))) &&
            !PartyLine::IsMeshMember(listener) && !listeners[line.party_line_id()].contains(listener))
          aes67_worker_->PartyLineLeaveListen(line.party_line_id(), listener, 0, -1);
    }
  } else {
    for (const auto& member : request.party_line_members()) configured_members_.Add(member, self);
  }
  return all_joined;
}

bool SystemService::ApplyRecordingChannels(const audio_worker::FullConfigurationRequest& desired) {
  // (recording, recording channel, source) -> gain; a later entry replaces an earlier one.
  using Assignment = std::tuple<std::int64_t, std::int32_t, AudioChannelKey>;
  const auto collect = [](const auto& lists) {
    std::map<Assignment, float> assignments;
    for (const auto& list : lists)
      for (const auto& channel : list.channel_associations())
        assignments[{list.recording_id(), channel.recording_channel_index(), ChannelKeyOf(channel.source_channel())}] =
            channel.gain();
    return assignments;
  };
  const auto wanted = collect(desired.add_inbound_channels_to_audio_recordings());
  // The recordings as they run now, after those above were re-created.
  audio_worker::GetFullConfigurationResponse now;
  BuildFullConfiguration(&now);
  const auto current = collect(now.add_inbound_channels_to_audio_recordings());
  for (const auto& [assignment, gain] : current)
    if (!wanted.contains(assignment))
      aes67_worker_->RemoveChannelFromAudioRecording(std::get<0>(assignment), std::get<1>(assignment),
                                                     std::get<2>(assignment));
  bool all_applied = true;
  for (const auto& [assignment, gain] : wanted) {
    const auto found = current.find(assignment);
    const auto& [recording, channel, source] = assignment;
    if (found == current.end()) {
      if (!aes67_worker_ || !aes67_worker_->AddChannelToAudioRecording(recording, channel, source, gain))
        all_applied = false;
    } else if (found->second != gain) {
      if (!aes67_worker_->AdjustChannelLevelInAudioRecording(recording, channel, source, gain)) all_applied = false;
    }
  }
  return all_applied;
}

bool SystemService::ApplyOutboundRoutes(const audio_worker::FullConfigurationRequest& desired) {
  using Route = std::pair<AudioChannelKey, AudioChannelKey>;  // (source, destination)
  std::map<Route, float> wanted;
  for (const auto& association : outboundAssociationsIncludingLegacyTones(desired)) {
    const auto& source = association.source_channel();
    AudioChannelKey source_key;
    std::string error;
    if (!MeshChannels::Instance().ToLocal(source, &source_key, &error)) {
      // Another core's channel waits for the mesh; it does not fail the apply.
      LOG(WARNING) << "ApplyConfigurationChanges: route from core " << source.core_id() << " kept pending: " << error;
      MeshChannels::Instance().AddPending(association);
      continue;
    }
    const auto& destination = association.destination_channel();
    const AudioChannelKey destination_key{MakeEntityKey(destination.session_id(), kEntityTypeOutboundChannel),
                                          destination.channel_index()};
    wanted[{source_key, destination_key}] = association.gain();
  }
  // The routes as they are now, after the streams above were restarted: the
  // configured ones only (the engine's own streams and routes that only panel
  // keys or party lines hold are left out), none of the mesh router's.
  std::map<Route, float> current;
  if (aes67_worker_) {
    google::protobuf::RepeatedPtrField<audio_worker::AudioStreamChannelAssociation> routes;
    for (const auto& [session, stream] : aes67_worker_->GetOutboundStreams())
      if (stream && !stream->infrastructure.load())
        OutboundStreamService::ExtractAes67WorkerOutboundChannelAssociations(stream, &routes, true);
    for (const auto& route : routes) {
      if (MeshOwnedInbound(route.source_channel())) continue;
      const auto& destination = route.destination_channel();
      current[{ChannelKeyOf(route.source_channel()),
               {MakeEntityKey(destination.session_id(), kEntityTypeOutboundChannel), destination.channel_index()}}] =
          route.gain();
    }
  }
  for (const auto& [route, level] : current)
    if (!wanted.contains(route)) aes67_worker_->RemoveChannelFromOutboundStream(route.first, route.second);
  bool all_applied = true;
  for (const auto& [route, gain] : wanted) {
    const auto found = current.find(route);
    if (found == current.end()) {
      LOG(INFO) << "AddInboundChannelToOutboundAudioStream: OUT:" << EntityKeySession(route.second.key)
                << "<-- IN:" << EntityKeySession(route.first.key);
      if (!aes67_worker_ || !aes67_worker_->AddChannelToOutboundStream(route.first, route.second, gain))
        all_applied = false;
    } else if (found->second != std::trunc(gain)) {
      if (!aes67_worker_->AdjustLevelOfInboundChannelToOutboundAudioStream(route.first, route.second, gain))
        all_applied = false;
    }
  }
  return all_applied;
}

void SystemService::RememberAppliedConfiguration(const audio_worker::FullConfigurationRequest& desired) {
  audio_worker::GetFullConfigurationResponse running;
  BuildFullConfiguration(&running);
  applied_fingerprints_ = config_delta::Fingerprints(desired, running);
}

grpc::ServerUnaryReactor* SystemService::ApplyConfigurationChanges(
    grpc::CallbackServerContext* context, const audio_worker::ApplyConfigurationChangesRequest* request,
    audio_worker::ApplyConfigurationChangesResponse* response) {
  LOG(INFO) << "SystemService::ApplyConfigurationChanges";
  response->set_user_data(request->user_data());
  auto* reactor = context->DefaultReactor();
  // Only this thread's ERROR lines, from here to the answer.
  orvex::ApplyProblems problems(/*include_warnings=*/false);
  const auto answer = [&](audio_worker::SystemActionStatus status) {
    response->set_status(status);
    for (const auto& problem : problems.messages()) response->add_problems(problem);
    if (problems.dropped() > 0)
      response->add_problems("And " + std::to_string(problems.dropped()) + " more problems: see the core's log");
    reactor->Finish(grpc::Status::OK);
    return reactor;
  };
  if (const auto refused = RefuseChanges(*request)) return answer(*refused);
  // A part this build cannot run fails the call before anything changes.
  if (!AllPartsApplicable(*request)) return answer(audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  if (!TranscribersValid(request->configuration(), "ApplyConfigurationChanges"))
    return answer(audio_worker::SYSTEM_ACTION_STATUS_INVALID);

  // Never beside a full replacement or another delta apply.
  std::lock_guard one_at_a_time(apply_lock_);
  // Subscribers get one revision, of the result, once the apply ended.
  ConfigChangePublisher::Instance().Hold();
  struct ReleaseRevisions {
    ~ReleaseRevisions() { ConfigChangePublisher::Instance().Release(); }
  } release_revisions;
  // Secrets the client read redacted are those of the streams running now.
  audio_worker::FullConfigurationRequest configuration = request->configuration();
  {
    audio_worker::GetFullConfigurationResponse running;
    BuildFullConfiguration(&running);
    orvex::KeepRedactedSecrets(&configuration, running);
  }
  MeshShares::Instance().Replace(MeshShares::SharedIn(configuration));
  // The panel media defaults it carries, where they are valid.
  ApplyPanelMedia(configuration.has_panel_audio_profile() ? &configuration.panel_audio_profile() : nullptr,
                  configuration.has_panel_video_profile() ? &configuration.panel_video_profile() : nullptr);
  ApplyPanelUsers(configuration);
  bool all_applied = ApplyConfigurationDelta(configuration, *response);
  all_applied = ApplyRoutedStreamChanges(configuration) && all_applied;
  all_applied = ApplyPartyLineMembers(*request) && all_applied;
  if (all_applied) {
    // What runs now, under the requested name and version. Stored at once; a
    // revision built before this point is not saved over it.
    ReplaceAutomation(configuration, "ApplyConfigurationChanges");
    audio_worker::GetFullConfigurationResponse applied;
    BuildFullConfiguration(&applied);
    applied.set_configuration_name(configuration.configuration_name());
    applied.set_configuration_version(configuration.configuration_version());
    {
      std::lock_guard store(store_lock_);
      epoch_.fetch_add(1);
      // The engine runs a whole configuration again: a failed replacement's hold ends.
      if (configuration_manager_) configuration_manager_->ReleaseWrites();
      leftovers_.Forget();
      StoreConfigurationLocked(applied, settings_.system.read()->data.base.persist_configuration);
    }
    SystemEventManager::Instance().Clear(kPartialCondition);
  } else if (problems.messages().empty()) {
    problems.Add(kSilentFailure);
  }
  RememberAppliedConfiguration(configuration);
  RunEventHook(hooks_.configuration_applied, "configuration-applied");
  return answer(all_applied ? audio_worker::SYSTEM_ACTION_STATUS_SUCCESS : audio_worker::SYSTEM_ACTION_STATUS_FAIL);
}

// ---- The engine's own settings ----

namespace {

using ActionStatus = audio_worker::SystemActionStatus;

std::string Joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

// What PTP is started with; a change restarts the clock.
auto PtpSettingsOf(const orvex::SystemConfigData& settings) {
  const auto& base = settings.base;
  return std::make_tuple(base.ptp_interface_address.has_value(),
                         base.ptp_interface_address ? base.ptp_interface_address->text() : std::string(), base.domain,
                         base.sync_interval, base.ignore_master_clock, base.multicast_ttl, settings.ptp_over_ipv6);
}

audio_worker::AddressFamilyPreference PreferenceOf(orvex::AddressFamilyPreference stored) {
  switch (static_cast<int>(stored)) {
    case 1: return audio_worker::ADDRESS_FAMILY_PREFERENCE_IPV4;
    case 2: return audio_worker::ADDRESS_FAMILY_PREFERENCE_IPV6;
    default: return audio_worker::ADDRESS_FAMILY_PREFERENCE_AUTO;
  }
}

constexpr std::size_t kLargestPem = 1048576;
constexpr std::uint32_t kLongestPanelValidityDays = 3650;

}  // namespace

orvex::EngineSettings SystemService::CurrentSettings(const orvex::EngineConfigs& configs) {
  orvex::EngineSettings settings;
  const auto system = configs.system.read();
  settings.system = system->data;
  const auto panel = configs.webPanel.read();
  settings.webPanel = panel->data;
  const auto mesh = configs.intramesh.read();
  settings.intramesh = mesh->data;
  return settings;
}

grpc::ServerUnaryReactor* SystemService::GetSystemSettings(grpc::CallbackServerContext* context,
                                                           const audio_worker::GetSystemSettingsRequest* request,
                                                           audio_worker::GetSystemSettingsResponse* response) {
  LOG(INFO) << "SystemService::GetSystemSettings";
  response->set_user_data(request->user_data());
  // Only an administrator sees the TURN password; the other secrets nobody.
  orvex::systemSettingsToProto(CurrentSettings(settings_),
                               orvex::CallerHolds(*context, orvex::Permission::kAdminister),
                               *response->mutable_system_settings());
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* SystemService::SetSystemSettings(grpc::CallbackServerContext* context,
                                                           const audio_worker::SetSystemSettingsRequest* request,
                                                           audio_worker::SetSystemSettingsResponse* response) {
  LOG(INFO) << "SystemService::SetSystemSettings";
  response->set_user_data(request->user_data());
  auto* reactor = context->DefaultReactor();
  const auto reply = [&](ActionStatus status, const std::string& text) {
    if (!text.empty()) LOG(ERROR) << "SystemService::SetSystemSettings refused: " << text;
    response->set_status(status);
    response->set_error(text);
    reactor->Finish(grpc::Status::OK);
    return reactor;
  };
  const audio_worker::SystemSettings& message = request->system_settings();
  // The interfaces must be on this host before anything else is judged.
  if (message.has_ptp_interface_address()) {
    const std::string problem =
        ServiceUtils::interfaceAddressError("ptp_interface_address", message.ptp_interface_address());
    if (!problem.empty()) return reply(audio_worker::SYSTEM_ACTION_STATUS_FAIL, problem);
  }
  if (message.has_audio_interface_address() && !message.audio_interface_address().empty()) {
    const std::string problem =
        ServiceUtils::interfaceAddressError("audio_interface_address", message.audio_interface_address());
    if (!problem.empty()) return reply(audio_worker::SYSTEM_ACTION_STATUS_FAIL, problem);
  }
  const orvex::EngineSettings current = CurrentSettings(settings_);
  orvex::EngineSettings wanted = current;
  const std::vector<std::string> refusals = orvex::applySystemSettings(message, wanted);
  if (!refusals.empty()) return reply(audio_worker::SYSTEM_ACTION_STATUS_INVALID, Joined(refusals, "; "));

  ActionStatus status = audio_worker::SYSTEM_ACTION_STATUS_SUCCESS;
  std::string error;
  {
    auto system = settings_.system.write();
    system->data = wanted.system;
    if (!system->save()) status = audio_worker::SYSTEM_ACTION_STATUS_FAIL;
    if (wanted.system.base.log_level != current.system.base.log_level) system->applyLogLevel();
  }
  settings_.publishAudioTuning();
  if (!(wanted.system.certificates == current.system.certificates))
    orvex::CertificateStore::Instance().ConfigurationChanged();
  if (!(wanted.webPanel == current.webPanel)) {
    const WebPanel::Outcome outcome = ApplyWebPanelSettings(web_panel_, settings_, wanted.webPanel);
    if (!outcome.ok) {
      LOG(ERROR) << "SystemService::SetSystemSettings browser panel settings: " << outcome.message;
      status = audio_worker::SYSTEM_ACTION_STATUS_FAIL;
      error = outcome.message;
    }
  }
  if (!(wanted.intramesh == current.intramesh)) {
    if (mesh_node_.apply) {
      // The node stores and saves them and starts, stops or restarts Raft.
      if (const std::string failed = mesh_node_.apply(wanted.intramesh); !failed.empty()) {
        LOG(ERROR) << "SystemService::SetSystemSettings Intermesh settings: " << failed;
        status = audio_worker::SYSTEM_ACTION_STATUS_FAIL;
        error = failed;
      }
    } else {
      // No mesh node here: the values are stored and saved for the next start.
      auto mesh = settings_.intramesh.write();
      mesh->data = wanted.intramesh;
      if (!mesh->save()) LOG(WARNING) << "SystemService::SetSystemSettings: intramesh.ini could not be saved";
    }
  }
  const bool persist = wanted.system.base.persist_configuration;
  if (persist != current.system.base.persist_configuration) {
    if (persist) {
      LOG(INFO) << "SystemService: persist_configuration on, saving the running configuration";
      StartSavingConfiguration();
    } else {
      LOG(INFO) << "SystemService: persist_configuration off, emptying the saved configuration";
      std::lock_guard store(store_lock_);
      if (configuration_manager_) configuration_manager_->ClearConfiguration();
    }
  }
  if (aes67_worker_) {
    if (wanted.system.base.audio_provider != current.system.base.audio_provider)
      aes67_worker_->SetAudioProvider(std::string(orvex::audioProviderName(wanted.system.base.audio_provider)));
    if (PtpSettingsOf(wanted.system) != PtpSettingsOf(current.system)) {
      LOG(INFO) << "SystemService::SetSystemSettings PTP settings changed so restarting the clock";
      aes67_worker_->RestartPtp();
    }
  }
  response->set_status(status);
  response->set_error(error);
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* SystemService::GetNetworkSettings(grpc::CallbackServerContext* context,
                                                            const audio_worker::GetNetworkSettingsRequest* request,
                                                            audio_worker::GetNetworkSettingsResponse* response) {
  response->set_user_data(request->user_data());
  bool ipv6 = false;
  {
    const auto system = settings_.system.read();
    ipv6 = system->data.ipv6_enabled;
    response->mutable_settings()->set_ipv6_enabled(ipv6);
    response->mutable_settings()->set_address_family_preference(PreferenceOf(system->data.address_family_preference));
  }
  const bool active = orvex::NetworkPolicy::Instance().ipv6_at_start();
  response->set_ipv6_active(active);
  response->set_restart_required(ipv6 != active);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* SystemService::SetNetworkSettings(grpc::CallbackServerContext* context,
                                                            const audio_worker::SetNetworkSettingsRequest* request,
                                                            audio_worker::SetNetworkSettingsResponse* response) {
  const audio_worker::NetworkSettings& wanted = request->settings();
  const int preference = static_cast<int>(wanted.address_family_preference());
  LOG(INFO) << "SystemService::SetNetworkSettings ipv6_enabled=" << (wanted.ipv6_enabled() ? "true" : "false")
            << " preference=" << preference << " from " << context->peer();
  response->set_user_data(request->user_data());
  auto* reactor = context->DefaultReactor();
  if (preference < 0 || preference > 2) {
    response->set_status(audio_worker::SYSTEM_ACTION_STATUS_INVALID);
    response->set_error("unknown address family preference");
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
  const auto family = static_cast<orvex::AddressFamilyPreference>(preference);
  bool saved = false;
  {
    auto system = settings_.system.write();
    system->data.ipv6_enabled = wanted.ipv6_enabled();
    system->data.address_family_preference = family;
    saved = system->save();
  }
  orvex::NetworkPolicy::Instance().Update(wanted.ipv6_enabled(), family);
  response->mutable_settings()->set_ipv6_enabled(wanted.ipv6_enabled());
  response->mutable_settings()->set_address_family_preference(wanted.address_family_preference());
  const bool active = orvex::NetworkPolicy::Instance().ipv6_at_start();
  response->set_ipv6_active(active);
  response->set_restart_required(wanted.ipv6_enabled() != active);
  if (saved) {
    response->set_status(audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
  } else {
    response->set_status(audio_worker::SYSTEM_ACTION_STATUS_FAIL);
    response->set_error("audio_mixing_engine.ini could not be saved; the setting applies until the core restarts");
    LOG(ERROR) << "SetNetworkSettings: audio_mixing_engine.ini could not be saved";
  }
  if (response->restart_required())
    LOG(WARNING) << "SetNetworkSettings: IPv6 is now " << (wanted.ipv6_enabled() ? "enabled" : "disabled")
                 << "; restart OrvexCore for listeners, mDNS, SAP and PTP to follow";
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* SystemService::SetRpcPort(grpc::CallbackServerContext* context,
                                                    const audio_worker::SetRpcPortRequest* request,
                                                    audio_worker::SetRpcPortResponse* response) {
  const std::int64_t wanted = request->rpc_port();
  LOG(INFO) << "SystemService::SetRpcPort " << wanted;
  response->set_user_data(request->user_data());
  const std::shared_ptr<RpcListener> listener = listener_.lock();
  const int current = listener ? listener->port() : settings_.system.read()->data.base.rpc_port;
  // Every refusal reports the port still in use.
  response->set_rpc_port(current);
  const auto reply = [&](ActionStatus status, const std::string& text) {
    if (!text.empty()) LOG(ERROR) << "SystemService::SetRpcPort " << wanted << " refused: " << text;
    response->set_status(status);
    response->set_error(text);
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  };
  const std::string port_text = std::to_string(wanted);
  if (wanted < 1 || wanted > 65535)
    return reply(audio_worker::SYSTEM_ACTION_STATUS_INVALID, "rpc_port " + port_text + " is outside 1-65535");
  if (!listener)
    return reply(audio_worker::SYSTEM_ACTION_STATUS_FAIL, "the gRPC server is not running, so its port can't be changed");
  const int port = static_cast<int>(wanted);
  if (port == current) {
    bool saved = true;
    {
      auto system = settings_.system.write();
      if (system->data.base.rpc_port != port) {
        system->data.base.rpc_port = static_cast<std::uint16_t>(port);
        saved = system->save();
      }
    }
    return saved ? reply(audio_worker::SYSTEM_ACTION_STATUS_SUCCESS, "")
                 : reply(audio_worker::SYSTEM_ACTION_STATUS_FAIL,
                         "already on port " + port_text + " but the config could not be saved");
  }
  // The engine's other listening ports that are in use.
  const orvex::EngineSettings settings = CurrentSettings(settings_);
  const auto& nmos = settings.system.nmos;
  const std::vector<std::pair<bool, std::pair<int, const char*>>> clashes = {
      {settings.webPanel.enabled, {settings.webPanel.web_port, "browser panel (web_port)"}},
      {settings.intramesh.enabled && settings.intramesh.raft_endpoint.has_value(),
       {settings.intramesh.raft_endpoint ? settings.intramesh.raft_endpoint->port() : 0,
        "Raft (intramesh.ini raft_endpoint)"}},
      {nmos.nmos_enabled, {nmos.nmos_port, "NMOS (nmos_port)"}},
      {nmos.nmos_enabled, {nmos.nmos_events_port, "NMOS events (nmos_events_port)"}},
      {nmos.nmos_controller_enabled, {nmos.nmos_controller_facade_port, "NMOS controller (nmos_controller_facade_port)"}},
  };
  for (const auto& [checked, clash] : clashes)
    if (checked && clash.first != 0 && clash.first == port)
      return reply(audio_worker::SYSTEM_ACTION_STATUS_PORT_IN_USE,
                   "port " + port_text + " is already the " + clash.second + " port");
  const RpcListener::Outcome prepared = listener->Prepare(port);
  if (prepared.code != 0)
    return reply(prepared.code == 1   ? audio_worker::SYSTEM_ACTION_STATUS_INVALID
                 : prepared.code == 2 ? audio_worker::SYSTEM_ACTION_STATUS_PORT_IN_USE
                                      : audio_worker::SYSTEM_ACTION_STATUS_FAIL,
                 prepared.message);
  response->set_status(audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
  response->set_rpc_port(port);
  // The move happens only once the reply has gone out over the old port.
  auto* reactor = new AfterReplyReactor([weak = listener_, system = settings_.system,
                                         endpoint_changed = mesh_node_.rpc_endpoint_changed](bool replied) {
    const auto listening = weak.lock();
    if (!listening) return;
    if (!replied) {
      LOG(WARNING) << "SystemService::SetRpcPort: the call ended before the reply went out; staying on port "
                   << listening->port();
      listening->Abort();
      return;
    }
    const int grace_ms = static_cast<int>(system.read()->data.base.rpc_port_move_grace_ms.count());
    listening->Commit(
        [system, endpoint_changed](int old_port, int new_port) {
          bool saved = false;
          {
            auto cell = system.write();
            cell->data.base.rpc_port = static_cast<std::uint16_t>(new_port);
            saved = cell->save();
          }
          // Anything that reads rpc_port under the cell's lock (the mesh, when
          // it publishes this core) is told only after the lock is released.
          if (!saved)
            LOG(ERROR) << "SystemService::SetRpcPort: now on port " << new_port
                       << " but the config could not be saved; port " << old_port << " comes back at restart";
          // The other cores learn the port from this core's member record.
          if (endpoint_changed)
            if (const std::string warning = endpoint_changed(); !warning.empty())
              LOG(WARNING) << "SetRpcPort: " << warning;
          SystemEventManager::Instance().Note(SystemEventManager::Severity::kInfo,
                                              SystemEventManager::Category::kSystem, "gRPC port changed",
                                              "from " + std::to_string(old_port) + " to " + std::to_string(new_port));
        },
        grace_ms);
  });
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

// ---- The browser panel ----

grpc::ServerUnaryReactor* SystemService::SetWebPanelEnabled(grpc::CallbackServerContext* context,
                                                            const audio_worker::SetWebPanelEnabledRequest* request,
                                                            audio_worker::WebPanelActionResponse* response) {
  LOG(INFO) << "SystemService::SetWebPanelEnabled " << (request->enabled() ? "true" : "false") << " from "
            << context->peer();
  response->set_user_data(request->user_data());
  orvex::WebPanelConfigData wanted = settings_.webPanel.read()->data;
  wanted.enabled = request->enabled();
  OutcomeToProto(ApplyWebPanelSettings(web_panel_, settings_, wanted), web_panel_, *response);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* SystemService::GetWebPanelSettings(grpc::CallbackServerContext* context,
                                                             const audio_worker::GetWebPanelSettingsRequest* request,
                                                             audio_worker::GetWebPanelSettingsResponse* response) {
  response->set_user_data(request->user_data());
  WebPanel::ToProto(settings_.webPanel.read()->data, response->mutable_settings());
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* SystemService::SetWebPanelSettings(grpc::CallbackServerContext* context,
                                                             const audio_worker::SetWebPanelSettingsRequest* request,
                                                             audio_worker::WebPanelActionResponse* response) {
  LOG(INFO) << "SystemService::SetWebPanelSettings from " << context->peer();
  response->set_user_data(request->user_data());
  orvex::WebPanelConfigData wanted = settings_.webPanel.read()->data;
  WebPanel::Outcome outcome;
  if (std::string refused = WebPanel::FromProto(request->settings(), wanted); !refused.empty()) {
    outcome.ok = false;
    outcome.message = std::move(refused);
  } else {
    outcome = ApplyWebPanelSettings(web_panel_, settings_, wanted);
  }
  if (!outcome.ok) LOG(WARNING) << "SetWebPanelSettings: " << outcome.message;
  OutcomeToProto(outcome, web_panel_, *response);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* SystemService::GetWebPanelStatus(grpc::CallbackServerContext* context,
                                                           const audio_worker::GetWebPanelStatusRequest* request,
                                                           audio_worker::WebPanelStatus* response) {
  if (web_panel_) {
    web_panel_->FillStatus(response);
  } else {
    response->set_state(audio_worker::WEB_PANEL_STATE_UNAVAILABLE);
    response->set_enabled(settings_.webPanel.read()->data.enabled);
    response->set_error("the browser panel is not part of this server");
  }
  response->set_user_data(request->user_data());
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* SystemService::InstallWebPanelCertificates(
    grpc::CallbackServerContext* context, const audio_worker::InstallCertificatesRequest* request,
    audio_worker::WebPanelActionResponse* response) {
  LOG(INFO) << "SystemService::InstallWebPanelCertificates from " << context->peer();
  auto* reactor = context->DefaultReactor();
  for (const std::string* pem :
       {&request->certificate_chain_pem(), &request->private_key_pem(), &request->ca_certificates_pem()}) {
    if (pem->size() > kLargestPem) {
      reactor->Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "PEM larger than 1 MiB"));
      return reactor;
    }
  }
  response->set_user_data(request->user_data());
  const auto result = orvex::CertificateStore::Instance().Install(
      request->certificate_chain_pem(), request->private_key_pem(), request->ca_certificates_pem(),
      orvex::CertificateSlot::WebPanel);
  if (!result.ok) LOG(WARNING) << "InstallWebPanelCertificates refused: " << result.error;
  CertificateResultToProto(result, web_panel_, *response);
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* SystemService::GenerateWebPanelCertificates(
    grpc::CallbackServerContext* context, const audio_worker::GenerateCertificatesRequest* request,
    audio_worker::WebPanelActionResponse* response) {
  LOG(INFO) << "SystemService::GenerateWebPanelCertificates from " << context->peer();
  response->set_user_data(request->user_data());
  orvex::CertificateStore::GenerateOptions options;
  options.common_name = request->common_name();
  options.dns_names.assign(request->dns_names().begin(), request->dns_names().end());
  options.ip_addresses.assign(request->ip_addresses().begin(), request->ip_addresses().end());
  options.validity_days = static_cast<std::int32_t>(std::min(request->validity_days(), kLongestPanelValidityDays));
  options.new_ca = request->new_ca();
  const auto result = orvex::CertificateStore::Instance().Generate(options, orvex::CertificateSlot::WebPanel);
  if (!result.ok) LOG(WARNING) << "GenerateWebPanelCertificates failed: " << result.error;
  CertificateResultToProto(result, web_panel_, *response);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* SystemService::ClearWebPanelCertificates(
    grpc::CallbackServerContext* context, const audio_worker::ClearWebPanelCertificatesRequest* request,
    audio_worker::WebPanelActionResponse* response) {
  LOG(INFO) << "SystemService::ClearWebPanelCertificates from " << context->peer();
  response->set_user_data(request->user_data());
  CertificateResultToProto(orvex::CertificateStore::Instance().ClearWebPanel(), web_panel_, *response);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

// ---- Failover and the panel media defaults ----

void SystemService::AddPanelMedia(audio_worker::GetFullConfigurationResponse* configuration) const {
  const orvex::WebPanelConfigData panel = settings_.webPanel.read()->data;
  orvex::panel_media::ToProto(panel.audio_profile, configuration->mutable_panel_audio_profile());
  orvex::panel_media::ToProto(panel.video_profile, configuration->mutable_panel_video_profile());
}

void SystemService::ApplyPanelMedia(const audio_worker::PanelAudioProfile* audio,
                                    const audio_worker::PanelVideoProfile* video) {
  if (!audio && !video) return;
  orvex::WebPanelConfigData wanted = settings_.webPanel.read()->data;
  const auto audio_before = wanted.audio_profile;
  const auto video_before = wanted.video_profile;
  if (audio) orvex::panel_media::MergeValid(*audio, wanted.audio_profile);
  if (video) orvex::panel_media::MergeValid(*video, wanted.video_profile);
  if (wanted.audio_profile == audio_before && wanted.video_profile == video_before) return;
  const WebPanel::Outcome outcome = ApplyWebPanelSettings(web_panel_, settings_, wanted);
  if (!outcome.ok) LOG(ERROR) << "SystemService: the panel media defaults could not be applied: " << outcome.message;
}

void SystemService::AdoptConfiguration(const audio_worker::GetFullConfigurationResponse& configuration) {
  // Every stored section is replaced, the SIP accounts too.
  StoreConfiguration(configuration, settings_.system.read()->data.base.persist_configuration,
                     /*force_sip_accounts=*/true);
  StageStandby(configuration);
  RunEventHook(hooks_.configuration_applied, "configuration-applied");
  RunEventHook(hooks_.reload_finished, "reload-finished");
}

void SystemService::StageStandby(const audio_worker::GetFullConfigurationResponse& configuration) {
  ApplyPanelMedia(configuration.has_panel_audio_profile() ? &configuration.panel_audio_profile() : nullptr,
                  configuration.has_panel_video_profile() ? &configuration.panel_video_profile() : nullptr);
  // The active engine's managed users; an engine that owns its users keeps this one's.
  if (configuration.manages_panel_users() && web_users_)
    web_users_->applyPanelUsers(configuration.panel_users(), configuration.panel_roles());
}

void SystemService::AddPanelUsers(audio_worker::GetFullConfigurationResponse* configuration) const {
  if (!web_users_) return;
  configuration->set_manages_panel_users(
      web_users_->panelUsers(configuration->mutable_panel_users(), configuration->mutable_panel_roles()));
}

bool SystemService::PanelUsersApplicable(const audio_worker::FullConfigurationRequest& configuration,
                                         const char* method) const {
  if (!configuration.manages_panel_users() || web_users_) return true;
  LOG(ERROR) << method << ": refused, the panel users cannot be managed, as this engine has no panel user service";
  return false;
}

void SystemService::ApplyPanelUsers(const audio_worker::FullConfigurationRequest& configuration) {
  if (!web_users_) return;
  if (configuration.manages_panel_users())
    web_users_->applyPanelUsers(configuration.panel_users(), configuration.panel_roles());
  else
    web_users_->releasePanelUsers();
}

void SystemService::StopDuplexAndVideo() {
  DuplexStreams::Instance().Forget();
  orvex::video::VideoStreams::Instance().StopAll();
  orvex::video::VideoFiles::Instance().StopAll();
  orvex::video::VideoRecordings::Instance().StopAll();
  orvex::video::Webcams::Instance().StopAll();
}

bool SystemService::TeardownRunning(bool quiet) {
  // Not while a full replacement or a delta apply is creating entities.
  std::lock_guard one_at_a_time(apply_lock_);
  // Every channel transcriber stops and goes before the channels it hears.
  if (transcribers_) transcribers_->ApplyConfig({});
  if (const auto lines = PartyLineTranscriptions()) lines->Clear();
  RunEventHook(hooks_.before_reinitialize, "before-reinitialize");
  const bool audio_torn_down = aes67_worker_ ? aes67_worker_->ReinitializeSystem() : true;
  const bool ok = TeardownStreamRouting(routing_inbound_, routing_outbound_) && audio_torn_down;
  configured_members_.Clear();
  RuntimePartyLineMembers::Instance().Clear();
  // What the start-up restore left over belongs to the configuration torn
  // down: a standby's saves must not keep it, nor an adoption bring it back
  // beside the active's configuration.
  leftovers_.Forget();
  if (automation_)
    for (const AutomationRuleConfig& rule : automation_->GetAutomationRules())
      automation_->RemoveAutomationRule(rule.rule_id);
  RunEventHook(hooks_.after_reinitialize, "after-reinitialize");
  if (!quiet) RunEventHook(hooks_.reload_finished, "reload-finished");
  // What the audio engine ran goes with it only: a failed teardown leaves
  // the shares, duplex pairs and video listed and running.
  if (ok) {
    MeshShares::Instance().Replace({});
    StopDuplexAndVideo();
  }
  return ok;
}

bool SystemService::RunningConfigurationIsEmpty() const {
  audio_worker::GetFullConfigurationResponse running;
  BuildFullConfiguration(&running);
  return running.inbound_streams().empty() && running.outbound_streams().empty() && running.tone_channels().empty() &&
         running.input_devices().empty() && running.output_devices().empty() && running.panels().empty() &&
         running.party_lines().empty() && running.audio_files().empty() && running.audio_recordings().empty() &&
         running.sip_accounts().empty() && running.packet_forwarding_streams().empty() &&
         running.stream_routing_incoming_streams().empty() && running.stream_routing_outgoing_streams().empty() &&
         running.automation_rules().empty() && running.transcribers().empty() && running.duplex_streams().empty() &&
         running.video_inbound_streams().empty() && running.video_outbound_streams().empty() &&
         running.video_files().empty() && running.video_recordings().empty() && running.webcams().empty();
}

SystemServiceParts MakeSystemService(orvex::EngineConfigs settings, SystemServiceManagers managers) {
  auto service = std::make_unique<SystemService>(std::move(settings), std::move(managers));
  SystemService* raw = service.get();
  SystemServiceParts parts;
  parts.start_saving_configuration = [raw] { raw->StartSavingConfiguration(); };
  parts.set_hooks = [raw](SystemServiceEventHooks hooks) { raw->SetHooks(std::move(hooks)); };
  parts.restore_party_line_members = [raw] { raw->RestoreStoredPartyLineMembers(); };
  parts.keep_unrestored_entries = [raw] { raw->KeepUnrestoredEntries(); };
  parts.party_line_left = [raw](std::uint32_t line, const audio_worker::AudioChannel* talk,
                                const audio_worker::AudioChannel* listen) { raw->PartyLineLeft(line, talk, listen); };
  parts.use_web_panel = [raw](std::shared_ptr<WebPanel> panel) { raw->UseWebPanel(std::move(panel)); };
  parts.use_web_users = [raw](std::shared_ptr<WebUserService> users) { raw->UseWebUsers(std::move(users)); };
  parts.use_listener = [raw](std::weak_ptr<RpcListener> listener) { raw->UseListener(std::move(listener)); };
  parts.use_mesh_node = [raw](SystemServiceMeshNode node) { raw->UseMeshNode(std::move(node)); };
  parts.use_transcribers = [raw](std::shared_ptr<orvex::stt::TranscriberManager> transcribers) {
    raw->UseTranscribers(std::move(transcribers));
  };
  parts.adopt_configuration = [raw](const audio_worker::GetFullConfigurationResponse& configuration) {
    raw->AdoptConfiguration(configuration);
  };
  parts.stage_standby = [raw](const audio_worker::GetFullConfigurationResponse& configuration) {
    raw->StageStandby(configuration);
  };
  parts.teardown_running = [raw](bool quiet) { return raw->TeardownRunning(quiet); };
  parts.running_configuration_is_empty = [raw] { return raw->RunningConfigurationIsEmpty(); };
  parts.service = std::move(service);
  return parts;
}

grpc::ServerWriteReactor<audio_worker::GetHeartbeatStreamResponse>* SystemService::GetHeartbeatStream(
    grpc::CallbackServerContext* /*context*/, const google::protobuf::Empty* /*request*/) {
  LOG(INFO) << "SystemService::GetHeartbeatStream";
  return new HeartbeatStreamer(readings_.heartbeat_period);
}

grpc::ServerUnaryReactor* SystemService::GetSystemVersion(grpc::CallbackServerContext* context,
                                                          const google::protobuf::Empty* /*request*/,
                                                          audio_worker::GetSystemVersionResponse* response) {
  LOG(INFO) << "SystemService::GetSystemVersion";
  int major = 0, minor = 0, patch = 0;
  std::sscanf(orvex::build::kVersion, "%d.%d.%d", &major, &minor, &patch);
  response->set_major(major);
  response->set_minor(minor);
  response->set_patch(patch);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* SystemService::GetNetworkInterfaces(grpc::CallbackServerContext* context,
                                                              const audio_worker::GetNetworkInterfacesRequest* request,
                                                              audio_worker::GetNetworkInterfacesResponse* response) {
  LOG(INFO) << "SystemService::GetNetworkInterfaces";
  response->set_user_data(request->user_data());
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const InterfaceStatsMap stats = ReadInterfaceStats(readings_.net_dev_path, static_cast<std::uint64_t>(now.count()));
  FillNetworkInterfaces(orvex::ListLocalInterfaces(), stats, *response);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerWriteReactor<audio_worker::GetSystemInfoStreamResponse>* SystemService::GetSystemInfoStream(
    grpc::CallbackServerContext* /*context*/, const google::protobuf::Empty* /*request*/) {
  LOG(INFO) << "SystemService::GetSystemInfoStream";
  return new SystemInfoStreamer();
}

grpc::ServerWriteReactor<audio_worker::LoadSample>* SystemService::StreamLoad(
    grpc::CallbackServerContext* context, const audio_worker::StreamLoadRequest* request) {
  const auto period = LoadStreamer::PeriodOf(request->interval_ms());
  LOG(INFO) << "SystemService::StreamLoad every " << period.count() << " ms for " << context->peer();
  return new LoadStreamer(period, [panel = web_panel_](audio_worker::LoadSample& sample) {
    sample.set_accepting_new_users(true);
    if (!panel) return;
    audio_worker::WebPanelStatus status;
    panel->FillStatus(&status);
    sample.set_client_connections(status.browser_connections());
    sample.set_accepting_new_users(panel->AcceptingNewUsers());
  });
}
