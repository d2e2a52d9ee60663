// OrvexCoreLauncher: the tray program that starts the OrvexCore engine,
// restarts it, gives its panel a certificate and installs staged updates.

#include <gtk/gtk.h>

#include <iostream>

#include "AppDelegate.h"

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "OrvexCore launcher: cannot open the display\n";
    return 1;
  }
  orvex::launcher::AppDelegate delegate(orvex::launcher::EngineSupervisor::Settings::standard());
  g_idle_add(
      [](gpointer data) -> int {
        static_cast<orvex::launcher::AppDelegate*>(data)->applicationDidFinishLaunching();
        return G_SOURCE_REMOVE;
      },
      &delegate);
  gtk_main();
  return 0;
}
