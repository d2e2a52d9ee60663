#pragma once

// The tray icon: one of three icons of our own, chosen from the supervisor's
// state (a filled green wave while the engine runs, an amber ring while it
// starts, a grey crossed wave otherwise), shown through an ayatana
// AppIndicator (a StatusNotifier item, or an XEmbed tray icon where no
// StatusNotifier host runs).

#include <filesystem>
#include <string>

#include "EngineSupervisor.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace orvex::launcher {

class MenuBarIcon {
 public:
  // The icon names, the files "<name>.png" in the icon folder.
  static constexpr const char* kRunning = "orvexcore-running";
  static constexpr const char* kStarting = "orvexcore-starting";
  static constexpr const char* kStopped = "orvexcore-stopped";

  static const char* iconName(const EngineSupervisor::State& state);
  // Draws the three icons into the folder; false when they could not be written.
  static bool writeIcons(const std::filesystem::path& folder);

  explicit MenuBarIcon(const std::filesystem::path& icon_folder);
  ~MenuBarIcon();
  MenuBarIcon(const MenuBarIcon&) = delete;
  MenuBarIcon& operator=(const MenuBarIcon&) = delete;

  void show(const EngineSupervisor::State& state, GtkWidget* menu);

 private:
  AppIndicator* indicator_ = nullptr;
};

}  // namespace orvex::launcher
