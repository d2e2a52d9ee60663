/*
 * Translates between a SystemConfigData record and the sections and keys of the settings file, in
 * both directions. keyValues turns a record into a list of key and text pairs for writing, while
 * parseDocument reads a document into a record handed in by the caller and collects problems in a
 * report. The two are matched by hand: a field has to be written and read under the same section
 * and key, and in a text form both sides agree on. Keys the record has no field for appear only in
 * the three lists at the top. Nothing here keeps state between calls.
 */
#include "config/SystemConfigSchema.h"

#include <array>
#include <optional>
#include <string>

#include "config/RefusedBindAddress.h"
#include "logging/Log.h"

namespace orvex {
namespace {

using config::KeyId;
using config::KeyValue;
using S = SystemConfigSchema;

// Neither keyValues nor parseDocument uses these names. The count is part of the array's type, so
// it changes with the list: too small does not compile, and too large adds empty keys at the end.
constexpr std::array<KeyId, 3> kObsoleteKeys = {{
    {S::kAudioTuning, "audio_drift_frames"},
    {S::kBase, "ws_port"},
    {S::kBase, "http_port"},
}};

// The "webrtc" section is spelled out because SystemConfigSchema has no constant for it; nothing
// else in the schema reads or writes that section.
constexpr std::array<KeyId, 5> kWebPanelKeys = {{
    {S::kBase, "web_port"},
    {S::kBase, "webrtc_udp_port"},
    {"webrtc", "advertised_addresses"},
    {"webrtc", "advertise_local_addresses"},
    {"webrtc", "stun_servers"},
}};

// These share the base section with keys that are still read here, so they have to be picked out
// by name and the section cannot be treated as a whole.
constexpr std::array<KeyId, 4> kIntrameshKeys = {{
    {S::kBase, "raft_endpoint"},
    {S::kBase, "raft_server_id"},
    {S::kBase, "raft_port"},
    {S::kBase, "intermesh_device_name"},
}};

std::string boolText(bool v) { return v ? "true" : "false"; }
// std::to_string promotes the eight-bit fields to int, so a TTL of 8 becomes the digit "8" and not
// a control character. For a double it would print a fixed six decimals, "1000.000000" for 1000;
// the two real-valued settings go through config::formatValue instead.
template <typename T>
std::string num(T v) {
  return std::to_string(v);
}
// Writes the bare count in the duration's own unit, with no conversion: 5000 ms gives "5000" and
// 600 s gives "600". The unit shows only in the key's suffix, so changing a field's duration type
// without its key changes the meaning of the stored number.
template <typename Rep, typename Period>
std::string num(std::chrono::duration<Rep, Period> d) {
  return std::to_string(d.count());
}
// An unset path becomes empty text, the same form the other optional values take, so the key is
// still written.
std::string pathText(const std::optional<std::filesystem::path>& p) {
  return p ? p->string() : std::string();
}
std::string ifaceText(const std::optional<InterfaceAddress>& a) {
  return a ? a->text() : std::string();
}
// The result is the secret in clear text. Pass it only to secretKv, which marks the entry as
// secret.
std::string secretText(const std::optional<Secret>& s) {
  return s ? s->reveal() : std::string();
}
// Off and any value without a case of its own are written as "off". A new mode therefore needs a
// case here: the default label would otherwise store it as "off" without a word, and the next load
// would run with access control off.
std::string authModeText(AuthMode mode) {
  switch (mode) {
    case AuthMode::Permissive: return "permissive";
    case AuthMode::Required: return "required";
    default: return "off";
  }
}
// As with the auth mode, a preference without its own case is stored as the default label's text,
// here "auto".
std::string familyText(AddressFamilyPreference f) {
  switch (f) {
    case AddressFamilyPreference::Ipv4: return "ipv4";
    case AddressFamilyPreference::Ipv6: return "ipv6";
    default: return "auto";
  }
}

// Base-section keys.
constexpr KeyId kPtpInterface{S::kBase, "ptp_interface_address"};
// parseDocument needs these two keys twice, to read each half and to report the half that is
// absent. keyValues writes the same names as literals, so a renamed key has to change in both
// places.
constexpr KeyId kCertificateFile{S::kCertificates, "certificate_file"};
constexpr KeyId kPrivateKeyFile{S::kCertificates, "private_key_file"};
// Shared by the writer and the parser, which both pair these keys with the legacy key declared in
// the header.
constexpr KeyId kPlayoutDelay{S::kAudioTuning, "playout_delay_ms"};
constexpr KeyId kForwardingLead{S::kAudioTuning, "forwarding_lead_ms"};

// The final true marks the value as secret; the two KeyValue entries built by hand in keyValues
// pass false there. The nullopt says that the key has no legacy name.
KeyValue secretKv(std::string_view section, std::string_view key, std::string value) {
  return KeyValue{KeyId{section, key}, std::move(value), std::nullopt, true};
}

}  // namespace

// The three spans view constant arrays with static storage, so a caller may keep them for the life
// of the program.
std::span<const KeyId> SystemConfigSchema::obsoleteKeys() { return kObsoleteKeys; }
std::span<const KeyId> SystemConfigSchema::webPanelKeys() { return kWebPanelKeys; }
std::span<const KeyId> SystemConfigSchema::intrameshKeys() { return kIntrameshKeys; }

// Lists every field of the record, including those still at their defaults. Unset optional values
// are written as empty text, apart from turn_tls_port, which is written as "0". A new field needs
// a line here and a matching read in parseDocument, or it is lost between a save and the next
// load.
std::vector<KeyValue> SystemConfigSchema::keyValues(const Record& r) {
  const auto& b = r.base;
  std::vector<KeyValue> out;
  // A size hint that saves reallocations, not a limit; the vector grows past it when the list is
  // longer.
  out.reserve(64);
  out.push_back(config::plainValue(kBase, "ptp_interface_address", ifaceText(b.ptp_interface_address)));
  out.push_back(config::plainValue(kBase, "audio_interface_address", ifaceText(b.audio_interface_address)));
  out.push_back(config::plainValue(kBase, "sdp_address", b.sdp_address.toString()));
  out.push_back(config::plainValue(kBase, "sdp_address_port", num(b.sdp_address_port)));
  out.push_back(config::plainValue(kBase, "listen_for_sdp", boolText(b.listen_for_sdp)));
  out.push_back(config::plainValue(kBase, "multicast_ttl", num(b.multicast_ttl)));
  out.push_back(config::plainValue(kBase, "domain", num(b.domain)));
  out.push_back(config::plainValue(kBase, "sync_interval", num(b.sync_interval)));
  out.push_back(config::plainValue(kBase, "rpc_port", num(b.rpc_port)));
  out.push_back(config::plainValue(kBase, "rpc_bind_address", b.rpc_bind_address.toSettingText()));
  out.push_back(config::plainValue(kBase, "ignore_master_clock", boolText(b.ignore_master_clock)));
  // Stored as the enumerator's number, so renumbering LogSeverity would change what existing files
  // mean.
  out.push_back(config::plainValue(kBase, "log_level", num(static_cast<int>(b.log_level))));
  out.push_back(config::plainValue(kBase, "log_file", pathText(b.log_file)));
  out.push_back(config::plainValue(kBase, "audio_provider", std::string(audioProviderName(b.audio_provider))));
  out.push_back(config::plainValue(kBase, "persist_configuration", boolText(b.persist_configuration)));
  out.push_back(config::plainValue(kBase, "sip_port", num(b.sip_port)));
  out.push_back(config::plainValue(kBase, "mdns_enabled", boolText(b.mdns_enabled)));
  out.push_back(config::plainValue(kBase, "mdns_ttl", num(b.mdns_ttl)));
  out.push_back(config::plainValue(kBase, "mdns_service_name", b.mdns_service_name));
  out.push_back(config::plainValue(kBase, "mdns_host_name", b.mdns_host_name));
  out.push_back(config::plainValue(kBase, "allowed_recording_folders", b.allowed_recording_folders));
  out.push_back(config::plainValue(kBase, "rpc_port_move_grace_ms", num(b.rpc_port_move_grace_ms)));

  const auto& c = r.certificates;
  // The certificate store's files are named relative to the data folder.
  out.push_back(config::dataFolderPathValue(kCertificates, "certificate_file",
                   c.tls ? dataFolderPathText(c.tls->certificate_file) : std::string()));
  // Both halves test the same optional, so without an identity both keys are written empty and
  // never just one of them.
  out.push_back(config::dataFolderPathValue(kCertificates, "private_key_file",
                   c.tls ? dataFolderPathText(c.tls->private_key_file) : std::string()));
  out.push_back(config::dataFolderPathValue(kCertificates, "ca_cert_file",
                   c.ca_cert_file ? dataFolderPathText(*c.ca_cert_file) : std::string()));

  const auto& t = r.turn;
  out.push_back(config::plainValue(kTurn, "turn_server_address", t.turn_server_address.value_or("")));
  out.push_back(config::plainValue(kTurn, "turn_server_port", num(t.turn_server_port)));
  out.push_back(config::plainValue(kTurn, "turn_username", t.turn_username.value_or("")));
  out.push_back(secretKv(kTurn, "turn_password", secretText(t.turn_password)));
  out.push_back(config::plainValue(kTurn, "turn_allocation_lifetime_sec", num(t.turn_allocation_lifetime_sec)));
  // "0" stands for no TLS port and is read back through readOptionalPort, not through the plain
  // port range.
  out.push_back(config::plainValue(kTurn, "turn_tls_port", t.turn_tls_port ? num(*t.turn_tls_port) : "0"));
  out.push_back(secretKv(kTurn, "turn_auth_secret", secretText(t.turn_auth_secret)));

  out.push_back(config::plainValue(kGrpcAuth, "mode", authModeText(r.grpc_auth_mode)));
  out.push_back(config::plainValue(kGrpcAuth, "token_lifetime_s", num(r.token_lifetime_s)));
  out.push_back(config::plainValue(kGrpcAuth, "client_cert_lifetime_s", num(r.client_cert_lifetime_s)));
  out.push_back(config::plainValue(kGrpcAuth, "restart_cooldown_s", num(r.restart_cooldown_s)));
  out.push_back(config::plainValue(kGrpcAuth, "local_socket", boolText(r.local_socket)));
  out.push_back(config::plainValue(kGrpcAuth, "panel_auth_signing_key", r.panel_auth_signing_key));

  out.push_back(config::plainValue(kLinkTest, "enabled", boolText(r.link_test_enabled)));
  out.push_back(config::plainValue(kLinkTest, "max_mbps", config::formatValue(r.max_mbps)));
  out.push_back(config::plainValue(kLinkTest, "max_duration_s", num(r.max_duration_s)));

  const auto& a = r.audio_tuning;
  out.push_back(config::plainValue(kAudioTuning, "audio_drift_packets", num(a.audio_drift_packets)));
  // Built by hand because plainValue is given no legacy key. parseDocument passes the same pair of
  // keys when it reads the delay.
  out.push_back(KeyValue{kPlayoutDelay, num(a.playout_delay_ms), kLegacyPlayoutDelay, false});
  out.push_back(config::plainValue(kAudioTuning, "playout_delay_auto", boolText(a.playout_delay_auto)));
  out.push_back(config::plainValue(kAudioTuning, "resync_threshold_ms", num(a.resync_threshold_ms)));
  out.push_back(KeyValue{kForwardingLead, num(a.forwarding_lead_ms), kLegacyForwardingLead, false});
  out.push_back(config::plainValue(kAudioTuning, "early_window_ms", num(a.early_window_ms)));
  // The key belongs to [audio_tuning], but the field sits in SystemConfigData itself and not in
  // the audio_tuning sub-record.
  out.push_back(config::plainValue(kAudioTuning, "ptp_throttler", config::formatValue(r.ptp_throttler)));

  const auto& n = r.nmos;
  out.push_back(config::plainValue(kNmos, "nmos_enabled", boolText(n.nmos_enabled)));
  out.push_back(config::plainValue(kNmos, "nmos_port", num(n.nmos_port)));
  out.push_back(config::plainValue(kNmos, "nmos_events_port", num(n.nmos_events_port)));
  out.push_back(config::plainValue(kNmos, "nmos_use_tls", boolText(n.nmos_use_tls)));
  out.push_back(config::plainValue(kNmos, "nmos_auth_required", boolText(n.nmos_auth_required)));
  out.push_back(secretKv(kNmos, "nmos_auth_secret", secretText(n.nmos_auth_secret)));
  out.push_back(config::plainValue(kNmos, "nmos_controller_enabled", boolText(n.nmos_controller_enabled)));
  out.push_back(config::plainValue(kNmos, "nmos_controller_facade_port", num(n.nmos_controller_facade_port)));
  out.push_back(config::plainValue(kNmos, "node_id", n.node_id ? n.node_id->text : std::string()));
  out.push_back(config::plainValue(kNmos, "device_id", n.device_id ? n.device_id->text : std::string()));

  out.push_back(config::plainValue(kScheduler, "scheduler_port_range_start", num(r.scheduler_port_range_start)));
  out.push_back(config::plainValue(kScheduler, "scheduler_port_range_end", num(r.scheduler_port_range_end)));

  out.push_back(config::plainValue(kAvb, "avb_interface_name", r.avb_interface_name));
  out.push_back(config::plainValue(kAvb, "gptp_enabled", boolText(r.gptp_enabled)));
  out.push_back(config::plainValue(kAvb, "gptp_priority1", num(r.gptp_priority1)));
  out.push_back(config::plainValue(kAvb, "gptp_priority2", num(r.gptp_priority2)));
  out.push_back(config::plainValue(kAvb, "gptp_domain", num(r.gptp_domain)));

  out.push_back(config::plainValue(kNetwork, "ipv6_enabled", boolText(r.ipv6_enabled)));
  out.push_back(config::plainValue(kNetwork, "address_family_preference", familyText(r.address_family_preference)));
  out.push_back(config::plainValue(kNetwork, "ptp_over_ipv6", boolText(r.ptp_over_ipv6)));
  out.push_back(config::plainValue(kNetwork, "audio_dscp", num(r.audio_dscp)));
  out.push_back(config::plainValue(kNetwork, "video_dscp", num(r.video_dscp)));
  out.push_back(config::plainValue(kNetwork, "stream_listener_max_connections",
                                   num(r.stream_listener_max_connections)));
  return out;
}

// The record comes in by value, so the caller's copy stays as it was and the changed one is
// returned. Most lines stand alone, but the bind address, certificate pair, auth mode, playout
// delay, forwarding lead and device id are worked on after their reads, and those steps must stay
// behind them.
SystemConfigData SystemConfigSchema::parseDocument(const ini::IniDocument& document, Record r,
                                                   config::ParseReport& report) {
  config::DocumentReader in(document, report);
  auto& b = r.base;
  // Upper limits for the reads below, held in 64 bits because 4294967295 does not fit a signed
  // 32-bit integer.
  constexpr std::int64_t kU16 = 65535;
  constexpr std::int64_t kI32 = 2147483647;
  constexpr std::int64_t kU32 = 4294967295;
  in.readParsed(kPtpInterface, &parseInterfaceAddress, b.ptp_interface_address);
  in.readParsed(kAudioInterface, &parseInterfaceAddress, b.audio_interface_address);
  in.readParsed(KeyId{kBase, "sdp_address"}, &parseMulticastIpv4, b.sdp_address);
  // Listening and destination ports start at 1, since binding to port 0 asks the system for any
  // free port, which no peer could know in advance.
  in.readInteger(KeyId{kBase, "sdp_address_port"}, 1, kU16, b.sdp_address_port);
  in.readBool(KeyId{kBase, "listen_for_sdp"}, b.listen_for_sdp);
  in.readInteger(KeyId{kBase, "multicast_ttl"}, 0, 255, b.multicast_ttl);
  in.readInteger(KeyId{kBase, "domain"}, 0, 255, b.domain);
  // Milliseconds, so the upper limit is a little under 25 days.
  in.readInteger(KeyId{kBase, "sync_interval"}, 0, kI32, b.sync_interval);
  in.readInteger(KeyId{kBase, "rpc_port"}, 1, kU16, b.rpc_port);
  in.readParsed(KeyId{kBase, "rpc_bind_address"}, &parseBindAddress, b.rpc_bind_address);
  // Has to follow the read above, because it is given the report and the address as that read left
  // them.
  config::NarrowRefusedBindAddress(report, KeyId{kBase, "rpc_bind_address"}, b.rpc_bind_address);
  in.readBool(KeyId{kBase, "ignore_master_clock"}, b.ignore_master_clock);
  in.readParsed(KeyId{kBase, "log_level"}, &parseLogLevel, b.log_level);
  in.readParsed(KeyId{kBase, "log_file"}, &parseLogFilePath, b.log_file);
  in.readParsed(KeyId{kBase, "audio_provider"}, &parseAudioProvider, b.audio_provider);
  in.readBool(KeyId{kBase, "persist_configuration"}, b.persist_configuration);
  in.readInteger(KeyId{kBase, "sip_port"}, 1, kU16, b.sip_port);
  in.readBool(KeyId{kBase, "mdns_enabled"}, b.mdns_enabled);
  in.readInteger(KeyId{kBase, "mdns_ttl"}, 1, 255, b.mdns_ttl);
  in.readParsed(KeyId{kBase, "mdns_service_name"}, &parseServiceInstanceName, b.mdns_service_name);
  in.readParsed(KeyId{kBase, "mdns_host_name"}, &parseHostname, b.mdns_host_name);
  in.readText(KeyId{kBase, "allowed_recording_folders"}, b.allowed_recording_folders);
  in.readInteger(KeyId{kBase, "rpc_port_move_grace_ms"}, 0, 60000, b.rpc_port_move_grace_ms);

  // The certificate and key exist only as a pair.
  auto& c = r.certificates;
  // Both halves start from the pair the record already has, so a half that the reads leave alone
  // can still complete a pair with a newly read one.
  std::optional<std::filesystem::path> certificate;
  std::optional<std::filesystem::path> key;
  if (c.tls) {
    certificate = c.tls->certificate_file;
    key = c.tls->private_key_file;
  }
  in.readDataFolderPath(kCertificateFile, certificate);
  in.readDataFolderPath(kPrivateKeyFile, key);
  // Two halves replace the identity and none clears it. A single half changes nothing in c.tls:
  // with no earlier pair and only certificate_file given, tls stays empty and the problem is filed
  // under private_key_file.
  if (certificate && key) {
    c.tls = TlsIdentity{*certificate, *key};
  } else if (certificate || key) {
    const KeyId missing = certificate ? kPrivateKeyFile : kCertificateFile;
    // A problem the read itself has already filed for that key says more than "incomplete", so it
    // is kept.
    if (!report.problems.contains(missing))
      report.problems[missing] = ConfigValueError::CertificatePairIncomplete;
  } else {
    c.tls.reset();
  }
  in.readDataFolderPath(KeyId{kCertificates, "ca_cert_file"}, c.ca_cert_file);

  auto& t = r.turn;
  in.readParsed(KeyId{kTurn, "turn_server_address"}, &parseHost, t.turn_server_address);
  in.readInteger(KeyId{kTurn, "turn_server_port"}, 1, kU16, t.turn_server_port);
  in.readText(KeyId{kTurn, "turn_username"}, t.turn_username);
  in.readSecret(KeyId{kTurn, "turn_password"}, t.turn_password);
  // TURN carries the lifetime as an unsigned 32-bit count of seconds, and a refresh with 0 ends
  // the allocation, hence 1 to 4294967295.
  in.readInteger(KeyId{kTurn, "turn_allocation_lifetime_sec"}, 1, kU32,
                 t.turn_allocation_lifetime_sec);
  in.readOptionalPort(KeyId{kTurn, "turn_tls_port"}, t.turn_tls_port);
  in.readSecret(KeyId{kTurn, "turn_auth_secret"}, t.turn_auth_secret);

  // The check that follows looks up this key's problem, so it cannot move ahead of the read.
  // Without it, an unreadable mode could leave the incoming record's mode in force, and that is
  // Off by default.
  in.readParsed(KeyId{kGrpcAuth, "mode"}, &parseAuthMode, r.grpc_auth_mode);
  // Access control fails closed: a mode that cannot be read runs as required.
  if (in.report().problems.contains(kAuthMode)) r.grpc_auth_mode = AuthMode::Required;
  // 0 has to stay in range: it is the default of this and the next lifetime, and keyValues writes
  // it out.
  in.readInteger(KeyId{kGrpcAuth, "token_lifetime_s"}, 0, kI32, r.token_lifetime_s);
  in.readInteger(KeyId{kGrpcAuth, "client_cert_lifetime_s"}, 0, kI32, r.client_cert_lifetime_s);
  in.readInteger(KeyId{kGrpcAuth, "restart_cooldown_s"}, 0, kI32, r.restart_cooldown_s);
  in.readBool(KeyId{kGrpcAuth, "local_socket"}, r.local_socket);
  in.readText(KeyId{kGrpcAuth, "panel_auth_signing_key"}, r.panel_auth_signing_key);

  in.readBool(KeyId{kLinkTest, "enabled"}, r.link_test_enabled);
  in.readPositiveReal(KeyId{kLinkTest, "max_mbps"}, r.max_mbps);
  in.readInteger(KeyId{kLinkTest, "max_duration_s"}, 1, kI32, r.max_duration_s);

  auto& a = r.audio_tuning;
  in.readInteger(KeyId{kAudioTuning, "audio_drift_packets"}, 0, kU32, a.audio_drift_packets);
  // A file's delay beyond the longest the channels serve is held at that
  // longest: an installation that ran 401-599 ms before keeps the nearest
  // delay it can have, not the default's 18 ms.
  std::optional<std::int64_t> playout;
  // Read into a local with a range far wider than the served 1 to 400 ms, so that a delay outside
  // the limits reaches the checks below and is moved to the nearest limit: 500 becomes 400, 0
  // becomes 1 and 18 stays. Passing 1 and 400 as the range here would leave nothing to clamp.
  in.readInteger(kPlayoutDelay, 0, kU32, playout, kLegacyPlayoutDelay);
  if (playout && *playout > kMaxPlayoutDelayMs) {
    LOG(WARNING) << kName << ": [audio_tuning] playout_delay_ms = " << *playout << " is beyond the longest playout delay, "
                 << kMaxPlayoutDelayMs << " ms, so " << kMaxPlayoutDelayMs << " ms is used";
    playout = kMaxPlayoutDelayMs;
  }
  if (playout && *playout < kMinPlayoutDelayMs) {
    LOG(WARNING) << kName << ": [audio_tuning] playout_delay_ms = " << *playout
                 << " is below the shortest playout delay, " << kMinPlayoutDelayMs << " ms, so "
                 << kMinPlayoutDelayMs << " ms is used";
    playout = kMinPlayoutDelayMs;
  }
  // Still empty when the read delivered no value; the record then keeps the delay it came in with.
  if (playout) a.playout_delay_ms = std::chrono::milliseconds(*playout);
  in.readBool(KeyId{kAudioTuning, "playout_delay_auto"}, a.playout_delay_auto);
  in.readInteger(KeyId{kAudioTuning, "resync_threshold_ms"}, 0, kU32, a.resync_threshold_ms);
  std::optional<std::int64_t> lead;
  // Follows the playout delay's pattern, with an upper limit only: 12000 becomes 10000, while 0 is
  // a valid lead and passes unchanged.
  in.readInteger(kForwardingLead, 0, kU32, lead, kLegacyForwardingLead);
  if (lead && *lead > kMaxForwardingLeadMs) {
    LOG(WARNING) << kName << ": [audio_tuning] forwarding_lead_ms = " << *lead
                 << " is beyond the longest forwarding lead, " << kMaxForwardingLeadMs << " ms, so "
                 << kMaxForwardingLeadMs << " ms is used";
    lead = kMaxForwardingLeadMs;
  }
  if (lead) a.forwarding_lead_ms = std::chrono::milliseconds(*lead);
  // Unlike the two delays above, this one has its real limits in the read itself and gets no
  // clamping afterwards.
  in.readInteger(KeyId{kAudioTuning, "early_window_ms"}, 0, 400, a.early_window_ms);
  in.readPositiveReal(KeyId{kAudioTuning, "ptp_throttler"}, r.ptp_throttler);

  auto& n = r.nmos;
  in.readBool(KeyId{kNmos, "nmos_enabled"}, n.nmos_enabled);
  in.readInteger(KeyId{kNmos, "nmos_port"}, 1, kU16, n.nmos_port);
  in.readInteger(KeyId{kNmos, "nmos_events_port"}, 1, kU16, n.nmos_events_port);
  in.readBool(KeyId{kNmos, "nmos_use_tls"}, n.nmos_use_tls);
  in.readBool(KeyId{kNmos, "nmos_auth_required"}, n.nmos_auth_required);
  in.readSecret(KeyId{kNmos, "nmos_auth_secret"}, n.nmos_auth_secret);
  in.readBool(KeyId{kNmos, "nmos_controller_enabled"}, n.nmos_controller_enabled);
  in.readInteger(KeyId{kNmos, "nmos_controller_facade_port"}, 1, kU16,
                 n.nmos_controller_facade_port);
  in.readParsed(KeyId{kNmos, "node_id"}, &parseUuid, n.node_id);
  // Kept before the read can overwrite it, as the fallback for a device id that clashes with the
  // node's.
  const std::optional<Uuid> device_before = n.device_id;
  in.readParsed(KeyId{kNmos, "device_id"}, &parseUuid, n.device_id);
  // The node's id stays; the device keeps the id it had, or gets one of its
  // own when NMOS starts.
  if (sameNodeAndDeviceId(n.node_id, n.device_id)) {
    // With node A, earlier device B and a file naming A for both, the device goes back to B. If
    // the file names B for both, the earlier id clashes as well, so the id is cleared. The problem
    // is reported either way.
    n.device_id = sameNodeAndDeviceId(n.node_id, device_before) ? std::nullopt : device_before;
    report.problems[KeyId{kNmos, "device_id"}] = ConfigValueError::SameAsNodeId;
  }

  in.readInteger(KeyId{kScheduler, "scheduler_port_range_start"}, 1, kU16,
                 r.scheduler_port_range_start);
  in.readInteger(KeyId{kScheduler, "scheduler_port_range_end"}, 1, kU16,
                 r.scheduler_port_range_end);

  in.readText(KeyId{kAvb, "avb_interface_name"}, r.avb_interface_name);
  in.readBool(KeyId{kAvb, "gptp_enabled"}, r.gptp_enabled);
  in.readInteger(KeyId{kAvb, "gptp_priority1"}, 0, 255, r.gptp_priority1);
  in.readInteger(KeyId{kAvb, "gptp_priority2"}, 0, 255, r.gptp_priority2);
  // The limit is 127 although the field could hold 255, so it differs from the two priorities
  // above.
  in.readInteger(KeyId{kAvb, "gptp_domain"}, 0, 127, r.gptp_domain);

  in.readBool(KeyId{kNetwork, "ipv6_enabled"}, r.ipv6_enabled);
  in.readParsed(KeyId{kNetwork, "address_family_preference"}, &parseAddressFamilyPreference,
                r.address_family_preference);
  in.readBool(KeyId{kNetwork, "ptp_over_ipv6"}, r.ptp_over_ipv6);
  // DSCP is a six-bit code point, hence 63. The setting is the code point itself and not the
  // shifted traffic-class byte: 46 is valid, while its byte form 184 is out of range.
  in.readInteger(KeyId{kNetwork, "audio_dscp"}, 0, 63, r.audio_dscp);
  in.readInteger(KeyId{kNetwork, "video_dscp"}, 0, 63, r.video_dscp);
  // At least 1, since a listener with a limit of 0 could serve nobody.
  in.readInteger(KeyId{kNetwork, "stream_listener_max_connections"}, 1, 4096, r.stream_listener_max_connections);
  return r;
}

}  // namespace orvex
