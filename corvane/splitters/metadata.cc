// update_metadata: the chunk metadata of split chunks, in place. The chunks
// of a spreadsheet repeat the first chunk's header block (its text before
// the first three line feeds), so each chunk still says what its columns are.
#include "splitters/splitters.h"

namespace corvane::splitters {

namespace {

// Spreadsheet sources: the name ends in ".xls" or ".xlsx" (case-sensitive).
bool spreadsheet_source(std::string_view source) {
  auto ends_with = [&](std::string_view suffix) {
    return source.size() >= suffix.size() && source.substr(source.size() - suffix.size()) == suffix;
  };
  return ends_with(".xls") || ends_with(".xlsx");
}

// The record after splitting (shared/chunk_record.h), in place and in this
// order: ids from positions, the type kept, the text fields afresh.
void stamp(const State& s, py::handle metadata, std::uint64_t position) {
  py::str id = to_str(position_uuid_text(position));
  set_item(metadata, s.chunk_id, id);
  set_item(metadata, s.groupby_id, id);
  keep_or(metadata, s.data_type, s.doc_chunk);
  set_item(metadata, s.doc_content, s.empty);
  set_item(metadata, s.show_content, s.empty);
  keep_or(metadata, s.doc_content_type, s.text);
  keep_present_or(metadata, s.source, s.empty);
  set_item(metadata, s.summary, s.empty);
}

// The header block of a spreadsheet's first chunk; None for other sources.
py::object header_of(const State& s, py::handle source, py::handle content) {
  if (!PyUnicode_Check(source.ptr())) raise_no_attribute(source, "endswith");
  if (!spreadsheet_source(utf8(source))) return py::none();
  std::string text = utf8(content);
  auto end = text.find("\n\n\n");
  return to_str(end == std::string::npos ? text : text.substr(0, end));
}

py::object update_metadata(const State& s, py::handle docs) {
  log_line(s.logger, "info", "update metadata after splitter.");
  py::object header = py::none();
  std::uint64_t position = 0;
  for (py::handle doc : docs) {
    py::object metadata = doc.attr(s.metadata);
    stamp(s, metadata, position);
    if (position == 0) {
      header = header_of(s, metadata[s.source], doc.attr(s.page_content));
      // The block and its three line feeds, joined once for all chunks.
      if (truthy(header)) header = concat(header, s.header_end);
    } else if (truthy(header)) {
      py::object content = doc.attr(s.page_content);
      doc.attr(s.page_content) = concat(header, content);
    }
    ++position;
  }
  return py::reinterpret_borrow<py::object>(docs);
}

}  // namespace

void define_metadata(py::module_& m, const Ref<State>& s) {
  publish(m, "update_metadata", Def(m, "update_metadata").params({arg("docs")}).plain([s](Args& a) {
    auto [docs] = a.take<1>();
    return update_metadata(*s, docs);
  }));
}

}  // namespace corvane::splitters
