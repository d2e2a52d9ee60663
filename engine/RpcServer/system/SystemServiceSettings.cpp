#include "RpcServer/system/SystemService.h"
#include "auth/GrpcAuth.h"
#include "auth/GrpcAuthCredentials.h"
#include "auth/Permissions.h"
#include "auth/RpcPeer.h"

#include "auth/RpcPeerNames.h"
#include "RpcServer/system/settings_codec/NetworkSettingsChange.h"
#include "RpcServer/system/settings_codec/SystemSettingsChange.h"
#include "RpcServer/system/settings_codec/SystemSettingsCodec.h"
#include "config/EngineListeningPorts.h"
#include "config/SystemConfig.h"
#include "sdp/SdpWorker.h"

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

// What the SAP announcer and listener run with.
SdpWorker::Settings SapSettingsOf(const orvex::SystemConfigData& settings) {
  const auto& base = settings.base;
  return {orvex::interfaceIpv4Text(base.ptp_interface_address), base.sdp_address.toString(), base.sdp_address_port,
          base.multicast_ttl, base.listen_for_sdp};
}

// The names of the settings SAP runs with that differ.
std::vector<std::string> SapChanges(const SdpWorker::Settings& before, const SdpWorker::Settings& after) {
  std::vector<std::string> names;
  if (after.interface_address != before.interface_address) names.push_back("ptp_interface_address");
  if (after.sap_group != before.sap_group) names.push_back("sdp_address");
  if (after.port != before.port) names.push_back("sdp_port");
  if (after.ttl != before.ttl) names.push_back("multicast_ttl");
  if (after.listen != before.listen) names.push_back("listen_for_sdp");
  return names;
}

// The NMOS settings the node and the controller take when they start, by name.
std::vector<std::string> NmosChanges(const orvex::SystemConfigNmos& before, const orvex::SystemConfigNmos& after) {
  std::vector<std::string> names;
  if (after.nmos_enabled != before.nmos_enabled) names.push_back("nmos_enabled");
  if (after.nmos_port != before.nmos_port) names.push_back("nmos_port");
  if (after.nmos_events_port != before.nmos_events_port) names.push_back("nmos_events_port");
  if (after.nmos_use_tls != before.nmos_use_tls) names.push_back("nmos_use_tls");
  if (after.nmos_auth_required != before.nmos_auth_required) names.push_back("nmos_auth_required");
  if (after.nmos_auth_secret != before.nmos_auth_secret) names.push_back("nmos_auth_secret");
  if (after.node_id != before.node_id) names.push_back("nmos_node_id");
  if (after.device_id != before.device_id) names.push_back("nmos_device_id");
  if (after.nmos_controller_enabled != before.nmos_controller_enabled) names.push_back("nmos_controller_enabled");
  if (after.nmos_controller_facade_port != before.nmos_controller_facade_port)
    names.push_back("nmos_controller_facade_port");
  return names;
}

// The mDNS settings the responder (and NMOS discovery) take when they start, by name.
std::vector<std::string> MdnsChanges(const orvex::SystemConfigBase& before, const orvex::SystemConfigBase& after) {
  std::vector<std::string> names;
  if (after.mdns_enabled != before.mdns_enabled) names.push_back("mdns_enabled");
  if (after.mdns_ttl != before.mdns_ttl) names.push_back("mdns_ttl");
  if (after.mdns_service_name != before.mdns_service_name) names.push_back("mdns_service_name");
  if (after.mdns_host_name != before.mdns_host_name) names.push_back("mdns_host_name");
  return names;
}

// The gPTP port's settings by name: the port is started with them when the
// audio system starts and nothing restarts it on a change. The AVB interface
// is named only where gPTP runs on it (AVB streams take it when they are made).
std::vector<std::string> GptpChanges(const orvex::SystemConfigData& before, const orvex::SystemConfigData& after) {
  std::vector<std::string> names;
  if (after.avb_interface_name != before.avb_interface_name && (before.gptp_enabled || after.gptp_enabled))
    names.push_back("avb_interface_name");
  if (after.gptp_enabled != before.gptp_enabled) names.push_back("gptp_enabled");
  if (after.gptp_priority1 != before.gptp_priority1) names.push_back("gptp_priority1");
  if (after.gptp_priority2 != before.gptp_priority2) names.push_back("gptp_priority2");
  if (after.gptp_domain != before.gptp_domain) names.push_back("gptp_domain");
  return names;
}

audio_worker::AddressFamilyPreference PreferenceOf(orvex::AddressFamilyPreference stored) {
  switch (static_cast<int>(stored)) {
    case 1: return audio_worker::ADDRESS_FAMILY_PREFERENCE_IPV4;
    case 2: return audio_worker::ADDRESS_FAMILY_PREFERENCE_IPV6;
    default: return audio_worker::ADDRESS_FAMILY_PREFERENCE_AUTO;
  }
}

// The network settings in force into an answer: the stored ones, the IPv6
// switch of the start and whether the two differ.
template <typename Answer>
void TellNetworkSettings(const orvex::EngineConfigs& configs, Answer& answer) {
  bool ipv6 = false;
  {
    const auto system = configs.system.read();
    ipv6 = system->data.ipv6_enabled;
    answer.mutable_settings()->set_ipv6_enabled(ipv6);
    answer.mutable_settings()->set_address_family_preference(PreferenceOf(system->data.address_family_preference));
  }
  const bool active = orvex::NetworkPolicy::Instance().ipv6_at_start();
  answer.set_ipv6_active(active);
  answer.set_restart_required(ipv6 != active);
}

constexpr std::size_t kLargestPem = orvex::CertificateStore::kMaxPemBytes;
constexpr std::uint32_t kLongestPanelValidityDays = 3650;

}  // namespace

orvex::EngineSettings SystemService::CurrentSettings(const orvex::EngineConfigs& configs,
                                                     audio_worker::SystemSettings* shown) {
  orvex::EngineSettings settings;
  const auto system = configs.system.read();
  settings.system = system->data;
  if (shown != nullptr) {
    shown->set_ptp_interface_left_open(system->ptpInterfaceLeftOpen());
    shown->set_audio_interface_follows_ptp(system->audioInterfaceFollowsPtp());
  }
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
  audio_worker::SystemSettings& shown = *response->mutable_system_settings();
  orvex::systemSettingsToProto(CurrentSettings(settings_, &shown),
                               orvex::CallerHolds(*context, orvex::Permission::kAdminister), shown);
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
  // The interfaces must be on this host before anything else is judged; one
  // sent back as GetSystemSettings shows it is no change, and is taken also
  // once the host has lost its address, so that its answer sent back whole
  // is taken as it was given.
  const auto [shownPtp, shownAudio] = [&] {
    const auto system = settings_.system.read();
    return std::pair(orvex::interfaceIpv4Text(system->data.base.ptp_interface_address),
                     orvex::interfaceIpv4Text(system->data.base.audio_interface_address));
  }();
  if (message.has_ptp_interface_address() && (message.ptp_interface_address() != shownPtp || shownPtp.empty())) {
    const std::string problem =
        ServiceUtils::interfaceAddressError("ptp_interface_address", message.ptp_interface_address());
    if (!problem.empty()) return reply(audio_worker::SYSTEM_ACTION_STATUS_FAIL, problem);
  }
  if (message.has_audio_interface_address() && !message.audio_interface_address().empty() &&
      message.audio_interface_address() != shownAudio) {
    const std::string problem =
        ServiceUtils::interfaceAddressError("audio_interface_address", message.audio_interface_address());
    if (!problem.empty()) return reply(audio_worker::SYSTEM_ACTION_STATUS_FAIL, problem);
  }
  // The API's own port moves only through SetRpcPort, which opens the new port
  // before it answers and moves once the answer is out. Stored here alone, the
  // setting, and the endpoint the mesh gives the other cores for this one,
  // named a port nothing listened on until a restart, which could then find it
  // taken. A port out of range is left to the settings' own check.
  if (message.has_rpc_port() && message.rpc_port() >= 1 && message.rpc_port() <= 65535) {
    const std::int64_t configured = settings_.system.read()->data.base.rpc_port;
    if (const auto listener = listener_.lock(); listener && message.rpc_port() != configured)
      return reply(audio_worker::SYSTEM_ACTION_STATUS_INVALID,
                   "rpc_port " + std::to_string(message.rpc_port()) +
                       " is changed with SetRpcPort, which opens the new port before the API moves to it; the API "
                       "stays on port " + std::to_string(listener->port()));
  }
  // Judged and stored from what the engine record holds under its write lock:
  // a playout delay the engine raised meanwhile is kept unless the message sets one.
  const orvex::SystemSettingsChange change = orvex::changeSystemSettings(settings_, message);
  if (!change.refusals.empty())
    return reply(audio_worker::SYSTEM_ACTION_STATUS_INVALID, Joined(change.refusals, "; "));
  // A listener moved onto the port of another, which would keep one of them off it.
  if (!change.portClash.empty()) return reply(audio_worker::SYSTEM_ACTION_STATUS_PORT_IN_USE, change.portClash);
  const orvex::EngineSettings& current = change.before;
  const orvex::EngineSettings& wanted = change.after;

  ActionStatus status = change.saved ? audio_worker::SYSTEM_ACTION_STATUS_SUCCESS : audio_worker::SYSTEM_ACTION_STATUS_FAIL;
  std::string error;
  if (!change.saved) {
    error = "the settings are in use but audio_mixing_engine.ini could not be saved; they are lost on restart";
    LOG(ERROR) << "SystemService::SetSystemSettings: " << error;
  }
  settings_.publishAudioTuning();
  if (!(wanted.system.certificates == current.system.certificates))
    orvex::CertificateStore::Instance().ConfigurationChanged();
  if (!(wanted.webPanel == current.webPanel)) {
    // Onto the record as it is now: a panel setting changed since the request was read stays.
    const WebPanel::Outcome outcome =
        ApplyWebPanelSettings(web_panel_, settings_, [&](orvex::WebPanelConfigData& record) {
          orvex::carrySystemSettings(message, wanted.webPanel, record);
          return std::string();
        });
    if (!outcome.ok) {
      LOG(ERROR) << "SystemService::SetSystemSettings browser panel settings: " << outcome.message;
      status = audio_worker::SYSTEM_ACTION_STATUS_FAIL;
      if (!error.empty()) error += "; ";
      error += outcome.message;
    }
  }
  if (!(wanted.intramesh == current.intramesh)) {
    if (mesh_node_.apply) {
      // The node stores and saves them and starts, stops or restarts Raft;
      // the change goes onto the mesh record as the node holds it then, so
      // that what another call or the membership changed since the request
      // was read (this core's name) stays.
      const auto carry = [&](orvex::IntrameshConfigData& mesh) {
        orvex::carrySystemSettings(message, wanted.intramesh, mesh);
      };
      if (const std::string failed = mesh_node_.apply(carry); !failed.empty()) {
        LOG(ERROR) << "SystemService::SetSystemSettings Intermesh settings: " << failed;
        status = audio_worker::SYSTEM_ACTION_STATUS_FAIL;
        if (!error.empty()) error += "; ";
        error += failed;
      }
    } else {
      // No mesh node here: the values are stored and saved for the next start.
      auto mesh = settings_.intramesh.write();
      orvex::carrySystemSettings(message, wanted.intramesh, mesh->data);
      if (!mesh->save()) {
        const std::string notStored =
            "the settings are in use but intramesh.ini could not be saved; they are lost on restart";
        LOG(ERROR) << "SystemService::SetSystemSettings: " << notStored;
        status = audio_worker::SYSTEM_ACTION_STATUS_FAIL;
        if (!error.empty()) error += "; ";
        error += notStored;
      }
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
  // SAP takes its changed settings at once; the answer tells what became of them.
  std::string sap_note;
  const SdpWorker::Settings sap_before = SapSettingsOf(current.system);
  const SdpWorker::Settings sap_after = SapSettingsOf(wanted.system);
  if (const auto changed = SapChanges(sap_before, sap_after); !changed.empty()) {
    const std::string names = Joined(changed, " and ");
    using Outcome = SdpWorker::Reconfigured::Outcome;
    const SdpWorker::Reconfigured outcome =
        sdp_worker_ ? sdp_worker_->Reconfigure(sap_after) : SdpWorker::Reconfigured{Outcome::kNotRunning, {}};
    switch (outcome.outcome) {
      case Outcome::kApplied: sap_note = names + ": SAP announces and listens with the new value now"; break;
      case Outcome::kNotRunning:
        sap_note = names + ": SAP does not run in this start mode; it takes the saved value when it starts";
        break;
      case Outcome::kFailed:
        LOG(ERROR) << "SystemService::SetSystemSettings SAP settings: " << outcome.problem;
        status = audio_worker::SYSTEM_ACTION_STATUS_FAIL;
        if (!error.empty()) error += "; ";
        error += names + ": saved, but SAP could not take the new value (" + outcome.problem +
                 "); it goes on with the old one until the next start of Orvex Core";
        break;
    }
  }
  // A sender or receiver marks its sockets when it is made: a new marking
  // reaches the streams made from now on, and the answer says so.
  if (status == audio_worker::SYSTEM_ACTION_STATUS_SUCCESS && error.empty()) {
    std::vector<std::string> later;
    if (wanted.system.audio_dscp != current.system.audio_dscp) later.push_back("audio_dscp");
    if (wanted.system.video_dscp != current.system.video_dscp) later.push_back("video_dscp");
    if (!later.empty()) {
      error = Joined(later, " and ") +
              ": the new marking applies to streams made from now on; a stream already running keeps its "
              "marking until it is re-created or Orvex Core restarts";
    }
    // A multicast stream joins its group, or sends to it, on the audio
    // interface it was made with: one already running stays there.
    const auto audio_interface = [](const orvex::SystemConfigBase& base) {
      return orvex::interfaceIpv4Text(base.audio_interface_address ? base.audio_interface_address
                                                                   : base.ptp_interface_address);
    };
    if (audio_interface(wanted.system.base) != audio_interface(current.system.base)) {
      if (!error.empty()) error += "; ";
      error += "audio_interface_address: multicast streams made from now on join their groups and send on the new "
               "interface; a stream already running stays on its interface until it is re-created or Orvex Core "
               "restarts";
    }
    if (!sap_note.empty()) {
      if (!error.empty()) error += "; ";
      error += sap_note;
    }
    // SIP's transports are made when the engine starts: a new port is saved
    // now and followed from the next start, and the answer says so, so that
    // no client takes it as live.
    if (wanted.system.base.sip_port != current.system.base.sip_port) {
      if (!error.empty()) error += "; ";
      error += "sip_port: SIP listens on the new port from the next start of Orvex Core (GetServerInfo.sip_port is "
               "the port it listens on now)";
    }
    // The NMOS node and controller, and the mDNS responder, read their
    // settings only when they start: nothing re-reads them while the engine
    // runs, so a change is saved now and followed from the next start.
    if (const auto nmos = NmosChanges(current.system.nmos, wanted.system.nmos); !nmos.empty()) {
      if (!error.empty()) error += "; ";
      error += Joined(nmos, " and ") +
               ": NMOS follows the saved value from the next start of Orvex Core; until then it runs as it started";
    }
    if (const auto mdns = MdnsChanges(current.system.base, wanted.system.base); !mdns.empty()) {
      if (!error.empty()) error += "; ";
      error += Joined(mdns, " and ") +
               ": the mDNS responder follows the saved value from the next start of Orvex Core; until then it "
               "announces as it started";
    }
    if (const auto gptp = GptpChanges(current.system, wanted.system); !gptp.empty()) {
      if (!error.empty()) error += "; ";
      error += Joined(gptp, " and ") +
               ": gPTP follows the saved value from the next start of Orvex Core; until then it runs as it started";
    }
    // The log file is opened once, at the start; the command line's
    // --log-level outranks the setting for the whole run.
    if (wanted.system.base.log_file != current.system.base.log_file) {
      if (!error.empty()) error += "; ";
      error += "log_file: Orvex Core logs to the saved file from its next start; until then it logs where it "
               "started";
    }
    if (wanted.system.base.log_level != current.system.base.log_level && orvex::SystemConfig::logLevelOverride()) {
      if (!error.empty()) error += "; ";
      error += "log_level: saved, but this run of Orvex Core keeps the level its command line's --log-level "
               "gave; the saved value applies when it starts without --log-level";
    }
    if (!error.empty()) LOG(INFO) << "SystemService::SetSystemSettings: " << error;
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
  TellNetworkSettings(settings_, *response);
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
            << " preference=" << preference << " from " << orvex::RpcPeerText(orvex::PeerOf(*context));
  response->set_user_data(request->user_data());
  auto* reactor = context->DefaultReactor();
  if (preference < 0 || preference > 2) {
    // Nothing changes: the answer tells the settings in force.
    TellNetworkSettings(settings_, *response);
    response->set_status(audio_worker::SYSTEM_ACTION_STATUS_INVALID);
    response->set_error("unknown address family preference");
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
  const auto family = static_cast<orvex::AddressFamilyPreference>(preference);
  const bool saved = orvex::changeNetworkSettings(settings_, wanted.ipv6_enabled(), family);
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
  // The port the listener serves; while it is not bound (another program
  // holds it), the configured one, which it keeps trying.
  const bool bound = listener && listener->port() != 0;
  const int current = bound ? listener->port() : settings_.system.read()->data.base.rpc_port;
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
  if (bound && port == current) {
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
  // The engine's other TCP listeners' ports, SIP's and the panel's redirect
  // port among them: each holds its port, so a move there could only fail,
  // and the answer names the listener rather than the bind error.
  for (const orvex::ListeningPort& other : orvex::EngineListeningPorts(CurrentSettings(settings_)))
    if (other.owner != orvex::ListeningPort::Owner::kApi && other.transport == orvex::ListeningPort::Transport::kTcp &&
        other.port != 0 && other.port == port)
      return reply(audio_worker::SYSTEM_ACTION_STATUS_PORT_IN_USE,
                   "port " + port_text + " is already the " + other.label + " port");
  const RpcListener::Outcome prepared = listener->Prepare(port);
  if (prepared.code != 0)
    return reply(prepared.code == 1   ? audio_worker::SYSTEM_ACTION_STATUS_INVALID
                 : prepared.code == 2 ? audio_worker::SYSTEM_ACTION_STATUS_PORT_IN_USE
                                      : audio_worker::SYSTEM_ACTION_STATUS_FAIL,
                 prepared.message);
  // The setting is written before the answer: a folder that does not take
  // it (read-only, full) refuses the move, which was made and answered
  // SUCCESS while its port came back at the next start. The running value
  // moves with the port, below.
  const std::uint16_t kept_port = [&] {
    auto system = settings_.system.read();
    return system->data.base.rpc_port;
  }();
  bool written = false;
  {
    auto system = settings_.system.write();
    system->data.base.rpc_port = static_cast<std::uint16_t>(port);
    written = system->save();
    system->data.base.rpc_port = kept_port;
  }
  if (!written) {
    listener->Abort();
    return reply(audio_worker::SYSTEM_ACTION_STATUS_FAIL, "the config could not be saved, so port " + port_text +
                                                              " would not come back at restart; staying on port " +
                                                              std::to_string(current));
  }
  response->set_status(audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
  response->set_rpc_port(port);
  // The move happens only once the reply has gone out over the old port.
  auto* reactor = new AfterReplyReactor([weak = listener_, system = settings_.system,
                                         endpoint_changed = mesh_node_.rpc_endpoint_changed,
                                         audio = std::weak_ptr<AES67Worker>(aes67_worker_), kept_port](bool replied) {
    const auto listening = weak.lock();
    if (!listening) return;
    if (!replied) {
      LOG(WARNING) << "SystemService::SetRpcPort: the call ended before the reply went out; staying on port "
                   << listening->port();
      // The file names the port it stays on again.
      if (!system.write()->save())
        LOG(ERROR) << "SystemService::SetRpcPort: the config could not be saved back to port " << kept_port;
      listening->Abort();
      return;
    }
    const int grace_ms = static_cast<int>(system.read()->data.base.rpc_port_move_grace_ms.count());
    listening->Commit(
        [system, endpoint_changed, audio](int old_port, int new_port) {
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
          // Clients that find the engine by mDNS learn the port from its
          // announcement; the PTP port identity carries it too.
          if (const auto worker = audio.lock()) {
            worker->MoveMdnsPort(new_port);
            worker->MovePtpPort(new_port);
          }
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
            << orvex::RpcPeerText(orvex::PeerOf(*context));
  response->set_user_data(request->user_data());
  const bool enabled = request->enabled();
  OutcomeToProto(ApplyWebPanelSettings(web_panel_, settings_,
                                       [enabled](orvex::WebPanelConfigData& record) {
                                         record.enabled = enabled;
                                         return std::string();
                                       }),
                 web_panel_, *response);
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
  LOG(INFO) << "SystemService::SetWebPanelSettings from " << orvex::RpcPeerText(orvex::PeerOf(*context));
  response->set_user_data(request->user_data());
  // The switch and the certificate pair change here only for a caller who
  // could change them through the methods that guard them.
  const bool administers = orvex::CallerHolds(*context, orvex::Permission::kAdminister);
  const auto guarded = [&](const orvex::WebPanelConfigData& before, const orvex::WebPanelConfigData& after) {
    const std::string changed = WebPanel::AdministeredChange(before, after);
    if (administers || changed.empty()) return std::string();
    return "changing " + changed + " needs ADMINISTER; this credential's role is " +
           orvex::RoleName(orvex::CallerOf(*context).role);
  };
  const orvex::WebPanelConfigData current = settings_.webPanel.read()->data;
  orvex::WebPanelConfigData wanted = current;
  WebPanel::Outcome outcome;
  if (std::string refused = WebPanel::FromProto(request->settings(), wanted); !refused.empty()) {
    outcome.ok = false;
    outcome.message = std::move(refused);
  } else if (const std::string denied = guarded(current, wanted); !denied.empty()) {
    LOG(WARNING) << "SetWebPanelSettings refused: " << denied;
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, denied));
    return reactor;
  } else {
    // Judged again on the record as it is when stored, which keeps what
    // another writer changed meanwhile.
    outcome = ApplyWebPanelSettings(web_panel_, settings_, [&](orvex::WebPanelConfigData& record) {
      orvex::WebPanelConfigData next = record;
      if (std::string refused = WebPanel::FromProto(request->settings(), next); !refused.empty()) return refused;
      if (std::string denied = guarded(record, next); !denied.empty()) return denied;
      record = std::move(next);
      return std::string();
    });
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
  LOG(INFO) << "SystemService::InstallWebPanelCertificates from " << orvex::RpcPeerText(orvex::PeerOf(*context));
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
  LOG(INFO) << "SystemService::GenerateWebPanelCertificates from " << orvex::RpcPeerText(orvex::PeerOf(*context));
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
  LOG(INFO) << "SystemService::ClearWebPanelCertificates from " << orvex::RpcPeerText(orvex::PeerOf(*context));
  response->set_user_data(request->user_data());
  CertificateResultToProto(orvex::CertificateStore::Instance().ClearWebPanel(), web_panel_, *response);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}
