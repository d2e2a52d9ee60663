/*
 * Answers which permissions a gRPC method path needs and which permissions a role holds.
 * MethodPermissions is the cached way in: on a miss, LookUp tries the fixed public paths first,
 * then reads the required_permission options from the protobuf descriptor of the method. The role
 * side keeps no state: RoleGrants holds the rules and PermissionsOf derives its list from them.
 * The cache is the one shared mutable state, and it is touched only under CacheMutex.
 */
#include "auth/Permissions.h"

#include <array>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <google/protobuf/descriptor.h>

#include "permissions.pb.h"

namespace orvex {
namespace {

// The standard health and reflection services carry no required_permission
// option; their methods need only PUBLIC.
constexpr std::array<std::string_view, 4> kPublicMethods = {
    "/grpc.health.v1.Health/Check",
    "/grpc.health.v1.Health/Watch",
    "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
    "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
};

// Paths are compared whole, leading slash included, so a method renamed in the schema must be
// renamed here too.
constexpr std::array<std::string_view, 16> kSensitiveMethods = {
    "/audio_worker.AuthService/SetAuthMode",
    "/audio_worker.AuthService/CreateApiKey",
    "/audio_worker.AuthService/ListApiKeys",
    "/audio_worker.AuthService/RevokeApiKey",
    "/audio_worker.AuthService/RevokeCertificate",
    "/audio_worker.AuthService/ListRevokedCertificates",
    "/audio_worker.AuthService/RequestRestart",
    "/audio_worker.AuthService/ConfirmRestart",
    "/audio_worker.AuthService/SetController",
    "/audio_worker.AuthService/ClearController",
    "/audio_worker.SystemService/RequestResetToDefault",
    "/audio_worker.SystemService/ConfirmResetToDefault",
    "/audio_worker.SystemService/DownloadDataFolder",
    "/audio_worker.SystemService/UploadDataFolder",
    // Installing software replaces the engine itself.
    "/audio_worker.UpdateService/UploadUpdatePackage",
    "/audio_worker.UpdateService/ApplyUpdate",
};

// The cache never grows beyond this many paths. Only paths that name a method
// of the schema (or a public one) are kept: a made-up path, which any caller
// can send up to the size of a header, costs one failed lookup each time
// rather than its bytes held for the engine's lifetime.
constexpr std::size_t kMaxCachedPaths = 4096;

// The order here is the order PermissionsOf returns. kPublic is left out because RoleGrants gives
// it to every role.
constexpr std::array<Permission, 6> kListedPermissions = {
    Permission::kView, Permission::kOperate, Permission::kConfigure,
    Permission::kAdminister, Permission::kPeer, Permission::kStreamKeyExchange,
};

std::mutex& CacheMutex() {
  static std::mutex mutex;
  return mutex;
}

// Callers must hold CacheMutex for as long as they use the returned reference.
std::unordered_map<std::string, std::vector<Permission>>& Cache() {
  static std::unordered_map<std::string, std::vector<Permission>> cache;
  return cache;
}

// The permissions of the path; known is set when the path names a method.
std::vector<Permission> LookUp(std::string_view path, bool& known) {
  known = false;
  for (auto public_path : kPublicMethods) {
    if (path == public_path) {
      known = true;
      return {Permission::kPublic};
    }
  }
  // The shortest path that can name a method is four characters long, such as "/a/b".
  if (path.size() < 4 || path.front() != '/') return {};
  std::string name(path.substr(1));
  auto slash = name.find('/');
  if (slash == std::string::npos) return {};
  // The descriptor pool wants dotted names: "/audio_worker.AuthService/SetAuthMode" becomes
  // "audio_worker.AuthService.SetAuthMode". A second slash means the path is no method path.
  name[slash] = '.';
  if (name.find('/') != std::string::npos) return {};
  const auto* method = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(name);
  if (method == nullptr) return {};
  // Set before the options are read, so a method without any required_permission is cached too,
  // with an empty list.
  known = true;
  std::vector<Permission> result;
  const auto& options = method->options();
  int count = options.ExtensionSize(audio_worker::required_permission);
  for (int i = 0; i < count; ++i) {
    int value = options.GetExtension(audio_worker::required_permission, i);
    // The number is cast unchanged, so Permission must keep the numbering of the schema. Values
    // outside 1 to 7 are dropped, and a new permission numbered 8 would be lost until this bound
    // is raised.
    if (value >= 1 && value <= 7) result.push_back(static_cast<Permission>(value));
  }
  return result;
}

}  // namespace

// Viewer, operator, engineer and admin each add one permission to the role before. The peer roles
// stand apart from that ladder: an admin holds neither kPeer nor kStreamKeyExchange, and a peer
// cannot even view.
bool RoleGrants(AuthRole role, Permission permission) {
  if (permission == Permission::kPublic) return true;
  switch (role) {
    case AuthRole::kViewer:
      return permission == Permission::kView;
    case AuthRole::kOperator:
      return permission == Permission::kView || permission == Permission::kOperate;
    case AuthRole::kEngineer:
      return permission == Permission::kView || permission == Permission::kOperate ||
             permission == Permission::kConfigure;
    case AuthRole::kAdmin:
      return permission == Permission::kView || permission == Permission::kOperate ||
             permission == Permission::kConfigure || permission == Permission::kAdminister;
    case AuthRole::kPeer:
      return permission == Permission::kPeer || permission == Permission::kStreamKeyExchange;
    case AuthRole::kStreamPartner:
      return permission == Permission::kStreamKeyExchange;
    default:
      return false;
  }
}

std::vector<Permission> PermissionsOf(AuthRole role) {
  std::vector<Permission> result;
  for (auto permission : kListedPermissions) {
    if (RoleGrants(role, permission)) result.push_back(permission);
  }
  return result;
}

const char* PermissionName(Permission permission) {
  switch (permission) {
    case Permission::kView: return "VIEW";
    case Permission::kOperate: return "OPERATE";
    case Permission::kConfigure: return "CONFIGURE";
    case Permission::kAdminister: return "ADMINISTER";
    case Permission::kPeer: return "PEER";
    case Permission::kPublic: return "PUBLIC";
    case Permission::kStreamKeyExchange: return "STREAM_KEY_EXCHANGE";
    default: return "none";
  }
}

const char* RoleName(AuthRole role) {
  switch (role) {
    case AuthRole::kViewer: return "viewer";
    case AuthRole::kOperator: return "operator";
    case AuthRole::kEngineer: return "engineer";
    case AuthRole::kAdmin: return "admin";
    case AuthRole::kPeer: return "peer";
    case AuthRole::kStreamPartner: return "stream partner";
    default: return "none";
  }
}

// The lock is held across the lookup, so a new path is resolved by one thread at a time. An empty
// result means either an unknown path or a method that declares no permission; callers cannot tell
// which.
std::vector<Permission> MethodPermissions(std::string_view method_path) {
  std::lock_guard<std::mutex> lock(CacheMutex());
  auto& cache = Cache();
  std::string key(method_path);
  if (auto found = cache.find(key); found != cache.end()) return found->second;
  bool known = false;
  std::vector<Permission> result = LookUp(method_path, known);
  // Nothing is evicted: once the cache is full, further known paths are still answered correctly
  // but looked up on every call.
  if (known && cache.size() < kMaxCachedPaths) cache.emplace(std::move(key), result);
  return result;
}

bool IsSensitiveMethod(std::string_view method_path) {
  for (auto sensitive : kSensitiveMethods) {
    if (method_path == sensitive) return true;
  }
  return false;
}

}  // namespace orvex
