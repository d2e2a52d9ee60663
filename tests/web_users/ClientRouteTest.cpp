// Where a mesh's client routing sends a new browser, decided per core, and
// what a web-user service without any routing record says.

#include <gtest/gtest.h>

#include <atomic>

#include "web_users/ClientRoute.h"
#include "web_users/WebUserService.h"
#include "web_users/WebUserTestSupport.h"
#include "mesh_state.pb.h"
#include "support/TempFolder.h"

namespace client_route_test {

// Builds a routing record from tuples of core id, public URL and whether that core takes new
// users. A preferred id of 0 stands for no preference, and a core id given twice would keep its
// last tuple.
audio_worker::ClientRouting Routing(std::int32_t preferred,
                                    std::vector<std::tuple<std::int32_t, std::string, bool>> routes) {
  audio_worker::ClientRouting routing;
  routing.set_preferred_core_id(preferred);
  for (const auto& [core, url, accepting] : routes) {
    auto& route = (*routing.mutable_routes())[core];
    route.set_public_web_url(url);
    route.set_accepting_new_users(accepting);
  }
  return routing;
}

TEST(ClientRouteTest, EachEdgeOfTheDecision) {
  struct Case {
    const char* name;
    audio_worker::ClientRouting routing;
    bool accepting;
    const char* redirect;
    std::int32_t preferred;
    const char* preferredUrl;
  };
  const std::vector<Case> cases = {
      {"empty record", {}, true, "", 0, ""},
      {"self without a route, preferred 2 with a URL", Routing(2, {{2, "https://b.test", true}}), true, "", 2,
       "https://b.test"},
      {"self not accepting, preferred 2 with a URL", Routing(2, {{1, "https://a.test", false}, {2, "https://b.test", true}}),
       false, "https://b.test", 2, "https://b.test"},
      {"self not accepting, no preferred core", Routing(0, {{1, "https://a.test", false}, {2, "https://b.test", true}}),
       false, "", 0, ""},
      {"self not accepting, preferred is self", Routing(1, {{1, "https://a.test", false}}), false, "", 1,
       "https://a.test"},
      {"self not accepting, preferred has no route", Routing(3, {{1, "https://a.test", false}}), false, "", 3, ""},
      {"self not accepting, preferred has an empty URL", Routing(2, {{1, "", false}, {2, "", true}}), false, "", 2, ""},
      {"a route under key 0 gives the preferred URL of core 0", Routing(0, {{0, "https://zero.test", true}}), true, "",
       0, "https://zero.test"},
      {"self accepting, preferred elsewhere: stay", Routing(2, {{1, "https://a.test", true}, {2, "https://b.test", true}}),
       true, "", 2, "https://b.test"},
      // Records that reached the mesh state without the API's check: no address.
      {"preferred address with a line break", Routing(2, {{1, "", false}, {2, "https://b.test/\r\nSet-Cookie: a=b", true}}),
       false, "", 2, ""},
      {"preferred address with a space", Routing(2, {{1, "", false}, {2, "https://b.test/ x", true}}), false, "", 2, ""},
      {"preferred address of another scheme", Routing(2, {{1, "", false}, {2, "javascript:alert(1)", true}}), false, "",
       2, ""},
      {"preferred address too long", Routing(2, {{1, "", false}, {2, "https://b.test/" + std::string(5000, 'a'), true}}),
       false, "", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The deciding core is 1 in all cases, so key 1 in a record is its own route and the other
    // keys are other cores.
    const orvex::ClientRouteDecision decision = orvex::DecideClientRoute(c.routing, 1);
    EXPECT_EQ(decision.accepting, c.accepting);
    EXPECT_EQ(decision.redirect_url, c.redirect);
    EXPECT_EQ(decision.preferred_core_id, c.preferred);
    EXPECT_EQ(decision.preferred_url, c.preferredUrl);
  }
}

TEST(ClientRouteTest, TheRoutedMarkGoesIntoTheQueryBeforeAnyFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://b.test", "https://b.test?routed=7"},
      {"https://b.test/panel?lang=en", "https://b.test/panel?lang=en&routed=7"},
      {"https://b.test/panel#top", "https://b.test/panel?routed=7#top"},
      {"https://b.test/panel?lang=en#top", "https://b.test/panel?lang=en&routed=7#top"},
      {"https://b.test/panel#a?b", "https://b.test/panel?routed=7#a?b"},
      {"https://b.test/#", "https://b.test/?routed=7#"},
  };
  // The fragment begins at the first '#', and only a '?' before it counts as a query. In
  // "/panel#a?b" the '?' belongs to the fragment, so the mark starts a new query with '?' and goes
  // in front of "#a?b".
  for (const auto& [url, location] : cases) EXPECT_EQ(orvex::RoutedLocation(url, 7), location) << url;
}

TEST(ClientRouteTest, TheServiceDecidesFromTheLastRecordApplied) {
  orvex::testing::TempFolder folder;
  const auto service = orvex::testing::MakeTestWebUsers(folder.file("web_users.json"));
  // Without hooks the core id is 0; without a record it accepts and stays.
  EXPECT_TRUE(service->acceptingNewUsers());
  EXPECT_TRUE(service->clientRoute().redirect_url.empty());
  // The record closes core 0, which is this service's own id while it has no hooks, and prefers
  // core 2.
  service->applyClientRouting(Routing(2, {{0, "", false}, {2, "https://b.test", true}}));
  // Outside a running mesh the record is held but not followed.
  EXPECT_TRUE(service->acceptingNewUsers());
  std::atomic<bool> running = true;
  WebUserService::MeshHooks hooks;
  // Captures the flag by reference, so the test can start and stop the mesh without setting the
  // hooks again.
  hooks.running = [&running] { return running.load(); };
  service->setMesh(hooks);
  EXPECT_FALSE(service->acceptingNewUsers());
  EXPECT_EQ(service->clientRoute().redirect_url, "https://b.test");
  // The record stays as it was. The answer changes with the flag alone, so the running state is
  // asked at each call and not stored when the record is applied.
  running = false;
  EXPECT_TRUE(service->acceptingNewUsers());
  running = true;
  // An empty record replaces the earlier one entirely. The mesh is running again here, so
  // accepting must come from the missing route.
  service->applyClientRouting({});
  EXPECT_TRUE(service->acceptingNewUsers());
  // The flag is destroyed before the service, as locals go in reverse order. Clearing the hooks
  // keeps the service from holding a reference to a dead variable.
  service->setMesh({});
}

}  // namespace client_route_test
