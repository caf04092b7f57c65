// Credentials kept out of log lines and of the errors built from a peer's
// text.
//
// Error texts of peers (a client refusing its settings, a service echoing
// the key it refused, a database quoting its address) may show a credential
// the module holds. What the module holds is gathered here; the texts are
// redacted by common/redaction.h, and the functions below are the thin
// glue between the two and the interpreter's texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/py.h"
#include "common/redaction.h"

namespace corvane {

// Every credential held in `root`, added to `out`: the value of each secret
// object (pydantic's SecretStr: anything with get_secret_value), every text
// and number under a setting whose name ends in "key", "token", "password",
// "passwd" or "secret" (at any depth below it), and the password of every
// address in any text. Walks mappings, lists, tuples and the attributes of
// plain objects (settings models, clients), with an explicit stack and a
// guard against cycles, so input of any depth or shape is walked whole.
void collect_credentials(py::handle root, std::vector<std::string>& out);

// The credentials of a peer object a module calls (a vector store, a
// vector-database client, an embedding client), added to `out`: its own
// `api_key` where it has one, and what collect_credentials finds in its
// attributes; for a store, the same for the clients it keeps (`client`,
// `async_client`, and its embedding client as `embeddings` or
// `embedding_function`). A missing or None attribute, or one that cannot be
// read, is skipped: the others are still gathered.
void collect_peer_credentials(py::handle peer, std::vector<std::string>& out);

// `prefix` and str(value) redacted, as one log line of at most `limit`
// characters (see redacted_line).
py::str masked_line(std::string_view prefix, py::handle value, const std::vector<std::string>& credentials,
                    size_t limit = kLogLineLimit);

// The first `n` characters of str(value) redacted, with no note.
py::str masked_prefix(py::handle value, const std::vector<std::string>& credentials, size_t n);

// The argument of an error built from a peer's value: the value itself when
// redaction finds nothing in its text form (a text stays the same object),
// else its redacted text.
py::object masked_value(py::handle value, const std::vector<std::string>& credentials);

}  // namespace corvane
