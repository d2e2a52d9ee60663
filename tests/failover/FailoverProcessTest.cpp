// A failover group on three engines in network namespaces: A the primary of
// core 1, B its standby, C the witness. The group is set and read by a
// python3-grpcio client; B stands by, empty and ready, and writes "1" for the
// VRRP daemon. When A dies (SIGKILL) the Raft leader hands the core to B,
// which takes A's configuration over and serves it within the hold times.
// A, started again, stands by without starting its own saved configuration,
// reports ready, and a switch by hand gives it the core back. Cut off from
// the others, A fences itself and gives the virtual IP up; healed, it is the
// standby, since the mesh moved its core meanwhile. A tone that the active
// sends from the virtual IP reaches a GStreamer receiver outside the mesh
// again once the standby took over: with only A's Raft and gRPC traffic cut,
// its media free, the capture outside shows A's last packet before B's first,
// and after the switch back B's last before A's first. With the standby the
// Raft leader, it hands the core of its killed active to itself. Killed, as
// leader or as follower, the active's tone from the virtual IP comes back
// from the standby once it took the address over. An active
// restarted while the daemon holds the address back starts the stream from
// it once the address arrives. An ML-KEM stream sent from the virtual IP is
// keyed by whichever instance is active, before and after a take-over. Bad
// groups, switches and callers are refused and commit nothing. Each instance
// of the pair is wired whole. An active restarted without its mesh node
// serves nothing of its core until the mesh says who serves it; so does one
// whose node runs on a saved state older than the standby's take-over, until
// it hears the mesh's leader. A scheduled event that starts on the standby
// once it took over runs the rules on its start there; the standby of a
// group that is removed runs none of the events it held. An instance started
// again as a witness is never handed its core.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "automation.grpc.pb.h"
#include "mesh/MeshAudioFixture.h"
#include "scheduler.grpc.pb.h"
#include "support/ActiveConditions.h"
#include "support/ApiKeys.h"
#include "support/WiringCheck.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint32_t kToneSession = 71;
// The stream of the tone from the virtual IP and the receiver's port outside.
constexpr std::uint32_t kStream = 81;
constexpr int kPort = 5004;

std::string FileText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lines of the python client's answer that begin with the prefix; the
// client runs in that network namespace when one is given.
std::vector<std::string> Client(const std::vector<std::string>& args, const std::string& prefix,
                                const std::string& network_namespace = "") {
  const auto result = orvex::testing::PythonClient::Run("mesh/mesh_client.py", args, 120s, network_namespace);
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  return orvex::testing::OutputLines(result.out, prefix);
}

// A planned hand-over of core 1 as an operator makes it: asked again while
// the mesh, loaded or just healed, did not commit it within the engine's wait
// (asked again once it is done, it is answered as done).
std::vector<std::string> SwitchCore1(const std::string& socket, const std::string& instance) {
  std::vector<std::string> answer;
  for (int attempt = 0; attempt < 3; ++attempt) {
    answer = Client({"switch", socket, "1", instance}, "error");
    if (answer != std::vector<std::string>{"error the mesh did not commit the change in time"}) break;
  }
  return answer;
}

class Failover : public MeshAudio {
 protected:
  // Starts or stops the core's mesh node as an operator does; the refusal, or empty.
  std::string SetNode(Core& core, bool enabled) {
    audio_worker::SetIntermeshEnabledRequest request;
    request.set_enabled(enabled);
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::IntermeshActionResponse response;
    const grpc::Status status = core.mesh().SetIntermeshEnabled(&context, request, &response);
    return status.ok() ? response.error() : "the call failed: " + status.error_message();
  }
  fs::path RoleFile(Core& core, const char* name) { return core.engine().data().path() / "redundancy" / name; }
  bool HasTone(Core& core) {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::GetToneChannelsResponse response;
    audio_worker::ToneChannelService::NewStub(core.engine().Channel())->GetToneChannels(&context, {}, &response);
    for (const auto& tone : response.streams())
      if (tone.session_id() == kToneSession) return true;
    return false;
  }
  // A configuration of one tone of kToneSession, sent whole or as changes.
  static audio_worker::FullConfigurationRequest OneTone() {
    audio_worker::FullConfigurationRequest configuration;
    auto* tone = configuration.add_tone_channels();
    tone->set_session_id(kToneSession);
    tone->set_frequency(500);
    tone->set_gain(-12);
    tone->set_sample_rate(48000);
    tone->set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
    return configuration;
  }
  audio_worker::SystemActionStatus SendWhole(Core& core) {
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    audio_worker::FullConfigurationResponse response;
    const auto status =
        audio_worker::SystemService::NewStub(core.engine().Channel())->FullConfiguration(&context, OneTone(), &response);
    return status.ok() ? response.status() : audio_worker::SYSTEM_ACTION_STATUS_UNKNOWN;
  }
  audio_worker::ApplyConfigurationChangesResponse SendChanges(Core& core) {
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    audio_worker::ApplyConfigurationChangesRequest request;
    *request.mutable_configuration() = OneTone();
    audio_worker::ApplyConfigurationChangesResponse response;
    audio_worker::SystemService::NewStub(core.engine().Channel())->ApplyConfigurationChanges(&context, request, &response);
    return response;
  }
  // Gives the core an HTTP login profile beside what it runs; the answer's status.
  audio_worker::SystemActionStatus AddLoginProfile(Core& core, const std::string& id) {
    const auto system = audio_worker::SystemService::NewStub(core.engine().Channel());
    audio_worker::GetFullConfigurationResponse running;
    {
      grpc::ClientContext context;
      CallDeadline(context, 20s);
      if (!system->GetFullConfiguration(&context, {}, &running).ok()) return audio_worker::SYSTEM_ACTION_STATUS_UNKNOWN;
    }
    audio_worker::ApplyConfigurationChangesRequest request;
    *request.mutable_configuration()->mutable_tone_channels() = running.tone_channels();
    auto* profile = request.mutable_configuration()->add_http_auth_profiles();
    profile->set_profile_id(id);
    profile->set_display_name("Plant login");
    profile->set_login_url("https://login.plant.test/token");
    profile->set_login_method(audio_worker::HTTP_METHOD_POST);
    (*profile->mutable_login_headers())["X-Plant-Key"] = "plant-secret";
    profile->set_token_response_header("X-Token");
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    audio_worker::ApplyConfigurationChangesResponse response;
    if (!system->ApplyConfigurationChanges(&context, request, &response).ok()) return audio_worker::SYSTEM_ACTION_STATUS_UNKNOWN;
    return response.status();
  }
  // The ids of the core's HTTP login profiles, and whether each kept its login header.
  std::vector<std::string> LoginProfiles(Core& core) {
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    audio_worker::GetFullConfigurationResponse running;
    audio_worker::SystemService::NewStub(core.engine().Channel())->GetFullConfiguration(&context, {}, &running);
    std::vector<std::string> ids;
    for (const auto& profile : running.http_auth_profiles())
      ids.push_back(profile.profile_id() + (profile.login_headers().contains("X-Plant-Key") ? " with its header" : ""));
    return ids;
  }
  audio_worker::IntermeshActionResponse RemoveGroup(Core& core) {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::RemoveFailoverGroupRequest request;
    request.set_core_id(1);
    audio_worker::IntermeshActionResponse response;
    core.mesh().RemoveFailoverGroup(&context, request, &response);
    return response;
  }
  // A, held back at its start, is fenced with why leading the alarm's text,
  // started nothing of its core, says "1" to the VRRP daemon and takes no
  // configuration.
  void ExpectHeldBack(Core& a, const std::string& why) {
    std::optional<audio_worker::SystemEvent> fenced;
    ASSERT_TRUE(WaitUntil(
        [&] { return (fenced = orvex::testing::ActiveCondition(a.engine(), "redundancy/fenced")).has_value(); }, 30s))
        << LinesWith(a.engine().Log(), "FailoverMonitor");
    EXPECT_EQ(fenced->detail().rfind(why, 0), 0u) << fenced->detail();
    EXPECT_EQ(fenced->severity(), audio_worker::SYSTEM_EVENT_SEVERITY_ALARM);
    EXPECT_TRUE(a.engine().WaitForLog("its own saved configuration is not started", 10s));
    EXPECT_FALSE(HasTone(a));
    EXPECT_EQ(FileText(RoleFile(a, "state")), "FENCED\n");
    EXPECT_EQ(FileText(RoleFile(a, "state.vrrp")), "1\n");
    EXPECT_EQ(SendWhole(a), audio_worker::SYSTEM_ACTION_STATUS_FAIL);
    EXPECT_FALSE(HasTone(a)) << "a held-back core took a configuration";
  }
  // A, held back, has heard that its core moved to B: it stands by, its
  // alarm gone, and runs nothing of the core while B serves on.
  void ExpectStandsBy(Core& a, Core& b) {
    EXPECT_TRUE(WaitUntil([&] { return a.FailoverStatus().role() == "STANDBY"; }, 60s))
        << a.FailoverStatus().ShortDebugString() << LinesWith(a.engine().Log(), "FailoverMonitor");
    EXPECT_TRUE(WaitUntil([&] { return !orvex::testing::ActiveCondition(a.engine(), "redundancy/fenced"); }, 10s));
    EXPECT_FALSE(HasTone(a)) << LinesWith(a.engine().Log(), "FailoverMonitor");
    EXPECT_TRUE(HasTone(b));
  }
  // Whether the core tells a browser that opens its panel socket (from the
  // core's own host) the address first among what it advertises, judged
  // once the socket was served and the engine's log is through a marker.
  bool AdvertisesFirst(Core& core, const std::string& address) {
    const std::string line = "[WebRTC] Advertising " + address;
    const std::size_t before = core.engine().CountInLog(line);
    const std::string script =
        "import ssl, sys, websocket\n"
        "ws = websocket.create_connection(sys.argv[1], sslopt={'cert_reqs': ssl.CERT_NONE}, timeout=20)\n"
        "print(ws.recv())\n"
        "ws.close()\n";
    const auto opened = orvex::testing::RunShellCommand(
        "ip netns exec " + hub_->Name(core.id() - 1) + " /usr/bin/python3 -c " + orvex::testing::ShellQuoted(script) +
        " wss://127.0.0.1:" + std::to_string(panel_port_) + "/ws 2>&1");
    EXPECT_EQ(opened.code, 0) << opened.out;
    EXPECT_NE(opened.out.find("\"connection\""), std::string::npos) << opened.out;
    return core.engine().CountInLog(line) > before;
  }
  bool Ready(Core& core, const char* role) {
    const auto status = core.FailoverStatus();
    // Ready on the latest revision: a verdict on an older one may say ready
    // before what the latest one needs was copied.
    return status.role() == role && status.groups_size() == 1 && status.groups(0).standby().ready() &&
           status.groups(0).standby().configuration_revision() == status.groups(0).configuration_revision();
  }
  // Plays the VRRP daemon for hosts 0 and 1: a host whose "state.vrrp"
  // holds "1" gives the address up, one that holds "0" takes it while the
  // other doesn't hold it.
  void FollowVrrp(const std::string& address) {
    for (int i = 0; i < 2; ++i) {
      const bool wanted = FileText(RoleFile(*cores_[i], "state.vrrp")) == "0\n" && !holds_[1 - i];
      if (wanted == holds_[i] || (!wanted && holds_[i] && FileText(RoleFile(*cores_[i], "state.vrrp")) == "0\n"))
        continue;
      MoveAddress(i, wanted, address);
    }
  }
  // Adds the address to host i or deletes it there, as the VRRP daemon does.
  void MoveAddress(int i, bool add, const std::string& address) {
    const std::string command =
        "ip -n " + hub_->Name(i) + " addr " + (add ? "add " : "del ") + address + "/24 dev eth0 2>&1";
    const auto done = orvex::testing::RunShellCommand(command);
    EXPECT_EQ(done.code, 0) << command << ": " << done.out;
    holds_[i] = add;
  }
  // Drops host 0's Raft and gRPC traffic, to and from every engine's ports;
  // media and loopback pass. Heal(0) ends it.
  bool CutControl() {
    std::string ports = std::to_string(kRaftPort);
    for (auto& core : cores_) ports += ", " + std::to_string(core->engine().port());
    std::string rules = "add table inet cut; ";
    for (const char* hook : {"input", "output"}) {
      const std::string chain = std::string("add rule inet cut ") + hook + " ";
      rules += std::string("add chain inet cut ") + hook + " { type filter hook " + hook +
               " priority 0; policy accept; }; " + chain + (hook[0] == 'i' ? "iif" : "oif") + " lo accept; " + chain +
               "tcp dport { " + ports + " } drop; " + chain + "tcp sport { " + ports + " } drop; ";
    }
    const auto done = orvex::testing::RunShellCommand("ip netns exec " + hub_->Name(0) + " nft '" + rules + "' 2>&1");
    EXPECT_EQ(done.code, 0) << rules << ": " << done.out;
    return done.code == 0;
  }
  // Only the core of that id (none for 0) holds the address, by "ip" on its
  // host and by its own failover status.
  void ExpectOnlyHolder(const std::string& vip, int holder) {
    for (auto& core : cores_) {
      const bool holds = core->id() == holder;
      const auto shown =
          orvex::testing::RunShellCommand("ip -n " + hub_->Name(core->id() - 1) + " -br -4 addr show dev eth0");
      EXPECT_EQ(shown.out.find(" " + vip + "/") != std::string::npos, holds) << "core " << core->id() << ": " << shown.out;
      EXPECT_EQ(core->FailoverStatus().virtual_ip_here(), holds ? vip : "") << "core " << core->id();
    }
  }
  std::string MacOf(int host) {
    const auto shown = orvex::testing::RunShellCommand("ip -n " + hub_->Name(host) +
                                                       " -br link show dev eth0");
    std::istringstream fields(shown.out);
    std::string name, state, mac;
    fields >> name >> state >> mac;
    return mac;
  }
  // The group of host `primary`'s core with the virtual IP (the other of
  // A and B its standby, C the witness) and that hold (0: the default); once
  // the standby stands by, the address on the primary and on the primary a
  // 1 kHz tone channel in stream kStream from it to the receiver outside, on
  // kPort.
  void SendToneFromVirtualIp(const std::string& vip, std::uint32_t hold_ms = 0, int primary = 0) {
    Core& core = *cores_[primary];
    const std::string id = std::to_string(core.id());
    const std::string standby = std::to_string(cores_[1 - primary]->id());
    ASSERT_EQ(Client({"--hold", std::to_string(hold_ms), "group", core.engine().data().file("grpc.sock"), id, id, standby,
                      "3", vip + "/24"},
                     "error"),
              std::vector<std::string>{"error "});
    ASSERT_TRUE(WaitUntil([&] { return FileText(RoleFile(*cores_[1 - primary], "state.vrrp")) == "1\n"; }, 30s));
    FollowVrrp(vip);
    ASSERT_TRUE(WaitUntil([&] { return core.FailoverStatus().virtual_ip_here() == vip; }, 30s));
    AddSineTone(core.engine().Channel(), kToneSession, 1000, -12);
    if (HasFatalFailure()) return;
    const auto outbound = audio_worker::OutboundAudioService::NewStub(core.engine().Channel());
    {
      audio_worker::AddOutboundAudioStreamsRequest request;
      auto& stream = *request.add_streams();
      stream.set_session_id(kStream);
      stream.set_number_of_channels(2);
      stream.set_sample_rate(48000);
      stream.set_codec(audio_worker::CODEC_L24);
      stream.set_packet_time(audio_worker::PACKETTIME_1MS);
      stream.set_session_version(1);
      auto& to = *stream.add_destination_addresses();
      to.set_ip_address(Outside());
      to.set_port(kPort);
      to.set_destination_interface_address(vip);
      to.set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
      grpc::ClientContext context;
      CallDeadline(context, 20s);
      audio_worker::AddOutboundAudioStreamsResponse added;
      ASSERT_TRUE(outbound->AddOutboundAudioStreams(&context, request, &added).ok());
      ASSERT_EQ(added.status_size(), 1);
      ASSERT_EQ(added.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    }
    {
      audio_worker::AddGeneratedToneChannelsToOutboundAudioStreamRequest request;
      for (const int channel : {0, 1}) {
        auto& route = *request.add_tone_channel_associations();
        route.set_tone_session_id(kToneSession);
        route.mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
        route.mutable_destination_channel()->set_session_id(kStream);
        route.mutable_destination_channel()->set_channel_index(channel);
      }
      grpc::ClientContext context;
      CallDeadline(context);
      audio_worker::AddGeneratedToneChannelsToOutboundAudioStreamResponse routed;
      ASSERT_TRUE(outbound->AddGeneratedToneChannelsToOutboundAudioStream(&context, request, &routed).ok());
    }
  }
  // The details of the one-off events of that title the engine logged.
  std::vector<std::string> Notes(Core& core, const std::string& title) {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::GetRecentEventsRequest request;
    request.set_min_severity(audio_worker::SYSTEM_EVENT_SEVERITY_INFO);
    audio_worker::GetRecentEventsResponse response;
    audio_worker::SystemEventService::NewStub(core.engine().Channel())->GetRecentEvents(&context, request, &response);
    std::vector<std::string> details;
    for (const auto& event : response.events())
      if (event.kind() == audio_worker::SYSTEM_EVENT_KIND_EVENT && event.title() == title) details.push_back(event.detail());
    return details;
  }
  // tshark in the outside host, writing the stream's packets to the file.
  std::unique_ptr<orvex::testing::ChildProcess> CaptureOutside(const std::string& pcap) {
    auto capture = std::make_unique<orvex::testing::ChildProcess>(
        kIp, std::vector<std::string>{"netns", "exec", hub_->Name(kOutside), "/usr/bin/tshark", "-n", "-i", "eth0",
                                      "-f", "udp dst port " + std::to_string(kPort), "-w", pcap});
    EXPECT_TRUE(capture->WaitForStderr("Capturing on", 30s)) << capture->err();
    return capture;
  }
  // The event "opening" on the core, started a second ago for ten minutes,
  // with one party line to a peer outside on the interface of host 1 (B),
  // which the core lacks: it waits there, not started.
  void PrepareOpening(Core& core) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    audio_worker::PrepareEventRequest request;
    request.set_event_id("opening");
    request.set_event_name("Opening");
    request.set_admin_now_utc_ms(now);
    request.set_start_utc_ms(now - 1000);
    request.set_total_duration_seconds(600);
    request.set_audio_interface_address(NamespaceHub::Address(1));
    auto* line = request.add_party_lines();
    line->set_party_line_key("main");
    line->set_label("Main");
    line->mutable_format()->set_number_of_channels(1);
    line->mutable_format()->set_sample_rate(48000);
    line->mutable_format()->set_codec(audio_worker::CODEC_L24);
    line->mutable_format()->set_packet_time(audio_worker::PACKETTIME_1MS);
    auto* peer = line->add_peers();
    peer->set_peer_key("far");
    peer->set_peer_label("Far site");
    peer->set_send_to_ip_address(Outside());
    peer->set_send_to_port(kPort);
    peer->set_listen_port(42010);
    peer->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    audio_worker::PrepareEventResponse response;
    const auto scheduler = audio_worker::SchedulerService::NewStub(core.engine().Channel());
    ASSERT_TRUE(scheduler->PrepareEvent(&context, request, &response).ok());
    ASSERT_EQ(response.status(), audio_worker::EVENT_ACTION_STATUS_SUCCESS) << response.message();
    // The core lacks the address: the event waits there, not started.
    EXPECT_EQ(response.state(), audio_worker::EVENT_STATE_SCHEDULED);
  }
  bool holds_[2] = {false, false};
};

// Capture times (s) of the frames of a capture file by a field of theirs
// (the source MAC "eth.src", the source address "ip.src").
std::map<std::string, std::vector<double>> FrameTimesBy(const std::string& file, const std::string& field) {
  const auto read = orvex::testing::RunShellCommand("tshark -n -r " + orvex::testing::ShellQuoted(file) +
                                                    " -T fields -e " + field + " -e frame.time_epoch 2>/dev/null");
  std::map<std::string, std::vector<double>> times;
  std::istringstream lines(read.out);
  std::string key;
  double at = 0;
  while (lines >> key >> at) times[key].push_back(at);
  return times;
}

// Empty once the receiver wrote more than a second past what it had when
// asked and its last second holds the 1 kHz tone; else what it lacked.
std::string ToneHeardAgain(Receiver& heard, const std::string& file) {
  const auto before = ReadFile(file).size();
  if (!WaitUntil([&] { return ReadFile(file).size() > before + 48000 * 6; }, 30s)) return "nothing heard";
  if (heard.Hear({1000}, -30, 20s).empty()) return "no tone in what was heard";
  return {};
}

TEST_F(Failover, TheStandbyServesTheCoreOnceItsActiveDies) {
  ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
  if (!Start()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  const std::string a_socket = a.engine().data().file("grpc.sock");
  const std::string b_socket = b.engine().data().file("grpc.sock");

  // Something of A's own for B to take over: a tone, and a login profile for
  // its automation's HTTP actions.
  AddSineTone(a.engine().Channel(), kToneSession, 1000, -12);
  if (HasFatalFailure()) return;
  ASSERT_EQ(AddLoginProfile(a, "plant-login"), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);

  // Refusals commit nothing; then the group.
  EXPECT_EQ(Client({"group", a_socket, "1", "1", "3", "3"}, "error"),
            std::vector<std::string>{"error the witness must be another core than the primary and the standby"});
  EXPECT_EQ(Client({"group", a_socket, "1", "1", "2", "3", "fd00::1"}, "error"),
            std::vector<std::string>{"error virtual_ip must be an IPv4 address, optionally with /prefix"});
  EXPECT_EQ(a.State().failover_groups_size(), 0);
  ASSERT_EQ(Client({"group", a_socket, "1", "1", "2", "3"}, "error"), std::vector<std::string>{"error "});
  EXPECT_EQ(Client({"switch", a_socket, "1", "3"}, "error"),
            std::vector<std::string>{"error instance 3 isn't in core 1's group"});
  EXPECT_EQ(Client({"switch", a_socket, "9", "2"}, "error"), std::vector<std::string>{"error core 9 has no failover group"});

  // B demotes itself, has A's configuration and reports ready.
  ASSERT_TRUE(WaitUntil([&] { return Ready(b, "STANDBY"); }, 60s)) << b.FailoverStatus().ShortDebugString()
                                             << LinesWith(b.engine().Log(), "FailoverMonitor");
  EXPECT_EQ(Client({"status", b_socket}, "role"), std::vector<std::string>{"role STANDBY"});
  EXPECT_EQ(FileText(RoleFile(b, "state")), "STANDBY\n");
  EXPECT_EQ(FileText(RoleFile(b, "state.vrrp")), "1\n");
  EXPECT_EQ(FileText(RoleFile(a, "state.vrrp")), "0\n");

  // A standby runs nothing of its own: a whole configuration sent to it is
  // refused and starts nothing; it stays a ready standby.
  EXPECT_EQ(SendWhole(b), audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  EXPECT_TRUE(b.engine().WaitForLog(
      "SystemService::FullConfiguration: refused, this core is the standby of a redundancy cluster: it mirrors the "
      "active core and runs nothing of its own. Apply to the cluster's active core instead",
      5s));
  EXPECT_FALSE(HasTone(b));
  EXPECT_TRUE(Ready(b, "STANDBY")) << b.FailoverStatus().ShortDebugString();

  // B's status stream while it takes over: at once, then only changes.
  std::vector<std::string> watched;
  // Joined before the checks below, or on the way out of a failed one.
  std::jthread watcher([&] { watched = Client({"watch", b_socket, "ACTIVE"}, "status"); });
  const auto killed = std::chrono::steady_clock::now();
  a.Kill();
  const auto serving = [&] {
    const auto status = b.FailoverStatus();
    return status.role() == "ACTIVE" && status.groups_size() == 1 && status.groups(0).active_instance_id() == 2;
  };
  ASSERT_TRUE(WaitUntil(serving, 60s)) << b.FailoverStatus().ShortDebugString()
                                       << LinesWith(b.engine().Log(), "FailoverMonitor");
  const auto took = std::chrono::steady_clock::now() - killed;
  // An election, the silence of hold + 2 s counted from it, a tick and the take-over.
  EXPECT_LT(took, 20s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  watcher.join();
  ASSERT_GE(watched.size(), 2u);
  std::istringstream first(watched.front());
  std::string word, role;
  long ms = 0;
  first >> word >> ms >> role;
  EXPECT_LT(ms, 5000) << watched.front();
  EXPECT_EQ(role, "STANDBY");
  EXPECT_NE(watched.back().find(" ACTIVE 2 "), std::string::npos) << watched.back();
  for (std::size_t i = 1; i < watched.size(); ++i)
    EXPECT_NE(watched[i].substr(watched[i].rfind(' ')), watched[i - 1].substr(watched[i - 1].rfind(' ')))
        << "written again unchanged: " << watched[i];
  EXPECT_EQ(Client({"status", b_socket}, "group"),
            std::vector<std::string>{"group 1 active 2 epoch 1 ready 0 reason it hasn't reported yet"});
  EXPECT_TRUE(b.engine().WaitForLog("FailoverMonitor: taking over core 1", 10s));
  EXPECT_TRUE(WaitUntil([&] { return FileText(RoleFile(b, "state.vrrp")) == "0\n"; }, 10s));
  // A's tone channel runs on B now, and B holds A's login profile.
  EXPECT_TRUE(WaitUntil([&] { return HasTone(b); }, 20s)) << LinesWith(b.engine().Log(), "FailoverMonitor");
  EXPECT_EQ(LoginProfiles(b), std::vector<std::string>{"plant-login with its header"});

  // While B serves, A can neither be switched to nor the group removed, nor
  // replaced by one without B (which would leave core 1 served by no one).
  EXPECT_EQ(Client({"switch", b_socket, "1", "1"}, "error"),
            std::vector<std::string>{"error instance 1 isn't ready to take over: it hasn't reported"});
  EXPECT_EQ(RemoveGroup(b).error(), "the standby serves core 1 now; switch back to the primary first");
  EXPECT_EQ(Client({"group", b_socket, "1", "1", "3", "0"}, "error"),
            std::vector<std::string>{"error the standby serves core 1 now; switch back to the primary first"});
  EXPECT_EQ(b.State().failover_groups().at(1).standby_instance_id(), 2);

  // Back, A is the standby: it doesn't start its own saved configuration, is ready and says "1".
  a.Restart();
  ASSERT_TRUE(WaitUntil([&] { return Ready(a, "STANDBY"); }, 60s))
      << a.FailoverStatus().ShortDebugString() << LinesWith(a.engine().Log(), "FailoverMonitor");
  EXPECT_FALSE(HasTone(a));
  EXPECT_EQ(FileText(RoleFile(a, "state.vrrp")), "1\n");

  // Switched back by hand: A waits for B's report at the new epoch, then serves.
  ASSERT_EQ(SwitchCore1(a_socket, "1"), std::vector<std::string>{"error "});
  ASSERT_TRUE(WaitUntil([&] { return a.FailoverStatus().role() == "ACTIVE" && b.FailoverStatus().role() == "STANDBY"; },
                        60s))
      << a.FailoverStatus().ShortDebugString() << LinesWith(a.engine().Log(), "FailoverMonitor");
  EXPECT_TRUE(a.engine().WaitForLog("FailoverMonitor: taking over core 1 (switch by hand)", 10s));
  EXPECT_TRUE(WaitUntil([&] { return HasTone(a) && !HasTone(b); }, 20s));
  EXPECT_EQ(Client({"switch", a_socket, "1", "1"}, "error"), std::vector<std::string>{"error "});  // already active

  // A dies again and B takes the core over once more. A's report from when
  // it stood by is older than the core's last move: it no longer shows A
  // ready, and a switch to A is refused until A reports again.
  a.Kill();
  ASSERT_TRUE(WaitUntil(serving, 60s)) << b.FailoverStatus().ShortDebugString();
  EXPECT_TRUE(WaitUntil([&] { return HasTone(b); }, 20s));
  EXPECT_EQ(Client({"status", b_socket}, "group"),
            std::vector<std::string>{"group 1 active 2 epoch 3 ready 0 reason it hasn't reported since the core last moved"});
  EXPECT_EQ(Client({"switch", b_socket, "1", "1"}, "error"),
            std::vector<std::string>{
                "error instance 1 isn't ready to take over: it hasn't reported since the core last moved"});
  a.Restart();
  ASSERT_TRUE(WaitUntil([&] { return Ready(a, "STANDBY"); }, 60s)) << a.FailoverStatus().ShortDebugString();
  ASSERT_EQ(SwitchCore1(a_socket, "1"), std::vector<std::string>{"error "});
  ASSERT_TRUE(WaitUntil([&] { return a.FailoverStatus().role() == "ACTIVE" && b.FailoverStatus().role() == "STANDBY"; },
                        60s))
      << a.FailoverStatus().ShortDebugString();
  EXPECT_TRUE(WaitUntil([&] { return HasTone(a) && !HasTone(b); }, 20s));

  // Without the group both are cores by themselves; A keeps serving.
  EXPECT_EQ(RemoveGroup(a).status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_TRUE(WaitUntil([&] { return a.FailoverStatus().role() == "ALONE" && b.FailoverStatus().role() == "ALONE"; }, 30s));
  EXPECT_TRUE(WaitUntil([&] { return FileText(RoleFile(b, "state.vrrp")) == "0\n"; }, 10s));
  EXPECT_TRUE(HasTone(a));
}

// The active restarted while its mesh node cannot start (its state.bin cut
// short) cannot tell whether its standby serves the core meanwhile: it
// starts nothing of the core, saves nothing over it, says "1" to the VRRP
// daemon and shows why as fenced, while the standby serves on. C, the
// witness, in no pair, restarted with its own state.bin cut, restores its
// saved configuration as before. Given its file back and its node started,
// A hears that the core moved and stands by.
// A scheduled event that had not started on A (its audio interface is B's
// address) starts on B once B has taken the core over, and the rule on its
// start runs there: automation holds the engine's events back for a while
// after a take-over, and the event's start, told once in its life, was
// dropped with them.
TEST_F(Failover, AnEventStartingOnTheInstanceThatTookOverRunsItsRules) {
  ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
  if (!Start()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  constexpr std::uint32_t kRule = 9;
  {
    audio_worker::AddAutomationRulesRequest request;
    auto* rule = request.add_rules();
    rule->set_rule_id(kRule);
    rule->set_rule_name("Opening jingle");
    rule->set_enabled(true);
    auto* condition = rule->add_condition();
    condition->set_type(audio_worker::CONDITION_TYPE_SCHEDULED_EVENT_STARTED);
    condition->mutable_scheduled_event()->set_event_id("opening");
    rule->add_actions()->mutable_notification()->set_message("opened");
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    audio_worker::AddAutomationRulesResponse response;
    ASSERT_TRUE(audio_worker::AutomationService::NewStub(a.engine().Channel())
                    ->AddAutomationRules(&context, request, &response)
                    .ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), audio_worker::AUTOMATION_ACTION_STATUS_SUCCESS);
  }
  // Scheduled events follow their core only with a virtual IP.
  ASSERT_EQ(Client({"group", a.engine().data().file("grpc.sock"), "1", "1", "2", "3", "10.233.0.100/24"}, "error"),
            std::vector<std::string>{"error "});
  ASSERT_TRUE(WaitUntil([&] { return Ready(b, "STANDBY"); }, 60s)) << b.FailoverStatus().ShortDebugString();
  PrepareOpening(a);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(b.engine().WaitForLog("scheduled events copied from the active instance: 1 added", 30s))
      << LinesWith(b.engine().Log(), "EventManager");
  a.Kill();
  ASSERT_TRUE(WaitUntil([&] { return b.FailoverStatus().role() == "ACTIVE"; }, 60s))
      << b.FailoverStatus().ShortDebugString() << LinesWith(b.engine().Log(), "FailoverMonitor");
  ASSERT_TRUE(b.engine().WaitForLog("event opening ('Opening') started", 30s)) << LinesWith(b.engine().Log(), "event");
  const auto runs = [&] {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::GetAutomationRuleRequest request;
    request.set_rule_id(kRule);
    audio_worker::GetAutomationRuleResponse response;
    audio_worker::AutomationService::NewStub(b.engine().Channel())->GetAutomationRule(&context, request, &response);
    return response.rule().trigger_count();
  };
  EXPECT_TRUE(WaitUntil([&] { return runs() == 1; }, 10s)) << runs() << LinesWith(b.engine().Log(), "Automation");
}

// B holds the event A prepared unrun while it stands by; once the group is
// removed B serves by itself, and runs none of what it held for core 1,
// which A still runs: the held events go before it serves.
TEST_F(Failover, AStandbyWhoseGroupIsRemovedRunsNoneOfTheEventsItHeld) {
  ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
  if (!Start()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  ASSERT_EQ(Client({"group", a.engine().data().file("grpc.sock"), "1", "1", "2", "3", "10.233.0.100/24"}, "error"),
            std::vector<std::string>{"error "});
  ASSERT_TRUE(WaitUntil([&] { return Ready(b, "STANDBY"); }, 60s)) << b.FailoverStatus().ShortDebugString();
  PrepareOpening(a);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(b.engine().WaitForLog("scheduled events copied from the active instance: 1 added", 30s))
      << LinesWith(b.engine().Log(), "EventManager");
  ASSERT_TRUE(Ok(RemoveGroup(a)));
  ASSERT_TRUE(WaitUntil([&] { return b.FailoverStatus().role() == "ALONE"; }, 30s));
  EXPECT_TRUE(b.engine().WaitForLog("scheduled events run on this core again (0 held)", 20s))
      << LinesWith(b.engine().Log(), "event");
  EXPECT_EQ(b.engine().CountInLog("event opening ('Opening') started"), 0u) << LinesWith(b.engine().Log(), "event");
  grpc::ClientContext context;
  CallDeadline(context);
  audio_worker::QueryEventsResponse listed;
  ASSERT_TRUE(audio_worker::SchedulerService::NewStub(b.engine().Channel())->QueryEvents(&context, {}, &listed).ok());
  EXPECT_EQ(listed.events_size(), 0) << listed.ShortDebugString();
}

TEST_F(Failover, AnActiveRestartedWithoutItsMeshNodeServesNothingOfItsCore) {
  ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
  if (!Start()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  Core& c = *cores_[2];
  AddSineTone(a.engine().Channel(), kToneSession, 1000, -12);
  AddSineTone(c.engine().Channel(), kToneSession, 1000, -12);
  if (HasFatalFailure()) return;
  ASSERT_EQ(Client({"group", a.engine().data().file("grpc.sock"), "1", "1", "2", "3"}, "error"),
            std::vector<std::string>{"error "});
  ASSERT_TRUE(WaitUntil([&] { return Ready(b, "STANDBY"); }, 60s)) << b.FailoverStatus().ShortDebugString();
  EXPECT_EQ(FileText(RoleFile(a, "group")), "1\n");
  EXPECT_EQ(FileText(RoleFile(b, "group")), "1\n");
  EXPECT_FALSE(fs::exists(RoleFile(c, "group")));

  const std::string state = a.engine().data().file("raft/state.bin");
  a.Kill();
  const std::string kept = FileText(state);
  fs::resize_file(state, 13);
  ASSERT_TRUE(WaitUntil([&] { return b.FailoverStatus().role() == "ACTIVE"; }, 60s))
      << b.FailoverStatus().ShortDebugString();
  ASSERT_TRUE(WaitUntil([&] { return HasTone(b); }, 20s));
  a.Restart();
  const std::string why = "This core was an instance of core 1's failover group, but its mesh node could not start: "
                          "the saved Raft state is damaged: " + state + " is cut short";
  ExpectHeldBack(a, why);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(HasTone(b));

  // C, in no pair, is unchanged by the same damage.
  const std::string c_state = c.engine().data().file("raft/state.bin");
  c.Kill();
  fs::resize_file(c_state, 13);
  c.Restart();
  EXPECT_TRUE(WaitUntil([&] { return HasTone(c); }, 20s)) << LinesWith(c.engine().Log(), "Raft");
  EXPECT_FALSE(orvex::testing::ActiveCondition(c.engine(), "redundancy/fenced"));

  // A's file back and its node started: the core moved, so A stands by.
  orvex::testing::WriteWholeFile(state, kept);
  ASSERT_EQ(SetNode(a, true), "");
  ExpectStandsBy(a, b);
}

// The active killed, its standby takes the core over; started again cut off
// from the others, A's mesh node runs on what A saved, which still names A
// the active. A has not heard the mesh since, so it starts nothing of the
// core, saves nothing over it, says "1" to the VRRP daemon and shows why as
// fenced, while B serves on. Healed, A hears that the core moved and stands by.
TEST_F(Failover, AnActiveRestartedOnStateOlderThanATakeOverServesNothingUntilItHearsTheLeader) {
  ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
  if (!Start()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  AddSineTone(a.engine().Channel(), kToneSession, 1000, -12);
  if (HasFatalFailure()) return;
  ASSERT_EQ(Client({"group", a.engine().data().file("grpc.sock"), "1", "1", "2", "3"}, "error"),
            std::vector<std::string>{"error "});
  ASSERT_TRUE(WaitUntil([&] { return Ready(b, "STANDBY"); }, 60s)) << b.FailoverStatus().ShortDebugString();

  a.Kill();
  ASSERT_TRUE(WaitUntil([&] { return b.FailoverStatus().role() == "ACTIVE"; }, 60s))
      << b.FailoverStatus().ShortDebugString();
  ASSERT_TRUE(WaitUntil([&] { return HasTone(b); }, 20s));
  ASSERT_TRUE(hub_->Cut(0));
  a.Restart();
  const std::string why = "This core was an instance of core 1's failover group, but it has not heard the mesh's "
                          "leader since it started, and its saved mesh state may be older than a take-over of the core";
  ExpectHeldBack(a, why);
  if (HasFatalFailure()) return;
  EXPECT_EQ(a.Status().state(), audio_worker::INTERMESH_NODE_STATE_RUNNING) << a.Status().ShortDebugString();

  // Healed: the core moved, so A stands by and runs nothing.
  ASSERT_TRUE(hub_->Heal(0));
  ExpectStandsBy(a, b);
}

// Each instance of a failover pair is wired whole: the active, the
// witness, and the standby started again, which starts as the standby and
// leaves its own configuration unstarted; each checks every record a
// serving engine fills and leaves no needed member empty
// (support/WiringCheck.h).
TEST_F(Failover, EachInstanceOfAPairIsWired) {
  ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
  if (!Start()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  ASSERT_EQ(Client({"group", a.engine().data().file("grpc.sock"), "1", "1", "2", "3"}, "error"),
            std::vector<std::string>{"error "});
  ASSERT_TRUE(WaitUntil([&] { return Ready(b, "STANDBY"); }, 60s)) << b.FailoverStatus().ShortDebugString();
  b.Restart();
  ASSERT_TRUE(b.engine().WaitForLog("This core is a failover standby: its own saved configuration is not started", 30s))
      << b.engine().Log();
  ASSERT_TRUE(WaitUntil([&] { return Ready(b, "STANDBY"); }, 60s)) << b.FailoverStatus().ShortDebugString();
  for (auto& core : cores_) {
    SCOPED_TRACE(Name(core->id() - 1));
    EXPECT_EQ(orvex::testing::WiringProblems(core->engine(), orvex::testing::WiringRecordsOfAServingEngine()), "");
  }
}

// A hand-over and the group's removal asked at once on two cores: each call
// passes its core's look at the state before the other is committed, and the
// mesh keeps only the first the log holds (no group to hand over, or no
// removal while the standby serves). Each answer says what the mesh kept:
// one success, the other refused with its reason, never two.
TEST_F(Failover, AHandOverAndARemovalAskedAtOnceAreAnsweredAsTheMeshKeepsThem) {
  ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
  if (!Start()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  Core& c = *cores_[2];
  ASSERT_EQ(Client({"group", a.engine().data().file("grpc.sock"), "1", "1", "2", "3"}, "error"),
            std::vector<std::string>{"error "});
  ASSERT_TRUE(WaitUntil([&] { return Ready(b, "STANDBY"); }, 60s)) << b.FailoverStatus().ShortDebugString();

  audio_worker::IntermeshActionResponse switched, removed;
  std::atomic<int> ready{0};
  const auto together = [&] {
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
  };
  std::thread hand_over([&] {
    audio_worker::SwitchActiveRequest request;
    request.set_core_id(1);
    request.set_instance_id(2);
    grpc::ClientContext context;
    CallDeadline(context);
    together();
    if (!a.mesh().SwitchActive(&context, request, &switched).ok()) switched.set_error("the call failed");
  });
  std::thread removal([&] {
    together();
    removed = RemoveGroup(c);
  });
  hand_over.join();
  removal.join();
  ASSERT_NE(Ok(switched), Ok(removed)) << switched.ShortDebugString() << " / " << removed.ShortDebugString();
  if (Ok(removed)) {
    EXPECT_EQ(switched.error(), "core 1 has no failover group") << switched.ShortDebugString();
  } else {
    EXPECT_EQ(removed.error(), "the standby serves core 1 now; switch back to the primary first")
        << removed.ShortDebugString();
  }
  for (auto& core : cores_)
    EXPECT_TRUE(WaitUntil([&] {
      const audio_worker::MeshState state = core->State();
      return Ok(removed) ? state.failover_groups_size() == 0
                         : state.failover_groups().contains(1) && state.cores().contains(1) &&
                               state.cores().at(1).active_instance_id() == 2;
    }, 30s)) << "core " << core->id() << ": " << core->State().ShortDebugString();
}

TEST_F(Failover, ACutOffActiveFencesAndHealedStandsBy) {
  ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
  if (!Start()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  AddSineTone(a.engine().Channel(), kToneSession, 1000, -12);
  if (HasFatalFailure()) return;
  const std::string vip = "10.233.0.100";
  ASSERT_EQ(Client({"group", a.engine().data().file("grpc.sock"), "1", "1", "2", "3", vip + "/24"}, "error"),
            std::vector<std::string>{"error "});

  // The active without the address raises the alarm; once it is there, the alarm goes.
  ASSERT_TRUE(WaitUntil([&] { return a.Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_ALARM).contains("redundancy/vip"); },
                        30s))
      << LinesWith(a.engine().Log(), "FailoverMonitor");
  EXPECT_EQ(a.FailoverStatus().virtual_ip_here(), "");
  ASSERT_TRUE(WaitUntil([&] { return FileText(RoleFile(b, "state.vrrp")) == "1\n"; }, 30s));
  FollowVrrp(vip);
  ASSERT_TRUE(holds_[0]);
  ASSERT_TRUE(WaitUntil([&] { return !a.Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_ALARM).contains("redundancy/vip"); },
                        30s));
  EXPECT_TRUE(a.engine().WaitForLog("FailoverMonitor: the virtual IP " + vip + "/24 arrived", 10s));
  EXPECT_EQ(a.FailoverStatus().virtual_ip_here(), vip);
  ASSERT_TRUE(WaitUntil([&] { return Ready(b, "STANDBY"); }, 60s)) << b.FailoverStatus().ShortDebugString();
  EXPECT_EQ(b.FailoverStatus().virtual_ip_here(), "");
  // The address leaves A (its VRRP daemon lost it): the alarm is back.
  MoveAddress(0, false, vip);
  ASSERT_TRUE(WaitUntil([&] { return a.Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_ALARM).contains("redundancy/vip"); },
                        30s));

  // Cut off, A fences: it stops and says "1"; B takes over with the address.
  ASSERT_TRUE(hub_->Cut(0));
  ASSERT_TRUE(WaitUntil([&] { return FileText(RoleFile(a, "state")) == "FENCED\n"; }, 30s))
      << LinesWith(a.engine().Log(), "FailoverMonitor");
  EXPECT_EQ(FileText(RoleFile(a, "state.vrrp")), "1\n");
  // The alarm follows the role files.
  EXPECT_TRUE(WaitUntil(
      [&] { return a.Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_ALARM).contains("redundancy/fenced"); }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return !HasTone(a); }, 10s));
  // Fenced, A refuses a configuration: applying one would start it sending again.
  {
    const auto refused = SendChanges(a);
    EXPECT_EQ(refused.status(), audio_worker::SYSTEM_ACTION_STATUS_FAIL);
    const std::string text = "SystemService::ApplyConfigurationChanges: refused, this core is fenced: it lost touch "
                             "with its redundancy cluster's mesh and stopped sending";
    EXPECT_TRUE(a.engine().WaitForLog(text, 5s));
    ASSERT_EQ(refused.problems_size(), 1) << refused.ShortDebugString();
    EXPECT_NE(refused.problems(0).find("this core is fenced"), std::string::npos) << refused.problems(0);
    EXPECT_EQ(SendWhole(a), audio_worker::SYSTEM_ACTION_STATUS_FAIL);
    EXPECT_FALSE(HasTone(a));
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        FollowVrrp(vip);
        return b.FailoverStatus().role() == "ACTIVE" && b.FailoverStatus().virtual_ip_here() == vip;
      },
      60s))
      << b.FailoverStatus().ShortDebugString() << LinesWith(b.engine().Log(), "FailoverMonitor");
  EXPECT_FALSE(holds_[0]);
  EXPECT_TRUE(WaitUntil([&] { return HasTone(b); }, 20s));
  EXPECT_FALSE(b.Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_ALARM).contains("redundancy/vip"));

  // Healed, A learns that its core moved: it is the standby, runs nothing and is ready.
  ASSERT_TRUE(hub_->Heal(0));
  ASSERT_TRUE(WaitUntil([&] { return Ready(a, "STANDBY"); }, 60s))
      << a.FailoverStatus().ShortDebugString() << LinesWith(a.engine().Log(), "FailoverMonitor");
  EXPECT_TRUE(a.engine().WaitForLog("FailoverMonitor: back in touch; core 1 moved to the other instance meanwhile", 10s))
      << LinesWith(a.engine().Log(), "FailoverMonitor") << LinesWith(a.engine().Log(), "Raft");
  EXPECT_EQ(a.engine().LogThroughMarker().find("back in touch and still core"), std::string::npos);
  EXPECT_EQ(FileText(RoleFile(a, "state.vrrp")), "1\n");
  EXPECT_TRUE(WaitUntil(
      [&] { return !a.Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_ALARM).contains("redundancy/fenced"); }, 10s));
  // A standby waits for no virtual IP: the alarm it raised as the active is gone.
  EXPECT_FALSE(a.Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_ALARM).contains("redundancy/vip"));
  EXPECT_FALSE(HasTone(a));
}

// The active's alarm that the virtual IP isn't here names the address of
// its group as the group is now: a group given another address names that
// one, and a group given none leaves no alarm.
TEST_F(Failover, TheVirtualIpAlarmFollowsTheGroupsAddress) {
  ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
  if (!Start()) return;
  Core& a = *cores_[0];
  const auto set_group = [&](const std::string& vip) {
    return Client({"group", a.engine().data().file("grpc.sock"), "1", "1", "2", "3", vip}, "error");
  };
  for (const std::string vip : {"10.233.0.100/24", "10.233.0.101/24"}) {
    ASSERT_EQ(set_group(vip), std::vector<std::string>{"error "});
    ASSERT_TRUE(WaitUntil([&] { return a.ConditionDetail("redundancy/vip").value_or("").starts_with(vip + " isn't"); },
                          30s))
        << vip << ": " << a.ConditionDetail("redundancy/vip").value_or("(no alarm)");
  }
  ASSERT_EQ(set_group(""), std::vector<std::string>{"error "});
  EXPECT_TRUE(WaitUntil([&] { return !a.ConditionDetail("redundancy/vip"); }, 20s))
      << a.ConditionDetail("redundancy/vip").value_or("");
}

// A role that could not be written leaves the role files unknown: "state"
// held (here a folder in its place) while B stood by, only "state.vrrp"
// said "1", and once the group was removed B, alone again, wrote both for
// its role as soon as it could, "0" included. Tried at every tick, the
// failure is told once and shown by an alarm for as long as it lasts.
TEST_F(Failover, RoleFilesLeftHalfWrittenAreWrittenForTheNextRole) {
  ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
  if (!Start()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  ASSERT_TRUE(WaitUntil([&] { return FileText(RoleFile(b, "state.vrrp")) == "0\n"; }, 30s));
  const fs::path state = RoleFile(b, "state");
  ASSERT_TRUE(fs::remove(state));
  ASSERT_TRUE(fs::create_directory(state));
  ASSERT_EQ(Client({"group", a.engine().data().file("grpc.sock"), "1", "1", "2", "3"}, "error"),
            std::vector<std::string>{"error "});
  const std::string failed = "FailoverMonitor: could not write the role file in";
  ASSERT_TRUE(b.engine().WaitForLog(failed, 30s)) << LinesWith(b.engine().Log(), "FailoverMonitor");
  EXPECT_EQ(FileText(RoleFile(b, "state.vrrp")), "1\n");
  ASSERT_TRUE(Ok(RemoveGroup(a)));
  ASSERT_TRUE(WaitUntil([&] { return b.FailoverStatus().role() == "ALONE"; }, 30s));
  // Tried again at every tick since, for the new role too, while "state" is
  // still held: told once.
  EXPECT_TRUE(b.Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_ALARM).contains("redundancy/role_files"));
  EXPECT_EQ(FileText(RoleFile(b, "state.vrrp")), "1\n");
  EXPECT_EQ(b.engine().CountInLog(failed), 1u) << LinesWith(b.engine().Log(), "FailoverMonitor");
  fs::remove(state);
  EXPECT_TRUE(WaitUntil([&] { return FileText(RoleFile(b, "state.vrrp")) == "0\n"; }, 10s))
      << FileText(RoleFile(b, "state.vrrp"));
  EXPECT_EQ(FileText(state), "ACTIVE\n");
  EXPECT_TRUE(b.engine().WaitForLog("FailoverMonitor: the role files in ", 10s));
  EXPECT_TRUE(WaitUntil(
      [&] { return !b.Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_ALARM).contains("redundancy/role_files"); }, 10s));
}

// An instance of the pair started again as a mesh witness (witness in its
// intramesh.ini), which runs no audio, while the group still names it: as
// the standby it reports that it can't take the core over, so the leader
// never hands it the core, and its monitor does not fail at every tick on
// the demotion it has nothing for; named the active, it raises an alarm that
// no one serves the core, which goes once the core is switched to the other
// instance, where it then stands by as unready.
TEST_F(Failover, AnInstanceStartedAgainAsAWitnessIsNeverHandedItsCore) {
  ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
  if (!Start()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  AddSineTone(a.engine().Channel(), kToneSession, 1000, -12);
  if (HasFatalFailure()) return;
  ASSERT_EQ(Client({"group", a.engine().data().file("grpc.sock"), "1", "1", "2", "3"}, "error"),
            std::vector<std::string>{"error "});
  ASSERT_TRUE(WaitUntil([&] { return Ready(b, "STANDBY"); }, 60s)) << b.FailoverStatus().ShortDebugString();
  const auto restart = [](Core& core, bool witness) {
    core.Kill();
    const std::string ini = core.engine().data().file("intramesh.ini");
    std::string text = FileText(ini);
    const std::string line = "witness = true\n";
    if (const auto at = text.find(line); at != std::string::npos) text.erase(at, line.size());
    if (witness) text += line;
    orvex::testing::WriteWholeFile(ini, text);
    core.Restart();
  };
  const std::string reason = "this core is a mesh witness (witness in intramesh.ini), which runs no audio";
  const auto unready = [&](Core& asked, int instance) {
    const auto status = asked.FailoverStatus();
    return status.groups_size() == 1 && status.groups(0).standby().instance_id() == instance &&
           !status.groups(0).standby().ready() && status.groups(0).standby().reason() == reason;
  };
  const std::string failed = "FailoverMonitor: no hook";

  restart(b, true);
  ASSERT_TRUE(b.engine().WaitForLog("WITNESS: gRPC Server listening", 30s)) << b.engine().Log();
  EXPECT_TRUE(WaitUntil([&] { return unready(a, 2); }, 30s)) << a.FailoverStatus().ShortDebugString();
  const auto standby = orvex::testing::ActiveCondition(b.engine(), "redundancy/standby");
  ASSERT_TRUE(standby.has_value());
  EXPECT_EQ(standby->detail(), reason);
  EXPECT_EQ(b.engine().CountInLog(failed), 0u) << LinesWith(b.engine().Log(), "FailoverMonitor");

  // B able to serve again stands by, ready; then A comes back as a witness
  // while the mesh names it the active.
  restart(b, false);
  ASSERT_TRUE(WaitUntil([&] { return Ready(b, "STANDBY"); }, 60s)) << b.FailoverStatus().ShortDebugString();
  restart(a, true);
  ASSERT_TRUE(a.engine().WaitForLog("WITNESS: gRPC Server listening", 30s)) << a.engine().Log();
  std::optional<audio_worker::SystemEvent> unserved;
  ASSERT_TRUE(WaitUntil(
      [&] { return (unserved = orvex::testing::ActiveCondition(a.engine(), "redundancy/unserved")).has_value(); }, 30s))
      << LinesWith(a.engine().Log(), "FailoverMonitor");
  EXPECT_EQ(unserved->severity(), audio_worker::SYSTEM_EVENT_SEVERITY_ALARM);
  EXPECT_EQ(unserved->detail(), "The mesh names this engine core 1's active instance, but " + reason +
                                    ": no one serves core 1. Switch core 1 to its other instance, or start this "
                                    "engine so that it can serve");
  EXPECT_EQ(SwitchCore1(b.engine().data().file("grpc.sock"), "2"), std::vector<std::string>{"error "});
  ASSERT_TRUE(WaitUntil([&] { return HasTone(b); }, 30s)) << LinesWith(b.engine().Log(), "FailoverMonitor");
  EXPECT_TRUE(WaitUntil([&] { return unready(b, 1); }, 30s)) << b.FailoverStatus().ShortDebugString();
  EXPECT_TRUE(WaitUntil([&] { return !orvex::testing::ActiveCondition(a.engine(), "redundancy/unserved"); }, 10s));
  EXPECT_EQ(a.engine().CountInLog(failed), 0u) << LinesWith(a.engine().Log(), "FailoverMonitor");
}

// Browsers that open a core's panel are told the virtual IP first, among the
// addresses they may reach the core's WebRTC endpoint on, by the active while
// the address is on its host, and not once it is gone; never by the standby.
TEST_F(Failover, OnlyTheInstanceHoldingTheVirtualIpTellsBrowsersOfIt) {
  ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
  panel_port_ = orvex::testing::FreePort();
  if (!Start()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  const std::string vip = "10.233.0.100";
  ASSERT_EQ(Client({"group", a.engine().data().file("grpc.sock"), "1", "1", "2", "3", vip + "/24"}, "error"),
            std::vector<std::string>{"error "});
  ASSERT_TRUE(WaitUntil(
      [&] {
        FollowVrrp(vip);
        return a.FailoverStatus().virtual_ip_here() == vip;
      },
      30s))
      << LinesWith(a.engine().Log(), "FailoverMonitor");
  EXPECT_TRUE(AdvertisesFirst(a, vip)) << LinesWith(a.engine().Log(), "WebRTC");
  EXPECT_FALSE(AdvertisesFirst(b, vip)) << LinesWith(b.engine().Log(), "WebRTC");

  MoveAddress(0, false, vip);
  ASSERT_TRUE(WaitUntil([&] { return a.FailoverStatus().virtual_ip_here().empty(); }, 30s));
  EXPECT_FALSE(AdvertisesFirst(a, vip)) << LinesWith(a.engine().Log(), "WebRTC");
}

TEST_F(Failover, TheToneSentFromTheVirtualIpResumesFromTheStandby) {
  ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
  if (!Start()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  const std::string vip = "10.233.0.100";
  // A 1 kHz tone in a stream from the virtual IP to the receiver outside.
  SendToneFromVirtualIp(vip);
  if (HasFatalFailure()) return;
  orvex::testing::TempFolder folder;
  Receiver heard(hub_->Name(kOutside), kPort, folder.file("heard.s24be"));
  ASSERT_TRUE(heard.Ready());
  EXPECT_FALSE(heard.Hear({1000}, -30, 20s).empty()) << "the tone from A";
  ASSERT_TRUE(WaitUntil([&] { return Ready(b, "STANDBY"); }, 60s)) << b.FailoverStatus().ShortDebugString();

  // The stream as it arrives outside, by the sender's MAC.
  const std::string pcap = folder.file("outside.pcap");
  const auto capture = CaptureOutside(pcap);
  if (HasFailure()) return;

  // A's Raft and gRPC cut, its media not: it fences and falls silent before
  // B, taking over, sends; then the tone again, from B.
  ASSERT_TRUE(CutControl());
  ASSERT_TRUE(WaitUntil([&] { return FileText(RoleFile(a, "state")) == "FENCED\n"; }, 30s))
      << LinesWith(a.engine().Log(), "FailoverMonitor");
  EXPECT_EQ(FileText(RoleFile(a, "state.vrrp")), "1\n");
  EXPECT_TRUE(WaitUntil(
      [&] { return a.Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_ALARM).contains("redundancy/fenced"); }, 10s));
  ASSERT_TRUE(WaitUntil(
      [&] {
        FollowVrrp(vip);
        return b.FailoverStatus().role() == "ACTIVE";
      },
      60s))
      << LinesWith(b.engine().Log(), "FailoverMonitor");
  ASSERT_TRUE(WaitUntil(
      [&] {
        FollowVrrp(vip);
        return holds_[1];
      },
      30s));
  ASSERT_EQ(ToneHeardAgain(heard, folder.file("heard.s24be")), "")
      << "after the take-over: the tone from B" << LinesWith(b.engine().Log(), "Outbound");

  // Healed, A stands by, ready; switched back by hand, it sends again.
  ASSERT_TRUE(hub_->Heal(0));
  ASSERT_TRUE(WaitUntil([&] { return Ready(a, "STANDBY"); }, 60s))
      << a.FailoverStatus().ShortDebugString() << LinesWith(a.engine().Log(), "FailoverMonitor");
  EXPECT_EQ(FileText(RoleFile(a, "state.vrrp")), "1\n");
  ASSERT_EQ(SwitchCore1(a.engine().data().file("grpc.sock"), "1"), std::vector<std::string>{"error "});
  ASSERT_TRUE(WaitUntil(
      [&] {
        FollowVrrp(vip);
        return a.FailoverStatus().role() == "ACTIVE" && holds_[0];
      },
      60s))
      << a.FailoverStatus().ShortDebugString() << LinesWith(a.engine().Log(), "FailoverMonitor");
  ASSERT_EQ(ToneHeardAgain(heard, folder.file("heard.s24be")), "")
      << "after the switch back: the tone from A again" << LinesWith(a.engine().Log(), "Outbound");
  heard.Stop();

  // Never two actives on the wire: A sent only before B's first packet and
  // after B's last.
  capture->Signal(SIGINT);
  ASSERT_TRUE(capture->Wait(30s).has_value()) << capture->err();
  auto times = FrameTimesBy(pcap, "eth.src");
  const std::vector<double>& from_a = times[MacOf(0)];
  const std::vector<double>& from_b = times[MacOf(1)];
  ASSERT_GT(from_b.size(), 200u) << "B's stream after the take-over";
  const double b_first = *std::min_element(from_b.begin(), from_b.end());
  const double b_last = *std::max_element(from_b.begin(), from_b.end());
  double a_before = 0, a_after = 0;
  std::size_t overlapping = 0, after = 0;
  for (const double at : from_a) {
    if (at < b_first) {
      a_before = std::max(a_before, at);
    } else if (at > b_last) {
      a_after = after++ == 0 ? at : std::min(a_after, at);
    } else {
      ++overlapping;
    }
  }
  ASSERT_GT(from_a.size() - after, 200u) << "A's stream before the cut";
  ASSERT_GT(after, 200u) << "A's stream after the switch back; B sent " << from_b.size() << ", A during B "
                         << overlapping << "\n" << LinesWith(a.engine().Log(), "Outbound")
                         << LinesWith(a.engine().Log(), "FailoverMonitor");
  std::printf("media gaps: %.1f ms from A's last packet to B's first at the fenced take-over, %.1f ms from B's last "
              "to A's first at the switch back\n",
              (b_first - a_before) * 1000, (a_after - b_last) * 1000);
  EXPECT_EQ(overlapping, 0u) << "packets A sent while B was the active";
}

// The active killed, as the Raft leader or as a follower: the daemon on its
// host, finding the engine gone, gives the address up; the standby takes the
// core and then the address over, and the tone from the address comes back
// from it. The capture outside gives the gap, the active's last packet to the
// standby's first.
class FailoverKill : public Failover {
 protected:
  void ToneResumesAfterTheActiveIsKilled(int active_host) {
    const int standby_host = 1 - active_host;
    Core& active = *cores_[active_host];
    Core& standby = *cores_[standby_host];
    const std::string vip = "10.233.0.100";
    SendToneFromVirtualIp(vip, 0, active_host);
    if (HasFatalFailure()) return;
    orvex::testing::TempFolder folder;
    Receiver heard(hub_->Name(kOutside), kPort, folder.file("heard.s24be"));
    ASSERT_TRUE(heard.Ready());
    EXPECT_FALSE(heard.Hear({1000}, -30, 20s).empty()) << "the tone from the active";
    ASSERT_TRUE(WaitUntil([&] { return Ready(standby, "STANDBY"); }, 60s)) << standby.FailoverStatus().ShortDebugString();
    const std::string pcap = folder.file("outside.pcap");
    const auto capture = CaptureOutside(pcap);
    if (HasFailure()) return;
    // A second of the active's stream in the capture before it dies.
    ASSERT_EQ(ToneHeardAgain(heard, folder.file("heard.s24be")), "") << "the tone from the active, captured";

    const auto killed = std::chrono::steady_clock::now();
    active.Kill();
    MoveAddress(active_host, false, vip);
    const auto serving = [&] {
      if (!holds_[standby_host] && FileText(RoleFile(standby, "state.vrrp")) == "0\n") MoveAddress(standby_host, true, vip);
      return standby.FailoverStatus().role() == "ACTIVE" && holds_[standby_host];
    };
    ASSERT_TRUE(WaitUntil(serving, 60s)) << LinesWith(standby.engine().Log(), "FailoverMonitor");
    const auto took = std::chrono::steady_clock::now() - killed;
    EXPECT_LT(took, 20s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    ASSERT_EQ(ToneHeardAgain(heard, folder.file("heard.s24be")), "")
        << "after the take-over: the tone from the standby" << LinesWith(standby.engine().Log(), "Outbound")
        << LinesWith(standby.engine().Log(), "FailoverMonitor");
    heard.Stop();

    capture->Signal(SIGINT);
    ASSERT_TRUE(capture->Wait(30s).has_value()) << capture->err();
    auto times = FrameTimesBy(pcap, "eth.src");
    const std::vector<double>& from_active = times[MacOf(active_host)];
    const std::vector<double>& from_standby = times[MacOf(standby_host)];
    ASSERT_GT(from_active.size(), 200u) << "the active's stream before the kill";
    ASSERT_GT(from_standby.size(), 200u) << "the standby's stream after the take-over";
    const double active_last = *std::max_element(from_active.begin(), from_active.end());
    const double standby_first = *std::min_element(from_standby.begin(), from_standby.end());
    EXPECT_GT(standby_first, active_last);
    std::printf("killed active (the Raft %s): serving after %lld ms; media gap %.1f ms from its last packet to the "
                "standby's first\n",
                active_host == 0 ? "leader" : "follower",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                (standby_first - active_last) * 1000);
  }
};

TEST_F(FailoverKill, TheToneResumesFromTheStandbyWhenTheActiveLeaderIsKilled) {
  ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
  if (!Start()) return;
  ASSERT_EQ(cores_[0]->Leader(), 1);
  ToneResumesAfterTheActiveIsKilled(0);
}

TEST_F(FailoverKill, TheToneResumesFromTheLeadingStandbyWhenTheActiveFollowerIsKilled) {
  ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
  if (!Start()) return;
  ASSERT_EQ(cores_[0]->Leader(), 1);
  ToneResumesAfterTheActiveIsKilled(1);
}

// The serving active restarted while the VRRP daemon holds the virtual IP
// back: its stream from the address can't start, the alarm says why and
// nothing reaches the receiver outside; once the address arrives, the active
// starts the stream, once, and the tone is heard again from the address.
// Gone and back while the stream runs, the address needs no new start.
TEST_F(Failover, TheStreamFromTheVirtualIpStartsWhenTheAddressArrives) {
  ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
  if (!Start()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  const std::string vip = "10.233.0.100";
  // A hold so long that B doesn't take the core over while A is away.
  SendToneFromVirtualIp(vip, 60000);
  if (HasFatalFailure()) return;
  orvex::testing::TempFolder folder;
  Receiver heard(hub_->Name(kOutside), kPort, folder.file("heard.s24be"));
  ASSERT_TRUE(heard.Ready());
  EXPECT_FALSE(heard.Hear({1000}, -30, 20s).empty()) << "the tone from A";

  // A restarts while the daemon holds the address back.
  ASSERT_EQ(a.engine().Stop(), 0);
  MoveAddress(0, false, vip);
  const auto seconds = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  const double held_back = seconds();
  const std::string pcap = folder.file("outside.pcap");
  const auto capture = CaptureOutside(pcap);
  if (HasFailure()) return;
  a.Restart();
  ASSERT_TRUE(WaitUntil([&] { return a.Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_ALARM).contains("redundancy/vip"); },
                        60s))
      << LinesWith(a.engine().Log(), "FailoverMonitor");
  EXPECT_EQ(a.FailoverStatus().role(), "ACTIVE");
  EXPECT_EQ(b.FailoverStatus().role(), "STANDBY");
  ExpectOnlyHolder(vip, 0);
  EXPECT_TRUE(Notes(a, "The virtual IP arrived").empty());

  // The address arrives: the stream from it starts and the alarm goes.
  const double arrived = seconds();
  FollowVrrp(vip);
  ASSERT_TRUE(holds_[0] && !holds_[1]);
  const std::string started = "FailoverMonitor: the virtual IP " + vip + "/24 arrived; started 1 streams that send from it";
  ASSERT_TRUE(a.engine().WaitForLog(started, 30s)) << LinesWith(a.engine().Log(), "FailoverMonitor");
  EXPECT_TRUE(WaitUntil(
      [&] { return !a.Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_ALARM).contains("redundancy/vip"); }, 10s));
  // The monitor notes the arrival just after the line it logs.
  const std::vector<std::string> arrival{vip + "/24 is on this core now, so 1 streams sending from it were started"};
  EXPECT_TRUE(WaitUntil([&] { return Notes(a, "The virtual IP arrived") == arrival; }, 10s))
      << testing::PrintToString(Notes(a, "The virtual IP arrived"));
  ASSERT_EQ(ToneHeardAgain(heard, folder.file("heard.s24be")), "")
      << "after the address arrived: the tone from A again" << LinesWith(a.engine().Log(), "Outbound");
  // Only the active holds the address; the stream was started once.
  ExpectOnlyHolder(vip, 1);
  EXPECT_EQ(a.engine().CountInLog("FailoverMonitor: the virtual IP " + vip + "/24 arrived"), 1u);

  // The address gone and back while the stream runs: the alarm again, then
  // the running stream is not started a second time and is heard on.
  MoveAddress(0, false, vip);
  ASSERT_TRUE(WaitUntil([&] { return a.Conditions(audio_worker::SYSTEM_EVENT_SEVERITY_ALARM).contains("redundancy/vip"); },
                        30s));
  FollowVrrp(vip);
  ASSERT_TRUE(a.engine().WaitForLog(
      "FailoverMonitor: the virtual IP " + vip + "/24 arrived; started 0 streams that send from it", 30s))
      << LinesWith(a.engine().Log(), "FailoverMonitor");
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto notes = Notes(a, "The virtual IP arrived");
        return notes.size() == 2 && notes.back() == vip + "/24 is on this core now";
      },
      10s))
      << testing::PrintToString(Notes(a, "The virtual IP arrived"));
  ASSERT_EQ(ToneHeardAgain(heard, folder.file("heard.s24be")), "")
      << "after the address came back: the tone from A after the flap" << LinesWith(a.engine().Log(), "Outbound");
  heard.Stop();

  // Outside, nothing came from A while the address was away, and the
  // stream came from the address once it was back.
  capture->Signal(SIGINT);
  ASSERT_TRUE(capture->Wait(30s).has_value()) << capture->err();
  const auto by_mac = FrameTimesBy(pcap, "eth.src");
  const auto from_a = by_mac.find(MacOf(0));
  ASSERT_NE(from_a, by_mac.end()) << "A's stream after the address arrived";
  EXPECT_EQ(std::count_if(from_a->second.begin(), from_a->second.end(),
                          [&](double at) { return at >= held_back && at < arrived; }),
            0)
      << "packets A sent while the address was away";
  const auto by_address = FrameTimesBy(pcap, "ip.src");
  ASSERT_TRUE(by_address.contains(vip));
  EXPECT_GT(by_address.at(vip).size(), 200u);
  EXPECT_EQ(by_address.size(), 1u) << "the stream came from another address too";
  EXPECT_GT(*std::min_element(by_address.at(vip).begin(), by_address.at(vip).end()), arrived);

  // Switched by hand to B, which the daemon gives no address: B's take-over
  // waits up to the hold, a minute, for it. Stopped meanwhile, B stops at
  // once (it waited the hold out first).
  ASSERT_EQ(SwitchCore1(a.engine().data().file("grpc.sock"), "2"), std::vector<std::string>{"error "});
  ASSERT_TRUE(WaitUntil([&] { return FileText(RoleFile(b, "state.vrrp")) == "0\n"; }, 30s))
      << LinesWith(b.engine().Log(), "FailoverMonitor");
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(b.engine().Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 20s) << "B's stop waited for the virtual IP";
}

// An ML-KEM stream that core 1 sends from its virtual IP to C, a third core
// of the mesh on mutual TLS: the key exchange call comes from the active's own
// address with its core certificate, and C keys the leg because the mesh
// names that instance active for the group of the address. A killed, B takes
// the core and the address over, keys the leg again, and C decodes its stream.
TEST_F(Failover, AnMlkemStreamFromTheVirtualIpKeepsItsKeysAcrossATakeOver) {
  MakeSecureMesh("vipkeycore");
  if (IsSkipped() || HasFatalFailure()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  Core& c = *cores_[2];
  for (auto& core : cores_) ASSERT_TRUE(core->engine().WaitAudioStarted()) << core->engine().Log();
  const std::string vip = "10.233.0.100";
  ASSERT_EQ(Client({"group", a.engine().data().file("grpc.sock"), "1", "1", "2", "3", vip + "/24"}, "error"),
            std::vector<std::string>{"error "});
  ASSERT_TRUE(WaitUntil([&] { return FileText(RoleFile(b, "state.vrrp")) == "1\n"; }, 30s));
  FollowVrrp(vip);
  ASSERT_TRUE(WaitUntil([&] { return a.FailoverStatus().virtual_ip_here() == vip; }, 30s));

  // C receives the sealed stream from the virtual IP.
  const auto sealed = [](const std::string& ip, int port, const std::string& endpoint) {
    audio_worker::RemoteAddress address;
    address.set_ip_address(ip);
    address.set_port(port);
    address.set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
    address.mutable_security()->set_encryption(audio_worker::STREAM_ENCRYPTION_MLKEM);
    address.mutable_security()->set_trust(audio_worker::STREAM_KEY_TRUST_SAME_ADMIN);
    address.mutable_security()->set_key_exchange_endpoint(endpoint);
    return address;
  };
  constexpr std::uint32_t kSealedIn = 82;
  {
    audio_worker::AddInboundAudioStreamsRequest request;
    auto& stream = *request.add_inbound_streams();
    stream.set_session_id(kSealedIn);
    *stream.mutable_remote_address() = sealed(vip, kPort, vip + ":" + std::to_string(a.engine().port()));
    stream.mutable_remote_address()->set_clock_reference(audio_worker::CLOCK_REFERENCE_INDEPENDENT);
    stream.set_number_of_channels(2);
    stream.set_sample_rate(48000);
    stream.set_codec(audio_worker::CODEC_L24);
    stream.set_packet_time(audio_worker::PACKETTIME_1MS);
    stream.set_stream_name("sealed from the virtual IP");
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    audio_worker::AddInboundAudioStreamsResponse added;
    ASSERT_TRUE(audio_worker::InboundStreamService::NewStub(c.engine().Channel())
                    ->AddInboundAudioStreams(&context, request, &added)
                    .ok());
    ASSERT_EQ(added.status_size(), 1);
    ASSERT_EQ(added.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  // The leg's state on C: keyed, and how many packets it opened so far.
  const auto received = [&]() -> std::optional<audio_worker::RemoteConnectionLiveStatus> {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::GetInboundAudioStreamsResponse streams;
    audio_worker::InboundStreamService::NewStub(c.engine().Channel())->GetInboundAudioStreams(&context, {}, &streams);
    for (const auto& stream : streams.inbound_streams())
      if (stream.session_id() == kSealedIn) return stream.remote_address().live_status();
    return std::nullopt;
  };
  // The active sends a tone from the virtual IP, keyed with C.
  AddSineTone(a.engine().Channel(), kToneSession, 1000, -12);
  if (HasFatalFailure()) return;
  {
    audio_worker::AddOutboundAudioStreamsRequest request;
    auto& stream = *request.add_streams();
    stream.set_session_id(kStream);
    stream.set_number_of_channels(2);
    stream.set_sample_rate(48000);
    stream.set_codec(audio_worker::CODEC_L24);
    stream.set_packet_time(audio_worker::PACKETTIME_1MS);
    stream.set_session_version(1);
    auto& to = *stream.add_destination_addresses();
    to = sealed(NamespaceHub::Address(2), kPort, c.GrpcEndpoint());
    to.set_destination_interface_address(vip);
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    audio_worker::AddOutboundAudioStreamsResponse added;
    ASSERT_TRUE(audio_worker::OutboundAudioService::NewStub(a.engine().Channel())
                    ->AddOutboundAudioStreams(&context, request, &added)
                    .ok());
    ASSERT_EQ(added.status_size(), 1);
    ASSERT_EQ(added.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  {
    audio_worker::AddGeneratedToneChannelsToOutboundAudioStreamRequest request;
    for (const int channel : {0, 1}) {
      auto& route = *request.add_tone_channel_associations();
      route.set_tone_session_id(kToneSession);
      route.mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
      route.mutable_destination_channel()->set_session_id(kStream);
      route.mutable_destination_channel()->set_channel_index(channel);
    }
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::AddGeneratedToneChannelsToOutboundAudioStreamResponse routed;
    ASSERT_TRUE(audio_worker::OutboundAudioService::NewStub(a.engine().Channel())
                    ->AddGeneratedToneChannelsToOutboundAudioStream(&context, request, &routed)
                    .ok());
  }
  ASSERT_TRUE(c.engine().WaitForLog("keyed by " + NamespaceHub::Address(0) + " (key id", 30s))
      << LinesWith(c.engine().Log(), "MlkemKeyExchange") << LinesWith(a.engine().Log(), "MlkemKeyExchange");
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto status = received();
        return status && status->encryption_keyed() && status->packets_received() > 1000;
      },
      30s));
  ASSERT_TRUE(WaitUntil([&] { return Ready(b, "STANDBY"); }, 60s)) << b.FailoverStatus().ShortDebugString();

  // A killed: B takes the core and the address over and keys the leg with C.
  a.Kill();
  MoveAddress(0, false, vip);
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (!holds_[1] && FileText(RoleFile(b, "state.vrrp")) == "0\n") MoveAddress(1, true, vip);
        return b.FailoverStatus().role() == "ACTIVE" && holds_[1];
      },
      60s))
      << LinesWith(b.engine().Log(), "FailoverMonitor");
  ASSERT_TRUE(c.engine().WaitForLog("keyed by " + NamespaceHub::Address(1) + " (key id", 30s))
      << LinesWith(c.engine().Log(), "MlkemKeyExchange") << LinesWith(b.engine().Log(), "MlkemKeyExchange");
  // C opens B's packets: after a second of B's stream, every packet that came
  // since was opened.
  const auto before = received();
  ASSERT_TRUE(before);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto status = received();
        return status && status->encryption_keyed() && status->packets_received() > before->packets_received() + 2000;
      },
      30s));
  const auto after = received();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->encryption_keyed());
  EXPECT_EQ(after->packets_undecryptable(), before->packets_undecryptable())
      << "packets of B's that C could not open after it was keyed";
}

// The active a follower, its standby the Raft leader: the leader hands the
// core to itself.
TEST_F(Failover, TheLeadingStandbyTakesOverFromAKilledFollower) {
  ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
  if (!Start()) return;
  Core& leader = *cores_[0];
  Core& active = *cores_[1];
  ASSERT_EQ(leader.Leader(), 1);
  AddSineTone(active.engine().Channel(), kToneSession, 1000, -12);
  if (HasFatalFailure()) return;
  ASSERT_EQ(Client({"group", active.engine().data().file("grpc.sock"), "2", "2", "1", "3"}, "error"),
            std::vector<std::string>{"error "});
  ASSERT_TRUE(WaitUntil([&] { return Ready(leader, "STANDBY"); }, 60s)) << leader.FailoverStatus().ShortDebugString();
  const auto killed = std::chrono::steady_clock::now();
  active.Kill();
  ASSERT_TRUE(WaitUntil([&] { return leader.FailoverStatus().role() == "ACTIVE"; }, 60s))
      << LinesWith(leader.engine().Log(), "FailoverMonitor");
  const auto took = std::chrono::steady_clock::now() - killed;
  // No election: the silence of hold + 2 s, a tick and the take-over.
  EXPECT_LT(took, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(leader.engine().WaitForLog("handing the core to instance 1", 10s));
  EXPECT_TRUE(WaitUntil([&] { return HasTone(leader); }, 20s));
}

// Bad groups and switches on a mesh of A, B and C, a witness engine, that
// requires credentials: each is refused and commits nothing, and the engines
// serve on. A caller with a VIEW key may read the status but change nothing.
TEST_F(Failover, BadGroupsAndSwitchesAreRefusedAndCommitNothing) {
  // C only votes.
  MakeSecureMesh("refusecore", "\n[grpc_auth]\nmode = required\n", [](int i, const orvex::testing::TempFolder& data) {
    if (i == 2) std::ofstream(data.file("intramesh.ini"), std::ios::app) << "witness = true\n";
  });
  if (IsSkipped() || HasFatalFailure()) return;
  Core& a = *cores_[0];
  const std::string socket = a.engine().data().file("grpc.sock");
  const std::string view_key = orvex::testing::CreateApiKey(a.engine().Channel(), audio_worker::AUTH_ROLE_VIEWER);
  ASSERT_FALSE(view_key.empty());
  const std::vector<std::string> as_viewer{"--tls", authority_.path().string() + "/ca.crt", "--api-key", view_key};
  const std::string a_port = a.GrpcEndpoint();
  // The refusals are judged against a state every core has applied: a
  // follower still applying the mesh's last change (C's member record) shows
  // it later, which is no refusal's doing.
  std::vector<std::string> states;
  ASSERT_TRUE(WaitUntil(
      [&] {
        states = StatesThroughPython();
        return !states.empty() && std::all_of(states.begin(), states.end(),
                                               [&](const std::string& state) { return state == states.front(); });
      },
      30s))
      << "the cores' states never agreed";

  const std::string viewer_refused = "status PERMISSION_DENIED needs ADMINISTER; this credential's role is viewer";
  struct Refusal {
    const char* what;
    std::vector<std::string> args;
    std::string answer;
  };
  const auto viewer = [&](std::vector<std::string> args) {
    args.insert(args.begin(), as_viewer.begin(), as_viewer.end());
    return args;
  };
  const std::vector<Refusal> refusals{
      {"a witness engine as standby", {"group", socket, "1", "1", "3", "0"},
       "error core 3 is a witness: it votes, but runs no audio"},
      {"a witness engine as primary", {"group", socket, "3", "3", "1", "0"},
       "error core 3 is a witness: it votes, but runs no audio"},
      {"an IPv6 virtual IP", {"group", socket, "1", "1", "2", "3", "fd00::100/64"},
       "error virtual_ip must be an IPv4 address, optionally with /prefix"},
      {"an IPv4-mapped IPv6 virtual IP", {"group", socket, "1", "1", "2", "3", "::ffff:10.233.0.100"},
       "error virtual_ip must be an IPv4 address, optionally with /prefix"},
      // Half such a hold passes between two answers of a healthy mesh: the
      // active fenced and started again over and over.
      {"a hold shorter than a healthy mesh's answers allow", {"--hold", "599", "group", socket, "1", "1", "2", "3"},
       "error hold_ms 599 is shorter than the 600 ms a failover group's hold may be (0 for the default, 2000)"},
      {"a VIEW key setting a group", viewer({"group", a_port, "1", "1", "2", "3"}), viewer_refused},
      {"a VIEW key switching", viewer({"switch", a_port, "1", "2"}), viewer_refused},
  };
  for (const Refusal& refusal : refusals)
    EXPECT_EQ(Client(refusal.args, refusal.answer.substr(0, refusal.answer.find(' ')), hub_->Name(1)),
              std::vector<std::string>{refusal.answer})
        << refusal.what;
  EXPECT_EQ(StatesThroughPython(), states) << "a refusal committed something";
  // C's member record, written by A when A added it, says it is a witness:
  // no browser is routed to it either.
  {
    audio_worker::SetClientRoutingRequest request;
    request.mutable_routing()->set_revision(1);
    request.mutable_routing()->set_preferred_core_id(3);
    (*request.mutable_routing()->mutable_routes())[3].set_public_web_url("https://c.example");
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::IntermeshActionResponse response;
    ASSERT_TRUE(a.mesh().SetClientRouting(&context, request, &response).ok());
    EXPECT_EQ(response.error(), "core 3 is a witness: it runs no browser panel");
    EXPECT_EQ(a.State().client_routing().revision(), 0u);
  }

  // The viewer reads; every engine serves on, and A's administrator sets the group.
  EXPECT_EQ(Client(viewer({"status", a_port}), "role", hub_->Name(1)), std::vector<std::string>{"role ALONE"});
  EXPECT_EQ(Client({"status", cores_[1]->engine().data().file("grpc.sock")}, "role"),
            std::vector<std::string>{"role ALONE"});
  EXPECT_EQ(cores_[2]->Members(), 3u);
  ASSERT_EQ(Client({"group", socket, "1", "1", "2", "3"}, "error"), std::vector<std::string>{"error "});
  EXPECT_TRUE(WaitUntil([&] { return cores_[1]->FailoverStatus().role() == "STANDBY"; }, 60s))
      << cores_[1]->FailoverStatus().ShortDebugString();

  // B with an entity of its own is not ready; once its mesh node stops it
  // makes no verdict, and the last one is no longer shown.
  Core& b = *cores_[1];
  const auto unready = [&] { return orvex::testing::ActiveCondition(b.engine(), "redundancy/standby"); };
  // Once B stood down (which tears its entities down), an entity added stays.
  ASSERT_TRUE(b.engine().WaitForLog("FailoverMonitor: role STANDBY", kSettle));
  AddSineTone(b.engine().Channel(), 31, 1000, -20);
  ASSERT_TRUE(WaitUntil([&] {
    const auto shown = unready();
    return shown && shown->detail() == "this core runs a configuration of its own; a standby must be dedicated (empty)";
  }, kSettle)) << (unready() ? unready()->detail() : "no condition");
  const auto stop_node = [&](Core& core) { EXPECT_EQ(SetNode(core, false), ""); };
  stop_node(b);
  EXPECT_TRUE(WaitUntil([&] { return !unready(); }, kSettle)) << "the verdict of a node that stopped is still shown";

  // A, the active, is as far out of the mesh's touch once its node stops as
  // one cut off from the majority, which may hand its core over: it fences.
  ASSERT_FALSE(orvex::testing::ActiveCondition(a.engine(), "redundancy/fenced"));
  stop_node(a);
  EXPECT_TRUE(WaitUntil([&] { return orvex::testing::ActiveCondition(a.engine(), "redundancy/fenced").has_value(); },
                        kSettle))
      << "an active whose node stopped serves on";
  EXPECT_TRUE(a.engine().WaitForLog("FailoverMonitor: role FENCED", kSettle));
}

// A mesh of two engines can't hold a group; a core outside the mesh can't be in one.
TEST_F(Failover, GroupsAreRefusedInAMeshOfTwo) {
  ASSERT_EQ(orvex::testing::PythonClient::Prepare(), "");
  Make(3);
  if (IsSkipped()) return;
  FormMesh(2);
  Core& a = *cores_[0];
  const std::string socket = a.engine().data().file("grpc.sock");
  EXPECT_EQ(Client({"group", socket, "1", "1", "2", "0"}, "error"),
            std::vector<std::string>{"error failover needs at least three cores in the mesh (a third core or a witness)"});
  EXPECT_EQ(Client({"group", socket, "1", "1", "3", "0"}, "error"),
            std::vector<std::string>{"error both the primary and the standby must be members of the mesh"});
  EXPECT_EQ(Client({"group", socket, "2", "1", "2", "0"}, "error"),
            std::vector<std::string>{"error core_id must be the primary's Raft server id (primary_instance_id)"});
  EXPECT_EQ(a.State().failover_groups_size(), 0);
  EXPECT_EQ(Client({"status", socket}, "role"), std::vector<std::string>{"role ALONE"});
  EXPECT_TRUE(WaitUntil([&] { return FileText(RoleFile(a, "state.vrrp")) == "0\n"; }, 10s));
}

}  // namespace
