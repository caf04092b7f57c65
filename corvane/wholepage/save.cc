// save_wholepage_as_payload_to_vs: the segments of one file's text as payload
// points (no embedding: every point carries the same one-element vector).
#include "wholepage/wholepage.h"

namespace corvane::wholepage {

namespace {

// Runs `step`; an ordinary exception is logged with the exception object as
// the message and swallowed (interruptions and exits still propagate).
template <typename Step>
void logged(const py::module_& self, Step step) {
  try {
    step();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    self.attr("logger").attr("error")(e.value());
  }
}

py::list build_points(const py::module_& self, py::handle docs, py::handle file_id, py::handle source) {
  py::object uuid4 = self.attr("uuid").attr("uuid4");
  py::list points;
  std::uint64_t position = 0;
  for (py::handle doc : docs) {
    py::dict metadata;
    metadata["chunk_id"] = py::str(position_uuid_text(position++));
    metadata["doc_file_id"] = file_id;
    metadata["source"] = source;
    py::dict payload;
    payload["page_content"] = doc.attr("page_content");
    payload["metadata"] = metadata;
    py::dict point;
    point["id"] = py::str(uuid4());
    point["payload"] = payload;
    py::list one;
    one.append(py::float_(0.1));
    point["vector"] = one;
    points.append(point);
  }
  return points;
}

}  // namespace

void define_save(py::module_& m) {
  py::module_ self = m;
  m.attr("save_wholepage_as_payload_to_vs") =
      Def(m, "save_wholepage_as_payload_to_vs")
          .params({arg("kb_id", "str"), arg("file_id", "str"), arg("source", "str"), arg("text", "str")})
          .plain([self](Args& a) -> py::object {
            py::str name(text_of(a[0]) + "_wholepage");
            if (!truthy(self.attr("collection_exists")(name))) {
              logged(self, [&] {
                py::object distance = self.attr("Distance").attr("DOT");
                py::object params = self.attr("VectorParams")(py::arg("size") = 1, py::arg("distance") = distance);
                self.attr("holmvik_client").attr("create_collection")(
                    py::arg("collection_name") = name, py::arg("vectors_config") = params, py::arg("shard_number") = 3);
              });
            }
            py::object docs = self.attr("split_wholepage")(a[3]);
            py::list points = build_points(self, docs, a[1], a[2]);
            py::object result = py::none();
            logged(self, [&] {
              py::object reply = self.attr("holmvik_client").attr("upsert")(name, py::arg("points") = points);
              self.attr("logger").attr("info")(py::str("save wholepage to vs result: " + text_of(reply)));
              result = reply;
            });
            return result;
          });
}

}  // namespace corvane::wholepage
