// The running engine's mDNS responder found by avahi: avahi-daemon, on a
// private dbus-daemon, runs in network namespace b and the engine in a, over
// the veth pair. avahi-browse resolves the instance with its host, port and
// addresses, avahi-resolve the host name. Without avahi (only one daemon can
// run on a host), a legacy unicast query to the engine gets its id, its
// question and a TTL of at most 10 s back, also after malformed DNS.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mdns/MdnsQuerier.h"
#include "support/AvahiPeer.h"
#include "support/ChildProcess.h"
#include "support/NetworkNamespace.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"

namespace avahi_process_test {

using orvex::testing::AvahiPeer;
using orvex::testing::ChildProcess;
using orvex::testing::RunningEngine;
using orvex::testing::TempFolder;
using orvex::testing::dns::Querier;
using orvex::testing::dns::Query;
using namespace std::chrono_literals;

class AvahiProcessTest : public ::testing::Test {
 protected:
  // Only one avahi-daemon runs on a host at a time (its pid file), so the
  // cases that do not need it go without.
  virtual bool WithAvahi() const { return true; }
  void SetUp() override {
    if (!WithAvahi()) {
      if (!ns_.Available()) GTEST_SKIP() << ns_.WhyNot();
      StartEngine();
      return;
    }
    if (const std::string missing = AvahiPeer::Missing({AvahiPeer::kAvahiDaemon, AvahiPeer::kDbusDaemon,
                                                         "/usr/bin/avahi-browse", "/usr/bin/avahi-resolve"});
        !missing.empty())
      GTEST_SKIP() << missing;
    if (!ns_.Available()) GTEST_SKIP() << ns_.WhyNot();
    avahi_ = std::make_unique<AvahiPeer>(ns_);
    ASSERT_TRUE(avahi_->started()) << avahi_->err();
    StartEngine();
  }
  void StartEngine() {
    engine_ = std::make_unique<RunningEngine>(
        std::string("ptp_interface_address = ") + NetworkNamespacePair::kA1 +
            "\naudio_interface_address = " + NetworkNamespacePair::kA1 +
            "\nmdns_service_name = Orvex Test Core\nmdns_host_name = orvextest.local\n[network]\nipv6_enabled = true\n",
        ns_.NameA());
    ASSERT_TRUE(engine_->WaitAudioStarted()) << engine_->Log();
    ASSERT_TRUE(engine_->WaitForLog("mDNS worker started advertising 'Orvex Test Core'", 5s)) << engine_->Log();
  }
  void TearDown() override {
    engine_.reset();
    avahi_.reset();
  }
  std::string RunClient(const std::string& tool, const std::vector<std::string>& args) {
    return avahi_->RunClient(tool, args);
  }

  NetworkNamespacePair ns_;
  std::unique_ptr<AvahiPeer> avahi_;
  std::unique_ptr<RunningEngine> engine_;
};

TEST_F(AvahiProcessTest, AvahiFindsAndResolvesTheEngine) {
  // -p: one ';'-separated line per result; "=" lines are resolved services.
  const std::string browse = RunClient("avahi-browse", {"-r", "-p", "-t", "_orvex-core._tcp"});
  const std::string v4 = std::string("=;") + NetworkNamespacePair::kLinkB +
                         ";IPv4;Orvex\\032Test\\032Core;_orvex-core._tcp;local;orvextest.local;" +
                         NetworkNamespacePair::kA1 + ";" + std::to_string(engine_->port()) + ";";
  EXPECT_NE(browse.find(v4), std::string::npos) << browse;
  // Over IPv6 the same instance is resolved to one of the interface's routable addresses.
  const std::string v6 = std::string("=;") + NetworkNamespacePair::kLinkB +
                         ";IPv6;Orvex\\032Test\\032Core;_orvex-core._tcp;local;orvextest.local;";
  const std::size_t at = browse.find(v6);
  ASSERT_NE(at, std::string::npos) << browse;
  const std::string rest = browse.substr(at + v6.size(), browse.find('\n', at) - at - v6.size());
  EXPECT_TRUE(rest.rfind(std::string(NetworkNamespacePair::kA1v6) + ";", 0) == 0 ||
              rest.rfind(std::string(NetworkNamespacePair::kA2v6) + ";", 0) == 0 ||
              rest.rfind(std::string(NetworkNamespacePair::kA1) + ";", 0) == 0)
      << rest;

  const std::string resolved = RunClient("avahi-resolve", {"-4", "-n", "orvextest.local"});
  EXPECT_NE(resolved.find(std::string("orvextest.local\t") + NetworkNamespacePair::kA1), std::string::npos)
      << resolved;
  const std::string resolved6 = RunClient("avahi-resolve", {"-6", "-n", "orvextest.local"});
  EXPECT_TRUE(resolved6.find(std::string("orvextest.local\t") + NetworkNamespacePair::kA1v6) != std::string::npos ||
              resolved6.find(std::string("orvextest.local\t") + NetworkNamespacePair::kA2v6) != std::string::npos)
      << resolved6;
}

class EngineMdnsProcessTest : public AvahiProcessTest {
 protected:
  bool WithAvahi() const override { return false; }
};

TEST_F(EngineMdnsProcessTest, LegacyUnicastQueriesOfTheRunningEngine) {
  ASSERT_TRUE(ns_.EnterB());
  const Querier legacy(false);
  ns_.Leave();
  legacy.Send(Query(0x4242, "_orvex-core._tcp.local", 12));
  const auto reply = legacy.Await(0x4242, 3000ms);
  ASSERT_TRUE(reply);
  const auto& m = reply->message;
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_EQ(reply->source_port, 5353);
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_EQ(m.questions[0].name, "_orvex-core._tcp.local");
  EXPECT_EQ(m.questions[0].type, 12);
  ASSERT_EQ(m.answers.size(), 3u);
  for (const auto& r : m.answers) EXPECT_LE(r.ttl, 10u);
  EXPECT_EQ(m.answers[1].port, engine_->port());
  EXPECT_EQ(m.answers[1].target, "orvextest.local");
  // Two AAAA records: the interface's routable IPv6 addresses.
  EXPECT_EQ(m.additionals.size(), 3u);

  // Malformed DNS sent to the engine changes nothing: it answers again.
  for (const auto& bad : {std::vector<std::uint8_t>(12, 0), std::vector<std::uint8_t>{0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12},
                          std::vector<std::uint8_t>(600, 0x3F)}) {
    legacy.Send(bad);
  }
  legacy.Send(Query(0x4343, "orvextest.local", 1));
  EXPECT_TRUE(legacy.Await(0x4343, 3000ms));
}

}  // namespace avahi_process_test
