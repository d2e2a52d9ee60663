/*
 * Runs the browser panel's HTTP server according to the stored settings: starts it, applies
 * changes to it, retries a failed start and reports its state. A change goes through Apply, which
 * checks it, stores it and then starts, restarts or stops the server to match. A failed start
 * hands over to a background thread that tries again at a fixed interval. panelMutex_ guards all
 * of this, and methods whose names end in Locked expect the caller to hold it already. Values
 * captured at construction stand for what the engine runs with until its next start.
 */
#include "web_users/WebPanel.h"

#include "auth/CertificateProto.h"
#include "web_users/PanelMediaProto.h"
#include "web_users/WebPanelCertificate.h"
#include "web_users/WebUserService.h"
#include "auth/CertificateStore.h"
#include "common/NetworkPolicy.h"
#include "config/AddressErrors.h"
#include "config/ConfigValueParsers.h"
#include "config/EngineListeningPorts.h"
#include "config/IniConfig.h"
#include "config/IntrameshConfig.h"
#include "config/SystemConfig.h"
#include "config/WebPanelConfig.h"
#include "events/SystemEventManager.h"
#include "logging/Log.h"
#include "config/StunUrl.h"
#include "system.pb.h"

namespace {

// The session lifetimes the settings file reads back (its range for both keys).
constexpr std::int64_t kMaxSessionSeconds = 2147483647;
// Spells out the limit of kMaxSessionSeconds; the two have to change together.
constexpr const char* kSessionSecondsRange = "is outside 1-2147483647";

std::string Rejected(const char* name, std::int64_t value, const char* reason) {
  return std::string(name) + " " + std::to_string(value) + " " + reason;
}

// The scope id is part of the comparison because a link-local address means something different on
// each interface: fe80::1 with scope 2 and with scope 3 are two addresses.
bool SameAddress(const orvex::IpAddr& a, const orvex::IpAddr& b) {
  return a.family() == b.family() && a.toString() == b.toString() && a.scopeId() == b.scopeId();
}

}  // namespace

// The later initialisers read configs_, since the parameter has been moved from by then; configs_
// must therefore stay declared before the members that use it. The timeouts and the system
// settings are copied here because changes to them are stored at once but take effect at the next
// start, and later checks compare against these copies.
WebPanel::WebPanel(orvex::EngineConfigs configs, std::shared_ptr<WebUserService> server, bool panelAllowed,
                   std::chrono::milliseconds retryInterval)
    : configs_(std::move(configs)),
      server_(std::move(server)),
      panelAllowed_(panelAllowed),
      idleTimeoutAtStart_(configs_.webPanel.read()->data.idle_timeout_s.count()),
      hardTimeoutAtStart_(configs_.webPanel.read()->data.hard_timeout_s.count()),
      systemAtStart_(configs_.system.read()->data),
      retryInterval_(retryInterval) {}

WebPanel::~WebPanel() {
  {
    // stopping_ is set under the mutex so that the retry thread cannot test it, find it false and
    // then miss the wake-up. The lock is released before the join, because the thread needs it to
    // return from its wait; joining while holding it would deadlock.
    std::lock_guard hold(panelMutex_);
    stopping_ = true;
  }
  retryWake_.notify_all();
  if (retryThread_.joinable()) retryThread_.join();
  // Cleared after the join, when the retry thread can no longer raise it again.
  SystemEventManager::Instance().Clear(kPortCondition);
}

// Returns a copy, so the cell is not held once the call is over; Apply depends on that when it
// asks for write access later on.
orvex::WebPanelConfigData WebPanel::Settings() const { return configs_.webPanel.read()->data; }

void WebPanel::StartIfEnabled() {
  std::lock_guard hold(panelMutex_);
  if (!panelAllowed_) return;
  // Said once at start, so that a panel nobody reaches is not taken for one that failed.
  if (Settings().enabled)
    StartLocked();
  else
    LOG(INFO) << "Browser panel is disabled in " << orvex::WebPanelConfig::DEFAULT_INI_FILE_NAME;
}

void WebPanel::LogStartReport() {
  std::lock_guard hold(panelMutex_);
  // From here on the retry thread logs a late start itself.
  reported_ = true;
  const auto status = server_->httpStatus();
  // A disabled panel gets no line here, as StartIfEnabled has already logged it. One that is
  // enabled but not allowed to run does get the error, with the reason it is not allowed.
  if (status.running && status.tls)
    LogServingLocked();
  else if (Settings().enabled)
    LOG(ERROR) << "Browser panel not running: " << NotRunningReasonLocked();
}

void WebPanel::LogServingLocked() const {
  const auto status = server_->httpStatus();
  // Address and TCP port are those the server really listens on; the UDP port is the configured
  // one.
  LOG(INFO) << "Browser panel (page, API and WebSocket /ws) on " << status.bindAddress << ":" << status.webPort
            << " tcp, WebRTC on " << Settings().webrtc_udp_port << " udp";
}

// The panel is not allowed in safe mode (which has a reason) and on a mesh
// witness (which has none): the status, the log and a change of settings
// name the one that holds.
std::string WebPanel::NotAllowedReason() const {
  return configs_.safeModeReason.empty()
             ? "this core is a mesh witness (witness in intramesh.ini), which serves no browser panel"
             : "Orvex Core is in safe mode: " + configs_.safeModeReason;
}

std::string WebPanel::NotAllowedWarning() const {
  return configs_.safeModeReason.empty()
             ? NotAllowedReason() + "; it starts with these settings once the core is no longer a witness"
             : "Orvex Core is in safe mode; the browser panel starts with these settings once it isn't";
}

// Meant for a panel that is not serving with TLS: a running server is taken to be one that shows
// just the explaining page, so callers test for TLS first. The order matters too, since a panel
// that is not allowed has no start error worth naming.
std::string WebPanel::NotRunningReasonLocked() const {
  if (!panelAllowed_) return NotAllowedReason();
  const auto status = server_->httpStatus();
  if (status.running) return status.error + " Its port serves only a page that explains this.";
  std::string reason = status.error.empty() ? std::string("not started") : status.error;
  if (retrying_) reason += "; trying again every " + std::to_string(retryInterval_.count()) + " ms";
  return reason;
}

// Success means that the server listens, which includes serving without TLS; callers that care
// look at the status as well. The certificate store is told after the start, once the server's
// state is the new one. On failure the caller gets the error at once while the retries go on in
// the background.
WebPanel::Outcome WebPanel::StartLocked() {
  Outcome outcome;
  if (server_->startHttpServer()) {
    orvex::CertificateStore::Instance().ConfigurationChanged();
    SystemEventManager::Instance().Clear(kPortCondition);
  } else {
    outcome.ok = false;
    outcome.message = server_->httpStatus().error;
    RetryLocked(outcome.message);
  }
  return outcome;
}

// The port could not be bound: the condition says so, and the retry thread
// (one at a time) tries again until the panel serves or is no longer wanted.
void WebPanel::RetryLocked(const std::string& error) {
  if (stopping_) return;
  SystemEventManager::Instance().Raise(kPortCondition, SystemEventManager::Severity::kAlarm,
                                       SystemEventManager::Category::kBrowser, "The browser panel is not running",
                                       error + "; trying again every " + std::to_string(retryInterval_.count()) +
                                           " ms");
  // RetryLoop calls this method too, with retrying_ still true, to refresh the condition's text.
  // Returning here keeps the thread from joining itself below and keeps a second thread from
  // starting.
  if (retrying_) return;
  // A thread that ended has let go of the lock for good before it ends.
  if (retryThread_.joinable()) retryThread_.join();
  retrying_ = true;
  retryThread_ = std::thread([this] { RetryLoop(); });
}

void WebPanel::RetryLoop() {
  std::unique_lock hold(panelMutex_);
  // The wait releases panelMutex_, so settings and status calls get through between attempts. It
  // returns true only when stopping, which ends the loop; a timeout returns false and leads to the
  // next attempt. The first retry therefore comes one full interval after the failed start.
  while (!retryWake_.wait_for(hold, retryInterval_, [this] { return stopping_; })) {
    // Disabled, or started by a change of settings meanwhile.
    if (!panelAllowed_ || !Settings().enabled || server_->httpStatus().running) break;
    if (!server_->startHttpServer()) {
      RetryLocked(server_->httpStatus().error);
      continue;
    }
    orvex::CertificateStore::Instance().ConfigurationChanged();
    SystemEventManager::Instance().Clear(kPortCondition);
    // Before the start-up's report, the report tells; without TLS the port
    // serves only the page that explains it, which is not the panel.
    if (reported_) {
      if (server_->httpStatus().tls)
        LogServingLocked();
      else
        LOG(ERROR) << "Browser panel not running: " << NotRunningReasonLocked();
    }
    break;
  }
  // Still under the lock: whoever next sees false here can join the thread without waiting for
  // work that needs the mutex.
  retrying_ = false;
}

void WebPanel::StopLocked() {
  server_->stopHttpServer();
  orvex::CertificateStore::Instance().ConfigurationChanged();
}

WebPanel::Outcome WebPanel::SetEnabled(bool enabled) {
  // Changes one field of the record as it stands, so it may be run again on a newer record.
  // Enabling a panel that already serves with TLS restarts nothing.
  return Apply([enabled](orvex::WebPanelConfigData& settings) {
    settings.enabled = enabled;
    return std::string();
  });
}

std::string WebPanel::AdministeredChange(const orvex::WebPanelConfigData& before,
                                         const orvex::WebPanelConfigData& after) {
  // Builds the list of changed settings as text, empty when neither differs. With both changed it
  // reads "enabled and certificate_file and private_key_file"; with just the pair changed, the
  // leading " and " is left out.
  std::string changed;
  if (before.enabled != after.enabled) changed = "enabled";
  if (before.certificates != after.certificates)
    changed += (changed.empty() ? "" : " and ") + std::string("certificate_file and private_key_file");
  return changed;
}

// Lists the settings a running server took up when it started. A change to another one, such as
// the STUN servers, is stored without a restart, so a new setting that is read at start belongs in
// this comparison or a running panel keeps the old value.
bool WebPanel::NeedsRestart(const orvex::WebPanelConfigData& before, const orvex::WebPanelConfigData& after) {
  return before.web_port != after.web_port || before.webrtc_udp_port != after.webrtc_udp_port ||
         !SameAddress(before.bind_address, after.bind_address) ||
         before.certificates.has_value() != after.certificates.has_value() ||
         (before.certificates && after.certificates && *before.certificates != *after.certificates) ||
         before.http_redirect_port != after.http_redirect_port;
}

WebPanel::Outcome WebPanel::Apply(const orvex::WebPanelConfigData& settings) {
  return Apply([&settings](orvex::WebPanelConfigData& record) {
    record = settings;
    return std::string();
  });
}

// Checks, stores, then acts, holding panelMutex_ throughout so that two changes cannot interleave.
// A refusal returns before anything is stored. Once stored, the settings stay even if the server
// then fails to start, which lets the retry thread work with them.
WebPanel::Outcome WebPanel::Apply(const Change& change) {
  std::lock_guard hold(panelMutex_);
  Outcome outcome;
  orvex::WebPanelConfigData before;
  orvex::WebPanelConfigData settings;
  // A change that runs but is not stored is no success: the caller learns it
  // is lost at the next start.
  std::string notStored;
  // The certificate store writes the panel's pair outside the panel lock (an
  // installation or a clearing): a record written meanwhile is judged again
  // and changed as it now is, never saved over with the one read before.
  for (bool stored = false; !stored;) {
    // Each pass starts afresh, dropping warnings of the previous one. The change may therefore be
    // called more than once and must not rely on having run before.
    outcome = Outcome{};
    before = Settings();
    settings = before;
    if (std::string refused = change(settings); !refused.empty()) {
      outcome.ok = false;
      outcome.message = std::move(refused);
      return outcome;
    }
    // Tested before storing, so that a port the engine itself uses never gets into the settings
    // this way. Unreadable certificate files, in contrast, are just a warning: the panel can start
    // without them.
    if (std::string clash = PortConflict(settings); !clash.empty()) {
      outcome.ok = false;
      outcome.message = std::move(clash);
      return outcome;
    }
    if (settings.certificates && (!orvex::isReadableFile(settings.certificates->certificate_file) ||
                                  !orvex::isReadableFile(settings.certificates->private_key_file)))
      outcome.warnings.push_back(
          "certificate_file or private_key_file is not a readable file; the panel will explain that TLS is not "
          "configured until it is");
    auto cell = configs_.webPanel.write();
    // Write access is held from this comparison to the end of save(), so no other writer gets in
    // between. Going round again releases it, and so does leaving the loop, before the server is
    // started.
    if (!(cell->data == before)) continue;
    cell->data = settings;
    // The new settings are in memory by now and take effect even when saving fails; only the copy
    // on disk is behind.
    if (!cell->save()) notStored = kNotStored;
    stored = true;
  }
  // Adds a failed save to whatever the rest of the method found. A start that failed with "X"
  // gives "X; " followed by the storage message, and a start that went well still ends as not ok.
  const auto ended = [&outcome, &notStored]() {
    if (notStored.empty()) return outcome;
    outcome.message = outcome.ok ? notStored : outcome.message + "; " + notStored;
    outcome.ok = false;
    return outcome;
  };
  // Connected panels take a changed profile now, without reconnecting.
  if (before.audio_profile != settings.audio_profile || before.video_profile != settings.video_profile)
    if (const WebAudioHooks audio = server_->audioService(); audio.refreshMediaProfiles) audio.refreshMediaProfiles();
  // Compared with the values at start, not with the previous settings. If the engine started with
  // 3600 and 7200 is stored, each later change warns again until 3600 is set back.
  if (settings.idle_timeout_s.count() != idleTimeoutAtStart_ || settings.hard_timeout_s.count() != hardTimeoutAtStart_)
    outcome.warnings.push_back("the session timeouts apply when Orvex Core restarts");
  // The settings are kept for a later start; the server is left alone, and the outcome carries a
  // warning instead of a failure.
  if (!panelAllowed_) {
    outcome.warnings.push_back(NotAllowedWarning());
    return ended();
  }
  const bool running = server_->httpStatus().running;
  Outcome started;
  if (!settings.enabled) {
    // Needed even when nothing runs: a panel switched off between retries would otherwise leave
    // its alarm standing. The retry thread sees the setting at its next wake-up and ends.
    SystemEventManager::Instance().Clear(kPortCondition);
    if (running) {
      LOG(INFO) << "WebPanel: disabled, stopping the browser panel";
      StopLocked();
    }
  } else if (!running) {
    LOG(INFO) << "WebPanel: starting the browser panel";
    started = StartLocked();
  } else if (NeedsRestart(before, settings)) {
    LOG(INFO) << "WebPanel: port, address or certificate changed, restarting the browser panel";
    // A restart goes through StartLocked without StopLocked first. If it fails, the retry thread
    // takes over as after a failed first start.
    started = StartLocked();
  } else if (settings.certificates && !server_->httpStatus().tls &&
             orvex::isReadableFile(settings.certificates->certificate_file) &&
             orvex::isReadableFile(settings.certificates->private_key_file)) {
    // The same pair named again once its files are there: a panel left
    // without TLS would otherwise wait for the next start.
    LOG(INFO) << "WebPanel: serving without TLS while its certificate files are readable, restarting the browser panel";
    started = StartLocked();
  }
  // Branches that start nothing leave started at its default, which counts as success.
  if (!started.ok) {
    outcome.ok = false;
    outcome.message = started.message;
  }
  return ended();
}

// Returns the first clash as a message, or an empty text when the ports are free. Only ports of
// the engine's own settings are compared; one taken by another program shows up when the server
// tries to bind it.
std::string WebPanel::PortConflict(const orvex::WebPanelConfigData& settings) const {
  const auto redirect = settings.http_redirect_port;
  if (redirect && *redirect == settings.web_port)
    return "http_redirect_port " + std::to_string(*redirect) + " is already web_port";
  orvex::EngineSettings engine;
  engine.system = configs_.system.read()->data;
  engine.intramesh = configs_.intramesh.read()->data;
  // The panel is left out of the list, as its own ports must not count as taken by somebody else.
  engine.webPanel.enabled = false;
  std::vector<orvex::ListeningPort> ports = orvex::EngineListeningPorts(engine);
  // Marks where the saved settings' ports end. With 5 of them, indexes 0 to 4 get the plain
  // wording and later ones the note about the next start. A port unchanged since the start is in
  // both parts and is found in the first, so it gets the plain wording.
  const std::size_t saved = ports.size();
  // A SIP or NMOS port moved or turned off over the API is saved for the next
  // start; until then the old one is still bound, and a panel moved onto it
  // would be stopped and fail to listen there.
  engine.system = systemAtStart_;
  for (orvex::ListeningPort& running : orvex::EngineListeningPorts(engine))
    if (running.owner == orvex::ListeningPort::Owner::kSip || running.owner == orvex::ListeningPort::Owner::kNmos)
      ports.push_back(std::move(running));
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const orvex::ListeningPort& other = ports[i];
    const std::string where = i < saved ? " port" : " port, where it listens until the next start";
    // UDP and TCP ports are separate number spaces: UDP 8443 clashes with the WebRTC port but not
    // with a web_port of 8443.
    if (other.transport == orvex::ListeningPort::Transport::kUdp) {
      if (other.port == settings.webrtc_udp_port)
        return "webrtc_udp_port " + std::to_string(other.port) + " is already the " + other.label + where;
      continue;
    }
    if (other.port == settings.web_port)
      return "web_port " + std::to_string(other.port) + " is already the " + other.label + where;
    if (redirect && *redirect == other.port)
      return "http_redirect_port " + std::to_string(other.port) + " is already the " + other.label + where;
  }
  return {};
}

WebPanel::Outcome WebPanel::CertificatesChanged() {
  std::lock_guard hold(panelMutex_);
  Outcome outcome;
  if (!panelAllowed_ || !Settings().enabled) return outcome;
  const auto status = server_->httpStatus();
  // A panel that serves TLS and needs no restart for its certificate is left running, so its
  // connections are not cut for nothing. One that is down or without TLS is started now, as the
  // new certificate may be what it lacked.
  if (!status.running || !status.tls || orvex::CertificateStore::Instance().GetWebPanelStatus().restart_required) {
    LOG(INFO) << "WebPanel: restarting the browser panel to use the new certificate";
    return StartLocked();
  }
  return outcome;
}

// Missing optional values get a plain form: 0 for no redirect port, two empty texts for no
// certificate pair. FromProto reads the same forms back as none, so the two have to agree.
void WebPanel::ToProto(const orvex::WebPanelConfigData& s, audio_worker::WebPanelSettings* m) {
  m->set_enabled(s.enabled);
  m->set_web_port(s.web_port);
  m->set_webrtc_udp_port(s.webrtc_udp_port);
  m->set_http_redirect_port(s.http_redirect_port.value_or(0));
  m->set_bind_address(s.bind_address.toSettingText());
  m->set_certificate_file(s.certificates ? s.certificates->certificate_file.string() : std::string());
  m->set_private_key_file(s.certificates ? s.certificates->private_key_file.string() : std::string());
  m->set_webrtc_advertise_local_addresses(s.advertise_local_addresses);
  m->set_webrtc_advertise_connected_address(s.advertise_connected_address);
  m->set_webrtc_advertised_addresses(s.advertised_addresses);
  m->set_webrtc_stun_servers(s.stun_servers);
  m->set_call_signaling_enabled(s.call_signaling_enabled);
  m->set_allow_dedavovev_connections(s.allow_dedavovev_connections);
  m->set_allow_browser_connections(s.allow_browser_connections);
  m->set_session_idle_timeout_s(s.idle_timeout_s.count());
  m->set_session_hard_timeout_s(s.hard_timeout_s.count());
  orvex::panel_media::ToProto(s.audio_profile, m->mutable_audio_profile());
  orvex::panel_media::ToProto(s.video_profile, m->mutable_video_profile());
}

// Fields absent from the message keep their current value. Everything is worked out on a copy that
// replaces settings in the last step, so a refusal anywhere leaves settings untouched. Returns the
// reason for a refusal, empty on success.
std::string WebPanel::FromProto(const audio_worker::WebPanelSettings& m, orvex::WebPanelConfigData& settings) {
  orvex::WebPanelConfigData copy = settings;
  if (m.has_enabled()) copy.enabled = m.enabled();
  // Takes the value as 64 bits so that the range is checked before narrowing; cast first, 65537
  // would pass as port 1.
  auto port = [](const char* name, std::int64_t value, std::uint16_t& target) -> std::string {
    if (value < 1 || value > 65535) return Rejected(name, value, "is outside 1-65535");
    target = static_cast<std::uint16_t>(value);
    return {};
  };
  if (m.has_web_port())
    if (auto error = port("web_port", m.web_port(), copy.web_port); !error.empty()) return error;
  if (m.has_webrtc_udp_port())
    if (auto error = port("webrtc_udp_port", m.webrtc_udp_port(), copy.webrtc_udp_port); !error.empty()) return error;
  if (m.has_http_redirect_port()) {
    const std::int64_t value = m.http_redirect_port();
    // Here 0 is a valid answer that turns the redirect off, which is why the port helper above,
    // refusing 0, is not used.
    if (value == 0)
      copy.http_redirect_port.reset();
    else if (value < 1 || value > 65535)
      return Rejected("http_redirect_port", value, "is outside 1-65535");
    else
      copy.http_redirect_port = static_cast<std::uint16_t>(value);
  }
  if (m.has_bind_address()) {
    const auto parsed = orvex::IpAddr::parse(m.bind_address());
    if (!parsed)
      return "bind_address '" + m.bind_address() + "' " + std::string(orvex::describeIpAddrErr(parsed.error())) +
             " (0.0.0.0 or :: listens on every interface)";
    // The second argument tells the policy whether this is the address already set.
    if (!orvex::NetworkPolicy::Instance().AdmitsSetting(parsed->isV6(), settings.bind_address == *parsed))
      return "bind_address '" + m.bind_address() + "' " +
             "is an IPv6 address, and IPv6 is disabled; enable it in Orvex Admin under Settings > Server";
    copy.bind_address = *parsed;
  }
  // Texts go into web_panel.ini as they are: one it would read back otherwise is refused.
  auto kept = [](const char* name, const std::string& text) { return orvex::config::unkeptRefusal(name, text); };
  std::string unkept;
  // The first refusal found is the one returned; each later test is skipped once unkept has text.
  if (m.has_certificate_file()) unkept = kept("certificate_file", m.certificate_file());
  if (unkept.empty() && m.has_private_key_file()) unkept = kept("private_key_file", m.private_key_file());
  if (unkept.empty() && m.has_webrtc_advertised_addresses())
    unkept = kept("webrtc_advertised_addresses", m.webrtc_advertised_addresses());
  if (unkept.empty() && m.has_webrtc_stun_servers()) unkept = kept("webrtc_stun_servers", m.webrtc_stun_servers());
  if (!unkept.empty()) return unkept;
  if (m.has_webrtc_stun_servers())
    if (std::string problem = orvex::StunUrl::ListProblem(m.webrtc_stun_servers()); !problem.empty())
      return "webrtc_stun_servers " + problem;
  // The file not named in the message is filled in from the current pair, so one of the two can be
  // replaced alone. Clearing takes both: with a pair set, an empty certificate_file alone leaves
  // the key in place and is refused.
  if (m.has_certificate_file() || m.has_private_key_file()) {
    std::string certificate = copy.certificates ? copy.certificates->certificate_file.string() : std::string();
    std::string key = copy.certificates ? copy.certificates->private_key_file.string() : std::string();
    if (m.has_certificate_file()) certificate = m.certificate_file();
    if (m.has_private_key_file()) key = m.private_key_file();
    if (certificate.empty() != key.empty())
      return "certificate_file and private_key_file must both be set, or both empty to use the core's certificate";
    if (certificate.empty()) {
      copy.certificates.reset();
    } else {
      const auto certificatePath = orvex::parseDataFolderFilePath(certificate);
      if (!certificatePath)
        return "certificate_file '" + certificate + "' " + std::string(orvex::describe(certificatePath.error()));
      const auto keyPath = orvex::parseDataFolderFilePath(key);
      if (!keyPath) return "private_key_file '" + key + "' " + std::string(orvex::describe(keyPath.error()));
      copy.certificates = orvex::TlsIdentity{*certificatePath, *keyPath};
    }
  }
  if (m.has_webrtc_advertised_addresses()) copy.advertised_addresses = m.webrtc_advertised_addresses();
  if (m.has_webrtc_advertise_local_addresses()) copy.advertise_local_addresses = m.webrtc_advertise_local_addresses();
  if (m.has_webrtc_advertise_connected_address())
    copy.advertise_connected_address = m.webrtc_advertise_connected_address();
  if (m.has_webrtc_stun_servers()) copy.stun_servers = m.webrtc_stun_servers();
  if (m.has_call_signaling_enabled()) copy.call_signaling_enabled = m.call_signaling_enabled();
  if (m.has_allow_dedavovev_connections()) copy.allow_dedavovev_connections = m.allow_dedavovev_connections();
  if (m.has_allow_browser_connections()) copy.allow_browser_connections = m.allow_browser_connections();
  auto timeout = [](const char* name, std::int64_t value, std::chrono::seconds& target) -> std::string {
    // 0 is refused as well, so there is no value that means no timeout.
    if (value < 1 || value > kMaxSessionSeconds) return Rejected(name, value, kSessionSecondsRange);
    target = std::chrono::seconds(value);
    return {};
  };
  if (m.has_session_idle_timeout_s())
    if (auto error = timeout("session_idle_timeout_s", m.session_idle_timeout_s(), copy.idle_timeout_s); !error.empty())
      return error;
  if (m.has_session_hard_timeout_s())
    if (auto error = timeout("session_hard_timeout_s", m.session_hard_timeout_s(), copy.hard_timeout_s); !error.empty())
      return error;
  if (m.has_audio_profile())
    if (auto error = orvex::panel_media::Merge(m.audio_profile(), copy.audio_profile); !error.empty())
      return "audio_profile " + error;
  if (m.has_video_profile())
    if (auto error = orvex::panel_media::Merge(m.video_profile(), copy.video_profile); !error.empty())
      return "video_profile " + error;
  settings = std::move(copy);
  return {};
}

bool WebPanel::AcceptingNewUsers() const { return !server_ || server_->acceptingNewUsers(); }

// Why the panel serves no TLS is found as it starts; a pair that could not
// be used then may be readable now (written at the paths already set). The
// panel takes it only when it starts again, and its status says so rather
// than the reason that no longer holds.
std::string WebPanel::NoTlsError(const std::string& atStart) const {
  // A usable pair found now means the reason from the start is out of date. Without one, the
  // original reason is returned unchanged.
  std::string why;
  const auto found = FindPanelCertificate(configs_, why);
  if (!found || !orvex::CertificateStore::PairProblem({found->certificateFile, found->keyFile, ""}).empty())
    return atStart;
  return "When the browser panel started: " + atStart + " The certificate " + found->certificateFile +
         " and its key can be used now; the panel serves them once it starts again (SetWebPanelEnabled, "
         "SetWebPanelSettings or a restart of Orvex Core).";
}

void WebPanel::FillStatus(audio_worker::WebPanelStatus* status) const {
  std::lock_guard hold(panelMutex_);
  const auto settings = Settings();
  const auto server = server_->httpStatus();
  status->set_enabled(settings.enabled);
  status->set_tls(server.running && server.tls);
  // While the server runs, address and ports are the ones in use; otherwise the address is the
  // configured one and the ports are 0.
  status->set_bind_address(server.running ? server.bindAddress : settings.bind_address.toSettingText());
  status->set_web_port(server.running ? server.webPort : 0);
  status->set_webrtc_udp_port(settings.webrtc_udp_port);
  status->set_started_at_unix_ms(server.startedAtSeconds * 1000);
  status->set_http_redirect_port(server.running ? server.httpRedirectPort : 0);
  // A redirect port of 0 on a running server, with one configured, means that the redirect alone
  // failed; the panel's own state is not affected.
  if (server.running && settings.http_redirect_port && server.httpRedirectPort == 0)
    status->set_http_redirect_error(server.httpRedirectError);
  // The order decides which state is told: not being allowed outranks being disabled, and both
  // outrank what the server reports.
  if (!panelAllowed_) {
    status->set_state(audio_worker::WEB_PANEL_STATE_UNAVAILABLE);
    status->set_error(NotAllowedReason());
  } else if (!settings.enabled) {
    status->set_state(audio_worker::WEB_PANEL_STATE_DISABLED);
  } else if (server.running && server.tls) {
    status->set_state(audio_worker::WEB_PANEL_STATE_RUNNING);
  } else if (server.running) {
    status->set_state(audio_worker::WEB_PANEL_STATE_NO_TLS);
    status->set_error(NoTlsError(server.error));
  } else {
    status->set_state(audio_worker::WEB_PANEL_STATE_FAILED);
    status->set_error(server.error.empty() ? "not started" : server.error);
  }
  // With no panel service bound, the hook is empty and the counts stay at the message's default of
  // 0.
  if (const WebAudioHooks audio = server_->audioService(); audio.connectionCounts) {
    const ConnectionCounts counts = audio.connectionCounts();
    status->set_browser_connections(static_cast<std::uint32_t>(counts.browserConnections));
    status->set_authenticated_connections(static_cast<std::uint32_t>(counts.authenticatedConnections));
    status->set_monitor_connections(static_cast<std::uint32_t>(counts.monitorConnections));
    status->set_pending_connections(static_cast<std::uint32_t>(counts.pendingConnections));
    status->set_relayed_connections(static_cast<std::uint32_t>(counts.relayedConnections));
  }
  const auto store = orvex::CertificateStore::Instance().GetWebPanelStatus();
  auto* certificate = status->mutable_certificate();
  certificate->set_has_own_certificate(store.has_own_certificate);
  certificate->set_error(store.error);
  // While serving TLS, the certificate described is the one in use, which may differ from the one
  // the store would name now.
  if (server.running && server.tls) {
    const auto origin = server.certificateSource == "web_panel"   ? audio_worker::WEB_PANEL_CERTIFICATE_ORIGIN_WEB_PANEL
                        : server.certificateSource == "core"        ? audio_worker::WEB_PANEL_CERTIFICATE_ORIGIN_CORE
                        : server.certificateSource == "environment" ? audio_worker::WEB_PANEL_CERTIFICATE_ORIGIN_ENVIRONMENT
                                                                    : audio_worker::WEB_PANEL_CERTIFICATE_ORIGIN_NONE;
    certificate->set_origin(origin);
    certificate->set_certificate_file(server.certificateFile);
    // The store's details are used only when it speaks of the same file; otherwise they would
    // describe another certificate, so the source is given as external and the details stay out.
    if (server.certificateFile == store.certificate_file) {
      certificate->set_source(static_cast<audio_worker::CertificateSource>(orvex::CertificateSourceToProto(store.source)));
      if (store.certificate) orvex::CertificateInfoToProto(*store.certificate, certificate->mutable_certificate());
    } else {
      certificate->set_source(audio_worker::CERTIFICATE_SOURCE_EXTERNAL);
    }
  } else {
    certificate->set_certificate_file(store.certificate_file);
    certificate->set_source(static_cast<audio_worker::CertificateSource>(orvex::CertificateSourceToProto(store.source)));
    if (store.certificate) orvex::CertificateInfoToProto(*store.certificate, certificate->mutable_certificate());
  }
  status->set_sessions(static_cast<std::uint32_t>(server_->sessionCount()));
  status->set_users(static_cast<std::uint32_t>(server_->userCount()));
  status->set_roles(static_cast<std::uint32_t>(server_->roleCount()));
  // Names the settings whose stored value is not yet the running one; setting the old value back
  // removes the entry again.
  if (settings.idle_timeout_s.count() != idleTimeoutAtStart_) status->add_restart_required("session_idle_timeout_s");
  if (settings.hard_timeout_s.count() != hardTimeoutAtStart_) status->add_restart_required("session_hard_timeout_s");
  if (store.restart_required) status->add_restart_required("certificate");
}
