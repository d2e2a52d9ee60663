#pragma once

// SignInDerivations: the password derivations of sign-ins, bounded in number
// and shared fairly between the peer addresses asking for them. A sign-in
// waits for a slot in its address's queue; whenever a slot comes free it goes
// to the waiting address that holds the fewest slots (the next in turn among
// equals) and fewer than its share, so one address's flood of sign-ins (made-up names included:
// each costs a derivation like a real one) waits behind its own queue while
// another address's sign-in takes the next free slot. Addresses count as the
// throttle counts them (SignInThrottle::SourceOf): the addresses of one IPv6
// /64, which its host may take at will, are one address here too. A sign-in
// that gets no slot within its wait gives up (the caller answers busy).
// Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

class SignInDerivations {
 public:
  // slots derivations at once; one address holds at most per_address of them.
  SignInDerivations(std::size_t slots, std::size_t per_address);

  // Waits up to wait for a slot for the peer's address; true when one is
  // held (give it back with Release of the same peer).
  bool Acquire(const std::string& peer, std::chrono::milliseconds wait);
  void Release(const std::string& peer);

  // The process's own, sized by its cores.
  static SignInDerivations& Shared();

 private:
  struct Address {
    std::size_t held = 0;
    std::deque<std::uint64_t> waiting;
  };

  // Hands free slots to waiting addresses in turn; with the lock held.
  void DispatchLocked();
  void ForgetIfIdleLocked(const std::string& address);

  const std::size_t slots_;
  const std::size_t per_address_;
  std::mutex mutex_;
  std::condition_variable granted_;
  std::size_t free_;
  std::uint64_t next_ticket_ = 1;
  std::unordered_map<std::string, Address> addresses_;
  // Addresses with a sign-in waiting, the next in turn first.
  std::list<std::string> turns_;
  std::unordered_map<std::uint64_t, bool> tickets_;  // ticket -> granted
};
