// The engine under a limit on its threads, as a service manager starts it
// (a unit's task limit, here a pids cgroup the test makes): a stream whose
// senders the host refuses threads is still added and kept, its destinations
// that could not start show why and are made again later, a listening one
// holds no port meanwhile; the Intermesh switched on where its threads are
// refused answers why and the engine goes on serving; an engine in the
// Intermesh whose failover monitor the host refuses serves nothing, shows
// FENCED and keeps its stored configuration; a browser's audio track that
// opens once the host refuses threads leaves the engine serving; routing
// outputs and inputs added and file players played past the limit are each
// answered, FAIL where the host refused a thread. One engine per case, each
// in a network namespace of its own with nothing listening but what the
// engine opens, the browser's on the host's loopback, where its WebRTC peer
// finds addresses of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include "audio_files.grpc.pb.h"

#include "intermesh_configuration.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "support/FreePort.h"
#include "support/HeldOpen.h"
#include "support/LoopbackOnlyNamespace.h"
#include "support/NumberedPartyLines.h"
#include "support/OutboundStreams.h"
#include "support/PanelEngine.h"
#include "support/PidsCgroup.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

namespace thread_limit_process_test {

using orvex::testing::CallDeadline;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

constexpr const char* kRefusal = "the host refused the sender a thread";

// The stream's destinations as listed; empty when the stream is not listed.
std::vector<audio_worker::RemoteConnectionLiveStatus> Listed(audio_worker::OutboundAudioService::Stub& outbound,
                                                            unsigned id) {
  audio_worker::GetOutboundAudioStreamsResponse response;
  grpc::ClientContext context;
  CallDeadline(context);
  std::vector<audio_worker::RemoteConnectionLiveStatus> listed;
  if (!outbound.GetOutboundAudioStreams(&context, {}, &response).ok()) return listed;
  for (const auto& stream : response.streams())
    if (stream.session_id() == id)
      for (const auto& destination : stream.destination_addresses()) listed.push_back(destination.live_status());
  return listed;
}

std::size_t Refused(const std::vector<audio_worker::RemoteConnectionLiveStatus>& listed) {
  std::size_t count = 0;
  for (const auto& live : listed)
    if (live.status() == audio_worker::REMOTE_CONNECTION_STATUS_ERROR &&
        live.last_error().find(kRefusal) != std::string::npos)
      ++count;
  return count;
}

TEST(ThreadLimitProcessTest, AStreamWhoseSendersTheHostRefusesThreadsIsKeptAndShowsWhy) {
  struct Case {
    const char* what;
    audio_worker::TransportProtocol protocol;
    audio_worker::TcpRole role;
  };
  const Case cases[] = {
      {"TLS destinations that connect", audio_worker::TRANSPORT_PROTOCOL_TLS, audio_worker::TCP_ROLE_CONNECT},
      {"DTLS destinations", audio_worker::TRANSPORT_PROTOCOL_DTLS, audio_worker::TCP_ROLE_CONNECT},
      {"TCP destinations that listen", audio_worker::TRANSPORT_PROTOCOL_TCP, audio_worker::TCP_ROLE_LISTEN},
      {"SRT destinations that listen", audio_worker::TRANSPORT_PROTOCOL_SRT, audio_worker::TCP_ROLE_LISTEN},
  };
  // A thread each at least, well past the spare tasks the limit leaves.
  constexpr int kDestinations = 120;
  constexpr int kSpareTasks = 40;
  constexpr unsigned kId = 170;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    orvex::testing::LoopbackOnlyNamespace net("threads");
    if (!net.Available()) GTEST_SKIP() << net.WhyNot();
    orvex::testing::PidsCgroup tasks("engine");
    if (!tasks.Available()) GTEST_SKIP() << tasks.WhyNot();
    RunningEngine engine("", "", tasks.Launcher(net.Name()));
    ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
    // Past its start (a call answered): the limit leaves the spare tasks to the stream.
    ASSERT_TRUE(engine.WaitForLog("gRPC Server listening")) << engine.Log();
    engine.LogThroughMarker();
    ASSERT_TRUE(tasks.SetLimitAbove(kSpareTasks));
    const auto outbound = audio_worker::OutboundAudioService::NewStub(engine.Channel());
    // Nothing but the engine listens in its namespace: the ports are its own.
    const int first_port = orvex::testing::FreePort();
    auto stream = orvex::testing::L24OutboundStream(kId, "127.0.0.1", first_port, c.protocol, c.role);
    for (int i = 1; i < kDestinations; ++i) {
      auto* destination = stream.add_destination_addresses();
      *destination = stream.destination_addresses(0);
      destination->set_port(first_port + i);
    }
    ASSERT_EQ(orvex::testing::AddOutboundStream(*outbound, stream), audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
        << engine.Log();
    EXPECT_TRUE(engine.WaitForLog("destination(s) not started, trying again every 5s - " + std::string(kRefusal)))
        << engine.Log();
    const auto listed = Listed(*outbound, kId);
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(kDestinations)) << engine.Log();
    EXPECT_GT(Refused(listed), 0u);

    // The limit lifted, as its operator would: every sender gone with its
    // stream, started or not.
    ASSERT_TRUE(tasks.SetLimit(100000));
    audio_worker::RemoveOutboundAudioStreamsRequest removal;
    removal.add_session_ids(kId);
    audio_worker::RemoveOutboundAudioStreamsResponse removed;
    {
      grpc::ClientContext context;
      CallDeadline(context, 20s);
      const grpc::Status status = outbound->RemoveOutboundAudioStreams(&context, removal, &removed);
      ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message() << engine.Log();
    }
    if (c.role == audio_worker::TCP_ROLE_LISTEN) {
      // None of the stream's ports is held.
      const auto sockets = orvex::testing::RunShellCommand("ip netns exec " + net.Name() + " ss -Hlntu");
      ASSERT_EQ(sockets.code, 0) << sockets.err;
      for (int i = 0; i < kDestinations; ++i)
        EXPECT_EQ(sockets.out.find(":" + std::to_string(first_port + i) + " "), std::string::npos)
            << first_port + i << "\n" << sockets.out;
    }
    // Still serving: it answers a call, and its log goes on.
    EXPECT_NO_THROW(engine.LogThroughMarker());
    engine.Stop();
  }
}

audio_worker::IntermeshActionResponse SetIntermeshEnabled(audio_worker::IntermeshConfigurationService::Stub& mesh,
                                                          grpc::Status& status) {
  audio_worker::SetIntermeshEnabledRequest request;
  request.set_enabled(true);
  audio_worker::IntermeshActionResponse response;
  grpc::ClientContext context;
  CallDeadline(context, 20s);
  status = mesh.SetIntermeshEnabled(&context, request, &response);
  return response;
}

// Switching the Intermesh on starts the Raft node's threads, its log's and
// its state file's, and the publisher of this core's share. Wherever among
// them the host's limit falls (a few spare tasks each case), the switch is
// answered: started and running, or refused with the host's refusal as the
// reason the status shows; the engine serves on, and once the limit is
// raised the switch starts it.
TEST(ThreadLimitProcessTest, TheIntermeshSwitchedOnWhereItsThreadsAreRefusedAnswersWhyAndTheEngineServesOn) {
  constexpr const char* kMeshRefusal = "the host refused the";
  for (int spare = 2; spare <= 7; ++spare) {
    SCOPED_TRACE("spare tasks " + std::to_string(spare));
    orvex::testing::LoopbackOnlyNamespace net("meshthreads");
    if (!net.Available()) GTEST_SKIP() << net.WhyNot();
    orvex::testing::PidsCgroup tasks("mesh");
    if (!tasks.Available()) GTEST_SKIP() << tasks.WhyNot();
    const int raft_port = orvex::testing::FreePort();
    RunningEngine engine("", "", tasks.Launcher(net.Name()), 0, [raft_port](const orvex::testing::TempFolder& data) {
      std::ofstream(data.file("intramesh.ini")) << "[intramesh]\nenabled = false\nraft_endpoint = 127.0.0.1:"
                                                << raft_port << "\nraft_server_id = 1\ndevice_name = limited\n";
      return std::vector<std::string>{};
    });
    ASSERT_TRUE(engine.WaitForLog("gRPC Server listening")) << engine.Log();
    ASSERT_TRUE(engine.WaitForLog("Intermesh: Raft is disabled in intramesh.ini")) << engine.Log();
    engine.LogThroughMarker();
    const auto mesh = audio_worker::IntermeshConfigurationService::NewStub(engine.Channel());
    ASSERT_TRUE(tasks.SetLimitAbove(spare));
    grpc::Status status;
    const audio_worker::IntermeshActionResponse limited = SetIntermeshEnabled(*mesh, status);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message() << engine.Log();
    if (limited.status() == audio_worker::AUDIO_ACTION_STATUS_SUCCESS) {
      EXPECT_EQ(limited.node_status().state(), audio_worker::INTERMESH_NODE_STATE_RUNNING);
    } else {
      EXPECT_NE(limited.error().find(kMeshRefusal), std::string::npos) << limited.error();
      EXPECT_EQ(limited.node_status().state(), audio_worker::INTERMESH_NODE_STATE_FAILED);
      EXPECT_EQ(limited.node_status().error(), limited.error());
    }
    ASSERT_TRUE(tasks.SetLimit(100000));
    // Serving still, and started now if it was refused.
    const audio_worker::IntermeshActionResponse lifted = SetIntermeshEnabled(*mesh, status);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message() << engine.Log();
    EXPECT_EQ(lifted.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << lifted.error();
    EXPECT_EQ(lifted.node_status().state(), audio_worker::INTERMESH_NODE_STATE_RUNNING);
    EXPECT_NO_THROW(engine.LogThroughMarker());
    engine.Stop();
  }
}

// An engine in the Intermesh restarted where the host refuses threads from
// the end of its restore on: its failover monitor can't run, so it serves
// nothing (its party line is gone, it shows FENCED with the reason) while it
// answers its API, and keeps its stored configuration for the next start.
TEST(ThreadLimitProcessTest, AnEngineWhoseFailoverMonitorTheHostRefusesServesNothingAndSaysWhy) {
  orvex::testing::LoopbackOnlyNamespace net("monitorthread");
  if (!net.Available()) GTEST_SKIP() << net.WhyNot();
  orvex::testing::PidsCgroup tasks("monitor");
  if (!tasks.Available()) GTEST_SKIP() << tasks.WhyNot();
  if (const std::string why = orvex::testing::HeldOpen::WhyNot(); !why.empty()) GTEST_SKIP() << why;
  const int raft_port = orvex::testing::FreePort();
  std::filesystem::path file;
  // The engine's data folder is made with it: its player's file is named
  // once known, before the first start.
  std::optional<orvex::testing::HeldOpen> hold;
  const auto tone = [&] {
    return orvex::testing::RunShellCommand("/usr/bin/sox -D -n -r 48000 -b 16 -c 1 " +
                                           orvex::testing::ShellQuoted(file.string()) + " synth 1 sine 440")
               .code == 0;
  };
  RunningEngine engine("", "", {}, 0, [&](const orvex::testing::TempFolder& data) {
    std::ofstream(data.file("intramesh.ini")) << "[intramesh]\nenabled = true\nraft_endpoint = 127.0.0.1:" << raft_port
                                              << "\nraft_server_id = 1\ndevice_name = limited\n";
    std::filesystem::create_directories(data.path() / "audio-files");
    file = data.path() / "audio-files" / "held.wav";
    hold.emplace(file);
    return hold->Launcher(tasks.Launcher(net.Name()));
  });
  ASSERT_TRUE(hold->Release(engine.pid()));
  ASSERT_TRUE(tone());
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening")) << engine.Log();
  ASSERT_TRUE(orvex::testing::AddNumberedPartyLines(engine.Channel(), 1));
  {
    audio_worker::AddAudioFilesRequest request;
    auto& player = *request.add_files();
    player.set_session_id(73);
    player.set_file_location("held.wav");
    audio_worker::AddAudioFilesResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(audio_worker::AudioFileService::NewStub(engine.Channel())->AddAudioFiles(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << engine.Log();
  }
  engine.Stop();
  // The restore is held in its open of the player's file (now empty, no
  // WAV file) while the limit falls.
  std::ofstream(file, std::ios::trunc).flush();
  engine.Restart();
  ASSERT_TRUE(hold->WaitHeld(engine.pid())) << engine.Log();
  ASSERT_TRUE(tasks.SetLimitAbove(0));
  ASSERT_TRUE(hold->Release());
  // Raised once the engine is torn down and shown fenced.
  ASSERT_TRUE(engine.WaitForLog("SystemEvent raised [redundancy/fenced] Fenced: The host refused this core's "
                                "failover monitor a thread"))
      << engine.Log();
  ASSERT_TRUE(tasks.SetLimit(100000));
  EXPECT_NO_THROW(engine.LogThroughMarker());
  EXPECT_EQ(orvex::testing::PartyLineCount(engine.Channel()), 0) << "serves nothing";
  {
    audio_worker::GetFailoverStatusResponse status;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(
        audio_worker::IntermeshConfigurationService::NewStub(engine.Channel())->GetFailoverStatus(&context, {}, &status).ok());
    EXPECT_EQ(status.role(), "FENCED") << engine.Log();
  }

  // Its stored configuration is kept: started where the host allows it, it serves its line again.
  engine.Stop();
  std::filesystem::remove(file);
  ASSERT_TRUE(tone());
  engine.Restart();
  ASSERT_TRUE(hold->Release(engine.pid()));
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening")) << engine.Log();
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return orvex::testing::PartyLineCount(engine.Channel()) == 1; }, 20s))
      << engine.Log();
}

// A browser whose audio track opens once the host refuses the engine any
// further thread: the start of its listen stream, which takes a thread of
// its own, is refused and said so, and the engine serves on.
TEST(ThreadLimitProcessTest, ABrowserTrackOpeningWhereTheHostRefusesThreadsLeavesTheEngineServing) {
  if (orvex::testing::RunShellCommand("/usr/bin/python3 -c 'import aiortc, websocket'").code != 0)
    GTEST_SKIP() << "python3-aiortc and python3-websocket are needed";
  ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
  // On the host's loopback, where the peer finds its own addresses.
  orvex::testing::PidsCgroup tasks("panel");
  if (!tasks.Available()) GTEST_SKIP() << tasks.WhyNot();
  orvex::testing::PanelEngine panel("[panel_audio]\npacket_time_ms = 20\n", tasks.Launcher());
  auto& engine = panel.engine;
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening")) << engine.Log();
  orvex::testing::TempFolder folder;
  const std::string ready = folder.file("ready"), go = folder.file("go"), done = folder.file("done");
  orvex::testing::ShellCommandResult run;
  std::thread client([&] {
    run = orvex::testing::PythonClient::Run("engine/panel_protocol_client.py",
                                            {engine.data().file("grpc.sock"), folder.path().string(),
                                             std::to_string(panel.port), "tasklimit", ready, go, done},
                                            120s);
  });
  const bool bound = orvex::testing::WaitUntil([&] { return std::filesystem::exists(ready); }, 60s);
  EXPECT_TRUE(bound);
  EXPECT_TRUE(bound && tasks.SetLimitAbove(0));
  std::ofstream(go) << "go\n";
  EXPECT_TRUE(engine.WaitForLog("[Track] Track OPENED for user", 30s)) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("[Track] ERROR: Failed to create OutboundStream for user", 30s)) << engine.Log();
  EXPECT_TRUE(tasks.SetLimit(100000));
  std::ofstream(done) << "done\n";
  client.join();
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_NO_THROW(engine.LogThroughMarker());
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// Routing outputs and inputs added, and file players played, past the threads
// the host's limit leaves: each is answered, FAIL where its thread was
// refused, and the call is OK; the call ended at the first refusal with an
// error and the entries before it added, and a player was left listed as
// playing with no thread to play it.
TEST(ThreadLimitProcessTest, RoutingStreamsAndPlayersTheHostRefusesThreadsAreEachAnswered) {
  constexpr int kSpareTasks = 20;
  orvex::testing::LoopbackOnlyNamespace net("routingthreads");
  if (!net.Available()) GTEST_SKIP() << net.WhyNot();
  orvex::testing::PidsCgroup tasks("routing");
  if (!tasks.Available()) GTEST_SKIP() << tasks.WhyNot();
  ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
  RunningEngine engine("", "", tasks.Launcher(net.Name()));
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening")) << engine.Log();
  engine.LogThroughMarker();
  ASSERT_TRUE(tasks.SetLimitAbove(kSpareTasks));
  const auto run = orvex::testing::PythonClient::Run("engine/thread_refusal_client.py",
                                                     {engine.data().file("grpc.sock"), engine.data().path().string()},
                                                     60s, net.Name());
  ASSERT_TRUE(tasks.SetLimit(100000));
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_NE(run.out.find("LIMITED OK"), std::string::npos) << run.out;
  // Still serving: it answers a call, and its log goes on.
  EXPECT_NO_THROW(engine.LogThroughMarker());
}

}  // namespace thread_limit_process_test
