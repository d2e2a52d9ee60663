#pragma once

// Every stream leg with encryption in the process, for the key exchange: it
// finds ML-KEM legs here (never through the streams) and is told here when a
// receiver cannot open packets. Weak references only: a leg leaves as soon as
// its users let it go. The list mutex and the handler mutex are never held
// together, and the handler runs outside both.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class LegSecurity;

class LegSecurityRegistry {
 public:
  using KeyWantedHandler = std::function<void(std::uint64_t leg_id)>;

  static LegSecurityRegistry& Instance();

  void Add(const std::shared_ptr<LegSecurity>& leg);
  std::vector<std::shared_ptr<LegSecurity>> Alive();
  void SetKeyWantedHandler(KeyWantedHandler handler);
  // Whether a handler is set (the start-up's wiring check: without one a
  // receiver that cannot open a leg's packets never gets its key again).
  bool HasKeyWantedHandler();
  // Passes a key request on, at most once a second per leg (receive threads).
  void KeyWanted(LegSecurity& leg);

  // The next process-wide leg id (from 1).
  static std::uint64_t NextLegId();

 private:
  LegSecurityRegistry() = default;

  std::mutex handler_mutex_;
  // Shared, so that a receive thread passing a request on takes a reference
  // instead of copying the function (a copy of one that holds a reference
  // allocates).
  std::shared_ptr<const KeyWantedHandler> handler_;
  std::mutex list_mutex_;
  std::vector<std::weak_ptr<LegSecurity>> legs_;
};
