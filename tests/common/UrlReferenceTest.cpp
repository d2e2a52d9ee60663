// References resolved against a base as a browser resolves them: the examples
// of RFC 3986, section 5.4, less their fragments, which are never sent.

#include <gtest/gtest.h>

#include "common/UrlReference.h"

namespace url_reference_test {

using orvex::UrlReference;

TEST(UrlReferenceTest, ResolvesReferencesAgainstTheirBase) {
  const std::string base = "http://a/b/c/d;p?q";
  const struct {
    const char* reference;
    const char* resolved;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},
      {"g?y#s", "http://a/b/c/g?y"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"http:g", "http:g"},
      // A scheme in capitals is the same scheme; an address carried in a
      // query is no scheme of the reference's.
      {"HTTPS://x/y", "https://x/y"},
      {"/f?from=http://elsewhere/", "http://a/f?from=http://elsewhere/"},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlReference::Resolve(base, c.reference), c.resolved) << c.reference;
  // A base without a path takes a relative path below its root.
  EXPECT_EQ(UrlReference::Resolve("https://host:8443", "f.bin"), "https://host:8443/f.bin");
  EXPECT_EQ(UrlReference::Resolve("https://host/a?x=b/c", "f.bin"), "https://host/f.bin");
}

TEST(UrlReferenceTest, SplitsAnAddressIntoItsServerAndTarget) {
  const struct {
    const char* url;
    const char* server;
    const char* target;
  } cases[] = {
      {"https://host:8443/a/b?x=1#part", "https://host:8443", "/a/b?x=1"},
      {"http://host", "http://host", "/"},
      {"http://host?x=/y", "http://host", "/?x=/y"},
      {"http://host#part", "http://host", "/"},
  };
  for (const auto& c : cases) {
    std::string server;
    std::string target;
    UrlReference::Split(c.url, &server, &target);
    EXPECT_EQ(server, c.server) << c.url;
    EXPECT_EQ(target, c.target) << c.url;
  }
}

}  // namespace url_reference_test
