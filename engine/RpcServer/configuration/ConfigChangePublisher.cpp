#include "RpcServer/configuration/ConfigChangePublisher.h"

#include <map>
#include <set>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/reflection.h>

#include "common/ConfigurationGeneration.h"
#include "config/delta/ConfigDelta.h"
#include "system.pb.h"

namespace {

// The live fields are the values of the moment that the delta of a
// configuration apply ignores too (config_delta::IsLiveField): levels,
// activity, counters, live statuses, the statuses of devices, the state of a
// panel's keys and the members a party line has now.
using config_delta::IsLiveField;

// Where the live fields of a message type are: its own, and the message
// fields whose types can hold one, themselves or further down, each with the
// plan of its type. A type that cannot (a party-line member, a key) is not
// walked, so the strip of a plant's configuration costs its few live-bearing
// fields, not its ten thousand members. Types are fixed for the run: each is
// worked out once, with the plans below it, and a strip walks the plans
// without looking any up.
struct LiveFieldPlan {
  std::vector<const google::protobuf::FieldDescriptor*> live;
  std::vector<std::pair<const google::protobuf::FieldDescriptor*, const LiveFieldPlan*>> nested;
};

const LiveFieldPlan& PlanOf(const google::protobuf::Descriptor* type) {
  static std::mutex mutex;
  static std::unordered_map<const google::protobuf::Descriptor*, LiveFieldPlan> plans;
  std::lock_guard hold(mutex);
  if (const auto it = plans.find(type); it != plans.end()) return it->second;
  // Whether a type can hold a live field; a type met again on the way down
  // (a recursive message) adds nothing new.
  std::unordered_map<const google::protobuf::Descriptor*, bool> known;
  std::unordered_set<const google::protobuf::Descriptor*> visiting;
  const std::function<bool(const google::protobuf::Descriptor*)> may = [&](const google::protobuf::Descriptor* d) {
    if (const auto it = known.find(d); it != known.end()) return it->second;
    if (!visiting.insert(d).second) return false;
    bool found = false;
    for (int i = 0; i < d->field_count() && !found; ++i) {
      const auto* field = d->field(i);
      found = IsLiveField(*field) ||
              (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE && may(field->message_type()));
    }
    visiting.erase(d);
    if (found || visiting.empty()) known.emplace(d, found);
    return found;
  };
  // The plans of every type the walk can reach from `type`, made empty first
  // so that a recursive type points at its own plan (map nodes stay put).
  std::vector<const google::protobuf::Descriptor*> pending{type};
  std::vector<const google::protobuf::Descriptor*> made;
  while (!pending.empty()) {
    const auto* d = pending.back();
    pending.pop_back();
    if (!plans.try_emplace(d).second) continue;
    made.push_back(d);
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* field = d->field(i);
      if (!IsLiveField(*field) && field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE &&
          may(field->message_type()))
        pending.push_back(field->message_type());
    }
  }
  for (const auto* d : made) {
    LiveFieldPlan& plan = plans.find(d)->second;
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* field = d->field(i);
      if (IsLiveField(*field))
        plan.live.push_back(field);
      else if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE && may(field->message_type()))
        plan.nested.emplace_back(field, &plans.find(field->message_type())->second);
    }
  }
  return plans.find(type)->second;
}

// With the message's reflection (that of every element of a list, all of one type).
void StripWith(const LiveFieldPlan& plan, google::protobuf::Message* message,
               const google::protobuf::Reflection* reflection) {
  for (const auto* field : plan.live) {
    // Only what is set is cleared: most live values of a configuration are at their defaults.
    if (field->is_repeated() ? reflection->FieldSize(*message, field) > 0 : reflection->HasField(*message, field))
      reflection->ClearField(message, field);
  }
  for (const auto& [field, nested] : plan.nested) {
    if (field->is_map()) {
      const int count = reflection->FieldSize(*message, field);
      for (int k = 0; k < count; ++k) {
        auto* element = reflection->MutableRepeatedMessage(message, field, k);
        StripWith(*nested, element, element->GetReflection());
      }
    } else if (field->is_repeated()) {
      // The elements walked in place: a plant's lists hold tens of thousands,
      // each looked up by index through the reflection otherwise.
      auto& elements = *reflection->MutableRepeatedPtrField<google::protobuf::Message>(message, field);
      const google::protobuf::Reflection* of_elements = elements.empty() ? nullptr : elements.begin()->GetReflection();
      for (auto& element : elements) StripWith(*nested, &element, of_elements);
    } else if (reflection->HasField(*message, field)) {
      auto* nested_message = reflection->MutableMessage(message, field);
      StripWith(*nested, nested_message, nested_message->GetReflection());
    }
  }
}

std::string DeterministicBytes(const google::protobuf::Message& message) {
  std::string bytes;
  google::protobuf::io::StringOutputStream stream(&bytes);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  message.SerializeToCodedStream(&coded);
  coded.Trim();
  return bytes;
}

// Where each top-level field of a message's deterministic bytes lies: the
// bytes hold the fields in the order of their numbers, the elements of a
// repeated field side by side. Empty when the bytes are not of that shape.
std::map<int, std::pair<std::size_t, std::size_t>> FieldRanges(const std::string& bytes) {
  std::map<int, std::pair<std::size_t, std::size_t>> ranges;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  in.SetTotalBytesLimit(static_cast<int>(bytes.size()) + 1);
  int last = 0;
  while (true) {
    const std::size_t start = static_cast<std::size_t>(in.CurrentPosition());
    const std::uint32_t tag = in.ReadTag();
    if (tag == 0) break;
    const int number = static_cast<int>(tag >> 3);
    bool read = false;
    switch (tag & 7) {
      case 0: {
        std::uint64_t value = 0;
        read = in.ReadVarint64(&value);
        break;
      }
      case 1: read = in.Skip(8); break;
      case 2: {
        std::uint32_t length = 0;
        read = in.ReadVarint32(&length) && in.Skip(static_cast<int>(length));
        break;
      }
      case 5: read = in.Skip(4); break;
      default: break;
    }
    if (!read || number < last) return {};
    const std::size_t end = static_cast<std::size_t>(in.CurrentPosition());
    if (number == last) {
      ranges[number].second = end;
    } else {
      ranges.emplace(number, std::pair{start, end});
      last = number;
    }
  }
  if (static_cast<std::size_t>(in.CurrentPosition()) != bytes.size()) return {};
  return ranges;
}

// The blocks of a revision's arena: small for a small configuration, a few
// large ones for a plant's.
constexpr std::size_t kArenaFirstBlock = 16 * 1024;
constexpr std::size_t kArenaLargestBlock = 1024 * 1024;

std::int64_t UnixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ConfigChangePublisher& ConfigChangePublisher::Instance() {
  static ConfigChangePublisher publisher;
  return publisher;
}

ConfigChangePublisher::ConfigChangePublisher() : ConfigChangePublisher(Timing{}) {}

ConfigChangePublisher::ConfigChangePublisher(Timing timing, Clock clock) : timing_(timing), clock_(std::move(clock)) {}

ConfigChangePublisher::~ConfigChangePublisher() { Stop(); }

void ConfigChangePublisher::StripLiveFields(google::protobuf::Message* message) {
  StripWith(PlanOf(message->GetDescriptor()), message, message->GetReflection());
}

void ConfigChangePublisher::Start(Builder builder) {
  std::lock_guard wake(wake_mutex_);
  if (running_) return;
  {
    std::lock_guard refresh(refresh_mutex_);
    builder_ = std::move(builder);
  }
  running_ = true;
  thread_ = std::thread([this] { Run(); });
}

void ConfigChangePublisher::Stop() {
  {
    std::lock_guard wake(wake_mutex_);
    if (!running_) return;
    running_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard refresh(refresh_mutex_);
  builder_ = nullptr;
}

void ConfigChangePublisher::MarkDirty() {
  bool first = false;
  {
    std::lock_guard wake(wake_mutex_);
    // The burst's settle time runs from its first mark, also while a refresh
    // is under way.
    first = !dirty_.exchange(true);
    if (first) first_mark_ = std::chrono::steady_clock::now();
  }
  // Only a burst's first mark wakes the thread: it waits the settle time from
  // that one, and the later marks are taken by the same refresh (a wake for
  // each of them only woke it to wait again, thousands of times a second
  // under a stream of changes).
  if (first) wake_.notify_all();
}

void ConfigChangePublisher::MarkDirtyIfMoved() {
  bool moved = false;
  {
    std::lock_guard refresh(refresh_mutex_);
    moved = !built_ || built_generation_ != orvex::ConfigurationGeneration::Current();
  }
  if (moved) MarkDirty();
}

void ConfigChangePublisher::StartSaving(Saver saver) {
  StartSaving(FieldSaver([saver = std::move(saver)](const audio_worker::GetFullConfigurationResponse& configuration,
                                                    const ChangedFields&) { saver(configuration); }));
}

void ConfigChangePublisher::StartSaving(FieldSaver saver) {
  {
    std::lock_guard refresh(refresh_mutex_);
    saver_ = std::move(saver);
    save_pending_ = true;
    unsaved_.reset();
  }
  MarkDirty();
}

void ConfigChangePublisher::MarkUnrevisedChange() { unrevised_.store(true); }

void ConfigChangePublisher::StopSaving() {
  {
    std::lock_guard refresh(refresh_mutex_);
    if (saver_) {
      if (dirty_.exchange(false) || save_pending_ || unrevised_.load()) RefreshLocked(true);
      saver_ = nullptr;
    }
    save_pending_ = false;
  }
  Deliver();
}

void ConfigChangePublisher::SaveNow() {
  {
    std::lock_guard refresh(refresh_mutex_);
    RefreshLocked(true);
  }
  Deliver();
}

void ConfigChangePublisher::Rebaseline() {
  {
    std::lock_guard refresh(refresh_mutex_);
    save_pending_ = false;
    RefreshLocked(false);
    // What the store holds is not known from here on.
    unsaved_.reset();
  }
  Deliver();
}

void ConfigChangePublisher::Hold() {
  std::lock_guard refresh(refresh_mutex_);
  ++held_;
}

void ConfigChangePublisher::Release() {
  {
    std::lock_guard refresh(refresh_mutex_);
    if (held_ > 0) --held_;
    if (held_ > 0) return;
  }
  MarkDirty();
}

ConfigChangePublisher::Snapshot ConfigChangePublisher::Subscribe(std::uint64_t id, Callback callback) {
  Snapshot current;
  {
    std::lock_guard refresh(refresh_mutex_);
    current = RefreshLocked(true);
    auto subscriber = std::make_shared<Subscriber>();
    subscriber->callback = std::move(callback);
    if (auto old = subscribers_.find(id); old != subscribers_.end()) old->second->active = false;
    subscribers_[id] = std::move(subscriber);
  }
  Deliver();
  return current;
}

void ConfigChangePublisher::Unsubscribe(std::uint64_t id) {
  std::shared_ptr<Subscriber> removed;
  {
    std::lock_guard refresh(refresh_mutex_);
    auto it = subscribers_.find(id);
    if (it == subscribers_.end()) return;
    removed = std::move(it->second);
    subscribers_.erase(it);
  }
  removed->active = false;
  // A callback that is running on another thread finishes before this returns.
  std::unique_lock lock(delivery_mutex_);
  if (deliverer_ == std::this_thread::get_id()) return;
  delivered_.wait(lock, [&] { return calling_ != removed.get(); });
}

ConfigChangePublisher::Snapshot ConfigChangePublisher::RefreshLocked(bool save_allowed) {
  if (!builder_ || held_ > 0) return last_;
  // Read before building: a change made during the build moves it again.
  built_generation_ = orvex::ConfigurationGeneration::Current();
  built_ = true;
  built_at_ = clock_();
  // The revision is built on an arena of its own: a plant's configuration is
  // tens of thousands of small messages, which the arena hands out from a few
  // large blocks and drops at once with the revision (or at once here, when
  // the build changed nothing).
  google::protobuf::ArenaOptions options;
  options.start_block_size = kArenaFirstBlock;
  options.max_block_size = kArenaLargestBlock;
  auto arena = std::make_shared<google::protobuf::Arena>(options);
  auto* snapshot = google::protobuf::Arena::CreateMessage<audio_worker::GetConfigStreamResponse>(arena.get());
  audio_worker::GetFullConfigurationResponse& configuration = *snapshot->mutable_configuration();
  builder_(&configuration);
  builds_.fetch_add(1);
  StripLiveFields(&configuration);
  std::string bytes = DeterministicBytes(configuration);
  if (last_ && bytes == last_bytes_) {
    if (save_allowed && (save_pending_ || unrevised_.load()) && saver_) SaveLocked();
    return last_;
  }
  // The fields this revision changed, added to those changed since the last save.
  auto fields = FieldRanges(bytes);
  if (unsaved_ && last_ && !fields.empty() && !last_fields_.empty()) {
    const auto view = [](const std::string& all, const std::pair<std::size_t, std::size_t>& range) {
      return std::string_view(all).substr(range.first, range.second - range.first);
    };
    std::set<int> changed(unsaved_->begin(), unsaved_->end());
    for (const auto& [number, range] : fields) {
      const auto before = last_fields_.find(number);
      if (before == last_fields_.end() || view(bytes, range) != view(last_bytes_, before->second))
        changed.insert(number);
    }
    for (const auto& [number, range] : last_fields_)
      if (!fields.contains(number)) changed.insert(number);
    unsaved_->assign(changed.begin(), changed.end());
  } else {
    unsaved_.reset();
  }
  last_fields_ = std::move(fields);
  snapshot->set_revision(++revision_);
  snapshot->set_changed_at_unix_ms(UnixMillisNow());
  // The arena owns the message: the revision's last holder drops the arena.
  last_ = Snapshot(snapshot, [arena = std::move(arena)](const audio_worker::GetConfigStreamResponse*) mutable {
    arena.reset();
  });
  last_bytes_ = std::move(bytes);
  if (!subscribers_.empty()) {
    Delivery delivery{last_, {}};
    for (const auto& [id, subscriber] : subscribers_) delivery.subscribers.push_back(subscriber);
    std::lock_guard lock(delivery_mutex_);
    deliveries_.push_back(std::move(delivery));
  }
  if (save_allowed && saver_) SaveLocked();
  return last_;
}

void ConfigChangePublisher::SaveLocked() {
  save_pending_ = false;
  unrevised_.store(false);
  const ChangedFields changed = std::move(unsaved_);
  // The next save is told what changed after this one.
  unsaved_.emplace();
  saver_(last_->configuration(), changed);
}

void ConfigChangePublisher::Deliver() {
  std::unique_lock lock(delivery_mutex_);
  // Whoever delivers already hands out what was queued meanwhile, in order.
  if (deliverer_ != std::thread::id{}) return;
  deliverer_ = std::this_thread::get_id();
  while (!deliveries_.empty()) {
    Delivery delivery = std::move(deliveries_.front());
    deliveries_.pop_front();
    for (const auto& subscriber : delivery.subscribers) {
      if (!subscriber->active) continue;
      calling_ = subscriber.get();
      lock.unlock();
      subscriber->callback(delivery.snapshot);
      lock.lock();
      calling_ = nullptr;
      delivered_.notify_all();
    }
  }
  deliverer_ = {};
  delivered_.notify_all();
}

void ConfigChangePublisher::Run() {
  std::unique_lock wake(wake_mutex_);
  while (running_) {
    wake_.wait_for(wake, timing_.wake, [&] { return dirty_.load() || !running_; });
    if (!running_) break;
    const bool marked = dirty_.load();
    if (marked) {
      // Further marks during the settle time are absorbed into this refresh.
      // A burst that began during the last refresh has had part of its
      // settle time already, so a change waits the settle time and one
      // refresh, not a refresh, the settle time and another.
      const auto until = first_mark_ + timing_.settle;
      wake_.wait_until(wake, until, [&] { return !running_; });
      if (!running_) break;
      dirty_.store(false);
    }
    wake.unlock();
    {
      std::lock_guard refresh(refresh_mutex_);
      // At the periodic wake only a moved generation, a save asked for or the
      // full interval since the last build is worth a build.
      const bool moved = !built_ || built_generation_ != orvex::ConfigurationGeneration::Current() ||
                         clock_() - built_at_ >= timing_.full;
      if ((!subscribers_.empty() || saver_) && (marked || moved || save_pending_)) RefreshLocked(true);
    }
    Deliver();
    wake.lock();
  }
}
