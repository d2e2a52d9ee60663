#pragma once

#include <filesystem>

namespace orvex {

// A certificate file and its private key file; they exist only together.
struct TlsIdentity {
  std::filesystem::path certificate_file;
  std::filesystem::path private_key_file;
  bool operator==(const TlsIdentity&) const = default;
};

}  // namespace orvex
