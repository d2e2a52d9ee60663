// How much a kill -9 can take from the running configuration: a changing
// call is answered before its change is saved (the publisher gathers a burst
// for 100 ms, then rebuilds and saves). Ten rounds on one data folder: a
// client adds a party line every 20 ms, the engine is killed with SIGKILL
// right after one of them is answered, and the restarted engine must hold
// every party line answered more than 0.5 s before the kill. The youngest
// change kept and the oldest lost are printed as the measured window.

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "partyline.grpc.pb.h"
#include "support/RunningEngine.h"

namespace {

using orvex::testing::RunningEngine;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRounds = 10;
constexpr auto kGap = 20ms;            // between two changes
constexpr auto kChangesBeforeKill = 1s;
constexpr auto kKeptAfter = 500ms;     // a change answered this long before the kill is kept

std::unique_ptr<audio_worker::PartyLineService::Stub> Stub(RunningEngine& engine) {
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return audio_worker::PartyLineService::NewStub(engine.Channel(arguments));
}

std::set<unsigned> StoredLines(audio_worker::PartyLineService::Stub& stub) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  audio_worker::GetPartyLinesResponse lines;
  const grpc::Status status = stub.GetPartyLines(&context, {}, &lines);
  EXPECT_TRUE(status.ok()) << status.error_message();
  std::set<unsigned> ids;
  for (const auto& line : lines.partylines()) ids.insert(line.party_line_id());
  return ids;
}

TEST(ConfigurationSaveWindowTest, AKillNineLosesNoChangeAnsweredHalfASecondBefore) {
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  unsigned next_id = 1;
  Clock::duration youngest_kept = Clock::duration::max();
  Clock::duration oldest_lost{0};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto stub = Stub(engine);
    // What earlier rounds left is still there.
    const std::set<unsigned> held = StoredLines(*stub);
    std::map<unsigned, Clock::time_point> answered;
    const auto first = Clock::now();
    // The kill falls at a different point of the publisher's cycle each round.
    const auto until = first + kChangesBeforeKill + round * 7ms;
    while (Clock::now() < until) {
      audio_worker::AddPartyLinesRequest request;
      auto* line = request.add_partylines();
      line->set_party_line_id(next_id);
      line->set_party_line_name("line " + std::to_string(next_id));
      line->set_page("Main");
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 30s);
      audio_worker::AddPartyLinesResponse response;
      const grpc::Status status = stub->AddPartyLines(&context, request, &response);
      ASSERT_TRUE(status.ok()) << status.error_message();
      ASSERT_EQ(response.status_size(), 1);
      ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
      answered[next_id++] = Clock::now();
      std::this_thread::sleep_for(kGap);
    }
    const auto killed = Clock::now();
    engine.Kill();
    engine.Restart();
    ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
    stub = Stub(engine);
    const std::set<unsigned> stored = StoredLines(*stub);
    for (const unsigned id : held) EXPECT_TRUE(stored.contains(id)) << "line " << id << " of an earlier round";
    for (const auto& [id, at] : answered) {
      const auto age = killed - at;
      if (stored.contains(id)) {
        youngest_kept = std::min(youngest_kept, age);
      } else {
        oldest_lost = std::max(oldest_lost, age);
        EXPECT_LT(age, kKeptAfter) << "line " << id << " was answered "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(age).count()
                                   << " ms before the kill and is lost";
      }
    }
  }
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("save window over %d kills: the oldest change lost was answered %.0f ms before the kill, the youngest "
              "kept %.0f ms before\n",
              kRounds, ms(oldest_lost), ms(youngest_kept));
}

}  // namespace
