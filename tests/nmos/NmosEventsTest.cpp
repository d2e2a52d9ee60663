// The IS-07 websocket server of the event manager on loopback, with python
// websocket clients: with the health time-out shortened, a client that sends
// no health command is closed after the time-out, one that keeps sending them
// stays connected (ws_health_peer.py); a client that subscribes while its
// source changes is shown the changes in the order they were made
// (ws_order_peer.py).

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "nmos/NmosEventManager.h"
#include "support/ChildProcess.h"
#include "support/CpuAffinity.h"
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

// A subscription's state message and the message of a change made while the
// subscription is answered leave in the order of what they show: a client
// is never shown a value older than one it was shown before, and so never
// left showing a value the source no longer has. Everything runs on one CPU,
// where a change made as a subscription is answered takes its turn at once.
TEST(NmosEvents, StatesOfASubscriptionAndOfChangesMadeMeanwhileArriveInTheOrderOfTheChanges) {
  const std::vector<int> cpus = orvex::testing::AllowedCpus();
  ASSERT_FALSE(cpus.empty());
  orvex::testing::PinThisThread({cpus.back()});
  nmos::NmosEventManager events;
  events.Start("127.0.0.1", static_cast<std::uint16_t>(FreePort()), false, "", "");
  ASSERT_NE(events.port(), 0);
  events.EnsureSource("source-1", "flow-1", "sender-1", "Stream Active", nmos::NmosEventManager::kBoolean);
  const std::string peer = std::string(ORVEX_TESTS_DIR) + "/nmos/ws_order_peer.py";
  ChildProcess client("/usr/bin/python3", {peer, std::to_string(events.port()), "source-1", "3000"});
  ASSERT_TRUE(client.WaitForStdout("connected", 10s)) << client.err();
  std::atomic<bool> done{false};
  std::thread changes([&] {
    for (bool value = true; !done.load(); value = !value) {
      events.SetBoolean("source-1", value);
      std::this_thread::sleep_for(100us);
    }
  });
  const auto ended = client.Wait(20s);
  done.store(true);
  changes.join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(client.out(), "connected\nin order\n") << client.err();
  events.Stop();
  orvex::testing::PinThisThread(cpus);
}

}  // namespace nmos_events_test
