#pragma once

#include <cstdint>

namespace orvex {

// The authentication mode of the gRPC API; the same numbers as the API's
// GrpcAuthMode. Settings text: "off", "permissive", "required".
enum class AuthMode : std::int32_t {
  Off = 0,
  Permissive = 1,
  Required = 2,
};

}  // namespace orvex
