// get_embedding_instance_by_class: the embedding client for a class name and
// a mapping of settings.
#include "embeddings/embeddings.h"

namespace corvane::embeddings {

namespace {

struct Keyword {
  const char* name;
  bool none_when_false;  // an empty setting means "use the client's default"
};

// One supported class. `cls` points to a member of State rather than to a class object, so the
// table holds no Python objects and serves every state.
struct ClientRow {
  const char* class_name;
  py::object State::* cls;
  std::vector<Keyword> keywords;
};

// Each keyword name is both the setting looked up in `params` and the argument passed to the
// client, so the spelling has to suit both.
const std::vector<ClientRow> kClientRows = {
    {"LocalOpenAIEmbeddings",
     &State::local_openai_embeddings,
     {{"model_name", false}, {"openai_api_base", false}, {"openai_api_key", false}}},
    {"AzureOpenAIEmbeddings",
     &State::azure_openai_embeddings,
     {{"azure_endpoint", false},
      {"deployment", false},
      {"openai_api_key", false},
      {"openai_api_version", false},
      {"model", false}}},
    {"OpenAIEmbeddings",
     &State::openai_embeddings,
     {{"model", false}, {"openai_api_base", true}, {"openai_api_key", false}, {"openai_organization", true}}},
    {"BaichuanTextEmbeddings", &State::baichuan_embeddings, {{"baichuan_api_key", false}, {"model_name", false}}},
    {"MiniMaxEmbeddings", &State::minimax_embeddings, {{"minimax_group_id", false}, {"minimax_api_key", false}}},
};

}  // namespace

// Looks up the row by name and calls its class with keywords only. `reading` must not be null: it
// is set before each read, so after an error it tells the caller which step failed, whether a
// setting, the construction or the class name.
py::object make_client(State& s, py::handle class_name, py::handle params, std::string* reading) {
  for (const ClientRow& row : kClientRows) {
    if (!is_text(class_name, row.class_name)) continue;
    // Every setting is read before the client is made, so a missing one
    // fails without a half-configured client.
    py::dict kwargs;
    for (const Keyword& k : row.keywords) {
      *reading = k.name;
      py::str key(k.name);
      py::object value = params[key];
      // With an empty "openai_api_base", OpenAIEmbeddings gets None; an empty "model" is passed on
      // unchanged, as its flag is false.
      set_item(kwargs, key, k.none_when_false && !truthy(value) ? py::none() : value);
    }
    *reading = "the client's settings";
    return call(s.*row.cls, py::tuple(), kwargs);
  }
  *reading = "class";
  py::str message = prefixed("not support embedding model type: ", class_name);
  log_line(s.logger, "error", message);
  raise_with(s.application_error, message);
}

py::object define_client_factory(py::module_& m, const Ref<State>& state) {
  return Def(m, "get_embedding_instance_by_class")
      .params({arg("class_name"), arg("params")})
      .plain([state](Args& a) -> py::object {
        auto [class_name, params] = a.take<2>();
        std::string reading;
        return make_client(*state, class_name, params, &reading);
      });
}

}  // namespace corvane::embeddings
