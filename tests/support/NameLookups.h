#pragma once

// Name lookups of a test program, watched by name: every getaddrinfo call of
// the program passes through here on its way to the C library, so a test sees
// on which threads a name was looked up, and can have a name refused at once
// (EAI_NONAME) so that no name server is ever asked about it, or held until the
// test releases it (a name server slow to answer). The engine's code
// is linked into the test program statically and calls the program's own
// getaddrinfo, defined in NameLookupsHook.h: include that in exactly one source
// file of a program, this one wherever else the lookups are watched.

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvex::testing {

class NameLookups {
 public:
  // Records the lookups of the name from now on; refuse answers them with EAI_NONAME.
  static void Watch(const std::string& name, bool refuse = false) {
    std::lock_guard<std::mutex> guard(mutex());
    watched()[name].refuse = refuse;
  }
  // Lookups of the watched name wait from now on until Release.
  static void Hold(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex());
    watched()[name].held = true;
  }
  // As Hold, after the next `answered` lookups of the name are answered at once:
  // a name server that answers a name once and then is slow to answer it.
  static void HoldAfter(const std::string& name, int answered) {
    std::lock_guard<std::mutex> guard(mutex());
    watched()[name].held = true;
    watched()[name].answered_before_hold = answered;
  }
  static void Release(const std::string& name) {
    {
      std::lock_guard<std::mutex> guard(mutex());
      watched()[name].held = false;
    }
    released().notify_all();
  }
  // Lookups of the watched name from now on are answered with the address
  // (a literal) in place of the name's own: a name that moved.
  static void Answer(const std::string& name, const std::string& address) {
    std::lock_guard<std::mutex> guard(mutex());
    watched()[name].answer = address;
  }
  // The address a lookup of the name is answered with; empty for its own.
  static std::string AnswerOf(const char* name) {
    if (name == nullptr) return {};
    std::lock_guard<std::mutex> guard(mutex());
    auto found = watched().find(name);
    return found == watched().end() ? std::string() : found->second.answer;
  }
  // The threads that looked the watched name up, in order.
  static std::vector<std::thread::id> Of(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex());
    auto found = watched().find(name);
    return found == watched().end() ? std::vector<std::thread::id>{} : found->second.threads;
  }
  // True when the lookup is to be refused.
  static bool Seen(const char* name) {
    if (name == nullptr) return false;
    std::unique_lock<std::mutex> guard(mutex());
    auto found = watched().find(name);
    if (found == watched().end()) return false;
    found->second.threads.push_back(std::this_thread::get_id());
    if (found->second.answered_before_hold > 0) {
      --found->second.answered_before_hold;
      return found->second.refuse;
    }
    released().wait(guard, [&] { return !found->second.held; });
    return found->second.refuse;
  }

 private:
  struct Watched {
    bool refuse = false;
    bool held = false;
    int answered_before_hold = 0;
    std::string answer;
    std::vector<std::thread::id> threads;
  };
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& released() {
    static std::condition_variable cv;
    return cv;
  }
  static std::map<std::string, Watched>& watched() {
    static std::map<std::string, Watched> names;
    return names;
  }
};

}  // namespace orvex::testing
