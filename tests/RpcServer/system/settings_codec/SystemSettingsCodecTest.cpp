// The settings message against the engine's settings record: each bad field
// gives its one text, several come in their fixed order with nothing applied,
// the accepted forms land where they belong, and what the engine writes out
// reads back without a change.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "RpcServer/system/settings_codec/SystemSettingsCodec.h"
#include "config/SystemConfig.h"
#include "system.pb.h"

namespace system_settings_codec_test {

using audio_worker::SystemSettings;
using orvex::EngineSettings;

// One refused request: `set` fills an empty message, `held` prepares the record it is applied to,
// and `text` is the whole refusal expected back, with field name, quoted value and reason. The
// test compares the full string, so changing the wording in the codec means changing the row here.
struct Refusal {
  const char* name;
  std::function<void(SystemSettings&)> set;
  std::string text;
  // Runs on the fresh record before the message is applied. The default is a callable that does
  // nothing, because the loop calls `held` unconditionally and an empty std::function would throw.
  // A row needs its own only when the refusal depends on earlier state, as with the endpoint at
  // fd00::5 port 7000 that is asked to move to 7001.
  std::function<void(EngineSettings&)> held = [](EngineSettings&) {};
};

// The shared end of the refusals for IPv6 hosts; a row puts the field name and the quoted address
// in front of it. The ptp_over_ipv6 refusal is worded differently, since its value is a flag and
// not an address, so that row spells its text out.
constexpr char kIpv6Off[] =
    "is an IPv6 address, and IPv6 is disabled; enable it in Orvex Admin under Settings > Server";
// The shared end of the refusals for texts that would not survive a round trip through the
// settings file. Rows for ordinary fields put the name and the quoted value before it, while the
// nmos_auth_secret row puts only the name, which pins that the secret's value stays out of the
// refusal.
constexpr char kNotKept[] =
    "cannot be kept in a settings file: it would be read back otherwise (white space at either end, a ';' after "
    "white space, a blank line, a line after the first that begins with '#' or ';', a carriage return or a NUL byte)";

// Applies one bad message per row to a record of its own and checks two things: the returned list
// holds exactly the expected text, and the record equals the copy taken beforehand.
TEST(SystemSettingsCodecTest, EachBadFieldIsRefusedWithItsTextAndChangesNothing) {
  // Several rows sit just past a limit: 401 for a playout delay of 1-400, 64 for a DSCP of 0-63,
  // 256 for a TTL of 0-255. The rows that set inbound_jitter_ms or outbound_jitter_ms expect the
  // newer field name in the text, so a value sent under an older name is reported as
  // playout_delay_ms or forwarding_lead_ms.
  const std::vector<Refusal> cases = {
      {"rpc_port 0", [](SystemSettings& m) { m.set_rpc_port(0); }, "rpc_port '0' is outside 1-65535"},
      {"sip_port 70000", [](SystemSettings& m) { m.set_sip_port(70000); }, "sip_port '70000' is outside 1-65535"},
      {"ptp_throttler 0", [](SystemSettings& m) { m.set_ptp_throttler(0); }, "ptp_throttler '0.000000' must be positive"},
      {"ptp_throttler -2.5", [](SystemSettings& m) { m.set_ptp_throttler(-2.5); },
       "ptp_throttler '-2.500000' must be positive"},
      {"ptp_throttler infinity", [](SystemSettings& m) { m.set_ptp_throttler(std::numeric_limits<double>::infinity()); },
       "ptp_throttler 'inf' is out of range"},
      {"log_level 4", [](SystemSettings& m) { m.set_log_level(4); }, "log_level '4' is out of range"},
      {"log_level -1", [](SystemSettings& m) { m.set_log_level(-1); }, "log_level '-1' is out of range"},
      {"ASIO", [](SystemSettings& m) { m.set_audio_provider("WINDOWS_ASIO"); },
       "audio_provider 'WINDOWS_ASIO' is not supported: Orvex Core does not include ASIO, use WINDOWS_WASAPI"},
      {"provider in lower case", [](SystemSettings& m) { m.set_audio_provider("macosx_core"); },
       "audio_provider 'macosx_core' is not a known audio provider"},
      {"empty PTP interface", [](SystemSettings& m) { m.set_ptp_interface_address(""); },
       "ptp_interface_address '' is empty"},
      {"PTP interface as IPv6", [](SystemSettings& m) { m.set_ptp_interface_address("fe80::1"); },
       "ptp_interface_address 'fe80::1' is an IPv6 address, which is not supported here"},
      {"unicast SAP address", [](SystemSettings& m) { m.set_sdp_address("10.0.0.1"); },
       "sdp_address '10.0.0.1' is not an IPv4 multicast address (224.0.0.0/4)"},
      {"multicast_ttl 256", [](SystemSettings& m) { m.set_multicast_ttl(256); },
       "multicast_ttl '256' is outside 0-255"},
      {"sync_interval -1", [](SystemSettings& m) { m.set_sync_interval(-1); },
       "sync_interval '-1' is outside 0-2147483647"},
      {"mdns_ttl 0", [](SystemSettings& m) { m.set_mdns_ttl(0); }, "mdns_ttl '0' is outside 1-255"},
      {"bad mDNS host", [](SystemSettings& m) { m.set_mdns_host_name("no spaces.local"); },
       "mdns_host_name 'no spaces.local' is not a valid hostname"},
      {"gptp_domain 128", [](SystemSettings& m) { m.set_gptp_domain(128); }, "gptp_domain '128' is outside 0-127"},
      {"audio_dscp 64", [](SystemSettings& m) { m.set_audio_dscp(64); }, "audio_dscp '64' is outside 0-63"},
      {"ptp over IPv6 while off", [](SystemSettings& m) { m.set_ptp_over_ipv6(true); },
       "ptp_over_ipv6 'true' needs IPv6, and IPv6 is disabled; enable it in Orvex Admin under Settings > Server"},
      {"TURN on IPv6 while off", [](SystemSettings& m) { m.set_turn_server_address("2001:db8::1"); },
       std::string("turn_server_address '2001:db8::1' ") + kIpv6Off},
      {"bad TURN host", [](SystemSettings& m) { m.set_turn_server_address("bad host"); },
       "turn_server_address 'bad host' is not a valid host"},
      {"TURN lifetime 0", [](SystemSettings& m) { m.set_turn_allocation_lifetime_sec(0); },
       "turn_allocation_lifetime_sec '0' is outside 1-4294967295"},
      {"TURN TLS port 65536", [](SystemSettings& m) { m.set_turn_tls_port(65536); },
       "turn_tls_port '65536' is outside 1-65535"},
      {"certificate alone", [](SystemSettings& m) { m.set_certificate_file("/tmp/a.crt"); },
       "certificate_file and private_key_file must both be set, or both be empty"},
      {"drift packets too many", [](SystemSettings& m) { m.set_audio_drift_packets(4294967296); },
       "audio_drift_packets '4294967296' is outside 0-4294967295"},
      {"older playout name", [](SystemSettings& m) { m.set_inbound_jitter_ms(-1); },
       "playout_delay_ms '-1' is outside 1-400"},
      {"no playout delay, which no mix can play", [](SystemSettings& m) { m.set_playout_delay_ms(0); },
       "playout_delay_ms '0' is outside 1-400"},
      {"older playout name of none", [](SystemSettings& m) { m.set_inbound_jitter_ms(0); },
       "playout_delay_ms '0' is outside 1-400"},
      {"playout delay beyond what a channel's ring serves", [](SystemSettings& m) { m.set_playout_delay_ms(401); },
       "playout_delay_ms '401' is outside 1-400"},
      {"older forwarding name", [](SystemSettings& m) { m.set_outbound_jitter_ms(-3); },
       "forwarding_lead_ms '-3' is outside 0-10000"},
      {"forwarding lead past what retimed timestamps carry",
       [](SystemSettings& m) { m.set_forwarding_lead_ms(10001); },
       "forwarding_lead_ms '10001' is outside 0-10000"},
      {"older forwarding name past it", [](SystemSettings& m) { m.set_outbound_jitter_ms(4294967295); },
       "forwarding_lead_ms '4294967295' is outside 0-10000"},
      {"early window 401", [](SystemSettings& m) { m.set_early_window_ms(401); },
       "early_window_ms '401' is outside 0-400"},
      {"node id", [](SystemSettings& m) { m.set_nmos_node_id("node"); }, "nmos_node_id 'node' is not a valid UUID"},
      {"device id the node's id",
       [](SystemSettings& m) {
         // The two ids differ only in letter case. They still have to clash, and the refusal
         // quotes the device id in lower case although the message carries it in upper case, so
         // the comparison must not depend on how the sender wrote the hex digits.
         m.set_nmos_node_id("0f8fad5b-d9cb-469f-a165-70867728950e");
         m.set_nmos_device_id("0F8FAD5B-D9CB-469F-A165-70867728950E");
       },
       "nmos_device_id '0f8fad5b-d9cb-469f-a165-70867728950e' is both the NMOS node's and its device's id: each "
       "needs an id of its own"},
      {"web_port 0", [](SystemSettings& m) { m.set_web_port(0); }, "web_port '0' is outside 1-65535"},
      {"raft port without a host", [](SystemSettings& m) { m.set_raft_port(7000); },
       "raft_port '7000' can't be used, as the raft host '' does not start with an IP address or hostname"},
      {"raft port 70000", [](SystemSettings& m) { m.set_raft_port(70000); }, "raft_port '70000' is outside 1-65535"},
      // A new port makes a new endpoint, refused as SetIntermeshSettings refuses it.
      {"raft port moving an IPv6 endpoint while IPv6 is off", [](SystemSettings& m) { m.set_raft_port(7001); },
       std::string("raft_port '7001' can't be used, as the raft host 'fd00::5' ") + kIpv6Off,
       [](EngineSettings& s) { s.intramesh.raft_endpoint = orvex::Endpoint("fd00::5", 7000); }},
      // Texts the settings file would give back otherwise; a secret is not repeated.
      {"secret with a comment", [](SystemSettings& m) { m.set_nmos_auth_secret("a ;b"); },
       std::string("nmos_auth_secret ") + kNotKept},
      {"interface name with a blank", [](SystemSettings& m) { m.set_avb_interface_name("eth0 "); },
       std::string("avb_interface_name 'eth0 ' ") + kNotKept},
      {"addresses with a blank line", [](SystemSettings& m) { m.set_webrtc_advertised_addresses("10.0.0.1\n\n10.0.0.2"); },
       std::string("webrtc_advertised_addresses '10.0.0.1\n\n10.0.0.2' ") + kNotKept},
      {"log file with a comment", [](SystemSettings& m) { m.set_log_file("/tmp/engine.log ;old"); },
       std::string("log_file '/tmp/engine.log ;old' ") + kNotKept},
  };
  // Message and record are built anew for each row, so the order of rows doesn't matter and a
  // value left by one can't hide a fault in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemSettings message;
    c.set(message);
    // Rows without a `held` step lean on what a fresh record contains. The row for raft_port 7000
    // is refused only because the raft host is empty, and the row for a lone certificate only
    // because no key is held yet. A change to these defaults can therefore break rows here.
    EngineSettings settings;
    c.held(settings);
    // Taken after `held` has run; a copy made earlier would differ from the record through the
    // row's own preparation and fail the last check.
    const EngineSettings before = settings;
    // Comparing the whole vector also fails when one bad field produces a second refusal, not only
    // when the text is wrong or absent.
    EXPECT_EQ(orvex::applySystemSettings(message, settings), std::vector<std::string>{c.text});
    EXPECT_EQ(settings, before);
  }
}

// Mixes three bad fields with two good ones. The refusals must come back in the codec's reading
// order, and the good values must not reach the record.
TEST(SystemSettingsCodecTest, SeveralBadFieldsComeInTheirOrderAndNoGoodFieldIsApplied) {
  SystemSettings message;
  // The fields are set in the reverse of the expected order, so a list that followed the order of
  // the setters would fail. The port 7000 is within range itself; it is refused because a fresh
  // record has no raft host to go with it.
  message.set_raft_port(7000);   // read last
  message.set_ptp_throttler(0);  // read after the TURN and tuning fields
  message.set_rpc_port(0);       // read early
  message.set_domain(5);         // good, not applied
  message.set_sip_port(5070);    // good, not applied
  EngineSettings settings;
  const EngineSettings before = settings;
  EXPECT_EQ(orvex::applySystemSettings(message, settings),
            (std::vector<std::string>{"rpc_port '0' is outside 1-65535", "ptp_throttler '0.000000' must be positive",
                                      "raft_port '7000' can't be used, as the raft host '' does not start with an IP "
                                      "address or hostname"}));
  // A codec that wrote good fields as it went along would leave domain 5 or SIP port 5070 behind
  // and fail here.
  EXPECT_EQ(settings, before);
}

// One accepted request: `start` puts the record into its earlier state, `set` fills the message,
// and `check` looks at the record afterwards. Unlike a refusal row, it names the particular fields
// that matter and leaves the others unchecked unless the row compares the whole record.
struct Accepted {
  const char* name;
  std::function<void(EngineSettings&)> start;
  std::function<void(SystemSettings&)> set;
  std::function<void(const EngineSettings&)> check;
};

// Covers the values that mean something other than a plain store: empty texts, zero ports, older
// field names, and values that are accepted only because the record already holds them.
TEST(SystemSettingsCodecTest, AcceptedFormsLandInTheirSettings) {
  using namespace std::chrono_literals;
  // The `start` step for rows that begin from a fresh record. It is a real callable because the
  // loop runs `start` without testing it.
  const auto none = [](EngineSettings&) {};
  // Some rows are the counterparts of refusals above: log level 3 is accepted where 4 is not, and
  // the same IPv6 values pass here because `start` has already put them into the record.
  const std::vector<Accepted> cases = {
      {"rpc_port 65535", none, [](SystemSettings& m) { m.set_rpc_port(65535); },
       [](const EngineSettings& s) { EXPECT_EQ(s.system.base.rpc_port, 65535); }},
      {"log levels 0 to 3", none, [](SystemSettings& m) { m.set_log_level(3); },
       [](const EngineSettings& s) { EXPECT_EQ(s.system.base.log_level, orvex::log::LogSeverity::kFatal); }},
      {"empty provider restores the built-in one",
       [](EngineSettings& s) { s.system.base.audio_provider = orvex::AudioProvider::WINDOWS_WASAPI; },
       [](SystemSettings& m) { m.set_audio_provider(""); },
       [](const EngineSettings& s) { EXPECT_EQ(s.system.base.audio_provider, orvex::platformAudioProvider()); }},
      {"empty audio interface follows the PTP interface", none,
       [](SystemSettings& m) {
         // Both fields travel in one message, so the empty audio interface has to take the PTP
         // address that arrives with it, not the one the record held before.
         m.set_ptp_interface_address("127.0.0.1");
         m.set_audio_interface_address("");
       },
       [](const EngineSettings& s) {
         // Guards the dereference on the next line. A failed ASSERT inside the lambda leaves only
         // the lambda, so the loop still goes on to the following rows.
         ASSERT_TRUE(s.system.base.audio_interface_address);
         EXPECT_EQ(s.system.base.audio_interface_address->text(), "127.0.0.1");
         EXPECT_EQ(orvex::interfaceIpv4Text(s.system.base.ptp_interface_address), "127.0.0.1");
       }},
      {"empty audio interface without a PTP interface unsets it",
       [](EngineSettings& s) { s.system.base.audio_interface_address = orvex::InterfaceAddress::createUnresolved("lo"); },
       [](SystemSettings& m) { m.set_audio_interface_address(""); },
       [](const EngineSettings& s) { EXPECT_FALSE(s.system.base.audio_interface_address); }},
      {"older playout name alone", none, [](SystemSettings& m) { m.set_inbound_jitter_ms(5); },
       [](const EngineSettings& s) { EXPECT_EQ(s.system.audio_tuning.playout_delay_ms, 5ms); }},
      {"newer playout name wins", none,
       [](SystemSettings& m) {
         // With 5 under the older name and 7 under the newer one, the record must end at 7 ms. The
         // row before sends the older name alone and gets 5 ms, so the older name counts only when
         // the newer is absent.
         m.set_inbound_jitter_ms(5);
         m.set_playout_delay_ms(7);
       },
       [](const EngineSettings& s) { EXPECT_EQ(s.system.audio_tuning.playout_delay_ms, 7ms); }},
      {"raft port 0 leaves the endpoint",
       [](EngineSettings& s) { s.intramesh.raft_endpoint = orvex::Endpoint("10.0.0.2", 4000); },
       [](SystemSettings& m) { m.set_raft_port(0); },
       [](const EngineSettings& s) { EXPECT_EQ(s.intramesh.raft_endpoint, orvex::Endpoint("10.0.0.2", 4000)); }},
      {"raft port keeps the endpoint's host",
       [](EngineSettings& s) { s.intramesh.raft_endpoint = orvex::Endpoint("10.0.0.2", 4000); },
       [](SystemSettings& m) { m.set_raft_port(7000); },
       [](const EngineSettings& s) { EXPECT_EQ(s.intramesh.raft_endpoint, orvex::Endpoint("10.0.0.2", 7000)); }},
      {"raft port on the audio interface", none,
       [](SystemSettings& m) {
         m.set_audio_interface_address("127.0.0.1");
         m.set_raft_port(7000);
       },
       [](const EngineSettings& s) { EXPECT_EQ(s.intramesh.raft_endpoint, orvex::Endpoint("127.0.0.1", 7000)); }},
      // IPv6 is off here: what the engine holds of it already (IPv6 turned off
      // since, or so in the settings file) is sent back as it was read.
      {"ptp over IPv6 held while IPv6 is off", [](EngineSettings& s) { s.system.ptp_over_ipv6 = true; },
       [](SystemSettings& m) { m.set_ptp_over_ipv6(true); },
       [](const EngineSettings& s) { EXPECT_TRUE(s.system.ptp_over_ipv6); }},
      {"TURN server on IPv6 held while IPv6 is off",
       [](EngineSettings& s) { s.system.turn.turn_server_address = "2001:db8::1"; },
       [](SystemSettings& m) {
         // The same address is refused on a fresh record. Here it equals what the record holds, so
         // it passes, and domain 9 shows that the rest of the message is applied too and not
         // dropped along with the unchanged field.
         m.set_turn_server_address("2001:db8::1");
         m.set_domain(9);
       },
       [](const EngineSettings& s) {
         EXPECT_EQ(s.system.turn.turn_server_address, "2001:db8::1");
         EXPECT_EQ(s.system.base.domain, 9);
       }},
      {"raft port of an IPv6 endpoint held while IPv6 is off",
       [](EngineSettings& s) { s.intramesh.raft_endpoint = orvex::Endpoint("fd00::5", 7000); },
       [](SystemSettings& m) {
         // Port 7000 is the port already held, so no new endpoint arises and the IPv6 check
         // doesn't refuse it. Sending 7001 for the same host is refused in the other table.
         m.set_raft_port(7000);
         m.set_domain(9);
       },
       [](const EngineSettings& s) {
         EXPECT_EQ(s.intramesh.raft_endpoint, orvex::Endpoint("fd00::5", 7000));
         EXPECT_EQ(s.system.base.domain, 9);
       }},
      {"TURN TLS port 0 unsets it", [](EngineSettings& s) { s.system.turn.turn_tls_port = 5349; },
       [](SystemSettings& m) { m.set_turn_tls_port(0); },
       [](const EngineSettings& s) { EXPECT_FALSE(s.system.turn.turn_tls_port); }},
      {"empty TURN password removes it", [](EngineSettings& s) { s.system.turn.turn_password = orvex::Secret("pw"); },
       [](SystemSettings& m) { m.set_turn_password(""); },
       [](const EngineSettings& s) { EXPECT_FALSE(s.system.turn.turn_password); }},
      {"both certificate fields empty unset the pair",
       [](EngineSettings& s) { s.system.certificates.tls = orvex::TlsIdentity{"/tmp/a.crt", "/tmp/a.key"}; },
       [](SystemSettings& m) {
         // Both fields are present but empty, which is different from leaving them out: present
         // and empty clears the pair, while an absent field keeps the half that is held, as the
         // next row shows.
         m.set_certificate_file("");
         m.set_private_key_file("");
       },
       [](const EngineSettings& s) { EXPECT_FALSE(s.system.certificates.tls); }},
      {"the key alone completes a pair",
       [](EngineSettings& s) { s.system.certificates.tls = orvex::TlsIdentity{"/tmp/a.crt", "/tmp/a.key"}; },
       [](SystemSettings& m) { m.set_private_key_file("/tmp/b.key"); },
       [](const EngineSettings& s) {
         // The certificate comes from the record and the key from the message. The rule that both
         // or neither must be set is thus judged on the merged pair, which is why a single field
         // can pass here but not on a fresh record.
         EXPECT_EQ(s.system.certificates.tls, (orvex::TlsIdentity{"/tmp/a.crt", "/tmp/b.key"}));
       }},
      {"panel ports and WebRTC texts", none,
       [](SystemSettings& m) {
         m.set_web_port(9443);
         m.set_webrtc_udp_port(9444);
         // An empty server list is a value of its own here: it is accepted and stored as the empty
         // text.
         m.set_webrtc_stun_servers("");
         m.set_webrtc_advertised_addresses("192.0.2.1");
       },
       [](const EngineSettings& s) {
         EXPECT_EQ(s.webPanel.web_port, 9443);
         EXPECT_EQ(s.webPanel.webrtc_udp_port, 9444);
         EXPECT_EQ(s.webPanel.stun_servers, "");
         EXPECT_EQ(s.webPanel.advertised_addresses, "192.0.2.1");
       }},
      {"ignored ports", none,
       [](SystemSettings& m) {
         // Zero and a negative number would be refused for a port such as rpc_port. These two
         // fields are not examined at all: no refusal comes back and the record still equals a
         // fresh one.
         m.set_ws_port(0);
         m.set_http_port(-5);
       },
       [](const EngineSettings& s) { EXPECT_EQ(s, EngineSettings{}); }},
  };
  // As in the refusal test, each row gets a new record and message; `start` must run before the
  // message is applied, since several rows depend on the values held at that moment.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSettings settings;
    c.start(settings);
    SystemSettings message;
    c.set(message);
    // This is an EXPECT, so `check` still runs after an unexpected refusal and the output shows
    // both the refusal and the state of the record.
    EXPECT_EQ(orvex::applySystemSettings(message, settings), std::vector<std::string>{});
    c.check(settings);
  }
}

// Writes a filled record to a message, applies that message to a copy of the record, and expects
// no difference. It then writes the record again with the password shown, to pin which secret that
// switch reveals.
TEST(SystemSettingsCodecTest, WrittenSettingsReadBackUnchangedAndShowOnlyTheTurnPassword) {
  EngineSettings settings;
  // An unset audio interface would be read back as the PTP one (an empty field takes it).
  settings.system.base.ptp_interface_address = orvex::InterfaceAddress::createResolved("127.0.0.1").value();
  settings.system.base.audio_interface_address = settings.system.base.ptp_interface_address;
  settings.system.base.domain = 7;
  settings.system.base.log_file = "/tmp/engine.log";
  settings.system.turn.turn_server_address = "turn.example";
  // Three secrets are set so that their absence from the message below proves they were withheld,
  // and not simply that there was nothing to write.
  settings.system.turn.turn_password = orvex::Secret("turn pw");
  settings.system.turn.turn_auth_secret = orvex::Secret("auth");
  settings.system.nmos.nmos_auth_secret = orvex::Secret("nmos");
  settings.system.nmos.node_id = orvex::Uuid{"0123abcd-0123-4567-89ab-0123456789ab"};
  settings.system.certificates.tls = orvex::TlsIdentity{"/tmp/a.crt", "/tmp/a.key"};
  settings.system.turn.turn_tls_port = 5349;
  settings.intramesh.raft_endpoint = orvex::Endpoint("10.0.0.2", 4000);

  SystemSettings hidden;
  orvex::systemSettingsToProto(settings, false, hidden);
  // Checks presence, not emptiness. A password field that is present but empty removes the stored
  // password when read back, so a withheld secret has to be left out altogether for the record to
  // keep it.
  EXPECT_FALSE(hidden.has_turn_password());
  EXPECT_FALSE(hidden.has_turn_auth_secret());
  EXPECT_FALSE(hidden.has_nmos_auth_secret());
  // The reader ignores these two ports, and the writer leaves them out as well.
  EXPECT_FALSE(hidden.has_ws_port());
  EXPECT_FALSE(hidden.has_http_port());
  EXPECT_EQ(hidden.ptp_interface_address(), "127.0.0.1");
  // Only the port is checked here; on reading back, it is joined to the host the record already
  // holds, 10.0.0.2.
  EXPECT_EQ(hidden.raft_port(), 4000);
  EXPECT_EQ(hidden.turn_tls_port(), 5349);
  // The delay is written under both names with one value, so a reader that knows only the older
  // name gets the same delay as one that takes the newer. The same holds for the forwarding lead.
  EXPECT_EQ(hidden.inbound_jitter_ms(), hidden.playout_delay_ms());
  EXPECT_EQ(hidden.outbound_jitter_ms(), hidden.forwarding_lead_ms());
  // The test never sets this address, so the expected text is the default.
  EXPECT_EQ(hidden.sdp_address(), "239.255.255.255");

  // Starts from a copy of the filled record, not a fresh one. The message lacks the three secrets,
  // so they can only come through unchanged if absent fields leave the held values alone.
  EngineSettings read = settings;
  EXPECT_EQ(orvex::applySystemSettings(hidden, read), std::vector<std::string>{});
  // Comparing part by part shows which section was altered. The comparison of whole records at the
  // end also covers what lies outside these sections, such as ptp_over_ipv6.
  EXPECT_TRUE(read.system.base == settings.system.base);
  EXPECT_TRUE(read.system.certificates == settings.system.certificates);
  EXPECT_TRUE(read.system.turn == settings.system.turn);
  EXPECT_TRUE(read.system.audio_tuning == settings.system.audio_tuning);
  EXPECT_TRUE(read.system.nmos == settings.system.nmos);
  EXPECT_TRUE(read.webPanel == settings.webPanel);
  EXPECT_TRUE(read.intramesh == settings.intramesh);
  EXPECT_TRUE(read == settings);

  // The flag is now true, and a new message is used so that nothing written earlier can satisfy or
  // spoil the checks.
  SystemSettings shown;
  orvex::systemSettingsToProto(settings, true, shown);
  EXPECT_EQ(shown.turn_password(), "turn pw");
  // The flag reveals the TURN password alone; the TURN auth secret and the NMOS secret stay out of
  // the message either way.
  EXPECT_FALSE(shown.has_turn_auth_secret());
  EXPECT_FALSE(shown.has_nmos_auth_secret());
}

}  // namespace system_settings_codec_test
