// Directory sign-in in WebUserService: the settings and their files, the
// directory grants, the sign-in itself and the three directory methods.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "config/StoredFileCondition.h"
#include "config/delta/ProtoEquals.h"
#include "web_users/SignInAttempt.h"
#include "web_users/WebUserService.h"
#include "logging/Log.h"
#include "system/OrvexCoreUtilities.h"
#include "system/StoredFile.h"

namespace {

using nlohmann::json;
namespace directory = orvex::directory;

// One answer for an empty name, an empty or wrong password and a name held by a local panel user,
// so that the reply does not tell these cases apart.
constexpr char kDirectoryInvalid[] = "Invalid User ID or password";
constexpr char kDirectoryEntraAccount[] = "This account signs in with Microsoft. Use \"Sign in with Microsoft\".";
// A client takes a reply of at most 4 MiB by default, and a directory may give
// a user 1000 groups of any length: the test's reply lists the groups that fit
// in this many bytes, and its error says how many more there are.
constexpr std::size_t kMaxListedGroupBytes = std::size_t{3} << 20;

AuthResult DirectoryRefused(std::string error) {
  AuthResult result;
  result.error = std::move(error);
  return result;
}

// A list entry in the protobuf JSON mapping: lowerCamelCase, enums by name,
// defaults left out; an empty object when it cannot be printed.
json EntryJson(const google::protobuf::Message& message) {
  google::protobuf::util::JsonPrintOptions options;
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(message, &text, options).ok()) return json::object();
  // With exceptions turned off, a text that can't be parsed gives a discarded value, which is no
  // object and so ends as the empty object.
  json value = json::parse(text, nullptr, false);
  return value.is_object() ? value : json::object();
}

// Strict: an entry with an unknown key or a wrong type is damage, which ends
// the load (leaving it out would move every later server onto another's CA
// file).
template <typename Message>
void ReadEntry(const json& value, Message* message, const char* key) {
  const auto status = google::protobuf::util::JsonStringToMessage(value.dump(), message,
                                                                   google::protobuf::util::JsonParseOptions{});
  if (!status.ok())
    throw std::invalid_argument(std::string("an entry of \"") + key + "\" cannot be read (" +
                                std::string(status.message()) + ")");
}

// What refuses directory sign-in settings, or an empty text: the one judge of
// settings set over the API, copied from the active core or read from the file.
std::string DirectoryProblem(const audio_worker::DirectoryConfig& config) {
  // The Microsoft settings are judged once the directory settings have passed, so the text names
  // the first problem found, not a list of them.
  std::string error = orvex::directory::ValidateAll(config);
  if (error.empty()) error = orvex::entra::ValidateAll(config);
  return error;
}

// Built by hand, so the keys must stay those ReadDirectoryFile looks up: "group" and "roleIds". A
// group without roles is written with an empty array and is read back as an entry without role
// ids.
json GroupRolesJson(const google::protobuf::RepeatedPtrField<audio_worker::DirectoryGroupRoles>& entries) {
  json out = json::array();
  for (const auto& entry : entries) {
    json ids = json::array();
    for (const std::uint32_t id : entry.role_ids()) ids.push_back(id);
    out.push_back({{"group", entry.group()}, {"roleIds", std::move(ids)}});
  }
  return out;
}

// Readers of the settings file: a key of another type ends the load.
const json& Typed(const json& object, const char* key, bool (json::*is)() const noexcept, const char* type) {
  // A missing key gives a reference to this null value, which the callers turn into an empty text,
  // false, 0 or no entries. It is static because the reference outlives the call. A key that is
  // present but holds null is no missing key: it fails the type check and throws. Otherwise the
  // reference points into object, which must outlive its use.
  static const json kMissing;
  const auto found = object.find(key);
  if (found == object.end()) return kMissing;
  if (!((*found).*is)()) throw std::invalid_argument(std::string("\"") + key + "\" is not " + type);
  return *found;
}

std::string TextKey(const json& object, const char* key) {
  const json& value = Typed(object, key, &json::is_string, "a string");
  return value.is_null() ? std::string() : value.get<std::string>();
}

bool FlagKey(const json& object, const char* key) {
  const json& value = Typed(object, key, &json::is_boolean, "a boolean");
  return !value.is_null() && value.get<bool>();
}

std::uint32_t NumberKey(const json& object, const char* key) {
  // JSON numbers without sign or fraction pass: 636 is taken, while -1, 636.0 and "636" end the
  // load. 4294967296 passes this check but is one above UINT32_MAX and is refused below, where the
  // cast would have made it 0.
  const json& value = Typed(object, key, &json::is_number_unsigned, "an unsigned integer");
  if (value.is_null()) return 0;
  const auto number = value.get<std::uint64_t>();
  if (number > UINT32_MAX) throw std::invalid_argument(std::string("\"") + key + "\" is too large");
  return static_cast<std::uint32_t>(number);
}

// Turns the stored JSON into settings, or throws on the first value of a wrong type. Whether the
// settings make sense is left to DirectoryProblem, which loadDirectory asks. The keys must match
// those saveDirectoryLocked writes, as a key that is not found reads as unset without an error.
audio_worker::DirectoryConfig ReadDirectoryFile(const json& document) {
  if (!document.is_object()) throw std::invalid_argument("the settings are not a JSON object");
  audio_worker::DirectoryConfig config;
  config.set_enabled(FlagKey(document, "enabled"));
  // Any text but "ldap", and a missing key too, reads as Active Directory; the transport below
  // falls back to LDAPS in the same way.
  config.set_kind(TextKey(document, "kind") == "ldap" ? audio_worker::DIRECTORY_KIND_LDAP
                                                      : audio_worker::DIRECTORY_KIND_ACTIVE_DIRECTORY);
  config.set_domain(TextKey(document, "domain"));
  config.set_host(TextKey(document, "host"));
  config.set_port(NumberKey(document, "port"));
  config.set_transport(TextKey(document, "transport") == "starttls" ? audio_worker::DIRECTORY_TRANSPORT_START_TLS
                                                                    : audio_worker::DIRECTORY_TRANSPORT_LDAPS);
  config.set_ca_certificate_pem(TextKey(document, "caCertificatePem"));
  config.set_base_dn(TextKey(document, "baseDn"));
  config.set_bind_format(TextKey(document, "bindFormat"));
  config.set_user_filter(TextKey(document, "userFilter"));
  config.set_nested_groups(FlagKey(document, "nestedGroups"));
  config.set_session_hours(NumberKey(document, "sessionHours"));
  const json& groupRoles = Typed(document, "groupRoles", &json::is_array, "an array");
  if (groupRoles.is_array()) {
    for (const json& entry : groupRoles) {
      if (!entry.is_object()) throw std::invalid_argument("a \"groupRoles\" entry is not an object");
      // The entry is added before its ids are read, so a group with no "roleIds" key still stays
      // in the list, with no roles.
      auto* added = config.add_group_roles();
      added->set_group(TextKey(entry, "group"));
      const json& ids = Typed(entry, "roleIds", &json::is_array, "an array");
      if (!ids.is_array()) continue;
      for (const json& id : ids) {
        if (!id.is_number_unsigned() || id.get<std::uint64_t>() > UINT32_MAX)
          throw std::invalid_argument("\"roleIds\" holds something other than a role id");
        added->add_role_ids(id.get<std::uint32_t>());
      }
    }
  }
  const json& servers = Typed(document, "servers", &json::is_array, "an array");
  if (servers.is_array()) {
    for (const json& entry : servers) {
      ReadEntry(entry, config.add_servers(), "servers");
    }
  }
  const json& entra = Typed(document, "entra", &json::is_object, "an object");
  // The message is created just when the key is there, so has_entra() tells after a restart what
  // it told when the settings were saved.
  if (entra.is_object()) ReadEntry(entra, config.mutable_entra(), "entra");
  const json& tenants = Typed(document, "entraTenants", &json::is_array, "an array");
  if (tenants.is_array()) {
    for (const json& entry : tenants) {
      ReadEntry(entry, config.add_entra_tenants(), "entraTenants");
    }
  }
  return config;
}

// Writes the text whole, or removes the file when the text is empty; a file
// that already holds the text is left as it is.
bool WriteOrRemove(const std::string& path, const std::string& text) {
  std::error_code ignored;
  // An empty text means that no certificate belongs at this path. The result of the removal is not
  // looked at, so a file that was not there counts as done.
  if (text.empty()) {
    std::filesystem::remove(path, ignored);
    return true;
  }
  // Compared as bytes, hence the binary mode. A load that finds the CA files as they should be
  // therefore writes nothing.
  if (std::ifstream in(path, std::ios::binary); in) {
    const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (held == text) return true;
  }
  if (OrvexCoreUtilities::writeFileAtomically(path, text, true)) return true;
  LOG(ERROR) << "[WebUserService] Failed to write " << path;
  return false;
}

void AddOnce(std::vector<std::string>& list, const std::string& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

}  // namespace

std::string WebUserService::directoryFilePath() const {
  return (std::filesystem::path(usersFile_).parent_path() / "web_directory.json").string();
}

std::string WebUserService::directoryCaPath() const {
  return (std::filesystem::path(usersFile_).parent_path() / "web_directory_ca.pem").string();
}

// The index is the server's position in the list, not its id: the server at position 2 has
// web_directory_ca_2.pem. Reordering the servers thus changes which certificate belongs in which
// file, and the files have to be written again.
std::string WebUserService::directoryCaPath(std::size_t index) const {
  return (std::filesystem::path(usersFile_).parent_path() / ("web_directory_ca_" + std::to_string(index) + ".pem"))
      .string();
}

// Takes the stored settings into use at load time. The file is accepted only if it parses and
// passes the same check as settings from the API. On a refused or unreadable file directory_ stays
// as it was and an alarm is raised, which saveDirectoryLocked changes or clears once settings are
// stored again.
void WebUserService::loadDirectory() {
  std::lock_guard hold(usersMutex_);
  // The check parses the text just to judge it and keeps nothing but the verdict, so accepted
  // content is parsed a second time below.
  const StoredFile::Read stored = StoredFile::read(directoryFilePath(), [](std::string_view text) -> std::string {
    try {
      // Settings the API would refuse are no settings this core stored.
      if (const std::string problem = DirectoryProblem(ReadDirectoryFile(json::parse(text))); !problem.empty())
        return "holds settings that are refused: " + problem;
    } catch (const std::exception& e) {
      // Covers both the JSON parser's exceptions and the std::invalid_argument thrown by the
      // readers above, so a damaged file becomes a text and does not leave this method as an
      // exception.
      return std::string("cannot be read: ") + e.what();
    }
    return {};
  });
  RaiseStoredFileCondition(stored, kDirectoryFileCondition, SystemEventManager::Category::kBrowser,
                           "The directory sign-in settings file",
                           stored.outcome == StoredFile::Outcome::kRefused
                               ? "Directory and Microsoft sign-in stay off until they are set again"
                               : std::string());
  // The alarm raised above says that sign-in stays off. Its title and detail without that sentence
  // are kept here, for saveDirectoryLocked to raise again when sign-in is back but the damage is
  // still worth telling.
  if (stored.outcome == StoredFile::Outcome::kRefused) {
    LOG(ERROR) << "[WebUserService] Error loading the directory settings: " << stored.damage;
    directoryRefusedAlarm_.emplace(stored.title("The directory sign-in settings file"), stored.detail());
  }
  if (stored.outcome == StoredFile::Outcome::kUnreadable) {
    LOG(ERROR) << "[WebUserService] Error loading the directory settings: " << stored.damage;
    SystemEventManager::Instance().Raise(kDirectoryFileCondition, SystemEventManager::Severity::kAlarm,
                                         SystemEventManager::Category::kBrowser,
                                         "The directory sign-in settings file could not be read",
                                         stored.damage +
                                             ". Directory and Microsoft sign-in stay off until they are set again");
    // Remembered so that the next successful save clears the alarm; a refused file's alarm is
    // raised again with another text instead.
    directoryUnreadable_ = true;
  }
  // Only a good file or a restored generation holds settings to take; in every other case there is
  // nothing to read.
  if (stored.outcome != StoredFile::Outcome::kGood && stored.outcome != StoredFile::Outcome::kRestored) return;
  directory_ = ReadDirectoryFile(json::parse(stored.content));
  // The settings file is the record of the CA certificates; the CA files
  // beside it may belong to other settings (a last good generation put back,
  // a file lost or edited), so they are written again from what was read.
  writeDirectoryCaFilesLocked();
  LOG(INFO) << "[WebUserService] Directory sign-in: " << directory::Servers(directory_).size()
            << " directory server(s), " << orvex::entra::Tenants(directory_).size() << " Microsoft tenant(s)";
}

// Brings the CA files in line with directory_; the caller holds usersMutex_. It stops at the first
// file that can't be written, so files before that one may already be new while those after it are
// still old. takeDirectoryLocked relies on calling it again to undo this.
bool WebUserService::writeDirectoryCaFilesLocked() {
  if (!WriteOrRemove(directoryCaPath(), directory_.ca_certificate_pem())) return false;
  // Runs over every possible position, not just the configured ones. With two servers, positions 0
  // and 1 get their certificates and the rest get an empty text, which removes the files a longer
  // list left behind.
  for (std::size_t i = 0; i < directory::kMaxServers; ++i) {
    const std::string pem =
        i < static_cast<std::size_t>(directory_.servers_size()) ? directory_.servers(static_cast<int>(i)).ca_certificate_pem()
                                                                : std::string();
    if (!WriteOrRemove(directoryCaPath(i), pem)) return false;
  }
  return true;
}

// Stores directory_ with usersMutex_ held by the caller. The CA files go first: if one can't be
// written, the settings file is not touched and still holds the previous settings. The reverse
// order could leave new settings on disk with the save reported as failed.
bool WebUserService::saveDirectoryLocked() {
  if (!writeDirectoryCaFilesLocked()) return false;
  json servers = json::array();
  for (const auto& server : directory_.servers()) servers.push_back(EntryJson(server));
  json tenants = json::array();
  for (const auto& tenant : directory_.entra_tenants()) tenants.push_back(EntryJson(tenant));
  // Each key here has its reader in ReadDirectoryFile. A field added on one side alone would be
  // lost at the next start.
  json document = {
      {"baseDn", directory_.base_dn()},
      {"bindFormat", directory_.bind_format()},
      {"caCertificatePem", directory_.ca_certificate_pem()},
      {"domain", directory_.domain()},
      {"enabled", directory_.enabled()},
      {"entraTenants", std::move(tenants)},
      {"groupRoles", GroupRolesJson(directory_.group_roles())},
      {"host", directory_.host()},
      {"kind", directory_.kind() == audio_worker::DIRECTORY_KIND_LDAP ? "ldap" : "activeDirectory"},
      {"nestedGroups", directory_.nested_groups()},
      {"port", directory_.port()},
      {"servers", std::move(servers)},
      {"sessionHours", directory_.session_hours()},
      {"transport", directory_.transport() == audio_worker::DIRECTORY_TRANSPORT_START_TLS ? "starttls" : "ldaps"},
      {"userFilter", directory_.user_filter()},
  };
  // The single-form Microsoft settings are kept too, so that they outlive a
  // restart; only when set, so that settings read back are those set.
  if (directory_.has_entra()) document["entra"] = EntryJson(directory_.entra());
  std::string text;
  try {
    // dump throws on a text that is not valid UTF-8. Caught here, this becomes a failed save,
    // which the caller rolls back like a failed write.
    text = document.dump(2);
  } catch (const json::exception&) {
    LOG(ERROR) << "[WebUserService] Failed to write " << directoryFilePath();
    return false;
  }
  if (StoredFile::write(directoryFilePath(), text + "\n", true)) {
    // Sign-in no longer stays off: the alarm says so no more.
    if (directoryRefusedAlarm_) {
      // Same condition key as at load, with the kept title and detail, so the text about sign-in
      // staying off is replaced.
      SystemEventManager::Instance().Raise(kDirectoryFileCondition, SystemEventManager::Severity::kAlarm,
                                           SystemEventManager::Category::kBrowser, directoryRefusedAlarm_->first,
                                           directoryRefusedAlarm_->second);
      // Emptied so that later saves don't raise the alarm again.
      directoryRefusedAlarm_.reset();
    }
    // Settings set again replace the file that could not be read.
    if (directoryUnreadable_) {
      SystemEventManager::Instance().Clear(kDirectoryFileCondition);
      directoryUnreadable_ = false;
    }
    return true;
  }
  LOG(ERROR) << "[WebUserService] Failed to write " << directoryFilePath();
  return false;
}

// Replaces the settings and stores them as one step: on true both are new, on false the previous
// ones are back in force. The caller holds usersMutex_ and has checked the settings with
// DirectoryProblem, as nothing is judged here. Grants are not touched, so regrantLocked has to
// follow under the same lock.
bool WebUserService::takeDirectoryLocked(const audio_worker::DirectoryConfig& config) {
  audio_worker::DirectoryConfig before = std::move(directory_);
  // Set before saving because saveDirectoryLocked writes what directory_ holds, not an argument.
  directory_ = config;
  if (saveDirectoryLocked()) return true;
  directory_ = std::move(before);
  // The CA files written before the failure are the new settings'; the
  // directory client reads them by path, so the settings back in force get
  // theirs back (their settings file was never replaced).
  writeDirectoryCaFilesLocked();
  return false;
}

audio_worker::DirectoryConfig WebUserService::directoryConfig() const {
  std::lock_guard hold(usersMutex_);
  return directory_;
}

// A sign-in already asking the directory goes on with the pointer it copied under the lock; the
// new client serves the sign-ins after it.
void WebUserService::setDirectoryClient(orvex::directory::ClientPtr client) {
  std::lock_guard hold(usersMutex_);
  directoryClient_ = std::move(client);
}

void WebUserService::setEntraTokenClient(orvex::entra::TokenClientPtr client) {
  std::lock_guard hold(usersMutex_);
  entraClient_ = std::move(client);
}

// Finds the panel user a directory name belongs to. The name must already be in lower case: "anna"
// finds a record "Anna" through the scan. An exact match is tried first, so it wins over records
// that differ in case. The pointer leads into tables_.users and holds only while usersMutex_ is
// held and the record stays in place; look it up again after letting the lock go.
const UserRecord* WebUserService::findDirectoryNameLocked(const std::string& name) const {
  if (const auto found = tables_.users.find(name); found != tables_.users.end()) return &found->second;
  for (const auto& [id, user] : tables_.users)
    if (directory::Lower(id) == name) return &user;
  return nullptr;
}

std::optional<WebUserService::DirectoryGrant> WebUserService::directoryGrant(const std::string& user) const {
  std::lock_guard hold(usersMutex_);
  const auto found = directoryGrants_.find(user);
  if (found == directoryGrants_.end()) return std::nullopt;
  return found->second;
}

// Works out again what each signed-in directory user may do after the settings changed, from the
// groups remembered at sign-in and without asking the directory. Users who lose their access are
// returned, without duplicates, for the caller to revoke once usersMutex_ is let go. It must run
// in the same locked stretch as the change of settings, or a grant could be read with roles from
// the old ones.
std::vector<std::string> WebUserService::regrantLocked() {
  const auto servers = directory::Servers(directory_);
  const auto tenants = orvex::entra::Tenants(directory_);
  std::vector<std::string> revoke;
  for (auto grant = directoryGrants_.begin(); grant != directoryGrants_.end();) {
    // Two different results: no value means that the server or tenant that signed the user in is
    // gone, an empty list that it still stands but gives these groups no role.
    std::optional<std::vector<std::uint32_t>> roles;
    if (grant->second.fromEntra) {
      const auto tenant = std::find_if(tenants.begin(), tenants.end(),
                                       [&](const auto& t) { return t.id == grant->second.sourceId; });
      if (tenant != tenants.end()) roles = orvex::entra::RolesFor(tenant->config, grant->second.groups);
    } else if (const DirectoryGrant& source = grant->second;
               source.sourceIndex < servers.size() && servers[source.sourceIndex].id == source.sourceId) {
      // The server that signed the user in, where it still stands: among
      // servers without ids (or sharing one) the first by id is another's.
      roles = directory::RolesFor(servers[source.sourceIndex].config, source.groups);
    } else if (const auto server = directory::FindServer(servers, source.sourceId)) {
      roles = directory::RolesFor(server->config, source.groups);
    }
    // Say a user's group is taken out of the group roles, which leaves the list empty. Without a
    // panel user record nothing is left to sign in with, so the grant goes. With a record the
    // grant stays, with no roles from groups. When the source itself is gone, the record makes no
    // difference and the user is revoked.
    if (!roles || (roles->empty() && !tables_.users.contains(grant->first))) {
      AddOnce(revoke, grant->first);
      // erase gives the next grant, so the loop moves on here without the increment below.
      grant = directoryGrants_.erase(grant);
      continue;
    }
    grant->second.grantedRoleIds = std::move(*roles);
    ++grant;
  }
  // Records marked as directory users may have no grant, so the loop above misses them. They are
  // revoked when no server, or for Microsoft users no tenant, is left. Users found by both loops
  // are why AddOnce is used.
  for (const auto& [id, user] : tables_.users) {
    if (!user.directory) continue;
    if ((user.entra && tenants.empty()) || (!user.entra && servers.empty())) AddOnce(revoke, id);
  }
  return revoke;
}

// Signs a user in through the directory. The caller passes usersMutex_ locked; it is let go while
// the directory is asked and is held again on return. Everything read before that gap is either a
// copy or is checked again after it: the throttle, the server's settings and the user's record. On
// success the roles are kept in directoryGrants_ and the result names the session's user.
AuthResult WebUserService::directoryLogin(std::string_view typedId, std::string_view password,
                                          std::string_view address, std::unique_lock<std::mutex>& lock) {
  const std::string name = directory::Lower(directory::UserName(typedId));
  if (name.empty()) return DirectoryRefused(kDirectoryInvalid);
  // Counted per name and address, as local sign-ins are.
  const std::string key = SignInThrottle::KeyOf("directory:" + name, address);
  // In flight until the answer: the directory is asked with the lock let go.
  const SignInAttempt attempt(*this, key, lock);
  if (!attempt.admitted()) return attempt.refusal();
  if (const UserRecord* local = findDirectoryNameLocked(name)) {
    // Refused with a hint and without counting a failure, since no password was tried.
    if (local->entra) return DirectoryRefused(kDirectoryEntraAccount);
    if (!local->directory) {
      recordAuthFailure(key);
      return DirectoryRefused(kDirectoryInvalid);
    }
  }
  // The form, the servers and the client are copied while the lock is held, because directory_ may
  // be replaced during the lookup.
  const bool lists = directory::UsesLists(directory_);
  const std::vector<directory::Server> servers = directory::Servers(directory_);
  if (servers.empty()) return DirectoryRefused("Directory sign-in is turned off");
  // Must not reach the directory: in LDAP a simple bind with a name and an empty password is an
  // unauthenticated bind, which a server may answer with success without having checked anyone.
  if (password.empty()) {
    recordAuthFailure(key);
    return DirectoryRefused(kDirectoryInvalid);
  }
  const orvex::directory::ClientPtr client = directoryClient_;
  if (!client) return DirectoryRefused("Directory sign-in isn't available right now");

  lock.unlock();
  // The path is picked from the form the copied servers came from: one shared CA file for the
  // single form, one file per position for a list. The callback runs without the lock, so it uses
  // the copied flag and does not read directory_.
  const directory::Lookup lookup = directory::AuthenticateInOrder(
      *client, servers, typedId, password,
      [this, lists](std::size_t i) { return lists ? directoryCaPath(i) : directoryCaPath(); });
  lock.lock();

  if (!lookup.ok) {
    LOG(ERROR) << "[WebUserService] Directory sign-in for '" << name << "' failed: " << lookup.message;
    // Without a definite answer from the directory the password was not judged, so the user's
    // failures are not counted up while the servers are in trouble.
    if (!lookup.definitive) return DirectoryRefused("Directory sign-in isn't available right now");
    recordAuthFailure(key);
    return DirectoryRefused(kDirectoryInvalid);
  }
  // Locked by another attempt meanwhile: the lock holds whatever the directory said.
  if (const std::int64_t wait = throttleRemaining(key); wait > 0) return DirectoryRefused(TooManyAttempts(wait));
  const directory::Server& decided = servers[static_cast<std::size_t>(lookup.server)];
  // The settings may have been replaced while the directory was asked without
  // the lock: the server that answered grants only by the settings it still
  // has here, and nothing once it is gone or its settings changed.
  const std::vector<directory::Server> now = directory::Servers(directory_);
  const auto index = static_cast<std::size_t>(lookup.server);
  // The position, the id and the whole configuration must agree. A server that merely moved from
  // position 1 to 0 also ends the sign-in, as its index would no longer fit the grant.
  if (index >= now.size() || now[index].id != decided.id ||
      now[index].config.SerializeAsString() != decided.config.SerializeAsString()) {
    LOG(ERROR) << "[WebUserService] Directory sign-in for '" << name
               << "' ended after the directory settings changed; it has to be made again";
    return DirectoryRefused("The directory settings changed during the sign-in; sign in again");
  }
  std::vector<std::uint32_t> roles = directory::RolesFor(decided.config, lookup.groups);
  // Looked up afresh, since the record may have been added, removed or changed to another kind of
  // sign-in while the lock was let go.
  const UserRecord* local = findDirectoryNameLocked(name);
  if (local != nullptr && (!local->directory || local->entra)) return DirectoryRefused(kDirectoryInvalid);
  // A user with a directory record of their own gets in even when the groups give no role; a user
  // known only to the directory needs at least one.
  if (local == nullptr && roles.empty()) {
    LOG(ERROR) << "[WebUserService] Directory user '" << name << "' isn't in a group that may use the panels";
    return DirectoryRefused("You aren't in a group that may use the panels");
  }
  // The record's own spelling is used: someone typing "anna" with a record "Anna" gets a session
  // and a grant for "Anna". regrantLocked looks the grant's key up in tables_.users exactly as
  // written and would otherwise miss the record.
  const std::string sessionUser = local != nullptr ? local->userId : name;
  // The groups are kept besides the roles so that regrantLocked can work the roles out again. The
  // id and position name the server that decided, which matters when several servers share an id
  // or have none.
  directoryGrants_[sessionUser] =
      DirectoryGrant{lookup.groups, std::move(roles), false, decided.id, static_cast<std::size_t>(lookup.server)};
  // Cleared only here, after the last refusal, so a right password alone does not reset the count.
  clearAuthFailures(key);
  if (local != nullptr) tables_.users[sessionUser].lastLogin = nowEpochSeconds();
  LOG(INFO) << "[WebUserService] Directory user '" << sessionUser << "' logged in";
  AuthResult result;
  result.ok = true;
  result.sessionUserId = sessionUser;
  result.sessionSeconds = directory::SessionSeconds(decided.config);
  return result;
}

// ---- The directory methods ----

grpc::Status WebUserService::SetDirectoryConfig(grpc::ServerContext*, const audio_worker::SetDirectoryConfigRequest* request,
                                                audio_worker::SetDirectoryConfigResponse* response) {
  response->set_user_data(request->user_data());
  const audio_worker::DirectoryConfig& config = request->config();
  // Judged before the lock is taken and before anything is changed, so refused settings leave
  // files, grants and sessions as they are.
  if (const std::string error = DirectoryProblem(config); !error.empty()) {
    response->set_status(audio_worker::WEB_USER_ACTION_STATUS_INVALID);
    response->set_error(error);
    return grpc::Status::OK;
  }
  std::vector<std::string> revoke;
  {
    std::lock_guard hold(usersMutex_);
    // Storing and regranting share one locked stretch, so no sign-in can slip in between the new
    // settings and the grants worked out from them.
    if (!takeDirectoryLocked(config)) {
      response->set_status(audio_worker::WEB_USER_ACTION_STATUS_FAIL);
      response->set_error("The core couldn't save the directory settings");
      return grpc::Status::OK;
    }
    revoke = regrantLocked();
  }
  LOG(INFO) << "[WebUserService] Directory sign-in: " << directory::Servers(config).size() << " directory server(s), "
            << orvex::entra::Tenants(config).size() << " Microsoft tenant(s)";
  // Called after the block above has let usersMutex_ go, with the names collected under it.
  revokeUsers(revoke, true);
  response->set_status(audio_worker::WEB_USER_ACTION_STATUS_SUCCESS);
  return grpc::Status::OK;
}

// Takes over the active core's settings in the way SetDirectoryConfig takes those of the API, with
// the answer as a text: empty when they were stored or were already in force, otherwise the reason
// they were not taken.
std::string WebUserService::replaceDirectoryConfig(const audio_worker::DirectoryConfig& config) {
  if (const std::string problem = DirectoryProblem(config); !problem.empty())
    return "the copied directory settings are refused: " + problem;
  std::vector<std::string> revoke;
  {
    std::lock_guard hold(usersMutex_);
    // Equal settings end here, so a repeated copy writes no file and revokes no one. Comparing the
    // deterministic bytes covers every field, including ones added later.
    if (proto_equals::DeterministicBytes(config) == proto_equals::DeterministicBytes(directory_)) return {};
    if (!takeDirectoryLocked(config)) return "the copied directory settings couldn't be saved";
    revoke = regrantLocked();
  }
  LOG(INFO) << "[WebUserService] Directory sign-in copied from the active core: " << directory::Servers(config).size()
            << " directory server(s), " << orvex::entra::Tenants(config).size() << " Microsoft tenant(s)";
  revokeUsers(revoke, true);
  return {};
}

grpc::Status WebUserService::GetDirectoryConfig(grpc::ServerContext*, const google::protobuf::Empty*,
                                                audio_worker::DirectoryConfig* response) {
  *response = directoryConfig();
  return grpc::Status::OK;
}

// Tries a sign-in with the settings in use and reports the user's DN, groups and resulting roles.
// It makes no session and no grant and, unlike directoryLogin, does not go through the throttle.
// The directory is asked without usersMutex_, on copies taken under it; the lock is taken again
// just to read the user's record.
grpc::Status WebUserService::TestDirectorySignIn(grpc::ServerContext*, const audio_worker::TestDirectorySignInRequest* request,
                                                 audio_worker::TestDirectorySignInResponse* response) {
  response->set_user_data(request->user_data());
  std::vector<directory::Server> servers;
  bool lists = false;
  directory::ClientPtr client;
  {
    std::lock_guard hold(usersMutex_);
    servers = directory::Servers(directory_);
    lists = directory::UsesLists(directory_);
    client = directoryClient_;
  }
  if (servers.empty() || !client) {
    response->set_status(audio_worker::WEB_USER_ACTION_STATUS_INVALID);
    response->set_error("Directory sign-in is turned off on this core");
    return grpc::Status::OK;
  }
  // Stopped before the directory is asked, for the same reason as in directoryLogin: an empty
  // password could pass as an unauthenticated bind.
  if (request->password().empty()) {
    response->set_status(audio_worker::WEB_USER_ACTION_STATUS_INVALID);
    response->set_error("Enter the password");
    return grpc::Status::OK;
  }
  const directory::Lookup lookup = directory::AuthenticateInOrder(
      *client, servers, request->user_id(), request->password(),
      [this, lists](std::size_t i) { return lists ? directoryCaPath(i) : directoryCaPath(); });
  // The DN and groups are filled in before the result is looked at, so a failed test still shows
  // how far the lookup got.
  response->set_user_dn(lookup.user_dn);
  std::size_t listed = 0;
  std::size_t bytes = response->user_dn().size();
  for (const std::string& group : lookup.groups) {
    // Counts the text plus 8 bytes for each group, on top of the DN. With 1000 groups of 4000
    // bytes and a short DN, 784 groups come to 3142272 bytes and fit in the 3145728 allowed; the
    // next would pass it, so 216 are reported as not listed.
    bytes += group.size() + 8;
    // Stops at the first group that doesn't fit, even if a shorter one follows, so the reply holds
    // the first groups in the directory's order.
    if (bytes > kMaxListedGroupBytes) break;
    response->add_groups(group);
    ++listed;
  }
  const std::string unlisted =
      listed == lookup.groups.size()
          ? std::string()
          : std::to_string(lookup.groups.size() - listed) + " of the user's " + std::to_string(lookup.groups.size()) +
                " groups are not listed: they don't fit in one reply";
  if (!lookup.ok) {
    response->set_status(audio_worker::WEB_USER_ACTION_STATUS_FAIL);
    response->set_error(lookup.message);
    return grpc::Status::OK;
  }
  // The roles come from the complete group list, including groups left out of the reply. The index
  // belongs to the copied servers, so it must not be used on directory_, which may have changed
  // since.
  std::vector<std::uint32_t> roles =
      directory::RolesFor(servers[static_cast<std::size_t>(lookup.server)].config, lookup.groups);
  {
    std::lock_guard hold(usersMutex_);
    const UserRecord* record = findDirectoryNameLocked(directory::Lower(directory::UserName(request->user_id())));
    // The same refusal directoryLogin makes, so that the test doesn't report success for a name
    // that could not sign in this way.
    if (record != nullptr && (!record->directory || record->entra)) {
      response->set_status(audio_worker::WEB_USER_ACTION_STATUS_FAIL);
      response->set_error("A panel user with this name signs in with a panel password, not the directory");
      return grpc::Status::OK;
    }
    // The record's own roles are added to those of the groups without duplicates: groups giving 3
    // and 1 and a record with 1 and 2 make 3, 1, 2, which is sorted to 1, 2, 3 below.
    if (record != nullptr)
      for (const std::uint32_t id : record->roleIds)
        if (std::find(roles.begin(), roles.end(), id) == roles.end()) roles.push_back(id);
  }
  std::sort(roles.begin(), roles.end());
  for (const std::uint32_t id : roles) response->add_role_ids(id);
  response->set_status(audio_worker::WEB_USER_ACTION_STATUS_SUCCESS);
  // The error can hold a text even on SUCCESS: it then tells how many groups were left out, and it
  // is empty when the list is complete.
  response->set_error(unlisted);
  return grpc::Status::OK;
}
