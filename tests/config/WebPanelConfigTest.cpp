/*
 * Pins down how the browser panel settings are read, refused, migrated and saved. The first two
 * tests work on text alone: they parse ini text over the defaults, then check the resulting
 * struct, the problem report and the written form. The fixture tests go through real files in a
 * temporary folder, where each load stands for one start of the engine and the next load shows
 * what an earlier save left on disk. Order matters there, since later steps reuse or remove the
 * files of earlier ones.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/WebPanelConfig.h"
#include "config/RefusalLog.h"
#include "support/CapturingLogSink.h"
#include "support/TempFolder.h"

namespace orvex {
namespace {

using config::KeyId;
using config::ParseReport;
using orvex::testing::BadValue;
using orvex::testing::CapturingLogSink;
using orvex::testing::ReadWholeFile;
using orvex::testing::TempFolder;
using orvex::testing::WriteWholeFile;

// Parsing starts from the defaults, so a key that is missing or refused shows up in the result as
// its default. Refusals go into the caller's report.
WebPanelConfigData parseWebPanel(const std::string& text, ParseReport& report) {
  return WebPanelConfigSchema::parseDocument(ini::IniDocument::Parse(text),
                                             WebPanelConfigData::defaults(), report);
}

TEST(WebPanelConfigSchemaTest, RefusedValuesKeepTheirDefaults) {
  using E = ConfigValueError;
  // Unknown words count as OutOfRange too, and matching is by case: "OPUS" and "Voice" are
  // refused. Several numbers sit one step outside a limit, such as bitrate 5, where the next test
  // accepts 6, and height 143, where it accepts 144. packet_time_ms takes certain values and not a
  // plain range: 30 is refused although 60 is accepted.
  const BadValue cases[] = {
      {"web_panel", "enabled", "sometimes", E::NotBoolean},
      {"web_panel", "web_port", "0", E::OutOfRange},
      {"web_panel", "webrtc_udp_port", "x", E::NotANumber},
      {"web_panel", "http_redirect_port", "65536", E::OutOfRange},
      {"panel_audio", "codec", "OPUS", E::OutOfRange},
      {"panel_audio", "application", "Voice", E::OutOfRange},
      {"panel_audio", "bitrate_kbps", "5", E::OutOfRange},
      {"panel_audio", "bitrate_kbps", "511", E::OutOfRange},
      {"panel_audio", "complexity", "11", E::OutOfRange},
      {"panel_audio", "packet_time_ms", "30", E::OutOfRange},
      {"panel_audio", "packet_time_ms", "61", E::OutOfRange},
      {"panel_audio", "packet_loss_percent", "101", E::OutOfRange},
      {"panel_audio", "fec", "2", E::NotBoolean},
      {"panel_video", "codec", "h265", E::OutOfRange},
      {"panel_video", "max_kbps", "99", E::OutOfRange},
      {"panel_video", "max_height", "143", E::OutOfRange},
      {"panel_video", "max_fps", "61", E::OutOfRange},
      {"sessions", "idle_timeout_s", "0", E::OutOfRange},
      {"sessions", "hard_timeout_s", "1d", E::TrailingCharacters},
      {"webrtc", "max_unbound_connections", "0", E::OutOfRange},
      {"webrtc", "max_unbound_per_address", "x", E::NotANumber},
      {"web_panel", "max_connections_per_address", "0", E::OutOfRange},
      {"web_panel", "max_connections", "100001", E::OutOfRange},
      {"web_panel", "request_head_timeout_ms", "99", E::OutOfRange},
  };
  const auto defaults = WebPanelConfigSchema::keyValues(WebPanelConfigData::defaults());
  for (const BadValue& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.text);
    // A new sink for each case keeps the refusal logged for one value from satisfying the check of
    // the next.
    CapturingLogSink log;
    ParseReport report;
    const std::string text = std::string("[") + c.section + "]\n" + c.key + "=" + c.text + "\n";
    // Comparing the whole struct also proves that a refused key changes no other setting.
    EXPECT_EQ(parseWebPanel(text, report), WebPanelConfigData::defaults());
    // This has to be an ASSERT, because the next lines dereference begin(), which is invalid on an
    // empty report. A failure here ends the whole test, so the remaining cases do not run.
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems.begin()->first.key, c.key);
    EXPECT_EQ(report.problems.begin()->second, c.error);
    testing::ExpectRefusalLogged(log, WebPanelConfigSchema::kName, ini::IniDocument::Parse(text),
                                 report, defaults, c.section, c.key, c.text, c.error);
  }
}

TEST(WebPanelConfigSchemaTest, AcceptedValuesAndWrittenForms) {
  ParseReport report;
  // Covers accepted edges and special spellings: 0 turns the redirect port into an empty optional,
  // g711a is another name for pcma, and an stun_servers line with nothing after it gives the
  // default list.
  const auto r = parseWebPanel(
      "[web_panel]\nbind_address=::\nhttp_redirect_port=0\nmax_connections_per_address=4\nrequest_head_timeout_ms=800\n"
      "[panel_audio]\ncodec=g711a\nbitrate_kbps=6\npacket_time_ms=60\n"
      "[panel_video]\nmax_height=144\ncodec=av1\n[sessions]\nidle_timeout_s=2147483647\n"
      "[webrtc]\nstun_servers=\nmax_unbound_connections=5\n",
      report);
  EXPECT_TRUE(report.problems.empty());
  EXPECT_TRUE(r.bind_address.isV6());
  EXPECT_FALSE(r.http_redirect_port);
  EXPECT_EQ(r.audio_profile.codec, panel_media::AudioCodec::pcma);
  EXPECT_EQ(r.audio_profile.bitrate_kbps, 6u);
  EXPECT_EQ(r.video_profile.max_height, 144u);
  EXPECT_EQ(r.idle_timeout_s.count(), 2147483647);
  EXPECT_EQ(r.stun_servers, WebPanelConfigData::kDefaultStunServers);
  EXPECT_EQ(r.max_unbound_connections, 5u);
  // Neither this key nor max_connections is in the text, so both checks show defaults surviving
  // beside changed neighbours.
  EXPECT_EQ(r.max_unbound_per_address, 8u);
  EXPECT_EQ(r.max_connections_per_address, 4u);
  EXPECT_EQ(r.max_connections, 2048u);
  EXPECT_EQ(r.request_head_timeout_ms.count(), 800);

  const auto keys = WebPanelConfigSchema::keyValues(r);
  // The count covers every key of the schema, set or not, so adding or removing a key means
  // changing it.
  EXPECT_EQ(keys.size(), 33u);
  ini::IniDocument doc;
  for (const auto& kv : keys) doc.Set(kv.key.section, kv.key.key, kv.value);
  // Values are written in one fixed form, whatever was read: the empty redirect port becomes "0"
  // again and g711a comes out as pcma.
  EXPECT_EQ(doc.value("web_panel", "http_redirect_port"), "0");
  EXPECT_EQ(doc.value("panel_audio", "codec"), "pcma");
  EXPECT_EQ(doc.value("web_panel", "bind_address"), "::");
  ParseReport again;
  // Round trip: what keyValues writes must parse back to an equal struct, or a save followed by a
  // restart would change settings.
  EXPECT_EQ(WebPanelConfigSchema::parseDocument(doc, WebPanelConfigData::defaults(), again), r);
  // An emptied STUN list is written so that it reads back empty, not as the default.
  WebPanelConfigData emptied = r;
  emptied.stun_servers.clear();
  ini::IniDocument emptiedDoc;
  for (const auto& kv : WebPanelConfigSchema::keyValues(emptied)) emptiedDoc.Set(kv.key.section, kv.key.key, kv.value);
  EXPECT_EQ(WebPanelConfigSchema::parseDocument(emptiedDoc, WebPanelConfigData::defaults(), again), emptied);

  ParseReport pair;
  // A certificate without its key is refused as a pair, and the problem is filed under the key
  // left empty, not under the one that was given.
  parseWebPanel("[certificates]\ncertificate_file=/a/cert.pem\nprivate_key_file=\n", pair);
  EXPECT_EQ(pair.problems.at(KeyId{"certificates", "private_key_file"}),
            ConfigValueError::CertificatePairIncomplete);
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty folder and
// log. tmp_ must stay declared before path_ and engine_, because their initialisers call it and
// members are initialised in declaration order.
class WebPanelConfigTest : public ::testing::Test {
 protected:
  WebPanelConfig::Loaded load() {
    auto loaded = WebPanelConfig::loadFromFile(path_, engine_);
    // EXPECT and not ASSERT, since ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(loaded);
    return std::move(*loaded);
  }
  TempFolder tmp_;
  std::string path_ = tmp_.file("web_panel.ini");
  std::string engine_ = tmp_.file("audio_mixing_engine.ini");
  CapturingLogSink log_;
};

TEST_F(WebPanelConfigTest, FirstStartTakesTheKeysOutOfTheEngineFile) {
  WriteWholeFile(engine_, "[system_config]\nweb_port = 9443\n");
  auto loaded = load();
  EXPECT_TRUE(loaded.moved);
  EXPECT_EQ(loaded.cell.read()->data.web_port, 9443);
  // The engine file names no WebRTC port, so it follows the moved HTTPS port, 9443.
  EXPECT_EQ(loaded.cell.read()->data.webrtc_udp_port, 9443);
  const auto doc = ini::IniDocument::Parse(ReadWholeFile(path_));
  EXPECT_EQ(doc.value("web_panel", "web_port"), "9443");
  EXPECT_EQ(doc.value("web_panel", "webrtc_udp_port"), "9443");
  // This key was not in the engine file: the newly created file also receives settings that are at
  // their defaults.
  EXPECT_EQ(doc.value("panel_video", "max_kbps"), "1500");
  EXPECT_TRUE(log_.any("WebPanelConfig: moving the browser panel settings from " + engine_ +
                       " to " + path_));
  // Once the file exists the engine file is never read again.
  WriteWholeFile(engine_, "[system_config]\nweb_port = 7443\n");
  EXPECT_EQ(load().cell.read()->data.web_port, 9443);
}

TEST_F(WebPanelConfigTest, MigrationTakesBothPortsAndReportsRefusedOnes) {
  WriteWholeFile(engine_, "[system_config]\nweb_port = 9443\nwebrtc_udp_port = 9000\n");
  auto both = load();
  EXPECT_EQ(both.cell.read()->data.webrtc_udp_port, 9000);

  // Without the panel file the next load counts as a first start again and looks in the engine
  // file.
  std::filesystem::remove(path_);
  WriteWholeFile(engine_, "[system_config]\nweb_port = abc\n");
  auto bad = load();
  // A refused value still counts as a move; the port itself falls back to 8443.
  EXPECT_TRUE(bad.moved);
  EXPECT_EQ(bad.cell.read()->data.web_port, 8443);
  EXPECT_TRUE(log_.has(log::LogSeverity::kWarning,
                       "WebPanelConfig: [system_config] web_port in " + engine_ +
                           " is not a number, so using the default"));

  std::filesystem::remove(path_);
  // The earlier loads logged their moves, which would fail the check below that nothing was moved.
  log_.clear();
  // rpc_port is not a panel setting, so an engine file holding just that gives nothing to move.
  WriteWholeFile(engine_, "[system_config]\nrpc_port = 1\n");
  auto none = load();
  EXPECT_FALSE(none.moved);
  EXPECT_FALSE(log_.any("moving"));
  EXPECT_EQ(none.cell.read()->data, WebPanelConfigData::defaults());
}

TEST_F(WebPanelConfigTest, WebRtcPortFollowsTheHttpsPortUnlessGiven) {
  // A key present with no value is treated like a missing one: the WebRTC port takes 9443 from
  // web_port.
  WriteWholeFile(path_, "[web_panel]\nweb_port = 9443\nwebrtc_udp_port =\n");
  auto loaded = load();
  EXPECT_FALSE(loaded.moved);
  EXPECT_EQ(loaded.cell.read()->data.webrtc_udp_port, 9443);
  // Loading an existing file leaves its text as it was; the port worked out in memory is not
  // written back.
  EXPECT_EQ(ReadWholeFile(path_), "[web_panel]\nweb_port = 9443\nwebrtc_udp_port =\n");
  // A new HTTPS port alone keeps the WebRTC port the engine runs with: the
  // file is given it, or the next start would move it to the new port.
  {
    auto guard = loaded.cell.write();
    guard->data.web_port = 9444;
    ASSERT_TRUE(guard->save());
  }
  EXPECT_EQ(load().cell.read()->data.webrtc_udp_port, 9443);
  {
    auto again = load();
    auto guard = again.cell.write();
    guard->data.web_port = 9445;
    // With both ports changed, the new WebRTC port is stored as given, in place of the 9443 kept
    // by the save before.
    guard->data.webrtc_udp_port = 9445;
    ASSERT_TRUE(guard->save());
  }
  EXPECT_EQ(load().cell.read()->data.webrtc_udp_port, 9445) << ReadWholeFile(path_);
  // The line taken out by hand while the engine runs is a hand edit: a save
  // of another setting leaves it out, so the next start follows the HTTPS port.
  WriteWholeFile(path_, "[web_panel]\nweb_port = 9443\nwebrtc_udp_port = 9000\n");
  {
    auto running = load();
    WriteWholeFile(path_, "[web_panel]\nweb_port = 9443\n");
    auto guard = running.cell.write();
    guard->data.call_signaling_enabled = false;
    ASSERT_TRUE(guard->save());
  }
  // Had the save put back the 9000 still held in memory, this would read 9000 and undo the hand
  // edit.
  EXPECT_EQ(load().cell.read()->data.webrtc_udp_port, 9443) << ReadWholeFile(path_);

  WriteWholeFile(path_, "[web_panel]\nweb_port = 9443\nwebrtc_udp_port = x\n");
  // A refused port is not the same as an absent one: "x" gives the default 8443 and does not
  // follow web_port to 9443.
  EXPECT_EQ(load().cell.read()->data.webrtc_udp_port, 8443);
}

TEST_F(WebPanelConfigTest, SavingOneChangeKeepsTheRestAndUnreadableFileStaysInMemory) {
  const std::string text = "; panel\n[web_panel]\nweb_port = 9443 ; IT\nwebrtc_udp_port=9443\n";
  WriteWholeFile(path_, text);
  auto loaded = load();
  EXPECT_EQ(ReadWholeFile(path_), text);
  {
    auto guard = loaded.cell.write();
    guard->data.advertised_addresses = "203.0.113.7";
    ASSERT_TRUE(guard->save());
  }
  // Only the changed key is added, in a new section at the end. The comments, the spacing and the
  // line without spaces around its equals sign stay byte for byte.
  EXPECT_EQ(ReadWholeFile(path_), text + "\n[webrtc]\nadvertised_addresses=203.0.113.7\n");

  std::filesystem::remove(path_);
  // A directory in the file's place makes reading fail without relying on file permissions, which
  // would not stop a test run as root.
  std::filesystem::create_directory(path_);
  log_.clear();
  auto memory = load();
  EXPECT_FALSE(memory.cell.read()->hasFile());
  EXPECT_FALSE(log_.any("web_port = "));
  // Nothing is stored while the file cannot be read, and the save says so.
  EXPECT_FALSE(memory.cell.write()->save());
  // The failed save must not have replaced what stands at the path.
  EXPECT_TRUE(std::filesystem::is_directory(path_));

  // Nor while the file could not be created at the load (its temporary file's
  // place is taken), though the settings run in memory all the same.
  std::filesystem::remove(path_);
  // The inner folder keeps the blocking directory from being empty, so a plain remove cannot clear
  // it out of the way.
  std::filesystem::create_directories(tmp_.path() / "web_panel.ini.tmp" / "taken");
  auto uncreated = load();
  EXPECT_FALSE(uncreated.cell.read()->hasFile());
  EXPECT_FALSE(uncreated.moved);
  EXPECT_FALSE(uncreated.cell.write()->save());
  EXPECT_FALSE(std::filesystem::exists(path_));
}

}  // namespace
}  // namespace orvex
