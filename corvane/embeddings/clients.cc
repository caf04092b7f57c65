// get_embedding_instance_by_class: the embedding client for a class name and
// a mapping of settings.
#include <vector>

#include "common/text.h"
#include "embeddings/embeddings.h"

namespace corvane::embeddings {

namespace {

struct Keyword {
  const char* name;
  bool none_when_false;  // an empty setting means "use the client's default"
};

struct ClientRow {
  const char* class_name;
  py::object cls;
  std::vector<Keyword> keywords;
};

}  // namespace

py::object define_client_factory(py::module_& m, const Host& host) {
  std::vector<ClientRow> rows = {
      {"LocalOpenAIEmbeddings", host.local_openai_embeddings,
       {{"model_name", false}, {"openai_api_base", false}, {"openai_api_key", false}}},
      {"AzureOpenAIEmbeddings", host.azure_openai_embeddings,
       {{"azure_endpoint", false}, {"deployment", false}, {"openai_api_key", false}, {"openai_api_version", false},
        {"model", false}}},
      {"OpenAIEmbeddings", host.openai_embeddings,
       {{"model", false}, {"openai_api_base", true}, {"openai_api_key", false}, {"openai_organization", true}}},
      {"BaichuanTextEmbeddings", host.baichuan_embeddings, {{"baichuan_api_key", false}, {"model_name", false}}},
      {"MiniMaxEmbeddings", host.minimax_embeddings, {{"minimax_group_id", false}, {"minimax_api_key", false}}},
  };
  py::object logger = host.logger;
  return Def(m, "get_embedding_instance_by_class")
      .params({arg("class_name"), arg("params")})
      .plain([rows, logger](Args& a) -> py::object {
        py::handle class_name = a[0];
        for (const ClientRow& row : rows) {
          int same = PyObject_RichCompareBool(class_name.ptr(), py::str(row.class_name).ptr(), Py_EQ);
          if (same < 0) throw py::error_already_set();
          if (!same) continue;
          // Every setting is read before the client is made, so a missing
          // one fails without a half-configured client.
          py::dict kwargs;
          for (const Keyword& k : row.keywords) {
            py::object value = a[1][py::str(k.name)];
            kwargs[py::str(k.name)] = k.none_when_false && !truthy(value) ? py::none() : value;
          }
          return row.cls(**kwargs);
        }
        py::str message = concat(py::str("not support embedding model type: "), py::str(class_name));
        logger.attr("error")(message);
        raise(PyExc_Exception, std::string(message));
      });
}

}  // namespace corvane::embeddings
