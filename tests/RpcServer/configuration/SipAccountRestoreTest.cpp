// The stored SIP accounts come back once SIP is up: the restore at start
// waits for it; a later restore (a failover take-over) adds at once when SIP
// is up, and one made while the first still waits hands it its accounts in
// place of the older ones instead of losing them; one without accounts (a
// failover teardown) leaves it nothing to add, and ends an older restore's
// adding under way. A restore is told once all of its accounts were tried,
// and one that a newer restore or a stop ended is not.

#include "RpcServer/configuration/SipAccountRestore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

SipAccountConfig Account(const std::string& username) {
  SipAccountConfig account;
  account.username = username;
  account.domain = "example.org";
  return account;
}

struct Sip {
  std::atomic<bool> up{false};
  std::mutex mutex;
  std::vector<std::string> added;

  SipAccountRestore Restore() {
    return SipAccountRestore([this] { return up.load(); },
                             [this](const SipAccountConfig& account) {
                               std::lock_guard hold(mutex);
                               added.push_back(account.username);
                               return true;
                             },
                             1ms);
  }
  std::vector<std::string> Added() {
    std::lock_guard hold(mutex);
    return added;
  }
  bool WaitFor(std::size_t count) {
    for (int i = 0; i < 2000 && Added().size() < count; ++i) std::this_thread::sleep_for(1ms);
    return Added().size() >= count;
  }
};

TEST(SipAccountRestore, TheNewestRestoreIsWhatIsAdded) {
  struct Case {
    const char* name;
    bool up_before_second;  // SIP came up between the two restores
    bool second_now;        // the second restore asks for its accounts at once
    std::vector<std::string> second;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a take-over while the first still waits", false, true, {"second"}, {"second"}},
      {"a second start-up restore while the first waits", false, false, {"second"}, {"second"}},
      {"a take-over once SIP is up", true, true, {"second"}, {"first", "second"}},
      // A failover teardown empties the waiting restore: nothing of the configuration torn down comes back.
      {"a restore without accounts while the first waits", false, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sip sip;
    SipAccountRestore restore = sip.Restore();
    restore.Restore({Account("first")}, false);
    EXPECT_TRUE(restore.Waiting());
    if (c.up_before_second) {
      sip.up = true;
      ASSERT_TRUE(sip.WaitFor(1));
    }
    std::vector<SipAccountConfig> second;
    for (const std::string& name : c.second) second.push_back(Account(name));
    restore.Restore(std::move(second), c.second_now);
    sip.up = true;
    ASSERT_TRUE(sip.WaitFor(c.expected.size()));
    // The thread has taken what it adds once it no longer waits.
    for (int i = 0; i < 2000 && restore.Waiting(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(restore.Waiting());
    std::this_thread::sleep_for(5ms);
    restore.Stop();
    EXPECT_EQ(sip.Added(), c.expected);
    EXPECT_FALSE(restore.Waiting());
  }
}

// SIP comes up just before a failover teardown: the waiting thread has taken
// its accounts and is adding the first when the teardown's empty restore
// comes. The account under way is the teardown's to remove; the rest of the
// torn-down configuration's accounts are not added after it.
TEST(SipAccountRestore, ARestoreEndsTheAddingOfAnOlderOnesAccounts) {
  std::atomic<bool> up{false};
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  std::vector<std::string> added;
  SipAccountRestore restore([&] { return up.load(); },
                            [&](const SipAccountConfig& account) {
                              std::unique_lock hold(mutex);
                              added.push_back(account.username);
                              entered = true;
                              changed.notify_all();
                              changed.wait(hold, [&] { return released; });
                              return true;
                            },
                            1ms);
  restore.Restore({Account("own"), Account("other")}, false);
  up = true;
  {
    std::unique_lock hold(mutex);
    ASSERT_TRUE(changed.wait_for(hold, 5s, [&] { return entered; }));
  }
  restore.Restore({}, false);
  std::unique_lock hold(mutex);
  released = true;
  changed.notify_all();
  // An older restore's next account would follow at once.
  EXPECT_FALSE(changed.wait_for(hold, 200ms, [&] { return added.size() > 1; }));
  EXPECT_EQ(added, std::vector<std::string>{"own"});
  hold.unlock();
  restore.Stop();
}

TEST(SipAccountRestore, AStopEndsTheWaitAndAddsNothing) {
  Sip sip;
  SipAccountRestore restore = sip.Restore();
  restore.Restore({Account("first")}, false);
  restore.Stop();
  sip.up = true;
  restore.Restore({Account("late")}, true);
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(sip.Added().empty());
}

// What did not come back is judged when all were tried: after the wait for
// SIP, not when the restore is handed over.
TEST(SipAccountRestore, ARestoreIsToldOnceAllOfItsAccountsWereTried) {
  struct Case {
    const char* name;
    bool up;      // SIP is up at the restore
    bool now;     // the restore asks for its accounts at once
    bool empty;   // the restore has no accounts
    bool newer;   // a newer restore comes while it waits
    bool stop;    // the engine stops while it waits
    int told;     // how often the first restore is told
  };
  const Case cases[] = {
      {"the start-up restore, once SIP comes up", false, false, false, false, false, 1},
      {"a take-over once SIP is up", true, true, false, false, false, 1},
      {"a restore without accounts", false, false, true, false, false, 1},
      {"a restore that a newer one replaced", false, false, false, true, false, 0},
      {"a restore that a stop ended", false, false, false, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sip sip;
    sip.up = c.up;
    std::atomic<int> told{0};
    std::atomic<std::size_t> added_when_told{0};
    SipAccountRestore restore = sip.Restore();
    std::vector<SipAccountConfig> accounts;
    if (!c.empty) accounts = {Account("first"), Account("second")};
    restore.Restore(std::move(accounts), c.now, [&] {
      added_when_told = sip.Added().size();
      ++told;
    });
    // Not before SIP is up.
    if (!c.up && !c.empty) {
      EXPECT_EQ(told.load(), 0);
    }
    if (c.newer) restore.Restore({Account("newer")}, false);
    if (c.stop) restore.Stop();
    sip.up = true;
    if (!c.stop) {
      ASSERT_TRUE(sip.WaitFor(c.empty ? 0 : c.newer ? 1 : 2));
    }
    for (int i = 0; i < 2000 && restore.Waiting(); ++i) std::this_thread::sleep_for(1ms);
    restore.Stop();
    EXPECT_EQ(told.load(), c.told);
    if (c.told > 0) {
      EXPECT_EQ(added_when_told.load(), c.empty ? 0u : 2u);
    }
  }
}

}  // namespace
