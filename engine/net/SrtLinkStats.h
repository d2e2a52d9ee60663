#pragma once

// The statistics of one SRT connection as a live status reports them: the
// snapshot record of ConnectionLiveStatus.h, under the name the SRT code uses.
// Totals count since the connection was made.

#include "common/ConnectionLiveStatus.h"

namespace orvex {

using SrtLinkStats = SrtStatisticsSnapshot;

}  // namespace orvex
