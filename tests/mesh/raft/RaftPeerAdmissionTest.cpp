// The Raft port's admission on its own: the source address of gRPC's peer
// texts, and which claims of a member id the connection's proof carries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/raft/IntrameshStateMachine.h"
#include "mesh/raft/MeshStateStore.h"
#include "mesh/raft/RaftPeerAdmission.h"
#include "mesh/raft/RaftPeerTransport.h"
#include "mesh/raft/RaftStoreTypes.h"
#include "mesh_state.pb.h"

namespace {

// One request of a table: what it is, the id it claims, what its connection
// shows, and the verdict it must get.
struct Case {
  const char* what;
  std::uint64_t from;
  RaftPeerTransport::Caller caller;
  RaftPeerAdmission::Verdict verdict;
};

TEST(RaftPeerAdmission, TheSourceAddressOfAPeerText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ipv4:10.0.0.2:4000", "10.0.0.2"},
      {"ipv6:[::ffff:10.0.0.2]:4000", "10.0.0.2"},
      {"ipv6:%5B::ffff:10.0.0.2%5D:4000", "10.0.0.2"},
      {"ipv6:[fd00::2]:4000", "fd00::2"},
      {"ipv6:%5Bfe80::1%2525eth0%5D:4000", "fe80::1"},
      {"ipv6:%5Bfe80::1%253%5D:4000", "fe80::1"},
      {"ipv6:%5B::1%5D:4000", "::1"},
      {"unix:/tmp/socket", ""},
      {"", ""},
  };
  for (const auto& [peer, address] : cases) EXPECT_EQ(RaftPeerTransport::SourceAddress(peer), address) << peer;
  EXPECT_EQ(RaftPeerAdmission::CanonicalAddress("::FFFF:10.0.0.2"), "10.0.0.2");
  EXPECT_EQ(RaftPeerAdmission::CanonicalAddress("[fd00:0::2]"), "fd00::2");
  EXPECT_EQ(RaftPeerAdmission::CanonicalAddress("core-a"), "");
}

TEST(RaftPeerAdmission, AClaimCountsOnlyWithItsProof) {
  using Verdict = RaftPeerAdmission::Verdict;
  const std::vector<RaftAdapter::Member> members = {
      {1, "10.0.0.1:7100", true, ""}, {2, "10.0.0.2:7100", true, ""}, {3, "localhost:7100", true, ""}};
  const auto uri_of = [](std::uint64_t id) { return id == 2 ? std::string("urn:orvex:core:b") : std::string(); };
  const std::vector<Case> cases = {
      {"a member from its address", 1, {"10.0.0.1", false, {}}, Verdict::kAdmitted},
      {"a member's id from another address", 1, {"10.0.0.9", false, {}}, Verdict::kWrongAddress},
      {"no member", 7, {"10.0.0.7", false, {}}, Verdict::kNotMember},
      {"over TLS, the recorded core", 2, {"10.0.0.9", true, {"urn:orvex:core:b"}}, Verdict::kAdmitted},
      {"over TLS, another core", 2, {"10.0.0.2", true, {"urn:orvex:core:rogue"}}, Verdict::kWrongCertificate},
      {"over TLS, no core recorded yet: the address", 1, {"10.0.0.1", true, {"urn:orvex:core:a"}}, Verdict::kAdmitted},
      {"over TLS, no core recorded, another address", 1, {"10.0.0.9", true, {}}, Verdict::kWrongAddress},
      {"a member named by a host name, from one of its addresses", 3, {"127.0.0.1", false, {}}, Verdict::kAdmitted},
      {"a member named by a host name, from another address", 3, {"10.0.0.9", false, {}}, Verdict::kWrongAddress},
  };
  RaftPeerAdmission admission;
  for (const std::uint32_t kind : {RaftPeerTransport::kConsensusMessage, RaftPeerTransport::kNodeMessage})
    for (const Case& c : cases)
      EXPECT_EQ(admission.Judge(c.from, c.caller, kind, members, uri_of), c.verdict) << c.what << ", kind " << kind;
  // Refusals of one claim and address are logged once in a while; another forger at once.
  EXPECT_TRUE(admission.LogNow(2, "10.0.0.9"));
  EXPECT_FALSE(admission.LogNow(2, "10.0.0.9"));
  EXPECT_TRUE(admission.LogNow(2, "10.0.0.8"));
}

// A forwarded proposal may set only its sender's own identity (over TLS one
// its certificate names) and no member record but its own.
TEST(RaftPeerAdmission, AForwardedIdentityIsTheSendersOwn) {
  const auto identity = [](int instance, const std::string& uri) {
    audio_worker::MeshEntry entry;
    entry.mutable_set_member_identity()->set_instance_id(instance);
    entry.mutable_set_member_identity()->set_core_uri(uri);
    return IntrameshStateMachine::MeshCommand(MeshStateStore::EncodeEntry(entry));
  };
  const RaftPeerTransport::Caller plain{"10.0.0.2", false, {}};
  const RaftPeerTransport::Caller tls{"10.0.0.2", true, {"urn:orvex:core:b"}};
  EXPECT_EQ(RaftPeerAdmission::ForwardRefusal(2, plain, identity(2, "urn:orvex:core:b")), "");
  EXPECT_EQ(RaftPeerAdmission::ForwardRefusal(2, tls, identity(2, "urn:orvex:core:b")), "");
  EXPECT_EQ(RaftPeerAdmission::ForwardRefusal(2, plain, identity(3, "urn:orvex:core:b")),
            "it sets the identity of server 3");
  EXPECT_EQ(RaftPeerAdmission::ForwardRefusal(2, tls, identity(2, "urn:orvex:core:c")),
            "its certificate does not name urn:orvex:core:c");
  EXPECT_EQ(RaftPeerAdmission::ForwardRefusal(2, plain, IntrameshStateMachine::AuxCommand(1, "{}")),
            "it sets the member record of server 1");
  EXPECT_EQ(RaftPeerAdmission::ForwardRefusal(2, plain, IntrameshStateMachine::AuxCommand(2, "{}")), "");
  EXPECT_EQ(RaftPeerAdmission::ForwardRefusal(2, plain, std::string(1, IntrameshStateMachine::kAuxCommand)),
            "its member record does not read");
  audio_worker::MeshEntry other;
  other.mutable_remove_failover_group()->set_core_id(1);
  EXPECT_EQ(RaftPeerAdmission::ForwardRefusal(2, plain, IntrameshStateMachine::MeshCommand(MeshStateStore::EncodeEntry(other))), "");
}

// A lone server hears an invitation only with its proof, and then only the
// cluster whose invitation it accepted, until that cluster's configuration
// arrives.
TEST(RaftPeerAdmission, ALoneServerHearsOnlyTheClusterThatInvitedIt) {
  using Verdict = RaftPeerAdmission::Verdict;
  const std::vector<RaftAdapter::Member> alone = {{5, "10.0.0.5:7100", true, ""}};
  const RaftPeerAdmission::UriOf no_uri = [](std::uint64_t) { return std::string(); };
  RaftAdapter::Invitation invitation;
  invitation.leader = 1;
  invitation.term = 3;
  invitation.members = {{1, "10.0.0.1:7100"}, {2, "10.0.0.2:7100"}};
  const RaftPeerTransport::Caller leader_plain{"10.0.0.1", false, {}};
  const RaftPeerTransport::Caller forger_plain{"10.0.0.9", false, {}};
  const RaftPeerTransport::Caller leader_tls{"10.0.0.1", true, {"urn:orvex:core:a"}};
  const RaftPeerTransport::Caller admin_tls{"10.0.0.1", true, {"urn:orvex:admin:rogue"}};
  const RaftPeerTransport::Caller other_core_tls{"10.0.0.1", true, {"urn:orvex:core:rogue"}};
  const RaftPeerTransport::Caller bare_prefix_tls{"10.0.0.1", true, {"urn:orvex:core:"}};

  RaftPeerAdmission admission;
  // Invitations: only from the leader they name, over TLS with a certificate
  // naming a core, otherwise from the leader record's address.
  const std::vector<Case> invitations = {
      {"from the leader record's address", 1, leader_plain, Verdict::kAdmitted},
      {"from another address", 1, forger_plain, Verdict::kWrongAddress},
      {"from a member that is not the leader it names", 2, {"10.0.0.2", false, {}}, Verdict::kNotMember},
      {"over TLS with a core's certificate", 1, leader_tls, Verdict::kAdmitted},
      {"over TLS with an administrator's certificate", 1, admin_tls, Verdict::kWrongCertificate},
      {"over TLS with a core prefix and no id", 1, bare_prefix_tls, Verdict::kWrongCertificate},
  };
  for (const Case& c : invitations) EXPECT_EQ(admission.JudgeInvitation(c.from, c.caller, invitation), c.verdict) << c.what;
  RaftAdapter::Invitation unnamed = invitation;
  unnamed.members.erase(1);
  EXPECT_EQ(admission.JudgeInvitation(1, leader_plain, unnamed), Verdict::kNotMember);

  // Before any invitation was accepted, no consensus message is heard; node
  // messages go on to the adapter, alone or between runs.
  EXPECT_EQ(admission.Judge(1, leader_plain, RaftPeerTransport::kConsensusMessage, alone, no_uri), Verdict::kNotInvited);
  EXPECT_EQ(admission.Judge(1, leader_plain, RaftPeerTransport::kConsensusMessage, {}, no_uri), Verdict::kNotInvited);
  EXPECT_EQ(admission.Judge(9, forger_plain, RaftPeerTransport::kNodeMessage, alone, no_uri), Verdict::kAdmitted);

  // Accepted in plaintext: the invited cluster's members from their addresses.
  admission.Invited(invitation, leader_plain);
  const std::vector<Case> plain = {
      {"the leader", 1, leader_plain, Verdict::kAdmitted},
      {"another member of the cluster", 2, {"10.0.0.2", false, {}}, Verdict::kAdmitted},
      {"the leader's id from elsewhere", 1, forger_plain, Verdict::kWrongAddress},
      {"a server the invitation did not name", 7, {"10.0.0.7", false, {}}, Verdict::kNotInvited},
  };
  for (const Case& c : plain) {
    EXPECT_EQ(admission.Judge(c.from, c.caller, RaftPeerTransport::kConsensusMessage, alone, no_uri), c.verdict) << c.what;
    EXPECT_EQ(admission.Judge(c.from, c.caller, RaftPeerTransport::kConsensusMessage, {}, no_uri), c.verdict)
        << c.what << ", between runs";
  }
  // Accepted over TLS: the leader by the core its certificate named, the
  // other members by a certificate naming a core.
  admission.Invited(invitation, leader_tls);
  const std::vector<Case> tls = {
      {"the inviting core", 1, leader_tls, Verdict::kAdmitted},
      {"the leader's id with another core's certificate", 1, other_core_tls, Verdict::kWrongCertificate},
      {"another member with a core's certificate", 2, {"10.0.0.9", true, {"urn:orvex:core:b"}}, Verdict::kAdmitted},
      {"another member with an administrator's certificate", 2, admin_tls, Verdict::kWrongCertificate},
  };
  for (const Case& c : tls)
    EXPECT_EQ(admission.Judge(c.from, c.caller, RaftPeerTransport::kConsensusMessage, alone, no_uri), c.verdict) << c.what;
}

// The invitation's bytes as the adapter writes and reads them.
TEST(RaftPeerAdmission, AnInvitationReadsOnlyWhole) {
  std::string body(1, 'J');
  raft_store::PutLe(body, 1, 8);
  raft_store::PutLe(body, 4, 8);
  raft_store::PutLe(body, 1, 4);
  raft_store::PutLe(body, 1, 8);
  raft_store::PutLe(body, 13, 4);
  body += "10.0.0.1:7100";
  const auto invitation = RaftAdapter::InvitationIn(body);
  ASSERT_TRUE(invitation.has_value());
  EXPECT_EQ(invitation->leader, 1u);
  EXPECT_EQ(invitation->term, 4u);
  EXPECT_EQ(invitation->members, (std::map<std::uint64_t, std::string>{{1, "10.0.0.1:7100"}}));
  EXPECT_FALSE(RaftAdapter::InvitationIn(body.substr(0, body.size() - 1)).has_value());
  EXPECT_FALSE(RaftAdapter::InvitationIn(RaftAdapter::ForwardBody("x")).has_value());
  EXPECT_FALSE(RaftAdapter::InvitationIn("").has_value());
  EXPECT_TRUE(RaftAdapter::InvitationAccepted(RaftAdapter::InvitationAnswer(true)));
  EXPECT_FALSE(RaftAdapter::InvitationAccepted(RaftAdapter::InvitationAnswer(false)));
}

}  // namespace
