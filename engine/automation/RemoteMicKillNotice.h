#pragma once

// One remote mic kill carried out on this engine, as automation hears it.

#include <cstdint>
#include <string>

struct RemoteMicKillNotice {
  std::int32_t scope = 0;  // RmkScopeKind: 1 all, 2 party line, 3 user, 4 user on party line
  std::uint32_t party_line_id = 0;
  std::string target_user_id;
  std::string by_user_id;
  std::string by_name;
  std::uint32_t killed_users = 0;
  std::uint32_t killed_keys = 0;
  bool remote = false;  // asked for by a mesh peer
};
