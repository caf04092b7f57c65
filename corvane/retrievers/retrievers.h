// Module corvane.retrievers: the retriever registry of a knowledge base (one
// retriever or recommender per vector store, paragraphs rebuilt from the node
// tree), the user-rights filter, the external retriever and web search.
#pragma once

#include <string>

#include "common/module.h"
#include "shared/node_record.h"

namespace corvane::retrievers {

struct State : NodeRecordKeys {
  explicit State(const py::module_& m)
      : mappings(m, "mappings"),
        variables(m, "variables"),
        configurables(m, "configurables"),
        client(m, "client"),
        max_tag_groups(m, "max_tag_groups"),
        get_redis_data(m, "get_redis_data") {}

  // Read at each call: a host (or a test) may replace them.
  Global mappings, variables, configurables, client, max_tag_groups, get_redis_data;

  // Taken once at import.
  py::object deepcopy, logger, filter_class, chain_decorator, runnable_lambda, runnable_sequence, runnable_pick,
      router_runnable, runnable_passthrough, runnable_value, slotsmith, create_vs, qor_retriever, qor_recommender,
      external_retriever, search_tool_retriever_class, bing, tavily, ali;
  py::object known_names;  // the module's namespace: the table configured class names resolve in
  py::object check_paragraphed;  // the rebuilding step, the same for every route call
  py::object pick_query, pick_negative_query, pick_bm25, pick_user_dict, nothing;  // per-store input entries
  py::object empty_result;      // the external route's answer for a refused knowledge base
  py::object make_user_filter;  // the published builder

  // Key texts besides the stored records' (NodeRecordKeys).
  Key key{"key"}, input{"input"}, filter{"filter"}, must{"must"}, should{"should"}, must_not{"must_not"},
      retriever_doc_kvs{"retriever_doc_kvs"}, allow{"allow"}, deny{"deny"}, doc_file_ids{"doc_file_ids"},
      retriever_settings{"retriever_settings"}, negative_query{"negative_query"},
      negative_embedding{"negative_embedding"}, query{"query"}, embedding{"embedding"}, user_dict{"user_dict"},
      recall_topk{"recall_topk"}, recall_threshold_score{"recall_threshold_score"}, embedding_name{"embedding_name"},
      weight{"weight"}, sparse_vector{"sparse_vector"}, dense_vector{"dense_vector"}, retriever{"retriever"},
      search_kwargs{"search_kwargs"}, post_process_kwargs{"post_process_kwargs"}, search_type{"search_type"}, k{"k"},
      score_threshold{"score_threshold"}, vector_name{"vector_name"}, name{"name"}, value{"value"}, raw{"raw"},
      enabled{"enabled"}, any{"any"}, match{"match"}, except{"except"}, text{"text"}, values_count{"values_count"},
      gte{"gte"}, lte{"lte"}, is_null{"is_null"}, search_tools{"search_tools"}, parameters{"parameters"}, type{"type"},
      vectorstore{"vectorstore"}, scroll{"scroll"}, limit{"limit"}, scroll_filter{"scroll_filter"},
      runnables{"runnables"}, page_content_line{"page content: "},
      no_images_line{"no image tags or no image urls, skip image collection"};
  // Payload paths of the user-rights filter.
  Key path_tags_each{"metadata.tags[]"}, path_tags{"metadata.tags"}, path_org_each{"metadata.org[]"},
      path_org{"metadata.org"}, path_enabled{"metadata.enabled"}, path_data_type{"metadata.data_type"},
      path_ancestors_each{"metadata.ancestors[]"}, path_custom_tags_each{"metadata.custom_tags[]"},
      path_doc_file_id{"metadata.doc_file_id"};
};

// The value under `key` of a configuration entry; KeyError naming the key
// when the entry cannot hold it (the empty list that stands for a section
// without mapping specifications included).
py::object entry(py::handle holder, py::handle key);

// Plain C++ work on path texts (UTF-8 bytes).
//
// The id of a path: the text stripped of surrounding white space (the
// interpreter's white space), then its last "/"-separated segment.
std::string path_id(std::string_view path);

// {node id: node record} of the node points found for `node_ids` (one read).
py::object batch_read(const State& s, py::handle collection_name, py::handle node_ids);

// Definitions, in the order the module makes them.
void define_user_filter(py::module_& m, const Ref<State>& s);  // make_user_filter
void define_node_reads(py::module_& m, const Ref<State>& s);   // _get_document_nodes_from_vs, _batch_...
void define_paragraphs(py::module_& m, const Ref<State>& s);   // check_paragraphed
void define_route(py::module_& m, const Ref<State>& s);        // retriever_route
void define_registry(py::module_& m, const Ref<State>& s);     // make_output, search_tool_retriever, retrievers

}  // namespace corvane::retrievers
