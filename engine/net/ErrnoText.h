#pragma once

#include <cstring>
#include <string>

namespace orvex {

// The system's text for an errno value; empty for 0 (no error).
inline std::string ErrnoText(int error) { return error == 0 ? std::string() : std::string(std::strerror(error)); }

}  // namespace orvex
