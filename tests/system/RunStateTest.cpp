/*
 * Checks the process-wide run state and the detection of where the process runs: launcher,
 * service, container, host system and cloud platform. Detection takes its inputs as arguments, so
 * table rows feed it made-up variables, marker files and firmware bytes, and each result is
 * compared with the row. The run-state functions take no such inputs: what one test sets stays set
 * for whatever runs later in the same process. Advice text is read back through a log sink, and a
 * small builder assembles the SMBIOS bytes that the parser walks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/CapturingLogSink.h"
#include "system/ContainerEnvironment.h"
#include "system/RunState.h"

namespace orvex {
namespace {

using orvex::testing::CapturingLogSink;

// An environment of named values for the detection functions.
struct FakeEnv {
  std::map<std::string, std::string> values;
  // The returned function holds a pointer to this object and hands out pointers into its strings,
  // so the FakeEnv must outlive it and its values must not change meanwhile. A missing name gives
  // null, while a name set to "" gives an empty string; the detection cases rely on that
  // difference.
  std::function<const char*(const char*)> getenv() const {
    return [this](const char* name) -> const char* {
      auto it = values.find(name);
      return it == values.end() ? nullptr : it->second.c_str();
    };
  }
};

// The zero checks hold only if nothing in the process has marked the start before this test.
TEST(RunStateTest, ServerStartIsMarkedOnce) {
  EXPECT_EQ(serverUptimeSeconds(), 0);
  EXPECT_EQ(serverStartUnixTime(), 0);
  markServerStart();
  const std::int64_t start = serverStartUnixTime();
  // A wall-clock time in seconds passes this bound; a zero or a short uptime would not.
  EXPECT_GT(start, 1700000000);
  markServerStart();
  EXPECT_LE(serverStartUnixTime() - start, 1);
  EXPECT_GE(serverUptimeSeconds(), 0);
}

TEST(RunStateTest, TheStartTimeStaysTheSameSecondAtEveryCall) {
  // A start half a second into wall-clock second 100 (steady 10 s): read at
  // 0.9, 1.1 and 2.0 s of uptime, each reading names second 100.
  constexpr std::int64_t kS = 1'000'000'000;
  constexpr std::int64_t start = 10 * kS;
  constexpr std::int64_t wallAtStart = 100 * kS + kS / 2;
  // The subtraction has to happen before rounding to seconds. At 0.9 s of uptime the wall clock
  // reads 101.4 s: whole seconds first would give 101 - 0 = 101, and at 1.1 s 101 - 1 = 100, so
  // the answer would shift between calls. In nanoseconds it is 100.5 s each time, cut to 100.
  for (const std::int64_t uptime : {std::int64_t{0}, 9 * kS / 10, 11 * kS / 10, 2 * kS, 3600 * kS})
    EXPECT_EQ(startUnixTimeFrom(start, start + uptime, wallAtStart + uptime), 100) << uptime;
}

// The first two checks need a process in which neither request was raised earlier. The requests
// and the Service mode are left in place at the end.
TEST(RunStateTest, RequestsCanOnlyBeRaised) {
  EXPECT_FALSE(ProcessRestartRequested());
  EXPECT_FALSE(ExitForUpdateRequested());
  RequestProcessRestart();
  RequestExitForUpdate();
  EXPECT_TRUE(ProcessRestartRequested());
  EXPECT_TRUE(ExitForUpdateRequested());
  SetProcessRestartSupported(true);
  EXPECT_TRUE(ProcessRestartSupported());
  SetRunMode(RunMode::Service);
  EXPECT_EQ(CurrentRunMode(), RunMode::Service);
}

struct RunModeCase {
  std::map<std::string, std::string> env;
  std::set<std::string> files;
  RunMode expected;
};

TEST(RunStateTest, RunModeFromEnvironmentAndMarkers) {
  // The rows fix the precedence: a non-empty launcher variable beats a container marker file, and
  // a marker file beats INVOCATION_ID. An empty variable counts as unset.
  const RunModeCase cases[] = {
      {{}, {}, RunMode::Console},
      {{{"ORVEX_LAUNCHER", "1"}}, {}, RunMode::Launcher},
      {{{"ORVEX_LAUNCHER", ""}}, {}, RunMode::Console},
      {{{"ORVEX_LAUNCHER", "1"}}, {"/.dockerenv"}, RunMode::Launcher},
      {{}, {"/.dockerenv"}, RunMode::Container},
      {{}, {"/run/.containerenv"}, RunMode::Container},
      {{{"INVOCATION_ID", "abc"}}, {"/.dockerenv"}, RunMode::Container},
      {{{"INVOCATION_ID", "abc"}}, {}, RunMode::Service},
      {{{"INVOCATION_ID", ""}}, {}, RunMode::Console},
      // The container variable plays no part in the run mode.
      {{{"ORVEX_IN_CONTAINER", "1"}}, {}, RunMode::Console},
  };
  for (const auto& c : cases) {
    FakeEnv env{c.env};
    // Both callbacks refer to env and c, so the probe is valid only within this iteration.
    HostProbe probe{env.getenv(), [&](const std::string& p) { return c.files.contains(p); }};
    EXPECT_EQ(DetectRunMode(probe), c.expected)
        << "case with " << c.env.size() << " variables and " << c.files.size() << " files";
  }
}

struct ContainerCase {
  const char* inContainer;  // null: unset
  const char* hostOs;       // null: unset
  bool expectedIn;
  const char* expectedOs;
  bool known;
};

TEST(ContainerEnvironmentTest, DetectionFromTheEnvironment) {
  // The container flag is trimmed and compared without case; only the listed "no" forms turn it
  // off, so "off" counts as on. Outside a container the host name is dropped. An unrecognised name
  // keeps its own case but is trimmed. The split literals stop the hex escape from taking in the
  // following "eB", which are hex digits too.
  const ContainerCase cases[] = {
      {nullptr, "linux", false, "", false},
      {"", nullptr, false, "", false},
      {" No \t", "linux", false, "", false},
      {"0", nullptr, false, "", false},
      {"FALSE", nullptr, false, "", false},
      {"off", nullptr, true, "", false},
      {"1", nullptr, true, "", false},
      {"yes", " Linux\n", true, "linux", true},
      {"1", "Darwin", true, "macos", true},
      {"1", "osx", true, "macos", true},
      {"1", "WIN64", true, "windows", true},
      {"1", " FreeBSD ", true, "FreeBSD", false},
      // Reported in a protobuf string, which no client reads unless it is UTF-8.
      {"1", "Fr\xE9" "eBSD", true, "Fr\xEF\xBF\xBD" "eBSD", false},
      {"1", "  ", true, "", false},
  };
  for (const auto& c : cases) {
    FakeEnv env;
    // A null leaves the name out of the map, so the lookup returns null rather than an empty
    // string.
    if (c.inContainer) env.values["ORVEX_IN_CONTAINER"] = c.inContainer;
    if (c.hostOs) env.values["HOST_OS"] = c.hostOs;
    const auto detected = ContainerEnvironment::detect(env.getenv());
    SCOPED_TRACE(std::string(c.inContainer ? c.inContainer : "(unset)") + " / " +
                 (c.hostOs ? c.hostOs : "(unset)"));
    EXPECT_EQ(detected.inContainer, c.expectedIn);
    EXPECT_EQ(detected.hostOs, c.expectedOs);
    EXPECT_EQ(detected.hostOsKnown, c.known);
    EXPECT_FALSE(detected.hostNetwork);
  }
}

TEST(ContainerEnvironmentTest, AdviceLines) {
  CapturingLogSink log;
  ContainerEnvironment outside;
  LogContainerEnvironment(outside, 50051, 8443, 40000);
  EXPECT_TRUE(log.lines().empty());

  ContainerEnvironment linux{true, "linux", true, false};
  LogContainerEnvironment(linux, 50051, 8443, 40000);
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(log.has(log::LogSeverity::kWarning, "on a Linux host without host networking"));
  EXPECT_EQ(log.lines()[1].text,
            "[Container]   docker run --network host -e HOST_OS=linux -v "
            "orvex-data:/var/lib/orvex-core orvexaudio/orvexcore");

  log.clear();
  LogContainerEnvironment(ContainerEnvironment{true, "macos", true, false}, 50051, 8443, 40000);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].text.find("Docker on macOS runs containers inside a virtual machine"),
            std::string::npos);

  log.clear();
  LogContainerEnvironment(ContainerEnvironment{true, "FreeBSD", false, false}, 50051, 8443, 40000);
  ASSERT_EQ(log.lines().size(), 5u);
  EXPECT_EQ(log.lines()[0].text,
            "[Container] Running in a container, but HOST_OS='FreeBSD' is not recognised.");
  // The three port arguments are told apart by position: the first is published without a protocol
  // suffix, the second as tcp, the third as udp.
  EXPECT_NE(log.lines()[3].text.find("-p 50051:50051 -p 8443:8443/tcp -p 40000:40000/udp"),
            std::string::npos);

  log.clear();
  LogContainerEnvironment(ContainerEnvironment{true, "", false, false}, 1, 2, 3);
  EXPECT_TRUE(log.any("HOST_OS is not set, so the core can't tell which OS the host runs."));
}

// One SMBIOS structure: type, formatted bytes after the 4-byte header, strings.
void addStructure(std::vector<std::uint8_t>& table, std::uint8_t type,
                  std::vector<std::uint8_t> formatted, std::vector<std::string> strings) {
  table.push_back(type);
  // The length covers the header and formatted bytes but not the strings: {1, 2} gives 6. It is a
  // single byte, so at most 251 formatted bytes fit.
  table.push_back(static_cast<std::uint8_t>(4 + formatted.size()));
  table.push_back(0);
  table.push_back(0);
  table.insert(table.end(), formatted.begin(), formatted.end());
  for (const auto& s : strings) {
    table.insert(table.end(), s.begin(), s.end());
    table.push_back(0);
  }
  // The string area ends with two zero bytes. After a string, its own terminator is the first of
  // them; with no strings, it has to be added here.
  if (strings.empty()) table.push_back(0);
  table.push_back(0);
}

TEST(ContainerEnvironmentTest, SmbiosTableAndCloudPlatform) {
  std::vector<std::uint8_t> table;
  // Formatted bytes that refer to text hold string numbers counted from 1, so {1, 2} names the
  // first string as vendor and the second as version.
  addStructure(table, 0, {1, 2}, {"Vendor X", "4.11.amazon"});
  addStructure(table, 1, {1, 9}, {"Amazon EC2  "});  // product names string 9: absent
  // The asset tag's string number is the fifth formatted byte, at offset 8 of the structure. Of
  // two such structures the first one wins.
  addStructure(table, 3, {0, 0, 0, 0, 1}, {"tag-1"});
  addStructure(table, 3, {0, 0, 0, 0, 1}, {"tag-2"});
  addStructure(table, 2, {}, {});
  // Type 127 ends the table, so the structure added after it must not affect the result.
  addStructure(table, 127, {}, {});
  addStructure(table, 1, {1, 1}, {"after the end"});
  const DmiIdentity id = ParseSmbiosTable(table.data(), table.size());
  EXPECT_EQ(id.biosVendor, "Vendor X");
  EXPECT_EQ(id.biosVersion, "4.11.amazon");
  // The parser keeps trailing spaces as they are in the table.
  EXPECT_EQ(id.systemManufacturer, "Amazon EC2  ");
  EXPECT_EQ(id.productName, "");
  EXPECT_EQ(id.chassisAssetTag, "tag-1");
  EXPECT_EQ(ClassifyCloudPlatform(id), "aws");

  // A truncated last structure ends the walk without error.
  std::vector<std::uint8_t> cut(table.begin(), table.begin() + 7);
  // Seven bytes hold the first structure's 6-byte header and formatted part plus one letter of
  // "Vendor X"; a string without its terminator is not reported.
  EXPECT_EQ(ParseSmbiosTable(cut.data(), cut.size()).biosVendor, "");
  EXPECT_EQ(ParseSmbiosTable(nullptr, 0).biosVendor, "");

  EXPECT_EQ(ClassifyCloudPlatform({"", "", "", "4.11.Amazon", ""}), "aws");
  EXPECT_EQ(ClassifyCloudPlatform({"", "Google Compute Engine", "", "", ""}), "gcp");
  EXPECT_EQ(ClassifyCloudPlatform({"", "", "", "", "7783-7084-3265-9085-8269-3286-77"}), "azure");
  EXPECT_EQ(ClassifyCloudPlatform({"Dell Inc.", "", "", "", ""}), "");
  EXPECT_EQ(GetCloudPlatform(), "");
}

}  // namespace
}  // namespace orvex
