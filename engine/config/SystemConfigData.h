#pragma once

// The plain record of the engine settings file "audio_mixing_engine.ini" with
// its sub-records and built-in defaults.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/AddressFamilyPreference.h"
#include "common/AuthMode.h"
#include "config/AudioProvider.h"
#include "config/InterfaceAddress.h"
#include "config/IpAddr.h"
#include "config/Ipv4Addr.h"
#include "config/Secret.h"
#include "config/TlsIdentity.h"
#include "config/Uuid.h"
#include "logging/LogSeverity.h"

namespace orvex {

// [system_config]
struct SystemConfigBase {
  std::uint16_t rpc_port = 50051;
  // The address the API's TCP port binds to; the unspecified address means
  // every address (IPv6 too where the address-family policy allows it).
  IpAddr rpc_bind_address = IpAddr(Ipv4Addr(0u));
  std::optional<InterfaceAddress> ptp_interface_address;
  std::uint8_t domain = 0;
  bool ignore_master_clock = true;
  std::optional<InterfaceAddress> audio_interface_address;
  Ipv4Addr sdp_address{239, 255, 255, 255};
  std::uint16_t sdp_address_port = 9875;
  bool listen_for_sdp = false;
  std::uint8_t multicast_ttl = 8;
  std::int64_t sync_interval = 10000;  // milliseconds
  log::LogSeverity log_level = log::LogSeverity::kInfo;
  std::optional<std::filesystem::path> log_file;
  AudioProvider audio_provider = platformAudioProvider();
  bool persist_configuration = true;
  std::uint16_t sip_port = 5060;
  bool mdns_enabled = true;
  std::uint8_t mdns_ttl = 255;
  std::string mdns_service_name = "Orvex Core";
  std::string mdns_host_name = "orvexcore.local";
  // Absolute folders, separated by ";", that recordings may be written into
  // beside the data folder's recordings folder.
  std::string allowed_recording_folders;
  // How long the old gRPC port keeps serving after a live port move.
  std::chrono::milliseconds rpc_port_move_grace_ms{5000};
  bool operator==(const SystemConfigBase&) const = default;
};

// [certificates]
struct SystemConfigCertificates {
  std::optional<TlsIdentity> tls;
  std::optional<std::filesystem::path> ca_cert_file;
  bool operator==(const SystemConfigCertificates&) const = default;
};

// [turn]
struct SystemConfigTurn {
  std::optional<std::string> turn_server_address;
  std::uint16_t turn_server_port = 3478;
  std::optional<std::string> turn_username;
  std::optional<Secret> turn_password;
  std::chrono::seconds turn_allocation_lifetime_sec{600};
  std::optional<std::uint16_t> turn_tls_port;
  std::optional<Secret> turn_auth_secret;
  bool operator==(const SystemConfigTurn&) const = default;
};

// The longest playout delay the engine's audio channels serve. A channel's
// ring holds 1.2 s, and every mixing reader (outbound streams, output devices,
// recordings) erases the audio half a ring (600 ms) ahead of its read point so
// that a source that stops leaves silence instead of a replay one lap later: a
// reader more than 600 ms behind the newest audio erased what it was about to
// play, and every mix went silent. 400 ms leaves 200 ms for what a reader
// adds behind it (an output device's sound-server bursts, about 125 ms at
// most), a packet of up to 60 ms and a source's measured slack.
inline constexpr std::int64_t kMaxPlayoutDelayMs = 400;

// The shortest playout delay. A mixing reader reads a packet's audio the
// delay (rounded up to whole packets) behind the packet's own timestamp, at
// the moment that timestamp comes due: with no delay it read audio no
// producer had written yet, even a tone's or a file's on this core, and every
// mix came out silent or broken. 1 ms serves the core's own sources; a
// network source needs its latency on top, which its stream warns about.
inline constexpr std::int64_t kMinPlayoutDelayMs = 1;

// The longest forwarding lead: retimed forwarding streams add it, with their
// buffer (at most 10 s), to every timestamp they send, and 32-bit RTP
// timestamps are compared across at most 2^31 ticks (5,592 s at 384 kHz). A
// lead past that made every retimed timestamp wrap; no receiver holds more
// than a few seconds, so 10 s keeps every real lead.
inline constexpr std::int64_t kMaxForwardingLeadMs = 10000;

// [audio_tuning]; the record AudioTuning is built from.
struct SystemConfigAudioTuning {
  std::uint32_t audio_drift_packets = 1000;
  std::chrono::milliseconds playout_delay_ms{18};
  bool playout_delay_auto = false;
  std::chrono::milliseconds resync_threshold_ms{20};
  std::chrono::milliseconds forwarding_lead_ms{18};
  std::chrono::milliseconds early_window_ms{40};
  bool operator==(const SystemConfigAudioTuning&) const = default;
};

// [nmos]
struct SystemConfigNmos {
  bool nmos_enabled = false;
  std::uint16_t nmos_port = 50054;
  std::uint16_t nmos_events_port = 50055;
  bool nmos_use_tls = false;
  bool nmos_auth_required = false;
  std::optional<Secret> nmos_auth_secret;
  bool nmos_controller_enabled = false;
  std::uint16_t nmos_controller_facade_port = 5001;
  std::optional<Uuid> node_id;
  std::optional<Uuid> device_id;
  bool operator==(const SystemConfigNmos&) const = default;
};

struct SystemConfigData {
  SystemConfigBase base;
  SystemConfigCertificates certificates;
  SystemConfigTurn turn;
  // [grpc_auth]
  AuthMode grpc_auth_mode = AuthMode::Off;
  std::chrono::seconds token_lifetime_s{0};
  std::chrono::seconds client_cert_lifetime_s{0};
  std::chrono::seconds restart_cooldown_s{300};
  bool local_socket = true;
  // The key (standard base64 of a DER P-256 SubjectPublicKeyInfo) that must
  // endorse the administration application's panel sign-in key and sign its
  // replies; empty: none is trusted, so sign-in through it is off.
  std::string panel_auth_signing_key;
  // [link_test]
  bool link_test_enabled = true;
  double max_mbps = 1000;
  std::chrono::seconds max_duration_s{86400};
  SystemConfigAudioTuning audio_tuning;
  double ptp_throttler = 1;  // [audio_tuning]
  SystemConfigNmos nmos;
  // [scheduler]
  std::uint16_t scheduler_port_range_start = 42000;
  std::uint16_t scheduler_port_range_end = 43999;
  // [avb]
  std::string avb_interface_name;
  bool gptp_enabled = false;
  std::uint8_t gptp_priority1 = 255;
  std::uint8_t gptp_priority2 = 255;
  std::uint8_t gptp_domain = 0;
  // [network]
  bool ipv6_enabled = false;
  AddressFamilyPreference address_family_preference = AddressFamilyPreference::Auto;
  bool ptp_over_ipv6 = false;
  std::uint8_t audio_dscp = 46;
  std::uint8_t video_dscp = 34;
  // Connections each TCP or TLS stream listener serves at a time.
  std::uint16_t stream_listener_max_connections = 64;

  static SystemConfigData defaults() { return SystemConfigData{}; }
  bool operator==(const SystemConfigData&) const = default;
};

}  // namespace orvex
