#include "common/off_loop.h"

#include <vector>

#include "common/errors.h"
#include "common/helpers.h"
#include "common/imports.h"
#include "common/kept.h"

namespace corvane {

namespace {

py::object checked(PyObject* result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// The interpreter's dict for extension state: every module of the package
// finds the one executor there.
py::object extension_dict() {
  PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (!dict) raise(PyExc_SystemError, "the interpreter holds no dict for extension state");
  return py::reinterpret_borrow<py::object>(dict);
}

// The executor, made at the first call that needs it. A child process made
// by fork starts without it (the parent's threads do not exist there) and
// makes its own.
py::object executor(const OffLoop& o) {
  PyObject* found = PyDict_GetItemWithError(o.interpreter_dict.ptr(), o.executor_key.ptr());
  if (found) return py::reinterpret_borrow<py::object>(found);
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object made = import("concurrent.futures")
                        .attr("ThreadPoolExecutor")(py::arg("max_workers") = kOffLoopThreads,
                                                    py::arg("thread_name_prefix") = "corvane-off-loop");
  // Making it may let another thread run and make one too: the first one
  // stored is the one, and only its maker registers the fork hook.
  PyObject* kept = PyDict_SetDefault(o.interpreter_dict.ptr(), o.executor_key.ptr(), made.ptr());
  if (!kept) throw py::error_already_set();
  if (kept != made.ptr()) {
    made.attr("shutdown")(py::arg("wait") = false);
    return py::reinterpret_borrow<py::object>(kept);
  }
  py::object forget = import("functools").attr("partial")(o.interpreter_dict.attr("pop"), o.executor_key, py::none());
  import("os").attr("register_at_fork")(py::arg("after_in_child") = forget);
  return made;
}

Task ready(py::object value) { co_return value; }

// Waits for the executor's future. A cancellation cancels the future: the
// executor drops a call that has not started, and sets aside the outcome of
// one that has. A body closed while it waits (GeneratorExit) cancels it too.
Task wait_for(Kept<> future) {
  try {
    py::object value = co_await py::object(future);
    co_return value;
  } catch (py::error_already_set&) {
    // On a loop already closed the future cannot be cancelled any more;
    // the body's own error goes on either way.
    PyObject* cancelled = PyObject_CallMethod(future.ptr(), "cancel", nullptr);
    if (cancelled)
      Py_DECREF(cancelled);
    else
      PyErr_Clear();
    throw;
  }
}

}  // namespace

OffLoop::OffLoop()
    : running_loop(import("asyncio").attr("_get_running_loop")),  // the running loop or None, without an error
      interpreter_dict(extension_dict()),
      executor_key("corvane.off_loop"),
      run_in_executor("run_in_executor") {}

Task off_loop(const OffLoop& o, py::handle fn, std::initializer_list<py::handle> args) {
  py::object loop = checked(PyObject_CallNoArgs(o.running_loop.ptr()));
  std::vector<PyObject*> argv;
  if (loop.is_none()) {
    for (py::handle a : args) argv.push_back(a.ptr());
    return ready(checked(PyObject_Vectorcall(fn.ptr(), argv.data(), argv.size(), nullptr)));
  }
  py::object context = checked(PyContext_CopyCurrent());
  py::object run = context.attr("run");
  py::object pool = executor(o);
  argv = {loop.ptr(), pool.ptr(), run.ptr(), fn.ptr()};
  for (py::handle a : args) argv.push_back(a.ptr());
  py::object future = checked(PyObject_VectorcallMethod(o.run_in_executor.ptr(), argv.data(), argv.size(), nullptr));
  return wait_for(std::move(future));
}

}  // namespace corvane
