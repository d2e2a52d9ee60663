/*
 * Checks how the engine's system settings go from ini text to a typed record and back to disk. The
 * schema cases parse strings over a base record and look at the values, the reported problems and
 * the migrated keys. The fixture cases load real files from a temporary folder, often several
 * times over one path to stand for restarts, and compare the record in memory, the log lines and
 * the bytes left on disk. Much of what is pinned is when a load may rewrite the file and when it
 * must leave it alone. Log capture, the minimum log level and the log budget are shared by the
 * whole process, so cases that change them put them back.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "config/EngineConfigs.h"
#include "config/ServiceUtils.h"
#include "config/SystemConfig.h"
#include "config/SystemConfigSchema.h"
#include "config/RefusalLog.h"
#include "logging/LogSiteBudget.h"
#include "support/CapturingLogSink.h"
#include "support/NetworkNamespace.h"
#include "support/TempFolder.h"
#include "support/ThreadCpuTime.h"

namespace orvex {
namespace {

using config::KeyId;
using config::ParseReport;
using orvex::testing::BadValue;
using orvex::testing::CapturingLogSink;
using orvex::testing::ReadWholeFile;
using orvex::testing::TempFolder;
using orvex::testing::WriteWholeFile;

// Parses over the built-in defaults, so a key missing from the text comes out with its default
// value. Problems and renamed keys go to the caller's report, which should be a fresh one for each
// parse, since the cases count its entries.
SystemConfigData parseSystem(const std::string& text, ParseReport& report) {
  return SystemConfigSchema::parseDocument(ini::IniDocument::Parse(text),
                                           SystemConfigData::defaults(), report);
}

// With nothing in the text, the result must equal the base record exactly and neither list of the
// report may gain an entry.
TEST(SystemConfigSchemaTest, EmptyDocumentGivesTheDefaults) {
  ParseReport report;
  EXPECT_EQ(parseSystem("", report), SystemConfigData::defaults());
  EXPECT_TRUE(report.problems.empty());
  EXPECT_TRUE(report.migrated.empty());
  const auto keys = SystemConfigSchema::keyValues(SystemConfigData::defaults());
  // Adding or removing a schema key changes this count, and a key placed first or last changes the
  // names below. Such a change has to be made here too.
  EXPECT_EQ(keys.size(), 71u);
  EXPECT_EQ(keys.front().key.key, "ptp_interface_address");
  EXPECT_EQ(keys.back().key.key, "stream_listener_max_connections");
}

// Every refused value keeps the default and is reported under its key.
// key, bad value, the WARNING line and the default kept.
TEST(SystemConfigSchemaTest, RefusedValuesKeepTheirDefaults) {
  using E = ConfigValueError;
  // Each row breaks one rule, many by a single step past the range: 65536 for a port, 256 for a
  // TTL, 64 for a DSCP. The error kinds are told apart: "-1" is read as a number and is out of
  // range, "+1" and "http" are not numbers, and "5m" starts as a number but has text after it.
  // 4294967296 is one more than 32 bits can hold and is refused, while 4294967295 is held at the
  // longest delay in a later case.
  const BadValue cases[] = {
      {"system_config", "rpc_port", "0", E::OutOfRange},
      {"system_config", "rpc_port", "http", E::NotANumber},
      {"system_config", "sdp_address", "192.168.1.1", E::NotMulticast},
      {"system_config", "sdp_address_port", "65536", E::OutOfRange},
      {"system_config", "multicast_ttl", "256", E::OutOfRange},
      {"system_config", "mdns_ttl", "0", E::OutOfRange},
      {"system_config", "sync_interval", "-1", E::OutOfRange},
      {"system_config", "log_level", "4", E::OutOfRange},
      {"system_config", "log_file", "/no/such/folder/engine.log", E::DirectoryMissing},
      {"system_config", "audio_provider", "WINDOWS_ASIO", E::AsioNotSupported},
      {"system_config", "audio_provider", "macosx_core", E::UnknownAudioProvider},
      {"system_config", "ignore_master_clock", "maybe", E::NotBoolean},
      {"system_config", "ptp_interface_address", "::1", E::Ipv6NotSupported},
      {"system_config", "mdns_host_name", "bad_name", E::InvalidHostname},
      {"turn", "turn_server_address", "[::1]", E::InvalidHost},
      {"turn", "turn_allocation_lifetime_sec", "0", E::OutOfRange},
      {"turn", "turn_tls_port", "70000", E::OutOfRange},
      {"grpc_auth", "restart_cooldown_s", "5m", E::TrailingCharacters},
      {"link_test", "max_mbps", "0", E::OutOfRange},
      {"link_test", "max_duration_s", "0", E::OutOfRange},
      {"audio_tuning", "early_window_ms", "401", E::OutOfRange},
      {"audio_tuning", "ptp_throttler", "-1", E::OutOfRange},
      {"audio_tuning", "playout_delay_ms", "4294967296", E::OutOfRange},
      {"nmos", "node_id", "not-a-uuid", E::InvalidUuid},
      {"nmos", "nmos_port", "+1", E::NotANumber},
      {"scheduler", "scheduler_port_range_end", "0", E::OutOfRange},
      {"avb", "gptp_domain", "128", E::OutOfRange},
      {"network", "address_family_preference", "IPv6", E::NotAddressFamily},
      {"network", "audio_dscp", "64", E::OutOfRange},
      {"network", "stream_listener_max_connections", "0", E::OutOfRange},
  };
  // Rendered once for all rows, because the defaults do not depend on the row. The logging check
  // receives them to compare with what was kept.
  const auto defaults = SystemConfigSchema::keyValues(SystemConfigData::defaults());
  for (const BadValue& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.text);
    // A new sink and a new report for each row, so that a line or problem of an earlier row cannot
    // satisfy this one.
    CapturingLogSink log;
    ParseReport report;
    const std::string text = std::string("[") + c.section + "]\n" + c.key + " = " + c.text + "\n";
    const auto record = parseSystem(text, report);
    // The whole record is compared, not just the key's own field, so a refused value that
    // disturbed another setting would show up as well.
    EXPECT_EQ(record, SystemConfigData::defaults());
    // Stops the case when the map is empty, since the next lines dereference begin(). Exactly one
    // entry also means that one bad value is not reported twice.
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems.begin()->first.key, c.key);
    EXPECT_EQ(report.problems.begin()->second, c.error);
    // The text is parsed a second time because parseSystem keeps its document to itself.
    testing::ExpectRefusalLogged(log, SystemConfigSchema::kName, ini::IniDocument::Parse(text),
                                 report, defaults, c.section, c.key, c.text, c.error);
  }
}

// The counterpart of the refused rows: values exactly on a limit (TTL 0, window 400, domain 127)
// and unusual spellings are taken without a report. The record is then written out key by key and
// parsed again.
TEST(SystemConfigSchemaTest, AcceptedEdgesAndWrittenForms) {
  ParseReport report;
  const auto r = parseSystem(
      "[system_config]\nmulticast_ttl=0\nsdp_address=239.69.1.1\nlog_level=2\n"
      "audio_provider=LINUX_ALSA\nrpc_bind_address=::1\n"
      "[turn]\nturn_tls_port=5349\nturn_server_address=FE80:0:0:0:0:0:0:1\n"
      "[link_test]\nmax_mbps=2.5\n[audio_tuning]\nearly_window_ms=400\nplayout_delay_ms=400\n"
      "[avb]\ngptp_domain=127\n[grpc_auth]\nmode=required\n"
      "[network]\naddress_family_preference=ipv6\n"
      "[nmos]\nnode_id=0F8FAD5B-D9CB-469F-A165-70867728950E\n",
      report);
  EXPECT_TRUE(report.problems.empty());
  EXPECT_EQ(r.base.multicast_ttl, 0);
  EXPECT_EQ(r.audio_tuning.playout_delay_ms.count(), 400);
  EXPECT_EQ(r.base.sdp_address.toString(), "239.69.1.1");
  // The setting is a number and the record holds a severity: 2 becomes kError, and the refused
  // rows show that 4 is already outside the range.
  EXPECT_EQ(r.base.log_level, log::LogSeverity::kError);
  EXPECT_EQ(r.base.audio_provider, AudioProvider::LINUX_ALSA);
  // The address is written in the file without brackets, and they are added only when it is
  // rendered as the host of a URI.
  EXPECT_EQ(r.base.rpc_bind_address.toUriHost(), "[::1]");
  // Shows that ::1 came from the text, because the default is the unspecified address.
  EXPECT_TRUE(SystemConfigData::defaults().base.rpc_bind_address.isUnspecified());
  EXPECT_EQ(r.turn.turn_tls_port, 5349);
  // The host is stored in its short lower-case form, so FE80:0:0:0:0:0:0:1 becomes fe80::1 and the
  // two spellings compare equal.
  EXPECT_EQ(r.turn.turn_server_address, "fe80::1");
  EXPECT_EQ(r.max_mbps, 2.5);
  EXPECT_EQ(r.audio_tuning.early_window_ms.count(), 400);
  EXPECT_EQ(r.gptp_domain, 127);
  EXPECT_EQ(r.grpc_auth_mode, AuthMode::Required);
  EXPECT_EQ(r.address_family_preference, AddressFamilyPreference::Ipv6);

  // Written forms survive a round trip through the file.
  ini::IniDocument doc;
  // Every key is written, including those the text never named. That is why ptp_throttler, absent
  // above, can be read back below as "1".
  for (const auto& kv : SystemConfigSchema::keyValues(r)) doc.Set(kv.key.section, kv.key.key, kv.value);
  ParseReport again;
  // Full equality is needed here: a value whose written form parses to something slightly
  // different would drift with each save and load.
  EXPECT_EQ(SystemConfigSchema::parseDocument(doc, SystemConfigData::defaults(), again), r);
  EXPECT_EQ(doc.value("link_test", "max_mbps"), "2.5");
  EXPECT_EQ(doc.value("audio_tuning", "ptp_throttler"), "1");
  EXPECT_EQ(doc.value("grpc_auth", "mode"), "required");
  // The stored form has no brackets, unlike toUriHost() above.
  EXPECT_EQ(doc.value("system_config", "rpc_bind_address"), "::1");

  // A turn_tls_port of 0 stands for no port. It tests as false in the record and is written as "0"
  // again, so the choice is still spelled out in the file after a save.
  ParseReport cleared;
  const auto noTls = parseSystem("[turn]\nturn_tls_port=0\n", cleared);
  EXPECT_FALSE(noTls.turn.turn_tls_port);
  ini::IniDocument written;
  for (const auto& kv : SystemConfigSchema::keyValues(noTls))
    written.Set(kv.key.section, kv.key.key, kv.value);
  EXPECT_EQ(written.value("turn", "turn_tls_port"), "0");
}

// The certificate and its key only count as a pair. Each step uses its own report, because the
// steps look at the problems of a single parse.
TEST(SystemConfigSchemaTest, CertificatePairRule) {
  TempFolder tmp;
  ParseReport one;
  const auto onlyCert = parseSystem("[certificates]\ncertificate_file=/etc/orvex/cert.pem\n", one);
  EXPECT_FALSE(onlyCert.certificates.tls);
  // The problem is filed under the key that is missing, not under the one that was given.
  EXPECT_EQ(one.problems.at(KeyId{"certificates", "private_key_file"}),
            ConfigValueError::CertificatePairIncomplete);

  ParseReport dir;
  parseSystem("[certificates]\ncertificate_file=" + tmp.path().string() +
            "\nprivate_key_file=/etc/orvex/key.pem\n",
        dir);
  // A folder given as the certificate is one problem. The pair is not reported as incomplete on
  // top of it, since both keys were written.
  ASSERT_EQ(dir.problems.size(), 1u);
  EXPECT_EQ(dir.problems.at(KeyId{"certificates", "certificate_file"}),
            ConfigValueError::IsDirectory);

  ParseReport both;
  // The parse accepts paths without opening the files; whether they can be read is checked later
  // by hasUsableTlsCertificates(), as TlsFileCheck shows.
  const auto pair = parseSystem(
      "[certificates]\ncertificate_file=/a/cert.pem\nprivate_key_file=/a/key.pem\n", both);
  ASSERT_TRUE(pair.certificates.tls);
  EXPECT_EQ(pair.certificates.tls->private_key_file, "/a/key.pem");
  EXPECT_TRUE(both.problems.empty());

  // Over a base with an identity, one path replaces its half of the pair.
  ParseReport over;
  // The base already holds /a/cert.pem and /a/key.pem. Naming only the certificate gives
  // /b/cert.pem with /a/key.pem, and the incomplete pair rule does not apply because the base
  // supplies the other half.
  const auto merged = SystemConfigSchema::parseDocument(
      ini::IniDocument::Parse("[certificates]\ncertificate_file=/b/cert.pem\n"), pair, over);
  EXPECT_EQ(merged.certificates.tls->certificate_file, "/b/cert.pem");
  EXPECT_EQ(merged.certificates.tls->private_key_file, "/a/key.pem");
  EXPECT_TRUE(over.problems.empty());
}

// A device id that is the node's id too is refused: the node keeps its id,
// the device the one it had (none on a first read, and NMOS makes one).
TEST(SystemConfigSchemaTest, ADeviceIdThatIsTheNodeIdIsRefused) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ParseReport first;
  // The two ids differ only in letter case. The refusal shows that they are compared as ids and
  // not as text.
  const auto record = parseSystem("[nmos]\nnode_id=" + id + "\ndevice_id=0F8FAD5B-D9CB-469F-A165-70867728950E\n", first);
  ASSERT_TRUE(record.nmos.node_id);
  EXPECT_EQ(record.nmos.node_id->text, id);
  EXPECT_FALSE(record.nmos.device_id);
  ASSERT_EQ(first.problems.size(), 1u);
  EXPECT_EQ(first.problems.at(KeyId{"nmos", "device_id"}), ConfigValueError::SameAsNodeId);

  // Here the clash is with the base: the text names only device_id, and its value equals the node
  // id the base already had. The check must therefore look at the merged record and not just at
  // the keys of the text.
  SystemConfigData base = SystemConfigData::defaults();
  base.nmos.node_id = Uuid{id};
  base.nmos.device_id = Uuid{"11111111-2222-4333-8444-555555555555"};
  ParseReport over;
  const auto merged =
      SystemConfigSchema::parseDocument(ini::IniDocument::Parse("[nmos]\ndevice_id=" + id + "\n"), base, over);
  // The earlier device id stays in place; a refusal does not clear it.
  EXPECT_EQ(merged.nmos.device_id, base.nmos.device_id);
  EXPECT_EQ(over.problems.at(KeyId{"nmos", "device_id"}), ConfigValueError::SameAsNodeId);
}

// A file's playout delay past the longest the channels serve, or below the
// shortest a mix can play, is held at that bound, with a warning, rather
// than falling to the default.
TEST(SystemConfigSchemaTest, APlayoutDelayBeyondTheLongestIsHeldAtTheLongest) {
  // One written value, the delay it is held at, and the end of the warning, which is appended to
  // the key and the text as written.
  struct Case {
    const char* text;
    std::int64_t held;
    const char* warning;
  };
  // 401 is the first value past the limit and becomes 400, 4294967295 is the largest that fits in
  // 32 bits and is still held, and 0 is raised to 1. The limits are spelled out in the expected
  // warnings, so changing either constant means changing these strings.
  for (const Case& c : {Case{"401", kMaxPlayoutDelayMs, " is beyond the longest playout delay, 400 ms, so 400 ms is used"},
                        Case{"599", kMaxPlayoutDelayMs, " is beyond the longest playout delay, 400 ms, so 400 ms is used"},
                        Case{"4294967295", kMaxPlayoutDelayMs,
                             " is beyond the longest playout delay, 400 ms, so 400 ms is used"},
                        Case{"0", kMinPlayoutDelayMs, " is below the shortest playout delay, 1 ms, so 1 ms is used"}}) {
    SCOPED_TRACE(c.text);
    CapturingLogSink log;
    ParseReport report;
    const auto r = parseSystem(std::string("[audio_tuning]\nplayout_delay_ms = ") + c.text + "\n", report);
    EXPECT_EQ(r.audio_tuning.playout_delay_ms.count(), c.held);
    // A held value is not a refused one. It leaves no entry in the report, and the warning below
    // is the only trace of the change.
    EXPECT_TRUE(report.problems.empty());
    EXPECT_TRUE(log.has(log::LogSeverity::kWarning,
                        std::string("[audio_tuning] playout_delay_ms = ") + c.text + c.warning));
  }
}

// So is a forwarding lead past the longest, under either of its names.
TEST(SystemConfigSchemaTest, AForwardingLeadBeyondTheLongestIsHeldAtTheLongest) {
  // 10001 is one past the limit. The third row uses the older key name, which must reach the same
  // limit.
  for (const char* text : {"forwarding_lead_ms = 10001", "forwarding_lead_ms = 4294967295",
                           "outbound_jitter_ms = 4294967295"}) {
    SCOPED_TRACE(text);
    CapturingLogSink log;
    ParseReport report;
    // A valid playout delay stands next to the long lead, to show that holding one leaves the
    // other at its written 25.
    const auto r = parseSystem(std::string("[audio_tuning]\n") + text + "\nplayout_delay_ms = 25\n", report);
    EXPECT_EQ(r.audio_tuning.forwarding_lead_ms.count(), kMaxForwardingLeadMs);
    EXPECT_EQ(r.audio_tuning.playout_delay_ms.count(), 25);
    EXPECT_TRUE(report.problems.empty());
    EXPECT_TRUE(
        log.has(log::LogSeverity::kWarning, " is beyond the longest forwarding lead, 10000 ms, so 10000 ms is used"));
  }
  // The limit itself is a valid value: 10000 is kept as written.
  ParseReport report;
  const auto longest = parseSystem("[audio_tuning]\nforwarding_lead_ms = 10000\n", report);
  EXPECT_EQ(longest.audio_tuning.forwarding_lead_ms.count(), 10000);
}

// inbound_jitter_ms is still read as playout_delay_ms, and the report lists the move under the new
// name.
TEST(SystemConfigSchemaTest, LegacyPlayoutDelayName) {
  ParseReport report;
  const auto r = parseSystem("[audio_tuning]\ninbound_jitter_ms = 25\n", report);
  EXPECT_EQ(r.audio_tuning.playout_delay_ms.count(), 25);
  EXPECT_TRUE(report.migrated.contains(KeyId{"audio_tuning", "playout_delay_ms"}));
  // When both names are present the current one wins, whatever their order: 30 is used although 25
  // comes first. Nothing is then listed as migrated, because the old key supplied no value.
  ParseReport both;
  const auto r2 = parseSystem("[audio_tuning]\ninbound_jitter_ms = 25\nplayout_delay_ms = 30\n", both);
  EXPECT_EQ(r2.audio_tuning.playout_delay_ms.count(), 30);
  EXPECT_TRUE(both.migrated.empty());
}

// Gives each case its own folder, an ini path in it that does not exist yet, and a sink that sees
// the log from before the first load. A case writes the file it needs, or none for a first start,
// and then calls load().
class SystemConfigTest : public ::testing::Test {
 protected:
  // The cases read the lines a load writes, and the loads of one run of the
  // whole program (its cases one after another) spend the budget of the
  // statements that write them: each case has them all.
  SystemConfigTest() { log::SetLogSiteBudgetOn(false); }
  // Restores the state found at construction rather than simply switching the budget on, so a run
  // that had it off keeps it off.
  ~SystemConfigTest() override { log::SetLogSiteBudgetOn(budget_was_on_); }

  // The detected address is fixed here, so the results do not depend on the host's network. A null
  // address leaves the lookup as the environment has it by default. The string is copied into the
  // lambda, which may outlive the caller's pointer. The two side files are only named, not
  // created; a case creates them if it needs them.
  SystemConfigEnvironment env(const char* address = "192.168.1.20") {
    SystemConfigEnvironment e;
    if (address) e.preferredLocalIpv4 = [a = std::string(address)] { return a; };
    e.webPanelFile = tmp_.file("web_panel.ini");
    e.intrameshFile = tmp_.file("intramesh.ini");
    return e;
  }
  // Always reads the same path, so calling it again within a case acts as the next start on
  // whatever the previous one left behind.
  std::optional<SystemConfig::Cell> load(SystemConfigEnvironment e) {
    return SystemConfig::loadFromFile(path_, std::move(e));
  }

  // Must stay a member initializer: it runs before the constructor's body switches the budget off,
  // and so records the earlier state.
  bool budget_was_on_ = log::LogSiteBudgetOn();
  TempFolder tmp_;
  // Declared after tmp_, because members are initialized in order of declaration and this one
  // needs the folder's path.
  std::string path_ = tmp_.file("audio_mixing_engine.ini");
  CapturingLogSink log_;
};

TEST_F(SystemConfigTest, FirstStartCreatesTheFileWithTheChosenInterface) {
  auto cell = load(env());
  ASSERT_TRUE(cell);
  EXPECT_TRUE(log_.has(log::LogSeverity::kWarning, "does not exist, creating it"));
  EXPECT_TRUE(log_.has(log::LogSeverity::kInfo,
                       "SystemConfig: ptp_interface_address is not set, using the preferred "
                       "local IPv4 192.168.1.20"));
  // The file is read back independently of the cell, so the checks below are about what reached
  // the disk and not what is in memory.
  auto parsed = config::IniFile<SystemConfigSchema>::read(path_, SystemConfigData::defaults());
  ASSERT_TRUE(parsed);
  // One detected address fills both interface keys of the new file. The rest of the file gets the
  // defaults, such as port 50051.
  EXPECT_EQ(parsed->file.document.value("system_config", "ptp_interface_address"), "192.168.1.20");
  EXPECT_EQ(parsed->file.document.value("system_config", "audio_interface_address"),
            "192.168.1.20");
  EXPECT_EQ(parsed->file.document.value("system_config", "rpc_port"), "50051");
  EXPECT_TRUE(log_.any("SystemConfig: [system_config] rpc_port = '50051'"));
  EXPECT_EQ(cell->read()->iniFile(), std::filesystem::path(path_));
}

TEST_F(SystemConfigTest, DetectedInterfaceIsNotWrittenIntoAnExistingFile) {
  // An empty value counts as not set, so detection steps in. The odd spacing and the trailing
  // remark are there to show up any rewriting, and the remark must not become part of the port.
  const std::string text = "[system_config]\nptp_interface_address =\nrpc_port = 6000 ; ours\n";
  WriteWholeFile(path_, text);
  auto cell = load(env());
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->read()->data.base.ptp_interface_address->text(), "192.168.1.20");
  EXPECT_EQ(cell->read()->data.base.rpc_port, 6000);
  // The detected address lives in memory only. Comparing every byte shows that the load did not
  // write at all.
  EXPECT_EQ(ReadWholeFile(path_), text);
}

// A first start before DHCP answered finds only a link-local address (before
// any network is up, only the loopback): it runs on it, but the new file
// leaves the interfaces open, so the start after the network came up takes
// the routable address. The neighbours of 169.254/16
// are routable and are kept.
TEST_F(SystemConfigTest, ALinkLocalFirstChoiceIsNotKeptInTheNewFile) {
  // A detected address, whether a new file may keep it, and the warning expected when it may not.
  struct Row {
    const char* detected;
    bool kept;
    const char* warning = "is a link-local address";
  };
  for (const Row row : {Row{"169.254.10.1", false}, Row{"169.254.255.255", false}, Row{"169.253.255.255", true},
                        Row{"169.255.0.1", true}, Row{"127.0.0.1", false, "is the loopback address"},
                        Row{"127.255.0.1", false, "is the loopback address"}}) {
    SCOPED_TRACE(row.detected);
    // Without the file each row is a first start again. The log is cleared too, since the next
    // check also requires the warning to be absent for kept rows.
    std::filesystem::remove(path_);
    log_.clear();
    auto first = load(env(row.detected));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->read()->data.base.ptp_interface_address->text(), row.detected);
    EXPECT_EQ(first->read()->data.base.audio_interface_address->text(), row.detected);
    EXPECT_EQ(log_.has(log::LogSeverity::kWarning, row.warning), !row.kept);
    auto parsed = config::IniFile<SystemConfigSchema>::read(path_, SystemConfigData::defaults());
    ASSERT_TRUE(parsed);
    const std::string written = row.kept ? row.detected : "";
    // The "-" tells a missing key from an empty one. For an address that is not kept, the key must
    // be in the file with an empty value.
    EXPECT_EQ(parsed->file.document.value("system_config", "ptp_interface_address").value_or("-"), written);
    EXPECT_EQ(parsed->file.document.value("system_config", "audio_interface_address").value_or("-"), written);
    // An unrelated change saved while running keeps them open.
    first->write()->data.base.rpc_port = 6001;
    // The save must not take the running address for a change made by the engine. If it did, a
    // link-local address would be fixed in the file by any unrelated save.
    EXPECT_TRUE(first->write()->save());
    parsed = config::IniFile<SystemConfigSchema>::read(path_, SystemConfigData::defaults());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->file.document.value("system_config", "ptp_interface_address").value_or("-"), written);

    // The next start detects a routable address. A row that was kept still runs on its own
    // address, while the others move to 192.168.1.20.
    auto next = load(env("192.168.1.20"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->read()->data.base.ptp_interface_address->text(), row.kept ? row.detected : "192.168.1.20");
    EXPECT_EQ(next->read()->data.base.audio_interface_address->text(), row.kept ? row.detected : "192.168.1.20");
    // The changed port shows that this start read the saved file and did not create a new one.
    EXPECT_EQ(next->read()->data.base.rpc_port, 6001);
  }
}

// A load that ends without its file (unreadable, or not creatable) writes
// nothing later, and says so to whoever saves: the change is lost at the next
// start. An object made in memory only has nothing to lose.
TEST_F(SystemConfigTest, UnreadableFileRunsOnDefaultsAndNeverWrites) {
  // A folder at the file's path exists but cannot be read as a file, whatever rights the test runs
  // with.
  std::filesystem::create_directory(path_);
  auto cell = load(env());
  ASSERT_TRUE(cell);
  EXPECT_TRUE(log_.has(log::LogSeverity::kError, "so continuing with defaults"));
  // The settings are not listed as if they had been read from a file.
  EXPECT_FALSE(log_.any("rpc_port = "));
  EXPECT_FALSE(cell->read()->iniFile());
  {
    auto guard = cell->write();
    guard->data.base.rpc_port = 7000;
    // The change does apply in memory; false tells the caller that it will not last.
    EXPECT_FALSE(guard->save());
  }
  EXPECT_TRUE(std::filesystem::is_directory(path_));

  // The parent folder "absent" is never made, so creating the file fails. This reaches the same
  // state as above by the other route.
  const std::string uncreatable = tmp_.file("absent") + "/audio_mixing_engine.ini";
  auto created = SystemConfig::loadFromFile(uncreatable, env());
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->read()->iniFile());
  EXPECT_FALSE(created->write()->save());
  EXPECT_FALSE(std::filesystem::exists(uncreatable));

  auto memory = SystemConfig::inMemory(SystemConfigData::defaults());
  ASSERT_TRUE(memory);
  // True although nothing is written, because no file was ever meant to hold this record.
  EXPECT_TRUE(memory->write()->save());
}

// The access control mode is read without regard to case; any other text runs
// as required, with an ERROR, so that a typo can never open the API.
TEST_F(SystemConfigTest, AuthModeFailsClosed) {
  const std::pair<const char*, AuthMode> accepted[] = {
      {"Required", AuthMode::Required}, {"REQUIRED", AuthMode::Required},
      {"Permissive", AuthMode::Permissive}, {"OFF", AuthMode::Off}, {"off", AuthMode::Off}};
  for (const auto& [text, mode] : accepted) {
    SCOPED_TRACE(text);
    WriteWholeFile(path_, std::string("[grpc_auth]\nmode = ") + text + "\n");
    auto cell = load(env());
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->read()->data.grpc_auth_mode, mode);
    // An accepted mode leaves this text empty; it is filled only when the written mode was
    // refused.
    EXPECT_TRUE(cell->read()->refusedAuthMode().empty());
  }
  EXPECT_FALSE(log_.any("mode value"));

  // "on" and "0" would pass as switches elsewhere but are not modes. Both must end as required,
  // just like a plain misspelling.
  for (const char* typo : {"requried", "on", "0"}) {
    SCOPED_TRACE(typo);
    const std::string text = std::string("[grpc_auth]\nmode = ") + typo + "\n";
    WriteWholeFile(path_, text);
    auto cell = load(env());
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->read()->data.grpc_auth_mode, AuthMode::Required);
    // The text is kept as it was written, so that it can be shown later than the log line.
    EXPECT_EQ(cell->read()->refusedAuthMode(), typo);
    EXPECT_TRUE(log_.has(log::LogSeverity::kError,
                         std::string("SystemConfig: [grpc_auth] mode value '") + typo +
                             "' is not off, permissive or required, so access control runs as "
                             "required"));
    // The usual refusal line says that the default is used, here 'off', which is the opposite of
    // what runs. Only the special ERROR may appear.
    EXPECT_FALSE(log_.any("mode value '" + std::string(typo) + "' is not a valid"));
    EXPECT_FALSE(log_.any("so using the default 'off'"));
    EXPECT_EQ(ReadWholeFile(path_), text) << "the file is left for it to be fixed";
  }
}

// The engine settings of all three files with many keys in one section load
// (read, report, save check) in well under a second.
TEST_F(SystemConfigTest, ManyKeysLoadQuickly) {
  // The keys run from k0 to k99999, which makes 888,922 bytes. The text must stay below the size
  // limit checked next, so that it is parsing that gets timed.
  std::string text = "[system_config]\nrpc_port = 6000\n";
  for (int i = 0; i < 100000; ++i) text += "k" + std::to_string(i) + "=1\n";
  ASSERT_LT(text.size(), config::kMaxSettingsFileBytes);
  WriteWholeFile(path_, text);
  // The two other files exist, as on every start but the first.
  WriteWholeFile(tmp_.file("web_panel.ini"), "[web_panel]\n");
  WriteWholeFile(tmp_.file("intramesh.ini"), "[intramesh]\n");
  // Processor time of this thread is measured, not elapsed time, so other work on the machine does
  // not make the case fail. It is also why work moved to another thread would not be counted.
  const auto start = orvex::testing::ThreadCpuTime();
  auto configs = EngineConfigs::loadFromDirectory(tmp_.path());
  const auto took = orvex::testing::ThreadCpuTime() - start;
  ASSERT_TRUE(configs);
  EXPECT_EQ(configs->system.read()->data.base.rpc_port, 6000);
  // Tens of milliseconds on an idle machine; a quadratic parse took minutes.
  EXPECT_LT(took, std::chrono::seconds(3));
  std::cout << "loading 100000 keys took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms of processor time\n";
  // Unknown keys are neither removed nor rewritten, even in this number.
  EXPECT_EQ(ReadWholeFile(path_), text);
}

// The built-in audio provider is this platform's own; one written in the file
// is kept as it is.
TEST_F(SystemConfigTest, AudioProviderDefaultsToThePlatformsOwn) {
#if defined(__linux__)
  EXPECT_TRUE(platformAudioProvider() == AudioProvider::LINUX_PULSE ||
              platformAudioProvider() == AudioProvider::LINUX_ALSA);
#endif
  EXPECT_EQ(SystemConfigData::defaults().base.audio_provider, platformAudioProvider());
  auto created = load(env());
  ASSERT_TRUE(created);
  // A new file names the provider explicitly, in the form without spaces around the equals sign.
  EXPECT_NE(ReadWholeFile(path_).find("audio_provider=" +
                                      std::string(audioProviderName(platformAudioProvider())) + "\n"),
            std::string::npos);

  // A known provider name is accepted even where the platform's own is another, and the load does
  // not replace it. Names are matched by case: the refused rows include "macosx_core".
  const std::string text = "[system_config]\naudio_provider = MACOSX_CORE\n";
  WriteWholeFile(path_, text);
  auto kept = load(env());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->read()->data.base.audio_provider, AudioProvider::MACOSX_CORE);
  EXPECT_EQ(ReadWholeFile(path_), text);
}

TEST_F(SystemConfigTest, AudioDriftFramesMigratesOnce) {
  // The old key stands beside the newer one on purpose: 30 must replace the 18 already written,
  // and must also set the forwarding lead.
  WriteWholeFile(path_, "[audio_tuning]\naudio_drift_frames = 30\nplayout_delay_ms = 18\n");
  auto cell = load(env());
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->read()->data.audio_tuning.playout_delay_ms.count(), 30);
  EXPECT_EQ(cell->read()->data.audio_tuning.forwarding_lead_ms.count(), 30);
  EXPECT_TRUE(log_.any("SystemConfig: migrating [audio_tuning] audio_drift_frames=30 to "
                       "playout_delay_ms and forwarding_lead_ms"));
  EXPECT_TRUE(log_.any("SystemConfig: removed obsolete [audio_tuning] audio_drift_frames"));
  const std::string after = ReadWholeFile(path_);
  // The old key has to leave the file in the same load. If it stayed, each later start would
  // migrate it again and overwrite a delay chosen since.
  EXPECT_EQ(after.find("audio_drift_frames"), std::string::npos);
  EXPECT_NE(after.find("playout_delay_ms=30"), std::string::npos);
  EXPECT_NE(after.find("forwarding_lead_ms=30"), std::string::npos);

  // Neither value can be migrated, yet the key is still removed. With no playout_delay_ms in the
  // text, the 18 found here is the default.
  for (const char* text : {"0", "abc"}) {
    log_.clear();
    WriteWholeFile(path_, std::string("[audio_tuning]\naudio_drift_frames = ") + text + "\n");
    auto again = load(env());
    EXPECT_EQ(again->read()->data.audio_tuning.playout_delay_ms.count(), 18);
    EXPECT_EQ(ReadWholeFile(path_).find("audio_drift_frames"), std::string::npos);
  }
  // The log is cleared at the start of each round, so what is left after the loop belongs to
  // "abc", the last one.
  EXPECT_TRUE(log_.has(log::LogSeverity::kWarning,
                       "SystemConfig: [audio_tuning] audio_drift_frames 'abc' is not a number, so "
                       "it is not migrated"));

  // A delay beyond the longest playout delay holds the playout delay there,
  // as a playout_delay_ms of the file beyond it is held, and moves the
  // forwarding lead.
  log_.clear();
  // The two targets have different limits: 700 is past the 400 of the playout delay but well
  // within the 10000 of the forwarding lead, so the one old value gives 400 and 700.
  WriteWholeFile(path_, "[audio_tuning]\naudio_drift_frames = 700\n");
  auto long_one = load(env());
  ASSERT_TRUE(long_one);
  EXPECT_EQ(long_one->read()->data.audio_tuning.playout_delay_ms.count(), kMaxPlayoutDelayMs);
  EXPECT_EQ(long_one->read()->data.audio_tuning.forwarding_lead_ms.count(), 700);
  EXPECT_TRUE(log_.has(log::LogSeverity::kWarning,
                       "SystemConfig: playout_delay_ms is held at 400 ms: [audio_tuning] audio_drift_frames=700 is "
                       "beyond the longest playout delay"));
  // The held value is what gets written, so the next start finds a valid delay and has nothing to
  // hold.
  EXPECT_NE(ReadWholeFile(path_).find("playout_delay_ms=400"), std::string::npos);

  // And one beyond the longest forwarding lead holds the lead there.
  log_.clear();
  WriteWholeFile(path_, "[audio_tuning]\naudio_drift_frames = 4294967295\n");
  auto longest = load(env());
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->read()->data.audio_tuning.forwarding_lead_ms.count(), kMaxForwardingLeadMs);
  EXPECT_TRUE(log_.has(log::LogSeverity::kWarning,
                       "SystemConfig: forwarding_lead_ms is held at 10000 ms: [audio_tuning] "
                       "audio_drift_frames=4294967295 is beyond the longest forwarding lead"));
}

// A moved key is dropped from this file only when the file it now belongs to exists. Removing it
// sooner would lose the only copy of the setting.
TEST_F(SystemConfigTest, MovedKeysLeaveOnlyOnceTheirNewFileExists) {
  const std::string text = "[system_config]\nweb_port = 9443\nraft_port = 7200\n";
  WriteWholeFile(path_, text);
  ASSERT_TRUE(load(env()));
  EXPECT_EQ(ReadWholeFile(path_), text);  // nothing moved yet: neither new file exists
  // An empty file is enough: its existence decides, not its content.
  WriteWholeFile(tmp_.file("web_panel.ini"), "");
  ASSERT_TRUE(load(env()));
  // The keys are judged one by one. web_port goes because web_panel.ini exists now, and raft_port
  // stays because intramesh.ini still does not.
  EXPECT_EQ(ReadWholeFile(path_), "[system_config]\nraft_port = 7200\n");
  EXPECT_TRUE(log_.any(
      "SystemConfig: removed [system_config] web_port, which is in its own file now"));
}

TEST_F(SystemConfigTest, SavingOneChangeKeepsTheRestOfTheFile) {
  // The comment, the unknown key, the foreign section and the blank line are all things a file
  // written anew from the record would lose.
  const std::string text =
      "# hand-written\n[system_config]\nptp_interface_address = 10.9.9.9\nrpc_port = 6000\n"
      "foreign = yes\n\n[vendor]\nkey = value\n";
  WriteWholeFile(path_, text);
  auto cell = load(env());
  ASSERT_TRUE(cell);
  // Loading a file that lacks most keys does not fill them in.
  EXPECT_EQ(ReadWholeFile(path_), text);
  EXPECT_FALSE(log_.any("resolved to"));  // a literal needs no resolve line
  {
    auto guard = cell->write();
    guard->data.base.sip_port = 5070;
    ASSERT_TRUE(guard->save());
  }
  // The new key goes at the end of its own section, before the blank line and [vendor]. Lines that
  // did not change keep their spacing; only the added one has the compact form.
  EXPECT_EQ(ReadWholeFile(path_),
            "# hand-written\n[system_config]\nptp_interface_address = 10.9.9.9\nrpc_port = 6000\n"
            "foreign = yes\nsip_port=5070\n\n[vendor]\nkey = value\n");
}

TEST_F(SystemConfigTest, SecretsAreHiddenInEveryLogLineAndTheFileIsOwnerOnly) {
  // All the secrets share the start "pw-", so a single search over the log finds a leak of any of
  // them, old or new.
  WriteWholeFile(path_,
                 "[turn]\nturn_password = pw-one\nturn_auth_secret = pw-two\n"
                 "[nmos]\nnmos_auth_secret = pw-three\n");
  ::chmod(path_.c_str(), 0644);
  auto cell = load(env());
  ASSERT_TRUE(cell);
  {
    // A hand edit and an engine change of the same secret while running.
    WriteWholeFile(path_,
                   "[turn]\nturn_password = pw-hand\nturn_auth_secret = pw-two\n"
                   "[nmos]\nnmos_auth_secret = pw-three\n");
    // The file changed after the load, so the save meets a different value on disk. That path logs
    // the change, and the line has to hide the secret too.
    auto guard = cell->write();
    guard->data.turn.turn_password = Secret("pw-engine");
    ASSERT_TRUE(guard->save());
  }
  // The file was readable by others before the load, with mode 0644, and after the save only its
  // owner can read or write it.
  EXPECT_EQ(testing::FileMode(path_), 0600u);
  EXPECT_TRUE(log_.any("SystemConfig: [turn] turn_password = (hidden)"));
  EXPECT_TRUE(log_.any("SystemConfig: [nmos] nmos_auth_secret = (hidden)"));
  EXPECT_TRUE(log_.any("turn_password was changed on disk to (hidden)"));
  for (const auto& line : log_.lines()) EXPECT_EQ(line.text.find("pw-"), std::string::npos) << line.text;
  // The engine's value wins over the hand edit, and the file holds the real text while the log has
  // only the placeholder.
  EXPECT_NE(ReadWholeFile(path_).find("turn_password=pw-engine"), std::string::npos);
}

TEST_F(SystemConfigTest, InterfaceProblemsNameTheKeyAndTheHostInterfaces) {
  WriteWholeFile(path_, "[system_config]\nptp_interface_address = en9\n");
  auto cell = load(env());
  ASSERT_TRUE(cell);
  EXPECT_TRUE(log_.has(log::LogSeverity::kError,
                       "SystemConfig: ptp_interface_address 'en9' is not the name of a network "
                       "interface on this machine. Keeping it, but anything using it fails until "
                       "it resolves."));
  const auto problems = cell->read()->interfaceProblems();
  // One bad name gives two problems: audio_interface_address is not in the file and takes over the
  // PTP interface, so it fails with it.
  ASSERT_EQ(problems.size(), 2u);
  const std::string expected =
      "ptp_interface_address 'en9' is not an IP address or the name of a network interface on "
      "this machine";
  // Only the beginning is compared first, because the rest lists the interfaces of the host that
  // runs the test and is left out when there are none.
  EXPECT_EQ(problems[0].substr(0, expected.size()), expected);
  const std::string interfaces = ServiceUtils::describeIpv4Interfaces();
  if (!interfaces.empty()) {
    EXPECT_EQ(problems[0], expected + "; the interfaces are " + interfaces);
  }
  // rfind with position 0 tests whether the text starts with this.
  EXPECT_EQ(problems[1].rfind("audio_interface_address 'en9'", 0), 0u);

  WriteWholeFile(path_, "[system_config]\nptp_interface_address = 10.9.9.9\n");
  EXPECT_TRUE(load(env())->read()->interfaceProblems().empty());
  WriteWholeFile(path_, "[system_config]\nptp_interface_address = lo\n");
  auto lo = load(env());
  EXPECT_TRUE(lo->read()->interfaceProblems().empty());
  EXPECT_EQ(interfaceIpv4Text(lo->read()->data.base.ptp_interface_address), "127.0.0.1");
  // With no address to show, the written name is returned, so a caller still has something to
  // display; no interface at all gives an empty text.
  EXPECT_EQ(interfaceIpv4Text(InterfaceAddress::createUnresolved("en9")), "en9");
  EXPECT_EQ(interfaceIpv4Text(std::nullopt), "");
}

// An interface of this host that has no IPv4 address (yet) is told as one, in
// the problem that puts the engine in safe mode and refuses the setting: not
// as a name that is not there. The thread runs in a namespace whose "orvbare0"
// has no address and whose "orvA" has two.
TEST_F(SystemConfigTest, AnInterfaceWithoutAnIpv4AddressIsNamedAsOne) {
  NetworkNamespacePair net;
  if (!net.Available()) GTEST_SKIP() << net.WhyNot();
  // Makes a link that is up but was given no address. The output is discarded, so a failure shows
  // only in the exit status.
  ASSERT_EQ(std::system(("ip -n " + net.NameA() + " link add orvbare0 type veth peer name orvbare1 >/dev/null 2>&1 && ip -n " +
                         net.NameA() + " link set orvbare0 up")
                            .c_str()),
            0);
  // Has to come before the load, because the name is looked up among the interfaces of the
  // namespace the thread is in.
  ASSERT_TRUE(net.EnterA());
  WriteWholeFile(path_, "[system_config]\nptp_interface_address = orvbare0\n");
  auto cell = load(env());
  ASSERT_TRUE(cell);
  // Asked while still inside the namespace, since the text lists the interfaces found there. The
  // result is a copy and can be checked after leaving.
  const auto problems = cell->read()->interfaceProblems();
  net.Leave();
  ASSERT_EQ(problems.size(), 2u);
  // An interface with two addresses is listed once for each, and orvbare0 itself is not in the
  // list because it has none.
  EXPECT_EQ(problems[0],
            "ptp_interface_address 'orvbare0' is a network interface with no IPv4 address; the interfaces are "
            "orvA (10.231.0.1), orvA (10.231.0.3)");
  EXPECT_EQ(problems[1].rfind("audio_interface_address 'orvbare0' is a network interface with no IPv4 address", 0), 0u)
      << problems[1];
}

TEST_F(SystemConfigTest, TlsFileCheck) {
  SystemConfigData data;
  auto none = SystemConfig::inMemory(data);
  // Having no certificates configured is a normal state: the answer is false, with nothing logged.
  EXPECT_FALSE(none->read()->hasUsableTlsCertificates());
  EXPECT_TRUE(log_.lines().empty());
  // One path does not exist and the other is a folder. Both must be logged, so the check may not
  // stop at the first failure.
  data.certificates.tls = TlsIdentity{tmp_.file("missing.pem"), tmp_.path()};
  EXPECT_FALSE(SystemConfig::inMemory(data)->read()->hasUsableTlsCertificates());
  EXPECT_EQ(log_.matching("is not a readable file, so TLS is disabled").size(), 2u);
  // The contents are not real certificates. The check is only about files that can be read, and
  // says nothing of whether TLS would accept them.
  WriteWholeFile(tmp_.file("cert.pem"), "c");
  WriteWholeFile(tmp_.file("key.pem"), "k");
  data.certificates.tls = TlsIdentity{tmp_.file("cert.pem"), tmp_.file("key.pem")};
  EXPECT_TRUE(SystemConfig::inMemory(data)->read()->hasUsableTlsCertificates());
}

// The override and both log thresholds belong to the process, not to the object, so they are put
// back before the case ends. The checks before that are EXPECT and not ASSERT, which would return
// early and leave later cases running at ERROR.
TEST_F(SystemConfigTest, LogLevelOverrideWinsOverTheSetting) {
  SystemConfigData data;
  auto cell = SystemConfig::inMemory(data);
  cell->read()->applyLogLevel();
  EXPECT_EQ(log::MinLogLevel(), log::LogSeverity::kInfo);
  SystemConfig::setLogLevelOverride(log::LogSeverity::kError);
  cell->read()->applyLogLevel();
  EXPECT_EQ(log::MinLogLevel(), log::LogSeverity::kError);
  // The override moves the threshold for stderr along with the minimum level.
  EXPECT_EQ(log::StderrThreshold(), log::LogSeverity::kError);
  SystemConfig::setLogLevelOverride(std::nullopt);
  log::SetMinLogLevel(log::LogSeverity::kInfo);
  log::SetStderrThreshold(log::LogSeverity::kFatal);
  // The line names both levels, so a reader of the log can tell why the setting in the file has no
  // effect.
  EXPECT_TRUE(log_.any("log_level: >=ERROR (from the command line; the setting is >=INFO)"));
  EXPECT_TRUE(log_.any("log_level: >=INFO"));
}

// Uses the real host, so the address itself cannot be predicted. Any valid IPv4 text passes, and
// an empty one would not parse.
TEST(ServiceUtilsTest, PreferredAddressIsNeverEmpty) {
  const std::string address = ServiceUtils::getPreferredLocalIpv4();
  EXPECT_TRUE(Ipv4Addr::parse(address)) << address;
}

}  // namespace
}  // namespace orvex
