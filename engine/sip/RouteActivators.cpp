#include "sip/RouteActivators.h"

#include <algorithm>

RouteActivators::Added RouteActivators::add(const AudioChannelKey& send, const AudioChannelKey& source,
                                            const Orvex::StreamActivator& activator) {
  auto& list = routes_[{send, source}];
  Added result;
  result.held_before = !list.empty();
  Orvex::AddHold(list, activator);
  result.level_db = Orvex::RouteLevel(list);
  return result;
}

RouteActivators::Removed RouteActivators::remove(const AudioChannelKey& send, const AudioChannelKey& source,
                                                 const Orvex::StreamActivator& activator) {
  const auto it = routes_.find({send, source});
  if (it == routes_.end()) return {};
  if (std::erase(it->second, activator) == 0) return {};
  if (it->second.empty()) {
    routes_.erase(it);
    return {Removal::kRemoved, Orvex::RouteLevel({})};
  }
  return {Removal::kReduced, Orvex::RouteLevel(it->second)};
}

RouteActivators::Adjusted RouteActivators::adjust(const AudioChannelKey& send, const AudioChannelKey& source,
                                                  const Orvex::StreamActivator& activator) {
  const auto it = routes_.find({send, source});
  if (it == routes_.end()) return {};
  bool changed = false;
  for (Orvex::StreamActivator& held : it->second) {
    if (held == activator) {
      held.db_level = activator.db_level;
      changed = true;
    }
  }
  if (!changed) return {};
  return {true, Orvex::RouteLevel(it->second)};
}

void RouteActivators::erase_entity(EntityKey send_entity) {
  std::erase_if(routes_, [send_entity](const auto& entry) { return entry.first.first.key == send_entity; });
}

void RouteActivators::erase_source(const AudioChannelKey& source) {
  std::erase_if(routes_, [&source](const auto& entry) { return entry.first.second == source; });
}

void RouteActivators::for_each_of(
    EntityKey send_entity,
    const std::function<void(const AudioChannelKey& send, const AudioChannelKey& source, float level_db)>& visit)
    const {
  for (const auto& [key, list] : routes_)
    if (key.first.key == send_entity && !list.empty()) visit(key.first, key.second, Orvex::RouteLevel(list));
}

void RouteActivators::for_each(
    const std::function<void(const AudioChannelKey& send, const AudioChannelKey& source,
                             const std::vector<Orvex::StreamActivator>& holders)>& visit) const {
  for (const auto& [key, list] : routes_)
    if (!list.empty()) visit(key.first, key.second, list);
}

const std::vector<Orvex::StreamActivator>* RouteActivators::find(const AudioChannelKey& send,
                                                                const AudioChannelKey& source) const {
  const auto it = routes_.find({send, source});
  return it == routes_.end() ? nullptr : &it->second;
}
