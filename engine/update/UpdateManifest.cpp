#include "update/UpdateManifest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/BuildVersion.h"
#include "common/LowerHex.h"

#ifndef ORVEX_UPDATE_RELEASE_KEY
#error "the build sets ORVEX_UPDATE_RELEASE_KEY (the release public key in base64)"
#endif

namespace orvex::update {
namespace {

constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kSha256HexDigits = 64;
#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__arm__)
constexpr const char* kArch = "armhf";
#elif defined(__i386__)
constexpr const char* kArch = "i386";
#else
constexpr const char* kArch = "unknown";
#endif

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A missing key or one of another type reads as the empty text or 0, so a
// wrongly typed key fails the check it feeds like a missing one.
std::string TextOf(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t UnsignedOf(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

std::int64_t IntegerOf(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

bool HasOtherThanDigitsAndDots(std::string_view text) {
  for (const char c : text) {
    if (!(c >= '0' && c <= '9') && c != '.') return true;
  }
  return false;
}

}  // namespace

std::string_view ReleaseKey() { return ORVEX_UPDATE_RELEASE_KEY; }
std::string_view ThisPlatform() { return "linux"; }
std::string_view ThisArch() { return kArch; }

std::string DecodeBase64(std::string_view text) {
  std::string compact;
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
  }
  if (compact.empty() || compact.size() % 4 != 0) return {};
  std::size_t padding = 0;
  if (compact.back() == '=') ++padding;
  if (compact[compact.size() - 2] == '=') ++padding;
  std::string bytes;
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    int value = 0;
    if (compact[i] == '=') {
      // Filling belongs only in the last two places of the last group.
      if (i + padding < compact.size()) return {};
    } else {
      value = Base64Value(compact[i]);
      if (value < 0) return {};
    }
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (i % 4 == 3) {
      bytes += static_cast<char>((group >> 16) & 0xFF);
      bytes += static_cast<char>((group >> 8) & 0xFF);
      bytes += static_cast<char>(group & 0xFF);
      group = 0;
    }
  }
  bytes.resize(bytes.size() - padding);
  return bytes;
}

bool VerifyManifestSignature(std::string_view manifest, std::string_view signature, std::string& error,
                             std::string_view key) {
  const std::string key_bytes = DecodeBase64(key);
  if (key_bytes.size() != kPublicKeyBytes) {
    error = "the built-in release key is invalid";
    return false;
  }
  const std::string signature_bytes = DecodeBase64(signature);
  if (signature_bytes.size() != kSignatureBytes) {
    error = "the manifest signature is not a base64 Ed25519 signature";
    return false;
  }
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> public_key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key_bytes.data()),
                                  key_bytes.size()),
      &EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!public_key || !context ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) != 1) {
    error = "Ed25519 is not available in this build";
    return false;
  }
  if (EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature_bytes.data()),
                       signature_bytes.size(), reinterpret_cast<const unsigned char*>(manifest.data()),
                       manifest.size()) != 1) {
    error = "the manifest signature does not match the Orvex release key";
    return false;
  }
  return true;
}

ManifestSelection SelectPackage(std::string_view manifest, std::string_view signature, const std::string& version,
                                const std::string& file, const std::string& platform, const std::string& arch,
                                const std::string& kind) {
  ManifestSelection selection;
  if (!VerifyManifestSignature(manifest, signature, selection.error)) return selection;
  const nlohmann::json document = nlohmann::json::parse(manifest.begin(), manifest.end(), nullptr, false, false);
  if (!document.is_object()) {
    selection.error = "the manifest is not valid JSON";
    return selection;
  }
  if (IntegerOf(document, "schema") != 1) {
    selection.error = "the manifest schema is not supported by this core";
    return selection;
  }
  if (TextOf(document, "product") != "core") {
    selection.error = "the manifest is not an OrvexCore manifest";
    return selection;
  }
  const auto releases = document.find("releases");
  if (releases == document.end() || !releases->is_array()) {
    selection.error = "the manifest has no releases";
    return selection;
  }
  const nlohmann::json* release = nullptr;
  for (const auto& entry : *releases) {
    if (entry.is_object() && TextOf(entry, "version") == version) {
      release = &entry;
      break;
    }
  }
  const auto packages = release ? release->find("packages") : nlohmann::json::const_iterator{};
  if (!release || packages == release->end() || !packages->is_array()) {
    selection.error = "the manifest has no release " + version;
    return selection;
  }
  const nlohmann::json* package = nullptr;
  for (const auto& entry : *packages) {
    if (entry.is_object() && TextOf(entry, "file") == file) {
      package = &entry;
      break;
    }
  }
  if (!package) {
    selection.error = "release " + version + " in the manifest has no package named " + file;
    return selection;
  }
  PackageInfo info{TextOf(*package, "platform"), TextOf(*package, "arch"),   TextOf(*package, "kind"), file,
                   TextOf(*package, "sha256"),   UnsignedOf(*package, "size")};
  if (info.platform != platform || info.arch != arch || info.kind != kind) {
    selection.error = "the package is for " + info.platform + "/" + info.arch + "/" + info.kind +
                      ", but this core needs " + platform + "/" + arch + "/" + kind;
    return selection;
  }
  if (info.sha256.size() != kSha256HexDigits || info.size == 0) {
    selection.error = "the manifest entry for the package has no size or SHA-256";
    return selection;
  }
  selection.version = version;
  selection.package = std::move(info);
  return selection;
}

std::optional<std::string> FileDigest(const std::filesystem::path& path, const char* digest_name) {
  std::ifstream in(path, std::ios::binary);
  const EVP_MD* digest = EVP_get_digestbyname(digest_name);
  if (!in || digest == nullptr) return std::nullopt;
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), digest, nullptr) != 1) return std::nullopt;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    if (EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(in.gcount())) != 1) return std::nullopt;
    if (in.eof()) break;
  }
  if (in.bad()) return std::nullopt;
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), value, &length) != 1) return std::nullopt;
  return orvex::LowerHex({value, length});
}

std::string CheckPackageFile(const SignedManifest& signed_manifest, const std::string& version,
                             const std::string& file, const std::string& kind, const std::filesystem::path& package) {
  const ManifestSelection selection =
      SelectPackage(signed_manifest.manifest, signed_manifest.signature, version, file, std::string(ThisPlatform()),
                    std::string(ThisArch()), kind);
  if (!selection.error.empty()) return selection.error;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(package, error);
  if (error || size != selection.package.size) return "the package is not the size its manifest gives";
  std::string expected = selection.package.sha256;
  std::transform(expected.begin(), expected.end(), expected.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto sha256 = FileDigest(package, "SHA256");
  if (!sha256 || *sha256 != expected) return "the package does not match the SHA-256 of its manifest";
  return {};
}

namespace {

// The digit runs of the leading dot-separated numbers, leading zeros taken
// off ("" is 0), so that numbers of any length compare as numbers.
std::vector<std::string_view> DigitRuns(std::string_view version) {
  std::vector<std::string_view> runs;
  std::size_t at = 0;
  while (at < version.size() && version[at] >= '0' && version[at] <= '9') {
    const std::size_t start = at;
    while (at < version.size() && version[at] >= '0' && version[at] <= '9') ++at;
    std::string_view run = version.substr(start, at - start);
    while (!run.empty() && run.front() == '0') run.remove_prefix(1);
    runs.push_back(run);
    if (at >= version.size() || version[at] != '.') break;
    ++at;
  }
  return runs;
}

}  // namespace

std::vector<std::uint64_t> NumericParts(std::string_view version) {
  std::vector<std::uint64_t> parts;
  for (const std::string_view run : DigitRuns(version)) {
    // A number past 64 bits is held at the largest, never wrapped to a small one.
    std::uint64_t number = 0;
    for (const char c : run) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      number = number > (UINT64_MAX - digit) / 10 ? UINT64_MAX : number * 10 + digit;
      if (number == UINT64_MAX) break;
    }
    parts.push_back(number);
  }
  return parts;
}

int CompareVersions(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> first = DigitRuns(a);
  const std::vector<std::string_view> second = DigitRuns(b);
  for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    const std::string_view x = i < first.size() ? first[i] : std::string_view();
    const std::string_view y = i < second.size() ? second[i] : std::string_view();
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (const int order = x.compare(y); order != 0) return order < 0 ? -1 : 1;
  }
  // A pre-release text (anything beyond digits and dots) is older than the release.
  const bool first_marked = HasOtherThanDigitsAndDots(a);
  const bool second_marked = HasOtherThanDigitsAndDots(b);
  if (first_marked == second_marked) return 0;
  return first_marked ? -1 : 1;
}

std::string NumericVersion(std::string_view version) {
  std::size_t end = 0;
  while (end < version.size() && ((version[end] >= '0' && version[end] <= '9') || version[end] == '.')) ++end;
  while (end > 0 && version[end - 1] == '.') --end;
  return std::string(version.substr(0, end));
}

std::string CurrentVersion() { return orvex::build::kVersion; }

}  // namespace orvex::update
