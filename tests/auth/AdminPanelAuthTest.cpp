// The sign-in relay's envelope: the settings checks, the request as the
// administration application opens it, and a table of replies tampered with
// one way each, answered by a stand-in application made of OpenSSL calls.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "auth/AdminPanelAuth.h"
#include "auth/Signing.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"

namespace admin_panel_auth_test {

namespace panel_auth = orvex::panel_auth;
namespace crypto = orvex::panel_auth::crypto;
using nlohmann::json;

// Gives the public half of the key as DER SubjectPublicKeyInfo. With a null `out`, OpenSSL
// allocates the buffer itself, so the bytes are copied by length, since DER may hold zero bytes,
// and the buffer is then freed here.
std::string Der(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  const int length = i2d_PUBKEY(key, &out);
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  return der;
}

// Signs label, one zero byte and message, in that order, with ECDSA over SHA-256. The zero byte
// marks where the label ends, so "ab" + "c" and "a" + "bc" give different input. Key endorsements
// and replies both go through here and differ in their label, so one can't pass for the other.
std::string Sign(EVP_PKEY* key, std::string_view label, const std::string& message) {
  std::string data(label);
  data.push_back('\0');
  data += message;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::size_t length = 0;
  EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key);
  // Asked without a buffer, OpenSSL reports only the largest size the signature can have; the call
  // below does the signing.
  EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string signature(length, '\0');
  EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(context);
  // A DER-encoded ECDSA signature varies in length, up to 72 bytes for P-256 and often 70 or 71.
  // The second call sets `length` to the real size; without the cut, stray zero bytes would follow
  // the signature.
  signature.resize(length);
  return signature;
}

std::string B64(const std::string& bytes) {
  return orvex::signing::EncodeBase64(orvex::signing::Bytes(bytes.begin(), bytes.end()));
}
// Text that doesn't decode gives an empty string, so a malformed field turns up later as a wrong
// length or a failed decryption.
std::string Unb64(const std::string& text) {
  const auto bytes = orvex::signing::DecodeBase64(text);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// What the stand-in saw and how it seals its answer; the hooks tamper with it.
struct Answer {
  json inner;        // the plaintext reply
  std::string rid;   // the request id it is signed for (base64)
  // Raw bytes, unlike `rid`. The same value goes into the sealing, the signature and the envelope,
  // so a change made by `innerChange` stays consistent across all three.
  std::string nonce;
  json outer;        // filled after sealing; changed by `outerChange`
};

// The administration application's end of the exchange, run in the test's own process. It opens
// the request with the panel's private key, checks the MAC, then seals and signs a reply. The two
// keys are borrowed, so their owner must outlive this object.
class StandInAdmin final : public panel_auth::Transport {
 public:
  StandInAdmin(EVP_PKEY* signing, EVP_PKEY* panel, std::string secret)
      : signing_(signing), panel_(panel), secret_(std::move(secret)) {}
  // Runs before sealing and signing, so its changes reach the client correctly encrypted and
  // signed. This is how a reply gets past the outer checks with wrong content.
  std::function<void(Answer&)> innerChange = [](Answer&) {};
  // Runs on the finished envelope, after signing, so its changes are not covered by a new
  // signature.
  std::function<void(json&)> outerChange = [](json&) {};
  // Counts each call, including those answered with 400 or 403, so an unchanged count shows that
  // nothing was sent.
  int posts = 0;
  std::string url;
  // The last request that could be decrypted. It is stored before the MAC check and stays in place
  // until another one opens.
  json request;
  int status = 200;

  // Rebuilds the request's key from its own private key and the sender's one-time public point, so
  // nothing but the envelope has to travel. The reply is sealed under that same key, which ties it
  // to this one exchange.
  panel_auth::HttpResult Post(const std::string& postUrl, const std::string& body) override {
    ++posts;
    url = postUrl;
    const json envelope = json::parse(body);
    const std::string epk = Unb64(envelope["epk"]);
    const std::string label = panel_auth::RequestLabel(envelope["core_id"].get<std::string>());
    const auto shared = crypto::DeriveWithPoint(panel_, epk);
    // The sender's point is the salt and the label is the info. The label contains the core id, so
    // an envelope carrying a different core id leads to a different key and doesn't open. The
    // label is also the authenticated data of the decryption below.
    const auto key = crypto::Hkdf(*shared, epk, label, 32);
    const auto plain = crypto::OpenGcm(*key, Unb64(envelope["nonce"]), label, Unb64(envelope["ct"]));
    // The first field stays true here and for the 403 below: the HTTP exchange itself worked, and
    // the refusal is in the status.
    if (!plain) return {true, 400, "", ""};
    request = json::parse(*plain);
    // The MAC is recomputed from the decrypted fields. A verify request has no `new_password`,
    // which counts as empty, so both sides must build the text with an empty last part.
    const std::string canonical = panel_auth::Canonical(
        request["request_id"].get<std::string>(), request["unix_ms"].get<std::int64_t>(), request["op"].get<std::string>(), request["username"].get<std::string>(),
        request["password"].get<std::string>(), request.value("new_password", ""));
    if (B64(*crypto::HmacSha256(secret_, canonical)) != request["mac"]) return {true, 403, "", ""};

    Answer answer;
    answer.rid = request["request_id"];
    // Request and reply share one AES key, and GCM must not see a nonce twice under the same key,
    // so the reply draws its own.
    answer.nonce = *crypto::RandomBytes(12);
    answer.inner = {{"request_id", answer.rid},
                    {"result", "ok"},
                    {"user_uuid", "UU-1"},
                    {"username", "dave"},
                    {"password_hash", "hash"},
                    {"allow_empty_password", true},
                    {"password_changed_ms", 1234},
                    {"retry_after_s", 0}};
    // Kept from before `innerChange`: the reply label uses the true id even if a case alters
    // `answer.rid`. Such a reply still decrypts, and only its signature speaks for another
    // request.
    const std::string signedRid = answer.rid;
    innerChange(answer);
    const std::string ct = *crypto::SealGcm(*key, answer.nonce, panel_auth::ReplyLabel(envelope["core_id"].get<std::string>(), signedRid),
                                           answer.inner.dump());
    json outer = {{"v", 1},
                  {"nonce", B64(answer.nonce)},
                  {"ct", B64(ct)},
                  {"sig", B64(Sign(signing_, "orvex-panel-auth-reply-v1", Unb64(answer.rid) + answer.nonce + ct))}};
    outerChange(outer);
    return {true, status, outer.dump(), ""};
  }

 private:
  EVP_PKEY* signing_;
  EVP_PKEY* panel_;
  std::string secret_;
};

// Holds a complete, valid setup that each test then breaks in one place. `signing_` is the key the
// core trusts, `panel_` is the key it endorses, and `other_` belongs to neither role and serves
// the cases with a wrong key.
class AdminPanelAuthTest : public ::testing::Test {
 protected:
  AdminPanelAuthTest()
      : signing_(crypto::GenerateP256()), panel_(crypto::GenerateP256()), other_(crypto::GenerateP256()) {
    // The path and the two trailing slashes are deliberate input: the posted URL must keep "/base"
    // and have a single slash before "api".
    settings_.admin_url = "https://admin.example:8443/base//";
    settings_.core_id = "core-7";
    settings_.panel_auth_public_key = Der(panel_.get());
    // The trusted key signs the panel key's exact DER bytes, so replacing either key makes the
    // endorsement invalid.
    settings_.panel_auth_key_endorsement = Sign(signing_.get(), "orvex-panel-auth-key-v1", settings_.panel_auth_public_key);
    settings_.panel_auth_core_secret = std::string(32, 's');
    settings_.signing_key = Der(signing_.get());
    admin_ = std::make_shared<StandInAdmin>(signing_.get(), panel_.get(), settings_.panel_auth_core_secret);
  }
  // Runs one exchange through a new client. The password contains a newline, the character that
  // also separates the fields of the canonical text, and must arrive unchanged. For a verify, the
  // fourth field is set to a value that must not show up in the request.
  panel_auth::Reply Exchange(panel_auth::Op op = panel_auth::kVerify) {
    panel_auth::Request request{op, "dave", "pa\nss", op == panel_auth::kVerify ? "ignored" : "new-pw"};
    return panel_auth::MakeClient(admin_)->Exchange(settings_, request);
  }

  crypto::Key signing_;
  crypto::Key panel_;
  crypto::Key other_;
  panel_auth::Settings settings_;
  std::shared_ptr<StandInAdmin> admin_;
};

TEST_F(AdminPanelAuthTest, AGoodExchangeCarriesTheRequestSealedAndTheReplyOpened) {
  const panel_auth::Reply reply = Exchange();
  EXPECT_EQ(reply.result, panel_auth::kOk) << reply.error;
  EXPECT_EQ(reply.user_uuid, "UU-1");
  EXPECT_EQ(reply.username, "dave");
  EXPECT_EQ(reply.password_hash, "hash");
  EXPECT_TRUE(reply.allow_empty_password);
  EXPECT_EQ(reply.password_changed_ms, 1234);
  EXPECT_EQ(admin_->url, "https://admin.example:8443/base/api/PanelAuth/Exchange");
  EXPECT_EQ(admin_->request["op"], "verify");
  EXPECT_EQ(admin_->request["password"], "pa\nss");
  // The caller did pass "ignored" as the new password; a verify must leave the field out
  // altogether instead of sending it.
  EXPECT_FALSE(admin_->request.contains("new_password"));
  EXPECT_EQ(Unb64(admin_->request["request_id"]).size(), 16u);

  EXPECT_EQ(Exchange(panel_auth::kChange).result, panel_auth::kOk);
  EXPECT_EQ(admin_->request["op"], "change");
  EXPECT_EQ(admin_->request["new_password"], "new-pw");

  // Nothing is shared between two exchanges.
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    Exchange();
    ids.insert(admin_->request["request_id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 3u);
  // An empty new password still leaves the separator before it, so the text ends in a newline.
  EXPECT_EQ(panel_auth::Canonical("r", 5, "verify", "u", "p", ""), "r\n5\nverify\nu\np\n");
  EXPECT_EQ(panel_auth::ExchangeUrl("http://a"), panel_auth::ExchangeUrl("http://a///"));
}

// Each case makes one change to an otherwise good reply and expects the exact error text, which
// shows that the intended check caught it and not an earlier one.
TEST_F(AdminPanelAuthTest, EachTamperedReplyIsRefusedWithItsReason) {
  const std::string notSigned = "Orvex Admin's reply isn't signed by the signing key this core trusts";
  struct Case {
    const char* name;
    std::function<void(Answer&)> inner;
    std::function<void(json&)> outer;
    std::string error;
    // Cases that name no result expect `kUnreachable`: a reply that can't be believed counts as no
    // answer, not as a refused sign-in.
    panel_auth::Result result = panel_auth::kUnreachable;
  };
  const auto keep = [](Answer&) {};
  const auto same = [](json&) {};
  // A nonce is 12 bytes and a ciphertext holds at least the 16-byte GCM tag, so 13 and 15 are the
  // nearest wrong lengths. The version 1.0 equals 1 as a number but is no integer, and is refused
  // too. The "not json" case sends a bare JSON string, which is reported like unparsable text
  // because the reply must be an object.
  const std::vector<Case> cases{
      {"13-byte nonce", keep, [](json& o) { o["nonce"] = B64(std::string(13, 'n')); }, "Orvex Admin's reply is incomplete"},
      {"15-byte ct", keep, [](json& o) { o["ct"] = B64(std::string(15, 'c')); }, "Orvex Admin's reply is incomplete"},
      {"no sig", keep, [](json& o) { o.erase("sig"); }, "Orvex Admin's reply is incomplete"},
      {"ct not base64", keep, [](json& o) { o["ct"] = "**"; }, "Orvex Admin's reply is incomplete"},
      {"v 1.0", keep, [](json& o) { o["v"] = 1.0; }, "Orvex Admin's reply has an unknown version"},
      {"v 2", keep, [](json& o) { o["v"] = 2; }, "Orvex Admin's reply has an unknown version"},
      {"not json", keep, [](json& o) { o = "text"; }, "Orvex Admin's reply isn't JSON"},
      {"signed for another request", [](Answer& a) { a.rid = B64(std::string(16, 'x')); }, same, notSigned},
      {"signed by another key", keep,
       [](json& o) { o["sig"] = B64(std::string(70, 'z')); }, notSigned},
      {"names another request", [](Answer& a) { a.inner["request_id"] = B64(std::string(16, 'y')); }, same,
       "Orvex Admin's reply is for another request"},
      {"unreachable inside", [](Answer& a) { a.inner["result"] = "unreachable"; }, same,
       "Orvex Admin's reply has an unknown result"},
      {"refused with a hash", [](Answer& a) {
         // The reply still carries the default hash, and now a negative time. It is accepted as a
         // genuine refusal with no error, but the client must hand on neither value: the checks
         // below want an empty hash and 0.
         a.inner["result"] = "refused";
         a.inner["password_changed_ms"] = -5;
       },
       same, "", panel_auth::kRefused},
  };
  for (const Case& c : cases) {
    // Both hooks are set for each case, so no change carries over from the case before.
    admin_->innerChange = c.inner;
    admin_->outerChange = c.outer;
    const panel_auth::Reply reply = Exchange();
    EXPECT_EQ(reply.result, c.result) << c.name;
    EXPECT_EQ(reply.error, c.error) << c.name;
    if (c.result == panel_auth::kRefused) {
      EXPECT_EQ(reply.password_hash, "") << c.name;
      EXPECT_EQ(reply.password_changed_ms, 0) << c.name;
    }
  }
  admin_->innerChange = keep;
  admin_->outerChange = same;
  // With both hooks neutral again, the body is a valid signed reply, so the error can come from
  // the status alone.
  admin_->status = 500;
  EXPECT_EQ(Exchange().error, "Orvex Admin answered HTTP 500");
}

// These checks must all happen before the transport is used: user name and password may not leave
// the core, even sealed, unless the receiving key is endorsed.
TEST_F(AdminPanelAuthTest, UnusableSettingsAndUnendorsedKeysSendNothing) {
  const std::string notEndorsed = "Orvex Admin's panel sign-in key isn't endorsed by the signing key this core trusts";
  struct Case {
    const char* name;
    std::function<void(panel_auth::Settings&)> change;
    std::string error;
  };
  // Secrets of 31 and 33 bytes sit on either side of the required 32, so a longer one is refused
  // as well as a shorter one. In the first endorsement case the trusted key signs with the right
  // label but over `other_`; in the last, the endorsement is untouched and the trusted key is
  // swapped.
  const std::vector<Case> cases{
      {"no url", [](auto& s) { s.admin_url.clear(); }, std::string(panel_auth::kNoUrl)},
      {"no core id", [](auto& s) { s.core_id.clear(); }, "this core has no core id yet"},
      {"no panel key", [](auto& s) { s.panel_auth_public_key.clear(); }, "Orvex Admin hasn't sent its panel sign-in key"},
      {"31-byte secret", [](auto& s) { s.panel_auth_core_secret.resize(31); },
       "Orvex Admin hasn't sent this core's panel sign-in secret"},
      {"33-byte secret", [](auto& s) { s.panel_auth_core_secret.resize(33, 's'); },
       "Orvex Admin hasn't sent this core's panel sign-in secret"},
      {"no trusted key", [](auto& s) { s.signing_key.clear(); },
       "this core doesn't trust a signing key for Orvex Admin yet"},
      {"endorsement over another key",
       [this](auto& s) { s.panel_auth_key_endorsement = Sign(signing_.get(), "orvex-panel-auth-key-v1", Der(other_.get())); },
       notEndorsed},
      {"endorsement with another label",
       [](auto& s) {
         s.panel_auth_key_endorsement = "x";
       },
       notEndorsed},
      {"endorsed by another key", [this](auto& s) { s.signing_key = Der(other_.get()); }, notEndorsed},
  };
  for (const Case& c : cases) {
    // Works on a copy, so each case has exactly one fault and the fixture's settings stay valid
    // for the checks after the loop.
    panel_auth::Settings changed = settings_;
    c.change(changed);
    const int before = admin_->posts;
    const panel_auth::Reply reply =
        panel_auth::MakeClient(admin_)->Exchange(changed, panel_auth::Request{panel_auth::kVerify, "dave", "pw", ""});
    EXPECT_EQ(reply.result, panel_auth::kUnreachable) << c.name;
    EXPECT_EQ(reply.error, c.error) << c.name;
    EXPECT_EQ(admin_->posts, before) << c.name;
  }
  // Signer and signed key are right and only the label differs. The check that follows with the
  // untouched settings shows that the function does accept a good endorsement.
  panel_auth::Settings otherLabel = settings_;
  otherLabel.panel_auth_key_endorsement = Sign(signing_.get(), "another-label", settings_.panel_auth_public_key);
  EXPECT_FALSE(panel_auth::EndorsementValid(otherLabel.signing_key, otherLabel.panel_auth_public_key,
                                            otherLabel.panel_auth_key_endorsement));
  EXPECT_TRUE(panel_auth::EndorsementValid(settings_.signing_key, settings_.panel_auth_public_key,
                                           settings_.panel_auth_key_endorsement));
  // The settings are valid here, so the error is about the missing transport; a null one must give
  // an error reply, not a crash.
  EXPECT_EQ(panel_auth::MakeClient(nullptr)->Exchange(settings_, {}).error, "there is no way to reach Orvex Admin");
}

TEST(AdminPanelAuthCryptoTest, PrimitivesRefuseWrongLengthsAndAgreeBothWays) {
  const std::string key(32, 'k');
  const std::string iv(12, 'i');
  const auto sealed = crypto::SealGcm(key, iv, "aad", "text");
  ASSERT_TRUE(sealed.has_value());
  // The result is the 4 bytes of ciphertext followed by the 16-byte tag. The nonce is not part of
  // it, so the sender has to pass it along separately.
  EXPECT_EQ(sealed->size(), 4u + 16u);
  EXPECT_EQ(crypto::OpenGcm(key, iv, "aad", *sealed), "text");
  // Different authenticated data makes the tag check fail, and the caller then gets no value at
  // all instead of unverified plaintext.
  EXPECT_FALSE(crypto::OpenGcm(key, iv, "other", *sealed).has_value());
  // 15 bytes can't even hold the tag.
  EXPECT_FALSE(crypto::OpenGcm(key, iv, "aad", sealed->substr(0, 15)).has_value());
  // A 31-byte key here and a 13-byte nonce on the next line: both lengths must match exactly, with
  // no padding or cutting.
  EXPECT_FALSE(crypto::SealGcm(key.substr(1), iv, "", "x").has_value());
  EXPECT_FALSE(crypto::SealGcm(key, iv + "x", "", "x").has_value());
  // RFC 5869, test case 1.
  const std::string ikm(22, '\x0b');
  // The length has to be given: the salt begins with a zero byte, and without the 13 the string
  // would end there and be empty.
  const std::string salt("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 13);
  const std::string info("\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9", 10);
  // 42 bytes is more than one SHA-256 output of 32, so the expansion has to run a second round and
  // cut it to 10 bytes.
  const auto okm = crypto::Hkdf(ikm, salt, info, 42);
  ASSERT_TRUE(okm.has_value());
  EXPECT_EQ(B64(*okm), "PLJfJfqs1XqQQ09k0DYvKi0tCpDPGlpMXbAtVuzExb80AHII1biHGFhl");
  // RFC 4231, test case 2.
  EXPECT_EQ(B64(*crypto::HmacSha256("Jefe", "what do ya want for nothing?")),
            "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");

  const crypto::Key a = crypto::GenerateP256();
  const crypto::Key b = crypto::GenerateP256();
  const auto pointB = crypto::PublicPoint(b.get());
  ASSERT_TRUE(pointB.has_value());
  // An uncompressed P-256 point is the prefix byte 0x04 plus two coordinates of 32 bytes: 1 + 32 +
  // 32 = 65.
  EXPECT_EQ(pointB->size(), 65u);
  EXPECT_EQ(static_cast<unsigned char>((*pointB)[0]), 0x04);
  // Each side combines its own private key with the other's public key and must reach the same
  // secret. One side takes the peer as a raw point and the other as DER, so the two input forms
  // are checked against each other.
  EXPECT_EQ(crypto::DeriveWithPoint(a.get(), *pointB), crypto::DeriveWithSpki(b.get(), Der(a.get())));
  // Without the prefix byte 64 bytes remain, which is no longer an encoded point.
  EXPECT_FALSE(crypto::DeriveWithPoint(a.get(), pointB->substr(1)).has_value());
  EXPECT_FALSE(crypto::DeriveWithSpki(a.get(), "not der").has_value());
}

// The first two addresses fail on their form, each with its own message. The third is well formed
// but expects no listener on port 1, so a failed connection must come back as an error in the
// result.
TEST(AdminPanelAuthTransportTest, AdminUrlsWithoutAUsableSchemeAreRefused) {
  panel_auth::HttpTransport transport;
  EXPECT_EQ(transport.Post("admin.example/x", "{}").error, "the Admin URL has no scheme");
  EXPECT_EQ(transport.Post("gopher://admin.example/x", "{}").error, "the Admin URL can't be used");
  const auto closed = transport.Post("http://127.0.0.1:1", "{}");
  EXPECT_FALSE(closed.ok);
  EXPECT_FALSE(closed.error.empty());
}

// Answers are read only up to the limit: one at the limit is taken whole, one
// byte over it is refused, and one that announces a gigabyte and then stalls
// is broken off as soon as it passes the limit, not read until it ends.
TEST(AdminPanelAuthTransportTest, AnswersAreReadNoFurtherThanTheLimit) {
  using namespace std::chrono_literals;
  const int port = orvex::testing::FreePort();
  ASSERT_NE(port, 0);
  orvex::testing::ChildProcess application(
      "/usr/bin/python3", {std::string(ORVEX_AUTH_TESTS_DIR) + "/admin_answer_sizes.py", std::to_string(port)});
  // The child prints "ready" once it can be used; posting sooner could fail on a refused
  // connection and say nothing about sizes.
  ASSERT_TRUE(application.WaitForStdout("ready", 10s)) << application.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  panel_auth::HttpTransport transport;
  struct Case {
    const char* path;
    bool ok;
    std::size_t body_bytes;
    const char* error;
  };
  // Both refused answers expect a body of 0 bytes: what was read before the limit is dropped, so a
  // caller can't mistake a cut-off answer for a whole one.
  for (const Case& c : {Case{"/exact", true, panel_auth::HttpTransport::kMaxResponseBytes, ""},
                        Case{"/over", false, 0, "the response was too large"},
                        Case{"/endless", false, 0, "the response was too large"}}) {
    SCOPED_TRACE(c.path);
    const panel_auth::HttpResult answer = transport.Post(base + c.path, "{}");
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.body.size(), c.body_bytes);
    EXPECT_EQ(answer.error, c.error);
    if (c.ok) {
      EXPECT_EQ(answer.status, 200);
    }
  }
}

// A server that answers a byte at a time, each sooner than the read
// time-out, is cut off at the limit of the whole exchange, whether it
// trickles its headers or its body.
TEST(AdminPanelAuthTransportTest, AServerTricklingItsAnswerIsCutOffAtTheWholeExchangesLimit) {
  using namespace std::chrono_literals;
  // The first value limits a single wait for data, the second the whole exchange. Each trickled
  // byte restarts the first, so only the 1200 ms can end these exchanges.
  const panel_auth::HttpTransport::Timing timing{500ms, 1200ms};
  panel_auth::HttpTransport transport(timing);
  for (const char* mode : {"headers", "body"}) {
    SCOPED_TRACE(mode);
    // Each mode gets its own port and server process, which ends with the loop's turn.
    const int port = orvex::testing::FreePort();
    ASSERT_NE(port, 0);
    orvex::testing::ChildProcess server(
        "/usr/bin/python3", {std::string(ORVEX_AUTH_TESTS_DIR) + "/../support/trickling_http_server.py",
                             std::to_string(port), mode});
    ASSERT_TRUE(server.WaitForStdout("ready", 10s)) << server.err();
    const auto begin = std::chrono::steady_clock::now();
    const panel_auth::HttpResult answer = transport.Post("http://127.0.0.1:" + std::to_string(port) + "/x", "{}");
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_FALSE(answer.ok);
    EXPECT_FALSE(answer.error.empty());
    // The accepted range is 1100 ms up to 2200 ms. The lower bound shows that the limit ended the
    // exchange and not an early failure; the upper one leaves a busy machine a second to spare.
    EXPECT_GE(took, timing.whole - 100ms);
    EXPECT_LT(took, timing.whole + 1s);
  }
}

// A server that sends header lines without end, as fast as they are taken,
// is cut off once the reply's head passes its bound, long before the whole
// exchange's limit, instead of filling the engine's memory until then.
TEST(AdminPanelAuthTransportTest, AnEndlessHeadIsCutOffAtItsBound) {
  using namespace std::chrono_literals;
  const panel_auth::HttpTransport::Timing timing{2000ms, 3000ms};
  panel_auth::HttpTransport transport(timing);
  const int port = orvex::testing::FreePort();
  ASSERT_NE(port, 0);
  orvex::testing::ChildProcess server(
      "/usr/bin/python3", {std::string(ORVEX_AUTH_TESTS_DIR) + "/../support/trickling_http_server.py",
                           std::to_string(port), "endless-head"});
  ASSERT_TRUE(server.WaitForStdout("ready", 10s)) << server.err();
  const panel_auth::HttpResult answer = transport.Post("http://127.0.0.1:" + std::to_string(port) + "/x", "{}");
  EXPECT_FALSE(answer.ok);
  // 1048576 bytes is 1 MiB. The exact text matters because a time-out would also leave `ok` false;
  // only this message shows that the size bound did the cutting.
  EXPECT_EQ(answer.error, "the reply's head passed 1048576 bytes before its headers ended");
}

}  // namespace admin_panel_auth_test
