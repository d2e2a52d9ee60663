#include "web_users/WebUserService.h"

#include "common/ConfigurationGeneration.h"
#include "http/HttpServer.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

#include <google/protobuf/io/coded_stream.h>
#include <nlohmann/json.hpp>

#include "mesh/peer_calls/MeshRmk.h"
#include "mesh/peer_calls/MeshText.h"
#include "web_users/WebUserServiceFactory.h"
#include "auth/GrpcAuthCredentials.h"
#include "config/ProtoJson.h"
#include "config/delta/ProtoEquals.h"
#include "config/delta/RequestCheck.h"
#include "config/StoredFileCondition.h"
#include "events/SystemEventManager.h"
#include "logging/Log.h"
#include "mesh_state.pb.h"
#include "partylines/KeyStateStore.h"
#include "system/OrvexCoreUtilities.h"
#include "system/StoredFile.h"
#include "mesh/ClientRouteAddress.h"
#include "mesh/web_user_directory.h"
#include "web_users/PanelMediaProto.h"

namespace {

using nlohmann::json;

// How long a change waits for this core to import the committed mesh state.
constexpr std::chrono::seconds kMeshApplyWait{5};

// GetRoles answers every role in one reply, and a client takes at most 4 MiB
// of one: the roles a change would leave are held to 3 MiB of that reply.
constexpr std::size_t kMaxRolesReplyBytes = std::size_t{3} << 20;

// The bytes a role takes in the reply of GetRoles: its field's tag and length, then the role.
std::size_t RoleReplyBytes(const audio_worker::WebRole& role) {
  const std::size_t size = role.ByteSizeLong();
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size;
}

// What an administrator's remote mic kill shows before the name it was given.
constexpr std::string_view kAdminOrigin = "Admin: ";

// The origin shown for an administrator's kill, from a name within the name limit.
std::string AdminOriginName(const std::string& byName) {
  if (byName.empty()) return "Admin";
  return byName.starts_with("Admin") ? byName : std::string(kAdminOrigin) + byName;
}

// A relayed origin is the name a core's own kill showed: an administrator's
// name with its origin's prefix before it, or a panel user's id (as long as
// an account's id may be).
std::string RelayedOriginProblem(std::string_view byName) {
  if (!byName.starts_with(kAdminOrigin)) return RequestCheck::TextProblem("by_name", byName);
  byName.remove_prefix(kAdminOrigin.size());
  return RequestCheck::NameProblem("by_name after its \"Admin: \"", byName);
}

// A kill relayed from another core, judged where it arrives: its origin's
// name and user id reach the frames of every affected panel, its request id
// the log line here (the ids a core gives its kills are 16 characters). The
// asking user and the user of the kill are user ids, held to the length an
// account's id may have (as the API's own kill holds its user).
std::string RelayedKillProblem(const audio_worker::DeliverPeerRmkRequest& request) {
  std::string problem = RelayedOriginProblem(request.by_name());
  if (problem.empty()) problem = RequestCheck::TextProblem("by_user_id", request.by_user_id());
  if (problem.empty()) problem = RequestCheck::NameProblem("request_id", request.request_id());
  if (problem.empty()) problem = RequestCheck::TextProblem("web_user_id", request.web_user_id());
  return problem;
}

// Readers of the users file's keys: a key present with another type ends the load.
const json* Key(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

[[noreturn]] void WrongType(const char* key, const char* expected) {
  throw std::invalid_argument(std::string("\"") + key + "\" is not " + expected);
}

std::string ReadString(const json& object, const char* key) {
  const json* value = Key(object, key);
  if (value == nullptr) return {};
  if (!value->is_string()) WrongType(key, "a string");
  return value->get<std::string>();
}

bool ReadBool(const json& object, const char* key) {
  const json* value = Key(object, key);
  if (value == nullptr) return false;
  if (!value->is_boolean()) WrongType(key, "a boolean");
  return value->get<bool>();
}

// A time the record keeps in signed 64 bits: a larger integer is no value the
// engine wrote, and taken as it is it would wrap to a time before 1970
// (18446744073709551615 read as -1) and be written back so.
std::int64_t ReadInt(const json& object, const char* key) {
  const json* value = Key(object, key);
  if (value == nullptr) return 0;
  if (!value->is_number_integer()) WrongType(key, "an integer");
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    WrongType(key, "an integer from -9223372036854775808 to 9223372036854775807");
  return value->get<std::int64_t>();
}

// An id or a count the record keeps in 32 bits: an integer outside them is
// no value the engine wrote, and taken modulo 2^32 it would name another role
// (a forced role of -1 read as 4294967295, a role id of 4294967297 as 1).
bool IsU32(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= UINT32_MAX;
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

std::uint32_t ReadU32(const json& object, const char* key) {
  const json* value = Key(object, key);
  if (value == nullptr) return 0;
  if (!IsU32(*value)) WrongType(key, "an integer from 0 to 4294967295");
  return value->get<std::uint32_t>();
}

std::vector<std::uint32_t> ReadIds(const json& object, const char* key) {
  const json* value = Key(object, key);
  if (value == nullptr) return {};
  if (!value->is_array()) WrongType(key, "an array");
  std::vector<std::uint32_t> ids;
  for (const json& id : *value) {
    if (!IsU32(id)) WrongType(key, "an array of integers from 0 to 4294967295");
    ids.push_back(id.get<std::uint32_t>());
  }
  return ids;
}

// A record's settings object (a profile, a role's video or remote mic kill,
// a page, a key) in the form the engine writes it. Fields and enum names a
// newer engine added are passed over; one that does not parse is damage,
// which ends the load as a value of the wrong type does: read as none, a
// role's settings would silently become the defaults.
template <typename Message>
Message ReadMessage(const json& value, const char* key) {
  Message message;
  if (!value.is_object() || !orvex::stt::JsonToProto(value, &message)) WrongType(key, "an object of its settings");
  return message;
}

// A role's settings stored with an enum value this engine does not know (a
// rights setting written by hand or restored): read as the field's default,
// which grants nothing, and named; each such value is a setting no change
// could set, which the listing would otherwise show and refuse written back.
void ClearUnknownEnums(google::protobuf::Message& message, const std::string& path, std::vector<std::string>* leftOut) {
  using google::protobuf::FieldDescriptor;
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    const std::string at = path.empty() ? field->name() : path + "." + field->name();
    const auto named = [&](const std::string& where, int value) {
      if (leftOut != nullptr)
        leftOut->push_back(where + " " + std::to_string(value) + " is not a known " + field->enum_type()->name() +
                           " value");
    };
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
      if (field->is_repeated()) {
        std::vector<int> known;
        bool dropped = false;
        for (int n = 0; n < reflection->FieldSize(message, field); ++n) {
          const int value = reflection->GetRepeatedEnumValue(message, field, n);
          if (field->enum_type()->FindValueByNumber(value) != nullptr) {
            known.push_back(value);
          } else {
            named(at + "[" + std::to_string(n) + "]", value);
            dropped = true;
          }
        }
        if (!dropped) continue;
        reflection->ClearField(&message, field);
        for (const int value : known) reflection->AddEnumValue(&message, field, value);
      } else if (reflection->HasField(message, field) || !field->has_presence()) {
        const int value = reflection->GetEnumValue(message, field);
        if (field->enum_type()->FindValueByNumber(value) != nullptr) continue;
        named(at, value);
        reflection->ClearField(&message, field);
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int n = 0; n < reflection->FieldSize(message, field); ++n)
          ClearUnknownEnums(*reflection->MutableRepeatedMessage(&message, field, n),
                            at + "[" + std::to_string(n) + "]", leftOut);
      } else if (reflection->HasField(message, field)) {
        ClearUnknownEnums(*reflection->MutableMessage(&message, field), at, leftOut);
      }
    }
  }
}

template <typename Message>
std::optional<Message> ReadProfile(const json& object, const char* key) {
  const json* value = Key(object, key);
  if (value == nullptr) return std::nullopt;
  return ReadMessage<Message>(*value, key);
}

template <typename Message>
std::vector<Message> ReadMessages(const json& object, const char* key) {
  const json* value = Key(object, key);
  if (value == nullptr) return {};
  if (!value->is_array()) WrongType(key, "an array");
  std::vector<Message> messages;
  for (const json& entry : *value) messages.push_back(ReadMessage<Message>(entry, key));
  return messages;
}

// A role's panel encryption: off, optional or required. A larger value is a
// setting of a newer engine this one does not know: it is read as the
// strictest known, never as off, with a WARNING naming the role (the file
// then is written back with "required"). A negative one is no engine's.
audio_worker::PanelEncryption ReadPanelEncryption(const json& object, std::uint32_t roleId) {
  const json* value = Key(object, "panelEncryption");
  if (value == nullptr) return audio_worker::PANEL_ENCRYPTION_OFF;
  if (!IsU32(*value)) WrongType("panelEncryption", "an integer from 0 to 2");
  const std::uint32_t setting = value->get<std::uint32_t>();
  if (setting <= audio_worker::PANEL_ENCRYPTION_REQUIRED) return static_cast<audio_worker::PanelEncryption>(setting);
  LOG(WARNING) << "[WebUserService] Role " << roleId << " of the users file: panelEncryption " << setting
               << " is not a setting this engine knows; it is read as required";
  return audio_worker::PANEL_ENCRYPTION_REQUIRED;
}

// A stored profile keeps only what a change could set: a value the API
// refuses (a codec 9, a bit rate of 100000), in a file written by hand or
// restored, is left out and named, so that the listing, the mesh's seed and
// a listing written back all hold the same settings the panels use.
template <typename Message>
void LeaveOutRefused(std::optional<Message>& profile, const std::string& who, const char* field,
                     std::vector<std::string>* leftOut) {
  if (!profile) return;
  for (const std::string& refusal : orvex::panel_media::DropInvalid(*profile))
    if (leftOut != nullptr) leftOut->push_back(who + ": " + field + "." + refusal);
}

UserRecord ReadUser(const json& entry, std::vector<std::string>* leftOut) {
  if (!entry.is_object()) throw std::invalid_argument("a user entry is not an object");
  UserRecord user;
  user.userId = ReadString(entry, "userId");
  user.passwordHash = ReadString(entry, "passwordHash");
  user.resetToken = ReadString(entry, "resetToken");
  user.hasCompletedSetup = ReadBool(entry, "hasCompletedSetup");
  user.createdAt = ReadInt(entry, "createdAt");
  user.roleIds = ReadIds(entry, "roleIds");
  user.forcedRoleId = ReadU32(entry, "forcedRoleId");
  user.authGeneration = ReadU32(entry, "authGeneration");
  user.allowEmptyPassword = ReadBool(entry, "allowEmptyPassword");
  user.directory = ReadBool(entry, "directory");
  if (user.directory) {
    user.entra = ReadBool(entry, "entra");
    user.passwordHash.clear();
    user.resetToken.clear();
    user.hasCompletedSetup = true;
    user.allowEmptyPassword = false;
  } else if (user.hasCompletedSetup) {
    // A completed account holds no reset code, as its mesh form does not: a
    // code left beside its password (a file written by hand or by an older
    // engine) would still set a new password for whoever had been given it.
    user.resetToken.clear();
  } else {
    // In reset state the code signs in, never a password.
    user.passwordHash.clear();
  }
  user.defaultRoleId = ReadU32(entry, "defaultRoleId");
  user.userUuid = orvex::directory::Lower(ReadString(entry, "userUuid"));
  user.displayName = ReadString(entry, "displayName");
  user.passwordChangedAtMs = ReadInt(entry, "passwordChangedAtMs");
  user.global = ReadBool(entry, "global");
  user.audioProfile = ReadProfile<audio_worker::PanelAudioProfile>(entry, "audioProfile");
  user.videoProfile = ReadProfile<audio_worker::PanelVideoProfile>(entry, "videoProfile");
  const std::string who = "user '" + user.userId.substr(0, 64) + "'";
  LeaveOutRefused(user.audioProfile, who, "audio_profile", leftOut);
  LeaveOutRefused(user.videoProfile, who, "video_profile", leftOut);
  return user;
}

RoleRecord ReadRole(const json& entry, std::vector<std::string>* leftOut) {
  if (!entry.is_object()) throw std::invalid_argument("a role entry is not an object");
  RoleRecord role;
  role.roleId = ReadU32(entry, "roleId");
  role.name = ReadString(entry, "name");
  role.partyLineIds = ReadIds(entry, "partyLineIds");
  role.allPartyLines = ReadBool(entry, "allPartyLines");
  role.hasKeys = ReadBool(entry, "hasKeys");
  role.global = ReadBool(entry, "global");
  if (auto video = ReadProfile<audio_worker::WebRoleVideo>(entry, "video")) role.video = std::move(*video);
  role.panelEncryption = ReadPanelEncryption(entry, role.roleId);
  if (auto rmk = ReadProfile<audio_worker::WebRoleRmk>(entry, "rmk")) role.rmk = std::move(*rmk);
  role.audioProfile = ReadProfile<audio_worker::PanelAudioProfile>(entry, "audioProfile");
  role.videoProfile = ReadProfile<audio_worker::PanelVideoProfile>(entry, "videoProfile");
  const std::string who = "role " + std::to_string(role.roleId);
  LeaveOutRefused(role.audioProfile, who, "audio_profile", leftOut);
  LeaveOutRefused(role.videoProfile, who, "video_profile", leftOut);
  role.pages = ReadMessages<audio_worker::WebRolePage>(entry, "pages");
  role.keys = ReadMessages<audio_worker::WebRoleKey>(entry, "keys");
  ClearUnknownEnums(role.video, who + ": video", leftOut);
  ClearUnknownEnums(role.rmk, who + ": rmk", leftOut);
  for (std::size_t n = 0; n < role.pages.size(); ++n)
    ClearUnknownEnums(role.pages[n], who + ": pages[" + std::to_string(n) + "]", leftOut);
  for (std::size_t n = 0; n < role.keys.size(); ++n)
    ClearUnknownEnums(role.keys[n], who + ": keys[" + std::to_string(n) + "]", leftOut);
  return role;
}

json UserJson(const UserRecord& user) {
  json object = {{"userId", user.userId},
                 {"passwordHash", user.passwordHash},
                 {"resetToken", user.resetToken},
                 {"hasCompletedSetup", user.hasCompletedSetup},
                 {"createdAt", user.createdAt},
                 {"roleIds", user.roleIds},
                 {"forcedRoleId", user.forcedRoleId},
                 {"authGeneration", user.authGeneration},
                 {"allowEmptyPassword", user.allowEmptyPassword},
                 {"defaultRoleId", user.defaultRoleId}};
  if (user.directory) object["directory"] = true;
  if (user.directory && user.entra) object["entra"] = true;
  if (!user.userUuid.empty()) object["userUuid"] = user.userUuid;
  if (!user.displayName.empty()) object["displayName"] = user.displayName;
  // Every time the record holds, one before 1970 too (the administration
  // application's is taken as sent): written only when positive, a restart
  // read it as unknown, and an older message then lost to it.
  if (user.passwordChangedAtMs != 0) object["passwordChangedAtMs"] = user.passwordChangedAtMs;
  if (user.global) object["global"] = true;
  if (user.audioProfile) object["audioProfile"] = orvex::stt::ProtoToJson(*user.audioProfile);
  if (user.videoProfile) object["videoProfile"] = orvex::stt::ProtoToJson(*user.videoProfile);
  return object;
}

json RoleJson(const RoleRecord& role) {
  json object = {{"roleId", role.roleId},
                 {"name", role.name},
                 {"partyLineIds", role.partyLineIds},
                 {"allPartyLines", role.allPartyLines},
                 {"hasKeys", role.hasKeys}};
  if (role.global) object["global"] = true;
  if (role.video.ByteSizeLong() > 0) object["video"] = orvex::stt::ProtoToJson(role.video);
  if (role.panelEncryption != 0) object["panelEncryption"] = static_cast<int>(role.panelEncryption);
  if (role.rmk.ByteSizeLong() > 0) object["rmk"] = orvex::stt::ProtoToJson(role.rmk);
  if (role.audioProfile) object["audioProfile"] = orvex::stt::ProtoToJson(*role.audioProfile);
  if (role.videoProfile) object["videoProfile"] = orvex::stt::ProtoToJson(*role.videoProfile);
  if (!role.pages.empty()) {
    json pages = json::array();
    for (const auto& page : role.pages) pages.push_back(orvex::stt::ProtoToJson(page));
    object["pages"] = std::move(pages);
  }
  if (!role.keys.empty()) {
    json keys = json::array();
    for (const auto& key : role.keys) keys.push_back(orvex::stt::ProtoToJson(key));
    object["keys"] = std::move(keys);
  }
  return object;
}

std::vector<std::uint32_t> RoleIds(const google::protobuf::RepeatedPtrField<audio_worker::WebRole>& roles) {
  std::vector<std::uint32_t> ids;
  for (const audio_worker::WebRole& role : roles) ids.push_back(role.role_id());
  return ids;
}

// The user names one of the roles (sorted ids) as a role, forced or default role.
bool HoldsAnyRole(const UserRecord& user, const std::vector<std::uint32_t>& roles) {
  const auto named = [&roles](std::uint32_t id) { return id != 0 && std::binary_search(roles.begin(), roles.end(), id); };
  return named(user.forcedRoleId) || named(user.defaultRoleId) || std::any_of(user.roleIds.begin(), user.roleIds.end(), named);
}

// The users and roles changed while the mesh node did not run, each with
// the digest of the mesh form it was changed from:
// {"users": [{"id": user id, "from": digest}, ...], "roles": [{"id": role id, "from": digest}, ...]}.
json UnsharedJson(const std::map<std::string, std::string>& users, const std::map<std::uint32_t, std::string>& roles) {
  json named = json::array();
  for (const auto& [id, from] : users) named.push_back({{"id", id}, {"from", from}});
  json numbered = json::array();
  for (const auto& [id, from] : roles) numbered.push_back({{"id", id}, {"from", from}});
  return {{"users", std::move(named)}, {"roles", std::move(numbered)}};
}

void ReadUnshared(const json& object, std::map<std::string, std::string>& users,
                  std::map<std::uint32_t, std::string>& roles) {
  const json* value = Key(object, "unshared");
  if (value == nullptr) return;
  constexpr const char* kForm = "an object of \"users\" and \"roles\" arrays of {\"id\", \"from\"}";
  if (!value->is_object()) WrongType("unshared", kForm);
  std::map<std::string, std::string> named;
  std::map<std::uint32_t, std::string> numbered;
  const auto entries = [&](const char* key, const auto& take) {
    const json* list = Key(*value, key);
    if (list == nullptr) return;
    if (!list->is_array()) WrongType("unshared", kForm);
    for (const json& entry : *list) {
      if (!entry.is_object()) WrongType("unshared", kForm);
      take(entry, ReadString(entry, "from"));
    }
  };
  entries("users", [&](const json& entry, std::string from) {
    const json* id = Key(entry, "id");
    if (id == nullptr || !id->is_string()) WrongType("unshared", kForm);
    named.insert_or_assign(id->get<std::string>(), std::move(from));
  });
  entries("roles", [&](const json& entry, std::string from) {
    const json* id = Key(entry, "id");
    if (id == nullptr || !IsU32(*id)) WrongType("unshared", kForm);
    numbered.insert_or_assign(id->get<std::uint32_t>(), std::move(from));
  });
  users = std::move(named);
  roles = std::move(numbered);
}

// The journal beside the users file: "web_users.json" keeps its changes in "web_users.journal".
std::string JournalPathOf(std::string_view usersFile) {
  return std::filesystem::path(usersFile).replace_extension(".journal").string();
}

std::uint64_t SessionClockOf(const WebUserService::Clock& clock) {
  const auto now = clock.system ? clock.system() : std::chrono::system_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

// A user's or role's own media settings are judged as the core's are: a
// value the panels cannot use is refused with why, not taken and then left
// out when a panel's settings are worked out.
template <typename Message>
std::string ProfilesProblem(const Message& message) {
  if (message.has_audio_profile()) {
    orvex::panel_media::AudioProfile scratch;
    if (std::string problem = orvex::panel_media::Merge(message.audio_profile(), scratch); !problem.empty())
      return "audio_profile." + problem;
  }
  if (message.has_video_profile()) {
    orvex::panel_media::VideoProfile scratch;
    if (std::string problem = orvex::panel_media::Merge(message.video_profile(), scratch); !problem.empty())
      return "video_profile." + problem;
  }
  return {};
}

}  // namespace

std::string WebUserService::RecordProblem(const audio_worker::WebRole& role) {
  if (std::string problem = web_user_directory::Problem(role); !problem.empty()) return problem;
  const std::string problem = ProfilesProblem(role);
  return problem.empty() ? problem : "role " + std::to_string(role.role_id()) + ": " + problem;
}

std::string WebUserService::RecordProblem(const audio_worker::WebUser& user) {
  if (std::string problem = web_user_directory::Problem(user); !problem.empty()) return problem;
  const std::string problem = ProfilesProblem(user);
  return problem.empty() ? problem : "user '" + user.user_id().substr(0, 64) + "': " + problem;
}

WebUserService::WebUserService(std::string_view usersFile, orvex::EngineConfigs configs, Clock clock)
    : usersFile_(usersFile),
      configs_(std::move(configs)),
      clock_(std::move(clock)),
      sessions_(static_cast<std::uint64_t>(configs_.webPanel.read()->data.idle_timeout_s.count()),
                static_cast<std::uint64_t>(configs_.webPanel.read()->data.hard_timeout_s.count()),
                [clock = clock_] { return SessionClockOf(clock); }),
      directoryClient_(orvex::directory::MakeLdapClient()),
      entraClient_(orvex::entra::MakeHttpsTokenClient()),
      panelAuth_(orvex::panel_auth::MakeHttpClient()),
      panelAuthSettings_([this] { return relaySettings(); }),
      store_(usersFile_, JournalPathOf(usersFile_), StoredFile::FileAccess::OwnerOnly, true) {
  sessions_.setEndObserver([this](const std::vector<WebUserSessions::Ended>& ended) { sessionsEnded(ended); });
  loadFromFile();
  loadDirectory();
  loadRemovals();
  standInHash();
  sweepThread_ = std::thread([this] { sweepLoop(); });
  compactThread_ = std::thread([this] { compactLoop(); });
}

WebUserService::~WebUserService() {
  stopHttpServer();
  {
    std::lock_guard hold(sweepMutex_);
    sweepStop_ = true;
  }
  sweepWake_.notify_all();
  if (sweepThread_.joinable()) sweepThread_.join();
  {
    std::lock_guard hold(compactMutex_);
    compactStop_ = true;
  }
  compactWake_.notify_all();
  if (compactThread_.joinable()) compactThread_.join();
  // The snapshot takes in the journal, which then goes: a stopped engine's
  // folder holds the users file alone.
  std::lock_guard hold(usersMutex_);
  compactLocked();
  if (store_.journalBytes() == 0) store_.removeJournal();
}

std::int64_t WebUserService::nowEpochSeconds() const {
  const auto now = clock_.system ? clock_.system() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

std::chrono::steady_clock::time_point WebUserService::steadyNow() const {
  return clock_.steady ? clock_.steady() : std::chrono::steady_clock::now();
}

// ---- The users file ----

std::string WebUserService::readUsersDocument(std::string_view text, Tables& tables, bool& managedByAdmin,
                                              std::vector<std::string>* leftOut) {
  json document;
  try {
    document = json::parse(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  const json* users = document.is_object() ? Key(document, "users") : nullptr;
  if (users == nullptr || !users->is_array()) return "it holds no \"users\" array";
  try {
    managedByAdmin = ReadBool(document, "managedByAdmin");
    for (const json& entry : *users) {
      UserRecord user = ReadUser(entry, leftOut);
      if (user.userId.empty()) continue;
      const std::string id = user.userId;
      tables.users[id] = std::move(user);
    }
    ReadUnshared(document, tables.unsharedUsers, tables.unsharedRoles);
    if (const json* roles = Key(document, "roles"); roles != nullptr) {
      // Roles of any other form are not read, so the file is kept as found.
      if (!roles->is_array()) throw std::invalid_argument("\"roles\" is not an array");
      for (const json& entry : *roles) {
        RoleRecord role = ReadRole(entry, leftOut);
        if (role.roleId == 0) continue;
        const std::uint32_t id = role.roleId;
        tables.roles[id] = std::move(role);
      }
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

std::string WebUserService::applyJournalRecord(std::string_view record, Tables& tables,
                                               std::vector<std::string>* leftOut) {
  json change;
  try {
    change = json::parse(record);
  } catch (const std::exception& e) {
    return std::string("is not JSON: ") + e.what();
  }
  if (!change.is_object()) return "is not an object";
  Tables put;
  bool unshared = false;
  std::vector<std::string> removedUsers;
  std::vector<std::uint32_t> removedRoles;
  try {
    if (const json* users = Key(change, "users"); users != nullptr) {
      if (!users->is_array()) throw std::invalid_argument("\"users\" is not an array");
      for (const json& entry : *users) {
        UserRecord user = ReadUser(entry, leftOut);
        if (user.userId.empty()) throw std::invalid_argument("a user has no id");
        const std::string id = user.userId;
        put.users.insert_or_assign(id, std::move(user));
      }
    }
    if (const json* roles = Key(change, "roles"); roles != nullptr) {
      if (!roles->is_array()) throw std::invalid_argument("\"roles\" is not an array");
      for (const json& entry : *roles) {
        RoleRecord role = ReadRole(entry, leftOut);
        if (role.roleId == 0) throw std::invalid_argument("a role has id 0");
        const std::uint32_t id = role.roleId;
        put.roles.insert_or_assign(id, std::move(role));
      }
    }
    if (const json* ids = Key(change, "removedUsers"); ids != nullptr) {
      if (!ids->is_array()) throw std::invalid_argument("\"removedUsers\" is not an array");
      for (const json& id : *ids) {
        if (!id.is_string()) throw std::invalid_argument("\"removedUsers\" holds a value that is no string");
        removedUsers.push_back(id.get<std::string>());
      }
    }
    removedRoles = ReadIds(change, "removedRoles");
    if (Key(change, "unshared") != nullptr) {
      ReadUnshared(change, put.unsharedUsers, put.unsharedRoles);
      unshared = true;
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  if (unshared) {
    tables.unsharedUsers = std::move(put.unsharedUsers);
    tables.unsharedRoles = std::move(put.unsharedRoles);
  }
  for (const std::string& id : removedUsers) tables.users.erase(id);
  for (const std::uint32_t id : removedRoles) tables.roles.erase(id);
  for (auto& [id, user] : put.users) tables.users.insert_or_assign(id, std::move(user));
  for (auto& [id, role] : put.roles) tables.roles.insert_or_assign(id, std::move(role));
  return {};
}

void WebUserService::loadFromFile() {
  std::lock_guard hold(usersMutex_);
  const JournaledFile::Read read = store_.read(
      [](std::string_view text) -> std::string {
        Tables tables;
        bool managed = false;
        const std::string why = readUsersDocument(text, tables, managed);
        return why.empty() ? why : "cannot be read: " + why;
      },
      [](std::string_view record) -> std::string {
        Tables scratch;
        return applyJournalRecord(record, scratch);
      },
      // Once written, the users file is never read as missing: the journal's
      // changes alone (or no users at all) would stand for the whole table.
      StoredFile::WhenMissing::kRestoreListed);
  const StoredFile::Read& stored = read.snapshot;
  std::vector<std::string> leftOut;
  std::size_t leftOutOfSnapshot = 0;
  // The changes since the snapshot, each whole: they go over whatever the snapshot gave.
  const auto replay = [&] {
    if (read.records.empty()) return;
    for (const std::string& record : read.records) applyJournalRecord(record, tables_, &leftOut);
    LOG(INFO) << "[WebUserService] Replayed " << read.records.size() << " change(s) from " << store_.journalPath();
    std::lock_guard wake(compactMutex_);
    compactPending_ = true;
  };
  switch (stored.outcome) {
    case StoredFile::Outcome::kMissing:
      if (read.records.empty()) {
        LOG(INFO) << "[WebUserService] No users file found at " << usersFile_ << ", starting with empty user store";
      } else {
        LOG(WARNING) << "[WebUserService] No users file found at " << usersFile_ << ", starting with the changes of "
                     << store_.journalPath() << " alone";
        replay();
      }
      break;
    case StoredFile::Outcome::kUnreadable:
      LOG(ERROR) << "[WebUserService] " << stored.damage << "; starting with empty user store";
      // Its users are still in it: a save would put the empty tables over them.
      unreadableFile_ = stored.damage;
      RaiseUnreadableStoredFileCondition(stored, kUsersFileCondition, SystemEventManager::Category::kBrowser,
                                         "The panel users file",
                                         "the panel starts without the users and roles it holds, and no change of "
                                         "them is written to it");
      break;
    case StoredFile::Outcome::kGood:
    case StoredFile::Outcome::kRestored:
    case StoredFile::Outcome::kRefused: {
      bool managed = false;
      const std::string why = readUsersDocument(stored.content, tables_, managed, &leftOut);
      leftOutOfSnapshot = leftOut.size();
      managedByAdmin_ = managed;
      replay();
      if (why.empty()) {
        LOG(INFO) << "[WebUserService] Loaded " << tables_.users.size() << " user(s) and " << tables_.roles.size()
                  << " role(s) from " << (stored.outcome == StoredFile::Outcome::kRestored ? stored.previous
                                                                                            : usersFile_);
      } else if (why == "it holds no \"users\" array") {
        LOG(ERROR) << "[WebUserService] Invalid users file format";
      } else {
        LOG(ERROR) << "[WebUserService] Error loading users file: " << why;
      }
      // A damaged file that could not be moved aside is kept as found before the first save.
      if (stored.outcome == StoredFile::Outcome::kRefused && stored.keptAs.empty()) unreadFile_ = stored.content;
      break;
    }
  }
  // A damaged file is kept as found already (or before the first save over it).
  const bool snapshotKept = stored.outcome == StoredFile::Outcome::kRefused;
  reportLeftOutLocked(leftOut, stored.content, leftOutOfSnapshot > 0 && !snapshotKept,
                      leftOut.size() > leftOutOfSnapshot);
  rolesChangedLocked();
  reportRolesOfUsersLocked();
  RaiseStoredFileCondition(stored, kUsersFileCondition, SystemEventManager::Category::kBrowser, "The panel users file",
                           stored.outcome == StoredFile::Outcome::kRefused
                               ? "Of it the engine read the users and roles before the fault (" +
                                     std::to_string(tables_.users.size()) + " user(s), " +
                                     std::to_string(tables_.roles.size()) + " role(s))"
                               : std::string());
  if (read.journalAlarm()) {
    SystemEventManager::Instance().Raise(kUsersJournalCondition, SystemEventManager::Severity::kAlarm,
                                         SystemEventManager::Category::kBrowser,
                                         read.journalTitle("The panel users file"), read.journalDetail());
  }
}

void WebUserService::reportLeftOutLocked(const std::vector<std::string>& leftOut, const std::string& snapshot,
                                         bool fromSnapshot, bool fromJournal) {
  if (leftOut.empty()) {
    SystemEventManager::Instance().Clear(kLeftOutCondition);
    return;
  }
  constexpr std::size_t kNamed = 20;
  for (std::size_t i = 0; i < leftOut.size() && i < kNamed; ++i)
    LOG(WARNING) << "[WebUserService] The users file's " << leftOut[i] << "; left out, as no change could set it";
  if (leftOut.size() > kNamed)
    LOG(WARNING) << "[WebUserService] The users file held " << leftOut.size() << " such settings in all";
  // The files as found are kept beside them, so that nothing read is lost
  // when the tables are next written over them.
  std::vector<std::string> kept;
  const auto keep = [&](const std::string& path, std::string_view content) {
    const std::string base = path + ".left-out-settings-" + StoredFile::keptAsideStamp();
    std::string target = base;
    std::error_code ignored;
    for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(target, ignored)); ++n)
      target = base + "-" + std::to_string(n);
    std::string error;
    if (!OrvexCoreUtilities::writeFileAtomically(target, content, false, OrvexCoreUtilities::FileAccess::OwnerOnly,
                                                 &error)) {
      LOG(ERROR) << "[WebUserService] Could not keep " << path << " as found: " << error;
      return false;
    }
    kept.push_back(target);
    return true;
  };
  // A snapshot that cannot be kept now is kept before the first save over it.
  bool allKept = true;
  if (fromSnapshot && !keep(usersFile_, snapshot)) {
    unreadFile_ = snapshot;
    allKept = false;
  }
  if (fromJournal) {
    std::ifstream in(store_.journalPath(), std::ios::binary);
    const std::string journal{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    allKept = !in.bad() && keep(store_.journalPath(), journal) && allKept;
  }
  // Once kept, the files are written without them at once: each start would
  // otherwise find, tell and keep the same settings again.
  if (allKept && !unreadFile_ && !writeUsersFile()) {
    snapshotOwed_ = true;
    std::lock_guard wake(compactMutex_);
    compactPending_ = true;
  }
  std::string named;
  for (std::size_t i = 0; i < leftOut.size() && i < 3; ++i) named += (i == 0 ? "" : "; ") + leftOut[i];
  if (leftOut.size() > 3) named += "; and " + std::to_string(leftOut.size() - 3) + " more (the log names them)";
  std::string where;
  for (const std::string& path : kept) where += (where.empty() ? "" : " and ") + path;
  LOG(WARNING) << "[WebUserService] Left out " << leftOut.size() << " stored setting(s) no change could set"
               << (where.empty() ? std::string() : "; the files as found are kept as " + where);
  SystemEventManager::Instance().Raise(
      kLeftOutCondition, SystemEventManager::Severity::kWarning, SystemEventManager::Category::kBrowser,
      "Settings of the panel users file were left out",
      std::to_string(leftOut.size()) + " setting(s) of " + usersFile_ +
          " are values no change could set; they are left out (" + named + ")" +
          (where.empty() ? std::string() : "; the files as found are kept as " + where));
}

void WebUserService::reportRolesOfUsersLocked() const {
  // Kept as read: an older engine stored such ids, and they grant nothing.
  std::size_t reported = 0;
  for (const auto& [id, user] : tables_.users) {
    audio_worker::WebUserUpdate held;
    held.set_user_id(user.userId);
    held.mutable_role_ids()->Add(user.roleIds.begin(), user.roleIds.end());
    held.set_forced_role_id(user.forcedRoleId);
    held.set_default_role_id(user.defaultRoleId);
    const std::string problem =
        web_user_directory::RolesProblem(held, [this](std::uint32_t role) { return tables_.roles.contains(role); });
    if (problem.empty() || ++reported > 20) continue;
    LOG(WARNING) << "[WebUserService] The users file's " << problem << "; kept as read, it grants nothing";
  }
  if (reported > 20)
    LOG(WARNING) << "[WebUserService] The users file holds " << reported << " user(s) with such role ids in all";
}

void WebUserService::setConfigurationChanged(std::function<void()> changed) {
  std::lock_guard hold(configurationMutex_);
  configurationChanged_ = std::move(changed);
}

void WebUserService::tablesChangedLocked() {
  if (!managedByAdmin_) return;
  orvex::ConfigurationGeneration::Bump();
  std::function<void()> changed;
  {
    std::lock_guard hold(configurationMutex_);
    changed = configurationChanged_;
  }
  if (changed) changed();
}

bool WebUserService::saveToFile() {
  if (saveWholeFile()) return true;
  snapshotOwed_ = true;
  std::lock_guard wake(compactMutex_);
  lastAppend_ = std::chrono::steady_clock::now();
  compactPending_ = true;
  compactWake_.notify_all();
  return false;
}

void WebUserService::saveFailedLocked(Unsaved what, const std::string& error) {
  unsaved_ = std::max(unsaved_, what);
  unsavedError_ = error;
  SystemEventManager::Instance().Raise(
      kSaveFailedCondition, SystemEventManager::Severity::kAlarm, SystemEventManager::Category::kBrowser,
      "The panel users file could not be saved",
      error + "; a change made on this core that cannot be saved is taken back and answered as failed, and what " +
          usersFile_ + " does not hold yet (changes in its journal, or taken from the mesh or the administration "
          "application) is written again every second until it can be");
}

void WebUserService::savedLocked(Unsaved what) {
  if (unsaved_ == Unsaved::kNone || what < unsaved_) return;
  unsaved_ = Unsaved::kNone;
  unsavedError_.clear();
  // The condition goes before the line that says so: whoever reads the line
  // finds it gone.
  SystemEventManager::Instance().Clear(kSaveFailedCondition);
  LOG(INFO) << "[WebUserService] " << usersFile_ << " is saved again";
}

bool WebUserService::saveWholeFile() {
  struct Changed {
    WebUserService& service;
    ~Changed() { service.tablesChangedLocked(); }  // after the change, on every return
  } const changed{*this};
  if (unreadFile_) {
    // What could not be read is kept whole, beside the file, before the
    // tables replace it.
    std::string kept = usersFile_ + ".damaged-" + std::to_string(nowEpochSeconds());
    std::error_code ignored;
    for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(kept, ignored)); ++n)
      kept = usersFile_ + ".damaged-" + std::to_string(nowEpochSeconds()) + "-" + std::to_string(n);
    std::string error;
    if (!OrvexCoreUtilities::writeFileAtomically(kept, *unreadFile_, false,
                                                 OrvexCoreUtilities::FileAccess::OwnerOnly, &error)) {
      LOG(ERROR) << "[WebUserService] Could not keep the unread users file at " << kept << " (" << error
                 << "), so " << usersFile_ << " is not saved over";
      saveFailedLocked(Unsaved::kSnapshot, error);
      return false;
    }
    LOG(WARNING) << "[WebUserService] Kept the users file as it was found at " << kept;
    SystemEventManager::Instance().Raise(kUsersFileCondition, SystemEventManager::Severity::kWarning,
                                         SystemEventManager::Category::kBrowser,
                                         "The panel users file could not be read",
                                         usersFile_ + " could not be read at start; the file as found is kept as " +
                                             kept + ", and " + usersFile_ + " now holds the users and roles read "
                                             "from it with the changes since");
    unreadFile_.reset();
  }
  userTexts_.clear();
  roleTexts_.clear();
  userForms_.clear();
  roleForms_.clear();
  meshRecheckAll_ = true;
  return writeUsersFile();
}

bool WebUserService::saveChangedToFile(const Undo& changed) {
  if (unreadFile_ || !unreadableFile_.empty()) return saveWholeFile();
  struct Changed {
    WebUserService& service;
    ~Changed() { service.tablesChangedLocked(); }  // after the change, on every return
  } const tell{*this};
  const auto forget = [&] {
    for (const auto& [id, user] : changed.users) {
      userTexts_.erase(id);
      userForms_.erase(id);
      recheckLocked(id);
    }
    for (const auto& [id, role] : changed.roles) {
      roleTexts_.erase(id);
      roleForms_.erase(id);
      recheckLocked(id);
    }
  };
  forget();
  if (snapshotOwed_) {
    // What earlier saves could not write goes with this change: the whole tables.
    if (writeUsersFile()) return true;
    forget();
    return false;
  }
  json record = json::object();
  try {
    json users = json::array();
    json removedUsers = json::array();
    for (const auto& [id, before] : changed.users) {
      if (const auto now = tables_.users.find(id); now != tables_.users.end())
        users.push_back(UserJson(now->second));
      else
        removedUsers.push_back(id);
    }
    json roles = json::array();
    json removedRoles = json::array();
    for (const auto& [id, before] : changed.roles) {
      if (const auto now = tables_.roles.find(id); now != tables_.roles.end())
        roles.push_back(RoleJson(now->second));
      else
        removedRoles.push_back(id);
    }
    if (!users.empty()) record["users"] = std::move(users);
    if (!removedUsers.empty()) record["removedUsers"] = std::move(removedUsers);
    if (!roles.empty()) record["roles"] = std::move(roles);
    if (!removedRoles.empty()) record["removedRoles"] = std::move(removedRoles);
    if (unsharedDirty_) record["unshared"] = UnsharedJson(tables_.unsharedUsers, tables_.unsharedRoles);
  } catch (const std::exception& e) {
    LOG(ERROR) << "[WebUserService] Failed to write " << usersFile_ << ": " << e.what();
    return false;
  }
  std::string error;
  switch (store_.append(record.dump(), &error)) {
    case JournaledFile::Append::kDone: {
      unsharedDirty_ = false;
      savedLocked(Unsaved::kJournal);
      std::lock_guard wake(compactMutex_);
      lastAppend_ = std::chrono::steady_clock::now();
      compactPending_ = true;
      compactNow_ = compactNow_ || store_.journalBytes() >= std::max<std::uint64_t>(kCompactJournalBytes, writtenBytes_);
      compactWake_.notify_all();
      return true;
    }
    case JournaledFile::Append::kNoJournal:
      if (writeUsersFile()) return true;
      break;
    case JournaledFile::Append::kFailed:
      LOG(ERROR) << "[WebUserService] Failed to save the change to " << usersFile_ << ": " << error;
      saveFailedLocked(Unsaved::kJournal, error);
      break;
  }
  // The records are put back as they were: their texts are formed again.
  forget();
  return false;
}

void WebUserService::compactLocked() {
  if (store_.journalBytes() == 0 && !snapshotOwed_) return;
  if (unreadFile_) {
    saveToFile();
    return;
  }
  const bool told = unsaved_ == Unsaved::kSnapshot;
  if (!writeUsersFile() && !told)
    LOG(WARNING) << "[WebUserService] The journal stays until the snapshot can be written";
}

void WebUserService::compactLoop() {
  std::unique_lock lock(compactMutex_);
  while (!compactStop_) {
    if (!compactPending_) {
      compactWake_.wait(lock, [this] { return compactStop_ || compactPending_; });
      continue;
    }
    // A quiet spell since the last change, or a journal grown large.
    if (!compactNow_ &&
        !compactWake_.wait_until(lock, lastAppend_ + kCompactQuiet, [this] { return compactStop_ || compactNow_; }) &&
        std::chrono::steady_clock::now() < lastAppend_ + kCompactQuiet)
      continue;
    if (compactStop_) break;
    compactPending_ = false;
    compactNow_ = false;
    lock.unlock();
    bool folded = false;
    {
      std::lock_guard hold(usersMutex_);
      compactLocked();
      folded = store_.journalBytes() == 0 && !snapshotOwed_;
    }
    lock.lock();
    if (!folded) {
      // Tried again after the next quiet spell.
      compactPending_ = true;
      lastAppend_ = std::chrono::steady_clock::now();
    }
  }
}

bool WebUserService::writeUsersFile() {
  // The text json::dump(2) gives the whole document, made of each record's
  // own text, so an unchanged record is not formed again.
  const auto element = [](const json& record) {
    std::string text = "    ";
    for (const char c : record.dump(2)) {
      text.push_back(c);
      if (c == '\n') text.append("    ");
    }
    return text;
  };
  std::string text;
  text.reserve(writtenBytes_ + 4096);
  text = "{\n";
  try {
    if (managedByAdmin_) text += "  \"managedByAdmin\": true,\n";
    if (!tables_.unsharedUsers.empty() || !tables_.unsharedRoles.empty())
      text += "  \"unshared\": " + UnsharedJson(tables_.unsharedUsers, tables_.unsharedRoles).dump() + ",\n";
    const auto array = [&text](const auto& table, auto& texts, const auto& form) {
      if (table.empty()) {
        text += "[]";
        return;
      }
      text += "[\n";
      bool first = true;
      for (const auto& [id, record] : table) {
        auto cached = texts.find(id);
        if (cached == texts.end()) cached = texts.emplace(id, form(record)).first;
        if (!first) text += ",\n";
        first = false;
        text += cached->second;
      }
      text += "\n  ]";
    };
    text += "  \"roles\": ";
    array(tables_.roles, roleTexts_, [&element](const RoleRecord& role) { return element(RoleJson(role)); });
    text += ",\n  \"users\": ";
    array(tables_.users, userTexts_, [&element](const UserRecord& user) { return element(UserJson(user)); });
    text += "\n}\n";
  } catch (const std::exception& e) {
    LOG(ERROR) << "[WebUserService] Failed to write " << usersFile_ << ": " << e.what();
    return false;
  }
  std::string error;
  if (!unreadableFile_.empty()) {
    error = unreadableFile_ + " at start, so it is not written over in this run";
    if (unsaved_ != Unsaved::kSnapshot || error != unsavedError_)
      LOG(ERROR) << "[WebUserService] " << usersFile_ << " is not saved: " << error;
    saveFailedLocked(Unsaved::kSnapshot, error);
    return false;
  }
  if (!store_.compact(text, &error)) {
    // Tried again every second while it fails: logged again when the reason changes.
    if (unsaved_ != Unsaved::kSnapshot || error != unsavedError_)
      LOG(ERROR) << "[WebUserService] Failed to open " << usersFile_ << " for writing: " << error;
    saveFailedLocked(Unsaved::kSnapshot, error);
    return false;
  }
  snapshotOwed_ = false;
  unsharedDirty_ = false;
  savedLocked(Unsaved::kSnapshot);
  writtenBytes_ = text.size();
  LOG(INFO) << "[WebUserService] Saved " << tables_.users.size() << " user(s) to " << usersFile_;
  return true;
}

WebUserService::Undo WebUserService::undoLocked(const std::vector<std::string>& users,
                                                const std::vector<std::uint32_t>& roles) const {
  Undo undo;
  for (const std::string& id : users) {
    const auto found = tables_.users.find(id);
    undo.users.emplace(id, found == tables_.users.end() ? std::nullopt : std::optional(found->second));
  }
  for (const std::uint32_t id : roles) {
    const auto found = tables_.roles.find(id);
    undo.roles.emplace(id, found == tables_.roles.end() ? std::nullopt : std::optional(found->second));
  }
  return undo;
}

bool WebUserService::saveOrRestoreLocked(Undo before) {
  // A change made here while this core's mesh node does not run is this
  // core's own until the mesh holds it: the mesh's copy, older, would
  // otherwise replace it (a user made here gone, one deleted back) as soon
  // as the node runs again.
  bool meshNode = false;
  {
    std::lock_guard hold(hooksMutex_);
    meshNode = static_cast<bool>(hooks_.commit);
  }
  std::vector<std::string> markedUsers;
  std::vector<std::uint32_t> markedRoles;
  const bool wasDirty = unsharedDirty_;
  if (meshNode && !managedByAdmin_) {
    // Each with the form it had before its first change here, which is the
    // mesh's while this core kept up with it.
    for (const auto& [id, user] : before.users) {
      if (tables_.unsharedUsers.contains(id)) continue;
      const std::optional<audio_worker::WebUser> form = user ? std::optional(UserToProto(*user)) : std::nullopt;
      tables_.unsharedUsers.emplace(id, FormDigest(form ? &*form : nullptr));
      markedUsers.push_back(id);
      unsharedDirty_ = true;
    }
    for (const auto& [id, role] : before.roles) {
      if (tables_.unsharedRoles.contains(id)) continue;
      const std::optional<audio_worker::WebRole> form = role ? std::optional(RoleToProto(*role)) : std::nullopt;
      tables_.unsharedRoles.emplace(id, FormDigest(form ? &*form : nullptr));
      markedRoles.push_back(id);
      unsharedDirty_ = true;
    }
  }
  if (saveChangedToFile(before)) return true;
  for (const std::string& id : markedUsers) tables_.unsharedUsers.erase(id);
  for (const std::uint32_t id : markedRoles) tables_.unsharedRoles.erase(id);
  unsharedDirty_ = wasDirty;
  for (auto& [id, user] : before.users) {
    if (user)
      tables_.users.insert_or_assign(id, std::move(*user));
    else
      tables_.users.erase(id);
  }
  for (auto& [id, role] : before.roles) {
    if (role)
      tables_.roles.insert_or_assign(id, std::move(*role));
    else
      tables_.roles.erase(id);
  }
  if (!before.roles.empty()) rolesChangedLocked();
  return false;
}

void WebUserService::sweepLoop() {
  std::unique_lock lock(sweepMutex_);
  auto nextSweep = std::chrono::steady_clock::now() + kSweepInterval;
  // While session removals wait for the mesh, they are offered again every few seconds.
  constexpr auto kUnarmed = std::chrono::steady_clock::time_point::max();
  auto retryAt = kUnarmed;
  while (!sweepStop_) {
    if (sweepRetry_ && retryAt == kUnarmed) retryAt = std::chrono::steady_clock::now() + kRemovalRetry;
    sweepRetry_ = false;
    sweepReschedule_ = false;
    // The first session's end, a second late at most (sessions count whole seconds).
    lock.unlock();
    const auto toEnd = sessions_.secondsToNextEnd();
    bool burst = false;
    {
      std::lock_guard hold(usersMutex_);
      burst = failureWatch_.raised();
    }
    lock.lock();
    // At least a second: a system clock set back does not make the thread spin.
    const auto endAt =
        toEnd ? std::chrono::steady_clock::now() + std::chrono::seconds(std::clamp<std::uint64_t>(*toEnd, 1, 3600))
              : kUnarmed;
    // While a burst of failed sign-ins is shown, each second: it clears a
    // quiet minute after the burst, not at the next sign-in or sweep.
    const auto burstAt = burst ? std::chrono::steady_clock::now() + kBurstLook : kUnarmed;
    if (sweepWake_.wait_until(lock, std::min({nextSweep, retryAt, endAt, burstAt}),
                              [this] { return sweepStop_ || sweepRetry_ || sweepReschedule_; })) {
      if (sweepStop_) break;
      continue;
    }
    lock.unlock();
    if (burst) {
      std::lock_guard hold(usersMutex_);
      failureWatch_.tick(throttleSeconds());
    }
    if (std::chrono::steady_clock::now() >= endAt) sessions_.sweepExpired();
    if (std::chrono::steady_clock::now() < retryAt && std::chrono::steady_clock::now() < nextSweep) {
      lock.lock();
      continue;
    }
    retryAt = kUnarmed;
    if (std::chrono::steady_clock::now() >= nextSweep) {
      sessions_.sweepExpired();
      pruneAuthThrottle();
      {
        std::lock_guard hold(usersMutex_);
        pruneMonitorTokens();
      }
      nextSweep = std::chrono::steady_clock::now() + kSweepInterval;
    }
    retryRemovals();
    const bool waiting = pendingRemovals() > 0;
    lock.lock();
    sweepRetry_ = sweepRetry_ || waiting;
  }
}

void WebUserService::rescheduleSweep() {
  {
    std::lock_guard hold(sweepMutex_);
    sweepReschedule_ = true;
  }
  sweepWake_.notify_all();
}

void WebUserService::sessionsEnded(const std::vector<WebUserSessions::Ended>& ended) {
  const WebAudioHooks audio = audioService();
  for (const WebUserSessions::Ended& session : ended) {
    if (audio.closeSession) {
      audio.closeSession(session.key, session.userId, WebUserSessions::EndReason(session.cause));
    } else {
      // No panel service, so no panel holds a latch: none the session left stays stored.
      key_states::Store::Instance().ForgetTalk(session.userId, {});
    }
  }
}

// ---- The mesh, or the local tables in its place ----

void WebUserService::setMesh(MeshHooks hooks) {
  {
    std::lock_guard hold(hooksMutex_);
    hooks_ = std::move(hooks);
  }
  sessions_.setReplicator([this](const WebUserSessions::Replication& replication) { publishSessions(replication); });
  appliedChanged_.notify_all();
}

bool WebUserService::meshActive() const {
  if (managedByAdmin_) return false;
  std::function<bool()> running;
  {
    std::lock_guard hold(hooksMutex_);
    running = hooks_.running;
  }
  return running && running();
}

std::int32_t WebUserService::selfCoreId() const {
  std::function<std::int32_t()> coreId;
  {
    std::lock_guard hold(hooksMutex_);
    coreId = hooks_.coreId;
  }
  return coreId ? coreId() : 0;
}

void WebUserService::applyClientRouting(const audio_worker::ClientRouting& routing) {
  std::lock_guard hold(routingMutex_);
  if (proto_equals::DeterministicBytes(routing) == proto_equals::DeterministicBytes(clientRouting_)) return;
  // Said once per record: the decision for every request leaves the address out.
  for (const auto& [core, route] : routing.routes())
    if (const std::string fault = mesh_client_route::AddressFault(route.public_web_url()); !fault.empty())
      LOG(WARNING) << "WebUserService: the client routing's address of core " << core << " " << fault
                   << "; no browser is sent there";
  clientRouting_ = routing;
}

orvex::ClientRouteDecision WebUserService::clientRoute() const {
  // The copy is the record of the mesh this core runs in: while its mesh is
  // switched off the core belongs to none, so it takes new users and sends
  // no browser to a core of the mesh it left. Switched on again, the
  // publisher's first state brings the copy back into use.
  decltype(hooks_.running) running;
  {
    std::lock_guard hold(hooksMutex_);
    running = hooks_.running;
  }
  const bool inMesh = running && running();
  std::lock_guard hold(routingMutex_);
  return orvex::DecideClientRoute(inMesh ? clientRouting_ : audio_worker::ClientRouting{}, selfCoreId());
}

bool WebUserService::acceptingNewUsers() const { return clientRoute().accepting; }

bool WebUserService::commitToMesh(const audio_worker::MeshEntry& entry, std::string* error) {
  decltype(hooks_.commit) commit;
  {
    std::lock_guard hold(hooksMutex_);
    commit = hooks_.commit;
  }
  if (!commit) {
    if (error != nullptr) *error = "the intramesh is not running";
    return false;
  }
  const auto commitAndWait = [&](const audio_worker::MeshEntry& next) {
    const std::optional<std::uint64_t> index = commit(next, error);
    if (!index) return false;
    std::unique_lock lock(hooksMutex_);
    if (appliedChanged_.wait_until(lock, std::chrono::steady_clock::now() + kMeshApplyWait,
                                   [&] { return appliedIndex_ >= *index; }))
      return true;
    if (error != nullptr) *error = "the mesh committed the change, but this core has not applied it yet";
    return false;
  };
  // A change the mesh takes before it holds any users would start its table
  // without this core's, which every core then drops: this core's users and
  // roles go first (the mesh takes a seed only while it has none).
  if (!meshDirectorySeen_.load()) {
    std::optional<audio_worker::MeshEntry> seed;
    {
      std::lock_guard hold(usersMutex_);
      // Nor may it start without the users of a file this core could not read.
      if (!unreadableFile_.empty()) {
        if (error != nullptr)
          *error = "This core couldn't read its users file (" + unreadableFile_ +
                   "), and the mesh holds no users yet: a change now would start the mesh's users without those";
        return false;
      }
      if (!tables_.users.empty() || !tables_.roles.empty()) {
        const audio_worker::MeshWebUsers local = toDirectoryLocked();
        seed.emplace();
        *seed->mutable_web_users_seed()->mutable_users() = local.users();
        *seed->mutable_web_users_seed()->mutable_roles() = local.roles();
      }
    }
    if (seed && !commitAndWait(*seed)) return false;
  }
  return commitAndWait(entry);
}

bool WebUserService::applyChange(const audio_worker::MeshEntry& entry, const Change& apply,
                                 std::vector<std::string> users, std::vector<std::uint32_t> roles,
                                 std::string* error, const std::vector<std::uint32_t>& consulted) {
  if (meshActive()) return commitToMesh(entry, error);
  std::sort(roles.begin(), roles.end());
  roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
  web_user_directory::Outcome outcome;
  AccessChange reach;
  std::vector<std::string> deleted;
  {
    std::lock_guard hold(usersMutex_);
    // A removal of roles takes them off the users that hold them too.
    if (entry.has_web_roles_remove())
      for (const auto& [id, user] : tables_.users)
        if (HoldsAnyRole(user, roles)) users.push_back(id);
    std::sort(users.begin(), users.end());
    users.erase(std::unique(users.begin(), users.end()), users.end());
    // The claimed lines as they are before the change, which then follow it.
    if (!roles.empty()) claimedLinesLocked();
    audio_worker::MeshWebUsers table;
    table.set_initialized(true);
    for (const std::string& id : users)
      if (const auto found = tables_.users.find(id); found != tables_.users.end())
        *table.add_users() = UserToProto(found->second);
    for (const std::uint32_t id : roles)
      if (const auto found = tables_.roles.find(id); found != tables_.roles.end())
        *table.add_roles() = RoleToProto(found->second);
    std::vector<std::uint32_t> only_consulted;
    for (const std::uint32_t id : consulted)
      if (!std::binary_search(roles.begin(), roles.end(), id) &&
          std::find(only_consulted.begin(), only_consulted.end(), id) == only_consulted.end())
        if (const auto found = tables_.roles.find(id); found != tables_.roles.end()) {
          *table.add_roles() = RoleToProto(found->second);
          only_consulted.push_back(id);
        }
    outcome = apply(table);
    if (outcome.changed) {
      Undo before = undoLocked(users, roles);
      for (const std::string& id : users) {
        const audio_worker::WebUser* user = web_user_directory::Find(table, id);
        if (user == nullptr) {
          if (tables_.users.erase(id) > 0) deleted.push_back(id);
          continue;
        }
        const auto old = tables_.users.find(id);
        UserRecord record = UserFromProto(*user);
        if (old != tables_.users.end()) record.lastLogin = old->second.lastLogin;
        tables_.users.insert_or_assign(id, std::move(record));
      }
      for (const std::uint32_t id : roles) tables_.roles.erase(id);
      for (const audio_worker::WebRole& role : table.roles()) {
        const bool consulted_only = std::find(only_consulted.begin(), only_consulted.end(), role.role_id()) !=
                                    only_consulted.end();
        if (role.role_id() != 0 && !consulted_only)
          tables_.roles.insert_or_assign(role.role_id(), RoleFromProto(role));
      }
      reach = accessChangeLocked(before);
      if (!saveOrRestoreLocked(std::move(before))) {
        if (error != nullptr) *error = kSaveFailed;
        return false;
      }
    }
  }
  revokeUsers(outcome.revoked_users, reach);
  forgetDeletedUsers(deleted);
  return true;
}

audio_worker::MeshWebUsers WebUserService::toDirectoryLocked() const {
  audio_worker::MeshWebUsers table;
  table.set_initialized(true);
  std::vector<const UserRecord*> users;
  for (const auto& [id, user] : tables_.users) users.push_back(&user);
  std::sort(users.begin(), users.end(), [](const UserRecord* a, const UserRecord* b) { return a->userId < b->userId; });
  for (const UserRecord* record : users) *table.add_users() = UserToProto(*record);
  std::vector<const RoleRecord*> roles;
  for (const auto& [id, role] : tables_.roles) roles.push_back(&role);
  std::sort(roles.begin(), roles.end(), [](const RoleRecord* a, const RoleRecord* b) { return a->roleId < b->roleId; });
  for (const RoleRecord* role : roles) *table.add_roles() = RoleToProto(*role);
  return table;
}

void WebUserService::removeUsers(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) sessions_.removeAllForUser(id, WebUserSessions::EndCause::Removed);
  const WebAudioHooks audio = audioService();
  for (const std::string& id : ids) {
    if (audio.removeUser)
      audio.removeUser(id);
    else if (audio.revokeUser)
      audio.revokeUser(id, "");
  }
}

void WebUserService::forgetDeletedUsers(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) key_states::Store::Instance().ForgetDeletedUser(id);
}

void WebUserService::revokeUsers(const std::vector<std::string>& ids, bool reapply) {
  revokeUsers(ids, reapply ? AccessChange::Everything() : AccessChange{});
}

void WebUserService::revokeUsers(const std::vector<std::string>& ids, const AccessChange& reapply) {
  for (const std::string& id : ids) sessions_.removeAllForUser(id);
  const WebAudioHooks audio = audioService();
  if (audio.revokeUser)
    for (const std::string& id : ids) audio.revokeUser(id, "");
  if (reapply.empty()) return;
  if (!reapply.everything && audio.reapplyAccessOf) {
    audio.reapplyAccessOf(reapply);
  } else if (audio.reapplyBoundPeerAccess) {
    audio.reapplyBoundPeerAccess();
  }
}

void WebUserService::setAudioService(WebAudioHooks hooks) {
  std::lock_guard hold(audioMutex_);
  audio_ = std::move(hooks);
}

WebAudioHooks WebUserService::audioService() const {
  std::lock_guard hold(audioMutex_);
  return audio_;
}

// ---- audio_worker.WebUserService ----

template <typename Response>
void WebUserService::Answer(Response* response, bool ok, const std::string& error) {
  response->set_status(ok ? audio_worker::WEB_USER_ACTION_STATUS_SUCCESS : audio_worker::WEB_USER_ACTION_STATUS_FAIL);
  if (!ok) response->set_error(error);
}

grpc::Status WebUserService::CreateUser(grpc::ServerContext*, const audio_worker::CreateWebUserRequest* request,
                                        audio_worker::CreateWebUserResponse* response) {
  response->set_user_data(request->user_data());
  const AuthResult created = createUser(request->user_id());
  Answer(response, created.ok, created.error);
  if (created.ok) response->set_reset_token(created.resetCode);
  return grpc::Status::OK;
}

grpc::Status WebUserService::DeleteUser(grpc::ServerContext*, const audio_worker::DeleteWebUserRequest* request,
                                        audio_worker::DeleteWebUserResponse* response) {
  response->set_user_data(request->user_data());
  const std::string& id = request->user_id();
  if (meshActive()) {
    {
      std::lock_guard hold(usersMutex_);
      if (!tables_.users.contains(id)) {
        Answer(response, false, "User ID not found");
        return grpc::Status::OK;
      }
    }
    audio_worker::MeshEntry entry;
    entry.mutable_web_user_delete()->set_user_id(id);
    std::string error;
    Answer(response, commitToMesh(entry, &error), error);
    return grpc::Status::OK;
  }
  {
    std::lock_guard hold(usersMutex_);
    if (!tables_.users.contains(id)) {
      Answer(response, false, "User ID not found");
      return grpc::Status::OK;
    }
    Undo before = undoLocked({id});
    tables_.users.erase(id);
    if (!saveOrRestoreLocked(std::move(before))) {
      Answer(response, false, kSaveFailed);
      return grpc::Status::OK;
    }
    LOG(INFO) << "[WebUserService] Deleted account '" << id << "'";
  }
  // Its sessions end, and so do its panels: no talk or listen is left, the
  // sockets close (the panel service is reached without this service's lock).
  removeUsers({id});
  forgetDeletedUsers({id});
  Answer(response, true, {});
  return grpc::Status::OK;
}

grpc::Status WebUserService::GetUsers(grpc::ServerContext*, const google::protobuf::Empty*,
                                      audio_worker::GetWebUsersResponse* response) {
  std::lock_guard hold(usersMutex_);
  for (const auto& [id, record] : tables_.users) {
    audio_worker::WebUser& user = *response->add_users();
    user.set_user_id(record.userId);
    user.set_password_is_reset(!record.hasCompletedSetup);
    user.set_reset_token(record.resetToken);
    user.set_password_hash(record.passwordHash);
    user.set_created_at(record.createdAt);
    user.set_auth_generation(record.authGeneration);
    user.mutable_role_ids()->Add(record.roleIds.begin(), record.roleIds.end());
    user.set_forced_role_id(record.forcedRoleId);
    user.set_allow_empty_password(record.allowEmptyPassword);
    user.set_last_login(record.lastLogin);
    user.set_auth_source(AuthSourceOf(record));
    user.set_default_role_id(record.defaultRoleId);
    user.set_user_uuid(record.userUuid);
    user.set_display_name(record.displayName);
    user.set_global(record.global);
    if (record.audioProfile) *user.mutable_audio_profile() = *record.audioProfile;
    if (record.videoProfile) *user.mutable_video_profile() = *record.videoProfile;
  }
  return grpc::Status::OK;
}

grpc::Status WebUserService::ResetUser(grpc::ServerContext*, const audio_worker::ResetWebUserRequest* request,
                                       audio_worker::ResetWebUserResponse* response) {
  response->set_user_data(request->user_data());
  const std::string& id = request->user_id();
  std::unique_lock lock(usersMutex_);
  const auto found = tables_.users.find(id);
  if (found == tables_.users.end()) {
    Answer(response, false, "User ID not found");
    return grpc::Status::OK;
  }
  if (found->second.directory) {
    Answer(response, false, "This user signs in with their directory password");
    return grpc::Status::OK;
  }
  const std::optional<std::string> code = generateResetToken();
  if (!code) {
    Answer(response, false, "Failed to generate reset token");
    return grpc::Status::OK;
  }
  if (meshActive()) {
    lock.unlock();
    audio_worker::MeshEntry entry;
    entry.mutable_web_user_reset()->set_user_id(id);
    entry.mutable_web_user_reset()->set_reset_token(*code);
    std::string error;
    if (!commitToMesh(entry, &error)) {
      Answer(response, false, error);
      return grpc::Status::OK;
    }
    // The log may have put another core's deletion or change of sign-in
    // source first, which the reset then left alone: its code signs nobody in.
    // Nor does it once a later reset (another administrator's, here or on
    // another core) has replaced it in the state this core now holds.
    lock.lock();
    const auto reset = tables_.users.find(id);
    if (reset == tables_.users.end() || reset->second.directory) {
      Answer(response, false,
             reset == tables_.users.end() ? "User ID not found" : "This user signs in with their directory password");
      return grpc::Status::OK;
    }
    if (!reset->second.hasCompletedSetup && reset->second.resetToken != *code) {
      Answer(response, false, "The user was reset again meanwhile; the code of this reset no longer signs in");
      return grpc::Status::OK;
    }
    Answer(response, true, {});
    response->set_reset_token(*code);
    return grpc::Status::OK;
  }
  Undo before = undoLocked({id});
  UserRecord& user = found->second;
  user.passwordHash.clear();
  user.resetToken = *code;
  user.hasCompletedSetup = false;
  ++user.authGeneration;
  if (!saveOrRestoreLocked(std::move(before))) {
    Answer(response, false, kSaveFailed);
    return grpc::Status::OK;
  }
  LOG(INFO) << "[WebUserService] Marked '" << id << "' for password reset";
  lock.unlock();
  removeUsers({id});
  Answer(response, true, {});
  response->set_reset_token(*code);
  return grpc::Status::OK;
}

grpc::Status WebUserService::UpdateUser(grpc::ServerContext*, const audio_worker::UpdateWebUserRequest* request,
                                        audio_worker::UpdateWebUserResponse* response) {
  response->set_user_data(request->user_data());
  if (!audio_worker::WebUserAuthSource_IsValid(request->auth_source())) {
    // An unknown source would leave a local account without any password.
    response->set_status(audio_worker::WEB_USER_ACTION_STATUS_INVALID);
    response->set_error("auth_source " + std::to_string(request->auth_source()) +
                        " is not local (0), directory (1) or entra (2)");
    return grpc::Status::OK;
  }
  audio_worker::MeshEntry entry;
  audio_worker::WebUserUpdate& update = *entry.mutable_web_user_update();
  {
    std::lock_guard hold(usersMutex_);
    const auto found = tables_.users.find(request->user_id());
    if (found == tables_.users.end()) {
      Answer(response, false, "User ID not found");
      return grpc::Status::OK;
    }
    update.set_user_id(request->user_id());
    *update.mutable_role_ids() = request->role_ids();
    update.set_forced_role_id(request->forced_role_id());
    update.set_allow_empty_password(request->allow_empty_password());
    update.set_default_role_id(request->default_role_id());
    update.set_auth_source(request->auth_source());
    if (request->has_audio_profile()) *update.mutable_audio_profile() = request->audio_profile();
    if (request->has_video_profile()) *update.mutable_video_profile() = request->video_profile();
    std::string problem = web_user_directory::Problem(update);
    if (problem.empty())
      problem = web_user_directory::RolesProblem(update, [this](std::uint32_t id) { return tables_.roles.contains(id); });
    if (problem.empty()) {
      problem = ProfilesProblem(*request);
      if (!problem.empty()) problem = "user '" + request->user_id().substr(0, 64) + "': " + problem;
    }
    if (!problem.empty()) {
      response->set_status(audio_worker::WEB_USER_ACTION_STATUS_INVALID);
      response->set_error(std::move(problem));
      return grpc::Status::OK;
    }
    if (request->auth_source() == audio_worker::WEB_USER_AUTH_SOURCE_LOCAL && found->second.directory) {
      const std::optional<std::string> code = generateResetToken();
      if (!code) {
        Answer(response, false, "Failed to generate reset token");
        return grpc::Status::OK;
      }
      update.set_reset_token(*code);
    }
  }
  std::string error;
  // The roles the update names go into the table it is applied to, which
  // judges them as the mesh's whole table would; they do not change, so
  // only the user's own panels are told.
  std::vector<std::uint32_t> named(update.role_ids().begin(), update.role_ids().end());
  for (const std::uint32_t id : {update.forced_role_id(), update.default_role_id()})
    if (id != 0) named.push_back(id);
  bool applied = applyChange(
      entry, [&update](audio_worker::MeshWebUsers& table) { return web_user_directory::ApplyUpdate(table, update); },
      {update.user_id()}, {}, &error, named);
  if (applied) {
    // Through the mesh another core's deletion may have come first.
    std::lock_guard hold(usersMutex_);
    if (!tables_.users.contains(update.user_id())) {
      applied = false;
      error = "User ID not found";
    }
  }
  Answer(response, applied, error);
  return grpc::Status::OK;
}

grpc::Status WebUserService::SetRoles(grpc::ServerContext*, const audio_worker::SetWebRolesRequest* request,
                                      audio_worker::SetWebRolesResponse* response) {
  response->set_user_data(request->user_data());
  for (const auto& role : request->roles()) {
    std::string problem = role.role_id() == 0 ? "role_id must be 1 or more" : RecordProblem(role);
    if (problem.empty()) continue;
    response->set_status(audio_worker::WEB_USER_ACTION_STATUS_INVALID);
    response->set_error(std::move(problem));
    return grpc::Status::OK;
  }
  audio_worker::MeshEntry entry;
  // In the form the tables keep, so the mesh's copy equals every core's own.
  auto& roles = *entry.mutable_web_roles_set()->mutable_roles();
  for (const auto& role : request->roles()) *roles.Add() = RoleToProto(RoleFromProto(role));
  {
    // Roles set one change after another would otherwise grow past what
    // GetRoles can answer, and no client could read any role again.
    const std::vector<std::uint32_t> ids = RoleIds(roles);
    const std::set<std::uint32_t> named(ids.begin(), ids.end());
    std::size_t bytes = 0;
    for (const auto& role : roles) bytes += RoleReplyBytes(role);
    std::lock_guard hold(usersMutex_);
    for (const auto& [id, role] : tables_.roles)
      if (!named.contains(id)) bytes += RoleReplyBytes(RoleToProto(role));
    if (bytes > kMaxRolesReplyBytes) {
      response->set_status(audio_worker::WEB_USER_ACTION_STATUS_INVALID);
      response->set_error("the roles would take " + std::to_string(bytes) + " bytes, more than the " +
                          std::to_string(kMaxRolesReplyBytes) +
                          " bytes one GetRoles reply holds; remove roles or make them smaller first");
      return grpc::Status::OK;
    }
  }
  std::string error;
  const bool applied = applyChange(
      entry, [&roles](audio_worker::MeshWebUsers& table) { return web_user_directory::ApplySetRoles(table, roles); },
      {}, RoleIds(roles), &error);
  Answer(response, applied, error);
  return grpc::Status::OK;
}

grpc::Status WebUserService::RemoveRoles(grpc::ServerContext*, const audio_worker::RemoveWebRolesRequest* request,
                                         audio_worker::RemoveWebRolesResponse* response) {
  response->set_user_data(request->user_data());
  audio_worker::MeshEntry entry;
  *entry.mutable_web_roles_remove()->mutable_role_ids() = request->role_ids();
  std::string error;
  const bool applied = applyChange(entry,
                                   [request](audio_worker::MeshWebUsers& table) {
                                     return web_user_directory::ApplyRemoveRoles(table, request->role_ids());
                                   },
                                   {}, {request->role_ids().begin(), request->role_ids().end()}, &error);
  Answer(response, applied, error);
  return grpc::Status::OK;
}

grpc::Status WebUserService::GetRoles(grpc::ServerContext*, const google::protobuf::Empty*,
                                      audio_worker::GetWebRolesResponse* response) {
  std::lock_guard hold(usersMutex_);
  *response->mutable_roles() = toDirectoryLocked().roles();
  return grpc::Status::OK;
}

grpc::Status WebUserService::CreateMonitorToken(grpc::ServerContext*,
                                                const audio_worker::CreateMonitorTokenRequest* request,
                                                audio_worker::CreateMonitorTokenResponse* response) {
  response->set_user_data(request->user_data());
  // The monitor connection carries the name and shows it as its user's: a
  // name's length at most, as the name a kill shows.
  if (const std::string problem = RequestCheck::NameProblem("requested_by", request->requested_by()); !problem.empty())
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, problem);
  const std::optional<std::string> token = WebUserSessions::generateToken();
  if (!token) {
    LOG(ERROR) << "[WebUserService] CreateMonitorToken: RAND_bytes failed";
    return grpc::Status::OK;
  }
  const auto wallNow = clock_.system ? clock_.system() : std::chrono::system_clock::now();
  {
    std::lock_guard hold(usersMutex_);
    pruneMonitorTokens();
    if (monitorTokens_.size() >= kMaxMonitorTokens)
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          std::to_string(kMaxMonitorTokens) +
                              " monitor tokens are waiting to be used, the most this core holds; each is given up "
                              "30 s after it was made");
    monitorTokens_[*token] = MonitorToken{request->requested_by(), steadyNow() + kMonitorTokenLifetime};
  }
  response->set_token(*token);
  response->set_expires_unix_ms(
      std::chrono::duration_cast<std::chrono::milliseconds>((wallNow + kMonitorTokenLifetime).time_since_epoch())
          .count());
  return grpc::Status::OK;
}

grpc::Status WebUserService::GetPanelSessions(grpc::ServerContext*, const google::protobuf::Empty*,
                                              audio_worker::GetWebPanelSessionsResponse* response) {
  const WebAudioHooks audio = audioService();
  if (!audio.panelSessions) return grpc::Status::OK;
  for (const PanelSession& session : audio.panelSessions()) {
    auto* row = response->add_sessions();
    row->set_web_user_id(session.user);
    row->set_connection_id(session.connectionId);
    row->set_talk_session_id(session.talkSessionId);
    row->set_listen_session_id(session.listenSessionId);
    row->set_role_id(session.roleId);
    row->set_relayed(session.relayed);
    row->set_relay_protocol(session.relayProtocol);
    if (session.roundTripMs) row->set_round_trip_ms(*session.roundTripMs);
    if (session.path.jitterBufferMs) row->set_jitter_buffer_ms(*session.path.jitterBufferMs);
    if (session.path.jitterBufferTargetMs) row->set_jitter_buffer_target_ms(*session.path.jitterBufferTargetMs);
    if (session.path.jitterBufferMinimumMs) row->set_jitter_buffer_minimum_ms(*session.path.jitterBufferMinimumMs);
    if (session.path.outputLatencyMs) row->set_output_latency_ms(*session.path.outputLatencyMs);
    if (session.path.lowLatency) row->set_low_latency(*session.path.lowLatency);
    if (session.coreReceiveMs) row->set_core_receive_ms(*session.coreReceiveMs);
    if (session.media) {
      orvex::panel_media::ToProto(session.media->audio, row->mutable_audio_profile());
      orvex::panel_media::ToProto(session.media->video, row->mutable_video_profile());
      row->set_audio_from(orvex::panel_media::SourceName(session.media->audioSource));
      row->set_video_from(orvex::panel_media::SourceName(session.media->videoSource));
    }
  }
  return grpc::Status::OK;
}

grpc::Status WebUserService::GetPanelKeyStates(grpc::ServerContext*,
                                               const audio_worker::GetPanelKeyStatesRequest* request,
                                               audio_worker::GetPanelKeyStatesResponse* response) {
  if (request->web_user_id().empty())
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "web_user_id is required");
  response->set_web_user_id(request->web_user_id());
  if (const WebAudioHooks audio = audioService(); audio.panelKeyStates)
    audio.panelKeyStates(request->web_user_id(), response);
  return grpc::Status::OK;
}

grpc::Status WebUserService::RemoteMicKill(grpc::ServerContext*, const audio_worker::RemoteMicKillRequest* request,
                                           audio_worker::RemoteMicKillResponse* response) {
  const WebAudioHooks audio = audioService();
  if (!audio.performRmk || !audio.rmkScopeProblem)
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "this core doesn't serve panels");
  std::string error;
  const auto scope = rmkScopeOf(request->scope(), request->party_line_id(), request->web_user_id(), &error);
  if (!scope) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, error);
  if (const std::string problem = audio.rmkScopeProblem(*scope); !problem.empty())
    return grpc::Status(grpc::StatusCode::NOT_FOUND, problem);
  // The name is shown on every affected panel: a name's length at most.
  if (const std::string problem = RequestCheck::Problem(*request); !problem.empty())
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, problem);
  RmkOrigin origin;
  origin.coreId = selfCoreId();
  origin.name = AdminOriginName(request->by_name());
  audio.performRmk(*scope, origin, request->local_only(), response);
  return grpc::Status::OK;
}

grpc::Status WebUserService::DeliverPeerText(grpc::ServerContext* context,
                                             const audio_worker::DeliverPeerTextRequest* request,
                                             audio_worker::DeliverPeerTextResponse* response) {
  // The sender's id and the message's id reach the panels' frames and the
  // log: held here, where the relayed text arrives, the sender to the length
  // of a user id (an account's id, as the users file, the mesh and a
  // directory sign-in take it, may be as long as any API text), the message
  // to a name's (the ids a core gives its texts are short numbers).
  std::string problem = RequestCheck::TextProblem("from_user_id", request->from_user_id());
  if (problem.empty()) problem = RequestCheck::NameProblem("msg_id", request->msg_id());
  if (!problem.empty()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, problem);
  const MeshText::Outcome outcome = MeshText::Instance().Receive(orvex::CallerOf(*context), *request);
  if (outcome.refusal) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, *outcome.refusal);
  response->set_delivered(outcome.delivered);
  if (outcome.public_key) {
    response->set_public_key(*outcome.public_key);
    response->set_key_epoch(outcome.key_epoch);
  }
  response->set_sealed_required(outcome.sealed_required);
  return grpc::Status::OK;
}

grpc::Status WebUserService::DeliverPeerRmk(grpc::ServerContext* context,
                                            const audio_worker::DeliverPeerRmkRequest* request,
                                            audio_worker::RemoteMicKillResponse* response) {
  if (const std::string problem = RelayedKillProblem(*request); !problem.empty())
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, problem);
  MeshRmk::Outcome outcome = MeshRmk::Instance().Receive(orvex::CallerOf(*context), *request);
  if (outcome.refusal) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, *outcome.refusal);
  *response = std::move(outcome.response);
  return grpc::Status::OK;
}

// ---- What the RPC thread builds ----

std::shared_ptr<WebUserService> MakeWebUserService(const std::string& usersFile, const orvex::EngineConfigs& configs) {
  return std::make_shared<WebUserService>(usersFile, configs);
}

grpc::Service* WebUserGrpcService(WebUserService& service) { return &service; }

void SetWebUserMesh(WebUserService& service, WebUserMeshHooks hooks) { service.setMesh(std::move(hooks)); }

std::function<void(const audio_worker::MeshState&, const MeshStateChanges&)> WebUserMeshStateHandler(
    std::weak_ptr<WebUserService> service) {
  return [service = std::move(service)](const audio_worker::MeshState& state, const MeshStateChanges& changes) {
    const auto users = service.lock();
    if (!users) return;
    users->applyMeshCredentials(state.panel_credentials());
    users->applyMeshDirectory(state.web_users(), state.applied_index(), changes);
    users->applyMeshSessions(state);
    users->applyClientRouting(state.client_routing());
  };
}
void SetWebUserAudio(WebUserService& service, WebAudioHooks hooks) { service.setAudioService(std::move(hooks)); }
