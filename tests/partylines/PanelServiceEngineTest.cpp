// Stream-attached key panels through the engine program, driven only by gRPC
// clients: two panels are AES67 peers written in the test (RtpMember), each
// connected by its own StreamPanelConfiguration call, with a talk key and a
// listen key on one party line. What a panel hears is decoded from the
// listen stream the engine starts toward it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grpcpp/create_channel_posix.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "panel.grpc.pb.h"
#include "system.grpc.pb.h"
#include "tone_channel.grpc.pb.h"
#include "partylines/IntercomScenario.h"
#include "partylines/PartyLineEngineFixture.h"
#include "support/OpenStreams.h"
#include "support/FreePort.h"

namespace {

using orvex::testing::Heard;
using orvex::testing::HearsAsWanted;
using orvex::testing::MediaClockAnchor;
using orvex::testing::PartyLineEngine;
using orvex::testing::RtpMember;

constexpr int kPartyLineType = 4;
constexpr std::uint32_t kLine = 7;
constexpr std::uint32_t kTalkKey = 1;
constexpr std::uint32_t kListenKey = 2;

// One open server stream of the panel service, read on a thread of its own.
template <typename Message>
class PanelStreamReader {
 public:
  template <typename Start>
  explicit PanelStreamReader(Start start) {
    context_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    reader_ = start(&context_);
    thread_ = std::thread([this] {
      Message message;
      while (reader_->Read(&message)) {
        std::lock_guard hold(mutex_);
        messages_.push_back(message);
        changed_.notify_all();
      }
      const grpc::Status status = reader_->Finish();
      std::lock_guard hold(mutex_);
      status_ = status;
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~PanelStreamReader() {
    context_.TryCancel();
    thread_.join();
  }
  PanelStreamReader(const PanelStreamReader&) = delete;
  PanelStreamReader& operator=(const PanelStreamReader&) = delete;

  // The first message after the first `skip` that satisfies the test.
  template <typename Test>
  std::optional<Message> WaitFor(Test test, std::size_t skip = 0,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock hold(mutex_);
    std::optional<Message> found;
    changed_.wait_for(hold, limit, [&] {
      for (std::size_t i = skip; i < messages_.size(); ++i) {
        if (test(messages_[i])) {
          found = messages_[i];
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  std::size_t count() {
    std::lock_guard hold(mutex_);
    return messages_.size();
  }
  // The stream's final status once it has ended.
  std::optional<grpc::Status> WaitEnd(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock hold(mutex_);
    if (!changed_.wait_for(hold, limit, [&] { return ended_; })) return std::nullopt;
    return status_;
  }
  void Cancel() { context_.TryCancel(); }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<Message>> reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;
  grpc::Status status_;
  bool ended_ = false;
  std::thread thread_;
};

using PanelConnection = PanelStreamReader<audio_worker::StreamPanelConfigurationResponse>;
using KeyChanges = PanelStreamReader<audio_worker::StreamPanelKeyChangeResponse>;

class PanelServiceEngine : public PartyLineEngine {
 protected:
  void TearDown() override {
    connections_.clear();
    members_.clear();
    PartyLineEngine::TearDown();
  }

  void Connect() { panels_ = audio_worker::PanelService::NewStub(channel_); }

  static audio_worker::PanelConfiguration Definition(std::int32_t id, int talk_port, int listen_port) {
    audio_worker::PanelConfiguration panel;
    panel.set_panel_id(id);
    panel.set_panel_name("Desk " + std::to_string(id));
    panel.set_talk_channel_count(1);
    panel.set_talk_sample_rate(RtpMember::kRate);
    panel.set_talk_codec(audio_worker::CODEC_L24);
    panel.set_talk_packet_time(audio_worker::PACKETTIME_1MS);
    panel.set_talk_port(talk_port);
    panel.set_listen_channel_count(1);
    panel.set_listen_sample_rate(RtpMember::kRate);
    panel.set_listen_codec(audio_worker::CODEC_L24);
    panel.set_listen_packet_time(audio_worker::PACKETTIME_1MS);
    panel.set_listen_port(listen_port);
    auto* talk = panel.add_key_configurations();
    talk->set_key_position(kTalkKey);
    talk->set_label("Talk");
    talk->set_activation(audio_worker::ACTIVATION_TALK);
    *talk->add_talk_channels() = Channel(kPartyLineType, kLine);
    auto* listen = panel.add_key_configurations();
    listen->set_key_position(kListenKey);
    listen->set_label("Listen");
    listen->set_activation(audio_worker::ACTIVATION_LISTEN);
    *listen->add_listen_channels() = Channel(kPartyLineType, kLine);
    return panel;
  }

  audio_worker::AudioActionStatus Set(const audio_worker::PanelConfiguration& panel) {
    audio_worker::SetPanelConfigurationRequest request;
    request.set_user_data(5);
    *request.mutable_panel_configuration() = panel;
    audio_worker::SetPanelConfigurationResponse response;
    const auto status = panels_->SetPanelConfiguration(Context().get(), request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.user_data(), 5);
    return response.status();
  }

  audio_worker::AudioActionStatus Press(std::int32_t panel, std::uint32_t key, audio_worker::ActivationAction action) {
    audio_worker::ChangeKeyStateRequest request;
    request.set_panel_id(panel);
    request.set_key_position(key);
    request.set_activation(action);
    audio_worker::ChangeKeyStateResponse response;
    const auto status = panels_->ChangeKeyState(Context().get(), request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.status();
  }

  audio_worker::AudioActionStatus Volume(std::int32_t panel, std::uint32_t key, std::int32_t db) {
    audio_worker::ChangeKeyVolumeRequest request;
    request.set_panel_id(panel);
    request.set_key_position(key);
    request.set_db_gain(db);
    audio_worker::ChangeKeyVolumeResponse response;
    const auto status = panels_->ChangeKeyVolume(Context().get(), request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.status();
  }

  PanelConnection& Open(std::int32_t panel) {
    audio_worker::StreamPanelConfigurationRequest request;
    request.set_panel_id(panel);
    connections_.push_back(std::make_unique<PanelConnection>(
        [&](grpc::ClientContext* context) { return panels_->StreamPanelConfiguration(context, request); }));
    return *connections_.back();
  }

  // The panel's connection ends, the engine shows only `others` connected,
  // and the panel connects again and is sent its configuration; null when a
  // step did not come in time.
  PanelConnection* Reconnect(PanelConnection& connection, std::int32_t panel,
                             const std::vector<std::int32_t>& others) {
    connection.Cancel();
    if (!connection.WaitEnd() || !WaitConnected(others)) return nullptr;
    PanelConnection& again = Open(panel);
    return again.WaitFor([](const auto&) { return true; }) ? &again : nullptr;
  }

  std::vector<std::int32_t> Connected() {
    audio_worker::GetConnectedPanelsResponse response;
    EXPECT_TRUE(panels_->GetConnectedPanels(Context().get(), {}, &response).ok());
    return {response.panel_id().begin(), response.panel_id().end()};
  }

  bool WaitConnected(const std::vector<std::int32_t>& wanted) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Connected() != wanted) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  RtpMember& Member(double tone_hz, const char* listen_address = "127.0.0.1", int listen_port = 0) {
    members_.push_back(std::make_unique<RtpMember>(anchor_, tone_hz, listen_address, listen_port));
    return *members_.back();
  }

  // A connection of the panel over a gRPC connection of its own made from the
  // loopback address given (the engine takes the panel's address from it).
  PanelConnection& OpenFrom(const char* source_address, std::int32_t panel) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source_address, &from.sin_addr);
    from.sin_port = htons(static_cast<std::uint16_t>(orvex::testing::FreePort()));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port_));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    stubs_.push_back(audio_worker::PanelService::NewStub(
        grpc::CreateInsecureChannelFromFd("127.0.0.1:" + std::to_string(port_), fd)));
    audio_worker::PanelService::Stub* stub = stubs_.back().get();
    audio_worker::StreamPanelConfigurationRequest request;
    request.set_panel_id(panel);
    connections_.push_back(std::make_unique<PanelConnection>(
        [&](grpc::ClientContext* context) { return stub->StreamPanelConfiguration(context, request); }));
    return *connections_.back();
  }

  // The address the engine takes the talk stream of the session from.
  std::string TalkSource(std::uint32_t session) {
    audio_worker::GetInboundAudioStreamsResponse response;
    EXPECT_TRUE(audio_worker::InboundStreamService::NewStub(channel_)
                    ->GetInboundAudioStreams(Context().get(), {}, &response)
                    .ok());
    for (const auto& stream : response.inbound_streams())
      if (stream.session_id() == session) return stream.remote_address().ip_address();
    return {};
  }

  std::unique_ptr<audio_worker::PanelService::Stub> panels_;
  MediaClockAnchor anchor_;
  std::vector<std::unique_ptr<RtpMember>> members_;
  std::vector<std::unique_ptr<audio_worker::PanelService::Stub>> stubs_;
  std::vector<std::unique_ptr<PanelConnection>> connections_;
};

// The amplitude of tone A in 100 ms windows until it lies in [low, high]; the last one.
double ToneALevelWithin(RtpMember& member, double low, double high) {
  const auto end = RtpMember::Clock::now() + std::chrono::seconds(10);
  double level = 0.0;
  do {
    const auto samples = member.HeardSince(RtpMember::Clock::now(), RtpMember::kRate / 10, std::chrono::seconds(2));
    level = RtpMember::Amplitude(samples, orvex::testing::kToneA);
    if (level >= low && level <= high) return level;
  } while (RtpMember::Clock::now() < end);
  return level;
}

// True once the member has heard no packet for 300 ms.
bool FallsSilent(RtpMember& member) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto last = member.packets_heard();
  auto quiet_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto now_heard = member.packets_heard();
    if (now_heard != last) {
      last = now_heard;
      quiet_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - quiet_since > std::chrono::milliseconds(300)) {
      return true;
    }
  }
  return false;
}

TEST_F(PanelServiceEngine, TwoPanelsTalkAndListenOnAPartyLineOverTheirOwnStreams) {
  WriteSettings();
  StartEngine();
  Connect();
  ASSERT_EQ(AddLine(kLine, "Production"), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  RtpMember& desk1 = Member(orvex::testing::kToneA);
  RtpMember& desk2 = Member(orvex::testing::kToneB);
  const int talk1 = orvex::testing::FreePort(SOCK_DGRAM);
  const int talk2 = orvex::testing::FreePort(SOCK_DGRAM);
  ASSERT_EQ(Set(Definition(1, talk1, desk1.listen_port())), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(Set(Definition(2, talk2, desk2.listen_port())), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);

  // Each panel connects; the first message carries its configuration and session ids.
  PanelConnection& connection1 = Open(1);
  PanelConnection& connection2 = Open(2);
  for (auto* connection : {&connection1, &connection2}) {
    const auto first = connection->WaitFor([](const auto&) { return true; });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    EXPECT_NE(first->talk_session_id(), 0u);
    EXPECT_NE(first->listen_session_id(), 0u);
    EXPECT_EQ(first->configuration().key_configurations_size(), 2);
  }
  EXPECT_TRUE(WaitConnected({1, 2}));
  // Its listen stream reaches the caller's address at listen_port.
  ASSERT_TRUE(desk1.HeardSince(RtpMember::Clock::now(), 480, std::chrono::seconds(10)).size() == 480);
  ASSERT_TRUE(desk2.HeardSince(RtpMember::Clock::now(), 480, std::chrono::seconds(10)).size() == 480);
  desk1.Talk(talk1);
  desk2.Talk(talk2);

  audio_worker::StreamPanelKeyChangeRequest key_request;
  key_request.set_panel_id(1);
  KeyChanges keys1([&](grpc::ClientContext* context) { return panels_->StreamKeyChanges(context, key_request); });

  ASSERT_EQ(Press(1, kListenKey, audio_worker::ACTIVATION_ACTION_START_LISTEN),
            audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(Press(2, kListenKey, audio_worker::ACTIVATION_ACTION_START_LISTEN),
            audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  Heard heard;
  EXPECT_TRUE(HearsAsWanted(desk2, false, false, heard)) << "desk 2 hears " << heard.describe();

  // Talk on panel 1: panel 2 hears it, panel 1 never hears itself.
  ASSERT_EQ(Press(1, kTalkKey, audio_worker::ACTIVATION_ACTION_START_TALK), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_TRUE(HearsAsWanted(desk2, true, false, heard)) << "desk 2 hears " << heard.describe();
  EXPECT_TRUE(HearsAsWanted(desk1, false, false, heard)) << "desk 1 hears " << heard.describe();
  const auto talking = keys1.WaitFor([](const audio_worker::StreamPanelKeyChangeResponse& m) {
    return m.key_position() == kTalkKey && m.activation_state() == audio_worker::ACTIVATION_STATE_TALKING;
  });
  EXPECT_TRUE(talking);
  // The panel's own connection hears of the pressed key too.
  EXPECT_TRUE(connection1.WaitFor([](const audio_worker::StreamPanelConfigurationResponse& m) {
    for (const auto& key : m.configuration().key_configurations()) {
      if (key.key_position() == kTalkKey) return key.activation_state() == audio_worker::ACTIVATION_STATE_TALKING;
    }
    return false;
  }));
  // Pressing it again is refused.
  EXPECT_EQ(Press(1, kTalkKey, audio_worker::ACTIVATION_ACTION_START_TALK), audio_worker::AUDIO_ACTION_STATUS_FAIL);

  // The listen key's level: -12 dB takes 0.25 down to about 0.063.
  const double full = ToneALevelWithin(desk2, 0.2, 0.3);
  EXPECT_GT(full, 0.2);
  ASSERT_EQ(Volume(2, kListenKey, -12), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  const double lowered = ToneALevelWithin(desk2, 0.05, 0.075);
  EXPECT_GT(lowered, 0.05);
  EXPECT_LT(lowered, 0.075);

  // A new label keeps the streams and the listening key; the connection hears the new configuration.
  const std::size_t before = connection2.count();
  auto relabelled = Definition(2, talk2, desk2.listen_port());
  relabelled.mutable_key_configurations(1)->set_label("Listen to production");
  ASSERT_EQ(Set(relabelled), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  const auto update = connection2.WaitFor(
      [](const audio_worker::StreamPanelConfigurationResponse& m) {
        return m.configuration().key_configurations_size() == 2 &&
               m.configuration().key_configurations(1).label() == "Listen to production";
      },
      before);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->configuration().key_configurations(1).activation_state(),
            audio_worker::ACTIVATION_STATE_LISTENING);
  EXPECT_GT(ToneALevelWithin(desk2, 0.05, 0.075), 0.05);

  // Releasing talk stops it.
  ASSERT_EQ(Press(1, kTalkKey, audio_worker::ACTIVATION_ACTION_STOP_TALK), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_TRUE(HearsAsWanted(desk2, false, false, heard)) << "desk 2 hears " << heard.describe();
  EXPECT_TRUE(keys1.WaitFor([](const audio_worker::StreamPanelKeyChangeResponse& m) {
    return m.key_position() == kTalkKey && m.activation_state() == audio_worker::ACTIVATION_STATE_NONE;
  }));

  // The panel finds itself by its address.
  audio_worker::GetPanelConfigurationResponse mine;
  ASSERT_TRUE(panels_->GetMyPanelConfiguration(Context().get(), {}, &mine).ok());
  EXPECT_EQ(mine.panel_configuration().panel_id(), 2);

  // Panel 1 hangs up: its listen stream stops, and so does its talk stream,
  // so its talk is no longer heard even with the key pressed.
  connection1.Cancel();
  EXPECT_TRUE(FallsSilent(desk1));
  EXPECT_TRUE(WaitConnected({2}));
  ASSERT_EQ(Press(1, kTalkKey, audio_worker::ACTIVATION_ACTION_START_TALK), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_TRUE(HearsAsWanted(desk2, false, false, heard, std::chrono::seconds(2))) << "desk 2 hears " << heard.describe();

  // New streams for panel 2 (another listen port) end its connection: it must reconnect.
  ASSERT_EQ(Set(Definition(2, talk2, desk1.listen_port())), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  const auto aborted = connection2.WaitEnd();
  ASSERT_TRUE(aborted);
  EXPECT_EQ(aborted->error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(aborted->error_message(), "the panel's audio configuration changed; reconnect");
  EXPECT_TRUE(FallsSilent(desk2));

  // Removing a connected panel ends its connection and its key-change streams.
  PanelConnection& again = Open(1);
  ASSERT_TRUE(again.WaitFor([](const auto&) { return true; }));
  audio_worker::RemovePanelConfigurationsRequest remove;
  remove.add_panel_ids(1);
  remove.add_panel_ids(99);
  audio_worker::RemovePanelConfigurationsResponse removed;
  ASSERT_TRUE(panels_->RemovePanelConfigurations(Context().get(), remove, &removed).ok());
  ASSERT_EQ(removed.status_size(), 2);
  EXPECT_EQ(removed.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(removed.status(1), audio_worker::AUDIO_ACTION_STATUS_FAIL);
  for (const auto& end : {again.WaitEnd(), keys1.WaitEnd()}) {
    ASSERT_TRUE(end);
    EXPECT_EQ(end->error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(end->error_message(), "the panel was removed");
  }
  EXPECT_TRUE(FallsSilent(desk1));
  connections_.clear();
  members_.clear();
  EXPECT_EQ(StopEngine(), 0);
}

TEST_F(PanelServiceEngine, DefinitionsKeysAndStreamsRefuseWhatTheyCannotUse) {
  WriteSettings();
  StartEngine();
  Connect();
  struct Case {
    const char* name;
    void (*change)(audio_worker::PanelConfiguration&);
    audio_worker::AudioActionStatus status;
  };
  const std::vector<Case> cases = {
      // Channels open a stream, which needs a rate.
      {"two channels without a rate", [](auto& p) { p.set_talk_sample_rate(0); p.set_talk_channel_count(2); },
       audio_worker::AUDIO_ACTION_STATUS_FAIL},
      {"300 channels without a rate", [](auto& p) { p.set_talk_sample_rate(0); p.set_talk_channel_count(300); },
       audio_worker::AUDIO_ACTION_STATUS_FAIL},
      {"a listen rate out of range", [](auto& p) { p.set_listen_sample_rate(1000); },
       audio_worker::AUDIO_ACTION_STATUS_FAIL},
      {"custom 10001 us is 480 frames",
       [](auto& p) { p.set_talk_packet_time(audio_worker::PACKETTIME_CUSTOM); p.set_talk_packet_time_custom_microseconds(10001); },
       audio_worker::AUDIO_ACTION_STATUS_SUCCESS},
      // Up to 60 ms, as every stream's packet time (an Opus side of 60 ms); once 480 frames.
      {"custom 10011 us is 481 frames",
       [](auto& p) { p.set_talk_packet_time(audio_worker::PACKETTIME_CUSTOM); p.set_talk_packet_time_custom_microseconds(10011); },
       audio_worker::AUDIO_ACTION_STATUS_SUCCESS},
      {"Opus talk at a custom 60000 us",
       [](auto& p) {
         p.set_talk_codec(audio_worker::CODEC_OPUS);
         p.set_talk_packet_time(audio_worker::PACKETTIME_CUSTOM);
         p.set_talk_packet_time_custom_microseconds(60000);
       },
       audio_worker::AUDIO_ACTION_STATUS_SUCCESS},
      {"custom 60011 us is 2881 frames",
       [](auto& p) { p.set_talk_packet_time(audio_worker::PACKETTIME_CUSTOM); p.set_talk_packet_time_custom_microseconds(60011); },
       audio_worker::AUDIO_ACTION_STATUS_FAIL},
      {"custom without microseconds", [](auto& p) { p.set_listen_packet_time(audio_worker::PACKETTIME_CUSTOM); },
       audio_worker::AUDIO_ACTION_STATUS_FAIL},
      // A side is judged as the stream a connection starts for it: over UDP, its codec's packet time.
      {"64 listen channels of L24 at 1 ms are 9228-byte packets", [](auto& p) { p.set_listen_channel_count(64); },
       audio_worker::AUDIO_ACTION_STATUS_FAIL},
      {"64 talk channels of L24 at 1 ms are 9228-byte packets", [](auto& p) { p.set_talk_channel_count(64); },
       audio_worker::AUDIO_ACTION_STATUS_FAIL},
      {"8 listen channels of L24 at 1 ms are 1164-byte packets", [](auto& p) { p.set_listen_channel_count(8); },
       audio_worker::AUDIO_ACTION_STATUS_SUCCESS},
      {"Opus at 1 ms", [](auto& p) { p.set_listen_codec(audio_worker::CODEC_OPUS); },
       audio_worker::AUDIO_ACTION_STATUS_FAIL},
      {"Opus at 20 ms",
       [](auto& p) { p.set_listen_codec(audio_worker::CODEC_OPUS); p.set_listen_packet_time(audio_worker::PACKETTIME_20MS); },
       audio_worker::AUDIO_ACTION_STATUS_SUCCESS},
      // The codecs the streams have, at the rates and channel counts they take them.
      {"Opus talk at 44100 Hz",
       [](auto& p) {
         p.set_talk_codec(audio_worker::CODEC_OPUS);
         p.set_talk_sample_rate(44100);
         p.set_talk_packet_time(audio_worker::PACKETTIME_20MS);
       },
       audio_worker::AUDIO_ACTION_STATUS_FAIL},
      {"Opus listen of 256 channels at 20 ms",
       [](auto& p) {
         p.set_listen_codec(audio_worker::CODEC_OPUS);
         p.set_listen_channel_count(256);
         p.set_listen_packet_time(audio_worker::PACKETTIME_20MS);
       },
       audio_worker::AUDIO_ACTION_STATUS_FAIL},
      {"a talk codec of none", [](auto& p) { p.set_talk_codec(audio_worker::CODEC_UNKNOWN); },
       audio_worker::AUDIO_ACTION_STATUS_FAIL},
      {"a listen codec no stream sends", [](auto& p) { p.set_listen_codec(audio_worker::CODEC_CODEC2); },
       audio_worker::AUDIO_ACTION_STATUS_FAIL},
      {"a talk codec of none without talk channels",
       [](auto& p) { p.set_talk_codec(audio_worker::CODEC_UNKNOWN); p.set_talk_channel_count(0); },
       audio_worker::AUDIO_ACTION_STATUS_SUCCESS},
      {"WavPack of 8 channels at 4 ms",
       [](auto& p) {
         p.set_talk_codec(audio_worker::CODEC_WAVPACK);
         p.set_talk_channel_count(8);
         p.set_talk_packet_time(audio_worker::PACKETTIME_4MS);
       },
       audio_worker::AUDIO_ACTION_STATUS_FAIL},
      // A side's port is the stream's: its neighbours of 1-65535 are refused.
      {"a listen port past 65535", [](auto& p) { p.set_listen_port(65536); }, audio_worker::AUDIO_ACTION_STATUS_FAIL},
      {"a listen port of 65535", [](auto& p) { p.set_listen_port(65535); }, audio_worker::AUDIO_ACTION_STATUS_SUCCESS},
      {"a talk port of 0", [](auto& p) { p.set_talk_port(0); }, audio_worker::AUDIO_ACTION_STATUS_FAIL},
      {"a talk port of 0 without talk channels", [](auto& p) { p.set_talk_port(0); p.set_talk_channel_count(0); },
       audio_worker::AUDIO_ACTION_STATUS_SUCCESS},
      {"a talk key to another core",
       [](auto& p) { p.mutable_key_configurations(0)->mutable_talk_channels(0)->set_core_id(4); },
       audio_worker::AUDIO_ACTION_STATUS_FAIL},
      // A channel of a type the panel's records keep no number for was taken and kept as of no type.
      {"a listen key of a duplex stream's channel",
       [](auto& p) {
         p.mutable_key_configurations(1)->mutable_listen_channels(0)->set_entity_type(
             audio_worker::ENTITYTYPE_DUPLEX_STREAM);
       },
       audio_worker::AUDIO_ACTION_STATUS_FAIL},
      // The second was dropped while the definition was answered SUCCESS.
      {"two keys at one position",
       [](auto& p) { p.mutable_key_configurations(1)->set_key_position(p.key_configurations(0).key_position()); },
       audio_worker::AUDIO_ACTION_STATUS_INVALID},
      {"a talk key to a video stream",
       [](auto& p) {
         p.mutable_key_configurations(0)->mutable_talk_channels(0)->set_entity_type(
             audio_worker::ENTITYTYPE_VIDEO_OUTBOUND);
       },
       audio_worker::AUDIO_ACTION_STATUS_FAIL},
  };
  std::int32_t id = 10;
  for (const auto& c : cases) {
    auto panel = Definition(id, 40000 + id, 41000 + id);
    c.change(panel);
    EXPECT_EQ(Set(panel), c.status) << c.name;
    audio_worker::GetPanelConfigurationRequest get;
    get.set_user_data(3);
    get.set_panel_id(id);
    audio_worker::GetPanelConfigurationResponse got;
    ASSERT_TRUE(panels_->GetPanelConfiguration(Context().get(), get, &got).ok());
    const bool exists = c.status == audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
    EXPECT_EQ(got.has_panel_configuration(), exists) << c.name;
    EXPECT_EQ(got.user_data(), exists ? -1 : 3) << c.name;
    ++id;
  }

  // The stored codes come back as they went in.
  audio_worker::GetPanelConfigurationByNameRequest by_name;
  by_name.set_panel_name("Desk 13");
  audio_worker::GetPanelConfigurationByNameResponse named;
  ASSERT_TRUE(panels_->GetPanelConfigurationByName(Context().get(), by_name, &named).ok());
  EXPECT_EQ(named.panel_configuration().panel_id(), 13);
  EXPECT_EQ(named.panel_configuration().talk_packet_time(), audio_worker::PACKETTIME_CUSTOM);
  EXPECT_EQ(named.panel_configuration().talk_packet_time_custom_microseconds(), 10001u);
  EXPECT_EQ(named.panel_configuration().talk_codec(), audio_worker::CODEC_L24);
  EXPECT_EQ(named.panel_configuration().key_configurations(0).talk_channels(0).entity_type(), kPartyLineType);

  // Keys: an unknown action is an invalid argument, an unknown panel or key a FAIL.
  audio_worker::ChangeKeyStateRequest unknown;
  unknown.set_panel_id(10);
  unknown.set_key_position(kTalkKey);
  audio_worker::ChangeKeyStateResponse answer;
  const auto refused = panels_->ChangeKeyState(Context().get(), unknown, &answer);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(), "activation not supported");
  EXPECT_EQ(Press(77, kTalkKey, audio_worker::ACTIVATION_ACTION_START_TALK), audio_worker::AUDIO_ACTION_STATUS_FAIL);
  EXPECT_EQ(Press(10, 9, audio_worker::ACTIVATION_ACTION_START_TALK), audio_worker::AUDIO_ACTION_STATUS_FAIL);
  EXPECT_EQ(Volume(10, 9, -6), audio_worker::AUDIO_ACTION_STATUS_FAIL);

  // Streams of an unknown panel: key changes end at once, a connection stays
  // open without streams and is told of the panel once it is configured.
  audio_worker::StreamPanelKeyChangeRequest key_request;
  key_request.set_panel_id(77);
  KeyChanges none([&](grpc::ClientContext* context) { return panels_->StreamKeyChanges(context, key_request); });
  const auto none_end = none.WaitEnd();
  ASSERT_TRUE(none_end);
  EXPECT_EQ(none_end->error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(none_end->error_message(), "no panel 77");
  // The connected panels are told at once and then every second.
  PanelStreamReader<audio_worker::StreamConnectedPanelsResponse> connected(
      [&](grpc::ClientContext* context) { return panels_->StreamConnectedPanels(context, google::protobuf::Empty()); });
  const auto at_once = connected.WaitFor([](const auto&) { return true; });
  ASSERT_TRUE(at_once);
  EXPECT_EQ(at_once->panel_id_size(), 0);
  PanelConnection& early = Open(77);
  EXPECT_TRUE(connected.WaitFor([](const audio_worker::StreamConnectedPanelsResponse& m) {
    return m.panel_id_size() == 1 && m.panel_id(0) == 77;
  }));
  const auto first = early.WaitFor([](const auto&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->talk_session_id(), 0u);
  EXPECT_FALSE(first->has_configuration());
  EXPECT_TRUE(WaitConnected({77}));
  // Configured while connected: the connection learns the panel with its
  // session ids, and its streams start.
  RtpMember& late = Member(0.0);
  ASSERT_EQ(Set(Definition(77, orvex::testing::FreePort(SOCK_DGRAM), late.listen_port())),
            audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  const auto configured = early.WaitFor([](const audio_worker::StreamPanelConfigurationResponse& m) {
    return m.configuration().panel_id() == 77;
  });
  ASSERT_TRUE(configured);
  EXPECT_NE(configured->listen_session_id(), 0u);
  EXPECT_EQ(late.HeardSince(RtpMember::Clock::now(), 480, std::chrono::seconds(10)).size(), 480u);
  early.Cancel();
  EXPECT_TRUE(FallsSilent(late));
  EXPECT_TRUE(WaitConnected({}));
  audio_worker::GetPanelConfigurationResponse mine;
  const auto nobody = panels_->GetMyPanelConfiguration(Context().get(), {}, &mine);
  EXPECT_EQ(nobody.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(nobody.error_message(), "no panel is connected from 127.0.0.1");
  connections_.clear();
  EXPECT_EQ(StopEngine(), 0);
}

TEST_F(PanelServiceEngine, TwoConnectionsOfOnePanelKeepItsStreamsUntilTheLastCloses) {
  WriteSettings();
  StartEngine();
  Connect();
  RtpMember& desk = Member(0.0);
  ASSERT_EQ(Set(Definition(3, orvex::testing::FreePort(SOCK_DGRAM), desk.listen_port())),
            audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  PanelConnection& first = Open(3);
  PanelConnection& second = Open(3);
  const auto a = first.WaitFor([](const auto&) { return true; });
  const auto b = second.WaitFor([](const auto&) { return true; });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->listen_session_id(), b->listen_session_id());
  EXPECT_TRUE(WaitConnected({3}));
  ASSERT_EQ(desk.HeardSince(RtpMember::Clock::now(), 480, std::chrono::seconds(10)).size(), 480u);

  // Both hear a change of the panel.
  const std::size_t seen = second.count();
  ASSERT_EQ(Press(3, kListenKey, audio_worker::ACTIVATION_ACTION_START_LISTEN),
            audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  for (auto* connection : {&first, &second}) {
    EXPECT_TRUE(connection->WaitFor(
        [](const audio_worker::StreamPanelConfigurationResponse& m) {
          return m.configuration().key_configurations_size() == 2 &&
                 m.configuration().key_configurations(1).activation_state() ==
                     audio_worker::ACTIVATION_STATE_LISTENING;
        },
        connection == &second ? seen : 0));
  }

  // The first hangs up: the panel stays connected and keeps hearing its listen stream.
  first.Cancel();
  ASSERT_TRUE(first.WaitEnd());
  ASSERT_TRUE(WaitConnected({3}));
  const auto after = RtpMember::Clock::now() + std::chrono::milliseconds(500);
  EXPECT_EQ(desk.HeardSince(after, 480, std::chrono::seconds(10)).size(), 480u);
  // The last one ends them.
  second.Cancel();
  EXPECT_TRUE(FallsSilent(desk));
  EXPECT_TRUE(WaitConnected({}));
  connections_.clear();
  members_.clear();
  EXPECT_EQ(StopEngine(), 0);
}

// A connection whose client stops reading is cut off (RESOURCE_EXHAUSTED)
// and, while the client still reads nothing, is no longer listed and no longer
// holds its panel's streams.
TEST_F(PanelServiceEngine, AConnectionCutOffForNotReadingIsGoneBeforeItsClientReads) {
  WriteSettings();
  StartEngine();
  Connect();
  RtpMember& desk = Member(0.0);
  audio_worker::PanelConfiguration panel = Definition(3, orvex::testing::FreePort(SOCK_DGRAM), desk.listen_port());
  ASSERT_EQ(Set(panel), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  // A small window of its own: the engine's writes stall after a few messages.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 16 * 1024);
  args.SetInt(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, -1);
  const auto stalled = audio_worker::PanelService::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(), args));
  const auto context = Context(std::chrono::seconds(120));
  audio_worker::StreamPanelConfigurationRequest request;
  request.set_panel_id(3);
  const auto reader = stalled->StreamPanelConfiguration(context.get(), request);
  ASSERT_TRUE(WaitConnected({3}));
  ASSERT_EQ(desk.HeardSince(RtpMember::Clock::now(), 480, std::chrono::seconds(10)).size(), 480u);

  // Definitions of some 250 KB each (1,000 keys), until the held messages
  // pass the limit.
  for (std::uint32_t position = 3; position < 1000; ++position) {
    auto* key = panel.add_key_configurations();
    *key = panel.key_configurations(1);
    key->set_key_position(position);
    key->set_label(std::string(200, 'k'));
  }
  for (int i = 0; i < 200 && Connected() == std::vector<std::int32_t>{3}; ++i) {
    panel.set_panel_name("Desk " + std::to_string(i));
    ASSERT_EQ(Set(panel), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  EXPECT_TRUE(WaitConnected({}));
  EXPECT_TRUE(FallsSilent(desk));

  audio_worker::StreamPanelConfigurationResponse message;
  while (reader->Read(&message)) {
  }
  const grpc::Status status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
  members_.clear();
  EXPECT_EQ(StopEngine(), 0);
}

// Watchers of the connected panels cost the engine no thread each: 200 open
// streams, each told the list at once, leave its thread count where one
// stream does, and each is still told again.
TEST_F(PanelServiceEngine, ConnectedPanelsWatchersDoNotTakeAThreadEach) {
  WriteSettings();
  StartEngine();
  Connect();
  PanelStreamReader<audio_worker::StreamConnectedPanelsResponse> first(
      [&](grpc::ClientContext* context) { return panels_->StreamConnectedPanels(context, google::protobuf::Empty()); });
  ASSERT_TRUE(first.WaitFor([](const auto&) { return true; }));
  const std::size_t before = orvex::testing::ThreadCount(engine_->pid());

  constexpr int kWatchers = 200;
  {
    orvex::testing::OpenStreams<audio_worker::StreamConnectedPanelsResponse> watchers;
    ASSERT_EQ(watchers.OpenAndReadFirst(kWatchers,
                                        [&](grpc::ClientContext* context, grpc::CompletionQueue* queue) {
                                          return panels_->PrepareAsyncStreamConnectedPanels(
                                              context, google::protobuf::Empty(), queue);
                                        }),
              kWatchers);
    EXPECT_LT(orvex::testing::ThreadCount(engine_->pid()), before + kWatchers / 2);
    EXPECT_TRUE(first.WaitFor([](const auto&) { return true; }, 1));
  }
  EXPECT_EQ(StopEngine(), 0);
}

// A panel that connects again from another address while its first
// connection is still open (it moved, and the old call has not timed out
// yet): its streams go where it is now, and stay there when the old call ends.
TEST_F(PanelServiceEngine, APanelConnectingFromAnotherAddressTakesItsStreamsThere) {
  WriteSettings();
  StartEngine();
  Connect();
  const int listen_port = orvex::testing::FreePort(SOCK_DGRAM);
  RtpMember& there_before = Member(0.0, "127.0.0.1", listen_port);
  RtpMember& there_now = Member(0.0, "127.0.0.3", listen_port);
  ASSERT_EQ(Set(Definition(6, orvex::testing::FreePort(SOCK_DGRAM), listen_port)),
            audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  PanelConnection& old_call = Open(6);
  const auto first = old_call.WaitFor([](const auto&) { return true; });
  ASSERT_TRUE(first);
  ASSERT_EQ(there_before.HeardSince(RtpMember::Clock::now(), 480, std::chrono::seconds(10)).size(), 480u);
  EXPECT_EQ(TalkSource(first->talk_session_id()), "127.0.0.1");

  PanelConnection& new_call = OpenFrom("127.0.0.3", 6);
  ASSERT_TRUE(new_call.WaitFor([](const auto&) { return true; }));
  EXPECT_EQ(there_now.HeardSince(RtpMember::Clock::now(), 480, std::chrono::seconds(10)).size(), 480u);
  EXPECT_TRUE(FallsSilent(there_before));
  EXPECT_EQ(TalkSource(first->talk_session_id()), "127.0.0.3");

  // The old call ends: the panel stays connected, its streams where it is.
  old_call.Cancel();
  ASSERT_TRUE(old_call.WaitEnd());
  ASSERT_TRUE(WaitConnected({6}));
  const auto after = RtpMember::Clock::now() + std::chrono::milliseconds(500);
  EXPECT_EQ(there_now.HeardSince(after, 480, std::chrono::seconds(10)).size(), 480u);
  EXPECT_EQ(TalkSource(first->talk_session_id()), "127.0.0.3");
  new_call.Cancel();
  EXPECT_TRUE(FallsSilent(there_now));
  EXPECT_TRUE(WaitConnected({}));
  connections_.clear();
  members_.clear();
  EXPECT_EQ(StopEngine(), 0);
}

// A connected panel through a replacement of the whole configuration: the
// panel made again has new session ids, and its new streams start for the
// open connection (they were never started: the connection still counted as
// running the streams the teardown had stopped, so the panel heard nothing
// until it connected again); a replacement without the panel tells the
// connection that its panel is gone.
TEST_F(PanelServiceEngine, APanelMadeAgainByAReplacedConfigurationRunsItsNewStreams) {
  WriteSettings();
  StartEngine();
  Connect();
  const int listen_port = orvex::testing::FreePort(SOCK_DGRAM);
  RtpMember& desk = Member(0.0, "127.0.0.1", listen_port);
  const audio_worker::PanelConfiguration definition = Definition(8, orvex::testing::FreePort(SOCK_DGRAM), listen_port);
  ASSERT_EQ(Set(definition), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  PanelConnection& call = Open(8);
  const auto first = call.WaitFor([](const auto&) { return true; });
  ASSERT_TRUE(first);
  ASSERT_EQ(desk.HeardSince(RtpMember::Clock::now(), 480, std::chrono::seconds(10)).size(), 480u);

  const auto system = audio_worker::SystemService::NewStub(channel_);
  const auto replace = [&](bool with_panel) {
    audio_worker::FullConfigurationRequest request;
    if (with_panel) *request.add_panels() = definition;
    audio_worker::FullConfigurationResponse response;
    return system->FullConfiguration(Context(std::chrono::seconds(30)).get(), request, &response).ok() &&
           response.status() == audio_worker::SYSTEM_ACTION_STATUS_SUCCESS;
  };
  ASSERT_TRUE(replace(true));
  const auto again = call.WaitFor([&](const auto& m) {
    return m.has_configuration() && m.talk_session_id() != 0 && m.talk_session_id() != first->talk_session_id();
  });
  ASSERT_TRUE(again);
  EXPECT_EQ(TalkSource(again->talk_session_id()), "127.0.0.1");
  const auto after = RtpMember::Clock::now() + std::chrono::milliseconds(200);
  EXPECT_EQ(desk.HeardSince(after, 480, std::chrono::seconds(10)).size(), 480u);

  const std::size_t seen = call.count();
  ASSERT_TRUE(replace(false));
  EXPECT_TRUE(call.WaitFor([](const auto& m) { return !m.has_configuration(); }, seen));
  EXPECT_TRUE(FallsSilent(desk));
  EXPECT_EQ(TalkSource(again->talk_session_id()), "");
  connections_.clear();
  members_.clear();
  EXPECT_EQ(StopEngine(), 0);
}

// A panel's talk and listen streams are this core's own: their session ids,
// made anew at each definition from the engine's clock, never take the
// numbers that mark the mesh's streams (top byte 0x70, 0x71) or the scheduled
// events' (0xF0000000 up), which party lines take for members on another core
// (the mesh's relays leave their talk out) and an apply for the router's.
// The clock's readings give every id once in ~4.3 s, so definitions are made
// over that long; without the bands left out, one reading in fourteen fell in one.
TEST_F(PanelServiceEngine, SessionIdsOfPanelStreamsStayOutOfTheMeshAndEventBands) {
  WriteSettings();
  StartEngine();
  Connect();
  const int talk = orvex::testing::FreePort(SOCK_DGRAM);
  const int listen = orvex::testing::FreePort(SOCK_DGRAM);
  const int other_listen = orvex::testing::FreePort(SOCK_DGRAM);
  const auto foreign = [](std::uint32_t id) { return id >= 0xF0000000u || (id >> 24) == 0x70 || (id >> 24) == 0x71; };
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(4600);
  int made = 0;
  while (std::chrono::steady_clock::now() < end) {
    // A changed stream setting (the listen port, by turns) gives the panel new streams.
    ASSERT_EQ(Set(Definition(4, talk, made % 2 == 0 ? listen : other_listen)), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    PanelConnection& connection = Open(4);
    const auto first = connection.WaitFor([](const auto&) { return true; });
    ASSERT_TRUE(first);
    ASSERT_FALSE(foreign(first->talk_session_id())) << "talk " << std::hex << first->talk_session_id();
    ASSERT_FALSE(foreign(first->listen_session_id())) << "listen " << std::hex << first->listen_session_id();
    ++made;
    connections_.clear();
  }
  // Enough definitions that a band (at least 268 ms of every cycle) was passed.
  EXPECT_GE(made, 40);
  EXPECT_EQ(StopEngine(), 0);
}

// What a key does is no configuration: pressing and releasing a panel's talk
// and listen keys moves the party line's members and the keys' states, and
// gives no configuration revision (each gave one, with a save of the stored
// document and a "Configuration changed" event, on every press). The absence
// is judged at the next real change, a party line added: its revision is the
// one after the panel's.
// A panel whose talk key is pressed disconnects and connects again: its talk
// stream stops and starts again, and its key, shown talking throughout, talks
// on the line again (the line had forgotten the talk channel released with the
// stream, and the key went on showing talking while nobody heard it).
TEST_F(PanelServiceEngine, ATalkingKeyTalksAgainWhenItsPanelConnectsAgain) {
  WriteSettings();
  StartEngine();
  Connect();
  ASSERT_EQ(AddLine(kLine, "Production"), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(Set(Definition(3, orvex::testing::FreePort(SOCK_DGRAM), orvex::testing::FreePort(SOCK_DGRAM))),
            audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  const auto talkers = [&] {
    audio_worker::GetPartyLineRequest request;
    request.set_party_line_id(kLine);
    audio_worker::GetPartyLineResponse response;
    EXPECT_TRUE(lines_->GetPartyLine(Context().get(), request, &response).ok());
    return response.partyline().talkers_size();
  };
  const auto wait_talkers = [&](int wanted) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (talkers() != wanted && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return talkers() == wanted;
  };
  PanelConnection& first = Open(3);
  ASSERT_TRUE(first.WaitFor([](const auto&) { return true; }));
  ASSERT_EQ(Press(3, kTalkKey, audio_worker::ACTIVATION_ACTION_START_TALK), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_TRUE(wait_talkers(1));

  first.Cancel();
  ASSERT_TRUE(first.WaitEnd());
  ASSERT_TRUE(WaitConnected({}));
  ASSERT_TRUE(wait_talkers(0)) << "the talk channel went with its stream";
  PanelConnection& again = Open(3);
  const auto configured = again.WaitFor([](const auto&) { return true; });
  ASSERT_TRUE(configured);
  ASSERT_EQ(configured->configuration().key_configurations(0).activation_state(),
            audio_worker::ACTIVATION_STATE_TALKING);
  EXPECT_TRUE(wait_talkers(1)) << "the key shown talking talks on no line";
  connections_.clear();
  EXPECT_EQ(StopEngine(), 0);
}

// A key of panel 2 that listens to panel 1 goes on hearing it when either
// panel connects again: the crosspoints from panel 1's talk channels into
// panel 2's listen stream went when either stream stopped, while the key went
// on showing listening.
TEST_F(PanelServiceEngine, AKeyListeningToAPanelHearsItAgainWhenEitherConnectsAgain) {
  WriteSettings();
  StartEngine();
  Connect();
  RtpMember& desk1 = Member(orvex::testing::kToneA);
  RtpMember& desk2 = Member(orvex::testing::kToneB);
  const int talk1 = orvex::testing::FreePort(SOCK_DGRAM);
  const int talk2 = orvex::testing::FreePort(SOCK_DGRAM);
  constexpr std::uint32_t kPanelKey = 3;
  ASSERT_EQ(Set(Definition(1, talk1, desk1.listen_port())), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  auto second = Definition(2, talk2, desk2.listen_port());
  auto* hears_first = second.add_key_configurations();
  hears_first->set_key_position(kPanelKey);
  hears_first->set_label("Desk 1");
  *hears_first->add_listen_channels() = Channel(2, 1);
  ASSERT_EQ(Set(second), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  PanelConnection* connection1 = &Open(1);
  PanelConnection* connection2 = &Open(2);
  for (auto* connection : {connection1, connection2}) ASSERT_TRUE(connection->WaitFor([](const auto&) { return true; }));
  ASSERT_TRUE(WaitConnected({1, 2}));
  desk1.Talk(talk1);
  desk2.Talk(talk2);
  ASSERT_EQ(Press(2, kPanelKey, audio_worker::ACTIVATION_ACTION_START_LISTEN),
            audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  Heard heard;
  ASSERT_TRUE(HearsAsWanted(desk2, true, false, heard)) << "desk 2 hears " << heard.describe();

  // Panel 2 connects again: its listen stream stops and starts.
  connection2 = Reconnect(*connection2, 2, {1});
  ASSERT_NE(connection2, nullptr);
  EXPECT_TRUE(HearsAsWanted(desk2, true, false, heard)) << "after panel 2 reconnected, desk 2 hears " << heard.describe();

  // Panel 1 connects again: its talk stream stops and starts.
  connection1 = Reconnect(*connection1, 1, {2});
  ASSERT_NE(connection1, nullptr);
  EXPECT_TRUE(HearsAsWanted(desk2, true, false, heard)) << "after panel 1 reconnected, desk 2 hears " << heard.describe();
  connections_.clear();
  members_.clear();
  EXPECT_EQ(StopEngine(), 0);
}

// A latched key whose party line is removed and made again under its id, or
// whose talk target stream is removed and added again, stays shown talking
// and listening: it takes its place on the new line and its crosspoint into
// the new stream (it was on no line and its talk reached no stream).
TEST_F(PanelServiceEngine, ALatchedKeyOpensItsRoutesAgainWhenItsLineOrTargetIsMadeAgain) {
  WriteSettings();
  StartEngine();
  Connect();
  ASSERT_EQ(AddLine(kLine, "Production"), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  constexpr std::uint32_t kTarget = 40;
  constexpr std::uint32_t kStreamKey = 3;
  ASSERT_EQ(AddOutbound(kTarget), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  auto panel = Definition(3, orvex::testing::FreePort(SOCK_DGRAM), orvex::testing::FreePort(SOCK_DGRAM));
  auto* to_stream = panel.add_key_configurations();
  to_stream->set_key_position(kStreamKey);
  to_stream->set_label("Stream");
  *to_stream->add_talk_channels() = Channel(8, kTarget);
  ASSERT_EQ(Set(panel), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  PanelConnection& connection = Open(3);
  ASSERT_TRUE(connection.WaitFor([](const auto&) { return true; }));
  ASSERT_TRUE(WaitConnected({3}));
  for (const auto& [key, action] : {std::pair{kTalkKey, audio_worker::ACTIVATION_ACTION_START_TALK},
                                    std::pair{kListenKey, audio_worker::ACTIVATION_ACTION_START_LISTEN},
                                    std::pair{kStreamKey, audio_worker::ACTIVATION_ACTION_START_TALK}})
    ASSERT_EQ(Press(3, key, action), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);

  const auto members = [&] {
    audio_worker::GetPartyLineRequest request;
    request.set_party_line_id(kLine);
    audio_worker::GetPartyLineResponse response;
    if (!lines_->GetPartyLine(Context().get(), request, &response).ok()) return std::pair{-1, -1};
    return std::pair{response.partyline().talkers_size(), response.partyline().listeners_size()};
  };
  // Panel-key routes into the target stream's channel 0.
  const auto key_routes = [&] {
    audio_worker::GetOutboundStreamAudioActivatorsResponse response;
    EXPECT_TRUE(audio_worker::OutboundAudioService::NewStub(channel_)
                    ->GetOutboundStreamAudioActivators(Context().get(), {}, &response)
                    .ok());
    int routes = 0;
    for (const auto& stream : response.activators())
      for (const auto& channel : stream.channel_activators())
        for (const auto& source : channel.remote_sources())
          for (const auto& holder : source.activators())
            if (channel.channel_index() == 0 && holder.type() == audio_worker::ENTITYTYPE_PANEL_KEY) ++routes;
    return routes;
  };
  const auto eventually = [](auto read, auto wanted) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read() != wanted && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return read() == wanted;
  };
  ASSERT_TRUE(eventually(members, std::pair{1, 1}));
  ASSERT_TRUE(eventually(key_routes, 1));

  audio_worker::RemovePartyLinesRequest remove;
  remove.add_party_line_id(kLine);
  audio_worker::RemovePartyLinesResponse removed;
  ASSERT_TRUE(lines_->RemovePartyLines(Context().get(), remove, &removed).ok());
  ASSERT_EQ(removed.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(AddLine(kLine, "Production"), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_TRUE(eventually(members, std::pair{1, 1})) << "the keys shown talking and listening are on no line";

  audio_worker::RemoveOutboundAudioStreamsRequest stop;
  stop.add_session_ids(kTarget);
  audio_worker::RemoveOutboundAudioStreamsResponse stopped;
  ASSERT_TRUE(audio_worker::OutboundAudioService::NewStub(channel_)
                  ->RemoveOutboundAudioStreams(Context().get(), stop, &stopped)
                  .ok());
  ASSERT_TRUE(eventually(key_routes, 0));
  ASSERT_EQ(AddOutbound(kTarget), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_TRUE(eventually(key_routes, 1)) << "the key shown talking into the stream reaches nothing";

  audio_worker::GetPanelConfigurationRequest asked;
  asked.set_panel_id(3);
  audio_worker::GetPanelConfigurationResponse shown;
  ASSERT_TRUE(panels_->GetPanelConfiguration(Context().get(), asked, &shown).ok());
  for (const auto& key : shown.panel_configuration().key_configurations())
    EXPECT_NE(key.activation_state(), audio_worker::ACTIVATION_STATE_NONE) << "key " << key.key_position();
  connections_.clear();
  EXPECT_EQ(StopEngine(), 0);
}

// A key of panel 1 talking to panel 2 goes on being heard there when panel 2
// connects again: the crosspoints into panel 2's listen stream went when it
// stopped, while the key went on showing talking.
TEST_F(PanelServiceEngine, AKeyTalkingToAPanelIsHeardAgainWhenThatPanelConnectsAgain) {
  WriteSettings();
  StartEngine();
  Connect();
  RtpMember& desk1 = Member(orvex::testing::kToneA);
  RtpMember& desk2 = Member(orvex::testing::kToneB);
  const int talk1 = orvex::testing::FreePort(SOCK_DGRAM);
  const int talk2 = orvex::testing::FreePort(SOCK_DGRAM);
  constexpr std::uint32_t kPanelKey = 3;
  auto first = Definition(1, talk1, desk1.listen_port());
  auto* talks_to_second = first.add_key_configurations();
  talks_to_second->set_key_position(kPanelKey);
  talks_to_second->set_label("Desk 2");
  *talks_to_second->add_talk_channels() = Channel(2, 2);
  ASSERT_EQ(Set(first), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(Set(Definition(2, talk2, desk2.listen_port())), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  Open(1);
  PanelConnection* connection2 = &Open(2);
  ASSERT_TRUE(WaitConnected({1, 2}));
  desk1.Talk(talk1);
  desk2.Talk(talk2);
  ASSERT_EQ(Press(1, kPanelKey, audio_worker::ACTIVATION_ACTION_START_TALK), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  Heard heard;
  ASSERT_TRUE(HearsAsWanted(desk2, true, false, heard)) << "desk 2 hears " << heard.describe();

  connection2 = Reconnect(*connection2, 2, {1});
  ASSERT_NE(connection2, nullptr);
  ASSERT_TRUE(WaitConnected({1, 2}));
  EXPECT_TRUE(HearsAsWanted(desk2, true, false, heard)) << "after panel 2 reconnected, desk 2 hears " << heard.describe();
  connections_.clear();
  members_.clear();
  EXPECT_EQ(StopEngine(), 0);
}

// A key listening to a source goes on hearing it when the source is removed
// and added again (an inbound stream, a tone): its crosspoints went with the
// source's channels, while the key went on showing listening.
TEST_F(PanelServiceEngine, AKeyListeningToASourceHearsItAgainWhenTheSourceIsAddedAgain) {
  WriteSettings();
  StartEngine();
  Connect();
  RtpMember& sender = Member(orvex::testing::kToneA);
  RtpMember& desk = Member(orvex::testing::kToneB);
  const auto inbound = audio_worker::InboundStreamService::NewStub(channel_);
  const auto tones = audio_worker::ToneChannelService::NewStub(channel_);
  constexpr std::uint32_t kStream = 41;
  constexpr std::uint32_t kTone = 42;
  audio_worker::AddInboundAudioStreamsRequest add_stream;
  auto* stream = add_stream.add_inbound_streams();
  stream->set_session_id(kStream);
  stream->set_number_of_channels(1);
  stream->set_sample_rate(RtpMember::kRate);
  stream->set_codec(audio_worker::CODEC_L24);
  stream->set_packet_time(audio_worker::PACKETTIME_1MS);
  auto* address = stream->mutable_remote_address();
  address->set_ip_address("127.0.0.1");
  address->set_port(orvex::testing::FreePort(SOCK_DGRAM));
  address->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
  address->set_clock_reference(audio_worker::CLOCK_REFERENCE_COMMON_PTP);
  audio_worker::AddToneChannelsRequest add_tone;
  auto* tone = add_tone.add_channels();
  tone->set_session_id(kTone);
  tone->set_stream_name("Tone");
  tone->set_frequency(static_cast<int>(orvex::testing::kToneA));
  tone->set_gain(-12);
  tone->set_sample_rate(RtpMember::kRate);
  tone->set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
  struct Source {
    const char* name;
    int entity_type;
    std::uint32_t session;
    std::function<bool()> add;
    std::function<bool()> remove;
  };
  const std::vector<Source> sources{
      {"an inbound stream", 9, kStream,
       [&] {
         audio_worker::AddInboundAudioStreamsResponse added;
         return inbound->AddInboundAudioStreams(Context().get(), add_stream, &added).ok() &&
                added.status_size() == 1 && added.status(0) == audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
       },
       [&] {
         audio_worker::RemoveInboundAudioStreamsRequest remove;
         *remove.add_remote_addresses() = *address;
         audio_worker::RemoveInboundAudioStreamsResponse removed;
         return inbound->RemoveInboundAudioStream(Context().get(), remove, &removed).ok();
       }},
      {"a tone", 11, kTone,
       [&] {
         audio_worker::AddToneChannelsResponse added;
         return tones->AddToneChannels(Context().get(), add_tone, &added).ok() && added.status_size() == 1 &&
                added.status(0) == audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
       },
       [&] {
         audio_worker::RemoveToneChannelsRequest remove;
         remove.add_session_ids(kTone);
         audio_worker::RemoveToneChannelsResponse removed;
         return tones->RemoveToneChannels(Context().get(), remove, &removed).ok();
       }},
  };
  auto panel = Definition(3, orvex::testing::FreePort(SOCK_DGRAM), desk.listen_port());
  for (std::size_t row = 0; row < sources.size(); ++row) {
    auto* hears = panel.add_key_configurations();
    hears->set_key_position(static_cast<std::uint32_t>(10 + row));
    hears->set_label(sources[row].name);
    *hears->add_listen_channels() = Channel(sources[row].entity_type, sources[row].session);
  }
  ASSERT_EQ(Set(panel), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  Open(3);
  ASSERT_TRUE(WaitConnected({3}));
  sender.Talk(address->port());
  for (std::size_t row = 0; row < sources.size(); ++row) {
    const Source& source = sources[row];
    const auto key = static_cast<std::uint32_t>(10 + row);
    ASSERT_TRUE(source.add()) << source.name;
    ASSERT_EQ(Press(3, key, audio_worker::ACTIVATION_ACTION_START_LISTEN), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    Heard heard;
    ASSERT_TRUE(HearsAsWanted(desk, true, false, heard)) << source.name << ": the desk hears " << heard.describe();
    ASSERT_TRUE(source.remove()) << source.name;
    ASSERT_TRUE(HearsAsWanted(desk, false, false, heard))
        << source.name << " removed: the desk hears " << heard.describe();
    ASSERT_TRUE(source.add()) << source.name;
    EXPECT_TRUE(HearsAsWanted(desk, true, false, heard))
        << source.name << " added again: the key shown listening hears " << heard.describe();
    ASSERT_EQ(Press(3, key, audio_worker::ACTIVATION_ACTION_STOP_LISTEN), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    ASSERT_TRUE(source.remove()) << source.name;
  }
  connections_.clear();
  members_.clear();
  EXPECT_EQ(StopEngine(), 0);
}

// Two clients setting a panel that is not registered yet, at the same moment:
// both are taken, the later replacing the earlier (the second found the panel
// missing, then registered meanwhile, and was answered FAIL, its definition
// not taken).
TEST_F(PanelServiceEngine, TwoCallersSettingAPanelNotYetRegisteredHaveBothTaken) {
  WriteSettings();
  StartEngine();
  Connect();
  const int talk_port = orvex::testing::FreePort(SOCK_DGRAM), listen_port = orvex::testing::FreePort(SOCK_DGRAM);
  constexpr std::int32_t kRounds = 150;
  for (std::int32_t id = 1; id <= kRounds; ++id) {
    std::array<audio_worker::AudioActionStatus, 2> answers{};
    std::array<std::thread, 2> callers;
    for (std::size_t caller = 0; caller < callers.size(); ++caller)
      callers[caller] = std::thread([&, caller] {
        auto panel = Definition(id, talk_port, listen_port);
        panel.set_panel_name("Desk " + std::to_string(id) + " by " + std::to_string(caller));
        answers[caller] = Set(panel);
      });
    for (auto& caller : callers) caller.join();
    ASSERT_EQ(answers[0], audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << "panel " << id;
    ASSERT_EQ(answers[1], audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << "panel " << id;
  }
  audio_worker::GetPanelConfigurationsResponse listed;
  ASSERT_TRUE(panels_->GetPanelConfigurations(Context().get(), {}, &listed).ok());
  EXPECT_EQ(listed.panel_configuration_size(), kRounds);
  EXPECT_EQ(StopEngine(), 0);
}

// A panel's own key for a line and an "all lines" key naming it too: the
// panel stays on the line while either is pressed, heard at the higher of
// their levels, whichever is let go first; a key kept across a new
// configuration stays on it when a key released by the change shared it.
TEST_F(PanelServiceEngine, KeysSharingALineKeepThePanelOnItWhileEitherIsPressed) {
  WriteSettings();
  StartEngine();
  Connect();
  ASSERT_EQ(AddLine(kLine, "Production"), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(AddLine(kLine + 1, "Lighting"), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  constexpr std::uint32_t kAllKey = 5;
  auto panel = Definition(3, orvex::testing::FreePort(SOCK_DGRAM), orvex::testing::FreePort(SOCK_DGRAM));
  auto* all = panel.add_key_configurations();
  all->set_key_position(kAllKey);
  all->set_label("All");
  for (const std::uint32_t line : {kLine, kLine + 1}) {
    *all->add_talk_channels() = Channel(kPartyLineType, line);
    *all->add_listen_channels() = Channel(kPartyLineType, line);
  }
  ASSERT_EQ(Set(panel), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(Volume(3, kListenKey, -20), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(Volume(3, kAllKey, -6), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);

  // The panel's talkers on the line, and its listener's level (none: not a listener).
  const auto on_line = [&] {
    audio_worker::GetPartyLineMembersRequest request;
    request.set_party_line_id(kLine);
    audio_worker::GetPartyLineMembersResponse response;
    EXPECT_TRUE(lines_->GetPartyLineMembers(Context().get(), request, &response).ok());
    std::optional<float> level;
    if (response.listeners_size() > 0) level = response.listeners(0).current_volume();
    return std::pair{response.talkers_size(), level};
  };
  using audio_worker::ACTIVATION_ACTION_START_LISTEN;
  using audio_worker::ACTIVATION_ACTION_START_TALK;
  using audio_worker::ACTIVATION_ACTION_STOP_LISTEN;
  using audio_worker::ACTIVATION_ACTION_STOP_TALK;
  struct Step {
    const char* what;
    std::uint32_t key;
    audio_worker::ActivationAction action;  // UNKNOWN: a volume change to `volume`
    int volume;
    int talkers;
    std::optional<float> level;
  };
  const auto none = std::optional<float>();
  const Step steps[] = {
      {"its own talk key", kTalkKey, ACTIVATION_ACTION_START_TALK, 0, 1, none},
      {"the all key talks too", kAllKey, ACTIVATION_ACTION_START_TALK, 0, 1, none},
      {"the all key lets go of talk", kAllKey, ACTIVATION_ACTION_STOP_TALK, 0, 1, none},
      {"its own listen key", kListenKey, ACTIVATION_ACTION_START_LISTEN, 0, 1, -20.0f},
      {"the all key listens louder", kAllKey, ACTIVATION_ACTION_START_LISTEN, 0, 1, -6.0f},
      {"the all key lets go of listen", kAllKey, ACTIVATION_ACTION_STOP_LISTEN, 0, 1, -20.0f},
      {"the all key listens again", kAllKey, ACTIVATION_ACTION_START_LISTEN, 0, 1, -6.0f},
      {"its own listen key turned up", kListenKey, audio_worker::ACTIVATION_ACTION_UNKNOWN, 0, 1, 0.0f},
      {"its own listen key turned down", kListenKey, audio_worker::ACTIVATION_ACTION_UNKNOWN, -30, 1, -6.0f},
      {"its own listen key lets go", kListenKey, ACTIVATION_ACTION_STOP_LISTEN, 0, 1, -6.0f},
      {"the all key lets go of listen, the last", kAllKey, ACTIVATION_ACTION_STOP_LISTEN, 0, 1, none},
      {"its own talk key lets go, the last", kTalkKey, ACTIVATION_ACTION_STOP_TALK, 0, 0, none},
      {"both talk keys again", kTalkKey, ACTIVATION_ACTION_START_TALK, 0, 1, none},
      {"", kAllKey, ACTIVATION_ACTION_START_TALK, 0, 1, none},
  };
  for (const auto& step : steps) {
    const auto answer = step.action == audio_worker::ACTIVATION_ACTION_UNKNOWN ? Volume(3, step.key, step.volume)
                                                                                : Press(3, step.key, step.action);
    ASSERT_EQ(answer, audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << step.what;
    EXPECT_EQ(on_line(), std::pair(step.talkers, step.level)) << step.what;
  }
  // The all key's lines in another order: it is let go, its own talk key is kept.
  all->clear_talk_channels();
  for (const std::uint32_t line : {kLine + 1, kLine}) *all->add_talk_channels() = Channel(kPartyLineType, line);
  ASSERT_EQ(Set(panel), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(on_line(), std::pair(1, none)) << "the kept talk key is on no line";
  audio_worker::GetPanelConfigurationRequest asked;
  asked.set_panel_id(3);
  audio_worker::GetPanelConfigurationResponse shown;
  ASSERT_TRUE(panels_->GetPanelConfiguration(Context().get(), asked, &shown).ok());
  for (const auto& key : shown.panel_configuration().key_configurations()) {
    EXPECT_EQ(key.activation_state(), key.key_position() == kTalkKey ? audio_worker::ACTIVATION_STATE_TALKING
                                                                      : audio_worker::ACTIVATION_STATE_NONE)
        << "key " << key.key_position();
  }
  EXPECT_EQ(StopEngine(), 0);
}

// A panel's connections hear of a definition once, when it is in place: one
// that waited for its first definition, and one open when a key's label
// changes. Building the panel told them once per key before, with the old
// configuration or none: 40 keys, 40 messages.
TEST_F(PanelServiceEngine, APanelsConnectionsAreToldOfEachDefinitionOnce) {
  WriteSettings();
  StartEngine();
  Connect();
  ASSERT_EQ(AddLine(kLine, "Production"), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  auto panel = Definition(3, orvex::testing::FreePort(SOCK_DGRAM), orvex::testing::FreePort(SOCK_DGRAM));
  for (std::uint32_t position = 10; position < 48; ++position) {
    auto* key = panel.add_key_configurations();
    key->set_key_position(position);
    key->set_label("Key " + std::to_string(position));
    *key->add_talk_channels() = Channel(kPartyLineType, kLine);
  }
  PanelConnection& waiting = Open(3);
  ASSERT_TRUE(waiting.WaitFor([](const auto& m) { return !m.has_configuration(); }));
  for (const char* label : {"Talk", "Producer"}) {
    panel.mutable_key_configurations(0)->set_label(label);
    const std::size_t before = waiting.count();
    ASSERT_EQ(Set(panel), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << label;
    const auto told = waiting.WaitFor(
        [&](const auto& m) {
          return m.has_configuration() && m.configuration().key_configurations_size() == 40 &&
                 m.configuration().key_configurations(0).label() == label;
        },
        before);
    ASSERT_TRUE(told) << label;
    EXPECT_EQ(waiting.count(), before + 1) << label << ": messages before the one that tells it";
  }
  EXPECT_EQ(StopEngine(), 0);
}

TEST_F(PanelServiceEngine, KeysPressedAndReleasedMakeNoConfigurationRevision) {
  WriteSettings();
  StartEngine();
  Connect();
  ASSERT_EQ(AddLine(kLine, "Production"), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  const auto system = audio_worker::SystemService::NewStub(channel_);
  PanelStreamReader<audio_worker::GetConfigStreamResponse> revisions(
      [&](grpc::ClientContext* context) { return system->GetConfigStream(context, google::protobuf::Empty()); });
  ASSERT_EQ(Set(Definition(3, orvex::testing::FreePort(SOCK_DGRAM), orvex::testing::FreePort(SOCK_DGRAM))),
            audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  const auto defined = revisions.WaitFor([](const auto& r) { return r.configuration().panels_size() == 1; });
  ASSERT_TRUE(defined);

  const auto members = [&] {
    audio_worker::GetPartyLineRequest request;
    request.set_party_line_id(kLine);
    audio_worker::GetPartyLineResponse response;
    EXPECT_TRUE(lines_->GetPartyLine(Context().get(), request, &response).ok());
    return std::pair{response.partyline().talkers_size(), response.partyline().listeners_size()};
  };
  const auto wait_members = [&](std::pair<int, int> wanted) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (members() != wanted && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return members() == wanted;
  };
  ASSERT_EQ(Press(3, kTalkKey, audio_worker::ACTIVATION_ACTION_START_TALK), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(Press(3, kListenKey, audio_worker::ACTIVATION_ACTION_START_LISTEN),
            audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_TRUE(wait_members({1, 1}));
  // Longer than a revision takes to follow a change (100 ms).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(Press(3, kTalkKey, audio_worker::ACTIVATION_ACTION_STOP_TALK), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(Press(3, kListenKey, audio_worker::ACTIVATION_ACTION_STOP_LISTEN), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_TRUE(wait_members({0, 0}));

  ASSERT_EQ(AddLine(kLine + 1, "Marker"), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  const auto marker = revisions.WaitFor([](const auto& r) { return r.configuration().party_lines_size() == 2; });
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->revision(), defined->revision() + 1);
  EXPECT_EQ(StopEngine(), 0);
}

}  // namespace
