#pragma once

// Update manifests signed as a release is: by openssl (the independent
// signer) with an Ed25519 key, with the package's SHA-256 from sha256sum.
// The build's throw-away release key (ORVEX_UPDATE_TEST_SIGNING_KEY, made at
// configure time) signs what the engine must accept; a key of its own made
// here signs what it must refuse.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "support/ShellCommand.h"
#include "support/TempFolder.h"

namespace orvex::testing {

// The private half of the build's release key; empty when the build was
// given a real release key (the signing cases then skip).
inline std::string ReleaseSigningKey() {
#ifdef ORVEX_UPDATE_TEST_SIGNING_KEY
  return ORVEX_UPDATE_TEST_SIGNING_KEY;
#else
  return {};
#endif
}

class UpdateSigner {
 public:
  // A new Ed25519 key made by openssl.
  UpdateSigner() : key_(scratch_.file("key.pem")) {
    RunShellCommand("openssl genpkey -algorithm ed25519 -out " + ShellQuoted(key_));
  }
  explicit UpdateSigner(std::string key_pem) : key_(std::move(key_pem)) {}

  // The detached signature of the bytes in base64 (one line), empty on failure.
  std::string Sign(const std::string& bytes) const {
    const std::string input = scratch_.file("signed.bin");
    WriteWholeFile(input, bytes);
    const auto result = RunShellCommand("openssl pkeyutl -sign -rawin -inkey " + ShellQuoted(key_) + " -in " +
                                        ShellQuoted(input) + " | base64 -w0");
    return result.code == 0 ? result.out : std::string();
  }

 private:
  TempFolder scratch_;
  std::string key_;
};

// The lower-case hex SHA-256 of a file, by sha256sum.
inline std::string Sha256Of(const std::string& path) {
  const auto result = RunShellCommand("sha256sum " + ShellQuoted(path));
  return result.out.substr(0, 64);
}

// A manifest of one release with one package.
inline nlohmann::json ManifestOf(const std::string& version, const std::string& file, const std::string& sha256,
                                 std::uint64_t size, const std::string& kind = "deb",
                                 const std::string& arch = "amd64", const std::string& platform = "linux") {
  return {{"schema", 1},
          {"product", "core"},
          {"releases",
           {{{"version", version},
             {"packages",
              {{{"platform", platform}, {"arch", arch}, {"kind", kind}, {"file", file}, {"sha256", sha256},
                {"size", size}}}}}}}};
}

}  // namespace orvex::testing
