// The engine's gPTP port as a client sees it through GetPtpStatus: reported
// unavailable with its reason when the AVB interface cannot be opened or
// none is set, and following linuxptp's ptp4l (802.1AS profile) over a veth
// pair between two network namespaces the test creates, with the engine in
// one of them.

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "net/RawEthernetSocket.h"
#include "ptp.grpc.pb.h"
#include "support/ChildProcess.h"
#include "support/NetworkNamespace.h"
#include "support/RunningEngine.h"
#include "timing/GptpMessage.h"

namespace gptp_process_test {

using namespace std::chrono_literals;
using orvex::testing::CallDeadline;
using orvex::testing::RunningEngine;

// Builds a new context for each call, since a gRPC client context serves one call only. A failed
// call is recorded without ending the test, and the caller then reads a default status, in which
// synced is false.
audio_worker::PtpStatusResponse GptpProcessStatus(audio_worker::PtpService::Stub& stub) {
  audio_worker::PtpStatusResponse status;
  grpc::ClientContext context;
  CallDeadline(context);
  EXPECT_TRUE(stub.GetPtpStatus(&context, google::protobuf::Empty(), &status).ok());
  return status;
}

// The leading newline puts the section header on a line of its own, whatever text comes before it.
// An empty name still leaves gPTP enabled, which is the second case of the next test.
std::string GptpSettings(const std::string& interface_name) {
  return "\n[avb]\navb_interface_name = " + interface_name + "\ngptp_enabled = true\n";
}

TEST(GptpProcess, ReportsGptpUnavailableWithTheReason) {
  struct Case {
    const char* interface_name;
    std::string line;  // the log line that says why
    // Expected twice: after `line` in the log and after "not started: " in the status detail.
    std::string reason;
  };
  // gPTP turned on without an interface says so too, rather than show a
  // port that is off for no reason.
  const Case cases[] = {
      {"orvex-none0", "gPTP did not start on orvex-none0: ",
       "interface 'orvex-none0' not found or has no Ethernet address"},
      {"", "gPTP did not start: ", "no AVB interface: set avb_interface_name in the core's AVB settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interface_name);
    RunningEngine engine(GptpSettings(c.interface_name));
    ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
    // The status below is read once, without retries, so the test first waits until the engine has
    // logged its failure to start.
    ASSERT_TRUE(engine.WaitForLog(c.line + c.reason, 10s)) << engine.Log();
    auto stub = audio_worker::PtpService::NewStub(engine.Channel());
    const audio_worker::PtpStatusResponse status = GptpProcessStatus(*stub);
    // An absent submessage would read as defaults, and the two false checks below would then pass
    // without proving anything.
    ASSERT_TRUE(status.has_gptp());
    EXPECT_FALSE(status.gptp().enabled());
    EXPECT_FALSE(status.gptp().synced());
    EXPECT_EQ(status.gptp().interface_name(), c.interface_name);
    EXPECT_EQ(status.gptp().detail(), "not started: " + c.reason);
  }
}

TEST(GptpProcess, FollowsPtp4lGrandmasterOverRawEthernet) {
  NetworkNamespacePair net;
  if (!net.Available()) GTEST_SKIP() << net.WhyNot();
  if (std::system("command -v ptp4l >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs linuxptp's ptp4l";
  orvex::RawEthernetSocket::Mac mac{};
  // Interfaces belong to a namespace, so kLinkA's address can be looked up only from inside a.
  net.EnterA();
  std::string reason;
  const bool raw = orvex::RawEthernetSocket::Supported(&reason);
  ASSERT_TRUE(orvex::RawEthernetSocket::LookupMac(NetworkNamespacePair::kLinkA, mac));
  net.Leave();
  if (!raw) GTEST_SKIP() << reason;
  // ptp4l derives its clock identity from its interface's MAC by default, so this is the
  // grandmaster the engine must report if it follows this very ptp4l.
  const std::string grandmaster = orvex::gptp::FormatIdentity(orvex::gptp::ClockIdentityFromMac(mac));

  // The process id keeps the config and socket files of parallel runs apart.
  const std::string base = ::testing::TempDir() + "orvex-gptp-engine-" + std::to_string(getpid());
  // Intervals are powers of two in seconds: sync at -3 goes out every 125 ms, announce at -2 every
  // 250 ms, so two missed announces take 500 ms. The delay threshold of 10000000 ns (10 ms) leaves
  // room for software timestamps, and free_running keeps ptp4l from adjusting the host's clock.
  std::ofstream(base + ".cfg") << "[global]\ngmCapable 1\npriority1 100\nlogAnnounceInterval -2\n"
                                  "announceReceiptTimeout 2\nlogSyncInterval -3\nlogMinPdelayReqInterval -2\n"
                                  "neighborPropDelayThresh 10000000\nassume_two_step 1\npath_trace_enabled 1\n"
                                  "follow_up_info 1\ntransportSpecific 0x1\nptp_dst_mac 01:80:C2:00:00:0E\n"
                                  "network_transport L2\ndelay_mechanism P2P\ntime_stamping software\n"
                                  "free_running 1\nuds_address "
                               << base << ".uds\n";
  net.EnterA();
  orvex::testing::ChildProcess ptp4l("/usr/sbin/ptp4l", {"-i", NetworkNamespacePair::kLinkA, "-f", base + ".cfg",
                                                        "-m", "-q"});
  net.Leave();
  // The engine process is forked from this thread while it is in namespace b.
  net.EnterB();
  RunningEngine engine(GptpSettings(NetworkNamespacePair::kLinkB));
  net.Leave();
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  ASSERT_TRUE(engine.WaitForLog("gPTP: started on orvB with user space timestamps", 10s)) << engine.Log();
  auto stub = audio_worker::PtpService::NewStub(engine.Channel());

  audio_worker::PtpStatusResponse status;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    // Collects ptp4l's output between polls, for the failure message below.
    ptp4l.ReadFor(100ms);
    status = GptpProcessStatus(*stub);
    // All three must hold in the same answer. On a time-out the last answer stays in `status` for
    // the checks below.
    if (status.gptp().synced() && status.gptp().as_capable() && status.gptp().grandmaster_identity() == grandmaster)
      break;
  }
  const audio_worker::GptpStatus& gptp = status.gptp();
  ASSERT_TRUE(gptp.synced() && gptp.as_capable()) << "detail '" << gptp.detail() << "', grandmaster '"
                                                  << gptp.grandmaster_identity() << "'\nengine:\n"
                                                  << engine.Log() << "\nptp4l:\n" << ptp4l.out() << ptp4l.err();
  EXPECT_TRUE(gptp.enabled());
  EXPECT_EQ(gptp.grandmaster_identity(), grandmaster);
  EXPECT_EQ(gptp.interface_name(), "orvB");
  EXPECT_EQ(gptp.domain(), 0u);
  EXPECT_EQ(gptp.detail(), "synced (user space timestamps)");
  // Zero is also what an unset field reads as, so only a positive delay shows that one was
  // measured.
  EXPECT_GT(gptp.neighbor_prop_delay_ns(), 0.0);
  // Within 1 ms either way.
  EXPECT_LT(std::abs(gptp.offset_ns()), 1'000'000.0);
  EXPECT_TRUE(engine.WaitForLog("gPTP: locked to " + grandmaster, 10s));
  std::remove((base + ".cfg").c_str());
  std::remove((base + ".uds").c_str());
}

}  // namespace gptp_process_test
