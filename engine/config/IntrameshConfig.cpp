#include "config/IntrameshConfig.h"

#include <random>
#include <system_error>

#include "config/ConfigValueError.h"
#include "config/HostText.h"
#include "config/IniDocument.h"
#include "logging/Log.h"

namespace orvex {
namespace {

using config::kAllocationFailed;
constexpr config::KeyId kServerIdKey{IntrameshConfigSchema::kSection, "raft_server_id"};
constexpr config::KeyId kEndpointKey{IntrameshConfigSchema::kSection, "raft_endpoint"};

using config::fileIsAbsent;

std::int32_t drawServerId() {
  std::random_device device("/dev/urandom");
  std::mt19937 generator(device());
  std::uniform_int_distribution<std::int32_t> draw(1, 2147483647);
  return draw(generator);
}

// Takes the mesh keys out of the engine settings file; true when any was there.
// `engineUnreadable` tells an engine settings file that is there but cannot be
// read, so whether it holds any is unknown.
bool migrateFromEngineFile(const std::filesystem::path& engineFile,
                           const std::filesystem::path& path, IntrameshConfigData& record,
                           std::optional<std::uint16_t>& migratedPort, bool& engineUnreadable) {
  auto engine = config::readIniFile(engineFile);
  engineUnreadable = !engine && engine.error() == config::ReadError::Unreadable;
  if (!engine) return false;
  const ini::IniDocument& doc = engine->document;
  const config::KeyId endpoint{"system_config", "raft_endpoint"};
  const config::KeyId serverId{"system_config", "raft_server_id"};
  const config::KeyId port{"system_config", "raft_port"};
  const config::KeyId deviceName{"system_config", "intermesh_device_name"};
  bool any = false;
  for (const auto& k : {endpoint, serverId, port, deviceName})
    any |= doc.Find(k.section, k.key) != nullptr;
  if (!any) return false;

  config::ParseReport report;
  config::DocumentReader in(doc, report);
  const auto endpointText = doc.value(endpoint.section, endpoint.key);
  if (endpointText && IntrameshConfigSchema::portOnly(*endpointText))
    migratedPort = IntrameshConfigSchema::portOnly(*endpointText);
  else
    in.readParsed(endpoint, &parseEndpoint, record.raft_endpoint);
  in.readInteger(serverId, 1, 2147483647, record.raft_server_id);
  std::optional<std::uint16_t> raftPort;
  in.readInteger(port, 1, 65535, raftPort);
  if (!migratedPort) migratedPort = raftPort;
  in.readText(deviceName, record.device_name);
  for (const auto& [key, error] : report.problems)
    LOG(WARNING) << IntrameshConfigSchema::kName << ": " << config::keyName(key) << " in " << engineFile.string() << " "
                 << describe(error) << ", so it is not moved";
  LOG(INFO) << IntrameshConfigSchema::kName << ": moving the raft settings from " << engineFile.string() << " to "
            << path.string();
  return true;
}

}  // namespace

IntrameshConfig::IntrameshConfig(IntrameshConfigData data,
                                 std::optional<config::IniFile<IntrameshConfigSchema>> file,
                                 std::filesystem::path raftDirectory)
    : data(std::move(data)), raftDirectory(std::move(raftDirectory)), file_(std::move(file)) {}

std::expected<IntrameshConfig::Loaded, std::string> IntrameshConfig::loadFromFile(
    const std::filesystem::path& path, const std::filesystem::path& engineFile,
    const std::string& defaultHost, bool hostForThisRun) {
  const IntrameshConfigData defaults = IntrameshConfigData::defaults();
  IntrameshConfigData record = defaults;
  std::optional<std::uint16_t> migratedPort;
  const std::string pathText = path.string();
  bool migrated = false;
  bool engineUnreadable = false;
  if (fileIsAbsent(path)) migrated = migrateFromEngineFile(engineFile, path, record, migratedPort, engineUnreadable);

  auto parsed = config::IniFile<IntrameshConfigSchema>::read(pathText, record);
  // Created now, the file would hold a newly drawn server id for good: the mesh
  // settings an engine settings file of an older version holds (this engine's
  // server id among them) are moved only into a file that is not there yet, so
  // the engine would take another identity in the mesh once it can be read
  // again. It runs as with a mesh settings file that cannot be read meanwhile.
  const bool unreadable = engineUnreadable || (!parsed && parsed.error() == config::ReadError::Unreadable);
  const bool created = !parsed && !unreadable;
  if (!engineUnreadable) config::reportUnreadable(pathText, unreadable);
  ini::IniDocument document;
  // The file holds a server id that cannot be used now: drawing a new one would
  // silently give this engine another identity in the mesh.
  bool keepStoredId = false;
  // Nor an endpoint, the other half of that identity: one derived in place
  // of a stored one that cannot be read would make a core alone a new, empty
  // cluster, its saved mesh state cleared, and refuse a member its start.
  bool keepStoredEndpoint = false;
  if (engineUnreadable) {
    config::logNotCreatedWhileUnreadable(IntrameshConfigSchema::kName, pathText, engineFile.string());
    keepStoredId = true;
  } else if (unreadable) {
    config::logReadFailedUsingDefaults(IntrameshConfigSchema::kName, pathText);
    keepStoredId = true;
  } else if (created) {
    config::logCreating(IntrameshConfigSchema::kName, pathText);
  } else {
    record = parsed->data;
    document = parsed->file.document;
    config::logTextProblems(IntrameshConfigSchema::kName, pathText, parsed->file,
                            IntrameshConfigSchema::keyValues(defaults));
    config::logInvalid(IntrameshConfigSchema::kName, document, parsed->report, IntrameshConfigSchema::keyValues(defaults));
    keepStoredId = parsed->report.problems.contains(kServerIdKey);
    keepStoredEndpoint = parsed->report.problems.contains(kEndpointKey);
  }
  IntrameshConfigData baseline = record;
  std::string thisRunHost;
  if (record.device_name.size() > kDeviceNameMaxBytes)
    LOG(WARNING) << IntrameshConfigSchema::kName << ": device_name in " << pathText << " is "
                 << record.device_name.size() << " bytes long, longer than the " << kDeviceNameMaxBytes
                 << " a new name may have; this engine keeps going by it until another is set";

  std::uint16_t port = kDefaultRaftPort;
  if (migratedPort) {
    port = *migratedPort;
  } else if (auto text = document.value(IntrameshConfigSchema::kSection, "raft_endpoint")) {
    if (auto given = IntrameshConfigSchema::portOnly(*text)) port = *given;
  }
  if (!record.raft_endpoint && keepStoredEndpoint) {
    LOG(ERROR) << IntrameshConfigSchema::kName << ": " << pathText
               << " holds a raft_endpoint that cannot be read, so none is derived: that would give this engine "
                  "another identity in the mesh (a core alone a new cluster, its saved mesh state cleared). The mesh "
                  "node has no Raft endpoint until the file is fixed or one is set.";
  } else if (!record.raft_endpoint) {
    auto derived = Endpoint::parse(formatHostPort(defaultHost, port));
    if (derived) {
      record.raft_endpoint = *derived;
      if (hostForThisRun) {
        thisRunHost = derived->host();
        LOG(WARNING) << IntrameshConfigSchema::kName << ": raft_endpoint is not set, using " << derived->toString()
                     << " for this run only: " << defaultHost
                     << " is the address chosen while this host has no routable address yet, so " << pathText
                     << " keeps the port alone and each start derives the endpoint again until raft_endpoint is set";
      } else {
        LOG(INFO) << IntrameshConfigSchema::kName << ": raft_endpoint is not set, using " << derived->toString();
      }
    } else {
      LOG(WARNING) << IntrameshConfigSchema::kName << ": raft_endpoint is not set, and the host '" << defaultHost << "' "
                   << describeEndpointErr(derived.error())
                   << ", so raft is disabled until it is set";
    }
  }
  if (!record.raft_server_id) {
    if (engineUnreadable) {
      LOG(ERROR) << IntrameshConfigSchema::kName << ": no raft_server_id is drawn while " << engineFile.string()
                 << " cannot be read, as it may hold this engine's. The mesh node has no server id until it can be "
                    "read.";
    } else if (keepStoredId) {
      LOG(ERROR) << IntrameshConfigSchema::kName << ": " << pathText
                 << " holds a raft_server_id that cannot be read, so no new one is drawn: that "
                    "would give this engine another identity in the mesh. The mesh node has no "
                    "server id until the file is fixed.";
    } else {
      record.raft_server_id = drawServerId();
      LOG(INFO) << IntrameshConfigSchema::kName << ": generated raft_server_id=" << *record.raft_server_id;
    }
  }

  IntrameshConfig loaded(std::move(record), std::nullopt, path.parent_path() / "raft");
  loaded.host_for_this_run_ = std::move(thisRunHost);
  if (!unreadable) {
    // The file's own text for an endpoint derived for this run only is the
    // port alone, as the file holds it or a new file gets it: no change.
    if (!loaded.host_for_this_run_.empty()) baseline.raft_endpoint = loaded.asWritten(loaded.data).raft_endpoint;
    loaded.file_.emplace(pathText, baseline);
    if (!loaded.file_->save(loaded.asWritten(loaded.data))) {
      config::logSaveAfterLoadFailed(IntrameshConfigSchema::kName, pathText, created);
      if (created) loaded.file_.reset();
    }
    config::logValues(IntrameshConfigSchema::kName, IntrameshConfigSchema::keyValues(loaded.data));
  }
  const bool bound = loaded.file_.has_value();
  loaded.unstorable_ = !bound;
  auto cell = Cell::init(std::move(loaded));
  if (!cell) return std::unexpected(kAllocationFailed);
  return Loaded{std::move(*cell), migrated && bound};
}

std::expected<IntrameshConfig::Cell, std::string> IntrameshConfig::inMemory(
    IntrameshConfigData data, std::filesystem::path raftDirectory) {
  auto cell = Cell::init(IntrameshConfig(std::move(data), std::nullopt, std::move(raftDirectory)));
  if (!cell) return std::unexpected(kAllocationFailed);
  return std::move(*cell);
}

std::string IntrameshConfig::DeviceNameProblem(const std::string& name) {
  if (name.size() > kDeviceNameMaxBytes)
    return "device_name is " + std::to_string(name.size()) + " bytes long, longer than the " +
           std::to_string(kDeviceNameMaxBytes) + " a device name may have";
  if (ini::IniDocument::Keeps(name)) return {};
  return "device_name '" + name + "' " + std::string(describe(ConfigValueError::NotKeptInFile));
}

IntrameshConfigData IntrameshConfig::asWritten(const IntrameshConfigData& record) const {
  IntrameshConfigData written = record;
  if (!host_for_this_run_.empty() && written.raft_endpoint && written.raft_endpoint->host() == host_for_this_run_)
    written.raft_endpoint = Endpoint(std::string(), written.raft_endpoint->port());
  return written;
}

bool IntrameshConfig::save() {
  if (!file_) return !unstorable_;
  // An endpoint set on another host since is the file's from then on.
  if (data.raft_endpoint && data.raft_endpoint->host() != host_for_this_run_) host_for_this_run_.clear();
  return file_->save(asWritten(data));
}

}  // namespace orvex
