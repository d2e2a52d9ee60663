#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <google/protobuf/arena.h>
#include <grpcpp/support/message_allocator.h>

// The request and answer of each call of a callback method on one protobuf
// arena of their own, dropped whole when the library releases the call's
// messages: an answer of thousands of submessages (the reading of a plant's
// party lines) is built and freed without one heap allocation per submessage.
//
// The arena's first block is memory a call before this one used and gave
// back, grown to what that call's arena held in all: a large answer is built
// in pages already mapped instead of fresh ones the allocator maps, faults in
// and returns to the system at every call. A few blocks are kept (one per
// call answered at the same time, up to kKeptBlocks), none above
// kLargestKeptBlock, and a block far larger than its last use is dropped.
//
// Given to the method with the service's SetMessageAllocatorFor_<Method>; it
// must outlive the service's calls.
template <typename Request, typename Response>
class ArenaMessageAllocator final : public grpc::MessageAllocator<Request, Response> {
 public:
  static constexpr std::size_t kKeptBlocks = 4;
  static constexpr std::size_t kLargestKeptBlock = std::size_t{64} << 20;

  grpc::MessageHolder<Request, Response>* AllocateMessages() override { return new Holder(*this, TakeBlock()); }

  // The bytes of the blocks kept for the next calls.
  std::size_t KeptBytes() const {
    std::lock_guard hold(mutex_);
    std::size_t bytes = 0;
    for (const Block& block : kept_) bytes += block.size;
    return bytes;
  }

 private:
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
  };

  // Smallest first block worth keeping, and the arena's growth beyond it.
  static constexpr std::size_t kSmallestBlock = 4096;
  static constexpr std::size_t kLargestGrowth = 256 * 1024;

  class Holder final : public grpc::MessageHolder<Request, Response> {
   public:
    Holder(ArenaMessageAllocator& owner, Block block)
        : owner_(owner), block_(std::move(block)), arena_(OptionsFor(block_)) {
      this->set_request(google::protobuf::Arena::CreateMessage<Request>(&arena_));
      this->set_response(google::protobuf::Arena::CreateMessage<Response>(&arena_));
    }

    void Release() override {
      ArenaMessageAllocator& owner = owner_;
      const std::size_t allocated = arena_.SpaceAllocated();
      const std::size_t used = arena_.SpaceUsed();
      Block block = std::move(block_);
      delete this;  // the arena goes first; the block it was built in outlives it
      owner.GiveBack(std::move(block), allocated, used);
    }

   private:
    static google::protobuf::ArenaOptions OptionsFor(const Block& block) {
      google::protobuf::ArenaOptions options;
      options.max_block_size = kLargestGrowth;
      if (block.bytes) {
        options.initial_block = block.bytes.get();
        options.initial_block_size = block.size;
      }
      return options;
    }

    ArenaMessageAllocator& owner_;
    Block block_;
    google::protobuf::Arena arena_;
  };

  Block TakeBlock() {
    std::lock_guard hold(mutex_);
    if (kept_.empty()) return {};
    Block block = std::move(kept_.back());
    kept_.pop_back();
    return block;
  }

  // Keeps the block an arena gave back, after it held `allocated` bytes in
  // all (its first block with those it added) and used `used` of them: a
  // block that overflowed is regrown to the whole, which holds the same
  // answer next time in one piece; one far larger than its use is shrunk.
  void GiveBack(Block block, std::size_t allocated, std::size_t used) {
    if (allocated > kLargestKeptBlock) return;
    std::size_t size = block.size;
    if (allocated > block.size) {
      size = allocated;
    } else if (used < block.size / 4) {
      size = 2 * used;
    }
    if (size < kSmallestBlock) return;
    if (size != block.size) {
      block.bytes = std::make_unique_for_overwrite<char[]>(size);
      block.size = size;
    }
    std::lock_guard hold(mutex_);
    if (kept_.size() < kKeptBlocks) kept_.push_back(std::move(block));
  }

  mutable std::mutex mutex_;
  std::vector<Block> kept_;
};
