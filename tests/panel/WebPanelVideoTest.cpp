// The video requests of the panel websocket with fake websockets and a
// web-user service on a users file: who lists whose camera by party-line
// allowance, the role's sources in order, the requests' refusals with their
// sentences, the window limit of the role, the plan of every close reason,
// and the periodic push that sends only changed lists, never overtaken by
// an older list a request built meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "panel/FakePanelSocket.h"
#include "panel/video/PanelVideo.h"
#include "panel/WebAudioService.h"
#include "panel/WebAudioServiceAccess.h"
#include "web_users/WebUserTestSupport.h"
#include "support/TempFolder.h"
#include "video/core/VideoChannelRegistry.h"
#include "webrtc/Description.h"
#include "webrtc/Track.h"

namespace web_panel_video_test {

using Json = nlohmann::json;
using Panel = orvex::testing::FakePanel;
using Access = WebAudioService::PeerAccess;
using Source = WebAudioService::PanelVideoSource;

TEST(SeesCameraTest, PartyLineAllowancesDecideWhoSeesWhoseCamera) {
  const Access monitor{true, "", 0, false, {}};
  const Access all{false, "a", 1, true, {}};
  const Access five{false, "b", 1, false, {5}};
  const Access fiveSix{false, "c", 1, false, {5, 6}};
  const Access six{false, "d", 1, false, {6}};
  const Access none{false, "e", 1, false, {}};
  struct Case {
    const char* what;
    Access viewer, sharer;
    bool sees;
  };
  const std::vector<Case> cases = {
      {"monitor, any", monitor, none, true},       {"all lines, one line", all, six, true},
      {"all lines, all lines", all, all, true},    {"all lines, no line", all, none, false},
      {"line 5 shares with 5,6", five, fiveSix, true}, {"line 5, line 6", five, six, false},
      {"line 5, all lines", five, all, true},      {"no line, all lines", none, all, false},
      {"no line, line 5", none, five, false},
  };
  for (const Case& c : cases) EXPECT_EQ(WebAudioService::seesCamera(c.viewer, c.sharer), c.sees) << c.what;
}

TEST(PlanVideoAccessTest, EveryCloseReasonAndTheCamerasStop) {
  const std::vector<Source> allowed = {{"inbound/3", "Stage", "source", ""}, {"webrtc/9", "ann", "camera", "ann"}};
  const auto live = [](const std::string& id) { return id == "webrtc/9" || id == "webrtc/10"; };
  const auto exists = [](const std::string& id) { return id != "file/5" && id != "webrtc/11"; };
  const std::vector<std::pair<std::string, std::string>> subscriptions = {
      {"0", "inbound/3"}, {"1", "webrtc/9"}, {"2", "webrtc/10"}, {"3", "file/5"}, {"4", "webcam/2"}, {"5", "webrtc/11"}};
  using Close = WebAudioService::VideoClose;
  struct Case {
    const char* what;
    bool hasAccess, publishing, mayShare;
    std::vector<Close> closes;
    std::string cameraReason;
  };
  const std::vector<Close> closes = {{"2", "webrtc/10", "This camera is no longer shared with you"},
                                     {"3", "file/5", "This video stopped"},
                                     {"4", "webcam/2", "Your role no longer includes this video"},
                                     {"5", "webrtc/11", "This video stopped"}};
  const std::vector<Case> cases = {
      {"access, sharing allowed", true, true, true, closes, ""},
      {"access, sharing no longer allowed", true, true, false, closes, "Your role no longer allows sharing your camera"},
      {"no access", false, true, false, {}, "You no longer have access to video, so your camera stopped being shared"},
      {"not publishing", true, false, false, closes, ""},
  };
  for (const Case& c : cases) {
    const auto plan = WebAudioService::planVideoAccess(subscriptions, allowed, c.hasAccess, c.publishing, c.mayShare,
                                                       live, exists);
    if (c.hasAccess) EXPECT_EQ(plan.closes, c.closes) << c.what;
    else {
      ASSERT_EQ(plan.closes.size(), subscriptions.size()) << c.what;
      for (const auto& close : plan.closes) EXPECT_EQ(close.reason, "You no longer have access to video");
    }
    EXPECT_EQ(plan.stopCamera, !c.cameraReason.empty()) << c.what;
    EXPECT_EQ(plan.cameraReason, c.cameraReason) << c.what;
  }
}

class WebPanelVideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(folder_.file("web_users.json")) << R"({"users": [
      {"userId": "ann", "roleIds": [1], "hasCompletedSetup": true, "passwordHash": "x"},
      {"userId": "bob", "roleIds": [2], "hasCompletedSetup": true, "passwordHash": "x"},
      {"userId": "cat", "roleIds": [2], "hasCompletedSetup": true, "passwordHash": "x"},
      {"userId": "dan", "roleIds": [2], "hasCompletedSetup": true, "passwordHash": "x"},
      {"userId": "eve", "roleIds": [2], "hasCompletedSetup": true, "passwordHash": "x"}],
      "roles": [
        {"roleId": 1, "name": "Camera", "allPartyLines": true, "video": {"allowCameraShare": true,
          "sources": [{"kind": "VIDEO_SOURCE_INBOUND_STREAM", "sessionId": 3}, {"kind": "VIDEO_SOURCE_UNKNOWN",
                       "sessionId": 8}, {"kind": "VIDEO_SOURCE_FILE", "sessionId": 77001}],
          "sourceLabels": ["Stage", "Unknown", ""]}},
        {"roleId": 2, "name": "Viewer", "allPartyLines": true, "video": {"maxWindows": 2}}]})";
    users_ = orvex::testing::MakeTestWebUsers(folder_.file("web_users.json"));
    service_ = std::make_shared<WebAudioService>(*core_.configs, core_.outbound, core_.channels, core_.lines, users_,
                                                 WebAudioService::Clock{}, std::chrono::hours(1));
    file_ = orvex::video::VideoChannelRegistry::Instance().Acquire("file/77001");
  }
  void TearDown() override {
    service_.reset();
    orvex::video::VideoChannelRegistry::Instance().Release("file/77001");
  }

  Panel Open(const std::string& user, std::uint32_t role, const WebAudioService::Allowance& allowed) {
    return orvex::testing::AcceptFakePanel(*service_, user, role, allowed, {});
  }
  // Gives the connection a video section as the browser offers it.
  void Section(const Panel& panel, const std::string& mid, const std::string& direction) {
    const std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
                            "c=IN IP4 0.0.0.0\r\na=mid:" + mid + "\r\na=" + direction + "\r\na=rtpmap:96 VP8/90000\r\n";
    const auto section = orvex::rtc::Description(sdp, "offer").media().at(0);
    auto track = std::make_shared<orvex::rtc::Track>(mid, section, 1);
    service_->onTrackCallback(panel.id, track);
    tracks_.push_back(track);
  }
  static std::vector<Json> Frames(const Panel& panel) {
    std::vector<Json> frames;
    for (const auto& text : panel.wire->take()) frames.push_back(Json::parse(text));
    return frames;
  }
  Json Ask(const Panel& panel, const Json& message) {
    service_->onMessage(panel.id, message.dump());
    const auto frames = Frames(panel);
    EXPECT_EQ(frames.size(), 1u) << message.dump();
    return frames.empty() ? Json() : frames.back();
  }
  std::vector<std::string> Listed(const Panel& panel) {
    std::vector<std::string> ids;
    for (const auto& source : service_->videoSourcesFor(panel.id)) ids.push_back(source.sourceId + " " + source.label);
    return ids;
  }

  orvex::testing::TempFolder folder_;
  orvex::testing::PanelCore core_ = orvex::testing::MakePanelCore();
  std::shared_ptr<WebUserService> users_;
  std::shared_ptr<WebAudioService> service_;
  std::shared_ptr<orvex::video::VideoChannel> file_;
  std::vector<std::shared_ptr<orvex::rtc::Track>> tracks_;
};

TEST_F(WebPanelVideoTest, CamerasAreListedByUserAfterTheRolesSourcesForPanelsSharingALine) {
  const Panel ann = Open("ann", 1, std::vector<std::uint32_t>{5});
  const Panel bob = Open("bob", 2, std::vector<std::uint32_t>{5});
  const Panel cat = Open("cat", 2, std::vector<std::uint32_t>{6});
  const Panel dan = Open("dan", 2, std::nullopt);
  const Panel eve = Open("eve", 2, std::vector<std::uint32_t>{});
  Section(ann, "1", "sendonly");
  Section(cat, "1", "sendonly");  // not allowed: answered inactive
  EXPECT_EQ(tracks_.back()->description().direction, "inactive");
  EXPECT_TRUE(service_->mayShareCamera(ann.id));
  EXPECT_FALSE(service_->mayShareCamera(cat.id));
  // Cat's camera, as if its role allowed it.
  WebAudioServiceAccess::Edit(*service_, cat.id, [&](AudioConnection& connection) {
    connection.video->AddTrack(tracks_.back(), true, orvex::panel_media::VideoCodec::vp8);
  });
  const std::string annCam = "webrtc/" + std::to_string(ann.id), catCam = "webrtc/" + std::to_string(cat.id);
  EXPECT_EQ(Listed(bob), (std::vector<std::string>{annCam + " ann"}));
  EXPECT_EQ(Listed(dan), (std::vector<std::string>{annCam + " ann", catCam + " cat"}));
  EXPECT_EQ(Listed(eve), (std::vector<std::string>{}));
  EXPECT_EQ(Listed(ann), (std::vector<std::string>{"inbound/3 Stage", "file/77001 file/77001"}));

  const Json frame = Ask(bob, {{"type", "orvex.get_video_sources"}});
  EXPECT_EQ(frame, Json::parse(R"({"canShareCamera": false, "maxWindows": 2, "status": "success",
      "type": "orvex.video_sources", "sources": [{"kind": "camera", "label": "ann", "sourceId": ")" + annCam +
                                   R"(", "userId": "ann"}]})"));
  EXPECT_EQ(Ask(ann, {{"type", "orvex.get_video_sources"}}).at("canShareCamera"), true);
  EXPECT_EQ(Ask(ann, {{"type", "orvex.get_video_sources"}}).at("maxWindows"), 4);
  // A periodic push sends only what changed: nothing now, the list once the camera stops.
  service_->broadcastVideoSources();
  EXPECT_TRUE(Frames(bob).empty());
  WebAudioServiceAccess::Edit(*service_, ann.id, [](AudioConnection& connection) { connection.video->StopPublishing(); });
  service_->broadcastVideoSources();
  const auto pushed = Frames(bob);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].at("sources"), Json::array());
  // Cat's role never allowed its camera: the first pass stopped it.
  EXPECT_EQ(Frames(cat), (std::vector<Json>{{{"type", "orvex.camera_stopped"}, {"status", "success"},
                                             {"reason", "Your role no longer allows sharing your camera"}}}));
  EXPECT_FALSE(service_->connection(cat.id)->video->publishing());
}

TEST_F(WebPanelVideoTest, BadRequestsGetTheirSentences) {
  const Panel ann = Open("ann", 1, std::nullopt);
  const Panel bob = Open("bob", 2, std::nullopt);
  const Panel stranger = Open("", 0, std::nullopt);
  Section(ann, "1", "sendonly");
  for (const char* mid : {"4", "5", "6"}) Section(bob, mid, "recvonly");
  const std::string annCam = "webrtc/" + std::to_string(ann.id);
  struct Case {
    const Panel* panel;
    Json message;
    Json answer;
  };
  const std::vector<Case> cases = {
      {&stranger, {{"type", "orvex.get_video_sources"}},
       {{"type", "orvex.get_video_sources"}, {"status", "error"}, {"error", "Sign in before using video"}}},
      {&bob, {{"type", "orvex.video_subscribe"}, {"sourceId", annCam}},
       {{"type", "orvex.video_subscribe"}, {"status", "error"},
        {"error", "Web message 'orvex.video_subscribe' expected string field 'mid'"}}},
      {&bob, {{"type", "orvex.video_unsubscribe"}, {"mid", ""}},
       {{"type", "orvex.video_unsubscribe"}, {"status", "error"},
        {"error", "Web message 'orvex.video_unsubscribe' expected string field 'mid'"}}},
      {&bob, {{"type", "orvex.video_subscribe"}, {"mid", "4"}, {"sourceId", "inbound/3"}},
       {{"type", "orvex.video_subscribe"}, {"status", "error"}, {"error", "Not permitted to view this video"},
        {"mid", "4"}, {"sourceId", "inbound/3"}}},
      {&bob, {{"type", "orvex.video_subscribe"}, {"mid", "9"}, {"sourceId", annCam}},
       {{"type", "orvex.video_subscribe"}, {"status", "error"}, {"mid", "9"}, {"sourceId", annCam},
        {"error", "no video window 9 on this connection; add a receive-only video transceiver first"}}},
      {&bob, {{"type", "orvex.video_subscribe"}, {"mid", "4"}, {"sourceId", annCam}},
       {{"type", "orvex.video_subscribe"}, {"status", "success"}, {"mid", "4"}, {"sourceId", annCam}}},
      {&bob, {{"type", "orvex.video_subscribe"}, {"mid", "5"}, {"sourceId", annCam}},
       {{"type", "orvex.video_subscribe"}, {"status", "success"}, {"mid", "5"}, {"sourceId", annCam}}},
      {&bob, {{"type", "orvex.video_subscribe"}, {"mid", "6"}, {"sourceId", annCam}},
       {{"type", "orvex.video_subscribe"}, {"status", "error"}, {"mid", "6"}, {"sourceId", annCam},
        {"error", "your role allows 2 video windows at a time"}}},
      {&bob, {{"type", "orvex.video_unsubscribe"}, {"mid", "6"}},
       {{"type", "orvex.video_unsubscribe"}, {"status", "success"}, {"mid", "6"}}},
      {&ann, {{"type", "orvex.video_subscribe"}, {"mid", "1"}, {"sourceId", "inbound/3"}},
       {{"type", "orvex.video_subscribe"}, {"status", "error"}, {"mid", "1"}, {"sourceId", "inbound/3"},
        {"error", "no video window 1 on this connection; add a receive-only video transceiver first"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Ask(*c.panel, c.message), c.answer) << c.message.dump();

  // Ann's camera goes: its viewers' windows close as stopped.
  WebAudioServiceAccess::Edit(*service_, ann.id, [](AudioConnection& connection) { connection.video->StopPublishing(); });
  service_->broadcastVideoSources();
  const auto closed = Frames(bob);
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0], (Json{{"type", "orvex.video_closed"}, {"status", "success"}, {"mid", "4"}, {"sourceId", annCam},
                             {"reason", "This camera is no longer shared with you"}}));
}

// A periodic pass that runs while a sharing panel closes, after it left the
// table but before its camera is released, tells the viewer the video stopped.
TEST_F(WebPanelVideoTest, AViewerOfAClosingPanelsCameraIsToldTheVideoStopped) {
  const Panel ann = Open("ann", 1, std::nullopt);
  const Panel bob = Open("bob", 2, std::nullopt);
  Section(ann, "1", "sendonly");
  Section(bob, "4", "recvonly");
  const std::string annCam = "webrtc/" + std::to_string(ann.id);
  ASSERT_EQ(Ask(bob, {{"type", "orvex.video_subscribe"}, {"mid", "4"}, {"sourceId", annCam}}).at("status"), "success");
  bool ranInTheGap = false;
  WebAudioServiceAccess::OnConnectionLeft(*service_, [&](std::uint32_t id) {
    if (id != ann.id) return;
    ranInTheGap = orvex::video::VideoChannelRegistry::Instance().Find(annCam) != nullptr;
    service_->broadcastVideoSources();
  });
  std::atomic<bool> stop{false};
  ann.socket->run(stop);
  EXPECT_TRUE(ranInTheGap);
  std::vector<Json> closed;
  for (const Json& frame : Frames(bob))
    if (frame.at("type") == "orvex.video_closed") closed.push_back(frame);
  EXPECT_EQ(closed, (std::vector<Json>{{{"type", "orvex.video_closed"}, {"status", "success"}, {"mid", "4"},
                                        {"sourceId", annCam}, {"reason", "This video stopped"}}}));
}

// A page that asks for its sources while the periodic thread pushes a change
// gets both lists in the order they were built: the last it has holds now.
// Runs work on a thread of its own from inside one of the service's hooks and
// gives it up to 200 ms: work that has to wait for the hook's caller to go on
// is left waiting, and the case joins it.
std::thread RunBeside(std::function<void()> work) {
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  std::thread thread([work = std::move(work), finished] {
    work();
    finished->set_value();
  });
  done.wait_for(std::chrono::milliseconds(200));
  return thread;
}

// Bob's list is built before Ann's camera starts; the push of the change
// runs before his request has sent that older list.
TEST_F(WebPanelVideoTest, AListAskedForDuringAPushNeverOvertakesTheNewerOne) {
  const Panel ann = Open("ann", 1, std::vector<std::uint32_t>{5});
  const Panel bob = Open("bob", 2, std::vector<std::uint32_t>{5});
  const std::string annCam = "webrtc/" + std::to_string(ann.id);
  std::thread push;
  WebAudioServiceAccess::OnVideoSourcesBuilt(*service_, [&](std::uint32_t id) {
    if (id != bob.id || push.joinable()) return;
    Section(ann, "1", "sendonly");
    // The push may have to wait for this request's list to go first.
    push = RunBeside([this] { service_->levelsTick(); });
  });
  service_->onMessage(bob.id, Json{{"type", "orvex.get_video_sources"}}.dump());
  ASSERT_TRUE(push.joinable());
  push.join();
  std::vector<Json> lists;
  for (const Json& frame : Frames(bob))
    if (frame.at("type") == "orvex.video_sources") lists.push_back(frame.at("sources"));
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists.back(), Json::parse(R"([{"kind": "camera", "label": "ann", "sourceId": ")" + annCam +
                                      R"(", "userId": "ann"}])"));
}

// Bob's access to Ann's camera ends (his allowance no longer shares her line)
// while his subscription to it is under way: the enforcement of that change,
// run by the periodic thread meanwhile, still closes the window it opens.
TEST_F(WebPanelVideoTest, AWindowOpenedWhileItsAccessEndsIsClosed) {
  const Panel ann = Open("ann", 1, std::vector<std::uint32_t>{5});
  const Panel bob = Open("bob", 2, std::vector<std::uint32_t>{5});
  Section(ann, "1", "sendonly");
  Section(bob, "4", "recvonly");
  const std::string annCam = "webrtc/" + std::to_string(ann.id);
  std::thread enforce;
  WebAudioServiceAccess::OnVideoSubscribeAllowed(*service_, [&](std::uint32_t id) {
    if (id != bob.id || enforce.joinable()) return;
    WebAudioServiceAccess::Edit(*service_, bob.id, [](AudioConnection& connection) {
      connection.allowedPartyLines = {6};
    });
    // The enforcement may have to wait for this subscription to be made.
    enforce = RunBeside([this] { service_->broadcastVideoSources(); });
  });
  service_->onMessage(bob.id, Json{{"type", "orvex.video_subscribe"}, {"mid", "4"}, {"sourceId", annCam}}.dump());
  ASSERT_TRUE(enforce.joinable());
  enforce.join();
  std::vector<Json> closed;
  for (const Json& frame : Frames(bob))
    if (frame.at("type") == "orvex.video_closed") closed.push_back(frame);
  EXPECT_EQ(closed, (std::vector<Json>{{{"type", "orvex.video_closed"}, {"status", "success"}, {"mid", "4"},
                                        {"sourceId", annCam}, {"reason", "This camera is no longer shared with you"}}}));
  EXPECT_TRUE(service_->connection(bob.id)->video->Subscriptions().empty());
}

// Ann's right to share her camera ends (her connection moves to a role
// without it) while her camera's track is being added: the enforcement of
// that change, run by the periodic thread meanwhile, still stops the camera.
TEST_F(WebPanelVideoTest, ACameraAddedWhileItsRightEndsIsStopped) {
  const Panel ann = Open("ann", 1, std::vector<std::uint32_t>{5});
  std::thread enforce;
  WebAudioServiceAccess::OnCameraShareChecked(*service_, [&](std::uint32_t id) {
    if (id != ann.id || enforce.joinable()) return;
    WebAudioServiceAccess::Edit(*service_, ann.id, [](AudioConnection& connection) { connection.roleId = 2; });
    // The enforcement may have to wait for the camera to be added.
    enforce = RunBeside([this] { service_->broadcastVideoSources(); });
  });
  Section(ann, "1", "sendonly");
  ASSERT_TRUE(enforce.joinable());
  enforce.join();
  EXPECT_FALSE(service_->connection(ann.id)->video->publishing());
  EXPECT_EQ(Frames(ann), (std::vector<Json>{{{"type", "orvex.camera_stopped"}, {"status", "success"},
                                             {"reason", "Your role no longer allows sharing your camera"}}}));
}

}  // namespace web_panel_video_test
