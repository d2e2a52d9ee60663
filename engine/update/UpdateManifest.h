#pragma once

// The rules that decide whether an update package may be accepted: the
// manifest's detached Ed25519 signature against the release key built in, the
// choice of the release's package entry for this machine, the package file
// against that entry, and the comparison of version texts. No state; errors
// are returned as texts. The engine checks an upload with them and the
// launcher checks again the file it is about to install (library
// orvex_update_manifest, which depends on nothing of the engine's).

#include <cstdint>
#include <filesystem>
#include <optional>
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

// A manifest exactly as it was received, with its detached signature (base64).
struct SignedManifest {
  std::string manifest;
  std::string signature;
};

// What SelectPackage chose; only the error is meaningful when it is not empty.
struct ManifestSelection {
  std::string error;
  std::string version;
  PackageInfo package;
};

// This machine as manifests name it: "linux", and the processor as Debian
// names its architectures ("amd64", "arm64", ...).
std::string_view ThisPlatform();
std::string_view ThisArch();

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

// The package file against the signed manifest: the signature, the entry
// `file` of release `version` for this machine and `kind`, then the file's
// size and SHA-256. Empty when the file is that package, else why not.
std::string CheckPackageFile(const SignedManifest& signed_manifest, const std::string& version,
                             const std::string& file, const std::string& kind, const std::filesystem::path& package);

// The file's digest (an OpenSSL digest name: "SHA256", "MD5") in lower-case
// hex, or nothing when the file cannot be read.
std::optional<std::string> FileDigest(const std::filesystem::path& path, const char* digest_name);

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
