#pragma once

// The stored record of one party line: its identity and description. Who
// talks and listens on a line is not part of it; members join at run time.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct PartyLineConfig {
  std::uint32_t party_line_id = 0;
  std::string party_line_name;
  std::string page;
  std::vector<std::string> categories;
  std::string mesh_line_uuid;

  PartyLineConfig() = default;
  PartyLineConfig(std::uint32_t id, std::string name, std::string page_text, std::vector<std::string> category_list)
      : party_line_id(id),
        party_line_name(std::move(name)),
        page(std::move(page_text)),
        categories(std::move(category_list)) {}
};
