// The Raft port's admission on its own: the source address of gRPC's peer
// texts, and which claims of a member id the connection's proof carries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/raft/IntrameshStateMachine.h"
#include "mesh/raft/MeshStateStore.h"
#include "mesh/raft/RaftPeerAdmission.h"
#include "mesh/raft/RaftPeerTransport.h"

namespace {

TEST(RaftPeerAdmission, TheSourceAddressOfAPeerText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ipv4:10.0.0.2:4000", "10.0.0.2"},
      {"ipv6:[::ffff:10.0.0.2]:4000", "10.0.0.2"},
      {"ipv6:%5B::ffff:10.0.0.2%5D:4000", "10.0.0.2"},
      {"ipv6:[fd00::2]:4000", "fd00::2"},
      {"ipv6:%5Bfe80::1%2525eth0%5D:4000", "fe80::1"},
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
  const std::vector<RaftAdapter::Member> members = {{1, "10.0.0.1:7100", true, ""}, {2, "10.0.0.2:7100", true, ""}};
  const auto uri_of = [](std::uint64_t id) { return id == 2 ? std::string("urn:orvex:core:b") : std::string(); };
  struct Case {
    const char* what;
    std::uint64_t from;
    RaftPeerTransport::Caller caller;
    Verdict verdict;
  };
  const std::vector<Case> cases = {
      {"a member from its address", 1, {"10.0.0.1", false, {}}, Verdict::kAdmitted},
      {"a member's id from another address", 1, {"10.0.0.9", false, {}}, Verdict::kWrongAddress},
      {"no member", 7, {"10.0.0.7", false, {}}, Verdict::kNotMember},
      {"over TLS, the recorded core", 2, {"10.0.0.9", true, {"urn:orvex:core:b"}}, Verdict::kAdmitted},
      {"over TLS, another core", 2, {"10.0.0.2", true, {"urn:orvex:core:rogue"}}, Verdict::kWrongCertificate},
      {"over TLS, no core recorded yet: the address", 1, {"10.0.0.1", true, {"urn:orvex:core:a"}}, Verdict::kAdmitted},
      {"over TLS, no core recorded, another address", 1, {"10.0.0.9", true, {}}, Verdict::kWrongAddress},
  };
  RaftPeerAdmission admission;
  for (const Case& c : cases) EXPECT_EQ(admission.Judge(c.from, c.caller, members, uri_of), c.verdict) << c.what;
  // A lone server hears everyone (the leader that invites it).
  EXPECT_EQ(admission.Judge(7, {"10.0.0.7", false, {}}, {members[0]}, uri_of), Verdict::kAdmitted);
  // Refusals of one claim and address are logged once in a while; another forger at once.
  EXPECT_TRUE(admission.LogNow(2, "10.0.0.9"));
  EXPECT_FALSE(admission.LogNow(2, "10.0.0.9"));
  EXPECT_TRUE(admission.LogNow(2, "10.0.0.8"));
}

// A forwarded proposal may set only its sender's own identity (over TLS one
// its certificate names) and never a member record.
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
            "a member record changes only on the leader");
  audio_worker::MeshEntry other;
  other.mutable_remove_failover_group()->set_core_id(1);
  EXPECT_EQ(RaftPeerAdmission::ForwardRefusal(2, plain, IntrameshStateMachine::MeshCommand(MeshStateStore::EncodeEntry(other))), "");
}

}  // namespace
