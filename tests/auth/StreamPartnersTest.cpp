// The partner CA store, its files and the client-roots bundle.

#include "auth/StreamPartners.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "auth/TestCertificates.h"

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

}  // namespace
