// check_paragraphed: each retrieved chunk that points into the node tree
// gets the text and image ids of its node subtrees back.
//
// The tree is read breadth first, 50 node ids a read, each node once per
// chunk; the content is then assembled from that cache in pre-order with an
// explicit stack, so neither a deep tree nor a cycle can exhaust the C stack.
#include <utility>
#include <vector>

#include "retrievers/retrievers.h"

namespace corvane::retrievers {

namespace {

constexpr size_t kBatch = 50;
constexpr std::string_view kOpen = "<图片>", kClose = "</图片>";

// The image tags of a text: [begin, end) byte spans, left to right, never
// overlapping; an opening with no closing after it is plain text.
std::vector<std::pair<size_t, size_t>> image_tags(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t from = 0;
  for (;;) {
    size_t open = text.find(kOpen, from);
    if (open == std::string_view::npos) break;
    size_t close = text.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) break;
    out.emplace_back(open, close + kClose.size());
    from = close + kClose.size();
  }
  return out;
}

// The text with every tag after the first `keep` removed.
std::string keep_tags(std::string_view text, const std::vector<std::pair<size_t, size_t>>& tags, size_t keep) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t i = keep; i < tags.size(); ++i) {
    out.append(text.substr(from, tags[i].first - from));
    from = tags[i].second;
  }
  out.append(text.substr(from));
  return out;
}

// The child ids of a node record, or a null object when it has none to walk.
py::object children_of(const State& s, py::handle record) {
  py::object raw = get(record, s.raw);
  if (!truthy(raw) || !py::hasattr(raw, "payload")) return py::object();
  py::object metadata = get_or(raw.attr(s.payload), s.metadata, py::dict());
  py::object children = get_or(metadata, s.child_nodes, py::list());
  if (!truthy(children) || !PyList_Check(children.ptr())) return py::object();
  return children;
}

// Every node id reachable from `start` (starting ids included); the records
// read go into `cache`.
py::set collect_all_node_ids(const State& s, py::handle collection_name, py::handle start, py::dict& cache) {
  py::set seen;
  py::list queue;
  for (py::handle id : start) {
    seen.add(id);
    queue.append(id);
  }
  for (size_t next = 0; next < queue.size();) {
    size_t end = std::min(queue.size(), next + kBatch);
    py::list batch;
    for (size_t i = next; i < end; ++i) batch.append(queue[i]);
    next = end;
    py::object found = batch_read(s, collection_name, batch);
    PyDict_Update(cache.ptr(), found.ptr());
    for (auto item : py::reinterpret_borrow<py::dict>(found)) {
      py::object children = children_of(s, item.second);
      if (!children) continue;
      for (py::handle child : children) {
        if (!truthy(child) || contains(seen, child)) continue;
        seen.add(child);
        queue.append(child);
      }
    }
  }
  return seen;
}

// The content of one node, appended to the walk's lists.
void take_node(const State& s, py::handle record, py::list& contents, py::list& images) {
  py::object text = get_or(record, s.page_content, py::str(""));
  py::object ids = get_or(record, s.image_url, py::list());
  // Node texts can be long: joined as interpreter text, not copied through C++.
  py::object line = PyUnicode_Check(text.ptr()) ? py::object(concat(s.page_content_line, text))
                                                : py::object(to_str("page content: " + text_of(text)));
  log_line(s.logger, "debug", line);
  if (!truthy(text)) return;
  std::string bytes = utf8(text);
  auto tags = image_tags(bytes);
  if (!tags.empty() && truthy(ids) && PyList_Check(ids.ptr())) {
    size_t k = std::min(tags.size(), static_cast<size_t>(PyList_GET_SIZE(ids.ptr())));
    py::list kept;
    for (size_t i = 0; i < k; ++i) kept.append(py::reinterpret_borrow<py::list>(ids)[i]);
    for (py::handle id : kept) images.append(id);
    log_line(s.logger, "debug", "matched " + std::to_string(k) + " images: " + text_of(py::repr(kept)));
    if (k < tags.size()) text = to_str(keep_tags(bytes, tags, k));
  } else {
    log_line(s.logger, "debug", s.no_images_line);
  }
  contents.append(text);
}

// The texts and image ids of the subtree under `root`, in pre-order; a node
// already processed for this chunk, or missing from the cache, adds nothing
// and is not entered.
void collect_node_content(const State& s, py::handle root, const py::dict& cache, py::set& processed,
                          py::list& contents, py::list& images) {
  std::vector<std::pair<py::object, size_t>> stack;  // child list, next index
  auto enter = [&](py::handle id) {
    if (contains(processed, id)) return;
    processed.add(id);
    py::object record = get(cache, id);
    if (record.is_none()) return;
    take_node(s, record, contents, images);
    py::object children = children_of(s, record);
    if (children) stack.emplace_back(std::move(children), 0);
  };
  enter(root);
  while (!stack.empty()) {
    auto& [children, next] = stack.back();
    if (next >= static_cast<size_t>(PyList_GET_SIZE(children.ptr()))) {
      stack.pop_back();
      continue;
    }
    py::object child = py::reinterpret_borrow<py::list>(children)[next++];
    if (truthy(child)) enter(child);
  }
}

std::string position(size_t i, size_t n) { return "[Doc " + std::to_string(i + 1) + "/" + std::to_string(n) + "] "; }

void rebuild(const State& s, py::handle doc, size_t i, size_t n) {
  py::object metadata = doc.attr(s.metadata);
  py::object next_hop = get(metadata, s.next_hop);
  py::object doc_id = get_or(metadata, s.doc_id, py::str("unknown"));
  log_line(s.logger, "info", position(i, n) + "处理文档 ID: " + text_of(doc_id));
  if (!truthy(next_hop) || !PyList_Check(next_hop.ptr())) return;
  py::object first = py::reinterpret_borrow<py::list>(next_hop)[0];
  if (!truthy(get(first, s.point_ids))) return;
  py::object point_ids = first[s.point_ids];
  py::object collection_name = first[s.collection_name];

  py::dict cache;
  collect_all_node_ids(s, collection_name, point_ids, cache);
  py::list contents, images;
  py::set processed;
  for (py::handle id : point_ids)
    if (!contains(processed, id)) collect_node_content(s, id, cache, processed, contents, images);

  // A chunk none of whose nodes the collection holds (its node batch was
  // lost at ingestion) keeps the text it was retrieved with.
  if (cache.empty()) {
    log_line(
        s.logger, "info",
        position(i, n) + "文档处理完成，最终内容长度: " + std::to_string(py::len(doc.attr(s.page_content))) + " 字符");
  } else {
    py::object text = contents.empty() ? py::str("") : py::str("\n").attr("join")(contents);
    doc.attr(s.page_content) = text;
    std::string done = position(i, n) + "文档处理完成，最终内容长度: " + std::to_string(py::len(text)) + " 字符";
    if (!images.empty()) {
      py::object existing = get_or(metadata, s.image_url, py::list());
      py::object merged = images;
      if (truthy(existing) && PyList_Check(existing.ptr())) merged = add(existing, images);
      set_item(metadata, s.image_url, merged);
      done += "，图片数量: " + std::to_string(py::len(merged));
    }
    log_line(s.logger, "info", done);
  }
  log_line(s.logger, "debug", "doc.collected_image_urls: " + text_of(get(metadata, s.image_url)));
}

Task check_paragraphed(Ref<State> s, py::object docs) {
  size_t n = py::len(docs);
  size_t i = 0;
  for (py::handle doc : docs) rebuild(*s, doc, i++, n);
  co_return docs;
}

}  // namespace

void define_paragraphs(py::module_& m, const Ref<State>& s) {
  py::object fn = Def(m, "check_paragraphed").params({arg("x")}).coroutine([s](Args a) {
    auto [x] = a.take<1>();
    return check_paragraphed(s, x);
  });
  s->check_paragraphed = s->chain_decorator(fn);
  publish(m, "check_paragraphed", s->check_paragraphed);
}

}  // namespace corvane::retrievers
