#pragma once

// Engines of a mesh, each in its own network namespace of one hub, with the
// Raft and gRPC ports on the namespace addresses; the fixture forms the mesh
// through the administration API.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio_recording.grpc.pb.h"
#include "intermesh_configuration.grpc.pb.h"
#include "support/LoopbackCertificateAuthority.h"
#include "support/NamespaceHub.h"
#include "support/ProtoBytes.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/SelfSignedCertificate.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "system_events.grpc.pb.h"
#include "tone_channel.grpc.pb.h"

using orvex::testing::CallDeadline;
using orvex::testing::RunningEngine;
using orvex::testing::WaitUntil;

namespace {

constexpr int kRaftPort = 50151;
constexpr auto kSettle = std::chrono::seconds(20);

std::string Name(int i) { return "core" + std::to_string(i + 1); }

std::vector<audio_worker::AudioActionStatus> Statuses(const google::protobuf::RepeatedField<int>& list) {
  std::vector<audio_worker::AudioActionStatus> out;
  for (const int status : list) out.push_back(static_cast<audio_worker::AudioActionStatus>(status));
  return out;
}

// One engine of the mesh in host i of the hub.
class Core {
 public:
  // Writes more into the data folder of core i before its first start.
  using Prepare = std::function<void(int i, const orvex::testing::TempFolder& data)>;
  // The launcher of core i once its data folder is made (empty: the given
  // one), for a start that names a file of that folder.
  using LaunchThrough = std::function<std::vector<std::string>(int i, const orvex::testing::TempFolder& data)>;
  // With a panel port, the engine also serves its browser panel there; a
  // launcher (program and arguments) starts it inside the host's namespace.
  Core(const NamespaceHub& hub, int i, bool enabled = true, const std::string& extra_ini = "", int panel_port = 0,
       const Prepare& prepare = {}, const std::vector<std::string>& launcher = {},
       const LaunchThrough& through = {})
      : index_(i),
        engine_(extra_ini, hub.Name(i), InNamespace(hub.Name(i), launcher), 0,
                [i, enabled, panel_port, prepare, through, name = hub.Name(i)](const orvex::testing::TempFolder& data) {
          std::ofstream ini(data.file("intramesh.ini"));
          ini << "[intramesh]\nenabled = " << (enabled ? "true" : "false") << "\nraft_endpoint = "
              << NamespaceHub::Address(i) << ":" << kRaftPort << "\nraft_server_id = " << i + 1
              << "\ndevice_name = " << Name(i) << "\n";
          if (panel_port != 0) {
            const auto files = orvex::testing::MakeSelfSignedCertificate(data.path().string(), "panel", Name(i));
            std::ofstream(data.file("web_panel.ini"))
                << "[web_panel]\nweb_port = " << panel_port << "\n[certificates]\ncertificate_file = "
                << files.certificate << "\nprivate_key_file = " << files.key << "\n";
          }
          ini.close();
          if (prepare) prepare(i, data);
          if (through) return InNamespace(name, through(i, data));
          return std::vector<std::string>{};
        }) {
    Connect();
  }

  void Connect() {
    channel_ = engine_.Channel();
    mesh_ = audio_worker::IntermeshConfigurationService::NewStub(channel_);
    events_ = audio_worker::SystemEventService::NewStub(channel_);
  }
  void Restart() {
    engine_.Restart();
    Connect();
  }
  void Kill() { engine_.Kill(); }
  RunningEngine& engine() { return engine_; }
  int id() const { return index_ + 1; }
  std::string GrpcEndpoint() const { return NamespaceHub::Address(index_) + ":" + std::to_string(engine_.port()); }
  audio_worker::IntermeshConfigurationService::Stub& mesh() { return *mesh_; }

  audio_worker::IntermeshNodeStatus Status() {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::IntermeshNodeStatus status;
    mesh_->GetIntermeshNodeStatus(&context, {}, &status);
    return status;
  }
  // The core's runtime as this engine's copy of the mesh state holds it.
  audio_worker::CoreRuntime Runtime(std::int32_t core_id = 1) {
    const audio_worker::MeshState state = State();
    const auto found = state.cores().find(core_id);
    return found != state.cores().end() ? found->second.runtime() : audio_worker::CoreRuntime();
  }
  audio_worker::GetFailoverStatusResponse FailoverStatus() {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::GetFailoverStatusResponse response;
    mesh_->GetFailoverStatus(&context, {}, &response);
    return response;
  }
  audio_worker::MeshState State() {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::GetMeshStateResponse response;
    mesh_->GetMeshState(&context, {}, &response);
    return response.state();
  }
  std::vector<audio_worker::AudioActionStatus> Add(const std::vector<std::pair<std::string, std::string>>& devices,
                                                   const std::string& local = "",
                                                   const audio_worker::IntermeshAudioConfiguration* audio = nullptr) {
    return Statuses(AddAnswer(devices, local, audio).status());
  }
  audio_worker::AddIntermeshDeviceResponse AddAnswer(const std::vector<std::pair<std::string, std::string>>& devices,
                                                     const std::string& local = "",
                                                     const audio_worker::IntermeshAudioConfiguration* audio = nullptr,
                                                     int audio_copies = 1) {
    audio_worker::AddIntermeshDeviceRequest request;
    for (const auto& [name, endpoint] : devices) {
      auto& device = *request.add_devices();
      device.set_name(name);
      device.set_grpc_endpoint(endpoint);
      for (int copy = 0; audio != nullptr && copy < audio_copies; ++copy) *device.add_audio_configurations() = *audio;
    }
    request.set_local_device_name(local);
    grpc::ClientContext context;
    CallDeadline(context, std::chrono::seconds(30));
    audio_worker::AddIntermeshDeviceResponse response;
    const grpc::Status status = mesh_->AddIntermeshDevice(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }
  std::vector<audio_worker::AudioActionStatus> Remove(const std::vector<std::string>& names) {
    audio_worker::RemoveIntermeshDeviceRequest request;
    for (const auto& name : names) request.add_device_names(name);
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::RemoveIntermeshDeviceResponse response;
    mesh_->RemoveIntermeshDevice(&context, request, &response);
    return Statuses(response.status());
  }
  audio_worker::GetIntermeshDevicesResponse Devices() {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::GetIntermeshDevicesResponse response;
    mesh_->GetIntermeshDevices(&context, {}, &response);
    return response;
  }
  // The routing of browser clients at that revision; the commit's answer.
  audio_worker::IntermeshActionResponse Route(std::uint64_t revision, std::chrono::seconds limit = std::chrono::seconds(10)) {
    audio_worker::SetClientRoutingRequest request;
    request.mutable_routing()->set_revision(revision);
    grpc::ClientContext context;
    CallDeadline(context, limit);
    audio_worker::IntermeshActionResponse response;
    const grpc::Status status = mesh_->SetClientRouting(&context, request, &response);
    if (!status.ok()) response.set_error(status.error_message());
    return response;
  }
  // The engine's active conditions.
  audio_worker::GetActiveConditionsResponse ActiveConditions() {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::GetActiveConditionsRequest request;
    request.set_min_severity(audio_worker::SYSTEM_EVENT_SEVERITY_INFO);
    audio_worker::GetActiveConditionsResponse response;
    events_->GetActiveConditions(&context, request, &response);
    return response;
  }
  std::set<std::string> Conditions(audio_worker::SystemEventSeverity severity) {
    std::set<std::string> ids;
    const audio_worker::GetActiveConditionsResponse active = ActiveConditions();
    for (const auto& condition : active.conditions())
      if (condition.severity() == severity) ids.insert(condition.condition_id());
    return ids;
  }
  // The text of the active condition, or nothing while it is not raised.
  std::optional<std::string> ConditionDetail(const std::string& id) {
    const audio_worker::GetActiveConditionsResponse active = ActiveConditions();
    for (const auto& condition : active.conditions())
      if (condition.condition_id() == id) return condition.detail();
    return std::nullopt;
  }
  std::size_t Members() { return Status().members(); }
  std::int32_t Leader() { return Status().leader_id(); }

 private:
  static std::vector<std::string> InNamespace(const std::string& name, const std::vector<std::string>& launcher) {
    if (launcher.empty()) return {};
    std::vector<std::string> inside{"/usr/sbin/ip", "netns", "exec", name};
    inside.insert(inside.end(), launcher.begin(), launcher.end());
    return inside;
  }

  int index_;
  RunningEngine engine_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<audio_worker::IntermeshConfigurationService::Stub> mesh_;
  std::unique_ptr<audio_worker::SystemEventService::Stub> events_;
};

std::string LinesWith(const std::string& log, const std::string& fragment) {
  std::string out;
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t end = std::min(log.find('\n', start), log.size());
    const std::string line = log.substr(start, end - start);
    if (line.find(fragment) != std::string::npos) out += line + "\n";
    start = end + 1;
  }
  return out;
}

[[maybe_unused]] bool Ok(const audio_worker::IntermeshActionResponse& response) {
  return response.status() == audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
}

// A certificate of the test CA in the folder (grpc.crt, grpc.key) with the
// common name, naming the address and the URI (none when empty).
inline void MakeCertificate(const std::string& ca_folder, const std::string& folder, const std::string& id,
                            const std::string& address, const std::string& uri) {
  const std::string key = folder + "/grpc.key", certificate = folder + "/grpc.crt", ext = folder + "/grpc.ext";
  std::ofstream(ext) << "subjectAltName=IP:" << address << (uri.empty() ? "" : ",URI:" + uri)
                     << "\nextendedKeyUsage=serverAuth,clientAuth\n";
  using orvex::testing::ShellQuoted;
  const auto made = orvex::testing::RunShellCommand(
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + id + "' -keyout " +
      ShellQuoted(key) + " -out " + ShellQuoted(folder + "/grpc.csr") + " 2>&1 && openssl x509 -req -in " +
      ShellQuoted(folder + "/grpc.csr") + " -CA " + ShellQuoted(ca_folder + "/ca.crt") + " -CAkey " +
      ShellQuoted(ca_folder + "/ca.key") + " -CAcreateserial -days 2 -extfile " + ShellQuoted(ext) + " -out " +
      ShellQuoted(certificate) + " 2>&1");
  ASSERT_EQ(made.code, 0) << made.out << made.err;
}

// A certificate of the test CA naming the address and the core URI of id,
// for serving and calling as that core.
inline void MakeCoreCertificate(const std::string& ca_folder, const std::string& folder, const std::string& id,
                                const std::string& address) {
  MakeCertificate(ca_folder, folder, id, address, "urn:orvex:core:" + id);
}

// Core i's gRPC identity: a certificate of the test CA naming its address and
// its core URI (prefix and i + 1, or the URI given), with the core identifier
// the engine keeps in its auth folder; the CA bundle makes the port ask
// callers for certificates.
inline void GiveCertificate(const std::string& ca_folder, int i, const orvex::testing::TempFolder& data,
                            const std::string& prefix, const std::optional<std::string>& uri = std::nullopt) {
  const std::string id = prefix + std::to_string(i + 1);
  std::filesystem::create_directories(data.path() / "auth");
  std::ofstream(data.file("auth/core_id")) << id << "\n";
  MakeCertificate(ca_folder, data.path().string(), id, NamespaceHub::Address(i), uri.value_or("urn:orvex:core:" + id));
  std::ofstream(data.file("audio_mixing_engine.ini"), std::ios::app)
      << "\n[certificates]\ncertificate_file = " << data.file("grpc.crt") << "\nprivate_key_file = "
      << data.file("grpc.key") << "\nca_cert_file = " << ca_folder << "/ca.crt\n";
}

// Adds a 48 kHz sine tone channel of that session to an engine.
inline void AddSineTone(const std::shared_ptr<grpc::Channel>& channel, std::uint32_t session, int frequency,
                        int gain) {
  grpc::ClientContext context;
  CallDeadline(context);
  audio_worker::AddToneChannelsRequest request;
  auto& tone = *request.add_channels();
  tone.set_session_id(session);
  tone.set_frequency(frequency);
  tone.set_gain(gain);
  tone.set_sample_rate(48000);
  tone.set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
  audio_worker::AddToneChannelsResponse added;
  ASSERT_TRUE(audio_worker::ToneChannelService::NewStub(channel)->AddToneChannels(&context, request, &added).ok());
}

// Adds a two-channel 48 kHz WAV recording to an engine; the status of the answer.
inline audio_worker::AudioActionStatus AddWavRecording(audio_worker::AudioRecordingService::Stub& recordings,
                                                       std::int64_t id, const std::string& name,
                                                       const std::string& file_path, bool time_reference = false) {
  audio_worker::AddAudioRecordingRequest request;
  auto& recording = *request.add_recording();
  recording.set_recording_id(id);
  recording.set_recording_name(name);
  recording.set_file_path(file_path);
  recording.set_write_time_reference(time_reference);
  recording.set_number_of_channels(2);
  recording.set_sample_rate(48000);
  recording.set_format(audio_worker::AUDIO_RECORDING_FORMAT_WAV);
  grpc::ClientContext context;
  CallDeadline(context);
  audio_worker::AddAudioRecordingResponse response;
  const grpc::Status status = recordings.AddAudioRecording(&context, request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return response.status_size() == 1 ? response.status(0) : audio_worker::AUDIO_ACTION_STATUS_INVALID;
}

// The recording's status on the engine; empty when it doesn't answer for it.
inline audio_worker::AudioRecordingStatus RecordingStatus(audio_worker::AudioRecordingService::Stub& recordings,
                                                          std::int64_t id) {
  grpc::ClientContext context;
  CallDeadline(context);
  audio_worker::GetAudioRecordingStatusRequest request;
  request.add_recording_id(id);
  audio_worker::GetAudioRecordingStatusResponse response;
  recordings.GetAudioRecordingStatus(&context, request, &response);
  return response.recording_status_size() == 1 ? response.recording_status(0) : audio_worker::AudioRecordingStatus{};
}

// A folder at one path, /etc/<folder>, on every host of the hub: "ip netns
// exec" binds /etc/netns/<namespace>/<folder> there, so each engine has a
// folder of its own at the path its peers name, as on hosts of their own.
// What it made is removed with it, after the engines ended.
class NamespaceFolders {
 public:
  explicit NamespaceFolders(const std::string& prefix) : folder_(prefix + std::to_string(::getpid())) {}
  ~NamespaceFolders() {
    std::error_code error;
    for (const std::filesystem::path& made : made_) std::filesystem::remove_all(made, error);
  }
  // The path every engine sees its own folder at.
  std::filesystem::path Shared() const { return std::filesystem::path("/etc") / folder_; }
  // Host i's folder as this process sees it.
  std::filesystem::path Own(const NamespaceHub& hub, int i) const {
    return std::filesystem::path("/etc/netns") / hub.Name(i) / folder_;
  }
  // Makes host i's folder and the bind target.
  void Make(const NamespaceHub& hub, int i) {
    for (const std::filesystem::path& made : {Shared(), Own(hub, i)}) {
      const std::filesystem::path top = made.parent_path() == "/etc" ? made : made.parent_path();
      if (!std::filesystem::exists(top)) made_.push_back(top);
      std::filesystem::create_directories(made);
    }
  }
  // Makes host i's folder and points the data folder's audio library at it.
  void Link(const NamespaceHub& hub, int i, const orvex::testing::TempFolder& data) {
    Make(hub, i);
    std::filesystem::create_symlink(Shared(), data.path() / "audio-files");
  }

 private:
  std::string folder_;
  std::vector<std::filesystem::path> made_;
};

class MeshEngines : public ::testing::Test {
 protected:
  // count engines on a hub of count + spare hosts.
  void Make(int count, int spare = 0, const std::string& extra_ini = "") {
    hub_ = std::make_unique<NamespaceHub>(count + spare);
    if (!hub_->Available()) GTEST_SKIP() << hub_->WhyNot();
    for (int i = 0; i < count; ++i)
      cores_.push_back(std::make_unique<Core>(*hub_, i, true, extra_ini, panel_port_, prepare_, launcher_, through_));
    for (auto& core : cores_)
      ASSERT_TRUE(WaitUntil([&] { return core->Status().state() == audio_worker::INTERMESH_NODE_STATE_RUNNING; },
                            kSettle))
          << core->Status().ShortDebugString();
  }
  // Adds the first count cores (all by default) from the first one and waits
  // until each of them sees them all.
  void FormMesh(std::size_t count = 0, const audio_worker::IntermeshAudioConfiguration* audio = nullptr) {
    if (count == 0) count = cores_.size();
    std::vector<std::pair<std::string, std::string>> devices;
    for (std::size_t i = 1; i < count; ++i) devices.emplace_back(Name(static_cast<int>(i)), cores_[i]->GrpcEndpoint());
    const auto statuses = cores_[0]->Add(devices, "", audio);
    ASSERT_EQ(statuses.size(), devices.size());
    for (const auto status : statuses) EXPECT_EQ(status, audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    for (std::size_t i = 0; i < count; ++i)
      ASSERT_TRUE(WaitUntil([&] { return cores_[i]->Members() == count && cores_[i]->Leader() != 0; }, kSettle))
          << cores_[i]->Status().ShortDebugString();
  }
  // The replicated state of each core as an independent client reads it.
  std::vector<std::string> StatesThroughPython() {
    std::vector<std::string> args{"states"};
    for (auto& core : cores_) args.push_back(core->engine().data().file("grpc.sock"));
    const auto result = orvex::testing::PythonClient::Run("mesh/mesh_client.py", args);
    EXPECT_EQ(result.code, 0) << result.out << result.err;
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < result.out.size()) {
      const std::size_t end = std::min(result.out.find('\n', start), result.out.size());
      lines.push_back(result.out.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  // Engines A, B and C on mutual TLS (certificates of a fresh test CA, core
  // identifiers prefix and 1 to 3) formed into a mesh once A's audio runs.
  // more adds to each data folder before the first start. Callers end on a
  // skip or a fatal failure.
  void MakeSecureMesh(const std::string& prefix, const std::string& extra_ini = "", const Core::Prepare& more = {}) {
    ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
    ASSERT_EQ(orvex::testing::MakeLoopbackCertificateAuthority(authority_.path().string()), "");
    prepare_ = [this, prefix, more](int i, const orvex::testing::TempFolder& data) {
      GiveCertificate(authority_.path().string(), i, data, prefix);
      if (more) more(i, data);
    };
    Make(3, 0, extra_ini);
    if (IsSkipped()) return;
    Core& a = *cores_[0];
    ASSERT_TRUE(a.engine().WaitAudioStarted()) << a.engine().Log();
    FormMesh();
    ASSERT_TRUE(WaitUntil([&] { return a.State().member_core_uris_size() == 3; }, kSettle))
        << a.State().ShortDebugString();
  }
  // MakeSecureMesh, with core 1's failover group set as an administrator's
  // python3-grpcio client sets it: A primary, B standby, C witness; a hold
  // of 0 is the group's default.
  void MakeGroup(const std::string& prefix, const std::string& extra_ini = "", const Core::Prepare& more = {},
                 std::uint32_t hold_ms = 0) {
    MakeSecureMesh(prefix, extra_ini, more);
    if (IsSkipped() || HasFatalFailure()) return;
    const auto grouped = orvex::testing::PythonClient::Run(
        "mesh/mesh_client.py", {"--hold", std::to_string(hold_ms), "group", cores_[0]->engine().data().file("grpc.sock"),
                                "1", "1", "2", "3"});
    ASSERT_EQ(orvex::testing::OutputLines(grouped.out, "error"), std::vector<std::string>{"error "})
        << grouped.out << grouped.err;
  }
  Core& CoreWithId(std::int32_t id) { return *cores_[static_cast<std::size_t>(id - 1)]; }
  // The routing revision every running core holds.
  bool AllHoldRevision(std::uint64_t revision, const std::set<int>& skip = {}) {
    for (auto& core : cores_)
      if (!skip.contains(core->id()) && core->State().client_routing().revision() != revision) return false;
    return true;
  }

  std::unique_ptr<NamespaceHub> hub_;
  std::vector<std::unique_ptr<Core>> cores_;
  // Set before Make: every core serves its browser panel on this port.
  int panel_port_ = 0;
  // Set before Make: more of each core's data folder.
  Core::Prepare prepare_;
  // Set before Make: each core starts through this program and its arguments.
  std::vector<std::string> launcher_;
  // Set before Make: core i's launcher, chosen once its data folder is made.
  Core::LaunchThrough through_;
  // The test CA of MakeGroup (ca.crt, ca.key).
  orvex::testing::TempFolder authority_;
};

}  // namespace
