/*
 * Shares handshake slots between client addresses through two maps kept in step: one holds each
 * address's count under way and its waiting line, the other finds an id's address and state. Add
 * fills both, Remove clears both and passes a freed slot to the longest waiting id of that
 * address, and Order only reads.
 */
#include "RpcServer/listener/RpcHandshakeQueue.h"

#include <algorithm>

// A limit of 0 becomes 1, since otherwise no handshake could ever start.
RpcHandshakeQueue::RpcHandshakeQueue(std::size_t per_address) : per_address_(std::max<std::size_t>(1, per_address)) {}

bool RpcHandshakeQueue::Add(Id id, const std::string& address) {
  Address& entry = addresses_[address];
  const bool now = entry.under_way < per_address_;
  if (now) {
    ++entry.under_way;
  } else {
    entry.waiting.push_back(id);
  }
  address_of_[id] = Entry{address, now};
  return now;
}

std::vector<RpcHandshakeQueue::Id> RpcHandshakeQueue::Remove(Id id) {
  std::vector<Id> started;
  const auto found = address_of_.find(id);
  if (found == address_of_.end()) return started;
  // Copied, because the erase below destroys the entry that holds it.
  const std::string address = found->second.address;
  const bool under_way = found->second.under_way;
  address_of_.erase(found);
  Address& entry = addresses_[address];
  if (under_way) {
    --entry.under_way;
  } else {
    std::erase(entry.waiting, id);
  }
  // With a limit of 2, removing one of two under way leaves 1, so the first waiting id starts and
  // the count is 2 again.
  while (entry.under_way < per_address_ && !entry.waiting.empty()) {
    const Id next = entry.waiting.front();
    entry.waiting.pop_front();
    ++entry.under_way;
    address_of_[next].under_way = true;
    started.push_back(next);
  }
  if (entry.under_way == 0 && entry.waiting.empty()) addresses_.erase(address);
  return started;
}

void RpcHandshakeQueue::Order(std::vector<Id>& ids) const {
  // Each id's turn: how many of its address come before it.
  std::unordered_map<std::string, std::size_t> seen;
  std::vector<std::pair<std::size_t, Id>> turns;
  turns.reserve(ids.size());
  for (const Id id : ids) {
    const auto found = address_of_.find(id);
    // Ids a1, a2, a3, b1 get turns 0, 1, 2, 0 and come out as a1, b1, a2, a3; an unknown id gets
    // turn 0.
    const std::size_t turn = found == address_of_.end() ? 0 : seen[found->second.address]++;
    turns.emplace_back(turn, id);
  }
  std::stable_sort(turns.begin(), turns.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = turns[i].second;
}

std::size_t RpcHandshakeQueue::under_way(const std::string& address) const {
  const auto found = addresses_.find(address);
  return found == addresses_.end() ? 0 : found->second.under_way;
}

std::size_t RpcHandshakeQueue::waiting(const std::string& address) const {
  const auto found = addresses_.find(address);
  return found == addresses_.end() ? 0 : found->second.waiting.size();
}
