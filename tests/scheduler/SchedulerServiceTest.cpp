/*
 * Checks the static conversions of SchedulerService, which turn scheduler values into text and
 * protobuf messages, without creating a service object. The time and enum cases call the
 * conversions directly, while the last case builds a snapshot from the shared request builder,
 * adjusts it by hand and reads it back from the filled message. The cases share no state, so their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "RpcServer/services/SchedulerService.h"
#include "scheduler/SchedulerTestEvents.h"

namespace {

using orvex::EventSnapshot;
using orvex::EventState;

TEST(SchedulerServiceTest, WritesTimesAsUtc) {
  // The -1 case needs rounding down, not toward zero: it is second -1 plus 999 ms, so the fraction
  // stays positive.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01 00:00:00.000Z"},
      {1500, "1970-01-01 00:00:01.500Z"},
      {-1, "1969-12-31 23:59:59.999Z"},
      {1700000000123, "2023-11-14 22:13:20.123Z"},
      // The ends of what a request may carry.
      {std::numeric_limits<std::int64_t>::min(), "-292275055-05-16 16:47:04.192Z"},
      {std::numeric_limits<std::int64_t>::max(), "292278994-08-17 07:12:55.807Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(SchedulerService::toUtcString(ms), text) << ms;
}

TEST(SchedulerServiceTest, MapsOutcomesAndStates) {
  EXPECT_EQ(SchedulerService::toProtoStatus(orvex::EventOutcome::NotServing), 7);
  EXPECT_EQ(SchedulerService::toProtoStatus(orvex::EventOutcome::UnknownEvent),
            audio_worker::EVENT_ACTION_STATUS_UNKNOWN_EVENT);
  EXPECT_EQ(SchedulerService::toProtoState(EventState::Ended), audio_worker::EVENT_STATE_ENDED);
  EXPECT_EQ(SchedulerService::toProtoState(static_cast<EventState>(9)), audio_worker::EVENT_STATE_UNKNOWN);
}

TEST(SchedulerServiceTest, StatusInfoShowsThePageOfALoadedEventOnly) {
  EventSnapshot snapshot;
  snapshot.config = orvex::EventConfig(orvex::testing::EventRequest("ev", 1000, 2000, 60), 500);
  snapshot.config.panelPage = "Event: Show ev";
  snapshot.config.crashCount = 1;
  // Index 0 exists because the request builder adds one line. The id has its top bit set, so
  // widening it through a signed 32-bit type would show.
  snapshot.config.partyLines[0].partyLineId = 0xF0000000;
  snapshot.resources.push_back({"main", "tone", orvex::ResourceState::Missing, "gone"});
  for (const auto& [state, page] : std::vector<std::pair<EventState, std::string>>{
           {EventState::Loaded, "Event: Show ev"}, {EventState::Scheduled, ""}, {EventState::Failed, ""}}) {
    snapshot.state = state;
    audio_worker::EventStatusInfo info;
    SchedulerService::fillStatusInfo(snapshot, &info);
    EXPECT_EQ(info.panel_page(), page);
    EXPECT_TRUE(info.crashed_during_load());
    EXPECT_EQ(info.clock_offset_ms(), 500);
    // The requested start of 2000 minus the clock offset of 500 gives 1500.
    EXPECT_EQ(info.effective_start_unix_ms(), 1500);
    ASSERT_EQ(info.materialized_size(), 1);
    EXPECT_EQ(info.materialized(0).party_line_id(), 0xF0000000u);
    EXPECT_EQ(info.materialized(0).peers(0).peer_key(), "p1");
    EXPECT_EQ(info.materialized(0).peers(0).inbound_stream_session_id(), 0u);
    ASSERT_EQ(info.resources_size(), 1);
    EXPECT_EQ(info.resources(0).state(), audio_worker::RESOURCE_ATTACH_STATE_MISSING);
  }
}

}  // namespace
