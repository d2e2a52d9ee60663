// The mesh shares are saved with the running configuration: what it marks
// shared, for the kinds whose sections are saved; a stored share stays where
// its kind's section is kept and where its entity is a leftover of the restore.

#include "RpcServer/configuration/RunningConfigurationStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "RpcServer/configuration/ConfigChangePublisher.h"
#include "RpcServer/configuration/RestoreLeftovers.h"
#include "common/EntityKey.h"
#include "config/ConfigurationManager.h"
#include "config/SystemConfig.h"
#include "support/TempFolder.h"
#include "partyline.pb.h"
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

// A save told which fields changed replaces only their sections; what it
// stores (the snapshot with its journal, read by a fresh start) must be what a
// save of every section writes, change after change.
std::string CanonicalStored(const std::filesystem::path& folder) {
  std::ifstream in(folder / ConfigurationManager::kFileName, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return nlohmann::json::parse(text, nullptr, false, false).dump();
}

TEST_F(RunningConfigurationStoreTest, ASaveOfTheChangedSectionsStoresWhatAWholeSaveStores) {
  orvex::testing::TempFolder whole_folder, replayed_folder;
  const auto in = [](const orvex::testing::TempFolder& folder) {
    OrvexCoreUtilities::setStorageFolderOverride(folder.path().string());
  };
  const auto settings = [] { return *orvex::SystemConfig::inMemory(orvex::SystemConfigData{}); };
  in(data_);
  ConfigurationManager incremental(settings());
  incremental.SetJournalFrom(0);  // every save after the first is a journal record
  in(whole_folder);
  ConfigurationManager whole(settings());

  std::mutex running_mutex;
  audio_worker::GetFullConfigurationResponse running;
  running.set_configuration_name("plant");
  const auto add_line = [&](std::uint32_t id) {
    auto* line = running.add_party_lines();
    line->set_party_line_id(id);
    line->set_party_line_name("Line " + std::to_string(id));
    line->add_categories("ring");
  };
  const auto join = [&](std::uint32_t line, std::uint32_t talker) {
    auto* member = running.add_party_line_members();
    member->set_party_line_id(line);
    member->mutable_talk_channel()->set_entity_type(audio_worker::ENTITYTYPE_INBOUND_CHANNEL);
    member->mutable_talk_channel()->set_session_id(talker);
  };
  for (std::uint32_t id = 1; id <= 40; ++id) {
    add_line(id);
    join(id, 100 + id);
    join(id, 200 + id);
  }
  running.add_tone_channels()->set_session_id(7);

  StoredSections sections;
  sections.tones = sections.inbound_streams = sections.outbound_streams = sections.devices = true;
  sections.channel_associations = sections.party_lines = sections.party_line_members = sections.panels = true;
  sections.audio_files = sections.channel_labels = sections.video_streams = true;

  // The thread of the publisher never refreshes by itself here: each
  // Subscribe refreshes, and saves when the configuration changed.
  ConfigChangePublisher publisher({std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1)});
  publisher.Start([&](audio_worker::GetFullConfigurationResponse* built) {
    std::lock_guard hold(running_mutex);
    *built = running;
  });
  int saves = 0;
  int partial = 0;
  publisher.StartSaving([&](const audio_worker::GetFullConfigurationResponse& configuration,
                            const ConfigChangePublisher::ChangedFields& changed) {
    ++saves;
    if (changed) ++partial;
    in(data_);
    RunningConfigurationStore::Replace(incremental, configuration, sections, nullptr, changed ? &*changed : nullptr);
    EXPECT_TRUE(incremental.WriteConfiguration());
    in(whole_folder);
    RunningConfigurationStore::Replace(whole, configuration, sections);
    EXPECT_TRUE(whole.WriteConfiguration());
  });
  publisher.Subscribe(1, [](const ConfigChangePublisher::Snapshot&) {});

  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"a line changed", [&] { running.mutable_party_lines(4)->set_party_line_name("Renamed"); }},
      {"a member joined", [&] { join(9, 999); }},
      {"a member left", [&] { running.mutable_party_line_members()->RemoveLast(); }},
      {"a line added", [&] { add_line(41); }},
      {"a line and its members removed",
       [&] {
         running.mutable_party_lines()->DeleteSubrange(0, 1);
         running.mutable_party_line_members()->DeleteSubrange(0, 2);
       }},
      {"a tone changed, lines kept", [&] { running.mutable_tone_channels(0)->set_frequency(1000); }},
      {"a label added", [&] {
         auto* labeled = running.add_audio_channels();
         labeled->mutable_audio_channel()->set_session_id(7);
         labeled->set_label("Tone");
       }},
      {"a line changed and a member joined",
       [&] {
         running.mutable_party_lines(0)->add_categories("fire");
         join(3, 998);
       }},
      {"the name changed", [&] { running.set_configuration_name("plant 2"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard hold(running_mutex);
      c.change();
    }
    const int saves_before = saves;
    publisher.Subscribe(1, [](const ConfigChangePublisher::Snapshot&) {});
    ASSERT_EQ(saves, saves_before + 1);
    // What a start reads from the incremental store (its snapshot and journal
    // replayed), written whole, against the document of the whole save.
    std::filesystem::remove_all(replayed_folder.path());
    std::filesystem::copy(data_.path(), replayed_folder.path(), std::filesystem::copy_options::recursive);
    in(replayed_folder);
    {
      ConfigurationManager replayed(settings());
      EXPECT_TRUE(replayed.FoldJournal());
    }
    EXPECT_EQ(CanonicalStored(replayed_folder.path()), CanonicalStored(whole_folder.path()));
  }
  // Every save but the first was told what changed.
  EXPECT_EQ(partial, saves - 1);
  publisher.StopSaving();
  publisher.Stop();
  in(data_);
}

}  // namespace
