#pragma once

// The vocabulary of access control of the gRPC API: the roles a caller holds,
// the permissions a method requires (declared in each method's .proto
// definition through the option required_permission), and the fixed table of
// which role grants which permission.

#include <cstdint>
#include <string_view>
#include <vector>

namespace orvex {

// The numbers of the API's AuthRole (auth.proto).
enum class AuthRole : int32_t {
  kNone = 0,
  kViewer = 1,
  kOperator = 2,
  kEngineer = 3,
  kAdmin = 4,
  kPeer = 5,
  kStreamPartner = 6,
};

// The numbers of the API's Permission (permissions.proto).
enum class Permission : int32_t {
  kUnspecified = 0,
  kView = 1,
  kOperate = 2,
  kConfigure = 3,
  kAdminister = 4,
  kPeer = 5,
  kPublic = 6,
  kStreamKeyExchange = 7,
};

// Whether the role grants the permission. PUBLIC is granted to every role,
// "none" and unknown role numbers included.
bool RoleGrants(AuthRole role, Permission permission);

// The permissions the role grants in the order VIEW, OPERATE, CONFIGURE,
// ADMINISTER, PEER, STREAM_KEY_EXCHANGE; PUBLIC is never listed.
std::vector<Permission> PermissionsOf(AuthRole role);

// "VIEW" ... "STREAM_KEY_EXCHANGE"; "none" for 0 and unknown numbers.
const char* PermissionName(Permission permission);
// "viewer" ... "stream partner"; "none" for 0 and unknown numbers.
const char* RoleName(AuthRole role);

// The permissions required by the method with this full path ("/package.Service/Method"),
// read from the compiled-in descriptors and cached. Empty when the method declares none.
std::vector<Permission> MethodPermissions(std::string_view method_path);

// The administrative methods that the permissive mode still refuses to a
// caller without the permission.
bool IsSensitiveMethod(std::string_view method_path);

}  // namespace orvex
