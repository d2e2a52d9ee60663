// OpenLdapClient against Debian's slapd, started here on private ports with a
// generated configuration and an openssl-made CA: LDAPS and StartTLS, the
// certificate always checked, wrong passwords definitive, the group searches
// of both kinds, the order over two directories, a server that never
// answers and a watch thread the host refuses.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "signin/Directory.h"
#include "signin/OpenLdapClient.h"
#include "support/FreePort.h"
#include "support/HeldPort.h"
#include "support/PidsCgroup.h"
#include "support/SlapdServer.h"
#include "support/TempFolder.h"

namespace open_ldap_client_test {

namespace directory = orvex::directory;
using orvex::testing::SlapdServer;
using orvex::testing::TempFolder;

const std::string kPeople = std::string("ou=people,") + SlapdServer::kBase;
const std::string kGroups = std::string("ou=groups,") + SlapdServer::kBase;

class OpenLdapClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder();
    server_ = new SlapdServer(folder_->path().string());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete folder_;
  }
  void SetUp() override { ASSERT_EQ(server_->error(), "") << "slapd could not be started"; }

  // A request of the LDAP kind for a typed name, as MakeRequest builds it.
  static directory::Request Request(const std::string& typed, const std::string& password, bool startTls,
                                    const std::string& caFile) {
    audio_worker::DirectoryConfig config;
    config.set_kind(audio_worker::DIRECTORY_KIND_LDAP);
    config.set_host("127.0.0.1");
    config.set_transport(startTls ? audio_worker::DIRECTORY_TRANSPORT_START_TLS
                                  : audio_worker::DIRECTORY_TRANSPORT_LDAPS);
    config.set_port(static_cast<std::uint32_t>(startTls ? server_->ldapPort() : server_->ldapsPort()));
    config.set_base_dn(SlapdServer::kBase);
    config.set_bind_format("uid={user}," + kPeople);
    config.set_ca_certificate_pem("given");
    return directory::MakeRequest(config, typed, password, caFile);
  }

  static TempFolder* folder_;
  static SlapdServer* server_;
};
TempFolder* OpenLdapClientTest::folder_ = nullptr;
SlapdServer* OpenLdapClientTest::server_ = nullptr;

// A list entry of the LDAP kind on 127.0.0.1 at `port`, named by its id "s<n>".
void AddServer(audio_worker::DirectoryConfig& config, int port) {
  auto* server = config.add_servers();
  server->set_id("s" + std::to_string(config.servers_size()));
  server->set_name(server->id());
  server->set_kind(audio_worker::DIRECTORY_KIND_LDAP);
  server->set_host("127.0.0.1");
  server->set_port(static_cast<std::uint32_t>(port));
  server->set_base_dn(SlapdServer::kBase);
  server->set_bind_format("uid={user}," + kPeople);
  server->set_ca_certificate_pem("given");
}

std::vector<std::string> Sorted(std::vector<std::string> groups) {
  std::sort(groups.begin(), groups.end());
  return groups;
}

TEST_F(OpenLdapClientTest, EachTransportAndOutcomeAnswersAsItShould) {
  directory::OpenLdapClient client;
  const std::string ca = server_->caFile();
  const std::string alice = "uid=alice," + kPeople;
  const std::vector<std::string> aliceGroups{"cn=Crew," + kGroups, "cn=ops," + kGroups};
  struct Case {
    const char* name;
    directory::Request request;
    bool ok;
    bool definitive;
    std::string message;  // a prefix
  };
  const std::string unreachableLdaps = "Could not connect securely to 127.0.0.1:" +
                                       std::to_string(server_->ldapsPort()) + " (";
  const std::string unreachableStartTls = "Could not connect securely to 127.0.0.1:" +
                                          std::to_string(server_->ldapPort()) + " (StartTLS: ";
  const std::vector<Case> cases{
      {"ldaps", Request("alice", "alice-pw", false, ca), true, false, ""},
      {"starttls", Request(" EXAMPLE\\alice ", "alice-pw", true, ca), true, false, ""},
      {"wrong password", Request("alice", "nope", false, ca), false, true,
       "The directory refused the user name or password"},
      {"empty password", Request("alice", "", false, ca), false, true,
       "The directory refused the user name or password"},
      {"wrong ca ldaps", Request("alice", "alice-pw", false, server_->otherCaFile()), false, false, unreachableLdaps},
      {"wrong ca starttls", Request("alice", "alice-pw", true, server_->otherCaFile()), false, false,
       unreachableStartTls},
      {"no such user", Request("nobody", "x", false, ca), false, true, "The directory refused the user name or password"},
  };
  for (const Case& c : cases) {
    const directory::Attempt attempt = client.Authenticate(c.request);
    EXPECT_EQ(attempt.ok, c.ok) << c.name << ": " << attempt.message;
    EXPECT_EQ(attempt.definitive, c.definitive) << c.name << ": " << attempt.message;
    EXPECT_EQ(attempt.message.rfind(c.message, 0), 0u) << c.name << ": " << attempt.message;
    if (c.ok) {
      EXPECT_EQ(attempt.user_dn, alice) << c.name;
      EXPECT_EQ(Sorted(attempt.groups), Sorted(aliceGroups)) << c.name;
    }
  }
  // The wrong CA's message ends with the advice.
  const auto wrongCa = client.Authenticate(Request("alice", "alice-pw", false, server_->otherCaFile()));
  EXPECT_NE(wrongCa.message.find("). Check the server name, port, encryption and CA certificate"), std::string::npos)
      << wrongCa.message;

  // A user filter that finds nobody after a good bind is definitive.
  directory::Request missing = Request("bob", "bob-pw", false, ca);
  missing.filter = "(uid=nobody-here)";
  const auto notFound = client.Authenticate(missing);
  EXPECT_FALSE(notFound.ok);
  EXPECT_TRUE(notFound.definitive);
  EXPECT_EQ(notFound.message, "The user filter didn't find the user under the base DN");
  directory::Request many = Request("bob", "bob-pw", false, ca);
  many.filter = "(objectClass=inetOrgPerson)";
  const auto ambiguous = client.Authenticate(many);
  EXPECT_FALSE(ambiguous.definitive);
  EXPECT_EQ(ambiguous.message, "The user filter found more than one user");
}

// Where the host refuses the thread that watches the connection (this test's
// process in a pids cgroup with no task to spare), the directory is not
// asked: the attempt fails as an unreachable directory's does, not definitive,
// rather than end the sign-in with an exception.
TEST_F(OpenLdapClientTest, AWatchTheHostRefusesAThreadLeavesTheDirectoryUnasked) {
  directory::OpenLdapClient client;
  orvex::testing::PidsCgroup tasks("ldap");
  if (!tasks.Available()) GTEST_SKIP() << tasks.WhyNot();
  ASSERT_TRUE(tasks.Join(getpid()));
  ASSERT_TRUE(tasks.SetLimitAbove(0));
  directory::Attempt attempt;
  EXPECT_NO_THROW(attempt = client.Authenticate(Request("alice", "alice-pw", false, server_->caFile())));
  ASSERT_TRUE(tasks.SetLimit(100000));
  ASSERT_TRUE(tasks.Leave(getpid()));
  EXPECT_FALSE(attempt.ok);
  EXPECT_FALSE(attempt.definitive);
  EXPECT_NE(attempt.message.find("the host refused the engine a thread"), std::string::npos) << attempt.message;
  // Once the limit is lifted the directory answers again.
  EXPECT_TRUE(client.Authenticate(Request("alice", "alice-pw", false, server_->caFile())).ok);
}

TEST_F(OpenLdapClientTest, ActiveDirectoryKindReadsMemberOfWithADnBindFormat) {
  audio_worker::DirectoryConfig config;
  config.set_kind(audio_worker::DIRECTORY_KIND_ACTIVE_DIRECTORY);
  config.set_host("127.0.0.1");
  config.set_port(static_cast<std::uint32_t>(server_->ldapsPort()));
  config.set_base_dn(SlapdServer::kBase);
  config.set_bind_format("uid={user}," + kPeople);
  config.set_user_filter("(uid={user})");
  config.set_ca_certificate_pem("given");
  auto* grant = config.add_group_roles();
  grant->set_group("engineers");
  grant->add_role_ids(7);
  directory::OpenLdapClient client;
  const auto attempt = client.Authenticate(directory::MakeRequest(config, "carol", "carol-pw", server_->caFile()));
  ASSERT_TRUE(attempt.ok) << attempt.message;
  // memberOf only: the posix group of the LDAP kind's search is not asked for.
  EXPECT_EQ(Sorted(attempt.groups), Sorted({"cn=Crew," + kGroups, "cn=Engineers," + kGroups}));
  EXPECT_EQ(directory::RolesFor(config, attempt.groups), std::vector<std::uint32_t>{7});
}

TEST_F(OpenLdapClientTest, TheFirstOfTwoDirectoriesOnAClosedPortLeavesTheSignInToTheSecond) {
  audio_worker::DirectoryConfig config;
  for (const int port : {orvex::testing::FreePort(), server_->ldapsPort()}) AddServer(config, port);
  directory::OpenLdapClient client;
  const auto lookup = directory::AuthenticateInOrder(client, directory::Servers(config), "alice", "alice-pw",
                                                     [&](std::size_t) { return server_->caFile(); });
  EXPECT_TRUE(lookup.ok) << lookup.message;
  EXPECT_EQ(lookup.server, 1);
}

TEST_F(OpenLdapClientTest, ASilentServerCostsTheRequestsTimeOut) {
  // Accepts connections (the kernel completes them) and never says a word.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  directory::OpenLdapClient client;
  for (const bool startTls : {false, true}) {
    directory::Request request = Request("alice", "alice-pw", startTls, server_->caFile());
    request.port = static_cast<std::uint16_t>(port);
    request.timeout_seconds = 1;
    const auto start = std::chrono::steady_clock::now();
    const auto attempt = client.Authenticate(request);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(attempt.ok);
    EXPECT_FALSE(attempt.definitive) << attempt.message;
    EXPECT_LT(took, std::chrono::seconds(4)) << (startTls ? "StartTLS: " : "LDAPS: ") << attempt.message;
  }
  ::close(listener);
}

// One time for the whole sign-in: a server closed at once leaves it all to the
// next, which, silent, spends what is left; the one after is not asked.
TEST_F(OpenLdapClientTest, TheDirectoriesInOrderShareTheSignInsOneTime) {
  audio_worker::DirectoryConfig config;
  std::vector<std::unique_ptr<orvex::testing::HeldPort>> silent;
  std::vector<int> ports{orvex::testing::FreePort()};
  for (int i = 0; i < 2; ++i) {
    ports.push_back(orvex::testing::FreePort());
    silent.push_back(std::make_unique<orvex::testing::HeldPort>(ports.back()));
    ASSERT_TRUE(silent.back()->held());
  }
  for (const int port : ports) AddServer(config, port);
  directory::OpenLdapClient client;
  ASSERT_EQ(::setenv(directory::kSignInTimeVariable, "1500", 1), 0);
  const auto start = std::chrono::steady_clock::now();
  const auto lookup = directory::AuthenticateInOrder(client, directory::Servers(config), "alice", "alice-pw",
                                                     [&](std::size_t) { return server_->caFile(); });
  const auto took = std::chrono::steady_clock::now() - start;
  ::unsetenv(directory::kSignInTimeVariable);
  EXPECT_FALSE(lookup.ok);
  EXPECT_FALSE(lookup.definitive);
  EXPECT_NE(lookup.message.find("s1: Could not connect securely to 127.0.0.1:" + std::to_string(ports[0])),
            std::string::npos) << lookup.message;
  EXPECT_NE(lookup.message.find("; s2: Could not connect securely to 127.0.0.1:" + std::to_string(ports[1])),
            std::string::npos) << lookup.message;
  // The last is not asked, or given no time should the first moment of the
  // deadline fall between the two.
  EXPECT_NE(lookup.message.rfind(directory::kTimeSpent), std::string::npos) << lookup.message;
  EXPECT_EQ(lookup.message.find("s3: Could not connect"), std::string::npos) << lookup.message;
  // Each step alone could wait 10 s, the handshake 20 s.
  EXPECT_LT(took, std::chrono::seconds(8)) << lookup.message;
}

}  // namespace open_ldap_client_test
