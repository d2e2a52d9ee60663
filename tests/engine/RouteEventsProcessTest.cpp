// The route events automation hears from the sinks routes go into (outbound
// streams, output devices), what their activator streams report as they open
// (and, of the output devices, as a device stream goes or starts),
// and the events of a recording's starts and stops, in the real engine driven
// over gRPC (tests/engine/route_events_client.py).

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>

#include "support/FreePort.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"

namespace route_events_process_test {

using orvex::testing::FreePort;
using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;

// A route asked for again (a controller that re-asserts its routes) is one
// route: automation hears "routed" once as it appears and "unrouted" once as
// it goes, whether it goes into an outbound stream or an output device.
TEST(RouteEventsProcessTest, ARouteAskedForTwiceIsRoutedOnceAndUnroutedOnce) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto result = PythonClient::RunCommand("engine/route_events_client.py", engine.data().file("grpc.sock"),
                                               {"holders", std::to_string(FreePort(SOCK_DGRAM))});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  for (const char* sink : {"outbound stream", "output device"}) {
    EXPECT_NE(result.out.find(std::string("route events into an ") + sink + ": one routed and one unrouted"),
              std::string::npos)
        << sink << "\n" << result.out;
  }
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// An activator stream opened while routes change reports each sink created
// before any update of it, for outbound streams and output devices alike: an
// update that overtook the creation entry left the client holding the older
// entry as the sink's routes until the next change.
TEST(RouteEventsProcessTest, AnActivatorStreamOpenedWhileRoutesChangeCreatesEachSinkBeforeItsUpdates) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto result =
      PythonClient::RunCommand("engine/route_events_client.py", engine.data().file("grpc.sock"), {"openings"});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  for (const char* sink : {"outbound stream", "output device"}) {
    EXPECT_NE(result.out.find(std::string("activator stream of the ") + sink + ": every sink created before its updates"),
              std::string::npos)
        << sink << "\n" << result.out;
  }
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// The activator stream of the output devices tells of a device stream that
// goes (removed, left out of a configuration applied, or replaced by a whole
// configuration) and of one that starts: a client that kept a removed
// device's last report went on showing its routes for as long as it watched.
// Many routes changed at once (one request, one configuration applied) are
// told once per device, with all of them: a report per route rebuilt the
// whole device's report for each, minutes for thousands of routes.
TEST(RouteEventsProcessTest, TheDeviceActivatorStreamReportsEachDeviceThatGoesOrStarts) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto result =
      PythonClient::RunCommand("engine/route_events_client.py", engine.data().file("grpc.sock"), {"device_streams"});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  EXPECT_NE(result.out.find("each removal destroys the device, each start creates it"), std::string::npos)
      << result.out;
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// A recording is heard "started" and "stopped" once per run: a stop of one
// that does not record, its removal once stopped, and a stop of everything
// run nothing, and stopping everything tells automation of the one that was
// recording.
TEST(RouteEventsProcessTest, ARecordingIsHeardStoppedOnlyWhenItStopsRecording) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto result =
      PythonClient::RunCommand("engine/route_events_client.py", engine.data().file("grpc.sock"), {"recordings"});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  EXPECT_NE(result.out.find("recording events: one started and one stopped"), std::string::npos) << result.out;
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

}  // namespace route_events_process_test
