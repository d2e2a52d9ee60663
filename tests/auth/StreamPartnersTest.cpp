// The partner CA store, its files (a damaged one restored from its copy or
// refused) and the client-roots bundle.

#include "auth/StreamPartners.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/TestCertificates.h"
#include "events/SystemEventManager.h"
#include "support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using orvex::StreamPartners;

class StreamPartnersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_.MakeCa("own");
    certs_.MakeCa("partner");
    certs_.MakeCa("second");
    certs_.MakeLeaf("leaf", "partner", "URI:urn:orvex:core:p1", "11");
    certs_.MakeLeaf("ownleaf", "own", "URI:urn:orvex:core:o1", "12");
    StreamPartners::Instance().Load(folder_);
  }
  void TearDown() override {
    StreamPartners::Instance().Set({});
  }

  orvex::testing::TempFolder tmp_;
  fs::path folder_ = tmp_.path();
  orvex::testing::TestCertificates certs_;
};

TEST_F(StreamPartnersTest, SetStoresEachCaOnceAndRefusesLeaves) {
  auto& store = StreamPartners::Instance();
  std::string partner = certs_.PemText("partner");
  ASSERT_TRUE(store.Set({partner, partner + "trailing text", certs_.PemText("second")}).empty());
  auto list = store.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_LT(list[0].fingerprint, list[1].fingerprint);
  for (const auto& p : list) {
    auto file = folder_ / (p.fingerprint + ".pem");
    EXPECT_EQ(orvex::testing::ReadWholeFile(file), p.pem);
    EXPECT_EQ(orvex::testing::FileMode(file), 0600u);
  }
  EXPECT_EQ(StreamPartners::FingerprintOf(partner).size(), 64u);
  // A stream names a partner by its fingerprint in whichever form it was
  // copied: as stored, or upper case in pairs as openssl prints it.
  const std::string fingerprint = StreamPartners::FingerprintOf(partner);
  std::string printed;
  for (std::size_t i = 0; i < fingerprint.size(); i += 2)
    printed += (i ? ":" : "") + std::string{static_cast<char>(std::toupper(fingerprint[i])),
                                            static_cast<char>(std::toupper(fingerprint[i + 1]))};
  for (const std::string& form : {fingerprint, printed}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(store.PemOf(form), list[0].fingerprint == fingerprint ? list[0].pem : list[1].pem);
  }

  // A leaf anywhere in the list changes nothing.
  EXPECT_EQ(store.Set({partner, certs_.PemText("leaf")}),
            "not a CA certificate; import the partner Admin's certificate authority");
  EXPECT_EQ(store.Set({"junk"}), "not a PEM certificate");
  EXPECT_EQ(store.List().size(), 2u);

  // An empty list removes every partner file.
  ASSERT_TRUE(store.Set({}).empty());
  EXPECT_TRUE(store.Empty());
  for (const auto& entry : fs::directory_iterator(folder_)) EXPECT_NE(entry.path().extension(), ".pem");
}

TEST_F(StreamPartnersTest, PartnerOfAndTheBundle) {
  auto& store = StreamPartners::Instance();
  ASSERT_TRUE(store.Set({certs_.PemText("partner"), certs_.PemText("own")}).empty());
  auto partner = store.PartnerOf(certs_.PemText("leaf"), certs_.PemText("own"));
  ASSERT_TRUE(partner.has_value());
  EXPECT_EQ(*partner, StreamPartners::FingerprintOf(certs_.PemText("partner")));
  // Issued by the own CA: never a partner, even when that CA is listed too.
  EXPECT_FALSE(store.PartnerOf(certs_.PemText("ownleaf"), certs_.PemText("own")).has_value());

  // The CA file without a final line feed is followed by one, then the partners.
  std::string own = certs_.PemText("own");
  own.pop_back();
  auto ca_file = folder_ / "ca_no_newline.pem";
  orvex::testing::WriteWholeFile(ca_file, own);
  std::string bundle = store.WriteClientRoots(ca_file.string());
  ASSERT_FALSE(bundle.empty());
  EXPECT_TRUE(store.ClientRootsActive());
  std::string text = orvex::testing::ReadWholeFile(bundle);
  EXPECT_EQ(text.rfind(own + "\n", 0), 0u);
  EXPECT_NE(text.find(store.BundlePem()), std::string::npos);
}

// Changes one byte in the middle as a fault of the disk would: the
// modification time stays as it was.
void FlipMiddleByte(const fs::path& path) {
  std::string bytes = orvex::testing::ReadWholeFile(path);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  const auto modified = fs::last_write_time(path);
  orvex::testing::WriteWholeFile(path, bytes);
  fs::last_write_time(path, modified);
}

std::optional<SystemEventManager::Event> Condition(const std::string& id) {
  for (const auto& condition : SystemEventManager::Instance().Active(SystemEventManager::Severity::kUnspecified))
    if (condition.condition_id == id) return condition;
  return std::nullopt;
}

TEST_F(StreamPartnersTest, ADamagedPartnerFileComesBackFromItsCopyOrIsRefusedWithAnAlarm) {
  auto& store = StreamPartners::Instance();
  ASSERT_TRUE(store.Set({certs_.PemText("partner")}).empty());
  const auto partner = store.List().at(0);
  const fs::path file = folder_ / (partner.fingerprint + ".pem");
  const std::string id = "grpc_auth/stored_stream_partner/" + partner.fingerprint;
  SystemEventManager::Instance().ResetForTesting();

  FlipMiddleByte(file);
  store.Load(folder_);
  ASSERT_EQ(store.List().size(), 1u);
  EXPECT_EQ(store.List()[0].pem, partner.pem);
  EXPECT_EQ(orvex::testing::ReadWholeFile(file), partner.pem);
  ASSERT_TRUE(Condition(id).has_value());
  EXPECT_EQ(Condition(id)->severity, SystemEventManager::Severity::kWarning);

  // The file and its copy damaged: the partner is refused, and said so.
  FlipMiddleByte(file);
  FlipMiddleByte(file.string() + ".prev");
  store.Load(folder_);
  EXPECT_TRUE(store.Empty());
  ASSERT_TRUE(Condition(id).has_value());
  EXPECT_EQ(Condition(id)->severity, SystemEventManager::Severity::kAlarm);
  EXPECT_NE(Condition(id)->detail.find(".pem.refused-"), std::string::npos) << Condition(id)->detail;

  // Set again, the partner is in force from a good file: its streams are no
  // longer refused, and the alarm that said they were is gone.
  ASSERT_TRUE(store.Set({certs_.PemText("partner")}).empty());
  ASSERT_EQ(store.List().size(), 1u);
  EXPECT_FALSE(Condition(id).has_value()) << Condition(id)->detail;
  SystemEventManager::Instance().ResetForTesting();
}

// A file put in the folder by hand and named by the partner's fingerprint as
// another tool prints it holds that partner, not another one.
TEST_F(StreamPartnersTest, AFileNamedByAnotherFormOfItsFingerprintIsThatPartner) {
  auto& store = StreamPartners::Instance();
  const std::string fingerprint = StreamPartners::FingerprintOf(certs_.PemText("partner"));
  std::string upper;
  std::string pairs;
  for (std::size_t i = 0; i < fingerprint.size(); ++i) {
    const char digit = static_cast<char>(std::toupper(static_cast<unsigned char>(fingerprint[i])));
    upper += digit;
    pairs += (i != 0 && i % 2 == 0 ? ":" : "") + std::string(1, digit);
  }
  const std::string other = StreamPartners::FingerprintOf(certs_.PemText("second"));
  struct Row {
    std::string name;
    bool taken;
  };
  for (const Row& row : {Row{upper, true}, Row{pairs, true}, Row{other, false}}) {
    SCOPED_TRACE(row.name);
    SystemEventManager::Instance().ResetForTesting();
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(folder_)) left.push_back(entry.path());
    for (const fs::path& path : left) fs::remove(path);
    const fs::path file = folder_ / (row.name + ".pem");
    orvex::testing::WriteWholeFile(file, certs_.PemText("partner"));
    store.Load(folder_);
    const std::string id = "grpc_auth/stored_stream_partner/" + (row.taken ? fingerprint : row.name);
    if (row.taken) {
      ASSERT_EQ(store.List().size(), 1u);
      EXPECT_EQ(store.List()[0].fingerprint, fingerprint);
      EXPECT_FALSE(Condition(id).has_value()) << Condition(id)->detail;
      EXPECT_TRUE(fs::exists(file));
    } else {
      EXPECT_TRUE(store.Empty());
      ASSERT_TRUE(Condition(id).has_value());
      EXPECT_NE(Condition(id)->detail.find("holds the certificate of another partner"), std::string::npos);
    }
  }
  // Damaged under such a name, the file is the partner's: its alarm is gone
  // once the partner is set again, and its file takes the stored name.
  SystemEventManager::Instance().ResetForTesting();
  orvex::testing::WriteWholeFile(folder_ / (upper + ".pem"), "-----BEGIN CERTIFICATE-----\ndamaged\n");
  store.Load(folder_);
  const std::string id = "grpc_auth/stored_stream_partner/" + fingerprint;
  ASSERT_TRUE(Condition(id).has_value());
  EXPECT_NE(Condition(id)->detail.find("Streams of the partner " + fingerprint + " are refused"), std::string::npos)
      << Condition(id)->detail;
  ASSERT_TRUE(store.Set({certs_.PemText("partner")}).empty());
  EXPECT_FALSE(Condition(id).has_value()) << Condition(id)->detail;
  EXPECT_TRUE(fs::exists(folder_ / (fingerprint + ".pem")));
  SystemEventManager::Instance().ResetForTesting();
}

}  // namespace
