// Module corvane.nodevault: the vector-store factory of a knowledge base and
// the write path of an ingested file (images, node tree, chunks, plain text,
// summary).
//
// The module binds the outside names it uses as module attributes when it is
// imported, and its functions look them up there at each call, as functions
// of a Python module read their globals.
#pragma once

#include <string>

#include "common/module.h"

namespace corvane::nodevault {

// Attribute `name` of the module (an imported name or a setting).
inline py::object global(const py::module_& self, const char* name) { return self.attr(name); }

// mapping.get(key) / mapping.get(key, default), through the object's own get.
py::object get(py::handle mapping, const char* key);
py::object get(py::handle mapping, const char* key, py::handle fallback);
// key in mapping
bool has(py::handle mapping, const char* key);
// The value under `key`, or a null object when the key is absent. A plain
// dict is read directly; any other mapping through its own get.
py::object lookup(py::handle mapping, py::handle key);
// a == b by the interpreter's rules.
bool equal(py::handle a, py::handle b);
// mapping[key] = value, through the object's own item assignment.
void set(py::handle mapping, py::handle key, py::handle value);

// Whether a knowledge base is an application's: its id's text begins with
// "app" (case-sensitive).
inline bool app_kb(const std::string& kb_text) { return kb_text.rfind("app", 0) == 0; }

// One finished text to the host logger at `level`.
void log(const py::module_& self, const char* level, const std::string& text);

// "".join(page_content of each document), by the interpreter's join.
py::object document_text(py::handle docs);

// Whether a captured Python error is an ordinary exception (not an
// interruption or exit), which the storing steps absorb where they log.
inline bool ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

void bind_names(py::module_& m);
void define_factory(py::module_& m);   // get_embedding_by_kb, create_vs_by_yaml
void compose_create_vs(py::module_& m);
void define_nodes(py::module_& m);     // store_document_nodes, check_and_store_nodes
void define_chunks(py::module_& m);    // set_next_hop, _save_to_vs
void compose_save_to_vs(py::module_& m);
void define_images(py::module_& m);    // _upload_image_via_api, _save_to_minio, save_to_minio
void define_search_index(py::module_& m);  // save_summary, update_opensearch_index_document, save_to_os

// Text of a registry entry (a list of descriptors) that shows no credential:
// plain values (text, numbers, truth values, None) as their repr, every other
// value (embedding clients, runnables) by its class name only.
std::string describe_descriptors(py::handle entry);

}  // namespace corvane::nodevault
