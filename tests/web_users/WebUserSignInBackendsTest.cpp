// The web-user service over scripted sign-in back ends: a managed core's
// relayed sign-in, setup and cached password (each relay answer, adoption,
// renames, uuids, credentials proposed to a running mesh), and directory
// sign-in (throttle key, grants, the group-less user, settings files,
// re-granting and the test method), and sign-ins sent at once held at the
// relay against the throttle. A change of password waiting on the
// application holds no other call up.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "web_users/SignInDerivations.h"
#include "web_users/WebUserService.h"
#include "web_users/WebUserTestSupport.h"
#include "mesh_state.pb.h"
#include "support/TempFolder.h"

namespace web_user_sign_in_backends_test {

using namespace std::chrono_literals;
namespace panel_auth = orvex::panel_auth;
namespace directory = orvex::directory;
using orvex::testing::MakeTestWebUsers;
using orvex::testing::TempFolder;

constexpr char kInvalid[] = "Invalid User ID or password";

class ScriptedRelay final : public panel_auth::Client {
 public:
  panel_auth::Reply Exchange(const panel_auth::Settings&, const panel_auth::Request& request) override {
    requests.push_back(request);
    return reply;
  }
  panel_auth::Reply reply;
  std::vector<panel_auth::Request> requests;
};

class ManagedCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const nlohmann::json users = {
        {"managedByAdmin", true},
        {"users",
         {{{"userId", "dave"}, {"userUuid", "uu-1"}, {"hasCompletedSetup", true},
           {"passwordHash", *WebUserService::hashPassword("cached pass")}},
          {{"userId", "fresh"}, {"resetToken", "ABCD"}},
          {{"userId", "open"}, {"hasCompletedSetup", true}, {"passwordHash", ""}, {"allowEmptyPassword", true}},
          {{"userId", "closed"}, {"hasCompletedSetup", true}, {"passwordHash", ""}},
          {{"userId", "taken"}, {"hasCompletedSetup", true}},
          {{"userId", "dir"}, {"directory", true}}}}};
    std::ofstream(path_) << users.dump();
    service_ = MakeTestWebUsers(path_);
    relay_ = std::make_shared<ScriptedRelay>();
    service_->setPanelAuth(relay_, [] { return panel_auth::Settings{}; });
  }
  panel_auth::Reply Answer(panel_auth::Result result) {
    panel_auth::Reply reply;
    reply.result = result;
    return reply;
  }
  nlohmann::json StoredUser(const std::string& id) {
    std::ifstream in(path_);
    const auto document = nlohmann::json::parse(in);
    for (const auto& user : document["users"])
      if (user["userId"] == id) return user;
    return {};
  }

  TempFolder folder_;
  const std::string path_ = folder_.file("web_users.json");
  std::unique_ptr<WebUserService> service_;
  std::shared_ptr<ScriptedRelay> relay_;
};

TEST_F(ManagedCoreTest, EachRelayAnswerGivesItsSignIn) {
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    panel_auth::Reply reply;
    bool ok;
    std::string error;
    bool needsSetup = false;
    bool unreachable = false;
  };
  panel_auth::Reply throttled = Answer(panel_auth::kThrottled);
  throttled.retry_after_s = 0;
  panel_auth::Reply throttled9 = Answer(panel_auth::kThrottled);
  throttled9.retry_after_s = 9;
  panel_auth::Reply setup = Answer(panel_auth::kNeedsSetup);
  setup.user_uuid = "UU-1";
  panel_auth::Reply setupOther = Answer(panel_auth::kNeedsSetup);
  setupOther.user_uuid = "someone-else";
  panel_auth::Reply noUrl = Answer(panel_auth::kUnreachable);
  noUrl.error = std::string(panel_auth::kNoUrl);
  panel_auth::Reply down = Answer(panel_auth::kUnreachable);
  down.error = "Orvex Admin didn't answer: Connection";
  panel_auth::Reply unknownName = Answer(panel_auth::kOk);
  unknownName.username = "nobody";
  const std::vector<Case> cases{
      {"throttled 0 s", "dave", "x", throttled, false, "Too many attempts. Try again in 1 seconds"},
      {"throttled 9 s", "dave", "x", throttled9, false, "Too many attempts. Try again in 9 seconds"},
      {"needs setup by uuid in capitals", "dave", "code", setup, true, "", true},
      {"needs setup of another person", "dave", "code", setupOther, false, kInvalid},
      {"invalid", "dave", "x", Answer(panel_auth::kInvalid), false, kInvalid},
      {"refused", "dave", "x", Answer(panel_auth::kRefused), false, kInvalid},
      {"unreachable, cached password", "dave", "cached pass", down, true, ""},
      {"unreachable, wrong password", "dave", "other", down, false, kInvalid},
      {"unreachable, empty hash admits", "open", "anything", down, true, ""},
      {"unreachable, empty hash no longer allowed", "closed", "", down, false, kInvalid},
      {"unreachable, reset state, no url", "fresh", "ABCD", noUrl, false, std::string(panel_auth::kNoUrl), false, true},
      {"unreachable, reset state", "fresh", "ABCD", down, false,
       "Orvex Admin isn't reachable, so the password can't be set right now", false, true},
      {"unreachable, unknown user", "ghost", "x", down, false, kInvalid},
      {"ok for a user this core lacks", "ghost", "x", unknownName, false, kInvalid},
  };
  for (const Case& c : cases) {
    relay_->reply = c.reply;
    const AuthResult result = service_->login(c.user, c.password);
    EXPECT_EQ(result.ok, c.ok) << c.name << ": " << result.error;
    EXPECT_EQ(result.error, c.error) << c.name;
    EXPECT_EQ(result.needsPasswordSetup, c.needsSetup) << c.name;
    EXPECT_EQ(result.adminUnreachable, c.unreachable) << c.name;
    // Fresh counts for every row.
    service_->clearAuthFailures(c.user);
  }
  EXPECT_EQ(relay_->requests.back().op, panel_auth::kVerify);
  EXPECT_EQ(relay_->requests.back().username, "ghost");
}

TEST_F(ManagedCoreTest, ACachedPasswordIsDerivedInTheTurnOfTheClientsAddress) {
  // Sign-ins that came without an address hold every derivation one
  // address may have.
  SignInDerivations& derivations = SignInDerivations::Shared();
  int held = 0;
  while (derivations.Acquire("", 0ms)) ++held;
  ASSERT_GT(held, 0);
  panel_auth::Reply down = Answer(panel_auth::kUnreachable);
  down.error = "Orvex Admin didn't answer: Connection";
  relay_->reply = down;
  const AuthResult result = service_->login("dave", "cached pass", "10.0.0.9");
  for (int i = 0; i < held; ++i) derivations.Release("");
  EXPECT_TRUE(result.ok) << result.error;
}

TEST_F(ManagedCoreTest, AnAcceptedAnswerIsAdoptedRenamedAndPublished) {
  std::vector<audio_worker::MeshEntry> proposed;
  WebUserService::MeshHooks hooks;
  hooks.running = [] { return true; };
  hooks.propose = [&](const audio_worker::MeshEntry& entry) {
    proposed.push_back(entry);
    return true;
  };
  service_->setMesh(hooks);

  panel_auth::Reply ok = Answer(panel_auth::kOk);
  ok.user_uuid = "UU-1";
  ok.username = std::string(65, 'x');  // too long to take
  ok.password_hash = *WebUserService::hashPassword("new pass");
  ok.password_changed_ms = 5000;
  relay_->reply = ok;
  AuthResult result = service_->login("dave", "new pass");
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.sessionUserId, "dave");
  EXPECT_EQ(StoredUser("dave")["passwordHash"], ok.password_hash);
  EXPECT_EQ(StoredUser("dave")["passwordChangedAtMs"], 5000);
  ASSERT_EQ(proposed.size(), 1u);
  const auto& credentials = proposed[0].set_panel_credentials().credentials();
  ASSERT_TRUE(credentials.contains("uu-1"));
  EXPECT_EQ(credentials.at("uu-1").password_hash(), ok.password_hash);
  EXPECT_EQ(credentials.at("uu-1").changed_at_ms(), 5000);

  // A rename to a name another user has is refused; the answer is still adopted.
  ok.username = "taken";
  relay_->reply = ok;
  EXPECT_TRUE(service_->login("dave", "new pass").ok);
  EXPECT_FALSE(StoredUser("dave").is_null());
  // Until the mesh's state shows it, an adopted credential is offered again.
  EXPECT_EQ(proposed.size(), 2u);

  // A new name moves the user, its sessions and its throttle entry.
  const auto token = service_->createSession("dave", true, 0);
  ASSERT_TRUE(token.has_value());
  service_->recordAuthFailure("dave");
  ok.username = "david";
  relay_->reply = ok;
  result = service_->login("dave", "new pass");
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.sessionUserId, "david");
  EXPECT_TRUE(StoredUser("dave").is_null());
  EXPECT_EQ(StoredUser("david")["userUuid"], "uu-1");
  EXPECT_EQ(service_->validateSession(*token)->userId, "david");
}

TEST_F(ManagedCoreTest, RelayedSetupChecksLengthsAndReportsAnUnreachableApplication) {
  relay_->reply = Answer(panel_auth::kOk);
  EXPECT_EQ(service_->resetPassword("fresh", "ABCD", "four").error, "Password must be between 5 and 64 characters");
  EXPECT_TRUE(relay_->requests.empty());
  EXPECT_EQ(service_->resetPassword("dir", "ABCD", "fine pass").error, kInvalid);
  panel_auth::Reply noUrl = Answer(panel_auth::kUnreachable);
  noUrl.error = std::string(panel_auth::kNoUrl);
  relay_->reply = noUrl;
  AuthResult result = service_->resetPassword("fresh", "ABCD", "fine pass");
  EXPECT_EQ(result.error, panel_auth::kNoUrl);
  EXPECT_TRUE(result.adminUnreachable);
  EXPECT_EQ(relay_->requests.back().op, panel_auth::kSetup);
  EXPECT_EQ(relay_->requests.back().password, "ABCD");
  EXPECT_EQ(relay_->requests.back().new_password, "fine pass");
  panel_auth::Reply refused = Answer(panel_auth::kRefused);
  refused.message = "That password was used before";
  relay_->reply = refused;
  EXPECT_EQ(service_->resetPassword("fresh", "ABCD", "fine pass").error, "That password was used before");
  panel_auth::Reply ok = Answer(panel_auth::kOk);
  ok.password_hash = *WebUserService::hashPassword("fine pass");
  relay_->reply = ok;
  EXPECT_TRUE(service_->resetPassword("fresh", "ABCD", "fine pass").ok);
  EXPECT_EQ(StoredUser("fresh")["hasCompletedSetup"], true);
  EXPECT_EQ(StoredUser("fresh")["resetToken"], "");

  // Without a relay every sign-in falls back to the cached password.
  service_->setPanelAuth(nullptr, nullptr);
  EXPECT_TRUE(service_->login("fresh", "fine pass").ok);
}

TEST_F(ManagedCoreTest, APasswordChangeGoesThroughTheApplicationAndEndsTheOtherSessions) {
  EXPECT_EQ(service_->changePassword("dave", "cached pass", "four", "t").error,
            "Password must be between 5 and 64 characters");
  EXPECT_EQ(service_->changePassword("dave", "cached pass", std::string(65, 'p'), "t").error,
            "Password must be between 5 and 64 characters");
  EXPECT_EQ(service_->changePassword("dave", "cached pass", "", "t").error, "A password is required");
  EXPECT_EQ(service_->changePassword("dir", "x", "fine pass", "t").error, "This account's password can't be changed here");
  EXPECT_TRUE(relay_->requests.empty());

  panel_auth::Reply down = Answer(panel_auth::kUnreachable);
  down.error = "Orvex Admin didn't answer: Connection";
  relay_->reply = down;
  AuthResult result = service_->changePassword("dave", "cached pass", "fine pass", "t");
  EXPECT_EQ(result.error, "Orvex Admin isn't reachable, so your password can't be changed right now.");
  EXPECT_TRUE(result.adminUnreachable);
  relay_->reply = Answer(panel_auth::kInvalid);
  EXPECT_EQ(service_->changePassword("dave", "wrong", "fine pass", "t").error, "Your current password is wrong");

  const auto kept = service_->createSession("dave", true, 0);
  const auto ended = service_->createSession("dave", true, 0);
  panel_auth::Reply ok = Answer(panel_auth::kOk);
  ok.password_hash = *WebUserService::hashPassword("fine pass");
  relay_->reply = ok;
  result = service_->changePassword("dave", "cached pass", std::string(64, 'p'), *kept);
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_EQ(relay_->requests.back().op, panel_auth::kChange);
  EXPECT_EQ(relay_->requests.back().new_password, std::string(64, 'p'));
  EXPECT_TRUE(service_->validateSession(*kept).has_value());
  EXPECT_FALSE(service_->validateSession(*ended).has_value());
}

// A relay that holds each exchange until the test lets it go.
class HeldRelay final : public panel_auth::Client {
 public:
  panel_auth::Reply Exchange(const panel_auth::Settings&, const panel_auth::Request&) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    return reply;
  }
  bool WaitForExchange(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return waiting_ > 0; });
  }
  void Release() {
    std::lock_guard hold(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  panel_auth::Reply reply;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool released_ = false;
};

// A change of password waits on the application with the service's lock let
// go: a user listing meanwhile is answered at once, and the change ends as
// the application says once it answers.
TEST_F(ManagedCoreTest, AUserListingIsNotHeldBehindAChangeOfPassword) {
  const auto held = std::make_shared<HeldRelay>();
  held->reply = Answer(panel_auth::kOk);
  held->reply.password_hash = *WebUserService::hashPassword("fine pass");
  service_->setPanelAuth(held, [] { return panel_auth::Settings{}; });
  auto change = std::async(std::launch::async,
                           [&] { return service_->changePassword("dave", "cached pass", "fine pass", "t"); });
  ASSERT_TRUE(held->WaitForExchange(std::chrono::seconds(10)));
  auto listing = std::async(std::launch::async, [&] {
    audio_worker::GetWebUsersResponse users;
    service_->GetUsers(nullptr, nullptr, &users);
    return users.users_size();
  });
  const bool answered = listing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  held->Release();
  EXPECT_TRUE(answered) << "the user listing waited behind the change of password";
  EXPECT_EQ(listing.get(), 6);
  const AuthResult result = change.get();
  EXPECT_TRUE(result.ok) << result.error;
}

// A relay that holds every exchange until the test opens it, then answers
// the right password ok and any other invalid; it keeps the passwords asked.
class GatedRelay final : public panel_auth::Client {
 public:
  explicit GatedRelay(std::string right) : right_(std::move(right)) {}
  panel_auth::Reply Exchange(const panel_auth::Settings&, const panel_auth::Request& request) override {
    std::unique_lock lock(mutex_);
    asked_.push_back(request.password);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    panel_auth::Reply reply;
    reply.result = request.password == right_ ? panel_auth::kOk : panel_auth::kInvalid;
    reply.user_uuid = "UU-1";
    return reply;
  }
  // Whether count exchanges have been asked within limit.
  bool WaitForAsked(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return asked_.size() >= count; });
  }
  void Open() {
    std::lock_guard hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Close() {
    std::lock_guard hold(mutex_);
    open_ = false;
    asked_.clear();
  }
  std::vector<std::string> Asked() {
    std::lock_guard hold(mutex_);
    return asked_;
  }

 private:
  const std::string right_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> asked_;
  bool open_ = false;
};

// Sign-ins of one name sent at once, each held at the relay while the others
// arrive: no more of them are asked than back-to-back ones would be (five
// failures free, the sixth locks), the rest wait for the outcome and are
// answered with the lock, the right password among them included; once a
// lock has run out a single one is asked.
TEST_F(ManagedCoreTest, SignInsSentAtOnceAreAskedNoMoreThanTheThrottleAllows) {
  orvex::testing::ManualClock clock;
  service_ = MakeTestWebUsers(path_, clock);
  const auto relay = std::make_shared<GatedRelay>("right pass");
  service_->setPanelAuth(relay, [] { return panel_auth::Settings{}; });
  struct Case {
    const char* name;
    std::chrono::seconds before;  // the clock moved before the burst
    int wrong;                    // wrong passwords sent first
    bool right;                   // then the right one
    std::size_t asked;            // exchanges the relay is asked
  };
  const std::vector<Case> cases{
      {"a fresh name, twelve wrong passwords", 0s, 12, false, 6},
      {"the lock ran out, twelve wrong passwords", 5s, 12, false, 1},
      {"a fresh name, six wrong held and the right one after them", 0s, 6, true, 6},
  };
  int address = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.advance(c.before);
    // The second case continues the first's name and address; the others start afresh.
    if (c.before == 0s) ++address;
    const std::string from = "10.0.0." + std::to_string(address);
    relay->Close();
    std::vector<std::future<AuthResult>> answers;
    const auto send = [&](const char* password) {
      answers.push_back(std::async(std::launch::async, [&, password] { return service_->login("dave", password, from); }));
    };
    for (int i = 0; i < c.wrong; ++i) send("wrong");
    ASSERT_TRUE(relay->WaitForAsked(c.asked, 10s));
    if (c.right) send("right pass");
    // A further exchange would come within this grace; none may.
    EXPECT_FALSE(relay->WaitForAsked(c.asked + 1, 200ms));
    relay->Open();
    std::size_t invalid = 0;
    for (auto& answer : answers) {
      const AuthResult result = answer.get();
      EXPECT_FALSE(result.ok);
      if (result.error == kInvalid) {
        ++invalid;
      } else {
        EXPECT_EQ(result.error.rfind("Too many attempts. Try again in ", 0), 0u) << result.error;
      }
    }
    EXPECT_EQ(relay->Asked().size(), c.asked);
    EXPECT_EQ(invalid, c.asked);
  }
}

// Directory answers from a script.
class ScriptedDirectory final : public directory::Client {
 public:
  directory::Attempt Authenticate(const directory::Request& request) override {
    requests.push_back(request);
    if (during) during();
    return attempt;
  }
  directory::Attempt attempt;
  std::vector<directory::Request> requests;
  // Runs while the directory is asked (the service's lock let go).
  std::function<void()> during;
};

class DirectoryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const nlohmann::json users = {
        {"users",
         {{{"userId", "Carol"}, {"directory", true}, {"roleIds", {9}}},
          {{"userId", "local"}, {"hasCompletedSetup", true}, {"passwordHash", ""}}}},
        {"roles", {{{"roleId", 3}, {"name", "Crew"}}, {{"roleId", 9}, {"name", "Own"}}}}};
    std::ofstream(path_) << users.dump();
    service_ = MakeTestWebUsers(path_);
    client_ = std::make_shared<ScriptedDirectory>();
    service_->setDirectoryClient(client_);
    audio_worker::SetDirectoryConfigRequest request;
    for (const char* id : {"a", "b", "c"}) {
      auto* server = request.mutable_config()->add_servers();
      server->set_id(id);
      server->set_kind(audio_worker::DIRECTORY_KIND_LDAP);
      server->set_host(std::string(id) + ".example");
      server->set_base_dn("dc=x");
      server->set_ca_certificate_pem(std::string("PEM ") + id);
      auto* grant = server->add_group_roles();
      grant->set_group("crew");
      grant->add_role_ids(3);
    }
    Set(request.config());
  }
  audio_worker::SetDirectoryConfigResponse Set(const audio_worker::DirectoryConfig& config) {
    audio_worker::SetDirectoryConfigRequest request;
    *request.mutable_config() = config;
    audio_worker::SetDirectoryConfigResponse response;
    service_->SetDirectoryConfig(nullptr, &request, &response);
    return response;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(folder_.file(name));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  TempFolder folder_;
  const std::string path_ = folder_.file("web_users.json");
  std::unique_ptr<WebUserService> service_;
  std::shared_ptr<ScriptedDirectory> client_;
};

// The role part of a user's panel signature: which roles the user holds now.
bool Holds(WebUserService& service, const std::string& user, std::uint32_t role) {
  return service.panelRolesSignature(user, {}, {}).find("|role:" + std::to_string(role) + ":") != std::string::npos;
}

TEST_F(DirectoryServiceTest, SignInGrantsTheGroupsRolesUnderTheDirectorysThrottleKey) {
  client_->attempt = {true, false, "", "uid=alice", {"cn=Crew,dc=x"}};
  AuthResult result = service_->login(" CORP\\Alice ", "pw");
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.sessionUserId, "alice");
  EXPECT_EQ(result.sessionSeconds, 43200u);
  EXPECT_EQ(client_->requests.back().ca_file, folder_.file("web_directory_ca_0.pem"));
  EXPECT_TRUE(Holds(*service_, "alice", 3));
  // A directory record keeps its own roles beside the granted ones.
  result = service_->login("carol", "pw");
  EXPECT_EQ(result.sessionUserId, "Carol");
  EXPECT_TRUE(Holds(*service_, "Carol", 3));
  EXPECT_TRUE(Holds(*service_, "Carol", 9));
  // A panel under a granted role works from that role's record (keys, video,
  // encryption), as its lines come from it; a role not held gives none.
  struct PanelRole {
    const char* user;
    std::uint32_t asked;
    const char* name;  // "" for no role
  };
  for (const PanelRole& c : {PanelRole{"alice", 3, "Crew"}, PanelRole{"alice", 9, ""}, PanelRole{"Carol", 3, "Crew"},
                             PanelRole{"Carol", 9, "Own"}, PanelRole{"Carol", 0, ""}}) {
    const auto role = service_->getPanelRole(c.user, c.asked);
    EXPECT_EQ(role ? role->name : std::string(), c.name) << c.user << " " << c.asked;
  }

  // Not in a group that grants a role, and no record: refused.
  client_->attempt = {true, false, "", "uid=bob", {"cn=Other,dc=x"}};
  EXPECT_EQ(service_->login("bob", "pw").error, "You aren't in a group that may use the panels");
  // A local account of that name never reaches the directory.
  const std::size_t asked = client_->requests.size();
  EXPECT_EQ(service_->login("LOCAL@corp", "pw").error, kInvalid);
  EXPECT_EQ(client_->requests.size(), asked);

  // Wrong passwords count under "directory:" + the name; an unreachable directory counts nothing.
  client_->attempt = {false, true, "The directory refused the user name or password", "", {}};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(service_->login("Zed", "bad").error, kInvalid);
  EXPECT_EQ(service_->login("CORP\\zed", "bad").error.rfind("Too many attempts. Try again in ", 0), 0u);
  client_->attempt = {false, false, "down", "", {}};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(service_->login("yan", "pw").error, "Directory sign-in isn't available right now");
  EXPECT_EQ(service_->login("yan", "").error, kInvalid);
}

TEST_F(DirectoryServiceTest, SettingsChangedWhileTheDirectoryIsAskedGrantNothingByTheOldOnes) {
  struct Case {
    const char* name;
    std::function<void(audio_worker::DirectoryConfig&)> change;  // none: nothing changes
    const char* error;                                           // empty: signed in
  };
  const std::vector<Case> cases = {
      {"nothing changes", {}, ""},
      {"another server is added",
       [](auto& config) {
         *config.add_servers() = config.servers(2);
         config.mutable_servers(3)->set_id("d");
       },
       ""},
      {"the answering server's roles change",
       [](auto& config) { config.mutable_servers(0)->mutable_group_roles(0)->set_role_ids(0, 9); },
       "The directory settings changed during the sign-in; sign in again"},
      {"the answering server is removed", [](auto& config) { config.mutable_servers()->DeleteSubrange(0, 1); },
       "The directory settings changed during the sign-in; sign in again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    client_->attempt = {true, false, "", "uid=alice", {"cn=Crew,dc=x"}};
    client_->during = [this, &c] {
      if (!c.change) return;
      audio_worker::DirectoryConfig config = service_->directoryConfig();
      c.change(config);
      ASSERT_EQ(Set(config).status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS);
    };
    const AuthResult result = service_->login("alice", "pw");
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.ok, std::string(c.error).empty());
    EXPECT_EQ(Holds(*service_, "alice", 3), result.ok);
    EXPECT_FALSE(Holds(*service_, "alice", 9));
  }
}

TEST_F(DirectoryServiceTest, SettingsFilesFollowTheListAndGrantsFollowTheSettings) {
  EXPECT_EQ(Read("web_directory_ca_2.pem"), "PEM c");
  client_->attempt = {true, false, "", "uid=alice", {"cn=Crew,dc=x"}};
  ASSERT_TRUE(service_->login("alice", "pw").ok);  // granted by server "a"
  const auto token = service_->createSession("alice", true, 0);
  ASSERT_TRUE(token.has_value());

  // Remove the second server: file 1 now holds the third server's PEM, file 2 goes.
  audio_worker::DirectoryConfig config = service_->directoryConfig();
  config.mutable_servers()->DeleteSubrange(1, 1);
  EXPECT_EQ(Set(config).status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(Read("web_directory_ca_1.pem"), "PEM c");
  EXPECT_FALSE(std::filesystem::exists(folder_.file("web_directory_ca_2.pem")));
  const auto stored = nlohmann::json::parse(Read("web_directory.json"));
  EXPECT_EQ(stored["servers"].size(), 2u);
  EXPECT_EQ(stored["servers"][1]["caCertificatePem"], "PEM c");
  EXPECT_EQ(stored["kind"], "activeDirectory");
  EXPECT_TRUE(service_->validateSession(*token).has_value());

  // The granting server goes: grant and sessions go with it.
  config.mutable_servers()->DeleteSubrange(0, 1);
  EXPECT_EQ(Set(config).status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS);
  EXPECT_FALSE(service_->validateSession(*token).has_value());
  EXPECT_FALSE(Holds(*service_, "alice", 3));

  // Invalid settings change nothing.
  audio_worker::DirectoryConfig tooMany = config;
  for (int i = 0; i < 64; ++i) *tooMany.add_servers() = config.servers(0);
  const auto refused = Set(tooMany);
  EXPECT_EQ(refused.status(), audio_worker::WEB_USER_ACTION_STATUS_INVALID);
  EXPECT_EQ(refused.error(), "at most 64 directory servers");
  EXPECT_EQ(service_->directoryConfig().servers_size(), 1);

  // The settings come back at the next start.
  service_.reset();
  service_ = MakeTestWebUsers(path_);
  EXPECT_EQ(service_->directoryConfig().servers_size(), 1);
  EXPECT_EQ(service_->directoryConfig().servers(0).id(), "c");
}

// A session minted for another logical core is taken for a user this core
// knows: an account of its table, or a directory user holding a grant.
TEST_F(DirectoryServiceTest, DirectoryUsersWithAGrantAreKnownForSessionsOfOtherCores) {
  client_->attempt = {true, false, "", "uid=alice", {"cn=Crew,dc=x"}};
  ASSERT_TRUE(service_->login("alice", "pw").ok);
  const std::pair<const char*, bool> rows[] = {{"alice", true}, {"Carol", true}, {"local", true}, {"bob", false}};
  for (const auto& [user, known] : rows) EXPECT_EQ(service_->knownSessionUser(user), known) << user;
  // Its grant gone with the server that gave it, the directory user is unknown again.
  audio_worker::DirectoryConfig config = service_->directoryConfig();
  config.mutable_servers()->DeleteSubrange(0, 1);
  ASSERT_EQ(Set(config).status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS);
  EXPECT_FALSE(service_->knownSessionUser("alice"));
}

TEST_F(DirectoryServiceTest, TheTestMethodSignsNobodyIn) {
  audio_worker::TestDirectorySignInRequest request;
  request.set_user_data(4);
  request.set_user_id("local");
  request.set_password("pw");
  audio_worker::TestDirectorySignInResponse response;
  client_->attempt = {true, false, "", "uid=local", {"cn=Crew,dc=x"}};
  service_->TestDirectorySignIn(nullptr, &request, &response);
  EXPECT_EQ(response.status(), audio_worker::WEB_USER_ACTION_STATUS_FAIL);
  EXPECT_EQ(response.error(), "A panel user with this name signs in with a panel password, not the directory");
  EXPECT_EQ(response.user_data(), 4);

  request.set_user_id("carol");
  response.Clear();
  service_->TestDirectorySignIn(nullptr, &request, &response);
  EXPECT_EQ(response.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(std::vector<std::uint32_t>(response.role_ids().begin(), response.role_ids().end()),
            (std::vector<std::uint32_t>{3, 9}));
  EXPECT_EQ(response.user_dn(), "uid=local");
  EXPECT_FALSE(Holds(*service_, "carol", 3));
  EXPECT_EQ(service_->sessionCount(), 0u);

  request.set_password("");
  response.Clear();
  service_->TestDirectorySignIn(nullptr, &request, &response);
  EXPECT_EQ(response.error(), "Enter the password");
}

TEST_F(DirectoryServiceTest, ASingleMicrosoftTenantIsStoredAndAFailedWriteKeepsTheFile) {
  audio_worker::DirectoryConfig config;
  config.mutable_entra()->set_enabled(true);
  config.mutable_entra()->set_tenant_id("contoso.example");
  config.mutable_entra()->set_client_id("9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d");
  ASSERT_EQ(Set(config).status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(nlohmann::json::parse(Read("web_directory.json"))["entra"]["tenantId"], "contoso.example");
  service_ = MakeTestWebUsers(path_);
  ASSERT_TRUE(service_->entraSignInEnabled());
  EXPECT_EQ(service_->directoryConfig().entra().client_id(), "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d");

  // The settings file is replaced whole or not at all: with its temporary
  // file blocked the save fails, and the stored settings stay as they were
  // and in force, whether set over the API or copied from the active core.
  const std::string before = Read("web_directory.json");
  std::filesystem::create_directories(folder_.file("web_directory.json.tmp/blocked"));
  audio_worker::DirectoryConfig other = config;
  other.mutable_entra()->set_tenant_id("fabrikam.example");
  const auto failed = Set(other);
  EXPECT_EQ(failed.status(), audio_worker::WEB_USER_ACTION_STATUS_FAIL);
  EXPECT_EQ(failed.error(), "The core couldn't save the directory settings");
  EXPECT_EQ(Read("web_directory.json"), before);
  EXPECT_EQ(service_->directoryConfig().entra().tenant_id(), "contoso.example");
  EXPECT_EQ(service_->replaceDirectoryConfig(other), "the copied directory settings couldn't be saved");
  EXPECT_EQ(service_->directoryConfig().entra().tenant_id(), "contoso.example");
}

TEST_F(DirectoryServiceTest, ACopyFromTheActiveCoreRegrantsAndAnEqualOneChangesNothing) {
  client_->attempt = {true, false, "", "uid=alice", {"cn=Crew,dc=x"}};
  ASSERT_TRUE(service_->login("alice", "pw").ok);
  const auto token = service_->createSession("alice", true, 0);
  const auto written = std::filesystem::last_write_time(folder_.file("web_directory.json"));
  std::filesystem::remove(folder_.file("web_directory_ca_2.pem"));
  EXPECT_EQ(service_->replaceDirectoryConfig(service_->directoryConfig()), "");
  EXPECT_EQ(std::filesystem::last_write_time(folder_.file("web_directory.json")), written);
  EXPECT_FALSE(std::filesystem::exists(folder_.file("web_directory_ca_2.pem")));
  EXPECT_TRUE(service_->validateSession(*token).has_value());

  audio_worker::DirectoryConfig config = service_->directoryConfig();
  config.mutable_servers()->DeleteSubrange(0, 1);  // server "a" granted alice
  EXPECT_EQ(service_->replaceDirectoryConfig(config), "");
  EXPECT_EQ(Read("web_directory_ca_0.pem"), "PEM b");
  EXPECT_FALSE(service_->validateSession(*token).has_value());
  EXPECT_FALSE(service_->directoryGrant("alice").has_value());

  // A copy is judged as the API judges settings: one it refuses changes nothing.
  audio_worker::DirectoryConfig tooMany = config;
  for (int i = 0; i < 64; ++i) *tooMany.add_servers() = config.servers(0);
  EXPECT_EQ(service_->replaceDirectoryConfig(tooMany),
            "the copied directory settings are refused: at most 64 directory servers");
  audio_worker::DirectoryConfig badPort = config;
  badPort.mutable_servers(0)->set_port(70000);
  EXPECT_EQ(service_->replaceDirectoryConfig(badPort),
            "the copied directory settings are refused: b: port must be 65535 or less");
  EXPECT_EQ(service_->directoryConfig().servers_size(), 2);
  EXPECT_EQ(service_->directoryConfig().servers(0).port(), 0u);

  // A copy whose settings file cannot be written leaves the CA files of the
  // settings still in force: the directory client reads them by path.
  std::filesystem::create_directories(folder_.file("web_directory.json.tmp/blocked"));
  audio_worker::DirectoryConfig otherCa = config;
  otherCa.mutable_servers(0)->set_ca_certificate_pem("PEM x");
  otherCa.mutable_servers(1)->clear_ca_certificate_pem();
  EXPECT_EQ(service_->replaceDirectoryConfig(otherCa), "the copied directory settings couldn't be saved");
  EXPECT_EQ(Read("web_directory_ca_0.pem"), "PEM b");
  EXPECT_EQ(Read("web_directory_ca_1.pem"), "PEM c");
}

}  // namespace web_user_sign_in_backends_test
