#pragma once

// The engine's answer to a browser's offer: ICE-lite, one ICE and DTLS
// identity for the whole BUNDLE group, rtcp-mux, the answer sections the
// tracks carry (their codecs, feedback, direction and, for a section the
// engine sends on, its source with the section's msid), and every other
// section (data channels) refused.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "webrtc/Description.h"

namespace orvex::rtc {

class Track;

struct AnswerIdentity {
  std::string iceUfrag, icePwd;
  std::string fingerprint;  // sha-256
  std::string setup;        // "passive" or "active"
  std::uint64_t sessionId = 0;
  std::vector<std::string> candidates;  // "candidate:..." lines
};

// tracks: one per offered section the engine takes (matched by mid);
// sections without a track are refused with port 0.
std::string BuildAnswer(const Description& offer, const AnswerIdentity& identity,
                        const std::vector<std::shared_ptr<Track>>& tracks);

// The DTLS role this side takes for an offer's "a=setup" ("active" in the
// offer makes this side passive; "passive" makes it active; "actpass" or
// nothing: passive).
std::string AnswerSetup(const std::string& offeredSetup);

}  // namespace orvex::rtc
