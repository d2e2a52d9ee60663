// Checks of the gRPC API schema as the engine sees it: the descriptors compiled
// into the engine, not the .proto texts. Access control reads every method's
// required_permission from these descriptors, so a method without one, or a
// field number that drifted, breaks clients and peers in the field.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "auth.grpc.pb.h"
#include "permissions.pb.h"
#include "system.grpc.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// Package part of the fully qualified names that the pool expects. The tables below leave it out
// and the tests put it back: "RaftPeer" becomes "audio_worker.RaftPeer" before a lookup.
constexpr char kPackage[] = "audio_worker";

// The generated pool belongs to the protobuf runtime and lasts as long as the process, so the
// descriptors found through it may be kept as raw pointers and must not be deleted. It holds just
// the schemas whose generated code is linked into this binary, and a lookup for anything else
// returns null.
const DescriptorPool& Pool() { return *DescriptorPool::generated_pool(); }

// Every schema file of package audio_worker that the test binary carries.
std::vector<const FileDescriptor*> SchemaFiles() {
  // The pool offers lookup by name but no listing, so the names come from the database of
  // registered files behind it. Each name is then looked up in the pool, which builds the
  // descriptor on first use.
  std::vector<std::string> names;
  DescriptorPool::internal_generated_database()->FindAllFileNames(&names);
  std::vector<const FileDescriptor*> files;
  for (const std::string& name : names) {
    const FileDescriptor* file = Pool().FindFileByName(name);
    // The database also lists schemas that other linked code registers, such as protobuf's own
    // descriptor.proto, and the package comparison drops those. The null check has to come first,
    // because package() is read through the pointer.
    if (file != nullptr && file->package() == kPackage) files.push_back(file);
  }
  return files;
}

// Splits the comma-separated list that the build passes in as a string macro. The names come from
// the source side, independent of what was linked, which is what lets EverySchemaFileIsCompiledIn
// notice a missing file.
std::vector<std::string> SourceSchemaFileNames() {
  std::vector<std::string> names;
  std::stringstream list(ORVEX_PROTO_SCHEMA_FILES);
  // std::getline returns the text up to each comma and ends the loop when nothing is left. Spaces
  // are not trimmed, so "a.proto, b.proto" would yield " b.proto", a name the pool does not know.
  for (std::string name; std::getline(list, name, ',');) {
    // Doubled commas and an empty list produce empty pieces, which are skipped: "a.proto,,b.proto"
    // gives two names.
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

// SchemaFiles() can only walk what is linked, so a schema dropped from the build would vanish from
// the other walks unnoticed. Comparing the build's own list with the pool turns that into a
// failure that gives the file's name.
TEST(ProtoSchema, EverySchemaFileIsCompiledIn) {
  const std::vector<std::string> names = SourceSchemaFileNames();
  // With an empty list the loop would run zero times and the test would pass without having
  // checked anything.
  ASSERT_FALSE(names.empty());
  // The lookup uses the registered file name, so each list entry must be spelled exactly as the
  // path the schema was compiled under, including any directory part.
  for (const std::string& name : names) {
    EXPECT_NE(Pool().FindFileByName(name), nullptr) << name << " is not in the generated descriptor pool";
  }
}

// Pins the option that carries the permissions. Compiled descriptors store an option under its
// field number, so a changed number or type would make existing readers of required_permission
// miss it or misread it.
TEST(ProtoSchema, RequiredPermissionIsMethodOptionExtension) {
  const FieldDescriptor* option = Pool().FindExtensionByName("audio_worker.required_permission");
  // The lines below dereference the pointer, so a missing extension has to end the test here.
  ASSERT_NE(option, nullptr);
  EXPECT_EQ(option->number(), 50701);
  EXPECT_TRUE(option->is_repeated());
  // For an extension, containing_type() is the message being extended, not a message it was
  // declared in. This line therefore proves that the option attaches to methods rather than to
  // services or fields.
  EXPECT_EQ(option->containing_type()->full_name(), "google.protobuf.MethodOptions");
  // enum_type() is null for a field that is not an enum, so this has to be an ASSERT to protect
  // the next line.
  ASSERT_EQ(option->type(), FieldDescriptor::TYPE_ENUM);
  EXPECT_EQ(option->enum_type()->full_name(), "audio_worker.Permission");
}

// Access control refuses a method that declares no permission, so an omission
// would silently lock every caller out of that method.
TEST(ProtoSchema, EveryMethodDeclaresKnownPermissions) {
  // Counts the methods the walk reaches, so that the check after the loops can tell a full walk
  // from an empty one.
  int methods = 0;
  // The walk starts from the linked files rather than from the Methods() table, so a service that
  // has no row in the table is still checked here for a declared permission.
  for (const FileDescriptor* file : SchemaFiles()) {
    for (int s = 0; s < file->service_count(); ++s) {
      const ServiceDescriptor* service = file->service(s);
      for (int m = 0; m < service->method_count(); ++m) {
        const MethodDescriptor* method = service->method(m);
        ++methods;
        const auto& options = method->options();
        // The option is repeated, so a method can carry several permissions. ExtensionSize()
        // returns 0 when the option is absent, and valid indexes run from 0 to count - 1.
        const int count = options.ExtensionSize(audio_worker::required_permission);
        // EXPECT lets the walk go on after a failure, so one run reports every method without a
        // permission instead of just the first.
        EXPECT_GT(count, 0) << method->full_name() << " declares no required_permission";
        for (int i = 0; i < count; ++i) {
          const int value = options.GetExtension(audio_worker::required_permission, i);
          // The known permissions are treated as one unbroken range from PERMISSION_VIEW to
          // PERMISSION_STREAM_KEY_EXCHANGE, whose number EnumValuesCarryTheirNumbers pins at 7. A
          // new permission numbered 8 would fail here until the upper bound is moved to it.
          EXPECT_TRUE(value >= audio_worker::PERMISSION_VIEW && value <= audio_worker::PERMISSION_STREAM_KEY_EXCHANGE)
              << method->full_name() << " declares permission " << value;
        }
      }
    }
  }
  // If SchemaFiles() returned nothing, the loops would check nothing and report no failure. The
  // floor makes an empty or badly shortened walk fail, and leaves room for methods to be added or
  // removed without editing an exact total.
  EXPECT_GT(methods, 100);
}

// The streaming shape a method row expects. There is no value for streaming in both directions:
// such a method fails with whichever kind its row names, so adding one to the schema needs a new
// value here and matching checks in the comparison.
enum class Kind { kUnary, kServerStream, kClientStream };

// One-letter aliases for the permissions column of Methods(). A cell {P, K} reads as
// PERMISSION_PEER followed by PERMISSION_STREAM_KEY_EXCHANGE.
constexpr audio_worker::Permission V = audio_worker::PERMISSION_VIEW;
constexpr audio_worker::Permission O = audio_worker::PERMISSION_OPERATE;
constexpr audio_worker::Permission C = audio_worker::PERMISSION_CONFIGURE;
constexpr audio_worker::Permission A = audio_worker::PERMISSION_ADMINISTER;
constexpr audio_worker::Permission P = audio_worker::PERMISSION_PEER;
constexpr audio_worker::Permission U = audio_worker::PERMISSION_PUBLIC;
constexpr audio_worker::Permission K = audio_worker::PERMISSION_STREAM_KEY_EXCHANGE;
// Aliases for the last column of Methods(). The comparisons in the test use the full Kind names,
// so both spellings have to keep meaning the same value.
constexpr Kind kUnary = Kind::kUnary;
constexpr Kind kServer = Kind::kServerStream;
constexpr Kind kClient = Kind::kClientStream;

// One expected method: where it is, which permissions it declares and how it streams. Two tests
// read these rows, one to find each row in the schema and one to find each schema method among the
// rows.
struct MethodRow {
  // Name without the package, because ServiceName() adds it.
  const char* service;
  const char* method;
  // Compared as a whole list, so the order must match the order of declaration in the schema, and
  // a duplicate counts as a difference.
  std::vector<audio_worker::Permission> permissions;
  Kind kind;
};

// The services of the external interface, each with its complete method set.
const std::vector<MethodRow>& Methods() {
  // Built once on the first call and shared by the tests that use it. The row {"RaftPeer",
  // "Carry", {P}, kClient} expects audio_worker.RaftPeer to have a method Carry with the single
  // permission PERMISSION_PEER, streaming from the client only. Adding a method to a listed
  // service, or changing its permission or streaming, needs the same change here.
  static const std::vector<MethodRow> rows = {
      {"InboundStreamService", "AddInboundAudioStreams", {C}, kUnary},
      {"InboundStreamService", "RemoveInboundAudioStream", {C}, kUnary},
      {"InboundStreamService", "SetInboundAudioStreamReceiving", {O}, kUnary},
      {"InboundStreamService", "GetInboundAudioStreams", {V}, kUnary},
      {"InboundStreamService", "GetInboundAudioStreamsActivity", {V}, kServer},

      {"InputDeviceAudioService", "AddInputDeviceAudioStreams", {C}, kUnary},
      {"InputDeviceAudioService", "RemoveInputDeviceAudioStreams", {C}, kUnary},
      {"InputDeviceAudioService", "GetInputDeviceAudioStreams", {V}, kUnary},
      {"InputDeviceAudioService", "GetInputAudioDevices", {V}, kUnary},
      {"InputDeviceAudioService", "AdjustInputMasterVolume", {O}, kUnary},

      {"OutboundAudioService", "AddOutboundAudioStreams", {C}, kUnary},
      {"OutboundAudioService", "RemoveOutboundAudioStreams", {C}, kUnary},
      {"OutboundAudioService", "AddSourceChannelsToOutboundAudioStream", {C}, kUnary},
      {"OutboundAudioService", "RemoveSourceChannelsFromOutboundAudioStream", {C}, kUnary},
      {"OutboundAudioService", "AdjustLevelOfSourceChannelsToOutboundAudioStream", {O}, kUnary},
      {"OutboundAudioService", "AddInboundChannelsToOutboundAudioStream", {C}, kUnary},
      {"OutboundAudioService", "RemoveInboundChannelsFromOutboundAudioStream", {C}, kUnary},
      {"OutboundAudioService", "AddGeneratedToneChannelsToOutboundAudioStream", {C}, kUnary},
      {"OutboundAudioService", "RemoveGeneratedToneChannelsFromOutboundAudioStream", {C}, kUnary},
      {"OutboundAudioService", "GetOutboundAudioStreams", {V}, kUnary},
      {"OutboundAudioService", "AdjustLevelOfInboundChannelsToOutboundAudioStream", {O}, kUnary},
      {"OutboundAudioService", "GetOutboundAudioStreamsActivity", {V}, kServer},
      {"OutboundAudioService", "GetOutboundStreamChannelAssociations", {V}, kUnary},
      {"OutboundAudioService", "GetOutboundStreamAudioActivators", {V}, kUnary},
      {"OutboundAudioService", "StreamOutboundStreamAudioActivators", {V}, kServer},

      {"OutputDeviceAudioService", "AddOutputDeviceAudioStreams", {C}, kUnary},
      {"OutputDeviceAudioService", "RemoveOutputDeviceAudioStreams", {C}, kUnary},
      {"OutputDeviceAudioService", "AddRemoteChannelsToOutputDeviceAudioStreams", {C}, kUnary},
      {"OutputDeviceAudioService", "RemoveRemoteChannelFromOutputDeviceAudioStreams", {C}, kUnary},
      {"OutputDeviceAudioService", "AdjustLevelOfRemoteChannelToOutputDeviceAudioStreams", {O}, kUnary},
      {"OutputDeviceAudioService", "GetOutputDeviceAudioStreams", {V}, kUnary},
      {"OutputDeviceAudioService", "GetRemoteChannelsToOutputDeviceAudioStreams", {V}, kUnary},
      {"OutputDeviceAudioService", "GetRemoteChannelsToOutputDeviceAudioStream", {V}, kUnary},
      {"OutputDeviceAudioService", "GetOutputDeviceAudioActivators", {V}, kUnary},
      {"OutputDeviceAudioService", "StreamOutputDeviceAudioActivators", {V}, kServer},
      {"OutputDeviceAudioService", "GetOutputAudioDevices", {V}, kUnary},
      {"OutputDeviceAudioService", "AdjustOutputMasterVolume", {O}, kUnary},

      {"ChannelService", "SetChannelLabels", {C}, kUnary},
      {"ChannelService", "GetChannelLabels", {V}, kUnary},

      {"DiagnosticService", "GetCurrentMediaClocks", {V}, kUnary},
      {"DiagnosticService", "GetAudioChannelBuffer", {C}, kUnary},
      {"DiagnosticService", "GetAudioChannels", {V}, kUnary},
      {"DiagnosticService", "StreamAudioDbLevels", {V}, kServer},
      {"DiagnosticService", "StreamLogs", {C}, kServer},
      {"DiagnosticService", "ResetStreamStatistics", {O}, kUnary},

      {"ToneChannelService", "AddToneChannels", {C}, kUnary},
      {"ToneChannelService", "RemoveToneChannels", {C}, kUnary},
      {"ToneChannelService", "AdjustLevelOfToneChannels", {O}, kUnary},
      {"ToneChannelService", "GetToneChannels", {V}, kUnary},

      {"PanelService", "SetPanelConfiguration", {C}, kUnary},
      {"PanelService", "SetPanelConfigurations", {C}, kUnary},
      {"PanelService", "GetPanelConfiguration", {V}, kUnary},
      {"PanelService", "GetPanelConfigurationByName", {V}, kUnary},
      {"PanelService", "RemovePanelConfigurations", {C}, kUnary},
      {"PanelService", "GetPanelConfigurations", {V}, kUnary},
      {"PanelService", "ChangeKeyState", {O}, kUnary},
      {"PanelService", "ChangeKeyVolume", {O}, kUnary},
      {"PanelService", "GetMyPanelConfiguration", {V}, kUnary},
      {"PanelService", "StreamPanelConfiguration", {V}, kServer},
      {"PanelService", "StreamKeyChanges", {V}, kServer},
      {"PanelService", "GetConnectedPanels", {V}, kUnary},
      {"PanelService", "StreamConnectedPanels", {V}, kServer},

      {"PartyLineService", "AddPartyLines", {C}, kUnary},
      {"PartyLineService", "RemovePartyLines", {C}, kUnary},
      {"PartyLineService", "UpdatePartyLines", {C}, kUnary},
      {"PartyLineService", "GetPartyLine", {V}, kUnary},
      {"PartyLineService", "GetPartyLines", {V}, kUnary},
      {"PartyLineService", "JoinPartyLine", {O}, kUnary},
      {"PartyLineService", "LeavePartyLine", {O}, kUnary},
      {"PartyLineService", "GetPartyLineMembers", {V}, kUnary},
      {"PartyLineService", "StreamPartyLineMembers", {V}, kServer},
      {"PartyLineService", "StreamAllPartyLineMembers", {V}, kServer},
      {"PartyLineService", "StreamPartyLineTranscripts", {C}, kServer},
      {"PartyLineService", "StreamPeerPartyLineTranscripts", {P}, kServer},
      {"PartyLineService", "StreamPeerPartyLineMembers", {P}, kServer},

      {"WebUserService", "CreateUser", {A}, kUnary},
      {"WebUserService", "DeleteUser", {A}, kUnary},
      {"WebUserService", "GetUsers", {A}, kUnary},
      {"WebUserService", "ResetUser", {A}, kUnary},
      {"WebUserService", "UpdateUser", {A}, kUnary},
      {"WebUserService", "SetRoles", {A}, kUnary},
      {"WebUserService", "RemoveRoles", {A}, kUnary},
      {"WebUserService", "GetRoles", {A}, kUnary},
      {"WebUserService", "CreateMonitorToken", {O}, kUnary},
      {"WebUserService", "SetDirectoryConfig", {A}, kUnary},
      {"WebUserService", "GetDirectoryConfig", {A}, kUnary},
      {"WebUserService", "TestDirectorySignIn", {A}, kUnary},
      {"WebUserService", "GetPanelSessions", {A}, kUnary},
      {"WebUserService", "GetPanelKeyStates", {A}, kUnary},
      {"WebUserService", "DeliverPeerText", {P}, kUnary},
      {"WebUserService", "RemoteMicKill", {O}, kUnary},
      {"WebUserService", "DeliverPeerRmk", {P}, kUnary},

      {"PtpService", "GetPtpStatus", {V}, kUnary},
      {"PtpService", "StreamPtpStatus", {V}, kServer},

      {"MlkemKeyExchangeService", "InitiateKeyExchange", {P, K}, kUnary},
      {"MlkemKeyExchangeService", "RequestGroupKeys", {P, K}, kUnary},
      {"MlkemKeyExchangeService", "PairedKeyExchange", {U}, kUnary},
      {"MlkemKeyExchangeService", "RequestRekey", {U}, kUnary},

      {"AuthService", "GetAuthStatus", {U}, kUnary},
      {"AuthService", "SetAuthMode", {A}, kUnary},
      {"AuthService", "CreateApiKey", {A}, kUnary},
      {"AuthService", "ListApiKeys", {A}, kUnary},
      {"AuthService", "RevokeApiKey", {A}, kUnary},
      {"AuthService", "RevokeCertificate", {A}, kUnary},
      {"AuthService", "ListRevokedCertificates", {A}, kUnary},
      {"AuthService", "RequestRestart", {A}, kUnary},
      {"AuthService", "ConfirmRestart", {A}, kUnary},
      {"AuthService", "ListActiveRpcStreams", {A}, kUnary},
      {"AuthService", "SetController", {A}, kUnary},
      {"AuthService", "ClearController", {A}, kUnary},
      {"AuthService", "SetStreamPartners", {A}, kUnary},
      {"AuthService", "ListStreamPartners", {V}, kUnary},

      {"CertificateService", "GetCertificateStatus", {V}, kUnary},
      {"CertificateService", "InstallCertificates", {A}, kUnary},
      {"CertificateService", "GenerateCertificates", {A}, kUnary},
      {"CertificateService", "CreateSigningRequest", {A}, kUnary},

      {"SystemService", "FullConfiguration", {C}, kUnary},
      {"SystemService", "GetFullConfiguration", {C}, kUnary},
      {"SystemService", "ReinitializeSystem", {C}, kUnary},
      {"SystemService", "ClearConfiguration", {C}, kUnary},
      {"SystemService", "ApplyConfigurationChanges", {C}, kUnary},
      {"SystemService", "GetConfigStream", {V}, kServer},
      {"SystemService", "GetSystemSettings", {V}, kUnary},
      {"SystemService", "SetSystemSettings", {A}, kUnary},
      {"SystemService", "GetNetworkSettings", {V}, kUnary},
      {"SystemService", "SetNetworkSettings", {A}, kUnary},
      {"SystemService", "SetRpcPort", {A}, kUnary},
      {"SystemService", "SetWebPanelEnabled", {A}, kUnary},
      {"SystemService", "GetWebPanelSettings", {V}, kUnary},
      {"SystemService", "SetWebPanelSettings", {C}, kUnary},
      {"SystemService", "GetWebPanelStatus", {V}, kUnary},
      {"SystemService", "InstallWebPanelCertificates", {A}, kUnary},
      {"SystemService", "GenerateWebPanelCertificates", {A}, kUnary},
      {"SystemService", "ClearWebPanelCertificates", {A}, kUnary},
      {"SystemService", "GetHeartbeatStream", {V}, kServer},
      {"SystemService", "GetSystemVersion", {V}, kUnary},
      {"SystemService", "GetServerInfo", {U}, kUnary},
      {"SystemService", "GetNetworkInterfaces", {V}, kUnary},
      {"SystemService", "GetSystemInfoStream", {V}, kServer},
      {"SystemService", "StreamLoad", {V}, kServer},
      {"SystemService", "RequestResetToDefault", {A}, kUnary},
      {"SystemService", "ConfirmResetToDefault", {A}, kUnary},
      {"SystemService", "DownloadDataFolder", {A}, kServer},
      {"SystemService", "UploadDataFolder", {A}, kClient},
      {"SystemService", "GetMyPublicIp", {V}, kUnary},
      {"SystemService", "ListSourceRoutes", {V}, kUnary},
      {"SystemService", "PlanSourceRoute", {V}, kUnary},
      {"SystemService", "ApplySourceRoute", {A}, kUnary},
      {"SystemService", "RemoveSourceRoute", {A}, kUnary},

      {"RaftPeer", "Deliver", {P}, kUnary},
      {"RaftPeer", "Carry", {P}, kClient},
      {"RaftPeer", "CarryBatches", {P}, kClient},

      {"UpdateService", "GetUpdateCapability", {V}, kUnary},
      {"UpdateService", "UploadUpdatePackage", {A}, kClient},
      {"UpdateService", "ApplyUpdate", {A}, kUnary},
      {"UpdateService", "GetUpdateStatus", {V}, kUnary},
  };
  // The reference stays valid because the vector is static, so callers may iterate over it without
  // copying.
  return rows;
}

// Turns "AuthService" into "audio_worker.AuthService". The first operand has to be a std::string,
// since two C strings cannot be joined with +.
std::string ServiceName(const char* service) { return std::string(kPackage) + "." + service; }

// Goes from the table to the schema: each row must exist there with exactly the stated permissions
// and streaming. The opposite direction, schema methods without a row, is left to
// ServicesHaveNoUnlistedMethods.
TEST(ProtoSchema, ServicesDeclareTheirMethodsWithPermissionAndStreaming) {
  for (const MethodRow& row : Methods()) {
    // Adds service/method to the message of any failure in this pass of the loop. The comparisons
    // below would otherwise print bare values that fit many rows.
    SCOPED_TRACE(std::string(row.service) + "/" + row.method);
    const ServiceDescriptor* service = Pool().FindServiceByName(ServiceName(row.service));
    // ASSERT leaves the whole test, not just this row, so rows after a missing service or method
    // go unchecked until it is resolved. Mismatched values further down use EXPECT and let the
    // loop go on.
    ASSERT_NE(service, nullptr) << "service missing";
    // The lookup is made inside the service, so it takes the bare method name, while the pool
    // lookup above needs the package as well.
    const MethodDescriptor* method = service->FindMethodByName(row.method);
    ASSERT_NE(method, nullptr) << "method missing";

    // Copies the repeated option into a vector in declaration order, so that it can be compared
    // with the row in a single step.
    std::vector<audio_worker::Permission> declared;
    const auto& options = method->options();
    for (int i = 0; i < options.ExtensionSize(audio_worker::required_permission); ++i) {
      declared.push_back(options.GetExtension(audio_worker::required_permission, i));
    }
    // Vector equality covers length, order and values. For a row with {P, K}, a method that
    // declares only P fails, and so does one that declares K before P.
    EXPECT_EQ(declared, row.permissions);
    // Both flags are checked for each row, so a wrong direction cannot slip through: kUnary
    // expects false and false, kServer expects only server_streaming, kClient expects only
    // client_streaming.
    EXPECT_EQ(method->client_streaming(), row.kind == Kind::kClientStream);
    EXPECT_EQ(method->server_streaming(), row.kind == Kind::kServerStream);
  }
}

// A method that no table names is a method nobody specified a permission for.
TEST(ProtoSchema, ServicesHaveNoUnlistedMethods) {
  // A service has many rows in the table, and the set reduces them to one entry so that its
  // methods are walked just once.
  std::set<std::string> services;
  // Keys have the form "PtpService/GetPtpStatus". Including the service keeps equal method names
  // in different services apart.
  std::set<std::string> listed;
  for (const MethodRow& row : Methods()) {
    services.insert(row.service);
    listed.insert(std::string(row.service) + "/" + row.method);
  }
  for (const std::string& name : services) {
    const ServiceDescriptor* service = Pool().FindServiceByName(ServiceName(name.c_str()));
    ASSERT_NE(service, nullptr) << name;
    // The loop runs over the methods the schema declares, not over the rows. Together with the
    // test above this makes the rows of each listed service equal to its real method set. A
    // service without a single row is not visited here.
    for (int m = 0; m < service->method_count(); ++m) {
      EXPECT_TRUE(listed.count(name + "/" + service->method(m)->name()))
          << name << "/" << service->method(m)->name() << " is not in the table";
    }
  }
}

// Expected request and response types of one method, for tying a method to its exact messages even
// where the names do not suggest them.
struct SignatureRow {
  const char* method;  // service/method
  // Both types are full names with their package, unlike the method, because some of them come
  // from google.protobuf, such as google.protobuf.Empty.
  const char* input;
  const char* output;
};

// Methods whose request or response is not the message named after them.
TEST(ProtoSchema, MethodsTakeTheSharedRequestAndResponseTypes) {
  // Methods without a row are not checked for their types. Some rows show one message serving two
  // services: InstallCertificatesRequest is the input of both
  // CertificateService/InstallCertificates and SystemService/InstallWebPanelCertificates, which
  // answer with different messages.
  const std::vector<SignatureRow> rows = {
      {"OutboundAudioService/AdjustLevelOfInboundChannelsToOutboundAudioStream",
       "audio_worker.AddInboundChannelsToOutboundAudioStreamRequest",
       "audio_worker.AddInboundChannelsToOutboundAudioStreamResponse"},
      {"OutboundAudioService/StreamOutboundStreamAudioActivators", "audio_worker.GetOutboundStreamAudioActivatorsRequest",
       "audio_worker.StreamOutboundStreamAudioActivatorsResponse"},
      {"OutputDeviceAudioService/GetRemoteChannelsToOutputDeviceAudioStream", "google.protobuf.Int32Value",
       "audio_worker.GetRemoteChannelsToOutputDeviceAudioStreamResponse"},
      {"PanelService/GetMyPanelConfiguration", "google.protobuf.Empty", "audio_worker.GetPanelConfigurationResponse"},
      {"PartyLineService/StreamPartyLineMembers", "audio_worker.GetPartyLineMembersRequest",
       "audio_worker.GetPartyLineMembersResponse"},
      {"PartyLineService/StreamPeerPartyLineTranscripts", "audio_worker.StreamPeerPartyLineTranscriptsRequest",
       "audio_worker.PartyLineTranscriptEvent"},
      {"WebUserService/GetDirectoryConfig", "google.protobuf.Empty", "audio_worker.DirectoryConfig"},
      {"WebUserService/DeliverPeerRmk", "audio_worker.DeliverPeerRmkRequest", "audio_worker.RemoteMicKillResponse"},
      {"MlkemKeyExchangeService/InitiateKeyExchange", "audio_worker.MlkemPublicKeyMessage",
       "audio_worker.MlkemCiphertextMessage"},
      {"AuthService/GetAuthStatus", "google.protobuf.Empty", "audio_worker.AuthStatus"},
      {"CertificateService/InstallCertificates", "audio_worker.InstallCertificatesRequest",
       "audio_worker.CertificateActionResponse"},
      {"SystemService/InstallWebPanelCertificates", "audio_worker.InstallCertificatesRequest",
       "audio_worker.WebPanelActionResponse"},
      {"SystemService/GetWebPanelStatus", "audio_worker.GetWebPanelStatusRequest", "audio_worker.WebPanelStatus"},
      {"SystemService/GetServerInfo", "google.protobuf.Empty", "audio_worker.ServerInfo"},
      {"RaftPeer/Deliver", "audio_worker.RaftPeerEnvelope", "audio_worker.RaftPeerAnswer"},
      {"RaftPeer/Carry", "audio_worker.RaftPeerEnvelope", "audio_worker.RaftPeerAnswer"},
      {"RaftPeer/CarryBatches", "audio_worker.RaftPeerBatch", "audio_worker.RaftPeerAnswer"},
      {"SystemService/StreamLoad", "audio_worker.StreamLoadRequest", "audio_worker.LoadSample"},
      {"SystemService/ReinitializeSystem", "google.protobuf.Empty", "audio_worker.ReinitializeSystemResponse"},
  };
  for (const SignatureRow& row : rows) {
    SCOPED_TRACE(row.method);
    // Needs a copy, because replace() on the next line changes the string in place and the row
    // holds a constant C string.
    std::string path = row.method;
    // Swaps the slash for a dot and adds the package: "RaftPeer/Carry" becomes
    // "audio_worker.RaftPeer.Carry". Each row must contain a slash, since without one find()
    // returns npos and replace() throws std::out_of_range.
    const std::string full = std::string(kPackage) + "." + path.replace(path.find('/'), 1, ".");
    const MethodDescriptor* method = Pool().FindMethodByName(full);
    ASSERT_NE(method, nullptr);
    // Compares type names as text, so replacing a message with another of identical fields still
    // fails. The contents of the messages are not examined here.
    EXPECT_EQ(method->input_type()->full_name(), row.input);
    EXPECT_EQ(method->output_type()->full_name(), row.output);
  }
}

// How a field is declared. kOptional means that the optional keyword is written in the schema, not
// merely that the field can be absent. Plain message fields and oneof members are therefore
// kSingle, for example StreamActivator.event_activator, which is also listed as a oneof member
// further down.
enum class Shape { kSingle, kRepeated, kOptional };
constexpr Shape kSingle = Shape::kSingle;
constexpr Shape kRepeated = Shape::kRepeated;
constexpr Shape kOptional = Shape::kOptional;

// Expected declaration of one field. The message and field names serve to find it, and the number,
// type and shape are what the test compares.
struct FieldRow {
  const char* message;
  const char* field;
  // The number identifies the field in the binary encoding, where the name does not appear. A peer
  // built with another number would treat the value as unknown or read it as a different field.
  int number;
  // The declared type, which is stricter than the wire encoding: int32 and uint32 are both varints
  // but treat negative values differently. For kMessage and kEnum the row does not say which
  // message or enum is meant.
  FieldDescriptor::Type type;
  Shape shape;
};

// Short names for the type column of the field table, each equal to the descriptor constant that
// field->type() returns.
constexpr auto kBool = FieldDescriptor::TYPE_BOOL;
constexpr auto kInt32 = FieldDescriptor::TYPE_INT32;
constexpr auto kInt64 = FieldDescriptor::TYPE_INT64;
constexpr auto kUint32 = FieldDescriptor::TYPE_UINT32;
constexpr auto kUint64 = FieldDescriptor::TYPE_UINT64;
constexpr auto kFloat = FieldDescriptor::TYPE_FLOAT;
constexpr auto kDouble = FieldDescriptor::TYPE_DOUBLE;
constexpr auto kString = FieldDescriptor::TYPE_STRING;
constexpr auto kBytes = FieldDescriptor::TYPE_BYTES;
constexpr auto kEnum = FieldDescriptor::TYPE_ENUM;
constexpr auto kMessage = FieldDescriptor::TYPE_MESSAGE;

TEST(ProtoSchema, FieldsCarryTheirWireNumbersAndTypes) {
  // Fields without a row are not checked. Equal names in related messages need not share a number:
  // sip_accounts is 23 in GetFullConfigurationResponse but 24 in FullConfigurationRequest, and
  // http_auth_profiles is 25 and 26. Types can differ too, as gain is a float in
  // AudioStreamChannelAssociation and an int32 in RemoteChannelToOutputDeviceAudio. Such rows must
  // not be aligned with each other.
  const std::vector<FieldRow> rows = {
      // shared.proto
      {"RemoteAddress", "security", 12, kMessage, kSingle},
      {"RemoteAddress", "avb_settings", 11, kMessage, kSingle},
      {"RemoteConnectionLiveStatus", "latency_ms", 27, kDouble, kOptional},
      {"RemoteConnectionLiveStatus", "media_clock_offset_ticks", 33, kInt64, kOptional},
      {"RemoteConnectionLiveStatus", "errors", 2, kEnum, kRepeated},
      {"RemoteConnectionLiveStatus", "redundant_legs", 47, kUint32, kSingle},
      {"AudioChannel", "core_id", 6, kInt32, kSingle},
      {"AudioChannel", "internal", 8, kBool, kSingle},
      {"StreamActivator", "event_activator", 7, kMessage, kSingle},
      {"SrtSettings", "passphrase_set", 10, kBool, kSingle},
      {"StreamSecurity", "partner_fingerprint", 9, kString, kSingle},
      {"AvbSettings", "destination_mac", 2, kBytes, kSingle},
      {"PacketLossConcealment", "ltc_channel", 8, kInt32, kSingle},
      {"SrtStatistics", "connection_age_ms", 20, kInt64, kSingle},
      // inbound_stream.proto
      {"InboundAudioStream", "packet_time_custom_microseconds", 12, kUint32, kSingle},
      {"InboundAudioStream", "channel_labels", 9, kString, kRepeated},
      {"InboundAudioStream", "encryption", 16, kEnum, kSingle},
      {"InboundAudioStream", "activators", 19, kMessage, kRepeated},
      {"GetInboundAudioStreamsActivityResponse", "status", 3, kEnum, kSingle},
      // input_device_audio.proto
      {"InputDeviceAudioStream", "direct_out", 15, kMessage, kSingle},
      {"InputDeviceAudioStream", "stream_name", 6, kString, kSingle},
      {"InputAudioDevice", "loopback", 13, kBool, kSingle},
      {"InputDirectOut", "encryption", 7, kEnum, kSingle},
      // outbound_stream.proto
      {"OutboundAudioStream", "session_version", 4, kInt32, kSingle},
      {"OutboundAudioStream", "activators", 16, kMessage, kRepeated},
      {"AudioStreamChannelAssociation", "gain", 5, kFloat, kSingle},
      {"ToneChannelAssociation", "tone_session_id", 4, kUint32, kOptional},
      {"GetOutboundAudioStreamActivityRequest", "session_ids", 2, kInt32, kRepeated},
      {"GetOutboundAudioStreamsActivityResponse", "destination_index", 5, kInt32, kSingle},
      // output_device_audio.proto
      {"RemoveOutputDeviceAudio", "device_id", 3, kInt32, kSingle},
      {"OutputDeviceAudio", "resolved_device_uid", 13, kString, kSingle},
      {"RemoteChannelToOutputDeviceAudio", "gain", 4, kInt32, kSingle},
      {"RemoveRemoteChannelFromOutputDeviceAudio", "remote_channels_index", 2, kInt32, kSingle},
      {"OutputAudioDevice", "uid", 12, kString, kSingle},
      // channel.proto
      {"SetChannelLabelsResponse", "status", 2, kEnum, kRepeated},
      // diagnostic_tools.proto
      {"MediaClock", "offset", 3, kUint64, kSingle},
      {"StreamLogsResponse", "timestamp_nanos", 2, kInt32, kSingle},
      {"ResetStreamStatisticsRequest", "all_streams", 3, kBool, kSingle},
      {"GetAudioChannelBufferResponse", "audio_buffer", 2, kBytes, kSingle},
      // tone_channel.proto
      {"ToneChannel", "intramesh_global", 7, kBool, kSingle},
      {"AdjustLevelOfToneChannels", "session_id", 3, kUint32, kOptional},
      {"RemoveToneChannelsRequest", "session_ids", 3, kUint32, kRepeated},
      // panel.proto
      {"PanelConfiguration", "listen_packet_time_custom_microseconds", 15, kUint32, kSingle},
      {"PanelConfiguration", "intramesh_global", 16, kBool, kSingle},
      {"KeyConfiguration", "activation_state", 6, kEnum, kSingle},
      {"StreamConnectedPanelsResponse", "panel_id", 2, kInt32, kRepeated},
      {"ChangeKeyStateRequest", "momentary", 5, kBool, kSingle},
      // partyline.proto
      {"PartyLine", "mesh_line_uuid", 11, kString, kSingle},
      {"PartyLine", "activators", 10, kMessage, kRepeated},
      {"JoinPartyLineRequest", "talk_channel", 4, kMessage, kSingle},
      {"LeavePartyLineRequest", "listen_db_level", 6, kInt32, kSingle},
      {"StreamPeerPartyLineTranscriptsRequest", "line_uuid", 5, kString, kSingle},
      {"MeshLineMember", "part", 9, kUint32, kOptional},
      {"PartyLineTranscription", "threads", 12, kInt32, kSingle},
      {"PartyLineTranscriptEvent", "status", 2, kMessage, kSingle},
      // web_user.proto
      {"WebUser", "video_profile", 18, kMessage, kSingle},
      {"WebRole", "pages", 6, kMessage, kRepeated},
      {"WebKeyTarget", "web_user_id", 3, kString, kSingle},
      {"WebKeyTarget", "label", 5, kString, kSingle},
      {"WebPanelSession", "core_receive_ms", 18, kDouble, kOptional},
      {"DeliverPeerTextRequest", "key_epoch", 9, kUint64, kSingle},
      {"DirectoryConfig", "entra_tenants", 16, kMessage, kRepeated},
      {"PanelAudioProfile", "codec", 1, kEnum, kOptional},
      // ptp.proto
      {"PtpStatusResponse", "gptp", 16, kMessage, kSingle},
      {"PtpStatusResponse", "offset_ns", 12, kDouble, kSingle},
      {"GptpStatus", "detail", 9, kString, kSingle},
      // key_exchange.proto
      {"MlkemPublicKeyMessage", "key_id", 4, kUint32, kSingle},
      {"PairedKeyRequest", "proof", 9, kBytes, kSingle},
      {"PairedKeyRequest", "timestamp_ms", 8, kInt64, kSingle},
      {"MlkemRekeyResponse", "legs", 1, kUint32, kSingle},
      // auth.proto
      {"AuthStatus", "trusted_cas", 15, kMessage, kRepeated},
      {"AuthStatus", "caller_permissions", 13, kEnum, kRepeated},
      {"ControllerInfo", "panel_auth_core_secret", 10, kBytes, kSingle},
      {"ActiveRpcStream", "messages_received", 11, kUint64, kSingle},
      // certificates.proto
      {"CertificateStatus", "restart_required", 9, kString, kRepeated},
      {"GenerateCertificatesRequest", "restart_if_needed", 7, kBool, kSingle},
      {"CreateSigningRequestResponse", "core_uri", 5, kString, kSingle},
      // system.proto
      {"GetFullConfigurationResponse", "sip_accounts", 23, kMessage, kRepeated},
      {"GetFullConfigurationResponse", "http_auth_profiles", 25, kMessage, kRepeated},
      {"GetFullConfigurationResponse", "webcams", 32, kMessage, kRepeated},
      {"GetFullConfigurationResponse", "party_line_members", 36, kMessage, kRepeated},
      {"GetFullConfigurationResponse", "panel_video_profile", 38, kMessage, kSingle},
      {"FullConfigurationRequest", "persist", 17, kBool, kSingle},
      {"FullConfigurationRequest", "stream_routing_incoming_streams", 18, kMessage, kRepeated},
      {"FullConfigurationRequest", "sip_accounts", 24, kMessage, kRepeated},
      {"FullConfigurationRequest", "http_auth_profiles", 26, kMessage, kRepeated},
      {"FullConfigurationRequest", "panel_roles", 36, kMessage, kRepeated},
      {"FullConfigurationRequest", "panel_audio_profile", 37, kMessage, kSingle},
      {"GetConfigStreamResponse", "revision", 2, kUint64, kSingle},
      {"GetConfigStreamResponse", "configuration", 4, kMessage, kSingle},
      {"ApplyConfigurationChangesRequest", "replace_party_line_members", 4, kBool, kSingle},
      {"ApplyConfigurationChangesResponse", "problems", 7, kString, kRepeated},
      {"SystemSettings", "video_dscp", 67, kInt64, kOptional},
      {"SystemSettings", "ptp_throttler", 16, kDouble, kOptional},
      {"SystemSettings", "log_level", 9, kInt32, kOptional},
      {"WebPanelSettings", "audio_profile", 17, kMessage, kSingle},
      {"WebPanelSettings", "http_redirect_port", 16, kInt64, kOptional},
      {"WebPanelStatus", "relayed_connections", 22, kUint32, kSingle},
      {"WebPanelStatus", "monitor_connections", 14, kUint32, kSingle},
      {"GetHeartbeatStreamResponse", "timestamp", 1, kInt32, kSingle},
      {"NetworkInterface", "multicast_capable", 16, kBool, kOptional},
      {"OperatingSystemInfo", "cloud_platform", 10, kString, kOptional},
      {"LoadSample", "accepting_new_users", 9, kBool, kSingle},
      {"UploadDataFolderRequest", "speech_models", 4, kEnum, kSingle},
      {"UploadDataFolderResponse", "backup_speech_models", 8, kMessage, kRepeated},
      {"SourceRouteResponse", "current_route_problem", 12, kBool, kSingle},
      // update.proto
      {"GetUpdateCapabilityResponse", "max_package_bytes", 9, kInt64, kSingle},
      {"UploadUpdatePackageRequest", "allow_downgrade", 7, kBool, kSingle},
      {"GetUpdateStatusResponse", "last_result_unix_ms", 8, kInt64, kSingle},
  };
  for (const FieldRow& row : rows) {
    SCOPED_TRACE(std::string(row.message) + "." + row.field);
    // The name is joined directly to the package, so a plain row name finds a top-level message. A
    // nested one would have to be written as "Outer.Inner".
    const auto* message = Pool().FindMessageTypeByName(std::string(kPackage) + "." + row.message);
    ASSERT_NE(message, nullptr) << "message missing";
    // The field is found by name and its number compared afterwards. A renamed field thus stops
    // the test as missing, while a renumbered one shows up as a mismatch with both numbers
    // printed.
    const FieldDescriptor* field = message->FindFieldByName(row.field);
    ASSERT_NE(field, nullptr) << "field missing";
    EXPECT_EQ(field->number(), row.number);
    EXPECT_EQ(field->type(), row.type);
    // This check and the next decide the shape together: kRepeated expects true and false,
    // kOptional false and true, kSingle false for both. Dropping optional from latency_ms would
    // keep its number and type and be caught only by the next line.
    EXPECT_EQ(field->is_repeated(), row.shape == Shape::kRepeated);
    EXPECT_EQ(field->has_optional_keyword(), row.shape == Shape::kOptional);
  }
}

TEST(ProtoSchema, OneofMembersShareTheirOneof) {
  // Each row holds "Message.oneof" and the complete list of the member fields. A field added to
  // one of these oneofs must be added here as well, because the count is compared.
  const std::vector<std::pair<const char*, std::vector<const char*>>> rows = {
      {"StreamActivator.activation",
       {"party_line_activator", "panel_key_activator", "system_activator", "event_activator"}},
      {"WebKeyTarget.target", {"party_line_id", "web_user_id", "channel"}},
      {"PartyLineTranscriptEvent.event", {"segment", "status"}},
  };
  for (const auto& [path, fields] : rows) {
    SCOPED_TRACE(path);
    const std::string text = path;
    // Splits at the first dot: "WebKeyTarget.target" gives the message "WebKeyTarget" and the
    // oneof "target". A nested message name would be cut too early by this.
    const std::string message_name = text.substr(0, text.find('.'));
    const std::string oneof_name = text.substr(text.find('.') + 1);
    const auto* message = Pool().FindMessageTypeByName(std::string(kPackage) + "." + message_name);
    ASSERT_NE(message, nullptr);
    const auto* oneof = message->FindOneofByName(oneof_name);
    ASSERT_NE(oneof, nullptr);
    // Equal counts, together with the membership check below, show that the oneof has the listed
    // fields and no others. Without the count an extra member would go unnoticed.
    ASSERT_EQ(oneof->field_count(), static_cast<int>(fields.size()));
    for (const char* field : fields) {
      // The next line calls a method on the same lookup result, so a missing field has to end the
      // test first.
      ASSERT_NE(message->FindFieldByName(field), nullptr) << field;
      // Comparing pointers is enough, since the pool keeps one descriptor for each oneof. A field
      // moved out of its oneof gives null here, which also differs. Such a move would let several
      // alternatives be set at once.
      EXPECT_EQ(message->FindFieldByName(field)->containing_oneof(), oneof) << field;
    }
  }
}

// Numbers that were given up stay free, so old senders are never misread.
TEST(ProtoSchema, RetiredFieldNumbersStayUnused) {
  // One row per retired number, so a message with two of them appears twice. Numbers 24 and 25 at
  // the top lie between sip_accounts and http_auth_profiles in their messages, which explains the
  // jumps from 23 to 25 and from 24 to 26 in the field table.
  const std::vector<std::pair<const char*, int>> rows = {
      {"GetFullConfigurationResponse", 24},
      {"FullConfigurationRequest", 25},
      {"GetConfigStreamResponse", 1},
      {"PartyLine", 9},
      {"JoinPartyLineRequest", 3},
      {"LeavePartyLineRequest", 3},
      {"StreamPeerPartyLineTranscriptsRequest", 1},
      {"StreamPeerPartyLineTranscriptsRequest", 2},
      {"StreamConnectedPanelsResponse", 1},
      {"WebPanelStatus", 13},
  };
  for (const auto& [name, number] : rows) {
    const auto* message = Pool().FindMessageTypeByName(std::string(kPackage) + "." + name);
    ASSERT_NE(message, nullptr) << name;
    // Fails when a field has taken the number again, whatever that field is called.
    EXPECT_EQ(message->FindFieldByNumber(number), nullptr) << name << " uses " << number;
    // An unused number is not enough: the message must also list it as reserved, because then the
    // protobuf compiler rejects a later field that tries to use it. Deleting the reserved
    // statement fails here even though no field has the number yet.
    EXPECT_TRUE(message->IsReservedNumber(number)) << name << " does not reserve " << number;
  }
}

// Expected number of one enum value. Enums travel as numbers, so the names can only mean the same
// on both sides while the numbers agree.
struct EnumRow {
  const char* enum_name;
  // The full value name with its prefix, as declared in the schema, for example "CODEC_WAVPACK" in
  // the enum "Codec".
  const char* value;
  int number;
};

TEST(ProtoSchema, EnumValuesCarryTheirNumbers) {
  // Values without a row are not checked. Several rows sit next to a number that EnumGapsStayEmpty
  // keeps free: AudioActionStatus has 3 and 5 around the empty 4, and EntityType has 16 and 18
  // around the empty 17. Closing such a gap by renumbering would fail in both tests.
  const std::vector<EnumRow> rows = {
      {"Permission", "PERMISSION_PUBLIC", 6},
      {"Permission", "PERMISSION_STREAM_KEY_EXCHANGE", 7},
      {"AudioActionStatus", "AUDIO_ACTION_STATUS_INVALID", 3},
      {"AudioActionStatus", "AUDIO_ACTION_STATUS_PORT_IN_USE", 5},
      {"EntityType", "ENTITYTYPE_PACKET_FORWARDING_CHANNEL", 16},
      {"EntityType", "ENTITYTYPE_NMOS", 18},
      {"EntityType", "ENTITYTYPE_WEBCAM", 25},
      {"Codec", "CODEC_WAVPACK", 7},
      {"PacketTime", "PACKETTIME_CUSTOM", 7},
      {"RemoteConnectionError", "REMOTE_CONNECTION_ERROR_RETURN_ROUTE_MISMATCH", 11},
      {"EncryptionMethod", "ENCRYPTION_MLKEM_GROUP", 3},
      {"MediaTransport", "MEDIA_TRANSPORT_AVB", 1},
      {"OutputDeviceActionStatus", "OUTPUT_DEVICE_ACTION_STATUS_INVALID", 3},
      {"LogSeverity", "LOG_SEVERITY_FATAL", 4},
      {"StreamKind", "STREAM_KIND_STREAM_ROUTING", 4},
      {"ToneShape", "TONE_SHAPE_SAWTOOTH", 4},
      {"PartyLineTranscriptionState", "PARTY_LINE_TRANSCRIPTION_STATE_ERROR", 4},
      {"PanelVideoCodec", "PANEL_VIDEO_CODEC_AV1", 3},
      {"PtpFault", "PTP_FAULT_WRONG_VERSION", 6},
      {"AuthRole", "AUTH_ROLE_PEER", 5},
      {"AuthRole", "AUTH_ROLE_STREAM_PARTNER", 6},
      {"AuthPrincipalKind", "AUTH_PRINCIPAL_KIND_CERTIFICATE", 3},
      {"CertificateSource", "CERTIFICATE_SOURCE_GENERATED", 3},
      {"SystemActionStatus", "SYSTEM_ACTION_STATUS_PORT_IN_USE", 5},
      {"WebPanelCertificateOrigin", "WEB_PANEL_CERTIFICATE_ORIGIN_ENVIRONMENT", 3},
      {"SpeechModelsOnRestore", "SPEECH_MODELS_ON_RESTORE_REMOVE", 1},
      {"UpdateState", "UPDATE_STATE_SUCCEEDED", 5},
  };
  for (const EnumRow& row : rows) {
    SCOPED_TRACE(std::string(row.enum_name) + "." + row.value);
    const auto* type = Pool().FindEnumTypeByName(std::string(kPackage) + "." + row.enum_name);
    ASSERT_NE(type, nullptr);
    // The search is limited to this enum, so a value that was moved to another enum counts as
    // missing even if its name and number are unchanged.
    const auto* value = type->FindValueByName(row.value);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->number(), row.number);
  }
}

// Numbers an enum leaves out on purpose are never sent.
TEST(ProtoSchema, EnumGapsStayEmpty) {
  // Covers enums only by the absence of a value. Unlike the test for retired field numbers, it
  // does not ask for the number to be reserved.
  const std::vector<std::pair<const char*, int>> rows = {
      {"AudioActionStatus", 4},
      {"SystemActionStatus", 4},
      {"EntityType", 17},
  };
  for (const auto& [name, number] : rows) {
    const auto* type = Pool().FindEnumTypeByName(std::string(kPackage) + "." + name);
    ASSERT_NE(type, nullptr) << name;
    // Returns null when no value is declared with the number. An EXPECT is enough, as nothing is
    // read through the result, and the remaining rows are still checked.
    EXPECT_EQ(type->FindValueByNumber(number), nullptr) << name << " has " << number;
  }
}

// The generated service classes and stubs of the schema link into a binary.
TEST(ProtoSchema, GeneratedServiceCodeLinks) {
  // Both sides are C strings, so EXPECT_STREQ is needed to compare the text. EXPECT_EQ would
  // compare the addresses.
  EXPECT_STREQ(audio_worker::AuthService::service_full_name(), "audio_worker.AuthService");
  EXPECT_STREQ(audio_worker::SystemService::service_full_name(), "audio_worker.SystemService");
  // The rest of the test sends a nested message through serialization and back. It sets one entry
  // of a repeated field and one optional scalar, and leaves another optional scalar unset, so that
  // the checks at the end can cover all three cases.
  audio_worker::GetFullConfigurationResponse configuration;
  // add_inbound_streams() appends an empty entry and returns a pointer to it. The message owns
  // that entry, so nothing has to be freed.
  configuration.add_inbound_streams()->set_session_id(7);
  // mutable_panel_audio_profile() creates the submessage and marks it as present. Its codec is
  // deliberately not touched, because the last check relies on that.
  configuration.mutable_panel_audio_profile()->set_bitrate_kbps(64);
  audio_worker::GetConfigStreamResponse revision;
  revision.set_revision(3);
  *revision.mutable_configuration() = configuration;

  // Parsing goes into a fresh object, so whatever the checks find must have come through the
  // serialized bytes and not from the messages built above.
  audio_worker::GetConfigStreamResponse parsed;
  // ParseFromString() returns false on malformed input, and the contents would then mean nothing
  // to the checks below, so the test stops.
  ASSERT_TRUE(parsed.ParseFromString(revision.SerializeAsString()));
  EXPECT_EQ(parsed.revision(), 3u);
  // Guards the access to entry 0 on the next line, which is valid only if the list came back with
  // an entry.
  ASSERT_EQ(parsed.configuration().inbound_streams_size(), 1);
  EXPECT_EQ(parsed.configuration().inbound_streams(0).session_id(), 7u);
  // Presence has to survive the trip, not just values. bitrate_kbps was set to 64, so its has_
  // method returns true after parsing.
  EXPECT_TRUE(parsed.configuration().panel_audio_profile().has_bitrate_kbps());
  // codec was never set and must come back as absent. That lets a receiver tell "not given" from a
  // codec sent with the value zero, and it depends on the optional keyword that the field table
  // expects for PanelAudioProfile.codec.
  EXPECT_FALSE(parsed.configuration().panel_audio_profile().has_codec());
}

}  // namespace
