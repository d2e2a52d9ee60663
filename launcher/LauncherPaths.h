#pragma once

// Where the launcher finds its folders on a Linux desktop, by the XDG base
// directory rules: the engine's default data folder (its storage folder),
// the launcher's log folder, and the application folder it runs from.

#include <filesystem>

namespace orvex::launcher {

// $XDG_DATA_HOME/OrvexCore, else ~/.local/share/OrvexCore: the engine's data
// folder when it is started without --data-dir.
std::filesystem::path DefaultStorageFolder();
// $XDG_STATE_HOME/OrvexCore, else ~/.local/state/OrvexCore.
std::filesystem::path DefaultLogFolder();
// The folder that holds the running launcher program (the engine lies beside it).
std::filesystem::path ApplicationFolder();

}  // namespace orvex::launcher
