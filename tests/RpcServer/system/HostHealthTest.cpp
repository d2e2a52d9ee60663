// The host checks end to end over fixture procfs files and statfs answers:
// LinuxHostReader reads them, SystemInfoSampler turns them into the system
// information message, the health monitor judges it. And once over this
// machine's own figures.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "events/SystemEventManager.h"
#include "RpcServer/system/SystemHealthMonitor.h"
#include "RpcServer/system/SystemInfoSampler.h"
#include "support/CapturingLogSink.h"
#include "support/TempFolder.h"
#include "system.pb.h"
#include "system/LinuxHostReader.h"

namespace {

using namespace std::chrono_literals;
using orvex::LinuxHostReader;
using orvex::testing::WriteWholeFile;

class HostHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SystemEventManager::Instance().ResetForTesting();
    std::filesystem::create_directories(proc_.path() / "net");
    WriteWholeFile(proc_.file("mounts"),
                   "sysfs /sys sysfs rw 0 0\n"
                   "proc /proc proc rw 0 0\n"
                   "/dev/sda1 / ext4 rw,relatime 0 0\n"
                   "tmpfs /run tmpfs rw 0 0\n"
                   "/dev/loop0 /snap/core squashfs ro 0 0\n"
                   "/dev/sdb1 /media/Audio\\040Files xfs rw 0 0\n");
    space_["/"] = {1000, 100, 50};                   // used 900 of 950 usable: 94.7 %
    space_["/media/Audio Files"] = {1000, 900, 900};  // 10 %
    SetCpu(0, 0);
    SetMemory(1000, 500);
    SetNic(0, 0);
  }
  void TearDown() override { SystemEventManager::Instance().ResetForTesting(); }

  // Cumulative ticks: user busy, idle.
  void SetCpu(std::uint64_t busy, std::uint64_t idle) {
    WriteWholeFile(proc_.file("stat"), "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
                                           " 0 0 0 0 0 0\ncpu0 1 0 0 1 0 0 0 0 0 0\nintr 5\n");
  }
  void SetMemory(std::uint64_t total_kb, std::uint64_t available_kb) {
    WriteWholeFile(proc_.file("meminfo"), "MemTotal:       " + std::to_string(total_kb) +
                                              " kB\nMemFree:          1 kB\nMemAvailable:   " +
                                              std::to_string(available_kb) + " kB\n");
  }
  void SetNic(std::uint64_t rx_dropped, std::uint64_t tx_errors) {
    WriteWholeFile(proc_.file("net/dev"),
                   "Inter-|   Receive                                                |  Transmit\n"
                   " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
                   "fifo colls carrier compressed\n"
                   "    lo: 500 5 0 0 0 0 0 0 500 5 0 0 0 0 0 0\n"
                   "  eth0: 9000 90 0 " +
                       std::to_string(rx_dropped) + " 0 0 0 0 8000 80 " + std::to_string(tx_errors) +
                       " 0 0 0 0 0\n");
  }

  orvex::HostReaderPtr Reader() {
    return std::make_unique<LinuxHostReader>(proc_.path(), [this](const std::string& mount) {
      const auto found = space_.find(mount);
      return found == space_.end() ? std::nullopt : std::optional(found->second);
    });
  }

  static std::optional<SystemEventManager::Event> Condition(const std::string& id) {
    for (const auto& c : SystemEventManager::Instance().Active(SystemEventManager::Severity::kUnspecified)) {
      if (c.condition_id == id) return c;
    }
    return std::nullopt;
  }

  orvex::testing::CapturingLogSink log_;
  orvex::testing::TempFolder proc_;
  std::map<std::string, LinuxHostReader::Space> space_;
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::time_point{} + 1000h;
};

TEST_F(HostHealthTest, SamplerReadsTheFixture) {
  SystemInfoSampler sampler(Reader());
  SetCpu(300, 100);
  SetMemory(1000, 80);
  audio_worker::GetSystemInfoStreamResponse info;
  sampler.Sample(&info);
  EXPECT_DOUBLE_EQ(info.cpu().usage_percent(), 75.0);
  EXPECT_DOUBLE_EQ(info.memory().used_percent(), 92.0);
  EXPECT_EQ(info.memory().total_bytes(), 1024000u);
  ASSERT_EQ(info.disks_size(), 2) << "pseudo, memory and image file systems are left out";
  EXPECT_EQ(info.disks(0).mount_point(), "/");
  EXPECT_EQ(info.disks(0).filesystem_type(), "ext4");
  EXPECT_NEAR(info.disks(0).used_percent(), 94.74, 0.01);
  EXPECT_EQ(info.disks(0).used_bytes(), 900u);
  EXPECT_EQ(info.disks(1).mount_point(), "/media/Audio Files");
  ASSERT_EQ(info.network_interfaces_size(), 1) << "the loopback is left out";
  EXPECT_EQ(info.network_interfaces(0).interface_name(), "eth0");
  EXPECT_EQ(info.network_interfaces(0).rx_bytes(), 9000u);
  EXPECT_EQ(info.network_interfaces(0).tx_packets(), 80u);

  // No ticks passed since: 0 %; unreadable files: zeros, no failure.
  sampler.Sample(&info);
  EXPECT_EQ(info.cpu().usage_percent(), 0);
  std::filesystem::remove_all(proc_.path());
  sampler.Sample(&info);
  EXPECT_EQ(info.memory().used_percent(), 0);
  EXPECT_EQ(info.disks_size(), 0);
  EXPECT_EQ(info.network_interfaces_size(), 0);
}

TEST_F(HostHealthTest, TheFileSystemsOfTheWatchedFoldersAreReportedWhateverTheirType) {
  WriteWholeFile(proc_.file("mounts"), "/dev/sda1 / ext4 rw 0 0\n"
                                       "tmpfs /srv/orvex tmpfs rw 0 0\n"
                                       "tmpfs /srv/orvex-other tmpfs rw 0 0\n"
                                       "tmpfs /run tmpfs rw 0 0\n");
  space_["/"] = {1000, 500, 500};
  space_["/srv/orvex"] = {2048, 0, 0};  // a full data folder on a tmpfs
  space_["/srv/orvex-other"] = {1000, 0, 0};
  space_["/run"] = {1000, 0, 0};
  SystemInfoSampler sampler(std::make_unique<LinuxHostReader>(
      proc_.path(),
      [this](const std::string& mount) {
        const auto found = space_.find(mount);
        return found == space_.end() ? std::nullopt : std::optional(found->second);
      },
      [] { return std::vector<std::string>{"/srv/orvex/", "/srv/orvex/recordings", "/srv/orvex/audio-files"}; }));
  audio_worker::GetSystemInfoStreamResponse info;
  sampler.Sample(&info);
  ASSERT_EQ(info.disks_size(), 2) << "only the tmpfs that holds the watched folders joins";
  EXPECT_EQ(info.disks(0).mount_point(), "/");
  EXPECT_EQ(info.disks(1).mount_point(), "/srv/orvex");
  EXPECT_EQ(info.disks(1).filesystem_type(), "tmpfs");
  EXPECT_DOUBLE_EQ(info.disks(1).used_percent(), 100.0);

  SystemHealthMonitor::Sources sources;
  sources.system_info = [&sampler](audio_worker::GetSystemInfoStreamResponse* sample) { sampler.Sample(sample); };
  SystemHealthMonitor monitor(std::move(sources), {[this] { return steady_; }, {}});
  monitor.Tick();
  ASSERT_TRUE(Condition("host/disk//srv/orvex"));
  EXPECT_EQ(Condition("host/disk//srv/orvex")->severity, SystemEventManager::Severity::kAlarm);
  EXPECT_EQ(Condition("host/disk//srv/orvex")->title, "Disk /srv/orvex is nearly full");
}

TEST_F(HostHealthTest, MonitorJudgesTheFixtureHost) {
  auto sampler = std::make_shared<SystemInfoSampler>(Reader());
  SystemHealthMonitor::Sources sources;
  sources.system_info = [sampler](audio_worker::GetSystemInfoStreamResponse* info) { sampler->Sample(info); };
  SystemHealthMonitor monitor(std::move(sources), {[this] { return steady_; }, {}});

  // CPU 95 % and memory 91 % in every 5-second interval.
  std::uint64_t busy = 0, idle = 0;
  auto host_pass = [&] {
    busy += 95;
    idle += 5;
    SetCpu(busy, idle);
    monitor.Tick();
    steady_ += 5s;
  };
  SetMemory(1000, 90);
  for (int i = 0; i < 6; ++i) host_pass();  // 0 .. 25 s
  EXPECT_FALSE(Condition("host/cpu"));
  EXPECT_FALSE(Condition("host/memory"));
  EXPECT_EQ(Condition("host/disk//")->severity, SystemEventManager::Severity::kWarning);
  EXPECT_EQ(Condition("host/disk//")->detail, "95% used");
  EXPECT_FALSE(Condition("host/disk//media/Audio Files"));
  host_pass();  // 30 s
  ASSERT_TRUE(Condition("host/cpu"));
  EXPECT_EQ(Condition("host/cpu")->detail, "95% in use");
  EXPECT_EQ(Condition("host/memory")->detail, "91% in use");

  space_["/"] = {1000, 10, 10};  // 99 %
  SetNic(3, 0);
  host_pass();
  EXPECT_EQ(Condition("host/disk//")->severity, SystemEventManager::Severity::kAlarm);
  ASSERT_TRUE(Condition("host/nic/eth0"));
  EXPECT_EQ(Condition("host/nic/eth0")->detail, "3 dropped, 0 errors in the last 1 min");

  SetMemory(1000, 500);
  space_["/"] = {1000, 500, 500};
  for (int i = 0; i < 61; ++i) host_pass();  // five minutes on
  EXPECT_FALSE(Condition("host/memory"));
  EXPECT_FALSE(Condition("host/disk//"));
  EXPECT_FALSE(Condition("host/nic/eth0"));
  EXPECT_TRUE(Condition("host/cpu"));
}

TEST_F(HostHealthTest, ThisMachine) {
  SystemInfoSampler sampler;
  audio_worker::GetSystemInfoStreamResponse info;
  sampler.Sample(&info);
  EXPECT_GE(info.cpu().usage_percent(), 0);
  EXPECT_LE(info.cpu().usage_percent(), 100);
  EXPECT_GT(info.cpu().logical_core_count(), 0u);
  EXPECT_GT(info.memory().total_bytes(), 0u);
  EXPECT_GT(info.memory().used_percent(), 0);
  EXPECT_LT(info.memory().used_percent(), 100);
  ASSERT_GT(info.disks_size(), 0);
  for (const auto& disk : info.disks()) {
    EXPECT_GT(disk.total_bytes(), 0u) << disk.mount_point();
    EXPECT_GE(disk.used_percent(), 0) << disk.mount_point();
    EXPECT_LE(disk.used_percent(), 100) << disk.mount_point();
    EXPECT_TRUE(LinuxHostReader::HoldsData(disk.filesystem_type())) << disk.filesystem_type();
  }

  SystemHealthMonitor::Sources sources;
  sources.system_info = [&sampler](audio_worker::GetSystemInfoStreamResponse* out) { sampler.Sample(out); };
  SystemHealthMonitor monitor(std::move(sources));
  monitor.Tick();
  // Whatever this host's state, only host conditions come of it, one per disk at most.
  for (const auto& c : SystemEventManager::Instance().Active(SystemEventManager::Severity::kUnspecified)) {
    EXPECT_EQ(c.condition_id.rfind("host/", 0), 0u) << c.condition_id;
  }
}

}  // namespace
