/*
 * Builds SDP offers by joining fixed lines with the caller's ICE credentials and certificate
 * fingerprint, so a test can offer a matching fingerprint or a wrong one. The audio offer is a
 * complete description, and the larger one takes that text and appends a video and an application
 * section. The arguments go in as given, without a check. Tests compare against literals in this
 * text, such as payload type 111, SSRC 1738240466 and mids 0 to 2, so an edit here can change what
 * they must expect.
 */
#pragma once

// Offers as Chromium writes them (audio only; audio with video and a data
// channel), with the ICE credentials and fingerprint left for each test.

#include <string>

namespace webrtc_test {

// The default "actpass" leaves the DTLS role to the answerer; "active" or "passive" fixes the
// offerer's role instead.
inline std::string ChromiumAudioOffer(const std::string& ufrag, const std::string& pwd, const std::string& fingerprint,
                                      const std::string& setup = "actpass") {
  // The credentials, fingerprint and setup stand in the audio section, not at session level, so a
  // reader has to find them through the section.
  return "v=0\r\n"
         "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=group:BUNDLE 0\r\n"
         "a=extmap-allow-mixed\r\n"
         "a=msid-semantic: WMS 3fPzI8v1u3\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=rtcp:9 IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:" + ufrag + "\r\n"
         "a=ice-pwd:" + pwd + "\r\n"
         "a=ice-options:trickle\r\n"
         "a=fingerprint:sha-256 " + fingerprint + "\r\n"
         "a=setup:" + setup + "\r\n"
         "a=mid:0\r\n"
         "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
         "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
         "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
         "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
         "a=sendrecv\r\n"
         "a=msid:3fPzI8v1u3 7a1b2c3d-0000-4000-8000-000000000001\r\n"
         "a=rtcp-mux\r\n"
         "a=rtpmap:111 opus/48000/2\r\n"
         "a=rtcp-fb:111 transport-cc\r\n"
         "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
         "a=rtpmap:63 red/48000/2\r\n"
         "a=fmtp:63 111/111\r\n"
         "a=rtpmap:9 G722/8000\r\n"
         "a=rtpmap:0 PCMU/8000\r\n"
         "a=rtpmap:8 PCMA/8000\r\n"
         "a=rtpmap:13 CN/8000\r\n"
         "a=rtpmap:110 telephone-event/48000\r\n"
         "a=rtpmap:126 telephone-event/8000\r\n"
         "a=ssrc:1738240466 cname:Zk3bQx0kq4g9Rr7p\r\n"
         "a=ssrc:1738240466 msid:3fPzI8v1u3 7a1b2c3d-0000-4000-8000-000000000001\r\n";
}

// The BUNDLE line comes from the audio offer and names mid 0 alone; ReadsChromiumOffers expects
// exactly that group.
inline std::string ChromiumAudioVideoDataOffer(const std::string& ufrag, const std::string& pwd,
                                               const std::string& fingerprint) {
  // Appending works because a media section runs until the next m= line, so the audio text must
  // end with a complete line.
  return ChromiumAudioOffer(ufrag, pwd, fingerprint) +
         "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=rtcp:9 IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:" + ufrag + "\r\n"
         "a=ice-pwd:" + pwd + "\r\n"
         "a=ice-options:trickle\r\n"
         "a=fingerprint:sha-256 " + fingerprint + "\r\n"
         "a=setup:actpass\r\n"
         "a=mid:1\r\n"
         "a=extmap:14 urn:ietf:params:rtp-hdrext:toffset\r\n"
         "a=recvonly\r\n"
         "a=rtcp-mux\r\n"
         "a=rtcp-rsize\r\n"
         "a=rtpmap:96 VP8/90000\r\n"
         "a=rtcp-fb:96 goog-remb\r\n"
         "a=rtcp-fb:96 nack\r\n"
         "a=rtcp-fb:96 nack pli\r\n"
         "a=rtpmap:97 rtx/90000\r\n"
         "a=fmtp:97 apt=96\r\n"
         "a=rtpmap:102 H264/90000\r\n"
         "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
         "a=rtpmap:103 rtx/90000\r\n"
         "a=fmtp:103 apt=102\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:" + ufrag + "\r\n"
         "a=ice-pwd:" + pwd + "\r\n"
         "a=fingerprint:sha-256 " + fingerprint + "\r\n"
         "a=setup:actpass\r\n"
         "a=mid:2\r\n"
         "a=sctp-port:5000\r\n"
         "a=max-message-size:262144\r\n";
}

}  // namespace webrtc_test
