// Automation in the running engine, driven by an administration client of
// another implementation (python3-grpcio, tests/automation/automation_client.py)
// with its own HTTP and HTTPS services, a GStreamer sender, a TCP receiver and
// a PulseAudio daemon of its own for an input device.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "automation.grpc.pb.h"

#include "support/ActiveConditions.h"
#include "support/FreePort.h"
#include "support/PulseAudioServer.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/RunTool.h"
#include "support/ShellCommand.h"
#include "support/WaitUntil.h"

namespace automation_engine_test {

using orvex::testing::FreePort;
using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using orvex::testing::TempFolder;
using namespace std::chrono_literals;

bool Installed(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

class AutomationEngineTest : public ::testing::Test {
 protected:
  AutomationEngineTest()
      : http_port_(FreePort()),
        engine_("", "", {}, 0, [this](const TempFolder& data) {
          // A login profile, one without an id (kept, not used) and stored
          // rules, one of them of a wrong JSON kind.
          std::ofstream(data.file("default.config.json"))
              << R"({"httpAuthProfiles": [{"profile_id": "api", "login_url": "http://127.0.0.1:)" << http_port_
              << R"(/login", "login_method": 1, "login_headers": {"X-Login-Key": "s3cret"},
                   "login_body": "{\"user\":\"auto\"}", "token_response_header": "x-token",
                   "authorization_value_mode": 1},
                   {"display_name": "to be named", "login_url": "http://127.0.0.1:9/login"}],
                 "automationRules": [{"rule_id": 39, "rule_name": 5}, {"rule_id": 40, "rule_name": "stored"},
                   {"rule_id": 38, "actions": [{"type": 6, "recording_start": {"recording_id": true}}]}]})";
          return std::vector<std::string>{};
        }) {}

  void SetUp() override { ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log(); }

  orvex::testing::ShellCommandResult Client(const std::vector<std::string>& args,
                                            std::chrono::milliseconds limit = 90s) {
    std::vector<std::string> all{args.front(), engine_.data().file("grpc.sock")};
    all.insert(all.end(), args.begin() + 1, args.end());
    return PythonClient::Run("automation/automation_client.py", all, limit);
  }

  const int http_port_;
  RunningEngine engine_;
};

TEST_F(AutomationEngineTest, AStreamAliveRuleCallsTheWebServices) {
  if (!Installed("/usr/bin/gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is missing (gstreamer1.0-tools)";
  if (!Installed("/usr/bin/openssl")) GTEST_SKIP() << "openssl is missing";
  TempFolder certs;
  const std::string cert = certs.file("cert.pem");
  const std::string key = certs.file("key.pem");
  const auto made = orvex::testing::RunShellCommand(
      "/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" + key +
      "' -out '" + cert + "'");
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_TRUE(engine_.WaitForLog("\"rule_name\" must be string, but is number; rule 39 is not restored", 1s)) << engine_.Log();
  // A recording id read as a number only: true is no recording's id.
  EXPECT_TRUE(engine_.WaitForLog("\"recording_id\" must be number, but is boolean; rule 38 is not restored", 1s))
      << engine_.Log();
  const auto result = Client({"alive", std::to_string(FreePort(SOCK_DGRAM)), std::to_string(http_port_),
                              std::to_string(FreePort()), cert, key});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine_.Log();
  EXPECT_NE(result.out.find("ALIVE OK"), std::string::npos) << result.out;
  EXPECT_EQ(engine_.CountInLog("s3cret"), 0u) << "a login credential reached the log";
}

// An outbound stream's destination coming alive and going dead runs the
// rules on it: a TCP receiver of the client's accepts the stream, then goes away.
TEST_F(AutomationEngineTest, AnOutboundDestinationGoingDeadRunsItsRule) {
  const auto result = Client({"outbound", std::to_string(FreePort()), std::to_string(http_port_)});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine_.Log();
  EXPECT_NE(result.out.find("OUTBOUND OK"), std::string::npos) << result.out;
}

// An input device's direct out is a destination like any other: its rules run
// when the device delivers and when the device goes (it then sends nothing).
TEST(AutomationDeviceTest, ADirectOutWhoseDeviceGoesRunsItsStreamDeadRule) {
  orvex::testing::PulseAudioServer pulse;
  if (const auto reason = pulse.Start()) GTEST_SKIP() << *reason;
  ASSERT_TRUE(orvex::testing::RunTool(
      "/usr/bin/pactl", {"--server=" + pulse.server(), "load-module", "module-null-sink",
                         "sink_name=OrvexAutomation", "rate=48000", "channels=1",
                         "sink_properties=device.description=OrvexAutomation"}));
  RunningEngine engine("audio_provider = LINUX_PULSE\n");
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto result = PythonClient::Run("automation/automation_client.py",
                                        {"directout", engine.data().file("grpc.sock"),
                                         std::to_string(FreePort(SOCK_DGRAM)), std::to_string(FreePort())},
                                        90s);
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  EXPECT_NE(result.out.find("DIRECT OUT OK"), std::string::npos) << result.out;
}

TEST_F(AutomationEngineTest, AClientThatStopsReadingIsDroppedAndRunsGoOn) {
  const auto result = Client({"stalled"}, 120s);
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine_.Log();
  EXPECT_NE(result.out.find("STALLED OK"), std::string::npos) << result.out;
}

TEST_F(AutomationEngineTest, BadRequestsAreRefusedWithASentence) {
  const auto result = Client({"bad"});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine_.Log();
  EXPECT_NE(result.out.find("BAD OK"), std::string::npos) << result.out;
}

TEST_F(AutomationEngineTest, EngineActionsDriveTheRunningEngine) {
  const auto result = Client({"tones"});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine_.Log();
  EXPECT_NE(result.out.find("TONES OK"), std::string::npos) << result.out;
}

TEST_F(AutomationEngineTest, WholeConfigurationsReplaceRulesAndLoginProfiles) {
  const auto result = Client({"apply"});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine_.Log();
  EXPECT_NE(result.out.find("APPLY OK"), std::string::npos) << result.out;
  // The stored profile without an id was named at start; each call that
  // brought one was refused with the reason.
  EXPECT_TRUE(engine_.WaitForLog("a stored login profile has no profile_id: it is not used", 5s)) << engine_.Log();
  EXPECT_TRUE(engine_.WaitForLog(
      "SystemService::FullConfiguration: refused, http_auth_profiles[1]: its profile_id is empty", 5s))
      << engine_.Log();
}

// A login server that holds its answer (one that accepted the connection and
// then hung) holds up the run that waits for its token, and nothing else: a
// whole configuration and a description that logs in with another profile
// answer meanwhile, where before both waited for that login's time-out.
TEST_F(AutomationEngineTest, ALoginThatHangsHoldsUpNoConfigurationChange) {
  const auto result = Client({"heldlogin", std::to_string(http_port_)}, 150s);
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine_.Log();
  EXPECT_NE(result.out.find("HELD LOGIN OK"), std::string::npos) << result.out;
}

// A request with a body names its content once: an action's or a login's own
// Content-Type replaces the JSON one, where before both were sent.
TEST_F(AutomationEngineTest, ARequestsBodyIsNamedByOneContentType) {
  const auto result = Client({"contenttype", std::to_string(http_port_)});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine_.Log();
  EXPECT_NE(result.out.find("CONTENT TYPES OK"), std::string::npos) << result.out;
}

// A token the server forgot is refused on the reflection stream when the
// server checks tokens there too: the run logs in again once and goes on,
// where before every later run failed with the forgotten token.
TEST_F(AutomationEngineTest, AForgottenTokenRefusedOnReflectionIsReplaced) {
  const auto result = Client({"revoked", std::to_string(http_port_), std::to_string(FreePort())});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine_.Log();
  EXPECT_NE(result.out.find("REVOKED OK"), std::string::npos) << result.out;
}

// A rule that packets set off starts a tone: no API call marks that change,
// yet it is saved within a wake of the configuration publisher.
TEST_F(AutomationEngineTest, AToneARuleStartsIsSavedWithNoChangingCall) {
  if (!Installed("/usr/bin/gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is missing (gstreamer1.0-tools)";
  const auto result = Client({"saved", std::to_string(FreePort(SOCK_DGRAM))});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine_.Log();
  EXPECT_NE(result.out.find("SAVED OK"), std::string::npos) << result.out;
}

TEST_F(AutomationEngineTest, GrpcActionsCallTheEnginesOwnServer) {
  const auto result = Client({"grpc"});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine_.Log();
  EXPECT_NE(result.out.find("GRPC OK"), std::string::npos) << result.out;
}

// A server that refuses every call with status 2 and details that are not
// UTF-8 (a character cut after its first byte, two bytes no character has).
class RefusingServer final : public grpc::CallbackGenericService {
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor() { Finish(grpc::Status(grpc::StatusCode::UNKNOWN, "caf\xC3 then \xFF\xFE")); }
    void OnDone() override { delete this; }
  };

 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override { return new Reactor; }
};

TEST_F(AutomationEngineTest, ARefusalWhoseDetailsAreNotUtf8StaysReadable) {
  RefusingServer service;
  const int port = FreePort();
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials());
  builder.RegisterCallbackGenericService(&service);
  const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  const auto result = Client({"refused", std::to_string(port)});
  server->Shutdown();
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine_.Log();
  EXPECT_NE(result.out.find("REFUSED OK"), std::string::npos) << result.out;
}

// A server's or a rule's descriptors that would take the engine down or
// reach the client only as the library's "larger than max": imports or
// fields that chain on for thousands of steps are refused past their bounds
// (and described and called within them), a description past 4 MiB is
// refused in words, and the engine stays up.
TEST_F(AutomationEngineTest, HostileDescriptorsAreRefusedInWords) {
  const auto result = Client({"hostile", std::to_string(FreePort())});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine_.Log();
  EXPECT_NE(result.out.find("HOSTILE OK"), std::string::npos) << result.out;
}

// A reinitialise tears every recording down; only one that was recording
// stops, and only its stop runs a "recording stopped" rule.
TEST_F(AutomationEngineTest, ATeardownRunsRecordingStoppedRulesForRecordingsThatRecorded) {
  const auto result = Client({"teardown"});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine_.Log();
  EXPECT_NE(result.out.find("TEARDOWN OK"), std::string::npos) << result.out;
}

// A line removed, or torn down with the configuration, ends its members'
// memberships: each runs the rules on leaving, as it ran those on joining.
TEST_F(AutomationEngineTest, MembersOfALineThatGoesRunTheRulesOnLeaving) {
  const auto result = Client({"linegone"});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine_.Log();
  EXPECT_NE(result.out.find("LINE GONE OK"), std::string::npos) << result.out;
}

// Two rules whose actions start each other (one leaving a line on "joined",
// the other joining it on "left") ran without end at full processor: the
// chain of runs setting one another off is cut 16 runs past the first.
TEST_F(AutomationEngineTest, RulesThatStartEachOtherAreCutSixteenRunsDeep) {
  const auto started = Client({"loop"});
  ASSERT_EQ(started.code, 0) << started.out << started.err << engine_.Log();
  ASSERT_TRUE(engine_.WaitForLog("16 runs that set one another off starts no more (rules 3001 not run)"))
      << engine_.Log();
  const auto counted = Client({"loopcounted"});
  EXPECT_EQ(counted.code, 0) << counted.out << counted.err << engine_.Log();
  EXPECT_NE(counted.out.find("LOOP CUT OK"), std::string::npos) << counted.out;
}

// A server that takes every call, reflection streams included, and answers
// none until the caller gives up.
class HoldingServer final : public grpc::CallbackGenericService {
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    explicit Reactor(std::atomic<int>& calls) {
      ++calls;
      StartRead(&in_);
    }
    void OnReadDone(bool) override {}
    void OnCancel() override { Finish(grpc::Status::CANCELLED); }
    void OnDone() override { delete this; }

   private:
    grpc::ByteBuffer in_;
  };

 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new Reactor(calls);
  }
  std::atomic<int> calls{0};
};

// A run waiting for a server that holds its answer ends when the engine
// stops, whatever its time-out (a minute here): before, the stop waited for
// it. One row per exchange a run waits in.
TEST_F(AutomationEngineTest, ARunWaitingForAnAnswerDoesNotHoldUpTheStop) {
  // The TCP peer takes connections into its backlog and never reads them.
  const int tcp_port = FreePort();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(tcp_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  const auto connected = [listener] {
    pollfd pending{listener, POLLIN, 0};
    return ::poll(&pending, 1, 0) == 1;
  };
  HoldingServer holding;
  const int grpc_port = FreePort();
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(grpc_port), grpc::InsecureServerCredentials());
  builder.RegisterCallbackGenericService(&holding);
  const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_TRUE(server);

  // The health service's descriptors, as the engine's own reflection gives them.
  std::string health_descriptors;
  {
    audio_worker::DescribeGrpcServerRequest request;
    request.mutable_connection()->set_target("127.0.0.1:" + std::to_string(engine_.port()));
    request.set_service("grpc.health.v1.Health");
    audio_worker::DescribeGrpcServerResponse response;
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context, 20s);
    ASSERT_TRUE(audio_worker::AutomationService::NewStub(engine_.Channel())
                    ->DescribeGrpcServer(&context, request, &response)
                    .ok());
    health_descriptors = response.descriptor_set();
    ASSERT_FALSE(health_descriptors.empty()) << response.message();
  }
  struct Row {
    const char* exchange;
    std::function<void(audio_worker::AutomationAction&)> action;
    std::function<bool()> under_way;
  };
  const auto grpc_action = [&](const std::string& descriptors) {
    return [&, descriptors](audio_worker::AutomationAction& action) {
      action.set_type(audio_worker::ACTION_TYPE_GRPC_REQUEST);
      auto* call = action.mutable_grpc_request();
      call->mutable_connection()->set_target("127.0.0.1:" + std::to_string(grpc_port));
      call->mutable_connection()->set_timeout_ms(60000);
      call->set_service("grpc.health.v1.Health");
      call->set_method("Check");
      call->set_descriptor_set(descriptors);
    };
  };
  const Row rows[] = {
      {"an HTTP request",
       [&](audio_worker::AutomationAction& action) {
         action.set_type(audio_worker::ACTION_TYPE_HTTP_REQUEST);
         action.mutable_http_request()->set_url("http://127.0.0.1:" + std::to_string(tcp_port) + "/tally");
         action.mutable_http_request()->set_timeout_ms(60000);
       },
       connected},
      {"a gRPC call", grpc_action(health_descriptors), [&] { return holding.calls.load() > 0; }},
      {"a reflection stream", grpc_action(""), [&] { return holding.calls.load() > 0; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.exchange);
    holding.calls = 0;
    const auto automation = audio_worker::AutomationService::NewStub(engine_.Channel());
    {
      audio_worker::AddAutomationRulesRequest request;
      auto* rule = request.add_rules();
      rule->set_rule_id(90);
      rule->set_rule_name("held");
      rule->set_enabled(true);
      row.action(*rule->add_actions());
      audio_worker::AddAutomationRulesResponse response;
      grpc::ClientContext context;
      orvex::testing::CallDeadline(context, 20s);
      ASSERT_TRUE(automation->AddAutomationRules(&context, request, &response).ok());
    }
    std::thread trigger([&] {
      audio_worker::TriggerAutomationRuleRequest request;
      request.set_rule_id(90);
      audio_worker::TriggerAutomationRuleResponse response;
      grpc::ClientContext context;
      orvex::testing::CallDeadline(context, 120s);
      automation->TriggerAutomationRule(&context, request, &response);
    });
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!row.under_way() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    const bool under_way = row.under_way();
    // Within Stop's 30 s, where the exchange's own time-out is a minute.
    const std::optional<int> exit_code = engine_.Stop();
    trigger.join();
    EXPECT_TRUE(under_way) << engine_.FinalLog();
    EXPECT_EQ(exit_code, std::optional<int>(0)) << engine_.FinalLog();
    // The connection the HTTP row left in the backlog goes with the engine.
    while (connected()) ::close(::accept(listener, nullptr, nullptr));
    engine_.Restart();
    ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  }
  server->Shutdown(std::chrono::system_clock::now() + 5s);
  ::close(listener);
}

TEST_F(AutomationEngineTest, RulesAreStoredAndComeBackAfterARestart) {
  const auto added = Client({"store"});
  ASSERT_EQ(added.code, 0) << added.out << added.err << engine_.Log();
  ASSERT_TRUE(engine_.WaitForLog("ConfigManager: Saving Automation Rules...", 10s)) << engine_.Log();
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  const auto stored = Client({"stored"});
  EXPECT_EQ(stored.code, 0) << stored.out << stored.err << engine_.Log();
}

// A rule that runs once is stored as spent before its actions run: killed
// right after the run, the engine comes back with it switched off.
TEST_F(AutomationEngineTest, ARuleThatRanOnceStaysSpentWhenTheEngineIsKilledAfterIt) {
  const auto ran = Client({"once"});
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err << engine_.Log();
  engine_.Kill();
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  const auto spent = Client({"spent"});
  EXPECT_EQ(spent.code, 0) << spent.out << spent.err << engine_.Log();
}

// A rule's party-line join and leave last across restarts as joins and
// leaves over the party-line API do: a leave of a member the stored
// configuration brought back takes it off the configuration too.
TEST_F(AutomationEngineTest, ARulesPartyLineLeaveOutlastsARestart) {
  for (const char* step : {"joined", "left", "staysleft"}) {
    if (std::string(step) != "joined") {
      engine_.Restart();
      ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
    }
    const auto result = Client({step});
    ASSERT_EQ(result.code, 0) << step << "\n" << result.out << result.err << engine_.Log();
  }
}

// A run by hand is answered once it has ended; one that outlasts its call is
// answered before the call's deadline as still running, and an answer that
// waits does not hold up the engine's stop.
TEST_F(AutomationEngineTest, AnAnswerWaitingForALongRunNeitherOutlastsItsCallNorHoldsUpTheStop) {
  const auto automation = audio_worker::AutomationService::NewStub(engine_.Channel());
  {
    audio_worker::AddAutomationRulesRequest request;
    auto* rule = request.add_rules();
    rule->set_rule_id(70);
    rule->set_rule_name("long");
    rule->set_enabled(true);
    auto* action = rule->add_actions();
    action->set_type(audio_worker::ACTION_TYPE_GPIO_OUTPUT_SET);
    action->set_delay_ms(600000);
    action->mutable_gpio_output()->set_line("gpio1");
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    audio_worker::AddAutomationRulesResponse response;
    ASSERT_TRUE(automation->AddAutomationRules(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), audio_worker::AUTOMATION_ACTION_STATUS_SUCCESS);
  }
  const auto trigger = [&](std::chrono::seconds within, audio_worker::TriggerAutomationRuleResponse& response) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + within);
    audio_worker::TriggerAutomationRuleRequest request;
    request.set_user_data(9);
    request.set_rule_id(70);
    return automation->TriggerAutomationRule(&context, request, &response);
  };
  const auto runs = [&] {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    audio_worker::GetAutomationRuleRequest request;
    request.set_rule_id(70);
    audio_worker::GetAutomationRuleResponse response;
    return automation->GetAutomationRule(&context, request, &response).ok() ? response.rule().trigger_count() : -1;
  };

  audio_worker::TriggerAutomationRuleResponse early;
  const grpc::Status answered = trigger(2s, early);
  ASSERT_TRUE(answered.ok()) << answered.error_code() << " " << answered.error_message();
  EXPECT_EQ(early.user_data(), 9);
  EXPECT_EQ(early.status(), audio_worker::AUTOMATION_ACTION_STATUS_UNKNOWN);
  EXPECT_NE(early.message().find("has not ended yet"), std::string::npos) << early.message();

  std::optional<grpc::Status> late;
  std::thread waiting([&] {
    audio_worker::TriggerAutomationRuleResponse response;
    late = trigger(120s, response);
  });
  // The second run has started, so its answer waits.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (runs() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs(), 2);
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(engine_.Stop(), 0) << engine_.Log();
  // The answer would otherwise hold the stop for its 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 15s);
  waiting.join();
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(late->ok());
}

// The worker carries runs out one after the other, so one slow action holds
// up every run behind it. A client asking for runs faster than they end fills
// the queue to its bound, and a run past it is refused at once, in words,
// instead of being held without end.
TEST_F(AutomationEngineTest, RunsPastTheQueuesBoundAreRefusedAtOnce) {
  // A web service that takes each connection and never answers.
  const int port = FreePort();
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);

  // The local socket, where the calls of one client are let in as they come.
  const auto channel =
      grpc::CreateChannel("unix:" + engine_.data().file("grpc.sock"), grpc::InsecureChannelCredentials());
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 30s));
  const auto automation = audio_worker::AutomationService::NewStub(channel);
  {
    audio_worker::AddAutomationRulesRequest request;
    auto* rule = request.add_rules();
    rule->set_rule_id(71);
    rule->set_rule_name("slow");
    rule->set_enabled(true);
    auto* action = rule->add_actions();
    action->set_type(audio_worker::ACTION_TYPE_HTTP_REQUEST);
    action->mutable_http_request()->set_url("http://127.0.0.1:" + std::to_string(port) + "/");
    action->mutable_http_request()->set_timeout_ms(60000);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    audio_worker::AddAutomationRulesResponse response;
    const grpc::Status added = automation->AddAutomationRules(&context, request, &response);
    ASSERT_TRUE(added.ok()) << added.error_code() << " " << added.error_message();
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), audio_worker::AUTOMATION_ACTION_STATUS_SUCCESS);
  }
  // A call whose answer comes after its deadline (a loaded host) still asked for its run.
  const auto trigger = [&](std::chrono::milliseconds within) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + within);
    audio_worker::TriggerAutomationRuleRequest request;
    request.set_rule_id(71);
    audio_worker::TriggerAutomationRuleResponse response;
    const grpc::Status status = automation->TriggerAutomationRule(&context, request, &response);
    EXPECT_TRUE(status.ok() || status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)
        << status.error_code() << " " << status.error_message();
    return response;
  };
  const auto runs = [&] {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    audio_worker::GetAutomationRuleRequest request;
    request.set_rule_id(71);
    audio_worker::GetAutomationRuleResponse response;
    return automation->GetAutomationRule(&context, request, &response).ok() ? response.rule().trigger_count() : -1;
  };
  const std::string refusal = "Automation: rule 71 was not run: 4096 runs already wait for their turn";

  // The first run holds the worker (its answer, given up on, leaves its
  // waiting place); answers that wait for their runs then take every waiting
  // place, so that later calls are answered at once.
  EXPECT_EQ(trigger(400ms).status(), audio_worker::AUTOMATION_ACTION_STATUS_UNKNOWN);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (runs() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(runs(), 1);
  // (Each asks again when the places were taken, for a moment, by a call
  // asking whether they are all taken.)
  std::vector<int> held(32);
  std::vector<std::thread> waiting;
  for (int& asked : held) {
    waiting.emplace_back([&] {
      for (bool again = true; again;) {
        const std::string message = trigger(60s).message();
        if (message == refusal) break;
        ++asked;
        again = message.find("answers already wait") != std::string::npos;
      }
    });
  }
  int queued = 0;
  for (bool full = false; !full && std::chrono::steady_clock::now() < until;) {
    const auto answer = trigger(400ms);
    full = answer.message().find("answers already wait") != std::string::npos;
    queued += answer.status() == audio_worker::AUTOMATION_ACTION_STATUS_UNKNOWN ? 1 : 0;
  }
  // The queue fills to its bound; the call past it is refused, and the next.
  audio_worker::TriggerAutomationRuleResponse refused;
  for (int calls = 0; calls < 5000; ++calls) {
    refused = trigger(20s);
    if (refused.status() != audio_worker::AUTOMATION_ACTION_STATUS_UNKNOWN) break;
    ++queued;
  }
  EXPECT_EQ(refused.status(), audio_worker::AUTOMATION_ACTION_STATUS_FAIL) << refused.message();
  EXPECT_EQ(refused.message(), refusal);
  EXPECT_EQ(trigger(20s).message(), refusal);

  // The rule goes and the web service with it: the queued runs end unrun.
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    audio_worker::RemoveAutomationRulesRequest request;
    request.add_rule_ids(71);
    audio_worker::RemoveAutomationRulesResponse response;
    EXPECT_TRUE(automation->RemoveAutomationRules(&context, request, &response).ok());
  }
  ::close(listener);
  for (std::thread& thread : waiting) thread.join();
  // Every run asked for while the first held the worker was queued up to
  // the bound: the waiting answers' and the ones answered at once.
  for (const int asked : held) queued += asked;
  EXPECT_EQ(queued, 4096);
  EXPECT_EQ(engine_.CountInLog("runs already wait for their turn; runs are refused until the queue has room again"),
            1u);
  EXPECT_EQ(engine_.Stop(), 0) << engine_.Log();
}

// A stored document of an engine whose rules' table held more than this one's
// (16 MiB of rules) starts with the rules the table takes, each with its runs
// counted as stored; the rules left out stay in the stored document through
// every save and restart, named by a condition, until a remove takes one out,
// and a rule added without an id takes none of their ids. A count at the
// largest its field holds stays there; runs counted after the last change
// are stored by the stop.
TEST(AutomationRestoreTest, StoredRulesPastTheTableStayStoredAndTheRunsCountedComeBack) {
  const std::string bulk(600000, 'x');
  RunningEngine engine("", "", {}, 0, [&bulk](const TempFolder& data) {
    std::ofstream file(data.file("default.config.json"));
    file << R"({"automationRules": [)"
         << R"({"rule_id": 1, "rule_name": "counted", "enabled": true, "created_timestamp": 1600000000000,
                "last_triggered_timestamp": 1700000000123, "trigger_count": 7},
               {"rule_id": 2, "rule_name": "full", "enabled": true, "last_triggered_timestamp": 5,
                "trigger_count": 2147483647})";
    // Seven of 600 kB fill this core's table past its 4128768 bytes: six are taken.
    for (int id = 10; id <= 17; ++id)
      file << R"(, {"rule_id": )" << id << R"(, "rule_name": "heavy )" << id << R"(", "description": ")" << bulk
           << R"("})";
    file << R"(, {"rule_name": "unnumbered", "description": ")" << bulk << R"("}]})";
    return std::vector<std::string>{};
  });
  const auto automation = [&] { return audio_worker::AutomationService::NewStub(engine.Channel()); };
  const auto deadline = [](grpc::ClientContext& context) {
    context.set_deadline(std::chrono::system_clock::now() + 20s);
  };
  const auto rules = [&] {
    grpc::ClientContext context;
    deadline(context);
    audio_worker::GetAutomationRulesResponse response;
    EXPECT_TRUE(automation()->GetAutomationRules(&context, {}, &response).ok());
    std::map<std::uint32_t, audio_worker::AutomationRule> by_id;
    for (const auto& rule : response.rules()) by_id[rule.rule_id()] = rule;
    return by_id;
  };
  const auto ids = [](const std::map<std::uint32_t, audio_worker::AutomationRule>& by_id) {
    std::vector<std::uint32_t> listed;
    for (const auto& [id, rule] : by_id) listed.push_back(id);
    return listed;
  };
  const auto stored = [&] { return orvex::testing::ReadWholeFile(engine.data().file("default.config.json")); };
  const auto stored_names = [&](std::initializer_list<const char*> names) {
    const std::string document = stored();
    std::vector<std::string> found;
    for (const char* name : names)
      if (document.find(std::string("\"") + name + "\"") != std::string::npos) found.push_back(name);
    return found;
  };
  const auto trigger = [&](std::uint32_t id) {
    grpc::ClientContext context;
    deadline(context);
    audio_worker::TriggerAutomationRuleRequest request;
    request.set_rule_id(id);
    audio_worker::TriggerAutomationRuleResponse response;
    EXPECT_TRUE(automation()->TriggerAutomationRule(&context, request, &response).ok());
    return response.status();
  };
  // The condition the restore raises once it has tried every stored entry.
  const auto unrestored = [&](const std::string& expected) {
    std::string shown;
    orvex::testing::WaitUntil(
        [&] {
          const auto condition = orvex::testing::ActiveCondition(engine, "config/unrestored");
          shown = condition ? condition->title() + " | " + condition->detail().substr(0, condition->detail().find(':'))
                            : std::string("none");
          return shown == expected;
        },
        20s);
    return shown;
  };
  const std::string three =
      "3 stored entries could not be restored | automation rule 16, automation rule 17, automation rule 18";
  const std::vector<std::uint32_t> taken{1, 2, 10, 11, 12, 13, 14, 15};

  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  EXPECT_EQ(unrestored(three), three);
  {
    const auto listed = rules();
    EXPECT_EQ(ids(listed), taken);
    ASSERT_TRUE(listed.contains(1) && listed.contains(2));
    EXPECT_EQ(listed.at(1).trigger_count(), 7);
    EXPECT_EQ(listed.at(1).last_triggered_timestamp(), 1700000000123);
    EXPECT_EQ(listed.at(1).created_timestamp(), 1600000000000);
    EXPECT_EQ(listed.at(2).trigger_count(), 2147483647);
  }
  EXPECT_EQ(engine.CountInLog("3 of 11 stored automation rules are not restored"), 1u) << engine.Log();
  EXPECT_EQ(trigger(1), audio_worker::AUTOMATION_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(trigger(2), audio_worker::AUTOMATION_ACTION_STATUS_SUCCESS);
  {
    const auto listed = rules();
    EXPECT_EQ(listed.at(1).trigger_count(), 8);
    EXPECT_GT(listed.at(1).last_triggered_timestamp(), 1700000000123);
    EXPECT_EQ(listed.at(2).trigger_count(), 2147483647) << "the count stops at the largest its field holds";
    EXPECT_GT(listed.at(2).last_triggered_timestamp(), 5);
  }
  // A change of the rules is saved with the rest; an added rule without an id
  // passes over the ids the stored document keeps.
  {
    grpc::ClientContext context;
    deadline(context);
    audio_worker::AddAutomationRulesRequest request;
    request.add_rules()->set_rule_name("small");
    audio_worker::AddAutomationRulesResponse response;
    ASSERT_TRUE(automation()->AddAutomationRules(&context, request, &response).ok());
    EXPECT_EQ(std::vector<std::uint32_t>(response.assigned_rule_ids().begin(), response.assigned_rule_ids().end()),
              std::vector<std::uint32_t>{19});
  }
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return !stored_names({"small"}).empty(); }, 20s)) << engine.Log();
  const std::vector<std::string> all{"heavy 16", "heavy 17", "unnumbered", "small"};
  EXPECT_EQ(stored_names({"heavy 16", "heavy 17", "unnumbered", "small"}), all);

  // Runs after the last change are stored by the stop.
  std::int32_t counted = 8;
  for (const bool remove : {true, false}) {
    engine.Restart();
    ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
    const std::string two = "2 stored entries could not be restored | automation rule 16, automation rule 18";
    EXPECT_EQ(unrestored(remove ? three : two), remove ? three : two);
    const auto listed = rules();
    std::vector<std::uint32_t> expected = taken;
    expected.push_back(19);
    EXPECT_EQ(ids(listed), expected);
    ASSERT_TRUE(listed.contains(1) && listed.contains(2));
    EXPECT_EQ(listed.at(1).trigger_count(), counted);
    EXPECT_EQ(listed.at(2).trigger_count(), 2147483647);
    if (remove) {
      EXPECT_EQ(stored_names({"heavy 16", "heavy 17", "unnumbered", "small"}), all);
      // A remove reaches a rule kept in the stored document.
      grpc::ClientContext context;
      deadline(context);
      audio_worker::RemoveAutomationRulesRequest request;
      request.add_rule_ids(17);
      audio_worker::RemoveAutomationRulesResponse response;
      ASSERT_TRUE(automation()->RemoveAutomationRules(&context, request, &response).ok());
      ASSERT_EQ(response.status_size(), 1);
      EXPECT_EQ(response.status(0), audio_worker::AUTOMATION_ACTION_STATUS_SUCCESS);
      EXPECT_TRUE(orvex::testing::WaitUntil([&] { return stored_names({"heavy 17"}).empty(); }, 20s));
      EXPECT_EQ(trigger(1), audio_worker::AUTOMATION_ACTION_STATUS_SUCCESS);
      ++counted;
    }
    EXPECT_EQ(unrestored(two), two);
    EXPECT_EQ(stored_names({"heavy 16", "heavy 17", "unnumbered", "small"}),
              (std::vector<std::string>{"heavy 16", "unnumbered", "small"}));
  }
}

}  // namespace automation_engine_test
