// What the running engine tells an operator where it used to say nothing or
// the wrong thing, as a table: a party line that is not there named in
// JoinPartyLine and GetPartyLineMembers; the API client run by a user who may
// not open the engine's socket (setpriv as nobody); a panel sign-in locked
// after six failures (curl), in the log when the lock begins and for each
// refusal while it lasts; and the names the panel certificate that
// GenerateWebPanelCertificates makes holds (openssl), as the README says.

#include <gtest/gtest.h>

#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "partyline.grpc.pb.h"
#include "support/FreePort.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "system.grpc.pb.h"

namespace operator_answers_process_test {

using orvex::testing::RunningEngine;
using orvex::testing::RunShellCommand;
using orvex::testing::ShellQuoted;
using namespace std::chrono_literals;

std::string HostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

TEST(OperatorAnswersProcessTest, EachAnswerSaysWhatIsWrong) {
  const int port = orvex::testing::FreePort();
  RunningEngine engine("", "", {}, 0, [&](const orvex::testing::TempFolder& data) {
    std::ofstream(data.file("web_panel.ini")) << "[web_panel]\nweb_port = " << port << "\nwebrtc_udp_port = " << port
                                              << "\n";
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  const auto channel = engine.Channel();
  const auto lines = audio_worker::PartyLineService::NewStub(channel);
  const auto system = audio_worker::SystemService::NewStub(channel);
  {
    grpc::ClientContext context;
    audio_worker::AddPartyLinesRequest add;
    auto* line = add.add_partylines();
    line->set_party_line_id(1);
    line->set_party_line_name("Alpha");
    audio_worker::AddPartyLinesResponse added;
    ASSERT_TRUE(lines->AddPartyLines(&context, add, &added).ok());
  }
  const auto join = [&](unsigned id) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    audio_worker::JoinPartyLineRequest request;
    request.set_party_line_id(id);
    request.mutable_listen_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
    request.mutable_listen_channel()->set_session_id(5);
    audio_worker::JoinPartyLineResponse response;
    const grpc::Status called = lines->JoinPartyLine(&context, request, &response);
    return std::to_string(static_cast<int>(called.error_code())) + " " +
           audio_worker::AudioActionStatus_Name(response.status());
  };
  const auto members = [&](unsigned id) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    audio_worker::GetPartyLineMembersRequest request;
    request.set_party_line_id(id);
    audio_worker::GetPartyLineMembersResponse response;
    return lines->GetPartyLineMembers(&context, request, &response);
  };
  // The client as a user who may not open the socket (nor its data folder).
  const std::string client = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 " +
                             ShellQuoted(std::string(ORVEX_TESTS_DIR) + "/../scripts/orvex") + " --wait 2 --data-dir " +
                             ShellQuoted(engine.data().path().string()) + " SystemService/GetServerInfo";
  // Sign-ins of one name from one address: six wrong, then the seventh.
  const auto sign_in = [&] {
    return RunShellCommand("curl -sk --max-time 10 -H 'Content-Type: application/json' --data-binary "
                           "'{\"userId\": \"mallory\", \"password\": \"guess\"}' https://127.0.0.1:" +
                           std::to_string(port) + "/login")
        .out;
  };

  struct Case {
    const char* what;
    std::function<std::string()> answer;  // what the operator is told
    std::vector<std::string> holds;
    std::vector<std::string> lacks;
  };
  const auto status = [](const grpc::Status& s) {
    return std::to_string(static_cast<int>(s.error_code())) + " " + s.error_message();
  };
  const std::vector<Case> cases = {
      {"a join to a line that is not there", [&] {
         const std::string answer = join(77);
         return answer + "\n" + engine.LogThroughMarker();
       },
       {"0 AUDIO_ACTION_STATUS_FAIL", "JoinPartyLine: no party line 77"}, {}},
      {"the members of a line that is not there", [&] { return status(members(77)); }, {"5 no party line 77"}, {}},
      {"the members of a line that is there", [&] { return status(members(1)); }, {"0 "}, {}},
      {"the client run by a user who may not open the socket",
       [&] {
         const auto run = RunShellCommand(client);
         return "exit " + std::to_string(run.code) + " " + run.out + run.err;
       },
       {"permission denied: ", "may not be opened by this user", "sudo -u orvex"},
       {"exit 0 ", "is the engine running"}},
      {"the panel certificate's names",
       [&] {
         grpc::ClientContext context;
         context.set_deadline(std::chrono::system_clock::now() + 30s);
         audio_worker::GenerateCertificatesRequest request;
         request.add_dns_names("intercom.example");
         request.add_ip_addresses("192.0.2.10");
         audio_worker::WebPanelActionResponse answer;
         const auto called = system->GenerateWebPanelCertificates(&context, request, &answer);
         if (!called.ok() || !answer.error().empty()) return status(called) + answer.error();
         const std::string file = answer.web_panel_status().certificate().certificate_file();
         return RunShellCommand("openssl x509 -noout -ext subjectAltName -in " + ShellQuoted(file)).out;
       },
       {"DNS:localhost", "DNS:" + HostName(), "DNS:intercom.example", "IP Address:127.0.0.1",
        "IP Address:192.0.2.10"},
       {}},
      {"a sign-in refused while the name is locked",
       [&] {
         for (int attempt = 0; attempt < 6; ++attempt) sign_in();
         const std::string refused = sign_in();
         return refused + "\n" + engine.LogThroughMarker();
       },
       {"Sign-ins of 'mallory' from ", " are locked for 5 s after 6 failed attempts in a row",
        "Failed sign-in for 'mallory' from ", ": locked for another ", "Too many"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = c.answer();
    for (const auto& text : c.holds) EXPECT_NE(answer.find(text), std::string::npos) << text << "\n" << answer;
    for (const auto& text : c.lacks) EXPECT_EQ(answer.find(text), std::string::npos) << text << "\n" << answer;
  }
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

}  // namespace operator_answers_process_test
