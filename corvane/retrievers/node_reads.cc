// Reads of a knowledge base's node collection through the module's shared
// vector-database client: one scroll for a batch of node ids, or for one id.
#include "retrievers/retrievers.h"

namespace corvane::retrievers {

namespace {

// {"must": [{"key": "metadata.node_id", "match": {kind: value}}]}
py::dict node_filter(const State& s, const py::str& kind, py::handle value) {
  py::dict match;
  match[kind] = value;
  py::dict condition;
  condition[s.key] = py::str("metadata.node_id");
  condition[s.match] = match;
  py::list must;
  must.append(condition);
  py::dict out;
  out[s.must] = must;
  return out;
}

// The points of the first page of a scroll (an empty list when none).
py::list first_page(const State& s, py::handle collection_name, size_t limit, const py::dict& scroll_filter) {
  py::dict kwargs;
  kwargs[s.collection_name] = collection_name;
  kwargs[s.limit] = py::int_(limit);
  kwargs[s.scroll_filter] = scroll_filter;
  py::object result = call(s.client().attr(s.scroll), py::tuple(), kwargs);
  if (!truthy(result) || py::len(result) == 0) return py::list();
  return py::list(result[py::int_(0)]);
}

// The in-memory record of one node point.
py::dict node_data(const State& s, py::handle point) {
  py::object payload = point.attr(s.payload);
  py::object metadata = payload[s.metadata];
  py::dict out;
  out[s.id] = point.attr(s.id);
  out[s.enabled] = get(metadata, s.enabled);
  out[s.page_content] = payload[s.page_content];
  out[s.image_url] = get_or(metadata, s.image_url, py::list());
  out[s.doc_content_type] = get(metadata, s.doc_content_type);
  out[s.raw] = point;
  return out;
}

}  // namespace

py::object batch_read(const State& s, py::handle collection_name, py::handle node_ids) {
  py::dict found;
  if (!truthy(node_ids)) return found;
  py::list points = first_page(s, collection_name, 2 * py::len(node_ids), node_filter(s, s.any, node_ids));
  for (py::handle point : points) {
    py::object node_id = get(point.attr(s.payload)[s.metadata], s.node_id);
    if (!truthy(node_id)) continue;
    // A later point with the same node id replaces the earlier record.
    found[node_id] = node_data(s, point);
  }
  return found;
}

namespace {

py::object single_read(const State& s, py::handle collection_name, py::handle node_id) {
  py::list points = first_page(s, collection_name, 4, node_filter(s, s.value, node_id));
  if (points.empty()) return py::none();
  return node_data(s, points[0]);
}

}  // namespace

void define_node_reads(py::module_& m, const Ref<State>& s) {
  publish(m, "_get_document_nodes_from_vs",
          Def(m, "_get_document_nodes_from_vs").params({arg("collection_name"), arg("node_id")}).plain([s](Args& a) {
            auto [collection_name, node_id] = a.take<2>();
            return single_read(*s, collection_name, node_id);
          }));
  publish(
      m, "_batch_get_document_nodes_from_vs",
      Def(m, "_batch_get_document_nodes_from_vs").params({arg("collection_name"), arg("node_ids")}).plain([s](Args& a) {
        auto [collection_name, node_ids] = a.take<2>();
        return batch_read(*s, collection_name, node_ids);
      }));
}

}  // namespace corvane::retrievers
