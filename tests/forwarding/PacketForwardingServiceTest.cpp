// The packet forwarding manager and service in process, with real loopback
// ports: per-item statuses (SUCCESS, INVALID, FAIL for a repeated id,
// PORT_IN_USE with a port the test holds), the manager's checks of sample
// rate and custom packet times, enabling, removal of unknown ids, the saved
// form against the listing, and the restore skipping records without kind.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "forwarding/PacketForwardingStream.h"
#include "forwarding/PacketForwardingStreamManager.h"
#include "RpcServer/audio/PacketForwardingService.h"
#include "config/EngineConfigs.h"
#include "support/CapturingLogSink.h"
#include "support/FreePort.h"

namespace packet_forwarding_service_test {

using orvex::testing::FreePort;

// Held as int because Add returns the response's statuses as a vector of int, which the tests
// compare whole.
constexpr int kOk = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
constexpr int kFailed = audio_worker::AUDIO_ACTION_STATUS_FAIL;
constexpr int kInvalid = audio_worker::AUDIO_ACTION_STATUS_INVALID;
constexpr int kPortInUse = audio_worker::AUDIO_ACTION_STATUS_PORT_IN_USE;

// A UDP port of the test, held as another program would hold it.
class HeldUdpPort {
 public:
  HeldUdpPort() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // FreePort only names a port, and another program may take it before the bind, so a failed
    // bind tries a new one, up to 20 times. port_ stays 0 until a bind succeeds, which also ends
    // the loop.
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      const int port = FreePort(SOCK_DGRAM);
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port_ = port;
    }
  }
  // Closing the socket gives the port back, so the object has to live as long as the test expects
  // the port to be in use.
  ~HeldUdpPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Builds an item the service accepts as it stands, so a test changes one field and knows that
// field caused the refusal. The destination gets a free port of its own on each call.
audio_worker::PacketForwardingStream Stream(std::uint32_t id, int port, const std::string& source = "127.0.0.1") {
  audio_worker::PacketForwardingStream s;
  s.set_session_id(id);
  s.set_kind(audio_worker::PACKET_FORWARDING_KIND_AUDIO);
  s.set_number_of_channels(2);
  s.set_sample_rate(48000);
  s.set_packet_time(audio_worker::PACKETTIME_1MS);
  s.mutable_source_address()->set_ip_address(source);
  s.mutable_source_address()->set_port(port);
  s.mutable_source_address()->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
  auto* d = s.add_destination_addresses();
  d->set_ip_address("127.0.0.1");
  d->set_port(FreePort(SOCK_DGRAM));
  d->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
  return s;
}

class PacketForwardingServiceTest : public ::testing::Test {
 protected:
  // The manager is left not enabled on purpose: each test calls Enable itself, and one first
  // checks what happens without it.
  void SetUp() override {
    auto settings = orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                   orvex::WebPanelConfigData::defaults(),
                                                   orvex::IntrameshConfigData::defaults());
    ASSERT_TRUE(settings);
    manager_ = std::make_shared<PacketForwardingStreamManager>(*settings, nullptr);
    service_ = std::make_unique<PacketForwardingService>(manager_);
  }

  // Calls the service method directly, with no server or client context, and returns one status
  // per item in the order given. The checks are EXPECT because ASSERT can't be used in a function
  // that returns a value.
  std::vector<int> Add(const std::vector<audio_worker::PacketForwardingStream>& streams) {
    audio_worker::AddPacketForwardingStreamsRequest request;
    request.set_user_data(41);
    for (const auto& s : streams) *request.add_packet_forwarding_streams() = s;
    audio_worker::AddPacketForwardingStreamsResponse response;
    EXPECT_TRUE(service_->AddPacketForwardingStreams(nullptr, &request, &response).ok());
    // The caller's number has to come back unchanged, whatever became of the items.
    EXPECT_EQ(response.user_data(), 41);
    return {response.status().begin(), response.status().end()};
  }

  // Declared first and so destroyed last: it is still there while the service and then the manager
  // are torn down.
  orvex::testing::CapturingLogSink log_;
  std::shared_ptr<PacketForwardingStreamManager> manager_;
  std::unique_ptr<PacketForwardingService> service_;
};

TEST_F(PacketForwardingServiceTest, EachItemGetsItsOwnStatus) {
  ASSERT_TRUE(manager_->Enable("", 8, 0, 0));
  HeldUdpPort held;
  auto no_kind = Stream(2, FreePort(SOCK_DGRAM));
  no_kind.set_kind(audio_worker::PACKET_FORWARDING_KIND_UNKNOWN);
  auto bad_concealment = Stream(3, FreePort(SOCK_DGRAM));
  // Concealment is switched on while update_media_clock_on_send stays unset, the combination the
  // service refuses.
  bad_concealment.mutable_packet_loss_concealment()->set_enabled(true);
  const int port = FreePort(SOCK_DGRAM);
  // The fourth item repeats id 1 on another free port, so its failure comes from the id and not
  // the port. The sixth succeeds after four refusals in a row, which shows that a refused item
  // doesn't stop the rest.
  EXPECT_EQ(Add({Stream(1, port), no_kind, bad_concealment, Stream(1, FreePort(SOCK_DGRAM)), Stream(4, held.port()),
                 Stream(5, FreePort(SOCK_DGRAM))}),
            (std::vector<int>{kOk, kInvalid, kInvalid, kFailed, kPortInUse, kOk}));
  EXPECT_EQ(log_.matching("AddPacketForwardingStreams: refusing stream 2, its kind is not set (audio, video or data)")
                .size(),
            1u);
  EXPECT_EQ(log_.matching("AddPacketForwardingStreams: refusing stream 3, packet loss concealment needs "
                          "update_media_clock_on_send")
                .size(),
            1u);
  // A count of 1 at this point shows that the refused streams 2 and 3 were never added.
  EXPECT_EQ(log_.matching("PacketForwardingStreamManager: session_id 1 already exists, current streams=1").size(), 1u);
  // Only the start of the message is matched; the reason that follows is left open.
  EXPECT_EQ(log_.matching("AddPacketForwardingStreams: refusing stream 4, ").size(), 1u);

  audio_worker::GetPacketForwardingStreamsResponse listing;
  ASSERT_TRUE(service_->GetPacketForwardingStreams(nullptr, nullptr, &listing).ok());
  ASSERT_EQ(listing.packet_forwarding_streams_size(), 2);
  EXPECT_EQ(listing.packet_forwarding_streams(0).session_id(), 1u);
  EXPECT_EQ(listing.packet_forwarding_streams(1).session_id(), 5u);
  EXPECT_FALSE(listing.packet_forwarding_streams(0).has_packet_loss_concealment());
  EXPECT_TRUE(listing.packet_forwarding_streams(0).source_address().has_live_status());

  audio_worker::RemovePacketForwardingStreamsRequest remove;
  remove.set_user_data(9);
  // The unknown id 77 stands between two known ones, so the removal of 5 shows that the request
  // carries on after a failure.
  for (const std::uint32_t id : {1u, 77u, 5u}) remove.add_session_ids(id);
  audio_worker::RemovePacketForwardingStreamsResponse removed;
  ASSERT_TRUE(service_->RemovePacketForwardingStream(nullptr, &remove, &removed).ok());
  EXPECT_EQ(removed.user_data(), 9);
  EXPECT_EQ(std::vector<int>(removed.status().begin(), removed.status().end()),
            (std::vector<int>{kOk, kFailed, kOk}));
  EXPECT_TRUE(manager_->GetPacketForwardingStreams().empty());
}

TEST_F(PacketForwardingServiceTest, TheManagerChecksRatesAndCustomPacketTimes) {
  // The stream itself is valid; it fails only because the manager is not enabled yet.
  EXPECT_EQ(Add({Stream(1, FreePort(SOCK_DGRAM))}), std::vector<int>{kFailed});
  EXPECT_EQ(log_.matching("PacketForwardingStreamManager: AddPacketForwardingStream rejected (not enabled)").size(), 1u);
  ASSERT_TRUE(manager_->Enable("", 8, 0, 500));
  // A second Enable with other values is refused, and the manager goes on accepting streams, as
  // the cases below show.
  EXPECT_FALSE(manager_->Enable("other", 4, 0, 0));

  // An empty logged text means that the case checks the status alone.
  struct Case {
    std::int32_t rate;
    bool retime;
    audio_worker::PacketTime packet_time;
    std::uint32_t custom_us;
    int status;
    const char* logged;
  };
  // The results fit frames rounded to the nearest whole number. At 48000 Hz, 10 us is 0.48 frames,
  // so 0, and is refused; 60010 us is 2880.48, so 2880, exactly 60 ms, and passes; 60011 us is
  // 2880.53, so 2881, one too many. At 44100 Hz the limit is 2646 frames, which 60012 us (2646.53)
  // exceeds. Rate 0 is accepted without a packet time, although it lies outside the range that
  // refuses 7999 and 384001.
  const Case cases[] = {
      {48000, true, audio_worker::PACKETTIME_CUSTOM, 125, kOk, ""},
      {48000, true, audio_worker::PACKETTIME_CUSTOM, 10, kFailed, "invalid frames_per_packet for custom packet time"},
      {48000, true, audio_worker::PACKETTIME_CUSTOM, 10000, kOk, ""},
      {48000, true, audio_worker::PACKETTIME_CUSTOM, 10010, kOk, ""},
      // Up to 60 ms a packet, Opus's longest, at the stream's rate (once 480 frames).
      {48000, true, audio_worker::PACKETTIME_CUSTOM, 10011, kOk, ""},
      {48000, true, audio_worker::PACKETTIME_CUSTOM, 60010, kOk, ""},
      {48000, true, audio_worker::PACKETTIME_CUSTOM, 60011, kFailed, "invalid frames_per_packet for custom packet time"},
      {44100, true, audio_worker::PACKETTIME_CUSTOM, 60000, kOk, ""},
      {44100, true, audio_worker::PACKETTIME_CUSTOM, 60012, kFailed, "invalid frames_per_packet for custom packet time"},
      {48000, true, audio_worker::PACKETTIME_CUSTOM, 0, kFailed,
       "PACKETTIME_CUSTOM requires packet_time_custom_microseconds"},
      {48000, true, audio_worker::PACKETTIME_UNKNOWN, 0, kFailed, "update_media_clock_on_send requires packet_time"},
      {0, true, audio_worker::PACKETTIME_UNKNOWN, 0, kOk, ""},
      {7999, false, audio_worker::PACKETTIME_1MS, 0, kFailed, "sample rate 7999 Hz is outside 8000-384000"},
      {384001, false, audio_worker::PACKETTIME_1MS, 0, kFailed, "sample rate 384001 Hz is outside 8000-384000"},
  };
  // Accepted streams stay in the manager through the loop, so each case needs a new id and port,
  // or it would fail as a repeat.
  std::uint32_t id = 10;
  for (const auto& c : cases) {
    auto s = Stream(id++, FreePort(SOCK_DGRAM));
    s.set_sample_rate(c.rate);
    s.set_update_media_clock_on_send(c.retime);
    s.set_packet_time(c.packet_time);
    s.set_packet_time_custom_microseconds(c.custom_us);
    EXPECT_EQ(Add({s}), std::vector<int>{c.status}) << c.rate << " " << c.custom_us;
    if (*c.logged) {
      // Several cases expect the same text and the log keeps growing, so this asks for at least
      // one match and not an exact count.
      EXPECT_FALSE(log_.matching(c.logged).empty()) << c.logged;
    }
  }
  const auto streams = manager_->GetPacketForwardingStreams();
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams.begin()->second->dead_link_timeout_ms(), 2000);
  EXPECT_TRUE(manager_->TeardownAllStreams());
  EXPECT_TRUE(manager_->GetPacketForwardingStreams().empty());
  // Stream 10 was the first one accepted and is now gone; asking for its status must still give an
  // answer.
  EXPECT_EQ(manager_->GetSourceLiveStatus(10).status, 1u);
}

TEST_F(PacketForwardingServiceTest, TheSavedFormKeepsTheSourceAsGivenAndTheListingShowsItResolved) {
  ASSERT_TRUE(manager_->Enable("", 8, 0, 0));
  ASSERT_EQ(Add({Stream(1, FreePort(SOCK_DGRAM), "localhost")}), std::vector<int>{kOk});
  const auto stream = manager_->GetPacketForwardingStream(1);
  ASSERT_TRUE(stream);
  audio_worker::PacketForwardingStream saved, listed;
  // The same stream is written out twice and only the last argument differs: without a manager it
  // gives the form to save, with one the listing with live status.
  PacketForwardingService::ExtractPacketForwardingStream(stream, &saved, nullptr);
  PacketForwardingService::ExtractPacketForwardingStream(stream, &listed, manager_.get());
  EXPECT_EQ(saved.source_address().ip_address(), "localhost");
  EXPECT_FALSE(saved.source_address().has_live_status());
  EXPECT_FALSE(saved.destination_addresses(0).has_live_status());
  // Needs a machine where "localhost" resolves to the IPv4 loopback address.
  EXPECT_EQ(listed.source_address().ip_address(), "127.0.0.1");
  EXPECT_TRUE(listed.destination_addresses(0).has_live_status());
  // No name was given: none is saved, and the listing names the stream as it runs.
  EXPECT_EQ(saved.stream_name(), "");
  EXPECT_EQ(listed.stream_name(), "PacketForward 1");
  EXPECT_EQ(saved.buffer_milliseconds(), 0);
}

TEST_F(PacketForwardingServiceTest, TheRestoreSkipsRecordsWithoutKind) {
  ASSERT_TRUE(manager_->Enable("", 8, 0, 0));
  std::vector<PacketForwardingStreamConfig> records;
  for (std::uint32_t id : {1u, 2u, 3u}) {
    auto message = Stream(id, FreePort(SOCK_DGRAM));
    // The record without a kind is the middle one, so stream 3 shows that the restore goes on past
    // it.
    if (id == 2) message.set_kind(audio_worker::PACKET_FORWARDING_KIND_UNKNOWN);
    records.emplace_back(message);
  }
  // A skipped record doesn't count as a failure: the result is still true, and the log tells which
  // stream was left out.
  EXPECT_TRUE(PacketForwardingService::ApplyConfig(manager_, records));
  EXPECT_EQ(log_.matching("PacketForwardingService::ApplyConfig: skipping saved stream 2, its kind is not set").size(), 1u);
  const auto streams = manager_->GetPacketForwardingStreams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_TRUE(streams.contains(1));
  EXPECT_TRUE(streams.contains(3));
}

}  // namespace packet_forwarding_service_test
