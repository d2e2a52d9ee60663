// The party-line service of the running engine, driven by a gRPC client as an
// administration application would: lines, joins and leaves, members, and the
// member streams; a listen level is bounded to -72..+18 dB whichever path it
// comes by (JoinPartyLine, ApplyConfigurationChanges, the stored file).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "output_device_audio.grpc.pb.h"
#include "partylines/PartyLineEngineFixture.h"
#include "support/PulseAudioServer.h"
#include "system.grpc.pb.h"
#include "tone_channel.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using orvex::testing::PartyLineEngine;
using Clock = std::chrono::steady_clock;

constexpr int kOutbound = 8;
constexpr int kInbound = 9;

TEST_F(PartyLineEngine, LinesJoinsAndMembersThroughTheApi) {
  WriteSettings();
  StartEngine();
  constexpr audio_worker::AudioActionStatus kAdded = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
  for (const std::uint32_t session : {5u, 31u, 33u}) ASSERT_EQ(AddInbound(session, 1), kAdded);
  for (const std::uint32_t session : {30u, 32u}) ASSERT_EQ(AddOutbound(session), kAdded);

  // Two lines, the second reusing the id: SUCCESS, FAIL, and only the first is shared.
  audio_worker::AddPartyLinesRequest add;
  add.set_user_data(17);
  auto* stage = add.add_partylines();
  stage->set_party_line_id(1);
  stage->set_party_line_name("Stage");
  stage->set_page("A");
  stage->add_categories("crew");
  stage->set_intramesh_global(true);
  *stage->add_talkers()->mutable_audio_channel() = Channel(kInbound, 5);  // joins, as JoinPartyLine would
  auto* again = add.add_partylines();
  again->set_party_line_id(1);
  again->set_party_line_name("Again");
  audio_worker::AddPartyLinesResponse added;
  ASSERT_TRUE(lines_->AddPartyLines(Context().get(), add, &added).ok());
  EXPECT_EQ(added.user_data(), 17);
  ASSERT_EQ(added.status_size(), 2);
  EXPECT_EQ(added.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(added.status(1), audio_worker::AUDIO_ACTION_STATUS_FAIL);

  audio_worker::GetPartyLineRequest get;
  get.set_user_data(3);
  get.set_party_line_id(1);
  audio_worker::GetPartyLineResponse line;
  ASSERT_TRUE(lines_->GetPartyLine(Context().get(), get, &line).ok());
  EXPECT_EQ(line.user_data(), 3);
  EXPECT_EQ(line.partyline().party_line_name(), "Stage");
  EXPECT_EQ(line.partyline().page(), "A");
  ASSERT_EQ(line.partyline().categories_size(), 1);
  EXPECT_TRUE(line.partyline().intramesh_global());
  ASSERT_EQ(line.partyline().talkers_size(), 1);
  EXPECT_EQ(line.partyline().talkers(0).audio_channel().entity_type(), kInbound);
  EXPECT_EQ(line.partyline().talkers(0).audio_channel().session_id(), 5u);

  get.set_party_line_id(42);
  const auto missing = lines_->GetPartyLine(Context().get(), get, &line);
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.error_message(), "no party line 42");

  // Another core's channel anywhere in the request refuses it whole.
  audio_worker::AddPartyLinesRequest remote;
  auto* far = remote.add_partylines();
  far->set_party_line_id(2);
  auto* listener = far->add_listeners()->mutable_audio_channel();
  *listener = Channel(kOutbound, 9);
  listener->set_core_id(5);
  const auto refused = lines_->AddPartyLines(Context().get(), remote, &added);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_NE(refused.error_message().find("this request names another core's channel (AudioChannel.core_id)"),
            std::string::npos);

  audio_worker::GetPartyLinesRequest list;
  list.set_user_data(9);
  audio_worker::GetPartyLinesResponse all;
  ASSERT_TRUE(lines_->GetPartyLines(Context().get(), list, &all).ok());
  EXPECT_EQ(all.user_data(), 0);
  ASSERT_EQ(all.partylines_size(), 1);
  // The listing shows each line as the reading of that one line shows it.
  get.set_party_line_id(1);
  ASSERT_TRUE(lines_->GetPartyLine(Context().get(), get, &line).ok());
  EXPECT_EQ(all.partylines(0).DebugString(), line.partyline().DebugString());
  EXPECT_TRUE(all.partylines(0).intramesh_global());
  EXPECT_EQ(all.partylines(0).page(), "A");

  // Joins: neither channel, listen only, and a line that does not exist.
  EXPECT_EQ(Join(1, nullptr, nullptr), audio_worker::AUDIO_ACTION_STATUS_INVALID);
  const auto listen = Channel(kOutbound, 30);
  EXPECT_EQ(Join(1, nullptr, &listen, -6), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  const auto talk = Channel(kInbound, 31);
  const auto listen2 = Channel(kOutbound, 32);
  EXPECT_EQ(Join(1, &talk, &listen2), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(Join(9, &talk, &listen2), audio_worker::AUDIO_ACTION_STATUS_FAIL);
  EXPECT_EQ(Join(1, &talk, &listen2), audio_worker::AUDIO_ACTION_STATUS_FAIL);  // already there
  // A new talker with a listen side on the line already: refused whole, so
  // the talker is not left on the line with no record to keep it.
  const auto talk3 = Channel(kInbound, 33);
  EXPECT_EQ(Join(1, &talk3, &listen), audio_worker::AUDIO_ACTION_STATUS_FAIL);

  audio_worker::GetPartyLineMembersRequest members_request;
  members_request.set_party_line_id(1);
  members_request.set_user_data(4);
  members_request.set_include_mesh(true);
  audio_worker::GetPartyLineMembersResponse members;
  ASSERT_TRUE(lines_->GetPartyLineMembers(Context().get(), members_request, &members).ok());
  EXPECT_EQ(members.user_data(), 4);
  // The talker the add named, and the one joined since.
  ASSERT_EQ(members.talkers_size(), 2);
  EXPECT_EQ(members.talkers(0).session_id(), 5u);
  EXPECT_EQ(members.talkers(1).session_id(), 31u);
  EXPECT_EQ(members.talkers(1).current_volume(), 0.0f);
  ASSERT_EQ(members.listeners_size(), 2);
  EXPECT_EQ(members.listeners(0).session_id(), 30u);
  EXPECT_EQ(members.listeners(0).current_volume(), -6.0f);
  EXPECT_EQ(members.remote_members_size(), 0);

  // A leave naming both sides whose talk side is not on the line answers FAIL
  // and leaves the listen side on the line: it stays recorded, so that a
  // restart keeps it there.
  const auto recorded_listeners = [&] {
    audio_worker::GetFullConfigurationResponse running;
    EXPECT_TRUE(audio_worker::SystemService::NewStub(channel_)->GetFullConfiguration(Context().get(), {}, &running).ok());
    std::set<std::uint32_t> sessions;
    for (const auto& m : running.party_line_members())
      if (m.party_line_id() == 1 && m.has_listen_channel()) sessions.insert(m.listen_channel().session_id());
    return sessions;
  };
  EXPECT_EQ(Leave(1, &talk, nullptr), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(Leave(1, &talk, &listen2), audio_worker::AUDIO_ACTION_STATUS_FAIL);
  EXPECT_EQ(recorded_listeners(), (std::set<std::uint32_t>{30, 32})) << "a listener on the line is not recorded";
  EXPECT_EQ(Join(1, &talk, nullptr), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);

  // Leaves, and a line whose listeners the request names are never changed by an update.
  EXPECT_EQ(Leave(1, nullptr, &listen), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(Leave(1, nullptr, &listen), audio_worker::AUDIO_ACTION_STATUS_FAIL);
  EXPECT_EQ(Leave(1, nullptr, nullptr), audio_worker::AUDIO_ACTION_STATUS_INVALID);
  audio_worker::UpdatePartyLinesRequest update;
  auto* renamed = update.add_partylines();
  renamed->set_party_line_id(1);
  renamed->set_party_line_name("Stage left");
  auto* ghost = update.add_partylines();
  ghost->set_party_line_id(77);
  ghost->set_party_line_name("Ghost");
  audio_worker::UpdatePartyLinesResponse updated;
  ASSERT_TRUE(lines_->UpdatePartyLines(Context().get(), update, &updated).ok());
  ASSERT_EQ(updated.status_size(), 2);
  EXPECT_EQ(updated.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(updated.status(1), audio_worker::AUDIO_ACTION_STATUS_FAIL);
  get.set_party_line_id(1);
  ASSERT_TRUE(lines_->GetPartyLine(Context().get(), get, &line).ok());
  EXPECT_EQ(line.partyline().party_line_name(), "Stage left");
  EXPECT_FALSE(line.partyline().intramesh_global());
  EXPECT_EQ(line.partyline().talkers_size(), 2);
  EXPECT_EQ(line.partyline().listeners_size(), 1);

  audio_worker::RemovePartyLinesRequest remove;
  remove.add_party_line_id(1);
  remove.add_party_line_id(1);
  audio_worker::RemovePartyLinesResponse removed;
  ASSERT_TRUE(lines_->RemovePartyLines(Context().get(), remove, &removed).ok());
  ASSERT_EQ(removed.status_size(), 2);
  EXPECT_EQ(removed.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(removed.status(1), audio_worker::AUDIO_ACTION_STATUS_FAIL);

  // Transcripts are served; with no line transcribed the stream sends
  // nothing until the client gives up. The lines a stream names are held
  // while it runs: past 1024 it is refused at once.
  struct Followed {
    int lines;
    grpc::StatusCode code;
  };
  for (const Followed followed : {Followed{0, grpc::StatusCode::DEADLINE_EXCEEDED},
                                  Followed{1024, grpc::StatusCode::DEADLINE_EXCEEDED},
                                  Followed{1025, grpc::StatusCode::INVALID_ARGUMENT},
                                  Followed{500000, grpc::StatusCode::INVALID_ARGUMENT}}) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
    audio_worker::StreamPartyLineTranscriptsRequest request;
    for (int id = 1; id <= followed.lines; ++id) request.add_party_line_ids(static_cast<std::uint32_t>(id));
    auto transcripts = lines_->StreamPartyLineTranscripts(&context, request);
    audio_worker::PartyLineTranscriptEvent event;
    EXPECT_FALSE(transcripts->Read(&event)) << followed.lines;
    const grpc::Status status = transcripts->Finish();
    EXPECT_EQ(status.error_code(), followed.code) << followed.lines << " lines: " << status.error_message();
    if (followed.code == grpc::StatusCode::INVALID_ARGUMENT) {
      EXPECT_EQ(status.error_message(), "party_line_ids names " + std::to_string(followed.lines) +
                                            " lines, over the limit of 1024; name none to follow every line");
    }
  }
  EXPECT_EQ(StopEngine(), 0);
}

// Messages of one server stream, read on a thread of their own.
template <typename Message>
class StreamInbox {
 public:
  StreamInbox(grpc::ClientContext* context, std::unique_ptr<grpc::ClientReader<Message>> reader)
      : context_(context), reader_(std::move(reader)) {
    thread_ = std::thread([this] {
      Message message;
      while (reader_->Read(&message)) {
        std::lock_guard hold(mutex_);
        queue_.push_back({Clock::now(), message});
        cv_.notify_all();
      }
    });
  }
  ~StreamInbox() {
    context_->TryCancel();
    if (thread_.joinable()) thread_.join();
  }
  // After the stream has ended or been cancelled.
  grpc::Status Finish() {
    thread_.join();
    return reader_->Finish();
  }
  // The next message and when it arrived, or nullopt after the limit.
  std::optional<std::pair<Clock::time_point, Message>> Next(std::chrono::milliseconds limit) {
    std::unique_lock hold(mutex_);
    if (!cv_.wait_for(hold, limit, [this] { return !queue_.empty(); })) return std::nullopt;
    auto front = queue_.front();
    queue_.pop_front();
    return front;
  }

 private:
  grpc::ClientContext* context_;
  std::unique_ptr<grpc::ClientReader<Message>> reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<Clock::time_point, Message>> queue_;
  std::thread thread_;
};

// The level of each route into outbound stream 21, by its channel.
std::map<int, float> RouteLevels(const std::shared_ptr<grpc::Channel>& channel) {
  audio_worker::GetOutboundStreamChannelAssociationsRequest request;
  request.set_session_id(21);
  audio_worker::GetOutboundStreamChannelAssociationsResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  EXPECT_TRUE(audio_worker::OutboundAudioService::NewStub(channel)
                  ->GetOutboundStreamChannelAssociations(&context, request, &response)
                  .ok());
  std::map<int, float> levels;
  for (const auto& a : response.outbound_channel_associations())
    levels[a.destination_channel().channel_index()] = a.gain();
  return levels;
}

// The listen level of each running member of line 1 that listens on stream 21, by its channel.
std::map<int, int> MemberLevels(const std::shared_ptr<grpc::Channel>& channel) {
  audio_worker::GetFullConfigurationResponse running;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  EXPECT_TRUE(audio_worker::SystemService::NewStub(channel)->GetFullConfiguration(&context, {}, &running).ok());
  std::map<int, int> levels;
  for (const auto& m : running.party_line_members())
    if (m.has_listen_channel() && m.listen_channel().session_id() == 21)
      levels[m.listen_channel().channel_index()] = m.listen_db_level();
  return levels;
}

void AddTone(audio_worker::FullConfigurationRequest* configuration, int session) {
  auto* tone = configuration->add_tone_channels();
  tone->set_session_id(session);
  tone->set_frequency(1000);
  tone->set_gain(-20);
  tone->set_sample_rate(48000);
  tone->set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
}

// Tone channels of the given sessions (the talkers) and outbound stream 21 of
// four channels (the listeners).
void AddTonesAndStream21(audio_worker::FullConfigurationRequest* configuration, std::initializer_list<int> tones) {
  for (const int session : tones) AddTone(configuration, session);
  auto* stream = configuration->add_outbound_streams();
  stream->set_session_id(21);
  stream->set_number_of_channels(4);
  stream->set_sample_rate(48000);
  stream->set_codec(audio_worker::CODEC_L16);
  stream->set_packet_time(audio_worker::PACKETTIME_1MS);
}

TEST_F(PartyLineEngine, ListenLevelsAreBoundedWhicheverPathTheyComeBy) {
  WriteSettings();
  StartEngine();
  // A tone talks on line 1; each path makes one listener on its own channel of stream 21.
  audio_worker::ApplyConfigurationChangesRequest apply;
  auto* configuration = apply.mutable_configuration();
  AddTonesAndStream21(configuration, {7});
  auto* line = configuration->add_party_lines();
  line->set_party_line_id(1);
  line->set_party_line_name("Levels");
  const auto talk = Channel(11, 7);
  auto* talker = apply.add_party_line_members();
  talker->set_party_line_id(1);
  *talker->mutable_talk_channel() = talk;
  struct Path {
    const char* name;
    int channel;
    int level;
    int bounded;
  };
  const Path paths[] = {{"ApplyConfigurationChanges", 0, 1000, 18},
                        {"ApplyConfigurationChanges, below", 1, -1000, -72},
                        {"JoinPartyLine", 2, 1000, 18},
                        {"JoinPartyLine, largest", 3, std::numeric_limits<std::int32_t>::max(), 18}};
  for (const Path& p : paths) {
    if (std::string(p.name).starts_with("Apply")) {
      auto* member = apply.add_party_line_members();
      member->set_party_line_id(1);
      *member->mutable_listen_channel() = Channel(kOutbound, 21, p.channel);
      member->set_listen_db_level(p.level);
    }
  }
  {
    audio_worker::ApplyConfigurationChangesResponse applied;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    ASSERT_TRUE(audio_worker::SystemService::NewStub(channel_)->ApplyConfigurationChanges(&context, apply, &applied).ok());
    ASSERT_EQ(applied.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << applied.DebugString();
  }
  for (const Path& p : paths) {
    if (!std::string(p.name).starts_with("Join")) continue;
    const auto listen = Channel(kOutbound, 21, p.channel);
    ASSERT_EQ(Join(1, nullptr, &listen, p.level), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << p.name;
  }
  const auto judge = [&](const char* when) {
    SCOPED_TRACE(when);
    const auto routes = RouteLevels(channel_);
    const auto members = MemberLevels(channel_);
    for (const Path& p : paths) {
      SCOPED_TRACE(p.name);
      ASSERT_TRUE(routes.contains(p.channel)) << routes.size();
      EXPECT_EQ(routes.at(p.channel), p.bounded);
      ASSERT_TRUE(members.contains(p.channel)) << members.size();
      EXPECT_EQ(members.at(p.channel), p.bounded);
    }
  };
  judge("as applied and joined");

  // Stored bounded; a stored file that gives a level past the range (an older
  // engine's, say) is bounded as it is restored.
  const std::string stored_path = data_.file("default.config.json");
  const auto stored = [&] {
    std::ifstream in(stored_path);
    return nlohmann::json::parse(in, nullptr, false);
  };
  const auto stored_levels = [&] {
    std::map<int, int> levels;
    const auto document = stored();
    if (!document.is_object() || !document.contains("partyLineMembers")) return levels;
    for (const auto& m : document["partyLineMembers"])
      if (m.contains("listen_channel"))
        levels[m["listen_channel"].value("channel_index", 0)] = m.value("listen_db_level", 0);
    return levels;
  };
  const auto deadline = Clock::now() + 20s;
  while (stored_levels().size() < 4 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stored_levels(), (std::map<int, int>{{0, 18}, {1, -72}, {2, 18}, {3, 18}}));
  ASSERT_EQ(StopEngine(), 0);
  auto document = stored();
  ASSERT_TRUE(document.is_object());
  for (auto& m : document["partyLineMembers"])
    if (m.contains("listen_channel") && m["listen_channel"].value("channel_index", 0) == 0) m["listen_db_level"] = 5000;
  std::ofstream(stored_path) << document.dump();
  StartEngine();
  const auto restored = Clock::now() + 20s;
  while (RouteLevels(channel_).size() < 4 && Clock::now() < restored) std::this_thread::sleep_for(50ms);
  judge("restored from the stored file");
  EXPECT_EQ(StopEngine(), 0);
}

// The running configuration's members are the configured ones and the joins
// made since, merged as joins merge, each line's in the order of the runtime
// list (a listen-only member first), lines in ascending id whatever order the
// configuration gave them in; a removed line's members are left out.
TEST_F(PartyLineEngine, TheRunningMembersAreTheConfiguredAndTheJoinedMergedLineByLine) {
  WriteSettings();
  StartEngine();
  audio_worker::ApplyConfigurationChangesRequest apply;
  auto* configuration = apply.mutable_configuration();
  AddTonesAndStream21(configuration, {7, 8});
  for (const int id : {3, 1, 4, 2, 5, 6}) {
    auto* line = configuration->add_party_lines();
    line->set_party_line_id(id);
    line->set_party_line_name("Line " + std::to_string(id));
  }
  // Line 5 has more members than are walked: its merge goes by each side's index.
  constexpr int kCrowd = 24;
  for (int session = 100; session < 100 + kCrowd; ++session) AddTone(configuration, session);
  constexpr int kTone = 11;
  const auto tone7 = Channel(kTone, 7);
  const auto tone8 = Channel(kTone, 8);
  const auto out = [](int index) { return Channel(kOutbound, 21, index); };
  const auto add = [&](int line, const audio_worker::AudioChannel* talk, const audio_worker::AudioChannel* listen,
                       int level) {
    auto* member = apply.add_party_line_members();
    member->set_party_line_id(line);
    if (talk) *member->mutable_talk_channel() = *talk;
    if (listen) *member->mutable_listen_channel() = *listen;
    member->set_listen_db_level(level);
  };
  const auto out0 = out(0), out1 = out(1), out2 = out(2), out3 = out(3);
  add(3, &tone7, nullptr, 0);
  add(1, nullptr, &out0, -6);
  add(4, &tone8, &out3, 0);
  add(2, &tone8, &out1, -2);
  add(1, &tone8, nullptr, 0);
  std::vector<audio_worker::AudioChannel> crowd;
  for (int session = 100; session < 100 + kCrowd; ++session) crowd.push_back(Channel(kTone, session));
  for (const auto& talker : crowd) add(5, &talker, nullptr, 0);
  add(5, &crowd[20], &out3, -4);  // merged into the talker's entry, far past the walked ones
  // One talker heard on two outputs: two members, neither listen side lost.
  add(6, &tone7, &out0, -6);
  add(6, &tone7, &out3, -20);
  {
    audio_worker::ApplyConfigurationChangesResponse applied;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    ASSERT_TRUE(audio_worker::SystemService::NewStub(channel_)->ApplyConfigurationChanges(&context, apply, &applied).ok());
    ASSERT_EQ(applied.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << applied.DebugString();
  }
  // Joins at run time: a second line for a talker, a listener of its own.
  ASSERT_EQ(Join(1, &tone7, nullptr), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(Join(3, nullptr, &out2, 0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  {
    audio_worker::RemovePartyLinesRequest remove;
    remove.add_party_line_id(4);
    audio_worker::RemovePartyLinesResponse removed;
    ASSERT_TRUE(lines_->RemovePartyLines(Context().get(), remove, &removed).ok());
  }
  // Made again over the API, line 4 starts without the members it had: its
  // configured member went with it as its joins did, so none is listed that
  // the line does not have.
  ASSERT_EQ(AddLine(4, "Line 4"), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  const auto running_members = [&] {
    audio_worker::GetFullConfigurationResponse running;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    EXPECT_TRUE(audio_worker::SystemService::NewStub(channel_)->GetFullConfiguration(&context, {}, &running).ok());
    const auto side = [](bool has, const audio_worker::AudioChannel& channel) {
      return has ? std::to_string(channel.entity_type()) + "/" + std::to_string(channel.session_id()) + "/" +
                       std::to_string(channel.channel_index())
                 : std::string("-");
    };
    std::vector<std::string> members;
    for (const auto& m : running.party_line_members())
      members.push_back(std::to_string(m.party_line_id()) + " talk " + side(m.has_talk_channel(), m.talk_channel()) +
                        " listen " + side(m.has_listen_channel(), m.listen_channel()) + " at " +
                        std::to_string(m.listen_db_level()));
    return members;
  };
  std::vector<std::string> expected = {"1 talk - listen 8/21/0 at -6", "1 talk 11/7/0 listen - at 0",
                                       "1 talk 11/8/0 listen - at 0", "2 talk 11/8/0 listen 8/21/1 at -2",
                                       "3 talk - listen 8/21/2 at 0", "3 talk 11/7/0 listen - at 0"};
  for (int session = 100; session < 100 + kCrowd; ++session)
    expected.push_back("5 talk 11/" + std::to_string(session) + "/0 listen " +
                       (session == 120 ? std::string("8/21/3 at -4") : std::string("- at 0")));
  expected.push_back("6 talk 11/7/0 listen 8/21/0 at -6");
  expected.push_back("6 talk 11/7/0 listen 8/21/3 at -20");
  EXPECT_EQ(running_members(), expected);
  // Saved, restored at the next start as configured members and joined
  // again (so each is in both lists, merged into one entry): the same.
  const auto stored_members = [&] {
    std::ifstream in(data_.file("default.config.json"));
    const auto document = nlohmann::json::parse(in, nullptr, false);
    return document.is_object() && document.contains("partyLineMembers") ? document["partyLineMembers"].size() : 0u;
  };
  const auto saved = Clock::now() + 20s;
  while (stored_members() != expected.size() && Clock::now() < saved) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(stored_members(), expected.size());
  ASSERT_EQ(StopEngine(), 0);
  StartEngine();
  const auto restored = Clock::now() + 20s;
  while (running_members() != expected && Clock::now() < restored) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running_members(), expected);
  EXPECT_EQ(StopEngine(), 0);
}

// A member that an apply sends along names its channels as a join does: one
// of another core is refused with the whole apply, as JoinPartyLine refuses
// it, instead of joining this core's channel of the same number to the line.
TEST_F(PartyLineEngine, AnApplysMemberOfAnotherCoreIsRefusedWithTheApply) {
  WriteSettings();
  StartEngine();
  const auto apply = [&](std::int32_t core_id) {
    audio_worker::ApplyConfigurationChangesRequest request;
    auto* tone = request.mutable_configuration()->add_tone_channels();
    tone->set_session_id(7);
    tone->set_frequency(1000);
    tone->set_gain(-20);
    tone->set_sample_rate(48000);
    tone->set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
    auto* line = request.mutable_configuration()->add_party_lines();
    line->set_party_line_id(1);
    line->set_party_line_name("Cores");
    auto* member = request.add_party_line_members();
    member->set_party_line_id(1);
    *member->mutable_talk_channel() = Channel(11, 7);
    member->mutable_talk_channel()->set_core_id(core_id);
    audio_worker::ApplyConfigurationChangesResponse applied;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    EXPECT_TRUE(audio_worker::SystemService::NewStub(channel_)->ApplyConfigurationChanges(&context, request, &applied).ok());
    return applied.status();
  };
  const auto talkers = [&] {
    audio_worker::GetPartyLineMembersRequest request;
    request.set_party_line_id(1);
    audio_worker::GetPartyLineMembersResponse members;
    const auto status = lines_->GetPartyLineMembers(Context().get(), request, &members);
    return status.ok() ? members.talkers_size() : -1;
  };
  EXPECT_EQ(apply(77), audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  EXPECT_LE(talkers(), 0);
  EXPECT_EQ(apply(0), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(talkers(), 1);
  EXPECT_EQ(StopEngine(), 0);
}

// A line without a name is refused by every path that can bring one, as
// AddPartyLines refuses it: an update or an apply that sends only the fields
// it changes left the running line nameless and answered SUCCESS.
TEST_F(PartyLineEngine, ANamelessLineIsRefusedByEveryPath) {
  WriteSettings();
  StartEngine();
  ASSERT_EQ(AddLine(1, "Stage"), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  const auto nameless = [](std::uint32_t id) {
    audio_worker::PartyLine line;
    line.set_party_line_id(id);
    line.set_page("B");
    return line;
  };
  auto system = audio_worker::SystemService::NewStub(channel_);
  // Each path sends a nameless line 1 (the running one) or 2 (a new one) and answers whether it was refused.
  const std::vector<std::pair<const char*, std::function<bool()>>> paths = {
      {"UpdatePartyLines",
       [&] {
         audio_worker::UpdatePartyLinesRequest request;
         *request.add_partylines() = nameless(1);
         audio_worker::UpdatePartyLinesResponse response;
         return lines_->UpdatePartyLines(Context().get(), request, &response).ok() && response.status_size() == 1 &&
                response.status(0) == audio_worker::AUDIO_ACTION_STATUS_INVALID;
       }},
      {"ApplyConfigurationChanges, the running line changed",
       [&] {
         audio_worker::ApplyConfigurationChangesRequest request;
         *request.mutable_configuration()->add_party_lines() = nameless(1);
         audio_worker::ApplyConfigurationChangesResponse response;
         return system->ApplyConfigurationChanges(Context(30s).get(), request, &response).ok() &&
                response.status() == audio_worker::SYSTEM_ACTION_STATUS_INVALID;
       }},
      {"ApplyConfigurationChanges, a new line",
       [&] {
         audio_worker::ApplyConfigurationChangesRequest request;
         auto* kept = request.mutable_configuration()->add_party_lines();
         kept->set_party_line_id(1);
         kept->set_party_line_name("Stage");
         *request.mutable_configuration()->add_party_lines() = nameless(2);
         audio_worker::ApplyConfigurationChangesResponse response;
         return system->ApplyConfigurationChanges(Context(30s).get(), request, &response).ok() &&
                response.status() == audio_worker::SYSTEM_ACTION_STATUS_INVALID;
       }},
      {"FullConfiguration",
       [&] {
         audio_worker::FullConfigurationRequest request;
         *request.add_party_lines() = nameless(1);
         audio_worker::FullConfigurationResponse response;
         return system->FullConfiguration(Context(30s).get(), request, &response).ok() &&
                response.status() == audio_worker::SYSTEM_ACTION_STATUS_INVALID;
       }},
  };
  for (const auto& [path, send] : paths) {
    EXPECT_TRUE(send()) << path;
    audio_worker::GetPartyLinesResponse running;
    ASSERT_TRUE(lines_->GetPartyLines(Context().get(), {}, &running).ok()) << path;
    ASSERT_EQ(running.partylines_size(), 1) << path;
    EXPECT_EQ(running.partylines(0).party_line_name(), "Stage") << path;
    EXPECT_EQ(running.partylines(0).page(), "") << path;
  }
  EXPECT_EQ(StopEngine(), 0);
}

// A listener stays a member of its line while its stream stops and starts
// again, and is heard again once it runs: the stream removed and added anew
// over the API, and the stream changed by a configuration apply (which stops
// and starts it), with and without the members sent along, and the stream
// removed with the engine restarted before it is added again (its membership
// is stored while the stream is gone). While its stream is gone it is not
// shown listening.
TEST_F(PartyLineEngine, AListenersRoutesComeBackWhenItsStreamStartsAgain) {
  WriteSettings();
  StartEngine();
  ASSERT_EQ(AddInbound(11, 1), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(AddOutbound(21, 2), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(AddLine(1, "Restarts"), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  const auto talk = Channel(kInbound, 11);
  const auto listen = Channel(kOutbound, 21, 1);
  ASSERT_EQ(Join(1, &talk, nullptr), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(Join(1, nullptr, &listen), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  const std::map<int, float> heard = {{1, 0.0f}};
  ASSERT_EQ(RouteLevels(channel_), heard);
  // Stubs of the engine running now (one row restarts it).
  const auto outbound = [&] { return audio_worker::OutboundAudioService::NewStub(channel_); };
  const auto system = [&] { return audio_worker::SystemService::NewStub(channel_); };
  const auto apply_renamed = [&](const std::string& name, bool with_members) {
    audio_worker::GetFullConfigurationResponse running;
    EXPECT_TRUE(system()->GetFullConfiguration(Context().get(), {}, &running).ok());
    audio_worker::ApplyConfigurationChangesRequest apply;
    auto* configuration = apply.mutable_configuration();
    *configuration->mutable_inbound_streams() = running.inbound_streams();
    *configuration->mutable_outbound_streams() = running.outbound_streams();
    *configuration->mutable_party_lines() = running.party_lines();
    for (auto& stream : *configuration->mutable_outbound_streams())
      if (stream.session_id() == 21) stream.set_stream_name(name);
    if (with_members) {
      *apply.mutable_party_line_members() = running.party_line_members();
      apply.set_replace_party_line_members(true);
    }
    audio_worker::ApplyConfigurationChangesResponse applied;
    EXPECT_TRUE(system()->ApplyConfigurationChanges(Context(30s).get(), apply, &applied).ok());
    EXPECT_EQ(applied.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << applied.DebugString();
    EXPECT_EQ(applied.changed(), 1u) << applied.DebugString();
  };
  const auto members = [&] {
    audio_worker::GetPartyLineMembersRequest request;
    request.set_party_line_id(1);
    audio_worker::GetPartyLineMembersResponse members;
    EXPECT_TRUE(lines_->GetPartyLineMembers(Context().get(), request, &members).ok());
    return std::make_pair(members.talkers_size(), members.listeners_size());
  };
  const std::vector<std::pair<const char*, std::function<void()>>> restarts = {
      {"removed and added again",
       [&] {
         audio_worker::RemoveOutboundAudioStreamsRequest remove;
         remove.add_session_ids(21);
         audio_worker::RemoveOutboundAudioStreamsResponse removed;
         ASSERT_TRUE(outbound()->RemoveOutboundAudioStreams(Context().get(), remove, &removed).ok());
         EXPECT_EQ(members(), std::make_pair(1, 0)) << "the removed stream is still shown listening";
         ASSERT_EQ(AddOutbound(21, 2), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
       }},
      // Before the applies below, which make the joined listener a configured member.
      {"removed, the engine restarted, and added again",
       [&] {
         audio_worker::RemoveOutboundAudioStreamsRequest remove;
         remove.add_session_ids(21);
         audio_worker::RemoveOutboundAudioStreamsResponse removed;
         ASSERT_TRUE(outbound()->RemoveOutboundAudioStreams(Context().get(), remove, &removed).ok());
         ASSERT_EQ(StopEngine(), 0);
         StartEngine();
         EXPECT_EQ(members(), std::make_pair(1, 0));
         ASSERT_EQ(AddOutbound(21, 2), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
       }},
      {"renamed by a configuration apply", [&] { apply_renamed("Renamed", false); }},
      {"renamed by a configuration apply with its members", [&] { apply_renamed("Renamed again", true); }},
  };
  for (const auto& [name, restart] : restarts) {
    SCOPED_TRACE(name);
    restart();
    EXPECT_EQ(RouteLevels(channel_), heard);
    EXPECT_EQ(members(), std::make_pair(1, 1));
  }
  EXPECT_EQ(StopEngine(), 0);
}

// An output device is a listener of its line only while it runs: removed, it
// is shown listening no more; added again, it listens again, as a removed
// outbound stream (above). On a PulseAudio daemon of the test's own.
TEST_F(PartyLineEngine, AListenerOnARemovedOutputDeviceIsNoLongerShownListening) {
  orvex::testing::PulseAudioServer pulse;
  if (const auto reason = pulse.Start()) GTEST_SKIP() << *reason;
  WriteSettings("audio_provider = LINUX_PULSE\n");
  StartEngine();
  const auto outputs = audio_worker::OutputDeviceAudioService::NewStub(channel_);
  const auto add_device = [&] {
    audio_worker::AddOutputDeviceAudioStreamsRequest add;
    auto* device = add.add_output_devices();
    device->set_device_id(5);
    device->set_out_channels(2);
    device->set_sample_rate(48000);
    device->set_device_name("Null Output");
    audio_worker::AddOutputDeviceAudioStreamsResponse added;
    ASSERT_TRUE(outputs->AddOutputDeviceAudioStreams(Context().get(), add, &added).ok());
    ASSERT_EQ(added.status_size(), 1);
    ASSERT_EQ(added.status(0), audio_worker::OUTPUT_DEVICE_ACTION_STATUS_SUCCESS);
  };
  add_device();
  ASSERT_EQ(AddInbound(11, 1), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(AddLine(1, "Devices"), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  const auto talk = Channel(kInbound, 11);
  const auto listen = Channel(audio_worker::ENTITYTYPE_OUTPUT_DEVICE, 5, 1);
  ASSERT_EQ(Join(1, &talk, nullptr), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(Join(1, nullptr, &listen), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  const auto listeners = [&] {
    audio_worker::GetPartyLineMembersRequest request;
    request.set_party_line_id(1);
    audio_worker::GetPartyLineMembersResponse members;
    EXPECT_TRUE(lines_->GetPartyLineMembers(Context().get(), request, &members).ok());
    return members.listeners_size();
  };
  ASSERT_EQ(listeners(), 1);
  audio_worker::RemoveOutputDeviceAudioStreamsRequest remove;
  remove.add_devices()->set_device_id(5);
  audio_worker::RemoveOutputDeviceAudioStreamsResponse removed;
  ASSERT_TRUE(outputs->RemoveOutputDeviceAudioStreams(Context().get(), remove, &removed).ok());
  ASSERT_EQ(removed.status_size(), 1);
  ASSERT_EQ(removed.status(0), audio_worker::OUTPUT_DEVICE_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(listeners(), 0) << "the removed device is still shown listening";
  add_device();
  EXPECT_EQ(listeners(), 1);
  EXPECT_EQ(StopEngine(), 0);
}

// A source that stops leaves its lines while it stays their member (configured
// by an apply, or joined over the party-line API): started again, by its own
// service or by an apply, it talks on them again at once, as it would after a
// restart of the engine, and the listener it is paired with still does not hear it.
TEST_F(PartyLineEngine, ATalkerIsBackOnItsLinesWhenItsSourceStartsAgain) {
  WriteSettings();
  StartEngine();
  const auto system = audio_worker::SystemService::NewStub(channel_);
  const auto tones = audio_worker::ToneChannelService::NewStub(channel_);
  const auto inbound = audio_worker::InboundStreamService::NewStub(channel_);
  const auto tone7 = Channel(11, 7);
  const auto tone8 = Channel(11, 8);
  const auto in11 = Channel(kInbound, 11);
  const auto out0 = Channel(kOutbound, 21, 0);
  // Tone 7 talks on line 1 and listens on channel 0 of stream 21, configured
  // by the apply; with tone 8 in the configuration or not. Inbound stream 11
  // receives from nobody.
  const int inbound_port = orvex::testing::FreePort();
  const auto apply = [&](bool with_tone8) {
    audio_worker::ApplyConfigurationChangesRequest request;
    auto* configuration = request.mutable_configuration();
    AddTonesAndStream21(configuration, {7});
    if (with_tone8) AddTone(configuration, 8);
    auto* stream = configuration->add_inbound_streams();
    stream->set_session_id(11);
    stream->set_number_of_channels(1);
    stream->set_sample_rate(48000);
    stream->set_codec(audio_worker::CODEC_L16);
    stream->set_packet_time(audio_worker::PACKETTIME_1MS);
    stream->mutable_remote_address()->set_ip_address("127.0.0.1");
    stream->mutable_remote_address()->set_port(inbound_port);
    stream->mutable_remote_address()->set_clock_reference(audio_worker::CLOCK_REFERENCE_INDEPENDENT);
    for (const int id : {1, 2}) {
      auto* line = configuration->add_party_lines();
      line->set_party_line_id(id);
      line->set_party_line_name("Line " + std::to_string(id));
    }
    auto* member = request.add_party_line_members();
    member->set_party_line_id(1);
    *member->mutable_talk_channel() = tone7;
    *member->mutable_listen_channel() = out0;
    member->set_listen_db_level(-6);
    audio_worker::ApplyConfigurationChangesResponse applied;
    EXPECT_TRUE(system->ApplyConfigurationChanges(Context(30s).get(), request, &applied).ok());
    EXPECT_EQ(applied.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << applied.DebugString();
  };
  apply(true);
  // Tone 8 and inbound stream 11 are joined to line 2 over the party-line API.
  ASSERT_EQ(Join(2, &tone8, nullptr), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(Join(2, &in11, nullptr), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  const auto talkers = [&](std::uint32_t line) {
    audio_worker::GetPartyLineMembersRequest request;
    request.set_party_line_id(line);
    audio_worker::GetPartyLineMembersResponse members;
    EXPECT_TRUE(lines_->GetPartyLineMembers(Context().get(), request, &members).ok());
    std::vector<std::string> named;
    for (const auto& talker : members.talkers())
      named.push_back(std::to_string(talker.entity_type()) + "/" + std::to_string(talker.session_id()));
    std::sort(named.begin(), named.end());
    return named;
  };
  const std::vector<std::string> line1 = {"11/7"};
  const std::vector<std::string> line2 = {"11/8", "9/11"};
  ASSERT_EQ(talkers(1), line1);
  ASSERT_EQ(talkers(2), line2);
  const auto add_tone = [&](std::uint32_t session) {
    audio_worker::AddToneChannelsRequest request;
    auto* tone = request.add_channels();
    tone->set_session_id(session);
    tone->set_frequency(1000);
    tone->set_gain(-20);
    tone->set_sample_rate(48000);
    tone->set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
    audio_worker::AddToneChannelsResponse added;
    ASSERT_TRUE(tones->AddToneChannels(Context().get(), request, &added).ok());
    ASSERT_EQ(added.status_size(), 1);
    ASSERT_EQ(added.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  };
  const auto remove_tone = [&](std::uint32_t session) {
    audio_worker::RemoveToneChannelsRequest request;
    request.add_session_ids(session);
    audio_worker::RemoveToneChannelsResponse removed;
    ASSERT_TRUE(tones->RemoveToneChannels(Context().get(), request, &removed).ok());
  };
  const std::vector<std::pair<const char*, std::function<void()>>> restarts = {
      {"a configured tone removed and added again over its service",
       [&] {
         remove_tone(7);
         add_tone(7);
       }},
      {"a joined tone removed and added again over its service",
       [&] {
         remove_tone(8);
         add_tone(8);
       }},
      {"a joined tone left out of an apply and given again by the next",
       [&] {
         apply(false);
         apply(true);
       }},
      {"a joined inbound stream removed and added again over its service",
       [&] {
         audio_worker::GetInboundAudioStreamsResponse running;
         ASSERT_TRUE(inbound->GetInboundAudioStreams(Context().get(), {}, &running).ok());
         audio_worker::RemoveInboundAudioStreamsRequest request;
         for (const auto& stream : running.inbound_streams())
           if (stream.session_id() == 11) *request.add_remote_addresses() = stream.remote_address();
         ASSERT_EQ(request.remote_addresses_size(), 1);
         audio_worker::RemoveInboundAudioStreamsResponse removed;
         ASSERT_TRUE(inbound->RemoveInboundAudioStream(Context().get(), request, &removed).ok());
         ASSERT_EQ(AddInbound(11, 1), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
       }},
  };
  for (const auto& [name, restart] : restarts) {
    SCOPED_TRACE(name);
    restart();
    EXPECT_EQ(talkers(1), line1);
    EXPECT_EQ(talkers(2), line2);
    // Tone 7 joined again still pairs with its own listen channel: nothing of
    // the line is routed into stream 21.
    EXPECT_TRUE(RouteLevels(channel_).empty()) << "tone 7 is routed to the listener it is paired with";
  }
  EXPECT_EQ(StopEngine(), 0);
}

TEST_F(PartyLineEngine, MemberStreamsDeliverEveryJoinAtOnce) {
  WriteSettings();
  StartEngine();
  for (const std::uint32_t session : {40u, 41u, 42u, 43u, 44u, 60u})
    ASSERT_EQ(AddOutbound(session), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(AddLine(5, "Five"), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(AddLine(6, "Six"), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);

  grpc::ClientContext five_context;
  audio_worker::GetPartyLineMembersRequest request;
  request.set_party_line_id(5);
  request.set_user_data(55);
  StreamInbox<audio_worker::GetPartyLineMembersResponse> five(&five_context, lines_->StreamPartyLineMembers(&five_context, request));
  grpc::ClientContext all_context;
  audio_worker::StreamAllPartyLineMembersRequest all_request;
  all_request.set_user_data(66);
  StreamInbox<audio_worker::StreamAllPartyLineMembersResponse> all(
      &all_context, lines_->StreamAllPartyLineMembers(&all_context, all_request));

  const auto first = five.Next(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second.user_data(), 55);
  EXPECT_EQ(first->second.listeners_size(), 0);
  const auto snapshot = all.Next(10s);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->second.user_data(), 66);
  ASSERT_EQ(snapshot->second.memberships_size(), 2);
  EXPECT_EQ(snapshot->second.memberships(0).party_line_id(), 5u);
  EXPECT_EQ(snapshot->second.memberships(1).party_line_id(), 6u);

  // Each join reaches the stream well within 100 ms of the call.
  std::vector<std::chrono::microseconds> delays;
  for (std::uint32_t session = 40; session < 45; ++session) {
    const auto listen = Channel(kOutbound, session);
    const auto sent = Clock::now();
    ASSERT_EQ(Join(5, nullptr, &listen, -3), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    const auto update = five.Next(5s);
    ASSERT_TRUE(update);
    delays.push_back(std::chrono::duration_cast<std::chrono::microseconds>(update->first - sent));
    ASSERT_EQ(update->second.listeners_size(), static_cast<int>(session - 39));
    EXPECT_EQ(update->second.listeners(update->second.listeners_size() - 1).session_id(), session);
    const auto any = all.Next(5s);
    ASSERT_TRUE(any);
    EXPECT_EQ(any->second.memberships(0).listeners_size(), static_cast<int>(session - 39));
  }
  std::sort(delays.begin(), delays.end());
  EXPECT_LT(delays[delays.size() / 2], 100ms) << "median join-to-stream delay";
  std::cout << "join to member stream: median " << delays[delays.size() / 2].count() << " us, max "
            << delays.back().count() << " us" << std::endl;

  // A join on line 6 reaches the all-lines stream only.
  const auto other = Channel(kOutbound, 60);
  ASSERT_EQ(Join(6, nullptr, &other), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  const auto six = all.Next(5s);
  ASSERT_TRUE(six);
  EXPECT_EQ(six->second.memberships(1).listeners_size(), 1);
  EXPECT_FALSE(five.Next(300ms));

  // Cancelling ends both streams promptly.
  const auto cancelled = Clock::now();
  five_context.TryCancel();
  all_context.TryCancel();
  EXPECT_EQ(five.Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(all.Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_LT(Clock::now() - cancelled, 5s);
  EXPECT_EQ(StopEngine(), 0);
}

// A member stream opened while a member joins or leaves shows the change: the
// first list was read before the stream was subscribed, so a change made
// while 4000 lines were listed was in neither that list nor told to the
// stream, which went on showing the member as before until the next change.
TEST_F(PartyLineEngine, AMemberStreamOpenedDuringAJoinShowsTheJoin) {
  WriteSettings();
  StartEngine();
  constexpr std::uint32_t kLines = 4000;
  constexpr int kOpenings = 600;
  {
    audio_worker::AddPartyLinesRequest request;
    for (std::uint32_t id = 1; id <= kLines; ++id) {
      auto* line = request.add_partylines();
      line->set_party_line_id(id);
      line->set_party_line_name("Line " + std::to_string(id));
    }
    audio_worker::AddPartyLinesResponse response;
    grpc::ClientContext context;
    ASSERT_TRUE(lines_->AddPartyLines(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), static_cast<int>(kLines));
  }
  ASSERT_EQ(AddInbound(7, 1), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  const auto talk = Channel(kInbound, 7);
  int stale = 0;
  for (int opening = 0; opening < kOpenings; ++opening) {
    const bool join = opening % 2 == 0;
    // The change is made at times spread over the first list's reading.
    audio_worker::AudioActionStatus changed = audio_worker::AUDIO_ACTION_STATUS_UNKNOWN;
    std::thread change([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(100 * (opening % 30)));
      changed = join ? Join(kLines, &talk, nullptr) : Leave(kLines, &talk, nullptr);
    });
    grpc::ClientContext context;
    StreamInbox<audio_worker::StreamAllPartyLineMembersResponse> all(&context,
                                                                     lines_->StreamAllPartyLineMembers(&context, {}));
    change.join();
    ASSERT_EQ(changed, audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << "opening " << opening;
    bool shown = false;
    while (!shown) {
      const auto message = all.Next(1s);
      if (!message) break;
      const auto& lines = message->second.memberships();
      ASSERT_EQ(lines.size(), static_cast<int>(kLines));
      shown = (lines[kLines - 1].talkers_size() == 1) == join;
    }
    if (!shown) ++stale;
    context.TryCancel();
  }
  EXPECT_EQ(stale, 0) << "of " << kOpenings << " streams showed the line as before the change";
  EXPECT_EQ(StopEngine(), 0);
}

TEST_F(PartyLineEngine, AClientThatStopsReadingNeverHoldsUpJoins) {
  WriteSettings();
  StartEngine();
  ASSERT_EQ(AddLine(1, "Busy"), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  // Two member streams whose client never reads: each join and leave makes a
  // fresh snapshot of a list of up to 200 members, far more than the
  // connection buffers.
  grpc::ClientContext all_context;
  auto all = lines_->StreamAllPartyLineMembers(&all_context, {});
  grpc::ClientContext one_context;
  audio_worker::GetPartyLineMembersRequest request;
  request.set_party_line_id(1);
  auto one = lines_->StreamPartyLineMembers(&one_context, request);
  // 200 talkers of one inbound stream, then 1300 times one of them leaves and
  // joins again: 2800 lists of up to 200 members.
  constexpr int kTalkers = 200;
  ASSERT_EQ(AddInbound(7, kTalkers, 8000, audio_worker::PACKETTIME_125US), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  const auto start = Clock::now();
  for (int index = 0; index < kTalkers; ++index) {
    const auto talk = Channel(kInbound, 7, index);
    ASSERT_EQ(Join(1, &talk, nullptr), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << "join " << index;
  }
  for (int round = 0; round < 1300; ++round) {
    const auto talk = Channel(kInbound, 7, round % kTalkers);
    ASSERT_EQ(Leave(1, &talk, nullptr), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << "leave " << round;
    ASSERT_EQ(Join(1, &talk, nullptr), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << "join again " << round;
  }
  EXPECT_LT(Clock::now() - start, 60s);
  // The streams still deliver the newest list once read.
  audio_worker::GetPartyLineMembersResponse latest;
  const auto end = Clock::now() + 20s;
  while (Clock::now() < end && one->Read(&latest) &&
         !(latest.talkers_size() == kTalkers && latest.talkers(kTalkers - 1).channel_index() == 1299 % kTalkers)) {
  }
  EXPECT_EQ(latest.talkers_size(), kTalkers);
  ASSERT_GT(latest.talkers_size(), 0);
  // The last one to join again is last in join order.
  EXPECT_EQ(latest.talkers(latest.talkers_size() - 1).channel_index(), 1299 % kTalkers);
  all_context.TryCancel();
  one_context.TryCancel();
  all->Finish();
  one->Finish();
  EXPECT_EQ(StopEngine(), 0);
}

}  // namespace
