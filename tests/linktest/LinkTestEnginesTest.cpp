// The link-test service in the real engine: its stream rules on one engine,
// and tests between two engines in network namespaces, driven by one
// python3-grpcio client, over a delayed, lossy link and through firewalls,
// and from a core whose only outbound stream is a browser panel's own.
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "link_test.grpc.pb.h"
#include "link_test.pb.h"
#include "support/FreePort.h"
#include "support/NetworkNamespace.h"
#include "support/PanelEngine.h"
#include "support/FileDamages.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"
#include "system_events.grpc.pb.h"

namespace {

using namespace audio_worker;
using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The report a pair run printed.
bool ReportOf(const std::string& out, LinkTestReport& report) {
  const auto at = out.find("REPORT ");
  if (at == std::string::npos) return false;
  const auto end = out.find('\n', at);
  const std::string json = out.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
  return google::protobuf::util::JsonStringToMessage(json, &report).ok();
}

std::string PlanJson(const std::string& test_id, const std::string& source, int source_port,
                     const std::string& destination, int destination_port, const std::string& protocols,
                     const std::string& rest) {
  return "{\"test_id\":\"" + test_id + "\",\"source\":{\"address\":\"" + source + "\",\"port\":" +
         std::to_string(source_port) + "},\"destination\":{\"address\":\"" + destination + "\",\"port\":" +
         std::to_string(destination_port) + "},\"protocols\":[" + protocols + "]" + rest + "}";
}

TEST(LinkTestServiceProcessTest, StreamRulesReportsAndConditions) {
  RunningEngine engine;
  engine.Channel();
  const auto result = PythonClient::Run("linktest/link_test_client.py", {"service", engine.data().file("grpc.sock")});
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("OK"), std::string::npos) << result.out;
  EXPECT_TRUE(engine.WaitForLog("LinkTest svc-1: starting as source with 127.0.0.1:47012", std::chrono::seconds(1)))
      << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("LinkTest svc-1: cancelling: the Admin stream closed", std::chrono::seconds(1)));
  EXPECT_TRUE(engine.WaitForLog("GetLinkTestReports: the report of test svc-long-1 is left out of the answer, which "
                                "holds at most 4194304 bytes of reports",
                                std::chrono::seconds(1)))
      << engine.Log();
  // Each svc-next test told its end (cancelled by its client) long before
  // that line: the close of its stream afterwards cancelled nothing more.
  EXPECT_TRUE(engine.WaitForLog("LinkTest svc-next-0: cancelling: next", std::chrono::seconds(1))) << engine.Log();
  EXPECT_EQ(engine.LogThroughMarker().find("LinkTest svc-next-0: cancelling: the Admin stream closed"), std::string::npos)
      << engine.Log();

  RunningEngine off("\n[link_test]\nenabled = false\n");
  off.Channel();
  const auto refused = PythonClient::Run("linktest/link_test_client.py", {"disabled", off.data().file("grpc.sock")});
  EXPECT_EQ(refused.code, 0) << refused.out << refused.err;
}

// What a client sends that the core logs (the test id, the other core's
// address, a cancel's reason) is logged escaped, the reason cut: a test id or
// a reason with a line break in it wrote a line of the client's own making
// into the log, and a reason of megabytes was logged whole.
TEST(LinkTestServiceProcessTest, AClientsTextIsLoggedEscapedAndCut) {
  RunningEngine engine;
  const auto stub = LinkTestService::NewStub(engine.Channel());
  grpc::ClientContext context;
  orvex::testing::CallDeadline(context);
  auto stream = stub->RunLinkTest(&context);
  LinkTestCommand command;
  LinkTestPlan& plan = *command.mutable_plan();
  plan.set_test_id("esc\nFORGED test id");
  plan.set_role(LINK_TEST_ROLE_SOURCE);
  plan.mutable_source()->set_address("127.0.0.1");
  plan.mutable_source()->set_port(static_cast<std::uint32_t>(orvex::testing::FreePort(SOCK_DGRAM)));
  plan.mutable_destination()->set_address("127.0.0.1");
  plan.mutable_destination()->set_port(static_cast<std::uint32_t>(orvex::testing::FreePort(SOCK_DGRAM)));
  plan.add_protocols(LINK_TEST_PROTOCOL_UDP);
  plan.set_connect_timeout_s(1);
  ASSERT_TRUE(stream->Write(command));
  LinkTestUpdate update;
  ASSERT_TRUE(stream->Read(&update));
  ASSERT_TRUE(update.has_accepted()) << update.ShortDebugString();
  LinkTestCommand cancel;
  cancel.mutable_cancel()->set_reason("why\nFORGED reason" + std::string(100000, 'r'));
  ASSERT_TRUE(stream->Write(cancel));
  stream->WritesDone();
  while (stream->Read(&update)) {
  }
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_TRUE(engine.WaitForLog("LinkTest esc\\x0aFORGED test id: starting as source with 127.0.0.1:")) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("LinkTest esc\\x0aFORGED test id: cancelling: why\\x0aFORGED reason" +
                                std::string(256 - 17, 'r') + " [... 99761 more bytes]"))
      << engine.Log();
  const std::string log = engine.LogThroughMarker();
  EXPECT_EQ(log.find("\nFORGED"), std::string::npos) << log;
  EXPECT_EQ(log.find(std::string(300, 'r')), std::string::npos);
}

// A cancel ends a TCP step whose sends wait on its peer: against a peer that
// took the connection and read nothing (as a path gone dead mid-test leaves
// them waiting too), the core's load filled the connection and its next send
// waited for a window that never opened. The cancel, the stream's close and
// the call's end all left it waiting: the test never told its end, the core
// stayed claimed, and the end of the call waited for the test.
TEST(LinkTestServiceProcessTest, ACancelEndsATcpStepWhoseSendsWaitOnItsPeer) {
  RunningEngine engine;
  engine.Channel();
  const int source_port = orvex::testing::FreePort(SOCK_STREAM);
  const int peer_port = orvex::testing::FreePort(SOCK_STREAM);
  const auto result = PythonClient::Run(
      "linktest/link_test_client.py",
      {"stalled", engine.data().file("grpc.sock"), std::to_string(source_port), std::to_string(peer_port)});
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("STALLED OK"), std::string::npos) << result.out;
}

// A report saved where the twenty kept are all dated later than this core's
// clock (a data folder restored from a core whose clock ran ahead) is kept and
// listed: pruning by age alone removed it at once, the save answered as done.
TEST(LinkTestServiceProcessTest, AReportSavedBesideReportsDatedLaterIsKept) {
  RunningEngine engine;
  const std::filesystem::path folder = std::filesystem::path(engine.data().path()) / "link_tests";
  std::filesystem::create_directories(folder);
  const auto later = std::chrono::duration_cast<std::chrono::milliseconds>(
                         (std::chrono::system_clock::now() + std::chrono::hours(24)).time_since_epoch())
                         .count();
  for (int i = 0; i < 20; ++i) {
    LinkTestReport report;
    report.set_test_id("later-" + std::to_string(i));
    report.set_created_unix_ms(later + i);
    orvex::testing::WriteWholeFile((folder / (report.test_id() + ".pb")).string(), report.SerializeAsString());
  }
  const auto stub = LinkTestService::NewStub(engine.Channel());
  BuildLinkTestReportRequest request;
  LinkTestPlan& plan = *request.mutable_plan();
  plan.set_test_id("now");
  plan.mutable_source()->set_address("127.0.0.1");
  plan.mutable_source()->set_port(47011);
  plan.mutable_destination()->set_address("127.0.0.1");
  plan.mutable_destination()->set_port(47012);
  plan.add_protocols(LINK_TEST_PROTOCOL_UDP);
  request.set_save(true);
  BuildLinkTestReportResponse built;
  grpc::ClientContext build_context;
  orvex::testing::CallDeadline(build_context);
  ASSERT_TRUE(stub->BuildLinkTestReport(&build_context, request, &built).ok());
  EXPECT_EQ(built.error(), "");
  GetLinkTestReportsResponse listed;
  grpc::ClientContext list_context;
  orvex::testing::CallDeadline(list_context);
  ASSERT_TRUE(stub->GetLinkTestReports(&list_context, GetLinkTestReportsRequest(), &listed).ok());
  ASSERT_EQ(listed.reports_size(), 20);
  EXPECT_EQ(listed.reports(19).test_id(), "now");
  EXPECT_EQ(listed.reports(18).test_id(), "later-1") << "the oldest of the later ones made room";
}

// The report answered is one a client reads: results whose texts it repeats
// (the addresses in every step's explanation, each detail in its explanation
// too) made an answer of megabytes past the 4 MiB a client takes, which the
// client refused as too large, with the report and any reason lost; a test id
// of megabytes, which every result repeats, ran a test whose results no request
// could carry, and so did a bind address, which every step it fails repeats.
// The plan's addresses and bind addresses are held to what a host name can
// be, its test id to 100 bytes, and a report too large to answer is refused by
// name.
// Each row builds and saves a report of 32 steps.
TEST(LinkTestServiceProcessTest, AReportIsAnsweredWithinWhatAClientReads) {
  struct Case {
    const char* name;
    std::size_t test_id_bytes;  // 0: a short one
    std::size_t address_bytes;  // the source and destination addresses
    std::size_t detail_bytes;   // each core's detail of step 0
    grpc::StatusCode code;
    std::string error;  // the start of the refusal's text
    std::size_t bind_address_bytes = 0;  // the source and destination bind addresses
  };
  const std::vector<Case> cases = {
      {"addresses at the limit", 0, 255, 0, grpc::StatusCode::OK, ""},
      {"a source address past it", 0, 256, 0, grpc::StatusCode::INVALID_ARGUMENT,
       "source.address is longer than 255 bytes"},
      {"addresses of 70 kB", 0, 70000, 0, grpc::StatusCode::INVALID_ARGUMENT,
       "source.address is longer than 255 bytes"},
      {"details of 1 MB", 0, 10, 1000000, grpc::StatusCode::OK, ""},
      {"details of 1.5 MB", 0, 10, 1500000, grpc::StatusCode::INVALID_ARGUMENT, "the report would take "},
      {"a test id at the limit", 100, 10, 0, grpc::StatusCode::OK, ""},
      {"a test id past it", 101, 10, 0, grpc::StatusCode::INVALID_ARGUMENT, "test_id is longer than 100 bytes"},
      {"bind addresses at the limit", 0, 10, 0, grpc::StatusCode::OK, "", 255},
      {"bind addresses of 130 kB", 0, 10, 0, grpc::StatusCode::INVALID_ARGUMENT,
       "source.bind_address is longer than 255 bytes", 130000},
  };
  RunningEngine engine;
  const auto stub = LinkTestService::NewStub(engine.Channel());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildLinkTestReportRequest request;
    LinkTestPlan& plan = *request.mutable_plan();
    plan.set_test_id(c.test_id_bytes > 0 ? std::string(c.test_id_bytes, 'i')
                                          : std::string("answer-") + std::to_string(&c - cases.data()));
    plan.mutable_source()->set_address(std::string(c.address_bytes, 'a'));
    plan.mutable_source()->set_port(47011);
    plan.mutable_destination()->set_address(std::string(c.address_bytes, 'b'));
    plan.mutable_destination()->set_port(47012);
    plan.mutable_source()->set_bind_address(std::string(c.bind_address_bytes, 'c'));
    plan.mutable_destination()->set_bind_address(std::string(c.bind_address_bytes, 'e'));
    for (std::uint32_t i = 0; i < 32; ++i) {
      plan.add_protocols(LINK_TEST_PROTOCOL_UDP);
      for (auto* results : {request.mutable_source_results(), request.mutable_destination_results()}) {
        LinkTestStepResult& result = *results->Add();
        result.mutable_step()->set_index(i);
        result.set_outcome(i == 0 && c.detail_bytes > 0 ? LINK_TEST_OUTCOME_ERROR : LINK_TEST_OUTCOME_TIMED_OUT);
        if (i == 0) result.set_detail(std::string(c.detail_bytes, 'd'));
      }
    }
    request.set_save(true);
    BuildLinkTestReportResponse built;
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    const grpc::Status status = stub->BuildLinkTestReport(&context, request, &built);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    if (status.error_code() != c.code) continue;
    if (c.code != grpc::StatusCode::OK) {
      EXPECT_EQ(status.error_message().substr(0, c.error.size()), c.error);
      continue;
    }
    EXPECT_EQ(built.error(), "");
    EXPECT_EQ(built.report().steps_size(), 32);
    GetLinkTestReportsRequest list;
    list.set_test_id(plan.test_id());
    GetLinkTestReportsResponse listed;
    grpc::ClientContext list_context;
    orvex::testing::CallDeadline(list_context);
    ASSERT_TRUE(stub->GetLinkTestReports(&list_context, list, &listed).ok());
    ASSERT_EQ(listed.reports_size(), 1);
    EXPECT_EQ(listed.reports(0).SerializeAsString(), built.report().SerializeAsString());
  }
}

// A stored report damaged as a disk fault leaves it (its modification time
// unchanged: cut, emptied, garbled, a byte flipped, its end cut or grown) is
// listed as the report saved before it, whole, with a WARNING naming it: it
// was listed cut short (an empty report for an emptied file) or left out
// without a word.
TEST(LinkTestServiceProcessTest, AStoredReportDamagedOnDiskIsListedAsItsLastGoodGeneration) {
  RunningEngine engine;
  const auto stub = LinkTestService::NewStub(engine.Channel());
  const std::filesystem::path folder = std::filesystem::path(engine.data().path()) / "link_tests";
  const auto save = [&](const std::string& test_id, int port) {
    BuildLinkTestReportRequest request;
    LinkTestPlan& plan = *request.mutable_plan();
    plan.set_test_id(test_id);
    plan.mutable_source()->set_address("127.0.0.1");
    plan.mutable_source()->set_port(port);
    plan.mutable_destination()->set_address("127.0.0.1");
    plan.mutable_destination()->set_port(47012);
    plan.add_protocols(LINK_TEST_PROTOCOL_UDP);
    request.set_save(true);
    BuildLinkTestReportResponse built;
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    return stub->BuildLinkTestReport(&context, request, &built).ok() && built.error().empty();
  };
  auto damages = orvex::testing::FileDamages("one byte flipped in the test id", [](const std::string&) { return 3; });
  for (auto& damage : orvex::testing::EndDamages()) damages.push_back(std::move(damage));
  std::map<std::string, LinkTestReport> good;
  for (std::size_t row = 0; row < damages.size(); ++row) {
    const std::string id = "damaged-" + std::to_string(row);
    ASSERT_TRUE(save(id, 47001)) << id;
    ASSERT_TRUE(save(id, 47002)) << id;
    const std::string path = (folder / (id + ".pb")).string();
    ASSERT_TRUE(good[id].ParseFromString(orvex::testing::ReadWholeFile(path + ".prev"))) << id;
    const auto modified = std::filesystem::last_write_time(path);
    orvex::testing::WriteWholeFile(path, damages[row].apply(orvex::testing::ReadWholeFile(path)));
    std::filesystem::last_write_time(path, modified);
  }
  GetLinkTestReportsResponse listed;
  {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    ASSERT_TRUE(stub->GetLinkTestReports(&context, GetLinkTestReportsRequest(), &listed).ok());
  }
  std::map<std::string, LinkTestReport> found;
  for (const auto& report : listed.reports()) found[report.test_id()] = report;
  audio_worker::GetActiveConditionsResponse conditions;
  {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    ASSERT_TRUE(
        audio_worker::SystemEventService::NewStub(engine.Channel())->GetActiveConditions(&context, {}, &conditions).ok());
  }
  for (std::size_t row = 0; row < damages.size(); ++row) {
    const std::string id = "damaged-" + std::to_string(row);
    SCOPED_TRACE(damages[row].name);
    ASSERT_TRUE(found.contains(id)) << listed.ShortDebugString();
    EXPECT_EQ(found[id].SerializeAsString(), good[id].SerializeAsString()) << found[id].ShortDebugString();
    EXPECT_EQ(found[id].source().port(), 47001);
    bool told = false;
    for (const auto& condition : conditions.conditions())
      told = told || (condition.condition_id() == "link_test/stored_report/" + id &&
                      condition.severity() == audio_worker::SYSTEM_EVENT_SEVERITY_WARNING);
    EXPECT_TRUE(told) << conditions.ShortDebugString();
  }
  EXPECT_EQ(listed.reports_size(), static_cast<int>(damages.size())) << listed.ShortDebugString();

  // A report saved anew, and one whose files are all removed, is no longer
  // told as damaged; the others still are. Both stayed told until the engine
  // stopped.
  ASSERT_TRUE(save("damaged-0", 47003));
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("damaged-1.")) std::filesystem::remove(entry.path());
  }
  {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    ASSERT_TRUE(stub->GetLinkTestReports(&context, GetLinkTestReportsRequest(), &listed).ok());
  }
  {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    ASSERT_TRUE(
        audio_worker::SystemEventService::NewStub(engine.Channel())->GetActiveConditions(&context, {}, &conditions).ok());
  }
  std::set<std::string> told;
  for (const auto& condition : conditions.conditions()) told.insert(condition.condition_id());
  for (std::size_t row = 0; row < damages.size(); ++row) {
    const std::string id = "link_test/stored_report/damaged-" + std::to_string(row);
    EXPECT_EQ(told.contains(id), row >= 2) << id << ": " << conditions.ShortDebugString();
  }
}

// Two namespaces joined through two vde switches and a wirefilter that delays
// each direction, one tap device in each namespace.
class DelayedLink {
 public:
  static constexpr const char* kA = "10.233.0.1";
  static constexpr const char* kB = "10.233.0.2";

  explicit DelayedLink(int delay_ms) {
    const std::string id = std::to_string(getpid());
    a_ = "orvex-lta-" + id;
    b_ = "orvex-ltb-" + id;
    if (geteuid() != 0) {
      why_ = "needs root to create network namespaces";
      return;
    }
    if (!Shell("command -v vde_switch") || !Shell("command -v wirefilter")) {
      why_ = "vde_switch and wirefilter (vde2) are not installed";
      return;
    }
    const std::string dir = folder_.path().string();
    const std::vector<std::string> commands = {
        "ip netns add " + a_,
        "ip netns add " + b_,
        "ip netns exec " + a_ + " vde_switch -d -s " + dir + "/swa -p " + dir + "/swa.pid -t ltA",
        "ip netns exec " + b_ + " vde_switch -d -s " + dir + "/swb -p " + dir + "/swb.pid -t ltB",
        "wirefilter --daemon --pidfile " + dir + "/wf.pid -v " + dir + "/swa:" + dir + "/swb -d " +
            std::to_string(delay_ms),
        "ip -n " + a_ + " addr add " + kA + "/24 dev ltA",
        "ip -n " + b_ + " addr add " + kB + "/24 dev ltB",
        "ip -n " + a_ + " link set lo up",
        "ip -n " + b_ + " link set lo up",
        "ip -n " + a_ + " link set ltA up",
        "ip -n " + b_ + " link set ltB up",
    };
    for (const std::string& command : commands) {
      if (!Shell(command)) {
        why_ = "could not set up the delayed link (failed: " + command + ")";
        return;
      }
    }
    // The link carries traffic once the wirefilter has joined both switches:
    // a TCP connect to a closed port of the other side is then refused (exit
    // code 1) rather than left unanswered (124).
    const std::string probe = "ip netns exec " + a_ + " timeout 1 bash -c '</dev/tcp/" + kB + "/9'";
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int status = std::system((probe + " >/dev/null 2>&1").c_str());
      if (WIFEXITED(status) && WEXITSTATUS(status) == 1) {
        ok_ = true;
        return;
      }
    }
    why_ = "nothing answers across the delayed link";
  }
  ~DelayedLink() {
    const std::string dir = folder_.path().string();
    for (const char* pid : {"wf.pid", "swa.pid", "swb.pid"}) {
      Shell("test -s " + dir + "/" + pid + " && kill $(cat " + dir + "/" + pid + ")");
    }
    Shell("ip netns del " + a_);
    Shell("ip netns del " + b_);
  }
  bool Available() const { return ok_; }
  const std::string& WhyNot() const { return why_; }
  // The path's round trip as the kernel sees it: the median time of 30 TCP
  // connects from a to a closed port of b (each refused after one round trip).
  double KernelRttMs() const {
    const std::string script =
        "import socket, time\n"
        "times = []\n"
        "for _ in range(30):\n"
        "    s = socket.socket(); start = time.monotonic()\n"
        "    try: s.connect(('" + std::string(kB) + "', 9))\n"
        "    except OSError: pass\n"
        "    times.append((time.monotonic() - start) * 1000); s.close(); time.sleep(0.02)\n"
        "print(sorted(times)[15])\n";
    const std::string out_file = folder_.file("rtt.txt");
    const std::string command = "ip netns exec " + a_ + " /usr/bin/python3 -c \"" + script + "\" > " + out_file;
    if (std::system(command.c_str()) != 0) return -1;
    std::ifstream in(out_file);
    double ms = -1;
    in >> ms;
    return ms;
  }
  const std::string& A() const { return a_; }
  const std::string& B() const { return b_; }

 private:
  orvex::testing::TempFolder folder_;
  std::string a_;
  std::string b_;
  std::string why_;
  bool ok_ = false;
};

const LinkTestDirectionReport* Direction(const LinkTestStepReport& step, LinkTestRole from) {
  for (const auto& d : step.directions()) {
    if (d.from() == from) return &d;
  }
  return nullptr;
}

TEST(LinkTestEnginesTest, DelayedLossyLinkRecommendsSrt) {
  DelayedLink link(20);
  if (!link.Available()) GTEST_SKIP() << link.WhyNot();
  // 2 % of the UDP from the source is lost on its way to the destination,
  // all but SRT's handshakes (a control word of 0x8000 after the UDP header):
  // the SRT library fails a connection whose last handshake answer is lost
  // instead of asking again, which would fail this case at random rather than
  // judge the link test.
  ASSERT_TRUE(Shell("ip netns exec " + link.B() +
                  " nft 'add table inet ltest; add chain inet ltest input { type filter hook input priority 0; }; "
                  "add rule inet ltest input ip saddr " + DelayedLink::kA +
                  " meta l4proto udp @th,64,16 != 0x8000 numgen random mod 100 < 2 drop'"));
  const double kernel_before = link.KernelRttMs();
  RunningEngine source("", link.A());
  RunningEngine destination("", link.B());
  source.Channel();
  destination.Channel();
  const std::string plan =
      PlanJson("delayed", DelayedLink::kA, 46000, DelayedLink::kB, 46001,
               "\"LINK_TEST_PROTOCOL_UDP\",\"LINK_TEST_PROTOCOL_TCP\",\"LINK_TEST_PROTOCOL_SRT\"",
               ",\"idle_s\":2,\"connect_timeout_s\":3,\"capacity\":{\"enabled\":true,\"phase_s\":3,\"step_ms\":500,"
               "\"max_mbps\":20},\"sustained\":{\"duration_s\":8,\"rate_mode\":\"LINK_TEST_RATE_MODE_AUDIO\","
               "\"report_interval_s\":4}");
  const auto run = PythonClient::Run("linktest/link_test_client.py",
                                     {"pair", source.data().file("grpc.sock"), destination.data().file("grpc.sock"), plan},
                                     std::chrono::seconds(280));
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  LinkTestReport report;
  ASSERT_TRUE(ReportOf(run.out, report)) << run.out;
  ASSERT_EQ(report.steps_size(), 5);
  for (const auto& step : report.steps()) {
    EXPECT_EQ(step.outcome(), LINK_TEST_OUTCOME_CONNECTED) << step.explanation() << "\n" << step.ShortDebugString();
  }
  const auto& udp = report.steps(0);
  const auto* to_destination = Direction(udp, LINK_TEST_ROLE_SOURCE);
  const auto* to_source = Direction(udp, LINK_TEST_ROLE_DESTINATION);
  ASSERT_TRUE(to_destination && to_source);
  // 20 ms each way: 40 +- 3 ms, unless the switches and the filter, on a busy
  // host, slow the path itself, as the kernel's round trip over it shows
  // (the smaller median of before and after the test).
  const double kernel_rtt = std::min(kernel_before, link.KernelRttMs());
  EXPECT_GE(kernel_rtt, 40.0);
  const double highest = std::max(43.0, kernel_rtt + 3.0);
  for (const auto* d : {to_destination, to_source}) {
    EXPECT_GE(d->rtt_idle().p50_ms(), 37.0);
    EXPECT_LE(d->rtt_idle().p50_ms(), highest) << "kernel " << kernel_rtt;
  }
  EXPECT_NEAR(to_destination->sustained_loss(), 0.02, 0.01);
  EXPECT_LT(to_source->sustained_loss(), 0.003);
  EXPECT_GE(to_destination->sustained_size(), 2);

  const auto& rec = report.recommendation();
  ASSERT_TRUE(rec.usable());
  EXPECT_EQ(rec.protocol(), LINK_TEST_PROTOCOL_SRT) << rec.DebugString();
  // The latency follows the SRT step's own loss band and the round trip.
  double rtt = 0.0;
  double loss = 0.0;
  for (const auto& step : report.steps()) {
    if (step.step().protocol() != LINK_TEST_PROTOCOL_SRT || step.step().listener() != rec.listener()) continue;
    for (const auto& d : step.directions()) {
      rtt = std::max(rtt, d.network_rtt_ms() > 0 ? d.network_rtt_ms() : d.rtt_idle().p50_ms());
      loss = std::max(loss, d.loss());
    }
    break;
  }
  const int m = loss <= 0.01 ? 4 : loss <= 0.03 ? 6 : 8;
  const auto expected = std::max<std::uint32_t>(120, (static_cast<std::uint32_t>(std::ceil(m * rtt)) + 9) / 10 * 10);
  EXPECT_EQ(rec.srt_latency_ms(), expected) << "m " << m << " rtt " << rtt << " loss " << loss;
  std::cout << "figures: kernel rtt " << kernel_rtt << " ms, UDP rtt p50 " << to_destination->rtt_idle().p50_ms()
            << " / " << to_source->rtt_idle().p50_ms() << " ms, sustained loss "
            << to_destination->sustained_loss() << " / " << to_source->sustained_loss() << "; SRT loss " << loss
            << ", rtt " << rtt << " ms, latency " << rec.srt_latency_ms() << " ms\n";

  // Without the loss, UDP works directly both ways.
  ASSERT_TRUE(Shell("ip netns exec " + link.B() + " nft delete table inet ltest"));
  const std::string clean = PlanJson("clean", DelayedLink::kA, 46010, DelayedLink::kB, 46011,
                                     "\"LINK_TEST_PROTOCOL_UDP\"", ",\"idle_s\":3,\"connect_timeout_s\":3");
  const auto again = PythonClient::Run("linktest/link_test_client.py",
                                       {"pair", source.data().file("grpc.sock"), destination.data().file("grpc.sock"), clean});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  LinkTestReport clean_report;
  ASSERT_TRUE(ReportOf(again.out, clean_report));
  EXPECT_EQ(clean_report.recommendation().protocol(), LINK_TEST_PROTOCOL_UDP);
  ASSERT_GE(clean_report.recommendation().reasons_size(), 1);
  EXPECT_EQ(clean_report.recommendation().reasons(0).rfind("UDP works directly both ways", 0), 0U);
}

TEST(LinkTestEnginesTest, FirewallsGiveTheirOutcomes) {
  NetworkNamespacePair net;
  if (!net.Available()) GTEST_SKIP() << net.WhyNot();
  RunningEngine source("", net.NameA());
  RunningEngine destination("", net.NameB());
  source.Channel();
  destination.Channel();
  const std::string a = NetworkNamespacePair::kA1;
  const std::string b = NetworkNamespacePair::kB;
  struct Case {
    const char* name;
    int port;  // the source's; the destination's is one above
    std::string protocols;
    std::string rules;  // nft commands in the destination's namespace
    LinkTestOutcome outcome;
    std::string explanation;
    std::string action;
  };
  const std::string udp = "\"LINK_TEST_PROTOCOL_UDP\"";
  const std::string tcp = "\"LINK_TEST_PROTOCOL_TCP\"";
  const std::vector<Case> cases = {
      {"UDP dropped one way", 45000, udp,
       "add table inet ltest; add chain inet ltest input { type filter hook input priority 0; }; "
       "add rule inet ltest input udp dport 45001 drop",
       LINK_TEST_OUTCOME_ONE_WAY,
       "UDP reaches the source, but nothing gets to the destination (" + b + ":45001): a firewall or NAT on the "
       "destination side.",
       "To receive UDP unprompted, open or forward UDP port 45001 to the destination core (" + b + ":45001)."},
      {"UDP only as replies, destination behind NAT", 45010, udp,
       "add table ip ltest; add chain ip ltest postnat { type nat hook postrouting priority 100; }; "
       "add rule ip ltest postnat udp sport 45011 snat to " + b + ":45911; "
       "add chain ip ltest input { type filter hook input priority 0; }; "
       "add rule ip ltest input ct state established,related accept; add rule ip ltest input udp dport 45011 drop",
       LINK_TEST_OUTCOME_CONNECTED,
       " Packets reach the destination only as replies to its own: the destination is behind NAT or a stateful "
       "firewall, so it must send first (" + b + ":45011 isn't reachable unprompted).",
       "To receive UDP unprompted, open or forward UDP port 45011 to the destination core (" + b + ":45011)."},
      {"TCP rejected", 45020, tcp,
       "add table inet ltest; add chain inet ltest input { type filter hook input priority 0; }; "
       "add rule inet ltest input tcp dport 45021 reject with tcp reset",
       LINK_TEST_OUTCOME_REFUSED,
       "TCP to the destination (" + b + ":45021) was refused: the host answered, but nothing listens on that port or "
       "a firewall rejects it.",
       "For TCP with the destination listening, open or forward TCP port 45021 to the destination core (" + b +
           ":45021)."},
      {"TCP dropped", 45030, tcp,
       "add table inet ltest; add chain inet ltest input { type filter hook input priority 0; }; "
       "add rule inet ltest input tcp dport 45031 drop",
       LINK_TEST_OUTCOME_TIMED_OUT,
       "TCP to the destination (" + b + ":45031) timed out: likely a firewall dropping it, or NAT without a port "
       "forward on the destination.",
       "For TCP with the destination listening, open or forward TCP port 45031 to the destination core (" + b +
           ":45031)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Shell("ip netns exec " + net.NameB() + " nft '" + c.rules + "'")) << c.rules;
    const std::string plan = PlanJson(std::string("fw-") + std::to_string(c.port), a, c.port, b, c.port + 1,
                                      c.protocols, ",\"idle_s\":1,\"connect_timeout_s\":2");
    const auto run = PythonClient::Run(
        "linktest/link_test_client.py",
        {"pair", source.data().file("grpc.sock"), destination.data().file("grpc.sock"), plan});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    LinkTestReport report;
    ASSERT_TRUE(ReportOf(run.out, report)) << run.out;
    const auto& step = report.steps(0);
    EXPECT_EQ(step.outcome(), c.outcome) << step.explanation();
    if (c.outcome == LINK_TEST_OUTCOME_CONNECTED) {
      EXPECT_EQ(step.udp_to_destination(), LINK_TEST_UDP_PATH_REPLY_ONLY);
      EXPECT_EQ(step.udp_to_source(), LINK_TEST_UDP_PATH_DIRECT);
      EXPECT_NE(step.explanation().find(c.explanation), std::string::npos) << step.explanation();
    } else {
      EXPECT_EQ(step.explanation(), c.explanation);
    }
    ASSERT_GE(report.recommendation().actions_size(), 1);
    EXPECT_EQ(report.recommendation().actions(0), c.action);
    Shell("ip netns exec " + net.NameB() + " nft flush ruleset");
  }

  // With a live stream the source sends no capacity load, but audio-rate load.
  const std::string plan = PlanJson("fw-live", a, 45040, b, 45041, udp,
                                    ",\"idle_s\":1,\"connect_timeout_s\":2,\"capacity\":{\"enabled\":true,"
                                    "\"directions\":\"LINK_TEST_DIRECTIONS_TO_DESTINATION\",\"phase_s\":2},"
                                    "\"sustained\":{\"duration_s\":2,\"rate_mode\":\"LINK_TEST_RATE_MODE_AUDIO\"}");
  const auto live = PythonClient::Run(
      "linktest/link_test_client.py",
      {"pair", source.data().file("grpc.sock"), destination.data().file("grpc.sock"), plan, "live"});
  EXPECT_EQ(live.code, 0) << live.out << live.err;
  EXPECT_NE(live.out.find("LIVE OK"), std::string::npos) << live.out;
}

// A cancel ends a step whose path went dead under its load at once, on both
// cores: SRT's sends waited for room in a buffer the path no longer emptied
// until the library gave the connection up (some five seconds after the path
// went), past the cancel; TCP's until the system gave it up, minutes later.
TEST(LinkTestEnginesTest, ACancelEndsAStepWhosePathWentDead) {
  NetworkNamespacePair net;
  if (!net.Available()) GTEST_SKIP() << net.WhyNot();
  RunningEngine source("", net.NameA());
  RunningEngine destination("", net.NameB());
  source.Channel();
  destination.Channel();
  for (const std::string protocol : {"SRT", "TCP"}) {
    SCOPED_TRACE(protocol);
    const std::string plan =
        PlanJson("dead-" + protocol, NetworkNamespacePair::kA1, orvex::testing::FreePort(SOCK_DGRAM),
                 NetworkNamespacePair::kB, orvex::testing::FreePort(SOCK_DGRAM),
                 "\"LINK_TEST_PROTOCOL_" + protocol + "\"",
                 ",\"idle_s\":1,\"connect_timeout_s\":3,\"sustained\":{\"duration_s\":60,"
                 "\"rate_mode\":\"LINK_TEST_RATE_MODE_MBPS\",\"mbps\":200}");
    const auto run = PythonClient::Run(
        "linktest/link_test_client.py",
        {"dead", source.data().file("grpc.sock"), destination.data().file("grpc.sock"), plan, net.NameB()});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("DEAD OK"), std::string::npos) << run.out;
    Shell("ip netns exec " + net.NameB() + " nft flush ruleset");
  }
}

// A core whose only outbound stream is a browser panel's own listen stream
// carries no live audio: while a monitor panel (python3-aiortc as its
// browser) holds that stream open, the source still sends its capacity load.
TEST(LinkTestEnginesTest, APanelsListenStreamIsNoLiveStream) {
  NetworkNamespacePair net;
  if (!net.Available()) GTEST_SKIP() << net.WhyNot();
  if (std::system("/usr/bin/python3 -c 'import aiortc, websocket' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-aiortc and python3-websocket are needed";
  // aiortc decodes 20 ms Opus packets only.
  orvex::testing::PanelEngine source("[panel_audio]\npacket_time_ms = 20\n", {}, net.NameA());
  RunningEngine destination("", net.NameB());
  source.engine.Channel();
  destination.Channel();
  const std::string plan = PlanJson("panel-listen", NetworkNamespacePair::kA1, 45060, NetworkNamespacePair::kB, 45061,
                                    "\"LINK_TEST_PROTOCOL_UDP\"",
                                    ",\"idle_s\":1,\"connect_timeout_s\":2,\"capacity\":{\"enabled\":true,"
                                    "\"directions\":\"LINK_TEST_DIRECTIONS_TO_DESTINATION\",\"phase_s\":2}");
  const auto run = PythonClient::Run("linktest/link_test_client.py",
                                     {"pair", source.engine.data().file("grpc.sock"),
                                      destination.data().file("grpc.sock"), plan, "panel", std::to_string(source.port)},
                                     std::chrono::seconds(240), net.NameA());
  EXPECT_EQ(run.code, 0) << run.out << run.err << source.engine.Log();
  EXPECT_NE(run.out.find("NOT LIVE OK"), std::string::npos) << run.out;
  EXPECT_TRUE(source.engine.WaitForLog("[Track] Created OutboundStream ")) << source.engine.Log();
}

}  // namespace

// The core's [link_test] max_mbps bounds every load it sends, whichever rate
// mode the plan picks: audio-rate load (which live streams never hold back)
// and a share of the measured capacity above 1 stayed unbounded.
TEST(LinkTestEnginesTest, SustainedLoadStaysUnderTheCoresRateLimit) {
  NetworkNamespacePair net;
  if (!net.Available()) GTEST_SKIP() << net.WhyNot();
  const std::string limit = "\n[link_test]\nmax_mbps = 2\n";
  RunningEngine source(limit, net.NameA());
  RunningEngine destination(limit, net.NameB());
  source.Channel();
  destination.Channel();
  struct Case {
    const char* name;
    int port;
    std::string settings;
  };
  const std::vector<Case> cases = {
      {"audio rate of 64 channels at 125 us", 45070,
       ",\"sustained\":{\"duration_s\":2,\"directions\":\"LINK_TEST_DIRECTIONS_TO_DESTINATION\","
       "\"rate_mode\":\"LINK_TEST_RATE_MODE_AUDIO\",\"audio_channels\":64,\"audio_packet_time_us\":125}"},
      {"50 times the measured capacity", 45080,
       ",\"capacity\":{\"enabled\":true,\"directions\":\"LINK_TEST_DIRECTIONS_TO_DESTINATION\",\"phase_s\":2,"
       "\"step_ms\":500},\"sustained\":{\"duration_s\":2,\"directions\":\"LINK_TEST_DIRECTIONS_TO_DESTINATION\","
       "\"rate_mode\":\"LINK_TEST_RATE_MODE_SHARE_OF_CAPACITY\",\"share\":50}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plan =
        PlanJson(std::string("limit-") + std::to_string(c.port), NetworkNamespacePair::kA1, c.port,
                 NetworkNamespacePair::kB, c.port + 1, "\"LINK_TEST_PROTOCOL_UDP\"",
                 ",\"idle_s\":1,\"connect_timeout_s\":2" + c.settings);
    const auto run = PythonClient::Run(
        "linktest/link_test_client.py",
        {"pair", source.data().file("grpc.sock"), destination.data().file("grpc.sock"), plan});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    LinkTestReport report;
    ASSERT_TRUE(ReportOf(run.out, report)) << run.out;
    ASSERT_EQ(report.steps(0).outcome(), LINK_TEST_OUTCOME_CONNECTED) << report.steps(0).explanation();
    const auto* to_destination = Direction(report.steps(0), LINK_TEST_ROLE_SOURCE);
    ASSERT_NE(to_destination, nullptr);
    EXPECT_GT(to_destination->sustained_mbps(), 0.5) << to_destination->ShortDebugString();
    EXPECT_LE(to_destination->sustained_mbps(), 2.0 * 1.1) << to_destination->ShortDebugString();
  }
}

// With IPv6 on, an SRT listener without a bind address listens on both
// families, and an IPv4 caller's connection is named by IPv4-mapped addresses
// on both its ends: the listening core's step result showed neither its own
// address nor where the other core was seen.
TEST(LinkTestEnginesTest, AnSrtListenerOnBothFamiliesNamesTheIpv4EndsOfItsConnection) {
  NetworkNamespacePair net;
  if (!net.Available()) GTEST_SKIP() << net.WhyNot();
  const std::string ipv6 = "\n[network]\nipv6_enabled = true\n";
  RunningEngine source(ipv6, net.NameA());
  RunningEngine destination(ipv6, net.NameB());
  source.Channel();
  destination.Channel();
  const int source_port = orvex::testing::FreePort(SOCK_DGRAM);
  const int destination_port = orvex::testing::FreePort(SOCK_DGRAM);
  const std::string a = NetworkNamespacePair::kA1;
  const std::string b = NetworkNamespacePair::kB;
  const std::string plan = PlanJson("srt-both-families", a, source_port, b, destination_port,
                                    "\"LINK_TEST_PROTOCOL_SRT\"", ",\"idle_s\":1,\"connect_timeout_s\":2");
  const auto run = PythonClient::Run(
      "linktest/link_test_client.py",
      {"pair", source.data().file("grpc.sock"), destination.data().file("grpc.sock"), plan});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  // Step 0 is listened by the destination, step 1 by the source. The
  // listener's own end is its endpoint's port, and the caller sees it there;
  // the caller's end is a port of the system's (empty here).
  struct Case {
    std::string core;
    int step;
    std::string local;
    std::string observed;
  };
  const std::string src = ":" + std::to_string(source_port);
  const std::string dst = ":" + std::to_string(destination_port);
  const std::vector<Case> cases = {
      {"source", 0, a + ":", b + dst},
      {"destination", 0, b + dst, a + ":"},
      {"source", 1, a + src, b + ":"},
      {"destination", 1, b + ":", a + src},
  };
  const auto lines = orvex::testing::OutputLines(run.out, "ADDRESSES ");
  ASSERT_EQ(lines.size(), cases.size()) << run.out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::istringstream in(lines[i]);
    std::string word, core, local, observed;
    int step = -1;
    in >> word >> core >> step >> word >> local >> word >> observed;
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(core, c.core);
    EXPECT_EQ(step, c.step);
    // A full address is matched whole; one ending in ":" needs a port after it.
    const auto matches = [](const std::string& seen, const std::string& wanted) {
      if (wanted.back() != ':') return seen == wanted;
      return seen.size() > wanted.size() && seen.rfind(wanted, 0) == 0 &&
             seen.find_first_not_of("0123456789", wanted.size()) == std::string::npos;
    };
    EXPECT_TRUE(matches(local, c.local)) << "local " << local << ", wanted " << c.local;
    EXPECT_TRUE(matches(observed, c.observed)) << "observed " << observed << ", wanted " << c.observed;
  }
}

// A direction that reached its ceiling is warned of with the ceiling its
// sender held it to: a source whose [link_test] max_mbps is 2 searched up to
// 2 Mbit/s, and the report the destination (at the default 1000) built said
// the link reached a ceiling of 1000.0 Mbit/s. The destination's search, one
// second of half-second steps, was still rising when its phase ended: its
// figure is a lower bound, and was shown as the link's capacity.
TEST(LinkTestEnginesTest, CapacityWarningsTellTheSendersCeilingAndAnUnfinishedSearch) {
  NetworkNamespacePair net;
  if (!net.Available()) GTEST_SKIP() << net.WhyNot();
  RunningEngine source("\n[link_test]\nmax_mbps = 2\n", net.NameA());
  RunningEngine destination("", net.NameB());
  source.Channel();
  destination.Channel();
  const std::string plan = PlanJson("ceiling", NetworkNamespacePair::kA1, orvex::testing::FreePort(SOCK_DGRAM),
                                    NetworkNamespacePair::kB, orvex::testing::FreePort(SOCK_DGRAM),
                                    "\"LINK_TEST_PROTOCOL_UDP\"",
                                    ",\"idle_s\":1,\"connect_timeout_s\":2,\"capacity\":{\"enabled\":true,"
                                    "\"directions\":\"LINK_TEST_DIRECTIONS_SEQUENTIAL\",\"phase_s\":1,\"step_ms\":500}");
  const auto run = PythonClient::Run(
      "linktest/link_test_client.py",
      {"pair", source.data().file("grpc.sock"), destination.data().file("grpc.sock"), plan, "destination-report"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  LinkTestReport report;
  ASSERT_TRUE(ReportOf(run.out, report)) << run.out;
  const auto& step = report.steps(0);
  ASSERT_EQ(step.outcome(), LINK_TEST_OUTCOME_CONNECTED) << step.explanation();
  const auto* to_destination = Direction(step, LINK_TEST_ROLE_SOURCE);
  const auto* to_source = Direction(step, LINK_TEST_ROLE_DESTINATION);
  ASSERT_TRUE(to_destination && to_source);
  ASSERT_TRUE(to_destination->capacity_at_ceiling()) << to_destination->ShortDebugString();
  ASSERT_TRUE(to_source->capacity_cut_short()) << to_source->ShortDebugString();
  char found[32];
  std::snprintf(found, sizeof found, "%.1f", to_source->capacity_mbps());
  EXPECT_NE(step.explanation().find(std::string("destination->source ") + found + "+ Mbit/s"), std::string::npos)
      << step.explanation();
  const auto& warnings = report.recommendation().warnings();
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "source->destination reached the test's ceiling of 2.0 Mbit/s: the link may carry more."),
            warnings.end())
      << report.recommendation().DebugString();
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      std::string("destination->source was still rising at ") + found +
                          " Mbit/s when its capacity phase ended: the link may carry more, and a longer "
                          "capacity.phase_s lets the search go on."),
            warnings.end())
      << report.recommendation().DebugString();
}
