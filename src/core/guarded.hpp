#pragma once
// Guarded<T>: a value behind a mutex that remembers when a holder failed while holding it.
// Once broken ("poisoned"), lock() refuses for the rest of the process, so a half-changed value
// is never used again. A holder marks it broken by calling mark_broken() before giving up, and
// a handle dropped while an exception unwinds marks it broken by itself.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace qor {

template <class T>
class Guarded {
 public:
  // Exclusive access for as long as it lives. Move-only.
  class Handle {
   public:
    Handle(Handle&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Handle& operator=(Handle&&) = delete;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->mark_broken();
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // The value may be half changed: no later lock() succeeds.
    void mark_broken() const { owner_->mark_broken(); }

   private:
    friend class Guarded;
    explicit Handle(Guarded& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock; none when it is (or became, while waiting) broken.
  std::optional<Handle> lock() {
    Handle handle(*this);
    if (is_broken()) return std::nullopt;
    return handle;
  }

  // lock() with the caller's message for a broken lock, e.g. "broker catalog lock is poisoned".
  Result<Handle> lock_or(std::string message) {
    Handle handle(*this);
    if (is_broken()) return fail(std::move(message));
    return handle;
  }

  // For the few paths that must proceed even on a broken lock (cleanup that cannot make things
  // worse). The broken mark stays.
  Handle lock_even_if_broken() { return Handle(*this); }

  bool is_broken() const { return broken_.load(std::memory_order_acquire); }
  void mark_broken() { broken_.store(true, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_;
};

}  // namespace qor
