// Stored entries the start-up restore could not bring back stay in the saves
// of the running configuration until they run again, for every kind of entry
// the stored document holds, and a section that is not saved keeps nothing.

#include "RpcServer/configuration/RestoreLeftovers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "duplex_stream.pb.h"
#include "video_device.pb.h"
#include "video_file.pb.h"
#include "video_recording.pb.h"
#include "video_stream.pb.h"
#include "events/SystemEventManager.h"

namespace {

struct RecordKind {
  std::string name;
  // Puts one entry with the id into the records.
  std::function<void(ConfigurationRecords&, int)> add;
  std::function<std::size_t(const ConfigurationRecords&)> count;
  std::function<void(StoredSections&)> saved;
};

std::vector<RecordKind> RecordKinds() {
  return {
      {"duplex stream", [](ConfigurationRecords& r, int id) { r.duplex_streams.emplace_back().set_session_id(id); },
       [](const ConfigurationRecords& r) { return r.duplex_streams.size(); },
       [](StoredSections& s) { s.duplex_streams = true; }},
      {"video inbound stream",
       [](ConfigurationRecords& r, int id) { r.video_inbound_streams.emplace_back().set_session_id(id); },
       [](const ConfigurationRecords& r) { return r.video_inbound_streams.size(); },
       [](StoredSections& s) { s.video_streams = true; }},
      {"video outbound stream",
       [](ConfigurationRecords& r, int id) { r.video_outbound_streams.emplace_back().set_session_id(id); },
       [](const ConfigurationRecords& r) { return r.video_outbound_streams.size(); },
       [](StoredSections& s) { s.video_streams = true; }},
      {"video recording",
       [](ConfigurationRecords& r, int id) { r.video_recordings.emplace_back().set_session_id(id); },
       [](const ConfigurationRecords& r) { return r.video_recordings.size(); },
       [](StoredSections& s) { s.video_recordings = true; }},
      {"video file", [](ConfigurationRecords& r, int id) { r.video_files.emplace_back().set_session_id(id); },
       [](const ConfigurationRecords& r) { return r.video_files.size(); },
       [](StoredSections& s) { s.video_files = true; }},
      {"webcam", [](ConfigurationRecords& r, int id) { r.webcams.emplace_back().set_session_id(id); },
       [](const ConfigurationRecords& r) { return r.webcams.size(); }, [](StoredSections& s) { s.webcams = true; }},
      {"routing incoming stream",
       [](ConfigurationRecords& r, int id) { r.routing_incoming.emplace_back().stream_id = id; },
       [](const ConfigurationRecords& r) { return r.routing_incoming.size(); },
       [](StoredSections& s) { s.stream_routing = true; }},
      {"routing outgoing stream",
       [](ConfigurationRecords& r, int id) { r.routing_outgoing.emplace_back().stream_id = id; },
       [](const ConfigurationRecords& r) { return r.routing_outgoing.size(); },
       [](StoredSections& s) { s.stream_routing = true; }},
      {"routing mapping",
       [](ConfigurationRecords& r, int id) {
         auto& m = r.routing_mappings.emplace_back();
         m.incoming_stream_id = id;
         m.outgoing_stream_id = id + 1;
       },
       [](const ConfigurationRecords& r) { return r.routing_mappings.size(); },
       [](StoredSections& s) { s.stream_routing = true; }},
  };
}

TEST(RestoreLeftovers, EntriesThatDidNotComeBackAreKeptUntilTheyRun) {
  for (const RecordKind& kind : RecordKinds()) {
    SCOPED_TRACE(kind.name);
    // Stored: 7 and 8; running after the restore: only 8.
    ConfigurationRecords stored, running;
    kind.add(stored, 7);
    kind.add(stored, 8);
    kind.add(running, 8);
    RestoreLeftovers leftovers;
    EXPECT_EQ(leftovers.Take(stored, running), 1u);

    // A save of the running configuration keeps 7 beside 8.
    StoredSections sections;
    kind.saved(sections);
    ConfigurationRecords save;
    kind.add(save, 8);
    leftovers.MergeInto(save, sections);
    EXPECT_EQ(kind.count(save), 2u);

    // A save that does not write the section adds nothing to it.
    ConfigurationRecords other;
    leftovers.MergeInto(other, StoredSections{});
    EXPECT_EQ(kind.count(other), 0u);

    // Once 7 runs again it is what runs that is stored, and the leftover goes.
    ConfigurationRecords both;
    kind.add(both, 7);
    kind.add(both, 8);
    leftovers.MergeInto(both, sections);
    EXPECT_EQ(kind.count(both), 2u);
    EXPECT_EQ(leftovers.size(), 0u);
  }
}

// The warning names each kept entry by kind and key; the SIP accounts, whose
// restore waits for the SIP stack, are judged apart once it tried them, and
// so are the labels of their channels, which come with them.
TEST(RestoreLeftovers, KeptEntriesAreNamedAndTheSipAccountsJudgedApart) {
  ConfigurationRecords stored, running;
  stored.tones.emplace_back().session_id = 3;
  stored.sip_accounts.emplace_back().session_id = 5;
  stored.sip_accounts.emplace_back().session_id = 7;
  auto& sip_label = stored.labels.emplace_back();
  sip_label.entity_type = 13;
  sip_label.session_id = 7;
  sip_label.label = "Desk";
  auto& sip_route = stored.device_routes.emplace_back();
  sip_route.entity_type = 13;
  sip_route.session_id = 7;
  sip_route.device_id = 3;
  RestoreLeftovers leftovers;
  // The start-up check runs while no account has come yet.
  EXPECT_EQ(leftovers.Take(stored, running), 5u);
  EXPECT_EQ(leftovers.Names(false), std::vector<std::string>{"tone 3"});
  EXPECT_EQ(leftovers.Names(true), (std::vector<std::string>{"tone 3", "output device route 3/0/13/7/0",
                                                             "channel label 13/7/0", "SIP account 5", "SIP account 7"}));
  // A save while they wait keeps them stored.
  StoredSections sections;
  sections.sip_accounts = true;
  ConfigurationRecords save;
  leftovers.MergeInto(save, sections);
  EXPECT_EQ(save.sip_accounts.size(), 2u);
  // Account 5 came back once SIP was up; 7 did not.
  std::vector<SipAccountConfig> up(1);
  up[0].session_id = 5;
  EXPECT_EQ(leftovers.TakeSipAccounts(stored.sip_accounts, up), std::vector<std::string>{"SIP account 7"});
  const ConfigurationRecords on_sip = leftovers.OnSipChannels();
  EXPECT_EQ(on_sip.labels.size(), 1u);
  EXPECT_EQ(on_sip.device_routes.size(), 1u);
  EXPECT_EQ(leftovers.TakeOnSipChannels(stored, running),
            (std::vector<std::string>{"output device route 3/0/13/7/0", "channel label 13/7/0"}));
  EXPECT_EQ(leftovers.Names(true), (std::vector<std::string>{"tone 3", "output device route 3/0/13/7/0",
                                                             "channel label 13/7/0", "SIP account 7"}));
  EXPECT_EQ(leftovers.size(), 4u);
  // Once the route runs (its account came back), it is no longer kept.
  ConfigurationRecords routed;
  routed.device_routes.push_back(sip_route);
  EXPECT_EQ(leftovers.TakeOnSipChannels(stored, routed), std::vector<std::string>{"channel label 13/7/0"});
  EXPECT_EQ(leftovers.size(), 3u);
}

// Accounts that come back with the routes from their channels leave nothing
// kept: the condition naming what did not come back is never raised for
// them, not even between judging the accounts and the entries on their channels.
TEST(RestoreLeftovers, AccountsThatComeBackWithTheirRoutesNeverRaiseTheCondition) {
  auto& events = SystemEventManager::Instance();
  events.ResetForTesting();
  ConfigurationRecords stored;
  stored.sip_accounts.emplace_back().session_id = 7;
  auto& sip_route = stored.device_routes.emplace_back();
  sip_route.entity_type = 13;
  sip_route.session_id = 7;
  sip_route.device_id = 3;
  auto& sip_recording = stored.recording_channels.emplace_back();
  sip_recording.entity_type = 13;
  sip_recording.session_id = 7;
  sip_recording.recording_id = 77;
  RestoreLeftovers leftovers;
  EXPECT_EQ(leftovers.Take(stored, {}, /*sip_accounts_judged=*/false), 3u) << "no account has come yet";
  EXPECT_TRUE(leftovers.TakeSipAccounts(stored.sip_accounts, stored.sip_accounts).empty());
  EXPECT_TRUE(leftovers.TakeOnSipChannels(stored, stored).empty());
  EXPECT_EQ(leftovers.size(), 0u);
  EXPECT_FALSE(events.IsActive(RestoreLeftovers::kConditionId));
  for (const auto& event : events.Recent(SystemEventManager::Severity::kUnspecified, 0))
    EXPECT_NE(event.condition_id, RestoreLeftovers::kConditionId) << event.title << ": " << event.detail;
  // One that did not come back is named once both are judged.
  ConfigurationRecords none;
  EXPECT_EQ(leftovers.TakeSipAccounts(stored.sip_accounts, {}), std::vector<std::string>{"SIP account 7"});
  EXPECT_FALSE(events.IsActive(RestoreLeftovers::kConditionId));
  leftovers.TakeOnSipChannels(stored, none);
  EXPECT_TRUE(events.IsActive(RestoreLeftovers::kConditionId));
  events.ResetForTesting();
}

}  // namespace
