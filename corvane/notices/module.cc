// Module corvane.notices: RunnableNotice records the host's notice objects in
// the run configuration's metadata while a chain runs.
#include "common/module.h"

namespace corvane::notices {

namespace {

const char* const kLevels[] = {"debug", "info", "warning", "error"};

struct Bindings {
  py::object log_level;      // the host's threshold, fixed at import
  py::object name_to_level;  // logging._nameToLevel
  py::object accepts_config;
  py::object shallow_copy;
};

// Records one level's notice when its level reaches the threshold, and says
// which object stands for the notice in this run (the one to call).
//
// The configured notice object is shared by every run of the runnable, so a
// callback's text is put on a shallow copy: extending the shared object
// would carry one request's text into every later request.
py::object record(const Bindings& b, py::handle self, py::handle input, py::handle config, py::handle level,
                  py::handle log_level) {
  if (!truthy(level)) return py::none();
  py::object number = b.name_to_level[level.attr("upper")()];
  int reaches = PyObject_RichCompareBool(log_level.ptr(), number.ptr(), Py_LE);
  if (reaches < 0) throw py::error_already_set();
  py::object notice = py::getattr(self, level);
  if (!reaches) return notice;

  py::object recorded = notice;
  py::object callback = self.attr("msg_callback");
  if (truthy(callback)) {
    py::object extra = truthy(b.accepts_config(callback)) ? callback(input, config) : callback(input);
    PyObject* message = PyNumber_Add(py::object(notice.attr("message")).ptr(), extra.ptr());
    if (!message) throw py::error_already_set();
    recorded = b.shallow_copy(notice);
    py::setattr(recorded, "message", py::reinterpret_steal<py::object>(message));
  }
  py::object metadata = py::reinterpret_borrow<py::object>(config)[py::str("metadata")];
  py::str key(std::string(py::str(level)) + "s");
  int present = PySequence_Contains(metadata.ptr(), key.ptr());
  if (present < 0) throw py::error_already_set();
  if (!present) metadata[key] = py::list();
  metadata[key].attr("append")(recorded);
  return recorded;
}

}  // namespace

void define(py::module_& m) {
  Bindings b{
      publish(m, "log_level", import_attr("utils.logger", "log_level")),
      import_attr("logging", "_nameToLevel"),
      import_attr("langchain_core.runnables.utils", "accepts_config"),
      import_attr("copy", "copy"),
  };
  publish(m, "logger", import_attr("utils.logger", "logger"));
  for (const char* name : {"Any", "Callable", "Dict", "Optional"}) publish(m, name, import_attr("typing", name));
  for (const char* name : {"RunnableSerializable", "RunnableConfig", "ensure_config"})
    publish(m, name, import_attr("langchain_core.runnables", name));
  py::object ensure_config = m.attr("ensure_config");
  py::object none = py::none();

  py::object cls = make_model_class(
      m, ClassSpec{
             "RunnableNotice",
             m.attr("RunnableSerializable"),
             {
                 {"debug", "Optional[Any]", none},
                 {"info", "Optional[Any]", none},
                 {"warning", "Optional[Any]", none},
                 {"error", "Optional[Any]", none},
                 {"msg_callback", "Optional[Callable]", none},
             },
             {
                 {"invoke", Def(m, "invoke")
                                .qualname("RunnableNotice.invoke")
                                .params({arg("self"), arg("input", "Dict"), arg("config", "Optional[RunnableConfig]", none)})
                                .plain([ensure_config](Args& a) -> py::object {
                                  py::object config = ensure_config(a[2]);
                                  return a[0].attr("_call_with_config")(a[0].attr("log"), a[1], config);
                                })},
                 {"log", Def(m, "log")
                             .qualname("RunnableNotice.log")
                             .params({arg("self"), arg("input", "Dict"), arg("config", "RunnableConfig")})
                             .plain([b](Args& a) -> py::object {
                               for (const char* level : kLevels) {
                                 if (!truthy(a[0].attr(level))) continue;
                                 py::object to_call = record(b, a[0], a[1], a[2], py::str(level), b.log_level);
                                 to_call();
                               }
                               return a[1];
                             })},
                 {"_append_log", Def(m, "_append_log")
                                     .qualname("RunnableNotice._append_log")
                                     .params({arg("self"), arg("input", "Dict"), arg("config", "RunnableConfig"),
                                              arg("level", "str"), arg("log_level", "int")})
                                     .plain([b](Args& a) -> py::object {
                                       record(b, a[0], a[1], a[2], a[3], a[4]);
                                       return py::none();
                                     })},
             },
         });
  m.attr("RunnableNotice") = cls;
}

}  // namespace corvane::notices

CORVANE_MODULE(notices, m) { corvane::notices::define(m); }
