#pragma once

#include <cstdint>
#include <map>
#include <unordered_set>
#include <vector>

// What browser panels see of the whole catalogue at one moment: the lines
// offered to them, the roles each offering line names and the hidden lines.
// Built once per catalogue change and shared read-only by its readers.
struct PartyLinePanelView {
  std::vector<std::uint32_t> visible;                          // ascending
  std::map<std::uint32_t, std::vector<std::uint32_t>> roles;  // lines whose access names roles
  std::unordered_set<std::uint32_t> hidden;
};
