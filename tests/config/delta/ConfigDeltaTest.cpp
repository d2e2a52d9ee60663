#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/delta/ConfigDelta.h"
#include "config/delta/ProtoEquals.h"
#include "automation.pb.h"
#include "support/CapturingLogSink.h"
#include "system.pb.h"

namespace {

using audio_worker::FullConfigurationRequest;
using audio_worker::GetFullConfigurationResponse;
using Keys = std::vector<std::string>;

audio_worker::ToneChannel DeltaTone(std::uint32_t session, int frequency) {
  audio_worker::ToneChannel tone;
  tone.set_session_id(session);
  tone.set_frequency(frequency);
  tone.set_gain(-12);
  tone.set_sample_rate(48000);
  return tone;
}

audio_worker::OutboundAudioStream DeltaOutbound(std::uint32_t session, const std::string& address, int port) {
  audio_worker::OutboundAudioStream stream;
  stream.set_session_id(session);
  stream.set_number_of_channels(2);
  stream.set_sample_rate(48000);
  auto* destination = stream.add_destination_addresses();
  destination->set_ip_address(address);
  destination->set_port(port);
  return stream;
}

struct DiffCase {
  const char* name;
  config_delta::EntitySection section;
  std::function<void(FullConfigurationRequest&)> desired;
  std::function<void(GetFullConfigurationResponse&)> running;
  Keys keeps, changes, adds, removes;
};

class ConfigDeltaDiffTest : public ::testing::TestWithParam<DiffCase> {};

TEST_P(ConfigDeltaDiffTest, SortsEveryKeyIntoOneList) {
  const auto& row = GetParam();
  FullConfigurationRequest desired;
  GetFullConfigurationResponse running;
  row.desired(desired);
  row.running(running);
  const auto desired_before = proto_equals::DeterministicBytes(desired);
  const auto running_before = proto_equals::DeterministicBytes(running);
  orvex::testing::CapturingLogSink log;
  const auto diff = config_delta::Diff(desired, running, row.section, {});
  EXPECT_EQ(diff.keeps, row.keeps);
  EXPECT_EQ(diff.changes, row.changes);
  EXPECT_EQ(diff.adds, row.adds);
  EXPECT_EQ(diff.removes, row.removes);
  // Stripping is done on copies only.
  EXPECT_EQ(proto_equals::DeterministicBytes(desired), desired_before);
  EXPECT_EQ(proto_equals::DeterministicBytes(running), running_before);
  // The counts are logged only when something differs.
  const bool differs = !row.changes.empty() || !row.adds.empty() || !row.removes.empty();
  const auto counts = "FullConfiguration: " + std::string(row.section.name) + " keeps " +
                      std::to_string(row.keeps.size()) + ", changes " + std::to_string(row.changes.size()) + ", adds " +
                      std::to_string(row.adds.size()) + ", removes " + std::to_string(row.removes.size());
  EXPECT_EQ(log.any(counts), differs) << counts;
  EXPECT_EQ(log.any("FullConfiguration: "), differs);
}

INSTANTIATE_TEST_SUITE_P(
    Sections, ConfigDeltaDiffTest,
    ::testing::Values(
        DiffCase{"BothEmpty", config_delta::kToneChannels, [](auto&) {}, [](auto&) {}, {}, {}, {}, {}},
        DiffCase{"KeepChangeAddRemove", config_delta::kToneChannels,
                 [](auto& d) {
                   *d.add_tone_channels() = DeltaTone(1, 440);
                   *d.add_tone_channels() = DeltaTone(2, 880);
                   *d.add_tone_channels() = DeltaTone(4, 1000);
                 },
                 [](auto& r) {
                   *r.add_tone_channels() = DeltaTone(1, 440);
                   *r.add_tone_channels() = DeltaTone(2, 1000);
                   *r.add_tone_channels() = DeltaTone(3, 440);
                 },
                 {"1"}, {"2"}, {"4"}, {"3"}},
        // Keys are text: "10" sorts before "9" on both sides.
        DiffCase{"KeysInByteOrder", config_delta::kToneChannels,
                 [](auto& d) {
                   *d.add_tone_channels() = DeltaTone(9, 440);
                   *d.add_tone_channels() = DeltaTone(10, 440);
                   *d.add_tone_channels() = DeltaTone(100, 440);
                 },
                 [](auto& r) {
                   *r.add_tone_channels() = DeltaTone(10, 440);
                   *r.add_tone_channels() = DeltaTone(20, 440);
                   *r.add_tone_channels() = DeltaTone(11, 440);
                 },
                 {"10"}, {}, {"100", "9"}, {"11", "20"}},
        DiffCase{"OrderOfItemsDoesNotMatter", config_delta::kToneChannels,
                 [](auto& d) {
                   *d.add_tone_channels() = DeltaTone(1, 440);
                   *d.add_tone_channels() = DeltaTone(2, 880);
                 },
                 [](auto& r) {
                   *r.add_tone_channels() = DeltaTone(2, 880);
                   *r.add_tone_channels() = DeltaTone(1, 440);
                 },
                 {"1", "2"}, {}, {}, {}},
        DiffCase{"RuntimeFieldsIgnored", config_delta::kOutboundStreams,
                 [](auto& d) { *d.add_outbound_streams() = DeltaOutbound(5, "127.0.0.1", 5004); },
                 [](auto& r) {
                   auto* stream = r.add_outbound_streams();
                   *stream = DeltaOutbound(5, "127.0.0.1", 5004);
                   stream->mutable_destination_addresses(0)->mutable_live_status()->set_connected(true);
                   stream->mutable_concealment_status();
                 },
                 {"5"}, {}, {}, {}},
        // What the engine reports of the secrets it keeps, which a client does not send.
        DiffCase{"StoredSecretFlagsIgnored", config_delta::kOutboundStreams,
                 [](auto& d) {
                   auto* stream = d.add_outbound_streams();
                   *stream = DeltaOutbound(5, "127.0.0.1", 5004);
                   auto* destination = stream->mutable_destination_addresses(0);
                   destination->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_SRT);
                   destination->mutable_security()->set_encryption(audio_worker::STREAM_ENCRYPTION_AES256);
                   destination->mutable_security()->set_key(std::string(64, 'a'));
                   destination->mutable_srt_settings()->set_passphrase("srt secret 1");
                 },
                 [](auto& r) {
                   auto* stream = r.add_outbound_streams();
                   *stream = DeltaOutbound(5, "127.0.0.1", 5004);
                   auto* destination = stream->mutable_destination_addresses(0);
                   destination->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_SRT);
                   destination->mutable_security()->set_encryption(audio_worker::STREAM_ENCRYPTION_AES256);
                   destination->mutable_security()->set_key(std::string(64, 'a'));
                   destination->mutable_security()->set_key_set(true);
                   destination->mutable_security()->set_pairing_id("0102");
                   destination->mutable_srt_settings()->set_passphrase("srt secret 1");
                   destination->mutable_srt_settings()->set_passphrase_set(true);
                 },
                 {"5"}, {}, {}, {}},
        // What an endpoint does not keep: SRT settings off SRT, security that does not encrypt.
        DiffCase{"EndpointSettingsItDoesNotKeepIgnored", config_delta::kOutboundStreams,
                 [](auto& d) {
                   auto* stream = d.add_outbound_streams();
                   *stream = DeltaOutbound(5, "127.0.0.1", 5004);
                   stream->mutable_destination_addresses(0)->mutable_srt_settings()->set_latency_ms(120);
                   stream->mutable_destination_addresses(0)->mutable_security()->set_key(std::string(64, 'a'));
                 },
                 [](auto& r) { *r.add_outbound_streams() = DeltaOutbound(5, "127.0.0.1", 5004); }, {"5"}, {}, {},
                 {}},
        // What only a receiver reads: the clock and the one sender of a source.
        DiffCase{"ReceiverSettingsOfADestinationIgnored", config_delta::kOutboundStreams,
                 [](auto& d) {
                   auto* destination = d.add_outbound_streams();
                   *destination = DeltaOutbound(5, "127.0.0.1", 5004);
                   destination->mutable_destination_addresses(0)->set_clock_reference(
                       audio_worker::CLOCK_REFERENCE_INDEPENDENT);
                   destination->mutable_destination_addresses(0)->set_multicast_sender_ip("127.0.0.2");
                 },
                 [](auto& r) { *r.add_outbound_streams() = DeltaOutbound(5, "127.0.0.1", 5004); }, {"5"}, {}, {},
                 {}},
        DiffCase{"ReceiverSettingsOfADirectOutsDestinationIgnored", config_delta::kInputDevices,
                 [](auto& d) {
                   auto* direct_out = d.add_input_devices()->mutable_direct_out();
                   auto* destination = direct_out->add_destination_addresses();
                   destination->set_ip_address("127.0.0.1");
                   destination->set_clock_reference(audio_worker::CLOCK_REFERENCE_COMMON_PTP);
                   destination->set_multicast_sender_ip("127.0.0.2");
                 },
                 [](auto& r) {
                   r.add_input_devices()->mutable_direct_out()->add_destination_addresses()->set_ip_address(
                       "127.0.0.1");
                 },
                 {"0"}, {}, {}, {}},
        DiffCase{"ReceiverSettingsOfASourceCount", config_delta::kPacketForwardingStreams,
                 [](auto& d) {
                   auto* stream = d.add_packet_forwarding_streams();
                   stream->set_session_id(5);
                   stream->mutable_source_address()->set_clock_reference(audio_worker::CLOCK_REFERENCE_INDEPENDENT);
                   stream->add_destination_addresses()->set_clock_reference(audio_worker::CLOCK_REFERENCE_INDEPENDENT);
                 },
                 [](auto& r) {
                   auto* stream = r.add_packet_forwarding_streams();
                   stream->set_session_id(5);
                   stream->mutable_source_address();
                   stream->add_destination_addresses();
                 },
                 {}, {"5"}, {}, {}},
        DiffCase{"SrtFecWithoutColumnsIgnored", config_delta::kOutboundStreams,
                 [](auto& d) {
                   auto* stream = d.add_outbound_streams();
                   *stream = DeltaOutbound(5, "127.0.0.1", 5004);
                   auto* destination = stream->mutable_destination_addresses(0);
                   destination->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_SRT);
                   destination->mutable_srt_settings()->set_latency_ms(120);
                   destination->mutable_srt_settings()->mutable_fec()->set_rows(5);
                 },
                 [](auto& r) {
                   auto* stream = r.add_outbound_streams();
                   *stream = DeltaOutbound(5, "127.0.0.1", 5004);
                   auto* destination = stream->mutable_destination_addresses(0);
                   destination->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_SRT);
                   destination->mutable_srt_settings()->set_latency_ms(120);
                 },
                 {"5"}, {}, {}, {}},
        // On an SRT endpoint its settings count.
        DiffCase{"SrtSettingsOfAnSrtEndpointCount", config_delta::kOutboundStreams,
                 [](auto& d) {
                   auto* stream = d.add_outbound_streams();
                   *stream = DeltaOutbound(5, "127.0.0.1", 5004);
                   stream->mutable_destination_addresses(0)->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_SRT);
                   stream->mutable_destination_addresses(0)->mutable_srt_settings()->set_latency_ms(120);
                 },
                 [](auto& r) {
                   auto* stream = r.add_outbound_streams();
                   *stream = DeltaOutbound(5, "127.0.0.1", 5004);
                   stream->mutable_destination_addresses(0)->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_SRT);
                   stream->mutable_destination_addresses(0)->mutable_srt_settings()->set_latency_ms(200);
                 },
                 {}, {"5"}, {}, {}},
        // Panels take no mesh share and report it as false.
        DiffCase{"PanelShareFlagIgnored", config_delta::kPanels,
                 [](auto& d) {
                   auto* panel = d.add_panels();
                   panel->set_panel_id(3);
                   panel->set_intramesh_global(true);
                 },
                 [](auto& r) { r.add_panels()->set_panel_id(3); }, {"3"}, {}, {}, {}},
        // A key keeps a channel as its type, session, index and core, not its label.
        DiffCase{"KeyChannelLabelIgnored", config_delta::kPanels,
                 [](auto& d) {
                   auto* channel = d.add_panels()->add_key_configurations()->add_listen_channels();
                   d.mutable_panels(0)->set_panel_id(3);
                   channel->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
                   channel->set_session_id(2);
                   channel->set_label("line-up");
                   channel->set_internal(true);
                 },
                 [](auto& r) {
                   auto* channel = r.add_panels()->add_key_configurations()->add_listen_channels();
                   r.mutable_panels(0)->set_panel_id(3);
                   channel->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
                   channel->set_session_id(2);
                 },
                 {"3"}, {}, {}, {}},
        DiffCase{"KeyChannelChanged", config_delta::kPanels,
                 [](auto& d) {
                   auto* channel = d.add_panels()->add_key_configurations()->add_listen_channels();
                   d.mutable_panels(0)->set_panel_id(3);
                   channel->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
                   channel->set_session_id(3);
                 },
                 [](auto& r) {
                   auto* channel = r.add_panels()->add_key_configurations()->add_listen_channels();
                   r.mutable_panels(0)->set_panel_id(3);
                   channel->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
                   channel->set_session_id(2);
                 },
                 {}, {"3"}, {}, {}},
        // Nor do SIP accounts.
        DiffCase{"SipAccountShareFlagIgnored", config_delta::kSipAccounts,
                 [](auto& d) {
                   auto* account = d.add_sip_accounts();
                   account->set_session_id(71);
                   account->set_intramesh_global(true);
                 },
                 [](auto& r) { r.add_sip_accounts()->set_session_id(71); }, {"71"}, {}, {}, {}},
        DiffCase{"SecretChanged", config_delta::kOutboundStreams,
                 [](auto& d) {
                   auto* stream = d.add_outbound_streams();
                   *stream = DeltaOutbound(5, "127.0.0.1", 5004);
                   stream->mutable_destination_addresses(0)->mutable_security()->set_encryption(
                       audio_worker::STREAM_ENCRYPTION_AES256);
                   stream->mutable_destination_addresses(0)->mutable_security()->set_key(std::string(64, 'b'));
                 },
                 [](auto& r) {
                   auto* stream = r.add_outbound_streams();
                   *stream = DeltaOutbound(5, "127.0.0.1", 5004);
                   stream->mutable_destination_addresses(0)->mutable_security()->set_encryption(
                       audio_worker::STREAM_ENCRYPTION_AES256);
                   stream->mutable_destination_addresses(0)->mutable_security()->set_key(std::string(64, 'a'));
                   stream->mutable_destination_addresses(0)->mutable_security()->set_key_set(true);
                 },
                 {}, {"5"}, {}, {}},
        DiffCase{"UdpEqualsUnsetProtocol", config_delta::kOutboundStreams,
                 [](auto& d) {
                   auto* stream = d.add_outbound_streams();
                   *stream = DeltaOutbound(5, "127.0.0.1", 5004);
                   stream->mutable_destination_addresses(0)->set_transport_protocol(
                       audio_worker::TRANSPORT_PROTOCOL_UDP);
                 },
                 [](auto& r) { *r.add_outbound_streams() = DeltaOutbound(5, "127.0.0.1", 5004); }, {"5"}, {}, {},
                 {}},
        DiffCase{"DestinationChanged", config_delta::kOutboundStreams,
                 [](auto& d) { *d.add_outbound_streams() = DeltaOutbound(5, "127.0.0.1", 5006); },
                 [](auto& r) { *r.add_outbound_streams() = DeltaOutbound(5, "127.0.0.1", 5004); }, {}, {"5"}, {},
                 {}},
        DiffCase{"TalkersAndListenersIgnored", config_delta::kPartyLines,
                 [](auto& d) {
                   auto* line = d.add_party_lines();
                   line->set_party_line_id(7);
                   line->set_party_line_name("Stage");
                 },
                 [](auto& r) {
                   auto* line = r.add_party_lines();
                   line->set_party_line_id(7);
                   line->set_party_line_name("Stage");
                   line->add_talkers()->set_label("mic");
                   line->add_listeners()->set_label("ear");
                 },
                 {"7"}, {}, {}, {}},
        // Transcription settings that are off and name no model are not kept by a line.
        DiffCase{"TranscriptionOffWithoutModelIgnored", config_delta::kPartyLines,
                 [](auto& d) {
                   auto* line = d.add_party_lines();
                   line->set_party_line_id(7);
                   line->mutable_transcription()->set_language("en");
                   line->mutable_transcription()->set_retention_days(7);
                 },
                 [](auto& r) { r.add_party_lines()->set_party_line_id(7); }, {"7"}, {}, {}, {}},
        DiffCase{"TranscriptionOnCounts", config_delta::kPartyLines,
                 [](auto& d) {
                   auto* line = d.add_party_lines();
                   line->set_party_line_id(7);
                   line->mutable_transcription()->set_enabled(true);
                 },
                 [](auto& r) { r.add_party_lines()->set_party_line_id(7); }, {}, {"7"}, {}, {}},
        DiffCase{"JitterEqualsBuffer", config_delta::kPacketForwardingStreams,
                 [](auto& d) {
                   auto* stream = d.add_packet_forwarding_streams();
                   stream->set_session_id(3);
                   stream->set_jitter_milliseconds(40);
                 },
                 [](auto& r) {
                   auto* stream = r.add_packet_forwarding_streams();
                   stream->set_session_id(3);
                   stream->set_buffer_milliseconds(40);
                 },
                 {"3"}, {}, {}, {}},
        // With both fields set only the buffer counts.
        DiffCase{"BufferWinsOverJitter", config_delta::kPacketForwardingStreams,
                 [](auto& d) {
                   auto* stream = d.add_packet_forwarding_streams();
                   stream->set_session_id(3);
                   stream->set_jitter_milliseconds(80);
                   stream->set_buffer_milliseconds(40);
                 },
                 [](auto& r) {
                   auto* stream = r.add_packet_forwarding_streams();
                   stream->set_session_id(3);
                   stream->set_buffer_milliseconds(40);
                 },
                 {"3"}, {}, {}, {}},
        // Two desired items of one key form one group: the key changes, it is not added.
        DiffCase{"SameKeyTwiceIsOneGroup", config_delta::kToneChannels,
                 [](auto& d) {
                   *d.add_tone_channels() = DeltaTone(1, 440);
                   *d.add_tone_channels() = DeltaTone(1, 880);
                 },
                 [](auto& r) { *r.add_tone_channels() = DeltaTone(1, 440); }, {}, {"1"}, {}, {}},
        // Every mapping of one outgoing stream is one key.
        DiffCase{"MappingsGroupedByOutgoingStream", config_delta::kStreamRoutingMappings,
                 [](auto& d) {
                   auto* first = d.add_stream_routing_mappings();
                   first->set_outgoing_stream_id(4);
                   first->set_incoming_stream_id(1);
                   auto* second = d.add_stream_routing_mappings();
                   second->set_outgoing_stream_id(4);
                   second->set_incoming_stream_id(2);
                 },
                 [](auto& r) {
                   auto* first = r.add_stream_routing_mappings();
                   first->set_outgoing_stream_id(4);
                   first->set_incoming_stream_id(1);
                 },
                 {}, {"4"}, {}, {}},
        // A path that cannot be followed puts every item under the empty key.
        DiffCase{"MissingKeyFieldIsEmptyKey", config_delta::EntitySection{"tone_channels", "no_such_field"},
                 [](auto& d) {
                   *d.add_tone_channels() = DeltaTone(1, 440);
                   *d.add_tone_channels() = DeltaTone(2, 440);
                 },
                 [](auto& r) {
                   *r.add_tone_channels() = DeltaTone(2, 440);
                   *r.add_tone_channels() = DeltaTone(1, 440);
                 },
                 {""}, {}, {}, {}},
        DiffCase{"MessageKeyIsEmptyKey", config_delta::EntitySection{"outbound_streams", "destination_addresses"},
                 [](auto& d) { *d.add_outbound_streams() = DeltaOutbound(5, "127.0.0.1", 5004); },
                 [](auto& r) { *r.add_outbound_streams() = DeltaOutbound(6, "127.0.0.1", 5004); }, {}, {""}, {}, {}},
        DiffCase{"NestedKeyPath", config_delta::EntitySection{"inbound_streams", "remote_address.port"},
                 [](auto& d) {
                   auto* stream = d.add_inbound_streams();
                   stream->set_session_id(1);
                   stream->mutable_remote_address()->set_port(5004);
                 },
                 [](auto& r) {
                   auto* stream = r.add_inbound_streams();
                   stream->set_session_id(2);
                   stream->mutable_remote_address()->set_port(5004);
                 },
                 {}, {"5004"}, {}, {}},
        DiffCase{"UnknownSectionIsEmpty", config_delta::EntitySection{"no_such_section", "session_id"},
                 [](auto& d) { *d.add_tone_channels() = DeltaTone(1, 440); }, [](auto&) {}, {}, {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The applied-fingerprint map keeps an item that stayed different from its
// desired form after it was applied, until either side moves.
TEST(ConfigDeltaAppliedTest, AnItemThatStaysDifferentIsKeptUntilASideMoves) {
  FullConfigurationRequest desired;
  *desired.add_tone_channels() = DeltaTone(1, 440);
  GetFullConfigurationResponse running;
  auto* tone = running.add_tone_channels();
  *tone = DeltaTone(1, 440);
  tone->set_gain(18);  // the engine ran it clamped, say

  EXPECT_EQ(config_delta::Diff(desired, running, config_delta::kToneChannels, {}).changes, Keys{"1"});
  const auto applied = config_delta::Fingerprints(desired, running);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_TRUE(applied.contains("tone_channels:1"));
  EXPECT_EQ(config_delta::Diff(desired, running, config_delta::kToneChannels, applied).keeps, Keys{"1"});

  auto moved_desired = desired;
  moved_desired.mutable_tone_channels(0)->set_frequency(1000);
  EXPECT_EQ(config_delta::Diff(moved_desired, running, config_delta::kToneChannels, applied).changes, Keys{"1"});
  auto moved_running = running;
  moved_running.mutable_tone_channels(0)->set_gain(6);
  EXPECT_EQ(config_delta::Diff(desired, moved_running, config_delta::kToneChannels, applied).changes, Keys{"1"});
}

TEST(ConfigDeltaAppliedTest, OnlyKeysOnBothSidesAreRemembered) {
  FullConfigurationRequest desired;
  *desired.add_tone_channels() = DeltaTone(1, 440);
  *desired.add_tone_channels() = DeltaTone(2, 440);
  auto* line = desired.add_party_lines();
  line->set_party_line_id(12);
  GetFullConfigurationResponse running;
  *running.add_tone_channels() = DeltaTone(2, 440);
  *running.add_tone_channels() = DeltaTone(3, 440);
  running.add_party_lines()->set_party_line_id(12);
  const auto applied = config_delta::Fingerprints(desired, running);
  std::vector<std::string> keys;
  for (const auto& [key, prints] : applied) keys.push_back(key);
  EXPECT_EQ(keys, (Keys{"party_lines:12", "tone_channels:2"}));
  EXPECT_EQ(config_delta::AppliedKey(config_delta::kToneChannels, "12"), "tone_channels:12");
}

TEST(ConfigDeltaFingerprintTest, GroupsOfTheSameItemsInAnyOrderAreEqual) {
  const auto a = DeltaTone(1, 440);
  const auto b = DeltaTone(1, 880);
  EXPECT_EQ(config_delta::GroupFingerprint({&a, &b}), config_delta::GroupFingerprint({&b, &a}));
  EXPECT_NE(config_delta::GroupFingerprint({&a, &b}), config_delta::GroupFingerprint({&a, &a}));
  EXPECT_NE(config_delta::GroupFingerprint({&a}), config_delta::GroupFingerprint({&a, &a}));
  EXPECT_EQ(config_delta::GroupFingerprint({}), "");
}

TEST(ConfigDeltaStripTest, ClearsRuntimeFieldsAtAnyDepthAndUdp) {
  audio_worker::InboundAudioStream stream;
  stream.set_session_id(1);
  stream.add_channel_labels("left");
  stream.add_audio_channels()->set_session_id(1);
  stream.mutable_remote_address()->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
  stream.mutable_remote_address()->mutable_live_status()->set_connected(true);
  stream.set_stream_name("kept");
  config_delta::StripRuntimeFields(&stream);
  EXPECT_EQ(stream.channel_labels_size(), 0);
  EXPECT_EQ(stream.audio_channels_size(), 0);
  EXPECT_FALSE(stream.remote_address().has_live_status());
  EXPECT_EQ(stream.remote_address().transport_protocol(), 0);
  EXPECT_EQ(stream.stream_name(), "kept");

  audio_worker::RemoteAddress tcp;
  tcp.set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_TCP);
  config_delta::StripRuntimeFields(&tcp);
  EXPECT_EQ(tcp.transport_protocol(), audio_worker::TRANSPORT_PROTOCOL_TCP);
}

TEST(ProtoEqualsTest, EqualMessagesGiveEqualBytesWhateverTheMapOrder) {
  audio_worker::HttpRequestAction first;
  audio_worker::HttpRequestAction second;
  for (int i = 0; i < 32; ++i) (*first.mutable_headers())["h" + std::to_string(i)] = "v";
  for (int i = 31; i >= 0; --i) (*second.mutable_headers())["h" + std::to_string(i)] = "v";
  EXPECT_EQ(proto_equals::DeterministicBytes(first), proto_equals::DeterministicBytes(second));
  (*second.mutable_headers())["h0"] = "w";
  EXPECT_NE(proto_equals::DeterministicBytes(first), proto_equals::DeterministicBytes(second));
  EXPECT_EQ(proto_equals::DeterministicBytes(audio_worker::FullConfigurationRequest{}), "");
}

}  // namespace
