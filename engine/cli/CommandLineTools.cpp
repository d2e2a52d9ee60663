#include "cli/CommandLineTools.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <ostream>
#include <string>
#include <vector>

#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio_devices/DeviceList.h"
#include "audio_devices/RtAudioBackend.h"
#include "auth/CertificateStore.h"
#include "cli/SettingsFileCheck.h"
#include "cli/TempFolder.h"
#include "common/UnixSocketTarget.h"
#include "config/AddressErrors.h"
#include "config/AudioProvider.h"
#include "config/ConfigValueParsers.h"
#include "config/EngineConfigs.h"
#include "config/IniConfig.h"
#include "system/StoredFile.h"
#include "config/SystemConfigData.h"
#include "logging/ApplyProblems.h"
#include "logging/Log.h"
#include "system.grpc.pb.h"
#include "system/OrvexCoreUtilities.h"

namespace orvex::cli {
namespace {

// Left-aligns the text in a column of the given width (never cutting it).
std::string Pad(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// How long one endpoint may take to answer.
constexpr std::chrono::seconds kHealthCheckDeadline{3};

bool IsRegularFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// TLS that accepts any server certificate: the check only asks whether the engine
// on this machine is up, sends no credentials and reads nothing secret.
std::shared_ptr<grpc::ChannelCredentials> UnverifiedTlsCredentials() {
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_verify_server_certs(false);
  options.set_check_call_host(false);
  options.set_certificate_verifier(
      std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  return grpc::experimental::TlsCredentials(options);
}

// GetServerInfo of the target with the credentials, within the deadline.
grpc::Status AskServerInfo(const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& credentials,
                           audio_worker::ServerInfo& info) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  const auto channel = grpc::CreateCustomChannel(target, credentials, args);
  const auto stub = audio_worker::SystemService::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kHealthCheckDeadline);
  return stub->GetServerInfo(&context, google::protobuf::Empty(), &info);
}

void DropGrpcLibraryLine(gpr_log_func_args* /*line*/) {}

// While it lives, the lines the gRPC library writes of its own are dropped.
class GrpcLibraryLinesOff {
 public:
  GrpcLibraryLinesOff() { gpr_set_log_function(&DropGrpcLibraryLine); }
  ~GrpcLibraryLinesOff() { gpr_set_log_function(nullptr); }
  GrpcLibraryLinesOff(const GrpcLibraryLinesOff&) = delete;
  GrpcLibraryLinesOff& operator=(const GrpcLibraryLinesOff&) = delete;
};

// "a", "a or b", "a, b or c".
std::string JoinWithOr(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += (i + 1 == texts.size()) ? " or " : ", ";
    out += texts[i];
  }
  return out;
}

// The settings files, in the order they are always handled.
constexpr const char* kSettingsFiles[] = {"audio_mixing_engine.ini", "web_panel.ini",
                                          "intramesh.ini"};

// What LoadSettings found in the data folder.
struct Settings {
  std::string folder;  // ends with a separator
  std::vector<std::string> found;
  std::vector<std::string> missing;
  std::vector<std::string> problems;
  // Problems loading reported past the collector's limit: counted, not listed.
  std::uint64_t more = 0;
  std::optional<orvex::EngineConfigs> configs;
  std::string error;
};

// Where a loading problem stands in the files: the setting it names
// ("[section] key ..."), or the TLS file it names ("Certificate_file '<path>' ...").
// The engine runs on a data folder as its owner (the service's user): a file
// that owner may not read is a problem even when this check, run as root,
// could copy it. Empty when the owner can read it (or is root); else the
// sentence, ending with what follows for the engine (consequence).
std::string UnreadableForTheFolderOwner(const std::string& folder, const std::filesystem::path& file,
                                        const std::string& consequence) {
  struct stat folder_status{};
  struct stat file_status{};
  if (::stat(folder.c_str(), &folder_status) != 0 || ::stat(file.c_str(), &file_status) != 0) return {};
  const uid_t owner = folder_status.st_uid;
  if (owner == 0) return {};
  std::string name = "uid " + std::to_string(owner);
  gid_t owner_group = folder_status.st_gid;
  std::vector<gid_t> groups;
  std::vector<char> buffer(16384);
  struct passwd entry{};
  struct passwd* found = nullptr;
  if (::getpwuid_r(owner, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    name = found->pw_name;
    owner_group = found->pw_gid;
    int count = 64;
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, owner_group, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(count));
      ::getgrouplist(found->pw_name, owner_group, groups.data(), &count);
    }
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  }
  if (groups.empty()) groups.push_back(owner_group);
  const mode_t mode = file_status.st_mode;
  bool readable = false;
  if (file_status.st_uid == owner) {
    readable = (mode & S_IRUSR) != 0;
  } else if (std::find(groups.begin(), groups.end(), file_status.st_gid) != groups.end()) {
    readable = (mode & S_IRGRP) != 0;
  } else {
    readable = (mode & S_IROTH) != 0;
  }
  if (readable) return {};
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  return file.string() + " can't be read by " + name + ", who owns the data folder and runs Orvex Core on it (mode " +
         octal + ", owner uid " + std::to_string(file_status.st_uid) + "), so " + consequence;
}

std::string WhereInFiles(const SettingsFileCheck& text, const std::string& message) {
  static const std::regex setting(R"(^\[([a-z0-9_]+)\] ([a-z0-9_]+) (value '([^']*)')?)");
  static const std::regex tls_file(R"(^(Certificate_file|Private_key_file) '([^']*)')");
  std::smatch found;
  if (std::regex_search(message, found, setting)) {
    // A value the message quotes picks the file among those with the section ("[certificates]").
    if (found[3].matched && found[4].str().empty()) return "";  // the key is not in the file
    return text.Where(found[1].str(), found[2].str(), found[4].str());
  }
  if (std::regex_search(message, found, tls_file)) {
    std::string key = found[1].str();
    key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
    return text.Where("certificates", key, found[2].str());
  }
  return "";
}

// Loads the data folder's settings from a private copy, so that loading (which
// may move keys, create folders or write files) leaves the installation as it is,
// and collects what loading complained about, with the copy's paths put right.
Settings LoadSettings() {
  Settings settings;
  settings.folder = OrvexCoreUtilities::orvexStorageFolder();
  if (settings.folder.empty()) {
    // Without a home folder the file names would be read relative to the working folder.
    settings.error = "the data folder isn't known (no home folder); give one with --data-dir";
    return settings;
  }
  TempFolder copy("orvex-cli-");
  if (!copy.ok()) {
    settings.error = "can't make a temporary folder: " + copy.error();
    return settings;
  }

  {
    std::error_code error;
    std::string folder = settings.folder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const auto status = std::filesystem::status(folder, error);
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
      settings.error = "the data folder " + settings.folder + " is not a folder";
      return settings;
    }
  }
  std::vector<std::string> file_problems;
  // Each kept generation's copy, with the path the start would read it at.
  std::vector<std::pair<std::string, std::string>> previous_names;
  for (const char* name : kSettingsFiles) {
    const std::filesystem::path source = OrvexCoreUtilities::pathInFolder(settings.folder, name);
    {
      // Whether the file is there at all could not be told (a data folder
      // this user may not enter): that is no reason to report the defaults.
      std::error_code looked;
      if (std::filesystem::status(source, looked).type() == std::filesystem::file_type::none) {
        settings.error = "can't read " + source.string() + ": " + looked.message();
        return settings;
      }
    }
    if (!IsRegularFile(source)) {
      std::error_code error;
      const auto status = std::filesystem::symlink_status(source, error);
      if (std::filesystem::exists(status) || std::filesystem::is_symlink(status)) {
        // Something the engine cannot read as settings: it would run on defaults
        // and never save them.
        file_problems.push_back(source.string() + " is not a regular file, so Orvex Core can't read "
                                "it and runs with default settings");
      } else {
        settings.missing.emplace_back(name);
      }
      continue;
    }
    std::error_code error;
    std::filesystem::copy_file(source, std::filesystem::path(copy.path()) / name,
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
      settings.error = "can't read " + source.string() + ": " + error.message();
      return settings;
    }
    // The start tells a file the disk cut short from an edited one by its
    // modification time and the record of the last save beside it: the copy
    // keeps both.
    {
      std::error_code timed;
      const auto modified = std::filesystem::last_write_time(source, timed);
      if (!timed) std::filesystem::last_write_time(std::filesystem::path(copy.path()) / name, modified, timed);
      const std::string record = StoredFile::checksumPath(orvex::config::linkTarget(source).string());
      if (IsRegularFile(record))
        std::filesystem::copy_file(record, StoredFile::checksumPath((std::filesystem::path(copy.path()) / name).string()),
                                   std::filesystem::copy_options::overwrite_existing, timed);
    }
    // The start reads an emptied file from the text its last save kept
    // beside it: the copy keeps that beside the copied file, so the load
    // below reads as the start does.
    std::filesystem::path previous = orvex::config::linkTarget(source);
    previous += ".prev";
    const std::filesystem::path previous_copy = std::filesystem::path(copy.path()) / (std::string(name) + ".prev");
    const auto previous_status = std::filesystem::symlink_status(previous, error);
    if (std::filesystem::exists(previous_status) || std::filesystem::is_symlink(previous_status)) {
      std::error_code copied;
      if (IsRegularFile(previous)) {
        std::filesystem::copy_file(previous, previous_copy, std::filesystem::copy_options::overwrite_existing,
                                   copied);
      }
      // Not a file that can be read: the start finds no settings in it, nor does the load.
      if (!IsRegularFile(previous) || copied) std::ofstream(previous_copy, std::ios::trunc);
      previous_names.emplace_back(previous_copy.string(), previous.string());
    }
    error.clear();
    settings.found.emplace_back(name);
    if (std::string unreadable =
            UnreadableForTheFolderOwner(settings.folder, source, "Orvex Core runs with default settings");
        !unreadable.empty())
      file_problems.push_back(std::move(unreadable));
  }

  // Lines that are no problem of the settings are left out before they are
  // kept or counted: the list's limit and its "And N more" are of problems.
  orvex::ApplyProblems collector(/*include_warnings=*/true, [](const std::string& message) {
    // Loading creates such folders in the copy.
    if (message.find("does not exist, creating it") != std::string::npos) return false;
    // The save after the load writes the copy, never the data folder: that
    // it kept the copy's damaged file aside (or could not) is nothing done
    // to the settings, whose damage the load reports in its own line. (The
    // collector has made the first letter a capital.)
    if (message.find("ept the damaged ") != std::string::npos ||
        message.find("ould not keep the damaged ") != std::string::npos)
      return false;
    // The save after the load repeats each refused value the load reported.
    return message.find("and leaves the file for it to be fixed") == std::string::npos;
  });
  // The warnings are the problems to list: they reach the collector even when
  // the tool logs only errors (the stderr threshold stays as it is).
  const orvex::log::LogSeverity quiet_level = orvex::log::MinLogLevel();
  if (quiet_level > orvex::log::LogSeverity::kWarning) {
    orvex::log::SetMinLogLevel(orvex::log::LogSeverity::kWarning);
  }
  auto configs = orvex::EngineConfigs::loadFromDirectory(copy.path());
  if (!configs) {
    settings.error = "the settings couldn't be loaded";
  } else {
    {
      auto system = configs->system.read();
      system->hasUsableTlsCertificates();  // only for its complaints about the files
    }
    settings.configs = std::move(*configs);
  }
  orvex::log::SetMinLogLevel(quiet_level);

  settings.problems = std::move(file_problems);

  const SettingsFileCheck text(settings.folder);
  for (const std::string& message : collector.messages()) {
    // A condition the load raises is listed with its title and detail, as the running engine shows it.
    static const std::regex raised(R"(^SystemEvent raised \[[^\]]*\] )");
    std::string named = std::regex_replace(message, raised, "");
    for (const auto& [copied, original] : previous_names) named = ReplaceAll(named, copied, original);
    std::string problem =
        ReplaceAll(ReplaceAll(named, copy.path() + "/", settings.folder), copy.path(), settings.folder) +
        WhereInFiles(text, message);
    // A file the load reads more than once (the engine's, which the other
    // two files' moves read too) says what is wrong with it each time.
    if (std::find(settings.problems.begin(), settings.problems.end(), problem) == settings.problems.end())
      settings.problems.push_back(std::move(problem));
  }
  settings.more = collector.dropped();
  // Certificate files that are there but that the folder's owner, who runs
  // the engine, can't read, or that make no pair: the engine serves no TLS
  // with them (its API's port stays shut or serves plaintext, the panel
  // serves only a page that says so), as the certificate store judges them.
  if (settings.configs) {
    std::vector<std::pair<std::string, orvex::TlsIdentity>> pairs;
    if (auto tls = settings.configs->system.read()->data.certificates.tls) pairs.emplace_back(kSettingsFiles[0], *tls);
    if (auto tls = settings.configs->webPanel.read()->data.certificates) pairs.emplace_back(kSettingsFiles[1], *tls);
    for (const auto& [file, tls] : pairs) {
      if (!IsRegularFile(tls.certificate_file) || !IsRegularFile(tls.private_key_file)) continue;  // said above
      bool unreadable = false;
      for (const std::filesystem::path& part : {tls.certificate_file, tls.private_key_file}) {
        std::string problem = UnreadableForTheFolderOwner(settings.folder, part, "Orvex Core serves no TLS with it");
        if (problem.empty()) continue;
        unreadable = true;
        // Both files name the pair when the panel serves the engine's own.
        if (std::find(settings.problems.begin(), settings.problems.end(), problem) == settings.problems.end())
          settings.problems.push_back(std::move(problem));
      }
      if (unreadable) continue;
      const std::string problem = orvex::CertificateStore::PairProblem(
          {tls.certificate_file.string(), tls.private_key_file.string(), std::string()});
      if (problem.empty()) continue;
      // The file names the data folder's own files relative to it.
      std::string where = text.Where("certificates", "certificate_file", tls.certificate_file.string());
      if (where.empty())
        where = text.Where("certificates", "certificate_file", orvex::dataFolderPathText(tls.certificate_file));
      settings.problems.push_back("[certificates] certificate_file and private_key_file of " + file +
                                  " make no TLS pair, so Orvex Core serves no TLS with them: " + problem + where);
    }
  }
  for (std::string& problem : text.Problems()) settings.problems.push_back(std::move(problem));
  return settings;
}

}  // namespace

std::string Join(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out;
}

std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
  if (what.empty()) return text;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
  return text;
}

std::string FormatUptime(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds >= 86400) {
    return std::to_string(seconds / 86400) + " d " + std::to_string(seconds % 86400 / 3600) + " h";
  }
  if (seconds >= 3600) {
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
  }
  return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
}

void QuietLogging(const Parsed& parsed) {
  orvex::log::InitializeLog();
  const auto level = parsed.log_level.value_or(orvex::log::LogSeverity::kError);
  orvex::log::SetMinLogLevel(level);
  orvex::log::SetStderrThreshold(level);
}

int CheckConfig(std::ostream& out, std::ostream& err) {
  const Settings settings = LoadSettings();
  out << "Settings in " << settings.folder << "\n";
  if (!settings.found.empty()) out << "  Found: " << Join(settings.found) << "\n";
  if (!settings.missing.empty()) {
    out << "  Not there, so defaults apply: " << Join(settings.missing) << "\n";
  }
  if (!settings.error.empty()) {
    err << "Couldn't check the settings: " << settings.error << "\n";
    return 1;
  }
  std::vector<std::string> problems = settings.problems;
  if (settings.configs && !settings.configs->safeModeReason.empty()) {
    problems.push_back("Orvex Core would start in safe mode: " + settings.configs->safeModeReason);
  }
  if (settings.configs) {
    // As the running engine's "grpc_auth/no_tls" alarm: TLS needs both files readable.
    orvex::SystemConfigData data;
    {
      auto system = settings.configs->system.read();
      data = system->data;
    }
    const auto& tls = data.certificates.tls;
    const bool has_tls = tls && IsRegularFile(tls->certificate_file) && IsRegularFile(tls->private_key_file);
    // As the listeners judge it when they start: an address whose zone's
    // interface is not there is not listened on.
    const auto unlistenable = [&problems](const char* where, const orvex::IpAddr& setting, const char* server) {
      const auto bind = setting.withZoneLookedUp();
      if (bind) return;
      problems.push_back(std::string(where) + " '" + setting.toSettingText() + "' " +
                         std::string(orvex::describeIpAddrErr(bind.error())) + ", so " + server +
                         " would not listen until it is");
    };
    unlistenable("[system_config] rpc_bind_address", data.base.rpc_bind_address, "the API's TCP port");
    unlistenable("[web_panel] bind_address", settings.configs->webPanel.read()->data.bind_address,
                 "the browser panel");
    if (data.grpc_auth_mode == orvex::AuthMode::Required && !has_tls) {
      problems.push_back(
          "[grpc_auth] mode = required, but gRPC has no TLS, so API keys would cross the network in cleartext: "
          "set [certificates] certificate_file and private_key_file to a readable certificate and key");
    }
  }
  if (problems.empty()) {
    out << "\nNo problems found.\n";
    return 0;
  }
  // The list holds the collector's limit of problems, whichever of the
  // checks found them (a file of many unknown names lists its first ones),
  // and one last entry counts the rest.
  const std::uint64_t count = problems.size() + settings.more;
  const std::size_t listed = std::min(problems.size(), orvex::ApplyProblems::kLimit);
  out << "\n" << count << (count == 1 ? " problem:" : " problems:") << "\n";
  for (std::size_t i = 0; i < listed; ++i) out << "  - " << problems[i] << "\n";
  if (count > listed) out << "  - And " << (count - listed) << " more\n";
  return 1;
}

int HealthCheck(std::ostream& out, std::ostream& err) {
  const Settings settings = LoadSettings();
  if (!settings.configs) {
    err << "Couldn't read the settings in " << settings.folder
        << ", so the core's port isn't known.\n";
    return 1;
  }
  orvex::SystemConfigData data;
  {
    auto system = settings.configs->system.read();
    data = system->data;
  }
  return HealthCheck(out, err, HealthCheckEndpoints(settings.folder, data));
}

std::vector<Endpoint> HealthCheckEndpoints(const std::string& folder,
                                           const orvex::SystemConfigData& settings) {
  std::vector<Endpoint> endpoints;
  const std::string socket_path = OrvexCoreUtilities::pathInFolder(folder, "grpc.sock");
  std::error_code error;
  if (settings.local_socket && std::filesystem::exists(socket_path, error)) {
    endpoints.push_back({orvex::UnixSocketTarget::Of(socket_path), grpc::InsecureChannelCredentials(), nullptr});
  }
  const auto& tls = settings.certificates.tls;
  const bool use_tls =
      tls && IsRegularFile(tls->certificate_file) && IsRegularFile(tls->private_key_file);
  const std::string port = std::to_string(settings.base.rpc_port);
  // A port bound to one address (rpc_bind_address) is served there only;
  // every address (the unspecified one) includes loopback.
  std::vector<std::string> hosts{"127.0.0.1", "[::1]"};
  if (!settings.base.rpc_bind_address.isUnspecified()) hosts = {settings.base.rpc_bind_address.toUriHost()};
  // Whether the port serves TLS is the engine's judgement of the files, made
  // as the engine's user and at its start (a file it could not read, one
  // that holds no certificate, a damaged store version all leave it
  // plaintext; files replaced since leave it as it started). The files only
  // say which kind to ask with first: a port that does not speak that kind
  // refuses the handshake at once, and the other kind is asked next.
  for (const std::string& host : hosts) {
    auto tls_credentials = UnverifiedTlsCredentials();
    auto plain_credentials = grpc::InsecureChannelCredentials();
    endpoints.push_back({host + ":" + port, use_tls ? tls_credentials : plain_credentials,
                         use_tls ? plain_credentials : tls_credentials});
  }
  return endpoints;
}

int HealthCheck(std::ostream& out, std::ostream& err, const std::vector<Endpoint>& endpoints) {
  std::vector<std::string> tried;
  std::string remembered_error;
  // A handshake of the kind a port does not speak is part of the check, not
  // a problem of the tool: gRPC's own lines about it stay out of its output.
  const GrpcLibraryLinesOff quiet;
  for (const Endpoint& endpoint : endpoints) {
    tried.push_back(endpoint.target);
    audio_worker::ServerInfo info;
    grpc::Status status = AskServerInfo(endpoint.target, endpoint.credentials, info);
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE && endpoint.other_credentials) {
      status = AskServerInfo(endpoint.target, endpoint.other_credentials, info);
    }
    if (status.ok()) {
      out << "Orvex Core " << info.semver() << " is running at " << endpoint.target;
      if (!info.startup_error().empty()) {
        out << ", but in safe mode: " << info.startup_error() << "\n";
        return 1;
      }
      out << ", up " << FormatUptime(info.uptime_seconds()) << ".\n";
      return 0;
    }
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
        status.error_code() == grpc::StatusCode::UNAVAILABLE) {
      continue;
    }
    remembered_error = endpoint.target + " answered with an error: " + status.error_message();
  }
  if (!remembered_error.empty()) {
    err << remembered_error << "\n";
  } else {
    err << "No Orvex Core is answering at " << JoinWithOr(tried) << ".\n";
  }
  return 1;
}

int ListInterfaces(std::ostream& out) { return ListInterfaces(out, &orvex::ListLocalInterfaces); }

int ListInterfaces(std::ostream& out, const InterfaceSource& source) {
  const std::vector<orvex::LocalInterface> interfaces = source();
  if (interfaces.empty()) {
    out << "No network interfaces with an address are up.\n";
    return 1;
  }
  bool first = true;
  for (const orvex::LocalInterface& interface : interfaces) {
    if (!first) out << "\n";
    first = false;
    out << interface.name;
    if (interface.index != 0) out << " (index " << interface.index << ")";
    out << "\n";

    // The gateway column starts three spaces after the widest "address/prefix".
    size_t width = 0;
    for (const auto* family : {&interface.ipv4, &interface.ipv6}) {
      for (const orvex::LocalAddress& entry : *family) {
        width = std::max(width, entry.address.size() + 1 +
                                    std::to_string(entry.prefix_length).size());
      }
    }
    const auto print_family = [&](const std::vector<orvex::LocalAddress>& family,
                                  const std::string& gateway) {
      for (size_t i = 0; i < family.size(); ++i) {
        std::string text = family[i].address;
        if (family[i].prefix_length != 0) text += "/" + std::to_string(family[i].prefix_length);
        out << "  " << text;
        if (i == 0 && !gateway.empty()) {
          out << std::string(width - text.size() + 3, ' ') << "gateway " << gateway;
        }
        out << "\n";
      }
    };
    print_family(interface.ipv4, interface.ipv4_gateway);
    print_family(interface.ipv6, interface.ipv6_gateway);
  }
  return 0;
}

int ListAudioDevices(std::ostream& out, std::ostream& err) {
  return ListAudioDevices(out, err, &orvex::audio_devices::CreateRtAudio);
}

int ListAudioDevices(std::ostream& out, std::ostream& err,
                     const orvex::audio_devices::AudioBackendFactory& open_backend) {
  namespace ad = orvex::audio_devices;
  std::string provider;
  if (const Settings settings = LoadSettings(); settings.configs) {
    auto system = settings.configs->system.read();
    const auto value = static_cast<unsigned>(system->data.base.audio_provider);
    if (value <= static_cast<unsigned>(orvex::AudioProvider::WINDOWS_WASAPI)) {
      provider = std::string(orvex::audioProviderName(system->data.base.audio_provider));
    }
  }
  out << "Audio provider: " << (provider.empty() ? "the default for this platform" : provider)
      << "\n";

  auto backend = open_backend(provider);
  if (!backend) {
    err << "Couldn't open the audio provider: " << backend.error() << "\n";
    return 1;
  }
  // A provider this system's audio library lacks is replaced by its default
  // back end, as the engine's device streams replace it: the devices listed
  // are that back end's, and the list says so rather than pass them off as
  // the configured provider's.
  if (const std::string opened = (*backend)->providerName(); !provider.empty() && opened != provider)
    out << "  " << provider << " is not available on this system, so the devices of " << opened
        << ", the default audio back end, are listed\n";
  // A listing the back end could not make (a sound server it cannot reach)
  // is no listing: it reaches only the back end's error callback.
  std::string listing_problem;
  (*backend)->setErrorCallback([&listing_problem](ad::BackendResult kind, const std::string& text) {
    if (kind != ad::BackendResult::kNoError && listing_problem.empty()) listing_problem = text;
  });
  std::vector<ad::DeviceDescriptor> devices = ad::Enumerate(**backend);
  if (ad::SupportsLoopback(**backend)) devices = ad::WithLoopbackInputs(std::move(devices));
  if (devices.empty() && !listing_problem.empty()) {
    err << "Couldn't list the audio devices: " << listing_problem << "\n";
    return 1;
  }
  if (devices.empty()) {
    out << "No audio devices found.\n";
    return 0;
  }

  size_t name_width = 4;
  for (const auto& device : devices) name_width = std::max(name_width, device.name.size());
  out << "\n  " << Pad("ID", 6) << Pad("In", 5) << Pad("Out", 5) << Pad("Name", name_width + 2)
      << "UID\n";
  for (const auto& device : devices) {
    out << "  " << Pad(std::to_string(device.number), 6)
        << Pad(std::to_string(device.inputChannels), 5)
        << Pad(std::to_string(device.outputChannels), 5) << Pad(device.name, name_width + 2)
        << (device.inputUniqueId.empty() ? device.outputUniqueId : device.inputUniqueId) << "\n";
  }
  return 0;
}

namespace {

int RunToolOf(const Parsed& parsed, std::ostream& out, std::ostream& err) {
  switch (parsed.action) {
    case Action::ListAudioDevices:
      return ListAudioDevices(out, err);
    case Action::CheckConfig:
      return CheckConfig(out, err);
    case Action::HealthCheck:
      return HealthCheck(out, err);
    case Action::ListInterfaces:
      return ListInterfaces(out);
    default:
      return 2;
  }
}

}  // namespace

int RunTool(const Parsed& parsed, std::ostream& out, std::ostream& err) {
  if (!IsTool(parsed.action)) return 2;
  // A reader that leaves early ("| head") must not kill a tool while it
  // holds its private copy of the settings: the write fails instead, and the
  // tool removes the copy and returns.
  std::signal(SIGPIPE, SIG_IGN);
  QuietLogging(parsed);
  // The launcher, the service unit and the container all start the engine
  // with its data folder as working folder, so a relative file name in its
  // settings (a certificate, a key, the log file) names a file of the data
  // folder. The tools judge those files from there too, wherever they are run
  // from: else a TLS port would be asked without TLS and the files reported
  // missing. The caller's working folder is given back afterwards.
  const std::string folder = OrvexCoreUtilities::orvexStorageFolder();
  const int caller_folder = folder.empty() ? -1 : ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool moved = caller_folder >= 0 && ::chdir(folder.c_str()) == 0;
  const int code = RunToolOf(parsed, out, err);
  if (moved) (void)::fchdir(caller_folder);
  if (caller_folder >= 0) ::close(caller_folder);
  return code;
}

}  // namespace orvex::cli
