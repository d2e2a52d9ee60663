/*
 * Runs delayed and repeating callbacks as GLib timeout sources on the default main context. Both
 * kinds go through add, which keeps a Timer in timers_ and hands GLib its raw address; fire gets
 * that address back, and cancel or the destructor withdraws the source. The map tells whether a
 * timer still lives and has no lock, so calls belong on the thread that runs the loop.
 */
#include "GLibMainLoopTimers.h"

#include <glib.h>

namespace orvex::launcher {

struct GLibMainLoopTimers::Timer {
  GLibMainLoopTimers* owner = nullptr;
  TimerId id = 0;
  bool repeat = false;
  guint source = 0;
  std::function<void()> action;
};

GLibMainLoopTimers::GLibMainLoopTimers() = default;

GLibMainLoopTimers::~GLibMainLoopTimers() {
  // The sources hold raw Timer pointers that die with the map, so they go first.
  for (auto& [id, timer] : timers_) g_source_remove(timer->source);
}

MainLoopTimers::Clock::time_point GLibMainLoopTimers::now() { return Clock::now(); }

MainLoopTimers::TimerId GLibMainLoopTimers::after(std::chrono::milliseconds delay, std::function<void()> action) {
  return add(delay, false, std::move(action));
}

MainLoopTimers::TimerId GLibMainLoopTimers::every(std::chrono::milliseconds period, std::function<void()> action) {
  return add(period, true, std::move(action));
}

MainLoopTimers::TimerId GLibMainLoopTimers::add(std::chrono::milliseconds delay, bool repeat,
                                                std::function<void()> action) {
  auto timer = std::make_unique<Timer>();
  timer->owner = this;
  timer->id = next_++;
  timer->repeat = repeat;
  timer->action = std::move(action);
  // A negative delay becomes 0; cast to guint unclamped, -5 ms would wait about 49 days. The Timer
  // keeps its address when the unique_ptr moves into the map.
  timer->source = g_timeout_add(static_cast<guint>(delay.count() < 0 ? 0 : delay.count()), &fire, timer.get());
  const TimerId id = timer->id;
  timers_.emplace(id, std::move(timer));
  return id;
}

int GLibMainLoopTimers::fire(void* data) {
  auto* timer = static_cast<Timer*>(data);
  GLibMainLoopTimers* owner = timer->owner;
  const TimerId id = timer->id;
  if (!timer->repeat) {
    // The entry goes before the action runs, so that the action may cancel
    // or add timers freely.
    auto node = owner->timers_.extract(id);
    node.mapped()->action();
    return G_SOURCE_REMOVE;
  }
  // Copied, because an action that cancels its own timer erases the Timer that holds the original.
  std::function<void()> action = timer->action;
  action();
  // The action may have cancelled its own timer.
  return owner->timers_.contains(id) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void GLibMainLoopTimers::cancel(TimerId id) {
  auto found = timers_.find(id);
  if (found == timers_.end()) return;
  // Also from inside the timer's own action: a source destroyed while it is
  // dispatched is not dispatched again, whatever fire answers.
  GSource* source = g_main_context_find_source_by_id(nullptr, found->second->source);
  if (source != nullptr && !g_source_is_destroyed(source)) g_source_destroy(source);
  timers_.erase(found);
}

void GLibMainLoopTimers::serve(std::chrono::milliseconds slice) {
  bool over = false;
  // Bounds the blocking iteration below, which would otherwise sleep until some other event came.
  const guint source = g_timeout_add(static_cast<guint>(slice.count()), [](void* flag) -> int {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &over);
  g_main_context_iteration(nullptr, TRUE);
  // Another event can end the iteration first; the source must then go, since it points at a local
  // variable.
  if (!over) g_source_remove(source);
}

}  // namespace orvex::launcher
