/*
 * Registers a cancel callback for each exchange under way and calls those still registered on
 * CutAll; one mutex orders registration, removal and cutting, so a cut must not destroy a Held.
 */
#include "automation/CutOffExchanges.h"

#include <utility>

namespace orvex::automation {

CutOffExchanges::Held::Held(CutOffExchanges& owner, Cut cut) : owner_(owner) {
  std::lock_guard hold(owner_.mutex_);
  if (owner_.cut_) return;
  id_ = ++owner_.next_id_;
  owner_.held_.emplace(id_, std::move(cut));
  held_ = true;
}

CutOffExchanges::Held::~Held() {
  if (!held_) return;
  std::lock_guard hold(owner_.mutex_);
  owner_.held_.erase(id_);
}

void CutOffExchanges::CutAll() {
  std::lock_guard hold(mutex_);
  cut_ = true;
  for (const auto& [id, cut] : held_) cut();
}

}  // namespace orvex::automation
