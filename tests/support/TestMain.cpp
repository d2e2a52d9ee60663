// The main of every suite: GoogleTest's own, in a program that dies with the
// process that started it.
//
// ctest stopped by a signal leaves the case programs it runs going: a suite
// whose runner is gone would go on with its engines and peers for as long as
// its cases take. SIGKILL on the runner's death ends the program, and the ties
// of everything it started (support/OwnedProcesses.h) end those.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  const pid_t runner = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != runner) return 1;  // the runner died before the tie
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
