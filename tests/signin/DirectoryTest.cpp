// The rules of directory sign-in as tables: bare names, binds, filters,
// escapes, DN comparison, ports, group roles, validation and the walk over
// several directories (with a scripted client).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "signin/Directory.h"

namespace directory_test {

namespace directory = orvex::directory;
using audio_worker::DirectoryConfig;

DirectoryConfig Ad(const std::string& domain = "corp.example") {
  DirectoryConfig config;
  config.set_kind(audio_worker::DIRECTORY_KIND_ACTIVE_DIRECTORY);
  config.set_domain(domain);
  config.set_base_dn("dc=corp,dc=example");
  return config;
}

DirectoryConfig Ldap() {
  DirectoryConfig config;
  config.set_kind(audio_worker::DIRECTORY_KIND_LDAP);
  config.set_base_dn("ou=people,dc=example,dc=org");
  return config;
}

TEST(DirectoryNamesTest, TypedNamesGiveBareNamesBindsAndFilters) {
  struct Case {
    const char* typed;
    const char* bare;
    bool qualified;
  };
  for (const Case& c : std::vector<Case>{{"CORP\\alice", "alice", true},
                                         {"alice@corp.example", "alice", true},
                                         {"  alice  ", "alice", false},
                                         {"a@b@corp", "a@b", true},
                                         {"X\\Y\\z", "Y\\z", true},
                                         {" CORP\\ bob @x ", "bob", true},
                                         {"", "", false}}) {
    EXPECT_EQ(directory::UserName(c.typed), c.bare) << c.typed;
    EXPECT_EQ(directory::IsQualified(c.typed), c.qualified) << c.typed;
  }

  struct Bind {
    DirectoryConfig config;
    const char* typed;
    const char* bind;
  };
  DirectoryConfig cnFormat = Ad();
  cnFormat.set_bind_format("cn={user},ou=Staff,{base_dn}");
  DirectoryConfig placeholderInDomain = Ad("{user}.{base_dn}");
  for (const Bind& c : std::vector<Bind>{
           {Ad(), "CORP\\alice", "CORP\\alice"},
           {Ad(), "alice@corp.example", "alice@corp.example"},
           {Ad(), "  alice  ", "alice@corp.example"},
           {Ad(), "Smith, Jo", "Smith, Jo@corp.example"},
           {cnFormat, "Smith, Jo", "cn=Smith\\, Jo,ou=Staff,dc=corp,dc=example"},
           {cnFormat, "CORP\\#lead ", "cn=\\#lead,ou=Staff,dc=corp,dc=example"},
           // What a placeholder puts in is a value: neither the typed name nor
           // a setting is read as a template.
           {placeholderInDomain, "al", "al@{user}.{base_dn}"},
           {Ad(), "{domain}", "{domain}@corp.example"},
           {Ldap(), "{base_dn}", "uid={base_dn},ou=people,dc=example,dc=org"},
           {Ldap(), "x{domain}{base_dn}", "uid=x{domain}{base_dn},ou=people,dc=example,dc=org"},
           {Ldap(), "alice", "uid=alice,ou=people,dc=example,dc=org"},
           {Ldap(), "a+b=c", "uid=a\\+b\\=c,ou=people,dc=example,dc=org"},
       }) {
    EXPECT_EQ(directory::BindName(c.config, c.typed), c.bind) << c.typed;
  }

  EXPECT_EQ(directory::UserFilter(Ad(), "a*(b)\\"), "(sAMAccountName=a\\2a\\28b\\29\\5c)");
  EXPECT_EQ(directory::UserFilter(Ldap(), std::string("x\0y", 3)), "(uid=x\\00y)");
  DirectoryConfig mail = Ldap();
  mail.set_user_filter("(&(mail={user})(uid={user}))");
  EXPECT_EQ(directory::UserFilter(mail, "j*"), "(&(mail=j\\2a)(uid=j\\2a))");
}

TEST(DirectoryNamesTest, EscapesAndDnComparison) {
  struct Dn {
    std::string value;
    std::string escaped;
  };
  for (const Dn& c : std::vector<Dn>{{" lead", "\\ lead"},
                                     {"#1", "\\#1"},
                                     {"a#1", "a#1"},
                                     {"trail ", "trail\\ "},
                                     {"in side", "in side"},
                                     {"q\"+,;<=>\\", "q\\\"\\+\\,\\;\\<\\=\\>\\\\"},
                                     {std::string("n\0l", 3), "n\\00l"},
                                     {" ", "\\ "}}) {
    EXPECT_EQ(directory::EscapeDn(c.value), c.escaped) << c.value;
  }
  EXPECT_EQ(directory::NormalizeDn(" CN = Crew , OU=Groups+X = y "), "cn=crew,ou=groups+x=y");
  EXPECT_EQ(directory::NormalizeDn("cn=A\\, B ,dc=x"), "cn=a\\, b,dc=x");
  EXPECT_EQ(directory::NormalizeDn(" cn=Ops\\ ,dc=X\\  "), "cn=ops\\ ,dc=x\\ ");

  struct Match {
    const char* configured;
    const char* group;
    bool matches;
  };
  for (const Match& c : std::vector<Match>{
           {"crew", "CN=Crew,OU=Groups,DC=x", true},
           {" CREW ", "cn=crew,dc=x", true},
           {"Crew", "cn=Crew Leads,dc=x", false},
           {"Smith, Jo", "cn=Smith\\, Jo,dc=x", true},
           {"a", "cn=a+uid=b,dc=x", true},
           {"cn=crew, ou=groups,dc=X", "CN=Crew,OU=Groups , DC=x", true},
           {"cn=crew,dc=y", "cn=crew,dc=x", false},
           {"crew", "crew", false},
           {"  ", "cn=,dc=x", false},
           // An escaped space is part of the value: "Ops " is not "Ops,".
           {"cn=Ops\\,dc=x", "cn=Ops\\ ,dc=x", false},
           {"cn=Ops\\ , dc=x", "CN=ops\\ ,dc=x", true},
       }) {
    EXPECT_EQ(directory::GroupMatches(c.configured, c.group), c.matches) << c.configured << " / " << c.group;
  }
}

TEST(DirectorySettingsTest, PortsSessionsRolesAndRequests) {
  DirectoryConfig config = Ldap();
  struct Port {
    std::uint32_t port;
    audio_worker::DirectoryTransport transport;
    std::uint16_t effective;
  };
  for (const Port& c : std::vector<Port>{{0, audio_worker::DIRECTORY_TRANSPORT_START_TLS, 389},
                                         {0, audio_worker::DIRECTORY_TRANSPORT_LDAPS, 636},
                                         {70000, audio_worker::DIRECTORY_TRANSPORT_LDAPS, 636},
                                         {1, audio_worker::DIRECTORY_TRANSPORT_LDAPS, 1},
                                         {65535, audio_worker::DIRECTORY_TRANSPORT_START_TLS, 65535}}) {
    config.set_port(c.port);
    config.set_transport(c.transport);
    EXPECT_EQ(directory::Port(config), c.effective) << c.port;
  }
  for (const auto& [hours, seconds] : std::vector<std::pair<std::uint32_t, std::uint64_t>>{
           {0, 43200}, {1, 3600}, {168, 604800}, {500, 604800}}) {
    config.set_session_hours(hours);
    EXPECT_EQ(directory::SessionSeconds(config), seconds) << hours;
  }

  auto* first = config.add_group_roles();
  first->set_group("crew");
  first->add_role_ids(3);
  first->add_role_ids(1);
  first->add_role_ids(0);
  auto* second = config.add_group_roles();
  second->set_group("cn=ops,ou=groups,dc=example,dc=org");
  second->add_role_ids(1);
  second->add_role_ids(2);
  auto* third = config.add_group_roles();
  third->set_group("absent");
  third->add_role_ids(9);
  EXPECT_EQ(directory::RolesFor(config, {"cn=Crew,dc=x", "CN=ops, OU=groups,dc=example,dc=org"}),
            (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_TRUE(directory::RolesFor(config, {}).empty());

  DirectoryConfig single = Ldap();
  single.set_host("  ::1 ");
  single.set_ca_certificate_pem("PEM");
  const directory::Request request = directory::MakeRequest(single, " alice ", "pw", "/ca.pem");
  EXPECT_EQ(request.host, "::1");
  EXPECT_EQ(request.port, 636);
  EXPECT_FALSE(request.start_tls);
  EXPECT_EQ(request.ca_file, "/ca.pem");
  EXPECT_EQ(request.bind_name, "uid=alice,ou=people,dc=example,dc=org");
  EXPECT_EQ(request.filter, "(uid=alice)");
  EXPECT_EQ(request.username, "alice");
  EXPECT_FALSE(request.active_directory);
  EXPECT_EQ(request.timeout_seconds, 10);
  single.clear_ca_certificate_pem();
  EXPECT_EQ(directory::MakeRequest(single, "alice", "pw", "/ca.pem").ca_file, "");
  DirectoryConfig nested = Ad();
  nested.set_nested_groups(true);
  EXPECT_TRUE(directory::MakeRequest(nested, "a", "b", "").nested_groups);
  DirectoryConfig ldapNested = Ldap();
  ldapNested.set_nested_groups(true);
  EXPECT_FALSE(directory::MakeRequest(ldapNested, "a", "b", "").nested_groups);

  std::vector<std::string> groups;
  directory::AddGroups(groups, {"cn=A,dc=x", "CN=a,DC=X", ""});
  directory::AddGroups(groups, {"cn=a,dc=X"});
  EXPECT_EQ(groups, std::vector<std::string>{"cn=A,dc=x"});
  std::vector<std::string> many;
  for (int i = 0; i < 1200; ++i) many.push_back("cn=g" + std::to_string(i));
  directory::AddGroups(groups, std::vector<std::string_view>(many.begin(), many.end()));
  EXPECT_EQ(groups.size(), directory::kMaxGroups);
}

TEST(DirectorySettingsTest, ModesServersAndValidationTexts) {
  DirectoryConfig off = Ad();
  off.set_port(70000);
  EXPECT_TRUE(directory::Servers(off).empty());
  EXPECT_FALSE(directory::Enabled(off));
  EXPECT_EQ(directory::Validate(off), "port must be 65535 or less");
  off.set_port(0);
  EXPECT_EQ(directory::Validate(off), "");  // the host, base and domain checks wait for enabled

  DirectoryConfig single = Ad(" corp ");
  single.set_enabled(true);
  single.set_host("dc1");
  single.mutable_entra()->set_enabled(true);
  const auto servers = directory::Servers(single);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].id, "");
  EXPECT_EQ(servers[0].name, "corp");
  EXPECT_FALSE(servers[0].config.has_entra());

  struct Refusal {
    std::function<void(DirectoryConfig&)> change;
    const char* message;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {[](DirectoryConfig& d) { d.set_session_hours(169); }, "session_hours must be 168 or less"},
           {[](DirectoryConfig& d) { d.set_bind_format("cn=x"); }, "bind_format and user_filter must contain {user}"},
           {[](DirectoryConfig& d) { d.set_user_filter("(uid=x)"); }, "bind_format and user_filter must contain {user}"},
           {[](DirectoryConfig& d) { d.set_host("  "); }, "host is required"},
           {[](DirectoryConfig& d) { d.set_base_dn(" "); }, "base_dn is required"},
           {[](DirectoryConfig& d) { d.set_domain(" "); }, "domain is required for Active Directory"},
           {[](DirectoryConfig& d) { d.set_domain(""); d.set_bind_format("{user}@x"); }, ""},
       }) {
    DirectoryConfig changed = single;
    c.change(changed);
    EXPECT_EQ(directory::ValidateAll(changed), c.message);
  }

  DirectoryConfig lists;
  lists.set_enabled(false);
  for (int i = 0; i < 65; ++i) {
    auto* server = lists.add_servers();
    server->set_host("h");
    server->set_base_dn("dc=x");
    server->set_kind(audio_worker::DIRECTORY_KIND_LDAP);
  }
  EXPECT_EQ(directory::ValidateAll(lists), "at most 64 directory servers");
  lists.mutable_servers()->RemoveLast();
  EXPECT_EQ(directory::ValidateAll(lists), "");
  lists.mutable_servers(3)->set_name("Branch");
  lists.mutable_servers(3)->set_host("");
  EXPECT_EQ(directory::ValidateAll(lists), "Branch: host is required");
  lists.mutable_servers(3)->set_name("");
  lists.mutable_servers(3)->set_id("b3");
  EXPECT_EQ(directory::ValidateAll(lists), "b3: host is required");
  lists.mutable_servers(3)->set_id("");
  EXPECT_EQ(directory::ValidateAll(lists), "host is required");

  DirectoryConfig tenantsOnly;
  tenantsOnly.set_enabled(true);
  tenantsOnly.add_entra_tenants()->set_id("t");
  EXPECT_TRUE(directory::UsesLists(tenantsOnly));
  EXPECT_TRUE(directory::Servers(tenantsOnly).empty());
  EXPECT_EQ(directory::ValidateAll(tenantsOnly), "");

  DirectoryConfig two;
  two.add_servers()->set_id("a");
  two.add_servers()->set_id("b");
  EXPECT_EQ(directory::FindServer(directory::Servers(two), "b")->id, "b");
  EXPECT_FALSE(directory::FindServer(directory::Servers(two), "B").has_value());
  EXPECT_TRUE(directory::Servers(two)[1].config.enabled());
}

// Answers from a script, and the requests it was given.
class ScriptedClient final : public directory::Client {
 public:
  explicit ScriptedClient(std::vector<directory::Attempt> answers) : answers_(std::move(answers)) {}
  directory::Attempt Authenticate(const directory::Request& request) override {
    requests.push_back(request);
    return answers_.at(requests.size() - 1);
  }
  std::vector<directory::Request> requests;

 private:
  std::vector<directory::Attempt> answers_;
};

TEST(DirectoryOrderTest, LaterDirectoriesAreAskedOnlyWhenAnEarlierCouldNotBeUsed) {
  DirectoryConfig config;
  for (const char* name : {"First", ""}) {
    auto* server = config.add_servers();
    server->set_name(name);
    server->set_host(std::string(name).empty() ? "second.example" : "first.example");
    server->set_base_dn("dc=x");
    server->set_ca_certificate_pem("PEM");
  }
  const auto servers = directory::Servers(config);
  std::vector<std::size_t> caAsked;
  const auto ca = [&](std::size_t i) {
    caAsked.push_back(i);
    return "/ca_" + std::to_string(i);
  };
  const directory::Attempt down{false, false, "down", "", {}};
  const directory::Attempt refused{false, true, "The directory refused the user name or password", "", {}};
  const directory::Attempt ok{true, false, "", "uid=a", {"cn=g"}};

  ScriptedClient firstDown({down, ok});
  auto lookup = directory::AuthenticateInOrder(firstDown, servers, "a", "pw", ca);
  EXPECT_TRUE(lookup.ok);
  EXPECT_EQ(lookup.server, 1);
  EXPECT_EQ(lookup.user_dn, "uid=a");
  EXPECT_EQ(caAsked, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(firstDown.requests[1].ca_file, "/ca_1");

  ScriptedClient firstRefuses({refused, ok});
  lookup = directory::AuthenticateInOrder(firstRefuses, servers, "a", "pw", ca);
  EXPECT_FALSE(lookup.ok);
  EXPECT_TRUE(lookup.definitive);
  EXPECT_EQ(lookup.server, 0);
  EXPECT_EQ(firstRefuses.requests.size(), 1u);

  ScriptedClient bothDown({down, directory::Attempt{false, false, "tls", "", {}}});
  lookup = directory::AuthenticateInOrder(bothDown, servers, "a", "pw", ca);
  EXPECT_FALSE(lookup.ok);
  EXPECT_FALSE(lookup.definitive);
  EXPECT_EQ(lookup.server, -1);
  EXPECT_EQ(lookup.message, "First: down; second.example: tls");

  ScriptedClient none({});
  lookup = directory::AuthenticateInOrder(none, {}, "a", "pw", ca);
  EXPECT_EQ(lookup.message, "no directory server is configured");
  EXPECT_EQ(lookup.server, -1);
}

}  // namespace directory_test
