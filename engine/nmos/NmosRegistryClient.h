#pragma once

// Keeps the node registered with one IS-04 Registration API v1.3 at a time:
// posts every resource (node first), sends the node's heartbeat, registers
// again when the registry forgot the node or the resources changed, moves on
// to the next known registry when the current one stops answering (once the
// node has been registered in this run it heartbeats the next registry first,
// since a pool of registries shares one store, and registers only when that
// answers 404), and removes the resources (node last) when stopped.
// A registration that finds the node already there (200 to the node's POST
// while not registered) deletes the node and registers it again, so that the
// registry holds nothing of an earlier run. A heartbeat answered 404 (the
// registry has lost the node) has the node registered again at once, not
// after a heartbeat interval: until then no client of the registry sees it.
// Heartbeats go to a registry once a heartbeat interval and never more often:
// an update of the resources is posted at once but does not bring the next
// heartbeat forward, nor does a failed heartbeat or a registration; a registry
// taken over by fail-over gets its first heartbeat at once, unless it was
// heartbeated less than an interval ago. A resource gone from the node (a
// stream removed) is removed from the registry by the pass that posts the
// node's change: a registry drops nothing of a node whose heartbeats go on,
// so it would show the stream's sender, flow and source for as long as the
// node runs. A stop ends a registration pass under way at its next post:
// the rest would only be posted to be removed, and a slow registry would
// hold the stop a request per resource left; what the cut pass had posted,
// the node among it, is then removed. One worker thread does all traffic of
// a running client; the removal at stop runs on the caller.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace httplib {
class Client;
}

namespace nmos {

class NmosNodeManager;
struct RegistrationItem;

class NmosRegistryClient {
 public:
  // The client's intervals (tests shorten them).
  struct Timing {
    std::chrono::milliseconds heartbeat{5000};     // between heartbeats to a registry, and after a refusal
    std::chrono::milliseconds idle_wait{1000};     // re-check while no registry is known
    std::chrono::milliseconds fail_over_pause{1000};  // after the whole list failed
    std::chrono::milliseconds connect_timeout{2000};
    std::chrono::milliseconds read_timeout{3000};
  };

  NmosRegistryClient(std::shared_ptr<NmosNodeManager> node, std::string node_id);
  NmosRegistryClient(std::shared_ptr<NmosNodeManager> node, std::string node_id, Timing timing);
  ~NmosRegistryClient();
  NmosRegistryClient(const NmosRegistryClient&) = delete;
  NmosRegistryClient& operator=(const NmosRegistryClient&) = delete;

  void Start();
  void Stop();
  // Registry base URLs ("http://host:port"), best first; one given twice
  // is kept at its first place.
  void SetRegistries(const std::vector<std::string>& registries);
  void RequestResync();
  // The addresses of registries named by host name in their URLs (https),
  // used in place of a name lookup.
  void SetHostAddresses(const std::map<std::string, std::string>& addresses);
  bool registered() const { return registered_.load(); }

  using Clock = std::chrono::steady_clock;

 private:
  enum Result { kAccepted = 0, kRefused = 1, kUnreachable = 2, kStopped = 3 };
  // A heartbeat's answer: 200 or 201, 404 (the registry does not know the
  // node), or none or another status.
  enum Beat { kBeatAccepted, kBeatUnknown, kBeatFailed };

  void Worker();
  // When the next heartbeat to that registry may go (now when it has had
  // none for an interval); RecordBeat notes one sent at that time.
  Clock::time_point BeatDue(const std::string& base) const;
  void RecordBeat(const std::string& base, Clock::time_point sent);
  // Waits until that time, the stop, a change of registry or (when asked)
  // a resync request, whichever comes first.
  void WaitUntil(Clock::time_point until, const std::string& base, bool on_resync);
  int RegisterAll(const std::string& base);
  bool Heartbeat(const std::string& base);
  Beat HeartbeatAnswer(const std::string& base);
  // A registration pass and its outcome (registered, or the fail-over step
  // when unanswered); true when the registry refused the node.
  bool Register(const std::string& base);
  // Removes the node's resources, the node last; up to the first removal
  // that gets no answer.
  void DeleteAll(const std::string& base);
  // Removes from the registry what it accepted of the node earlier and the
  // node no longer holds (those items), senders before flows before sources;
  // false when the registry left a removal (or, while `beating`, a heartbeat
  // that fell due between two) unanswered.
  bool DeleteGone(httplib::Client& client, const std::string& base, const std::vector<RegistrationItem>& items,
                  bool beating);
  // The removals a registry failed (5xx), asked again of it.
  void RemoveGoneAgain(const std::string& base);
  bool FailOver(const std::string& failed);
  // Marks the node registered when that registry is still the current one: a
  // pass or heartbeat that ends after the registries changed (to none, or to
  // another) tells nothing of where the node now is.
  bool MarkRegistered(const std::string& base);
  void FailOverStep(const std::string& failed);
  std::string Current();
  std::unique_ptr<httplib::Client> Client(const std::string& base);

  std::shared_ptr<NmosNodeManager> node_;
  std::string node_id_;
  Timing timing_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string current_;
  std::vector<std::string> registries_;
  std::map<std::string, std::string> host_addresses_;
  std::atomic<bool> running_{false};
  std::atomic<bool> registered_{false};
  std::atomic<bool> resync_{false};
  // The node was registered somewhere in this run.
  std::atomic<bool> registered_once_{false};
  // The next registry is asked by heartbeat before anything is registered.
  std::atomic<bool> carry_over_{false};
  // The worker's own: when each registry was last heartbeated (entries older
  // than an interval are dropped).
  std::map<std::string, Clock::time_point> last_beats_;
  // The worker's own: the resources (type, id) a registry accepted in this
  // run and has not been told of their removal since.
  std::set<std::pair<std::string, std::string>> accepted_;
  // The worker's own: the last removals left some a registry failed (5xx).
  bool gone_left_ = false;
  // The worker's own: the last pass left posts a registry failed (5xx).
  bool posts_left_ = false;
  // The worker's own, read by Stop once it is joined: a stop cut the pass
  // after the registry had taken the node, and that registry is still the
  // current one (one given up is sent nothing).
  bool cut_after_node_ = false;
  std::thread worker_;
};

}  // namespace nmos
