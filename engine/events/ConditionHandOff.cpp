#include "events/ConditionHandOff.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

#include "logging/Log.h"

namespace {

// Room reserved in every slot, so that writing a usual change copies text
// without allocating.
constexpr std::size_t kIdRoom = 128;
constexpr std::size_t kTitleRoom = 256;
constexpr std::size_t kDetailRoom = 512;

// The one thread that hands every ring's changes to the manager. Built after
// the manager, so it stops before the manager goes at exit.
class HandOffWorker {
 public:
  static HandOffWorker& Instance() {
    static HandOffWorker worker;
    return worker;
  }

  void Add(ConditionHandOff* ring) {
    std::lock_guard hold(mutex_);
    rings_.push_back(ring);
  }

  // After it returns the worker is not draining the ring and never will.
  void Remove(ConditionHandOff* ring) {
    if (gone().load(std::memory_order_acquire)) return;
    std::lock_guard hold(mutex_);
    rings_.erase(std::remove(rings_.begin(), rings_.end(), ring), rings_.end());
  }

  static std::atomic<bool>& gone() {
    static std::atomic<bool> flag{false};
    return flag;
  }

 private:
  HandOffWorker() {
    SystemEventManager::Instance();
    thread_ = std::thread([this] { Run(); });
  }

  ~HandOffWorker() {
    {
      std::lock_guard hold(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    gone().store(true, std::memory_order_release);
  }

  void Run() {
    std::unique_lock hold(mutex_);
    while (!stop_) {
      wake_.wait_for(hold, ConditionHandOff::kDrainInterval, [this] { return stop_; });
      for (ConditionHandOff* ring : rings_) ring->Drain();
    }
  }

  std::mutex mutex_;  // held while draining, so Remove waits for a drain in progress
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<ConditionHandOff*> rings_;
  std::thread thread_;
};

}  // namespace

ConditionHandOff::ConditionHandOff(std::string label, std::size_t capacity, DrainedBy drained_by)
    : label_(std::move(label)),
      drained_by_(drained_by),
      mask_(std::bit_ceil(std::max<std::size_t>(capacity, 2)) - 1),
      ring_(std::make_unique<Request[]>(mask_ + 1)),
      parked_(std::make_unique<Parked[]>(kParkedCells)) {
  for (std::size_t i = 0; i <= mask_; ++i) {
    ring_[i].turn.store(i, std::memory_order_relaxed);
    ring_[i].change.Reserve();
  }
  for (std::size_t i = 0; i < kParkedCells; ++i) parked_[i].change.Reserve();
  taken_.Reserve();
  if (drained_by_ == DrainedBy::kWorker) HandOffWorker::Instance().Add(this);
}

ConditionHandOff::~ConditionHandOff() {
  if (drained_by_ == DrainedBy::kWorker) HandOffWorker::Instance().Remove(this);
  Drain();
}

void ConditionHandOff::Change::Reserve() {
  condition_id.reserve(kIdRoom);
  title.reserve(kTitleRoom);
  detail.reserve(kDetailRoom);
}

void ConditionHandOff::Change::Set(bool is_raise, SystemEventManager::Severity s, SystemEventManager::Category c,
                                   std::string_view id, std::string_view t, std::string_view d, int entity,
                                   std::uint64_t session) {
  raise = is_raise;
  severity = s;
  category = c;
  entity_type = entity;
  session_id = session;
  condition_id.assign(id);
  title.assign(t);
  detail.assign(d);
}

void ConditionHandOff::Change::TakeFrom(Change& other) {
  raise = other.raise;
  severity = other.severity;
  category = other.category;
  entity_type = other.entity_type;
  session_id = other.session_id;
  condition_id.swap(other.condition_id);
  title.swap(other.title);
  detail.swap(other.detail);
}

// A slot whose turn equals the write position is free for that position;
// a lower turn means the reader has not yet taken what was written a lap ago.
ConditionHandOff::Request* ConditionHandOff::Claim(std::size_t& at) {
  at = write_at_.load(std::memory_order_relaxed);
  for (;;) {
    Request& request = ring_[at & mask_];
    const std::size_t turn = request.turn.load(std::memory_order_acquire);
    const auto lag = static_cast<std::ptrdiff_t>(turn - at);
    if (lag == 0) {
      if (write_at_.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) return &request;
    } else if (lag < 0) {
      return nullptr;
    } else {
      at = write_at_.load(std::memory_order_relaxed);  // another writer took this slot
    }
  }
}

void ConditionHandOff::Publish(Request* request) {
  const std::size_t at = request->turn.load(std::memory_order_relaxed);
  request->turn.store(at + 1, std::memory_order_release);
}

bool ConditionHandOff::Raise(std::string_view condition_id, SystemEventManager::Severity severity,
                             SystemEventManager::Category category, std::string_view title, std::string_view detail,
                             int entity_type, std::uint64_t session_id) {
  std::size_t at = 0;
  Request* request = Claim(at);
  if (request == nullptr)
    return Park(at, true, severity, category, condition_id, title, detail, entity_type, session_id);
  request->change.Set(true, severity, category, condition_id, title, detail, entity_type, session_id);
  Publish(request);
  return true;
}

bool ConditionHandOff::Clear(std::string_view condition_id) {
  constexpr auto kNone = SystemEventManager::Severity::kUnspecified;
  constexpr auto kNoCategory = SystemEventManager::Category::kUnspecified;
  std::size_t at = 0;
  Request* request = Claim(at);
  if (request == nullptr) return Park(at, false, kNone, kNoCategory, condition_id, {}, {}, 0, 0);
  request->change.Set(false, kNone, kNoCategory, condition_id, {}, {}, 0, 0);
  Publish(request);
  return true;
}

bool ConditionHandOff::Park(std::size_t at, bool raise, SystemEventManager::Severity severity,
                            SystemEventManager::Category category, std::string_view condition_id,
                            std::string_view title, std::string_view detail, int entity_type,
                            std::uint64_t session_id) {
  // Never waits: a cell another thread is in is passed over. Two cells may
  // then hold one id, parked before the same ring position: their order says
  // which was written last.
  const std::uint64_t order = parked_count_.fetch_add(1, std::memory_order_relaxed);
  auto fill = [&](Parked& cell) {
    cell.ready = true;
    cell.ticket = at;
    cell.order = order;
    cell.change.Set(raise, severity, category, condition_id, title, detail, entity_type, session_id);
    cell.busy.clear(std::memory_order_release);
    return true;
  };
  // The newest change of an id replaces the one parked for it.
  for (std::size_t i = 0; i < kParkedCells; ++i) {
    Parked& cell = parked_[i];
    if (cell.busy.test_and_set(std::memory_order_acquire)) continue;
    if (cell.ready && cell.change.condition_id == condition_id) return fill(cell);
    cell.busy.clear(std::memory_order_release);
  }
  for (std::size_t i = 0; i < kParkedCells; ++i) {
    Parked& cell = parked_[i];
    if (cell.busy.test_and_set(std::memory_order_acquire)) continue;
    if (!cell.ready) return fill(cell);
    cell.busy.clear(std::memory_order_release);
  }
  dropped_pending_.fetch_add(1, std::memory_order_relaxed);
  dropped_total_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool ConditionHandOff::HandParked(std::size_t before) {
  Parked* oldest = nullptr;
  for (std::size_t i = 0; i < kParkedCells; ++i) {
    Parked& cell = parked_[i];
    while (cell.busy.test_and_set(std::memory_order_acquire)) std::this_thread::yield();  // a writer's copy
    if (cell.ready && cell.ticket <= before &&
        (oldest == nullptr || cell.ticket < oldest->ticket ||
         (cell.ticket == oldest->ticket && cell.order < oldest->order))) {
      if (oldest != nullptr) oldest->busy.clear(std::memory_order_release);
      oldest = &cell;
      continue;  // held until handed
    }
    cell.busy.clear(std::memory_order_release);
  }
  if (oldest == nullptr) return false;
  taken_.TakeFrom(oldest->change);
  oldest->ready = false;
  oldest->busy.clear(std::memory_order_release);
  HandTaken();
  return true;
}

void ConditionHandOff::HandTaken() {
  SystemEventManager& manager = SystemEventManager::Instance();
  if (taken_.raise) {
    manager.Raise(taken_.condition_id, taken_.severity, taken_.category, taken_.title, taken_.detail,
                  taken_.entity_type, taken_.session_id);
  } else {
    manager.Clear(taken_.condition_id);
  }
}

void ConditionHandOff::Drain() {
  std::lock_guard hold(drain_mutex_);
  for (;;) {
    // A change parked while the ring was full goes after everything written before it.
    if (HandParked(read_at_)) continue;
    Request& request = ring_[read_at_ & mask_];
    // Taken and not yet written (or nothing there): what follows waits for the next drain.
    if (request.turn.load(std::memory_order_acquire) != read_at_ + 1) break;
    // Swapped, not copied: the slot keeps reserved room for its next writer.
    taken_.TakeFrom(request.change);
    request.turn.store(read_at_ + mask_ + 1, std::memory_order_release);
    ++read_at_;
    HandTaken();
  }
  if (const std::uint64_t dropped = dropped_pending_.exchange(0, std::memory_order_relaxed); dropped != 0) {
    LOG(WARNING) << label_ << ": " << dropped << " condition change(s) dropped, more came at once than the "
                 << capacity() << " the hand-off to the event store holds";
  }
}
