// The channel, intercom, recorder, file, SIP, tone, automation and mesh device
// records of the stored configuration: each stored entry as it is read and
// written back, every refused value with its log line, the records built from
// the API's messages, the section readers' forms, the lists read for the
// restore and the one lock every writer of the document goes through.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/text_format.h>

#include "audio_recording.pb.h"
#include "config/ConfigurationManager.h"
#include "config/Gain.h"
#include "config/SavedEntityLists.h"
#include "duplex_stream.pb.h"
#include "inbound_stream.pb.h"
#include "outbound_stream.pb.h"
#include "output_device_audio.pb.h"
#include "partyline.pb.h"
#include "sip_user_agent.pb.h"
#include "speech_to_text.pb.h"
#include "stream_routing.pb.h"
#include "support/CapturingLogSink.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "system/OrvexCoreUtilities.h"
#include "tone_channel.pb.h"
#include "video_device.pb.h"
#include "video_file.pb.h"
#include "video_recording.pb.h"
#include "video_stream.pb.h"

namespace {

using nlohmann::json;

// Gives each test its own storage folder and log capture. The override set in SetUp sends the
// configuration file into data_, and TearDown lifts it again because it is set through a static
// call and would not end with the fixture. Tests write a document to DocumentPath(), build a
// ConfigurationManager on it, and then look at the records, the rewritten file or the lines held
// in log_.
class ChannelRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { OrvexCoreUtilities::setStorageFolderOverride(data_.path().string()); }
  void TearDown() override { OrvexCoreUtilities::setStorageFolderOverride(""); }

  // Supplies in-memory settings built from default SystemConfigData, so a test has to prepare
  // nothing but the document itself.
  static orvex::ArcRwLock<orvex::SystemConfig> Settings() {
    return *orvex::SystemConfig::inMemory(orvex::SystemConfigData{});
  }
  // Uses the manager's own file name, so the document a test writes here is the one the manager
  // opens under the overridden folder.
  std::string DocumentPath() const { return data_.file(ConfigurationManager::kFileName); }

  // Stores the document, reads the section through its records, saves them
  // back and returns the section as written to disk.
  json ThroughRecords(const std::string& section, const json& document) {
    // The document must be on disk before the manager is constructed: no load is called here, and
    // the section is read straight after construction.
    orvex::testing::WriteWholeFile(DocumentPath(), document.dump());
    ConfigurationManager manager(Settings());
    // at() throws for a section without an entry in the table, so a mistyped section name in a row
    // fails the test instead of comparing untouched data.
    SectionRoundTrips().at(section)(manager);
    EXPECT_TRUE(manager.WriteConfiguration());
    // Parses the file itself rather than asking the manager, so the comparison covers the writing
    // as well as the records.
    const json written = json::parse(orvex::testing::ReadWholeFile(DocumentPath()));
    // A section absent from the file comes back as JSON null, which differs from the empty array;
    // callers comparing with json::array() thereby also check that the section was written.
    return written.contains(section) ? written[section] : json();
  }

  // Maps a section name to a trip that reads the section into records and saves those records
  // unchanged. The two tone sections share one save call with two lists, so each tone trip passes
  // {} for the other list and leaves that other section empty. A section that gets rows in the
  // table below needs an entry here. The map is a function-local static, built on first use and
  // shared by the tests.
  static const std::map<std::string, std::function<void(ConfigurationManager&)>>& SectionRoundTrips() {
    static const std::map<std::string, std::function<void(ConfigurationManager&)>> trips = {
        {"inboundChannelAssociations",
         [](ConfigurationManager& m) { m.SaveInboundChannelAssociationConfigs(m.GetInboundChannelAssociations()); }},
        {"toneChannels",
         [](ConfigurationManager& m) { m.SaveGenerateToneChannels(m.GetGenerateToneChannels(), {}); }},
        {"toneChannelAssociations",
         [](ConfigurationManager& m) { m.SaveGenerateToneChannels({}, m.GetToneChannelAssociations()); }},
        {"sipCallChannelAssociations",
         [](ConfigurationManager& m) { m.SaveSipCallChannelAssociationConfigs(m.GetSipCallChannelAssociations()); }},
        {"partyLines", [](ConfigurationManager& m) { m.SavePartyLineConfigs(m.GetPartyLines()); }},
        {"panels", [](ConfigurationManager& m) { m.SavePanelConfigurationConfigs(m.GetPanelConfigurations()); }},
        {"audioRecorders", [](ConfigurationManager& m) { m.SaveAudioRecorderConfigs(m.GetAudioRecorders()); }},
        {"audioFiles", [](ConfigurationManager& m) { m.SaveAudioFilesConfigs(m.GetAudioFiles()); }},
        {"sipAccounts", [](ConfigurationManager& m) { m.SaveSipAccountConfigs(m.GetSipAccounts()); }},
        {"automationRules", [](ConfigurationManager& m) { m.SaveAutomationRuleConfigs(m.GetAutomationRules()); }},
        {"intermeshDevices", [](ConfigurationManager& m) { m.SaveIntermeshDeviceConfigs(m.GetIntermeshDevices()); }},
        {"httpAuthProfiles", [](ConfigurationManager& m) { m.SaveHttpAuthProfiles(m.GetHttpAuthProfiles()); }},
    };
    return trips;
  }

  // A fresh folder per test, since gtest constructs a new fixture for each one; documents left by
  // one test are not read by the next.
  orvex::testing::TempFolder data_;
  // Collects lines for the whole test; loops over cases clear it where a line from an earlier case
  // could satisfy or spoil a later check.
  orvex::testing::CapturingLogSink log_;
};

// The written form of a channel whose fields are all 0. Keys stand in alphabetical order, as
// nlohmann::json sorts object members, and core_id is absent because a core of 0 is not written.
const char kZeroChannel[] = R"({"channel_index":0,"entity_type":0,"session_id":0})";

// Replaces every occurrence of from and resumes the search behind the inserted text, so a
// replacement that contains from is not replaced again: Replace("Z,Z", "Z", "aZ") gives "aZ,aZ".
// The pattern must not be empty, as an empty one matches at each position and the loop would not
// end. A pattern that does not occur leaves the text as it was.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Runs a table of stored entries through the section's record type and back to disk. An accepted
// entry must come out as the exact text in its row, with defaults filled in and limited values
// changed; a refused entry must disappear and leave a line naming its position, its section and
// the reason.
TEST_F(ChannelRecordsTest, StoredEntriesReadAndWrittenBack) {
  // With its Z placeholders this is not valid JSON, so it has to go through Replace before it is
  // compared. The gain is 0.0 and not 0: associations keep it as a floating-point number, while
  // tones and files write an integer.
  const std::string zero_association =
      Replace(R"({"destination_channel":Z,"gain":0.0,"source_channel":Z})", "Z", kZeroChannel);
  // A panel with nothing set. It serves as a base only: the accepted panel rows start from
  // listening_panel, because a panel without channels on either side is refused.
  const std::string fresh_panel =
      R"({"key_configurations":null,"listen_channel_count":0,"listen_codec":0,"listen_packet_time":0,"listen_packet_time_custom_microseconds":0,"listen_port":0,"listen_sample_rate":0,"panel_id":0,"panel_name":"","talk_channel_count":0,"talk_codec":0,"talk_packet_time":0,"talk_packet_time_custom_microseconds":0,"talk_port":0,"talk_sample_rate":0})";
  // A panel is read only with channels on one side at least: the rows of its
  // keys and codes give it a listen side.
  const std::string no_listen_side =
      R"("listen_channel_count":0,"listen_codec":0,"listen_packet_time":0,"listen_packet_time_custom_microseconds":0,"listen_port":0,"listen_sample_rate":0)";
  // One listen channel is enough to have the panel read. The text has the same six keys in the
  // same order as no_listen_side, so swapping one for the other keeps the alphabetical order of
  // the dump.
  const std::string listen_side =
      R"("listen_channel_count":1,"listen_codec":2,"listen_packet_time":3,"listen_packet_time_custom_microseconds":0,"listen_port":5004,"listen_sample_rate":48000)";
  // Works only while no_listen_side matches a run of fresh_panel character for character;
  // otherwise Replace changes nothing and the accepted panel rows fail on their listen values.
  const std::string listening_panel = Replace(fresh_panel, no_listen_side, listen_side);
  // What an empty stored object turns into. Several defaults are not zero: auto_start is true,
  // format is 1, there are two channels at 48000, and the concealment counts are 4 and 8 with a 20
  // ms fade although concealment is off. A changed default alters the meaning of stored entries
  // that omit the key, and this text catches it.
  const std::string fresh_recorder =
      R"({"auto_start":true,"file_path":"","format":1,"max_duration_seconds":0,"max_file_size_bytes":0,"number_of_channels":2,"packet_loss_concealment":{"enabled":false,"fade_after_lost_packets":4,"fade_milliseconds":20,"ltc_channel":0,"ltc_enabled":false,"restore_after_packets":8},"recording_id":0,"recording_name":"","sample_rate":48000,"split_duration_seconds":0,"split_files":false,"start_immediately":false,"write_time_reference":false})";
  // The account written when no key has a value. transport_protocol is 1 rather than 0, which is
  // why the rows with an unknown transport can reuse this text, changed at most in session_id.
  const std::string fresh_sip =
      R"({"allow_list":[],"auto_answer":false,"display_name":"","domain":"","outbound_proxy":"","password":"","port":0,"session_id":0,"skip_registration":false,"strict_allow_list":false,"transport_protocol":1,"username":""})";
  // Carries rule_id 4 because the accepted rule rows store that id; a row with another id would
  // have to replace it here as well. A rule that does not say otherwise is enabled.
  const std::string fresh_rule =
      R"({"actions":[],"condition":[],"cooldown_ms":0,"created_timestamp":0,"description":"","enabled":true,"execute_once":false,"last_triggered_timestamp":0,"priority":0,"rule_id":4,"rule_name":"","trigger_count":0})";
  // An empty profile still gets a 5000 ms timeout, certificate checking and a refresh margin of 60
  // seconds. Empty login_headers are written as {}, unlike the headers of fresh_http below.
  const std::string fresh_profile =
      R"({"authorization_value_mode":0,"display_name":"","login_body":"","login_headers":{},"login_method":1,"login_timeout_ms":5000,"login_url":"","login_verify_ssl":true,"profile_id":"","refresh_margin_seconds":60,"token_response_header":"","token_ttl_seconds":0})";
  // Empty request headers are written as null here, while the empty metadata of fresh_connection
  // is written as {}. The difference is part of the expected text.
  const std::string fresh_http =
      R"({"auth_profile_id":"","body":"","headers":null,"method":0,"timeout_ms":5000,"url":"","verify_ssl":true})";
  // The row with fresh request bodies stores the connection as null and expects this object in its
  // place: null means not set and yields defaults, whereas a number in that place refuses the
  // rule.
  const std::string fresh_connection =
      R"({"auth_profile_id":"","metadata":{},"skip_tls_verify":false,"target":"","timeout_ms":5000,"use_tls":false})";
  // Capitals serve as placeholders here and in sip_list: the remaining text is lower case, so
  // Replace hits only the one value.
  const std::string recorder_format = Replace(fresh_recorder, R"("format":1)", R"("format":F)");
  const std::string sip_list = Replace(fresh_sip, R"("allow_list":[])", R"("allow_list":L)");

  // One stored entry, the entry written back and a line logged while reading
  // (empty for none); a refused entry is left out of the section.
  struct Row {
    // The name goes to SCOPED_TRACE and the section picks the trip. The stored text is parsed
    // before use, so it must be valid JSON even where the record refuses it. For refused rows the
    // written text stays empty and is not compared.
    std::string name, section, stored, written, line;
    bool refused = false;
  };
  // Three rules run through the rows. A null channel, allow list or connection counts as not set
  // and gives defaults, while a value of another kind refuses the whole entry. An empty object
  // stands for an empty list in a panel's key_configurations and talk_channels, but conditions or
  // audio configurations of {} are refused. Numbers out of range are replaced with a warning for
  // gains and transports, so gain 30 becomes 18.0 and transport 9 becomes 1, but a format of 4 or
  // a file's session_id of 4294967297 refuses the entry.
  const std::vector<Row> rows = {
      // Associations and tones.
      // An entry that is not an object is damage, not a record of zeros.
      {"association of a number refused", "inboundChannelAssociations", "7", "",
       R"(skipping entry 0 of "inboundChannelAssociations": it is number, not an object)", true},
      {"association of a text refused", "inboundChannelAssociations", R"("x")", "",
       R"(skipping entry 0 of "inboundChannelAssociations": it is string, not an object)", true},
      {"core 0 is not written", "inboundChannelAssociations",
       R"({"source_channel":{"session_id":5,"entity_type":9,"channel_index":1,"core_id":0},"gain":-3})",
       Replace(R"({"destination_channel":Z,"gain":-3.0,"source_channel":{"channel_index":1,"entity_type":9,"session_id":5}})",
               "Z", kZeroChannel),
       ""},
      {"gain 30 is 18", "inboundChannelAssociations", R"({"gain":30})",
       Replace(zero_association, R"("gain":0.0)", R"("gain":18.0)"), "gain 30 dB is outside -72 to +18 dB, set to 18 dB"},
      {"gain text is 0", "inboundChannelAssociations", R"({"gain":"loud"})", zero_association,
       "gain is not a number, set to 0 dB"},
      {"session id text refused", "inboundChannelAssociations", R"({"source_channel":{"session_id":"5"}})", "",
       R"(skipping entry 0 of "inboundChannelAssociations": "session_id" must be number, but is string)", true},
      // A channel of another kind is damage, not a route on channel 0 of no entity.
      {"channel of null is zeros", "inboundChannelAssociations", R"({"destination_channel":null})", zero_association,
       ""},
      {"destination channel of a list refused", "inboundChannelAssociations", R"({"destination_channel":[1,2]})", "",
       R"(skipping entry 0 of "inboundChannelAssociations": "destination_channel" must be object, but is array)", true},
      {"source channel of a number refused", "inboundChannelAssociations", R"({"source_channel":5,"gain":-6})", "",
       R"(skipping entry 0 of "inboundChannelAssociations": "source_channel" must be object, but is number)", true},
      {"tone route channel of a text refused", "toneChannelAssociations",
       R"({"tone_session_id":5,"destination_channel":"out"})", "",
       R"(skipping entry 0 of "toneChannelAssociations": "destination_channel" must be object, but is string)", true},
      {"sip call route channel of a number refused", "sipCallChannelAssociations",
       R"({"session_id":7,"source_channel":3})", "",
       R"(skipping entry 0 of "sipCallChannelAssociations": "source_channel" must be object, but is number)", true},
      {"rule channel of a number refused", "automationRules",
       R"({"rule_id":4,"condition":[{"type":4,"party_line":{"party_line_id":1,"channel":2}}]})", "",
       R"(skipping entry 0 of "automationRules": "channel" must be object, but is number)", true},
      {"tone missing keys are 0", "toneChannels", R"({"session_id":3})",
       R"({"frequency":0,"gain":0,"sample_rate":0,"session_id":3,"shape":0,"stream_name":""})", ""},
      {"tone gain -90 is -72", "toneChannels", R"({"gain":-90.7})",
       R"({"frequency":0,"gain":-72,"sample_rate":0,"session_id":0,"shape":0,"stream_name":""})",
       "gain -90.7 dB is outside -72 to +18 dB, set to -72 dB"},
      {"tone name number refused", "toneChannels", R"({"stream_name":5})", "",
       R"(skipping entry 0 of "toneChannels": "stream_name" must be string, but is number)", true},
      {"tone session wins over index", "toneChannelAssociations", R"({"tone_session_id":5,"tone_channel_index":2})",
       Replace(R"({"destination_channel":Z,"gain":0.0,"tone_channel_index":5,"tone_session_id":5})", "Z", kZeroChannel),
       ""},
      {"older tone index alone", "toneChannelAssociations", R"({"tone_channel_index":2})",
       Replace(R"({"destination_channel":Z,"gain":0.0,"tone_channel_index":2,"tone_session_id":2})", "Z", kZeroChannel),
       ""},
      {"tone session text refused", "toneChannelAssociations", R"({"tone_session_id":"5","tone_channel_index":2})", "",
       R"(skipping entry 0 of "toneChannelAssociations": "tone_session_id" must be number, but is string)", true},
      {"sip call route with its gain limited", "sipCallChannelAssociations",
       R"({"session_id":701,"tx_channel_index":1,"source_channel":{"session_id":1001,"entity_type":9},"gain":40})",
       R"({"gain":18.0,"session_id":701,"source_channel":{"channel_index":0,"entity_type":9,"session_id":1001},"tx_channel_index":1})",
       "gain 40 dB is outside -72 to +18 dB, set to 18 dB"},
      {"sip call route of a number refused", "sipCallChannelAssociations", "5", "",
       R"(skipping entry 0 of "sipCallChannelAssociations": it is number, not an object)", true},
      {"recorder of a number refused", "audioRecorders", "5", "",
       R"(skipping entry 0 of "audioRecorders": it is number, not an object)", true},
      {"login profile of a text refused", "httpAuthProfiles", R"("p")", "",
       R"(skipping entry 0 of "httpAuthProfiles": it is string, not an object)", true},
      {"sip call tx index text refused", "sipCallChannelAssociations", R"({"tx_channel_index":"0"})", "",
       R"(skipping entry 0 of "sipCallChannelAssociations": "tx_channel_index" must be number, but is string)", true},
      // Party lines and panels.
      {"plain party line has four keys", "partyLines", R"({"party_line_id":4,"transcription":{"language":"en"}})",
       R"({"categories":[],"page":"","party_line_id":4,"party_line_name":""})", ""},
      {"disabled transcription with a model is written", "partyLines",
       R"({"transcription":{"enabled":false,"model_id":"m"},"mesh_line_uuid":"u"})",
       R"({"categories":[],"mesh_line_uuid":"u","page":"","party_line_id":0,"party_line_name":"","transcription":{"model_id":"m"}})",
       ""},
      {"transcription of a text refused", "partyLines", R"({"transcription":"on"})", "",
       R"(skipping entry 0 of "partyLines": "transcription" must be object, but is string)", true},
      {"categories text refused", "partyLines", R"({"categories":"Show"})", "",
       R"(skipping entry 0 of "partyLines": "categories" must be array, but is string)", true},
      {"category number refused", "partyLines", R"({"categories":["a",1]})", "",
       R"(skipping entry 0 of "partyLines": "categories" must be string, but is number)", true},
      {"party line name number refused", "partyLines", R"({"party_line_name":1})", "",
       R"(skipping entry 0 of "partyLines": "party_line_name" must be string, but is number)", true},
      {"panel of a text refused", "panels", R"("desk")", "",
       R"(skipping entry 0 of "panels": it is string, not an object)", true},
      {"panel of no channels refused", "panels", R"({"panel_id":4,"panel_name":"Desk"})", "",
       R"(skipping entry 0 of "panels": it has neither talk_channel_count nor listen_channel_count)", true},
      {"keys of an empty object are none", "panels", "{" + listen_side + R"(,"key_configurations":{}})",
       listening_panel, ""},
      {"keys of an object with members refused", "panels", R"({"key_configurations":{"a":{}}})", "",
       R"(skipping entry 0 of "panels": "key_configurations" must be array, but is object)", true},
      {"key channels of an empty object are none; codes stand", "panels",
       "{" + listen_side +
           R"(,"talk_codec":256,"talk_packet_time":9,"key_configurations":[{"talk_channels":{},"listen_channels":[{"session_id":5},{}]}]})",
       Replace(Replace(listening_panel, R"("talk_codec":0,"talk_packet_time":0)", R"("talk_codec":256,"talk_packet_time":9)"),
               R"("key_configurations":null)",
               R"("key_configurations":[{"activation":0,"key_position":0,"label":"","listen_channels":[{"channel_index":0,"entity_type":0,"session_id":5},)" +
                   std::string(kZeroChannel) + R"(],"talk_channels":null}])"),
       ""},
      {"key channels of an object with members refused", "panels",
       R"({"key_configurations":[{"talk_channels":{"a":1}}]})", "",
       R"(skipping entry 0 of "panels": "talk_channels" must be array, but is object)", true},
      {"key channel of a number refused", "panels", R"({"key_configurations":[{"listen_channels":[3]}]})", "",
       R"(skipping entry 0 of "panels": "listen_channels" must be object, but is number)", true},
      {"key of a text refused", "panels", R"({"key_configurations":["key"]})", "",
       R"(skipping entry 0 of "panels": "key_configurations" must be object, but is string)", true},
      {"key label number refused", "panels", R"({"key_configurations":[{"label":3}]})", "",
       R"(skipping entry 0 of "panels": "label" must be string, but is number)", true},
      {"key channel session text refused", "panels", R"({"key_configurations":[{"talk_channels":[{"session_id":"5"}]}]})",
       "", R"(skipping entry 0 of "panels": "session_id" must be number, but is string)", true},
      // Recorders, files, SIP accounts.
      {"empty recorder takes the defaults", "audioRecorders", "{}", fresh_recorder, ""},
      // A number that is no format was read as none and written back as WAV.
      {"stored format 4 refused", "audioRecorders", R"({"format":4})", "",
       R"(skipping entry 0 of "audioRecorders": "format" is 4, not a recording format (0 or 1 for WAV, 2 for WavPack))",
       true},
      {"stored format 2 is WavPack", "audioRecorders", R"({"format":2})", Replace(recorder_format, "F", "2"), ""},
      {"stored format -1 refused", "audioRecorders", R"({"format":-1})", "",
       R"(skipping entry 0 of "audioRecorders": "format" is -1, not a recording format (0 or 1 for WAV, 2 for WavPack))",
       true},
      {"stored format 0 is WAV", "audioRecorders", R"({"format":0})", fresh_recorder, ""},
      {"auto start number refused", "audioRecorders", R"({"auto_start":1})", "",
       R"(skipping entry 0 of "audioRecorders": "auto_start" must be boolean, but is number)", true},
      {"concealment text refused", "audioRecorders", R"({"packet_loss_concealment":{"enabled":"yes"}})", "",
       R"(skipping entry 0 of "audioRecorders": "enabled" must be boolean, but is string)", true},
      {"file gain -90 is -72", "audioFiles", R"({"gain":-90})",
       R"({"auto_play":false,"channel_count":0,"duration":0,"file_location":"","gain":-72,"repeat":false,"session_id":0,"start_time":0})",
       "gain -90 dB is outside -72 to +18 dB, set to -72 dB"},
      {"file location number refused", "audioFiles", R"({"file_location":1})", "",
       R"(skipping entry 0 of "audioFiles": "file_location" must be string, but is number)", true},
      {"file session beyond 32 bits refused", "audioFiles", R"({"session_id":4294967297})", "",
       R"(skipping entry 0 of "audioFiles": "session_id" is 4294967297, more than the 32 bits its field holds)", true},
      {"allow list keeps its texts", "sipAccounts", R"({"allow_list":["a","b"]})",
       Replace(sip_list, "L", R"(["a","b"])"), ""},
      {"allow list of null is empty", "sipAccounts", R"({"allow_list":null})", fresh_sip, ""},
      {"allow list entry number refused", "sipAccounts", R"({"allow_list":["a",1,"b"]})", "",
       R"(skipping entry 0 of "sipAccounts": "allow_list" must be string, but is number)", true},
      {"allow list of a text refused", "sipAccounts", R"({"allow_list":"a"})", "",
       R"(skipping entry 0 of "sipAccounts": "allow_list" must be array, but is string)", true},
      // A stored transport is judged as the API's: 2 to 6 stand, any other number is UDP.
      {"stored transport 9 is UDP", "sipAccounts", R"({"session_id":4,"transport_protocol":9})",
       Replace(fresh_sip, R"("session_id":0)", R"("session_id":4)"),
       "SIP account 4: transport_protocol 9 is no known transport, set to 1 (UDP)"},
      {"stored transport 0 is UDP", "sipAccounts", R"({"transport_protocol":0})", fresh_sip,
       "transport_protocol 0 is no known transport, set to 1 (UDP)"},
      {"stored transport -1 is UDP", "sipAccounts", R"({"transport_protocol":-1})", fresh_sip,
       "transport_protocol -1 is no known transport, set to 1 (UDP)"},
      {"stored transport 4294967298 is UDP", "sipAccounts", R"({"transport_protocol":4294967298})", fresh_sip,
       "transport_protocol 4294967298 is no known transport, set to 1 (UDP)"},
      {"stored transport 6 stands", "sipAccounts", R"({"transport_protocol":6})",
       Replace(fresh_sip, R"("transport_protocol":1)", R"("transport_protocol":6)"), ""},
      {"password number refused", "sipAccounts", R"({"password":1234})", "",
       R"(skipping entry 0 of "sipAccounts": "password" must be string, but is number)", true},
      // Automation, mesh devices, HTTP profiles.
      {"rule with only its id", "automationRules", R"({"rule_id":4})", fresh_rule, ""},
      // A list of another kind is damage, not a rule without conditions.
      {"conditions of an object refused", "automationRules", R"({"rule_id":4,"condition":{}})", "",
       R"(skipping entry 0 of "automationRules": "condition" must be array, but is object)", true},
      {"actions of a text refused", "automationRules", R"({"rule_id":4,"actions":"none"})", "",
       R"(skipping entry 0 of "automationRules": "actions" must be array, but is string)", true},
      {"bodies kept whatever the type", "automationRules",
       R"({"rule_id":4,"condition":[{"type":3,"panel_key":{"panel_id":2},"sip_call":{"session_id":5}}]})",
       Replace(fresh_rule, R"("condition":[])",
               R"("condition":[{"panel_key":{"key_position":0,"panel_id":2},"sip_call":{"session_id":5},"type":3}])"),
       ""},
      // A body of another kind is damage, not a body of fresh values.
      {"condition body of a number refused", "automationRules", R"({"rule_id":4,"condition":[{"type":6,"sip_call":5}]})",
       "", R"(skipping entry 0 of "automationRules": "sip_call" must be object, but is number)", true},
      {"action body of a text refused", "automationRules", R"({"rule_id":4,"actions":[{"type":11,"tone":"beep"}]})", "",
       R"(skipping entry 0 of "automationRules": "tone" must be object, but is string)", true},
      {"tolerant bodies keep fresh values", "automationRules",
       R"({"rule_id":4,"condition":[{"gpio":{"edge":"rising","line":7},"remote_mic_kill":{"party_line_id":-1,"scope":1.5,"include_remote":1}}]})",
       Replace(fresh_rule, R"("condition":[])",
               R"("condition":[{"gpio":{"edge":0,"line":""},"remote_mic_kill":{"by_user_id":"","include_remote":false,"party_line_id":0,"scope":0,"web_user_id":""},"type":0}])"),
       ""},
      {"older tone index in an action", "automationRules", R"({"rule_id":4,"actions":[{"tone":{"tone_index":3}}]})",
       Replace(fresh_rule, R"("actions":[])", R"("actions":[{"delay_ms":0,"tone":{"gain":0,"session_id":3,"tone_index":3},"type":0}])"),
       ""},
      {"listen level 40 is 18", "automationRules", R"({"rule_id":4,"actions":[{"party_line":{"listen_db_level":40}}]})",
       Replace(fresh_rule, R"("actions":[])",
               Replace(R"("actions":[{"delay_ms":0,"party_line":{"listen_channel":Z,"listen_db_level":18,"party_line_id":0,"talk_channel":Z},"type":0}])",
                       "Z", kZeroChannel)),
       "listen_db_level 40 dB is outside -72 to +18 dB, set to 18 dB"},
      {"fresh request bodies", "automationRules",
       R"({"rule_id":4,"actions":[{"http_request":{},"grpc_request":{"connection":null,"bindings":[{}]}}]})",
       Replace(fresh_rule, R"("actions":[])",
               R"("actions":[{"delay_ms":0,"grpc_request":{"bindings":[{"field_path":"","value":""}],"connection":)" +
                   fresh_connection + R"(,"descriptor_set":"","method":"","service":""},"http_request":)" + fresh_http +
                   R"(,"type":0}])"),
       ""},
      // A call's connection, bindings or descriptors of another kind would
      // call no target, fill no field or look the method up without them.
      {"grpc connection of a number refused", "automationRules",
       R"({"rule_id":4,"actions":[{"grpc_request":{"connection":5}}]})", "",
       R"(skipping entry 0 of "automationRules": "connection" must be object, but is number)", true},
      {"grpc binding of a number refused", "automationRules",
       R"({"rule_id":4,"actions":[{"grpc_request":{"bindings":[{"field_path":"a","value":"1"},3]}}]})", "",
       R"(skipping entry 0 of "automationRules": "bindings" must be object, but is number)", true},
      {"grpc descriptors not base64 refused", "automationRules",
       R"({"rule_id":4,"actions":[{"grpc_request":{"descriptor_set":"not base64!"}}]})", "",
       R"(skipping entry 0 of "automationRules": "descriptor_set" is not base64 text)", true},
      {"grpc descriptors of a number refused", "automationRules",
       R"({"rule_id":4,"actions":[{"grpc_request":{"descriptor_set":5}}]})", "",
       R"(skipping entry 0 of "automationRules": "descriptor_set" must be string, but is number)", true},
      {"stream activity from the nested older form", "automationRules",
       R"({"rule_id":4,"condition":[{"stream_activity":{"remote_address":{"address":"10.0.0.9","port":5004},"direction":2}}]})",
       Replace(fresh_rule, R"("condition":[])",
               R"("condition":[{"stream_activity":{"address":"10.0.0.9","destination_interface":"","destination_interface_address":"","direction":2,"port":5004,"tcp_role":0,"transport_protocol":1},"type":0}])"),
       ""},
      // Headers, metadata and bindings of another kind are damage, not a call without them.
      {"headers of a number refused", "automationRules",
       R"({"rule_id":4,"actions":[{"http_request":{"headers":5}}]})", "",
       R"(skipping entry 0 of "automationRules": "headers" must be object, but is number)", true},
      {"bindings of an object refused", "automationRules",
       R"({"rule_id":4,"actions":[{"grpc_request":{"bindings":{"field_path":"a"}}}]})", "",
       R"(skipping entry 0 of "automationRules": "bindings" must be array, but is object)", true},
      {"login headers of a text refused", "httpAuthProfiles",
       R"({"profile_id":"p","login_headers":"Authorization"})", "",
       R"(skipping entry 0 of "httpAuthProfiles": "login_headers" must be object, but is string)", true},
      {"header number refused", "automationRules",
       R"({"rule_id":4,"actions":[{"http_request":{"headers":{"X-Count":5}}}]})", "",
       R"(skipping entry 0 of "automationRules": "headers" must be string, but is number)", true},
      {"condition body text refused", "automationRules", R"({"rule_id":4,"condition":[{"keyword":{"keyword":5}}]})", "",
       R"(skipping entry 0 of "automationRules": "keyword" must be string, but is number)", true},
      {"action delay text refused", "automationRules", R"({"rule_id":4,"actions":[{"delay_ms":"soon"}]})", "",
       R"(skipping entry 0 of "automationRules": "delay_ms" must be number, but is string)", true},
      {"enabled text refused", "automationRules", R"({"enabled":"yes"})", "",
       R"(skipping entry 0 of "automationRules": "enabled" must be boolean, but is string)", true},
      {"empty audio configuration", "intermeshDevices", R"({"audio_configurations":[{}]})",
       R"({"audio_configurations":[{"codec":0,"delivery_method":0,"port_range_end":7810,"port_range_start":7800,"stream_allocation_size":2}],"grpc_endpoint":"","name":"","raft_endpoint":"","raft_server_id":0})",
       ""},
      {"audio configurations of an object refused", "intermeshDevices", R"({"audio_configurations":{}})", "",
       R"(skipping entry 0 of "intermeshDevices": "audio_configurations" must be array, but is object)", true},
      {"device of a number refused", "intermeshDevices", "3", "",
       R"(skipping entry 0 of "intermeshDevices": it is number, not an object)", true},
      {"multicast address number refused", "intermeshDevices", R"({"audio_configurations":[{"multicast_address":5}]})", "",
       R"(skipping entry 0 of "intermeshDevices": "multicast_address" must be string, but is number)", true},
      {"raft id text refused", "intermeshDevices", R"({"raft_server_id":"2"})", "",
       R"(skipping entry 0 of "intermeshDevices": "raft_server_id" must be number, but is string)", true},
      {"fresh profile", "httpAuthProfiles", "{}", fresh_profile, ""},
      {"login header number refused", "httpAuthProfiles", R"({"login_headers":{"A":1}})", "",
       R"(skipping entry 0 of "httpAuthProfiles": "login_headers" must be string, but is number)", true},
  };
  // One document and one manager per row, so that damage in one entry cannot influence the next
  // row. The position in the expected lines is 0 throughout, since the stored entry is the only
  // one in its section.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row before may have been refused, and its "skipping entry" line would then fail the last
    // check below for an accepted row.
    log_.clear();
    const json stored = json::parse(row.stored);
    // The inner pair starts with a string, so nlohmann::json makes an object with one member of
    // it. json::array wraps the entry explicitly, which keeps it a one-element list whatever its
    // kind, a bare number such as 7 included.
    const json written = ThroughRecords(row.section, json{{row.section, json::array({stored})}});
    if (row.refused) {
      // Refusal drops the entry, but the section itself is still written. If the section were
      // absent, written would be null and this comparison would fail.
      EXPECT_EQ(written, json::array());
    } else {
      // An ASSERT, because written[0] needs the element. When it fails it leaves the test
      // function, so the rows after it do not run.
      ASSERT_TRUE(written.is_array() && written.size() == 1) << written.dump();
      // Compares text and not JSON values: nlohmann::json treats 0 and 0.0 as equal, and the rows
      // distinguish the integer gain of a tone from the floating-point gain of an association.
      EXPECT_EQ(written[0].dump(), row.written);
    }
    // The expected text may be just a part of the logged line. The row for transport 9 includes
    // the account prefix, for example, while the rows for the other unknown transports start at
    // the field name.
    if (!row.line.empty()) {
      EXPECT_TRUE(log_.any(row.line)) << row.line;
    }
    // An accepted row may still have warned about a limited value, so the check is narrowed to the
    // words that accompany a dropped entry instead of asking for an empty log.
    if (!row.refused) {
      EXPECT_FALSE(log_.any("skipping entry"));
    }
  }
}

// Parses protobuf text format into a message. A parse failure is reported together with the text
// but does not stop the test, so later checks on the returned message may fail as a consequence.
// Enum fields can be given as bare numbers, which the tests use for values such as
// transport_protocol: 9.
template <typename Message>
Message FromText(const std::string& text) {
  Message message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// Covers the constructors that take an API message, the other way into the records beside stored
// JSON. Small tables feed raw enum numbers, while fuller messages are converted there and back
// with ToProto to show which fields are kept and which are dropped.
TEST_F(ChannelRecordsTest, RecordsBuiltFromTheirMessages) {
  // Entity types through the rule; the source's core id kept; the gain limited.
  struct AssociationCase {
    int source_type;
    std::uint32_t stored_type;
  };
  // Types 18 and 9 are stored as they are; 17, 19 and 21 are stored as 0, as is 0 itself. A type
  // outside the kept set thus turns into a channel of no entity instead of failing the conversion.
  for (const AssociationCase c : {AssociationCase{19, 0}, {17, 0}, {18, 18}, {9, 9}, {0, 0}, {21, 0}}) {
    audio_worker::AudioStreamChannelAssociation message;
    message.mutable_source_channel()->set_entity_type(static_cast<audio_worker::EntityType>(c.source_type));
    message.mutable_source_channel()->set_session_id(1001);
    // The core id lands in source_core_id, outside the source channel record, and ToProto must put
    // it back into the channel. If either step dropped it, the message would come back with core
    // 0.
    message.mutable_source_channel()->set_core_id(2);
    message.mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
    // 30 exceeds the upper limit, so the record holds 18 and a warning is logged; the log is
    // checked once, after the loop.
    message.set_gain(30);
    const InboundChannelAssociationsConfig record(message);
    EXPECT_EQ(record.source_channel.entity_type, c.stored_type) << c.source_type;
    EXPECT_EQ(record.source_core_id, 2);
    EXPECT_EQ(record.gain, 18.f);
    audio_worker::AudioStreamChannelAssociation back;
    record.ToProto(&back);
    EXPECT_EQ(back.source_channel().core_id(), 2);
    EXPECT_EQ(static_cast<std::uint32_t>(back.source_channel().entity_type()), c.stored_type);
    EXPECT_EQ(back.destination_channel().entity_type(), audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
  }
  EXPECT_TRUE(log_.any("gain 30 dB is outside -72 to +18 dB, set to 18 dB"));

  // The message sets intramesh_global, yet the written object has no key for it: the flag is not
  // part of the stored tone. The integer gain 40 becomes 18, and the square wave is stored by its
  // number, 2.
  const ToneChannelConfig tone(FromText<audio_worker::ToneChannel>(
      "session_id: 31 stream_name: 'Line-up' frequency: 1000 gain: 40 sample_rate: 48000 shape: TONE_SHAPE_SQUARE_WAVE"
      " intramesh_global: true"));
  EXPECT_EQ(tone.get_json_object().dump(),
            R"({"frequency":1000,"gain":18,"sample_rate":48000,"session_id":31,"shape":2,"stream_name":"Line-up"})");

  struct FormatCase {
    int api;
    int stored;
  };
  // API and stored format numbers differ, so a plain cast would be wrong. API 4 is stored as 2,
  // API 0 and 1 both as 1, while 2, 3 and 9 give 0. Taking API 2 through unchanged would store the
  // number that documents use for WavPack.
  for (const FormatCase c : {FormatCase{0, 1}, {1, 1}, {4, 2}, {2, 0}, {3, 0}, {9, 0}}) {
    audio_worker::AudioRecording message;
    message.set_format(static_cast<audio_worker::AudioRecordingFormat>(c.api));
    EXPECT_EQ(AudioRecorderConfig(message).format, c.stored) << c.api;
  }
  // Without concealment settings the defaults are stored; with them, the kept fields only.
  EXPECT_EQ(AudioRecorderConfig(audio_worker::AudioRecording{}).packet_loss_concealment, PacketLossConcealmentConfig{});
  // The concealment block sets codec and number_of_channels on purpose, although the record keeps
  // neither; the other fields in it have a key in the stored form.
  const AudioRecorderConfig recorder(FromText<audio_worker::AudioRecording>(
      "recording_id: 77 file_path: 'rec/a.wav' number_of_channels: 4 sample_rate: 96000 format: AUDIO_RECORDING_FORMAT_WAVPACK"
      " recording_name: 'Show' auto_start: false max_duration_seconds: 60 max_file_size_bytes: 1000 split_files: true"
      " split_duration_seconds: 30 start_immediately: true write_time_reference: true"
      " packet_loss_concealment { enabled: true fade_after_lost_packets: 5 restore_after_packets: 9 fade_milliseconds: 30"
      " ltc_enabled: true ltc_channel: 2 codec: CODEC_L24 number_of_channels: 4 }"));
  audio_worker::AudioRecording recording_back;
  recorder.ToProto(&recording_back);
  // The stored number 2 has to be mapped back, not cast: API format 2 is a different one, which
  // the table above stores as 0.
  EXPECT_EQ(recording_back.format(), audio_worker::AUDIO_RECORDING_FORMAT_WAVPACK);
  EXPECT_EQ(recording_back.split_duration_seconds(), 30);
  EXPECT_EQ(recording_back.packet_loss_concealment().ltc_channel(), 2);
  // The codec set in the message was dropped by the record, so the converted message shows the
  // enum's unknown value.
  EXPECT_EQ(recording_back.packet_loss_concealment().codec(), audio_worker::CODEC_UNKNOWN);

  struct TransportCase {
    int api;
    std::uint32_t stored;
  };
  // 2, 3 and 6 stand; 0, 7 and 9 become 1, the same substitution that stored accounts get in the
  // big table. Because both ways in agree, an account does not change its transport between being
  // saved and being read again.
  for (const TransportCase c : {TransportCase{0, 1}, {1, 1}, {2, 2}, {3, 3}, {6, 6}, {7, 1}, {9, 1}}) {
    audio_worker::SipAccount message;
    message.set_transport_protocol(static_cast<audio_worker::TransportProtocol>(c.api));
    EXPECT_EQ(SipAccountConfig(message).transport_protocol, c.stored) << c.api;
  }
  const SipAccountConfig account(FromText<audio_worker::SipAccount>(
      "session_id: 701 username: 'desk' password: 'pw' display_name: 'Desk' domain: 'sip.example' port: 5060"
      " transport_protocol: TRANSPORT_PROTOCOL_TLS outbound_proxy: 'proxy' auto_answer: true allow_list: 'a'"
      " allow_list: 'b' strict_allow_list: true skip_registration: true intramesh_global: true"));
  audio_worker::SipAccount account_back;
  account.ToProto(&account_back);
  EXPECT_EQ(account_back.allow_list_size(), 2);
  EXPECT_EQ(account_back.password(), "pw");
  EXPECT_EQ(account_back.transport_protocol(), audio_worker::TRANSPORT_PROTOCOL_TLS);
  EXPECT_TRUE(account_back.skip_registration());
  // An untouched list must be written as [] and not as null, the form a default-constructed json
  // value would take.
  EXPECT_EQ(SipAccountConfig(audio_worker::SipAccount{}).get_json_object()["allow_list"], json::array());

  // Without transcription settings or a mesh line id those keys are left out altogether, which
  // leaves the four compared here.
  const PartyLineConfig line(7, "Production", "Main", {"Show"});
  EXPECT_EQ(line.get_json_object().dump(),
            R"({"categories":["Show"],"page":"Main","party_line_id":7,"party_line_name":"Production"})");
  // Copies are whole; a moved-from line keeps default transcription settings.
  audio_worker::PartyLineTranscription settings;
  settings.set_enabled(true);
  PartyLineConfig source(1, "a", "", {});
  source.set_transcription(settings);
  // Taken before the move, so that emptying source afterwards shows whether the copy holds
  // settings of its own.
  const PartyLineConfig copy = source;
  PartyLineConfig moved = std::move(source);
  EXPECT_TRUE(copy.transcription().enabled());
  EXPECT_TRUE(moved.transcription().enabled());
  // Reading the moved-from line is deliberate: transcription() must return default settings, with
  // enabled false, rather than reach for settings that have moved away.
  EXPECT_FALSE(source.transcription().enabled());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(copy.get_json_object(), moved.get_json_object());
}

// The routing records in their written form: codecs become audio format
// numbers, packet times outside 1..7 become 0, empty lists are written as [],
// and a mapping's gain is limited with its warning.
TEST_F(ChannelRecordsTest, RoutingRecordsWrittenFromTheirMessages) {
  // Taken from the address record itself instead of being spelled out, so the expected texts below
  // do not pin the layout of an empty address.
  const std::string no_address = RemoteAddressConfig(audio_worker::RemoteAddress{}).get_json_object().dump();
  struct IncomingCase {
    audio_worker::Codec codec;
    int packet_time;
    std::vector<std::string> labels;
    std::string written;
  };
  // Opus becomes 256 and L24 becomes 4, while Codec2 gives 0. The packet times test the upper
  // edge: 7 is kept, 8 becomes 0. Labels are independent of number_of_channels, as the cases with
  // 2 channels and no labels show.
  const std::vector<IncomingCase> incoming = {
      {audio_worker::CODEC_OPUS, 3, {"L", "R"},
       R"({"audio_format":256,"channel_labels":["L","R"],"number_of_channels":2,"packet_time":3,)"
       R"("packet_time_custom_microseconds":0,"sample_rate":48000,"source_address":)" + no_address +
           R"(,"stream_id":5,"stream_name":"In"})"},
      {audio_worker::CODEC_CODEC2, 8, {},
       R"({"audio_format":0,"channel_labels":[],"number_of_channels":2,"packet_time":0,)"
       R"("packet_time_custom_microseconds":0,"sample_rate":48000,"source_address":)" + no_address +
           R"(,"stream_id":5,"stream_name":"In"})"},
      {audio_worker::CODEC_L24, 7, {},
       R"({"audio_format":4,"channel_labels":[],"number_of_channels":2,"packet_time":7,)"
       R"("packet_time_custom_microseconds":0,"sample_rate":48000,"source_address":)" + no_address +
           R"(,"stream_id":5,"stream_name":"In"})"},
  };
  for (const auto& c : incoming) {
    audio_worker::IncomingStream message;
    message.set_stream_id(5);
    message.set_number_of_channels(2);
    message.set_sample_rate(48000);
    message.set_codec(c.codec);
    // The cast puts a number outside the accepted range into the message unchanged; reducing it to
    // 0 is left to the record.
    message.set_packet_time(static_cast<audio_worker::PacketTime>(c.packet_time));
    message.set_stream_name("In");
    for (const auto& label : c.labels) message.add_channel_labels(label);
    EXPECT_EQ(IncomingStreamConfig(message).get_json_object().dump(), c.written) << c.codec;
  }

  // One stream covers the outgoing side: G711A is written as 259 and packet time 9 as 0. Neither
  // labels nor destinations are set, so both must appear as []. The key session_version is written
  // here but not for incoming streams.
  audio_worker::OutgoingStream outgoing;
  outgoing.set_stream_id(6);
  outgoing.set_number_of_channels(1);
  outgoing.set_sample_rate(48000);
  outgoing.set_codec(audio_worker::CODEC_G711A);
  outgoing.set_packet_time(static_cast<audio_worker::PacketTime>(9));
  outgoing.set_session_version(3);
  outgoing.set_stream_name("Out");
  EXPECT_EQ(OutgoingStreamConfig(outgoing).get_json_object().dump(),
            R"({"audio_format":259,"channel_labels":[],"destination_addresses":[],"number_of_channels":1,)"
            R"("packet_time":0,"packet_time_custom_microseconds":0,"sample_rate":48000,"session_version":3,)"
            R"("stream_id":6,"stream_name":"Out"})");

  struct MappingCase {
    float gain;
    std::string written;
    std::string warning;
  };
  // -6.5 can be held exactly in binary, so its text survives the widening from float to double.
  // NaN needs a rule of its own: comparisons with it are false, so it passes a test for "below the
  // minimum or above the maximum", and JSON has no number for it.
  const std::vector<MappingCase> mappings = {
      {-6.5f, R"({"gain":-6.5,"incoming_channel_index":1,"incoming_stream_id":5,"outgoing_channel_index":0,"outgoing_stream_id":6})", ""},
      {-80.f, R"({"gain":-72.0,"incoming_channel_index":1,"incoming_stream_id":5,"outgoing_channel_index":0,"outgoing_stream_id":6})",
       "gain -80 dB is outside -72 to +18 dB, set to -72 dB"},
      {std::numeric_limits<float>::quiet_NaN(),
       R"({"gain":0.0,"incoming_channel_index":1,"incoming_stream_id":5,"outgoing_channel_index":0,"outgoing_stream_id":6})",
       "gain was NaN, set to 0 dB"},
  };
  for (const auto& c : mappings) {
    audio_worker::StreamChannelMapping message;
    message.set_incoming_stream_id(5);
    message.set_incoming_channel_index(1);
    message.set_outgoing_stream_id(6);
    message.set_outgoing_channel_index(0);
    message.set_gain(c.gain);
    EXPECT_EQ(StreamChannelMappingConfig(message).get_json_object().dump(), c.written) << c.gain;
    // The log is not cleared between these cases. The two warnings have different texts, so the
    // earlier one cannot stand in for the later one.
    if (!c.warning.empty()) {
      EXPECT_TRUE(log_.any(c.warning)) << c.warning;
    }
  }
}

// The written objects of the SIP account, audio file and output route
// records, and the gain limit in both forms, each with the exact JSON text it
// gives and the one warning (or none) it logs.
TEST_F(ChannelRecordsTest, WrittenObjectsAndGainLimitAsGoldenJson) {
  // The written value is already built when the table is initialized, so the records are converted
  // before the first comparison. Warnings logged in that step, such as the one for transport 9,
  // are cleared by the gain loop further down.
  struct RecordCase {
    const char* what;
    json written;
    const char* golden;
  };
  AudioFilesConfig file;
  file.session_id = 12;
  file.file_location = "files/a.wav";
  file.repeat = true;
  file.gain = -6;
  file.duration = 3000;
  // Larger than 32 bits can hold, so the golden text would differ if the start time were narrowed
  // on its way to JSON.
  file.start_time = 1234567890123;
  file.channel_count = 2;
  // The output route rows take session, type and channel from audio_channel and write them as flat
  // keys: channel_index 1 becomes channels_index, separate from output_device_channels_index 5. A
  // type of 21 is written as 0 while session 44 is kept.
  const std::vector<RecordCase> records = {
      {"SIP account, every field (the mesh flag is not kept)",
       SipAccountConfig(FromText<audio_worker::SipAccount>(
                            "session_id: 701 username: 'desk' password: 'pw' display_name: 'Desk' domain: 'sip.example'"
                            " port: 5060 transport_protocol: TRANSPORT_PROTOCOL_TLS outbound_proxy: 'proxy'"
                            " auto_answer: true allow_list: 'a' allow_list: 'b' strict_allow_list: true"
                            " skip_registration: true intramesh_global: true"))
           .get_json_object(),
       R"({"allow_list":["a","b"],"auto_answer":true,"display_name":"Desk","domain":"sip.example",)"
       R"("outbound_proxy":"proxy","password":"pw","port":5060,"session_id":701,"skip_registration":true,)"
       R"("strict_allow_list":true,"transport_protocol":3,"username":"desk"})"},
      {"SIP account, empty", SipAccountConfig(audio_worker::SipAccount{}).get_json_object(),
       R"({"allow_list":[],"auto_answer":false,"display_name":"","domain":"","outbound_proxy":"","password":"",)"
       R"("port":0,"session_id":0,"skip_registration":false,"strict_allow_list":false,"transport_protocol":1,)"
       R"("username":""})"},
      {"SIP account, transport 9",
       SipAccountConfig(FromText<audio_worker::SipAccount>("session_id: 2 transport_protocol: 9")).get_json_object(),
       R"({"allow_list":[],"auto_answer":false,"display_name":"","domain":"","outbound_proxy":"","password":"",)"
       R"("port":0,"session_id":2,"skip_registration":false,"strict_allow_list":false,"transport_protocol":1,)"
       R"("username":""})"},
      {"audio file", file.get_json_object(),
       R"({"auto_play":false,"channel_count":2,"duration":3000,"file_location":"files/a.wav","gain":-6,)"
       R"("repeat":true,"session_id":12,"start_time":1234567890123})"},
      {"output route",
       RemoteChannelToOutputDeviceConfig(
           FromText<audio_worker::RemoteChannelToOutputDeviceAudio>(
               "audio_channel { entity_type: ENTITYTYPE_INBOUND_CHANNEL session_id: 44 channel_index: 1 }"
               " device_id: 2 output_device_channels_index: 5 gain: -3"))
           .get_json_object(),
       R"({"channels_index":1,"device_id":2,"entity_type":9,"gain":-3,"output_device_channels_index":5,)"
       R"("session_id":44})"},
      {"output route from a video type",
       RemoteChannelToOutputDeviceConfig(FromText<audio_worker::RemoteChannelToOutputDeviceAudio>(
                                             "audio_channel { entity_type: 21 session_id: 44 } device_id: 2"))
           .get_json_object(),
       R"({"channels_index":0,"device_id":2,"entity_type":0,"gain":0,"output_device_channels_index":0,)"
       R"("session_id":44})"},
  };
  // EXPECT_EQ goes on after a mismatch, so one run reports every record that differs.
  for (const auto& c : records) EXPECT_EQ(c.written.dump(), c.golden) << c.what;

  // The float form through a channel association, the integer form through an output route.
  struct GainCase {
    // The route has a gain column of its own because its field is an integer: 18.5 and NaN have no
    // integer form, so those two cases give the route 0, which needs no limiting.
    float gain;
    const char* association;
    int route_gain;
    const char* route;
    const char* warning;  // empty: none
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // -72 and 18 are themselves allowed and must not warn; 18.5 lies just beyond the upper edge. The
  // text columns also tell the two forms apart: the same limit is "18.0" for an association and
  // "18" for a route.
  const std::vector<GainCase> gains = {
      {-6.5f, "-6.5", -6, "-6", ""},
      {-72.f, "-72.0", -72, "-72", ""},
      {18.f, "18.0", 18, "18", ""},
      {0.f, "0.0", 0, "0", ""},
      {18.5f, "18.0", 0, "0", "gain 18.5 dB is outside -72 to +18 dB, set to 18 dB"},
      {-80.f, "-72.0", -80, "-72", "gain -80 dB is outside -72 to +18 dB, set to -72 dB"},
      {30.f, "18.0", 30, "18", "gain 30 dB is outside -72 to +18 dB, set to 18 dB"},
      {nan, "0.0", 0, "0", "gain was NaN, set to 0 dB"},
  };
  for (const auto& c : gains) {
    // Warnings are counted below, so lines from the previous case, or from building the records
    // above, must be gone first.
    log_.clear();
    audio_worker::AudioStreamChannelAssociation association;
    association.mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_INBOUND_CHANNEL);
    association.mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
    association.set_gain(c.gain);
    EXPECT_EQ(InboundChannelAssociationsConfig(association).get_json_object()["gain"].dump(), c.association)
        << c.gain;
    // Counted before the route is built, because the route may log a warning of its own. With a
    // gain of -80 both forms warn, and a count taken later would not show whether the association
    // logged exactly one line.
    const std::size_t float_warnings = log_.matching("dB").size();
    audio_worker::RemoteChannelToOutputDeviceAudio route;
    route.set_gain(c.route_gain);
    EXPECT_EQ(RemoteChannelToOutputDeviceConfig(route).get_json_object()["gain"].dump(), c.route) << c.route_gain;
    const std::string warning = c.warning;
    if (warning.empty()) {
      // Runs after both records were built, so it shows that neither the float nor the integer
      // form logged anything about dB.
      EXPECT_TRUE(log_.matching("dB").empty()) << c.gain;
    } else {
      EXPECT_EQ(float_warnings, 1u) << c.gain;
      // Checks severity as well as text: a limited gain is a warning and no error, since the
      // record goes on with the limited value.
      EXPECT_TRUE(log_.has(orvex::log::LogSeverity::kWarning, warning)) << warning;
    }
  }
  // The integer form warns as the float form does.
  log_.clear();
  // Calls the limiter without a record around it. The second argument becomes the name in the
  // message, so "level" takes the place that "gain" has in the lines above, and -100 is raised to
  // -72.
  EXPECT_EQ(orvex::gain::clampDb<int>(-100, "level"), -72);
  // Asks for exactly one line; a limiter that logged twice for one value would pass a mere
  // presence check.
  EXPECT_EQ(log_.matching("level -100 dB is outside -72 to +18 dB, set to -72 dB").size(), 1u);
}

// Deals with the section as a whole, where the big table deals with its entries: which JSON kinds
// count as an empty list, what happens to the neighbours of an unreadable entry, and how the save
// calls log and replace their sections.
TEST_F(ChannelRecordsTest, SectionFormsAndWriterLines) {
  struct Case {
    const char* name;
    const char* section;
    const char* value;  // nullptr: the document has no such section
    const char* error;  // the ERROR logged; nullptr for none
  };
  // Absence, null and {} are read as an empty list without complaint. An object with members or a
  // text is logged as an error, because it holds something that cannot be read as entries; the
  // message names the JSON kind that was found.
  const Case cases[] = {
      {"missing", "partyLines", nullptr, nullptr},
      {"null", "partyLines", "null", nullptr},
      {"empty object", "partyLines", "{}", nullptr},
      {"object with a member", "partyLines", R"({"a":{}})", R"(the section "partyLines" is object, not a list)"},
      {"text", "panels", R"("x")", R"(the section "panels" is string, not a list)"},
      {"object of devices", "intermeshDevices", R"({"a":{}})", R"(the section "intermeshDevices" is object, not a list)"},
      {"text of profiles", "httpAuthProfiles", R"("x")", R"(the section "httpAuthProfiles" is string, not a list)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // A null value pointer yields a document holding only an unrelated name, so the section is
    // absent while the file is still valid JSON.
    const json document = c.value ? json{{c.section, json::parse(c.value)}} : json{{"name", "no sections"}};
    // The result is [] for the damaged forms too: the read gives no records, and the trip then
    // saves that empty list over the section.
    EXPECT_EQ(ThroughRecords(c.section, document), json::array());
    if (c.error)
      EXPECT_TRUE(log_.has(orvex::log::LogSeverity::kError, c.error));
    else
      EXPECT_FALSE(log_.any("not a list"));
  }

  // One unreadable entry is left out; the entries around it are kept.
  const json associations = json::parse(
      R"([{"gain":-1},{"gain":-2},{"source_channel":{"session_id":"x"}},{"gain":-4}])");
  // Index 2 is refused for its text session_id, so four entries become three and the last, with
  // gain -4, moves from position 3 to position 2.
  const json kept = ThroughRecords("inboundChannelAssociations", json{{"inboundChannelAssociations", associations}});
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[2]["gain"], -4.0);
  // The logged number is the position in the stored list, not in the resulting one, so it leads to
  // the right entry in the document.
  EXPECT_TRUE(log_.any(R"(skipping entry 2 of "inboundChannelAssociations")"));

  // Writers log their section and replace it whole; the tone sections are saved together.
  ConfigurationManager manager(Settings());
  // Drops whatever was logged while the manager was set up, leaving the lines of the save calls
  // below for the order check.
  log_.clear();
  SipAccountConfig account;
  account.session_id = 1;
  // Two accounts are saved first so that the empty save after it has something to remove; if
  // saving merged instead of replacing, they would still be there.
  manager.SaveSipAccountConfigs({account, account});
  manager.SaveSipAccountConfigs({});
  EXPECT_TRUE(manager.GetSipAccounts().empty());
  // One call covers both tone sections. The empty second list must reach the document as [] and
  // not leave its section out.
  manager.SaveGenerateToneChannels({ToneChannelConfig{}}, {});
  EXPECT_TRUE(manager.GetToneChannelAssociations().empty());
  // The saves change the manager's document; this call puts it on disk, where the next checks read
  // it.
  ASSERT_TRUE(manager.WriteConfiguration());
  const json written = json::parse(orvex::testing::ReadWholeFile(DocumentPath()));
  EXPECT_EQ(written["sipAccounts"], json::array());
  EXPECT_EQ(written["toneChannelAssociations"], json::array());
  EXPECT_EQ(written["toneChannels"].size(), 1u);
  // A copy of the log, held in one container because the iterators returned by the lambda below
  // can only be compared when they come from the same one.
  const auto lines = log_.messages();
  // Finds the first line containing the text and returns lines.end() when there is none, which is
  // what the callers compare against.
  const auto at = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_NE(at("ConfigManager: Saving SIP Accounts..."), lines.end());
  ASSERT_NE(at("ConfigManager: Saving Tone Channels..."), lines.end());
  // A smaller iterator means an earlier line, so the tone channels have to be announced before
  // their associations.
  EXPECT_LT(at("ConfigManager: Saving Tone Channels..."), at("ConfigManager: Saving Tone Channel Associations..."));
}

// Checks that each stored section lands in its own list when the configuration is gathered for a
// restore. The section names mix two spellings, such as packetForwarders and duplex_streams, and
// have to be matched exactly.
TEST_F(ChannelRecordsTest, SavedEntityListsForTheRestore) {
  // Ids run from 1 to 13 without repeats across the sections that are checked, so a list filled
  // from a neighbouring section shows a wrong id wherever the id is compared. The partyLines entry
  // reuses 1, and no list is examined for it.
  orvex::testing::WriteWholeFile(
      DocumentPath(),
      R"({"inboundAudioStreams":[{"session_id":1}],"outboundAudioStreams":[{"session_id":2},{"session_id":3}],)"
      R"("packetForwarders":[{"session_id":4}],"audioRecorders":[{"recording_id":5}],"inputAudioDevices":[{"session_id":6}],)"
      R"("outputAudioDevices":[{"device_id":7}],"duplex_streams":[{"session_id":8}],"video_inbound_streams":[{"session_id":9}],)"
      R"("video_outbound_streams":[{"session_id":10}],"video_files":[{"session_id":11}],"video_recordings":[{"session_id":12}],)"
      R"("webcams":[{"session_id":13}],"partyLines":[{"party_line_id":1}]})");
  const ConfigurationManager manager(Settings());
  const orvex::SavedEntityLists lists = orvex::fromSavedConfiguration(manager);
  ASSERT_EQ(lists.inbound_audio_streams.size(), 1u);
  EXPECT_EQ(lists.outbound_audio_streams.size(), 2u);
  // The outbound list is the only one stored with two entries, so it also shows that the stored
  // order is kept: session 2 first, then session 3.
  EXPECT_EQ(lists.outbound_audio_streams[1].session_id, 3u);
  // at(0) throws on an empty list, which gtest reports as a failure of this test, rather than
  // reading beyond the end.
  EXPECT_EQ(lists.packet_forwarding_streams.at(0).session_id, 4u);
  EXPECT_EQ(lists.audio_recorders.at(0).recording_id, 5);
  EXPECT_EQ(lists.input_audio_devices.size(), 1u);
  EXPECT_EQ(lists.output_audio_devices.size(), 1u);
  // Duplex streams and webcams are read through accessor functions, while the audio records above
  // have plain fields.
  EXPECT_EQ(lists.duplex_streams.at(0).session_id(), 8u);
  EXPECT_EQ(lists.video_inbound_streams.size(), 1u);
  EXPECT_EQ(lists.video_outbound_streams.size(), 1u);
  EXPECT_EQ(lists.video_files.size(), 1u);
  EXPECT_EQ(lists.video_recordings.size(), 1u);
  EXPECT_EQ(lists.webcams.at(0).session_id(), 13u);
}

// Checks that SaveAndWrite holds the document for its whole sequence. While the first thread is
// between SetName and SetVersion, a second one tries to store and write; it must not get in, and
// no half-finished document may reach the disk. Once the sequence ends the second writer proceeds,
// and the final file must contain both halves plus the second writer's section.
TEST_F(ChannelRecordsTest, EveryWriterOfTheDocumentWaitsForASequenceOfSaves) {
  // A hook that stores a section of its own and writes, on another thread, in
  // the middle of a sequence of saves: the speech-to-text settings through
  // SaveAndWrite, the mesh devices as a Save and a write of their own.
  struct Hook {
    const char* name;
    // The section that must be in the file at the end, as evidence that the second writer did get
    // its turn.
    const char* section;
    // Runs on the second thread against the same manager, and has to both store and write before
    // it returns.
    std::function<void(ConfigurationManager&)> write;
  };
  // The first hook wraps its save in a SaveAndWrite of its own, so it waits in one piece. The
  // second makes two separate calls, and it too must be held back although neither call goes
  // through SaveAndWrite.
  const Hook hooks[] = {
      {"speech-to-text settings", "speechToTextSettings",
       [](ConfigurationManager& m) { m.SaveAndWrite([](ConfigurationManager& h) { h.SaveSpeechToTextSettings({}); }); }},
      {"mesh devices", "intermeshDevices",
       [](ConfigurationManager& m) {
         m.SaveIntermeshDeviceConfigs({IntermeshDeviceConfig{}});
         m.WriteConfiguration();
       }},
  };
  for (const auto& hook : hooks) {
    SCOPED_TRACE(hook.name);
    // The previous hook's file would break the check that nothing is on disk in mid-sequence.
    // std::filesystem::remove does not treat an absent file as an error, so the first round needs
    // no special case.
    std::filesystem::remove(DocumentPath());
    ConfigurationManager manager(Settings());
    // Set on the second thread and polled on the first, hence atomic.
    std::atomic<bool> other_wrote{false};
    // Declared outside the lambda because it can only be joined after SaveAndWrite returns: a join
    // inside would wait for a thread that is itself waiting for the sequence to end.
    std::thread other;
    const bool wrote = manager.SaveAndWrite([&](ConfigurationManager& m) {
      m.SetName("first half");
      // Started between the two setters, so the second writer arrives when the document has its
      // new name but not yet its new version. The captured references stay valid because the
      // thread is joined before they go out of scope.
      other = std::thread([&] {
        hook.write(manager);
        other_wrote = true;
      });
      // A passing run waits out the full 200 ms, since the condition is meant to stay false. A
      // second thread that is slow to start cannot make this fail.
      EXPECT_FALSE(orvex::testing::WaitUntil([&] { return other_wrote.load(); }, std::chrono::milliseconds(200)));
      // Nothing with only the first half of the sequence reached the disk.
      EXPECT_FALSE(std::filesystem::exists(DocumentPath()));
      // Completes the sequence after the second writer has had its chance to get in; a version of
      // 2 on disk therefore stands for the second half.
      m.SetVersion(2);
    });
    // Has to precede the reads below and the end of the loop body: destroying a std::thread that
    // is still joinable terminates the program.
    other.join();
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(other_wrote);
    // Whatever was written last holds the whole sequence.
    const json on_disk = json::parse(orvex::testing::ReadWholeFile(DocumentPath()));
    // The two threads change one document in the same manager, and the second starts from the
    // finished sequence, so its write carries the name and version along.
    EXPECT_EQ(on_disk["name"], "first half");
    EXPECT_EQ(on_disk["version"], 2);
    // Waiting must not cost the second writer its change: its section has to be in the file beside
    // the name and version.
    EXPECT_TRUE(on_disk.contains(hook.section));
  }
}

}  // namespace
