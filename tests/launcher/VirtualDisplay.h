#pragma once

// A virtual X display (Xvfb) with a system tray host (trayer) docked at its
// top right corner, for the launcher's tray icon and menu; Available() says
// why not when no display could be made.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/ChildProcess.h"
#include "support/ShellCommand.h"

namespace orvex::launcher::testing {

class VirtualDisplay {
 public:
  static constexpr int kWidth = 640;
  static constexpr int kHeight = 480;
  // The tray's box on the screen.
  static constexpr int kTrayX = kWidth - 120;
  static constexpr int kTrayHeight = 30;

  VirtualDisplay() {
    if (orvex::testing::RunShellCommand("command -v Xvfb && command -v trayer && command -v xdotool").code != 0) {
      why_ = "Xvfb, trayer or xdotool is missing";
      return;
    }
    server_ = std::make_unique<orvex::testing::ChildProcess>(
        "/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0",
                                                  std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24",
                                                  "-nolisten", "tcp"});
    if (!server_->WaitForStdout("\n", std::chrono::seconds(10))) {
      why_ = "Xvfb did not start: " + server_->err();
      return;
    }
    display_ = ":" + server_->out().substr(0, server_->out().find('\n'));
    tray_ = std::make_unique<orvex::testing::ChildProcess>(
        "/usr/bin/trayer", "trayer",
        std::vector<std::string>{"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                                 "--heighttype", "pixel", "--height", std::to_string(kTrayHeight), "--transparent",
                                 "false", "--SetDockType", "true"},
        std::vector<std::string>{"DISPLAY=" + display_});
    // The tray is up once its window exists.
    for (int attempt = 0; attempt < 500; ++attempt) {
      if (orvex::testing::RunShellCommand("DISPLAY=" + display_ + " xdotool search --class trayer").code == 0) {
        ok_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    why_ = "trayer did not come up";
  }

  bool Available() const { return ok_; }
  const std::string& WhyNot() const { return why_; }
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<orvex::testing::ChildProcess> server_;
  std::unique_ptr<orvex::testing::ChildProcess> tray_;
  std::string display_;
  std::string why_;
  bool ok_ = false;
};

}  // namespace orvex::launcher::testing
