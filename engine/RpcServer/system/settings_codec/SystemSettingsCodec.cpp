/*
 * Translates between a SystemSettings message and the engine's settings. applySystemSettings works
 * on a copy: a Reader checks the fields the message carries and collects a refusal for each bad
 * one, and the copy replaces the caller's settings only when there are no refusals, so a message
 * is applied whole or not at all. carrySystemSettings then takes just the panel or mesh fields the
 * message carried from that result to another record. systemSettingsToProto goes the other way,
 * and its empty texts and zeros for unset values are chosen to match what applySystemSettings
 * reads as unset or unchanged.
 */
#include "RpcServer/system/settings_codec/SystemSettingsCodec.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/NetworkPolicy.h"
#include "config/AddressErrors.h"
#include "config/ConfigValueError.h"
#include "config/ConfigValueParsers.h"
#include "config/Endpoint.h"
#include "config/HostText.h"
#include "config/IniConfig.h"
#include "config/SystemConfig.h"
#include "config/StunUrl.h"
#include "system.pb.h"

namespace orvex {
namespace {

// Upper bounds held in 64 bits, so that a value is compared in full width before it is narrowed to
// its target.
constexpr std::int64_t kUnsigned32 = 4294967295;
constexpr std::int64_t kSigned32 = 2147483647;

// Gives six decimals, so 0.5 becomes "0.500000". A very large value is cut to the 63 characters
// that fit beside the terminator, which is enough for a refusal text.
std::string RealText(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

// The field readers of one message; each bad field adds exactly one text.
class Reader {
 public:
  // A value in min..max into a target of any integer or duration type.
  template <typename T>
  void integer(std::string_view name, std::int64_t value, std::int64_t min, std::int64_t max, T& target) {
    // Both bounds are allowed values. A port of 70000 adds "rpc_port '70000' is outside 1-65535"
    // and leaves the target as it was.
    if (value < min || value > max) {
      reject(name, std::to_string(value), "is outside " + std::to_string(min) + "-" + std::to_string(max));
      return;
    }
    // The cast follows the range check, so a narrow target can't wrap as long as max fits in it.
    // Written as T(value), it also builds duration types, whose constructor from a number is
    // explicit.
    target = T(value);
  }
  // A duration in milliseconds, from 0.
  template <typename Duration>
  void milliseconds(std::string_view name, std::int64_t value, std::int64_t max, Duration& target) {
    // The number goes in unscaled, so the target has to count in milliseconds itself.
    integer(name, value, 0, max, target);
  }
  // Port 0 is refused. Where 0 means "none" or "no change", as for turn_tls_port and raft_port,
  // the caller tests for it before coming here.
  void port(std::string_view name, std::int64_t value, std::uint16_t& target) { integer(name, value, 1, 65535, target); }

  // Text through a parser; with a fallback, empty text takes the fallback.
  template <typename T, typename Parser>
  void parsed(std::string_view name, const std::string& text, Parser parser, T& target,
              const std::optional<T>& fallback = std::nullopt) {
    // Without a fallback, empty text goes on to the parser like any other text, and the parser
    // decides whether it is acceptable.
    if (text.empty() && fallback) {
      target = *fallback;
      return;
    }
    through(name, text, parser, target);
  }
  // Empty text unsets; other text through the parser.
  template <typename T, typename Parser>
  void optionalParsed(std::string_view name, const std::string& text, Parser parser, std::optional<T>& target) {
    // The parser is not asked about empty text, so a setting can be unset even if its parser would
    // refuse an empty value.
    if (text.empty()) {
      target.reset();
      return;
    }
    through(name, text, parser, target);
  }
  // Empty text removes the secret. Only a secret its settings file could not
  // give back is refused, and the refusal does not repeat it.
  void optionalSecret(std::string_view name, const std::string& text, std::optional<Secret>& target) {
    if (std::string refused = config::unkeptRefusal(name, text, /*shown=*/false); !refused.empty()) {
      reject(std::move(refused));
      return;
    }
    // An empty secret becomes an unset optional, not a Secret with empty text, so a test for a set
    // secret is enough elsewhere.
    if (text.empty()) {
      target.reset();
    } else {
      target = Secret(text);
    }
  }
  // Text stored as it is, when its settings file can give it back.
  void text(std::string_view name, const std::string& text, std::string& target) {
    // kept() has added the refusal when it returns false, so there is nothing more to report here.
    // Empty text is stored as an empty string, as the target has no unset state.
    if (!kept(name, text)) return;
    target = text;
  }
  // For texts that already form a whole sentence; the overload below builds one from a name, a
  // value and a reason.
  void reject(std::string text) { refusals_.push_back(std::move(text)); }
  void reject(std::string_view name, const std::string& value, std::string_view reason) {
    reject(std::string(name) + " '" + value + "' " + std::string(reason));
  }
  // Moves the list out, so it is called once, after the last field has been read.
  std::vector<std::string> take() { return std::move(refusals_); }

 private:
  // The parser's value into the target, or its reason as the refusal.
  template <typename Target, typename Parser>
  void through(std::string_view name, const std::string& text, Parser parser, Target& target) {
    // The test for the settings file comes first and ends the reading, so a text that fails both
    // this and the parser still gives one refusal.
    if (!kept(name, text)) return;
    auto result = parser(text);
    if (!result) {
      reject(name, text, describe(result.error()));
      return;
    }
    // Reached only with a parsed value; after a refusal the target still holds its earlier one. An
    // optional target becomes set by this assignment.
    target = std::move(*result);
  }

  // A text is written into a settings file and read from it at the next
  // start: one it would not read back as it was is refused here.
  bool kept(std::string_view name, const std::string& text) {
    // An empty answer means the text can be kept; anything else is the finished refusal, with the
    // setting's name already in it.
    std::string refused = config::unkeptRefusal(name, text);
    if (refused.empty()) return true;
    reject(std::move(refused));
    return false;
  }

  // In the order in which the fields are read, which is also the order the caller gets them in.
  std::vector<std::string> refusals_;
};

// An interface address; empty text refused unless a fallback is given, which
// is copied (and may be unset). The text the setting is shown as (the
// address an interface given by name has now) is no change: the setting
// keeps its name, which follows the interface's address from then on.
void Interface(Reader& reader, std::string_view name, const std::string& text,
               std::optional<InterfaceAddress>& target, const std::optional<InterfaceAddress>* fallback) {
  // An interface configured as "eth0" is shown by its address; when a client sends that address
  // back, the target stays "eth0". Empty text is excluded because an interface without an address
  // is shown as empty too, and would otherwise pass as unchanged.
  if (!text.empty() && target && text == interfaceIpv4Text(target)) return;
  if (text.empty() && fallback != nullptr) {
    target = *fallback;
    return;
  }
  auto parsed = parseInterfaceAddress(text);
  if (!parsed) {
    reader.reject(name, text, describe(parsed.error()));
    return;
  }
  // Replaces a name with the given address or new name only after it has parsed, so a refused text
  // leaves the interface as it was.
  target = std::move(*parsed);
}

// A parser that accepts everything, for free text such as turn_username: optionalParsed then still
// unsets on empty text and still checks that the settings file can keep it.
Parsed<std::string> AsIs(std::string_view text) { return std::string(text); }

}  // namespace

// Returns the refusals, empty on success. The order of the fields matters in places: the audio
// interface may copy the PTP one, and the raft port may take its host from either, so both
// interfaces are read first.
std::vector<std::string> applySystemSettings(const audio_worker::SystemSettings& m, EngineSettings& settings) {
  // All changes are made to this copy. Fields the message doesn't carry keep the values they have
  // here, and an early return simply drops the copy.
  EngineSettings w = settings;
  const SystemConfigData defaults = SystemConfigData::defaults();
  Reader r;
  // These references point into the copy, so a new setting written through them is covered by the
  // all-or-nothing rule without further work.
  SystemConfigBase& base = w.system.base;
  SystemConfigTurn& turn = w.system.turn;
  SystemConfigAudioTuning& tuning = w.system.audio_tuning;
  SystemConfigNmos& nmos = w.system.nmos;
  const NetworkPolicy& policy = NetworkPolicy::Instance();
  const std::string ipv6Disabled(describe(ConfigValueError::Ipv6Disabled));

  if (m.has_ptp_interface_address())
    Interface(r, "ptp_interface_address", m.ptp_interface_address(), base.ptp_interface_address, nullptr);
  if (m.has_audio_interface_address()) {
    // Taken after the message's own PTP field was read: a message that sets a new PTP interface
    // and an empty audio interface gives both the new one. If the PTP interface is unset, the
    // audio interface becomes unset as well.
    const std::optional<InterfaceAddress> ptp = base.ptp_interface_address;
    Interface(r, "audio_interface_address", m.audio_interface_address(), base.audio_interface_address, &ptp);
  }
  if (m.has_multicast_ttl()) r.integer("multicast_ttl", m.multicast_ttl(), 0, 255, base.multicast_ttl);
  if (m.has_domain()) r.integer("domain", m.domain(), 0, 255, base.domain);
  if (m.has_sync_interval()) r.milliseconds("sync_interval", m.sync_interval(), kSigned32, base.sync_interval);
  if (m.has_ignore_master_clock()) base.ignore_master_clock = m.ignore_master_clock();
  if (m.has_rpc_port()) r.port("rpc_port", m.rpc_port(), base.rpc_port);
  if (m.has_log_file()) r.optionalParsed("log_file", m.log_file(), parseLogFilePath, base.log_file);
  if (m.has_log_level()) {
    // The number is turned into text so that parseLogLevel alone decides which levels exist, and
    // no second range has to be kept in step with it here.
    const auto level = parseLogLevel(std::to_string(m.log_level()));
    if (level) {
      base.log_level = *level;
    } else {
      r.reject("log_level", std::to_string(m.log_level()), describe(level.error()));
    }
  }
  // Empty text brings back the built-in default, as it does for sdp_address and the two mDNS names
  // below. Passing the default as an optional is what switches that on in parsed().
  if (m.has_audio_provider())
    r.parsed("audio_provider", m.audio_provider(), parseAudioProvider, base.audio_provider,
             std::optional(defaults.base.audio_provider));
  if (m.has_sdp_address())
    r.parsed("sdp_address", m.sdp_address(), parseMulticastIpv4, base.sdp_address,
             std::optional(defaults.base.sdp_address));
  if (m.has_sdp_port()) r.port("sdp_port", m.sdp_port(), base.sdp_address_port);
  if (m.has_listen_for_sdp()) base.listen_for_sdp = m.listen_for_sdp();
  // IPv6 off refuses a new IPv6 value, not one the engine holds already: IPv6
  // turned off by SetNetworkSettings, or in the settings file, keeps these
  // (unused while it is off), and a client sending back what it read of them
  // changes nothing.
  if (m.has_ptp_over_ipv6()) {
    // The first argument says whether the new value needs IPv6, the second whether the engine
    // holds it already. With IPv6 off, true is refused when false is stored and accepted when true
    // is stored.
    if (policy.AdmitsSetting(m.ptp_over_ipv6(), w.system.ptp_over_ipv6)) {
      w.system.ptp_over_ipv6 = m.ptp_over_ipv6();
    } else {
      r.reject("ptp_over_ipv6 'true' needs IPv6, and IPv6 is disabled; enable it in Orvex Admin under Settings > Server");
    }
  }
  // DSCP is a six-bit field of the IP header, hence the limit of 63 for audio and video.
  if (m.has_audio_dscp()) r.integer("audio_dscp", m.audio_dscp(), 0, 63, w.system.audio_dscp);
  if (m.has_video_dscp()) r.integer("video_dscp", m.video_dscp(), 0, 63, w.system.video_dscp);
  if (m.has_mdns_enabled()) base.mdns_enabled = m.mdns_enabled();
  if (m.has_mdns_ttl()) r.integer("mdns_ttl", m.mdns_ttl(), 1, 255, base.mdns_ttl);
  if (m.has_mdns_service_name())
    r.parsed("mdns_service_name", m.mdns_service_name(), parseServiceInstanceName, base.mdns_service_name,
             std::optional(defaults.base.mdns_service_name));
  if (m.has_mdns_host_name())
    r.parsed("mdns_host_name", m.mdns_host_name(), parseHostname, base.mdns_host_name,
             std::optional(defaults.base.mdns_host_name));
  if (m.has_persist_configuration()) base.persist_configuration = m.persist_configuration();
  if (m.has_sip_port()) r.port("sip_port", m.sip_port(), base.sip_port);
  if (m.has_scheduler_port_range_start())
    r.port("scheduler_port_range_start", m.scheduler_port_range_start(), w.system.scheduler_port_range_start);
  if (m.has_scheduler_port_range_end())
    r.port("scheduler_port_range_end", m.scheduler_port_range_end(), w.system.scheduler_port_range_end);
  if (m.has_avb_interface_name()) r.text("avb_interface_name", m.avb_interface_name(), w.system.avb_interface_name);
  if (m.has_gptp_enabled()) w.system.gptp_enabled = m.gptp_enabled();
  if (m.has_gptp_priority1()) r.integer("gptp_priority1", m.gptp_priority1(), 0, 255, w.system.gptp_priority1);
  if (m.has_gptp_priority2()) r.integer("gptp_priority2", m.gptp_priority2(), 0, 255, w.system.gptp_priority2);
  if (m.has_gptp_domain()) r.integer("gptp_domain", m.gptp_domain(), 0, 127, w.system.gptp_domain);

  // The certificate pair: both paths or neither.
  if (m.has_certificate_file() || m.has_private_key_file()) {
    auto& tls = w.system.certificates.tls;
    // Starts from the stored pair, so a message with one path is judged together with the other
    // stored one. With a.pem and a.key stored, sending only b.pem gives b.pem and a.key, while
    // sending only an empty certificate path leaves half a pair and is refused.
    std::string certificate = tls ? tls->certificate_file.string() : std::string();
    std::string key = tls ? tls->private_key_file.string() : std::string();
    if (m.has_certificate_file()) certificate = m.certificate_file();
    if (m.has_private_key_file()) key = m.private_key_file();
    if (!certificate.empty() && !key.empty()) {
      std::filesystem::path certificatePath, keyPath;
      // A Reader of its own tells whether this pair had a refusal, whatever earlier fields added
      // to r. The stored pair is replaced only when both paths parse, and the refusals are then
      // handed on to r.
      Reader pair;
      pair.parsed("certificate_file", certificate, parseDataFolderFilePath, certificatePath);
      pair.parsed("private_key_file", key, parseDataFolderFilePath, keyPath);
      std::vector<std::string> refused = pair.take();
      if (refused.empty()) tls = TlsIdentity{certificatePath, keyPath};
      for (auto& text : refused) r.reject(std::move(text));
    } else if (certificate.empty() != key.empty()) {
      // Reached when exactly one of the two is empty after the stored paths were filled in.
      r.reject("certificate_file and private_key_file must both be set, or both be empty");
    } else {
      // Both are empty, so the engine is left without a TLS identity.
      tls.reset();
    }
  }
  if (m.has_ca_cert_file())
    r.optionalParsed("ca_cert_file", m.ca_cert_file(), parseDataFolderFilePath, w.system.certificates.ca_cert_file);

  if (m.has_turn_server_address()) {
    const std::string& host = m.turn_server_address();
    // Compares the parsed form, as that is what is stored. A text that doesn't parse, or an unset
    // server address, counts as not held.
    const auto held = [&] {
      const auto parsed = parseHost(host);
      return parsed && turn.turn_server_address == *parsed;
    };
    // With IPv6 off, an IPv6 literal is refused unless it is the stored server already. This comes
    // before the parser, so such a text gets the IPv6 reason and no second refusal.
    if (!policy.AdmitsSetting(looksLikeIpv6Literal(host), held())) {
      r.reject("turn_server_address", host, ipv6Disabled);
    } else {
      r.optionalParsed("turn_server_address", host, parseHost, turn.turn_server_address);
    }
  }
  if (m.has_turn_server_port()) r.port("turn_server_port", m.turn_server_port(), turn.turn_server_port);
  if (m.has_turn_username()) r.optionalParsed("turn_username", m.turn_username(), AsIs, turn.turn_username);
  // An absent field keeps the stored password and an empty one removes it, so a client that read
  // the settings without secrets can send them back and lose nothing.
  if (m.has_turn_password()) r.optionalSecret("turn_password", m.turn_password(), turn.turn_password);
  if (m.has_turn_allocation_lifetime_sec())
    r.integer("turn_allocation_lifetime_sec", m.turn_allocation_lifetime_sec(), 1, kUnsigned32,
              turn.turn_allocation_lifetime_sec);
  if (m.has_turn_tls_port()) {
    // 0 unsets the port. systemSettingsToProto writes 0 for an unset one, so an answer sent back
    // unchanged is accepted.
    if (m.turn_tls_port() == 0) {
      turn.turn_tls_port.reset();
    } else {
      // The setting is optional while port() fills a plain number, so the value goes through a
      // local one and is stored only when its own Reader has no refusal.
      std::uint16_t port = 0;
      Reader single;
      single.port("turn_tls_port", m.turn_tls_port(), port);
      std::vector<std::string> refused = single.take();
      if (refused.empty()) turn.turn_tls_port = port;
      for (auto& text : refused) r.reject(std::move(text));
    }
  }
  if (m.has_turn_auth_secret()) r.optionalSecret("turn_auth_secret", m.turn_auth_secret(), turn.turn_auth_secret);

  if (m.has_audio_drift_packets())
    r.integer("audio_drift_packets", m.audio_drift_packets(), 0, kUnsigned32, tuning.audio_drift_packets);
  // The older names count only when the newer field is absent.
  if (m.has_playout_delay_ms()) {
    // systemSettingsToProto writes the newer and the older name with the same value, so a client
    // that edits such an answer and sends it back has to change the newer field for the edit to
    // count.
    r.integer("playout_delay_ms", m.playout_delay_ms(), kMinPlayoutDelayMs, kMaxPlayoutDelayMs,
              tuning.playout_delay_ms);
  } else if (m.has_inbound_jitter_ms()) {
    // The older field is held to the same range, and a refusal names playout_delay_ms, the setting
    // it would have changed.
    r.integer("playout_delay_ms", m.inbound_jitter_ms(), kMinPlayoutDelayMs, kMaxPlayoutDelayMs,
              tuning.playout_delay_ms);
  }
  // The same choice between two names as above, except that the lead may go down to 0.
  if (m.has_forwarding_lead_ms()) {
    r.milliseconds("forwarding_lead_ms", m.forwarding_lead_ms(), kMaxForwardingLeadMs, tuning.forwarding_lead_ms);
  } else if (m.has_outbound_jitter_ms()) {
    r.milliseconds("forwarding_lead_ms", m.outbound_jitter_ms(), kMaxForwardingLeadMs, tuning.forwarding_lead_ms);
  }
  if (m.has_resync_threshold_ms())
    r.milliseconds("resync_threshold_ms", m.resync_threshold_ms(), kUnsigned32, tuning.resync_threshold_ms);
  if (m.has_early_window_ms()) r.milliseconds("early_window_ms", m.early_window_ms(), 400, tuning.early_window_ms);
  if (m.has_playout_delay_auto()) tuning.playout_delay_auto = m.playout_delay_auto();
  if (m.has_ptp_throttler()) {
    // Judged as the settings file judges it, so that infinity fails too.
    if (const auto throttler = checkPositiveReal(m.ptp_throttler())) {
      w.system.ptp_throttler = *throttler;
    } else {
      // Zero, negative numbers and NaN fail the comparison with 0 and get "must be positive"; -1
      // reads "ptp_throttler '-1.000000' must be positive". A value above 0 that is still refused,
      // such as infinity, gets the checker's own reason.
      r.reject("ptp_throttler", RealText(m.ptp_throttler()),
               m.ptp_throttler() > 0 ? describe(throttler.error()) : "must be positive");
    }
  }

  if (m.has_nmos_enabled()) nmos.nmos_enabled = m.nmos_enabled();
  if (m.has_nmos_port()) r.port("nmos_port", m.nmos_port(), nmos.nmos_port);
  if (m.has_nmos_events_port()) r.port("nmos_events_port", m.nmos_events_port(), nmos.nmos_events_port);
  if (m.has_nmos_use_tls()) nmos.nmos_use_tls = m.nmos_use_tls();
  if (m.has_nmos_auth_required()) nmos.nmos_auth_required = m.nmos_auth_required();
  if (m.has_nmos_auth_secret()) r.optionalSecret("nmos_auth_secret", m.nmos_auth_secret(), nmos.nmos_auth_secret);
  if (m.has_nmos_node_id()) r.optionalParsed("nmos_node_id", m.nmos_node_id(), parseUuid, nmos.node_id);
  if (m.has_nmos_device_id()) r.optionalParsed("nmos_device_id", m.nmos_device_id(), parseUuid, nmos.device_id);
  // Runs after both ids were read, so a new id is also compared with a stored one. It is skipped
  // when the message carries neither, so that it can't refuse a message about other settings.
  if ((m.has_nmos_node_id() || m.has_nmos_device_id()) && sameNodeAndDeviceId(nmos.node_id, nmos.device_id)) {
    // The refusal names a field the client sent: the device id when it is there, also when both
    // are, and otherwise the node id.
    const bool device_given = m.has_nmos_device_id();
    r.reject(device_given ? "nmos_device_id" : "nmos_node_id", nmos.node_id->text,
             describe(ConfigValueError::SameAsNodeId));
  }
  if (m.has_nmos_controller_enabled()) nmos.nmos_controller_enabled = m.nmos_controller_enabled();
  if (m.has_nmos_controller_facade_port())
    r.port("nmos_controller_facade_port", m.nmos_controller_facade_port(), nmos.nmos_controller_facade_port);

  // carrySystemSettings copies the panel and mesh fields read here onto the
  // stored records: a field added here is added there too.
  WebPanelConfigData& panel = w.webPanel;
  if (m.has_web_port()) r.port("web_port", m.web_port(), panel.web_port);
  if (m.has_webrtc_udp_port()) r.port("webrtc_udp_port", m.webrtc_udp_port(), panel.webrtc_udp_port);
  if (m.has_webrtc_advertised_addresses())
    r.text("webrtc_advertised_addresses", m.webrtc_advertised_addresses(), panel.advertised_addresses);
  if (m.has_webrtc_advertise_local_addresses()) panel.advertise_local_addresses = m.webrtc_advertise_local_addresses();
  if (m.has_webrtc_advertise_connected_address())
    panel.advertise_connected_address = m.webrtc_advertise_connected_address();
  if (m.has_webrtc_stun_servers()) {
    const std::string& stun = m.webrtc_stun_servers();
    // As the panel's own settings call judges the list: first whether the file keeps it, then each entry.
    std::string problem = config::unkeptRefusal("", stun).empty() ? StunUrl::ListProblem(stun) : std::string();
    // A list the settings file can't keep leaves problem empty, and r.text() below then refuses it
    // under the setting's name. A list with a bad entry is refused here. Either way there is one
    // refusal.
    if (!problem.empty())
      r.reject("webrtc_stun_servers " + problem);
    else
      r.text("webrtc_stun_servers", stun, panel.stun_servers);
  }

  // The raft port moves the endpoint; its host is kept, or taken from the interfaces.
  if (m.has_raft_port() && m.raft_port() != 0) {
    // A raft_port of 0 doesn't get this far: it is what systemSettingsToProto writes when there is
    // no endpoint, and it is read as no change, not as a request to remove the endpoint.
    std::uint16_t port = 0;
    Reader single;
    single.port("raft_port", m.raft_port(), port);
    std::vector<std::string> refused = single.take();
    if (!refused.empty()) {
      for (auto& text : refused) r.reject(std::move(text));
    } else {
      const auto& endpoint = w.intramesh.raft_endpoint;
      std::string host;
      // An endpoint may exist with an empty host; it is treated like a missing one and gets a host
      // from the interfaces.
      if (endpoint && !endpoint->host().empty()) {
        host = endpoint->host();
      } else {
        // base belongs to the copy, so these are the interfaces as this message leaves them. The
        // audio interface is preferred, and the PTP one is used only when the audio one has no
        // address now.
        host = interfaceIpv4Text(base.audio_interface_address);
        if (host.empty()) host = interfaceIpv4Text(base.ptp_interface_address);
      }
      // Goes through text and the endpoint parser, so a host and port put together here meet the
      // same checks as an endpoint that was typed in. If no interface has an address, the host is
      // empty and the parser decides.
      const auto parsed = Endpoint::parse(formatHostPort(host, port));
      // Host and port both have to match. With IPv6 off and an IPv6 endpoint stored on port 7000,
      // sending 7000 changes nothing and is accepted, while 7001 makes a new IPv6 endpoint and is
      // refused.
      const bool held = parsed && w.intramesh.raft_endpoint == *parsed;
      if (parsed && !policy.AdmitsSetting(looksLikeIpv6Literal(parsed->host()), held)) {
        // Judged as SetIntermeshSettings judges the endpoint: Raft would not start on it.
        r.reject("raft_port", std::to_string(m.raft_port()),
                 "can't be used, as the raft host '" + host + "' " + ipv6Disabled);
      } else if (parsed) {
        w.intramesh.raft_endpoint = *parsed;
      } else {
        r.reject("raft_port", std::to_string(m.raft_port()),
                 "can't be used, as the raft host '" + host + "' " + std::string(describeEndpointErr(parsed.error())));
      }
    }
  }

  std::vector<std::string> refusals = r.take();
  // The only way out with refusals, and it comes before the caller's settings are touched.
  if (!refusals.empty()) return refusals;
  // A failed resolution is not a refusal: the interface may come up later.
  if (base.ptp_interface_address) (void)base.ptp_interface_address->resolve();
  // Both interfaces are resolved before the move below, because base refers into the copy that is
  // moved from. The cast shows that the result is dropped on purpose.
  if (base.audio_interface_address) (void)base.audio_interface_address->resolve();
  // From here on base, turn, tuning, nmos and panel refer to moved-from values and must not be
  // read.
  settings = std::move(w);
  return {};
}

// Here applied is a record that applySystemSettings has filled, and target is the one to be
// changed. Copying field by field matters when target is newer: a message with only web_port
// changes that port and leaves a STUN list another writer stored meanwhile, where copying the
// whole record would bring the old list back.
void carrySystemSettings(const audio_worker::SystemSettings& m, const WebPanelConfigData& applied,
                         WebPanelConfigData& target) {
  if (m.has_web_port()) target.web_port = applied.web_port;
  if (m.has_webrtc_udp_port()) target.webrtc_udp_port = applied.webrtc_udp_port;
  if (m.has_webrtc_advertised_addresses()) target.advertised_addresses = applied.advertised_addresses;
  if (m.has_webrtc_advertise_local_addresses()) target.advertise_local_addresses = applied.advertise_local_addresses;
  if (m.has_webrtc_advertise_connected_address())
    target.advertise_connected_address = applied.advertise_connected_address;
  if (m.has_webrtc_stun_servers()) target.stun_servers = applied.stun_servers;
}

void carrySystemSettings(const audio_worker::SystemSettings& m, const IntrameshConfigData& applied,
                         IntrameshConfigData& target) {
  // The whole endpoint is copied, not just its port, because applySystemSettings may have taken
  // the host from an interface. The test for 0 has to stay the same as the one there, or an
  // endpoint the message didn't ask for would be carried over.
  if (m.has_raft_port() && m.raft_port() != 0) target.raft_endpoint = applied.raft_endpoint;
}

// Writes unset values too, as empty text or 0, so those fields count as present when the message
// is sent back. The message isn't cleared first: a field not set here keeps what the caller had in
// it.
void systemSettingsToProto(const EngineSettings& settings, bool include_secrets, audio_worker::SystemSettings& out) {
  const SystemConfigData& s = settings.system;
  const SystemConfigBase& base = s.base;
  const auto pathText = [](const auto& path) { return path ? path->string() : std::string(); };
  // Gives the interface's present address, even when it is configured by name. Interface() above
  // compares with this same text to recognise an unchanged setting, so the two have to keep using
  // the same function.
  out.set_ptp_interface_address(interfaceIpv4Text(base.ptp_interface_address));
  out.set_audio_interface_address(interfaceIpv4Text(base.audio_interface_address));
  out.set_multicast_ttl(base.multicast_ttl);
  out.set_domain(base.domain);
  out.set_sync_interval(base.sync_interval);
  out.set_ignore_master_clock(base.ignore_master_clock);
  out.set_rpc_port(base.rpc_port);
  out.set_log_file(pathText(base.log_file));
  // The level goes out as its enum number, and that number is what parseLogLevel is given when it
  // comes back.
  out.set_log_level(static_cast<std::int32_t>(base.log_level));
  // The enum value is the index into the name table, so the table must follow the enum's order. A
  // value past its end gives empty text instead of a read outside the table, and empty text is
  // read back as the default provider.
  const auto provider = static_cast<std::size_t>(base.audio_provider);
  out.set_audio_provider(provider < detail::kAudioProviderNames.size()
                             ? std::string(detail::kAudioProviderNames[provider])
                             : std::string());
  out.set_audio_drift_packets(s.audio_tuning.audio_drift_packets);
  // The older names repeat the values written to playout_delay_ms and forwarding_lead_ms further
  // down, for clients that know only these.
  out.set_inbound_jitter_ms(s.audio_tuning.playout_delay_ms.count());
  out.set_outbound_jitter_ms(s.audio_tuning.forwarding_lead_ms.count());
  out.set_sdp_address(base.sdp_address.toString());
  out.set_sdp_port(base.sdp_address_port);
  out.set_ptp_throttler(s.ptp_throttler);
  out.set_listen_for_sdp(base.listen_for_sdp);
  out.set_mdns_enabled(base.mdns_enabled);
  out.set_mdns_ttl(base.mdns_ttl);
  out.set_mdns_service_name(base.mdns_service_name);
  out.set_mdns_host_name(base.mdns_host_name);
  const auto& tls = s.certificates.tls;
  // Both paths come from one optional pair, so they are both filled or both empty, as
  // applySystemSettings requires of them.
  out.set_certificate_file(tls ? tls->certificate_file.string() : std::string());
  out.set_private_key_file(tls ? tls->private_key_file.string() : std::string());
  out.set_ca_cert_file(pathText(s.certificates.ca_cert_file));
  out.set_turn_server_address(s.turn.turn_server_address.value_or(std::string()));
  out.set_turn_server_port(s.turn.turn_server_port);
  out.set_turn_username(s.turn.turn_username.value_or(std::string()));
  // Left absent, not empty, without include_secrets, since an empty password sent back would
  // remove the stored one. turn_auth_secret and nmos_auth_secret are not written in either case.
  if (include_secrets && s.turn.turn_password) out.set_turn_password(s.turn.turn_password->reveal());
  out.set_turn_allocation_lifetime_sec(s.turn.turn_allocation_lifetime_sec.count());
  out.set_webrtc_udp_port(settings.webPanel.webrtc_udp_port);
  // Only the port is given; the host stays in the stored endpoint, which is where
  // applySystemSettings looks for it when the port comes back.
  out.set_raft_port(settings.intramesh.raft_endpoint ? settings.intramesh.raft_endpoint->port() : 0);
  out.set_nmos_enabled(s.nmos.nmos_enabled);
  out.set_nmos_port(s.nmos.nmos_port);
  out.set_nmos_events_port(s.nmos.nmos_events_port);
  out.set_nmos_use_tls(s.nmos.nmos_use_tls);
  out.set_nmos_auth_required(s.nmos.nmos_auth_required);
  out.set_nmos_node_id(s.nmos.node_id ? s.nmos.node_id->text : std::string());
  out.set_nmos_device_id(s.nmos.device_id ? s.nmos.device_id->text : std::string());
  out.set_nmos_controller_enabled(s.nmos.nmos_controller_enabled);
  out.set_nmos_controller_facade_port(s.nmos.nmos_controller_facade_port);
  out.set_playout_delay_ms(s.audio_tuning.playout_delay_ms.count());
  out.set_resync_threshold_ms(s.audio_tuning.resync_threshold_ms.count());
  out.set_forwarding_lead_ms(s.audio_tuning.forwarding_lead_ms.count());
  out.set_playout_delay_auto(s.audio_tuning.playout_delay_auto);
  out.set_webrtc_advertised_addresses(settings.webPanel.advertised_addresses);
  out.set_webrtc_advertise_local_addresses(settings.webPanel.advertise_local_addresses);
  out.set_webrtc_stun_servers(settings.webPanel.stun_servers);
  // 0 stands for no TLS port, which can't be mistaken for a real one because port() refuses 0.
  out.set_turn_tls_port(s.turn.turn_tls_port.value_or(0));
  out.set_persist_configuration(base.persist_configuration);
  out.set_web_port(settings.webPanel.web_port);
  out.set_sip_port(base.sip_port);
  out.set_webrtc_advertise_connected_address(settings.webPanel.advertise_connected_address);
  out.set_scheduler_port_range_start(s.scheduler_port_range_start);
  out.set_scheduler_port_range_end(s.scheduler_port_range_end);
  out.set_early_window_ms(s.audio_tuning.early_window_ms.count());
  out.set_avb_interface_name(s.avb_interface_name);
  out.set_gptp_enabled(s.gptp_enabled);
  out.set_gptp_priority1(s.gptp_priority1);
  out.set_gptp_priority2(s.gptp_priority2);
  out.set_gptp_domain(s.gptp_domain);
  out.set_ptp_over_ipv6(s.ptp_over_ipv6);
  out.set_audio_dscp(s.audio_dscp);
  out.set_video_dscp(s.video_dscp);
}

}  // namespace orvex
