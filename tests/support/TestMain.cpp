// The main of every suite: GoogleTest's own, in a program that dies with the
// process that started it.
//
// ctest stopped by a signal leaves the case programs it runs going: a suite
// whose runner is gone would go on with its engines and peers for as long as
// its cases take. SIGKILL on the runner's death ends the program, and the ties
// of everything it started (support/OwnedProcesses.h) end those.
//
// A suite is given a user data folder of its own (XDG_DATA_HOME, unless the
// caller set one): code a case drives without a data folder of its own, and
// an engine a case starts without one, would otherwise make the default
// ~/.local/share/OrvexCore in the home of whoever runs the tests. It is
// removed when the suite ends.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  const pid_t runner = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != runner) return 1;  // the runner died before the tie
  ::testing::InitGoogleTest(&argc, argv);
  std::string data_home;
  if (std::getenv("XDG_DATA_HOME") == nullptr) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvex-suite-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      data_home = pattern;
      ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    }
  }
  const int result = RUN_ALL_TESTS();
  if (!data_home.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(data_home, ignored);
  }
  return result;
}
