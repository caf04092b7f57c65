// Module corvane.notices: RunnableNotice records the host's notice objects in
// the run configuration's metadata while a chain runs.
#include "common/module.h"

namespace corvane::notices {

namespace {

// What the module takes from outside.
const Import kImports[] = {
    {"log_level", "utils.logger", "log_level", AtImport},  // the threshold, fixed at import
    {"logger", "utils.logger", "logger", AtImport},
    {"_nameToLevel", "logging", "_nameToLevel", AtImport},
    {"accepts_config", "langchain_core.runnables.utils", "accepts_config", AtImport},
    {"copy", "copy", nullptr, AtImport},
    {"Any", "typing", "Any", AtImport},
    {"Callable", "typing", "Callable", AtImport},
    {"Dict", "typing", "Dict", AtImport},
    {"Optional", "typing", "Optional", AtImport},
    {"RunnableSerializable", "langchain_core.runnables", "RunnableSerializable", AtImport},
    {"RunnableConfig", "langchain_core.runnables", "RunnableConfig", AtImport},
    {"ensure_config", "langchain_core.runnables", "ensure_config", AtImport},
};

// Python objects that define looks up once and the class's method bodies share. Rebinding a module
// global such as log_level or accepts_config later does not change what these fields hold.
struct State {
  py::object log_level, name_to_level, accepts_config, shallow_copy, ensure_config;
  Key message{"message"}, metadata{"metadata"}, msg_callback{"msg_callback"}, upper{"upper"};
  // Each name serves three times: as the attribute holding the notice, upper-cased as the key into
  // _nameToLevel, and with an "s" added as the metadata key. The array order is the order in which
  // log visits the levels.
  Key levels[4] = {Key("debug"), Key("info"), Key("warning"), Key("error")};
};

// Records one level's notice when its level reaches the threshold, and says
// which object stands for the notice in this run (the one to call).
//
// The configured notice object is shared by every run of the runnable, so a
// callback's text is put on a shallow copy: extending the shared object
// would carry one request's text into every later request.
py::object record(const State& s, py::handle self, py::handle input, py::handle config, py::handle level,
                  py::handle log_level) {
  if (!truthy(level)) return py::none();
  // "warning" becomes "WARNING", which logging maps to 30. With a threshold of 20 the test 20 <=
  // 30 holds and the notice is recorded, while "debug" (10) does not reach it. A name missing from
  // the table raises here.
  py::object number = s.name_to_level[level.attr(s.upper)()];
  int reaches = PyObject_RichCompareBool(log_level.ptr(), number.ptr(), Py_LE);
  // A failed comparison gives -1, which would otherwise pass for "reached" below and leave a
  // Python error pending.
  if (reaches < 0) throw py::error_already_set();
  py::object notice = py::getattr(self, level);
  // Below the threshold only the callback and the recording are skipped. The notice is still
  // returned, so log calls it all the same.
  if (!reaches) return notice;

  py::object recorded = notice;
  py::object callback = self.attr(s.msg_callback);
  if (truthy(callback)) {
    // The callback runs before anything is copied or recorded, so if it raises, the metadata stays
    // as it was.
    py::object extra = truthy(s.accepts_config(callback)) ? callback(input, config) : callback(input);
    py::object message = add(notice.attr(s.message), extra);
    recorded = s.shallow_copy(notice);
    py::setattr(recorded, s.message, message);
  }
  py::object metadata = py::reinterpret_borrow<py::object>(config)[s.metadata];
  // "error" is stored under "errors". The first notice of a level creates the list and later ones
  // are appended, so repeated notices are all kept. The config must already hold "metadata", as it
  // is subscripted rather than created.
  py::object key = add(level, py::str("s"));
  if (!contains(metadata, key)) set_item(metadata, key, py::list());
  metadata[key].attr("append")(recorded);
  // The object in the metadata and the one handed back are the same, so log calls exactly what was
  // recorded, callback text included.
  return recorded;
}

}  // namespace

void define(py::module_& m) {
  bind_imports(m, kImports);
  // The imports have to be bound first, because the fields below are read back from the module.
  Ref<State> s = make_state<State>(m);
  s->log_level = m.attr("log_level");
  s->name_to_level = m.attr("_nameToLevel");
  s->accepts_config = m.attr("accepts_config");
  // The import table binds `copy` to the module here, hence the second lookup for the function.
  s->shallow_copy = m.attr("copy").attr("copy");
  s->ensure_config = m.attr("ensure_config");
  py::object none = py::none();

  // Every field defaults to None, so a level that was not configured is simply passed over by log.
  py::object notice_class = make_model_class(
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
                 {"invoke",
                  Def(m, "invoke")
                      .qualname("RunnableNotice.invoke")
                      .params({arg("self"), arg("input", "Dict"), arg("config", "Optional[RunnableConfig]", none)})
                      .plain([s](Args& a) -> py::object {
                        auto [self, input, config] = a.take<3>();
                        // config may be None, yet record subscripts its metadata; ensure_config
                        // fills in the defaults, an empty metadata dict among them.
                        py::object ensured = s->ensure_config(config);
                        // Going through _call_with_config makes log a run of its own with the
                        // usual callbacks, and its return value becomes the result of invoke.
                        return self.attr("_call_with_config")(self.attr("log"), input, ensured);
                      })},
                 {"log", Def(m, "log")
                             .qualname("RunnableNotice.log")
                             .params({arg("self"), arg("input", "Dict"), arg("config", "RunnableConfig")})
                             .plain([s](Args& a) -> py::object {
                               auto [self, input, config] = a.take<3>();
                               for (const py::str& level : s->levels) {
                                 // Skipping unset levels here keeps None from being called below.
                                 if (!truthy(self.attr(level))) continue;
                                 py::object to_call = record(*s, self, input, config, level, s->log_level);
                                 to_call();
                               }
                               // The input goes on unchanged, so the runnable can sit between two
                               // steps of a chain.
                               return input;
                             })},
                 {"_append_log", Def(m, "_append_log")
                                     .qualname("RunnableNotice._append_log")
                                     .params({arg("self"), arg("input", "Dict"), arg("config", "RunnableConfig"),
                                              arg("level", "str"), arg("log_level", "int")})
                                     .plain([s](Args& a) -> py::object {
                                       auto [self, input, config, level, log_level] = a.take<5>();
                                       // Records without calling the notice, and uses the caller's
                                       // threshold instead of the one fixed at import.
                                       record(*s, self, input, config, level, log_level);
                                       return py::none();
                                     })},
             },
         });
  publish(m, "RunnableNotice", notice_class);
}

}  // namespace corvane::notices

CORVANE_MODULE(notices, m) { corvane::notices::define(m); }
