#pragma once

// Whether some socket of this machine is bound to a UDP port, read from
// /proc/net/udp and udp6: for waiting until a peer tool listens.

#include <cstdio>
#include <fstream>
#include <string>

namespace orvex::testing {

inline bool UdpPortBound(int port) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string sl, local;
    std::string line;
    std::getline(in, line);  // column names
    while (in >> sl >> local) {
      if (local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
      std::getline(in, line);
    }
  }
  return false;
}

}  // namespace orvex::testing
