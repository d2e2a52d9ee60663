// The engine's heartbeat, version, interface readings, host streams, public
// address and source routes, driven over python3-grpcio on the local socket
// while the engine runs in a network namespace of the test, with ip and ping
// as the judges of what the host holds.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/PublicIpLookup.h"
#include "engine/SystemDataClient.h"
#include "support/NetworkNamespace.h"
#include "support/ChildProcess.h"
#include "support/PrivateMounts.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

namespace system_readings_process {

using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using orvex::testing::RunShellCommand;
using namespace std::chrono_literals;

nlohmann::json Client(const std::vector<std::string>& args) { return orvex::testing::SystemDataClient(args); }

nlohmann::json Call(const RunningEngine& engine, const std::string& method, const nlohmann::json& request) {
  return Client({"call", engine.data().file("grpc.sock"), method, request.dump()});
}

nlohmann::json IpJson(const std::string& command) {
  return nlohmann::json::parse(orvex::testing::CheckedShell(command), nullptr, false);
}

std::uint64_t Counter(const nlohmann::json& interface, const char* name) {
  return std::stoull(interface[name].get<std::string>());
}

class SystemReadingsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!namespaces_.Available()) GTEST_SKIP() << namespaces_.WhyNot();
  }

  // The engine inside namespace a, its heartbeat every 300 ms.
  std::unique_ptr<RunningEngine> Engine() {
    auto engine = std::make_unique<RunningEngine>(
        "", "",
        std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", namespaces_.NameA(), "/usr/bin/env",
                                 "ORVEX_HEARTBEAT_PERIOD_MS=300"});
    EXPECT_TRUE(orvex::testing::WaitUntil(
        [&] { return std::filesystem::exists(engine->data().file("grpc.sock")); }, 30s))
        << engine->Log();
    return engine;
  }

  // The picture against uname, procfs and sysfs as seen from namespace a:
  // what the host is, every CPU, the load, swap, the one interface that is
  // up (its line rate as the kernel gives it) and the engine process itself.
  void ExpectTheHostAsItsToolsSeeIt(const nlohmann::json& info) {
    const auto shell = [this](const std::string& command) {
      std::string text = orvex::testing::CheckedShell("ip netns exec " + namespaces_.NameA() + " " + command);
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      return text;
    };
    const auto& os = info["os"];
    EXPECT_EQ(os["hostname"], shell("uname -n"));
    EXPECT_EQ(os["kernel_version"], shell("uname -r"));
    EXPECT_EQ(os["architecture"], shell("uname -m"));
    EXPECT_FALSE(os["os_name"].get<std::string>().empty());
    EXPECT_TRUE(os.contains("cloud_platform")) << os.dump();
    const double uptime = std::stod(shell("cut -d' ' -f1 /proc/uptime"));
    EXPECT_NEAR(std::stod(os["system_uptime_seconds"].get<std::string>()), uptime, 5.0);

    const auto& cpu = info["cpu"];
    EXPECT_FALSE(cpu["model_name"].get<std::string>().empty());
    const int cpus = std::stoi(shell("grep -c '^cpu[0-9]' /proc/stat"));
    ASSERT_EQ(cpu["per_core_usage_percent"].size(), static_cast<std::size_t>(cpus)) << cpu.dump();
    for (const auto& share : cpu["per_core_usage_percent"]) {
      EXPECT_GE(share.get<double>(), 0);
      EXPECT_LE(share.get<double>(), 100);
    }
    EXPECT_NEAR(cpu["load_average_15m"].get<double>(), std::stod(shell("cut -d' ' -f3 /proc/loadavg")), 1.0);

    EXPECT_EQ(std::stoull(info["memory"]["swap_total_bytes"].get<std::string>()),
              std::stoull(shell("awk '/^SwapTotal:/ {print $2}' /proc/meminfo")) * 1024);

    const auto& nics = info["network_interfaces"];
    ASSERT_EQ(nics.size(), 1u) << "the loopback and interfaces that are down are left out: " << nics.dump();
    EXPECT_EQ(nics[0]["interface_name"], NetworkNamespacePair::kLinkA);
    const std::string speed = shell(std::string("cat /sys/class/net/") + NetworkNamespacePair::kLinkA + "/speed");
    EXPECT_EQ(std::stoull(nics[0]["link_speed_bps"].get<std::string>()), std::stoull(speed) * 1'000'000);

    const auto& process = info["process"];
    EXPECT_GT(process["thread_count"].get<int>(), 1);
    EXPECT_GT(std::stoull(process["resident_memory_bytes"].get<std::string>()), 1'000'000u);
    EXPECT_GE(process["cpu_usage_percent"].get<double>(), 0);
    EXPECT_LE(process["cpu_usage_percent"].get<double>(), 100);
    EXPECT_GE(std::stoll(process["uptime_seconds"].get<std::string>()), 0);
  }

  NetworkNamespacePair namespaces_;
};

TEST_F(SystemReadingsProcessTest, ReadingsAgreeWithTheHostAndStreamsKeepTheirPace) {
  auto engine = Engine();
  const nlohmann::json r = Client({"readings", engine->data().file("grpc.sock")});

  EXPECT_EQ(r["version"], nlohmann::json({{"major", 0}, {"minor", 6}, {"patch", 7}}));
  EXPECT_EQ(r["server_info"]["semver"], "0.6.7");
  EXPECT_EQ(r["server_info"]["git_sha"].get<std::string>().size(), 8u);
  const auto& media = r["server_info"]["media_capabilities"];
  EXPECT_EQ(media["avb_supported"].get<bool>(), media["avb_unavailable_reason"] == "") << media.dump();

  // The first beat at once, the next ones one injected period after the last.
  const auto& beats = r["heartbeat_times"];
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_LT(beats[0].get<double>(), 0.25);
  for (int i = 1; i < 3; ++i) {
    const double gap = beats[i].get<double>() - beats[i - 1].get<double>();
    EXPECT_GT(gap, 0.25) << i;
    EXPECT_LT(gap, 1.5) << i;
    EXPECT_NEAR(r["heartbeats"][i].get<double>(), r["now"].get<double>(), 3.0);
  }

  // The veth end as ip sees it: the same addresses, in the same families' order.
  ASSERT_EQ(r["interfaces"][0]["user_data"], 7);
  const auto& listed = r["interfaces"][0]["interfaces"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  const auto& veth = listed[0];
  EXPECT_EQ(veth["interface_name"], NetworkNamespacePair::kLinkA);
  const nlohmann::json ip = IpJson("ip -n " + namespaces_.NameA() + " -j addr show dev " + NetworkNamespacePair::kLinkA);
  std::vector<std::string> expected_v4, expected_v6;
  for (const auto& info : ip[0]["addr_info"]) {
    if (info["scope"] != "global") continue;
    const std::string text = info["local"].get<std::string>() + "/" + std::to_string(info["prefixlen"].get<int>());
    (info["family"] == "inet" ? expected_v4 : expected_v6).push_back(text);
  }
  std::vector<std::string> reported;
  for (const auto& address : veth["addresses"])
    reported.push_back(address["address"].get<std::string>() + "/" + std::to_string(address["prefix_length"].get<int>()));
  std::vector<std::string> expected = expected_v4;
  expected.insert(expected.end(), expected_v6.begin(), expected_v6.end());
  EXPECT_EQ(reported, expected);
  EXPECT_EQ(veth["ip_address"], NetworkNamespacePair::kA1);
  EXPECT_EQ(veth["prefix_length"], 24);
  EXPECT_TRUE(veth["multicast_capable"].get<bool>());
  EXPECT_EQ(veth["gateway"], "");
  EXPECT_NE(veth["stats_sample_time_unix_ns"], "0");

  // The system information picture about a second after the call, the load
  // samples at 250 ms steps (100 ms is held to 250 ms).
  EXPECT_GT(r["system_info_times"][0].get<double>(), 0.8);
  EXPECT_LT(r["system_info_times"][0].get<double>(), 3.0);
  EXPECT_GT(r["system_info"]["cpu"]["logical_core_count"].get<int>(), 0);
  ExpectTheHostAsItsToolsSeeIt(r["system_info"]);
  const auto& load = r["load_times"];
  EXPECT_GT(load[0].get<double>(), 0.2);
  EXPECT_LT(load[0].get<double>(), 1.5);
  EXPECT_GT(load[1].get<double>() - load[0].get<double>(), 0.2);
  EXPECT_TRUE(r["load"][0]["accepting_new_users"].get<bool>());
  EXPECT_EQ(r["load"][0]["client_connections"], 0);
}

// A namespace whose /sys/fs/cgroup is a folder of the test's, as a container's
// control group looks from inside.
class ControlGroupFolder : public orvex::testing::MountNamespaceHolder {
 public:
  bool Mount(const std::filesystem::path& folder) {
    return Hold("mount --bind '" + folder.string() + "' /sys/fs/cgroup");
  }
};

// A container held to one of the host's cores (its cpuset) and given no quota:
// one CPU-second in a quarter second is that core fully used, four times over,
// not a share of every core of the host. Its memory limit, 1 PiB, is more than
// the host has: its use is a share of the host's memory, the limit shown as set.
TEST_F(SystemReadingsProcessTest, ContainerLoadIsAgainstTheCoresItsCpusetHoldsAndTheMemoryItsHostHas) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: a cpuset of one changes nothing";
  if (const std::string why = orvex::testing::MountNamespaceHolder::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  orvex::testing::TempFolder cgroup;
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"cpu.stat", "usage_usec 1000000\n"},
           {"cpu.max", "max 100000\n"},
           {"cpuset.cpus.effective", "0\n"},
           {"memory.current", "104857600\n"},
           {"memory.max", "1125899906842624\n"}})
    orvex::testing::WriteWholeFile((cgroup.path() / name).string(), text);
  ControlGroupFolder mounts;
  ASSERT_TRUE(mounts.Mount(cgroup.path())) << mounts.HolderError();
  RunningEngine engine("", "", mounts.Launcher());
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return std::filesystem::exists(engine.data().file("grpc.sock")); }, 30s))
      << engine.Log();

  const nlohmann::json r = Client({"cgroup-load", engine.data().file("grpc.sock"), cgroup.path().string()});
  const auto& last = r["samples"].back();
  ASSERT_EQ(last["source"], "LOAD_SOURCE_CGROUP") << r.dump();
  EXPECT_EQ(last["memory_limit_bytes"], "1125899906842624");
  std::ifstream meminfo("/proc/meminfo");
  std::string label;
  double host_kib = 0;
  meminfo >> label >> host_kib;
  ASSERT_EQ(label, "MemTotal:");
  EXPECT_NEAR(last["memory_percent"].get<double>(), 104857600.0 / (host_kib * 1024) * 100, 1e-9) << r.dump();
  const double elapsed_ms = r["elapsed_ms"].get<double>();
  ASSERT_GT(elapsed_ms, 0) << r.dump();
  const double expected = 1e6 / (elapsed_ms * 1000) * 100;  // one core
  EXPECT_NEAR(last["cpu_percent"].get<double>(), expected, expected * 0.3) << r.dump();
}

TEST_F(SystemReadingsProcessTest, InterfaceCountersRiseBetweenCallsAsTheKernelCountsThem) {
  auto engine = Engine();
  const std::string link = NetworkNamespacePair::kLinkA;
  const auto first = Call(*engine, "GetNetworkInterfaces", {{"user_data", 1}})["interfaces"][0];
  const auto between = IpJson("ip -n " + namespaces_.NameA() + " -j -s link show dev " + link)[0]["stats64"];
  // Five datagrams from b to a closed port of a: five packets in and port-unreachable answers out.
  ASSERT_EQ(RunShellCommand("ip netns exec " + namespaces_.NameB() +
                            " /usr/bin/python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                            "for _ in range(5): s.sendto(b\"x\" * 100, (\"" +
                            NetworkNamespacePair::kA1 + "\", 9))'")
                .code,
            0);
  const auto second = Call(*engine, "GetNetworkInterfaces", {{"user_data", 2}})["interfaces"][0];
  const auto after = IpJson("ip -n " + namespaces_.NameA() + " -j -s link show dev " + link)[0]["stats64"];

  const std::vector<std::pair<const char*, std::pair<const char*, const char*>>> counters = {
      {"rx_bytes", {"rx", "bytes"}},     {"tx_bytes", {"tx", "bytes"}}, {"rx_packets", {"rx", "packets"}},
      {"tx_packets", {"tx", "packets"}}, {"rx_errors", {"rx", "errors"}}, {"tx_dropped", {"tx", "dropped"}}};
  for (const auto& [field, source] : counters) {
    const std::uint64_t kernel_between = between[source.first][source.second].get<std::uint64_t>();
    const std::uint64_t kernel_after = after[source.first][source.second].get<std::uint64_t>();
    EXPECT_LE(Counter(first, field), kernel_between) << field;
    EXPECT_GE(Counter(second, field), kernel_between) << field;
    EXPECT_LE(Counter(second, field), kernel_after) << field;
  }
  EXPECT_GE(Counter(second, "rx_packets"), Counter(first, "rx_packets") + 5);
  EXPECT_GT(Counter(second, "tx_packets"), Counter(first, "tx_packets"));
  EXPECT_GT(Counter(second, "stats_sample_time_unix_ns"), Counter(first, "stats_sample_time_unix_ns"));
}

// A change of the source routes that cannot be saved is not left in the
// kernel: the next start would not know the route (a rule and a table nobody
// lists) or would put a removed one back. A folder where the save's checksum
// file goes makes the save fail, as a full disk does; a save file that could
// not be read at start is never written over, so nothing is applied then.
TEST_F(SystemReadingsProcessTest, ASourceRouteThatCannotBeSavedIsNotLeftInPlace) {
  auto engine = Engine();
  const std::string rules = "ip -n " + namespaces_.NameA() + " rule";
  const std::string from_source = std::string("from ") + NetworkNamespacePair::kA1 + " ";
  const nlohmann::json route = {{"source_address", NetworkNamespacePair::kA1}, {"gateway", NetworkNamespacePair::kB}};
  const auto listed = [&] { return Call(*engine, "ListSourceRoutes", nlohmann::json::object()).dump(); };
  const std::string saved = engine->data().file("source_routes.json");
  const std::filesystem::path blocker = saved + ".sum";
  const auto block = [&] {
    std::filesystem::remove(blocker);
    std::filesystem::create_directory(blocker);
  };

  block();
  const nlohmann::json refused = Call(*engine, "ApplySourceRoute", route);
  EXPECT_EQ(refused["status"], "SYSTEM_ACTION_STATUS_FAIL") << refused.dump();
  EXPECT_EQ(refused["error"].get<std::string>().rfind("could not save " + saved, 0), 0u) << refused.dump();
  EXPECT_EQ(RunShellCommand(rules).out.find(from_source), std::string::npos);
  EXPECT_EQ(listed().find(NetworkNamespacePair::kA1), std::string::npos) << listed();

  std::filesystem::remove(blocker);
  ASSERT_EQ(Call(*engine, "ApplySourceRoute", route)["status"], "SYSTEM_ACTION_STATUS_SUCCESS");
  block();
  const nlohmann::json kept = Call(*engine, "RemoveSourceRoute", {{"source_address", NetworkNamespacePair::kA1}});
  EXPECT_EQ(kept["status"], "SYSTEM_ACTION_STATUS_FAIL") << kept.dump();
  EXPECT_EQ(kept["error"].get<std::string>().rfind("could not save " + saved, 0), 0u) << kept.dump();
  EXPECT_NE(RunShellCommand(rules).out.find(from_source), std::string::npos);
  EXPECT_NE(listed().find(NetworkNamespacePair::kA1), std::string::npos) << listed();
  std::filesystem::remove(blocker);
  ASSERT_EQ(Call(*engine, "RemoveSourceRoute", {{"source_address", NetworkNamespacePair::kA1}})["status"],
            "SYSTEM_ACTION_STATUS_SUCCESS");

  // Unreadable at the next start: the file is a link to nothing.
  engine->Stop();
  std::filesystem::remove(saved);
  std::filesystem::create_symlink(engine->data().file("gone"), saved);
  engine->Restart();
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] { return std::filesystem::exists(engine->data().file("grpc.sock")); }, 30s))
      << engine->Log();
  const nlohmann::json unsavable = Call(*engine, "ApplySourceRoute", route);
  EXPECT_EQ(unsavable["error"], "could not save " + saved + ": it could not be read at start, and nothing is written "
                                "over it")
      << unsavable.dump();
  EXPECT_EQ(RunShellCommand(rules).out.find(from_source), std::string::npos);
  EXPECT_EQ(listed().find(NetworkNamespacePair::kA1), std::string::npos) << listed();
}

TEST_F(SystemReadingsProcessTest, SourceRoutesArePutInPlaceAndTakenOutWithWhoAsked) {
  auto engine = Engine();
  const std::string a = namespaces_.NameA();
  const nlohmann::json listed = Call(*engine, "ListSourceRoutes", {{"user_data", 3}});
  EXPECT_TRUE(listed["supported"].get<bool>()) << listed.dump();
  EXPECT_TRUE(listed["can_apply"].get<bool>()) << listed.dump();

  const nlohmann::json plan =
      Call(*engine, "PlanSourceRoute", {{"source_address", NetworkNamespacePair::kA1}, {"gateway", NetworkNamespacePair::kB}});
  EXPECT_EQ(plan["status"], "SYSTEM_ACTION_STATUS_SUCCESS") << plan.dump();
  EXPECT_EQ(plan["current_route"], "");
  EXPECT_FALSE(plan["current_route_problem"].get<bool>());
  EXPECT_EQ(RunShellCommand("ip -n " + a + " rule | grep -q " + NetworkNamespacePair::kA1).code, 1)
      << "planning changed the host";

  // No gateway given: the interface's default route gives it for a source of
  // that route's subnet; a source of another subnet of the interface has it
  // judged as a given one (a saved route through it would be left out when
  // the save file is read at the next start, its rule left in the kernel).
  const std::string link = NetworkNamespacePair::kLinkA;
  ASSERT_EQ(RunShellCommand("ip -n " + a + " route add default via " + NetworkNamespacePair::kB + " dev " + link).code,
            0);
  ASSERT_EQ(RunShellCommand("ip -n " + a + " addr add 10.233.0.1/24 dev " + link).code, 0);
  const nlohmann::json detected = Call(*engine, "PlanSourceRoute", {{"source_address", NetworkNamespacePair::kA1}});
  EXPECT_EQ(detected["status"], "SYSTEM_ACTION_STATUS_SUCCESS") << detected.dump();
  EXPECT_EQ(detected["route"]["gateway"], NetworkNamespacePair::kB) << detected.dump();
  const nlohmann::json off_subnet = Call(*engine, "ApplySourceRoute", {{"source_address", "10.233.0.1"}});
  EXPECT_EQ(off_subnet["status"], "SYSTEM_ACTION_STATUS_INVALID") << off_subnet.dump();
  EXPECT_EQ(off_subnet["error"], std::string("gateway ") + NetworkNamespacePair::kB + " is not on " + link +
                                     "'s subnet 10.233.0.0/24; enter the address of the router on 10.233.0.0/24");
  EXPECT_EQ(RunShellCommand("ip -n " + a + " rule").out.find("10.233.0.1"), std::string::npos);
  // The subnet's broadcast address would hand the source's traffic to every host on the link.
  const nlohmann::json broadcast =
      Call(*engine, "ApplySourceRoute", {{"source_address", NetworkNamespacePair::kA1}, {"gateway", "10.231.0.255"}});
  EXPECT_EQ(broadcast["status"], "SYSTEM_ACTION_STATUS_INVALID") << broadcast.dump();
  EXPECT_EQ(broadcast["error"], "gateway 10.231.0.255 is the broadcast address of " + link + "'s subnet 10.231.0.0/24");
  EXPECT_EQ(RunShellCommand("ip -n " + a + " rule").out.find(NetworkNamespacePair::kA1), std::string::npos);
  ASSERT_EQ(RunShellCommand("ip -n " + a + " addr del 10.233.0.1/24 dev " + link).code, 0);
  ASSERT_EQ(RunShellCommand("ip -n " + a + " route del default").code, 0);

  struct Case {
    std::string requested_by;
    std::string who;
  };
  for (const Case& c : {Case{"", "local socket"}, Case{"ops console", "ops console (through local socket)"}}) {
    nlohmann::json request = {{"user_data", 9},
                              {"source_address", NetworkNamespacePair::kA1},
                              {"gateway", NetworkNamespacePair::kB},
                              {"peer_address", NetworkNamespacePair::kB}};
    if (!c.requested_by.empty()) request["requested_by"] = c.requested_by;
    const nlohmann::json applied = Call(*engine, "ApplySourceRoute", request);
    ASSERT_EQ(applied["status"], "SYSTEM_ACTION_STATUS_SUCCESS") << applied.dump();
    EXPECT_EQ(applied["user_data"], 9);
    ASSERT_TRUE(applied["route"]["applied"].get<bool>()) << applied.dump();
    EXPECT_NE(applied["current_route"], "");
    const std::string table = std::to_string(applied["route"]["table"].get<int>());
    const std::string rules = RunShellCommand("ip -n " + a + " rule").out;
    EXPECT_NE(rules.find(std::string("from ") + NetworkNamespacePair::kA1 + " lookup " + table), std::string::npos)
        << rules;
    const std::string routes = RunShellCommand("ip -n " + a + " route show table " + table).out;
    EXPECT_NE(routes.find(std::string("default via ") + NetworkNamespacePair::kB + " dev " +
                          NetworkNamespacePair::kLinkA),
              std::string::npos)
        << routes;
    EXPECT_TRUE(engine->WaitForLog("SystemService: Source route added: " + c.who + ": traffic from " +
                                       NetworkNamespacePair::kA1 + " via " + NetworkNamespacePair::kLinkA +
                                       ", gateway " + NetworkNamespacePair::kB + ", table " + table,
                                   5s))
        << engine->Log();

    nlohmann::json removal = {{"source_address", NetworkNamespacePair::kA1}};
    if (!c.requested_by.empty()) removal["requested_by"] = c.requested_by;
    const nlohmann::json removed = Call(*engine, "RemoveSourceRoute", removal);
    EXPECT_EQ(removed["status"], "SYSTEM_ACTION_STATUS_SUCCESS") << removed.dump();
    EXPECT_EQ(RunShellCommand("ip -n " + a + " rule").out.find(std::string("from ") + NetworkNamespacePair::kA1),
              std::string::npos);
    EXPECT_EQ(RunShellCommand("ip -n " + a + " route show table " + table).out, "");
    EXPECT_TRUE(engine->WaitForLog("SystemService: Source route removed: " + c.who + ": traffic from " +
                                       NetworkNamespacePair::kA1 + " follows the main routing table again",
                                   5s));
  }

  // Who asked is a name, at most 256 bytes, and the addresses are texts of at
  // most 4096: past them nothing is put in place or taken out, and nothing of
  // the request reaches the log or the system events.
  struct TooLong {
    std::string method;
    std::string field;
    std::string value;
    std::string error;
  };
  const std::string long_name(257, 'o');
  const std::string long_address(4097, '7');
  const std::string over_text = " is 4097 bytes long, over the limit of 4096 bytes";
  const std::string over_name = "requested_by is 257 bytes long, over the limit of 256 bytes";
  const std::vector<TooLong> too_long = {
      {"ApplySourceRoute", "requested_by", long_name, over_name},
      {"ApplySourceRoute", "source_address", long_address, "source_address" + over_text},
      {"ApplySourceRoute", "gateway", long_address, "gateway" + over_text},
      {"ApplySourceRoute", "peer_address", long_address, "peer_address" + over_text},
      {"RemoveSourceRoute", "requested_by", long_name, over_name},
      {"RemoveSourceRoute", "source_address", long_address, "source_address" + over_text},
      {"PlanSourceRoute", "source_address", long_address, "source_address" + over_text},
      {"PlanSourceRoute", "gateway", long_address, "gateway" + over_text},
  };
  for (const TooLong& c : too_long) {
    nlohmann::json request = {{"source_address", c.method == "RemoveSourceRoute" ? NetworkNamespacePair::kA2
                                                                                 : NetworkNamespacePair::kA1}};
    if (c.method != "RemoveSourceRoute") request["gateway"] = NetworkNamespacePair::kB;
    request[c.field] = c.value;
    const nlohmann::json answer = Call(*engine, c.method, request);
    EXPECT_EQ(answer["status"], "SYSTEM_ACTION_STATUS_INVALID") << c.method << " " << c.field << " "
                                                                << answer.dump().substr(0, 400);
    EXPECT_EQ(answer["error"], c.error) << c.method << " " << c.field;
  }
  EXPECT_EQ(RunShellCommand("ip -n " + a + " rule").out.find(std::string("from ") + NetworkNamespacePair::kA1),
            std::string::npos);
  const std::string through = engine->LogThroughMarker();
  EXPECT_EQ(through.find(long_address.substr(0, 200)), std::string::npos);
  EXPECT_EQ(through.find(long_name.substr(0, 200)), std::string::npos);

  const nlohmann::json unmanaged = Call(*engine, "RemoveSourceRoute", {{"source_address", NetworkNamespacePair::kA2}});
  EXPECT_EQ(unmanaged["status"], "SYSTEM_ACTION_STATUS_FAIL") << unmanaged.dump();
  EXPECT_NE(unmanaged["error"], "");
  EXPECT_TRUE(engine->WaitForLog(std::string("SystemService: Source route not removed: local socket: ") +
                                     NetworkNamespacePair::kA2 + ". " + unmanaged["error"].get<std::string>(),
                                 5s))
      << engine->Log();
}

// A route given another gateway while streams from its source run changes
// in place: its rule is never taken out, so the source's traffic never
// falls back to the main table, and only the new default route is left.
// The kernel's rule events are read between two marker rules.
TEST_F(SystemReadingsProcessTest, ASourceRouteGivenAnotherGatewayKeepsItsRuleThroughout) {
  auto engine = Engine();
  const std::string a = namespaces_.NameA();
  const std::string source = NetworkNamespacePair::kA1;
  const std::string other_gateway = "10.231.0.9";
  const nlohmann::json first =
      Call(*engine, "ApplySourceRoute", {{"source_address", source}, {"gateway", NetworkNamespacePair::kB}});
  ASSERT_EQ(first["status"], "SYSTEM_ACTION_STATUS_SUCCESS") << first.dump();
  const std::string table = std::to_string(first["route"]["table"].get<int>());

  orvex::testing::ChildProcess monitor("/usr/sbin/ip", {"-n", a, "monitor", "rule"});
  // The monitor tells nothing of its start: a marker rule is made again
  // until the monitor shows it, so one made before it listened (a busy host)
  // is not waited for in vain.
  const auto marker = [&](const std::string& from) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < until) {
      EXPECT_EQ(RunShellCommand("ip -n " + a + " rule add from " + from + " lookup 77 priority 77").code, 0);
      seen = monitor.WaitForStdout("from " + from + " lookup 77", 250ms);
      EXPECT_EQ(RunShellCommand("ip -n " + a + " rule del from " + from + " lookup 77 priority 77").code, 0);
    }
    EXPECT_TRUE(seen) << monitor.out();
  };
  marker("10.231.0.77");
  const nlohmann::json moved =
      Call(*engine, "ApplySourceRoute", {{"source_address", source}, {"gateway", other_gateway}});
  ASSERT_EQ(moved["status"], "SYSTEM_ACTION_STATUS_SUCCESS") << moved.dump();
  EXPECT_EQ(moved["route"]["table"].get<int>(), std::stoi(table));
  marker("10.231.0.78");
  const std::string events = monitor.out();
  const std::size_t from = events.find("from 10.231.0.77");
  const std::size_t to = events.find("from 10.231.0.78");
  ASSERT_NE(to, std::string::npos) << events;
  EXPECT_EQ(events.substr(from, to - from).find("Deleted " + table + ":\tfrom " + source), std::string::npos) << events;

  const std::string routes = RunShellCommand("ip -n " + a + " route show table " + table).out;
  EXPECT_NE(routes.find("default via " + other_gateway + " dev " + NetworkNamespacePair::kLinkA), std::string::npos)
      << routes;
  EXPECT_EQ(routes.find(std::string("via ") + NetworkNamespacePair::kB), std::string::npos) << routes;
  EXPECT_NE(RunShellCommand("ip -n " + a + " rule").out.find("from " + source + " lookup " + table), std::string::npos);
  ASSERT_EQ(Call(*engine, "RemoveSourceRoute", {{"source_address", source}})["status"], "SYSTEM_ACTION_STATUS_SUCCESS");
}

// A listed route is in place only while the kernel holds it: once its source
// address is gone from the machine (and the kernel with it dropped the
// route's table), the list says so at once, not only after the next
// reconcile pass, and names the cause rather than the kernel's bare refusal.
TEST_F(SystemReadingsProcessTest, AListedSourceRouteIsInPlaceOnlyWhileItsSourceAddressIs) {
  auto engine = Engine();
  const std::string a = namespaces_.NameA();
  const std::string source = NetworkNamespacePair::kA2;
  const nlohmann::json applied =
      Call(*engine, "ApplySourceRoute", {{"source_address", source}, {"gateway", NetworkNamespacePair::kB}});
  ASSERT_EQ(applied["status"], "SYSTEM_ACTION_STATUS_SUCCESS") << applied.dump();
  const auto listed = [&] {
    const nlohmann::json list = Call(*engine, "ListSourceRoutes", nlohmann::json::object());
    return list.contains("routes") && list["routes"].size() == 1 ? list["routes"][0] : nlohmann::json();
  };
  ASSERT_TRUE(listed().value("applied", false)) << listed().dump();

  const std::string address = source + "/24 dev " + NetworkNamespacePair::kLinkA;
  ASSERT_EQ(RunShellCommand("ip -n " + a + " addr del " + address).code, 0);
  const nlohmann::json gone = listed();
  EXPECT_FALSE(gone.value("applied", false)) << gone.dump();
  EXPECT_EQ(gone.value("error", ""), source + " is not an address on this machine") << gone.dump();

  ASSERT_EQ(RunShellCommand("ip -n " + a + " addr add " + address).code, 0);
  const nlohmann::json removed = Call(*engine, "RemoveSourceRoute", {{"source_address", source}});
  EXPECT_EQ(removed["status"], "SYSTEM_ACTION_STATUS_SUCCESS") << removed.dump();
  EXPECT_EQ(RunShellCommand("ip -n " + a + " rule").out.find("from " + source), std::string::npos);
}

TEST_F(SystemReadingsProcessTest, WithoutARouteOutThePublicAddressLookupFailsAtEveryServiceOnceAMinute) {
  auto engine = Engine();
  const nlohmann::json answer = Call(*engine, "GetMyPublicIp", {{"user_data", 12}});
  EXPECT_EQ(answer["user_data"], 12);
  EXPECT_EQ(answer["status"], "SYSTEM_ACTION_STATUS_FAIL") << answer.dump();
  EXPECT_EQ(answer["error"], "no service answered with a public IP address");
  EXPECT_EQ(answer["ip"], "");
  EXPECT_EQ(answer["source"], "");
  const auto& services = orvex::PublicIpServices();
  ASSERT_EQ(answer["attempts"].size(), services.size()) << answer.dump();
  for (std::size_t i = 0; i < services.size(); ++i) {
    EXPECT_EQ(answer["attempts"][i]["url"], services[i]);
    EXPECT_NE(answer["attempts"][i]["error"], "") << i;
  }
  // Asked again within the minute, the engine answers from that lookup and
  // asks no service again: each failure is logged once.
  const nlohmann::json again = Call(*engine, "GetMyPublicIp", {{"user_data", 13}});
  EXPECT_EQ(again["user_data"], 13);
  EXPECT_EQ(again["attempts"], answer["attempts"]) << again.dump();
  for (const std::string& url : services) EXPECT_EQ(engine->CountInLog("GetMyPublicIp: " + url + ": "), 1u) << url;
}

// A container's host system named in another encoding than UTF-8 is told in
// the system information as text every client reads.
TEST(SystemReadingsContainer, AHostSystemNamedInAnotherEncodingIsReportedReadably) {
  const RunningEngine engine("", "", {"/usr/bin/env", "ORVEX_IN_CONTAINER=1", "HOST_OS=Fr\xE9" "eBSD"});
  const nlohmann::json info = Client({"system-info", engine.data().file("grpc.sock")});
  EXPECT_TRUE(info["os"]["in_container"].get<bool>()) << info.dump();
  EXPECT_EQ(info["os"]["container_host_os"], "Fr\xEF\xBF\xBD" "eBSD");
}

}  // namespace system_readings_process
