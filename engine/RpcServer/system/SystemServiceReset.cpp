#include "RpcServer/system/SystemService.h"

grpc::ServerUnaryReactor* SystemService::ReinitializeSystem(grpc::CallbackServerContext* context,
                                                            const google::protobuf::Empty* /*request*/,
                                                            audio_worker::ReinitializeSystemResponse* response) {
  LOG(INFO) << "SystemService::ReinitializeSystem";
  // Not beside the restore of the stored configuration, which would go on making what this tears down.
  bool torn_down = WaitForRestore("SystemService::ReinitializeSystem");
  if (torn_down) {
    // Not while a full replacement is creating entities.
    std::lock_guard one_at_a_time(apply_lock_);
    // Transcription stops before the channels it hears go: a transcriber
    // left behind would attach to whatever later claims its channel key.
    if (transcribers_) transcribers_->ApplyConfig({});
    if (const auto lines = PartyLineTranscriptions()) lines->Clear();
    RunEventHook(hooks_.before_reinitialize, "before-reinitialize");
    if (aes67_worker_) torn_down = aes67_worker_->ReinitializeSystem();
    torn_down = TeardownStreamRouting(routing_inbound_, routing_outbound_) && torn_down;
    ForgetPendingRoutesOfGoneStreams();
    // The configured members went with their lines; the runtime joins stay listed.
    configured_members_.Clear();
    // The duplex pairs and video go with the audio, before what runs is
    // stored: stored first, they stayed in the file until the next save, and
    // an engine ended in between started them again. A failed teardown
    // leaves them running.
    if (torn_down) StopDuplexAndVideo();
    // What the start-up restore left over belongs to the configuration torn
    // down: the stored configuration becomes what runs now, at once, since a
    // save follows only a change of what runs and an engine that ran nothing
    // but kept leftovers would otherwise bring them back at its next start.
    audio_worker::GetFullConfigurationResponse running;
    BuildFullConfiguration(&running);
    // Nothing of a replacement that failed part-way runs any longer.
    if (torn_down) MarkPartialReplacement(false);
    {
      std::lock_guard store(store_lock_);
      epoch_.fetch_add(1);
      leftovers_.Forget();
      StoreConfigurationLocked(running, PersistsConfiguration());
    }
    RunEventHook(hooks_.after_reinitialize, "after-reinitialize");
    RunEventHook(hooks_.reload_finished, "reload-finished");
  }
  if (torn_down)
    SystemEventManager::Instance().Note(SystemEventManager::Severity::kInfo, SystemEventManager::Category::kSystem,
                                        "System reinitialized", "Every stream, channel and call was torn down");
  response->set_status(torn_down ? audio_worker::SYSTEM_ACTION_STATUS_SUCCESS : audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* SystemService::ClearConfiguration(grpc::CallbackServerContext* context,
                                                            const google::protobuf::Empty* /*request*/,
                                                            audio_worker::ClearConfigurationResponse* response) {
  LOG(INFO) << "SystemService::ClearConfiguration";
  // Not beside the restore of the stored configuration, whose first save would fill the file again.
  const bool restored = WaitForRestore("SystemService::ClearConfiguration");
  // The running configuration becomes the baseline first: a save in flight
  // ends before the file is emptied, a pending one is dropped, and the mark
  // after this call saves nothing.
  if (restored) ConfigChangePublisher::Instance().Rebaseline();
  bool cleared = false;
  if (restored) {
    // Not between the saves and the write of a store.
    std::lock_guard store(store_lock_);
    cleared = configuration_manager_ && configuration_manager_->ClearConfiguration();
    if (cleared) leftovers_.Forget();
  }
  // A clear that failed (a read-only folder) leaves the file as it was,
  // without the changes whose save the rebaseline dropped: what runs is
  // stored now, and tried again until it is written, as no later change may
  // bring that save.
  if (restored && !cleared && configuration_manager_) {
    audio_worker::GetFullConfigurationResponse running;
    BuildFullConfiguration(&running);
    std::lock_guard store(store_lock_);
    epoch_.fetch_add(1);
    StoreConfigurationLocked(running, PersistsConfiguration());
  }
  response->set_status(cleared ? audio_worker::SYSTEM_ACTION_STATUS_SUCCESS : audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

void SystemService::ForgetPendingRoutesOfGoneStreams() {
  // Routes from other cores waiting for the mesh go with their streams, as
  // the made routes went with theirs.
  std::set<std::uint32_t> running;
  if (aes67_worker_)
    for (const auto& [session, stream] : aes67_worker_->GetOutboundStreams()) running.insert(session);
  if (const std::size_t dropped = MeshChannels::Instance().KeepPendingInto(running); dropped != 0)
    LOG(INFO) << "SystemService: dropped " << dropped << " pending route(s) of outbound streams torn down";
  // And the listen channels of panel keys waiting for the mesh, with their panels.
  std::set<std::int32_t> panels;
  if (aes67_worker_)
    for (const auto& [key, panel] : aes67_worker_->GetPanelConfigurations())
      if (panel) panels.insert(panel->panel_id());
  if (const std::size_t dropped = MeshChannels::Instance().KeepPendingListensOf(panels); dropped != 0)
    LOG(INFO) << "SystemService: dropped " << dropped << " pending listen(s) of panels torn down";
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
  ForgetPendingRoutesOfGoneStreams();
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
    // Nothing of a replacement that failed part-way runs any longer: a
    // fenced or demoted core no longer names one.
    MarkPartialReplacement(false);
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
