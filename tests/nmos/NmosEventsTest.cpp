// The IS-07 websocket server of the event manager on loopback, with a
// python websocket client (ws_health_peer.py) and the health time-out
// shortened: a client that sends no health command is closed after the
// time-out, one that keeps sending them stays connected.

#include <gtest/gtest.h>

#include <string>

#include "nmos/NmosEventManager.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"

namespace nmos_events_test {

using orvex::testing::ChildProcess;
using orvex::testing::FreePort;
using namespace std::chrono_literals;

TEST(NmosEvents, ASilentWebsocketClientIsClosedAfterTheHealthTimeout) {
  EXPECT_EQ(nmos::NmosEventManager::kHealthTimeout, 12s);
  nmos::NmosEventManager events;
  events.SetHealthTimeout(400ms);
  events.Start("127.0.0.1", static_cast<std::uint16_t>(FreePort()), false, "", "");
  ASSERT_NE(events.port(), 0);
  const std::string peer = std::string(ORVEX_TESTS_DIR) + "/nmos/ws_health_peer.py";
  ChildProcess beating("/usr/bin/python3", {peer, std::to_string(events.port()), "beating"});
  ChildProcess silent("/usr/bin/python3", {peer, std::to_string(events.port()), "silent"});
  ASSERT_TRUE(silent.Wait(10s).has_value());
  ASSERT_TRUE(beating.Wait(10s).has_value());
  const std::string closed = silent.out();
  ASSERT_EQ(closed.rfind("closed after ", 0), 0u) << closed << silent.err();
  const double after = std::stod(closed.substr(13));
  EXPECT_GE(after, 0.35) << closed;
  EXPECT_LE(after, 0.8) << closed;
  EXPECT_EQ(beating.out(), "open\n") << beating.err();
  events.Stop();
}

}  // namespace nmos_events_test
