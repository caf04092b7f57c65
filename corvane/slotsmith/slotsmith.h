// Module corvane.slotsmith: loads a consuming module's section of the package
// configuration and builds the configured variables of one call.
#pragma once

#include <list>
#include <unordered_map>

#include "common/module.h"

namespace corvane::slotsmith {

// The process-wide variable memo: one least-recently-used table of 128
// constructed objects, shared by every factory of every caller.
//
// Parallel steps of a chain run on worker threads, so the table is guarded
// by a SharedLock. Key comparison and object destruction can run Python
// code; a nested call on the thread that holds the lock (such code building
// a variable itself) is not served from the table and builds directly.
// Construction runs outside the lock: it may be slow and may build further
// variables itself.
class Memo {
 public:
  static constexpr size_t kMaxSize = 128;

  // The stored object, made most recently used; null when absent or when
  // the memo cannot be consulted from here.
  py::object find(py::handle cls, py::handle pairs, Py_hash_t hash);
  // Store a newly built object. When another thread stored the same key
  // meanwhile, its object stays and is returned, so every caller shares one.
  py::object store(py::object cls, py::object pairs, Py_hash_t hash, py::object value);
  // (hits, misses, currsize)
  void counts(size_t& hits, size_t& misses, size_t& size);
  void clear();

 private:
  struct Entry {
    py::object cls;    // compared by identity
    py::object pairs;  // (name, value, name, value, ...) in the order given; compared by equality
    Py_hash_t hash;
    py::object value;
  };
  Entry* touch(py::handle cls, py::handle pairs, Py_hash_t hash);

  SharedLock lock_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_multimap<Py_hash_t, std::list<Entry>::iterator> index_;
  size_t hits_ = 0, misses_ = 0;
};

// What the module's functions need across calls, fixed at import.
struct State {
  py::dict type_names;           // name -> callable, the only names configuration text may give
  py::object application_error;  // the host's ApplicationError
  py::object create_config_runnable, create_single_config_runnable, create_multi_config_runnable;
  py::object cache_info;  // functools._CacheInfo
  Memo memo;

  // Keys of the specifications and words compared with their values.
  Key type{"type"}, name{"name"}, cls{"class"}, kwargs{"kwargs"}, value{"value"}, key{"key"}, id{"id"};
  Key default_{"default"}, options{"options"}, description{"description"}, cast_fn{"cast_fn"};
  Key configurable{"configurable"}, mapping{"mapping"}, variable{"variable"}, list{"list"};
  Key variables{"variables"}, configurables{"configurables"}, mappings{"mappings"}, config{"config"},
      globals{"globals"}, fields{"fields"}, built{"__build__"}, get{"get"}, update{"update"};
};

// names.cc: the type-name table, used by every file that reads a
// configured item or variable (the loader, the factory, its mappings).
// The table of module `m`: the allowed built-ins and the module's own
// top-level names.
py::dict type_names(py::module_& m);
// The table entry for `name`; NameError naming it when there is none.
py::object lookup_type(const State& s, py::handle name);

// Raise the host's ApplicationError with `prefix` followed by str(value).
[[noreturn]] void application_error(const State& s, const char* prefix, py::handle value);

// Configurable runnables by id, built from a list of config_item entries.
py::dict build_config_runnables(const State& s, py::handle configurables);

// Returns the memoised object for (cls, kwargs), constructing it on a miss;
// raises when the key cannot be hashed or compared, or construction fails.
py::object create_cached(State& s, py::handle cls, py::dict kwargs);
// The memo when it can serve, else a direct construction.
py::object create_variable(State& s, py::handle cls, py::dict kwargs);

// Slotsmith methods (the Python class delegates to these).
py::object map(State& s, py::handle self, py::handle name, py::handle key, py::dict kwargs);
void build(State& s, py::handle self);
py::object get_field(State& s, py::handle self, py::handle key);

void define_memo(py::module_& m, const Ref<State>& state);
void define_loader(py::module_& m, const Ref<State>& state);
void define_factory_class(py::module_& m, const Ref<State>& state);

}  // namespace corvane::slotsmith
