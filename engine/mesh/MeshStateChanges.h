#pragma once

// What changed between two mesh states handed to the same reader: the ids of
// the panel's users and roles the entries applied between them named, or
// everything (the first state a reader is handed, a snapshot installed, a
// state read back from its file or emptied for a join).

#include <cstdint>
#include <set>
#include <string>

struct MeshStateChanges {
  bool everything = true;
  std::set<std::string> web_users;
  std::set<std::uint32_t> web_roles;

  // The changes of both spans, one after the other.
  void Add(const MeshStateChanges& later) {
    if (everything) return;
    if (later.everything) {
      *this = MeshStateChanges{};
      return;
    }
    web_users.insert(later.web_users.begin(), later.web_users.end());
    web_roles.insert(later.web_roles.begin(), later.web_roles.end());
  }
};
