// The rules of directory sign-in: names, escapes, DNs, ports, group matches,
// validation, and the walk over the configured directories.

#include "signin/Directory.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <initializer_list>
#include <unordered_set>

#include "signin/OpenLdapClient.h"

namespace orvex::directory {
namespace {

using audio_worker::DirectoryConfig;

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Replaces every `from` left to right, continuing after the inserted text.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct Placeholder {
  std::string_view name;
  std::string_view value;
};

// Fills a template's placeholders in one pass over the template alone: what
// one of them puts in is a value, never a template, so a typed name holding
// "{base_dn}" reaches the bind as those nine bytes, not as the base DN's RDNs.
std::string Fill(std::string_view format, std::initializer_list<Placeholder> placeholders) {
  std::string filled;
  for (std::size_t at = 0; at < format.size();) {
    const auto found = std::find_if(placeholders.begin(), placeholders.end(), [&](const Placeholder& p) {
      return format.substr(at, p.name.size()) == p.name;
    });
    if (found == placeholders.end()) {
      filled += format[at++];
      continue;
    }
    filled += found->value;
    at += found->name.size();
  }
  return filled;
}

bool IsActiveDirectory(const DirectoryConfig& config) {
  return config.kind() == audio_worker::DIRECTORY_KIND_ACTIVE_DIRECTORY;
}

std::string DefaultBindFormat(const DirectoryConfig& config) {
  return IsActiveDirectory(config) ? "{user}@{domain}" : "uid={user},{base_dn}";
}

std::string DefaultUserFilter(const DirectoryConfig& config) {
  return IsActiveDirectory(config) ? "(sAMAccountName={user})" : "(uid={user})";
}

// The value of a DN's first RDN, unescaped and trimmed; empty without "=".
std::string FirstRdnValue(std::string_view dn) {
  const std::size_t equals = dn.find('=');
  if (equals == std::string_view::npos) return {};
  std::string value;
  for (std::size_t i = equals + 1; i < dn.size(); ++i) {
    const char c = dn[i];
    if (c == '\\') {
      if (++i < dn.size()) value += dn[i];
      continue;
    }
    if (c == ',' || c == '+') break;
    value += c;
  }
  return Trim(value);
}

Server FromListEntry(const audio_worker::DirectoryServer& entry) {
  Server server;
  server.id = entry.id();
  server.name = entry.name();
  DirectoryConfig& c = server.config;
  c.set_enabled(true);
  c.set_kind(entry.kind());
  c.set_domain(entry.domain());
  c.set_host(entry.host());
  c.set_port(entry.port());
  c.set_transport(entry.transport());
  c.set_ca_certificate_pem(entry.ca_certificate_pem());
  c.set_base_dn(entry.base_dn());
  c.set_bind_format(entry.bind_format());
  c.set_user_filter(entry.user_filter());
  c.set_nested_groups(entry.nested_groups());
  *c.mutable_group_roles() = entry.group_roles();
  c.set_session_hours(entry.session_hours());
  return server;
}

}  // namespace

std::string Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::string UserName(std::string_view typed) {
  std::string name = Trim(typed);
  if (const std::size_t slash = name.find('\\'); slash != std::string::npos) name.erase(0, slash + 1);
  if (const std::size_t at = name.rfind('@'); at != std::string::npos) name.erase(at);
  return Trim(name);
}

bool IsQualified(std::string_view typed) {
  return !typed.empty() && (typed.find('\\') != std::string_view::npos || typed.find('@') != std::string_view::npos);
}

std::string EscapeFilter(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '(' || c == ')' || c == '*' || c == '\\' || c == '\0') {
      const auto byte = static_cast<unsigned char>(c);
      out += '\\';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

std::string EscapeDn(std::string_view value) {
  static constexpr std::string_view kAlways = "\"+,;<=>\\";
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\0') {
      out += "\\00";
      continue;
    }
    const bool first = i == 0;
    const bool last = i + 1 == value.size();
    if (kAlways.find(c) != std::string_view::npos || (first && (c == ' ' || c == '#')) || (last && c == ' '))
      out += '\\';
    out += c;
  }
  return out;
}

std::string NormalizeDn(std::string_view dn) {
  std::string out;
  out.reserve(dn.size());
  // Up to `kept` the copy ends in an escaped byte: an escaped space is part
  // of the value ("cn=Ops\ ,dc=x" names "Ops ", not the "Ops," of
  // "cn=Ops\,dc=x"), so no space up to there is dropped.
  std::size_t kept = 0;
  const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  for (std::size_t i = 0; i < dn.size(); ++i) {
    const char c = dn[i];
    if (c == '\\') {
      out += lower(c);
      if (i + 1 < dn.size()) out += lower(dn[++i]);
      kept = out.size();
      continue;
    }
    if (c == ',' || c == '+' || c == '=') {
      while (out.size() > kept && out.back() == ' ') out.pop_back();
      out += c;
      while (i + 1 < dn.size() && dn[i + 1] == ' ') ++i;
      continue;
    }
    out += lower(c);
  }
  while (out.size() > kept && IsSpace(out.back())) out.pop_back();
  std::size_t lead = 0;
  while (lead < out.size() && IsSpace(out[lead])) ++lead;
  return out.substr(lead);
}

std::uint16_t Port(const DirectoryConfig& config) {
  if (config.port() >= 1 && config.port() <= 65535) return static_cast<std::uint16_t>(config.port());
  return config.transport() == audio_worker::DIRECTORY_TRANSPORT_START_TLS ? 389 : 636;
}

std::uint64_t SessionSecondsFor(std::uint32_t hours) {
  if (hours == 0) return 43200;
  return static_cast<std::uint64_t>(std::min<std::uint32_t>(hours, 168)) * 3600;
}

std::uint64_t SessionSeconds(const DirectoryConfig& config) { return SessionSecondsFor(config.session_hours()); }

std::string BindName(const DirectoryConfig& config, std::string_view typed) {
  const std::string bare = UserName(typed);
  if (IsActiveDirectory(config) && config.bind_format().empty() && IsQualified(typed)) return Trim(typed);
  const std::string format = config.bind_format().empty() ? DefaultBindFormat(config) : config.bind_format();
  const std::string user = format.find('=') != std::string::npos ? EscapeDn(bare) : bare;
  return Fill(format, {{"{user}", user}, {"{domain}", config.domain()}, {"{base_dn}", config.base_dn()}});
}

std::string UserFilter(const DirectoryConfig& config, std::string_view username) {
  const std::string format = config.user_filter().empty() ? DefaultUserFilter(config) : config.user_filter();
  return ReplaceAll(format, "{user}", EscapeFilter(username));
}

bool GroupMatches(std::string_view configured, std::string_view group) {
  const std::string wanted = Trim(configured);
  if (wanted.empty()) return false;
  if (wanted.find('=') != std::string::npos) return NormalizeDn(wanted) == NormalizeDn(group);
  return Lower(FirstRdnValue(group)) == Lower(wanted);
}

std::vector<std::uint32_t> GrantedRoles(
    const google::protobuf::RepeatedPtrField<audio_worker::DirectoryGroupRoles>& entries,
    const std::function<bool(const std::string& group)>& member) {
  std::vector<std::uint32_t> roles;
  for (const auto& entry : entries) {
    if (!member(entry.group())) continue;
    for (const std::uint32_t id : entry.role_ids())
      if (id != 0 && std::find(roles.begin(), roles.end(), id) == roles.end()) roles.push_back(id);
  }
  std::sort(roles.begin(), roles.end());
  return roles;
}

std::vector<std::uint32_t> RolesFor(const DirectoryConfig& config, const std::vector<std::string>& groups) {
  return GrantedRoles(config.group_roles(), [&](const std::string& configured) {
    return std::any_of(groups.begin(), groups.end(),
                       [&](const std::string& group) { return GroupMatches(configured, group); });
  });
}

std::string Validate(const DirectoryConfig& config) {
  // A kind or transport this engine has no name for has no meaning: taken,
  // it would act as LDAP and LDAPS here and be stored as their defaults.
  if (!audio_worker::DirectoryKind_IsValid(config.kind()))
    return "kind " + std::to_string(config.kind()) + " is not Active Directory (0) or LDAP (1)";
  if (!audio_worker::DirectoryTransport_IsValid(config.transport()))
    return "transport " + std::to_string(config.transport()) + " is not LDAPS (0) or StartTLS (1)";
  if (config.port() > 65535) return "port must be 65535 or less";
  if (config.session_hours() > 168) return "session_hours must be 168 or less";
  if ((!config.bind_format().empty() && config.bind_format().find("{user}") == std::string::npos) ||
      (!config.user_filter().empty() && config.user_filter().find("{user}") == std::string::npos))
    return "bind_format and user_filter must contain {user}";
  if (config.enabled()) {
    if (Trim(config.host()).empty()) return "host is required";
    if (Trim(config.base_dn()).empty()) return "base_dn is required";
    if (IsActiveDirectory(config) && config.bind_format().empty() && Trim(config.domain()).empty())
      return "domain is required for Active Directory";
  }
  return {};
}

std::string ValidateAll(const DirectoryConfig& config) {
  if (!UsesLists(config)) return Validate(config);
  // Beside a list the single form's fields are unused, but they are stored
  // all the same: a kind or transport without a name would be stored under
  // the name of the default and read back as it after a restart.
  if (!audio_worker::DirectoryKind_IsValid(config.kind()))
    return "kind " + std::to_string(config.kind()) + " is not Active Directory (0) or LDAP (1)";
  if (!audio_worker::DirectoryTransport_IsValid(config.transport()))
    return "transport " + std::to_string(config.transport()) + " is not LDAPS (0) or StartTLS (1)";
  if (static_cast<std::size_t>(config.servers_size()) > kMaxServers) return "at most 64 directory servers";
  for (const Server& server : Servers(config)) {
    const std::string message = Validate(server.config);
    if (message.empty()) continue;
    const std::string& label = server.name.empty() ? server.id : server.name;
    return label.empty() ? message : label + ": " + message;
  }
  return {};
}

bool UsesLists(const DirectoryConfig& config) { return config.servers_size() > 0 || config.entra_tenants_size() > 0; }

std::vector<Server> Servers(const DirectoryConfig& config) {
  std::vector<Server> servers;
  if (UsesLists(config)) {
    for (const auto& entry : config.servers()) servers.push_back(FromListEntry(entry));
    return servers;
  }
  if (!config.enabled()) return servers;
  Server single;
  single.name = Trim(config.domain());
  single.config = config;
  single.config.clear_entra();
  servers.push_back(std::move(single));
  return servers;
}

bool Enabled(const DirectoryConfig& config) { return !Servers(config).empty(); }

std::optional<Server> FindServer(const std::vector<Server>& servers, std::string_view id) {
  for (const Server& server : servers)
    if (server.id == id) return server;
  return std::nullopt;
}

Request MakeRequest(const DirectoryConfig& config, std::string_view typed, std::string_view password,
                    std::string_view caFile) {
  Request request;
  request.host = Trim(config.host());
  request.port = Port(config);
  request.start_tls = config.transport() == audio_worker::DIRECTORY_TRANSPORT_START_TLS;
  if (!config.ca_certificate_pem().empty()) request.ca_file = std::string(caFile);
  request.bind_name = BindName(config, typed);
  request.password = std::string(password);
  request.base_dn = Trim(config.base_dn());
  request.username = UserName(typed);
  request.filter = UserFilter(config, request.username);
  request.active_directory = IsActiveDirectory(config);
  request.nested_groups = request.active_directory && config.nested_groups();
  request.timeout_seconds = kTimeoutSeconds;
  return request;
}

std::string NestedFilter(std::string_view userDn) {
  return "(&(objectClass=group)(member:1.2.840.113556.1.4.1941:=" + EscapeFilter(userDn) + "))";
}

std::string GroupFilter(std::string_view userDn, std::string_view username) {
  const std::string dn = EscapeFilter(userDn);
  return "(|(member=" + dn + ")(uniqueMember=" + dn + ")(memberUid=" + EscapeFilter(username) + "))";
}

void AddGroups(std::vector<std::string>& groups, const std::vector<std::string_view>& dns) {
  std::unordered_set<std::string> held;
  for (const std::string& group : groups) held.insert(Lower(group));
  for (const std::string_view dn : dns) {
    if (groups.size() >= kMaxGroups) return;
    if (!dn.empty() && held.insert(Lower(dn)).second) groups.emplace_back(dn);
  }
}

std::string Unreachable(const Request& request, std::string_view text) {
  return "Could not connect securely to " + request.host + ":" + std::to_string(request.port) + " (" +
         std::string(text) + "). Check the server name, port, encryption and CA certificate";
}

std::string NotAnswering(const Request& request, std::string_view text) {
  return "The directory at " + request.host + ":" + std::to_string(request.port) + " didn't answer in time (" +
         std::string(text) + ")";
}

std::chrono::milliseconds SignInTime() {
  const char* text = std::getenv(kSignInTimeVariable);
  if (text == nullptr || *text == '\0') return kSignInTime;
  const std::string_view view(text);
  long long ms = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), ms);
  if (error != std::errc() || end != view.data() + view.size() || ms < 1 || ms > kSignInTime.count())
    return kSignInTime;
  return std::chrono::milliseconds(ms);
}

ClientPtr MakeLdapClient() { return std::make_shared<OpenLdapClient>(); }

Lookup AuthenticateInOrder(Client& client, const std::vector<Server>& servers, std::string_view typed,
                           std::string_view password, const std::function<std::string(std::size_t)>& caForServer) {
  Lookup lookup;
  if (servers.empty()) {
    lookup.message = "no directory server is configured";
    return lookup;
  }
  const auto deadline = std::chrono::steady_clock::now() + SignInTime();
  std::string failures;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (std::chrono::steady_clock::now() >= deadline) {
      if (!failures.empty()) failures += "; ";
      failures += std::to_string(servers.size() - i) + " more directory server(s) not asked: " + kTimeSpent;
      break;
    }
    const std::string caFile = caForServer ? caForServer(i) : std::string();
    Request request = MakeRequest(servers[i].config, typed, password, caFile);
    request.deadline = deadline;
    Attempt attempt = client.Authenticate(request);
    if (attempt.ok || attempt.definitive) {
      lookup.ok = attempt.ok;
      lookup.definitive = attempt.definitive;
      lookup.message = std::move(attempt.message);
      lookup.user_dn = std::move(attempt.user_dn);
      lookup.groups = std::move(attempt.groups);
      lookup.server = static_cast<std::int32_t>(i);
      return lookup;
    }
    const std::string& label = servers[i].name.empty() ? servers[i].config.host() : servers[i].name;
    if (!failures.empty()) failures += "; ";
    failures += label + ": " + attempt.message;
  }
  lookup.message = std::move(failures);
  return lookup;
}

}  // namespace orvex::directory
