#pragma once

// Where the panels tell the panel service of their changes: the service's
// configuration streams hear that a panel changed (its configuration is read
// again from the registry) and its key-change streams hear each key's new
// state and level; its connections hear that every panel went at once (the
// registry torn down with the audio system, whose streams went with it). The
// service installs its static functions once; until then, and in programs
// without the service, the changes go nowhere.
//
// Panels call these with none of their own locks held: the service converts
// the panel under its stream lock, which takes the panel's lock.

#include <atomic>
#include <cstdint>
#include <memory>

class AES67Worker;

class PanelChangeNotifier {
 public:
  using PanelChangedHook = bool (*)(std::int32_t panel_id, const std::shared_ptr<AES67Worker>& worker);
  using KeyChangedHook = void (*)(std::int32_t panel_id, std::uint32_t key_position, std::uint32_t state,
                                  std::int32_t level_db);
  using PanelsGoneHook = void (*)();

  static PanelChangeNotifier& Instance();

  void Install(PanelChangedHook panel_changed, KeyChangedHook key_changed, PanelsGoneHook panels_gone = nullptr);

  void PanelChanged(std::int32_t panel_id, const std::shared_ptr<AES67Worker>& worker) const;
  void KeyChanged(std::int32_t panel_id, std::uint32_t key_position, std::uint32_t state,
                  std::int32_t level_db) const;
  // Every panel was taken out of the registry at once.
  void PanelsGone() const;

 private:
  std::atomic<PanelChangedHook> panel_changed_{nullptr};
  std::atomic<KeyChangedHook> key_changed_{nullptr};
  std::atomic<PanelsGoneHook> panels_gone_{nullptr};
};
