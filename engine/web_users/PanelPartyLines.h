#pragma once

// The party lines offered to browser panels and, per line that names them,
// the roles it is offered to.

#include <cstdint>
#include <map>
#include <vector>

struct PanelPartyLines {
  // Every line not hidden from panels, ascending.
  std::vector<std::uint32_t> lineIds;
  // Lines whose panel access names roles: those role ids.
  std::map<std::uint32_t, std::vector<std::uint32_t>> lineRoles;
};
