/*
 * Two kinds of thread meet here: one worker that runs the relay's tick, and the pull threads that
 * the tick starts and stops through Keep. A pull's loop alternates Once and Pause; Once brackets
 * the call with Begin and End, and the loop reports each message through Heard. The worker ends a
 * blocked call by cancelling the context Begin stored, for good in Cancel or just for that call in
 * CancelSilent. Ending a pull joins its thread, so the worker can wait for a loop to wind down.
 */
#include "mesh/relays/MeshPullSet.h"

#include <grpcpp/grpcpp.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>

#include "logging/Log.h"
#include "logging/WiringReport.h"

namespace {

std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr const char* kPeerRefreshVariable = "ORVEX_MESH_PEER_REFRESH_MS";

}  // namespace

std::optional<std::chrono::milliseconds> MeshPullSet::PeerRefreshFrom(const char* text) {
  if (text == nullptr) return std::nullopt;
  const char* end = text + std::strlen(text);
  long long read = 0;
  const auto [at, error] = std::from_chars(text, end, read);
  // The whole text must be digits: "2500" gives 2500 ms, while "10s" stops before the end and is
  // refused, as is a number too large for long long.
  if (error != std::errc() || at != end || read < 1 || read > kLongestPeerRefresh.count()) return std::nullopt;
  return std::chrono::milliseconds(read);
}

std::chrono::milliseconds MeshPullSet::PeerRefresh() {
  static const std::chrono::milliseconds refresh = [] {
    const char* text = std::getenv(kPeerRefreshVariable);
    if (text == nullptr) return kPeerRefresh;
    if (const auto set = PeerRefreshFrom(text)) {
      LOG(INFO) << "mesh peer streams: refreshed every " << set->count() << " ms (" << kPeerRefreshVariable
                << "), a call silent for " << 3 * set->count() << " ms is made again";
      return *set;
    }
    LOG(WARNING) << "mesh peer streams: " << kPeerRefreshVariable << " \"" << text
                 << "\" is not a whole number of milliseconds from 1 to " << kLongestPeerRefresh.count()
                 << "; refreshed every " << kPeerRefresh.count() << " ms";
    return kPeerRefresh;
  }();
  return refresh;
}

std::shared_ptr<grpc::ClientContext> MeshPullSet::Pull::Begin() {
  auto context = std::make_shared<grpc::ClientContext>();
  // Set before the context is stored, so CancelSilent cannot judge the new call by the last
  // message of the one before.
  heard_ns_ = SteadyNs();
  std::lock_guard hold(mutex_);
  context_ = context;
  silenced_ = false;
  // Cancel sets stop_ under the same mutex, so either this check sees it or Cancel finds the
  // stored context; no call slips between.
  if (stop_) return nullptr;
  return context;
}

bool MeshPullSet::Pull::Once(const ChannelSource& source, std::int32_t core, const Call& call,
                             const std::string& ended) {
  std::string error;
  const auto channel = source ? source(core, &error) : nullptr;
  // No channel counts as a finished attempt: the caller pauses and tries again.
  if (!channel) return true;
  const auto context = Begin();
  if (!context) return false;
  const grpc::Status status = call(channel, context.get());
  End();
  // OK (0) and CANCELLED (1) lie below UNKNOWN (2), so a normal end and a cancelled call stay out
  // of the log.
  if (!stopping() && status.error_code() >= grpc::StatusCode::UNKNOWN) LOG(INFO) << ended << status.error_message();
  return true;
}

void MeshPullSet::Pull::End() {
  std::lock_guard hold(mutex_);
  context_.reset();
}

void MeshPullSet::Pull::Heard() {
  heard_ns_ = SteadyNs();
  silence_told_ = false;
}

bool MeshPullSet::Pull::Pause() const {
  for (int step = 0; step < 30; ++step) {
    if (stop_) return false;
    // With the default 3000 ms a step is 100 ms, which bounds how long Cancel waits on a pausing
    // pull.
    std::this_thread::sleep_for(pause_ / 30);
  }
  return !stop_;
}

void MeshPullSet::Pull::Cancel() {
  {
    std::lock_guard hold(mutex_);
    stop_ = true;
    if (context_) context_->TryCancel();
  }
  // Joined with the mutex released, since the ending call needs it in End.
  if (thread_.joinable()) thread_.join();
}

MeshPullSet::MeshPullSet(std::string name, std::chrono::milliseconds period)
    : name_(std::move(name)), period_(period) {}

MeshPullSet::~MeshPullSet() { Stop(); }

void MeshPullSet::Start(std::function<void()> tick) {
  worker_ = std::thread([this, tick = std::move(tick)] { Run(tick); });
}

void MeshPullSet::Stop() {
  {
    std::lock_guard hold(wake_mutex_);
    // Changed under the mutex so the worker cannot miss the wake-up between testing stop_ and
    // going to sleep.
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  StopPulls();
}

void MeshPullSet::Run(const std::function<void()>& tick) {
  for (;;) {
    {
      std::unique_lock hold(wake_mutex_);
      // The wait comes first, so the first tick runs one period after Start.
      wake_.wait_for(hold, period_, [this] { return stop_; });
      if (stop_) return;
    }
    try {
      tick();
    } catch (const std::exception& error) {
      LOG(ERROR) << name_ << ": " << error.what();
    }
  }
}

void MeshPullSet::Keep(const std::map<Key, std::string>& wanted,
                       const std::function<std::int32_t(std::int32_t)>& instance_of, const Loop& loop,
                       const std::function<void(const Key&)>& stopped) {
  for (auto it = pulls_.begin(); it != pulls_.end();) {
    if (wanted.contains(it->first) && it->second->instance_ == instance_of(it->first.first)) {
      ++it;
      continue;
    }
    // Returns once the loop has ended, so stopped can drop what the pull left without the pull
    // adding more.
    it->second->Cancel();
    if (stopped) stopped(it->first);
    it = pulls_.erase(it);
  }
  for (const auto& [key, uuid] : wanted) {
    if (pulls_.contains(key)) continue;
    auto pull = std::make_unique<Pull>(period_);
    pull->instance_ = instance_of(key.first);
    Pull& started = *pull;
    try {
      // The reference stays valid when the unique_ptr moves into the map, because the Pull itself
      // does not move.
      started.thread_ = std::thread([this, &started, loop, key, uuid] {
        try {
          loop(started, key.first, key.second, uuid);
        } catch (const std::exception& error) {
          LOG(ERROR) << name_ << ": the pull from core " << key.first << " for line " << key.second
                     << " ended: " << error.what();
        }
      });
    } catch (const std::system_error&) {
      // The key is not in the map yet, so the next tick that wants it tries again; Run logs this
      // error.
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread constructor failed");
    }
    pulls_.emplace(key, std::move(pull));
  }
}

void MeshPullSet::CancelSilent(std::chrono::milliseconds limit, const std::function<void(const Key&)>& silent) {
  const std::int64_t now = SteadyNs();
  const std::int64_t longest = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  std::vector<Key> told;
  for (auto& [key, pull] : pulls_) {
    std::lock_guard hold(pull->mutex_);
    // Skips pulls between calls and calls already cancelled; with a 30000 ms limit, exactly 30 s
    // of silence is still allowed.
    if (!pull->context_ || pull->silenced_ || now - pull->heard_ns_.load() <= longest) continue;
    pull->silenced_ = true;
    pull->context_->TryCancel();
    if (!pull->silence_told_.exchange(true)) told.push_back(key);
  }
  // Called after the pull mutexes are released, so the callback does not hold up a pull.
  if (silent)
    for (const Key& key : told) silent(key);
}

void MeshPullSet::StopPulls() {
  for (auto& [key, pull] : pulls_) pull->Cancel();
  pulls_.clear();
}

std::vector<std::string> MeshPullSet::Mesh::Unset() const {
  return orvex::WiringReport::Unset({{"core_id", bool(core_id)},
                                     {"running", bool(running)},
                                     {"mesh_state", bool(mesh_state)},
                                     {"channel", bool(channel)},
                                     {"shared_lines", bool(shared_lines)}});
}
