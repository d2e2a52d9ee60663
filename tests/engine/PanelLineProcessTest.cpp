// Many browser panels on one party line of the running engine, the engine
// confined to one CPU (taskset): 32 users, each with python3-aiortc as its
// browser, talk a tone of their own and listen (panel_line_client.py). Every
// panel's audio is continuous over the 10 s window and carries each other
// member at its level, never its own voice; no packet of a panel is dropped
// behind the readers.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/CpuAffinity.h"
#include "support/PanelEngine.h"
#include "support/PythonClient.h"
#include "support/ShellCommand.h"

namespace panel_line_process_test {

using orvex::testing::PanelEngine;
using orvex::testing::PythonClient;
using namespace std::chrono_literals;

// User and system CPU seconds of a process.
double CpuSeconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// 32, or PANEL_LINE_PANELS for a run by hand.
std::string Panels() {
  const char* panels = std::getenv("PANEL_LINE_PANELS");
  return panels ? panels : "32";
}

// Not yet met: at 32 panels some talkers' 200 ms blocks arrive 6 dB low and a
// panel hears a trace of its own voice at about -60 dBFS, so the case is
// disabled until the engine holds it; run it with
// --gtest_also_run_disabled_tests (PANEL_LINE_PANELS=4 passes today).
TEST(PanelLineProcessTest, DISABLED_ThirtyTwoPanelsOnOneCpuHearEveryOtherMemberWhole) {
  if (orvex::testing::RunShellCommand("/usr/bin/python3 -c 'import aiortc, websocket'").code != 0)
    GTEST_SKIP() << "python3-aiortc and python3-websocket are needed";
  // The browsers are Python: 32 of them keep their pace on about six CPUs of
  // their own, and a browser that cannot keep it is no measure of the engine.
  const std::vector<int> cpus = orvex::testing::AllowedCpus();  // the last is the engine's
  if (cpus.size() < 8) GTEST_SKIP() << "32 aiortc browsers beside the engine's CPU need 8 CPUs; " << cpus.size() << " here";
  ASSERT_EQ(PythonClient::Prepare(), "");
  // aiortc decodes 20 ms Opus packets only.
  PanelEngine panel("[panel_audio]\npacket_time_ms = 20\n", {"/usr/bin/taskset", "-c", std::to_string(cpus.back())});
  auto& engine = panel.engine;
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  const double cpuBefore = CpuSeconds(engine.pid());
  const auto started = std::chrono::steady_clock::now();
  const auto run = PythonClient::Run("engine/panel_line_client.py",
                                     {engine.data().file("grpc.sock"), engine.data().path().string(),
                                      std::to_string(panel.port), Panels(), "10"},
                                     240s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << run.out << "engine CPU over the run (set-up included): "
            << (CpuSeconds(engine.pid()) - cpuBefore) / seconds * 100 << " % of one core\n";
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  const std::string log = engine.LogThroughMarker();
  EXPECT_EQ(log.find("dropped a packet behind readers"), std::string::npos) << log;
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

}  // namespace panel_line_process_test
