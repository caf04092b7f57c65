"""Host retrievers: `qor` (vector-store retriever and recommender, external
retriever) and `search_tool_retriever` (web search through Bing, Tavily and
Ali wrappers)."""
