// A panel connection's video object on tracks that are not connected: the
// payload type chosen from crafted offers, the view formats, the windows'
// SSRCs, the window limits and racing subscriptions, the camera's channel
// with its pictures decrypted, the camera's ends, and a camera taken while
// the last one ends.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "panel/crypto/PanelFrameCrypto.h"
#include "panel/video/PanelVideo.h"
#include "support/CapturingLogSink.h"
#include "video/core/EncodedPicture.h"
#include "video/core/VideoChannel.h"
#include "video/core/VideoChannelRegistry.h"
#include "video/core/VideoPacketizer.h"
#include "webrtc/Description.h"
#include "webrtc/Track.h"

namespace panel_video_test {

using orvex::PanelVideo;
using orvex::PanelVideoLimits;
using orvex::panel_media::VideoCodec;
using orvex::video::Codec;
using orvex::video::VideoChannelRegistry;

// One video section of a browser's offer, its payloads given as
// "PT NAME/RATE" with an optional ";fmtp" after a '|'.
orvex::rtc::MediaSection Offered(const std::vector<std::string>& payloads, const std::string& direction = "recvonly",
                                 const std::string& mid = "1") {
  // The payload numbers go on the m= line, while the rtpmap and fmtp lines are held back until
  // after the direction attribute.
  std::string formats, lines;
  for (const std::string& payload : payloads) {
    // Without a bar, find returns npos, and substr(0, npos) keeps the whole string, so a payload
    // without fmtp needs no case of its own.
    const auto bar = payload.find('|');
    const std::string map = payload.substr(0, bar);
    // "96 VP8/90000" gives "96"; a bare "95" has no space, so the whole string is the payload
    // number.
    const std::string pt = map.substr(0, map.find(' '));
    formats += " " + pt;
    // A payload with no name still stands on the m= line but gets no rtpmap, which is how a case
    // offers one that must be passed over.
    if (map.find(' ') != std::string::npos) lines += "a=rtpmap:" + map + "\r\n";
    if (bar != std::string::npos) lines += "a=fmtp:" + pt + " " + payload.substr(bar + 1) + "\r\n";
  }
  const std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                          "a=fingerprint:sha-256 AA:BB\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\n"
                          "m=video 9 UDP/TLS/RTP/SAVPF" + formats + "\r\nc=IN IP4 0.0.0.0\r\na=mid:" + mid + "\r\na=" +
                          direction + "\r\n" + lines;
  // The Description is a temporary, so the section is returned by value. The offer holds exactly
  // one m= line, hence index 0.
  return orvex::rtc::Description(sdp, "offer").media().at(0);
}

// The track takes its mid from the section itself, so a test that later names the window or camera
// by mid uses the mid given to Offered.
std::shared_ptr<orvex::rtc::Track> TrackFor(const orvex::rtc::MediaSection& section) {
  return std::make_shared<orvex::rtc::Track>(section.mid, section, 1234);
}

TEST(VideoPayloadTypeTest, TheCodecsRulesPickThePayloadOrNone) {
  struct Case {
    const char* what;
    std::vector<std::string> payloads;
    VideoCodec codec;
    // -1 means that no offered payload is acceptable for the codec.
    int expected;
  };
  // The rows also pin down spelling and order: "vp8" matches whatever its case, and so does
  // "42E01F". For H.264, a missing packetization-mode counts like mode 0: in the row without a
  // usable 42e0, payload 100 has that profile but no mode 1, so it loses to 102, the first payload
  // that has mode 1.
  const std::vector<Case> cases = {
      {"VP8 first of its name", {"96 VP8/90000", "98 vp8/90000"}, VideoCodec::vp8, 96},
      {"VP8 not at 90 kHz passed over", {"96 VP8/48000", "98 VP8/90000"}, VideoCodec::vp8, 98},
      {"a payload without rtpmap passed over", {"95", "97 VP8/90000"}, VideoCodec::vp8, 97},
      {"H.264 42e0 wins over an earlier mode 1",
       {"102 H264/90000|level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f",
        "104 H264/90000|packetization-mode=1;profile-level-id=42E01F"},
       VideoCodec::h264, 104},
      {"H.264 without 42e0: earliest mode 1",
       {"100 H264/90000|profile-level-id=42e01f", "102 H264/90000|packetization-mode=1;profile-level-id=4d001f",
        "104 H264/90000|packetization-mode=1;profile-level-id=640c1f"},
       VideoCodec::h264, 102},
      {"H.264 mode 0 only", {"100 H264/90000|profile-level-id=42e01f;packetization-mode=0"}, VideoCodec::h264, -1},
      {"VP9 profile 2 passed over", {"98 VP9/90000|profile-id=2", "100 VP9/90000"}, VideoCodec::vp9, 100},
      {"VP9 profile 0", {"98 VP9/90000|profile-id=0"}, VideoCodec::vp9, 98},
      {"AV1 without profile", {"45 AV1/90000|level-idx=5;tier=0"}, VideoCodec::av1, 45},
      {"AV1 profile 1 passed over", {"45 AV1/90000|profile=1", "47 AV1/90000|profile=0"}, VideoCodec::av1, 47},
      {"no VP8", {"100 H264/90000|packetization-mode=1"}, VideoCodec::vp8, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(orvex::VideoPayloadType(Offered(c.payloads), c.codec), c.expected) << c.what;
}

// Each row hands one offered section to a fresh PanelVideo and reads the outcome in three places:
// the answer left on the track, publishing(), and the log line. The browser's direction is seen
// from its own side, so its "recvonly" becomes our "sendonly" window and its "sendonly" becomes
// our "recvonly" camera.
TEST(PanelVideoAddTrackTest, DirectionCodecAndPermissionDecideWhatTheSectionBecomes) {
  orvex::testing::CapturingLogSink logs;
  struct Case {
    const char* what;
    std::vector<std::string> payloads;
    std::string browserDirection;
    bool allowCamera;
    VideoCodec codec;
    std::string answerDirection;
    std::vector<int> answerPayloads;
    bool publishing;
    std::string logLine;
  };
  // In the first row the offer also carries rtx as 97, and the answer must keep 96 alone. Asking
  // for H.264 falls back to VP8 when only VP8 is offered; with neither usable, as with H.264 in
  // mode 0 alone, the section is answered inactive.
  const std::vector<Case> cases = {
      {"window", {"96 VP8/90000", "97 rtx/90000|apt=96"}, "recvonly", false, VideoCodec::vp8, "sendonly", {96}, false,
       "opened a VP8 video window on 1"},
      {"camera", {"96 VP8/90000"}, "sendonly", true, VideoCodec::vp8, "recvonly", {96}, true,
       "is sharing its camera on 1 (VP8)"},
      {"camera not allowed", {"96 VP8/90000"}, "sendonly", false, VideoCodec::vp8, "inactive", {96}, false,
       "video 1 not used (camera sharing is not allowed for its role)"},
      {"send and receive", {"96 VP8/90000"}, "sendrecv", true, VideoCodec::vp8, "inactive", {96}, false,
       "video 1 not used (unsupported direction)"},
      {"H.264 asked, VP8 offered", {"96 VP8/90000"}, "recvonly", false, VideoCodec::h264, "sendonly", {96}, false,
       "offered video 1 without H.264; using VP8"},
      {"only H.264 mode 0", {"100 H264/90000|packetization-mode=0"}, "recvonly", false, VideoCodec::h264, "inactive",
       {}, false, "offered video 1 without H.264 or VP8; leaving it inactive"},
  };
  // The log sink is shared by all rows, so each row gets its own id, from 7101 upward. A line
  // logged for an earlier row then cannot satisfy a later one.
  std::uint32_t id = 7100;
  for (const Case& c : cases) {
    PanelVideo video(++id, {});
    const auto track = TrackFor(Offered(c.payloads, c.browserDirection));
    video.AddTrack(track, c.allowCamera, c.codec);
    const auto answer = track->description();
    EXPECT_EQ(answer.direction, c.answerDirection) << c.what;
    std::vector<int> payloads;
    for (const auto& codec : answer.codecs) payloads.push_back(codec.payloadType);
    // An inactive section carries no media, so its payload list is not compared.
    if (c.answerDirection != "inactive") {
      EXPECT_EQ(payloads, c.answerPayloads) << c.what;
    }
    EXPECT_EQ(video.publishing(), c.publishing) << c.what;
    EXPECT_TRUE(logs.any("[Video] Peer " + std::to_string(id) + " " + c.logLine)) << c.what;
  }
}

// A result of 0 x 0 means the view keeps the source's own size. That is expected when the source
// already fits, even at odd sizes such as 641 x 361, and when its size is not yet known.
TEST(ViewFormatTest, WideSourcesShrinkTo1280AndTheHeightLimitKeepsTheShape) {
  struct Case {
    std::uint32_t width, height, maxHeight, expectedWidth, expectedHeight;
  };
  // Scaled sizes are even. 1920 x 1080 limited to 480 lines would be 853.3 wide and becomes 852;
  // 641 x 361 limited to 181 becomes 320 x 180. For 3840 x 2160 with a limit of 1080 the width
  // rule is the tighter one, so the view is 1280 x 720.
  const std::vector<Case> cases = {
      {1920, 1080, 0, 1280, 720}, {1920, 1080, 480, 852, 480}, {1280, 720, 0, 0, 0},
      {1280, 720, 480, 852, 480}, {0, 0, 480, 0, 0},            {641, 361, 0, 0, 0},
      {641, 361, 181, 320, 180},  {3840, 2160, 1080, 1280, 720},
  };
  for (const Case& c : cases) {
    orvex::video::Format source;
    source.width = c.width;
    source.height = c.height;
    // The limits are, in order, the number of windows, the bitrate in kbps, the height and the
    // frame rate. The bitrate and rate must reach the view unchanged whether or not it is scaled.
    const auto view = orvex::ViewFormat(source, PanelVideoLimits{4, 900, c.maxHeight, 15});
    EXPECT_EQ(view.width, c.expectedWidth) << c.width << "x" << c.height << " at " << c.maxHeight;
    EXPECT_EQ(view.height, c.expectedHeight) << c.width << "x" << c.height << " at " << c.maxHeight;
    EXPECT_EQ(view.bitrate_kbps, 900u);
    EXPECT_EQ(view.fps_num, 15u);
    EXPECT_EQ(view.sampling, orvex::video::Sampling::kYCbCr420);
    EXPECT_EQ(view.bit_depth, 8u);
  }
}

TEST(WindowSsrcTest, EveryWindowsSsrcIsOddAndDiffersAcrossMids) {
  std::set<std::uint32_t> seen;
  // Five ids, with both ends of the 32-bit range among them, times seven mids, one of them empty,
  // give 35 pairs.
  for (std::uint32_t id : {0u, 1u, 2u, 542199u, 0xFFFFFFFFu})
    for (const std::string mid : {"0", "1", "2", "3", "10", "video", ""}) {
      const std::uint32_t ssrc = orvex::WindowSsrc(mid, id);
      // The low bit is set on every window's SSRC, whatever the mid and id hash to.
      EXPECT_EQ(ssrc & 1u, 1u) << mid << " " << id;
      seen.insert(ssrc);
    }
  // More than 30 distinct values out of 35 tolerates up to four collisions, since a 32-bit value
  // derived from mid and id cannot promise uniqueness.
  EXPECT_GT(seen.size(), 30u);
  // A window's track sends with it and the answer names it.
  PanelVideo video(9, {});
  // Mid 4 and connection 9 must both show up in the msid, while the cname carries only the
  // connection, so it is the same for all its windows.
  const auto track = TrackFor(Offered({"96 VP8/90000"}, "recvonly", "4"));
  video.AddTrack(track, false, VideoCodec::vp8);
  EXPECT_EQ(track->ssrc(), orvex::WindowSsrc("4", 9));
  EXPECT_EQ(track->description().msid, "orvex-9 video-4");
  EXPECT_EQ(track->description().cname, "orvex-video-9");
}

// Five windows, mids "0" to "4", on one connection, with six running sources for them to show. The
// sixth source has no window of its own, so a test can move a window to a source nobody else is
// watching.
class PanelVideoWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Acquiring a channel puts its name in the registry, which is what makes Subscribe treat the
    // source as running.
    for (int i = 0; i < 6; ++i) channels_.push_back(VideoChannelRegistry::Instance().Acquire(Name(i)));
    for (int i = 0; i < 5; ++i) {
      tracks_.push_back(TrackFor(Offered({"96 VP8/90000"}, "recvonly", std::to_string(i))));
      video_.AddTrack(tracks_.back(), false, VideoCodec::vp8);
    }
  }
  void TearDown() override {
    // Subscriptions end before the names are released, so no window is still attached to a channel
    // that leaves the registry.
    video_.StopAll();
    for (int i = 0; i < 6; ++i) VideoChannelRegistry::Instance().Release(Name(i));
  }
  static std::string Name(int i) { return "file/" + std::to_string(88000 + i); }

  PanelVideo video_{31, {}};
  // Held so that tests can read subscribers() on the channel itself, which shows whether a window
  // really attached or let go.
  std::vector<std::shared_ptr<orvex::video::VideoChannel>> channels_;
  std::vector<std::shared_ptr<orvex::rtc::Track>> tracks_;
};

TEST_F(PanelVideoWindowsTest, AtALimitOfFourAFifthWindowIsRefusedButOneOfTheFourMayChangeSource) {
  // A height limit of 0 sets no limit, so these windows are bound only by their number and
  // bitrate.
  const PanelVideoLimits four{4, 1000, 0, 0};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(video_.Subscribe(std::to_string(i), Name(i), four), "") << i;
  EXPECT_EQ(video_.Subscribe("4", Name(4), four), "your role allows 4 video windows at a time");
  // Window 2 already counts among the four, so changing its source must not be weighed as a fifth.
  // Its old channel loses the subscriber and the new one gains it.
  EXPECT_EQ(video_.Subscribe("2", Name(5), four), "");
  EXPECT_EQ(channels_[2]->subscribers(), 0u);
  EXPECT_EQ(channels_[5]->subscribers(), 1u);
  EXPECT_EQ(video_.Subscribe("4", Name(4), PanelVideoLimits{0, 1000, 0, 0}), "");  // no limit
  EXPECT_EQ(video_.Subscribe("9", Name(0), four),
            "no video window 9 on this connection; add a receive-only video transceiver first");
  // A refused request leaves what the window already shows: window 0 stays on its first source, so
  // five subscriptions remain and the matching UnsubscribeIf further down still succeeds.
  EXPECT_EQ(video_.Subscribe("0", "file/1", {}), "this video is not running on the core");
  EXPECT_EQ(video_.Subscriptions().size(), 5u);
  // UnsubscribeIf ends a window only while it shows the named source, so a late request about
  // another source cannot close it.
  EXPECT_FALSE(video_.UnsubscribeIf("0", Name(1)));
  EXPECT_TRUE(video_.UnsubscribeIf("0", Name(0)));
  EXPECT_FALSE(video_.Unsubscribe("0"));
  EXPECT_TRUE(video_.Unsubscribe("1"));
  // The list comes back in order of mid and names the current source, so window 2 appears with the
  // one it was moved to.
  EXPECT_EQ(video_.Subscriptions(),
            (std::vector<std::pair<std::string, std::string>>{{"2", Name(5)}, {"3", Name(3)}, {"4", Name(4)}}));
}

// Four windows whose sources' sizes become known after they opened are
// subscribed again for the size their limits give: meanwhile they still
// count against the limit, so a fifth window of a limit of four asked for
// over and over at that moment is never let in.
TEST_F(PanelVideoWindowsTest, WindowsSubscribedAgainForTheirSourcesSizeStillCountAgainstTheLimit) {
  const PanelVideoLimits four{4, 1000, 0, 0};
  orvex::video::EncodedPicture picture;
  picture.codec = Codec::kVp8;
  picture.keyframe = true;
  picture.data = {0x10, 0x02, 0x00, 0x9d, 0x01, 0x2a};
  // With no height limit, 1920 x 1080 calls for a 1280 x 720 view, which differs from the own-size
  // view the window opened with. Only such a difference gives the windows a reason to be
  // subscribed again.
  picture.format.width = 1920;
  picture.format.height = 1080;
  // A plain int is enough: only the round's extra thread changes it, and the test thread reads it
  // after the join.
  int admitted = 0;
  for (int round = 0; round < 200; ++round) {
    // Sources not heard yet, so each window takes its source's own size.
    std::vector<std::string> names;
    std::vector<std::shared_ptr<orvex::video::VideoChannel>> sources;
    for (int i = 0; i < 4; ++i) {
      // Names are fresh in every round, 89000 to 89003 and then 89004 to 89007, so no channel
      // still knows a size from the round before.
      names.push_back("file/" + std::to_string(89000 + round * 4 + i));
      sources.push_back(VideoChannelRegistry::Instance().Acquire(names.back()));
      ASSERT_EQ(video_.Subscribe(std::to_string(i), names.back(), four), "") << i;
    }
    // The pictures come after the subscriptions on purpose; a size known earlier would be used at
    // once and leave nothing to follow.
    for (const auto& source : sources) source->PublishEncoded(picture);
    std::atomic<bool> following{true};
    // This thread keeps asking for the fifth window while the test thread swaps the four. If a
    // window were dropped from the count between its old and new subscription, one of these
    // requests would get in.
    std::thread fifth([&] {
      while (following.load())
        if (video_.Subscribe("4", Name(4), four).empty()) {
          ++admitted;
          // Closing a window that was let in frees its place again, so the loop can count further
          // ones.
          video_.Unsubscribe("4");
        }
    });
    video_.FollowSourceFormats();
    following.store(false);
    fifth.join();
    EXPECT_EQ(video_.Subscriptions().size(), 4u) << "round " << round;
    for (int i = 0; i < 4; ++i) {
      // Exactly one subscriber shows that the new subscription replaced the old one and was not
      // added beside it.
      EXPECT_EQ(sources[i]->subscribers(), 1u) << "round " << round;
      video_.Unsubscribe(std::to_string(i));
      VideoChannelRegistry::Instance().Release(names[i]);
    }
  }
  EXPECT_EQ(admitted, 0) << "a fifth window was let in while the four were subscribed again";
}

TEST_F(PanelVideoWindowsTest, TwoRacingSubscribesLeaveOneSubscriptionAndTheOtherHearsTheWindowClosed) {
  std::set<std::string> answers;
  for (int round = 0; round < 200; ++round) {
    // Both threads spin until the other has started, so the two calls overlap as closely as
    // possible; thread start-up alone could run them one after the other.
    std::atomic<int> ready{0};
    std::string first, second;
    std::thread a([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {}
      first = video_.Subscribe("0", Name(0), {});
    });
    std::thread b([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {}
      second = video_.Subscribe("0", Name(0), {});
    });
    a.join();
    b.join();
    answers.insert(first);
    answers.insert(second);
    // At least one call must win. Both may, when the later one simply replaces the earlier, but
    // the channel must still end with one subscriber.
    EXPECT_TRUE(first.empty() || second.empty()) << first << " / " << second;
    ASSERT_EQ(channels_[0]->subscribers(), 1u) << "round " << round;
    video_.Unsubscribe("0");
    ASSERT_EQ(channels_[0]->subscribers(), 0u);
  }
  // Over all rounds the only refusal a losing call may hear is that the window closed, never a
  // limit or a missing source.
  for (const std::string& answer : answers) EXPECT_TRUE(answer.empty() || answer == "the video window closed") << answer;
}

TEST_F(PanelVideoWindowsTest, AStoppedWindowSectionEndsItsSubscription) {
  ASSERT_EQ(video_.Subscribe("3", Name(3), {}), "");
  // Port 0 on the m= line marks the section as stopped. The mid is what ties it to the window
  // opened in SetUp.
  const std::string sdp = "v=0\r\no=- 1 3 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                          "m=video 0 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:3\r\na=inactive\r\n"
                          "a=rtpmap:96 VP8/90000\r\n";
  video_.RemoveStopped(orvex::rtc::Description(sdp, "offer"));
  EXPECT_EQ(channels_[3]->subscribers(), 0u);
  // The track's own description takes port 0 too, and the mid is forgotten, so a later Subscribe
  // is answered as for a window that never existed.
  EXPECT_EQ(tracks_[3]->description().port, 0);
  EXPECT_EQ(video_.Subscribe("3", Name(3), {}),
            "no video window 3 on this connection; add a receive-only video transceiver first");
}

// A VP8 keyframe of 640 x 480 with a body of its own.
std::vector<std::uint8_t> Vp8Keyframe(std::uint8_t fill) {
  std::vector<std::uint8_t> frame = {0x50, 0x2d, 0x00, 0x9d, 0x01, 0x2a, 0x80, 0x02, 0xe0, 0x01};
  // The sum wraps at 256 through the cast. The frame is 3010 bytes long, enough to need several
  // packets, and the fill value makes one frame's body differ from another's.
  for (int i = 0; i < 3000; ++i) frame.push_back(static_cast<std::uint8_t>(fill + i * 7));
  return frame;
}

// The test plays the browser: it seals a keyframe, packetizes it and feeds the packets in. The
// camera's depacketizer must rebuild the frame and decrypt it before the channel's subscriber sees
// it.
TEST(PanelVideoCameraTest, CameraPicturesArePublishedDecryptedOnTheConnectionsChannel) {
  int changes = 0;
  auto crypto = std::make_shared<orvex::panel_crypto::MediaCryptoState>();
  orvex::panel_crypto::Key32 key{};
  key.fill(0x42);
  // The key is enabled and the state handed over before the track is added, so the camera has it
  // from its first packet. The browser side below seals with the same key.
  crypto->Enable(key);
  PanelVideo video(4321, [&changes] { ++changes; });
  video.setMediaCrypto(crypto);
  const auto track = TrackFor(Offered({"96 VP8/90000"}, "sendonly", "2"));
  video.AddTrack(track, true, VideoCodec::vp8);
  ASSERT_TRUE(video.publishing());
  EXPECT_EQ(changes, 1);
  const auto channel = VideoChannelRegistry::Instance().Find("webrtc/4321");
  ASSERT_NE(channel, nullptr);
  std::mutex mutex;
  std::vector<orvex::video::EncodedPicture> got;
  // The callback may run on a thread other than the test's, so the list it fills is guarded by a
  // mutex.
  const auto subscription = channel->Subscribe(Codec::kVp8, orvex::video::Format{}, [&](const auto& picture) {
    std::lock_guard hold(mutex);
    got.push_back(picture);
  });

  // The browser's frame format: the 10 header bytes clear, the rest sealed.
  orvex::panel_crypto::FrameCrypto browser(key);
  const auto plain = Vp8Keyframe(3);
  // Sealing makes the frame longer: 3010 plain bytes need 3040 here, and the whole buffer is what
  // gets packetized.
  std::vector<std::uint8_t> sealed(plain.size() + 30);
  ASSERT_TRUE(browser.Encrypt(plain.data(), plain.size(), 10, 77, sealed.data()));
  orvex::video::VideoPacketizer packetizer(Codec::kVp8, 96, 555, 1180);
  orvex::video::EncodedPicture picture;
  picture.codec = Codec::kVp8;
  picture.keyframe = true;
  picture.data = sealed;
  std::vector<orvex::video::VideoPacketizer::Packet> packets;
  ASSERT_TRUE(packetizer.Packetize(picture, 9000, packets));
  // With a single packet the test would not show that the pieces are joined before decryption.
  ASSERT_GT(packets.size(), 1u);
  const std::uint8_t rtcp[] = {0x80, 0xC9, 0x00, 0x01, 0, 0, 0, 1};
  // An RTCP packet arrives on the same path first. The single picture expected below shows that it
  // is not taken for part of the video.
  video.OnPublisherPacket(rtcp);
  for (const auto& packet : packets) video.OnPublisherPacket(packet);
  {
    std::lock_guard hold(mutex);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, plain);
    EXPECT_EQ(got[0].format.fps_num, 30u);
  }
  // The callback refers to locals of this test, so it is removed once the picture has been
  // checked.
  channel->Unsubscribe(subscription);

  // Stopping twice reports once; the name leaves the registry.
  video.StopPublishing();
  video.StopPublishing();
  // One change for the camera's start and one for its end; the second stop finds nothing to end
  // and reports nothing.
  EXPECT_EQ(changes, 2);
  EXPECT_FALSE(video.publishing());
  EXPECT_EQ(VideoChannelRegistry::Instance().Find("webrtc/4321"), nullptr);
  // The connection still works for windows after its camera ended, but the ended camera can no
  // longer be chosen as a source.
  const auto window = TrackFor(Offered({"96 VP8/90000"}, "recvonly", "3"));
  video.AddTrack(window, false, VideoCodec::vp8);
  EXPECT_EQ(video.Subscribe("3", "webrtc/4321", {}), "this video is not running on the core");
}

TEST(PanelVideoCameraTest, AStoppedCameraSectionOrStopAllEndsTheCameraOnce) {
  for (const bool byOffer : {true, false}) {
    int changes = 0;
    // Both rounds use the same id, so the second can share its camera under that name only because
    // the first gave it back.
    PanelVideo video(4400, [&changes] { ++changes; });
    video.AddTrack(TrackFor(Offered({"96 VP8/90000"}, "sendonly", "5")), true, VideoCodec::vp8);
    ASSERT_TRUE(video.publishing());
    if (byOffer) {
      const std::string sdp = "v=0\r\no=- 1 3 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                              "m=video 0 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:5\r\na=inactive\r\n";
      video.RemoveStopped(orvex::rtc::Description(sdp, "offer"));
    } else {
      video.StopAll();
    }
    EXPECT_FALSE(video.publishing());
    // The start and the end make two. A third would mean that the end was reported twice.
    EXPECT_EQ(changes, 2) << byOffer;
    EXPECT_EQ(VideoChannelRegistry::Instance().Find("webrtc/4400"), nullptr);
  }
}

// A stop of the camera and a new camera arriving together: the new camera
// comes in while the stop is under way (its closed section matched, or the
// camera taken off but its channel not yet given back). Whatever order the
// two take, the new camera ends up whole: shared, its channel the one the
// registry names, its depacketizer making pictures on it.
TEST(PanelVideoCameraTest, ACameraTakenWhileTheLastOneStopsIsLeftWhole) {
  struct Case {
    const char* what;
    PanelVideo::CameraStep step;
    bool byClose;  // the old camera's section closes; else the panel stops the camera
  };
  // The first step is reached only when a section closes, the other by either way of stopping,
  // which gives three combinations.
  const std::vector<Case> cases = {
      {"old camera's section closes", PanelVideo::CameraStep::kCloseMatched, true},
      {"camera stopped, channel not yet given back", PanelVideo::CameraStep::kTakenOff, false},
      {"old camera's section closes, channel not yet given back", PanelVideo::CameraStep::kTakenOff, true},
  };
  std::uint32_t id = 4500;
  for (const Case& c : cases) {
    const std::string name = orvex::CameraSourceId(++id);
    PanelVideo video(id, {});
    video.AddTrack(TrackFor(Offered({"96 VP8/90000"}, "sendonly", "5")), true, VideoCodec::vp8);
    ASSERT_TRUE(video.publishing()) << c.what;
    // The new camera has a mid of its own, so closing section 5 must not be taken to mean this
    // one.
    const auto second = TrackFor(Offered({"96 VP8/90000"}, "sendonly", "6"));
    std::thread adder;
    std::mutex mutex;
    std::condition_variable added;
    bool done = false;
    bool fired = false;
    video.SetCameraStepForTesting([&](PanelVideo::CameraStep step) {
      // The hook acts once per case. The final StopAll also ends a camera, and assigning a new
      // thread to one not yet joined would end the program.
      if (step != c.step || fired) return;
      fired = true;
      adder = std::thread([&] {
        video.AddTrack(second, true, VideoCodec::vp8);
        std::lock_guard hold(mutex);
        done = true;
        added.notify_all();
      });
      // The new camera gets as far as it can while the stop waits here; one
      // held back by the stop is let through when the stop goes on.
      std::unique_lock hold(mutex);
      // The timeout is needed because AddTrack may be waiting for the very stop that is paused
      // here; without it the two would wait for each other for good. The predicate also covers a
      // notify that came before the wait began.
      added.wait_for(hold, std::chrono::milliseconds(200), [&] { return done; });
    });
    if (c.byClose) {
      video.TrackClosed("5");
    } else {
      video.StopPublishing();
    }
    // The thread exists only if the awaited step was reached, so this fails the test when the stop
    // never passed through it.
    ASSERT_TRUE(adder.joinable()) << c.what;
    adder.join();

    EXPECT_TRUE(video.publishing()) << c.what;
    const auto channel = VideoChannelRegistry::Instance().Find(name);
    EXPECT_NE(channel, nullptr) << c.what;
    // A missing channel has already been recorded as a failure; the check only keeps the rest from
    // using a null pointer, so clean-up and the remaining cases still run.
    if (channel) {
      std::mutex gotMutex;
      std::size_t got = 0;
      const auto subscription = channel->Subscribe(Codec::kVp8, orvex::video::Format{}, [&](const auto&) {
        std::lock_guard hold(gotMutex);
        ++got;
      });
      orvex::video::VideoPacketizer packetizer(Codec::kVp8, 96, 556, 1180);
      orvex::video::EncodedPicture picture;
      picture.codec = Codec::kVp8;
      picture.keyframe = true;
      picture.data = Vp8Keyframe(5);
      std::vector<orvex::video::VideoPacketizer::Packet> packets;
      EXPECT_TRUE(packetizer.Packetize(picture, 9000, packets));
      // No key is set on this connection, so the keyframe travels plain. One picture arriving
      // shows that packets lead to the new camera's depacketizer and from there to the channel the
      // registry names.
      for (const auto& packet : packets) video.OnPublisherPacket(packet);
      {
        std::lock_guard hold(gotMutex);
        EXPECT_EQ(got, 1u) << c.what;
      }
      channel->Unsubscribe(subscription);
    }
    video.StopAll();
    // After the last stop the name must be gone, which shows that the two overlapping cameras left
    // no extra hold on the channel.
    EXPECT_EQ(VideoChannelRegistry::Instance().Find(name), nullptr) << c.what;
  }
}

}  // namespace panel_video_test
