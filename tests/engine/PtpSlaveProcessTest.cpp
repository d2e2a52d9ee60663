// The engine program following an independent PTP grandmaster over UDP/IPv4:
// linuxptp's ptp4l with software time stamping on one end of a veth pair
// between two network namespaces the test creates, the engine (not free
// running, its sample interval at the 10 s default) on the other; crafted
// masters whose messages come out of step. And the port identity following a
// move of the engine's gRPC port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/RawEthernetSocket.h"
#include "ptp.grpc.pb.h"
#include "system.grpc.pb.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/LoopbackOnlyNamespace.h"
#include "support/NetworkNamespace.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"
#include "timing/GptpMessage.h"

namespace ptp_slave_process_test {

using namespace std::chrono_literals;
using orvex::testing::CallDeadline;
using orvex::testing::RunningEngine;

// The engine steps its clock at the first measurement (it starts decades from
// the master's time) and locks once a measurement on the stepped clock agrees:
// at the next Sync, so its audio starts within a Sync interval or two, not a
// sample interval (10 s) later. The status then names the master. A restart
// by a settings change locks again as soon.
// The engine's settings set to follow a master, in place of the free-running
// clock the test engines run.
std::vector<std::string> FollowAMaster(const orvex::testing::TempFolder& data) {
  const std::string path = data.file("audio_mixing_engine.ini");
  std::string ini = orvex::testing::ReadWholeFile(path);
  const std::string free = "ignore_master_clock = true\n";
  ini.replace(ini.find(free), free.size(), "ignore_master_clock = false\n");
  std::ofstream(path) << ini;
  return {};
}

TEST(PtpSlaveProcess, LocksToPtp4lAtTheSyncAfterItsStepAndNamesTheGrandmaster) {
  NetworkNamespacePair net;
  if (!net.Available()) GTEST_SKIP() << net.WhyNot();
  if (std::system("command -v ptp4l >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs linuxptp's ptp4l";
  orvex::RawEthernetSocket::Mac mac{};
  net.EnterA();
  const bool found = orvex::RawEthernetSocket::LookupMac(NetworkNamespacePair::kLinkA, mac);
  net.Leave();
  ASSERT_TRUE(found);
  const std::string grandmaster = orvex::gptp::FormatIdentity(orvex::gptp::ClockIdentityFromMac(mac));

  const std::string base = ::testing::TempDir() + "orvex-ptp-slave-" + std::to_string(getpid());
  std::ofstream(base + ".cfg") << "[global]\ndomainNumber 0\npriority1 100\ntwoStepFlag 1\nlogSyncInterval -3\n"
                                  "logAnnounceInterval -2\nlogMinDelayReqInterval -3\nannounceReceiptTimeout 2\n"
                                  "masterOnly 1\nnetwork_transport UDPv4\ndelay_mechanism E2E\n"
                                  "time_stamping software\nfree_running 1\nuds_address "
                               << base << ".uds\n";
  net.EnterA();
  orvex::testing::ChildProcess ptp4l("/usr/sbin/ptp4l", {"-i", NetworkNamespacePair::kLinkA, "-f", base + ".cfg",
                                                        "-m", "-q"});
  net.Leave();
  // The engine process is forked from this thread while it is in namespace b.
  net.EnterB();
  RunningEngine engine(std::string("ptp_interface_address = ") + NetworkNamespacePair::kB + "\n", "", {}, 0,
                       FollowAMaster);
  net.Leave();
  ASSERT_TRUE(engine.WaitForLog("PtpWorker: stepping offset by ", 30s)) << engine.Log() << ptp4l.err();
  ASSERT_TRUE(engine.WaitForLog("PtpWorker: synced to upstream PTP clock " + grandmaster, 5s))
      << "not locked within 5 s of the step\n" << engine.Log();
  ASSERT_TRUE(engine.WaitAudioStarted(5s)) << engine.Log();

  auto stub = audio_worker::PtpService::NewStub(engine.Channel());
  audio_worker::PtpStatusResponse status;
  for (int attempt = 0; attempt < 50 && status.ptp_master().empty(); ++attempt) {
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(stub->GetPtpStatus(&context, google::protobuf::Empty(), &status).ok());
    if (status.ptp_master().empty()) engine.WaitForLog("PTP grandmaster (none) -> ", 100ms);
  }
  EXPECT_TRUE(status.synced());
  EXPECT_FALSE(status.free_running());
  EXPECT_EQ(status.ptp_master(), grandmaster + ":0");
  EXPECT_EQ(status.upstream_clock_identity(), grandmaster);
  EXPECT_EQ(status.interface_address(), NetworkNamespacePair::kB);
  EXPECT_EQ(status.fault(), audio_worker::PTP_FAULT_NONE);
  // A delay was measured. Software timestamps on a busy machine can put a
  // link of a few microseconds slightly below zero, or a scheduling delay of
  // a few milliseconds on it (1.5 ms beside a full round of the suites), so
  // only its size is judged, against a bound no wrong unit or missing
  // correction (seconds, the TAI offset) stays under.
  EXPECT_NE(status.mean_path_delay_ns(), 0.0);
  EXPECT_LT(std::abs(status.mean_path_delay_ns()), 50e6);

  // A PTP setting changed over the API restarts the slave, which measures
  // and locks again at its first Sync, not a sample interval later.
  {
    audio_worker::SetSystemSettingsRequest request;
    request.mutable_system_settings()->set_multicast_ttl(9);
    audio_worker::SetSystemSettingsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(audio_worker::SystemService::NewStub(engine.Channel())
                    ->SetSystemSettings(&context, request, &response)
                    .ok());
    ASSERT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << response.error();
  }
  ASSERT_TRUE(engine.WaitForLog("PTP settings changed so restarting the clock", 5s)) << engine.Log();
  EXPECT_EQ(engine.WaitForLogCount("PtpWorker: synced to upstream PTP clock " + grandmaster, 2, 5s), 2u)
      << "not locked again within 5 s of the restart\n" << engine.Log();
  std::remove((base + ".cfg").c_str());
  std::remove((base + ".uds").c_str());
}

// A core that runs no audio system runs no PTP slave, whatever its PTP
// settings become over the API: they are saved for its next start, and no
// socket is bound nor group joined for them now.
TEST(PtpSlaveProcess, ACoreWithoutAudioStartsNoPtpWhenItsPtpSettingsChange) {
  struct Mode {
    const char* name;
    std::string extra_ini;
    std::string intramesh;  // the mesh settings file, when the mode needs one
    const char* serving;    // the line that says the core serves its API
  };
  const Mode modes[] = {
      {"mesh witness", "", "[intramesh]\nraft_endpoint = :" + std::to_string(orvex::testing::FreePort()) +
                               "\nwitness = true\n",
       "WITNESS: gRPC Server listening"},
      // An interface this host does not have puts the engine in safe mode.
      {"safe mode", "ptp_interface_address = orvexnone9\n", "", "SAFE MODE: gRPC Server listening"},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    const std::string intramesh = mode.intramesh;
    RunningEngine engine(mode.extra_ini, "", {}, 0, [&intramesh](const orvex::testing::TempFolder& data) {
      if (!intramesh.empty()) std::ofstream(data.file("intramesh.ini")) << intramesh;
      return std::vector<std::string>{};
    });
    ASSERT_TRUE(engine.WaitForLog(mode.serving)) << engine.Log();
    auto stub = audio_worker::SystemService::NewStub(engine.Channel());
    for (const int domain : {7, 8}) {
      audio_worker::SetSystemSettingsRequest request;
      request.mutable_system_settings()->set_domain(domain);
      request.mutable_system_settings()->set_ignore_master_clock(false);
      audio_worker::SetSystemSettingsResponse response;
      grpc::ClientContext context;
      CallDeadline(context);
      ASSERT_TRUE(stub->SetSystemSettings(&context, request, &response).ok());
      EXPECT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << response.error();
    }
    // The second change's line comes after all the first change did.
    ASSERT_EQ(engine.WaitForLogCount("PTP settings changed so restarting the clock", 2), 2u) << engine.Log();
    const std::string log = engine.Log();
    EXPECT_EQ(log.find("PtpWorker::Start"), std::string::npos) << log;
    EXPECT_EQ(log.find("bound the event socket"), std::string::npos) << log;
  }
}

// One host on two networks, this core's PTP on the first and another
// process's (a second core's, ptp4l's) on the second. The second network's
// PTP reached this core's sockets, bound to every address, because the other
// process had joined the group there: the core counted it and followed a
// master of the network it does not serve, whose Delay_Resp never comes. Its
// sockets now take the group only on the interface they joined it on.
TEST(PtpSlaveProcess, ThePtpOfAnotherNetworkOfTheHostIsNotHeard) {
  NetworkNamespacePair net;
  if (!net.Available()) GTEST_SKIP() << net.WhyNot();
  ASSERT_TRUE(net.AddSecondNetwork());
  const auto multicast_socket = [](const char* interface, bool join) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr address{};
    inet_pton(AF_INET, interface, &address);
    if (join) {
      const int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(319);
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
      ip_mreq request{};
      inet_pton(AF_INET, "224.0.1.129", &request.imr_multiaddr);
      request.imr_interface = address;
      EXPECT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request), 0);
    } else {
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address);
    }
    return fd;
  };
  // The other process of this host, in the group on the second network.
  net.EnterA();
  const int other = multicast_socket(NetworkNamespacePair::kSecondA, true);
  net.Leave();
  // Masters on side b: one on each network, one-step Sync messages of domain 0.
  net.EnterB();
  const int first_network = multicast_socket(NetworkNamespacePair::kB, false);
  const int second_network = multicast_socket(NetworkNamespacePair::kSecondB, false);
  net.Leave();
  const auto sync = [](std::uint8_t id, std::uint16_t sequence) {
    std::vector<std::uint8_t> m(44, 0);
    m[1] = 0x02;
    m[3] = 44;
    const std::uint8_t clock[8] = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x00, 0x00, id};
    std::copy(clock, clock + 8, m.begin() + 20);
    m[29] = 1;
    m[30] = static_cast<std::uint8_t>(sequence >> 8);
    m[31] = static_cast<std::uint8_t>(sequence);
    m[39] = 1;  // one second
    return m;
  };
  const auto send = [](int fd, const std::vector<std::uint8_t>& message) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(319);
    inet_pton(AF_INET, "224.0.1.129", &group.sin_addr);
    EXPECT_EQ(sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group),
              static_cast<ssize_t>(message.size()));
  };

  net.EnterA();
  RunningEngine engine(std::string("ptp_interface_address = ") + NetworkNamespacePair::kA1 + "\n", "", {}, 0,
                       FollowAMaster);
  net.Leave();
  ASSERT_TRUE(engine.WaitForLog(std::string("PtpWorker: joined 224.0.1.129 on interface ") +
                                NetworkNamespacePair::kA1))
      << engine.Log();
  // The second network's master first, then the first network's: the core's
  // event socket takes them in that order, so its following the first
  // network's master tells that it took all it was going to of the second.
  for (std::uint16_t i = 0; i < 5; ++i) send(second_network, sync(0x02, i));
  for (std::uint16_t i = 0; i < 5; ++i) send(first_network, sync(0x01, i));
  ASSERT_TRUE(engine.WaitForLog("PtpWorker: now following upstream PTP clock 00-1B-21-FF-FE-00-00-01")) << engine.Log();
  EXPECT_EQ(engine.Log().find("00-1B-21-FF-FE-00-00-02"), std::string::npos) << engine.Log();
  close(other);
  close(first_network);
  close(second_network);
}

// Two-step masters whose messages come out of the usual order: one whose
// Follow_Up the engine reads before its Sync (the two come on different
// ports, each read by a thread of its own, and a master sends them
// microseconds apart; here the Follow_Up goes first), and one that answers
// each Delay_Req after its next Sync and Follow_Up (a busy master, or a fast
// Sync rate). The engine locks to each as to a master in step.
TEST(PtpSlaveProcess, LocksToMastersWhoseMessagesComeOutOfStep) {
  NetworkNamespacePair net;
  if (!net.Available()) GTEST_SKIP() << net.WhyNot();
  struct Case {
    const char* name;
    bool follow_up_first;
    std::chrono::milliseconds answer_after;  // the Sync interval is 125 ms
    int answers_per_request;  // a network that duplicates datagrams
  };
  const Case cases[] = {
      {"its Follow_Up before its Sync", true, 0ms, 1},
      {"its answers after its next Follow_Up", false, 200ms, 1},
      {"each answer twice", false, 0ms, 2},
  };
  const auto master_socket = [](std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ip_mreq request{};
    inet_pton(AF_INET, "224.0.1.129", &request.imr_multiaddr);
    inet_pton(AF_INET, NetworkNamespacePair::kB, &request.imr_interface);
    EXPECT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request), 0);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &request.imr_interface, sizeof request.imr_interface);
    timeval timeout{0, 5'000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
  };
  constexpr std::uint8_t kClock[8] = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x00, 0x00, 0x07};
  const auto message = [&](std::uint8_t type, std::size_t length, std::uint16_t sequence) {
    std::vector<std::uint8_t> m(length, 0);
    m[0] = type;
    m[1] = 0x02;
    m[3] = static_cast<std::uint8_t>(length);
    std::copy(kClock, kClock + 8, m.begin() + 20);
    m[29] = 1;
    m[30] = static_cast<std::uint8_t>(sequence >> 8);
    m[31] = static_cast<std::uint8_t>(sequence);
    return m;
  };
  // The master's time: the host's real-time clock.
  const auto stamp = [](std::vector<std::uint8_t>& m) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const auto seconds = static_cast<std::uint64_t>(now.tv_sec);
    for (int i = 0; i < 6; ++i) m[34 + i] = static_cast<std::uint8_t>(seconds >> (40 - 8 * i));
    for (int i = 0; i < 4; ++i) m[40 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(now.tv_nsec) >> (24 - 8 * i));
  };
  const auto send = [](int fd, std::uint16_t port, const std::vector<std::uint8_t>& m) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(port);
    inet_pton(AF_INET, "224.0.1.129", &group.sin_addr);
    sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net.EnterB();
    const int event = master_socket(319);
    const int general = master_socket(320);
    net.Leave();
    std::atomic<bool> stop{false};
    std::thread master([&] {
      using Clock = std::chrono::steady_clock;
      std::vector<std::pair<Clock::time_point, std::vector<std::uint8_t>>> answers;
      for (std::uint16_t sequence = 0; !stop.load(); ++sequence) {
        auto follow_up = message(0x08, 44, sequence);
        stamp(follow_up);
        auto sync = message(0x00, 44, sequence);
        sync[6] = 0x02;  // two-step
        if (c.follow_up_first) {
          send(general, 320, follow_up);
          // Time enough for the engine to handle the Follow_Up first.
          std::this_thread::sleep_for(1ms);
          send(event, 319, sync);
        } else {
          send(event, 319, sync);
          send(general, 320, follow_up);
        }
        // Answer the Delay_Req messages of the next 125 ms, each when due.
        const auto until = Clock::now() + 125ms;
        while (Clock::now() < until && !stop.load()) {
          std::uint8_t request[128];
          const ssize_t n = recv(event, request, sizeof request, 0);
          if (n >= 44 && (request[0] & 0x0F) == 0x01) {
            auto response = message(0x09, 54, static_cast<std::uint16_t>((request[30] << 8) | request[31]));
            stamp(response);
            std::copy(request + 20, request + 30, response.begin() + 44);
            for (int i = 0; i < c.answers_per_request; ++i)
              answers.emplace_back(Clock::now() + c.answer_after, response);
          }
          while (!answers.empty() && answers.front().first <= Clock::now()) {
            send(general, 320, answers.front().second);
            answers.erase(answers.begin());
          }
        }
      }
    });

    net.EnterA();
    RunningEngine engine(std::string("ptp_interface_address = ") + NetworkNamespacePair::kA1 + "\n", "", {}, 0,
                         FollowAMaster);
    net.Leave();
    // The first exchange steps the clock, the next one locks it; an answer
    // that comes again measures nothing a second time.
    const bool locked = engine.WaitForLog("PtpWorker: synced to upstream PTP clock 00-1B-21-FF-FE-00-00-07", 20s);
    stop.store(true);
    master.join();
    close(event);
    close(general);
    EXPECT_TRUE(locked) << engine.Log();
    EXPECT_EQ(engine.CountInLog("PtpWorker: stepping offset by"), 1u) << engine.Log();
  }
}

// Sockets that cannot be opened (another program holds the PTP event port)
// are shown as the fault at once, not at the end of the first 10-second
// window; and once the engine opens them on a later try the fault is no
// longer shown, not until the next window either.
TEST(PtpSlaveProcess, SocketsThatCannotBeOpenedAreShownAtOnceAndNoLongerOnceOpen) {
  NetworkNamespacePair net;
  if (!net.Available()) GTEST_SKIP() << net.WhyNot();
  net.EnterA();
  const int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(319);
  const int bound = bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any);
  RunningEngine engine(std::string("ptp_interface_address = ") + NetworkNamespacePair::kA1 + "\n", "", {}, 0,
                       FollowAMaster);
  net.Leave();
  ASSERT_EQ(bound, 0);
  ASSERT_TRUE(engine.WaitForLog("PtpWorker: PTP sockets could not be opened")) << engine.Log();
  auto stub = audio_worker::PtpService::NewStub(engine.Channel());
  const auto status = [&] {
    audio_worker::PtpStatusResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(stub->GetPtpStatus(&context, google::protobuf::Empty(), &response).ok());
    return response;
  };
  const audio_worker::PtpStatusResponse down = status();
  EXPECT_FALSE(down.synced());
  EXPECT_EQ(down.fault(), audio_worker::PTP_FAULT_SOCKETS_DOWN) << down.detail();

  close(holder);
  ASSERT_TRUE(engine.WaitForLog("PtpWorker: PTP sockets opened")) << engine.Log();
  const audio_worker::PtpStatusResponse open = status();
  EXPECT_EQ(open.fault(), audio_worker::PTP_FAULT_NO_TRAFFIC) << open.detail();
}

// The port identity carries the gRPC port, so that engines of one host that
// listen on different ports have different identities: an engine whose API
// moves to another port takes a new identity with it, or another engine
// started on the port it left would have the same.
TEST(PtpSlaveProcess, ThePortIdentityFollowsAMovedRpcPort) {
  RunningEngine engine;  // free running: the status names its own identity
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  auto ptp = audio_worker::PtpService::NewStub(engine.Channel());
  const auto master = [&] {
    audio_worker::PtpStatusResponse status;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(ptp->GetPtpStatus(&context, google::protobuf::Empty(), &status).ok());
    return status.ptp_master();
  };
  // ...-<high byte>-<low byte>-FE:<domain>, in upper-case hex.
  const auto carrying = [](int port) {
    char text[16];
    std::snprintf(text, sizeof text, "-%02X-%02X-FE:0", (port >> 8) & 0xFF, port & 0xFF);
    return std::string(text);
  };
  const std::string before = master();
  const std::string old_end = carrying(engine.port());
  ASSERT_TRUE(before.size() > old_end.size() && before.ends_with(old_end)) << before;

  const int moved = orvex::testing::FreePort();
  {
    audio_worker::SetRpcPortRequest request;
    request.set_rpc_port(moved);
    audio_worker::SetRpcPortResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(audio_worker::SystemService::NewStub(engine.Channel())->SetRpcPort(&context, request, &response).ok());
    ASSERT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << response.error();
  }
  // The interface's address, then the new port.
  const std::string after = before.substr(0, before.size() - old_end.size()) + carrying(moved);
  ASSERT_TRUE(engine.WaitForLog("PtpWorker: PTP port identity " + after, 20s)) << engine.Log();
  // The restarted clock names itself a moment after that line.
  std::string seen = master();
  for (int attempt = 0; attempt < 500 && seen != after; ++attempt) {
    std::this_thread::sleep_for(10ms);
    seen = master();
  }
  EXPECT_EQ(seen, after);
}

// Two hosts with no IPv4 address up (only loopback) that serve the same gRPC
// port do not share one PTP port identity: a master's Delay_Resp for one of
// them would pass the other's check.
TEST(PtpSlaveProcess, HostsWithoutAnIpv4AddressGetPortIdentitiesOfTheirOwn) {
  orvex::testing::LoopbackOnlyNamespace first("ptpid1");
  orvex::testing::LoopbackOnlyNamespace second("ptpid2");
  if (!first.Available()) GTEST_SKIP() << first.WhyNot();
  const int port = orvex::testing::FreePort();
  const auto identity = [](RunningEngine& engine) {
    const std::string marker = "PtpWorker: PTP port identity ";
    EXPECT_TRUE(engine.WaitForLog(marker, 20s)) << engine.Log();
    const std::string log = engine.Log();
    const auto at = log.find(marker);
    if (at == std::string::npos) return std::string();
    return log.substr(at + marker.size(), log.find('\n', at) - at - marker.size());
  };
  RunningEngine a("ignore_master_clock = false\n", first.Name(), {}, port);
  RunningEngine b("ignore_master_clock = false\n", second.Name(), {}, port);
  const std::string ours = identity(a);
  const std::string theirs = identity(b);
  ASSERT_FALSE(ours.empty());
  ASSERT_EQ(ours.size(), theirs.size()) << theirs;
  // The same engine port closes both; the bytes before it differ.
  EXPECT_EQ(ours.substr(14), theirs.substr(14));
  EXPECT_NE(ours, theirs);
}

}  // namespace ptp_slave_process_test
