#pragma once

// The installation of a staged update package and its outcome across the
// restart. The engine cannot replace itself while it runs: it records the
// pending install in the updates folder and hands the package over in the
// hand-off file "pending.json": to the launcher (then exit code 76), or, as a
// service, to the unit "orvex-core-update.service", which systemctl starts
// (the service user may start that unit and no other) and which installs the
// package as root and restarts the engine's service. At the next start ReconcileOnStartup compares
// the recorded install with the running version and keeps the result.
// The record of the pending install and the last result are written with
// their last good generation ("<name>.prev", "<name>.sum") and read through
// it: a damaged one comes back from that generation with the WARNING
// "update/stored_pending_install" or "update/stored_last_result", or is
// refused and kept aside with an ALARM. The hand-off "pending.json", which the
// launcher and the update unit read, keeps its plain form.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/UpdateManifest.h"
#include "system/RunState.h"

namespace orvex::update {

// Whether and how this engine installs updates.
struct Capability {
  std::string platform;
  std::string arch;
  std::string package_kind;  // "deb", "docker" or empty
  orvex::RunMode run_mode = orvex::RunMode::Console;
  bool can_self_update = false;
  std::string reason;  // why not, when it cannot
};

// The outcome of the last install, as "last_result.json" keeps it.
struct LastResult {
  bool found = false;  // the file was read as a JSON object
  bool ok = false;
  std::string version;
  std::string message;
  std::int64_t unix_ms = 0;
};

// The folder "updates" of the data folder and the files in it.
std::filesystem::path UpdatesDir();
std::filesystem::path PendingInstallFile();
std::filesystem::path InstallLogFile();
std::filesystem::path LastResultFile();
std::filesystem::path LauncherHandoffFile();

// The variable in which the launcher that started the engine says why it
// cannot install an update (it may not replace its application folder, as a
// user's launcher in the package's /opt/orvexcore): set, the engine takes no
// update, rather than stopping for one the launcher then refuses.
inline constexpr const char* kLauncherCannotUpdateVariable = "ORVEX_LAUNCHER_CANNOT_UPDATE";

// From the current run mode and this build's platform and processor.
Capability DetectCapability();

// Starts the install of the package file; an error text when it could not be
// started (the engine keeps running), else empty. A launcher install ends the
// engine for the update about a second later; a service install has the
// update unit restart the engine's service when it is done. The signed
// manifest goes with the hand-off, so that the installer checks the same
// signature on the file it installs. allow_downgrade goes with it too: the
// upload asked for a version not newer than the running one, and only then
// does the installer put a package older than the installed one in its place.
std::string Install(const std::filesystem::path& package, const PackageInfo& info, const std::string& version,
                    const SignedManifest& signed_manifest, bool allow_downgrade = false);

// Once at start: turns a recorded pending install into the last result. One
// that cannot be stored (a full disk) is answered by ReadLastResult for this
// run, and the record stays for the next start to store it.
void ReconcileOnStartup();
LastResult ReadLastResult();

// The parsed document, or a value that is not an object when the file is
// missing or does not parse.
nlohmann::json ReadJson(const std::filesystem::path& path);
// Writes the document (two-space indent, keys in order) through path + ".tmp";
// an error text naming the file when it could not be written, else empty.
std::string WriteJson(const std::filesystem::path& path, const nlohmann::json& document);

// The folders searched, in order, for an executable "systemctl"; by default
// /usr/bin/, /bin/, /usr/sbin/ and /sbin/. Tests point it elsewhere.
void SetSystemctlFolders(std::vector<std::filesystem::path> folders);

}  // namespace orvex::update
