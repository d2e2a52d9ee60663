// The pieces of SystemService that need no running engine: the counter file
// parser and the interface listing, the load period, the settings from the
// environment, who asked for a route change, how a route plan is answered,
// and the shared public-address lookup (against a counting HTTP service on
// loopback, on an injected clock).

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "RpcServer/system/InterfaceStatsSnapshot.h"
#include "RpcServer/system/LoadStreamer.h"
#include "RpcServer/system/SharedPublicIpLookup.h"
#include "RpcServer/system/SystemHealthMonitor.h"
#include "RpcServer/system/SystemReadingSettings.h"
#include "RpcServer/system/SystemRouteService.h"
#include "support/FreePort.h"
#include "system.grpc.pb.h"
#include "system.pb.h"

namespace {

// Stands in for the two title lines of the kernel's table. The parser drops the first two lines
// whatever they hold, so every test text needs this in front or its first interfaces would vanish.
constexpr char kHeader[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
    "compressed\n";

TEST(InterfaceStatsSnapshot, CounterFileLinesAsTheKernelWritesThem) {
  struct Case {
    const char* name;
    std::string lines;
    // The expected order differs from the file's. A counter line has eight receive numbers and
    // then eight transmit numbers, each group opening with bytes and packets, so "100 2 ... 200 3"
    // is listed here as 100, 200, 2, 3.
    std::map<std::string, std::vector<std::uint64_t>> expected;  // rx/tx bytes, packets
  };
  // A malformed line is dropped whole, with no partly filled entry. The accepted rows show that
  // blanks before the name, around the colon and between the numbers are free: "eth0:5 6" and
  // "\tlo :\t9 1" both parse.
  const std::vector<Case> cases = {
      {"the eth0 line with leading blanks",
       "  eth0: 100 2 0 0 0 0 0 0 200 3 0 0 0 0 0 0\n",
       {{"eth0", {100, 200, 2, 3}}}},
      {"fifteen numbers", "  eth0: 100 2 0 0 0 0 0 0 200 3 0 0 0 0 0\n", {}},
      {"no colon", "  eth0 100 2 0 0 0 0 0 0 200 3 0 0 0 0 0 0\n", {}},
      {"a word among the numbers", "eth0: 100 2 0 0 0 0 x 0 200 3 0 0 0 0 0 0\n", {}},
      {"a later line replaces an earlier one",
       "eth0: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\neth0:5 6 0 0 0 0 0 0 7 8 0 0 0 0 0 0\n",
       {{"eth0", {5, 7, 6, 8}}}},
      {"tabs and the last line without a newline", "\tlo :\t9 1 0 0 0 0 0 0 9 1 0 0 0 0 0 0",
       {{"lo", {9, 9, 1, 1}}}},
  };
  for (const Case& c : cases) {
    const InterfaceStatsMap stats = ParseInterfaceStats(std::string(kHeader) + c.lines, 42);
    // The loop below looks only at expected names, so the size comparison is what catches an
    // interface that should not be there.
    ASSERT_EQ(stats.size(), c.expected.size()) << c.name;
    for (const auto& [name, values] : c.expected) {
      ASSERT_TRUE(stats.contains(name)) << c.name;
      const InterfaceStatsSnapshot& s = stats.at(name);
      // The outer parentheses keep the commas of the braced list from being taken as separate
      // macro arguments.
      EXPECT_EQ((std::vector<std::uint64_t>{s.rx_bytes, s.tx_bytes, s.rx_packets, s.tx_packets}), values) << c.name;
      // The parser reads no clock itself: the 42 passed in must come back as the sample time of
      // each entry.
      EXPECT_EQ(s.sample_time_unix_ns, 42u) << c.name;
    }
  }
  // The header lines never count, even when they look like data.
  EXPECT_TRUE(ParseInterfaceStats("a: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\nb: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n", 1).empty());
  // A file that cannot be opened gives an empty map, the same as a file with no usable lines.
  EXPECT_TRUE(ReadInterfaceStats("/nonexistent/net/dev", 1).empty());
}

TEST(InterfaceStatsSnapshot, InterfacesWithoutCountersKeepTheirAddresses) {
  // This interface gets no line in the counter text below, so its entry has to be built from
  // addresses alone. With no IPv4 address, the first IPv6 one becomes the main address.
  orvex::LocalInterface v6only;
  v6only.name = "wg0";
  v6only.ipv6 = {{"fd00::5", 64}, {"fd00::6", 128}};
  v6only.ipv6_gateway = "fd00::1";
  v6only.multicast = false;
  orvex::LocalInterface both;
  both.name = "eth0";
  both.ipv4 = {{"192.0.2.7", 24}};
  both.ipv6 = {{"2001:db8::7", 64}};
  both.ipv4_gateway = "192.0.2.1";
  const InterfaceStatsMap stats = ParseInterfaceStats(std::string(kHeader) + "eth0: 100 2 3 4 0 0 0 0 200 5 6 7 0 0 0 0\n", 99);

  audio_worker::GetNetworkInterfacesResponse response;
  FillNetworkInterfaces({v6only, both}, stats, response);
  ASSERT_EQ(response.interfaces_size(), 2);
  const auto& wg = response.interfaces(0);
  EXPECT_EQ(wg.ip_address(), "fd00::5");
  EXPECT_EQ(wg.prefix_length(), 64u);
  EXPECT_EQ(wg.gateway_v6(), "fd00::1");
  // Multicast is reported as present and false, which a client can tell apart from a field that
  // was never set.
  EXPECT_TRUE(wg.has_multicast_capable());
  EXPECT_FALSE(wg.multicast_capable());
  // The sample time of 99 is not copied to an interface without counters. Zero here tells a client
  // that the zero byte counts are not a measurement.
  EXPECT_EQ(wg.stats_sample_time_unix_ns(), 0u);
  EXPECT_EQ(wg.rx_bytes(), 0u);
  ASSERT_EQ(wg.addresses_size(), 2);
  const auto& eth = response.interfaces(1);
  EXPECT_EQ(eth.ip_address(), "192.0.2.7");
  EXPECT_EQ(eth.gateway(), "192.0.2.1");
  ASSERT_EQ(eth.addresses_size(), 2);
  // The list holds both families with IPv4 first, in line with the main address above.
  EXPECT_EQ(eth.addresses(0).address(), "192.0.2.7");
  EXPECT_EQ(eth.addresses(1).address(), "2001:db8::7");
  // The eight counters have distinct values, so a swap of errors with drops, or of receive with
  // transmit, would show. They are the first four numbers of each half of the line: 100 2 3 4 and
  // 200 5 6 7.
  EXPECT_EQ((std::vector<std::uint64_t>{eth.rx_bytes(), eth.rx_packets(), eth.rx_errors(), eth.rx_dropped(),
                                        eth.tx_bytes(), eth.tx_packets(), eth.tx_errors(), eth.tx_dropped(),
                                        eth.stats_sample_time_unix_ns()}),
            (std::vector<std::uint64_t>{100, 2, 3, 4, 200, 5, 6, 7, 99}));
}

TEST(LoadStreamer, ThePeriodIsHeldBetweenAQuarterSecondAndFiveSeconds) {
  // Zero means the caller named no period and gives one second; it is not raised to the minimum as
  // 100 is. Both limits are themselves allowed: 250 and 5000 come back unchanged.
  const std::vector<std::pair<std::uint32_t, int>> cases = {{0, 1000}, {100, 250}, {250, 250}, {2000, 2000},
                                                            {5000, 5000}, {60000, 5000}};
  for (const auto& [asked, period] : cases) EXPECT_EQ(LoadStreamer::PeriodOf(asked).count(), period) << asked;
}

TEST(SystemReadingSettings, TheEnvironmentReplacesOnlyValidValues) {
  struct Case {
    std::map<std::string, std::string> environment;
    int period_ms;
    std::string path;
    // The default lets the rows about the other settings leave the rate out and still check that
    // it stays 1.
    int health_clock_rate = 1;
  };
  // A value that does not parse as a whole or is out of range falls back to the default and is not
  // clamped: "10s" does not become 10, and a rate of 101 gives 1, not 100. An empty path counts as
  // unset.
  const std::vector<Case> cases = {
      {{}, 60000, "/proc/net/dev"},
      {{{"ORVEX_HEARTBEAT_PERIOD_MS", "250"}, {"ORVEX_NET_DEV_PATH", "/tmp/dev"}}, 250, "/tmp/dev"},
      {{{"ORVEX_HEARTBEAT_PERIOD_MS", "0"}}, 60000, "/proc/net/dev"},
      {{{"ORVEX_HEARTBEAT_PERIOD_MS", "-5"}}, 60000, "/proc/net/dev"},
      {{{"ORVEX_HEARTBEAT_PERIOD_MS", "10s"}, {"ORVEX_NET_DEV_PATH", ""}}, 60000, "/proc/net/dev"},
      {{{"ORVEX_HEALTH_CLOCK_RATE", "5"}}, 60000, "/proc/net/dev", 5},
      {{{"ORVEX_HEALTH_CLOCK_RATE", "100"}}, 60000, "/proc/net/dev", 100},
      {{{"ORVEX_HEALTH_CLOCK_RATE", "101"}}, 60000, "/proc/net/dev", 1},
      {{{"ORVEX_HEALTH_CLOCK_RATE", "0"}}, 60000, "/proc/net/dev", 1},
      {{{"ORVEX_HEALTH_CLOCK_RATE", "2x"}}, 60000, "/proc/net/dev", 1},
  };
  for (const Case& c : cases) {
    // The settings take a lookup function shaped like getenv, with null for an unset name, so the
    // rows never touch the process environment. The returned pointer stays valid because the row
    // outlives the call.
    const auto settings = SystemReadingSettings::FromEnvironment([&](const char* name) -> const char* {
      const auto found = c.environment.find(name);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    });
    EXPECT_EQ(settings.heartbeat_period.count(), c.period_ms);
    EXPECT_EQ(settings.net_dev_path, c.path);
    EXPECT_EQ(settings.health_clock_rate, c.health_clock_rate);
  }
  // The monitor's clock at rate 5 moves 5 s while the real one moves 1 s.
  const auto clock = SystemHealthMonitor::Clock::AtRate(5);
  // The order of the four clock readings matters. The real clock is read first and last, so its
  // span encloses the fast one, and the upper bound below holds however long the thread is held up
  // between readings.
  const auto real_before = std::chrono::steady_clock::now();
  const auto fast_before = clock.steady();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto fast_elapsed = clock.steady() - fast_before;
  const auto real_elapsed = std::chrono::steady_clock::now() - real_before;
  // The sleep lasts at least 20 ms of real time, which at rate 5 is at least 100 ms on the
  // monitor's clock.
  EXPECT_GE(fast_elapsed, std::chrono::milliseconds(100));
  EXPECT_LE(fast_elapsed, real_elapsed * 5);
  EXPECT_FALSE(SystemHealthMonitor::Clock::AtRate(1).steady) << "rate 1 reads the real clock";
}

TEST(SystemRouteService, TheRequesterNamesTheCallerAndWhomItActsFor) {
  orvex::AuthPrincipal named;
  named.name = "console";
  // A principal with an empty name is what counts as anonymous.
  const orvex::AuthPrincipal anonymous;
  EXPECT_EQ(SystemRouteService::Requester(named, ""), "console");
  EXPECT_EQ(SystemRouteService::Requester(anonymous, ""), "an anonymous caller");
  // The name a caller claims to act for never replaces the caller's own identity; both appear in
  // the text.
  EXPECT_EQ(SystemRouteService::Requester(named, "Dana"), "Dana (through console)");
  EXPECT_EQ(SystemRouteService::Requester(anonymous, "Dana"), "Dana (through an anonymous caller)");
}

TEST(SystemRouteService, APlanIsAnsweredByWhatItLacks) {
  struct Case {
    const char* name;
    std::string source, gateway, error;
    audio_worker::SystemActionStatus status;
  };
  // The status follows from the fields, not from the wording of the error. An error with source
  // and gateway both known means the plan was complete and carrying it out failed, hence FAIL; a
  // missing source or gateway makes it INVALID.
  const std::vector<Case> cases = {
      {"valid", "10.0.0.2", "10.0.0.1", "", audio_worker::SYSTEM_ACTION_STATUS_SUCCESS},
      {"address refused", "", "", "not a local address", audio_worker::SYSTEM_ACTION_STATUS_INVALID},
      {"no gateway", "10.0.0.2", "", "no gateway found", audio_worker::SYSTEM_ACTION_STATUS_INVALID},
      {"install failed", "10.0.0.2", "10.0.0.1", "RTM_NEWRULE failed", audio_worker::SYSTEM_ACTION_STATUS_FAIL},
  };
  for (const Case& c : cases) {
    orvex::SourceRoutePlan plan;
    plan.supported = true;
    plan.route.source = c.source;
    plan.route.gateway = c.gateway;
    plan.route.table = 27001;
    plan.error = c.error;
    plan.commands = {"ip rule add"};
    audio_worker::SourceRouteResponse response;
    // The empty second argument is the current route, which must come back empty and without being
    // marked as a problem.
    SystemRouteService::FillSourceRoutePlan(plan, "", response);
    EXPECT_EQ(response.status(), c.status) << c.name;
    EXPECT_EQ(response.error(), c.error) << c.name;
    // The route and commands are filled in for the refused and failed plans too, so a client can
    // show what was attempted.
    EXPECT_TRUE(response.has_route()) << c.name;
    EXPECT_EQ(response.route().table(), 27001u) << c.name;
    EXPECT_EQ(response.commands_size(), 1) << c.name;
    EXPECT_EQ(response.current_route(), "") << c.name;
    EXPECT_FALSE(response.current_route_problem()) << c.name;
  }
}

TEST(SharedPublicIpLookup, CallersArrivingDuringALookupShareItsResult) {
  // Past the time a result answers callers, so that a caller after the end looks up anew.
  std::atomic<std::int64_t> now_s{0};
  const SharedPublicIpLookup::Clock clock = [&] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(now_s.load()));
  };
  // This mutex guards the counter, the release flag and the answers. They are declared outside the
  // block below so that they outlive the lookup, whose callbacks use them.
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool release = false;
  std::vector<std::string> answers;
  {
    SharedPublicIpLookup lookup([&](std::stop_token) {
      // The mutex is held from here to the return, except while waiting, so the run number and the
      // flag change as one step.
      std::unique_lock hold(mutex);
      const int run = ++started;
      changed.notify_all();
      changed.wait(hold, [&] { return release; });
      // Taking the flag back makes the next run block again; otherwise the second lookup would
      // pass straight through.
      release = false;
      return orvex::PublicIpResult{"203.0.113." + std::to_string(run), "https://one.example", {}};
    }, clock);
    // The callback locks the mutex, so the test calls Ask only while not holding it, in case an
    // answer is given from within the call.
    const auto answer = [&](const orvex::PublicIpResult& result) {
      std::lock_guard hold(mutex);
      answers.push_back(result.ip);
      changed.notify_all();
    };
    lookup.Ask(answer);
    {
      // Waiting for the first run to begin makes sure the next two callers arrive while it is in
      // progress. The run cannot end yet, since nothing has set the release flag.
      std::unique_lock hold(mutex);
      changed.wait(hold, [&] { return started == 1; });
    }
    lookup.Ask(answer);
    lookup.Ask(answer);
    {
      std::unique_lock hold(mutex);
      release = true;
      changed.notify_all();
      changed.wait(hold, [&] { return answers.size() == 3; });
      EXPECT_EQ(started, 1);
    }
    // All three callers get the address ending in 1, the number of the first run, so none of them
    // was served by a lookup of its own.
    EXPECT_EQ(answers, (std::vector<std::string>(3, "203.0.113.1")));
    // A caller after the end and after the result's minute starts a lookup of its own.
    now_s += 60;
    lookup.Ask(answer);
    // Declared after the lookup, this lock is let go before the lookup is destroyed at the end of
    // the block, so the destructor never runs with the mutex held.
    std::unique_lock hold(mutex);
    changed.wait(hold, [&] { return started == 2; });
    release = true;
    changed.notify_all();
    changed.wait(hold, [&] { return answers.size() == 4; });
  }
  EXPECT_EQ(answers.back(), "203.0.113.2");
}

// The engine's stop does not wait for a lookup whose services are silent:
// the lookup's owner asks it to stop on the way out.
TEST(SharedPublicIpLookup, ALookupInProgressIsAskedToStopWhenItsOwnerGoes) {
  std::mutex mutex;
  // The plain condition variable cannot wait on a stop token; this kind can, and a stop request
  // wakes it.
  std::condition_variable_any changed;
  bool started = false;
  bool released = false;  // lets a lookup that was never asked to stop end, so the test ends
  bool stopped = false;
  // Held by pointer so that the test can destroy it at a chosen moment and from another thread.
  auto lookup = std::make_unique<SharedPublicIpLookup>([&](std::stop_token stop) {
    std::unique_lock hold(mutex);
    started = true;
    changed.notify_all();
    // The wait returns the value of its predicate. False therefore means it was woken by the stop
    // request while the release flag was still unset, which is the outcome the test is after.
    stopped = changed.wait(hold, stop, [&] { return released; }) == false;
    return orvex::PublicIpResult{};
  });
  int answers = 0;
  lookup->Ask([&](const orvex::PublicIpResult& result) {
    EXPECT_EQ(result.ip, "");
    ++answers;
  });
  {
    std::unique_lock hold(mutex);
    // The owner must go while the lookup is really running; destroying it earlier would not
    // exercise the stop.
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return started; }));
  }
  // Destruction runs on its own thread, so a destructor that blocks shows up as a timeout here and
  // does not hang the test.
  auto gone = std::async(std::launch::async, [&] { lookup.reset(); });
  const bool at_once = gone.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!at_once) {
    std::lock_guard hold(mutex);
    released = true;
    changed.notify_all();
  }
  // The two results below are plain variables written by the lookup's side, so they are read only
  // after the destruction has finished.
  gone.wait();
  EXPECT_TRUE(at_once) << "the owner waited for the lookup to end by itself";
  EXPECT_TRUE(stopped);
  EXPECT_EQ(answers, 1);  // the waiting caller is still answered
}

// The API's stop is not held by a public-address call whose lookup is stuck
// (a name lookup that does not heed the stop): the call is cut off at the
// stop's deadline and the lookup's late result touches nothing.
TEST(SharedPublicIpLookup, TheApiStopsWithoutWaitingForALookupInProgress) {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool released = false;
  // The stop token is left unnamed and unused: this lookup ends only when the flag is set, like a
  // name resolution that cannot be interrupted.
  SystemRouteService routes([&](std::stop_token) {
    std::unique_lock hold(mutex);
    started = true;
    changed.notify_all();
    changed.wait(hold, [&] { return released; });
    return orvex::PublicIpResult{"100.128.0.1", "https://late.example", {}};
  });
  // Forwards the one call under test to the route service; the other methods keep the generated
  // default, which answers that they are not implemented.
  class PublicIpOnly final : public audio_worker::SystemService::CallbackService {
   public:
    explicit PublicIpOnly(SystemRouteService& routes) : routes_(routes) {}
    grpc::ServerUnaryReactor* GetMyPublicIp(grpc::CallbackServerContext* context,
                                            const audio_worker::GetMyPublicIpRequest* request,
                                            audio_worker::GetMyPublicIpResponse* response) override {
      return routes_.GetMyPublicIp(context, request, response);
    }

   private:
    SystemRouteService& routes_;
  } service(routes);
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  // No port is opened, as the client connects in process. The server is declared after the service
  // and the routes, so it is destroyed before the objects its handlers use.
  const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  const auto stub = audio_worker::SystemService::NewStub(server->InProcessChannel({}));
  // The blocking stub call would hold this thread until the answer, so it runs on another one
  // while the test stops the server.
  auto call = std::async(std::launch::async, [&] {
    grpc::ClientContext context;
    audio_worker::GetMyPublicIpResponse response;
    return stub->GetMyPublicIp(&context, audio_worker::GetMyPublicIpRequest(), &response).error_code();
  });
  {
    std::unique_lock hold(mutex);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return started; }));
  }
  // Calls still open after 50 ms are cancelled by the server. The ten seconds allowed below are
  // far longer, so a slow machine is not mistaken for a stop that waits.
  auto stopped = std::async(std::launch::async,
                            [&] { server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(50)); });
  const bool at_once = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  {
    // Done whatever the outcome, since the lookup function would otherwise wait forever.
    std::lock_guard hold(mutex);
    released = true;
    changed.notify_all();
  }
  stopped.wait();
  EXPECT_TRUE(at_once) << "the stop waited for the lookup";
  // The late result carries a valid address, yet the client must see the cancelled call and not a
  // success.
  EXPECT_NE(call.get(), grpc::StatusCode::OK);
}

// The outside service: HTTP on a loopback port of the test's allocator,
// counting the requests it is sent; each is held until the test lets
// requests through, and answered with the body and status set then.
class CountingAddressService {
 public:
  CountingAddressService() : port_(orvex::testing::FreePort(SOCK_STREAM)) {
    // The request is counted before it is held, so the test can see it arrive while it is still
    // unanswered. Status and body are read after the wait, under the same lock, and are therefore
    // the ones given when the requests were let through.
    server_.Get("/ip", [this](const httplib::Request&, httplib::Response& response) {
      std::unique_lock hold(mutex_);
      ++requests_;
      changed_.notify_all();
      changed_.wait(hold, [this] { return open_; });
      response.status = status_;
      response.set_content(body_, "text/plain");
    });
    bound_ = server_.bind_to_port("127.0.0.1", port_);
    // Without a bound port no thread is started, and both the wait below and the destructor's loop
    // are skipped.
    if (bound_)
      thread_ = std::thread([this] {
        server_.listen_after_bind();
        done_ = true;
      });
    while (bound_ && !server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~CountingAddressService() {
    // Frees a handler that is still held; the server could not finish while one of its workers
    // waits.
    Answer(200, "");
    // A stop before the listen loop began is not seen by it: stop until it ended.
    while (bound_ && !done_) {
      server_.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ip"; }
  // Lets requests through with this answer.
  void Answer(int status, std::string body) {
    std::lock_guard hold(mutex_);
    status_ = status;
    body_ = std::move(body);
    open_ = true;
    changed_.notify_all();
  }
  // Answering leaves the service open, so this has to be called before the next callers ask if
  // their request is to be held.
  void Hold() {
    std::lock_guard hold(mutex_);
    open_ = false;
  }
  // Accepts more requests than asked for, so it only shows that enough arrived; an exact count is
  // checked through requests(). Returns false after ten seconds.
  bool WaitForRequests(int count) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return requests_ >= count; });
  }
  int requests() {
    std::lock_guard hold(mutex_);
    return requests_;
  }

 private:
  const int port_;
  httplib::Server server_;
  bool bound_ = false;
  // The thread uses members declared after it. That works because it is started in the
  // constructor's body, when all members exist, and joined in the destructor's body, before any of
  // them goes.
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  int requests_ = 0;
  bool open_ = false;
  int status_ = 200;
  std::string body_;
};

// However often and however many callers ask, the service outside is sent
// one request a minute: callers during a lookup share it, callers within the
// minute after its start get its result (a failed one too), the first after
// the minute starts the next.
TEST(SharedPublicIpLookup, TheOutsideServiceIsAskedAtMostOnceAMinute) {
  CountingAddressService service;
  ASSERT_TRUE(service.bound()) << "the test's port could not be bound";
  std::atomic<std::int64_t> now_ms{1'000'000};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<orvex::PublicIpResult> answers;
  // Declared after the service, the clock value and the answers, so it is destroyed first and no
  // lookup outlives what it refers to.
  SharedPublicIpLookup lookup(
      [&](std::stop_token) { return orvex::LookUpPublicIp(std::chrono::milliseconds(3000), {service.Url()}); },
      [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load())); });
  const auto ask = [&] {
    lookup.Ask([&](const orvex::PublicIpResult& result) {
      std::lock_guard hold(mutex);
      answers.push_back(result);
      changed.notify_all();
    });
  };
  const auto answered = [&](std::size_t count) {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(10), [&] { return answers.size() >= count; });
  };
  // The rows depend on each other: they share one lookup and one service, the clock only moves
  // forward, and the request count runs on from row to row.
  struct Case {
    const char* name;
    std::int64_t at_ms;  // the clock when the callers ask
    int callers;
    int status;  // the service's answer, should it be asked
    const char* body;
    int requests;    // the service's count after the callers were answered
    const char* ip;  // what every caller is answered
  };
  // The minute runs from the start of a lookup, its end excluded. From 1'000'000, the row at
  // 1'059'999 is 59'999 ms on and still shares; 1'060'000 is exactly 60'000 on and asks again. The
  // failed lookup started there covers 1'070'000 but not 1'120'000. Where no request is expected,
  // the body differs from the expected address, so a needless request would also show in the
  // answers.
  const std::vector<Case> cases{
      {"eight callers at once share the first lookup", 1'000'000, 8, 200, "100.128.0.1", 1, "100.128.0.1"},
      {"a second later, from the result", 1'001'000, 4, 200, "100.128.0.2", 1, "100.128.0.1"},
      {"just within the minute, from the result", 1'059'999, 4, 200, "100.128.0.2", 1, "100.128.0.1"},
      {"the minute over: one new lookup, which fails", 1'060'000, 3, 503, "", 2, ""},
      {"a failed result answers for its minute too", 1'070'000, 5, 200, "100.128.0.3", 2, ""},
      {"the next minute", 1'120'000, 2, 200, "100.128.0.3", 3, "100.128.0.3"},
  };
  std::size_t total = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ms = c.at_ms;
    // Compared with the row's expected count to tell whether this row should cause a request.
    // Where it should not, waiting for one would say nothing, as the count is already reached.
    const int before = service.requests();
    service.Hold();
    for (int i = 0; i < c.callers; ++i) {
      ask();
      // The first caller's request reaches the service before the others ask.
      if (i == 0 && c.requests > before) ASSERT_TRUE(service.WaitForRequests(c.requests));
    }
    service.Answer(c.status, c.body);
    // The answers are never cleared, so the test waits for the running total. After the second row
    // that is 8 + 4 = 12, and the loop at the end checks entries 8 to 11.
    total += static_cast<std::size_t>(c.callers);
    ASSERT_TRUE(answered(total));
    EXPECT_EQ(service.requests(), c.requests);
    std::lock_guard hold(mutex);
    for (std::size_t i = total - static_cast<std::size_t>(c.callers); i < total; ++i) EXPECT_EQ(answers[i].ip, c.ip);
  }
}

}  // namespace
