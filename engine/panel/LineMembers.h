#pragma once

// The member list of one party line as a panel shows it: its rows, what the
// list needs to know of the browser connections, and the identity that
// lists every member once (all channels of one entity, and the microphone
// and listen stream of one browser, share a row).

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/AudioChannelKey.h"

namespace orvex {

// The health of one connection's browser audio.
enum class PanelAudioHealth : int { broken = 0, connecting = 1, ok = 2 };
const char* PanelAudioHealthText(PanelAudioHealth health);

}  // namespace orvex

struct LineMemberRow {
  std::string name;
  std::string kind;
  std::string userId;
  std::string core;
  std::string audio;
  std::string memberKey;
  double volume = 0.75;
  bool listening = false;
  bool talking = false;
  bool you = false;
  bool online = false;
  bool active = false;
  bool adjustable = false;
};

// The tables a member identity and a browser row need: connection ids by
// session id (a connection's own id and its listen stream's), and display
// names by connection id.
struct PeerDirectory {
  std::unordered_map<std::uint32_t, std::uint32_t> sessionConnections;
  std::unordered_map<std::uint32_t, std::string> connectionNames;
};

struct LineMemberContext {
  std::unordered_map<std::uint32_t, std::uint32_t> sessionConnections;
  std::unordered_map<std::uint32_t, std::string> connectionNames;
  std::unordered_map<std::uint32_t, std::string> connectionUsers;
  std::set<std::string> onlineUsers;
  std::vector<std::string> roleMembers;
  std::string viewerUser;
  std::uint32_t viewerConnection = 0;
  std::function<std::string(AudioChannelKey)> channelName;
};

// "w:<connection>" for a browser's channel found in the directory, else
// "e:<entity type>:<session id>".
std::string memberIdentity(AudioChannelKey key, const PeerDirectory& directory);
// The member kind of a channel's entity type ("stream", "device", ...).
const char* MemberKindOf(std::uint32_t entityType);
// The label, a space and the session id ("Inbound stream 12").
std::string FallbackMemberName(AudioChannelKey key);
// The panel's row order: you, talking, online, name, core.
bool MemberRowBefore(const LineMemberRow& a, const LineMemberRow& b);
