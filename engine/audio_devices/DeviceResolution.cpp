/*
 * Matches a configured device reference against a device list and says in words why a match fails.
 * Resolve picks one candidate by id, name or number and hands it to Accept, which checks the
 * channels and fills the result. StillListed later takes such a result and looks for the same
 * device in a newer list.
 */
#include "audio_devices/DeviceResolution.h"

namespace orvex::audio_devices {
namespace {

const char* DirectionWord(Direction direction) { return direction == Direction::kInput ? "input" : "output"; }

const std::string& UniqueIdFor(const DeviceDescriptor& d, Direction direction) {
  return direction == Direction::kInput ? d.inputUniqueId : d.outputUniqueId;
}

uint32_t ChannelsFor(const DeviceDescriptor& d, Direction direction) {
  return direction == Direction::kInput ? d.inputChannels : d.outputChannels;
}

// The name and id are filled in even on a refusal; number, matchedBy and found are set on success
// alone.
Resolution Accept(const DeviceDescriptor& d, Direction direction, uint32_t needed, MatchedBy by) {
  Resolution r;
  r.uniqueId = UniqueIdFor(d, direction);
  r.name = d.name;
  const uint32_t channels = ChannelsFor(d, direction);
  if (channels == 0) {
    r.error = Quoted(d.name) + " has no " + DirectionWord(direction) + " channels";
  } else if (channels < needed) {
    r.error = Quoted(d.name) + " has " + std::to_string(channels) + " " + DirectionWord(direction) +
              " channels, the stream needs " + std::to_string(needed);
  } else {
    r.found = true;
    r.number = d.number;
    r.matchedBy = by;
  }
  return r;
}

}  // namespace

const char* MatchedByText(MatchedBy by) {
  switch (by) {
    case MatchedBy::kUniqueId:
      return "its id";
    case MatchedBy::kName:
      return "its name";
    case MatchedBy::kNumber:
      return "its RtAudio number";
    default:
      return "nothing";
  }
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string Describe(const DeviceRef& ref) {
  if (!ref.name.empty()) return Quoted(ref.name);
  if (!ref.uniqueId.empty()) return "device " + ref.uniqueId;
  if (ref.numberGiven) return "device " + std::to_string(ref.number);
  return "the configured device";
}

Resolution Resolve(const DeviceRef& ref, Direction direction, uint32_t needed,
                   const std::vector<DeviceDescriptor>& devices) {
  if (!ref.uniqueId.empty()) {
    for (const auto& d : devices) {
      // An id match is final: with too few channels it gives an error and does not fall through to
      // the name.
      if (UniqueIdFor(d, direction) == ref.uniqueId) return Accept(d, direction, needed, MatchedBy::kUniqueId);
    }
  }
  if (!ref.name.empty()) {
    const DeviceDescriptor* match = nullptr;
    int count = 0;
    for (const auto& d : devices) {
      // Devices without channels in this direction are passed over, so a microphone and a speaker
      // sharing a name are not counted as duplicates.
      if (d.name == ref.name && ChannelsFor(d, direction) > 0) {
        if (match == nullptr) match = &d;
        ++count;
      }
    }
    if (count == 1) return Accept(*match, direction, needed, MatchedBy::kName);
    if (count > 1) {
      Resolution r;
      r.error = std::to_string(count) + " " + DirectionWord(direction) + " devices are named " + Quoted(ref.name);
      return r;
    }
  }
  if (ref.uniqueId.empty() && ref.numberGiven) {
    const DeviceDescriptor* kept = nullptr;
    for (const auto& d : devices) {
      if (d.number != ref.number) continue;
      // A loopback entry shares its output's number. Seeking input 3, the output-only entry is
      // kept first, then replaced by the loopback entry with input channels. If no entry has any,
      // the first one stays and Accept reports the lack.
      if (kept == nullptr || (ChannelsFor(*kept, direction) == 0 && ChannelsFor(d, direction) > 0)) kept = &d;
    }
    if (kept != nullptr) return Accept(*kept, direction, needed, MatchedBy::kNumber);
  }
  Resolution r;
  r.error = Describe(ref) + " is not connected";
  return r;
}

bool StillListed(const Resolution& found, Direction direction, const std::vector<DeviceDescriptor>& devices) {
  for (const auto& d : devices) {
    if (ChannelsFor(d, direction) == 0) continue;
    // Numbers are not compared, so a device that has moved from 3 to 4 still counts as listed.
    if (found.uniqueId.empty() ? d.name == found.name : UniqueIdFor(d, direction) == found.uniqueId) return true;
  }
  return false;
}

}  // namespace orvex::audio_devices
