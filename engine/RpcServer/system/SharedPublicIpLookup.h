#pragma once

// One public-address lookup at a time: the first caller starts it on a
// thread of its own, callers arriving while it runs wait for the same result,
// and every waiter is answered on that thread when it ends. A lookup may take
// several seconds per service, so callers never block; at most one thread
// is ever running, and the destructor waits for it.

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "net/PublicIpLookup.h"

class SharedPublicIpLookup {
 public:
  using Lookup = std::function<orvex::PublicIpResult()>;
  using Answer = std::function<void(const orvex::PublicIpResult&)>;

  explicit SharedPublicIpLookup(Lookup lookup);
  ~SharedPublicIpLookup();
  SharedPublicIpLookup(const SharedPublicIpLookup&) = delete;
  SharedPublicIpLookup& operator=(const SharedPublicIpLookup&) = delete;

  // The answer runs once, on the lookup's thread.
  void Ask(Answer answer);

 private:
  void Run();

  const Lookup lookup_;
  std::mutex mutex_;
  std::vector<Answer> waiting_;
  bool running_ = false;
  std::thread thread_;
};
