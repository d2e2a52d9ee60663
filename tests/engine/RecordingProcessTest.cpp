// Recordings made by the engine program, driven over gRPC as a client does:
// add, start, follow the status stream, stop, read the file with sox and
// ffprobe; a tone and an inbound stream that GStreamer sends recorded channel
// by channel, the time reference judged against the test's own clock; a
// recording whose engine is killed stays readable; and one that stops mixing
// (stopped, paused, waiting for room) shows none of its sources faded out.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "audio_recording.grpc.pb.h"
#include "automation.grpc.pb.h"
#include "inbound_stream.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "support/ActiveConditions.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/InboundStreams.h"
#include "support/OutboundStreams.h"
#include "support/PrivateMounts.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "support/WavInspection.h"
#include "system.grpc.pb.h"
#include "timing/MediaTimeReference.h"
#include "timing/RtpTimestamp.h"
#include "tone_channel.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using RecordingClock = std::chrono::steady_clock;

// Packet-loss concealment that fades a source out after 4 lost packets and
// brings it back after 8.
void ConcealLostPackets(audio_worker::AudioRecording& recording) {
  // The mutable accessor creates the concealment message inside the caller's recording. Callers
  // therefore run this before they copy the recording into an add request; a change made after
  // that copy would not reach the engine.
  auto* concealment = recording.mutable_packet_loss_concealment();
  concealment->set_enabled(true);
  concealment->set_fade_after_lost_packets(4);
  concealment->set_restore_after_packets(8);
  concealment->set_fade_milliseconds(20);
}

// Routes the channel of inbound stream `session` into the recording.
void RouteInboundChannel(audio_worker::AudioRecordingService::Stub& stub, std::int64_t recording,
                         std::uint32_t session) {
  // A gRPC client context serves a single call, so the helper makes its own instead of taking one
  // from the caller. The recording and the inbound stream must both exist by now, since a route to
  // an unknown source is answered with FAIL.
  grpc::ClientContext context;
  orvex::testing::CallDeadline(context);
  audio_worker::AddInboundChannelsToAudioRecordingRequest route;
  route.set_recording_id(recording);
  // Channel index, recording channel index and gain are left at their protobuf defaults, so one
  // association is enough. The tests that use this helper record a single channel.
  auto* association = route.add_channel_associations();
  association->mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_INBOUND_CHANNEL);
  association->mutable_source_channel()->set_session_id(session);
  audio_worker::AddInboundChannelsToAudioRecordingResponse routed;
  // These fatal assertions need a function returning void, and on failure they leave this helper
  // alone. The calling test runs on with the failure recorded.
  ASSERT_TRUE(stub.AddInboundChannelsToAudioRecording(&context, route, &routed).ok());
  ASSERT_EQ(routed.status_size(), 1);
  ASSERT_EQ(routed.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
}

// Whether the recording comes to show (or to show no longer) inbound stream
// 12's source faded out, asked every 50 ms for at most 10 s.
bool FadedSourceComesTo(orvex::testing::RunningEngine& engine, std::int64_t recording, bool shown) {
  // For recording 31 this gives "concealment/recording/31/9:12". The ending is fixed, so a test
  // that uses this helper must add its inbound stream as session 12.
  const std::string alarm = "concealment/recording/" + std::to_string(recording) + "/9:12";
  // Asking for false succeeds at the first poll that finds no alarm, which includes an alarm that
  // was not raised yet. To prove that an alarm went away, a test must first wait here for true and
  // then for false.
  for (const auto end = RecordingClock::now() + 10s; RecordingClock::now() < end;) {
    if (orvex::testing::ActiveCondition(engine, alarm).has_value() == shown) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Fills the disk of `folder` with one file, "filler.bin", leaving `room` bytes free.
bool FillDisk(const std::filesystem::path& folder, std::int64_t room) {
  // The word struct is needed because statvfs is also the name of the function, which hides the
  // type. The braces zero the fields before the call.
  struct statvfs volume {};
  if (::statvfs(folder.c_str(), &volume) != 0) return false;
  // The free blocks are counted in units of the fragment size. Both are widened to 64 bits before
  // the product: 2048 free blocks of 4096 bytes make 8388608 bytes, and with 262144 to be left
  // free the loop writes 8126464 bytes, which is 124 chunks.
  const auto available = static_cast<std::int64_t>(volume.f_bavail) * static_cast<std::int64_t>(volume.f_frsize);
  // Free space is measured before this line empties an old filler, so the space held by that
  // filler would be missing from the sum. Remove the old file before filling the same folder
  // again, as the full-disk test does.
  std::ofstream out(folder / "filler.bin", std::ios::binary);
  const std::string chunk(65536, 'f');
  for (std::int64_t left = available - room; left > 0; left -= static_cast<std::int64_t>(chunk.size()))
    out.write(chunk.data(), static_cast<std::streamsize>(std::min<std::int64_t>(left, chunk.size())));
  // A failed open shows up here too, because writes to a failed stream do nothing and leave it
  // failed. With no more than the wanted room available the loop writes nothing, and the answer
  // tells just whether the file could be opened.
  return out.good();
}

// An engine whose recordings folder is a small tmpfs (8 MB) mounted in a mount
// namespace of this test's own; Ready() once it was mounted and the recording
// manager is enabled.
struct EngineOnASmallDisk {
  // The order of these three members matters. The callback given to the engine assigns the folder
  // and the mount, so both must be constructed before the engine is; and as members are destroyed
  // in reverse, the engine goes before the mount its recordings lie on.
  std::filesystem::path folder;
  // Null until the engine's callback has run. Ready() reads it without a check and so relies on
  // that callback.
  std::unique_ptr<orvex::testing::TmpfsMount> mounted;
  // The callback holds this object's address, so the struct has to stay where it was built. The
  // tests keep it as a local variable and take references to its engine and folder.
  orvex::testing::RunningEngine engine{"", "", {}, 0, [this](const orvex::testing::TempFolder& data) {
                                         folder = std::filesystem::path(data.file("recordings"));
                                         // A mount needs an existing directory as its mount point.
                                         // The mount has to come before the engine puts files
                                         // here, because whatever the folder held earlier would be
                                         // hidden beneath it.
                                         std::filesystem::create_directories(folder);
                                         mounted = std::make_unique<orvex::testing::TmpfsMount>(folder, "8m");
                                         return std::vector<std::string>{};
                                       }};

  ::testing::AssertionResult Ready() {
    // The mount is checked first. If it had failed, the folder would lie on an ordinary volume,
    // and FillDisk would measure and fill that one instead of the 8 MB meant for it.
    if (!mounted->error().empty()) return ::testing::AssertionFailure() << mounted->error();
    if (!engine.WaitForLog("AudioRecordingManager enabled successfully", 30s))
      return ::testing::AssertionFailure() << engine.Log();
    return ::testing::AssertionSuccess();
  }
};

// GoogleTest builds a new fixture for every test, so each has an engine process of its own and
// recording ids can be used again from one test to the next. The stub reaches the engine over the
// shared channel, from which tests also make stubs for the tone, stream and system services.
class RecordingProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recording manager is enabled once the audio system has started.
    ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
    // A fatal failure in SetUp keeps the test body from running, so the tests can take for granted
    // that recordings are accepted and that the stub is set.
    ASSERT_TRUE(engine_.WaitForLog("AudioRecordingManager enabled successfully", 20s)) << engine_.Log();
    channel_ = engine_.Channel();
    stub_ = audio_worker::AudioRecordingService::NewStub(channel_);
  }

  // The baseline that tests change before they add it. The path is a template: recording 5 lands
  // in the folder takes/Engine_Take-5, with the space of the name turned into an underscore. Auto
  // start concerns the start of the engine: a recording added to a running engine with it set is
  // still STOPPED.
  audio_worker::AudioRecording Recording(std::int64_t id) const {
    audio_worker::AudioRecording r;
    r.set_recording_id(id);
    r.set_recording_name("Engine Take");
    r.set_file_path("takes/{RecordingName}-{RecordingId}");
    r.set_number_of_channels(2);
    r.set_sample_rate(48000);
    r.set_format(audio_worker::AUDIO_RECORDING_FORMAT_WAV);
    r.set_write_time_reference(true);
    r.set_auto_start(true);
    return r;
  }

  // Asks for one recording. Unless the reply holds exactly one entry, a default status comes back,
  // whose zero elapsed time keeps WaitRecorded polling. An id that was removed still gets an
  // entry, with an error message in it. The checks are EXPECT because a function that returns a
  // value can't use ASSERT.
  audio_worker::AudioRecordingStatus Status(std::int64_t id) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    audio_worker::GetAudioRecordingStatusRequest request;
    request.add_recording_id(id);
    audio_worker::GetAudioRecordingStatusResponse response;
    EXPECT_TRUE(stub_->GetAudioRecordingStatus(&context, request, &response).ok());
    return response.recording_status_size() == 1 ? response.recording_status(0) : audio_worker::AudioRecordingStatus{};
  }

  // Waits (reading the engine's log meanwhile) until the recording has recorded the seconds.
  bool WaitRecorded(std::int64_t id, std::int64_t seconds) {
    // The limit is looked at between polls, and a poll may itself take up to the 5 s deadline of
    // Status, so a hung engine can hold this a little past 30 s. False means the time ran out, and
    // callers assert on the result.
    const auto end = RecordingClock::now() + 30s;
    while (RecordingClock::now() < end) {
      if (Status(id).elapsed_seconds() >= seconds) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Adds one recording and hands back every status of the reply, so that a test comparing with a
  // one-element vector also fails on a missing or surplus status. The user data, 17, must come
  // back unchanged.
  std::vector<audio_worker::AudioActionStatus> Add(const audio_worker::AudioRecording& recording) {
    grpc::ClientContext context;
    audio_worker::AddAudioRecordingRequest request;
    request.set_user_data(17);
    *request.add_recording() = recording;
    audio_worker::AddAudioRecordingResponse response;
    EXPECT_TRUE(stub_->AddAudioRecording(&context, request, &response).ok());
    EXPECT_EQ(response.user_data(), 17);
    std::vector<audio_worker::AudioActionStatus> statuses;
    // A repeated protobuf enum is iterated as plain integers, hence the cast back to the enum that
    // the tests compare with.
    for (const int status : response.status()) statuses.push_back(static_cast<audio_worker::AudioActionStatus>(status));
    return statuses;
  }

  // Tone generators of the given (session, frequency), at -6 dB.
  void AddTones(const std::vector<std::pair<std::uint32_t, int>>& wanted) {
    // The service is reached over the fixture's channel, so the tones exist in the same engine
    // that records them. A session id given here is the one a recording route or an outbound
    // stream must name later.
    auto tones = audio_worker::ToneChannelService::NewStub(channel_);
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::AddToneChannelsRequest request;
    for (const auto& [session, frequency] : wanted) {
      auto* tone = request.add_channels();
      tone->set_session_id(session);
      tone->set_frequency(frequency);
      tone->set_gain(-6);
      tone->set_sample_rate(48000);
      tone->set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
    }
    audio_worker::AddToneChannelsResponse added;
    ASSERT_TRUE(tones->AddToneChannels(&context, request, &added).ok());
    // The count is checked before the values: a reply with no statuses would otherwise pass the
    // loop below without a single comparison.
    ASSERT_EQ(added.status_size(), static_cast<int>(wanted.size()));
    for (const int status : added.status()) EXPECT_EQ(status, audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }

  // Declared before the channel and the stub, and so destroyed after them: the client side is gone
  // by the time the engine object is torn down.
  orvex::testing::RunningEngine engine_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<audio_worker::AudioRecordingService::Stub> stub_;
};

// One recording is taken through its whole life, and the order of steps is part of the test. Reads
// from the status stream block and are matched to what was just done: CREATE after the add, UPDATE
// after the start, updates up to STOPPED after the stop, DESTROY after the removal. A step that
// made another change to recording 5 in between would shift these reads.
TEST_F(RecordingProcessTest, RecordingIsAddedStartedFollowedAndStoppedIntoAReadableFile) {
  // The context must outlive the stream that uses it. On the heap, both can be released by hand at
  // the end, the stream first, before the engine is stopped. The 60 s deadline covers the whole
  // life of the stream, so a change that is not sent ends a blocked read with a failure.
  auto stream_context = std::make_unique<grpc::ClientContext>();
  stream_context->set_deadline(std::chrono::system_clock::now() + 60s);
  audio_worker::GetAudioRecordingStatusRequest filter;
  // The stream is opened before recording 5 exists, so its first message has to come from the add
  // further down. Recording 8, added as well, must not appear in it.
  filter.add_recording_id(5);
  auto stream = stub_->StreamAudioRecordingStatus(stream_context.get(), filter);

  // Format 2 is not a recording format the API knows: INVALID, the others go on.
  audio_worker::AudioRecording odd = Recording(6);
  odd.set_format(static_cast<audio_worker::AudioRecordingFormat>(2));
  EXPECT_EQ(Add(odd), std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_INVALID});
  audio_worker::AudioRecording wavpack = Recording(6);
  wavpack.set_format(audio_worker::AUDIO_RECORDING_FORMAT_WAVPACK);
  // WavPack has a name in the API, yet the add is answered with FAIL, where a format outside the
  // API gets INVALID. Id 6 can be used for all three attempts because none of them leaves a
  // recording behind.
  EXPECT_EQ(Add(wavpack), std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_FAIL});
  // One that names no format is refused, alone or in a configuration, whole
  // or as changes: none of them is recorded as WAV (the listing below holds
  // only 5 and 8).
  audio_worker::AudioRecording no_format = Recording(6);
  no_format.set_format(audio_worker::AUDIO_RECORDING_FORMAT_UNKNOWN);
  EXPECT_EQ(Add(no_format), std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_INVALID});
  {
    // Both configuration calls succeed as calls, and the refusal stands in the status of the
    // response. The test therefore looks at ok() and at the status separately, for the whole
    // configuration and for the changes.
    const auto system = audio_worker::SystemService::NewStub(channel_);
    grpc::ClientContext whole_context;
    audio_worker::FullConfigurationRequest whole;
    *whole.add_audio_recordings() = no_format;
    audio_worker::FullConfigurationResponse whole_response;
    ASSERT_TRUE(system->FullConfiguration(&whole_context, whole, &whole_response).ok());
    EXPECT_EQ(whole_response.status(), audio_worker::SYSTEM_ACTION_STATUS_INVALID);
    grpc::ClientContext changes_context;
    audio_worker::ApplyConfigurationChangesRequest changes;
    *changes.mutable_configuration()->add_audio_recordings() = no_format;
    audio_worker::ApplyConfigurationChangesResponse changes_response;
    ASSERT_TRUE(system->ApplyConfigurationChanges(&changes_context, changes, &changes_response).ok());
    EXPECT_EQ(changes_response.status(), audio_worker::SYSTEM_ACTION_STATUS_INVALID);
  }
  EXPECT_EQ(Add(Recording(5)), std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_SUCCESS});
  // The second add with the same id is refused and leaves the first in place: the listing below
  // still has recording 5 with the settings it was given.
  EXPECT_EQ(Add(Recording(5)), std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_FAIL});
  // Concealment is set up here but not switched on. With a fade time of 30 ms the listing must
  // still carry the settings, whereas recording 5, which has none, must be listed without them.
  audio_worker::AudioRecording slow_fade = Recording(8);
  slow_fade.mutable_packet_loss_concealment()->set_fade_after_lost_packets(4);
  slow_fade.mutable_packet_loss_concealment()->set_restore_after_packets(8);
  slow_fade.mutable_packet_loss_concealment()->set_fade_milliseconds(30);
  EXPECT_EQ(Add(slow_fade), std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_SUCCESS});

  audio_worker::StreamAudioRecordingStatusResponse change;
  // This waits for the first message about recording 5. The refused adds and the add of recording
  // 8 came through the same service, so a missing filter would show in the id checked below.
  ASSERT_TRUE(stream->Read(&change));
  EXPECT_EQ(change.change_type(), audio_worker::TYPEOFCHANGE_CREATE);
  EXPECT_EQ(change.recording_status().recording_id(), 5) << "the stream is filtered to 5";
  // The recording was added with auto start, and this shows that the flag alone does not start it
  // while the engine is running.
  EXPECT_EQ(change.recording_status().status(), audio_worker::AUDIO_RECORDING_ACTIVITY_STATUS_STOPPED);

  {
    grpc::ClientContext context;
    audio_worker::GetActiveAudioRecordingsResponse listed;
    ASSERT_TRUE(stub_->GetActiveAudioRecordings(&context, {}, &listed).ok());
    ASSERT_EQ(listed.recordings_size(), 2);
    EXPECT_EQ(listed.recordings(0).recording_id(), 5);
    EXPECT_TRUE(listed.recordings(0).auto_start()) << "listed as added";
    EXPECT_FALSE(listed.recordings(0).has_packet_loss_concealment()) << "defaults and off: absent";
    EXPECT_FALSE(listed.recordings(0).has_concealment_status());
    ASSERT_TRUE(listed.recordings(1).has_packet_loss_concealment()) << "a changed option is reported";
    EXPECT_FALSE(listed.recordings(1).packet_loss_concealment().enabled());
    EXPECT_EQ(listed.recordings(1).packet_loss_concealment().fade_milliseconds(), 30u);
  }
  {
    // Another core's channel is refused whole; an unknown local one fails.
    grpc::ClientContext context;
    audio_worker::AddInboundChannelsToAudioRecordingRequest request;
    request.set_recording_id(5);
    auto* association = request.add_channel_associations();
    association->mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_INBOUND_CHANNEL);
    association->mutable_source_channel()->set_session_id(99);
    association->mutable_source_channel()->set_core_id(7);
    audio_worker::AddInboundChannelsToAudioRecordingResponse response;
    // A foreign core id fails the call itself, so there is no status per association to look at.
    // The unknown session in the second try gives a successful call with FAIL as the status of
    // that one association.
    EXPECT_EQ(stub_->AddInboundChannelsToAudioRecording(&context, request, &response).error_code(),
              grpc::StatusCode::INVALID_ARGUMENT);
    grpc::ClientContext again;
    // The association pointer still points into the request, so this changes the same message for
    // the second try. Only the context has to be new.
    association->mutable_source_channel()->set_core_id(0);
    ASSERT_TRUE(stub_->AddInboundChannelsToAudioRecording(&again, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    EXPECT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_FAIL);
  }
  {
    // Two tones, added through their own service, feed the two channels.
    auto tones = audio_worker::ToneChannelService::NewStub(channel_);
    grpc::ClientContext context;
    audio_worker::AddToneChannelsRequest request;
    // The two tones differ in frequency so that swapped or mixed channels are noticed: 1000 Hz
    // goes to recording channel 0 and 440 Hz to channel 1, and both are measured in the finished
    // file.
    for (const auto& [session, frequency] : {std::pair{21u, 1000}, std::pair{22u, 440}}) {
      auto* tone = request.add_channels();
      tone->set_session_id(session);
      tone->set_frequency(frequency);
      tone->set_gain(-6);
      tone->set_sample_rate(48000);
      tone->set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
    }
    audio_worker::AddToneChannelsResponse added;
    ASSERT_TRUE(tones->AddToneChannels(&context, request, &added).ok());
    ASSERT_EQ(added.status_size(), 2);
    grpc::ClientContext route_context;
    audio_worker::AddInboundChannelsToAudioRecordingRequest route;
    route.set_recording_id(5);
    for (const auto& [session, index] : {std::pair{21u, 0}, std::pair{22u, 1}}) {
      auto* association = route.add_channel_associations();
      association->mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
      association->mutable_source_channel()->set_session_id(session);
      association->set_recording_channel_index(index);
    }
    audio_worker::AddInboundChannelsToAudioRecordingResponse routed;
    ASSERT_TRUE(stub_->AddInboundChannelsToAudioRecording(&route_context, route, &routed).ok());
    ASSERT_EQ(routed.status_size(), 2);
    EXPECT_EQ(routed.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    EXPECT_EQ(routed.status(1), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    grpc::ClientContext list_context;
    audio_worker::GetAudioRecordingChannelAssociationsRequest list;
    list.set_recording_id(5);
    audio_worker::GetAudioRecordingChannelAssociationsResponse listed;
    ASSERT_TRUE(stub_->GetAudioRecordingChannelAssociations(&list_context, list, &listed).ok());
    // Two associations and not three: the one to unknown session 99, which failed above, was not
    // kept. Entry 1 is the second one added, so the list follows the order of the request.
    ASSERT_EQ(listed.channel_associations_size(), 2);
    EXPECT_EQ(listed.channel_associations(1).source_channel().session_id(), 22u);
    EXPECT_EQ(listed.channel_associations(1).recording_channel_index(), 1);

    // A level past the stored record's range is held as the record keeps it,
    // the same before and after a restart.
    grpc::ClientContext level_context;
    audio_worker::AddInboundChannelsToAudioRecordingRequest level;
    level.set_recording_id(8);
    // One gain lies below the range and one above it: -200 is held as -72 and 40 as 18. Recording
    // 8 is used because it is not started here, so these levels don't touch the audio that is
    // checked later.
    for (const auto& [session, gain] : {std::pair{21u, -200.0f}, std::pair{22u, 40.0f}}) {
      auto* association = level.add_channel_associations();
      association->mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
      association->mutable_source_channel()->set_session_id(session);
      association->set_gain(gain);
    }
    // The response objects are used again. Receiving a reply replaces what a message held, so
    // nothing of recording 5's associations is left in the list for recording 8.
    ASSERT_TRUE(stub_->AddInboundChannelsToAudioRecording(&level_context, level, &routed).ok());
    grpc::ClientContext levels_context;
    list.set_recording_id(8);
    ASSERT_TRUE(stub_->GetAudioRecordingChannelAssociations(&levels_context, list, &listed).ok());
    ASSERT_EQ(listed.channel_associations_size(), 2);
    // Comparing floats exactly is fine here, since -72 and 18 are whole numbers that a float holds
    // without rounding.
    EXPECT_EQ(listed.channel_associations(0).gain(), -72.0f);
    EXPECT_EQ(listed.channel_associations(1).gain(), 18.0f);
  }

  {
    grpc::ClientContext context;
    audio_worker::StartAudioRecordingRequest start;
    start.add_recording_id(5);
    // No recording 42 exists. Its failure must not hold back recording 5, and the statuses come in
    // the order of the ids asked for.
    start.add_recording_id(42);
    audio_worker::StartAudioRecordingResponse started;
    ASSERT_TRUE(stub_->StartAudioRecording(&context, start, &started).ok());
    ASSERT_EQ(started.status_size(), 2);
    EXPECT_EQ(started.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    EXPECT_EQ(started.status(1), audio_worker::AUDIO_ACTION_STATUS_FAIL);
  }
  ASSERT_TRUE(stream->Read(&change));
  EXPECT_EQ(change.change_type(), audio_worker::TYPEOFCHANGE_UPDATE);
  EXPECT_EQ(change.recording_status().status(), audio_worker::AUDIO_RECORDING_ACTIVITY_STATUS_RECORDING);
  // Two whole seconds are waited for because the file is later expected to last at least 2.0 s,
  // and the frequency measurement needs audio to work on.
  ASSERT_TRUE(WaitRecorded(5, 2));

  // The path is taken while the recording runs and is used for every file check after the stop.
  const audio_worker::AudioRecordingStatus running = Status(5);
  const std::string path = running.current_file_path();
  // The template ends in "{RecordingName}-{RecordingId}", and that becomes a folder: for recording
  // 5 the file lies inside recordings/takes/Engine_Take-5. The name of the file itself is not
  // fixed by this check.
  EXPECT_EQ(std::filesystem::path(path).parent_path().string(), engine_.data().file("recordings/takes") + "/Engine_Take-5");
  {
    grpc::ClientContext context;
    audio_worker::StopAllAudioRecordingsRequest stop;
    audio_worker::StopAllAudioRecordingsResponse stopped;
    ASSERT_TRUE(stub_->StopAllAudioRecordings(&context, stop, &stopped).ok());
    ASSERT_EQ(stopped.status_size(), 1) << "only 5 was recording";
  }
  // The one-second ticks and the stop: the last change says STOPPED.
  do {
    // Reads at least once and drops the updates up to STOPPED. This leaves the stream right behind
    // the stop, so that the next read, after the removal, gives DESTROY.
    ASSERT_TRUE(stream->Read(&change));
  } while (change.recording_status().status() != audio_worker::AUDIO_RECORDING_ACTIVITY_STATUS_STOPPED);
  // Asked after the stop, because the size grows while the recording runs and has to be compared
  // with the finished file.
  const audio_worker::AudioRecordingStatus stopped = Status(5);

  const auto wav = orvex::testing::InspectWav(path);
  ASSERT_TRUE(wav);
  // The engine's header is 654 bytes and everything after it is audio. Two seconds of two 16-bit
  // channels are 96000 frames of 4 bytes, or 384000 bytes of data in a file of 384654.
  EXPECT_EQ(wav->data_size, wav->file_size - 654);
  EXPECT_EQ(static_cast<std::int64_t>(wav->file_size), stopped.current_file_size_bytes());
  const auto sox = orvex::testing::SoxInfoOf(path);
  ASSERT_TRUE(sox);
  EXPECT_EQ(sox->channels, 2);
  EXPECT_EQ(sox->rate, 48000);
  EXPECT_EQ(sox->bits, 16);
  // sox counts samples per channel, which is the number of frames. Together with the size check
  // this ties three sources to each other: the header, the file on disk and an independent reader.
  EXPECT_EQ(sox->samples, static_cast<long long>(wav->frames()));
  const auto probe = orvex::testing::FfprobeInfoOf(path);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->channels, 2);
  EXPECT_NEAR(probe->duration, static_cast<double>(wav->frames()) / 48000, 0.01);
  EXPECT_GE(probe->duration, 2.0);
  for (const auto& [channel, frequency] : {std::pair{1, 1000.0}, std::pair{2, 440.0}}) {
    // The channels are numbered from 1 here and from 0 in the recording's associations, so channel
    // 1 is the one that tone 21 was routed to. The measured frequency may be up to 20 Hz off.
    const auto found = orvex::testing::SoxFrequencyOf(path, channel);
    ASSERT_TRUE(found) << "channel " << channel;
    EXPECT_NEAR(*found, frequency, 20) << "channel " << channel;
  }
  // The sidecar lies beside the audio file, under the full file name with ".time.json" appended.
  // Its "file" entry holds the name without the folder.
  const nlohmann::json sidecar =
      nlohmann::json::parse(orvex::testing::ReadWholeFile(path + ".time.json"));
  EXPECT_EQ(sidecar["recording_id"], 5);
  EXPECT_EQ(sidecar["file"], std::filesystem::path(path).filename().string());
  EXPECT_EQ(sidecar["channels"], 2);
  EXPECT_EQ(sidecar["sample_rate"], 48000);
  EXPECT_EQ(sidecar["recording_name"], "Engine Take");
  const nlohmann::json& reference = sidecar["references"][0];
  EXPECT_EQ(reference["frame"], 0);
  EXPECT_TRUE(reference["clock_locked"].get<bool>());
  // bext counts the samples from UTC midnight to the first sample, whose PTP
  // time the reference gives with its media-clock index.
  EXPECT_EQ(wav->bext_time_reference,
            orvex::SamplesSinceUtcMidnight(reference["unix_ns"].get<std::int64_t>(), 48000));
  // At 48 kHz a sample lasts 20833.33 ns, so a time in whole nanoseconds can't name every sample
  // exactly. The index computed from the PTP time may therefore differ by one sample from the RTP
  // timestamp in the sidecar.
  const orvex::RtpTimestamp at = orvex::MediaClockIndex(PtpTime{0, reference["media_ns"].get<std::int64_t>()}, 48000);
  EXPECT_LE(orvex::RtpTimestampDistance(at, reference["rtp_timestamp"].get<std::uint32_t>()), 1u);
  EXPECT_EQ(wav->bext_originator_reference, "rec-5");

  {
    grpc::ClientContext context;
    audio_worker::RemoveAudioRecordingRequest remove;
    remove.add_recording_id(5);
    audio_worker::RemoveAudioRecordingResponse removed;
    ASSERT_TRUE(stub_->RemoveAudioRecording(&context, remove, &removed).ok());
  }
  // The update loop stopped at STOPPED, so this read waits for the next change, which must be the
  // removal. The message still names the recording, but its file path is empty by then.
  ASSERT_TRUE(stream->Read(&change));
  EXPECT_EQ(change.change_type(), audio_worker::TYPEOFCHANGE_DESTROY);
  EXPECT_EQ(change.recording_status().recording_id(), 5);
  EXPECT_EQ(change.recording_status().current_file_path(), "");
  // Asking for an id that is gone is a successful call; the reply says so in the error message of
  // its entry.
  EXPECT_EQ(Status(5).error_message(), "Recording not found");
  // Finish waits until the call has ended. Without the cancel it would wait out the deadline and
  // return another code than CANCELLED.
  stream_context->TryCancel();
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The stream goes before the context it was made with, and both before the engine is stopped, so
  // no open call of this client is left when the exit code is checked.
  stream.reset();
  stream_context.reset();
  EXPECT_EQ(engine_.Stop(), 0);
}

// A recording added to start when the engine starts is listed and stored so,
// and records once the engine is back after a restart; one added without it
// stays stopped.
TEST_F(RecordingProcessTest, ARecordingToStartAtStartUpRecordsAfterARestart) {
  // The two recordings differ in id and in the auto start flag only, so whatever differs after the
  // restart comes from the flag.
  audio_worker::AudioRecording stays = Recording(6);
  stays.set_auto_start(false);
  for (const auto& recording : {Recording(5), stays})
    ASSERT_EQ(Add(recording), std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_SUCCESS});
  const std::string saved = engine_.data().file("default.config.json");
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] {
        // With exceptions switched off, text that isn't complete JSON gives a discarded value,
        // which is no object. A file that is missing or half written therefore counts as not saved
        // yet, and the wait goes on.
        const auto stored = nlohmann::json::parse(orvex::testing::ReadWholeFile(saved), nullptr, false);
        return stored.is_object() && stored.contains("audioRecorders") && stored["audioRecorders"].size() == 2;
      },
      10s))
      << orvex::testing::ReadWholeFile(saved);
  for (const auto& stored : nlohmann::json::parse(orvex::testing::ReadWholeFile(saved))["audioRecorders"])
    EXPECT_EQ(stored["auto_start"].get<bool>(), stored["recording_id"].get<int>() == 5) << stored.dump();

  // The engine may be stopped once both recordings are seen in the saved file. What it knows of
  // them after the restart comes from its data folder, as the test does not add them again.
  ASSERT_EQ(engine_.Stop(), 0) << engine_.Log();
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitForLog("AudioRecordingManager enabled successfully", 30s)) << engine_.Log();
  // The old channel and stub were made for the process that has ended. Both are taken anew before
  // Status and WaitRecorded use the stub.
  channel_ = engine_.Channel();
  stub_ = audio_worker::AudioRecordingService::NewStub(channel_);
  // No start call is made in this test, so recorded time can only come from the engine starting
  // recording 5 by itself.
  ASSERT_TRUE(WaitRecorded(5, 1)) << engine_.Log();
  EXPECT_EQ(Status(5).status(), audio_worker::AUDIO_RECORDING_ACTIVITY_STATUS_RECORDING);
  EXPECT_EQ(Status(6).status(), audio_worker::AUDIO_RECORDING_ACTIVITY_STATUS_STOPPED);
  grpc::ClientContext context;
  audio_worker::GetActiveAudioRecordingsResponse listed;
  ASSERT_TRUE(stub_->GetActiveAudioRecordings(&context, {}, &listed).ok());
  ASSERT_EQ(listed.recordings_size(), 2);
  for (const auto& recording : listed.recordings())
    EXPECT_EQ(recording.auto_start(), recording.recording_id() == 5) << recording.ShortDebugString();
}

// A status stream opens with every recording the engine has, also past the
// queue that bounds how far a client may fall behind the changes that follow.
TEST_F(RecordingProcessTest, AStatusStreamOpensWithEveryRecordingPastItsQueueLimit) {
  audio_worker::AddAudioRecordingRequest request;
  constexpr int kRecordings = 1001;
  for (int id = 1; id <= kRecordings; ++id) {
    // Auto start is switched off to leave these recordings idle: the test is about how many there
    // are, not about audio.
    auto recording = Recording(id);
    recording.set_auto_start(false);
    *request.add_recording() = recording;
  }
  {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context, 60s);
    audio_worker::AddAudioRecordingResponse response;
    ASSERT_TRUE(stub_->AddAudioRecording(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), kRecordings);
    // The assertion is fatal inside the loop, so the first bad status ends the test instead of
    // printing up to 1001 failures.
    for (const int status : response.status()) ASSERT_EQ(status, audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  grpc::ClientContext context;
  orvex::testing::CallDeadline(context, 60s);
  // The request names no id, which means no filter. The stream is opened after all recordings were
  // added, so the CREATE messages read below describe what exists already and not adds that happen
  // meanwhile.
  auto stream = stub_->StreamAudioRecordingStatus(&context, audio_worker::GetAudioRecordingStatusRequest());
  std::set<std::int64_t> opened;
  audio_worker::StreamAudioRecordingStatusResponse change;
  // The size is tested before reading. Once all 1001 ids are in, no further read is tried, as it
  // would block until the deadline. The set counts an id that is sent twice once, so the loop ends
  // early only if the stream closes, and the size check then fails.
  while (opened.size() < static_cast<std::size_t>(kRecordings) && stream->Read(&change)) {
    EXPECT_EQ(change.change_type(), audio_worker::TYPEOFCHANGE_CREATE);
    opened.insert(change.recording_status().recording_id());
  }
  EXPECT_EQ(opened.size(), static_cast<std::size_t>(kRecordings));
  context.TryCancel();
  // CANCELLED shows that the stream was still open when the test gave it up. A stream that the
  // engine had closed for a slow reader would end with a status of its own, printed here.
  const grpc::Status ended = stream->Finish();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::CANCELLED) << ended.error_message();
}

// A start that cannot create its file leaves the recording failed, and a
// client following the status stream is told so, as it is told of the stop
// that ends the failure: the stream never shows it stopped while it failed.
// (Without the telling, the read after the failed start waits out the
// stream's deadline.)
TEST_F(RecordingProcessTest, AStartThatCannotCreateItsFileIsShownFailedOnTheStatusStream) {
  grpc::ClientContext stream_context;
  orvex::testing::CallDeadline(stream_context, 30s);
  audio_worker::GetAudioRecordingStatusRequest filter;
  filter.add_recording_id(9);
  auto stream = stub_->StreamAudioRecordingStatus(&stream_context, filter);

  // Its folder is taken by a file, so the recording can't make its own.
  const std::filesystem::path recordings = engine_.data().file("recordings");
  std::filesystem::create_directories(recordings);
  // The temporary stream is closed at the end of this statement, so the plain file named blocked
  // is in place before the recording is added and started.
  std::ofstream(recordings / "blocked") << "not a folder";
  audio_worker::AudioRecording blocked = Recording(9);
  blocked.set_file_path("blocked/{RecordingName}");
  // The add succeeds although the path can't be used, because the file is not created before the
  // start. That puts the failure into the start, where this test wants it.
  ASSERT_EQ(Add(blocked), std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_SUCCESS});
  audio_worker::StreamAudioRecordingStatusResponse change;
  // The opening CREATE is read before the start is asked for. As a change carries the status at
  // the time it is sent, a later read could find the recording failed already and not STOPPED.
  ASSERT_TRUE(stream->Read(&change));
  EXPECT_EQ(change.change_type(), audio_worker::TYPEOFCHANGE_CREATE);
  EXPECT_EQ(change.recording_status().status(), audio_worker::AUDIO_RECORDING_ACTIVITY_STATUS_STOPPED);

  // Starts or stops recording 9 and returns the single status. A reply with any other number of
  // entries gives UNKNOWN, which matches neither result expected below. Both branches return the
  // same enum, as a lambda with a deduced return type requires.
  const auto control = [this](bool start) {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    if (start) {
      audio_worker::StartAudioRecordingRequest request;
      request.add_recording_id(9);
      audio_worker::StartAudioRecordingResponse response;
      EXPECT_TRUE(stub_->StartAudioRecording(&context, request, &response).ok());
      return response.status_size() == 1 ? response.status(0) : audio_worker::AUDIO_ACTION_STATUS_UNKNOWN;
    }
    audio_worker::StopAudioRecordingRequest request;
    request.add_recording_id(9);
    audio_worker::StopAudioRecordingResponse response;
    EXPECT_TRUE(stub_->StopAudioRecording(&context, request, &response).ok());
    return response.status_size() == 1 ? response.status(0) : audio_worker::AUDIO_ACTION_STATUS_UNKNOWN;
  };
  EXPECT_EQ(control(true), audio_worker::AUDIO_ACTION_STATUS_FAIL);
  // Kept for the comparison below: the message on the stream must be the same one that a status
  // query gives.
  const audio_worker::AudioRecordingStatus failed = Status(9);
  EXPECT_EQ(failed.status(), audio_worker::AUDIO_RECORDING_ACTIVITY_STATUS_ERROR);
  EXPECT_FALSE(failed.error_message().empty());
  // Read before the stop: a change is told with the status the recording has
  // when it is sent.
  ASSERT_TRUE(stream->Read(&change)) << "the failed start was not told";
  EXPECT_EQ(change.change_type(), audio_worker::TYPEOFCHANGE_UPDATE);
  EXPECT_EQ(change.recording_status().status(), audio_worker::AUDIO_RECORDING_ACTIVITY_STATUS_ERROR);
  EXPECT_EQ(change.recording_status().error_message(), failed.error_message());

  // A recording that failed can be stopped, and the stop succeeds. It takes the recording from
  // ERROR to STOPPED and clears the error message, and the stream has to tell both.
  EXPECT_EQ(control(false), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_TRUE(stream->Read(&change));
  EXPECT_EQ(change.change_type(), audio_worker::TYPEOFCHANGE_UPDATE);
  EXPECT_EQ(change.recording_status().status(), audio_worker::AUDIO_RECORDING_ACTIVITY_STATUS_STOPPED);
  EXPECT_EQ(change.recording_status().error_message(), "");
  stream_context.TryCancel();
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// Records a tone made by the engine and both channels of a network stream into one file of three
// channels. The test notes the wall clock around the start and the stop, so the length of the file
// and its time reference are judged against times that don't come from the engine.
TEST_F(RecordingProcessTest, AToneAndAGstreamerStreamAreRecordedChannelByChannel) {
  constexpr const char* kGstLaunch = "/usr/bin/gst-launch-1.0";
  struct stat st {};
  // GStreamer is an outside program, so a machine without it skips the test and does not fail it.
  if (::stat(kGstLaunch, &st) != 0) GTEST_SKIP() << kGstLaunch << " is missing (scripts/packages/gstreamer.txt)";
  AddTones({{31, 440}});

  // GStreamer's stereo 1 kHz L24 stream, received as an independent source
  // (its clock is its own): played once the offset is calibrated.
  const int port = orvex::testing::FreePort(SOCK_DGRAM);
  {
    auto inbound = audio_worker::InboundStreamService::NewStub(channel_);
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::AddInboundAudioStreamsRequest request;
    auto* stream = request.add_inbound_streams();
    stream->set_session_id(32);
    stream->mutable_remote_address()->set_ip_address("127.0.0.1");
    stream->mutable_remote_address()->set_port(port);
    stream->mutable_remote_address()->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
    stream->mutable_remote_address()->set_clock_reference(audio_worker::CLOCK_REFERENCE_INDEPENDENT);
    stream->set_number_of_channels(2);
    stream->set_sample_rate(48000);
    stream->set_codec(audio_worker::CODEC_L24);
    stream->set_packet_time(audio_worker::PACKETTIME_1MS);
    stream->set_stream_name("gstreamer");
    audio_worker::AddInboundAudioStreamsResponse added;
    ASSERT_TRUE(inbound->AddInboundAudioStreams(&context, request, &added).ok());
    ASSERT_EQ(added.status_size(), 1);
    ASSERT_EQ(added.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  // The packets have to match the 1 ms set for the inbound stream: 48 samples at 48000 Hz are 1
  // ms, the same as the 1000000 ns of min-ptime and max-ptime. Such a packet carries 48 x 2 x 3 =
  // 288 bytes of audio. The live source sets the pace, so the sink doesn't need to follow the
  // clock.
  orvex::testing::ChildProcess sender(
      kGstLaunch,
      std::vector<std::string>{"-q", "audiotestsrc", "is-live=true", "samplesperbuffer=48", "freq=1000", "volume=0.5",
                               "!", "audio/x-raw,format=S24BE,rate=48000,channels=2,layout=interleaved", "!",
                               "rtpL24pay", "pt=96", "min-ptime=1000000", "max-ptime=1000000", "!", "udpsink",
                               "host=127.0.0.1", "port=" + std::to_string(port), "bind-address=127.0.0.1",
                               "sync=false", "async=false"});
  ASSERT_TRUE(sender.started());
  // The recording is started after this line has appeared. Before it the stream is not played yet,
  // and recording channels 2 and 3 would begin without their tone.
  ASSERT_TRUE(engine_.WaitForLog("InboundStream[32] source=127.0.0.1:" + std::to_string(port) + " media clock offset", 90s))
      << engine_.Log();

  audio_worker::AudioRecording recording = Recording(33);
  recording.set_number_of_channels(3);
  ASSERT_EQ(Add(recording), std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_SUCCESS});
  {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::AddInboundChannelsToAudioRecordingRequest route;
    route.set_recording_id(33);
    struct Source { audio_worker::EntityType type; std::uint32_t session; std::uint32_t channel; float gain; };
    // The position in this table is the recording channel: the tone goes to 0, the stream's first
    // channel to 1 and its second to 2. The last row also takes a gain of -6 through the route;
    // the checks below look at frequency and not at level.
    const Source sources[] = {{audio_worker::ENTITYTYPE_TONE_CHANNEL, 31, 0, 0.0f},
                              {audio_worker::ENTITYTYPE_INBOUND_CHANNEL, 32, 0, 0.0f},
                              {audio_worker::ENTITYTYPE_INBOUND_CHANNEL, 32, 1, -6.0f}};
    int index = 0;
    for (const Source& source : sources) {
      auto* association = route.add_channel_associations();
      association->mutable_source_channel()->set_entity_type(source.type);
      association->mutable_source_channel()->set_session_id(source.session);
      association->mutable_source_channel()->set_channel_index(source.channel);
      association->set_recording_channel_index(index++);
      association->set_gain(source.gain);
    }
    audio_worker::AddInboundChannelsToAudioRecordingResponse routed;
    ASSERT_TRUE(stub_->AddInboundChannelsToAudioRecording(&context, route, &routed).ok());
    ASSERT_EQ(routed.status_size(), 3);
    for (const int status : routed.status()) EXPECT_EQ(status, audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }

  // The test's own wall clock around the start: the first sample lies a
  // read delay (the inbound jitter, 18 ms, and a block) before the start.
  const auto WallNs = [] {
    // The system clock is used here and not the steady one of the polling loops, because the
    // result is compared with the Unix time in the sidecar.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The real start lies somewhere between this moment and the one noted after the reply. The stop
  // is enclosed in the same way, which gives the checks below a lower and an upper bound.
  const std::int64_t asked_ns = WallNs();
  {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::StartAudioRecordingRequest start;
    start.add_recording_id(33);
    audio_worker::StartAudioRecordingResponse started;
    ASSERT_TRUE(stub_->StartAudioRecording(&context, start, &started).ok());
    ASSERT_EQ(started.status_size(), 1);
    ASSERT_EQ(started.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  const std::int64_t answered_ns = WallNs();
  ASSERT_TRUE(WaitRecorded(33, 3));
  const std::string path = Status(33).current_file_path();
  const std::int64_t stop_asked_ns = WallNs();
  {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::StopAudioRecordingRequest stop;
    stop.add_recording_id(33);
    audio_worker::StopAudioRecordingResponse stopped;
    ASSERT_TRUE(stub_->StopAudioRecording(&context, stop, &stopped).ok());
    ASSERT_EQ(stopped.status_size(), 1);
    EXPECT_EQ(stopped.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  const std::int64_t stop_answered_ns = WallNs();
  // Read after the stop, when the file has its final size; the frame count below is worked out
  // from it.
  const audio_worker::AudioRecordingStatus stopped = Status(33);
  EXPECT_EQ(stopped.status(), audio_worker::AUDIO_RECORDING_ACTIVITY_STATUS_STOPPED);

  // The frames the engine says it wrote (its 654-byte header before them).
  const auto wav = orvex::testing::InspectWav(path);
  ASSERT_TRUE(wav);
  EXPECT_EQ(static_cast<std::int64_t>(wav->file_size), stopped.current_file_size_bytes());
  // A frame is three channels of 2 bytes, or 6 bytes. Three seconds are 144000 frames, 864000
  // bytes of audio and a file of 864654 bytes.
  const long long frames = (stopped.current_file_size_bytes() - 654) / (3 * 2);
  const auto sox = orvex::testing::SoxInfoOf(path);
  ASSERT_TRUE(sox);
  EXPECT_EQ(sox->channels, 3);
  EXPECT_EQ(sox->rate, 48000);
  EXPECT_EQ(sox->bits, 16);
  EXPECT_EQ(sox->samples, frames);
  const auto probe = orvex::testing::FfprobeInfoOf(path);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->channels, 3);
  EXPECT_EQ(probe->bits, 16);
  EXPECT_NEAR(probe->duration, static_cast<double>(frames) / 48000, 0.001) << "within one block";
  // What was recorded spans the time between the start and the stop.
  EXPECT_GE(static_cast<double>(frames) / 48000, static_cast<double>(stop_asked_ns - answered_ns) / 1e9 - 0.25);
  // The shortest span runs from the start's answer to the stop's request, the longest from the
  // start's request to the stop's answer, with a quarter of a second to spare on either side. If
  // the start was asked at 0 s and answered at 0.01 s, and the stop asked at 3.2 s and answered at
  // 3.25 s, the file may last from 2.94 to 3.5 s.
  EXPECT_LE(static_cast<double>(frames) / 48000,
            static_cast<double>(stop_answered_ns - asked_ns) / 1e9 + 0.25);
  for (const auto& [channel, frequency] : {std::pair{1, 440.0}, std::pair{2, 1000.0}, std::pair{3, 1000.0}}) {
    const auto found = orvex::testing::SoxFrequencyOf(path, channel);
    ASSERT_TRUE(found) << "channel " << channel;
    EXPECT_NEAR(*found, frequency, 20) << "channel " << channel;
  }

  // bext counts the samples from UTC midnight to the first sample: that
  // sample's wall-clock time lies between the test's start call and its
  // answer, moved back by the read delay. The reference's PTP time is the
  // first sample's media-clock index.
  const nlohmann::json sidecar = nlohmann::json::parse(orvex::testing::ReadWholeFile(path + ".time.json"));
  for (const char* key : {"recording_id", "file", "channels", "sample_rate", "recording_name", "references"})
    EXPECT_TRUE(sidecar.contains(key)) << key;
  EXPECT_EQ(sidecar["recording_id"], 33);
  EXPECT_EQ(sidecar["channels"], 3);
  const nlohmann::json& reference = sidecar["references"][0];
  for (const char* key : {"frame", "clock_identity", "ptp_domain", "clock_locked", "media_ns", "unix_ns", "utc",
                          "sample_rate", "rtp_timestamp"})
    EXPECT_TRUE(reference.contains(key)) << key;
  EXPECT_EQ(reference["frame"], 0);
  const std::int64_t first_unix_ns = reference["unix_ns"].get<std::int64_t>();
  // The same instant stands in two places, as Unix nanoseconds in the sidecar and as a sample
  // count in the bext chunk. For a first sample at 01:00:00 UTC the count is 3600 x 48000 =
  // 172800000.
  EXPECT_EQ(wav->bext_time_reference, orvex::SamplesSinceUtcMidnight(first_unix_ns, 48000));
  // The read delay, and the first index is aligned down to a 10 ms block.
  constexpr std::int64_t kReadDelayNs = 18'000'000 + 1'000'000;
  constexpr std::int64_t kBlockNs = 10'000'000;
  // The first sample may lie at most 30 ms before the start was asked for: 19 ms of read delay, 10
  // ms for the alignment to a block and 1 ms of slack. It can't lie after the answer.
  EXPECT_GE(first_unix_ns, asked_ns - kReadDelayNs - kBlockNs - 1'000'000);
  EXPECT_LE(first_unix_ns, answered_ns);
  const std::int64_t day_ns = 86'400'000'000'000;
  // The count begins again at zero at UTC midnight. If the day changes between the request and the
  // answer, the lower bound would be a large number and the upper one a small one, so the
  // comparison is left out.
  if (asked_ns / day_ns == answered_ns / day_ns) {
    // Multiplying before dividing keeps the part below a millisecond. One second after midnight
    // gives 1000000000 x 48 / 1000000 = 48000 samples, and a whole day times 48 is still far
    // within 64 bits.
    const auto midnight_samples = [](std::int64_t ns) { return (ns % 86'400'000'000'000) * 48 / 1'000'000; };
    // The further 48 samples are 1 ms at 48 kHz, the same slack that the check in nanoseconds
    // allows.
    EXPECT_GE(static_cast<std::int64_t>(wav->bext_time_reference), midnight_samples(asked_ns - kReadDelayNs - kBlockNs) - 48);
    EXPECT_LE(static_cast<std::int64_t>(wav->bext_time_reference), midnight_samples(answered_ns));
  }
  const orvex::RtpTimestamp at = orvex::MediaClockIndex(PtpTime{0, reference["media_ns"].get<std::int64_t>()}, 48000);
  EXPECT_LE(orvex::RtpTimestampDistance(at, reference["rtp_timestamp"].get<std::uint32_t>()), 1u);
}

TEST_F(RecordingProcessTest, KilledEngineLeavesAFileOfTheTimeRecorded) {
  audio_worker::AudioRecording recording = Recording(9);
  // The recording starts with the add itself, so no start call is needed. Nothing is routed to it,
  // as the test is about the length of the file and not about what is heard in it.
  recording.set_start_immediately(true);
  ASSERT_EQ(Add(recording), std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_SUCCESS});
  ASSERT_TRUE(WaitRecorded(9, 3));
  // Taken before the kill, because afterwards no process is left to ask for the path or the
  // elapsed time.
  const audio_worker::AudioRecordingStatus status = Status(9);
  engine_.Kill();
  const std::string path = status.current_file_path();
  const auto sox = orvex::testing::SoxInfoOf(path);
  ASSERT_TRUE(sox) << path;
  EXPECT_EQ(sox->channels, 2);
  const double seconds = static_cast<double>(sox->samples) / 48000;
  // The engine reports whole seconds and records on until it is killed, so a status of 3 may go
  // with a file of nearly 4 s. The tolerance of 1.1 s allows for that.
  EXPECT_NEAR(seconds, static_cast<double>(status.elapsed_seconds()), 1.1);
  const auto probe = orvex::testing::FfprobeInfoOf(path);
  ASSERT_TRUE(probe);
  EXPECT_NEAR(probe->duration, seconds, 0.01);
  // Its sizes hold all the audio it got to disk, short of at most the block
  // being written as it was killed (10 ms of two 16-bit channels).
  const auto wav = orvex::testing::InspectWav(path);
  // The process was killed and had no chance to finish its file. Sizes that fit the audio must
  // have been written to the header while the recording was running.
  ASSERT_TRUE(wav);
  // A block is 480 frames of 4 bytes, 1920 bytes in all. A header that tells of 576000 bytes of
  // audio in a file of 577654 leaves 1000 bytes uncounted, which passes.
  EXPECT_LT(wav->file_size - 654 - wav->data_size, 480u * 2 * 2) << wav->data_size << " of " << wav->file_size;
}

// A recording with concealment that hears a network source fade out shows the
// source's alarm; once the recording stops mixing, stopped or paused, it
// conceals nothing, and the alarm goes with it (the source may well be back
// meanwhile: no mix of the recording would ever see it restored).
TEST_F(RecordingProcessTest, AStoppedOrPausedRecordingShowsNoFadedSource) {
  // Inbound stream 12 and tone 5 are set up once and serve both rounds of the loop. The recording
  // and the sender are new in each round, and the port joins sender and receiver.
  const int port = orvex::testing::FreePort(SOCK_DGRAM);
  AddTones({{5, 1000}});
  auto outbound = audio_worker::OutboundAudioService::NewStub(channel_);
  auto inbound = audio_worker::InboundStreamService::NewStub(channel_);
  ASSERT_EQ(orvex::testing::AddInboundStream(*inbound, orvex::testing::L24InboundStream(
                                                            12, "127.0.0.1", port, audio_worker::TRANSPORT_PROTOCOL_UDP,
                                                            audio_worker::TCP_ROLE_NONE)),
            audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  // The source's sender: the tone, sent by this engine to itself, each
  // sender under an RTP source of its own.
  const auto send = [&](unsigned id) {
    // Adds an outbound stream to the port that inbound stream 12 listens on and then routes the
    // tone to it. The route needs the stream to exist, so the order matters. The assertions leave
    // this lambda alone and not the test.
    audio_worker::OutboundAudioStream stream = orvex::testing::L24OutboundStream(
        id, "127.0.0.1", port, audio_worker::TRANSPORT_PROTOCOL_UDP, audio_worker::TCP_ROLE_NONE);
    // The session version is set to the stream's id, so sender 71 of the first round and sender 72
    // of the second don't share it.
    stream.set_session_version(static_cast<std::int32_t>(id));
    ASSERT_EQ(orvex::testing::AddOutboundStream(*outbound, stream), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    ASSERT_TRUE(orvex::testing::RouteToneToBothChannels(*outbound, 5, id));
  };
  // Removing the outbound stream ends its packets while inbound stream 12 stays in place. To the
  // recording this is packet loss, which its concealment answers by fading the source out.
  const auto silence = [&](unsigned id) {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::RemoveOutboundAudioStreamsRequest request;
    request.add_session_ids(id);
    audio_worker::RemoveOutboundAudioStreamsResponse response;
    ASSERT_TRUE(outbound->RemoveOutboundAudioStreams(&context, request, &response).ok());
  };
  // The first round stops recording 31, the second pauses recording 32. The ids have to differ
  // because the first recording is not removed and is still listed in the second round.
  for (const bool pause : {false, true}) {
    SCOPED_TRACE(pause ? "paused" : "stopped");
    const std::int64_t id = pause ? 32 : 31;
    const unsigned sender = pause ? 72 : 71;
    audio_worker::AudioRecording recording = Recording(id);
    recording.set_number_of_channels(1);
    recording.set_auto_start(false);
    ConcealLostPackets(recording);
    ASSERT_EQ(Add(recording), std::vector<audio_worker::AudioActionStatus>{audio_worker::AUDIO_ACTION_STATUS_SUCCESS});
    RouteInboundChannel(*stub_, id, 12);
    // The sender runs before the recording is started, so that the source is heard first. The fade
    // can then be put down to the silence that follows.
    send(sender);
    {
      grpc::ClientContext context;
      orvex::testing::CallDeadline(context);
      audio_worker::StartAudioRecordingRequest start;
      start.add_recording_id(id);
      audio_worker::StartAudioRecordingResponse started;
      ASSERT_TRUE(stub_->StartAudioRecording(&context, start, &started).ok());
      ASSERT_EQ(started.status_size(), 1);
      ASSERT_EQ(started.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    }
    ASSERT_TRUE(WaitRecorded(id, 1));
    // No alarm may stand while the packets arrive. Otherwise the wait for a raised alarm below
    // could succeed before the sender's removal has had any effect.
    ASSERT_TRUE(FadedSourceComesTo(engine_, id, false)) << "the source is not heard";
    silence(sender);
    // The alarm has to be seen here. Without this step the final check for its absence would also
    // pass for a recording that had not faded anything out.
    ASSERT_TRUE(FadedSourceComesTo(engine_, id, true)) << engine_.Log();
    {
      grpc::ClientContext context;
      orvex::testing::CallDeadline(context);
      if (pause) {
        audio_worker::PauseAudioRecordingRequest request;
        request.add_recording_id(id);
        audio_worker::PauseAudioRecordingResponse response;
        ASSERT_TRUE(stub_->PauseAudioRecording(&context, request, &response).ok());
        ASSERT_EQ(response.status_size(), 1);
        ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
      } else {
        audio_worker::StopAudioRecordingRequest request;
        request.add_recording_id(id);
        audio_worker::StopAudioRecordingResponse response;
        ASSERT_TRUE(stub_->StopAudioRecording(&context, request, &response).ok());
        ASSERT_EQ(response.status_size(), 1);
        ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
      }
    }
    EXPECT_TRUE(FadedSourceComesTo(engine_, id, false)) << engine_.Log();
    // Its counters stay: the fades it concealed are still told.
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::GetActiveAudioRecordingsResponse listed;
    ASSERT_TRUE(stub_->GetActiveAudioRecordings(&context, {}, &listed).ok());
    // Starts as false, so a listing without the recording fails as well. The recording must report
    // at least one fade and no source muted at the moment: the history stays, the present state is
    // cleared.
    bool told = false;
    for (const auto& r : listed.recordings())
      if (r.recording_id() == id) told = r.concealment_status().fades() >= 1 && !r.concealment_status().muted();
    EXPECT_TRUE(told) << listed.DebugString();
  }
}

// A recording stopped by a full disk (the recordings folder a small tmpfs in a
// mount namespace of this test's own) says in its status and its condition
// that it resumes, and resumes into a new file by itself once the disk has
// room again; both files stay readable. Automation hears it start, stop at the
// full disk, start again as it resumes and stop once at the end.
TEST(RecordingOnAFullDisk, ResumesIntoANewFileOnceTheDiskHasRoom) {
  // The namespace must be entered before the disk object is built, since its mount is meant to
  // stay inside it. The returned text is the reason why that was impossible, and the test is then
  // skipped with it.
  if (const auto missing = orvex::testing::OwnMountNamespace(); !missing.empty()) GTEST_SKIP() << missing;
  EngineOnASmallDisk disk;
  ASSERT_TRUE(disk.Ready());
  orvex::testing::RunningEngine& engine = disk.engine;
  const std::filesystem::path& folder = disk.folder;

  // A filler leaves room for about a second of two channels at 48 kHz.
  const std::filesystem::path filler = folder / "filler.bin";
  // The room left is 262144 bytes. Two 16-bit channels at 48 kHz take 192000 bytes a second, so it
  // lasts for about 1.4 s.
  const auto fill = [&] { return FillDisk(folder, 256 * 1024); };
  ASSERT_TRUE(fill());

  {
    auto automation = audio_worker::AutomationService::NewStub(engine.Channel());
    audio_worker::AddAutomationRulesRequest request;
    // Both rules are bound to recording 12 and are added before that recording is, so they also
    // hear its very first start.
    for (const auto& [id, name, type] :
         {std::tuple{81u, "take started", audio_worker::CONDITION_TYPE_RECORDING_STARTED},
          std::tuple{82u, "take stopped", audio_worker::CONDITION_TYPE_RECORDING_STOPPED}}) {
      audio_worker::AutomationRule& rule = *request.add_rules();
      rule.set_rule_id(id);
      rule.set_rule_name(name);
      rule.set_enabled(true);
      audio_worker::AutomationCondition& condition = *rule.add_condition();
      condition.set_type(type);
      condition.mutable_recording()->set_recording_id(12);
    }
    grpc::ClientContext context;
    audio_worker::AddAutomationRulesResponse response;
    ASSERT_TRUE(automation->AddAutomationRules(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 2);
  }
  // The engine logs a line when a rule triggers, and the test counts those lines. The totals run
  // on through the whole test: one start and one stop for the first take, then a second start on
  // resuming.
  const std::string started = "Automation rule \"take started\" triggered";
  const std::string stopped = "Automation rule \"take stopped\" triggered";

  auto stub = audio_worker::AudioRecordingService::NewStub(engine.Channel());
  const auto status = [&] {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    audio_worker::GetAudioRecordingStatusRequest request;
    request.add_recording_id(12);
    audio_worker::GetAudioRecordingStatusResponse response;
    EXPECT_TRUE(stub->GetAudioRecordingStatus(&context, request, &response).ok());
    return response.recording_status_size() == 1 ? response.recording_status(0) : audio_worker::AudioRecordingStatus{};
  };
  // Polls every 50 ms and could miss a state that passes between two polls. The states waited for
  // here last: ERROR stays until the filler is removed or the recording is stopped, and RECORDING
  // until the disk is full again or the stop is asked for.
  const auto wait_status = [&](audio_worker::AudioRecordingActivityStatus wanted) {
    const auto end = RecordingClock::now() + 30s;
    while (RecordingClock::now() < end) {
      if (status().status() == wanted) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  {
    // Built by hand because this test has no fixture. The recording starts as it is added, on a
    // disk that was filled beforehand, so it runs out of room after it has begun to write.
    audio_worker::AudioRecording recording;
    recording.set_recording_id(12);
    recording.set_recording_name("Full Disk");
    recording.set_file_path("takes");
    recording.set_number_of_channels(2);
    recording.set_sample_rate(48000);
    recording.set_format(audio_worker::AUDIO_RECORDING_FORMAT_WAV);
    recording.set_start_immediately(true);
    grpc::ClientContext context;
    audio_worker::AddAudioRecordingRequest request;
    *request.add_recording() = recording;
    audio_worker::AddAudioRecordingResponse response;
    ASSERT_TRUE(stub->AddAudioRecording(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }

  ASSERT_TRUE(wait_status(audio_worker::AUDIO_RECORDING_ACTIVITY_STATUS_ERROR)) << engine.Log();
  // A snapshot from before room is made. On resuming, the recording gets a new file and loses its
  // error, and both are compared with what is kept here.
  const audio_worker::AudioRecordingStatus failed = status();
  EXPECT_NE(failed.error_message().find("No space left on device"), std::string::npos) << failed.error_message();
  EXPECT_NE(failed.error_message().find("recording resumes into a new file once the disk has room"),
            std::string::npos)
      << failed.error_message();
  EXPECT_TRUE(engine.WaitForLog("SystemEvent raised [recording/12/write_failed] Recording 12 stopped writing", 5s))
      << engine.Log();
  const std::string first_file = failed.current_file_path();

  // Freeing the disk is all the test does here. The return to RECORDING below has to come from the
  // engine, as no start is asked for.
  std::filesystem::remove(filler);
  ASSERT_TRUE(wait_status(audio_worker::AUDIO_RECORDING_ACTIVITY_STATUS_RECORDING)) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("SystemEvent cleared [recording/12/write_failed]", 5s)) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("AudioRecording 12: the disk has room again, recording resumes into ", 5s));
  // One stop at the full disk, and two starts: the first one and the resuming. Waiting for the
  // counts gives the log lines time to appear after the status has changed.
  EXPECT_EQ(engine.WaitForLogCount(stopped, 1, 5s), 1u) << engine.Log();
  EXPECT_EQ(engine.WaitForLogCount(started, 2, 5s), 2u) << engine.Log();
  const audio_worker::AudioRecordingStatus resumed = status();
  EXPECT_TRUE(resumed.error_message().empty()) << resumed.error_message();
  EXPECT_NE(resumed.current_file_path(), first_file);
  // Waits for the second file to hold 192000 bytes, about a second of audio at 4 bytes a frame, so
  // that the stop doesn't leave it empty. Running out of time is not a failure in itself; the
  // sample count checked below tells.
  const auto end = RecordingClock::now() + 20s;
  while (RecordingClock::now() < end && status().current_file_size_bytes() < 48000 * 4) std::this_thread::sleep_for(50ms);
  {
    grpc::ClientContext context;
    audio_worker::StopAudioRecordingRequest request;
    request.add_recording_id(12);
    audio_worker::StopAudioRecordingResponse response;
    ASSERT_TRUE(stub->StopAudioRecording(&context, request, &response).ok());
  }
  // The stop asked for is the second stop. The exact counts that follow would show a rule
  // triggered once too often, which waiting for a minimum could not.
  EXPECT_EQ(engine.WaitForLogCount(stopped, 2, 5s), 2u) << engine.Log();
  EXPECT_EQ(engine.CountInLog(started), 2u);
  EXPECT_EQ(engine.CountInLog(stopped), 2u);
  // The first file was cut short by the full disk and the second was ended by a stop. Both must
  // open with the right channel count and hold audio.
  for (const std::string& path : {first_file, resumed.current_file_path()}) {
    const auto sox = orvex::testing::SoxInfoOf(path);
    ASSERT_TRUE(sox) << path;
    EXPECT_EQ(sox->channels, 2) << path;
    EXPECT_GT(sox->samples, 0) << path;
  }

  // Started again on a disk that fills: heard as started and, as the disk is
  // full, stopped; the stop asked for while it waits for room is no second
  // stop.
  ASSERT_TRUE(fill());
  {
    grpc::ClientContext context;
    audio_worker::StartAudioRecordingRequest request;
    request.add_recording_id(12);
    audio_worker::StartAudioRecordingResponse response;
    ASSERT_TRUE(stub->StartAudioRecording(&context, request, &response).ok());
  }
  ASSERT_TRUE(wait_status(audio_worker::AUDIO_RECORDING_ACTIVITY_STATUS_ERROR)) << engine.Log();
  // The third start has run into the full disk, which counts as the third stop. It is waited for
  // before the stop is asked for, so the two can be told apart.
  EXPECT_EQ(engine.WaitForLogCount(stopped, 3, 5s), 3u) << engine.Log();
  {
    grpc::ClientContext context;
    audio_worker::StopAudioRecordingRequest request;
    request.add_recording_id(12);
    audio_worker::StopAudioRecordingResponse response;
    ASSERT_TRUE(stub->StopAudioRecording(&context, request, &response).ok());
  }
  // The stop came while the recording was waiting and not writing, so both totals stay at three.
  EXPECT_EQ(engine.CountInLog(started), 3u);
  EXPECT_EQ(engine.CountInLog(stopped), 3u);
  // Stopped, it no longer waits for room: neither its status nor an alarm
  // still says it stopped writing and resumes once the disk has room.
  const audio_worker::AudioRecordingStatus stopped_status = status();
  EXPECT_EQ(stopped_status.status(), audio_worker::AUDIO_RECORDING_ACTIVITY_STATUS_STOPPED);
  EXPECT_TRUE(stopped_status.error_message().empty()) << stopped_status.error_message();
  // The alarm was cleared twice over the test: once as the recording resumed, and once now,
  // because it was stopped while waiting.
  EXPECT_EQ(engine.CountInLog("SystemEvent cleared [recording/12/write_failed]"), 2u) << engine.Log();
  engine.Stop();
}

// A recording waiting for room on a full disk mixes nothing: a network source
// that had faded out in it is shown faded out no longer (the recordings
// folder a small tmpfs in a mount namespace of this test's own).
TEST(RecordingOnAFullDisk, ShowsNoFadedSourceWhileItWaitsForRoom) {
  // As in the test before, the namespace comes first and the mount after it. This disk starts
  // empty and is filled only after the source has faded out.
  if (const auto missing = orvex::testing::OwnMountNamespace(); !missing.empty()) GTEST_SKIP() << missing;
  EngineOnASmallDisk disk;
  ASSERT_TRUE(disk.Ready());
  orvex::testing::RunningEngine& engine = disk.engine;
  const std::filesystem::path& folder = disk.folder;
  const auto channel = engine.Channel();
  const int port = orvex::testing::FreePort(SOCK_DGRAM);
  {
    auto tones = audio_worker::ToneChannelService::NewStub(channel);
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::AddToneChannelsRequest request;
    auto* tone = request.add_channels();
    tone->set_session_id(5);
    tone->set_frequency(1000);
    tone->set_gain(-6);
    tone->set_sample_rate(48000);
    audio_worker::AddToneChannelsResponse added;
    ASSERT_TRUE(tones->AddToneChannels(&context, request, &added).ok());
  }
  auto outbound = audio_worker::OutboundAudioService::NewStub(channel);
  auto inbound = audio_worker::InboundStreamService::NewStub(channel);
  ASSERT_EQ(orvex::testing::AddInboundStream(*inbound, orvex::testing::L24InboundStream(
                                                            12, "127.0.0.1", port, audio_worker::TRANSPORT_PROTOCOL_UDP,
                                                            audio_worker::TCP_ROLE_NONE)),
            audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  // The engine sends tone 5 to itself: outbound stream 71 goes to the port on which inbound stream
  // 12 receives. Removing 71 later cuts the source off without touching the recording's route.
  ASSERT_EQ(orvex::testing::AddOutboundStream(*outbound, orvex::testing::L24OutboundStream(
                                                              71, "127.0.0.1", port, audio_worker::TRANSPORT_PROTOCOL_UDP,
                                                              audio_worker::TCP_ROLE_NONE)),
            audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_TRUE(orvex::testing::RouteToneToBothChannels(*outbound, 5, 71));

  auto stub = audio_worker::AudioRecordingService::NewStub(channel);
  const auto status = [&] {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    audio_worker::GetAudioRecordingStatusRequest request;
    request.add_recording_id(13);
    audio_worker::GetAudioRecordingStatusResponse response;
    EXPECT_TRUE(stub->GetAudioRecordingStatus(&context, request, &response).ok());
    return response.recording_status_size() == 1 ? response.recording_status(0) : audio_worker::AudioRecordingStatus{};
  };
  {
    audio_worker::AudioRecording recording;
    // Neither an immediate start nor auto start is set, so the recording stays stopped until its
    // source is routed. Concealment is set before the recording is copied into the request.
    recording.set_recording_id(13);
    recording.set_file_path("takes");
    recording.set_number_of_channels(1);
    recording.set_sample_rate(48000);
    recording.set_format(audio_worker::AUDIO_RECORDING_FORMAT_WAV);
    ConcealLostPackets(recording);
    grpc::ClientContext context;
    audio_worker::AddAudioRecordingRequest request;
    *request.add_recording() = recording;
    audio_worker::AddAudioRecordingResponse response;
    ASSERT_TRUE(stub->AddAudioRecording(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  RouteInboundChannel(*stub, 13, 12);
  {
    grpc::ClientContext context;
    audio_worker::StartAudioRecordingRequest start;
    start.add_recording_id(13);
    audio_worker::StartAudioRecordingResponse started;
    ASSERT_TRUE(stub->StartAudioRecording(&context, start, &started).ok());
  }
  // Ends at the first full second or after 30 s. The assertion that follows tells the two apart.
  for (const auto end = RecordingClock::now() + 30s; RecordingClock::now() < end && status().elapsed_seconds() < 1;)
    std::this_thread::sleep_for(50ms);
  ASSERT_GE(status().elapsed_seconds(), 1) << engine.Log();
  {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    audio_worker::RemoveOutboundAudioStreamsRequest request;
    request.add_session_ids(71);
    audio_worker::RemoveOutboundAudioStreamsResponse response;
    ASSERT_TRUE(outbound->RemoveOutboundAudioStreams(&context, request, &response).ok());
  }
  // As with the stopped and paused recordings, the alarm must be seen raised while the recording
  // still mixes. Its disappearance after the disk fills would otherwise prove nothing.
  ASSERT_TRUE(FadedSourceComesTo(engine, 13, true)) << engine.Log();

  // The disk fills: the recording waits for room, and shows the source faded out no longer.
  const std::filesystem::path filler = folder / "filler.bin";
  // The recording goes on writing while the filler grows, so the two compete for the last free
  // bytes and the filler's own write may fail. The result is not looked at; the ERROR status
  // waited for next shows that the disk is full.
  FillDisk(folder, 0);
  for (const auto end = RecordingClock::now() + 30s;
       RecordingClock::now() < end && status().status() != audio_worker::AUDIO_RECORDING_ACTIVITY_STATUS_ERROR;)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(status().status(), audio_worker::AUDIO_RECORDING_ACTIVITY_STATUS_ERROR) << engine.Log();
  // The sender is still removed at this point, so the alarm can't have gone because the source
  // came back. It goes because a recording waiting for room no longer mixes.
  EXPECT_TRUE(FadedSourceComesTo(engine, 13, false)) << engine.Log();
  std::filesystem::remove(filler);
}

}  // namespace
