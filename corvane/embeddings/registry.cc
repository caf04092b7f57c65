// get_embedding_runnables: keeps the registry in step with the registrations
// in Redis, rebuilding it when their version stamp changes.
//
// Synchronous steps of the host read the registry from worker threads while
// another thread may rebuild it. A rebuild therefore fills a new mapping
// aside and swaps its contents into the shared one in a single stretch that
// runs no Python code (str/int keys, every old value kept alive until the
// swap is over), so no reader ever meets a cleared or half-filled registry.
// Calls take a lock around reading and comparing the stamp and rebuilding,
// so two rebuilds never interleave and no caller compares a stale stamp.
#include "common/text.h"
#include "embeddings/embeddings.h"

namespace corvane::embeddings {

namespace {

py::object registered_descriptor(Registry& r, py::handle record, py::object client) {
  py::dict d;
  d["model_name"] = record[py::str("model_name")];
  d["runnable"] = descriptor_runnable(r.module, r.host, r.embed_query, client);
  d["embeddings"] = client;
  py::object dimension = record.attr("get")(py::str("dimension"));
  d["dimension"] = truthy(dimension) ? dimension : py::object(record.attr("get")(py::str("length")));
  d["model_id"] = record[py::str("model_id")];
  PyObject* batch = PyNumber_Long(py::object(record[py::str("batch_size")]).ptr());
  if (!batch) throw py::error_already_set();
  d["batch_size"] = py::reinterpret_steal<py::object>(batch);
  return d;
}

// One record into `fresh`; throws on anything that makes it unusable.
void add_record(Registry& r, py::dict& fresh, py::handle record) {
  py::object client = r.client_factory(record[py::str("class")], record);
  if (py::object(record[py::str("model_name")]).equal(py::str("Tessaly_Text_Embedding_Model"))) {
    fresh[record[py::str("model_id")]] = r.internal;
    return;
  }
  py::object model_id = record[py::str("model_id")];
  for (const char* id : kInternalIds) {
    // These two ids always name the internal models themselves.
    if (model_id.equal(py::str(id))) raise(PyExc_ValueError, std::string("reserved embedding model id: ") + id);
  }
  py::object descriptor = registered_descriptor(r, record, client);
  int present = PyDict_Contains(fresh.ptr(), model_id.ptr());
  if (present < 0) throw py::error_already_set();
  if (!present) {
    py::list own;
    own.append(descriptor);
    fresh[model_id] = own;
    return;
  }
  py::object list = fresh[model_id];
  if (list.is(r.internal)) {
    // An id bound to the internal models by an earlier record gets its own
    // copy: the shared internal list must never grow.
    auto own = py::reinterpret_steal<py::list>(PySequence_List(r.internal.ptr()));
    if (!own) throw py::error_already_set();
    own.append(descriptor);
    fresh[model_id] = own;
    return;
  }
  list.attr("append")(descriptor);
}

py::dict build(Registry& r, py::handle records) {
  py::dict fresh;
  for (const char* id : kInternalIds) fresh[py::str(id)] = r.internal;
  for (py::handle record : records) {
    try {
      add_record(r, fresh, record);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      // Only the id: the error's text may quote settings (an API key).
      py::object model_id = record.attr("get")(py::str("model_id"));
      r.host.logger.attr("info")(concat(py::str("error when update embedding model:"), py::str(model_id)));
    }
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

}  // namespace

py::object define_get_embedding_runnables(py::module_& m, std::shared_ptr<Registry> registry) {
  return Def(m, "get_embedding_runnables").params({}).plain([registry](Args&) -> py::object {
    Registry& r = *registry;
    std::unique_lock<std::mutex> lock(r.rebuild, std::defer_lock);
    if (!lock.try_lock()) {
      // The rebuilding thread needs the interpreter to finish.
      py::gil_scoped_release released;
      lock.lock();
    }
    // Read under the lock: a stamp read before another thread's rebuild
    // finished would be older than `version` and roll the registry back.
    py::object stamp = r.host.get_redis_data(py::str("model_version"), py::str("embedding"));
    if (!truthy(r.version) && !truthy(stamp)) return r.runnables;
    if (r.version.equal(stamp)) return r.runnables;

    // Keep the new stamp only once the registrations were read: after a
    // failed read the next call tries again instead of keeping stale models.
    py::object records = r.fetch();
    py::dict fresh = build(r, records);
    swap_in(r.runnables, fresh);
    r.version = stamp;
    r.module.attr("version") = stamp;
    return r.runnables;
  });
}

}  // namespace corvane::embeddings
