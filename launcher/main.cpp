// OrvexCoreLauncher: the tray program that starts the OrvexCore engine,
// restarts it, gives its panel a certificate and installs staged updates.

#include <gtk/gtk.h>

#include <iostream>

#include "AppDelegate.h"
#include "StagedUpdate.h"

#include <cstdlib>
#include <cstring>

namespace {

// Picks one of four runs from the arguments: help, the two update steps that systemd units call,
// or the tray program. The first three return before GTK is initialised, so they need no display.
// The tray run keeps its delegate on main's stack and starts it from inside the GTK loop, which
// ends before the delegate is destroyed.
constexpr const char* kHelp =
    "Usage: OrvexCoreLauncher\n"
    "\n"
    "The tray program of Orvex Core: starts OrvexCoreEngine (beside it, in ../engine/ of a build\n"
    "tree, or the program ORVEX_ENGINE_PATH names) on the default data folder, restarts it when it\n"
    "ends, gives its panel a certificate for this machine and installs staged updates. The engine's\n"
    "output and the launcher's notes go to engine.log in $XDG_STATE_HOME/OrvexCore. It needs a\n"
    "graphical desktop with a tray.\n"
    "\n"
    "Options:\n"
    "  -h, --help   Print this help and exit\n"
    "  --install-service-update DATA\n"
    "               Install the update that the engine's system service staged in DATA/updates,\n"
    "               after checking it against its signed release manifest, then restart\n"
    "               orvex-core.service (run as root by orvex-core-update.service)\n"
    "  --after-service-update\n"
    "               Restart orvex-core.service unless the installer above ended by itself, as\n"
    "               systemd's EXIT_CODE and EXIT_STATUS tell (the stop of orvex-core-update.service)\n";

}  // namespace

int main(int argc, char** argv) {
  // Answered before the display is opened: help needs none.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << kHelp;
      return 0;
    }
  }
  // The count must match exactly: without DATA, argc is 2, neither update branch matches and the
  // tray run follows.
  if (argc == 3 && std::strcmp(argv[1], "--install-service-update") == 0) {
    // A value here means refusal: the optional holds the reason, and an empty one means the
    // package was installed.
    if (const auto refused = orvex::launcher::StagedUpdate::installForService(argv[2], {})) {
      std::cerr << "The update was not installed: " << *refused << "\n";
      return 1;
    }
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--after-service-update") == 0) {
    const auto variable = [](const char* name) {
      // An unset variable becomes an empty text, since a std::string cannot be built from a null
      // pointer.
      const char* value = std::getenv(name);
      return std::string(value != nullptr ? value : "");
    };
    orvex::launcher::StagedUpdate::restartAfterUnfinishedInstall(variable("EXIT_CODE"), variable("EXIT_STATUS"), {});
    // The exit code is 0 whether or not a restart was made; the returned bool is dropped.
    return 0;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "OrvexCore launcher: cannot open the display\n";
    return 1;
  }
  orvex::launcher::AppDelegate delegate(orvex::launcher::EngineSupervisor::Settings::standard());
  // Runs once the loop turns; G_SOURCE_REMOVE keeps it from being called again.
  g_idle_add(
      [](gpointer data) -> int {
        static_cast<orvex::launcher::AppDelegate*>(data)->applicationDidFinishLaunching();
        return G_SOURCE_REMOVE;
      },
      &delegate);
  gtk_main();
  return 0;
}
