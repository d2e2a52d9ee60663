// The route plan between cores, the identity of an engine in the mesh, the
// member slots of shared lines, the channel map and the router with a fake
// audio engine and mesh source (clock injected).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "audio/AudioChannelManager.h"
#include "common/ConfigurationGeneration.h"
#include "common/EntityKey.h"
#include "config/HostResolution.h"
#include "mesh/MeshChannels.h"
#include "mesh/MeshIdentity.h"
#include "mesh/MeshLineSlots.h"
#include "mesh/router/MeshRouter.h"
#include "outbound/OutboundStreamManager.h"
#include "partylines/PartyLineManager.h"
#include "config/EngineConfigs.h"
#include "config/ServiceUtils.h"
#include "mesh/raft/mesh_plan.h"
#include "panel.pb.h"
#include "support/CapturingLogSink.h"
#include "system.pb.h"

namespace {

using audio_worker::MeshState;
using Role = MeshIdentity::Role;

// The entity types as plain integers, the form in which the tables below put them into a
// MeshEntity; Export, Import and Channel cast them to the EntityType enum of the protobuf
// messages.
constexpr std::int32_t kTone = kEntityTypeToneChannel;
constexpr std::int32_t kInbound = kEntityTypeInboundChannel;

// Adds one failover group to the state, keyed by its core. The primary instance has the same id as
// the core, so Group(state, 5, 7) gives core 5 with primary 5 and standby 7. A witness of 0 and an
// empty virtual IP stand for none. A second call for the same core overwrites the first group.
void Group(MeshState& state, std::int32_t core, std::int32_t standby, std::int32_t witness = 0,
           const std::string& virtual_ip = "") {
  auto& group = (*state.mutable_failover_groups())[core];
  group.set_core_id(core);
  group.set_primary_instance_id(core);
  group.set_standby_instance_id(standby);
  group.set_witness_instance_id(witness);
  group.set_virtual_ip(virtual_ip);
}

// The first IPv4 address of an interface of this host that is up, not loopback.
std::optional<std::string> LocalIpv4() {
  const std::string text = ServiceUtils::describeIpv4Interfaces();
  const auto open = text.find('(');
  // Without a "(" the variable open is npos, this search starts past the end of the text and finds
  // nothing either. Both cases have to be caught before substr, where npos + 1 would wrap to 0 and
  // return a wrong piece of the text.
  const auto close = text.find(')', open);
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  return text.substr(open + 1, close - open - 1);
}

// Derive gets the state, the instance and the fenced flag as arguments, so this table runs without
// touching the identity shared by the process. The group is core 5 with primary 5 and standby 7;
// the two grouped states differ in who is active.
TEST(MeshIdentityTest, DeriveRolesAndCores) {
  MeshState plain;
  MeshState grouped;
  Group(grouped, 5, 7);
  // A copy of the grouped state in which instance 7 is then entered as the active one of core 5.
  // While a core has no such entry its primary counts as active, so this one field is what swaps
  // the two roles.
  MeshState activated = grouped;
  (*activated.mutable_cores())[5].set_active_instance_id(7);
  struct Case {
    const char* name;
    const MeshState* state;
    std::int32_t instance;
    bool fenced;
    Role role;
    // The core this engine serves now. It is 0 for a standby, while a fenced active keeps its core
    // id.
    std::int32_t core;
    // The core this engine belongs to whether or not it serves it: standby 7 has core 0 but
    // logical core 5.
    std::int32_t logical;
  };
  const std::vector<Case> cases = {
      {"no groups: alone as itself", &plain, 3, false, Role::kAlone, 3, 3},
      {"no groups, fenced flag: still alone", &plain, 3, true, Role::kAlone, 3, 3},
      {"primary without core entry is active", &grouped, 5, false, Role::kActive, 5, 5},
      {"standby serves nothing", &grouped, 7, false, Role::kStandby, 0, 5},
      {"after activation the standby is active", &activated, 7, false, Role::kActive, 5, 5},
      {"after activation the primary stands by", &activated, 5, false, Role::kStandby, 0, 5},
      {"fenced active keeps its core", &grouped, 5, true, Role::kFenced, 5, 5},
      {"fenced standby stays standby", &grouped, 7, true, Role::kStandby, 0, 5},
      {"outside the group: alone", &grouped, 9, false, Role::kAlone, 9, 9},
  };
  for (const Case& c : cases) {
    const MeshIdentity::View view = MeshIdentity::Derive(*c.state, c.instance, c.fenced);
    EXPECT_EQ(view.role, c.role) << c.name;
    EXPECT_EQ(view.core_id, c.core) << c.name;
    EXPECT_EQ(MeshIdentity::LogicalCoreOf(view), c.logical) << c.name;
    // The view carries a group exactly when the engine is in one, which here means every role but
    // kAlone. The expectation follows from the role, so the table has no column for it.
    EXPECT_EQ(view.group.has_value(), c.role != Role::kAlone) << c.name;
  }
  EXPECT_STREQ(MeshIdentity::RoleName(Role::kAlone), "ALONE");
  EXPECT_STREQ(MeshIdentity::RoleName(Role::kActive), "ACTIVE");
  EXPECT_STREQ(MeshIdentity::RoleName(Role::kStandby), "STANDBY");
  EXPECT_STREQ(MeshIdentity::RoleName(Role::kFenced), "FENCED");
  // 4 is the value of none of the four roles named above. The cast builds such a Role, and
  // RoleName must still return a text for it, since its result goes on as a C string.
  EXPECT_STREQ(MeshIdentity::RoleName(static_cast<Role>(4)), "UNKNOWN");
}

// A group that names the instance as its witness comes first, and among several of these the
// lowest core. Failing that, an engine outside every group takes the lowest group, but only if
// that group names no witness: with group 3 naming witness 4, instance 9 gets nothing, although
// group 8 has no witness.
TEST(MeshIdentityTest, WitnessedCore) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::int32_t, std::int32_t, std::int32_t>> groups;  // core, standby, witness
    std::int32_t instance;
    std::optional<std::int32_t> core;
  };
  const std::vector<Case> cases = {
      {"named witness of 8 and 3 gives 3", {{8, 18, 9}, {3, 13, 9}}, 9, 3},
      {"outside every group: lowest unwitnessed group", {{3, 13, 0}, {8, 18, 4}}, 9, 3},
      {"lowest group names a witness: none", {{3, 13, 4}, {8, 18, 0}}, 9, std::nullopt},
      {"every group has a witness: none", {{3, 13, 4}}, 9, std::nullopt},
      {"a group member witnesses nothing", {{3, 13, 0}}, 13, std::nullopt},
      {"named witness although also in a group", {{3, 13, 0}, {8, 18, 3}}, 3, 8},
      {"no groups: none", {}, 9, std::nullopt},
  };
  for (const Case& c : cases) {
    MeshState state;
    // The groups go into a protobuf map, whose iteration order is unspecified, so the lowest core
    // has to be searched for and must not be taken from the first entry met. The row that lists 8
    // before 3 and expects 3 states this.
    for (const auto& [core, standby, witness] : c.groups) Group(state, core, standby, witness);
    EXPECT_EQ(MeshIdentity::WitnessedCore(state, c.instance), c.core) << c.name;
  }
}

// An engine holds the virtual IP of its group when three things hold at once: it is the active
// one, it is not fenced, and the address is on one of this host's interfaces. The rows take away
// one of them at a time.
TEST(MeshIdentityTest, HeldVirtualIpOnlyWhileActiveAndLocal) {
  const auto local = LocalIpv4();
  // GTEST_SKIP leaves the test function here, so the table below can dereference local. The
  // AddressIsLocal checks at the end are skipped with it.
  if (!local) GTEST_SKIP() << "this host has no IPv4 interface besides the loopback";
  struct Case {
    const char* name;
    std::string virtual_ip;
    std::int32_t instance;
    bool fenced;
    std::optional<std::string> held;
  };
  const std::vector<Case> cases = {
      {"active with a local address and prefix", *local + "/24", 5, false, *local},
      {"active with a local address", *local, 5, false, *local},
      {"address on no interface", "192.0.2.77/24", 5, false, std::nullopt},
      {"standby never holds it", *local, 7, false, std::nullopt},
      {"fenced never holds it", *local, 5, true, std::nullopt},
      {"group without virtual IP", "", 5, false, std::nullopt},
  };
  // The identity is one object for the whole process. What a test leaves in it is what the next
  // test starts with, hence the clean-up at the end of each test that uses it.
  MeshIdentity& identity = MeshIdentity::Instance();
  for (const Case& c : cases) {
    MeshState state;
    Group(state, 5, 7, 0, c.virtual_ip);
    // Set for every row, not just for the fenced one: the flag outlives Update, so the row after
    // "fenced never holds it" would otherwise still run fenced.
    identity.SetFenced(c.fenced);
    identity.Update(state, c.instance);
    EXPECT_EQ(identity.HeldVirtualIp(), c.held) << c.name;
    // With no virtual IP held, AdvertisedAddress gives back the address passed to it, here
    // 192.0.2.1. With one held, the virtual IP replaces it.
    EXPECT_EQ(identity.AdvertisedAddress("192.0.2.1"), c.held.value_or("192.0.2.1")) << c.name;
  }
  // Takes the fence and the group off the shared identity again. An empty state with instance 0 is
  // the blank start the other tests leave behind as well.
  identity.SetFenced(false);
  identity.Update({}, 0);
  // Neither the empty text nor the unspecified address "::" counts as local. The check for "::1"
  // further down expects the host to have its IPv6 loopback up.
  EXPECT_FALSE(orvex::AddressIsLocal(""));
  EXPECT_FALSE(orvex::AddressIsLocal("::"));
  EXPECT_TRUE(orvex::AddressIsLocal("::1"));
  EXPECT_FALSE(orvex::AddressIsLocal("127.0.0.1"));  // the loopback is not among the interfaces
  EXPECT_FALSE(orvex::AddressIsLocal("not an address"));
  EXPECT_FALSE(orvex::AddressIsLocal("fe80::dead:beef:1"));  // a link-local address no interface has
  EXPECT_FALSE(orvex::AddressIsLocal("fe80::dead:beef:1/64"));
  // The prefix length plays no part in the comparison: "::1/128" is looked up as "::1".
  EXPECT_TRUE(orvex::AddressIsLocal("::1/128"));
}

// SetFenced takes no state. It derives the role again from the state and instance last given to
// Update, so a change of the flag shows in Current() at once, without waiting for the next mesh
// state.
TEST(MeshIdentityTest, SetFencedDerivesAgainFromTheKeptState) {
  MeshState state;
  Group(state, 5, 7);
  MeshIdentity& identity = MeshIdentity::Instance();
  identity.Update(state, 5);
  EXPECT_EQ(identity.Current().role, Role::kActive);
  identity.SetFenced(true);
  EXPECT_EQ(identity.Current().role, Role::kFenced);
  EXPECT_EQ(identity.CoreId(), 5);
  identity.Update(state, 5);  // the flag survives a new state
  EXPECT_EQ(identity.Current().role, Role::kFenced);
  identity.SetFenced(false);
  EXPECT_EQ(identity.Current().role, Role::kActive);
  // The same state seen as instance 7, the standby: CoreId is 0 because it serves nothing, while
  // LogicalCoreId still names core 5.
  identity.Update(state, 7);
  EXPECT_EQ(identity.CoreId(), 0);
  EXPECT_EQ(identity.LogicalCoreId(), 5);
  identity.Update({}, 0);
}

// ------------------------------------------------------------------ plan

RaftMember Member(std::int32_t id, const std::string& endpoint, std::optional<IntermeshAudioConfigurationConfig> audio) {
  RaftMember member;
  member.id = id;
  member.grpc_endpoint = endpoint;
  // Without an audio configuration the list stays empty. TransportsFrom then falls back to its
  // defaults, codec 0 and the ports 7800 to 7810.
  if (audio) member.audio_configurations.push_back(*audio);
  return member;
}

// Builds one audio configuration of a member. Multicast needs both the flag and a group address:
// with the flag set and the group left empty, TransportsFrom plans unicast.
IntermeshAudioConfigurationConfig Audio(std::int32_t codec, std::int32_t start, std::int32_t end, bool multicast,
                                        const std::string& group = "") {
  IntermeshAudioConfigurationConfig audio;
  audio.codec = codec;
  audio.port_range_start = start;
  audio.port_range_end = end;
  // The delivery method is a number in the configuration: 1 is multicast and 0 is unicast.
  audio.delivery_method = multicast ? 1 : 0;
  audio.multicast_address = group;
  return audio;
}

TEST(MeshPlanTest, TransportsFromMembers) {
  struct Case {
    const char* name;
    RaftMember member;
    // Filled by position: host, codec, first port, last port, multicast, multicast group, endpoint
    // as configured, encrypted. The host is the endpoint without port and brackets,
    // "[fd00::1]:50051" giving "fd00::1", while the endpoint field keeps the whole text. A new or
    // moved field in MeshTransport shifts the meaning of these rows.
    MeshTransport transport;
  };
  // Port ranges come out within 0 to 65535. 65530 to 2147483647 is cut to 65530 to 65535; 70000 to
  // 70010 starts past the last port and becomes 0 to 0, as -5 to -1 does. A range of 0 to 0 means
  // that the member has no ports to give.
  const std::vector<Case> cases = {
      {"no audio configuration: defaults", Member(1, "10.0.0.1:50051", std::nullopt),
       {"10.0.0.1", 0, 7800, 7810, false, "", "10.0.0.1:50051", false}},
      {"IPv6 in brackets", Member(1, "[fd00::1]:50051", Audio(2, 6000, 6010, false)),
       {"fd00::1", 2, 6000, 6010, false, "", "[fd00::1]:50051", false}},
      {"name and port", Member(1, "core-a.local:50051", Audio(1, 6000, 6010, false)),
       {"core-a.local", 1, 6000, 6010, false, "", "core-a.local:50051", false}},
      {"no colon: taken whole", Member(1, "core-a", Audio(1, 6000, 6010, false)),
       {"core-a", 1, 6000, 6010, false, "", "core-a", false}},
      {"bracket without its end: taken whole", Member(1, "[fd00::1", Audio(1, 6000, 6010, false)),
       {"[fd00::1", 1, 6000, 6010, false, "", "[fd00::1", false}},
      {"empty endpoint: empty host", Member(1, "", Audio(1, 6000, 6010, false)), {"", 1, 6000, 6010, false, "", "", false}},
      {"multicast without group: unicast", Member(1, "h:1", Audio(2, 6000, 6010, true)),
       {"h", 2, 6000, 6010, false, "", "h:1", false}},
      {"multicast with group", Member(1, "h:1", Audio(2, 6000, 6010, true, "239.1.1.1")),
       {"h", 2, 6000, 6010, true, "239.1.1.1", "h:1", false}},
      {"negative range ends become 0", Member(1, "h:1", Audio(2, -5, -1, false)), {"h", 2, 0, 0, false, "", "h:1", false}},
      {"a range past the last UDP port ends at it", Member(1, "h:1", Audio(2, 65530, 2147483647, false)),
       {"h", 2, 65530, 65535, false, "", "h:1", false}},
      {"a range starting past the last UDP port is none", Member(1, "h:1", Audio(2, 70000, 70010, false)),
       {"h", 2, 0, 0, false, "", "h:1", false}},
  };
  for (const Case& c : cases) {
    // One member goes in and the map is keyed by member id, so the single result is found under 1.
    const auto transports = mesh_plan::TransportsFrom({c.member});
    ASSERT_EQ(transports.size(), 1u) << c.name;
    EXPECT_EQ(transports.at(1), c.transport) << c.name;
  }
}

// One entity that a core offers to the mesh. A multicast port of 0 means that no port is
// published, and part 0 is the first part of the entity.
audio_worker::MeshExport Export(std::int32_t type, std::uint32_t session, std::uint32_t channels,
                                std::uint32_t multicast_port = 0, std::uint32_t part = 0) {
  audio_worker::MeshExport item;
  item.set_entity_type(static_cast<audio_worker::EntityType>(type));
  item.set_session_id(session);
  item.set_channel_count(channels);
  item.set_multicast_port(multicast_port);
  item.set_part(part);
  return item;
}

// Enters in the state that the importer wants one entity of the owner, and the port at which it
// waits for it. That port counts for unicast; an importer of a multicast stream leaves it at 0.
// Indexing the map creates the importer's core entry if it is not there yet.
void Import(MeshState& state, std::int32_t importer, std::int32_t owner, std::int32_t type, std::uint32_t session,
            std::uint32_t port) {
  auto& import = *(*state.mutable_cores())[importer].add_imports();
  import.set_owner_core_id(owner);
  import.set_entity_type(static_cast<audio_worker::EntityType>(type));
  import.set_session_id(session);
  import.set_receive_port(port);
}

// Sends matches what other cores import against what core 1 exports. With unicast there is one
// send per importer and entity, to the importer's host and port. With multicast there is one send
// per entity to the group, with target core 0, however many cores import it.
TEST(MeshPlanTest, SendsOfThisCore) {
  // Core 1 exports tone 3 (1 channel), inbound 5 (2 channels) and an empty tone 4.
  const auto base = [] {
    MeshState state;
    auto& core = (*state.mutable_cores())[1];
    *core.add_exports() = Export(kTone, 3, 1, 7000);
    *core.add_exports() = Export(kInbound, 5, 2, 7001);
    *core.add_exports() = Export(kTone, 4, 0, 7002);
    *core.add_exports() = Export(kTone, 6, 1, 0);
    // Ports published under another range (an earlier one, or the former
    // active's of a failover core) than the 7000-7010 of the cases below.
    *core.add_exports() = Export(kTone, 7, 1, 6999);
    *core.add_exports() = Export(kTone, 8, 1, 7011);
    *core.add_exports() = Export(kTone, 10, 1, 70000);
    *core.add_exports() = Export(kTone, 11, 1, 7010);
    return state;
  };
  const std::vector<RaftMember> unicast = {Member(1, "10.0.0.1:1", Audio(2, 6000, 6010, false)),
                                           Member(2, "10.0.0.2:1", Audio(2, 6100, 6110, false)),
                                           Member(3, "10.0.0.3:1", Audio(2, 6200, 6210, false)),
                                           Member(4, "10.0.0.4:1", Audio(2, 6300, 6310, false))};
  // Only member 1 is changed to multicast: the delivery method of the sending core decides, and
  // the importers keep their unicast configurations.
  std::vector<RaftMember> multicast = unicast;
  multicast[0].audio_configurations[0] = Audio(2, 7000, 7010, true, "239.1.1.1");
  using Row = std::tuple<std::int32_t, std::uint32_t, std::string, std::uint32_t, std::uint32_t>;  // target, session, address, port, channels
  struct Case {
    const char* name;
    const std::vector<RaftMember>* members;
    std::vector<std::tuple<std::int32_t, std::int32_t, std::uint32_t, std::uint32_t>> imports;  // importer, type, session, port
    std::vector<Row> sends;
  };
  // The expected rows are in plan order, not in the order of the imports: 3, 2, 2 becomes core 2
  // inbound 5, core 2 tone 3, core 3 tone 3. In the second row port 6100 would suit core 2, but
  // core 3 asks for it, whose range is 6200 to 6210, so nothing is sent there.
  const std::vector<Case> cases = {
      {"unicast to each importer, sorted by core then entity (inbound 9 before tone 11)",
       &unicast,
       {{3, kTone, 3, 6200}, {2, kTone, 3, 6100}, {2, kInbound, 5, 6101}},
       {{2, 5, "10.0.0.2", 6101, 2}, {2, 3, "10.0.0.2", 6100, 1}, {3, 3, "10.0.0.3", 6200, 1}}},
      {"a port 0 or outside the importer's range is not sent", &unicast, {{2, kTone, 3, 0}, {3, kTone, 3, 6100}}, {}},
      {"an export of 0 channels is not sent", &unicast, {{2, kTone, 4, 6100}}, {}},
      {"an import of something not exported is skipped", &unicast, {{2, kTone, 99, 6100}}, {}},
      {"an importer that is not a member is skipped", &unicast, {{9, kTone, 3, 6100}}, {}},
      {"three importers of a multicast core: one send",
       &multicast,
       {{2, kTone, 3, 0}, {3, kTone, 3, 0}, {4, kTone, 3, 0}, {2, kInbound, 5, 0}},
       {{0, 5, "239.1.1.1", 7001, 2}, {0, 3, "239.1.1.1", 7000, 1}}},
      {"a multicast export without port is not sent", &multicast, {{2, kTone, 6, 0}}, {}},
      {"a multicast port outside this core's range is not sent (below, past, past the last UDP port)",
       &multicast,
       {{2, kTone, 7, 0}, {2, kTone, 8, 0}, {3, kTone, 10, 0}},
       {}},
      {"the last port of this core's range is sent", &multicast, {{2, kTone, 11, 0}}, {{0, 11, "239.1.1.1", 7010, 1}}},
      {"nothing imported: nothing sent", &multicast, {}, {}},
  };
  for (const Case& c : cases) {
    // A new state for each row, because Import adds to it and the imports of one row would
    // otherwise still be there in the next.
    MeshState state = base();
    for (const auto& [importer, type, session, port] : c.imports) Import(state, importer, 1, type, session, port);
    std::vector<Row> rows;
    for (const MeshSend& send : mesh_plan::Sends(state, mesh_plan::TransportsFor(state, *c.members), 1))
      rows.emplace_back(send.target_core, send.entity.session_id, send.address, send.port, send.channel_count);
    // Compares two lists, so the order of the sends is checked along with their contents. The
    // session numbers the router hands out follow this order.
    EXPECT_EQ(rows, c.sends) << c.name;
  }
  MeshState state = base();
  Import(state, 2, 1, kTone, 3, 6100);
  // Asked for core 7, which is not among the members 1 to 4: without a transport of its own a core
  // plans no send at all.
  EXPECT_TRUE(mesh_plan::Sends(state, mesh_plan::TransportsFor(state, unicast), 7).empty()) << "no own transport";
  // Encrypted: the sender holds the importer's key-exchange endpoint.
  (*state.mutable_cores())[1].set_audio_encryption(audio_worker::MESH_AUDIO_ENCRYPTION_MLKEM);
  // Encryption is set in the state of the sending core, and TransportsFor carries it into that
  // core's transport. The endpoint in the send is the importer's, member 2's, although the flag
  // came from core 1.
  const auto sends = mesh_plan::Sends(state, mesh_plan::TransportsFor(state, unicast), 1);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_TRUE(sends[0].encrypted);
  EXPECT_EQ(sends[0].key_exchange_endpoint, "10.0.0.2:1");
  EXPECT_EQ(sends[0].codec, 2);
}

// The other side of Sends: how this core receives one entity of core 2. For unicast the result has
// the exporter's host and the local port passed in. For multicast it has the group, the port the
// export publishes and the exporter's host as the source address, and the local port is not used.
TEST(MeshPlanTest, ReceiveOfOneEntity) {
  MeshState state;
  auto& core = (*state.mutable_cores())[2];
  *core.add_exports() = Export(kTone, 3, 1, 7000);
  *core.add_exports() = Export(kTone, 4, 0, 7001);
  *core.add_exports() = Export(kTone, 6, 1, 0);
  *core.add_exports() = Export(kTone, 7, 1, 6999);
  *core.add_exports() = Export(kTone, 8, 1, 7011);
  *core.add_exports() = Export(kTone, 10, 1, 70000);
  *core.add_exports() = Export(kTone, 11, 1, 7010);
  const std::vector<RaftMember> unicast = {Member(2, "10.0.0.2:1", Audio(1, 6000, 6010, false))};
  // The range 7000 to 7010 is what the published ports are checked against: 6999, 7011 and 70000
  // give no receive, while 7010, the last port, still does.
  const std::vector<RaftMember> multicast = {Member(2, "10.0.0.2:1", Audio(3, 7000, 7010, true, "239.2.2.2"))};
  using Row = std::tuple<std::string, std::uint32_t, std::string, bool, std::int32_t>;
  struct Case {
    const char* name;
    const std::vector<RaftMember>* members;
    // By position: owning core, entity type, session, part.
    MeshEntity entity;
    // The receiving core's own port. 0 means that none was given, which rules out a unicast
    // receive but not a multicast one.
    std::uint32_t port;
    std::optional<Row> receive;
  };
  const std::vector<Case> cases = {
      {"unicast from the exporter's host on the local port", &unicast, {2, kTone, 3, 0}, 6005,
       Row{"10.0.0.2", 6005, "", false, 1}},
      {"unicast without a local port: none", &unicast, {2, kTone, 3, 0}, 0, std::nullopt},
      {"multicast on the group and export port", &multicast, {2, kTone, 3, 0}, 0, Row{"239.2.2.2", 7000, "10.0.0.2", true, 3}},
      {"multicast without a port: none", &multicast, {2, kTone, 6, 0}, 0, std::nullopt},
      {"multicast on the last port of the exporter's range", &multicast, {2, kTone, 11, 0}, 0,
       Row{"239.2.2.2", 7010, "10.0.0.2", true, 3}},
      {"multicast port just below the exporter's range: none", &multicast, {2, kTone, 7, 0}, 0, std::nullopt},
      {"multicast port just past the exporter's range: none", &multicast, {2, kTone, 8, 0}, 0, std::nullopt},
      {"multicast port past the last UDP port: none", &multicast, {2, kTone, 10, 0}, 0, std::nullopt},
      {"0 channels: none", &unicast, {2, kTone, 4, 0}, 6005, std::nullopt},
      {"not exported: none", &unicast, {2, kTone, 9, 0}, 6005, std::nullopt},
      {"exporter not a member: none", &unicast, {5, kTone, 3, 0}, 6005, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto receive = mesh_plan::Receive(state, mesh_plan::TransportsFor(state, *c.members), c.entity, c.port);
    // Stays empty when there is no receive, so one comparison covers both whether there is a
    // receive and what it contains.
    std::optional<Row> row;
    if (receive) row = Row{receive->address, receive->port, receive->source_address, receive->multicast, receive->codec};
    EXPECT_EQ(row, c.receive) << c.name;
  }
}

TEST(MeshPlanTest, FailoverCoresAndEncryption) {
  MeshState state;
  (*state.mutable_cores())[5].set_active_instance_id(7);
  (*state.mutable_cores())[6].set_active_instance_id(99);  // its active instance is no member
  (*state.mutable_cores())[7].set_audio_encryption(audio_worker::MESH_AUDIO_ENCRYPTION_MLKEM);
  const std::vector<RaftMember> members = {Member(6, "10.0.0.6:1", std::nullopt),
                                           Member(7, "10.0.0.7:1", Audio(2, 6000, 6010, false))};
  // Core 5 has no member of its own; its active instance 7 is one, so transport 5 gets the host of
  // member 7. Core 6 gets no transport although a member 6 exists, because its active instance 99
  // is not a member. Encryption is read from the core and not from the member: 7 encrypts, while 5
  // on the same host does not.
  const auto transports = mesh_plan::TransportsFor(state, members);
  ASSERT_TRUE(transports.contains(5));
  EXPECT_EQ(transports.at(5).host, "10.0.0.7");
  EXPECT_FALSE(transports.at(5).encrypted) << "core 5 itself does not encrypt";
  EXPECT_TRUE(transports.at(7).encrypted);
  EXPECT_FALSE(transports.contains(6));
}

TEST(MeshPlanTest, AllocateReceivePort) {
  MeshTransport transport;
  transport.port_range_start = 7800;
  transport.port_range_end = 7810;
  std::set<std::uint32_t> all;
  // Both ends belong to the range, so 7800 to 7810 are 11 ports, and all of them have to be used
  // before the result is 0.
  for (std::uint32_t p = 7800; p <= 7810; ++p) all.insert(p);
  MeshTransport reversed = transport;
  // An end below the start, 7700 under 7800, holds no port. The allocation must return 0 for it
  // and not run on upwards from the start.
  reversed.port_range_end = 7700;
  MeshTransport none;
  struct Case {
    const char* name;
    const MeshTransport* transport;
    std::set<std::uint32_t> used;
    // The port the caller would like to have, 0 for none. It is given if it is free and in range;
    // otherwise the lowest free port is: 7801 is used and 9000 is outside, and both end at 7802.
    std::uint32_t preferred;
    std::uint32_t port;
  };
  const std::vector<Case> cases = {
      {"lowest free", &transport, {7800, 7801}, 0, 7802},
      {"preferred free", &transport, {7800, 7801}, 7805, 7805},
      {"preferred used", &transport, {7800, 7801}, 7801, 7802},
      {"preferred out of range", &transport, {7800, 7801}, 9000, 7802},
      {"all used", &transport, all, 0, 0},
      {"reversed range", &reversed, {}, 0, 0},
      {"no range", &none, {}, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(mesh_plan::AllocateReceivePort(*c.transport, c.used, c.preferred), c.port) << c.name;
}

// Receivers read the port from the export, so a port that changed would move a running stream.
// Ports published before are therefore handed out again first, and the lowest free ones go to the
// rest: with session 2 on 7002, session 1 gets 7000 and session 2 stays.
TEST(MeshPlanTest, AssignMulticastPortsKeepsPublishedPorts) {
  MeshTransport own;
  own.multicast = true;
  own.port_range_start = 7000;
  own.port_range_end = 7002;
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> previous;  // session, port
    std::vector<std::uint32_t> sessions;
    std::vector<std::uint32_t> ports;
  };
  const std::vector<Case> cases = {
      {"kept while in range, new ones lowest free", {{2, 7002}}, {1, 2}, {7000, 7002}},
      {"a range of 3: the fourth keeps 0", {}, {1, 2, 3, 4}, {7000, 7001, 7002, 0}},
      {"a port out of range is given again", {{1, 7100}}, {1}, {7000}},
      {"two previous claims of one port: the first wins", {{1, 7001}, {2, 7001}}, {1, 2}, {7001, 7000}},
  };
  for (const Case& c : cases) {
    audio_worker::MeshCoreState previous;
    // The order of the earlier exports decides a double claim. Both sessions name 7001; session 1
    // comes first and keeps it, and session 2 gets the lowest free port, 7000.
    for (const auto& [session, port] : c.previous) *previous.add_exports() = Export(kTone, session, 1, port);
    std::vector<audio_worker::MeshExport> exports;
    // The new exports start with port 0. AssignMulticastPorts fills the list in place, and an
    // export that finds the range used up keeps its 0, which means that it is not sent.
    for (const std::uint32_t session : c.sessions) exports.push_back(Export(kTone, session, 1));
    mesh_plan::AssignMulticastPorts(exports, previous, &own);
    std::vector<std::uint32_t> ports;
    for (const auto& item : exports) ports.push_back(item.multicast_port());
    EXPECT_EQ(ports, c.ports) << c.name;
  }
}

// ------------------------------------------------------------------ slots

TEST(MeshLineSlotsTest, TheSlotExample) {
  MeshLineSlots& slots = MeshLineSlots::Instance();
  slots.Reset();
  EXPECT_EQ(slots.Capacity(1), 4u);
  EXPECT_EQ(MeshLineSlots::Parts(4), 1u);
  EXPECT_EQ(MeshLineSlots::PartChannels(4, 0), 4u);
  struct Step {
    const char* name;
    std::set<std::string> talkers;
    // Members that do not talk but keep the slot they hold, such as J, which stays on slot 8 after
    // it stops talking.
    std::set<std::string> keep;
    // What Update returns: whether the capacity changed, not whether a slot did. C leaving and F
    // taking its slot both return false, since the capacity stays at 12.
    bool changed;
    std::uint32_t capacity;
    std::map<std::uint32_t, std::string> slots;
  };
  // The capacity grows in steps of four: five slots need 8 and nine need 12. Talkers are a sorted
  // set, so "E, C, A, D, B" get slots 0 to 4 in the order A to E. When C comes back its old slot 2
  // belongs to F and 0 to 8 are all held, so it gets 9.
  const std::vector<Step> steps = {
      {"five talkers take 0 to 4", {"E", "C", "A", "D", "B"}, {}, true, 8,
       {{0, "A"}, {1, "B"}, {2, "C"}, {3, "D"}, {4, "E"}}},
      {"nine talkers", {"A", "B", "C", "D", "E", "G", "H", "I", "J"}, {}, true, 12,
       {{0, "A"}, {1, "B"}, {2, "C"}, {3, "D"}, {4, "E"}, {5, "G"}, {6, "H"}, {7, "I"}, {8, "J"}}},
      {"C leaves, a listener keeps its slot", {"A", "B", "D", "E", "G", "H", "I"}, {"J"}, false, 12,
       {{0, "A"}, {1, "B"}, {3, "D"}, {4, "E"}, {5, "G"}, {6, "H"}, {7, "I"}, {8, "J"}}},
      {"F takes the freed slot 2", {"A", "B", "D", "E", "F", "G", "H", "I"}, {"J"}, false, 12,
       {{0, "A"}, {1, "B"}, {2, "F"}, {3, "D"}, {4, "E"}, {5, "G"}, {6, "H"}, {7, "I"}, {8, "J"}}},
      {"C returns to the lowest free slot", {"A", "B", "C", "D", "E", "F", "G", "H", "I"}, {"J"}, false, 12,
       {{0, "A"}, {1, "B"}, {2, "F"}, {3, "D"}, {4, "E"}, {5, "G"}, {6, "H"}, {7, "I"}, {8, "J"}, {9, "C"}}},
      {"an empty key gets nothing; no shrinking while a slot is held", {"", "A"}, {}, false, 12, {{0, "A"}}},
      {"everyone leaves: back to 4", {}, {}, true, 4, {}},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(slots.Update(1, step.talkers, step.keep), step.changed) << step.name;
    EXPECT_EQ(slots.Capacity(1), step.capacity) << step.name;
    EXPECT_EQ(slots.Slots(1), step.slots) << step.name;
  }
  // A part carries up to 8 channels. 12 channels make part 0 with 8 and part 1 with 4, and a part
  // past the end has 0. Even a capacity of 0 counts as one part.
  EXPECT_EQ(MeshLineSlots::Parts(12), 2u);
  EXPECT_EQ(MeshLineSlots::PartChannels(12, 0), 8u);
  EXPECT_EQ(MeshLineSlots::PartChannels(12, 1), 4u);
  EXPECT_EQ(MeshLineSlots::PartChannels(12, 2), 0u);
  EXPECT_EQ(MeshLineSlots::Parts(0), 1u);
  EXPECT_EQ(MeshLineSlots::Parts(8), 1u);
  EXPECT_EQ(MeshLineSlots::Parts(9), 2u);
}

TEST(MeshLineSlotsTest, ReturnsGrowthAndLookups) {
  MeshLineSlots& slots = MeshLineSlots::Instance();
  slots.Reset();
  // Fresh members take the slots in key order: a gets 0, b gets 1 and c gets 2. The steps below
  // rest on these numbers.
  slots.Update(2, {"a", "b", "c"}, {});
  slots.Update(2, {"a", "c"}, {});  // b leaves, slot 1 remembered
  EXPECT_EQ(slots.SlotOf(2, "b"), std::nullopt);
  slots.Update(2, {"a", "b", "c"}, {});
  EXPECT_EQ(slots.SlotOf(2, "b"), 1u) << "a returning member gets its remembered slot";
  slots.Update(2, {"a", "c"}, {});
  slots.Update(2, {"a", "c", "x"}, {});  // x takes slot 1
  // The slots are now a 0, x 1 and c 2. The slot remembered for b is held by x, so b gets 3, and
  // the line has reached its capacity of 4 without going over it.
  slots.Update(2, {"a", "b", "c", "x"}, {});
  EXPECT_EQ(slots.SlotOf(2, "b"), 3u) << "taken meanwhile: the lowest free slot";
  EXPECT_TRUE(slots.Update(2, {"a", "b", "c", "x", "y"}, {})) << "slot 4 raises the capacity to 8";
  EXPECT_EQ(slots.Capacity(2), 8u);
  EXPECT_FALSE(slots.Update(2, {"a"}, {}));
  EXPECT_EQ(slots.Capacity(2), 8u) << "no shrinking while a slot is held";
  EXPECT_EQ(slots.OwnerOf(2, 0), "a");
  // Slot 6 lies within the capacity of 8 but nobody holds it. It gives the same empty owner as a
  // line that was never updated.
  EXPECT_EQ(slots.OwnerOf(2, 6), "");
  EXPECT_EQ(slots.OwnerOf(77, 0), "");
  // Forget drops the line altogether: its slots go at once, and its capacity returns to 4 although
  // a still held a slot.
  slots.Forget(2);
  EXPECT_TRUE(slots.Slots(2).empty());
  EXPECT_EQ(slots.Capacity(2), 4u);
}

// ------------------------------------------------------------------ channels

audio_worker::AudioChannel Channel(std::int32_t core, std::int32_t type, std::uint32_t session, std::int32_t index) {
  audio_worker::AudioChannel channel;
  channel.set_core_id(core);
  channel.set_entity_type(static_cast<audio_worker::EntityType>(type));
  channel.set_session_id(session);
  channel.set_channel_index(index);
  return channel;
}

// A route from a tone channel of the given core into a channel of an outbound stream on this core.
// A core id of 0 in the destination stands for this core.
audio_worker::AudioStreamChannelAssociation Route(std::int32_t core, std::uint32_t session, std::int32_t index,
                                                  std::uint32_t outbound, std::int32_t out_index, float gain) {
  audio_worker::AudioStreamChannelAssociation route;
  *route.mutable_source_channel() = Channel(core, kTone, session, index);
  *route.mutable_destination_channel() = Channel(0, kEntityTypeOutboundChannel, outbound, out_index);
  route.set_gain(gain);
  return route;
}

// Every mesh state applied sets this core's id again; only a new id is a
// configuration change (a moved generation makes the publisher rebuild the
// whole configuration at its next wake).
TEST(MeshChannelsTest, OnlyANewCoreIdMovesTheConfigurationGeneration) {
  MeshChannels& channels = MeshChannels::Instance();
  channels.Reset();
  struct Step {
    std::int32_t core_id;
    bool moves;
  };
  // After Reset the own id is 0, so the first step to 1 moves the generation, and so does going
  // back to 0. Setting the same id again does not.
  for (const Step step : {Step{1, true}, Step{1, false}, Step{1, false}, Step{2, true}, Step{2, false}, Step{0, true},
                          Step{0, false}}) {
    const std::uint64_t before = orvex::ConfigurationGeneration::Current();
    channels.SetSelf(step.core_id);
    // Compares for any difference, not for a step of one, as the generation is shared by the
    // process and its size says nothing.
    EXPECT_EQ(orvex::ConfigurationGeneration::Current() != before, step.moves) << "core " << step.core_id;
    EXPECT_EQ(channels.Self(), step.core_id);
  }
  channels.Reset();
}

TEST(MeshChannelsTest, NamesMappingAndPendingRoutes) {
  MeshChannels& channels = MeshChannels::Instance();
  channels.Reset();
  AudioChannelKey key;
  std::string error;
  EXPECT_FALSE(channels.ToLocal(Channel(2, kTone, 3, 0), &key, &error));
  EXPECT_EQ(error, "the intramesh is not running on this core");
  EXPECT_TRUE(channels.IsRemote(Channel(1, kTone, 3, 0))) << "before SetSelf every core id is remote";
  channels.SetSelf(1);
  EXPECT_TRUE(channels.ToLocal(Channel(1, kTone, 3, 2), &key, &error));
  EXPECT_EQ(key, (AudioChannelKey{MakeEntityKey(3, kTone), 2})) << "this core's id is local";
  int opened = 0;
  // ToLocal calls the opener for a remote entity that has no local session yet. This fake does
  // what is needed for the later lookups: it binds the entity to a session and returns that
  // session. The tests of the router put MeshRouter::Open in this place.
  channels.SetOpener([&](const MeshEntity& entity, std::string*) -> std::optional<std::uint32_t> {
    ++opened;
    // The opener is asked for the whole entity. Channel index 1 of the request is not part of it;
    // it comes back in the local key.
    EXPECT_EQ(entity, (MeshEntity{2, kTone, 3, 0}));
    channels.Bind(entity, 0x71000000);
    return 0x71000000;
  });
  EXPECT_FALSE(channels.FindLocal(Channel(2, kTone, 3, 1), &key)) << "FindLocal opens nothing";
  EXPECT_EQ(opened, 0);
  EXPECT_TRUE(channels.ToLocal(Channel(2, kTone, 3, 1), &key, &error));
  // A channel of another core turns into a channel of a local inbound stream: the type is inbound
  // whatever it was on its own core, the session is the one from the opener, and the index stays
  // 1.
  EXPECT_EQ(key, (AudioChannelKey{MakeEntityKey(0x71000000, kInbound), 1}));
  EXPECT_TRUE(channels.FindLocal(Channel(2, kTone, 3, 1), &key));
  EXPECT_EQ(channels.LocalSessionFor({2, kTone, 3, 0}), 0x71000000u);
  EXPECT_EQ(channels.EntityFor(0x71000000), (MeshEntity{2, kTone, 3, 0}));
  // The way back: ToMesh replaces the local inbound session in place by the core, type and session
  // it was bound from, so what is shown to others names the tone of core 2.
  audio_worker::AudioChannel shown = Channel(0, kInbound, 0x71000000, 1);
  channels.ToMesh(&shown);
  EXPECT_EQ(shown.core_id(), 2);
  EXPECT_EQ(shown.entity_type(), audio_worker::ENTITYTYPE_TONE_CHANNEL);
  EXPECT_EQ(shown.session_id(), 3u);
  audio_worker::AudioChannel client = Channel(0, kInbound, 5, 0);
  channels.ToMesh(&client);
  EXPECT_EQ(client.core_id(), 0) << "a client's inbound stream stays as it is";
  channels.Unbind({2, kTone, 3, 0});
  EXPECT_FALSE(channels.EntityFor(0x71000000));

  // A pending route is known by its two ends. The second call has the same ends and replaces the
  // gain of -6 with -3; the third goes into another outbound channel and is a route of its own,
  // which makes two.
  channels.AddPending(Route(2, 3, 0, 9, 0, -6));
  channels.AddPending(Route(2, 3, 0, 9, 0, -3));
  channels.AddPending(Route(2, 3, 0, 9, 1, 0));
  ASSERT_EQ(channels.Pending().size(), 2u);
  EXPECT_EQ(channels.Pending()[0].gain(), -3);
  // Found by its ends although the gain of 99 matches nothing. The second removal returns false
  // because the route is already gone.
  EXPECT_TRUE(channels.RemovePending(Route(2, 3, 0, 9, 0, 99)));
  EXPECT_FALSE(channels.RemovePending(Route(2, 3, 0, 9, 0, 0)));
  EXPECT_EQ(channels.Pending().size(), 1u);
  // A destination named by this core's id (1) is the one named by 0.
  auto named_by_id = Route(2, 3, 0, 9, 1, -9);
  named_by_id.mutable_destination_channel()->set_core_id(1);
  channels.AddPending(named_by_id);
  ASSERT_EQ(channels.Pending().size(), 1u) << "one route under two names of its destination";
  EXPECT_EQ(channels.Pending()[0].gain(), -9);
  EXPECT_TRUE(channels.SetPendingGain(Route(2, 3, 0, 9, 1, -12)));
  EXPECT_EQ(channels.Pending()[0].gain(), -12);
  // KeepPendingOf drops the pending routes that the given list does not name. The list has to be
  // compared in the same form as AddPending uses, or a destination written with core id 1 would
  // lose its route here.
  channels.KeepPendingOf({named_by_id});
  EXPECT_EQ(channels.Pending().size(), 1u) << "a configuration naming it by this core's id keeps it";
  EXPECT_TRUE(channels.RemovePending(named_by_id));
  EXPECT_TRUE(channels.Pending().empty());

  audio_worker::PanelConfiguration panel;
  auto& key_configuration = *panel.add_key_configurations();
  *key_configuration.add_talk_channels() = Channel(1, kTone, 3, 0);
  EXPECT_FALSE(channels.ContainsRemote(panel));
  *key_configuration.add_listen_channels() = Channel(2, kEntityTypePartyLine, 3, 0);
  EXPECT_TRUE(channels.ContainsRemote(panel)) << "two levels deep";
  // The type passed is left out of the search. The one remote channel is a party line, so leaving
  // party lines out finds nothing, while leaving tones out still finds it.
  EXPECT_FALSE(channels.ContainsRemoteExcept(panel, kEntityTypePartyLine));
  EXPECT_TRUE(channels.ContainsRemoteExcept(panel, kTone));
  EXPECT_EQ(channels.RemoteCoreIn(panel), 2) << "the core a refusal names";
  EXPECT_EQ(channels.RemoteCoreIn(panel, kEntityTypePartyLine), std::nullopt);
  *key_configuration.add_listen_channels() = Channel(-7, kTone, 3, 0);
  EXPECT_EQ(channels.RemoteCoreIn(panel, kEntityTypePartyLine), -7) << "a negative core_id is no core's";
  channels.Reset();
}

// ------------------------------------------------------------------ router

// A mesh of cores 1 (this one), 2 and 3 with a fake audio engine.
class RouterFixture : public ::testing::Test {
 protected:
  // Sets up what the router reads in the order it depends on: the channel map with this core's id,
  // the members and exports, the identity, then the fakes and the router itself. The fakes keep a
  // record of each start and stop, which the tests compare.
  void SetUp() override {
    MeshChannels::Instance().Reset();
    MeshChannels::Instance().SetSelf(1);
    // Core 1 has just three receive ports, 7800 to 7802, so a test can use them up with three
    // opens. Core 3 is the one that sends by multicast.
    members_ = {Member(1, "10.0.0.1:1", Audio(2, 7800, 7802, false)), Member(2, "10.0.0.2:1", Audio(2, 7900, 7910, false)),
                Member(3, "10.0.0.3:1", Audio(1, 8000, 8010, true, "239.3.3.3"))};
    auto& two = (*state_.mutable_cores())[2];
    *two.add_exports() = Export(kTone, 3, 1);
    *two.add_exports() = Export(kInbound, 5, 2);
    *two.add_exports() = Export(kTone, 6, 1);
    *two.add_exports() = Export(kTone, 7, 1);
    auto& three = (*state_.mutable_cores())[3];
    *three.add_exports() = Export(kTone, 4, 1, 8000);
    *three.add_exports() = Export(kTone, 8, 1, 0);
    // Instance 1 is in no group, which makes it alone and serving core 1. As a standby it would be
    // refused every open.
    MeshIdentity::Instance().Update(state_, 1);
    MeshRouter::MeshSource source;
    // The three callbacks read the fixture's fields when they are called, so a test changes
    // running_, state_ or members_ and the router sees it at its next call.
    source.running = [this] { return running_; };
    source.state = [this] { return state_; };
    source.members = [this] { return members_; };
    MeshRouter::Audio audio;
    audio.start_inbound = [this](const InboundAudioStreamConfig& config) {
      // A held port fails just like a stream that does not start. The router learns that a port is
      // taken only from this false.
      if (fail_inbound_ || held_ports_.contains(config.source_address.port)) return false;
      inbound_.push_back(config);
      receiving_[{config.source_address.ip_address, static_cast<std::uint32_t>(config.source_address.port)}] =
          config.session_id;
      return true;
    };
    audio.stop_inbound = [this](const std::string& address, std::uint32_t port) {
      stopped_inbound_.emplace_back(address, port);
      receiving_.erase({address, port});
      return true;
    };
    audio.start_outbound = [this](const OutboundAudioStreamConfig& config) {
      if (fail_outbound_) return false;
      outbound_.push_back(config);
      // Holds the router's own sends next to the client streams that tests insert by hand, so
      // outbound_sessions answers for both, as the router needs when it picks a free number or
      // looks for the target of a pending route.
      sessions_.insert(config.session_id);
      return true;
    };
    audio.stop_outbound = [this](std::uint32_t session) {
      sessions_.erase(session);
      stopped_outbound_.push_back(session);
      return true;
    };
    audio.mark_inbound = [](std::uint32_t) {};
    audio.mark_outbound = [](std::uint32_t) {};
    // As the audio engine, a route from a mesh receive whose stream does not run is refused.
    audio.add_route = [this](AudioChannelKey source, AudioChannelKey destination, float gain) {
      // Sessions from kFirstReceiveSession on are mesh receives and must be among the running
      // ones. Lower sessions, such as tone 10, pass without this check.
      if (EntityKeySession(source.key) >= MeshRouter::kFirstReceiveSession &&
          std::none_of(receiving_.begin(), receiving_.end(),
                       [&](const auto& entry) { return entry.second == EntityKeySession(source.key); }))
        return false;
      routes_.emplace_back(source, destination, gain);
      return true;
    };
    audio.outbound_sessions = [this] { return sessions_; };
    audio.inbound_sessions = [this] { return inbound_sessions_; };
    audio.routed_inbound_sessions = [this] { return routed_sessions_; };
    audio.configured_routes = [this] { return configured_; };
    router_ = std::make_unique<MeshRouter>(source, audio);
    // The router reads this time in place of the real clock, so holds and retries are tested by
    // adding to now_ and nothing has to wait.
    router_->SetClock([this] { return now_; });
    // The handler gets the complete list of imports each time, so the last call alone tells what
    // this core asks of the others.
    router_->SetImportsHandler([this](std::vector<audio_worker::MeshImport> imports) { imports_ = std::move(imports); });
  }
  void TearDown() override {
    // The router goes before the channel map and the identity are cleared, so it does not work on
    // against emptied ones.
    router_.reset();
    MeshChannels::Instance().Reset();
    MeshIdentity::Instance().Update({}, 0);
  }
  // Opens an entity that must be refused and returns the reason. If the open succeeds after all,
  // the failure is recorded and the text that comes back is empty.
  std::string Refusal(const MeshEntity& entity) {
    std::string error;
    EXPECT_FALSE(router_->Open(entity, &error));
    return error;
  }

  bool running_ = true;
  bool fail_inbound_ = false;
  bool fail_outbound_ = false;
  std::set<std::int32_t> held_ports_;  // receive ports another program holds
  MeshState state_;
  std::vector<RaftMember> members_;
  std::vector<InboundAudioStreamConfig> inbound_;
  std::vector<std::pair<std::string, std::uint32_t>> stopped_inbound_;
  std::map<std::pair<std::string, std::uint32_t>, std::uint32_t> receiving_;  // running receives' sessions by address
  std::vector<OutboundAudioStreamConfig> outbound_;
  std::vector<std::uint32_t> stopped_outbound_;
  std::set<std::uint32_t> sessions_;
  std::set<std::uint32_t> inbound_sessions_;  // of clients' inbound streams
  std::set<std::uint32_t> routed_sessions_;   // of inbound streams some outbound stream mixes
  std::vector<std::tuple<AudioChannelKey, AudioChannelKey, float>> routes_;
  std::vector<MeshRouter::Route> configured_;
  std::vector<audio_worker::MeshImport> imports_;
  // Lies one hour above the epoch of the clock and moves only when a test adds to it.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  // Declared last and therefore destroyed first: its callbacks reach into the fields above, which
  // have to outlive it.
  std::unique_ptr<MeshRouter> router_;
};

TEST_F(RouterFixture, OpenRefusesInOrder) {
  // Each row changes one more thing so that the next check is reached.
  struct Case {
    const char* name;
    // What a row changes stays in place for the rows after it unless one of them undoes it, as the
    // second row sets running_ again. The rows work in this order only.
    std::function<void()> arrange;
    MeshEntity entity;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the Raft node does not run", [&] { running_ = false; }, {2, kTone, 3, 0}, "the intramesh is not running on this core"},
      {"this engine is a standby",
       [&] {
         // The router takes its role from MeshIdentity and not from the state it is given, so the
         // identity is what makes this engine the standby of group 9. The next row puts it back.
         running_ = true;
         MeshState standby = state_;
         Group(standby, 9, 1);
         MeshIdentity::Instance().Update(standby, 1);
       },
       {2, kTone, 3, 0},
       "this core is a standby; it serves nothing until it takes over"},
      {"the entity is not shared", [&] { MeshIdentity::Instance().Update(state_, 1); }, {2, kTone, 99, 0},
       "core 2 ENTITYTYPE_TONE_CHANNEL 99 is not shared with the mesh"},
      {"the owner is not a member",
       [&] { *(*state_.mutable_cores())[99].add_exports() = Export(kTone, 1, 1); },
       {99, kTone, 1, 0},
       "core 99 is not a member of the mesh"},
      {"no receive range here", [&] { members_[0].audio_configurations[0].port_range_start = 0; }, {2, kTone, 3, 0},
       "this core has no intermesh receive port range"},
      {"no multicast port", [&] { members_[0].audio_configurations[0].port_range_start = 7800; }, {3, kTone, 8, 0},
       "core 3 has no multicast port for core 3 ENTITYTYPE_TONE_CHANNEL 8"},
      {"the stream does not start", [&] { fail_inbound_ = true; }, {2, kTone, 3, 0},
       "could not open a receive stream for core 2 ENTITYTYPE_TONE_CHANNEL 3"},
  };
  for (const Case& c : cases) {
    c.arrange();
    EXPECT_EQ(Refusal(c.entity), c.error) << c.name;
  }
  fail_inbound_ = false;
  ASSERT_TRUE(router_->Open({2, kTone, 3, 0}, nullptr));
  ASSERT_TRUE(router_->Open({2, kTone, 6, 0}, nullptr));
  // The third open takes 7802, the last port of the range. The next one is refused because the
  // ports are used by this router's own receives, which is a different error from a stream that
  // fails to start.
  ASSERT_TRUE(router_->Open({2, kTone, 7, 0}, nullptr));
  EXPECT_EQ(Refusal({2, kInbound, 5, 0}), "no free port in this core's intermesh receive range 7800-7802");
  EXPECT_TRUE(router_->Receives().size() == 3u) << "a refusal records nothing";
  // Members that no longer name this core (removed from the cluster, not yet
  // alone again): a multicast entity needs no port of this core's.
  members_.erase(members_.begin());
  EXPECT_TRUE(router_->Open({3, kTone, 4, 0}, nullptr));
  EXPECT_EQ(Refusal({2, kInbound, 5, 0}), "this core has no intermesh receive port range");
}

TEST_F(RouterFixture, AReceivePortAnotherProgramHoldsGivesWayToTheNextOfTheRange) {
  held_ports_ = {7800};
  ASSERT_TRUE(router_->Open({2, kTone, 3, 0}, nullptr));
  ASSERT_EQ(inbound_.size(), 1u);
  EXPECT_EQ(inbound_[0].source_address.port, 7801);
  ASSERT_EQ(imports_.size(), 1u);
  EXPECT_EQ(imports_[0].receive_port(), 7801u) << "the sender is told the port the receive got";
  EXPECT_EQ(router_->Receives().at({2, kTone, 3, 0}).port, 7801u);
  // With the rest of the range held too, the open is refused and records nothing.
  held_ports_ = {7800, 7802};
  // 7801 belongs to the first receive, and 7800 and 7802 are refused by the fake. Since ports were
  // tried and none started, the error is the one for a stream that did not open, not the one for a
  // full range.
  EXPECT_EQ(Refusal({2, kTone, 6, 0}), "could not open a receive stream for core 2 ENTITYTYPE_TONE_CHANNEL 6");
  EXPECT_EQ(router_->Receives().size(), 1u);
}

TEST_F(RouterFixture, SessionsAreCountedFromTheirBasesAndReused) {
  const auto first = router_->Open({2, kTone, 3, 0}, nullptr);
  const auto again = router_->Open({2, kTone, 3, 0}, nullptr);
  // Set between the two opens, so the first receive still follows the common time and the second
  // one is opened for a free-running clock. The clock references below show the difference.
  router_->SetFreeRunningTest([] { return true; });  // from now on this core's clock is its own
  const auto second = router_->Open({3, kTone, 4, 0}, nullptr);
  EXPECT_EQ(first, 0x71000000u);
  EXPECT_EQ(again, 0x71000000u) << "the same entity shares its receive";
  EXPECT_EQ(second, 0x71000001u);
  ASSERT_EQ(inbound_.size(), 2u);
  EXPECT_EQ(inbound_[0].source_address.ip_address, "10.0.0.2");
  EXPECT_EQ(inbound_[0].source_address.port, 7800);
  EXPECT_EQ(inbound_[0].stream_name, "mesh: core 2 ENTITYTYPE_TONE_CHANNEL 3");
  EXPECT_EQ(inbound_[0].audio_format, 4u);
  EXPECT_EQ(inbound_[1].source_address.ip_address, "239.3.3.3");
  EXPECT_EQ(inbound_[1].source_address.multicast_sender_ip, "10.0.0.3");
  EXPECT_EQ(inbound_[1].audio_format, 2u) << "core 3 sends L16";
  EXPECT_EQ(inbound_[0].source_address.clock_reference, 0) << "on a common PTP time";
  EXPECT_EQ(inbound_[1].source_address.clock_reference, 2) << "a free-running core measures the sender's clock";
  ASSERT_EQ(imports_.size(), 2u);
  EXPECT_EQ(imports_[0].receive_port(), 7800u);
  EXPECT_EQ(imports_[1].receive_port(), 0u) << "a multicast receive has no port";

  // The first receive closes after its hold; the next one takes its session.
  router_->SetWanted("routes", {{3, kTone, 4, 0}});
  now_ += std::chrono::seconds(11);
  // Tone 3 of core 2 is named by no consumer and was last used 11 s ago, more than its hold of 10
  // s, so it closes. Tone 4 of core 3 is equally old but wanted, and stays.
  router_->Tick();
  EXPECT_EQ(router_->Receives().size(), 1u);
  // Numbers are given out from the lowest free one: 0x71000000 is free again and comes before
  // 0x71000002.
  EXPECT_EQ(router_->Open({2, kTone, 6, 0}, nullptr), 0x71000000u);
  // A client's inbound stream holding the band's next free number: the next receive counts past it.
  inbound_sessions_.insert(0x71000002u);
  EXPECT_EQ(router_->Open({2, kTone, 7, 0}, nullptr), 0x71000003u);

  // Sends: cores 2 and 3 import this core's tones. A client's outbound
  // stream holds the band's first number: the sends count on past it.
  sessions_.insert(0x70000000u);
  auto& own = (*state_.mutable_cores())[1];
  *own.add_exports() = Export(kTone, 10, 1);
  *own.add_exports() = Export(kTone, 11, 1);
  Import(state_, 2, 1, kTone, 10, 7900);
  Import(state_, 2, 1, kTone, 11, 7901);
  Import(state_, 3, 1, kTone, 10, 8001);
  // Numbers the sends in plan order, core 2 tone 10, core 2 tone 11, then core 3 tone 10.
  // 0x70000000 is a client's, so they get 0x70000001 to 0x70000003.
  router_->Apply(state_);
  auto sends = router_->Sends();
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends.at({2, {1, kTone, 10, 0}}).session, 0x70000001u);
  EXPECT_EQ(sends.at({2, {1, kTone, 11, 0}}).session, 0x70000002u);
  EXPECT_EQ(sends.at({3, {1, kTone, 10, 0}}).session, 0x70000003u);
  EXPECT_EQ(outbound_[0].stream_name, "mesh: core 1 ENTITYTYPE_TONE_CHANNEL 10 to core 2");
  EXPECT_EQ(outbound_[0].remote_addresses.at(0).ip_address, "10.0.0.2");
  EXPECT_EQ(std::get<0>(routes_.at(0)), (AudioChannelKey{MakeEntityKey(10, kTone), 0}));
  // Core 2 stops importing tone 11: its send stops and the next send reuses the number.
  auto& two = (*state_.mutable_cores())[2];
  // Takes out the second import of core 2, tone 11, and leaves tone 10 in place. The other two
  // sends must run on untouched, so a single stop is expected.
  two.mutable_imports()->DeleteSubrange(1, 1);
  router_->Apply(state_);
  EXPECT_EQ(stopped_outbound_, std::vector<std::uint32_t>{0x70000002u});
  Import(state_, 2, 1, kTone, 11, 7905);
  router_->Apply(state_);
  EXPECT_EQ(router_->Sends().at({2, {1, kTone, 11, 0}}).session, 0x70000002u);
}

TEST_F(RouterFixture, UnwantedReceivesCloseAfterTenSeconds) {
  orvex::testing::CapturingLogSink log;
  ASSERT_TRUE(router_->Open({2, kTone, 3, 0}, nullptr));
  router_->SetWanted("routes", {{2, kTone, 3, 0}});
  now_ += std::chrono::seconds(60);
  router_->Tick();
  EXPECT_EQ(router_->Receives().size(), 1u) << "wanted: kept however old";
  // Opening an entity that is already open starts no new stream but sets its last use to now. The
  // 10 s below count from here.
  router_->Open({2, kTone, 3, 0}, nullptr);  // used again now
  now_ += std::chrono::seconds(10);
  router_->SetWanted("routes", {});
  EXPECT_EQ(router_->Receives().size(), 1u) << "10 s unused is not yet more than 10 s";
  // The hold is compared with "more than", so at exactly 10 s the receive stays and one
  // millisecond later it goes. Closing it also takes away its import and its binding, so no core
  // goes on sending to port 7800.
  now_ += std::chrono::milliseconds(1);
  router_->Tick();
  EXPECT_TRUE(router_->Receives().empty());
  EXPECT_TRUE(log.any("MeshRouter: nothing routes core 2 ENTITYTYPE_TONE_CHANNEL 3 any more; closing its receive stream"));
  EXPECT_EQ(stopped_inbound_, (std::vector<std::pair<std::string, std::uint32_t>>{{"10.0.0.2", 7800}}));
  EXPECT_TRUE(imports_.empty());
  EXPECT_FALSE(MeshChannels::Instance().LocalSessionFor({2, kTone, 3, 0}));

  // A browser panel key listening to the channel is no consumer of its own:
  // the receive stays while its listen stream mixes it, and closes 10 s after.
  const auto session = router_->Open({2, kTone, 3, 0}, nullptr);
  ASSERT_TRUE(session);
  // A receive that an outbound stream mixes counts as in use at every tick, without a consumer
  // naming it in SetWanted. The tick after 60 s thus renews its last use.
  routed_sessions_ = {*session};
  now_ += std::chrono::seconds(60);
  router_->Tick();
  EXPECT_EQ(router_->Receives().size(), 1u) << "a listen stream still hears it";
  routed_sessions_.clear();
  now_ += std::chrono::seconds(10);
  router_->Tick();
  EXPECT_EQ(router_->Receives().size(), 1u) << "its hold counts from its last use";
  now_ += std::chrono::milliseconds(1);
  router_->Tick();
  EXPECT_TRUE(router_->Receives().empty());
}

TEST_F(RouterFixture, AReopenKeepsItsSessionAndDropsRoutesPastTheChannels) {
  orvex::testing::CapturingLogSink log;
  const auto session = router_->Open({2, kInbound, 5, 0}, nullptr);
  ASSERT_EQ(session, 0x71000000u);
  // Named as wanted, so that what follows is about changed plans and not about a receive that ran
  // out of its hold.
  router_->SetWanted("routes", {{2, kInbound, 5, 0}});
  router_->Apply(state_);
  EXPECT_EQ(inbound_.size(), 1u) << "an unchanged plan is left running";
  const AudioChannelKey zero{MakeEntityKey(*session, kInbound), 0};
  const AudioChannelKey one{MakeEntityKey(*session, kInbound), 1};
  // The routes as the audio engine would list them: outbound session, source channel, outbound
  // channel, gain. A reopen stops the old stream, and the router has to make these again
  // afterwards.
  configured_ = {{40, zero, 0, -6.0f}, {40, one, 1, -3.0f}};
  (*state_.mutable_cores())[2].mutable_exports(1)->set_channel_count(1);
  // Clears what was recorded so far, so the one route found below is from the reopen. Core 2 now
  // shares one channel of inbound 5 where it shared two.
  routes_.clear();
  router_->Apply(state_);
  ASSERT_EQ(inbound_.size(), 2u);
  // The session survives the reopen. Routes and the channel map name the receive by it, so a new
  // number would leave them pointing at nothing.
  EXPECT_EQ(inbound_[1].session_id, 0x71000000u);
  EXPECT_EQ(inbound_[1].number_of_channels, 1);
  EXPECT_TRUE(log.any("MeshRouter: core 2 ENTITYTYPE_INBOUND_CHANNEL 5 changed (address, codec or channels); reopening "
                      "its receive stream"));
  EXPECT_TRUE(log.any("MeshRouter: core 2 ENTITYTYPE_INBOUND_CHANNEL 5 has no channel 1 any more; its route into "
                      "outbound 40 is gone"));
  ASSERT_EQ(routes_.size(), 1u);
  EXPECT_EQ(routes_[0], std::make_tuple(zero, AudioChannelKey{MakeEntityKey(40, kEntityTypeOutboundChannel), 0}, -6.0f));

  // The exporter turns to multicast: port 0 published, reopened on the group; back: a fresh port.
  members_[1].audio_configurations[0] = Audio(2, 7900, 7910, true, "239.2.2.2");
  (*state_.mutable_cores())[2].mutable_exports(1)->set_multicast_port(7905);
  // Core 2 now sends by multicast, so the receive gives up its own port and publishes 0. Turning
  // back to unicast needs a port again, and the lowest free one is 7800.
  router_->Apply(state_);
  ASSERT_EQ(imports_.size(), 1u);
  EXPECT_EQ(imports_[0].receive_port(), 0u);
  EXPECT_EQ(inbound_.back().source_address.ip_address, "239.2.2.2");
  EXPECT_EQ(inbound_.back().session_id, 0x71000000u);
  members_[1].audio_configurations[0] = Audio(2, 7900, 7910, false);
  router_->Apply(state_);
  EXPECT_EQ(imports_[0].receive_port(), 7800u);
  EXPECT_EQ(inbound_.back().source_address.ip_address, "10.0.0.2");

  // This core's receive range moves off the receive's port, to which no
  // exporter sends any more: the receive takes a port of the new range,
  // publishes it and is reopened there under its session.
  members_[0].audio_configurations[0] = Audio(2, 7850, 7852, false);
  router_->Apply(state_);
  ASSERT_EQ(imports_.size(), 1u);
  EXPECT_EQ(imports_[0].receive_port(), 7850u);
  EXPECT_EQ(inbound_.back().source_address.port, 7850);
  EXPECT_EQ(inbound_.back().session_id, 0x71000000u);
  EXPECT_EQ(router_->Receives().at({2, kInbound, 5, 0}).port, 7850u);

  // Moved again onto a range whose first port another program holds: the
  // receive gives way to the next port, as an open does.
  held_ports_ = {7860};
  members_[0].audio_configurations[0] = Audio(2, 7860, 7862, false);
  router_->Apply(state_);
  EXPECT_EQ(imports_[0].receive_port(), 7861u);
  EXPECT_EQ(inbound_.back().source_address.port, 7861);
  EXPECT_TRUE(router_->Receives().at({2, kInbound, 5, 0}).stream.has_value());
}

// Stopping a receive for its reopen takes its routes out of the outbound
// streams: when the new stream does not start, they wait among the pending
// routes (which the configuration lists and saves) for the start a later
// Apply makes, and for the mesh's return when it stops meanwhile. A quiet
// mesh brings no new state: a Tick 5 s on applies the state again.
TEST_F(RouterFixture, AReopenThatDoesNotStartKeepsItsRoutesForTheNextStart) {
  // Pending routes name a channel of another core. Making one goes through the channel map, which
  // opens the receive by this opener, so without it they would stay pending.
  MeshChannels::Instance().SetOpener(
      [this](const MeshEntity& entity, std::string* error) { return router_->Open(entity, error); });
  const auto session = router_->Open({2, kInbound, 5, 0}, nullptr);
  ASSERT_TRUE(session);
  router_->SetWanted("routes", {{2, kInbound, 5, 0}});
  const AudioChannelKey zero{MakeEntityKey(*session, kInbound), 0};
  const AudioChannelKey one{MakeEntityKey(*session, kInbound), 1};
  const AudioChannelKey into{MakeEntityKey(40, kEntityTypeOutboundChannel), 0};
  configured_ = {{40, zero, 0, -6.0f}, {40, one, 1, -3.0f}};
  // The outbound stream has to be running: a pending route into one that is gone is dropped and
  // not kept.
  sessions_.insert(40);
  (*state_.mutable_cores())[2].set_audio_encryption(audio_worker::MESH_AUDIO_ENCRYPTION_MLKEM);
  // Together with the encryption just switched on at core 2, which changes the plan: Apply stops
  // the running receive to reopen it, and the new start fails.
  fail_inbound_ = true;
  routes_.clear();
  orvex::testing::CapturingLogSink log;
  router_->Apply(state_);
  // The receive stays in the list with an empty stream. That entry keeps its session for the next
  // start.
  EXPECT_FALSE(router_->Receives().at({2, kInbound, 5, 0}).stream.has_value());
  EXPECT_TRUE(routes_.empty());
  EXPECT_TRUE(log.any("MeshRouter: core 2 ENTITYTYPE_INBOUND_CHANNEL 5 did not open again; its 2 route(s) into "
                      "outbound streams are made again once it does"));
  // The audio engine's routes went with the stream it stopped; they wait
  // under the other core's name, as the configuration lists them.
  {
    const auto waiting = MeshChannels::Instance().Pending();
    ASSERT_EQ(waiting.size(), 2u) << "the routes of a receive that did not open again were in no configuration";
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(waiting[i].source_channel().core_id(), 2);
      EXPECT_EQ(waiting[i].source_channel().entity_type(), kInbound);
      EXPECT_EQ(waiting[i].source_channel().session_id(), 5u);
      EXPECT_EQ(waiting[i].source_channel().channel_index(), i);
      EXPECT_EQ(waiting[i].destination_channel().session_id(), 40u);
      EXPECT_EQ(waiting[i].destination_channel().channel_index(), i);
      EXPECT_FLOAT_EQ(waiting[i].gain(), i == 0 ? -6.0f : -3.0f);
    }
  }
  // The real engine loses these routes with the stopped stream, but the fake's list is filled by
  // hand, so it is emptied here to match.
  configured_.clear();
  router_->Tick();
  EXPECT_TRUE(routes_.empty());
  fail_inbound_ = false;
  // The failed start was at the unchanged time of now_. 4 s later is too early and the next second
  // completes the 5 s, whereas the tick above ran with no time passed.
  now_ += std::chrono::seconds(4);
  router_->Tick();
  EXPECT_FALSE(router_->Receives().at({2, kInbound, 5, 0}).stream.has_value()) << "tried again before 5 s";
  now_ += std::chrono::seconds(1);
  router_->Tick();
  ASSERT_TRUE(router_->Receives().at({2, kInbound, 5, 0}).stream.has_value()) << "not tried again without a new state";
  EXPECT_EQ(inbound_.back().session_id, *session);
  // Both routes are made again with their gains and under the old session, and they leave the
  // pending list, so they are not made twice.
  ASSERT_EQ(routes_.size(), 2u) << "the routes from the receive were lost with its failed reopen";
  EXPECT_EQ(routes_[0], std::make_tuple(zero, into, -6.0f));
  EXPECT_EQ(routes_[1], std::make_tuple(one, AudioChannelKey{MakeEntityKey(40, kEntityTypeOutboundChannel), 1}, -3.0f));
  EXPECT_TRUE(MeshChannels::Instance().Pending().empty());

  // Failed again, then the mesh stops: the routes wait among the pending ones.
  configured_ = {{40, zero, 0, -6.0f}};
  (*state_.mutable_cores())[2].set_audio_encryption(audio_worker::MESH_AUDIO_ENCRYPTION_NONE);
  fail_inbound_ = true;
  // Switching encryption off changes the plan once more, and the reopen fails as before, this time
  // with one route.
  router_->Apply(state_);
  configured_.clear();
  router_->StopAll();
  const auto pending = MeshChannels::Instance().Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].source_channel().core_id(), 2);
  // Kept under core 2's own number 5 and not under the local session 0x71000000, which means
  // nothing once the mesh has stopped.
  EXPECT_EQ(pending[0].source_channel().session_id(), 5u);
  EXPECT_EQ(pending[0].destination_channel().session_id(), 40u);
  EXPECT_FLOAT_EQ(pending[0].gain(), -6.0f);
}

// A send that did not start is planned again by a Tick 5 s on, whether or
// not the mesh state changes meanwhile.
TEST_F(RouterFixture, ASendThatDoesNotStartIsTriedAgainInAQuietMesh) {
  auto& own = (*state_.mutable_cores())[1];
  *own.add_exports() = Export(kTone, 9, 1);
  auto& importer = *(*state_.mutable_cores())[2].add_imports();
  importer.set_owner_core_id(1);
  importer.set_entity_type(static_cast<audio_worker::EntityType>(kTone));
  importer.set_session_id(9);
  importer.set_receive_port(7905);
  fail_outbound_ = true;
  router_->Apply(state_);
  EXPECT_TRUE(router_->Sends().empty());
  fail_outbound_ = false;
  // No time has passed since the failed start, so this tick must not try again.
  router_->Tick();
  EXPECT_TRUE(router_->Sends().empty()) << "tried again before 5 s";
  now_ += MeshRouter::kStartRetry;
  router_->Tick();
  ASSERT_EQ(router_->Sends().size(), 1u) << "not tried again without a new state";
  EXPECT_EQ(outbound_.back().remote_addresses[0].port, 7905);
  // Once everything runs, a Tick plans nothing again.
  now_ += MeshRouter::kStartRetry;
  router_->Tick();
  // The fake records a send only once it has started, so this is the one from the retry; a second
  // entry would mean that a running send was started again.
  EXPECT_EQ(outbound_.size(), 1u);
}

// A pending route whose receive could not be opened (every port of the
// range held by another program) is tried again by a Tick 5 s on, not only
// when the mesh state next changes.
TEST_F(RouterFixture, APendingRouteWhoseReceiveDidNotOpenIsTriedAgainInAQuietMesh) {
  MeshChannels::Instance().SetOpener(
      [this](const MeshEntity& entity, std::string* error) { return router_->Open(entity, error); });
  // Outbound 40 has to exist, as a pending route into a missing stream would be dropped and not
  // tried again.
  sessions_.insert(40);
  MeshChannels::Instance().AddPending(Route(2, 3, 0, 40, 0, -4));
  held_ports_ = {7800, 7801, 7802};
  router_->Apply(state_);
  EXPECT_EQ(MeshChannels::Instance().Pending().size(), 1u);
  // The failed open left no receive behind, so it is the waiting route alone that must bring on
  // the retry.
  EXPECT_TRUE(router_->Receives().empty());
  held_ports_.clear();
  now_ += std::chrono::seconds(4);
  router_->Tick();
  EXPECT_EQ(MeshChannels::Instance().Pending().size(), 1u) << "tried again before 5 s";
  now_ += std::chrono::seconds(1);
  orvex::testing::CapturingLogSink log;
  router_->Tick();
  EXPECT_TRUE(MeshChannels::Instance().Pending().empty()) << "not tried again without a new state";
  EXPECT_TRUE(log.any("MeshRouter: made the pending route from core 2 into outbound 40/0"));
  ASSERT_EQ(routes_.size(), 1u);
  EXPECT_EQ(std::get<2>(routes_[0]), -4.0f);
}

TEST_F(RouterFixture, StopAllKeepsConfiguredRoutesPendingUntilTheMeshIsBack) {
  const auto session = router_->Open({2, kTone, 3, 0}, nullptr);
  ASSERT_TRUE(session);
  sessions_.insert(40);
  configured_ = {{40, {MakeEntityKey(*session, kInbound), 0}, 1, -4.0f},
                 {40, {MakeEntityKey(12, kTone), 0}, 0, 0.0f}};  // a local route is not the mesh's
  // Stops the receives but first turns the configured routes that come from them into pending
  // ones. The route from local tone 12 does not need the mesh and is left alone, hence one pending
  // route and not two.
  router_->StopAll();
  EXPECT_TRUE(router_->Receives().empty());
  const auto pending = MeshChannels::Instance().Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].source_channel().core_id(), 2);
  EXPECT_EQ(pending[0].source_channel().session_id(), 3u);
  EXPECT_EQ(pending[0].destination_channel().session_id(), 40u);
  EXPECT_EQ(pending[0].destination_channel().channel_index(), 1);
  EXPECT_FLOAT_EQ(pending[0].gain(), -4.0f);

  // A pending route into a stream that is gone is dropped; the other is made once the receive opens.
  MeshChannels::Instance().AddPending(Route(2, 3, 0, 41, 0, 0));
  // Set only now, so that the Apply below can open the receive that the waiting route needs.
  MeshChannels::Instance().SetOpener(
      [this](const MeshEntity& entity, std::string* error) { return router_->Open(entity, error); });
  routes_.clear();
  orvex::testing::CapturingLogSink log;
  router_->Apply(state_);
  EXPECT_TRUE(MeshChannels::Instance().Pending().empty());
  EXPECT_TRUE(log.any("MeshRouter: dropping a pending route into outbound stream 41, which is gone"));
  EXPECT_TRUE(log.any("MeshRouter: made the pending route from core 2 into outbound 40/1"));
  ASSERT_EQ(routes_.size(), 1u);
  EXPECT_EQ(std::get<2>(routes_[0]), -4.0f);
}

// A party-line send carries one member's voice per channel: it listens to
// each slot's owner, follows the owners on every tick and leaves the line
// when it stops.
TEST_F(RouterFixture, APartyLineSendFollowsItsSlotOwners) {
  // A short local name for the party-line type, in the manner of kTone and kInbound.
  constexpr std::int32_t kLine = kEntityTypePartyLine;
  const orvex::EngineConfigs settings = *orvex::EngineConfigs::inMemory(
      orvex::SystemConfigData::defaults(), orvex::WebPanelConfigData::defaults(), orvex::IntrameshConfigData::defaults());
  const auto pool = std::make_shared<AudioChannelManager>(nullptr);
  const auto lines = std::make_shared<PartyLineManager>(nullptr, std::make_shared<OutboundStreamManager>(settings, nullptr, pool));
  ASSERT_TRUE(lines->AddPartyLine(PartyLineConfig(7, "L", "", {}), {}));
  MeshLineSlots& slots = MeshLineSlots::Instance();
  slots.Reset();
  // Key order gives u:alice slot 0 and u:bob slot 1. Channel n of the send carries the owner of
  // slot n.
  slots.Update(7, {"u:alice", "u:bob"}, {});
  // Which slot each channel of the send listens to, by channel.
  const auto listening = [&] {
    // Looks at the line's own listeners and picks those of session 0x70000000, the first number a
    // send gets. A channel whose slot has no owner listens to nothing and is missing from the map.
    std::map<int, std::string> heard;
    for (const auto& listener : lines->FindPartyLine(7)->get_membership().listeners)
      if (EntityKeySession(listener.key.key) == 0x70000000u) heard[listener.key.channel_index] = listener.slot;
    return heard;
  };

  *(*state_.mutable_cores())[1].add_exports() = Export(kLine, 7, 4);
  Import(state_, 2, 1, kLine, 7, 7900);
  // The send starts although no party-line manager is set; it is just not attached to the line. An
  // Apply after SetPartyLineManager attaches it without a new send.
  router_->Apply(state_);
  ASSERT_EQ(router_->Sends().size(), 1u);
  EXPECT_FALSE(router_->Sends().begin()->second.attached) << "no party-line manager yet";
  EXPECT_TRUE(listening().empty());
  router_->SetPartyLineManager(lines);
  router_->Apply(state_);
  EXPECT_TRUE(router_->Sends().begin()->second.attached);
  EXPECT_EQ(listening(), (std::map<int, std::string>{{0, "u:alice"}, {1, "u:bob"}}));

  // Alice leaves and Carol takes her slot: channel 0 follows on the next tick.
  slots.Update(7, {"u:bob", "u:carol"}, {});
  router_->Tick();
  EXPECT_EQ(listening(), (std::map<int, std::string>{{0, "u:carol"}, {1, "u:bob"}}));
  // One entry per channel of the send, four here, with an empty text for a slot nobody holds.
  EXPECT_EQ(router_->Sends().begin()->second.slot_owners, (std::vector<std::string>{"u:carol", "u:bob", "", ""}));
  slots.Update(7, {"u:carol"}, {});
  // Bob has left slot 1, so channel 1 must stop listening. An owner that goes away without a
  // successor is followed like one that is replaced.
  router_->Tick();
  EXPECT_EQ(listening(), (std::map<int, std::string>{{0, "u:carol"}}));

  // Nobody imports the line any more: the send leaves it.
  (*state_.mutable_cores())[2].clear_imports();
  router_->Apply(state_);
  EXPECT_TRUE(router_->Sends().empty());
  EXPECT_TRUE(listening().empty());
  slots.Reset();
}

TEST_F(RouterFixture, AStandbyStopsEverythingAndWantedRoutesNameRemoteChannels) {
  ASSERT_TRUE(router_->Open({2, kTone, 3, 0}, nullptr));
  MeshState standby = state_;
  Group(standby, 9, 1);
  // The identity is moved to standby before Apply, since Apply reads the role from there and then
  // closes what is running.
  MeshIdentity::Instance().Update(standby, 1);
  router_->Apply(standby);
  EXPECT_TRUE(router_->Receives().empty());
  // Back to serving core 1 for the rest of the test, which calls two static functions and needs no
  // receive.
  MeshIdentity::Instance().Update(state_, 1);

  audio_worker::GetFullConfigurationResponse configuration;
  *configuration.add_outbound_channel_associations() = Route(2, 3, 1, 9, 0, 0);
  *configuration.add_outbound_channel_associations() = Route(1, 4, 0, 9, 1, 0);  // this core's own
  auto& key = *configuration.add_panels()->add_key_configurations();
  *key.add_talk_channels() = Channel(3, kInbound, 8, 0);
  *key.add_listen_channels() = Channel(3, kEntityTypePartyLine, 2, 0);  // lines go their own way
  // Wanted are whole entities, so channel 1 of tone 3 gives the entity without its index. The
  // source on core 1 is left out because that is this core, and the party line is left out by its
  // type.
  EXPECT_EQ(MeshRouter::WantedRoutes(configuration),
            (std::set<MeshEntity>{{2, kTone, 3, 0}, {3, kInbound, 8, 0}}));
  // The part is named when it is not 0. A type number without a name, such as 55, leaves its place
  // empty, which gives the two spaces in the next line.
  EXPECT_EQ(MeshRouter::Describe({2, kEntityTypePartyLine, 7, 1}), "core 2 ENTITYTYPE_PARTYLINE 7 part 1");
  EXPECT_EQ(MeshRouter::Describe({2, 55, 7, 0}), "core 2  7");
}

}  // namespace
