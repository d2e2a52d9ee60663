/*
 * Runs the engine as a child process and wraps party-line, inbound and outbound stream requests in
 * helpers that each send one item and return its status. A test writes the settings, starts the
 * engine, and only then uses the request helpers, since they go through the channel and the stub
 * that StartEngine makes. A call that fails in gRPC is reported as a test failure inside the
 * helper, while a refusal by the engine comes back as the returned status for the test to judge.
 */
#pragma once

// The engine program on a temporary data folder (its working folder too, as
// the packaged service starts it) and a free port, with a gRPC client. The engine's output is read all the while (ChildProcess), so its
// pipes never fill while a test waits on the API.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "inbound_stream.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "partyline.grpc.pb.h"
#include "support/ChildProcess.h"
#include "support/EngineListeners.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"

namespace orvex::testing {

class PartyLineEngine : public ::testing::Test {
 protected:
  // Has to run before StartEngine, so that the file is there when the engine starts; the stream
  // closes on return, which flushes it. The extra text is handed to ListenerPorts as well as
  // written last, so ListenerPorts can take account of what the test sets itself.
  void WriteSettings(const std::string& extra = "") {
    std::ofstream ini(data_.file("audio_mixing_engine.ini"));
    ini << "[system_config]\nrpc_port = " << port_ << "\n" << ListenerPorts(data_.path(), extra) << extra;
  }

  // Starts the engine and waits until the party-line service answers.
  void StartEngine() {
    // In its data folder as its working folder, as the packaged service starts it.
    engine_ = std::make_unique<ChildProcess>(
        ORVEX_ENGINE_PATH, ORVEX_ENGINE_PATH,
        std::vector<std::string>{"--data-dir", data_.path().string(), "--no-startup-delay"},
        std::vector<std::string>{}, data_.path().string());
    // An ASSERT ends this function only, not the test that called it, and then channel_ and lines_
    // stay unset. To start a second engine in one test, stop the first: make_unique builds the new
    // process object before the assignment destroys the old one, and both would want port_.
    ASSERT_TRUE(engine_->started());
    grpc::ChannelArguments args;
    // The first connection attempts usually come before the engine listens. gRPC would then wait
    // about a second before it tries again; here it waits 20 ms, growing to 100 ms at most, so a
    // test begins soon after the engine is up.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 20);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
    channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(),
                                         args);
    lines_ = audio_worker::PartyLineService::NewStub(channel_);
    grpc::ClientContext context;
    // Without this the call would fail as soon as a connection is refused. With it the call stays
    // queued until the channel connects, and the 30 s deadline turns an engine that never answers
    // into a failed test instead of a hang.
    context.set_wait_for_ready(true);
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    audio_worker::GetPartyLinesResponse response;
    ASSERT_TRUE(lines_->GetPartyLines(&context, {}, &response).ok()) << "the engine did not answer";
  }

  // SIGTERM, then the exit code (-1 when it did not end in time).
  int StopEngine() {
    // Also -1 when no engine was started, so a test that expects 0 fails in that case too.
    if (!engine_) return -1;
    engine_->Signal(SIGTERM);
    const auto code = engine_->Wait(std::chrono::seconds(30));
    return code ? *code : -1;
  }

  void TearDown() override {
    // Runs after a failed ASSERT as well, so the engine gets its signal then too. The exit code is
    // dropped here; a test that cares about it calls StopEngine itself.
    if (engine_) StopEngine();
  }

  // A gRPC client context serves one call only and can't be copied or moved, hence a new one on
  // the heap each time. The deadline counts from this call, so make the context in the call
  // expression itself: the temporary lives until the synchronous call has returned.
  static std::unique_ptr<grpc::ClientContext> Context(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + deadline);
    return context;
  }

  // The core id is left unset, which reads as 0.
  static audio_worker::AudioChannel Channel(int entity_type, std::uint32_t session, int index = 0) {
    audio_worker::AudioChannel channel;
    channel.set_entity_type(static_cast<audio_worker::EntityType>(entity_type));
    channel.set_session_id(session);
    channel.set_channel_index(index);
    return channel;
  }

  audio_worker::AudioActionStatus AddLine(std::uint32_t id, const std::string& name) {
    audio_worker::AddPartyLinesRequest request;
    auto* line = request.add_partylines();
    line->set_party_line_id(id);
    line->set_party_line_name(name);
    audio_worker::AddPartyLinesResponse response;
    const auto status = lines_->AddPartyLines(Context().get(), request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    // A reply without exactly one status, such as the empty one after a failed call, becomes
    // UNKNOWN, so status(0) is never read from an empty list.
    return response.status_size() == 1 ? response.status(0) : audio_worker::AUDIO_ACTION_STATUS_UNKNOWN;
  }

  // Streams whose channels a line can take: an inbound stream (no sender
  // needed, its channels run from the start) and an outbound stream to the
  // discard port. 8 kHz at 125 us makes a packet of one frame, so that a
  // stream may have many channels.
  audio_worker::AudioActionStatus AddInbound(std::uint32_t session, int channels, int rate = 48000,
                                             audio_worker::PacketTime time = audio_worker::PACKETTIME_1MS) {
    audio_worker::AddInboundAudioStreamsRequest request;
    auto* stream = request.add_inbound_streams();
    stream->set_session_id(session);
    stream->set_number_of_channels(channels);
    stream->set_sample_rate(rate);
    stream->set_codec(audio_worker::CODEC_L16);
    // Sets the packet size together with the rate: 48 kHz at 1 ms is 48 frames, or 96 bytes a
    // channel in L16, so 64 channels would need 6144 bytes. At 8 kHz and 125 us it is 2 bytes a
    // channel, 128 bytes for the same 64.
    stream->set_packet_time(time);
    stream->mutable_remote_address()->set_ip_address("127.0.0.1");
    stream->mutable_remote_address()->set_port(FreePort());
    stream->mutable_remote_address()->set_clock_reference(audio_worker::CLOCK_REFERENCE_INDEPENDENT);
    audio_worker::AddInboundAudioStreamsResponse response;
    const auto status = audio_worker::InboundStreamService::NewStub(channel_)->AddInboundAudioStreams(
        Context().get(), request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.status_size() == 1 ? response.status(0) : audio_worker::AUDIO_ACTION_STATUS_UNKNOWN;
  }

  audio_worker::AudioActionStatus AddOutbound(std::uint32_t session, int channels = 1) {
    audio_worker::AddOutboundAudioStreamsRequest request;
    auto* stream = request.add_streams();
    stream->set_session_id(session);
    stream->set_stream_name("Out " + std::to_string(session));
    stream->set_number_of_channels(channels);
    stream->set_sample_rate(48000);
    stream->set_codec(audio_worker::CODEC_L16);
    stream->set_packet_time(audio_worker::PACKETTIME_1MS);
    auto* to = stream->add_destination_addresses();
    to->set_ip_address("127.0.0.1");
    to->set_port(9);
    audio_worker::AddOutboundAudioStreamsResponse response;
    const auto status = audio_worker::OutboundAudioService::NewStub(channel_)->AddOutboundAudioStreams(
        Context().get(), request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.status_size() == 1 ? response.status(0) : audio_worker::AUDIO_ACTION_STATUS_UNKNOWN;
  }

  audio_worker::AudioActionStatus Join(std::uint32_t id, const audio_worker::AudioChannel* talk,
                                       const audio_worker::AudioChannel* listen, int level = 0) {
    audio_worker::JoinPartyLineRequest request;
    request.set_party_line_id(id);
    // Calling mutable_talk_channel() is enough to mark the side as present, so it must not be
    // touched for a null pointer: the engine would see a talk channel with all fields zero instead
    // of none.
    if (talk) *request.mutable_talk_channel() = *talk;
    if (listen) *request.mutable_listen_channel() = *listen;
    request.set_listen_db_level(level);
    audio_worker::JoinPartyLineResponse response;
    const auto status = lines_->JoinPartyLine(Context().get(), request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.status();
  }

  audio_worker::AudioActionStatus Leave(std::uint32_t id, const audio_worker::AudioChannel* talk,
                                        const audio_worker::AudioChannel* listen) {
    audio_worker::LeavePartyLineRequest request;
    request.set_party_line_id(id);
    if (talk) *request.mutable_talk_channel() = *talk;
    if (listen) *request.mutable_listen_channel() = *listen;
    audio_worker::LeavePartyLineResponse response;
    const auto status = lines_->LeavePartyLine(Context().get(), request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.status();
  }

  // Declared before engine_ and so destroyed after it: the folder outlives the process object that
  // works in it.
  TempFolder data_;
  // Picked once per test, so the settings file, the client and an engine started again in the same
  // test agree on it.
  int port_ = FreePort();
  std::unique_ptr<ChildProcess> engine_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<audio_worker::PartyLineService::Stub> lines_;
};

}  // namespace orvex::testing
