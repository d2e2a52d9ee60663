// The callback methods' message allocator: each call's messages on an arena
// of its own, built in a block an earlier call gave back.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "RpcServer/audio/ArenaMessageAllocator.h"
#include "partyline.pb.h"

namespace arena_message_allocator_test {

using Allocator = ArenaMessageAllocator<audio_worker::GetPartyLinesRequest, audio_worker::GetPartyLinesResponse>;
using Holder = grpc::MessageHolder<audio_worker::GetPartyLinesRequest, audio_worker::GetPartyLinesResponse>;

struct Released {
  void operator()(Holder* holder) const { holder->Release(); }
};
using Call = std::unique_ptr<Holder, Released>;

// A call whose answer holds `lines` lines of two talkers each.
Call Answer(Allocator& allocator, int lines) {
  Call call(allocator.AllocateMessages());
  for (int line = 1; line <= lines; ++line) {
    auto* out = call->response()->add_partylines();
    out->set_party_line_id(line);
    out->set_party_line_name("Line " + std::to_string(line) + " of the plant's party lines");
    out->add_categories("plant");
    for (int side = 0; side < 2; ++side) out->add_talkers()->set_label("talker " + std::to_string(side));
  }
  return call;
}

std::size_t ArenaBytes(const Call& call) { return call->response()->GetArena()->SpaceAllocated(); }

TEST(ArenaMessageAllocatorTest, TheNextCallBuildsTheSameAnswerInTheBlockTheLastGaveBack) {
  Allocator allocator;
  EXPECT_EQ(allocator.KeptBytes(), 0u);
  Call first = Answer(allocator, 2000);
  const std::size_t first_bytes = ArenaBytes(first);
  first.reset();
  ASSERT_EQ(allocator.KeptBytes(), first_bytes);
  for (int again = 0; again < 3; ++again) {
    Call next = Answer(allocator, 2000);
    // The whole answer fits the block taken: the arena asked for nothing more.
    EXPECT_EQ(ArenaBytes(next), first_bytes) << again;
    EXPECT_EQ(allocator.KeptBytes(), 0u) << "the block is the call's while it runs";
    next.reset();
    EXPECT_EQ(allocator.KeptBytes(), first_bytes) << again;
    EXPECT_EQ(Answer(allocator, 2000)->response()->partylines(1999).talkers(1).label(), "talker 1");
  }
}

TEST(ArenaMessageAllocatorTest, KeptBlocksFollowTheCallsSizesAndNumber) {
  Allocator allocator;
  // More calls at once than blocks kept: the ones over the bound are freed.
  std::vector<Call> calls;
  for (std::size_t i = 0; i < Allocator::kKeptBlocks + 2; ++i) calls.push_back(Answer(allocator, 500));
  const std::size_t each = ArenaBytes(calls.front());
  calls.clear();
  EXPECT_EQ(allocator.KeptBytes(), Allocator::kKeptBlocks * each);

  // A larger answer than any block: its block is regrown to what it took.
  std::size_t large = 0;
  {
    std::vector<Call> larger;
    for (std::size_t i = 0; i < Allocator::kKeptBlocks; ++i) larger.push_back(Answer(allocator, 4000));
    large = ArenaBytes(larger.front());
    ASSERT_GT(large, each);
    larger.clear();
    EXPECT_EQ(allocator.KeptBytes(), Allocator::kKeptBlocks * large);
  }

  // Small answers in those blocks give back blocks near their own size, so a
  // catalogue that shrank does not keep its largest answer's memory; the next
  // small answers fit them whole.
  for (int round = 0; round < 2; ++round) {
    std::vector<Call> small;
    for (std::size_t i = 0; i < Allocator::kKeptBlocks; ++i) small.push_back(Answer(allocator, 100));
    const std::size_t small_bytes = ArenaBytes(small.front());
    small.clear();
    if (round == 1) EXPECT_EQ(allocator.KeptBytes(), Allocator::kKeptBlocks * small_bytes);
  }
  EXPECT_LT(allocator.KeptBytes(), Allocator::kKeptBlocks * large / 4);
  EXPECT_GT(allocator.KeptBytes(), 0u);

  // An empty answer's few bytes are not worth a block.
  Allocator empty;
  Call(empty.AllocateMessages()).reset();
  EXPECT_EQ(empty.KeptBytes(), 0u);
}

}  // namespace arena_message_allocator_test
