#include "wholepage/wholepage.h"

namespace corvane::wholepage {

void bind_names(py::module_& m) {
  publish(m, "uuid", import("uuid"));
  publish(m, "UUID", import_attr("uuid", "UUID"));
  publish(m, "RecursiveCharacterTextSplitterByToken",
          import_attr("community.text_splitters", "RecursiveCharacterTextSplitterByToken"));
  publish(m, "logger", import_attr("utils", "logger"));
  publish(m, "holmvik_client", import_attr("utils.connections", "holmvik_client"));
  publish(m, "collection_exists", import_attr("utils.dbs", "collection_exists"));
  publish(m, "Distance", import_attr("holm_vik_client.models", "Distance"));
  publish(m, "VectorParams", import_attr("holm_vik_client.models", "VectorParams"));
}

}  // namespace corvane::wholepage

CORVANE_MODULE(wholepage, m) {
  corvane::wholepage::bind_names(m);
  corvane::wholepage::define_split(m);
  corvane::wholepage::define_save(m);
}
