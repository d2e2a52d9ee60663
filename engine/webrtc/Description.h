#pragma once

// A session description (RFC 8866) as WebRTC offers and answers carry it:
// the session's and each media section's ICE credentials, DTLS fingerprint
// and role, BUNDLE group, codecs, feedback, header extensions, direction and
// sources. Reading is strict about structure (every line "x=value", media
// lines well-formed, bounded sizes) and lenient about attributes it does
// not use. Throws std::invalid_argument for a description it cannot read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvex::rtc {

struct Codec {
  int payloadType = -1;
  std::string name;  // as written, e.g. "opus"
  int clockRate = 0;
  int channels = 1;
  std::string fmtp;
  std::vector<std::string> feedback;  // "nack", "nack pli", "transport-cc", ...
};

struct MediaSection {
  std::string kind;  // "audio", "video", "application", ...
  std::uint16_t port = 0;
  std::string protocol;
  std::vector<std::string> formats;
  std::string mid;
  std::string direction = "sendrecv";
  std::vector<Codec> codecs;  // in the order of the media line
  std::vector<std::string> extmaps;  // "id uri" as written
  std::string iceUfrag, icePwd;
  std::string fingerprintAlgorithm, fingerprint;
  std::string setup;
  std::vector<std::uint32_t> ssrcs;
  std::string msid;
  bool rtcpMux = false;
  std::uint32_t ptime = 0;  // packet time in ms, 0 when not given
  std::string cname;        // the answer's CNAME for the engine's source (empty: "orvex")
  bool stopped() const { return port == 0; }
  const Codec* codec(int payloadType) const;
  // The first codec of the media line with this name (case-insensitive).
  const Codec* codecNamed(const std::string& name) const;
};

class Description {
 public:
  enum class Type { Unspec, Offer, Answer, Pranswer, Rollback };

  Description() = default;
  // type as the signalling names it: "offer", "answer", "pranswer", "rollback", "unspec".
  Description(const std::string& sdp, const std::string& type);
  Description(const std::string& sdp, Type type);

  Type type() const { return type_; }
  std::string typeString() const;
  static std::string TypeName(Type type);
  const std::string& text() const { return text_; }
  operator std::string() const { return text_; }

  const std::vector<MediaSection>& media() const { return media_; }
  const std::vector<std::string>& bundle() const { return bundle_; }
  // The first media id of the BUNDLE group, else of the first section, else "0".
  std::string bundleMid() const;
  // A media section's own value, else the session's.
  std::string iceUfrag(const MediaSection& section) const;
  std::string icePwd(const MediaSection& section) const;
  std::string fingerprintAlgorithm(const MediaSection& section) const;
  std::string fingerprint(const MediaSection& section) const;
  std::string setup(const MediaSection& section) const;
  std::vector<std::string> candidates() const { return candidates_; }

 private:
  void parse();
  std::string text_;
  Type type_ = Type::Unspec;
  std::vector<MediaSection> media_;
  std::vector<std::string> bundle_;
  std::vector<std::string> candidates_;
  std::string iceUfrag_, icePwd_, fingerprintAlgorithm_, fingerprint_, setup_;
};

// One ICE candidate line ("candidate:..." with or without "a=") and its media id.
class Candidate {
 public:
  Candidate(std::string candidate, std::string mid);
  const std::string& candidate() const { return candidate_; }
  const std::string& mid() const { return mid_; }
  operator std::string() const { return "a=" + candidate_; }

 private:
  std::string candidate_;
  std::string mid_;
};

}  // namespace orvex::rtc
