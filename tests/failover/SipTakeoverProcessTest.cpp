// A failover group's SIP desk moves with its core: engines A, B and C in
// network namespaces on mutual TLS, core 1's group set by a python3-grpcio
// client, kamailio as the plant's registrar and baresip as a far phone in
// C's host. B was a core of its own with a saved SIP account and follows
// PTP, with no grandmaster yet: its SIP stack waits for the clock, and the
// restore of its own account waits with it. B is made core 1's standby,
// which tears its own configuration down, while A registers the desk; A then
// dies (SIGKILL) and B takes the core over. linuxptp's ptp4l gives B its
// clock either after the take-over (the take-over's restore finds the
// earlier one still waiting) or while B stands by (SIP up on a standby, which
// registers nothing and stays ready). Either way B registers the desk it took
// over and never its own torn-down account, and baresip's call to the desk
// reaches B, which answers it, with audio both ways.

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mesh/MeshEngineFixture.h"
#include "support/SipPeers.h"
#include "system.pb.h"

namespace {

using namespace std::chrono_literals;

// C's host also holds the registrar, the phone and the grandmaster.
constexpr int kPlant = 2;
constexpr int kRegistrarPort = 5070;

// The grandmaster of domain 0: fast Sync and Announce, so the follower locks
// within a second or two.
constexpr const char* kPtp4lConfig =
    "[global]\n"
    "domainNumber 0\n"
    "priority1 100\n"
    "twoStepFlag 1\n"
    "logSyncInterval -3\n"
    "logAnnounceInterval -2\n"
    "logMinDelayReqInterval -3\n"
    "announceReceiptTimeout 2\n"
    "masterOnly 1\n"
    "time_stamping software\n";

class SipTakeover : public MeshEngines {
 protected:
  void TearDown() override {
    // What each engine said of the failover, its clock and SIP.
    if (HasFailure())
      for (auto& core : cores_)
        for (const char* topic : {"FailoverMonitor", "PTP", "SIP", "Sip", "Intramesh"})
          std::cout << "--- core " << core->id() << ", " << topic << ":\n" << LinesWith(core->engine().Log(), topic);
    grandmaster_.reset();
    phone_.reset();
    registrar_.reset();
    cores_.clear();
  }
  // Each host's SIP and RTP address is that of its default route; B follows
  // PTP and holds an account of its own in its saved configuration.
  void PrepareHost(int i, const orvex::testing::TempFolder& data) {
    const auto routed = orvex::testing::RunShellCommand("ip -n " + hub_->Name(i) + " route add default dev eth0 2>&1");
    ASSERT_EQ(routed.code, 0) << routed.out;
    if (i != 1) return;
    const std::string ini = data.file("audio_mixing_engine.ini");
    std::string settings = orvex::testing::ReadWholeFile(ini);
    const std::string free_running = "ignore_master_clock = true";
    const std::size_t at = settings.find(free_running);
    ASSERT_NE(at, std::string::npos) << settings;
    settings.replace(at, free_running.size(), "ignore_master_clock = false");
    orvex::testing::WriteWholeFile(ini, settings);
    orvex::testing::WriteWholeFile(data.file("default.config.json"),
                                   R"({"sipAccounts":[{"session_id":6,"username":"own","password":"own-secret",)"
                                   R"("domain":")" + Domain() + R"("}]})");
  }
  static std::string Domain() { return NamespaceHub::Address(kPlant) + ":" + std::to_string(kRegistrarPort); }
  // Whether kamailio saved a binding of the user from that address.
  bool Registered(const std::string& user, const std::string& from) const {
    return registrar_->Log().find("registered sip:" + user + "@" + Domain() + " from " + from + "\n") !=
           std::string::npos;
  }
  // The client's answer in C's host (baresip's control port is there).
  void Client(const std::vector<std::string>& args) {
    const auto result =
        orvex::testing::PythonClient::Run("failover/sip_takeover_client.py", args, 150s, hub_->Name(kPlant));
    EXPECT_EQ(result.code, 0) << result.out << result.err << "\n--- baresip:\n"
                              << phone_->Log() << "\n--- kamailio:\n"
                              << registrar_->Log();
    std::cout << result.out;
  }
  // B's SIP stack is not up: its clock still waits for a grandmaster.
  static void ExpectSipDown(Core& core, const char* when) {
    ASSERT_EQ(core.engine().CountInLog("SipUserAgentManager initialized"), 0u)
        << when << ": the standby's SIP came up before its clock locked\n"
        << LinesWith(core.engine().Log(), "PTP");
  }

  // ptp4l as B's grandmaster in C's host, until B's SIP is up.
  void StartGrandmaster(Core& standby) {
    orvex::testing::WriteWholeFile(peers_.file("ptp4l.conf"), kPtp4lConfig);
    grandmaster_ = std::make_unique<orvex::testing::LoggedProcess>(
        "ip netns exec " + hub_->Name(kPlant) + " /usr/sbin/ptp4l -i eth0 -4 -S -m -f " + peers_.file("ptp4l.conf"),
        peers_.file("ptp4l.log"));
    ASSERT_TRUE(standby.engine().WaitForLog("SipUserAgentManager initialized successfully", 60s))
        << LinesWith(standby.engine().Log(), "PTP") << grandmaster_->Log();
  }
  void TakeOverTheDesk(bool clock_first);

  std::unique_ptr<orvex::testing::Kamailio> registrar_;
  std::unique_ptr<orvex::testing::Baresip> phone_;
  std::unique_ptr<orvex::testing::LoggedProcess> grandmaster_;
  orvex::testing::TempFolder peers_;
};

// The group with the peers beside it, the desk registered on A and B
// standing by with it; clock_first: B's clock locks (and its SIP comes up)
// while it stands by, else only once it took the core over.
void SipTakeover::TakeOverTheDesk(bool clock_first) {
  for (const char* tool : {"/usr/sbin/kamailio", "/usr/bin/baresip", "/usr/sbin/ptp4l"})
    if (access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool;
  const auto started = std::chrono::steady_clock::now();
  MakeGroup("sipcore", "sip_port = 5060\n",
            [this](int i, const orvex::testing::TempFolder& data) { PrepareHost(i, data); });
  if (IsSkipped() || HasFatalFailure()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  // B restored its own saved configuration as a core of its own.
  ASSERT_TRUE(b.engine().WaitForLog("Has configs, starting loading...", 30s)) << b.engine().Log();

  orvex::testing::Kamailio::Options plant;
  plant.address = NamespaceHub::Address(kPlant);
  plant.port = kRegistrarPort;
  plant.network_namespace = hub_->Name(kPlant);
  plant.log_registrations = true;
  registrar_ = std::make_unique<orvex::testing::Kamailio>(
      std::map<std::string, std::string>{
          {"desk", "desk-secret"}, {"own", "own-secret"}, {"far", "far-secret"}, {"marker", "marker-secret"}},
      plant);
  ASSERT_TRUE(registrar_->Ready()) << registrar_->WhyNot();
  orvex::testing::Baresip::Options phone;
  phone.address = NamespaceHub::Address(kPlant);
  phone.network_namespace = hub_->Name(kPlant);
  phone_ = std::make_unique<orvex::testing::Baresip>("far", "far-secret", Domain(), 700, phone);
  ASSERT_TRUE(phone_->Ready()) << phone_->WhyNot();

  // The desk on A, registered from A's address.
  Client({"active", a.engine().data().file("grpc.sock"), Domain()});
  if (HasFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return Registered("desk", NamespaceHub::Address(0)); }, 10s)) << registrar_->Log();

  // B stands by, empty and ready, holding A's configuration with the desk.
  const auto standing_by = [&] {
    const audio_worker::GetFailoverStatusResponse status = b.FailoverStatus();
    if (status.role() != "STANDBY" || status.groups_size() != 1 || !status.groups(0).standby().ready()) return false;
    const audio_worker::MeshState state = b.State();
    const auto core = state.cores().find(1);
    audio_worker::GetFullConfigurationResponse configuration;
    return core != state.cores().end() && configuration.ParseFromString(core->second.configuration()) &&
           configuration.sip_accounts_size() == 1 && configuration.sip_accounts(0).username() == "desk";
  };
  ASSERT_TRUE(WaitUntil(standing_by, 60s)) << b.FailoverStatus().ShortDebugString()
                                           << LinesWith(b.engine().Log(), "FailoverMonitor");
  ExpectSipDown(b, "standing by");
  if (HasFatalFailure()) return;
  if (clock_first) {
    StartGrandmaster(b);
    if (HasFatalFailure()) return;
  }

  a.Kill();
  ASSERT_TRUE(WaitUntil([&] { return b.FailoverStatus().role() == "ACTIVE"; }, 60s))
      << b.FailoverStatus().ShortDebugString() << LinesWith(b.engine().Log(), "FailoverMonitor");
  // The take-over's restore has run (the key states come after it).
  ASSERT_TRUE(b.engine().WaitForLog("key states: took over", 30s)) << LinesWith(b.engine().Log(), "FailoverMonitor");
  // B's clock wait ends by itself a minute after its start; the take-over must come well before.
  const auto taken_after = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  std::cout << "taken over " << taken_after.count() << " s after the engines were started\n";
  if (!clock_first) {
    ExpectSipDown(b, "taken over");
    if (HasFatalFailure()) return;
    StartGrandmaster(b);
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(WaitUntil([&] { return Registered("desk", NamespaceHub::Address(1)); }, 30s))
      << registrar_->Log() << LinesWith(b.engine().Log(), "SIP");

  Client({"taken", b.engine().data().file("grpc.sock"), Domain(), std::to_string(phone_->control_port()),
          phone_->recordings()});
  // B's own account went with the configuration it tore down as a standby:
  // judged on kamailio's log up to the phone's last registration, which the
  // client made after everything the engines did.
  const std::string marker = "registered sip:marker@" + Domain() + " from " + NamespaceHub::Address(kPlant) + "\n";
  ASSERT_TRUE(WaitUntil([&] { return registrar_->Log().find(marker) != std::string::npos; }, 20s))
      << registrar_->Log();
  const std::string registrations = registrar_->Log();
  EXPECT_EQ(registrations.substr(0, registrations.find(marker)).find("registered sip:own@"), std::string::npos)
      << registrations;
  EXPECT_EQ(b.engine().CountInLog("Could not restore SIP account"), 0u) << LinesWith(b.engine().Log(), "SIP");
  EXPECT_EQ(b.engine().CountInLog("no PTP sync after"), 0u) << "B's SIP came up by its clock, not its wait's end";
}

TEST_F(SipTakeover, TheDeskRegistersFromTheStandbyThatTookItOverWhileItsSipWaited) { TakeOverTheDesk(false); }

TEST_F(SipTakeover, AStandbyWhoseSipCameUpRegistersNothingUntilItTakesTheDeskOver) { TakeOverTheDesk(true); }

}  // namespace
