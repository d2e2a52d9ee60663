// The launcher program as a desktop runs it, on a virtual display with a
// tray host: its icon per state judged from screenshots (python3-pil), its
// menu opened by a click (xdotool), and Ctrl+Q returning once the engine has
// ended. The engine here is a stand-in that serves HTTPS with the
// certificate the launcher gave it (openssl s_server).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "launcher/LauncherTestSupport.h"
#include "launcher/VirtualDisplay.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"

namespace orvex::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::testing::ReadWholeFile;
using orvex::testing::RunShellCommand;
using orvex::testing::ShellQuoted;
using orvex::testing::TempFolder;
using orvex::testing::WriteWholeFile;
using testing::VirtualDisplay;

struct Tray {
  std::string icon;
  int x = 0;
  int y = 0;
  long menu = 0;
};

Tray Look(const VirtualDisplay& display) {
  const auto shot = RunShellCommand("/usr/bin/python3 " + ShellQuoted(ORVEX_LAUNCHER_TEST_DIR "/tray_screenshot.py") +
                                    " " + display.display() + " " + std::to_string(VirtualDisplay::kTrayX) + " 0 " +
                                    std::to_string(VirtualDisplay::kWidth) + " " +
                                    std::to_string(VirtualDisplay::kTrayHeight));
  const auto json = nlohmann::json::parse(shot.out, nullptr, false);
  if (!json.is_object()) return {"unreadable: " + shot.err};
  return {json["icon"], json["x"], json["y"], json["menu"]};
}

bool IconBecomes(const VirtualDisplay& display, const std::string& icon, std::chrono::milliseconds limit = 20s) {
  return testing::WaitFor([&] { return Look(display).icon == icon; }, limit);
}

// Help is answered without a display, and names where the engine is looked for.
TEST(LauncherProcessTest, HelpNeedsNoDisplay) {
  for (const char* option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    const auto run = RunShellCommand("env -u DISPLAY -u WAYLAND_DISPLAY " + ShellQuoted(ORVEX_LAUNCHER_PATH) + " " +
                                     option);
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(run.out.rfind("Usage: OrvexCoreLauncher\n", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("../engine/ of a build"), std::string::npos) << run.out;
  }
}

TEST(LauncherProcessTest, TheTrayIconFollowsTheEngineAndCtrlQQuitsAfterIt) {
  VirtualDisplay display;
  if (!display.Available()) GTEST_SKIP() << display.WhyNot();
  TempFolder root;
  const int port = orvex::testing::FreePort();
  const fs::path storage = root.path() / "data" / "OrvexCore";
  fs::create_directories(storage);
  WriteWholeFile((storage / "web_panel.ini").string(), "[web_panel]\nweb_port = " + std::to_string(port) + "\n");
  // The engine stand-in waits for "serve", then serves the panel port with
  // the launcher's certificate until it is stopped.
  const std::string engine = root.file("engine.sh");
  WriteWholeFile(engine, "#!/bin/sh\necho $$ >> " + ShellQuoted(root.file("pids")) + "\nwhile [ ! -f " +
                             ShellQuoted(root.file("serve")) +
                             " ]; do sleep 0.02; done\nexec /usr/bin/openssl s_server -quiet -accept 127.0.0.1:" +
                             std::to_string(port) + " -cert \"$ORVEX_WEB_CERT_FILE\" -key \"$ORVEX_WEB_KEY_FILE\" -www\n");
  ::chmod(engine.c_str(), 0755);

  orvex::testing::ChildProcess launcher(
      ORVEX_LAUNCHER_PATH, ORVEX_LAUNCHER_PATH, std::vector<std::string>{},
      {"DISPLAY=" + display.display(), "XDG_DATA_HOME=" + (root.path() / "data").string(),
       "XDG_STATE_HOME=" + (root.path() / "state").string(), "XDG_CONFIG_HOME=" + (root.path() / "config").string(),
       "XDG_CACHE_HOME=" + (root.path() / "cache").string(), "ORVEX_ENGINE_PATH=" + engine, "DBUS_SESSION_BUS_ADDRESS",
       "WAYLAND_DISPLAY"});
  const auto engine_pid = [&] {
    const std::string pids = ReadWholeFile(root.file("pids"));
    const auto line = pids.rfind('\n', pids.size() - 2);
    return pids.empty() ? 0 : std::stoi(pids.substr(line == std::string::npos ? 0 : line + 1));
  };

  ASSERT_TRUE(IconBecomes(display, "starting")) << Look(display).icon << launcher.err();
  WriteWholeFile(root.file("serve"), "");
  ASSERT_TRUE(IconBecomes(display, "running")) << Look(display).icon;
  EXPECT_NE(ReadWholeFile((root.path() / "state/OrvexCore/engine.log").string())
                .find("OrvexCore launcher: Created self-signed panel certificate for DNS:localhost"),
            std::string::npos);

  // A crash: the icon shows the stopped engine during the back-off, then the
  // relaunched one.
  const pid_t first = engine_pid();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(IconBecomes(display, "stopped", 1900ms)) << Look(display).icon;
  ASSERT_TRUE(IconBecomes(display, "running")) << Look(display).icon;
  const pid_t second = engine_pid();
  EXPECT_NE(second, first);

  // A click opens the menu below the tray.
  const Tray before = Look(display);
  EXPECT_LT(before.menu, 1000);
  RunShellCommand("DISPLAY=" + display.display() + " xdotool mousemove " + std::to_string(before.x) + " " +
                  std::to_string(before.y) + " click 1");
  Tray opened;
  for (int attempt = 0; attempt < 100 && (opened = Look(display)).menu < 20000; ++attempt)
    std::this_thread::sleep_for(50ms);
  EXPECT_GT(opened.menu, 20000) << "the menu is drawn as a large light area";

  RunShellCommand("DISPLAY=" + display.display() + " xdotool key ctrl+q");
  const auto code = launcher.Wait(15s);
  ASSERT_TRUE(code.has_value()) << launcher.err();
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(::kill(second, 0) != 0) << "the engine ended before the launcher returned";
}

}  // namespace
}  // namespace orvex::launcher
