// The gPTP port against an independent 802.1AS implementation: linuxptp's
// ptp4l with the gPTP profile (layer 2, peer delay, transport specific 1,
// path trace and Follow_Up information) and software time stamps, on a veth
// pair between two network namespaces that the test creates. Both namespaces
// share the host's clocks: ptp4l's time is CLOCK_REALTIME, and ptp4l runs
// free (free_running) so that it never steers the host's clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "net/RawEthernetSocket.h"
#include "support/ChildProcess.h"
#include "support/NetworkNamespace.h"
#include "timing/GptpMessage.h"
#include "timing/GptpRawSocket.h"
#include "timing/GptpWorker.h"

namespace gptp_linuxptp_test {

using namespace std::chrono_literals;

// The 802.1AS settings of linuxptp's gPTP.cfg, with a faster peer delay so
// that the test takes seconds, and a peer-delay threshold for software time
// stamps on a busy host instead of 800 ns. The role adds the rest: as
// grandmaster Announce 4 times a second; as slave the receipt timeout fits the
// port's Announce once a second.
std::string GptpConfig(const std::string& role, const std::string& uds) {
  return "[global]\n"
         "gmCapable 1\n"
         "priority2 248\n"
         "logSyncInterval -3\n"
         // Tolerates a Sync delayed by a busy host (8 x 125 ms).
         "syncReceiptTimeout 8\n"
         "logMinPdelayReqInterval -2\n"
         "neighborPropDelayThresh 10000000\n"
         "min_neighbor_prop_delay -20000000\n"
         "assume_two_step 1\n"
         "path_trace_enabled 1\n"
         "follow_up_info 1\n"
         "transportSpecific 0x1\n"
         "ptp_dst_mac 01:80:C2:00:00:0E\n"
         "network_transport L2\n"
         "delay_mechanism P2P\n"
         "time_stamping software\n"
         "free_running 1\n"
         "uds_address " + uds + "\n" + role;
}

// The bound on the error of gPTP time against the grandmaster's clock: both
// ends stamp in software, the port's send times in user space.
constexpr std::int64_t kErrorBoundNs = 2'000'000;

std::int64_t GptpRealtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// ptp4l writes clock identities as 001122.fffe.334455.
std::string Ptp4lIdentity(const orvex::gptp::ClockIdentity& id) {
  char text[32];
  std::snprintf(text, sizeof text, "%02x%02x%02x.%02x%02x.%02x%02x%02x", id[0], id[1], id[2], id[3], id[4], id[5],
                id[6], id[7]);
  return text;
}

// What ptp4l's management interface says of the time it follows.
struct Ptp4lTimeStatus {
  bool answered = false;
  bool gm_present = false;
  std::string gm_identity;
  std::int64_t master_offset = 0;
};

Ptp4lTimeStatus QueryPtp4l(const std::string& uds) {
  Ptp4lTimeStatus status;
  for (const char* transport : {"1", "0"}) {
    const std::string command =
        "pmc -u -b 0 -t " + std::string(transport) + " -s " + uds + " 'GET TIME_STATUS_NP' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return status;
    std::string out;
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) out += chunk;
    pclose(pipe);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(master_offset\s+(-?\d+))"))) continue;
    status.answered = true;
    status.master_offset = std::stoll(m[1].str());
    status.gm_present = std::regex_search(out, std::regex(R"(gmPresent\s+true)"));
    if (std::regex_search(out, m, std::regex(R"(gmIdentity\s+([0-9a-f.]+))"))) status.gm_identity = m[1].str();
    return status;
  }
  return status;
}

class GptpLinuxptp : public ::testing::Test {
 protected:
  using GptpWorker = orvex::GptpWorker;

  void SetUp() override {
    if (!net_.Available()) GTEST_SKIP() << net_.WhyNot();
    if (std::system("command -v ptp4l >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs linuxptp's ptp4l";
    std::string reason;
    net_.EnterA();
    const bool raw = orvex::RawEthernetSocket::Supported(&reason);
    orvex::RawEthernetSocket::Mac mac{};
    const bool found = orvex::RawEthernetSocket::LookupMac(NetworkNamespacePair::kLinkA, mac);
    net_.Leave();
    if (!raw) GTEST_SKIP() << reason;
    ASSERT_TRUE(found);
    ptp4l_clock_ = orvex::gptp::ClockIdentityFromMac(mac);
    net_.EnterB();
    ASSERT_TRUE(orvex::RawEthernetSocket::LookupMac(NetworkNamespacePair::kLinkB, mac));
    net_.Leave();
    port_clock_ = orvex::gptp::ClockIdentityFromMac(mac);
  }
  void TearDown() override {
    if (worker_) worker_->Stop();
    for (const std::string& path : files_) std::remove(path.c_str());
  }

  // ptp4l in namespace a, on the a end of the pair.
  void StartPtp4l(const std::string& role) {
    const std::string base = ::testing::TempDir() + "orvex-gptp-" + std::to_string(getpid());
    const std::string config = base + ".cfg";
    files_ = {config, base + ".uds"};
    std::ofstream(config) << GptpConfig(role, base + ".uds");
    net_.EnterA();
    ptp4l_ = std::make_unique<orvex::testing::ChildProcess>(
        "/usr/sbin/ptp4l", std::vector<std::string>{"-i", NetworkNamespacePair::kLinkA, "-f", config, "-m", "-q"});
    net_.Leave();
    ASSERT_TRUE(ptp4l_->started());
  }
  // The port in namespace b; its thread and socket stay there.
  void StartPort(std::uint8_t priority1, GptpWorker::Clocks clocks) {
    worker_ = std::make_unique<orvex::GptpWorker>(
        [] { return std::make_unique<orvex::GptpRawSocket>(); }, std::move(clocks));
    orvex::GptpConfig config;
    config.interface_name = NetworkNamespacePair::kLinkB;
    config.priority1 = priority1;
    std::string error;
    net_.EnterB();
    const bool started = worker_->Start(config, error);
    net_.Leave();
    ASSERT_TRUE(started) << error;
  }
  // Reads ptp4l's output until the condition holds on the port or the time is up.
  bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= end) return condition();
      ptp4l_->ReadFor(20ms);
    }
    return true;
  }

  NetworkNamespacePair net_;
  orvex::gptp::ClockIdentity ptp4l_clock_{};
  orvex::gptp::ClockIdentity port_clock_{};
  std::unique_ptr<orvex::testing::ChildProcess> ptp4l_;
  std::unique_ptr<orvex::GptpWorker> worker_;
  std::vector<std::string> files_;
};

TEST_F(GptpLinuxptp, FollowsPtp4lGrandmasterAsCapable) {
  StartPtp4l("priority1 100\nlogAnnounceInterval -2\nannounceReceiptTimeout 2\n");
  StartPort(255, {});
  const std::string gm = orvex::gptp::FormatIdentity(ptp4l_clock_);
  const bool locked = WaitFor(
      [&] {
        const orvex::GptpSnapshot s = worker_->Snapshot();
        return s.synced && s.as_capable && s.grandmaster_identity == gm;
      },
      60s);
  const orvex::GptpSnapshot s = worker_->Snapshot();
  ASSERT_TRUE(locked) << "synced " << s.synced << ", as capable " << s.as_capable << ", grandmaster '"
                      << s.grandmaster_identity << "', detail '" << s.detail << "', link delay "
                      << s.neighbor_prop_delay_ns << " ns; ptp4l said:\n"
                      << ptp4l_->out() << ptp4l_->err();
  EXPECT_FALSE(s.grandmaster);
  EXPECT_EQ(s.detail, "synced");
  EXPECT_EQ(s.timestamping, "user space");
  EXPECT_GT(s.neighbor_prop_delay_ns, 0);
  EXPECT_LE(s.neighbor_prop_delay_ns, GptpWorker::kAsCapableSoftwareNs);

  // gPTP time is the grandmaster's CLOCK_REALTIME; judge by the median of a
  // few readings, as single ones scatter with the host's scheduling.
  std::vector<std::int64_t> errors;
  for (int i = 0; i < 15; ++i) {
    ptp4l_->ReadFor(20ms);
    std::int64_t gptp_ns = 0;
    if (!worker_->Now(gptp_ns)) continue;
    errors.push_back(std::llabs(gptp_ns - GptpRealtimeNs()));
  }
  ASSERT_FALSE(errors.empty()) << "the lock was lost";
  std::sort(errors.begin(), errors.end());
  std::cout << "[ measured ] gPTP following ptp4l: median error " << errors[errors.size() / 2] << " ns, max "
            << errors.back() << " ns, link delay " << s.neighbor_prop_delay_ns << " ns\n";
  EXPECT_LT(errors[errors.size() / 2], kErrorBoundNs);
  EXPECT_TRUE(ptp4l_->out().find("assuming the grand master role") != std::string::npos) << ptp4l_->out();
}

TEST_F(GptpLinuxptp, Ptp4lFollowsThePortAsGrandmaster) {
  StartPtp4l("slaveOnly 1\nlogAnnounceInterval 0\nannounceReceiptTimeout 3\n");
  // As grandmaster the port's gPTP time is the engine's PTP time. It announces
  // the PTP timescale with a UTC offset of 37 s, so ptp4l on CLOCK_REALTIME
  // takes its times as TAI: here the PTP clock is the system clock plus those
  // 37 s, and ptp4l's offsets are the port's own error.
  StartPort(100, GptpWorker::Clocks{{}, {}, [] { return GptpRealtimeNs() + 37'000'000'000; }});
  const std::string ours = Ptp4lIdentity(port_clock_);
  // ptp4l runs free, so it never reports itself locked; it follows once it
  // has chosen the port's clock and measures its offset from it.
  std::vector<std::int64_t> offsets;
  const bool followed = WaitFor(
      [&] {
        if (ptp4l_->out().find("selected best master clock " + ours) == std::string::npos) return false;
        const Ptp4lTimeStatus status = QueryPtp4l(files_[1]);
        if (status.answered && status.gm_present && status.gm_identity == ours && status.master_offset != 0) {
          offsets.push_back(std::llabs(status.master_offset));
        }
        // A peer delay measured while the host was busy (user space time
        // stamps) weighs on the filtered link delay for a few exchanges.
        return offsets.size() >= 12 && worker_->Snapshot().as_capable;
      },
      60s);
  const orvex::GptpSnapshot s = worker_->Snapshot();
  ASSERT_TRUE(followed) << "port: grandmaster " << s.grandmaster << ", detail '" << s.detail << "', as capable "
                        << s.as_capable << ", link delay " << s.neighbor_prop_delay_ns << " ns; " << offsets.size()
                        << " offsets; ptp4l said:\n" << ptp4l_->out() << ptp4l_->err();
  EXPECT_TRUE(s.grandmaster);
  EXPECT_TRUE(s.synced);
  EXPECT_EQ(s.grandmaster_identity, orvex::gptp::FormatIdentity(port_clock_));
  EXPECT_TRUE(s.as_capable) << "ptp4l answers the port's Pdelay_Req too; link delay " << s.neighbor_prop_delay_ns;
  std::sort(offsets.begin(), offsets.end());
  std::cout << "[ measured ] ptp4l following the gPTP port: " << offsets.size() << " offsets, median "
            << offsets[offsets.size() / 2] << " ns, max " << offsets.back() << " ns\n";
  EXPECT_LT(offsets[offsets.size() / 2], kErrorBoundNs);
  EXPECT_NE(ptp4l_->out().find("LISTENING to UNCALIBRATED on RS_SLAVE"), std::string::npos);
}

}  // namespace gptp_linuxptp_test
