// The stored configuration document: reading, the crash guard, documents kept
// aside instead of lost, atomic owner-only writes, clearing, and the entries
// a reader skips.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/ConfigurationManager.h"
#include "config/Gain.h"
#include "config/PartyLineConfig.h"
#include "config/ProtoJson.h"
#include "duplex_stream.pb.h"
#include "events/SystemEventManager.h"
#include "inbound_stream.pb.h"
#include "outbound_stream.pb.h"
#include "partyline.pb.h"
#include "packet_forwarding.pb.h"
#include "speech_to_text.pb.h"
#include "stream_routing.pb.h"
#include "support/CapturingLogSink.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "system/OrvexCoreUtilities.h"
#include "system/JournaledFile.h"
#include "system/StoredFile.h"
#include "video_device.pb.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ConfigurationManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { OrvexCoreUtilities::setStorageFolderOverride(data_.path().string()); }
  void TearDown() override { OrvexCoreUtilities::setStorageFolderOverride(""); }

  orvex::ArcRwLock<orvex::SystemConfig> Settings(bool persist = true) {
    orvex::SystemConfigData data;
    data.base.persist_configuration = persist;
    return *orvex::SystemConfig::inMemory(data);
  }
  std::string DocumentPath() const { return data_.file(ConfigurationManager::kFileName); }
  std::string MarkerPath() const { return data_.file(ConfigurationManager::kRestoreMarker); }
  // One flipped byte of the document at the first `inside` (a string of it),
  // the modification time unchanged; false when the document does not hold it.
  bool DamageDocument(const std::string& inside) const {
    std::string damaged = orvex::testing::ReadWholeFile(DocumentPath());
    const auto at = damaged.find(inside);
    if (at == std::string::npos) return false;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    const auto modified = fs::last_write_time(DocumentPath());
    orvex::testing::WriteWholeFile(DocumentPath(), damaged);
    fs::last_write_time(DocumentPath(), modified);
    return true;
  }
  // The files kept aside for the reason, with their content.
  std::vector<std::string> KeptAside(const std::string& reason) const {
    std::vector<std::string> found;
    const std::string prefix = std::string(ConfigurationManager::kFileName) + "." + reason + "-";
    for (const auto& entry : fs::directory_iterator(data_.path()))
      if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path().string());
    return found;
  }

  orvex::testing::TempFolder data_;
  orvex::testing::CapturingLogSink log_;
};

const std::string kStoredStreamDocument =
    R"({"inboundAudioStreams":[{"session_id":1,"sample_rate":48000}],"sipAccounts":[{"password":"sip-secret"}]})";

TEST_F(ConfigurationManagerTest, MissingEmptyAndWhiteSpaceFilesAreNoConfiguration) {
  {
    ConfigurationManager manager(Settings());
    EXPECT_FALSE(manager.HasConfiguration());
    EXPECT_TRUE(log_.any("not found, will create on first save"));
    // An empty document is written as "{}", owner-only.
    ASSERT_TRUE(manager.WriteConfiguration());
    EXPECT_EQ(orvex::testing::ReadWholeFile(DocumentPath()), "{}");
    EXPECT_EQ(orvex::testing::FileMode(DocumentPath()), 0600u);
  }
  // An empty file of an engine that kept no digests (or one this engine
  // cleared) is no configuration.
  fs::remove(StoredFile::checksumPath(DocumentPath()));
  for (const std::string content : {"", " \n\t "}) {
    orvex::testing::WriteWholeFile(DocumentPath(), content);
    ConfigurationManager manager(Settings());
    EXPECT_FALSE(manager.HasConfiguration());
    EXPECT_TRUE(log_.has(orvex::log::LogSeverity::kWarning, "is empty, treating as no config"));
  }
  EXPECT_TRUE(KeptAside("refused").empty());
}

TEST_F(ConfigurationManagerTest, LeftoverMarkerKeepsTheDocumentAsideAndStartsEmpty) {
  orvex::testing::WriteWholeFile(DocumentPath(), kStoredStreamDocument);
  orvex::testing::WriteWholeFile(MarkerPath(), "");
  ConfigurationManager manager(Settings());
  EXPECT_FALSE(manager.HasConfiguration());
  EXPECT_FALSE(fs::exists(MarkerPath()));
  EXPECT_FALSE(fs::exists(DocumentPath()));
  const auto kept = KeptAside("restore-crashed");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(orvex::testing::ReadWholeFile(kept[0]), kStoredStreamDocument);
  EXPECT_EQ(orvex::testing::FileMode(kept[0]), 0600u);
  EXPECT_TRUE(log_.has(orvex::log::LogSeverity::kWarning, "(previous load may have crashed)"));
  EXPECT_TRUE(log_.any("is kept as " + kept[0]));
  EXPECT_FALSE(log_.any("sip-secret"));
  // The restore protocol: the marker only lives between its two calls.
  EXPECT_TRUE(manager.CreateRestoreStartedMarker());
  EXPECT_TRUE(fs::exists(MarkerPath()));
  EXPECT_TRUE(manager.DeleteRestoreStartedMarker());
  EXPECT_FALSE(manager.DeleteRestoreStartedMarker());
}

// The restore reads the document that construction read: unchanged files and
// an unchanged document are kept as read, and any change of either is read again.
TEST_F(ConfigurationManagerTest, ASecondReadParsesAgainOnlyWhatChanged) {
  const std::string two_streams =
      R"({"inboundAudioStreams":[{"session_id":1,"sample_rate":48000},{"session_id":2,"sample_rate":48000}]})";
  struct Case {
    const char* what;
    std::function<void(ConfigurationManager&)> change;
    bool kept;
    std::size_t streams;  // after the second read
  };
  const Case cases[] = {
      {"nothing", [](ConfigurationManager&) {}, true, 1},
      {"another writer", [&](ConfigurationManager&) { orvex::testing::WriteWholeFile(DocumentPath(), two_streams); },
       false, 2},
      {"the document in memory",
       [](ConfigurationManager& manager) { manager.SaveInboundAudioStreams({}); }, false, 1},
      {"a marker left", [&](ConfigurationManager&) { orvex::testing::WriteWholeFile(MarkerPath(), ""); }, false, 0},
  };
  for (const Case& c : cases) {
    fs::remove_all(data_.path());
    fs::create_directories(data_.path());
    orvex::testing::WriteWholeFile(DocumentPath(), kStoredStreamDocument);
    ConfigurationManager manager(Settings());
    ASSERT_EQ(manager.GetInboundAudioStreams().size(), 1u) << c.what;
    const std::size_t kept_before = log_.matching("unchanged since it was read").size();
    c.change(manager);
    EXPECT_TRUE(manager.ReadConfiguration()) << c.what;
    EXPECT_EQ(log_.matching("unchanged since it was read").size(), kept_before + (c.kept ? 1 : 0)) << c.what;
    EXPECT_EQ(manager.GetInboundAudioStreams().size(), c.streams) << c.what;
    // A read of what the last read found is kept only while nothing changed.
    if (!c.kept && c.streams > 0) {
      EXPECT_TRUE(manager.ReadConfiguration()) << c.what;
      EXPECT_EQ(log_.matching("unchanged since it was read").size(), kept_before + 1) << c.what;
      EXPECT_EQ(manager.GetInboundAudioStreams().size(), c.streams) << c.what;
    }
  }
}

// A file edited by hand since the engine wrote it: its first read records the
// edit in the checksum sidecar, and that write of the read's own does not
// make the next read (the restore's) parse the same file again.
TEST_F(ConfigurationManagerTest, AHandEditTheFirstReadRecordedIsNotParsedAgain) {
  {
    ConfigurationManager writer(Settings());
    writer.SetName("written");
    ASSERT_TRUE(writer.WriteConfiguration());
  }
  orvex::testing::WriteWholeFile(DocumentPath(), kStoredStreamDocument);
  ConfigurationManager manager(Settings());
  ASSERT_TRUE(log_.any("was changed since the engine wrote it; it is taken as edited"));
  ASSERT_EQ(manager.GetInboundAudioStreams().size(), 1u);
  const std::size_t kept_before = log_.matching("unchanged since it was read").size();
  EXPECT_TRUE(manager.ReadConfiguration());
  EXPECT_EQ(log_.matching("unchanged since it was read").size(), kept_before + 1);
  EXPECT_EQ(manager.GetInboundAudioStreams().size(), 1u);
  // A later edit is read.
  orvex::testing::WriteWholeFile(DocumentPath(), R"({"inboundAudioStreams":[]})");
  EXPECT_TRUE(manager.ReadConfiguration());
  EXPECT_EQ(log_.matching("unchanged since it was read").size(), kept_before + 1);
  EXPECT_TRUE(manager.GetInboundAudioStreams().empty());
}

// The members of a plant's lines are read once per state of the document:
// the read's check, the restore and its leftovers share one reading.
TEST_F(ConfigurationManagerTest, PartyLineMembersAreReadOncePerStateOfTheDocument) {
  orvex::testing::WriteWholeFile(
      DocumentPath(), R"({"partyLineMembers":[{"party_line_id":1,"talk_channel":{"session_id":7}},)"
                      R"({"party_line_id":"one"}]})");
  const auto warnings = [&] { return log_.matching("a saved party line member could not be read").size(); };
  ConfigurationManager manager(Settings());
  EXPECT_EQ(warnings(), 1u);
  for (int i = 0; i < 2; ++i) {
    const auto members = manager.GetPartyLineMembers();
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].talk_channel().session_id(), 7u);
  }
  EXPECT_EQ(warnings(), 1u);

  // A change of the document in memory is what the next reading gives.
  auto members = manager.GetPartyLineMembers();
  members.push_back(members[0]);
  members.back().set_party_line_id(2);
  manager.SavePartyLineMembers(members);
  ASSERT_EQ(manager.GetPartyLineMembers().size(), 2u);
  EXPECT_EQ(manager.GetPartyLineMembers()[1].party_line_id(), 2u);

  // A read of a changed file reads its members again.
  fs::remove(StoredFile::checksumPath(DocumentPath()));
  orvex::testing::WriteWholeFile(DocumentPath(), R"({"partyLineMembers":[{"party_line_id":"two"}]})");
  EXPECT_TRUE(manager.ReadConfiguration());
  EXPECT_TRUE(manager.GetPartyLineMembers().empty());
  EXPECT_EQ(warnings(), 2u);
}

// A save of the members keeps the JSON of those stored already; whatever the
// change (a join at the end or in the middle, a leave, a changed level, the
// same member twice, a new order, none left), the written section is the
// members in their order, each as its own conversion gives it. A document
// read again (a file changed meanwhile) is converted whole.
TEST_F(ConfigurationManagerTest, SavedMembersKeepTheirJsonAndAreWrittenAsEachConverts) {
  const auto member = [](std::uint32_t line, std::uint32_t session, float level = 0) {
    audio_worker::JoinPartyLineRequest request;
    request.set_party_line_id(line);
    request.mutable_talk_channel()->set_session_id(session);
    if (level != 0) request.set_listen_db_level(level);
    return request;
  };
  using Members = std::vector<audio_worker::JoinPartyLineRequest>;
  const struct {
    const char* change;
    Members members;
  } cases[] = {
      {"the first members", {member(1, 1), member(1, 2), member(2, 3)}},
      {"a join at the end", {member(1, 1), member(1, 2), member(2, 3), member(3, 4)}},
      {"a join in the middle", {member(1, 1), member(5, 9), member(1, 2), member(2, 3), member(3, 4)}},
      {"a leave", {member(1, 1), member(5, 9), member(2, 3), member(3, 4)}},
      {"a changed level", {member(1, 1), member(5, 9, -6), member(2, 3), member(3, 4)}},
      {"the same member twice", {member(1, 1), member(1, 1), member(5, 9, -6), member(2, 3)}},
      {"a new order", {member(2, 3), member(1, 1), member(5, 9, -6), member(1, 1)}},
      {"none left", {}},
      {"members again", {member(7, 7), member(8, 8)}},
  };
  ConfigurationManager manager(Settings());
  const auto stored = [&] {
    EXPECT_TRUE(manager.WriteConfiguration());
    return json::parse(orvex::testing::ReadWholeFile(DocumentPath())).value("partyLineMembers", json::array());
  };
  const auto converted = [](const Members& members) {
    json list = json::array();
    for (const auto& m : members) list.push_back(orvex::stt::ProtoToJson(m));
    return list;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    manager.SavePartyLineMembers(c.members);
    EXPECT_EQ(stored(), converted(c.members));
    EXPECT_EQ(manager.GetPartyLineMembers().size(), c.members.size());
  }

  // The file is changed beside the engine to other members, as many: the
  // next save of the members saved before writes them, not what was read.
  const Members before = cases[std::size(cases) - 1].members;
  fs::remove(StoredFile::checksumPath(DocumentPath()));
  orvex::testing::WriteWholeFile(DocumentPath(), R"({"partyLineMembers":[{"party_line_id":40},{"party_line_id":41}]})");
  ASSERT_TRUE(manager.ReadConfiguration());
  ASSERT_EQ(manager.GetPartyLineMembers().size(), 2u);
  ASSERT_EQ(manager.GetPartyLineMembers()[0].party_line_id(), 40u);
  manager.SavePartyLineMembers(before);
  EXPECT_EQ(stored(), converted(before));
}

// The party lines are kept as the members are: a stored line keeps its JSON
// while its record is the same, a save of lines as stored changes nothing, and
// the journal holds the lines that changed, not the section.
TEST_F(ConfigurationManagerTest, SavedPartyLinesKeepTheirJsonAndAreJournalledAsTheLinesThatChanged) {
  const auto line = [](std::uint32_t id, std::string name, std::vector<std::string> categories = {}) {
    PartyLineConfig record(id, std::move(name), "", std::move(categories));
    return record;
  };
  using Lines = std::vector<PartyLineConfig>;
  Lines many;
  for (std::uint32_t id = 1; id <= 300; ++id) many.push_back(line(id, "Line " + std::to_string(id)));
  PartyLineConfig transcribed = line(40, "Line 40");
  audio_worker::PartyLineTranscription settings;
  settings.set_enabled(true);
  transcribed.set_transcription(settings);
  PartyLineConfig meshed = line(41, "Line 41");
  meshed.mesh_line_uuid = "7d3c";
  // Each change is made to the lines the one before left.
  const struct {
    const char* change;
    std::function<void(Lines&)> make;
    std::size_t most;  // the most bytes its journal record takes
  } cases[] = {
      {"the same lines", [](Lines&) {}, 0},
      {"a name changed", [&](Lines& l) { l[99] = line(100, "Renamed"); }, 250},
      {"a category added", [&](Lines& l) { l[10] = line(11, "Line 11", {"fire"}); }, 250},
      {"a transcription", [&](Lines& l) { l[39] = transcribed; }, 500},
      {"a mesh identity", [&](Lines& l) { l[40] = meshed; }, 300},
      {"a line added", [&](Lines& l) { l.insert(l.begin() + 150, line(900, "New")); }, 250},
      {"a line removed", [](Lines& l) { l.erase(l.begin() + 20); }, 250},
      {"none left", [](Lines& l) { l.clear(); }, 250},
      {"lines again", [&](Lines& l) { l = {line(7, "Seven")}; }, 250},
  };
  const std::string journal_path = DocumentPath() + ConfigurationManager::kJournalSuffix;
  const auto converted = [](const Lines& lines) {
    json list = json::array();
    for (const auto& l : lines) list.push_back(l.get_json_object());
    return list;
  };
  ConfigurationManager manager(Settings());
  manager.SetJournalFrom(1);
  manager.SavePartyLineConfigs(many);
  ASSERT_TRUE(manager.WriteConfiguration());
  Lines lines = many;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    c.make(lines);
    const auto before = fs::exists(journal_path) ? fs::file_size(journal_path) : 0;
    manager.SavePartyLineConfigs(lines);
    ASSERT_TRUE(manager.WriteConfiguration());
    const auto after = fs::exists(journal_path) ? fs::file_size(journal_path) : 0;
    if (after >= before) EXPECT_LE(after - before, c.most);
    // A start reads the snapshot and the journal: the lines as converted.
    ConfigurationManager reader(Settings());
    json read = json::array();
    for (const auto& l : reader.GetPartyLines()) read.push_back(l.get_json_object());
    EXPECT_EQ(read, converted(lines));
    EXPECT_FALSE(SystemEventManager::Instance().IsActive(ConfigurationManager::kJournalCondition));
  }

  // A stored line in another shape than its record writes is converted at the
  // next save, though its record is the same.
  EXPECT_TRUE(manager.FoldJournal());
  fs::remove(StoredFile::checksumPath(DocumentPath()));
  orvex::testing::WriteWholeFile(
      DocumentPath(), R"({"partyLines":[{"party_line_id":7,"party_line_name":"Seven","page":"","categories":[],"old":1}]})");
  ASSERT_TRUE(manager.ReadConfiguration());
  manager.SavePartyLineConfigs({line(7, "Seven")});
  ASSERT_TRUE(manager.WriteConfiguration());
  EXPECT_TRUE(manager.FoldJournal());
  EXPECT_EQ(json::parse(orvex::testing::ReadWholeFile(DocumentPath())).value("partyLines", json::array()),
            converted({line(7, "Seven")}));
}

TEST_F(ConfigurationManagerTest, UnparsableDocumentIsKeptAsideBeforeAnythingIsSavedOverIt) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"syntax error", R"({"inboundAudioStreams": [}, ])"},
      {"truncated", kStoredStreamDocument.substr(0, kStoredStreamDocument.size() / 2)},
      {"not an object", R"([1, 2, 3])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& old : KeptAside("refused")) fs::remove(old);
    StoredFile::remove(DocumentPath());
    orvex::testing::WriteWholeFile(DocumentPath(), c.content);
    ConfigurationManager manager(Settings());
    EXPECT_FALSE(manager.HasConfiguration());
    const auto kept = KeptAside("refused");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(orvex::testing::ReadWholeFile(kept[0]), c.content);
    // The first save writes the running configuration; the broken document stays kept.
    manager.SetName("after");
    ASSERT_TRUE(manager.WriteConfiguration());
    EXPECT_EQ(orvex::testing::ReadWholeFile(DocumentPath()), R"({"name":"after"})");
    EXPECT_EQ(orvex::testing::ReadWholeFile(kept[0]), c.content);
  }
  EXPECT_TRUE(log_.has(orvex::log::LogSeverity::kError, "is not JSON (at byte "));
  EXPECT_TRUE(log_.has(orvex::log::LogSeverity::kError, "is damaged and has no good generation"));
}

// The second save keeps, beside the first file once it is the previous
// generation, the journal of the change between them: with it the damaged
// document comes back whole, without it as the first save left it; the
// condition says which.
TEST_F(ConfigurationManagerTest, ADamagedDocumentIsReplacedByItsLastGoodGenerationAndSaysSo) {
  const std::string previous_journal = DocumentPath() + ConfigurationManager::kJournalSuffix + ".prev";
  struct Case {
    const char* name;
    bool keep_journal;
    const char* restored;
    std::string said;
  };
  const Case cases[] = {
      {"the journal between them kept", true, R"({"name":"second"})",
       " and the 1 change(s) saved after it, taken from " + previous_journal},
      {"no journal between them", false, R"({"name":"first"})", " (changes saved after that one are not in it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_.path());
    fs::create_directories(data_.path());
    {
      ConfigurationManager manager(Settings());
      manager.SetName("first");
      ASSERT_TRUE(manager.WriteConfiguration());
      manager.SetName("second");
      ASSERT_TRUE(manager.WriteConfiguration());
    }
    ASSERT_TRUE(fs::exists(previous_journal));
    if (!c.keep_journal) fs::remove(previous_journal);
    const std::string second = orvex::testing::ReadWholeFile(DocumentPath());
    ASSERT_EQ(second, R"({"name":"second"})");
    // One flipped byte inside a string, as a fault of the disk leaves it (the
    // modification time unchanged): the document still parses.
    std::string damaged = second;
    damaged[10] = static_cast<char>(damaged[10] ^ 0x01);
    const auto modified = fs::last_write_time(DocumentPath());
    orvex::testing::WriteWholeFile(DocumentPath(), damaged);
    fs::last_write_time(DocumentPath(), modified);

    ConfigurationManager manager(Settings());
    ASSERT_TRUE(manager.HasConfiguration());
    EXPECT_EQ(manager.GetNameAndVersion().first, nlohmann::json::parse(c.restored)["name"]);
    // The document rebuilt over the generation put back is written soon after.
    EXPECT_TRUE(orvex::testing::WaitUntil(
        [&] { return orvex::testing::ReadWholeFile(DocumentPath()) == c.restored; }, std::chrono::seconds(20)))
        << orvex::testing::ReadWholeFile(DocumentPath());
    const auto kept = KeptAside("damaged");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(orvex::testing::ReadWholeFile(kept[0]), damaged);
    const auto active = SystemEventManager::Instance().Active(SystemEventManager::Severity::kUnspecified);
    const auto condition = std::find_if(active.begin(), active.end(), [](const auto& c) {
      return c.condition_id == ConfigurationManager::kSetAsideCondition;
    });
    ASSERT_NE(condition, active.end());
    EXPECT_EQ(condition->severity, SystemEventManager::Severity::kWarning);
    EXPECT_NE(condition->detail.find(kept[0]), std::string::npos) << condition->detail;
    EXPECT_NE(condition->detail.find(StoredFile::previousPath(DocumentPath()) + c.said), std::string::npos)
        << condition->detail;
    SystemEventManager::Instance().Clear(ConfigurationManager::kSetAsideCondition);
  }
}

TEST_F(ConfigurationManagerTest, WrongTypedEntriesAreSkippedWithTheirPositionAndTheDocumentIsCopiedAside) {
  const std::string document =
      R"({"inboundAudioStreams":[{"session_id":1},{"session_id":"two"},{"session_id":3,"labels":{"a":1}}],)"
      R"("outboundAudioStreams":{"session_id":9},)"
      R"("packetForwarders":[{"session_id":4,"destination_ports":"5004"},{"session_id":5}],)"
      R"("streamRoutingMappings":[{"gain":25},{"gain":"loud"},{"gain":-90},{}],)"
      R"("channelLabels":{"label":"x"},"transcribers":[{"session_id":"x"},{"session_id":12}]})";
  orvex::testing::WriteWholeFile(DocumentPath(), document);
  ConfigurationManager manager(Settings());
  ASSERT_TRUE(manager.HasConfiguration());

  const auto inbound = manager.GetInboundAudioStreams();
  ASSERT_EQ(inbound.size(), 1u);
  EXPECT_EQ(inbound[0].session_id, 1u);
  EXPECT_TRUE(log_.any(R"(skipping entry 1 of "inboundAudioStreams": "session_id" must be number, but is string)"));
  EXPECT_TRUE(log_.any(R"(skipping entry 2 of "inboundAudioStreams": "labels" must be array, but is object)"));
  EXPECT_TRUE(manager.GetOutboundAudioStreams().empty());
  EXPECT_TRUE(log_.has(orvex::log::LogSeverity::kError, R"(the section "outboundAudioStreams" is object, not a list)"));
  const auto forwarders = manager.GetPacketForwardingStreams();
  ASSERT_EQ(forwarders.size(), 1u);
  EXPECT_EQ(forwarders[0].session_id, 5u);
  // Sections read only as arrays read anything else as empty, without a problem.
  EXPECT_TRUE(manager.GetChannelLabels().empty());
  ASSERT_EQ(manager.GetTranscribers().size(), 1u);
  EXPECT_TRUE(log_.any("ConfigManager: a saved transcriber could not be read: "));

  // Gains are limited with a warning that names the field.
  const auto mappings = manager.GetStreamRoutingMappings();
  ASSERT_EQ(mappings.size(), 4u);
  EXPECT_EQ(mappings[0].gain, 18.f);
  EXPECT_EQ(mappings[1].gain, 0.f);
  EXPECT_EQ(mappings[2].gain, -72.f);
  EXPECT_EQ(mappings[3].gain, 0.f);
  EXPECT_TRUE(log_.any("gain 25 dB is outside -72 to +18 dB, set to 18 dB"));
  EXPECT_TRUE(log_.any("gain is not a number, set to 0 dB"));

  // The whole document is kept once, even when it is read again.
  const auto kept = KeptAside("unreadable-entries");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(orvex::testing::ReadWholeFile(kept[0]), document);
  EXPECT_TRUE(manager.ReadConfiguration());
  EXPECT_EQ(KeptAside("unreadable-entries").size(), 1u);
  EXPECT_EQ(orvex::testing::ReadWholeFile(DocumentPath()), document);
}

// The stored name and version are read as SetName and SetVersion write them:
// the whole 64-bit range of the version comes back; a version past it, a
// fraction or a text is no version (0) and a name that is not text no name,
// each told, and the document is kept aside whole.
TEST_F(ConfigurationManagerTest, TheStoredNameAndVersionAreReadOnlyInTheirOwnRange) {
  struct Case {
    const char* name;
    const char* version;
    std::string read_name;
    std::int64_t read_version;
    bool told;
  };
  for (const Case& c : {Case{R"("Studio")", "9223372036854775807", "Studio", INT64_MAX, false},
                        Case{R"("Studio")", "-9223372036854775808", "Studio", INT64_MIN, false},
                        Case{R"("Studio")", "9223372036854775808", "Studio", 0, true},
                        Case{R"("Studio")", "18446744073709551615", "Studio", 0, true},
                        Case{R"("Studio")", "1.5", "Studio", 0, true},
                        Case{R"("Studio")", R"("12")", "Studio", 0, true},
                        Case{"12", "3", "", 3, true}}) {
    SCOPED_TRACE(std::string(c.name) + " " + c.version);
    const std::size_t told_before = log_.matching("ConfigManager: the saved configuration").size();
    const std::string document = std::string(R"({"name":)") + c.name + R"(,"version":)" + c.version + "}";
    orvex::testing::WriteWholeFile(DocumentPath(), document);
    ConfigurationManager manager(Settings());
    EXPECT_EQ(manager.GetNameAndVersion().first, c.read_name);
    EXPECT_EQ(manager.GetNameAndVersion().second, c.read_version);
    EXPECT_EQ(log_.matching("ConfigManager: the saved configuration").size() > told_before, c.told);
    EXPECT_EQ(!KeptAside("unreadable-entries").empty(), c.told);
    for (const auto& kept : KeptAside("unreadable-entries")) std::filesystem::remove(kept);
  }
}

// The stored mark of a replacement that failed part-way is read as it is
// written, true or false; any other value is no mark, told, and the document
// is kept aside whole. A document without the mark gets none when it is
// cleared, and one that has it keeps the key.
TEST_F(ConfigurationManagerTest, TheStoredMarkOfAFailedReplacementIsReadOnlyAsABoolean) {
  struct Case {
    const char* mark;
    bool read;
    bool told;
  };
  for (const Case& c : {Case{"true", true, false}, Case{"false", false, false}, Case{"1", false, true},
                        Case{R"("true")", false, true}, Case{"null", false, true}}) {
    SCOPED_TRACE(c.mark);
    const std::size_t told_before = log_.matching("ConfigManager: the saved mark of a failed replacement").size();
    orvex::testing::WriteWholeFile(DocumentPath(), std::string(R"({"name":"Studio","partialReplacement":)") + c.mark + "}");
    ConfigurationManager manager(Settings());
    EXPECT_EQ(manager.PartialReplacement(), c.read);
    EXPECT_EQ(log_.matching("ConfigManager: the saved mark of a failed replacement").size() > told_before, c.told);
    EXPECT_EQ(!KeptAside("unreadable-entries").empty(), c.told);
    for (const auto& kept : KeptAside("unreadable-entries")) std::filesystem::remove(kept);
    manager.SetPartialReplacement(!c.read);
    EXPECT_EQ(manager.PartialReplacement(), !c.read);
  }
  orvex::testing::WriteWholeFile(DocumentPath(), R"({"name":"Studio"})");
  ConfigurationManager unmarked(Settings());
  const std::uint64_t edits = unmarked.Edits();
  unmarked.SetPartialReplacement(false);
  EXPECT_EQ(unmarked.Edits(), edits);
  EXPECT_FALSE(unmarked.PartialReplacement());
}

// A stored entry holding a negative number the API refuses (a device number,
// a panel id) is left out with the API's words in a WARNING (an ERROR for a
// rule, which is not restored), the entries beside it are read and the
// document is kept aside whole. A negative number the API takes (a recording
// limit, which is no limit; a stream version, the outbound one stored as its
// 32 bits) is read as stored, nothing left out or kept aside.
TEST_F(ConfigurationManagerTest, AStoredNegativeTheApiRefusesLeavesOutItsEntryWithTheApisWordsOneItTakesIsRead) {
  struct Case {
    const char* section;
    const char* entries;  // a good entry, then one with the negative value
    std::function<std::size_t(const ConfigurationManager&)> read;
    const char* reason;
  };
  const Case cases[] = {
      {"inputAudioDevices", R"([{"session_id":1,"device_id":3},{"session_id":2,"device_id":-7}])",
       [](const auto& m) { return m.GetInputAudioDevices().size(); }, "device_id -7 is below 0"},
      {"outputAudioDevices", R"([{"device_id":3},{"device_id":-7}])",
       [](const auto& m) { return m.GetOutputAudioDevices().size(); }, "device_id -7 is below 0"},
      {"remoteChannelsToOutputDevices", R"([{"device_id":3},{"device_id":-7}])",
       [](const auto& m) { return m.GetRemoteChannelToOutputDevices().size(); }, "device_id -7 is below 0"},
      {"panels",
       R"([{"panel_id":3,"listen_channel_count":1,"listen_sample_rate":48000,"listen_packet_time":3,"listen_codec":2,)"
       R"("listen_port":5004},{"panel_id":-7}])",
       [](const auto& m) { return m.GetPanelConfigurations().size(); }, "panel_id -7 is below 0"},
      {"automationRules",
       R"([{"rule_id":1,"condition":[{"type":5,"panel_key":{"panel_id":3,"key_position":1}}]},)"
       R"({"rule_id":2,"condition":[{"type":5,"panel_key":{"panel_id":-7,"key_position":1}}]}])",
       [](const auto& m) { return m.GetAutomationRules().size(); }, "condition[0].panel_key.panel_id -7 is below 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    SCOPED_TRACE(c.reason);
    for (const auto& kept : KeptAside("unreadable-entries")) fs::remove(kept);
    const std::string document = std::string(R"({")") + c.section + R"(":)" + c.entries + "}";
    orvex::testing::WriteWholeFile(DocumentPath(), document);
    ConfigurationManager manager(Settings());
    EXPECT_EQ(c.read(manager), 1u);
    const std::string line = std::string("skipping entry 1 of \"") + c.section + "\": " + c.reason;
    EXPECT_TRUE(log_.any(line)) << line;
    const auto kept = KeptAside("unreadable-entries");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(orvex::testing::ReadWholeFile(kept[0]), document);
  }
  struct Taken {
    const char* section;
    const char* entries;  // two entries, the second with the negative value
    std::function<std::vector<std::int64_t>(const ConfigurationManager&)> read;
    std::vector<std::int64_t> expected;
  };
  const Taken taken[] = {
      {"audioRecorders",
       R"([{"recording_id":1,"max_duration_seconds":60},)"
       R"({"recording_id":2,"max_duration_seconds":-7,"max_file_size_bytes":-1,"split_duration_seconds":-7}])",
       [](const auto& m) {
         std::vector<std::int64_t> read;
         for (const auto& r : m.GetAudioRecorders())
           read.insert(read.end(), {r.max_duration_seconds, r.max_file_size_bytes, r.split_duration_seconds});
         return read;
       },
       {60, 0, 0, -7, -1, -7}},
      {"inboundAudioStreams", R"([{"session_id":1,"session_version":4294967289},{"session_id":2,"session_version":-7}])",
       [](const auto& m) {
         std::vector<std::int64_t> read;
         for (const auto& s : m.GetInboundAudioStreams()) read.push_back(s.session_version);
         return read;
       },
       {4294967289, -7}},
      {"outboundAudioStreams", R"([{"session_id":1,"session_version":4},{"session_id":2,"session_version":4294967289}])",
       [](const auto& m) {
         std::vector<std::int64_t> read;
         for (const auto& s : m.GetOutboundAudioStreams()) read.push_back(s.session_version);
         return read;
       },
       {4, 4294967289}},
      {"duplex_streams", R"([{"session_id":1},{"session_id":2,"receive":{"stream_version":"-7"}}])",
       [](const auto& m) {
         std::vector<std::int64_t> read;
         for (const auto& d : m.GetDuplexStreams()) read.push_back(d.receive().stream_version());
         return read;
       },
       {0, -7}},
  };
  for (const Taken& c : taken) {
    SCOPED_TRACE(c.section);
    for (const auto& kept : KeptAside("unreadable-entries")) fs::remove(kept);
    const std::size_t warned = log_.matching("skipping entry").size() + log_.matching("could not be read").size();
    orvex::testing::WriteWholeFile(DocumentPath(), std::string(R"({")") + c.section + R"(":)" + c.entries + "}");
    ConfigurationManager manager(Settings());
    EXPECT_EQ(c.read(manager), c.expected);
    EXPECT_EQ(log_.matching("skipping entry").size() + log_.matching("could not be read").size(), warned);
    EXPECT_TRUE(KeptAside("unreadable-entries").empty());
  }
}

TEST_F(ConfigurationManagerTest, WritingClearingAndTheSettingThatSwitchesWritingOff) {
  {
    ConfigurationManager off(Settings(false));
    off.SetName("x");
    EXPECT_TRUE(off.WriteConfiguration());
    EXPECT_FALSE(fs::exists(DocumentPath()));
  }
  ConfigurationManager manager(Settings());
  // SetName on a never-read document gives an object with only the name.
  manager.SetVersion(7);
  ASSERT_TRUE(manager.WriteConfiguration());
  EXPECT_EQ(orvex::testing::ReadWholeFile(DocumentPath()), R"({"version":7})");
  ASSERT_TRUE(manager.ClearConfiguration());
  EXPECT_EQ(orvex::testing::ReadWholeFile(DocumentPath()), "");
  // A cleared document keeps no earlier generation and reads as none.
  EXPECT_FALSE(fs::exists(StoredFile::previousPath(DocumentPath())));
  EXPECT_FALSE(ConfigurationManager(Settings()).HasConfiguration());
  EXPECT_FALSE(fs::exists(DocumentPath() + ".tmp"));
  // The document in memory keeps its sections, and the next write puts them back.
  ASSERT_TRUE(manager.WriteConfiguration());
  EXPECT_EQ(orvex::testing::ReadWholeFile(DocumentPath()), R"({"version":7})");
  EXPECT_TRUE(log_.any("ConfigManager: Finished writing configuration file (default.config.json)"));
}

TEST_F(ConfigurationManagerTest, AFailedWriteRaisesAnAlarmAndIsRetriedUntilItSucceeds) {
  SystemEventManager::Instance().ResetForTesting();
  ConfigurationManager manager(Settings());
  manager.SetSaveRetryInterval(std::chrono::milliseconds(20));
  ASSERT_TRUE(manager.WriteConfiguration());
  // A folder where the temporary file goes makes every write fail, as a full disk would.
  const std::string blocker = DocumentPath() + ".tmp";
  fs::create_directories(blocker + "/in-the-way");
  EXPECT_FALSE(manager.SaveAndWrite([](ConfigurationManager& m) { m.SetVersion(9); }));
  const std::string error = "Could not open " + blocker + " for writing: File exists";
  EXPECT_EQ(manager.SaveError(), error);
  const auto active = SystemEventManager::Instance().Active(SystemEventManager::Severity::kAlarm);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].condition_id, ConfigurationManager::kSaveFailedCondition);
  EXPECT_EQ(active[0].category, SystemEventManager::Category::kConfiguration);
  EXPECT_EQ(active[0].title, "The configuration could not be saved");
  EXPECT_EQ(active[0].detail, error + "; the changes are kept and saved again every 20 ms until this succeeds");
  EXPECT_EQ(orvex::testing::ReadWholeFile(DocumentPath()), "{}");

  // Retried with no further change: failing while blocked, then saved and cleared.
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return log_.matching("Could not write configuration file").size() >= 3; }));
  fs::remove_all(blocker);
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return manager.SaveError().empty(); }));
  EXPECT_EQ(orvex::testing::ReadWholeFile(DocumentPath()), R"({"version":9})");
  EXPECT_FALSE(SystemEventManager::Instance().IsActive(ConfigurationManager::kSaveFailedCondition));
  EXPECT_EQ(SystemEventManager::Instance().Recent(SystemEventManager::Severity::kUnspecified, 0).back().kind,
            SystemEventManager::Kind::kCleared);
  SystemEventManager::Instance().ResetForTesting();
}

TEST_F(ConfigurationManagerTest, GainLimits) {
  EXPECT_EQ(orvex::gain::clampDbJson<int>(json(17.9), "gain"), 17);
  EXPECT_EQ(orvex::gain::clampDbJson<int>(json(-72.5), "gain"), -72);
  EXPECT_TRUE(log_.any("gain -72.5 dB is outside -72 to +18 dB, set to -72 dB"));
  EXPECT_EQ(orvex::gain::clampDb<float>(std::numeric_limits<float>::quiet_NaN(), "gain"), 0.f);
  EXPECT_TRUE(log_.any("gain was NaN, set to 0 dB"));
  EXPECT_EQ(orvex::gain::clampDb<int>(30, "gain"), 18);
}


namespace journal {

audio_worker::JoinPartyLineRequest Member(std::uint32_t line, std::uint32_t session) {
  audio_worker::JoinPartyLineRequest request;
  request.set_party_line_id(line);
  request.mutable_talk_channel()->set_session_id(session);
  return request;
}

audio_worker::Webcam Webcam(std::uint32_t session, const std::string& name) {
  audio_worker::Webcam webcam;
  webcam.set_session_id(session);
  webcam.set_name(name);
  return webcam;
}

using Members = std::vector<audio_worker::JoinPartyLineRequest>;
using Webcams = std::vector<audio_worker::Webcam>;

struct State {
  std::string name;
  std::int64_t version = 0;
  Members members;
  Webcams webcams;
};

void Save(ConfigurationManager& manager, const State& state) {
  ASSERT_TRUE(manager.SaveAndWrite([&](ConfigurationManager& m) {
    m.SetName(state.name);
    m.SetVersion(state.version);
    m.SavePartyLineMembers(state.members);
    m.SaveWebcams(state.webcams);
  }));
}

// What a manager reading the folder finds, in the form of a state.
std::string Read(const ConfigurationManager& manager) {
  std::string text = manager.GetNameAndVersion().first + "/" + std::to_string(manager.GetNameAndVersion().second);
  for (const auto& member : manager.GetPartyLineMembers())
    text += " m" + std::to_string(member.party_line_id()) + ":" + std::to_string(member.talk_channel().session_id());
  for (const auto& webcam : manager.GetWebcams()) text += " w" + std::to_string(webcam.session_id()) + ":" + webcam.name();
  return text;
}

std::string Expected(const State& state) {
  std::string text = state.name + "/" + std::to_string(state.version);
  for (const auto& member : state.members)
    text += " m" + std::to_string(member.party_line_id()) + ":" + std::to_string(member.talk_channel().session_id());
  for (const auto& webcam : state.webcams) text += " w" + std::to_string(webcam.session_id()) + ":" + webcam.name();
  return text;
}

// A run of changes of the kinds a save journals: a line joined at the end
// and in the middle, one left, an entry renamed, one removed, the name.
std::vector<State> Changes() {
  std::vector<State> states;
  State state{"plant", 1, {}, {}};
  for (std::uint32_t i = 1; i <= 40; ++i) state.members.push_back(Member(i, i));
  for (std::uint32_t i = 1; i <= 20; ++i) state.webcams.push_back(Webcam(i, "camera " + std::to_string(i)));
  states.push_back(state);
  state.members.push_back(Member(41, 41));
  state.version = 2;
  states.push_back(state);
  state.members.insert(state.members.begin() + 10, Member(99, 7));
  states.push_back(state);
  state.members.erase(state.members.begin() + 3);
  state.webcams[5].set_name("renamed");
  states.push_back(state);
  state.webcams.erase(state.webcams.begin());
  state.name = "plant two";
  states.push_back(state);
  state.members.clear();
  states.push_back(state);
  return states;
}

}  // namespace journal

// A large document is saved change by change: the configuration file stays
// as it was written and a journal beside it holds the changes, which a start
// applies over it in order; a fold writes the file whole again.
TEST_F(ConfigurationManagerTest, JournalledChangesAreAppliedInOrderOverTheirSnapshot) {
  const auto states = journal::Changes();
  const std::string journal_path = DocumentPath() + ConfigurationManager::kJournalSuffix;
  ConfigurationManager writer(Settings());
  writer.SetJournalFrom(1);
  journal::Save(writer, states[0]);
  const std::string snapshot = orvex::testing::ReadWholeFile(DocumentPath());
  for (std::size_t i = 1; i < states.size(); ++i) {
    SCOPED_TRACE("change " + std::to_string(i));
    const auto journal_before = fs::exists(journal_path) ? fs::file_size(journal_path) : 0;
    journal::Save(writer, states[i]);
    EXPECT_EQ(orvex::testing::ReadWholeFile(DocumentPath()), snapshot);
    ASSERT_TRUE(fs::exists(journal_path));
    EXPECT_GT(fs::file_size(journal_path), journal_before);
    ConfigurationManager reader(Settings());
    EXPECT_EQ(journal::Read(reader), journal::Expected(states[i]));
  }
  // A change of one entry among many is stored as that entry.
  const auto before = fs::file_size(journal_path);
  auto renamed = states.back();
  renamed.webcams[10].set_name("one more");
  journal::Save(writer, renamed);
  EXPECT_LT(fs::file_size(journal_path) - before, 250u);
  // A save with nothing changed appends nothing.
  const auto after = fs::file_size(journal_path);
  journal::Save(writer, renamed);
  EXPECT_EQ(fs::file_size(journal_path), after);

  EXPECT_TRUE(writer.FoldJournal());
  EXPECT_FALSE(fs::exists(journal_path));
  ConfigurationManager reader(Settings());
  EXPECT_EQ(journal::Read(reader), journal::Expected(renamed));
  EXPECT_FALSE(SystemEventManager::Instance().IsActive(ConfigurationManager::kJournalCondition));
}

// What a start makes of a journal that is not as the saves left it.
TEST_F(ConfigurationManagerTest, AJournalCutShortOrOfAnotherSnapshotIsNotAppliedAsIfWhole) {
  const auto states = journal::Changes();
  const std::string journal_path = DocumentPath() + ConfigurationManager::kJournalSuffix;
  const auto journalled = [&](std::size_t last) {
    fs::remove_all(data_.path());
    fs::create_directories(data_.path());
    ConfigurationManager writer(Settings());
    writer.SetJournalFrom(1);
    for (std::size_t i = 0; i <= last; ++i) journal::Save(writer, states[i]);
  };

  {
    SCOPED_TRACE("a last record cut short by a stop");
    journalled(2);
    const std::string whole = orvex::testing::ReadWholeFile(journal_path);
    const std::string torn = JournaledFile::recordText(R"({"snapshot":"x","put":{"name":"never answered"}})");
    orvex::testing::WriteWholeFile(journal_path, whole + torn.substr(0, torn.size() - 9));
    ConfigurationManager reader(Settings());
    EXPECT_EQ(journal::Read(reader), journal::Expected(states[2]));
    EXPECT_EQ(orvex::testing::ReadWholeFile(journal_path), whole);
    EXPECT_FALSE(SystemEventManager::Instance().IsActive(ConfigurationManager::kJournalCondition));
  }
  {
    SCOPED_TRACE("a journal of another configuration file");
    journalled(3);
    const std::string foreign = orvex::testing::ReadWholeFile(journal_path);
    // Written whole twice, so that neither generation is the one the journal was written over.
    fs::remove_all(data_.path());
    fs::create_directories(data_.path());
    {
      ConfigurationManager whole(Settings());
      journal::Save(whole, states[4]);
      journal::Save(whole, states[5]);
    }
    ASSERT_FALSE(fs::exists(journal_path));
    orvex::testing::WriteWholeFile(journal_path, foreign);
    ConfigurationManager reader(Settings());
    EXPECT_EQ(journal::Read(reader), journal::Expected(states[5]));
    EXPECT_TRUE(SystemEventManager::Instance().IsActive(ConfigurationManager::kJournalCondition));
    EXPECT_FALSE(fs::exists(journal_path));
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(data_.path()))
      if (entry.path().filename().string().starts_with(std::string(ConfigurationManager::kFileName) + ".journal.refused-"))
        kept.push_back(orvex::testing::ReadWholeFile(entry.path().string()));
    EXPECT_EQ(kept, std::vector<std::string>{foreign});
    SystemEventManager::Instance().Clear(ConfigurationManager::kJournalCondition);
  }
  {
    SCOPED_TRACE("a journal the file holds already (a stop between a compaction's two writes)");
    journalled(2);
    const std::string held = orvex::testing::ReadWholeFile(journal_path);
    {
      ConfigurationManager writer(Settings());
      writer.SetJournalFrom(1);
      ASSERT_TRUE(writer.FoldJournal());
    }
    orvex::testing::WriteWholeFile(journal_path, held);
    ConfigurationManager reader(Settings());
    // Applied twice, the join in the middle would be there twice.
    EXPECT_EQ(journal::Read(reader), journal::Expected(states[2]));
    EXPECT_FALSE(fs::exists(journal_path));
    EXPECT_FALSE(SystemEventManager::Instance().IsActive(ConfigurationManager::kJournalCondition));
  }
}

// The journal is folded into a new snapshot once it passes half the
// snapshot's size, and after a quiet spell with no change.
TEST_F(ConfigurationManagerTest, TheJournalIsFoldedWhenLargeAndWhenQuiet) {
  const auto states = journal::Changes();
  const std::string journal_path = DocumentPath() + ConfigurationManager::kJournalSuffix;
  ConfigurationManager writer(Settings());
  writer.SetJournalFrom(1);
  journal::Save(writer, states[0]);
  // A change of half the document is folded at once, beside the saves.
  auto large = states[0];
  for (auto& webcam : large.webcams) webcam.set_name(webcam.name() + " with a much longer name than before");
  journal::Save(writer, large);
  EXPECT_TRUE(orvex::testing::WaitUntil([&] {
    return orvex::testing::ReadWholeFile(DocumentPath()).find("much longer name") != std::string::npos &&
           orvex::testing::ReadWholeFile(journal_path).find("much longer name") == std::string::npos;
  }, std::chrono::milliseconds(20000)));
  EXPECT_EQ(journal::Read(ConfigurationManager(Settings())), journal::Expected(large));
  // A small one is in the journal, and in the file a quiet spell later.
  auto small = large;
  small.name = "quiet";
  journal::Save(writer, small);
  EXPECT_EQ(orvex::testing::ReadWholeFile(DocumentPath()).find("quiet"), std::string::npos);
  EXPECT_TRUE(orvex::testing::WaitUntil([&] {
    return orvex::testing::ReadWholeFile(DocumentPath()).find("\"quiet\"") != std::string::npos &&
           orvex::testing::ReadWholeFile(journal_path).find("\"quiet\"") == std::string::npos;
  }, std::chrono::milliseconds(20000)));
  EXPECT_EQ(journal::Read(ConfigurationManager(Settings())), journal::Expected(small));
}

// A fold writes the snapshot beside the saves: a save made while the fold's
// snapshot is being written is saved at once, not after it, and goes on into
// the new journal; a stop at either step of the fold leaves a folder that
// starts with every change saved.
TEST_F(ConfigurationManagerTest, ChangesSavedDuringAFoldAreSavedAtOnceAndKept) {
  const auto states = journal::Changes();
  const std::string path = DocumentPath();
  const std::string journal_path = path + ConfigurationManager::kJournalSuffix;
  const std::vector<std::string> files = {path, StoredFile::previousPath(path), StoredFile::checksumPath(path),
                                          journal_path};
  using Folder = std::vector<std::optional<std::string>>;
  const auto copy = [&] {
    Folder folder;
    for (const auto& file : files)
      folder.push_back(fs::exists(file) ? std::optional(orvex::testing::ReadWholeFile(file)) : std::nullopt);
    return folder;
  };
  const auto put_back = [&](const Folder& folder) {
    fs::remove_all(data_.path());
    fs::create_directories(data_.path());
    for (std::size_t i = 0; i < files.size(); ++i)
      if (folder[i]) orvex::testing::WriteWholeFile(files[i], *folder[i]);
  };
  auto during = states[1];
  during.name = "saved during the fold";
  auto after = during;
  after.members.push_back(journal::Member(77, 77));

  std::map<ConfigurationManager::FoldStep, Folder> stopped;
  {
    ConfigurationManager writer(Settings());
    writer.SetJournalFrom(1);
    journal::Save(writer, states[0]);
    std::mutex step_mutex;
    std::condition_variable step_wake;
    std::optional<ConfigurationManager::FoldStep> step;
    bool go_on = false;
    int held = 0;
    // The first fold is held at each of its steps; a later one runs through.
    writer.SetFoldStepHook([&](ConfigurationManager::FoldStep at) {
      if (at == ConfigurationManager::FoldStep::kFormed) return;
      std::unique_lock hold(step_mutex);
      if (++held > 2) return;
      step = at;
      step_wake.notify_all();
      step_wake.wait_for(hold, std::chrono::seconds(20), [&] { return go_on; });
      go_on = false;
    });
    const auto wait_step = [&](ConfigurationManager::FoldStep at) {
      std::unique_lock hold(step_mutex);
      return step_wake.wait_for(hold, std::chrono::seconds(20), [&] { return step == at; });
    };
    const auto release = [&] {
      std::lock_guard hold(step_mutex);
      go_on = true;
      step_wake.notify_all();
    };
    // A change of half the document asks for the fold at once.
    auto large = states[1];
    for (auto& webcam : large.webcams) webcam.set_name(webcam.name() + " with a much longer name than before");
    large.version = 3;
    during.webcams = large.webcams;
    after.webcams = large.webcams;
    journal::Save(writer, large);
    ASSERT_TRUE(wait_step(ConfigurationManager::FoldStep::kRecorded));
    // The fold stands between its record and its snapshot: a save goes through.
    auto saving = std::async(std::launch::async, [&] { journal::Save(writer, during); });
    EXPECT_EQ(saving.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    stopped[ConfigurationManager::FoldStep::kRecorded] = copy();
    release();
    ASSERT_TRUE(wait_step(ConfigurationManager::FoldStep::kWritten));
    stopped[ConfigurationManager::FoldStep::kWritten] = copy();
    release();
    saving.get();
    // The new journal holds the change saved during the fold, over the new snapshot.
    ASSERT_TRUE(orvex::testing::WaitUntil([&] {
      const std::string text = orvex::testing::ReadWholeFile(journal_path);
      return text.find("much longer name") == std::string::npos && text.find("saved during the fold") != std::string::npos;
    }, std::chrono::milliseconds(20000)));
    writer.SetFoldStepHook({});
    journal::Save(writer, after);
  }
  // Read once the writer is gone: a second reader beside a fold in flight
  // could meet the file between its writes.
  EXPECT_EQ(journal::Read(ConfigurationManager(Settings())), journal::Expected(after));
  for (const auto& [at, folder] : stopped) {
    SCOPED_TRACE(at == ConfigurationManager::FoldStep::kRecorded ? "stopped before the fold's snapshot"
                                                                 : "stopped before the fold's new journal");
    put_back(folder);
    {
      ConfigurationManager reader(Settings());
      EXPECT_EQ(journal::Read(reader), journal::Expected(during));
      // Saved on from there, and read again.
      reader.SetJournalFrom(1);
      journal::Save(reader, after);
    }
    EXPECT_EQ(journal::Read(ConfigurationManager(Settings())), journal::Expected(after));
    EXPECT_FALSE(SystemEventManager::Instance().IsActive(ConfigurationManager::kJournalCondition));
  }
}

// The fold forms the document's text outside the document's lock: a save
// made meanwhile is not lost under a snapshot formed before it, and the fold
// made again after it holds it.
TEST_F(ConfigurationManagerTest, ASaveMadeWhileTheFoldFormsItsTextIsKept) {
  const auto states = journal::Changes();
  const std::string journal_path = DocumentPath() + ConfigurationManager::kJournalSuffix;
  auto during = states[1];
  during.name = "saved while the fold formed its text";
  int formed = 0;
  {
    ConfigurationManager writer(Settings());
    writer.SetJournalFrom(1);
    journal::Save(writer, states[0]);
    std::promise<void> saved;
    writer.SetFoldStepHook([&](ConfigurationManager::FoldStep at) {
      if (at != ConfigurationManager::FoldStep::kFormed || ++formed > 1) return;
      journal::Save(writer, during);
      saved.set_value();
    });
    // A change of half the document asks for the fold at once.
    auto large = states[1];
    for (auto& webcam : large.webcams) webcam.set_name(webcam.name() + " with a much longer name than before");
    large.version = 3;
    during.webcams = large.webcams;
    journal::Save(writer, large);
    ASSERT_EQ(saved.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The fold made again holds the save: the journal starts anew without either change.
    ASSERT_TRUE(orvex::testing::WaitUntil([&] {
      const std::string text = orvex::testing::ReadWholeFile(DocumentPath());
      return text.find("saved while the fold formed its text") != std::string::npos;
    }, std::chrono::milliseconds(20000)));
    writer.SetFoldStepHook({});
  }
  EXPECT_EQ(formed, 1);
  EXPECT_EQ(journal::Read(ConfigurationManager(Settings())), journal::Expected(during));
  EXPECT_FALSE(SystemEventManager::Instance().IsActive(ConfigurationManager::kJournalCondition));
}

// A file damaged on disk is replaced by its last good generation, and the
// journal kept beside that generation leads from it to what the file held:
// the changes journalled over the damaged file apply after it, and nothing
// saved is lost.
TEST_F(ConfigurationManagerTest, ADamagedFileIsReplacedByItsLastGoodGenerationWithEveryChangeSavedSince) {
  const auto states = journal::Changes();
  const std::string journal_path = DocumentPath() + ConfigurationManager::kJournalSuffix;
  auto large = states[1];
  for (auto& webcam : large.webcams) webcam.set_name(webcam.name() + " with a much longer name than before");
  auto later = large;
  later.name = "saved over the file that was damaged";
  later.members.push_back(journal::Member(88, 88));
  auto last = later;
  last.members.erase(last.members.begin() + 2);
  {
    ConfigurationManager writer(Settings());
    writer.SetJournalFrom(1);
    journal::Save(writer, states[0]);
    journal::Save(writer, states[1]);
    // Half the document changed: folded into a new file beside the saves.
    journal::Save(writer, large);
    ASSERT_TRUE(orvex::testing::WaitUntil([&] {
      return orvex::testing::ReadWholeFile(DocumentPath()).find("much longer name") != std::string::npos &&
             orvex::testing::ReadWholeFile(journal_path).find("much longer name") == std::string::npos;
    }, std::chrono::milliseconds(20000)));
    // A clean stop writes the file whole; the first change after it, too.
    EXPECT_TRUE(writer.FoldJournal());
  }
  {
    ConfigurationManager writer(Settings());
    writer.SetJournalFrom(1);
    journal::Save(writer, later);
    EXPECT_NE(orvex::testing::ReadWholeFile(DocumentPath()).find("saved over the file"), std::string::npos);
    journal::Save(writer, last);
  }
  ASSERT_TRUE(DamageDocument("much longer name"));

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "the start that finds the damage" : "a start after it, before any save");
    ConfigurationManager reader(Settings());
    EXPECT_EQ(journal::Read(reader), journal::Expected(last));
    EXPECT_FALSE(SystemEventManager::Instance().IsActive(ConfigurationManager::kJournalCondition));
    EXPECT_TRUE(SystemEventManager::Instance().IsActive(ConfigurationManager::kSetAsideCondition));
    if (start == 1) {
      // It writes the document whole soon, over the generation put back.
      EXPECT_TRUE(orvex::testing::WaitUntil([&] {
        return orvex::testing::ReadWholeFile(DocumentPath()).find("saved over the file") != std::string::npos;
      }, std::chrono::milliseconds(20000)));
    }
  }
  EXPECT_EQ(journal::Read(ConfigurationManager(Settings())), journal::Expected(last));
  EXPECT_EQ(KeptAside("damaged").size(), 1u);
  SystemEventManager::Instance().Clear(ConfigurationManager::kSetAsideCondition);
}

// A small document is written whole at every save, and the record of each
// save's change over the file it replaces is kept beside that file, once it
// is the previous generation, with the fold into the new file's digest: a
// file found damaged is put back from there with its last change in it.
TEST_F(ConfigurationManagerTest, ADamagedSmallFileIsPutBackWithItsLastChange) {
  const auto states = journal::Changes();
  const std::string journal_path = DocumentPath() + ConfigurationManager::kJournalSuffix;
  for (std::size_t i = 1; i < states.size(); ++i) {
    SCOPED_TRACE("change " + std::to_string(i));
    fs::remove_all(data_.path());
    fs::create_directories(data_.path());
    {
      ConfigurationManager writer(Settings());
      for (std::size_t j = 0; j < i; ++j) journal::Save(writer, states[j]);
    }
    std::uintmax_t small = 0;
    {
      // The change of a start's first save is recorded over the file it read.
      ConfigurationManager writer(Settings());
      journal::Save(writer, states[i]);
      small = fs::file_size(DocumentPath());
      EXPECT_LT(small, ConfigurationManager::kJournalFromBytes);
      EXPECT_FALSE(fs::exists(journal_path));
      EXPECT_TRUE(fs::exists(journal_path + ".prev"));
    }
    ASSERT_TRUE(DamageDocument("plant"));
    {
      ConfigurationManager reader(Settings());
      EXPECT_EQ(journal::Read(reader), journal::Expected(states[i]));
      EXPECT_FALSE(SystemEventManager::Instance().IsActive(ConfigurationManager::kJournalCondition));
      EXPECT_TRUE(SystemEventManager::Instance().IsActive(ConfigurationManager::kSetAsideCondition));
      // It writes the document whole soon, over the generation put back.
      EXPECT_TRUE(orvex::testing::WaitUntil([&] { return fs::file_size(DocumentPath()) == small; },
                                            std::chrono::milliseconds(20000)));
    }
    EXPECT_EQ(journal::Read(ConfigurationManager(Settings())), journal::Expected(states[i]));
    // The file written again, damaged in turn, is rebuilt the same way.
    ASSERT_TRUE(DamageDocument("plant"));
    EXPECT_EQ(journal::Read(ConfigurationManager(Settings())), journal::Expected(states[i]));
    EXPECT_EQ(KeptAside("damaged").size(), 2u);
    SystemEventManager::Instance().Clear(ConfigurationManager::kSetAsideCondition);
  }
}

// A whole write that fails after the change's record started the journal is
// retried whole, without a second record of the change: a stop before the
// retry succeeds starts with the change once.
TEST_F(ConfigurationManagerTest, AChangeWhoseWholeWriteFailedIsRecordedOnce) {
  SystemEventManager::Instance().ResetForTesting();
  const auto states = journal::Changes();
  {
    ConfigurationManager writer(Settings());
    writer.SetSaveRetryInterval(std::chrono::milliseconds(20));
    journal::Save(writer, states[1]);
    // A folder where the document's temporary file goes makes its writes fail.
    const std::string blocker = DocumentPath() + ".tmp";
    fs::create_directories(blocker + "/in-the-way");
    // A line joined in the middle: a splice, which applied twice would join it twice.
    EXPECT_FALSE(writer.SaveAndWrite([&](ConfigurationManager& m) { m.SavePartyLineMembers(states[2].members); }));
    ASSERT_TRUE(orvex::testing::WaitUntil(
        [&] { return log_.matching("Could not write configuration file").size() >= 3; }));
    writer.SetSaveRetryInterval(std::chrono::milliseconds(60000));
    fs::remove_all(blocker);
  }
  EXPECT_EQ(journal::Read(ConfigurationManager(Settings())), journal::Expected(states[2]));
  EXPECT_FALSE(SystemEventManager::Instance().IsActive(ConfigurationManager::kJournalCondition));
  SystemEventManager::Instance().ResetForTesting();
}

// Folders as the engine wrote them before its journal was folded beside the
// saves (no fold records, no journal kept beside the previous generation),
// and as an engine older still wrote them (no checksums, no journal), load
// as they are.
TEST_F(ConfigurationManagerTest, FoldersInTheFormsOfEarlierEnginesLoadUnchanged) {
  const std::string path = DocumentPath();
  const std::string journal_path = path + ConfigurationManager::kJournalSuffix;
  const std::string before = R"({"name":"plant","version":4,"webcams":[{"name":"Cam 1","session_id":1},)"
                             R"({"name":"Cam 2","session_id":2},{"name":"Cam 3","session_id":3}]})";
  const std::string snapshot = R"({"name":"plant","version":5,"webcams":[{"name":"Cam 1","session_id":1},)"
                               R"({"name":"Cam 2","session_id":2},{"name":"Cam 3","session_id":3}]})";
  const auto journal_of = [](const std::vector<std::string>& records) {
    std::string text = "orvex-journal 1\n";
    for (const auto& record : records) text += JournaledFile::recordText(record);
    return text;
  };
  const std::string over = JournaledFile::digest(snapshot);
  const std::string over_before = JournaledFile::digest(before);
  struct Case {
    const char* what;
    bool sidecar;
    bool previous;
    std::string journal;  // empty: none
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the file alone (no checksums)", false, false, "", "plant/5 w1:Cam 1 w2:Cam 2 w3:Cam 3"},
      {"the file with its checksums and previous generation", true, true, "", "plant/5 w1:Cam 1 w2:Cam 2 w3:Cam 3"},
      {"a journal of changes over the file", true, true,
       journal_of({R"({"put":{"name":"renamed"},"snapshot":")" + over + R"("})",
                   R"({"snapshot":")" + over + R"(","splice":[{"at":1,"insert":[{"name":"Cam 9","session_id":9}],)"
                                               R"("remove":1,"section":"webcams"}]})",
                   R"({"drop":["version"],"snapshot":")" + over + R"("})"}),
       "renamed/0 w1:Cam 1 w9:Cam 9 w3:Cam 3"},
      {"a journal the file holds already (a stop between a compaction's writes)", true, true,
       journal_of({R"({"put":{"version":5},"snapshot":")" + over_before + R"("})"}),
       "plant/5 w1:Cam 1 w2:Cam 2 w3:Cam 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data_.path());
    fs::create_directories(data_.path());
    orvex::testing::WriteWholeFile(path, snapshot);
    if (c.previous) orvex::testing::WriteWholeFile(StoredFile::previousPath(path), before);
    if (c.sidecar) {
      std::vector<StoredFile::Generation> generations = {{snapshot, 0}};
      if (c.previous) generations.push_back({before, 0});
      orvex::testing::WriteWholeFile(StoredFile::checksumPath(path), StoredFile::checksumText(generations));
    }
    if (!c.journal.empty()) orvex::testing::WriteWholeFile(journal_path, c.journal);
    {
      ConfigurationManager reader(Settings());
      EXPECT_EQ(journal::Read(reader), c.expected);
      EXPECT_FALSE(SystemEventManager::Instance().IsActive(ConfigurationManager::kJournalCondition));
      EXPECT_FALSE(SystemEventManager::Instance().IsActive(ConfigurationManager::kSetAsideCondition));
      EXPECT_TRUE(KeptAside("damaged").empty());
    }
    EXPECT_EQ(journal::Read(ConfigurationManager(Settings())), c.expected);
  }
}

}  // namespace
