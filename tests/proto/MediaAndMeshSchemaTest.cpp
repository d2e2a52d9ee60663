// Wire-format checks of the media, files, SIP, SDP, mesh, speech-to-text,
// video, scheduler, automation and link-test schemas: the services with their
// methods, streaming kinds and permissions, and samples of field numbers and
// types. Numbers here are what peers, stored configurations and the mesh log
// depend on, so a change to any of them must fail a test.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "mesh_state.pb.h"
#include "permissions.pb.h"
#include "support/ProtoBytes.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// The generated pool holds the descriptors of every schema whose generated code is linked into the
// program or loaded later as a shared library. For a name it does not know, a Find call returns
// null instead of failing, so the tests check each lookup before they use the result.
const DescriptorPool& Pool() { return *DescriptorPool::generated_pool(); }

// Names inside package audio_worker are written without the package.
std::string Qualified(const std::string& name) {
  // rfind with start position 0 can match only at the very beginning, so this is a starts-with
  // test that does not search the rest of the name. The dot belongs to the prefix: only names
  // inside those packages count as foreign, not a message whose own name merely begins with the
  // same letters.
  const bool foreign = name.rfind("orvex.", 0) == 0 || name.rfind("google.", 0) == 0;
  // "google.protobuf.Empty" comes back as it is, while "SdpService.StartSdpScan" becomes
  // "audio_worker.SdpService.StartSdpScan". The prefix goes before the whole text, so the same
  // helper serves messages, enums, services and Service.Method names.
  return foreign ? name : "audio_worker." + name;
}

// Undoes Qualified for names of the audio_worker package, so descriptors can be compared with the
// short names in the tables. Names of other packages keep their package, which is why the tables
// must write "google.protobuf.Empty" in full. For a nested type the outer name would stay:
// "audio_worker.A.B" gives "A.B".
std::string Short(const std::string& full_name) {
  const std::string prefix = "audio_worker.";
  return full_name.rfind(prefix, 0) == 0 ? full_name.substr(prefix.size()) : full_name;
}

// Gives the type alone, without a repeated or optional label; Declaration adds that. It goes by
// the declared type and not the C++ type, so types that share a C++ type but differ on the wire
// stay apart: fixed32 and uint32 are both 32-bit unsigned numbers in C++, yet one takes four fixed
// bytes and the other a varint.
std::string TypeText(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_MESSAGE:
    // A group also has a message_type, so it is named like a message; only its encoding on the
    // wire differs.
    case FieldDescriptor::TYPE_GROUP:
      return Short(field->message_type()->full_name());
    case FieldDescriptor::TYPE_ENUM:
      return Short(field->enum_type()->full_name());
    default:
      return field->type_name();
  }
}

// The field's declaration as it would be written in the schema, e.g.
// "repeated uint32", "optional int32", "map<int32, MeshCoreState>".
std::string Declaration(const FieldDescriptor* field) {
  // This must come before the repeated check. A map field is a repeated field of a synthetic entry
  // message, so it would otherwise read as "repeated" and the entry's name. In the entry, index 0
  // is the key and index 1 the value: ClientRouting.routes gives "map<int32, CoreRoute>".
  if (field->is_map()) {
    const Descriptor* entry = field->message_type();
    return "map<" + TypeText(entry->field(0)) + ", " + TypeText(entry->field(1)) + ">";
  }
  // Stays empty for a plain singular field, whose text is then just the type, as in "uint64" for
  // SystemEvent.sequence.
  std::string text;
  if (field->is_repeated()) text = "repeated ";
  // Plain assignment is enough because a field cannot be both repeated and optional. The keyword
  // is part of the compared text since it decides whether a field has presence: with "optional
  // bool" for IntermeshSettings.enabled, a reader can tell unset from false, which a plain proto3
  // bool cannot express.
  if (field->has_optional_keyword()) text = "optional ";
  return text + TypeText(field);
}

// ---------------------------------------------------------------------------
// Services

enum class Kind { kUnary, kServerStream, kClientStream, kBidi };

// These short names keep a table row on one line. With auto they keep the enum's own type, so a
// row can hold only Permission values and a stray integer does not compile.
constexpr auto VIEW = audio_worker::PERMISSION_VIEW;
constexpr auto OPERATE = audio_worker::PERMISSION_OPERATE;
constexpr auto CONFIGURE = audio_worker::PERMISSION_CONFIGURE;
constexpr auto ADMINISTER = audio_worker::PERMISSION_ADMINISTER;
constexpr auto PEER = audio_worker::PERMISSION_PEER;

// What one method must look like. The permissions are compared as a list, so order and repeats
// count: {ADMINISTER, PEER} does not match a method that declares PEER first.
struct MethodRow {
  const char* name;
  Kind kind;
  std::vector<audio_worker::Permission> permissions;
};

struct ServiceRow {
  // The name under which the schema is registered, which is its path relative to the import root
  // given to protoc. Moving a schema into a subdirectory of that root changes this name and fails
  // the comparison, even with the same content.
  const char* file;
  const char* service;
  // In the order of the schema file.
  std::vector<MethodRow> methods;
};

// One-word aliases for the rows below, so that the streaming kind can be read down the column.
constexpr Kind U = Kind::kUnary;
constexpr Kind SS = Kind::kServerStream;
constexpr Kind CS = Kind::kClientStream;
constexpr Kind BIDI = Kind::kBidi;

// The expected services. The services may stand in any order, because each is looked up by name,
// but the methods of one service must stand in schema order and be complete: a method added to a
// schema needs its row at the same position here.
const std::vector<ServiceRow>& Services() {
  // Built on the first call and kept for the rest of the run. The reference handed out therefore
  // stays valid, and nothing runs during static initialization.
  static const std::vector<ServiceRow> rows = {
      {"system_events.proto",
       "SystemEventService",
       {{"StreamSystemEvents", SS, {VIEW}},
        {"GetActiveConditions", U, {VIEW}},
        {"GetRecentEvents", U, {VIEW}}}},
      {"packet_forwarding.proto",
       "PacketForwardingService",
       {{"AddPacketForwardingStreams", U, {CONFIGURE}},
        {"RemovePacketForwardingStream", U, {CONFIGURE}},
        {"GetPacketForwardingStreams", U, {VIEW}}}},
      {"duplex_stream.proto",
       "DuplexStreamService",
       {{"AddDuplexStreams", U, {CONFIGURE}},
        {"RemoveDuplexStreams", U, {CONFIGURE}},
        {"GetDuplexStreams", U, {VIEW}}}},
      {"stream_routing.proto",
       "StreamRoutingService",
       {{"AddIncomingStreams", U, {CONFIGURE}},
        {"RemoveIncomingStreams", U, {CONFIGURE}},
        {"GetIncomingStreams", U, {VIEW}},
        {"AddOutgoingStreams", U, {CONFIGURE}},
        {"RemoveOutgoingStreams", U, {CONFIGURE}},
        {"GetOutgoingStreams", U, {VIEW}},
        {"ConfigureStreamRouting", U, {CONFIGURE}},
        {"GetStreamRouting", U, {VIEW}}}},
      {"audio_files.proto",
       "AudioFileService",
       {{"AddAudioFiles", U, {CONFIGURE}},
        {"RemoveAudioFiles", U, {CONFIGURE}},
        {"AdjustLevelOfAudioChannels", U, {OPERATE}},
        {"GetAudioFiles", U, {VIEW}},
        {"PlayAudioFile", U, {OPERATE}},
        {"PauseAudioFile", U, {OPERATE}},
        {"ResumeAudioFile", U, {OPERATE}},
        {"StopAudioFile", U, {OPERATE}},
        {"SeekAudioFile", U, {OPERATE}},
        {"GetAudioFilePosition", U, {VIEW}},
        {"SetAudioFileRepeat", U, {OPERATE}},
        {"UploadAudioFile", CS, {CONFIGURE}},
        {"GetAudioLibrary", U, {VIEW}},
        {"DeleteAudioLibraryFile", U, {CONFIGURE}}}},
      {"audio_recording.proto",
       "AudioRecordingService",
       {{"AddAudioRecording", U, {CONFIGURE}},
        {"RemoveAudioRecording", U, {CONFIGURE}},
        {"StartAudioRecording", U, {OPERATE}},
        {"StopAudioRecording", U, {OPERATE}},
        {"PauseAudioRecording", U, {OPERATE}},
        {"ResumeAudioRecording", U, {OPERATE}},
        {"AddInboundChannelsToAudioRecording", U, {CONFIGURE}},
        {"RemoveInboundChannelsFromAudioRecording", U, {CONFIGURE}},
        {"GetActiveAudioRecordings", U, {VIEW}},
        {"GetAudioRecordingStatus", U, {VIEW}},
        {"StopAllAudioRecordings", U, {OPERATE}},
        {"GetAudioRecordingChannelAssociations", U, {VIEW}},
        {"StreamAudioRecordingStatus", SS, {VIEW}}}},
      {"sip_user_agent.proto",
       "SipUserAgentService",
       {{"AddSipAccounts", U, {CONFIGURE}},
        {"RemoveSipAccount", U, {CONFIGURE}},
        {"GetSipAccounts", U, {VIEW}},
        {"MakeCall", U, {OPERATE}},
        {"EndCall", U, {OPERATE}},
        {"SendDTMF", U, {OPERATE}},
        {"AddChannelsToSipCall", U, {OPERATE}},
        {"RemoveChannelsFromSipCall", U, {OPERATE}},
        {"AdjustLevelOfChannelsToSipCall", U, {OPERATE}},
        {"ListenForIncomingCalls", SS, {VIEW}},
        {"AnswerCall", U, {OPERATE}},
        {"ListenForSipStatus", SS, {VIEW}},
        {"ListenForDtmf", SS, {VIEW}}}},
      {"sdp.proto",
       "SdpService",
       {{"StartSdpScan", U, {OPERATE}},
        {"StopSdpScan", U, {OPERATE}},
        {"GetSdpRecords", U, {VIEW}},
        {"GetMySdpRecords", U, {VIEW}},
        {"StreamSdpRecords", SS, {VIEW}}}},
      {"intermesh_configuration.proto",
       "IntermeshConfigurationService",
       {{"AddIntermeshDevice", U, {ADMINISTER, PEER}},
        {"RemoveIntermeshDevice", U, {ADMINISTER, PEER}},
        {"GetIntermeshDevices", U, {VIEW}},
        {"StreamIntermeshStatus", SS, {VIEW}},
        {"GetLeader", U, {VIEW, PEER}},
        {"GetRaftIdentity", U, {VIEW, PEER}},
        {"ResetIntermeshMembership", U, {ADMINISTER}},
        {"SetIntermeshEnabled", U, {ADMINISTER}},
        {"GetIntermeshSettings", U, {VIEW}},
        {"SetIntermeshSettings", U, {ADMINISTER}},
        {"GetIntermeshNodeStatus", U, {VIEW}},
        {"StreamIntermeshNodeStatus", SS, {VIEW}},
        {"GetMeshState", U, {VIEW}},
        {"SetFailoverGroup", U, {ADMINISTER}},
        {"RemoveFailoverGroup", U, {ADMINISTER}},
        {"GetFailoverStatus", U, {VIEW}},
        {"SwitchActive", U, {ADMINISTER}},
        {"FetchMeshFile", SS, {PEER}},
        {"FetchSecurityBundle", U, {PEER}},
        {"ListMeshRecordings", U, {PEER}},
        {"ListMeshTranscripts", U, {PEER}},
        {"FetchMeshTranscripts", U, {PEER}},
        {"WatchFailoverStatus", SS, {VIEW}},
        {"SetClientRouting", U, {ADMINISTER}}}},
      {"speech_to_text.proto",
       "SpeechToTextService",
       {{"AddTranscribers", U, {CONFIGURE}},
        {"UpdateTranscribers", U, {CONFIGURE}},
        {"RemoveTranscribers", U, {CONFIGURE}},
        {"GetTranscribers", U, {VIEW}},
        {"StartTranscribers", U, {OPERATE}},
        {"StopTranscribers", U, {OPERATE}},
        {"StreamTranscriberStatus", SS, {VIEW}},
        {"StreamTranscripts", SS, {CONFIGURE}},
        {"GetModelCatalog", U, {VIEW}},
        {"GetSpeechModels", U, {VIEW}},
        {"DownloadSpeechModel", SS, {CONFIGURE}},
        {"UploadSpeechModel", CS, {CONFIGURE}},
        {"CancelSpeechModelTransfer", U, {CONFIGURE}},
        {"DeleteSpeechModel", U, {CONFIGURE}},
        {"FetchSpeechModelFile", SS, {PEER}},
        {"DescribeSpeechModel", U, {PEER}},
        {"GetSpeechToTextSettings", U, {VIEW}},
        {"SetSpeechToTextSettings", U, {ADMINISTER}}}},
      {"video_stream.proto",
       "VideoStreamService",
       {{"AddVideoInboundStreams", U, {CONFIGURE}},
        {"RemoveVideoInboundStreams", U, {CONFIGURE}},
        {"AddVideoOutboundStreams", U, {CONFIGURE}},
        {"RemoveVideoOutboundStreams", U, {CONFIGURE}},
        {"GetVideoStreams", U, {VIEW}},
        {"GetVideoCodecCapabilities", U, {VIEW}}}},
      {"video_file.proto",
       "VideoFileService",
       {{"UploadVideoFile", CS, {CONFIGURE}},
        {"GetVideoLibrary", U, {VIEW}},
        {"DeleteVideoLibraryFile", U, {CONFIGURE}},
        {"AddVideoFiles", U, {CONFIGURE}},
        {"RemoveVideoFiles", U, {CONFIGURE}},
        {"GetVideoFiles", U, {VIEW}},
        {"PlayVideoFiles", U, {OPERATE}},
        {"PauseVideoFiles", U, {OPERATE}},
        {"StopVideoFiles", U, {OPERATE}},
        {"SeekVideoFiles", U, {OPERATE}},
        {"SetVideoFileRepeat", U, {OPERATE}}}},
      {"video_recording.proto",
       "VideoRecordingService",
       {{"AddVideoRecordings", U, {CONFIGURE}},
        {"RemoveVideoRecordings", U, {CONFIGURE}},
        {"GetVideoRecordings", U, {VIEW}},
        {"StartVideoRecordings", U, {OPERATE}},
        {"StopVideoRecordings", U, {OPERATE}},
        {"GetRecordedVideoFiles", U, {VIEW}},
        {"DownloadRecordedVideoFile", SS, {OPERATE}},
        {"DeleteRecordedVideoFile", U, {CONFIGURE}}}},
      {"video_device.proto",
       "VideoDeviceService",
       {{"GetVideoDevices", U, {VIEW}},
        {"AddWebcams", U, {CONFIGURE}},
        {"RemoveWebcams", U, {CONFIGURE}},
        {"GetWebcams", U, {VIEW}}}},
      {"scheduler.proto",
       "SchedulerService",
       {{"PrepareEvent", U, {CONFIGURE}},
        {"ExtendEvent", U, {CONFIGURE}},
        {"CancelEvent", U, {CONFIGURE}},
        {"QueryEvents", U, {VIEW}},
        {"SetEventResources", U, {CONFIGURE}}}},
      {"automation.proto",
       "AutomationService",
       {{"AddAutomationRules", U, {CONFIGURE}},
        {"RemoveAutomationRules", U, {CONFIGURE}},
        {"UpdateAutomationRules", U, {CONFIGURE}},
        {"GetAutomationRules", U, {VIEW}},
        {"GetAutomationRule", U, {VIEW}},
        {"SetAutomationRuleEnabled", U, {CONFIGURE}},
        {"StreamAutomationEvents", SS, {VIEW}},
        {"TriggerAutomationRule", U, {OPERATE}},
        {"DescribeGrpcServer", U, {CONFIGURE}}}},
      {"link_test.proto",
       "LinkTestService",
       {{"RunLinkTest", BIDI, {CONFIGURE}},
        {"BuildLinkTestReport", U, {CONFIGURE}},
        {"GetLinkTestReports", U, {VIEW}}}},
  };
  return rows;
}

// Both flags are tested together first, since a bidirectional method would also pass either single
// check. RunLinkTest has both flags set and gives kBidi; UploadAudioFile has only the client flag
// and gives kClientStream; a method with neither is unary.
Kind KindOf(const MethodDescriptor* method) {
  if (method->client_streaming() && method->server_streaming()) return Kind::kBidi;
  if (method->client_streaming()) return Kind::kClientStream;
  if (method->server_streaming()) return Kind::kServerStream;
  return Kind::kUnary;
}

// Reads the repeated custom option required_permission in the order the schema declares it. A
// method without the option gives an empty list. Since each row in Services() names at least one
// permission, a method that lost its declaration fails the test.
std::vector<int> PermissionsOf(const MethodDescriptor* method) {
  const auto& options = method->options();
  std::vector<int> permissions;
  const int count = options.ExtensionSize(audio_worker::required_permission);
  for (int i = 0; i < count; ++i) {
    // The values are kept as plain integers, so they can be compared with the row's list once that
    // is converted too, and a failure prints the numbers.
    permissions.push_back(options.GetExtension(audio_worker::required_permission, i));
  }
  return permissions;
}

// An ASSERT that fails inside the loop leaves the whole test, so the services after it are not
// checked in that run. The EXPECT checks carry on, so several mismatches in one service show up
// together. The traces add the service and method to each message.
TEST(MediaAndMeshSchemaTest, ServicesHaveTheirMethodsInOrderWithStreamingKindsAndPermissions) {
  for (const ServiceRow& row : Services()) {
    SCOPED_TRACE(row.service);
    const ServiceDescriptor* service = Pool().FindServiceByName(Qualified(row.service));
    ASSERT_NE(service, nullptr) << "service missing";
    EXPECT_EQ(service->file()->name(), row.file);
    // The count must match before the loop, because the loop runs to the descriptor's count and
    // uses the same index in row.methods. With one method more in the schema than in the row, it
    // would read past the end of the vector.
    ASSERT_EQ(service->method_count(), static_cast<int>(row.methods.size()));
    // Methods are paired by position, not by name. gRPC calls a method by its name, so swapping
    // two methods would not disturb callers, but here it shows up as two wrong names, often with
    // wrong kinds and permissions as well.
    for (int i = 0; i < service->method_count(); ++i) {
      const MethodDescriptor* method = service->method(i);
      const MethodRow& expected = row.methods[i];
      SCOPED_TRACE(expected.name);
      EXPECT_EQ(method->name(), expected.name) << "method " << i;
      EXPECT_EQ(KindOf(method), expected.kind);
      // The row's enum values are converted to int to have the same vector type as PermissionsOf
      // returns. Vector equality then demands the same length, values and order, so an extra
      // permission fails just as a missing one does.
      const std::vector<int> wanted(expected.permissions.begin(), expected.permissions.end());
      EXPECT_EQ(PermissionsOf(method), wanted);
    }
  }
}

// Methods whose request or response is not the one their name suggests, or is
// shared with other methods.
struct MethodTypes {
  const char* method;  // Service.Method
  // Input and output are written the way Short returns them: without the package for audio_worker
  // messages, in full for any other package.
  const char* input;
  const char* output;
};

// Covers a chosen sample, unlike the service test above: a method without a row here may change
// its messages without failing this test.
TEST(MediaAndMeshSchemaTest, MethodsTakeAndAnswerTheirMessages) {
  // In several rows the method and message names differ in ways easily "corrected" by mistake:
  // RemovePacketForwardingStream takes the plural RemovePacketForwardingStreamsRequest,
  // WatchFailoverStatus reuses the messages named after GetFailoverStatus, and DescribeSpeechModel
  // answers with a bare SpeechModel.
  const std::vector<MethodTypes> rows = {
      {"PacketForwardingService.RemovePacketForwardingStream", "RemovePacketForwardingStreamsRequest",
       "RemovePacketForwardingStreamsResponse"},
      {"PacketForwardingService.GetPacketForwardingStreams", "google.protobuf.Empty",
       "GetPacketForwardingStreamsResponse"},
      {"AudioFileService.UploadAudioFile", "UploadAudioFileRequest", "UploadAudioFileResponse"},
      {"AudioRecordingService.StreamAudioRecordingStatus", "GetAudioRecordingStatusRequest",
       "StreamAudioRecordingStatusResponse"},
      {"SipUserAgentService.RemoveSipAccount", "RemoveSipAccountsRequest", "RemoveSipAccountsResponse"},
      {"SdpService.StartSdpScan", "google.protobuf.Empty", "google.protobuf.Empty"},
      {"IntermeshConfigurationService.GetIntermeshNodeStatus", "GetIntermeshNodeStatusRequest",
       "IntermeshNodeStatus"},
      {"IntermeshConfigurationService.WatchFailoverStatus", "GetFailoverStatusRequest",
       "GetFailoverStatusResponse"},
      {"IntermeshConfigurationService.FetchSecurityBundle", "FetchSecurityBundleRequest", "SecurityBundle"},
      {"IntermeshConfigurationService.SetClientRouting", "SetClientRoutingRequest", "IntermeshActionResponse"},
      {"SpeechToTextService.DescribeSpeechModel", "DescribeSpeechModelRequest", "SpeechModel"},
      {"SpeechToTextService.SetSpeechToTextSettings", "SpeechToTextSettings", "SetSpeechToTextSettingsResponse"},
      {"SpeechToTextService.StreamTranscripts", "StreamTranscriptsRequest", "TranscriptEvent"},
      {"VideoStreamService.RemoveVideoOutboundStreams", "RemoveVideoStreamsRequest", "VideoStreamActionResponse"},
      {"VideoFileService.SeekVideoFiles", "SeekVideoFilesRequest", "VideoFileActionResponse"},
      {"VideoRecordingService.DownloadRecordedVideoFile", "RecordedVideoFileRequest", "RecordedVideoFileChunk"},
      {"VideoDeviceService.RemoveWebcams", "WebcamIdsRequest", "WebcamActionResponse"},
      {"SchedulerService.QueryEvents", "QueryEventsRequest", "QueryEventsResponse"},
      {"AutomationService.StreamAutomationEvents", "google.protobuf.Empty", "StreamAutomationEventsResponse"},
      {"LinkTestService.RunLinkTest", "LinkTestCommand", "LinkTestUpdate"},
  };
  for (const MethodTypes& row : rows) {
    SCOPED_TRACE(row.method);
    // The pool wants the full name with package, service and method, here for example
    // "audio_worker.LinkTestService.RunLinkTest". A wrong service name and a wrong method name
    // both give null, and the trace shows which row it was.
    const MethodDescriptor* method = Pool().FindMethodByName(Qualified(row.method));
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(Short(method->input_type()->full_name()), row.input);
    EXPECT_EQ(Short(method->output_type()->full_name()), row.output);
  }
}

// ---------------------------------------------------------------------------
// Fields

struct FieldRow {
  // Written without the package for audio_worker messages and in full for others, as Qualified
  // expects.
  const char* message;
  const char* field;
  // The number is what identifies the field in encoded bytes. A reader that expects another number
  // treats the data as an unknown field, or as whatever field has that number in its own schema,
  // and in neither case has to report an error.
  int number;
  // Must match the text from Declaration character for character, including the label and the
  // single space after the comma in a map. It also catches changes that leave the wire type alone,
  // such as string to bytes or int32 to int64.
  const char* declaration;
};

// A sample of every file's messages with the numbers and types that peers and
// stored records rely on; names of other packages are written in full.
const std::vector<FieldRow>& Fields() {
  // The rows are independent of each other, so their order does not matter and the comments only
  // group them by schema file. A field that is not listed can change unnoticed by this test; a new
  // field that peers or stored records depend on needs a row of its own.
  static const std::vector<FieldRow> rows = {
      // system_events.proto
      {"SystemEvent", "sequence", 1, "uint64"},
      {"SystemEvent", "boot_id", 2, "string"},
      {"SystemEvent", "kind", 3, "SystemEventKind"},
      {"SystemEvent", "condition_id", 6, "string"},
      {"SystemEvent", "raised_at_unix_ms", 10, "int64"},
      {"SystemEvent", "entity_type", 11, "EntityType"},
      {"SystemEvent", "session_id", 12, "uint64"},
      {"StreamSystemEventsRequest", "replay_after_sequence", 2, "uint64"},
      {"GetActiveConditionsResponse", "conditions", 1, "repeated SystemEvent"},
      {"GetRecentEventsRequest", "limit", 2, "uint32"},
      // packet_forwarding.proto
      {"PacketForwardingStream", "source_address", 2, "RemoteAddress"},
      {"PacketForwardingStream", "destination_addresses", 3, "repeated RemoteAddress"},
      {"PacketForwardingStream", "id_bytes", 5, "repeated uint32"},
      {"PacketForwardingStream", "packet_time", 9, "PacketTime"},
      {"PacketForwardingStream", "provisioned_at", 13, "int64"},
      {"PacketForwardingStream", "buffer_milliseconds", 14, "optional int32"},
      {"PacketForwardingStream", "packet_loss_concealment", 16, "PacketLossConcealment"},
      {"PacketForwardingStream", "kind", 17, "PacketForwardingKind"},
      {"PacketForwardingStream", "send_video_format", 22, "VideoFormat"},
      {"PacketForwardingStream", "video_status", 23, "VideoStreamLiveStatus"},
      {"AddPacketForwardingStreamsResponse", "status", 2, "repeated AudioActionStatus"},
      // duplex_stream.proto
      {"DuplexStream", "number_of_channels", 3, "uint32"},
      {"DuplexStream", "receive", 4, "InboundAudioStream"},
      {"DuplexStream", "send", 5, "OutboundAudioStream"},
      {"DuplexStream", "provisioned_at", 6, "int64"},
      {"RemoveDuplexStreamsRequest", "session_ids", 2, "repeated uint32"},
      // stream_routing.proto
      {"IncomingStream", "codec", 5, "Codec"},
      {"IncomingStream", "packet_time_custom_microseconds", 9, "uint32"},
      {"OutgoingStream", "session_version", 7, "uint32"},
      {"OutgoingStream", "packet_time_custom_microseconds", 10, "uint32"},
      {"StreamChannelMapping", "gain", 5, "float"},
      {"GetStreamRoutingRequest", "outgoing_stream_id", 2, "uint32"},
      {"GetStreamRoutingResponse", "mappings", 2, "repeated StreamChannelMapping"},
      {"GetIncomingStreamsResponse", "streams", 1, "repeated IncomingStream"},
      // audio_files.proto
      {"AudioFile", "start_time", 7, "uint64"},
      {"AudioFile", "intramesh_global", 9, "bool"},
      {"PlayAudioFileRequest", "session_id", 2, "repeated uint32"},
      {"SeekPosition", "percentage", 4, "float"},
      {"AudioFilePosition", "current_gain_db", 9, "float"},
      {"AudioFilePosition", "repeat", 10, "bool"},
      {"UploadAudioFileRequest", "data", 1, "bytes"},
      {"UploadAudioFileRequest", "total_size", 4, "int64"},
      {"AudioLibraryFile", "in_use", 10, "bool"},
      {"UploadAudioFileResponse", "file", 4, "AudioLibraryFile"},
      {"GetAudioLibraryResponse", "max_upload_bytes", 4, "int64"},
      // audio_recording.proto
      {"AudioRecording", "recording_id", 1, "int64"},
      {"AudioRecording", "format", 5, "AudioRecordingFormat"},
      {"AudioRecording", "packet_loss_concealment", 13, "PacketLossConcealment"},
      {"AudioRecording", "concealment_status", 14, "ConcealmentStatus"},
      {"AudioRecording", "write_time_reference", 15, "bool"},
      {"AddAudioRecordingRequest", "recording", 2, "repeated AudioRecording"},
      {"StartAudioRecordingRequest", "recording_id", 2, "repeated int64"},
      {"AddInboundChannelsToAudioRecordingRequest", "channel_associations", 3,
       "repeated AudioRecordingChannelAssociation"},
      {"AudioRecordingChannelAssociation", "source_channel", 1, "AudioChannel"},
      {"AudioRecordingStatus", "error_message", 8, "string"},
      {"StreamAudioRecordingStatusResponse", "change_type", 1, "TypeOfChange"},
      // sip_user_agent.proto
      {"SipAccount", "transport_protocol", 7, "TransportProtocol"},
      {"SipAccount", "allow_list", 10, "repeated string"},
      {"SipAccount", "intramesh_global", 13, "bool"},
      {"DtmfEvent", "received_unix_ms", 5, "int64"},
      {"SipCallChannelAssociation", "tx_channel_index", 2, "uint32"},
      {"ActiveCallInfo", "receive_statistics", 8, "ReceiveStatistics"},
      {"SipAccountStatus", "registration_status", 2, "SipRegistrationStatus"},
      {"SipAccountStatus", "active_call", 4, "ActiveCallInfo"},
      {"SipStatusUpdate", "account_statuses", 2, "repeated SipAccountStatus"},
      // sdp.proto
      {"GetSdpRecordsResponse", "sdp_records", 1, "repeated bytes"},
      {"GetMySdpRecordsResponse", "sdp_records", 1, "repeated bytes"},
      {"SdpRecordMessage", "sdp_record", 1, "bytes"},
      // mesh_state.proto
      {"MeshExport", "multicast_port", 5, "uint32"},
      {"MeshExport", "party_line_transcription", 8, "PartyLineTranscription"},
      {"MeshExport", "part", 10, "uint32"},
      {"MeshImport", "receive_port", 5, "uint32"},
      {"MeshImport", "part", 6, "uint32"},
      {"MeshCoreState", "failover_epoch", 3, "uint64"},
      {"MeshCoreState", "exports", 10, "repeated MeshExport"},
      {"MeshCoreState", "configuration", 12, "bytes"},
      {"MeshCoreState", "key_states", 18, "CoreKeyStates"},
      {"MeshCoreState", "audio_encryption", 19, "MeshAudioEncryption"},
      {"CoreRuntime", "party_line_members", 5, "repeated RuntimePartyLineMember"},
      {"RuntimePartyLineMember", "party_line_id", 2, "uint32"},
      {"RecordingRun", "session_id", 1, "int64"},
      {"PlayerRun", "repeat", 7, "bool"},
      {"StoredPanelKey", "volume", 5, "double"},
      {"StoredHardwareKey", "db_level", 6, "int32"},
      {"StoredMemberGains", "gains", 2, "repeated StoredMemberGain"},
      {"FailoverGroup", "hold_ms", 4, "uint32"},
      {"FailoverGroup", "witness_instance_id", 6, "int32"},
      {"StandbyReadiness", "epoch", 5, "uint64"},
      {"MeshWebUsers", "users", 2, "repeated WebUser"},
      {"ClientRouting", "routes", 3, "map<int32, CoreRoute>"},
      {"PanelCredential", "changed_at_ms", 4, "int64"},
      {"PanelSession", "core_id", 8, "int32"},
      {"MeshState", "cores", 2, "map<int32, MeshCoreState>"},
      {"MeshState", "standby_readiness", 5, "map<int32, StandbyReadiness>"},
      {"MeshState", "panel_session_tombstones", 9, "map<string, uint64>"},
      {"MeshState", "member_core_uris", 11, "map<int32, string>"},
      {"MeshState", "panel_user_core_revocations", 12, "map<string, uint64>"},
      {"SetCoreExports", "instance_id", 4, "int32"},
      {"SetCoreImports", "instance_id", 4, "int32"},
      {"SetCoreConfiguration", "instance_id", 3, "int32"},
      {"SetCoreConfiguration", "configuration", 4, "bytes"},
      {"SetCoreSecurity", "refusal", 6, "string"},
      {"SetCoreAudioEncryption", "audio_encryption", 4, "MeshAudioEncryption"},
      {"FailoverActivate", "epoch", 3, "uint64"},
      {"FailoverActivate", "planned", 4, "bool"},
      {"SetPanelSessions", "upserts", 2, "map<string, PanelSession>"},
      {"SetPanelSessions", "core_id", 5, "int32"},
      {"SetPanelCredentials", "credentials", 1, "map<string, PanelCredential>"},
      {"WebUserUpdate", "auth_source", 6, "WebUserAuthSource"},
      {"WebUserUpdate", "video_profile", 9, "PanelVideoProfile"},
      {"WebUserSetPassword", "expected_password_hash", 5, "string"},
      {"MeshEntry", "set_core_exports", 1, "SetCoreExports"},
      {"MeshEntry", "web_roles_set", 14, "WebRolesSet"},
      {"MeshEntry", "magic", 15, "fixed32"},
      {"MeshEntry", "web_roles_remove", 16, "WebRolesRemove"},
      {"MeshEntry", "set_panel_sessions", 19, "SetPanelSessions"},
      {"MeshEntry", "set_core_security", 20, "SetCoreSecurity"},
      {"MeshEntry", "set_core_audio_encryption", 24, "SetCoreAudioEncryption"},
      // intermesh_configuration.proto
      {"IntermeshAudioConfiguration", "delivery_method", 5, "IntermeshDeliveryMethod"},
      {"IntermeshDevice", "raft_server_id", 5, "int32"},
      {"StreamIntermeshStatusResponse", "term", 7, "uint64"},
      {"GetRaftIdentityResponse", "reachable_member_ids", 8, "repeated int32"},
      {"GetMeshStateResponse", "state", 2, "MeshState"},
      {"IntermeshSettings", "enabled", 1, "optional bool"},
      {"IntermeshSettings", "raft_server_id", 3, "optional int32"},
      {"IntermeshSettings", "audio_encryption", 5, "optional MeshAudioEncryption"},
      {"IntermeshNodeStatus", "raft_port", 7, "int64"},
      {"IntermeshNodeStatus", "pending_devices", 18, "uint32"},
      {"IntermeshActionResponse", "node_status", 5, "IntermeshNodeStatus"},
      {"FailoverGroupStatus", "standby", 5, "StandbyReadiness"},
      {"GetFailoverStatusResponse", "virtual_ip_here", 6, "string"},
      {"FetchMeshFileRequest", "offset", 6, "uint64"},
      {"FetchMeshFileRequest", "transcript_path", 8, "string"},
      {"FetchMeshFileResponse", "size", 2, "uint64"},
      {"MeshRecordingFile", "in_progress", 4, "bool"},
      {"ReplicatedTranscript", "party_line", 3, "PartyLineTranscriptEvent"},
      {"ReplicatedTranscript", "transcriber", 4, "TranscriptEvent"},
      {"FetchMeshTranscriptsRequest", "wait_ms", 4, "uint32"},
      {"FetchMeshTranscriptsResponse", "more", 5, "bool"},
      {"SecurityBundle", "directory", 9, "DirectoryConfig"},
      {"SecurityBundle", "stream_partner_pems", 11, "repeated string"},
      {"ReplicatedApiKey", "secret_sha256", 7, "string"},
      {"ReplicatedRevokedCertificate", "revoked_unix_ms", 3, "int64"},
      // speech_to_text.proto
      {"SpeechModelCatalogEntry", "relative_speed", 10, "float"},
      {"SpeechModelCatalogEntry", "files", 13, "repeated SpeechModelFile"},
      {"SpeechModel", "used_by", 13, "repeated uint32"},
      {"DownloadSpeechModelRequest", "mesh", 3, "MeshModelSource"},
      {"DeleteSpeechModelResponse", "errors", 2, "repeated string"},
      {"FetchSpeechModelFileRequest", "offset", 3, "int64"},
      {"TranscriptOutputSettings", "formats", 2, "repeated TranscriptFileFormat"},
      {"Transcriber", "source_channel", 3, "AudioChannel"},
      {"Transcriber", "advanced", 11, "TranscriberAdvanced"},
      {"TranscriberStatus", "current_file_start", 12, "TranscriptTimeReference"},
      {"TranscriptSegment", "words", 13, "repeated TranscriptWord"},
      {"TranscriptSegment", "clock_locked", 16, "bool"},
      {"TranscriptTimeReference", "rtp_timestamp", 7, "uint32"},
      {"KeywordHit", "segment_id", 9, "uint64"},
      {"SpeechToTextSettings", "engines_available", 6, "repeated SpeechEngine"},
      // video_stream.proto
      {"VideoFormat", "sampling", 5, "VideoSampling"},
      {"VideoFormat", "interlaced", 11, "bool"},
      {"VideoSource", "kind", 1, "VideoSourceKind"},
      {"VideoStreamLiveStatus", "received_format", 10, "VideoFormat"},
      {"VideoInboundStream", "live_status", 8, "VideoStreamLiveStatus"},
      {"VideoOutboundStream", "source", 7, "VideoSource"},
      {"VideoOutboundStream", "live_status", 9, "VideoStreamLiveStatus"},
      {"VideoStreamActionResponse", "errors", 2, "repeated string"},
      {"VideoCodecCapability", "unavailable_reason", 5, "string"},
      // video_file.proto
      {"VideoLibraryFile", "frames", 9, "uint64"},
      {"VideoLibraryFile", "has_audio", 14, "bool"},
      {"VideoFileLiveStatus", "outbound", 7, "VideoStreamLiveStatus"},
      {"VideoFile", "send_codec", 6, "VideoCodec"},
      {"VideoFile", "destination_addresses", 9, "repeated RemoteAddress"},
      {"VideoFile", "live_status", 11, "VideoFileLiveStatus"},
      {"VideoFileSeek", "position_ms", 2, "int64"},
      // video_recording.proto
      {"VideoRecording", "container", 4, "VideoRecordingContainer"},
      {"VideoRecording", "split_megabytes", 9, "uint32"},
      {"VideoRecording", "live_status", 11, "VideoRecordingLiveStatus"},
      {"VideoRecordingLiveStatus", "recorded_codec", 12, "VideoCodec"},
      {"RecordedVideoFile", "session_id", 9, "uint32"},
      {"RecordedVideoFileChunk", "total_size", 2, "int64"},
      // video_device.proto
      {"VideoDevice", "modes", 4, "repeated VideoDeviceMode"},
      {"VideoDevice", "in_use_by", 5, "uint32"},
      {"GetVideoDevicesResponse", "supported", 3, "bool"},
      {"WebcamLiveStatus", "mode", 4, "VideoDeviceMode"},
      {"Webcam", "provisioned_at", 9, "int64"},
      {"Webcam", "live_status", 10, "WebcamLiveStatus"},
      // scheduler.proto
      {"EventPeerLink", "transport_protocol", 7, "TransportProtocol"},
      {"EventResourceBinding", "exclusion_keys", 6, "repeated string"},
      {"EventPartyLine", "format", 6, "EventStreamFormat"},
      {"EventPartyLine", "hidden", 9, "bool"},
      {"PrepareEventRequest", "audio_interface_address", 8, "string"},
      {"PrepareEventResponse", "resources", 9, "repeated ResourceAttachStatus"},
      {"EventStatusInfo", "crashed_during_load", 12, "bool"},
      {"EventStatusInfo", "panel_page", 16, "string"},
      {"QueryEventsResponse", "core_now_unix_ms", 3, "int64"},
      {"SetEventResourcesRequest", "party_lines", 3, "repeated EventPartyLineResources"},
      // automation.proto
      {"AutomationRule", "condition", 5, "repeated AutomationCondition"},
      {"AutomationRule", "trigger_count", 12, "int32"},
      {"AutomationCondition", "remote_mic_kill", 12, "RemoteMicKillCondition"},
      {"StreamActivityCondition", "direction", 2, "AudioDirection"},
      {"AutomationAction", "delay_ms", 2, "int32"},
      {"AutomationAction", "transcriber", 14, "TranscriberAction"},
      {"AutomationAction", "remote_mic_kill", 17, "RemoteMicKillAction"},
      {"HttpRequestAction", "headers", 3, "map<string, string>"},
      {"PanelKeyAction", "activation", 3, "ActivationAction"},
      {"ToneAction", "session_id", 3, "optional uint32"},
      {"GrpcConnection", "metadata", 4, "map<string, string>"},
      {"GrpcRequestAction", "descriptor_set", 5, "bytes"},
      {"HttpAuthProfile", "authorization_value_mode", 10, "AuthorizationValueMode"},
      {"GrpcFieldInfo", "map_entry", 8, "bool"},
      {"GrpcMethodInfo", "request_fields", 6, "repeated GrpcFieldInfo"},
      {"AddAutomationRulesResponse", "assigned_rule_ids", 3, "repeated uint32"},
      {"DescribeGrpcServerRequest", "auth_profile", 4, "HttpAuthProfile"},
      {"DescribeGrpcServerResponse", "descriptor_set", 7, "bytes"},
      // link_test.proto
      {"LinkTestPlan", "protocols", 5, "repeated LinkTestProtocol"},
      {"LinkTestPlan", "go_timeout_s", 13, "uint32"},
      {"LinkTestCapacitySettings", "step_ms", 7, "uint32"},
      {"LinkTestSustainedSettings", "report_interval_s", 8, "uint32"},
      {"LinkTestSent", "srt_rtt_ms", 11, "double"},
      {"LinkTestReceived", "one_way_latency", 11, "LinkTestDistribution"},
      {"LinkTestReceived", "srt_receive_dropped", 14, "int64"},
      {"LinkTestStepResult", "phases", 12, "repeated LinkTestPhaseResult"},
      {"LinkTestAccepted", "ptp_grandmaster", 5, "uint64"},
      {"LinkTestUpdate", "error", 6, "LinkTestError"},
      {"LinkTestDirectionReport", "from", 1, "LinkTestRole"},
      {"LinkTestDirectionReport", "network_rtt_ms", 18, "double"},
      {"LinkTestRecommendation", "actions", 11, "repeated string"},
      {"LinkTestReport", "recommendation", 6, "LinkTestRecommendation"},
      {"GetLinkTestReportsRequest", "test_id", 2, "string"},
      // reflection_wire.proto
      {"orvex.reflection_wire.ServerReflectionRequest", "list_services", 7, "string"},
      {"orvex.reflection_wire.ServerReflectionRequest", "file_containing_extension", 5,
       "orvex.reflection_wire.ExtensionRequest"},
      {"orvex.reflection_wire.ServerReflectionResponse", "error_response", 7,
       "orvex.reflection_wire.ErrorResponse"},
      {"orvex.reflection_wire.FileDescriptorResponse", "file_descriptor_proto", 1, "repeated bytes"},
      {"orvex.reflection_wire.ExtensionNumberResponse", "extension_number", 2, "repeated int32"},
  };
  return rows;
}

// Three things are fixed for each row: the field's name, its number and its declaration. A failed
// ASSERT ends the test at that row, while a wrong number or type is reported and the loop goes on.
TEST(MediaAndMeshSchemaTest, FieldsHaveTheirNumbersAndTypes) {
  for (const FieldRow& row : Fields()) {
    // The first part must be made a std::string, since two C strings cannot be joined with a plus
    // sign. The trace then reads like "MeshEntry.magic".
    SCOPED_TRACE(std::string(row.message) + "." + row.field);
    const Descriptor* message = Pool().FindMessageTypeByName(Qualified(row.message));
    ASSERT_NE(message, nullptr) << "message missing";
    // The lookup goes by name, so a renamed field is reported as missing even when its number is
    // unchanged. The binary encoding would survive such a rename, but JSON output and generated
    // accessors would not.
    const FieldDescriptor* field = message->FindFieldByName(row.field);
    ASSERT_NE(field, nullptr) << "field missing";
    EXPECT_EQ(field->number(), row.number);
    EXPECT_EQ(Declaration(field), row.declaration);
  }
}

// ---------------------------------------------------------------------------
// Oneofs, reserved numbers and enum values

struct OneofRow {
  const char* message;
  const char* oneof;
  // All alternatives, in the order they are declared in the schema. That is the order in which the
  // descriptor indexes them.
  std::vector<const char*> fields;
};

// The lists are complete, so adding an alternative to one of these oneofs fails until it is added
// here at the same position. Only names are checked; the numbers of some of the alternatives are
// in Fields().
TEST(MediaAndMeshSchemaTest, OneofsHoldExactlyTheirAlternatives) {
  const std::vector<OneofRow> rows = {
      {"SeekPosition", "position", {"time_ms", "sample_position", "percentage"}},
      {"TranscriptEvent", "event", {"segment", "keyword_hit", "status"}},
      {"ReplicatedTranscript", "event", {"party_line", "transcriber"}},
      {"AutomationCondition",
       "condition",
       {"channel_routing", "stream_activity", "panel_key", "party_line", "audio_level", "sip_call", "recording",
        "keyword", "scheduled_event", "gpio", "remote_mic_kill"}},
      {"AutomationAction",
       "action",
       {"http_request", "sip_dial", "sip_hangup", "audio_file_play", "audio_file_stop", "recording_start",
        "recording_stop", "panel_key", "party_line", "tone", "notification", "transcriber", "grpc_request",
        "gpio_output", "remote_mic_kill"}},
      {"LinkTestCommand", "command", {"plan", "go", "cancel"}},
      {"LinkTestUpdate", "update", {"accepted", "ready", "progress", "result", "finished", "error"}},
      {"MeshEntry",
       "op",
       {"set_core_exports",
        "set_core_imports",
        "web_users_seed",
        "web_user_set_password",
        "web_user_create",
        "web_user_reset",
        "web_user_delete",
        "set_core_configuration",
        "set_failover_group",
        "remove_failover_group",
        "failover_activate",
        "report_standby",
        "web_user_update",
        "web_roles_set",
        "web_roles_remove",
        "set_client_routing",
        "set_panel_credentials",
        "set_panel_sessions",
        "set_core_security",
        "set_member_identity",
        "set_core_runtime",
        "set_core_key_states",
        "set_core_audio_encryption"}},
      {"orvex.reflection_wire.ServerReflectionRequest",
       "message_request",
       {"file_by_filename", "file_containing_symbol", "file_containing_extension", "all_extension_numbers_of_type",
        "list_services"}},
      {"orvex.reflection_wire.ServerReflectionResponse",
       "message_response",
       {"file_descriptor_response", "all_extension_numbers_response", "list_services_response", "error_response"}},
  };
  for (const OneofRow& row : rows) {
    SCOPED_TRACE(std::string(row.message) + "." + row.oneof);
    const Descriptor* message = Pool().FindMessageTypeByName(Qualified(row.message));
    ASSERT_NE(message, nullptr);
    const auto* oneof = message->FindOneofByName(row.oneof);
    ASSERT_NE(oneof, nullptr);
    // Checked before the loop because the loop uses the descriptor's count to index row.fields.
    // Together with the comparison by position, this rules out missing, extra and reordered
    // alternatives.
    ASSERT_EQ(oneof->field_count(), static_cast<int>(row.fields.size()));
    for (int i = 0; i < oneof->field_count(); ++i) {
      EXPECT_EQ(oneof->field(i)->name(), row.fields[i]);
    }
  }
  // The magic travels beside the operation, never instead of it.
  const Descriptor* entry = Pool().FindMessageTypeByName("audio_worker.MeshEntry");
  ASSERT_NE(entry, nullptr);
  // A field outside any oneof has no containing oneof. Were magic one of the alternatives, setting
  // it would clear the operation, because a oneof holds one member at a time. The check would also
  // fail if magic were declared optional in proto3, since such a field sits in a synthetic oneof.
  EXPECT_EQ(entry->FindFieldByName("magic")->containing_oneof(), nullptr);
}

// These numbers must not be given to new fields or values. If a peer or a stored record carries
// one of them, a schema that assigns it a new meaning would read the old bytes as that new field.
TEST(MediaAndMeshSchemaTest, UnassignedNumbersStayFree) {
  struct Row {
    const char* message;
    // Field numbers for which the message must have no field at all, whatever its name or type.
    std::vector<int> unused;
  };
  const std::vector<Row> rows = {
      {"MeshExport", {6, 7}},
      {"MeshImport", {4}},
      {"MeshCoreState", {4, 5, 6, 7, 8, 9}},
      {"RuntimePartyLineMember", {1}},
      {"orvex.reflection_wire.ServerReflectionRequest", {2}},
      {"orvex.reflection_wire.ServerReflectionResponse", {3}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    const Descriptor* message = Pool().FindMessageTypeByName(Qualified(row.message));
    ASSERT_NE(message, nullptr);
    for (int number : row.unused) {
      // The lookup gives null both for a number that was never assigned and for one marked
      // reserved, so this demands only that no field uses it. EXPECT lets the remaining numbers be
      // checked after a failure.
      EXPECT_EQ(message->FindFieldByNumber(number), nullptr) << "field " << number;
    }
  }
  const EnumDescriptor* category = Pool().FindEnumTypeByName("audio_worker.SystemEventCategory");
  ASSERT_NE(category, nullptr);
  EXPECT_EQ(category->FindValueByNumber(7), nullptr);
  // Stricter than the other checks here: 7 must be unused and also declared reserved. protoc then
  // rejects a schema that assigns it, before any test runs.
  EXPECT_TRUE(category->IsReservedNumber(7));
  const EnumDescriptor* format = Pool().FindEnumTypeByName("audio_worker.AudioRecordingFormat");
  ASSERT_NE(format, nullptr);
  // 2 and 3 are the gap between AUDIO_RECORDING_FORMAT_WAV, which is 1, and
  // AUDIO_RECORDING_FORMAT_WAVPACK, which is 4. Only their absence is checked, not a reservation.
  EXPECT_EQ(format->FindValueByNumber(2), nullptr);
  EXPECT_EQ(format->FindValueByNumber(3), nullptr);
  const EnumDescriptor* event_status = Pool().FindEnumTypeByName("audio_worker.EventActionStatus");
  ASSERT_NE(event_status, nullptr);
  // 6 lies just below EVENT_ACTION_STATUS_NOT_SERVING, which is 7. Closing the gap by renumbering
  // would fail here or in the enum value test.
  EXPECT_EQ(event_status->FindValueByNumber(6), nullptr);
}

struct EnumRow {
  const char* type;  // enum name, package omitted
  // The value's name as the schema writes it, with its long prefix but without package or enum
  // name, because it is looked up inside the enum found by type.
  const char* value;
  int number;
};

// An enum travels in binary messages as its number alone. If two values swapped numbers,
// everything would still compile and parse, but old and new programs would understand different
// things by the same bytes. The rows are a sample, so values not listed are not guarded.
TEST(MediaAndMeshSchemaTest, EnumValuesHaveTheirNumbers) {
  const std::vector<EnumRow> rows = {
      {"SystemEventSeverity", "SYSTEM_EVENT_SEVERITY_ALARM", 3},
      {"SystemEventCategory", "SYSTEM_EVENT_CATEGORY_BROWSER", 8},
      {"SystemEventCategory", "SYSTEM_EVENT_CATEGORY_AUTOSCALE", 11},
      {"SystemEventKind", "SYSTEM_EVENT_KIND_SNAPSHOT_COMPLETE", 5},
      {"PacketForwardingKind", "PACKET_FORWARDING_KIND_DATA", 3},
      {"AudioRecordingActivityStatus", "AUDIO_RECORDING_ACTIVITY_STATUS_ERROR", 4},
      {"AudioRecordingFormat", "AUDIO_RECORDING_FORMAT_WAV", 1},
      {"AudioRecordingFormat", "AUDIO_RECORDING_FORMAT_WAVPACK", 4},
      {"SipRegistrationStatus", "SIP_REGISTRATION_STATUS_ACTIVE_NO_REGISTRAR", 6},
      {"MeshAudioEncryption", "MESH_AUDIO_ENCRYPTION_MLKEM", 1},
      {"MediaRunState", "MEDIA_RUN_STATE_PAUSED", 2},
      {"IntermeshDeliveryMethod", "INTERMESH_DELIVERY_MULTICAST", 1},
      {"IntermeshNodeState", "INTERMESH_NODE_STATE_UNAVAILABLE", 4},
      {"SpeechEngine", "SPEECH_ENGINE_KEYWORDS_ONLY", 3},
      {"SpeechModelTransferPhase", "SPEECH_MODEL_TRANSFER_PHASE_CANCELLED", 7},
      {"TranscriptFileFormat", "TRANSCRIPT_FILE_FORMAT_WEBVTT", 4},
      {"TranscriberState", "TRANSCRIBER_STATE_ERROR", 6},
      {"VideoCodec", "VIDEO_CODEC_ST2110_20_RAW", 4},
      {"VideoCodec", "VIDEO_CODEC_AV1", 7},
      {"VideoSourceKind", "VIDEO_SOURCE_WEBRTC", 4},
      {"VideoRecordingContainer", "VIDEO_RECORDING_CONTAINER_WEBM", 3},
      {"EventState", "EVENT_STATE_FAILED", 4},
      {"ResourceAttachState", "RESOURCE_ATTACH_STATE_MISSING", 3},
      {"EventActionStatus", "EVENT_ACTION_STATUS_NOT_SERVING", 7},
      {"ConditionType", "CONDITION_TYPE_REMOTE_MIC_KILL", 22},
      {"ConditionType", "CONDITION_TYPE_STREAM_ENCRYPTION_KEY_LOST", 19},
      {"GpioEdge", "GPIO_EDGE_FALLING", 2},
      {"ActionType", "ACTION_TYPE_GRPC_REQUEST", 16},
      {"ActionType", "ACTION_TYPE_REMOTE_MIC_KILL", 18},
      {"HttpMethod", "HTTP_METHOD_PATCH", 4},
      {"AuthorizationValueMode", "AUTHORIZATION_VALUE_MODE_BEARER_PREFIX", 1},
      {"AutomationActionStatus", "AUTOMATION_ACTION_STATUS_INVALID", 3},
      {"GrpcFieldKind", "GRPC_FIELD_KIND_MESSAGE", 11},
      {"LinkTestOutcome", "LINK_TEST_OUTCOME_SKIPPED", 10},
      {"LinkTestDirections", "LINK_TEST_DIRECTIONS_BOTH_AT_ONCE", 4},
      {"LinkTestRateMode", "LINK_TEST_RATE_MODE_AUDIO", 3},
      {"LinkTestPhaseKind", "LINK_TEST_PHASE_SUSTAINED", 5},
      {"LinkTestUdpPath", "LINK_TEST_UDP_PATH_REPLY_ONLY", 3},
  };
  for (const EnumRow& row : rows) {
    SCOPED_TRACE(row.value);
    const EnumDescriptor* type = Pool().FindEnumTypeByName(Qualified(row.type));
    ASSERT_NE(type, nullptr);
    // Looked up by name first and compared by number afterwards, so a failure tells a renamed or
    // removed value (null here) from a renumbered one.
    const auto* value = type->FindValueByName(row.value);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->number(), row.number);
  }
}

// ---------------------------------------------------------------------------
// Mesh entry bytes

using orvex::testing::DeterministicBytes;

// Field 15, fixed 32-bit, then 0x4D455348 in little-endian order.
const std::string kMagicBytes("\x7D\x48\x53\x45\x4D", 5);

// Fields are written in ascending order of their numbers, and an operation's place follows its own
// number even though it belongs to a oneof. So magic, number 15, comes after operations up to 14
// and before those from 16 on. Code that looks for the magic in encoded entries cannot expect it
// at one fixed end.
TEST(MediaAndMeshSchemaTest, MeshEntryMagicSitsBetweenOperationsFourteenAndSixteen) {
  audio_worker::MeshEntry low;
  // The operation's tag is (10 << 3) | 2 = 82, one byte 0x52, so the entry starts with the
  // operation and the magic ends it.
  low.mutable_remove_failover_group()->set_core_id(3);  // operation 10
  low.set_magic(0x4D455348);
  const std::string low_bytes = DeterministicBytes(low);
  // Without this, a shorter encoding would make the unsigned subtraction below wrap to a huge
  // position, and substr would throw instead of the test reporting a plain failure.
  ASSERT_GE(low_bytes.size(), kMagicBytes.size());
  // The last five bytes are compared. The first is the tag, (15 << 3) | 5 = 125 = 0x7D; 15 is the
  // highest field number whose tag fits in one byte. The other four are the fixed32 value. As a
  // varint type the value would have another tag and another length.
  EXPECT_EQ(low_bytes.substr(low_bytes.size() - kMagicBytes.size()), kMagicBytes);

  audio_worker::MeshEntry high;
  // From number 16 on, a tag takes two bytes: (16 << 3) | 2 = 130, written as 0x82 0x01. These
  // bytes follow the magic in this entry.
  high.mutable_web_roles_remove()->add_role_ids(4);  // operation 16
  high.set_magic(0x4D455348);
  // No size check is needed here: substr from 0 simply returns fewer characters when the string is
  // short, and the comparison then fails normally.
  EXPECT_EQ(DeterministicBytes(high).substr(0, kMagicBytes.size()), kMagicBytes);

  // An empty but present operation still travels: tag and length 0.
  audio_worker::MeshEntry empty_op;
  // Calling the mutable accessor is enough to select this alternative, although no field inside it
  // is set. That keeps "set the routing to nothing" distinct from an entry without an operation,
  // which would encode to no bytes at all.
  empty_op.mutable_set_client_routing();
  // The tag is (17 << 3) | 2 = 138. As a varint that is the low seven bits 0x0A with the
  // continuation bit, 0x8A, then 0x01; the final 0x00 is the length. Magic was not set, so it adds
  // nothing. The explicit size 3 is needed because a string built from the literal alone would
  // stop before the zero byte.
  EXPECT_EQ(DeterministicBytes(empty_op), std::string("\x8A\x01\x00", 3));
}

// ---------------------------------------------------------------------------
// Reflection wire messages

// The gRPC reflection server library carries the standard
// grpc.reflection.v1alpha messages compiled in; loading it adds their
// descriptors to the generated pool, so the engine's own copies can be held
// against the real thing.
bool LoadStandardReflectionMessages() {
  // The library is opened once per process and the result kept. Its static initializers register
  // the descriptors before dlopen returns. The handle is deliberately dropped without dlclose,
  // since the pool goes on using data that lives in the library. RTLD_NOW resolves all symbols at
  // once, so a library that does not fit gives null here rather than failing later.
  static const bool loaded = dlopen("libgrpc++_reflection.so", RTLD_NOW | RTLD_GLOBAL) != nullptr;
  // Opening the library is not proof enough: it may lack the v1alpha messages or register them
  // somewhere other than this pool. If the lookup finds nothing, the caller skips its test. The
  // lookup runs only when loading succeeded.
  return loaded && Pool().FindMessageTypeByName("grpc.reflection.v1alpha.ServerReflectionRequest") != nullptr;
}

// The name without its package. The two sides live in different packages, so full names could
// never be equal, while "ErrorResponse" can be.
std::string LocalName(const Descriptor* message) { return message->name(); }

// Compares this program's own reflection messages with the standard ones field by field. Unlike
// the tables above, the expected values come from the installed library and are not written out
// here.
TEST(MediaAndMeshSchemaTest, ReflectionWireMessagesMatchTheStandardOnes) {
  if (!LoadStandardReflectionMessages()) {
    // GTEST_SKIP returns from the test and has it reported as skipped, so a machine without the
    // library shows neither a failure nor a misleading pass.
    GTEST_SKIP() << "the gRPC reflection library with its v1alpha messages is not installed";
  }
  // Names without a package, valid on both sides. The comparison does not descend into nested
  // messages, so each message type used by a field must have its own entry here to have its
  // content checked.
  const std::vector<std::string> names = {
      "ServerReflectionRequest", "ExtensionRequest",    "ServerReflectionResponse", "FileDescriptorResponse",
      "ExtensionNumberResponse", "ListServiceResponse", "ServiceResponse",          "ErrorResponse"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Descriptor* ours = Pool().FindMessageTypeByName("orvex.reflection_wire." + name);
    const Descriptor* standard = Pool().FindMessageTypeByName("grpc.reflection.v1alpha." + name);
    ASSERT_NE(ours, nullptr);
    ASSERT_NE(standard, nullptr);
    // With equal counts, and with each of our fields finding a partner under its number in the
    // loop, neither side can have a field the other lacks, because numbers are unique within a
    // message. One direction of lookup is therefore enough.
    ASSERT_EQ(ours->field_count(), standard->field_count());
    for (int i = 0; i < ours->field_count(); ++i) {
      const FieldDescriptor* field = ours->field(i);
      SCOPED_TRACE(field->name());
      // Paired by number rather than by position, because the number is what the encoded bytes
      // carry. The two schemas may declare their fields in a different order and still be
      // compatible.
      const FieldDescriptor* match = standard->FindFieldByNumber(field->number());
      ASSERT_NE(match, nullptr);
      EXPECT_EQ(field->name(), match->name());
      // The declared type is compared, so string against bytes or int32 against int64 counts as a
      // difference even where the encoding would look alike.
      EXPECT_EQ(field->type(), match->type());
      EXPECT_EQ(field->is_repeated(), match->is_repeated());
      // message_type is null for a scalar field, so the names are compared only where there is a
      // message to name.
      if (field->message_type() != nullptr) {
        EXPECT_EQ(LocalName(field->message_type()), LocalName(match->message_type()));
      }
      // The "real" variant leaves out the synthetic oneofs that proto3 creates for optional
      // fields. A field counts as a oneof member here only if the schema really writes it inside
      // one.
      const auto* oneof = field->real_containing_oneof();
      const auto* standard_oneof = match->real_containing_oneof();
      // Either both fields belong to a oneof or neither does. The ASSERT makes sure that the name
      // comparison below never follows a null pointer on the standard side.
      ASSERT_EQ(oneof == nullptr, standard_oneof == nullptr);
      if (oneof != nullptr) {
        EXPECT_EQ(oneof->name(), standard_oneof->name());
      }
    }
  }
}

}  // namespace
