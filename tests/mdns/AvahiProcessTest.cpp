// The running engine's mDNS responder found by avahi: avahi-daemon, on a
// private dbus-daemon, runs in network namespace b and the engine in a, over
// the veth pair. avahi-browse resolves the instance with its host, port and
// addresses, avahi-resolve the host name. Without avahi (only one daemon can
// run on a host), a legacy unicast query to the engine gets its id, its
// question and a TTL of at most 10 s back, also after malformed DNS, and
// the gRPC API moved to another port is announced on it, as are the IPv6
// addresses the interface gains and no longer those it loses. avahi-browse -a
// finds it among every type, and drops it at once when it stops. With the
// NMOS node on, a query sent to the engine's address is answered whichever of
// its sockets on port 5353 it reached.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <arpa/inet.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <iostream>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include <grpcpp/grpcpp.h>

#include "mdns/MdnsQuerier.h"
#include "support/AvahiPeer.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/NetworkNamespace.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "system.grpc.pb.h"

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
  virtual std::string InstanceName() const { return "Orvex Test Core"; }
  virtual std::string HostName() const { return "orvextest.local"; }
  // Sections of the settings file after the engine's own.
  virtual std::string MoreSettings() const { return ""; }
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
            "\nmdns_service_name = " + InstanceName() +
            "\nmdns_host_name = " + HostName() + "\nrpc_port_move_grace_ms = 100\n[network]\nipv6_enabled = true\n" +
            MoreSettings(),
        ns_.NameA());
    ASSERT_TRUE(engine_->WaitAudioStarted()) << engine_->Log();
    ASSERT_TRUE(engine_->WaitForLog("mDNS worker started advertising '" + InstanceName() + "'", 5s)) << engine_->Log();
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

// A browser of every service type on the link (avahi-browse -a, as the
// network browsers of desktops do) lists the engine's type and finds the
// engine under it: it asks for "_services._dns-sd._udp.local", which the
// engine answered with records that named no type.
TEST_F(AvahiProcessTest, ABrowserOfEveryTypeFindsTheEngine) {
  const std::string browse = RunClient("avahi-browse", {"-a", "-p", "-t"});
  EXPECT_NE(browse.find(std::string("+;") + NetworkNamespacePair::kLinkB +
                        ";IPv4;Orvex\\032Test\\032Core;_orvex-core._tcp;local"),
            std::string::npos)
      << browse;
}

// An engine that stops says goodbye: a browser drops it a second later,
// where it listed the engine for up to the records' TTL (255 s) after it had
// gone.
TEST_F(AvahiProcessTest, AStoppedEngineIsDroppedByBrowsersAtOnce) {
  const auto browse = avahi_->StartClient("avahi-browse", {"-p", "_orvex-core._tcp"});
  const std::string instance =
      std::string(";") + NetworkNamespacePair::kLinkB + ";IPv4;Orvex\\032Test\\032Core;_orvex-core._tcp;local";
  ASSERT_TRUE(browse->WaitForStdout("+" + instance, 10s)) << browse->out() << browse->err();
  EXPECT_EQ(engine_->Stop(), 0);
  EXPECT_TRUE(browse->WaitForStdout("-" + instance, 10s)) << browse->out() << browse->err();
  browse->Signal(SIGTERM);
}

class EngineMdnsProcessTest : public AvahiProcessTest {
 protected:
  bool WithAvahi() const override { return false; }
  // One legacy unicast question from namespace b and the engine's reply to it.
  std::optional<Querier::Reply> Ask(std::uint16_t id, const std::string& name, std::uint16_t type) {
    if (!ns_.EnterB()) return std::nullopt;
    const Querier legacy(false);
    ns_.Leave();
    legacy.Send(Query(id, name, type));
    return legacy.Await(id, 3000ms);
  }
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
  ASSERT_EQ(m.answers.size(), 4u);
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

// The host's AAAA records follow its interface: an address it gains is told,
// one it loses no longer is (they were the addresses of its start for as
// long as it ran).
TEST_F(EngineMdnsProcessTest, TheHostsIpv6AddressesAreFollowed) {
  const std::string link = std::string(" dev ") + NetworkNamespacePair::kLinkA;
  ASSERT_EQ(std::system(("ip -n " + ns_.NameA() + " addr add fd31::9/64" + link + " nodad").c_str()), 0);
  ASSERT_EQ(std::system(("ip -n " + ns_.NameA() + " addr del " + NetworkNamespacePair::kA1v6 + "/64" + link).c_str()), 0);
  const std::set<std::string> wanted{NetworkNamespacePair::kA2v6, "fd31::9"};
  std::set<std::string> told;
  std::uint16_t id = 0x5000;
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] {
        told.clear();
        const auto reply = Ask(++id, "orvextest.local", 28);
        if (!reply || !reply->message.ok) return false;
        for (const auto& record : reply->message.additionals) {
          char text[INET6_ADDRSTRLEN] = "";
          if (record.type == 28 && record.rdata.size() == 16) told.insert(inet_ntop(AF_INET6, record.rdata.data(), text, sizeof text));
        }
        return told == wanted;
      },
      5s))
      << "the AAAA records tell " << told.size() << " address(es), first " << (told.empty() ? "" : *told.begin());
}

// A move of the gRPC API's port is announced once the engine is on the new
// port: a query after it gets the new port in the SRV record, with the
// instance and host names the responder started with.
TEST_F(EngineMdnsProcessTest, AMovedApiPortIsAnnouncedOnItsNewPort) {
  const int moved = orvex::testing::FreePort();
  auto stub = audio_worker::SystemService::NewStub(engine_->Channel());
  grpc::ClientContext context;
  audio_worker::SetRpcPortRequest request;
  request.set_rpc_port(moved);
  audio_worker::SetRpcPortResponse response;
  ASSERT_TRUE(stub->SetRpcPort(&context, request, &response).ok());
  ASSERT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << response.error();
  ASSERT_TRUE(engine_->WaitForLog("gRPC: port " + std::to_string(engine_->port()) + " closed", 10s)) << engine_->Log();
  ASSERT_TRUE(engine_->WaitForLog("mDNS worker started advertising '" + InstanceName() + "' (_orvex-core._tcp.local) on " +
                                      NetworkNamespacePair::kA1 + ":" + std::to_string(moved),
                                  5s))
      << engine_->Log();
  const auto reply = Ask(0x4545, "_orvex-core._tcp.local", 12);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->message.ok) << reply->message.error;
  ASSERT_EQ(reply->message.answers.size(), 4u);
  EXPECT_EQ(reply->message.answers[1].port, moved);
  EXPECT_EQ(reply->message.answers[1].target, "orvextest.local");
}

// With the NMOS node on, the engine has two sockets on port 5353, and the
// kernel gives a query sent to the engine's own address (not the group) to
// one of them, chosen by the querier's port: one for the engine's service
// went unanswered whenever it reached the NMOS node's socket, and the other
// way round. Queries from eight ports each are all answered.
class MdnsWithNmosProcessTest : public EngineMdnsProcessTest {
 protected:
  std::string MoreSettings() const override {
    return "[nmos]\nnmos_enabled = true\nnmos_port = " + std::to_string(orvex::testing::FreePort()) +
           "\nnmos_events_port = " + std::to_string(orvex::testing::FreePort()) + "\n";
  }
};

TEST_F(MdnsWithNmosProcessTest, QueriesSentToTheEnginesAddressAreAnsweredWhateverSocketTheyReach) {
  ASSERT_TRUE(engine_->WaitForLog("advertising _nmos-node._tcp.local (peer-to-peer)", 10s)) << engine_->Log();
  std::uint16_t id = 0x6100;
  for (const char* service : {"_orvex-core._tcp.local", "_nmos-node._tcp.local"}) {
    for (int querier = 0; querier < 8; ++querier) {
      ASSERT_TRUE(ns_.EnterB());
      const Querier legacy(false);  // a port of its own each time
      ns_.Leave();
      legacy.SendTo(Query(++id, service, 12), NetworkNamespacePair::kA1);
      const auto reply = legacy.Await(id, 3000ms);
      ASSERT_TRUE(reply) << service << " from querier " << querier << " is not answered";
      ASSERT_TRUE(reply->message.ok) << reply->message.error;
      ASSERT_FALSE(reply->message.answers.empty()) << service;
      EXPECT_EQ(reply->message.answers[0].name, service);
    }
  }
}

// The dnslib querier in namespace b, as a legacy querier of the engine at a.
nlohmann::json LegacyClient(const NetworkNamespacePair& ns, const std::vector<std::string>& args) {
  std::vector<std::string> all{"netns", "exec", ns.NameB(), "/usr/bin/python3", ORVEX_TESTS_DIR "/mdns/mdns_legacy_client.py"};
  all.insert(all.end(), args.begin(), args.end());
  ChildProcess client("/usr/sbin/ip", "/usr/sbin/ip", all);
  client.Wait(60s);
  const std::string out = client.out();
  const auto line = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
  EXPECT_TRUE(line.is_object()) << out << client.err();
  return line;
}

// A flood of legacy queries from one source gets a bounded number of
// answers (the engine's budget per source), and the engine answers again
// once the flood is over.
TEST_F(EngineMdnsProcessTest, ALegacyQueryFloodGetsABoundedNumberOfAnswers) {
  const nlohmann::json flood = LegacyClient(ns_, {"flood", NetworkNamespacePair::kA1, "10000"});
  ASSERT_TRUE(flood.is_object());
  std::cout << "10000 legacy queries (" << flood["query_bytes"] << " bytes) in " << flood["seconds"] << " s: "
            << flood["answers"] << " answers, " << flood["answer_bytes"] << " bytes\n";
  // The burst, and four a second for the flood and the second after it.
  const double seconds = flood["seconds"].get<double>() + 1.5;
  EXPECT_GT(flood["answers"].get<int>(), 0);
  EXPECT_LE(flood["answers"].get<double>(), 8 + 4 * seconds + 1);
  EXPECT_LT(flood["answer_bytes"].get<double>(), flood["query_bytes"].get<double>() / 20);
  // The budget refills: a single question two seconds later is answered.
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(ns_.EnterB());
  const Querier legacy(false);
  ns_.Leave();
  legacy.Send(Query(0x4444, "orvextest.local", 1));
  EXPECT_TRUE(legacy.Await(0x4444, 3000ms));
}

// An instance name longer than a DNS label is announced cut to 63 bytes: a
// direct SRV, TXT or ANY question for the name as announced is answered.
class LongInstanceNameProcessTest : public EngineMdnsProcessTest {
 protected:
  static constexpr const char* kName = "Orvex Core studio B rack 4 north gallery intercom engine unit 00001234";
  std::string InstanceName() const override { return kName; }
};

TEST_F(LongInstanceNameProcessTest, TheAnnouncedInstanceIsAnsweredToSrvAndTxtQuestions) {
  ASSERT_EQ(std::string(kName).size(), 70u);
  const std::string announced = std::string(kName).substr(0, 63);
  const nlohmann::json names = LegacyClient(ns_, {"names", NetworkNamespacePair::kA1, announced});
  ASSERT_TRUE(names.is_object());
  const std::string full = announced + "._orvex-core._tcp.local";
  std::string lower = full;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* type : {"SRV", "TXT", "ANY"}) {
    const nlohmann::json& answer = names["answers"][type];
    ASSERT_TRUE(answer.is_object()) << type << " for " << full << " is not answered: " << names.dump();
    EXPECT_EQ(answer["port"], 5353) << type;
    // The question comes back as asked, lower-cased.
    EXPECT_EQ(answer["questions"], nlohmann::json::array({nlohmann::json::array({lower, type})})) << type;
    bool srv = false, txt = false;
    for (const auto& record : answer["records"]) {
      EXPECT_LE(record[3].get<int>(), 10) << record;
      if (record[0] == full && record[1] == "SRV") {
        srv = true;
        EXPECT_EQ(record[2], "0 0 " + std::to_string(engine_->port()) + " orvextest.local.") << record;
      }
      txt = txt || (record[0] == full && record[1] == "TXT");
    }
    EXPECT_TRUE(srv && txt) << type << ": " << answer.dump();
  }
}

// An instance name holding a dot keeps it inside its label: a legacy
// question for that one label is answered with the question as asked, and
// the records name the instance by it (the reply repeated the question as
// two labels, which legacy resolvers take for another question's answer).
class DottedInstanceNameProcessTest : public EngineMdnsProcessTest {
 protected:
  std::string InstanceName() const override { return "Studio 1.2 Core"; }
};

TEST_F(DottedInstanceNameProcessTest, TheInstanceIsAskedForAndAnsweredAsOneLabel) {
  const nlohmann::json names = LegacyClient(ns_, {"names", NetworkNamespacePair::kA1, InstanceName()});
  ASSERT_TRUE(names.is_object());
  // Label texts joined by ".", a dot inside a label written "\.".
  const std::string full = "Studio 1\\.2 Core._orvex-core._tcp.local";
  for (const char* type : {"SRV", "TXT", "ANY"}) {
    const nlohmann::json& answer = names["answers"][type];
    ASSERT_TRUE(answer.is_object()) << type << " is not answered: " << names.dump();
    EXPECT_EQ(answer["questions"], nlohmann::json::array({nlohmann::json::array({"studio 1\\.2 core._orvex-core._tcp.local", type})}))
        << type;
    bool srv = false;
    for (const auto& record : answer["records"]) srv = srv || (record[0] == full && record[1] == "SRV");
    EXPECT_TRUE(srv) << type << ": " << answer.dump();
  }
}

// A host name of one label is the host's name in the mDNS domain, as the
// engine's certificate names it: the record set announces "<name>.local" and
// answers for it, since a resolver asks by mDNS only for names in ".local".
class DotlessHostNameProcessTest : public EngineMdnsProcessTest {
 protected:
  std::string HostName() const override { return "orvexstudio"; }
};

TEST_F(DotlessHostNameProcessTest, TheHostIsAnnouncedInTheLocalDomain) {
  const auto services = Ask(0x4747, "_orvex-core._tcp.local", 12);
  ASSERT_TRUE(services);
  ASSERT_TRUE(services->message.ok) << services->message.error;
  ASSERT_EQ(services->message.answers.size(), 4u);
  EXPECT_EQ(services->message.answers[1].target, "orvexstudio.local");
  const auto host = Ask(0x4848, "orvexstudio.local", 1);
  ASSERT_TRUE(host) << "an A question for orvexstudio.local is not answered";
  ASSERT_TRUE(host->message.ok) << host->message.error;
  ASSERT_FALSE(host->message.additionals.empty());
  EXPECT_EQ(host->message.additionals[0].name, "orvexstudio.local");
}

}  // namespace avahi_process_test
