// Reading offers as Chromium writes them, refusing broken ones, and the
// answers the engine gives to them.

#include <gtest/gtest.h>

#include "webrtc/ChromiumOffers.h"
#include "webrtc/Configuration.h"
#include "webrtc/Description.h"
#include "webrtc/SdpAnswer.h"
#include "webrtc/Track.h"

namespace webrtc_description_test {

using namespace orvex::rtc;
using webrtc_test::ChromiumAudioOffer;
using webrtc_test::ChromiumAudioVideoDataOffer;

// Has the shape of a SHA-256 fingerprint, 32 hex bytes joined by colons. The parsing tests compare
// it as text, so it need not belong to a certificate.
const std::string kFingerprint =
    "6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08";

TEST(DescriptionTest, ReadsChromiumOffers) {
  const Description offer(ChromiumAudioVideoDataOffer("uF1x", "p4ssw0rdp4ssw0rdp4ssw0", kFingerprint), "offer");
  EXPECT_EQ(offer.typeString(), "offer");
  // An assertion, because the checks below index sections 0 to 2 and would read past the end of a
  // shorter list.
  ASSERT_EQ(offer.media().size(), 3u);
  EXPECT_EQ(offer.bundle(), (std::vector<std::string>{"0"}));
  const MediaSection& audio = offer.media()[0];
  EXPECT_EQ(audio.kind, "audio");
  EXPECT_EQ(audio.mid, "0");
  EXPECT_TRUE(audio.rtcpMux);
  EXPECT_EQ(offer.iceUfrag(audio), "uF1x");
  EXPECT_EQ(offer.fingerprintAlgorithm(audio), "sha-256");
  // The value comes back without the algorithm word, which has its own getter.
  EXPECT_EQ(offer.fingerprint(audio), kFingerprint);
  EXPECT_EQ(offer.setup(audio), "actpass");
  ASSERT_NE(audio.codecNamed("opus"), nullptr);
  EXPECT_EQ(audio.codecNamed("opus")->payloadType, 111);
  EXPECT_EQ(audio.codecNamed("opus")->channels, 2);
  EXPECT_EQ(audio.codecNamed("opus")->fmtp, "minptime=10;useinbandfec=1");
  // The offer has two a=ssrc lines for this number, cname and msid, and they must give one entry.
  EXPECT_EQ(audio.ssrcs, (std::vector<std::uint32_t>{1738240466u}));
  EXPECT_EQ(offer.media()[1].direction, "recvonly");
  // Feedback keeps the order of the offer, and "nack" and "nack pli" stay separate entries.
  EXPECT_EQ(offer.media()[1].codec(96)->feedback, (std::vector<std::string>{"goog-remb", "nack", "nack pli"}));
  EXPECT_EQ(offer.media()[2].kind, "application");
}

TEST(DescriptionTest, BrokenDescriptionsAreRefused) {
  // The control for the table: this text is accepted further down, so the refusals can't come from
  // a parser that refuses everything.
  const std::string good = ChromiumAudioOffer("u", "p", kFingerprint);
  // The rows put a defect into a short description. In "bad port", for example, 99999 is above the
  // 65535 a port can hold, and in the rtpmap row payload type 96 is missing from a media line that
  // lists just 111.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no version first", "o=- 1 2 IN IP4 0.0.0.0\r\nv=0\r\n"},
      {"line without =", "v=0\r\nhello\r\n"},
      {"short media line", "v=0\r\nm=audio 9\r\n"},
      {"bad port", "v=0\r\nm=audio 99999 UDP/TLS/RTP/SAVPF 111\r\n"},
      {"rtpmap of a payload type not offered", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:96 opus/48000/2\r\n"},
      {"rtpmap without clock rate", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus\r\n"},
      {"fingerprint of one word", "v=0\r\na=fingerprint:sha-256\r\n"},
      {"ssrc not a number", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ssrc:abc cname:x\r\n"},
      {"too long", "v=0\r\n" + std::string(300 * 1024, 'a')},
  };
  for (const Case& c : cases) EXPECT_THROW(Description(c.text, "offer"), std::invalid_argument) << c.name;
  // The text is the good one, so the unknown type word alone must cause the throw.
  EXPECT_THROW(Description(good, "greeting"), std::invalid_argument);
  EXPECT_NO_THROW(Description(good, "offer"));
  // A candidate has to begin with its "candidate:" part; the attributes after it are not enough.
  EXPECT_THROW(Candidate("typ host", "0"), std::invalid_argument);
  // A leading "a=" and the line end are taken off, so a candidate pasted as a whole SDP line reads
  // the same as a bare one.
  EXPECT_EQ(Candidate("a=candidate:1 1 UDP 1 10.0.0.1 5000 typ host\r\n", "0").candidate(),
            "candidate:1 1 UDP 1 10.0.0.1 5000 typ host");
}

TEST(DescriptionTest, AnswersBundleAudioKeepVideoInactiveAndRefuseDataChannels) {
  const Description offer(ChromiumAudioVideoDataOffer("uF1x", "pw", kFingerprint), "offer");
  // The last argument is the SSRC the track sends with; the answer must announce it as
  // a=ssrc:1234.
  auto audio = std::make_shared<Track>("0", offer.media()[0], 1234);
  MediaSection audioAnswer = offer.media()[0];
  // The codecs kept here, in this order, become the formats of the answer's media line: 111 then 0
  // gives "SAVPF 111 0".
  audioAnswer.codecs = {*offer.media()[0].codec(111), *offer.media()[0].codec(0)};
  audioAnswer.extmaps.clear();
  audio->setDescription(audioAnswer);
  auto video = std::make_shared<Track>("1", offer.media()[1], 5678);
  MediaSection videoAnswer = offer.media()[1];
  videoAnswer.codecs = {*offer.media()[1].codec(96)};
  videoAnswer.codecs[0].feedback.clear();
  videoAnswer.extmaps.clear();
  videoAnswer.direction = "inactive";
  video->setDescription(videoAnswer);
  // AnswerSetup turns the offered "actpass" into "passive", so the browser starts the DTLS
  // handshake.
  AnswerIdentity identity{"ours", "our-password-of-22-chars", "AA:BB", AnswerSetup("actpass"), 42,
                          {"candidate:1 1 UDP 2130706431 127.0.0.1 50000 typ host"}};
  // No track is given for mid 2, which is how the data channel section comes to be refused.
  const std::string text = BuildAnswer(offer, identity, {audio, video});
  const Description answer(text, "answer");
  // Reading the answer back with the parser checks that it is valid text. A refused section still
  // takes its place, since an answer matches the offer's media lines by position.
  ASSERT_EQ(answer.media().size(), 3u);
  // The inactive video stays in the bundle, while the refused section is left out.
  EXPECT_EQ(answer.bundle(), (std::vector<std::string>{"0", "1"}));
  EXPECT_NE(text.find("a=ice-lite\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=setup:passive\r\n"), std::string::npos);
  EXPECT_NE(text.find("m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=ssrc:1234 cname:orvex\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=candidate:1 1 UDP 2130706431 127.0.0.1 50000 typ host\r\n"), std::string::npos);
  EXPECT_EQ(answer.media()[0].direction, "sendrecv");
  EXPECT_TRUE(answer.media()[0].rtcpMux);
  EXPECT_EQ(answer.iceUfrag(answer.media()[0]), "ours");
  EXPECT_EQ(answer.media()[1].direction, "inactive");
  EXPECT_EQ(answer.media()[1].codecs.size(), 1u);
  // Port 0 is how SDP refuses a media section.
  EXPECT_EQ(answer.media()[2].port, 0);
  EXPECT_EQ(answer.media()[2].mid, "2");
  // The answer takes the role the offerer did not: an offerer that waits gets an active peer, and
  // one that connects gets a passive peer.
  EXPECT_EQ(AnswerSetup("passive"), "active");
  EXPECT_EQ(AnswerSetup("active"), "passive");
}

// An offer with no codec the engine takes in a section (a browser told to
// offer only G.722) leaves that section's answer without one: it is still a
// media line a browser reads, inactive, with the offered formats.
TEST(DescriptionTest, ASectionLeftWithoutACodecIsAnsweredInactiveWithTheOfferedFormats) {
  const Description offer(ChromiumAudioVideoDataOffer("uF1x", "pw", kFingerprint), "offer");
  std::vector<std::shared_ptr<Track>> tracks;
  // The braced list holds copies of the two sections and lives as long as the loop, so the
  // reference stays valid.
  for (const MediaSection& offered : {offer.media()[0], offer.media()[1]}) {
    auto track = std::make_shared<Track>(offered.mid, offered, 1234);
    MediaSection left = offered;
    // The codecs go but the formats stay, and the answer is built from those offered formats.
    left.codecs.clear();
    left.extmaps.clear();
    track->setDescription(left);
    tracks.push_back(track);
  }
  AnswerIdentity identity{"ours", "our-password-of-22-chars", "AA:BB", AnswerSetup("actpass"), 42,
                          {"candidate:1 1 UDP 2130706431 127.0.0.1 50000 typ host"}};
  const std::string text = BuildAnswer(offer, identity, tracks);
  const Description answer(text, "answer");
  ASSERT_EQ(answer.media().size(), 3u);
  for (std::size_t index = 0; index < 2; ++index) {
    const MediaSection& section = answer.media()[index];
    // Port 9 keeps the section open; 0 would refuse it.
    EXPECT_EQ(section.port, 9) << index;
    EXPECT_EQ(section.direction, "inactive") << index;
    EXPECT_EQ(section.formats, offer.media()[index].formats) << index;
    // The codec entries must be back as well as the payload numbers, although the track's own list
    // was empty.
    EXPECT_EQ(section.codecs.size(), offer.media()[index].codecs.size()) << index;
  }
  // Both tracks were made with SSRC 1234, so one search shows that neither section announces a
  // source.
  EXPECT_EQ(text.find("a=ssrc:1234"), std::string::npos) << text;
  EXPECT_EQ(answer.bundle(), (std::vector<std::string>{"0", "1"}));
}

TEST(IceServerTest, StunUrlsAreReadAndOthersRefused) {
  // A URL without a port gets 3478 for stun and 5349 for stuns. Brackets around an IPv6 address
  // are taken off the host, and the colons inside them don't start a port.
  struct Good {
    const char* url;
    const char* host;
    std::uint16_t port;
    bool secure;
  } good[] = {{"stun:stun.example.org", "stun.example.org", 3478, false},
              {"stun:stun.example.org:19302", "stun.example.org", 19302, false},
              {"stuns:stun.example.org", "stun.example.org", 5349, true},
              {"stun:[2001:db8::1]:5000", "2001:db8::1", 5000, false},
              {"stun:192.0.2.1", "192.0.2.1", 3478, false}};
  for (const Good& g : good) {
    const IceServer server(g.url);
    EXPECT_EQ(server.hostname, g.host) << g.url;
    EXPECT_EQ(server.port, g.port) << g.url;
    EXPECT_EQ(server.secure, g.secure) << g.url;
  }
  // An empty port, as in "stun:host:", is refused rather than read as the default. Port 0, a port
  // above 65535, an open bracket, a space and a query are refused too.
  for (const char* bad : {"turn:relay.example.org", "stun:", "stun:[2001:db8::1", "stun:host:0", "stun:host:99999",
                          "stun:host:", "stun:ho st", "stun:host?transport=udp", "http://host"})
    EXPECT_THROW(IceServer{bad}, std::invalid_argument) << bad;
}

}  // namespace webrtc_description_test
