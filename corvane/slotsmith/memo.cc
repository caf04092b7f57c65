// The variable memo and create_variable.
#include "slotsmith/slotsmith.h"

namespace corvane::slotsmith {

namespace {

py::object construct(py::handle cls, py::dict kwargs) { return call(cls, py::tuple(), kwargs); }

// Whether `value` plainly cannot be hashed: its type refuses hashing (lists,
// mappings, sets, pydantic models). Such arguments are common (a chat
// template's message list), so they are recognised without raising.
bool refuses_hashing(py::handle value) { return Py_TYPE(value.ptr())->tp_hash == PyObject_HashNotImplemented; }

// Fills `key` with (cls, kwargs): the pairs in the order given, and a hash
// that equal pairs share whatever the numeric type, as the interpreter's own
// hashing makes them. False when the arguments cannot serve in a key: with
// `report` the hashing error is left to throw, else a plainly unhashable
// argument is recognised without one.
bool make_key(py::handle cls, py::dict kwargs, VariableKey& key, bool report) {
  key.cls = py::reinterpret_borrow<py::object>(cls);
  key.pairs = py::tuple(2 * PyDict_GET_SIZE(kwargs.ptr()));
  Py_ssize_t pos = 0, i = 0;
  PyObject *name, *value;
  while (PyDict_Next(kwargs.ptr(), &pos, &name, &value)) {
    if (!report && refuses_hashing(value)) return false;
    Py_INCREF(name);
    PyTuple_SET_ITEM(key.pairs.ptr(), i++, name);
    Py_INCREF(value);
    PyTuple_SET_ITEM(key.pairs.ptr(), i++, value);
  }
  Py_hash_t pairs_hash = PyObject_Hash(key.pairs.ptr());
  if (pairs_hash == -1) {
    if (report || !PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();  // a value whose __hash__ fails: the memo cannot serve
    return false;
  }
  key.hash = pairs_hash ^ static_cast<Py_hash_t>(reinterpret_cast<uintptr_t>(cls.ptr()) >> 4);
  if (key.hash == -1) key.hash = -2;
  return true;
}

py::object through_memo(State& s, py::handle cls, py::dict kwargs, VariableKey& key) {
  if (py::object found = s.memo.find(key)) return found;
  py::object made = construct(cls, kwargs);
  return s.memo.store(std::move(key), std::move(made));
}

}  // namespace

py::object create_cached(State& s, py::handle cls, py::dict kwargs) {
  VariableKey key;
  make_key(cls, kwargs, key, /*report=*/true);
  return through_memo(s, cls, kwargs, key);
}

py::object create_variable(State& s, py::handle cls, py::dict kwargs) {
  VariableKey key;
  if (!make_key(cls, kwargs, key, /*report=*/false)) return construct(cls, kwargs);
  try {
    return through_memo(s, cls, kwargs, key);
  } catch (py::error_already_set& e) {
    // Only ordinary errors mean "the memo cannot serve"; an interrupt or an
    // exit request must not be answered with a second construction.
    if (!ordinary(e)) throw;
  }
  return construct(cls, kwargs);
}

void define_memo(py::module_& m, const Ref<State>& state) {
  py::object cached =
      Def(m, "_create_variable_cached").params({arg("_class"), varkw("kwargs")}).plain([state](Args& a) -> py::object {
        auto [class_, kwargs] = a.take<2>();
        return create_cached(*state, class_, kwargs.cast<py::dict>());
      });
  cached.attr("cache_info") = Def(m, "cache_info")
                                  .qualname("_create_variable_cached.cache_info")
                                  .params({})
                                  .plain([state](Args&) -> py::object {
                                    Memo::Counts counts = state->memo.counts();
                                    return state->cache_info(counts.hits, counts.misses, Memo::kMaxSize, counts.size);
                                  });
  cached.attr("cache_clear") = Def(m, "cache_clear")
                                   .qualname("_create_variable_cached.cache_clear")
                                   .params({})
                                   .plain([state](Args&) -> py::object {
                                     state->memo.clear();
                                     return py::none();
                                   });
  publish(m, "_create_variable_cached", cached);
  publish(m, "create_variable",
          Def(m, "create_variable").params({arg("_class"), varkw("kwargs")}).plain([state](Args& a) -> py::object {
            auto [class_, kwargs] = a.take<2>();
            return create_variable(*state, class_, kwargs.cast<py::dict>());
          }));
}

}  // namespace corvane::slotsmith
