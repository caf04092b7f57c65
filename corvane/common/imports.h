// Outside names: what a module takes from the host, its siblings and its
// libraries, declared once in a table at the top of its module.cc.
//
//   const corvane::Import kImports[] = {
//       {"logger", "utils.logger", "logger", corvane::AtImport},
//       {"get_redis_data", "utils.dbs", "get_redis_data", corvane::PerCall},
//       {"create_vs", ".nodevault", "create_vs", corvane::AtImport},
//   };
//   corvane::bind_imports(m, kImports);
//
// Every entry becomes a module global under `name`, so annotation texts
// resolve against it and a reader of the module sees what it uses. `from`
// is an absolute module name, or a name after "." for a module of this
// package (a sibling, or one the host supplies: ".protocol", ".models",
// ".utils"); `attr` null binds the module itself.
//
// `when` says how code reads it:
//  * AtImport: taken once at import into the module's State (a library
//    class, a sibling's function): nothing per call;
//  * PerCall: read as a module global at each call (Global below), as a
//    Python module's functions read their globals, so a host or a test that
//    replaces the global is heard (clients, settings, Redis helpers).
//
// A failed import (a missing host module, attribute or configuration
// section) fails the corvane module's import with the error's own class,
// its message naming the corvane module and what it needed, and what to
// do where that is clear: put the host's modules on the path (a host
// module missing), complete or mend the host's configuration (a section),
// start Redis (its client cannot connect).
#pragma once

#include <string>
#include <utility>

#include "common/py.h"
#include "common/state.h"

namespace corvane {

enum When { AtImport, PerCall };

struct Import {
  const char* name;
  const char* from;
  const char* attr;
  When when;
};

// Bind every entry of `table` as a global of `m`.
template <size_t N>
void bind_imports(py::module_& m, const Import (&table)[N]);
void bind_imports(py::module_& m, const Import* table, size_t count);
template <size_t N>
void bind_imports(py::module_& m, const Import (&table)[N]) {
  bind_imports(m, table, N);
}

// A module named after "." (".protocol": in this package), or an absolute one.
py::module_ import(const py::module_& self, const char* from);
// The standard import, for libraries a module takes whole.
py::module_ import(const char* module);

void relabel(const py::module_& m, const std::string& what, py::error_already_set& e);
void relabel_configuration(const py::module_& m, const std::string& section, py::error_already_set& e);

// Runs `step`; a Python error it raises goes on after `relabel` labelled it.
template <class Step>
auto labelled_step(const py::module_& m, const std::string& what,
                   void (*relabel)(const py::module_&, const std::string&, py::error_already_set&), Step&& step)
    -> decltype(step()) {
  try {
    return std::forward<Step>(step)();
  } catch (py::error_already_set& e) {
    relabel(m, what, e);
    throw;
  }
}

// Runs `step`, which reads something the module cannot do without (a host
// name, a sibling's name); a Python error it raises is re-labelled, keeping
// its class and its text: "corvane.<module> needs <what>: <error text>",
// then a hint when the host's modules are not on the path or Redis is down.
template <class Step>
auto needs(const py::module_& m, const std::string& what, Step&& step) -> decltype(step()) {
  return labelled_step(m, what, relabel, std::forward<Step>(step));
}

// As `needs`, for a step that reads the configuration `section` (named by
// its path, "configurables.prompts"): "corvane.<module> needs the
// configuration section <section>: <error text>; <what to do>" (complete
// the host's configuration when something is missing, else mend it).
template <class Step>
auto needs_configuration(const py::module_& m, const std::string& section, Step&& step) -> decltype(step()) {
  return labelled_step(m, section, relabel_configuration, std::forward<Step>(step));
}

// KeyboardInterrupt and SystemExit go through `needs` and the rest
// unlabelled: an interrupted import is not a failed one.
//
// Any other error that fails a module's import (Redis down, a configuration
// value missing deep inside a section) gets the module's name in its
// message, keeping its class and its text: "corvane.<module> failed to
// import: <error text>", so the last line of the trace says which module
// failed and why. An error whose text names the module already is left.
void label_import_failure(const py::module_& m, py::error_already_set& e);

// A module held weakly. A module owns its State through a capsule whose
// contents the cycle collector cannot see, so a State (or anything it holds)
// that held its module strongly would keep the module alive for ever, even
// once the host dropped it. Read per call; ReferenceError once the module is
// gone.
class ModuleRef {
 public:
  explicit ModuleRef(const py::module_& m);
  py::module_ operator()() const;

 private:
  py::object ref_;
  py::str name_;
};

// A PerCall global: its current value, read from the module at each call.
class Global {
 public:
  Global(const py::module_& m, const char* name) : module_(m), name_(name) {}
  py::object operator()() const { return module_().attr(name_); }

 private:
  ModuleRef module_;
  Key name_;
};

// Bind `value` as a module global and return it (for a module's own
// objects, which annotation texts or the host read by name).
py::object publish(py::module_& m, const char* name, py::object value);

}  // namespace corvane
