// The SAP listener's records and the announced-clock registry, fed datagrams
// directly: what is kept, replaced, withdrawn and ignored, and how long heard
// sessions and clocks live (RFC 2974: ten announcement intervals or an hour,
// whichever is longer) with the caps on both.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "inbound/SdpClockRegistry.h"
#include "sdp/SdpWorker.h"
#include "sdp/SapPeer.h"

namespace sap_listener_test {

using orvex::testing::sap::MakePacket;
using namespace std::chrono_literals;

std::string Sdp(const std::string& origin, std::uint64_t id, std::int64_t version, const std::string& group,
                int port = 5004, const std::string& refclk = "ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0") {
  return "v=0\r\no=- " + std::to_string(id) + " " + std::to_string(version) + " IN IP4 " + origin +
         "\r\ns=x\r\nc=IN IP4 " + group + "/32\r\nt=0 0\r\nm=audio " + std::to_string(port) +
         " RTP/AVP 96\r\na=rtpmap:96 L24/48000/2\r\na=ts-refclk:" + refclk + "\r\na=mediaclk:direct=7\r\n";
}

struct SapListenerTest : ::testing::Test {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  SdpWorker worker{nullptr, nullptr, nullptr};
  std::vector<std::string> heard;

  void SetUp() override {
    worker.SetClockForTest([this] { return now; });
    worker.SetRecordCallback([this](const std::string& d) { heard.push_back(d); });
    std::lock_guard hold(orvex::SdpClockRegistry::mutex());
    orvex::SdpClockRegistry::entries().clear();
  }
  std::vector<std::string> Records() {
    std::vector<std::string> out;
    worker.GetSdpRecords(out);
    return out;
  }
  // The sweep runs at most once a second of the injected clock.
  void Advance(std::chrono::steady_clock::duration by) {
    now += by;
    worker.ExpireRecords();
  }
};

TEST_F(SapListenerTest, AnnouncementsAreKeptPerOriginAndSessionUntilWithdrawn) {
  const std::string a1 = MakePacket(Sdp("10.0.0.1", 5, 1, "239.1.1.1"), 1, "10.0.0.1");
  const std::string a2 = MakePacket(Sdp("10.0.0.1", 5, 2, "239.1.1.1"), 2, "10.0.0.1");
  const std::string other_origin = MakePacket(Sdp("10.0.0.2", 5, 1, "239.1.1.2"), 1, "10.0.0.2");
  worker.OnSapDatagram(a1);
  worker.OnSapDatagram(a1);  // a repeat is passed on again
  worker.OnSapDatagram(other_origin);
  worker.OnSapDatagram(a2);  // a new version replaces the session's record
  EXPECT_EQ(Records(), (std::vector<std::string>{a2, other_origin}));
  EXPECT_EQ(heard, (std::vector<std::string>{a1, a1, other_origin, a2}));
  const auto clock = orvex::SdpClockRegistry::Find("239.1.1.1", 5004);
  ASSERT_TRUE(clock);
  EXPECT_EQ(clock->media_clock_offset, 7);
  EXPECT_TRUE(clock->ptp_reference);

  // A deletion carrying only the origin line withdraws the record; the clock stays.
  worker.OnSapDatagram(MakePacket("v=0\r\no=- 5 2 IN IP4 10.0.0.1\r\n", 2, "10.0.0.1", true));
  EXPECT_EQ(Records(), (std::vector<std::string>{other_origin}));
  EXPECT_EQ(heard.size(), 4u);
  EXPECT_TRUE(orvex::SdpClockRegistry::Find("239.1.1.1", 5004));

  // Session ids and versions take the whole unsigned 64-bit range (an NTP
  // time stamp, as RFC 4566 recommends, is past the signed one).
  const std::string ntp = "v=0\r\no=- 16138823439017951232 18446744073709551615 IN IP4 10.0.0.3\r\ns=x\r\n"
                          "c=IN IP4 239.1.1.3/32\r\nt=0 0\r\nm=audio 5004 RTP/AVP 96\r\n";
  const std::string large = MakePacket(ntp, 3, "10.0.0.3");
  worker.OnSapDatagram(large);
  EXPECT_EQ(Records(), (std::vector<std::string>{other_origin, large}));
  EXPECT_TRUE(orvex::SdpClockRegistry::Find("239.1.1.3", 5004));
  worker.OnSapDatagram(MakePacket("v=0\r\no=- 16138823439017951232 1 IN IP4 10.0.0.3\r\n", 3, "10.0.0.3", true));
  EXPECT_EQ(Records(), (std::vector<std::string>{other_origin}));
}

TEST_F(SapListenerTest, DatagramsThatAreNotSapv1SdpAreIgnored) {
  const std::string good = MakePacket(Sdp("10.0.0.1", 9, 1, "239.1.1.9"), 1, "10.0.0.1");
  std::string version2 = good;
  version2[0] = 0x40;
  std::string version0 = good;
  version0[0] = 0x00;
  std::string encrypted = good;
  encrypted[0] = 0x22;
  std::string compressed = good;
  compressed[0] = 0x21;
  std::string long_auth = good.substr(0, 8);
  long_auth[1] = 100;  // 400 bytes of authentication data announced, none there
  std::string other_type = good;
  other_type.replace(8, 15, "application/xyz");
  const std::vector<std::string> bad = {
      "",
      std::string(1, '\x20'),
      good.substr(0, 7),
      good.substr(0, 8),
      version2,
      version0,
      encrypted,
      compressed,
      long_auth,
      other_type,
      MakePacket("v=0\r\ns=no origin\r\n", 1, "10.0.0.1"),
      MakePacket("v=0\r\no=- abc 1 IN IP4 10.0.0.1\r\n", 1, "10.0.0.1"),
      MakePacket("v=0\r\no=-  1 IN IP4 10.0.0.1\r\n", 1, "10.0.0.1"),
      MakePacket("v=0\r\no=- 99999999999999999999999 1 IN IP4 10.0.0.1\r\n", 1, "10.0.0.1"),
      MakePacket("v=0\r\no=- 18446744073709551616 1 IN IP4 10.0.0.1\r\n", 1, "10.0.0.1"),
      MakePacket("v=0\r\no=- 1 1 IN IPX 10.0.0.1\r\n", 1, "10.0.0.1"),
      std::string(4096, '\xff'),
  };
  for (const std::string& datagram : bad) worker.OnSapDatagram(datagram);
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(heard.empty());
  EXPECT_FALSE(orvex::SdpClockRegistry::Find("239.1.1.9", 5004));

  // SDP without a payload type is SAP too (RFC 2974 section 3).
  worker.OnSapDatagram(good.substr(0, 8) + Sdp("10.0.0.1", 9, 1, "239.1.1.9"));
  worker.OnSapDatagram(good);
  EXPECT_EQ(Records(), (std::vector<std::string>{good}));
}

TEST_F(SapListenerTest, SessionsAndClocksNotHeardAgainAreForgotten) {
  const std::string quick = MakePacket(Sdp("10.0.0.1", 1, 1, "239.2.2.1"), 1, "10.0.0.1");
  const std::string slow = MakePacket(Sdp("10.0.0.1", 2, 1, "239.2.2.2"), 2, "10.0.0.1");
  worker.OnSapDatagram(quick);
  worker.OnSapDatagram(slow);
  // The slow session announces every 10 minutes: it lives ten intervals, 100 minutes.
  now += 10min;
  worker.OnSapDatagram(slow);
  Advance(49min);
  EXPECT_EQ(Records().size(), 2u);
  Advance(2min);  // the quick one, heard once 61 minutes ago, has outlived its hour
  EXPECT_EQ(Records(), (std::vector<std::string>{slow}));
  EXPECT_FALSE(orvex::SdpClockRegistry::Find("239.2.2.1", 5004));
  EXPECT_TRUE(orvex::SdpClockRegistry::Find("239.2.2.2", 5004));
  Advance(48min);
  EXPECT_EQ(Records(), (std::vector<std::string>{slow}));
  Advance(2min);  // 101 minutes after its last announcement
  EXPECT_TRUE(Records().empty());
  EXPECT_FALSE(orvex::SdpClockRegistry::Find("239.2.2.2", 5004));

  // With no listen thread sweeping (a scan stopped), a reader still sees
  // only what has not outlived its lifetime.
  worker.OnSapDatagram(quick);
  EXPECT_EQ(Records(), (std::vector<std::string>{quick}));
  now += 61min;
  EXPECT_TRUE(Records().empty());
  EXPECT_FALSE(orvex::SdpClockRegistry::Find("239.2.2.1", 5004));
}

TEST_F(SapListenerTest, RecordsAndClocksAreCappedOldestFirst) {
  const auto packet = [](std::uint64_t id) {
    const std::string group = "239.3." + std::to_string(id / 250) + "." + std::to_string(id % 250);
    return MakePacket(Sdp("10.0.0.1", id, 1, group), static_cast<std::uint16_t>(id), "10.0.0.1");
  };
  const std::size_t total = std::max(SdpWorker::kMaxRecords, orvex::SdpClockRegistry::kMaxEntries) + 10;
  for (std::uint64_t id = 0; id < total; ++id) {
    worker.OnSapDatagram(packet(id));
    now += 1ms;
  }
  const auto records = Records();
  EXPECT_EQ(records.size(), SdpWorker::kMaxRecords);
  const std::size_t dropped = total - SdpWorker::kMaxRecords;
  for (std::uint64_t id = 0; id < dropped; ++id) {
    EXPECT_EQ(std::find(records.begin(), records.end(), packet(id)), records.end()) << id;
  }
  EXPECT_NE(std::find(records.begin(), records.end(), packet(dropped)), records.end());
  std::lock_guard hold(orvex::SdpClockRegistry::mutex());
  EXPECT_EQ(orvex::SdpClockRegistry::entries().size(), orvex::SdpClockRegistry::kMaxEntries);
  EXPECT_FALSE(orvex::SdpClockRegistry::entries().contains({"239.3.0.0", 5004}));
  EXPECT_TRUE(orvex::SdpClockRegistry::entries().contains({"239.3.0.10", 5004}));
}

// One host announcing session after session takes its own oldest out once it
// holds its share, never the sessions and clocks other devices announced.
TEST_F(SapListenerTest, OneSendingHostCannotPushOtherDevicesOut) {
  const std::string device = MakePacket(Sdp("10.0.0.2", 1, 1, "239.9.9.9"), 1, "10.0.0.2");
  worker.OnSapDatagram(device, "10.0.0.2");
  const auto flood = [](std::uint64_t id) {
    const std::string group = "239.3." + std::to_string(id / 250) + "." + std::to_string(id % 250);
    return MakePacket(Sdp("10.0.0.66", id, 1, group), static_cast<std::uint16_t>(id), "10.0.0.66");
  };
  const std::size_t total = SdpWorker::kMaxRecords + 10;
  for (std::uint64_t id = 0; id < total; ++id) {
    now += 1ms;
    worker.OnSapDatagram(flood(id), "10.0.0.66");
  }
  const auto records = Records();
  EXPECT_NE(std::find(records.begin(), records.end(), device), records.end()) << "the device's session was pushed out";
  EXPECT_EQ(records.size(), SdpWorker::kMaxRecordsPerSender + 1);
  EXPECT_NE(std::find(records.begin(), records.end(), flood(total - 1)), records.end());
  EXPECT_EQ(std::find(records.begin(), records.end(), flood(total - 1 - SdpWorker::kMaxRecordsPerSender)),
            records.end());
  EXPECT_TRUE(orvex::SdpClockRegistry::Find("239.9.9.9", 5004)) << "the device's clock was pushed out";
  std::lock_guard hold(orvex::SdpClockRegistry::mutex());
  EXPECT_EQ(orvex::SdpClockRegistry::entries().size(), orvex::SdpClockRegistry::kMaxEntriesPerSender + 1);
}

// A sender may write an IPv6 address otherwise than a stream's settings do;
// the stream finds its sender's clock all the same, heard or held.
TEST_F(SapListenerTest, AStreamFindsItsSendersClockHoweverEitherWritesTheAddress) {
  const std::string sdp = "v=0\r\no=- 8 1 IN IP4 10.0.0.8\r\ns=x\r\nc=IN IP6 FF3E::1234\r\nt=0 0\r\n"
                          "m=audio 5004 RTP/AVP 96\r\na=ts-refclk:localmac=02-00-00-00-00-08\r\n";
  worker.OnSapDatagram(MakePacket(sdp, 8, "10.0.0.8"), "10.0.0.8");
  for (const char* written : {"ff3e::1234", "FF3E::1234", "ff3e:0:0::1234"}) {
    const auto clock = orvex::SdpClockRegistry::Find(written, 5004);
    ASSERT_TRUE(clock) << written;
    EXPECT_TRUE(clock->other_reference) << written;
  }
  EXPECT_FALSE(orvex::SdpClockRegistry::Find("ff3e::1235", 5004));

  orvex::SdpClockRegistry::Hold("receiver 1", "v=0\r\nc=IN IP6 ff3e::0:99\r\nm=audio 5006 RTP/AVP 96\r\n"
                                "a=ts-refclk:ptp=traceable\r\n", now);
  const auto held = orvex::SdpClockRegistry::Find("FF3E::99", 5006);
  orvex::SdpClockRegistry::Release("receiver 1");
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->ptp_reference);
}

}  // namespace sap_listener_test
