// The one lock of the package's shared state (the memos of common/lru_memo.h,
// the embedding registry).
//
// Two rules make it safe under the interpreter:
//  * a thread never waits for it while holding the GIL: it releases the GIL
//    first, so whoever holds the lock can always take the GIL back and finish;
//  * it is re-entrant without deadlock: Python code run while the lock is held
//    (a comparison, a destructor, a host callback) may call back into the same
//    shared state on the same thread. Such a nested Guard does not own the
//    lock, and the caller decides what a nested call does (serve what is
//    there, build without the shared state) instead of waiting on itself.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "common/py.h"

namespace corvane {

class SharedLock {
 public:
  class Guard {
   public:
    // Call with the GIL held.
    explicit Guard(SharedLock& lock) : lock_(lock) {
      if (lock.owner_.load(std::memory_order_acquire) == std::this_thread::get_id()) return;  // nested
      if (!lock.mutex_.try_lock()) {
        py::gil_scoped_release release;
        lock.mutex_.lock();
      }
      lock.owner_.store(std::this_thread::get_id(), std::memory_order_release);
      owns_ = true;
    }
    ~Guard() {
      if (!owns_) return;
      lock_.owner_.store(std::thread::id(), std::memory_order_release);
      lock_.mutex_.unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // False for a nested guard on a thread that already holds the lock.
    bool owns() const { return owns_; }

   private:
    SharedLock& lock_;
    bool owns_ = false;
  };

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

}  // namespace corvane
