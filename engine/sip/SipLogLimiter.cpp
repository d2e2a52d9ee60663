#include "sip/SipLogLimiter.h"

#include "common/SourceBudgets.h"

SourceBudget& SipInviteLogBudget() {
  static SourceBudget budget(budgets::kSipInviteLines);
  return budget;
}
