// Validation and storage of the controlling Admin, and the signing helpers.

#include "auth/ControllerStore.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include <gtest/gtest.h>

#include "events/SystemEventManager.h"
#include "auth/TestCertificates.h"
#include "support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using orvex::ControllerRecord;
using orvex::ControllerStore;
namespace signing = orvex::signing;

// The id is 32 hexadecimal digits in upper case with two blanks before and one after, so this
// record passes only if Validate trims it and accepts either case.
ControllerRecord Valid() {
  ControllerRecord record;
  record.admin_id = "  0123456789ABCDEF0123456789ABCDEF ";
  record.admin_name = "Studio A";
  return record;
}

// Validate returns an empty text for a valid record and a message otherwise, and it normalises the
// record in place, which the checks after the table rely on. Each row changes one member of a
// valid record, so the message can be put down to that member.
TEST(ControllerStoreTest, ValidationTable) {
  std::string fingerprint(64, 'a');
  struct Case {
    const char* what;
    std::function<void(ControllerRecord&)> change;
    std::string error;
  };
  // Several rows sit just past a limit: 31 digits where 32 are needed, nine fingerprints where
  // eight may stand. A long bad entry is quoted by its first 256 bytes and its full length, so
  // 100000 bytes of input are not echoed in the message.
  const std::vector<Case> cases = {
      {"valid", [](ControllerRecord&) {}, ""},
      {"31 digits", [](ControllerRecord& r) { r.admin_id = std::string(31, 'a'); },
       "admin_id must be 32 hexadecimal characters"},
      {"not hex", [](ControllerRecord& r) { r.admin_id = std::string(31, 'a') + "g"; },
       "admin_id must be 32 hexadecimal characters"},
      {"control", [](ControllerRecord& r) { r.admin_name = "a\x01"; }, "admin_name contains control characters"},
      {"ftp", [](ControllerRecord& r) { r.admin_url = "ftp://x"; }, "admin_url must be an http:// or https:// address"},
      {"empty after scheme", [](ControllerRecord& r) { r.admin_url = "https://"; },
       "admin_url must be an http:// or https:// address"},
      {"blank inside", [](ControllerRecord& r) { r.admin_url = "https://a b"; },
       "admin_url must be an http:// or https:// address"},
      {"bad fingerprint", [](ControllerRecord& r) { r.ca_sha256 = {"zz"}; }, "'zz' is not a SHA-256 fingerprint"},
      {"long bad fingerprint", [](ControllerRecord& r) { r.ca_sha256 = {std::string(100000, 'z')}; },
       "'" + std::string(256, 'z') + "...' (100000 bytes) is not a SHA-256 fingerprint"},
      {"nine fingerprints",
       [](ControllerRecord& r) {
         // The nine values end in the digits 0 to 8 and so are well formed and distinct. Equal
         // ones would not do, since Validate merges duplicates.
         for (int i = 0; i < 9; ++i) r.ca_sha256.push_back(std::string(63, 'a') + "0123456789"[i]);
       },
       "at most 8 CA fingerprints"},
      {"endorsement without key", [](ControllerRecord& r) { r.panel_auth_key_endorsement = {1}; },
       "panel_auth_public_key must be a P-256 public key"},
      {"short secret", [](ControllerRecord& r) { r.panel_auth_core_secret.assign(16, 1); },
       "panel_auth_core_secret must be 32 bytes"},
  };
  for (const auto& c : cases) {
    ControllerRecord record = Valid();
    c.change(record);
    EXPECT_EQ(ControllerStore::Validate(record), c.error) << c.what;
  }
  ControllerRecord record = Valid();
  // Both entries spell the same 32 bytes, one with a colon and upper-case letters in front. Once
  // normalised they are equal and one remains: 64 digits and 31 colons make 95 characters.
  record.ca_sha256 = {fingerprint, "AA:" + fingerprint.substr(2)};
  ASSERT_TRUE(ControllerStore::Validate(record).empty());
  EXPECT_EQ(record.admin_id, "0123456789abcdef0123456789abcdef");
  ASSERT_EQ(record.ca_sha256.size(), 1u);
  EXPECT_EQ(record.ca_sha256[0].size(), 95u);
  EXPECT_EQ(record.ca_sha256[0].substr(0, 6), "AA:AA:");
}

TEST(ControllerStoreTest, SetWritesOwnerOnlyAndClearRemoves) {
  orvex::testing::TempFolder tmp;
  const fs::path folder = tmp.path();
  auto& store = ControllerStore::Instance();
  std::vector<std::string> notes;
  SystemEventManager::Instance().ResetForTesting();
  SystemEventManager::Instance().Subscribe(1, {}, [&](const SystemEventManager::Event& e) { notes.push_back(e.title); });
  store.Load(folder);
  // Clearing a store that holds no record succeeds and publishes no event, so the single note
  // counted further down comes from Set.
  EXPECT_TRUE(store.Clear("nobody"));
  EXPECT_TRUE(notes.empty());

  ControllerRecord record = Valid();
  record.panel_auth_core_secret.assign(32, 0xFB);
  ASSERT_TRUE(store.Set(record, "local socket").empty());
  auto file = folder / "controller.json";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits. Only the owner may read or write the file, because it holds
  // the panel secret in plain base64.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto json = nlohmann::json::parse(orvex::testing::ReadWholeFile(file));
  EXPECT_EQ(json["panel_auth_core_secret"], signing::EncodeBase64(record.panel_auth_core_secret));
  EXPECT_EQ(json["set_by"], "local socket");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "Controlling Orvex Admin is 'Studio A' (0123456789abcdef0123456789abcdef)");

  store.Load(folder);
  EXPECT_EQ(store.Get().admin_name, "Studio A");
  EXPECT_TRUE(store.Clear("tester"));
  EXPECT_FALSE(fs::exists(file));
  SystemEventManager::Instance().ResetForTesting();
}

// Set once (as a record usually is) or set again: either way it has a good
// generation to come back from.
TEST(ControllerStoreTest, ADamagedRecordComesBackFromItsLastGoodGeneration) {
  // After one Set, the file and its earlier generation must both hold Studio A, so even a first
  // Set has to leave a second copy. After two, the damaged file holds Studio B and the earlier
  // generation Studio A. Hence the same name is expected in both rounds.
  for (const bool set_again : {false, true}) {
    SCOPED_TRACE(set_again ? "set twice" : "set once");
    orvex::testing::TempFolder tmp;
    const fs::path folder = tmp.path();
    auto& store = ControllerStore::Instance();
    SystemEventManager::Instance().ResetForTesting();
    store.Load(folder);
    ControllerRecord record = Valid();
    ASSERT_TRUE(store.Set(record, "first").empty());
    if (set_again) {
      record.admin_name = "Studio B";
      ASSERT_TRUE(store.Set(record, "second").empty());
    }
    // One byte of the name flipped as a fault of the disk leaves it (the modification time unchanged).
    const fs::path file = folder / "controller.json";
    std::string bytes = orvex::testing::ReadWholeFile(file);
    // Offset 7 is the last letter of the name, which becomes "Studio C". The file is still valid
    // JSON with members of the right types, so parsing it can't reveal the damage.
    bytes[bytes.find(set_again ? "Studio B" : "Studio A") + 7] = 'C';
    const auto modified = fs::last_write_time(file);
    orvex::testing::WriteWholeFile(file, bytes);
    fs::last_write_time(file, modified);

    store.Load(folder);
    EXPECT_EQ(store.Get().admin_name, "Studio A");
    EXPECT_TRUE(SystemEventManager::Instance().IsActive(ControllerStore::kStoredCondition));
    EXPECT_TRUE(store.Clear("tester"));
    // A cleared record leaves no generation of its secrets behind.
    EXPECT_FALSE(fs::exists(file.string() + ".prev"));
    SystemEventManager::Instance().ResetForTesting();
  }
}

// Treating an unreadable member as missing would load a record that has silently lost its secret,
// CA list or name. The store has to reject the whole file instead, return the earlier generation
// and raise its condition.
TEST(ControllerStoreTest, AMemberOfAnotherTypeIsDamageNotAbsence) {
  struct Row {
    const char* name;
    const char* key;
    nlohmann::json value;
  };
  const std::vector<Row> rows = {
      {"a panel secret that is a number", "panel_auth_core_secret", 42},
      {"a panel secret that is not base64", "panel_auth_core_secret", "not*base64"},
      {"a CA list that is a text", "ca_sha256", "AB:CD"},
      {"a CA list holding a number", "ca_sha256", nlohmann::json::array({7})},
      {"a name that is a list", "admin_name", nlohmann::json::array({"Studio A"})},
      {"a time that is a text", "set_unix_ms", "1700000000000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvex::testing::TempFolder tmp;
    const fs::path folder = tmp.path();
    auto& store = ControllerStore::Instance();
    SystemEventManager::Instance().ResetForTesting();
    store.Load(folder);
    ControllerRecord record = Valid();
    // Secret and CA list are filled so that losing them shows: had they been empty, a record that
    // dropped them would look the same.
    record.panel_auth_core_secret = signing::Bytes(32, 7);
    record.ca_sha256 = {std::string(64, 'a')};
    ASSERT_TRUE(store.Set(record, "first").empty());
    // Written over by hand (or by another program) with one member of another type.
    const fs::path file = folder / "controller.json";
    auto json = nlohmann::json::parse(orvex::testing::ReadWholeFile(file));
    json[row.key] = row.value;
    orvex::testing::WriteWholeFile(file, json.dump(2));

    store.Load(folder);
    const ControllerRecord loaded = store.Get();
    EXPECT_EQ(loaded.admin_name, "Studio A");
    EXPECT_EQ(loaded.panel_auth_core_secret, signing::Bytes(32, 7));
    EXPECT_EQ(loaded.ca_sha256.size(), 1u);
    EXPECT_TRUE(SystemEventManager::Instance().IsActive(ControllerStore::kStoredCondition));
    EXPECT_TRUE(store.Clear("tester"));
    SystemEventManager::Instance().ResetForTesting();
  }
}

TEST(SigningTest, Base64AndSignatures) {
  // The 16 bits split into 111110, 111111 and 1111, the last filled up to 111100: indices 62, 63
  // and 60, thus "+/8" and one '='. Decoding also takes the URL alphabet, missing padding and line
  // breaks.
  EXPECT_EQ(signing::EncodeBase64({0xFB, 0xFF}), "+/8=");
  EXPECT_EQ(*signing::DecodeBase64("-_8"), (signing::Bytes{0xFB, 0xFF}));
  EXPECT_EQ(*signing::DecodeBase64("+/\n8=\r\n"), (signing::Bytes{0xFB, 0xFF}));
  // Bad input gives no value, while an empty text gives a value of zero bytes, so callers must
  // test has_value before looking at the bytes.
  EXPECT_FALSE(signing::DecodeBase64("ab=c").has_value());
  EXPECT_FALSE(signing::DecodeBase64("a*").has_value());
  EXPECT_TRUE(signing::DecodeBase64("")->empty());

  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key, &der);
  signing::Bytes public_key(der, der + length);
  OPENSSL_free(der);
  EXPECT_TRUE(signing::IsP256Key(public_key));
  EXPECT_FALSE(signing::IsP256Key({1, 2, 3}));

  // The signed data is the label, a zero byte, then the message.
  const unsigned char data[] = {'x', 0, 'y'};
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key);
  size_t size = 0;
  // The first call, without a buffer, yields the largest possible size; the second writes the
  // signature and sets its real length. ECDSA signatures in DER vary in length, hence the resize
  // before verifying.
  EVP_DigestSign(context, nullptr, &size, data, sizeof data);
  signing::Bytes signature(size);
  EVP_DigestSign(context, signature.data(), &size, data, sizeof data);
  signature.resize(size);
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  EXPECT_TRUE(signing::Verify(public_key, "x", "y", signature));
  // The zero byte fixes where the label ends. Without it, "x" with "y" and "xy" with "" would both
  // give the bytes "xy", and one signature would hold for both.
  EXPECT_FALSE(signing::Verify(public_key, "xy", "", signature));
  EXPECT_FALSE(signing::Verify(public_key, "x", "y", {}));
}

}  // namespace
