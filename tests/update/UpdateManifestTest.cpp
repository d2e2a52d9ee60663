// The manifest rules of updates: Ed25519 signatures (RFC 8032 vectors and
// manifests signed by openssl), the choice of the package entry, base64 and
// version texts.

#include "update/UpdateManifest.h"

#include <gtest/gtest.h>

#include <string>

#include "support/UpdateSigning.h"

namespace {

using namespace orvex::update;
using orvex::testing::ManifestOf;
using orvex::testing::ReleaseSigningKey;
using orvex::testing::UpdateSigner;

// The parentheses matter: they ask for 64 copies of 'a', the length of a SHA-256 in hex, where
// braces would make a text of two characters.
const std::string kSha(64, 'a');

TEST(UpdateManifest, Rfc8032VectorsVerifyAndAChangedByteDoesNot) {
  struct Vector {
    const char* key;
    std::string message;
    const char* signature;
  };
  // Keys and signatures are base64: 44 characters hold a 32-byte key and 88 hold a 64-byte
  // signature. The messages are raw bytes, so "\x72" is a single byte.
  const Vector vectors[] = {
      {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", "",
       "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw=="},
      {"PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=", "\x72",
       "kqAJqfDUyrhyDoILX2QlQKKye1QWUD+Ps3YiI+vbadoIWsHkPhWZbkWPNhPQ8R2MOHsurrQwKu6wDSkWErsMAA=="},
      {"/FHNjmIYoaONpH7QAjDwWAgW7RO6MwOsXeuRFUiQgCU=", "\xaf\x82",
       "YpHWV97sJAJIJ+acOr4BowzlSKKEdDpEXjaA19taw6wY/5tTjRbykK5n92CYTcZZSnwV6XFu0o3AJ77O6h7ECg=="},
  };
  for (const Vector& vector : vectors) {
    std::string error;
    EXPECT_TRUE(VerifyManifestSignature(vector.message, vector.signature, error, vector.key)) << error;
    // Appending a byte, instead of altering one, also works for the first vector, whose message is
    // empty.
    std::string changed = vector.message + "x";
    EXPECT_FALSE(VerifyManifestSignature(changed, vector.signature, error, vector.key));
    EXPECT_EQ(error, "the manifest signature does not match the Orvex release key");
  }
  std::string error;
  // "AAAA" is valid base64 but decodes to 3 bytes, not the 32 of a key. The signature is a genuine
  // one, so only the key can cause this refusal.
  EXPECT_FALSE(VerifyManifestSignature("", vectors[0].signature, error, "AAAA"));
  EXPECT_EQ(error, "the built-in release key is invalid");
  EXPECT_EQ(ReleaseKey().size(), 44u);
}

TEST(UpdateManifest, Base64IgnoresLineBreaksAndRefusesWhatIsMalformed) {
  // Without its line breaks the text is "aGVsbG8=", two groups of four that give five bytes.
  EXPECT_EQ(DecodeBase64("aGVs\r\nbG8=\n"), "hello");
  EXPECT_EQ(DecodeBase64(" aGk= "), "hi");
  EXPECT_EQ(DecodeBase64("aGVsbG8"), "");   // not a multiple of 4
  EXPECT_EQ(DecodeBase64("aGV*bG8="), "");  // not of the alphabet
  EXPECT_EQ(DecodeBase64("aG=sbG8="), "");  // filling inside the text
  // An empty result stands for refused text and for text with nothing in it alike, so a caller
  // can't tell the two apart by the result.
  EXPECT_EQ(DecodeBase64(" \n"), "");
  std::string error;
  // 87 characters are one short of the 88 that 64 bytes take, so the text is refused as base64
  // before any key could confirm or deny it.
  const std::string signature87 = std::string(86, 'A') + "=";
  EXPECT_FALSE(VerifyManifestSignature("{}", signature87, error));
  EXPECT_EQ(error, "the manifest signature is not a base64 Ed25519 signature");
}

TEST(UpdateManifest, SelectionRefusesEachProblemWithItsSentence) {
  // The cases below need manifests that the built-in key accepts. Without the matching signing key
  // each would end at the signature and never reach the rule it is meant for.
  if (ReleaseSigningKey().empty()) GTEST_SKIP() << "the build has a real release key, so nothing can be signed here";
  const UpdateSigner release(ReleaseSigningKey());
  nlohmann::json two_releases = ManifestOf("0.6.8", "first.deb", kSha, 10);
  // The second release repeats the version under another file name. This one manifest serves
  // twice: asking for second.deb is refused, and asking for first.deb succeeds at the end, so the
  // first release of a version decides.
  two_releases["releases"].push_back(ManifestOf("0.6.8", "second.deb", kSha, 10)["releases"][0]);
  nlohmann::json no_packages = ManifestOf("0.6.8", "core.deb", kSha, 10);
  no_packages["releases"][0].erase("packages");
  nlohmann::json no_schema = ManifestOf("0.6.8", "core.deb", kSha, 10);
  no_schema.erase("schema");
  nlohmann::json schema2 = ManifestOf("0.6.8", "core.deb", kSha, 10);
  schema2["schema"] = 2;
  nlohmann::json text_schema = ManifestOf("0.6.8", "core.deb", kSha, 10);
  // The number 1 as text must not pass for the number.
  text_schema["schema"] = "1";
  nlohmann::json other_product = ManifestOf("0.6.8", "core.deb", kSha, 10);
  other_product["product"] = "panel";
  nlohmann::json no_releases = ManifestOf("0.6.8", "core.deb", kSha, 10);
  // An object under the right name is still not the array that the selection needs.
  no_releases["releases"] = nlohmann::json::object();
  struct Case {
    const char* name;
    std::string manifest;
    std::string file;
    std::string error;
  };
  const std::string needs = ", but this core needs linux/amd64/deb";
  // Each manifest departs from an acceptable one in one respect, so the expected sentence can come
  // from one rule only. A release that lacks its packages is reported in the same words as a
  // release that isn't there.
  const Case cases[] = {
      {"a JSON array", "[1,2]", "core.deb", "the manifest is not valid JSON"},
      {"not JSON", "schema: 1", "core.deb", "the manifest is not valid JSON"},
      {"a comment", "/* c */ {}", "core.deb", "the manifest is not valid JSON"},
      {"schema 2", schema2.dump(), "core.deb",
       "the manifest schema is not supported by this core"},
      {"schema missing", no_schema.dump(), "core.deb", "the manifest schema is not supported by this core"},
      {"schema as text", text_schema.dump(), "core.deb", "the manifest schema is not supported by this core"},
      {"another product", other_product.dump(), "core.deb", "the manifest is not an OrvexCore manifest"},
      {"releases not an array", no_releases.dump(), "core.deb", "the manifest has no releases"},
      {"another version", ManifestOf("0.6.9", "core.deb", kSha, 10).dump(), "core.deb",
       "the manifest has no release 0.6.8"},
      {"release without packages", no_packages.dump(), "core.deb", "the manifest has no release 0.6.8"},
      {"two releases of one version", two_releases.dump(), "second.deb",
       "release 0.6.8 in the manifest has no package named second.deb"},
      {"platform", ManifestOf("0.6.8", "core.deb", kSha, 10, "deb", "amd64", "mac").dump(), "core.deb",
       "the package is for mac/amd64/deb" + needs},
      {"arch", ManifestOf("0.6.8", "core.deb", kSha, 10, "deb", "arm64").dump(), "core.deb",
       "the package is for linux/arm64/deb" + needs},
      {"kind", ManifestOf("0.6.8", "core.deb", kSha, 10, "rpm").dump(), "core.deb",
       "the package is for linux/amd64/rpm" + needs},
      {"short SHA-256", ManifestOf("0.6.8", "core.deb", "abc", 10).dump(), "core.deb",
       "the manifest entry for the package has no size or SHA-256"},
      {"size 0", ManifestOf("0.6.8", "core.deb", kSha, 0).dump(), "core.deb",
       "the manifest entry for the package has no size or SHA-256"},
  };
  for (const Case& c : cases) {
    // The signature is made over the very text that is passed in, even where it is no JSON, so the
    // signature check passes and the refusal comes from the rules after it.
    const ManifestSelection selection =
        SelectPackage(c.manifest, release.Sign(c.manifest), "0.6.8", c.file, "linux", "amd64", "deb");
    EXPECT_EQ(selection.error, c.error) << c.name;
  }

  // The text is dumped once and kept, because the signature covers its bytes: the indented form
  // needs a signature of its own, though it holds the same data as the compact one.
  const std::string manifest = two_releases.dump(2);
  const ManifestSelection chosen =
      SelectPackage(manifest, release.Sign(manifest), "0.6.8", "first.deb", "linux", "amd64", "deb");
  ASSERT_EQ(chosen.error, "");
  EXPECT_EQ(chosen.version, "0.6.8");
  EXPECT_EQ(chosen.package.file, "first.deb");
  EXPECT_EQ(chosen.package.sha256, kSha);
  EXPECT_EQ(chosen.package.size, 10u);
}

TEST(UpdateManifest, VersionsCompareByTheirNumbersAndAPreReleaseIsOlder) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  };
  // Missing parts count as 0, so "1.2" equals "1.2.0". A pre-release suffix counts only by being
  // there, so rc1 and rc2 are equal. In the last pair both second parts exceed 64 bits and would
  // tie if capped at the maximum, yet the larger must still win.
  for (const Case& c : {Case{"0.6.10", "0.6.9", 1}, Case{"1.0", "1", 0}, Case{"1.0.0-beta", "1.0.0", -1},
                        Case{"1.0.0", "1.0.0-beta", 1}, Case{"1.2", "1.2.0", 0}, Case{"1.10", "1.9", 1},
                        Case{"1.2.0-rc1", "1.2.0-rc2", 0}, Case{"0.6.7", "0.6.8", -1},
                        Case{"0.6.18446744073709551616", "0.6.9", 1}, Case{"0.6.007", "0.6.7", 0},
                        Case{"1.99999999999999999999", "1.99999999999999999998", 1}}) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(NumericParts("1.2.3-beta"), (std::vector<std::uint64_t>{1, 2, 3}));
  // Reading stops at the first part that isn't a number: "V1.2" gives nothing at all, and "1..2"
  // gives only the 1 before the empty part.
  EXPECT_TRUE(NumericParts("V1.2").empty());
  EXPECT_EQ(NumericParts("1..2"), (std::vector<std::uint64_t>{1}));
  // The second part is 2^64, one more than fits, and is held at the maximum instead of wrapping
  // round to 0.
  EXPECT_EQ(NumericParts("2.18446744073709551616"), (std::vector<std::uint64_t>{2, UINT64_MAX}));
  EXPECT_EQ(NumericVersion("0.6.7-rc2"), "0.6.7");
  EXPECT_EQ(NumericVersion("2.0."), "2.0");
  EXPECT_EQ(NumericVersion("V2"), "");
  // This is tied to the version of the code itself and has to change along with it.
  EXPECT_EQ(CurrentVersion(), "0.6.7");
}

}  // namespace
