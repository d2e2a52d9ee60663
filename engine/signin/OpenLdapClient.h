#pragma once

// orvex::directory::OpenLdapClient: one directory sign-in over the OpenLDAP C
// API. Each call opens its own handle, sets every option on that handle only
// (never library-wide), binds as the user, searches the user's entry and
// groups, and closes the handle. No members: one instance serves concurrent
// sign-ins.

#include "signin/Directory.h"

namespace orvex::directory {

class OpenLdapClient final : public Client {
 public:
  Attempt Authenticate(const Request& request) override;
};

}  // namespace orvex::directory
