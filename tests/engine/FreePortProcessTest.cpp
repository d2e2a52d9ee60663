// The test support's port allocator (support/FreePort.h, support/free_ports.py)
// across processes: programs leasing at once, in C++ and Python, never get the
// same port; a port another program holds for UDP, on any address, is never
// handed out; a killed program's ports come back; and the browser panel's
// process cases pass while another program holds most UDP ports of the range.

#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/LoopbackOnlyNamespace.h"
#include "support/ShellCommand.h"

using namespace std::chrono_literals;
using orvex::testing::ChildProcess;
using orvex::testing::FreePort;
namespace detail = orvex::testing::free_port_detail;

namespace {

std::string Self() {
  char self[4096] = {};
  return ::readlink("/proc/self/exe", self, sizeof self - 1) > 0 ? self : "";
}

// A program of its own that leases ports: the C++ allocator (this program,
// running the case below) or the Python one, in a namespace when one is named.
std::unique_ptr<ChildProcess> Leaser(bool python, int count, const std::string& network_namespace = "") {
  std::vector<std::string> args;
  if (!network_namespace.empty()) args = {"netns", "exec", network_namespace};
  if (python) {
    args.insert(args.end(), {"/usr/bin/python3", std::string(ORVEX_TESTS_DIR) + "/engine/port_lease_client.py", "lease",
                             std::to_string(count)});
  } else {
    args.insert(args.end(), {Self(), "--gtest_filter=FreePortTest.DISABLED_Leaser", "--gtest_also_run_disabled_tests"});
  }
  const std::string program = network_namespace.empty() ? args.front() : "/usr/sbin/ip";
  if (network_namespace.empty()) args.erase(args.begin());
  return std::make_unique<ChildProcess>(
      program, program, args,
      std::vector<std::string>{"PYTHONPATH=" + std::string(ORVEX_TESTS_DIR) + "/support",
                               "ORVEX_TEST_LEASES=" + std::to_string(count)});
}

// The ports a leaser printed, once it has.
std::vector<int> Leased(ChildProcess& leaser) {
  if (!leaser.WaitForStdout(" end\n", 60s)) return {};
  std::istringstream line(leaser.out().substr(leaser.out().find("leased ") + 7));
  std::vector<int> ports;
  for (int port = 0; line >> port;) ports.push_back(port);
  return ports;
}

// Whether the port's lease file is locked by some process.
bool LeaseHeld(int port) {
  const int fd = detail::LockLeaseFile(port);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

bool InLeasedRanges(int port) {
  const int high = detail::EphemeralLow();
  return (port >= detail::kFirstLeasedPort && port < high) || (port >= detail::kSpareFirst && port < detail::kSpareEnd);
}

// Run as a program of its own by the cases below (never alone): leases
// ORVEX_TEST_LEASES ports, prints "leased P1 P2 ... end" and waits to be killed.
TEST(FreePortTest, DISABLED_Leaser) {
  const char* count = std::getenv("ORVEX_TEST_LEASES");
  ASSERT_NE(count, nullptr);
  std::string line = "leased";
  for (int i = 0; i < std::atoi(count); ++i) line += " " + std::to_string(FreePort());
  std::printf("%s end\n", line.c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(300s);
}

TEST(FreePortTest, ProgramsLeasingAtOnceInCppAndPythonNeverGetTheSamePort) {
  constexpr int kEach = 60;
  std::vector<std::unique_ptr<ChildProcess>> leasers;
  for (const bool python : {false, true, false, true}) leasers.push_back(Leaser(python, kEach));
  std::vector<int> all;
  for (int i = 0; i < kEach; ++i) all.push_back(FreePort(i % 2 == 0 ? SOCK_STREAM : SOCK_DGRAM));
  for (auto& leaser : leasers) {
    const std::vector<int> ports = Leased(*leaser);
    EXPECT_EQ(ports.size(), static_cast<std::size_t>(kEach)) << leaser->out() << leaser->err();
    all.insert(all.end(), ports.begin(), ports.end());
  }
  const std::set<int> distinct(all.begin(), all.end());
  EXPECT_EQ(distinct.size(), all.size()) << "a port was handed out twice";
  for (const int port : all)
    EXPECT_FALSE(distinct.contains(port + 1)) << port + 1 << ", held beside " << port << ", was handed out";
  for (const int port : all) {
    EXPECT_TRUE(InLeasedRanges(port)) << port << " lies outside the leased ranges (SIP media takes 10000-30001)";
    EXPECT_TRUE(LeaseHeld(port)) << port;
  }
}

TEST(FreePortTest, AKilledProgramsPortsComeBack) {
  for (const bool python : {false, true}) {
    SCOPED_TRACE(python ? "python" : "c++");
    auto leaser = Leaser(python, 5);
    const std::vector<int> ports = Leased(*leaser);
    ASSERT_EQ(ports.size(), 5u) << leaser->out() << leaser->err();
    for (const int port : ports) EXPECT_TRUE(LeaseHeld(port)) << port;
    leaser->Signal(SIGKILL);
    (void)leaser->Wait(10s);  // reaped: its descriptors are closed
    for (const int port : ports) EXPECT_FALSE(LeaseHeld(port)) << port << " is still leased after its holder died";
  }
}

// Another program holds most ports of the range in a network namespace of
// this case's own (loopback and a veth pair): for UDP on every IPv4 address, on IPv6 alone, on 127.0.0.1
// alone, or for TCP on 127.0.0.1; only the ports ending in 9 and 0 are free
// there, so a lease (a port and the one after it) can only start at a 9
// (or in the spare range below, which it leaves free).
class HeldRange : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!namespace_.Available()) GTEST_SKIP() << namespace_.WhyNot();
    // An interface besides loopback, as a host on a network has: the panel
    // offers a browser its media path only where one can exist.
    const std::string in = "ip -n " + namespace_.Name() + " ";
    ASSERT_EQ(orvex::testing::RunShellCommand(in + "link add orvd type veth peer name orve && " + in +
                                              "addr add 10.233.0.1/24 dev orvd && " + in + "link set orvd up && " +
                                              in + "link set orve up")
                  .code,
              0);
    holder_ = std::make_unique<ChildProcess>(
        "/usr/sbin/ip", "/usr/sbin/ip",
        std::vector<std::string>{"netns", "exec", namespace_.Name(), "/usr/bin/python3",
                                 std::string(ORVEX_TESTS_DIR) + "/engine/port_lease_client.py", "hold"},
        std::vector<std::string>{"PYTHONPATH=" + std::string(ORVEX_TESTS_DIR) + "/support"});
    ASSERT_TRUE(holder_->WaitForStdout("holding", 60s)) << holder_->out() << holder_->err();
  }

  orvex::testing::LoopbackOnlyNamespace namespace_{"ports"};
  std::unique_ptr<ChildProcess> holder_;
};

TEST_F(HeldRange, APortHeldByAnotherProgramForAnyProtocolOnAnyAddressIsNeverHandedOut) {
  for (const bool python : {false, true}) {
    SCOPED_TRACE(python ? "python" : "c++");
    auto leaser = Leaser(python, 12, namespace_.Name());
    const std::vector<int> ports = Leased(*leaser);
    ASSERT_EQ(ports.size(), 12u) << leaser->out() << leaser->err();
    // Where a parallel run holds every lease of the range that ends in 9,
    // the leases continue in the spare range, which the other program
    // leaves alone.
    for (const int port : ports) {
      const bool spare = port >= detail::kSpareFirst && port < detail::kSpareEnd;
      EXPECT_TRUE((port >= detail::kFirstLeasedPort && port % 10 == 9) || spare)
          << port << " is held by the other program";
    }
  }
}

TEST_F(HeldRange, ThePanelProcessCasesPass) {
  // The quick cases of the browser panel's process suite, each an engine
  // serving HTTPS and WebRTC on one leased port (not those that judge their
  // own deadlines, which a loaded host lengthens: this case is about ports).
  const std::string cases =
      "PanelHardeningProcessTest.AddressesFillingTheTableLockNoBrowserOut:"
      "PanelHardeningProcessTest.IdleConnectionsHoldNoThreadAndAreClosedWithoutAHead:"
      "PanelHardeningProcessTest.DeeplyNestedJsonIsRefusedAndTheSocketKept:"
      "PanelHardeningProcessTest.OutOfDescriptorsTheEngineRefusesConnectionsAndServesOn:"
      "PanelHardeningProcessTest.DeletingOrResettingAUserClosesTheirBoundPanel:"
      "PanelHardeningProcessTest.CrossSiteRequestsAreRefusedAndThePageCarriesItsSecurityHeaders:"
      "PanelHardeningProcessTest.GuessedSignInsLockOutTheGuessersAloneAndRaiseTheCondition:"
      "PanelProtocolProcessTest.BadFramesAreDroppedOrAnsweredAndTheLogStaysBounded:"
      "PanelProtocolProcessTest.MonitorTokenListensOnceAndIsSpent";
  ChildProcess suite("/usr/sbin/ip", "/usr/sbin/ip",
                     {"netns", "exec", namespace_.Name(), ORVEX_ENGINE_TESTS_PATH, "--gtest_filter=" + cases});
  const auto status = suite.Wait(240s);
  ASSERT_TRUE(status.has_value()) << "the suite did not end in time\n" << suite.out() << suite.err();
  EXPECT_EQ(*status, 0) << suite.out() << suite.err();
  EXPECT_EQ(suite.out().find("[  SKIPPED ]"), std::string::npos) << suite.out();
  EXPECT_NE(suite.out().find("[  PASSED  ] 9 tests"), std::string::npos) << suite.out();
}

}  // namespace
