// The running engine's IS-05 Connection API driven over HTTP by a python
// controller (every request and answer judged by the AMWA IS-05 schemas),
// with the streams made over gRPC: routes, refusals and bulk requests,
// GStreamer's sdpdemux playing a sender from its transport file, master_enable
// on the sender's packets, a scheduled activation kept across a restart, and
// a receiver moved by a transport file onto a GStreamer multicast sender in a
// second network namespace, bulk requests of every sender answered well
// within the AMWA suite's timeout, and floods of activations from eight
// controllers (switching master_enable, and moving the receiver between two
// ports) served with a bounded log; a duplex stream whose halves a controller
// moved is listed, stored and restarted where they were moved (staged
// documents edited into the wrong types are not taken, those edited to lack
// members are laid over the resources' own, one nested too deeply is
// refused for its last good generation), and a receiver
// moved just before a stop is stored moved, and an encrypted receiver moved
// keeps its encryption; a receiver with a redundant leg is its first leg's;
// staged addresses the engine no longer has are not activated after a
// restart; streams moved by the engine's own API are staged
// where they are; senders whose streams cannot send to a group (ML-KEM,
// TCP, SRT) are refused a move onto one.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nmos/NmosProcessSupport.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/GstL24Receiver.h"
#include "support/LoopbackOnlyNamespace.h"
#include "support/NetworkNamespace.h"
#include "support/PythonClient.h"
#include "support/RtpPacket.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"
#include "support/ToneMeasure.h"
#include "support/WaitUntil.h"

namespace nmos_connection_process_test {

using orvex::testing::ChildProcess;
using orvex::testing::FreePort;
using orvex::testing::NmosSettings;
using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

constexpr const char* kGst = "/usr/bin/gst-launch-1.0";
constexpr const char* kClient = "nmos/nmos_connection_client.py";

bool HasSdpDemux() {
  return std::system("gst-inspect-1.0 sdpdemux >/dev/null 2>&1") == 0;
}

TEST(NmosConnectionProcess, ControllerStagesActivatesAndPlaysTheEnginesStreams) {
  struct stat st {};
  if (::stat(kGst, &st) != 0 || !HasSdpDemux()) GTEST_SKIP() << "needs gst-launch-1.0 and sdpdemux (gstreamer1.0-plugins-bad)";
  const int port = FreePort();
  RunningEngine engine(NmosSettings("127.0.0.1", port, FreePort()));
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const std::string socket = engine.data().file("grpc.sock");
  auto result = PythonClient::Run(kClient, {"api", socket, std::to_string(port), std::to_string(FreePort(SOCK_DGRAM)),
                                            std::to_string(FreePort(SOCK_DGRAM))});
  ASSERT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("NMOS sender 21 disabled via IS-05"));
  // The transport file of no channels was refused before the receiver's
  // stream was touched: it was never stopped, so never started again.
  const std::string through = engine.LogThroughMarker();
  EXPECT_EQ(through.find("refusing inbound stream 11"), std::string::npos) << through;
  EXPECT_EQ(through.find("its previous stream is restored"), std::string::npos) << through;

  // A scheduled activation is saved with the staged document, still pending
  // after a restart and applied at its time.
  result = PythonClient::Run(kClient, {"schedule", std::to_string(port), "12"});
  ASSERT_EQ(result.code, 0) << result.out << result.err;
  // The state file follows the answer.
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] {
        return orvex::testing::ReadWholeFile(engine.data().file("nmos_connection.json"))
                   .find("activate_scheduled_absolute") != std::string::npos;
      },
      10s));
  engine.Restart();
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  result = PythonClient::Run(kClient, {"pending", std::to_string(port)});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("NMOS IS-05 scheduled activation applied for")) << engine.Log();
  // The sender it parked stays parked through the next restart.
  engine.Restart();
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  result = PythonClient::Run(kClient, {"parked", std::to_string(port)});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
}

// Staged documents kept through a restart in which the audio interface
// address and the events port changed: the addresses the engine alone
// chooses (a sender's source, a receiver's interface, an event sender's
// websocket and REST addresses) are staged, and activated, as they now are.
TEST(NmosConnectionProcess, StagedDocumentsNameTheAddressesOfTheEngineAsItRestarted) {
  const int port = FreePort();
  const int events = FreePort();
  RunningEngine engine(NmosSettings("127.0.0.1", port, events));
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  auto result = PythonClient::Run(kClient, {"restage", engine.data().file("grpc.sock"), std::to_string(port),
                                            std::to_string(FreePort(SOCK_DGRAM)), std::to_string(FreePort(SOCK_DGRAM))});
  ASSERT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
  const std::string settings_path = engine.data().file("audio_mixing_engine.ini");
  std::string settings = orvex::testing::ReadWholeFile(settings_path);
  for (const auto& [from, to] : {std::pair{std::string("address = 127.0.0.1"), std::string("address = 127.0.0.2")},
                                 std::pair{"nmos_events_port = " + std::to_string(events),
                                           "nmos_events_port = " + std::to_string(FreePort())}}) {
    for (std::size_t at = settings.find(from); at != std::string::npos; at = settings.find(from, at + to.size()))
      settings.replace(at, from.size(), to);
  }
  orvex::testing::WriteWholeFile(settings_path, settings);
  engine.Restart();
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  result = PythonClient::Run(kClient, {"restaged", std::to_string(port)});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
}

// A receiver whose redundant leg sorts ahead of its first one (a lower
// port) is the first leg's: its documents name that leg, and a transport
// file naming where it receives leaves both legs as they are.
TEST(NmosConnectionProcess, AReceiverWithARedundantLegIsItsFirstLegs) {
  const int port = FreePort();
  RunningEngine engine(NmosSettings("127.0.0.1", port, FreePort()));
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  const int a = FreePort(SOCK_DGRAM);
  const int b = FreePort(SOCK_DGRAM);
  const auto result = PythonClient::Run(kClient, {"redundant", engine.data().file("grpc.sock"), std::to_string(port),
                                                  std::to_string(std::min(a, b)), std::to_string(std::max(a, b))});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
}

TEST(NmosConnectionProcess, AReceiverMovedOntoAMulticastSenderPlaysItsTone) {
  struct stat st {};
  if (::stat(kGst, &st) != 0) GTEST_SKIP() << kGst << " is missing (gstreamer1.0-tools)";
  NetworkNamespacePair ns;
  if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  for (const auto& [name, link] : {std::pair{ns.NameA(), NetworkNamespacePair::kLinkA},
                                   std::pair{ns.NameB(), NetworkNamespacePair::kLinkB}}) {
    ASSERT_EQ(std::system(("ip -n " + name + " route add 224.0.0.0/4 dev " + link + " >/dev/null 2>&1").c_str()), 0);
  }
  orvex::testing::TempFolder folder;
  // GStreamer's multicast tone in b, and the description a controller hands
  // over (its clock is GStreamer's own: "local").
  ChildProcess sender("/usr/sbin/ip",
                      {"netns", "exec", ns.NameB(), kGst, "-q", "audiotestsrc", "is-live=true", "samplesperbuffer=48",
                       "freq=1000", "volume=0.5", "!", "audio/x-raw,format=S24BE,rate=48000,channels=2,layout=interleaved",
                       "!", "rtpL24pay", "pt=96", "min-ptime=1000000", "max-ptime=1000000", "!", "udpsink",
                       "host=239.69.9.9", "port=5004", "multicast-iface=" + std::string(NetworkNamespacePair::kLinkB),
                       "ttl-mc=4", "auto-multicast=true", "sync=false", "async=false"});
  ASSERT_TRUE(sender.started());
  const std::string sdp_file = folder.file("tone.sdp");
  std::ofstream(sdp_file) << "v=0\r\no=- 1 1 IN IP4 " << NetworkNamespacePair::kB
                          << "\r\ns=GStreamer tone\r\nt=0 0\r\nm=audio 5004 RTP/AVP 96\r\nc=IN IP4 239.69.9.9/32\r\n"
                          << "a=source-filter: incl IN IP4 239.69.9.9 " << NetworkNamespacePair::kB
                          << "\r\na=rtpmap:96 L24/48000/2\r\na=ptime:1\r\na=ts-refclk:local\r\n";

  const int port = 18080;
  RunningEngine engine(NmosSettings(NetworkNamespacePair::kA1, port, 18081), ns.NameA());
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const int decoder_port = 16004;
  const auto decode = [&](const std::string& raw) {
    ChildProcess decoder("/usr/sbin/ip", [&] {
      std::vector<std::string> args = {"netns", "exec", ns.NameB(), kGst};
      for (const auto& a : orvex::testing::GstL24ReceiverArgs(decoder_port, 50, raw)) args.push_back(a);
      return args;
    }());
    if (!decoder.WaitForStdout("New clock", 30s)) return std::vector<float>{};
    std::this_thread::sleep_for(1500ms);
    decoder.Signal(SIGINT);
    decoder.Wait(10s);
    return orvex::testing::L24Channel(orvex::testing::ReadWholeFile(raw), 2, 0);
  };
  // The controller runs beside the engine, in a.
  const auto client = [&](const std::vector<std::string>& args) {
    if (!ns.EnterA()) return orvex::testing::ShellCommandResult{1, "", "could not enter the namespace"};
    auto result = PythonClient::Run(kClient, args);
    ns.Leave();
    return result;
  };
  auto result = client({"multicast", engine.data().file("grpc.sock"), std::to_string(port), sdp_file,
                        NetworkNamespacePair::kB, std::to_string(decoder_port)});
  ASSERT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("NMOS receiver 11 now receives 239.69.9.9:5004")) << engine.Log();
  // GStreamer's clock is its own: the stream measures its offset before it plays.
  ASSERT_TRUE(engine.WaitForLog("source=239.69.9.9:5004 media clock offset", 20s)) << engine.Log();
  std::vector<float> heard = decode(folder.file("on.raw"));
  ASSERT_GT(heard.size(), 24000u) << engine.Log();
  EXPECT_NEAR(orvex::testing::ToneFrequency(heard, heard.size() - 24000, 24000, 48000), 1000, 10);
  EXPECT_GT(orvex::testing::ToneRms(heard, heard.size() - 24000, 24000), 0.1) << engine.Log();

  // Disabled, the receiver drops the sender's packets: silence goes out.
  result = client({"enable", std::to_string(port), "false"});
  ASSERT_EQ(result.code, 0) << result.out << result.err;
  heard = decode(folder.file("off.raw"));
  ASSERT_GT(heard.size(), 24000u);
  EXPECT_LT(orvex::testing::ToneRms(heard, heard.size() - 24000, 24000), 0.001);
  sender.Signal(SIGINT);
  EXPECT_EQ(engine.Stop(), 0);
}

// A controller in namespace b stages the destination of the engine's sender
// in namespace a: first its own address, then a multicast group; it hears the
// engine's tone at each, with the RTP sequence running on across the move;
// the multicast TTL set while the engine runs is the one the packets arrive
// with and the transport file names. A second stream made without a
// destination is given one by an activation and heard there.
TEST(NmosConnectionProcess, AStagedDestinationIsWhereTheSenderSends) {
  NetworkNamespacePair ns;
  if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  for (const auto& [name, link] : {std::pair{ns.NameA(), NetworkNamespacePair::kLinkA},
                                   std::pair{ns.NameB(), NetworkNamespacePair::kLinkB}}) {
    ASSERT_EQ(std::system(("ip -n " + name + " route add 224.0.0.0/4 dev " + link + " >/dev/null 2>&1").c_str()), 0);
  }
  const int port = FreePort();
  RunningEngine engine(NmosSettings(NetworkNamespacePair::kA1, port, FreePort()), ns.NameA());
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto result = PythonClient::Run(kClient, {"destination", engine.data().file("grpc.sock"),
                                                  NetworkNamespacePair::kA1, std::to_string(port),
                                                  NetworkNamespacePair::kB},
                                        120s, ns.NameB());
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  std::cout << result.out;
  const std::string log = engine.LogThroughMarker();
  EXPECT_NE(log.find(std::string("destination moved from 127.0.0.1:16200 to ") + NetworkNamespacePair::kB + ":16202"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(std::string("destination moved from ") + NetworkNamespacePair::kB + ":16202 to 239.69.7.7:16204"),
            std::string::npos);
  EXPECT_NE(log.find(std::string("destination moved from nowhere to ") + NetworkNamespacePair::kB + ":16206"),
            std::string::npos);
  EXPECT_EQ(engine.Stop(), 0);
}

// Streams the engine's own API moved (a configuration, a removal and an add)
// are staged where they are, not only shown there in their active
// documents: a controller that then parks a sender or a receiver and enables
// it again, by master_enable alone, leaves the stream where it is.
TEST(NmosConnectionProcess, AStreamMovedByTheApiIsStagedWhereItIs) {
  const int port = FreePort();
  RunningEngine engine(NmosSettings("127.0.0.1", port, FreePort()));
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  std::vector<std::string> args{"elsewhere", engine.data().file("grpc.sock"), std::to_string(port)};
  for (int i = 0; i < 6; ++i) args.push_back(std::to_string(FreePort(SOCK_DGRAM)));
  const auto result = PythonClient::Run(kClient, args, 120s);
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  std::cout << result.out;
  EXPECT_EQ(engine.Stop(), 0);
}

// A controller in namespace b schedules activations 200 ms ahead: they are
// applied within 10 ms of their due time, as the engine reports it in the
// active document and as the controller sees it (one kernel clock for both).
// Then its bulk request of 1,000 entries costs one write of the state file.
TEST(NmosConnectionProcess, ScheduledActivationsLandOnTheirTime) {
  NetworkNamespacePair ns;
  if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  const int port = FreePort();
  // Its clock runs free, which the transport files say too.
  RunningEngine engine("ignore_master_clock = true\n" + NmosSettings(NetworkNamespacePair::kA1, port, FreePort()),
                       ns.NameA());
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  const auto result = PythonClient::Run(kClient, {"punctual", engine.data().file("grpc.sock"), NetworkNamespacePair::kA1,
                                                  std::to_string(port)},
                                        120s, ns.NameB());
  ASSERT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  EXPECT_NE(result.out.find(R"({"clock": "internal"})"), std::string::npos) << result.out;
  const auto lateness = nlohmann::json::parse(result.out.substr(result.out.rfind('{')), nullptr, false);
  ASSERT_TRUE(lateness.is_object()) << result.out;
  ASSERT_EQ(lateness["reported_ms"].size(), 5u) << result.out;
  std::cout << "lateness of activations 200 ms ahead: " << lateness.dump() << "\n";
  // A loaded machine may wake the scheduler late now and then, so the median
  // holds the few milliseconds and every one stays well inside the 100 ms of
  // a ticking scheduler.
  const auto sorted = [](const nlohmann::json& values) {
    std::vector<double> out;
    for (const auto& value : values) out.push_back(value.get<double>());
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<double> reported = sorted(lateness["reported_ms"]);
  EXPECT_GE(reported.front(), 0.0) << result.out;
  EXPECT_LE(reported[reported.size() / 2], 10.0) << result.out;
  EXPECT_LE(reported.back(), 60.0) << result.out;
  // Seen here after one more request and at most one 2 ms poll.
  const std::vector<double> observed = sorted(lateness["observed_ms"]);
  ASSERT_FALSE(observed.empty()) << result.out;
  EXPECT_LE(observed[observed.size() / 2], 15.0) << result.out;
  EXPECT_LE(observed.back(), 70.0) << result.out;

  // A bulk request of 1,000 entries over a 60 kB staged transport file writes
  // the state file once, not once per entry (that would be 60 MB).
  const auto bulk = PythonClient::Run(kClient, {"bulkload", NetworkNamespacePair::kA1, std::to_string(port),
                                                std::to_string(engine.pid())},
                                      120s, ns.NameB());
  ASSERT_EQ(bulk.code, 0) << bulk.out << bulk.err << engine.Log();
  const auto written = nlohmann::json::parse(bulk.out.substr(bulk.out.rfind('{')), nullptr, false);
  ASSERT_TRUE(written.is_object()) << bulk.out;
  std::cout << "bytes written by a bulk request of 1000 entries: " << written["written"] << "\n";
  EXPECT_LT(written["written"].get<long long>(), 2 * 1024 * 1024) << bulk.out;
  EXPECT_EQ(engine.Stop(), 0);
}

}  // namespace nmos_connection_process_test

namespace nmos_connection_process_test {

// A controller stages every sender at once, as the AMWA suite's bulk case
// does under its 1 s timeout, thirty times: the answers do not wait for the
// state file, so on a loaded host they stay well inside that time.
TEST(NmosConnectionProcess, ABulkOfEverySenderIsAnsweredWellWithinASecond) {
  const int port = FreePort();
  RunningEngine engine(NmosSettings("127.0.0.1", port, FreePort()));
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto result =
      PythonClient::Run(kClient, {"bulktime", engine.data().file("grpc.sock"), std::to_string(port), "30"}, 120s);
  ASSERT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  const auto times = nlohmann::json::parse(result.out.substr(result.out.rfind('{')), nullptr, false);
  ASSERT_TRUE(times.is_object()) << result.out;
  std::cout << "bulk requests of every sender, ms: " << times.dump() << "\n";
  std::vector<double> ms = times["ms"].get<std::vector<double>>();
  ASSERT_EQ(ms.size(), 30u);
  EXPECT_GE(times["senders"].get<int>(), 2) << "an RTP sender and the IS-07 senders";
  std::sort(ms.begin(), ms.end());
  EXPECT_LT(ms[ms.size() / 2], 100.0) << times.dump();
  EXPECT_LT(ms.back(), 1000.0) << times.dump();
  EXPECT_EQ(engine.Stop(), 0);
}

}  // namespace nmos_connection_process_test

namespace nmos_connection_process_test {

// Eight unauthenticated controllers activate a sender and a receiver as fast
// as they are answered: every PATCH is served, and the log holds a bounded
// number of activation lines (each resource's budget) and says how many it
// left out.
TEST(NmosConnectionProcess, AnActivationFloodIsServedButNotLoggedLineByLine) {
  const int port = FreePort();
  RunningEngine engine(NmosSettings("127.0.0.1", port, FreePort()));
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const std::size_t before = engine.LogThroughMarker().size();
  const auto result = PythonClient::Run(
      kClient, {"patchflood", engine.data().file("grpc.sock"), std::to_string(port), "6", "8"}, 120s);
  ASSERT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  const auto flood = nlohmann::json::parse(result.out.substr(result.out.rfind('{')), nullptr, false);
  ASSERT_TRUE(flood.is_object()) << result.out;
  const std::string log = engine.LogThroughMarker();
  const std::size_t lines = orvex::testing::CountIn(log.substr(before), " via IS-05");
  std::cout << flood["patches"] << " PATCHes in 6 s: " << lines << " activation lines, "
            << log.size() - before << " bytes of log\n";
  EXPECT_GT(flood["patches"].get<int>(), 200) << result.out;
  // Each resource: a burst of 10, then one a second (and the seconds the
  // streams took to come up).
  EXPECT_GE(lines, 2u) << log;
  EXPECT_LE(lines, 2u * (10 + 6 + 10)) << log;
  EXPECT_NE(log.find("NMOS left out "), std::string::npos) << log.substr(before);
  EXPECT_LT(log.size() - before, 64u * 1024) << "bytes of log for the flood";
  EXPECT_EQ(engine.Stop(), 0);
}

}  // namespace nmos_connection_process_test

namespace nmos_connection_process_test {

// A receiver moved by a controller just before the engine stops is stored
// where it was moved, with the routes from its channels: the stop's last save
// takes the move, which no API call marked, and the restarted stream receives
// there.
TEST(NmosConnectionProcess, AReceiverMovedJustBeforeAStopIsStoredMoved) {
  const int port = FreePort();
  RunningEngine engine(NmosSettings("127.0.0.1", port, FreePort()));
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const std::string in_a = std::to_string(FreePort(SOCK_DGRAM)), in_b = std::to_string(FreePort(SOCK_DGRAM));
  auto result = PythonClient::Run(kClient, {"move", engine.data().file("grpc.sock"), std::to_string(port), in_a, in_b,
                                            std::to_string(FreePort(SOCK_DGRAM))},
                                  60s);
  ASSERT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
  engine.Restart();
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  result = PythonClient::Run(kClient, {"receives", std::to_string(port), in_b}, 60s);
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  // Its routes were stored with it.
  result = PythonClient::Run(kClient, {"routed", engine.data().file("grpc.sock")}, 60s);
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
}

// A controller's transport file names another format at the address and port
// the receiver already has (its sender now sends 4 channels of L16, on a
// free-running clock): the inbound stream is renewed in that format and
// retimed, and is so again after a restart, its active document naming the
// file it was activated with.
TEST(NmosConnectionProcess, ATransportFileOfANewFormatAtTheSameAddressRenewsTheReceiver) {
  const int port = FreePort();
  RunningEngine engine(NmosSettings("127.0.0.1", port, FreePort()));
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const std::string in = std::to_string(FreePort(SOCK_DGRAM));
  auto result = PythonClient::Run(kClient, {"reformat", engine.data().file("grpc.sock"), std::to_string(port), in,
                                            std::to_string(FreePort(SOCK_DGRAM))},
                                  60s);
  ASSERT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("NMOS receiver 11 now receives 127.0.0.1:" + in)) << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
  engine.Restart();
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  result = PythonClient::Run(kClient, {"format", engine.data().file("grpc.sock"), std::to_string(port), in}, 60s);
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
}

// A controller moves an AES-256 receiver with an independent clock: the
// stream it then runs on the new port is still encrypted with the same key,
// still on its own clock, and the stored configuration keeps the key.
TEST(NmosConnectionProcess, AnEncryptedReceiverMovedByAControllerStaysEncrypted) {
  constexpr char kKey[] = "7e1d0c9b8a796857463524130f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c";
  const int port = FreePort();
  RunningEngine engine(NmosSettings("127.0.0.1", port, FreePort()));
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto result =
      PythonClient::Run(kClient, {"securemove", engine.data().file("grpc.sock"), std::to_string(port),
                                  std::to_string(FreePort(SOCK_DGRAM)), std::to_string(FreePort(SOCK_DGRAM)), kKey},
                        60s);
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
  EXPECT_NE(orvex::testing::ReadWholeFile(engine.data().file("default.config.json")).find(kKey), std::string::npos);
}

// A controller activating senders onto a multicast group whose streams
// cannot send to one (ML-KEM, TCP, SRT) is refused with why, as the API
// refuses such a stream, and each stream goes on sending, and is stored,
// where it did (a loopback-only namespace: nothing leaves it either way).
TEST(NmosConnectionProcess, ASenderWhoseStreamCannotSendToAGroupIsNotMovedOntoOne) {
  orvex::testing::LoopbackOnlyNamespace offline("nmos-unmovable");
  if (!offline.Available()) GTEST_SKIP() << offline.WhyNot();
  const int port = FreePort();
  RunningEngine engine(NmosSettings("127.0.0.1", port, FreePort()), offline.Name());
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const std::vector<int> outs{FreePort(), FreePort(), FreePort()};
  std::vector<std::string> arguments{"unmovable", engine.data().file("grpc.sock"), std::to_string(port)};
  for (const int out : outs) arguments.push_back(std::to_string(out));
  const auto result = PythonClient::Run(kClient, arguments, 60s, offline.Name());
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
  const std::string stored = orvex::testing::ReadWholeFile(engine.data().file("default.config.json"));
  EXPECT_EQ(stored.find("239.69.4.4"), std::string::npos) << stored;
}

// A sender the engine's API sends to an IPv6 address from its IPv4
// interface: a controller's own staged leg, sent back and activated, is
// taken and leaves the stream where it sends, while a move to another IPv6
// address is still refused as of the other family.
TEST(NmosConnectionProcess, ASenderOfTheOtherFamilyTakesBackItsOwnLeg) {
  const int port = FreePort();
  RunningEngine engine(NmosSettings("127.0.0.1", port, FreePort()) + "[network]\nipv6_enabled = true\n");
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  const auto result = PythonClient::Run(
      kClient, {"otherfamily", engine.data().file("grpc.sock"), std::to_string(port), std::to_string(FreePort(SOCK_DGRAM))});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  EXPECT_EQ(engine.LogThroughMarker().find("OutboundStream[24]: destination moved"), std::string::npos);
  EXPECT_EQ(engine.Stop(), 0);
}

// A controller moves both halves of a duplex stream: the duplex stream, as
// listed and as stored, follows them, and after a restart its receive half
// is where the controller moved it.
TEST(NmosConnectionProcess, ADuplexStreamMovedByAControllerStaysMovedThroughARestart) {
  const int port = FreePort();
  RunningEngine engine(NmosSettings("127.0.0.1", port, FreePort()));
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const std::string rx_a = std::to_string(FreePort(SOCK_DGRAM)), rx_b = std::to_string(FreePort(SOCK_DGRAM));
  const std::string tx_a = std::to_string(FreePort(SOCK_DGRAM)), tx_b = std::to_string(FreePort(SOCK_DGRAM));
  const std::string socket = engine.data().file("grpc.sock");
  auto result = PythonClient::Run(kClient, {"duplexmove", socket, std::to_string(port), rx_a, rx_b, tx_a, tx_b}, 60s);
  ASSERT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  result = PythonClient::Run(kClient, {"duplexports", socket, std::to_string(port), rx_b, tx_b}, 60s);
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  ASSERT_TRUE(engine.WaitForLog("Duplex stream 31 now sends to 127.0.0.1:" + tx_b)) << engine.Log();
  // The stored configuration takes the moved halves.
  const auto stored_ports = [&] {
    const auto document = nlohmann::json::parse(orvex::testing::ReadWholeFile(engine.data().file("default.config.json")),
                                                nullptr, false);
    if (!document.is_object() || !document.contains("duplex_streams")) return std::string();
    for (const auto& duplex : document["duplex_streams"])
      if (duplex.value("session_id", 0) == 31)
        return duplex.dump();
    return std::string();
  };
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] {
        const std::string duplex = stored_ports();
        return duplex.find("\"port\":" + rx_b) != std::string::npos &&
               duplex.find("\"port\":" + tx_b) != std::string::npos;
      },
      20s))
      << stored_ports();
  EXPECT_EQ(engine.Stop(), 0);
  // Staged documents edited into the wrong types are not taken: the halves
  // start staged as they are active.
  const std::string state_path = engine.data().file("nmos_connection.json");
  auto state = nlohmann::json::parse(orvex::testing::ReadWholeFile(state_path), nullptr, false);
  ASSERT_TRUE(state.is_object() && !state.empty()) << state.dump();
  for (auto& [id, staged] : state.items()) staged["master_enable"] = "yes";
  orvex::testing::WriteWholeFile(state_path, state.dump(2));

  engine.Restart();
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitForLog("Duplex stream 31 started")) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("is not used, master_enable must be a boolean")) << engine.Log();
  result = PythonClient::Run(kClient, {"duplexports", socket, std::to_string(port), rx_b, tx_b}, 60s);
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
  // Edited to lack their transport parameters: what they name is taken, the
  // rest is the resource's own, and the documents served stay whole.
  state = nlohmann::json::parse(orvex::testing::ReadWholeFile(state_path), nullptr, false);
  ASSERT_TRUE(state.is_object() && !state.empty()) << state.dump();
  for (auto& [id, staged] : state.items()) staged.erase("transport_params");
  orvex::testing::WriteWholeFile(state_path, state.dump(2));
  engine.Restart();
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitForLog("Duplex stream 31 started")) << engine.Log();
  result = PythonClient::Run(kClient, {"duplexports", socket, std::to_string(port), rx_b, tx_b}, 60s);
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
  // Edited to nest a parameter a few hundred thousand levels deep (it
  // parses; each copy of it would recurse as deep): the file is refused
  // whole, its last good generation taken, and the engine starts as before.
  const std::string first_id = state.begin().key();
  orvex::testing::WriteWholeFile(state_path, "{\"" + first_id + "\":{\"transport_params\":[{\"ext_x\":" +
                                                 std::string(300000, '[') + std::string(300000, ']') + "}]}}");
  engine.Restart();
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitForLog("Duplex stream 31 started")) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("nmos_connection.json is kept as")) << engine.Log();
  result = PythonClient::Run(kClient, {"duplexports", socket, std::to_string(port), rx_b, tx_b}, 60s);
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
}

// Eight unauthenticated controllers move the receiver between two ports with
// immediate activations for 10 s: each move stops the inbound stream and
// starts it on the other port, and every layer below (the UDP listener, the
// port registry, the stream) writes its lines for it. The log file and the
// engine's output (which carries the same lines) each grow by at most 2 MB,
// the log says what it left out, and the stop's own wake-up of a receive thread is no dropped packet.
TEST(NmosConnectionProcess, ReceiverMovesFromEightControllersWriteABoundedLog) {
  orvex::testing::TempFolder logs;
  const std::string log_file = logs.file("engine.log");
  const int port = FreePort();
  RunningEngine engine("log_file = " + log_file + "\n" + NmosSettings("127.0.0.1", port, FreePort()));
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const std::size_t output_before = engine.LogThroughMarker().size();
  const std::size_t file_before = orvex::testing::ReadWholeFile(log_file).size();
  const auto result = PythonClient::Run(kClient,
                                        {"moveflood", engine.data().file("grpc.sock"), std::to_string(port), "10", "8",
                                         std::to_string(FreePort(SOCK_DGRAM)), std::to_string(FreePort(SOCK_DGRAM)),
                                         std::to_string(FreePort(SOCK_DGRAM))},
                                        120s);
  ASSERT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  const auto flood = nlohmann::json::parse(result.out.substr(result.out.rfind('{')), nullptr, false);
  ASSERT_TRUE(flood.is_object()) << result.out;
  const std::string output = engine.LogThroughMarker().substr(output_before);
  const std::string file = orvex::testing::ReadWholeFile(log_file).substr(file_before);
  const std::size_t moves = orvex::testing::CountIn(output, " now receives 127.0.0.1:");
  std::cout << flood["patches"] << " PATCHes in 10 s: " << file.size() << " bytes of log file, " << output.size()
            << " bytes of output, " << moves << " move lines\n";
  EXPECT_GT(flood["patches"].get<int>(), 200) << result.out;
  // The output carries every line of the file too: each is bounded alone.
  EXPECT_LE(file.size(), 2u * 1024 * 1024) << "bytes of log file for the flood";
  EXPECT_LE(output.size(), 2u * 1024 * 1024) << "bytes of output for the flood";
  EXPECT_NE(output.find(" left out "), std::string::npos) << output.substr(0, 4096);
  EXPECT_EQ(orvex::testing::CountIn(output, "packet dropped (no IP_PKTINFO)"), 0u);
  EXPECT_EQ(engine.Stop(), 0);
}

}  // namespace nmos_connection_process_test
