// Duplex streams in the running engine: the refusals and the rollback of a
// half-started stream, GStreamer as the far end both ways, the listing as one
// entity, and the stream back after a restart; the routing matrix and duplex
// streams carried by whole configurations, and a stored input on the duplex
// stream's receive port left out at the start.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/GstL24Receiver.h"
#include "support/PythonClient.h"
#include "support/RtpPacket.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"
#include "support/ToneMeasure.h"
#include "support/WaitUntil.h"

namespace duplex_stream_engine_test {

using orvex::testing::ChildProcess;
using orvex::testing::FreePort;
using orvex::testing::FreePortBlock;
using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

constexpr const char* kGst = "/usr/bin/gst-launch-1.0";

class DuplexStreamEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(PythonClient::Prepare(), "");
    ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  }

  std::string Client(const std::vector<std::string>& args) {
    const auto result = PythonClient::RunCommand("stream_routing/duplex_client.py", engine_.data().file("grpc.sock"), args);
    EXPECT_EQ(result.code, 0) << result.out << result.err << engine_.Log();
    return result.out;
  }

  // Waits until a save of the running configuration holds the text.
  bool StoredConfigurationHolds(const std::string& text) {
    return orvex::testing::WaitUntil(
        [&] {
          return orvex::testing::ReadWholeFile(engine_.data().file("default.config.json")).find(text) !=
                 std::string::npos;
        },
        20s);
  }

  RunningEngine engine_;
};

std::vector<float> LeftOfStereoL24(const std::string& bytes) {
  std::vector<float> out;
  for (std::size_t i = 0; i + 6 <= bytes.size(); i += 6)
    out.push_back(orvex::testing::L24Sample(reinterpret_cast<const std::uint8_t*>(bytes.data() + i)));
  return out;
}

// A GStreamer receiver of stereo L24 that tells whether the last second it
// decoded holds a tone of the frequency.
struct GstListener {
  GstListener(int port, const std::string& raw)
      : decoder(kGst, orvex::testing::GstL24ReceiverArgs(port, 50, raw)), file(raw) {}

  // Receive sides hold their audio until they have calibrated to the
  // sender's clock, so silence comes first.
  bool Hears(double frequency) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::vector<float> left = LeftOfStereoL24(orvex::testing::ReadWholeFile(file));
      decoded = left.size();
      if (left.size() >= 48000u) {
        last_frequency = orvex::testing::ToneFrequency(left, left.size() - 48000, 48000, 48000);
        if (std::abs(last_frequency - frequency) < frequency * 0.01) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::string Why() const {
    return std::to_string(last_frequency) + " Hz in " + std::to_string(decoded) + " frames; " + decoder.err();
  }

  ChildProcess decoder;
  std::string file;
  double last_frequency = 0;
  std::size_t decoded = 0;
};

// The far end of a duplex stream: GStreamer sends 440 Hz into its receive
// side and hears the engine's 1000 Hz tone from its send side; a monitor
// hears what the receive side got, through an ordinary outbound stream.
struct FarEnd {
  FarEnd(int in_port, int out_port, int monitor_port, const orvex::testing::TempFolder& folder)
      : hears_send(out_port, folder.file("send.s24be")),
        hears_receive(monitor_port, folder.file("receive.s24be")),
        sender(kGst, {"-q", "audiotestsrc", "is-live=true", "samplesperbuffer=48", "freq=440", "volume=0.5", "!",
                      "audio/x-raw,format=S24BE,rate=48000,channels=2,layout=interleaved", "!", "rtpL24pay",
                      "pt=96", "min-ptime=1000000", "max-ptime=1000000", "!", "udpsink", "host=127.0.0.1",
                      "port=" + std::to_string(in_port), "sync=false", "async=false"}) {}

  GstListener hears_send;
  GstListener hears_receive;
  ChildProcess sender;
};

TEST_F(DuplexStreamEngineTest, RefusalsAndAFailedSendSideLeaveNothingHalfRunning) {
  // The client's streams take the ports from the first to the fourteenth after it.
  const int ports = FreePortBlock(15);
  ASSERT_NE(ports, 0);
  EXPECT_NE(Client({"refusals", std::to_string(ports)}).find("REFUSALS OK"), std::string::npos);
  const std::string log = engine_.LogThroughMarker();
  for (const char* text :
       {"Duplex stream 710 refused: it needs a session id, 1 to 2 channels, and both a receive and a send side",
        "Duplex stream 714 refused: its send side needs exactly one destination address, it has 2",
        "Duplex stream 720 already exists",
        "AddInboundAudioStreams: refusing stream 720, its session id is that of duplex stream 720, whose receive side "
        "AddDuplexStreams sets",
        "Duplex stream 701 refused: an outbound stream already uses that session id",
        "Duplex stream 702 refused: an inbound stream already uses that session id",
        "Duplex stream 730: the send side could not start, so the receive side was stopped"})
    EXPECT_NE(log.find(text), std::string::npos) << text;
}

TEST_F(DuplexStreamEngineTest, GStreamerHearsAndIsHeardBothWaysListedOnlyAsTheDuplexStreamAlsoAfterARestart) {
  struct stat st {};
  if (::stat(kGst, &st) != 0) GTEST_SKIP() << kGst << " is missing (gstreamer1.0-tools)";
  const int in_port = FreePort(SOCK_DGRAM), out_port = FreePort(SOCK_DGRAM), monitor_port = FreePort(SOCK_DGRAM);
  EXPECT_EQ(Client({"add", "740", std::to_string(in_port), std::to_string(out_port), std::to_string(monitor_port)}),
            "status [1]\nroutes [1, 1] [1, 1]\n");
  {
    orvex::testing::TempFolder folder;
    FarEnd far(in_port, out_port, monitor_port, folder);
    EXPECT_TRUE(far.hears_send.Hears(1000)) << far.hears_send.Why() << engine_.Log();
    EXPECT_TRUE(far.hears_receive.Hears(440)) << far.hears_receive.Why() << engine_.Log();
  }
  // The halves are not streams of their own; the monitor (742) is.
  const std::string listed =
      "duplex [740]\ninbound []\noutbound [742]\nfull duplex [740]\nfull inbound []\nfull outbound [742]\n"
      "full routes [(740, 742), (740, 742), (745, 740), (745, 740)]\n";
  EXPECT_EQ(Client({"list"}), listed);

  // Saved with its routes; after a restart both halves run and carry audio again.
  ASSERT_TRUE(StoredConfigurationHolds("commentary position")) << engine_.Log();
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  EXPECT_EQ(engine_.LogThroughMarker().find("Could not restore duplex stream"), std::string::npos) << engine_.Log();
  EXPECT_EQ(Client({"list"}), listed);
  {
    orvex::testing::TempFolder folder;
    FarEnd far(in_port, out_port, monitor_port, folder);
    EXPECT_TRUE(far.hears_send.Hears(1000)) << far.hears_send.Why() << engine_.Log();
    EXPECT_TRUE(far.hears_receive.Hears(440)) << far.hears_receive.Why() << engine_.Log();
  }

  // Both halves stop together; an unknown id is a failure.
  EXPECT_EQ(Client({"remove", "740", "740"}), "removed [1, 2]\n");
  const std::string without = Client({"list"});
  EXPECT_NE(without.find("duplex []\ninbound []\noutbound [742]\nfull duplex []\n"), std::string::npos) << without;
  EXPECT_EQ(without.find("(745, 740)"), std::string::npos) << without;
  // The ports are free again, and a teardown of the system forgets the registry.
  EXPECT_NE(Client({"add", "750", std::to_string(in_port), std::to_string(out_port), std::to_string(monitor_port)})
                .find("status [1]\n"),
            std::string::npos);
  EXPECT_EQ(Client({"reinitialize"}), "reinitialized 1\n");
  EXPECT_EQ(Client({"list"}),
            "duplex []\ninbound []\noutbound []\nfull duplex []\nfull inbound []\nfull outbound []\nfull routes []\n");
}

// A whole configuration with a routed stream the router refuses (its codec,
// packet time, channel count or packet size) is refused before anything is
// torn down, and the running one stays.
TEST_F(DuplexStreamEngineTest, WholeConfigurationsCarryTheRoutingMatrixAndDuplexStreamsThroughARestart) {
  // The configuration's streams take the port and the three after it.
  const int ports = FreePortBlock(4);
  ASSERT_NE(ports, 0);
  EXPECT_NE(Client({"configure", std::to_string(ports)}).find("CONFIGURE OK"), std::string::npos);
  // Started by the two whole configurations and by the change of its name;
  // the changes that carry it as it runs (read back, or as sent with the
  // receive side's mesh flag that a duplex stream drops) leave it running.
  EXPECT_EQ(engine_.CountInLog("Duplex stream 750 started with"), 3u) << engine_.Log();
  ASSERT_TRUE(StoredConfigurationHolds("second position")) << engine_.Log();
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  // The keyed streams take a moment to start: what runs is judged once the restore is done.
  ASSERT_TRUE(engine_.WaitForLog("(config apply completed)")) << engine_.Log();
  EXPECT_NE(Client({"configured"}).find("CONFIGURED OK"), std::string::npos);

  // A stored input moved onto the duplex stream's receive port: at the next
  // start the receive side has the port and the input is not restored (both
  // were bound, and one heard nothing), while the file keeps it.
  ASSERT_TRUE(engine_.Stop().has_value()) << engine_.FinalLog();
  const std::string stored_path = engine_.data().file("default.config.json");
  auto stored = nlohmann::json::parse(orvex::testing::ReadWholeFile(stored_path), nullptr, false);
  ASSERT_EQ(stored["streamRoutingIncomingStreams"].size(), 1u) << stored.dump(1);
  stored["streamRoutingIncomingStreams"][0]["source_address"]["port"] = ports + 2;
  orvex::testing::WriteWholeFile(stored_path, stored.dump());
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitForLog("(config apply completed)")) << engine_.Log();
  EXPECT_TRUE(engine_.WaitForLog("Stream routing: refusing stream 5, ")) << engine_.Log();
  EXPECT_TRUE(engine_.WaitForLog("stored entries could not be restored (routing incoming stream 5")) << engine_.Log();
  EXPECT_EQ(engine_.CountInLog("Could not restore duplex stream"), 0u) << engine_.Log();
}

}  // namespace duplex_stream_engine_test
