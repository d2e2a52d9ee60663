#pragma once

#include <cstdint>
#include <vector>

// How browser panels may see a party line: hidden from every panel, or
// offered only to the panel roles listed. The line only keeps it.
struct PartyLinePanelAccess {
  bool hidden = false;
  std::vector<std::uint32_t> role_ids;

  friend bool operator==(const PartyLinePanelAccess&, const PartyLinePanelAccess&) = default;
};
