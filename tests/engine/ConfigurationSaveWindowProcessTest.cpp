// How much a kill -9 can take from the running configuration: a changing
// call is answered before its change is saved (the publisher gathers a burst
// for 100 ms from its first change, then rebuilds and saves). Ten rounds on
// one data folder: a client adds a party line every 20 ms, the engine is
// killed with SIGKILL right after one of them is answered, and the restarted
// engine must hold every party line answered longer before the kill than
// the settle time and one write. The youngest change kept and the oldest
// lost are printed as the measured window.
//
// A write is the rebuild and the save, and a save is mostly syncs to the
// storage device, one after another: the change appended to the journal, and
// while the configuration is small the file written whole beside it, each of
// the file, its previous generation, its checksum sidecar and the journal
// begun again renamed into place with its folder synced (nine in all). On a
// host whose device is busy with other work a sync can take hundreds of
// milliseconds. A probe beside the engine syncs a file of its own on the same
// device every 50 ms, and one write is judged as nine times the slowest probe
// of the two seconds before the kill, the device's share (printed), and 50 ms
// for the rebuild on a loaded host. A change made while a write is under way
// waits for it when it takes longer than the settle time, so the window judged
// is the longer of the settle time and one write, and one write.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "partyline.grpc.pb.h"
#include "support/HealthCheck.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

namespace {

using orvex::testing::RunningEngine;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRounds = 10;
constexpr auto kGap = 20ms;            // between two changes
constexpr auto kChangesBeforeKill = 1s;
constexpr auto kSettle = 100ms;        // the publisher's settle time
constexpr auto kRebuild = 50ms;        // one rebuild of the configuration, and the host's delays, under load
constexpr int kSyncsPerSave = 9;       // the syncs of one save, made one after another

std::unique_ptr<audio_worker::PartyLineService::Stub> Stub(RunningEngine& engine) {
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return audio_worker::PartyLineService::NewStub(engine.Channel(arguments));
}

// Writes and syncs a file of 64 KiB in the folder every 50 ms; the sync times
// with when they ended.
class SyncProbe {
 public:
  explicit SyncProbe(std::string path) : path_(std::move(path)), thread_([this] { Run(); }) {}
  ~SyncProbe() {
    stop_ = true;
    thread_.join();
    ::unlink(path_.c_str());
  }
  // The slowest sync that ended within the span before the moment.
  Clock::duration SlowestBefore(Clock::time_point moment, Clock::duration span) {
    std::lock_guard hold(mutex_);
    Clock::duration slowest{0};
    for (const auto& [ended, took] : syncs_)
      if (ended <= moment && ended >= moment - span) slowest = std::max(slowest, took);
    return slowest;
  }

 private:
  void Run() {
    const std::string bytes(64 << 10, 'p');
    while (!stop_) {
      const auto start = Clock::now();
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        (void)!::write(fd, bytes.data(), bytes.size());
        ::fdatasync(fd);
        ::close(fd);
      }
      const auto end = Clock::now();
      {
        std::lock_guard hold(mutex_);
        syncs_.emplace_back(end, end - start);
        if (syncs_.size() > 200) syncs_.pop_front();
      }
      std::this_thread::sleep_until(start + 50ms);
    }
  }

  const std::string path_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::deque<std::pair<Clock::time_point, Clock::duration>> syncs_;
  std::thread thread_;
};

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

TEST(ConfigurationSaveWindowTest, AKillNineLosesNoChangeOlderThanTheSettleTimeAndOneWrite) {
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  unsigned next_id = 1;
  Clock::duration youngest_kept = Clock::duration::max();
  Clock::duration oldest_lost{0};
  Clock::duration slowest_sync{0};
  // On the data folder's device, outside the folder.
  orvex::testing::TempFolder probe_folder;
  SyncProbe probe(probe_folder.file("sync-probe"));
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
    const Clock::duration device = probe.SlowestBefore(killed, 2s);
    slowest_sync = std::max(slowest_sync, device);
    const Clock::duration write = kSyncsPerSave * device + kRebuild;
    const Clock::duration kept_after = std::max<Clock::duration>(kSettle, write) + write;
    engine.Restart();
    ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
    // The API answers while the stored configuration is restored; what it
    // holds is judged once the health service says it is back.
    ASSERT_TRUE(orvex::testing::WaitUntil(
        [&] { return orvex::testing::CheckHealth(engine.Channel()) == orvex::testing::Health::kServing; }, 60s))
        << engine.Log();
    stub = Stub(engine);
    const std::set<unsigned> stored = StoredLines(*stub);
    for (const unsigned id : held) EXPECT_TRUE(stored.contains(id)) << "line " << id << " of an earlier round";
    for (const auto& [id, at] : answered) {
      const auto age = killed - at;
      if (stored.contains(id)) {
        youngest_kept = std::min(youngest_kept, age);
      } else {
        oldest_lost = std::max(oldest_lost, age);
        EXPECT_LT(age, kept_after) << "line " << id << " was answered "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(age).count()
                                   << " ms before the kill and is lost (a sync of the folder's device took up to "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(device).count()
                                   << " ms in the two seconds before)";
      }
    }
  }
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("save window over %d kills: the oldest change lost was answered %.0f ms before the kill, the youngest "
              "kept %.0f ms before; the slowest sync of the folder's device in the two seconds before a kill took "
              "%.0f ms\n",
              kRounds, ms(oldest_lost), ms(youngest_kept), ms(slowest_sync));
}

}  // namespace
