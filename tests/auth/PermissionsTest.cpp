// Roles, permissions and the lookup of a method's declared permissions.

#include "auth/Permissions.h"

#include <gtest/gtest.h>

#include "guarded_test_service.pb.h"

namespace {

using orvex::AuthRole;
using orvex::MethodPermissions;
using orvex::Permission;

TEST(PermissionsTest, MethodPermissionsComeFromTheDescriptors) {
  // The test service's descriptors are compiled into this program.
  orvex_test::Ping link_descriptors;
  (void)link_descriptors;
  EXPECT_EQ(MethodPermissions("/orvex_test.GuardedService/Configure"), std::vector{Permission::kConfigure});
  auto key_exchange = MethodPermissions("/orvex_test.GuardedService/KeyExchange");
  EXPECT_EQ(key_exchange, (std::vector{Permission::kPeer, Permission::kStreamKeyExchange}));
  // Asked twice: the same list (the second time from the cache).
  EXPECT_EQ(MethodPermissions("/orvex_test.GuardedService/KeyExchange"), key_exchange);
  EXPECT_EQ(MethodPermissions("/grpc.health.v1.Health/Check"), std::vector{Permission::kPublic});
  EXPECT_EQ(MethodPermissions("/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"),
            std::vector{Permission::kPublic});

  for (const char* nothing : {"/orvex_test.GuardedService/Undeclared", "/orvex_test.GuardedService/Missing",
                              "/ab", "orvex_test.GuardedService/View", "/orvex_test.GuardedService.View",
                              "/orvex_test.GuardedService/View/extra", ""}) {
    EXPECT_TRUE(MethodPermissions(nothing).empty()) << nothing;
  }
}

TEST(PermissionsTest, RoleTable) {
  EXPECT_FALSE(orvex::RoleGrants(AuthRole::kAdmin, Permission::kPeer));
  EXPECT_FALSE(orvex::RoleGrants(AuthRole::kAdmin, Permission::kStreamKeyExchange));
  EXPECT_TRUE(orvex::RoleGrants(AuthRole::kNone, Permission::kPublic));
  EXPECT_FALSE(orvex::RoleGrants(static_cast<AuthRole>(7), Permission::kView));
  EXPECT_TRUE(orvex::RoleGrants(static_cast<AuthRole>(7), Permission::kPublic));
  EXPECT_FALSE(orvex::RoleGrants(AuthRole::kPeer, Permission::kView));

  EXPECT_EQ(orvex::PermissionsOf(AuthRole::kViewer), std::vector{Permission::kView});
  EXPECT_EQ(orvex::PermissionsOf(AuthRole::kAdmin),
            (std::vector{Permission::kView, Permission::kOperate, Permission::kConfigure, Permission::kAdminister}));
  EXPECT_EQ(orvex::PermissionsOf(AuthRole::kPeer), (std::vector{Permission::kPeer, Permission::kStreamKeyExchange}));
  EXPECT_EQ(orvex::PermissionsOf(AuthRole::kStreamPartner), std::vector{Permission::kStreamKeyExchange});
  EXPECT_TRUE(orvex::PermissionsOf(AuthRole::kNone).empty());

  EXPECT_STREQ(orvex::PermissionName(Permission::kUnspecified), "none");
  EXPECT_STREQ(orvex::PermissionName(static_cast<Permission>(8)), "none");
  EXPECT_STREQ(orvex::PermissionName(Permission::kStreamKeyExchange), "STREAM_KEY_EXCHANGE");
  EXPECT_STREQ(orvex::RoleName(AuthRole::kStreamPartner), "stream partner");
  EXPECT_STREQ(orvex::RoleName(static_cast<AuthRole>(-1)), "none");

  EXPECT_TRUE(orvex::IsSensitiveMethod("/audio_worker.SystemService/DownloadDataFolder"));
  EXPECT_TRUE(orvex::IsSensitiveMethod("/audio_worker.UpdateService/ApplyUpdate"));
  EXPECT_FALSE(orvex::IsSensitiveMethod("/audio_worker.UpdateService/GetUpdateStatus"));
  EXPECT_FALSE(orvex::IsSensitiveMethod("/audio_worker.AuthService/GetAuthStatus"));
}

}  // namespace
