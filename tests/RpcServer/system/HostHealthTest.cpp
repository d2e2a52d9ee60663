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

// Writes procfs-style text into a temporary folder, answers file system and link queries from two
// maps, and checks what the host checks make of them. A reader built over both feeds a sampler,
// which fills one message per call; a monitor, where a test has one, pulls that message on each
// tick and leaves its verdicts in the process-wide event manager, which is reset around each test.
// CPU shares and network rates are differences between two samples, and the sampler takes its
// first reading when it is constructed. So the starting counters must be written before the
// sampler is built and the changed ones after it.
class HostHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SystemEventManager::Instance().ResetForTesting();
    std::filesystem::create_directories(proc_.path() / "net");
    // The doubled backslash puts a literal \040 in the file, the octal escape with which procfs
    // spells a space inside a mount point. The reader must decode it before asking for the space,
    // since the map's key is "/media/Audio Files".
    WriteWholeFile(proc_.file("mounts"),
                   "sysfs /sys sysfs rw 0 0\n"
                   "proc /proc proc rw 0 0\n"
                   "/dev/sda1 / ext4 rw,relatime 0 0\n"
                   "tmpfs /run tmpfs rw 0 0\n"
                   "/dev/loop0 /snap/core squashfs ro 0 0\n"
                   "/dev/sdb1 /media/Audio\\040Files xfs rw 0 0\n"
                   "nas:/export /mnt/nas nfs4 rw 0 0\n"
                   "//nas/share /mnt/share cifs rw 0 0\n"
                   "me@far:/ /mnt/far fuse.sshfs rw 0 0\n");
    // The numbers are total, free and available. Used is total minus free, 1000 - 100 = 900, and
    // the share is taken of used plus available, 900 + 50 = 950, so space that is free but not
    // available counts as neither.
    space_["/"] = {1000, 100, 50};                   // used 900 of 950 usable: 94.7 %
    space_["/media/Audio Files"] = {1000, 900, 900};  // 10 %
    // Completely full, so a remote mount that slipped through the type filter would show up at 100
    // %.
    for (const char* remote : {"/mnt/nas", "/mnt/share", "/mnt/far"}) space_[remote] = {1000, 0, 0};
    // These quiet figures are the baseline of a sampler constructed right after SetUp: no CPU
    // ticks, half the memory in use, no drops or errors.
    SetCpu(0, 0);
    SetMemory(1000, 500);
    SetNic(0, 0);
  }
  void TearDown() override { SystemEventManager::Instance().ResetForTesting(); }

  // Cumulative ticks: user busy, idle.
  void SetCpu(std::uint64_t busy, std::uint64_t idle) {
    // Busy goes into the first column and idle into the fourth; the others stay zero, so the share
    // is busy / (busy + idle) of the growth between samples. The counters are cumulative: a test
    // must pass running totals, not the ticks of one interval.
    WriteWholeFile(proc_.file("stat"), "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
                                           " 0 0 0 0 0 0\ncpu0 1 0 0 1 0 0 0 0 0 0\nintr 5\n");
  }
  void SetMemory(std::uint64_t total_kb, std::uint64_t available_kb) {
    // MemFree is kept at 1 kB, far from MemAvailable, so a used figure computed from the wrong
    // line would not match the expected percentages.
    WriteWholeFile(proc_.file("meminfo"), "MemTotal:       " + std::to_string(total_kb) +
                                              " kB\nMemFree:          1 kB\nMemAvailable:   " +
                                              std::to_string(available_kb) + " kB\n");
  }
  void SetNic(std::uint64_t rx_dropped, std::uint64_t tx_errors) {
    // Each interface has eight receive columns followed by eight transmit columns. The drops land
    // in the fourth receive column and the errors in the third transmit column; both are running
    // totals, like the CPU ticks.
    WriteWholeFile(proc_.file("net/dev"),
                   "Inter-|   Receive                                                |  Transmit\n"
                   " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
                   "fifo colls carrier compressed\n"
                   "    lo: 500 5 0 0 0 0 0 0 500 5 0 0 0 0 0 0\n"
                   "  eth0: 9000 90 0 " +
                       std::to_string(rx_dropped) + " 0 0 0 0 8000 80 " + std::to_string(tx_errors) +
                       " 0 0 0 0 0\n");
  }

  // Both lookups capture the fixture and search its maps at each call, so a test can change space_
  // between two samples and the same reader sees it. A mount without an entry has no answer, while
  // an interface without one gets a default Link. No folders are watched here, so the file system
  // type alone decides whether a mount is a candidate.
  orvex::HostReaderPtr Reader() {
    return std::make_unique<LinuxHostReader>(
        proc_.path(),
        [this](const std::string& mount) {
          const auto found = space_.find(mount);
          return found == space_.end() ? std::nullopt : std::optional(found->second);
        },
        LinuxHostReader::WatchedFolders{},
        [this](const std::string& name) {
          const auto found = links_.find(name);
          return found == links_.end() ? LinuxHostReader::Link{} : found->second;
        });
  }

  // Gives a copy of the active condition with exactly this id, or nothing. The unspecified
  // severity does not narrow the search: the tests find both warnings and alarms through it.
  static std::optional<SystemEventManager::Event> Condition(const std::string& id) {
    for (const auto& c : SystemEventManager::Instance().Active(SystemEventManager::Severity::kUnspecified)) {
      if (c.condition_id == id) return c;
    }
    return std::nullopt;
  }

  orvex::testing::CapturingLogSink log_;
  orvex::testing::TempFolder proc_;
  std::map<std::string, LinuxHostReader::Space> space_;
  std::map<std::string, LinuxHostReader::Link> links_;
  // The monitor's clock, moved by the tests alone, so minutes pass without waiting. It starts far
  // from the clock's zero, which leaves room to subtract a time window.
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::time_point{} + 1000h;
};

TEST_F(HostHealthTest, SamplerReadsTheFixture) {
  SystemInfoSampler sampler(Reader());
  // Written after the sampler took its baseline of 0 and 0: 300 busy ticks out of 400 new ones
  // give 75 %. Written before the construction, they would be part of the baseline and the share
  // would be 0.
  SetCpu(300, 100);
  SetMemory(1000, 80);
  audio_worker::GetSystemInfoStreamResponse info;
  sampler.Sample(&info);
  EXPECT_DOUBLE_EQ(info.cpu().usage_percent(), 75.0);
  // 1000 kB total less 80 kB available is 920 kB used, 92 %; the total is reported in bytes, 1000
  // * 1024.
  EXPECT_DOUBLE_EQ(info.memory().used_percent(), 92.0);
  EXPECT_EQ(info.memory().total_bytes(), 1024000u);
  ASSERT_EQ(info.disks_size(), 2) << "pseudo, memory, image and other machines' file systems are left out";
  EXPECT_EQ(info.disks(0).mount_point(), "/");
  EXPECT_EQ(info.disks(0).filesystem_type(), "ext4");
  EXPECT_NEAR(info.disks(0).used_percent(), 94.74, 0.01);
  // Used bytes come from the free figure, 1000 - 100, although the percentage beside it is taken
  // of the 950 usable bytes.
  EXPECT_EQ(info.disks(0).used_bytes(), 900u);
  EXPECT_EQ(info.disks(1).mount_point(), "/media/Audio Files");
  ASSERT_EQ(info.network_interfaces_size(), 1) << "the loopback is left out";
  EXPECT_EQ(info.network_interfaces(0).interface_name(), "eth0");
  EXPECT_EQ(info.network_interfaces(0).rx_bytes(), 9000u);
  EXPECT_EQ(info.network_interfaces(0).tx_packets(), 80u);

  // No ticks passed since: 0 %; unreadable files: zeros, no failure.
  sampler.Sample(&info);
  EXPECT_EQ(info.cpu().usage_percent(), 0);
  // This takes the mount table away as well, so no disk can be listed even though space_ still has
  // its answers. The message is reused, so the zeros also show that a sample replaces what the
  // previous one left in it.
  std::filesystem::remove_all(proc_.path());
  sampler.Sample(&info);
  EXPECT_EQ(info.memory().used_percent(), 0);
  EXPECT_EQ(info.disks_size(), 0);
  EXPECT_EQ(info.network_interfaces_size(), 0);
}

// Each step writes the fixture's counters and moves the injected clock; the
// sample then gives the shares and rates of the interval since the last one.
TEST_F(HostHealthTest, SharesAndRatesAreThoseOfTheIntervalSinceTheLastSample) {
  struct Step {
    const char* what;
    std::vector<std::pair<int, int>> cpus;  // busy, idle ticks of each CPU
    std::uint64_t rx, tx;                   // eth1's byte counters
    std::chrono::milliseconds after;
    std::vector<double> per_core;
    // The message has no way to say "no rate": an empty value is expected as 0, the same as an
    // interface that moved no bytes.
    std::optional<double> rx_rate, tx_rate;  // nothing: no rate in that sample
  };
  const auto write = [this](const Step& step) {
    std::string stat = "cpu  0 0 0 0 0 0 0 0 0 0\n";
    for (std::size_t i = 0; i < step.cpus.size(); ++i)
      stat += "cpu" + std::to_string(i) + " " + std::to_string(step.cpus[i].first) + " 0 0 " +
              std::to_string(step.cpus[i].second) + " 0 0 0 0 0 0\n";
    // The summary CPU line stays at zero, as this test looks at the shares per CPU only. The btime
    // line is what the uptime check at the end of each step relies on.
    WriteWholeFile(proc_.file("stat"), stat + "intr 5\nbtime 1000\n");
    WriteWholeFile(proc_.file("net/dev"),
                   "Inter-|   Receive\n face |bytes\n"
                   "    lo: 500 5 0 0 0 0 0 0 500 5 0 0 0 0 0 0\n"
                   "  eth0: 9000 90 0 0 0 0 0 0 8000 80 0 0 0 0 0 0\n"
                   "  eth1: " + std::to_string(step.rx) + " 90 0 0 0 0 0 0 " + std::to_string(step.tx) +
                       " 80 0 0 0 0 0 0\n"
                   "  tap9: 9000 90 0 0 0 0 0 0 8000 80 0 0 0 0 0 0\n");
  };
  links_["lo"] = {0x1 | 0x8, 0};
  // The flags lack the lowest bit, which lo and eth1 have set. The second value is the line rate
  // that is reported as link_speed_bps.
  links_["eth0"] = {0x1002, 1'000'000'000};  // down
  links_["eth1"] = {0x1043, 10'000'000'000};
  // tap9: its state unreadable, so it counts as up, without a line rate.
  WriteWholeFile(proc_.file("loadavg"), "0.50 1.25 2.00 3/900 4242\n");
  WriteWholeFile(proc_.file("meminfo"),
                 "MemTotal: 1000 kB\nMemAvailable: 500 kB\nSwapTotal: 400 kB\nSwapFree: 100 kB\n");
  std::filesystem::create_directories(proc_.path() / "self");
  WriteWholeFile(proc_.file("self/status"), "Name:\tOrvexCoreEngine\nVmRSS:\t  2048 kB\nThreads:\t17\n");
  WriteWholeFile(proc_.file("cpuinfo"), "processor\t: 0\nmodel name\t:  Test CPU 9000 \t\n");

  // In the second step CPU 0 gains 50 busy of 100 ticks and CPU 1 100 of 100; eth1 receives 2000
  // bytes in 2 s, 1000 per second, and sends 500, 250 per second. In the fourth, CPU 0 gains 10 of
  // 20, CPU 1 only idle ticks and CPU 2 none, hence 50, 0, 0; 1000 bytes sent in 0.5 s give 2000
  // per second, while the fallen receive counter gives no rate. In the last, counters moved in
  // zero time, so there is nothing to divide by.
  const std::vector<Step> steps = {
      {"the baseline", {{0, 0}, {0, 0}}, 1000, 1000, 0ms, {}, {}, {}},
      {"two CPUs over two seconds", {{50, 50}, {100, 0}}, 3000, 1500, 2000ms, {50, 100}, 1000, 250},
      {"a CPU more: no shares per CPU", {{60, 60}, {110, 10}, {5, 5}}, 3000, 1500, 1000ms, {}, 0, 0},
      {"the receive counter went back", {{70, 70}, {110, 20}, {5, 5}}, 100, 2500, 500ms, {50, 0, 0}, {}, 2000},
      {"no time passed: no rates", {{70, 70}, {110, 20}, {5, 5}}, 200, 2600, 0ms, {0, 0, 0}, {}, {}},
  };
  auto now = steady_;
  write(steps[0]);
  // The construction reads the baseline that was just written. The clock refers to the local
  // variable, so advancing it below moves the sampler's time too.
  SystemInfoSampler sampler(Reader(), [&now] { return now; });
  // Starts at 1 because the construction used up the first step. One sampler runs through all the
  // steps, so each expectation depends on the step before it, and reordering them changes the
  // results.
  for (std::size_t s = 1; s < steps.size(); ++s) {
    const Step& step = steps[s];
    write(step);
    now += step.after;
    audio_worker::GetSystemInfoStreamResponse info;
    sampler.Sample(&info);
    SCOPED_TRACE(step.what);
    const auto& per_core = info.cpu().per_core_usage_percent();
    EXPECT_EQ(std::vector<double>(per_core.begin(), per_core.end()), step.per_core);
    ASSERT_EQ(info.network_interfaces_size(), 2) << "the loopback and eth0, which is down, are left out";
    // Interfaces keep the order of net/dev, so with lo and eth0 gone eth1 comes first and tap9
    // second.
    const auto& eth1 = info.network_interfaces(0);
    EXPECT_EQ(eth1.interface_name(), "eth1");
    EXPECT_EQ(eth1.link_speed_bps(), 10'000'000'000u);
    EXPECT_EQ(eth1.rx_bytes_per_second(), step.rx_rate.value_or(0));
    EXPECT_EQ(eth1.tx_bytes_per_second(), step.tx_rate.value_or(0));
    EXPECT_EQ(info.network_interfaces(1).interface_name(), "tap9");
    EXPECT_EQ(info.network_interfaces(1).link_speed_bps(), 0u);

    EXPECT_EQ(info.cpu().model_name(), "Test CPU 9000");
    EXPECT_EQ(info.cpu().load_average_1m(), 0.5);
    EXPECT_EQ(info.cpu().load_average_5m(), 1.25);
    EXPECT_EQ(info.cpu().load_average_15m(), 2.0);
    EXPECT_EQ(info.memory().swap_total_bytes(), 400u * 1024);
    EXPECT_EQ(info.memory().swap_used_bytes(), 300u * 1024);
    EXPECT_EQ(info.process().resident_memory_bytes(), 2048u * 1024);
    EXPECT_EQ(info.process().thread_count(), 17u);
    // The fixture sets no CPU time for the process, so only the range can be checked.
    EXPECT_GE(info.process().cpu_usage_percent(), 0);
    EXPECT_LE(info.process().cpu_usage_percent(), 100);
    EXPECT_GT(info.os().system_uptime_seconds(), 0u) << "boot at 1000 s after the epoch";
    EXPECT_TRUE(info.os().has_cloud_platform());
  }
}

TEST_F(HostHealthTest, TheFileSystemsOfTheWatchedFoldersAreReportedWhateverTheirType) {
  // /srv/orvex-other begins with the same characters as the watched folder but is a different
  // mount, so folders must be matched by whole path components. /run is a tmpfs that holds no
  // watched folder.
  WriteWholeFile(proc_.file("mounts"), "/dev/sda1 / ext4 rw 0 0\n"
                                       "tmpfs /srv/orvex tmpfs rw 0 0\n"
                                       "tmpfs /srv/orvex-other tmpfs rw 0 0\n"
                                       "tmpfs /run tmpfs rw 0 0\n");
  space_["/"] = {1000, 500, 500};
  space_["/srv/orvex"] = {2048, 0, 0};  // a full data folder on a tmpfs
  space_["/srv/orvex-other"] = {1000, 0, 0};
  space_["/run"] = {1000, 0, 0};
  // Three watched folders, one with a trailing slash, lie on the same mount, which must still be
  // listed once.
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
  // The id is "host/disk/" followed by the mount point, hence the double slash. One tick is
  // enough: a disk condition does not have to last before it is raised.
  ASSERT_TRUE(Condition("host/disk//srv/orvex"));
  EXPECT_EQ(Condition("host/disk//srv/orvex")->severity, SystemEventManager::Severity::kAlarm);
  EXPECT_EQ(Condition("host/disk//srv/orvex")->title, "Disk /srv/orvex is nearly full");
}

// "ip netns" binds /run/netns onto itself, a container binds a host folder
// in: the same disk under a second mount point is reported once.
TEST_F(HostHealthTest, ADiskBoundAtASecondMountPointIsReportedOnce) {
  WriteWholeFile(proc_.file("mounts"), "/dev/sda1 / ext4 rw 0 0\n"
                                       "/dev/sda1 /run/netns ext4 rw 0 0\n"
                                       "/dev/sdb1 /data xfs rw 0 0\n"
                                       "/dev/sda1 /data/shared ext4 rw 0 0\n");
  // The fourth number is equal for the three mounts of /dev/sda1 and different for /dev/sdb1.
  // Where mounts share a disk the first in the table is kept, so "/" stands for all three.
  space_["/"] = {1000, 100, 50, 1};
  space_["/run/netns"] = {1000, 100, 50, 1};
  space_["/data"] = {2000, 1000, 1000, 2};
  space_["/data/shared"] = {1000, 100, 50, 1};
  SystemInfoSampler sampler(Reader());
  audio_worker::GetSystemInfoStreamResponse info;
  sampler.Sample(&info);
  ASSERT_EQ(info.disks_size(), 2);
  EXPECT_EQ(info.disks(0).mount_point(), "/");
  EXPECT_EQ(info.disks(1).mount_point(), "/data");

  // One nearly full disk is one condition, not one per mount point.
  SystemHealthMonitor::Sources sources;
  sources.system_info = [&sampler](audio_worker::GetSystemInfoStreamResponse* sample) { sampler.Sample(sample); };
  SystemHealthMonitor monitor(std::move(sources), {[this] { return steady_; }, {}});
  monitor.Tick();
  EXPECT_TRUE(Condition("host/disk//"));
  EXPECT_FALSE(Condition("host/disk//run/netns"));
  EXPECT_FALSE(Condition("host/disk//data/shared"));
}

TEST_F(HostHealthTest, MonitorJudgesTheFixtureHost) {
  // Shared with the source's lambda, so the monitor's source keeps the sampler alive.
  auto sampler = std::make_shared<SystemInfoSampler>(Reader());
  SystemHealthMonitor::Sources sources;
  sources.system_info = [sampler](audio_worker::GetSystemInfoStreamResponse* info) { sampler->Sample(info); };
  SystemHealthMonitor monitor(std::move(sources), {[this] { return steady_; }, {}});

  // CPU 95 % and memory 91 % in every 5-second interval.
  std::uint64_t busy = 0, idle = 0;
  // The clock moves after the tick, so pass n is judged at 5 * (n - 1) seconds: six passes cover 0
  // to 25 s and the seventh falls on 30 s. Adding 95 busy and 5 idle ticks to the totals makes
  // every interval 95 % busy.
  auto host_pass = [&] {
    busy += 95;
    idle += 5;
    SetCpu(busy, idle);
    monitor.Tick();
    steady_ += 5s;
  };
  SetMemory(1000, 90);
  for (int i = 0; i < 6; ++i) host_pass();  // 0 .. 25 s
  // High CPU and memory use must last 30 s before it is reported, whereas the disk is judged on
  // the first pass. Its 94.74 % is below the alarm level and is rounded to 95 in the text.
  EXPECT_FALSE(Condition("host/cpu"));
  EXPECT_FALSE(Condition("host/memory"));
  EXPECT_EQ(Condition("host/disk//")->severity, SystemEventManager::Severity::kWarning);
  EXPECT_EQ(Condition("host/disk//")->detail, "95% used");
  EXPECT_FALSE(Condition("host/disk//media/Audio Files"));
  host_pass();  // 30 s
  ASSERT_TRUE(Condition("host/cpu"));
  EXPECT_EQ(Condition("host/cpu")->detail, "95% in use");
  EXPECT_EQ(Condition("host/memory")->detail, "91% in use");

  // 990 used of 1000 usable. The same condition rises from warning to alarm within a single pass.
  space_["/"] = {1000, 10, 10};  // 99 %
  // The counter goes from 0 to 3 and then stays there, so later passes see no new drops and these
  // three age out of the one-minute window.
  SetNic(3, 0);
  host_pass();
  EXPECT_EQ(Condition("host/disk//")->severity, SystemEventManager::Severity::kAlarm);
  ASSERT_TRUE(Condition("host/nic/eth0"));
  EXPECT_EQ(Condition("host/nic/eth0")->detail, "3 dropped, 0 errors in the last 1 min");

  SetMemory(1000, 500);
  space_["/"] = {1000, 500, 500};
  // These passes run from 40 s to 340 s, a span of 300 s. The CPU counters keep growing at 95 %,
  // so its condition must remain while the others clear one by one.
  for (int i = 0; i < 61; ++i) host_pass();  // five minutes on
  EXPECT_FALSE(Condition("host/memory"));
  EXPECT_FALSE(Condition("host/disk//"));
  EXPECT_FALSE(Condition("host/nic/eth0"));
  EXPECT_TRUE(Condition("host/cpu"));
}

// Uses the real procfs and clock, so it can check only ranges and presence. It needs a host with
// at least one mounted file system that counts as holding data.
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
    // Searching backwards from position 0 can match only at the very start, so this tests for the
    // prefix. SetUp emptied the event manager, so whatever is active here came after it.
    EXPECT_EQ(c.condition_id.rfind("host/", 0), 0u) << c.condition_id;
  }
}

}  // namespace
