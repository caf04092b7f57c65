// The package's one text policy.
//
// Texts cross between the interpreter and C++ as UTF-8 with lone surrogates
// passed through ("surrogatepass"), both ways: any id, key or text a request,
// a configuration or Redis can hold (JSON allows "\ud800") comes back exactly
// as Python held it. Text work in C++ runs on those bytes; every delimiter the
// package looks for is ASCII or whole UTF-8 sequences, so byte matching finds
// what str methods find.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/code_points.h"
#include "common/py.h"

namespace corvane {

// The UTF-8 bytes of a str (TypeError for anything else).
std::string utf8(py::handle text);

// A str from UTF-8 bytes made by utf8() or by C++ text work on them.
py::str to_str(std::string_view bytes);

// A str for a message built in C++ (an error text naming an outside key or
// value): a lone surrogate is written as its escape ("\ud800"), as the
// interpreter's backslashreplace writes it, so the message always exists and
// prints, logs and encodes anywhere; stray bytes that are not UTF-8 at all
// show as "\xNN". Any other text comes back as to_str() gives it.
py::str message_str(std::string_view bytes);

// `text` (a str) as a text of at most `limit` characters: a longer one keeps
// its start and ends with the note for the rest, as a cut log line does
// (common/redaction.h). With `escape`, lone surrogates are first written as
// message_str writes them, so the text encodes to UTF-8 anywhere, and the
// limit holds for the escaped text. A text that needs neither comes back as
// the same object.
py::str bounded_text(py::handle text, size_t limit, bool escape);

// The UTF-8 bytes of str(value), the interpreter's text form of a value.
std::string text_of(py::handle value);

// The same bytes, borrowed from the interpreter where it already holds them
// (a text without lone surrogates): a reply's text of many megabytes is read
// where it lies instead of being copied. `owner` keeps them alive.
struct Utf8View {
  py::object owner;
  std::string_view bytes;
};
Utf8View utf8_view(py::handle value);

// The UTF-8 bytes (as utf8() gives them) of the start of str(value): its
// first `n` characters at least, or all of it when shorter. A plain dict,
// list or tuple is written from its start as repr() writes it, piece by
// piece, and no further than needed: a reply of many megabytes costs what
// its first characters cost. Other values are converted whole.
std::string text_start(py::handle value, size_t n);

// The first `n` characters of str(value) (all of it when shorter).
py::str text_prefix(py::handle value, Py_ssize_t n);

// a + b for two str objects.
py::str concat(py::handle a, py::handle b);

// `prefix` followed directly by str(value): log lines, error texts, keys.
py::str prefixed(const char* prefix, py::handle value);

// What the user-info of every address in `text` must not show: the password
// ("pw" of "scheme://user:pw@host"), or the whole user-info when it has no
// password part ("scheme://token@host"), each as written and, when it differs,
// percent-decoded (a client sends "p@ss" for "p%40ss", and quotes either).
std::vector<std::string> userinfo_secrets(std::string_view text);

}  // namespace corvane
