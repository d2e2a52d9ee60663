/*
 * Builds a party line record from an API message or from JSON, writes it back to JSON and checks
 * it against the scheduler's rules. The constructors leave those rules to validate, which stops at
 * the first problem and returns it as text. Limits on the list sizes come before the pairwise
 * checks they keep affordable.
 */
#include "scheduler/EventPartyLine.h"

#include "scheduler.pb.h"
#include "scheduler/EventJson.h"
#include "scheduler/EventPeerStreams.h"

namespace orvex {

namespace {

// Far more than a party line meets, few enough that the checks below, which
// compare every two entries, and the streams and routes they make stay quick
// under the scheduler's lock.
constexpr std::size_t kMaxPeers = 1024;
// At the limit the pairwise check makes 1024 * 1023 / 2 = 523776 comparisons.
constexpr std::size_t kMaxBindings = 1024;

}  // namespace

// Does not set partyLineId, which therefore keeps its default; of the two constructors only the
// JSON one fills it in.
EventPartyLine::EventPartyLine(const audio_worker::EventPartyLine& message)
    : partyLineKey(message.party_line_key()),
      label(message.label()),
      page(message.page()),
      categories(message.categories().begin(), message.categories().end()),
      format(message.format()),
      roleIds(message.role_ids().begin(), message.role_ids().end()),
      hidden(message.hidden()) {
  for (const auto& peer : message.peers()) peers.emplace_back(peer);
  for (const auto& binding : message.resources()) resources.emplace_back(binding);
}

EventPartyLine::EventPartyLine(const nlohmann::json& value)
    : partyLineKey(eventjson::readString(value, "partyLineKey")),
      label(eventjson::readString(value, "label")),
      page(eventjson::readString(value, "page")),
      categories(eventjson::readStringList(value, "categories")),
      peers(eventjson::readRecords<EventPeerLink>(value, "peers")),
      resources(eventjson::readRecords<EventResourceBinding>(value, "resources")),
      roleIds(eventjson::readUnsignedList(value, "roleIds")),
      hidden(eventjson::readBool(value, "hidden", false)),
      partyLineId(eventjson::readInteger<std::uint32_t>(value, "partyLineId", 0)) {
  // A format that is absent or not an object leaves the default one in place, and validate then
  // judges that.
  if (const nlohmann::json* stored = eventjson::member(value, "format"); stored != nullptr && stored->is_object())
    format = EventStreamFormat(*stored);
}

// Its own messages start with a verb, such as "binds" or "names", so that the caller can put the
// subject in front.
std::expected<void, std::string> EventPartyLine::validateResources(const std::vector<EventResourceBinding>& bindings) {
  if (bindings.size() > kMaxBindings)
    return std::unexpected("binds more than " + std::to_string(kMaxBindings) + " resources");
  for (const auto& binding : bindings)
    if (auto valid = binding.validate(); !valid) return valid;
  // Each pair is compared once, whatever its kinds or directions. One channel bound inbound by one
  // entry and outbound by another is rejected too; a single binding has to carry both directions.
  // EventMaterializer::attachResources relies on this when it reads the membership only once.
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    for (std::size_t j = i + 1; j < bindings.size(); ++j) {
      if (bindings[i].resourceKey == bindings[j].resourceKey)
        return std::unexpected("names resource '" + bindings[i].resourceKey + "' twice");
      if (bindings[i].channel == bindings[j].channel)
        return std::unexpected("binds resources '" + bindings[i].resourceKey + "' and '" + bindings[j].resourceKey +
                               "' to the same channel");
    }
  }
  return {};
}

std::expected<void, std::string> EventPartyLine::validate(const std::optional<SchedulerPortRange>& range) const {
  // Comes first because every later message quotes the key to say which line is meant.
  if (partyLineKey.empty()) return std::unexpected("party line has no party_line_key");
  const std::string line = "party line '" + partyLineKey + "'";
  if (auto valid = format.validate(); !valid) return std::unexpected(line + ": " + valid.error());
  if (peers.size() > kMaxPeers) return std::unexpected(line + " carries more than " + std::to_string(kMaxPeers) + " peers");
  for (const auto& peer : peers) {
    if (auto valid = peer.validate(range); !valid) return std::unexpected(line + ": " + valid.error());
    // Receives the line as well as the peer, so it can judge the two together, after the peer has
    // passed its own check. An empty text means no problem.
    if (const std::string problem = EventPeerStreams::Problem(*this, peer); !problem.empty())
      return std::unexpected(line + ": peer '" + peer.peerKey + "' " + problem);
  }
  // Only the combination of source address and listen port must differ: two peers may both use
  // port 5004 if they send from different addresses. EventMaterializer stops an inbound stream by
  // exactly this pair, so peers sharing it could not be told apart. Peers of other party lines are
  // not compared here.
  for (std::size_t i = 0; i < peers.size(); ++i) {
    for (std::size_t j = i + 1; j < peers.size(); ++j) {
      if (peers[i].peerKey == peers[j].peerKey)
        return std::unexpected(line + " names peer '" + peers[i].peerKey + "' twice");
      if (peers[i].listenPort == peers[j].listenPort && peers[i].expectSourceIpAddress == peers[j].expectSourceIpAddress)
        return std::unexpected(line + ": peers '" + peers[i].peerKey + "' and '" + peers[j].peerKey +
                               "' share a source address and listen port");
    }
  }
  if (auto valid = validateResources(resources); !valid) return std::unexpected(line + ": " + valid.error());
  for (const std::uint32_t role : roleIds)
    if (role == 0) return std::unexpected(line + " names role id 0");
  return {};
}

// The key names must stay equal to those the JSON constructor reads, or a stored value is lost on
// reload. Writing partyLineId lets a reloaded record refer to the same engine line.
nlohmann::json EventPartyLine::toJson() const {
  return {{"partyLineKey", partyLineKey},
          {"label", label},
          {"page", page},
          {"categories", categories},
          {"format", format.toJson()},
          {"peers", eventjson::writeRecords(peers)},
          {"resources", eventjson::writeRecords(resources)},
          {"roleIds", roleIds},
          {"hidden", hidden},
          {"partyLineId", partyLineId}};
}

}  // namespace orvex
