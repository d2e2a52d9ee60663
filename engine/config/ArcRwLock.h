#pragma once

// A reference-counted cell that holds one object behind a reader/writer lock.
// Copies of an ArcRwLock share the object; readers take the shared lock through
// read(), writers the exclusive lock through write(). A WeakArcRwLock keeps the
// cell's counts and lock alive but not the object.

#include <cstddef>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace orvex {

namespace internal {

// The runtime behind every ArcRwLock<T>: one allocation holds the counts, the
// shared mutex and the object. The template passes sizeof(T) and alignof(T).
void* get_memory_for_arc_rwlock(std::size_t size, std::size_t alignment);
void initialize_arc_rwlock_metadata(void* block);
const void* arc_rwlock_object_mem(const void* block, std::size_t size, std::size_t alignment);
void* arc_rwlock_object_mem_mut(void* block, std::size_t size, std::size_t alignment);
void arc_rwlock_increment_ref_count(void* block);
// Drops one strong reference; the last one destroys the object under the
// exclusive lock and then gives back the strong handles' weak reference.
void arc_rwlock_drop_strong_ref(void* block, std::size_t size, std::size_t alignment,
                                void (*destroy)(void*));
void arc_rwlock_increment_weak_ref_count(void* block);
// Drops one weak reference; the last one destroys the mutex and frees the block.
void arc_rwlock_drop_weak_ref(void* block);
bool arc_rwlock_has_no_strong_ref(const void* block);
void arc_rwlock_lock_shared(void* block);
bool arc_rwlock_try_lock_shared(void* block);
void arc_rwlock_unlock_shared(void* block);
void arc_rwlock_lock_exclusive(void* block);
bool arc_rwlock_try_lock_exclusive(void* block);
void arc_rwlock_unlock_exclusive(void* block);
void free_arc_rwlock(void* block);
// Size of the block header (counts and mutex) in bytes.
std::size_t arc_rwlock_header_size();

}  // namespace internal

template <typename T>
class ArcRwLock;

// A weak handle: keeps the block and its lock alive, not the object. Its holder
// may take the exclusive lock and must then test hasNoStrongRef() before
// touching the object (the object is destroyed under that lock).
class WeakArcRwLock {
 public:
  WeakArcRwLock() = default;
  explicit WeakArcRwLock(void* block) : block_(block) {
    if (block_) internal::arc_rwlock_increment_weak_ref_count(block_);
  }
  WeakArcRwLock(const WeakArcRwLock& other) : WeakArcRwLock(other.block_) {}
  WeakArcRwLock(WeakArcRwLock&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  WeakArcRwLock& operator=(WeakArcRwLock other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~WeakArcRwLock() { reset(); }

  void reset() {
    if (block_) internal::arc_rwlock_drop_weak_ref(std::exchange(block_, nullptr));
  }
  bool empty() const { return block_ == nullptr; }
  void* block() const { return block_; }
  void lockExclusive() const { internal::arc_rwlock_lock_exclusive(block_); }
  void unlockExclusive() const { internal::arc_rwlock_unlock_exclusive(block_); }
  void lockShared() const { internal::arc_rwlock_lock_shared(block_); }
  void unlockShared() const { internal::arc_rwlock_unlock_shared(block_); }
  // Reliable only while the caller holds one of the block's locks.
  bool hasNoStrongRef() const { return internal::arc_rwlock_has_no_strong_ref(block_); }

  // Runs fn(T&) under the exclusive lock when the object still lives; returns
  // whether it ran.
  template <typename T, typename Fn>
  bool withObject(Fn&& fn) const;

 private:
  void* block_ = nullptr;
};

template <typename T>
class ArcRwLock {
 public:
  // Allocates a cell holding the value; none when the allocation fails.
  static std::optional<ArcRwLock> init(T value) {
    void* block = internal::get_memory_for_arc_rwlock(sizeof(T), alignof(T));
    if (!block) return std::nullopt;
    internal::initialize_arc_rwlock_metadata(block);
    void* object = internal::arc_rwlock_object_mem_mut(block, sizeof(T), alignof(T));
    try {
      ::new (object) T(std::move(value));
    } catch (...) {
      internal::arc_rwlock_drop_weak_ref(block);
      throw;
    }
    return ArcRwLock(block);
  }

  static void destroy_object(void* object) { static_cast<T*>(object)->~T(); }

  ArcRwLock(const ArcRwLock& other) : block_(other.block_) {
    if (block_) internal::arc_rwlock_increment_ref_count(block_);
  }
  ArcRwLock(ArcRwLock&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  ArcRwLock& operator=(ArcRwLock other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~ArcRwLock() {
    if (block_)
      internal::arc_rwlock_drop_strong_ref(block_, sizeof(T), alignof(T), &destroy_object);
  }

  class ReadGuard {
   public:
    explicit ReadGuard(void* block) : block_(block) { internal::arc_rwlock_lock_shared(block_); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { internal::arc_rwlock_unlock_shared(block_); }
    const T& operator*() const { return *get(); }
    const T* operator->() const { return get(); }
    const T* get() const {
      return static_cast<const T*>(internal::arc_rwlock_object_mem(block_, sizeof(T), alignof(T)));
    }

   private:
    void* block_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(void* block) : block_(block) {
      internal::arc_rwlock_lock_exclusive(block_);
    }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() { internal::arc_rwlock_unlock_exclusive(block_); }
    T& operator*() const { return *get(); }
    T* operator->() const { return get(); }
    T* get() const {
      return static_cast<T*>(internal::arc_rwlock_object_mem_mut(block_, sizeof(T), alignof(T)));
    }

   private:
    void* block_;
  };

  ReadGuard read() const { return ReadGuard(block_); }
  WriteGuard write() const { return WriteGuard(block_); }

  WeakArcRwLock weak() const { return WeakArcRwLock(block_); }
  bool sameCell(const ArcRwLock& other) const { return block_ == other.block_; }
  void* block() const { return block_; }

 private:
  explicit ArcRwLock(void* block) : block_(block) {}
  void* block_;
};

template <typename T, typename Fn>
bool WeakArcRwLock::withObject(Fn&& fn) const {
  if (!block_) return false;
  lockExclusive();
  bool ran = false;
  if (!hasNoStrongRef()) {
    fn(*static_cast<T*>(internal::arc_rwlock_object_mem_mut(block_, sizeof(T), alignof(T))));
    ran = true;
  }
  unlockExclusive();
  return ran;
}

}  // namespace orvex
