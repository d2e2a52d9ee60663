/*
 * Keeps the two counts, the lock and the object in one block, and finds each of them from the
 * block's address. The strong handles together own one weak reference, so the object goes with the
 * last strong handle and the block with the last weak reference. Memory is obtained first, then
 * the header is initialized, and then the caller constructs the object. Later calls must pass the
 * alignment used for the allocation, because the object's place is calculated from it each time.
 */
#include "config/ArcRwLock.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <shared_mutex>

namespace orvex::internal {
namespace {

struct alignas(8) Header {
  std::atomic<std::int64_t> strong;
  std::atomic<std::int64_t> weak;
  std::shared_mutex mutex;
};

Header* header(void* block) { return static_cast<Header*>(block); }
const Header* header(const void* block) { return static_cast<const Header*>(block); }

std::size_t blockAlignment(std::size_t alignment) { return alignment < 8 ? 8 : alignment; }

std::size_t roundUp(std::size_t value, std::size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

std::size_t objectOffset(std::size_t alignment) { return roundUp(sizeof(Header), alignment); }

}  // namespace

std::size_t arc_rwlock_header_size() { return sizeof(Header); }

void* get_memory_for_arc_rwlock(std::size_t size, std::size_t alignment) {
  const std::size_t align = blockAlignment(alignment);
  // aligned_alloc is given a multiple of the alignment, as C11 asked: with an alignment of 8, a
  // sum of 65 becomes (65 + 7) / 8 * 8 = 72.
  const std::size_t total = roundUp(objectOffset(alignment) + size, align);
  return std::aligned_alloc(align, total);
}

// The first strong handle is counted already, and so is the weak reference of the strong handles.
// When the object's constructor throws, init drops that weak reference, which frees the block.
void initialize_arc_rwlock_metadata(void* block) {
  Header* h = header(block);
  ::new (&h->strong) std::atomic<std::int64_t>(1);
  ::new (&h->weak) std::atomic<std::int64_t>(1);
  ::new (&h->mutex) std::shared_mutex();
}

const void* arc_rwlock_object_mem(const void* block, std::size_t, std::size_t alignment) {
  return static_cast<const char*>(block) + objectOffset(alignment);
}

void* arc_rwlock_object_mem_mut(void* block, std::size_t, std::size_t alignment) {
  return static_cast<char*>(block) + objectOffset(alignment);
}

void arc_rwlock_increment_ref_count(void* block) {
  header(block)->strong.fetch_add(1, std::memory_order_acq_rel);
}

void arc_rwlock_drop_strong_ref(void* block, std::size_t size, std::size_t alignment,
                                void (*destroy)(void*)) {
  if (header(block)->strong.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // A weak holder may be using the object under this lock, so destruction waits for it. The count
  // is zero before the lock is taken, so a holder that locks later sees that the object is gone.
  header(block)->mutex.lock();
  destroy(arc_rwlock_object_mem_mut(block, size, alignment));
  header(block)->mutex.unlock();
  // This must follow the unlock, since it may destroy the mutex and free the block.
  arc_rwlock_drop_weak_ref(block);
}

void arc_rwlock_increment_weak_ref_count(void* block) {
  header(block)->weak.fetch_add(1, std::memory_order_acq_rel);
}

void arc_rwlock_drop_weak_ref(void* block) {
  if (header(block)->weak.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  header(block)->mutex.~shared_mutex();
  free_arc_rwlock(block);
}

bool arc_rwlock_has_no_strong_ref(const void* block) {
  return header(block)->strong.load(std::memory_order_acquire) == 0;
}

// The caller's handle must outlive the lock it takes, or the mutex could be destroyed while held.
void arc_rwlock_lock_shared(void* block) { header(block)->mutex.lock_shared(); }
bool arc_rwlock_try_lock_shared(void* block) { return header(block)->mutex.try_lock_shared(); }
void arc_rwlock_unlock_shared(void* block) { header(block)->mutex.unlock_shared(); }
void arc_rwlock_lock_exclusive(void* block) { header(block)->mutex.lock(); }
bool arc_rwlock_try_lock_exclusive(void* block) { return header(block)->mutex.try_lock(); }
void arc_rwlock_unlock_exclusive(void* block) { header(block)->mutex.unlock(); }

void free_arc_rwlock(void* block) { std::free(block); }

}  // namespace orvex::internal
