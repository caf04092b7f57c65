// The catalogue reads: dimensions, metrics with their business domains, the
// tree of metric directories. A bad reply gives an empty list, never an error.
#include "mensor/mensor.h"
#include "shared/service_client.h"

namespace corvane::mensor {

namespace {

// Deeper directory trees are refused as a failed read: the walk keeps an
// explicit stack, and this bounds the memory a hostile reply can claim.
constexpr size_t kTreeDepth = 256;

// The directory nodes among `nodes`, in order; every node is asked for its
// `type`, so an item that is not a mapping fails the walk.
std::vector<py::object> directories(const State& s, py::handle nodes) {
  std::vector<py::object> kept;
  for (py::handle node : py::iter(nodes))
    if (equal(get(node, s.type), s.directory_type)) kept.push_back(py::reinterpret_borrow<py::object>(node));
  return kept;
}

// One level of the walk: the directories of a list, the next to build, and
// the list their mappings go into.
struct Level {
  std::vector<py::object> nodes;
  size_t next = 0;
  py::list out;
};

// `recusive`: the directory nodes of `nodes` as {"name", "children"}
// mappings, depth first (a node's subtree is built before its next sibling
// is looked at); everything below a non-directory is dropped.
py::list recusive(const State& s, py::handle nodes) {
  std::vector<Level> stack;
  stack.push_back(Level{directories(s, nodes), 0, py::list()});
  while (true) {
    Level& level = stack.back();
    if (level.next == level.nodes.size()) {
      py::list done = level.out;
      stack.pop_back();
      if (stack.empty()) return done;
      continue;
    }
    py::object node = level.nodes[level.next++];
    py::dict entry;
    entry[s.name] = get(node, s.name);
    py::list children;
    entry[s.children] = children;
    level.out.append(entry);
    std::vector<py::object> below = directories(s, get_or(node, s.children, py::list()));
    if (below.empty()) continue;
    if (stack.size() >= kTreeDepth) {
      PyErr_SetString(PyExc_RecursionError, "metric directory tree deeper than 256 levels");
      throw py::error_already_set();
    }
    stack.push_back(Level{std::move(below), 0, children});
  }
}

// The one GET of a read, its address logged first; nothing when the reply
// was refused (logged after `failure`).
std::optional<py::object> send_read(const Call& c, std::string_view path, const char* line, const char* failure) {
  py::str address = c.address(path);
  py::dict headers = c.headers(true);
  c.log("debug", line + utf8(address));
  return c.read(address, headers, failure);
}

// Steps after the reply has arrived: any failure is a failed read.
template <class Build, class OnError>
py::object read_reply(const State& s, py::handle reply, Build&& build, OnError&& on_error) {
  py::object result;
  bool read = go_on(
      [&] {
        if (!equal(reply.attr(s.status_code), s.ok)) {
          result = py::list();
          return;
        }
        result = build(reply.attr(s.json)()[s.data]);
      },
      on_error);
  return read ? result : py::list();
}

}  // namespace

py::object fetch_dimensions(const State& s, const Call& c) {
  std::optional<py::object> sent = send_read(c, "/api/dim",
                                             "fetch dimensions url:", "fetch dimensions api return error:");
  if (!sent) return py::list();
  py::object reply = *sent;
  c.log("info", "response: ", reply);
  return read_reply(
      s, reply,
      [&](py::object data) -> py::object {
        py::list names;
        for (py::handle item : py::iter(data)) names.append(py::reinterpret_borrow<py::object>(item)[s.name]);
        return names;
      },
      [](py::error_already_set&) {});
}

py::object fetch_metrics(const State& s, const Call& c) {
  std::optional<py::object> sent = send_read(c, "/api/metrics",
                                             "fetch metrics url:", "fetch metrics api return error:");
  if (!sent) return py::list();
  py::object reply = *sent;
  return read_reply(
      s, reply,
      [&](py::object data) -> py::object {
        py::dict metrics;
        for (py::handle item : py::iter(data)) {
          py::object metric = py::reinterpret_borrow<py::object>(item);
          py::object name = metric[s.name];
          py::dict entry;
          entry[s.name] = metric[s.name];
          entry[s.directory] = get(metric, s.domain);
          set_item(metrics, name, entry);
        }
        return metrics;
      },
      [&](py::error_already_set&) { c.log("error", "fetch metrics api return error:", reply_failure(reply)); });
}

py::object fetch_metric_tree(const State& s, const Call& c) {
  std::optional<py::object> sent = send_read(c, "/api/catalog/tree",
                                             "fetch metrics url:", "fetch tree api return error:");
  if (!sent) return py::list();
  py::object reply = *sent;
  return read_reply(
      s, reply, [&](py::object root) -> py::object { return recusive(s, get_or(root, s.children, py::list())); },
      [&](py::error_already_set&) { c.log("error", "fetch tree api return error:", reply_failure(reply)); });
}

}  // namespace corvane::mensor
