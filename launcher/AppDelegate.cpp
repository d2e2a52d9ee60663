#include "AppDelegate.h"

#include <glib-unix.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <fstream>
#include <iostream>
#include <system_error>

#include "LauncherPaths.h"

namespace orvex::launcher {
namespace fs = std::filesystem;

namespace {

// A desktop entry's Exec argument: in double quotes with the characters that
// are special inside them escaped, then the string escapes of the file
// format (backslashes doubled, line breaks and tabs as their escapes, which
// would otherwise end the value or the line) and "%" as "%%".
std::string ExecArgument(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
    if (c == '%') quoted += '%';
    switch (c) {
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        quoted += c;
    }
  }
  return quoted + "\"";
}

int QuitOnSignal(gpointer data) {
  static_cast<AppDelegate*>(data)->applicationShouldTerminate();
  return G_SOURCE_CONTINUE;
}

}  // namespace

fs::path AppDelegate::autostartFile() {
  return fs::path(g_get_user_config_dir()) / "autostart" / "orvexcore-launcher.desktop";
}

std::string AppDelegate::autostartEntry(const fs::path& program) {
  return "[Desktop Entry]\nType=Application\nName=OrvexCore\nComment=Starts the OrvexCore engine\nExec=" +
         ExecArgument(program.string()) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

// Written beside the entry and moved over it once whole: the toggle reads the
// entry's presence as "on", and a disk that fills up half-way through would
// otherwise leave an empty or cut entry that the desktop starts nothing from
// (or cut a good one that was there).
std::string AppDelegate::writeAutostartEntry(const fs::path& file, const fs::path& program) {
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  fs::path part = file;
  part += ".part";
  // Whatever an earlier write left there (a FIFO would hold the write).
  fs::remove(part, error);
  {
    std::ofstream out(part, std::ios::trunc);
    out << autostartEntry(program);
    out.close();
    if (!out) {
      fs::remove(part, error);
      return "cannot write " + part.string();
    }
  }
  fs::rename(part, file, error);
  if (error) {
    const std::string why = "cannot put " + file.string() + " in place: " + error.message();
    fs::remove(part, error);
    return why;
  }
  return {};
}

// As the desktop reads it: an entry it can read, not hidden (the XDG
// autostart rule for an entry the user removed) and not switched off by the
// desktop's own startup settings, which edit the file rather than remove it.
bool AppDelegate::autostartEnabled(const fs::path& file) {
  constexpr const char* kGroup = "Desktop Entry";
  // Only a file is read: a FIFO there would hold the launcher in the read,
  // and the desktop starts nothing from one.
  std::error_code not_there;
  if (!fs::is_regular_file(file, not_there)) return false;
  GKeyFile* entry = g_key_file_new();
  bool enabled = g_key_file_load_from_file(entry, file.c_str(), G_KEY_FILE_NONE, nullptr) &&
                 g_key_file_has_group(entry, kGroup);
  const auto flag = [&](const char* key, bool absent) {
    GError* error = nullptr;
    const gboolean value = g_key_file_get_boolean(entry, kGroup, key, &error);
    if (error == nullptr) return value != FALSE;
    g_error_free(error);
    return absent;
  };
  enabled = enabled && !flag("Hidden", false) && flag("X-GNOME-Autostart-enabled", true);
  g_key_file_free(entry);
  return enabled;
}

AppDelegate::AppDelegate(EngineSupervisor::Settings settings) {
  settings.quitApplication = [this] {
    // Not from inside the exit handling that asks for it.
    g_idle_add(
        [](gpointer data) -> int {
          static_cast<AppDelegate*>(data)->applicationShouldTerminate();
          return G_SOURCE_REMOVE;
        },
        this);
  };
  engine_ = std::make_unique<EngineSupervisor>(timers_, std::move(settings));
  const fs::path icons = fs::path(g_get_user_cache_dir()) / "OrvexCore" / "icons";
  if (!MenuBarIcon::writeIcons(icons)) std::cerr << "OrvexCore: could not write the tray icons to " << icons << "\n";
  icon_ = std::make_unique<MenuBarIcon>(icons);
  std::error_code error;
  startAtLogin_ = autostartEnabled(autostartFile());
  engine_->observe([this] { redraw(); });
  redraw();
  g_unix_signal_add(SIGTERM, &QuitOnSignal, this);
  g_unix_signal_add(SIGINT, &QuitOnSignal, this);
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() { engine_->start(); }

void AppDelegate::applicationShouldTerminate() {
  if (quitting_) return;
  quitting_ = true;
  engine_->shutdown();
  gtk_main_quit();
}

void AppDelegate::redraw() {
  GtkWidget* menu = MenuContent::build(
      MenuContent::items(engine_->state(), engine_->version(), startAtLogin_, engine_->panelAnswers()),
      [this](MenuAction action) { perform(action); });
  icon_->show(engine_->state(), menu);
}

void AppDelegate::perform(MenuAction action) {
  switch (action) {
    case MenuAction::openPanel: {
      ProgramStart start;
      start.program = "/usr/bin/xdg-open";
      start.arguments = {engine_->panelURL()};
      start.detached = true;
      (void)StartProgram(start);
      break;
    }
    case MenuAction::start:
      engine_->start();
      break;
    case MenuAction::restart:
      engine_->restart();
      break;
    case MenuAction::stop:
      engine_->stop();
      break;
    case MenuAction::showLogs:
      engine_->showLogs();
      break;
    case MenuAction::openConfigFolder:
      engine_->showConfigFolder();
      break;
    case MenuAction::startAtLogin:
      setStartAtLogin(!startAtLogin_);
      break;
    case MenuAction::quit:
      // After the menu's own handling of the click.
      g_idle_add(
          [](gpointer data) -> int {
            static_cast<AppDelegate*>(data)->applicationShouldTerminate();
            return G_SOURCE_REMOVE;
          },
          this);
      break;
    case MenuAction::none:
      break;
  }
}

void AppDelegate::setStartAtLogin(bool enabled) {
  std::error_code error;
  const fs::path file = autostartFile();
  if (enabled) {
    const std::string failure =
        writeAutostartEntry(file, fs::path(ApplicationFolder()) / StagedUpdate::kLauncherProgram);
    if (!failure.empty()) std::cerr << "OrvexCore: Start at Login change failed: " << failure << "\n";
  } else if (!fs::remove(file, error) && error) {
    std::cerr << "OrvexCore: Start at Login change failed: " << error.message() << "\n";
  }
  startAtLogin_ = autostartEnabled(file);
  redraw();
}

}  // namespace orvex::launcher
