// Call signals, talk kill, remote mic kill and key refresh of browser
// panels, with fake websockets on the key suites' panel service: who may
// kill whom and what each scope takes, the "orvex.rmk" message and its rate,
// RMK keys, results summed with a fake fan-out to other cores, deliveries
// from them, the crosspoint unlatch, calls and their reviews, the key
// refresh after role edits and the clean-up of a closing browser.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "partylines/KeyStateStore.h"
#include "panel/PanelKeysFixture.h"
#include "web_users/PanelRmk.h"
#include "web_users/WebUserServiceFactory.h"
#include "config/PartyLineConfig.h"
#include "support/WaitUntil.h"
#include <google/protobuf/util/json_util.h>
#include "web_user.pb.h"

namespace web_panel_rmk_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Panel = orvex::testing::FakePanel;
using Frames = std::vector<std::string>;
using Kind = RmkScope::Kind;

// Fields left out stay empty, so a row can also build an incomplete scope on purpose, such as a
// line scope without lines or a user scope with an empty name, to see how the rules treat it.
RmkScope Scope(Kind kind, std::vector<std::uint32_t> lines = {}, std::string user = {}) {
  RmkScope scope;
  scope.kind = kind;
  scope.lines = std::move(lines);
  scope.user = std::move(user);
  return scope;
}

// The frames of one type among those sent.
std::vector<Json> OfType(const Frames& frames, const std::string& type) {
  // Keeps the order of sending, so index 0 is the first frame of that type. A frame without a type
  // is skipped, while text that is not JSON makes the parse throw and so fails the test.
  std::vector<Json> out;
  for (const std::string& text : frames)
    if (const Json frame = Json::parse(text); frame.value("type", "") == type) out.push_back(frame);
  return out;
}

TEST(RmkRulesTest, WhoMayKillWhom) {
  // The first member is the permission number, then come the lines and the users it covers: 1
  // covers anyone, 2 the listed lines, 3 the listed users and 0 nobody. The number 9 has no
  // meaning here and has to end up refused just as 0 is.
  const PanelRmk everyone{1, {}, {}}, lines{2, {5, 7}, {}}, users{3, {}, {"bob"}}, off{0, {}, {}}, odd{9, {}, {}};
  const std::string ok, onlyLines = "Your role can only turn off microphones on its party lines",
                        notLine = "Your role can't turn off microphones on this party line",
                        onlyUsers = "Your role can only turn off the microphones of its users",
                        notUser = "Your role can't turn off this user's microphone",
                        none = "Your role can't turn off other people's microphones";
  const struct {
    PanelRmk rights;
    RmkScope scope;
    std::string refusal;
  } rows[] = {
      {everyone, Scope(Kind::all), ok},
      {everyone, Scope(Kind::userLine, {9}, "zed"), ok},
      {lines, Scope(Kind::all), onlyLines},
      {lines, Scope(Kind::user, {}, "bob"), onlyLines},
      {lines, Scope(Kind::line, {5}), ok},
      {lines, Scope(Kind::line, {5, 7}), ok},
      {lines, Scope(Kind::line, {5, 6}), notLine},
      {lines, Scope(Kind::line, {}), notLine},
      {lines, Scope(Kind::userLine, {7}, "anyone"), ok},
      {lines, Scope(Kind::userLine, {6}, "bob"), notLine},
      {users, Scope(Kind::all), onlyUsers},
      {users, Scope(Kind::line, {5}), onlyUsers},
      {users, Scope(Kind::user, {}, "bob"), ok},
      {users, Scope(Kind::userLine, {99}, "bob"), ok},
      {users, Scope(Kind::user, {}, "cat"), notUser},
      {users, Scope(Kind::user, {}, ""), notUser},
      {off, Scope(Kind::all), none},
      {off, Scope(Kind::user, {}, "bob"), none},
      {odd, Scope(Kind::line, {5}), none},
  };
  // An allowed scope gives an empty text, so one comparison covers both permission and the exact
  // wording of a refusal. The permission number and scope name are printed to tell the rows apart
  // when one fails.
  for (const auto& row : rows)
    EXPECT_EQ(rmkRefusal(row.rights, row.scope), row.refusal)
        << row.rights.permission << " " << rmkScopeName(row.scope.kind);
  // An unknown permission is also shown to the browser as "off", which agrees with the refusal
  // above.
  EXPECT_EQ(rmkJson(odd).at("permission"), "off");
}

TEST(RmkRulesTest, ScopesFromTheApiAndTheirNames) {
  const struct {
    audio_worker::RmkScopeKind kind;
    std::uint32_t line;
    std::string user;
    std::optional<Kind> scope;
    std::string error;
  } rows[] = {
      {audio_worker::RMK_SCOPE_KIND_ALL, 0, "", Kind::all, ""},
      {audio_worker::RMK_SCOPE_KIND_PARTY_LINE, 4, "", Kind::line, ""},
      {audio_worker::RMK_SCOPE_KIND_PARTY_LINE, 0, "bob", std::nullopt, "a party line is required"},
      {audio_worker::RMK_SCOPE_KIND_USER, 0, "bob", Kind::user, ""},
      {audio_worker::RMK_SCOPE_KIND_USER, 4, "", std::nullopt, "a user is required"},
      {audio_worker::RMK_SCOPE_KIND_USER_ON_PARTY_LINE, 4, "bob", Kind::userLine, ""},
      {audio_worker::RMK_SCOPE_KIND_USER_ON_PARTY_LINE, 0, "", std::nullopt, "a party line is required"},
      {audio_worker::RMK_SCOPE_KIND_USER_ON_PARTY_LINE, 4, "", std::nullopt, "a user is required"},
      {audio_worker::RMK_SCOPE_KIND_UNKNOWN, 4, "bob", std::nullopt, "a scope is required"},
      {static_cast<audio_worker::RmkScopeKind>(17), 4, "bob", std::nullopt, "a scope is required"},
  };
  for (const auto& row : rows) {
    // A fresh string per row, so that a conversion that succeeds is also shown to leave the error
    // text empty.
    std::string error;
    const auto scope = rmkScopeOf(row.kind, row.line, row.user, &error);
    ASSERT_EQ(scope.has_value(), row.scope.has_value()) << row.kind;
    EXPECT_EQ(error, row.error) << row.kind;
    // The checks below read the scope, which a refused row does not have.
    if (!scope) continue;
    EXPECT_EQ(scope->kind, *row.scope);
    EXPECT_EQ(scope->lines, row.line != 0 && scope->lineScoped() ? std::vector<std::uint32_t>{row.line}
                                                                 : std::vector<std::uint32_t>{});
    EXPECT_EQ(scope->user, scope->userScoped() ? row.user : "");
    // The kind must map back to the API value it came from, since the same mapping fills requests
    // to other cores.
    EXPECT_EQ(rmkScopeKind(scope->kind), row.kind);
  }
  // The number 8 is outside the enum. Both its name and its API value fall back to "all", so the
  // two mappings agree on a kind they don't know.
  const std::pair<Kind, std::string> names[] = {
      {Kind::all, "all"}, {Kind::line, "line"}, {Kind::user, "user"}, {Kind::userLine, "user_line"},
      {static_cast<Kind>(8), "all"}};
  for (const auto& [kind, name] : names) EXPECT_EQ(rmkScopeName(kind), name);
  EXPECT_EQ(rmkScopeKind(static_cast<Kind>(8)), audio_worker::RMK_SCOPE_KIND_ALL);
}

TEST(RmkRulesTest, KilledFramesNameTheLinesOfTheScope) {
  // An origin is a user id, a name and a core id. The panel origin has no name, so its frame shows
  // the user id "ann" in byName; the API origin has a name but no user id, and its byUserId stays
  // empty.
  const RmkOrigin panel{"ann", "", 0}, api{"", "Admin", 3};
  EXPECT_EQ(WebAudioService::rmkKilledFrame({4, 2}, panel, Scope(Kind::line, {5}), nullptr).dump(),
            R"({"byName":"ann","byUserId":"ann","keyIds":[4,2],"lineId":5,"lineIds":[5],"scope":"line","status":"success","type":"orvex.rmk_killed"})");
  const std::string routing = "routing";
  // A scope name passed by pointer replaces the name of the kind: the scope is Kind::all, yet the
  // frame says "routing". With a null pointer, as above and below, the kind's own name is used.
  EXPECT_EQ(WebAudioService::rmkKilledFrame({}, api, Scope(Kind::all, {5, 6}), &routing).dump(),
            R"({"byName":"Admin","byUserId":"","keyIds":[],"lineIds":[5,6],"scope":"routing","status":"success","type":"orvex.rmk_killed"})");
  EXPECT_EQ(WebAudioService::rmkKilledFrame({1}, api, Scope(Kind::user, {}, "bob"), nullptr).dump(),
            R"({"byName":"Admin","byUserId":"","keyIds":[1],"scope":"user","status":"success","type":"orvex.rmk_killed"})");
}

TEST(RmkRulesTest, KillsTravelToOtherCoresByTheirSharedLines) {
  const std::map<std::uint32_t, std::string> shared{{3, "uuid-3"}, {4, "uuid-4"}, {6, ""}};
  const RmkOrigin origin{"ann", "ann", 7};
  // For {3, 1, 3, 4} the repeated 3 is sent once and 1 is dropped, which leaves uuid-3 and uuid-4.
  // An empty uuid list and no request are different results: the scopes "all" and "user" are sent
  // without uuids, whereas a line scope whose lines all drop out must not be sent, or it would
  // reach the peers without naming a line.
  const struct {
    RmkScope scope;
    std::optional<std::vector<std::string>> uuids;  // none: no request
  } rows[] = {
      {Scope(Kind::all), std::vector<std::string>{}},
      {Scope(Kind::line, {3, 1, 3, 4}), std::vector<std::string>{"uuid-3", "uuid-4"}},
      {Scope(Kind::line, {1, 6}), std::nullopt},  // lines this core does not share
      {Scope(Kind::user, {}, "bob"), std::vector<std::string>{}},
      {Scope(Kind::user, {}, ""), std::nullopt},
      {Scope(Kind::userLine, {4}, "bob"), std::vector<std::string>{"uuid-4"}},
  };
  for (const auto& row : rows) {
    const auto request = WebAudioService::peerRmkRequest(row.scope, origin, "req", shared);
    ASSERT_EQ(request.has_value(), row.uuids.has_value()) << rmkScopeName(row.scope.kind);
    if (!request) continue;
    EXPECT_EQ(std::vector<std::string>(request->line_uuids().begin(), request->line_uuids().end()), *row.uuids);
    EXPECT_EQ(request->scope(), rmkScopeKind(row.scope.kind));
    EXPECT_EQ(request->web_user_id(), row.scope.user);
    // The origin travels along, including core 7 where the kill began, so that the receiving core
    // can name the person and the request in its own frames and log.
    EXPECT_EQ(std::tuple(request->by_user_id(), request->by_name(), request->by_core_id(), request->request_id()),
              std::tuple(std::string("ann"), std::string("ann"), 7, std::string("req")));
    // The receiving core reads it back onto its own lines (here: the same ids).
    const auto back = WebAudioService::peerRmkScope(*request, [&](const std::string& uuid) {
      std::vector<std::uint32_t> lines;
      for (const auto& [line, text] : shared)
        if (!text.empty() && text == uuid) lines.push_back(line);
      return lines;
    });
    ASSERT_TRUE(back.has_value());
    // Kind and user survive the trip unchanged. The lines are not compared with the row, because
    // unshared and repeated ids were dropped on the way: {3, 1, 3, 4} can come back as 3 and 4 at
    // most.
    EXPECT_EQ(back->kind, row.scope.kind);
    EXPECT_EQ(back->user, row.scope.user);
  }
  audio_worker::DeliverPeerRmkRequest unknown;
  unknown.set_scope(audio_worker::RMK_SCOPE_KIND_PARTY_LINE);
  unknown.add_line_uuids("nobody's");
  EXPECT_FALSE(WebAudioService::peerRmkScope(unknown, [](const std::string&) { return std::vector<std::uint32_t>{}; }));
  unknown.set_scope(audio_worker::RMK_SCOPE_KIND_UNKNOWN);
  EXPECT_FALSE(WebAudioService::peerRmkScope(unknown, [](const std::string&) { return std::vector<std::uint32_t>{1}; }));
}

TEST(CallSignalTest, WhichKeysAnswerACall) {
  const auto line = [](std::uint32_t id) {
    PanelKeyTarget target;
    target.partyLineId = id;
    return target;
  };
  const auto user = [](std::string id) {
    PanelKeyTarget target;
    target.kind = PanelKeyTarget::Kind::user;
    target.userId = std::move(id);
    return target;
  };
  // The arguments are the channel's type, session, index and core, in that order. The rows below
  // vary them one at a time to show which of them must agree for a key to answer.
  const auto channel = [](std::int32_t type, std::uint32_t session, std::int32_t index, std::int32_t core) {
    PanelKeyTarget target;
    target.kind = PanelKeyTarget::Kind::channel;
    target.channel = {type, session, index, core, ""};
    return target;
  };
  const auto keyOf = [](std::uint32_t id, std::vector<PanelKeyTarget> talk, std::vector<PanelKeyTarget> listen) {
    PanelKeyDef key;
    key.id = id;
    key.talk = std::move(talk);
    key.listen = std::move(listen);
    return key;
  };
  // Key 2 listens to ann, who is the caller in each row, so it turns up in every expected list.
  // Key 7 comes first in the set but has no listen targets. The results follow the order of this
  // set, not the order of the caller's talk targets.
  PanelKeySet recipient;
  recipient.keys = {keyOf(7, {line(3)}, {}),  // talks only: never answers
                    keyOf(1, {}, {line(3)}),
                    keyOf(2, {}, {user("ann")}),
                    keyOf(3, {}, {channel(8, 5, 0, 0)}),
                    keyOf(4, {}, {line(4), channel(14, 5, 0, 0)}),
                    keyOf(5, {}, {channel(8, 5, 1, 0)})};
  const struct {
    std::vector<PanelKeyTarget> talk;
    std::vector<std::uint32_t> keys;
    bool direct;
  } rows[] = {
      {{line(3)}, {1, 2}, false},
      {{line(4)}, {2, 4}, false},
      {{user("bob")}, {2}, true},
      {{user("cat")}, {2}, false},
      {{}, {2}, false},  // no talk targets: only keys that listen to the caller
      // Outbound (8), inbound (9) and duplex (19) channels of session 5, index 0 are one channel.
      {{channel(9, 5, 0, 0)}, {2, 3}, false},
      {{channel(19, 5, 0, 0)}, {2, 3}, false},
      {{channel(8, 5, 0, 0)}, {2, 3}, false},
      {{channel(9, 5, 0, 2)}, {2}, false},   // another core
      {{channel(11, 5, 0, 0)}, {2}, false},  // a tone channel is another kind
      {{channel(14, 5, 0, 0)}, {2, 4}, false},
  };
  for (const auto& row : rows) {
    // Starts as the opposite of the expected value, so the row fails if the function leaves the
    // flag unwritten.
    bool direct = !row.direct;
    EXPECT_EQ(WebAudioService::callRecipientKeys(keyOf(9, row.talk, {}), "ann", recipient, "bob", &direct), row.keys);
    EXPECT_EQ(direct, row.direct);
  }
}

// Lines 1 "Alpha", 2 "Bravo", 3 "Charlie" (mesh uuid), 4 "Delta". Roles:
// 1 "Crew": 1 Alpha (talk, listen, calls), 2 Bravo (talk, listen), 3 "Ann"
// (talk to and listen to ann, calls), 4 "Call" (talks to 3, calls), 5
// listens to 3; 2 "Boss" (kills anyone): 1 Alpha (calls), 9 RMK on line 2,
// bob and cat; 3 "Lines" (kills on line 1, automatic keys); 4 "Users" (kills
// bob); 5 "Line kill" (kills on line 2), 9 RMK on line 2 and bob. Users ann
// (2, 1, 3, 4, 5), bob, cat, dan (1).
class WebPanelRmkTest : public orvex::testing::PanelKeysFixture {
 protected:
  void SetUp() override {
    // The key state store is reached through one shared instance and outlives a single test.
    // Without this step, latches stored by an earlier test could be restored into the panels of
    // the next one.
    for (const char* user : {"ann", "bob", "cat", "dan"}) key_states::Store::Instance().ForgetUser(user);
    MakeCore();
    ASSERT_TRUE(lines_->AddPartyLine(PartyLineConfig(1, "Alpha", "", {}), {}));
    ASSERT_TRUE(lines_->AddPartyLine(PartyLineConfig(2, "Bravo", "", {}), {}));
    ASSERT_TRUE(lines_->AddPartyLine(PartyLineConfig(3, "Charlie", "", {}), {}));
    ASSERT_TRUE(lines_->AddPartyLine(PartyLineConfig(4, "Delta", "", {}), {}));
    ASSERT_TRUE(lines_->SetMeshLineUuid(3, "c3c3c3c3-0d5e-4b7e-9a61-2f6c1d0e5b31"));
    WriteRoles(kCrewKeys);
    StartService();
  }
  // Kept as text so that a test can change one detail by search and replace and hand the result to
  // SetCrewRole. Those searches depend on the exact spelling and spacing, so a reformatted entry
  // also needs its search text changed. Key 1 gives no position and comes first in the keys frame;
  // key 4, at position 3, is read there as index 3.
  static constexpr const char* kCrewKeys = R"(
           {"keyId": 1, "label": "Alpha", "allowCallSignal": true, "talkTargets": [{"partyLineId": 1}],
            "listenTargets": [{"partyLineId": 1}]},
           {"keyId": 2, "label": "Bravo", "position": 1, "talkTargets": [{"partyLineId": 2}],
            "listenTargets": [{"partyLineId": 2}]},
           {"keyId": 3, "label": "Ann", "position": 2, "allowCallSignal": true, "talkTargets": [{"webUserId": "ann"}],
            "listenTargets": [{"webUserId": "ann"}]},
           {"keyId": 4, "label": "Call", "position": 3, "allowCallSignal": true, "talkTargets": [{"partyLineId": 3}]},
           {"keyId": 5, "label": "Charlie", "position": 4, "listenTargets": [{"partyLineId": 3}]})";
  void WriteRoles(const std::string& crewKeys) {
    std::ofstream(folder_.file("web_users.json")) << R"({"users": [
      {"userId": "ann", "roleIds": [2, 1, 3, 4, 5], "hasCompletedSetup": true, "passwordHash": "x"},
      {"userId": "bob", "roleIds": [1], "hasCompletedSetup": true, "passwordHash": "x"},
      {"userId": "cat", "roleIds": [1], "hasCompletedSetup": true, "passwordHash": "x"},
      {"userId": "dan", "roleIds": [1], "hasCompletedSetup": true, "passwordHash": "x"}],
      "roles": [)" + CrewRole(crewKeys) + R"(,
        {"roleId": 2, "name": "Boss", "hasKeys": true, "allPartyLines": true,
         "rmk": {"permission": "ROLE_RMK_PERMISSION_EVERYONE"},
         "keys": [
           {"keyId": 1, "label": "Alpha", "allowCallSignal": true, "talkTargets": [{"partyLineId": 1}],
            "listenTargets": [{"partyLineId": 1}]},
           {"keyId": 9, "label": "Kill", "position": 1, "rmk": true,
            "talkTargets": [{"partyLineId": 2}, {"webUserId": "bob"}, {"partyLineId": 2}, {"webUserId": "cat"}]}]},
        {"roleId": 3, "name": "Lines", "allPartyLines": true,
         "rmk": {"permission": "ROLE_RMK_PERMISSION_PARTY_LINES", "partyLineIds": [1]}},
        {"roleId": 4, "name": "Users", "allPartyLines": true,
         "rmk": {"permission": "ROLE_RMK_PERMISSION_USERS", "webUserIds": ["bob"]}},
        {"roleId": 5, "name": "Line kill", "hasKeys": true, "allPartyLines": true,
         "rmk": {"permission": "ROLE_RMK_PERMISSION_PARTY_LINES", "partyLineIds": [2]},
         "keys": [{"keyId": 9, "label": "Kill", "rmk": true,
                   "talkTargets": [{"partyLineId": 2}, {"webUserId": "bob"}]}]}]})";
  }
  // Takes the key objects without their surrounding brackets. The roles file and the API request
  // both build the role here, so replacing it by SetCrewRole changes the keys and leaves its id,
  // name and flags as they were.
  static std::string CrewRole(const std::string& keys) {
    return R"({"roleId": 1, "name": "Crew", "hasKeys": true, "allPartyLines": true, "keys": [)" + keys + "]}";
  }
  // Replaces the crew role as the API does.
  void SetCrewRole(const std::string& keys) {
    audio_worker::SetWebRolesRequest request;
    audio_worker::SetWebRolesResponse response;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(R"({"roles": [)" + CrewRole(keys) + "]}", &request).ok());
    // The reply has an error text of its own beside the gRPC status, so both must be checked
    // before the new role can be relied on.
    ASSERT_TRUE(users_->SetRoles(nullptr, &request, &response).ok());
    ASSERT_EQ(response.error(), "");
  }
  // Announcing the "rmk" feature is what makes RMK keys part of the panel's role; a panel opened
  // without it is told that such a key is not on its role. Asking for the keys matters as well,
  // because a panel that never did so is not rung by calls.
  Panel Keys(const std::string& user, std::uint32_t role, bool audio = true) {
    ClientCapabilities caps;
    caps.features.insert("rmk");
    Panel panel = Open(user, role, audio, caps);
    Say(panel, R"({"type":"orvex.get_keys"})");
    return panel;
  }
  // Asks the party line itself whether this panel's microphone is among its talkers, so a test
  // sees the actual audio membership and not what the key claims.
  bool Talks(const Panel& panel, std::uint32_t line) {
    for (const auto& talker : Members(line).talkers)
      if (talker == panel.mic->channel_key()) return true;
    return false;
  }
  // Runs one key refresh at once with the lines the service has now, so a test decides when role
  // edits take effect.
  void Refresh() { service_->refreshPanelKeys(service_->getPanelPartyLines()); }
  // What a refresh sent, without the note that the user's roles changed.
  static Frames KeyFrames(const Panel& panel) {
    // Taking the frames empties the wire, so a second call returns what was sent since the first.
    Frames frames = panel.wire->take();
    std::erase_if(frames, [](const std::string& text) { return Json::parse(text).at("type") == "orvex.roles_changed"; });
    return frames;
  }
  // Result frames arrive on the thread that completes the kill.
  Json WaitForResult(const Panel& panel, Frames* seen) {
    // Each poll drains the wire into "seen", which keeps other frames for the caller. The first
    // result in "seen" is returned, so a list that still holds an older result must be cleared
    // beforehand or the old one comes back. If nothing arrives in ten seconds the expectation
    // fails and the result stays null.
    Json result;
    EXPECT_TRUE(orvex::testing::WaitUntil(
        [&] {
          for (std::string& text : panel.wire->take()) seen->push_back(std::move(text));
          const auto results = OfType(*seen, "orvex.rmk_result");
          if (results.empty()) return false;
          result = results.front();
          return true;
        },
        10s));
    return result;
  }
};

TEST_F(WebPanelRmkTest, TheRmkMessageIsCheckedAndRated) {
  // Role 2 may kill anyone, so no refusal in the table can come from her rights; what is left is
  // the check of the message itself.
  Panel ann = Keys("ann", 2);
  const std::string hundred(100, 'r');
  // The line id must be a JSON integer from 1 up to what 32 bits hold: 4294967296 is one too large
  // and fails as a field, while 4294967295 is well formed and gets as far as "does not exist".
  // Scope names are case-sensitive. A request id is echoed if it is a string, cut to 64
  // characters, so the hundred come back as 64 and the number 7 is left out. A user id of 513
  // characters is refused like an empty one.
  const struct {
    std::string message;
    std::string reply;
  } rows[] = {
      {R"({"type":"orvex.rmk","scope":"line","lineId":0,"requestId":"a"})",
       R"({"error":"Web message 'orvex.rmk' expected integer field 'lineId'","requestId":"a","status":"error","type":"orvex.rmk_result"})"},
      {R"({"type":"orvex.rmk","scope":"line","lineId":-1})",
       R"({"error":"Web message 'orvex.rmk' expected integer field 'lineId'","status":"error","type":"orvex.rmk_result"})"},
      {R"({"type":"orvex.rmk","scope":"user_line","lineId":4294967296,"userId":"bob"})",
       R"({"error":"Web message 'orvex.rmk' expected integer field 'lineId'","status":"error","type":"orvex.rmk_result"})"},
      {R"({"type":"orvex.rmk","scope":"line","lineId":2.5})",
       R"({"error":"Web message 'orvex.rmk' expected integer field 'lineId'","status":"error","type":"orvex.rmk_result"})"},
      {R"({"type":"orvex.rmk","scope":"line","lineId":"7"})",
       R"({"error":"Web message 'orvex.rmk' expected integer field 'lineId'","status":"error","type":"orvex.rmk_result"})"},
      {R"({"type":"orvex.rmk","scope":"ALL","requestId":7})",
       R"({"error":"Web message 'orvex.rmk' expected field 'scope' of all, line, user or user_line","status":"error","type":"orvex.rmk_result"})"},
      {R"({"type":"orvex.rmk","scope":"user","userId":""})",
       R"({"error":"Web message 'orvex.rmk' expected string field 'userId'","status":"error","type":"orvex.rmk_result"})"},
      {R"({"type":"orvex.rmk","scope":"user","userId":")" + std::string(513, 'u') + R"("})",
       R"({"error":"Web message 'orvex.rmk' expected string field 'userId'","status":"error","type":"orvex.rmk_result"})"},
      {R"({"type":"orvex.rmk","scope":"line","lineId":8})",
       R"({"error":"Party line 8 does not exist on this core","status":"error","type":"orvex.rmk_result"})"},
      {R"({"type":"orvex.rmk","scope":"line","lineId":4294967295,"requestId":")" + hundred + R"("})",
       R"({"error":"Party line 4294967295 does not exist on this core","requestId":")" + hundred.substr(0, 64) +
           R"(","status":"error","type":"orvex.rmk_result"})"},
      {R"({"type":"orvex.rmk","scope":"all","requestId":"z"})",
       R"({"killedKeys":0,"killedUsers":0,"requestId":"z","scope":"all","status":"success","type":"orvex.rmk_result"})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Say(ann, row.message), Frames{row.reply}) << row.message;
    // Moves each row into a rate window of its own. Without it the fourth row would be answered
    // with the rate error instead of its own.
    steady_.advance(1s);
  }
  // Three in a second, the malformed one counted; the fourth waits for the window.
  const std::string good = R"({"type":"orvex.rmk","scope":"all"})";
  EXPECT_EQ(OfType(Say(ann, good), "orvex.rmk_result").at(0).at("status"), "success");
  EXPECT_EQ(OfType(Say(ann, R"({"type":"orvex.rmk"})"), "orvex.rmk_result").at(0).at("status"), "error");
  // Two requests were made at 0 ms and the third follows at 999 ms, which fills the second. One
  // millisecond later the first two are a full second old, so a request passes again; the refused
  // one in between did not lengthen the wait.
  steady_.advance(999ms);
  EXPECT_EQ(OfType(Say(ann, good), "orvex.rmk_result").at(0).at("status"), "success");
  EXPECT_EQ(Say(ann, good),
            Frames{R"({"error":"Too many requests; wait a moment and try again","status":"error","type":"orvex.rmk_result"})"});
  steady_.advance(1ms);
  EXPECT_EQ(OfType(Say(ann, good), "orvex.rmk_result").at(0).at("status"), "success");

  // Rights of the role, with one INFO line; a connection without a sign-in.
  Panel lines = Keys("ann", 3);
  EXPECT_EQ(Say(lines, R"({"type":"orvex.rmk","scope":"line","lineId":2,"requestId":"q"})"),
            Frames{R"({"error":"Your role can't turn off microphones on this party line","requestId":"q","status":"error","type":"orvex.rmk_result"})"});
  EXPECT_TRUE(log_.any("[RMK] 'ann' was refused a line remote mic kill: Your role can't turn off microphones on this party line"));
  // This connection has no user. The message is otherwise valid, so the answer shows that the
  // sign-in is asked for before the kill is considered.
  Panel nobody = Open("", 0);
  EXPECT_EQ(Say(nobody, good),
            Frames{R"({"error":"Not connected; POST /connect first","status":"error","type":"orvex.rmk_result"})"});
}

TEST_F(WebPanelRmkTest, EachScopeTakesItsTalkersAndLeavesListeningAlone) {
  Panel ann = Keys("ann", 2);
  Panel bob = Keys("bob", 1);
  Panel cat = Keys("cat", 1);
  Panel dan = Keys("dan", 1);
  const RmkOrigin byAnn{"ann", "ann", 0}, byApi{"", "Admin", 0};
  const struct {
    RmkScope scope;
    RmkOrigin origin;
    std::uint32_t users, keys;
    bool annTalks, bobTalks, catTalksDirectly, danTalks2;
    // A kill also clears the stored latch. If it stayed, a later restore of bob's keys could open
    // the microphone that was just turned off.
    bool bobLatchStored;
  } rows[] = {
      // ann keeps her own talk; bob's key, cat's direct talk, dan's key on 2.
      {Scope(Kind::all), byAnn, 3, 3, true, false, false, false, false},
      {Scope(Kind::all), byApi, 4, 4, false, false, false, false, false},
      {Scope(Kind::line, {1}), byAnn, 1, 1, true, false, true, true, false},
      {Scope(Kind::line, {2}), byAnn, 2, 2, true, true, false, false, true},
      {Scope(Kind::user, {}, "cat"), byAnn, 1, 1, true, true, false, true, true},
      {Scope(Kind::user, {}, "ann"), byAnn, 1, 1, false, true, true, true, true},
      {Scope(Kind::userLine, {2}, "bob"), byAnn, 0, 0, true, true, true, true, true},
      {Scope(Kind::userLine, {1}, "bob"), byAnn, 1, 1, true, false, true, true, false},
  };
  for (const auto& row : rows) {
    const std::string name = rmkScopeName(row.scope.kind) + " by '" + row.origin.userId + "'";
    // The full starting state is set up again for each row, because the row before ended some of
    // the talks and the rest were released after it.
    Say(ann, R"({"type":"orvex.key_talk","keyId":1,"active":true,"latched":true})");
    Say(bob, R"({"type":"orvex.key_talk","keyId":1,"active":true,"latched":true})");
    Say(bob, R"({"type":"orvex.key_listen","keyId":2,"active":true})");
    Say(cat, R"({"type":"orvex.join_party_line_talk","id":2})");
    Say(dan, R"({"type":"orvex.key_talk","keyId":2,"active":true})");
    // Without this check a row could pass simply because nobody was talking in the first place.
    ASSERT_TRUE(Talks(bob, 1) && Talks(cat, 2) && Talks(dan, 2) && Talks(ann, 1)) << name;
    const RmkResult result = service_->remoteMicKill(row.scope, row.origin);
    EXPECT_EQ(std::pair(result.killedUsers, result.killedKeys), std::pair(row.users, row.keys)) << name;
    EXPECT_EQ(Talks(ann, 1), row.annTalks) << name;
    EXPECT_EQ(Talks(bob, 1), row.bobTalks) << name;
    EXPECT_EQ(Talks(cat, 2), row.catTalksDirectly) << name;
    EXPECT_EQ(Talks(dan, 2), row.danTalks2) << name;
    EXPECT_EQ(key_states::Store::Instance().Stored("bob", 1)[1].talkLatched, row.bobLatchStored) << name;
    EXPECT_TRUE(service_->connection(bob.id)->keyRuntime.at(2).listening) << name;
    // A panel that lost a key gets two things: one killed frame that says which keys went and by
    // whom, and a key state that shows the key as up. Both are looked for without relying on their
    // order.
    const Frames toBob = bob.wire->take();
    if (!row.bobTalks) {
      const auto killed = OfType(toBob, "orvex.rmk_killed");
      ASSERT_EQ(killed.size(), 1u) << name;
      EXPECT_EQ(killed[0].at("keyIds"), Json::array({1})) << name;
      EXPECT_EQ(killed[0].at("byName"), row.origin.name) << name;
      EXPECT_NE(std::find(toBob.begin(), toBob.end(), KeyState(1, false, false, false, false)), toBob.end()) << name;
    }
    if (!row.catTalksDirectly) {
      EXPECT_EQ(OfType(cat.wire->take(), "orvex.leave_party_line_talk").at(0).at("id"), 2) << name;
    }
    // Everyone lets go before the next row.
    for (const Panel* panel : {&ann, &bob, &dan})
      service_->releaseKeys(panel->id, [](std::uint32_t) { return true; }, false);
    Say(cat, R"({"type":"orvex.leave_party_line_talk","id":2})");
    for (const Panel* panel : {&ann, &bob, &cat, &dan}) panel->wire->take();
  }
  // Nothing to take: no frame, no line.
  log_.clear();
  EXPECT_EQ(service_->remoteMicKill(Scope(Kind::all), byApi).killedUsers, 0u);
  EXPECT_FALSE(log_.any("[RMK] "));
  EXPECT_TRUE(bob.wire->take().empty());
}

TEST_F(WebPanelRmkTest, RmkKeysKillEachTargetOnceOrNothing) {
  Panel ann = Keys("ann", 2);
  Panel bob = Keys("bob", 1);
  Panel cat = Keys("cat", 1);
  std::vector<RmkEvent> events;
  std::mutex eventsMutex;
  // One event is expected for each scope of the key, not one for the whole press. The mutex is
  // there because a listener can be called on a thread other than the test's.
  service_->setRmkListener([&](const RmkEvent& event) {
    std::lock_guard hold(eventsMutex);
    events.push_back(event);
  });
  Say(bob, R"({"type":"orvex.key_talk","keyId":1,"active":true})");
  Say(bob, R"({"type":"orvex.key_talk","keyId":2,"active":true})");
  Say(cat, R"({"type":"orvex.key_talk","keyId":2,"active":true})");
  // Line 2 (once, first), then bob, then cat: bob's and cat's keys on 2, bob's
  // other key. Bob, reached by the line and by name, is one user of the two.
  const Frames frames = Say(ann, R"({"type":"orvex.key_talk","keyId":9,"active":true})");
  EXPECT_EQ(OfType(frames, "orvex.rmk_result"),
            std::vector<Json>{Json::parse(
                R"({"keyId":9,"killedKeys":3,"killedUsers":2,"status":"success","type":"orvex.rmk_result"})")});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::tuple(events[0].kind, events[0].lines, events[0].killedKeys, events[0].killedUsers),
            std::tuple(Kind::line, std::vector<std::uint32_t>{2}, 2u, 2u));
  EXPECT_EQ(std::tuple(events[1].kind, events[1].user, events[1].killedKeys), std::tuple(Kind::user, std::string("bob"), 1u));
  EXPECT_EQ(std::tuple(events[2].kind, events[2].user, events[2].killedKeys), std::tuple(Kind::user, std::string("cat"), 0u));
  EXPECT_FALSE(Talks(bob, 1) || Talks(cat, 2));
  // A release does nothing; a client that never announced remote mic kill never saw the key.
  EXPECT_TRUE(Say(ann, R"({"type":"orvex.key_talk","keyId":9,"active":false})").empty());
  // Opened without the "rmk" feature on the same role, so the same key number is treated as one
  // the role doesn't have.
  Panel plain = Open("ann", 2, true);
  EXPECT_EQ(Say(plain, R"({"type":"orvex.key_talk","keyId":9,"active":true})"),
            Frames{R"({"error":"This key is not on your role","keyId":9,"status":"error","type":"orvex.key_talk"})"});

  // One refused scope (bob, for a role that kills on line 2 only) stops them all.
  Say(cat, R"({"type":"orvex.key_talk","keyId":2,"active":true})");
  Panel lineKiller = Keys("ann", 5);
  EXPECT_EQ(Say(lineKiller, R"({"type":"orvex.key_talk","keyId":9,"active":true})"),
            Frames{R"({"error":"Your role can only turn off microphones on its party lines","keyId":9,"status":"error","type":"orvex.key_talk"})"});
  EXPECT_TRUE(Talks(cat, 2));
  EXPECT_EQ(events.size(), 3u);
}

TEST_F(WebPanelRmkTest, TheApiNamesItsKillsAndChecksTheirScopes) {
  // Connects the user service to the audio service. The API call goes to the user service, which
  // has no panels of its own and reaches them through these hooks.
  SetWebUserAudio(*users_, WebAudioService::HooksFor(service_));
  Panel bob = Keys("bob", 1);
  // The shown name makes clear that a kill came from the API: no name gives "Admin", "desk"
  // becomes "Admin: desk", and "Admin desk" stays as it is. A line that doesn't exist is
  // NOT_FOUND, while a request without its user or its scope is INVALID_ARGUMENT. An empty
  // expected name also means that no kill may happen.
  const struct {
    std::string request;
    grpc::StatusCode code;
    std::string byName;  // the name bob's panel is shown
  } rows[] = {
      {R"({"scope": "RMK_SCOPE_KIND_USER", "webUserId": "bob"})", grpc::StatusCode::OK, "Admin"},
      {R"({"scope": "RMK_SCOPE_KIND_ALL", "byName": "Admin desk"})", grpc::StatusCode::OK, "Admin desk"},
      {R"({"scope": "RMK_SCOPE_KIND_PARTY_LINE", "partyLineId": 1, "byName": "desk"})", grpc::StatusCode::OK,
       "Admin: desk"},
      {R"({"scope": "RMK_SCOPE_KIND_PARTY_LINE", "partyLineId": 9})", grpc::StatusCode::NOT_FOUND, ""},
      {R"({"scope": "RMK_SCOPE_KIND_USER"})", grpc::StatusCode::INVALID_ARGUMENT, ""},
      {R"({"byName": "desk"})", grpc::StatusCode::INVALID_ARGUMENT, ""},
  };
  for (const auto& row : rows) {
    // Bob talks before every row, the refused ones included, so a kill that was wrongly carried
    // out would show up as a killed frame.
    Say(bob, R"({"type":"orvex.key_talk","keyId":1,"active":true,"latched":true})");
    audio_worker::RemoteMicKillRequest request;
    audio_worker::RemoteMicKillResponse response;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(row.request, &request).ok()) << row.request;
    EXPECT_EQ(users_->RemoteMicKill(nullptr, &request, &response).error_code(), row.code) << row.request;
    const auto killed = OfType(bob.wire->take(), "orvex.rmk_killed");
    EXPECT_EQ(killed.size(), row.byName.empty() ? 0u : 1u) << row.request;
    if (!killed.empty()) {
      EXPECT_EQ(killed[0].at("byName"), row.byName);
      EXPECT_EQ(std::pair(response.killed_users(), response.killed_keys()), std::pair(1u, 1u));
    }
  }
  // With the hooks taken away even a valid request has nobody to carry it out, and it is answered
  // with an error instead of a success with zero counts.
  SetWebUserAudio(*users_, {});
  audio_worker::RemoteMicKillRequest all;
  all.set_scope(audio_worker::RMK_SCOPE_KIND_ALL);
  audio_worker::RemoteMicKillResponse response;
  const grpc::Status unserved = users_->RemoteMicKill(nullptr, &all, &response);
  EXPECT_EQ(std::pair(unserved.error_code(), unserved.error_message()),
            std::pair(grpc::StatusCode::FAILED_PRECONDITION, std::string("this core doesn't serve panels")));
}

TEST_F(WebPanelRmkTest, OtherCoresAnswerOnTheirOwnThreadAndTheSumsComeLater) {
  Panel ann = Keys("ann", 2);
  Panel bob = Keys("bob", 1);
  Say(bob, R"({"type":"orvex.key_talk","keyId":4,"active":true})");  // talks on line 3 (shared)
  // The fake peers answer only when this promise is kept, which lets the test look at the time
  // between the kill here and their reply. The shared future can be copied into the callback and
  // waited on there.
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::vector<RmkEvent> events;
  std::mutex eventsMutex;
  std::condition_variable eventsWake;
  std::vector<std::string> asked;
  service_->setPeerRmkFanOut([&, answered](const audio_worker::DeliverPeerRmkRequest& request) {
    {
      // The lock covers just the note of what was asked and ends before the wait. Held any longer,
      // it would block whoever needs eventsMutex for as long as the answer is held back.
      std::lock_guard hold(eventsMutex);
      asked.push_back(request.line_uuids_size() ? request.line_uuids(0) : request.web_user_id());
    }
    answered.wait();
    audio_worker::RemoteMicKillResponse response;
    response.set_killed_users(2);
    response.set_killed_keys(3);
    response.add_unreachable_cores("7");
    return response;
  });
  service_->setRmkListener([&](const RmkEvent& event) {
    std::lock_guard hold(eventsMutex);
    events.push_back(event);
    eventsWake.notify_all();
  });
  // Core id 4 places this core in a mesh. With core id 0 the fan-out is not called at all, as a
  // later step shows.
  const RmkOrigin origin{"ann", "ann", 4};
  // The kill here is done and the browser's thread is back before any peer answers.
  const RmkResult here = service_->remoteMicKill(Scope(Kind::line, {3}), origin);
  EXPECT_EQ(here.killedKeys, 1u);
  // Takes one pair for each scope, with the result already reached here, and adds what the peers
  // report. The JSON object holds the fields to be echoed in the result frame, here the request id
  // and the scope.
  service_->completeRmk({{Scope(Kind::line, {3}), here}, {Scope(Kind::line, {1}), RmkResult{}}}, origin, ann.socket,
                        Json{{"requestId", "r1"}, {"scope", "line"}});
  // The peers are still held back by the promise, so a result at this point would be one that
  // lacks their counts.
  EXPECT_TRUE(OfType(ann.wire->take(), "orvex.rmk_result").empty());
  answer.set_value();
  Frames seen;
  // One key of one user here plus three keys of two users there makes 4 and 3. The second scope
  // adds nothing: it ended no talk here, and its line is not asked for elsewhere.
  EXPECT_EQ(WaitForResult(ann, &seen),
            Json::parse(R"({"killedKeys":4,"killedUsers":3,"requestId":"r1","scope":"line","status":"success","type":"orvex.rmk_result","unreachableCores":["7"]})"));
  {
    std::unique_lock hold(eventsMutex);
    // The events are waited for separately, since the arrival of the result frame does not promise
    // that both have been given. Each carries the sums of its own scope, not those of the whole
    // request.
    ASSERT_TRUE(eventsWake.wait_for(hold, 10s, [&] { return events.size() == 2; }));
    // Line 1 is not shared with the mesh: carried out here only.
    EXPECT_EQ(asked, std::vector<std::string>{"c3c3c3c3-0d5e-4b7e-9a61-2f6c1d0e5b31"});
    EXPECT_EQ(std::pair(events[0].killedUsers, events[0].killedKeys), std::pair(3u, 4u));
    EXPECT_EQ(std::pair(events[1].killedUsers, events[1].killedKeys), std::pair(0u, 0u));
    events.clear();
  }

  // Another core's user reached by both targets of one key (a line he talks
  // on, and him by name) is one user: that core names him in each answer.
  // A core both targets left unreached is named once.
  service_->setPeerRmkFanOut([](const audio_worker::DeliverPeerRmkRequest&) {
    audio_worker::RemoteMicKillResponse response;
    response.add_killed_user_ids("dave");
    response.set_killed_users(1);
    response.set_killed_keys(1);
    response.add_unreachable_cores("7");
    return response;
  });
  // Both answers name dave and count one user and one key. The keys add up to 2, but the repeated
  // name keeps the users at 1, and core 7, unreachable in both, is listed once.
  service_->completeRmk({{Scope(Kind::line, {3}), RmkResult{}}, {Scope(Kind::user, {}, "dave"), RmkResult{}}}, origin,
                        ann.socket, Json{{"keyId", 9}});
  Frames once;
  EXPECT_EQ(WaitForResult(ann, &once),
            Json::parse(R"({"keyId":9,"killedKeys":2,"killedUsers":1,"status":"success","type":"orvex.rmk_result","unreachableCores":["7"]})"));
  {
    std::unique_lock hold(eventsMutex);
    ASSERT_TRUE(eventsWake.wait_for(hold, 10s, [&] { return events.size() == 2; }));
    events.clear();
  }

  // A browser that closed meanwhile gets nothing; the event is still given.
  std::promise<void> late;
  // The earlier callback has its own copy of the old future, so this variable can be pointed at a
  // new promise that holds back the next answer.
  answered = late.get_future().share();
  service_->setPeerRmkFanOut([answered](const audio_worker::DeliverPeerRmkRequest&) {
    answered.wait();
    return audio_worker::RemoteMicKillResponse{};
  });
  service_->completeRmk({{Scope(Kind::all), RmkResult{}}}, origin, ann.socket, Json{{"scope", "all"}});
  // The order matters: the socket closes while the peers are still held back, so the finished
  // result finds no browser to go to.
  ann.socket->close();
  late.set_value();
  {
    std::unique_lock hold(eventsMutex);
    // The event shows that the peers have answered. Checking for an absent frame before that would
    // prove nothing, as none could have been sent yet.
    ASSERT_TRUE(eventsWake.wait_for(hold, 10s, [&] { return events.size() == 1; }));
  }
  EXPECT_TRUE(OfType(ann.wire->take(), "orvex.rmk_result").empty());

  // The API's kill waits for the peers on its own thread and sums them; local_only stays here.
  service_->setPeerRmkFanOut([](const audio_worker::DeliverPeerRmkRequest&) {
    audio_worker::RemoteMicKillResponse response;
    response.set_killed_users(1);
    response.add_unreachable_cores("9");
    return response;
  });
  // Nobody talks on this core now, so the one user in the sum is the peer's. In the next call the
  // third argument is true, which keeps the kill local, and the unreachable core 9 is gone from
  // the answer.
  const auto api = service_->performRmk(Scope(Kind::all), {"", "Admin", 4}, false, true);
  EXPECT_EQ(std::tuple(api.killed_users(), api.unreachable_cores_size()), std::tuple(1u, 1));
  EXPECT_EQ(service_->performRmk(Scope(Kind::all), {"", "Admin", 4}, true, false).unreachable_cores_size(), 0);
  // Outside a mesh (core 0 here) nothing goes to the fan-out.
  EXPECT_EQ(service_->performRmk(Scope(Kind::all), {"", "Admin", 0}, false, false).unreachable_cores_size(), 0);

  // Cores whose counts reach the largest a count holds: the sums with the
  // talk ended here stay there, in the API's answer and in the panel's frame.
  constexpr std::uint32_t kMost = std::numeric_limits<std::uint32_t>::max();
  // For the users, the largest count plus bob would wrap around to 0, so the sum has to stop at
  // the maximum. For the keys, the maximum less one plus bob's key reaches it exactly. The two
  // together check both the limit and the last sum that still fits.
  service_->setPeerRmkFanOut([](const audio_worker::DeliverPeerRmkRequest&) {
    audio_worker::RemoteMicKillResponse response;
    response.set_killed_users(kMost);
    response.set_killed_keys(kMost - 1);
    return response;
  });
  Say(bob, R"({"type":"orvex.key_talk","keyId":4,"active":true})");
  ASSERT_TRUE(Talks(bob, 3));
  const auto most = service_->performRmk(Scope(Kind::all), {"", "Admin", 4}, false, false);
  EXPECT_EQ(std::pair(most.killed_users(), most.killed_keys()), std::pair(kMost, kMost));
  Say(bob, R"({"type":"orvex.key_talk","keyId":4,"active":true})");
  ASSERT_TRUE(Talks(bob, 3));
  // Ann's socket was closed above, so cat's browser receives this result.
  Panel cat = Keys("cat", 1);
  const RmkResult ended = service_->remoteMicKill(Scope(Kind::line, {3}), origin);
  ASSERT_EQ(ended.killedKeys, 1u);
  service_->completeRmk({{Scope(Kind::line, {3}), ended}}, origin, cat.socket, Json{{"scope", "line"}});
  // Still holds the first result of this test, which WaitForResult would otherwise return at once.
  seen.clear();
  const Json frame = WaitForResult(cat, &seen);
  EXPECT_EQ(std::pair(frame.value("killedUsers", 0u), frame.value("killedKeys", 0u)), std::pair(kMost, kMost)) << frame;
}

TEST_F(WebPanelRmkTest, DeliveredKillsServeTheLinesOfTheirUuidsOnly) {
  Panel bob = Keys("bob", 1);
  Say(bob, R"({"type":"orvex.key_talk","keyId":4,"active":true})");
  std::vector<RmkEvent> events;
  // No lock and no waiting here: the events are read right after deliverPeerRmk returns, so the
  // test also relies on the listener being called before it does.
  service_->setRmkListener([&](const RmkEvent& event) { events.push_back(event); });
  audio_worker::DeliverPeerRmkRequest request;
  request.set_scope(audio_worker::RMK_SCOPE_KIND_PARTY_LINE);
  // A uuid that no line here carries makes the whole request a no-op: zero counts, no event, no
  // log line, and bob goes on talking.
  request.add_line_uuids("not-a-line-here");
  request.set_by_core_id(8);
  request.set_request_id("abc");
  log_.clear();
  auto response = service_->deliverPeerRmk(request);
  EXPECT_EQ(std::pair(response.killed_users(), response.killed_keys()), std::pair(0u, 0u));
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(log_.any("[RMK]"));
  EXPECT_TRUE(Talks(bob, 3));
  // Added beside the unknown uuid, which stays in the request. The known line is served and the
  // other ignored, so a core can be sent lines it has only some of.
  request.add_line_uuids("c3c3c3c3-0d5e-4b7e-9a61-2f6c1d0e5b31");
  response = service_->deliverPeerRmk(request);
  EXPECT_EQ(std::pair(response.killed_users(), response.killed_keys()), std::pair(1u, 1u));
  ASSERT_EQ(events.size(), 1u);
  // Marks the event as the work of a kill that began on another core.
  EXPECT_TRUE(events[0].remote);
  EXPECT_EQ(events[0].lines, std::vector<std::uint32_t>{3});
  EXPECT_TRUE(log_.any("[RMK] Request abc from core 8 turned off 1 talk key(s) of 1 user(s) here"));
  EXPECT_FALSE(Talks(bob, 3));
  // Two lines of this core carrying the one uuid are both that mesh line: a
  // kill of it ends the talk on each, not on the lower one alone.
  ASSERT_TRUE(lines_->SetMeshLineUuid(1, "c3c3c3c3-0d5e-4b7e-9a61-2f6c1d0e5b31"));
  Say(bob, R"({"type":"orvex.key_talk","keyId":1,"active":true})");
  Say(bob, R"({"type":"orvex.key_talk","keyId":4,"active":true})");
  ASSERT_TRUE(Talks(bob, 1));
  ASSERT_TRUE(Talks(bob, 3));
  events.clear();
  response = service_->deliverPeerRmk(request);
  EXPECT_EQ(std::pair(response.killed_users(), response.killed_keys()), std::pair(1u, 2u));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].lines, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_FALSE(Talks(bob, 1));
  EXPECT_FALSE(Talks(bob, 3));
}

TEST_F(WebPanelRmkTest, ARemovedCrosspointReleasesTheKeysThatHeldIt) {
  Panel ann = Keys("ann", 2);
  Panel bob = Keys("bob", 1);
  Panel cat = Keys("cat", 1);
  // bob talks to ann and on line 1; cat listens to ann and talks on line 1.
  Say(bob, R"({"type":"orvex.key_talk","keyId":3,"active":true})");
  Say(bob, R"({"type":"orvex.key_talk","keyId":1,"active":true})");
  Say(cat, R"({"type":"orvex.key_listen","keyId":3,"active":true})");
  Say(cat, R"({"type":"orvex.key_talk","keyId":1,"active":true})");
  for (const Panel* panel : {&ann, &bob, &cat}) panel->wire->take();
  // The arguments are the source, the destination, the keys that may be released and the lines
  // that may be left. With both lists empty nothing is released, even though bob's key 3 does hold
  // this crosspoint.
  EXPECT_EQ(service_->unlatchCrosspoint(bob.mic->channel_key(), ListenKey(ann), {}, {}), 0u);
  // Keys only: the talk key that holds exactly this crosspoint.
  EXPECT_EQ(service_->unlatchCrosspoint(bob.mic->channel_key(), ListenKey(ann), {{bob.id, 3}, {bob.id, 1}}, {}), 1u);
  const Frames toBob = bob.wire->take();
  EXPECT_EQ(OfType(toBob, "orvex.rmk_killed").at(0),
            Json::parse(R"({"byName":"Routing","byUserId":"","keyIds":[3],"scope":"routing","status":"success","type":"orvex.rmk_killed"})"));
  EXPECT_TRUE(Talks(bob, 1));
  // A listen key that holds it is released.
  EXPECT_EQ(service_->unlatchCrosspoint(ann.mic->channel_key(), ListenKey(cat), {{cat.id, 3}}, {}), 1u);
  // The release may either drop the key's runtime entry or keep it with listening off. Both are
  // accepted; what counts is that the key no longer listens.
  EXPECT_FALSE(service_->connection(cat.id)->keyRuntime.count(3) && service_->connection(cat.id)->keyRuntime.at(3).listening);
  // Lines only: the party-line talk of the connection whose microphone is the source.
  EXPECT_EQ(service_->unlatchCrosspoint(bob.mic->channel_key(), {MakeEntityKey(77, kEntityTypeOutboundChannel), 0}, {}, {1}), 1u);
  EXPECT_FALSE(Talks(bob, 1));
  EXPECT_TRUE(Talks(cat, 1));
}

TEST_F(WebPanelRmkTest, CallsReachListeningKeysAndEnd) {
  Panel bob = Keys("bob", 1, false);
  Panel cat = Keys("cat", 1, false);
  Panel dan = Keys("dan", 1, false);
  Panel ann = Keys("ann", 2, false);
  Panel quiet = Open("cat", 1);  // never asked for its keys
  const auto call = [&](const Panel& panel, std::uint32_t key, bool active) {
    return Say(panel, Json{{"type", "orvex.call_signal"}, {"keyId", key}, {"active", active}}.dump());
  };
  EXPECT_TRUE(call(bob, 4, true).empty());
  auto calls = service_->liveCalls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string id = calls[0].callId;
  EXPECT_EQ(id.size(), 32u);
  std::vector<std::uint32_t> recipients{cat.id, dan.id};
  std::sort(recipients.begin(), recipients.end());
  EXPECT_EQ(calls[0].recipientConnections, recipients);
  const std::string incoming = R"({"active":true,"callId":")" + id +
                               R"(","direct":false,"fromName":"bob","fromUserId":"bob","keyIds":[5],"status":"success","type":"orvex.call_signal"})";
  EXPECT_EQ(cat.wire->take(), Frames{incoming});
  EXPECT_EQ(dan.wire->take(), Frames{incoming});
  EXPECT_TRUE(ann.wire->take().empty() && quiet.wire->take().empty());
  // Released: the recipients without a reason, the caller nothing.
  EXPECT_TRUE(call(bob, 4, false).empty());
  const std::string ended = R"({"active":false,"callId":")" + id +
                            R"(","direct":false,"fromName":"bob","fromUserId":"bob","keyIds":[5],"status":"success","type":"orvex.call_signal"})";
  EXPECT_EQ(cat.wire->take(), Frames{ended});
  EXPECT_TRUE(service_->liveCalls().empty());
  // A second release finds no call to end and is ignored without an error.
  EXPECT_TRUE(call(bob, 4, false).empty());

  // A key that talks to ann calls her directly; 30 s later the call expires.
  call(cat, 3, true);
  EXPECT_EQ(OfType(ann.wire->take(), "orvex.call_signal").at(0).at("direct"), true);
  EXPECT_TRUE(bob.wire->take().empty());  // listens to ann, not to cat
  // At 29999 ms the call must still be alive, and at 30000 ms it ends. The second half goes
  // through levelsTick, which shows that the regular tick expires calls as well as the direct
  // request does.
  steady_.advance(29999ms);
  service_->expireCalls();
  EXPECT_EQ(service_->liveCalls().size(), 1u);
  steady_.advance(1ms);
  service_->levelsTick();
  EXPECT_TRUE(service_->liveCalls().empty());
  EXPECT_EQ(OfType(ann.wire->take(), "orvex.call_signal").at(0).at("active"), false);
  EXPECT_TRUE(OfType(cat.wire->take(), "orvex.call_signal").empty());
  for (const Panel* panel : {&bob, &dan}) panel->wire->take();

  // Refusals, each also ending the key's live call.
  EXPECT_EQ(call(bob, 2, true),
            Frames{R"({"error":"This key does not allow call signals","keyId":2,"status":"error","type":"orvex.call_signal"})"});
  EXPECT_EQ(call(bob, 77, true),
            Frames{R"({"error":"This key is not on your role","keyId":77,"status":"error","type":"orvex.call_signal"})"});
  EXPECT_EQ(call(ann, 9, true),
            Frames{R"({"error":"This key does not allow call signals","keyId":9,"status":"error","type":"orvex.call_signal"})"});
  // A live call comes first, so that the refused press can be seen to end it.
  call(bob, 4, true);
  configs_->webPanel.write()->data.call_signaling_enabled = false;
  EXPECT_EQ(call(bob, 4, true),
            Frames{R"({"error":"Call signaling is disabled on this core","keyId":4,"status":"error","type":"orvex.call_signal"})"});
  EXPECT_TRUE(service_->liveCalls().empty());
  configs_->webPanel.write()->data.call_signaling_enabled = true;

  // Ten calls a second from one browser; the eleventh is refused (ending the
  // live one as every press does) until the second has passed.
  steady_.advance(1000ms);
  for (const Panel* panel : {&cat, &dan}) panel->wire->take();
  for (int n = 0; n < 10; ++n) EXPECT_TRUE(call(bob, 4, true).empty()) << n;
  EXPECT_EQ(call(bob, 4, true),
            Frames{R"({"error":"Too many calls; wait a moment and call again","keyId":4,"status":"error","type":"orvex.call_signal"})"});
  EXPECT_TRUE(service_->liveCalls().empty());
  // Ten calls give ten starts and ten ends. Nine of the ends come from the next press of the same
  // key, which replaces the running call, and the last from the refused eleventh press.
  EXPECT_EQ(OfType(cat.wire->take(), "orvex.call_signal").size(), 20u);
  steady_.advance(999ms);
  EXPECT_FALSE(call(bob, 4, true).empty());
  steady_.advance(1ms);
  EXPECT_TRUE(call(bob, 4, true).empty());
  EXPECT_EQ(service_->liveCalls().size(), 1u);
  call(bob, 4, false);
  for (const Panel* panel : {&cat, &dan}) panel->wire->take();

  // The caller's browser closes: the call ends for all; a closing recipient just leaves it.
  call(bob, 4, true);
  cat.wire->take();
  service_->onConnectionClosing(dan.id);
  // Cat alone remains as a recipient and the call itself goes on. It ends below, when the caller
  // closes, and cat's frame then has no reason, as after an ordinary release.
  EXPECT_EQ(service_->liveCalls().at(0).recipientConnections, std::vector<std::uint32_t>{cat.id});
  EXPECT_TRUE(dan.wire->take().empty() || OfType(dan.wire->take(), "orvex.call_signal").empty());
  service_->onConnectionClosing(bob.id);
  EXPECT_TRUE(service_->liveCalls().empty());
  EXPECT_EQ(OfType(cat.wire->take(), "orvex.call_signal").at(0).count("reason"), 0u);
  // A browser whose socket has closed, before its record goes, starts no
  // call and is called by none.
  call(bob, 4, true);
  EXPECT_TRUE(service_->liveCalls().empty());
  EXPECT_TRUE(cat.wire->take().empty());
  service_->onConnectionClosing(ann.id);
  // A call that reaches nobody is still a live call with an empty list of recipients. Pressing the
  // key succeeds whether or not the person called is there.
  call(cat, 3, true);
  ASSERT_EQ(service_->liveCalls().size(), 1u);
  EXPECT_TRUE(service_->liveCalls().at(0).recipientConnections.empty());
  EXPECT_TRUE(ann.wire->take().empty());
}

TEST_F(WebPanelRmkTest, ReviewsEndCallsThatNoLongerHold) {
  Panel bob = Keys("bob", 1, false);
  Panel cat = Keys("cat", 1, false);
  Panel dan = Keys("dan", 1, false);
  const auto withKey4 = [&](bool present, bool calls) {
    // Key sets are shared between readers, so the change is made on a copy, which then replaces
    // the connection's pointer. Anyone who still holds the old set sees it unchanged.
    auto set = std::make_shared<PanelKeySet>(*service_->connection(bob.id)->keySet);
    std::erase_if(set->keys, [&](const PanelKeyDef& key) { return key.id == 4 && !present; });
    for (PanelKeyDef& key : set->keys)
      if (key.id == 4) key.allowCallSignal = calls;
    Edit(bob, [&](AudioConnection& c) { c.keySet = set; });
  };
  const struct {
    std::string reason;
    std::function<void()> change;
  } rows[] = {
      {"Call signaling was turned off on this core",
       [&] { configs_->webPanel.write()->data.call_signaling_enabled = false; }},
      {"The caller is no longer signed in", [&] { Edit(bob, [](AudioConnection& c) { c.userName.clear(); }); }},
      // Its browser bound to another user's sign-in, on a role with the same key.
      {"The caller is no longer signed in",
       [&] {
         ClientCapabilities caps;
         caps.features.insert("rmk");
         // Role 1 has a key 4 for dan as well, so the key alone would still fit. The call has to
         // end because the person behind the connection is no longer the one who made it.
         service_->bindConnection(service_->connection(bob.id)->token, "dan", 1, std::nullopt, "tag-dan", "browser",
                                  caps);
       }},
      {"The calling key is no longer on the caller's role", [&] { withKey4(false, true); }},
      {"The calling key no longer allows call signals", [&] { withKey4(true, false); }},
  };
  // Saved before any change, so that each row can put back the complete key set whatever it
  // removed or altered.
  const auto original = service_->connection(bob.id)->keySet;
  for (const auto& row : rows) {
    Say(bob, R"({"type":"orvex.call_signal","keyId":4,"active":true})");
    ASSERT_EQ(service_->liveCalls().size(), 1u) << row.reason;
    const std::string id = service_->liveCalls()[0].callId;
    cat.wire->take();
    row.change();
    service_->reviewCalls();
    EXPECT_TRUE(service_->liveCalls().empty()) << row.reason;
    EXPECT_EQ(OfType(cat.wire->take(), "orvex.call_signal").at(0).at("reason"), row.reason);
    // When a review ends the call the caller is told too, unlike after a release. This frame is
    // marked outgoing and names the calling key by keyId, where recipients get keyIds with their
    // own answering keys.
    EXPECT_EQ(bob.wire->take(),
              Frames{R"({"active":false,"callId":")" + id + R"(","keyId":4,"outgoing":true,"reason":")" + row.reason +
                     R"(","status":"success","type":"orvex.call_signal"})"});
    configs_->webPanel.write()->data.call_signaling_enabled = true;
    // Undoes whatever the row changed, including the sign-in as dan, so that the next row again
    // starts with bob, a full key set and call signals turned on.
    Edit(bob, [&](AudioConnection& c) {
      c.userName = "bob";
      c.keySet = original;
    });
  }
  // A caller renamed meanwhile is still signed in: the call goes on under the
  // new name, which the panels called are told, and the caller is told nothing.
  Say(bob, R"({"type":"orvex.call_signal","keyId":4,"active":true})");
  cat.wire->take();
  bob.wire->take();
  service_->renameUsers({{"bob", "robert"}});
  service_->reviewCalls();
  ASSERT_EQ(service_->liveCalls().size(), 1u);
  const auto renamed = OfType(cat.wire->take(), "orvex.call_signal");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0].at("fromUserId"), "robert");
  EXPECT_EQ(renamed[0].at("fromName"), "robert");
  EXPECT_EQ(renamed[0].at("active"), true);
  EXPECT_TRUE(OfType(bob.wire->take(), "orvex.call_signal").empty());
  Say(bob, R"({"type":"orvex.call_signal","keyId":4,"active":false})");
  EXPECT_TRUE(service_->liveCalls().empty());
  EXPECT_EQ(OfType(cat.wire->take(), "orvex.call_signal").at(0).at("fromUserId"), "robert");
  service_->renameUsers({{"robert", "bob"}});
  cat.wire->take();
  dan.wire->take();
  bob.wire->take();

  // A recipient whose keys no longer answer is dropped; the rest stay.
  Say(bob, R"({"type":"orvex.call_signal","keyId":4,"active":true})");
  cat.wire->take();
  dan.wire->take();
  auto deaf = std::make_shared<PanelKeySet>(*original);
  std::erase_if(deaf->keys, [](const PanelKeyDef& key) { return key.id == 5; });
  Edit(cat, [&](AudioConnection& c) { c.keySet = deaf; });
  service_->reviewCalls();
  EXPECT_EQ(OfType(cat.wire->take(), "orvex.call_signal").at(0).at("reason"), "You no longer receive this call");
  EXPECT_TRUE(dan.wire->take().empty() && bob.wire->take().empty());
  EXPECT_EQ(service_->liveCalls().at(0).recipientConnections, std::vector<std::uint32_t>{dan.id});
  EXPECT_TRUE(log_.any("[CallSignal] 1 recipient(s) no longer receive their call"));

  // The setting turned off while the engine runs: the next tick rebuilds the
  // keys without call buttons and ends the call.
  service_->levelsTick();
  bob.wire->take();
  dan.wire->take();
  configs_->webPanel.write()->data.call_signaling_enabled = false;
  service_->levelsTick();
  EXPECT_TRUE(service_->liveCalls().empty());
  EXPECT_EQ(OfType(dan.wire->take(), "orvex.call_signal").at(0).at("reason"), "Call signaling was turned off on this core");
  const Frames toBob = bob.wire->take();
  // Index 3 is key 4, the calling key. The keys are sent again with the call button off, and no
  // key state goes along.
  EXPECT_EQ(OfType(toBob, "orvex.keys").at(0).at("keys").at(3).at("allowCallSignal"), false);
  EXPECT_EQ(OfType(toBob, "orvex.call_signal").at(0).at("outgoing"), true);
  EXPECT_TRUE(OfType(toBob, "orvex.key_state").empty());
}

// A review that runs while a press is made (a key taken away after the press
// read it, before its call was listed) would not see the call, which would
// ring until it expired or go on reaching a panel no longer called: the call
// is reviewed again once it is listed.
TEST_F(WebPanelRmkTest, AKeyThatGoesWhileACallIsMadeIsReviewed) {
  Panel bob = Keys("bob", 1, false);
  Panel cat = Keys("cat", 1, false);
  // Returns a copy of the panel's key set without one key, which is installed later from inside
  // the send hook. The set in use is not touched.
  const auto without = [&](const Panel& panel, std::uint32_t keyId) {
    auto set = std::make_shared<PanelKeySet>(*service_->connection(panel.id)->keySet);
    std::erase_if(set->keys, [&](const PanelKeyDef& key) { return key.id == keyId; });
    return std::shared_ptr<const PanelKeySet>(set);
  };
  const struct {
    const char* what;
    const Panel* loses;
    std::uint32_t keyId;
    const char* reason;  // told to cat
    bool ends;
  } rows[] = {
      {"the caller's calling key", &bob, 4, "The calling key is no longer on the caller's role", true},
      {"the recipient's answering key", &cat, 5, "You no longer receive this call", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto before = service_->connection(row.loses->id)->keySet;
    const auto lost = without(*row.loses, row.keyId);
    bool reviewed = false;
    cat.wire->take();
    // The hook runs while the call's first frame is being sent to cat, which is in the middle of
    // bob's press. Taking the key away and reviewing from here recreates the overlap of the two
    // without a second thread.
    cat.wire->setSendHook([&](const std::string& text) {
      // The review itself sends call frames to cat and so enters this hook again. The flag is set
      // before the review starts; otherwise it would go round without end.
      if (reviewed || text.find("\"orvex.call_signal\"") == std::string::npos) return;
      reviewed = true;
      Edit(*row.loses, [&](AudioConnection& c) { c.keySet = lost; });
      service_->reviewCalls();
    });
    const Frames toBob = Say(bob, R"({"type":"orvex.call_signal","keyId":4,"active":true})");
    // The hook refers to variables of this pass of the loop, so it must be gone before they are.
    cat.wire->setSendHook({});
    ASSERT_TRUE(reviewed);
    const auto toCat = OfType(cat.wire->take(), "orvex.call_signal");
    // The first frame rings cat, the second takes the call back with the reason. Two frames also
    // mean that reviewing twice did not tell cat twice.
    ASSERT_EQ(toCat.size(), 2u);
    EXPECT_EQ(toCat[1].at("active"), false);
    EXPECT_EQ(toCat[1].at("reason"), row.reason);
    if (row.ends) {
      EXPECT_TRUE(service_->liveCalls().empty());
      EXPECT_EQ(OfType(toBob, "orvex.call_signal").at(0).at("reason"), row.reason);
    } else {
      // Losing a recipient does not end the call. Bob's call stays live with nobody in it and
      // hears nothing, so it has to be released here before the next row starts.
      ASSERT_EQ(service_->liveCalls().size(), 1u);
      EXPECT_TRUE(service_->liveCalls()[0].recipientConnections.empty());
      EXPECT_TRUE(OfType(toBob, "orvex.call_signal").empty());
      Say(bob, R"({"type":"orvex.call_signal","keyId":4,"active":false})");
    }
    Edit(*row.loses, [&](AudioConnection& c) { c.keySet = before; });
  }
}

TEST_F(WebPanelRmkTest, RefreshesKeepWhatUnchangedKeysHold) {
  Panel bob = Keys("bob", 1);
  Panel ann = Keys("ann", 2);
  service_->markAudioReady(bob.id);
  // Two latched keys are held so that a later edit of key 1 can be told apart from key 2, which
  // must keep its talk throughout.
  Say(bob, R"({"type":"orvex.key_talk","keyId":2,"active":true,"latched":true})");
  Say(bob, R"({"type":"orvex.key_talk","keyId":1,"active":true,"latched":true})");
  bob.wire->take();
  // Nothing changed: nothing sent.
  Refresh();
  EXPECT_TRUE(bob.wire->take().empty());

  // A label: the keys frame only, the key keeps talking.
  std::string keys = kCrewKeys;
  // Seven characters are the word Alpha with its two quotes. The first match is the label of key
  // 1, so this edit changes how the key looks but not what it does.
  keys.replace(keys.find("\"Alpha\""), 7, "\"Alpha!\"");
  SetCrewRole(keys);
  Refresh();
  Frames frames = KeyFrames(bob);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Json::parse(frames[0]).at("keys").at(0).at("label"), "Alpha!");
  EXPECT_TRUE(Talks(bob, 1));

  // A line added to the latched talk key: its state, the keys frame, one key sync.
  const std::string alphaTalk = R"("talkTargets": [{"partyLineId": 1}])";
  // The changed target makes the key different in effect, so it can't simply keep talking as it
  // did after the label edit.
  keys.replace(keys.find(alphaTalk), alphaTalk.size(), R"("talkTargets": [{"partyLineId": 1}, {"partyLineId": 4}])");
  SetCrewRole(keys);
  log_.clear();
  Refresh();
  frames = KeyFrames(bob);
  ASSERT_EQ(frames.size(), 3u);
  // The order is checked: the old key is released, then the new keys are described, then the
  // stored state is given for them. A sync sent before the keys frame would refer to a definition
  // the browser doesn't have yet.
  EXPECT_EQ(frames[0], KeyState(1, false, false, false, false));
  EXPECT_EQ(Json::parse(frames[1]).at("type"), "orvex.keys");
  EXPECT_EQ(frames[2],
            R"({"keyId":1,"listening":false,"listeningElsewhere":false,"roleId":1,"status":"success","talkLatched":true,"talkLatchedElsewhere":false,"talkingOn":[],"type":"orvex.key_sync","volume":1.0})");
  EXPECT_TRUE(log_.any("[Keys] Connection " + std::to_string(bob.id) +
                       " of 'bob' re-applies 1 changed key(s) from their stored state"));
  EXPECT_FALSE(Talks(bob, 1));
  EXPECT_TRUE(Talks(bob, 2));  // unchanged, still latched

  // A forced role: every key released, the new keys and a fresh restore.
  audio_worker::UpdateWebUserRequest update;
  update.set_user_id("bob");
  // Bob gets role 3 in addition to role 1 and is then forced onto it, so the panel has to change
  // role although role 1 is still on his list.
  update.add_role_ids(1);
  update.add_role_ids(3);
  update.set_forced_role_id(3);
  audio_worker::UpdateWebUserResponse updated;
  ASSERT_TRUE(users_->UpdateUser(nullptr, &update, &updated).ok());
  ASSERT_EQ(updated.error(), "");
  Refresh();
  frames = bob.wire->take();
  EXPECT_NE(std::find(frames.begin(), frames.end(), KeyState(2, false, false, false, false)), frames.end());
  EXPECT_EQ(OfType(frames, "orvex.keys").at(0).at("roleId"), 3);
  EXPECT_EQ(OfType(frames, "orvex.key_restore").at(0).at("roleId"), 3);
  EXPECT_FALSE(Talks(bob, 2));
  // The forced role replaces role 1, whose stored keys no longer count.
  EXPECT_TRUE(key_states::Store::Instance().Stored("bob", 1).empty());

  // A role deleted: its stored keys are forgotten at the next refresh; a role
  // without keys of its own keeps them.
  Say(bob, R"({"type":"orvex.key_talk","keyId":2,"active":true,"latched":true})");
  // Role 3 lists no keys in the file, so key 2 is one of its automatic keys. Its latch must be in
  // the store first, or the checks on keeping and forgetting it would have nothing to work on.
  ASSERT_TRUE(key_states::Store::Instance().Stored("bob", 3).at(2).talkLatched);
  Refresh();
  EXPECT_FALSE(key_states::Store::Instance().Stored("bob", 3).empty());
  audio_worker::RemoveWebRolesRequest remove;
  remove.add_role_ids(3);
  audio_worker::RemoveWebRolesResponse removed;
  ASSERT_TRUE(users_->RemoveRoles(nullptr, &remove, &removed).ok());
  ASSERT_EQ(removed.error(), "");
  Refresh();
  EXPECT_TRUE(key_states::Store::Instance().Stored("bob", 3).empty());
  // Ann works on role 2 and held nothing that changed, so the whole series of role edits must not
  // have sent her a key state.
  EXPECT_TRUE(OfType(ann.wire->take(), "orvex.key_state").empty());
}

TEST_F(WebPanelRmkTest, AClosingBrowserTakesTheCrosspointsToItAlong) {
  Panel ann = Keys("ann", 2);
  Panel cat = Keys("cat", 1);
  // Listening to ann and talking to ann make two crosspoints in opposite directions, one from her
  // microphone and one to her ears. Both belong to cat's keys and not to ann's, so releasing just
  // the closing panel's own keys would leave them behind.
  Say(cat, R"({"type":"orvex.key_listen","keyId":3,"active":true})");
  Say(cat, R"({"type":"orvex.key_talk","keyId":3,"active":true})");
  ASSERT_TRUE(RouteLevel(ann.mic->channel_key(), cat).has_value());
  ASSERT_TRUE(RouteLevel(cat.mic->channel_key(), ann).has_value());
  cat.wire->take();
  service_->onConnectionClosing(ann.id);
  EXPECT_FALSE(RouteLevel(ann.mic->channel_key(), cat).has_value());
  EXPECT_FALSE(RouteLevel(cat.mic->channel_key(), ann).has_value());
  // cat's key still shows listening, and nothing is sent to cat.
  EXPECT_TRUE(service_->connection(cat.id)->keyRuntime.at(3).listening);
  EXPECT_TRUE(cat.wire->take().empty());
  // The closing connection's own key states are cleared as well, even while its record can still
  // be looked up.
  EXPECT_TRUE(service_->connection(ann.id)->keyRuntime.empty());
}

}  // namespace web_panel_rmk_test
