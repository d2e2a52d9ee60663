#include "config/SystemConfig.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "config/IpAddr.h"
#include "config/ServiceUtils.h"
#include "logging/Log.h"
#include "logging/Logging.h"

namespace orvex {
namespace {


std::optional<log::LogSeverity>& overrideLevel() {
  static std::optional<log::LogSeverity> level;
  return level;
}

void resolveInterface(std::string_view key, std::optional<InterfaceAddress>& address) {
  if (!address) return;
  auto resolved = address->resolve();
  if (resolved) {
    if (resolved->toString() != address->text())
      LOG(INFO) << SystemConfigSchema::kName << ": " << key << " '" << config::clipped(address->text()) << "' resolved to "
                << resolved->toString();
    return;
  }
  LOG(ERROR) << SystemConfigSchema::kName << ": " << key << " '" << config::clipped(address->text()) << "' "
             << describeInterfaceAddressErr(resolved.error())
             << ". Keeping it, but anything using it fails until it resolves.";
}

// Fills in the interfaces the file leaves open and resolves both. An audio
// interface the file leaves open (not there, empty, or a value refused as it
// was read) is the PTP interface, as SetSystemSettings makes an empty one:
// the node, the streams and the mesh then name that interface, not an empty
// host.
//
// Returns true when the PTP interface it filled in is a link-local or the
// loopback address: a host that started before DHCP answered (or before any
// network was up) has only that, and pinning it into a new file would keep
// the engine on it for good once the network is up.
bool completeInterfaces(const SystemConfigEnvironment& env, const ini::IniDocument& document,
                        const config::ParseReport& report, SystemConfigData& record) {
  auto& b = record.base;
  bool linkLocal = false;
  if (!b.ptp_interface_address && env.preferredLocalIpv4) {
    const std::string text = env.preferredLocalIpv4();
    if (!text.empty()) {
      b.ptp_interface_address = InterfaceAddress::createUnresolved(text);
      LOG(INFO) << SystemConfigSchema::kName << ": ptp_interface_address is not set, using the preferred local IPv4 "
                << text;
      // The loopback address is the choice of a host with no other address
      // up (a start before its network): kept, it would hold the engine on
      // the loopback once the network is there.
      const auto address = IpAddr::parse(text);
      const bool loopback = address && address->isLoopback();
      linkLocal = address && (address->isLinkLocal() || loopback);
      if (linkLocal)
        LOG(WARNING) << SystemConfigSchema::kName << ": the preferred local IPv4 " << text
                     << (loopback ? " is the loopback address (this host has no other address up yet)"
                                  : " is a link-local address (this host may have no routable address yet)")
                     << ", so it is used for this run only and not kept in the settings; each start chooses "
                        "again until ptp_interface_address is set";
    }
  }
  if (!b.audio_interface_address) {
    b.audio_interface_address = b.ptp_interface_address;
    const auto refused = report.problems.find(SystemConfigSchema::kAudioInterface);
    if (refused != report.problems.end()) {
      const auto text = document.value(SystemConfigSchema::kBase, SystemConfigSchema::kAudioInterface.key);
      LOG(WARNING) << SystemConfigSchema::kName << ": audio_interface_address value '"
                   << config::clipped(text ? *text : std::string()) << "' " << describe(refused->second)
                   << (b.ptp_interface_address
                           ? ", so using ptp_interface_address '" + config::clipped(b.ptp_interface_address->text()) + "'"
                           : std::string(", so it is left open, as ptp_interface_address is"));
    }
  }
  resolveInterface("ptp_interface_address", b.ptp_interface_address);
  resolveInterface("audio_interface_address", b.audio_interface_address);
  return linkLocal;
}

// The old [audio_tuning] audio_drift_frames set both delays; it is obsolete, so
// the write-back removes it and this runs once.
void applyLoadMigrations(const ini::IniDocument& document, SystemConfigData& record) {
  const config::KeyId key = SystemConfigSchema::kAudioDriftFrames;
  const auto text = document.value(key.section, key.key);
  if (!text || text->empty()) return;
  auto value = parseInteger(*text, 0, 4294967295LL);
  if (!value) {
    LOG(WARNING) << SystemConfigSchema::kName << ": " << config::keyName(key) << " '" << config::clipped(*text) << "' "
                 << describe(value.error()) << ", so it is not migrated";
    return;
  }
  if (*value == 0) return;
  LOG(INFO) << SystemConfigSchema::kName << ": migrating " << config::keyName(key) << "=" << *value
            << " to playout_delay_ms and forwarding_lead_ms";
  // Beyond the longest playout delay it is held there, as the file's own
  // playout_delay_ms is: an installation that ran longer keeps the nearest
  // delay it can have, not the default's.
  if (*value > kMaxPlayoutDelayMs)
    LOG(WARNING) << SystemConfigSchema::kName << ": playout_delay_ms is held at " << kMaxPlayoutDelayMs
                 << " ms: " << config::keyName(key) << "=" << *value << " is beyond the longest playout delay";
  record.audio_tuning.playout_delay_ms = std::chrono::milliseconds(std::min<std::int64_t>(*value, kMaxPlayoutDelayMs));
  if (*value > kMaxForwardingLeadMs)
    LOG(WARNING) << SystemConfigSchema::kName << ": forwarding_lead_ms is held at " << kMaxForwardingLeadMs
                 << " ms: " << config::keyName(key) << "=" << *value << " is beyond the longest forwarding lead";
  record.audio_tuning.forwarding_lead_ms =
      std::chrono::milliseconds(std::min<std::int64_t>(*value, kMaxForwardingLeadMs));
}

bool somethingAt(const std::filesystem::path& path) {
  if (path.empty()) return false;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return false;
  return status.type() != std::filesystem::file_type::not_found &&
         status.type() != std::filesystem::file_type::none;
}

}  // namespace

SystemConfigEnvironment SystemConfigEnvironment::host(const std::filesystem::path& settingsPath) {
  SystemConfigEnvironment env;
  env.preferredLocalIpv4 = [] { return ServiceUtils::getPreferredLocalIpv4(); };
  const auto folder = settingsPath.parent_path();
  env.webPanelFile = folder / "web_panel.ini";
  env.intrameshFile = folder / "intramesh.ini";
  return env;
}

SystemConfig::SystemConfig(SystemConfigData data,
                           std::optional<config::IniFile<SystemConfigSchema>> file,
                           SystemConfigEnvironment environment)
    : data(std::move(data)), file_(std::move(file)), environment_(std::move(environment)) {}

std::optional<SystemConfig::Cell> SystemConfig::loadFromFile(const std::filesystem::path& path) {
  return loadFromFile(path, SystemConfigEnvironment::host(path));
}

std::optional<SystemConfig::Cell> SystemConfig::loadFromFile(const std::filesystem::path& path,
                                                             SystemConfigEnvironment environment) {
  const SystemConfigData defaults = SystemConfigData::defaults();
  const std::vector<config::KeyId> movedOut = movedOutKeys(environment);
  const ini::IniDocument empty = ini::IniDocument::Parse("");
  const std::string pathText = path.string();

  auto parsed = config::IniFile<SystemConfigSchema>::read(pathText, defaults);
  if (!parsed && parsed.error() == config::ReadError::Unreadable) {
    config::logReadFailedUsingDefaults(SystemConfigSchema::kName, pathText);
    config::reportUnreadable(pathText, true);
    SystemConfigData running = defaults;
    // Access control fails closed: the mode the file holds cannot be read,
    // and the defaults' "off" would open an API the file may close.
    running.grpc_auth_mode = AuthMode::Required;
    LOG(ERROR) << SystemConfigSchema::kName << ": " << config::keyName(SystemConfigSchema::kAuthMode)
               << " cannot be read from " << pathText
               << ", so access control runs as required (a mode that cannot be read never opens the API); the "
                  "local socket still answers without credentials";
    completeInterfaces(environment, empty, config::ParseReport{}, running);
    applyLoadMigrations(empty, running);
    SystemConfig unread(std::move(running), std::nullopt, std::move(environment));
    unread.file_lost_ = true;
    return Cell::init(std::move(unread));
  }

  config::reportUnreadable(pathText, false);
  const bool created = !parsed;
  std::string refusedAuthMode;
  const ini::IniDocument& document = parsed ? parsed->file.document : empty;
  SystemConfigData baseline = parsed ? parsed->data : defaults;
  if (created) {
    config::logCreating(SystemConfigSchema::kName, pathText);
  } else {
    std::vector<config::KeyValue> shownDefaults = SystemConfigSchema::keyValues(defaults);
    if (parsed->report.problems.contains(SystemConfigSchema::kAuthMode)) {
      // Not a default: the mode fails closed, with its own ERROR below.
      std::erase_if(shownDefaults, [](const config::KeyValue& kv) {
        return kv.key == SystemConfigSchema::kAuthMode;
      });
      refusedAuthMode = config::rawValue(
          document, config::KeyValue{SystemConfigSchema::kAuthMode, {}, std::nullopt, false});
      LOG(ERROR) << SystemConfigSchema::kName << ": " << config::keyName(SystemConfigSchema::kAuthMode) << " value '"
                 << config::clipped(refusedAuthMode)
                 << "' is not off, permissive or required, so access control runs as required "
                    "(a mode that cannot be read never opens the API). Set one of the three.";
    }
    // Not a default either: a refused audio interface is the PTP interface,
    // with its own line once that is settled.
    std::erase_if(shownDefaults,
                  [](const config::KeyValue& kv) { return kv.key == SystemConfigSchema::kAudioInterface; });
    config::logTextProblems(SystemConfigSchema::kName, pathText, parsed->file,
                            SystemConfigSchema::keyValues(defaults));
    config::logInvalid(SystemConfigSchema::kName, document, parsed->report, shownDefaults);
  }
  const bool ptpGiven = baseline.base.ptp_interface_address.has_value();
  const bool chosenLinkLocal =
      completeInterfaces(environment, document, parsed ? parsed->report : config::ParseReport{}, baseline);
  SystemConfigData running = baseline;
  applyLoadMigrations(document, running);

  SystemConfig loaded(std::move(running), std::nullopt, std::move(environment));
  loaded.refused_auth_mode_ = std::move(refusedAuthMode);
  // A file this load creates takes the interfaces chosen for it, unless the
  // choice was a link-local address; one that leaves them open gets them
  // chosen again at every start.
  if (created && chosenLinkLocal) {
    loaded.ptp_left_open_ = true;
    loaded.audio_follows_ptp_ = true;
  } else if (!created) {
    loaded.ptp_left_open_ = !ptpGiven;
    const auto audio = document.value(SystemConfigSchema::kBase, "audio_interface_address");
    // A value refused as it was read runs as an open one, and is written so.
    loaded.audio_follows_ptp_ =
        !audio || audio->empty() || parsed->report.problems.contains(SystemConfigSchema::kAudioInterface);
  }
  loaded.file_.emplace(pathText, loaded.asWritten(baseline));
  if (!loaded.file_->save(loaded.asWritten(loaded.data), movedOut)) {
    config::logSaveAfterLoadFailed(SystemConfigSchema::kName, pathText, created);
    if (created) loaded.file_.reset();
  }
  config::logValues(SystemConfigSchema::kName, SystemConfigSchema::keyValues(loaded.data));
  loaded.file_lost_ = !loaded.file_;
  return Cell::init(std::move(loaded));
}

std::optional<SystemConfig::Cell> SystemConfig::inMemory(SystemConfigData data) {
  return Cell::init(SystemConfig(std::move(data), std::nullopt, SystemConfigEnvironment{}));
}

bool SystemConfig::save() {
  if (!file_) return !file_lost_;
  return file_->save(asWritten(data), movedOutKeys(environment_));
}

SystemConfigData SystemConfig::asWritten(const SystemConfigData& record) const {
  SystemConfigData written = record;
  if (ptp_left_open_) written.base.ptp_interface_address.reset();
  if (audio_follows_ptp_) written.base.audio_interface_address.reset();
  return written;
}

void SystemConfig::interfacesSet(std::optional<bool> ptpLeftOpen, std::optional<bool> audioFollowsPtp) {
  if (ptpLeftOpen) ptp_left_open_ = *ptpLeftOpen;
  if (audioFollowsPtp) audio_follows_ptp_ = *audioFollowsPtp;
  if (audio_follows_ptp_) data.base.audio_interface_address = data.base.ptp_interface_address;
}

std::optional<std::filesystem::path> SystemConfig::iniFile() const {
  if (!file_) return std::nullopt;
  return std::filesystem::path(file_->path());
}

void SystemConfig::setLogLevelOverride(std::optional<log::LogSeverity> level) {
  overrideLevel() = level;
}

std::optional<log::LogSeverity> SystemConfig::logLevelOverride() { return overrideLevel(); }

void SystemConfig::applyLogLevel() const {
  const auto& override = overrideLevel();
  const log::LogSeverity level = override ? *override : data.base.log_level;
  if (override) {
    LOG(INFO) << "log_level: " << logLevelText(level) << " (from the command line; the setting is "
              << logLevelText(data.base.log_level) << ")";
  } else {
    LOG(INFO) << "log_level: " << logLevelText(level);
  }
  log::SetMinLogLevel(level);
  log::SetStderrThreshold(level);
}

bool SystemConfig::hasUsableTlsCertificates() const {
  const auto& tls = data.certificates.tls;
  if (!tls) return false;
  const bool certificate = isReadableFile(tls->certificate_file);
  if (!certificate)
    LOG(ERROR) << "TLS: certificate_file '" << tls->certificate_file.string()
               << "' is not a readable file, so TLS is disabled";
  const bool key = isReadableFile(tls->private_key_file);
  if (!key)
    LOG(ERROR) << "TLS: private_key_file '" << tls->private_key_file.string()
               << "' is not a readable file, so TLS is disabled";
  return certificate && key;
}

std::vector<std::string> SystemConfig::interfaceProblems() const {
  std::vector<std::string> problems;
  auto check = [&](std::string_view key, const std::optional<InterfaceAddress>& address) {
    if (!address) return;
    std::string problem = ServiceUtils::interfaceAddressError(key, address->text());
    if (!problem.empty()) problems.push_back(std::move(problem));
  };
  check("ptp_interface_address", data.base.ptp_interface_address);
  check("audio_interface_address", data.base.audio_interface_address);
  return problems;
}

std::vector<config::KeyId> SystemConfig::movedOutKeys(const SystemConfigEnvironment& environment) {
  std::vector<config::KeyId> keys;
  if (somethingAt(environment.webPanelFile))
    for (const auto& k : SystemConfigSchema::webPanelKeys()) keys.push_back(k);
  if (somethingAt(environment.intrameshFile))
    for (const auto& k : SystemConfigSchema::intrameshKeys()) keys.push_back(k);
  return keys;
}

bool isReadableFile(const std::filesystem::path& path) {
  if (path.empty()) return false;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::status(path, ec)) || ec) return false;
  std::ifstream in(path, std::ios::binary);
  return static_cast<bool>(in);
}

std::string interfaceIpv4Text(const std::optional<InterfaceAddress>& address) {
  if (!address) return {};
  if (address->resolved()) return address->resolved()->toString();
  return address->text();
}

std::string logLevelText(log::LogSeverity level) {
  return std::string(">=") + log::SeverityName(level);
}

}  // namespace orvex
