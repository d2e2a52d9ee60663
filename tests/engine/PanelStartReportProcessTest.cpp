// What the running engine says of its browser panel at start, judged on the
// whole log up to a marker line: one INFO line with where it serves (page,
// API and websocket on its TCP port, WebRTC on its UDP port) when it runs,
// one ERROR line with why not when it is enabled but does not run (its port
// held by another program, a mesh witness), one INFO line saying so when it is disabled; and
// never a line saying it serves before it does. A panel that serves holds its
// UDP port from its start, before any browser calls. A panel whose TCP or UDP
// port is held raises "web_panel/port_unavailable" and, once the port is
// freed, serves without a restart (curl fetches its page), says so and clears
// the condition;
// without a certificate the freed port serves only the page that explains
// that, and the log says the panel is not running, never that it serves.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/ActiveConditions.h"
#include "support/FreePort.h"
#include "support/HeldPort.h"
#include "support/RunningEngine.h"
#include "support/SelfSignedCertificate.h"
#include "support/ShellCommand.h"

namespace panel_start_report_process_test {

using orvex::testing::HeldPort;
using orvex::testing::RunningEngine;
using orvex::testing::RunShellCommand;
using namespace std::chrono_literals;

constexpr char kServing[] = "Browser panel (page, API and WebSocket /ws) on ";
constexpr char kNotRunning[] = "Browser panel not running: ";
constexpr char kCondition[] = "web_panel/port_unavailable";

// The engine with its panel on `port` (WebRTC on `udp`) and a certificate;
// intramesh, when given, is its "intramesh.ini".
struct Engine {
  Engine(int port, int udp, bool enabled, const std::string& intramesh = "", bool certificate = true)
      : engine("", "", {}, 0, [&](const orvex::testing::TempFolder& data) {
          std::ofstream ini(data.file("web_panel.ini"));
          ini << "[web_panel]\nenabled = " << (enabled ? "true" : "false") << "\nweb_port = " << port
              << "\nwebrtc_udp_port = " << udp << "\n";
          if (certificate) {
            const auto files =
                orvex::testing::MakeSelfSignedCertificate(data.path().string(), "panel", "panel.test");
            ini << "[certificates]\ncertificate_file = " << files.certificate << "\nprivate_key_file = " << files.key
                << "\n";
          }
          if (!intramesh.empty()) std::ofstream(data.file("intramesh.ini")) << intramesh;
          return std::vector<std::string>{};
        }) {}
  RunningEngine engine;
};

// Every line of the log holding the text.
std::vector<std::string> LinesWith(const std::string& log, const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (line.find(text) != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The HTTP status curl gets for the panel's page; 0 when nothing answers.
int PageStatus(int port) {
  const auto fetched = RunShellCommand("curl -sk -o /dev/null -w '%{http_code}' --max-time 5 https://127.0.0.1:" +
                                       std::to_string(port) + "/");
  return std::atoi(fetched.out.c_str());
}

TEST(PanelStartReportProcessTest, EachStartSaysOnceWhetherThePanelServes) {
  // Which of the panel's ports another program holds at the engine's start.
  enum class Held { kNone, kTcp, kUdp };
  struct Case {
    const char* name;
    bool enabled;
    Held held;
    std::string intramesh;
    // The report expected: a text of the serving line, or the reason after "not running: ", or nothing.
    bool serves;
    std::string reason;
    bool certificate = true;
  };
  const std::vector<Case> cases = {
      {"running", true, Held::kNone, "", true, ""},
      {"port taken", true, Held::kTcp, "", false, "could not listen on "},
      {"port taken, no certificate", true, Held::kTcp, "", false, "could not listen on ", false},
      {"UDP port taken", true, Held::kUdp, "", false, "could not open WebRTC UDP port "},
      {"disabled", false, Held::kNone, "", false, ""},
      {"witness with the panel enabled", true, Held::kNone, "[intramesh]\nwitness = true\n", false,
       "this core is a mesh witness (witness in intramesh.ini), which serves no browser panel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = orvex::testing::FreePort();
    const int udp = orvex::testing::FreePort(SOCK_DGRAM);
    std::optional<HeldPort> holder;
    if (c.held != Held::kNone) {
      holder.emplace(c.held == Held::kTcp ? port : udp, c.held == Held::kTcp ? SOCK_STREAM : SOCK_DGRAM);
      ASSERT_TRUE(holder->held());
    }
    Engine panel(port, udp, c.enabled, c.intramesh, c.certificate);
    RunningEngine& engine = panel.engine;
    ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
    const std::string log = engine.LogThroughMarker();
    const auto serving = LinesWith(log, kServing);
    const auto failing = LinesWith(log, kNotRunning);
    // Where the web server says it serves, only once it does.
    const auto server_says = LinesWith(log, "[WebUserService] Browser panel: https://");
    if (c.serves) {
      ASSERT_EQ(serving.size(), 1u) << log;
      EXPECT_NE(serving[0].find(":" + std::to_string(port) + " tcp, WebRTC on " + std::to_string(udp) + " udp"),
                std::string::npos)
          << serving[0];
      EXPECT_EQ(serving[0].rfind("I", 0), 0u) << serving[0];  // logged at INFO
      EXPECT_TRUE(failing.empty()) << log;
      EXPECT_EQ(server_says.size(), 1u) << log;
      EXPECT_EQ(PageStatus(port), 200);
      EXPECT_FALSE(HeldPort(udp, SOCK_DGRAM).held()) << "the panel said it serves WebRTC on a UDP port it does not hold";
    } else if (!c.reason.empty()) {
      EXPECT_TRUE(serving.empty()) << log;
      EXPECT_TRUE(server_says.empty()) << log;
      ASSERT_EQ(failing.size(), 1u) << log;
      EXPECT_NE(failing[0].find(std::string(kNotRunning) + c.reason), std::string::npos) << failing[0];
      EXPECT_EQ(failing[0].rfind("E", 0), 0u) << failing[0];  // logged at ERROR
    } else {
      const auto disabled = LinesWith(log, "Browser panel");
      ASSERT_EQ(disabled.size(), 1u) << log;
      EXPECT_NE(disabled[0].find("Browser panel is disabled in web_panel.ini"), std::string::npos) << disabled[0];
      EXPECT_EQ(disabled[0].rfind("I", 0), 0u) << disabled[0];  // logged at INFO
    }
    if (holder) {
      const std::string why = c.held == Held::kTcp
                                  ? ":" + std::to_string(port) + " (is it in use?)"
                                  : "could not open WebRTC UDP port " + std::to_string(udp) + ": Address already in use";
      EXPECT_NE(failing[0].find(why + "; trying again every 3000 ms"), std::string::npos) << failing[0];
      if (c.held == Held::kUdp) {
        EXPECT_EQ(PageStatus(port), 0) << "a panel without its media port serves no page";
      }
      const auto raised = orvex::testing::ActiveCondition(engine, kCondition);
      ASSERT_TRUE(raised.has_value()) << engine.Log();
      EXPECT_EQ(raised->title(), "The browser panel is not running");
      EXPECT_NE(raised->detail().find(c.reason), std::string::npos) << raised->detail();
      // Freed: bound at the next try (every 3 s), without a restart.
      holder->Free();
      if (c.certificate) {
        ASSERT_TRUE(engine.WaitForLog(kServing, 15s)) << engine.Log();
        EXPECT_EQ(PageStatus(port), 200);
      } else {
        ASSERT_TRUE(engine.WaitForLog("Its port serves only a page that explains this.", 15s)) << engine.Log();
      }
      EXPECT_FALSE(orvex::testing::ActiveCondition(engine, kCondition).has_value());
      const std::string after = engine.LogThroughMarker();
      EXPECT_EQ(LinesWith(after, kServing).size(), c.certificate ? 1u : 0u) << after;
      EXPECT_EQ(LinesWith(after, kNotRunning).size(), c.certificate ? 1u : 2u) << after;
    } else if (c.enabled && c.intramesh.empty()) {
      EXPECT_FALSE(orvex::testing::ActiveCondition(engine, kCondition).has_value());
    }
    EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
  }
}

}  // namespace panel_start_report_process_test
