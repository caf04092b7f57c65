// Module corvane.slotsmith: loads a consuming module's section of the package
// configuration and builds the configured variables of one call.
#pragma once

#include "common/lru_memo.h"
#include "common/module.h"

namespace corvane::slotsmith {

// The key of a memoised variable: its class, compared by identity, and its
// keyword arguments as (name, value, name, value, ...) in the order given,
// compared by equality; `hash` is the hash of both, which equal arguments
// share whatever their numeric type (1, 1.0 and True are one key).
struct VariableKey {
  py::object cls, pairs;
  Py_hash_t hash = -1;
};
struct VariableKeyHash {
  size_t operator()(const VariableKey& k) const { return static_cast<size_t>(k.hash); }
};
struct VariableKeyEqual {
  bool operator()(const VariableKey& a, const VariableKey& b) const {
    return a.cls.is(b.cls) && equal(a.pairs, b.pairs);
  }
};

// The process-wide variable memo: the 128 constructed objects most recently
// used, shared by every factory of every caller. A nested call from Python
// code that the memo runs (a comparison building a variable itself) builds
// directly.
using Memo = LruMemo<VariableKey, VariableKeyHash, VariableKeyEqual>;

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
      globals{"globals"}, fields{"fields"}, built{"__build__"}, update{"update"};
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
