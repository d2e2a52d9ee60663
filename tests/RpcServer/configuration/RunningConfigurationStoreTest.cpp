// The mesh shares are saved with the running configuration: what it marks
// shared, for the kinds whose sections are saved; a stored share stays where
// its kind's section is kept and where its entity is a leftover of the restore.

#include "RpcServer/configuration/RunningConfigurationStore.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "RpcServer/configuration/RestoreLeftovers.h"
#include "common/EntityKey.h"
#include "config/ConfigurationManager.h"
#include "config/SystemConfig.h"
#include "support/TempFolder.h"
#include "system.pb.h"
#include "system/OrvexCoreUtilities.h"

namespace {

using Shares = std::set<std::pair<std::int32_t, std::uint32_t>>;

Shares Stored(const ConfigurationManager& manager) {
  Shares shares;
  for (const auto& share : manager.GetMeshShares()) shares.emplace(share.entity_type(), share.session_id());
  return shares;
}

class RunningConfigurationStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { OrvexCoreUtilities::setStorageFolderOverride(data_.path().string()); }
  void TearDown() override { OrvexCoreUtilities::setStorageFolderOverride(""); }

  orvex::testing::TempFolder data_;
};

TEST_F(RunningConfigurationStoreTest, SharesAreSavedWithTheirSections) {
  // Running: tone 1 shared, tone 2 not, inbound 3 shared, party line 4 shared.
  audio_worker::GetFullConfigurationResponse running;
  auto* shared_tone = running.add_tone_channels();
  shared_tone->set_session_id(1);
  shared_tone->set_intramesh_global(true);
  running.add_tone_channels()->set_session_id(2);
  auto* inbound = running.add_inbound_streams();
  inbound->set_session_id(3);
  inbound->set_intramesh_global(true);
  auto* line = running.add_party_lines();
  line->set_party_line_id(4);
  line->set_intramesh_global(true);

  StoredSections all;
  all.tones = all.inbound_streams = all.devices = all.audio_files = all.party_lines = true;
  StoredSections no_lines = all;
  no_lines.party_lines = false;
  struct Case {
    const char* name;
    StoredSections sections;
    Shares stored_before;
    Shares expected;
  };
  const Case cases[] = {
      {"every section saved", all, {}, {{kEntityTypeToneChannel, 1}, {kEntityTypeInboundChannel, 3}, {kEntityTypePartyLine, 4}}},
      {"a share that no longer runs goes", all, {{kEntityTypeToneChannel, 2}, {kEntityTypeInputDevice, 9}},
       {{kEntityTypeToneChannel, 1}, {kEntityTypeInboundChannel, 3}, {kEntityTypePartyLine, 4}}},
      {"a kept section keeps its stored shares", no_lines, {{kEntityTypePartyLine, 8}},
       {{kEntityTypeToneChannel, 1}, {kEntityTypeInboundChannel, 3}, {kEntityTypePartyLine, 8}}},
      {"nothing saved keeps everything", StoredSections{}, {{kEntityTypeToneChannel, 2}}, {{kEntityTypeToneChannel, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigurationManager manager(*orvex::SystemConfig::inMemory(orvex::SystemConfigData{}));
    std::vector<MeshShareConfig> before;
    for (const auto& [type, id] : c.stored_before) before.emplace_back(type, id);
    manager.SaveMeshShares(before);
    RunningConfigurationStore::Replace(manager, running, c.sections);
    EXPECT_EQ(Stored(manager), c.expected);
  }
}

TEST_F(RunningConfigurationStoreTest, ALeftoverKeepsItsShare) {
  // Stored: inbound 5 and 6, both shared; after the restore only 6 runs.
  ConfigurationManager manager(*orvex::SystemConfig::inMemory(orvex::SystemConfigData{}));
  ConfigurationRecords stored;
  stored.inbound_streams.resize(2);
  stored.inbound_streams[0].session_id = 5;
  stored.inbound_streams[1].session_id = 6;
  manager.SaveInboundAudioStreams(stored.inbound_streams);
  manager.SaveMeshShares({{kEntityTypeInboundChannel, 5}, {kEntityTypeInboundChannel, 6}});
  audio_worker::GetFullConfigurationResponse running;
  auto* inbound = running.add_inbound_streams();
  inbound->set_session_id(6);
  inbound->set_intramesh_global(true);
  RestoreLeftovers leftovers;
  ASSERT_EQ(leftovers.Take(RunningConfigurationStore::StoredRecords(manager), RunningConfigurationStore::RecordsOf(running)),
            1u);
  StoredSections sections;
  sections.inbound_streams = true;
  RunningConfigurationStore::Replace(manager, running, sections, &leftovers);
  EXPECT_EQ(Stored(manager), (Shares{{kEntityTypeInboundChannel, 5}, {kEntityTypeInboundChannel, 6}}));
  // Unshared while it runs, the share goes.
  inbound->set_intramesh_global(false);
  RunningConfigurationStore::Replace(manager, running, sections, &leftovers);
  EXPECT_EQ(Stored(manager), (Shares{{kEntityTypeInboundChannel, 5}}));
}

// The configuration's version is stored as the API gives it, through the
// document written and read again: the document used to keep its low 32
// bits, so a version made of a time in milliseconds came back as another
// number.
TEST_F(RunningConfigurationStoreTest, TheVersionIsStoredWhole) {
  for (const std::int64_t version : {std::int64_t{4294967297}, std::int64_t{1798749270484},
                                     std::numeric_limits<std::int64_t>::max(), std::int64_t{-1}, std::int64_t{0}}) {
    SCOPED_TRACE(version);
    audio_worker::GetFullConfigurationResponse running;
    running.set_configuration_name("show");
    running.set_configuration_version(version);
    {
      ConfigurationManager manager(*orvex::SystemConfig::inMemory(orvex::SystemConfigData{}));
      RunningConfigurationStore::Replace(manager, running, StoredSections{});
      EXPECT_EQ(manager.GetNameAndVersion().first, "show");
      EXPECT_EQ(manager.GetNameAndVersion().second, version);
      ASSERT_TRUE(manager.WriteConfiguration());
    }
    const ConfigurationManager read(*orvex::SystemConfig::inMemory(orvex::SystemConfigData{}));
    EXPECT_EQ(read.GetNameAndVersion().second, version);
  }
}

}  // namespace
