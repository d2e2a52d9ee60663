// Source routes: planning texts and table choice, the save file, and routes
// put in place, kept in place and taken out through netlink inside a network
// namespace the test makes, read back with "ip route" and "ip rule".

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "events/SystemEventManager.h"

#include "net/SourceRouteManager.h"
#include "support/CapturingLogSink.h"
#include "support/FileDamages.h"
#include "support/NetworkNamespace.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"

namespace source_route_manager_test {

using orvex::SourceRoute;
using orvex::SourceRouteManager;
using orvex::testing::RunShellCommand;

TEST(SourceRoutes, CommandsOfOneRoute) {
  const SourceRoute route{"eth1", "10.1.2.3", "10.1.0.0/16", "10.1.0.1", 27000, false, ""};
  EXPECT_EQ(orvex::sourceRouteCommands(route),
            (std::vector<std::string>{"ip route replace 10.1.0.0/16 dev eth1 src 10.1.2.3 table 27000 proto 167",
                                      "ip route replace default via 10.1.0.1 dev eth1 table 27000 proto 167",
                                      "ip rule add from 10.1.2.3 lookup 27000 priority 27000 proto 167"}));
  EXPECT_EQ(orvex::sourceRouteRemoveCommands(route),
            (std::vector<std::string>{"ip rule del from 10.1.2.3 lookup 27000 priority 27000",
                                      "ip route flush table 27000"}));
}

// The contents of the files kept aside with the mark.
std::vector<std::string> KeptCopies(const std::string& path, const std::string& mark) {
  std::vector<std::string> kept;
  const std::filesystem::path file(path);
  // Matches the start of the name, so whatever follows the mark does not matter. A directory
  // listing has no fixed order; the callers compare with a list of one, which also proves there is
  // exactly one copy.
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
    if (entry.path().filename().string().starts_with(file.filename().string() + mark))
      kept.push_back(orvex::testing::ReadWholeFile(entry.path().string()));
  return kept;
}

std::optional<SystemEventManager::Event> StoredCondition() {
  // Severity kUnspecified lets warnings as well as alarms through; the callers then check which of
  // the two it is.
  for (const auto& event : SystemEventManager::Instance().Active(SystemEventManager::Severity::kUnspecified))
    if (event.condition_id == SourceRouteManager::kStoredCondition) return event;
  return std::nullopt;
}

// The saved list damaged as a disk fault leaves it (its modification time
// unchanged) comes back from its earlier generation with a warning; no damaged
// file is changed.
TEST(SourceRoutes, ADamagedSaveFileComesBackFromItsEarlierGeneration) {
  // The offset is that of the "1" in eth1, so this damage falls inside a value and not on the JSON
  // punctuation around it.
  const auto damages = orvex::testing::FileDamages("one flipped byte in the middle",
                                                   [](const std::string& good) { return good.find("eth1") + 3; });
  // The manager is a single shared instance, so each round gives it a new folder and clears the
  // events of the round before.
  auto& manager = SourceRouteManager::Instance();
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    SystemEventManager::Instance().ResetForTesting();
    orvex::testing::TempFolder folder;
    const std::string path = folder.file("source_routes.json");
    orvex::testing::WriteWholeFile(
        path, R"([{"interface":"eth1","source":"10.1.2.3","subnet":"10.1.0.0/16","gateway":"10.1.0.1","table":27001}])");
    // Start takes the path and reads the list; Stop ends the periodic loop, so no pass runs while
    // the file is being damaged. Save and Load still use the path after that.
    manager.Start(path);
    manager.Stop();
    std::string error;
    // Saving twice makes both the file and its earlier generation the manager's own output, not
    // the text written by hand above.
    ASSERT_TRUE(manager.Save(error)) << error;
    ASSERT_TRUE(manager.Save(error)) << error;
    const std::string good = orvex::testing::ReadWholeFile(path + ".prev");
    const std::string damaged = damage(orvex::testing::ReadWholeFile(path));
    // Read before the damage is written, because writing moves the time; with it put back, the
    // time stamp cannot give the damage away.
    const auto modified = std::filesystem::last_write_time(path);
    orvex::testing::WriteWholeFile(path, damaged);
    std::filesystem::last_write_time(path, modified);
    manager.Load();
    ASSERT_EQ(manager.List().size(), 1u);
    EXPECT_EQ(manager.List().front().interface, "eth1");
    EXPECT_EQ(orvex::testing::ReadWholeFile(path), good);
    EXPECT_EQ(KeptCopies(path, ".damaged-"), std::vector<std::string>{damaged});
    const auto condition = StoredCondition();
    ASSERT_TRUE(condition);
    EXPECT_EQ(condition->severity, SystemEventManager::Severity::kWarning);
    EXPECT_NE(condition->detail.find(path + ".prev"), std::string::npos) << condition->detail;
  }
  SystemEventManager::Instance().ResetForTesting();
}

TEST(SourceRoutes, TheSaveFileKeepsOnlyUsableRoutes) {
  orvex::testing::TempFolder folder;
  const std::string path = folder.file("source_routes.json");
  // Has to exist before Start, whose messages about the saved routes are checked below.
  orvex::testing::CapturingLogSink log;
  auto& manager = SourceRouteManager::Instance();
  orvex::testing::WriteWholeFile(
      path,
      R"([{"interface":"eth1","source":"10.1.2.3","subnet":"10.1.0.0/16","gateway":"10.1.0.1","table":27001},
          {"interface":"eth2","source":"10.2.2.3","table":28000},
          {"interface":"","source":"10.3.2.3","table":27002},
          "not an object", {"interface":"eth4","source":"10.4.2.3","table":"27003"},
          {"interface":"eth5","source":"10.5.2.3","table":4294994296},
          {"interface":"eth6","source":"10.6.2.3","subnet":"10.6.0.0/16","gateway":"10.6.0.1","table":27001},
          {"interface":"eth1","source":"10.1.2.3","subnet":"10.1.0.0/16","gateway":"10.1.0.9","table":27004},
          {"interface":"eth7","source":"0.0.0.0","subnet":"0.0.0.0/0","gateway":"10.7.0.1","table":27005},
          {"interface":"eth8","source":"224.0.0.8","subnet":"224.0.0.0/24","gateway":"224.0.0.1","table":27006},
          {"interface":"eth9","source":"10.9.2.3","subnet":"10.9.0.0/16","gateway":"10.99.0.1","table":27007},
          {"interface":"eth10","source":"10.10.2.3","subnet":"10.10.0.0/16","gateway":"10.10.2.3","table":27008},
          {"interface":"eth11","source":"10.11.2.3","subnet":"10.11.0.0/40","gateway":"10.11.0.1","table":27009},
          {"interface":"eth12","source":"10.12.2.3","table":27010},
          {"interface":"eth13","source":"10.13.2.3","subnet":"10.13.0.0/16","gateway":"0.0.0.0","table":27011},
          {"interface":"eth14","source":"10.14.2.3","subnet":"10.14.0.0/16","gateway":"10.14.255.255","table":27012}])");
  manager.Start(path);
  manager.Stop();
  ASSERT_EQ(manager.List().size(), 1u);
  EXPECT_EQ(manager.List().front().table, 27001u);
  EXPECT_TRUE(log.any("SourceRouteManager: 1 source route(s) to keep in place"));
  EXPECT_TRUE(log.any("SourceRouteManager: the saved route of 0.0.0.0 is left out: '0.0.0.0' is not a unicast IPv4 address"));

  // A file of an older engine (no earlier generation) that is no list is refused and kept aside as it was.
  SystemEventManager::Instance().ResetForTesting();
  orvex::testing::WriteWholeFile(path, R"({"interface":"eth1"})");
  manager.Load();
  // The route loaded before is dropped too: a refused file does not leave the old list in use.
  EXPECT_TRUE(manager.List().empty());
  EXPECT_TRUE(log.any(path + " is not a JSON array"));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(KeptCopies(path, ".refused-"), std::vector<std::string>{R"({"interface":"eth1"})"});
  // An alarm, since nothing could be recovered, where falling back to the earlier generation gives
  // a warning. value_or keeps a missing condition from being dereferenced.
  EXPECT_EQ(StoredCondition().value_or(SystemEventManager::Event()).severity, SystemEventManager::Severity::kAlarm);
  SystemEventManager::Instance().ResetForTesting();

  EXPECT_EQ(manager.Remove("10.9.9.9").error, "Orvex Core does not manage a source route for 10.9.9.9");
  // The gateway is empty as well, yet the error is about the source, which is judged first.
  EXPECT_EQ(manager.Plan("224.0.0.1", "").error, "'224.0.0.1' is not a unicast IPv4 address");
  EXPECT_EQ(manager.Plan("192.0.2.200", "").error, "192.0.2.200 is not an address on this machine");
}

TEST(SourceRoutes, RoutesAreAppliedKeptAndRemovedInANamespace) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << namespaces.WhyNot();
  orvex::testing::TempFolder folder;
  const std::string path = folder.file("routes/source_routes.json");
  const std::string in_a = "ip -n " + namespaces.NameA() + " ";
  const std::string source = NetworkNamespacePair::kA1;
  const std::string gateway = NetworkNamespacePair::kB;
  auto& manager = SourceRouteManager::Instance();

  // Everything the manager does to the kernel happens from a thread inside namespace a.
  std::thread inside([&] {
    // On Linux each thread has its own network namespace, so the main thread stays outside and
    // this one need not leave before it ends. A failing ASSERT ends just this lambda; the checks
    // after join() still run.
    ASSERT_TRUE(namespaces.EnterA());
    manager.Start(path);
    manager.Stop();  // the periodic loop is not needed: the test runs the passes itself
    std::string reason;
    ASSERT_TRUE(manager.CanApply(reason)) << reason;

    const auto bad = {std::pair<std::string, std::string>{"10.9.0.1", "gateway 10.9.0.1 is not on orvA's subnet 10.231.0.0/24"},
                      {"239.1.1.1", "'239.1.1.1' is not a unicast IPv4 address"},
                      {"10.231.0.255", "gateway 10.231.0.255 is the broadcast address of orvA's subnet 10.231.0.0/24"},
                      {"10.231.0.0", "gateway 10.231.0.0 is the network address of orvA's subnet 10.231.0.0/24"},
                      {source, "the gateway cannot be this machine's own address"},
                      {"", "no gateway found on orvA; enter the address of the router on 10.231.0.0/24"}};
    for (const auto& [g, error] : bad) {
      const auto plan = manager.Plan(source, g);
      EXPECT_EQ(plan.error, error) << g;
      EXPECT_TRUE(plan.commands.empty());
    }

    const auto plan = manager.Apply(source, gateway);
    ASSERT_EQ(plan.error, "");
    // 27000 is free because the list starts empty. The plans below reserve nothing, so this stays
    // the one route in the list.
    EXPECT_EQ(plan.route.table, 27000u);
    EXPECT_EQ(plan.route.interface, "orvA");
    EXPECT_EQ(plan.route.subnet, "10.231.0.0/24");
    EXPECT_TRUE(plan.route.applied);
    // A second source of the same interface takes the next table; re-planning keeps its own.
    EXPECT_EQ(manager.Plan(NetworkNamespacePair::kA2, gateway).route.table, 27001u);
    EXPECT_EQ(manager.Plan(source, gateway).route.table, 27000u);
  });
  inside.join();

  // Read from outside with ip -n, so the check does not rest on the manager's own account of what
  // it did.
  const auto routes = RunShellCommand(in_a + "route show table 27000");
  EXPECT_NE(routes.out.find("10.231.0.0/24 dev orvA proto 167 scope link src 10.231.0.1"), std::string::npos)
      << routes.out;
  EXPECT_NE(routes.out.find("default via 10.231.0.2 dev orvA proto 167"), std::string::npos) << routes.out;
  const auto rules = RunShellCommand(in_a + "rule show");
  EXPECT_NE(rules.out.find("27000:\tfrom 10.231.0.1 lookup 27000 proto 167"), std::string::npos) << rules.out;
  const std::string saved = orvex::testing::ReadWholeFile(path);
  EXPECT_NE(saved.find("\"table\": 27000"), std::string::npos) << saved;
  // Whether a route is in place is a state of the running system and is not written to the file.
  EXPECT_EQ(saved.find("applied"), std::string::npos);

  // Someone flushes the table: one reconcile pass puts it back.
  ASSERT_EQ(RunShellCommand(in_a + "route flush table 27000").code, 0);
  // Needs a new thread in the namespace, as the first has ended. The loop is stopped, so this one
  // call has to restore the table.
  std::thread reconcile([&] {
    ASSERT_TRUE(namespaces.EnterA());
    manager.Reconcile();
  });
  reconcile.join();
  EXPECT_NE(RunShellCommand(in_a + "route show table 27000").out.find("default via 10.231.0.2"), std::string::npos);

  std::thread removal([&] {
    ASSERT_TRUE(namespaces.EnterA());
    const auto removed = manager.Remove(source);
    EXPECT_TRUE(removed.removed) << removed.error;
    // The rule deletion and the table flush, as sourceRouteRemoveCommands lists them.
    EXPECT_EQ(removed.commands.size(), 2u);
  });
  removal.join();
  EXPECT_EQ(RunShellCommand(in_a + "route show table 27000").out, "");
  EXPECT_EQ(RunShellCommand(in_a + "rule show").out.find("lookup 27000"), std::string::npos);
  EXPECT_TRUE(manager.List().empty());
  // Removing the last route leaves an empty list in the file instead of deleting the file.
  EXPECT_EQ(orvex::testing::ReadWholeFile(path), "[]");
}

}  // namespace source_route_manager_test
