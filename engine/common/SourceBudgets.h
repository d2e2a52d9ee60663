#pragma once

// The engine's budgets of what a peer may make it do, in one table: the lines
// each server writes about what peers send, and the answers the mDNS
// responder sends to legacy queriers. Each is per source and in total
// (SourceBudget); a source is named in each budget's comment.

#include <chrono>

#include "common/SourceBudget.h"

namespace budgets {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Incoming-INVITE lines, per peer address: 10, then one every 2 s.
inline constexpr SourceBudget::Limits kSipInviteLines{10, seconds(2), 100, milliseconds(100), 1024};
// IS-05 and IS-08 activation lines, per resource: 10, then one a second;
// in all 40, then five a second.
inline constexpr SourceBudget::Limits kNmosActivationLines{10, seconds(1), 40, milliseconds(200), 1024};
// Lines about the IS-07 websocket clients, per remote address: 10, then one
// a second; in all 40, then five a second.
inline constexpr SourceBudget::Limits kNmosSocketLines{10, seconds(1), 40, milliseconds(200), 1024};
// Lines about the questions posted to the NMOS controller facade: those of
// 20 questions, then of one a second.
inline constexpr SourceBudget::Limits kNmosControllerLines{20, seconds(1), 20, seconds(1), 1};
// PTP lines about the masters heard (best master, parent, grandmaster), which
// any host on the link can change with forged messages: 20, then one a second.
inline constexpr SourceBudget::Limits kPtpMasterLines{20, seconds(1), 20, seconds(1), 1};
// Browser panel websockets whose own lines (opened, closed, peer connection
// states, offers; about ten each) are written, per remote address: 12, then
// one a second; in all 60, then five a second.
inline constexpr SourceBudget::Limits kPanelSocketLines{12, seconds(1), 60, milliseconds(200), 1024};
// Lines about the messages panels send: 200, then ten a second.
inline constexpr SourceBudget::Limits kPanelMessageLines{200, milliseconds(100), 200, milliseconds(100), 1};
// mDNS answers to legacy unicast queriers, per source address: 8, then four
// a second; in all 64, then 50 a second. The engine's responder and the NMOS
// node's DNS-SD each keep one.
inline constexpr SourceBudget::Limits kMdnsLegacyAnswers{8, milliseconds(250), 64, milliseconds(20), 256};

}  // namespace budgets
