#pragma once

#include <string>
#include <vector>

#include "partylines/PartyLineMembersSnapshot.h"

// One consistent copy of what a reading of the line shows: its label, page,
// categories, mesh line uuid and members, taken under the line's lock once.
struct PartyLineShown {
  std::string label;
  std::string page;
  std::vector<std::string> categories;
  std::string mesh_line_uuid;
  PartyLineMembersSnapshot members;
};
