#include "config/WebPanelConfig.h"

#include <system_error>

#include "logging/Log.h"

namespace orvex {
namespace {

using config::kAllocationFailed;

using config::fileIsAbsent;

// Takes the browser panel keys out of the engine settings file into the record;
// true when any of them was there. `engineUnreadable` tells an engine settings
// file that is there but cannot be read, so whether it holds any is unknown.
bool migrateFromEngineFile(const std::filesystem::path& engineFile,
                           const std::filesystem::path& path, WebPanelConfigData& record,
                           bool& engineUnreadable) {
  auto engine = config::readIniFile(engineFile);
  engineUnreadable = !engine && engine.error() == config::ReadError::Unreadable;
  if (!engine) return false;
  const ini::IniDocument& doc = engine->document;
  const config::KeyId webPort{"system_config", "web_port"};
  const config::KeyId udpPort{"system_config", "webrtc_udp_port"};
  const config::KeyId advertised{"webrtc", "advertised_addresses"};
  const config::KeyId advertiseLocal{"webrtc", "advertise_local_addresses"};
  const config::KeyId stun{"webrtc", "stun_servers"};
  bool any = false;
  for (const auto& k : {webPort, udpPort, advertised, advertiseLocal, stun})
    any |= doc.Find(k.section, k.key) != nullptr;
  if (!any) return false;

  config::ParseReport report;
  config::DocumentReader in(doc, report);
  in.readInteger(webPort, 1, 65535, record.web_port);
  in.readInteger(udpPort, 1, 65535, record.webrtc_udp_port);
  in.readText(advertised, record.advertised_addresses);
  in.readBool(advertiseLocal, record.advertise_local_addresses);
  in.readParsed(stun, &parseStunServerList, record.stun_servers);
  const auto udpText = doc.value(udpPort.section, udpPort.key);
  if (!udpText || udpText->empty()) record.webrtc_udp_port = record.web_port;
  for (const auto& [key, error] : report.problems)
    LOG(WARNING) << WebPanelConfigSchema::kName << ": " << config::keyName(key) << " in " << engineFile.string() << " "
                 << describe(error) << ", so using the default";
  LOG(INFO) << WebPanelConfigSchema::kName << ": moving the browser panel settings from " << engineFile.string()
            << " to " << path.string();
  return true;
}

}  // namespace

WebPanelConfig::WebPanelConfig(WebPanelConfigData data,
                               std::optional<config::IniFile<WebPanelConfigSchema>> file)
    : data(std::move(data)), file_(std::move(file)) {}

std::expected<WebPanelConfig::Loaded, std::string> WebPanelConfig::loadFromFile(
    const std::filesystem::path& path, const std::filesystem::path& engineFile) {
  const WebPanelConfigData defaults = WebPanelConfigData::defaults();
  WebPanelConfigData record = defaults;
  const std::string pathText = path.string();
  bool migrated = false;
  bool engineUnreadable = false;
  if (fileIsAbsent(path)) migrated = migrateFromEngineFile(engineFile, path, record, engineUnreadable);
  // Created now, the file would hold the defaults for good: the browser panel
  // settings an engine settings file of an older version holds are moved only
  // into a file that is not there yet, so they would be lost once it can be
  // read again. The engine runs on the defaults meanwhile and creates nothing.
  if (engineUnreadable) {
    config::logNotCreatedWhileUnreadable(WebPanelConfigSchema::kName, pathText, engineFile.string());
    WebPanelConfig unbound(std::move(record), std::nullopt);
    unbound.unstorable_ = true;
    auto cell = Cell::init(std::move(unbound));
    if (!cell) return std::unexpected(kAllocationFailed);
    return Loaded{std::move(*cell), false};
  }

  auto parsed = config::IniFile<WebPanelConfigSchema>::read(pathText, record);
  std::optional<config::IniFile<WebPanelConfigSchema>> file;
  if (!parsed && parsed.error() == config::ReadError::Unreadable) {
    config::logReadFailedUsingDefaults(WebPanelConfigSchema::kName, pathText);
    config::reportUnreadable(pathText, true);
    WebPanelConfig unbound(std::move(record), std::nullopt);
    unbound.unstorable_ = true;
    auto cell = Cell::init(std::move(unbound));
    if (!cell) return std::unexpected(kAllocationFailed);
    return Loaded{std::move(*cell), false};
  }
  config::reportUnreadable(pathText, false);
  const bool created = !parsed;
  ini::IniDocument document;
  if (created) {
    config::logCreating(WebPanelConfigSchema::kName, pathText);
  } else {
    record = parsed->data;
    document = parsed->file.document;
    config::logTextProblems(WebPanelConfigSchema::kName, pathText, parsed->file,
                            WebPanelConfigSchema::keyValues(defaults));
    config::logInvalid(WebPanelConfigSchema::kName, document, parsed->report, WebPanelConfigSchema::keyValues(defaults));
  }
  // The WebRTC port follows the HTTPS port unless it is given.
  if (!migrated) WebPanelConfigSchema::followHttpsPort(document, record);
  file.emplace(pathText, record);
  if (!file->save(record)) {
    config::logSaveAfterLoadFailed(WebPanelConfigSchema::kName, pathText, created);
    if (created) file.reset();
  }
  config::logValues(WebPanelConfigSchema::kName, WebPanelConfigSchema::keyValues(record));
  const bool bound = file.has_value();
  WebPanelConfig loaded(std::move(record), std::move(file));
  loaded.unstorable_ = !bound;
  auto cell = Cell::init(std::move(loaded));
  if (!cell) return std::unexpected(kAllocationFailed);
  return Loaded{std::move(*cell), migrated && bound};
}

std::expected<WebPanelConfig::Cell, std::string> WebPanelConfig::inMemory(WebPanelConfigData data) {
  auto cell = Cell::init(WebPanelConfig(std::move(data), std::nullopt));
  if (!cell) return std::unexpected(kAllocationFailed);
  return std::move(*cell);
}

bool WebPanelConfig::save() {
  if (!file_) return !unstorable_;
  // A file without its own webrtc_udp_port gives the next start the HTTPS
  // port as the WebRTC port. Judged against that, a WebRTC port that no longer
  // follows (the HTTPS port moved alone) is a change and is written, so the
  // port the engine runs with is the one it starts with. That holds only
  // while the file gives the WebRTC port last read or written: a line taken
  // out by hand since (or an HTTPS port edited by hand while the line was
  // out) is a hand edit, which stands until the engine changes the port.
  if (auto disk = config::readIniFile(file_->path())) {
    const auto udp = disk->document.value("web_panel", "webrtc_udp_port");
    config::ParseReport unused;
    const std::uint16_t givenOnDisk =
        WebPanelConfigSchema::parseDocument(disk->document, file_->baseline(), unused).web_port;
    if ((!udp || udp->empty()) && givenOnDisk == file_->baseline().webrtc_udp_port) {
      WebPanelConfigData followed = file_->baseline();
      followed.webrtc_udp_port = data.web_port;
      std::string path = file_->path();
      file_.emplace(std::move(path), std::move(followed));
    }
  }
  return file_->save(data);
}

}  // namespace orvex
