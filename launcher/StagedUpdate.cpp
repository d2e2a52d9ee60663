#include "StagedUpdate.h"

#include <glib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include "LauncherPaths.h"

#ifndef ORVEX_LAUNCHER_PACKAGE
#define ORVEX_LAUNCHER_PACKAGE ""
#endif
#ifndef ORVEX_LAUNCHER_MAINTAINER
#define ORVEX_LAUNCHER_MAINTAINER ""
#endif

namespace orvex::launcher {
namespace fs = std::filesystem;

namespace {

std::string Trimmed(std::string text) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
  text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
  return text;
}

std::string UpperUuid() {
  std::unique_ptr<gchar, decltype(&g_free)> uuid(g_uuid_string_random(), &g_free);
  std::string text(uuid.get());
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// The file's MD5 in lower-case hex, or nothing when it cannot be read.
std::optional<std::string> Md5Of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(in.gcount()));
    if (in.eof()) break;
  }
  if (in.bad()) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

// The one field of the package's control file, or nothing.
std::optional<std::string> ControlField(const StagedUpdate::Setup& setup, const std::string& package,
                                        const std::string& field) {
  const ProgramResult result = StagedUpdate::run(setup.dpkgDeb, {"--field", package, field});
  if (result.status != 0) return std::nullopt;
  std::string value = Trimmed(result.output);
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

StagedUpdate::Identity StagedUpdate::ownIdentity() { return {ORVEX_LAUNCHER_PACKAGE, ORVEX_LAUNCHER_MAINTAINER}; }

ProgramResult StagedUpdate::run(const std::string& program, const std::vector<std::string>& arguments) {
  return RunProgram(program, arguments);
}

std::optional<StagedUpdate::Pending> StagedUpdate::decode(const std::string& json_text) {
  const auto document = nlohmann::json::parse(json_text, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  Pending pending;
  for (auto [key, field] : {std::pair{"package", &pending.package}, std::pair{"kind", &pending.kind},
                            std::pair{"version", &pending.version}}) {
    const auto found = document.find(key);
    if (found == document.end() || !found->is_string()) return std::nullopt;
    *field = found->get<std::string>();
  }
  return pending;
}

std::string StagedUpdate::shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

std::string StagedUpdate::script(pid_t launcher_pid, const fs::path& destination, const fs::path& new_application,
                                 const fs::path& unpacked, const Setup& setup) {
  std::ostringstream text;
  text << "#!/bin/sh\n"
       << "PID=" << launcher_pid << "\n"
       << "DEST=" << shellQuoted(destination.string()) << "\n"
       << "NEW=" << shellQuoted(new_application.string()) << "\n"
       << "MOUNT=" << shellQuoted(unpacked.string()) << "\n"
       << "while kill -0 \"$PID\" 2>/dev/null; do sleep 0.5; done\n"
       << "rm -rf \"$DEST.old\"\n"
       // The old folder is moved aside first and comes back when the copy
       // fails; when even the move fails, it stays as it is.
       << "if mv \"$DEST\" \"$DEST.old\"; then\n"
       << "  if " << shellQuoted(setup.copy) << " -a \"$NEW\" \"$DEST\"; then\n"
       << "    rm -rf \"$DEST.old\"\n"
       << "  else\n"
       << "    rm -rf \"$DEST\"\n"
       << "    mv \"$DEST.old\" \"$DEST\"\n"
       << "  fi\n"
       << "fi\n"
       << "rm -rf \"$MOUNT\"\n"
       << shellQuoted(setup.setsid) << " \"$DEST/" << kLauncherProgram
       << "\" </dev/null >/dev/null 2>&1 &\n"
       << "rm -f \"$0\"\n";
  return text.str();
}

std::optional<std::string> StagedUpdate::checkMd5sums(const fs::path& unpacked, const std::string& md5sums) {
  const std::string refused = "the new OrvexCore application failed its md5sums check";
  std::set<std::string> listed;
  std::istringstream lines(md5sums);
  for (std::string line; std::getline(lines, line);) {
    if (Trimmed(line).empty()) continue;
    // "<32 hex digits>  <path below the package root>"
    if (line.size() < 35 || line.compare(32, 2, "  ") != 0) return refused;
    const std::string expected = line.substr(0, 32);
    const std::string path = line.substr(34);
    const fs::path file = unpacked / path;
    // A listed path must stay inside the unpacked package.
    if (path.empty() || fs::path(path).is_absolute() || path.find("..") != std::string::npos) return refused;
    const auto actual = Md5Of(file);
    if (!actual || *actual != expected) return refused;
    listed.insert(fs::path(path).lexically_normal().string());
  }
  // Every file of the application is covered, so nothing unchecked runs.
  std::error_code error;
  for (auto at = fs::recursive_directory_iterator(unpacked / kApplicationInPackage, error);
       !error && at != fs::recursive_directory_iterator(); at.increment(error)) {
    if (!at->is_regular_file(error) || at->is_symlink(error)) continue;
    if (!listed.contains(fs::relative(at->path(), unpacked, error).lexically_normal().string())) return refused;
  }
  if (error) return refused;
  return std::nullopt;
}

std::optional<std::string> StagedUpdate::prepareInstall(const Pending& pending) {
  return prepareInstall(pending, Setup{});
}

std::optional<std::string> StagedUpdate::prepareInstall(const Pending& pending, const Setup& setup) {
  if (pending.kind != kKind) return "the app cannot install a " + pending.kind + " package";

  std::error_code error;
  const fs::path temporary = setup.temporaryFolder.empty() ? fs::path(g_get_tmp_dir()) : setup.temporaryFolder;
  const fs::path unpacked = temporary / ("OrvexCoreUpdate-" + UpperUuid());
  fs::create_directories(unpacked, error);
  if (error) return "could not create a mount point: " + error.message();
  const auto detach = [&] {
    std::error_code ignored;
    fs::remove_all(unpacked, ignored);
  };

  const ProgramResult opened = run(setup.dpkgDeb, {"-x", pending.package, unpacked.string()});
  if (opened.status != 0) {
    detach();
    return "could not open the package: " + opened.output;
  }

  const fs::path new_application = unpacked / kApplicationInPackage;
  const fs::path current = setup.application.empty() ? ApplicationFolder() : setup.application;
  if (!fs::is_directory(new_application, error) || !fs::is_regular_file(new_application / kLauncherProgram, error)) {
    detach();
    return std::string("the package has no ") + kApplicationInPackage;
  }

  const ProgramResult md5sums = run(setup.dpkgDeb, {"--info", pending.package, "md5sums"});
  if (md5sums.status != 0 || Trimmed(md5sums.output).empty()) {
    detach();
    return "the new OrvexCore application failed its md5sums check";
  }
  if (auto refused = checkMd5sums(unpacked, md5sums.output)) {
    detach();
    return refused;
  }

  const auto package = ControlField(setup, pending.package, "Package");
  const auto maintainer = ControlField(setup, pending.package, "Maintainer");
  if (setup.identity.package.empty() || setup.identity.maintainer.empty() || !package || !maintainer ||
      *package != setup.identity.package || *maintainer != setup.identity.maintainer) {
    detach();
    return "the new OrvexCore application is not from the same package and maintainer as this one";
  }

  if (::access(current.parent_path().c_str(), W_OK) != 0) {
    detach();
    return "there is no permission to replace " + current.string();
  }

  const fs::path script_file = temporary / ("OrvexCoreUpdate-" + UpperUuid() + ".sh");
  const pid_t launcher = setup.launcherPid != 0 ? setup.launcherPid : ::getpid();
  const std::string text = script(launcher, current, new_application, unpacked, setup);
  GError* written = nullptr;
  if (!g_file_set_contents(script_file.c_str(), text.data(), static_cast<gssize>(text.size()), &written)) {
    const std::string reason = written != nullptr ? written->message : "unknown error";
    g_clear_error(&written);
    detach();
    return "could not write the update script: " + reason;
  }

  ProgramStart start;
  start.program = setup.shell;
  start.arguments = {script_file.string()};
  start.detached = true;
  if (const auto started = StartProgram(start); !started) {
    detach();
    return "could not start the update script: " + started.error();
  }
  return std::nullopt;
}

}  // namespace orvex::launcher
