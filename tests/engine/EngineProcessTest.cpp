// The engine program run as a real process on a temporary data folder and a
// free port, asked from outside with gRPC's own client: health, reflection in
// both versions, the server information, the health-check tool, the local
// socket and the stop on a signal.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/sync_stream.h>

#include "support/EngineListeners.h"
#include "support/FreePort.h"
#include "auth.grpc.pb.h"
#include "certificates.grpc.pb.h"
#include "intermesh_configuration.grpc.pb.h"
#include "partyline.grpc.pb.h"
#include "ptp.grpc.pb.h"
#include "reflection_wire.pb.h"
#include "scheduler.grpc.pb.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/WiringCheck.h"
#include "system.grpc.pb.h"
#include "system_events.grpc.pb.h"
#include "tone_channel.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using orvex::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

constexpr char kHealthCheck[] = "/grpc.health.v1.Health/Check";
constexpr char kReflectionV1[] = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
constexpr char kReflectionV1Alpha[] = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";

// A TCP port that nothing listens on right now.
using orvex::testing::FreePort;

std::string ToString(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string text;
  if (!buffer.Dump(&slices).ok()) return text;
  for (const auto& slice : slices) text.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return text;
}

// grpc.health.v1.Health/Check for the whole server (an empty request); the
// serving status number (1 SERVING), or -1 when the call failed.
int HealthStatus(const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds deadline) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  // Waiting keeps the channel polled, so a reconnect is tried while the call waits.
  context.set_wait_for_ready(true);
  grpc::ByteBuffer request;
  grpc::Slice empty("");
  request = grpc::ByteBuffer(&empty, 1);
  grpc::ByteBuffer response;
  const grpc::Status status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      channel.get(), grpc::internal::RpcMethod(kHealthCheck, grpc::internal::RpcMethod::NORMAL_RPC), &context,
      request, &response);
  if (!status.ok()) return -1;
  const std::string bytes = ToString(response);
  if (bytes.empty()) return 0;  // UNKNOWN, the default value
  if (bytes.size() == 2 && bytes[0] == 0x08) return bytes[1];
  return -1;
}

// grpc.health.v1.Health/Watch for the whole server: the first status it sends.
int WatchedStatus(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::Slice empty("");
  const grpc::ByteBuffer request(&empty, 1);
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> stream(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
          channel.get(),
          grpc::internal::RpcMethod("/grpc.health.v1.Health/Watch", grpc::internal::RpcMethod::SERVER_STREAMING),
          &context, request));
  grpc::ByteBuffer response;
  int status = -1;
  if (stream->Read(&response)) {
    const std::string bytes = ToString(response);
    if (bytes.size() == 2 && bytes[0] == 0x08) status = bytes[1];
  }
  context.TryCancel();
  stream->Finish();
  return status;
}

// Reflection requests sent on one stream of the method path, the answers it got.
std::vector<orvex::reflection_wire::ServerReflectionResponse> Reflect(
    const std::shared_ptr<grpc::Channel>& channel, const char* method,
    const std::vector<orvex::reflection_wire::ServerReflectionRequest>& requests, grpc::Status& status) {
  using Request = orvex::reflection_wire::ServerReflectionRequest;
  using Response = orvex::reflection_wire::ServerReflectionResponse;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 5s);
  std::unique_ptr<grpc::ClientReaderWriter<Request, Response>> stream(
      grpc::internal::ClientReaderWriterFactory<Request, Response>::Create(
          channel.get(), grpc::internal::RpcMethod(method, grpc::internal::RpcMethod::BIDI_STREAMING), &context));
  std::vector<Response> responses;
  for (const auto& request : requests) stream->Write(request);
  stream->WritesDone();
  Response response;
  while (stream->Read(&response)) responses.push_back(response);
  status = stream->Finish();
  return responses;
}

std::set<std::string> ListedServices(const std::shared_ptr<grpc::Channel>& channel, const char* method) {
  orvex::reflection_wire::ServerReflectionRequest request;
  request.set_list_services("");
  grpc::Status status;
  const auto responses = Reflect(channel, method, {request}, status);
  EXPECT_TRUE(status.ok()) << method << ": " << status.error_message();
  std::set<std::string> names;
  for (const auto& response : responses) {
    for (const auto& service : response.list_services_response().service()) names.insert(service.name());
  }
  return names;
}

// The files that reflection returns for a symbol, by name.
std::set<std::string> FilesContaining(const std::shared_ptr<grpc::Channel>& channel, const char* method,
                                      const std::string& symbol) {
  orvex::reflection_wire::ServerReflectionRequest request;
  request.set_file_containing_symbol(symbol);
  grpc::Status status;
  const auto responses = Reflect(channel, method, {request}, status);
  EXPECT_TRUE(status.ok()) << status.error_message();
  std::set<std::string> files;
  for (const auto& response : responses) {
    for (const auto& bytes : response.file_descriptor_response().file_descriptor_proto()) {
      google::protobuf::FileDescriptorProto file;
      if (file.ParseFromString(bytes)) files.insert(file.name());
    }
  }
  return files;
}

class EngineProcessTest : public ::testing::Test {
 protected:
  void WriteSettings(const std::string& extra_system_config = "") {
    std::ofstream ini(data_.file("audio_mixing_engine.ini"));
    ini << "[system_config]\nrpc_port = " << port_ << "\n"
        << orvex::testing::ListenerPorts(data_.path(), extra_system_config) << extra_system_config;
  }

  std::unique_ptr<ChildProcess> StartEngine() {
    return std::make_unique<ChildProcess>(
        ORVEX_ENGINE_PATH, std::vector<std::string>{"--data-dir", data_.path().string(), "--no-startup-delay"});
  }

  // A data folder of its own at `folder` (made, with the settings of this
  // case's port and listener ports), and an engine started on it as the
  // packaged service starts one: the folder is its working folder.
  void MakeDataFolder(const std::filesystem::path& folder) {
    std::filesystem::create_directory(folder);
    std::ofstream ini(folder / "audio_mixing_engine.ini");
    ini << "[system_config]\nrpc_port = " << port_ << "\n" << orvex::testing::ListenerPorts(folder);
  }
  static std::unique_ptr<ChildProcess> StartEngineIn(const std::filesystem::path& folder) {
    return std::make_unique<ChildProcess>(ORVEX_ENGINE_PATH, ORVEX_ENGINE_PATH,
                                          std::vector<std::string>{"--data-dir", folder.string(), "--no-startup-delay"},
                                          std::vector<std::string>{}, folder.string());
  }

  // Polls the health service until it answers SERVING or the time is up.
  bool WaitServing(ChildProcess& engine, const std::shared_ptr<grpc::Channel>& channel,
                   std::chrono::milliseconds limit = 20s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (HealthStatus(channel, 200ms) == 1) return true;
      engine.ReadFor(20ms);
    }
    return false;
  }

  int HealthCheckTool() {
    ChildProcess tool(ORVEX_ENGINE_PATH, {"--health-check", "--data-dir", data_.path().string()});
    const auto code = tool.Wait(20s);
    return code ? *code : -1;
  }

  // Reconnects quickly, so that polling sees the server soon after it listens.
  std::shared_ptr<grpc::Channel> TcpChannel() const {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 20);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(),
                                     args);
  }

  std::string SocketPath() const { return data_.file("grpc.sock"); }

  // The local socket the auth status names, asked on the TCP port.
  static std::string StatusLocalSocketPath(const std::shared_ptr<grpc::Channel>& tcp) {
    audio_worker::AuthStatus status;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    const grpc::Status got =
        audio_worker::AuthService::NewStub(tcp)->GetAuthStatus(&context, google::protobuf::Empty(), &status);
    return got.ok() ? status.local_socket_path() : "GetAuthStatus failed: " + got.error_message();
  }

  // Stops the engine with SIGTERM: it exits cleanly, within 2 s.
  static void ExpectQuickStopOnSigterm(ChildProcess& engine) {
    const auto signalled = Clock::now();
    engine.Signal(SIGTERM);
    EXPECT_EQ(engine.Wait(10s), 0) << engine.err();
    EXPECT_LT(Clock::now() - signalled, 2s) << engine.err();
  }

  orvex::testing::TempFolder data_;
  int port_ = FreePort();
};

TEST_F(EngineProcessTest, ServesHealthReflectionAndServerInfoThenStopsOnSigterm) {
  WriteSettings();
  // A stale socket of an earlier run is replaced.
  {
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, SocketPath().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
  }
  auto engine = StartEngine();
  ASSERT_TRUE(engine->started());
  auto tcp = TcpChannel();
  ASSERT_TRUE(WaitServing(*engine, tcp)) << engine->err();

  // The banner is the first line of the run.
  ASSERT_TRUE(engine->WaitForStderr("\n", 10s));
  const std::string& log = engine->err();
  const std::string first_line = log.substr(0, log.find('\n'));
  EXPECT_TRUE(first_line.starts_with("I")) << first_line;
  EXPECT_TRUE(first_line.ends_with("] Orvex Core v0.6.7")) << first_line;

  // The local socket: owner-only, answering without credentials. It opens
  // just after the TCP port; the engine says when.
  ASSERT_TRUE(engine->WaitForStderr("gRPC local socket (no credentials needed) at", 10s));
  struct stat info{};
  ASSERT_EQ(::stat(SocketPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto local = grpc::CreateChannel("unix:" + SocketPath(), grpc::InsecureChannelCredentials());
  EXPECT_EQ(HealthStatus(local, 5s), 1);
  EXPECT_EQ(WatchedStatus(tcp), 1);

  // Both reflection versions list the same services, the health and
  // reflection services among them.
  const auto v1 = ListedServices(tcp, kReflectionV1);
  const auto v1alpha = ListedServices(tcp, kReflectionV1Alpha);
  EXPECT_EQ(v1, v1alpha);
  for (const char* name : {"audio_worker.SystemService", "audio_worker.PtpService", "grpc.health.v1.Health",
                           "grpc.reflection.v1alpha.ServerReflection", "grpc.reflection.v1.ServerReflection"}) {
    EXPECT_TRUE(v1.count(name)) << name;
  }
  EXPECT_EQ(ListedServices(local, kReflectionV1), v1);

  // Descriptors come from the compiled-in pool, also of schema files that no
  // engine code names yet.
  EXPECT_TRUE(FilesContaining(tcp, kReflectionV1, "audio_worker.SystemService").count("system.proto"));
  EXPECT_TRUE(FilesContaining(tcp, kReflectionV1, "audio_worker.SchedulerService").count("scheduler.proto"));
  EXPECT_TRUE(FilesContaining(tcp, kReflectionV1Alpha, "audio_worker.PtpService").count("ptp.proto"));
  // Every listed service can be described, in both versions: a reflection
  // client can call health by name.
  for (const std::string& name : v1) {
    EXPECT_FALSE(FilesContaining(tcp, kReflectionV1, name).empty()) << name;
    EXPECT_FALSE(FilesContaining(tcp, kReflectionV1Alpha, name).empty()) << name;
  }
  EXPECT_TRUE(FilesContaining(tcp, kReflectionV1, "grpc.health.v1.Health").count("grpc_health_v1.proto"));
  EXPECT_TRUE(FilesContaining(tcp, kReflectionV1, "grpc.health.v1.HealthCheckResponse.ServingStatus")
                  .count("grpc_health_v1.proto"));
  EXPECT_TRUE(FilesContaining(tcp, kReflectionV1, "grpc.reflection.v1.ServerReflection")
                  .count("grpc_reflection_v1.proto"));

  // An unknown symbol is answered with an error response, not a broken stream.
  orvex::reflection_wire::ServerReflectionRequest unknown;
  unknown.set_file_containing_symbol("no.such.Symbol");
  grpc::Status status;
  orvex::reflection_wire::ServerReflectionRequest list;
  list.set_list_services("");
  // Several requests on one v1 stream are answered in order.
  const auto answers = Reflect(tcp, kReflectionV1, {unknown, list, unknown}, status);
  EXPECT_TRUE(status.ok());
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].error_response().error_code(), static_cast<int>(grpc::StatusCode::NOT_FOUND));
  EXPECT_EQ(answers[0].original_request().file_containing_symbol(), "no.such.Symbol");
  EXPECT_EQ(answers[1].list_services_response().service_size(), static_cast<int>(v1.size()));
  EXPECT_TRUE(answers[2].has_error_response());

  // The server information, asked without credentials.
  audio_worker::ServerInfo server_info;
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    const auto got = audio_worker::SystemService::NewStub(tcp)->GetServerInfo(
        &context, google::protobuf::Empty(), &server_info);
    ASSERT_TRUE(got.ok()) << got.error_message();
  }
  EXPECT_EQ(server_info.semver(), "0.6.7");
  EXPECT_EQ(server_info.build_id(), "v0.6.7");
  EXPECT_EQ(server_info.git_sha().size(), 8u);
  EXPECT_TRUE(server_info.is_release());
  EXPECT_GE(server_info.uptime_seconds(), 0);
  EXPECT_GT(server_info.start_unix_time(), 0);
  EXPECT_EQ(server_info.startup_error(), "");
  EXPECT_TRUE(server_info.has_media_capabilities());
  EXPECT_EQ(server_info.hardware_board(), "");

  EXPECT_EQ(HealthCheckTool(), 0);

  // An idle client that is not polling would hold its connection until the
  // deadline; these clients leave first.
  tcp.reset();
  local.reset();
  ExpectQuickStopOnSigterm(*engine);
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
  EXPECT_EQ(HealthCheckTool(), 1);

  const std::string& whole = engine->err();
  EXPECT_NE(whole.find("gRPC server reflection enabled"), std::string::npos);
  EXPECT_NE(whole.find("gRPC local socket (no credentials needed) at " + SocketPath()), std::string::npos);
  EXPECT_NE(whole.find("gRPC Server listening on 0.0.0.0:" + std::to_string(port_) + " (insecure)"),
            std::string::npos)
      << whole;
  EXPECT_EQ(whole.find("SAFE MODE"), std::string::npos);
  // The audio system started free-running (PTP locked at once) and stopped again.
  for (const char* line : {"AES67Worker::StartSystem", "InputDeviceManager::enable", "ToneChannelManager",
                           "Aes67 worker started after ptp sync", "AES67Worker::StopSystem",
                           "OutputDeviceManager::TeardownAllOutputDeviceAudioStreams",
                           "InputDeviceManager::TeardownAllInputDeviceAudioStreams",
                           "NMOS disabled; skipping NMOS subsystem",
                           "NMOS controller disabled; skipping controller subsystem"}) {
    EXPECT_NE(whole.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(whole.find("waiting for PTP sync"), std::string::npos);
}

TEST_F(EngineProcessTest, SafeModeRefusesTheApiWithTheReason) {
  // An interface that does not exist on this host puts the engine in safe mode.
  WriteSettings("ptp_interface_address = orvexnone9\n");
  auto engine = StartEngine();
  auto tcp = TcpChannel();
  ASSERT_TRUE(WaitServing(*engine, tcp)) << engine->err();

  audio_worker::ServerInfo server_info;
  {
    grpc::ClientContext context;
    ASSERT_TRUE(audio_worker::SystemService::NewStub(tcp)
                    ->GetServerInfo(&context, google::protobuf::Empty(), &server_info)
                    .ok());
  }
  const std::string reason = server_info.startup_error();
  EXPECT_NE(reason.find("orvexnone9"), std::string::npos) << reason;

  {
    grpc::ClientContext context;
    audio_worker::PtpStatusResponse ptp;
    const grpc::Status refused =
        audio_worker::PtpService::NewStub(tcp)->GetPtpStatus(&context, google::protobuf::Empty(), &ptp);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(refused.error_message(), "Orvex Core is in safe mode: " + reason);
  }

  // The reason is also the alarm condition of the start, open to clients in safe mode.
  {
    grpc::ClientContext context;
    audio_worker::GetActiveConditionsResponse active;
    ASSERT_TRUE(audio_worker::SystemEventService::NewStub(tcp)->GetActiveConditions(&context, {}, &active).ok());
    ASSERT_GE(active.conditions_size(), 1);
    EXPECT_EQ(active.conditions(0).condition_id(), "system/startup");
    EXPECT_EQ(active.conditions(0).severity(), audio_worker::SYSTEM_EVENT_SEVERITY_ALARM);
    EXPECT_EQ(active.conditions(0).title(), "Orvex Core is in safe mode");
    EXPECT_EQ(active.conditions(0).detail(), reason);
  }

  // Reflection stays open to repair tools.
  EXPECT_TRUE(ListedServices(tcp, kReflectionV1).count("audio_worker.SystemService"));
  // An engine in safe mode does not count as healthy.
  EXPECT_EQ(HealthCheckTool(), 1);

  tcp.reset();
  ExpectQuickStopOnSigterm(*engine);
  const std::string& log = engine->err();
  EXPECT_NE(log.find("] SAFE MODE: " + reason + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("SAFE MODE: gRPC Server listening on 0.0.0.0:" + std::to_string(port_)), std::string::npos);
  EXPECT_LT(log.find("Orvex Core v0.6.7"), log.find("SAFE MODE: "));
  EXPECT_EQ(log.find("AES67Worker::StartSystem"), std::string::npos);
}

TEST_F(EngineProcessTest, WitnessModeServesTheApiAndSaysSo) {
  WriteSettings();
  std::ofstream(data_.file("intramesh.ini"))
      << "[intramesh]\nraft_endpoint = :" << orvex::testing::FreePort() << "\nwitness = true\n";
  // The core's own configuration, kept for when it is no longer a witness.
  const std::string stored = "{\"partyLines\": []}\n";
  std::ofstream(data_.file("default.config.json")) << stored;
  auto engine = StartEngine();
  auto tcp = TcpChannel();
  ASSERT_TRUE(WaitServing(*engine, tcp)) << engine->err();
  ASSERT_TRUE(engine->WaitForStderr("WITNESS: gRPC Server listening on 0.0.0.0:" + std::to_string(port_) +
                                        "; voting in the Intermesh only",
                                    10s))
      << engine->err();
  // The scheduler's methods are served and say why a witness runs no event.
  EXPECT_TRUE(ListedServices(tcp, kReflectionV1).count("audio_worker.SchedulerService"));
  {
    const auto scheduler = audio_worker::SchedulerService::NewStub(tcp);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    audio_worker::QueryEventsResponse events;
    const grpc::Status status = scheduler->QueryEvents(&context, audio_worker::QueryEventsRequest(), &events);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(),
              "this core is a mesh witness (witness in intramesh.ini), which runs no scheduled events");
  }
  // A witness runs no audio and keeps no configuration: a change of either
  // is refused, not answered and forgotten; reads are answered.
  const std::string refusal =
      "this core is a mesh witness (witness in intramesh.ini), which runs no audio and keeps no configuration";
  const auto call = [&](auto method) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    return method(context);
  };
  const auto party_lines = audio_worker::PartyLineService::NewStub(tcp);
  const auto system = audio_worker::SystemService::NewStub(tcp);
  const std::vector<std::pair<const char*, std::function<grpc::Status(grpc::ClientContext&)>>> calls = {
      {"AddPartyLines",
       [&](grpc::ClientContext& context) {
         audio_worker::AddPartyLinesRequest request;
         request.add_partylines()->set_party_line_id(7);
         audio_worker::AddPartyLinesResponse response;
         return party_lines->AddPartyLines(&context, request, &response);
       }},
      {"ClearConfiguration", [&](grpc::ClientContext& context) {
         audio_worker::ClearConfigurationResponse response;
         return system->ClearConfiguration(&context, google::protobuf::Empty(), &response);
       }}};
  for (const auto& [name, method] : calls) {
    const grpc::Status status = call(method);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << name;
    EXPECT_EQ(status.error_message(), refusal) << name;
  }
  {
    audio_worker::GetPartyLinesResponse lines;
    const audio_worker::GetPartyLinesRequest all;
    const grpc::Status status = call([&](grpc::ClientContext& context) {
      return party_lines->GetPartyLines(&context, all, &lines);
    });
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(lines.partylines_size(), 0);
  }
  tcp.reset();
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(10s), 0);
  EXPECT_EQ(orvex::testing::ReadWholeFile(data_.file("default.config.json")), stored);
  EXPECT_NE(engine->err().find("WITNESS: this core only takes part in the Intermesh vote"), std::string::npos);
  EXPECT_EQ(engine->err().find("SAFE MODE"), std::string::npos);
  // A witness starts no NMOS, and has nothing to say about it.
  EXPECT_EQ(engine->err().find("NMOS disabled"), std::string::npos);
}

// A core that may not run its browser panel says why in the panel's status:
// safe mode with its reason, or the mesh witness it is (which is not safe
// mode, and which no reason ends). A witness takes a change of the panel's
// settings with a warning that says so; safe mode refuses the change.
TEST_F(EngineProcessTest, ACoreWithoutItsPanelSaysWhyInThePanelStatus) {
  struct Row {
    const char* what;
    std::string settings;
    std::string intramesh;
    std::string error;    // the status's error begins so
    std::string warning;  // of enabling the panel; empty: the call is refused, with the status's error
  };
  const std::string raft = "raft_endpoint = :" + std::to_string(orvex::testing::FreePort()) + "\n";
  const std::string witness = "this core is a mesh witness (witness in intramesh.ini), which serves no browser panel";
  const std::vector<Row> rows{
      {"safe mode", "ptp_interface_address = orvexnone9\n", "[intramesh]\n" + raft, "Orvex Core is in safe mode: ptp_",
       ""},
      {"witness", "", "[intramesh]\n" + raft + "witness = true\n", witness,
       witness + "; it starts with these settings once the core is no longer a witness"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::ofstream(data_.file("intramesh.ini")) << row.intramesh;
    WriteSettings(row.settings);
    auto engine = StartEngine();
    auto tcp = TcpChannel();
    ASSERT_TRUE(WaitServing(*engine, tcp)) << engine->err();
    ASSERT_TRUE(engine->WaitForStderr("gRPC local socket (no credentials needed) at", 10s)) << engine->err();
    const auto system = audio_worker::SystemService::NewStub(
        grpc::CreateChannel("unix:" + SocketPath(), grpc::InsecureChannelCredentials()));
    {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 10s);
      audio_worker::WebPanelStatus status;
      ASSERT_TRUE(system->GetWebPanelStatus(&context, audio_worker::GetWebPanelStatusRequest(), &status).ok());
      EXPECT_EQ(status.state(), audio_worker::WEB_PANEL_STATE_UNAVAILABLE);
      EXPECT_EQ(status.error().rfind(row.error, 0), 0u) << status.error();
      if (!row.warning.empty()) {
        EXPECT_EQ(status.error(), row.error);
      }
    }
    {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 10s);
      audio_worker::SetWebPanelEnabledRequest request;
      request.set_enabled(true);
      audio_worker::WebPanelActionResponse response;
      const grpc::Status call = system->SetWebPanelEnabled(&context, request, &response);
      if (row.warning.empty()) {
        EXPECT_FALSE(call.ok());
        EXPECT_EQ(call.error_message().rfind(row.error, 0), 0u) << call.error_message();
      } else {
        ASSERT_TRUE(call.ok()) << call.error_message();
        ASSERT_FALSE(response.warnings().empty()) << response.DebugString();
        EXPECT_EQ(response.warnings(response.warnings_size() - 1), row.warning);
        EXPECT_EQ(response.web_panel_status().state(), audio_worker::WEB_PANEL_STATE_UNAVAILABLE);
        EXPECT_EQ(response.web_panel_status().error(), row.error);
      }
    }
    tcp.reset();
    ExpectQuickStopOnSigterm(*engine);
  }
}

// Every hook record and source list the start-up and the RPC thread fill is
// checked at start-up against what the mode needs: in normal, witness and
// safe mode the engine checks each record its mode builds and leaves none of
// the needed members empty; the whole log is read once the engine ended. The
// mesh, a failover pair and NMOS with SIP have cases of their own beside
// their suites (support/WiringCheck.h).
TEST_F(EngineProcessTest, EveryHookTheModeNeedsIsWired) {
  struct Mode {
    const char* name;
    std::string settings;
    bool witness;
    std::vector<std::string> records;
  };
  // The records each mode fills: the start-up's, then the RPC thread's.
  std::vector<std::string> witness = orvex::testing::WiringRecordsOfEveryMode();
  witness.emplace_back("FailoverMonitor::Hooks");
  const std::vector<Mode> modes = {
      {"normal", "", false, orvex::testing::WiringRecordsOfAServingEngine()},
      {"witness", "", true, witness},
      {"safe", "ptp_interface_address = orvexnone9\n", false, orvex::testing::WiringRecordsOfEveryMode()},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    WriteSettings(mode.settings);
    std::ofstream(data_.file("intramesh.ini")) << "[intramesh]\nraft_endpoint = :" << orvex::testing::FreePort()
                                               << "\nwitness = " << (mode.witness ? "true" : "false")
                                               << "\n";
    auto engine = StartEngine();
    for (const std::string& record : mode.records) {
      EXPECT_TRUE(engine->WaitForStderr("wiring: " + record + " checked", 30s)) << record << "\n" << engine->err();
    }
    engine->Signal(SIGTERM);
    EXPECT_EQ(engine->Wait(10s), 0);
    const std::string& log = engine->err();
    for (const std::string& record : mode.records) {
      EXPECT_NE(log.find("wiring: " + record + " checked, 0 required members unset"), std::string::npos) << record;
    }
    EXPECT_EQ(orvex::testing::UnsetWiringLines(log), "");
  }
}

// A client of the system event stream on the local socket sees the snapshot,
// SNAPSHOT_COMPLETE, and then the condition that an anonymous TCP call raises
// in permissive mode, once; the marker after it is a bad-credential event.
TEST_F(EngineProcessTest, SystemEventStreamSendsTheSnapshotThenEachLiveChangeOnce) {
  WriteSettings("[grpc_auth]\nmode = permissive\n");
  auto engine = StartEngine();
  auto tcp = TcpChannel();
  ASSERT_TRUE(WaitServing(*engine, tcp)) << engine->err();
  ASSERT_TRUE(engine->WaitForStderr("gRPC local socket (no credentials needed) at", 10s));
  auto local = grpc::CreateChannel("unix:" + SocketPath(), grpc::InsecureChannelCredentials());
  auto local_events = audio_worker::SystemEventService::NewStub(local);

  // Destroyed before the stop: a client call object that lives on holds the
  // server's shutdown to its deadline.
  auto stream_context = std::make_unique<grpc::ClientContext>();
  stream_context->set_deadline(std::chrono::system_clock::now() + 20s);
  auto stream = local_events->StreamSystemEvents(stream_context.get(), {});
  audio_worker::SystemEvent event;
  std::uint64_t snapshot_sequence = 0;
  std::string boot_id;
  while (stream->Read(&event)) {
    if (event.kind() == audio_worker::SYSTEM_EVENT_KIND_SNAPSHOT_COMPLETE) {
      snapshot_sequence = event.sequence();
      boot_id = event.boot_id();
      break;
    }
    EXPECT_EQ(event.kind(), audio_worker::SYSTEM_EVENT_KIND_ACTIVE) << event.condition_id();
  }
  ASSERT_GE(snapshot_sequence, 1u) << "the start event comes first";
  EXPECT_EQ(boot_id.size(), 32u);

  auto tcp_events = audio_worker::SystemEventService::NewStub(tcp);
  audio_worker::GetActiveConditionsResponse active;
  {
    grpc::ClientContext anonymous;
    ASSERT_TRUE(tcp_events->GetActiveConditions(&anonymous, {}, &active).ok()) << "permissive lets it through";
  }
  {
    grpc::ClientContext bad;
    bad.AddMetadata("authorization", "Basic dXNlcjpwYXNz");
    ASSERT_TRUE(tcp_events->GetActiveConditions(&bad, {}, &active).ok());
  }

  int would_refuse_raised = 0;
  std::uint64_t last_sequence = snapshot_sequence;
  bool marker = false;
  while (!marker && stream->Read(&event)) {
    EXPECT_GT(event.sequence(), last_sequence) << "no change twice, none out of order";
    last_sequence = event.sequence();
    EXPECT_EQ(event.boot_id(), boot_id);
    if (event.condition_id() == "grpc_auth/would_refuse" && event.kind() == audio_worker::SYSTEM_EVENT_KIND_RAISED &&
        event.detail().ends_with("; 1 so far")) {
      ++would_refuse_raised;
      EXPECT_EQ(event.severity(), audio_worker::SYSTEM_EVENT_SEVERITY_WARNING);
    }
    marker = event.title() == "gRPC calls with an invalid or revoked credential";
  }
  ASSERT_TRUE(marker) << engine->err();
  EXPECT_EQ(would_refuse_raised, 1);
  stream_context->TryCancel();
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
  stream.reset();
  stream_context.reset();

  {
    grpc::ClientContext context;
    ASSERT_TRUE(local_events->GetActiveConditions(&context, {}, &active).ok());
  }
  EXPECT_EQ(active.boot_id(), boot_id);
  EXPECT_GE(active.sequence(), last_sequence);
  bool listed = false;
  for (const auto& condition : active.conditions()) listed |= condition.condition_id() == "grpc_auth/would_refuse";
  EXPECT_TRUE(listed);

  local_events.reset();
  tcp_events.reset();
  local.reset();
  tcp.reset();
  ExpectQuickStopOnSigterm(*engine);
  const std::string& log = engine->err();
  EXPECT_NE(log.find("SystemEventService::StreamSystemEvents"), std::string::npos);
  EXPECT_NE(log.find("SystemEvent raised [grpc_auth/would_refuse] gRPC calls would be refused"), std::string::npos);
  EXPECT_NE(log.find("SystemEvent event [] Orvex Core stopping"), std::string::npos);
}

TEST_F(EngineProcessTest, PortTakenLogsOneErrorAndTheEngineStillStops) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  WriteSettings("[grpc_auth]\nlocal_socket = false\n");

  auto engine = StartEngine();
  const std::string failure = "could not start grpc server on 0.0.0.0:" + std::to_string(port_);
  ASSERT_TRUE(engine->WaitForStderr(failure, 20s)) << engine->err();
  ASSERT_TRUE(engine->WaitForStderr("The engine is running.", 20s)) << engine->err();
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(10s), 0);
  ::close(holder);

  const std::string& log = engine->err();
  EXPECT_EQ(log.find(failure), log.rfind(failure));
  EXPECT_EQ(log.find("gRPC Server listening"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
}

// Only a socket is removed from where the local socket goes: a file or a
// folder someone put there stays as it is, and the API serves on TCP only.
TEST_F(EngineProcessTest, SomethingOtherThanASocketAtTheSocketPathIsLeftAlone) {
  WriteSettings();
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder);
    std::filesystem::remove_all(SocketPath());
    if (folder) {
      std::filesystem::create_directory(SocketPath());
      std::filesystem::permissions(SocketPath(), std::filesystem::perms(0755));
    } else {
      std::ofstream(SocketPath()) << "someone's notes";
    }
    // Started as the packaged service starts it, its data folder its working folder.
    auto engine = StartEngineIn(data_.path());
    auto tcp = TcpChannel();
    ASSERT_TRUE(WaitServing(*engine, tcp)) << engine->err();
    ASSERT_TRUE(engine->WaitForStderr("gRPC Server listening", 10s));
    // The auth status sends no client to the socket that is not served.
    EXPECT_EQ(StatusLocalSocketPath(tcp), "");
    tcp.reset();
    engine->Signal(SIGTERM);
    EXPECT_EQ(engine->Wait(10s), 0);
    EXPECT_NE(engine->err().find("gRPC local socket: " + SocketPath() +
                                 " is not a socket, so it is left alone and the local socket is not opened"),
              std::string::npos)
        << engine->err();
    EXPECT_EQ(engine->err().find("gRPC local socket (no credentials needed)"), std::string::npos);
    if (folder) {
      EXPECT_TRUE(std::filesystem::is_directory(SocketPath()));
      EXPECT_EQ(orvex::testing::FileMode(SocketPath()), 0755u);
    } else {
      EXPECT_EQ(orvex::testing::ReadWholeFile(SocketPath()), "someone's notes");
    }
  }
}

// Every mode's stop ends gRPC's library, and the threads gRPC does not join,
// before the program returns from main, and says so as its last step: a gRPC thread
// still ending while the process exits races OpenSSL's exit handler over
// that thread's state. Neither the wait nor its bound may slow the stop. The
// whole log is read once the engine has ended.
TEST_F(EngineProcessTest, EveryStopEndsGrpcAndItsThreadsBeforeTheExit) {
  struct Row {
    const char* what;
    std::string settings;
    std::string intramesh;
    bool calls;  // calls on both ports, streams among them, before the stop
    bool during_ptp_wait = false;  // the stop comes while the start waits for a grandmaster
  };
  const std::vector<Row> rows{
      {"no call but the health check", "", "", false},
      {"calls and streams on the TCP port and the local socket", "", "", true},
      {"safe mode", "ptp_interface_address = orvexnone9\n", "", true},
      {"witness mode", "", "[intramesh]\nraft_endpoint = :" + std::to_string(orvex::testing::FreePort()) +
                               "\nwitness = true\n", true},
      // A domain no grandmaster serves: the start waits up to a minute for one.
      {"while the start waits for the PTP lock", "ignore_master_clock = false\ndomain = 113\n", "", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WriteSettings(row.settings);
    // The mesh's Raft port, too, from the allocator.
    std::ofstream(data_.file("intramesh.ini"))
        << (row.intramesh.empty() ? "[intramesh]\nraft_endpoint = :" + std::to_string(orvex::testing::FreePort()) + "\n"
                                  : row.intramesh);
    auto engine = StartEngine();
    auto tcp = TcpChannel();
    ASSERT_TRUE(WaitServing(*engine, tcp)) << engine->err();
    if (row.calls) {
      ASSERT_TRUE(engine->WaitForStderr("gRPC local socket (no credentials needed) at", 10s)) << engine->err();
      auto local = grpc::CreateChannel("unix:" + SocketPath(), grpc::InsecureChannelCredentials());
      EXPECT_EQ(HealthStatus(local, 5s), 1);
      EXPECT_EQ(WatchedStatus(tcp), 1);
      EXPECT_FALSE(ListedServices(tcp, kReflectionV1).empty());
      EXPECT_FALSE(ListedServices(local, kReflectionV1Alpha).empty());
    }
    if (row.during_ptp_wait)
      ASSERT_TRUE(engine->WaitForStderr("AES67Worker::StartSystem", 10s)) << engine->err();
    tcp.reset();
    ExpectQuickStopOnSigterm(*engine);
    const std::string& log = engine->err();
    if (row.during_ptp_wait) {
      EXPECT_NE(log.find("PTP sync wait cancelled so AES67 worker will not start"), std::string::npos) << log;
      EXPECT_EQ(log.find("no PTP sync after"), std::string::npos) << log;
    }
    const std::size_t ended = log.find("gRPC has shut down");
    EXPECT_NE(ended, std::string::npos) << log;
    EXPECT_EQ(log.find("gRPC had not ended"), std::string::npos) << log;
    // The last line of the run: nothing of the engine is left to log after it.
    if (ended != std::string::npos) {
      EXPECT_EQ(log.find('\n', ended), log.size() - 1) << log.substr(ended);
    }
  }
}

// Every kind of open stream of a handler looping on its own thread (the
// party-line streams, the mesh status streams) ends at the stop with its
// reason, as the reactors' streams do, rather than holding the stop for its
// grace and then being cut off, or ending as if its caller were done. A
// health watcher is told NOT_SERVING as the stop begins (every new call is
// refused from then on) and holds the stop no longer than they do.
TEST_F(EngineProcessTest, EveryOpenStreamEndsAtTheStopWithItsReason) {
  struct Row {
    const char* method;
    std::function<grpc::Status(const std::shared_ptr<grpc::Channel>&, grpc::ClientContext&)> read;
  };
  const auto drain = [](auto reader, auto message) {
    while (reader->Read(&message)) {
    }
    return reader->Finish();
  };
  const auto lines = [](const std::shared_ptr<grpc::Channel>& channel) {
    return audio_worker::PartyLineService::NewStub(channel);
  };
  const auto mesh = [](const std::shared_ptr<grpc::Channel>& channel) {
    return audio_worker::IntermeshConfigurationService::NewStub(channel);
  };
  // The health statuses a watcher was sent, in order.
  std::vector<int> watched;
  const std::vector<Row> rows{
      {"StreamPartyLineMembers",
       [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext& context) {
         audio_worker::GetPartyLineMembersRequest request;
         request.set_party_line_id(1);
         return drain(lines(channel)->StreamPartyLineMembers(&context, request),
                      audio_worker::GetPartyLineMembersResponse());
       }},
      {"StreamAllPartyLineMembers",
       [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext& context) {
         return drain(lines(channel)->StreamAllPartyLineMembers(&context, audio_worker::StreamAllPartyLineMembersRequest()),
                      audio_worker::StreamAllPartyLineMembersResponse());
       }},
      {"StreamPartyLineTranscripts",
       [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext& context) {
         return drain(lines(channel)->StreamPartyLineTranscripts(&context, audio_worker::StreamPartyLineTranscriptsRequest()),
                      audio_worker::PartyLineTranscriptEvent());
       }},
      {"StreamIntermeshStatus",
       [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext& context) {
         return drain(mesh(channel)->StreamIntermeshStatus(&context, audio_worker::StreamIntermeshStatusRequest()),
                      audio_worker::StreamIntermeshStatusResponse());
       }},
      {"StreamIntermeshNodeStatus",
       [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext& context) {
         return drain(mesh(channel)->StreamIntermeshNodeStatus(&context, audio_worker::StreamIntermeshNodeStatusRequest()),
                      audio_worker::IntermeshNodeStatus());
       }},
      {"Watch",
       [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext& context) {
         grpc::Slice empty("");
         const grpc::ByteBuffer request(&empty, 1);
         std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> stream(
             grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
                 channel.get(),
                 grpc::internal::RpcMethod("/grpc.health.v1.Health/Watch", grpc::internal::RpcMethod::SERVER_STREAMING),
                 &context, request));
         grpc::ByteBuffer response;
         while (stream->Read(&response)) {
           const std::string bytes = ToString(response);
           watched.push_back(bytes.size() == 2 && bytes[0] == 0x08 ? bytes[1] : bytes.empty() ? 0 : -1);
         }
         return stream->Finish();
       }},
  };
  WriteSettings();
  auto engine = StartEngineIn(data_.path());
  auto tcp = TcpChannel();
  ASSERT_TRUE(WaitServing(*engine, tcp)) << engine->err();
  std::map<std::string, grpc::Status> ended;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::thread> readers;
  for (const Row& row : rows) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    ended[row.method];
    readers.emplace_back([&row, &tcp, &status = ended[row.method], context = contexts.back().get()] {
      status = row.read(tcp, *context);
    });
  }
  // Every stream's handler runs before the stop: the engine lists them open.
  const auto listed = [&tcp] {
    std::set<std::string> methods;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    audio_worker::ListActiveRpcStreamsResponse open;
    if (audio_worker::AuthService::NewStub(tcp)->ListActiveRpcStreams(&context, google::protobuf::Empty(), &open).ok())
      for (const auto& stream : open.streams()) methods.insert(stream.method().substr(stream.method().rfind('/') + 1));
    return methods;
  };
  const auto opened = Clock::now();
  std::set<std::string> open;
  while (Clock::now() - opened < 20s) {
    open = listed();
    if (std::all_of(rows.begin(), rows.end(), [&open](const Row& row) { return open.contains(row.method); })) break;
    engine->ReadFor(20ms);
  }
  for (const Row& row : rows) ASSERT_TRUE(open.contains(row.method)) << row.method << " is not open";
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(30s), 0) << engine->err();
  for (auto& reader : readers) reader.join();
  for (const Row& row : rows) {
    if (std::string_view(row.method) == "Watch") continue;
    SCOPED_TRACE(row.method);
    EXPECT_EQ(ended[row.method].error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(ended[row.method].error_message(), "The engine is stopping.");
  }
  // SERVING, then NOT_SERVING from the stop on.
  EXPECT_EQ(watched, (std::vector<int>{1, 2}));
  EXPECT_EQ(engine->err().find("are cut off"), std::string::npos) << engine->err();
}

// A configuration read while the stored one is being restored at the start
// (the API answers from before the restore) is the whole stored one, never
// the part restored so far, which a client writing it back would keep alone.
TEST_F(EngineProcessTest, AConfigurationReadWhileTheStoredOneIsRestoredHoldsItAll) {
  constexpr int kLines = 5000;
  WriteSettings();
  std::string lines;
  for (int id = 1; id <= kLines; ++id)
    lines += std::string(id > 1 ? "," : "") + "{\"categories\":[],\"page\":\"\",\"party_line_id\":" +
             std::to_string(id) + ",\"party_line_name\":\"L" + std::to_string(id) + "\"}";
  std::ofstream(data_.file("default.config.json")) << "{\"partyLines\":[" << lines << "],\"version\":0}";
  auto engine = StartEngineIn(data_.path());
  // The first moment a client can call: the local socket is there.
  const auto started = Clock::now();
  while (!std::filesystem::exists(SocketPath()) && Clock::now() - started < 20s) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(std::filesystem::exists(SocketPath())) << engine->err();
  auto local = audio_worker::SystemService::NewStub(
      grpc::CreateChannel("unix:" + SocketPath(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 60s);
  audio_worker::GetFullConfigurationResponse configuration;
  const grpc::Status read = local->GetFullConfiguration(&context, audio_worker::GetFullConfigurationRequest(), &configuration);
  ASSERT_TRUE(read.ok()) << read.error_message();
  EXPECT_EQ(configuration.party_lines_size(), kLines);
  ExpectQuickStopOnSigterm(*engine);
}

// The first stop after a run of changes at 5,000 party lines, one call each:
// the engine exits within the bound of its stop (the library's shutdown is
// inside that bound; a stop held up by it took 10 s), and the last line says
// how gRPC ended: shut down, or what its shutdown was still waiting for.
TEST_F(EngineProcessTest, TheFirstStopAfterARunOfChangesAtFiveThousandLinesEndsWithinItsBound) {
  static constexpr int kLines = 5000;
  WriteSettings();
  auto engine = StartEngine();
  auto tcp = TcpChannel();
  ASSERT_TRUE(WaitServing(*engine, tcp)) << engine->err();
  const auto lines = audio_worker::PartyLineService::NewStub(tcp);
  for (int id = 1; id <= kLines; ++id) {
    audio_worker::AddPartyLinesRequest request;
    auto* line = request.add_partylines();
    line->set_party_line_id(static_cast<std::uint32_t>(id));
    line->set_party_line_name("line " + std::to_string(id));
    audio_worker::AddPartyLinesResponse response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    ASSERT_TRUE(lines->AddPartyLines(&context, request, &response).ok()) << id;
    ASSERT_EQ(response.status_size(), 1) << id;
  }
  tcp.reset();
  const auto signalled = Clock::now();
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(30s), 0) << engine->err().substr(engine->err().size() > 4000 ? engine->err().size() - 4000 : 0);
  EXPECT_LT(Clock::now() - signalled, 5s);
  const std::string& log = engine->err();
  const std::size_t ended = log.find("gRPC has shut down");
  const std::size_t cut_short = log.find("gRPC had not ended 2000 ms after the engine stopped (the library's shutdown, "
                                         "still running beside ");
  EXPECT_TRUE(ended != std::string::npos || cut_short != std::string::npos)
      << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

// Clients changing the configuration while the engine stops (a restart by
// the service manager): every change answered as done is in the
// configuration the next start brings back, and a call the stopping engine
// no longer takes is refused, not answered as done. Each client adds and
// removes its own tone by turns, so what it was last told is what must be
// there.
TEST_F(EngineProcessTest, EveryChangeAnsweredWhileTheEngineStopsIsThereAfterTheRestart) {
  const std::filesystem::path folder = data_.path() / "service";
  MakeDataFolder(folder);
  auto engine = StartEngineIn(folder);
  auto tcp = TcpChannel();
  ASSERT_TRUE(WaitServing(*engine, tcp)) << engine->err();
  constexpr std::uint32_t kFirstTone = 1000;
  constexpr int kClients = 8;
  std::mutex mutex;
  std::map<std::uint32_t, bool> told;  // tone: present, as last answered
  std::map<std::uint32_t, std::string> refusals;
  std::atomic<int> answered{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&, tone = kFirstTone + k] {
      const auto tones = audio_worker::ToneChannelService::NewStub(tcp);
      bool present = false;
      while (!done) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 10s);
        grpc::Status status;
        bool success = false;
        if (!present) {
          audio_worker::AddToneChannelsRequest request;
          auto* channel = request.add_channels();
          channel->set_session_id(tone);
          channel->set_stream_name("tone " + std::to_string(tone));
          channel->set_frequency(1000);
          channel->set_gain(-20);
          channel->set_sample_rate(48000);
          audio_worker::AddToneChannelsResponse response;
          status = tones->AddToneChannels(&context, request, &response);
          success = status.ok() && response.status_size() == 1 &&
                    response.status(0) == audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
        } else {
          audio_worker::RemoveToneChannelsRequest request;
          request.add_session_ids(tone);
          audio_worker::RemoveToneChannelsResponse response;
          status = tones->RemoveToneChannels(&context, request, &response);
          success = status.ok() && response.status_size() == 1 &&
                    response.status(0) == audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
        }
        if (!status.ok()) {
          const std::lock_guard lock(mutex);
          refusals[tone] = std::to_string(status.error_code()) + " " + status.error_message();
          return;
        }
        if (!success) continue;
        present = !present;
        {
          const std::lock_guard lock(mutex);
          told[tone] = present;
        }
        ++answered;
      }
    });
  }
  // The stop comes while every client is busy.
  const auto busy_until = Clock::now() + 20s;
  while (answered < 20 * kClients && Clock::now() < busy_until) engine->ReadFor(5ms);
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(20s), 0) << engine->err();
  done = true;
  for (std::thread& client : clients) client.join();
  ASSERT_GE(answered.load(), 20 * kClients);
  // A call the stopping engine was asked is refused as unavailable, or finds no server.
  for (const auto& [tone, refusal] : refusals) {
    SCOPED_TRACE(tone);
    EXPECT_TRUE(refusal.starts_with(std::to_string(grpc::StatusCode::UNAVAILABLE) + " ")) << refusal;
  }

  auto again = StartEngineIn(folder);
  auto channel = TcpChannel();
  ASSERT_TRUE(WaitServing(*again, channel)) << again->err();
  audio_worker::GetToneChannelsResponse listed;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  ASSERT_TRUE(audio_worker::ToneChannelService::NewStub(channel)
                  ->GetToneChannels(&context, google::protobuf::Empty(), &listed)
                  .ok());
  std::set<std::uint32_t> stored;
  for (const auto& tone : listed.streams()) stored.insert(tone.session_id());
  for (const auto& [tone, present] : told) EXPECT_EQ(stored.contains(tone), present) << "tone " << tone;
  ExpectQuickStopOnSigterm(*again);
}

// One engine per data folder: a second one on the same folder exits at once
// with the reason and leaves the first one's socket and files alone; the
// read-only tools still run beside it.
TEST_F(EngineProcessTest, SecondEngineOnTheSameDataFolderExitsAtOnce) {
  WriteSettings();
  auto first = StartEngine();
  auto tcp = TcpChannel();
  ASSERT_TRUE(WaitServing(*first, tcp)) << first->err();
  ASSERT_TRUE(first->WaitForStderr("gRPC local socket (no credentials needed)", 10s)) << first->err();

  const auto started = Clock::now();
  auto second = StartEngine();
  EXPECT_EQ(second->Wait(10s), 1);
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_NE(second->err().find("another Orvex Core engine is already running on the data folder " +
                               data_.path().string() + "/"),
            std::string::npos)
      << second->err();
  EXPECT_EQ(second->err().find("Orvex Core v"), std::string::npos) << "it started nothing";

  EXPECT_TRUE(std::filesystem::is_socket(SocketPath()));
  auto local = grpc::CreateChannel("unix:" + SocketPath(), grpc::InsecureChannelCredentials());
  EXPECT_EQ(HealthStatus(local, 5s), 1);
  EXPECT_EQ(HealthCheckTool(), 0);
  ChildProcess check(ORVEX_ENGINE_PATH, {"--check-config", "--data-dir", data_.path().string()});
  EXPECT_EQ(check.Wait(20s), 0) << check.out();

  tcp.reset();
  local.reset();
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(10s), 0);
}

// A backslash is a character of a folder's name here: given a data folder
// whose name ends in one, the engine keeps every file inside that folder,
// under the lock it holds there, and leaves its parent alone; a second engine
// on the folder is refused, one on the parent runs on files of its own.
TEST_F(EngineProcessTest, DataFolderEndingInABackslashHoldsEveryFileUnderItsLock) {
  const std::filesystem::path folder = data_.path() / "x\\";
  MakeDataFolder(folder);
  const auto start = [](const std::filesystem::path& data) { return StartEngineIn(data); };
  auto first = start(folder);
  auto tcp = TcpChannel();
  ASSERT_TRUE(WaitServing(*first, tcp)) << first->err();
  ASSERT_TRUE(first->WaitForStderr("gRPC local socket (no credentials needed)", 10s)) << first->err();
  ASSERT_TRUE(first->WaitForStderr("[WebUserService]", 10s)) << first->err();

  // Nothing beside the folder; in it the settings files, the lock, the socket and raft/.
  std::vector<std::string> beside;
  for (const auto& entry : std::filesystem::directory_iterator(data_.path())) beside.push_back(entry.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"x\\"});
  for (const char* name : {".orvex-engine.lock", "grpc.sock", "audio_mixing_engine.ini", "web_panel.ini",
                           "intramesh.ini", "raft"})
    EXPECT_TRUE(std::filesystem::exists(folder / name)) << name << "\n" << first->err();

  auto second = start(folder);
  EXPECT_EQ(second->Wait(10s), 1);
  EXPECT_NE(second->err().find("another Orvex Core engine is already running on the data folder " + folder.string() +
                               "/ (it holds " + (folder / ".orvex-engine.lock").string() + ")"),
            std::string::npos)
      << second->err();

  // The parent is a data folder of its own: its engine starts on its own files.
  const int parent_port = FreePort();
  {
    std::ofstream ini(data_.file("audio_mixing_engine.ini"));
    ini << "[system_config]\nrpc_port = " << parent_port << "\n" << orvex::testing::ListenerPorts(data_.path());
  }
  auto parent = start(data_.path());
  ASSERT_TRUE(parent->WaitForStderr("The engine is running.", 20s)) << parent->err();
  ExpectQuickStopOnSigterm(*parent);
  tcp.reset();
  ExpectQuickStopOnSigterm(*first);
}

// A local socket reaches its clients when its path fits a socket address
// (107 bytes): the engine opens one of exactly that length, though the path
// it binds first, beside it, is longer; one byte longer it serves TCP only,
// and says so.
TEST_F(EngineProcessTest, TheLongestLocalSocketPathASocketAddressHoldsServes) {
  struct Case {
    std::size_t length;
    bool serves;
  };
  const std::string prefix = data_.path().string() + "/";
  const std::string name = "/grpc.sock";
  for (const Case& c : {Case{107, true}, Case{108, false}}) {
    ASSERT_LT(prefix.size() + name.size(), c.length);
    const std::filesystem::path folder = prefix + std::string(c.length - prefix.size() - name.size(), 'd');
    MakeDataFolder(folder);
    auto process = StartEngineIn(folder);
    ChildProcess& engine = *process;
    auto tcp = TcpChannel();
    ASSERT_TRUE(WaitServing(engine, tcp)) << engine.err();
    const std::string socket = folder.string() + name;
    ASSERT_EQ(socket.size(), c.length);
    if (c.serves) {
      ASSERT_TRUE(engine.WaitForStderr("gRPC local socket (no credentials needed) at " + socket, 10s)) << engine.err();
      EXPECT_EQ(HealthStatus(grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials()), 5s), 1);
    } else {
      ASSERT_TRUE(engine.WaitForStderr("gRPC local socket " + socket + " could not be opened; serving TCP only", 10s))
          << engine.err();
      EXPECT_FALSE(std::filesystem::exists(socket));
    }
    // The auth status names the socket only where one serves.
    EXPECT_EQ(StatusLocalSocketPath(tcp), c.serves ? socket : std::string());
    tcp.reset();
    ExpectQuickStopOnSigterm(engine);
  }
}

// The settings file names the certificates the engine makes through their
// paths. One the file cannot give back (under a data folder whose name holds
// " ;", which the file reads as the start of a comment) would name another
// file at the next start, which would then serve without TLS: the
// certificates are refused, and nothing is installed or written.
TEST_F(EngineProcessTest, ACertificatePathTheSettingsFileCannotKeepIsRefused) {
  const std::filesystem::path folder = data_.path() / "studio ;b";
  MakeDataFolder(folder);
  auto process = StartEngineIn(folder);
  ChildProcess& engine = *process;
  ASSERT_TRUE(engine.WaitForStderr("gRPC local socket (no credentials needed)", 20s)) << engine.err();
  auto certificates = audio_worker::CertificateService::NewStub(
      grpc::CreateChannel("unix:" + (folder / "grpc.sock").string(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  audio_worker::CertificateActionResponse generated;
  ASSERT_TRUE(certificates->GenerateCertificates(&context, {}, &generated).ok());
  EXPECT_EQ(generated.status(), audio_worker::AUDIO_ACTION_STATUS_FAIL) << generated.DebugString();
  EXPECT_EQ(generated.error(), "the certificate's path " + (folder / "certs" / "current" / "server.crt").string() +
                                   " cannot be kept in a settings file: it would be read back otherwise (white "
                                   "space at either end, a ';' after white space, a blank line, "
                                   "a line after the first that begins with '#' or ';', a carriage return "
                                   "or a NUL byte), so nothing was installed; run the engine on a data folder whose "
                                   "path holds none of these");
  const std::string ini = orvex::testing::ReadWholeFile((folder / "audio_mixing_engine.ini").string());
  EXPECT_EQ(ini.find("certificate_file"), std::string::npos) << ini;
  EXPECT_FALSE(std::filesystem::exists(folder / "certs" / "current"));
  ExpectQuickStopOnSigterm(engine);
}

// Started with a low soft limit on open files, the engine raises it to the
// hard limit, so that more connections than the low limit, opened at once
// and closed again, leave the listener accepting.
TEST_F(EngineProcessTest, OpenFileLimitIsRaisedAndTheListenerSurvivesManyConnections) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 1024) GTEST_SKIP() << "the hard limit on open files is only " << limit.rlim_max;
  WriteSettings("[grpc_auth]\nlocal_socket = false\n");
  auto engine = std::make_unique<ChildProcess>(
      "/usr/bin/prlimit", std::vector<std::string>{"--nofile=128:" + std::to_string(limit.rlim_max), "--",
                                                   ORVEX_ENGINE_PATH, "--data-dir", data_.path().string(),
                                                   "--no-startup-delay"});
  auto tcp = TcpChannel();
  ASSERT_TRUE(WaitServing(*engine, tcp)) << engine->err();
  EXPECT_TRUE(engine->WaitForStderr("open file limit raised from 128 to " + std::to_string(limit.rlim_max), 10s))
      << engine->err();

  std::vector<int> connections;
  for (int i = 0; i < 130; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    connections.push_back(fd);
  }
  engine->ReadFor(200ms);  // the engine accepts them all
  for (const int fd : connections) ::close(fd);

  // A new connection is still accepted and served.
  auto fresh = TcpChannel();
  EXPECT_EQ(HealthStatus(fresh, 5s), 1);
  EXPECT_EQ(HealthStatus(tcp, 5s), 1);
  fresh.reset();
  tcp.reset();
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(10s), 0);
}

// The engine keeps the source routes saved in its data folder and runs the
// libre event loop for the TURN transports although no SIP account exists.
TEST_F(EngineProcessTest, SavedSourceRoutesAreKeptAndTheLibreLoopRunsWithoutSip) {
  WriteSettings();
  // An interface this host does not have: nothing reaches the host's routing
  // tables. A second route in the same table (an edited file) is not kept.
  orvex::testing::WriteWholeFile(
      data_.file("source_routes.json"),
      R"([{"gateway":"10.99.0.254","interface":"orvexnone0","source":"10.99.0.1","subnet":"10.99.0.0/24","table":27005},
          {"gateway":"10.98.0.254","interface":"orvexnone1","source":"10.98.0.1","subnet":"10.98.0.0/24","table":27005}])");
  auto engine = StartEngine();
  ASSERT_TRUE(engine->WaitForStderr("The engine is running.", 20s)) << engine->err();
  ASSERT_TRUE(engine->WaitForStderr("LibreLoop: event loop running", 20s)) << engine->err();
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(10s), 0);
  const std::string& log = engine->err();
  EXPECT_NE(log.find("SourceRouteManager: 1 source route(s) to keep in place"), std::string::npos) << log;
  EXPECT_NE(log.find("LibreLoop: event loop ended"), std::string::npos) << log;
  // The saved file is left as it was.
  EXPECT_NE(orvex::testing::ReadWholeFile(data_.file("source_routes.json")).find("orvexnone0"), std::string::npos);
}

}  // namespace
