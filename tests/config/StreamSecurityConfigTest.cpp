// The first problem of a leg's security settings.

#include <gtest/gtest.h>

#include <string>

#include "common/NetworkPolicy.h"
#include "config/StreamSecurityConfig.h"
#include "crypto/Pairing.h"

// Fills a StreamSecurityConfig from each table row and compares the text of Error() with the
// expected one, where an empty text means the settings pass. The answer depends on the method and,
// for method 2, on the trust and on the key exchange endpoint, given directly or inside a pairing
// code. It also depends on the process-wide NetworkPolicy, so the last part switches IPv6 on and
// back off around one more check.
TEST(StreamSecurityConfigTest, FirstProblemByMethodAndTrust) {
  // ASSERT_TRUE ends the test if no code was made, because the table below dereferences it.
  const auto code = stream_keys::pairing::NewCode("peer:50051");
  ASSERT_TRUE(code);
  // This code is valid but holds a unix socket as its endpoint, so the trust 1 row that uses it
  // gets past the code check and fails on the endpoint inside.
  const auto local_code = stream_keys::pairing::NewCode("unix:/run/orvex/grpc.sock");
  ASSERT_TRUE(local_code);
  struct Case {
    int method;
    std::string key, passphrase;
    int trust;
    std::string pairing, fingerprint, expected;
    // Last and defaulted, so rows that are not about the endpoint can leave it out.
    std::string endpoint = "";
  };
  // 64 hex digits of 4 bits each make the 256 bits.
  const std::string good_key(64, 'a');
  const Case cases[] = {
      {0, "", "", 0, "", "", ""},
      {1, good_key, "", 0, "", "", ""},
      {1, "short", "", 0, "", "", "security.key is not a 256-bit key (43 base64url or 64 hex characters)"},
      {1, "", "", 0, "", "", "AES-256 needs security.key or security.passphrase"},
      {1, "", "123456789", 0, "", "", "security.passphrase needs at least 10 characters"},
      {1, "", "1234567890", 0, "", "", ""},
      {2, "", "", 0, "", "", ""},
      {2, "", "", 1, "orvex-stream-v1:AAAA", "", "ML-KEM pairing needs a valid security.pairing_code (orvex-stream-v1:...)"},
      {2, "", "", 1, stream_keys::pairing::Encode(*code), "", ""},
      {2, "", "", 2, "", "", "ML-KEM with a partner certificate needs security.partner_fingerprint"},
      {2, "", "", 2, "", "ab:cd", ""},
      {2, "", "", 0, "", "", "", "core-b.example:50051"},
      // IPv6 is off here, as before any start: an IPv6 endpoint is refused
      // as an IPv6 stream address is (taken below once it is on).
      {2, "", "", 0, "", "",
       "security.key_exchange_endpoint '[2001:db8::7]:50051' is an IPv6 address, and IPv6 is disabled; enable it in "
       "Orvex Admin under Settings > Server",
       "[2001:db8::7]:50051"},
      {2, "", "", 0, "", "", "security.key_exchange_endpoint must be host:port or [IPv6]:port, got 'unix:/tmp/k.sock'",
       "unix:/tmp/k.sock"},
      {2, "", "", 0, "", "", "security.key_exchange_endpoint must be host:port or [IPv6]:port, got 'core-b'", "core-b"},
      {2, "", "", 0, "", "", "security.key_exchange_endpoint must be host:port or [IPv6]:port, got 'core-b:0'",
       "core-b:0"},
      {2, "", "", 2, "", "ab:cd", "security.key_exchange_endpoint must be host:port or [IPv6]:port, got 'dns:///core-b:1'",
       "dns:///core-b:1"},
      {2, "", "", 1, stream_keys::pairing::Encode(*local_code), "",
       "the key exchange endpoint in security.pairing_code must be host:port or [IPv6]:port, got "
       "'unix:/run/orvex/grpc.sock'"},
      {2, "", "", 7, "", "", "unknown security.trust 7"},
      {5, "", "", 0, "", "", "unknown security.encryption 5"},
  };
  for (const auto& c : cases) {
    StreamSecurityConfig security;
    security.method = c.method;
    security.key = c.key;
    security.passphrase = c.passphrase;
    security.trust = c.trust;
    security.pairing_code = c.pairing;
    security.partner_fingerprint = c.fingerprint;
    security.key_exchange_endpoint = c.endpoint;
    EXPECT_EQ(security.Error(), c.expected) << c.method << "/" << c.trust;
  }
  StreamSecurityConfig ipv6;
  ipv6.method = 2;
  ipv6.key_exchange_endpoint = "[2001:db8::7]:50051";
  // The endpoint was filled in while IPv6 was off and passes after the switch: Error() reads the
  // policy when it is called.
  orvex::NetworkPolicy::Instance().Update(true, orvex::AddressFamilyPreference::Auto);
  EXPECT_EQ(ipv6.Error(), "");
  // The policy outlives this test, so IPv6 goes off again for whatever runs next. EXPECT_EQ does
  // not end the test, so a failure above still reaches this line.
  orvex::NetworkPolicy::Instance().Update(false, orvex::AddressFamilyPreference::Auto);
}
