// This core's share of the mesh: the exports of a configuration, the shared
// set, multicast ports kept or reassigned, the transports, the publisher's
// proposals on a lone Raft node, and the intramesh node's settings outcomes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/EntityKey.h"
#include "common/NetworkPolicy.h"
#include "mesh/LoneRaftNode.h"
#include "mesh/MeshIdentity.h"
#include "mesh/MeshLineSlots.h"
#include "mesh/raft/MeshPublisher.h"
#include "mesh/MeshShares.h"
#include "mesh/raft/RaftWorker.h"
#include "RpcServer/mesh/IntrameshNode.h"
#include "intermesh_configuration.pb.h"
#include "mesh/raft/mesh_plan.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "system.pb.h"
#include "mesh_state.pb.h"

using audio_worker::GetFullConfigurationResponse;
using audio_worker::MeshExport;
using orvex::testing::TempFolder;
using orvex::testing::WaitUntil;

namespace {

using Row = std::tuple<int, std::uint32_t, std::uint32_t, std::string, std::uint32_t, bool>;  // type, id, channels, name, part, transcription

// Flattens each export into a tuple, so that one EXPECT_EQ compares whole lists, order included,
// and a failure shows every row. Fields outside the tuple, such as the multicast port or a line's
// uuid, go uncompared here.
std::vector<Row> Rows(const std::vector<MeshExport>& exports) {
  std::vector<Row> rows;
  for (const MeshExport& item : exports)
    rows.emplace_back(item.entity_type(), item.session_id(), item.channel_count(), item.name(), item.part(),
                      item.has_party_line_transcription());
  return rows;
}

// Entries are paired with a flaw each (not global, no channels, a repeated id, no uuid) to show
// which of them drop out of the exports and which still count as shared. The line slots are held
// by one instance for the whole process, so they are reset first.
TEST(MeshShareExports, ExportsOfAConfiguration) {
  // Seventeen talkers on line 7 give it 20 slots, five on line 8 give it 8.
  MeshLineSlots::Instance().Reset();
  std::set<std::string> talkers;
  // One-letter names 'a' to 'q', 17 in all. Their number decides the slots, and 20 slots are later
  // exported as three parts of 8, 8 and 4 channels.
  for (char c = 'a'; c < 'a' + 17; ++c) talkers.insert(std::string(1, c));
  MeshLineSlots::Instance().Update(7, talkers, {});
  MeshLineSlots::Instance().Update(8, {"a", "b", "c", "d", "e"}, {});
  GetFullConfigurationResponse configuration;
  auto& tone = *configuration.add_tone_channels();
  tone.set_session_id(3);
  tone.set_stream_name("tone A");
  tone.set_intramesh_global(true);
  // Never marked intramesh_global, so it appears in neither of the two expected lists.
  auto& unshared = *configuration.add_tone_channels();
  unshared.set_session_id(4);
  unshared.set_stream_name("tone B");
  // Global but with 0 channels: there is nothing to export, yet session 5 still stands in the
  // shared set.
  auto& silent = *configuration.add_inbound_streams();
  silent.set_session_id(5);
  silent.set_number_of_channels(0);
  silent.set_intramesh_global(true);
  auto& inbound = *configuration.add_inbound_streams();
  inbound.set_session_id(6);
  inbound.set_number_of_channels(2);
  inbound.set_stream_name("in");
  inbound.set_intramesh_global(true);
  // Repeats session 6 under another name. The first entry wins: the exports hold "in" alone, and
  // the shared set names the session once. Protobuf keeps the elements of a repeated message field
  // in place as it grows, so the reference to the earlier entry is still good after this add.
  auto& twice = *configuration.add_inbound_streams();
  twice = inbound;
  twice.set_stream_name("in again");
  auto& device = *configuration.add_input_devices();
  device.set_session_id(9);
  device.set_number_of_channels(1);
  device.set_stream_name("mic");
  device.set_intramesh_global(true);
  auto& file = *configuration.add_audio_files();
  file.set_session_id(10);
  file.set_channel_count(2);
  file.set_file_location("a.wav");
  file.set_intramesh_global(true);
  auto& line = *configuration.add_party_lines();
  line.set_party_line_id(7);
  line.set_party_line_name("talk");
  line.set_mesh_line_uuid("uuid-7");
  line.set_intramesh_global(true);
  line.mutable_transcription()->set_enabled(true);
  auto& small = *configuration.add_party_lines();
  small.set_party_line_id(8);
  small.set_party_line_name("small");
  small.set_mesh_line_uuid("uuid-8");
  small.set_intramesh_global(true);
  // A line without a mesh uuid is shared but not exported: id 12 is in the second expected list
  // and missing from the first.
  auto& no_uuid = *configuration.add_party_lines();
  no_uuid.set_party_line_id(12);
  no_uuid.set_intramesh_global(true);

  EXPECT_EQ(Rows(MeshShares::ExportsFrom(configuration)),
            (std::vector<Row>{{kEntityTypePartyLine, 7, 8, "talk", 0, true},
                              {kEntityTypePartyLine, 7, 8, "talk", 1, false},
                              {kEntityTypePartyLine, 7, 4, "talk", 2, false},
                              {kEntityTypePartyLine, 8, 8, "small", 0, false},
                              {kEntityTypeInputDevice, 9, 1, "mic", 0, false},
                              {kEntityTypeInboundChannel, 6, 2, "in", 0, false},
                              {kEntityTypeAudioFileChannel, 10, 2, "a.wav", 0, false},
                              {kEntityTypeToneChannel, 3, 1, "tone A", 0, false}}));
  EXPECT_EQ(MeshShares::SharedIn(configuration),
            (std::vector<std::pair<std::int32_t, std::uint32_t>>{{kEntityTypePartyLine, 7},
                                                                   {kEntityTypePartyLine, 8},
                                                                   {kEntityTypePartyLine, 12},
                                                                   {kEntityTypeInputDevice, 9},
                                                                   {kEntityTypeInboundChannel, 5},
                                                                   {kEntityTypeInboundChannel, 6},
                                                                   {kEntityTypeAudioFileChannel, 10},
                                                                   {kEntityTypeToneChannel, 3}}));
  // 20 slots fill parts 0, 1 and 2 with 8, 8 and 4 channels; part 3 lies past the end and has 0.
  EXPECT_EQ(MeshLineSlots::PartChannels(20, 3), 0u);
  EXPECT_EQ(MeshLineSlots::Instance().Capacity(99), 4u);
}

// Builds a tone export whose identity is its session and part. Port 0 stands for no port assigned,
// which is how a wanted export enters the assignment.
MeshExport Export(std::uint32_t session, std::uint32_t part = 0, std::uint32_t port = 0) {
  MeshExport item;
  item.set_entity_type(static_cast<audio_worker::EntityType>(kEntityTypeToneChannel));
  item.set_session_id(session);
  item.set_part(part);
  item.set_multicast_port(port);
  return item;
}

// The range includes both ends, so 6000 to 6002 gives three ports. The unicast and the reversed
// transport are copies that differ from the first in one field, so that field alone accounts for
// their different results.
TEST(MeshShareExports, MulticastPortsKeptOrReassigned) {
  MeshTransport multicast;
  multicast.multicast = true;
  multicast.port_range_start = 6000;
  multicast.port_range_end = 6002;
  MeshTransport unicast = multicast;
  unicast.multicast = false;
  MeshTransport reversed = multicast;
  // One below the start of 6000, which makes the range invalid rather than a range of one port.
  reversed.port_range_end = 5999;
  struct Case {
    const char* name;
    const MeshTransport* transport;
    std::vector<MeshExport> published;
    std::vector<std::uint32_t> sessions;
    std::vector<std::uint32_t> ports;
  };
  // In the second case sessions 1 and 2 were published in the other order, with 6000 and 6002.
  // Each gets its own port back, so the match is by identity and not by position, and the new
  // session 3 takes the gap at 6001. With four sessions on three ports the last one gets 0 and the
  // others are unaffected.
  const std::vector<Case> cases = {
      {"fresh exports take the lowest free ports", &multicast, {}, {1, 2}, {6000, 6001}},
      {"published ports are kept", &multicast, {Export(2, 0, 6002), Export(1, 0, 6000)}, {1, 2, 3}, {6000, 6002, 6001}},
      {"a port out of range is reassigned", &multicast, {Export(1, 0, 7000)}, {1}, {6000}},
      {"no free port left gives 0", &multicast, {}, {1, 2, 3, 4}, {6000, 6001, 6002, 0}},
      {"unicast transport: no ports", &unicast, {Export(1, 0, 6000)}, {1}, {0}},
      {"invalid range: no ports", &reversed, {}, {1}, {0}},
      {"no transport: no ports", nullptr, {}, {1}, {0}},
  };
  for (const Case& c : cases) {
    audio_worker::MeshCoreState published;
    for (const auto& item : c.published) *published.add_exports() = item;
    std::vector<MeshExport> exports;
    // The wanted exports go in with port 0, so a port found afterwards was put there by
    // AssignMulticastPorts, which changes the list in place.
    for (const std::uint32_t session : c.sessions) exports.push_back(Export(session));
    mesh_plan::AssignMulticastPorts(exports, published, c.transport);
    std::vector<std::uint32_t> ports;
    for (const auto& item : exports) ports.push_back(item.multicast_port());
    EXPECT_EQ(ports, c.ports) << c.name;
  }
}

// The state maps a core to the Raft member that is its active instance: core 5 is served by member
// 1, core 2 by member 2. Transports can be looked up by either id.
TEST(MeshShareExports, TransportsServeTheirCores) {
  RaftMember one;
  one.id = 1;
  IntermeshAudioConfigurationConfig audio;
  audio.delivery_method = 1;
  audio.multicast_address = "239.0.0.1";
  audio.port_range_start = 6100;
  one.audio_configurations.push_back(audio);
  RaftMember two;
  two.id = 2;
  audio_worker::MeshState state;
  (*state.mutable_cores())[5].set_active_instance_id(1);
  (*state.mutable_cores())[2].set_active_instance_id(2);
  const auto transports = mesh_plan::TransportsFor(state, {one, two});
  // The keys are 1, 2 and 5: both members and core 5, which shares the transport of member 1. Core
  // 2 and member 2 have the same id and count once.
  EXPECT_EQ(transports.size(), 3u);
  EXPECT_TRUE(transports.at(1).multicast);
  EXPECT_EQ(transports.at(5).port_range_start, 6100u);
  EXPECT_EQ(transports.at(2).port_range_start, 7800u) << "a member without audio configuration has the defaults";
  EXPECT_EQ(MeshIdentity::ActiveInstance(state, 5), 1);
  // Core 9 isn't in the state, so it counts as its own active instance.
  EXPECT_EQ(MeshIdentity::ActiveInstance(state, 9), 9);
}

// The steps build on each other: each starts from the state the previous one left in Raft, so
// their order matters. Reconcile returns true when the state already matches what is wanted, and
// false when a difference remains, even if it has just been proposed.
TEST(MeshSharePublisher, ProposesWhatDiffersAtMostOnceASecond) {
  orvex::testing::LoneRaftNode node;
  ASSERT_TRUE(node.started);
  // The publisher writes the entry of the core named here, and the lookup below reads the entry of
  // core 1, so the two ids must agree.
  MeshIdentity::Instance().Update({}, 1);
  // The clock stands still for the whole test. A hold of one second therefore can't run out by
  // itself, and a second proposal that goes through shows that something cleared the hold.
  // Starting an hour after the epoch keeps the first pass well away from a zero time point.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  MeshPublisher publisher(node.raft);
  publisher.SetClock([&] { return now; });
  // Reads the state afresh on each call and returns a copy. A core without an entry gives an empty
  // state, so the waits below see 0 exports instead of failing on the lookup.
  const auto core = [&] {
    const auto state = node.raft->GetMeshState();
    const auto found = state.cores().find(1);
    return found == state.cores().end() ? audio_worker::MeshCoreState{} : found->second;
  };
  // Nothing wanted yet: in sync, nothing proposed.
  EXPECT_TRUE(publisher.Reconcile(node.raft->GetMeshState()));
  // Wanted exports are proposed once; the next pass within the second waits.
  publisher.SetDesiredExports({Export(1)});
  EXPECT_FALSE(publisher.Reconcile(node.raft->GetMeshState()));
  // A proposal reaches the state some time after Reconcile returns, so the test polls for it. The
  // later steps need this state, hence ASSERT and not EXPECT.
  ASSERT_TRUE(WaitUntil([&] { return core().exports_size() == 1; }, std::chrono::seconds(5)));
  EXPECT_TRUE(publisher.Reconcile(node.raft->GetMeshState()));
  // A new wanted list clears the hold: proposed at once.
  publisher.SetDesiredExports({Export(1), Export(2)});
  EXPECT_FALSE(publisher.Reconcile(node.raft->GetMeshState()));
  publisher.SetDesiredExports({Export(3)});
  EXPECT_FALSE(publisher.Reconcile(node.raft->GetMeshState()));
  // The size alone would not do: the list held one export, session 1, before these two proposals.
  // Checking session 3 as well shows that the last wanted list replaced the earlier ones.
  ASSERT_TRUE(WaitUntil([&] { return core().exports_size() == 1 && core().exports(0).session_id() == 3; },
                        std::chrono::seconds(5)));
  // Encryption and imports join; the hold of one second applies to Poke-less passes.
  publisher.SetAudioEncryptionSource([] { return audio_worker::MESH_AUDIO_ENCRYPTION_MLKEM; });
  audio_worker::MeshImport import;
  import.set_owner_core_id(2);
  import.set_session_id(4);
  // Exports, imports and encryption live in the same core entry, so the wait below looks for the
  // import and the new mode together.
  publisher.SetDesiredImports({import});
  EXPECT_FALSE(publisher.Reconcile(node.raft->GetMeshState()));
  ASSERT_TRUE(WaitUntil(
      [&] { return core().imports_size() == 1 && core().audio_encryption() == audio_worker::MESH_AUDIO_ENCRYPTION_MLKEM; },
      std::chrono::seconds(5)));
  EXPECT_TRUE(publisher.Reconcile(node.raft->GetMeshState()));
  // A list wanted while a pass is proposing is proposed by the next pass at
  // once: the hold that pass sets does not undo the clear.
  bool changed_meanwhile = false;
  // The source is called from within Reconcile, which is what puts the new list in the middle of a
  // pass. The exchange lets only the first call set it; otherwise each later pass would set the
  // list again and clear the hold anew.
  publisher.SetAudioEncryptionSource([&] {
    if (!std::exchange(changed_meanwhile, true)) publisher.SetDesiredExports({Export(4)});
    return audio_worker::MESH_AUDIO_ENCRYPTION_NONE;
  });
  EXPECT_FALSE(publisher.Reconcile(node.raft->GetMeshState()));
  ASSERT_TRUE(WaitUntil([&] { return core().audio_encryption() == audio_worker::MESH_AUDIO_ENCRYPTION_NONE; },
                        std::chrono::seconds(5)));
  // The clock hasn't moved since the pass before, so session 4 can reach the state below only if
  // the hold was left cleared.
  EXPECT_FALSE(publisher.Reconcile(node.raft->GetMeshState()));
  EXPECT_TRUE(WaitUntil([&] { return core().exports_size() == 1 && core().exports(0).session_id() == 4; },
                        std::chrono::seconds(5)));
  // An engine that publishes no core proposes nothing and is in sync.
  MeshIdentity::Instance().Update({}, 0);
  // Nothing is wanted now while core 1 still has session 4 in the state. With core id 0 that
  // difference is not acted on, and the export is still there two lines down.
  publisher.SetDesiredExports({});
  EXPECT_TRUE(publisher.Reconcile(node.raft->GetMeshState()));
  EXPECT_EQ(core().exports_size(), 1);
  // The thread hands the state to the handler after Start.
  std::atomic<int> handed{0};
  // The handler runs on the publisher's thread while the test reads the counter, so the counter is
  // atomic. It is captured by reference, which is why Stop comes before the end of the test.
  publisher.SetStateHandler([&](const audio_worker::MeshState&, const MeshStateChanges&) { ++handed; });
  publisher.Start();
  EXPECT_TRUE(WaitUntil([&] { return handed.load() >= 1; }, std::chrono::seconds(5)));
  publisher.Stop();
  // A stopped Raft node: never in sync.
  node.raft->Stop();
  // The state passed in is empty and nothing is wanted, yet the result is false, unlike the pass
  // for core id 0 above: without a running Raft node the publisher can't claim to be in sync.
  EXPECT_FALSE(publisher.Reconcile({}));
}

// The intramesh node over settings held in memory.
struct NodeRig {
  // The settings are filled in before the node is made from them. Raft's directory lies in the
  // temporary folder, port 50051 is the one a case below collides with, and the panel starts
  // disabled so that its ports don't count until a test enables it.
  explicit NodeRig(std::string safe_mode = "") : configs(Configs()) {
    configs.intramesh.write()->raftDirectory = folder.path() / "raft";
    configs.system.write()->data.base.rpc_port = 50051;
    configs.webPanel.write()->data.enabled = false;
    configs.safeModeReason = std::move(safe_mode);
    node = std::make_unique<IntrameshNode>(configs, raft, nullptr);
  }
  // A complete record on the loopback address that passes the checks as it stands; tests remove or
  // change a single field to get one particular error.
  orvex::IntrameshConfigData Settings(int id, std::uint16_t port, bool enabled = true) const {
    orvex::IntrameshConfigData settings;
    settings.enabled = enabled;
    settings.raft_endpoint = orvex::Endpoint("127.0.0.1", port);
    settings.raft_server_id = id;
    return settings;
  }
  static orvex::EngineConfigs Configs() {
    orvex::IntrameshConfigData intramesh;
    intramesh.enabled = false;
    return *orvex::EngineConfigs::inMemory({}, {}, intramesh);
  }
  // Declared first because the members below depend on it in turn: the node uses the worker and
  // the settings, and the settings name this folder. Members are destroyed in reverse order, so
  // the node goes first and the folder last.
  TempFolder folder;
  orvex::EngineConfigs configs;
  std::shared_ptr<RaftWorker> raft = std::make_shared<RaftWorker>();
  std::unique_ptr<IntrameshNode> node;
};

// The cases run in order on one node, so each begins with Raft as the previous case left it. The
// refused ones come first, while Raft is stopped, and must leave it stopped.
TEST(MeshIntrameshNode, ApplyOutcomes) {
  NodeRig rig;
  const std::uint16_t port = static_cast<std::uint16_t>(orvex::testing::FreePort());
  int started = 0;
  int stopped = 0;
  rig.node->SetOnStarted([&] { ++started; });
  rig.node->SetOnStopped([&] { ++stopped; });
  audio_worker::IntermeshNodeStatus status;
  rig.node->FillStatus(status);
  EXPECT_EQ(status.state(), audio_worker::INTERMESH_NODE_STATE_DISABLED);

  orvex::IntrameshConfigData no_id = rig.Settings(1, port);
  no_id.raft_server_id.reset();
  orvex::IntrameshConfigData no_endpoint = rig.Settings(1, port);
  no_endpoint.raft_endpoint.reset();
  orvex::IntrameshConfigData ipv6 = rig.Settings(1, port);
  ipv6.raft_endpoint = orvex::Endpoint("fd00::5", port);
  struct Case {
    const char* name;
    orvex::IntrameshConfigData settings;
    bool ok;
    std::string error;
    bool running;
  };
  // 8443 is accepted here because the panel is disabled; the loop after the table enables the
  // panel, and the same port is refused. Changing the id from 1 to 2 stops the running node and
  // starts it again, which the two counters record.
  const std::vector<Case> cases = {
      {"no id", no_id, false, "raft_server_id must be 1-2147483647", false},
      {"no endpoint", no_endpoint, false,
       "raft_endpoint must be host:port, the address the other cores reach this one on", false},
      {"the gRPC port", rig.Settings(1, 50051), false, "the Raft port 50051 is already the gRPC (rpc_port) port", false},
      {"web_port with the panel disabled", rig.Settings(1, 8443, false), true, "", false},
      // Raft listens on IPv4 alone here: the address would reach nothing.
      {"an IPv6 endpoint while IPv6 is off", ipv6, false,
       "raft_endpoint '[fd00::5]:" + std::to_string(port) +
           "' is an IPv6 address, and IPv6 is disabled; enable it in Orvex Admin under Settings > Server",
       false},
      {"enabled starts Raft", rig.Settings(1, port), true, "", true},
      {"a new id on a cluster of one restarts", rig.Settings(2, port), true, "", true},
      {"disabled stops Raft", rig.Settings(2, port, false), true, "", false},
  };
  for (const Case& c : cases) {
    const IntrameshNode::Outcome outcome = rig.node->Apply(c.settings);
    EXPECT_EQ(outcome.ok, c.ok) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_EQ(rig.raft->IsRunning(), c.running) << c.name;
  }
  // Each listener of an enabled browser panel counts, its redirect too.
  for (const auto& [port, label] : std::vector<std::pair<std::uint16_t, std::string>>{
           {8443, "browser panel (web_port)"}, {8080, "browser panel (http_redirect_port)"}}) {
    {
      // The write access ends with this block, before Apply looks at the panel's settings.
      auto panel = rig.configs.webPanel.write();
      panel->data.enabled = true;
      panel->data.web_port = 8443;
      panel->data.http_redirect_port = 8080;
    }
    // This port is the one from the pair, 8443 or 8080, and hides the free port of the outer
    // scope.
    const IntrameshNode::Outcome outcome = rig.node->Apply(rig.Settings(2, port));
    EXPECT_FALSE(outcome.ok) << label;
    EXPECT_EQ(outcome.error, "the Raft port " + std::to_string(port) + " is already the " + label + " port");
  }
  // Starts: id 1, then the restart as id 2. Stops: the first half of that restart, then the
  // disabling. The refused settings add to neither count.
  EXPECT_EQ(started, 2);
  EXPECT_EQ(stopped, 2);
  EXPECT_EQ(rig.node->Settings().raft_server_id, 2);
}

// Changes of the mesh settings made at once, by two clients or by a client
// and the membership renaming this core, each go onto the record as it is
// when they are taken: none puts back what another changed meanwhile (a
// client's record read before the other's change was applied used to).
TEST(MeshIntrameshNode, ChangesMadeAtOnceAllStay) {
  NodeRig rig;
  const std::uint16_t port = static_cast<std::uint16_t>(orvex::testing::FreePort());
  // The record starts disabled, so the changes below are about the stored settings alone and start
  // no Raft. It also supplies the endpoint that must still be there at the end.
  ASSERT_TRUE(rig.node->Apply(rig.Settings(3, port, false)).ok);
  std::thread second;
  bool renamed = false;
  // This form of Apply takes a function that edits the record and returns an error text, where an
  // empty text means the change is accepted.
  const IntrameshNode::Outcome first = rig.node->Apply([&](orvex::IntrameshConfigData& settings) {
    // Set outside the guard below, so that if the function is run again on a newer record the
    // change is made there too.
    settings.audio_encryption_mlkem = true;
    // The side effects must happen once even if the function is called again: assigning a new
    // thread to one that is still joinable ends the program.
    if (!renamed) {
      renamed = true;
      // The membership stores this core's new name while the change is applied.
      rig.configs.intramesh.write()->data.device_name = "studio";
      // Another client's change arrives meanwhile; it waits for this one.
      second = std::thread([&] {
        audio_worker::IntermeshSettings message;
        message.set_raft_server_id(4);
        // The message sets only the id, and FromProto leaves the other fields of the record it is
        // given, so this change can't by itself bring back older values.
        const IntrameshNode::Outcome outcome = rig.node->Apply(
            [&](orvex::IntrameshConfigData& record) { return IntrameshNode::FromProto(message, record); });
        EXPECT_TRUE(outcome.ok) << outcome.error;
      });
    }
    return std::string();
  });
  // Joined before the settings are read, since the second change is complete only then. The thread
  // also refers to locals of this test and must end before they do.
  second.join();
  EXPECT_TRUE(first.ok) << first.error;
  // Four sources meet in one record: the name from the membership, the encryption from the first
  // change, id 4 from the second, and the endpoint from the settings applied at the start.
  const orvex::IntrameshConfigData held = rig.node->Settings();
  EXPECT_EQ(held.device_name, "studio");
  EXPECT_TRUE(held.audio_encryption_mlkem);
  EXPECT_EQ(held.raft_server_id, 4);
  EXPECT_EQ(held.raft_endpoint, orvex::Endpoint("127.0.0.1", port));

  // A refused change leaves the record as it was.
  const IntrameshNode::Outcome refused = rig.node->Apply([](orvex::IntrameshConfigData& settings) {
    // The name is changed before the refusal is returned, so the comparison below shows that an
    // edit already made is dropped along with it.
    settings.device_name = "other";
    return std::string("refused");
  });
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "refused");
  EXPECT_EQ(rig.node->Settings(), held);
}

TEST(MeshIntrameshNode, StatusSafeModeAndSettingsMessages) {
  NodeRig safe("an interface is missing");
  // Safe mode doesn't refuse the settings: the outcome is ok with a warning, and Raft stays
  // stopped.
  const auto outcome = safe.node->Apply(safe.Settings(1, static_cast<std::uint16_t>(orvex::testing::FreePort())));
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.warnings, std::vector<std::string>{"Orvex Core is in safe mode; Raft starts with these settings once it isn't"});
  audio_worker::IntermeshNodeStatus status;
  safe.node->FillStatus(status);
  EXPECT_EQ(status.state(), audio_worker::INTERMESH_NODE_STATE_UNAVAILABLE);
  EXPECT_EQ(status.error(), "Orvex Core is in safe mode: an interface is missing");
  EXPECT_FALSE(safe.raft->IsRunning());

  NodeRig rig;
  // Written straight into the settings and not through Apply, so the node is enabled without
  // anything having tried to start it. That is reported as failed with "not started", not as
  // disabled.
  rig.configs.intramesh.write()->data.enabled = true;
  audio_worker::IntermeshNodeStatus unstarted;
  rig.node->FillStatus(unstarted);
  EXPECT_EQ(unstarted.state(), audio_worker::INTERMESH_NODE_STATE_FAILED);
  EXPECT_EQ(unstarted.error(), "not started");

  struct Case {
    const char* name;
    audio_worker::IntermeshSettings message;
    std::string error;
    std::optional<orvex::Endpoint> held;  // the endpoint the core holds, when not its usual one
  };
  // Sized in advance and filled by index, because each message needs its setter called after the
  // case is assigned. A case added here needs a larger count as well.
  std::vector<Case> cases(9);
  cases[0] = {"IPv6 while disabled", {}, "raft_endpoint '[fe80::1]:5000' is an IPv6 address, and IPv6 is disabled; enable it in Orvex Admin under Settings > Server"};
  cases[0].message.set_raft_endpoint("[fe80::1]:5000");
  cases[1] = {"no port", {}, "raft_endpoint 'host' has no port after a ':'"};
  cases[1].message.set_raft_endpoint("host");
  cases[2] = {"id 0", {}, "raft_server_id must be 1-2147483647"};
  cases[2].message.set_raft_server_id(0);
  cases[3] = {"name alone", {}, ""};
  cases[3].message.set_device_name("studio");
  cases[4] = {"encryption", {}, ""};
  cases[4].message.set_audio_encryption(audio_worker::MESH_AUDIO_ENCRYPTION_MLKEM);
  cases[5] = {"name intramesh.ini would cut", {},
              "device_name 'studio ; b' cannot be kept in a settings file: it would be read back otherwise (white "
              "space at either end, a ';' after white space, a blank line, "
              "a line after the first that begins with '#' or ';', a carriage return or a NUL byte)"};
  // Read back from the file, the part from the ';' on would be lost and the name would come back
  // as "studio".
  cases[5].message.set_device_name("studio ; b");
  // An encryption mode this core lacks leaves the setting as it is.
  cases[6] = {"unknown encryption", {}, "audio_encryption 2 isn't a mesh audio encryption this core has"};
  cases[6].message.set_audio_encryption(static_cast<audio_worker::MeshAudioEncryption>(2));
  // IPv6 is off here: the IPv6 endpoint the core holds (IPv6 turned off since,
  // or so in intramesh.ini) is taken back as GetIntermeshSettings gave it,
  // while another IPv6 endpoint is still refused.
  cases[7] = {"IPv6 endpoint held, sent back", {}, "", orvex::Endpoint("fd00::5", 7000)};
  cases[7].message.set_raft_endpoint("[fd00::5]:7000");
  // A second field travels with the endpoint, so the check of the name below shows that the rest
  // of the message is applied too.
  cases[7].message.set_device_name("studio");
  cases[8] = {"IPv6 endpoint held, another port", {},
              "raft_endpoint '[fd00::5]:7001' is an IPv6 address, and IPv6 is disabled; enable it in Orvex Admin "
              "under Settings > Server",
              orvex::Endpoint("fd00::5", 7000)};
  // Only the port differs from the endpoint held, 7001 against 7000. The exception covers the
  // exact endpoint, not every port on its address.
  cases[8].message.set_raft_endpoint("[fd00::5]:7001");
  for (const Case& c : cases) {
    // Each case gets a fresh record, so a change accepted in one can't affect the next.
    orvex::IntrameshConfigData settings = rig.Settings(4, 7000);
    if (c.held) settings.raft_endpoint = c.held;
    const orvex::IntrameshConfigData before = settings;
    EXPECT_EQ(IntrameshNode::FromProto(c.message, settings), c.error) << c.name;
    if (!c.error.empty()) {
      // An error must leave the whole record untouched, not just the field that was refused.
      EXPECT_EQ(settings, before) << c.name;
    } else if (c.held) {
      EXPECT_EQ(settings.raft_endpoint, c.held) << c.name;
      EXPECT_EQ(settings.device_name, "studio") << c.name;
    }
  }
  // IPv6 switched on, from the next start: Raft listens on what IPv6 was at
  // the start, so a new IPv6 endpoint is refused before anything is kept,
  // and one the core holds is still taken back.
  {
    orvex::NetworkPolicy& policy = orvex::NetworkPolicy::Instance();
    // The policy is one instance for the whole process. Its values are kept here and put back at
    // the end of the block, or later tests would run with IPv6 switched on.
    const bool was_on = policy.ipv6_enabled();
    const auto preference = policy.preference();
    policy.Update(true, preference);
    for (const bool held : {false, true}) {
      orvex::IntrameshConfigData settings = rig.Settings(4, 7000);
      if (held) settings.raft_endpoint = orvex::Endpoint("fd00::5", 7000);
      const orvex::IntrameshConfigData before = settings;
      audio_worker::IntermeshSettings message;
      message.set_raft_endpoint("[fd00::5]:7000");
      EXPECT_EQ(IntrameshNode::FromProto(message, settings),
                held ? "" : "raft_endpoint '[fd00::5]:7000' is an IPv6 address, and IPv6 is on only from the next start of Orvex Core")
          << held;
      if (!held) EXPECT_EQ(settings, before);
    }
    policy.Update(was_on, preference);
  }
  // A name intramesh.ini holds beyond what a new name may be is taken back
  // as GetIntermeshSettings gave it; another such name is still refused.
  {
    orvex::IntrameshConfigData held = rig.Settings(4, 7000);
    // 300 bytes against a limit of 255 for a new name. Sent back unchanged it passes, since it
    // equals the name held; the 301 bytes tried afterwards differ from it and meet the limit.
    held.device_name = std::string(300, 'n');
    audio_worker::IntermeshSettings sent_back;
    IntrameshNode::ToProto(held, sent_back);
    // Changes another setting in the same message, as a client would that reads the settings,
    // edits one and returns them all. The long name must not stand in its way.
    sent_back.set_audio_encryption(audio_worker::MESH_AUDIO_ENCRYPTION_MLKEM);
    EXPECT_EQ(IntrameshNode::FromProto(sent_back, held), "");
    EXPECT_EQ(held.device_name, std::string(300, 'n'));
    EXPECT_TRUE(held.audio_encryption_mlkem);
    sent_back.set_device_name(std::string(301, 'n'));
    EXPECT_EQ(IntrameshNode::FromProto(sent_back, held),
              "device_name is 301 bytes long, longer than the 255 a device name may have");
    EXPECT_EQ(held.device_name, std::string(300, 'n'));
  }
  orvex::IntrameshConfigData named = rig.Settings(4, 7000);
  // A field the message doesn't set keeps its value: the name changes and id 4 stays.
  audio_worker::IntermeshSettings name_only;
  name_only.set_device_name("studio");
  IntrameshNode::FromProto(name_only, named);
  EXPECT_EQ(named.device_name, "studio");
  EXPECT_EQ(named.raft_server_id, 4);
  audio_worker::IntermeshSettings message;
  // A record without an endpoint or an id is sent as an empty text and 0.
  IntrameshNode::ToProto(orvex::IntrameshConfigData{}, message);
  EXPECT_EQ(message.raft_endpoint(), "");
  EXPECT_EQ(message.raft_server_id(), 0);
}

}  // namespace
