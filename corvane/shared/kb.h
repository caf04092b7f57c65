// Knowledge-base id rules shared by the modules that read or write a
// knowledge base.
#pragma once

#include <string_view>

namespace corvane {

// Whether a knowledge base belongs to an application: the text form of its
// id begins with "app" (case-sensitive). Such knowledge bases fall back to
// the "default_embedding" model when Redis holds no binding for them.
inline bool app_kb(std::string_view kb_text) { return kb_text.substr(0, 3) == "app"; }

}  // namespace corvane
