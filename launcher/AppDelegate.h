#pragma once

// The tray application: owns the one supervisor, starts it once the GTK main
// loop runs, redraws the icon and the menu at every change of its state,
// carries out the menu's actions and, when the application quits (the menu,
// Ctrl+Q, SIGTERM, or an update that is being installed), stops the engine
// before the main loop ends.

#include <filesystem>
#include <memory>
#include <string>

#include "EngineSupervisor.h"
#include "GLibMainLoopTimers.h"
#include "MenuBarIcon.h"
#include "MenuContent.h"

namespace orvex::launcher {

class AppDelegate {
 public:
  explicit AppDelegate(EngineSupervisor::Settings settings);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  void applicationDidFinishLaunching();
  // Stops the engine (at most 10 s) and ends the main loop.
  void applicationShouldTerminate();

  // The XDG autostart entry that starts the launcher at login.
  static std::filesystem::path autostartFile();
  static std::string autostartEntry(const std::filesystem::path& program);
  // Writes the entry for the program into file; empty when it is in place,
  // else why not.
  static std::string writeAutostartEntry(const std::filesystem::path& file, const std::filesystem::path& program);
  // Whether the desktop starts the entry in file at login: what "Start at
  // Login" shows.
  static bool autostartEnabled(const std::filesystem::path& file);

 private:
  void redraw();
  void perform(MenuAction action);
  void setStartAtLogin(bool enabled);

  GLibMainLoopTimers timers_;
  std::unique_ptr<EngineSupervisor> engine_;
  std::unique_ptr<MenuBarIcon> icon_;
  bool startAtLogin_ = false;
  bool quitting_ = false;
};

}  // namespace orvex::launcher
