#pragma once

// Keeps a SIP flood out of the log: each peer (by address) may have a few
// incoming-INVITE lines logged (budgets::kSipInviteLines); the rest are only
// counted, and the next line logged for that peer says how many were held
// back.

#include "common/SourceBudget.h"

// The process's budget of incoming-INVITE lines.
SourceBudget& SipInviteLogBudget();
