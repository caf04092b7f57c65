// check_loader_type: whether a call goes to the external parser;
// insert_metadata: the chunk metadata of the loaded documents.
#include "ingestors/ingestors.h"

namespace corvane::ingestors {

namespace {

// The record after loading (shared/chunk_record.h), in place and in this
// order: ids from positions, the type, and the loader's own fields kept.
void stamp(const State& s, py::handle metadata, std::uint64_t position) {
  py::str id = to_str(position_uuid_text(position));
  set_item(metadata, s.chunk_id, id);
  set_item(metadata, s.groupby_id, id);
  set_item(metadata, s.data_type, s.doc_chunk);
  keep_present_or(metadata, s.show_content, s.empty);
  keep_or(metadata, s.doc_content_type, s.text);
  keep_present_or(metadata, s.source, s.empty);
  keep_or(metadata, s.summary, s.empty);
}

py::object insert_metadata(const State& s, py::handle docs) {
  std::uint64_t position = 0;
  for (py::handle doc : docs) stamp(s, doc.attr(s.metadata), position++);
  py::dict result;
  set_item(result, s.docs, docs);
  return result;
}

}  // namespace

void define_steps(py::module_& m, const Ref<State>& s) {
  publish(m, "check_loader_type", Def(m, "check_loader_type").params({arg("x"), arg("config")}).plain([s](Args& a) {
    auto [x, config] = a.take<2>();
    return py::bool_(external_type(config, s->configurable, s->loader_type));
  }));
  publish(m, "insert_metadata", Def(m, "insert_metadata").params({arg("docs")}).plain([s](Args& a) {
    auto [docs] = a.take<1>();
    return insert_metadata(*s, docs);
  }));
}

}  // namespace corvane::ingestors
