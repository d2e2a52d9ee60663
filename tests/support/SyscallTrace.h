#pragma once

// The engine program run under strace, which sees its system calls as the
// kernel does: for the order in which a file is flushed, renamed and its
// folder flushed (what a crash in between leaves). Launcher() is what
// RunningEngine starts the engine with; StopTraced() ends the engine itself
// (strace told to stop would leave it running untraced) and waits for strace,
// which has then written the whole trace.

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include "support/RunningEngine.h"
#include "support/TempFolder.h"

namespace orvex::testing {

class SyscallTrace {
 public:
  static constexpr const char* kStrace = "/usr/bin/strace";

  // Empty when strace can run here.
  std::string WhyNot() const { return std::filesystem::exists(kStrace) ? std::string() : "strace is missing"; }

  std::vector<std::string> Launcher() const {
    return {kStrace, "-f", "-qq", "--seccomp-bpf", "-e", "trace=openat,fsync,fdatasync,rename,renameat,renameat2",
            "-o", file()};
  }

  // Ends the traced engine with SIGTERM, as a stop of its service does; true
  // once it and strace have ended.
  bool StopTraced(RunningEngine& engine) const {
    const std::string tracer = std::to_string(engine.pid());
    const std::string children = ReadWholeFile("/proc/" + tracer + "/task/" + tracer + "/children");
    if (children.empty() || ::kill(static_cast<pid_t>(std::stol(children)), SIGTERM) != 0) return false;
    return engine.WaitForExit(std::chrono::seconds(30)).has_value();
  }

  // The calls traced, each complete (a call another thread's interrupted is
  // joined with its end), in the order they ended: "flush <path>" for an
  // fsync or fdatasync of a descriptor opened on that path, "rename <from> ->
  // <to>" for a rename that succeeded.
  std::vector<std::string> FlushesAndRenames() const {
    std::vector<std::string> events;
    std::map<std::string, std::string> unfinished;  // by thread
    std::map<std::string, std::string> opened;      // descriptor to path; the threads share them
    std::istringstream lines(ReadWholeFile(file()));
    for (std::string line; std::getline(lines, line);) {
      // The thread's id, padded to five places.
      const std::size_t space = line.find(' ');
      const std::size_t call = line.find_first_not_of(' ', space);
      if (call == std::string::npos) continue;
      const std::string thread = line.substr(0, space);
      std::string text = line.substr(call);
      const std::size_t cut = text.find(" <unfinished ...>");
      if (cut != std::string::npos) {
        unfinished[thread] = text.substr(0, cut);
        continue;
      }
      if (text.starts_with("<... ")) {
        const std::size_t resumed = text.find("resumed>");
        if (resumed == std::string::npos) continue;
        text = unfinished[thread] + text.substr(resumed + 8);
      }
      const std::size_t result = text.rfind(" = ");
      if (result == std::string::npos) continue;
      const std::string value = text.substr(result + 3, text.find(' ', result + 3) - result - 3);
      if (text.starts_with("openat(")) {
        std::size_t end = 0;
        opened[value] = Quoted(text, 0, end);
      } else if (text.starts_with("fsync(") || text.starts_with("fdatasync(")) {
        const std::size_t open = text.find('(');
        events.push_back("flush " + opened[text.substr(open + 1, text.find(')') - open - 1)]);
      } else if (text.starts_with("rename") && value == "0") {
        std::size_t end = 0;
        const std::string from = Quoted(text, 0, end);
        const std::string to = Quoted(text, end + 1, end);
        events.push_back("rename " + from + " -> " + to);
      }
    }
    return events;
  }

  // The start of the trace, for a failure's message.
  std::string Head() const { return ReadWholeFile(file()).substr(0, 4000); }

  // Each rename of a file whose path begins with `from` to the path `to`,
  // as what was done around it: "flushed, renamed, folder flushed" when the
  // file was flushed before it and the folder of `to` after it (before the
  // next such rename), with the missing steps left out otherwise.
  std::vector<std::string> Publications(const std::string& from, const std::string& to) const {
    const std::vector<std::string> events = FlushesAndRenames();
    const std::string folder = "flush " + std::filesystem::path(to).parent_path().string();
    std::vector<std::size_t> renames;
    for (std::size_t i = 0; i < events.size(); ++i)
      if (events[i].starts_with("rename " + from) && events[i].ends_with(" -> " + to)) renames.push_back(i);
    std::vector<std::string> publications;
    for (std::size_t n = 0; n < renames.size(); ++n) {
      const std::string& rename = events[renames[n]];
      const std::string flushed = "flush " + rename.substr(7, rename.find(" -> ") - 7);
      const auto at = events.begin() + static_cast<std::ptrdiff_t>(renames[n]);
      const auto next = n + 1 < renames.size() ? events.begin() + static_cast<std::ptrdiff_t>(renames[n + 1])
                                               : events.end();
      std::string done = std::find(events.begin(), at, flushed) != at ? "flushed, renamed" : "renamed";
      if (std::find(at, next, folder) != next) done += ", folder flushed";
      publications.push_back(done);
    }
    return publications;
  }

 private:
  // The first text in double quotes at or after `from`; `end` its closing quote.
  static std::string Quoted(const std::string& text, std::size_t from, std::size_t& end) {
    const std::size_t open = text.find('"', from);
    if (open == std::string::npos) {
      end = text.size();
      return {};
    }
    end = text.find('"', open + 1);
    if (end == std::string::npos) end = text.size();
    return text.substr(open + 1, end - open - 1);
  }

  std::string file() const { return folder_.file("trace"); }

  TempFolder folder_;
};

}  // namespace orvex::testing
