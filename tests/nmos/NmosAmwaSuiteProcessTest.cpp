// The AMWA NMOS testing suite against the running engine, one case per suite
// the node takes part in: the engine's NMOS node in namespace a with the two
// test streams (so senders, receivers, IS-07 sources and IS-08 inputs and
// outputs exist), the suite in namespace b with its mock registries
// advertised by multicast DNS on the veth link. The suite is unpacked once
// (under a lock, and not while a run reads it) with its own setup.sh from
// ../shared/nmos-testing into the build folder; the runs take turns, since the suite checks branches out in
// the AMWA API repositories it reads. A case fails on any
// FAIL, warning or test error and prints the suite's counts of each state.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nmos/NmosProcessSupport.h"
#include "support/FreePort.h"
#include "support/NetworkNamespace.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"

namespace nmos_amwa_suite_process_test {

using orvex::testing::FreePort;
using orvex::testing::NmosSettings;
using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using orvex::testing::RunShellCommand;
using orvex::testing::ShellQuoted;
using orvex::testing::TempFolder;
using namespace std::chrono_literals;

const std::string kShared = ORVEX_AMWA_SUITE_DIR;
const std::string kWork = ORVEX_AMWA_WORK_DIR;

struct Suite {
  std::string name;
  // The APIs under test with their versions, in the suite's order.
  std::vector<std::pair<std::string, std::string>> apis;
};

std::ostream& operator<<(std::ostream& out, const Suite& suite) { return out << suite.name; }

// The suite unpacked and ready, or why not. setup.sh rewrites the suite's
// files (its shims among them), which another case's run may be importing at
// that moment: it runs once per version of the shared suite, under the runs'
// lock as well, and later cases find the mark it leaves.
std::string Unpacked() {
  std::string version;
  for (const std::string file : {"/setup.sh", "/amwa-nmos-testing.tar.xz"}) {
    struct stat st {};
    if (::stat((kShared + file).c_str(), &st) != 0) return "no AMWA suite at " + kShared;
    version += file + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtime) + " ";
  }
  const std::string mark = kWork + "/.orvex-unpacked";
  const std::string once = "test \"$(cat " + ShellQuoted(mark) + " 2>/dev/null)\" = " + ShellQuoted(version) +
                           " || { flock " + ShellQuoted(kWork + ".run.lock") + " bash " +
                           ShellQuoted(kShared + "/setup.sh") + " " + ShellQuoted(kWork) + " && echo " +
                           ShellQuoted(version) + " > " + ShellQuoted(mark) + "; }";
  const auto setup = RunShellCommand("mkdir -p " + ShellQuoted(kWork) + " && flock " + ShellQuoted(kWork + ".lock") +
                                         " sh -c " + ShellQuoted(once) + " 2>&1",
                                     10min);
  return setup.code == 0 ? std::string() : "setup.sh failed: " + setup.out;
}

// The states of the suite's results, and the names of those that fail it.
struct Counts {
  std::map<std::string, int> states;
  std::vector<std::string> failing;
  // The results that passed nothing and failed nothing (not implemented,
  // could not test, disabled, manual), for the record.
  std::vector<std::string> others;
};

Counts Count(const nlohmann::json& report) {
  Counts counts;
  for (const auto& result : report.value("results", nlohmann::json::array())) {
    const std::string name = result.value("name", "");
    if (name == "__init__" || name == "set_up_tests" || name == "tear_down_tests") continue;
    const std::string state = result.value("state", "?");
    ++counts.states[state];
    if (state != "Pass") counts.others.push_back(name + " " + state);
    if (state == "Fail" || state == "Warning" || state == "Test Error")
      counts.failing.push_back(name + " " + state + ": " + result.value("detail", ""));
  }
  return counts;
}

class NmosAmwaSuiteProcess : public ::testing::TestWithParam<Suite> {};

TEST_P(NmosAmwaSuiteProcess, PassesWithoutFailOrWarning) {
  const Suite& suite = GetParam();
  if (const std::string why = Unpacked(); !why.empty()) GTEST_SKIP() << why;
  NetworkNamespacePair ns;
  if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  // Streams and the suite's timeout registry (192.0.2.1) are routed onto the
  // link, as on a plant's network; multicast goes there too.
  for (const auto& [name, link] : {std::pair{ns.NameA(), NetworkNamespacePair::kLinkA},
                                   std::pair{ns.NameB(), NetworkNamespacePair::kLinkB}}) {
    for (const std::string route : {"224.0.0.0/4", "default"})
      ASSERT_EQ(RunShellCommand("ip -n " + name + " route add " + route + " dev " + link + " 2>&1").code, 0);
  }
  const int port = FreePort();
  RunningEngine engine("mdns_service_name = Orvex AMWA Node\nmdns_host_name = orvexamwa.local\n" +
                           NmosSettings(NetworkNamespacePair::kA1, port, FreePort()),
                       ns.NameA());
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  const auto added = PythonClient::Run("nmos/nmos_engine_client.py",
                                       {"streams", engine.data().file("grpc.sock"), std::to_string(port),
                                        std::to_string(FreePort(SOCK_DGRAM)), std::to_string(FreePort(SOCK_DGRAM))},
                                       60s, ns.NameA());
  ASSERT_EQ(added.code, 0) << added.out << added.err;

  TempFolder run;
  std::string hosts;
  std::string ports;
  std::string versions;
  // The IS-08 suites ask for an API selector: the node's one API has none.
  std::string selectors = suite.name.starts_with("IS-08") ? " --selector" : "";
  for (const auto& [api, version] : suite.apis) {
    hosts += std::string(" ") + NetworkNamespacePair::kA1;
    ports += " " + std::to_string(port);
    versions += " " + version;
    if (!selectors.empty()) selectors += " ''";
  }
  const std::string report = run.file("report.json");
  // The suite checks branches out in the AMWA API repositories it reads: one
  // run at a time reads them.
  const std::string command =
      "flock " + ShellQuoted(kWork + ".run.lock") + " ip netns exec " + ns.NameB() + " /usr/bin/env R=" +
      ShellQuoted(kWork) + " NMOS_DNS_SD=multicast NMOS_BIND_INTERFACE=" + NetworkNamespacePair::kLinkB +
      " /usr/bin/python3 " + ShellQuoted(kWork + "/nmos-test-offline.py") + " suite " + suite.name + " --host" + hosts +
      " --port" + ports + " --version" + versions + selectors + " --output " + ShellQuoted(report) + " 2>&1";
  const auto ran = RunShellCommand(command, 20min);
  std::ifstream in(report);
  const auto document = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(document.is_object()) << "no report (exit " << ran.code << "):\n" << ran.out << engine.Log();
  const Counts counts = Count(document);
  std::cout << suite.name << ":";
  for (const auto& [state, n] : counts.states) std::cout << " " << state << " " << n << ";";
  std::cout << "\n";
  for (const std::string& other : counts.others) std::cout << "  " << other << "\n";
  EXPECT_GT(counts.states.count("Pass") ? counts.states.at("Pass") : 0, 0) << ran.out;
  EXPECT_TRUE(counts.failing.empty()) << testing::PrintToString(counts.failing) << "\n" << ran.out;
  EXPECT_EQ(engine.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Suites, NmosAmwaSuiteProcess,
    ::testing::Values(Suite{"IS-04-01", {{"node", "v1.3"}}}, Suite{"IS-04-03", {{"node", "v1.3"}}},
                      Suite{"IS-05-01", {{"connection", "v1.1"}}},
                      Suite{"IS-05-02", {{"node", "v1.3"}, {"connection", "v1.1"}}},
                      Suite{"IS-07-01", {{"events", "v1.0"}}},
                      Suite{"IS-07-02", {{"node", "v1.3"}, {"connection", "v1.1"}, {"events", "v1.0"}}},
                      Suite{"IS-08-01", {{"channelmapping", "v1.0"}}},
                      Suite{"IS-08-02", {{"node", "v1.3"}, {"channelmapping", "v1.0"}}}),
    [](const ::testing::TestParamInfo<Suite>& info) {
      std::string name = info.param.name;
      std::erase(name, '-');
      return name;
    });

}  // namespace nmos_amwa_suite_process_test
