// Browser-panel users and sessions shared by three real engines of a mesh,
// each in its own network namespace, their gRPC ports on mutual TLS: a user
// created over gRPC on A sets her password and signs in with curl at B, and
// the cookie works on C; her logout on B ends the session on A. An
// administrator's reset on A races the user's password setup on C: the log
// orders them and every core ends with the reset. C, cut off by nftables,
// fails a change and misses those of the others; its logout made meanwhile
// is not undone by the mesh's copy, and once healed C catches up, the
// logout reaches A and every core agrees on C's failed change. Changes C
// made while its Intermesh was switched off reach the others once it is
// on again, but for a user another core changed meanwhile.

#include <cstdio>
#include <fstream>
#include <future>
#include <string>

#include "mesh/MeshEngineFixture.h"
#include "support/LoopbackCertificateAuthority.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "web_user.grpc.pb.h"

namespace {

using namespace std::chrono_literals;

constexpr int kUsersPanelPort = 8443;
constexpr const char* kChangedWhileSet = "Your account was changed while the password was being set; please try again";

struct HttpAnswer {
  int status = 0;
  // The session cookie the answer sets, if any.
  std::string cookie;
  std::string body;
};

class MeshWebUsersProcess : public MeshEngines {
 protected:
  // What curl inside core i's namespace gets from that core's panel.
  HttpAnswer Panel(int i, const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& cookie = "") {
    using orvex::testing::ShellQuoted;
    std::string command = "ip netns exec " + hub_->Name(i) + " curl -sk --max-time 20 -i -X " + method;
    if (!cookie.empty()) command += " -H " + ShellQuoted("Cookie: orvex_session=" + cookie);
    if (!body.empty()) command += " -H 'Content-Type: application/json' --data-binary " + ShellQuoted(body);
    command += " " + ShellQuoted("https://" + NamespaceHub::Address(i) + ":" + std::to_string(kUsersPanelPort) + path);
    const std::string out = orvex::testing::RunShellCommand(command).out;
    HttpAnswer answer;
    const std::size_t head_end = out.find("\r\n\r\n");
    if (out.rfind("HTTP/", 0) != 0 || head_end == std::string::npos) return answer;
    answer.status = std::atoi(out.c_str() + out.find(' ') + 1);
    answer.body = out.substr(head_end + 4);
    const std::string set = "Set-Cookie: orvex_session=";
    if (const std::size_t at = out.find(set); at != std::string::npos && at < head_end)
      answer.cookie = out.substr(at + set.size(), out.find_first_of(";\r", at + set.size()) - at - set.size());
    return answer;
  }
  // The signed-in user's check on core i: 200 while the session lives there.
  int Me(int i, const std::string& cookie) { return Panel(i, "GET", "/me", "", cookie).status; }
  HttpAnswer SignIn(int i, const std::string& user, const std::string& password) {
    return Panel(i, "POST", "/login", R"({"userId":")" + user + R"(","password":")" + password + R"("})");
  }
  HttpAnswer SetPassword(int i, const std::string& user, const std::string& code, const std::string& password) {
    return Panel(i, "POST", "/reset-password",
                 R"({"userId":")" + user + R"(","currentPassword":")" + code + R"(","password":")" + password + R"("})");
  }

  std::unique_ptr<audio_worker::WebUserService::Stub> Users(Core& core) {
    return audio_worker::WebUserService::NewStub(core.engine().Channel());
  }
  // One user call of the administration API on the core; a failed call gives its text as the error.
  template <typename Request, typename Response>
  Response Ask(Core& core,
               grpc::Status (audio_worker::WebUserService::Stub::*method)(grpc::ClientContext*, const Request&, Response*),
               const std::string& user) {
    Request request;
    request.set_user_id(user);
    Response response;
    grpc::ClientContext context;
    CallDeadline(context, 60s);
    const grpc::Status status = (*Users(core).*method)(&context, request, &response);
    if (!status.ok()) response.set_error(status.error_message());
    return response;
  }
  audio_worker::CreateWebUserResponse Create(Core& core, const std::string& user) {
    return Ask(core, &audio_worker::WebUserService::Stub::CreateUser, user);
  }
  audio_worker::ResetWebUserResponse Reset(Core& core, const std::string& user) {
    return Ask(core, &audio_worker::WebUserService::Stub::ResetUser, user);
  }
  // The user as the core lists it; no value when it has none of that id.
  std::optional<audio_worker::WebUser> Listed(Core& core, const std::string& user) {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::GetWebUsersResponse response;
    if (!Users(core)->GetUsers(&context, {}, &response).ok()) return std::nullopt;
    for (const auto& listed : response.users())
      if (listed.user_id() == user) return listed;
    return std::nullopt;
  }
};

TEST_F(MeshWebUsersProcess, UsersAndSessionsAreSharedByEveryCoreAndACutOffCoreCatchesUp) {
  panel_port_ = kUsersPanelPort;
  orvex::testing::TempFolder authority;
  ASSERT_EQ(orvex::testing::MakeLoopbackCertificateAuthority(authority.path().string()), "");
  prepare_ = [ca = authority.path().string()](int i, const orvex::testing::TempFolder& data) {
    GiveCertificate(ca, i, data, "usercore");
  };
  Make(3);
  if (IsSkipped()) return;
  FormMesh();
  Core& a = *cores_[0];
  Core& c = *cores_[2];
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(WaitUntil([&] { return Me(i, "") == 401; }, kSettle)) << "core " << i + 1 << "'s panel is not up";

  // Created on A; her password set and her sign-in at B; the cookie works on C and A.
  const auto erin = Create(a, "erin");
  ASSERT_EQ(erin.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS) << erin.error();
  ASSERT_FALSE(erin.reset_token().empty());
  ASSERT_TRUE(WaitUntil([&] { return Listed(*cores_[1], "erin").has_value(); }, kSettle)) << "B does not know erin";
  const HttpAnswer password = SetPassword(1, "erin", erin.reset_token(), "erin secret");
  ASSERT_EQ(password.status, 200) << password.body;
  const HttpAnswer signed_in = SignIn(1, "erin", "erin secret");
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  ASSERT_FALSE(signed_in.cookie.empty());
  EXPECT_TRUE(WaitUntil([&] { return Me(2, signed_in.cookie) == 200; }, kSettle)) << "C does not know the session";
  EXPECT_TRUE(WaitUntil([&] { return Me(0, signed_in.cookie) == 200; }, kSettle)) << "A does not know the session";
  EXPECT_NE(Panel(2, "GET", "/me", "", signed_in.cookie).body.find(R"("userId":"erin")"), std::string::npos);

  // Her logout on B ends the session on A and C.
  EXPECT_EQ(Panel(1, "POST", "/logout", "", signed_in.cookie).status, 200);
  EXPECT_TRUE(WaitUntil([&] { return Me(0, signed_in.cookie) == 401; }, kSettle)) << "the logout did not reach A";
  EXPECT_TRUE(WaitUntil([&] { return Me(2, signed_in.cookie) == 401; }, kSettle)) << "the logout did not reach C";

  // A reset on A races frank's password setup on C: whichever the log orders
  // first, every core ends with the reset and its new code.
  const auto frank = Create(a, "frank");
  ASSERT_EQ(frank.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS) << frank.error();
  ASSERT_TRUE(WaitUntil([&] {
    const auto listed = Listed(c, "frank");
    return listed && listed->reset_token() == frank.reset_token();
  }, kSettle));
  auto reset = std::async(std::launch::async, [&] { return Reset(a, "frank"); });
  const HttpAnswer setup = SetPassword(2, "frank", frank.reset_token(), "frank secret");
  const auto reset_answer = reset.get();
  std::printf("the password setup: %d %s; the reset: %s\n", setup.status, setup.body.c_str(),
              reset_answer.ShortDebugString().c_str());
  ASSERT_EQ(reset_answer.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS) << reset_answer.error();
  ASSERT_NE(reset_answer.reset_token(), frank.reset_token());
  if (setup.status != 200) {
    EXPECT_EQ(setup.status, 400);
    const bool known = setup.body.find(kChangedWhileSet) != std::string::npos ||
                       setup.body.find("Invalid User ID or password") != std::string::npos;
    EXPECT_TRUE(known) << setup.body;
  }
  for (auto& core : cores_)
    EXPECT_TRUE(WaitUntil([&] {
      const auto listed = Listed(*core, "frank");
      return listed && listed->password_is_reset() && listed->reset_token() == reset_answer.reset_token();
    }, kSettle)) << "core " << core->id();
  EXPECT_EQ(SignIn(2, "frank", "frank secret").status, 401);

  // Erin signs in again at A; C knows the session, then is cut off.
  const HttpAnswer again = SignIn(0, "erin", "erin secret");
  ASSERT_EQ(again.status, 200) << again.body;
  ASSERT_TRUE(WaitUntil([&] { return Me(2, again.cookie) == 200; }, kSettle));
  std::printf("the leader before C is cut off: core %d\n", a.Leader());
  ASSERT_TRUE(hub_->Cut(2));

  // C's change fails; A and B go on without it.
  const auto lost = Create(c, "hank");
  std::printf("the change on the cut-off core: %s\n", lost.ShortDebugString().c_str());
  EXPECT_EQ(lost.status(), audio_worker::WEB_USER_ACTION_STATUS_FAIL);
  EXPECT_FALSE(lost.error().empty());
  ASSERT_TRUE(WaitUntil([&] {
    const auto made = Create(a, "gina");
    return made.status() == audio_worker::WEB_USER_ACTION_STATUS_SUCCESS || made.error() == "User ID already exists";
  }, 60s)) << "A and B take no change without C";

  // Erin logs out at C, which cannot tell the others: A still has the session,
  // C does not take it back from its own older copy of the mesh.
  EXPECT_EQ(Panel(2, "POST", "/logout", "", again.cookie).status, 200);
  EXPECT_EQ(Me(2, again.cookie), 401);
  EXPECT_EQ(Me(0, again.cookie), 200);

  ASSERT_TRUE(hub_->Heal(2));
  EXPECT_TRUE(WaitUntil([&] { return Listed(c, "gina").has_value(); }, 60s)) << "C does not catch up";
  EXPECT_TRUE(WaitUntil([&] { return Me(0, again.cookie) == 401; }, 60s))
      << "C's logout did not reach A\n" << LinesWith(c.engine().Log(), "WebUser");
  EXPECT_EQ(Me(2, again.cookie), 401) << "C took the logged-out session back";
  // A commit that timed out may still be taken once the core is back: both
  // sides agree on it either way.
  EXPECT_TRUE(WaitUntil([&] { return Listed(a, "hank").has_value() == Listed(c, "hank").has_value(); }, kSettle));
  std::printf("the change that timed out on C %s\n", Listed(a, "hank") ? "was taken after all" : "was lost");
}

// A user's sign-in generation is counted in 32 bits and goes on from its
// largest value to 0: the cores still see the change as newer and end her
// sessions when her sign-in source changes on another core.
TEST_F(MeshWebUsersProcess, AChangeOfSignInSourceEndsSessionsEverywhereAlsoWhenTheGenerationWrapsAround) {
  panel_port_ = kUsersPanelPort;
  orvex::testing::TempFolder authority;
  ASSERT_EQ(orvex::testing::MakeLoopbackCertificateAuthority(authority.path().string()), "");
  prepare_ = [ca = authority.path().string()](int i, const orvex::testing::TempFolder& data) {
    GiveCertificate(ca, i, data, "usercore");
    // The first core brings a user at the largest generation; the others start without users.
    if (i == 0)
      std::ofstream(data.file("web_users.json"))
          << R"({"users":[{"userId":"max","resetToken":"TOKEN1","hasCompletedSetup":false,"createdAt":5,)"
          << R"("authGeneration":4294967295}]})";
  };
  Make(3);
  if (IsSkipped()) return;
  FormMesh();
  Core& b = *cores_[1];
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(WaitUntil([&] { return Me(i, "") == 401; }, kSettle)) << "core " << i + 1 << "'s panel is not up";
  ASSERT_TRUE(WaitUntil([&] { return Listed(*cores_[2], "max").has_value(); }, kSettle)) << "C does not know max";
  ASSERT_EQ(Listed(*cores_[2], "max")->auth_generation(), 4294967295u);
  const HttpAnswer password = SetPassword(2, "max", "TOKEN1", "max secret");
  ASSERT_EQ(password.status, 200) << password.body;
  const HttpAnswer signed_in = SignIn(2, "max", "max secret");
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(WaitUntil([&] { return Me(i, signed_in.cookie) == 200; }, kSettle)) << "core " << i + 1;

  audio_worker::UpdateWebUserRequest request;
  request.set_user_id("max");
  request.set_auth_source(audio_worker::WEB_USER_AUTH_SOURCE_DIRECTORY);
  audio_worker::UpdateWebUserResponse response;
  grpc::ClientContext context;
  CallDeadline(context, 60s);
  ASSERT_TRUE(Users(b)->UpdateUser(&context, request, &response).ok());
  ASSERT_EQ(response.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS) << response.error();
  for (auto& core : cores_)
    EXPECT_TRUE(WaitUntil([&] {
      const auto listed = Listed(*core, "max");
      return listed && listed->auth_source() == audio_worker::WEB_USER_AUTH_SOURCE_DIRECTORY;
    }, kSettle)) << "core " << core->id();
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(WaitUntil([&] { return Me(i, signed_in.cookie) == 401; }, kSettle))
        << "max's session lives on at core " << i + 1;
  const auto after = Listed(*cores_[0], "max");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->auth_generation(), 0u);
}

// C's Intermesh is switched off while A resets ivy: C meanwhile makes kim,
// deletes jay and resets ivy too, each answered as on a core without a mesh.
// Switched on again, C offers its changes: every core ends with kim (C's
// code) and without jay, and ivy keeps A's reset, which came first, rather
// than C's (C's change of ivy gives way to the one the mesh took meanwhile).
TEST_F(MeshWebUsersProcess, ChangesOfACoreWhoseNodeWasOffReachTheMeshUnlessAnotherCoreChangedThem) {
  Make(3);
  if (IsSkipped()) return;
  FormMesh();
  Core& a = *cores_[0];
  Core& c = *cores_[2];
  for (const char* user : {"ivy", "jay"}) {
    const auto made = Create(a, user);
    ASSERT_EQ(made.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS) << made.error();
  }
  ASSERT_TRUE(WaitUntil([&] { return Listed(c, "ivy").has_value() && Listed(c, "jay").has_value(); }, kSettle));
  const auto enable = [&](bool enabled) {
    audio_worker::SetIntermeshEnabledRequest request;
    request.set_enabled(enabled);
    grpc::ClientContext context;
    CallDeadline(context, 60s);
    audio_worker::IntermeshActionResponse response;
    ASSERT_TRUE(c.mesh().SetIntermeshEnabled(&context, request, &response).ok());
    ASSERT_EQ(response.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << response.error();
  };
  enable(false);
  const auto resetOnA = Reset(a, "ivy");
  ASSERT_EQ(resetOnA.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS) << resetOnA.error();
  const auto kim = Create(c, "kim");
  ASSERT_EQ(kim.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS) << kim.error();
  EXPECT_EQ(Ask(c, &audio_worker::WebUserService::Stub::DeleteUser, "jay").status(),
            audio_worker::WEB_USER_ACTION_STATUS_SUCCESS);
  const auto resetOnC = Reset(c, "ivy");
  ASSERT_EQ(resetOnC.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS) << resetOnC.error();
  ASSERT_NE(resetOnC.reset_token(), resetOnA.reset_token());

  enable(true);
  for (auto& core : cores_) {
    EXPECT_TRUE(WaitUntil([&] {
      const auto made = Listed(*core, "kim");
      const auto reset = Listed(*core, "ivy");
      return made && made->reset_token() == kim.reset_token() && !Listed(*core, "jay") && reset &&
             reset->reset_token() == resetOnA.reset_token();
    }, kSettle)) << "core " << core->id() << "\n" << LinesWith(c.engine().Log(), "WebUserService");
  }
  EXPECT_TRUE(c.engine().WaitForLog("[WebUserService] The change of user 'ivy' made here while the mesh node did not "
                                    "run is not the mesh's (it was changed on another core meanwhile)"));
}

}  // namespace
