#include "system/LoadMeter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "support/TempFolder.h"
#include "system/LoadFiles.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using orvex::testing::TempFolder;
using orvex::testing::WriteWholeFile;

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(LoadFiles, Parsers) {
  using namespace load_files;
  EXPECT_EQ(ParseUnsigned(" \t0042\r\n"), 42u);
  EXPECT_EQ(ParseUnsigned("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseUnsigned("18446744073709551616"), std::nullopt);
  EXPECT_EQ(ParseUnsigned("-1"), std::nullopt);
  EXPECT_EQ(ParseUnsigned("1 2"), std::nullopt);
  EXPECT_EQ(ParseUnsigned(""), std::nullopt);

  EXPECT_EQ(KeyedValue("usage_usec_x 5\nusage_usec 77\r\nusage_usec 88\n", "usage_usec"), 77u);
  EXPECT_EQ(KeyedValue("usage_usec abc\nusage_usec 1\n", "usage_usec"), std::nullopt);
  EXPECT_EQ(CpuUsageUsec("user_usec 1\n"), std::nullopt);

  EXPECT_EQ(CpuLimitCores("max 100000\n"), std::nullopt);
  EXPECT_EQ(CpuLimitCores("150000 100000\n"), 1.5);
  EXPECT_EQ(CpuLimitCores("0 100000"), std::nullopt);
  EXPECT_EQ(CpuLimitCores("150000"), std::nullopt);
  EXPECT_EQ(CpuLimitCores("1 2 3"), std::nullopt);

  EXPECT_EQ(MemoryMax("max\n"), std::nullopt);
  EXPECT_EQ(MemoryMax("1073741824\n"), 1073741824u);
  EXPECT_EQ(Number("314572800\n"), 314572800u);

  EXPECT_EQ(MeminfoBytes("MemFree: 1 kB\nMemTotal:      16384 kB\n", "MemTotal"), 16777216u);
  EXPECT_EQ(MeminfoBytes("MemTotal: 4096\n", "MemTotal"), 4096u);
  EXPECT_EQ(MeminfoBytes("MemTotal: x kB\nMemTotal: 5 kB\n", "MemTotal"), std::nullopt);
  EXPECT_EQ(MeminfoBytes("MemTotalX: 5 kB\n", "MemTotal"), std::nullopt);

  const auto ticks = ProcStatCpu("cpu  10 0 5 80 5 0 0 0\ncpu0 1 1 1 1 1 1 1 1\n");
  ASSERT_TRUE(ticks);
  EXPECT_EQ(ticks->busy, 15u);
  EXPECT_EQ(ticks->total, 100u);
  const auto shortLine = ProcStatCpu("cpu0 9 9 9 9\ncpu 1 2 3 4\n");
  ASSERT_TRUE(shortLine);
  EXPECT_EQ(shortLine->busy, 6u);
  EXPECT_EQ(shortLine->total, 10u);
  EXPECT_EQ(ProcStatCpu("cpu0 1 2 3\n"), std::nullopt);

  EXPECT_EQ(CpuListCount("0-3,8,10-11\n"), 7u);
  EXPECT_EQ(CpuListCount("5"), 1u);
  EXPECT_EQ(CpuListCount("\n"), std::nullopt);
  EXPECT_EQ(CpuListCount("0-3,"), std::nullopt);
  EXPECT_EQ(CpuListCount("3-1"), std::nullopt);
  EXPECT_EQ(CpuListCount("0 - 3"), std::nullopt);
  EXPECT_EQ(CpuListCount("0-"), std::nullopt);
}

// A control-group folder and a procfs folder made of fixture files.
class LoadMeterFixture : public ::testing::Test {
 protected:
  std::filesystem::path cg() const { return folder_.path() / "cgroup"; }
  std::filesystem::path proc() const { return folder_.path() / "proc"; }
  void SetUp() override {
    std::filesystem::create_directories(cg());
    std::filesystem::create_directories(proc());
  }
  void Cg(const std::string& name, const std::string& text) { WriteWholeFile((cg() / name).string(), text); }
  void Proc(const std::string& name, const std::string& text) { WriteWholeFile((proc() / name).string(), text); }
  void Usage(std::uint64_t usec) { Cg("cpu.stat", "usage_usec " + std::to_string(usec) + "\nuser_usec 1\n"); }

  TempFolder folder_;
  const std::chrono::steady_clock::time_point t0_{std::chrono::seconds(1000)};
};

TEST_F(LoadMeterFixture, ControlGroupCpuAgainstQuotaOrHostCores) {
  Usage(1000000);
  Cg("memory.current", "1000\n");
  Cg("cpu.max", "100000 100000\n");
  LoadMeter meter(cg(), proc(), 4);
  auto first = meter.SampleCgroup(t0_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->cpuPercent, 0);
  EXPECT_EQ(first->cpuLimitMillicores, 1000u);
  EXPECT_EQ(first->source, LoadReading::kControlGroup);

  Usage(1500000);
  auto second = meter.SampleCgroup(t0_ + 1s);
  ASSERT_TRUE(second);
  EXPECT_DOUBLE_EQ(second->cpuPercent, 50.0);

  // Without a quota the host's 4 cores are the capacity.
  Cg("cpu.max", "max 100000\n");
  Usage(2000000);
  auto third = meter.SampleCgroup(t0_ + 2s);
  ASSERT_TRUE(third);
  EXPECT_DOUBLE_EQ(third->cpuPercent, 12.5);
  EXPECT_EQ(third->cpuLimitMillicores, 0u);

  // A counter going backwards gives 0 % and becomes the baseline.
  Usage(100);
  EXPECT_EQ(meter.SampleCgroup(t0_ + 3s)->cpuPercent, 0);
  Usage(100 + 1000000);
  EXPECT_DOUBLE_EQ(meter.SampleCgroup(t0_ + 4s)->cpuPercent, 25.0);

  // No time elapsed: no figure rather than a division by zero.
  EXPECT_EQ(meter.SampleCgroup(t0_ + 4s)->cpuPercent, 0);

  Cg("cpu.max", "150000 100000\n");
  EXPECT_EQ(meter.SampleCgroup(t0_ + 5s)->cpuLimitMillicores, 1500u);
}

// A control group held to some of the host's cores (a container started with
// its cpuset) can use those cores alone, quota or not; the figure is against
// the fewer of the quota and those cores.
TEST_F(LoadMeterFixture, ControlGroupCpuAgainstItsCpuset) {
  struct Case {
    const char* cpuMax;
    const char* cpus;  // null: no cpuset file
    double percent;    // of one second's usage of 1 core
    std::uint32_t millicores;
  };
  const Case cases[] = {
      {"max 100000\n", "0-1\n", 50.0, 0},
      {"max 100000\n", "2,5-6\n", 100.0 / 3, 0},
      {"400000 100000\n", "0-1\n", 50.0, 4000},
      {"50000 100000\n", "0-3\n", 200.0, 500},
      {"max 100000\n", "", 12.5, 0},         // unreadable list: the host's cores
      {"max 100000\n", "1-0\n", 12.5, 0},
      {"max 100000\n", "0-x\n", 12.5, 0},
      {"max 100000\n", nullptr, 12.5, 0},
  };
  Cg("memory.current", "1000\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cpuMax) + " / " + (c.cpus ? c.cpus : "none"));
    std::filesystem::remove(cg() / "cpuset.cpus.effective");
    if (c.cpus) Cg("cpuset.cpus.effective", c.cpus);
    Cg("cpu.max", c.cpuMax);
    LoadMeter meter(cg(), proc(), 8);
    Usage(1000000);
    ASSERT_TRUE(meter.SampleCgroup(t0_));
    Usage(2000000);
    const auto reading = meter.SampleCgroup(t0_ + 1s);
    ASSERT_TRUE(reading);
    EXPECT_DOUBLE_EQ(reading->cpuPercent, c.percent);
    EXPECT_EQ(reading->cpuLimitMillicores, c.millicores);
  }
}

TEST_F(LoadMeterFixture, ControlGroupMemoryAgainstLimitOrHostTotal) {
  Usage(1);
  Cg("memory.current", std::to_string(300 * kMiB) + "\n");
  Cg("memory.stat", "active_file 5\ninactive_file " + std::to_string(100 * kMiB) + "\n");
  Cg("memory.max", std::to_string(1024 * kMiB) + "\n");
  Proc("meminfo", "MemTotal: " + std::to_string(4096 * 1024) + " kB\n");
  LoadMeter meter(cg(), proc(), 2);
  auto reading = meter.SampleCgroup(t0_);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->memoryUsedBytes, 200 * kMiB);
  EXPECT_DOUBLE_EQ(reading->memoryPercent, 19.53125);
  EXPECT_EQ(reading->memoryLimitBytes, 1024 * kMiB);

  Cg("memory.max", "max\n");
  reading = meter.SampleCgroup(t0_ + 1s);
  EXPECT_EQ(reading->memoryLimitBytes, 0u);
  EXPECT_DOUBLE_EQ(reading->memoryPercent, 200.0 / 4096.0 * 100.0);

  // A limit above the host's memory: the use is of what the host has, the
  // limit still shown as the group's; at the host's total, and just under it.
  for (const auto& [limit, whole] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {16384 * kMiB, 4096 * kMiB}, {4096 * kMiB + 1, 4096 * kMiB}, {4096 * kMiB, 4096 * kMiB},
           {4096 * kMiB - 1, 4096 * kMiB - 1}}) {
    SCOPED_TRACE(limit);
    Cg("memory.max", std::to_string(limit) + "\n");
    reading = meter.SampleCgroup(t0_ + 1s);
    EXPECT_EQ(reading->memoryLimitBytes, limit);
    EXPECT_DOUBLE_EQ(reading->memoryPercent, 200.0 * kMiB / static_cast<double>(whole) * 100.0);
  }
  Cg("memory.max", "max\n");

  // inactive_file larger than the usage, memory.stat and meminfo missing.
  Cg("memory.stat", "inactive_file " + std::to_string(400 * kMiB) + "\n");
  reading = meter.SampleCgroup(t0_ + 2s);
  EXPECT_EQ(reading->memoryUsedBytes, 0u);
  std::filesystem::remove(cg() / "memory.stat");
  std::filesystem::remove(proc() / "meminfo");
  reading = meter.SampleCgroup(t0_ + 3s);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->memoryUsedBytes, 300 * kMiB);
  EXPECT_EQ(reading->memoryPercent, 0);
}

TEST_F(LoadMeterFixture, MissingOrBrokenControlGroupFilesFallBackToHost) {
  Proc("stat", "cpu  10 0 5 80 5 0 0 0\n");
  Proc("meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
  LoadMeter meter(cg(), proc(), 2);

  // No control-group files at all.
  LoadReading reading = meter.Sample();
  EXPECT_EQ(reading.source, LoadReading::kHost);
  EXPECT_EQ(reading.cpuPercent, 0);
  EXPECT_EQ(reading.memoryUsedBytes, 750u * 1024);
  EXPECT_DOUBLE_EQ(reading.memoryPercent, 75.0);

  // Only cpu.stat, then a memory.current that is not a number.
  Usage(5);
  EXPECT_FALSE(meter.SampleCgroup(t0_));
  Cg("memory.current", "lots\n");
  EXPECT_FALSE(meter.SampleCgroup(t0_));
  Proc("stat", "cpu  40 0 5 120 5 0 0 0\n");
  reading = meter.Sample();
  EXPECT_EQ(reading.source, LoadReading::kHost);
  EXPECT_DOUBLE_EQ(reading.cpuPercent, 30.0 / 70.0 * 100.0);

  // Busy going backwards: 0 % and a new baseline.
  Proc("stat", "cpu  1 0 0 500 0 0 0 0\n");
  EXPECT_EQ(meter.SampleHost()->cpuPercent, 0);

  // MemAvailable missing or above the total counts nothing as used.
  Proc("meminfo", "MemTotal: 1000 kB\nMemAvailable: 2000 kB\n");
  EXPECT_EQ(meter.SampleHost()->memoryUsedBytes, 0u);

  // Nothing readable at all: zeros with source 0.
  std::filesystem::remove(proc() / "stat");
  reading = meter.Sample();
  EXPECT_EQ(reading.source, LoadReading::kNone);
  EXPECT_EQ(reading.memoryPercent, 0);
}

TEST_F(LoadMeterFixture, KindsKeepTheirOwnBaseline) {
  Proc("stat", "cpu  10 0 0 90 0 0 0 0\n");
  Proc("meminfo", "MemTotal: 1000 kB\n");
  LoadMeter meter(cg(), proc(), 1);
  EXPECT_EQ(meter.Sample().source, LoadReading::kHost);
  // The control group appears: its first sample has no baseline of its own.
  Usage(1000000);
  Cg("memory.current", "1\n");
  LoadReading reading = meter.Sample();
  EXPECT_EQ(reading.source, LoadReading::kControlGroup);
  EXPECT_EQ(reading.cpuPercent, 0);
}

TEST(LoadMeter, ThisMachineGivesSaneFigures) {
  LoadMeter meter("/sys/fs/cgroup", "/proc");
  const LoadReading first = meter.Sample();
  if (first.source == LoadReading::kNone) GTEST_SKIP() << "neither cgroup v2 nor procfs files are readable here";
  // Burn a little CPU so the second sample has something to measure.
  const auto until = std::chrono::steady_clock::now() + 50ms;
  volatile std::uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  const LoadReading second = meter.Sample();
  EXPECT_EQ(second.source, first.source);
  EXPECT_GE(second.cpuPercent, 0.0);
  EXPECT_LE(second.cpuPercent, 100.0 * std::max(1u, std::thread::hardware_concurrency()) + 1.0);
  EXPECT_GT(second.memoryUsedBytes, 0u);
  EXPECT_GT(second.memoryPercent, 0.0);
  EXPECT_LE(second.memoryPercent, 100.0);
  if (second.source == LoadReading::kControlGroup && second.memoryLimitBytes != 0) {
    EXPECT_LE(second.memoryUsedBytes, second.memoryLimitBytes);
  }
}

}  // namespace
}  // namespace orvex
