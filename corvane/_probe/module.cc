// Test-only module: one small function of each kind the binding layer makes,
// so the tests can drive them the way LangChain does. Not shipped in wheels.
#include <vector>

#include "common/module.h"
#include "common/redaction.h"

namespace {

using namespace corvane;

// Appends `text` to a Python list when the C++ frame that owns it unwinds.
// It borrows the list from the frame's arguments, which outlive it, so the
// frame holds no reference the garbage collector cannot see.
struct Trace {
  py::handle log;
  const char* text;
  ~Trace() {
    if (log && !log.is_none()) log.attr("append")(text);
  }
};

bool is(const py::error_already_set& e, PyObject* type) { return e.matches(type); }

}  // namespace

const Import kImports[] = {
    {"sleep", "asyncio", "sleep", AtImport},
    {"BaseModel", "pydantic", "BaseModel", AtImport},
};

namespace corvane::probe {

void define(py::module_& m) {
  bind_imports(m, kImports);
  py::object none = py::none();
  py::object sleep = m.attr("sleep");

  publish(m, "echo",
          Def(m, "echo")
              .params({arg("input", "Any"), arg("config", "Optional[RunnableConfig]", none)})
              .plain([](Args& a) -> py::object {
                auto [input, config] = a.take<2>();
                py::dict out;
                out["input"] = input;
                out["config"] = config;
                return out;
              }));

  // Does nothing but take its argument: what a call itself costs.
  publish(m, "identity", Def(m, "identity").params({arg("value")}).plain([](Args& a) -> py::object {
    auto [value] = a.take<1>();
    return value;
  }));

  // Takes one argument more than it declares: a mistake in a body.
  publish(m, "miscounted", Def(m, "miscounted").params({arg("value")}).plain([](Args& a) -> py::object {
    auto [value, other] = a.take<2>();
    return value;
  }));

  // The shared redaction, on a text and a list of held values: whole, and
  // as a log line of at most `limit` characters after `prefix`.
  auto held_values = [](py::handle values) {
    std::vector<std::string> held;
    for (py::handle value : values) held.push_back(utf8(value));
    return held;
  };
  publish(m, "redact", Def(m, "redact").params({arg("text"), arg("held")}).plain([held_values](Args& a) -> py::object {
    auto [text, held] = a.take<2>();
    return to_str(redacted(utf8(text), held_values(held)));
  }));
  publish(m, "redact_line",
          Def(m, "redact_line")
              .params({arg("prefix"), arg("text"), arg("held"), arg("limit")})
              .plain([held_values](Args& a) -> py::object {
                auto [prefix, text, held, limit] = a.take<4>();
                return to_str(redacted_line(utf8(prefix), utf8(text), held_values(held), limit.cast<size_t>()));
              }));

  publish(
      m, "keywords",
      Def(m, "keywords")
          .params({arg("a"), arg("b", "", py::int_(2)), varargs("rest"), kwonly("c", "", py::int_(3)), varkw("extra")})
          .plain([](Args& args) -> py::object {
            auto [a, b, rest, c, extra] = args.take<5>();
            return py::make_tuple(a, b, rest, c, extra);
          }));

  // Awaits a Python awaitable before answering.
  publish(m, "double_later",
          Def(m, "double_later")
              .params({arg("input", "Any"), arg("config", "Optional[RunnableConfig]", none)})
              .coroutine([sleep](Args a) -> Task {
                auto [input, config] = a.take<2>();
                co_await py::object(sleep(0));
                py::object doubled = input * py::int_(2);
                co_return doubled;
              }));

  // The result of awaiting `awaitable`; `trace` (a list) learns when the frame unwinds.
  publish(m, "await_value",
          Def(m, "await_value").params({arg("awaitable"), arg("trace", "", none)}).coroutine([](Args a) -> Task {
            auto [awaitable, trace] = a.take<2>();
            Trace tracer{trace, "unwound"};
            py::object value = co_await py::object(awaitable);
            co_return value;
          }));

  // Awaits what `factory()` makes, keeping it in a local meanwhile.
  publish(m, "await_made", Def(m, "await_made").params({arg("factory")}).coroutine([](Args a) -> Task {
    auto [factory] = a.take<1>();
    Kept<> pending = factory();
    py::object value = co_await pending;
    co_return value;
  }));

  // The same one level down: awaits a C++ coroutine that does it.
  publish(m, "await_made_nested", Def(m, "await_made_nested").params({arg("factory")}).coroutine([](Args a) -> Task {
    auto [factory] = a.take<1>();
    auto inner = [](py::object make) -> Task {
      Kept<> pending = make();
      py::object value = co_await pending;
      co_return value;
    };
    py::object value = co_await inner(factory);
    co_return value;
  }));

  // A Python error caught in C++: ValueError becomes `fallback`.
  publish(m, "await_or", Def(m, "await_or").params({arg("awaitable"), arg("fallback")}).coroutine([](Args a) -> Task {
    auto [awaitable, fallback] = a.take<2>();
    try {
      py::object value = co_await py::object(awaitable);
      co_return value;
    } catch (py::error_already_set& e) {
      if (!is(e, PyExc_ValueError)) throw;
    }
    co_return fallback;
  }));

  // Awaits a C++ coroutine from a C++ coroutine.
  publish(m, "nested", Def(m, "nested").params({arg("input")}).coroutine([sleep](Args a) -> Task {
    auto [input] = a.take<1>();
    auto inner = [](py::object value, py::object sleep_fn) -> Task {
      co_await py::object(sleep_fn(0));
      co_return value;
    };
    py::object value = co_await inner(input, sleep);
    co_return py::make_tuple(value, value);
  }));

  // RunnableGenerator transform: upper-cases every chunk of an async iterator.
  publish(m, "aupper",
          Def(m, "aupper").params({arg("chunks", "AsyncIterator[str]")}).async_generator([](Args a) -> AsyncGen {
            auto [chunks] = a.take<1>();
            Kept<> next = chunks.attr("__aiter__")().attr("__anext__");
            while (py::object chunk = co_await NextItem{next}) co_yield py::object(chunk.attr("upper")());
          }));

  // Yields "ready", then echoes what asend() delivers; athrow(ValueError)
  // is answered with "caught"; `trace` learns when the frame unwinds.
  publish(m, "aecho", Def(m, "aecho").params({arg("trace")}).async_generator([sleep](Args a) -> AsyncGen {
    auto [trace] = a.take<1>();
    Trace tracer{trace, "closed"};
    Kept<> next = py::str("ready");
    for (;;) {
      bool caught = false;
      try {
        py::object got = co_yield next;
        next = got;
      } catch (py::error_already_set& e) {
        if (!is(e, PyExc_ValueError)) throw;
        caught = true;
      }
      if (caught) next = py::str("caught");
      co_await py::object(sleep(0));
    }
  }));

  // Counts up forever; `owner` is only held (tests hang the generator on it
  // to make a reference cycle), `trace` learns when the frame unwinds.
  publish(m, "ticks", Def(m, "ticks").params({arg("owner"), arg("trace")}).generator([](Args a) -> Gen {
    auto [owner, trace] = a.take<2>();
    Trace tracer{trace, "closed"};
    for (long i = 0;; ++i) co_yield py::object(py::int_(i));
  }));
  publish(m, "aticks",
          Def(m, "aticks").params({arg("owner"), arg("trace")}).async_generator([sleep](Args a) -> AsyncGen {
            auto [owner, trace] = a.take<2>();
            Trace tracer{trace, "closed"};
            for (long i = 0;; ++i) {
              co_await py::object(sleep(0));
              co_yield py::object(py::int_(i));
            }
          }));

  // A new coroutine function whose body returns `payload` (held by its
  // lambda's capture) once `awaitable` is done.
  publish(m, "returning", Def(m, "returning").params({arg("payload")}).plain([module = m](Args& a) -> py::object {
    auto [payload] = a.take<1>();
    return Def(module, "returns_payload").params({arg("awaitable")}).coroutine([payload](Args b) -> Task {
      auto [awaitable] = b.take<1>();
      co_await py::object(awaitable);
      co_return payload;
    });
  }));

  // A pydantic class with one C++ method made without a qualified name.
  publish(m, "make_class", Def(m, "make_class").params({arg("name")}).plain([module = m](Args& a) -> py::object {
    auto [name] = a.take<1>();
    py::module_ owner = module;
    py::object describe = Def(owner, "describe").params({arg("self")}).plain([](Args&) -> py::object {
      return py::str("described");
    });
    return make_model_class(owner, ClassSpec{text_of(name), owner.attr("BaseModel"), {}, {{"describe", describe}}});
  }));

  publish(m, "upper_each", Def(m, "upper_each").params({arg("chunks", "Iterator[str]")}).generator([](Args a) -> Gen {
    auto [chunks] = a.take<1>();
    for (py::handle chunk : each(chunks)) co_yield py::object(chunk.attr("upper")());
  }));
}

}  // namespace corvane::probe

CORVANE_MODULE(_probe, m) { corvane::probe::define(m); }
