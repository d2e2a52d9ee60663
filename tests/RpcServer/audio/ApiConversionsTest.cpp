// Engine state as the API's shared messages: one endpoint's live status, the
// entity table, audio channels, SRT and AVB endpoint settings, leg security
// and the event-owner activator.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "RpcServer/audio/AudioChannelProto.h"
#include "config/RemoteAddressConfig.h"
#include "config/ServiceUtils.h"
#include "common/ConnectionLiveStatus.h"
#include "scheduler/EventOwners.h"
#include "shared.pb.h"

namespace api_conversions_test {

using orvex::ConnectionError;

// Converts engine objects to API messages and compares the fields, mostly from tables of cases
// that include values outside the known range. The live status tests go through liveStatusToProto,
// which also looks up the endpoint's interface on the host and can override the reported status.
// The others cover entity types, audio channels, SRT and AVB settings, leg security and the
// activator of an event-owned entity. Errors turns a status's error list into plain ints, so that
// order and duplicates are compared along with the values.
std::vector<int> Errors(const audio_worker::RemoteConnectionLiveStatus& status) {
  return {status.errors().begin(), status.errors().end()};
}

TEST(ApiConversionsTest, LiveStatusMapsStatusesAndErrorsAndChecksTheInterface) {
  // The two enums are numbered differently, so each pair is spelled out. 7 is past the last engine
  // status and has to come out as unknown, not as whatever API value has that number.
  const std::pair<std::uint32_t, int> statuses[] = {
      {0, audio_worker::REMOTE_CONNECTION_STATUS_UNKNOWN},  {1, audio_worker::REMOTE_CONNECTION_STATUS_NOT_RUNNING},
      {2, audio_worker::REMOTE_CONNECTION_STATUS_ERROR},    {3, audio_worker::REMOTE_CONNECTION_STATUS_READY},
      {4, audio_worker::REMOTE_CONNECTION_STATUS_LISTENING}, {5, audio_worker::REMOTE_CONNECTION_STATUS_CONNECTING},
      {6, audio_worker::REMOTE_CONNECTION_STATUS_CONNECTED}, {7, audio_worker::REMOTE_CONNECTION_STATUS_UNKNOWN},
  };
  for (const auto& [engine, api] : statuses) {
    orvex::ConnectionLiveStatus status;
    status.status = engine;
    audio_worker::RemoteConnectionLiveStatus out;
    ServiceUtils::liveStatusToProto(status, "", &out);
    EXPECT_EQ(out.status(), api) << engine;
  }

  {
    orvex::ConnectionLiveStatus status;
    // Engine errors 0 to 6 become 1 to 7, but 7 and 8 become 10 and 11, so adding one is not a
    // valid conversion. 9 has no counterpart and is kept as a 0 entry rather than dropped, which
    // leaves ten entries in the order given.
    for (int e = 0; e <= 9; ++e) status.errors.push_back(static_cast<ConnectionError>(e));
    audio_worker::RemoteConnectionLiveStatus out;
    ServiceUtils::liveStatusToProto(status, "", &out);
    EXPECT_EQ(Errors(out), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 10, 11, 0}));
  }

  // One interface setting, the errors the transport already reported, and the address and full
  // error list expected in the message.
  struct Interface {
    std::string text;
    std::vector<ConnectionError> reported;
    std::string resolved;
    std::vector<int> errors;
  };
  constexpr int kNotFound = audio_worker::REMOTE_CONNECTION_ERROR_INTERFACE_NOT_FOUND;
  const Interface interfaces[] = {
      {"", {}, "", {}},
      {"127.0.0.1", {}, "127.0.0.1", {}},
      {"lo", {}, "127.0.0.1", {}},
      {"0.0.0.0", {}, "0.0.0.0", {}},  // any interface: no bind test
      {"192.0.2.77", {}, "", {kNotFound}},
      // Reported once, even when the transport already reports it.
      {"nosuchif0", {ConnectionError::InterfaceNotFound}, "", {kNotFound}},
      {"nosuchif0", {ConnectionError::PortInUse}, "", {audio_worker::REMOTE_CONNECTION_ERROR_PORT_IN_USE, kNotFound}},
  };
  for (const Interface& c : interfaces) {
    orvex::ConnectionLiveStatus status;
    status.errors = c.reported;
    audio_worker::RemoteConnectionLiveStatus out;
    ServiceUtils::liveStatusToProto(status, c.text, &out);
    EXPECT_EQ(out.resolved_interface_address(), c.resolved) << c.text;
    EXPECT_EQ(Errors(out), c.errors) << c.text;
  }
  // An endpoint whose interface is not found is in error, whatever its socket
  // reports; one not running stays so.
  struct Shown {
    std::uint32_t reported;
    std::string interface;
    audio_worker::RemoteConnectionStatus shown;
  };
  // Four different reported statuses all turn into an error when the interface is missing. The
  // last row has a usable interface and shows that the status then passes through unchanged.
  const Shown shown[] = {
      {orvex::kStatusReady, "192.0.2.77", audio_worker::REMOTE_CONNECTION_STATUS_ERROR},
      {orvex::kStatusListening, "nosuchif0", audio_worker::REMOTE_CONNECTION_STATUS_ERROR},
      {orvex::kStatusConnected, "192.0.2.77", audio_worker::REMOTE_CONNECTION_STATUS_ERROR},
      {orvex::kStatusConnecting, "192.0.2.77", audio_worker::REMOTE_CONNECTION_STATUS_ERROR},
      {orvex::kStatusNotRunning, "192.0.2.77", audio_worker::REMOTE_CONNECTION_STATUS_NOT_RUNNING},
      {orvex::kStatusReady, "127.0.0.1", audio_worker::REMOTE_CONNECTION_STATUS_READY},
  };
  for (const Shown& c : shown) {
    orvex::ConnectionLiveStatus status;
    status.status = c.reported;
    audio_worker::RemoteConnectionLiveStatus out;
    ServiceUtils::liveStatusToProto(status, c.interface, &out);
    EXPECT_EQ(out.status(), c.shown) << c.reported << " on " << c.interface;
  }
}

TEST(ApiConversionsTest, LiveStatusCopiesCountersPeersAndOptionalParts) {
  // The counters get different values, so a conversion that copied one into another's field would
  // fail.
  orvex::ConnectionLiveStatus status;
  status.status = orvex::kStatusConnected;
  status.last_error = "handshake took 3 tries";
  status.connect_count = 3;
  status.packets_received = 11;
  status.bytes_sent = 12;
  status.unmatched_packets = 13;
  status.streams_sharing_port = 2;
  status.turn_relay_address = "198.51.100.4";
  status.turn_relay_port = 3478;
  status.encryption = 2;
  status.encryption_keyed = true;
  status.packets_undecryptable = 14;
  // This peer has no connected-since time. It is still listed in the message but left out of the
  // connected count, which is why two peers give a count of 1.
  orvex::PeerStatus waiting;
  waiting.address = "10.0.0.8";
  waiting.port = 9000;
  orvex::PeerStatus connected = waiting;
  connected.connected_since_unix_ms = 1700000000000;
  connected.srt_statistics = orvex::SrtStatisticsSnapshot{};
  connected.srt_statistics->rtt_ms = 4.5;
  status.peers = {waiting, connected};
  // Taken before the conversion, as a lower bound for the sampling time that the conversion stamps
  // itself.
  const std::int64_t before = orvex::UnixNowMs();

  audio_worker::RemoteConnectionLiveStatus out;
  ServiceUtils::liveStatusToProto(status, "", &out);
  EXPECT_EQ(out.last_error(), "handshake took 3 tries");
  EXPECT_GE(out.sampled_at_unix_ms(), before);
  EXPECT_EQ(out.connect_count(), 3u);
  EXPECT_EQ(out.packets_received(), 11u);
  EXPECT_EQ(out.bytes_sent(), 12u);
  EXPECT_EQ(out.unmatched_packets(), 13u);
  EXPECT_EQ(out.streams_sharing_port(), 2u);
  EXPECT_EQ(out.turn_relay_address(), "198.51.100.4");
  EXPECT_EQ(out.turn_relay_port(), 3478);
  EXPECT_EQ(out.encryption(), audio_worker::STREAM_ENCRYPTION_MLKEM);
  EXPECT_TRUE(out.encryption_keyed());
  EXPECT_EQ(out.packets_undecryptable(), 14u);
  ASSERT_EQ(out.peers_size(), 2);
  EXPECT_EQ(out.connected_peer_count(), 1u) << "only peers with a connected-since time";
  EXPECT_FALSE(out.peers(0).has_srt_statistics());
  ASSERT_TRUE(out.peers(1).has_srt_statistics());
  EXPECT_EQ(out.peers(1).srt_statistics().rtt_ms(), 4.5);
  EXPECT_FALSE(out.has_srt_statistics());
  EXPECT_FALSE(out.has_avb_status());
  EXPECT_FALSE(out.has_latency_ms()) << "the stream services fill timing, never this conversion";
  EXPECT_FALSE(out.has_receive_statistics());

  // The second pass moves the SRT statistics from a peer to the endpoint itself and adds an AVB
  // status, the two optional parts that were absent above.
  status.peers.clear();
  status.srt_statistics = orvex::SrtStatisticsSnapshot{};
  status.srt_statistics->connection_age_ms = 900;
  status.avb_status = orvex::AvbStatusSnapshot{};
  status.avb_status->reservation_state = audio_worker::AVB_RESERVATION_TALKER_FAILED;
  status.avb_status->failure_code = 8;
  // Eight different bytes, so the expected string shows the byte order: 0x01, the top byte, comes
  // first.
  status.avb_status->failure_bridge_id = 0x0102030405060708;
  status.avb_status->frames_late = 5;
  // Emptied before reuse, so that a field seen below was written by this conversion and is not
  // left from the one before.
  out.Clear();
  ServiceUtils::liveStatusToProto(status, "", &out);
  EXPECT_EQ(out.connected_peer_count(), 0u);
  EXPECT_EQ(out.srt_statistics().connection_age_ms(), 900);
  EXPECT_EQ(out.avb_status().reservation_state(), audio_worker::AVB_RESERVATION_TALKER_FAILED);
  EXPECT_EQ(out.avb_status().failure_code(), 8u);
  EXPECT_EQ(out.avb_status().failure_bridge_id(), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8))
      << "most significant byte first";
  EXPECT_EQ(out.avb_status().frames_late(), 5u);
  status.avb_status->failure_bridge_id = 0;
  out.Clear();
  ServiceUtils::liveStatusToProto(status, "", &out);
  EXPECT_TRUE(out.avb_status().failure_bridge_id().empty()) << "no bridge id when it is 0";
}

TEST(ApiConversionsTest, EntityTypesAndAudioChannels) {
  // The assigned types are 1 to 16 and 18, and they keep their number in both directions. The rest
  // become 0: 0 itself, the gap at 17, everything from 19 up, and -1, which is 4294967295 once
  // cast to unsigned.
  for (int type = -1; type <= 26; ++type) {
    const int expected = (type >= 1 && type <= 16) || type == 18 ? type : 0;
    EXPECT_EQ(ApiEntityTypeOf(static_cast<std::uint32_t>(type)), expected) << type;
    EXPECT_EQ(EngineEntityTypeOf(type), static_cast<std::uint32_t>(expected)) << type;
  }

  AudioChannelManager pool(nullptr);
  AudioChannel* inbound = pool.ClaimChannel(MakeEntityKey(40, kEntityTypeInboundChannel), 1, 48000, 4, 3, 0);
  // Type 17 is unassigned but can still be claimed in the pool. The conversion must hide the type
  // and keep the session id.
  AudioChannel* unassigned = pool.ClaimChannel(MakeEntityKey(41, 17), 0, 48000, 4, 3, 0);
  ASSERT_NE(inbound, nullptr);
  ASSERT_NE(unassigned, nullptr);
  audio_worker::AudioChannel out;
  AudioChannelToProto(*inbound, &out);
  EXPECT_EQ(out.entity_type(), audio_worker::ENTITYTYPE_INBOUND_CHANNEL);
  EXPECT_EQ(out.session_id(), 40u);
  EXPECT_EQ(out.channel_index(), 1);
  // Nothing has been written to this channel, so it shows the never-received activity and a volume
  // of -72.
  EXPECT_EQ(out.activity(), audio_worker::CHANNEL_ACTIVITY_NEVER_RECEIVED);
  EXPECT_EQ(out.current_volume(), -72);
  EXPECT_EQ(out.core_id(), 0);
  EXPECT_TRUE(out.label().empty());
  out.Clear();
  AudioChannelToProto(*unassigned, &out);
  EXPECT_EQ(out.entity_type(), audio_worker::ENTITYTYPE_UNKNOWN) << "type 17 is not assigned";
  EXPECT_EQ(out.session_id(), 41u);
}

TEST(ApiConversionsTest, EndpointSettings) {
  // An engine FEC setting in the order columns, rows, layout, ARQ, with what the message should
  // show for it.
  struct Fec {
    SrtFecConfig fec;
    bool present;
    int layout, arq;
  };
  // The engine's numbers are mapped by meaning: layout 1 is even and 2 is staircase, ARQ 3 is
  // never and 2 is always. The unknown 9 and 7 fall back to the defaults, and the FEC block is
  // still sent.
  const Fec fecs[] = {
      {{0, 5, 1, 1}, false, 0, 0},  // no columns: no FEC, whatever the rows
      {{4, 2, 1, 3}, true, audio_worker::SRT_FEC_LAYOUT_EVEN, audio_worker::SRT_FEC_ARQ_NEVER},
      {{4, 2, 2, 2}, true, audio_worker::SRT_FEC_LAYOUT_STAIRCASE, audio_worker::SRT_FEC_ARQ_ALWAYS},
      {{4, 2, 9, 7}, true, audio_worker::SRT_FEC_LAYOUT_DEFAULT, audio_worker::SRT_FEC_ARQ_DEFAULT},
  };
  for (const Fec& c : fecs) {
    SrtSettingsConfig srt;
    srt.latency_ms = 120;
    srt.stream_id = "studio";
    srt.fec = c.fec;
    audio_worker::SrtSettings out;
    ServiceUtils::srtSettingsConfigToProtoSrtSettings(srt, &out);
    EXPECT_EQ(out.latency_ms(), 120);
    EXPECT_EQ(out.stream_id(), "studio");
    EXPECT_FALSE(out.passphrase_set());
    ASSERT_EQ(out.has_fec(), c.present) << c.fec.cols;
    // With no FEC block in the message there are no columns or rows to compare.
    if (!c.present) continue;
    EXPECT_EQ(out.fec().cols(), 4);
    EXPECT_EQ(out.fec().rows(), 2);
    EXPECT_EQ(out.fec().layout(), c.layout);
    EXPECT_EQ(out.fec().arq(), c.arq);
  }

  // An AVB endpoint shows no address, port or interface, only its AVB settings.
  RemoteAddressConfig avb;
  // The address, port and interface are filled in on purpose: the checks below prove that ToProto
  // leaves them out for AVB, not that they were empty to begin with.
  avb.ip_address = "239.0.0.1";
  avb.port = 5004;
  avb.destination_interface_address = "lo";
  avb.media_transport = 1;
  avb.avb_settings.stream_id = 0x0011223344550001;
  avb.avb_settings.destination_mac = {0x91, 0xe0, 0xf0, 0x00, 0x01, 0x02};
  avb.avb_settings.vlan_id = 2;
  avb.avb_settings.vlan_priority = 3;
  // Class 1 in the configuration is class B in the API.
  avb.avb_settings.sr_class = 1;
  avb.avb_settings.interface_name = "eth1";
  avb.avb_settings.max_transit_time_us = 5000;
  avb.avb_settings.reservation_enabled = false;
  avb.avb_settings.container_bits = 32;
  audio_worker::RemoteAddress message;
  avb.ToProto(&message);
  EXPECT_TRUE(message.ip_address().empty());
  EXPECT_EQ(message.port(), 0);
  EXPECT_TRUE(message.destination_interface_address().empty());
  EXPECT_EQ(message.media_transport(), audio_worker::MEDIA_TRANSPORT_AVB);
  EXPECT_EQ(message.avb_settings().stream_id(), 0x0011223344550001u);
  // The address contains a zero byte, so the length 6 must be given; without it the expected
  // string would end after three bytes.
  EXPECT_EQ(message.avb_settings().destination_mac(), std::string("\x91\xe0\xf0\x00\x01\x02", 6));
  EXPECT_EQ(message.avb_settings().vlan_id(), 2u);
  EXPECT_EQ(message.avb_settings().vlan_pcp(), 3u);
  EXPECT_EQ(message.avb_settings().sr_class(), audio_worker::AVB_SR_CLASS_B);
  EXPECT_EQ(message.avb_settings().interface_name(), "eth1");
  EXPECT_EQ(message.avb_settings().max_transit_time_us(), 5000u);
  EXPECT_FALSE(message.avb_settings().reservation_enabled());
  EXPECT_EQ(message.avb_settings().container_bits(), 32u);
  EXPECT_FALSE(message.has_security()) << "a leg without encryption reports none";

  // An AES67 endpoint is left as it is.
  RemoteAddressConfig aes67;
  aes67.ip_address = "10.0.0.2";
  aes67.port = 5004;
  aes67.security.method = 1;
  aes67.security.passphrase = "0123456789";
  // The message still holds the AVB settings from above, which would make the has_avb_settings
  // check fail.
  message.Clear();
  message.set_ip_address("10.0.0.2");
  message.set_port(5004);
  // Called on a message that already has its address, since the point is what it must not touch:
  // the address and port stay and no AVB settings appear.
  aes67.write_media_transport(&message);
  EXPECT_EQ(message.ip_address(), "10.0.0.2");
  EXPECT_EQ(message.port(), 5004);
  EXPECT_FALSE(message.has_avb_settings());
  // Method 1 becomes AES-256. The passphrase itself is copied into the message along with the flag
  // that a key is set, so the result is secret until it has been redacted.
  aes67.security.ToProto(message.mutable_security());
  EXPECT_EQ(message.security().encryption(), audio_worker::STREAM_ENCRYPTION_AES256);
  EXPECT_EQ(message.security().passphrase(), "0123456789") << "the redaction interceptor empties it on the way out";
  EXPECT_TRUE(message.security().key_set());
  EXPECT_TRUE(message.security().pairing_id().empty());
}

TEST(ApiConversionsTest, AnEventOwnedEntityGetsOneActivator) {
  constexpr std::int32_t kInbound = audio_worker::ENTITYTYPE_INBOUND_CHANNEL;
  // The owner table is one instance for the whole process and this entry is not removed, so other
  // tests in the same program should not expect inbound channel 9001 to be without an owner.
  orvex::EventOwners::Instance().Set(kInbound, 9001, {"event-7", "line-a"});
  google::protobuf::RepeatedPtrField<audio_worker::StreamActivator> list;
  // First the right type with another id, then the right id with another type: an owner is found
  // only when both match.
  orvex::EventOwners::Instance().AppendActivator(&list, kInbound, 9002);
  orvex::EventOwners::Instance().AppendActivator(&list, audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL, 9001);
  EXPECT_TRUE(list.empty()) << "no owner, no activator";
  orvex::EventOwners::Instance().AppendActivator(&list, kInbound, 9001);
  ASSERT_EQ(list.size(), 1);
  // The activator's type is the party line that the event uses, not the type of the owned channel.
  // Its level and active time stay 0.
  EXPECT_EQ(list.Get(0).type(), audio_worker::ENTITYTYPE_PARTYLINE);
  EXPECT_EQ(list.Get(0).db_level(), 0);
  EXPECT_EQ(list.Get(0).seconds_active(), 0);
  ASSERT_TRUE(list.Get(0).has_event_activator());
  EXPECT_EQ(list.Get(0).event_activator().event_id(), "event-7");
  EXPECT_EQ(list.Get(0).event_activator().party_line_key(), "line-a");
}

}  // namespace api_conversions_test
