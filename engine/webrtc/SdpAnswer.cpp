/*
 * Turns a parsed offer and the tracks matched to it into the text of an SDP answer. A first pass
 * pairs each offered section with a track by mid and gathers the mids for the BUNDLE line, which
 * has to be written before the sections it names. A second pass walks the offer again in the same
 * order and writes either a refusal or a full section built from the track's description. The
 * answer must keep the offer's section order, since the two are matched by position.
 */
#include "webrtc/SdpAnswer.h"

#include <sstream>

#include "webrtc/Track.h"

namespace orvex::rtc {

std::string AnswerSetup(const std::string& offeredSetup) { return offeredSetup == "passive" ? "active" : "passive"; }

std::string BuildAnswer(const Description& offer, const AnswerIdentity& identity,
                        const std::vector<std::shared_ptr<Track>>& tracks) {
  std::vector<std::string> bundled;
  // Runs parallel to offer.media(), with null for a section that has no track, so the second pass
  // can look tracks up by index. If several tracks share a mid, the last one wins.
  std::vector<const Track*> trackOf;
  for (const MediaSection& section : offer.media()) {
    const Track* found = nullptr;
    for (const auto& track : tracks)
      if (track->mid() == section.mid) found = track.get();
    trackOf.push_back(found);
    if (found && !section.stopped()) bundled.push_back(section.mid);
  }
  std::ostringstream out;
  out << "v=0\r\n"
      << "o=- " << identity.sessionId << " 2 IN IP4 127.0.0.1\r\n"
      << "s=-\r\n"
      << "t=0 0\r\n";
  if (!bundled.empty()) {
    out << "a=group:BUNDLE";
    for (const std::string& mid : bundled) out << ' ' << mid;
    out << "\r\n";
  }
  out << "a=msid-semantic: WMS *\r\n"
      << "a=ice-lite\r\n";
  bool first = true;
  for (std::size_t index = 0; index < offer.media().size(); ++index) {
    const MediaSection& offered = offer.media()[index];
    const Track* track = trackOf[index];
    if (!track || offered.stopped()) {
      // Port 0 refuses the section, yet its media line stays so that later sections keep their
      // position. The format list may not be empty, hence the lone 0 when the offer gave none.
      out << "m=" << offered.kind << " 0 " << offered.protocol;
      if (offered.formats.empty()) {
        out << " 0";
      } else {
        for (const std::string& format : offered.formats) out << ' ' << format;
      }
      out << "\r\nc=IN IP4 0.0.0.0\r\n";
      if (!offered.mid.empty()) out << "a=mid:" << offered.mid << "\r\n";
      out << "a=inactive\r\n";
      continue;
    }
    // A copy taken under the track's lock, so the edits below change this answer and not the
    // track.
    MediaSection answer = track->description();
    // A section left with no codec of its own (the offer had none the engine
    // takes) is answered inactive with the offered formats: a media line
    // needs at least one, and a browser refuses the whole answer, its other
    // sections too, for one without.
    const bool codecless = answer.codecs.empty();
    if (codecless) {
      answer.direction = "inactive";
      answer.codecs = offered.codecs;
      for (Codec& codec : answer.codecs) codec.feedback.clear();
    }
    out << "m=" << offered.kind << " 9 " << offered.protocol;
    if (!codecless) {
      for (const Codec& codec : answer.codecs) out << ' ' << codec.payloadType;
    } else if (offered.formats.empty()) {
      out << " 0";
    } else {
      for (const std::string& format : offered.formats) out << ' ' << format;
    }
    out << "\r\n"
        << "c=IN IP4 0.0.0.0\r\n"
        << "a=rtcp:9 IN IP4 0.0.0.0\r\n"
        << "a=ice-ufrag:" << identity.iceUfrag << "\r\n"
        << "a=ice-pwd:" << identity.icePwd << "\r\n"
        << "a=fingerprint:sha-256 " << identity.fingerprint << "\r\n"
        << "a=setup:" << identity.setup << "\r\n"
        << "a=mid:" << offered.mid << "\r\n";
    for (const std::string& extmap : answer.extmaps) out << "a=extmap:" << extmap << "\r\n";
    out << "a=" << answer.direction << "\r\n";
    const bool sends = answer.direction == "sendrecv" || answer.direction == "sendonly";
    if (sends) {
      // Without an msid one is made from kind and source: video with ssrc 1234 gives "orvex
      // video1234".
      if (answer.msid.empty()) out << "a=msid:orvex " << offered.kind << track->ssrc() << "\r\n";
      else out << "a=msid:" << answer.msid << "\r\n";
    }
    out << "a=rtcp-mux\r\n";
    for (const Codec& codec : answer.codecs) {
      out << "a=rtpmap:" << codec.payloadType << ' ' << codec.name << '/' << codec.clockRate;
      if (codec.channels > 1) out << '/' << codec.channels;
      out << "\r\n";
      for (const std::string& feedback : codec.feedback)
        out << "a=rtcp-fb:" << codec.payloadType << ' ' << feedback << "\r\n";
      if (!codec.fmtp.empty()) out << "a=fmtp:" << codec.payloadType << ' ' << codec.fmtp << "\r\n";
    }
    if (answer.ptime != 0) out << "a=ptime:" << answer.ptime << "\r\n";
    if (sends) {
      out << "a=ssrc:" << track->ssrc() << " cname:" << (answer.cname.empty() ? "orvex" : answer.cname) << "\r\n";
      if (!answer.msid.empty()) out << "a=ssrc:" << track->ssrc() << " msid:" << answer.msid << "\r\n";
    }
    // Candidates go only into the first accepted section, because the bundled sections share its
    // transport.
    if (first) {
      for (const std::string& candidate : identity.candidates) out << "a=" << candidate << "\r\n";
      out << "a=end-of-candidates\r\n";
      first = false;
    }
  }
  return out.str();
}

}  // namespace orvex::rtc
