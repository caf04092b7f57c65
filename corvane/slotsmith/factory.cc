// Slotsmith: the factory that turns a section's variable specifications into
// the objects of one call, kept in `fields` by variable name.
#include "slotsmith/slotsmith.h"

namespace corvane::slotsmith {

namespace {

// dict.update semantics: a mapping, or an iterable of pairs.
void merge(const State& s, py::dict target, py::handle source) {
  if (PyDict_Check(source.ptr())) {
    if (PyDict_Update(target.ptr(), source.ptr()) < 0) throw py::error_already_set();
    return;
  }
  target.attr(s.update)(source);
}

// One level of a nested "list" argument. Nesting is the configuration's to
// choose, so it counts against the interpreter's recursion limit and ends in
// RecursionError, as the same walk written in Python would, instead of
// running off the C stack.
class Level {
 public:
  Level() {
    if (Py_EnterRecursiveCall(" while resolving a list argument")) throw py::error_already_set();
  }
  ~Level() { Py_LeaveRecursiveCall(); }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;
};

// What one build() works with; read from the instance once per build.
struct Context {
  State& s;
  py::object self, configurables, config, globals;
  py::dict fields;
};

// Whether the section has any configurable item of type "value"; asked
// anew for every "configurable" argument.
bool section_has_value_item(const Context& c) {
  for (py::handle item : c.configurables)
    if (equal(item[c.s.type], c.s.value)) return true;
  return false;
}

// Resolve one argument_spec into `kwargs` (keyword context, a dict) or
// `items` (list context).
void make_arg(Context& c, py::dict* kwargs, py::list* items, py::handle arg) {
  State& s = c.s;
  py::object type = arg[s.type];
  enum { Store, Merge } how = Store;
  py::object result;
  if (equal(type, s.configurable)) {
    if (section_has_value_item(c)) {
      result = c.config[arg[s.value]];
    } else {
      result = map(s, c.self, get(arg, s.key), c.config[arg[s.value]], py::dict());
      how = Merge;
    }
  } else if (equal(type, s.mapping)) {
    result = map(s, c.self, get(arg, s.key), arg[s.value], py::dict());
    how = Merge;
  } else if (equal(type, s.variable)) {
    result = c.fields[arg[s.value]];
  } else if (equal(type, s.list)) {
    Level level;
    py::list nested;
    for (py::handle entry : py::object(arg[s.value])) make_arg(c, nullptr, &nested, entry);
    result = nested;
  } else {
    result = lookup_type(s, type)(arg[s.value]);
  }
  if (items) {
    items->append(result);
  } else if (how == Merge) {
    merge(s, *kwargs, result);
  } else {
    set_item(*kwargs, get(arg, s.key), result);
  }
}

}  // namespace

void build(State& s, py::handle self) {
  Context c{s,
            py::reinterpret_borrow<py::object>(self),
            self.attr(s.configurables),
            self.attr(s.config),
            self.attr(s.globals),
            self.attr(s.fields)};
  for (py::handle spec : py::object(self.attr(s.variables))) {
    py::dict kwargs;
    for (py::handle arg : py::object(spec[s.kwargs])) make_arg(c, &kwargs, nullptr, arg);
    py::object type = spec[s.type];
    if (equal(type, s.cls)) {
      py::object made = create_variable(s, c.globals[spec[s.cls]], kwargs);
      set_item(c.fields, spec[s.name], made);
    } else if (equal(type, s.configurable)) {
      py::object name = spec[s.name];
      py::object key = c.config[spec[s.cls]];
      merge(s, c.fields, map(s, self, name, key, kwargs));
    } else if (equal(type, s.mapping)) {
      py::object name = spec[s.name];
      merge(s, c.fields, map(s, self, name, spec[s.cls], kwargs));
    } else {
      application_error(s, "wrong type: ", type);
    }
  }
  py::setattr(self, s.built, py::bool_(true));
}

py::object get_field(State& s, py::handle self, py::handle key) {
  if (!truthy(self.attr(s.built))) build(s, self);
  return get(self.attr(s.fields), key);
}

void define_factory_class(py::module_& m, const Ref<State>& state) {
  py::dict ns;
  ns["__init__"] = Def(m, "__init__")
                       .qualname("Slotsmith.__init__")
                       .params({arg("self"), arg("variables"), arg("configurables"), arg("mappings"), arg("config"),
                                arg("globals")})
                       .plain([state](Args& a) -> py::object {
                         auto [self, variables, configurables, mappings, config, globals] = a.take<6>();
                         const State& s = *state;
                         py::setattr(self, s.variables, variables);
                         py::setattr(self, s.configurables, configurables);
                         py::setattr(self, s.mappings, mappings);
                         py::setattr(self, s.config, config);
                         py::setattr(self, s.built, py::bool_(false));
                         py::setattr(self, s.globals, globals);
                         py::setattr(self, s.fields, py::dict());
                         return py::none();
                       });
  ns["map"] = Def(m, "map")
                  .qualname("Slotsmith.map")
                  .params({arg("self"), arg("name"), arg("key"), varkw("kwargs")})
                  .plain([state](Args& a) -> py::object {
                    auto [self, name, key, kwargs] = a.take<4>();
                    return map(*state, self, name, key, kwargs.cast<py::dict>());
                  });
  ns["build"] = Def(m, "build").qualname("Slotsmith.build").params({arg("self")}).plain([state](Args& a) -> py::object {
    auto [self] = a.take<1>();
    build(*state, self);
    return py::none();
  });
  ns["get"] =
      Def(m, "get").qualname("Slotsmith.get").params({arg("self"), arg("key")}).plain([state](Args& a) -> py::object {
        auto [self, key] = a.take<2>();
        return get_field(*state, self, key);
      });
  publish(m, "Slotsmith", plain_class(m, "Slotsmith", py::none(), ns));
}

}  // namespace corvane::slotsmith
