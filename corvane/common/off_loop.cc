#include "common/off_loop.h"

#include <exception>
#include <vector>

#include "common/helpers.h"
#include "common/imports.h"
#include "common/kept.h"

namespace corvane {

OffLoop::OffLoop() {
  py::module_ asyncio = import("asyncio");
  // The running loop or None, without the error get_running_loop raises.
  running_loop = asyncio.attr("_get_running_loop");
  shield = asyncio.attr("shield");
  cancelled_error = asyncio.attr("CancelledError");
}

namespace {

py::object checked(PyObject* result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

Task ready(py::object value) { co_return value; }

// Waits for the executor's `future`. Each wait goes through a shield, so a
// cancellation cancels only that wait and the call's own future stays to be
// waited for again. The three are Kept parameters, which the frame reports
// to the collector while it is suspended.
Task wait_for(Kept<> future, Kept<> shield, Kept<> cancelled_error) {
  std::exception_ptr cancel;
  for (;;) {
    std::exception_ptr failed;
    try {
      py::object value = co_await checked(PyObject_CallOneArg(shield.ptr(), future.ptr()));
      if (!cancel) co_return value;
    } catch (py::error_already_set& e) {
      // A cancellation while the call still runs is held back; any other
      // error (GeneratorExit when the frame is closed, the call's own
      // error once it is done) goes on at once.
      bool running = !truthy(future.attr("done")());
      if (running && e.matches(cancelled_error)) {
        if (!cancel) cancel = std::current_exception();
        continue;
      }
      failed = std::current_exception();
    }
    std::rethrow_exception(cancel ? cancel : failed);
  }
}

}  // namespace

Task off_loop(const OffLoop& o, py::handle fn, std::initializer_list<py::handle> args) {
  py::object loop = checked(PyObject_CallNoArgs(o.running_loop.ptr()));
  std::vector<PyObject*> argv;
  if (loop.is_none()) {
    for (py::handle a : args) argv.push_back(a.ptr());
    return ready(checked(PyObject_Vectorcall(fn.ptr(), argv.data(), argv.size(), nullptr)));
  }
  py::object context = checked(PyContext_CopyCurrent());
  py::object run = context.attr("run");
  argv = {loop.ptr(), Py_None, run.ptr(), fn.ptr()};
  for (py::handle a : args) argv.push_back(a.ptr());
  py::str name("run_in_executor");
  py::object future = checked(PyObject_VectorcallMethod(name.ptr(), argv.data(), argv.size(), nullptr));
  return wait_for(std::move(future), o.shield, o.cancelled_error);
}

}  // namespace corvane
