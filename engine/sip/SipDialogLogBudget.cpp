#include "sip/SipDialogLogBudget.h"

bool SipDialogLogBudget::Take(Kind kind, std::int64_t now_ns, std::string* note) {
  Entry& entry = entries_[static_cast<std::size_t>(kind)];
  if (note != nullptr) note->clear();
  const std::int64_t interval = kind == Kind::kDtmf ? kDtmfIntervalNs : kIntervalNs;
  if (entry.written && now_ns - entry.last_ns < interval) {
    ++entry.left_out;
    return false;
  }
  if (entry.left_out != 0 && note != nullptr)
    *note = " (" + std::to_string(entry.left_out) + " earlier lines like it left out)";
  entry.written = true;
  entry.last_ns = now_ns;
  entry.left_out = 0;
  return true;
}

std::uint64_t SipDialogLogBudget::Reset() {
  std::uint64_t unsaid = 0;
  for (Entry& entry : entries_) {
    unsaid += entry.left_out;
    entry = Entry{};
  }
  return unsaid;
}
