// Talk between two panels as quick as before soon after the engine was
// starved of its CPUs. A suite of its own that runs last, with nothing
// beside it: it judges a few milliseconds of delay in real time, which other
// cases and compiles beside it would move.

#include <gtest/gtest.h>

#include "panelweb/PanelWebRun.h"

namespace panel_web_process_test {

// The engine starved of its CPUs for 4 s (stopped 80 ms in every 100) while
// one page talks to another: from 10 s after the starvation, the quickest
// press-to-heard (the far page's analyser) is within 20 ms of the quickest
// before, and neither page says its audio delay is raised any more.
TEST(PanelStarvationProcessTest, TalkIsAsQuickAsBeforeWithin10SOfAStarvationOfTheEngine) {
  if (const std::string missing = PanelEngine::BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunClient("starve", "panelweb/panel_hand_client.py");
}


}  // namespace panel_web_process_test
