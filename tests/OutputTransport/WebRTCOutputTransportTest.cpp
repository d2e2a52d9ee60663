// The WebRTC hand-off: payloads without the RTP header, with their RTP timestamps, to the track's callback.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "OutputTransport/WebRTCOutputTransport.h"
#include "support/CapturingLogSink.h"

namespace {

// Sends small hand-built RTP packets through the transport and checks what its callback receives,
// what SendAudio returns and which error text is left behind. RtpWith supplies the packets: a
// fixed 12-byte header in which just the sequence number varies, then the payload. The callbacks
// write to locals of the test by reference, and the results are read straight after each send, so
// delivery has to happen inside SendAudio. The second test is one chain of states (closed,
// reopened, callback replaced several times), so its steps depend on their order.
std::vector<std::uint8_t> RtpWith(std::uint16_t sequence, std::vector<std::uint8_t> payload) {
  std::vector<std::uint8_t> packet = {0x80, 96, static_cast<std::uint8_t>(sequence >> 8),
                                      static_cast<std::uint8_t>(sequence), 1, 2, 3, 4, 5, 6, 7, 8};
  packet.resize(12 + payload.size());
  std::copy(payload.begin(), payload.end(), packet.begin() + 12);
  return packet;
}

}  // namespace

TEST(WebRTCOutputTransportTest, HandsPayloadsWithoutTheHeader) {
  orvex::testing::CapturingLogSink log;
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::uint32_t> timestamps;
  WebRTCOutputTransport sender(42, [&](const std::uint8_t* data, std::size_t length, std::uint32_t timestamp) {
    frames.emplace_back(data, data + length);
    timestamps.push_back(timestamp);
  });
  EXPECT_TRUE(log.any("WebRTCOutputTransport: Created for WebRTC:session-42"));
  EXPECT_EQ(sender.GetDescription(), "WebRTC:session-42");
  EXPECT_TRUE(sender.HandlesRtpPacketization());
  EXPECT_TRUE(sender.IsReady());
  const auto a = RtpWith(1, {9, 8, 7}), b = RtpWith(2000, {9, 8, 7});
  EXPECT_TRUE(sender.SendAudio(a.data(), a.size(), 480, 0));
  // 4294967136 is 2^32 - 160, close to the top of the 32-bit range, so a narrower or signed
  // conversion would show. The header bytes carry the same timestamp field in both packets, so the
  // differing values expected below can come only from the argument.
  EXPECT_TRUE(sender.SendAudio(b.data(), b.size(), 4294967136u, 0));
  const auto header_only = RtpWith(3, {});
  // Exactly 12 bytes is the smallest packet accepted: the callback still runs, with length 0, and
  // adds an empty frame.
  EXPECT_TRUE(sender.SendAudio(header_only.data(), header_only.size(), 0, 0));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], (std::vector<std::uint8_t>{9, 8, 7}));
  EXPECT_EQ(frames[0], frames[1]);
  EXPECT_TRUE(frames[2].empty());
  EXPECT_EQ(timestamps, (std::vector<std::uint32_t>{480, 4294967136u, 0}));
  // One byte short of a header. The send fails with an error text and the callback is not run, yet
  // the dropped-packet count stays at 0.
  EXPECT_FALSE(sender.SendAudio(a.data(), 11, 0, 0));
  EXPECT_EQ(sender.GetLastError(), "Packet too small (11 bytes, need at least 12)");
  EXPECT_EQ(sender.GetDroppedPackets(), 0u);
}

TEST(WebRTCOutputTransportTest, CloseReopenAndThrowingCallbacks) {
  orvex::testing::CapturingLogSink log;
  int first = 0, second = 0;
  WebRTCOutputTransport sender(7, [&](const std::uint8_t*, std::size_t, std::uint32_t) { ++first; });
  const auto packet = RtpWith(1, {1});
  sender.MarkClosed("track ended");
  EXPECT_FALSE(sender.IsReady());
  EXPECT_EQ(sender.GetLastError(), "track ended");
  EXPECT_FALSE(sender.SendAudio(packet.data(), packet.size(), 0, 0));
  EXPECT_TRUE(log.has(orvex::log::LogSeverity::kWarning, "WebRTCOutputTransport[7]: Transport is closed"));
  // Closing twice keeps the first reason and logs nothing more.
  sender.MarkClosed("again");
  EXPECT_EQ(log.matching("Marked closed - ").size(), 1u);
  EXPECT_EQ(sender.GetLastError(), "track ended");

  // Reopening installs the new callback and clears the last error. The first callback's count
  // stays 0 because the one send before this met a closed transport.
  sender.Reopen([&](const std::uint8_t*, std::size_t, std::uint32_t) { ++second; });
  EXPECT_TRUE(sender.IsReady());
  EXPECT_EQ(sender.GetLastError(), "");
  EXPECT_TRUE(sender.SendAudio(packet.data(), packet.size(), 0, 0));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);

  sender.SetCallback([](const std::uint8_t*, std::size_t, std::uint32_t) { throw std::runtime_error("track gone"); });
  EXPECT_TRUE(log.any("WebRTCOutputTransport[7]: Callback updated"));
  EXPECT_FALSE(sender.SendAudio(packet.data(), packet.size(), 0, 0));
  EXPECT_EQ(sender.GetLastError(), "Callback exception: track gone");
  // An int is not a std::exception, so there is no message to quote and a fixed text is reported
  // instead. Neither kind of exception may leave SendAudio.
  sender.SetCallback([](const std::uint8_t*, std::size_t, std::uint32_t) { throw 5; });
  EXPECT_FALSE(sender.SendAudio(packet.data(), packet.size(), 0, 0));
  EXPECT_EQ(sender.GetLastError(), "Callback threw unknown exception");
  sender.SetCallback([&](const std::uint8_t*, std::size_t, std::uint32_t) { ++second; });
  EXPECT_TRUE(sender.SendAudio(packet.data(), packet.size(), 0, 0));
  // An empty callback makes sends fail but does not close the transport, so IsReady stays true.
  sender.SetCallback({});
  EXPECT_FALSE(sender.SendAudio(packet.data(), packet.size(), 0, 0));
  EXPECT_EQ(sender.GetLastError(), "No callback configured");
  EXPECT_TRUE(sender.IsReady());
}
