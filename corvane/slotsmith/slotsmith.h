// Module corvane.slotsmith: loads a consuming module's section of the package
// configuration and builds the configured variables of one call.
#pragma once

#include "common/module.h"

namespace corvane::slotsmith {

// What the module's functions need at call time, fixed at import. The object
// is never freed: modules stay loaded until the process ends, and dropping
// Python references after the interpreter has finalised would crash.
struct Bindings {
  py::dict type_names;          // name -> callable, the only names configuration text may give
  py::object application_error;  // the host's ApplicationError
  py::object create_config_runnable, create_single_config_runnable, create_multi_config_runnable;
};

Bindings& bindings();

// The table entry for `name`; NameError naming it when there is none.
py::object lookup_type(py::handle name);

// Raise the host's ApplicationError with `prefix` followed by str(value).
[[noreturn]] void application_error(const char* prefix, py::handle value);

// `prefix` followed by str(value), joined as interpreter text: any text the
// configuration or a request can hold (lone surrogates included) fits.
py::str message(const char* prefix, py::handle value);

// Configurable runnables by id, built from a list of config_item entries.
py::dict build_config_runnables(py::handle configurables);

// The process-wide variable memo.
// Returns the memoised object for (cls, kwargs), constructing it on a miss;
// raises when the key cannot be hashed or compared, or construction fails.
py::object create_cached(py::handle cls, py::dict kwargs);
// The memo when it can serve, else a direct construction.
py::object create_variable(py::handle cls, py::dict kwargs);
// lru_cache's introspection, so the host can read and reset the memo.
py::object memo_info();
void memo_clear();

// Slotsmith methods (the Python class delegates to these).
py::object map(py::handle self, py::handle name, py::handle key, py::dict kwargs);
void build(py::handle self);
py::object get(py::handle self, py::handle key);

void define_memo(py::module_& m);
void define_loader(py::module_& m);
void define_factory_class(py::module_& m);

}  // namespace corvane::slotsmith
