// Panel encryption on fake websockets and a web-user service on a users file:
// the ML-KEM hello, its errors, and what roles that are off, optional and
// required make of a connection with and without keys.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/AudioChannelManager.h"
#include "outbound/OutboundStreamManager.h"
#include "partylines/PartyLineManager.h"
#include "panel/FakePanelSocket.h"
#include "panel/crypto/PanelFrameCrypto.h"
#include "panel/WebAudioService.h"
#include "panel/WebAudioServiceAccess.h"
#include "web_users/WebUserTestSupport.h"
#include "config/EngineConfigs.h"
#include "crypto/MlkemChannel.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"
#include "webrtc/PeerConnection.h"
#include "mesh_state.pb.h"

namespace web_panel_crypto_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace pc = orvex::panel_crypto;

// Roles 1 "Plain" (off), 2 "Optional", 3 "Required"; user ann holds all three.
class WebPanelCryptoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto core = orvex::testing::MakePanelCore();
    configs_ = std::move(core.configs);
    channels_ = core.channels;
    outbound_ = core.outbound;
    lines_ = core.lines;
    std::ofstream(folder_.file("web_users.json")) << R"({"users": [
      {"userId": "ann", "roleIds": [1, 2, 3], "hasCompletedSetup": true, "passwordHash": "x"}],
      "roles": [{"roleId": 1, "name": "Plain", "allPartyLines": true},
                {"roleId": 2, "name": "Optional", "allPartyLines": true, "panelEncryption": 1},
                {"roleId": 3, "name": "Required", "allPartyLines": true, "panelEncryption": 2}]})";
    users_ = orvex::testing::MakeTestWebUsers(folder_.file("web_users.json"));
    service_ = std::make_shared<WebAudioService>(*configs_, outbound_, channels_, lines_, users_, nullptr, 1h);
    const auto pair = MlkemChannel::KeyPair::Generate();
    ASSERT_TRUE(pair);
    publicKey_ = pc::Base64Encode({pair->public_key(), pc::kPublicKeyBytes});
  }
  void TearDown() override { service_.reset(); }

  orvex::testing::FakePanel Open(std::uint32_t role, const std::string& user = "ann") {
    return orvex::testing::AcceptFakePanel(*service_, user, role, std::nullopt, {});
  }
  std::vector<Json> Frames(const orvex::testing::FakePanel& panel) {
    std::vector<Json> frames;
    for (const auto& text : panel.wire->take()) frames.push_back(Json::parse(text));
    return frames;
  }
  void Hello(const orvex::testing::FakePanel& panel, const Json& key, std::optional<bool> media = std::nullopt) {
    Json hello{{"type", "orvex.mlkem_hello"}, {"publicKey", key}};
    if (media) hello["media"] = *media;
    service_->onMessage(panel.id, hello.dump());
  }

  orvex::testing::TempFolder folder_;
  std::unique_ptr<orvex::EngineConfigs> configs_;
  std::shared_ptr<AudioChannelManager> channels_;
  std::shared_ptr<OutboundStreamManager> outbound_;
  std::shared_ptr<PartyLineManager> lines_;
  std::shared_ptr<WebUserService> users_;
  std::shared_ptr<WebAudioService> service_;
  std::string publicKey_;
};

TEST_F(WebPanelCryptoTest, EachRoleSettingDecidesWhatAKeyedAndAPlainConnectionGet) {
  struct Case {
    std::uint32_t role;
    bool hello;
    std::vector<std::string> types;  // frames after the hello and the audio track's decision
    bool ready;
  };
  const std::vector<Case> cases = {
      {1, true, {"orvex.mlkem_key", "orvex.encryption"}, true},
      {1, false, {}, true},
      {2, true, {"orvex.mlkem_key", "orvex.encryption"}, true},
      {2, false, {}, true},
      {3, true, {"orvex.mlkem_key", "orvex.encryption"}, true},
      {3, false, {"orvex.connection_rejected"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "role " << c.role << (c.hello ? " with" : " without") << " a hello");
    const auto panel = Open(c.role);
    if (c.hello) Hello(panel, publicKey_, true);
    EXPECT_TRUE(service_->applyPanelEncryption(panel.id, false)) << "before the track opens nothing is refused";
    EXPECT_EQ(service_->applyPanelEncryption(panel.id, true), c.ready);
    const auto frames = Frames(panel);
    ASSERT_EQ(frames.size(), c.types.size());
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].at("type"), c.types[i]);
    if (c.hello) {
      EXPECT_EQ(frames[0].at("status"), "success");
      EXPECT_EQ(pc::Base64Decode(frames[0].at("ciphertext").get<std::string>())->size(), 1088u);
      EXPECT_EQ(frames[1].at("enabled"), c.role != 1);
      EXPECT_EQ(frames[1].at("keyId"), frames[0].at("keyId"));
      EXPECT_EQ(frames[1].at("media"), c.role != 1) << "asked for, and started unless the role is off";
    }
    if (!c.ready) {
      EXPECT_EQ(frames[0].at("code"), "mlkem_required");
      EXPECT_EQ(frames[0].at("error"), WebAudioService::requiredMessageFor("browser"));
      EXPECT_EQ(frames[0].at("reason"), frames[0].at("error"));
      EXPECT_NE(panel.wire->closeCode(), 0);
    } else {
      EXPECT_EQ(panel.wire->closeCode(), 0);
    }
  }
}

TEST_F(WebPanelCryptoTest, BadHellosGetTheirSentencesAndAGoodOneStillWorks) {
  const auto panel = Open(3);
  struct Case {
    Json key;
    std::string error;
  };
  const std::string sizeError = "the ML-KEM public key must be 1184 bytes of base64";
  const std::vector<Case> cases = {
      {pc::Base64Encode(std::vector<std::uint8_t>(1183, 1)), sizeError},
      {"not base64", sizeError},
      {42, "Web message 'orvex.mlkem_hello' expected string field 'publicKey'"},
      {pc::Base64Encode(std::vector<std::uint8_t>(1184, 0xFF)), "the ML-KEM public key was refused"},
  };
  for (const auto& c : cases) {
    Hello(panel, c.key);
    const auto frames = Frames(panel);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (Json{{"type", "orvex.mlkem_hello"}, {"status", "error"}, {"error", c.error}}));
  }
  service_->onMessage(panel.id, R"({"type": "orvex.mlkem_hello"})");
  EXPECT_EQ(Frames(panel).at(0).at("error"), "Web message 'orvex.mlkem_hello' expected string field 'publicKey'");

  Hello(panel, publicKey_);  // media absent
  auto frames = Frames(panel);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].at("type"), "orvex.mlkem_key");
  EXPECT_EQ(frames[1].at("media"), false);
  for (const Json& key : {Json(publicKey_), Json("x")}) {
    Hello(panel, key);
    frames = Frames(panel);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].at("error"), "The ML-KEM key exchange already happened on this connection");
  }
  EXPECT_TRUE(service_->applyPanelEncryption(panel.id, true));
  EXPECT_TRUE(Frames(panel).empty()) << "announced once";
}

// The audio track opens on its own thread while the hello's keys are stored
// but their ciphertext not yet sent: the browser still gets the ciphertext
// first, then the announcement, and the track is made ready.
TEST_F(WebPanelCryptoTest, TheKeyFrameLeadsAnAnnouncementMadeOnAnotherThread) {
  const auto panel = Open(2);
  std::thread track;
  std::promise<bool> ready;
  auto decided = ready.get_future().share();
  WebAudioServiceAccess::OnKeysStored(*service_, [&](std::uint32_t id) {
    track = std::thread([&, id] { ready.set_value(service_->applyPanelEncryption(id, true)); });
    // Long enough for the track's evaluation to finish, unless it waits for this thread.
    decided.wait_for(300ms);
  });
  Hello(panel, publicKey_, true);
  track.join();
  EXPECT_TRUE(decided.get());
  const auto frames = Frames(panel);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].at("type"), "orvex.mlkem_key");
  EXPECT_EQ(frames[1].at("type"), "orvex.encryption");
  EXPECT_EQ(frames[1].at("media"), true);
}

// A frame key that cannot be derived leaves the media unprotected: the
// browser is told so, and the engine's media is not held back waiting for it.
TEST_F(WebPanelCryptoTest, MediaProtectionThatCannotStartIsAnnouncedAsOff) {
  const auto panel = Open(2);
  const auto failing = std::make_shared<pc::MediaCryptoState>(
      [] { return std::chrono::steady_clock::now(); }, [](const pc::Key32&) { return nullptr; });
  WebAudioServiceAccess::Edit(*service_, panel.id, [&](AudioConnection& connection) { connection.mediaCrypto = failing; });
  Hello(panel, publicKey_, true);
  EXPECT_TRUE(service_->applyPanelEncryption(panel.id, true));
  const auto frames = Frames(panel);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].at("type"), "orvex.encryption");
  EXPECT_EQ(frames[1].at("enabled"), true);
  EXPECT_EQ(frames[1].at("media"), false);
  EXPECT_EQ(failing->Active(), nullptr);
  EXPECT_FALSE(failing->Withheld());
}

TEST_F(WebPanelCryptoTest, AHelloBeforeSignInIsAnsweredAtOnceAndUnknownConnectionsAreLeftAlone) {
  const auto panel = Open(0, "");
  Hello(panel, publicKey_);
  const auto frames = Frames(panel);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].at("type"), "orvex.mlkem_key");
  EXPECT_TRUE(service_->applyPanelEncryption(panel.id, true));
  EXPECT_FALSE(service_->applyPanelEncryption(panel.id + 1000, false));
}

// A role's setting from the mesh is judged as the users file judges it: one a
// newer engine knows and this one does not is held as required, never weaker.
TEST_F(WebPanelCryptoTest, ARoleFromTheMeshIsHeldToItsStrictestKnownSetting) {
  for (const int setting : {2, 7}) {
    SCOPED_TRACE(testing::Message() << "panel_encryption " << setting << " from the mesh");
    audio_worker::MeshWebUsers mesh;
    mesh.set_initialized(true);
    auto& user = *mesh.add_users();
    user.set_user_id("ann");
    user.set_password_hash("x");
    user.add_role_ids(4);
    auto& role = *mesh.add_roles();
    role.set_role_id(4);
    role.set_name("From the mesh");
    role.set_all_party_lines(true);
    role.set_panel_encryption(static_cast<audio_worker::PanelEncryption>(setting));
    users_->applyMeshDirectory(mesh, 1);
    const auto panel = Open(4);
    EXPECT_FALSE(service_->applyPanelEncryption(panel.id, true));
    const auto frames = Frames(panel);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].at("type"), "orvex.connection_rejected");
  }
}

TEST(WebPanelCryptoSentencesTest, TheRefusalNamesWhatTheClientCanDo) {
  EXPECT_NE(WebAudioService::requiredMessageFor("browser").find("Chrome, Edge, Firefox or Safari"), std::string::npos);
  EXPECT_NE(WebAudioService::requiredMessageFor("dedavovev").find("App Store or Google Play"), std::string::npos);
  EXPECT_EQ(WebAudioService::requiredMessageFor("kiosk"),
            "Your role requires a post-quantum (ML-KEM) protected connection, and this app or browser can't make one. "
            "Update Orvex Talk, or use a current browser.");
}

}  // namespace web_panel_crypto_test
