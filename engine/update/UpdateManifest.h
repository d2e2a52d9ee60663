#pragma once

// The rules that decide whether an uploaded update package may be accepted:
// the manifest's detached Ed25519 signature against the release key built into
// the engine, the choice of the release's package entry for this engine, and
// the comparison of version texts. No state; errors are returned as texts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::update {

// One package of a manifest.
struct PackageInfo {
  std::string platform;
  std::string arch;
  std::string kind;
  std::string file;
  std::string sha256;  // 64 hexadecimal digits, as the manifest writes them
  std::uint64_t size = 0;
};

// What SelectPackage chose; only the error is meaningful when it is not empty.
struct ManifestSelection {
  std::string error;
  std::string version;
  PackageInfo package;
};

// The release public key of this build: 32 bytes as 44 characters of base64.
std::string_view ReleaseKey();

// Verifies the signature over the manifest bytes exactly as received. The key
// is the build's release key unless another (base64) is given.
bool VerifyManifestSignature(std::string_view manifest, std::string_view signature, std::string& error,
                             std::string_view key = ReleaseKey());

// Verifies the signature, then picks the package named `file` of the release
// `version` and checks that it fits this engine's platform, arch and kind.
ManifestSelection SelectPackage(std::string_view manifest, std::string_view signature, const std::string& version,
                                const std::string& file, const std::string& platform, const std::string& arch,
                                const std::string& kind);

// -1 when a is older than b, 0 when equal, 1 when newer.
int CompareVersions(std::string_view a, std::string_view b);
// The leading digits and dots without trailing dots: 0.6.7-rc2 gives 0.6.7.
std::string NumericVersion(std::string_view version);
// The running version.
std::string CurrentVersion();

// Standard base64 (white space ignored); empty for anything malformed.
std::string DecodeBase64(std::string_view text);
// The leading dot-separated numbers: 1.2.3-beta gives 1, 2, 3.
std::vector<std::uint64_t> NumericParts(std::string_view version);

}  // namespace orvex::update
