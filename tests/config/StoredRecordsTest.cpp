// The records of the stored configuration: a document holding every kind of
// entry comes back byte for byte through the records, every message comes
// back through its record, and the older stored forms and odd values read
// as the stored form defines them.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include "config/AvbSettingsJson.h"
#include "config/ConfigurationManager.h"
#include "config/Gain.h"
#include "config/ProtoJson.h"
#include "duplex_stream.pb.h"
#include "inbound_stream.pb.h"
#include "input_device_audio.pb.h"
#include "outbound_stream.pb.h"
#include "output_device_audio.pb.h"
#include "packet_forwarding.pb.h"
#include "partyline.pb.h"
#include "speech_to_text.pb.h"
#include "stream_routing.pb.h"
#include "support/CapturingLogSink.h"
#include "support/TempFolder.h"
#include "system/OrvexCoreUtilities.h"
#include "video_device.pb.h"
#include "video_file.pb.h"
#include "video_recording.pb.h"
#include "video_stream.pb.h"

namespace {

using nlohmann::json;

// Larger than 2^53, so a stored id that passed through a double on its way would come back as a
// different number. kAvbAddress below spells the same value in decimal, 81985529216486895.
constexpr std::uint64_t kAvbStreamId = 0x0123456789abcdefULL;

// Every kind of entry the stored records write, in their written form (all
// keys, codes as numbers), with the endpoint variants: plain UDP, multicast
// with sender filter and clock reference, SRT with FEC and a pre-shared key,
// AVB, ML-KEM with a partner. "plannedFeature" stands for a section this
// engine version does not read: it must come back untouched.
std::string StreamSectionsFixture() {
  // The six keys every plain endpoint is written with, in ascending order and without spaces. The
  // order matters: a JSON object is dumped with sorted keys, and the fixture test first asserts
  // that this text equals its own parsed and dumped form. The endpoint is used several times
  // below, as a destination and as a source.
  const std::string udp =
      R"({"address":"10.0.0.2","destination_interface":"","destination_interface_address":"","port":5006,"tcp_role":0,"transport_protocol":1})";
  // The interface stands under both destination_interface and destination_interface_address,
  // because the record writes the two keys with one value. The sender filter and the clock
  // reference are extra keys that the plain form above leaves out.
  const std::string multicast =
      R"({"address":"239.1.2.3","clock_reference":2,"destination_interface":"eth0","destination_interface_address":"eth0","multicast_sender_ip":"10.0.0.9","port":5004,"tcp_role":0,"transport_protocol":1})";
  // Carries two secrets, the passphrase and the key of 64 letters; the fixture test searches the
  // log for both afterwards. The fec object has a column count above 0, since one with 0 columns
  // is not written back.
  const std::string srt =
      R"({"address":"srt.example","destination_interface":"","destination_interface_address":"","port":9000,"security":{"encryption":1,"key":")" +
      std::string(64, 'a') +
      R"(","trust":0},"srt_settings":{"connect_timeout_ms":3000,"dtls":true,"fec":{"arq":1,"cols":10,"layout":2,"rows":5},"latency_ms":120,"passphrase":"srt secret phrase","payload_size":1316,"pbkey_len":32,"peer_idle_timeout_ms":5000,"stream_id":"live/1"},"tcp_role":1,"transport_protocol":6})";
  // Address and port are computed, not written by hand, because the record replaces whatever an
  // AVB endpoint stores there with the synthetic pair of its stream id; another address would not
  // come back. reservation_enabled is false on purpose: an absent key reads as true, so a record
  // that dropped it would show here.
  const std::string avb =
      R"({"address":")" + orvex::avb::SyntheticAddress(kAvbStreamId) +
      R"(","avb":{"container_bits":24,"destination_mac":"91:E0:F0:00:FE:01","interface_name":"eth1","max_transit_time_us":2000,"reservation_enabled":false,"sr_class":1,"stream_id":)" +
      std::to_string(kAvbStreamId) +
      R"(,"vlan_id":2,"vlan_pcp":3},"destination_interface":"","destination_interface_address":"","media_transport":1,"port":)" +
      std::to_string(orvex::avb::SyntheticPort(kAvbStreamId)) + R"(,"tcp_role":0,"transport_protocol":1})";
  // With a partner the security object holds an exchange endpoint and a fingerprint and no key, so
  // this also checks that no empty "key" is added on the way back.
  const std::string mlkem =
      R"({"address":"fd00::7","destination_interface":"","destination_interface_address":"","port":5008,"security":{"encryption":2,"key_exchange_endpoint":"peer:50051","partner_fingerprint":"ab:cd:ef","trust":2},"tcp_role":2,"transport_protocol":2})";
  // Concealment that is switched off is still written with all six keys. The numbers 4, 20 and 8
  // are the ones the record starts from.
  const std::string plc_default =
      R"({"enabled":false,"fade_after_lost_packets":4,"fade_milliseconds":20,"ltc_channel":0,"ltc_enabled":false,"restore_after_packets":8})";
  // Each of the six values differs from plc_default, for example 5 against 4 lost packets and 30
  // against 20 milliseconds, so a field the record lost and refilled with its default would change
  // the text.
  const std::string plc =
      R"({"enabled":true,"fade_after_lost_packets":5,"fade_milliseconds":30,"ltc_channel":2,"ltc_enabled":true,"restore_after_packets":9})";
  // Sections and the keys inside them stand in ascending order, as a dump writes them. Empty lists
  // differ by kind: the second outbound stream has null for remote_addresses, a forwarder without
  // destinations has []. The second forwarder changes 1920x1080 to 1280x720 and so carries
  // video_transcode, whose enums are names, not the numbers used elsewhere. A new field in a
  // record's written form has to be added here too, at its sorted place, or the byte comparison
  // fails.
  return std::string(R"({"channelLabels":[{"channel_index":0,"entity_type":9,"label":"Host","session_id":1001}],)") +
         R"("duplex_streams":[{"number_of_channels":2,"receive":{"session_id":7},"session_id":7,"stream_name":"Duplex"}],)" +
         R"("inboundAudioStreams":[{"audio_format":4,"encryption_method":1,"labels":["L","R"],"number_of_channels":2,"packet_time":3,"packet_time_custom_microseconds":0,"provisioned_at":1700000000000,"redundant_leg":true,"sample_rate":48000,"session_id":1001,"session_version":7,"source_address":)" +
         multicast + R"(,"stream_name":"Studio A"}],)" +
         R"("inputAudioDevices":[{"device_id":2147483647,"device_name":"USB Mic","device_uid":"usb-1","direct_out":{"codec":2,"destinations":[)" +
         udp +
         R"(],"enabled":true,"encryption":0,"packet_time":3,"packet_time_custom_microseconds":0,"session_id":3010},"number_of_channels":2,"provisioned_at":9,"sample_rate":48000,"session_id":3001,"stream_name":"Mics"}],)" +
         R"("meshShares":[{"entity_type":8,"session_id":2002}],"name":"Fixture",)" +
         R"("outboundAudioStreams":[{"audio_format":256,"encryption_method":3,"number_of_channels":2,"packet_loss_concealment":)" +
         plc +
         R"(,"packet_time":7,"packet_time_custom_microseconds":2500,"provisioned_at":5,"remote_addresses":[)" + srt +
         "," + avb + "," + mlkem +
         R"(],"sample_rate":48000,"session_id":2002,"session_version":3,"stream_name":"Program"},)" +
         R"({"audio_format":2,"encryption_method":0,"number_of_channels":1,"packet_loss_concealment":)" + plc_default +
         R"(,"packet_time":6,"packet_time_custom_microseconds":0,"provisioned_at":0,"remote_addresses":null,"sample_rate":44100,"session_id":2003,"session_version":0,"stream_name":""}],)" +
         R"("outputAudioDevices":[{"channels":2,"device_id":5,"device_name":"Speakers","device_uid":"spk","packet_loss_concealment":)" +
         plc + R"(,"provisioned_at":0,"sample_rate":48000,"stream_name":"Monitor"}],)" +
         R"("packetForwarders":[{"buffer_milliseconds":40,"destination_addresses":[)" + udp +
         R"(],"id_bytes":[1,2,3],"kind":1,"number_of_channels":2,"packet_loss_concealment":{"codec":2,"enabled":true,"fade_after_lost_packets":4,"fade_milliseconds":20,"ltc_channel":0,"ltc_enabled":false,"number_of_channels":2,"restore_after_packets":8},"packet_time":3,"packet_time_custom_microseconds":0,"provisioned_at":0,"receive_video_codec":0,"receive_video_format":{},"relay_destination_responses":true,"sample_rate":48000,"send_video_codec":0,"send_video_format":{},"session_id":4001,"source_address":)" +
         multicast + R"(,"stream_name":"Relay","update_media_clock_on_send":false},)" +
         R"({"buffer_milliseconds":0,"destination_addresses":[],"id_bytes":[],"kind":2,"number_of_channels":0,"packet_loss_concealment":)" +
         R"({"codec":0,"enabled":false,"fade_after_lost_packets":4,"fade_milliseconds":20,"ltc_channel":0,"ltc_enabled":false,"number_of_channels":0,"restore_after_packets":8},"packet_time":0,"packet_time_custom_microseconds":0,"provisioned_at":0,"receive_video_codec":2,"receive_video_format":{"height":1080,"width":1920},"relay_destination_responses":false,"sample_rate":90000,"send_video_codec":2,"send_video_format":{"height":720,"width":1280},"session_id":4002,"source_address":)" +
         udp +
         R"(,"stream_name":"Camera","update_media_clock_on_send":true,"video_transcode":{"kind":"PACKET_FORWARDING_KIND_VIDEO","receive_video_codec":"VIDEO_CODEC_H264","receive_video_format":{"height":1080,"width":1920},"send_video_codec":"VIDEO_CODEC_H264","send_video_format":{"height":720,"width":1280},"session_id":4002,"source_address":{"ip_address":"10.0.0.2","port":5006}}}],)" +
         R"("plannedFeature":{"kept":["as it is"]},)" +
         R"("recordingChannels":[{"channel_index":1,"entity_type":9,"gain":-12.5,"recording_channel_index":0,"recording_id":77,"session_id":1001}],)" +
         R"("remoteChannelsToOutputDevices":[{"channels_index":1,"device_id":5,"entity_type":9,"gain":-6,"output_device_channels_index":0,"session_id":1001}],)" +
         R"("speechToTextSettings":{"max_threads":4,"use_gpu":true},)" +
         R"("streamRoutingIncomingStreams":[{"audio_format":4,"channel_labels":["a","b"],"number_of_channels":2,"packet_time":4,"packet_time_custom_microseconds":0,"sample_rate":48000,"source_address":)" +
         multicast + R"(,"stream_id":5,"stream_name":"In"}],)" +
         R"("streamRoutingMappings":[{"gain":-3.5,"incoming_channel_index":0,"incoming_stream_id":5,"outgoing_channel_index":1,"outgoing_stream_id":6}],)" +
         R"("streamRoutingOutgoingStreams":[{"audio_format":2,"channel_labels":[],"destination_addresses":[)" + udp +
         R"(],"number_of_channels":2,"packet_time":3,"packet_time_custom_microseconds":0,"sample_rate":48000,"session_version":1,"stream_id":6,"stream_name":"Out"}],)" +
         R"("transcribers":[{"enabled":true,"language":"en","name":"Host","session_id":11}],"version":7,)" +
         R"("video_files":[{"session_id":21}],"video_inbound_streams":[{"session_id":22}],)" +
         R"("video_outbound_streams":[{"session_id":23}],"video_recordings":[{"session_id":24}],)" +
         R"("webcams":[{"name":"Cam","session_id":25}]})";
}

// The channel, intercom, recorder, file, SIP, tone, automation and mesh
// device sections in their written form, with every body an automation
// condition and action can carry.
const char kChannelSections[] = R"json({
  "audioFiles":[{"auto_play":true,"channel_count":2,"duration":0,"file_location":"/media/ident.wav","gain":-6,"repeat":true,"session_id":501,"start_time":1700000000000}],
  "audioRecorders":[{"auto_start":false,"file_path":"rec/show.wav","format":2,"max_duration_seconds":3600,"max_file_size_bytes":1000000,"number_of_channels":4,
    "packet_loss_concealment":{"enabled":true,"fade_after_lost_packets":5,"fade_milliseconds":30,"ltc_channel":2,"ltc_enabled":true,"restore_after_packets":9},
    "recording_id":77,"recording_name":"Show","sample_rate":48000,"split_duration_seconds":600,"split_files":true,"start_immediately":true,"write_time_reference":true}],
  "automationRules":[{"actions":[
      {"delay_ms":0,"http_request":{"auth_profile_id":"ops","body":"{}","headers":{"X-Api":"header-secret"},"method":1,"timeout_ms":2000,"url":"https://hooks.example/x","verify_ssl":true},"type":1},
      {"delay_ms":250,"grpc_request":{"bindings":[{"field_path":"a.b","value":"1"}],"connection":{"auth_profile_id":"","metadata":{"authorization":"Bearer metadata-secret"},"skip_tls_verify":false,"target":"peer:50051","timeout_ms":5000,"use_tls":true},"descriptor_set":"CgNhYmM=","method":"Do","service":"pkg.Svc"},"type":13},
      {"delay_ms":0,"party_line":{"listen_channel":{"channel_index":0,"entity_type":9,"session_id":1001},"listen_db_level":-6,"party_line_id":1,"talk_channel":{"channel_index":1,"entity_type":6,"session_id":3001}},"tone":{"gain":-10,"session_id":31,"tone_index":31},"type":11},
      {"audio_file_play":{"restart_if_playing":true,"session_id":501},"audio_file_stop":{"session_id":501},"delay_ms":0,"gpio_output":{"line":"gpio1","pulse_ms":100,"value":true},
       "notification":{"message":"hi","severity":"info"},"panel_key":{"activation":3,"key_position":1,"panel_id":12},"recording_start":{"recording_id":77},"recording_stop":{"recording_id":77},
       "remote_mic_kill":{"party_line_id":1,"scope":2,"web_user_id":"u1"},"sip_dial":{"destination_uri":"sip:b@example","session_id":701},"sip_hangup":{"session_id":701},"transcriber":{"session_id":11},"type":5}],
    "condition":[
      {"channel_routing":{"destination_channel":{"channel_index":0,"entity_type":8,"session_id":2002},"source_channel":{"channel_index":1,"entity_type":9,"session_id":1001}},"panel_key":{"key_position":1,"panel_id":12},"sip_call":{"session_id":701},"type":3},
      {"stream_activity":{"address":"10.0.0.2","destination_interface":"","destination_interface_address":"","direction":1,"port":5006,"tcp_role":0,"transport_protocol":1},"type":2},
      {"audio_level":{"channel":{"channel_index":0,"entity_type":9,"session_id":1001},"duration_ms":500,"threshold_db":-20},"gpio":{"edge":1,"line":"gpio2"},"keyword":{"keyword":"fire","min_score":0.5,"transcriber_session_id":11},
       "party_line":{"channel":{"channel_index":0,"entity_type":14,"session_id":9},"party_line_id":1},"recording":{"recording_id":77},"remote_mic_kill":{"by_user_id":"admin","include_remote":true,"party_line_id":1,"scope":1,"web_user_id":"u1"},
       "scheduled_event":{"event_id":"e1","event_name":"Show"},"type":9}],
    "cooldown_ms":1000,"created_timestamp":1700000000,"description":"Fire alarm","enabled":false,"execute_once":true,"last_triggered_timestamp":1700000100,"priority":5,"rule_id":9,"rule_name":"Alarm","trigger_count":3}],
  "httpAuthProfiles":[{"authorization_value_mode":1,"display_name":"Ops","login_body":"{\"password\":\"login-secret\"}","login_headers":{"Content-Type":"application/json"},"login_method":1,"login_timeout_ms":3000,
    "login_url":"https://auth.example/login","login_verify_ssl":false,"profile_id":"ops","refresh_margin_seconds":30,"token_response_header":"X-Token","token_ttl_seconds":600}],
  "inboundChannelAssociations":[
    {"destination_channel":{"channel_index":0,"entity_type":8,"session_id":2002},"gain":-6.5,"source_channel":{"channel_index":1,"core_id":2,"entity_type":9,"session_id":1001}},
    {"destination_channel":{"channel_index":1,"entity_type":8,"session_id":2002},"gain":0.0,"source_channel":{"channel_index":0,"entity_type":11,"session_id":31}}],
  "intermeshDevices":[{"audio_configurations":[{"codec":2,"delivery_method":1,"multicast_address":"239.5.5.5","port_range_end":7820,"port_range_start":7810,"stream_allocation_size":4},
    {"codec":0,"delivery_method":0,"port_range_end":7810,"port_range_start":7800,"stream_allocation_size":2}],"grpc_endpoint":"core-b:50051","name":"Core B","raft_endpoint":"core-b:50052","raft_server_id":2}],
  "panels":[{"key_configurations":[{"activation":1,"key_position":0,"label":"Prod","listen_channels":null,"talk_channels":[{"channel_index":0,"core_id":3,"entity_type":4,"session_id":1}]},
      {"activation":2,"key_position":1,"label":"IFB","listen_channels":[{"channel_index":1,"entity_type":9,"session_id":1001}],"talk_channels":null}],
    "listen_channel_count":1,"listen_codec":258,"listen_packet_time":7,"listen_packet_time_custom_microseconds":2500,"listen_port":6002,"listen_sample_rate":8000,"panel_id":12,"panel_name":"Desk",
    "talk_channel_count":1,"talk_codec":256,"talk_packet_time":6,"talk_packet_time_custom_microseconds":0,"talk_port":6001,"talk_sample_rate":48000},
    {"key_configurations":null,"listen_channel_count":1,"listen_codec":2,"listen_packet_time":3,"listen_packet_time_custom_microseconds":0,"listen_port":6003,"listen_sample_rate":48000,"panel_id":0,"panel_name":"",
    "talk_channel_count":0,"talk_codec":0,"talk_packet_time":0,"talk_packet_time_custom_microseconds":0,"talk_port":0,"talk_sample_rate":0}],
  "partyLineMembers":[{"listen_channel":{"entity_type":"ENTITYTYPE_INBOUND_CHANNEL","session_id":1001},"listen_db_level":-6,"party_line_id":1,"talk_channel":{"channel_index":1,"entity_type":"ENTITYTYPE_INPUT_DEVICE","session_id":3001}}],
  "partyLines":[{"categories":["Show","Crew"],"mesh_line_uuid":"6f1c2a4e-0000-4000-8000-000000000001","page":"Main","party_line_id":1,"party_line_name":"Production",
      "transcription":{"enabled":true,"language":"en","model_id":"base.en"}},
    {"categories":[],"page":"","party_line_id":2,"party_line_name":"Engineering","transcription":{"model_id":"small"}},
    {"categories":[],"page":"","party_line_id":3,"party_line_name":"Spare"}],
  "sipAccounts":[{"allow_list":["sip:a@example"],"auto_answer":true,"display_name":"Desk","domain":"sip.example","outbound_proxy":"","password":"sip-password","port":5060,"session_id":701,
    "skip_registration":false,"strict_allow_list":true,"transport_protocol":3,"username":"desk"}],
  "sipCallChannelAssociations":[{"gain":-3.0,"session_id":701,"source_channel":{"channel_index":0,"entity_type":9,"session_id":1001},"tx_channel_index":0}],
  "toneChannelAssociations":[{"destination_channel":{"channel_index":1,"entity_type":8,"session_id":2003},"gain":-12.0,"tone_channel_index":31,"tone_session_id":31}],
  "toneChannels":[{"frequency":1000,"gain":-18,"sample_rate":48000,"session_id":31,"shape":1,"stream_name":"Line-up"}]
})json";

// Every section of the document in its written form: compact, keys in ascending order.
std::string FixtureDocument() {
  // Both halves are parsed and merged, which drops the line breaks and indentation of
  // kChannelSections. update replaces a section that exists in both, so the halves must not share
  // a section name; at present they have none in common.
  json document = json::parse(StreamSectionsFixture());
  document.update(json::parse(kChannelSections));
  // The dump sorts the merged sections, so those of the second half land between those of the
  // first, such as audioFiles ahead of channelLabels.
  return document.dump();
}

// Default system settings held in memory, so a manager can be built without a settings file. With
// them WriteConfiguration does write the document to disk, which the byte comparison depends on.
orvex::ArcRwLock<orvex::SystemConfig> PersistingSettings() {
  return *orvex::SystemConfig::inMemory(orvex::SystemConfigData{});
}

// Gives each test its own storage folder and log capture. The folder override is set through a
// static function, so it outlives a single test object and has to be replaced again at the end of
// each test.
class StoredRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { OrvexCoreUtilities::setStorageFolderOverride(data_.path().string()); }
  // TearDown runs before the fixture's members are destroyed, so the override stops naming the
  // temporary folder while that folder still exists.
  void TearDown() override { OrvexCoreUtilities::setStorageFolderOverride(""); }

  orvex::testing::TempFolder data_;
  orvex::testing::CapturingLogSink log_;
};

// The path is file, manager, records, document, file. Each section is fetched as records and
// handed straight back, which rebuilds its JSON from what the records hold; a key that a record
// does not read or write would be missing from the final text. "plannedFeature" has no getter or
// saver here, so it can come back only if the manager carries unknown sections along.
TEST_F(StoredRecordsTest, FixtureDocumentComesBackByteForByteThroughTheRecords) {
  const std::string fixture = FixtureDocument();
  // The stream sections are written out by hand in the written form.
  ASSERT_EQ(json::parse(StreamSectionsFixture()).dump(), StreamSectionsFixture());
  // The manager finds the file by this name under the overridden storage folder, so it has to be
  // written before the manager is built.
  const std::string path = data_.file(ConfigurationManager::kFileName);
  orvex::testing::WriteWholeFile(path, fixture);

  ConfigurationManager manager(PersistingSettings());
  // If the manager had not picked the file up, the getters below would have nothing of the fixture
  // to return, so the test stops here.
  ASSERT_TRUE(manager.HasConfiguration());
  // Every section through its records and back into the document.
  manager.SaveInboundAudioStreams(manager.GetInboundAudioStreams());
  // The first of the two streams checks the SRT, AVB and ML-KEM endpoints in one list, the second
  // the null list and the default concealment.
  manager.SaveOutboundAudioStreams(manager.GetOutboundAudioStreams());
  manager.SaveInputAudioDeviceConfigs(manager.GetInputAudioDevices());
  manager.SaveOutputAudioDeviceConfigs(manager.GetOutputAudioDevices());
  manager.SaveRemoteChannelToOutputDeviceConfigs(manager.GetRemoteChannelToOutputDevices());
  // The audio forwarder and the transcoding video forwarder go through the same record type,
  // including the video forwarder's kept request.
  manager.SavePacketForwardingStreams(manager.GetPacketForwardingStreams());
  manager.SaveStreamRoutingIncomingStreams(manager.GetStreamRoutingIncomingStreams());
  manager.SaveStreamRoutingOutgoingStreams(manager.GetStreamRoutingOutgoingStreams());
  manager.SaveStreamRoutingMappings(manager.GetStreamRoutingMappings());
  manager.SaveChannelLabels(manager.GetChannelLabels());
  manager.SaveMeshShares(manager.GetMeshShares());
  manager.SaveRecordingChannels(manager.GetRecordingChannels());
  manager.SaveTranscribers(manager.GetTranscribers());
  manager.SaveDuplexStreams(manager.GetDuplexStreams());
  manager.SaveVideoInboundStreams(manager.GetVideoInboundStreams());
  manager.SaveVideoOutboundStreams(manager.GetVideoOutboundStreams());
  manager.SaveVideoFiles(manager.GetVideoFiles());
  manager.SaveVideoRecordings(manager.GetVideoRecordings());
  manager.SaveWebcams(manager.GetWebcams());
  manager.SaveSpeechToTextSettings(manager.GetSpeechToTextSettings());
  // One call saves two sections, toneChannels and toneChannelAssociations, so both lists are
  // fetched as its arguments. Function arguments are evaluated before the call starts, so neither
  // getter can see a half-saved state.
  manager.SaveGenerateToneChannels(manager.GetGenerateToneChannels(), manager.GetToneChannelAssociations());
  manager.SaveInboundChannelAssociationConfigs(manager.GetInboundChannelAssociations());
  manager.SavePartyLineConfigs(manager.GetPartyLines());
  manager.SavePartyLineMembers(manager.GetPartyLineMembers());
  manager.SavePanelConfigurationConfigs(manager.GetPanelConfigurations());
  manager.SaveAudioRecorderConfigs(manager.GetAudioRecorders());
  manager.SaveAudioFilesConfigs(manager.GetAudioFiles());
  manager.SaveSipAccountConfigs(manager.GetSipAccounts());
  manager.SaveSipCallChannelAssociationConfigs(manager.GetSipCallChannelAssociations());
  // The rules in the fixture carry every action and condition body that the records know, among
  // them several bodies on a single action, so this line covers the deepest nesting in the
  // document.
  manager.SaveAutomationRuleConfigs(manager.GetAutomationRules());
  manager.SaveIntermeshDeviceConfigs(manager.GetIntermeshDevices());
  manager.SaveHttpAuthProfiles(manager.GetHttpAuthProfiles());
  // Name and version are set to the values the fixture already has, "Fixture" and 7, so these
  // setters must leave the text as it was.
  manager.SetName("Fixture");
  manager.SetVersion(7);
  // Asserted, because the fixture text itself already lies at this path: had the write failed, the
  // comparison below could still find equal bytes and prove nothing about the records.
  ASSERT_TRUE(manager.WriteConfiguration());

  EXPECT_EQ(orvex::testing::ReadWholeFile(path), fixture);
  // An octal mode: read and write for the owner, nothing for group or others. The document holds
  // passwords, keys and tokens in plain text.
  EXPECT_EQ(orvex::testing::FileMode(path), 0600u);
  // Nothing was unreadable, so nothing was kept aside; the secrets were not logged.
  EXPECT_FALSE(log_.any("could not be read"));
  EXPECT_FALSE(log_.any("srt secret phrase"));
  EXPECT_FALSE(log_.any(std::string(64, 'a')));
  // One secret of each place they are stored in: a SIP account, a login body, the headers of an
  // HTTP action and the metadata of a gRPC action.
  for (const char* secret : {"sip-password", "login-secret", "header-secret", "metadata-secret"})
    EXPECT_FALSE(log_.any(secret)) << secret;
  // The SRT, AVB and ML-KEM endpoints of the first stream. The count guards against a reader that
  // leaves an entry out while the raw JSON survives elsewhere.
  EXPECT_EQ(manager.GetOutboundAudioStreams().at(0).remote_addresses.size(), 3u);
  // Every section is read: the list of each through its records is not empty.
  EXPECT_EQ(manager.GetAutomationRules().at(0).actions.size(), 4u);
  // The record holds raw bytes, while the stored form has them in base64. The literal is split
  // after \x03 because a, b and c are hex digits and would otherwise be read as part of the
  // escape. The length 5 is two control bytes plus three letters.
  EXPECT_EQ(manager.GetAutomationRules().at(0).actions.at(1).grpc_request->descriptor_set, std::string("\x0a\x03" "abc", 5));
  // The first panel has two keys; the second has null for its key list, which must come back as
  // null.
  EXPECT_EQ(manager.GetPanelConfigurations().at(0).key_configurations.size(), 2u);
  EXPECT_EQ(manager.GetPartyLineMembers().size(), 1u);
}

// Message → record → message for a message that carries only what the record keeps.
template <typename Record, typename Message>
void ExpectMessageRoundTrip(const std::string& text) {
  // No JSON is involved here: the record's constructor takes the message in and ToProto writes it
  // out again. Record and Message cannot be deduced from the text, so each caller names both. A
  // fatal failure in this helper returns from the helper, not from the calling test, so the
  // caller's remaining messages are still checked.
  Message message;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  const Record record(message);
  Message back;
  record.ToProto(&back);
  // Equals compares exactly, including whether a nested message is present at all and the order of
  // repeated fields. A field that the record drops, adds or normalises therefore fails the test,
  // and the printed texts of both messages show which one.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(message, back))
      << "sent:\n" << message.DebugString() << "got back:\n" << back.DebugString();
}

// The endpoint variants in text form, as a client sends them.
const std::string kUdpAddress = R"(ip_address: "10.0.0.2" port: 5006 transport_protocol: TRANSPORT_PROTOCOL_UDP)";
// passphrase_set and key_set are given as true because ToProto sets them whenever it returns the
// secret; left out here, the returned message would carry two fields more than the one sent.
const std::string kSrtAddress =
    R"(ip_address: "srt.example" port: 9000 transport_protocol: TRANSPORT_PROTOCOL_SRT tcp_role: TCP_ROLE_CONNECT
       srt_settings { latency_ms: 120 passphrase: "srt secret phrase" pbkey_len: 32 stream_id: "live/1" dtls: true
                      payload_size: 1316 connect_timeout_ms: 3000 peer_idle_timeout_ms: 5000 passphrase_set: true
                      fec { cols: 10 rows: 5 layout: SRT_FEC_LAYOUT_STAIRCASE arq: SRT_FEC_ARQ_ON_REQUEST } }
       security { encryption: STREAM_ENCRYPTION_AES256 key: "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef" key_set: true })";
// The message has one interface field where the stored form has two keys. The sender filter and
// the clock reference are both values the record keeps; an unknown clock reference would be turned
// into 0 and not survive.
const std::string kMulticastAddress =
    R"(ip_address: "239.1.2.3" port: 5004 destination_interface_address: "eth0" transport_protocol: TRANSPORT_PROTOCOL_UDP
       multicast_sender_ip: "10.0.0.9" clock_reference: CLOCK_REFERENCE_INDEPENDENT)";
// No ip_address and no port: the record fills in a synthetic pair for itself, and the comparison
// holds only if ToProto leaves that pair out. The MAC is six raw bytes here, whereas the stored
// form spells it as text with colons.
const std::string kAvbAddress =
    R"(transport_protocol: TRANSPORT_PROTOCOL_UDP media_transport: MEDIA_TRANSPORT_AVB
       avb_settings { stream_id: 81985529216486895 destination_mac: "\x91\xe0\xf0\x00\xfe\x01" vlan_id: 2 vlan_pcp: 3
                      sr_class: AVB_SR_CLASS_B interface_name: "eth1" max_transit_time_us: 2000
                      reservation_enabled: true container_bits: 24 })";
// Holds no key, since the key is to be agreed with the partner named by endpoint and fingerprint.
// The IPv6 address stands without brackets because the port is a field of its own.
const std::string kPartnerAddress =
    R"(ip_address: "fd00::7" port: 5008 transport_protocol: TRANSPORT_PROTOCOL_TCP tcp_role: TCP_ROLE_LISTEN
       security { encryption: STREAM_ENCRYPTION_MLKEM trust: STREAM_KEY_TRUST_PARTNER_CERTIFICATE key_exchange_endpoint: "peer:50051"
                  partner_fingerprint: "ab:cd:ef" })";

// The counterpart of the fixture test for the API side: every message is limited to values its
// record keeps, so whatever goes in must come out. Values that a record changes on purpose, such
// as a gain above 18, belong in the tests of rules further down.
TEST_F(StoredRecordsTest, MessagesComeBackThroughTheirRecords) {
  for (const auto& address : {kUdpAddress, kSrtAddress, kMulticastAddress, kAvbAddress, kPartnerAddress}) {
    SCOPED_TRACE(address);
    ExpectMessageRoundTrip<RemoteAddressConfig, audio_worker::RemoteAddress>(address);
  }
  // The address constant is pasted between braces and so becomes the nested remote_address
  // message. Two labels are given so that their order is checked as well as their number.
  ExpectMessageRoundTrip<InboundAudioStreamConfig, audio_worker::InboundAudioStream>(
      "session_id: 1001 remote_address {" + kMulticastAddress +
      "} stream_version: 7 number_of_channels: 2 sample_rate: 48000 codec: CODEC_L24 packet_time: PACKETTIME_1MS"
      " channel_labels: 'L' channel_labels: 'R' stream_name: 'Studio A' packet_time_custom_microseconds: 0"
      " provisioned_at: 1700000000000 redundant_leg: true encryption: ENCRYPTION_MLKEM");
  // Two destinations of different kinds check that each keeps its own optional parts and that the
  // list keeps its order. The custom packet time of 2500 microseconds goes with PACKETTIME_CUSTOM,
  // the same pair the fixture stores as code 7 and 2500.
  ExpectMessageRoundTrip<OutboundAudioStreamConfig, audio_worker::OutboundAudioStream>(
      "session_id: 2002 destination_addresses {" + kSrtAddress + "} destination_addresses {" + kAvbAddress +
      "} number_of_channels: 2 session_version: 3 sample_rate: 48000 codec: CODEC_OPUS packet_time: PACKETTIME_CUSTOM"
      " stream_name: 'Program' packet_time_custom_microseconds: 2500 provisioned_at: 5"
      " encryption: ENCRYPTION_MLKEM_GROUP packet_loss_concealment { enabled: true fade_after_lost_packets: 5"
      " restore_after_packets: 9 fade_milliseconds: 30 ltc_enabled: true ltc_channel: 2 }");
  // A device_id of -1 shows that the field is signed all the way through. direct_out nests a
  // second stream, with a session id, a codec and destinations of its own, inside the device's
  // message.
  ExpectMessageRoundTrip<InputAudioDeviceConfig, audio_worker::InputDeviceAudioStream>(
      "session_id: 3001 device_id: -1 number_of_channels: 2 sample_rate: 48000 stream_name: 'Mics'"
      " provisioned_at: 9 device_uid: 'usb-1' device_name: 'USB Mic' direct_out { enabled: true session_id: 3010"
      " destination_addresses {" + kUdpAddress + "} destination_addresses {" + kSrtAddress +
      "} codec: CODEC_L24 packet_time: PACKETTIME_1MS }");
  // The LTC fields are left out of this concealment block, so ToProto must not add them to the
  // message when they are unset.
  ExpectMessageRoundTrip<OutputAudioDeviceConfig, audio_worker::OutputDeviceAudio>(
      "device_id: 5 out_channels: 2 sample_rate: 48000 stream_name: 'Monitor' provisioned_at: 3"
      " packet_loss_concealment { enabled: true fade_after_lost_packets: 4 restore_after_packets: 8"
      " fade_milliseconds: 20 } device_uid: 'spk' device_name: 'Speakers'");
  // The message nests the channel while the record's stored form keeps entity type, session and
  // index flat beside the device, so ToProto has to rebuild the nested part. The gain lies inside
  // the accepted range; 30, for instance, would come back as 18.
  ExpectMessageRoundTrip<RemoteChannelToOutputDeviceConfig, audio_worker::RemoteChannelToOutputDeviceAudio>(
      "audio_channel { entity_type: ENTITYTYPE_INBOUND_CHANNEL session_id: 1001 channel_index: 1 }"
      " device_id: 5 output_device_channels_index: 0 gain: -6");
  ExpectMessageRoundTrip<IncomingStreamConfig, audio_worker::IncomingStream>(
      "stream_id: 5 source_address {" + kMulticastAddress +
      "} number_of_channels: 2 sample_rate: 48000 codec: CODEC_L24 packet_time: PACKETTIME_4MS stream_name: 'In'"
      " channel_labels: 'a' channel_labels: 'b'");
  // The destination that needs security settings is second in the list, so a reader that applied
  // one endpoint's settings to its neighbour would be noticed.
  ExpectMessageRoundTrip<OutgoingStreamConfig, audio_worker::OutgoingStream>(
      "stream_id: 6 destination_addresses {" + kUdpAddress + "} destination_addresses {" + kPartnerAddress +
      "} number_of_channels: 2 sample_rate: 48000 codec: CODEC_L16 packet_time: PACKETTIME_1MS session_version: 1"
      " stream_name: 'Out' packet_time_custom_microseconds: 0");
  // This gain is fractional, unlike that of the output device route, which is a whole number. -3.5
  // has an exact binary form, so the messages can be compared without a tolerance.
  ExpectMessageRoundTrip<StreamChannelMappingConfig, audio_worker::StreamChannelMapping>(
      "incoming_stream_id: 5 incoming_channel_index: 0 outgoing_stream_id: 6 outgoing_channel_index: 1 gain: -3.5");
  // The empty video formats have to be written out: ToProto sets both nested messages even for an
  // audio forwarder, and Equals tells a present empty message from an absent one.
  ExpectMessageRoundTrip<PacketForwardingStreamConfig, audio_worker::PacketForwardingStream>(
      "session_id: 4001 source_address {" + kMulticastAddress + "} destination_addresses {" + kUdpAddress +
      "} id_bytes: 1 id_bytes: 2 stream_name: 'Relay' sample_rate: 48000 packet_time: PACKETTIME_1MS"
      " relay_destination_responses: true buffer_milliseconds: 40 kind: PACKET_FORWARDING_KIND_AUDIO"
      " number_of_channels: 2 packet_loss_concealment { enabled: true codec: CODEC_L16 number_of_channels: 2"
      " fade_after_lost_packets: 4 restore_after_packets: 8 fade_milliseconds: 20 }"
      " receive_video_format { } send_video_format { }");
}

// Pins down what the endpoint record does with stored text that is sparse, old, contradictory or
// out of range. The cases matter because a stored file is read by whichever engine opens it: a
// changed default or precedence would move existing streams to another endpoint.
TEST_F(StoredRecordsTest, EndpointStoredForms) {
  // An empty object: UDP, port 0, no security, AES67, and six keys written back.
  const RemoteAddressConfig empty(json::object());
  // The one default that is not zero or empty: with no transport named, the endpoint is UDP.
  EXPECT_EQ(empty.transport_protocol, 1);
  EXPECT_EQ(empty.get_json_object().dump(),
            R"({"address":"","destination_interface":"","destination_interface_address":"","port":0,"tcp_role":0,"transport_protocol":1})");
  // The older keys win over the current ones.
  const RemoteAddressConfig both(json::parse(
      R"({"address":"a","ip_address":"b","destination_interface":"x","destination_interface_address":"y","clock_reference":3})"));
  // "ip_address" beats "address", although "address" is the key written back, so the old key
  // disappears with the next save. A stored clock reference of 3 lies outside the known values and
  // reads as 0, while the 2 in the fixture is kept.
  EXPECT_EQ(both.ip_address, "b");
  EXPECT_EQ(both.destination_interface_address, "y");
  EXPECT_EQ(both.clock_reference, 0);
  // AVB endpoints are known by the synthetic endpoint of their stream id.
  const RemoteAddressConfig avb(json::parse(
      R"({"address":"10.1.1.1","port":5004,"transport_protocol":2,"multicast_sender_ip":"1.2.3.4","media_transport":1,"avb":{"stream_id":7}})"));
  EXPECT_EQ(avb.ip_address, orvex::avb::SyntheticAddress(7));
  EXPECT_EQ(avb.port, orvex::avb::SyntheticPort(7));
  EXPECT_EQ(avb.transport_protocol, 1);
  EXPECT_TRUE(avb.multicast_sender_ip.empty());
  // Nothing was stored for this key, so it shows the default; turning the reservation off needs an
  // explicit false.
  EXPECT_TRUE(avb.avb_settings.reservation_enabled);
  // Security with encryption 0 is read but not written; SRT FEC without columns is left out.
  const RemoteAddressConfig srt(json::parse(
      R"({"transport_protocol":6,"security":{"encryption":0,"key":"k"},"srt_settings":{"fec":{"cols":0,"layout":5}}})"));
  EXPECT_EQ(srt.security.key, "k");
  // Writing the record is what drops the two parts: the key read above is still in memory, but the
  // saved form has no security object, so a later load would not find it.
  const json written = srt.get_json_object();
  EXPECT_FALSE(written.contains("security"));
  // written is const, and looking up an absent key with [] on a const JSON object is undefined, so
  // this line also relies on srt_settings being written for transport 6.
  EXPECT_FALSE(written["srt_settings"].contains("fec"));
  // An unknown FEC layout, here 5, falls back to 0 as it is read. This differs from the security
  // codes below, which are kept as found and refused later.
  EXPECT_EQ(RemoteAddressConfig(json::parse(R"({"srt_settings":{"fec":{"cols":2,"layout":5,"arq":-1}}})"))
                .srt_settings.fec.layout,
            0);
  // From the message: unknown transports become UDP, unknown clock references auto.
  audio_worker::RemoteAddress message;
  // The casts make values the enums have no name for, as a newer client might send them. The
  // message keeps such numbers, so it is the record's constructor that has to map them.
  message.set_transport_protocol(static_cast<audio_worker::TransportProtocol>(9));
  message.set_clock_reference(static_cast<audio_worker::ClockReference>(7));
  EXPECT_EQ(RemoteAddressConfig(message).transport_protocol, 1);
  EXPECT_EQ(RemoteAddressConfig(message).clock_reference, 0);
  // The stored pre-shared key of a secured leg is written, for the owner-only file.
  StreamSecurityConfig security;
  // Set directly on the record, so ToJson is tested without any reading. The partner fields are
  // empty and do not appear in the text, while trust is written even when it is 0.
  security.method = 1;
  security.key = "stored-key";
  EXPECT_EQ(security.ToJson().dump(), R"({"encryption":1,"key":"stored-key","trust":0})");
  // Codes this engine does not know are kept, for the leg's check to refuse.
  const auto unknown = StreamSecurityConfig::FromJson(json::parse(R"({"encryption":3,"trust":-1})"));
  // Falling back to 0 here would turn an unknown encryption into none at all, so the number is
  // kept and the error names it.
  EXPECT_EQ(unknown.method, 3);
  EXPECT_EQ(unknown.trust, -1);
  // Both codes are unknown in this object, and the message speaks of the encryption: that one is
  // judged first. The next check uses a known encryption to reach the trust code.
  EXPECT_EQ(unknown.Error(), "unknown security.encryption 3");
  EXPECT_EQ(StreamSecurityConfig::FromJson(json::parse(R"({"encryption":2,"trust":9})")).Error(),
            "unknown security.trust 9");
  // null means that no security was stored and gives the defaults. A value of another kind, such
  // as a string, is damage and throws, so it cannot be mistaken for an unsecured leg.
  EXPECT_EQ(StreamSecurityConfig::FromJson(json::value_t::null), StreamSecurityConfig{});
  EXPECT_THROW(StreamSecurityConfig::FromJson(json("aes-256")), std::runtime_error);
}

// Each value travels both ways in, from a message and from JSON, and both records must give the
// same verdict. Then each record goes both ways out, and even a refused value must be unchanged,
// so that what is listed or saved is the number the user gave.
TEST_F(StoredRecordsTest, AvbTransitContainerVlanAndClassKeepTheMessagesRangeByEitherPath) {
  // The message's and the stored form's unsigned 32-bit values reach the
  // checks as given, from the API and from a stored file alike, and come back
  // unchanged: a transit time in nanoseconds wrapped past 4294967 us (5 s
  // listed as 705032 us), container bits kept in 8 bits read 272 as 16, and a
  // VLAN id kept in 16 bits read a stored 65538 as VLAN 2 (and named a
  // message's 65538 as 65535), a priority in 8 bits a stored 259 as 3.
  struct Case {
    // All four are as wide as the message's fields, so the table itself cannot cut a value before
    // the record sees it.
    std::uint32_t transit_us;
    std::uint32_t container_bits;
    std::uint32_t vlan_id;
    std::uint32_t vlan_pcp;
    // Empty when the settings are accepted, otherwise the whole text of the error.
    std::string problem;
  };
  // The second case puts every field at its largest accepted value at once. 2147483 microseconds
  // are 2147483000 nanoseconds and fit in 31 bits; 2147484 are 2147484000 and do not. The other
  // refused numbers would look valid if cut: 65552 is 65536 + 16, 65538 is 65536 + 2, 65539 is
  // 65536 + 3. At most one field per case is wrong, so the expected text does not depend on the
  // order of the checks.
  const Case cases[] = {
      {2000, 24, 0, 0, ""},
      {2'147'483, 32, 4094, 7, ""},
      {2'147'484, 0, 0, 0,
       "AVB max_transit_time_us 2147484 is over 2147483, the reach of AVTP's 32-bit presentation times"},
      {4'294'968, 0, 0, 0,
       "AVB max_transit_time_us 4294968 is over 2147483, the reach of AVTP's 32-bit presentation times"},
      {5'000'000, 0, 0, 0,
       "AVB max_transit_time_us 5000000 is over 2147483, the reach of AVTP's 32-bit presentation times"},
      {4'294'967'295u, 0, 0, 0,
       "AVB max_transit_time_us 4294967295 is over 2147483, the reach of AVTP's 32-bit presentation times"},
      {0, 272, 0, 0, "AVB container_bits must be 0, 16, 24 or 32"},
      {0, 65'552, 0, 0, "AVB container_bits must be 0, 16, 24 or 32"},
      {0, 0, 4095, 0, "AVB vlan_id 4095 is outside 0-4094"},
      {0, 0, 65'538, 0, "AVB vlan_id 65538 is outside 0-4094"},
      {0, 0, 4'294'967'295u, 0, "AVB vlan_id 4294967295 is outside 0-4094"},
      {0, 0, 0, 8, "AVB vlan_pcp 8 is outside 0-7"},
      {0, 0, 0, 259, "AVB vlan_pcp 259 is outside 0-7"},
      {0, 0, 0, 65'539, "AVB vlan_pcp 65539 is outside 0-7"},
  };
  // The class: 0 and 1 as given, another value refused by either path
  // rather than run (and saved back) as class A.
  for (const std::uint32_t sr_class : {0u, 1u, 2u, 7u, 257u}) {
    // 0 and 1 are the two classes; 2 is the first value past them, and 257 would pass for class B
    // if it were cut to 8 bits, as 257 - 256 = 1.
    audio_worker::RemoteAddress message;
    message.set_media_transport(audio_worker::MEDIA_TRANSPORT_AVB);
    message.mutable_avb_settings()->set_stream_id(7);
    // The cast lets values without a name into the enum field; the message hands them on as they
    // are.
    message.mutable_avb_settings()->set_sr_class(static_cast<audio_worker::AvbSrClass>(sr_class));
    const RemoteAddressConfig from_message(message);
    const RemoteAddressConfig from_file(
        json::parse(R"({"media_transport":1,"avb":{"stream_id":7,"sr_class":)" + std::to_string(sr_class) + "}}"));
    for (const RemoteAddressConfig* endpoint : {&from_message, &from_file}) {
      EXPECT_EQ(endpoint->avb_settings.validation_error(false),
                sr_class <= 1 ? "" : "AVB sr_class " + std::to_string(sr_class) + " is not class A (0) or B (1)");
      // A refused class still goes out as it came in: a caller who lists the endpoint sees 7, not
      // 0.
      audio_worker::RemoteAddress back;
      endpoint->ToProto(&back);
      EXPECT_EQ(static_cast<std::uint32_t>(back.avb_settings().sr_class()), sr_class);
      // Once more through the stored form. Comparing the whole settings object also catches a
      // change in a field this loop did not set.
      EXPECT_EQ(RemoteAddressConfig(endpoint->get_json_object()).avb_settings, endpoint->avb_settings);
    }
  }
  for (const Case& c : cases) {
    audio_worker::RemoteAddress message;
    // Without the AVB media transport the endpoint would be an ordinary one, and its AVB settings
    // would not be what is under test.
    message.set_media_transport(audio_worker::MEDIA_TRANSPORT_AVB);
    message.mutable_avb_settings()->set_stream_id(7);
    message.mutable_avb_settings()->set_max_transit_time_us(c.transit_us);
    message.mutable_avb_settings()->set_container_bits(c.container_bits);
    message.mutable_avb_settings()->set_vlan_id(c.vlan_id);
    message.mutable_avb_settings()->set_vlan_pcp(c.vlan_pcp);
    const RemoteAddressConfig from_message(message);
    // The numbers are spliced in as plain JSON numbers, up to 4294967295, which does not fit a
    // signed 32-bit integer; the reader has to take them as unsigned or wider.
    const RemoteAddressConfig from_file(json::parse(
        R"({"media_transport":1,"avb":{"stream_id":7,"max_transit_time_us":)" + std::to_string(c.transit_us) +
        R"(,"container_bits":)" + std::to_string(c.container_bits) + R"(,"vlan_id":)" + std::to_string(c.vlan_id) +
        R"(,"vlan_pcp":)" + std::to_string(c.vlan_pcp) + "}}"));
    for (const RemoteAddressConfig* endpoint : {&from_message, &from_file}) {
      EXPECT_EQ(endpoint->avb_settings.validation_error(false), c.problem)
          << c.transit_us << " " << c.container_bits << " " << c.vlan_id << " " << c.vlan_pcp;
      audio_worker::RemoteAddress back;
      endpoint->ToProto(&back);
      // Compared field by field, so a failure names the one that changed.
      EXPECT_EQ(back.avb_settings().max_transit_time_us(), c.transit_us);
      EXPECT_EQ(back.avb_settings().container_bits(), c.container_bits);
      EXPECT_EQ(back.avb_settings().vlan_id(), c.vlan_id);
      EXPECT_EQ(back.avb_settings().vlan_pcp(), c.vlan_pcp);
      EXPECT_EQ(RemoteAddressConfig(endpoint->get_json_object()).avb_settings, endpoint->avb_settings);
    }
  }
}

// A message and a file give the address in different forms, so each case has the same fault in
// both, where the form allows it. The expected texts differ as well: the message path can report a
// byte count, the file path quotes what was written.
TEST_F(StoredRecordsTest, AvbDestinationMacThatIsNoAddressIsRefusedByEitherPath) {
  // A MAC the endpoint cannot use is refused, from the API (bytes) and from a
  // stored file (text) alike, instead of being dropped for the default one.
  struct Case {
    std::string bytes;  // the message's destination_mac
    std::string text;   // the stored form's
    // Whether both forms are accepted; an absent MAC is, and stands for the default destination.
    bool usable;
  };
  // The byte strings are built with an explicit length because they contain zero bytes: from a
  // bare pointer, construction would stop at the first one and give three bytes where six are
  // meant. The last case has different faults, a single byte in the message and six groups with
  // letters that are not hex digits in the file.
  const Case cases[] = {
      {"", "", true},
      {std::string("\x91\xe0\xf0\x00\x01\x02", 6), "91:e0:f0:00:01:02", true},
      {std::string(6, '\0'), "00:00:00:00:00:00", true},
      {std::string("\x91\xe0\xf0\x00\x01", 5), "91:e0:f0:00:01", false},
      {std::string("\x91\xe0\xf0\x00\x01\x02\x03", 7), "91:e0:f0:00:01:02:03", false},
      {"x", "91:e0:zz:00:01:02", false},
  };
  for (const Case& c : cases) {
    audio_worker::RemoteAddress message;
    message.set_media_transport(audio_worker::MEDIA_TRANSPORT_AVB);
    message.mutable_avb_settings()->set_stream_id(7);
    message.mutable_avb_settings()->set_destination_mac(c.bytes);
    // For the five-byte case this expects "has 5 bytes", so the record must remember the length it
    // was given and not just that the MAC was unusable.
    EXPECT_EQ(RemoteAddressConfig(message).avb_settings.validation_error(false),
              c.usable ? "" : "AVB destination_mac has " + std::to_string(c.bytes.size()) +
                                  " bytes; a MAC address has 6 (none for the default)")
        << c.text;
    // The text goes into the JSON as it stands, and the record keeps it in that form, so that the
    // error can quote it and a save can return it.
    const RemoteAddressConfig from_file(
        json::parse(R"({"media_transport":1,"avb":{"stream_id":7,"destination_mac":")" + c.text + R"("}})"));
    EXPECT_EQ(from_file.avb_settings.validation_error(false),
              c.usable ? "" : "AVB destination_mac '" + c.text + "' is not a MAC address")
        << c.text;
    // Saved back, it is refused again for the same text, not run on the default destination.
    EXPECT_EQ(RemoteAddressConfig(from_file.get_json_object()).avb_settings, from_file.avb_settings) << c.text;
  }
}

// Covers three things about stream records: old flat files are read into the nested endpoint,
// absent keys get their defaults, and the validity check draws its limits where they are meant to
// be.
TEST_F(StoredRecordsTest, AudioStreamRecordsOlderFormsAndValidity) {
  const InboundAudioStreamConfig flat(json::parse(
      R"({"remote_address":"239.1.1.1","port":5004,"transport_protocol":2,"destination_interface":"eth0","number_of_channels":258})"));
  // In the old form the endpoint's keys lie on the stream itself and remote_address is a plain
  // string. They are all gathered into source_address, with the interface name under its longer
  // key.
  EXPECT_EQ(flat.source_address.ip_address, "239.1.1.1");
  EXPECT_EQ(flat.source_address.port, 5004);
  EXPECT_EQ(flat.source_address.transport_protocol, 2);
  EXPECT_EQ(flat.source_address.destination_interface_address, "eth0");
  // The default name of an inbound stream; an outbound one, checked below, starts with an empty
  // name instead.
  EXPECT_EQ(flat.stream_name, "Not Set");
  // The count is kept whole (not cut to 8 bits), so the stream's check refuses it.
  EXPECT_EQ(flat.number_of_channels, 258);
  // Cut to 8 bits, 258 would be 2, a perfectly acceptable count, and the stream would run with the
  // wrong layout.
  EXPECT_NE(flat.validation_error(), "");
  // Saving converts the file: the endpoint is written as an object and the flat keys are gone, so
  // an old file is read in its old form until the first save.
  const json back = flat.get_json_object();
  EXPECT_TRUE(back["source_address"].is_object());
  EXPECT_FALSE(back.contains("remote_address"));
  EXPECT_FALSE(back.contains("port"));
  EXPECT_EQ(OutboundAudioStreamConfig(json::object()).stream_name, "");
  // No destinations are written as null, not as an empty list. The fixture depends on this for its
  // second outbound stream, and the outgoing routing streams in the next test do it the other way.
  EXPECT_TRUE(OutboundAudioStreamConfig(json::object()).get_json_object()["remote_addresses"].is_null());
  // This FromJson takes the object that contains the concealment and looks the key up itself,
  // whereas StreamSecurityConfig::FromJson is given the security object directly. A partly filled
  // object gets defaults for the rest, here 4 lost packets.
  const auto plc = PacketLossConcealmentConfig::FromJson(json::parse(R"({"packet_loss_concealment":{"enabled":true}})"));
  EXPECT_TRUE(plc.enabled);
  EXPECT_EQ(plc.fade_after_lost_packets, 4u);

  struct Case {
    const char* name;
    // Applied to a stream that is valid beforehand, so the outcome can be put down to this one
    // change.
    std::function<void(InboundAudioStreamConfig&)> change;
    bool valid;
  };
  // The limit is 60 ms counted in whole samples after rounding to the nearest. At 48 kHz, 60010
  // microseconds are 2880.48 samples, which round to 2880 and pass; 60011 are 2880.528, which
  // round to 2881 and fail. At 44.1 kHz the limit is 2646 samples: 60000 microseconds meet it
  // exactly and 60023 give 2647.01. Code 7 selects the custom time, so each of these cases sets
  // both fields.
  const Case cases[] = {
      {"multicast, 5004, 48 kHz, L24, 1 ms", [](auto&) {}, true},
      {"480 samples", [](auto& s) { s.packet_time = 7, s.packet_time_custom_microseconds = 10000; }, true},
      {"480.048 samples", [](auto& s) { s.packet_time = 7, s.packet_time_custom_microseconds = 10001; }, true},
      // Up to 60 ms as every packet time (an Opus stream of 60 ms); once 480.
      {"481 samples", [](auto& s) { s.packet_time = 7, s.packet_time_custom_microseconds = 10011; }, true},
      {"2880 samples", [](auto& s) { s.packet_time = 7, s.packet_time_custom_microseconds = 60010; }, true},
      {"2881 samples", [](auto& s) { s.packet_time = 7, s.packet_time_custom_microseconds = 60011; }, false},
      {"2646 samples at 44.1 kHz",
       [](auto& s) { s.sample_rate = 44100, s.packet_time = 7, s.packet_time_custom_microseconds = 60000; }, true},
      {"2647 samples at 44.1 kHz",
       [](auto& s) { s.sample_rate = 44100, s.packet_time = 7, s.packet_time_custom_microseconds = 60023; }, false},
      {"no packet time", [](auto& s) { s.packet_time = 0; }, false},
      {"port 0", [](auto& s) { s.source_address.port = 0; }, false},
      {"format 0", [](auto& s) { s.audio_format = 0; }, false},
      // Kept as given, as every path that starts a stream takes it.
      {"host name", [](auto& s) { s.source_address.ip_address = "media-host"; }, true},
      {"IPv6", [](auto& s) { s.source_address.ip_address = "ff3e::1"; }, true},
      {"no address", [](auto& s) { s.source_address.ip_address.clear(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for every case, so no change leaks into the next. The values form the valid
    // multicast stream of the first case, where 4 stands for L24 and 3 for 1 ms.
    InboundAudioStreamConfig stream;
    stream.source_address.ip_address = "239.1.2.3";
    stream.source_address.port = 5004;
    stream.sample_rate = 48000;
    stream.audio_format = 4;
    stream.packet_time = 3;
    c.change(stream);
    // The fields were assigned directly, and isValid takes no account of that by itself, so the
    // verdict has to be worked out again first.
    stream.UpdateValidity();
    EXPECT_EQ(stream.isValid(), c.valid);
  }
  // Codec 2 (CODEC2) has no audio format, so the stream cannot start; an unknown packet time is 0.
  audio_worker::InboundAudioStream message;
  // A known codec name without a matching audio format maps to 0, the same value that the "format
  // 0" case above refuses.
  message.set_codec(audio_worker::CODEC_CODEC2);
  message.set_packet_time(static_cast<audio_worker::PacketTime>(9));
  EXPECT_EQ(InboundAudioStreamConfig(message).audio_format, 0u);
  EXPECT_EQ(InboundAudioStreamConfig(message).packet_time, 0u);
  EXPECT_FALSE(InboundAudioStreamConfig(message).isValid());
  message.set_codec(audio_worker::CODEC_WAVPACK);
  // A format code above 255, so the field needs more than 8 bits: cut down, 260 would be 4, which
  // is L24.
  EXPECT_EQ(InboundAudioStreamConfig(message).audio_format, 260u);
}

// Goes through the records of routing, devices and forwarders in turn. For each it fixes which
// older keys are still read, which key wins when old and new are both present, which values are
// brought into range and which are refused with an exception.
TEST_F(StoredRecordsTest, RoutingDeviceAndForwarderOlderFormsAndRules) {
  // The flat source of an incoming stream, and the flat keys winning over the object.
  const IncomingStreamConfig flat(json::parse(
      R"({"stream_id":5,"source_address":"239.1.2.3","source_port":5004,"source_transport_protocol":1})"));
  // Here the old form has a string under source_address, the same key that now holds an object, so
  // the reader has to tell the two apart by the kind of the value.
  EXPECT_EQ(flat.source_address.ip_address, "239.1.2.3");
  EXPECT_EQ(flat.source_address.port, 5004);
  EXPECT_TRUE(flat.get_json_object()["source_address"].is_object());
  EXPECT_FALSE(flat.get_json_object().contains("source_port"));
  // Old and new forms mixed: the flat source_port of 6000 replaces the 5004 inside the object.
  EXPECT_EQ(IncomingStreamConfig(json::parse(R"({"source_address":{"port":5004},"source_port":6000})"))
                .source_address.port,
            6000);
  // An absent list is written as [] by this record, unlike the null of an outbound audio stream.
  // Both forms are part of the byte-for-byte fixture, so they cannot be exchanged.
  EXPECT_EQ(OutgoingStreamConfig(json::object()).get_json_object()["destination_addresses"], json::array());

  // A route's gain and source type as the client sends them.
  audio_worker::RemoteChannelToOutputDeviceAudio route;
  // A gain above the range is brought down to its upper end, 30 to 18, and an entity type without
  // a name becomes 0, instead of the route being refused.
  route.set_gain(30);
  route.mutable_audio_channel()->set_entity_type(static_cast<audio_worker::EntityType>(19));
  const RemoteChannelToOutputDeviceConfig stored(route);
  EXPECT_EQ(stored.gain, 18);
  EXPECT_EQ(stored.entity_type, 0u);
  // A stored fraction is cut off, not rounded: 12.7 gives 12, where rounding would give 13.
  EXPECT_EQ(RemoteChannelToOutputDeviceConfig(json::parse(R"({"gain":12.7})")).gain, 12);
  // A device stored without direct_out gets one that is switched off but has usable settings,
  // codec 2 and packet time 3, and it is written back in full with an empty destination list.
  const InputAudioDeviceConfig no_direct_out(json::parse(R"({"session_id":1})"));
  EXPECT_FALSE(no_direct_out.direct_out.enabled);
  EXPECT_EQ(no_direct_out.direct_out.codec, 2);
  EXPECT_EQ(no_direct_out.direct_out.packet_time, 3);
  EXPECT_EQ(no_direct_out.get_json_object()["direct_out"]["destinations"], json::array());
  // Nested settings of another kind are damage: the entry is refused (left
  // out and kept aside by the section's reader), not read with its direct
  // out, destinations or concealment switched off.
  for (const char* damaged :
       {R"({"direct_out":5})", R"({"direct_out":[]})", R"({"direct_out":{"enabled":true,"destinations":{}}})"})
    EXPECT_THROW(InputAudioDeviceConfig(json::parse(damaged)), std::runtime_error) << damaged;
  // Three more records with concealment stored as a boolean, a list and a string. Each throws, so
  // the damage is not read as concealment that is switched off.
  EXPECT_THROW(OutputAudioDeviceConfig(json::parse(R"({"packet_loss_concealment":true})")), std::runtime_error);
  EXPECT_THROW(OutboundAudioStreamConfig(json::parse(R"({"packet_loss_concealment":[]})")), std::runtime_error);
  EXPECT_THROW(PacketForwardingStreamConfig(json::parse(R"({"packet_loss_concealment":"on"})")), std::runtime_error);
  // null is the exception among the wrong kinds: it counts as not stored and gives the defaults,
  // with concealment off.
  const OutputAudioDeviceConfig no_concealment(json::parse(R"({"packet_loss_concealment":null})"));
  EXPECT_FALSE(no_concealment.packet_loss_concealment.enabled);

  // An older forwarder: string source and destinations, jitter, per-destination ports.
  const PacketForwardingStreamConfig older(json::parse(
      R"({"source_address":"10.0.0.1","source_port":5004,"jitter_milliseconds":30,)"
      R"("destination_addresses":["10.0.0.2","10.0.0.3"],"destination_ports":[6000,6001,6002]})"));
  EXPECT_EQ(older.source_address.ip_address, "10.0.0.1");
  EXPECT_EQ(older.source_address.port, 5004);
  // jitter_milliseconds is the former name of the buffer length, so 30 is taken over as it is.
  EXPECT_EQ(older.buffer_milliseconds, 30);
  // Asserted, because the next line reads the second element.
  ASSERT_EQ(older.destination_addresses.size(), 2u);
  // Ports belong to addresses by position, so the second address gets 6001. The third port, 6002,
  // has no address and must not create a destination.
  EXPECT_EQ(older.destination_addresses[1].port, 6001);
  // After a save the old keys are gone; buffer length and ports live in the current fields alone,
  // so there is no second copy that could disagree later.
  const json rewritten = older.get_json_object();
  EXPECT_FALSE(rewritten.contains("jitter_milliseconds"));
  EXPECT_FALSE(rewritten.contains("destination_ports"));
  // When both names are present the current one wins, 10 over 30. The endpoint record does the
  // opposite with its address keys, so the precedence cannot be carried over from one record to
  // another.
  EXPECT_EQ(PacketForwardingStreamConfig(json::parse(R"({"buffer_milliseconds":10,"jitter_milliseconds":30})"))
                .buffer_milliseconds,
            10);
  // A buffer longer than a forwarding stream holds, as builds that took any
  // length stored it, is read as the longest, and a negative one as none (as
  // it ran); the rest of the record stays.
  struct Stored {
    // Either of the two names the buffer length is stored under; both must be held to the same
    // limits.
    const char* key;
    // JSON text placed without quotes, so it is read as a number.
    const char* value;
    std::int32_t buffer_ms;
  };
  // 10000 is the longest buffer and stays as it is, 10001 is the first to be shortened. The two
  // ends of the signed 32-bit range are included, so a limit that was applied after some
  // arithmetic on the value could be caught overflowing.
  const Stored stored_buffers[] = {
      {"buffer_milliseconds", "10000", 10000},      {"buffer_milliseconds", "10001", 10000},
      {"buffer_milliseconds", "2147483647", 10000}, {"jitter_milliseconds", "600000", 10000},
      {"buffer_milliseconds", "-5", 0},             {"jitter_milliseconds", "-2147483648", 0},
  };
  for (const auto& c : stored_buffers) {
    // The first literal ends with the quote that opens the key, and the piece after c.key closes
    // it, giving for example "buffer_milliseconds":10001.
    const std::string text = std::string(R"({"session_id":9,"stream_name":"Long",")") + c.key + "\":" + c.value +
                             R"(,"source_address":{"address":"10.0.0.1","port":5004}})";
    const PacketForwardingStreamConfig held(json::parse(text));
    EXPECT_EQ(held.buffer_milliseconds, c.buffer_ms) << text;
    // The remaining fields show that the record was read and only the buffer corrected; refusing
    // the record would lose the whole forwarder over one number.
    EXPECT_EQ(held.session_id, 9u) << text;
    EXPECT_EQ(held.stream_name, "Long") << text;
    EXPECT_EQ(held.source_address.ip_address, "10.0.0.1") << text;
    EXPECT_EQ(held.source_address.port, 5004) << text;
  }

  // When a video forwarder keeps its request for transcoding.
  struct Case {
    // The send side; the receive side is H264 at 1920x1080 in every case.
    int send_codec;
    unsigned send_width, send_height;
    bool transcodes;
  };
  // Transcoding is needed when size or codec differs: 1280x720 differs in size, codec 5 in codec.
  // A width of 0 also differs from 1920, but means that no send size was given, so the last case
  // does not transcode.
  const Case cases[] = {{2, 1920, 1080, false}, {2, 1280, 720, true}, {5, 1920, 1080, true}, {2, 0, 1080, false}};
  for (const auto& c : cases) {
    audio_worker::PacketForwardingStream video;
    video.set_kind(audio_worker::PACKET_FORWARDING_KIND_VIDEO);
    video.set_receive_video_codec(audio_worker::VIDEO_CODEC_H264);
    video.set_send_video_codec(static_cast<audio_worker::VideoCodec>(c.send_codec));
    video.mutable_receive_video_format()->set_width(1920);
    video.mutable_receive_video_format()->set_height(1080);
    video.mutable_send_video_format()->set_width(c.send_width);
    video.mutable_send_video_format()->set_height(c.send_height);
    video.set_update_media_clock_on_send(true);
    const PacketForwardingStreamConfig forwarder(video);
    // The pointer is null for a forwarder that passes packets on unchanged, so it doubles as the
    // answer to whether there is a kept request.
    EXPECT_EQ(forwarder.video_transcode() != nullptr, c.transcodes) << c.send_codec << " " << c.send_width;
    // With update_media_clock_on_send set and no rate given, a video forwarder gets 90000, the
    // usual RTP clock of video. The kept request must have the same rate, as it is what the
    // transcoder is run from; the audio forwarder at the end keeps 0.
    EXPECT_EQ(forwarder.sample_rate, 90000);
    if (forwarder.video_transcode() != nullptr)
      EXPECT_EQ(forwarder.video_transcode()->sample_rate(), 90000) << c.send_codec << " " << c.send_width;
    // Copying must bring the kept request along. It is part of the JSON as video_transcode, so
    // comparing the two written forms covers it.
    const PacketForwardingStreamConfig copy = forwarder;
    EXPECT_EQ(copy.get_json_object(), forwarder.get_json_object());
  }
  // The kept request is what a transcoding forwarder runs and is listed as:
  // one the API would refuse leaves the forwarder out, named, as its record would.
  struct Kept {
    // Spliced in unquoted as the value of video_transcode, so a case can also be something other
    // than an object, such as the bare number 5.
    std::string request;
    const char* named;  // in the refusal; nullptr: read
  };
  // The faults lie at different depths: the name's length, a negative number, a text where a
  // number belongs, a value that is no object at all, and a port inside the nested source address.
  // Each expected fragment says what was wrong, so an operator can find the entry.
  const Kept kept[] = {
      {R"({"session_id":9,"stream_name":"Camera"})", nullptr},
      {R"({"session_id":9,"stream_name":")" + std::string(300, 'x') + R"("})", "stream_name is 300 bytes long"},
      {R"({"session_id":9,"sample_rate":-5})", "sample_rate -5 is below 0"},
      {R"({"session_id":9,"sample_rate":"fast"})", "\"video_transcode\" could not be read"},
      {"5", "\"video_transcode\" must be object, but is number"},
      {R"({"session_id":9,"source_address":{"ip_address":"10.0.0.2","port":-1}})", "port -1 is below 0"},
  };
  for (const auto& c : kept) {
    const std::string text = R"({"session_id":9,"stream_name":"Camera","video_transcode":)" + c.request + "}";
    // Read cases return here; the outer name "Camera" and id 9 are the same in all cases, so the
    // kept request alone decides the outcome.
    if (c.named == nullptr) {
      EXPECT_NE(PacketForwardingStreamConfig(json::parse(text)).video_transcode(), nullptr) << text;
      continue;
    }
    try {
      // Nothing uses the object: the constructor is expected to throw, and the line after it is
      // reached only if it did not. A different exception type is not caught here and fails the
      // test too.
      PacketForwardingStreamConfig refused(json::parse(text));
      ADD_FAILURE() << "read: " << text;
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
    }
  }

  audio_worker::PacketForwardingStream audio;
  audio.set_kind(audio_worker::PACKET_FORWARDING_KIND_AUDIO);
  audio.set_update_media_clock_on_send(true);
  // The same clock flag as in the video cases, but the 90000 default is tied to the video kind, so
  // an audio forwarder without a rate stays at 0.
  EXPECT_EQ(PacketForwardingStreamConfig(audio).sample_rate, 0);
  // An audio forwarder has no video format, yet the key is written as an empty object, as in the
  // fixture's first forwarder.
  EXPECT_EQ(PacketForwardingStreamConfig(audio).get_json_object()["receive_video_format"], json::object());
}

}  // namespace
