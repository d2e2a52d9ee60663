#pragma once

// RpcHandshakeQueue: which TLS handshakes of a port's connections the frame
// gate works on, shared fairly between client addresses. Each address has
// at most a few handshakes under way; its further connections wait their
// turn in the order they came, so a host opening connection after connection
// holds no more of the handshake work than one opening a few. The handshakes
// ready for work are taken in turns over their addresses (the first of each
// address, then the second of each, ...), so a newcomer waits for a step of
// each other address, not for every connection of the busiest one. Not
// thread-safe: the gate's handshake thread alone uses it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

class RpcHandshakeQueue {
 public:
  using Id = std::uint64_t;

  explicit RpcHandshakeQueue(std::size_t per_address);

  // A connection from address: true when its handshake may start now,
  // false when it waits for one of its address's to end.
  bool Add(Id id, const std::string& address);
  // The connection's handshake ended (done or failed), or it went while
  // waiting: the connections of its address whose handshakes may start now.
  std::vector<Id> Remove(Id id);
  // Puts the ids (of handshakes under way) in the order they are worked
  // on: in turns over their addresses, each address's in the order given.
  void Order(std::vector<Id>& ids) const;

  std::size_t under_way(const std::string& address) const;
  std::size_t waiting(const std::string& address) const;
  std::size_t size() const { return address_of_.size(); }

 private:
  struct Address {
    std::size_t under_way = 0;
    std::deque<Id> waiting;
  };

  const std::size_t per_address_;
  std::unordered_map<std::string, Address> addresses_;
  // Each connection's address, and whether its handshake is under way.
  struct Entry {
    std::string address;
    bool under_way = false;
  };
  std::unordered_map<Id, Entry> address_of_;
};
