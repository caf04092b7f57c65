// Process-lifetime Python state of a module.
//
// One rule: everything a module's functions need across calls (objects
// taken at import, key texts, caches, locks) lives in one `State` struct of
// that module, made once per import by make_state. The module owns it (a
// capsule global, "_state"), and every function body that reads it captures
// the returned Ref, so the state lives as long as the module or any of its
// functions that can still be called. No function-local statics, no leaked
// singletons: a module imported again (after a failed import, or under a new
// configuration) gets a state of its own, and Python objects in a state are
// released with the GIL held, when their owners are.
//
// The cycle collector cannot look into the capsule or into a function's
// C++ body, so a State never holds its own module strongly: it reads the
// module through Global / ModuleRef, which hold it weakly. Anything else a
// State holds that leads back to the module's globals (one of its own
// functions, a runnable made of them) keeps the module alive for the rest of
// the process once the host drops it; that is fine for a module imported
// once, which is how hosts use them.
//
// Key texts are named members made once (`Key node_id{"node_id"};`),
// never arrays read by index.
#pragma once

#include <memory>
#include <utility>

#include "common/py.h"

namespace corvane {

template <class T>
using Ref = std::shared_ptr<T>;

// A key text, interned as the interpreter interns the names and literals of
// Python code: a lookup in a dict that such code filled (a chunk, a
// configuration, an instance's attributes) then ends at a pointer comparison
// instead of comparing the text.
class Key : public py::str {
 public:
  explicit Key(const char* text) : py::str(interned(text)) {}

 private:
  static py::object interned(const char* text) {
    PyObject* key = PyUnicode_InternFromString(text);
    if (!key) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(key);
  }
};

template <class T, class... A>
Ref<T> make_state(py::module_& m, A&&... args) {
  auto state = std::make_shared<T>(std::forward<A>(args)...);
  auto* owner = new Ref<T>(state);
  py::capsule capsule(owner, [](void* p) { delete static_cast<Ref<T>*>(p); });
  m.attr("_state") = capsule;
  return state;
}

}  // namespace corvane
