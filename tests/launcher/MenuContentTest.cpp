// The menu and the icon as functions of the supervisor's state.

#include "MenuContent.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "AppDelegate.h"
#include "MenuBarIcon.h"
#include "support/TempFolder.h"

namespace orvex::launcher {
namespace {

using State = EngineSupervisor::State;

// The menu as one line per item: titles, "-" for separators, "(off)" for a
// disabled item, "[x]"/"[ ]" for the toggle, the shortcut after a tab.
std::string Outline(const std::vector<MenuItem>& items) {
  std::string text;
  for (const MenuItem& item : items) {
    if (item.kind == MenuItem::Kind::separator) {
      text += "-\n";
      continue;
    }
    if (item.kind == MenuItem::Kind::toggle) text += item.checked ? "[x] " : "[ ] ";
    text += item.title;
    if (!item.enabled && item.kind != MenuItem::Kind::text) text += " (off)";
    if (!item.shortcut.empty()) text += "\t" + item.shortcut;
    text += "\n";
  }
  return text;
}

TEST(MenuContentTest, TheMenuAndTheIconFollowTheState) {
  const std::string tail = "-\nShow Logs\nOpen Config Folder\n[ ] Start at Login\n-\nQuit OrvexCore\tCtrl+Q\n";
  const std::string engine_items = "Restart Engine\nStop Engine\n";
  struct Case {
    State state;
    const char* label;
    bool panel;
    std::string engine;
    const char* icon;
    bool answers = true;  // the engine's browser panel answered
  };
  const Case cases[] = {
      {State::running(), "Engine running", true, engine_items, MenuBarIcon::kRunning},
      {State::starting(), "Engine starting\u2026", false, engine_items, MenuBarIcon::kStarting},
      {State::restarting(), "Engine restarting\u2026", false, engine_items, MenuBarIcon::kStarting},
      {State::alreadyRunning(), "Connected to an OrvexCore that was already running", true, "Start Engine\n",
       MenuBarIcon::kStopped},
      {State::stopped(), "Engine stopped", false, "Start Engine\n", MenuBarIcon::kStopped},
      {State::failed("exited with code 1, retrying in 2 s"), "Engine stopped: exited with code 1, retrying in 2 s",
       false, "Start Engine\n", MenuBarIcon::kStopped},
      // Running with its panel turned off or not served, as its API tells: no
      // panel to open.
      {State::running(), "Engine running", false, engine_items, MenuBarIcon::kRunning, false},
      {State::alreadyRunning(), "Connected to an OrvexCore that was already running", false, "Start Engine\n",
       MenuBarIcon::kStopped, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.state.label(), c.label);
    EXPECT_EQ(Outline(MenuContent::items(c.state, "1.2.3", false, c.answers)),
              std::string("OrvexCore 1.2.3\n") + c.label + "\n-\nOpen Browser Panel" + (c.panel ? "" : " (off)") +
                  "\tCtrl+O\n-\n" + c.engine + tail);
    EXPECT_STREQ(MenuBarIcon::iconName(c.state), c.icon);
  }
  EXPECT_NE(Outline(MenuContent::items(State::stopped(), "dev", true)).find("[x] Start at Login\n"),
            std::string::npos);
}

TEST(MenuContentTest, EveryButtonCallsItsOwnAction) {
  const auto running = MenuContent::items(State::running(), "1", false);
  const auto stopped = MenuContent::items(State::stopped(), "1", false);
  std::map<std::string, MenuAction> actions;
  for (const auto* menu : {&running, &stopped})
    for (const MenuItem& item : *menu) actions[item.title] = item.action;
  EXPECT_EQ(actions["Open Browser Panel"], MenuAction::openPanel);
  EXPECT_EQ(actions["Start Engine"], MenuAction::start);
  EXPECT_EQ(actions["Restart Engine"], MenuAction::restart);
  EXPECT_EQ(actions["Stop Engine"], MenuAction::stop);
  EXPECT_EQ(actions["Show Logs"], MenuAction::showLogs);
  EXPECT_EQ(actions["Open Config Folder"], MenuAction::openConfigFolder);
  EXPECT_EQ(actions["Start at Login"], MenuAction::startAtLogin);
  EXPECT_EQ(actions["Quit OrvexCore"], MenuAction::quit);
}

TEST(MenuContentTest, StatesEqualOnlyWithTheSameMessage) {
  EXPECT_EQ(State::failed("a"), State::failed("a"));
  EXPECT_NE(State::failed("a"), State::failed("b"));
  EXPECT_NE(State::stopped(), State::failed(""));
}

}  // namespace
}  // namespace orvex::launcher

namespace orvex::launcher {
namespace {

// The autostart entry read back as a desktop reads it: GLib's key file for
// the string value, "%%" as "%", then the shell-like argument rules.
TEST(AutostartEntryTest, ThePathComesBackFromTheDesktopEntryUnchanged) {
  for (const std::string path : {"/opt/orvexcore/OrvexCoreLauncher", "/home/a b/It's/OrvexCoreLauncher",
                                 "/x/\"quoted\" $HOME `cmd` back\\slash 100%/OrvexCoreLauncher",
                                 "/x/line\nbreak\rreturn\ttab/OrvexCoreLauncher"}) {
    SCOPED_TRACE(path);
    const std::string entry = AppDelegate::autostartEntry(path);
    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(file, entry.c_str(), entry.size(), G_KEY_FILE_NONE, nullptr));
    EXPECT_EQ(g_key_file_get_start_group(file), std::string("Desktop Entry"));
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    ASSERT_NE(exec, nullptr);
    std::string command(exec);
    g_free(exec);
    g_key_file_free(file);
    for (auto at = command.find("%%"); at != std::string::npos; at = command.find("%%", at + 1)) command.erase(at, 1);
    gchar** argv = nullptr;
    gint argc = 0;
    ASSERT_TRUE(g_shell_parse_argv(command.c_str(), &argc, &argv, nullptr)) << command;
    EXPECT_EQ(argc, 1);
    EXPECT_EQ(std::string(argv[0]), path);
    g_strfreev(argv);
  }
}

// "Start at Login" shows on exactly when a whole entry is in place: a write
// that fails on a full disk leaves no part-written entry, and a good entry
// already there stays as it was.
TEST(AutostartEntryTest, AWriteThatFailsLeavesNoPartOfAnEntry) {
  namespace fs = std::filesystem;
  orvex::testing::TempFolder scratch;
  const fs::path disk = scratch.path() / "disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  const struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const fs::path file = disk / "autostart" / "orvexcore-launcher.desktop";
  const fs::path program = "/opt/orvexcore/OrvexCoreLauncher";
  ASSERT_EQ(AppDelegate::writeAutostartEntry(file, program), "");
  const std::string good = AppDelegate::autostartEntry(program);
  const auto read = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_EQ(read(), good);
  const auto fill = [&](const char* name) { std::ofstream(disk / name) << std::string(65536, 'x'); };
  fill("filler");  // the rest of the disk
  (void)AppDelegate::writeAutostartEntry(file, program);
  EXPECT_EQ(read(), good) << "the entry that was there is kept whole";
  fs::remove(file);
  fill("more");  // and what the entry held
  EXPECT_NE(AppDelegate::writeAutostartEntry(file, program), "");
  EXPECT_FALSE(fs::exists(file)) << "no part-written entry is left to read as on";
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(file.parent_path()), {}), std::vector<fs::path>{});
}

// "Start at Login" shows what the desktop will do with the entry, also after
// the desktop's own startup settings turned it off in the file.
TEST(AutostartEntryTest, OnOnlyWhileTheDesktopWouldStartTheEntry) {
  namespace fs = std::filesystem;
  orvex::testing::TempFolder scratch;
  const fs::path file = scratch.path() / "orvexcore-launcher.desktop";
  const std::string entry = AppDelegate::autostartEntry("/opt/orvexcore/OrvexCoreLauncher");
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = entry;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const struct {
    const char* what;
    std::optional<std::string> text;
    bool on;
    bool fifo = false;  // a FIFO no one writes where the entry goes
  } cases[] = {
      {"as the launcher writes it", entry, true},
      {"no entry", std::nullopt, false},
      {"an empty file", "", false},
      {"switched off by the desktop",
       replaced("X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false"), false},
      {"hidden, as removed by the desktop", entry + "Hidden=true\n", false},
      {"not hidden", entry + "Hidden=false\n", true},
      {"a FIFO", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    if (c.text) std::ofstream(file) << *c.text;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
    EXPECT_EQ(AppDelegate::autostartEnabled(file), c.on);
  }
}

}  // namespace
}  // namespace orvex::launcher
