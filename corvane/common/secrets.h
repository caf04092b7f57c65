// Credentials kept out of log lines.
//
// Error texts of peers (a client refusing its settings, a service echoing
// the key it refused, a database quoting its address) may show a credential
// the module holds. Before such a text is logged, every credential found in
// what the module holds is masked, and every address loses its user-info.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/py.h"

namespace corvane {

// Every credential held in `root`, added to `out`: the value of each secret
// object (pydantic's SecretStr: anything with get_secret_value), every text
// and number under a setting whose name ends in "key", "token", "password",
// "passwd" or "secret" (at any depth below it), and the password of every
// address in any text. Walks mappings, lists, tuples and the attributes of
// plain objects (settings models, clients), with an explicit stack and a
// guard against cycles, so input of any depth or shape is walked whole.
void collect_credentials(py::handle root, std::vector<std::string>& out);

// A peer's text as it may be logged: every address without its user-info,
// every credential in `credentials` masked as "***".
std::string for_log(std::string_view text, std::vector<std::string> credentials);

}  // namespace corvane
