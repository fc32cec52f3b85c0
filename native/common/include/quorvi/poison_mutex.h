// A mutex that owns the data it guards and models poisoning: a guard that is
// destroyed while an exception unwinds (a thread failed while holding the
// lock) marks the mutex poisoned. lock() always locks and tells the caller
// whether the mutex was poisoned; the caller decides: report its "... lock
// poisoned" error and release the guard, or go on with the data where
// poisoning is ignored. Poisoning is permanent for the mutex's life.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace quorvi {

struct NoData {};

template <class T = NoData>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          exceptions_at_lock_(other.exceptions_at_lock_),
          was_poisoned_(other.was_poisoned_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }

    // True when the mutex was already poisoned when this guard took it.
    bool poisoned() const { return was_poisoned_; }

    T& operator*() const { return owner_->data_; }
    T* operator->() const { return &owner_->data_; }

    // Releases the lock early; the guard is empty afterwards.
    void unlock() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_at_lock_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner)
        : owner_(owner),
          exceptions_at_lock_(std::uncaught_exceptions()),
          was_poisoned_(owner->poisoned_.load(std::memory_order_acquire)) {}

    PoisonMutex* owner_;
    int exceptions_at_lock_;
    bool was_poisoned_;
  };

  PoisonMutex() = default;
  template <class... Args>
  explicit PoisonMutex(std::in_place_t, Args&&... args) : data_(std::forward<Args>(args)...) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  [[nodiscard]] Guard lock() {
    mutex_.lock();
    return Guard(this);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T data_{};
};

}  // namespace quorvi
