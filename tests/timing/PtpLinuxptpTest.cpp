// The engine's PTP slave against an independent grandmaster: linuxptp's ptp4l
// with software time stamping, on a veth pair between two network namespaces
// that the test creates. Both namespaces share the host's clocks, so the slave's
// true error is its PTP time minus the master's clock (CLOCK_REALTIME).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "timing/PtpWorker.h"

namespace {

using namespace std::chrono_literals;

// Sync 16 per second and Announce 8 per second keep the test to a few seconds.
constexpr const char* kPtp4lConfig =
    "[global]\n"
    "domainNumber 0\n"
    "priority1 100\n"
    "twoStepFlag 1\n"
    "logSyncInterval -4\n"
    "logAnnounceInterval -3\n"
    "logMinDelayReqInterval -4\n"
    "announceReceiptTimeout 2\n"
    "masterOnly 1\n"
    "time_stamping software\n";

// The master's MAC makes its clock identity: 02:00:00 FF FE 00:00:01.
constexpr const char* kMasterMac = "02:00:00:00:00:01";
constexpr const char* kMasterIdentity = "02-00-00-FF-FE-00-00-01:0";
// The bound on the slave's error once it has settled. ptp4l stamps in the
// kernel, the slave takes its times in user space right after each receive and
// send, so single samples scatter by a few hundred microseconds on a busy host.
constexpr std::int64_t kErrorBoundNs = 2'000'000;

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool Have(const char* program) { return Run(std::string("command -v ") + program); }

std::int64_t RealtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Two namespaces joined by a veth pair: master side 192.0.2.1, slave 192.0.2.2.
class VethPair {
 public:
  VethPair() {
    const std::string id = std::to_string(getpid());
    master_ns_ = "orvex-ptpm-" + id;
    slave_ns_ = "orvex-ptps-" + id;
    master_if_ = "opm" + id;
    slave_if_ = "ops" + id;
    ok_ = Run("ip netns add " + master_ns_) && Run("ip netns add " + slave_ns_) &&
          Run("ip link add " + master_if_ + " type veth peer name " + slave_if_) &&
          Run("ip link set " + master_if_ + " netns " + master_ns_) &&
          Run("ip link set " + slave_if_ + " netns " + slave_ns_) &&
          Run(In(master_ns_, "ip link set dev " + master_if_ + " address " + kMasterMac)) &&
          Setup(master_ns_, master_if_, "192.0.2.1") && Setup(slave_ns_, slave_if_, "192.0.2.2");
  }
  ~VethPair() {
    Run("ip netns del " + master_ns_);
    Run("ip netns del " + slave_ns_);
  }
  bool ok() const { return ok_; }
  const std::string& master_ns() const { return master_ns_; }
  const std::string& slave_ns() const { return slave_ns_; }
  const std::string& master_if() const { return master_if_; }

 private:
  static std::string In(const std::string& ns, const std::string& command) {
    return "ip netns exec " + ns + " " + command;
  }
  static bool Setup(const std::string& ns, const std::string& dev, const std::string& address) {
    // No duplicate address detection, so IPv6 link-local addresses are usable
    // the moment the link is up.
    Run(In(ns, "sysctl -w net.ipv6.conf." + dev + ".accept_dad=0"));
    return Run(In(ns, "ip link set lo up")) && Run(In(ns, "ip addr add " + address + "/24 dev " + dev)) &&
           Run(In(ns, "ip link set " + dev + " up")) && Run(In(ns, "ip route add 224.0.0.0/4 dev " + dev));
  }

  std::string master_ns_, slave_ns_, master_if_, slave_if_;
  bool ok_ = false;
};

class Ptp4lMaster {
 public:
  Ptp4lMaster(const VethPair& net, const std::string& config_path, const std::string& log_path, bool ipv6) {
    pid_ = fork();
    if (pid_ == 0) {
      const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      execlp("ip", "ip", "netns", "exec", net.master_ns().c_str(), "ptp4l", "-i", net.master_if().c_str(),
             ipv6 ? "-6" : "-4",
             "-S", "-m", "-f", config_path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Ptp4lMaster() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

void LockToPtp4l(bool ipv6) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces and bind ports 319/320";
  if (!Have("ip") || !Have("ptp4l")) GTEST_SKIP() << "needs iproute2 and linuxptp's ptp4l";
  VethPair net;
  if (!net.ok()) GTEST_SKIP() << "network namespaces or veth pairs cannot be created here";

  const std::string dir = ::testing::TempDir();
  const std::string config_path = dir + "orvex-ptp4l-" + std::to_string(getpid()) + ".cfg";
  const std::string log_path = dir + "orvex-ptp4l-" + std::to_string(getpid()) + ".log";
  std::ofstream(config_path) << kPtp4lConfig;
  Ptp4lMaster master(net, config_path, log_path, ipv6);

  // Threads inherit the network namespace of the thread that creates them, so
  // the slave started from this thread lives wholly in the slave namespace.
  std::int64_t max_error = 0;
  std::vector<std::int64_t> reported;
  std::string failure;
  bool entered = true;
  std::thread slave_side([&] {
    const int ns = open(("/var/run/netns/" + net.slave_ns()).c_str(), O_RDONLY | O_CLOEXEC);
    entered = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) close(ns);
    if (!entered) return;
    PtpWorker worker;
    worker.Start("192.0.2.2", 0, 50, false, 1, 50051, ipv6);

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(PtpWorker::GetIsSynced() && PtpWorker::GetPtpMaster() == kMasterIdentity) &&
           std::chrono::steady_clock::now() < deadline) {
      // The clock starts decades from the master's; the lock is never shown
      // beside the measurement that stepped it.
      if (PtpWorker::GetIsSynced()) {
        const std::int64_t offset = PtpWorker::GetOffsetNanoseconds();
        if (offset <= -orvex::PtpServo::kStepThresholdNs || offset >= orvex::PtpServo::kStepThresholdNs) {
          failure = "synced beside an offset of " + std::to_string(offset) + " ns";
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    if (!failure.empty()) return;
    if (!PtpWorker::GetIsSynced() || PtpWorker::GetPtpMaster() != kMasterIdentity) {
      failure = "no lock within 10 s; master '" + PtpWorker::GetPtpMaster() + "', diagnostics '" +
                PtpWorker::GetDiagnostics().detail + "'";
      return;
    }
    std::this_thread::sleep_for(1000ms);  // the servo settles after the first step
    for (int i = 0; i < 25; ++i) {
      const std::int64_t error = PtpWorker::GetPtpTime().totalNanoseconds() - RealtimeNs();
      max_error = std::max(max_error, std::abs(error));
      reported.push_back(std::abs(PtpWorker::GetOffsetNanoseconds()));
      if (!PtpWorker::GetIsSynced()) failure = "lost the lock while measuring";
      std::this_thread::sleep_for(20ms);
    }
    worker.Stop();
  });
  slave_side.join();
  if (!entered) GTEST_SKIP() << "a thread cannot enter the test's network namespace here";

  ASSERT_TRUE(master.running()) << "ptp4l exited; see " << log_path;
  ASSERT_TRUE(failure.empty()) << failure << "; ptp4l log in " << log_path;
  // Single measured offsets scatter with the host's scheduling; the servo
  // filters them, so the reported offsets are judged by their median.
  ASSERT_FALSE(reported.empty());
  std::sort(reported.begin(), reported.end());
  const std::int64_t median_reported = reported[reported.size() / 2];
  std::cout << "[ measured ] " << (ipv6 ? "UDP/IPv6" : "UDP/IPv4")
            << ": slave error against the ptp4l master: max " << max_error << " ns; reported offset median "
            << median_reported << " ns, max " << reported.back() << " ns\n";
  EXPECT_LT(max_error, kErrorBoundNs);
  EXPECT_LT(median_reported, kErrorBoundNs / 2);
  std::remove(config_path.c_str());
  std::remove(log_path.c_str());
}

TEST(PtpLinuxptp, LocksToPtp4lGrandmasterOverIpv4AndStaysWithinBound) { LockToPtp4l(false); }

TEST(PtpLinuxptp, LocksToPtp4lGrandmasterOverIpv6AndStaysWithinBound) { LockToPtp4l(true); }

}  // namespace
