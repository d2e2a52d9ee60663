// One party line spread over three real engines of a mesh by its mesh line
// uuid, each engine in its own network namespace, driven over python3-grpcio:
// a GStreamer tone talks on core A's copy (440 Hz) and one on core B's
// (600 Hz), each paired with a listening outbound stream; core C only
// listens. GStreamer receivers in a fourth namespace hear both tones from C
// and, from A and B, only the other core's tone (nobody hears their own voice
// back). C lists A's and B's members with their core names and slots; a
// headless Chromium panel on C turns A's voice down to volume 0.5 and hears
// it 24 dB lower, B's unchanged; a member leaving A is gone from C's list at once; nine tone talkers on A need
// two 8-channel parts (two streams to C) and all nine are heard at C; the
// line removed and added again, or back in a whole configuration replacing
// A's, starts with the slots of a new line; B
// killed, its members go. A second case cuts A off the network: its members
// go from C's list, and come back as they are then once A is back.

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mesh/MeshAudioFixture.h"
#include "support/ChildProcess.h"
#include "support/PanelEngine.h"
#include "support/GstL24Receiver.h"
#include "support/TempFolder.h"
#include "support/ToneMeasure.h"
#include "partyline.grpc.pb.h"

namespace {

constexpr int kOut = audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL;
constexpr const char* kUuid = "stage-mesh-line";
// Ports inside the namespaces: the senders' at the cores, the listeners' at the fourth host.
constexpr int kVoiceInPort = 6140;
constexpr int kHeardPort[3] = {5104, 5106, 5108};
constexpr unsigned kVoice = 40, kListener = 50;
constexpr unsigned kLineOf[3] = {10, 20, 30};
constexpr int kVoiceHz[2] = {440, 600};
// Each core serves its browser panel on this port of its namespace.
constexpr int kPanelPort = 8443;
// The nine tone talkers of core A.
constexpr int kToneHz[9] = {310, 370, 530, 670, 730, 790, 850, 910, 970};

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// One command of the party-line client against the engine; its output or the failure.
std::string Lines(Core& core, std::vector<std::string> args) {
  args.insert(args.begin() + 1, core.engine().data().file("grpc.sock"));
  const auto result = orvex::testing::PythonClient::Run("mesh/mesh_lines_client.py", args);
  return result.code == 0 ? Trimmed(result.out) : "client failed: " + result.err;
}

std::string Join(Core& core, unsigned line, int talk_type, unsigned talk, int listen_type, unsigned listen,
                 const char* verb = "join") {
  return Lines(core, {verb, std::to_string(line), std::to_string(talk_type), std::to_string(talk), "0",
                      std::to_string(listen_type), std::to_string(listen), "0"});
}

// The remote members C lists: "<core> <name> <part> <channel> <key> <talking>" lines.
std::set<std::string> RemoteMembers(Core& core, unsigned line) {
  std::set<std::string> out;
  std::istringstream text(Lines(core, {"members", std::to_string(line)}));
  for (std::string entry; std::getline(text, entry);)
    if (!entry.empty()) out.insert(entry);
  return out;
}

// Whether C's list of the line holds that member of that core, read by a
// native client (fast enough to time a departure).
bool RemoteListed(Core& core, unsigned line, int owner, const std::string& key) {
  grpc::ClientContext context;
  CallDeadline(context);
  audio_worker::GetPartyLineMembersRequest request;
  request.set_party_line_id(line);
  request.set_include_mesh(true);
  audio_worker::GetPartyLineMembersResponse response;
  audio_worker::PartyLineService::NewStub(core.engine().Channel())->GetPartyLineMembers(&context, request, &response);
  for (const auto& member : response.remote_members())
    if (member.core_id() == owner && member.member_key() == key) return true;
  return false;
}

// The online flag of that member of that core in C's list, when listed.
std::optional<bool> RemoteOnline(Core& core, unsigned line, int owner, const std::string& key) {
  grpc::ClientContext context;
  CallDeadline(context);
  audio_worker::GetPartyLineMembersRequest request;
  request.set_party_line_id(line);
  request.set_include_mesh(true);
  audio_worker::GetPartyLineMembersResponse response;
  audio_worker::PartyLineService::NewStub(core.engine().Channel())->GetPartyLineMembers(&context, request, &response);
  for (const auto& member : response.remote_members())
    if (member.core_id() == owner && member.member_key() == key) return member.online();
  return std::nullopt;
}

bool ListsKey(const std::set<std::string>& members, const std::string& core, const std::string& key) {
  for (const auto& m : members)
    if (m.rfind(core + " ", 0) == 0 && m.find(" " + key + " ") != std::string::npos) return true;
  return false;
}

class MeshPartyLines : public MeshAudio {};

TEST_F(MeshPartyLines, ALineSharedByItsUuidIsHeardOnEveryCoreButNotByItsOwnTalkers) {
  panel_port_ = kPanelPort;
  if (!Start()) GTEST_SKIP() << "no namespaces or GStreamer here";
  Core* cores[3] = {cores_[0].get(), cores_[1].get(), cores_[2].get()};
  Core& a = *cores[0];
  Core& c = *cores[2];
  for (int i = 0; i < 3; ++i) {
    Audio audio(cores[i]->engine());
    ASSERT_EQ(Lines(*cores[i], {"line", std::to_string(kLineOf[i]), kUuid}), "AUDIO_ACTION_STATUS_SUCCESS");
    ASSERT_EQ(audio.AddOutbound(kListener, Outside(), kHeardPort[i], 2), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    if (i < 2) {
      ASSERT_EQ(audio.AddInbound(kVoice, Outside(), kVoiceInPort, 1, false), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
      // The voice and the listener are one member: it never hears itself.
      EXPECT_EQ(Join(*cores[i], kLineOf[i], kIn, kVoice, kOut, kListener), "AUDIO_ACTION_STATUS_SUCCESS");
    } else {
      EXPECT_EQ(Join(c, kLineOf[i], 0, 0, kOut, kListener), "AUDIO_ACTION_STATUS_SUCCESS");
    }
  }
  // Bad input: a member of a line that does not exist; the engine serves on.
  EXPECT_EQ(Join(c, 99, 0, 0, kOut, kListener), "AUDIO_ACTION_STATUS_FAIL");

  orvex::testing::TempFolder folder;
  std::vector<std::unique_ptr<Receiver>> heard;
  for (int i = 0; i < 3; ++i) {
    heard.push_back(std::make_unique<Receiver>(hub_->Name(kOutside), kHeardPort[i],
                                               folder.file("heard" + std::to_string(i) + ".s24be")));
    ASSERT_TRUE(heard.back()->Ready());
  }
  std::vector<std::unique_ptr<orvex::testing::ChildProcess>> voices;
  for (int i = 0; i < 2; ++i)
    voices.push_back(std::make_unique<orvex::testing::ChildProcess>(
        kIp, GstToneSenderArgs(hub_->Name(kOutside), kVoiceHz[i], NamespaceHub::Address(i), kVoiceInPort, 1)));
  for (int owner = 0; owner < 2; ++owner)
    for (int i = 0; i < 3; ++i)
      if (i != owner) {
        EXPECT_TRUE(cores[i]->engine().WaitForLog("MeshPartyLines: party line " + std::to_string(kLineOf[i]) +
                                                      " hears core " + std::to_string(owner + 1) + "'s members",
                                                  kSettle))
            << cores[i]->engine().Log();
      }

  // C hears both voices; A only B's, B only A's. The free-running clocks on
  // the way are measured before their audio plays, so the first sound takes a while.
  const std::vector<float> at_c = heard[2]->Hear({kVoiceHz[0], kVoiceHz[1]}, -20, 120s);
  ASSERT_FALSE(at_c.empty()) << c.engine().Log();
  for (const int hz : kVoiceHz)
    EXPECT_GT(Receiver::Dbfs(at_c, hz), -20) << hz << " Hz " << LinesWith(c.engine().Log(), "MeshPartyLines");
  for (int i = 0; i < 2; ++i) {
    const int other = kVoiceHz[1 - i], own = kVoiceHz[i];
    const std::vector<float> second = heard[static_cast<std::size_t>(i)]->Hear({other}, -20, 60s);
    ASSERT_FALSE(second.empty()) << cores[i]->engine().Log();
    EXPECT_GT(Receiver::Dbfs(second, other), -20) << "core " << i + 1;
    EXPECT_LT(orvex::testing::ToneLevel(second, own, 48000), 0.005) << "core " << i + 1 << " hears its own voice";
  }

  // C lists the other cores' members with their core names and slots.
  const std::string voice_key = "e:9:" + std::to_string(kVoice), listener_key = "e:8:" + std::to_string(kListener);
  // How C names A's voice: a member of core 1.
  const std::string member_gains_key_of_a_voice = "m:1:" + voice_key;
  std::set<std::string> members;
  ASSERT_TRUE(WaitUntil(
      [&] {
        members = RemoteMembers(c, kLineOf[2]);
        return members.contains("1 core1 0 0 " + voice_key + " talking") &&
               members.contains("2 core2 0 0 " + voice_key + " talking");
      },
      kSettle))
      << [&] {
           std::string all;
           for (const auto& m : members) all += m + "\n";
           return all;
         }();
  EXPECT_TRUE(members.contains("1 core1 - - " + listener_key + " quiet"));
  EXPECT_TRUE(members.contains("2 core2 - - " + listener_key + " quiet"));

  // A browser on C turns A's voice down to volume 0.5: 24 dB lower, B's unchanged.
  if (const std::string missing = orvex::testing::PanelEngine::BrowserMissing(); !missing.empty()) {
    std::printf("the browser panel part is skipped: %s\n", missing.c_str());
  } else {
    const auto wavs = orvex::testing::PanelEngine::MicrophoneToneFiles(folder.path().string(), {1000}, 120);
    ASSERT_EQ(wavs.size(), 1u) << "sox could not write the microphone's tone";
    const auto result = orvex::testing::PythonClient::Run(
        "mesh/mesh_panel_client.py",
        {c.engine().data().file("grpc.sock"), folder.path().string(), std::to_string(kPanelPort),
         orvex::testing::SpkiOf(c.engine().data().file("panel.crt")), wavs[0], std::to_string(kLineOf[2]),
         member_gains_key_of_a_voice},
        180s, hub_->Name(2));
    ASSERT_EQ(result.code, 0) << result.out << result.err;
    double drop = 0, other = 0;
    const auto at = result.out.rfind("drop ");
    ASSERT_NE(at, std::string::npos) << result.out;
    std::sscanf(result.out.c_str() + at, "drop %lf %lf", &drop, &other);
    std::printf("the panel hears A's voice %.1f dB lower, B's %.1f dB\n", drop, other);
    EXPECT_NEAR(drop, 24, 3) << result.out;
    EXPECT_NEAR(other, 0, 3) << result.out;
  }

  // A member leaving A is gone from C's list at once.
  ASSERT_EQ(Join(a, kLineOf[0], kIn, kVoice, 0, 0, "leave"), "AUDIO_ACTION_STATUS_SUCCESS");
  const auto left_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::this_thread::sleep_for(20ms);
        return !RemoteListed(c, kLineOf[2], 1, voice_key);
      },
      10s));
  const auto gone_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - left_at).count();
  std::printf("a member that left core A was gone from core C's list after %lld ms\n", static_cast<long long>(gone_ms));
  // The peer stream looks every 500 ms; a loaded host may take longer.
  EXPECT_LT(gone_ms, 2500);
  EXPECT_TRUE(ListsKey(RemoteMembers(c, kLineOf[2]), "1", listener_key));

  // Nine tone talkers on A: their slots need two parts, two streams to C.
  Audio audio_a(a.engine());
  for (int i = 0; i < 9; ++i) {
    const unsigned tone = 61 + static_cast<unsigned>(i);
    ASSERT_EQ(audio_a.AddTone(tone, kToneHz[i], -30), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    ASSERT_EQ(Join(a, kLineOf[0], kTone, tone, 0, 0), "AUDIO_ACTION_STATUS_SUCCESS");
  }
  EXPECT_TRUE(a.engine().WaitForLog("MeshPartyLines: party line 10 now carries 12 member channel(s) to other cores",
                                    kSettle));
  EXPECT_TRUE(c.engine().WaitForLog("MeshPartyLines: party line 30 hears core 1's members (part 1)", kSettle))
      << LinesWith(c.engine().Log(), "MeshPartyLines");
  ASSERT_TRUE(a.engine().WaitForLog("MeshRouter: sending core 1 ENTITYTYPE_PARTYLINE 10 part 1 to " +
                                        NamespaceHub::Address(2),
                                    kSettle))
      << LinesWith(a.engine().Log(), "MeshRouter");
  orvex::testing::ChildProcess capture(
      kIp, {"netns", "exec", hub_->Name(2), "/usr/bin/tshark", "-i", "eth0", "-a", "duration:3", "-f",
            "udp and src host " + NamespaceHub::Address(0) + " and dst host " + NamespaceHub::Address(2) +
                " and not port " + std::to_string(kRaftPort),
            "-T", "fields", "-e", "udp.dstport", "-l"});
  ASSERT_TRUE(capture.Wait(90s).has_value()) << capture.err();
  std::map<std::string, int> streams;
  std::istringstream ports(capture.out());
  for (std::string port; std::getline(ports, port);)
    if (!port.empty()) ++streams[port];
  std::size_t flowing = 0;
  for (const auto& [port, packets] : streams) {
    std::printf("core A sends core C %d packets to port %s in 3 s\n", packets, port.c_str());
    if (packets > 100) ++flowing;
  }
  EXPECT_EQ(flowing, 2u) << capture.out().substr(0, 2000);
  std::vector<int> nine(std::begin(kToneHz), std::end(kToneHz));
  const std::vector<float> tones = heard[2]->Hear(nine, -36.5, 120s);
  ASSERT_FALSE(tones.empty());
  for (const int hz : kToneHz) EXPECT_GT(Receiver::Dbfs(tones, hz), -36.5) << hz << " Hz";
  EXPECT_LT(orvex::testing::ToneLevel(tones, 440, 48000), 0.005) << "the voice that left is still heard";

  // The line gone from A and back under its uuid is a new line: its one
  // talker, on a high slot of the old line, takes slot 0 and goes to C in
  // part 0, not in a second part the old line's capacity kept. Gone by its
  // removal, then with the whole configuration replaced by one without it.
  struct Return {
    const char* how;
    unsigned talker;  // the tone; slot 8 on the old line
  };
  const std::vector<Return> returns{{"removed and added again", 69},
                                     {"left out of a whole configuration, then added again", 68}};
  for (const Return& back : returns) {
    SCOPED_TRACE(back.how);
    const std::string key = "e:" + std::to_string(kTone) + ":" + std::to_string(back.talker);
    if (back.talker == 68) {
      // The first return left tone 69 alone, in slot 0: tones 61-68 join
      // again and take slots 1 to 8.
      for (unsigned tone = 61; tone <= 68; ++tone)
        ASSERT_EQ(Join(a, kLineOf[0], kTone, tone, 0, 0), "AUDIO_ACTION_STATUS_SUCCESS");
      EXPECT_TRUE(WaitUntil([&] { return RemoteMembers(c, kLineOf[2]).contains("1 core1 1 0 " + key + " talking"); },
                            kSettle));
      ASSERT_EQ(Lines(a, {"replace", std::to_string(kLineOf[0])}), "SYSTEM_ACTION_STATUS_SUCCESS");
      // The relay's next pass finds the line gone.
      EXPECT_TRUE(a.engine().WaitForLog(
          "MeshPartyLines: party line " + std::to_string(kLineOf[0]) + " is no longer shared", kSettle));
    } else {
      ASSERT_EQ(Lines(a, {"remove", std::to_string(kLineOf[0])}), "AUDIO_ACTION_STATUS_SUCCESS");
    }
    // Added with the tone as its configured talker, so that it talks from
    // the line's first slot update on.
    ASSERT_EQ(Lines(a, {"line", std::to_string(kLineOf[0]), kUuid, std::to_string(kTone) + ":" +
                                                                     std::to_string(back.talker)}),
              "AUDIO_ACTION_STATUS_SUCCESS");
    ASSERT_EQ(Join(a, kLineOf[0], 0, 0, kOut, kListener), "AUDIO_ACTION_STATUS_SUCCESS");
    EXPECT_TRUE(WaitUntil(
        [&] {
          members = RemoteMembers(c, kLineOf[2]);
          return members.contains("1 core1 0 0 " + key + " talking") ||
                 members.contains("1 core1 1 0 " + key + " talking");
        },
        kSettle));
    EXPECT_TRUE(members.contains("1 core1 0 0 " + key + " talking")) << [&] {
      std::string all;
      for (const auto& m : members) all += m + "\n";
      return all;
    }();
  }

  // B killed: its members go from C's list.
  cores[1]->Kill();
  EXPECT_TRUE(WaitUntil([&] { return !ListsKey(RemoteMembers(c, kLineOf[2]), "2", listener_key); }, 30s));
  EXPECT_TRUE(ListsKey(RemoteMembers(c, kLineOf[2]), "1", listener_key));
  for (auto& receiver : heard) receiver->Stop();
}

// How many members of that core C's list of the line holds.
int RemoteCount(Core& core, unsigned line, int owner) {
  grpc::ClientContext context;
  CallDeadline(context);
  audio_worker::GetPartyLineMembersRequest request;
  request.set_party_line_id(line);
  request.set_include_mesh(true);
  audio_worker::GetPartyLineMembersResponse response;
  audio_worker::PartyLineService::NewStub(core.engine().Channel())->GetPartyLineMembers(&context, request, &response);
  int count = 0;
  for (const auto& member : response.remote_members()) count += member.core_id() == owner ? 1 : 0;
  return count;
}

// A core cut off the network ends no stream and sends no close: C lists A's
// members only while it hears from A (A's list comes at least every refresh),
// and once A is back C lists what A has then. The engines refresh every
// 500 ms, so a silence is 1.5 s.
TEST_F(MeshPartyLines, ACutOffCoresMembersGoFromTheListsAndComeBackOnceItIsBack) {
  launcher_ = {"/usr/bin/env", "ORVEX_MESH_PEER_REFRESH_MS=500"};
  if (!Start()) GTEST_SKIP() << "no namespaces or GStreamer here";
  Core& a = *cores_[0];
  Core& c = *cores_[2];
  ASSERT_EQ(Lines(a, {"line", std::to_string(kLineOf[0]), kUuid}), "AUDIO_ACTION_STATUS_SUCCESS");
  ASSERT_EQ(Lines(c, {"line", std::to_string(kLineOf[2]), kUuid}), "AUDIO_ACTION_STATUS_SUCCESS");
  Audio audio_a(a.engine());
  for (const unsigned tone : {61u, 62u}) ASSERT_EQ(audio_a.AddTone(tone, kToneHz[tone - 61], -30), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(Join(a, kLineOf[0], kTone, 61, 0, 0), "AUDIO_ACTION_STATUS_SUCCESS");
  ASSERT_TRUE(WaitUntil([&] { return RemoteCount(c, kLineOf[2], 1) == 1; }, kSettle)) << c.engine().Log();
  EXPECT_TRUE(c.engine().WaitForLog(
      "mesh peer streams: refreshed every 500 ms (ORVEX_MESH_PEER_REFRESH_MS), a call silent for 1500 ms is made again"));

  ASSERT_TRUE(hub_->Cut(0));
  const auto cut_at = std::chrono::steady_clock::now();
  // Three of A's refreshes and a tick of C's relay (3 s), on a loaded host more.
  const bool gone = WaitUntil([&] { return RemoteCount(c, kLineOf[2], 1) == 0; }, kSettle);
  std::printf("core A's member %s from core C's list %lld ms after the cut\n", gone ? "went" : "had not gone",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - cut_at)
                                         .count()));
  EXPECT_TRUE(gone) << LinesWith(c.engine().Log(), "MeshLineMembers");
  EXPECT_TRUE(c.engine().WaitForLog("MeshLineMembers: core 1's members of line " + std::to_string(kLineOf[2]) +
                                    ": nothing heard for 1.5 s; its list goes and the core is called again"));
  // A gains a member while it is cut off.
  ASSERT_EQ(Join(a, kLineOf[0], kTone, 62, 0, 0), "AUDIO_ACTION_STATUS_SUCCESS");

  ASSERT_TRUE(hub_->Heal(0));
  // A pause of C's pull (3 s) and A's list.
  EXPECT_TRUE(WaitUntil([&] { return RemoteCount(c, kLineOf[2], 1) == 2; }, kSettle))
      << LinesWith(c.engine().Log(), "MeshLineMembers");
}

// A's mesh line moves to a line of another number, added before the old one
// goes: C lists the members of the line that carries the uuid now, over the
// call to A it already has open (A's export of the uuid never went away).
TEST_F(MeshPartyLines, TheOtherCoresListTheLineThatCarriesTheUuidNow) {
  if (!Start()) GTEST_SKIP() << "no namespaces or GStreamer here";
  Core& a = *cores_[0];
  Core& c = *cores_[2];
  Audio audio_a(a.engine());
  for (const unsigned tone : {61u, 62u})
    ASSERT_EQ(audio_a.AddTone(tone, kToneHz[tone - 61], -30), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  const auto talker = [](unsigned tone) { return std::to_string(kTone) + ":" + std::to_string(tone); };
  const auto key = [](unsigned tone) { return "e:" + std::to_string(kTone) + ":" + std::to_string(tone); };
  ASSERT_EQ(Lines(a, {"line", "11", kUuid, talker(61)}), "AUDIO_ACTION_STATUS_SUCCESS");
  ASSERT_EQ(Lines(c, {"line", std::to_string(kLineOf[2]), kUuid}), "AUDIO_ACTION_STATUS_SUCCESS");
  ASSERT_TRUE(WaitUntil([&] { return ListsKey(RemoteMembers(c, kLineOf[2]), "1", key(61)); }, kSettle))
      << c.engine().Log();

  ASSERT_EQ(Lines(a, {"line", "12", kUuid, talker(62)}), "AUDIO_ACTION_STATUS_SUCCESS");
  ASSERT_EQ(Lines(a, {"remove", "11"}), "AUDIO_ACTION_STATUS_SUCCESS");
  std::set<std::string> members;
  EXPECT_TRUE(WaitUntil(
      [&] {
        members = RemoteMembers(c, kLineOf[2]);
        return ListsKey(members, "1", key(62)) && !ListsKey(members, "1", key(61));
      },
      kSettle))
      << [&] {
           std::string all;
           for (const auto& m : members) all += m + "\n";
           return all;
         }()
      << LinesWith(c.engine().Log(), "MeshLineMembers");
  // A tone talking on the line is on it, not signed in anywhere: C shows it
  // as A's own panels do.
  EXPECT_EQ(RemoteOnline(c, kLineOf[2], 1, key(62)), std::optional<bool>(false));
}

}  // namespace
