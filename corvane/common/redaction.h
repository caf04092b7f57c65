// What a peer's text may show once it reaches a log line or an error.
//
// A peer (a service, a database, a client library) writes its own error
// texts and replies, and may quote anything it was given: the key it
// refused, the cookie it got, an address with its password, a DSN, a
// header. Every such text is redacted before the package logs it or raises
// an error built from it; three kinds of thing become "***":
//
// - every credential the module holds ("held" values) wherever it stands,
//   each occurrence whole, also where two of them overlap; values shorter
//   than 8 characters are not looked for, since they would mask ordinary
//   words ("m", "sql") rather than protect anything;
// - the user-info of every address ("postgres://bob:pw@db/x" ->
//   "postgres://***@db/x");
// - credential-shaped text: the token after "Bearer ", and the value of a
//   setting whose name ends in a credential word ("key", "api_key",
//   "apiKey", "token", "password", "passwd", "secret", "Authorization",
//   "cookie", ...) followed by "=" or ":", quoted or bare. Only the value
//   goes: "api_key=abc&x=1" -> "api_key=***&x=1". Words that merely
//   contain such a word ("prompt_tokens", "token_cost", "keyinfo") are
//   names of something else and stay.
//
// Work is on UTF-8 bytes (lone surrogates as the text policy passes them);
// every delimiter is ASCII and cuts fall on character boundaries, so any
// text comes back valid and whole around what was masked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The longest log line, in characters, that carries a peer's text or a
// result: a reply of many megabytes must not become a log line as large.
inline constexpr size_t kLogLineLimit = 65536;

// The note that ends a line cut short: " ... (<n> more characters left
// out)".
std::string left_out_note(size_t n);

// How many characters of a text of `total` a line of at most `limit` keeps
// when the note for the rest follows them.
size_t kept_before_note(size_t total, size_t limit);

// Held values shorter than this (in characters) are not looked for.
inline constexpr size_t kShortestHeld = 8;

// The end of the user-info of the address whose part after "://" starts at
// `start`: the position of its "@", or npos when it has none. The part
// before the host ends at the last "@" before "/", "?", "#" or white space:
// when in doubt more counts as user-info, never less. Both the masking and
// the collection of the secrets an address holds read addresses this way.
size_t userinfo_end(std::string_view text, size_t start);

// `text` redacted, whole.
std::string redacted(std::string_view text, const std::vector<std::string>& held);

// `prefix` followed by `text` redacted, at most `limit` characters in all.
// A longer line is cut and ends with a note saying how many characters of
// the redacted text were left out. The prefix is the caller's own and is
// not redacted.
std::string redacted_line(std::string_view prefix, std::string_view text, const std::vector<std::string>& held,
                          size_t limit = kLogLineLimit);

// The first `n` characters of `text` redacted, with no note (a line whose
// own format cuts the text). Redaction runs before the cut, so a credential
// that straddles it does not show its first half.
std::string redacted_prefix(std::string_view text, const std::vector<std::string>& held, size_t n);

// `line` (already fit to be logged) cut to `limit` characters, with the
// same note when anything is left out.
std::string capped(std::string line, size_t limit = kLogLineLimit);

}  // namespace corvane
