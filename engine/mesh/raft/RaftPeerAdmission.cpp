/*
 * Decides whether a peer that claims a server id may be heard, by comparing the claim with the
 * caller's certificate URIs or its source address. JudgeInvitation checks an invitation without
 * keeping it; Invited stores it, and until then Judge admits no consensus message on a server that
 * knows at most one member. Once there are more members, Judge goes by the member list instead.
 * ForwardRefusal then looks inside a forwarded command, so that a peer changes its own record
 * only. The stored invitation, the host-name cache and the log times are shared between threads
 * under lock_.
 */
#include "mesh/raft/RaftPeerAdmission.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include "config/HostResolver.h"
#include "config/IpAddr.h"
#include "mesh/raft/IntrameshStateMachine.h"
#include "mesh/raft/MeshStateStore.h"
#include "mesh/raft/PeerEndpoint.h"
#include "mesh/raft/RaftStoreTypes.h"
#include "mesh_state.pb.h"

namespace {

constexpr auto kResolveAgain = std::chrono::seconds(30);
constexpr auto kLogAgain = std::chrono::seconds(5);
constexpr std::size_t kMaxLoggedClaims = 256;
// Bounds the host-name cache: a mesh has a handful of members.
constexpr std::size_t kMaxResolvedNames = 64;

constexpr std::string_view kCoreUriPrefix = "urn:orvex:core:";

bool Names(const RaftPeerTransport::Caller& caller, const std::string& uri) {
  return std::find(caller.uris.begin(), caller.uris.end(), uri) != caller.uris.end();
}

// The size must exceed the prefix, so the bare prefix without a name behind it does not count as a
// core.
bool IsCoreUri(const std::string& uri) { return uri.size() > kCoreUriPrefix.size() && uri.starts_with(kCoreUriPrefix); }

}  // namespace

std::string RaftPeerAdmission::CanonicalAddress(const std::string& text) {
  std::string host = text;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // inet_pton takes no scope, so "fe80::1%eth0" is read as "fe80::1".
  if (const auto scope = host.find('%'); scope != std::string::npos) host.erase(scope);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return ::inet_ntop(AF_INET, &v4, out, sizeof out) != nullptr ? std::string(out) : std::string();
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    // A mapped address carries its IPv4 address in the last 4 of its 16 bytes.
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    return ::inet_ntop(AF_INET, &v4, out, sizeof out) != nullptr ? std::string(out) : std::string();
  }
  return ::inet_ntop(AF_INET6, &v6, out, sizeof out) != nullptr ? std::string(out) : std::string();
}

// Compares hosts only and leaves the endpoint's port out. An address that does not parse, or an
// endpoint that does not split, is no match.
bool RaftPeerAdmission::FromEndpointHost(const std::string& endpoint, const std::string& address) {
  const std::string source = CanonicalAddress(address);
  const auto split = SplitEndpoint(endpoint);
  if (source.empty() || !split) return false;
  const std::string host = split->first;
  // A literal is settled here, match or not, without a lookup.
  if (const std::string literal = CanonicalAddress(host); !literal.empty()) return literal == source;
  // A host name: its addresses, looked up again after a while (on the
  // gRPC thread of the request, never on the consensus loop).
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard hold(lock_);
    const auto found = resolved_.find(host);
    if (found != resolved_.end() && now - found->second.at < kResolveAgain) {
      const auto& list = found->second.addresses;
      return std::find(list.begin(), list.end(), source) != list.end();
    }
  }
  Resolved resolved;
  // The age counts from before the lookup. An empty result is cached too, so a name that did not
  // resolve may stay unmatched for up to 30 seconds.
  resolved.at = now;
  // Through the engine's resolver and within its bound: a stalled lookup
  // answers no addresses after it, so the request is refused, not held.
  for (const orvex::IpAddr& address :
       orvex::HostResolver::Instance().Resolve(host, AF_UNSPEC, orvex::kConnectLookupLimit))
    resolved.addresses.push_back(CanonicalAddress(address.toString()));
  const bool match = std::find(resolved.addresses.begin(), resolved.addresses.end(), source) != resolved.addresses.end();
  // The lock was free during the lookup, so other requests did not wait on it; two threads may
  // resolve the same name, and the later result stays.
  std::lock_guard hold(lock_);
  // Dropping the whole cache costs only new lookups.
  if (resolved_.size() >= kMaxResolvedNames) resolved_.clear();
  resolved_[host] = std::move(resolved);
  return match;
}

bool RaftPeerAdmission::NamesACore(const RaftPeerTransport::Caller& caller) {
  return std::any_of(caller.uris.begin(), caller.uris.end(), IsCoreUri);
}

// The sender must be the leader the invitation names and also stand in its member list. Over TLS
// any core URI is enough here, as there is no URI of this leader to compare with yet.
RaftPeerAdmission::Verdict RaftPeerAdmission::JudgeInvitation(std::uint64_t from,
                                                              const RaftPeerTransport::Caller& caller,
                                                              const RaftAdapter::Invitation& invitation) {
  const auto leader = invitation.members.find(from);
  if (invitation.leader != from || leader == invitation.members.end()) return Verdict::kNotMember;
  if (caller.tls) return NamesACore(caller) ? Verdict::kAdmitted : Verdict::kWrongCertificate;
  return FromEndpointHost(leader->second, caller.address) ? Verdict::kAdmitted : Verdict::kWrongAddress;
}

// Replaces any earlier invitation together with its URIs. Without TLS the list stays empty, and
// Judge then asks the leader for any core URI, as it does of the other invited members.
void RaftPeerAdmission::Invited(const RaftAdapter::Invitation& invitation, const RaftPeerTransport::Caller& caller) {
  std::vector<std::string> uris;
  if (caller.tls) std::copy_if(caller.uris.begin(), caller.uris.end(), std::back_inserter(uris), IsCoreUri);
  std::lock_guard hold(lock_);
  invitation_ = invitation;
  inviter_uris_ = std::move(uris);
}

RaftPeerAdmission::Verdict RaftPeerAdmission::Judge(std::uint64_t from, const RaftPeerTransport::Caller& caller,
                                                    std::uint32_t kind,
                                                    const std::vector<RaftAdapter::Member>& members,
                                                    const UriOf& uri_of) {
  if (members.size() <= 1) {
    // Node messages go on: an invitation is judged on its own, and the
    // adapter hears no other node message of a non-member.
    if (kind != RaftPeerTransport::kConsensusMessage) return Verdict::kAdmitted;
    std::optional<RaftAdapter::Invitation> invitation;
    std::vector<std::string> inviter;
    {
      // Copied out, because FromEndpointHost below takes lock_ itself and may wait for a lookup.
      std::lock_guard hold(lock_);
      invitation = invitation_;
      inviter = inviter_uris_;
    }
    if (!invitation) return Verdict::kNotInvited;
    const auto member = invitation->members.find(from);
    if (member == invitation->members.end()) return Verdict::kNotInvited;
    if (caller.tls) {
      // The inviting leader must show a URI it already showed when it invited; any one in common
      // is enough.
      if (from == invitation->leader && !inviter.empty()) {
        const bool same = std::any_of(inviter.begin(), inviter.end(), [&](const auto& uri) { return Names(caller, uri); });
        return same ? Verdict::kAdmitted : Verdict::kWrongCertificate;
      }
      return NamesACore(caller) ? Verdict::kAdmitted : Verdict::kWrongCertificate;
    }
    return FromEndpointHost(member->second, caller.address) ? Verdict::kAdmitted : Verdict::kWrongAddress;
  }
  const auto member = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.id == from; });
  if (member == members.end()) return Verdict::kNotMember;
  if (caller.tls) {
    // Without a known URI for this member the address below decides, with TLS as without.
    const std::string uri = uri_of ? uri_of(from) : std::string();
    if (!uri.empty()) return Names(caller, uri) ? Verdict::kAdmitted : Verdict::kWrongCertificate;
  }
  return FromEndpointHost(member->address, caller.address) ? Verdict::kAdmitted : Verdict::kWrongAddress;
}

// True when the caller should log this claim now, and notes the time. A suppressed call does not
// renew that time, so a steady claim still shows up: calls at 0, 3 and 6 seconds give true, false,
// true.
bool RaftPeerAdmission::LogNow(std::uint64_t from, const std::string& address) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard hold(lock_);
  auto found = logged_.find({from, address});
  if (found != logged_.end() && now - found->second < kLogAgain) return false;
  if (found == logged_.end() && logged_.size() >= kMaxLoggedClaims) {
    // Makes room by dropping entries whose 5 seconds have passed. If all 256 are still recent, a
    // new claim goes unlogged, which bounds both the table and the log.
    std::erase_if(logged_, [&](const auto& entry) { return now - entry.second >= kLogAgain; });
    if (logged_.size() >= kMaxLoggedClaims) return false;
  }
  logged_[{from, address}] = now;
  return true;
}

// Returns the reason to refuse, worded to follow the sender's name, or an empty string when there
// is none.
std::string RaftPeerAdmission::ForwardRefusal(std::uint64_t from, const RaftPeerTransport::Caller& caller,
                                              const std::string& command) {
  if (!command.empty() && command[0] == IntrameshStateMachine::kAuxCommand) {
    // A follower hands the leader its own record only.
    if (command.size() < 5) return "its member record does not read";
    // Byte 0 is the command and bytes 1 to 4 hold the server id, lowest byte first, hence the
    // least size of 5: 07 00 00 00 reads as 7.
    const std::uint64_t id = static_cast<std::uint32_t>(raft_store::GetLe(command.data() + 1, 4));
    return id == from ? std::string() : "it sets the member record of server " + std::to_string(id);
  }
  // The leading command byte is not part of the entry; a command without it is decoded whole.
  const std::string bytes =
      !command.empty() && command[0] == IntrameshStateMachine::kMeshCommand ? command.substr(1) : command;
  audio_worker::MeshEntry entry;
  // Only an entry that sets a member identity is checked further; anything else gives no reason to
  // refuse here.
  if (!MeshStateStore::DecodeEntry(bytes, entry) || !entry.has_set_member_identity()) return {};
  const auto& identity = entry.set_member_identity();
  if (static_cast<std::uint64_t>(identity.instance_id()) != from) {
    return "it sets the identity of server " + std::to_string(identity.instance_id());
  }
  // The id alone is not enough over TLS: the URI being recorded must be one the caller's own
  // certificate carries.
  if (caller.tls && !Names(caller, identity.core_uri())) {
    return "its certificate does not name " + identity.core_uri();
  }
  return {};
}
