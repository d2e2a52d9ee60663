#include "nmos/NmosRegistryClient.h"

#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <set>
#include <nlohmann/json.hpp>

#include "common/BoundedExchange.h"
#include "common/HttpClientFor.h"
#include "common/ReplyHeadBound.h"
#include "logging/Log.h"
#include "nmos/NmosNodeManager.h"

namespace nmos {

namespace {

constexpr const char* kResourcePath = "/x-nmos/registration/v1.3/resource";
constexpr const char* kHealthPath = "/x-nmos/registration/v1.3/health/nodes/";

// Nothing when the base cannot be used.
std::unique_ptr<httplib::Client> MakeClient(const std::string& base, const NmosRegistryClient::Timing& timing,
                                            const std::map<std::string, std::string>& addresses) {
  std::unique_ptr<httplib::Client> client = orvex::http_client::ClientFor(base);
  if (!client) {
    LOG(WARNING) << "NMOS registry " << base.substr(0, 300) << " can't be used";
    return nullptr;
  }
  const auto seconds = [](std::chrono::milliseconds t) { return static_cast<time_t>(t.count() / 1000); };
  const auto micros = [](std::chrono::milliseconds t) { return static_cast<time_t>((t.count() % 1000) * 1000); };
  client->set_connection_timeout(seconds(timing.connect_timeout), micros(timing.connect_timeout));
  client->set_read_timeout(seconds(timing.read_timeout), micros(timing.read_timeout));
  if (!addresses.empty()) client->set_hostname_addr_map(addresses);
  return client;
}

// One request, its whole exchange bounded by the connection and two read
// time-outs (sending and answering): a registry trickling its answer a byte at
// a time cannot hold the worker, and with it the heartbeats, past them. What
// the registry sends back, head and body together, is bounded as a reply's
// head is (a registry answers with a resource of a few kilobytes): the
// library reads both whole, header lines without a limit, so a registry
// answering without end had the engine's memory grow until the deadline. A
// registry answers a post with the resource it was given, so the answer to
// one may take echoed bytes (the body posted) besides: a resource larger than
// the bound (a stream named at length) was otherwise cut off as a registry
// gone silent, and the node failed over and posted it again without end.
template <typename Call>
httplib::Result Bounded(httplib::Client& client, const NmosRegistryClient::Timing& timing, Call call,
                        std::uint64_t echoed = 0) {
  const std::uint64_t most = orvex::ReplyHeadBound::kMostHeadBytes + echoed;
  // Its head is never marked done: the bound holds to the answer's end.
  orvex::BoundedExchange exchange(client, timing.connect_timeout + 2 * timing.read_timeout, {}, most);
  httplib::Result result = call();
  exchange.End();
  if (exchange.overran()) {
    LOG(WARNING) << "NMOS registry answer cut off: it passed " << most << " bytes";
    return httplib::Result(nullptr, httplib::Error::Read);
  }
  return result;
}

std::string ResourcePathOf(const std::string& type, const std::string& id) {
  return std::string(kResourcePath) + "/" + type + "s/" + id;
}

std::string ResourcePathOf(const RegistrationItem& item) { return ResourcePathOf(item.type, item.id); }

// Where a type comes in a registration: the node first, receivers last.
int RegistrationRank(const std::string& type) {
  static constexpr const char* kOrder[] = {"node", "device", "source", "flow", "sender", "receiver"};
  for (int rank = 0; rank < static_cast<int>(std::size(kOrder)); ++rank)
    if (type == kOrder[rank]) return rank;
  return static_cast<int>(std::size(kOrder));
}

}  // namespace

NmosRegistryClient::NmosRegistryClient(std::shared_ptr<NmosNodeManager> node, std::string node_id)
    : NmosRegistryClient(std::move(node), std::move(node_id), Timing{}) {}

NmosRegistryClient::NmosRegistryClient(std::shared_ptr<NmosNodeManager> node, std::string node_id, Timing timing)
    : node_(std::move(node)), node_id_(std::move(node_id)), timing_(timing) {}

NmosRegistryClient::~NmosRegistryClient() { Stop(); }

void NmosRegistryClient::Start() {
  if (running_.exchange(true)) return;
  worker_ = std::thread([this] { Worker(); });
}

void NmosRegistryClient::Stop() {
  if (!running_.exchange(false)) return;
  {
    std::lock_guard hold(mutex_);
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  const std::string base = Current();
  if (base.empty()) return;
  if (registered_.load()) {
    DeleteAll(base);
  } else if (cut_after_node_) {
    // What the cut pass posted (not the node's whole), children first.
    auto client = Client(base);
    if (client && DeleteGone(*client, base, {}, false))
      LOG(INFO) << "NMOS resources removed from registry " << base;
  }
}

void NmosRegistryClient::SetRegistries(const std::vector<std::string>& registries) {
  // Each registry once, at its best place: one advertised under two names
  // (a registry restarted under a new instance name while the old one is
  // still cached) would otherwise follow itself in the list, and a fail-over
  // from it would take it again at once, without the pause after the list,
  // for as long as it does not answer.
  std::vector<std::string> unique;
  for (const std::string& registry : registries)
    if (std::find(unique.begin(), unique.end(), registry) == unique.end()) unique.push_back(registry);
  std::string wanted;
  bool changed = false;
  {
    std::lock_guard hold(mutex_);
    registries_ = std::move(unique);
    wanted = registries_.empty() ? std::string() : registries_.front();
    if (wanted != current_) {
      current_ = wanted;
      // Cleared with the change, so that a pass that ends on the old
      // registry cannot mark the node registered here (MarkRegistered).
      registered_.store(false);
      changed = true;
    }
  }
  if (!changed) return;
  if (registered_once_.load()) carry_over_.store(true);
  LOG(INFO) << "NMOS registry set to " << (wanted.empty() ? "(none)" : wanted);
  wake_.notify_all();
}

void NmosRegistryClient::SetHostAddresses(const std::map<std::string, std::string>& addresses) {
  std::lock_guard hold(mutex_);
  host_addresses_ = addresses;
}

std::unique_ptr<httplib::Client> NmosRegistryClient::Client(const std::string& base) {
  std::map<std::string, std::string> addresses;
  {
    std::lock_guard hold(mutex_);
    addresses = host_addresses_;
  }
  return MakeClient(base, timing_, addresses);
}

void NmosRegistryClient::RequestResync() {
  {
    std::lock_guard hold(mutex_);
    resync_.store(true);
  }
  wake_.notify_all();
}

std::string NmosRegistryClient::Current() {
  std::lock_guard hold(mutex_);
  return current_;
}

void NmosRegistryClient::Worker() {
  while (running_.load()) {
    const std::string base = Current();
    if (base.empty()) {
      std::unique_lock hold(mutex_);
      wake_.wait_for(hold, timing_.idle_wait, [this] { return !running_.load() || !current_.empty(); });
      continue;
    }
    if (registered_.load()) {
      // An update goes at once; the heartbeat keeps its own time. An update
      // the registry does not answer (its node post unanswered or failing,
      // or a heartbeat due in the pass failing) tells what a failed
      // heartbeat would: the node moves on, and the update, still wanted,
      // goes where it ends up. Posted again here, it would go again at once,
      // without end, with the node shown registered with a registry gone.
      const int update = resync_.exchange(false) ? RegisterAll(base) : kAccepted;
      if (update == kStopped) break;
      if (update == kUnreachable) {
        LOG(WARNING) << "NMOS update to " << base << " not answered";
        FailOverStep(base);
        continue;
      }
      if (const auto due = BeatDue(base); Clock::now() < due) {
        WaitUntil(due, base, true);
        continue;
      }
      if (!Heartbeat(base)) {
        LOG(WARNING) << "NMOS heartbeat to " << base << " failed";
        FailOverStep(base);
        continue;
      }
      if (gone_left_ && registered_.load()) RemoveGoneAgain(base);
      // A post the registry failed is made again by a pass of its own, as a
      // change would be: no change may come while the node stays as it is.
      if (posts_left_ && registered_.load()) resync_.store(true);
      continue;
    }
    if (carry_over_.load()) {
      // A registry taken over from one that stopped answering may share its
      // store: the node's heartbeat asks it, and only a 404 registers again.
      if (const auto due = BeatDue(base); Clock::now() < due) {
        WaitUntil(due, base, false);
        continue;
      }
      const Beat beat = HeartbeatAnswer(base);
      if (beat == kBeatFailed) {
        LOG(WARNING) << "NMOS heartbeat to " << base << " failed";
        FailOverStep(base);
        continue;
      }
      carry_over_.store(false);
      if (beat == kBeatAccepted) {
        if (MarkRegistered(base)) LOG(INFO) << "NMOS registration carried over to " << base;
        continue;
      }
    }
    if (Register(base)) WaitUntil(Clock::now() + timing_.heartbeat, base, false);
  }
}

NmosRegistryClient::Clock::time_point NmosRegistryClient::BeatDue(const std::string& base) const {
  const auto found = last_beats_.find(base);
  return found == last_beats_.end() ? Clock::time_point::min() : found->second + timing_.heartbeat;
}

void NmosRegistryClient::RecordBeat(const std::string& base, Clock::time_point sent) {
  std::erase_if(last_beats_, [&](const auto& entry) { return entry.second + timing_.heartbeat <= sent; });
  last_beats_[base] = sent;
}

void NmosRegistryClient::WaitUntil(Clock::time_point until, const std::string& base, bool on_resync) {
  std::unique_lock hold(mutex_);
  wake_.wait_until(hold, until, [&] {
    return !running_.load() || current_ != base || (on_resync && resync_.load());
  });
}

void NmosRegistryClient::FailOverStep(const std::string& failed) {
  if (!FailOver(failed)) return;
  std::unique_lock hold(mutex_);
  wake_.wait_for(hold, timing_.fail_over_pause, [this] { return !running_.load(); });
}

bool NmosRegistryClient::Register(const std::string& base) {
  const int result = RegisterAll(base);
  if (result == kStopped) return false;
  if (result == kUnreachable) {
    FailOverStep(base);
    return false;
  }
  if (result == kRefused) {
    LOG(WARNING) << "NMOS registration with " << base << " failed; will retry";
    return true;
  }
  if (MarkRegistered(base)) LOG(INFO) << "NMOS node registered with " << base;
  return false;
}

bool NmosRegistryClient::MarkRegistered(const std::string& base) {
  std::lock_guard hold(mutex_);
  if (current_ != base) return false;
  registered_.store(true);
  return true;
}

bool NmosRegistryClient::FailOver(const std::string& failed) {
  std::lock_guard hold(mutex_);
  // Once registered in this run, the node moves with its registration.
  if (registered_.exchange(false) || registered_once_.load()) carry_over_.store(true);
  if (current_ != failed || registries_.empty()) return true;
  const auto found = std::find(registries_.begin(), registries_.end(), failed);
  const std::size_t next =
      found == registries_.end() ? 0 : (static_cast<std::size_t>(found - registries_.begin()) + 1) % registries_.size();
  current_ = registries_[next];
  LOG(WARNING) << "NMOS registry " << failed << " is not answering; trying " << current_;
  return next == 0;
}

int NmosRegistryClient::RegisterAll(const std::string& base) {
  if (!node_) return kRefused;
  auto client = Client(base);
  if (!client) return kUnreachable;
  // A registration made while not registered there that finds the node
  // known meets what an earlier registration left behind.
  const bool was_registered = registered_.load();
  // This pass posts the resources as they are now.
  resync_.store(false);
  posts_left_ = false;
  const std::vector<RegistrationItem> items = node_->GetRegistrationItems();
  if (items.empty()) return kRefused;
  bool node_accepted = false;
  for (const RegistrationItem& item : items) {
    if (!running_.load()) {
      cut_after_node_ = node_accepted && !was_registered && Current() == base;
      return kStopped;
    }
    // An update of many resources, or a slow registry, leaves the heartbeat on
    // its time: one that falls due goes between two posts. One that fails
    // ends the pass, which goes again, and leaves the next heartbeat due at
    // once, so that the registry's loss is found as it would have been.
    if (was_registered && Clock::now() >= BeatDue(base) && !Heartbeat(base)) {
      last_beats_.erase(base);
      resync_.store(true);
      return kUnreachable;
    }
    const std::string body = nlohmann::json{{"type", item.type}, {"data", item.data}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto answer = Bounded(*client, timing_, [&] { return client->Post(kResourcePath, body, "application/json"); },
                         body.size());
    const bool is_node = item.type == "node";
    if (answer && answer->status < 500 && is_node && !was_registered && answer->status == 200) {
      LOG(INFO) << "NMOS registry already had this node; deleting and registering again";
      Bounded(*client, timing_, [&] { return client->Delete(ResourcePathOf(item)); });
      answer = Bounded(*client, timing_, [&] { return client->Post(kResourcePath, body, "application/json"); },
                       body.size());
      if (!answer) {
        LOG(ERROR) << "NMOS POST " << item.type << " " << item.id << " no response";
        return kUnreachable;
      }
    }
    if (!answer || answer->status >= 500) {
      LOG(ERROR) << "NMOS POST " << item.type << " " << item.id << " "
                 << (answer ? "status " + std::to_string(answer->status) : std::string("no response"));
      // A registry that does not answer one post answers none: going on
      // would hold the pass, and the fail-over, a time-out per resource. The
      // pass goes again where it ends up.
      if (is_node || !answer) {
        resync_.store(true);
        return kUnreachable;
      }
      posts_left_ = true;
      continue;
    }
    if (answer->status == 200 || answer->status == 201) {
      if (is_node) node_accepted = true;
      accepted_.emplace(item.type, item.id);
      continue;
    }
    LOG(ERROR) << "NMOS POST " << item.type << " " << item.id << " status " << answer->status;
    if (is_node) return kRefused;
  }
  if (!node_accepted) return kRefused;
  registered_once_.store(true);
  // Removals of what the node no longer holds are left to the stop's.
  if (!running_.load()) {
    cut_after_node_ = !was_registered && Current() == base;
    return kStopped;
  }
  if (!DeleteGone(*client, base, items, was_registered)) {
    resync_.store(true);
    return kUnreachable;
  }
  return kAccepted;
}

bool NmosRegistryClient::DeleteGone(httplib::Client& client, const std::string& base,
                                    const std::vector<RegistrationItem>& items, bool beating) {
  gone_left_ = false;
  std::set<std::pair<std::string, std::string>> held;
  for (const RegistrationItem& item : items) held.emplace(item.type, item.id);
  std::vector<std::pair<std::string, std::string>> gone;
  std::ranges::set_difference(accepted_, held, std::back_inserter(gone));
  if (gone.empty()) return true;
  // Children before what they name, as at stop.
  std::ranges::stable_sort(gone, std::greater<>{}, [](const auto& entry) { return RegistrationRank(entry.first); });
  std::size_t removed = 0;
  for (const auto& [type, id] : gone) {
    // Many removals keep the heartbeat on its time, as many posts do.
    if (beating && Clock::now() >= BeatDue(base) && !Heartbeat(base)) {
      last_beats_.erase(base);
      return false;
    }
    const auto answer = Bounded(client, timing_, [&] { return client.Delete(ResourcePathOf(type, id)); });
    if (!answer) {
      LOG(WARNING) << "NMOS DELETE " << type << " " << id << " no response";
      return false;
    }
    // A registry that has lost the resource (404) holds it no more either;
    // one that fails (5xx) is asked again after the next heartbeat it
    // answers: a registry drops nothing of a node that heartbeats, and no
    // other pass may come while the node stays as it is.
    if (answer->status >= 500) {
      LOG(ERROR) << "NMOS DELETE " << type << " " << id << " status " << answer->status;
      gone_left_ = true;
      continue;
    }
    accepted_.erase({type, id});
    ++removed;
  }
  if (removed > 0)
    LOG(INFO) << "NMOS removed " << removed << " resource(s) "
              << (items.empty() ? "a registration cut by the stop had posted" : "the node no longer holds")
              << " from registry " << base;
  return true;
}

void NmosRegistryClient::RemoveGoneAgain(const std::string& base) {
  auto client = Client(base);
  if (!client || !node_) return;
  // Unanswered, it tells what a failed heartbeat would: the node moves on,
  // and the pass where it ends up removes what is left.
  if (!DeleteGone(*client, base, node_->GetRegistrationItems(), true)) {
    resync_.store(true);
    LOG(WARNING) << "NMOS removals at " << base << " not answered";
    FailOverStep(base);
  }
}

NmosRegistryClient::Beat NmosRegistryClient::HeartbeatAnswer(const std::string& base) {
  auto client = Client(base);
  if (!client) return kBeatFailed;
  // A heartbeat has no body, so it has no Content-Type either.
  RecordBeat(base, Clock::now());
  const auto answer = Bounded(*client, timing_, [&] { return client->Post(kHealthPath + node_id_); });
  if (!answer) return kBeatFailed;
  if (answer->status == 404) return kBeatUnknown;
  return answer->status == 200 || answer->status == 201 ? kBeatAccepted : kBeatFailed;
}

bool NmosRegistryClient::Heartbeat(const std::string& base) {
  const Beat beat = HeartbeatAnswer(base);
  if (beat == kBeatUnknown) registered_.store(false);
  return beat != kBeatFailed;
}

void NmosRegistryClient::DeleteAll(const std::string& base) {
  auto client = Client(base);
  if (!client) return;
  std::vector<RegistrationItem> items = node_ ? node_->GetRegistrationItems() : std::vector<RegistrationItem>{};
  // First what a registry was left holding of resources already gone.
  if (!DeleteGone(*client, base, items, false)) {
    registered_.store(false);
    return;
  }
  accepted_.clear();
  std::reverse(items.begin(), items.end());
  for (const RegistrationItem& item : items) {
    if (Bounded(*client, timing_, [&] { return client->Delete(ResourcePathOf(item)); })) continue;
    // A registry that does not answer one removal answers none: asking it
    // for each resource would hold the node's stop a time-out per resource.
    // It drops what it holds of the node once the heartbeats stop.
    LOG(WARNING) << "NMOS DELETE " << item.type << " " << item.id
                 << " no response; the rest is left to the registry's health expiry";
    registered_.store(false);
    return;
  }
  LOG(INFO) << "NMOS resources removed from registry " << base;
  registered_.store(false);
}

}  // namespace nmos
