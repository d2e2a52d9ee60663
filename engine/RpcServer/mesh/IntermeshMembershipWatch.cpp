// The watch duties of the membership thread: whether the other members can
// be reached, whether the cluster went on without this core while it was
// away, and the conditions and notes that say so.

#include <fcntl.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "mesh/raft/PeerEndpoint.h"
#include "mesh/raft/RaftWorker.h"
#include "RpcServer/mesh/IntermeshMembership.h"
#include "events/SystemEventManager.h"
#include "common/NetworkPolicy.h"
#include "config/HostResolver.h"
#include "config/IpAddr.h"

namespace {

std::string LabelOf(const RaftMember& member) {
  return member.name.empty() ? std::to_string(member.id) : member.name;
}

void RaiseCondition(const std::string& id, SystemEventManager::Severity severity, const std::string& title,
                    const std::string& text) {
  SystemEventManager::Instance().Raise(id, severity, SystemEventManager::Category::kIntermesh, title, text);
}

}  // namespace

std::optional<std::set<std::int32_t>> IntermeshMembership::RaftReachable() {
  const SteadyTime now = Now();
  const std::int32_t leader = raft_->GetLeaderId();
  const std::int32_t own = OwnId();
  if (leader == 0) {
    leader_report_valid_ = false;
    return std::nullopt;
  }
  if (leader == own) {
    std::set<std::int32_t> reach;
    for (const auto& [id, age] : raft_->PeerResponseAges())
      if (id != own && age >= 0 && age <= kPeerAnswerAgeMs) reach.insert(id);
    return reach;
  }
  if (leader != leader_report_leader_) {
    leader_report_valid_ = false;
    leader_report_leader_ = leader;
    leader_poll_due_ = {};
  }
  if (now >= leader_poll_due_) {
    leader_poll_due_ = now + kLeaderPoll;
    for (const RaftMember& member : raft_->GetMembers()) {
      if (member.id != leader || member.grpc_endpoint.empty()) continue;
      const std::optional<Identity> identity = LookUp(member.grpc_endpoint);
      if (identity && identity->raft_server_id == leader && identity->leader_id == leader &&
          identity->reachability_known) {
        leader_report_reachable_ = identity->reachable_member_ids;
        leader_report_valid_ = true;
        leader_report_at_ = Now();
      }
      break;
    }
  }
  if (leader_report_valid_ && now - leader_report_at_ <= kLeaderViewAge) {
    std::set<std::int32_t> reach = leader_report_reachable_;
    reach.insert(leader);
    return reach;
  }
  return std::nullopt;
}

bool IntermeshMembership::ProbeTcp(const std::string& endpoint) const {
  const auto split = SplitEndpoint(endpoint);
  if (!split) return false;
  std::uint16_t port = 0;
  const std::string& port_text = split->second;
  const auto parsed = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (parsed.ec != std::errc() || parsed.ptr != port_text.data() + port_text.size() || port == 0) return false;
  // A member named by a host name is looked up as every other connection of
  // the engine is, within its bound: a stalled lookup ends the probe as
  // unreachable instead of holding the membership thread.
  const std::optional<orvex::IpAddr> address = orvex::ResolveWithinLimit(split->first);
  if (!address) return false;
  sockaddr_storage target{};
  const socklen_t target_length = address->toSockaddr(port, target);
  bool reachable = false;
  const int fd = socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target), target_length) == 0) {
      reachable = true;
    } else if (errno == EINPROGRESS) {
      pollfd waiting{fd, POLLOUT, 0};
      if (poll(&waiting, 1, static_cast<int>(kProbeConnect.count())) == 1) {
        int error = 0;
        socklen_t length = sizeof error;
        reachable = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      }
    }
    close(fd);
  }
  return reachable;
}

bool IntermeshMembership::Answers(const RaftMember& member) const {
  // A connection alone says nothing of the engine: the kernel of a stopped
  // or hung one still completes the handshake on every port it listens on.
  if (!ProbeTcp(member.endpoint)) return false;
  if (member.grpc_endpoint.empty()) return true;
  const std::optional<Identity> identity = LookUp(member.grpc_endpoint, kProbeAnswer, true);
  return identity && identity->raft_server_id == member.id;
}

void IntermeshMembership::Probe() {
  const SteadyTime now = Now();
  const std::optional<std::set<std::int32_t>> reach = RaftReachable();
  for (const RaftMember& member : raft_->GetMembers()) {
    if (member.is_self) continue;
    bool reachable = false;
    if (reach) {
      reachable = reach->contains(member.id);
      next_probe_.erase(member.id);
    } else {
      const auto due = next_probe_.find(member.id);
      if (due != next_probe_.end() && due->second > now) continue;
      next_probe_[member.id] = now + kProbePause;
      reachable = Answers(member);
    }
    std::lock_guard hold(mutex_);
    if (reachable) {
      last_contact_[member.id] = now;
      unreachable_since_.erase(member.id);
    } else {
      unreachable_since_.emplace(member.id, now);
    }
  }
}

void IntermeshMembership::WatchNewRun() {
  const std::uint64_t run = raft_->Starts();
  if (run == watched_run_) return;
  watched_run_ = run;
  // The settings a run starts with may name this core otherwise than the
  // record the cluster holds (a device_name or rpc_port changed in the files
  // while the engine was stopped): a follower sends its record until the
  // applied state holds it, as after a change through the API; the leader
  // writes its own at each tick.
  own_record_pending_.store(true);
  next_own_record_ = {};
  next_probe_.clear();
  leader_report_valid_ = false;
  leader_report_leader_ = 0;
  leader_poll_due_ = {};
  std::lock_guard hold(mutex_);
  unreachable_since_.clear();
  leaderless_ = false;
  removed_by_.clear();
  next_removed_check_ = {};
}

void IntermeshMembership::CheckRemovedWhileAway() {
  const std::vector<RaftMember> members = raft_->GetMembers();
  const SteadyTime now = Now();
  const std::int32_t own = OwnId();
  {
    std::lock_guard hold(mutex_);
    if (members.size() < 2 || raft_->GetLeaderId() != 0) {
      removed_by_.clear();
      return;
    }
    if (!leaderless_ || now - leaderless_since_ < kRemovedCheck || now < next_removed_check_) return;
    next_removed_check_ = now + kRemovedCheck;
  }
  std::string found;
  for (const RaftMember& member : members) {
    if (member.is_self || member.grpc_endpoint.empty()) continue;
    const std::optional<Identity> identity = LookUp(member.grpc_endpoint);
    if (!identity || identity->leader_id == 0) continue;
    if (std::find(identity->member_ids.begin(), identity->member_ids.end(), own) != identity->member_ids.end())
      continue;
    found = member.name.empty() ? member.grpc_endpoint : member.name;
    break;
  }
  std::lock_guard hold(mutex_);
  removed_by_ = found;
}

void IntermeshMembership::RaiseEvents() {
  using Severity = SystemEventManager::Severity;
  const std::vector<RaftMember> members = raft_->GetMembers();
  const std::int32_t leader = raft_->GetLeaderId();
  const SteadyTime now = Now();
  std::map<std::int32_t, std::string> labels;
  for (const RaftMember& member : members) labels[member.id] = LabelOf(member);
  std::set<std::string> keep;
  std::map<std::string, Problem> problems;
  {
    std::lock_guard hold(mutex_);
    for (const RaftMember& member : members) {
      if (member.is_self) continue;
      const auto since = unreachable_since_.find(member.id);
      if (since == unreachable_since_.end()) continue;
      const auto age = now - since->second;
      if (age < kUnreachableWarning) continue;
      const std::string id = "intermesh/" + labels[member.id] + "/connection";
      keep.insert(id);
      RaiseCondition(id, age >= kUnreachableAlarm ? Severity::kAlarm : Severity::kWarning,
                     "Intermesh device " + labels[member.id] + " not answering",
                     "No connection to its Raft port " + member.endpoint);
    }
    if (members.size() < 2 || leader != 0) {
      leaderless_ = false;
    } else if (!leaderless_) {
      leaderless_ = true;
      leaderless_since_ = now;
    }
    if (members.size() >= 2) alone_after_ = 0;
    if (alone_after_ != 0) {
      keep.insert("intermesh/alone");
      RaiseCondition("intermesh/alone", Severity::kAlarm, "Alone after removal from the Intermesh cluster",
                     "The cluster of " + std::to_string(alone_after_) +
                         " cores removed this core, which now runs as a cluster of its own. Add it again from a "
                         "member if it should rejoin");
    }
    if (!removed_by_.empty()) {
      keep.insert("intermesh/removed");
      RaiseCondition("intermesh/removed", Severity::kAlarm, "Removed from the Intermesh cluster while offline",
                     removed_by_ +
                         " reports the cluster without this core. Call ResetIntermeshMembership on this core to make "
                         "it a cluster of its own, then add it again from a member if it should rejoin");
    } else if (leaderless_ && now - leaderless_since_ >= kQuorumAlarm) {
      keep.insert("intermesh/quorum");
      RaiseCondition("intermesh/quorum", Severity::kAlarm, "Intermesh has no leader",
                     "This core can't reach a majority of the " + std::to_string(members.size()) +
                         " cores in the cluster");
    }
    // A core that has just joined hears from the leader before the cluster's
    // member list reaches it: such a leader has no label yet and is no member
    // here, so it is noted (as leader, and as joined) once the list names it.
    if (const auto named = labels.find(leader); leader != 0 && named != labels.end()) {
      if (leader != noted_leader_ && members.size() >= 2) {
        SystemEventManager::Instance().Note(Severity::kInfo, SystemEventManager::Category::kIntermesh,
                                            "Intermesh leader is " + named->second,
                                            "Term " + std::to_string(raft_->GetTerm()));
      }
      noted_leader_ = leader;
    }
    if (!labels.empty()) {
      if (!known_members_.empty()) {
        for (const auto& [id, label] : labels)
          if (!known_members_.contains(id))
            SystemEventManager::Instance().Note(Severity::kInfo, SystemEventManager::Category::kIntermesh,
                                                label + " joined the Intermesh cluster", "");
      }
      for (const auto& [id, label] : known_members_)
        if (!labels.contains(id))
          SystemEventManager::Instance().Note(Severity::kInfo, SystemEventManager::Category::kIntermesh,
                                              label + " left the Intermesh cluster", "");
      known_members_ = labels;
    }
    problems = problems_;
  }
  if (members.size() >= 2 && !raft_->tls()) {
    keep.insert("intermesh/insecure");
    RaiseCondition("intermesh/insecure", Severity::kWarning, "Intermesh Raft traffic is not encrypted",
                   "Set certificate_file, private_key_file and ca_cert_file on every core to protect the Raft port "
                   "with TLS");
  }
  if (const std::string refusal = CertificateRefusal(); !refusal.empty()) {
    keep.insert(kCertificateCondition);
    RaiseCondition(kCertificateCondition, Severity::kAlarm, "This core's certificate names no core", refusal);
  }
  // A conflict stands as long as its record: raised again after the Raft
  // node ran without it (a stopped node's passes clear every condition).
  for (const auto& [id, problem] : problems) {
    keep.insert(id);
    RaiseCondition(id, Severity::kAlarm, problem.title, problem.text);
  }
  SystemEventManager::Instance().ClearAllExcept("intermesh/", keep);
}
