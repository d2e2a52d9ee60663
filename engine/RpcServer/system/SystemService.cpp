/*
 * Builds the system service, ties it to two process-wide objects and answers the calls about
 * version, host and load. The constructor gives the configuration publisher a builder and the
 * removal registry two handlers, all of which point back at the service, so the destructor has to
 * detach them before the members go. The rest of the engine reaches the service through the
 * function handles MakeSystemService returns. The streaming calls each return a reactor of their
 * own, while the unary ones fill the response and finish at once.
 */
#include "RpcServer/system/SystemService.h"
#include "auth/RpcPeer.h"

#include "auth/RpcPeerNames.h"

SystemService::SystemService(orvex::EngineConfigs settings, SystemServiceManagers managers)
    : settings_(std::move(settings)),
      configuration_manager_(std::move(managers.configuration_manager)),
      aes67_worker_(std::move(managers.aes67_worker)),
      channel_manager_(std::move(managers.channel_manager)),
      recording_manager_(std::move(managers.recordings)),
      automation_(std::move(managers.automation)),
      routing_inbound_(std::move(managers.routing_inbound)),
      routing_outbound_(std::move(managers.routing_outbound)),
      sdp_worker_(std::move(managers.sdp)) {
  // The publisher may call this builder from its own thread as soon as Start is called, so the
  // managers are already moved into the members by then. The panel, its users and the transcribers
  // arrive later through the Use methods and are still null in early builds.
  ConfigChangePublisher::Instance().Start([this](audio_worker::GetFullConfigurationResponse* response) {
    // Both marks are taken before the build, so that a replacement ending halfway through can be
    // noticed. If the epoch is 4 here and a replacement ends during the build, epoch_ becomes 5
    // and no longer matches built_epoch_; read afterwards, the two would agree on a mixed
    // configuration.
    built_epoch_ = epoch_.load();
    built_while_replacing_ = replacing_.load();
    BuildFullConfiguration(response);
    AddPanelMedia(response);
    AddPanelUsers(response);
  });
  UnrestoredRemovals::Instance().Install(
      [this](UnrestoredRemovals::Kind kind, std::int64_t id) {
        // Answers that nothing was forgotten while the stored accounts still wait for their
        // restore, since dropping the kept entry would not stop that restore from adding the
        // account.
        if (kind == UnrestoredRemovals::Kind::kSipAccount && sip_accounts_waiting_.load()) return false;
        return ForgetUnrestored([&] { return leftovers_.ForgetEntity(kind, id); });
      },
      [this](const std::string& address, std::int32_t port) {
        // Inbound streams can also be removed by address and port, without an id, so this handler
        // matches the kept entries that way.
        return ForgetUnrestored([&] { return leftovers_.ForgetInboundStreamsAt(address, port); });
      });
}

SystemService::~SystemService() {
  // Goes first, so that a remove call can no longer reach leftovers_ or trigger a store while the
  // service is being taken down.
  UnrestoredRemovals::Instance().Uninstall();
  // The builder and the saver refer to this service: no revision is built or
  // saved from a half-destroyed one.
  ConfigChangePublisher::Instance().StopSaving();
  ConfigChangePublisher::Instance().Stop();
}

void SystemService::UseWebUsers(std::shared_ptr<WebUserService> users) {
  // The users and roles are in the configuration only while managed: their
  // service marks those changes, its calls do not (ConfigChangeInterceptor).
  if (users) users->setConfigurationChanged([] { ConfigChangePublisher::Instance().MarkDirty(); });
  // The publisher's thread reads web_users_ while building, and a shared_ptr must not be assigned
  // while another thread reads it. Hold keeps builds out during the swap; each Hold needs its
  // Release, or no further revision is built.
  ConfigChangePublisher::Instance().Hold();
  web_users_ = std::move(users);
  ConfigChangePublisher::Instance().Release();
}

// Swapped under Hold for the same reason as the web users: the list of transcribers is read while
// a revision is built.
void SystemService::UseTranscribers(std::shared_ptr<orvex::stt::TranscriberManager> transcribers) {
  ConfigChangePublisher::Instance().Hold();
  transcribers_ = std::move(transcribers);
  ConfigChangePublisher::Instance().Release();
}

// An empty hook is skipped. Exceptions of any type stop here, so a failing hook cannot break off
// the operation that ran it; one not derived from std::exception has no text to log, only the
// hook's name.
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
  // Must precede the next line, which reads the flag back to decide whether the reason is sent.
  // When AVB is supported the reason is sent empty, whatever the check left in the string.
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

SystemServiceParts MakeSystemService(orvex::EngineConfigs settings, SystemServiceManagers managers) {
  auto service = std::make_unique<SystemService>(std::move(settings), std::move(managers));
  // The handles below capture this plain pointer and do not keep the service alive, so none may be
  // called after parts.service is destroyed. Moving the owning pointer into parts at the end does
  // not move the object, so the pointer stays valid.
  SystemService* raw = service.get();
  SystemServiceParts parts;
  parts.start_saving_configuration = [raw] { raw->StartSavingConfiguration(); };
  // The hooks are taken by value and moved on, so the caller keeps no share in what the service
  // holds.
  parts.set_hooks = [raw](SystemServiceEventHooks hooks) { raw->SetHooks(std::move(hooks)); };
  parts.restore_party_line_members = [raw] { raw->RestoreStoredPartyLineMembers(); };
  parts.keep_unrestored_entries = [raw](bool sip_accounts_apart) { raw->KeepUnrestoredEntries(sip_accounts_apart); };
  parts.sip_accounts_tried = [raw] { raw->KeepUnrestoredSipAccounts(); };
  parts.hold_applies = [raw](bool hold) { raw->HoldAppliesForRestore(hold); };
  parts.sip_accounts_added = [raw](const std::set<std::uint32_t>& sessions) { raw->SipAccountsAdded(sessions); };
  parts.party_line_left = [raw](std::uint32_t line, const audio_worker::AudioChannel* talk,
                                const audio_worker::AudioChannel* listen) { raw->PartyLineLeft(line, talk, listen); };
  parts.party_line_removed = [raw](std::uint32_t line) { raw->PartyLineRemoved(line); };
  parts.party_line_added = [raw](std::uint32_t line) { raw->PartyLineAdded(line); };
  parts.source_started = [raw](EntityKey source) { raw->RejoinMembersOfSource(source); };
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
  // Allocated on the heap because gRPC goes on using the reactor long after this method has
  // returned. The period was read from the environment when the service was built, so a later
  // change of the variable has no effect.
  return new HeartbeatStreamer(readings_.heartbeat_period);
}

grpc::ServerUnaryReactor* SystemService::GetSystemVersion(grpc::CallbackServerContext* context,
                                                          const google::protobuf::Empty* /*request*/,
                                                          audio_worker::GetSystemVersionResponse* response) {
  LOG(INFO) << "SystemService::GetSystemVersion";
  // The zeros are the answer for parts the version string lacks: "2.5" gives 2, 5 and 0. Scanning
  // stops after the third number, so "2.5.1-beta" gives 2, 5 and 1 and the suffix is dropped.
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
  // One wall-clock time in nanoseconds is taken just before the counters are read and serves the
  // whole snapshot, so the figures of all interfaces share a timestamp.
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const InterfaceStatsMap stats = ReadInterfaceStats(readings_.net_dev_path, static_cast<std::uint64_t>(now.count()));
  // The interfaces come from the host's own list and the counters from the configured file, so
  // pointing that file elsewhere changes the figures but not where the list is taken from.
  FillNetworkInterfaces(orvex::ListLocalInterfaces(), stats, *response);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerWriteReactor<audio_worker::GetSystemInfoStreamResponse>* SystemService::GetSystemInfoStream(
    grpc::CallbackServerContext* /*context*/, const google::protobuf::Empty* /*request*/) {
  LOG(INFO) << "SystemService::GetSystemInfoStream";
  // A new streamer per call means a sampler per call, so two clients watching at once do not cut
  // short each other's measuring intervals.
  return new SystemInfoStreamer();
}

grpc::ServerWriteReactor<audio_worker::LoadSample>* SystemService::StreamLoad(
    grpc::CallbackServerContext* context, const audio_worker::StreamLoadRequest* request) {
  // The logged period is the one PeriodOf settled on, which is what the stream runs with, and not
  // the raw figure from the request.
  const auto period = LoadStreamer::PeriodOf(request->interval_ms());
  LOG(INFO) << "SystemService::StreamLoad every " << period.count() << " ms for " << orvex::RpcPeerText(orvex::PeerOf(*context));
  // The panel pointer is copied into the callback, so the panel lives at least as long as the
  // stream and the callback never touches the service itself. Without a panel each sample reports
  // that new users are accepted and leaves the connection count at 0; with one, the panel's own
  // answer replaces that default.
  return new LoadStreamer(period, [panel = web_panel_](audio_worker::LoadSample& sample) {
    sample.set_accepting_new_users(true);
    if (!panel) return;
    audio_worker::WebPanelStatus status;
    panel->FillStatus(&status);
    sample.set_client_connections(status.browser_connections());
    sample.set_accepting_new_users(panel->AcceptingNewUsers());
  });
}
