/*
 * Gives member rows their identity, wording and order. One table maps an entity type to both its
 * kind and its label, so the two cannot drift apart. The identity decides which channels share a
 * row, and the comparison sorts the finished rows.
 */
#include "panel/LineMembers.h"

#include "common/EntityKey.h"

namespace orvex {

const char* PanelAudioHealthText(PanelAudioHealth health) {
  switch (health) {
    case PanelAudioHealth::ok: return "ok";
    case PanelAudioHealth::connecting: return "connecting";
    default: return "broken";
  }
}

}  // namespace orvex

namespace {

struct KindLabel {
  const char* kind;
  const char* label;
};

KindLabel KindLabelOf(std::uint32_t entityType) {
  switch (entityType) {
    case 5: return {"stream", "Channel"};
    case 6: return {"device", "Input device"};
    case 7: return {"device", "Output device"};
    case 8: return {"stream", "Outbound stream"};
    case 9: return {"stream", "Inbound stream"};
    case 10: return {"file", "Audio file"};
    case 11: return {"tone", "Tone"};
    case 12: return {"other", "Channel"};
    case 13: return {"sip", "SIP call"};
    case 14: return {"user", "Browser user"};
    case 15: return {"stream", "Routed stream"};
    case 16: return {"stream", "Forwarded stream"};
    default: return {"other", "Channel"};
  }
}

}  // namespace

// The channel index is left out, so all channels of an entity give one identity. A browser's
// microphone and listen sessions lead to the same connection id and so to one "w:" row; a session
// not in the directory falls back to the "e:" form.
std::string memberIdentity(AudioChannelKey key, const PeerDirectory& directory) {
  const std::uint32_t type = EntityKeyType(key.key);
  const std::uint32_t session = EntityKeySession(key.key);
  if (type == kEntityTypeWebRtcChannel)
    if (const auto found = directory.sessionConnections.find(session); found != directory.sessionConnections.end())
      return "w:" + std::to_string(found->second);
  return "e:" + std::to_string(type) + ":" + std::to_string(session);
}

const char* MemberKindOf(std::uint32_t entityType) { return KindLabelOf(entityType).kind; }

std::string FallbackMemberName(AudioChannelKey key) {
  return std::string(KindLabelOf(EntityKeyType(key.key)).label) + " " + std::to_string(EntityKeySession(key.key));
}

// A strict ordering, as std::sort needs: equal rows give false both ways. Core ids compare as
// text, so "10" comes before "2".
bool MemberRowBefore(const LineMemberRow& a, const LineMemberRow& b) {
  if (a.you != b.you) return a.you;
  if (a.talking != b.talking) return a.talking;
  if (a.online != b.online) return a.online;
  if (a.name != b.name) return a.name < b.name;
  return a.core < b.core;
}
