#pragma once

// Who may be heard on the Raft port. A request names the server it comes
// from; that claim counts only when the connection proves it:
//   - over mutual TLS, once the member has announced its core URI to the
//     mesh, the client certificate must name that URI;
//   - otherwise (plaintext, or a member whose URI is not on record yet) the
//     request must come from the address of the member's recorded endpoint.
// A mesh without certificates thereby trusts its network: whoever can send
// from a member's address is that member.
//
// A lone server (no cluster of two yet) must hear the leader that invites it,
// but not whoever claims to be one. An invitation counts over mutual TLS only
// with a client certificate (of the mesh's CA, as the port verifies) that
// names a core, and on a plaintext port only from the address of the leader
// record it carries. Until the invited cluster's configuration arrives, the
// lone server hears consensus messages only from the members of the cluster
// whose invitation it accepted, proven the same way (the inviting leader
// over TLS by the core its certificate named); node messages of non-members
// are refused by the adapter itself.
//
// A forwarded proposal that sets a member identity is taken only for the
// forwarding member itself, and over TLS only for a URI its certificate
// names; a follower's forwarded member record is taken only for the
// follower itself (it describes itself: name, gRPC endpoint).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mesh/raft/RaftAdapter.h"
#include "mesh/raft/RaftPeerTransport.h"

class RaftPeerAdmission {
 public:
  enum class Verdict { kAdmitted, kNotMember, kWrongAddress, kWrongCertificate, kNotInvited };

  // The member's recorded core URI, or empty.
  using UriOf = std::function<std::string(std::uint64_t id)>;

  // Judges a request of the kind (RaftPeerTransport's message kinds)
  // claiming `from` against the current members (the cluster configuration
  // with its endpoints; none while the node is between runs). Any thread.
  Verdict Judge(std::uint64_t from, const RaftPeerTransport::Caller& caller, std::uint32_t kind,
                const std::vector<RaftAdapter::Member>& members, const UriOf& uri_of);
  // Judges an invitation to a lone server: kNotMember when its sender is not
  // the leader it names, kWrongCertificate over TLS without a certificate
  // that names a core, kWrongAddress on a plaintext port from any address
  // but that of its leader record.
  Verdict JudgeInvitation(std::uint64_t from, const RaftPeerTransport::Caller& caller,
                          const RaftAdapter::Invitation& invitation);
  // The server accepted the invitation: its cluster may now speak to it.
  void Invited(const RaftAdapter::Invitation& invitation, const RaftPeerTransport::Caller& caller);
  // Whether the caller's certificate names a core ("urn:orvex:core:" and an id).
  static bool NamesACore(const RaftPeerTransport::Caller& caller);
  // Why a forwarded proposal of `from` is refused; empty when it may go on.
  static std::string ForwardRefusal(std::uint64_t from, const RaftPeerTransport::Caller& caller,
                                    const std::string& command);
  // The canonical text of an IP address (IPv4-mapped IPv6 as IPv4), or empty.
  static std::string CanonicalAddress(const std::string& text);
  // Whether a refusal of the claim from the address is logged now: once per
  // claim and address every few seconds, so that a flood writes little and
  // every new forger is named.
  bool LogNow(std::uint64_t from, const std::string& address);

 private:
  bool FromEndpointHost(const std::string& endpoint, const std::string& address);

  struct Resolved {
    std::vector<std::string> addresses;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex lock_;
  // The last invitation this server accepted, and the core URIs of the
  // certificate it came with.
  std::optional<RaftAdapter::Invitation> invitation_;
  std::vector<std::string> inviter_uris_;
  // Host names of members' endpoints, resolved at most every half minute.
  std::map<std::string, Resolved> resolved_;
  std::map<std::pair<std::uint64_t, std::string>, std::chrono::steady_clock::time_point> logged_;
};
