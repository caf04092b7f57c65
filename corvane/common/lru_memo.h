// A process-wide memo of the objects most recently used: at most kMaxSize
// Python objects by key, shared by every caller and every thread.
//
// Threads reach it at once (parallel steps of a chain run on worker
// threads), so it is guarded by a SharedLock. Comparing keys and destroying
// objects can run Python code; when such code comes back into the memo on
// the thread that holds the lock, it is not served from the table and
// stores nothing (its caller then builds on its own). Entries dropped from
// the table are released after the lock is let go, as their destructors may
// run Python code too.
//
// Building an object is the caller's work, done between find and store and
// outside the lock: it may be slow, and may use the memo itself. A build
// that fails stores nothing.
//
// `Hash` and `Equal` decide which keys are one, as for the standard
// unordered containers; `Equal` may run Python code and throw, which leaves
// the table as it was.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/lock.h"
#include "common/py.h"

namespace corvane {

template <class K, class Hash = std::hash<K>, class Equal = std::equal_to<K>>
class LruMemo {
 public:
  static constexpr size_t kMaxSize = 128;

  struct Counts {
    size_t hits = 0, misses = 0, size = 0;
  };

  // The object stored for `key`, made the most recently used; a null object
  // when there is none, or when the memo cannot be consulted from here.
  py::object find(const K& key) {
    const size_t hash = Hash{}(key);
    SharedLock::Guard guard(lock_);
    if (!guard.owns()) return py::object();
    if (Entry* entry = touch(key, hash)) {
      ++hits_;
      return entry->value;
    }
    ++misses_;
    return py::object();
  }

  // Stores a newly built `value` as the most recently used, dropping the
  // least recently used beyond kMaxSize. When another thread stored an
  // equal key meanwhile, its object stays and is returned, so every caller
  // shares one.
  py::object store(K key, py::object value) {
    const size_t hash = Hash{}(key);
    std::vector<Entry> dropped;  // declared before the guard: released after the lock
    SharedLock::Guard guard(lock_);
    if (!guard.owns()) return value;
    if (Entry* entry = touch(key, hash)) return entry->value;
    order_.push_front(Entry{std::move(key), hash, value});
    index_.emplace(hash, order_.begin());
    while (order_.size() > kMaxSize) {
      auto last = std::prev(order_.end());
      auto candidates = index_.equal_range(last->hash);
      for (auto it = candidates.first; it != candidates.second; ++it)
        if (it->second == last) {
          index_.erase(it);
          break;
        }
      dropped.push_back(std::move(*last));
      order_.erase(last);
    }
    return value;
  }

  Counts counts() {
    SharedLock::Guard guard(lock_);
    return Counts{hits_, misses_, order_.size()};
  }

  // Empties the table and its counts.
  void clear() {
    std::list<Entry> dropped;  // released after the lock
    SharedLock::Guard guard(lock_);
    if (!guard.owns()) return;
    index_.clear();
    dropped.swap(order_);
    hits_ = misses_ = 0;
  }

 private:
  struct Entry {
    K key;
    size_t hash;
    py::object value;
  };

  // The entry of `key`, moved to the front; null when there is none. The
  // stored key is compared first, as it would be on the left of `==`.
  Entry* touch(const K& key, size_t hash) {
    auto range = index_.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it) {
      if (!Equal{}(it->second->key, key)) continue;
      order_.splice(order_.begin(), order_, it->second);
      return &*it->second;
    }
    return nullptr;
  }

  SharedLock lock_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_multimap<size_t, typename std::list<Entry>::iterator> index_;
  size_t hits_ = 0, misses_ = 0;
};

}  // namespace corvane
