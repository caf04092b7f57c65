// get_embedding_runnables: keeps the registry in step with the registrations
// in Redis, rebuilding it when their version stamp changes.
//
// Synchronous steps of the host read the registry from worker threads while
// another thread may rebuild it. A rebuild therefore fills a new mapping
// aside and swaps its contents into the shared one in a single stretch that
// runs no Python code (str/int keys, every old value kept alive until the
// swap is over), so no reader ever meets a cleared or half-filled registry.
//
// Calls take the module's lock around reading and comparing the stamp and
// rebuilding, so two rebuilds never interleave and no caller compares a
// stale stamp. Host code run under the lock (the Redis helpers, client
// constructors) may ask for the registry again on the same thread: that
// nested call gets the registry as it stands. And when Redis hangs, callers
// that queued behind a check that failed get its error at once instead of
// each paying the full time-out again.
#include "embeddings/embeddings.h"

namespace corvane::embeddings {

namespace {

py::object registered_descriptor(State& s, py::handle record, py::object client, std::string& at) {
  py::dict d;
  at = "model_name";
  set_item(d, s.model_name, record[s.model_name]);
  set_item(d, s.runnable, descriptor_runnable(s, client));
  set_item(d, s.embeddings, client);
  at = "dimension";
  py::object dimension = get(record, s.dimension);
  set_item(d, s.dimension, truthy(dimension) ? dimension : get(record, s.length));
  at = "model_id";
  set_item(d, s.model_id, record[s.model_id]);
  at = "batch_size";
  set_item(d, s.batch_size, as_int(record[s.batch_size]));
  return d;
}

// One record into `fresh`; throws on anything that makes it unusable, with
// `at` naming the field being read.
void add_record(State& s, py::dict& fresh, py::handle record, std::string& at) {
  at = "class";
  py::object client = make_client(s, record[s.cls], record, &at);
  at = "model_name";
  if (equal(record[s.model_name], s.internal_model)) {
    at = "model_id";
    set_item(fresh, record[s.model_id], s.internal);
    return;
  }
  at = "model_id";
  py::object model_id = record[s.model_id];
  // These two ids always name the internal models themselves.
  if (equal(model_id, s.internal_embedding) || equal(model_id, s.default_embedding))
    raise(PyExc_ValueError, "reserved embedding model id: " + text_of(model_id));
  py::object descriptor = registered_descriptor(s, record, client, at);
  at = "model_id";
  py::object list = find(fresh, model_id);
  if (!list) {
    py::list own;
    own.append(descriptor);
    set_item(fresh, model_id, own);
    return;
  }
  if (list.is(s.internal)) {
    // An id bound to the internal models by an earlier record gets its own
    // copy: the shared internal list must never grow.
    auto own = py::reinterpret_steal<py::list>(PySequence_List(s.internal.ptr()));
    if (!own) throw py::error_already_set();
    own.append(descriptor);
    set_item(fresh, model_id, own);
    return;
  }
  list.attr("append")(descriptor);
}

py::dict build(State& s, const std::vector<Record>& records) {
  std::vector<std::string> secrets;
  for (const Record& r : records) collect_credentials(r.record, secrets);
  py::dict fresh;
  set_item(fresh, s.internal_embedding, s.internal);
  set_item(fresh, s.default_embedding, s.internal);
  for (const Record& r : records) {
    std::string at;
    go_on([&] { add_record(s, fresh, r.record, at); },
          [&](py::error_already_set& e) {
            // The record's id only: the error's text may quote settings.
            py::object model_id = get(r.record, s.model_id);
            log_line(s.logger, "info", prefixed("error when update embedding model:", model_id));
            log_fault(s, text_of(r.field), model_id, at, describe(e), secrets);
          });
  }
  return fresh;
}

void swap_in(py::dict& target, const py::dict& fresh) {
  py::dict previous = py::reinterpret_steal<py::dict>(PyDict_Copy(target.ptr()));
  if (!previous) throw py::error_already_set();
  PyDict_Clear(target.ptr());
  if (PyDict_Update(target.ptr(), fresh.ptr()) < 0) throw py::error_already_set();
  // `previous` goes (and may run finalizers of old clients) only now, with
  // the registry already whole.
}

// Reads the stamp and rebuilds when it changed. Runs under the lock.
void check(State& s) {
  py::object stamp = s.get_redis_data()(py::str("model_version"), py::str("embedding"));
  if (!truthy(s.version) && !truthy(stamp)) return;
  if (equal(s.version, stamp)) return;
  // Keep the new stamp only once the registrations were read: after a
  // failed read the next call tries again instead of keeping stale models.
  py::dict fresh = build(s, fetch_records(s));
  swap_in(s.runnables, fresh);
  s.version = stamp;
  s.module().attr("version") = stamp;
}

// The failure of a check another caller ran, raised for this caller: a copy
// of its error (raising adds this caller's frames to the traceback, which
// threads must not share) with the original as its cause, or the original
// itself when its class cannot be copied.
[[noreturn]] void raise_shared(State& s, py::handle failure) {
  py::object error = py::reinterpret_borrow<py::object>(failure);
  go_on(
      [&] {
        py::object copy = s.copy(failure);
        if (!PyExceptionInstance_Check(copy.ptr())) return;
        if (PyException_SetTraceback(copy.ptr(), Py_None) < 0) throw py::error_already_set();
        PyException_SetCause(copy.ptr(), failure.inc_ref().ptr());  // takes the reference
        error = copy;
      },
      [](py::error_already_set&) {});
  raise_object(error);
}

}  // namespace

py::object define_get_embedding_runnables(py::module_& m, const Ref<State>& state) {
  return Def(m, "get_embedding_runnables").params({}).plain([state](Args&) -> py::object {
    State& s = *state;
    // Read before waiting (the GIL is held until the guard waits), so a
    // check that finishes while this caller waits is seen as one.
    std::uint64_t seen = s.checks_finished;
    SharedLock::Guard guard(s.lock);
    if (!guard.owns()) return s.runnables;  // nested: no rebuild inside a rebuild
    if (s.checks_finished != seen && s.last_failure) raise_shared(s, s.last_failure);
    try {
      check(s);
    } catch (py::error_already_set& e) {
      // An interruption is this caller's own; only ordinary errors are shared.
      s.last_failure = ordinary(e) ? e.value() : py::object();
      ++s.checks_finished;
      throw;
    }
    s.last_failure = py::object();
    ++s.checks_finished;
    return s.runnables;
  });
}

}  // namespace corvane::embeddings
