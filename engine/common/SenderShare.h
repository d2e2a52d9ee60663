#pragma once

// Room for one more entry in a table of things heard from the network, kept
// at most `total` in all and `per_sender` of one sending host: once the new
// entry's sender holds its share its own oldest goes, else once the table is
// full the oldest of all goes. So one host sending entry after entry takes
// only its own out, never what other devices sent. Entries carry `heard` (a
// time point) and `sender` (the host's address; empty when unknown, which
// counts toward the total only).

#include <algorithm>
#include <cstddef>
#include <string>

namespace orvex {

template <typename Map>
void MakeRoomForSender(Map& map, const std::string& sender, std::size_t per_sender, std::size_t total) {
  const auto earlier = [](const auto& a, const auto& b) { return a.second.heard < b.second.heard; };
  // Only a table this full can hold a sender's whole share.
  if (!sender.empty() && map.size() >= per_sender) {
    std::size_t of_sender = 0;
    auto oldest = map.end();
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (it->second.sender != sender) continue;
      ++of_sender;
      if (oldest == map.end() || earlier(*it, *oldest)) oldest = it;
    }
    if (of_sender >= per_sender) {
      map.erase(oldest);
      return;
    }
  }
  if (map.size() >= total) map.erase(std::min_element(map.begin(), map.end(), earlier));
}

}  // namespace orvex
