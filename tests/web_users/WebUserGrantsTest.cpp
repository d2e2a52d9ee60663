// What roles allow: the lines each kind of role reaches, the public lines,
// allowances under forced and asked roles, line members, the signature, and
// the route helpers (cookies, client kinds, capabilities).

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "web_users/ClientCapabilities.h"
#include "web_users/RoleLines.h"
#include "web_users/RoleRecord.h"
#include "web_users/WebClientKind.h"
#include "web_users/WebUserService.h"
#include "web_users/WebUserTestSupport.h"
#include "support/CapturingLogSink.h"
#include "support/TempFolder.h"

namespace web_user_grants_test {

using Ids = std::vector<std::uint32_t>;

// Builds a role without keys. The lines are kept as given, doubles included, and the right to all
// lines comes on top of the list, not in its place.
RoleRecord Role(std::uint32_t id, Ids lines, bool all = false) {
  RoleRecord role;
  role.roleId = id;
  role.name = "r" + std::to_string(id);
  role.partyLineIds = std::move(lines);
  role.allPartyLines = all;
  return role;
}

// A role with keys: talk and listen targets per key, the first key a remote mic kill.
RoleRecord KeyedRole(std::uint32_t id) {
  RoleRecord role = Role(id, {99});
  role.hasKeys = true;
  audio_worker::WebRoleKey kill;
  kill.set_rmk(true);
  kill.add_talk_targets()->set_party_line_id(50);
  audio_worker::WebRoleKey key;
  key.add_talk_targets()->set_party_line_id(7);
  key.add_talk_targets()->set_web_user_id("bob");
  key.add_listen_targets()->set_party_line_id(8);
  key.add_listen_targets()->set_party_line_id(7);
  role.keys = {kill, key};
  return role;
}

TEST(RoleLinesTest, EachKindOfRoleReachesItsLines) {
  EXPECT_EQ(RoleLocalPartyLineIds(Role(1, {5, 5, 6})), (Ids{5, 5, 6}));
  EXPECT_EQ(RoleLocalPartyLineIds(KeyedRole(2)), (Ids{7, 8}));

  // Role 3 lists no line, so for all its reach it claims none and takes none from the public.
  std::unordered_map<std::uint32_t, RoleRecord> roles{{1, Role(1, {5})}, {2, KeyedRole(2)}, {3, Role(3, {}, true)}};
  PanelPartyLines panel;
  // 5, 7, 8 are claimed; 6 and 9 open; event lines public only without roles.
  panel.lineIds = {5, 6, 7, 8, 9, 0xF0000000u, 0xF0000001u};
  panel.lineRoles = {{6, {1}}, {0xF0000001u, {2}}};
  const Ids open = PublicPanelPartyLines(roles, panel);
  EXPECT_EQ(open, (Ids{6, 9, 0xF0000000u}));
  EXPECT_FALSE(RolePanelAllowance(roles[3], open, panel));
  EXPECT_EQ(*RolePanelAllowance(roles[1], open, panel), (Ids{6, 9, 0xF0000000u, 5, 6}));
  EXPECT_EQ(*RolePanelAllowance(roles[2], open, panel), (Ids{6, 9, 0xF0000000u, 7, 8, 0xF0000001u}));
  struct Cover {
    std::uint32_t role, line;
    bool covered;
  };
  for (const Cover c : {Cover{2, 7, true}, Cover{2, 6, false}, Cover{2, 0xF0000001u, false}, Cover{1, 6, true},
                        Cover{1, 7, false}, Cover{3, 8, true}, Cover{3, 42, false}})
    EXPECT_EQ(RoleKeysCoverPartyLine(roles[c.role], c.line, open, panel), c.covered) << c.role << " " << c.line;
  std::unordered_map<std::string, UserRecord> users;
  users["zed"].roleIds = {2};
  users["amy"].roleIds = {3};
  users["bo"].roleIds = {1};
  users["cy"].forcedRoleId = 2;
  // amy counts through the role of all lines, zed through the keys of role 2. cy has role 2 as
  // forced role without holding it in roleIds and is left out. The names come sorted although the
  // users are in an unordered map.
  EXPECT_EQ(RoleLineMembers(7, users, roles, panel), (std::vector<std::string>{"amy", "zed"}));
}

// The tests start from three users and two roles: alice holds both roles, forced holds both but is
// bound to role 1, and stale holds a role 9 that is not defined. Role 1 reaches all lines without
// listing any; role 2 has a colon in its name, which is also the separator in the signature.
class WebUserGrantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(folder_.file("web_users.json")) << R"({"users": [
      {"userId": "alice", "roleIds": [1, 2], "defaultRoleId": 2, "hasCompletedSetup": true, "passwordHash": "x"},
      {"userId": "forced", "roleIds": [1, 2], "forcedRoleId": 1},
      {"userId": "stale", "roleIds": [9, 2]}],
      "roles": [{"roleId": 1, "name": "Lead", "allPartyLines": true},
                {"roleId": 2, "name": "Cr:ew", "partyLineIds": [5, 7]}]})";
    service_ = orvex::testing::MakeTestWebUsers(folder_.file("web_users.json"));
  }
  orvex::testing::TempFolder folder_;
  std::unique_ptr<WebUserService> service_;
};

TEST_F(WebUserGrantsTest, AllowancesFollowForcedAndAskedRoles) {
  PanelPartyLines panel;
  panel.lineIds = {5, 6, 7};
  struct Case {
    const char* user;
    std::uint32_t asked;
    WebUserService::Allowance allowed;
  };
  // No value stands for all lines. The row asking for 0 shows that alice's default role 2 does not
  // fill in for a missing choice, and even an unknown user gets the public line.
  const Case cases[] = {
      {"alice", 2, Ids{6, 5, 7}},  // the public line 6, then the role's own
      {"alice", 1, std::nullopt},  // all lines
      {"alice", 0, Ids{6}},        // no role chosen
      {"alice", 3, Ids{6}},        // not granted
      {"forced", 2, std::nullopt},  // the forced role wins
      {"stale", 9, Ids{6}},        // granted, but the role is gone
      {"nobody", 1, Ids{6}},
  };
  for (const Case& c : cases) EXPECT_EQ(service_->getAllowedPartyLineIds(c.user, c.asked, panel), c.allowed) << c.user << c.asked;
  // Line 6 is public, so every role covers it.
  EXPECT_EQ(service_->roleLineMembers(6, panel), (std::vector<std::string>{"alice", "forced", "stale"}));
  EXPECT_EQ(service_->roleLineMembers(42, panel), std::vector<std::string>{});

  EXPECT_EQ(service_->getPanelRole("forced", 2)->name, "Lead");
  EXPECT_FALSE(service_->getPanelRole("alice", 0));
  EXPECT_FALSE(service_->getPanelRole("stale", 9));
  EXPECT_EQ(service_->panelRolesSignature("nobody", panel, {}), "unknown|forced:0|default:0");
  EXPECT_EQ(service_->panelRolesSignature("stale", panel, {{5, "Five"}, {6, "Six"}}),
            "known|forced:0|default:0|role:9|role:2:5:Cr:ew:some:lines,5,7:listed,5:4:Five:rmk:"
            R"({"partyLineIds":[],"permission":"off","userIds":[]})");
  EXPECT_FALSE(service_->canChangePassword("alice"));
  EXPECT_EQ(WebUserService::sessionTag(""), "");
  EXPECT_EQ(WebUserService::sessionTag("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The lines no role claims are counted as the roles change, not worked out
// anew for every panel: after each change they are what the roles say.
TEST_F(WebUserGrantsTest, ThePublicLinesFollowEveryChangeOfTheRoles) {
  PanelPartyLines panel;
  panel.lineIds = {5, 6, 7, 8};
  // Adds or replaces the roles named and leaves the others: role 2 keeps its claims on 5 and 7
  // while role 3 comes and moves.
  const auto setRoles = [&](const std::vector<RoleRecord>& roles) {
    audio_worker::SetWebRolesRequest request;
    for (const RoleRecord& role : roles) *request.add_roles() = RoleToProto(role);
    audio_worker::SetWebRolesResponse response;
    ASSERT_TRUE(service_->SetRoles(nullptr, &request, &response).ok());
    ASSERT_EQ(response.error(), "");
  };
  const auto removeRole = [&](std::uint32_t id) {
    audio_worker::RemoveWebRolesRequest request;
    request.add_role_ids(id);
    audio_worker::RemoveWebRolesResponse response;
    ASSERT_TRUE(service_->RemoveRoles(nullptr, &request, &response).ok());
    ASSERT_EQ(response.error(), "");
  };
  EXPECT_EQ(service_->getAllowedPartyLineIds("nobody", 0, panel), (Ids{6, 8}));
  const struct Step {
    const char* name;
    std::function<void()> change;
    Ids open;
  } steps[] = {
      {"a new role naming line 6 twice", [&] { setRoles({Role(3, {6, 6})}); }, {8}},
      {"that role moved to line 8", [&] { setRoles({Role(3, {8})}); }, {6}},
      {"role 2 gives up line 7", [&] { setRoles({Role(2, {5})}); }, {6, 7}},
      {"role 3 removed", [&] { removeRole(3); }, {6, 7, 8}},
      {"role 4 takes line 5 as role 2 lets it go", [&] { setRoles({Role(4, {5}), Role(2, {})}); }, {6, 7, 8}},
      {"role 4 removed", [&] { removeRole(4); }, {5, 6, 7, 8}},
      {"a role of every line still claims the lines it lists", [&] { setRoles({Role(5, {7}, true)}); }, {5, 6, 8}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(service_->getAllowedPartyLineIds("nobody", 0, panel), step.open);
    // The form that takes several bindings must agree with the single one.
    EXPECT_EQ(service_->getAllowedPartyLineIds(std::vector<WebUserService::Binding>{{"nobody", 0}}, panel).at(0),
              step.open);
  }
}

// A panel is told its roles changed when the signature does: so it must
// change with the lines "/me/roles" lists, for a role with keys the lines of
// its keys, with the lines whose panel access names the role, and with their
// names.
TEST_F(WebUserGrantsTest, TheSignatureChangesWithTheLinesARoleReaches) {
  const auto setRole = [&](const RoleRecord& role) {
    audio_worker::SetWebRolesRequest request;
    *request.add_roles() = RoleToProto(role);
    audio_worker::SetWebRolesResponse response;
    ASSERT_TRUE(service_->SetRoles(nullptr, &request, &response).ok());
    ASSERT_EQ(response.error(), "");
  };
  setRole(KeyedRole(2));
  PanelPartyLines panel;
  panel.lineIds = {7, 8, 9, 11, 12, 13};
  PartyLineNames names{{7, "Seven"}, {8, "Eight"}, {9, "Nine"}, {11, "Eleven"}, {12, "Twelve"}, {13, "Thirteen"}};
  const struct Step {
    const char* name;
    std::function<void(RoleRecord&)> change;
    std::function<void(PanelPartyLines&, PartyLineNames&)> lines;
    bool changes;
  } steps[] = {
      {"a key listens to line 9 instead of 8", [](RoleRecord& r) { r.keys[1].mutable_listen_targets(0)->set_party_line_id(9); },
       {}, true},
      {"a key talks to another line too", [](RoleRecord& r) { r.keys[1].add_talk_targets()->set_party_line_id(11); }, {},
       true},
      {"the list beside the keys, which the role does not use", [](RoleRecord& r) { r.partyLineIds = {98}; }, {}, false},
      {"line 12's panel access names the role", {}, [](PanelPartyLines& p, PartyLineNames&) { p.lineRoles[12] = {2}; },
       true},
      {"line 12's panel access names another role too", {},
       [](PanelPartyLines& p, PartyLineNames&) { p.lineRoles[12] = {5, 2}; }, false},
      {"line 9, which a key reaches, is renamed", {}, [](PanelPartyLines&, PartyLineNames& n) { n[9] = "Niner"; }, true},
      {"line 12 is renamed", {}, [](PanelPartyLines&, PartyLineNames& n) { n[12] = "Dozen"; }, true},
      {"line 13, which the role does not reach, is renamed", {},
       [](PanelPartyLines&, PartyLineNames& n) { n[13] = "Baker's"; }, false},
      {"line 12's panel access no longer names the role", {},
       [](PanelPartyLines& p, PartyLineNames&) { p.lineRoles[12] = {5}; }, true},
  };
  // Must start equal to the role stored above, since a step edits this copy and sends the whole
  // role again.
  RoleRecord role = KeyedRole(2);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string before = service_->panelRolesSignature("alice", panel, names);
    if (step.change) {
      step.change(role);
      setRole(role);
    }
    if (step.lines) step.lines(panel, names);
    EXPECT_EQ(service_->panelRolesSignature("alice", panel, names) != before, step.changes) << before;
  }
}

// A removed role leaves no user holding its id, so a role made again under
// that id gives its users nothing they were not given; the users file keeps it.
TEST_F(WebUserGrantsTest, ARemovedRoleIsTakenOffItsUsers) {
  PanelPartyLines panel;
  panel.lineIds = {5, 6, 7};
  audio_worker::RemoveWebRolesRequest remove;
  remove.add_role_ids(2);
  remove.add_role_ids(1);
  audio_worker::RemoveWebRolesResponse removed;
  ASSERT_TRUE(service_->RemoveRoles(nullptr, &remove, &removed).ok());
  ASSERT_EQ(removed.error(), "");
  // The same ids come back, role 1 again with all lines, so a user still holding one would gain
  // its lines at once.
  audio_worker::SetWebRolesRequest again;
  *again.add_roles() = RoleToProto(Role(2, {5}));
  *again.add_roles() = RoleToProto(Role(1, {}, true));
  audio_worker::SetWebRolesResponse set;
  ASSERT_TRUE(service_->SetRoles(nullptr, &again, &set).ok());
  ASSERT_EQ(set.error(), "");
  // A second service made from the same file shows that the removal was written out and not just
  // done in memory.
  const std::unique_ptr<WebUserService> restarted = orvex::testing::MakeTestWebUsers(folder_.file("web_users.json"));
  for (WebUserService* service : {service_.get(), restarted.get()}) {
    audio_worker::GetWebUsersResponse users;
    ASSERT_TRUE(service->GetUsers(nullptr, nullptr, &users).ok());
    for (const audio_worker::WebUser& user : users.users()) {
      SCOPED_TRACE(user.user_id());
      EXPECT_EQ(Ids(user.role_ids().begin(), user.role_ids().end()), user.user_id() == "stale" ? Ids{9} : Ids{});
      // forced was bound to role 1 and alice had 2 as default, so a removal has to clear these two
      // fields as well as the list.
      EXPECT_EQ(user.forced_role_id(), 0u);
      EXPECT_EQ(user.default_role_id(), 0u);
    }
    for (const char* user : {"alice", "forced"}) {
      EXPECT_EQ(service->getAllowedPartyLineIds(user, 2, panel), (Ids{6, 7})) << user;
      EXPECT_EQ(service->getAllowedPartyLineIds(user, 1, panel), (Ids{6, 7})) << user;
    }
  }
}

// A role name an API request could not carry is refused with the finding by
// the API, and left out of what the administration application sends.
TEST_F(WebUserGrantsTest, ARoleOrUserTextOverTheLimitIsRefusedWhereItArrives) {
  audio_worker::SetWebRolesRequest request;
  RoleRecord huge = Role(3, {5});
  huge.name = std::string(300 * 1024, 'n');
  *request.add_roles() = RoleToProto(Role(4, {5}));
  *request.add_roles() = RoleToProto(huge);
  audio_worker::SetWebRolesResponse response;
  ASSERT_TRUE(service_->SetRoles(nullptr, &request, &response).ok());
  // One bad role refuses the whole request: role 4 is valid and comes first, yet it is not stored.
  // The call itself returns ok and the response carries the refusal.
  EXPECT_EQ(response.status(), audio_worker::WEB_USER_ACTION_STATUS_INVALID);
  EXPECT_EQ(response.error(), "role 3: name is 307200 bytes long, over the limit of 256 bytes");
  audio_worker::GetWebRolesResponse roles;
  ASSERT_TRUE(service_->GetRoles(nullptr, nullptr, &roles).ok());
  EXPECT_EQ(roles.roles_size(), 2);  // the two of the users file, nothing of the refused list

  // A change the administration application sends is refused where it is
  // over the limits: a new record is skipped, a record the core holds stays.
  google::protobuf::RepeatedPtrField<audio_worker::WebUser> users;
  users.Add()->set_user_id("kept");
  audio_worker::WebUser& overlong = *users.Add();
  overlong.set_user_id("overlong");
  overlong.set_display_name(std::string(257, 'd'));
  audio_worker::WebUser& alice = *users.Add();
  alice.set_user_id("alice");
  alice.set_display_name(std::string(257, 'a'));
  // Role 4 and the overlong role 3 come from the refused request and are new to the core; role 1,
  // added below, is one it holds.
  google::protobuf::RepeatedPtrField<audio_worker::WebRole> sent = request.roles();
  RoleRecord lead = Role(1, {5});
  lead.name = std::string(257, 'l');
  *sent.Add() = RoleToProto(lead);
  orvex::testing::CapturingLogSink log;
  // Unlike SetRoles, this takes the lists as the full state: forced, stale and role 2 are not in
  // them and are gone afterwards. A bad entry spoils itself alone, so role 4 is added although
  // role 3 is skipped.
  service_->applyPanelUsers(users, sent);
  audio_worker::GetWebUsersResponse kept;
  ASSERT_TRUE(service_->GetUsers(nullptr, nullptr, &kept).ok());
  ASSERT_EQ(kept.users_size(), 2);
  for (const audio_worker::WebUser& user : kept.users()) {
    EXPECT_TRUE(user.user_id() == "kept" || user.user_id() == "alice") << user.user_id();
    if (user.user_id() == "alice") {
      // The stored record stays whole: no shortened name is taken over, and the password hash of
      // the file survives an entry that carried none.
      EXPECT_EQ(user.display_name(), "");
      EXPECT_EQ(user.password_hash(), "x");
    }
  }
  roles.Clear();
  ASSERT_TRUE(service_->GetRoles(nullptr, nullptr, &roles).ok());
  ASSERT_EQ(roles.roles_size(), 2);
  EXPECT_EQ(roles.roles(0).role_id(), 1u);
  EXPECT_EQ(roles.roles(0).name(), "Lead");
  EXPECT_EQ(roles.roles(1).role_id(), 4u);
  EXPECT_TRUE(log.any("Orvex Admin sent a panel role that cannot be kept (role 3: name is 307200 bytes long, over the "
                      "limit of 256 bytes); skipped"));
  EXPECT_TRUE(log.any("Orvex Admin sent a panel role that cannot be kept (role 1: name is 257 bytes long, over the "
                      "limit of 256 bytes); the core's own record stays"));
  EXPECT_TRUE(log.any("Orvex Admin sent a panel user that cannot be kept (user 'overlong': display_name is 257"));
  EXPECT_TRUE(log.any("(user 'alice': display_name is 257 bytes long, over the limit of 256 bytes); the core's own "
                      "record stays"));
}

// A role's or user's own media settings that SetRoles and UpdateUser refuse
// are refused from the administration application's configuration too: a new
// record is skipped, a record the core holds stays as it was.
TEST_F(WebUserGrantsTest, MediaSettingsTheApiRefusesAreRefusedFromTheAdministrationApplication) {
  struct Row {
    const char* what;
    // Applied to a role's profiles and to a user's, so one row holds both kinds of record to the
    // same finding.
    std::function<void(audio_worker::PanelAudioProfile&, audio_worker::PanelVideoProfile&)> set;
    const char* finding;
  };
  const std::vector<Row> rows = {
      {"a bit rate past the codec's", [](auto& audio, auto&) { audio.set_bitrate_kbps(100000); },
       "audio_profile.bitrate_kbps 100000 must be 0 (automatic) or 6-510"},
      {"a packet time no panel sends", [](auto& audio, auto&) { audio.set_packet_time_ms(7); },
       "audio_profile.packet_time_ms 7 must be 10, 20, 40 or 60"},
      {"a complexity past 10", [](auto& audio, auto&) { audio.set_complexity(99); },
       "audio_profile.complexity 99 must be 0-10"},
      {"a frame rate past 60", [](auto&, auto& video) { video.set_max_fps(100000); },
       "video_profile.max_fps 100000 must be 0 (the source's) or 1-60"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    audio_worker::WebRole lead = RoleToProto(Role(1, {}, true));
    lead.set_name("Lead");
    row.set(*lead.mutable_audio_profile(), *lead.mutable_video_profile());
    // The mutable accessors create both profiles even when the row sets a value in one, and an
    // empty profile would still count as present. Clearing the one without content leaves just the
    // profile under test.
    if (lead.audio_profile().ByteSizeLong() == 0) lead.clear_audio_profile();
    if (lead.video_profile().ByteSizeLong() == 0) lead.clear_video_profile();
    audio_worker::WebRole added = lead;
    // The same bad setting under an id the core does not hold: lead shows that a stored role
    // stays, added that a new one is skipped.
    added.set_role_id(8);
    audio_worker::SetWebRolesRequest request;
    *request.add_roles() = added;
    audio_worker::SetWebRolesResponse response;
    ASSERT_TRUE(service_->SetRoles(nullptr, &request, &response).ok());
    EXPECT_EQ(response.error(), std::string("role 8: ") + row.finding);

    google::protobuf::RepeatedPtrField<audio_worker::WebUser> users;
    // An id alone makes a valid record, so alice is kept while paced, new and with the bad
    // setting, is skipped.
    users.Add()->set_user_id("alice");
    audio_worker::WebUser& paced = *users.Add();
    paced.set_user_id("paced");
    row.set(*paced.mutable_audio_profile(), *paced.mutable_video_profile());
    if (paced.audio_profile().ByteSizeLong() == 0) paced.clear_audio_profile();
    if (paced.video_profile().ByteSizeLong() == 0) paced.clear_video_profile();
    google::protobuf::RepeatedPtrField<audio_worker::WebRole> roles;
    *roles.Add() = lead;
    *roles.Add() = added;
    orvex::testing::CapturingLogSink log;
    service_->applyPanelUsers(users, roles);
    audio_worker::GetWebRolesResponse kept;
    ASSERT_TRUE(service_->GetRoles(nullptr, nullptr, &kept).ok());
    // Role 2 is not in the list sent and goes. The service lives on from row to row, so later rows
    // begin with role 1 and alice alone; as the refused settings do not reach role 1, the checks
    // hold for each row.
    ASSERT_EQ(kept.roles_size(), 1);
    EXPECT_EQ(kept.roles(0).role_id(), 1u);
    EXPECT_FALSE(kept.roles(0).has_audio_profile());
    EXPECT_FALSE(kept.roles(0).has_video_profile());
    audio_worker::GetWebUsersResponse listed;
    ASSERT_TRUE(service_->GetUsers(nullptr, nullptr, &listed).ok());
    ASSERT_EQ(listed.users_size(), 1);
    EXPECT_EQ(listed.users(0).user_id(), "alice");
    EXPECT_TRUE(log.any(std::string("Orvex Admin sent a panel role that cannot be kept (role 1: ") + row.finding +
                        "); the core's own record stays"));
    EXPECT_TRUE(log.any(std::string("Orvex Admin sent a panel role that cannot be kept (role 8: ") + row.finding +
                        "); skipped"));
    EXPECT_TRUE(log.any(std::string("Orvex Admin sent a panel user that cannot be kept (user 'paced': ") + row.finding +
                        "); skipped"));
  }
}

TEST(PanelRouteHelpersTest, CookiesClientKindsAndCapabilities) {
  struct Cookie {
    const char* header;
    const char* value;
  };
  // The name must match in case, and the space after a semicolon is optional. Of two cookies with
  // one name the first counts. A missing cookie and one without a value both give an empty string.
  for (const Cookie c : {Cookie{"a=1; orvex_session=tok", "tok"}, Cookie{"orvex_session=", ""},
                         Cookie{"Orvex_session=x", ""}, Cookie{"a=1;orvex_session=t;orvex_session=u", "t"},
                         Cookie{"novalue", ""}, Cookie{"a=1; b", ""}, Cookie{"", ""}})
    EXPECT_EQ(ExtractCookie(c.header, "orvex_session"), c.value) << c.header;

  using orvex::WebClientKind;
  struct Kind {
    const char* client;
    const char* agent;
    WebClientKind kind;
  };
  // A client name decides before the agent is looked at: it is trimmed and compared without case,
  // and "other" stays a browser despite its okhttp agent. Without a name the agent decides:
  // okhttp/ counts at its start and not further in, while CFNetwork is found behind an app's name.
  for (const Kind k : {Kind{" DeDaVoVeV ", "", WebClientKind::companion}, Kind{"other", "okhttp/4", WebClientKind::browser},
                       Kind{"", "okhttp/4.2", WebClientKind::companion}, Kind{"", "Mozilla/5.0 okhttp/", WebClientKind::browser},
                       Kind{"", "App CFNetwork/1 Darwin/22", WebClientKind::companion}, Kind{"", "", WebClientKind::browser},
                       Kind{"", "curl/8", WebClientKind::browser}})
    EXPECT_EQ(orvex::ClassifyWebClient(k.client, k.agent), k.kind) << k.client << "|" << k.agent;
  EXPECT_STREQ(orvex::WebClientKindName(WebClientKind::companion), "dedavovev");

  const auto parse = [](const char* text) { return ClientCapabilities::FromConnectBody(nlohmann::json::parse(text)); };
  // 0 stands for no usable protocol number, be it missing, a string or a fraction; none of these
  // makes the parse fail.
  EXPECT_EQ(parse(R"({"connToken": "x"})").protocol, 0);
  EXPECT_EQ(parse(R"({"protocol": 4})").protocol, 4);
  EXPECT_EQ(parse(R"({"protocol": "4"})").protocol, 0);
  EXPECT_EQ(parse(R"({"protocol": 4.5})").protocol, 0);
  // An entry that is no string is passed over and the rest kept, while a value that is no list
  // gives no features at all.
  EXPECT_EQ(parse(R"({"features": ["keys", 3, "rmk"]})").features, (std::unordered_set<std::string>{"keys", "rmk"}));
  EXPECT_TRUE(parse(R"({"features": "keys"})").features.empty());
  // Names the engine does not offer are not kept, however many come.
  EXPECT_EQ(parse(R"({"features": ["rmk", "x-made-up", "", "RMK", "rmk"]})").features,
            (std::unordered_set<std::string>{"rmk"}));
  // The one known name comes after 100000 unknown ones, so the list has to be read to its end, and
  // the result still holds a single entry.
  nlohmann::json many = {{"features", nlohmann::json::array()}};
  for (int i = 0; i < 100000; ++i) many["features"].push_back("f" + std::to_string(i));
  many["features"].push_back("video");
  EXPECT_EQ(ClientCapabilities::FromConnectBody(many).features, (std::unordered_set<std::string>{"video"}));
}

}  // namespace web_user_grants_test
