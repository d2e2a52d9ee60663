#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/AnsweringSystemService.h"
#include "cli/EngineProcess.h"
#include "support/RunningEngine.h"
#include "support/SelfSignedCertificate.h"
#include "support/TempFolder.h"
#include "system/StoredFile.h"

namespace {

using namespace std::chrono_literals;
using orvex::test_support::EngineProcess;

const std::string kFixtures = ORVEX_CLI_FIXTURES;

struct ToolRun {
  std::optional<int> code;
  std::string out;
  std::string err;
};

ToolRun Tool(const std::vector<std::string>& args, const std::string& working_folder = {},
             const std::vector<std::string>& env = {}) {
  EngineProcess process("OrvexCoreEngine", args, env, working_folder);
  ToolRun run;
  run.code = process.Wait(20s);
  run.out = process.out();
  run.err = process.err();
  return run;
}

// Every file under the folder with its content, to show that a tool changed nothing.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    if (entry.is_regular_file()) content << in.rdbuf();
    files[entry.path().string()] = content.str();
  }
  return files;
}

class ToolsProcessTest : public ::testing::Test {
 protected:
  std::string Folder() const { return empty_.string() + "/"; }
  orvex::testing::TempFolder folder_;
  const std::filesystem::path empty_ = folder_.path();
};

TEST_F(ToolsProcessTest, CheckConfigOfAGoodDataFolder) {
  const auto before = Snapshot(kFixtures + "/good");
  const ToolRun run = Tool({"--check-config", "--data-dir", kFixtures + "/good"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "Settings in " + kFixtures + "/good/\n"
                     "  Found: audio_mixing_engine.ini, web_panel.ini, intramesh.ini\n"
                     "\n"
                     "No problems found.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Snapshot(kFixtures + "/good"), before);
}

TEST_F(ToolsProcessTest, CheckConfigOfAMissingDataFolderUsesTheDefaults) {
  const ToolRun run = Tool({"--check-config", "--data-dir", empty_.string()});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "Settings in " + Folder() + "\n"
                     "  Not there, so defaults apply: audio_mixing_engine.ini, web_panel.ini, "
                     "intramesh.ini\n"
                     "\n"
                     "No problems found.\n");
  EXPECT_TRUE(std::filesystem::is_empty(empty_));  // loading ran on a copy
}

TEST_F(ToolsProcessTest, CheckConfigListsTheProblemsOfABadDataFolder) {
  const auto before = Snapshot(kFixtures + "/bad");
  const std::string head = "Settings in " + kFixtures + "/bad/\n"
                           "  Found: audio_mixing_engine.ini\n"
                           "  Not there, so defaults apply: web_panel.ini, intramesh.ini\n"
                           "\n";
  const std::string tls =
      "  - Certificate_file '/nonexistent/orvex/server.crt' is not a readable file, so TLS is "
      "disabled (audio_mixing_engine.ini line 7)\n"
      "  - Private_key_file '/nonexistent/orvex/server.key' is not a readable file, so TLS is "
      "disabled (audio_mixing_engine.ini line 8)\n";
  // Warnings are listed whatever the log level, each problem once.
  const std::string listed = head + "3 problems:\n"
                                    "  - [system_config] rpc_port value '99999' is out of range, "
                                    "so using the default '50051' (audio_mixing_engine.ini line 3)\n" +
                             tls;
  for (const char* level : {"2", "1"}) {
    SCOPED_TRACE(level);
    const ToolRun run = Tool({"--check-config", "--log-level", level, "--data-dir", kFixtures + "/bad"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, listed);
  }
  const ToolRun run = Tool({"--check-config", "--data-dir", kFixtures + "/bad"});
  EXPECT_EQ(run.out, listed);
  EXPECT_EQ(Snapshot(kFixtures + "/bad"), before);
}

// The list holds at most 20 problems and counts the rest: of problems alone,
// not of the lines loading also logs (a refused value is said again by the
// save after the load, and only once listed).
TEST_F(ToolsProcessTest, CheckConfigCountsOnlyTheProblemsItLeavesOut) {
  // Twenty settings of the engine's file that 999999999 lies outside of.
  const std::vector<std::pair<std::string, std::vector<std::string>>> refusable = {
      {"system_config",
       {"sdp_address_port", "multicast_ttl", "domain", "rpc_port", "sip_port", "mdns_ttl", "rpc_port_move_grace_ms"}},
      {"turn", {"turn_server_port"}},
      {"audio_tuning", {"early_window_ms"}},
      {"nmos", {"nmos_port", "nmos_events_port", "nmos_controller_facade_port"}},
      {"scheduler", {"scheduler_port_range_start", "scheduler_port_range_end"}},
      {"avb", {"gptp_priority1", "gptp_priority2", "gptp_domain"}},
      {"network", {"audio_dscp", "video_dscp", "stream_listener_max_connections"}}};
  struct Case {
    std::size_t engine_values;  // refused values in the engine's file
    bool panel_values;          // two more in the panel's
    std::string count;          // the line that counts the problems, those left out among them
    std::size_t listed;         // refused values listed
    std::string rest;           // the entry about the rest, the list's last; empty for none
    std::size_t unknown = 0;    // names the engine does not know, after the refused values
  };
  for (const Case& c : {Case{15, false, "15 problems:", 15, ""}, Case{20, false, "20 problems:", 20, ""},
                        Case{20, true, "22 problems:", 20, "  - And 2 more\n"},
                        Case{15, false, "25 problems:", 15, "  - And 5 more\n", 10}}) {
    SCOPED_TRACE(c.count);
    orvex::testing::TempFolder data;
    {
      std::ofstream engine(data.path() / "audio_mixing_engine.ini");
      std::size_t written = 0;
      for (const auto& [section, keys] : refusable) {
        engine << "[" << section << "]\n";
        for (const std::string& key : keys)
          if (written++ < c.engine_values) engine << key << " = 999999999\n";
        if (section == "system_config")
          for (std::size_t i = 0; i < c.unknown; ++i) engine << "not_a_setting_" << i << " = 1\n";
      }
    }
    if (c.panel_values)
      std::ofstream(data.path() / "web_panel.ini") << "[web_panel]\nweb_port = 999999999\nwebrtc_udp_port = 999999999\n";
    const ToolRun run = Tool({"--check-config", "--data-dir", data.path().string()});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.out.find("\n\n" + c.count + "\n"), std::string::npos) << run.out;
    std::size_t listed = 0;
    for (std::size_t at = run.out.find("is out of range"); at != std::string::npos;
         at = run.out.find("is out of range", at + 1))
      ++listed;
    EXPECT_EQ(listed, c.listed) << run.out;
    const std::size_t rest = run.out.find("  - And ");
    EXPECT_EQ(rest == std::string::npos ? std::string() : run.out.substr(rest), c.rest) << run.out;
    std::size_t entries = 0;
    for (std::size_t at = run.out.find("\n  - "); at != std::string::npos; at = run.out.find("\n  - ", at + 1))
      ++entries;
    EXPECT_EQ(entries, c.listed + (c.rest.empty() ? 0 : 1) + (c.unknown > 0 ? 20 - c.listed : 0)) << run.out;
  }
}

// A check piped into a reader that left before the check was done ("2>&1 |
// head -1") ends as it would otherwise, and its private copy of the settings
// goes with it.
TEST_F(ToolsProcessTest, ACheckWhoseReaderLeftLeavesNoCopyOfTheSettings) {
  orvex::testing::TempFolder data;
  orvex::testing::TempFolder temporary;
  // A refused port is logged at ERROR while the copy is loaded.
  std::ofstream(data.path() / "audio_mixing_engine.ini") << "[system_config]\nrpc_port = 99999\n";
  int gone[2];
  ASSERT_EQ(::pipe(gone), 0);
  ::close(gone[0]);  // nobody reads
  const std::string engine = ORVEX_ENGINE_PATH;
  const std::string folder = data.path().string();
  const std::string tmpdir = "TMPDIR=" + temporary.path().string();
  std::vector<char*> environment;
  for (char** variable = environ; *variable != nullptr; ++variable)
    if (std::string_view(*variable).substr(0, 7) != "TMPDIR=") environment.push_back(*variable);
  environment.push_back(const_cast<char*>(tmpdir.c_str()));
  environment.push_back(nullptr);
  const char* const argv[] = {"OrvexCoreEngine", "--check-config", "--data-dir", folder.c_str(), nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(gone[1], STDOUT_FILENO);
    ::dup2(gone[1], STDERR_FILENO);
    ::execve(engine.c_str(), const_cast<char* const*>(argv), environment.data());
    ::_exit(127);
  }
  ::close(gone[1]);
  int status = 0;
  pid_t ended = 0;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       (ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the check did not end";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
      << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "exit code not 1");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(temporary.path()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

// What the engine would ignore or could not do, each listed once with the file
// and line that says it: an unknown section or key (with the name meant when it
// is near one), two servers on one port, a refused port, the panel's
// certificate files that are not there.
TEST_F(ToolsProcessTest, CheckConfigNamesTheFileAndLineOfEachProblem) {
  struct Case {
    const char* name;
    std::string engine_ini;
    std::string panel_ini;
    std::vector<std::string> expected;  // each listed exactly once
    std::string mesh_ini = {};
  };
  const Case cases[] = {
      {"an unknown section",
       "[system_config]\nrpc_port = 50999\n\n[grpc_auht]\nmode = off\n", "",
       {"[grpc_auht] is not a section of audio_mixing_engine.ini, so Orvex Core ignores its settings; did you "
        "mean [grpc_auth]? (audio_mixing_engine.ini line 4)"}},
      {"a section far from any",
       "[colours]\nred = 1\n", "",
       {"[colours] is not a section of audio_mixing_engine.ini, so Orvex Core ignores its settings "
        "(audio_mixing_engine.ini line 1)"}},
      {"a misspelled key",
       "; ours\n[system_config]\nsip_prot = 5070\n", "",
       {"[system_config] sip_prot is not a setting Orvex Core knows, so it is ignored; did you mean sip_port? "
        "(audio_mixing_engine.ini line 3)"}},
      {"a key of the panel's file in the panel's file, misspelled",
       "", "[web_panel]\nweb_prot = 9443\n",
       {"[web_panel] web_prot is not a setting Orvex Core knows, so it is ignored; did you mean web_port? "
        "(web_panel.ini line 2)"}},
      {"the panel on the API's port",
       "[system_config]\nrpc_port = 50999\n", "[web_panel]\nweb_port = 50999\n",
       {"[web_panel] web_port = 50999 is also the port of [system_config] rpc_port (audio_mixing_engine.ini line 2): "
        "two servers cannot listen on one TCP port (web_panel.ini line 2)"}},
      {"the mesh on the API's port",
       "[system_config]\nrpc_port = 50999\n", "",
       {"[intramesh] raft_endpoint = 127.0.0.1:50999 is also the port of [system_config] rpc_port "
        "(audio_mixing_engine.ini line 2): two servers cannot listen on one TCP port (intramesh.ini line 2)"},
       "[intramesh]\nraft_endpoint = 127.0.0.1:50999\n"},
      {"a panel turned off listens nowhere, a mesh given only its port listens on it",
       "[system_config]\nrpc_port = 50999\n", "[web_panel]\nenabled = false\nweb_port = 50999\n",
       {"[intramesh] raft_endpoint = :50999 is also the port of [system_config] rpc_port "
        "(audio_mixing_engine.ini line 2): two servers cannot listen on one TCP port (intramesh.ini line 2)"},
       "[intramesh]\nraft_endpoint = :50999\n"},
      {"the API on the panel's default port",
       "[system_config]\nrpc_port = 8443\n", "",
       {"[system_config] rpc_port = 8443 is also the port of [web_panel] web_port (the default of web_panel.ini): "
        "two servers cannot listen on one TCP port (audio_mixing_engine.ini line 2)"}},
      {"an out-of-range API port",
       "[system_config]\n\nrpc_port = 70000\n", "",
       {"[system_config] rpc_port value '70000' is out of range, so using the default '50051' "
        "(audio_mixing_engine.ini line 3)"}},
      {"the panel's certificate files not there",
       "", "[web_panel]\nenabled = true\n[certificates]\ncertificate_file = /nonexistent/panel.crt\n"
           "private_key_file = /nonexistent/panel.key\n",
       {"[certificates] certificate_file '/nonexistent/panel.crt' of web_panel.ini is not a readable file, so the "
        "panel can't use its certificate (web_panel.ini line 4)",
        "[certificates] private_key_file '/nonexistent/panel.key' of web_panel.ini is not a readable file, so the "
        "panel can't use its certificate (web_panel.ini line 5)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(empty_);
    std::filesystem::create_directory(empty_);
    if (!c.engine_ini.empty()) orvex::testing::WriteWholeFile((empty_ / "audio_mixing_engine.ini").string(), c.engine_ini);
    if (!c.panel_ini.empty()) orvex::testing::WriteWholeFile((empty_ / "web_panel.ini").string(), c.panel_ini);
    if (!c.mesh_ini.empty()) orvex::testing::WriteWholeFile((empty_ / "intramesh.ini").string(), c.mesh_ini);
    const ToolRun run = Tool({"--check-config", "--data-dir", empty_.string()});
    EXPECT_EQ(run.code, 1) << run.out;
    for (const std::string& problem : c.expected) {
      const auto first = run.out.find("  - " + problem + "\n");
      EXPECT_NE(first, std::string::npos) << run.out;
      EXPECT_EQ(run.out.find(problem, first + 5), std::string::npos) << "listed twice: " << run.out;
    }
    const std::string count = std::to_string(c.expected.size()) + (c.expected.size() == 1 ? " problem:" : " problems:");
    EXPECT_NE(run.out.find(count), std::string::npos) << run.out;
  }
}

// Whatever is wrong with the settings is a problem and a non-zero exit: a
// refused value, a mistyped access control mode, a file that is no settings
// text, something other than a file in its place, a data folder that is a file.
TEST_F(ToolsProcessTest, CheckConfigReportsEveryKindOfBrokenSettings) {
  const std::string engine_file = (empty_ / "audio_mixing_engine.ini").string();
  struct Case {
    const char* name;
    std::function<void()> make;
    std::vector<std::string> expected;  // each listed exactly once
    std::vector<std::string> unlisted = {};  // never in the output
  };
  const std::string utf16("\xFF\xFE[\0g\0r\0p\0c\0]\0\n\0", 14);
  const Case cases[] = {
      {"refused values",
       [&] {
         orvex::testing::WriteWholeFile(engine_file,
                                        "[system_config]\nrpc_port = abc\n[grpc_auth]\nmode = requried\n");
       },
       {"[system_config] rpc_port value 'abc' is not a number, so using the default '50051'",
        "[grpc_auth] mode value 'requried' is not off, permissive or required, so access control "
        "runs as required"}},
      {"garbage",
       [&] { orvex::testing::WriteWholeFile(engine_file, "[system_config]\nthis is not ini\n"); },
       {"Line 2 of " + Folder() + "audio_mixing_engine.ini ('this is not ini') is not a setting, a "
        "comment or a section header, so it is ignored"}},
      // A line between a key and the line that continues it is named by its own number.
      {"garbage before a continuation",
       [&] {
         orvex::testing::WriteWholeFile(engine_file,
                                        "[system_config]\nmdns_service_name = A\nthis is not ini\n    B\n");
       },
       {"Line 3 of " + Folder() + "audio_mixing_engine.ini ('this is not ini') is not a setting, a "
        "comment or a section header, so it is ignored"}},
      {"UTF-16", [&] { orvex::testing::WriteWholeFile(engine_file, utf16); },
       {Folder() + "audio_mixing_engine.ini is not UTF-8 text"}},
      {"a folder in place of the file", [&] { std::filesystem::create_directory(engine_file); },
       {Folder() + "audio_mixing_engine.ini is not a regular file, so Orvex Core can't read it"}},
      {"access control required without TLS",
       [&] { orvex::testing::WriteWholeFile(engine_file, "[grpc_auth]\nmode = required\n"); },
       {"[grpc_auth] mode = required, but gRPC has no TLS, so API keys would cross the network in cleartext: "
        "set [certificates] certificate_file and private_key_file to a readable certificate and key"}},
      // The start reads an emptied file from the text its last save kept beside it.
      {"an emptied file whose kept generation holds settings",
       [&] {
         orvex::testing::WriteWholeFile(engine_file, "");
         orvex::testing::WriteWholeFile(engine_file + ".prev", "[grpc_auth]\nmode = required\nmod = x\n");
       },
       {"The settings file audio_mixing_engine.ini was found empty: " + Folder() +
            "audio_mixing_engine.ini was found empty, so Orvex Core runs on " + Folder() +
            "audio_mixing_engine.ini.prev, its last good generation (its text before the last save)",
        "[grpc_auth] mode = required, but gRPC has no TLS",
        "[grpc_auth] mod is not a setting Orvex Core knows, so it is ignored; did you mean mode? "
        "(audio_mixing_engine.ini.prev line 3)"}},
      {"an emptied file whose kept generation holds nothing",
       [&] {
         orvex::testing::WriteWholeFile(engine_file, "\n");
         orvex::testing::WriteWholeFile(engine_file + ".prev", "\n");
       },
       {"The settings file audio_mixing_engine.ini was found empty: " + Folder() +
        "audio_mixing_engine.ini was found empty and " + Folder() +
        "audio_mixing_engine.ini.prev, its text before the last save, holds no settings that can be read"}},
      // A file changed since its last save without a write (a fault of the
      // disk): the start runs on its kept generation. The check's own load
      // keeps its private copy's damaged file aside, which is nothing done
      // to the data folder and is not listed as if it were.
      {"a damaged file whose kept generation holds settings",
       [&] {
         const std::string good = "[system_config]\nrpc_port = 50051\n";
         orvex::testing::WriteWholeFile(engine_file, good);
         ASSERT_TRUE(StoredFile::recordWritten(engine_file, good));
         orvex::testing::WriteWholeFile(engine_file + ".prev", good);
         const auto saved_at = std::filesystem::last_write_time(engine_file);
         orvex::testing::WriteWholeFile(engine_file, "[system_config]\nrpc_port = 50050\n");
         std::filesystem::last_write_time(engine_file, saved_at);
       },
       {"The settings file audio_mixing_engine.ini was found damaged: " + Folder() +
        "audio_mixing_engine.ini was found damaged ("},
       {"Kept the damaged"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(engine_file);
    std::filesystem::remove(engine_file + ".prev");
    std::filesystem::remove(StoredFile::checksumPath(engine_file));
    c.make();
    const auto before = Snapshot(empty_);
    const ToolRun run = Tool({"--check-config", "--data-dir", empty_.string()});
    EXPECT_EQ(Snapshot(empty_), before) << "the check wrote to the data folder";
    EXPECT_EQ(run.code, 1) << run.out;
    for (const std::string& problem : c.expected) {
      const auto first = run.out.find("  - " + problem);
      EXPECT_NE(first, std::string::npos) << run.out;
      EXPECT_EQ(run.out.find(problem, first + 5), std::string::npos) << "listed twice: " << run.out;
    }
    EXPECT_EQ(run.out.find("No problems found."), std::string::npos);
    for (const std::string& text : c.unlisted) EXPECT_EQ(run.out.find(text), std::string::npos) << run.out;
  }
  std::filesystem::remove(StoredFile::checksumPath(engine_file));

  // With a certificate and key to read, required mode is no problem.
  const std::string certificate = (empty_ / "server.crt").string();
  const std::string key = (empty_ / "server.key").string();
  orvex::testing::WriteWholeFile(certificate, "certificate");
  orvex::testing::WriteWholeFile(key, "key");
  std::filesystem::remove_all(engine_file);
  orvex::testing::WriteWholeFile(engine_file, "[grpc_auth]\nmode = required\n[certificates]\ncertificate_file = " +
                                                  certificate + "\nprivate_key_file = " + key + "\n");
  EXPECT_EQ(Tool({"--check-config", "--data-dir", empty_.string()}).out.find("has no TLS"), std::string::npos);
  std::filesystem::remove_all(engine_file);

  const std::string file_folder = (empty_ / "not-a-folder").string();
  orvex::testing::WriteWholeFile(file_folder, "x");
  const ToolRun run = Tool({"--check-config", "--data-dir", file_folder});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "Couldn't check the settings: the data folder " + file_folder +
                         "/ is not a folder\n");
}

// A settings file the engine could not read is never "no problems": run by
// the folder's owner the check can't read it either and says so; run as root
// (which reads anything) it names the file the owner, who runs the engine on
// the folder, can't read.
TEST_F(ToolsProcessTest, CheckConfigReportsASettingsFileTheEngineCannotRead) {
  const std::string engine_file = (empty_ / "audio_mixing_engine.ini").string();
  orvex::testing::WriteWholeFile(engine_file, "[system_config]\nrpc_port = 50061\n");
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(engine_file.c_str(), 0), 0);
    const ToolRun run = Tool({"--check-config", "--data-dir", empty_.string()});
    ::chmod(engine_file.c_str(), 0600);
    EXPECT_EQ(run.code, 1) << run.out;
    EXPECT_EQ(run.err, "Couldn't check the settings: can't read " + engine_file + ": Permission denied\n");
    return;
  }
  struct Case {
    const char* name;
    uid_t file_owner;
    mode_t mode;
    bool problem;
  };
  const uid_t service = 65534;  // the folder's owner, as the service user owns its data folder
  for (const Case& c : {Case{"root's file, owner only", 0, 0600, true}, Case{"root's file, no one", 0, 0000, true},
                        Case{"root's file, everyone", 0, 0644, false}, Case{"the owner's own file", service, 0600, false},
                        Case{"the owner's file, no read bit", service, 0200, true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(empty_.c_str(), service, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chown(engine_file.c_str(), c.file_owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(engine_file.c_str(), c.mode), 0);
    const ToolRun run = Tool({"--check-config", "--data-dir", empty_.string()});
    ::chown(empty_.c_str(), 0, static_cast<gid_t>(-1));
    const std::string problem = "  - " + engine_file + " can't be read by ";
    if (c.problem) {
      EXPECT_EQ(run.code, 1) << run.out;
      EXPECT_NE(run.out.find(problem), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("who owns the data folder and runs Orvex Core on it"), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(run.out.find(problem), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("No problems found."), std::string::npos) << run.out;
    }
  }

  // The certificate and key the settings name are judged so too: root's own,
  // owner only, the engine run by the folder's owner serves no TLS with them.
  orvex::testing::MakeSelfSignedCertificate(empty_.string(), "core", "localhost");
  orvex::testing::WriteWholeFile(engine_file, "[system_config]\nrpc_port = 50061\n[certificates]\n"
                                              "certificate_file = core.crt\nprivate_key_file = core.key\n");
  ASSERT_EQ(::chown(engine_file.c_str(), 0, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chmod(engine_file.c_str(), 0644), 0);
  for (const char* file : {"core.crt", "core.key"}) {
    ASSERT_EQ(::chown((empty_ / file).c_str(), 0, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod((empty_ / file).c_str(), 0600), 0);
  }
  ASSERT_EQ(::chown(empty_.c_str(), service, static_cast<gid_t>(-1)), 0);
  const ToolRun run = Tool({"--check-config", "--data-dir", empty_.string()});
  ::chown(empty_.c_str(), 0, static_cast<gid_t>(-1));
  EXPECT_EQ(run.code, 1) << run.out;
  for (const char* file : {"core.crt", "core.key"}) {
    SCOPED_TRACE(file);
    // Named as the engine reads it: in the data folder.
    const std::size_t at = run.out.find("  - " + (empty_ / file).string() + " can't be read by ");
    ASSERT_NE(at, std::string::npos) << run.out;
    EXPECT_NE(run.out.find("), so Orvex Core serves no TLS with it\n", at), std::string::npos) << run.out;
  }
}

// A data folder the tool's user may not even look into (the service's own
// folder, asked by another user): whether its settings files are there cannot
// be told, so the tools say they cannot read them, not that defaults apply.
TEST_F(ToolsProcessTest, ToolsRunByAUserWhoMayNotEnterTheDataFolderSaySo) {
  const std::string engine_file = (empty_ / "audio_mixing_engine.ini").string();
  orvex::testing::WriteWholeFile(engine_file, "[system_config]\nrpc_port = " + std::to_string(orvex::testing::FreePort()) + "\n");
  ASSERT_EQ(::chmod(empty_.c_str(), ::geteuid() == 0 ? 0700 : 0), 0);
  const auto run_as_other_user = [&](const std::string& tool) {
    std::vector<std::string> args{"--data-dir", empty_.string(), tool};
    if (::geteuid() != 0) return Tool(args);
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", ORVEX_ENGINE_PATH});
    orvex::testing::ChildProcess process("/usr/bin/setpriv", args);
    ToolRun run;
    run.code = process.Wait(20s);
    run.out = process.out();
    run.err = process.err();
    return run;
  };
  const ToolRun check = run_as_other_user("--check-config");
  const ToolRun health = run_as_other_user("--health-check");
  ::chmod(empty_.c_str(), 0700);
  EXPECT_EQ(check.code, 1) << check.out;
  EXPECT_EQ(check.out, "Settings in " + Folder() + "\n");
  EXPECT_EQ(check.err, "Couldn't check the settings: can't read " + engine_file + ": Permission denied\n");
  EXPECT_EQ(health.code, 1) << health.out;
  EXPECT_EQ(health.out, "");
  EXPECT_EQ(health.err, "Couldn't read the settings in " + Folder() + ", so the core's port isn't known.\n");
}

TEST_F(ToolsProcessTest, CheckConfigNamesTheSafeModeReason) {
  const ToolRun run = Tool({"--check-config", "--data-dir", kFixtures + "/safe-mode"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.out.find("\n  - Orvex Core would start in safe mode: ptp_interface_address "
                         "'nosuchif0' is not an IP address or the name of a network interface "
                         "on this machine"),
            std::string::npos)
      << run.out;
}

TEST_F(ToolsProcessTest, RelativeDataFolderIsTakenFromTheWorkingFolder) {
  // An empty folder (a service's variable left unset) is the working folder
  // itself, never the user's default data folder.
  struct Case {
    std::string given;
    std::string working;
  };
  for (const Case& c : std::vector<Case>{{"good", kFixtures}, {"", kFixtures + "/good"}}) {
    const ToolRun run = Tool({"--data-dir", c.given, "--check-config"}, c.working);
    EXPECT_EQ(run.code, 0) << c.given;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "Settings in " + kFixtures + "/good/") << c.given;
  }
}

TEST_F(ToolsProcessTest, ListAudioDevicesNamesTheConfiguredProvider) {
  ToolRun run = Tool({"--list-audio-devices", "--data-dir", kFixtures + "/good"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "Audio provider: LINUX_ALSA");
  run = Tool({"--list-audio-devices", "--data-dir", kFixtures + "/bad"});
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "Audio provider: LINUX_PULSE");
  // Without a setting, the platform's own provider (Debian's RtAudio has PulseAudio).
  run = Tool({"--list-audio-devices", "--data-dir", empty_.string()});
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "Audio provider: LINUX_PULSE");
  // A sound server that cannot be reached is told, not listed as no devices.
  run = Tool({"--list-audio-devices", "--data-dir", empty_.string()}, {},
             {"PULSE_SERVER=unix:" + Folder() + "no-server"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "Audio provider: LINUX_PULSE\n");
  EXPECT_EQ(run.err.rfind("Couldn't list the audio devices: ", 0), 0u) << run.err;
  // A provider this system lacks: the engine's streams and the list use the
  // default back end, and the list names it.
  orvex::testing::WriteWholeFile(Folder() + "audio_mixing_engine.ini", "[system_config]\naudio_provider = MACOSX_CORE\n");
  run = Tool({"--list-audio-devices", "--data-dir", empty_.string()});
  EXPECT_EQ(run.out.rfind("Audio provider: MACOSX_CORE\n  MACOSX_CORE is not available on this system, so the "
                          "devices of LINUX_",
                          0),
            0u)
      << run.out << run.err;
  std::filesystem::remove(Folder() + "audio_mixing_engine.ini");
}

TEST_F(ToolsProcessTest, ListInterfacesPrintsTheListOrSaysThereIsNone) {
  const ToolRun run = Tool({"--list-interfaces"});
  ASSERT_TRUE(run.code.has_value());
  EXPECT_EQ(run.err, "");
  if (*run.code == 1) {
    EXPECT_EQ(run.out, "No network interfaces with an address are up.\n");
  } else {
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.out.substr(0, 2), "lo");
    EXPECT_EQ(run.out.substr(run.out.find('\n') + 1, 2), "  ");
  }
}

using orvex::test_support::AnsweringSystemService;

TEST_F(ToolsProcessTest, HealthCheckAsksTheEngineOfTheDataFolder) {
  AnsweringSystemService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.AddListeningPort("unix:" + Folder() + "grpc.sock", grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  const std::string settings = Folder() + "audio_mixing_engine.ini";

  // The local socket answers first.
  std::ofstream(settings) << "[system_config]\nrpc_port = " << port << "\n";
  ToolRun run = Tool({"--health-check", "--data-dir", empty_.string()});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Orvex Core 0.6.7 is running at unix:" + Folder() + "grpc.sock, up 1 d 1 h.\n");

  // Without the local socket the TCP port answers, here in safe mode.
  service.Tell([](auto& answer) {
    answer.startup_error = "ptp_interface_address 'nosuchif0' is not on this machine";
  });
  std::ofstream(settings) << "[system_config]\nrpc_port = " << port
                          << "\n[grpc_auth]\nlocal_socket = false\n";
  run = Tool({"--health-check", "--data-dir", empty_.string()});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "Orvex Core 0.6.7 is running at 127.0.0.1:" + std::to_string(port) +
                         ", but in safe mode: ptp_interface_address 'nosuchif0' is not on this "
                         "machine\n");

  server->Shutdown();
  run = Tool({"--health-check", "--data-dir", empty_.string()});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "No Orvex Core is answering at 127.0.0.1:" + std::to_string(port) +
                         " or [::1]:" + std::to_string(port) + ".\n");
}

// The health check finds a real engine wherever its settings have it serve
// with the local socket off, and the check finds nothing wrong with them:
// - a TLS certificate and key named relative to the data folder, the engine's
//   working folder, read from there by the tools run from any other folder;
// - a port bound to one address only, asked at that address;
// - TLS files that hold nothing, which leave the port plaintext, and which
//   the check says make no pair.
TEST_F(ToolsProcessTest, HealthCheckFindsTheEngineWhereItsSettingsHaveItServe) {
  enum class Files { kNone, kCertificate, kEmpty };
  struct Case {
    const char* name;
    std::string settings;
    Files files;
    bool tls;
    std::string host;     // where the health check finds it
    std::string problem;  // the one problem the check lists; empty for none
  };
  const std::string no_socket = "[grpc_auth]\nlocal_socket = false\n";
  const std::string tls_files = "[certificates]\ncertificate_file = tls/core.crt\nprivate_key_file = tls/core.key\n";
  for (const Case& c :
       {Case{"TLS files relative to the data folder", tls_files + no_socket, Files::kCertificate, true, "127.0.0.1",
             ""},
        Case{"bound to one address", "rpc_bind_address = 127.0.0.2\n" + no_socket, Files::kNone, false, "127.0.0.2",
             ""},
        Case{"TLS files that hold nothing", tls_files + no_socket, Files::kEmpty, false, "127.0.0.1",
             "[certificates] certificate_file and private_key_file of audio_mixing_engine.ini make no TLS pair, so "
             "Orvex Core serves no TLS with them: the certificate tls/core.crt is damaged: it holds no PEM "
             "certificate (audio_mixing_engine.ini line 6)"}}) {
    SCOPED_TRACE(c.name);
    orvex::testing::RunningEngine engine(c.settings, "", {}, 0, [&](const orvex::testing::TempFolder& data) {
      if (c.files != Files::kNone) std::filesystem::create_directory(data.path() / "tls");
      if (c.files == Files::kCertificate)
        orvex::testing::MakeSelfSignedCertificate((data.path() / "tls").string(), "core", "localhost");
      if (c.files == Files::kEmpty) {
        std::ofstream(data.path() / "tls" / "core.crt").flush();
        std::ofstream(data.path() / "tls" / "core.key").flush();
      }
      return std::vector<std::string>{};
    });
    ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on ")) << engine.Log();
    ASSERT_TRUE(engine.WaitForLog(c.tls ? " (TLS)" : " (insecure)")) << engine.Log();
    const std::string data = engine.data().path().string();

    const ToolRun health = Tool({"--health-check", "--data-dir", data}, empty_.string());
    EXPECT_EQ(health.code, 0) << health.err;
    EXPECT_EQ(health.err, "");
    EXPECT_EQ(health.out.substr(0, health.out.find(", up ")),
              "Orvex Core 0.6.7 is running at " + c.host + ":" + std::to_string(engine.port()));

    const ToolRun check = Tool({"--check-config", "--data-dir", data}, empty_.string());
    if (c.problem.empty()) {
      EXPECT_EQ(check.code, 0) << check.out;
      EXPECT_NE(check.out.find("\nNo problems found.\n"), std::string::npos) << check.out;
    } else {
      EXPECT_EQ(check.code, 1) << check.out;
      // The files named relative to the data folder are its own.
      std::string problem = c.problem;
      if (const auto at = problem.find("the certificate tls/"); at != std::string::npos)
        problem.insert(at + std::string("the certificate ").size(), data + "/");
      EXPECT_NE(check.out.find("\n1 problem:\n  - " + problem + "\n"), std::string::npos) << check.out;
    }
    EXPECT_TRUE(std::filesystem::is_empty(empty_));  // nothing made where the tools ran
  }
}

}  // namespace
