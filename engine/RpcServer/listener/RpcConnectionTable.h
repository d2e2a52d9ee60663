#pragma once

// RpcConnectionTable: the open gRPC connections of the TCP ports, by peer
// address, so that no address and no set of addresses can take every
// connection. The gRPC library owns and closes each admitted connection's
// descriptor, so the table notices a close by itself: an entry whose
// descriptor is closed or now names another socket (the kernel's socket
// cookie differs) is gone. Those entries are swept only when a cap is in the way, at
// most once per sweep interval, so a flood of refused connections costs no
// walk of the table each. Thread-safe (the accept loops of the current and of
// a pending port share one table).
//
// The table also lends each address with open connections one of a few
// address slots: its connections are handed to the gRPC acceptor of that
// slot, whose credential check asks the table which address the slot holds
// (the check itself is told no address). A slot is free again once its
// address has no connection left; beyond the slots, connections share an
// overflow acceptor.
//
// A full table lets a connection give way to the newcomer rather than refuse
// it: one of the address holding the most connections (the newcomer's own
// when it holds as many), the one that never sent a byte and waited longest,
// else the one whose last bytes either way are oldest. It is shut down (its socket, not
// its descriptor, which the library owns and closes on seeing the end). The
// per-address cap still refuses.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class RpcConnectionTable {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // What a connection's socket has received in all, and how long ago it last
  // carried data either way (a stream the engine keeps sending on is not
  // idle, however long ago its client last wrote).
  struct Activity {
    std::uint64_t bytes_received = 0;
    std::chrono::milliseconds since_active{0};
  };
  // The activity of the socket on fd; nothing when it cannot be read. The
  // engine's is the kernel's TCP accounting (TcpActivity).
  using ActivitySource = std::function<std::optional<Activity>(int fd)>;
  static std::optional<Activity> TcpActivity(int fd);

  // A connection still open, with what it has received so far.
  struct Received {
    int fd = -1;
    std::uint64_t cookie = 0;
    std::uint64_t bytes = 0;
  };

  struct Caps {
    // Room for every panel, controller and mesh peer of a site.
    std::size_t total = 1024;
    // A controller holds a few channels; a NAT of several a few dozen.
    std::size_t per_address = 64;
    // Descriptors kept free for the local socket, the health check, the
    // log and the files: a TCP connection whose descriptor number reaches
    // into them is refused (descriptors are handed out lowest first, so a
    // number that high means all below it are taken).
    int descriptor_reserve = 64;
    std::chrono::milliseconds sweep_interval{200};
    // Addresses told apart by the credential check at once; more than a
    // site's API clients, few enough that each slot's TLS context is cheap.
    std::size_t address_slots = 64;
  };

  // kReplacedIdle: admitted, in place of a connection that gave way.
  enum class Verdict { kAdmitted, kReplacedIdle, kAddressFull, kTableFull, kNoDescriptors };
  static bool Admitted(Verdict verdict) { return verdict == Verdict::kAdmitted || verdict == Verdict::kReplacedIdle; }

  explicit RpcConnectionTable(Caps caps, Clock clock = {}, ActivitySource activity = {});
  // Takes the lock once: the credential checks that read the slots on the
  // library's threads have all let it go before the table goes.
  ~RpcConnectionTable();
  RpcConnectionTable(const RpcConnectionTable&) = delete;
  RpcConnectionTable& operator=(const RpcConnectionTable&) = delete;

  // Whether the connection just accepted on fd from address may be served;
  // an admitted one is counted until its descriptor closes. slot, when
  // given, receives the address slot of an admitted connection, or -1 when
  // every slot is held by other addresses. watched: listed by Connections
  // (the library's own connections; not those the engine relays and bounds).
  Verdict Admit(int fd, const std::string& address, int* slot = nullptr, bool watched = true);
  // The address a slot holds; empty when it is free or out of range.
  std::string SlotAddress(int slot) const;
  // Every watched connection still open (closed ones are dropped on the way).
  std::vector<Received> Connections();
  // Shuts the connection's socket down when fd still names that socket;
  // false when it is gone already.
  bool ShutDown(int fd, std::uint64_t cookie);
  std::size_t size() const;
  const Caps& caps() const { return caps_; }

 private:
  struct Entry {
    // The kernel's cookie of the socket, never given to another socket.
    std::uint64_t cookie = 0;
    std::string address;
    std::chrono::steady_clock::time_point admitted{};
    bool watched = true;
  };

  // The socket's cookie; nothing when fd names no socket.
  static std::optional<std::uint64_t> SocketCookie(int fd);
  static bool StillOpen(int fd, const Entry& entry);
  void SweepLocked();
  // Makes room for a connection from address in a full table; false when
  // no connection could give way. replaced: an open one was shut down (not
  // only one found closed already).
  bool GiveWayLocked(const std::string& address, bool& replaced);
  void EraseLocked(std::unordered_map<int, Entry>::iterator at);
  int SlotLocked(const std::string& address);
  std::chrono::steady_clock::time_point Now() const;

  Caps caps_;
  Clock clock_;
  ActivitySource activity_;
  mutable std::mutex mutex_;
  std::unordered_map<int, Entry> by_fd_;
  std::unordered_map<std::string, std::size_t> per_address_;
  // The address each slot holds (empty: free), and the slot of each address.
  std::vector<std::string> slots_;
  std::unordered_map<std::string, int> slot_of_;
  std::chrono::steady_clock::time_point last_sweep_{};
};
