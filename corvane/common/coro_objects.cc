// The coroutine, generator and async-generator objects: the pybind11
// classes that drive a frame as the interpreter's own objects are driven
// (send, throw, close; __anext__, asend, athrow, aclose), made once per
// extension and registered in every module.
#include "common/coro_objects.h"

#include "common/helpers.h"
#include "common/imports.h"

namespace corvane {

namespace coro_detail {

// The traceback is attached only when one was given: with_traceback(None) would wipe a traceback
// the instance already carries.
py::object exception_with_traceback(py::handle type, py::handle value, py::handle tb) {
  py::object exc = make_exception(type, value);
  if (!tb.is_none()) exc = exc.attr("with_traceback")(tb);
  return exc;
}

// Calling the class gives a new instance each time, which is the form Frame::advance takes its
// `exc` in.
py::object generator_exit() { return py::reinterpret_borrow<py::object>(PyExc_GeneratorExit)(); }

namespace {

PyObject* anext_slot(PyObject* self);

// The qualified name goes through py::str first, so one that is not a string still prints. A
// nested task, whose origin names it "task", shows as "<coroutine object task>".
std::string repr(const char* kind, const FrameOwner& owner) {
  return std::string("<") + kind + " object " + py::str(owner.origin.qualname).cast<std::string>() + ">";
}

void define_types(py::module_& m) {
  auto none = py::none();
  py::class_<Coroutine> coroutine(m, "_coroutine", py::module_local(), collectable<Coroutine>());
  // With `val` and `tb` defaulting to None, throw(exc) works as well as the three-argument form.
  // Returning self from __await__ makes the object its own iterator, and step_iterator sends None
  // only to an object that has __next__.
  coroutine.def("send", &Coroutine::send)
      .def("throw", &Coroutine::throw_, py::arg("typ"), py::arg("val") = none, py::arg("tb") = none)
      .def("close", &Coroutine::close)
      .def("__await__", [](py::object self) { return self; })
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](Coroutine& c) { return c.send(py::none()); })
      .def_property_readonly("cr_running", [](Coroutine& c) { return c.frame.running(); })
      .def("__repr__", [](Coroutine& c) { return repr("coroutine", c); });
  add_names<Coroutine>(coroutine);

  ready_step_type();

  py::class_<AsyncGenerator> async_generator(m, "_async_generator", py::module_local(), collectable<AsyncGenerator>());
  async_generator.def("__aiter__", [](py::object self) { return self; })
      .def("__anext__", [](py::object self) { return make_step(self, AsyncGenStep::Mode::Send, py::none()); })
      .def("asend", [](py::object self, py::object v) { return make_step(self, AsyncGenStep::Mode::Send, v); })
      .def(
          "athrow",
          [](py::object self, py::object type, py::object value, py::object tb) {
            // The exception is built while athrow() itself runs, so bad arguments raise there and
            // no step is made.
            return make_step(self, AsyncGenStep::Mode::Throw, exception_with_traceback(type, value, tb));
          },
          py::arg("typ"), py::arg("val") = none, py::arg("tb") = none)
      .def("aclose", [](py::object self) { return make_step(self, AsyncGenStep::Mode::Close, generator_exit()); })
      .def_property_readonly("ag_running", [](AsyncGenerator& g) { return g.busy; })
      .def("__repr__", [](AsyncGenerator& g) { return repr("async_generator", g); });
  add_names<AsyncGenerator>(async_generator);

  // This type has no __await__ and is not the interpreter's own generator, so await_iterator
  // refuses it with a TypeError.
  py::class_<Generator> generator(m, "_generator", py::module_local(), collectable<Generator>());
  generator.def("send", &Generator::send)
      .def("throw", &Generator::throw_, py::arg("typ"), py::arg("val") = none, py::arg("tb") = none)
      .def("close", &Generator::close)
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](Generator& g) { return g.send(py::none()); })
      .def_property_readonly("gi_running", [](Generator& g) { return g.frame.running(); })
      .def("__repr__", [](Generator& g) { return repr("generator", g); });
  add_names<Generator>(generator);

  // After the methods: defining them set these slots to method calls.
  fast_steps<Coroutine>(coroutine);
  // `async for` and anext() go through this slot, while an explicit __anext__ attribute lookup, as
  // in a NextItem's setup, still finds the method defined above.
  reinterpret_cast<PyTypeObject*>(async_generator.ptr())->tp_as_async->am_anext = &anext_slot;
}

// The caller of a type slot owns the reference it gets back, hence release() on the new step.
PyObject* anext_slot(PyObject* self) {
  return guarded([&] {
    // The slot is the async generator type's own: no type check needed.
    AsyncGenerator* gen = held<AsyncGenerator>(self);
    if (!gen) raise(PyExc_TypeError, "async generator object is not initialised");
    return make_step(self, *gen, AsyncGenStep::Mode::Send, py::none()).release().ptr();
  });
}

}  // namespace

}  // namespace coro_detail

using namespace coro_detail;

// The frame is move-only, so it passes from the Task into the Coroutine and on into the Python
// object, leaving one owner throughout. None of the body has run yet, because initial_suspend
// always suspends; the first send starts it. The cast needs register_coroutine_types to have run.
py::object make_coroutine(Task&& task, Origin origin) {
  return py::cast(Coroutine(std::move(task).release(), std::move(origin)));
}

py::object make_async_generator(AsyncGen&& gen, Origin origin) {
  return py::cast(AsyncGenerator(std::move(gen).release(), std::move(origin)));
}

py::object make_generator(Gen&& gen, Origin origin) {
  return py::cast(Generator(std::move(gen).release(), std::move(origin)));
}

// Coroutine stands for all the types in this test, since define_types makes them together.
void register_coroutine_types(py::module_& m) {
  // The types live as long as the extension; a module imported again after
  // a failed import gets the ones made the first time.
  if (!py::detail::get_local_type_info(typeid(Coroutine))) define_types(m);
  publish(m, "_coroutine", py::type::of<Coroutine>());
  // The step type comes as a bare type pointer, so it is borrowed to give the module a reference
  // of its own.
  publish(m, "_async_generator_step", py::reinterpret_borrow<py::object>(step_type_object()));
  publish(m, "_async_generator", py::type::of<AsyncGenerator>());
  publish(m, "_generator", py::type::of<Generator>());
}

}  // namespace corvane
