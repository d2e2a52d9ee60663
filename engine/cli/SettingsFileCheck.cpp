#include "cli/SettingsFileCheck.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "config/ConfigValueParsers.h"
#include "config/EngineListeningPorts.h"
#include "config/IniConfig.h"
#include "config/IntrameshConfig.h"
#include "config/IntrameshConfigSchema.h"
#include "config/SystemConfigSchema.h"
#include "config/WebPanelConfigSchema.h"
#include "system/OrvexCoreUtilities.h"

namespace orvex::cli {
namespace {

constexpr std::string_view kEngineFile = "audio_mixing_engine.ini";
constexpr std::string_view kPanelFile = "web_panel.ini";
constexpr std::string_view kMeshFile = "intramesh.ini";
// Settings files above the size the loader reads are left to it: it refuses them.
constexpr std::uintmax_t kLargestChecked = config::kMaxSettingsFileBytes;

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// A value without the comment that follows it after whitespace, as the engine reads it.
std::string_view WithoutComment(std::string_view text) {
  for (std::size_t at = 1; at < text.size(); ++at) {
    if ((text[at] == ';' || text[at] == '#') && std::isspace(static_cast<unsigned char>(text[at - 1]))) {
      return Trim(text.substr(0, at));
    }
  }
  return Trim(text);
}

// The sections and keys the engine reads from one settings file, and their defaults.
struct Names {
  std::map<std::string, std::set<std::string>> keys;  // by section
  std::map<std::pair<std::string, std::string>, std::string> defaults;
};

void Add(Names& names, const config::KeyId& id) { names.keys[std::string(id.section)].insert(std::string(id.key)); }

void AddAll(Names& names, const std::vector<config::KeyValue>& values) {
  for (const config::KeyValue& kv : values) {
    Add(names, kv.key);
    names.defaults[{std::string(kv.key.section), std::string(kv.key.key)}] = kv.value;
    if (kv.fallback) Add(names, *kv.fallback);
  }
}

const Names& NamesOf(std::string_view file) {
  static const Names engine = [] {
    Names names;
    AddAll(names, SystemConfigSchema::keyValues(SystemConfigData{}));
    // Keys read once more and moved (or dropped) at the next save.
    for (const config::KeyId& id : SystemConfigSchema::obsoleteKeys()) Add(names, id);
    for (const config::KeyId& id : SystemConfigSchema::webPanelKeys()) Add(names, id);
    for (const config::KeyId& id : SystemConfigSchema::intrameshKeys()) Add(names, id);
    return names;
  }();
  static const Names panel = [] {
    Names names;
    AddAll(names, WebPanelConfigSchema::keyValues(WebPanelConfigData{}));
    return names;
  }();
  static const Names mesh = [] {
    Names names;
    AddAll(names, IntrameshConfigSchema::keyValues(IntrameshConfigData{}));
    return names;
  }();
  if (file == kPanelFile) return panel;
  if (file == kMeshFile) return mesh;
  return engine;
}

std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// ", did you mean "x"?" for the nearest name within two edits (or a transposition), else "".
std::string Suggestion(std::string_view name, const std::set<std::string>& known, std::string_view open,
                       std::string_view close) {
  std::optional<std::string> best;
  std::size_t best_distance = 3;
  for (const std::string& candidate : known) {
    const std::size_t distance = EditDistance(name, candidate);
    if (distance < best_distance) {
      best_distance = distance;
      best = candidate;
    }
  }
  if (!best) return "";
  return "; did you mean " + std::string(open) + *best + std::string(close) + "?";
}

}  // namespace

SettingsFileCheck::SettingsFileCheck(const std::string& folder) {
  settings_ = WithoutFiles();
  for (const std::string_view name : {kEngineFile, kPanelFile, kMeshFile}) {
    const std::filesystem::path path = OrvexCoreUtilities::pathInFolder(folder, std::string(name));
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) continue;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size > kLargestChecked) continue;
    // Read as the start reads it: a file found empty or damaged from its kept generation.
    const auto file = config::readIniFile(path);
    if (!file) continue;
    const bool previous = file->found == config::FileText::Found::EmptiedPreviousInUse ||
                          file->found == config::FileText::Found::DamagedPreviousInUse;
    Read(std::string(name), file->text, std::string(name) + (previous ? ".prev" : ""));
  }
}

SettingsFileCheck::SettingsFileCheck(const std::vector<std::pair<std::string, std::string>>& files) {
  settings_ = WithoutFiles();
  for (const auto& [name, text] : files) Read(name, text, name);
}

EngineSettings SettingsFileCheck::WithoutFiles() {
  EngineSettings settings;
  settings.system = SystemConfigData::defaults();
  settings.webPanel = WebPanelConfigData::defaults();
  settings.intramesh = IntrameshConfigData::defaults();
  // A start without intramesh.ini gives the Raft node the default port on this host's address.
  settings.intramesh.raft_endpoint = RaftPortOnly(IntrameshConfig::kDefaultRaftPort);
  return settings;
}

std::optional<orvex::Endpoint> SettingsFileCheck::RaftPortOnly(std::uint16_t port) {
  // Only the port is listened on here; the start puts this host's address before it.
  auto endpoint = orvex::Endpoint::parse("127.0.0.1:" + std::to_string(port));
  if (!endpoint) return std::nullopt;
  return *endpoint;
}

// The listeners' settings of one file, read by the schema the start reads it with.
void SettingsFileCheck::ListenersOf(const std::string& file, std::string_view text) {
  const ini::IniDocument document = ini::IniDocument::Parse(text);
  config::ParseReport report;
  if (file == kEngineFile) {
    settings_.system = SystemConfigSchema::parseDocument(document, SystemConfigData::defaults(), report);
  } else if (file == kPanelFile) {
    settings_.webPanel = WebPanelConfigSchema::parseDocument(document, WebPanelConfigData::defaults(), report);
    WebPanelConfigSchema::followHttpsPort(document, settings_.webPanel);
  } else if (file == kMeshFile) {
    settings_.intramesh = IntrameshConfigSchema::parseDocument(document, IntrameshConfigData::defaults(), report);
    if (!settings_.intramesh.raft_endpoint) {
      // Not set, or only ":port": the start gives it this host's address and that port.
      std::uint16_t port = IntrameshConfig::kDefaultRaftPort;
      if (const auto given = document.value(IntrameshConfigSchema::kSection, "raft_endpoint"))
        port = IntrameshConfigSchema::portOnly(*given).value_or(port);
      settings_.intramesh.raft_endpoint = RaftPortOnly(port);
    }
  }
}

// The engine's reading of the lines: "[section]" headers, "key = value" or
// "key: value", comments after ";" or "#", and indented lines that continue
// the key before them.
void SettingsFileCheck::Read(const std::string& file, std::string_view text, const std::string& shown) {
  if (text.find('\0') != std::string_view::npos) return;  // not UTF-8 text: the loader says so
  ListenersOf(file, text);
  std::string section;
  bool after_key = false;
  int number = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool indented = !line.empty() && std::isspace(static_cast<unsigned char>(line.front()));
    const std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#') continue;
    if (after_key && indented) continue;
    if (trimmed.front() == '[') {
      const std::size_t close = trimmed.find(']');
      if (close != std::string_view::npos) {
        section = Lower(Trim(trimmed.substr(1, close - 1)));
        headers_.push_back({file, number, section, shown});
        after_key = false;
      }
      continue;
    }
    const std::size_t separator = trimmed.find_first_of("=:");
    if (separator == std::string_view::npos) continue;  // not a setting: the loader lists the line
    after_key = true;
    lines_.push_back({file, number, section, Lower(Trim(trimmed.substr(0, separator))),
                      std::string(WithoutComment(trimmed.substr(separator + 1))), shown});
  }
}

std::vector<std::string> SettingsFileCheck::Problems() const {
  std::vector<std::string> problems;
  UnknownNames(problems);
  SharedPorts(problems);
  MissingPanelCertificates(problems);
  return problems;
}

std::string SettingsFileCheck::Where(std::string_view section, std::string_view key, std::string_view value) const {
  for (const SettingsLine& line : lines_) {
    if ((section.empty() || line.section == section) && line.key == key && (value.empty() || line.value == value)) {
      return " (" + line.shown + " line " + std::to_string(line.line) + ")";
    }
  }
  return "";
}

const SettingsLine* SettingsFileCheck::Find(std::string_view file, std::string_view section,
                                            std::string_view key) const {
  for (const SettingsLine& line : lines_) {
    if (line.file == file && line.section == section && line.key == key) return &line;
  }
  return nullptr;
}

void SettingsFileCheck::UnknownNames(std::vector<std::string>& problems) const {
  for (const Header& header : headers_) {
    const Names& names = NamesOf(header.file);
    if (names.keys.contains(header.section)) continue;
    std::set<std::string> sections;
    for (const auto& [name, keys] : names.keys) sections.insert(name);
    problems.push_back("[" + header.section + "] is not a section of " + header.file +
                       ", so Orvex Core ignores its settings" + Suggestion(header.section, sections, "[", "]") +
                       " (" + header.shown + " line " + std::to_string(header.line) + ")");
  }
  for (const SettingsLine& line : lines_) {
    const Names& names = NamesOf(line.file);
    const auto section = names.keys.find(line.section);
    if (section == names.keys.end()) continue;  // the section is listed
    if (section->second.contains(line.key)) continue;
    problems.push_back("[" + line.section + "] " + line.key + " is not a setting Orvex Core knows, so it is ignored" +
                       Suggestion(line.key, section->second, "", "") + " (" + line.shown + " line " +
                       std::to_string(line.line) + ")");
  }
}

// The servers' listening ports, as the engine lists them for every clash it
// judges (EngineListeningPorts): two on one port and transport cannot both listen.
void SettingsFileCheck::SharedPorts(std::vector<std::string>& problems) const {
  // Where each listener's setting stands in the files.
  struct Place {
    std::string_view file;
    std::string_view section;
  };
  static const std::map<std::string, Place, std::less<>> places = {
      {"rpc_port", {kEngineFile, "system_config"}},
      {"sip_port", {kEngineFile, "system_config"}},
      {"web_port", {kPanelFile, "web_panel"}},
      {"http_redirect_port", {kPanelFile, "web_panel"}},
      {"webrtc_udp_port", {kPanelFile, "web_panel"}},
      {"raft_endpoint", {kMeshFile, IntrameshConfigSchema::kSection}},
      {"nmos_port", {kEngineFile, "nmos"}},
      {"nmos_events_port", {kEngineFile, "nmos"}},
      {"nmos_controller_facade_port", {kEngineFile, "nmos"}},
  };
  struct Port {
    ListeningPort listener;
    std::string name;           // "[section] key"
    std::string file;           // the file whose default it is
    const SettingsLine* line;  // null: not set in a file (its default, or refused when read)
  };
  std::vector<Port> ports;
  for (const ListeningPort& listener : EngineListeningPorts(settings_)) {
    Port port{listener, listener.label, "", nullptr};
    if (const auto place = places.find(listener.key); place != places.end()) {
      port.name = "[" + std::string(place->second.section) + "] " + listener.key;
      port.file = place->second.file;
      const SettingsLine* line = Find(place->second.file, place->second.section, listener.key);
      // The port a line gives: the number, or the number after the last ":" of an endpoint.
      if (line) {
        const std::string_view value = line->value;
        const std::size_t colon = value.rfind(':');
        const auto number = parseInteger(colon == std::string_view::npos ? value : value.substr(colon + 1), 1, 65535);
        if (number && *number == listener.port) port.line = line;
      }
    }
    ports.push_back(std::move(port));
  }
  const auto where = [](const Port& port) {
    return port.line ? port.line->shown + " line " + std::to_string(port.line->line) : "the default of " + port.file;
  };
  const auto value = [](const Port& port) {
    return port.line && port.listener.key == "raft_endpoint" ? port.line->value : std::to_string(port.listener.port);
  };
  for (std::size_t i = 0; i < ports.size(); ++i) {
    for (std::size_t j = i + 1; j < ports.size(); ++j) {
      // The one the problem is told of is set in a file, the later one when both are.
      const Port& a = ports[j].line ? ports[i] : ports[j];
      const Port& b = ports[j].line ? ports[j] : ports[i];
      if (a.listener.port == 0 || a.listener.port != b.listener.port || a.listener.transport != b.listener.transport ||
          a.listener.key == b.listener.key || (!a.line && !b.line))
        continue;
      const bool tcp = a.listener.transport == ListeningPort::Transport::kTcp;
      problems.push_back(b.name + " = " + value(b) + " is also the port of " + a.name + " (" + where(a) +
                         "): two servers cannot listen on one " + (tcp ? "TCP" : "UDP") + " port (" + where(b) +
                         ")");
    }
  }
}

// The engine's own TLS files are checked when its settings load; the panel's are read only when it starts.
void SettingsFileCheck::MissingPanelCertificates(std::vector<std::string>& problems) const {
  for (const std::string_view key : {"certificate_file", "private_key_file"}) {
    const SettingsLine* line = Find(kPanelFile, "certificates", key);
    if (!line || line->value.empty()) continue;
    std::error_code error;
    if (std::filesystem::is_regular_file(line->value, error)) continue;
    problems.push_back("[certificates] " + std::string(key) + " '" + line->value + "' of " + std::string(kPanelFile) +
                       " is not a readable file, so the panel can't use its certificate (" + line->shown + " line " +
                       std::to_string(line->line) + ")");
  }
}

}  // namespace orvex::cli
