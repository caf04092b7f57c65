// Module corvane.kvminer: extracts an application's configured fields from a
// question with a language model, shaped as retrieval's filter reads them.
#pragma once

#include <string>

#include "common/module.h"

namespace corvane::kvminer {

struct State {
  explicit State(const py::module_& m)
      : get_redis_data(m, "get_redis_data"), getall_redis_data(m, "getall_redis_data"), models(m, "models") {}

  // Read at each call: a host (or a test) may replace them.
  Global get_redis_data, getall_redis_data, models;

  // Taken once at import.
  py::object logger, json_loads, json_dumps, runnable_binding, prompt, conversation_history;

  // Key texts.
  Key app_id{"app_id"}, kb_ids{"kb_ids"}, name{"name"}, conversation_prompt{"conversation_prompt"}, type{"type"},
      fields{"fields"}, extractors{"extractors"}, role{"role"}, content{"content"}, configurable{"configurable"},
      model_name{"model_name"}, output_llm{"output_llm"}, bound{"bound"}, config{"config"},
      doc_kvs_result{"doc_kvs_result"}, doc_kvs_def{"doc_kvs_def"}, update{"update"}, items{"items"}, strip{"strip"},
      ensure_ascii{"ensure_ascii"}, indent{"indent"}, question{"question"}, history{"history"},
      multi_round_num{"multi_round_num"}, app_doc_kvs_str{"app_doc_kvs_str"};
};

// Field name -> (type, description) for a request.
py::dict document_kvs(const State& s, py::handle input);
// The descriptions as pretty JSON text, or None without fields.
py::object document_kvs_str(const State& s, py::handle input);

// The conversation text of the last rounds of `history`.
py::object format_history(const State& s, py::handle history, py::handle rounds);

// Field name -> value, from the model's reply text.
py::dict parse_reply(const State& s, py::handle reply);
// Field name -> (type, value) from the parallel step's output.
py::dict retriever_kvs(const State& s, py::handle x);

// model_binding's body: the prompt and the model bound to the merged
// configurable settings.
py::object bind_model(const State& s, py::handle x, py::handle config);

void define_chain(py::module_& m, const Ref<State>& s);

}  // namespace corvane::kvminer
