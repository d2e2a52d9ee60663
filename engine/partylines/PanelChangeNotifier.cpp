/*
 * Passes panel and key changes on to three installed function pointers, each kept in its own
 * atomic so that callers need no lock; a null pointer drops the call.
 */
#include "partylines/PanelChangeNotifier.h"

PanelChangeNotifier& PanelChangeNotifier::Instance() {
  static PanelChangeNotifier notifier;
  return notifier;
}

void PanelChangeNotifier::Install(PanelChangedHook panel_changed, KeyChangedHook key_changed,
                                  PanelsGoneHook panels_gone) {
  // Stored one at a time: a change reported during Install may meet a new hook beside an old one.
  panel_changed_.store(panel_changed, std::memory_order_release);
  key_changed_.store(key_changed, std::memory_order_release);
  panels_gone_.store(panels_gone, std::memory_order_release);
}

void PanelChangeNotifier::PanelChanged(std::int32_t panel_id, const std::shared_ptr<AES67Worker>& worker) const {
  // Loaded once, so the pointer tested is the pointer called.
  if (const auto hook = panel_changed_.load(std::memory_order_acquire)) hook(panel_id, worker);
}

void PanelChangeNotifier::KeyChanged(std::int32_t panel_id, std::uint32_t key_position, std::uint32_t state,
                                     std::int32_t level_db) const {
  if (const auto hook = key_changed_.load(std::memory_order_acquire)) hook(panel_id, key_position, state, level_db);
}

void PanelChangeNotifier::PanelsGone() const {
  if (const auto hook = panels_gone_.load(std::memory_order_acquire)) hook();
}
