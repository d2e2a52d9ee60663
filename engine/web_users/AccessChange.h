#pragma once

// What a change of the panel's users, roles or grants can move of the bound
// panels' access: the panels of the users it names and of the users who hold
// the roles it names, or, when it moved what every role reaches (the lines
// no role claims) or cannot say, every bound panel.

#include <cstdint>
#include <set>
#include <string>

struct AccessChange {
  bool everything = false;
  std::set<std::string> users;
  std::set<std::uint32_t> roles;

  static AccessChange Everything() {
    AccessChange change;
    change.everything = true;
    return change;
  }
  bool empty() const { return !everything && users.empty() && roles.empty(); }
  void merge(const AccessChange& other) {
    everything = everything || other.everything;
    users.insert(other.users.begin(), other.users.end());
    roles.insert(other.roles.begin(), other.roles.end());
  }
};
