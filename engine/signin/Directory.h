#pragma once

// orvex::directory: sign-in against LDAP or Active Directory servers, and the
// panel roles their groups grant. Free functions over the directory settings
// (DirectoryConfig of web_user.proto), the records of one attempt, and the
// abstract Client that speaks LDAP (OpenLdapClient). Nothing here keeps state
// between calls, writes files or takes locks.
//
// There is no unencrypted LDAP: a directory is reached by LDAPS or by LDAP
// with StartTLS, and the server certificate is always demanded and checked.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web_user.pb.h"

namespace orvex::directory {

// One directory: its id and name (list form), and its settings in the
// top-level fields of a DirectoryConfig with `enabled` set.
struct Server {
  std::string id;
  std::string name;
  audio_worker::DirectoryConfig config;
};

// Everything one LDAP sign-in needs.
struct Request {
  std::string host;
  std::uint16_t port = 0;
  bool start_tls = false;
  std::string ca_file;
  std::string bind_name;
  std::string password;
  std::string base_dn;
  std::string filter;
  std::string username;
  bool active_directory = false;
  bool nested_groups = false;
  std::int32_t timeout_seconds = 10;
  // The end of the whole sign-in this request is part of: no LDAP call waits
  // past it, whatever `timeout_seconds` would allow.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// The outcome at one directory. `definitive`: the directory answered about
// this user, so no further directory is asked.
struct Attempt {
  bool ok = false;
  bool definitive = false;
  std::string message;
  std::string user_dn;
  std::vector<std::string> groups;
};

// The outcome over the directories in order; `server` is the index of the one
// whose ok or definitive answer this is, -1 when none gave one.
struct Lookup {
  bool ok = false;
  bool definitive = false;
  std::string message;
  std::string user_dn;
  std::vector<std::string> groups;
  std::int32_t server = -1;
};

// Speaks to one directory; never throws.
class Client {
 public:
  virtual ~Client() = default;
  virtual Attempt Authenticate(const Request& request) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// Every LDAP call waits at most this long.
inline constexpr std::int32_t kTimeoutSeconds = 10;
// One sign-in, over all the directories it asks in order, answers within
// this; a directory gets what the ones before it left.
inline constexpr std::chrono::milliseconds kSignInTime{20000};
// Why a directory, or the step of one, was not tried once kSignInTime was over.
inline constexpr char kTimeSpent[] = "the sign-in's time was spent";
// The environment variable that shortens kSignInTime for tests (1 to 20000 ms).
inline constexpr char kSignInTimeVariable[] = "ORVEX_DIRECTORY_SIGN_IN_MS";
// Groups collected for one user, and entries read from one search.
inline constexpr std::size_t kMaxGroups = 1000;
inline constexpr std::size_t kMaxServers = 64;

std::string Trim(std::string_view text);
std::string Lower(std::string_view text);
std::string UserName(std::string_view typed);
bool IsQualified(std::string_view typed);
std::string EscapeFilter(std::string_view value);
std::string EscapeDn(std::string_view value);
std::string NormalizeDn(std::string_view dn);
std::uint16_t Port(const audio_worker::DirectoryConfig& config);
std::uint64_t SessionSeconds(const audio_worker::DirectoryConfig& config);
std::string BindName(const audio_worker::DirectoryConfig& config, std::string_view typed);
std::string UserFilter(const audio_worker::DirectoryConfig& config, std::string_view username);
bool GroupMatches(std::string_view configured, std::string_view group);
std::vector<std::uint32_t> RolesFor(const audio_worker::DirectoryConfig& config,
                                    const std::vector<std::string>& groups);
// The grant rule shared with Microsoft sign-in: for each entry in order whose
// group `member` accepts, its role ids but 0, each once; sorted.
std::vector<std::uint32_t> GrantedRoles(
    const google::protobuf::RepeatedPtrField<audio_worker::DirectoryGroupRoles>& entries,
    const std::function<bool(const std::string& group)>& member);
// 43200 for 0 hours, else at most 168 hours, in seconds.
std::uint64_t SessionSecondsFor(std::uint32_t hours);
std::string Validate(const audio_worker::DirectoryConfig& config);
std::string ValidateAll(const audio_worker::DirectoryConfig& config);
bool UsesLists(const audio_worker::DirectoryConfig& config);
std::vector<Server> Servers(const audio_worker::DirectoryConfig& config);
bool Enabled(const audio_worker::DirectoryConfig& config);
std::optional<Server> FindServer(const std::vector<Server>& servers, std::string_view id);
Request MakeRequest(const audio_worker::DirectoryConfig& config, std::string_view typed, std::string_view password,
                    std::string_view caFile);
// The filters of the group searches after the user entry.
std::string NestedFilter(std::string_view userDn);
std::string GroupFilter(std::string_view userDn, std::string_view username);
// Adds each group DN unless empty, already present ignoring case, or the list
// is full. The DNs come from the directory, as many and as long as it sends:
// each is compared once against a set, never against every group before it.
void AddGroups(std::vector<std::string>& groups, const std::vector<std::string_view>& dns);
// "Could not connect securely to host:port (text). Check ..."
std::string Unreachable(const Request& request, std::string_view text);
// "The directory at host:port didn't answer in time (text)": connected, then silent.
std::string NotAnswering(const Request& request, std::string_view text);
// kSignInTime, or the shorter time kSignInTimeVariable gives.
std::chrono::milliseconds SignInTime();
ClientPtr MakeLdapClient();
// Tries the directories in order until one answers ok or definitively, all
// within one SignInTime(); directories not reached by then are not asked.
Lookup AuthenticateInOrder(Client& client, const std::vector<Server>& servers, std::string_view typed,
                           std::string_view password, const std::function<std::string(std::size_t)>& caForServer);

}  // namespace orvex::directory
