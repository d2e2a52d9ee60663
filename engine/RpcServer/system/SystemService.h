#pragma once

// The class of audio_worker.SystemService, included only by the files that
// define its methods, each file one concern:
//   SystemService.cpp               construction, who is answering, the host readings
//   SystemServiceConfiguration.cpp  the running configuration: built, stored, streamed
//   SystemServiceReplacement.cpp    a full replacement of the configuration
//   SystemServiceChanges.cpp        ApplyConfigurationChanges: only what differs
//   SystemServiceReset.cpp          reinitialize, clear and the teardown of what runs
//   SystemServiceSettings.cpp       the engine's settings, network, RPC port and panel

#include "RpcServer/system/SystemServiceFactory.h"
#include "SpeechToText/TranscriberManager.h"
#include "SpeechToText/PartyLineTranscriptionManager.h"
#include "config/EngineConfigs.h"
#include "config/UnrestoredRemovals.h"
#include "system.grpc.pb.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "RpcServer/reactors/CallWorkers.h"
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
#include "common/EntityKey.h"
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
  // Liveness, version and the host (SystemService.cpp).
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
    return SystemDataService::DownloadDataFolder(context, request, transfer_workers_);
  }
  grpc::ServerReadReactor<audio_worker::UploadDataFolderRequest>* UploadDataFolder(
      grpc::CallbackServerContext* context, audio_worker::UploadDataFolderResponse* response) override {
    return SystemDataService::UploadDataFolder(context, response, transfer_workers_);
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

  // Given by the RPC thread before the listener opens. The configuration
  // publisher's thread, started with this service, builds revisions from the
  // panel users and the transcribers already: those two are handed over with
  // its revisions held.
  void UseWebPanel(std::shared_ptr<WebPanel> panel) { web_panel_ = std::move(panel); }
  void UseWebUsers(std::shared_ptr<WebUserService> users);
  void UseListener(std::weak_ptr<RpcListener> listener) { listener_ = std::move(listener); }
  void UseMeshNode(SystemServiceMeshNode node) { mesh_node_ = std::move(node); }
  void UseTranscribers(std::shared_ptr<orvex::stt::TranscriberManager> transcribers);
  // The three settings records as they stand, each read under its cell's
  // shared lock (system, then panel, then mesh, released in reverse); with
  // shown, also what GetSystemSettings says of the interfaces the settings
  // file leaves open, read with them.
  static orvex::EngineSettings CurrentSettings(const orvex::EngineConfigs& configs,
                                               audio_worker::SystemSettings* shown = nullptr);

  // What failover does with the running and the stored configuration.
  void AdoptConfiguration(const audio_worker::GetFullConfigurationResponse& configuration);
  void StageStandby(const audio_worker::GetFullConfigurationResponse& configuration);
  bool TeardownRunning(bool quiet);
  // Forgets the duplex pairs and stops every video stream, file, recording and webcam.
  static void StopDuplexAndVideo();
  // After a teardown: the routes waiting for another core into outbound
  // streams that no longer run are forgotten, and the waiting listen
  // channels of panels that no longer run.
  void ForgetPendingRoutesOfGoneStreams();
  bool RunningConfigurationIsEmpty() const;
  // The panel media defaults of web_panel.ini, every field present.
  void AddPanelMedia(audio_worker::GetFullConfigurationResponse* configuration) const;
  // The managed panel users and roles, without secrets, when the administration application owns them.
  void AddPanelUsers(audio_worker::GetFullConfigurationResponse* configuration) const;
  // A configuration that manages the panel users takes them over; one that does not hands them back.
  void ApplyPanelUsers(const audio_worker::FullConfigurationRequest& configuration);
  // Whether the panel users a configuration carries can be taken; logs why not.
  bool PanelUsersApplicable(const audio_worker::FullConfigurationRequest& configuration, const char* method) const;
  // Why the caller may not apply a configuration that takes over the panel
  // users or hands them back (the user methods' right, ADMINISTER); empty
  // when it may, or when the configuration leaves them as they are.
  std::string PanelUsersDenied(const audio_worker::FullConfigurationRequest& configuration,
                               const grpc::ServerContextBase& context) const;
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
  // `changed` (the publisher's save only): the configuration's fields changed
  // since the configuration the publisher's last save stored (none: all of
  // them); the sections of none of them keep what they hold. Without it, or
  // when anything else stored or changed the document since, every section
  // is replaced.
  bool StoreConfigurationLocked(const audio_worker::GetFullConfigurationResponse& configuration, bool write,
                                bool force_sip_accounts = false,
                                const ConfigChangePublisher::ChangedFields* changed = nullptr);
  // Whether the configuration is kept on disk; the system settings' read
  // guard is let go before the answer is used, so a save given it does not
  // hold that lock while it takes the configuration manager's (whose write
  // takes the settings' lock the other way round).
  bool PersistsConfiguration() const;
  void StartSavingConfiguration();
  void SetHooks(SystemServiceEventHooks hooks) { hooks_ = std::move(hooks); }
  // Runs the hook; one that throws is logged and the caller goes on.
  static void RunEventHook(const std::function<void()>& hook, const char* name);
  // The stored members become the configured ones and are joined again where their channels exist.
  void RestorePartyLineMembers(const std::vector<audio_worker::JoinPartyLineRequest>& members);
  // After a full replacement: the joins made at run time, on the lines that exist again.
  void RejoinRuntimePartyLineMembers();
  // After a delta apply stopped and started the given sessions: the members
  // of their channels (configured or joined at run time) join again, as a
  // stopped channel left its lines.
  void RejoinPartyLineMembersOf(const std::set<std::uint32_t>& sessions);
  // A source (tone, inbound stream, input device, audio-file player) started,
  // by the API, an apply or a restore: the members that talk on it join their
  // running lines again. Called by the audio engine on the starting thread.
  void RejoinMembersOfSource(EntityKey source);
  // The configured members and the joins made at run time (each member once) that `wanted` takes.
  std::vector<audio_worker::JoinPartyLineRequest> MembersWhere(
      const std::function<bool(const audio_worker::JoinPartyLineRequest&)>& wanted) const;
  // After a delta apply or AddPartyLines added the given lines: the
  // configured members of those lines (kept configured while their line was
  // gone) join, as they would at the next start. `apply_lock_` is held by
  // the caller; `why` begins the log line.
  void JoinConfiguredMembersOfLines(const std::set<std::uint32_t>& party_line_ids, const char* why);
  ConfiguredPartyLineMembers::Restorer MemberRestorer() const;
  void RestoreStoredPartyLineMembers() {
    if (configuration_manager_) RestorePartyLineMembers(configuration_manager_->GetPartyLineMembers());
  }
  // The stored entries the restore could not bring back stay stored, and are
  // named in a warning; the SIP accounts, when judged apart, are named by
  // KeepUnrestoredSipAccounts once their restore has tried them all.
  void KeepUnrestoredEntries(bool sip_accounts_apart);
  // A remove call's entry: forget drops the kept entries it names (and what
  // is kept on their channels), and the document is stored without them at
  // once, since a save follows only a change of what runs. True when one was kept.
  bool ForgetUnrestored(const std::function<bool()>& forget);
  // After a delta apply that did not run every item: the kept entries it leaves out go.
  void ForgetUnrestoredLeftOut(const audio_worker::FullConfigurationRequest& configuration);
  // The restore of the stored configuration (at start, or a failover
  // take-over) runs beside the API: held, a whole configuration, a delta
  // apply, a reinitialize and a clear wait until it ended. Holds nest.
  void HoldAppliesForRestore(bool hold);
  // The restore of the stored SIP accounts has tried them all: the members,
  // labels and routes of their channels, passed over until then, are put on them.
  void KeepUnrestoredSipAccounts();
  // The kept entries on SIP accounts' channels that run now (labels, routes
  // and recording channels from them) are put on them, as the restore puts
  // them on other channels: the accounts come back after the rest.
  void PutKeptOnSipChannels();
  // The enabled channel a stored label names, or null.
  AudioChannel* RunningChannelOf(const ChannelLabelConfig& label) const;
  // Whether the engine runs part of a requested configuration whose
  // replacement failed: the condition kPartialCondition raised or cleared,
  // and the stored configuration marked so (written with its next save), so
  // that the start after it names the configuration it restores so too.
  void MarkPartialReplacement(bool partial);
  // The configured party-line members with the channel of one of the given
  // SIP accounts (of any account when `sessions` is null), joined on each side
  // whose channel runs: an account comes after its members were configured or
  // restored (the stored accounts are restored apart, once the SIP stack is
  // up; AddSipAccounts and a delta apply add one at any time). `apply_lock_`
  // is held by the caller; `why` begins the log line.
  void JoinConfiguredMembersOfSipAccounts(const std::set<std::uint32_t>* sessions, const char* why);
  // SIP accounts added over AddSipAccounts: their configured members join.
  void SipAccountsAdded(const std::set<std::uint32_t>& sessions) {
    std::lock_guard one_at_a_time(apply_lock_);
    JoinConfiguredMembersOfSipAccounts(&sessions, "AddSipAccounts");
  }
  // The members of lines that exist: the configured ones and the joins made
  // over the party-line API, merged as joins merge; `lines` are the lines
  // running (as the party-line manager handed them out for this build).
  void AddConfiguredPartyLineMembers(const std::map<std::uint32_t, std::shared_ptr<PartyLine>>& lines,
                                     audio_worker::GetFullConfigurationResponse* response) const;
  // A leave over the party-line API takes the sides off the configured members too.
  void PartyLineLeft(std::uint32_t party_line_id, const audio_worker::AudioChannel* talk,
                     const audio_worker::AudioChannel* listen) {
    configured_members_.Leave(party_line_id, talk, listen);
  }
  // A line removed over the party-line API: its configured members went with it.
  void PartyLineRemoved(std::uint32_t party_line_id) { configured_members_.ForgetLine(party_line_id); }
  // A line added over the party-line API: the members configured for its id join it.
  void PartyLineAdded(std::uint32_t party_line_id) {
    std::lock_guard one_at_a_time(apply_lock_);
    JoinConfiguredMembersOfLines({party_line_id}, "AddPartyLines");
  }
  // The request's routes into outbound streams followed by its older tone
  // routes, each as a route from channel 0 of the tone channel.
  static std::vector<audio_worker::AudioStreamChannelAssociation> outboundAssociationsIncludingLegacyTones(
      const audio_worker::FullConfigurationRequest& request);
  // A route the outbound lists name into an output device (its entity type)
  // is the device's, as the route calls take it: it moves to the device
  // routes, where the running configuration lists it, so that both
  // whole-configuration calls make it there and compare it there. Routes
  // from another core's channel stay, as they wait for the mesh.
  static void MoveDeviceRoutesToTheirList(audio_worker::FullConfigurationRequest* request);

 private:
  // The sections a request names that this engine cannot create yet, by field name.
  std::vector<std::string> UnsupportedSections(const audio_worker::FullConfigurationRequest& request) const;
  // Whether this engine makes the list of that field name from a request.
  bool Creates(std::string_view field_name) const;
  // Whether the request's transcribers are each well formed, with ids of their
  // own; each that is not logged at ERROR under the method's name.
  bool TranscribersValid(const audio_worker::FullConfigurationRequest& request, const char* method) const;
  // Whether every item of the lists the audio services check over the API
  // (texts within their limits, numbers that are numbers, known enum values)
  // passes the same check here; each that does not is logged at ERROR under
  // the method's name, and nothing of the request is applied. Video streams
  // are judged with the secrets a client read redacted taken back from the
  // streams running now, as they are applied.
  bool ItemsPassRequestCheck(const audio_worker::FullConfigurationRequest& request, const char* method) const;
  // The receive ports of the request (an inbound stream's or a duplex
  // stream's receive side, a forwarding stream's source, a routed input)
  // that another program holds, as their Add calls refuse them: each logged
  // at ERROR under the method's name, so that the apply's answer names every
  // one; the first returned, empty when none is. Ports this engine receives
  // on now are left to the apply, which frees them first.
  std::string ReceivePortHeldElsewhere(const audio_worker::FullConfigurationRequest& request,
                                       const char* method) const;
  // The routing matrix's streams and mappings of a request; true when each was made.
  bool CreateStreamRouting(const audio_worker::FullConfigurationRequest& request);
  // A change of the running configuration: duplex streams reconciled, the
  // routing matrix made again when the comparison with what runs found any
  // of its streams or mappings changed, added or removed.
  bool ApplyRoutedStreamChanges(const audio_worker::FullConfigurationRequest& configuration, bool routing_differs);
  // Creates what the request asks for; false when anything failed.
  bool CreateRequested(const audio_worker::FullConfigurationRequest& request);
  // Why this engine must not apply a configuration of its own (a failover
  // standby or a fenced active); empty when it may.
  static std::string PassiveFailoverRole();
  // True when the configuration names another core's channel anywhere but
  // where the mesh brings one here: as the source of a route into an outbound
  // stream, or as a panel key's listen channel other than a party line (one
  // of another core reaches panels through the mesh's party lines); either is
  // made or waits for the mesh, as SetPanelConfiguration and the stored
  // configuration take them. A full replacement and a delta apply judge
  // alike, so that the configuration the engine lists, waiting routes and
  // keys among it, can be set again either way.
  static bool NamesAnotherCoreWhereNoneIsTaken(const audio_worker::FullConfigurationRequest& configuration);
  // The checks before anything of a delta apply changes: the status to
  // answer when the request is refused (the reason logged at ERROR).
  static std::optional<audio_worker::SystemActionStatus> RefuseChanges(
      const audio_worker::ApplyConfigurationChangesRequest& request);
  // The request's parts this engine cannot apply: each logged at ERROR; true when there are none.
  bool AllPartsApplicable(const audio_worker::ApplyConfigurationChangesRequest& request) const;
  // Brings the running engine to the desired configuration by changing only
  // what differs; adds the counts to the response, each item counted by how
  // it ran in the configuration the apply found (before) and how it runs
  // after. True when every start, update and route change succeeded
  // (removals never fail it).
  bool ApplyConfigurationDelta(const audio_worker::FullConfigurationRequest& desired,
                               const audio_worker::GetFullConfigurationResponse& before,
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
  // Takes the channels of this core that were made to leave the line off the
  // record of joins made at run time.
  static void ForgetRuntimeJoins(std::uint32_t party_line_id, const std::set<AudioChannelKey>& talkers,
                                 const std::set<AudioChannelKey>& listeners, std::int32_t self);
  // A whole configuration applied in full: its automation rules replace the
  // running ones, and its login profiles are stored and installed. With
  // counts, what it kept, changed, added and removed of them is added there.
  void ReplaceAutomation(const audio_worker::FullConfigurationRequest& desired, const char* method,
                         audio_worker::ApplyConfigurationChangesResponse* counts = nullptr);
  // Brings the configured routes into outbound streams to the desired ones;
  // false when an add or level change failed.
  bool ApplyOutboundRoutes(const audio_worker::FullConfigurationRequest& desired);
  // The routes into SIP accounts' calls that are configuration (those that
  // only panel keys, party lines or the NMOS channel map hold are left out),
  // at their saved holders' level, appended as routes into the accounts' send channels.
  void AddSavedSipSendRoutes(
      google::protobuf::RepeatedPtrField<audio_worker::AudioStreamChannelAssociation>* out) const;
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
  std::shared_ptr<SdpWorker> sdp_worker_;
  ConfiguredPartyLineMembers configured_members_;
  // Held while the stored document's sections are replaced from a configuration.
  std::mutex store_lock_;
  // One full replacement, delta apply or reinitialization at a time.
  std::mutex apply_lock_;
  // Waits while a restore holds the applies (HoldAppliesForRestore), at most
  // kRestoreWait; false (logged, with the method's name) when it still runs:
  // judged against, or made beside, a configuration half restored, the call
  // would answer for a mix of the two.
  bool WaitForRestore(const char* method);
  static constexpr std::chrono::seconds kRestoreWait{30};
  std::mutex restore_mutex_;
  std::condition_variable restore_ended_;
  int restore_holds_ = 0;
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
  // The applied keys of the last delta apply whose change failed and whose
  // previous form runs again; never remembered as applied (apply lock).
  std::set<std::string> not_applied_;
  // Stored entries the start-up restore could not bring back; every save keeps them.
  RestoreLeftovers leftovers_;
  // The stored SIP accounts wait for the SIP stack to be restored: the kept
  // ones are not forgotten meanwhile, as the waiting restore would add them still.
  std::atomic<bool> sip_accounts_waiting_{false};
  // The document as the publisher's last save left it (store lock): its
  // sections, and the manager's count of edits then; unset once anything
  // else stored a configuration or a save was passed over.
  bool saved_basis_ = false;
  StoredSections basis_sections_;
  std::uint64_t basis_edits_ = 0;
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
  // Where data-folder downloads are built and uploads staged; joined before the service goes.
  CallWorkers transfer_workers_;
};

// Set while the engine runs part of a requested configuration whose
// replacement failed, across restarts too; cleared by the next replacement
// or apply that succeeds, a reinitialize and a failover teardown.
inline constexpr char kPartialCondition[] = "config/partial_replacement";
