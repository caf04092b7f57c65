// The variable memo: one least-recently-used table of 128 constructed
// objects for the whole process, shared by every factory of every caller.
//
// Parallel steps of a chain run on worker threads, so the table is guarded by
// a mutex. Key comparison and object destruction can run Python code, which
// may let other threads take the GIL; a thread therefore never waits for the
// mutex while it holds the GIL (it releases the GIL first), so a mutex holder
// can always get the GIL back. Construction runs outside the mutex: it may be
// slow and may build further variables itself.
#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "slotsmith/slotsmith.h"

namespace corvane::slotsmith {

namespace {

constexpr size_t kMaxSize = 128;

struct Entry {
  py::object cls;    // compared by identity
  py::object pairs;  // (name, value, name, value, ...) in the order given; compared by equality
  Py_hash_t hash;
  py::object value;
};

class Memo {
 public:
  // Holds the mutex for one scope. A thread that already holds it (Python
  // code run during a comparison or a destruction calling back into the
  // memo) gets no lock, and its caller leaves the memo out.
  class Guard {
   public:
    explicit Guard(Memo& memo) : memo_(memo) {
      if (memo.owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
      if (!memo.mutex_.try_lock()) {
        py::gil_scoped_release release;
        memo.mutex_.lock();
      }
      memo.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
      locked_ = true;
    }
    ~Guard() {
      if (!locked_) return;
      memo_.owner_.store(std::thread::id(), std::memory_order_relaxed);
      memo_.mutex_.unlock();
    }
    bool locked() const { return locked_; }

   private:
    Memo& memo_;
    bool locked_ = false;
  };

  // The entry under the key, made most recently used; null when absent.
  // Called with the mutex held.
  Entry* touch(py::handle cls, py::handle pairs, Py_hash_t hash) {
    auto range = index_.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it) {
      Entry& entry = *it->second;
      if (!entry.cls.is(cls)) continue;
      int equal = PyObject_RichCompareBool(entry.pairs.ptr(), pairs.ptr(), Py_EQ);
      if (equal < 0) throw py::error_already_set();
      if (!equal) continue;
      order_.splice(order_.begin(), order_, it->second);
      return &entry;
    }
    return nullptr;
  }

  // The stored object, made most recently used; null when absent or when
  // the memo cannot be consulted from here.
  py::object find(py::handle cls, py::handle pairs, Py_hash_t hash) {
    Guard guard(*this);
    if (!guard.locked()) return py::object();
    if (Entry* entry = touch(cls, pairs, hash)) {
      ++hits_;
      return entry->value;
    }
    ++misses_;
    return py::object();
  }

  // Store a newly built object. When another thread stored the same key
  // meanwhile, its object stays and is returned, so every caller shares one.
  py::object store(py::object cls, py::object pairs, Py_hash_t hash, py::object value) {
    std::vector<Entry> dropped;  // released after the mutex, their destructors may run Python code
    py::object result = value;
    {
      Guard guard(*this);
      if (!guard.locked()) return value;
      if (Entry* entry = touch(cls, pairs, hash)) return entry->value;
      order_.push_front(Entry{std::move(cls), std::move(pairs), hash, std::move(value)});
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
    }
    return result;
  }

  py::object info() {
    size_t hits, misses, size;
    {
      Guard guard(*this);
      hits = hits_;
      misses = misses_;
      size = order_.size();
    }
    return import_attr("functools", "_CacheInfo")(hits, misses, kMaxSize, size);
  }

  void clear() {
    std::list<Entry> dropped;
    {
      Guard guard(*this);
      if (!guard.locked()) return;
      index_.clear();
      dropped.swap(order_);
      hits_ = misses_ = 0;
    }
  }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  std::list<Entry> order_;  // most recently used first
  std::unordered_multimap<Py_hash_t, std::list<Entry>::iterator> index_;
  size_t hits_ = 0, misses_ = 0;
};

Memo& memo() {
  static Memo* instance = new Memo();  // never freed, see Bindings
  return *instance;
}

py::object construct(py::handle cls, py::dict kwargs) {
  PyObject* made = PyObject_Call(cls.ptr(), py::tuple().ptr(), kwargs.ptr());
  if (!made) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

}  // namespace

py::object create_cached(py::handle cls, py::dict kwargs) {
  py::tuple pairs(2 * PyDict_Size(kwargs.ptr()));
  size_t i = 0;
  for (auto item : kwargs) {
    pairs[i++] = item.first;
    pairs[i++] = item.second;
  }
  Py_hash_t pairs_hash = PyObject_Hash(pairs.ptr());  // unhashable values fail here
  if (pairs_hash == -1) throw py::error_already_set();
  Py_hash_t hash = pairs_hash ^ static_cast<Py_hash_t>(reinterpret_cast<uintptr_t>(cls.ptr()) >> 4);
  if (hash == -1) hash = -2;

  if (py::object found = memo().find(cls, pairs, hash)) return found;
  py::object made = construct(cls, kwargs);
  return memo().store(py::reinterpret_borrow<py::object>(cls), std::move(pairs), hash, std::move(made));
}

py::object create_variable(py::handle cls, py::dict kwargs) {
  try {
    return create_cached(cls, kwargs);
  } catch (py::error_already_set& e) {
    // Only ordinary errors mean "the memo cannot serve"; an interrupt or an
    // exit request must not be answered with a second construction.
    if (!e.matches(PyExc_Exception)) throw;
  }
  return construct(cls, kwargs);
}

py::object memo_info() { return memo().info(); }
void memo_clear() { memo().clear(); }

void define_memo(py::module_& m) {
  py::object cached = Def(m, "_create_variable_cached")
                          .params({arg("_class"), varkw("kwargs")})
                          .plain([](Args& a) -> py::object { return create_cached(a[0], a[1].cast<py::dict>()); });
  cached.attr("cache_info") = Def(m, "cache_info")
                                  .qualname("_create_variable_cached.cache_info")
                                  .params({})
                                  .plain([](Args&) -> py::object { return memo_info(); });
  cached.attr("cache_clear") = Def(m, "cache_clear")
                                   .qualname("_create_variable_cached.cache_clear")
                                   .params({})
                                   .plain([](Args&) -> py::object {
                                     memo_clear();
                                     return py::none();
                                   });
  publish(m, "_create_variable_cached", cached);
  publish(m, "create_variable",
          Def(m, "create_variable").params({arg("_class"), varkw("kwargs")}).plain([](Args& a) -> py::object {
            return create_variable(a[0], a[1].cast<py::dict>());
          }));
}

}  // namespace corvane::slotsmith
