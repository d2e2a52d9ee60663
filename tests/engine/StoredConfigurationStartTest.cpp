// The engine program started on a data folder whose stored configuration is
// broken or was left by a crashed restore: it starts and serves, keeps the
// stored document aside instead of losing it, and says so in its log.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/EngineListeners.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"

namespace {

using namespace std::chrono_literals;

struct BrokenDocumentCase {
  const char* name;
  std::string document;
  bool marker;
  // Beginning of the kept file's name after "default.config.json."; null
  // when the document is read whole and nothing is kept aside.
  const char* kept_as;
  std::vector<std::string> logged;
  // Texts the stored document holds, and does not hold, once the engine has
  // restored it and stopped.
  std::vector<std::string> stored = {};
  std::vector<std::string> unstored = {};
};

const std::string kGoodStoredDocument =
    R"({"inboundAudioStreams":[{"session_id":1,"sample_rate":48000}],"outboundAudioStreams":[{"session_id":2}]})";

TEST(StoredConfigurationStartTest, EngineStartsAndKeepsTheBadDocumentAside) {
  // Where the stream of the routes named twice sends.
  const std::string route_port = std::to_string(orvex::testing::FreePort());
  const auto forwarder = [](int id, const std::string& source, const std::string& settings) {
    return R"({"session_id":)" + std::to_string(id) + R"(,"kind":1,"source_address":{"address":")" + source +
           R"(","port":)" + std::to_string(orvex::testing::FreePort()) +
           R"(},"destination_addresses":[{"address":"127.0.0.1","port":)" +
           std::to_string(orvex::testing::FreePort()) + "}]" + settings + "}";
  };
  const BrokenDocumentCase cases[] = {
      // Without an earlier generation (written by hand): refused, and kept as found.
      {"truncated", kGoodStoredDocument.substr(0, 40), false, "refused-",
       {"default.config.json is not JSON (at byte ", "is damaged and has no good generation",
        "it is kept as "}},
      {"syntax error", R"({"inboundAudioStreams": [{"session_id": 1,}]})", false, "refused-",
       {"default.config.json is not JSON (at byte ", "is damaged and has no good generation",
        "it is kept as "}},
      {"wrong-typed entry", R"({"inboundAudioStreams":[{"session_id":1},{"sample_rate":"fast"}]})", false,
       "unreadable-entries-",
       {R"(ConfigManager: skipping entry 1 of "inboundAudioStreams": "sample_rate" must be number, but is string)",
        "ConfigManager: 1 stored entries could not be read and are left out; the whole document is kept as "}},
      {"wrong-typed party line and route",
       R"({"partyLines":[{"party_line_id":1,"categories":"Show"},{"party_line_id":2}],)"
       R"("inboundChannelAssociations":[{"gain":-6},{"source_channel":{"session_id":"11"}}]})",
       false, "unreadable-entries-",
       {R"(ConfigManager: skipping entry 0 of "partyLines": "categories" must be array, but is string)",
        R"(ConfigManager: skipping entry 1 of "inboundChannelAssociations": "session_id" must be number, but is string)",
        "ConfigManager: 2 stored entries could not be read and are left out; the whole document is kept as "}},
      // An allow list read shorter, or as none, would let an account take
      // calls from every caller its list was to keep out.
      {"SIP allow lists of another kind",
       R"({"sipAccounts":[{"session_id":1,"skip_registration":true,"allow_list":"sip:desk@example.org"},)"
       R"({"session_id":2,"skip_registration":true,"allow_list":["sip:desk@example.org",5]}]})",
       false, "unreadable-entries-",
       {R"(ConfigManager: skipping entry 0 of "sipAccounts": "allow_list" must be array, but is string)",
        R"(ConfigManager: skipping entry 1 of "sipAccounts": "allow_list" must be string, but is number)",
        "ConfigManager: 2 stored entries could not be read and are left out; the whole document is kept as "}},
      // A recorder's format past the three it can be was read as none, and
      // saved back as WAV: the recording changed its kind unasked.
      {"recorder formats past WavPack",
       R"({"audioRecorders":[{"recording_id":1,"format":2},{"recording_id":2,"format":3},)"
       R"({"recording_id":3,"format":-1}]})",
       false, "unreadable-entries-",
       {R"(ConfigManager: skipping entry 1 of "audioRecorders": "format" is 3, not a recording format (0 or 1 for WAV, 2 for WavPack))",
        R"(ConfigManager: skipping entry 2 of "audioRecorders": "format" is -1, not a recording format (0 or 1 for WAV, 2 for WavPack))",
        "ConfigManager: 2 stored entries could not be read and are left out; the whole document is kept as "},
       {R"("format":2)"}},
      // A key's channels of another kind were read as none, or as a channel
      // of zeros, and saved back so: the key lost what it talks and listens to.
      {"panel key channels of another kind",
       R"({"panels":[{"panel_id":1,"key_configurations":[{"key_position":1,"talk_channels":{"session_id":5}}]},)"
       R"({"panel_id":2,"key_configurations":[{"key_position":1,"listen_channels":[{"session_id":5},3]}]},)"
       R"({"panel_id":3,"key_configurations":[{"key_position":1},"key"]}]})",
       false, "unreadable-entries-",
       {R"(ConfigManager: skipping entry 0 of "panels": "talk_channels" must be array, but is object)",
        R"(ConfigManager: skipping entry 1 of "panels": "listen_channels" must be object, but is number)",
        R"(ConfigManager: skipping entry 2 of "panels": "key_configurations" must be object, but is string)",
        "ConfigManager: 3 stored entries could not be read and are left out; the whole document is kept as "}},
      // Nested settings of another kind are damage too: the entry is left out
      // and kept aside, not read with its direct out, concealment or
      // conditions switched off (and saved back so).
      {"nested settings of another kind",
       R"({"inputAudioDevices":[{"session_id":7,"number_of_channels":2,"sample_rate":48000,"direct_out":5}],)"
       R"("outputAudioDevices":[{"device_id":1,"channels":2,"sample_rate":48000,"packet_loss_concealment":true}],)"
       R"("automationRules":[{"rule_id":4,"condition":{}}]})",
       false, "unreadable-entries-",
       {R"(ConfigManager: skipping entry 0 of "inputAudioDevices": "direct_out" must be object, but is number)",
        R"(ConfigManager: skipping entry 0 of "outputAudioDevices": "packet_loss_concealment" must be object, but is boolean)",
        R"(ConfigManager: skipping entry 0 of "automationRules": "condition" must be array, but is object)",
        "ConfigManager: 3 stored entries could not be read and are left out; the whole document is kept as "}},
      // A rule's body or call settings of another kind would run it on a
      // session 0, call no target or look its method up without descriptors.
      {"automation bodies of another kind",
       R"({"automationRules":[{"rule_id":4,"condition":[{"type":6,"sip_call":5}]},)"
       R"({"rule_id":5,"actions":[{"type":13,"grpc_request":{"connection":"peer:50051"}}]},)"
       R"({"rule_id":6,"actions":[{"type":13,"grpc_request":{"bindings":[3]}}]},)"
       R"({"rule_id":7,"actions":[{"type":13,"grpc_request":{"descriptor_set":"not base64!"}}]},{"rule_id":8}]})",
       false, "unreadable-entries-",
       {R"(ConfigManager: skipping entry 0 of "automationRules": "sip_call" must be object, but is number)",
        R"(ConfigManager: skipping entry 1 of "automationRules": "connection" must be object, but is string)",
        R"(ConfigManager: skipping entry 2 of "automationRules": "bindings" must be object, but is number)",
        R"(ConfigManager: skipping entry 3 of "automationRules": "descriptor_set" is not base64 text)",
        "ConfigManager: 4 stored entries could not be read and are left out; the whole document is kept as "}},
      // A route's channel of another kind would be a route on channel 0 of no entity.
      {"route channels of another kind",
       R"({"inboundChannelAssociations":[{"source_channel":5,"destination_channel":{"entity_type":9,"session_id":2}}],)"
       R"("toneChannelAssociations":[{"tone_session_id":5,"destination_channel":"out"}]})",
       false, "unreadable-entries-",
       {R"(ConfigManager: skipping entry 0 of "inboundChannelAssociations": "source_channel" must be object, but is number)",
        R"(ConfigManager: skipping entry 0 of "toneChannelAssociations": "destination_channel" must be object, but is string)",
        "ConfigManager: 2 stored entries could not be read and are left out; the whole document is kept as "}},
      // An entry that is not an object would be a recorder, route or profile of fresh values.
      {"entries that are not objects",
       R"({"audioRecorders":[5],"inboundChannelAssociations":["x"],"httpAuthProfiles":[3],"partyLines":[true]})",
       false, "unreadable-entries-",
       {R"(ConfigManager: skipping entry 0 of "audioRecorders": it is number, not an object)",
        R"(ConfigManager: skipping entry 0 of "inboundChannelAssociations": it is string, not an object)",
        R"(ConfigManager: skipping entry 0 of "httpAuthProfiles": it is number, not an object)",
        R"(ConfigManager: skipping entry 0 of "partyLines": it is boolean, not an object)",
        "ConfigManager: 4 stored entries could not be read and are left out; the whole document is kept as "}},
      // A forwarder's picture formats or kept request, or a line's
      // transcription, that do not convert would be read as none.
      {"protobuf settings that do not convert",
       R"({"packetForwarders":[{"session_id":7,"kind":2,"receive_video_format":{"width":"wide"}},)"
       R"({"session_id":8,"kind":2,"send_video_format":5},)"
       R"({"session_id":9,"kind":2,"video_transcode":{"sample_rate":"fast"}}],)"
       R"("partyLines":[{"party_line_id":1,"transcription":"on"}]})",
       false, "unreadable-entries-",
       {R"(ConfigManager: skipping entry 0 of "packetForwarders": "receive_video_format" could not be read: )",
        R"(ConfigManager: skipping entry 1 of "packetForwarders": "send_video_format" must be object, but is number)",
        R"(ConfigManager: skipping entry 2 of "packetForwarders": "video_transcode" could not be read: )",
        R"(ConfigManager: skipping entry 0 of "partyLines": "transcription" must be object, but is string)",
        "ConfigManager: 4 stored entries could not be read and are left out; the whole document is kept as "}},
      // An id wider than its field is refused, not read as its low 32 bits
      // (4294967297 would be stream 1).
      {"id past 32 bits", R"({"outboundAudioStreams":[{"session_id":2},{"session_id":4294967297}]})", false,
       "unreadable-entries-",
       {R"(ConfigManager: skipping entry 1 of "outboundAudioStreams": "session_id" is 4294967297, more than the 32 bits its field holds)",
        "ConfigManager: 1 stored entries could not be read and are left out; the whole document is kept as "}},
      // A rule's name over the limit names have is refused as the API refuses it.
      {"rule name over the limit",
       R"({"automationRules":[{"rule_id":4,"rule_name":")" + std::string(256, 'r') + R"("},{"rule_id":5,"rule_name":")" +
           std::string(257, 'r') + R"("}]})",
       false, "unreadable-entries-",
       {R"(ConfigManager: skipping entry 1 of "automationRules": rule_name is 257 bytes long, over the limit of 256 bytes; rule 5 is not restored)",
        "ConfigManager: 1 stored entries could not be read and are left out; the whole document is kept as "}},
      // A stream's, a device's or a channel's name over the limit names have is
      // refused as the API and a configuration applied refuse it: taken, it
      // would make the configuration fetched back one that cannot be applied.
      {"names over the limit",
       R"({"outputAudioDevices":[{"device_id":1,"channels":2,"sample_rate":48000,"stream_name":")" +
           std::string(256, 'o') + R"("},{"device_id":2,"channels":2,"sample_rate":48000,"stream_name":")" +
           std::string(257, 'o') + R"("},{"device_id":3,"channels":2,"sample_rate":48000,"device_name":")" +
           std::string(300, 'd') + R"("}],"inputAudioDevices":[{"device_id":4,"stream_name":")" +
           std::string(257, 'i') + R"("}],"channelLabels":[{"entity_type":11,"session_id":1,"channel_index":0,"label":")" +
           std::string(256, 'l') + R"("},{"entity_type":11,"session_id":2,"channel_index":0,"label":")" +
           std::string(257, 'l') + R"("}],"toneChannels":[{"session_id":5,"sample_rate":48000,"stream_name":")" +
           std::string(257, 't') + R"("}],"partyLines":[{"party_line_id":1,"party_line_name":")" + std::string(256, 'p') +
           R"("},{"party_line_id":2,"party_line_name":")" + std::string(257, 'p') +
           R"("},{"party_line_id":3,"page":")" + std::string(257, 'g') +
           R"("},{"party_line_id":4,"categories":["Show",")" + std::string(257, 'c') + R"("]}]})",
       false, "unreadable-entries-",
       {R"(ConfigManager: skipping entry 1 of "outputAudioDevices": stream_name is 257 bytes long, over the limit of 256 bytes)",
        R"(ConfigManager: skipping entry 2 of "outputAudioDevices": device_name is 300 bytes long, over the limit of 256 bytes)",
        R"(ConfigManager: skipping entry 0 of "inputAudioDevices": stream_name is 257 bytes long, over the limit of 256 bytes)",
        R"(ConfigManager: skipping entry 1 of "channelLabels": label is 257 bytes long, over the limit of 256 bytes)",
        R"(ConfigManager: skipping entry 0 of "toneChannels": stream_name is 257 bytes long, over the limit of 256 bytes)",
        R"(ConfigManager: skipping entry 1 of "partyLines": party_line_name is 257 bytes long, over the limit of 256 bytes)",
        R"(ConfigManager: skipping entry 2 of "partyLines": page is 257 bytes long, over the limit of 256 bytes)",
        R"(ConfigManager: skipping entry 3 of "partyLines": categories[1] is 257 bytes long, over the limit of 256 bytes)",
        "ConfigManager: 8 stored entries could not be read and are left out; the whole document is kept as "}},
      // A panel's name or key label, a player's path, a routed stream's name
      // or labels, a forwarder's name and a line's list of categories over the
      // API's limits, and a line's transcript formats past a list's entries,
      // are refused as the API and a configuration applied refuse them.
      {"panel, player, routed stream, forwarder and line texts over the limits",
       R"({"panels":[{"panel_id":1,"panel_name":")" + std::string(256, 'p') +
           R"(","listen_channel_count":1,"listen_sample_rate":48000,"listen_packet_time":3,"listen_codec":2,)"
           R"("listen_port":5004},{"panel_id":2,"panel_name":")" +
           std::string(257, 'p') + R"("},{"panel_id":3,"key_configurations":[{"key_position":1,"label":"k"},)" +
           R"({"key_position":2,"label":")" + std::string(257, 'k') + R"("}]}],)" +
           R"("audioFiles":[{"session_id":4,"file_location":")" + std::string(4097, 'f') + R"("}],)" +
           R"("streamRoutingIncomingStreams":[{"stream_id":5,"channel_labels":[)" + [] {
             std::string labels;
             for (int i = 0; i < 257; ++i) labels += (i ? ",\"l\"" : "\"l\"");
             return labels;
           }() + R"(]}],"streamRoutingOutgoingStreams":[{"stream_id":6,"stream_name":")" + std::string(257, 'o') +
           R"("}],"packetForwarders":[{"session_id":7,"stream_name":")" + std::string(257, 'w') +
           R"("}],"partyLines":[{"party_line_id":8,"categories":[)" + [] {
             std::string categories;
             for (int i = 0; i < 65; ++i) categories += (i ? ",\"c\"" : "\"c\"");
             return categories;
           }() + R"(]},{"party_line_id":9,"party_line_name":"T","transcription":{"formats":[)" + [] {
             std::string formats;
             for (int i = 0; i < 65; ++i) formats += (i ? ",\"TRANSCRIPT_FILE_FORMAT_TEXT\"" : "\"TRANSCRIPT_FILE_FORMAT_TEXT\"");
             return formats;
           }() + R"(]}}]})",
       false, "unreadable-entries-",
       {R"(ConfigManager: skipping entry 1 of "panels": panel_name is 257 bytes long, over the limit of 256 bytes)",
        R"(ConfigManager: skipping entry 2 of "panels": key_configurations[1].label is 257 bytes long, over the limit of 256 bytes)",
        R"(ConfigManager: skipping entry 0 of "audioFiles": file_location is 4097 bytes long, over the limit of 4096 bytes)",
        R"(ConfigManager: skipping entry 0 of "streamRoutingIncomingStreams": channel_labels has 257 entries, over the limit of 256)",
        R"(ConfigManager: skipping entry 0 of "streamRoutingOutgoingStreams": stream_name is 257 bytes long, over the limit of 256 bytes)",
        R"(ConfigManager: skipping entry 0 of "packetForwarders": stream_name is 257 bytes long, over the limit of 256 bytes)",
        R"(ConfigManager: skipping entry 0 of "partyLines": categories has 65 entries, over the limit of 64)",
        R"(ConfigManager: skipping entry 1 of "partyLines": transcription.formats has 65 entries, over the limit of 64)",
        "ConfigManager: 8 stored entries could not be read and are left out; the whole document is kept as "}},
      // The texts of webcams, video streams, files and recordings over the
      // API's limits are refused as the API refuses them; one at its limit is read.
      {"video texts over the limits",
       R"({"webcams":[{"session_id":1,"name":")" + std::string(256, 'w') +
           R"(","device_name":"cam"},{"session_id":2,"name":")" + std::string(257, 'w') +
           R"(","device_name":"cam"}],"video_inbound_streams":[{"session_id":3,"stream_name":")" +
           std::string(257, 'i') + R"("}],"video_outbound_streams":[{"session_id":4,"stream_name":")" +
           std::string(257, 'o') + R"("}],"video_files":[{"session_id":5,"file_name":")" + std::string(257, 'f') +
           R"("}],"video_recordings":[{"session_id":6,"recording_name":")" + std::string(257, 'r') + R"("}]})",
       false, "unreadable-entries-",
       {R"(ConfigManager: a saved webcams entry could not be read: name is 257 bytes long, over the limit of 256 bytes)",
        R"(ConfigManager: a saved video_inbound_streams entry could not be read: stream_name is 257 bytes long, over the limit of 256 bytes)",
        R"(ConfigManager: a saved video_outbound_streams entry could not be read: stream_name is 257 bytes long, over the limit of 256 bytes)",
        R"(ConfigManager: a saved video_files entry could not be read: file_name is 257 bytes long, over the limit of 256 bytes)",
        R"(ConfigManager: a saved video_recordings entry could not be read: recording_name is 257 bytes long, over the limit of 256 bytes)",
        "ConfigManager: 5 stored entries could not be read and are left out; the whole document is kept as "}},
      // A panel is judged as it would be sent: its sample rates too (a stored
      // rate past 2^31 is a negative one in the API), by their sign.
      {"panel sample rates the API reads as negative",
       R"({"panels":[{"panel_id":1,"listen_channel_count":1,"listen_sample_rate":48000,"listen_packet_time":3,)"
       R"("listen_codec":2,"listen_port":5004},)"
       R"({"panel_id":4,"listen_channel_count":1,"listen_sample_rate":4294967289}]})",
       false, "unreadable-entries-",
       {R"(ConfigManager: skipping entry 1 of "panels": listen_sample_rate -7 is below 0)",
        "ConfigManager: 1 stored entries could not be read and are left out; the whole document is kept as "}},
      // And its talk and listen formats as SetPanelConfiguration judges them:
      // taken, every connection would answer SUCCESS with streams never started
      // (and one of no channels, refused too, would make the configuration
      // fetched back one that cannot be applied).
      {"panel formats the API refuses",
       R"({"panels":[{"panel_id":1,"talk_channel_count":2,"talk_sample_rate":48000,"talk_packet_time":3,)"
       R"("talk_codec":2,"talk_port":5004},)"
       R"({"panel_id":2,"talk_channel_count":300},)"
       R"({"panel_id":3,"talk_channel_count":1,"talk_sample_rate":48000,"talk_packet_time":7,"talk_port":5004},)"
       R"({"panel_id":4,"listen_channel_count":64,"listen_sample_rate":48000,"listen_packet_time":3,)"
       R"("listen_codec":2,"listen_port":5004},)"
       R"({"panel_id":5,"listen_channel_count":1,"listen_sample_rate":48000,"listen_packet_time":3,)"
       R"("listen_codec":2},)"
       R"({"panel_id":6,"talk_channel_count":2,"talk_packet_time":3,"talk_codec":2,"talk_port":5004},)"
       R"({"panel_id":7,"talk_channel_count":1,"talk_sample_rate":44100,"talk_packet_time":6,"talk_codec":256,)"
       R"("talk_port":5004},)"
       R"({"panel_id":8,"panel_name":"no channels"}]})",
       false, "unreadable-entries-",
       {R"(ConfigManager: skipping entry 1 of "panels": talk format: 300 channels is outside)",
        R"(ConfigManager: skipping entry 2 of "panels": talk format: packet time gives 0 frames per packet at 48000 Hz)",
        R"(ConfigManager: skipping entry 3 of "panels": listen format: packets of 6156 bytes are over the 1500 byte UDP limit)",
        R"(ConfigManager: skipping entry 4 of "panels": listen port 0 is outside 1-65535)",
        R"(ConfigManager: skipping entry 5 of "panels": talk format: sample rate 0 Hz is outside 8000-384000)",
        R"(ConfigManager: skipping entry 6 of "panels": talk stream: Opus needs a sample rate of 8000, 12000, 16000, 24000 or 48000 Hz, not 44100 Hz)",
        R"(ConfigManager: skipping entry 7 of "panels": it has neither talk_channel_count nor listen_channel_count)",
        "ConfigManager: 7 stored entries could not be read and are left out; the whole document is kept as "}},
      // A remote mic kill without a scope it can kill is refused as the API refuses it.
      {"remote mic kill without a scope",
       R"({"automationRules":[{"rule_id":4,"rule_name":"all","actions":[{"type":18,"remote_mic_kill":{"scope":1}}]},)"
       R"({"rule_id":5,"rule_name":"none","actions":[{"type":18,"remote_mic_kill":{"scope":0}}]}]})",
       false, "unreadable-entries-",
       {R"(ConfigManager: skipping entry 1 of "automationRules": actions[0].remote_mic_kill.scope is 0, which names no scope)",
        "; rule 5 is not restored",
        "ConfigManager: 1 stored entries could not be read and are left out; the whole document is kept as "}},
      // A rule of more actions than a rule holds is refused as the API refuses it.
      {"rule of 65 actions",
       R"({"automationRules":[{"rule_id":5,"rule_name":"many","actions":[{"type":13})" +
           [] {
             std::string more;
             for (int i = 1; i < 65; ++i) more += R"(,{"type":13})";
             return more;
           }() +
           R"(]}]})",
       false, "unreadable-entries-",
       {R"(ConfigManager: skipping entry 0 of "automationRules": actions has 65 entries, over the limit of 64 a rule holds; rule 5 is not restored)",
        "ConfigManager: 1 stored entries could not be read and are left out; the whole document is kept as "}},
      // A section that is not a list is not read, and is kept aside as any
      // unreadable entry is: the next save writes the section empty. So is
      // one of the sections kept in the API's own form (the configured
      // party-line members, the transcribers).
      {"sections that are not lists",
       R"({"httpAuthProfiles":{"a":{"profile_id":"login"}},"intermeshDevices":"devx",)"
       R"("channelLabels":{"label":"Desk"},"automationRules":{"rule_id":4},)"
       R"("partyLineMembers":{"party_line_id":1,"talk_channel":{"entity_type":"ENTITYTYPE_TONE_CHANNEL"}},)"
       R"("transcribers":"tx"})",
       false, "unreadable-entries-",
       {R"(ConfigManager: the section "httpAuthProfiles" is object, not a list; it is not read)",
        R"(ConfigManager: the section "intermeshDevices" is string, not a list; it is not read)",
        R"(ConfigManager: the section "channelLabels" is object, not a list; it is not read)",
        R"(ConfigManager: the section "automationRules" is object, not a list; it is not read)",
        R"(ConfigManager: the section "partyLineMembers" is object, not a list; it is not read)",
        R"(ConfigManager: the section "transcribers" is string, not a list; it is not read)",
        "ConfigManager: 6 stored entries could not be read and are left out; the whole document is kept as "}},
      // An id named twice (by hand, or by an older engine) runs its last
      // record, as a configuration call takes it, in every registry.
      {"an id named twice",
       R"({"toneChannels":[{"session_id":7,"sample_rate":48000,"frequency":440,"stream_name":"tone first"},)"
       R"({"session_id":7,"sample_rate":48000,"frequency":1000,"stream_name":"tone last"}],)"
       R"("partyLines":[{"party_line_id":5,"party_line_name":"line first"},)"
       R"({"party_line_id":5,"party_line_name":"line last"}],)"
       R"("automationRules":[{"rule_id":4,"rule_name":"rule first"},{"rule_id":4,"rule_name":"rule last"}]})",
       false, nullptr,
       {R"(ConfigManager: "toneChannels" names session_id 7 2 times; its last record is the one taken)",
        R"(ConfigManager: "partyLines" names party_line_id 5 2 times; its last record is the one taken)",
        R"(ConfigManager: "automationRules" names rule_id 4 2 times; its last record is the one taken)"},
       {"tone last", "line last", "rule last"},
       {"tone first", "line first", "rule first"}},
      // So does a route named twice, by its source and the channel it feeds.
      {"a route named twice",
       R"({"toneChannels":[{"session_id":7,"sample_rate":48000,"frequency":440,"shape":1}],)"
       R"("outboundAudioStreams":[{"session_id":21,"number_of_channels":2,"sample_rate":48000,"packet_time":3,)"
       R"("audio_format":4,"remote_addresses":[{"address":"127.0.0.1","port":)" + route_port + R"(}]}],)"
       R"("outputAudioDevices":[{"device_id":6,"channels":2,"sample_rate":48000}],)"
       R"("inboundChannelAssociations":[)"
       R"({"source_channel":{"entity_type":11,"session_id":7},"destination_channel":{"session_id":21},"gain":-6},)"
       R"({"source_channel":{"entity_type":11,"session_id":7},"destination_channel":{"session_id":21},"gain":-30}],)"
       R"("remoteChannelsToOutputDevices":[{"entity_type":11,"session_id":7,"device_id":6,"gain":-10},)"
       R"({"entity_type":11,"session_id":7,"device_id":6,"gain":-30}]})",
       false, nullptr,
       {R"(ConfigManager: "inboundChannelAssociations" names route )",
        R"(ConfigManager: "remoteChannelsToOutputDevices" names route )"},
       {R"("gain":-30.0,"source_channel")", R"("gain":-30,"output_device_channels_index")"},
       {R"("gain":-6.0,"source_channel")", R"("gain":-10,"output_device_channels_index")"}},
      // A tone route named again in the older tone section runs that later
      // record, as a configuration naming it in both of its lists does.
      {"a tone route named again in the older form",
       R"({"toneChannels":[{"session_id":7,"sample_rate":48000,"frequency":440,"shape":1}],)"
       R"("outboundAudioStreams":[{"session_id":21,"number_of_channels":2,"sample_rate":48000,"packet_time":3,)"
       R"("audio_format":4,"remote_addresses":[{"address":"127.0.0.1","port":)" + route_port + R"(}]}],)"
       R"("inboundChannelAssociations":[)"
       R"({"source_channel":{"entity_type":11,"session_id":7},"destination_channel":{"session_id":21},"gain":-6}],)"
       R"("toneChannelAssociations":[{"tone_session_id":7,"destination_channel":{"entity_type":8,"session_id":21},)"
       R"("gain":-30}]})",
       false, nullptr,
       {R"(ConfigManager: "inboundChannelAssociations" and "toneChannelAssociations" names route )"},
       {R"("gain":-30.0,"source_channel")", R"("toneChannelAssociations":[])"},
       {R"("gain":-6.0,"source_channel")"}},
      // A forwarder whose settings the API refuses is not started (it would
      // run without them while listed with them), nor is a forwarder or an
      // input device with a code no schema value names where it is not used
      // (it would be listed with it): the document keeps them for a later start.
      {"forwarders and an input device the API refuses",
       R"({"packetForwarders":[)" +
           forwarder(40, "127.0.0.1", R"(,"packet_loss_concealment":{"enabled":true,"codec":2,"number_of_channels":2})") +
           "," + forwarder(41, "239.1.2.3", R"(,"relay_destination_responses":true)") + "," +
           forwarder(42, "127.0.0.1", "") + "," +
           forwarder(43, "127.0.0.1", R"(,"packet_loss_concealment":{"enabled":false,"codec":99})") + "]," +
           R"("inputAudioDevices":[{"session_id":7,"number_of_channels":2,"sample_rate":48000,)"
           R"("direct_out":{"enabled":false,"codec":99}}]})",
       false, nullptr,
       {"skipping saved stream 40, packet loss concealment needs update_media_clock_on_send",
        "skipping saved stream 41, relay_destination_responses can't send the destinations' answers",
        "skipping saved stream 43, packet_loss_concealment.codec 99 is not a known Codec value",
        "InputDeviceAudioService::ApplyConfig: skipping saved stream 7, direct_out.codec 99 is not a known Codec value",
        "4 stored entries could not be restored (input device 7, packet forwarder 40, packet forwarder 41, packet "
        "forwarder 43)"},
       {R"("session_id":40)", R"("session_id":41)", R"("session_id":42)", R"("session_id":43)",
        R"("codec":99,"destinations")"}},
      // So is a panel with a key code no schema value names (it ran as
      // another key, was listed as none and saved back so).
      {"panel keys with codes the API refuses",
       R"({"panels":[{"panel_id":9,"listen_channel_count":1,"listen_sample_rate":48000,"listen_packet_time":3,)"
       R"("listen_codec":4,"listen_port":5004,"key_configurations":[{"key_position":1,"activation":9}]},)"
       R"({"panel_id":10,"listen_channel_count":1,"listen_sample_rate":48000,"listen_packet_time":3,)"
       R"("listen_codec":4,"listen_port":5006,"key_configurations":[{"key_position":1,"activation":1,)"
       R"("talk_channels":[{"entity_type":99,"session_id":3}]}]},)"
       R"({"panel_id":11,"listen_channel_count":1,"listen_sample_rate":48000,"listen_packet_time":3,)"
       R"("listen_codec":4,"listen_port":5008,"key_configurations":[{"key_position":1,"activation":2}]}]})",
       false, nullptr,
       {"PanelService::ApplyConfig: skipping saved panel 9, key_configurations[0].activation 9 is not a known "
        "Activation value",
        "PanelService::ApplyConfig: skipping saved panel 10, key_configurations[0].talk_channels[0].entity_type 99 "
        "is not a known EntityType value",
        "2 stored entries could not be restored (panel 9, panel 10)"},
       {R"("activation":9)", R"("entity_type":99)", R"("panel_id":11)"}},
      // Settings kept in the API's own form inside a record, or as the
      // speech-to-text section, that do not convert were read as none at all
      // and saved back so: the line is left out, the settings start at their
      // defaults, and the document is kept aside.
      {"transcription and speech settings that do not convert",
       R"({"partyLines":[{"party_line_id":3,"party_line_name":"minutes",)"
       R"("transcription":{"model_id":"mm","language":"fr","retention_days":"x"}},)"
       R"({"party_line_id":4,"party_line_name":"plain"}],)"
       R"("speechToTextSettings":{"max_running_transcribers":3,"max_threads":"many"}})",
       false, "unreadable-entries-",
       {R"(ConfigManager: skipping entry 0 of "partyLines": "transcription" could not be read: )",
        "ConfigManager: the saved speech-to-text settings could not be read: ",
        "ConfigManager: 2 stored entries could not be read and are left out; the whole document is kept as "}},
      // A configuration name the API refuses (an older engine took it) is
      // not listed and the document is kept aside; the entities are restored.
      {"a configuration name over the limit",
       R"({"name":")" + std::string(257, 'n') + R"(","partyLines":[{"party_line_id":3,"party_line_name":"kept"}]})",
       false, "unreadable-entries-",
       {"ConfigManager: the saved configuration name is 257 bytes long, over the limit of 256 bytes, which the API "
        "refuses; the configuration is read without a name",
        "ConfigManager: 1 stored entries could not be read and are left out; the whole document is kept as "},
       {R"("party_line_name":"kept")"},
       {std::string(257, 'n')}},
      // A condition holding several bodies (by hand, or by an older engine)
      // runs on the one its type is judged by: a key press keeps its key.
      {"a condition with two bodies",
       R"({"automationRules":[{"rule_id":4,"rule_name":"key","condition":[{"type":5,)"
       R"("panel_key":{"panel_id":3,"key_position":2},"sip_call":{"session_id":77}}]}]})",
       false, nullptr, {},
       {R"("panel_key":{"key_position":2,"panel_id":3})"}},
      // A type this build does not know (a newer engine's) and the bodies
      // beside the type's own outlive the save of the restored rules.
      {"a condition of a type not known here",
       R"({"automationRules":[{"rule_id":4,"rule_name":"new kind","condition":[{"type":99,)"
       R"("panel_key":{"panel_id":3,"key_position":2},"sip_call":{"session_id":77}}]}]})",
       false, nullptr, {},
       {R"("type":99)", R"("panel_key":{"key_position":2,"panel_id":3})", R"("sip_call":{"session_id":77})"}},
      // A video recording that does not load says so as the other video kinds
      // do, and stays stored for a later start.
      {"a video recording that does not load", R"({"video_recordings":[{"session_id":5}]})", false, nullptr,
       {"VideoRecordings: 5 did not load: a video recording needs a name",
        "Could not restore every saved video recording"},
       {R"("session_id":5)"}},
      // A stream of the scheduled events' band is refused as the API refuses
      // it: taken, it would hold the id an event gives its own stream, and
      // that event would fail to start. The id just below the band is read.
      {"streams in the scheduled events' band",
       R"({"inboundAudioStreams":[{"session_id":4026531839,"sample_rate":48000},)"
       R"({"session_id":4026531841,"sample_rate":48000}],"outboundAudioStreams":[{"session_id":4026531840}],)"
       R"("duplex_streams":[{"session_id":4294967295}]})",
       false, "unreadable-entries-",
       {R"(ConfigManager: skipping entry 1 of "inboundAudioStreams": session_id 4026531841 is in the band of scheduled events' own streams (0xf0000000 and up))",
        R"(ConfigManager: skipping entry 0 of "outboundAudioStreams": session_id 4026531840 is in the band of scheduled events' own streams (0xf0000000 and up))",
        R"(ConfigManager: a saved duplex stream could not be read: session_id 4294967295 is in the band of scheduled events' own streams (0xf0000000 and up))",
        "ConfigManager: 3 stored entries could not be read and are left out; the whole document is kept as "}},
      // An AVB destination whose MAC is no address is refused and stays
      // stored as it was, not as the all-zero MAC (the default destination).
      {"an AVB destination MAC that is no address",
       R"({"outboundAudioStreams":[{"session_id":60,"number_of_channels":2,"sample_rate":48000,"audio_format":4,)"
       R"("packet_time":1,"remote_addresses":[{"media_transport":1,"avb":{"stream_id":77,)"
       R"("destination_mac":"91:e0:zz:00:01:02"}}]}]})",
       false, nullptr,
       {"refusing outbound stream 60, destination AVB stream_id 77: AVB destination_mac '91:e0:zz:00:01:02' is not "
        "a MAC address",
        "1 stored entries could not be restored (outbound stream 60)"},
       {R"("destination_mac":"91:e0:zz:00:01:02")"},
       {R"("destination_mac":"00:00:00:00:00:00")"}},
      // A stored inbound stream the record cannot hold (no port here) is
      // named by the restore's condition, which sends the user to the log:
      // the log says why, as it does for the streams the manager refuses.
      {"an inbound stream with no port",
       R"({"inboundAudioStreams":[{"session_id":26,"number_of_channels":2,"sample_rate":48000,"audio_format":4,)"
       R"("packet_time":3,"source_address":{"address":"127.0.0.1","port":0,"transport_protocol":1}}]})",
       false, nullptr,
       {"refusing inbound stream 26, port 0 is outside 1-65535",
        "1 stored entries could not be restored (inbound stream 26)"},
       {R"("session_id":26)"}},
      // Stored streams past the channels the engine has for them: the log
      // names each one and why, not a bare "too many".
      {"streams past the engine's channels",
       R"({"inboundAudioStreams":[)"
       R"({"session_id":41,"number_of_channels":200,"sample_rate":8000,"audio_format":2,"packet_time":1,)"
       R"("source_address":{"address":"127.0.0.1","port":)" + std::to_string(orvex::testing::FreePort()) +
           R"(,"transport_protocol":1}},)"
       R"({"session_id":42,"number_of_channels":100,"sample_rate":8000,"audio_format":2,"packet_time":1,)"
       R"("source_address":{"address":"127.0.0.1","port":)" + std::to_string(orvex::testing::FreePort()) +
           R"(,"transport_protocol":1}}],)"
       R"("outboundAudioStreams":[{"session_id":43,"number_of_channels":200,"sample_rate":8000,"audio_format":2,)"
       R"("packet_time":1,"remote_addresses":null},{"session_id":44,"number_of_channels":100,"sample_rate":8000,)"
       R"("audio_format":2,"packet_time":1,"remote_addresses":null}]})",
       false, nullptr,
       {"refusing inbound stream 42, its 100 channels are more than the 56 inbound channels left unused",
        "refusing outbound stream 44, 300 channels in all, over the 256 that the outbound streams carry together",
        "2 stored entries could not be restored (inbound stream 42, outbound stream 44)"},
       {R"("session_id":42)", R"("session_id":44)"}},
      // true or false where a number belongs is refused as a text there is,
      // not read as 1 or 0: an id of true named line 1, whose own record
      // it then replaced.
      {"an id that is true",
       R"({"partyLines":[{"party_line_id":1,"party_line_name":"Production"},)"
       R"({"party_line_id":true,"party_line_name":"Engineering"}]})",
       false, "unreadable-entries-",
       {R"(ConfigManager: skipping entry 1 of "partyLines": "party_line_id" must be number, but is boolean)",
        "ConfigManager: 1 stored entries could not be read and are left out; the whole document is kept as "},
       {"Production"}},
      // Sections that no save of what runs writes anew: what the read left
      // out stayed in the file, and every start kept the document aside again.
      {"entries of sections the saves leave as read",
       R"({"intermeshDevices":[{"name":"core-b"},{"name":5}],)"
       R"("sipCallChannelAssociations":[{"session_id":"x"},{"session_id":4}],)"
       R"("speechToTextSettings":{"max_threads":"x","gpu_available":true},"partialReplacement":"yes"})",
       false, "unreadable-entries-",
       {R"(ConfigManager: skipping entry 1 of "intermeshDevices": "name" must be string, but is number)",
        "ConfigManager: the saved speech-to-text settings could not be read: ",
        "ConfigManager: the saved mark of a failed replacement is string",
        "ConfigManager: 4 stored entries could not be read and are left out; the whole document is kept as "},
       {R"("intermeshDevices":[{"name":"core-b"}])", R"("sipCallChannelAssociations":[{"session_id":4}])",
        R"("speechToTextSettings":{})"},
       {R"("name":5)", R"("session_id":"x")", R"("max_threads":"x")", R"("partialReplacement":"yes")"}},
      // Fields that report what this host has are never stored.
      {"speech-to-text settings with what the host reported",
       R"({"speechToTextSettings":{"max_threads":2,"gpu_available":true,"engines_available":["SPEECH_ENGINE_WHISPER"]}})",
       false, nullptr, {}, {R"("speechToTextSettings":{"max_threads":2})"}, {"gpu_available", "engines_available"}},
      {"leftover marker", kGoodStoredDocument, true, "restore-crashed-",
       {"(previous load may have crashed)",
        "ConfigManager: The configuration that was being restored is kept as "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvex::testing::TempFolder data;
    const int port = orvex::testing::FreePort();
    std::ofstream(data.file("audio_mixing_engine.ini"))
        << "[system_config]\nrpc_port = " << port << "\n" << orvex::testing::ListenerPorts(data.path());
    orvex::testing::WriteWholeFile(data.file("default.config.json"), c.document);
    if (c.marker) orvex::testing::WriteWholeFile(data.file("restore_config_started"), "");

    // Started as users start it: its data folder is its working folder.
    orvex::testing::ChildProcess engine(ORVEX_ENGINE_PATH, ORVEX_ENGINE_PATH,
                                        std::vector<std::string>{"--data-dir", data.path().string(), "--no-startup-delay"},
                                        {}, data.path().string());
    ASSERT_TRUE(engine.started());
    ASSERT_TRUE(engine.WaitForStderr("gRPC Server listening on", 20s)) << engine.err();
    if (!c.stored.empty()) ASSERT_TRUE(engine.WaitForStderr("(config apply completed)", 20s)) << engine.err();
    engine.Signal(SIGTERM);
    EXPECT_EQ(engine.Wait(10s), 0) << engine.err();

    EXPECT_FALSE(std::filesystem::exists(data.file("restore_config_started")));
    for (const auto& line : c.logged) EXPECT_NE(engine.err().find(line), std::string::npos) << line << "\n" << engine.err();
    const std::string stored = orvex::testing::ReadWholeFile(data.file("default.config.json"));
    for (const auto& text : c.stored) EXPECT_NE(stored.find(text), std::string::npos) << text << "\n" << stored;
    for (const auto& text : c.unstored) EXPECT_EQ(stored.find(text), std::string::npos) << text << "\n" << stored;
    const auto kept_as = [&data](const std::string& prefix) {
      std::vector<std::filesystem::path> kept;
      for (const auto& entry : std::filesystem::directory_iterator(data.path()))
        if (entry.path().filename().string().starts_with("default.config.json." + prefix)) kept.push_back(entry.path());
      return kept;
    };
    if (!c.kept_as) {
      for (const char* prefix : {"refused-", "unreadable-entries-", "restore-crashed-"})
        EXPECT_TRUE(kept_as(prefix).empty()) << prefix;
      continue;
    }
    const auto kept = kept_as(c.kept_as);
    ASSERT_EQ(kept.size(), 1u) << engine.err();
    EXPECT_EQ(orvex::testing::ReadWholeFile(kept[0].string()), c.document);
    EXPECT_EQ(orvex::testing::FileMode(kept[0].string()), 0600u);
    EXPECT_NE(engine.err().find(kept[0].string()), std::string::npos);
  }
}

}  // namespace
