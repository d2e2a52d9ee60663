// The frame gate's account of one connection, fed frame by frame with a
// clock of its own: calls reset before their answer and streams opened past
// the cap spend the reset budget of a window (a flood only when they are
// also most of the streams opened), PING and SETTINGS frames spend theirs,
// and the streams open follow both sides' ends and resets.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "RpcServer/listener/RpcStreamLedger.h"

namespace rpc_stream_ledger_test {

using namespace std::chrono_literals;
using Bound = RpcHeaderBlockBound;
using Verdict = RpcStreamLedger::Verdict;

// One frame, from the client or the library, at a time from the start.
struct Step {
  // Picks the ledger method the frame is fed to: true goes to Client, false to Server.
  bool client;
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  // Added to one common start, so only the distance between steps counts; the helpers leave it at
  // zero.
  std::chrono::milliseconds at;
};

using Steps = std::vector<Step>;

// A call the client opens, sends and ends.
void Call(Steps& steps, std::uint32_t stream, std::chrono::milliseconds at = 0ms) {
  // Carries no END_STREAM, so the client's side stays open until the DATA frame below ends it.
  steps.push_back({true, Bound::kHeaders, Bound::kEndHeaders, stream, at});
  steps.push_back({true, Bound::kData, Bound::kEndStream, stream, at});
}

// The library's answer to it.
void Answer(Steps& steps, std::uint32_t stream, std::chrono::milliseconds at = 0ms) {
  steps.push_back({false, Bound::kHeaders, Bound::kEndHeaders, stream, at});
  steps.push_back({false, Bound::kData, 0, stream, at});
  // The trailers alone carry END_STREAM; the two frames before them leave the library's side open.
  steps.push_back({false, Bound::kHeaders, Bound::kEndHeaders | Bound::kEndStream, stream, at});
}

// A reset from the client only; cases where the library resets a stream push that frame by hand.
void Reset(Steps& steps, std::uint32_t stream, std::chrono::milliseconds at = 0ms) {
  steps.push_back({true, Bound::kRstStream, 0, stream, at});
}

struct Case {
  const char* name;
  std::function<Steps()> steps;
  Verdict verdict;
  // Streams still counted as open after the last step.
  std::size_t open;
};

std::vector<Case> Cases() {
  return {
      {"200 calls reset at once are within the budget",
       [] {
         Steps steps;
         // Gives the odd ids 1 to 399, as HTTP/2 asks of streams a client opens.
         for (std::uint32_t i = 0; i < 200; ++i) {
           Call(steps, 1 + 2 * i);
           Reset(steps, 1 + 2 * i);
         }
         return steps;
       },
       Verdict::kGood, 0},
      {"the 201st call reset before its answer is a flood",
       [] {
         Steps steps;
         for (std::uint32_t i = 0; i < 201; ++i) {
           // No END_STREAM here, unlike in Call: the reset has to count even while the request is
           // unfinished.
           steps.push_back({true, Bound::kHeaders, Bound::kEndHeaders, 1 + 2 * i, 0ms});
           Reset(steps, 1 + 2 * i);
         }
         return steps;
       },
       Verdict::kResets, 0},
      {"300 resets that are a third of a busy client's calls are not",
       [] {
         Steps steps;
         for (std::uint32_t i = 0; i < 900; ++i) {
           Call(steps, 1 + 2 * i);
           // True for 300 of the 900 calls. That is above the 200 allowed, but well short of most
           // of the streams opened, so the verdict stays good.
           if (i % 3 == 0) {
             Reset(steps, 1 + 2 * i);
           } else {
             Answer(steps, 1 + 2 * i);
           }
         }
         return steps;
       },
       Verdict::kGood, 0},
      {"calls cancelled once their answer began do not count",
       [] {
         Steps steps;
         for (std::uint32_t i = 0; i < 1000; ++i) {
           Call(steps, 1 + 2 * i);
           // The answer's first HEADERS must come before the reset. Without it all 1000 streams
           // would be reset unanswered, which is a flood.
           steps.push_back({false, Bound::kHeaders, Bound::kEndHeaders, 1 + 2 * i, 0ms});
           Reset(steps, 1 + 2 * i);
         }
         return steps;
       },
       Verdict::kGood, 0},
      {"the budget is a window's: 200 resets each in two windows",
       [] {
         Steps steps;
         for (std::uint32_t i = 0; i < 400; ++i) {
           // The two halves make 400 resets, twice the budget, and pass only because the second
           // half falls into a new window.
           const auto at = i < 200 ? 0ms : 10000ms;
           Call(steps, 1 + 2 * i, at);
           Reset(steps, 1 + 2 * i, at);
         }
         return steps;
       },
       Verdict::kGood, 0},
      {"a stream opened past the cap of 1024 open at once ends the connection",
       [] {
         Steps steps;
         // Nothing ends these streams, so the last one, i = 1024, finds 1024 open. It is refused
         // and not counted, hence 1024 expected below.
         for (std::uint32_t i = 0; i < 1025; ++i) steps.push_back({true, Bound::kHeaders, Bound::kEndHeaders, 1 + 2 * i, 0ms});
         return steps;
       },
       Verdict::kStreams, 1024},
      {"100 open at once, each ended before the next, are within the cap",
       [] {
         Steps steps;
         for (std::uint32_t i = 0; i < 100; ++i) steps.push_back({true, Bound::kHeaders, Bound::kEndHeaders, 1 + 2 * i, 0ms});
         for (std::uint32_t i = 0; i < 100; ++i) {
           // Both sides end the old stream before a new one opens, so the count goes from 100 to
           // 99 and back. The new ids start at 201, just past the 199 used above.
           steps.push_back({true, Bound::kData, Bound::kEndStream, 1 + 2 * i, 0ms});
           Answer(steps, 1 + 2 * i);
           steps.push_back({true, Bound::kHeaders, Bound::kEndHeaders, 201 + 2 * i, 0ms});
         }
         return steps;
       },
       Verdict::kGood, 100},
      {"resets of streams never opened, or of the library's, do not count",
       [] {
         Steps steps;
         // Ids 1001 to 1599 stay clear of the 1 to 599 opened below, so these resets never match a
         // stream.
         for (std::uint32_t i = 0; i < 300; ++i) Reset(steps, 1001 + 2 * i);
         for (std::uint32_t i = 0; i < 300; ++i) {
           Call(steps, 1 + 2 * i);
           steps.push_back({false, Bound::kRstStream, 0, 1 + 2 * i, 0ms});
         }
         return steps;
       },
       Verdict::kGood, 0},
      {"500 PING and SETTINGS frames are within the budget, ACKs aside",
       [] {
         Steps steps;
         // PING and SETTINGS draw on one budget: 250 of each make exactly 500, and the 1000 ACKs
         // after them must add nothing.
         for (int i = 0; i < 250; ++i) steps.push_back({true, Bound::kPing, 0, 0, 0ms});
         for (int i = 0; i < 250; ++i) steps.push_back({true, Bound::kSettings, 0, 0, 0ms});
         for (int i = 0; i < 1000; ++i) steps.push_back({true, Bound::kPing, Bound::kAck, 0, 0ms});
         return steps;
       },
       Verdict::kGood, 0},
      {"the 501st PING is a flood",
       [] {
         Steps steps;
         for (int i = 0; i < 501; ++i) steps.push_back({true, Bound::kPing, 0, 0, 0ms});
         return steps;
       },
       Verdict::kPings, 0},
      {"a stream stays open until both sides ended it",
       [] {
         Steps steps;
         Call(steps, 1);
         // Stream 1 has only its client side ended and remains open. Stream 3 ends in the opposite
         // order, library first, and closes, which leaves one.
         steps.push_back({false, Bound::kHeaders, Bound::kEndHeaders, 1, 0ms});
         steps.push_back({true, Bound::kHeaders, Bound::kEndHeaders, 3, 0ms});
         Answer(steps, 3);
         steps.push_back({true, Bound::kData, Bound::kEndStream, 3, 0ms});
         return steps;
       },
       Verdict::kGood, 1},
  };
}

TEST(RpcStreamLedgerTest, BudgetsAndOpenStreams) {
  const auto start = std::chrono::steady_clock::now();
  for (const Case& each : Cases()) {
    // A fresh ledger for each case, with the default budgets that the counts in the cases are
    // built on.
    RpcStreamLedger ledger(RpcStreamLedger::Budgets{});
    bool good = true;
    for (const Step& step : each.steps()) {
      Bound::Frame frame;
      frame.type = step.type;
      frame.flags = step.flags;
      frame.stream = step.stream;
      if (step.client) {
        // Client stands left of && so that it still runs after a refusal; the other way round,
        // later frames would be skipped. One refusal keeps good false to the end.
        good = ledger.Client(frame, start + step.at) && good;
      } else {
        ledger.Server(frame);
      }
    }
    EXPECT_EQ(ledger.verdict(), each.verdict) << each.name;
    // Client's return values must agree with the verdict: a refusal somewhere exactly when the
    // verdict is not kGood.
    EXPECT_EQ(good, each.verdict == Verdict::kGood) << each.name;
    EXPECT_EQ(ledger.open(), each.open) << each.name;
  }
}

}  // namespace rpc_stream_ledger_test
