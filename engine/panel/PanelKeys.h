#pragma once

// A browser connection's key panel and the run-time state of its keys: the
// immutable key set built from the user's role (or from the visible party
// lines), its pages, keys and resolved targets with the two rendered
// "orvex.keys" texts; per key the routes its presses made.

#include <cstdint>
#include <string>
#include <vector>

#include "common/AudioChannelKey.h"
#include "common/EntityKey.h"
#include "web_users/PanelRmk.h"

// An audio channel as a key target names it (an audio_worker::AudioChannel's
// entity type, session id, index, core id and label).
struct KeyChannel {
  std::int32_t entityType = 0;
  std::uint32_t sessionId = 0;
  std::int32_t channelIndex = 0;
  std::int32_t coreId = 0;
  std::string label;
};

struct PanelKeyTarget {
  enum class Kind : std::uint32_t { partyLine = 0, user = 1, channel = 2 };
  Kind kind = Kind::partyLine;
  std::uint32_t partyLineId = 0;
  std::string userId;
  KeyChannel channel;
  // Party line id; user id; "<entity type>:<session>:<index>@<core id>".
  std::string id;
  std::string label;
  bool global = false;
  bool shared = false;
};

struct PanelPage {
  std::uint32_t id = 0;
  std::string name;
  std::uint32_t position = 0;
};

struct PanelKeyDef {
  std::uint32_t id = 0;
  std::string label;
  std::uint32_t pageId = 0;
  std::uint32_t position = 0;
  std::vector<std::string> tags;
  bool allowCallSignal = false;
  std::int32_t priority = 2;       // 1 low .. 4 critical
  std::int32_t textMessaging = 0;  // 0 off, 1 send, 2 receive, 3 both
  std::vector<PanelKeyTarget> talk;
  std::vector<PanelKeyTarget> listen;
  bool rmk = false;
  std::vector<PanelKeyTarget> rmkTargets;
};

// Immutable once built; connections hold it as a shared pointer to const and
// replace it whole.
struct PanelKeySet {
  std::uint32_t roleId = 0;
  std::string roleName;
  bool roleGlobal = false;
  std::vector<PanelPage> pages;
  std::vector<PanelKeyDef> keys;
  // With remote-mic-kill keys and settings, and without them.
  std::string keysFrame;
  std::string plainKeysFrame;
  // The role defines its own keys (false for a set made from the party lines).
  bool roleKeys = false;
  PanelRmk rmk;

  // The first key with the id, or null.
  const PanelKeyDef* find(std::uint32_t keyId) const;
  // True without role keys; else only when a key talks to the line.
  bool canTalkOnPartyLine(std::uint32_t partyLineId) const;
  // Some key talks or listens to the line.
  bool reachesPartyLine(std::uint32_t partyLineId) const;
};

// One route a key press made.
struct KeyRoute {
  enum class Kind : std::uint32_t { PartyLineTalk = 0, PartyLineListen = 1, Crosspoint = 2 };
  Kind kind = Kind::PartyLineTalk;
  std::uint32_t partyLineId = 0;
  // Party line: the member channel; crosspoint: the source.
  AudioChannelKey channel{};
  AudioChannelKey sink{};
  // Party line: the connection's other side, kept apart from this member.
  EntityKey paired = 0;
  // A crosspoint made for a user target: the other connection.
  std::uint32_t peerConnection = 0;
  std::int32_t levelDb = 0;
};

// The run-time state of one panel key of a connection.
struct KeyRuntime {
  bool talking = false;
  bool listening = false;
  bool talkLatched = false;
  bool listenLatched = false;
  double volume = 1.0;
  std::vector<KeyRoute> talkRoutes;
  std::vector<KeyRoute> listenRoutes;
};

// What a press, release or volume change did: the error sent (empty on
// success) and the other connections sent an "orvex.key_sync".
struct KeyOutcome {
  std::string error;
  std::vector<std::uint32_t> synced;
};
