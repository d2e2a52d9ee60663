// The engine program keeps what it is told: a configuration set over the API
// is published as revisions, saved, and restored at the next start, also
// after the engine was killed at random moments while changes were made.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <thread>

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>

#include "support/ChildProcess.h"
#include "support/EngineListeners.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"
#include "partyline.pb.h"
#include "system.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using orvex::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

class ConfigurationPersistenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream ini(data_.file("audio_mixing_engine.ini"));
    ini << "[system_config]\nrpc_port = " << port_ << "\nignore_master_clock = true\n"
        << orvex::testing::ListenerPorts(data_.path());
  }

  std::unique_ptr<ChildProcess> StartEngine() {
    auto engine = std::make_unique<ChildProcess>(
        ORVEX_ENGINE_PATH, std::vector<std::string>{"--data-dir", data_.path().string(), "--no-startup-delay"});
    EXPECT_TRUE(engine->started());
    return engine;
  }

  std::shared_ptr<grpc::Channel> Channel() const {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 20);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(), args);
  }

  // Polls the condition until it holds or the time is up.
  static bool WaitFor(ChildProcess& engine, const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = 20s) {
    const auto end = Clock::now() + limit;
    while (!condition()) {
      if (Clock::now() >= end) return false;
      engine.ReadFor(20ms);
    }
    return true;
  }

  // Waits until the engine answers and, when it has a stored configuration, has restored it.
  bool WaitReady(ChildProcess& engine, bool restores) {
    if (!engine.WaitForStderr("gRPC Server listening on", 30s)) return false;
    if (restores && !engine.WaitForStderr("(config apply completed)", 30s)) return false;
    return WaitFor(engine, [&] { return Get().has_value(); });
  }

  std::optional<audio_worker::GetFullConfigurationResponse> Get(int user_data = 0) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 2s);
    context.set_wait_for_ready(true);
    audio_worker::GetFullConfigurationRequest request;
    request.set_user_data(user_data);
    audio_worker::GetFullConfigurationResponse response;
    if (!stub_->GetFullConfiguration(&context, request, &response).ok()) return std::nullopt;
    return response;
  }

  audio_worker::SystemActionStatus Set(const audio_worker::FullConfigurationRequest& request) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    audio_worker::FullConfigurationResponse response;
    if (!stub_->FullConfiguration(&context, request, &response).ok()) return audio_worker::SYSTEM_ACTION_STATUS_UNKNOWN;
    return response.status();
  }

  // With streams: an inbound stream, an outbound stream named after the first
  // frequency and a route of the first tone into it.
  audio_worker::FullConfigurationRequest TonesAndStreams(const std::string& name, std::vector<int> frequencies) {
    audio_worker::FullConfigurationRequest request = Tones(name, frequencies);
    auto* in = request.add_inbound_streams();
    in->set_session_id(7);
    in->mutable_remote_address()->set_ip_address("127.0.0.1");
    in->mutable_remote_address()->set_port(inbound_port_);
    in->mutable_remote_address()->set_clock_reference(audio_worker::CLOCK_REFERENCE_INDEPENDENT);
    in->set_number_of_channels(2);
    in->set_sample_rate(48000);
    in->set_codec(audio_worker::CODEC_L24);
    in->set_packet_time(audio_worker::PACKETTIME_1MS);
    auto* out = request.add_outbound_streams();
    out->set_session_id(static_cast<std::uint32_t>(frequencies.front()));
    out->set_number_of_channels(2);
    out->set_sample_rate(48000);
    out->set_codec(audio_worker::CODEC_L24);
    out->set_packet_time(audio_worker::PACKETTIME_1MS);
    auto* destination = out->add_destination_addresses();
    destination->set_ip_address("127.0.0.1");
    destination->set_port(outbound_port_);
    auto* route = request.add_outbound_channel_associations();
    route->mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
    route->mutable_source_channel()->set_session_id(101);
    route->mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
    route->mutable_destination_channel()->set_session_id(static_cast<std::uint32_t>(frequencies.front()));
    route->mutable_destination_channel()->set_channel_index(1);
    route->set_gain(-6);
    return request;
  }

  // The outbound streams of a configuration, each with the stream its routes lead into.
  static std::vector<std::uint32_t> Streams(const audio_worker::GetFullConfigurationResponse& configuration) {
    std::vector<std::uint32_t> sessions;
    for (const auto& stream : configuration.outbound_streams()) sessions.push_back(stream.session_id());
    for (const auto& route : configuration.outbound_channel_associations())
      sessions.push_back(route.destination_channel().session_id());
    return sessions;
  }

  static audio_worker::FullConfigurationRequest Tones(const std::string& name, std::vector<int> frequencies) {
    audio_worker::FullConfigurationRequest request;
    request.set_configuration_name(name);
    request.set_configuration_version(static_cast<std::int64_t>(frequencies.size()));
    std::uint32_t session = 100;
    for (const int frequency : frequencies) {
      auto* tone = request.add_tone_channels();
      tone->set_session_id(++session);
      tone->set_stream_name("tone " + std::to_string(frequency));
      tone->set_frequency(frequency);
      tone->set_gain(-12);
      tone->set_sample_rate(48000);
      tone->set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
    }
    return request;
  }

  static std::vector<int> Frequencies(const audio_worker::GetFullConfigurationResponse& configuration) {
    std::vector<int> frequencies;
    for (const auto& tone : configuration.tone_channels()) frequencies.push_back(tone.frequency());
    return frequencies;
  }

  std::string Stored() const {
    std::ifstream in(data_.file("default.config.json"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Flips one byte of the stored file, at the first `inside`, keeping its
  // modification time; false when the file does not hold `inside`.
  bool DamageStored(const std::string& inside) const {
    const std::string file = data_.file("default.config.json");
    std::string damaged = Stored();
    const auto at = damaged.find(inside);
    if (at == std::string::npos) return false;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    const auto modified = std::filesystem::last_write_time(file);
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << damaged;
    }
    std::filesystem::last_write_time(file, modified);
    return true;
  }
  bool StoredNames(const std::string& name) const {
    return Stored().find("\"name\":\"" + name + "\"") != std::string::npos;
  }

  void Connect() { stub_ = audio_worker::SystemService::NewStub(Channel()); }

  orvex::testing::TempFolder data_;
  int port_ = orvex::testing::FreePort();
  int inbound_port_ = orvex::testing::FreePort(SOCK_DGRAM);
  int outbound_port_ = orvex::testing::FreePort(SOCK_DGRAM);
  std::unique_ptr<audio_worker::SystemService::Stub> stub_;
};

TEST_F(ConfigurationPersistenceTest, RevisionsSavingRestartAndRoundTrip) {
  auto engine = StartEngine();
  Connect();
  ASSERT_TRUE(WaitReady(*engine, false)) << engine->err();

  // The configuration stream opens with the current revision.
  grpc::ClientContext stream_context;
  auto stream = stub_->GetConfigStream(&stream_context, google::protobuf::Empty());
  audio_worker::GetConfigStreamResponse revision;
  ASSERT_TRUE(stream->Read(&revision));
  const std::uint64_t first = revision.revision();
  EXPECT_GE(first, 1u);

  // A change gives the next revision, with the tones and the label of one in it.
  audio_worker::FullConfigurationRequest studio = Tones("Studio", {440, 1000});
  auto* labeled = studio.add_audio_channels();
  labeled->mutable_audio_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
  labeled->mutable_audio_channel()->set_session_id(102);
  labeled->set_label("Line-up");
  ASSERT_EQ(Set(studio), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
  // No revision shows the replacement half-way: the next one is its whole result.
  ASSERT_TRUE(stream->Read(&revision));
  EXPECT_GT(revision.revision(), first);
  EXPECT_EQ(Frequencies(revision.configuration()), (std::vector<int>{440, 1000}));
  EXPECT_EQ(revision.configuration().configuration_name(), "Studio");
  const std::uint64_t after_change = revision.revision();

  // Reads mark nothing: no revision follows them.
  const auto got = Get(42);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->user_data(), 42);
  EXPECT_EQ(Frequencies(*got), (std::vector<int>{440, 1000}));
  // A refused request changes nothing, and a further read neither.
  // (Another core's channel may only be a route's source, which waits for the mesh.)
  audio_worker::FullConfigurationRequest remote = Tones("Remote", {500});
  remote.add_outbound_channel_associations()->mutable_destination_channel()->set_core_id(3);
  EXPECT_EQ(Set(remote), audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  Get();
  // Long enough for a revision that a mark would bring (100 ms after it).
  engine->ReadFor(500ms);
  stream_context.TryCancel();
  std::vector<std::uint64_t> later;
  while (stream->Read(&revision)) later.push_back(revision.revision());
  EXPECT_TRUE(later.empty()) << "revision " << later.front() << " after " << after_change;
  stream->Finish();

  // Saved, owner-only; then the round trip: the running configuration set again changes nothing.
  ASSERT_TRUE(WaitFor(*engine, [&] { return StoredNames("Studio"); })) << engine->err();
  const std::string stored = Stored();
  EXPECT_EQ(std::filesystem::status(data_.file("default.config.json")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  audio_worker::FullConfigurationRequest same;
  same.set_configuration_name(got->configuration_name());
  same.set_configuration_version(got->configuration_version());
  *same.mutable_tone_channels() = got->tone_channels();
  *same.mutable_audio_channels() = got->audio_channels();
  ASSERT_EQ(Set(same), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
  const auto again = Get(42);
  ASSERT_TRUE(again);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, *again))
      << got->DebugString() << "\n" << again->DebugString();
  engine->ReadFor(500ms);
  EXPECT_EQ(Stored(), stored);

  // A stop and a start: the tones are running again.
  engine->Signal(SIGTERM);
  ASSERT_EQ(engine->Wait(20s), 0) << engine->err();
  engine = StartEngine();
  Connect();
  ASSERT_TRUE(WaitReady(*engine, true)) << engine->err();
  const auto restored = Get();
  ASSERT_TRUE(restored);
  EXPECT_EQ(Frequencies(*restored), (std::vector<int>{440, 1000}));
  EXPECT_EQ(restored->configuration_name(), "Studio");
  ASSERT_EQ(restored->audio_channels_size(), 1);
  EXPECT_EQ(restored->audio_channels(0).label(), "Line-up");
  EXPECT_EQ(restored->audio_channels(0).audio_channel().session_id(), 102u);
  EXPECT_NE(engine->err().find("Has configs, starting loading..."), std::string::npos);

  // Clearing empties the file and stops nothing; reinitializing stops everything and the next save stores that.
  {
    grpc::ClientContext context;
    audio_worker::ClearConfigurationResponse cleared;
    ASSERT_TRUE(stub_->ClearConfiguration(&context, google::protobuf::Empty(), &cleared).ok());
    EXPECT_EQ(cleared.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
    EXPECT_EQ(cleared.user_data(), 0);
  }
  EXPECT_EQ(Stored(), "");
  EXPECT_EQ(Frequencies(*Get()), (std::vector<int>{440, 1000}));
  engine->ReadFor(500ms);
  EXPECT_EQ(Stored(), "");
  {
    grpc::ClientContext context;
    audio_worker::ReinitializeSystemResponse reinitialized;
    ASSERT_TRUE(stub_->ReinitializeSystem(&context, google::protobuf::Empty(), &reinitialized).ok());
    EXPECT_EQ(reinitialized.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
  }
  EXPECT_TRUE(Get()->tone_channels().empty());
  ASSERT_TRUE(WaitFor(*engine, [&] { return StoredNames("Studio"); })) << engine->err();
  EXPECT_EQ(Stored().find("\"frequency\""), std::string::npos) << Stored();
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(20s), 0) << engine->err();
}

TEST_F(ConfigurationPersistenceTest, KilledAtRandomMomentsItStartsWithWhatWasSaved) {
  std::mt19937 random(20261217);
  std::vector<int> saved;  // what the document held for certain before the kill
  std::string saved_name;
  std::string in_flight;  // the change sent as the kill came: kept or not, never half
  // Twenty rounds whatever they take: each of its waits has its own bound,
  // and a budget for all of them together judged the host's speed (a loaded
  // host's syncs are slow), not what was saved.
  for (int rounds = 0; rounds < 20; ++rounds) {
    SCOPED_TRACE("round " + std::to_string(rounds));
    auto engine = StartEngine();
    Connect();
    ASSERT_TRUE(WaitReady(*engine, !saved.empty())) << engine->err();
    const auto running = Get();
    ASSERT_TRUE(running);
    if (!saved.empty()) {
      // The change in flight may have reached the journal before the file.
      if (running->configuration_name() == in_flight && saved_name != in_flight) {
        saved = {900};
        saved_name = in_flight;
      }
      EXPECT_EQ(running->configuration_name(), saved_name);
      EXPECT_EQ(Frequencies(*running), saved) << Stored() << "\n" << engine->err();
      const auto stream = static_cast<std::uint32_t>(saved.front());
      EXPECT_EQ(Streams(*running), (std::vector<std::uint32_t>{stream, stream})) << Stored();
      EXPECT_EQ(running->inbound_streams_size(), 1) << Stored();
    }

    // One change that is known to be saved, then one in flight when the kill comes.
    const std::vector<int> next = {200 + rounds, 300 + rounds};
    const std::string name = "round " + std::to_string(rounds);
    ASSERT_EQ(Set(TonesAndStreams(name, next)), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << engine->err();
    // A save waits for the disk's sync, which other work on the host lengthens.
    ASSERT_TRUE(WaitFor(*engine, [&] { return StoredNames(name); }, 60s)) << engine->err();
    saved = next;
    saved_name = name;
    std::thread change([&] { Set(TonesAndStreams(name + " unsaved", {900})); });
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
    engine->Signal(SIGKILL);
    change.join();
    engine->Wait(20s);
    // The killed change may or may not have been saved; either is a whole
    // document, and once the file shows it the engine must start with it.
    in_flight = name + " unsaved";
    if (StoredNames(in_flight)) {
      saved = {900};
      saved_name = name + " unsaved";
    }
  }
}

// A configuration large enough to be saved change by change: change i names
// the configuration after itself and renames one of its lines.
constexpr int kLargeLines = 5000;

audio_worker::FullConfigurationRequest LargeChange(int change) {
  audio_worker::FullConfigurationRequest request;
  request.set_configuration_name("change " + std::to_string(change));
  request.set_configuration_version(change);
  for (int l = 1; l <= kLargeLines; ++l) {
    auto* line = request.add_party_lines();
    line->set_party_line_id(static_cast<std::uint32_t>(l));
    line->set_party_line_name(l == change % kLargeLines + 1 ? "renamed by change " + std::to_string(change)
                                                            : "Production line " + std::to_string(l));
    line->set_page("Main");
  }
  return request;
}

// Killed at random moments during bursts of changes, the engine starts with a
// whole configuration: the one of a change made no earlier than the last one
// answered (or the folder was seen to hold), and no later than the last one
// sent. A burst pauses about as long as the quiet spell after which the
// journal is folded into the file, so that changes and kills also meet folds.
TEST_F(ConfigurationPersistenceTest, KilledDuringBurstsOfChangesToALargeConfigurationItKeepsEveryChangeSaved) {
  std::mt19937 random(20270101);
  const std::string journal = data_.file("default.config.json.journal");
  const auto held = [&](int change) {
    std::ifstream in(journal, std::ios::binary);
    const std::string text = Stored() + std::string(std::istreambuf_iterator<char>(in), {});
    return text.find("\"change " + std::to_string(change) + "\"") != std::string::npos;
  };
  int saved = -1;  // the last change the folder was seen to hold
  int sent = -1;   // the last change sent (answered or in flight at the kill)
  constexpr int kBurst = 4;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto engine = StartEngine();
    Connect();
    ASSERT_TRUE(WaitReady(*engine, saved >= 0)) << engine->err();
    if (saved >= 0) {
      const auto running = Get();
      ASSERT_TRUE(running);
      const std::string name = running->configuration_name();
      ASSERT_TRUE(name.starts_with("change ")) << name;
      const int found = std::stoi(name.substr(7));
      EXPECT_GE(found, saved);
      EXPECT_LE(found, sent);
      ASSERT_EQ(running->party_lines_size(), kLargeLines);
      for (const auto& line : running->party_lines()) {
        if (line.party_line_id() == static_cast<std::uint32_t>(found % kLargeLines + 1)) {
          EXPECT_EQ(line.party_line_name(), "renamed by change " + std::to_string(found));
        }
      }
    }
    // A burst, and its last change seen in the folder.
    for (int k = 0; k < kBurst; ++k) ASSERT_EQ(Set(LargeChange(++sent)), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor(*engine, [&] { return held(sent); }, 60s)) << engine->err();
    saved = sent;
    if (round > 0) {
      EXPECT_TRUE(std::filesystem::exists(journal));
    }
    // Another, with the kill in it.
    const int first = sent + 1;
    const auto pause = std::chrono::milliseconds(900 + random() % 200);
    std::atomic<int> answered{-1};
    std::thread burst([&] {
      for (int k = 0; k < kBurst; ++k) {
        if (k == kBurst / 2) std::this_thread::sleep_for(pause);
        if (Set(LargeChange(first + k)) == audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) answered = first + k;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
    engine->Signal(SIGKILL);
    burst.join();
    sent += kBurst;
    // An answered change is saved.
    saved = std::max(saved, answered.load());
    engine->Wait(20s);
  }
}

// A configuration file damaged on disk (a flipped byte, its modification time
// unchanged) is replaced by its last good generation, and the start still
// restores every change answered since: the journal kept beside that
// generation leads from it to the damaged file's content, and the journal
// written over the file applies after it.
TEST_F(ConfigurationPersistenceTest, AConfigurationFileDamagedOnDiskStartsWithEveryChangeAnsweredSince) {
  {
    auto engine = StartEngine();
    Connect();
    ASSERT_TRUE(WaitReady(*engine, false)) << engine->err();
    ASSERT_EQ(Set(LargeChange(0)), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
    ASSERT_EQ(Set(LargeChange(1)), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
    // Its quiet spell over, the journal is folded into a new file.
    ASSERT_TRUE(engine->WaitForStderr("The journal of changes is folded into", 30s)) << engine->err();
    ASSERT_EQ(Set(LargeChange(2)), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
    ASSERT_EQ(Set(LargeChange(3)), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
    engine->Signal(SIGKILL);
    engine->Wait(20s);
  }
  ASSERT_NE(Stored().find("\"change 1\""), std::string::npos);
  ASSERT_TRUE(DamageStored("Production line"));

  auto engine = StartEngine();
  Connect();
  ASSERT_TRUE(WaitReady(*engine, true)) << engine->err();
  const auto running = Get();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->configuration_name(), "change 3") << engine->err();
  ASSERT_EQ(running->party_lines_size(), kLargeLines);
  for (const auto& line : running->party_lines()) {
    if (line.party_line_id() == 4u) {
      EXPECT_EQ(line.party_line_name(), "renamed by change 3");
    } else if (line.party_line_id() == 2u) {
      EXPECT_EQ(line.party_line_name(), "Production line 2");
    }
  }
}

// A small configuration is written whole at every save: damaged on disk the
// same way, it is put back from its last good generation with the change
// written over that generation, answered before the engine was killed.
TEST_F(ConfigurationPersistenceTest, ASmallConfigurationFileDamagedOnDiskStartsWithTheLastChangeAnswered) {
  {
    auto engine = StartEngine();
    Connect();
    ASSERT_TRUE(WaitReady(*engine, false)) << engine->err();
    ASSERT_EQ(Set(Tones("first", {440})), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
    ASSERT_EQ(Set(Tones("the last change", {440, 880, 1000})), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
    engine->Signal(SIGKILL);
    engine->Wait(20s);
  }
  ASSERT_LT(Stored().size(), 256u * 1024u);
  ASSERT_TRUE(DamageStored("the last change"));

  auto engine = StartEngine();
  Connect();
  ASSERT_TRUE(WaitReady(*engine, true)) << engine->err();
  const auto running = Get();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->configuration_name(), "the last change") << engine->err();
  EXPECT_EQ(Frequencies(*running), (std::vector<int>{440, 880, 1000}));
}

}  // namespace
