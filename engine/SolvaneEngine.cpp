#include "SolvaneEngine.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "AES67Worker.h"
#include "AutomationEngineBinding.h"
#include "stream_routing/TimestampPreservingInboundStreamManager.h"
#include "stream_routing/TimestampPreservingOutboundStreamManager.h"
#include "automation/AutomationManager.h"
#include "audio/AudioChannelManager.h"
#include "recordings/AudioRecordingManager.h"
#include "recordings/RecordingFolders.h"
#include "inbound/InboundStreamManager.h"
#include "devices/DeviceRouteHooks.h"
#include "devices/InputDeviceManager.h"
#include "outbound/OutboundStreamManager.h"
#include "forwarding/PacketForwardingStreamManager.h"
#include "devices/OutputDeviceManager.h"
#include "partylines/PanelConfigurationManager.h"
#include "partylines/PartyLineManager.h"
#include "mesh/raft/RaftWorker.h"
#include "RpcServer.h"
#include "RpcServer/configuration/ConfigChangePublisher.h"
#include "sdp/SdpWorker.h"
#include "sip/SipRouteHooks.h"
#include "sip/SipUserAgentManager.h"
#include "outbound/ToneChannelManager.h"
#include "files/WavFileStreamManager.h"
#include "auth/CertificateStore.h"
#include "cli/SettingsFileCheck.h"
#include "common/BuildVersion.h"
#include "config/ConfigurationManager.h"
#include "config/IniConfig.h"
#include "logging/FileLogger.h"
#include "logging/GrpcLogger.h"
#include "logging/Log.h"
#include "logging/WiringReport.h"
#include "common/NetworkPolicy.h"
#include "net/ports/SocketManager.h"
#include "system/ContainerEnvironment.h"
#include "net/SourceRouteManager.h"
#include "SpeechToText/RecognitionEngines.h"
#include "nmos/NmosControllerManager.h"
#include "nmos/NmosManager.h"
#include "system/DataFolder.h"
#include "system/OrvexCoreUtilities.h"
#include "events/SystemEventManager.h"

namespace {

constexpr char kSettingsCondition[] = "config/settings";
// A reset or restore the last run accepted and this start could not complete.
constexpr char kPendingChangeCondition[] = "data_folder/pending_change";

// What --check-config finds in the settings files' text beside what loading
// them reports (names the engine does not know, two of its servers on one
// port, panel certificate files that are not there), said at start and again
// after every save of a settings file: each new problem in the log with its
// file and line, and all of them as one condition, cleared once none is left
// (a port or a certificate put right through the API). One judgement at a
// time, so that two saves at once leave what the files hold last.
void ReportSettingsProblems(const std::filesystem::path& folder) {
  static std::mutex judging;
  static std::vector<std::string> reported;
  std::lock_guard hold(judging);
  const std::vector<std::string> problems = orvex::cli::SettingsFileCheck(folder.string() + "/").Problems();
  auto& events = SystemEventManager::Instance();
  if (problems.empty()) {
    events.Clear(kSettingsCondition);
    reported.clear();
    return;
  }
  if (problems == reported) return;
  std::string detail;
  for (const std::string& problem : problems) {
    if (std::find(reported.begin(), reported.end(), problem) == reported.end())
      LOG(WARNING) << "Settings: " << problem;
    detail += (detail.empty() ? "" : "; ") + problem;
  }
  reported = problems;
  events.Raise(kSettingsCondition, SystemEventManager::Severity::kWarning,
               SystemEventManager::Category::kConfiguration,
               problems.size() == 1 ? std::string("The settings files have a problem")
                                    : "The settings files have " + std::to_string(problems.size()) + " problems",
               detail);
}

const char* PreferenceText(orvex::AddressFamilyPreference preference) {
  switch (preference) {
    case orvex::AddressFamilyPreference::Ipv4:
      return "ipv4";
    case orvex::AddressFamilyPreference::Ipv6:
      return "ipv6";
    default:
      return "auto";
  }
}

}  // namespace

SolvaneEngine::SolvaneEngine() {
  const auto override_level = orvex::SystemConfig::logLevelOverride();
  orvex::log::SetStderrThreshold(override_level ? *override_level : orvex::log::LogSeverity::kInfo);
  if (override_level) orvex::log::SetMinLogLevel(*override_level);
  static std::once_flag initialized;
  std::call_once(initialized, [] { orvex::log::InitializeLog(); });
  LOG(INFO) << "Orvex Core " << orvex::build::kReleaseTag;
}

SolvaneEngine::~SolvaneEngine() {
  orvex::config::setSavedHandler({});
  RemoveLogSinks();
}

void SolvaneEngine::Start(const std::function<bool()>& stop_requested) {
  const auto stopping = [&stop_requested] {
    if (!stop_requested || !stop_requested()) return false;
    LOG(INFO) << "A stop was requested while starting; starting nothing more.";
    return true;
  };
  // A staged restore or reset takes effect before any file of the data folder is read.
  const std::string pending_change = orvex::datafolder::ApplyPending();
  if (stopping()) return;

  const std::filesystem::path folder =
      std::filesystem::path(OrvexCoreUtilities::getOrvexFilePath("audio_mixing_engine.ini")).parent_path();
  auto loaded = orvex::EngineConfigs::loadFromDirectory(folder);
  if (!loaded) {
    LOG(ERROR) << "Could not load the settings from " << folder.string()
               << " so continuing with defaults. Settings will not be saved until OrvexCore is restarted.";
    loaded = orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                            orvex::WebPanelConfigData::defaults(),
                                            orvex::IntrameshConfigData::defaults());
    if (!loaded) LOG(FATAL) << "Out of memory loading the settings";
  }
  settings_ = std::move(*loaded);
  ReportSettingsProblems(folder);
  // The reset or restore was answered as accepted by the last run: what this
  // start left undone is shown for as long as it runs on that folder.
  if (pending_change.empty()) {
    SystemEventManager::Instance().Clear(kPendingChangeCondition);
  } else {
    SystemEventManager::Instance().Raise(kPendingChangeCondition, SystemEventManager::Severity::kAlarm,
                                         SystemEventManager::Category::kSystem,
                                         "The data folder's reset or restore was not completed", pending_change);
  }
  orvex::config::setSavedHandler([folder] { ReportSettingsProblems(folder); });
  if (stopping()) return;

  // The certificate store names and watches the engine's TLS files from here on.
  orvex::CertificateStore::Instance().UseConfigs(*settings_);
  orvex::CertificateStore::Instance().CheckActiveVersions();
  orvex::CertificateStore::Instance().WatchFiles(orvex::CertificateStore::kWatchPeriodSeconds);

  const orvex::SystemConfigData system = settings_->system.read()->data;
  const orvex::WebPanelConfigData web_panel = settings_->webPanel.read()->data;

  orvex::NetworkPolicy::Instance().Initialize(system.ipv6_enabled, system.address_family_preference);
  LOG(INFO) << "IPv6 " << (system.ipv6_enabled ? "enabled" : "disabled") << ", address family preference "
            << PreferenceText(system.address_family_preference);

  settings_->system.read()->applyLogLevel();

  if (!settings_->safeModeReason.empty()) {
    LOG(ERROR) << "SAFE MODE: " << settings_->safeModeReason;
    LOG(ERROR) << "SAFE MODE: not starting PTP, audio, SDP, mDNS, Intermesh, NMOS or the browser panel";
    mode_ = StartMode::kSafe;
  } else if (settings_->intramesh.read()->data.witness) {
    LOG(WARNING) << "WITNESS: this core only takes part in the Intermesh vote; not starting PTP, audio, SDP, "
                    "mDNS, NMOS or the browser panel";
    mode_ = StartMode::kWitness;
  }

  if (system.base.log_file) {
    file_log_sink_ = std::make_unique<FileLogger>(system.base.log_file->string());
    orvex::log::AddLogSink(file_log_sink_.get());
    // The ERROR line alone reached only the journal: nothing an operator
    // looks at said the file named in the settings stays empty this run.
    if (!file_log_sink_->is_open()) {
      SystemEventManager::Instance().Raise(
          "system/log_file", SystemEventManager::Severity::kWarning, SystemEventManager::Category::kSystem,
          "The log file cannot be written",
          file_log_sink_->path() + ": " + file_log_sink_->open_error() +
              ". Orvex Core logs on without it until it starts again with a log_file it can open");
    }
  }
  grpc_log_sink_ = std::make_shared<GrpcLogger>();
  orvex::log::AddLogSink(grpc_log_sink_.get());

  orvex::LogContainerEnvironment(system.base.rpc_port, web_panel.web_port, web_panel.webrtc_udp_port);
  // The speech libraries (sherpa-onnx, whisper.cpp) are opened once, and what
  // loaded is logged; without them the engine runs without those recognizers.
  orvex::stt::OpenSpeechLibraries();

  // The receive port registry exists before any manager: every receiving
  // stream (InboundStreamManager, PacketForwardingStreamManager, the video
  // receivers) subscribes through it from its own thread.
  orvex::SocketManager::Instance();

  // The managers are created in their fixed order, in every start mode.
  // AutomationManager comes first and is handed to every manager that
  // reports events to it.
  automation_manager_ = std::make_shared<AutomationManager>();
  configuration_manager_ = std::make_shared<ConfigurationManager>(settings_->system);
  audio_channel_manager_ = std::make_shared<AudioChannelManager>(automation_manager_);
  sip_user_agent_manager_ = std::make_shared<SipUserAgentManager>(*settings_, automation_manager_, audio_channel_manager_);
  input_device_manager_ = std::make_shared<InputDeviceManager>(*settings_, automation_manager_);
  output_device_manager_ = std::make_shared<OutputDeviceManager>(*settings_, automation_manager_, audio_channel_manager_);
  wav_file_stream_manager_ = std::make_shared<WavFileStreamManager>(*settings_, automation_manager_, audio_channel_manager_);
  tone_channel_manager_ = std::make_shared<ToneChannelManager>(*settings_, automation_manager_, audio_channel_manager_);
  audio_recording_manager_ = std::make_shared<AudioRecordingManager>(automation_manager_, audio_channel_manager_);
  audio_recording_manager_->set_allowed_folders(
      RecordingFolders::ParseSetting(system.base.allowed_recording_folders));
  packet_forwarding_stream_manager_ = std::make_shared<PacketForwardingStreamManager>(*settings_, automation_manager_);
  outbound_stream_manager_ =
      std::make_shared<OutboundStreamManager>(*settings_, automation_manager_, audio_channel_manager_);
  party_line_manager_ = std::make_shared<PartyLineManager>(automation_manager_, outbound_stream_manager_);
  inbound_stream_manager_ = std::make_shared<InboundStreamManager>(*settings_, automation_manager_, audio_channel_manager_);
  // Then the timestamp-preserving managers.
  routing_inbound_ = std::make_shared<TimestampPreservingInboundStreamManager>(*settings_, automation_manager_);
  routing_outbound_ = std::make_shared<TimestampPreservingOutboundStreamManager>(*settings_, automation_manager_);
  panel_configuration_manager_ =
      std::make_shared<PanelConfigurationManager>(automation_manager_, party_line_manager_, outbound_stream_manager_);
  // The audio engine facade over every manager, in every start mode.
  aes67_worker_ = std::make_shared<AES67Worker>(*settings_, automation_manager_, outbound_stream_manager_, inbound_stream_manager_,
                                                audio_channel_manager_, output_device_manager_,
                                                input_device_manager_, panel_configuration_manager_, party_line_manager_,
                                                wav_file_stream_manager_, tone_channel_manager_,
                                                audio_recording_manager_, packet_forwarding_stream_manager_,
                                                sip_user_agent_manager_);
  // Each record of hooks is checked for what the running engine must have
  // before it is handed over ("wiring: <record>::<member> is not set").
  AutomationEngineHooks automation_hooks = MakeAutomationEngineHooks(aes67_worker_);
  orvex::WiringReport::Log("AutomationEngineHooks", automation_hooks.Unset());
  automation_manager_->Enable(std::move(automation_hooks));
  panel_configuration_manager_->SetAes67Worker(aes67_worker_);
  // Routes of activators into SIP calls go from the outbound stream manager to the SIP manager.
  OutboundStreamManager::SipRouteHooks sip_routes = MakeSipRouteHooks(sip_user_agent_manager_);
  orvex::WiringReport::Log("OutboundStreamManager::SipRouteHooks", sip_routes.Unset());
  outbound_stream_manager_->SetSipRouteHooks(std::move(sip_routes));
  // ... and those into output device channels to the output device manager.
  OutboundStreamManager::DeviceRouteHooks device_routes = MakeDeviceRouteHooks(output_device_manager_);
  orvex::WiringReport::Log("OutboundStreamManager::DeviceRouteHooks", device_routes.Unset());
  outbound_stream_manager_->SetDeviceRouteHooks(std::move(device_routes));
  // The SAP/SDP worker over the running streams; it announces and listens
  // only in normal mode.
  sdp_worker_ = std::make_shared<SdpWorker>(automation_manager_, outbound_stream_manager_, inbound_stream_manager_);
  if (mode_ == StartMode::kNormal) {
    sdp_worker_->Start(orvex::interfaceIpv4Text(system.base.ptp_interface_address), system.base.sdp_address.toString(),
                       system.base.sdp_address_port, system.base.multicast_ttl, system.base.listen_for_sdp);
  }
  // The source routes saved in the data folder are kept in place from here on.
  orvex::SourceRouteManager::Instance().Start(
      std::filesystem::path(OrvexCoreUtilities::getOrvexFilePath("source_routes.json")));
  // The Raft node, created stopped: the intramesh settings start it.
  raft_worker_ = std::make_shared<RaftWorker>();

  if (stopping()) return;
  rpc_server_ = std::make_unique<RpcServer>(*settings_);
  rpc_server_->SetEngine({aes67_worker_, audio_channel_manager_, inbound_stream_manager_, outbound_stream_manager_,
                          output_device_manager_, configuration_manager_, audio_recording_manager_,
                          packet_forwarding_stream_manager_, sdp_worker_, automation_manager_, routing_inbound_,
                          routing_outbound_, raft_worker_});
  rpc_server_->Start(grpc_log_sink_, system.base.rpc_port);

  // Normal mode then starts NMOS and the audio system (PTP, audio, mDNS).
  if (mode_ == StartMode::kNormal && system.nmos.nmos_enabled) {
    LOG(INFO) << "NMOS enabled; starting NMOS subsystem";
    nmos_manager_ = std::make_unique<nmos::NmosManager>(settings_->system, outbound_stream_manager_,
                                                        inbound_stream_manager_, audio_channel_manager_, sdp_worker_);
    nmos_manager_->Start(system.nmos.nmos_port);
  } else if (mode_ == StartMode::kNormal) {
    LOG(INFO) << "NMOS disabled; skipping NMOS subsystem";
  }
  // The NMOS controller of remote devices, after the node (started or not).
  if (mode_ == StartMode::kNormal && system.nmos.nmos_controller_enabled) {
    LOG(INFO) << "NMOS controller enabled; starting Testing Facade";
    nmos_controller_ = std::make_unique<nmos::NmosControllerManager>();
    nmos_controller_->Start(orvex::interfaceIpv4Text(system.base.audio_interface_address),
                            system.nmos.nmos_controller_facade_port);
  } else if (mode_ == StartMode::kNormal) {
    LOG(INFO) << "NMOS controller disabled; skipping controller subsystem";
  }
  if (mode_ == StartMode::kNormal) {
    if (stopping()) return;
    const auto provider = orvex::audioProviderName(system.base.audio_provider);
    aes67_worker_->StartSystem(std::string(provider), orvex::interfaceIpv4Text(system.base.ptp_interface_address),
                               orvex::interfaceIpv4Text(system.base.audio_interface_address), system.base.domain,
                               static_cast<int>(system.base.sync_interval), system.base.ignore_master_clock,
                               system.audio_tuning.audio_drift_packets,
                               static_cast<std::uint32_t>(system.audio_tuning.playout_delay_ms.count()),
                               static_cast<std::uint32_t>(system.audio_tuning.resync_threshold_ms.count()),
                               system.base.multicast_ttl, stop_requested);
    routing_inbound_->Enable(orvex::interfaceIpv4Text(system.base.audio_interface_address),
                             system.base.multicast_ttl);
  }
}

void SolvaneEngine::Stop() {
  // The API takes no new call first, and the calls still running finish:
  // a change answered after saving stops would be lost at the next start.
  if (rpc_server_) rpc_server_->StopCalls();
  // Configuration saving stops next, with a last save of a pending change,
  // also of one that only moved the generation since the last build; NMOS
  // stops next (it removes its resources from the registry).
  ConfigChangePublisher::Instance().MarkDirtyIfMoved();
  ConfigChangePublisher::Instance().StopSaving();
  // The journal of changes is folded into the configuration file, which then holds it all.
  if (configuration_manager_) configuration_manager_->FoldJournal();
  if (nmos_controller_) nmos_controller_->Stop();
  nmos_controller_.reset();
  if (nmos_manager_) nmos_manager_->Stop();
  if (rpc_server_) rpc_server_->Stop();
  // Then the Raft node and the audio system.
  if (raft_worker_) raft_worker_->Stop();
  if (aes67_worker_) aes67_worker_->StopSystem();
  if (routing_outbound_) routing_outbound_->TeardownAllOutgoingStreams();
  if (routing_inbound_) routing_inbound_->Disable();
  // Each panel holds its registry, which holds the panel: only a teardown
  // breaks that cycle. Without it the panels, with the party lines and the
  // outbound streams they hold, would outlive the engine and their sending
  // threads run on while the program ends.
  if (panel_configuration_manager_) panel_configuration_manager_->TeardownAllPanels();
  // Then the SAP/SDP worker (its deletions go out now) and the source routes.
  if (sdp_worker_) sdp_worker_->Stop();
  orvex::SourceRouteManager::Instance().Stop();
  orvex::config::setSavedHandler({});
  RemoveLogSinks();
}

void SolvaneEngine::RemoveLogSinks() {
  if (grpc_log_sink_) {
    orvex::log::RemoveLogSink(grpc_log_sink_.get());
    grpc_log_sink_.reset();
  }
  if (file_log_sink_) {
    orvex::log::RemoveLogSink(file_log_sink_.get());
    file_log_sink_.reset();
  }
}
