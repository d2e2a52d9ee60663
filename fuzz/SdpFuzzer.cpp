// Feeds arbitrary text to the session-description reader as an offer, and
// builds the answer the engine would give to whatever it accepts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "webrtc/Description.h"
#include "webrtc/SdpAnswer.h"
#include "webrtc/Track.h"

// Parses the input as an offer, answers it with tracks made from its sections and parses that
// answer back; std::invalid_argument means refused text, while an exception of another type
// escapes as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const orvex::rtc::Description offer(text, "offer");
    std::vector<std::shared_ptr<orvex::rtc::Track>> tracks;
    for (const auto& section : offer.media()) {
      (void)offer.iceUfrag(section);
      (void)offer.fingerprint(section);
      (void)section.codecNamed("opus");
      // An offer with ten sections gives eight tracks, so BuildAnswer also meets sections without
      // a track.
      if (tracks.size() < 8) tracks.push_back(std::make_shared<orvex::rtc::Track>(section.mid, section, 1));
    }
    (void)offer.bundleMid();
    const orvex::rtc::AnswerIdentity identity{"ufrag", "password", "AA:BB", "passive", 1, {"candidate:1 1 UDP 1 127.0.0.1 9 typ host"}};
    const std::string answer = orvex::rtc::BuildAnswer(offer, identity, tracks);
    (void)orvex::rtc::Description(answer, "answer");
  } catch (const std::invalid_argument&) {
  }
  // A separate try, so text refused as an offer still reaches the candidate reader.
  try {
    (void)orvex::rtc::Candidate(text, "0");
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
