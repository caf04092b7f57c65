// save_wholepage_as_payload_to_vs: the segments of one file's text as payload
// points (no embedding: every point carries the same one-element vector).
#include "common/secrets.h"
#include "wholepage/wholepage.h"

namespace corvane::wholepage {

namespace {

py::list build_points(const State& s, py::handle docs, py::handle file_id, py::handle source) {
  py::object uuid4 = s.uuid().attr(s.uuid4);
  py::list points;
  std::uint64_t position = 0;
  for (py::handle doc : docs) {
    py::dict metadata;
    set_item(metadata, s.chunk_id, to_str(position_uuid_text(position++)));
    set_item(metadata, s.doc_file_id, file_id);
    set_item(metadata, s.source, source);
    py::dict payload;
    set_item(payload, s.page_content, doc.attr(s.page_content));
    set_item(payload, s.metadata, metadata);
    py::dict point;
    set_item(point, s.id, py::str(uuid4()));
    set_item(point, s.payload, payload);
    py::list one;
    one.append(py::float_(0.1));
    set_item(point, s.vector, one);
    points.append(point);
  }
  return points;
}

// What the shared database client holds that its errors could quote.
std::vector<std::string> held(const State& s) {
  std::vector<std::string> out;
  go_on([&] { collect_peer_credentials(s.holmvik_client(), out); },
        [](py::error_already_set&) {});  // what cannot be gathered cannot hide the error
  return out;
}

// The exception object itself is the log line's message, unless its text
// shows something to mask (a credential, an address's user-info) or is
// longer than a log line: then that text, redacted and cut.
void log_error(const State& s, py::error_already_set& e) {
  py::object message = e.value();
  go_on(
      [&] {
        Utf8View text = utf8_view(message);
        std::string shown = redacted_line({}, text.bytes, held(s));
        if (shown != text.bytes) message = to_str(shown);
      },
      [](py::error_already_set&) {});  // no text form: the object is all there is to log
  log_line(s.logger(), "error", message);
}

py::object save(const State& s, py::handle kb_id, py::handle file_id, py::handle source, py::handle text) {
  py::str name(to_str(text_of(kb_id) + "_wholepage"));
  if (!truthy(s.collection_exists()(name))) {
    go_on(
        [&] {
          py::object params = s.VectorParams()(py::arg("size") = 1, py::arg("distance") = s.Distance().attr(s.DOT));
          s.holmvik_client().attr("create_collection")(py::arg("collection_name") = name,
                                                       py::arg("vectors_config") = params, py::arg("shard_number") = 3);
        },
        [&](py::error_already_set& e) { log_error(s, e); });
  }
  py::list points = build_points(s, split(s, text), file_id, source);
  py::object result = py::none();
  go_on(
      [&] {
        py::object reply = s.holmvik_client().attr("upsert")(name, py::arg("points") = points);
        log_line(s.logger(), "info", masked_line("save wholepage to vs result: ", reply, held(s)));
        result = reply;
      },
      [&](py::error_already_set& e) { log_error(s, e); });
  return result;
}

}  // namespace

void define_save(py::module_& m, const Ref<State>& s) {
  publish(m, "save_wholepage_as_payload_to_vs",
          Def(m, "save_wholepage_as_payload_to_vs")
              .params({arg("kb_id", "str"), arg("file_id", "str"), arg("source", "str"), arg("text", "str")})
              .plain([s](Args& a) {
                auto [kb_id, file_id, source, text] = a.take<4>();
                return save(*s, kb_id, file_id, source, text);
              }));
}

}  // namespace corvane::wholepage
