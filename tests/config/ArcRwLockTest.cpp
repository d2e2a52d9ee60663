/*
 * Exercises a reference-counted read-write lock cell and an index-swapping triple buffer, first on
 * one thread and then under contention. The ArcRwLock tests copy, move and drop strong handles,
 * while a WeakArcRwLock shows that the object dies with the last strong handle but its block and
 * lock stay usable. Raw block calls check alignment and lock exclusion below the handle types. The
 * TripleBufferSlots tests keep their data in plain arrays and let the class hand out indices only:
 * fill writeSlot(), publish(), then read acquireReadSlot().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "config/ArcRwLock.h"
#include "config/TripleBufferSlots.h"

namespace orvex {
namespace {

struct Counted {
  explicit Counted(int* destroyed) : destroyed(destroyed) {}
  // Nulling the source pointer keeps the moved-from temporary out of the count. Without it,
  // passing Counted(&destroyed) into init would already raise the counter when that temporary
  // dies, before the stored object does.
  Counted(Counted&& other) noexcept : destroyed(std::exchange(other.destroyed, nullptr)) {}
  ~Counted() {
    if (destroyed) ++*destroyed;
  }
  int* destroyed;
  int value = 0;
};

TEST(ArcRwLockTest, CopiesShareOneObject) {
  auto cell = ArcRwLock<std::string>::init("first");
  ASSERT_TRUE(cell);
  ArcRwLock<std::string> copy = *cell;
  *copy.write() = "changed";
  EXPECT_EQ(*cell->read(), "changed");
  EXPECT_TRUE(copy.sameCell(*cell));
  ArcRwLock<std::string> moved = std::move(copy);
  EXPECT_EQ(*moved.read(), "changed");
}

TEST(ArcRwLockTest, LastStrongHandleDestroysObjectWeakKeepsBlock) {
  int destroyed = 0;
  WeakArcRwLock weak;
  {
    auto cell = ArcRwLock<Counted>::init(Counted(&destroyed));
    ASSERT_TRUE(cell);
    weak = cell->weak();
    ArcRwLock<Counted> copy = *cell;
    EXPECT_TRUE(weak.withObject<Counted>([](Counted& c) { c.value = 7; }));
    EXPECT_EQ(copy.read()->value, 7);
  }
  // Both strong handles, cell and copy, ended at the brace; a count of 2 would mean the object was
  // destroyed once per handle.
  EXPECT_EQ(destroyed, 1);
  // The block and its lock are still there; the object is gone.
  weak.lockExclusive();
  EXPECT_TRUE(weak.hasNoStrongRef());
  weak.unlockExclusive();
  bool ran = weak.withObject<Counted>([](Counted&) {});
  EXPECT_FALSE(ran);
  weak.reset();
  EXPECT_EQ(destroyed, 1);
}

struct alignas(16) Wide {
  double a = 1;
  double b = 2;
};

struct alignas(64) Wider {
  char bytes[64] = {};
};

TEST(ArcRwLockTest, ObjectIsPlacedAtItsAlignment) {
  const std::size_t header = internal::arc_rwlock_header_size();
  auto wide = ArcRwLock<Wide>::init(Wide{});
  ASSERT_TRUE(wide);
  const auto* base = static_cast<const char*>(wide->block());
  const auto* object = reinterpret_cast<const char*>(wide->read().get());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(base) % 16, 0u);
  // Rounds the header up to the next multiple of 16: a header of 20 bytes would give (20 + 15) /
  // 16 * 16 = 32.
  EXPECT_EQ(static_cast<std::size_t>(object - base), (header + 15) / 16 * 16);

  auto wider = ArcRwLock<Wider>::init(Wider{});
  ASSERT_TRUE(wider);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wider->read().get()) % 64, 0u);

  // A one-byte type has alignment 1, so no padding may come between header and object.
  auto small = ArcRwLock<std::uint8_t>::init(5);
  ASSERT_TRUE(small);
  const auto* smallBase = static_cast<const char*>(small->block());
  EXPECT_EQ(reinterpret_cast<const char*>(small->read().get()) - smallBase,
            static_cast<std::ptrdiff_t>(header));
}

TEST(ArcRwLockTest, TryLocksExcludeEachOther) {
  auto cell = ArcRwLock<int>::init(0);
  ASSERT_TRUE(cell);
  void* block = cell->block();
  ASSERT_TRUE(internal::arc_rwlock_try_lock_shared(block));
  EXPECT_TRUE(internal::arc_rwlock_try_lock_shared(block));
  EXPECT_FALSE(internal::arc_rwlock_try_lock_exclusive(block));
  // Two shared holds were taken, so both must be released before the exclusive try can succeed.
  internal::arc_rwlock_unlock_shared(block);
  internal::arc_rwlock_unlock_shared(block);
  ASSERT_TRUE(internal::arc_rwlock_try_lock_exclusive(block));
  EXPECT_FALSE(internal::arc_rwlock_try_lock_shared(block));
  internal::arc_rwlock_unlock_exclusive(block);
}

// Writers keep two fields equal under the exclusive lock; readers must never see
// them differ. Handles are copied and dropped on every thread, and a weak holder
// outlives the strong ones. Run under ThreadSanitizer too.
TEST(ArcRwLockTest, ConcurrentReadersAndWriters) {
  struct Pair {
    std::int64_t a = 0;
    std::int64_t b = 0;
  };
  auto cell = ArcRwLock<Pair>::init(Pair{});
  ASSERT_TRUE(cell);
  WeakArcRwLock weak = cell->weak();
  std::atomic<bool> torn{false};
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([handle = *cell] {
      for (int i = 0; i < kRounds; ++i) {
        ArcRwLock<Pair> local = handle;
        // Declared after local, so the guard unlocks before the handle it came from is dropped.
        auto guard = local.write();
        guard->a += 1;
        guard->b += 1;
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([handle = *cell, &torn] {
      for (int i = 0; i < kRounds; ++i) {
        ArcRwLock<Pair> local = handle;
        auto guard = local.read();
        if (guard->a != guard->b) torn = true;
      }
    });
  }
  threads.emplace_back([weak, &torn] {
    for (int i = 0; i < kRounds; ++i) {
      weak.withObject<Pair>([&](Pair& p) {
        if (p.a != p.b) torn = true;
      });
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(cell->read()->a, 2 * kRounds);
  // The joined threads have given up their captured handles, so this drops the last strong one and
  // the weak call must not run.
  cell.reset();
  EXPECT_FALSE(weak.withObject<Pair>([](Pair&) {}));
}

TEST(TripleBufferSlotsTest, ReaderGetsLatestPublishAndSlotsNeverCollide) {
  TripleBufferSlots slots;
  int data[3] = {0, 0, 0};
  EXPECT_EQ(slots.acquireReadSlot(), 2);  // nothing published yet
  data[slots.writeSlot()] = 1;
  slots.publish();
  data[slots.writeSlot()] = 2;
  slots.publish();
  const std::uint8_t read = slots.acquireReadSlot();
  EXPECT_EQ(data[read], 2);
  EXPECT_NE(slots.writeSlot(), read);
  // Without a new publish the reader stays on its slot.
  EXPECT_EQ(slots.acquireReadSlot(), read);
  data[slots.writeSlot()] = 3;
  slots.publish();
  EXPECT_NE(slots.writeSlot(), read);
  EXPECT_EQ(data[slots.acquireReadSlot()], 3);
}

TEST(TripleBufferSlotsTest, OneWriterOneReaderSeeIncreasingValues) {
  TripleBufferSlots slots;
  std::int64_t data[3][4] = {};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::int64_t v = 1; v <= 20000; ++v) {
      // Four equal values make a slot shared by both threads visible as a mix of two numbers.
      for (auto& x : data[slots.writeSlot()]) x = v;
      slots.publish();
    }
    done = true;
  });
  std::int64_t last = 0;
  bool ok = true;
  while (!done.load()) {
    const auto* slot = data[slots.acquireReadSlot()];
    for (int i = 1; i < 4; ++i) ok &= slot[i] == slot[0];
    ok &= slot[0] >= last;
    last = slot[0];
  }
  writer.join();
  EXPECT_TRUE(ok);
  // The loop may end before the last publish was read, so one more acquire is needed to see 20000.
  EXPECT_EQ(data[slots.acquireReadSlot()][0], 20000);
}

}  // namespace
}  // namespace orvex
